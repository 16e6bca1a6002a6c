// view.h - the view: bob, roll, kick and blends.
#pragma once

// Registers the view commands and variables; today there is no view to compute.
void V_Init();
