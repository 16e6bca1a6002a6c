// r_shadow.cpp - the real-time light record, the shadow module's
// registration, the occlusion-query table and the world light list.
#include "render/r_shadow.h"

#include <algorithm>
#include <cstring>

#include "core/cvar.h"
#include "core/zone.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_entry.h"
#include "gfx/vid.h"
#include "models/model_mesh.h"
#include "render/r_editlights.h"
#include "render/r_modules.h"
#include "render/r_scene.h"
#include "render/r_shadow_cvars.h"

constinit r_occlusionqueries_t r_occlusionqueries = {};
std::vector<r_worldlight_t> r_shadow_worldlights;

void R_Shadow_InitModule()
{
    for (cvar_t *v : r_shadow_cvars)
        Cvar_RegisterVariable(v);
    // The module's resources arrive with the light passes.
    R_RegisterModule("R_Shadow", nullptr, nullptr, nullptr, nullptr, nullptr);
}

void R_Shadow_ClearOcclusionQueries()
{
    r_occlusionqueries = {};
}

void R_Shadow_DeleteOcclusionQueries()
{
    if (GL_PathIsGL(vid.renderpath) && r_occlusionqueries.maxqueries > 0 && gl_entry.glDeleteQueries)
        gl_entry.glDeleteQueries(r_occlusionqueries.maxqueries, r_occlusionqueries.queries);
    R_Shadow_ClearOcclusionQueries();
}

int R_Shadow_GetWorldLightInfo(unsigned int index, float *origin, float *radius, float *color)
{
    if (index >= r_shadow_worldlights.size())
        return -1;
    const r_worldlight_t &light = r_shadow_worldlights[index];
    if (!light.used)
        return 0;
    std::copy_n(light.origin, 3, origin);
    *radius = light.radius;
    std::copy_n(light.color, 3, color);
    return 1;
}

void R_RTLight_FreeCompiled(rt_light_t *rtlight)
{
    if (!rtlight->compiled)
        return;
    for (shadowmesh_t **mesh : {&rtlight->static_meshchain_shadow_zpass, &rtlight->static_meshchain_shadow_zfail,
                                &rtlight->static_meshchain_shadow_shadowmap}) {
        if (*mesh)
            Mod_ShadowMesh_Free(*mesh);
        *mesh = nullptr;
    }
    if (rtlight->static_surfacelist)
        Mem_Free(rtlight->static_surfacelist);
    rtlight->static_surfacelist = nullptr;
    rtlight->static_leaflist = nullptr;
    rtlight->static_leafpvs = nullptr;
    rtlight->static_shadowtrispvs = nullptr;
    rtlight->static_lighttrispvs = nullptr;
    rtlight->static_numleafs = rtlight->static_numleafpvsbytes = rtlight->static_numsurfaces = 0;
    rtlight->static_numshadowtrispvsbytes = rtlight->static_numlighttrispvsbytes = 0;
    rtlight->compiled = 0;
}

void R_RTLight_InitFromParams(rt_light_t *rtlight, int isstatic, const mat4_t *matrix, const float color[3],
                              int style, const char *cubemapname, int shadow, float corona, float coronasizescale,
                              float ambientscale, float diffusescale, float specularscale, int flags)
{
    mat4_t lighttoworld = *matrix;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            lighttoworld.m[i][j] *= r_shadow_lightradiusscale.value;
    R_RTLight_FreeCompiled(rtlight);
    *rtlight = rt_light_t{};
    rtlight->matrix_lighttoworld = lighttoworld;
    // A light of radius 0 reaches nothing: its inverse is the zero matrix
    // instead of a division by zero.
    const float(*a)[4] = lighttoworld.m;
    if (a[0][0] * a[0][0] + a[0][1] * a[0][1] + a[0][2] * a[0][2] != 0)
        Mat4_InvertSimple(&rtlight->matrix_worldtolight, &lighttoworld);
    Mat4_GetOrigin(&lighttoworld, rtlight->shadoworigin);
    rtlight->radius = Mat4_GetScale(&lighttoworld);
    std::copy_n(color, 3, rtlight->color);
    if (cubemapname)
        std::strncpy(rtlight->cubemapname, cubemapname, sizeof(rtlight->cubemapname) - 1);
    rtlight->shadow = shadow;
    rtlight->corona = corona;
    rtlight->style = style;
    rtlight->isstatic = isstatic;
    rtlight->coronasizescale = coronasizescale;
    rtlight->ambientscale = ambientscale;
    rtlight->diffusescale = diffusescale;
    rtlight->specularscale = specularscale;
    rtlight->flags = flags;
    for (int i = 0; i < 3; ++i) {
        rtlight->cullmins[i] = rtlight->shadoworigin[i] - rtlight->radius;
        rtlight->cullmaxs[i] = rtlight->shadoworigin[i] + rtlight->radius;
    }
}

void R_SampleLightingAtPoint(float ambient[3], float diffuse[3], float lightdir[3], const float point[3],
                             int kinds, float lightmapintensity, float)
{
    std::fill_n(ambient, 3, 0.0f);
    std::fill_n(diffuse, 3, 0.0f);
    std::fill_n(lightdir, 3, 0.0f);
    model_t *world = r_scene.world_model;
    if (!(kinds & LP_LIGHTMAP) || !world || !world->brush.LightPoint)
        return;
    world->brush.LightPoint(world, point, ambient, diffuse, lightdir);
    for (int i = 0; i < 3; i++) {
        ambient[i] *= lightmapintensity;
        diffuse[i] *= lightmapintensity;
    }
}

// ---- The frame's lights and the light editor's cursor, none yet.
void R_EditLights_UpdateCursor()
{
}

void R_Shadow_SetupFrameLights(int, rtexture_t *, rtexture_t *)
{
}

int R_Shadow_UsingShadowMaps()
{
    return 0;
}

// ---- The frame's light, shadow and corona passes, none drawn yet.
constinit int r_shadow_prepass_active = 0;
constinit int r_shadow_shadowmaps_wanted = 0;

void R_Shadow_RenderAllLights()
{
}

void R_Shadow_SetupModelShadows()
{
}

void R_Shadow_RenderModelShadows()
{
}

void R_Shadow_RenderAllShadowMaps()
{
}

void R_Shadow_DeferredPrepass()
{
}

void R_Shadow_DrawCoronas()
{
}

void R_BounceGrid_Update()
{
}
