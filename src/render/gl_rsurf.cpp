// gl_rsurf.cpp - the model slot operations; no renderer draws yet, so they do nothing.
#include "render/gl_rsurf.h"

#include <algorithm>

#include "core/cvar.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_cull.h"

constinit cvar_t r_ambient = {0, "r_ambient", "0", "brightens map, value is 0-128"};

void R_WorldSurfaces_Init()
{
    Cvar_RegisterVariable(&r_ambient);
}

static void R_WorldVisibility_MarkLeaf(const model_t *world, const bsp_leaf_t &leaf)
{
    r_refdef.world_leaf_visible[&leaf - world->brush.data_leafs] = 1;
    for (int i = 0; i < leaf.numleafsurfaces; ++i)
        r_refdef.world_surface_visible[leaf.firstleafsurface[i]] = 1;
}

void R_WorldVisibility_Mark(int)
{
    const model_t *world = r_refdef.scene.world_model;
    if (!world)
        return;
    // A map of no leaves or surfaces has arrays of none.
    std::fill_n(r_refdef.world_leaf_visible, r_refdef.vis_leafs, 0);
    std::fill_n(r_refdef.world_surface_visible, r_refdef.vis_surfaces, 0);
    r_refdef.world_novis = 1;
    for (int i = 0; i < world->brush.num_leafs; ++i) {
        const bsp_leaf_t &leaf = world->brush.data_leafs[i];
        if (leaf.clusterindex >= 0 && !R_View_IsBoxCulled(leaf.mins, leaf.maxs))
            R_WorldVisibility_MarkLeaf(world, leaf);
    }
    if (r_trippy.integer)
        return;
    const int end = world->firstmodelsurface + world->nummodelsurfaces;
    for (int i = world->firstmodelsurface; i < end; ++i) {
        const model_surface_t &surface = world->data_surfaces[i];
        if (r_refdef.world_surface_visible[i] && R_View_IsBoxCulled(surface.mins, surface.maxs))
            r_refdef.world_surface_visible[i] = 0;
    }
}

void R_DrawWorldPortals()
{
}

// No light-info scratch array exists yet.
void R_LightInfo_Forget()
{
}

void R_LightInfo_Free()
{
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
