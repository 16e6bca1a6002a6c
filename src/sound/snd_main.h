// snd_main.h - the sound system's services to the rest of the engine. Today no
// output device is opened and snd_initialized stays 0, so no sound plays.
#pragma once
#include "core/cvar.h"
#include "core/matrixlib.h"

extern cvar_t snd_initialized;             // read-only: 1 once the sound system runs

// Registers snd_initialized, or with -nosound only play and play2, which do nothing.
void S_Init();
void S_Shutdown();
// Stops the output device; today none is open.
void S_ShutdownOutput();
// The back end's per-frame hook; today there is no back end.
void SndSys_FrameHook();
// Spatialises and mixes for this frame from the listener; today nothing plays.
void S_Update(const mat4_t *listener);
void S_StopAllSounds();
// Plays a user-interface sound; false when it could not be played. With the
// sound system off it is true at once: there was nothing to fail.
bool S_LocalSound(const char *name);
