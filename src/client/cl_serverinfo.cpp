// cl_serverinfo.cpp - entering a level: the server info message, the sign-on
// replies and the start of level loading.
#include "client/cl_serverinfo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "client/cl_collision.h"
#include "client/cl_demo.h"
#include "client/cl_entities.h"
#include "client/cl_locs.h"
#include "client/cl_main.h"
#include "client/cl_parse.h"
#include "client/cl_download.h"
#include "client/client.h"
#include "client/csprogs.h"
#include "core/cmd.h"
#include "core/common.h"
#include "core/com_game.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/console_display.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/host_cmd.h"
#include "core/sys_shared.h"
#include "core/zone.h"
#include "menu/menu.h"
#include "models/model_z3shader.h"
#include "net/libcurl.h"
#include "net/netconn.h"
#include "render/r_fog.h"
#include "render/r_modules.h"
#include "render/r_sky.h"
#include "screen/cl_screen.h"
#include "server/server.h"
#include "sound/snd_main.h"
#include "world/collision_cache.h"
#include "world/world_physics.h"

// Takes the client from a server info message to a level that is ready to play. CL_ParseServerInfo
// resets the level and reads the classic or the KJ form; sign-on stage 1 of the classic form then
// leads to CL_ContinueLoading, which loads models and sounds, fetches missing files and sends
// prespawn. That loader can stop for a download and be called again, so its place is kept in cl,
// as load and check indices and flags for steps that must happen once. CL_SetupWorld runs when the
// map has been dealt with, and CL_ParseWorldspawnKeys applies the map's sky and fog text.
constinit cvar_t cl_worldmessage = {CVAR_READONLY, "cl_worldmessage", "", "title of current level"};
constinit cvar_t cl_worldname = {CVAR_READONLY, "cl_worldname", "", "name of current worldmodel"};
constinit cvar_t cl_worldnamenoextension = {CVAR_READONLY, "cl_worldnamenoextension", "",
                                            "name of current worldmodel without extension"};
constinit cvar_t cl_worldbasename = {CVAR_READONLY, "cl_worldbasename", "",
                                     "name of current worldmodel without maps/ prefix or extension"};
constinit cvar_t cl_sound_wizardhit = {0, "cl_sound_wizardhit", "wizard/hit.wav",
                                       "sound to play during TE_WIZSPIKE (empty cvar disables sound)"};
constinit cvar_t cl_sound_hknighthit = {0, "cl_sound_hknighthit", "hknight/hit.wav",
                                        "sound to play during TE_KNIGHTSPIKE (empty cvar disables sound)"};
constinit cvar_t cl_sound_tink1 = {0, "cl_sound_tink1", "weapons/tink1.wav",
    "sound to play with 80% chance during TE_SPIKE/TE_SUPERSPIKE (empty cvar disables sound)"};
constinit cvar_t cl_sound_ric1 = {0, "cl_sound_ric1", "weapons/ric1.wav",
    "sound to play with 5% chance during TE_SPIKE/TE_SUPERSPIKE (empty cvar disables sound)"};
constinit cvar_t cl_sound_ric2 = {0, "cl_sound_ric2", "weapons/ric2.wav",
    "sound to play with 5% chance during TE_SPIKE/TE_SUPERSPIKE (empty cvar disables sound)"};
constinit cvar_t cl_sound_ric3 = {0, "cl_sound_ric3", "weapons/ric3.wav",
    "sound to play with 10% chance during TE_SPIKE/TE_SUPERSPIKE (empty cvar disables sound)"};
constinit cvar_t cl_sound_r_exp3 = {0, "cl_sound_r_exp3", "weapons/r_exp3.wav",
    "sound to play during TE_EXPLOSION and related effects (empty cvar disables sound)"};
// Set back to 0 at each server info, so it has to be turned on again for the new level. A value of
// 2, together with FS_HasDeflate, changes how the client program is requested.
constinit cvar_t cl_serverextension_download = {0, "cl_serverextension_download", "0",
                                                "indicates whether the server supports the download command"};
constinit cvar_t cl_joinbeforedownloadsfinish = {CVAR_SAVE, "cl_joinbeforedownloadsfinish", "1",
    "if non-zero the game will begin after the map is loaded before other downloads finish"};

