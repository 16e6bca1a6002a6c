// r_bouncegrid.cpp - the bounce grid: settings, placement, photon budgets,
// photon flights, splatting, blur, encoding and the "bouncegrid" texture.
#include "render/r_bouncegrid.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "client/cl_collision.h"
#include "client/client.h"
#include "core/host.h"
#include "core/mathlib.h"
#include "core/zone.h"
#include "gfx/gl_textures.h"
#include "gfx/vid.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_cull.h"
#include "render/r_scene.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_skinframe.h"
#include "render/r_worldlights.h"
#include "world/collision.h"

namespace {

// Builds a 3D texture of bounced light around the world by shooting photons from the lights.
// R_BounceGrid_Update gathers the settings, places the grid, gives each light a photon count and
// colour, traces the flights into a list of light paths, and adds those paths into a float buffer
// that is blurred, encoded and uploaded. The steps share one bouncegrid_state_t and depend on that
// order. A static grid is built once and its CPU buffers are released; a dynamic one is rebuilt at
// an interval. Changed settings discard texture and buffers alike.
constexpr int BOUNCEGRID_MAXBOUNCE = 16;
// Upper limit for the steps of one light path, so a very long flight cannot stall the splatting.
constexpr int BOUNCEGRID_MAXSTEPS = 1024;
// Limit in cells for the splat size; the box visited around a point reaches half of it to each
// side.
constexpr float BOUNCEGRID_MAXSPLATRADIUS = 7;
// Passed to the traces as the material flags to skip, so photons fly through surfaces with these
// flags.
constexpr std::uint32_t BOUNCEGRID_SKIPMATERIALFLAGS =
    MATERIALFLAG_WATERALPHA | MATERIALFLAG_SKY | MATERIALFLAG_NODRAW | MATERIALFLAG_ALPHATEST |
    MATERIALFLAG_BLENDED | MATERIALFLAG_WATERSURFACE | MATERIALFLAG_REFRACT;
static_assert(BOUNCEGRID_SKIPMATERIALFLAGS == 0xC1A90);
constexpr std::uint32_t FLOAT_ONE_BITS = 0x3F800000;

// Holds both generators' states. kind 1 draws from state32, other values from state128; both are
// seeded together, so kind alone makes the choice.
struct bouncegrid_rng_t {
    rand128_t state128;
    std::uint32_t state32 = 0;
    int kind = 0;
};

}  // namespace

static bouncegrid_state_t &BG() { return r_shadow.bouncegrid_state; }

// The squared length, without a root; callers that need the length take the root themselves.
static float VectorLength2f(const float v[3]) { return v[0] * v[0] + v[1] * v[1] + v[2] * v[2]; }

// Clamps a variable's value; not a number takes the lower bound.
static float R_BounceGrid_Clamp(float v, float lo, float hi) { return v >= lo ? (v <= hi ? v : hi) : lo; }

