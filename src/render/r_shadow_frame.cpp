// r_shadow_frame.cpp - the frame's lights: the shadow technique chosen from
// the variables and the driver, each candidate light culled and its lit and
// shadowing entities collected, the light list and the shadow-map atlas.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/host.h"
#include "core/zone.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_framebuffer.h"
#include "gfx/gl_backend_targets.h"
#include "gfx/gl_textures.h"
#include "gfx/vid.h"
#include "gfx/vid_glcaps.h"
#include "models/model_mesh.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_animcache.h"
#include "render/r_cull.h"
#include "render/r_editlights.h"
#include "render/r_framedata.h"
#include "render/r_glsl.h"
#include "render/r_meshqueue.h"
#include "render/r_shadow.h"
#include "render/r_shadow_compile.h"
#include "render/r_shadow_cvars.h"
#include "render/r_skinframe.h"
#include "render/r_visibility.h"
#include "render/r_worldlights.h"

// Entities collected while one light is prepared, then copied to frame data.
static render_entity_t *r_shadow_entitylists[4][R_SHADOW_MAXENTITYLIST];
// Indexes into r_shadow_entitylists and light_entities_t::count. Each no-self-shadow list directly
// follows its ordinary list, and the two LIST_SHADOW values hold casters while the two LIST_LIT
// values hold receivers.
enum { LIST_LIT, LIST_LIT_NOSELF, LIST_SHADOW, LIST_SHADOW_NOSELF };

// The three clamping helpers turn raw variables into usable sizes. Both the selection and the
// change test go through them, so the two compare like with like.
static int R_Shadow_ClampedBorder()
{
    return std::clamp(r_shadow_shadowmapping_bordersize.integer, 1, 16);
}

// A request of 100 becomes 256, while one above the driver's 2D limit is cut to that limit.
static int R_Shadow_ClampedTextureSize()
{
    const int size = r_shadow_shadowmapping_texturesize.integer;
    return size < 256 ? 256 : std::min(size, vid.maxtexturesize_2d);
}

// The floor of border + 2 keeps at least two texels beyond the border width. The cap of an eighth
// of the atlas bounds the largest block: in a 2048 atlas a side is at most 256, so even a block
// four sides wide and three high takes 1024 by 768.
static int R_Shadow_ClampedMaxSideSize(int border, int texturesize)
{
    const int size = r_shadow_shadowmapping_maxsize.integer;
    return size < border + 2 ? border + 2 : std::min(size, texturesize / 8);
}

// A null string counts as not containing the part, so the driver strings can be tested without a
// separate check.
static bool R_Shadow_Contains(const char *text, const char *part)
{
    return text && std::strstr(text, part);
}

// The filter of the GLSL path's shadow maps: hardware comparison where it is
// known to be fast, else the shader's own gathering.
static void R_Shadow_SelectGLSLFilter()
{
    // The sampler is a candidate only if the driver supports it and the variable allows it. The
    // branches below decide whether it is really used.
    const int shadowsampler = vid.support.arb_shadow && r_shadow.useshadowsampler;
    const int quality = r_shadow.filterquality;
    // An explicit quality overrides the driver guesses: 2 and 3 give pcf 1, 4 gives pcf 2, and 0,
    // 1 or anything above 4 gives pcf 0. A negative value means choose by driver.
    if (quality >= 0) {
        r_shadow.shadowsampler = shadowsampler;
        r_shadow.pcf = quality == 2 || quality == 3 ? 1 : quality == 4 ? 2 : 0;
    } else if (r_shadow.usedepthtextures) {
        if ((R_Shadow_Contains(gl_vendor, "NVIDIA") || R_Shadow_Contains(gl_renderer, "Radeon HD")) &&
            shadowsampler) {
            r_shadow.shadowsampler = 1;
            r_shadow.pcf = 1;
        } else if (vid.support.arb_texture_gather || vid.support.amd_texture_texture4) {
            // The gathering branches set only pcf and rely on the caller having zeroed
            // shadowsampler beforehand.
            r_shadow.pcf = 1;
        } else if ((R_Shadow_Contains(gl_vendor, "ATI") || R_Shadow_Contains(gl_vendor, "Advanced Micro Devices")) &&
                   !R_Shadow_Contains(gl_renderer, "Mesa") && !R_Shadow_Contains(vid.version, "Mesa")) {
            r_shadow.pcf = 1;
        } else {
            r_shadow.shadowsampler = shadowsampler;
        }
    } else {
        r_shadow.pcf = 1;
    }
    // Hardware comparison needs a depth texture to sample, so this overrides whatever was chosen
    // above, an explicit quality included.
    if (!r_shadow.usedepthtextures)
        r_shadow.shadowsampler = 0;
    r_shadow.shadowmode = 1;
}

// The framebuffer goes before the textures attached to it. Every handle is cleared afterwards, so
// a repeated call finds nothing to free.
static void R_Shadow_FreeShadowMaps()
{
    if (r_shadow.atlas_fbo)
        R_Mesh_DestroyFramebufferObject(r_shadow.atlas_fbo);
    r_shadow.atlas_fbo = 0;
    for (rtexture_t **t : {&r_shadow.atlas_texture, &r_shadow.atlas_depthbuffer, &r_shadow.vsdct_texture}) {
        if (*t)
            R_FreeTexture(*t);
        *t = nullptr;
    }
}

