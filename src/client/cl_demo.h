// cl_demo.h - demo recording and playback.
#pragma once

// Reads the demo's messages that are due; today no demo can play.
void CL_ReadDemoMessage();
// Plays the next demo of the loop; no demo can play yet, so today it starts none.
void CL_NextDemo();
