// cl_input.h - the player's input and the moves sent to the server.
#pragma once

// Reads this frame's input; today there is no input to read.
void CL_Input();
// Sends the move built from the input; today there is no connection to send on.
void CL_SendMove();
// Registers the buttons and input commands; today there are none.
void CL_InitInput();
