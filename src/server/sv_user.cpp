// sv_user.cpp - the server's reading of client messages, without its message set yet.
#include "server/sv_user.h"

#include "core/console.h"
#include "core/host.h"
#include "net/netconn.h"
#include "server/server.h"

void SV_ReadClientMessage()
{
    Con_DevPrintf("SV_ReadClientMessage: %d bytes from %s not read: no client message parser yet\n",
                  sv_netmessage.cursize, current_client->connection ? current_client->connection->address : "?");
    sv_netmessage.readcount = sv_netmessage.cursize;
}
