// r_surfaceshader.cpp - the shader of a batch of surfaces: the choice of mode,
// permutation and blending from the pass, the material and the frame, then
// the program's uniforms and textures on the GLSL path or the rasteriser's
// slots and units on the software path; and the deferred light's shader.
#include "render/r_surfaceshader.h"

#include <array>

#include "client/client.h"
#include "core/matrixlib.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_texunits.h"
#include "gfx/gl_entry.h"
#include "gfx/gl_textures.h"
#include "gfx/vid.h"
#include "models/model_brush.h"
#include "render/gl_rmain.h"
#include "render/r_batch.h"
#include "render/r_entity.h"
#include "render/r_glsl.h"
#include "render/r_screentargets.h"
#include "render/r_shader_generic.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_surfstate.h"
#include "render/r_view.h"
#include "softrast/vxsoftrast.h"

namespace {

// ---- The choice ------------------------------------------------------------

bool R_SurfaceShader_NonBlack(const float v[3])
{
    // Squares are summed so that negative components count as well and cannot cancel positive
    // ones: (1, -1, 0) is not black.
    return v[0] * v[0] + v[1] * v[1] + v[2] * v[2] > 0;
}

// The bits that depend on the material alone, whatever the pass; the pass functions add theirs on
// top. The alpha kill set here is not final: R_SurfaceShader_ChooseBase clears it again when
// coverage comes from alpha.
std::uint64_t R_SurfaceShader_BaseBits(const texture_t *t, bool notrippy)
{
    const std::uint32_t flags = t->currentmaterialflags;
    std::uint64_t bits = 0;
    if (r_trippy.integer && !notrippy)
        bits |= SHADERPERMUTATION_TRIPPY;
    if (flags & MATERIALFLAG_ALPHATEST)
        bits |= SHADERPERMUTATION_ALPHAKILL;
    if (flags & MATERIALFLAG_OCCLUDER)
        bits |= SHADERPERMUTATION_OCCLUDE;
    if (t->waterscroll[0] != 0 || t->waterscroll[1] != 0)
        bits |= SHADERPERMUTATION_NORMALMAPSCROLLBLEND;
    return bits;
}

std::uint64_t R_SurfaceShader_OffsetMappingBits(const texture_t *t)
{
    if (!r_glsl_offsetmapping.integer)
        return 0;
    // The height is read from the normal map's alpha. Without an alpha channel and with a zero
    // bias there is nothing to displace, so the costlier permutation is not chosen.
    if (!(R_TextureFlags(t->nmaptexture) & TEXF_ALPHA) && t->offsetbias == 0)
        return 0;
    // The material's setting decides how far the cvar counts: 1 follows the relief mapping cvar, 2
    // stays with plain offset mapping, 3 takes relief mapping regardless, and other values turn
    // the effect off. The relief bit is never set without the offset mapping bit.
    switch (t->offsetmapping) {
    case 1:
        return SHADERPERMUTATION_OFFSETMAPPING |
               (r_glsl_offsetmapping_reliefmapping.integer ? SHADERPERMUTATION_OFFSETMAPPING_RELIEFMAPPING : 0);
    case 2:
        return SHADERPERMUTATION_OFFSETMAPPING;
    case 3:
        return SHADERPERMUTATION_OFFSETMAPPING | SHADERPERMUTATION_OFFSETMAPPING_RELIEFMAPPING;
    default:
        return 0;
    }
}

// The bits R_SurfaceShader_AdjustFog strips when the blend cannot take fog. A new kind of fog
// returned by R_SurfaceShader_FogBits has to be added here too, or it would survive on such
// blends.
constexpr std::uint64_t R_SURFACESHADER_FOGBITS =
    SHADERPERMUTATION_FOGINSIDE | SHADERPERMUTATION_FOGOUTSIDE | SHADERPERMUTATION_FOGHEIGHTTEXTURE;

std::uint64_t R_SurfaceShader_FogBits()
{
    // At most one fog bit is returned. The height texture takes precedence, and only without it
    // does the side of the fog plane the view is on matter.
    if (!r_fogstate.enabled)
        return 0;
    if (r_texture_fogheighttexture)
        return SHADERPERMUTATION_FOGHEIGHTTEXTURE;
    return r_fogstate.view_above ? SHADERPERMUTATION_FOGOUTSIDE : SHADERPERMUTATION_FOGINSIDE;
}

// The atlas bits of a shadow-mapped draw; the cube-side lookup only serves lights.
std::uint64_t R_SurfaceShader_ShadowMapBits(bool cubesides)
{
    std::uint64_t bits = SHADERPERMUTATION_SHADOWMAP2D;
    if (cubesides && r_shadow.vsdct)
        bits |= SHADERPERMUTATION_SHADOWMAPVSDCT;
    // When the atlas is not a depth texture, the shader has to be told to read depth out of colour
    // channels.
    if (!r_shadow.usedepthtextures)
        bits |= SHADERPERMUTATION_DEPTHRGB;
    return bits;
}

bool R_SurfaceShader_CubeFiltered(const rt_light_t *rtlight)
{
    // The white cube map stands for a light without a filter, so comparing pointers is enough to
    // save the lookup. A null light counts as unfiltered, which lets passes without a light ask as
    // well.
    return rtlight && rtlight->currentcubemap != r_texture_whitecube;
}

std::uint64_t R_SurfaceShader_Flag(std::uint32_t flags, std::uint32_t flag, std::uint64_t bit)
{
    return (flags & flag) ? bit : 0;
}

// The allowances are not derived from the factors here, so a caller must pass a matching pair. The
// passes with fixed blends spell out the same values R_BlendFuncAllowances lists for them; the
// base pass, whose blend comes from the material, looks them up.
void R_SurfaceShader_SetBlend(surface_shader_choice_t &c, int src, int dst, int allowances)
{
    c.blendfunc[0] = src;
    c.blendfunc[1] = dst;
    c.allowances = allowances;
}

void R_SurfaceShader_ChooseBackground(surface_shader_choice_t &c, const texture_t *t)
{
    const std::uint32_t flags = t->currentmaterialflags;
    const std::uint64_t alphagen = R_SurfaceShader_Flag(flags, MATERIALFLAG_VERTEXALPHA,
                                                        SHADERPERMUTATION_ALPHAGEN_VERTEX);
    R_SurfaceShader_SetBlend(c, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, BLENDALLOW_COLORMOD | BLENDALLOW_FOG);
    if (flags & MATERIALFLAG_WATERSURFACE) {
        c.mode = SHADERMODE_WATER;
        // These materials replace what is behind them instead of blending. Only the factors are
        // overwritten: GL_ONE with GL_ZERO permits the same colour modulation and fog as the blend
        // set above, so the allowances still hold.
        if ((flags & MATERIALFLAG_WATERALPHA) && r_wateralpha.value < 1)
            c.blendfunc[0] = GL_ONE, c.blendfunc[1] = GL_ZERO;
        c.permutation |= alphagen;
    } else if (flags & MATERIALFLAG_REFRACT) {
        c.mode = SHADERMODE_REFRACTION;
        c.permutation |= alphagen;
    } else {
        c.mode = SHADERMODE_GENERIC;
        // The generic shader shows the water plane's camera texture, which both binding functions
        // put in the first sampler for this pass. Alpha kill is set here even when the material
        // has no alpha test.
        c.permutation |= SHADERPERMUTATION_DIFFUSE | SHADERPERMUTATION_ALPHAKILL;
    }
}

// Chooses the permutation for one light added on top of what is already drawn. It reads the light
// from r_surface and the shadow map state from r_shadow, so both must be set up for this light
// before the call.
void R_SurfaceShader_ChooseLight(surface_shader_choice_t &c, const texture_t *t, const float diffuse[3],
                                 const float specular[3])
{
    const std::uint32_t flags = t->currentmaterialflags;
    c.mode = SHADERMODE_LIGHTSOURCE;
    c.permutation |= R_SurfaceShader_OffsetMappingBits(t);
    c.permutation |= R_SurfaceShader_Flag(flags, MATERIALFLAG_VERTEXALPHA, SHADERPERMUTATION_ALPHAGEN_VERTEX);
    c.permutation |= R_SurfaceShader_Flag(flags, MATERIALFLAG_BACKGROUNDLAYER, SHADERPERMUTATION_VERTEXTEXTUREBLEND);
    if (R_SurfaceShader_CubeFiltered(r_surface.current_rtlight))
        c.permutation |= SHADERPERMUTATION_CUBEFILTER;
    // Specular brings diffuse with it, so a light with black diffuse and non-black specular still
    // gets both bits. With both colours black neither bit is set.
    if (R_SurfaceShader_NonBlack(specular))
        c.permutation |= SHADERPERMUTATION_SPECULAR | SHADERPERMUTATION_DIFFUSE;
    else if (R_SurfaceShader_NonBlack(diffuse))
        c.permutation |= SHADERPERMUTATION_DIFFUSE;
    c.permutation |= R_SurfaceShader_FogBits();
    if (t->colormapping)
        c.permutation |= SHADERPERMUTATION_COLORMAPPING;
    if (r_shadow.lightpass_shadowmapped)
        c.permutation |= R_SurfaceShader_ShadowMapBits(true);
    if (t->reflectmasktexture)
        c.permutation |= SHADERPERMUTATION_REFLECTCUBE;
    // The result is added to the frame, so fog may only darken it. Blending towards the real fog
    // colour would add that colour once more for each light.
    R_SurfaceShader_SetBlend(c, GL_SRC_ALPHA, GL_ONE, BLENDALLOW_COLORMOD | BLENDALLOW_FOG_BLACK);
}

// Writes surface properties for later lighting rather than a lit colour, so glow, fog and light
// bits are left out. Offset mapping and the layer blend stay, because they change which texels the
// properties come from. The opaque blend replaces whatever was stored for the pixel.
void R_SurfaceShader_ChooseDeferredGeometry(surface_shader_choice_t &c, const texture_t *t)
{
    c.mode = SHADERMODE_DEFERREDGEOMETRY;
    c.permutation |= R_SurfaceShader_OffsetMappingBits(t);
    c.permutation |= R_SurfaceShader_Flag(t->currentmaterialflags, MATERIALFLAG_BACKGROUNDLAYER,
                                          SHADERPERMUTATION_VERTEXTEXTUREBLEND);
    R_SurfaceShader_SetBlend(c, GL_ONE, GL_ZERO, BLENDALLOW_COLORMOD | BLENDALLOW_FOG);
}

// Whether the world has deluxe maps; *modelspace says how their directions are
// stored (a Z1 map's come from a file holding model-space directions).
bool R_SurfaceShader_WorldDeluxe(const model_t *world, bool *modelspace)
{
    // The Z1 flag is looked at first and settles the question. On both routes *modelspace is
    // written, even when the result is false, so the caller must test the result before using it.
    if (world->brush.z1.deluxemapping) {
        *modelspace = true;
        return true;
    }
    *modelspace = world->brush.z3.deluxemapping_modelspace != 0;
    return world->brush.z3.deluxemapping != 0;
}

// The first match wins: entity light, then fake light, then real deluxe maps, then the forced
// modes, then plain lighting. Moving a test changes which surfaces the later ones see; an
// entity-lit surface, for example, keeps its mode even when fake light is forced.
std::uint32_t R_SurfaceShader_BaseMode(const texture_t *t)
{
    const model_t *world = r_refdef.scene.world_model;
    const bool lightmapped = r_surface.use_lightmap_texture != 0;
    if (t->currentmaterialflags & MATERIALFLAG_ENTITYLIGHT)
        return SHADERMODE_LIGHTDIRECTION;
    // A value of 2 or more forces fake light everywhere, while 1 uses it only in a world that has
    // no light data. With no world loaded, 1 has no effect here.
    if (r_fakelight.integer > 1 || (r_fakelight.integer && world && !R_View_WorldHasLightData(world)))
        return SHADERMODE_FAKELIGHT;
    bool modelspace = false;
    // The world pointer is tested before the helper, which dereferences it. The surface needs a
    // lightmap as well, since the directions are stored alongside it.
    if (world && r_glsl_deluxemapping.integer > 0 && lightmapped && R_SurfaceShader_WorldDeluxe(world, &modelspace))
        return modelspace ? SHADERMODE_LIGHTDIRECTIONMAP_MODELSPACE : SHADERMODE_LIGHTDIRECTIONMAP_TANGENTSPACE;
    // Reached without usable deluxe maps. With the cvar at 2 a lightmapped surface gets the forced
    // lightmap mode, and one without a lightmap the forced vertex colour mode; with 1 or 0 they
    // fall to the two plain modes below.
    if (r_glsl_deluxemapping.integer >= 2)
        return lightmapped ? SHADERMODE_LIGHTDIRECTIONMAP_FORCED_LIGHTMAP
                           : SHADERMODE_LIGHTDIRECTIONMAP_FORCED_VERTEXCOLOR;
    return lightmapped ? SHADERMODE_LIGHTMAP : SHADERMODE_VERTEXCOLOR;
}

// The material's blend: that of its base layer, opaque when it has none.
void R_SurfaceShader_MaterialBlend(const texture_t *t, int *src, int *dst)
{
    *src = t->currentnumlayers > 0 ? t->currentlayers[0].blendfunc[0] : GL_ONE;
    *dst = t->currentnumlayers > 0 ? t->currentlayers[0].blendfunc[1] : GL_ZERO;
}

// Chooses the main lit pass. Bits are gathered from the material first, then the mode, then the
// bits that depend on the mode, and last the blend and coverage, which may take a bit away again.
void R_SurfaceShader_ChooseBase(surface_shader_choice_t &c, const texture_t *t)
{
    const std::uint32_t flags = t->currentmaterialflags;
    // A reference, so the changes below land in the choice itself, where R_SurfaceShader_AdjustFog
    // later reads them.
    std::uint64_t &bits = c.permutation;
    bits |= R_SurfaceShader_OffsetMappingBits(t);
    bits |= R_SurfaceShader_Flag(flags, MATERIALFLAG_BACKGROUNDLAYER, SHADERPERMUTATION_VERTEXTEXTUREBLEND);
    bits |= R_SurfaceShader_Flag(flags, MATERIALFLAG_VERTEXALPHA, SHADERPERMUTATION_ALPHAGEN_VERTEX);
    // A glow texture on either layer is enough. The lightmap debugging view leaves glow out so
    // that only the lighting shows.
    if ((t->glowtexture || t->backgroundglowtexture) && r_hdr_glowintensity.value > 0 && !gl_lightmaps.integer)
        bits |= SHADERPERMUTATION_GLOW;
    // Entity light takes each bit from its own colour, so here specular can be set without
    // diffuse, unlike in the light pass and the lightmap modes.
    if (flags & MATERIALFLAG_ENTITYLIGHT) {
        if (R_SurfaceShader_NonBlack(t->modellight_diffuse))
            bits |= SHADERPERMUTATION_DIFFUSE;
        if (R_SurfaceShader_NonBlack(t->modellight_specular))
            bits |= SHADERPERMUTATION_SPECULAR;
    }
    bits |= R_SurfaceShader_FogBits();
    if (t->colormapping)
        bits |= SHADERPERMUTATION_COLORMAPPING;
    // Self-shadowing from the model shadow map. Passing false leaves out the cube-side lookup,
    // because this map is a single orthographic view. The ortho bit also decides which shadow
    // parameters R_SurfaceShader_PutCommonRows sends.
    if (r_shadow.modelshadow_side > 0 && !(r_surface.render_flags & ENTFLAG_NOSELFSHADOW))
        bits |= SHADERPERMUTATION_SHADOWMAPORTHO | R_SurfaceShader_ShadowMapBits(false);
    bits |= R_SurfaceShader_Flag(flags, MATERIALFLAG_REFLECT, SHADERPERMUTATION_REFLECTION);
    // The prepass buffers hold lighting for one surface per pixel. A blended surface would read
    // the light of the opaque one behind it, so it is left out.
    if (r_shadow.prepass_inuse && !(flags & MATERIALFLAG_BLENDED))
        bits |= SHADERPERMUTATION_DEFERREDLIGHTMAP;
    if (t->reflectmasktexture)
        bits |= SHADERPERMUTATION_REFLECTCUBE;
    c.mode = R_SurfaceShader_BaseMode(t);
    // This range test relies on the order in which the mode constants are declared; a mode
    // inserted between the two ends would get these bits too. Entity light lies outside it and has
    // set its own bits above.
    if (c.mode >= SHADERMODE_FAKELIGHT && c.mode <= SHADERMODE_LIGHTDIRECTIONMAP_FORCED_VERTEXCOLOR)
        bits |= R_SurfaceShader_NonBlack(t->lightmap_specular) ? SHADERPERMUTATION_SPECULAR | SHADERPERMUTATION_DIFFUSE
                                                              : SHADERPERMUTATION_DIFFUSE;
    // The directional bit only refines the plain bounce grid bit and is never set without it.
    if (r_shadow.bouncegrid_state.texture && cl.cszh_draw_world) {
        bits |= SHADERPERMUTATION_BOUNCEGRID;
        if (r_shadow.bouncegrid_state.directional)
            bits |= SHADERPERMUTATION_BOUNCEGRIDDIRECTIONAL;
    }
    int src, dst;
    R_SurfaceShader_MaterialBlend(t, &src, &dst);
    R_SurfaceShader_SetBlend(c, src, dst, R_BlendFuncAllowances(src, dst));
    // Without coverage from alpha, alpha kill stays the only cut-out.
    if (vid.allowalphatocoverage && r_transparent_alphatocoverage.integer) {
        // Coverage is switched on just for alpha-tested materials, but alpha kill is dropped for
        // each material in this pass, so that the two cut-outs are not applied on top of each
        // other.
        c.alphatocoverage = (flags & MATERIALFLAG_ALPHATEST) != 0;
        bits &= ~SHADERPERMUTATION_ALPHAKILL;
    }
}

// Coverage is render state that stays in force from one batch to the next, so it is also called
// with false: otherwise a batch after an alpha-tested one would inherit the cut-out.
void R_SurfaceShader_AlphaToCoverage(int state)
{
    if (vid.allowalphatocoverage)
        GL_AlphaToCoverage(state);
}

// Reconciles the fog bits with the blend, so it has to run after the pass function has set both.
// With GL_ONE, GL_ONE the black fog allowance keeps the bits; with GL_DST_COLOR,
// GL_ONE_MINUS_SRC_ALPHA nothing is allowed and they go.
void R_SurfaceShader_AdjustFog(surface_shader_choice_t &c)
{
    if (!(c.allowances & (BLENDALLOW_FOG | BLENDALLOW_FOG_BLACK | BLENDALLOW_FOG_ALPHA)))
        c.permutation &= ~R_SURFACESHADER_FOGBITS;
    // Premultiplied blending needs the fog to respect the surface's alpha, or transparent parts
    // would add fog colour of their own. The bit is set even when there is no fog.
    if (c.allowances & BLENDALLOW_FOG_ALPHA)
        c.permutation |= SHADERPERMUTATION_FOGALPHAHACK;
}

// ---- Uniforms ----------------------------------------------------------------

// The rasteriser's slot of each uniform; -1 for those it is not given.
constexpr std::array<int, SHADERUNIFORM_COUNT> R_SurfaceShader_SoftSlots()
{
    std::array<int, SHADERUNIFORM_COUNT> s{};
    // Zero would pass for a real slot in the tests below, so the entries not assigned here have to
    // be marked as absent first.
    s.fill(-1);
    s[SHADERUNIFORM_ALPHA] = 28;
    s[SHADERUNIFORM_COLOR_AMBIENT] = 31;
    s[SHADERUNIFORM_COLOR_DIFFUSE] = 32;
    s[SHADERUNIFORM_COLOR_SPECULAR] = 33;
    s[SHADERUNIFORM_COLOR_GLOW] = 34;
    s[SHADERUNIFORM_COLOR_PANTS] = 35;
    s[SHADERUNIFORM_COLOR_SHIRT] = 36;
    s[SHADERUNIFORM_DEFERREDCOLOR_AMBIENT] = 37;
    s[SHADERUNIFORM_DEFERREDCOLOR_DIFFUSE] = 38;
    s[SHADERUNIFORM_DEFERREDCOLOR_SPECULAR] = 39;
    s[SHADERUNIFORM_DEFERREDMOD_DIFFUSE] = 40;
    s[SHADERUNIFORM_DEFERREDMOD_SPECULAR] = 41;
    s[SHADERUNIFORM_DISTORTSCALEREFRACTREFLECT] = 42;
    s[SHADERUNIFORM_EYEPOSITION] = 43;
    s[SHADERUNIFORM_FOGCOLOR] = 44;
    s[SHADERUNIFORM_FOGHEIGHTFADE] = 45;
    s[SHADERUNIFORM_FOGPLANE] = 46;
    s[SHADERUNIFORM_FOGPLANEVIEWDIST] = 47;
    s[SHADERUNIFORM_FOGRANGERECIP] = 48;
    s[SHADERUNIFORM_LIGHTCOLOR] = 49;
    s[SHADERUNIFORM_LIGHTDIR] = 50;
    s[SHADERUNIFORM_LIGHTPOSITION] = 51;
    s[SHADERUNIFORM_OFFSETMAPPING_SCALESTEPS] = 52;
    s[SHADERUNIFORM_REFLECTCOLOR] = 54;
    s[SHADERUNIFORM_REFLECTFACTOR] = 55;
    s[SHADERUNIFORM_REFLECTOFFSET] = 56;
    s[SHADERUNIFORM_REFRACTCOLOR] = 57;
    s[SHADERUNIFORM_SCREENCENTERREFRACTREFLECT] = 59;
    s[SHADERUNIFORM_SCREENSCALEREFRACTREFLECT] = 60;
    s[SHADERUNIFORM_SCREENTODEPTH] = 61;
    s[SHADERUNIFORM_SHADOWMAP_PARAMETERS] = 62;
    s[SHADERUNIFORM_SHADOWMAP_TEXTURESCALE] = 63;
    s[SHADERUNIFORM_SPECULARPOWER] = 64;
    // A matrix fills four consecutive slots of four floats, which is why the next number after 70
    // is 74. A new entry must not land on the three slots behind a matrix.
    s[SHADERUNIFORM_VIEWTOLIGHT] = 70;
    s[SHADERUNIFORM_MODELTOLIGHT] = 74;
    s[SHADERUNIFORM_TEXMATRIX] = 78;
    s[SHADERUNIFORM_BACKGROUNDTEXMATRIX] = 82;
    s[SHADERUNIFORM_PIXELTOSCREENTEXCOORD] = 94;
    s[SHADERUNIFORM_MODELTOREFLECTCUBE] = 95;
    s[SHADERUNIFORM_SHADOWMAPMATRIX] = 99;
    s[SHADERUNIFORM_NORMALMAPSCROLLBLEND] = 104;
    s[SHADERUNIFORM_OFFSETMAPPING_LODDISTANCE] = 105;
    s[SHADERUNIFORM_OFFSETMAPPING_BIAS] = 106;
    return s;
}
constexpr std::array<int, SHADERUNIFORM_COUNT> r_surfaceshader_softslots = R_SurfaceShader_SoftSlots();

// Where values go: the current program's locations (each sent only when the
// program has it) or, with no program, the rasteriser's slots.
struct surface_uniforms_t {
    // Null selects the rasteriser. Otherwise this must be the program in use at the time, so the
    // struct is built after R_Shader_SelectPermutation and not kept across another selection.
    const shader_permutation_t *program;
};

// The value count that marks a matrix. In R_SurfaceShader_Put the rasteriser branch tests for it,
// while the GLSL branch sends every count outside 1 to 4 as a matrix.
constexpr int R_SURFACESHADER_MATRIX = 16;

// The single way out for uniform values on both paths. A uniform the target lacks is dropped
// silently, which lets the functions below send full sets of rows without knowing which
// permutation is active.
void R_SurfaceShader_Put(const surface_uniforms_t &u, shader_uniform_t id, int n, const float *v)
{
    if (!u.program) {
        const int slot = r_surfaceshader_softslots[id];
        if (slot < 0)
            return;
        if (n == R_SURFACESHADER_MATRIX)
            VXSOFTRAST_UniformMatrix4fv(slot, 1, false, v);
        else
            VXSOFTRAST_Uniform4f(slot, v[0], n > 1 ? v[1] : 0, n > 2 ? v[2] : 0, n > 3 ? v[3] : 0);
        return;
    }
    const int loc = u.program->loc[id];
    if (loc < 0)
        return;
    switch (n) {
    case 1: gl_entry.glUniform1f(loc, v[0]); break;
    case 2: gl_entry.glUniform2f(loc, v[0], v[1]); break;
    case 3: gl_entry.glUniform3f(loc, v[0], v[1], v[2]); break;
    case 4: gl_entry.glUniform4f(loc, v[0], v[1], v[2], v[3]); break;
    default: gl_entry.glUniformMatrix4fv(loc, 1, GL_FALSE, v); break;
    }
}

void R_SurfaceShader_Put1(const surface_uniforms_t &u, shader_uniform_t id, float x)
{
    R_SurfaceShader_Put(u, id, 1, &x);
}

void R_SurfaceShader_Put4(const surface_uniforms_t &u, shader_uniform_t id, float x, float y, float z, float w)
{
    const float v[4] = {x, y, z, w};
    R_SurfaceShader_Put(u, id, 4, v);
}

// The same test R_SurfaceShader_Put makes, offered beforehand for values that cost something to
// compute.
bool R_SurfaceShader_Wants(const surface_uniforms_t &u, shader_uniform_t id)
{
    return u.program ? u.program->loc[id] >= 0 : r_surfaceshader_softslots[id] >= 0;
}

void R_SurfaceShader_PutMatrix(const surface_uniforms_t &u, shader_uniform_t id, const mat4_t *m)
{
    if (!R_SurfaceShader_Wants(u, id))
        return;                            // most programs lack most matrices: skip the conversion
    float v[16];
    // Column-major order matches the false transpose argument used when the matrix is sent.
    Mat4_ToFloatArrayColumnMajor(m, v);
    R_SurfaceShader_Put(u, id, R_SURFACESHADER_MATRIX, v);
}

constexpr float r_surfaceshader_white3[3] = {1, 1, 1};
constexpr float r_surfaceshader_black3[3] = {0, 0, 0};

float R_SurfaceShader_SpecularPower(float power)
{
    // The shaders are given the exponent less one. A power of 32 gives 31, or 32 * 0.25 - 1 = 7
    // with exact gloss.
    return power * (r_shadow_glossexact.integer ? 0.25f : 1.0f) - 1;
}

// The water's own opacity multiplies the alpha while water planes render (the
// eleventh value of the material's water script line).
float R_SurfaceShader_Alpha(const texture_t *t)
{
    // The material's base flags are used, not its current ones. With an alpha of 0.8 and a
    // wavefrequency of 0.5, water gets 0.4 while water planes are enabled; in an overlay view, or
    // on other materials, it stays 0.8.
    const bool water = r_fb.water.enabled && (t->basematerialflags & MATERIALFLAG_WATERSURFACE) &&
                       !r_refdef.view.overlay;
    return t->currentalpha * (water ? t->wavefrequency : 1.0f);
}

void R_SurfaceShader_PutLightColours(const surface_uniforms_t &u, const float *ambient, const float *diffuse,
                                     const float *specular)
{
    R_SurfaceShader_Put(u, SHADERUNIFORM_COLOR_AMBIENT, 3, ambient);
    R_SurfaceShader_Put(u, SHADERUNIFORM_COLOR_DIFFUSE, 3, diffuse);
    R_SurfaceShader_Put(u, SHADERUNIFORM_COLOR_SPECULAR, 3, specular);
}

// The rows a light-source pass replaces with its own.
void R_SurfaceShader_PutSurfaceRows(const surface_uniforms_t &u, const surface_shader_choice_t &c, const texture_t *t)
{
    // Entity light has its own colours and a single direction; the other modes take the colours
    // meant for lightmaps. The mode chosen earlier therefore decides which half of the material is
    // read, and the colours given to R_SetupShader_Surface play no part here.
    if (c.mode == SHADERMODE_LIGHTDIRECTION) {
        R_SurfaceShader_PutLightColours(u, t->modellight_ambient, t->modellight_diffuse, t->modellight_specular);
        R_SurfaceShader_Put(u, SHADERUNIFORM_DEFERREDMOD_DIFFUSE, 3, t->rtlight_diffuse);
        R_SurfaceShader_Put(u, SHADERUNIFORM_DEFERREDMOD_SPECULAR, 3, t->rtlight_specular);
        // White leaves the model light colours as they are when the shader multiplies by the light
        // colour.
        R_SurfaceShader_Put(u, SHADERUNIFORM_LIGHTCOLOR, 3, r_surfaceshader_white3);
        R_SurfaceShader_Put(u, SHADERUNIFORM_LIGHTDIR, 3, t->light_direction);
    } else {
        R_SurfaceShader_PutLightColours(u, t->lightmap_ambient, t->lightmap_diffuse, t->lightmap_specular);
        R_SurfaceShader_Put(u, SHADERUNIFORM_DEFERREDMOD_DIFFUSE, 3, t->rtlight_diffuse);
        R_SurfaceShader_Put(u, SHADERUNIFORM_DEFERREDMOD_SPECULAR, 3, t->rtlight_specular);
    }
    // Follows the same allowance as the fog bits: an additive blend fades to black, since the
    // layer under it already carries the fog colour.
    const bool blackfog = (c.allowances & BLENDALLOW_FOG_BLACK) != 0;
    R_SurfaceShader_Put(u, SHADERUNIFORM_FOGCOLOR, 3, blackfog ? r_surfaceshader_black3 : r_fogstate.color);
    const float refract = r_water_refractdistort.value * t->refractfactor;
    const float reflect = r_water_reflectdistort.value * t->reflectfactor;
    // One vector serves two effects, refraction in the first pair and reflection in the second.
    // The screen scale and centre below repeat their pair for the same reason.
    R_SurfaceShader_Put4(u, SHADERUNIFORM_DISTORTSCALEREFRACTREFLECT, refract, refract, reflect, reflect);
    const water_state_t &w = r_fb.water;
    R_SurfaceShader_Put4(u, SHADERUNIFORM_SCREENSCALEREFRACTREFLECT, w.screen_scale[0], w.screen_scale[1],
                         w.screen_scale[0], w.screen_scale[1]);
    R_SurfaceShader_Put4(u, SHADERUNIFORM_SCREENCENTERREFRACTREFLECT, w.screen_center[0], w.screen_center[1],
                         w.screen_center[0], w.screen_center[1]);
    // The tint's strength follows the entity's alpha, so a fading surface loses its refraction
    // tint as well. The water opacity from R_SurfaceShader_Alpha is not included.
    R_SurfaceShader_Put4(u, SHADERUNIFORM_REFRACTCOLOR, t->refractcolor[0], t->refractcolor[1], t->refractcolor[2],
                         t->refractcolor[3] * t->currentalpha);
    R_SurfaceShader_Put4(u, SHADERUNIFORM_REFLECTCOLOR, t->reflectcolor[0], t->reflectcolor[1], t->reflectcolor[2],
                         t->reflectcolor[3] * t->currentalpha);
    // Sent as a span and a start: a minimum of 0.2 and a maximum of 0.9 become 0.7 and 0.2, so a
    // weight from 0 to 1 maps onto 0.2 to 0.9.
    R_SurfaceShader_Put1(u, SHADERUNIFORM_REFLECTFACTOR, t->reflectmax - t->reflectmin);
    R_SurfaceShader_Put1(u, SHADERUNIFORM_REFLECTOFFSET, t->reflectmin);
    R_SurfaceShader_Put1(u, SHADERUNIFORM_SPECULARPOWER, R_SurfaceShader_SpecularPower(t->specularpower));
}

// Here the colours come from the caller. The light colour is sent as white, so the light's own
// tint must already be multiplied into the three arguments.
void R_SurfaceShader_PutLightSourceRows(const surface_uniforms_t &u, const texture_t *t, const float *ambient,
                                        const float *diffuse, const float *specular)
{
    R_SurfaceShader_PutMatrix(u, SHADERUNIFORM_MODELTOLIGHT, &r_surface.entity_to_light);
    R_SurfaceShader_Put(u, SHADERUNIFORM_LIGHTPOSITION, 3, r_surface.entity_light_origin);
    R_SurfaceShader_Put(u, SHADERUNIFORM_LIGHTCOLOR, 3, r_surfaceshader_white3);
    R_SurfaceShader_PutLightColours(u, ambient, diffuse, specular);
    // Black fog goes with the additive blend chosen by R_SurfaceShader_ChooseLight: distance dims
    // the light without adding fog again.
    R_SurfaceShader_Put(u, SHADERUNIFORM_FOGCOLOR, 3, r_surfaceshader_black3);
    R_SurfaceShader_Put1(u, SHADERUNIFORM_SPECULARPOWER, R_SurfaceShader_SpecularPower(t->specularpower));
}

void R_SurfaceShader_PutPixelToScreen(const surface_uniforms_t &u)
{
    // Turns a pixel position into a 0 to 1 coordinate for the screen-sized buffers: at a width of
    // 1920, pixel 960 becomes 0.5.
    const float v[2] = {1.0f / float(vid.width), 1.0f / float(vid.height)};
    R_SurfaceShader_Put(u, SHADERUNIFORM_PIXELTOSCREENTEXCOORD, 2, v);
}

// Offset-mapping step counts below 2 mean one step.
float R_SurfaceShader_Steps(int steps)
{
    // The floor of one also guards the reciprocal taken by the caller: a cvar set to 0 or below
    // yields 1 / 1 and not a division by zero.
    return steps < 2 ? 1.0f : float(steps);
}

void R_SurfaceShader_PutCommonRows(const surface_uniforms_t &u, const surface_shader_choice_t &c, const texture_t *t)
{
    R_SurfaceShader_PutMatrix(u, SHADERUNIFORM_TEXMATRIX, &t->currenttexmatrix);
    R_SurfaceShader_PutMatrix(u, SHADERUNIFORM_BACKGROUNDTEXMATRIX, &t->currentbackgroundtexmatrix);
    R_SurfaceShader_PutMatrix(u, SHADERUNIFORM_SHADOWMAPMATRIX, &r_shadow.shadowmap_matrix);
    // A light's shadow map and the model shadow map share the same uniforms, so only one set can
    // be active in a draw. The ortho bit, which the base pass alone sets, tells which.
    const bool ortho = (c.permutation & SHADERPERMUTATION_SHADOWMAPORTHO) != 0;
    R_SurfaceShader_Put(u, SHADERUNIFORM_SHADOWMAP_TEXTURESCALE, 4,
                        ortho ? r_shadow.modelshadow_texturescale : r_shadow.lightpass_texturescale);
    R_SurfaceShader_Put(u, SHADERUNIFORM_SHADOWMAP_PARAMETERS, 4,
                        ortho ? r_shadow.modelshadow_parameters : r_shadow.lightpass_parameters);
    R_SurfaceShader_Put(u, SHADERUNIFORM_COLOR_GLOW, 3, t->glow_colour);
    R_SurfaceShader_Put1(u, SHADERUNIFORM_ALPHA, R_SurfaceShader_Alpha(t));
    R_SurfaceShader_Put(u, SHADERUNIFORM_EYEPOSITION, 3, r_surface.local_vieworigin);
    // Without a mask texture the colour is black, so the tint adds nothing whatever colour the
    // entity carries. The shirt works the same way.
    R_SurfaceShader_Put(u, SHADERUNIFORM_COLOR_PANTS, 3, t->pantstexture ? t->pants_colour : r_surfaceshader_black3);
    R_SurfaceShader_Put(u, SHADERUNIFORM_COLOR_SHIRT, 3, t->shirttexture ? t->shirt_colour : r_surfaceshader_black3);
    R_SurfaceShader_Put(u, SHADERUNIFORM_FOGPLANE, 4, r_surface.fog_plane);
    R_SurfaceShader_Put1(u, SHADERUNIFORM_FOGPLANEVIEWDIST, r_surface.fog_plane_view_dist);
    R_SurfaceShader_Put1(u, SHADERUNIFORM_FOGRANGERECIP, r_surface.fog_range_recip);
    R_SurfaceShader_Put1(u, SHADERUNIFORM_FOGHEIGHTFADE, r_surface.fog_height_fade);
    const bool relief = (c.permutation & SHADERPERMUTATION_OFFSETMAPPING_RELIEFMAPPING) != 0;
    const float steps = R_SurfaceShader_Steps(relief ? r_glsl_offsetmapping_reliefmapping_steps.integer
                                                     : r_glsl_offsetmapping_steps.integer);
    // The scale, the step count, its reciprocal and the refinement steps share one vector. With 10
    // steps the middle two are 10 and 0.1, which spares the shader a division per pixel.
    R_SurfaceShader_Put4(u, SHADERUNIFORM_OFFSETMAPPING_SCALESTEPS, r_glsl_offsetmapping_scale.value * t->offsetscale,
                         steps, 1 / steps,
                         R_SurfaceShader_Steps(r_glsl_offsetmapping_reliefmapping_refinesteps.integer));
    // Scaled by the view quality, so a lower quality ends the offset mapping nearer to the eye.
    R_SurfaceShader_Put1(u, SHADERUNIFORM_OFFSETMAPPING_LODDISTANCE,
                         float(r_glsl_offsetmapping_lod_distance.integer) * r_refdef.view.quality);
    R_SurfaceShader_Put1(u, SHADERUNIFORM_OFFSETMAPPING_BIAS, t->offsetbias);
    R_SurfaceShader_Put(u, SHADERUNIFORM_SCREENTODEPTH, 2, r_refdef.view.viewport.screentodepth);
    R_SurfaceShader_PutPixelToScreen(u);
    R_SurfaceShader_Put(u, SHADERUNIFORM_NORMALMAPSCROLLBLEND, 2, t->waterscroll);
    // The rasteriser has no slots for the bounce grid.
    if (R_SurfaceShader_Wants(u, SHADERUNIFORM_BOUNCEGRIDMATRIX)) {
        mat4_t grid;
        // The entity's matrix is applied first and the grid's second, which takes a vertex from
        // entity space through the world into the grid. Swapping the operands would place the grid
        // wrongly for entities that have moved.
        Mat4_Concat(&grid, &r_shadow.bouncegrid_state.matrix, &r_surface.matrix);
        R_SurfaceShader_PutMatrix(u, SHADERUNIFORM_BOUNCEGRIDMATRIX, &grid);
    }
    R_SurfaceShader_Put1(u, SHADERUNIFORM_BOUNCEGRIDINTENSITY, r_shadow.bouncegrid_state.intensity * r_refdef.view.brightness);
}

// Sends the rows for one draw. The three colour arguments are used by the light pass alone and the
// other modes read the material instead, so changing them for a base pass has no effect on the
// uniforms.
void R_SurfaceShader_PutUniforms(const surface_uniforms_t &u, const surface_shader_choice_t &c, const texture_t *t,
                                 const float *ambient, const float *diffuse, const float *specular)
{
    R_SurfaceShader_PutMatrix(u, SHADERUNIFORM_MODELTOREFLECTCUBE, &r_surface.matrix);
    if (c.mode == SHADERMODE_LIGHTSOURCE)
        R_SurfaceShader_PutLightSourceRows(u, t, ambient, diffuse, specular);
    else
        R_SurfaceShader_PutSurfaceRows(u, c, t);
    R_SurfaceShader_PutCommonRows(u, c, t);
}

// ---- Textures and arrays ---------------------------------------------------

rtexture_t *R_SurfaceShader_Or(rtexture_t *texture, rtexture_t *substitute)
{
    return texture ? texture : substitute;
}

// The member pointer picks which of the plane's images is wanted. Black is used when there is no
// plane or that image was not rendered, so the sampler gets a defined texture rather than a
// leftover one.
rtexture_t *R_SurfaceShader_WaterTexture(const water_plane_t *waterplane, rtexture_t *water_plane_t::*texture)
{
    return waterplane && waterplane->*texture ? waterplane->*texture : r_texture_black;
}

void R_SurfaceShader_Bind(shader_sampler_t sampler, rtexture_t *texture)
{
    // A negative unit means the program does not use the sampler. The current permutation is
    // dereferenced without a test, so callers must have checked that one was selected.
    const int unit = r_glsl_permutation->tex[sampler];
    if (unit >= 0)
        R_Mesh_TexBind(unit, texture);
}

void R_SurfaceShader_BindSamplers(const surface_shader_choice_t &c, const texture_t *t, surface_pass_t pass,
                                  const water_plane_t *waterplane)
{
    const bool background = pass == SURFACEPASS_BACKGROUND;
    R_SurfaceShader_Bind(SHADERSAMPLER_FIRST, background
                                                  ? R_SurfaceShader_WaterTexture(waterplane, &water_plane_t::camera_texture)
                                                  : r_texture_white);
    R_SurfaceShader_Bind(SHADERSAMPLER_SECOND, r_texture_white);
    R_SurfaceShader_Bind(SHADERSAMPLER_GAMMARAMPS, r_texture_gammaramps);
    R_SurfaceShader_Bind(SHADERSAMPLER_NORMAL, t->nmaptexture);
    R_SurfaceShader_Bind(SHADERSAMPLER_COLOR, t->basetexture);
    R_SurfaceShader_Bind(SHADERSAMPLER_GLOSS, t->glosstexture);
    R_SurfaceShader_Bind(SHADERSAMPLER_GLOW, t->glowtexture);
    R_SurfaceShader_Bind(SHADERSAMPLER_SECONDARYNORMAL, t->backgroundnmaptexture);
    R_SurfaceShader_Bind(SHADERSAMPLER_SECONDARYCOLOR, t->backgroundbasetexture);
    R_SurfaceShader_Bind(SHADERSAMPLER_SECONDARYGLOSS, t->backgroundglosstexture);
    R_SurfaceShader_Bind(SHADERSAMPLER_SECONDARYGLOW, t->backgroundglowtexture);
    R_SurfaceShader_Bind(SHADERSAMPLER_PANTS, t->pantstexture);
    R_SurfaceShader_Bind(SHADERSAMPLER_SHIRT, t->shirttexture);
    R_SurfaceShader_Bind(SHADERSAMPLER_REFLECTMASK, t->reflectmasktexture);
    // Substitutes are chosen to be neutral: a white lightmap or cube map leaves a product
    // unchanged, and the blank normal map below gives a deluxe direction straight out of the
    // surface.
    R_SurfaceShader_Bind(SHADERSAMPLER_REFLECTCUBE, R_SurfaceShader_Or(t->reflectcubemap, r_texture_whitecube));
    R_SurfaceShader_Bind(SHADERSAMPLER_FOGHEIGHTTEXTURE, r_texture_fogheighttexture);
    R_SurfaceShader_Bind(SHADERSAMPLER_FOGMASK, r_texture_fogattenuation);
    R_SurfaceShader_Bind(SHADERSAMPLER_LIGHTMAP, R_SurfaceShader_Or(r_surface.current_lightmap_texture, r_texture_white));
    R_SurfaceShader_Bind(SHADERSAMPLER_DELUXEMAP,
                         R_SurfaceShader_Or(r_surface.current_deluxemap_texture, r_texture_blanknormalmap));
    R_SurfaceShader_Bind(SHADERSAMPLER_ATTENUATION, r_shadow.attenuation1d_texture);
    // Reflections serve the background pass and also a base pass that was handed a water plane;
    // refraction serves the background pass alone.
    if (background || waterplane)
        R_SurfaceShader_Bind(SHADERSAMPLER_REFLECTION,
                             R_SurfaceShader_WaterTexture(waterplane, &water_plane_t::reflection_texture));
    if (background)
        R_SurfaceShader_Bind(SHADERSAMPLER_REFRACTION,
                             R_SurfaceShader_WaterTexture(waterplane, &water_plane_t::refraction_texture));
    R_SurfaceShader_Bind(SHADERSAMPLER_SCREENNORMALMAP, r_shadow.prepass_normalmap);
    R_SurfaceShader_Bind(SHADERSAMPLER_SCREENDIFFUSE, r_shadow.prepass_diffuse);
    R_SurfaceShader_Bind(SHADERSAMPLER_SCREENSPECULAR, r_shadow.prepass_specular);
    const rt_light_t *rtlight = r_surface.current_rtlight;
    // The atlas is needed for a light and for the model shadow map alike. The bindings in the
    // block below read through the light itself, so they stay inside its null test.
    if (rtlight || (c.permutation & SHADERPERMUTATION_SHADOWMAPORTHO))
        R_SurfaceShader_Bind(SHADERSAMPLER_SHADOWMAP2D, r_shadow.atlas_texture);
    if (rtlight) {
        R_SurfaceShader_Bind(SHADERSAMPLER_CUBE, rtlight->currentcubemap);
        R_SurfaceShader_Bind(SHADERSAMPLER_CUBEPROJECTION, r_shadow.vsdct_texture);
    }
    R_SurfaceShader_Bind(SHADERSAMPLER_BOUNCEGRID, r_shadow.bouncegrid_state.texture);
}

// The rasteriser's fixed units; later rows replace earlier ones.
void R_SurfaceShader_BindSoftUnits(const surface_shader_choice_t &c, const texture_t *t, surface_pass_t pass,
                                   const water_plane_t *waterplane)
{
    // Units here have several uses, unlike the named samplers above, so the permutation decides
    // what each one holds. The order of the blocks settles conflicts and must not be changed
    // without checking the rasteriser's shaders.
    const std::uint64_t bits = c.permutation;
    const bool background = pass == SURFACEPASS_BACKGROUND;
    const rt_light_t *rtlight = r_surface.current_rtlight;
    // Only the generic background shader reads the camera image from unit 0; the water and
    // refraction shaders need the normal map there for their ripples.
    R_Mesh_TexBind(0, background && c.mode == SHADERMODE_GENERIC
                          ? R_SurfaceShader_WaterTexture(waterplane, &water_plane_t::camera_texture)
                          : t->nmaptexture);
    R_Mesh_TexBind(1, t->basetexture);
    R_Mesh_TexBind(2, t->glosstexture);
    R_Mesh_TexBind(3, background ? R_SurfaceShader_WaterTexture(waterplane, &water_plane_t::refraction_texture)
                                 : t->glowtexture);
    if (bits & SHADERPERMUTATION_VERTEXTEXTUREBLEND) {
        R_Mesh_TexBind(4, t->backgroundnmaptexture);
        R_Mesh_TexBind(5, t->backgroundbasetexture);
        R_Mesh_TexBind(6, t->backgroundglosstexture);
        R_Mesh_TexBind(7, t->backgroundglowtexture);
    }
    // Colour mapping takes units 4 and 7 from the second layer. With both bits set, unit 4 holds
    // the pants mask, 5 and 6 still hold the second layer's colour and gloss, and 7 holds the
    // shirt mask.
    if (bits & SHADERPERMUTATION_COLORMAPPING) {
        R_Mesh_TexBind(4, t->pantstexture);
        R_Mesh_TexBind(7, t->shirttexture);
    }
    if (bits & SHADERPERMUTATION_REFLECTCUBE) {
        R_Mesh_TexBind(5, t->reflectmasktexture);
        R_Mesh_TexBind(6, R_SurfaceShader_Or(t->reflectcubemap, r_texture_whitecube));
    }
    // Comes last among the users of unit 7, so a reflection displaces both the shirt mask and the
    // second layer's glow.
    if (background || (bits & SHADERPERMUTATION_REFLECTION))
        R_Mesh_TexBind(7, R_SurfaceShader_WaterTexture(waterplane, &water_plane_t::reflection_texture));
    if (bits & (SHADERPERMUTATION_FOGINSIDE | SHADERPERMUTATION_FOGOUTSIDE))
        R_Mesh_TexBind(8, r_texture_fogattenuation);
    // A light pass has no lightmap, so its attenuation curve can share the unit. Unit 10 is shared
    // in the same manner between the light's filter and the deluxe map.
    R_Mesh_TexBind(9, rtlight ? r_shadow.attenuation1d_texture
                              : R_SurfaceShader_Or(r_surface.current_lightmap_texture, r_texture_white));
    R_Mesh_TexBind(10, rtlight && (bits & SHADERPERMUTATION_CUBEFILTER)
                           ? rtlight->currentcubemap
                           : R_SurfaceShader_Or(r_surface.current_deluxemap_texture, r_texture_blanknormalmap));
    if (bits & SHADERPERMUTATION_DEFERREDLIGHTMAP) {
        R_Mesh_TexBind(11, r_shadow.prepass_diffuse);
        R_Mesh_TexBind(12, r_shadow.prepass_specular);
    }
    // Replaces the prepass specular in unit 12 when both are asked for, so this must stay below
    // the block above.
    if (rtlight && (bits & SHADERPERMUTATION_SHADOWMAPVSDCT))
        R_Mesh_TexBind(12, r_shadow.vsdct_texture);
    if (bits & SHADERPERMUTATION_FOGHEIGHTTEXTURE)
        R_Mesh_TexBind(14, r_texture_fogheighttexture);
    if (rtlight || (bits & SHADERPERMUTATION_SHADOWMAPORTHO))
        R_Mesh_TexBind(15, r_shadow.atlas_texture);
}

// Lists what R_Batch_PrepareVertices has to deliver. Positions, the tangent frame and texture
// coordinates are asked for in each draw, colours and lightmap coordinates only when the surfaces
// use them.
int R_SurfaceShader_BatchNeeds()
{
    int need = BATCH_WANT_VERTEX | BATCH_WANT_NORMAL | BATCH_WANT_VECTOR | BATCH_WANT_TEXCOORD | BATCH_WANT_MULTIDRAW;
    if (r_surface.lightmap_colors.data)
        need |= BATCH_WANT_COLOR;
    if (r_surface.use_lightmap_texture)
        need |= BATCH_WANT_LIGHTMAPCOORD;
    return need;
}

template <typename T>
void R_SurfaceShader_TexCoords(int unit, int components, int gltype, const surface_array_t<T> &a)
{
    // The stride assumes tightly packed arrays: three floats give 12 bytes, four bone bytes give
    // 4.
    R_Mesh_TexCoordPointer(unit, components, gltype, sizeof(T) * std::size_t(components), a.data, a.buffer,
                           std::size_t(a.offset));
}

// Publishes the prepared batch in a fixed layout, where the texture coordinate index is the
// attribute the shaders read. It must follow R_Batch_PrepareVertices, which provides the batch
// arrays.
void R_SurfaceShader_SetArrays()
{
    const surface_state_t &s = r_surface;
    R_Mesh_VertexPointer(3, GL_FLOAT, sizeof(float[3]), s.batch_positions.data, s.batch_positions.buffer,
                         std::size_t(s.batch_positions.offset));
    R_Mesh_ColorPointer(4, GL_FLOAT, sizeof(float[4]), s.batch_colors.data, s.batch_colors.buffer,
                        std::size_t(s.batch_colors.offset));
    R_SurfaceShader_TexCoords(0, 2, GL_FLOAT, s.batch_texcoords);
    R_SurfaceShader_TexCoords(1, 3, GL_FLOAT, s.batch_svectors);
    R_SurfaceShader_TexCoords(2, 3, GL_FLOAT, s.batch_tvectors);
    R_SurfaceShader_TexCoords(3, 3, GL_FLOAT, s.batch_normals);
    R_SurfaceShader_TexCoords(4, 2, GL_FLOAT, s.batch_lightmap_texcoords);
    // No batch array goes here, and the null pointer clears whatever an earlier draw left in index
    // 5.
    R_Mesh_TexCoordPointer(5, 2, GL_FLOAT, 0, nullptr, nullptr, 0);
    // Bone indices keep their integer values, so 5 arrives as 5. The weights lack that flag and
    // arrive as fractions, where 255 stands for 1.
    R_SurfaceShader_TexCoords(6, 4, GL_UNSIGNED_BYTE | GL_TYPE_UNNORMALIZED, s.batch_bone_indices);
    R_SurfaceShader_TexCoords(7, 4, GL_UNSIGNED_BYTE, s.batch_bone_weights);
}

void R_SurfaceShader_SetupGLSL(const surface_shader_choice_t &c, const texture_t *t, const float *ambient,
                               const float *diffuse, const float *specular, surface_pass_t pass,
                               const water_plane_t *waterplane)
{
    R_SurfaceShader_SetArrays();
    // Whether bones are applied by the shader is known only after the batch has been prepared. The
    // bit is therefore added here and is not part of the choice made earlier.
    const bool skeletal = r_surface.batch_bone_transforms.buffer != nullptr;
    R_Shader_SelectPermutation(c.mode, c.permutation | (skeletal ? SHADERPERMUTATION_SKELETAL : 0));
    R_Shader_BindSkeletalBlock();
    // With no usable program there are no locations to send to, so uniforms and textures are
    // skipped. The vertex arrays have been set by then.
    if (!r_glsl_permutation || !r_glsl_permutation->program)
        return;
    R_SurfaceShader_PutUniforms({r_glsl_permutation}, c, t, ambient, diffuse, specular);
    R_SurfaceShader_BindSamplers(c, t, pass, waterplane);
    CHECKGLERROR;
}

void R_SurfaceShader_SetupSoft(const surface_shader_choice_t &c, const texture_t *t, const float *ambient,
                               const float *diffuse, const float *specular, surface_pass_t pass,
                               const water_plane_t *waterplane)
{
    const surface_state_t &s = r_surface;
    // The arrays are handed over from vertex 0, so the count has to reach past the skipped ones: a
    // first vertex of 100 and a count of 50 make 150.
    R_Mesh_PrepareVertices_Mesh_Arrays(s.batch_first_vertex + s.batch_vertex_count, s.batch_positions.data,
                                       s.batch_svectors.data, s.batch_tvectors.data, s.batch_normals.data,
                                       s.batch_colors.data, s.batch_texcoords.data, s.batch_lightmap_texcoords.data);
    R_Shader_SetSoftShader(c.mode, c.permutation);
    R_SurfaceShader_PutUniforms({nullptr}, c, t, ambient, diffuse, specular);
    R_SurfaceShader_BindSoftUnits(c, t, pass, waterplane);
}

// ---- The deferred light ------------------------------------------------------

std::uint64_t R_SurfaceShader_DeferredLightBits(const rt_light_t *rtlight)
{
    std::uint64_t bits = 0;
    // Goes by the light's scales instead of its colour. Specular again includes diffuse, and a
    // gloss cvar of zero turns specular off for all lights.
    if (rtlight->specularscale > 0 && r_shadow_gloss.value > 0)
        bits |= SHADERPERMUTATION_SPECULAR | SHADERPERMUTATION_DIFFUSE;
    else if (rtlight->diffusescale > 0)
        bits |= SHADERPERMUTATION_DIFFUSE;
    if (R_SurfaceShader_CubeFiltered(rtlight))
        bits |= SHADERPERMUTATION_CUBEFILTER;
    // Only a light drawn shadow-mapped has an atlas block of its own; the
    // others would sample whatever the last one left there.
    if (R_Shadow_UsingShadowMaps() && r_shadow.lightpass_shadowmapped)
        bits |= R_SurfaceShader_ShadowMapBits(true);
    return bits;
}

// Sends the light in view space, because the deferred pass rebuilds positions from the depth of
// the screen and knows nothing of entities. The light's matrices and colour must be current for
// the frame.
void R_SurfaceShader_PutDeferredLight(const surface_uniforms_t &u, const rt_light_t *rtlight)
{
    const mat4_t &worldtoview = r_refdef.view.viewport.viewmatrix;
    float origin[3];
    Mat4_TransformPoint(&worldtoview, rtlight->shadoworigin, origin);
    mat4_t lighttoview, viewtolight;
    // Light to world to view, then inverted as a whole to get from view to light. The full inverse
    // is used because a light's matrix can carry its radius as a scale.
    Mat4_Concat(&lighttoview, &worldtoview, &rtlight->matrix_lighttoworld);
    Mat4_InvertFull(&viewtolight, &lighttoview);
    R_SurfaceShader_Put(u, SHADERUNIFORM_LIGHTPOSITION, 3, origin);
    R_SurfaceShader_PutMatrix(u, SHADERUNIFORM_VIEWTOLIGHT, &viewtolight);
    const float *colour = rtlight->currentcolor;
    const float scales[3] = {rtlight->ambientscale, rtlight->diffusescale, rtlight->specularscale};
    const shader_uniform_t ids[3] = {SHADERUNIFORM_DEFERREDCOLOR_AMBIENT, SHADERUNIFORM_DEFERREDCOLOR_DIFFUSE,
                                     SHADERUNIFORM_DEFERREDCOLOR_SPECULAR};
    for (int i = 0; i < 3; ++i) {
        // One light colour is scaled three ways: (1, 0.5, 0.25) with a diffuse scale of 2 is sent
        // as (2, 1, 0.5). A scale of zero sends black, which removes that term.
        const float v[3] = {colour[0] * scales[i], colour[1] * scales[i], colour[2] * scales[i]};
        R_SurfaceShader_Put(u, ids[i], 3, v);
    }
    R_SurfaceShader_Put(u, SHADERUNIFORM_SHADOWMAP_TEXTURESCALE, 4, r_shadow.lightpass_texturescale);
    R_SurfaceShader_Put(u, SHADERUNIFORM_SHADOWMAP_PARAMETERS, 4, r_shadow.lightpass_parameters);
    // There is no material in this pass, so the exponent comes from a cvar, with a separate one
    // for gloss mode 2.
    const cvar_t &exponent = r_shadow_gloss.integer == 2 ? r_shadow_gloss2exponent : r_shadow_glossexponent;
    R_SurfaceShader_Put1(u, SHADERUNIFORM_SPECULARPOWER, R_SurfaceShader_SpecularPower(exponent.value));
    R_SurfaceShader_Put(u, SHADERUNIFORM_SCREENTODEPTH, 2, r_refdef.view.viewport.screentodepth);
    R_SurfaceShader_PutPixelToScreen(u);
}

} // namespace