namespace {

constexpr int CL_MAX_PRECACHE_NAME = MAX_CL_MODELNAME - 1;
// The KJ server data carries no client count, so this fixed number sizes the player records and
// bounds the player's slot.
constexpr int KJ_MAX_CLIENTS = 32;

// Reads names up to an empty one into names[1..]; the count + 1.
int CL_ReadPrecacheList(char (*names)[MAX_CL_MODELNAME], int capacity, const char *toomany)
{
    // Slot 0 stays unused, so that index numbers start at 1: names A and B go to 1 and 2, and the
    // result is 3.
    int count = 1;
    for (;;) {
        const char *name = SZ_ReadString(&cl_netmessage, cl_readstring, sizeof(cl_readstring));
        if (!name[0])
            return count;
        // Tested after the empty name, so a list that fills the array exactly still ends normally;
        // a capacity of 4 holds three names.
        if (count == capacity)
            Host_Error("%s", toomany);
        const std::size_t length = std::strlen(name);
        if (length > std::size_t(CL_MAX_PRECACHE_NAME))
            Host_Error("Server sent a precache name of %i characters (max %i)", int(length), CL_MAX_PRECACHE_NAME);
        std::memcpy(names[count++], name, length + 1);
    }
}

// The map's name, that without extension, and that without a leading "maps/",
// in cl and their variables.
void CL_SetWorldNames(const char *name)
{
    Str_SNPrintf(cl.worldname, sizeof(cl.worldname), "%s", name);
    // For maps/e1m1.bsp the other two become maps/e1m1 and e1m1; the variables below are set from
    // the fields in cl.
    FS_MapNames(cl.worldname, cl.worldnamenoextension, sizeof(cl.worldnamenoextension), cl.worldbasename,
                sizeof(cl.worldbasename));
    Cvar_SetQuick(&cl_worldmessage, cl.worldmessage);
    Cvar_SetQuick(&cl_worldname, cl.worldname);
    Cvar_SetQuick(&cl_worldnamenoextension, cl.worldnamenoextension);
    Cvar_SetQuick(&cl_worldbasename, cl.worldbasename);
}

void CL_PrintLevelTitle(const char *leading)
{
    Con_Printf("%s<===================================>\n\n\2%s\n", leading, cl.worldmessage);
}

// Registers each model name without loading it; names beginning with "*"
// are sub-models of the map.
void CL_RegisterPrecachedModels()
{
    // With a local server the client takes its models from sv.models, so the marks are left alone.
    if (!sv.active)
        Mod_ClearUsed();
    for (int i = 1; i < cl.model_count; i++)
        Mod_ForName(cl.model_name[i], cl.model_name[i][0] == '*' ? cl.model_name[1] : nullptr);
}

void CL_PrecacheLevelSounds()
{
    const struct {
        cvar_t *name;
        sfx_t **sound;
    } effects[] = {
        {&cl_sound_wizardhit, &cl.sfx_wizardhit}, {&cl_sound_hknighthit, &cl.sfx_hknighthit},
        {&cl_sound_tink1, &cl.sfx_tink1},         {&cl_sound_ric1, &cl.sfx_ric1},
        {&cl_sound_ric2, &cl.sfx_ric2},           {&cl_sound_ric3, &cl.sfx_ric3},
        {&cl_sound_r_exp3, &cl.sfx_r_exp3},
    };
    for (const auto &e : effects)
        *e.sound = S_PrecacheSound(e.name->string, false, true);
    // A slot that comes back null is tried again by CL_SoundLoadingPass, which passes over the
    // filled ones.
    for (int i = 1; i < cl.sound_count; i++)
        cl.sound_precache[i] = S_PrecacheSound(cl.sound_name[i], true, true);
}

// The automatic demo of cl_autodemo: the date by cl_autodemo_nameformat and
// the map's base name.
void CL_StartAutoDemo()
{
    if (cls.demorecording)
        CL_StopDemoRecording();
    char date[MAX_DEMOFILENAME];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // strftime returns 0 when the text is empty or does not fit, and the buffer's content is then
    // undefined, so it is made an empty string.
    if (!std::strftime(date, sizeof(date), cl_autodemo_nameformat.string, &local))
        date[0] = 0;
    char name[MAX_DEMOFILENAME];
    Str_SNPrintf(name, sizeof(name), "%s_%s.dem", date, cl.worldbasename);
    Con_Printf("Auto-recording to %s.\n", name);
    const int deletion = cl_autodemo_delete.integer;   // bit 1, the default, becomes this demo's bit 0
    // Bit 1 is kept and copied down to bit 0: 2 becomes 3, and 1 becomes 0, so a choice made for
    // the previous demo does not carry over.
    Cvar_SetValueQuick(&cl_autodemo_delete, float((deletion & ~1) | ((deletion >> 1) & 1)));
    if (!CL_OpenDemoRecording(name, -1))
        Con_Printf("ERROR: couldn't open.\n");
}

void CL_ReadClassicServerInfo()
{
    msgbuffer_t *m = &cl_netmessage;
    const int maxclients = SZ_ReadByte(m);
    if (maxclients < 1)
        Host_Error("Bad maxclients (%u) from server", unsigned(maxclients));
    cl.maxclients = maxclients;
    CL_AllocPlayerRecords(maxclients);
    const int gametype = SZ_ReadByte(m);
    // The byte is read in both cases to keep the position right; a one-player game under
    // PROTOCOL_TOLVA then counts as type 0 whatever was sent.
    cl.gametype = maxclients == 1 && cls.protocol == PROTOCOL_TOLVA ? 0 : gametype;
    const char *title = SZ_ReadString(m, cl_readstring, sizeof(cl_readstring));
    // The title must be copied before the name lists are read, as they reuse cl_readstring.
    Str_SNPrintf(cl.worldmessage, sizeof(cl.worldmessage), "%s", title);
    if (cls.protocol != PROTOCOL_VANDRELMOVIE)
        CL_PrintLevelTitle("\n");
    cl.model_count = CL_ReadPrecacheList(cl.model_name, MAX_CL_MODELS, "Server sent too many model precaches");
    cl.sound_count = CL_ReadPrecacheList(cl.sound_name, MAX_CL_SOUNDS, "Server sent too many sound precaches");
}

// The level's names, models and sounds as the server info lists them, the
// loading state, and the automatic demo.
void CL_PrepareClassicLevel()
{
    CL_SetWorldNames(cl.model_name[1]);
    CL_RegisterPrecachedModels();
    cl.model_bolt = Mod_LoadByName("progs/bolt.mdl", false, false, nullptr);
    cl.model_bolt2 = Mod_LoadByName("progs/bolt2.mdl", false, false, nullptr);
    cl.model_bolt3 = Mod_LoadByName("progs/bolt3.mdl", false, false, nullptr);
    cl.model_beam = Mod_LoadByName("progs/beam.mdl", false, false, nullptr);
    CL_PrecacheLevelSounds();
    // Models and sounds have two indices each: the first pass loads what is at hand, the second
    // deals with what is still missing.
    cl.model_load_index = cl.model_check_index = 1;
    cl.sound_load_index = cl.sound_check_index = 1;
    // Each flag is spent once in the level: the first by CL_RequestClientProgram, the second by
    // CL_SetupWorld.
    cl.cszh_download_pending = cl.cszh_load_pending = 1;
    cl.loading_begun = cl.prespawn_sent = 0;
    Mem_CheckSentinelsGlobal();
    if (cl_autodemo.integer && cls.netcon)
        CL_StartAutoDemo();
}

// The internet-play server data: the server count, its game directory, the
// player's slot, the title and the movement variables.
void CL_ReadKJServerData()
{
    msgbuffer_t *m = &cl_netmessage;
    cl.kj_servercount = SZ_ReadLong(m);
    const char *gamedir = SZ_ReadString(m, cl_readstring, sizeof(cl_readstring));
    Con_Printf("server gamedir is %s\n", gamedir);
    char gamedirs[1][MAX_GAMEDIR_NAME];
    // A name that does not fit is refused, never cut to another directory's name.
    if (std::strlen(gamedir) >= MAX_GAMEDIR_NAME)
        Host_Error("CL_ParseServerInfo: unable to switch to server specified gamedir");
    Str_SNPrintf(gamedirs[0], sizeof(gamedirs[0]), "%s", gamedir);
    if (!FS_ChangeGameDirs(1, gamedirs, true, false))
        Host_Error("CL_ParseServerInfo: unable to switch to server specified gamedir");
    cl.maxclients = KJ_MAX_CLIENTS;
    cl.gametype = 1;
    // The top bit is dropped, and 1 is added because entity 0 is the world: a byte of 131 gives 3
    // + 1 = 4.
    const int number = (SZ_ReadByte(m) & 127) + 1;
    // The slot indexes the player records; a missing byte is left to the bad-read rule.
    if (!m->badread && number > KJ_MAX_CLIENTS)
        Host_Error("CL_ParseServerInfo: bad player number %i", number);
    cl.viewentity = cl.playerentity = cl.realplayerentity = number;
    CL_AllocPlayerRecords(KJ_MAX_CLIENTS);
    Str_SNPrintf(cl.worldmessage, sizeof(cl.worldmessage), "%s", SZ_ReadString(m, cl_readstring, sizeof(cl_readstring)));
    // Ten values have to be taken from the message although three are used here: numbers 0, 2 and
    // 9.
    float movevars[10];
    for (float &v : movevars)
        v = SZ_ReadFloat(m);
    cl.movevars_gravity = movevars[0];
    cl.movevars_maxspeed = movevars[2];
    cl.movevars_entgravity = movevars[9];
    cl.movevars_timescale = 1;
    CL_PrintLevelTitle("\n\n");
    Mem_CheckSentinelsGlobal();
    // Loading under this protocol starts with this request, since CL_ContinueLoading returns at
    // once for it.
    if (cls.netcon) {
        char command[64];
        Str_SNPrintf(command, sizeof(command), "soundlist %i %i", cl.kj_servercount, 0);
        CL_SendStringCommand(command);
    }
    cl.loading_begun = cl.prespawn_sent = 0;
    cls.state = CA_CONNECTED;
    cls.signon = 1;
    // The server data names no map, so the names are emptied here; CL_SetupWorld fills them from
    // the map model later.
    cl.worldname[0] = cl.worldnamenoextension[0] = 0;
    Str_SNPrintf(cl.worldbasename, sizeof(cl.worldbasename), "kj");
    Cvar_SetQuick(&cl_worldname, cl.worldname);
    Cvar_SetQuick(&cl_worldnamenoextension, cl.worldnamenoextension);
    Cvar_SetQuick(&cl_worldbasename, cl.worldbasename);
}

// ---- the loading step machine ----

struct cl_loadweights_t {
    float all;                             // W of the models: 4 per model + 32
    float sounds;                          // sound names + 1
};

cl_loadweights_t CL_LoadWeights()
{
    // Ten model names (model_count 11) weigh 4 * 10 + 32 = 72 and twenty sounds (sound_count 21)
    // weigh 21, so the models take 72 / 93 of the bar, about 77 percent.
    return {float(4 * (cl.model_count - 1) + 32), float(cl.sound_count)};
}

void CL_SendPrespawnOnce()
{
    if (cl.prespawn_sent)
        return;
    // CL_AfterMapLoaded and the end of CL_ContinueLoading both come here, and the world can be set
    // up twice; the flag lets one request through per level.
    cl.prespawn_sent = 1;
    if (cls.netcon)
        CL_SendStringCommand("prespawn");
}

// What follows the map's load: the world setup, then prespawn when the game
// may begin before the other files are there.
void CL_AfterMapLoaded(const cl_loadweights_t &w)
{
    SCR_PushLoadingScreen(true, "world model setup", 2 / w.all);
    CL_SetupWorld();
    SCR_PopLoadingScreen(true);
    if (cl_joinbeforedownloadsfinish.integer)
        CL_SendPrespawnOnce();
}

// A model whose file was missing is marked loaded with nothing in it: it
// still counts as missing, so the checking pass may fetch it.
bool CL_ModelHasData(const model_t *model)
{
    return model && model->loaded && model->type != mod_invalid;
}

model_t *CL_LoadPrecachedModel(int i)
{
    if (sv.active)
        return sv.models[i];
    if (i == 1)
        Mod_FreeZ3Shaders();
    return Mod_LoadByName(cl.model_name[i], false, false, cl.model_name[i][0] == '*' ? cl.model_name[1] : nullptr);
}

// The index stays at model_count after the first run, so when loading resumes after a download the
// pass falls straight through.
void CL_ModelLoadingPass(const cl_loadweights_t &w)
{
    for (; cl.model_load_index < cl.model_count; cl.model_load_index++) {
        const int i = cl.model_load_index;
        if (i == 1)
            SCR_PushLoadingScreen(true, "Loading precached models", w.all / (w.all + w.sounds));
        model_t *&model = cl.model_precache[i];
        if (CL_ModelHasData(model)) {
            if (i == 1) {
                SCR_PushLoadingScreen(false, cl.model_name[i], 1.0f / float(cl.model_count));
                SCR_PopLoadingScreen(false);
            }
            continue;
        }
        SCR_PushLoadingScreen(false, cl.model_name[i], (i == 1 ? 30 : 4) / w.all);
        CL_KeepaliveMessage(true);
        // model is a reference into cl.model_precache, so the entry is filled before
        // CL_AfterMapLoaded asks for model 1.
        model = CL_LoadPrecachedModel(i);
        SCR_PopLoadingScreen(false);
        // A map that did not load gets no world setup here; CL_ModelCheckingPass handles it, after
        // a download if one is possible.
        if (i == 1 && CL_ModelHasData(model))
            CL_AfterMapLoaded(w);
    }
}

void CL_SoundLoadingPass(const cl_loadweights_t &w)
{
    for (; cl.sound_load_index < cl.sound_count; cl.sound_load_index++) {
        const int i = cl.sound_load_index;
        if (i == 1)
            SCR_PushLoadingScreen(true, "Loading precached sounds", w.sounds / (w.all + w.sounds));
        if (cl.sound_precache[i])
            continue;
        SCR_PushLoadingScreen(false, cl.sound_name[i], 1.0f / float(cl.sound_count));
        CL_KeepaliveMessage(true);
        cl.sound_precache[i] = S_PrecacheSound(cl.sound_name[i], false, true);
        SCR_PopLoadingScreen(false);
    }
}

bool CL_MayDownload()
{
    // A download needs a server that offers it and a network connection; demo playback has no
    // connection, and a local server runs beside the client.
    return cl_serverextension_download.integer && cls.netcon && !sv.active;
}

// Asks the server for the file; true when the machine stops for the download.
bool CL_RequestDownload(const char *path)
{
    if (!CL_MayDownload())
        return false;
    CL_Download_Request(path, false);
    return true;
}

// The map gets the material reset, the world setup and the prespawn rule again.
void CL_RecheckMap(const cl_loadweights_t &w)
{
    Mod_FreeZ3Shaders();
    CL_AfterMapLoaded(w);
}

// Missing models are downloaded when the server offers downloads; false when
// the machine stops for one.
bool CL_ModelCheckingPass(bool aborted, const cl_loadweights_t &w)
{
    // If a model's download was aborted, the index still stands at that model; stepping past it
    // keeps the same file from being requested again. With the index at 1 the world is set up
    // first, so loading goes on even without a map model.
    if (aborted && cl.model_check_index < cl.model_count) {
        if (cl.model_check_index == 1)
            CL_RecheckMap(w);
        cl.model_check_index++;
    }
    for (; cl.model_check_index < cl.model_count; cl.model_check_index++) {
        const int i = cl.model_check_index;
        model_t *&model = cl.model_precache[i];
        if (CL_ModelHasData(model))
            continue;
        CL_KeepaliveMessage(true);
        const char *name = cl.model_name[i];
        // Sub-models are part of the map, and "null" is let through by name, so neither is looked
        // for on disk.
        if (name[0] != '*' && std::strcmp(name, "null") && !FS_FileExists(name)) {
            Con_Printf(i == 1 ? "Map %s not found\n" : "Model %s not found\n", name);
            // The index is left on this model, so the next call of the pass looks at it again and
            // loads the downloaded file.
            if (CL_RequestDownload(name))
                return false;
        }
        model = Mod_LoadByName(name, false, true, name[0] == '*' ? cl.model_name[1] : nullptr);
        // CL_ModelLoadingPass left the setup out for a map without data, so it is done here, even
        // if this load failed too.
        if (i == 1)
            CL_AfterMapLoaded(w);
    }
    return true;
}

bool CL_SoundCheckingPass(bool aborted)
{
    if (aborted && cl.sound_check_index < cl.sound_count)
        cl.sound_check_index++;
    for (; cl.sound_check_index < cl.sound_count; cl.sound_check_index++) {
        const int i = cl.sound_check_index;
        if (cl.sound_precache[i])
            continue;
        CL_KeepaliveMessage(true);
        char path[MAX_CL_MODELNAME + 8];
        Str_SNPrintf(path, sizeof(path), "sound/%s", cl.sound_name[i]);
        // A sound may lie under sound/ or at the bare name; either is enough, but the download
        // asks for the one under sound/.
        if (!FS_FileExists(path) && !FS_FileExists(cl.sound_name[i])) {
            Con_Printf("Sound %s not found\n", path);
            if (CL_RequestDownload(path))
                return false;
        }
        cl.sound_precache[i] = S_PrecacheSound(cl.sound_name[i], false, true);
    }
    return true;
}

// The client program the server names is fetched when ours differs from its;
// true when the machine stops for the download.
bool CL_RequestClientProgram()
{
    if (!cl.cszh_download_pending)
        return false;
    // Cleared before the other tests, so the call after the download ends does not request the
    // program a second time.
    cl.cszh_download_pending = 0;
    if (!cls.netcon || sv.active || !cszh_progname.string[0] || cszh_progcrc.integer < 0 ||
        !cl_serverextension_download.integer)
        return false;
    std::size_t size = 0;
    const int crc = FS_CRCFile(cszh_progname.string, &size);
    // The CRC must match, and the size too unless the given size is -1; our copy is then the right
    // one and nothing is fetched.
    if (crc == cszh_progcrc.integer && (cszh_progsize.integer == -1 || std::int64_t(size) == cszh_progsize.integer))
        return false;
    char cached[MAX_CL_MODELNAME + 64];
    // Size and CRC are part of the name: x.dat of 1000 bytes with CRC 4660 is cached as
    // dlcache/x.dat.1000.4660, so different programs can lie side by side.
    Str_SNPrintf(cached, sizeof(cached), "dlcache/%s.%i.%i", cszh_progname.string, cszh_progsize.integer,
                 cszh_progcrc.integer);
    if (FS_FileExists(cached))
        return false;
    Con_Printf("Downloading new CSZH code to %s\n", cached);
    CL_Download_Request(cszh_progname.string, cl_serverextension_download.integer == 2 && FS_HasDeflate());
    return true;
}

bool CL_TallEdition()
{
    return game_edition == GAME_PREDECESSOR || game_edition == GAME_TESSMAR || game_edition == GAME_EMBERLINE;
}

} // namespace

