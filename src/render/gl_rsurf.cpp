// gl_rsurf.cpp - the model slot operations; no renderer draws yet, so they do nothing.
#include "render/gl_rsurf.h"


#include "core/cvar.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_worldvis.h"

constinit cvar_t r_ambient = {0, "r_ambient", "0", "brightens map, value is 0-128"};

void R_WorldSurfaces_Init()
{
    for (cvar_t *var : {&r_ambient, &r_lockpvs, &r_lockvisibility, &r_useportalculling, &r_usesurfaceculling})
        Cvar_RegisterVariable(var);
}

void R_Mod_DrawSky(render_entity_t *)
{
}

void R_Mod_DrawAddWaterPlanes(render_entity_t *)
{
}

void R_Mod_Draw(render_entity_t *)
{
}

void R_Mod_DrawDepth(render_entity_t *)
{
}

void R_Mod_DrawDebug(render_entity_t *)
{
}

void R_Mod_DrawPrepass(render_entity_t *)
{
}

void R_Mod_CompileShadowVolume(render_entity_t *, const float *, const float *, float, int, const int *)
{
}

void R_Mod_DrawShadowVolume(render_entity_t *, const float *, const float *, float, int, const int *, const float *,
                            const float *)
{
}

void R_Mod_CompileShadowMap(render_entity_t *, const float *, const float *, float, int, const int *)
{
}

void R_Mod_DrawShadowMap(int, render_entity_t *, const float *, const float *, float, int, const int *,
                         const unsigned char *, const float *, const float *)
{
}

void R_Mod_DrawLight(render_entity_t *, int, const int *, const unsigned char *)
{
}

void R_Mod_SetSurfaceSlots(model_t *mod)
{
    mod->Draw = R_Mod_Draw;
    mod->DrawDepth = R_Mod_DrawDepth;
    mod->DrawDebug = R_Mod_DrawDebug;
    mod->DrawPrepass = R_Mod_DrawPrepass;
    mod->CompileShadowMap = R_Mod_CompileShadowMap;
    mod->DrawShadowMap = R_Mod_DrawShadowMap;
    mod->CompileShadowVolume = R_Mod_CompileShadowVolume;
    mod->DrawShadowVolume = R_Mod_DrawShadowVolume;
    mod->DrawLight = R_Mod_DrawLight;
}