// Looks up what may be done to a source colour without spoiling the blend. The pair is ordered, so
// swapped factors are a different entry. Blends that keep the destination whole mostly allow black
// fog, those that weigh source against destination allow full fog.
int R_BlendFuncAllowances(int src, int dst)
{
    constexpr struct {
        int src, dst, allowances;
    } pairs[] = {
        {GL_DST_ALPHA, GL_ONE, BLENDALLOW_COLORMOD | BLENDALLOW_FOG_BLACK},
        {GL_DST_ALPHA, GL_ONE_MINUS_DST_ALPHA, BLENDALLOW_COLORMOD | BLENDALLOW_FOG},
        {GL_DST_COLOR, GL_ONE_MINUS_SRC_ALPHA, 0},
        {GL_DST_COLOR, GL_ONE_MINUS_SRC_COLOR, BLENDALLOW_COLORMOD | BLENDALLOW_FOG},
        {GL_ONE, GL_ONE, BLENDALLOW_COLORMOD | BLENDALLOW_FOG_BLACK},
        {GL_ONE, GL_ONE_MINUS_SRC_ALPHA, BLENDALLOW_COLORMOD | BLENDALLOW_FOG_ALPHA},
        {GL_ONE, GL_ZERO, BLENDALLOW_COLORMOD | BLENDALLOW_FOG},
        {GL_ONE_MINUS_DST_ALPHA, GL_DST_ALPHA, BLENDALLOW_COLORMOD | BLENDALLOW_FOG},
        {GL_ONE_MINUS_DST_ALPHA, GL_ONE, BLENDALLOW_COLORMOD | BLENDALLOW_FOG_BLACK},
        {GL_ONE_MINUS_DST_COLOR, GL_SRC_COLOR, BLENDALLOW_COLORMOD | BLENDALLOW_FOG},
        {GL_ONE_MINUS_SRC_ALPHA, GL_ONE, BLENDALLOW_COLORMOD | BLENDALLOW_FOG_BLACK},
        {GL_ONE_MINUS_SRC_ALPHA, GL_SRC_ALPHA, BLENDALLOW_COLORMOD | BLENDALLOW_FOG},
        {GL_SRC_ALPHA, GL_ONE, BLENDALLOW_COLORMOD | BLENDALLOW_FOG_BLACK},
        {GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, BLENDALLOW_COLORMOD | BLENDALLOW_FOG},
        {GL_ZERO, GL_ONE, BLENDALLOW_COLORMOD | BLENDALLOW_FOG},
    };
    for (const auto &p : pairs)
        if (p.src == src && p.dst == dst)
            return p.allowances;
    // An unlisted pair, such as GL_DST_COLOR with GL_ZERO, may be modulated but not fogged, so
    // R_SurfaceShader_AdjustFog removes its fog bits.
    return BLENDALLOW_COLORMOD;
}

