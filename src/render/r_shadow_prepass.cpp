// r_shadow_prepass.cpp - the deferred lighting prepass.
#include "render/r_shadow_prepass.h"

#include "render/r_shadow.h"

void R_Shadow_DeferredPrepass()
{
}

void R_Shadow_DrawDeferredLightVolume(int)
{
}
