// r_shadow_maps.cpp - the shadow-map pass: every shadowed light's visible,
// lit cube sides rendered into its block of the atlas.
#include "render/r_shadow_maps.h"

#include <cmath>
#include <cstdint>

#include "core/matrixlib.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_framebuffer.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_targets.h"
#include "gfx/gl_backend_texunits.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_viewport.h"
#include "gfx/gl_entry.h"
#include "gfx/gl_textures.h"
#include "models/model_mesh.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_main_cvars.h"
#include "render/r_scene.h"
#include "render/r_shader_generic.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_shadow_lightdraw.h"
#include "render/r_shadow_lightmode.h"
#include "render/r_shadow_lightpass.h"
#include "render/r_shadow_model.h"
#include "render/r_shadow_sidemask.h"
#include "render/r_surfstate.h"
#include "sound/snd_main.h"

// The side being drawn, stored by R_Shadow_SetupShadowMapSide and read by
// R_Shadow_DrawWorldShadowMap to pick the triangles of that side.
constinit int r_shadow_shadowmapside = 0;

namespace {

// The masks of the current light's shadow entities, then its no-self-shadow ones.
unsigned char r_shadow_entitysides[R_SHADOW_MAXENTITYLIST];
// Both arrays run parallel to the light's cached entity lists, one byte of six side bits per
// entity. R_Shadow_LightSides refills them for each light, so they hold only until the next one,
// and neither list may be longer than R_SHADOW_MAXENTITYLIST.
unsigned char r_shadow_entitysides_noselfshadow[R_SHADOW_MAXENTITYLIST];

// The VSDCT's one texel per face, +X to -Z: the cell a direction lands in.
constexpr unsigned char r_shadow_vsdct_texels[6][4] = {
    {255, 0, 51, 51}, {255, 0, 153, 51}, {0, 255, 51, 153}, {0, 255, 153, 153}, {0, 0, 51, 255}, {0, 0, 153, 255},
};

// The COMP types go with a sampler that does the depth comparison itself, the RAW ones with plain
// depth reads. Depth bits below 24 fall back to the 16-bit formats.
int R_Shadow_AtlasDepthType()
{
    if (r_shadow.depthbits >= 24)
        return r_shadow.shadowsampler ? TEXTYPE_SHADOWMAP24_COMP : TEXTYPE_SHADOWMAP24_RAW;
    return r_shadow.shadowsampler ? TEXTYPE_SHADOWMAP16_COMP : TEXTYPE_SHADOWMAP16_RAW;
}

void R_Shadow_CreateAtlasTargets()
{
    const int size = r_shadow.texturesize;
    // On this path the depth texture is the only attachment and atlas_depthbuffer is not set.
    // R_Shadow_AtlasEncodesDepthInColour relies on that pointer to tell the two layouts apart.
    if (r_shadow.usedepthtextures) {
        r_shadow.atlas_texture = R_LoadTextureShadowMap2D(r_shadow.texturepool, "shadowmap", size, size,
                                                          R_Shadow_AtlasDepthType(), r_shadow.shadowsampler != 0);
        r_shadow.atlas_fbo = R_Mesh_CreateFramebufferObject(r_shadow.atlas_texture, nullptr, nullptr, nullptr,
                                                            nullptr);
        return;
    }
    // Depth encoded in colour, beside a depth render buffer.
    r_shadow.atlas_texture = R_LoadTexture2D(r_shadow.texturepool, "shadowmaprendertarget", size, size, nullptr,
                                             TEXTYPE_COLORBUFFER, TEXF_RENDERTARGET | TEXF_NEAREST | TEXF_CLAMP |
                                                                      TEXF_ALPHA,
                                             -1, nullptr);
    r_shadow.atlas_depthbuffer = R_LoadTextureRenderBuffer(
        r_shadow.texturepool, "shadowmap", size, size,
        r_shadow.depthbits >= 24 ? TEXTYPE_DEPTHBUFFER24 : TEXTYPE_DEPTHBUFFER16);
    r_shadow.atlas_fbo = R_Mesh_CreateFramebufferObject(r_shadow.atlas_depthbuffer, r_shadow.atlas_texture, nullptr,
                                                        nullptr, nullptr);
}

void R_Shadow_CreateVSDCT()
{
    // One texel per face with nearest filtering, so a lookup returns a face's entry unblended with
    // its neighbours.
    r_shadow.vsdct_texture = R_LoadTextureCubeMap(r_shadow.texturepool, "shadowmapvsdct", 1,
                                                  &r_shadow_vsdct_texels[0][0], TEXTYPE_RGBA,
                                                  TEXF_ALPHA | TEXF_CLAMP | TEXF_NEAREST, -1, nullptr);
}

bool R_Shadow_AtlasEncodesDepthInColour()
{
    return r_shadow.atlas_depthbuffer != nullptr;
}

// Colour writes are on in all four channels when depth is encoded in colour, and off when the
// atlas is a depth texture and has no colour attachment.
void R_Shadow_ApplySideColourMask()
{
    const int on = R_Shadow_AtlasEncodesDepthInColour();
    GL_ColorMask(on, on, on, on);
}

// Render mode 14 with the atlas bound and the depth shader set.
void R_Shadow_EnterShadowMapMode()
{
    // Records that the mode is entered, so R_Shadow_SetupShadowMapSide can skip this setup while
    // sides follow one another.
    r_shadow.rendermode = LIGHTRENDERMODE_SHADOWMAP2D;
    R_Mesh_ResetTextureState();
    // The reset binds the frame's own target, turns depth writes off and sets the surface polygon
    // offset, so the atlas binding and the settings below must come after it.
    R_Shadow_ResetRenderState();
    if (R_Shadow_AtlasEncodesDepthInColour())
        R_Mesh_SetRenderTargets(r_shadow.atlas_fbo, r_shadow.atlas_depthbuffer, r_shadow.atlas_texture, nullptr,
                                nullptr, nullptr);
    else
        R_Mesh_SetRenderTargets(r_shadow.atlas_fbo, r_shadow.atlas_texture, nullptr, nullptr, nullptr, nullptr);
    R_SetupShader_DepthOrShadow(false, R_Shadow_AtlasEncodesDepthInColour(), false);
    GL_PolygonOffset(r_shadow_shadowmapping_polygonfactor.value, r_shadow_shadowmapping_polygonoffset.value);
    GL_DepthMask(true);
    GL_DepthTest(true);
}

// The plane distance the view's culling uses: axial planes by coordinate.
float R_Shadow_PlaneDistance(const plane_t &p, const float v[3])
{
    // An axial plane's normal is a unit vector along one axis, so the dot product is just that
    // coordinate.
    if (p.type < 3)
        return v[p.type] - p.dist;
    return p.normal[0] * v[0] + p.normal[1] * v[1] + p.normal[2] * v[2] - p.dist;
}

int R_Shadow_SideBit(int axis, bool positive)
{
    // Positive sides take the even bits and negative ones the odd: +X is 1, -X is 2, +Y is 4, and
    // -Z is 1 << 5 = 32.
    return 1 << (axis * 2 + (positive ? 0 : 1));
}

// Removes the sides a frustum plane's light-space normal n faces away from;
// flip takes the opposite signs (the far plane seen from beyond it).
int R_Shadow_CullSidesByNormal(int mask, const float n[3], float t, bool flip)
{
    for (int axis = 0; axis < 3; ++axis) {
        // A side can go only if its whole pyramid lies behind the plane, which needs the normal to
        // lean far enough along the axis. With no border t is 2/3 of the squared length: for n =
        // (-0.9, 0, 0.436), 0.81 exceeds 0.667 and +X is removed, while 0.19 keeps both Z sides.
        if (n[axis] * n[axis] <= t)
            continue;
        const bool positive = flip ? n[axis] >= 0 : n[axis] < 0;   // remove the + side
        mask &= ~R_Shadow_SideBit(axis, positive);
    }
    return mask;
}

// The six pair masks of the view origin p: a sum and a difference mask per
// axis pair, each starting with both sides of the third axis.
struct sidepairs_t {
    int sum[3], diff[3];
};

// Each row names the two axes compared and then the third, whose sides that comparison says
// nothing about.
constexpr int r_shadow_pairaxes[3][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}};   // a, c, third

