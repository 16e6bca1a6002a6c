// cl_main.cpp - the client's start-up, user info and frame stages. No
// connection or demo can be made yet, so the frame stages find nothing to do.
#include "client/cl_main.h"

#include <cstring>
#include <initializer_list>
#include <strings.h>

#include "client/cl_disconnect.h"
#include "core/common.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/host.h"
#include "net/netconn.h"
#include "screen/cl_screen.h"
#include "server/server.h"

// The client keeps no pools until it can hold levels, demos or downloads.
void CL_Init()
{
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

void CL_DumpPacket()
{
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

void CL_UpdateWorld()
{
}

void CL_MeshEntities_Reset()
{
}
