// cl_main.cpp - the client's start-up, user info and frame stages. No
// connection or demo can be made yet, so the frame stages find nothing to do.
#include "client/cl_main.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <strings.h>

#include "client/cl_collision.h"
#include "client/cl_disconnect.h"
#include "client/cl_entities.h"
#include "client/cl_parse.h"
#include "core/cmd.h"
#include "core/common.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/sys_shared.h"
#include "core/zone.h"
#include "menu/menu.h"
#include "net/libcurl.h"
#include "net/netconn.h"
#include "net/netsock.h"
#include "screen/cl_particles.h"
#include "screen/cl_screen.h"
#include "server/server.h"

constinit mempool_t *cls_levelmempool_longterm = nullptr;
constinit cvar_t cl_stainmaps = {CVAR_SAVE, "cl_stainmaps", "0", "stains lightmaps, much faster than decals but blurred"};
constinit cvar_t cl_stainmaps_clearonload = {CVAR_SAVE, "cl_stainmaps_clearonload", "1",
                                             "clear stainmaps on map restart"};
constinit int cl_keepalive_calls = 0;

// The long-term pool holds what outlives a level: the picture and texture WADs.
void CL_Init()
{
    cls_levelmempool_longterm = Mem_AllocPool("client (long term memory)", 0, nullptr);
    cls.level_pool = Mem_AllocPool("client (per-level memory)", 0, nullptr);
    CL_Entities_Init();
    Cvar_RegisterVariable(&cl_stainmaps);
    Cvar_RegisterVariable(&cl_stainmaps_clearonload);
    Cmd_AddConsoleCommand("cl_areastats", CL_AreaStats_f,
                          "prints statistics on entity culling during collision traces");
    for (cvar_t *v : {&cl_shownet, &cl_nolerp, &cl_lerpexcess, &qport})
        Cvar_RegisterVariable(v);
    Cvar_SetValueQuick(&qport, float((std::rand() - std::rand()) & 0xFFFF));
    CL_Parser_Init();
    CL_Particles_Init();
    SCR_Init();
}

void CL_Shutdown()
{
}

void CL_Disconnect_f()
{
    CL_Disconnect();
    if (sv.active)
        Host_ShutdownServer();
}

void CL_StopDownload()
{
}

static bool CL_InfoKeyRefused(const char *key, bool allowstarkey, bool allowmodel)
{
    return (key[0] == '*' && !allowstarkey) ||
           ((!strcasecmp(key, "pmodel") || !strcasecmp(key, "emodel")) && !allowmodel) ||
           std::strpbrk(key, "\t\n\r \"");
}

// The command of a key that servers of the classic protocols keep track of,
// or null; KJ servers take every key through setinfo.
static const char *CL_InfoKeyCommand(const char *key)
{
    for (const char *command : {"name", "playermodel", "playerskin", "rate", "rate_burstsize"})
        if (!strcasecmp(key, command))
            return command;
    return nullptr;
}

void CL_SetInfo(const char *key, const char *value, bool send, bool allowstarkey, bool allowmodel, bool quiet)
{
    if (CL_InfoKeyRefused(key, allowstarkey, allowmodel) || std::strpbrk(value, "\n\r\"")) {
        if (!quiet)
            Con_Printf("Can't setinfo \"%s\" \"%s\"\n", key, value);
        return;
    }
    InfoString_SetValue(cls.userinfo, sizeof(cls.userinfo), key, value);
    if (!send || cls.state != CA_CONNECTED || !cls.netcon)
        return;
    char command[1024];
    if (cls.protocol == PROTOCOL_KJ)
        Str_SNPrintf(command, sizeof(command), "setinfo \"%s\" \"%s\"", key, value);
    else if (const char *name = CL_InfoKeyCommand(key))
        Str_SNPrintf(command, sizeof(command), "%s \"%s\"", name, value);
    else
        return;
    SZ_WriteByte(&cls.netcon->message, clc_stringcmd);
    SZ_WriteString(&cls.netcon->message, command);
}

void CL_KeepaliveMessage(bool)
{
    // Ten times a second at most: the loaders call it between every step.
    static constinit double lasttime = -1;
    const double now = System_RawTime();
    if (lasttime >= 0 && now >= lasttime && now - lasttime < 0.1)
        return;
    lasttime = now;
    ++cl_keepalive_calls;
}

void CL_UpdateWorld()
{
}

void CL_MeshEntities_Reset()
{
}

void CL_BeginConnect(const char *address, int firstarg)
{
    if (cls.state == CA_DEDICATED || Args_FindSwitch("-benchmark"))
        return;
    M_SetReturnReason("");
    cls.demonum = -1;
    Curl_ResetMapDownloadState();
    cls.loadbegun = 0;                     // no server info resets it yet: each connection loads anew
    NetConn_UpdateSockets();
    netaddress_t target;
    netsocket_t *socket = nullptr;
    if (NetSock_AddressFromString(&target, address, NET_DEFAULTPORT))
        socket = NetConn_FindClientSocketForAddress(&target);
    if (!socket) {
        Con_Printf("Unable to find a suitable network socket to connect to server.\n");
        M_SetReturnReason("No network");
        return;
    }
    cls.connect_address = target;
    cls.connect_socket = socket;
    cls.connect_trying = 1;
    cls.connect_remainingtries = 3;
    cls.connect_nextsendtime = 0;
    if (firstarg >= 0) {
        cls.connect_userinfo[0] = 0;
        for (int i = firstarg; i + 1 < Cmd_Argc(); i += 2)
            InfoString_SetValue(cls.connect_userinfo, sizeof(cls.connect_userinfo), Cmd_Argv(i), Cmd_Argv(i + 1));
    } else if (firstarg < -1) {
        cls.connect_userinfo[0] = 0;
    }
    M_SetReturnReason("Trying to connect...");
}
