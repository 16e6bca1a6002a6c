// cl_demo.cpp - demos. None can be played yet, so nothing is read.
#include "client/cl_demo.h"

void CL_ReadDemoMessage()
{
}

void CL_NextDemo()
{
}
