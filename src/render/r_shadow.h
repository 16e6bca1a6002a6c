// r_shadow.h - real-time lights: the light record, the shadow module, the
// occlusion-query table, the world's light list and light sampling at a point.
#pragma once
#include <cstdint>
#include <vector>

#include "core/mathlib.h"
#include "core/matrixlib.h"

struct render_entity_t;
struct rtexture_t;
struct shadowmesh_t;

// Light-mode flags of a real-time light.
constexpr int LIGHTFLAG_NORMALMODE = 1;    // used while real-time world lighting is off
constexpr int LIGHTFLAG_REALTIMEMODE = 2;  // and while it is on

// Light kinds R_SampleLightingAtPoint adds up.
constexpr int LP_LIGHTMAP = 1;
constexpr int LP_RTWORLD = 2;
constexpr int LP_DYNLIGHT = 4;

constexpr int R_RTLIGHT_CUBEMAPNAME = 64;

// One real-time light, embedded wherever a light lives; the renderer only
// receives pointers to them.
struct rt_light_t {
    // Defining properties: set by R_RTLight_InitFromParams alone.
    mat4_t matrix_lighttoworld;            // axes scaled by the radius
    mat4_t matrix_worldtolight;            // the light's sphere onto the unit sphere
    float color[3] = {};                   // linear; 1 1 1 normal
    float radius = 0;
    char cubemapname[R_RTLIGHT_CUBEMAPNAME] = {};  // empty: none
    int style = 0;                         // 0..255 a style of the scene, else constant
    int shadow = 0;
    float corona = 0;
    float coronasizescale = 0;
    float ambientscale = 0;
    float diffusescale = 0;
    float specularscale = 0;
    int flags = 0;                         // LIGHTFLAG_ bits
    // Derived: the cull box may be shrunk by compilation.
    float shadoworigin[3] = {};
    float cullmins[3] = {};
    float cullmaxs[3] = {};
    // Per frame, while the light is submitted.
    double trace_timer = 0;                // host time a trace last reached its box; 0 never
    float currentcolor[3] = {};
    float corona_visibility = 0;
    std::uint32_t corona_queryindex_visiblepixels = 0;
    std::uint32_t corona_queryindex_allpixels = 0;
    rtexture_t *currentcubemap = nullptr;
    int draw = 0;
    int castshadows = 0;
    int cached_numlightentities = 0;
    int cached_numlightentities_noselfshadow = 0;
    int cached_numshadowentities = 0;
    int cached_numshadowentities_noselfshadow = 0;
    int cached_numsurfaces = 0;
    render_entity_t **cached_lightentities = nullptr;
    render_entity_t **cached_lightentities_noselfshadow = nullptr;
    render_entity_t **cached_shadowentities = nullptr;
    render_entity_t **cached_shadowentities_noselfshadow = nullptr;
    unsigned char *cached_shadowtrispvs = nullptr;     // a bit per world shadow-mesh triangle
    unsigned char *cached_lighttrispvs = nullptr;      // a bit per world triangle
    int *cached_surfacelist = nullptr;
    float cached_cullmins[3] = {};
    float cached_cullmaxs[3] = {};
    int cached_numfrustumplanes = 0;       // 0..5
    plane_t cached_frustumplanes[5] = {};
    // Static lights and shadow maps.
    int isstatic = 0;
    int compiled = 0;
    int shadowmode = 0;                    // when compiled; -1 without shadow
    int shadowmapsidesize = 0;
    int shadowmapatlasposition[2] = {};
    int shadowmapatlassidesize = 0;        // 0: no atlas space this frame
    shadowmesh_t *static_meshchain_shadow_zpass = nullptr;
    shadowmesh_t *static_meshchain_shadow_zfail = nullptr;
    shadowmesh_t *static_meshchain_shadow_shadowmap = nullptr;
    int static_numleafs = 0;
    int static_numleafpvsbytes = 0;
    int *static_leaflist = nullptr;
    unsigned char *static_leafpvs = nullptr;
    int static_numsurfaces = 0;
    int *static_surfacelist = nullptr;     // the one block of every compiled list
    int static_numshadowtrispvsbytes = 0;
    unsigned char *static_shadowtrispvs = nullptr;
    int static_numlighttrispvsbytes = 0;
    unsigned char *static_lighttrispvs = nullptr;
    int static_shadowmap_receivers = 0;    // 6-bit side masks
    int static_shadowmap_casters = 0;
    // Bounce grid bookkeeping.
    float bouncegrid_photoncolor[3] = {};
    float bouncegrid_photons = 0;
    int bouncegrid_hits = 0;
    int bouncegrid_traces = 0;
    float bouncegrid_effectiveradius = 0;
};

// The occlusion queries of the coronas: names handed out so far and in use.
constexpr int R_MAX_OCCLUSION_QUERIES = 4096;
struct r_occlusionqueries_t {
    int numqueries = 0;                    // in use
    int maxqueries = 0;                    // allocated from the device
    std::uint32_t queries[R_MAX_OCCLUSION_QUERIES] = {};
};
extern r_occlusionqueries_t r_occlusionqueries;

// One slot of the world light list.
struct r_worldlight_t {
    bool used = false;                     // false: an empty slot
    float origin[3] = {};
    float radius = 0;
    float color[3] = {};
};

extern std::vector<r_worldlight_t> r_shadow_worldlights;

// Registers the shadow variables and the module "R_Shadow".
void R_Shadow_InitModule();
// The query table emptied; on a GL path the allocated names are deleted first.
void R_Shadow_ClearOcclusionQueries();
void R_Shadow_DeleteOcclusionQueries();
// Reinitialises a light in place from its matrix (origin the position,
// uniform scale the radius before r_shadow_lightradiusscale) and its
// parameters, releasing its compiled data; cubemapname may be null.
void R_RTLight_InitFromParams(rt_light_t *rtlight, int isstatic, const mat4_t *matrix, const float color[3],
                              int style, const char *cubemapname, int shadow, float corona, float coronasizescale,
                              float ambientscale, float diffusescale, float specularscale, int flags);
// Releases a compiled light's meshes and lists; an uncompiled one is left alone.
void R_RTLight_FreeCompiled(rt_light_t *rtlight);
// The light at a point: of the kinds asked (LP_ bits) only the world model's
// baked light is summed yet; the outputs are set, not added to.
void R_SampleLightingAtPoint(float ambient[3], float diffuse[3], float lightdir[3], const float point[3],
                             int kinds, float lightmapintensity, float ambientintensity);

// -1 past the end of the list, 0 for an empty slot, 1 with the light written.
int R_Shadow_GetWorldLightInfo(unsigned int index, float *origin, float *radius, float *color);

// ---- The frame's lights, none yet.
struct rtexture_t;
void R_Shadow_SetupFrameLights(int fbo, rtexture_t *depthtexture, rtexture_t *colortexture);
int R_Shadow_UsingShadowMaps();

// ---- The frame's light, shadow and corona passes. Nothing is drawn yet:
// these keep the frame's order and report that nothing was asked for.
extern int r_shadow_prepass_active;       // the deferred prepass is in use this frame
extern int r_shadow_shadowmaps_wanted;    // the light setup asked for shadow maps this frame
void R_Shadow_RenderAllLights();
void R_Shadow_SetupModelShadows();
void R_Shadow_RenderModelShadows();
void R_Shadow_RenderAllShadowMaps();
void R_Shadow_DeferredPrepass();
void R_Shadow_DrawCoronas();
void R_BounceGrid_Update();
