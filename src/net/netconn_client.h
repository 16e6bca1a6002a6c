// netconn_client.h - the client's side of the connectionless protocol: the
// connect attempt's retries, the server's challenge, accept and reject replies
// in the text, classic and KJ forms, and the connection they establish.
#pragma once
#include "net/protocol.h"

struct netaddress_t;
struct netsocket_t;

// Sends the attempt's challenge and classic connect requests once a second.
void NetConn_ClientConnectRetries();
// One packet the client read from socket.
void NetConn_ClientHandlePacket(netsocket_t *socket, const unsigned char *data, int length, const netaddress_t *from);
// Ends a connection whose timeout passed while no local server runs.
void NetConn_ClientTimeOut();
// Turns the accepted attempt into the client's connection to address.
void NetConn_ConnectionEstablished(netsocket_t *socket, const netaddress_t *address, protocolversion_t protocol);
// Gives up the first remote-console command whose challenge did not come in
// time, at most one a frame.
void NetConn_ClientRconTimeOut();
