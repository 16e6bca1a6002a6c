// r_screentargets.cpp - the screen's render targets.
#include "render/r_screentargets.h"

// No target is made yet, so there is no record to clear.
void R_ScreenTargets_Clear()
{
}
