// vid_stop.cpp - stopping the video. This build opens no window yet, so there
// is nothing to close.
#include "gfx/vid_stop.h"

void VID_Stop()
{
}
