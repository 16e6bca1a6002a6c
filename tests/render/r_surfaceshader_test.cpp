// The surface shader set-up: the blend allowances, the choice of mode, bits,
// blend and alpha-to-coverage as a table over passes, material flags,
// variables, fog, lightmaps, the world's light data and the light state; then
// on Mesa the uniforms and textures the program holds after a set-up, the
// software path's slots and units, and the fixed-function paths' blend.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "client/client.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "gfx/gl_entry.h"
#include "gfx/gl_textures.h"
#include "models/model_brush.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_entity.h"
#include "render/r_fog.h"
#include "render/r_glsl.h"
#include "render/r_main_cvars.h"
#include "render/r_screentargets.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_surfaceshader.h"
#include "render/r_surfstate.h"

namespace {

TEST(BlendFuncAllowances, TheFifteenPairsAndAnyOtherPair)
{
    const struct { int src, dst, allowances; } cases[] = {
        {GL_DST_ALPHA, GL_ONE, 5},
        {GL_DST_ALPHA, GL_ONE_MINUS_DST_ALPHA, 3},
        {GL_DST_COLOR, GL_ONE_MINUS_SRC_ALPHA, 0},
        {GL_DST_COLOR, GL_ONE_MINUS_SRC_COLOR, 3},
        {GL_ONE, GL_ONE, 5},
        {GL_ONE, GL_ONE_MINUS_SRC_ALPHA, 9},
        {GL_ONE, GL_ZERO, 3},
        {GL_ONE_MINUS_DST_ALPHA, GL_DST_ALPHA, 3},
        {GL_ONE_MINUS_DST_ALPHA, GL_ONE, 5},
        {GL_ONE_MINUS_DST_COLOR, GL_SRC_COLOR, 3},
        {GL_ONE_MINUS_SRC_ALPHA, GL_ONE, 5},
        {GL_ONE_MINUS_SRC_ALPHA, GL_SRC_ALPHA, 3},
        {GL_SRC_ALPHA, GL_ONE, 5},
        {GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, 3},
        {GL_ZERO, GL_ONE, 3},
        // Not listed, and a listed pair turned round: colour modulation only.
        {GL_ZERO, GL_SRC_COLOR, 1},
        {GL_ONE_MINUS_SRC_ALPHA, GL_ONE_MINUS_DST_ALPHA, 1},
        {GL_ONE_MINUS_DST_ALPHA, GL_DST_COLOR, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.src << ", " << c.dst);
        EXPECT_EQ(R_BlendFuncAllowances(c.src, c.dst), c.allowances);
    }
}

// Puts back the records a set-up reads, which the tests fill.
class SurfaceShaderState {
protected:
    SurfaceShaderState()
        : savedsurface(std::make_unique<surface_state_t>(r_surface)),
          savedshadow(std::make_unique<r_shadow_state_t>(r_shadow)),
          savedfb(r_fb),
          savedfog(std::make_unique<r_fogstate_t>(r_fogstate)),
          savedworld(r_refdef.scene.world_model),
          savedview(r_refdef.view),
          savedheight(r_texture_fogheighttexture),
          savedwhitecube(r_texture_whitecube)
    {
    }
    ~SurfaceShaderState()
    {
        r_surface = *savedsurface;
        r_shadow = *savedshadow;
        r_fb = savedfb;
        r_fogstate = *savedfog;
        r_refdef.scene.world_model = savedworld;
        r_refdef.view = savedview;
        r_texture_fogheighttexture = savedheight;
        r_texture_whitecube = savedwhitecube;
    }
    SurfaceShaderState(const SurfaceShaderState &) = delete;
    SurfaceShaderState &operator=(const SurfaceShaderState &) = delete;
    // Registers what a set-up reads beside the renderer's own variables.
    static void RegisterVariables()
    {
        R_Main_RegisterVariables();
        for (cvar_t *var : {&r_trippy, &r_shadow_glossexact, &r_shadow_gloss, &r_shadow_glossexponent,
                            &r_shadow_gloss2exponent})
            Cvar_RegisterVariable(var);
    }
    // Each "name value" pair of a list separated by ';'.
    static void SetVariables(const char *list)
    {
        std::istringstream pairs(list);
        std::string pair;
        while (std::getline(pairs, pair, ';')) {
            std::istringstream words(pair);
            std::string name, value;
            if (words >> name >> value)
                Cvar_Set(name.c_str(), value.c_str());
        }
    }
private:
    std::unique_ptr<surface_state_t> savedsurface;
    std::unique_ptr<r_shadow_state_t> savedshadow;
    screen_targets_t savedfb;
    std::unique_ptr<r_fogstate_t> savedfog;
    model_t *savedworld;
    render_view_t savedview;
    rtexture_t *savedheight;
    rtexture_t *savedwhitecube;
};

// Conditions of one row of the choice table.
enum : std::uint32_t {
    FOG_INSIDE = 1u << 0,
    FOG_OUTSIDE = 1u << 1,
    FOG_HEIGHT = 1u << 2,
    LIGHTMAPPED = 1u << 3,
    WORLD_LIT = 1u << 4,                   // light data, no deluxe maps
    WORLD_UNLIT = 1u << 5,
    WORLD_Z1DELUXE = 1u << 6,
    WORLD_Z3TANGENT = 1u << 7,
    WORLD_Z3MODEL = 1u << 8,
    GLOW = 1u << 9,
    BACKGROUND_GLOW = 1u << 10,
    ENTITY_DIFFUSE = 1u << 11,
    ENTITY_SPECULAR = 1u << 12,
    LIGHTMAP_SPECULAR = 1u << 13,
    COLORMAP = 1u << 14,
    REFLECTMASK = 1u << 15,
    SCROLL = 1u << 16,
    NORMALMAP_ALPHA = 1u << 17,
    OFFSET_BIAS = 1u << 18,
    CUBE_LIGHT = 1u << 19,
    LIGHT_DIFFUSE = 1u << 20,
    LIGHT_SPECULAR = 1u << 21,
    SHADOWMAPPED = 1u << 22,               // with the cube-side lookup and depth textures
    MODEL_SHADOW = 1u << 23,               // without depth textures
    NOSELFSHADOW = 1u << 24,
    PREPASS = 1u << 25,
    BOUNCEGRID = 1u << 26,                 // directional
    DRAWWORLD = 1u << 27,
    NOTRIPPY = 1u << 28,
};

struct choice_case_t {
    const char *what;
    surface_pass_t pass;
    std::uint32_t flags;                   // current material flags
    std::uint32_t setup;
    const char *variables;
    int offsetmapping;                     // the material's kind
    int layerblend[2];                     // the base layer's; 0, 0: no layer
    std::uint32_t mode;
    std::uint64_t bits;
    int blend[2];
    int allowances;
    int alphatocoverage;
};

constexpr std::uint32_t WALL = MATERIALFLAG_WALL;
constexpr std::uint64_t DIFFUSE = SHADERPERMUTATION_DIFFUSE;
constexpr std::uint64_t SPECULAR = SHADERPERMUTATION_SPECULAR;
constexpr int OPAQUE[2] = {GL_ONE, GL_ZERO};
constexpr int ALPHABLEND[2] = {GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA};

#define BLEND(pair) {pair[0], pair[1]}

const choice_case_t choice_cases[] = {
    // The base pass's modes.
    {"lightmapped", SURFACEPASS_BASE, WALL, LIGHTMAPPED | WORLD_LIT, "", 0, BLEND(OPAQUE),
     SHADERMODE_LIGHTMAP, 0, BLEND(OPAQUE), 3, 0},
    {"vertex coloured", SURFACEPASS_BASE, WALL, WORLD_LIT, "", 0, BLEND(OPAQUE),
     SHADERMODE_VERTEXCOLOR, 0, BLEND(OPAQUE), 3, 0},
    {"no layer blends opaque", SURFACEPASS_BASE, WALL, LIGHTMAPPED, "", 0, {0, 0},
     SHADERMODE_LIGHTMAP, 0, BLEND(OPAQUE), 3, 0},
    {"Z1 deluxe maps are in model space", SURFACEPASS_BASE, WALL, LIGHTMAPPED | WORLD_Z1DELUXE, "", 0, BLEND(OPAQUE),
     SHADERMODE_LIGHTDIRECTIONMAP_MODELSPACE, DIFFUSE, BLEND(OPAQUE), 3, 0},
    {"deluxe maps at deluxemapping 2", SURFACEPASS_BASE, WALL, LIGHTMAPPED | WORLD_Z1DELUXE,
     "r_glsl_deluxemapping 2", 0, BLEND(OPAQUE), SHADERMODE_LIGHTDIRECTIONMAP_MODELSPACE, DIFFUSE, BLEND(OPAQUE), 3, 0},
    {"Z3 tangent-space deluxe maps", SURFACEPASS_BASE, WALL, LIGHTMAPPED | WORLD_Z3TANGENT, "", 0, BLEND(OPAQUE),
     SHADERMODE_LIGHTDIRECTIONMAP_TANGENTSPACE, DIFFUSE, BLEND(OPAQUE), 3, 0},
    {"Z3 model-space deluxe maps", SURFACEPASS_BASE, WALL, LIGHTMAPPED | WORLD_Z3MODEL, "", 0, BLEND(OPAQUE),
     SHADERMODE_LIGHTDIRECTIONMAP_MODELSPACE, DIFFUSE, BLEND(OPAQUE), 3, 0},
    {"deluxe maps switched off", SURFACEPASS_BASE, WALL, LIGHTMAPPED | WORLD_Z1DELUXE, "r_glsl_deluxemapping 0", 0,
     BLEND(OPAQUE), SHADERMODE_LIGHTMAP, 0, BLEND(OPAQUE), 3, 0},
    {"deluxe maps without a lightmap", SURFACEPASS_BASE, WALL, WORLD_Z1DELUXE, "", 0, BLEND(OPAQUE),
     SHADERMODE_VERTEXCOLOR, 0, BLEND(OPAQUE), 3, 0},
    {"forced lightmap", SURFACEPASS_BASE, WALL, LIGHTMAPPED | WORLD_LIT, "r_glsl_deluxemapping 2", 0, BLEND(OPAQUE),
     SHADERMODE_LIGHTDIRECTIONMAP_FORCED_LIGHTMAP, DIFFUSE, BLEND(OPAQUE), 3, 0},
    {"forced vertex colour", SURFACEPASS_BASE, WALL, WORLD_Z1DELUXE, "r_glsl_deluxemapping 2", 0, BLEND(OPAQUE),
     SHADERMODE_LIGHTDIRECTIONMAP_FORCED_VERTEXCOLOR, DIFFUSE, BLEND(OPAQUE), 3, 0},
    {"forced lightmap with gloss", SURFACEPASS_BASE, WALL, LIGHTMAPPED | LIGHTMAP_SPECULAR, "r_glsl_deluxemapping 2",
     0, BLEND(OPAQUE), SHADERMODE_LIGHTDIRECTIONMAP_FORCED_LIGHTMAP, DIFFUSE | SPECULAR, BLEND(OPAQUE), 3, 0},
    {"lightmap gloss adds nothing to mode 5", SURFACEPASS_BASE, WALL, LIGHTMAPPED | LIGHTMAP_SPECULAR, "", 0,
     BLEND(OPAQUE), SHADERMODE_LIGHTMAP, 0, BLEND(OPAQUE), 3, 0},
    {"fake light on a world without light data", SURFACEPASS_BASE, WALL, LIGHTMAPPED | WORLD_UNLIT, "r_fakelight 1",
     0, BLEND(OPAQUE), SHADERMODE_FAKELIGHT, DIFFUSE, BLEND(OPAQUE), 3, 0},
    {"fake light 1 on a lit world", SURFACEPASS_BASE, WALL, LIGHTMAPPED | WORLD_LIT, "r_fakelight 1", 0,
     BLEND(OPAQUE), SHADERMODE_LIGHTMAP, 0, BLEND(OPAQUE), 3, 0},
    {"fake light 1 with no world", SURFACEPASS_BASE, WALL, LIGHTMAPPED, "r_fakelight 1", 0, BLEND(OPAQUE),
     SHADERMODE_LIGHTMAP, 0, BLEND(OPAQUE), 3, 0},
    {"fake light 2 on a lit world", SURFACEPASS_BASE, WALL, LIGHTMAPPED | WORLD_LIT, "r_fakelight 2", 0,
     BLEND(OPAQUE), SHADERMODE_FAKELIGHT, DIFFUSE, BLEND(OPAQUE), 3, 0},
    {"entity light before fake light", SURFACEPASS_BASE, WALL | MATERIALFLAG_ENTITYLIGHT,
     WORLD_UNLIT | ENTITY_DIFFUSE | ENTITY_SPECULAR, "r_fakelight 2", 0, BLEND(OPAQUE), SHADERMODE_LIGHTDIRECTION,
     DIFFUSE | SPECULAR, BLEND(OPAQUE), 3, 0},
    {"black entity light", SURFACEPASS_BASE, WALL | MATERIALFLAG_ENTITYLIGHT, LIGHTMAPPED, "", 0, BLEND(OPAQUE),
     SHADERMODE_LIGHTDIRECTION, 0, BLEND(OPAQUE), 3, 0},
    // Alpha to coverage.
    {"alpha tested, coverage on", SURFACEPASS_BASE, WALL | MATERIALFLAG_ALPHATEST, LIGHTMAPPED,
     "r_transparent_alphatocoverage 1", 0, BLEND(OPAQUE), SHADERMODE_LIGHTMAP, 0, BLEND(OPAQUE), 3, 1},
    {"alpha tested, coverage off", SURFACEPASS_BASE, WALL | MATERIALFLAG_ALPHATEST, LIGHTMAPPED,
     "r_transparent_alphatocoverage 0", 0, BLEND(OPAQUE), SHADERMODE_LIGHTMAP, SHADERPERMUTATION_ALPHAKILL,
     BLEND(OPAQUE), 3, 0},
    // Fog and the blend's allowances.
    {"additive keeps its fog", SURFACEPASS_BASE, WALL | MATERIALFLAG_ADD, LIGHTMAPPED | FOG_INSIDE, "", 0,
     {GL_ONE, GL_ONE}, SHADERMODE_LIGHTMAP, SHADERPERMUTATION_FOGINSIDE, {GL_ONE, GL_ONE}, 5, 0},
    {"a colour-multiplying blend loses its fog", SURFACEPASS_BASE, WALL, LIGHTMAPPED | FOG_INSIDE, "", 0,
     {GL_DST_COLOR, GL_ONE_MINUS_SRC_ALPHA}, SHADERMODE_LIGHTMAP, 0, {GL_DST_COLOR, GL_ONE_MINUS_SRC_ALPHA}, 0, 0},
    {"premultiplied gains the fog-alpha hack", SURFACEPASS_BASE, WALL, LIGHTMAPPED | FOG_OUTSIDE, "", 0,
     {GL_ONE, GL_ONE_MINUS_SRC_ALPHA}, SHADERMODE_LIGHTMAP,
     SHADERPERMUTATION_FOGOUTSIDE | SHADERPERMUTATION_FOGALPHAHACK, {GL_ONE, GL_ONE_MINUS_SRC_ALPHA}, 9, 0},
    {"the height texture wins", SURFACEPASS_BASE, WALL, LIGHTMAPPED | FOG_OUTSIDE | FOG_HEIGHT, "", 0, BLEND(ALPHABLEND),
     SHADERMODE_LIGHTMAP, SHADERPERMUTATION_FOGHEIGHTTEXTURE, BLEND(ALPHABLEND), 3, 0},
    {"an unlisted blend loses its fog", SURFACEPASS_BASE, WALL, LIGHTMAPPED | FOG_INSIDE, "", 0,
     {GL_ZERO, GL_SRC_COLOR}, SHADERMODE_LIGHTMAP, 0, {GL_ZERO, GL_SRC_COLOR}, 1, 0},
    // The other base bits.
    {"glow", SURFACEPASS_BASE, WALL, LIGHTMAPPED | GLOW, "", 0, BLEND(OPAQUE), SHADERMODE_LIGHTMAP,
     SHADERPERMUTATION_GLOW, BLEND(OPAQUE), 3, 0},
    {"background-layer glow", SURFACEPASS_BASE, WALL, LIGHTMAPPED | BACKGROUND_GLOW, "", 0, BLEND(OPAQUE),
     SHADERMODE_LIGHTMAP, SHADERPERMUTATION_GLOW, BLEND(OPAQUE), 3, 0},
    {"no glow while showing lightmaps", SURFACEPASS_BASE, WALL, LIGHTMAPPED | GLOW, "gl_lightmaps 1", 0,
     BLEND(OPAQUE), SHADERMODE_LIGHTMAP, 0, BLEND(OPAQUE), 3, 0},
    {"no glow at glow intensity 0", SURFACEPASS_BASE, WALL, LIGHTMAPPED | GLOW, "r_hdr_glowintensity 0", 0,
     BLEND(OPAQUE), SHADERMODE_LIGHTMAP, 0, BLEND(OPAQUE), 3, 0},
    {"bounce grid where the world is drawn", SURFACEPASS_BASE, WALL, LIGHTMAPPED | BOUNCEGRID | DRAWWORLD, "", 0,
     BLEND(OPAQUE), SHADERMODE_LIGHTMAP, SHADERPERMUTATION_BOUNCEGRID | SHADERPERMUTATION_BOUNCEGRIDDIRECTIONAL,
     BLEND(OPAQUE), 3, 0},
    {"no bounce grid with the world switched off", SURFACEPASS_BASE, WALL, LIGHTMAPPED | BOUNCEGRID, "", 0,
     BLEND(OPAQUE), SHADERMODE_LIGHTMAP, 0, BLEND(OPAQUE), 3, 0},
    {"the model-shadow map", SURFACEPASS_BASE, WALL, LIGHTMAPPED | MODEL_SHADOW, "", 0, BLEND(OPAQUE),
     SHADERMODE_LIGHTMAP,
     SHADERPERMUTATION_SHADOWMAPORTHO | SHADERPERMUTATION_SHADOWMAP2D | SHADERPERMUTATION_DEPTHRGB, BLEND(OPAQUE), 3,
     0},
    {"no model shadow on itself", SURFACEPASS_BASE, WALL, LIGHTMAPPED | MODEL_SHADOW | NOSELFSHADOW, "", 0,
     BLEND(OPAQUE), SHADERMODE_LIGHTMAP, 0, BLEND(OPAQUE), 3, 0},
    {"deferred lightmap", SURFACEPASS_BASE, WALL, LIGHTMAPPED | PREPASS, "", 0, BLEND(OPAQUE), SHADERMODE_LIGHTMAP,
     SHADERPERMUTATION_DEFERREDLIGHTMAP, BLEND(OPAQUE), 3, 0},
    {"no deferred lightmap when blended", SURFACEPASS_BASE, WALL | MATERIALFLAG_BLENDED, LIGHTMAPPED | PREPASS, "", 0,
     BLEND(ALPHABLEND), SHADERMODE_LIGHTMAP, 0, BLEND(ALPHABLEND), 3, 0},
    {"every flag bit at once", SURFACEPASS_BASE,
     WALL | MATERIALFLAG_BACKGROUNDLAYER | MATERIALFLAG_VERTEXALPHA | MATERIALFLAG_REFLECT | MATERIALFLAG_OCCLUDER,
     LIGHTMAPPED | COLORMAP | REFLECTMASK | SCROLL, "r_trippy 1", 0, BLEND(OPAQUE), SHADERMODE_LIGHTMAP,
     SHADERPERMUTATION_VERTEXTEXTUREBLEND | SHADERPERMUTATION_ALPHAGEN_VERTEX | SHADERPERMUTATION_REFLECTION |
         SHADERPERMUTATION_OCCLUDE | SHADERPERMUTATION_COLORMAPPING | SHADERPERMUTATION_REFLECTCUBE |
         SHADERPERMUTATION_NORMALMAPSCROLLBLEND | SHADERPERMUTATION_TRIPPY,
     BLEND(OPAQUE), 3, 0},
    {"no trippy when the caller says so", SURFACEPASS_BASE, WALL, LIGHTMAPPED | NOTRIPPY, "r_trippy 1", 0,
     BLEND(OPAQUE), SHADERMODE_LIGHTMAP, 0, BLEND(OPAQUE), 3, 0},
    // Offset mapping by the material's kind.
    {"offset mapping off", SURFACEPASS_BASE, WALL, LIGHTMAPPED | NORMALMAP_ALPHA, "", 1, BLEND(OPAQUE),
     SHADERMODE_LIGHTMAP, 0, BLEND(OPAQUE), 3, 0},
    {"default kind", SURFACEPASS_BASE, WALL, LIGHTMAPPED | NORMALMAP_ALPHA, "r_glsl_offsetmapping 1", 1,
     BLEND(OPAQUE), SHADERMODE_LIGHTMAP, SHADERPERMUTATION_OFFSETMAPPING, BLEND(OPAQUE), 3, 0},
    {"default kind, relief variable", SURFACEPASS_BASE, WALL, LIGHTMAPPED | NORMALMAP_ALPHA,
     "r_glsl_offsetmapping 1;r_glsl_offsetmapping_reliefmapping 1", 1, BLEND(OPAQUE), SHADERMODE_LIGHTMAP,
     SHADERPERMUTATION_OFFSETMAPPING | SHADERPERMUTATION_OFFSETMAPPING_RELIEFMAPPING, BLEND(OPAQUE), 3, 0},
    {"linear kind by its bias", SURFACEPASS_BASE, WALL, LIGHTMAPPED | OFFSET_BIAS,
     "r_glsl_offsetmapping 1;r_glsl_offsetmapping_reliefmapping 1", 2, BLEND(OPAQUE), SHADERMODE_LIGHTMAP,
     SHADERPERMUTATION_OFFSETMAPPING, BLEND(OPAQUE), 3, 0},
    {"relief kind", SURFACEPASS_BASE, WALL, LIGHTMAPPED | NORMALMAP_ALPHA, "r_glsl_offsetmapping 1", 3, BLEND(OPAQUE),
     SHADERMODE_LIGHTMAP, SHADERPERMUTATION_OFFSETMAPPING | SHADERPERMUTATION_OFFSETMAPPING_RELIEFMAPPING,
     BLEND(OPAQUE), 3, 0},
    {"no alpha in the normal map and no bias", SURFACEPASS_BASE, WALL, LIGHTMAPPED, "r_glsl_offsetmapping 1", 3,
     BLEND(OPAQUE), SHADERMODE_LIGHTMAP, 0, BLEND(OPAQUE), 3, 0},
    // The background pass.
    {"water below full water alpha", SURFACEPASS_BACKGROUND, WALL | MATERIALFLAG_WATERSURFACE | MATERIALFLAG_WATERALPHA,
     0, "r_wateralpha 0.5", 0, BLEND(OPAQUE), SHADERMODE_WATER, 0, BLEND(OPAQUE), 3, 0},
    {"water at full water alpha", SURFACEPASS_BACKGROUND, WALL | MATERIALFLAG_WATERSURFACE | MATERIALFLAG_WATERALPHA,
     0, "r_wateralpha 1", 0, BLEND(OPAQUE), SHADERMODE_WATER, 0, BLEND(ALPHABLEND), 3, 0},
    {"water with vertex alpha", SURFACEPASS_BACKGROUND, WALL | MATERIALFLAG_WATERSURFACE | MATERIALFLAG_VERTEXALPHA,
     FOG_INSIDE, "", 0, BLEND(OPAQUE), SHADERMODE_WATER, SHADERPERMUTATION_ALPHAGEN_VERTEX, BLEND(ALPHABLEND), 3, 0},
    {"refraction", SURFACEPASS_BACKGROUND, WALL | MATERIALFLAG_REFRACT | MATERIALFLAG_VERTEXALPHA, 0, "", 0,
     BLEND(OPAQUE), SHADERMODE_REFRACTION, SHADERPERMUTATION_ALPHAGEN_VERTEX, BLEND(ALPHABLEND), 3, 0},
    {"a plain background", SURFACEPASS_BACKGROUND, WALL, FOG_INSIDE | LIGHTMAPPED, "", 0, BLEND(OPAQUE),
     SHADERMODE_GENERIC, DIFFUSE | SHADERPERMUTATION_ALPHAKILL, BLEND(ALPHABLEND), 3, 0},
    {"an alpha-tested background keeps alpha kill", SURFACEPASS_BACKGROUND, WALL | MATERIALFLAG_ALPHATEST, 0,
     "r_transparent_alphatocoverage 1", 0, BLEND(OPAQUE), SHADERMODE_GENERIC, DIFFUSE | SHADERPERMUTATION_ALPHAKILL,
     BLEND(ALPHABLEND), 3, 0},
    // The light pass.
    {"light, diffuse only", SURFACEPASS_LIGHT, WALL, LIGHT_DIFFUSE, "", 0, BLEND(OPAQUE), SHADERMODE_LIGHTSOURCE,
     DIFFUSE, {GL_SRC_ALPHA, GL_ONE}, 5, 0},
    {"light, specular", SURFACEPASS_LIGHT, WALL, LIGHT_SPECULAR, "", 0, BLEND(OPAQUE), SHADERMODE_LIGHTSOURCE,
     DIFFUSE | SPECULAR, {GL_SRC_ALPHA, GL_ONE}, 5, 0},
    {"light, both black", SURFACEPASS_LIGHT, WALL, 0, "", 0, BLEND(OPAQUE), SHADERMODE_LIGHTSOURCE, 0,
     {GL_SRC_ALPHA, GL_ONE}, 5, 0},
    {"light through a cube map, fogged", SURFACEPASS_LIGHT, WALL, LIGHT_DIFFUSE | CUBE_LIGHT | FOG_INSIDE, "", 0,
     BLEND(OPAQUE), SHADERMODE_LIGHTSOURCE, DIFFUSE | SHADERPERMUTATION_CUBEFILTER | SHADERPERMUTATION_FOGINSIDE,
     {GL_SRC_ALPHA, GL_ONE}, 5, 0},
    {"shadow-mapped light", SURFACEPASS_LIGHT, WALL, LIGHT_DIFFUSE | SHADOWMAPPED, "", 0, BLEND(OPAQUE),
     SHADERMODE_LIGHTSOURCE, DIFFUSE | SHADERPERMUTATION_SHADOWMAP2D | SHADERPERMUTATION_SHADOWMAPVSDCT,
     {GL_SRC_ALPHA, GL_ONE}, 5, 0},
    {"light on a coloured, layered, mirroring material", SURFACEPASS_LIGHT,
     WALL | MATERIALFLAG_BACKGROUNDLAYER | MATERIALFLAG_VERTEXALPHA | MATERIALFLAG_ALPHATEST,
     LIGHT_DIFFUSE | COLORMAP | REFLECTMASK | NORMALMAP_ALPHA, "r_glsl_offsetmapping 1", 2, BLEND(OPAQUE),
     SHADERMODE_LIGHTSOURCE,
     DIFFUSE | SHADERPERMUTATION_VERTEXTEXTUREBLEND | SHADERPERMUTATION_ALPHAGEN_VERTEX |
         SHADERPERMUTATION_COLORMAPPING | SHADERPERMUTATION_REFLECTCUBE | SHADERPERMUTATION_OFFSETMAPPING |
         SHADERPERMUTATION_ALPHAKILL,
     {GL_SRC_ALPHA, GL_ONE}, 5, 0},
    // The deferred geometry pass.
    {"deferred geometry", SURFACEPASS_DEFERREDGEOMETRY, WALL | MATERIALFLAG_BACKGROUNDLAYER, FOG_INSIDE | LIGHTMAPPED,
     "", 0, BLEND(ALPHABLEND), SHADERMODE_DEFERREDGEOMETRY, SHADERPERMUTATION_VERTEXTEXTUREBLEND, BLEND(OPAQUE), 3, 0},
};

class SurfaceChoice : public testing::Test, protected SurfaceShaderState {
protected:
    void SetUp() override
    {
        Memory_Init();
        Cmd_Init();
        RegisterVariables();
        r_surface = surface_state_t();
        r_shadow = r_shadow_state_t();
        r_fb = {};
        r_fogstate.enabled = 0;
        r_refdef.scene.world_model = nullptr;
        r_texture_fogheighttexture = nullptr;
        r_texture_whitecube = nullptr;
    }
    // Builds the state of one row and chooses.
    surface_shader_choice_t Choose(const choice_case_t &c)
    {
        SetVariables(c.variables);
        texture = {};
        texture.currentmaterialflags = c.flags;
        texture.offsetmapping = c.offsetmapping;
        if (c.layerblend[0] || c.layerblend[1]) {
            texture.currentnumlayers = 1;
            texture.currentlayers[0].blendfunc[0] = c.layerblend[0];
            texture.currentlayers[0].blendfunc[1] = c.layerblend[1];
        }
        const std::uint32_t s = c.setup;
        const float black[3] = {0, 0, 0}, grey[3] = {0.5f, 0.25f, 0.125f};
        auto colour = [&](float *out, std::uint32_t bit) { std::memcpy(out, s & bit ? grey : black, sizeof(grey)); };
        colour(texture.modellight_diffuse, ENTITY_DIFFUSE);
        colour(texture.modellight_specular, ENTITY_SPECULAR);
        colour(texture.lightmap_specular, LIGHTMAP_SPECULAR);
        texture.glowtexture = s & GLOW ? &dummy[0] : nullptr;
        texture.backgroundglowtexture = s & BACKGROUND_GLOW ? &dummy[0] : nullptr;
        texture.colormapping = (s & COLORMAP) != 0;
        texture.reflectmasktexture = s & REFLECTMASK ? &dummy[0] : nullptr;
        texture.waterscroll[1] = s & SCROLL ? 0.5f : 0;
        dummy[1].flags = s & NORMALMAP_ALPHA ? TEXF_ALPHA : 0;
        texture.nmaptexture = &dummy[1];
        texture.offsetbias = s & OFFSET_BIAS ? 0.25f : 0;
        r_surface.current_texture = &texture;
        r_surface.use_lightmap_texture = (s & LIGHTMAPPED) != 0;
        r_surface.render_flags = s & NOSELFSHADOW ? ENTFLAG_NOSELFSHADOW : 0;
        light = rt_light_t();
        light.currentcubemap = s & CUBE_LIGHT ? &dummy[2] : nullptr;
        r_surface.current_rtlight = c.pass == SURFACEPASS_LIGHT ? &light : nullptr;
        r_fogstate.enabled = (s & (FOG_INSIDE | FOG_OUTSIDE)) != 0;
        r_fogstate.view_above = (s & FOG_OUTSIDE) != 0;
        r_texture_fogheighttexture = s & FOG_HEIGHT ? &dummy[3] : nullptr;
        SetWorld(s);
        r_shadow.lightpass_shadowmapped = (s & SHADOWMAPPED) != 0;
        r_shadow.vsdct = (s & SHADOWMAPPED) != 0;
        r_shadow.usedepthtextures = (s & SHADOWMAPPED) != 0;
        r_shadow.modelshadow_side = s & MODEL_SHADOW ? 128 : 0;
        r_shadow.prepass_inuse = (s & PREPASS) != 0;
        r_shadow.bouncegrid_texture = s & BOUNCEGRID ? &dummy[4] : nullptr;
        r_shadow.bouncegrid_directional = (s & BOUNCEGRID) != 0;
        cl.cszh_draw_world = (s & DRAWWORLD) != 0;
        const float *diffuse = s & LIGHT_DIFFUSE ? grey : black;
        const float *specular = s & LIGHT_SPECULAR ? grey : black;
        return R_SurfaceShader_Choose(diffuse, specular, c.pass, (s & NOTRIPPY) != 0);
    }
    void SetWorld(std::uint32_t s)
    {
        world = std::make_unique<model_t>();
        static unsigned char lightdata[3];
        world->brush.z1.lightdata = s & (WORLD_LIT | WORLD_Z1DELUXE) ? lightdata : nullptr;
        world->brush.z1.deluxemapping = (s & WORLD_Z1DELUXE) != 0;
        world->brush.z3.lit = (s & (WORLD_Z3TANGENT | WORLD_Z3MODEL)) != 0;
        world->brush.z3.deluxemapping = (s & (WORLD_Z3TANGENT | WORLD_Z3MODEL)) != 0;
        world->brush.z3.deluxemapping_modelspace = (s & WORLD_Z3MODEL) != 0;
        const bool any = s & (WORLD_LIT | WORLD_UNLIT | WORLD_Z1DELUXE | WORLD_Z3TANGENT | WORLD_Z3MODEL);
        r_refdef.scene.world_model = any ? world.get() : nullptr;
    }
    enginestate_guard_t engine_state;
    texture_t texture;
    rt_light_t light;
    rtexture_t dummy[5];
    std::unique_ptr<model_t> world;
};

TEST_F(SurfaceChoice, ModeBitsBlendAllowancesAndCoverageFollowTheTable)
{
    for (const choice_case_t &c : choice_cases) {
        SCOPED_TRACE(c.what);
        const surface_shader_choice_t got = Choose(c);
        EXPECT_EQ(got.mode, c.mode);
        EXPECT_EQ(got.permutation, c.bits) << std::hex << (got.permutation ^ c.bits);
        EXPECT_EQ(got.blendfunc[0], c.blend[0]);
        EXPECT_EQ(got.blendfunc[1], c.blend[1]);
        EXPECT_EQ(got.allowances, c.allowances);
        EXPECT_EQ(got.alphatocoverage, c.alphatocoverage);
        // Each row starts from the variables' defaults.
        for (cvar_t *var : {&r_glsl_deluxemapping, &r_fakelight, &r_transparent_alphatocoverage, &r_wateralpha,
                            &r_glsl_offsetmapping, &r_glsl_offsetmapping_reliefmapping, &gl_lightmaps,
                            &r_hdr_glowintensity, &r_trippy})
            Cvar_SetQuick(var, var->defstring);
    }
}

} // namespace
