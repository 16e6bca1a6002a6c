// snd_main.h - the sound system's services to the rest of the engine. Today no
// output device is opened and snd_initialized stays 0, so no sound plays.
#pragma once
#include "core/cvar.h"
#include "core/matrixlib.h"

struct sfx_t;                              // a loaded sound; no loader builds one yet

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
// Finds or loads the named sound (as a level sound: kept for the level);
// null on failure, said on the console when complain is set. No sound file
// can be decoded yet, so every load fails.
sfx_t *S_PrecacheSound(const char *name, bool complain, bool levelsound);
// Seconds into the sound on an entity's channel; -1 today, as nothing plays.
double S_GetEntChannelPosition(int entnum, int entchannel);
// The named sound's length in seconds; -1 today, as no sound loads.
double S_SoundLength(const char *name);
