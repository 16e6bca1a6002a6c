// cl_video.cpp - video playback. No video can be opened yet, so none plays or
// needs closing.
#include "sound/cl_video.h"

#include <cstring>

#include "core/console.h"
#include "render/r_modules.h"

namespace {

constexpr char CLVIDEO_TEXTUREPREFIX[] = "_dynamic/video/";

} // namespace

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

clvideo_t *CL_OpenVideo(const char *, const char *name, int, const char *)
{
    if (!name || std::strncmp(name, CLVIDEO_TEXTUREPREFIX, sizeof(CLVIDEO_TEXTUREPREFIX) - 1)) {
        Con_DevPrintf("CL_OpenVideo: Bad video texture name '%s'!\n", name ? name : "");
        return nullptr;
    }
    // No stream can be opened yet: the slot stays free.
    return nullptr;
}

clvideo_t *CL_GetVideoByName(const char *)
{
    return nullptr;
}

void CL_CloseVideo(clvideo_t *video)
{
    if (video)
        video->state = 0;
}

void CL_SetVideoState(clvideo_t *video, int state)
{
    if (video)
        video->state = state;
}

void CL_RestartVideo(clvideo_t *)
{
    // No stream is open to start again.
}
