// cl_video.cpp - video playback. No video can be opened yet, so none plays or
// needs closing.
#include "sound/cl_video.h"

#include "render/r_modules.h"

constinit int cl_videoplaying = 0;

void CL_VideoKeyEvent(int, int, int)
{
}

void CL_Video_Init()
{
    // No video opens yet, so there is no frame texture to make or free.
    R_RegisterModule("CL_Video", nullptr, nullptr, nullptr, nullptr, nullptr);
}

void CL_VideoFrame()
{
}

void CL_Video_Shutdown()
{
}
