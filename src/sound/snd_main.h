// snd_main.h - the sound system's services to the rest of the engine.
#pragma once

// Plays a user-interface sound; true when it could be played.
bool S_LocalSound(const char *name);
