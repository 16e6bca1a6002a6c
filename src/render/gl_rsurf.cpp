// gl_rsurf.cpp - the world surfaces' variables and commands, and the model
// slot operations that loaders store.
#include "render/gl_rsurf.h"

#include "core/cmd.h"
#include "core/cvar.h"
#include "core/zone.h"
#include "gfx/gl_backend.h"
#include "gfx/vid.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_framedata.h"
#include "render/r_lightmap.h"
#include "render/r_maptextures.h"
#include "render/r_modelsurfaces.h"
#include "render/r_material.h"
#include "render/r_screentargets.h"
#include "render/r_shadow.h"
#include "render/r_surfdebug.h"
#include "render/r_surfstate.h"
#include "render/r_texturesurface.h"
#include "render/r_worldvis.h"

constinit cvar_t r_ambient = {0, "r_ambient", "0", "brightens map, value is 0-128"};
constinit cvar_t r_z3bsp_renderskydepth = {0, "r_z3bsp_renderskydepth", "0",
                                           "sky surfaces of third-format maps write depth (the fog colour "
                                           "when no sky is drawn)"};

void R_WorldSurfaces_Init()
{
    for (cvar_t *var : {&r_ambient, &r_lockpvs, &r_lockvisibility, &r_useportalculling, &r_usesurfaceculling,
                        &r_z3bsp_renderskydepth})
        Cvar_RegisterVariable(var);
    Cmd_AddConsoleCommand("r_replacemaptexture", R_MapTextures_Replace_f,
                          "override a map texture for testing purposes");
    Cmd_AddConsoleCommand("r_listmaptextures", R_MapTextures_List_f, "list all textures used by the current map");
}

void R_Mod_DrawSky(render_entity_t *)
{
}

void R_Mod_DrawAddWaterPlanes(render_entity_t *)
{
}

void R_Mod_Draw(render_entity_t *ent)
{
    R_Model_DrawSurfaces(ent, false, true, false, false, false);
}

void R_Mod_DrawDepth(render_entity_t *)
{
}

void R_Mod_DrawDebug(render_entity_t *ent)
{
    R_Model_DrawSurfaces(ent, false, false, false, true, false);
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
