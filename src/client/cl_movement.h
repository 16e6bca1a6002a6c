// cl_movement.h - the movement variables of prediction.
#pragma once

// Refreshes the movement variables from the stats after each message; no
// prediction runs yet, so they keep their defaults.
void CL_SetupMoveVars();