// Recomputes every cached shadow setting from the variables and the driver. The fields written
// here are the ones R_Shadow_SettingsChanged compares, so a new setting has to be added in both
// places or a change to it goes unnoticed.
void R_Shadow_SelectShadowMode()
{
    ++r_shadow.selections;
    // The allocator is built for one fixed atlas size, so the old one is released before
    // texturesize can change and a new one is made below.
    Mod_AllocLightmap_Free(&r_shadow.atlas);
    r_shadow.border = R_Shadow_ClampedBorder();
    r_shadow.texturesize = R_Shadow_ClampedTextureSize();
    r_shadow.maxsidesize = R_Shadow_ClampedMaxSideSize(r_shadow.border, r_shadow.texturesize);
    r_shadow.vsdct = r_shadow_shadowmapping_vsdct.integer && vid.renderpath == RP_GL20;
    r_shadow.filterquality = r_shadow_shadowmapping_filterquality.integer;
    r_shadow.useshadowsampler = r_shadow_shadowmapping_useshadowsampler.integer != 0;
    r_shadow.depthbits = r_shadow_shadowmapping_depthbits.integer;
    // Both start at zero because several branches of the filter choice set only one of them.
    // Without this reset a value from an earlier selection would survive.
    r_shadow.shadowsampler = r_shadow.pcf = 0;
    r_shadow.usedepthtextures = r_usedepthtextures.integer != 0;
    r_shadow.shadowmode = 0;
    Mod_AllocLightmap_Init(&r_shadow.atlas, r_main_mempool, r_shadow.texturesize, r_shadow.texturesize);
    // Shadow mapping is needed by the deferred path as well, so either variable turns it on. If
    // neither is set, or framebuffer objects are not supported, shadowmode stays 0 and no atlas is
    // packed.
    if ((r_shadow_deferred.integer || r_shadow_shadowmapping.integer) && vid.support.ext_framebuffer_object) {
        if (vid.renderpath == RP_SOFT) {
            r_shadow.shadowsampler = 0;
            r_shadow.pcf = 1;
            r_shadow.shadowmode = 1;
        } else if (vid.renderpath == RP_GL20)
            R_Shadow_SelectGLSLFilter();
    }
    // Done once all the fields are settled, so that a shader restart sees the new filter choice
    // and not a half-updated one.
    if (R_GLSL_UpdateStaticParameters())
        R_GLSL_Restart_f();
    // The old maps were made for the previous size and format, so they are dropped on every
    // selection, even when only the filter changed.
    R_Shadow_FreeShadowMaps();
}

// Compares clamped values rather than raw ones: a border variable of 40 is stored as 16 and clamps
// to 16 again here, so an out-of-range setting does not force a new selection every frame. The
// shadow mode is compared only as on or off.
static bool R_Shadow_SettingsChanged()
{
    const int border = R_Shadow_ClampedBorder();
    const int texturesize = R_Shadow_ClampedTextureSize();
    return texturesize != r_shadow.texturesize ||
           (r_shadow.shadowmode != 0) != (r_shadow_deferred.integer || r_shadow_shadowmapping.integer) ||
           r_shadow.vsdct != (r_shadow_shadowmapping_vsdct.integer && vid.renderpath == RP_GL20) ||
           r_shadow.filterquality != r_shadow_shadowmapping_filterquality.integer ||
           r_shadow.useshadowsampler != (r_shadow_shadowmapping_useshadowsampler.integer != 0) ||
           r_shadow.depthbits != r_shadow_shadowmapping_depthbits.integer || r_shadow.border != border ||
           r_shadow.maxsidesize != R_Shadow_ClampedMaxSideSize(border, texturesize) ||
           r_shadow.usedepthtextures != (r_usedepthtextures.integer != 0);
}

// All colour targets of the prepass are screen sized and sampled with nearest filtering, so one
// texel corresponds to one pixel of the view.
static rtexture_t *R_Shadow_PrepassTexture(const char *name, int textype)
{
    return R_LoadTexture2D(r_shadow.texturepool, name, vid.width, vid.height, nullptr, textype,
                           TEXF_RENDERTARGET | TEXF_ALPHA | TEXF_CLAMP | TEXF_NEAREST, -1, nullptr);
}

// Makes one depth buffer and three framebuffers that share it: normals, diffuse with specular, and
// diffuse alone. Sharing the depth lets the lighting passes test against the geometry laid down
// with the normals.
static void R_Shadow_CreatePrepassTargets()
{
    // The recorded size is what R_Shadow_UpdatePrepass compares with the video size to decide
    // whether the targets must be made again.
    r_shadow.prepass_width = vid.width;
    r_shadow.prepass_height = vid.height;
    r_shadow.prepass_depthbuffer = R_LoadTextureRenderBuffer(r_shadow.texturepool, "prepassgeometrydepthbuffer",
                                                             vid.width, vid.height, TEXTYPE_DEPTHBUFFER24);
    r_shadow.prepass_normalmap = R_Shadow_PrepassTexture("prepassgeometrynormalmap", TEXTYPE_COLORBUFFER32F);
    r_shadow.prepass_diffuse = R_Shadow_PrepassTexture("prepasslightingdiffuse", TEXTYPE_COLORBUFFER16F);
    r_shadow.prepass_specular = R_Shadow_PrepassTexture("prepasslightingspecular", TEXTYPE_COLORBUFFER16F);
    rtexture_t *depth = r_shadow.prepass_depthbuffer;
    rtexture_t *const sets[3][2] = {{r_shadow.prepass_normalmap, nullptr},
                                    {r_shadow.prepass_diffuse, r_shadow.prepass_specular},
                                    {r_shadow.prepass_diffuse, nullptr}};
    for (int i = 0; i < 3; ++i) {
        r_shadow.prepass_fbos[i] = R_Mesh_CreateFramebufferObject(depth, sets[i][0], sets[i][1], nullptr, nullptr);
        R_Mesh_SetRenderTargets(r_shadow.prepass_fbos[i], depth, sets[i][0], sets[i][1], nullptr, nullptr);
    }
}