// The planes a = -c and a = c separate neighbouring cube sides, so the signs of the sum and the
// difference tell which sides a point can be in. For p = (3, 1, 0) the X/Y pair gives 53 and 57,
// which share +X and both Z sides. Intersected with the other two pairs, 7 and 13, only +X is
// left.
sidepairs_t R_Shadow_OriginPairMasks(const float p[3], float bias)
{
    sidepairs_t m;
    for (int i = 0; i < 3; ++i) {
        const int a = r_shadow_pairaxes[i][0], c = r_shadow_pairaxes[i][1], z = r_shadow_pairaxes[i][2];
        const int third = R_Shadow_SideBit(z, true) | R_Shadow_SideBit(z, false);
        const float s = p[a] + p[c], d = p[a] - p[c];
        // A point close to a dividing plane falls in the border overlap of both sides, so the pair
        // then rules nothing out. The same goes for the difference.
        m.sum[i] = std::fabs(s) <= bias * std::fabs(d)
                       ? R_SHADOW_ALLSIDES
                       : third | R_Shadow_SideBit(a, s >= 0) | R_Shadow_SideBit(c, s >= 0);
        m.diff[i] = std::fabs(d) <= bias * std::fabs(s)
                        ? R_SHADOW_ALLSIDES
                        : third | R_Shadow_SideBit(a, d >= 0) | R_Shadow_SideBit(c, !(d >= 0));
    }
    return m;
}

