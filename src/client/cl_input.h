// cl_input.h - the player's input and the moves sent to the server.
#pragma once

struct cvar_t;

extern cvar_t cl_netfps;

// Reads this frame's input; today there is no input to read.
void CL_Input();
// Completes this frame's move and, at cl_netfps, sends what is due: today the
// move is empty, so a packet goes out only when reliable data waits.
void CL_SendMove();
// Registers the input variables; today only cl_netfps.
void CL_InitInput();
