// cl_demo.h - demos: the file of the server messages a client received, each
// with the view angles, recorded while playing and played back at the pace
// of the recorded server time; the demo loop, timedemo and its statistics,
// and the cut and paste that put a client program near a demo's start.
#pragma once
#include <cstdint>

struct fsfile_t;
struct msgbuffer_t;

// Appends a record of the message and the view angles; nothing while paused.
void CL_WriteDemoMessage(const msgbuffer_t *message);
// Creates the demo file in the writable game directory and writes its header
// line with the track; false when it cannot be created.
bool CL_OpenDemoRecording(const char *name, int track);
// Reads and parses the demo's records that are due: until a message's time
// is ahead of the client's clock, one per frame in a timedemo. An over-long
// record or the end of the file ends the demo through CL_Disconnect.
void CL_ReadDemoMessage();
// Plays the next demo of the loop.
void CL_NextDemo();
void CL_Record_f();
void CL_Stop_f();
void CL_PlayDemo_f();
void CL_TimeDemo_f();
// Closes the demo being played; a timedemo prints and logs its figures.
void CL_FinishDemoPlayback();
// Ends the recording with a disconnect record.
void CL_StopDemoRecording();
// Closes the recording, hands its whole file out (null when it did not load)
// and starts the file again with the header line alone. When the file cannot
// be created again the recording ends and nothing is handed out.
void CL_CutDemo(unsigned char **buffer, std::int64_t *size);
// Writes a cut buffer back after its header line and frees it.
void CL_PasteDemo(unsigned char **buffer, std::int64_t *size);
// The header line's track: digits (a run of '-' makes it negative) up to a
// line feed or the end; a value past the int's range stops at its bound.
int CL_ReadDemoHeader(fsfile_t *file);
