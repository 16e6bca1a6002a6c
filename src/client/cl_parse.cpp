// cl_parse.cpp - the reading of server messages: the classic command loop and
// its table, the player data, the server clock, the interception of ping and
// status replies, and the dump of an illegible message.
#include "client/cl_parse.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "client/cl_demo.h"
#include "client/cl_disconnect.h"
#include "client/cl_download.h"
#include "client/cl_entities.h"
#include "client/cl_iplog.h"
#include "client/cl_kj_signon.h"
#include "client/cl_parse_kj.h"
#include "client/cl_main.h"
#include "client/cl_movement.h"
#include "client/cl_serverinfo.h"
#include "client/cl_tent.h"
#include "client/csprogs.h"
#include "core/cmd.h"
#include "core/com_game.h"
#include "core/common.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "models/model_shared.h"
#include "net/entityframe.h"
#include "net/entityframe4.h"
#include "net/entityframe5.h"
#include "net/netconn.h"
#include "render/r_sky.h"
#include "screen/cl_particles.h"
#include "screen/cl_screen.h"
#include "screen/view.h"
#include "server/server.h"
#include "sound/cdaudio.h"
#include "sound/snd_main.h"
#include "world/world_physics.h"

// Reads server messages from cl_netmessage into the client's state. CL_ParseServerMessage hands a
// message to the KJ reader or to the classic loop, where a command byte selects a handler from
// cl_commands. A handler must consume exactly its own arguments, because the next byte is taken as
// the next command. The time command runs CL_SyncServerTime, which shifts the pair of server times
// and steers cl.time by them. Prints first pass a small state machine kept in cl.text_mode.
// CL_EndOfMessage does what needs the complete message: pickup times, movement variables and demo
// recording.
constinit cvar_t qport = {0, "qport", "0",
    "identification number for internet-play servers, which keeps the connection when the client's port changes"};
constinit cvar_t cl_shownet = {0, "cl_shownet", "0", "1 = print packet size, 2 = print packet message list"};
constinit cvar_t cl_nolerp = {0, "cl_nolerp", "0", "network update smoothing"};
constinit cvar_t cl_lerpexcess = {0, "cl_lerpexcess", "0",
    "maximum allowed lerp excess (hides, not fixes, some packet loss)"};
constinit cvar_t cl_nettimesyncfactor = {CVAR_SAVE, "cl_nettimesyncfactor", "0",
    "rate at which client time adapts to match server time, 1 = instantly, 0.125 = slowly, 0 = not at all "
    "(bounding still applies)"};
constinit cvar_t cl_nettimesyncboundmode = {CVAR_SAVE, "cl_nettimesyncboundmode", "6",
    "method of restricting client time to valid values, 0 = no correction, 1 = tight bounding (jerky with packet "
    "loss), 2 = loose bounding (corrects it if out of bounds), 3 = leniant bounding (ignores temporary errors due "
    "to varying framerate), 4 = slow adjustment method from Tolva3, 5 = slighttly nicer version of Tolva3 method, "
    "6 = bounding + Tolva3"};
constinit cvar_t cl_nettimesyncboundtolerance = {CVAR_SAVE, "cl_nettimesyncboundtolerance", "0.25",
    "how much error is tolerated by bounding check, as a fraction of frametime, 0.25 = up to 25% margin of error "
    "tolerated, 1 = use only new time, 0 = use only old time (same effect as setting cl_nettimesyncfactor to 1)"};
constinit cvar_t cl_gameplayfix_soundsmovewithentities = {0, "cl_gameplayfix_soundsmovewithentities", "1",
    "causes sounds made by lifts, players, projectiles, and any other entities, to move with the entity, so for "
    "example a rocket noise follows the rocket rather than staying at the starting position"};
constinit cvar_t cl_readpicture_force = {0, "cl_readpicture_force", "0",
    "when enabled, the low quality pictures read by ReadPicture() are preferred over the high quality pictures on "
    "the file system"};

constinit command_log_t command_log = {};
constinit char cl_readstring[CL_READSTRING_SIZE] = {};

namespace {

constexpr int CL_COMMANDS = 63;            // numbers of the classic table; 63..127 have no row
constexpr int MAX_CL_PRECACHE_MODEL = 8192;
constexpr int MAX_CL_PRECACHE_SOUND = 4096;
constexpr int CL_PRECACHE_SOUNDBASE = 32768;   // precache indexes from here up are sounds

constinit bool cl_parsing_message = false; // CL_DumpPacket prints only a message being parsed

msgbuffer_t *CL_Msg()
{
    return &cl_netmessage;
}

// The text lands in the one shared buffer, so a handler must finish with it or copy it before
// reading another string.
const char *CL_ReadString()
{
    return SZ_ReadString(CL_Msg(), cl_readstring, sizeof(cl_readstring));
}

// An unsigned 16-bit value; a missing one reads as 65535.
int CL_ReadUShort()
{
    return SZ_ReadShort(CL_Msg()) & 0xFFFF;
}

[[noreturn]] void CL_BadMessage()
{
    Host_Error("CL_ParseServerMessage: Bad server message");
}

} // namespace

// The count runs on past the size of the ring, and the modulo makes new entries replace the
// oldest. CL_ParseServerMessage sets it back to 0 for each message.
void CL_LogCommand(int command, const char *name)
{
    command_log_t &log = command_log;
    log.entries[log.count % COMMAND_LOG_SIZE] = {command, name};
    log.count++;
}

