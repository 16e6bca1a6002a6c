// r_shadow_choice.cpp - the shadow-map filtering choices.
#include "render/r_shadow_choice.h"

constinit int r_shadow_shadowmappcf = 0;
constinit bool r_shadow_shadowmapsampler = false;
