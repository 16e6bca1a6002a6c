// cl_video.h - video playback. Today no video can be opened.
#pragma once

// Non-zero while a full-screen video plays; 0 today, as none can.
extern int cl_videoplaying;

// The keys while a full-screen video plays; no video plays, so there is
// nothing for them to stop.
void CL_VideoKeyEvent(int key, int character, int down);
// A video playing into the texture of its name.
struct clvideo_t {
    int state = 0;                         // 0 none .. 5
};
constexpr int CLVIDEO_MAXSTATE = 5;

// Opens a video into a free slot under a texture name that begins
// "_dynamic/video/" (else a developer message); today no stream opens, so
// every call takes the failure path and gives none.
clvideo_t *CL_OpenVideo(const char *filename, const char *name, int owner, const char *subtitlesfile);
// The open video of that texture name: none today.
clvideo_t *CL_GetVideoByName(const char *name);
// Each ignores none.
void CL_CloseVideo(clvideo_t *video);
void CL_SetVideoState(clvideo_t *video, int state);
void CL_RestartVideo(clvideo_t *video);
// Video playback's start-up: registers the renderer module "CL_Video".
void CL_Video_Init();
// Advances every playing video; today none plays.
void CL_VideoFrame();
// Closes every video; today none is open.
void CL_Video_Shutdown();