// Decides each frame whether the deferred prepass runs and keeps its targets at the screen's size.
// It reads shadowmode, so the shadow mode must have been selected first.
static void R_Shadow_UpdatePrepass()
{
    if (vid.renderpath != RP_GL20 && vid.renderpath != RP_SOFT) {
        r_shadow.prepass_inuse = 0;
        return;
    }
    // More than one draw buffer is required because the second framebuffer writes diffuse and
    // specular at the same time.
    r_shadow.prepass_inuse = r_shadow_deferred.integer && r_shadow.shadowmode != 0 &&
                             vid.support.ext_framebuffer_object && vid.maxdrawbuffers > 1;
    if (!r_shadow.prepass_inuse) {
        R_Shadow_FreePrepassTargets();
        return;
    }
    // A rebuild renews the pool the targets live in: done here, before they
    // are made, rather than by a light pass halfway through the prepass.
    R_Shadow_RebuildTexturesIfStale();
    if (r_shadow.prepass_width != vid.width || r_shadow.prepass_height != vid.height) {
        R_Shadow_FreePrepassTargets();
        R_Shadow_CreatePrepassTargets();
    }
}

// Counts rounded so that every block of a group is a multiple of 256 bytes.
static std::int64_t R_Shadow_ScratchRound(std::int64_t count)
{
    // Rounds up to a multiple of 2048: 0 stays 0, 1 becomes 2048 and 2049 becomes 4096. At one bit
    // per item, 2048 items are exactly 256 bytes.
    return (count + 2047) & ~std::int64_t(2047);
}

// Frees before allocating, so the old contents are lost and any pointer into the old block becomes
// invalid. Use it only for scratch that is refilled for each light.
template <typename T>
static void R_Shadow_Realloc(T **block, std::int64_t bytes)
{
    if (*block)
        Mem_Free(*block);
    *block = static_cast<T *>(Mem_Alloc(r_main_mempool, nullptr, std::size_t(bytes)));
}

// Grow-only: a group is reallocated (contents dropped) when the world needs more.
void R_Shadow_GrowWorldScratch(const model_t *world)
{
    // Leaf sets are stored one bit per leaf, hence leafs / 8 bytes, while the leaf list needs a
    // whole int for each leaf. All blocks of a group grow together, so one stored maximum is valid
    // for all of them.
    const std::int64_t leafs = R_Shadow_ScratchRound(world->brush.num_leafs);
    if (leafs > r_shadow.scratch_maxleafs) {
        r_shadow.scratch_maxleafs = int(leafs);
        R_Shadow_Realloc(&r_shadow.scratch_visitingleafpvs, leafs / 8);
        R_Shadow_Realloc(&r_shadow.scratch_leafpvs, leafs / 8);
        R_Shadow_Realloc(&r_shadow.scratch_leaflist, leafs * std::int64_t(sizeof(int)));
    }
    const std::int64_t surfaces = R_Shadow_ScratchRound(world->num_surfaces);
    if (surfaces > r_shadow.scratch_maxsurfaces) {
        r_shadow.scratch_maxsurfaces = int(surfaces);
        R_Shadow_Realloc(&r_shadow.scratch_surfacepvs, surfaces / 8);
        R_Shadow_Realloc(&r_shadow.scratch_surfacelist, surfaces * std::int64_t(sizeof(int)));
        R_Shadow_Realloc(&r_shadow.scratch_surfacesides, surfaces);
    }
    const std::int64_t lighttris = R_Shadow_ScratchRound(world->surfmesh.num_triangles);
    // Shadows may be cast by a separate, differently sized mesh. Without one the render mesh
    // serves for both, so the two triangle counts are then equal.
    const std::int64_t shadowtris =
        world->brush.shadowmesh ? R_Shadow_ScratchRound(world->brush.shadowmesh->numtriangles) : lighttris;
    if (shadowtris > r_shadow.scratch_maxshadowtris) {
        r_shadow.scratch_maxshadowtris = int(shadowtris);
        R_Shadow_Realloc(&r_shadow.scratch_shadowtrispvs, shadowtris / 8);
    }
    if (lighttris > r_shadow.scratch_maxlighttris) {
        r_shadow.scratch_maxlighttris = int(lighttris);
        R_Shadow_Realloc(&r_shadow.scratch_lighttrispvs, lighttris / 8);
    }
}

// Appends a light, growing the pointer array when it is full: 0 to 1024, then doubling up to
// 65536. Returns 1 when the light was added and 0 when the list is at its limit.
int R_Shadow_AddLightToList(rt_light_t *rtlight)
{
    if (r_shadow.numlights >= r_shadow.maxlights) {
        const int grown = r_shadow.maxlights < 512 ? 1024 : std::min(r_shadow.maxlights * 2, 65536);
        // At 65536 the doubled size is cut back to 65536, which is no growth, so the light is
        // refused and the array stays as it is.
        if (grown <= r_shadow.maxlights)
            return 0;
        r_shadow.lights = static_cast<rt_light_t **>(
            Mem_Alloc(r_main_mempool, r_shadow.lights, std::size_t(grown) * sizeof(rt_light_t *)));
        r_shadow.maxlights = grown;
    }
    r_shadow.lights[r_shadow.numlights++] = rtlight;
    return 1;
}

