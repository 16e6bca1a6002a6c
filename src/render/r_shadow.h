// r_shadow.h - real-time lights: the light record, the shadow module, the
// occlusion-query table, the module's state and light sampling at a point.
#pragma once
#include <cstdint>

#include "core/mathlib.h"
#include "core/matrixlib.h"
#include "models/model_atlas.h"
#include "render/r_bouncegrid.h"

struct model_t;
struct render_entity_t;
struct rtexture_t;
struct rtexturepool_t;
struct shadowmesh_t;
struct skin_frame_t;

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

constexpr int R_SHADOW_MAXENTITYLIST = 32768;   // entities one light's list holds

// The shadow module's state: the shadow settings, the frame's light list,
// the scratch buffers sized to the world, the render targets and textures.
struct r_shadow_state_t {
    // Shadow settings, set by R_Shadow_SelectShadowMode.
    int shadowmode = 0;                    // 0 stencil volumes, 1 2D shadow-map atlas
    int border = 0;
    int texturesize = 0;                   // atlas side
    int maxsidesize = 0;
    int vsdct = 0;
    int filterquality = -1;                // snapshots of the variables
    int useshadowsampler = 0;
    int depthbits = 0;
    int usedepthtextures = 0;
    int shadowsampler = 0;
    int pcf = 0;
    int selections = 0;                    // how often the mode was selected
    mod_alloclightmap_t atlas;
    // Model shadows' block in the atlas: its side (0 none) and position.
    int modelshadow_side = 0;
    int modelshadow_position[2] = {};
    // The shadow-map targets (recreated on demand by the shadow-map pass).
    int atlas_fbo = 0;
    rtexture_t *atlas_texture = nullptr;
    rtexture_t *atlas_depthbuffer = nullptr;
    rtexture_t *vsdct_texture = nullptr;
    // The frame's light list.
    rt_light_t **lights = nullptr;
    int numlights = 0;
    int maxlights = 0;
    // The frame's render target, returned to after drawing elsewhere.
    int fbo = 0;
    rtexture_t *fbo_depthtexture = nullptr;
    rtexture_t *fbo_colortexture = nullptr;
    // Deferred prepass targets.
    int prepass_inuse = 0;
    int prepass_width = 0, prepass_height = 0;
    rtexture_t *prepass_depthbuffer = nullptr;
    rtexture_t *prepass_normalmap = nullptr;
    rtexture_t *prepass_diffuse = nullptr;
    rtexture_t *prepass_specular = nullptr;
    int prepass_fbos[3] = {};              // geometry, lighting, diffuse only
    rtexturepool_t *texturepool = nullptr;
    skin_frame_t *lightcorona = nullptr;
    skin_frame_t *editorsprites[6] = {};
    // World scratch buffers: the counts they hold and the blocks.
    int scratch_maxleafs = 0, scratch_maxsurfaces = 0, scratch_maxshadowtris = 0, scratch_maxlighttris = 0;
    unsigned char *scratch_visitingleafpvs = nullptr;
    unsigned char *scratch_leafpvs = nullptr;
    int *scratch_leaflist = nullptr;
    unsigned char *scratch_surfacepvs = nullptr;
    int *scratch_surfacelist = nullptr;
    unsigned char *scratch_surfacesides = nullptr;
    unsigned char *scratch_shadowtrispvs = nullptr;
    unsigned char *scratch_lighttrispvs = nullptr;
    // What the surface shaders sample, set by the passes that make it; none
    // and zero until those passes draw.
    rtexture_t *attenuation1d_texture = nullptr;
    rtexture_t *attenuation2d_texture = nullptr;
    rtexture_t *attenuation3d_texture = nullptr;   // only with r_shadow_texture3d and support
    float attenuation_linearscale = 0;     // the variables the textures were built for
    float attenuation_dividebias = 0;
    float attenuation_table[257] = {};     // 256 steps per unit of radius, then 0
    mat4_t attenuation_xyz_matrix;         // light space [-1, 1] onto texture space [0, 1]
    mat4_t attenuation_z_matrix;           // light-space z onto the first coordinate
    // The light passes' render state.
    int rendermode = 0;                    // lightrendermode_t
    int lightingrendermode = 0;            // what the lighting setup enters
    int zpass_rendermode = 0, zfail_rendermode = 0;   // the stencil pair of this pass
    int lightscissor[4] = {};              // x, y, width, height in pixels
    int cullface_front = 0, cullface_back = 0;    // the view's, saved at the pass's start
    int lightpass_shadowmapped = 0;        // the current light pass samples the atlas
    // The light pass's atlas sampling: 1 / atlas width and height, the block
    // offset in texels; then the cell's half size, the depth mapping's two
    // terms and the cell stride.
    float lightpass_texturescale[4] = {};  // the light's ShadowMap_TextureScale
    float lightpass_parameters[4] = {};    // and ShadowMap_Parameters
    int shadowmapside = 0;                 // the cube side the shadow-map pass renders
    mat4_t shadowmap_matrix;               // screen position to model-shadow block
    float modelshadow_texturescale[4] = {};
    float modelshadow_parameters[4] = {};
    bouncegrid_state_t bouncegrid_state;
};
extern r_shadow_state_t r_shadow;

