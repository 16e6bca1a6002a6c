// cl_serverinfo.cpp - entering a level: the server info message, the sign-on
// replies and the start of level loading.
#include "client/cl_serverinfo.h"

#include <cstring>
#include <initializer_list>

#include "client/cl_entities.h"
#include "client/cl_parse.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/common.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/zone.h"
#include "net/libcurl.h"
#include "net/netconn.h"
#include "server/server.h"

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
constinit cvar_t cl_serverextension_download = {0, "cl_serverextension_download", "0",
                                                "indicates whether the server supports the download command"};
constinit cvar_t cl_joinbeforedownloadsfinish = {CVAR_SAVE, "cl_joinbeforedownloadsfinish", "1",
    "if non-zero the game will begin after the map is loaded before other downloads finish"};

namespace {

constexpr int CL_MAX_PRECACHE_NAME = MAX_CL_MODELNAME - 1;

// Reads names up to an empty one into names[1..]; the count + 1.
int CL_ReadPrecacheList(char (*names)[MAX_CL_MODELNAME], int capacity, const char *toomany)
{
    int count = 1;
    for (;;) {
        const char *name = SZ_ReadString(&cl_netmessage, cl_readstring, sizeof(cl_readstring));
        if (!name[0])
            return count;
        if (count == capacity)
            Host_Error("%s", toomany);
        const std::size_t length = std::strlen(name);
        if (length > std::size_t(CL_MAX_PRECACHE_NAME))
            Host_Error("Server sent a precache name of %i characters (max %i)", int(length), CL_MAX_PRECACHE_NAME);
        std::memcpy(names[count++], name, length + 1);
    }
}

// The map name without extension, and that without a leading "maps/".
void CL_SetWorldNames()
{
    Str_SNPrintf(cl.worldname, sizeof(cl.worldname), "%s", cl.model_name[1]);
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

void CL_ReadClassicServerInfo()
{
    msgbuffer_t *m = &cl_netmessage;
    const int maxclients = SZ_ReadByte(m);
    if (maxclients < 1)
        Host_Error("Bad maxclients (%u) from server", unsigned(maxclients));
    cl.maxclients = maxclients;
    cl.scores = static_cast<player_record_t *>(
        Mem_Alloc(cls.level_pool, nullptr, sizeof(player_record_t) * std::size_t(maxclients)));
    for (int i = 0; i < maxclients; i++)
        new (&cl.scores[i]) player_record_t{};
    const int gametype = SZ_ReadByte(m);
    cl.gametype = maxclients == 1 && cls.protocol == PROTOCOL_TOLVA ? 0 : gametype;
    const char *title = SZ_ReadString(m, cl_readstring, sizeof(cl_readstring));
    Str_SNPrintf(cl.worldmessage, sizeof(cl.worldmessage), "%s", title);
    if (cls.protocol != PROTOCOL_VANDRELMOVIE)
        CL_PrintLevelTitle("\n");
    cl.model_count = CL_ReadPrecacheList(cl.model_name, MAX_CL_MODELS, "Server sent too many model precaches");
    cl.sound_count = CL_ReadPrecacheList(cl.sound_name, MAX_CL_SOUNDS, "Server sent too many sound precaches");
    CL_SetWorldNames();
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

void CL_ParseServerInfo()
{
    Con_DevPrintf("Serverinfo packet received.\n");
    Mem_CheckSentinelsGlobal();
    Cvar_SetValueQuick(&cl_serverextension_download, 0);
    CL_ResetLevelState();
    const int number = SZ_ReadLong(&cl_netmessage);
    const protocolversion_t p = CL_ProtocolForNumber(number);
    // The KJ server data has a layout of its own, read by the KJ loop.
    if (p == PROTOCOL_UNKNOWN || p == PROTOCOL_KJ)
        Host_Error("CL_ParseServerInfo: Server is unrecognized protocol number (%i)", number);
    cls.protocol = p;
    Con_DevPrintf("Server protocol is %s\n", Protocol_NameForEnum(p));
    cl.num_entities = 1;
    CL_ReadClassicServerInfo();
    cl.local_game = cls.state == CA_CONNECTED && cl.maxclients == 1 && sv.active;
}

void CL_SignonReply()
{
    Con_DevPrintf("CL_SignonReply: %i\n", cls.signon);
}

void CL_ContinueLoading(bool)
{
    // The packs the map needs come first: loading resumes through
    // cl_begindownloads once they are all done.
    if (Curl_HaveMapDownloads()) {
        Curl_SetBeginDownloadsCommand();
        return;
    }
    // No models or sounds are loaded yet, so beginning is all there is.
    cls.loadbegun = 1;
}

void CL_SetupWorld()
{
    cl.worldmodel = cl.model_precache[1];
}

void CL_BeginDownloads_f()
{
    if (cls.loadbegun) {
        Con_Printf("cl_begindownloads is only valid once per match\n");
        return;
    }
    CL_ContinueLoading(false);
}
