// cl_screen.cpp - the screen update. No video mode can be set yet, so nothing
// is drawn; a loading screen still starts the video and the log.
#include "screen/cl_screen.h"

#include "core/common_text.h"
#include "core/console.h"
#include "core/host.h"

char scr_centerstring[SCR_CENTERPRINT_LENGTH];

void SCR_BeginLoadingScreen(bool)
{
    Host_StartVideo();
    Log_Start();
}

void SCR_ClearLoadingScreen(bool)
{
}

void SCR_UpdateScreen()
{
}

void R_TimeReport(const char *)
{
}

void SCR_CenterPrint(const char *text)
{
    Str_SNPrintf(scr_centerstring, sizeof(scr_centerstring), "%s", text);
}