[[noreturn]] void CL_IllegibleMessage()
{
    // Reserves 16 bytes for the heading and 48 for each entry's number, colon, name and space; a
    // longer command name would need a larger figure.
    char text[16 + COMMAND_LOG_SIZE * 48] = "packet dump: ";
    const command_log_t &log = command_log;
    // Once more commands were logged than the ring holds, the listing starts at the oldest one
    // still in it.
    const int first = std::max(0, log.count - COMMAND_LOG_SIZE);
    std::size_t length = std::strlen(text);
    for (int i = first; i < log.count; i++) {
        const command_log_entry_t &e = log.entries[i % COMMAND_LOG_SIZE];
        length += std::size_t(std::snprintf(text + length, sizeof(text) - length, "%3i:%s ", e.command, e.name));
    }
    // Turns the last trailing space into the line end; with an empty log that is the space after
    // the heading.
    text[length - 1] = '\n';
    Con_Print(text);
    Host_Error("CL_ParseServerMessage: Illegible server message");
}

namespace {

// 1 shifted left by the bit number; numbers past the int's width give 0
// (the server sends 32 for no weapon).
int CL_ActiveWeaponBit(int number)
{
    // Number 5 gives 32. The shift is done unsigned so that bit 31 can be reached as well.
    return number >= 0 && number < 32 ? int(1u << number) : 0;
}

bool CL_IsClassicGroup(protocolversion_t p)
{
    return p == PROTOCOL_TOLVAVX || p == PROTOCOL_VANDRELMOVIE || p == PROTOCOL_TOLVA ||
           p == PROTOCOL_VANDRELBJP || p == PROTOCOL_VANDRELBJP2 || p == PROTOCOL_VANDRELBJP3;
}

bool CL_IsOldVX(protocolversion_t p)
{
    return p == PROTOCOL_VX1 || p == PROTOCOL_VX2 || p == PROTOCOL_VX3 || p == PROTOCOL_VX4;
}

bool CL_IsBJP(protocolversion_t p)
{
    return p == PROTOCOL_VANDRELBJP || p == PROTOCOL_VANDRELBJP2 || p == PROTOCOL_VANDRELBJP3;
}

// ---- player data ----

void CL_KeepPreviousViewValues()
{
    // Slot 0 is the newest value and slot 1 the one before. The copy has to come before
    // CL_ParseClientdata clears slot 0, or the previous values would be lost.
    for (float(*values)[3] : {cl.punchangle, cl.punchvector, cl.velocity})
        std::copy_n(values[0], 3, values[1]);
    cl.viewzoom[1] = cl.viewzoom[0];
}

// The flags grow on demand: bit 15 announces a third byte for bits 16 to 23, and bit 23 in that
// byte announces a fourth.
int CL_ReadClientdataBits()
{
    msgbuffer_t *m = CL_Msg();
    int bits = CL_ReadUShort();
    if (bits & (1 << 15))
        bits |= SZ_ReadByte(m) << 16;
    if (bits & (1 << 23))
        bits |= SZ_ReadByte(m) << 24;
    return bits;
}

void CL_ReadClientdataMotion(int bits, protocolversion_t p)
{
    msgbuffer_t *m = CL_Msg();
    const bool classic = CL_IsClassicGroup(p);
    const bool oldvx = CL_IsOldVX(p);
    // The fields are interleaved by axis: angle, vector and velocity of the first axis, then those
    // of the second. An axis without its bit keeps the 0 the caller put there.
    for (int i = 0; i < 3; i++) {
        if (bits & (1 << (2 + i)))
            cl.punchangle[0][i] = classic ? float(std::int8_t(SZ_ReadChar(m))) : SZ_ReadAngleShort(m);
        if (bits & (1 << (16 + i)))
            cl.punchvector[0][i] = oldvx ? SZ_ReadCoordShort(m) : SZ_ReadCoordFloat(m);
        // The short form carries velocity in steps of 16, so a byte of -3 means -48 and the range
        // is -2048 to 2032.
        if (bits & (1 << (5 + i)))
            cl.velocity[0][i] = classic || oldvx ? float(std::int8_t(SZ_ReadChar(m)) * 16) : SZ_ReadCoordFloat(m);
    }
}

// Weapon, armour, health and ammunition: bytes on VX1-VX4 and the classic
// group, shorts on VX5.
void CL_ReadClientdataInventory(int bits, protocolversion_t p)
{
    msgbuffer_t *m = CL_Msg();
    int (*const read)(msgbuffer_t *) = p == PROTOCOL_VX5 ? SZ_ReadShort : SZ_ReadByte;
    // An absent bit means the value is 0, not that it is unchanged.
    cl.stats[STAT_WEAPONFRAME] = bits & (1 << 12) ? read(m) : 0;
    cl.stats[STAT_ARMOR] = bits & (1 << 13) ? read(m) : 0;
    // The BJP protocols widen just this field to 16 bits; their other inventory fields stay bytes.
    cl.stats[STAT_WEAPON] = bits & (1 << 14) ? (CL_IsBJP(p) ? SZ_ReadShort : read)(m) : 0;
    cl.stats[STAT_HEALTH] = SZ_ReadShort(m);
    cl.stats[STAT_AMMO] = read(m);
    for (int i = 0; i < 4; i++)
        cl.stats[STAT_SHELLS + i] = read(m);
    const int active = read(m);
    // Some game editions send the number of the weapon's bit instead of the bit itself, so 5 has
    // to become 32 here. VX5 values are taken as they come.
    cl.stats[STAT_ACTIVEWEAPON] = p != PROTOCOL_VX5 && GameEdition_ActiveWeaponIsBitNumber() ? CL_ActiveWeaponBit(active)
                                                                                   : active;
}

void CL_ParseClientdata()
{
    const protocolversion_t p = cls.protocol;
    msgbuffer_t *m = CL_Msg();
    CL_KeepPreviousViewValues();
    // VX6 and VX7 carry no inventory in this message, so the stats must not be reset for them:
    // nothing read below would fill them again.
    const bool full = p != PROTOCOL_VX6 && p != PROTOCOL_VX7;
    if (full) {
        cl.stats[STAT_ITEMS] = 0;
        // Defaults for a message that leaves out the view height or zoom bit.
        cl.stats[STAT_VIEWHEIGHT] = 22;
        cl.stats[STAT_VIEWZOOM] = 255;
    }
    cl.idealpitch = 0;
    for (float(*values)[3] : {cl.punchangle, cl.punchvector, cl.velocity})
        std::fill_n(values[0], 3, 0.0f);
    cl.viewzoom[0] = 1;
    const int bits = CL_ReadClientdataBits();
    if (bits & (1 << 0))
        cl.stats[STAT_VIEWHEIGHT] = std::int8_t(SZ_ReadChar(m));
    if (bits & (1 << 1))
        cl.idealpitch = std::int8_t(SZ_ReadChar(m));
    CL_ReadClientdataMotion(bits, p);
    // The older protocols send the items whether or not bit 9 is set, so the long must be read for
    // them to stay in step with the message.
    if ((bits & (1 << 9)) || full)
        cl.stats[STAT_ITEMS] = SZ_ReadLong(m);
    cl.onground = (bits >> 10) & 1;
    cl.inwater = (bits >> 11) & 1;
    if (full)
        CL_ReadClientdataInventory(bits, p);
    if (bits & (1 << 19))
        cl.stats[STAT_VIEWZOOM] = p == PROTOCOL_VX2 || p == PROTOCOL_VX3 || p == PROTOCOL_VX4 ? SZ_ReadByte(m)
                                                                                           : CL_ReadUShort();
    // A zoom of 255 means 1.0. The floor of 2 keeps the factor above zero, at about 0.008.
    cl.viewzoom[0] = float(std::max(cl.stats[STAT_VIEWZOOM], 2)) / 255;
}

// ---- handlers of the classic table ----

void CL_Parse_Nop()
{
    if (cls.signon < SIGNONS)
        Con_Print("<-- server to client keepalive\n");
}

void CL_Parse_Disconnect()
{
    Con_Print("Server disconnected\n");
    // With a demo loop running, the end of one demo leads to the next instead of a full
    // disconnect.
    if (cls.demonum != -1)
        CL_NextDemo();
    else
        CL_Disconnect();
}

void CL_Parse_UpdateStat()
{
    const int index = SZ_ReadByte(CL_Msg());
    const int value = SZ_ReadLong(CL_Msg());
    // The index is a single byte, so it can only be negative when the message ended before it.
    if (index < 0)
        Host_Error("svc_updatestat: %i is invalid", index);
    cl.stats[index] = value;
}

void CL_Parse_Version()
{
    const int number = SZ_ReadLong(CL_Msg());
    const protocolversion_t p = CL_ProtocolForNumber(number);
    if (p == PROTOCOL_UNKNOWN)
        Host_Error("CL_ParseServerMessage: Server is unrecognized protocol number (%i)", number);
    // Takes effect at once: the commands after this one in the same message are already read in
    // the new protocol's layout.
    cls.protocol = p;
}

void CL_Parse_SetView()
{
    const int number = CL_ReadUShort();
    if (number >= MAX_EDICTS)
        Host_Error("svc_setview >= MAX_EDICTS");
    cl.viewentity = number;
    CL_ExpandEntities(number);
    // The first view entity of the connection is remembered as the real player; later view changes
    // leave it alone.
    if (!cl.realplayerentity)
        cl.realplayerentity = number;
    // The player entity follows the view only onto player slots, so looking through a camera
    // entity does not change it.
    if (number >= 1 && number <= cl.maxclients)
        cl.playerentity = number;
}

void CL_Parse_Sound()
{
    CL_ParseStartSoundPacket(false);
}

void CL_Parse_Time()
{
    const float t = SZ_ReadFloat(CL_Msg());
    // A NaN or infinity would stay in the clock and reach every integer
    // conversion of the moves and the demo pacing.
    if (!std::isfinite(t))
        CL_BadMessage();
    CL_SyncServerTime(t);
}

void CL_Parse_Print()
{
    const char *text = CL_ReadString();
    // False means the line answers a ping request the client made itself, and it is kept from the
    // console.
    if (CL_InterceptPrint(text))
        CL_VM_Parse_Print(text);
}

void CL_Parse_StuffText()
{
    const char *text = CL_ReadString();
    // On these two protocols a text that starts with byte 1 has its whole leading run of control
    // characters, 1 to 31, removed. The terminating 0 is outside that range and ends the loop.
    if ((cls.protocol == PROTOCOL_TOLVA || cls.protocol == PROTOCOL_TOLVAVX) && text[0] == 1)
        while (*text >= 1 && *text <= 31)
            text++;
    CL_VM_Parse_StuffCmd(text);
}

void CL_Parse_SetAngle()
{
    float angles[3];
    for (float &a : angles)
        a = SZ_ReadAngle(CL_Msg(), cls.protocol);
    std::copy_n(angles, 3, cl.viewangles);
    // Demo playback takes the view angles alone and leaves the fix flags and network angles
    // untouched.
    if (cls.demoplayback)
        return;
    cl.fixangle[0] = 1;
    std::copy_n(angles, 3, cl.net_viewangles[0]);
    // When the previous update fixed no angle, both slots get the new one, so there is no turn
    // between them to smooth. CL_SyncServerTime moves slot 0 to slot 1 and clears its flag, so
    // this command belongs after the time in a message.
    if (!cl.fixangle[1])
        std::copy_n(angles, 3, cl.net_viewangles[1]);
}

void CL_Parse_LightStyle()
{
    const int index = SZ_ReadByte(CL_Msg());
    // The pattern is read before the index is checked, so that a rejected style still leaves the
    // reader at the next command.
    const char *pattern = CL_ReadString();
    if (index < 0 || index >= cl.lightstyle_capacity) {
        Con_Print("svc_lightstyle >= MAX_LIGHTSTYLES");
        return;
    }
    cl_lightstyle_t &style = cl.lightstyles[index];
    Str_SNPrintf(style.map, sizeof(style.map), "%s", pattern);
    // Measured on the stored copy, since the pattern may have been cut to fit.
    style.length = int(std::strlen(style.map));
}

void CL_Parse_UpdateName()
{
    player_record_t &player = CL_ReadPlayerSlot("svc_updatename");
    Str_SNPrintf(player.name, sizeof(player.name), "%s", CL_ReadString());
}

void CL_Parse_UpdateFrags()
{
    player_record_t &player = CL_ReadPlayerSlot("svc_updatefrags");
    player.frags = SZ_ReadShort(CL_Msg());
}

void CL_Parse_StopSound()
{
    const int value = CL_ReadUShort();
    // Two numbers packed in 16 bits: 83 splits into 10 and 3.
    S_StopSound(value >> 3, value & 7);
}

void CL_Parse_UpdateColors()
{
    player_record_t &player = CL_ReadPlayerSlot("svc_updatecolors");
    player.colors = SZ_ReadByte(CL_Msg());
}

void CL_Parse_Static()
{
    CL_ParseStatic(false);
}

void CL_Parse_Baseline(const char *command, bool large)
{
    const int number = CL_ReadUShort();
    if (number >= MAX_EDICTS)
        Host_Error("CL_ParseServerMessage: %s: invalid entity number %i", command, number);
    // The entity must exist before its address is taken on the next line.
    CL_ExpandEntities(number);
    CL_ParseBaseline(&cl.entities[number], large);
}

void CL_Parse_SpawnBaseline()
{
    CL_Parse_Baseline("svc_spawnbaseline", false);
}

void CL_Parse_TempEntity()
{
    // The client program gets the first try; the engine's own parser runs only when it declines.
    if (!CL_VM_Parse_TempEntity())
        CL_ParseTempEntity();
}

void CL_Parse_SetPause()
{
    const int value = SZ_ReadByte(CL_Msg());
    cl.paused = value != 0;
    if (cl.paused)
        CDAudio_Pause();
    else
        CDAudio_Resume();
    S_SetPauseState(cl.paused);
}

void CL_Parse_SignonNum()
{
    const int stage = SZ_ReadByte(CL_Msg());
    // Stage 1 is accepted at any time because it starts a new signon. Other stages must rise: at
    // stage 2 another 2 is an error and 3 is accepted.
    if (stage != 1 && stage <= cls.signon)
        Host_Error("Received signon %i when at %i", stage, cls.signon);
    cls.signon = stage;
    CL_SignonReply();
}

void CL_Parse_CenterPrint()
{
    CL_VM_Parse_CenterPrint(CL_ReadString());
}

void CL_Parse_KilledMonster()
{
    cl.stats[STAT_MONSTERS]++;
}

void CL_Parse_FoundSecret()
{
    cl.stats[STAT_SECRETS]++;
}

void CL_Parse_StaticSound()
{
    CL_ParseStaticSound(false);
}

void CL_SetIntermission(int state)
{
    // The finishing time is taken on the first change only, so a finale that follows the
    // intermission does not move it.
    if (!cl.intermission)
        cl.completed_time = cl.time;
    cl.intermission = state;
    CL_VM_SetIntermission(state);
}

void CL_Parse_Intermission()
{
    CL_SetIntermission(1);
}

void CL_Parse_Finale()
{
    CL_SetIntermission(2);
    SCR_CenterPrint(CL_ReadString());
}

void CL_Parse_CDTrack()
{
    cl.cdtrack = SZ_ReadByte(CL_Msg());
    cl.looptrack = SZ_ReadByte(CL_Msg());
    // A forced track replaces the server's choice only while a demo plays or records; -1 means no
    // track is forced.
    const bool forced = cls.forcetrack != -1 && (cls.demoplayback || cls.demorecording);
    CDAudio_Play(forced ? cls.forcetrack : cl.cdtrack, true);
}

void CL_Parse_SellScreen()
{
    Cmd_ExecuteString("help", CMD_SRC_CONSOLE, true);
}

void CL_Parse_CutScene()
{
    CL_SetIntermission(3);
    SCR_CenterPrint(CL_ReadString());
}

// The Solvaine edition's picture messages have layouts of their own, which
// the client reads and drops.
void CL_SkipSolvaineLMP(int coords, int longs)
{
    msgbuffer_t *m = CL_Msg();
    // These reads matter only for moving the read position. The show message has three coordinates
    // and no longs, the hide message six and two.
    for (int i = 0; i < coords; i++)
        SZ_ReadCoord(m, cls.protocol);
    SZ_ReadByte(m);
    for (int i = 0; i < longs; i++)
        SZ_ReadLong(m);
    CL_ReadString();
}

void CL_Parse_ShowLMP()
{
    if (game_edition == GAME_SOLVAINE)
        CL_SkipSolvaineLMP(3, 0);
    else
        SCR_ParseShowLMP();
}

void CL_Parse_HideLMP()
{
    if (game_edition == GAME_SOLVAINE)
        CL_SkipSolvaineLMP(6, 2);
    else
        SCR_ParseHideLMP();
}

void CL_Parse_SkyBox()
{
    R_Sky_SetName(CL_ReadString());
}

void CL_Parse_UpdateStatUByte()
{
    const int index = SZ_ReadByte(CL_Msg());
    const int value = SZ_ReadByte(CL_Msg());
    if (index >= 0)
        cl.stats[index] = value;
}

void CL_Parse_Effect()
{
    CL_ParseEffect(false);
}

void CL_Parse_Effect2()
{
    CL_ParseEffect(true);
}

// 16-bit index and a name: models below 32768, sounds above.
void CL_ParsePrecache()
{
    const int index = CL_ReadUShort();
    const char *name = CL_ReadString();
    if (index < CL_PRECACHE_SOUNDBASE) {
        // Slot 0 is refused for models, as is slot 0 of the sounds below, so a valid index starts
        // at 1.
        if (index < 1 || index >= MAX_CL_PRECACHE_MODEL) {
            Con_Printf("svc_precache: index %i outside range %i...%i\n", index, 1, MAX_CL_PRECACHE_MODEL);
            return;
        }
        Str_SNPrintf(cl.model_name[index], sizeof(cl.model_name[index]), "%s", name);
        // A name starting with an asterisk is a part of the world model, so it is loaded with the
        // name in slot 1 as its parent; that slot has to be filled first. An empty name clears the
        // entry.
        cl.model_precache[index] =
            name[0] ? Mod_LoadByName(name, false, false, name[0] == '*' ? cl.model_name[1] : nullptr) : nullptr;
        if (!cl.model_precache[index])
            Con_DevPrintf("svc_precache: Mod_ForName(\"%s\") failed\n", name);
        return;
    }
    // Index 32773 is sound 5.
    const int number = index - CL_PRECACHE_SOUNDBASE;
    if (number < 1 || number >= MAX_CL_PRECACHE_SOUND) {
        Con_Printf("svc_precache: index %i outside range %i...%i\n", number, 1, MAX_CL_PRECACHE_SOUND);
        return;
    }
    Str_SNPrintf(cl.sound_name[number], sizeof(cl.sound_name[number]), "%s", name);
    cl.sound_precache[number] = S_PrecacheSound(name, true, true);
    // Without a running sound system a failed load is expected and is not reported.
    if (!cl.sound_precache[number] && snd_initialized.integer)
        Con_DevPrintf("svc_precache: S_PrecacheSound(\"%s\") failed\n", name);
}

// One command number with two meanings: a second sound form on VX1 to VX3, a precache entry on the
// other protocols.
void CL_Parse_Sound2OrPrecache()
{
    if (cls.protocol == PROTOCOL_VX1 || cls.protocol == PROTOCOL_VX2 || cls.protocol == PROTOCOL_VX3)
        CL_ParseStartSoundPacket(true);
    else
        CL_ParsePrecache();
}

void CL_Parse_SpawnBaseline2()
{
    CL_Parse_Baseline("svc_spawnbaseline2", true);
}

void CL_Parse_Static2()
{
    CL_ParseStatic(true);
}

// The first entity data completes the signon. Only the stage just before the last is moved on, so
// later updates pass through without effect.
void CL_ReachSignonFour()
{
    if (cls.signon == SIGNONS - 1) {
        cls.signon = SIGNONS;
        CL_SignonReply();
    }
}

void CL_Parse_Entities()
{
    CL_ReachSignonFour();
    const protocolversion_t p = cls.protocol;
    if (p == PROTOCOL_VX1 || p == PROTOCOL_VX2 || p == PROTOCOL_VX3)
        EntityFrame_Read();
    else if (p == PROTOCOL_VX4)
        EntityFrame4_CL_ReadFrame();
    else
        EntityFrame5_CL_ReadFrame();
}

void CL_Parse_CSZHEntities()
{
    CSZH_ReadEntities();
}

void CL_Parse_StaticSound2()
{
    CL_ParseStaticSound(true);
}

void CL_Parse_TrailParticles()
{
    msgbuffer_t *m = CL_Msg();
    int entity = CL_ReadUShort();
    // A number out of range is replaced by 0 rather than ending the session, and the remaining
    // arguments are still read. Entity 0 yields a trail with no entity attached.
    if (entity >= MAX_EDICTS)
        entity = 0;
    CL_ExpandEntities(entity);
    const int effect = CL_ReadUShort();
    float start[3], end[3];
    SZ_ReadVector(m, start, cls.protocol);
    SZ_ReadVector(m, end, cls.protocol);
    const float zero[3] = {};
    CL_ParticleTrail(effect, 1, start, end, zero, zero, entity ? &cl.entities[entity].render : nullptr, 0, true,
                     true, nullptr, nullptr, 1);
}

void CL_Parse_PointParticles()
{
    msgbuffer_t *m = CL_Msg();
    const int effect = CL_ReadUShort();
    float origin[3], direction[3];
    SZ_ReadVector(m, origin, cls.protocol);
    SZ_ReadVector(m, direction, cls.protocol);
    const int count = CL_ReadUShort();
    // The origin and the direction are each passed twice, as both ends of a range, so nothing is
    // spread between them.
    CL_ParticleEffect(effect, float(count), origin, origin, direction, direction, nullptr, 0, true, true);
}

// The short form of the command above: no direction and no count are sent, so the direction is
// zero and the count 1.
void CL_Parse_PointParticles1()
{
    const int effect = CL_ReadUShort();
    float origin[3];
    SZ_ReadVector(CL_Msg(), origin, cls.protocol);
    const float zero[3] = {};
    CL_ParticleEffect(effect, 1, origin, origin, zero, zero, nullptr, 0, true, true);
}

// The classic loop's actions by command number; null is an illegible message.
using cl_command_action_t = void (*)();
// A row's position is its number in the message: CL_Parse_Time is 7 and CL_ParseDownload is 50.
// Inserting or removing a row would shift the commands behind it, so gaps stay as null.
constexpr cl_command_action_t cl_commands[CL_COMMANDS] = {
    nullptr, CL_Parse_Nop, CL_Parse_Disconnect, CL_Parse_UpdateStat, CL_Parse_Version, CL_Parse_SetView,
    CL_Parse_Sound, CL_Parse_Time, CL_Parse_Print, CL_Parse_StuffText, CL_Parse_SetAngle, CL_ParseServerInfo,
    CL_Parse_LightStyle, CL_Parse_UpdateName, CL_Parse_UpdateFrags, CL_ParseClientdata, CL_Parse_StopSound,
    CL_Parse_UpdateColors, CL_ParseParticleEffect, V_ParseDamage, CL_Parse_Static, nullptr,
    CL_Parse_SpawnBaseline, CL_Parse_TempEntity, CL_Parse_SetPause, CL_Parse_SignonNum, CL_Parse_CenterPrint,
    CL_Parse_KilledMonster, CL_Parse_FoundSecret, CL_Parse_StaticSound, CL_Parse_Intermission, CL_Parse_Finale,
    CL_Parse_CDTrack, CL_Parse_SellScreen, CL_Parse_CutScene, CL_Parse_ShowLMP, CL_Parse_HideLMP,
    CL_Parse_SkyBox,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    CL_ParseDownload, CL_Parse_UpdateStatUByte, CL_Parse_Effect, CL_Parse_Effect2, CL_Parse_Sound2OrPrecache,
    CL_Parse_SpawnBaseline2, CL_Parse_Static2, CL_Parse_Entities, CL_Parse_CSZHEntities, CL_Parse_StaticSound2,
    CL_Parse_TrailParticles, CL_Parse_PointParticles, CL_Parse_PointParticles1,
};

} // namespace