// Adds the sides that a view ray along q can cross into. Moving by (-5, 0, 0) lowers the X/Y sum,
// so -X and -Y join the sum mask, and lowers the difference, so -X and +Y join the other. A zero
// sum or difference runs parallel to the dividing plane and adds nothing.
void R_Shadow_AddCornerToPairMasks(sidepairs_t *m, const float q[3])
{
    for (int i = 0; i < 3; ++i) {
        const int a = r_shadow_pairaxes[i][0], c = r_shadow_pairaxes[i][1];
        const float s = q[a] + q[c], d = q[a] - q[c];
        if (s != 0)
            m->sum[i] |= R_Shadow_SideBit(a, s > 0) | R_Shadow_SideBit(c, s > 0);
        if (d != 0)
            m->diff[i] |= R_Shadow_SideBit(a, d > 0) | R_Shadow_SideBit(c, !(d > 0));
    }
}

void R_Shadow_LightSpaceDirection(const mat4_t *m, const float in[3], float out[3])
{
    // Uses only the 3x3 part of the matrix. The translation is left out because the input is a
    // direction, not a point.
    for (int i = 0; i < 3; ++i)
        out[i] = m->m[i][0] * in[0] + m->m[i][1] * in[1] + m->m[i][2] * in[2];
}

// Receivers, casters and each shadow entity's stored mask for one light;
// gives the sides to render.
int R_Shadow_LightSides(rt_light_t *rtlight, const mat4_t *absolute, float bias)
{
    int receivers = 0, casters = 0;
    // The same test is repeated in R_Shadow_RenderLightBlock and R_Shadow_DrawWorldShadowMap. All
    // three have to agree, because it decides whether the per-surface masks are filled in for this
    // light.
    const bool compiled = rtlight->compiled && r_shadow_realtime_world_compile.integer &&
                          r_shadow_realtime_world_compileshadow.integer;
    if (rtlight->cached_numsurfaces && compiled) {
        receivers = rtlight->static_shadowmap_receivers;
        casters = rtlight->static_shadowmap_casters;
    } else if (rtlight->cached_numsurfaces) {
        const model_t *world = r_scene.world_model;
        for (int i = 0; i < rtlight->cached_numsurfaces; ++i) {
            const model_surface_t &s = world->data_surfaces[rtlight->cached_surfacelist[i]];
            const int mask = R_Shadow_BoxSideMask(s.mins, s.maxs, &rtlight->matrix_worldtolight, absolute, bias);
            // Indexed by position in the light's surface list, not by the surface's number in the
            // world model.
            r_shadow.scratch_surfacesides[i] = static_cast<unsigned char>(mask);
            receivers |= mask;
        }
        // Without compiled masks the same world surfaces both cast and receive.
        casters = receivers;
    }
    for (render_entity_t **list : {rtlight->cached_lightentities, rtlight->cached_lightentities_noselfshadow}) {
        const int count = list == rtlight->cached_lightentities ? rtlight->cached_numlightentities
                                                                : rtlight->cached_numlightentities_noselfshadow;
        // Stops once all six sides are set, since further boxes can add nothing. The caster loops
        // below can't stop early, because each entity's own mask is needed when drawing.
        for (int i = 0; i < count && receivers != R_SHADOW_ALLSIDES; ++i)
            receivers |= R_Shadow_BoxSideMask(list[i]->bounds_min, list[i]->bounds_max,
                                              &rtlight->matrix_worldtolight, absolute, bias);
    }
    // Shadows on sides that the view can't reach would not be seen, so those receivers are
    // dropped.
    receivers &= R_Shadow_ViewSideMask(rtlight, rtlight->shadowmapatlassidesize, r_shadow.border);
    // Leaves the entity masks of an earlier light in place. They go unread, as a result of 0 makes
    // the block drawing skip all six sides.
    if (!receivers)
        return 0;
    for (int i = 0; i < rtlight->cached_numshadowentities; ++i) {
        const render_entity_t *e = rtlight->cached_shadowentities[i];
        r_shadow_entitysides[i] = static_cast<unsigned char>(
            R_Shadow_BoxSideMask(e->bounds_min, e->bounds_max, &rtlight->matrix_worldtolight, absolute, bias));
        casters |= r_shadow_entitysides[i];
    }
    for (int i = 0; i < rtlight->cached_numshadowentities_noselfshadow; ++i) {
        const render_entity_t *e = rtlight->cached_shadowentities_noselfshadow[i];
        r_shadow_entitysides_noselfshadow[i] = static_cast<unsigned char>(
            R_Shadow_BoxSideMask(e->bounds_min, e->bounds_max, &rtlight->matrix_worldtolight, absolute, bias));
        casters |= r_shadow_entitysides_noselfshadow[i];
    }
    // A side is drawn only if something casts in it and something visible receives there: casters
    // 3 and receivers 6 leave 2, the -X side alone. Skipped sides keep the cleared depth of 1.
    return casters & receivers;
}