// Compared with sums of squared colour components, not with the colour itself. For a grey-free
// example, a light of colour (1/1024, 0, 0) sits exactly on the limit, since its square is 2^-20.
static constexpr float R_SHADOW_MINLIGHT = 1.0f / 1048576;   // 2^-20

// A style outside the table counts as full brightness 1 instead of reading beyond the array. The
// intensity scale is applied in either case.
static float R_Shadow_StyleValue(int style)
{
    const float value = style >= 0 && style < R_MAXLIGHTSTYLES ? r_scene.style_brightness[std::size_t(style)] : 1;
    return value * r_shadow_lightintensityscale.value;
}

static void R_Shadow_SetCurrentColor(rt_light_t *rtlight)
{
    const float value = R_Shadow_StyleValue(rtlight->style);
    for (int i = 0; i < 3; ++i)
        rtlight->currentcolor[i] = rtlight->color[i] * value;
}

// Resets what the last frame left in the light. R_Shadow_CullAndSetupLight has many early returns,
// and a light rejected by any of them must show draw 0, no shadows and empty lists rather than
// pointers into old frame data.
static void R_Shadow_ClearFrameState(rt_light_t *l)
{
    l->draw = l->castshadows = 0;
    l->shadowmapsidesize = 0;
    l->cached_numlightentities = l->cached_numlightentities_noselfshadow = 0;
    l->cached_numshadowentities = l->cached_numshadowentities_noselfshadow = 0;
    l->cached_numsurfaces = 0;
    l->cached_lightentities = l->cached_lightentities_noselfshadow = nullptr;
    l->cached_shadowentities = l->cached_shadowentities_noselfshadow = nullptr;
    l->cached_shadowtrispvs = l->cached_lighttrispvs = nullptr;
    l->cached_surfacelist = nullptr;
}

// A compilation is tied to the shadow mode it was made for, so a shadow-casting light is compiled
// again when the mode differs. Lights without shadows keep theirs, and with the variable off
// nothing is compiled or freed.
static void R_Shadow_CompileIfNeeded(rt_light_t *rtlight)
{
    const int compile = r_shadow_realtime_world_compile.integer;
    if (rtlight->compiled && rtlight->shadow && rtlight->shadowmode != r_shadow.shadowmode && compile) {
        R_RTLight_FreeCompiled(rtlight);
        R_RTLight_Compile(rtlight);
    } else if (!rtlight->compiled && compile)
        R_RTLight_Compile(rtlight);
}

// What the world gives one light: from its compilation or the light query.
struct light_worlddata_t {
    int numleafs = 0;
    const int *leaflist = nullptr;
    const unsigned char *leafpvs = nullptr;
    int numsurfaces = 0;
    const int *surfacelist = nullptr;
    const unsigned char *shadowtrispvs = nullptr;
    const unsigned char *lighttrispvs = nullptr;
    bool queried = false;                  // from the light query, in scratch memory
};

// Prefers the stored compilation and otherwise asks the world. The query takes the light's cached
// box and culling planes, so the caller must have filled both before this call.
static light_worlddata_t R_Shadow_WorldData(rt_light_t *rtlight, model_t *world)
{
    light_worlddata_t w;
    if (rtlight->compiled && r_shadow_realtime_world_compile.integer) {
        w.numleafs = rtlight->static_numleafs;
        w.leaflist = rtlight->static_leaflist;
        w.leafpvs = rtlight->static_leafpvs;
        w.numsurfaces = rtlight->static_numsurfaces;
        w.surfacelist = rtlight->static_surfacelist;
        w.shadowtrispvs = rtlight->static_shadowtrispvs;
        w.lighttrispvs = rtlight->static_lighttrispvs;
    } else if (world && world->GetLightInfo) {
        world->GetLightInfo(r_scene.world_entity, rtlight->shadoworigin, rtlight->radius, rtlight->cached_cullmins,
                            rtlight->cached_cullmaxs, r_shadow.scratch_leaflist, r_shadow.scratch_leafpvs,
                            &w.numleafs, r_shadow.scratch_surfacelist, r_shadow.scratch_surfacepvs, &w.numsurfaces,
                            r_shadow.scratch_shadowtrispvs, r_shadow.scratch_lighttrispvs,
                            r_shadow.scratch_visitingleafpvs, rtlight->cached_numfrustumplanes,
                            rtlight->cached_frustumplanes, !rtlight->shadow);
        // The query was handed the cached box to work on, so the planes are computed again
        // afterwards, before any entity is tested against them.
        R_Shadow_ComputeCasterCullingPlanes(rtlight);
        w.leaflist = r_shadow.scratch_leaflist;
        w.leafpvs = r_shadow.scratch_leafpvs;
        w.surfacelist = r_shadow.scratch_surfacelist;
        w.shadowtrispvs = r_shadow.scratch_shadowtrispvs;
        w.lighttrispvs = r_shadow.scratch_lighttrispvs;
        w.queried = true;
    }
    return w;
}

