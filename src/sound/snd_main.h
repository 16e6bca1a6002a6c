// snd_main.h - the sound system's services to the rest of the engine. Today no
// output device is opened and snd_initialized stays 0, so no sound plays.
#pragma once
#include "core/cvar.h"
#include "core/matrixlib.h"

constexpr int MAX_SFX = 4096;              // sound records the system keeps
constexpr int SFX_NAMESIZE = 128;

// A sound by name; no loader fills one with samples yet.
struct sfx_t {
    char name[SFX_NAMESIZE] = {};
};

// The arguments of the latest started and static sounds, and how many calls
// there were: nothing plays yet, so the calls are only recorded.
struct snd_startcall_t {
    int entnum = 0;
    int entchannel = 0;
    const sfx_t *sfx = nullptr;
    float origin[3] = {};
    float volume = 0;
    float attenuation = 0;
    float startposition = 0;
    int flags = 0;
    float speed = 0;
    int calls = 0;
};
struct snd_staticcall_t {
    const sfx_t *sfx = nullptr;
    float origin[3] = {};
    float volume = 0;
    float attenuation = 0;
    int calls = 0;
};
extern snd_startcall_t snd_last_start;
extern snd_staticcall_t snd_last_static;

extern cvar_t snd_initialized;             // read-only: 1 once the sound system runs
extern cvar_t snd_mutewhenidle;            // the window layer blocks sound while the window is idle
extern int snd_blocked;                    // while above 0 the mixer outputs silence

// Registers snd_initialized, or with -nosound only play and play2, which do nothing.
void S_Init();
void S_Shutdown();
// Stops the output device; today none is open.
void S_ShutdownOutput();
// Starts the output device from the sound variables; today none is opened.
void S_Startup();
// Raise and lower the block counter; nothing is mixed yet to be silenced.
void S_BlockSound();
void S_UnblockSound();
// The back end's per-frame hook; today there is no back end.
void SndSys_FrameHook();
// Spatialises and mixes for this frame from the listener; today nothing plays.
void S_Update(const mat4_t *listener);
// Mixes and submits what is pending, between the renderer's long passes;
// today nothing plays.
void S_ExtraUpdate();
void S_StopAllSounds();
// Plays a user-interface sound; false when it could not be played. With the
// sound system off it is true at once: there was nothing to fail.
bool S_LocalSound(const char *name);
// Finds or loads the named sound (as a level sound: kept for the level);
// null on failure, said on the console when complain is set. No sound file
// can be decoded yet, so every load fails.
sfx_t *S_PrecacheSound(const char *name, bool complain, bool levelsound);
// The sound record of name, made when new; null for an empty or too long
// name or when all MAX_SFX records are taken.
sfx_t *S_FindName(const char *name);
// Starts sfx on (entnum, entchannel) at origin; volume 0..1, start in seconds.
// The channel index, or -1: today always -1, after recording the call.
int S_StartSoundFull(int entnum, int entchannel, sfx_t *sfx, const float origin[3], float volume, float attenuation,
                     float startposition, int flags, float speed);
// S_StartSoundFull from the start, with no flags, at normal speed.
int S_StartSound(int entnum, int entchannel, sfx_t *sfx, const float origin[3], float volume, float attenuation);
// A looped sound at origin; today the call is recorded.
void S_StaticSound(sfx_t *sfx, const float origin[3], float volume, float attenuation);
// Stops the sound on an entity's channel; today none plays.
void S_StopSound(int entnum, int entchannel);
// Pauses or resumes every channel; today none plays.
void S_SetPauseState(bool paused);
// Seconds into the sound on an entity's channel; -1 today, as nothing plays.
double S_GetEntChannelPosition(int entnum, int entchannel);
// The named sound's length in seconds; -1 today, as no sound loads.
double S_SoundLength(const char *name);