// One block of a light's sides: the world, the shadow entities of each side
// and, outside the second block, the no-self-shadow ones.
void R_Shadow_RenderLightBlock(rt_light_t *rtlight, int sides, int blockx, bool withnoselfshadow)
{
    const int size = rtlight->shadowmapatlassidesize;
    const int blocky = rtlight->shadowmapatlasposition[1];
    // Null for compiled lights, whose surfaces were not given masks in R_Shadow_LightSides. The
    // scratch array would then hold another light's values.
    const unsigned char *surfacesides =
        rtlight->compiled && r_shadow_realtime_world_compile.integer && r_shadow_realtime_world_compileshadow.integer
            ? nullptr
            : r_shadow.scratch_surfacesides;
    for (int side = 0; side < 6; ++side) {
        if (!(sides & (1 << side)))
            continue;
        R_Shadow_SetupShadowMapSide(side, size, blockx, blocky);
        if (rtlight->cached_numsurfaces)
            R_Shadow_DrawWorldShadowMap(rtlight->cached_numsurfaces, rtlight->cached_surfacelist, surfacesides);
        for (int i = 0; i < rtlight->cached_numshadowentities; ++i)
            if (r_shadow_entitysides[i] & (1 << side))
                R_Shadow_DrawEntityShadow(rtlight->cached_shadowentities[i]);
        // The second block leaves these casters out, so that receivers sampling it are not
        // shadowed by them.
        if (!withnoselfshadow)
            continue;
        for (int i = 0; i < rtlight->cached_numshadowentities_noselfshadow; ++i)
            if (r_shadow_entitysides_noselfshadow[i] & (1 << side))
                R_Shadow_DrawEntityShadow(rtlight->cached_shadowentities_noselfshadow[i]);
    }
}