// Registers the shadow variables, the editor's commands and the module
// "R_Shadow", and makes the world-light store.
void R_Shadow_InitModule();
// The module's callbacks.
void r_shadow_start();
void r_shadow_shutdown();
void r_shadow_newmap();
// Selects the mode and renews the texture pool with the attenuation
// textures, the corona and the editor sprites; the renewed pool has no
// prepass targets any more.
void R_Shadow_BuildTextures();
// Rebuilds the module textures when an attenuation texture that should exist
// is missing or the attenuation variables changed since they were built.
void R_Shadow_RebuildTexturesIfStale();
// The switches of features the driver lacks set to 0: r_shadow_texture3d,
// gl_ext_separatestencil and gl_ext_stenciltwoside.
void R_Shadow_ClearUnsupportedVariables();
void R_Shadow_FreePrepassTargets();
// 1 while shadows are drawn into the 2D shadow-map atlas.
int R_Shadow_UsingShadowMaps();
// Makes the light current for the surface renderer.
void R_Shadow_SetCurrentLight(rt_light_t *rtlight);

// The frame's shadow technique and settings from the variables and driver.
void R_Shadow_SelectShadowMode();
// Prepares every candidate light of the view and builds the frame's list.
void R_Shadow_SetupFrameLights(int fbo, rtexture_t *depthtexture, rtexture_t *colortexture);
void R_Shadow_CullAndSetupLight(rt_light_t *rtlight);
// Sizes the world scratch buffers (light info outputs) to the world's counts.
void R_Shadow_GrowWorldScratch(const model_t *world);
// 1 when listed, 0 when the list is full.
int R_Shadow_AddLightToList(rt_light_t *rtlight);
// The occlusion trace of a light's box, at most once a frame; true while the
// light counts as seen.
bool R_Shadow_TraceVisible(rt_light_t *rtlight);
// The shadow-map side a light gets for its box as seen from the eye.
int R_Shadow_ShadowMapSideSize(const rt_light_t *rtlight, const float eye[3]);
// Packs the shadowing lights of the list into the atlas, halving sides
// until all fit; gives the passes run.
int R_Shadow_PackAtlas();
// The query table emptied; on a GL path the allocated names are deleted first.
void R_Shadow_ClearOcclusionQueries();
void R_Shadow_DeleteOcclusionQueries();
// Reinitialises a light in place from its matrix (origin the position,
// uniform scale the radius before r_shadow_lightradiusscale) and its
// parameters, releasing its compiled data; cubemapname may be null.
void R_RTLight_InitFromParams(rt_light_t *rtlight, int isstatic, const mat4_t *matrix, const float color[3],
                              int style, const char *cubemapname, int shadow, float corona, float coronasizescale,
                              float ambientscale, float diffusescale, float specularscale, int flags);
// Compiles a static light: the world's lists for it in one block, its cull
// box shrunk to what it reaches, the world's shadow through the model.
void R_RTLight_Compile(rt_light_t *rtlight);
// Releases a compiled light's meshes and lists; an uncompiled one is left alone.
void R_RTLight_FreeCompiled(rt_light_t *rtlight);
// The light arriving at a point from the kinds asked (LP_ bits), as one
// ambient colour, one diffuse colour and the direction it comes from; the
// outputs are set, not added to.
void R_SampleLightingAtPoint(float ambient[3], float diffuse[3], float lightdir[3], const float point[3],
                             int kinds, float lightmapintensity, float ambientintensity);

// ---- The frame's light, shadow and corona passes. Nothing is drawn yet:
// these keep the frame's order and report that nothing was asked for.
extern int r_shadow_shadowmaps_wanted;    // the light setup asked for shadow maps this frame
// The static light being compiled; none while no compilation runs (today
// only tests set one).
extern rt_light_t *r_shadow_compilingrtlight;
void R_Shadow_RenderAllLights();
void R_Shadow_SetupModelShadows();
void R_Shadow_RenderModelShadows();
void R_Shadow_RenderAllShadowMaps();
void R_Shadow_DeferredPrepass();
// The light's volume added to the prepass buffers.
void R_Shadow_DrawDeferredLightVolume(int shadowmapping);
void R_Shadow_DrawCoronas();
