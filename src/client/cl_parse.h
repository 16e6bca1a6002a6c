// cl_parse.h - the client's reading of server messages. Today no server
// message set is parsed: a message that arrives is only reported.
#pragma once

struct cvar_t;

extern cvar_t qport;                       // identifies the client to KJ servers across port changes

// Parses the server message held in cl_netmessage; today it reports its size
// under developer and consumes it.
void CL_ParseServerMessage();