// Works out the sides worth drawing, then draws one or two blocks. The atlas position and side
// size must already be assigned to the light.
void R_Shadow_RenderLightShadowMap(rt_light_t *rtlight)
{
    const int size = rtlight->shadowmapatlassidesize;
    // A side no wider than its border has no room to project into: such a
    // light is drawn as one without atlas space.
    if (size <= r_shadow.border) {
        // R_Shadow_RenderLight reads this flag later and draws the light without shadows.
        rtlight->castshadows = 0;
        return;
    }
    if (!R_Shadow_SetupLightScissor(rtlight))
        return;
    if (r_scene.sound_between_passes)
        S_ExtraUpdate();
    R_Shadow_SetCurrentLight(rtlight);
    // With every entry made positive, the matrix serves the box tests as a companion to the real
    // one.
    mat4_t absolute = rtlight->matrix_worldtolight;
    Mat4_Abs(&absolute);
    // The border as a share of the rest of the side, for example 4 / 508, about 0.008 for a side
    // of 512. It widens each side's region so that casters in the border texels are kept.
    const float bias = float(r_shadow.border) / float(size - r_shadow.border);
    const int sides = R_Shadow_LightSides(rtlight, &absolute, bias);
    const int blockx = rtlight->shadowmapatlasposition[0];
    R_Shadow_RenderLightBlock(rtlight, sides, blockx, true);
    // A second block is needed only if some casters have to be left out. With a side of 256 and
    // the light at x 512 it starts at x 1024, the offset R_Shadow_SetShadowMapSampling adds.
    if (rtlight->cached_numshadowentities_noselfshadow)
        R_Shadow_RenderLightBlock(rtlight, sides, blockx + 2 * size, false);
}

} // namespace