void CL_ServerInfo_Init()
{
    for (cvar_t *v : {&cl_worldmessage, &cl_worldname, &cl_worldnamenoextension, &cl_worldbasename,
                      &cl_sound_wizardhit, &cl_sound_hknighthit, &cl_sound_tink1, &cl_sound_ric1, &cl_sound_ric2,
                      &cl_sound_ric3, &cl_sound_r_exp3, &cl_serverextension_download, &cl_joinbeforedownloadsfinish})
        Cvar_RegisterVariable(v);
    Cmd_AddConsoleCommand("cl_begindownloads", CL_BeginDownloads_f,
                          "used internally by glimmerfen client while connecting (causes loading of models and "
                          "sounds or triggers downloads for missing ones)");
}

// Puts one text command into the connection's outgoing message; cls.netcon is used unchecked, so
// the caller must have made sure there is a connection.
void CL_SendStringCommand(const char *text)
{
    SZ_WriteByte(&cls.netcon->message, clc_stringcmd);
    SZ_WriteString(&cls.netcon->message, text);
}

void CL_AllocPlayerRecords(int count)
{
    cl.scores = static_cast<player_record_t *>(
        Mem_Alloc(cls.level_pool, nullptr, sizeof(player_record_t) * std::size_t(count)));
    for (int i = 0; i < count; i++)
        new (&cl.scores[i]) player_record_t{};
}