// True as soon as one leaf the light reaches is visible in this view. Indexes outside the
// visibility array are skipped, and without visibility data the answer is no.
static bool R_Shadow_AnyLeafVisible(const light_worlddata_t &w)
{
    const unsigned char *visible = r_refdef.world_leaf_visible;
    if (!visible)
        return false;
    for (int i = 0; i < w.numleafs; ++i)
        if (w.leaflist[i] >= 0 && w.leaflist[i] < r_refdef.vis_leafs && visible[w.leaflist[i]])
            return true;
    return false;
}

// The entities one light collects, in the fixed lists, counted.
struct light_entities_t {
    int count[4] = {};
};

// Shadow volumes and maps read the casters' animated positions.
static void R_Shadow_AnimateCasters(const light_entities_t &e)
{
    for (int list : {LIST_SHADOW, LIST_SHADOW_NOSELF})
        for (int i = 0; i < e.count[list]; ++i)
            R_AnimCache_PrepareEntity(r_shadow_entitylists[list][i], 0, 0);
}

static void R_Shadow_ListEntity(light_entities_t *e, int list, render_entity_t *ent)
{
    // Past the list's size an entity gets neither light nor shadow.
    if (e->count[list] < R_SHADOW_MAXENTITYLIST)
        r_shadow_entitylists[list][e->count[list]++] = ent;
}

static void R_Shadow_ListShadowCaster(light_entities_t *e, const rt_light_t *rtlight, render_entity_t *ent)
{
    if (!ent->model->DrawShadowVolume)
        return;
    float origin[3];
    Mat4_GetOrigin(&ent->model_to_world, origin);
    // Squared distance between the entity's origin and the light: the limit of 0.1 below is a
    // distance of about 0.32 units. Written as a negated comparison, the test also rejects a NaN
    // distance.
    float d2 = 0;
    for (int i = 0; i < 3; ++i)
        d2 += (origin[i] - rtlight->shadoworigin[i]) * (origin[i] - rtlight->shadoworigin[i]);
    // A torch carrying its own light would only shadow everything around it.
    if (!(d2 > 0.1f))
        return;
    // Exterior models are grouped with the no-self-shadow casters even if that flag is not set on
    // them.
    const bool noself = ent->render_flags & (ENTFLAG_NOSELFSHADOW | ENTFLAG_EXTERIORMODEL);
    R_Shadow_ListEntity(e, noself ? LIST_SHADOW_NOSELF : LIST_SHADOW, ent);
}

// Inclusive on every side, so boxes that share only a face, an edge or a corner still count as
// touching.
static bool R_Shadow_BoxesTouch(const float amins[3], const float amaxs[3], const float bmins[3],
                                const float bmaxs[3])
{
    return amins[0] <= bmaxs[0] && amaxs[0] >= bmins[0] && amins[1] <= bmaxs[1] && amaxs[1] >= bmins[1] &&
           amins[2] <= bmaxs[2] && amaxs[2] >= bmins[2];
}

// Sorts the scene's entities into the four lists, with the cheap box and plane tests ahead of the
// leaf test. One entity can enter both a lit and a shadow list.
static void R_Shadow_CollectEntities(light_entities_t *e, const rt_light_t *rtlight, model_t *world,
                                     const unsigned char *leafpvs)
{
    const bool leaftest = world && world->brush.BoxTouchingLeafPVS && leafpvs;
    for (int i = 0; i < r_scene.entity_count; ++i) {
        render_entity_t *ent = r_scene.entity_list[i];
        if (!R_Shadow_BoxesTouch(ent->bounds_min, ent->bounds_max, rtlight->cached_cullmins,
                                 rtlight->cached_cullmaxs) ||
            R_IsBoxCulledByPlanes(ent->bounds_min, ent->bounds_max, rtlight->cached_numfrustumplanes,
                                  rtlight->cached_frustumplanes) ||
            !ent->model)
            continue;
        const std::uint32_t flags = ent->render_flags;
        // Being visible matters only for receiving light. A caster outside the view is kept,
        // because its shadow may still fall into it. The index is checked against the array's
        // capacity first, so entities beyond it count as not visible.
        const bool visible = r_refdef.entity_visible && i < r_refdef.vis_entity_capacity && r_refdef.entity_visible[i];
        const bool lit = visible && ent->model->DrawLight && (flags & ENTFLAG_LIGHT);
        if (!lit && !(flags & ENTFLAG_SHADOW))
            continue;
        // The box test can pass through walls, so the entity must also touch a leaf the light
        // reaches. Without world data or a leaf set this test is skipped and the entity is kept.
        if (leaftest && !world->brush.BoxTouchingLeafPVS(world, leafpvs, ent->bounds_min, ent->bounds_max))
            continue;
        if (lit)
            R_Shadow_ListEntity(e, (flags & ENTFLAG_NOSELFSHADOW) ? LIST_LIT_NOSELF : LIST_LIT, ent);
        if (flags & ENTFLAG_SHADOW)
            R_Shadow_ListShadowCaster(e, rtlight, ent);
    }
}

