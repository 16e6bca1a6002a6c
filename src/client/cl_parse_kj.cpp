// cl_parse_kj.cpp - the internet-play (KJ) command loop and its table. The
// commands a KJ server shares with the classic protocols in number, layout
// and action run the classic table's handlers.
#include "client/cl_parse_kj.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "client/cl_demo.h"
#include "client/cl_disconnect.h"
#include "client/cl_entities.h"
#include "client/cl_kj_signon.h"
#include "client/cl_parse.h"
#include "client/cl_serverinfo.h"
#include "client/client.h"
#include "client/csprogs.h"
#include "core/common.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/host.h"
#include "net/entityframe_kj.h"
#include "net/netconn.h"
#include "screen/cl_screen.h"
#include "sound/cdaudio.h"

namespace {

// Runs one internet-play server message as a sequence of numbered commands. CL_ParseKJMessage
// resets the per-message state, then reads a command byte, finds its row in cl_kj_commands and
// calls the action, which takes its arguments from cl_netmessage. The read position is shared by
// the handlers, so a handler has to consume the exact length of its command, or the next byte is
// taken for the wrong one. Results go to cl and cls or on to the client program, and steps that
// need the whole message, such as deactivating absent players, wait until the loop is done.
constexpr int KJ_COMMANDS = 54;            // numbers of the table; 54..255 have no row
constexpr int KJ_MAX_INFOPART = 2048;      // a key or value of setinfo and serverinfo, with its terminator
constexpr std::size_t KJ_MAX_PRINT = 1024; // a chat line with the byte put in front, with its terminator
constexpr int KJ_PRINT_CHAT = 3;

msgbuffer_t *CL_KJ_Msg()
{
    return &cl_netmessage;
}

const char *CL_KJ_ReadString()
{
    // The string lies in the shared cl_readstring and is overwritten by the next read into it, so
    // a handler uses or copies it first.
    return SZ_ReadString(CL_KJ_Msg(), cl_readstring, sizeof(cl_readstring));
}

// A key or value of at most 2,047 characters, into its own buffer.
const char *CL_KJ_ReadInfoPart(char (&part)[KJ_MAX_INFOPART])
{
    return SZ_ReadString(CL_KJ_Msg(), part, sizeof(part));
}

// A player number of a command that skips an unknown slot: -1 after the message.
int CL_KJ_ReadSlotOrSkip(int slot, const char *message)
{
    if (slot >= 0 && slot < cl.maxclients)
        return slot;
    Con_Print(message);
    return -1;
}

// The row needs a function that does nothing, because a null action counts as illegible.
void CL_KJ_Nop()
{
}

bool cl_kj_disconnected = false;           // the server's disconnect ends the message being read

void CL_KJ_Disconnect()
{
    Con_Print("Server disconnected\n");
    if (cls.demonum != -1)
        CL_NextDemo();
    else
        CL_Disconnect();
    // The flag outlives this call: CL_ParseKJMessage tests it after the action and leaves the
    // loop, since the remaining bytes belong to a connection or demo that has been left.
    cl_kj_disconnected = true;
}

// The stat's index, ending the game when it is missing.
int CL_KJ_ReadStatIndex(const char *message)
{
    const int index = SZ_ReadByte(CL_KJ_Msg());
    if (index < 0)
        Host_Error(message, index);
    return index;
}

void CL_KJ_UpdateStat()
{
    const int index = CL_KJ_ReadStatIndex("svc_updatestat: %i is invalid");
    cl.stats[index] = SZ_ReadByte(CL_KJ_Msg());
}

void CL_KJ_UpdateStatLong()
{
    const int index = CL_KJ_ReadStatIndex("svc_updatestatlong: %i is invalid");
    cl.stats[index] = SZ_ReadLong(CL_KJ_Msg());
}

void CL_KJ_Print()
{
    const int level = SZ_ReadByte(CL_KJ_Msg());
    const char *text = CL_KJ_ReadString();
    if (!CL_InterceptPrint(text))
        return;
    if (level != KJ_PRINT_CHAT) {
        CL_VM_Parse_Print(text);
        return;
    }
    // The \1 and the terminator take two of the 1024 bytes, so at most 1022 characters of a chat
    // line get through.
    char chat[KJ_MAX_PRINT];
    Str_SNPrintf(chat, sizeof(chat), "\1%s", text);
    CL_VM_Parse_Print(chat);
}

void CL_KJ_StuffText()
{
    CL_VM_Parse_StuffCmd(CL_KJ_ReadString());
}

void CL_KJ_CenterPrint()
{
    CL_VM_Parse_CenterPrint(CL_KJ_ReadString());
}

// The level is over: its completion time is kept from the first of these.
void CL_KJ_EnterIntermission(int state)
{
    if (!cl.intermission)
        cl.completed_time = cl.time;
    cl.intermission = state;
}

void CL_KJ_Intermission()
{
    CL_KJ_EnterIntermission(1);
    SZ_ReadVector(CL_KJ_Msg(), cl.kj_intermission_origin, PROTOCOL_KJ);
    for (float &angle : cl.kj_intermission_angles)
        angle = SZ_ReadAngle(CL_KJ_Msg(), PROTOCOL_KJ);
}

void CL_KJ_Finale()
{
    CL_KJ_EnterIntermission(2);
    SCR_CenterPrint(CL_KJ_ReadString());
}

void CL_KJ_CDTrack()
{
    cl.cdtrack = cl.looptrack = SZ_ReadByte(CL_KJ_Msg());
    const bool forced = cls.forcetrack != -1 && (cls.demoplayback || cls.demorecording);
    CDAudio_Play(forced ? cls.forcetrack : cl.cdtrack, true);
}

void CL_KJ_SmallKick()
{
    // Sets the kick outright instead of adding to it; CL_KJ_BeginMessage brings it back to 0 at 10
    // units a second, so -2 lasts about 0.2 seconds.
    cl.kj_weaponkick = -2;
}

void CL_KJ_BigKick()
{
    cl.kj_weaponkick = -4;
}

void CL_KJ_UpdatePing()
{
    player_record_t &player = CL_ReadPlayerSlot("svc_updateping");
    player.ping = SZ_ReadShort(CL_KJ_Msg());
}

void CL_KJ_UpdateEnterTime()
{
    player_record_t &player = CL_ReadPlayerSlot("svc_updateentertime");
    // The server sends how long ago the player entered: at cl.time 100 a value of 30 gives an
    // entertime of 70.
    player.entertime = float(cl.time - SZ_ReadFloat(CL_KJ_Msg()));
}

void CL_KJ_UpdatePacketLoss()
{
    player_record_t &player = CL_ReadPlayerSlot("svc_updatepl");
    player.packetloss = SZ_ReadByte(CL_KJ_Msg());
}

void CL_KJ_MuzzleFlash()
{
    // The mask turns the signed short into 0 to 65535, so entity 40000, which reads as -25536,
    // comes out right.
    const int number = SZ_ReadShort(CL_KJ_Msg()) & 0xFFFF;
    if (number >= MAX_EDICTS)
        Host_Error("CL_ParseServerMessage: svc_spawnbaseline: invalid entity number %i", number);
    CL_ExpandEntities(number);
    cl.entities[number].flash_level = 1;
}

void CL_KJ_UpdateUserInfo()
{
    msgbuffer_t *m = CL_KJ_Msg();
    const int number = SZ_ReadByte(m);
    const int userid = SZ_ReadLong(m);
    const char *userinfo = CL_KJ_ReadString();
    // The whole command is consumed before the slot is judged; returning earlier would leave the
    // user id and text to be read as commands.
    const int slot = CL_KJ_ReadSlotOrSkip(number, "svc_updateuserinfo >= cl.maxclients\n");
    if (slot < 0)
        return;
    player_record_t &player = cl.scores[slot];
    player.userid = userid;
    Str_SNPrintf(player.userinfo, sizeof(player.userinfo), "%s", userinfo);
    CL_RefreshPlayerSlot(slot);
}

void CL_KJ_SetInfo()
{
    const int number = SZ_ReadByte(CL_KJ_Msg());
    char key[KJ_MAX_INFOPART], value[KJ_MAX_INFOPART];
    CL_KJ_ReadInfoPart(key);
    CL_KJ_ReadInfoPart(value);
    const int slot = CL_KJ_ReadSlotOrSkip(number, "svc_setinfo >= cl.maxclients\n");
    if (slot < 0)
        return;
    // Changes one key in the slot's info string, unlike CL_KJ_UpdateUserInfo, which replaces the
    // whole of it; the derived fields are stale until the refresh below.
    InfoString_SetValue(cl.scores[slot].userinfo, sizeof(cl.scores[slot].userinfo), key, value);
    CL_RefreshPlayerSlot(slot);
}

void CL_KJ_ServerInfo()
{
    char key[KJ_MAX_INFOPART], value[KJ_MAX_INFOPART];
    CL_KJ_ReadInfoPart(key);
    CL_KJ_ReadInfoPart(value);
    Con_DevPrintf("SERVERINFO: %s=%s\n", key, value);
    InfoString_SetValue(cl.kj_serverinfo, sizeof(cl.kj_serverinfo), key, value);
    char teamplay[32];
    InfoString_GetValue(cl.kj_serverinfo, "teamplay", teamplay, sizeof(teamplay));
    cl.kj_teamplay = std::atoi(teamplay);
}

// The first player info of a message marks every player slot's entity not
// updated, the last slot's too; the end of the message deactivates those no
// player info updated again.
void CL_KJ_PlayerInfo()
{
    if (!cl.kj_playerinfo_seen)
        EntityStateKJ_ClearPlayerMarks();
    EntityStateKJ_ReadPlayerUpdate();
    cl.kj_playerinfo_seen = 1;
}

void CL_KJ_DeactivateAbsentPlayers()
{
    // Without a player info in this message the marks are left from an earlier one and say nothing
    // about who is absent.
    if (!cl.kj_playerinfo_seen || cl.maxclients <= 0)
        return;
    // Player slots 0 to maxclients - 1 are entities 1 to maxclients; with 32 clients but room for
    // 20 entities the loop stops at 19.
    const int last = std::min(cl.maxclients, cl.entity_capacity - 1);
    for (int i = 1; i <= last; i++)
        if (!cl.entities[i].updated)
            cl.entities[i].state_current.active = 0;
}

// A nail's six bytes: 12-bit x, y and z in 2-unit steps from -4096, a
// 4-bit pitch and an 8-bit yaw.
kj_nail_t CL_KJ_DecodeNail(const unsigned char b[6])
{
    kj_nail_t nail;
    // b[1] is shared: its low four bits are the top of x, its high four the bottom of y. With b[0]
    // = 0 and b[1] = 8, x is 2048 * 2 - 4096 = 0; the largest step, 4095, gives 4094.
    nail.origin[0] = float(((b[1] & 15) * 256 + b[0]) * 2 - 4096);
    nail.origin[1] = float((b[2] * 16 + (b[1] >> 4)) * 2 - 4096);
    nail.origin[2] = float(((b[4] & 15) * 256 + b[3]) * 2 - 4096);
    // Integer division drops the fraction: pitch step 1 is 360 / 16 = 22 and is stored as -22,
    // while a yaw byte of 64 gives 90.
    nail.angles[0] = float(-((b[4] >> 4) * 360 / 16));
    nail.angles[1] = float(b[5] * 360 / 256);
    return nail;
}

void CL_KJ_Nails()
{
    msgbuffer_t *m = CL_KJ_Msg();
    const int count = SZ_ReadByte(m);
    for (int i = 0; i < count; i++) {
        unsigned char bytes[6];
        SZ_ReadBytes(m, 6, bytes);
        if (m->badread)
            return;
        // Nails past the limit are still read, so the position stays right, but not stored.
        // Several nail commands in one message add up, as the count is reset per message.
        if (cl.kj_num_nails < KJ_MAX_NAILS)
            cl.kj_nails[cl.kj_num_nails++] = CL_KJ_DecodeNail(bytes);
    }
}

void CL_KJ_ChokeCount()
{
    // The byte is not used but has to be taken from the message, or it would be run as the next
    // command.
    SZ_ReadByte(CL_KJ_Msg());
}

void CL_KJ_PacketEntities()
{
    EntityFrameKJ_CL_ReadFrame(false);
    // The first full entity frame completes the sign-on; a delta frame has no such step.
    if (cls.signon == SIGNONS - 1) {
        cls.signon = SIGNONS;
        CL_SignonReply();
    }
}

void CL_KJ_DeltaPacketEntities()
{
    EntityFrameKJ_CL_ReadFrame(true);
}

void CL_KJ_MaxSpeed()
{
    cl.movevars_maxspeed = SZ_ReadFloat(CL_KJ_Msg());
}

void CL_KJ_EntGravity()
{
    const float gravity = SZ_ReadFloat(CL_KJ_Msg());
    cl.movevars_entgravity = gravity ? gravity : 1;
}

// The command the classic table runs for the same number.
template <int command>
void CL_KJ_Classic()
{
    // The number is a template argument so that an instance is a plain function without
    // parameters, which is what a table row can hold.
    CL_ParseClassicCommand(command);
}

// A row's position in the table is its command number, so rows cannot be moved or removed; unused
// numbers keep an empty row with a null action.
struct cl_kj_command_t {
    const char *name;
    void (*action)();                      // null: an illegible message
};

// By command number.
constexpr cl_kj_command_t cl_kj_commands[KJ_COMMANDS] = {
    {"kj_svc_bad", nullptr},
    {"kj_svc_nop", CL_KJ_Nop},
    {"kj_svc_disconnect", CL_KJ_Disconnect},
    {"kj_svc_updatestat", CL_KJ_UpdateStat},
    {"", nullptr},
    {"kj_svc_setview", nullptr},
    {"kj_svc_sound", CL_KJ_Classic<svc_sound>},
    {"", nullptr},
    {"kj_svc_print", CL_KJ_Print},
    {"kj_svc_stufftext", CL_KJ_StuffText},
    {"kj_svc_setangle", CL_KJ_Classic<svc_setangle>},
    {"kj_svc_serverdata", CL_ParseServerInfo},
    {"kj_svc_lightstyle", CL_KJ_Classic<svc_lightstyle>},
    {"", nullptr},
    {"kj_svc_updatefrags", CL_KJ_Classic<svc_updatefrags>},
    {"", nullptr},
    {"kj_svc_stopsound", CL_KJ_Classic<svc_stopsound>},
    {"", nullptr},
    {"", nullptr},
    {"kj_svc_damage", CL_KJ_Classic<svc_damage>},
    {"kj_svc_spawnstatic", CL_KJ_Classic<svc_spawnstatic>},
    {"", nullptr},
    {"kj_svc_spawnbaseline", CL_KJ_Classic<svc_spawnbaseline>},
    {"kj_svc_temp_entity", CL_KJ_Classic<svc_temp_entity>},
    {"kj_svc_setpause", CL_KJ_Classic<svc_setpause>},
    {"", nullptr},
    {"kj_svc_centerprint", CL_KJ_CenterPrint},
    {"kj_svc_killedmonster", CL_KJ_Classic<svc_killedmonster>},
    {"kj_svc_foundsecret", CL_KJ_Classic<svc_foundsecret>},
    {"kj_svc_spawnstaticsound", CL_KJ_Classic<svc_spawnstaticsound>},
    {"kj_svc_intermission", CL_KJ_Intermission},
    {"kj_svc_finale", CL_KJ_Finale},
    {"kj_svc_cdtrack", CL_KJ_CDTrack},
    {"kj_svc_sellscreen", CL_KJ_Classic<svc_sellscreen>},
    {"kj_svc_smallkick", CL_KJ_SmallKick},
    {"kj_svc_bigkick", CL_KJ_BigKick},
    {"kj_svc_updateping", CL_KJ_UpdatePing},
    {"kj_svc_updateentertime", CL_KJ_UpdateEnterTime},
    {"kj_svc_updatestatlong", CL_KJ_UpdateStatLong},
    {"kj_svc_muzzleflash", CL_KJ_MuzzleFlash},
    {"kj_svc_updateuserinfo", CL_KJ_UpdateUserInfo},
    {"kj_svc_download", CL_KJ_ParseDownload},
    {"kj_svc_playerinfo", CL_KJ_PlayerInfo},
    {"kj_svc_nails", CL_KJ_Nails},
    {"kj_svc_chokecount", CL_KJ_ChokeCount},
    {"kj_svc_modellist", CL_KJ_ParseModelList},
    {"kj_svc_soundlist", CL_KJ_ParseSoundList},
    {"kj_svc_packetentities", CL_KJ_PacketEntities},
    {"kj_svc_deltapacketentities", CL_KJ_DeltaPacketEntities},
    {"kj_svc_maxspeed", CL_KJ_MaxSpeed},
    {"kj_svc_entgravity", CL_KJ_EntGravity},
    {"kj_svc_setinfo", CL_KJ_SetInfo},
    {"kj_svc_serverinfo", CL_KJ_ServerInfo},
    {"kj_svc_updatepl", CL_KJ_UpdatePacketLoss},
};

// The clock, the nails, the kick and the move sequence, before the commands.
void CL_KJ_BeginMessage()
{
    CL_SyncServerTime(host.realtime);
    cl.kj_num_nails = 0;
    // The clamp means that a clock that jumps ahead takes at most 1 off the kick, and one that
    // runs back takes off nothing.
    const double step = std::clamp(cl.time - cl.oldtime, 0.0, 0.1);
    // A kick of -4 after a step of 0.05 becomes -3.5; the min stops the recovery at 0.
    cl.kj_weaponkick = std::min(0.0f, float(cl.kj_weaponkick + 10 * step));
    cls.server_move_sequence = int(cls.kj_incoming_sequence);
    cl.kj_playerinfo_seen = 0;
}

} // namespace

