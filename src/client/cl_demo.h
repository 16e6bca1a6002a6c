// cl_demo.h - demo recording and playback.
#pragma once

// Reads the demo's messages that are due; today no demo can play.
void CL_ReadDemoMessage();
