// cl_disconnect.cpp - leaving the server or a demo: the client program's
// variables, the sounds, the download and the demo end, and a server is told.
#include "client/cl_disconnect.h"

#include "client/cl_demo.h"
#include "client/cl_main.h"
#include "client/client.h"
#include "client/csprogs.h"
#include "core/common.h"
#include "core/console.h"
#include "core/cvar.h"
#include "net/libcurl.h"
#include "net/netconn.h"
#include "server/server.h"
#include "server/sv_user.h"
#include "sound/snd_main.h"

namespace {

// Three unreliable copies of the leaving message: one may be lost.
void CL_SendDisconnect()
{
    unsigned char bytes[8];
    msgbuffer_t message = {.data = bytes, .maxsize = sizeof(bytes)};
    if (cls.protocol == PROTOCOL_KJ) {
        Con_DevPrintf("Sending drop command\n");
        SZ_WriteByte(&message, clc_stringcmd);
        SZ_WriteString(&message, "drop");
    } else {
        Con_DevPrintf("Sending clc_disconnect\n");
        SZ_WriteByte(&message, clc_disconnect);
    }
    for (int i = 0; i < 3; ++i)
        NetConn_SendUnreliableMessage(cls.netcon, &message, cls.protocol, 10000, 0, 0);
}

} // namespace

void CL_Disconnect()
{
    if (cls.state == CA_DEDICATED)
        return;
    Curl_ResetMapDownloadState();          // kept by the reconnect that ends an autodownload
    Con_DevPrintf("CL_Disconnect\n");
    Cvar_SetValueQuick(&cszh_progcrc, -1);
    Cvar_SetValueQuick(&cszh_progsize, -1);
    CL_VM_Shutdown();
    S_StopAllSounds();
    cl.text_mode = 0;
    cl.worldmodel = nullptr;
    CL_StopDownload();
    if (cls.demoplayback) {
        CL_FinishDemoPlayback();
    } else if (cls.netcon) {
        if (cls.demorecording)
            CL_StopDemoRecording();
        CL_SendDisconnect();
        NetConn_Close(cls.netcon);
        cls.netcon = nullptr;
    }
    cls.state = CA_DISCONNECTED;
    cl.local_game = 0;
    cls.timedemo = 0;
    cls.demoplayback = 0;
    cls.signon = 0;
}
