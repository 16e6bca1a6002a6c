// cdaudio.h - the music player. Today no music can play.
#pragma once

// Registers the music variables and commands; today there are none.
void CDAudio_Setup();
// Opens the music device; today there is none.
void CDAudio_Init();
void CDAudio_Update();
void CDAudio_Shutdown();
// Seconds into the current track; -1 today, as none plays.
double CDAudio_GetPosition();
// The track asked for last, and whether it loops; nothing plays yet.
extern int cdaudio_track;
extern int cdaudio_looping;
// Plays a music track; today it only records the request.
void CDAudio_Play(int track, bool looping);
// Pauses and resumes the music; today there is none.
void CDAudio_Pause();
void CDAudio_Resume();
