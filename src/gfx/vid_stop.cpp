// vid_stop.cpp - stopping the video before the game directories change; the
// next loading screen starts it again.
#include "gfx/vid_stop.h"

#include "client/keys.h"
#include "client/keys_event.h"
#include "gfx/vid_sdl.h"
#include "render/r_modules.h"
#include "sound/snd_main.h"

void VID_Stop()
{
    S_ShutdownOutput();
    R_Modules_Shutdown();
    Key_ReleaseAll();
    VID_Shutdown();
}