// Decides without touching any render state; the result depends on the arguments, the cvars and
// the current surface and shadow state. The current texture must be set, as it is read without a
// test.
surface_shader_choice_t R_SurfaceShader_Choose(const float diffuse[3], const float specular[3], surface_pass_t pass,
                                               bool notrippy)
{
    const texture_t *t = r_surface.current_texture;
    surface_shader_choice_t c;
    c.permutation = R_SurfaceShader_BaseBits(t, notrippy);
    switch (pass) {
    case SURFACEPASS_BACKGROUND: R_SurfaceShader_ChooseBackground(c, t); break;
    case SURFACEPASS_LIGHT: R_SurfaceShader_ChooseLight(c, t, diffuse, specular); break;
    case SURFACEPASS_DEFERREDGEOMETRY: R_SurfaceShader_ChooseDeferredGeometry(c, t); break;
    case SURFACEPASS_BASE: R_SurfaceShader_ChooseBase(c, t); break;
    }
    // Last, since it needs the final blend allowances and would miss fog bits added after it.
    R_SurfaceShader_AdjustFog(c);
    return c;
}

// Prepares the state for drawing the current batch: choice, blending, vertex data, then the shader
// of the active path. The vertex step must come before the shader step, which reads the batch
// arrays it leaves in r_surface.
void R_SetupShader_Surface(const float ambient[3], const float diffuse[3], const float specular[3],
                           surface_pass_t pass, int texturenumsurfaces, const model_surface_t *const *texturesurfacelist,
                           const water_plane_t *waterplane, bool notrippy)
{
    const surface_shader_choice_t c = R_SurfaceShader_Choose(diffuse, specular, pass, notrippy);
    GL_BlendFunc(c.blendfunc[0], c.blendfunc[1]);
    R_SurfaceShader_AlphaToCoverage(c.alphatocoverage);
    const gl_pathgroup_t group = GL_PathGroup(vid.renderpath);
    // On other render paths just the blend and coverage have been set, and no vertices are
    // prepared.
    if (group != GL_PATH_GLSL && group != GL_PATH_SOFT)
        return;
    R_Batch_PrepareVertices(R_SurfaceShader_BatchNeeds(), texturenumsurfaces, texturesurfacelist);
    const texture_t *t = r_surface.current_texture;
    if (group == GL_PATH_GLSL)
        R_SurfaceShader_SetupGLSL(c, t, ambient, diffuse, specular, pass, waterplane);
    else
        R_SurfaceShader_SetupSoft(c, t, ambient, diffuse, specular, pass, waterplane);
}

