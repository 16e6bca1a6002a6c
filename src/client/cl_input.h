// cl_input.h - the player's input and the moves sent to the server.
#pragma once

struct cvar_t;

extern cvar_t cl_netfps;
extern cvar_t cl_movement;
extern cvar_t cl_nopred;
extern cvar_t cl_movement_nettimeout;

// Reads this frame's input; today there is no input to read.
void CL_Input();
// Completes this frame's move, keeps it in the history while the server is
// current, and sends it at cl_netfps (at once on new buttons or an impulse)
// with the acknowledgements of entity frames and download chunks.
void CL_SendMove();
// Registers the input variables; today only cl_netfps.
void CL_InitInput();
