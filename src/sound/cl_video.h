// cl_video.h - video playback. Today no video can be opened.
#pragma once

// Advances every playing video; today none plays.
void CL_VideoFrame();
// Closes every video; today none is open.
void CL_Video_Shutdown();
