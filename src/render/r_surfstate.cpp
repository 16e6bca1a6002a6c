// r_surfstate.cpp - the one surface-state record.
#include "render/r_surfstate.h"

surface_state_t r_surface;