void CL_ParseServerInfo()
{
    Con_DevPrintf("Serverinfo packet received.\n");
    Collision_Cache_Reset(true);
    if (!sv.active) {
        SCR_BeginLoadingScreen(false);
        S_StopAllSounds();
        Mod_FreeZ3Shaders();
    }
    Mem_CheckSentinelsGlobal();
    Cvar_SetValueQuick(&cl_serverextension_download, 0);
    // The server closes a download with its level, and its word of that can
    // be lost in the level change: the new level's loading asks again.
    if (cls.download_name[0])
        CL_FinishDownload(0, 0);
    // Comes before the reads, since they fill the fields of cl that this clears.
    CL_ResetLevelState();
    const int number = SZ_ReadLong(&cl_netmessage);
    const protocolversion_t p = CL_ProtocolForNumber(number);
    if (p == PROTOCOL_UNKNOWN)
        Host_Error("CL_ParseServerInfo: Server is unrecognized protocol number (%i)", number);
    // Set before the rest is read, because CL_ReadClassicServerInfo tests it.
    cls.protocol = p;
    Con_DevPrintf("Server protocol is %s\n", Protocol_NameForEnum(p));
    cl.num_entities = 1;
    if (p == PROTOCOL_KJ) {
        CL_ReadKJServerData();
    } else {
        CL_ReadClassicServerInfo();
        CL_PrepareClassicLevel();
    }
    cl.local_game = cls.state == CA_CONNECTED && cl.maxclients == 1 && sv.active;
}

