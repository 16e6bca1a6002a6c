// cl_video.cpp - video playback. No video can be opened yet, so none plays or
// needs closing.
#include "sound/cl_video.h"

constinit int cl_videoplaying = 0;

void CL_VideoKeyEvent(int, int, int)
{
}

void CL_Video_Init()
{
}

void CL_VideoFrame()
{
}

void CL_Video_Shutdown()
{
}
