// cl_parse.cpp - the client's reading of server messages, without its message
// set yet, and the start of level loading, which waits for the map's downloads.
#include "client/cl_parse.h"

#include "client/client.h"
#include "core/console.h"
#include "core/cvar.h"
#include "net/libcurl.h"
#include "net/netconn.h"

constinit cvar_t qport = {0, "qport", "0",
    "identification number for internet-play servers, which keeps the connection when the client's port changes"};

void CL_ParseServerMessage()
{
    Con_DevPrintf("CL_ParseServerMessage: %d bytes not read: no server message parser yet\n", cl_netmessage.cursize);
    cl_netmessage.readcount = cl_netmessage.cursize;
}

void CL_ContinueLoading()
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

void CL_BeginDownloads_f()
{
    if (cls.loadbegun) {
        Con_Printf("cl_begindownloads is only valid once per match\n");
        return;
    }
    CL_ContinueLoading();
}