void CL_SignonReply()
{
    Con_DevPrintf("CL_SignonReply: %i\n", cls.signon);
    switch (cls.signon) {
    case 1:
        if (!cls.netcon) {
            CL_ContinueLoading(false);
            return;
        }
        CL_SendPlayerSettings();
        // The loading is queued as a command, so it starts when the command buffer runs and not
        // inside this reply.
        Cbuf_AddText("\ncl_begindownloads\n");
        return;
    case 2:
        if (cls.netcon)
            CL_SendStringCommand("spawn");
        return;
    case 3:
        if (cls.netcon)
            CL_SendStringCommand("begin");
        return;
    case 4:
        Mod_FreeZ3Shaders();
        Mod_PurgeUnused();
        Con_ClearNotify();
        if (Args_FindSwitch("-profilegameonly"))
            System_SetProfiling(true);
        return;
    default: return;
    }
}

void CL_SendPlayerSettings()
{
    char command[MAX_CL_MODELNAME + 32];
    const auto send = [&](const char *fmt, auto... values) {
        Str_SNPrintf(command, sizeof(command), fmt, values...);
        CL_SendStringCommand(command);
    };
    send("name \"%s\"", cl_name.string);
    // The top colour sits in the high four bits: 77 is sent as 4 and 13, the reverse of the
    // packing in CL_RefreshPlayerSlot.
    send("color %i %i", cl_color.integer >> 4, cl_color.integer & 15);
    send("rate %i", cl_rate.integer);
    send("rate_burstsize %i", cl_rate_burstsize.integer);
    if (cl_pmodel.integer)
        send("pmodel %i", cl_pmodel.integer);
    if (cl_playermodel.string[0])
        send("playermodel %s", cl_playermodel.string);
    if (cl_playerskin.string[0])
        send("playerskin %s", cl_playerskin.string);
}