bool CL_ParseKJMessage()
{
    msgbuffer_t *m = CL_KJ_Msg();
    if (m->badread)
        Host_Error("CL_ParseServerMessage: Bad KJ server message");
    CL_KJ_BeginMessage();
    cl_kj_disconnected = false;
    while (m->readcount < m->cursize) {
        const int position = m->readcount;
        const int command = SZ_ReadByte(m);
        const char *name = command < KJ_COMMANDS ? cl_kj_commands[command].name : "<unknown>";
        CL_LogCommand(command, name);
        CL_ShowNet(position, name, command);
        if (command >= KJ_COMMANDS || !cl_kj_commands[command].action)
            CL_IllegibleMessage();
        cl_kj_commands[command].action();
        if (cl_kj_disconnected)
            return false;
        if (m->badread)
            Host_Error("CL_ParseServerMessage: Bad KJ server message");
    }
    CL_ShowNet(m->readcount - 1, "END OF MESSAGE", -1);
    // Waits for the end of the message because its player infos may be spread over several
    // commands.
    CL_KJ_DeactivateAbsentPlayers();
    return true;
}

void CL_RefreshPlayerSlot(int slot)
{
    player_record_t &player = cl.scores[slot];
    const char *info = player.userinfo;
    char value[MAX_SCOREBOARDNAME];
    InfoString_GetValue(info, "name", player.name, sizeof(player.name));
    // Colours outside the 16 of the palette rows would spill into the other half.
    InfoString_GetValue(info, "topcolor", value, sizeof(value));
    const int top = std::clamp(std::atoi(value), 0, 15);
    InfoString_GetValue(info, "bottomcolor", value, sizeof(value));
    // Top colour 4 and bottom colour 13 pack to 4 * 16 + 13 = 77; a colour of 200 is held at 15,
    // and text that is not a number becomes 0.
    player.colors = top * 16 + std::clamp(std::atoi(value), 0, 15);
    InfoString_GetValue(info, "*spectator", value, sizeof(value));
    // A value of "0" also marks a spectator, since the test is for text being present.
    player.spectator = value[0] != 0;
    InfoString_GetValue(info, "team", player.team, sizeof(player.team));
    InfoString_GetValue(info, "skin", player.skin, sizeof(player.skin));
    if (!player.skin[0])
        Str_SNPrintf(player.skin, sizeof(player.skin), "base");
}