void CL_ShowNet(int position, const char *name, int value)
{
    if (cl_shownet.integer == 2)
        Con_Printf("%3i:%s(%i)\n", position, name, value);
}

namespace {

void CL_ParseClassicMessage()
{
    msgbuffer_t *m = CL_Msg();
    for (;;) {
        // The normal way out. Checking before the read means the command byte below is present and
        // therefore not negative. The flag is set after the last check in this loop, so it raises
        // no error here.
        if (m->readcount >= m->cursize) {
            m->badread = 1;
            CL_ShowNet(m->readcount - 1, "END OF MESSAGE", -1);
            return;
        }
        const int position = m->readcount;
        const int command = SZ_ReadByte(m);
        // The top bit marks an entity update without a command number of its own. Its low seven
        // bits are the first bits of the update, so 129 passes on 1.
        if (command >= 128) {
            CL_LogCommand(command, "entity");
            CL_ShowNet(position, "fast update", command);
            CL_ReachSignonFour();
            EntityFrameTolva_ReadEntity(command & 127);
        } else {
            const char *name = command < CL_COMMANDS ? svc_names[command] : "<unknown>";
            // Logged before the check below, so an illegible command is the last entry in the
            // dump.
            CL_LogCommand(command, name);
            CL_ShowNet(position, name, command);
            if (command >= CL_COMMANDS || !cl_commands[command])
                CL_IllegibleMessage();
            cl_commands[command]();
        }
        // Checked after each command, so a handler that ran out of bytes stops the message before
        // another command is read from it.
        if (m->badread)
            CL_BadMessage();
    }
}

void CL_EndOfMessage()
{
    if (cls.signon == SIGNONS) {
        const int items = cl.stats[STAT_ITEMS];
        // Only gained items get a time: with old items 2 and new items 6, just bit 2 is stamped.
        // Lost items leave their old time.
        for (int bit = 0; bit < 32; bit++)
            if ((items & ~cl.old_items) & int(1u << bit))
                cl.item_pickup_time[bit] = float(cl.time);
        cl.old_items = items;
        if (cl.stats[STAT_ACTIVEWEAPON] != cl.old_active_weapon)
            cl.weapon_change_time = float(cl.time);
        cl.old_active_weapon = cl.stats[STAT_ACTIVEWEAPON];
    }
    // Runs once the whole message is read, so that an entity updated late in it is not judged too
    // early.
    if (CL_IsClassicGroup(cls.protocol))
        EntityFrameTolva_ExpireEntities();
    // Has to follow the commands, since they may have changed the stats it reads.
    CL_SetupMoveVars();
    cl_parsing_message = false;
    // Recorded last: a message that ended in Host_Error does not get this far and stays out of the
    // demo.
    if (cls.demorecording)
        CL_WriteDemoMessage(CL_Msg());
}

// ---- the server clock ----

// Bounds the clock by cl_nettimesyncboundmode: b the tolerated upper bound,
// s the time scale.
double CL_BoundServerTime(double time, double oldtime, double low, double high, double bound, double s)
{
    // Drifts gently toward the lower bound instead of jumping. With low 10 and scale 1, a time of
    // 10.05 becomes 10.048 and 9.99 becomes 9.991; 10.001 would fall below the bound and is set to
    // 10.
    const auto slow = [&](double t) {
        const double u = t - 0.002 * s;
        return u > low ? u : std::min(low, t + 0.001 * s);
    };
    const double d = std::fabs(time - low);
    switch (cl_nettimesyncboundmode.integer) {
    // The inner maximum keeps the range valid for std::clamp when the new server time lies before
    // the older one.
    case 1: return std::clamp(time, low, std::max(low, high));
    case 2: return time < low || time > bound ? low : time;
    // Corrects only when the clock was out of bounds on the same side before as well, so a single
    // stray frame is let through.
    case 3: return (time < low && oldtime < low) || (time > bound && oldtime > bound) ? low : time;
    // Acts by distance: over half a second it jumps, over a tenth it halves the gap (10.3 against
    // 10 gives 10.15), and closer than that it nudges by a millisecond up or two down.
    case 4:
        if (d > 0.5)
            return low;
        if (d > 0.1)
            return time + 0.5 * (low - time);
        return time <= low ? time + s * 0.001 : time + s * -0.002;
    case 5:
        if (d > 0.5)
            return low;
        if (d > 0.1)
            return time + 0.5 * (low - time);
        return slow(time);
    // Clamps first and then drifts: with bounds 10 and 10.05, a time of 10.2 becomes 10.05 and
    // then 10.048.
    case 6: return slow(std::clamp(time, low, std::max(low, high)));
    default: return time;
    }
}

void CL_AdjustServerTime(double t)
{
    // Limits the span to be smoothed to a tenth of a second. After a gap from 11.5 to 12 the older
    // time becomes 11.9, so the clock does not crawl through the gap.
    cl.mtime[1] = std::max(cl.mtime[1], t - 0.1);
    const double low = cl.mtime[1];
    if (developer_extra.integer && developer_networking.integer) {
        if (cl.time < low - (t - low))
            Con_DevPrintf("--- cl.time < cl.mtime[1] (%f < %f ... %f)\n", cl.time, low, t);
        else if (cl.time > t + (t - low))
            Con_DevPrintf("--- cl.time > cl.mtime[0] (%f > %f ... %f)\n", cl.time, low, t);
    }
    const double f = std::clamp(double(cl_nettimesyncfactor.value), 0.0, 1.0);
    // Aims at the older of the two server times, which leaves the newer one ahead to interpolate
    // toward. A factor of 0 changes nothing and 1 goes there at once.
    cl.time += f * (low - cl.time);
    // Between 10 and 10.1 a tolerance of 0.25 gives 10.025. Only bounding modes 2 and 3 use this
    // limit.
    const double bound = low + double(cl_nettimesyncboundtolerance.value) * (t - low);
    cl.time = CL_BoundServerTime(cl.time, cl.oldtime, low, t, bound, cl.movevars_timescale);
}

} // namespace

