// cl_parse.cpp - the client's reading of server messages, without its message set yet.
#include "client/cl_parse.h"

#include "core/console.h"
#include "core/cvar.h"
#include "net/netconn.h"

constinit cvar_t qport = {0, "qport", "0",
    "identification number for internet-play servers, which keeps the connection when the client's port changes"};

void CL_ParseServerMessage()
{
    Con_DevPrintf("CL_ParseServerMessage: %d bytes not read: no server message parser yet\n", cl_netmessage.cursize);
    cl_netmessage.readcount = cl_netmessage.cursize;
}
