// snd_main.cpp - the sound system. No output device is opened yet, so no
// sound can be played.
#include "sound/snd_main.h"

bool S_LocalSound(const char *)
{
    return false;
}