// Without a prepass, no-self-shadow entities stay apart only when both of
// their lists have entries; otherwise they join the ordinary lists.
static void R_Shadow_MergeNoSelfShadowLists(light_entities_t *e)
{
    // For example, 3 lit and 0 shadowing no-self-shadow entities are merged, leaving both separate
    // lists empty. With 3 and 2 they stay apart, unless the prepass is in use, which always
    // merges.
    if (e->count[LIST_LIT_NOSELF] && e->count[LIST_SHADOW_NOSELF] && !r_shadow.prepass_inuse)
        return;
    for (const auto &[to, from] : {std::pair{LIST_LIT, LIST_LIT_NOSELF}, std::pair{LIST_SHADOW, LIST_SHADOW_NOSELF}}) {
        // Merging goes through R_Shadow_ListEntity, so the size limit holds here too and entities
        // that no longer fit in the ordinary list are dropped.
        for (int i = 0; i < e->count[from]; ++i)
            R_Shadow_ListEntity(e, to, r_shadow_entitylists[from][i]);
        e->count[from] = 0;
    }
}

// An empty list is stored as a null pointer, so readers must go by the count.
static render_entity_t **R_Shadow_CopyList(const light_entities_t &e, int list)
{
    if (!e.count[list])
        return nullptr;
    return static_cast<render_entity_t **>(
        R_FrameData_CopyIn(std::size_t(e.count[list]) * sizeof(render_entity_t *), r_shadow_entitylists[list]));
}

// Moves the results out of storage that the next light overwrites. Must run after the merge, since
// it records the final counts.
static void R_Shadow_StoreLists(rt_light_t *rtlight, const light_entities_t &e, const light_worlddata_t &w,
                                const model_t *world)
{
    rtlight->cached_numlightentities = e.count[LIST_LIT];
    rtlight->cached_numlightentities_noselfshadow = e.count[LIST_LIT_NOSELF];
    rtlight->cached_numshadowentities = e.count[LIST_SHADOW];
    rtlight->cached_numshadowentities_noselfshadow = e.count[LIST_SHADOW_NOSELF];
    rtlight->cached_numsurfaces = w.numsurfaces;
    rtlight->cached_lightentities = R_Shadow_CopyList(e, LIST_LIT);
    rtlight->cached_lightentities_noselfshadow = R_Shadow_CopyList(e, LIST_LIT_NOSELF);
    rtlight->cached_shadowentities = R_Shadow_CopyList(e, LIST_SHADOW);
    rtlight->cached_shadowentities_noselfshadow = R_Shadow_CopyList(e, LIST_SHADOW_NOSELF);
    // Compiled data belongs to the light and outlives the frame, so it is pointed to and not
    // copied. The casts only fit the field types: nothing may be written or freed through these
    // pointers.
    if (!w.queried) {
        rtlight->cached_shadowtrispvs = const_cast<unsigned char *>(w.shadowtrispvs);
        rtlight->cached_lighttrispvs = const_cast<unsigned char *>(w.lighttrispvs);
        rtlight->cached_surfacelist = const_cast<int *>(w.surfacelist);
        return;
    }
    const std::size_t lighttris = std::size_t(world->surfmesh.num_triangles);
    const std::size_t shadowtris = world->brush.shadowmesh ? std::size_t(world->brush.shadowmesh->numtriangles) : lighttris;
    // Triangle sets hold one bit per triangle, rounded up to whole bytes: 13 triangles take (13 +
    // 7) >> 3 = 2 bytes.
    rtlight->cached_shadowtrispvs =
        static_cast<unsigned char *>(R_FrameData_CopyIn((shadowtris + 7) >> 3, w.shadowtrispvs));
    rtlight->cached_lighttrispvs = static_cast<unsigned char *>(R_FrameData_CopyIn((lighttris + 7) >> 3, w.lighttrispvs));
    rtlight->cached_surfacelist =
        static_cast<int *>(R_FrameData_CopyIn(std::size_t(w.numsurfaces) * sizeof(int), w.surfacelist));
}

// The occlusion trace, at most once a frame: a light stays seen for the
// delay after a trace last reached its box. A light never seen traces with
// the temporary sample count.
bool R_Shadow_TraceVisible(rt_light_t *rtlight)
{
    if (!r_shadow_culllights_trace.integer)
        return true;
    // A stored time equal to the current one means a trace already reached the light this frame,
    // so no further one is made. Only a successful trace moves the timer; a miss leaves the time
    // of the last hit.
    if (rtlight->trace_timer != host.realtime) {
        const int samples = rtlight->trace_timer == 0 ? r_shadow_culllights_trace_tempsamples.integer
                                                      : r_shadow_culllights_trace_samples.integer;
        if (R_TraceBoxVisibility(samples, r_refdef.view.eye, rtlight->cullmins, rtlight->cullmaxs,
                                 r_shadow_culllights_trace_eyejitter.value, r_shadow_culllights_trace_enlarge.value))
            rtlight->trace_timer = host.realtime;
    }
    // With a delay of 1 and a last hit at time 10, the light still passes at 10.8 even if every
    // trace since has missed, and is culled at 11.2. This keeps lights from flickering when sparse
    // samples miss.
    return !(host.realtime - rtlight->trace_timer > r_shadow_culllights_trace_delay.value);
}

