// cl_input.cpp - input and move sending. No input device is read and no
// connection exists yet, so there is nothing to read or send.
#include "client/cl_input.h"

void CL_Input()
{
}

void CL_SendMove()
{
}

void CL_InitInput()
{
}