// Sets the shader for one light of the deferred pass. Neither the blend function nor the vertex
// arrays are touched, so the caller has to provide both.
void R_SetupShader_DeferredLight(const rt_light_t *rtlight)
{
    const std::uint64_t permutation = R_SurfaceShader_DeferredLightBits(rtlight);
    // A base pass may have left coverage on, and it would thin out the light.
    R_SurfaceShader_AlphaToCoverage(false);
    switch (GL_PathGroup(vid.renderpath)) {
    case GL_PATH_GLSL:
        R_Shader_SelectPermutation(SHADERMODE_DEFERREDLIGHTSOURCE, permutation);
        // When no program is available the function returns with the uniforms and textures of the
        // earlier draw still in place.
        if (!r_glsl_permutation || !r_glsl_permutation->program)
            return;
        R_SurfaceShader_PutDeferredLight({r_glsl_permutation}, rtlight);
        R_SurfaceShader_Bind(SHADERSAMPLER_ATTENUATION, r_shadow.attenuation1d_texture);
        R_SurfaceShader_Bind(SHADERSAMPLER_SCREENNORMALMAP, r_shadow.prepass_normalmap);
        R_SurfaceShader_Bind(SHADERSAMPLER_CUBE, rtlight->currentcubemap);
        R_SurfaceShader_Bind(SHADERSAMPLER_SHADOWMAP2D, r_shadow.atlas_texture);
        R_SurfaceShader_Bind(SHADERSAMPLER_CUBEPROJECTION, r_shadow.vsdct_texture);
        CHECKGLERROR;
        break;
    case GL_PATH_SOFT:
        R_Shader_SetSoftShader(SHADERMODE_DEFERREDLIGHTSOURCE, permutation);
        R_SurfaceShader_PutDeferredLight({nullptr}, rtlight);
        R_Mesh_TexBind(9, r_shadow.attenuation1d_texture);
        // Unit 14 carries the screen's normals in this mode, whereas a surface draw uses it for
        // the fog height texture. The shader mode tells the rasteriser which is meant, so the two
        // have to be set together.
        R_Mesh_TexBind(14, r_shadow.prepass_normalmap);
        R_Mesh_TexBind(10, rtlight->currentcubemap);
        R_Mesh_TexBind(15, r_shadow.atlas_texture);
        R_Mesh_TexBind(12, r_shadow.vsdct_texture);
        break;
    default:
        break;
    }
}