// Picks the side of one shadow-map face from the light's radius and its distance from the eye,
// measured to the nearest point of the cached box. An eye inside the box has distance 0 and gets
// full size.
int R_Shadow_ShadowMapSideSize(const rt_light_t *rtlight, const float eye[3])
{
    double d2 = 0;
    for (int i = 0; i < 3; ++i) {
        const double nearest = std::min(std::max(eye[i], rtlight->cached_cullmins[i]), rtlight->cached_cullmaxs[i]);
        d2 += (nearest - eye[i]) * (nearest - eye[i]);
    }
    // Distance is counted in light radii, and only beyond one radius does the size shrink, by its
    // square root. With precision 1, radius 400 and the box 1600 units away, d is 4 and the size
    // is 400 / 2 = 200.
    const double d = std::sqrt(d2) / rtlight->radius;
    const double size =
        std::trunc(r_shadow_shadowmapping_precision.value * rtlight->radius / std::sqrt(std::max(1.0, d)));
    // Limited while still floating point: a huge or NaN radius is no int.
    const int minsize = r_shadow_shadowmapping_minsize.integer;
    // The negated comparison sends NaN to the minimum, and anything at or over the maximum is
    // caught before the conversion to int.
    const int s = !(size >= minsize) ? minsize : size >= r_shadow.maxsidesize ? r_shadow.maxsidesize : int(size);
    return s < r_shadow.border ? r_shadow.border : std::min(s, r_shadow.maxsidesize);
}

