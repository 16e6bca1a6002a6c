// snd_unload.h - releasing every loaded sound.
#pragma once

// Stops all sounds and frees every loaded one.
void S_UnloadAllSounds();