// Entered at sign-on stage 1, through cl_begindownloads, and again when a download ends. An early
// return leaves the progress in cl for the next entry; aborted is handed to the checking passes.
void CL_ContinueLoading(bool aborted)
{
    if (cls.protocol == PROTOCOL_KJ)
        return;
    // The packs the map needs come first: loading resumes through
    // cl_begindownloads once they are all done.
    if (Curl_HaveMapDownloads()) {
        // Returns before loading_begun is set, so the cl_begindownloads that follows is not
        // refused.
        Curl_SetBeginDownloadsCommand();
        return;
    }
    if (!cl.loading_begun) {
        SCR_PushLoadingScreen(false, "Loading precaches", 1);
        cl.loading_begun = 1;
    }
    if (cls.download_name[0])              // the download's end comes back here
        return;
    if (CL_RequestClientProgram())
        return;
    const cl_loadweights_t w = CL_LoadWeights();
    CL_ModelLoadingPass(w);
    CL_SoundLoadingPass(w);
    // For these editions the switch goes off before the checking passes, so missing models and
    // sounds are not requested; the client program above still can be.
    if (CL_TallEdition())
        Cvar_SetValueQuick(&cl_serverextension_download, 0);
    // False means a download has begun; its end calls this function again, and the passes go on
    // from their indices.
    if (!CL_ModelCheckingPass(aborted, w) || !CL_SoundCheckingPass(aborted))
        return;
    SCR_PopLoadingScreen(false);
    if (!cl.prespawn_sent)
        Mem_CheckSentinelsGlobal();
    CL_SendPrespawnOnce();
}