// Prepares one light for the frame. Tests run roughly from cheap to costly, and each early return
// leaves draw at 0. Only a light that passes them all gets draw set and its lists stored.
void R_Shadow_CullAndSetupLight(rt_light_t *rtlight)
{
    R_Shadow_ClearFrameState(rtlight);
    const float *c = rtlight->color;
    // Uses the base colour, not the styled one, so a static light whose style is momentarily dark
    // still gets compiled.
    const float e = (rtlight->ambientscale + rtlight->diffusescale + rtlight->specularscale) *
                    (c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    if (rtlight->isstatic && e >= R_SHADOW_MINLIGHT)
        R_Shadow_CompileIfNeeded(rtlight);
    rtlight->currentcubemap = rtlight->cubemapname[0] ? R_LoadCubemapFaces(rtlight->cubemapname) : r_texture_whitecube;
    R_Shadow_SetCurrentColor(rtlight);
    const float *cc = rtlight->currentcolor;
    if (cc[0] * cc[0] + cc[1] * cc[1] + cc[2] * cc[2] < R_SHADOW_MINLIGHT || e < R_SHADOW_MINLIGHT)
        return;
    model_t *world = r_scene.world_model;
    if (r_shadow_culllights_pvs.integer && world && world->brush.BoxTouchingVisibleLeafs &&
        r_refdef.world_leaf_visible &&
        !world->brush.BoxTouchingVisibleLeafs(world, r_refdef.world_leaf_visible, rtlight->cullmins,
                                              rtlight->cullmaxs))
        return;
    if (!R_Shadow_TraceVisible(rtlight) || R_View_IsBoxCulled(rtlight->cullmins, rtlight->cullmaxs))
        return;
    // The cached box starts as the light's full box and is what the world query and the entity
    // tests use. It has to be set before the planes and the query below.
    std::copy_n(rtlight->cullmins, 3, rtlight->cached_cullmins);
    std::copy_n(rtlight->cullmaxs, 3, rtlight->cached_cullmaxs);
    R_Shadow_ComputeCasterCullingPlanes(rtlight);
    // In this mode such lights are not drawn directly. They leave here with draw 0, but with their
    // current colour, box and planes already set.
    if (r_shadow_bouncegrid.integer == 2 && (rtlight->isstatic || !r_shadow_bouncegrid_static.integer))
        return;
    const light_worlddata_t w = R_Shadow_WorldData(rtlight, world);
    // The box is tested once more after a query, since the query works on the cached box and the
    // first test used the full one.
    if (w.queried && R_View_IsBoxCulled(rtlight->cached_cullmins, rtlight->cached_cullmaxs))
        return;
    // A light with no leafs at all is not rejected here, so one without world data can still light
    // entities.
    if (w.numleafs > 0 && !R_Shadow_AnyLeafVisible(w))
        return;
    light_entities_t ents;
    R_Shadow_CollectEntities(&ents, rtlight, world, w.leafpvs);
    // With neither a surface nor an entity to light, there is nothing to draw. Casters alone do
    // not keep a light.
    if (!w.numsurfaces && !ents.count[LIST_LIT] && !ents.count[LIST_LIT_NOSELF])
        return;
    ++r_refdef.counters[R_COUNTER_LIGHTS];
    rtlight->draw = 1;
    const int shadowson = rtlight->isstatic ? r_scene.world_light_shadows_on : r_scene.dynamic_light_shadows_on;
    // Shadows need a possible caster, the light's own flag and the scene's switch for its kind,
    // static or dynamic.
    rtlight->castshadows =
        (w.numsurfaces || ents.count[LIST_SHADOW] || ents.count[LIST_SHADOW_NOSELF]) && rtlight->shadow && shadowson;
    // Casters are animated only once it is certain they are needed. Otherwise their counts are
    // cleared before the merge, which then also folds the no-self-shadow receivers into the
    // ordinary list.
    if (rtlight->castshadows)
        R_Shadow_AnimateCasters(ents);
    else
        ents.count[LIST_SHADOW] = ents.count[LIST_SHADOW_NOSELF] = 0;
    R_Shadow_MergeNoSelfShadowLists(&ents);
    R_Shadow_StoreLists(rtlight, ents, w, world);
    if (r_shadow.shadowmode == 1)
        rtlight->shadowmapsidesize = R_Shadow_ShadowMapSideSize(rtlight, r_refdef.view.eye);
}

// Places every shadow-casting light in the atlas, starting over with halved sizes until all fit,
// for at most 16 passes. Returns the number of passes used, which is 1 when everything fits at
// full size.
int R_Shadow_PackAtlas()
{
    for (int pass = 0; pass < 16; ++pass) {
        Mod_AllocLightmap_Reset(&r_shadow.atlas);
        // The model-shadow block goes first, so it lands at the atlas's corner.
        if (const int m = r_shadow.modelshadow_side)
            Mod_AllocLightmap_Block(&r_shadow.atlas, m, m, &r_shadow.modelshadow_position[0],
                                    &r_shadow.modelshadow_position[1]);
        if (!r_shadow.numlights)
            return pass + 1;
        int failures = 0;
        for (int i = 0; i < r_shadow.numlights; ++i) {
            rt_light_t *l = r_shadow.lights[i];
            if (!l->castshadows)
                continue;
            // Pass 2 turns a side of 200 into 50. Shrinking stops at the border size, so after
            // many passes all blocks may be equally small.
            int side = l->shadowmapsidesize >> pass;
            side = side >= r_shadow.texturesize ? r_shadow.texturesize : std::max(side, r_shadow.border);
            // A block holds six square tiles, two across and three down, or twice that width when
            // there are separate no-self-shadow casters. A side of 50 thus needs 100 by 150 or 200
            // by 150.
            const int width = side * (l->cached_numshadowentities_noselfshadow ? 4 : 2);
            if (Mod_AllocLightmap_Block(&r_shadow.atlas, width, side * 3, &l->shadowmapatlasposition[0],
                                        &l->shadowmapatlasposition[1]))
                l->shadowmapatlassidesize = side;
            else {
                // A side of 0 marks a light without a place. After the last pass it can remain so,
                // and the packing still returns 16.
                l->shadowmapatlassidesize = 0;
                ++failures;
            }
        }
        if (!failures)
            return pass + 1;
    }
    return 16;
}

// The light is listed even if it was culled, so readers of the list must check draw.
static void R_Shadow_PrepareAndList(rt_light_t *rtlight)
{
    R_Shadow_CullAndSetupLight(rtlight);
    R_Shadow_AddLightToList(rtlight);
}

// A world light is used only if its flags include the current mode, real-time or normal. Slots in
// the range can be empty, hence the null check.
static void R_Shadow_ListWorldLights()
{
    const int mode = r_scene.world_lights_on ? LIGHTFLAG_REALTIMEMODE : LIGHTFLAG_NORMALMODE;
    for (std::size_t i = 0, range = R_Shadow_WorldLightRange(); i < range; ++i)
        if (world_light_t *light = R_Shadow_WorldLightAt(i); light && (light->flags & mode))
            R_Shadow_PrepareAndList(&light->rtlight);
}

static void R_Shadow_ListSceneLights()
{
    for (int i = 0; i < r_scene.light_count; ++i) {
        // With dynamic lights off, flash blending still needs the styled colour, so only that is
        // computed and the light is not listed.
        if (r_scene.dynamic_lights_on)
            R_Shadow_PrepareAndList(r_scene.light_list[i]);
        else if (gl_flashblend.integer)
            R_Shadow_SetCurrentColor(r_scene.light_list[i]);
    }
}

// Each sprite is queued with its light as user data, so the light must still exist when the queue
// is drawn. The cursor is hidden while it is locked.
static void R_Shadow_QueueEditorSprites()
{
    for (std::size_t i = 0, range = R_Shadow_WorldLightRange(); i < range; ++i)
        if (world_light_t *light = R_Shadow_WorldLightAt(i))
            MeshQueue_QueueTransparentDraw(1, light->origin, R_EditLights_DrawLightSprite, light, 0, &light->rtlight);
    if (!r_editlights_lockcursor)
        MeshQueue_QueueTransparentDraw(1, r_editlights_cursorlocation, R_EditLights_DrawCursorSprite, nullptr, 0,
                                       nullptr);
}

// The frame's entry point for lights. Order matters: shadow mode first, since the prepass depends
// on it, then the scratch that world queries write to, then the lights, and the atlas last, once
// every side size is known.
void R_Shadow_SetupFrameLights(int fbo, rtexture_t *depthtexture, rtexture_t *colortexture)
{
    if (R_Shadow_SettingsChanged())
        R_Shadow_SelectShadowMode();
    r_shadow.fbo = fbo;
    r_shadow.fbo_depthtexture = depthtexture;
    r_shadow.fbo_colortexture = colortexture;
    R_Shadow_UpdatePrepass();
    // Without a world only the scene's own lights are prepared.
    model_t *world = r_scene.world_model;
    if (world)
        R_Shadow_GrowWorldScratch(world);
    // Only the count is reset; the array keeps its capacity from earlier frames.
    r_shadow.numlights = 0;
    if (world)
        R_Shadow_ListWorldLights();
    R_Shadow_ListSceneLights();
    // Debugging one light discards the list just built, the scene's lights included, and prepares
    // that world light again as the only entry. Without a world or a light at that index the list
    // stays empty.
    if (r_shadow_debuglight.integer >= 0) {
        r_shadow.numlights = 0;
        if (world_light_t *light = world ? R_Shadow_WorldLightAt(std::size_t(r_shadow_debuglight.integer)) : nullptr)
            R_Shadow_PrepareAndList(&light->rtlight);
    }
    if (r_shadow.shadowmode == 1)
        R_Shadow_PackAtlas();
    if (r_editlights.integer)
        R_Shadow_QueueEditorSprites();
}