// Also rejects the negative value of a missing byte. Host_Error does not return, so the caller
// gets a valid slot.
player_record_t &CL_ReadPlayerSlot(const char *command)
{
    const int slot = SZ_ReadByte(CL_Msg());
    if (slot < 0 || slot >= cl.maxclients)
        Host_Error("CL_ParseServerMessage: %s >= cl.maxclients", command);
    return cl.scores[slot];
}

// Does no check of its own: the caller must pass a number below CL_COMMANDS whose row is not null.
void CL_ParseClassicCommand(int command)
{
    cl_commands[command]();
}

protocolversion_t CL_ProtocolForNumber(int number)
{
    const protocolversion_t p = Protocol_EnumForNumber(number);
    // The movie protocol shares its number with another one, so only the circumstances tell them
    // apart: a demo being played in that game edition.
    return p == PROTOCOL_TOLVAVX && cls.demoplayback && game_edition == GAME_MOVIEMOD ? PROTOCOL_VANDRELMOVIE : p;
}

void CL_SyncServerTime(double t)
{
    const double previous = cl.mtime[0];
    cl.mtime[1] = cl.mtime[0];
    cl.mtime[0] = t;
    // Cases in which the clock is set to the server's time without smoothing. An unchanged server
    // time is one of them, as it leaves no span to smooth over.
    const bool hard = cls.timedemo || cl_nolerp.integer || (cl.local_game && !sv_fixedframeratesingleplayer.integer) ||
                      t == previous || cls.signon < SIGNONS;
    if (hard)
        cl.mtime[1] = cl.time = t;
    else if (cls.demoplayback) {
        // In a demo the clock is only pulled forward when it is more than a tenth of a second
        // behind: with t at 10, a clock at 9.85 is set to 10 and one at 9.95 is left alone.
        if (t - 0.1 > cl.time)
            cl.time = cl.mtime[1] = t;
    } else if (cls.protocol != PROTOCOL_KJ)
        CL_AdjustServerTime(t);
    // New server state has arrived, so the predicted moves must be computed again from it.
    cl.movement_replay = 1;
    // Cleared for each new server time; the player data read after it sets the value again.
    cl.onground = 0;
    // Opens a fresh slot 0 for a fixed angle that may follow in this message and keeps the last
    // one in slot 1.
    cl.fixangle[1] = cl.fixangle[0];
    cl.fixangle[0] = 0;
    if (!cls.demoplayback)
        std::copy_n(cl.net_viewangles[0], 3, cl.net_viewangles[1]);
    CL_VM_SetServerTimeGlobals(cl.mtime[0], cl.mtime[1]);
    // A clock that was set hard has two equal times, so no physics step is made for it.
    if (cl.mtime[0] > cl.mtime[1])
        World_Physics_Frame(&cl.world, cl.mtime[0] - cl.mtime[1], cl.movevars_gravity);
    if (cl_lerpexcess.value > 0)
        for (int i = 1; i < cl.num_entities; i++)
            if (cl.entities_active[i])
                cl.entities[i].lerp_span = 0;
}

