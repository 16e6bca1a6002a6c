// view.cpp - the view. No view is computed yet; the chase camera switch is
// already read by the cursor selection.
#include "screen/view.h"

#include "core/cvar.h"

constinit cvar_t chase_active = {0, "chase_active", "0", "enables chase cam"};

void V_Init()
{
    Cvar_RegisterVariable(&chase_active);
}
