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
