// netconn_server.h - the server's intake of packets: connectionless text
// requests (challenges, connects, info and status queries, the remote
// console, pings, extension replies) and classic control requests, and the
// packets of known clients, which go to their connection.
#pragma once
#include <cstddef>

struct netaddress_t;
struct netsocket_t;

constexpr int NET_STATUSREPLYSIZE = 2800;  // an info or status reply, prefix included
constexpr int NET_CLASSIC_VERSION = 3;
constexpr char NET_CLASSIC_GAMENAME[] = "TOLVA";
constexpr char NET_GAMEPROTOCOL[] = "glimmerfen 3";   // the connect request's protocol key

// Classic control codes.
constexpr int CCREQ_CONNECT = 0x01;
constexpr int CCREQ_SERVER_INFO = 0x02;
constexpr int CCREQ_PLAYER_INFO = 0x03;
constexpr int CCREQ_RULE_INFO = 0x04;
constexpr int CCREQ_RCON = 0x05;
constexpr int CCREP_ACCEPT = 0x81;
constexpr int CCREP_REJECT = 0x82;
constexpr int CCREP_SERVER_INFO = 0x83;
constexpr int CCREP_PLAYER_INFO = 0x84;
constexpr int CCREP_RULE_INFO = 0x85;
constexpr int CCREP_RCON = 0x86;

// One packet the server read from socket.
void NetConn_ServerHandlePacket(netsocket_t *socket, const unsigned char *data, int length, const netaddress_t *from);
// Drops every networked client whose connection timed out (loopback peers never do).
void NetConn_ServerTimeOutClients();
// The info reply (or with full the status reply with player lines) behind
// the 0xFFFFFFFF prefix in out; 0 when even the head does not fit.
int NetConn_BuildStatusResponse(const char *challenge, char *out, int full);
