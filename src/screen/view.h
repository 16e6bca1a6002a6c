// view.h - the view: bob, roll, kick and blends.
#pragma once

struct cvar_t;

extern cvar_t chase_active;                // the chase camera: third-person models are shown

// Registers the view variables; today only the chase camera switch, as no
// view is computed.
void V_Init();