// Starts from all six sides and only ever removes some, first by the view's planes and then by the
// region that the view's corner rays span. Keeping a side too many costs drawing time, while
// losing one would lose visible shadows.
int R_Shadow_ViewSideMask(const rt_light_t *rtlight, int size, int border)
{
    const render_view_t &view = r_refdef.view;
    const mat4_t *toworld = &rtlight->matrix_lighttoworld;
    // The translation column of the light-to-world matrix is the light's origin.
    const float o[3] = {toworld->m[0][3], toworld->m[1][3], toworld->m[2][3]};
    const float k = float(size - 2 * border) / float(size);
    // The squared share of its length a normal needs along an axis before the side's whole
    // pyramid, border included, is behind the plane. For size 512 and border 4, k is about 0.984
    // and the limit 0.674, a little above the 2/3 of a side without border.
    const float scale = 2 / (k * k + 2);
    int mask = R_SHADOW_ALLSIDES;
    for (int i = 0; i < 5; ++i) {
        // A plane can rule out sides only if the light is behind it by at least 1/32 unit.
        // Otherwise every side may still reach into the view.
        if (R_Shadow_PlaneDistance(view.planes[i], o) > -0.03125f)
            continue;
        float n[3];
        R_Shadow_LightSpaceDirection(&rtlight->matrix_worldtolight, view.planes[i].normal, n);
        mask = R_Shadow_CullSidesByNormal(mask, n, scale * (n[0] * n[0] + n[1] * n[1] + n[2] * n[2]), false);
    }
    // The far limit is measured from planes[4], at the depth of the clip range. A light beyond it
    // can drop the sides that point further away, hence the flipped signs.
    if (R_Shadow_PlaneDistance(view.planes[4], o) >= float(r_refdef.far_clip - r_refdef.near_clip + 0.03125)) {
        float n[3];
        R_Shadow_LightSpaceDirection(&rtlight->matrix_worldtolight, view.planes[4].normal, n);
        mask = R_Shadow_CullSidesByNormal(mask, n, scale * (n[0] * n[0] + n[1] * n[1] + n[2] * n[2]), true);
    }
    float p[3];
    Mat4_TransformPoint(&rtlight->matrix_worldtolight, view.eye, p);
    sidepairs_t pairs = R_Shadow_OriginPairMasks(p, float(border) / float(size - border));
    for (const vec3_t &corner : view.corners) {
        float q[3];
        Mat4_TransformPoint(&rtlight->matrix_worldtolight, corner, q);
        // Makes the corner relative to the eye, because the pair masks are extended by ray
        // directions, not by points.
        for (int i = 0; i < 3; ++i)
            q[i] -= p[i];
        R_Shadow_AddCornerToPairMasks(&pairs, q);
    }
    // A side has to survive all six pair masks, as each one only excludes sides of its own two
    // axes.
    for (int i = 0; i < 3; ++i)
        mask &= pairs.sum[i] & pairs.diff[i];
    return mask;
}

void R_Shadow_SetupShadowMapTargets()
{
    // Both textures are created on first use and kept while their pointers stay set.
    if (!r_shadow.atlas_texture && r_shadow.shadowmode == 1)
        R_Shadow_CreateAtlasTargets();
    if (r_shadow.vsdct && !r_shadow.vsdct_texture)
        R_Shadow_CreateVSDCT();
    R_Shadow_EnterShadowMapMode();
    const int size = r_shadow.texturesize;
    r_viewport_t viewport;
    mat4_t identity;
    Mat4_SetIdentity(&identity);
    // Viewport and scissor cover the whole atlas, because the mode entry left the last light's
    // scissor in force and would have limited the clear to it.
    R_Viewport_InitOrtho(&viewport, &identity, 0, 0, size, size, 0, 0, 1, 1, 0.001f, 1.0f, nullptr);
    R_SetViewport(&viewport);
    GL_Scissor(0, 0, size, size);
    // A clear also obeys the colour mask, so all channels must be open before it when colour holds
    // the depth.
    R_Shadow_ApplySideColourMask();
    GL_CullFace(r_refdef.view.cull_normal);
    static constexpr float white[4] = {1, 1, 1, 1};
    if (R_Shadow_AtlasEncodesDepthInColour())
        GL_Clear(GL_DEPTH_BUFFER_BIT | GL_COLOR_BUFFER_BIT, white, 1.0f, 0);
    else
        GL_Clear(GL_DEPTH_BUFFER_BIT, nullptr, 1.0f, 0);
}

