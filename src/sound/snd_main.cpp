// snd_main.cpp - the sound system. No output device or mixer is built yet, so
// the system stays off (snd_initialized 0) and every sound request is a no-op.
#include "sound/snd_main.h"

#include <initializer_list>

#include "core/cmd.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/host_cmd.h"

constinit cvar_t snd_initialized = {CVAR_READONLY, "snd_initialized", "0", "indicates the sound subsystem is active"};

void S_Init()
{
    if (Args_FindSwitch("-nosound")) {
        for (const char *name : {"play", "play2"})
            Cmd_AddConsoleCommand(name, Host_NoOperation, "does nothing because -nosound was specified");
        return;
    }
    Cvar_RegisterVariable(&snd_initialized);
}

void S_Shutdown()
{
}

void S_ShutdownOutput()
{
}

void SndSys_FrameHook()
{
}

void S_Update(const mat4_t *)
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
