// cl_demo.h - demo recording and playback. No demo file can be written or
// read yet: the commands do nothing.
#pragma once

// Reads the demo's messages that are due; today no demo can play.
void CL_ReadDemoMessage();
// Plays the next demo of the loop; no demo can play yet, so today it starts none.
void CL_NextDemo();
// record, stop, playdemo and timedemo; today they do nothing.
void CL_Record_f();
void CL_Stop_f();
void CL_PlayDemo_f();
void CL_TimeDemo_f();
// Ends the demo being played; today none can play.
void CL_FinishDemoPlayback();
// Ends the recording; today none can be made.
void CL_StopDemoRecording();
