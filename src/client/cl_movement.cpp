// cl_movement.cpp - the movement variables of prediction.
#include "client/cl_movement.h"

void CL_SetupMoveVars()
{
}