void CL_ParseServerMessage()
{
    msgbuffer_t *m = CL_Msg();
    cl.last_message_time = float(host.realtime);
    CL_KeepaliveMessage(false);
    if (cl_shownet.integer == 1)
        Con_Printf("%f %i\n", host.realtime, m->cursize);
    else if (cl_shownet.integer == 2)
        Con_Print("------------------\n");
    // Set before parsing starts, so that an error inside a command can still dump the message it
    // came from.
    cl_parsing_message = true;
    command_log.count = 0;
    if (cls.protocol == PROTOCOL_KJ) {
        if (!CL_ParseKJMessage()) {
            cl_parsing_message = false;    // disconnected: the rest of the message is not read
            return;
        }
    } else {
        if (m->badread)
            CL_BadMessage();
        CL_ParseClassicMessage();
    }
    CL_EndOfMessage();
}

void CL_DumpPacket()
{
    if (!cl_parsing_message)
        return;
    Con_Print("Packet dump:\n");
    SZ_HexDumpToConsole(&cl_netmessage);
    // Cleared so that a second error does not print the same message again.
    cl_parsing_message = false;
}

void CL_Parser_Init()
{
    for (cvar_t *v : {&cl_nettimesyncfactor, &cl_nettimesyncboundmode, &cl_nettimesyncboundtolerance,
                      &cl_gameplayfix_soundsmovewithentities, &cl_readpicture_force})
        Cvar_RegisterVariable(v);
    CL_ServerInfo_Init();
    CL_Download_Init();
    CL_IPLog_Init();
    CL_KJSignon_Init();
}

