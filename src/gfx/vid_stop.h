// vid_stop.h - stopping the video, to be started again with the next loading screen.
#pragma once

void VID_Stop();