void CL_SetupWorld()
{
    cl.worldmodel = CL_GetModelByIndex(1);
    render_entity_t &world = cl.entities[0].render;
    world.model = cl.worldmodel;
    CL_UpdateRenderEntity(&world);
    if (cl.worldmodel) {
        CL_SetWorldNames(cl.worldmodel->name);
        World_SetSize(&cl.world, cl.worldname, cl.worldmodel->normalmins, cl.worldmodel->normalmaxs, nullptr);
    } else {
        // Without a map the world gets a box of 8192 units a side around the origin, so that it
        // still has bounds.
        const float mins[3] = {-4096, -4096, -4096}, maxs[3] = {4096, 4096, 4096};
        Cvar_SetQuick(&cl_worldmessage, cl.worldmessage);
        Cvar_SetQuick(&cl_worldnamenoextension, "");
        Cvar_SetQuick(&cl_worldbasename, "");
        World_SetSize(&cl.world, "", mins, maxs, nullptr);
    }
    World_Physics_Start(&cl.world);
    CL_Locs_Reload_f();
    // Keepalives between the slow steps stop the connection from timing out during a long setup.
    CL_KeepaliveMessage(false);
    R_Modules_NewMap();
    CL_KeepaliveMessage(false);
    cl.talk2_exists = FS_FileExists("sound/misc/talk2.wav");
    Mem_CheckSentinelsGlobal();
    MR_NewMap();
    // The setup can run twice for one map, as when CL_RecheckMap follows CL_ModelLoadingPass; the
    // flag keeps the client program from being started again.
    if (cl.cszh_load_pending) {
        cl.cszh_load_pending = 0;
        CL_VM_Init();
    }
}

void CL_BeginDownloads_f()
{
    if (cl.loading_begun) {
        Con_Printf("cl_begindownloads is only valid once per match\n");
        return;
    }
    CL_ContinueLoading(false);
}

// ---- the map's sky and fog keys ----

