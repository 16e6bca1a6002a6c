// cl_demo.cpp - demos. None can be played yet, so nothing is read.
#include "client/cl_demo.h"

void CL_ReadDemoMessage()
{
}

void CL_NextDemo()
{
}

void CL_Record_f()
{
}

void CL_Stop_f()
{
}

void CL_PlayDemo_f()
{
}

void CL_TimeDemo_f()
{
}

void CL_FinishDemoPlayback()
{
}

void CL_StopDemoRecording()
{
}
