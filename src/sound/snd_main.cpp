// snd_main.cpp - the sound system. No output device or mixer is built yet, so
// the system stays off (snd_initialized 0): sound requests are recorded, not played.
#include "sound/snd_main.h"

#include <cstring>
#include <initializer_list>

#include "core/cmd.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/host_cmd.h"

// Keeps the bookkeeping of a sound system that has no output. Start requests overwrite one record
// per kind and raise its call count, while names are interned in a fixed table whose entries are
// handed out by pointer. Position and length queries answer -1, and the device and mixing entry
// points are empty.
constinit snd_startcall_t snd_last_start = {};
constinit snd_staticcall_t snd_last_static = {};

namespace {

// Filled from the front and never emptied or moved, so a pointer from S_FindName stays valid for
// the whole run.
constinit sfx_t snd_known_sfx[MAX_SFX] = {};
constinit int snd_num_known_sfx = 0;

} // namespace

constinit cvar_t snd_initialized = {CVAR_READONLY, "snd_initialized", "0", "indicates the sound subsystem is active"};
constinit cvar_t snd_mutewhenidle = {CVAR_SAVE, "snd_mutewhenidle", "1",
                                     "silences the sound while the window is hidden or has no focus"};
constinit int snd_blocked = 0;

void S_Init()
{
    // Returning early leaves both variables unregistered; snd_initialized still holds its static
    // value, which S_LocalSound reads directly.
    if (Args_FindSwitch("-nosound")) {
        for (const char *name : {"play", "play2"})
            Cmd_AddConsoleCommand(name, Host_NoOperation, "does nothing because -nosound was specified");
        return;
    }
    Cvar_RegisterVariable(&snd_initialized);
    Cvar_RegisterVariable(&snd_mutewhenidle);
}

void S_Shutdown()
{
}

void S_ShutdownOutput()
{
}

void S_Startup()
{
}

void S_BlockSound()
{
    // A counter rather than a flag lets blocks nest: after two blocks, one unblock leaves 1, still
    // blocked. Each block needs its own unblock.
    ++snd_blocked;
}

void S_UnblockSound()
{
    --snd_blocked;
}

void SndSys_FrameHook()
{
}

void S_Update(const mat4_t *)
{
}

void S_ExtraUpdate()
{
}

void S_StopAllSounds()
{
}

bool S_LocalSound(const char *)
{
    return !snd_initialized.integer;
}

sfx_t *S_PrecacheSound(const char *name, bool complain, bool)
{
    if (complain)
        Con_Printf("S_PrecacheSound: cannot load \"%s\": no sound decoder is built yet\n", name);
    return nullptr;
}

double S_GetEntChannelPosition(int, int)
{
    return -1;
}

double S_SoundLength(const char *)
{
    return -1;
}

sfx_t *S_FindName(const char *name)
{
    const std::size_t length = std::strlen(name);
    // The terminator needs a byte too, so 127 characters fit and 128 are refused. The name itself
    // must not be null.
    if (!length || length >= SFX_NAMESIZE)
        return nullptr;
    for (int i = 0; i < snd_num_known_sfx; i++)
        if (!std::strcmp(snd_known_sfx[i].name, name))
            return &snd_known_sfx[i];
    // Checked only after the search, so names already known are still found when the table is
    // full.
    if (snd_num_known_sfx == MAX_SFX)
        return nullptr;
    sfx_t *sfx = &snd_known_sfx[snd_num_known_sfx++];
    std::memcpy(sfx->name, name, length + 1);
    return sfx;
}

int S_StartSoundFull(int entnum, int entchannel, sfx_t *sfx, const float origin[3], float volume, float attenuation,
                     float startposition, int flags, float speed)
{
    snd_startcall_t &c = snd_last_start;
    // The braced value is built before the assignment, so c.calls + 1 reads the old count. Origin
    // must point to three floats; sfx is stored unread and may be null.
    c = {entnum, entchannel, sfx, {origin[0], origin[1], origin[2]}, volume, attenuation, startposition, flags, speed,
         c.calls + 1};
    return -1;
}

int S_StartSound(int entnum, int entchannel, sfx_t *sfx, const float origin[3], float volume, float attenuation)
{
    return S_StartSoundFull(entnum, entchannel, sfx, origin, volume, attenuation, 0, 0, 1);
}

void S_StaticSound(sfx_t *sfx, const float origin[3], float volume, float attenuation)
{
    snd_staticcall_t &c = snd_last_static;
    c = {sfx, {origin[0], origin[1], origin[2]}, volume, attenuation, c.calls + 1};
}

void S_StopSound(int, int)
{
}

void S_SetPauseState(bool)
{
}
