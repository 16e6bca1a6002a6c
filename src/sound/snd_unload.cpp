// snd_unload.cpp - releasing every loaded sound. This build caches no sound
// data yet, so there is nothing to free.
#include "sound/snd_unload.h"

void S_UnloadAllSounds()
{
}