static bool R_BounceGrid_Finite3(const float v[3])
{
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// A light with a non-finite origin, radius or colour would turn the grid's
// bounds and every photon count into infinities or worse.
static bool R_BounceGrid_LightIsFinite(const rt_light_t *rt)
{
    return R_BounceGrid_Finite3(rt->shadoworigin) && std::isfinite(rt->radius) && R_BounceGrid_Finite3(rt->color) &&
           R_BounceGrid_Finite3(rt->cullmins) && R_BounceGrid_Finite3(rt->cullmaxs);
}

static void R_BounceGrid_GetSettings(bouncegrid_settings_t *s)
{
    const bool st = r_shadow_bouncegrid_static.integer != 0;
    // One choice between each static and dynamic pair of variables, so the rest of the function is
    // written once for both modes.
    auto pick = [st](const cvar_t &a, const cvar_t &b) -> const cvar_t & { return st ? a : b; };
    const float spacing = R_BounceGrid_Clamp(
        pick(r_shadow_bouncegrid_static_spacing, r_shadow_bouncegrid_dynamic_spacing).value, 1, 1024);
    const float quality = R_BounceGrid_Clamp(
        pick(r_shadow_bouncegrid_static_quality, r_shadow_bouncegrid_dynamic_quality).value, 0.0001f, 1024);
    const int maxphotons = pick(r_shadow_bouncegrid_static_maxphotons, r_shadow_bouncegrid_dynamic_maxphotons).integer;
    const float minimum = pick(r_shadow_bouncegrid_static_bounceminimumintensity,
                               r_shadow_bouncegrid_dynamic_bounceminimumintensity).value;
    // Clears the padding bytes too. R_BounceGrid_Update compares settings with memcmp, and stray
    // padding would look like a change and rebuild the grid every frame.
    std::memset(s, 0, sizeof(*s));
    s->staticmode = st;
    s->bounceanglediffuse = r_shadow_bouncegrid_bounceanglediffuse.integer != 0;
    s->directionalshading = BG().allowdirectional && pick(r_shadow_bouncegrid_static_directionalshading,
                                                          r_shadow_bouncegrid_dynamic_directionalshading).integer != 0;
    s->includedirectlighting = r_shadow_bouncegrid_includedirectlighting.integer != 0 || r_shadow_bouncegrid.integer == 2;
    s->blur = r_shadow_bouncegrid_blur.integer != 0;
    s->normalizevectors = r_shadow_bouncegrid_normalizevectors.integer != 0;
    s->floatcolors = std::clamp(r_shadow_bouncegrid_floatcolors.integer, 0, 2);
    s->dlightparticlemultiplier = st ? 0 : r_shadow_bouncegrid_dynamic_dlightparticlemultiplier.value;
    s->hitmodels = !st && r_shadow_bouncegrid_dynamic_hitmodels.integer != 0;
    s->lightradiusscale = R_BounceGrid_Clamp(
        pick(r_shadow_bouncegrid_static_lightradiusscale, r_shadow_bouncegrid_dynamic_lightradiusscale).value, 0.0001f,
        1024);
    s->maxbounce = std::clamp(pick(r_shadow_bouncegrid_static_maxbounce, r_shadow_bouncegrid_dynamic_maxbounce).integer,
                              0, BOUNCEGRID_MAXBOUNCE);
    s->lightpathsize_initial = R_BounceGrid_Clamp(r_shadow_bouncegrid_lightpathsize_initial.value, 0, 1024);
    s->lightpathsize_conespread = R_BounceGrid_Clamp(r_shadow_bouncegrid_lightpathsize_conespread.value, 0, 1024);
    s->particlebounceintensity = r_shadow_bouncegrid_particlebounceintensity.value;
    // Falls with the square of the spacing, while energyperphoton below rises with it, so their
    // product in R_BounceGrid_AssignLight does not depend on spacing. Spacing 64 without
    // directional shading gives 16384 / 4096 / 262144 = 1 / 65536 for an intensity of 1.
    s->particleintensity = (s->directionalshading ? 4.0f : 1.0f) * r_shadow_bouncegrid_particleintensity.value *
                           16384.0f / (spacing * spacing) / 262144.0f;
    s->maxphotons = maxphotons < 2 ? 1 : std::min(maxphotons, 25000000);
    // Divides a light's output into photons: spacing 64 and quality 4 give 1024. Higher quality
    // means more photons, each weaker.
    s->energyperphoton = spacing * spacing / quality;
    s->spacing[0] = s->spacing[1] = s->spacing[2] = std::min(spacing, 512.0f);
    s->rng_type = r_shadow_bouncegrid_rng_type.integer;
    s->rng_seed = r_shadow_bouncegrid_rng_seed.integer;
    // Squared here because the photon loop compares it against squared colour lengths.
    s->bounceminimumintensity2 = minimum * minimum;
}

static int R_BounceGrid_LightMask() { return r_scene.world_lights_on ? LIGHTFLAG_REALTIMEMODE : LIGHTFLAG_NORMALMODE; }

static bool R_BounceGrid_Wanted(const bouncegrid_settings_t &s)
{
    if (!BG().allowed || !r_shadow_bouncegrid.integer || !r_scene.world_model)
        return false;
    // A dynamic grid is wanted even without world lights, since the frame's lights may feed it. A
    // static grid needs at least one unstyled light that matches the mode and emits something.
    if (!s.staticmode)
        return true;
    const int mask = R_BounceGrid_LightMask();
    for (std::size_t i = 0, range = R_Shadow_WorldLightRange(); i < range; ++i) {
        const world_light_t *light = R_Shadow_WorldLightAt(i);
        if (!light || !(light->flags & mask) || light->style > 0)
            continue;
        const rt_light_t &rt = light->rtlight;
        const float w = rt.ambientscale + rt.diffusescale + rt.specularscale;
        if (rt.color[0] * w != 0 || rt.color[1] * w != 0 || rt.color[2] * w != 0)
            return true;
    }
    return false;
}

// Takes the pointer by reference and nulls it, so freeing twice does nothing and the allocating
// code sees that the block is gone.
static void R_BounceGrid_FreeBuffer(void *&block)
{
    if (block)
        Mem_Free(block);
    block = nullptr;
}

static void R_BounceGrid_FreeHighPixels()
{
    bouncegrid_state_t &g = BG();
    for (float *&b : g.blurpixels)
        R_BounceGrid_FreeBuffer(reinterpret_cast<void *&>(b));
    // An alias of one of the two blurpixels buffers, so it is cleared and not freed.
    g.highpixels = nullptr;
    R_BounceGrid_FreeBuffer(reinterpret_cast<void *&>(g.u8pixels));
    R_BounceGrid_FreeBuffer(reinterpret_cast<void *&>(g.fp16pixels));
    R_BounceGrid_FreeBuffer(reinterpret_cast<void *&>(g.lightpaths));
    g.numlightpaths = g.maxlightpaths = 0;
}

static void R_BounceGrid_FreeTexture()
{
    bouncegrid_state_t &g = BG();
    if (g.texture)
        R_FreeTexture(g.texture);
    g.texture = nullptr;
}

// Drops the handle without calling R_FreeTexture, unlike R_BounceGrid_FreeTexture, and makes the
// next upload create a new texture.
void R_BounceGrid_ForgetTexture()
{
    BG().texture = nullptr;
    BG().createtexture = 1;
}

void R_BounceGrid_Start()
{
    bouncegrid_state_t &g = BG();
    // Overwrites the whole state without freeing, so buffers and texture must already have been
    // released by R_BounceGrid_Shutdown.
    g = bouncegrid_state_t{};
    if (vid.renderpath == RP_GL20) {
        g.allowed = vid.support.ext_texture_3d;
        g.allowdirectional = 1;
    }
}

void R_BounceGrid_Shutdown()
{
    // Both calls come before the reset, which would otherwise lose the pointers they free.
    R_BounceGrid_FreeHighPixels();
    R_BounceGrid_FreeTexture();
    BG() = bouncegrid_state_t{};
}

// With the texture gone the next R_BounceGrid_Update rebuilds the grid, in static mode too.
void R_BounceGrid_NewMap()
{
    R_BounceGrid_FreeHighPixels();
    R_BounceGrid_FreeTexture();
}

// ---- Placement.

// The grid's box before sizing: the world lights' boxes within the world,
// or the world itself when it has no light to bound.
static void R_BounceGrid_LightBounds(float mins[3], float maxs[3])
{
    const model_t *world = r_scene.world_model;
    bool any = false;
    for (std::size_t i = 0, range = R_Shadow_WorldLightRange(); i < range; ++i) {
        const world_light_t *light = R_Shadow_WorldLightAt(i);
        if (!light || !R_BounceGrid_LightIsFinite(&light->rtlight))
            continue;
        for (int k = 0; k < 3; ++k) {
            // The first usable light starts the box and later ones widen it, so the arrays need no
            // initial value.
            mins[k] = any ? std::min(mins[k], light->rtlight.cullmins[k]) : light->rtlight.cullmins[k];
            maxs[k] = any ? std::max(maxs[k], light->rtlight.cullmaxs[k]) : light->rtlight.cullmaxs[k];
        }
        any = true;
    }
    for (int k = 0; k < 3; ++k) {
        // Cuts the box to the world: lights spanning -500 to 900 in a world of -400 to 800 leave
        // -400 to 800.
        mins[k] = any ? std::max(mins[k], world->normalmins[k]) : world->normalmins[k];
        maxs[k] = any ? std::min(maxs[k], world->normalmaxs[k]) : world->normalmaxs[k];
    }
}

// A size limited to what a 3D texture may hold, at least 4, a power of two
// where the driver needs one. Limited in float first: a huge box would
// overflow the conversion.
static int R_BounceGrid_FitSize(double cells)
{
    const int maxsize = std::max(vid.maxtexturesize_3d, 4);
    int n = cells >= double(maxsize) ? maxsize : (cells >= 4 ? int(cells) : 4);
    // Rounds up, so 37 cells become 64 and the box grows instead of losing its edge.
    if (!vid.support.arb_texture_non_power_of_two)
        n = int(Math_CeilPowerOfTwo(std::uint32_t(n)));
    return n;
}

static void R_BounceGrid_Place(const bouncegrid_settings_t &s)
{
    bouncegrid_state_t &g = BG();
    float mins[3], maxs[3];
    int resolution[3];
    R_BounceGrid_LightBounds(mins, maxs);
    for (int k = 0; k < 3; ++k) {
        g.spacing[k] = s.spacing[k];
        g.ispacing[k] = 1.0f / s.spacing[k];
        // Two spare cells on each side, because splatting and blur leave the outermost layer of
        // cells unwritten. A box 1000 wide at spacing 64 becomes 1256, or 19.6 cells, which rounds
        // to 20.
        mins[k] -= 2 * s.spacing[k];
        maxs[k] += 2 * s.spacing[k];
        resolution[k] = R_BounceGrid_FitSize(std::floor((maxs[k] - mins[k]) / s.spacing[k] + 0.5));
    }
    if (!s.staticmode) {
        const int dyn[3] = {r_shadow_bouncegrid_dynamic_x.integer, r_shadow_bouncegrid_dynamic_y.integer,
                            r_shadow_bouncegrid_dynamic_z.integer};
        // The configured size is used only if it has fewer cells than the whole box; otherwise the
        // grid stays fixed over the lights. 64-bit products keep large sizes from overflowing.
        if (std::int64_t(dyn[0]) * dyn[1] * dyn[2] < std::int64_t(resolution[0]) * resolution[1] * resolution[2]) {
            for (int k = 0; k < 3; ++k) {
                resolution[k] = R_BounceGrid_FitSize(dyn[k]);
                // Snaps the centre to a whole cell, so the grid moves with the eye in cell steps
                // and its samples keep their world positions. An eye at 100 with spacing 64
                // centres on cell 2, at 128; 64 cells then start at 128 - 2048 = -1920.
                const double centre = std::floor(r_refdef.view.eye[k] * g.ispacing[k] + 0.5);
                mins[k] = float(centre * s.spacing[k] - double(resolution[k]) * s.spacing[k] / 2);
            }
        }
    }
    bool resized = false;
    for (int k = 0; k < 3; ++k) {
        resized |= resolution[k] != g.resolution[k];
        g.resolution[k] = resolution[k];
        g.mins[k] = mins[k];
        g.size[k] = float(resolution[k]) * g.spacing[k];
        g.maxs[k] = g.mins[k] + g.size[k];
    }
    // A grid that merely moved keeps its texture, since the matrix below carries the new origin. A
    // new size or number of bands needs a new one.
    if (!g.texture || resized || g.directional != s.directionalshading)
        g.createtexture = 1;
    g.directional = s.directionalshading;
    const int pixelsperband = resolution[0] * resolution[1] * resolution[2];
    const int pixelbands = g.directional ? 8 : 1;
    // The CPU buffers are allocated on demand from numpixels, so they must go before that number
    // changes or later passes would run past their end.
    if (pixelsperband * pixelbands != g.numpixels) {
        R_BounceGrid_FreeTexture();
        R_BounceGrid_FreeHighPixels();
        g.createtexture = 1;
    }
    g.pixelsperband = pixelsperband;
    g.pixelbands = pixelbands;
    g.numpixels = pixelsperband * pixelbands;
    g.bytesperband = pixelsperband * 4;
    // Maps world positions to 0..1 across the grid as (x - mins) / size. With mins -1920 and size
    // 4096, x = 128 gives 0.5.
    const float m[16] = {1 / g.size[0], 0, 0, -g.mins[0] / g.size[0], 0, 1 / g.size[1], 0, -g.mins[1] / g.size[1],
                         0, 0, 1 / g.size[2], -g.mins[2] / g.size[2], 0, 0, 0, 1};
    Mat4_FromFloatArrayRowMajor(&g.matrix, m);
}

// ---- Photon budgets.

// Visits the world lights in index order, then in dynamic mode the frame
// lights; index is the world-light index or -1.
template <typename F> static void R_BounceGrid_ForEachLight(const bouncegrid_settings_t &s, F visit)
{
    // Slots without a light come back null and are passed over, while i still counts them, so the
    // index stays the light's own.
    for (std::size_t i = 0, range = R_Shadow_WorldLightRange(); i < range; ++i)
        if (world_light_t *light = R_Shadow_WorldLightAt(i))
            visit(&light->rtlight, light, int(i));
    if (!s.staticmode)
        for (int i = 0; i < r_scene.light_count; ++i)
            visit(r_scene.light_list[i], static_cast<world_light_t *>(nullptr), -1);
}

static bool R_BounceGrid_DynamicLightVisible(const bouncegrid_settings_t &s, rt_light_t *rt)
{
    float mins[3], maxs[3];
    for (int k = 0; k < 3; ++k) {
        // The box holds the farthest points a photon can reach before its first hit, so a light
        // outside the view still counts when its photons may enter it.
        mins[k] = rt->shadoworigin[k] - rt->radius * s.lightradiusscale;
        maxs[k] = rt->shadoworigin[k] + rt->radius * s.lightradiusscale;
    }
    model_t *world = r_scene.world_model;
    // The leaf test needs both the model's function and this frame's visibility; without either it
    // is skipped and the later tests decide.
    if (world->brush.BoxTouchingVisibleLeafs && r_refdef.world_leaf_visible &&
        !world->brush.BoxTouchingVisibleLeafs(world, r_refdef.world_leaf_visible, mins, maxs))
        return false;
    if (!R_Shadow_TraceVisible(rt) || R_View_IsBoxCulled(mins, maxs))
        return false;
    const float w = rt->ambientscale + rt->diffusescale + rt->specularscale;
    return VectorLength2f(rt->color) * w * r_shadow_lightintensityscale.value != 0;
}

// Photon colour and count of one light, 0 when it emits none.
static float R_BounceGrid_AssignLight(const bouncegrid_settings_t &s, rt_light_t *rt, const world_light_t *wl,
                                      int index)
{
    // Reset before the first return, so a light rejected below keeps no photons from an earlier
    // update; R_BounceGrid_TracePhotons goes by these fields.
    rt->bouncegrid_photoncolor[0] = rt->bouncegrid_photoncolor[1] = rt->bouncegrid_photoncolor[2] = 0;
    rt->bouncegrid_photons = 0;
    rt->bouncegrid_hits = rt->bouncegrid_traces = 0;
    rt->bouncegrid_effectiveradius = 0;
    if (wl) {
        if (!(wl->flags & R_BounceGrid_LightMask()))
            return 0;
        // A static grid is not refreshed as styles change, so styled lights stay out unless
        // r_shadow_bouncegrid is 2.
        if (s.staticmode && wl->style > 0 && r_shadow_bouncegrid.integer != 2)
            return 0;
        // In dynamic mode r_shadow_debuglight leaves a single world light in; frame lights are not
        // affected.
        if (!s.staticmode && r_shadow_debuglight.integer >= 0 && index != r_shadow_debuglight.integer)
            return 0;
    }
    if (!R_BounceGrid_LightIsFinite(rt))
        return 0;
    if (!s.staticmode && !R_BounceGrid_DynamicLightVisible(s, rt))
        return 0;
    if (rt->radius == 0 || VectorLength2f(rt->color) == 0)
        return 0;
    // The style dims the photons' colour and not their number, so a flickering light keeps its
    // count before the budget is applied. A style outside the table counts as full brightness.
    const float w = rt->style >= 0 && rt->style < R_MAXLIGHTSTYLES ? r_scene.style_brightness[std::size_t(rt->style)] : 1;
    const float scales = rt->ambientscale + rt->diffusescale + rt->specularscale;
    float *pc = rt->bouncegrid_photoncolor;
    for (int k = 0; k < 3; ++k)
        pc[k] = rt->color[k] * scales * r_shadow_lightintensityscale.value * w;
    if (VectorLength2f(pc) == 0)
        return 0;
    // With spacing 64, quality 4 and intensity 1 this is 1024 / 65536 = 1 / 64 without directional
    // shading; spacing 32 gives the same.
    for (int k = 0; k < 3; ++k)
        pc[k] *= s.particleintensity * s.energyperphoton;
    // Grows with brightness and the square of the radius: colour length 1, scales 1, radius 400
    // and 1024 per photon give 156.25 photons.
    float photons = std::sqrt(VectorLength2f(rt->color)) * scales * rt->radius * rt->radius /
                    std::max(s.energyperphoton, 0.0001f);
    if (!wl)
        photons *= s.dlightparticlemultiplier;
    // A colour or scale too large for a float would make an infinite count.
    if (!std::isfinite(photons) || !R_BounceGrid_Finite3(pc)) {
        pc[0] = pc[1] = pc[2] = 0;
        return 0;
    }
    rt->bouncegrid_photons = photons;
    return photons;
}

static void R_BounceGrid_AssignPhotons(const bouncegrid_settings_t &s)
{
    double total = 0;
    R_BounceGrid_ForEachLight(s, [&](rt_light_t *rt, const world_light_t *wl, int index) {
        total += R_BounceGrid_AssignLight(s, rt, wl, index);
    });
    if (total <= s.maxphotons)
        return;
    // Fewer photons, each brighter by the same factor, so the light put into the grid stays about
    // equal: a total of 100000 against a budget of 25000 makes counts a quarter and colours four
    // times as large.
    const float up = float(total / s.maxphotons), down = float(s.maxphotons / total);
    R_BounceGrid_ForEachLight(s, [&](rt_light_t *rt, const world_light_t *, int) {
        for (float &c : rt->bouncegrid_photoncolor)
            c *= up;
        rt->bouncegrid_photons *= down;
    });
}

// ---- Random numbers.

void R_BounceGrid_Random32Vector(std::uint32_t *state, float out[3])
{
    // Three rounds of one mixing step, each fed by the last; the final value is stored as the
    // state, so the next call continues the sequence. Every component falls in the range -1 to 1.
    const std::uint32_t s = *state;
    const std::uint32_t a = (s >> 13) ^ (s * 0xF104Bu), u1 = a ^ 0xDF5B3u;
    const std::uint32_t b = (a >> 13) ^ (u1 * 0xF104Bu), u2 = b ^ 0xDF5DCu;
    const std::uint32_t c = (b >> 13) ^ (u2 * 0xF104Bu), u3 = c ^ 0xDF5DCu;
    *state = u3;
    const std::uint32_t u[3] = {u1, u2, u3};
    for (int k = 0; k < 3; ++k)
        out[k] = float(((double(u[k]) + 0.5) * (1.0 / 4294967296.0)) * 2 - 1);
}

static void R_BounceGrid_RandomBallPoint(bouncegrid_rng_t *rng, float out[3])
{
    // Draws points in the cube until one lies inside the unit ball, which spreads directions
    // evenly where the bare cube would favour its corners. About half of the tries succeed, and
    // the point's length varies from 0 to 1.
    do {
        if (rng->kind == 1) {
            R_BounceGrid_Random32Vector(&rng->state32, out);
        } else {
            for (int k = 0; k < 3; ++k)
                out[k] = Rand128_SignedFloat(&rng->state128);
        }
    } while (VectorLength2f(out) > 1);
}

// Seeds from the light's position and the configured seed, so a light that stays put shoots the
// same photons on every update, whatever the other lights do.
static void R_BounceGrid_SeedLight(bouncegrid_rng_t *rng, const rt_light_t *rt, int seed)
{
    const std::uint32_t x = std::bit_cast<std::uint32_t>(rt->shadoworigin[0]);
    const std::uint32_t y = std::bit_cast<std::uint32_t>(rt->shadoworigin[1]);
    const std::uint32_t z = std::bit_cast<std::uint32_t>(rt->shadoworigin[2]);
    Rand128_Seed(&rng->state128, x, y, z, (2u * std::uint32_t(seed)) ^ FLOAT_ONE_BITS);
    rng->state32 = x ^ std::uint32_t(seed) ^ y ^ z ^ FLOAT_ONE_BITS;
}

// ---- Photon flights.

static void R_BounceGrid_AddLightPath(const bouncegrid_settings_t &s, const float start[3], const float end[3],
                                      const float color[3], float travelled)
{
    bouncegrid_state_t &g = BG();
    // Doubles the list when it is full, from 16384 upwards. The block may move, so the reference
    // to the new entry is taken only afterwards.
    if (g.numlightpaths == g.maxlightpaths) {
        g.maxlightpaths = std::max(16384, g.maxlightpaths * 2);
        g.lightpaths = static_cast<bouncegrid_lightpath_t *>(
            Mem_Alloc(r_main_mempool, g.lightpaths, std::size_t(g.maxlightpaths) * sizeof(bouncegrid_lightpath_t)));
    }
    bouncegrid_lightpath_t &p = g.lightpaths[g.numlightpaths++];
    float a[3], b[3], back[3];
    for (int k = 0; k < 3; ++k) {
        a[k] = (start[k] - g.mins[k]) * g.ispacing[k];
        b[k] = (end[k] - g.mins[k]) * g.ispacing[k];
        // Points from the end back to the start, the direction the light arrives from; the
        // directional bands are built from it.
        back[k] = start[k] - end[k];
    }
    // The end with the lower z becomes the start, so every path climbs through the layers and
    // sorting by start z follows memory order.
    const float *low = b[2] < a[2] ? b : a, *high = low == a ? b : a;
    float delta[3], largest = 0;
    for (int k = 0; k < 3; ++k) {
        delta[k] = high[k] - low[k];
        largest = std::max(largest, std::fabs(delta[k]));
    }
    const float backlength = std::sqrt(VectorLength2f(back));
    for (int k = 0; k < 3; ++k) {
        p.start[k] = low[k];
        // The longest axis advances one cell per step: a delta of (8, 4, 2) gives 8 steps of (1,
        // 0.5, 0.25). A path of no length gets zero steps, and R_BounceGrid_Splat skips it.
        p.step[k] = largest > 0 ? delta[k] / largest : 0;
        p.color[k] = color[k];
        p.direction[k] = backlength > 0 ? back[k] / backlength : 0;
    }
    p.intensity = std::sqrt(VectorLength2f(color));
    // The distance flown before this segment widens the splat, converted from world units to
    // cells.
    p.width = s.lightpathsize_initial + s.lightpathsize_conespread * travelled * g.ispacing[0];
    p.widthgrowth = s.lightpathsize_conespread;
    // Clamped while still a float, so a huge length cannot overflow the conversion.
    p.steps = int(std::clamp(std::floor(largest + 0.5f), 0.0f, float(BOUNCEGRID_MAXSTEPS)));
}

static bool R_BounceGrid_PathCulled(const bouncegrid_settings_t &s, const float a[3], const float b[3])
{
    // A static grid is seen from many views later, so its paths must not depend on the current
    // one.
    if (s.staticmode || !r_shadow_bouncegrid_dynamic_culllightpaths.integer)
        return false;
    float mins[3], maxs[3];
    for (int k = 0; k < 3; ++k) {
        // One cell of margin, since a splat lights cells beside the line itself.
        mins[k] = std::min(a[k], b[k]) - BG().spacing[k];
        maxs[k] = std::max(a[k], b[k]) + BG().spacing[k];
    }
    return R_View_IsBoxCulled(mins, maxs);
}

static void R_BounceGrid_Trace(const bouncegrid_settings_t &s, trace_t *trace, const float start[3],
                               const float end[3])
{
    const int kind = s.hitmodels ? MOVE_HITMODEL : MOVE_NOMONSTERS;
    // The cache pays off when the same lines come again, which needs a fixed seed and repeated
    // updates. A static grid is traced once and against the world alone, and a negative seed gives
    // new lines each time.
    if (s.staticmode || s.rng_seed < 0)
        CL_TraceLine(trace, start, end, s.staticmode ? MOVE_WORLDONLY : kind, nullptr, SUPERCONTENTS_SOLID, 0,
                     BOUNCEGRID_SKIPMATERIALFLAGS, collision_extendmovelength.value, 1, 0, nullptr, 1, 1);
    else
        CL_Cache_TraceLineSurfaces(trace, start, end, kind, SUPERCONTENTS_SOLID, 0, BOUNCEGRID_SKIPMATERIALFLAGS);
}

static void R_BounceGrid_ShootPhoton(const bouncegrid_settings_t &s, rt_light_t *rt, bouncegrid_rng_t *rng,
                                     float threshold, float length)
{
    float balls[BOUNCEGRID_MAXBOUNCE][3] = {};
    float start[3], end[3], dir[3], c[3];
    R_BounceGrid_RandomBallPoint(rng, dir);
    // All bounce directions are drawn before the first trace, so the random numbers a photon uses
    // do not depend on what it hits, and a changed scene does not shift the photons after it.
    if (s.bounceanglediffuse)
        for (int b = 0; b < s.maxbounce; ++b)
            R_BounceGrid_RandomBallPoint(rng, balls[b]);
    // Without this a photon flies only as far as its ball point is long, so lengths vary between
    // photons; with it each gets the full length.
    if (s.normalizevectors) {
        const float l = std::sqrt(VectorLength2f(dir));
        if (l > 0)
            for (float &v : dir)
                v /= l;
    }
    for (int k = 0; k < 3; ++k) {
        start[k] = rt->shadoworigin[k];
        end[k] = start[k] + dir[k] * length;
        c[k] = rt->bouncegrid_photoncolor[k];
    }
    float travelled = 0;
    for (int bounce = 0;; ++bounce) {
        trace_t trace;
        ++r_refdef.counters[R_COUNTER_BOUNCEGRID_TRACES];
        ++rt->bouncegrid_traces;
        R_BounceGrid_Trace(s, &trace, start, end);
        const float hit[3] = {float(trace.endpos[0]), float(trace.endpos[1]), float(trace.endpos[2])};
        // Bounce 0 is the flight straight from the light, which the normal lighting usually draws
        // already, so it is recorded only on request.
        if ((bounce > 0 || s.includedirectlighting) && !R_BounceGrid_PathCulled(s, start, hit))
            R_BounceGrid_AddLightPath(s, start, hit, c, travelled);
        const float fromorigin[3] = {hit[0] - rt->shadoworigin[0], hit[1] - rt->shadoworigin[1],
                                     hit[2] - rt->shadoworigin[2]};
        rt->bouncegrid_effectiveradius = std::max(rt->bouncegrid_effectiveradius, std::sqrt(VectorLength2f(fromorigin)));
        // Nothing was hit: the segment just recorded was the last. The test follows the recording
        // so that open flights still light the grid.
        if (trace.fraction >= 1)
            return;
        ++r_refdef.counters[R_COUNTER_BOUNCEGRID_HITS];
        ++rt->bouncegrid_hits;
        if (bounce == s.maxbounce)
            return;
        const skin_frame_t *skin = trace.hittexture ? trace.hittexture->currentskinframe : nullptr;
        // Tints by the surface's average colour, or 0.5 grey without a skin. The cap at 1 keeps a
        // bounce from making a channel brighter.
        for (int k = 0; k < 3; ++k)
            c[k] *= std::min(1.0f, (skin ? skin->average_color[k] : 0.5f) * s.particlebounceintensity);
        // Compares squared length with the starting length times the squared minimum; the test
        // ends photons too faint to matter.
        if (VectorLength2f(c) <= threshold)
            return;
        ++r_refdef.counters[R_COUNTER_BOUNCEGRID_BOUNCES];
        const float *n = trace.plane.normal;
        // The rest of the flight beyond the hit. Bounces spend what is left and do not start
        // afresh: a hit at 300 of 1000 leaves 700.
        float r[3] = {end[0] - hit[0], end[1] - hit[1], end[2] - hit[2]}, v[3];
        if (s.bounceanglediffuse) {
            const float remaining = std::sqrt(VectorLength2f(r));
            // The ball point has length 1 at most, so with the factor 0.95 a unit normal still
            // dominates: the new direction leaves the surface and cannot be zero.
            for (int k = 0; k < 3; ++k)
                v[k] = n[k] + 0.95f * balls[bounce][k];
            const float l = std::sqrt(VectorLength2f(v));
            for (float &x : v)
                x = l > 0 ? x / l * remaining : 0;
        } else {
            // Mirrors the remaining flight about the surface plane, which keeps its length.
            const float d = r[0] * n[0] + r[1] * n[1] + r[2] * n[2];
            for (int k = 0; k < 3; ++k)
                v[k] = r[k] - 2 * d * n[k];
        }
        const float piece[3] = {start[0] - hit[0], start[1] - hit[1], start[2] - hit[2]};
        // Must be added before start moves to the hit point below.
        travelled += std::sqrt(VectorLength2f(piece));
        for (int k = 0; k < 3; ++k) {
            start[k] = hit[k];
            end[k] = hit[k] + v[k];
        }
    }
}

static void R_BounceGrid_TracePhotons(const bouncegrid_settings_t &s)
{
    bouncegrid_rng_t rng;
    const std::uint32_t t = std::uint32_t(std::int64_t(host.realtime * 1000));
    // The clock seeds the generator for a negative rng_seed, so each update gets different
    // photons. Otherwise every light is reseeded below.
    Rand128_Seed(&rng.state128, 0, 0, 0, t);
    rng.state32 = t;
    rng.kind = s.rng_type;
    // Empties the list but keeps its memory for this update.
    BG().numlightpaths = 0;
    R_BounceGrid_ForEachLight(s, [&](rt_light_t *rt, const world_light_t *, int) {
        // Fractions are dropped, so a light with 0.7 photons shoots none. The budget step has
        // already held the sum to about maxphotons, which keeps the count within an int.
        const int n = int(std::floor(rt->bouncegrid_photons));
        if (n == 0 || !(VectorLength2f(rt->bouncegrid_photoncolor) > 0))
            return;
        ++r_refdef.counters[R_COUNTER_BOUNCEGRID_LIGHTS];
        r_refdef.counters[R_COUNTER_BOUNCEGRID_PARTICLES] += n;
        if (s.rng_seed >= 0)
            R_BounceGrid_SeedLight(&rng, rt, s.rng_seed);
        const float threshold = std::sqrt(VectorLength2f(rt->bouncegrid_photoncolor)) * s.bounceminimumintensity2;
        const float length = rt->radius * s.lightradiusscale;
        for (int i = 0; i < n; ++i)
            R_BounceGrid_ShootPhoton(s, rt, &rng, threshold, length);
    });
}

// Order for qsort, lowest start z first. Neighbouring paths then touch neighbouring layers of the
// large buffer.
int R_BounceGrid_CompareLightPaths(const void *a, const void *b)
{
    const float za = static_cast<const bouncegrid_lightpath_t *>(a)->start[2];
    const float zb = static_cast<const bouncegrid_lightpath_t *>(b)->start[2];
    return za < zb ? -1 : (za > zb ? 1 : 0);
}

// ---- Splatting.

static float *R_BounceGrid_Buffer(int index)
{
    bouncegrid_state_t &g = BG();
    // Allocated on first use with four floats per pixel. R_BounceGrid_Place frees both buffers
    // when numpixels changes, so an existing one has the right size.
    if (!g.blurpixels[index])
        g.blurpixels[index] = static_cast<float *>(
            Mem_Alloc(r_main_mempool, nullptr, std::size_t(g.numpixels) * 4 * sizeof(float)));
    return g.blurpixels[index];
}

// The four floats a path adds to each band, in band order.
static void R_BounceGrid_BandValues(const bouncegrid_lightpath_t &p, int bands, float out[8][4])
{
    const float *c = p.color, *d = p.direction;
    // Band 0 is plain colour. With directional shading band 1 adds direction times intensity, with
    // the intensity in the fourth float; bands 2 to 4 hold red, green and blue arriving from the
    // positive axes, and 5 to 7 from the negative ones.
    for (int k = 0; k < 3; ++k)
        out[0][k] = c[k];
    out[0][3] = 0;
    if (bands == 1)
        return;
    for (int k = 0; k < 3; ++k)
        out[1][k] = d[k] * p.intensity;
    out[1][3] = p.intensity;
    for (int ch = 0; ch < 3; ++ch) {
        for (int k = 0; k < 3; ++k) {
            // A pure red path of strength c from (0.6, 0, -0.8) puts (0.6c, 0, 0) in band 2 and
            // (0, 0, 0.8c) in band 5.
            out[2 + ch][k] = std::max(d[k], 0.0f) * c[ch];
            out[5 + ch][k] = std::max(-d[k], 0.0f) * c[ch];
        }
        out[2 + ch][3] = out[5 + ch][3] = 0;
    }
}

static void R_BounceGrid_SplatPath(float *pixels, const bouncegrid_lightpath_t &path)
{
    const bouncegrid_state_t &g = BG();
    const int nx = g.resolution[0], ny = g.resolution[1];
    const std::size_t bandstride = std::size_t(g.pixelsperband) * 4;
    float bands[8][4];
    R_BounceGrid_BandValues(path, g.pixelbands, bands);
    float p[3] = {path.start[0], path.start[1], path.start[2]};
    float r = path.width + 1;
    for (int step = 0; step < path.steps; ++step) {
        const float rr = std::min(BOUNCEGRID_MAXSPLATRADIUS, r), h = rr / 2;
        float lo[3], hi[3];
        bool empty = false;
        for (int k = 0; k < 3; ++k) {
            // Limits the box to cells 1 to resolution - 2. The border stays black, so lookups
            // clamped at the edge fade to nothing and bands stacked in z do not mix.
            lo[k] = std::max(1.0f, p[k] - h);
            hi[k] = std::min(p[k] + h, float(g.resolution[k] - 1));
            empty |= !(hi[k] > lo[k]);
        }
        if (!empty) {
            ++r_refdef.counters[R_COUNTER_BOUNCEGRID_SPLATS];
            for (int z = int(std::floor(lo[2])); z < hi[2]; ++z)
                for (int y = int(std::floor(lo[1])); y < hi[1]; ++y)
                    for (int x = int(std::floor(lo[0])); x < hi[0]; ++x) {
                        const double dx = x + 0.5 - p[0], dy = y + 0.5 - p[1], dz = z + 0.5 - p[2];
                        const float w = rr - float(std::sqrt(dx * dx + dy * dy + dz * dz));
                        if (!(w > 0))
                            continue;
                        // Full weight up to one cell inside the radius, then a linear fall to 0,
                        // divided by rr so wider splats are dimmer. With rr = 2, a distance of 0.5
                        // gives 0.5 and 1.2 gives 0.4.
                        const float weight = std::min(1.0f, w) / rr;
                        float *cell = pixels + ((std::size_t(z) * ny + y) * nx + x) * 4;
                        // The same cell of the next band lies a whole band further on.
                        for (int b = 0; b < g.pixelbands; ++b, cell += bandstride)
                            for (int k = 0; k < 4; ++k)
                                cell[k] += bands[b][k] * weight;
                    }
        }
        for (int k = 0; k < 3; ++k)
            p[k] += path.step[k];
        r = rr + path.widthgrowth;
    }
}

static void R_BounceGrid_Splat()
{
    bouncegrid_state_t &g = BG();
    float *pixels = R_BounceGrid_Buffer(g.highpixels_index);
    // Makes the second buffer exist now, since R_BounceGrid_Blur uses both without checking.
    if (g.settings.blur)
        R_BounceGrid_Buffer(g.highpixels_index ^ 1);
    g.highpixels = pixels;
    // The buffer is reused between updates and splats add to it, so old light has to be cleared.
    std::memset(pixels, 0, std::size_t(g.numpixels) * 4 * sizeof(float));
    for (int i = 0; i < g.numlightpaths; ++i)
        if (g.lightpaths[i].steps > 0)
            R_BounceGrid_SplatPath(pixels, g.lightpaths[i]);
}

// Averages each interior cell with its two neighbours at offset, which counts floats: 4 for x, one
// row for y, one layer for z. source and dest must be different buffers, or cells already averaged
// would feed the next ones.
void R_BounceGrid_BlurAxis(const float *source, float *dest, int offset)
{
    const bouncegrid_state_t &g = BG();
    const int nx = g.resolution[0], ny = g.resolution[1], nz = g.resolution[2];
    for (int b = 0; b < g.pixelbands; ++b)
        for (int z = 1; z < nz - 1; ++z)
            for (int y = 1; y < ny - 1; ++y) {
                std::size_t index = (((std::size_t(b) * nz + z) * ny + y) * nx + 1) * 4;
                for (int x = 1; x < nx - 1; ++x, index += 4)
                    for (int k = 0; k < 4; ++k) {
                        const float sum = source[index + k - offset] + source[index + k] + source[index + k + offset];
                        dest[index + k] = float(sum * (1.0 / 3.0));
                    }
            }
}

static void R_BounceGrid_Blur()
{
    bouncegrid_state_t &g = BG();
    float *a = g.blurpixels[g.highpixels_index], *b = g.blurpixels[g.highpixels_index ^ 1];
    const int nx = g.resolution[0], ny = g.resolution[1];
    // Three passes go a to b, b to a, a to b, so the result ends in b and the index has to flip to
    // match.
    R_BounceGrid_BlurAxis(a, b, 4);
    R_BounceGrid_BlurAxis(b, a, nx * 4);
    R_BounceGrid_BlurAxis(a, b, nx * ny * 4);
    g.highpixels_index ^= 1;
    g.highpixels = b;
}

// Band 1 becomes 0.5 + 0.5 x the unit direction light arrived from.
static void R_BounceGrid_NormalizeBand1()
{
    bouncegrid_state_t &g = BG();
    float *cell = g.highpixels + std::size_t(g.pixelsperband) * 4;
    for (int i = 0; i < g.pixelsperband; ++i, cell += 4) {
        const float l = std::sqrt(VectorLength2f(cell));
        // A cell without light gets 0.5 in all three, which stands for no direction. (0, 0, -2)
        // has scale 0.25 and becomes (0.5, 0.5, 0).
        const float scale = cell[3] != 0 && l > 0 ? 0.5f / l : 0;
        for (int k = 0; k < 3; ++k)
            cell[k] = 0.5f + cell[k] * scale;
    }
}

// ---- Encoding and upload.

std::uint16_t R_BounceGrid_HalfFromFloat(float value)
{
    if (std::isnan(value))
        return 0;
    // Anything from 65536 up, infinity included, takes the largest finite half, 65504.
    if (value >= 65536.0f)
        return 0x7BFF;
    const std::int32_t bits = std::bit_cast<std::int32_t>(value);
    // Moves the exponent to the half's bias and cuts the mantissa to 10 bits without rounding: 1.0
    // is 0x3F800000, less 0x38000000 is 0x07800000, shifted 0x3C00. Negative and very small values
    // have smaller signed bits and become 0.
    return bits >= 0x38000000 ? std::uint16_t(((bits - 0x38000000) >> 13) & 0xFFFF) : 0;
}

static unsigned char R_BounceGrid_Byte(float v)
{
    // Scaling by 256 makes 0.5 exactly 128, the byte that stands for no direction in band 1.
    // Values of 255 and more are held at 255, and not a number fails both tests and gives 0.
    const float x = v * 256;
    return x >= 255 ? 255 : (x > 0 ? static_cast<unsigned char>(int(x)) : 0);
}

// Calls f(cell index) for every interior cell whose band-0 colour is lit;
// the border and the dark cells keep the buffer's cleared value.
template <typename F> static void R_BounceGrid_ForEachLitCell(F f)
{
    const bouncegrid_state_t &g = BG();
    const int nx = g.resolution[0], ny = g.resolution[1], nz = g.resolution[2];
    for (int z = 1; z < nz - 1; ++z)
        for (int y = 1; y < ny - 1; ++y)
            for (int x = 1; x < nx - 1; ++x) {
                const std::size_t i = (std::size_t(z) * ny + y) * nx + x;
                const float *c = g.highpixels + i * 4;
                if (c[0] != 0 || c[1] != 0 || c[2] != 0)
                    f(i);
            }
}

static const unsigned char *R_BounceGrid_EncodeHalf()
{
    bouncegrid_state_t &g = BG();
    const std::size_t count = std::size_t(g.numpixels) * 4;
    if (!g.fp16pixels)
        g.fp16pixels = static_cast<std::uint16_t *>(Mem_Alloc(r_main_mempool, nullptr, count * 2));
    // Needed on every encode, because dark cells are not written and would keep the previous
    // update's light.
    std::memset(g.fp16pixels, 0, count * 2);
    const std::size_t bandstride = std::size_t(g.pixelsperband) * 4;
    R_BounceGrid_ForEachLitCell([&](std::size_t i) {
        for (int b = 0; b < g.pixelbands; ++b)
            for (int k = 0; k < 4; ++k) {
                const std::size_t at = b * bandstride + i * 4 + k;
                g.fp16pixels[at] = R_BounceGrid_HalfFromFloat(g.highpixels[at]);
            }
    });
    return reinterpret_cast<const unsigned char *>(g.fp16pixels);
}

static const unsigned char *R_BounceGrid_EncodeBytes()
{
    bouncegrid_state_t &g = BG();
    const std::size_t bandstride = std::size_t(g.pixelsperband) * 4;
    if (!g.u8pixels)
        g.u8pixels = static_cast<unsigned char *>(Mem_Alloc(r_main_mempool, nullptr, std::size_t(g.numpixels) * 4));
    std::memset(g.u8pixels, 0, std::size_t(g.numpixels) * 4);
    // Dark cells are skipped below, so band 1 is preset to the byte for 0.5, no direction.
    if (g.pixelbands > 1)
        std::memset(g.u8pixels + bandstride, 0x80, bandstride);
    R_BounceGrid_ForEachLitCell([&](std::size_t i) {
        for (int b = 0; b < g.pixelbands; ++b) {
            const float *v = g.highpixels + b * bandstride + i * 4;
            unsigned char *out = g.u8pixels + b * bandstride + i * 4;
            // The texture is BGRA, so red and blue swap places.
            out[0] = R_BounceGrid_Byte(v[2]);
            out[1] = R_BounceGrid_Byte(v[1]);
            out[2] = R_BounceGrid_Byte(v[0]);
            out[3] = R_BounceGrid_Byte(v[3]);
        }
    });
    return g.u8pixels;
}

static void R_BounceGrid_Upload()
{
    bouncegrid_state_t &g = BG();
    // Indexed by floatcolors, 0 to 2; the order must match the choice of data below.
    static constexpr int types[3] = {TEXTYPE_BGRA, TEXTYPE_COLORBUFFER16F, TEXTYPE_COLORBUFFER32F};
    const int format = g.settings.floatcolors;
    const unsigned char *data = format == 2   ? reinterpret_cast<const unsigned char *>(g.highpixels)
                                : format == 1 ? R_BounceGrid_EncodeHalf()
                                              : R_BounceGrid_EncodeBytes();
    // The bands are stacked along z in one texture: 32 layers with 8 bands make a depth of 256.
    const int depth = g.resolution[2] * g.pixelbands;
    if (g.createtexture || !g.texture) {
        R_BounceGrid_FreeTexture();
        g.texture = R_LoadTexture3D(r_shadow.texturepool, "bouncegrid", g.resolution[0], g.resolution[1], depth, data,
                                    types[format], TEXF_ALPHA | TEXF_CLAMP | TEXF_LINEAR, 0, nullptr);
        g.createtexture = 0;
    } else {
        // Same size and format as before, so the existing texture is refilled instead of replaced.
        R_UpdateTexture(g.texture, data, 0, 0, 0, g.resolution[0], g.resolution[1], depth);
    }
    g.lastupdatetime = host.realtime;
}

void R_BounceGrid_Update()
{
    bouncegrid_state_t &g = BG();
    // Taken on every call, ahead of the early returns, so a new intensity applies without a
    // rebuild.
    g.intensity = r_shadow_bouncegrid_intensity.value;
    bouncegrid_settings_t settings;
    R_BounceGrid_GetSettings(&settings);
    const bool wanted = R_BounceGrid_Wanted(settings);
    const bool changed = std::memcmp(&settings, &g.settings, sizeof(settings)) != 0;
    if (!wanted || changed) {
        R_BounceGrid_FreeTexture();
        R_BounceGrid_FreeHighPixels();
        // Zero cannot match the size R_BounceGrid_Place computes, so the next placement marks the
        // texture for creation.
        g.numpixels = 0;
        g.directional = 0;
        if (!wanted)
            return;
    }
    // A finished static grid stays until its settings or the map change. A dynamic one waits out
    // its interval: updated at 10.0 with 0.1, it is kept until 10.1.
    if (g.texture &&
        (settings.staticmode || g.lastupdatetime + r_shadow_bouncegrid_dynamic_updateinterval.value > host.realtime))
        return;
    g.settings = settings;
    R_BounceGrid_Place(settings);
    R_BounceGrid_AssignPhotons(settings);
    R_BounceGrid_TracePhotons(settings);
    if (r_shadow_bouncegrid_sortlightpaths.integer && g.numlightpaths > 1)
        std::qsort(g.lightpaths, std::size_t(g.numlightpaths), sizeof(bouncegrid_lightpath_t),
                   R_BounceGrid_CompareLightPaths);
    R_BounceGrid_Splat();
    if (settings.blur)
        R_BounceGrid_Blur();
    // Has to wait until splatting and blur are done, because both need the raw direction sums;
    // scaled directions would no longer add up.
    if (settings.directionalshading)
        R_BounceGrid_NormalizeBand1();
    R_BounceGrid_Upload();
    // The texture holds the result now and a static grid is not refilled, so the large CPU buffers
    // can go.
    if (settings.staticmode)
        R_BounceGrid_FreeHighPixels();
}
