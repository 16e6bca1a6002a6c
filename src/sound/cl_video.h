// cl_video.h - video playback. Today no video can be opened.
#pragma once

// Non-zero while a full-screen video plays; 0 today, as none can.
extern int cl_videoplaying;

// Advances every playing video; today none plays.
void CL_VideoFrame();
// Closes every video; today none is open.
void CL_Video_Shutdown();
