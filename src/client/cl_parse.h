// cl_parse.h - the client's reading of server messages and the start of level
// loading. Today no server message set is parsed: a message that arrives is
// only reported, and loading loads nothing.
#pragma once

struct cvar_t;

extern cvar_t qport;                       // identifies the client to KJ servers across port changes

// Parses the server message held in cl_netmessage; today it reports its size
// under developer and consumes it.
void CL_ParseServerMessage();

// The loading step machine of a level. While downloads of the map are still
// pending it has cl_begindownloads run when they end; else it marks that
// loading began (cls.loadbegun). No models or sounds are loaded yet.
void CL_ContinueLoading();
// cl_begindownloads: continues connecting once per level.
void CL_BeginDownloads_f();