namespace {

constexpr std::size_t CL_WORLDSPAWN_KEY = 128;
constexpr std::size_t CL_WORLDSPAWN_VALUE = 16384;

void CL_FogFromText(const char *value)
{
    // Both full-line forms reset the fog, so a "fog" key discards fog_ values that came before it
    // in the text.
    R_Fog_ResetState();
    // sscanf leaves a field alone when the text runs out, so the defaults go in first: "0.05 0.3
    // 0.3 0.3" sets density and colour and keeps alpha at 1 and the end at 16384.
    r_fog.alpha = 1;
    r_fog.start = 0;
    r_fog.end = 16384;
    r_fog.height = 1073741824;
    r_fog.fadedepth = 128;
    std::sscanf(value, "%f %f %f %f %f %f %f %f %f", &r_fog.density, &r_fog.red, &r_fog.green, &r_fog.blue,
                &r_fog.alpha, &r_fog.start, &r_fog.end, &r_fog.height, &r_fog.fadedepth);
}

void CL_FogHeightTextureFromText(const char *value)
{
    R_Fog_ResetState();
    // The texture name is the tenth field and is reached only when nine numbers precede it; %63s
    // limits it to 63 characters and the terminator.
    std::sscanf(value, "%f %f %f %f %f %f %f %f %f %63s", &r_fog.density, &r_fog.red, &r_fog.green, &r_fog.blue,
                &r_fog.alpha, &r_fog.start, &r_fog.end, &r_fog.height, &r_fog.fadedepth, r_fog.heighttexturename);
}

// One fog value by its key; false for another key.
bool CL_FogValueFromKey(const char *key, const char *value)
{
    const struct {
        const char *key;
        float *value;
    } keys[] = {
        {"fog_density", &r_fog.density}, {"fog_red", &r_fog.red},     {"fog_green", &r_fog.green},
        {"fog_blue", &r_fog.blue},       {"fog_alpha", &r_fog.alpha}, {"fog_start", &r_fog.start},
        {"fog_end", &r_fog.end},         {"fog_height", &r_fog.height}, {"fog_fadedepth", &r_fog.fadedepth},
    };
    for (const auto &k : keys)
        if (!std::strcmp(key, k.key)) {
            *k.value = float(std::atof(value));
            return true;
        }
    return false;
}

// The key as it is kept: no leading "_", at most 127 characters, no trailing blanks.
void CL_WorldspawnKey(const char *token, char *key)
{
    // One underscore is removed, so "_fog" is read as "fog" and "__fog" as "_fog", which matches
    // no key.
    if (token[0] == '_')
        token++;
    Str_SNPrintf(key, CL_WORLDSPAWN_KEY, "%s", token);
    for (std::size_t n = std::strlen(key); n > 0 && key[n - 1] == ' '; n--)
        key[n - 1] = 0;
}

// Applies one pair; true for a sky key.
bool CL_ApplyWorldspawnKey(const char *key, const char *value)
{
    if (!std::strcmp(key, "sky") || !std::strcmp(key, "skyname") || !std::strcmp(key, "zlsky")) {
        R_Sky_SetName(value);
        return true;
    }
    if (!std::strcmp(key, "fog"))
        CL_FogFromText(value);
    else if (!std::strcmp(key, "fog_heighttexture"))
        CL_FogHeightTextureFromText(value);
    else
        CL_FogValueFromKey(key, value);
    return false;
}

bool CL_NextWorldspawnToken(const char **cursor)
{
    return Token_ParseBasic(cursor, false, false, true);
}

} // namespace

void CL_ParseWorldspawnKeys(const char *text)
{
    R_Fog_ResetState();
    // Set before the text is looked at, so null text or text without an opening brace leaves the
    // map's own skybox and the reset fog.
    R_Sky_SetName(cl.worldmodel ? cl.worldmodel->skybox : "");
    const char *cursor = text;
    if (!text || !CL_NextWorldspawnToken(&cursor) || std::strcmp(token_buffer, "{"))
        return;
    bool sky = false;
    char key[CL_WORLDSPAWN_KEY];
    // Static keeps 16 KB off the stack; the buffer is shared by calls, so the function must not be
    // entered twice at once.
    static char value[CL_WORLDSPAWN_VALUE];
    while (CL_NextWorldspawnToken(&cursor)) {
        if (!std::strcmp(token_buffer, "}")) {
            // A default sky for maps with isz2bsp set, when no pair named one; text that ends
            // without a closing brace does not get here.
            if (!sky && cl.worldmodel && cl.worldmodel->brush.isz2bsp)
                R_Sky_SetName("unit1_");
            return;
        }
        // The key is copied out before the value is parsed, since both tokens pass through
        // token_buffer.
        CL_WorldspawnKey(token_buffer, key);
        if (!CL_NextWorldspawnToken(&cursor))
            return;
        Str_SNPrintf(value, sizeof(value), "%s", token_buffer);
        sky |= CL_ApplyWorldspawnKey(key, value);
    }
}
