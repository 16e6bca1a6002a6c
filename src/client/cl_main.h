// cl_main.h - the client's user info, as console variables change it.
#pragma once
#include <cstddef>

// The client-to-server message that carries a console command line.
constexpr int clc_stringcmd = 4;

constexpr std::size_t MAX_USERINFO_STRING = 1280;

// The player's settings as an info string: "\key\value\key\value...".
extern char cl_userinfo[MAX_USERINFO_STRING];

// Stores key and value in the client's user info. Keys beginning with '*' and
// the keys "pmodel" and "emodel" are refused unless allowed; so are keys with
// blanks or quotes and values with line breaks or quotes ("Can't setinfo"
// unless quiet). send: whether the server should hear of the change.
void CL_SetInfo(const char *key, const char *value, bool send, bool allowstarkey, bool allowmodel, bool quiet);
