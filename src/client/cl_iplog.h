// cl_iplog.h - the IP log: player addresses and names taken from the
// server's status replies, kept in a text file of lines "ADDRESS NAME".
#pragma once

struct cvar_t;

extern cvar_t cl_iplog_name;

// Registers cl_iplog_name and iplog_list.
void CL_IPLog_Init();
// Forgets the log; its blocks go with the client's long-term pool.
void CL_IPLog_Shutdown();
// Adds a player's address and name (empty ones are ignored), loading the log
// first. With checkexisting an equal entry is not added again; with
// addtofile the line is appended to the file, whose name must end in ".txt"
// or ".log".
void CL_IPLog_Add(const char *address, const char *name, bool checkexisting, bool addtofile);
// Reads the file into the log; once, at the first add or list.
void CL_IPLog_Load();