void R_Shadow_SetupShadowMapSide(int side, int size, int x, int y)
{
    // Re-enters the mode if other drawing has changed it since the last side.
    if (r_shadow.rendermode != LIGHTRENDERMODE_SHADOWMAP2D)
        R_Shadow_EnterShadowMapMode();
    const rt_light_t *rtlight = r_surface.current_rtlight;
    r_viewport_t viewport;
    // The depth range runs from the near fraction to 1, so distances are measured in units of the
    // light radius. The current light has to be the one whose sides are drawn.
    R_Viewport_InitRectSideView(&viewport, &rtlight->matrix_lighttoworld, side, size, r_shadow.border,
                                r_shadow_shadowmapping_nearclip.value / rtlight->radius, 1.0f, nullptr, x, y);
    R_SetViewport(&viewport);
    // Keeps casters from spilling into neighbouring sides, which share the same texture.
    GL_Scissor(viewport.x, viewport.y, viewport.width, viewport.height);
    // Sides 1, 3 and 4 are mirror images of their faces: their culling swaps.
    const bool mirrored = (side & 1) != (side >> 2);
    // Takes the pair from the copy saved at the start of the pass, not from the view, so two
    // mirrored sides in a row don't swap it back. Side 3 gives 1 != 0 and swaps, side 5 gives 1 !=
    // 1 and does not.
    r_refdef.view.cull_normal = mirrored ? r_shadow.cullface_front : r_shadow.cullface_back;
    r_refdef.view.cull_mirrored = mirrored ? r_shadow.cullface_back : r_shadow.cullface_front;
    GL_CullFace(r_refdef.view.cull_normal);
    R_Shadow_ApplySideColourMask();
    r_shadow_shadowmapside = side;
}

// A compiled light draws its prebuilt meshes and ignores the three arguments. Otherwise the world
// model draws the listed surfaces, with sides giving each one's mask.
void R_Shadow_DrawWorldShadowMap(int numsurfaces, const int *surfacelist, const unsigned char *sides)
{
    render_entity_t *world = r_scene.world_entity;
    R_SurfState_ActivateModelEntity(world, false, false, false);
    const rt_light_t *rtlight = r_surface.current_rtlight;
    const int side = r_shadow_shadowmapside;
    if (rtlight->compiled && r_shadow_realtime_world_compile.integer &&
        r_shadow_realtime_world_compileshadow.integer) {
        // Culling is off here, so the prebuilt triangles are drawn whichever way they face.
        GL_CullFace(0);
        for (const shadowmesh_t *mesh = rtlight->static_meshchain_shadow_shadowmap; mesh; mesh = mesh->next) {
            // Each mesh keeps its triangles grouped by side, so one offset and count select what
            // this side needs.
            const int count = mesh->sidetotals[side];
            if (!count)
                continue;
            r_refdef.counters[R_COUNTER_LIGHTS_SHADOWTRIANGLES] += count;
            R_Mesh_PrepareVertices_Vertex3f(mesh->numverts, mesh->vertex3f, mesh->vbo_vertexbuffer,
                                            mesh->vbooffset_vertex3f);
            R_Mesh_Draw(0, mesh->numverts, mesh->sideoffsets[side], count, mesh->element3i,
                        mesh->element3i_indexbuffer, 0, mesh->element3s, mesh->element3s_indexbuffer, 0);
        }
    } else if (world && world->model && world->model->DrawShadowMap) {
        world->model->DrawShadowMap(side, world, rtlight->shadoworigin, nullptr, rtlight->radius, numsurfaces,
                                    surfacelist, sides, rtlight->cached_cullmins, rtlight->cached_cullmaxs);
    }
    r_surface.entity = nullptr;
}

void R_Shadow_RenderAllShadowMaps()
{
    R_Shadow_BeginLightPass();
    R_Shadow_SetCurrentLight(nullptr);
    // Clears the whole atlas once for the pass. The later steps draw without clearing, so this has
    // to come before the model shadow map and the lights.
    R_Shadow_SetupShadowMapTargets();
    if (r_shadow.modelshadow_side)
        R_Shadow_DrawModelShadowMap();
    if (r_shadow.shadowmode == 1) {
        for (int i = 0; i < r_shadow.numlights; ++i) {
            rt_light_t *rtlight = r_shadow.lights[i];
            // Lights that are not drawn or cast no shadow are skipped, so their atlas fields are
            // not read.
            if (rtlight->draw && rtlight->castshadows)
                R_Shadow_RenderLightShadowMap(rtlight);
        }
    }
    R_Shadow_EndLightPass();
}
