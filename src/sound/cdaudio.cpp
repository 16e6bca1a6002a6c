// cdaudio.cpp - the music player. No music back end is built yet, so there is
// no device to open and nothing plays.
#include "sound/cdaudio.h"

void CDAudio_Setup()
{
}

void CDAudio_Init()
{
}

void CDAudio_Update()
{
}

void CDAudio_Shutdown()
{
}

double CDAudio_GetPosition()
{
    return -1;
}

constinit int cdaudio_track = 0;
constinit int cdaudio_looping = 0;

void CDAudio_Play(int track, bool looping)
{
    cdaudio_track = track;
    cdaudio_looping = looping;
}

void CDAudio_Pause()
{
}

void CDAudio_Resume()
{
}