// ---- ping and status replies ----

namespace {

constexpr char CL_PING_HEADER[] = "Client ping times:\n";
constexpr char CL_STATUS_HOST[] = "host:    ";
constexpr char CL_STATUS_PLAYERS[] = "players: ";

bool CL_StartsWith(const char *text, const char *prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The first slot from index on that holds a name; maxclients when none.
int CL_NamedSlotFrom(int index)
{
    while (index < cl.maxclients && !cl.scores[index].name[0])
        index++;
    return index;
}

bool CL_InterceptPingHeader()
{
    // The lines after the header go to CL_InterceptPingLine, and the first named slot is the one
    // expected next.
    cl.text_mode = 1;
    // While a demo plays, the reply is treated as requested, which keeps the recorded ping lines
    // off the console.
    if (cls.demoplayback)
        cl.text_expecting_ping = 1;
    cl.text_player_index = CL_NamedSlotFrom(0);
    if (cl.text_player_index >= cl.maxclients) {
        Con_Print("ping reply but empty scoreboard?!?\n");
        cl.text_mode = 0;
        cl.text_expecting_ping = 0;
        return true;
    }
    // The value 2 says that the header of the requested reply has been seen. The header is hidden
    // then, while one the user asked for is printed.
    if (cl.text_expecting_ping) {
        cl.text_expecting_ping = 2;
        return false;
    }
    return true;
}

// One line "  <ping> <name>\n" of a ping reply.
bool CL_InterceptPingLine(const char *text)
{
    const int expecting = cl.text_expecting_ping;
    // The state is cleared in advance and only resume restores it, so a line that does not fit
    // ends the reply and is printed as ordinary text.
    cl.text_mode = 0;
    cl.text_expecting_ping = 0;
    const char *p = text;
    while (*p == ' ')
        p++;
    const char *digits = p;
    while ((*p >= '0' && *p <= '9') || *p == '-')
        p++;
    const char *end = std::strchr(p, '\n');
    // Needs a number, a space behind it and a newline as the very last character. The line "  42
    // Ann\n" gives ping 42 and a name of length 3, without the newline.
    if (p == digits || *p != ' ' || !end || end[1])
        return true;
    const int ping = std::atoi(digits);
    const char *name = p + 1;
    const std::size_t length = std::size_t(end - name);
    const auto resume = [&] {
        cl.text_mode = 1;
        cl.text_expecting_ping = expecting;
        return !expecting;
    };
    // A client still connecting has no name to compare, so its line is passed over and the
    // expected slot stays the same.
    if (!std::strcmp(name, "unconnected\n"))
        return resume();
    const int index = cl.text_player_index;
    const char *expected = index < cl.maxclients ? cl.scores[index].name : "";
    // Replies come in slot order, so only the next named slot is compared. The lengths must agree
    // too, or a name that merely begins like another would match.
    if (std::strlen(expected) == length && !std::strncmp(expected, name, length)) {
        cl.scores[index].ping = std::clamp(ping, 0, 9999);
        cl.text_player_index = CL_NamedSlotFrom(index + 1);
        return resume();
    }
    Con_DevPrintf("player names '%s' and '%.*s' didn't match\n", expected, int(length), name);
    return true;
}

void CL_InterceptStatusPlayer(const char *text)
{
    if (text[0] != '#' || !(text[1] >= '0' && text[1] <= '9')) {
        cl.text_mode = 0;
        return;
    }
    const char *p = text + 1;
    int number = 0;
    // Capped at each digit so that a long run of digits cannot overflow; slot numbers are far
    // smaller.
    for (; *p >= '0' && *p <= '9'; p++)
        number = std::min(number * 10 + (*p - '0'), 100000);
    // Players are numbered from 1 in the text and from 0 in the scoreboard, so "#3 " means slot 2.
    // The space is what makes the next line count as that player's address.
    cl.text_player_index = number - 1;
    if (*p == ' ')
        cl.text_mode = 4;
}

void CL_InterceptStatusAddress(const char *text)
{
    if (text[0] != ' ') {
        cl.text_mode = 0;
        return;
    }
    while (*text == ' ')
        text++;
    char address[CL_READSTRING_SIZE];
    std::size_t length = std::strcspn(text, "\n");
    length = std::min(length, sizeof(address) - 1);
    std::memcpy(address, text, length);
    address[length] = 0;
    const int index = cl.text_player_index;
    // Bots have no address to log. The range check also drops "#0", which became slot -1.
    if (std::strcmp(address, "botclient") && index >= 0 && index < cl.maxclients && cl.scores[index].name[0])
        CL_IPLog_Add(address, cl.scores[index].name, false, true);
    // Back to expecting a player line, so the two modes alternate down the list.
    cl.text_mode = 3;
}

} // namespace

// Returns whether the text should be printed. cl.text_mode tells what the next line should be: 0
// nothing, 1 a ping line, 2 the status heading, 3 a player, 4 that player's address. Both headers
// are tested before the mode, so a new reply can start in the middle of another.
bool CL_InterceptPrint(const char *text)
{
    if (!std::strcmp(text, CL_PING_HEADER))
        return CL_InterceptPingHeader();
    if (CL_StartsWith(text, CL_STATUS_HOST)) {
        cl.text_mode = 2;
        cl.text_player_index = 0;
        return true;
    }
    switch (cl.text_mode) {
    case 1: return CL_InterceptPingLine(text);
    case 2:
        if (CL_StartsWith(text, CL_STATUS_PLAYERS)) {
            cl.text_mode = 3;
            cl.text_player_index = 0;
        } else if (!std::strstr(text, ": ")) {
            cl.text_mode = 0;
        }
        return true;
    case 3: CL_InterceptStatusPlayer(text); return true;
    case 4: CL_InterceptStatusAddress(text); return true;
    default: return true;
    }
}
