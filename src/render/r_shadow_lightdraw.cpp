// r_shadow_lightdraw.cpp - the world and entities drawn for the current light.
#include "render/r_shadow_lightdraw.h"

void R_Shadow_EntityToLightSpace(render_entity_t *)
{
}

void R_Shadow_DrawEntityLight(render_entity_t *)
{
}

void R_Shadow_DrawEntityShadow(render_entity_t *)
{
}

void R_Shadow_DrawWorldLight(int, const int *, const unsigned char *)
{
}

void R_Shadow_DrawWorldShadowVolume(int, const int *, const unsigned char *)
{
}
