// cl_video.h - video playback. Today no video can be opened.
#pragma once

// Non-zero while a full-screen video plays; 0 today, as none can.
extern int cl_videoplaying;

// The keys while a full-screen video plays; no video plays, so there is
// nothing for them to stop.
void CL_VideoKeyEvent(int key, int character, int down);
// Video playback's start-up: registers the renderer module "CL_Video".
void CL_Video_Init();
// Advances every playing video; today none plays.
void CL_VideoFrame();
// Closes every video; today none is open.
void CL_Video_Shutdown();
