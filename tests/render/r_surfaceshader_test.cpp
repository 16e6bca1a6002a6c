// The surface shader set-up: the blend allowances, the choice of mode, bits,
// blend and alpha-to-coverage as a table over passes, material flags,
// variables, fog, lightmaps, the world's light data and the light state; then
// on Mesa the uniforms and textures the program holds after a set-up, the
// software path's slots and units, and the fixed-function paths' blend.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "fixtures/gl_context.h"
#include "fixtures/tempgame_fixture.h"
#include "fixtures/texture_module.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_backend_texunits.h"
#include "gfx/gl_backend_viewport.h"
#include "gfx/gl_entry.h"
#include "gfx/gl_textures.h"
#include "gfx/vid.h"
#include "models/model_brush.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_entity.h"
#include "render/r_fog.h"
#include "render/r_glsl.h"
#include "render/r_batch.h"
#include "render/r_main_cvars.h"
#include "render/r_matrix.h"
#include "render/r_screentargets.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_surfaceshader.h"
#include "render/r_surfstate.h"
#include "softrast/vxsoftrast.h"

namespace {

// The first fifteen rows each have a listed number; the last three show the fallback of 1. Order
// matters: {GL_ONE_MINUS_DST_ALPHA, GL_DST_ALPHA} is listed and gives 3, while a pair that is not
// in the list falls to 1 even when both factors occur elsewhere in it.
TEST(BlendFuncAllowances, TheFifteenPairsAndAnyOtherPair)
{
    // The allowances are a set of bits. Bit 1 is colour modulation, and the choice table further
    // down shows the effect of the rest: fog survives with 3, 5 and 9, is dropped with 0 and 1,
    // and 9 = 1 + 8 also brings the fog-alpha hack. With 5 = 1 + 4 the fog colour becomes black,
    // as the last test of the file checks.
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
        // Factors are printed as decimal GL numbers, so a failure of the alpha blend reads "770,
        // 771".
        SCOPED_TRACE(testing::Message() << c.src << ", " << c.dst);
        EXPECT_EQ(R_BlendFuncAllowances(c.src, c.dst), c.allowances);
    }
}

// Puts back the records a set-up reads, which the tests fill.
class SurfaceShaderState {
protected:
    // Base classes are built before SetUp runs, so these copies hold what the globals were before
    // the fixture touched them. The three large records are copied to the heap; the rest are kept
    // by value, and textures and the world as bare pointers.
    SurfaceShaderState()
        : savedsurface(std::make_unique<surface_state_t>(r_surface)),
          savedshadow(std::make_unique<r_shadow_state_t>(r_shadow)),
          savedfb(r_fb),
          savedfog(std::make_unique<r_fogstate_t>(r_fogstate)),
          savedworld(r_refdef.scene.world_model),
          savedview(r_refdef.view),
          savedheight(r_texture_fogheighttexture),
          savedwhitecube(r_texture_whitecube),
          savedattenuation(r_texture_fogattenuation),
          savedgamma(r_texture_gammaramps)
    {
    }
    // Runs after TearDown and after the members of the derived fixture are gone. By then the
    // globals may still point at that fixture's material, light or world, and these assignments
    // replace those pointers before the next test can follow them.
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
        r_texture_fogattenuation = savedattenuation;
        r_texture_gammaramps = savedgamma;
    }
    // Two holders of the same records would each write them back, the later one over whatever had
    // been set up in between, so the holder cannot be copied.
    SurfaceShaderState(const SurfaceShaderState &) = delete;
    SurfaceShaderState &operator=(const SurfaceShaderState &) = delete;
    // Registers what a set-up reads beside the renderer's own variables.
    static void RegisterVariables()
    {
        // Must run before the first SetVariables, which sets variables by name, and before the
        // tests read a defstring to go back to. The five variables in the list below are
        // registered here one by one, beside those of the main renderer.
        R_Main_RegisterVariables();
        for (cvar_t *var : {&r_trippy, &r_shadow_glossexact, &r_shadow_gloss, &r_shadow_glossexponent,
                            &r_shadow_gloss2exponent})
            Cvar_RegisterVariable(var);
    }
    // Each "name value" pair of a list separated by ';'.
    static void SetVariables(const char *list)
    {
        // An empty list yields no pair at all, so a row with "" leaves each variable as it is.
        // "r_glsl_offsetmapping 1;r_glsl_offsetmapping_reliefmapping 1" is split into two pairs
        // and sets both, left to right.
        std::istringstream pairs(list);
        std::string pair;
        while (std::getline(pairs, pair, ';')) {
            std::istringstream words(pair);
            std::string name, value;
            // Both words must be there; a piece with a name but no value is skipped silently. The
            // value ends at the first blank, so values containing spaces cannot be given this way.
            if (words >> name >> value)
                Cvar_Set(name.c_str(), value.c_str());
        }
    }
private:
    std::unique_ptr<surface_state_t> savedsurface;
    std::unique_ptr<r_shadow_state_t> savedshadow;
    // vid and the console variables are not part of this holder. A fixture that changes them has
    // to put them back itself.
    screen_targets_t savedfb;
    std::unique_ptr<r_fogstate_t> savedfog;
    // Only the pointer is kept here, and likewise for the four textures below. Nothing is owned,
    // so the objects must outlive the fixture for the restored pointers to be of use.
    model_t *savedworld;
    render_view_t savedview;
    rtexture_t *savedheight;
    rtexture_t *savedwhitecube;
    rtexture_t *savedattenuation;
    rtexture_t *savedgamma;
};

// Conditions of one row of the choice table.
enum : std::uint32_t {
    // Each condition is one bit, joined with | in the setup column of a row. Bits 0 to 29 are
    // taken, which leaves two in the 32-bit type. A bit that is absent is not ignored: Choose then
    // writes the off value, such as a null texture or a black colour.
    FOG_INSIDE = 1u << 0,
    // Turns fog on like FOG_INSIDE, and sets view_above as well, which is what separates the two
    // fog bits a row can expect.
    FOG_OUTSIDE = 1u << 1,
    // Supplies only the height texture. It does not enable fog, so a row has to name FOG_INSIDE or
    // FOG_OUTSIDE beside it.
    FOG_HEIGHT = 1u << 2,
    LIGHTMAPPED = 1u << 3,
    WORLD_LIT = 1u << 4,                   // light data, no deluxe maps
    // A world model is present but holds no light data. That differs from a row with no WORLD_ bit
    // at all, where the world pointer is null: r_fakelight 1 picks fake light in the first case
    // and the lightmap mode in the second.
    WORLD_UNLIT = 1u << 5,
    WORLD_Z1DELUXE = 1u << 6,
    WORLD_Z3TANGENT = 1u << 7,
    // Sets the same two fields as WORLD_Z3TANGENT and the model-space mark on top, so one of the
    // two is enough for a row.
    WORLD_Z3MODEL = 1u << 8,
    GLOW = 1u << 9,
    BACKGROUND_GLOW = 1u << 10,
    ENTITY_DIFFUSE = 1u << 11,
    ENTITY_SPECULAR = 1u << 12,
    LIGHTMAP_SPECULAR = 1u << 13,
    COLORMAP = 1u << 14,
    REFLECTMASK = 1u << 15,
    SCROLL = 1u << 16,
    // One of two ways to make offset mapping possible: the normal map carries TEXF_ALPHA. The
    // other is OFFSET_BIAS. With neither, the table expects no offset mapping even for the relief
    // kind.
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
    // The bounce grid texture alone is not enough; the rows expect its bits only when this is set
    // too.
    DRAWWORLD = 1u << 27,
    NOTRIPPY = 1u << 28,
    COVERAGE = 1u << 29,                   // the device can take coverage from alpha
};

// One row of the table: the fields down to layerblend describe the state to build, the ones from
// mode on are the expected result. Rows are written as plain brace lists, so a new field must go
// into each row at the same place.
struct choice_case_t {
    const char *what;
    // Besides being passed on, SURFACEPASS_LIGHT makes Choose set the current light. In the other
    // passes that pointer is null.
    surface_pass_t pass;
    std::uint32_t flags;                   // current material flags
    std::uint32_t setup;
    // Pairs for SetVariables. A variable that a row uses for the first time must also join the
    // list that the test resets at the end of each row, or its value leaks into the rows after it.
    const char *variables;
    // The rows use 1 for the default kind, which follows the relief variable, 2 for the linear
    // kind, which ignores it, and 3 for the relief kind, which asks for relief without it. With 0
    // no row expects offset mapping.
    int offsetmapping;                     // the material's kind
    int layerblend[2];                     // the base layer's; 0, 0: no layer
    // For the base pass the rows show an order of choice: entity light goes before fake light, and
    // fake light before the lightmap. Vertex colour is what remains when there is no lightmap.
    std::uint32_t mode;
    // The whole set of bits is compared, so a row also states which bits must be absent.
    std::uint64_t bits;
    // The blend the choice must return. In the base pass it equals the layer's blend. The light
    // pass expects {GL_SRC_ALPHA, GL_ONE} and deferred geometry the opaque pair, whatever the
    // layer says.
    int blend[2];
    // This is the first test's number for the expected blend, not for the layer's. A light over an
    // opaque layer therefore has 5, the number of {GL_SRC_ALPHA, GL_ONE}, and not the 3 of the
    // opaque pair.
    int allowances;
    // 1 needs four things together: the base pass, an alpha-tested material, the variable at 1 and
    // a device that can do it. Coverage then takes the place of ALPHAKILL. When one of the last
    // two is missing, the row expects ALPHAKILL and 0 here.
    int alphatocoverage;
};

constexpr std::uint32_t WALL = MATERIALFLAG_WALL;
constexpr std::uint64_t DIFFUSE = SHADERPERMUTATION_DIFFUSE;
constexpr std::uint64_t SPECULAR = SHADERPERMUTATION_SPECULAR;
// The source replaces the target. This is also what a material without a layer must come out with.
constexpr int OPAQUE[2] = {GL_ONE, GL_ZERO};
constexpr int ALPHABLEND[2] = {GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA};

// An array cannot be initialised from another array, so the pair is spelled out element by
// element. The argument must be the name of a two-element array such as OPAQUE; pairs without a
// name are written directly in braces.
#define BLEND(pair) {pair[0], pair[1]}

// Read a row as: name, pass, material flags, conditions, variables, offset kind, layer blend, then
// the expected mode, bits, blend, allowances and coverage. "alpha tested, coverage on" ends in
// BLEND(OPAQUE), 3, 1: an opaque blend, fog allowed, coverage used, and no ALPHAKILL among its
// bits. Rows do not depend on each other, since Choose rebuilds the state and the test resets the
// variables, so a row can be added or moved freely within the table.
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
    {"alpha tested, coverage on", SURFACEPASS_BASE, WALL | MATERIALFLAG_ALPHATEST, LIGHTMAPPED | COVERAGE,
     "r_transparent_alphatocoverage 1", 0, BLEND(OPAQUE), SHADERMODE_LIGHTMAP, 0, BLEND(OPAQUE), 3, 1},
    {"alpha tested, coverage off", SURFACEPASS_BASE, WALL | MATERIALFLAG_ALPHATEST, LIGHTMAPPED | COVERAGE,
     "r_transparent_alphatocoverage 0", 0, BLEND(OPAQUE), SHADERMODE_LIGHTMAP, SHADERPERMUTATION_ALPHAKILL,
     BLEND(OPAQUE), 3, 0},
    {"not alpha tested, coverage on", SURFACEPASS_BASE, WALL, LIGHTMAPPED | COVERAGE,
     "r_transparent_alphatocoverage 1", 0, BLEND(OPAQUE), SHADERMODE_LIGHTMAP, 0, BLEND(OPAQUE), 3, 0},
    {"alpha tested on a device without coverage", SURFACEPASS_BASE, WALL | MATERIALFLAG_ALPHATEST, LIGHTMAPPED,
     "r_transparent_alphatocoverage 1", 0, BLEND(OPAQUE), SHADERMODE_LIGHTMAP, SHADERPERMUTATION_ALPHAKILL,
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
    {"an alpha-tested background keeps alpha kill", SURFACEPASS_BACKGROUND, WALL | MATERIALFLAG_ALPHATEST, COVERAGE,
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

// Tests the choice alone. The textures are bare structs and no GL context is started, so only
// their pointers and flags may matter to the code under test.
class SurfaceChoice : public testing::Test, protected SurfaceShaderState {
protected:
    void SetUp() override
    {
        // SurfaceShaderState does not hold vid, and Choose writes allowalphatocoverage into it, so
        // it is saved here before anything else and put back in TearDown.
        savedvid = vid;
        Memory_Init();
        Cmd_Init();
        RegisterVariables();
        // Value-initialised rather than patched: pointers left by an earlier user of these globals
        // would otherwise reach the choice through fields that no row sets.
        r_surface = surface_state_t();
        r_shadow = r_shadow_state_t();
        r_fb = {};
        r_fogstate.enabled = 0;
        r_refdef.scene.world_model = nullptr;
        r_texture_fogheighttexture = nullptr;
        // In rows without CUBE_LIGHT the light's cube map is null as well and so equals the white
        // cube. Those rows expect no CUBEFILTER bit. A non-null white cube here would make a light
        // without a cube map look filtered.
        r_texture_whitecube = nullptr;
    }
    // Builds the state of one row and chooses.
    surface_shader_choice_t Choose(const choice_case_t &c)
    {
        // The values stay set after the call; the test puts them back to their defaults once the
        // row is checked.
        SetVariables(c.variables);
        // The material is cleared for each row, so a layer, texture or colour of the row before
        // cannot slip into this one.
        texture = {};
        texture.currentmaterialflags = c.flags;
        texture.offsetmapping = c.offsetmapping;
        // GL_ZERO is the number 0, so {0, 0} could also be read as a blend; here it means no
        // layer. Opaque {GL_ONE, GL_ZERO} and {GL_ZERO, GL_SRC_COLOR} each have one factor that is
        // not 0 and so do create a layer.
        if (c.layerblend[0] || c.layerblend[1]) {
            texture.currentnumlayers = 1;
            texture.currentlayers[0].blendfunc[0] = c.layerblend[0];
            texture.currentlayers[0].blendfunc[1] = c.layerblend[1];
        }
        const std::uint32_t s = c.setup;
        const float black[3] = {0, 0, 0}, grey[3] = {0.5f, 0.25f, 0.125f};
        // & binds tighter than ?:, so this tests the bit and then picks the source array. Each
        // colour is written in both cases, grey or black, which makes black a tested input and not
        // just a leftover.
        auto colour = [&](float *out, std::uint32_t bit) { std::memcpy(out, s & bit ? grey : black, sizeof(grey)); };
        colour(texture.modellight_diffuse, ENTITY_DIFFUSE);
        colour(texture.modellight_specular, ENTITY_SPECULAR);
        colour(texture.lightmap_specular, LIGHTMAP_SPECULAR);
        // dummy[0] only says that a texture is there; nothing is loaded into it. Glow, background
        // glow and reflect mask can share it because each is only tested for being present.
        texture.glowtexture = s & GLOW ? &dummy[0] : nullptr;
        texture.backgroundglowtexture = s & BACKGROUND_GLOW ? &dummy[0] : nullptr;
        texture.colormapping = (s & COLORMAP) != 0;
        texture.reflectmasktexture = s & REFLECTMASK ? &dummy[0] : nullptr;
        // Only the second component is set, so code that looked at the first alone would miss the
        // scroll bit that the "every flag bit at once" row expects.
        texture.waterscroll[1] = s & SCROLL ? 0.5f : 0;
        // The normal map itself is present in each row; only its alpha flag changes. The flag is
        // written both ways because dummy outlives the row.
        dummy[1].flags = s & NORMALMAP_ALPHA ? TEXF_ALPHA : 0;
        texture.nmaptexture = &dummy[1];
        texture.offsetbias = s & OFFSET_BIAS ? 0.25f : 0;
        r_surface.current_texture = &texture;
        r_surface.use_lightmap_texture = (s & LIGHTMAPPED) != 0;
        r_surface.render_flags = s & NOSELFSHADOW ? ENTFLAG_NOSELFSHADOW : 0;
        light = rt_light_t();
        light.currentcubemap = s & CUBE_LIGHT ? &dummy[2] : nullptr;
        // The fresh light above is reachable only in the light pass. Rows of other passes run with
        // a null light, as they would outside the light loop.
        r_surface.current_rtlight = c.pass == SURFACEPASS_LIGHT ? &light : nullptr;
        // Either fog bit enables fog, and view_above on the next line tells them apart. FOG_HEIGHT
        // | FOG_OUTSIDE therefore enables fog, puts the view above and supplies the texture, and
        // the row expects the height texture's bit alone.
        r_fogstate.enabled = (s & (FOG_INSIDE | FOG_OUTSIDE)) != 0;
        r_fogstate.view_above = (s & FOG_OUTSIDE) != 0;
        r_texture_fogheighttexture = s & FOG_HEIGHT ? &dummy[3] : nullptr;
        SetWorld(s);
        r_shadow.lightpass_shadowmapped = (s & SHADOWMAPPED) != 0;
        r_shadow.vsdct = (s & SHADOWMAPPED) != 0;
        // One condition switches on the shadow map, the cube-side lookup and depth textures
        // together, so the shadow-mapped light expects SHADOWMAP2D and SHADOWMAPVSDCT but no
        // DEPTHRGB. MODEL_SHADOW leaves this at 0, and its row does expect DEPTHRGB.
        r_shadow.usedepthtextures = (s & SHADOWMAPPED) != 0;
        // Any size above 0 would do to say that a model-shadow map exists; 0 says there is none.
        r_shadow.modelshadow_side = s & MODEL_SHADOW ? 128 : 0;
        r_shadow.prepass_inuse = (s & PREPASS) != 0;
        r_shadow.bouncegrid_state.texture = s & BOUNCEGRID ? &dummy[4] : nullptr;
        r_shadow.bouncegrid_state.directional = (s & BOUNCEGRID) != 0;
        // Written in each row, since the client state is not cleared between rows and a set value
        // would let the next row's bounce grid through.
        cl.cszh_draw_world = (s & DRAWWORLD) != 0;
        vid.allowalphatocoverage = (s & COVERAGE) != 0;
        // These two are the light's colours, passed as arguments. The colours of entity light and
        // lightmap gloss go through the material instead, so LIGHT_DIFFUSE has no effect on
        // ENTITY_DIFFUSE or the other way round.
        const float *diffuse = s & LIGHT_DIFFUSE ? grey : black;
        const float *specular = s & LIGHT_SPECULAR ? grey : black;
        return R_SurfaceShader_Choose(diffuse, specular, c.pass, (s & NOTRIPPY) != 0);
    }
    // Builds a new world for each row, so the marks of the last one are gone. The old model is
    // freed at once, and r_refdef points to it until the last line sets the new pointer; nothing
    // may read the world in between.
    void SetWorld(std::uint32_t s)
    {
        world = std::make_unique<model_t>();
        // Static so the pointer stays valid after the return. Only whether it is null matters
        // here, not the bytes.
        static unsigned char lightdata[3];
        // The Z3 worlds leave this null and are marked lit by their own field below, so the two
        // formats are tested apart.
        world->brush.z1.lightdata = s & (WORLD_LIT | WORLD_Z1DELUXE) ? lightdata : nullptr;
        world->brush.z1.deluxemapping = (s & WORLD_Z1DELUXE) != 0;
        world->brush.z3.lit = (s & (WORLD_Z3TANGENT | WORLD_Z3MODEL)) != 0;
        world->brush.z3.deluxemapping = (s & (WORLD_Z3TANGENT | WORLD_Z3MODEL)) != 0;
        world->brush.z3.deluxemapping_modelspace = (s & WORLD_Z3MODEL) != 0;
        // Without any WORLD_ bit the world pointer becomes null although a model was built. A row
        // may still be LIGHTMAPPED then, as "no layer blends opaque" is.
        const bool any = s & (WORLD_LIT | WORLD_UNLIT | WORLD_Z1DELUXE | WORLD_Z3TANGENT | WORLD_Z3MODEL);
        r_refdef.scene.world_model = any ? world.get() : nullptr;
    }
    void TearDown() override { vid = savedvid; }
    enginestate_guard_t engine_state;
    viddef_t savedvid;
    texture_t texture;
    rt_light_t light;
    // By index: 0 for textures that only need to exist, 1 the normal map with its changing flags,
    // 2 the light's cube map, 3 the fog height texture, 4 the bounce grid.
    rtexture_t dummy[5];
    std::unique_ptr<model_t> world;
};

// Walks the table in one test, so a failing row does not stop the rest: the checks are EXPECT and
// the trace names the row.
TEST_F(SurfaceChoice, ModeBitsBlendAllowancesAndCoverageFollowTheTable)
{
    for (const choice_case_t &c : choice_cases) {
        SCOPED_TRACE(c.what);
        const surface_shader_choice_t got = Choose(c);
        EXPECT_EQ(got.mode, c.mode);
        // On a failure the message adds the differing bits in hexadecimal. If 0x5 was chosen and
        // 0x1 expected, it shows 4.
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

// ---- On the device ---------------------------------------------------------

using uniform_values_t = std::map<shader_uniform_t, std::vector<float>>;

// Gives the sixteen floats in column-major order, the layout in which GL returns a matrix uniform
// and in which the software path's slots are compared.
std::vector<float> Matrix_Column(const mat4_t &m)
{
    std::vector<float> v(16);
    Mat4_ToFloatArrayColumnMajor(&m, v.data());
    return v;
}

// Fills all sixteen entries with different values half a unit apart: from 1, m[0][0] is 1, m[1][0]
// is 3 and m[3][3] is 8.5. A transposed matrix then fails. Matrices built from different first
// numbers overlap in range but differ at each position, so mixing up two of them fails too.
mat4_t Matrix_Numbered(float first)
{
    mat4_t m;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            m.m[r][c] = first + float(r * 4 + c) * 0.5f;
    return m;
}

// Texture roles of the fixture, each a distinct 1 x 1 texture (cube maps for
// the cube roles).
enum role_t : int {
    // The value of a role is its index into roles, and its first texel byte is 10 plus that index,
    // so the bytes run from 10 to 36.
    ROLE_BASE, ROLE_PANTS, ROLE_SHIRT, ROLE_NMAP, ROLE_GLOSS, ROLE_GLOW, ROLE_REFLECTMASK, ROLE_BGBASE, ROLE_BGNMAP,
    ROLE_BGGLOSS, ROLE_BGGLOW, ROLE_LIGHTMAP, ROLE_DELUXE, ROLE_GAMMA, ROLE_FOGMASK, ROLE_FOGHEIGHT,
    ROLE_ATTENUATION, ROLE_REFRACTION, ROLE_REFLECTION, ROLE_CAMERA, ROLE_SCREENNORMAL, ROLE_SCREENDIFFUSE,
    // The cube roles must stay together at the end, after ROLE_ATLAS: Prepare loads everything
    // from ROLE_REFLECTCUBE on as a cube map. A 2D role added behind it would be loaded with the
    // wrong target.
    ROLE_SCREENSPECULAR, ROLE_ATLAS, ROLE_REFLECTCUBE, ROLE_LIGHTCUBE, ROLE_VSDCT, ROLE_COUNT
};

struct device_case_t {
    const char *what;
    surface_pass_t pass;                   // BASE with mode 16: the deferred light
    std::uint32_t flags;
    // SetCase reads only part of the conditions: the lightmap, Z1 deluxe, inside fog, glow,
    // colormap, reflect mask, scroll, cube light and shadow map bits. Other bits in a row describe
    // what the fixture provides to each case and switch nothing.
    std::uint32_t setup;
    // The mode the program must have. It also steers the fixture: deferred rows are recognised by
    // it, and the water planes are enabled only for the water mode.
    std::uint32_t mode;
};

constexpr std::uint32_t LAYERED = WALL | MATERIALFLAG_BACKGROUNDLAYER;

// Each row selects a different program, so together they cover uniforms that no single program
// contains. The first row has the most switches on and serves the offset-step test as well, which
// relies on it being a fogged base pass.
const device_case_t device_cases[] = {
    {"lightmap", SURFACEPASS_BASE, LAYERED, LIGHTMAPPED | WORLD_LIT | FOG_INSIDE | GLOW | COLORMAP | REFLECTMASK |
                                                NORMALMAP_ALPHA | SCROLL, SHADERMODE_LIGHTMAP},
    {"light direction map", SURFACEPASS_BASE, WALL, LIGHTMAPPED | WORLD_Z1DELUXE | FOG_INSIDE | LIGHTMAP_SPECULAR,
     SHADERMODE_LIGHTDIRECTIONMAP_MODELSPACE},
    {"light direction", SURFACEPASS_BASE, WALL | MATERIALFLAG_ENTITYLIGHT,
     WORLD_LIT | ENTITY_DIFFUSE | ENTITY_SPECULAR | GLOW, SHADERMODE_LIGHTDIRECTION},
    {"light source", SURFACEPASS_LIGHT, WALL, LIGHT_DIFFUSE | LIGHT_SPECULAR | CUBE_LIGHT | SHADOWMAPPED | FOG_INSIDE |
                                                  COLORMAP, SHADERMODE_LIGHTSOURCE},
    {"refraction", SURFACEPASS_BACKGROUND, WALL | MATERIALFLAG_REFRACT, LIGHTMAPPED, SHADERMODE_REFRACTION},
    {"water", SURFACEPASS_BACKGROUND, WALL | MATERIALFLAG_WATERSURFACE, LIGHTMAPPED, SHADERMODE_WATER},
    {"deferred light", SURFACEPASS_BASE, WALL, CUBE_LIGHT | SHADOWMAPPED, SHADERMODE_DEFERREDLIGHTSOURCE},
};

// The fixture's material, surface state, frame and light values, all distinct,
// with every texture role a distinct texture.
class SurfaceShaderDevice : public GLBackendTest, protected SurfaceShaderState {
protected:
    void SetUp() override
    {
        GLBackendTest::SetUp();
        // An ASSERT in the base SetUp returns only from that function, so the failure has to be
        // asked for here; going on would use a device that did not start.
        if (HasFatalFailure())
            return;
        game.emplace("surfaceshader", false);
        RegisterVariables();
        r_shadow = r_shadow_state_t();
        r_fb = {};
    }
    // Undoes the set-up in reverse: textures go while the backend still runs, then the records,
    // the game directory and last the backend.
    void TearDown() override
    {
        // False when SetUp failed early or no test called Prepare; there is no pool or texture
        // module to take down then.
        if (started) {
            R_FreeTexturePool(&pool);
            TextureModule_FreeBuiltins();
            TextureModule_Stop();
        }
        // Drops the pointers to textures just freed and to this fixture's material before the
        // backend's own TearDown runs. The saved records come back later, in the destructor of
        // SurfaceShaderState.
        r_surface = surface_state_t();
        r_shadow = r_shadow_state_t();
        game.reset();
        GLBackendTest::TearDown();
    }
    // The backend and textures on the path, and the values of every case.
    void Prepare(int renderpath)
    {
        // The backend comes first because the texture module works on it, then the built-in
        // textures, then the pool that all role textures are loaded into.
        StartBackend(renderpath);
        TextureModule_Start(renderpath);
        TextureModule_MakeBuiltins();
        pool = R_AllocTexturePool();
        // Set before the loop, so that a texture which fails to load still leads to a full
        // clean-up in TearDown.
        started = true;
        for (int i = 0; i < ROLE_COUNT; ++i) {
            // Six equal BGRA texels: a 1 x 1 cube map reads one for each of its six faces, a 1 x 1
            // 2D texture just the first. Twenty-four bytes serve both.
            const std::uint8_t b = std::uint8_t(10 + i), texel[24] = {b, 20, 30, 255, b, 20, 30, 255, b, 20, 30, 255,
                                                                      b, 20, 30, 255, b, 20, 30, 255, b, 20, 30, 255};
            const std::string name = "role" + std::to_string(i);
            // Relies on the cube roles being the last ones of role_t.
            const bool cube = i >= ROLE_REFLECTCUBE;
            // Among the 2D textures only the normal map gets TEXF_ALPHA, which offset mapping
            // needs from it. With the flag on others too, a set-up that asked the wrong texture
            // would go unnoticed.
            roles[i] = cube ? R_LoadTextureCubeMap(pool, name.c_str(), 1, texel, TEXTYPE_BGRA, TEXF_CLAMP, -1, nullptr)
                            : R_LoadTexture2D(pool, name.c_str(), 1, 1, texel, TEXTYPE_BGRA,
                                              TEXF_CLAMP | (i == ROLE_NMAP ? TEXF_ALPHA : 0), -1, nullptr);
            ASSERT_TRUE(roles[i]) << name;
        }
        r_texture_gammaramps = roles[ROLE_GAMMA];
        r_texture_fogattenuation = roles[ROLE_FOGMASK];
        r_texture_fogheighttexture = nullptr;   // fog inside, not by the height texture
        // Kept aside as a texture no case uses. The software test puts it on all units beforehand
        // to see which of them a set-up leaves alone.
        heighttexture = roles[ROLE_FOGHEIGHT];
        // Both fill functions store role pointers, so they may run only after the loop above.
        FillMaterial();
        FillFrame();
    }
    void FillMaterial()
    {
        texture_t &t = material;
        t = texture_t();
        t.basetexture = roles[ROLE_BASE];
        t.pantstexture = roles[ROLE_PANTS];
        t.shirttexture = roles[ROLE_SHIRT];
        t.nmaptexture = roles[ROLE_NMAP];
        t.glosstexture = roles[ROLE_GLOSS];
        t.reflectmasktexture = roles[ROLE_REFLECTMASK];
        t.backgroundbasetexture = roles[ROLE_BGBASE];
        t.backgroundnmaptexture = roles[ROLE_BGNMAP];
        t.backgroundglosstexture = roles[ROLE_BGGLOSS];
        t.backgroundglowtexture = roles[ROLE_BGGLOW];
        t.reflectcubemap = roles[ROLE_REFLECTCUBE];
        // Expected unchanged as the alpha uniform, except for water, where it is multiplied by the
        // water alpha: 0.75 x 0.5 = 0.375.
        t.currentalpha = 0.75f;
        // The two matrices start from 1 and 2, so exchanging the base and the background one
        // shows.
        t.currenttexmatrix = Matrix_Numbered(1);
        t.currentbackgroundtexmatrix = Matrix_Numbered(2);
        // Row i of colours goes to entry i of targets below; the two lists have twelve entries
        // each and must be kept in step. The numbers differ everywhere so that a value from the
        // wrong field is caught. The fourth row is the light direction, a unit vector: 0.36 + 0.64
        // = 1.
        const float colours[][3] = {{0.1f, 0.2f, 0.3f},    {0.31f, 0.32f, 0.33f}, {0.34f, 0.35f, 0.36f},
                                    {0.6f, 0, 0.8f},       {0.37f, 0.38f, 0.39f}, {0.41f, 0.42f, 0.43f},
                                    {0.44f, 0.45f, 0.46f}, {0.47f, 0.48f, 0.49f}, {0.51f, 0.52f, 0.53f},
                                    {0.54f, 0.55f, 0.56f}, {0.61f, 0.62f, 0.63f}, {0.71f, 0.72f, 0.73f}};
        float *const targets[] = {t.glow_colour,        t.modellight_ambient, t.modellight_diffuse,
                                  t.light_direction,    t.modellight_specular, t.lightmap_ambient,
                                  t.lightmap_diffuse,   t.lightmap_specular,  t.rtlight_diffuse,
                                  t.rtlight_specular,   t.pants_colour,       t.shirt_colour};
        for (std::size_t i = 0; i < std::size(targets); ++i)
            std::memcpy(targets[i], colours[i], sizeof(colours[i]));
        // Surface programs must hold one less, 32. The deferred light expects 31, so its exponent
        // does not come from this material.
        t.specularpower = 33;
        // Comes out as a distortion of 0.02 for refraction; the reflect factor of 3 below gives
        // 0.03.
        t.refractfactor = 2;
        // The fourth numbers are scaled by the material's alpha of 0.75: 0.8 becomes 0.6 and 0.6
        // becomes 0.45. The three colour channels pass unchanged.
        const float refract[4] = {0.1f, 0.2f, 0.3f, 0.8f}, reflect[4] = {0.4f, 0.5f, 0.6f, 0.6f};
        std::memcpy(t.refractcolor, refract, sizeof(refract));
        std::memcpy(t.reflectcolor, reflect, sizeof(reflect));
        t.reflectfactor = 3;
        // The program receives range and offset, not the two limits: a factor of 0.75 - 0.25 = 0.5
        // and an offset of 0.25.
        t.reflectmin = 0.25f;
        t.reflectmax = 0.75f;
        t.wavefrequency = 0.5f;            // the water alpha
        t.offsetmapping = 1;
        // Expected as 0.08 in the first component of the offset scale.
        t.offsetscale = 2;
        t.offsetbias = 0.125f;
        t.currentnumlayers = 1;
        // An ordinary alpha blend, so the base cases keep the frame's fog colour. An additive pair
        // here would turn it black.
        t.currentlayers[0].blendfunc[0] = GL_SRC_ALPHA;
        t.currentlayers[0].blendfunc[1] = GL_ONE_MINUS_SRC_ALPHA;
    }
    // Sets the per-frame and per-surface globals. SetCase changes only the switches afterwards, so
    // a value written here holds for all the cases of a test.
    void FillFrame()
    {
        surface_state_t &s = r_surface;
        s = surface_state_t();
        s.current_texture = &material;
        Mat4_CreateTranslate(&s.matrix, 1, 2, 3);
        const float eye[3] = {4, 5, 6}, plane[4] = {0, 0, 1, -7}, lightorigin[3] = {9, 10, 11};
        std::memcpy(s.local_vieworigin, eye, sizeof(eye));
        std::memcpy(s.fog_plane, plane, sizeof(plane));
        std::memcpy(s.entity_light_origin, lightorigin, sizeof(lightorigin));
        s.fog_plane_view_dist = 8;
        s.fog_range_recip = 0.01f;
        s.fog_height_fade = -0.25f;
        s.entity_to_light = Matrix_Numbered(3);
        s.current_lightmap_texture = roles[ROLE_LIGHTMAP];
        s.current_deluxemap_texture = roles[ROLE_DELUXE];
        // Static, because r_surface keeps these pointers after the return. The set-up only needs
        // arrays to bind, so zeros do; const_cast fits them to the non-const fields and nothing
        // may write through them.
        static const float positions[9] = {}, vectors[9] = {}, texcoords[6] = {};
        // The batch is entered as already prepared. Setup can therefore pass no surface list, and
        // no model arrays are needed.
        s.batch_vertex_count = 3;
        s.batch_positions.data = const_cast<float *>(positions);
        for (surface_array_t<float> *a : {&s.batch_svectors, &s.batch_tvectors, &s.batch_normals})
            a->data = const_cast<float *>(vectors);
        s.batch_texcoords.data = s.batch_lightmap_texcoords.data = const_cast<float *>(texcoords);
        r_fogstate.enabled = 1;
        r_fogstate.view_above = 0;
        const float fogcolour[3] = {0.2f, 0.3f, 0.4f};
        std::memcpy(r_fogstate.color, fogcolour, sizeof(fogcolour));
        r_refdef.view.quality = 0.5f;
        r_refdef.view.overlay = 0;
        r_refdef.view.viewport.screentodepth[0] = 0.5f;
        r_refdef.view.viewport.screentodepth[1] = 0.25f;
        // Moves the world by (-1, -2, -3), so the light at (7, 8, 9) lies at (6, 6, 6) in view
        // space, the position the deferred light must hold.
        Mat4_CreateTranslate(&r_refdef.view.viewport.viewmatrix, -1, -2, -3);
        // Gives 1/64 and 1/32 as the pixel-to-texture scale. Width and height differ so that
        // swapping them shows.
        vid.width = 64;
        vid.height = 32;
        r_fb.water.screen_scale[0] = 0.25f;
        r_fb.water.screen_scale[1] = 0.5f;
        r_fb.water.screen_center[0] = 0.125f;
        r_fb.water.screen_center[1] = 0.375f;
        plane_record.refraction_texture = roles[ROLE_REFRACTION];
        plane_record.reflection_texture = roles[ROLE_REFLECTION];
        plane_record.camera_texture = roles[ROLE_CAMERA];
        r_shadow.attenuation1d_texture = roles[ROLE_ATTENUATION];
        r_shadow.prepass_normalmap = roles[ROLE_SCREENNORMAL];
        r_shadow.prepass_diffuse = roles[ROLE_SCREENDIFFUSE];
        r_shadow.prepass_specular = roles[ROLE_SCREENSPECULAR];
        r_shadow.atlas_texture = roles[ROLE_ATLAS];
        r_shadow.vsdct_texture = roles[ROLE_VSDCT];
        // With depth textures the expected shadow-map bits do not include the one for depth packed
        // into colour.
        r_shadow.usedepthtextures = 1;
        const float scale[4] = {0.125f, 0.25f, 3, 4}, parameters[4] = {5, 6, 0.5f, 0.75f};
        std::memcpy(r_shadow.lightpass_texturescale, scale, sizeof(scale));
        std::memcpy(r_shadow.lightpass_parameters, parameters, sizeof(parameters));
        r_shadow.shadowmap_matrix = Matrix_Numbered(4);
        light = rt_light_t();
        // The colour is multiplied by each of the three scales set below: 0.25 gives (0.125, 0.25,
        // 0.5) for ambient, 0.5 gives (0.25, 0.5, 1) for diffuse and 2 gives (1, 2, 4) for
        // specular.
        const float lightcolour[3] = {0.5f, 1, 2}, shadoworigin[3] = {7, 8, 9};
        std::memcpy(light.currentcolor, lightcolour, sizeof(lightcolour));
        std::memcpy(light.shadoworigin, shadoworigin, sizeof(shadoworigin));
        // The scale builds the whole matrix, so the origin has to be set after it; in the other
        // order it would be lost.
        Mat4_CreateScale(&light.matrix_lighttoworld, 4);
        Mat4_SetOrigin(&light.matrix_lighttoworld, 7, 8, 9);
        light.ambientscale = 0.25f;
        light.diffusescale = 0.5f;
        light.specularscale = 2;
        // Turned on for all device cases so that the offset-mapping uniforms can occur in the
        // programs. The base-pass fixture switches it off again.
        Cvar_Set("r_glsl_offsetmapping", "1");
        world = std::make_unique<model_t>();
    }
    // The case's own switches on top of the fixture's values.
    void SetCase(const device_case_t &c)
    {
        // Both copies of the flags get the row's value, so it makes no difference which of them
        // the set-up reads.
        material.currentmaterialflags = material.basematerialflags = c.flags;
        // Each switch below is written in both directions, so a case does not inherit one from the
        // case before. Without a glow texture the white built-in is expected in its place.
        material.glowtexture = c.setup & GLOW ? roles[ROLE_GLOW] : nullptr;
        material.colormapping = (c.setup & COLORMAP) != 0;
        material.reflectmasktexture = c.setup & REFLECTMASK ? roles[ROLE_REFLECTMASK] : nullptr;
        material.waterscroll[0] = c.setup & SCROLL ? 0.5f : 0;
        material.waterscroll[1] = c.setup & SCROLL ? 0.25f : 0;
        static unsigned char lightdata[3];
        // Set for each case, which makes the world lit with or without WORLD_LIT in the row.
        world->brush.z1.lightdata = lightdata;
        world->brush.z1.deluxemapping = (c.setup & WORLD_Z1DELUXE) != 0;
        r_refdef.scene.world_model = world.get();
        r_surface.use_lightmap_texture = (c.setup & LIGHTMAPPED) != 0;
        r_fogstate.enabled = (c.setup & FOG_INSIDE) != 0;
        // The white cube stands for a light without a cube map, so it must be that very texture
        // and not null.
        light.currentcubemap = c.setup & CUBE_LIGHT ? roles[ROLE_LIGHTCUBE] : r_texture_whitecube;
        // The deferred row has the base pass and gets null here; its light is handed to the set-up
        // directly.
        r_surface.current_rtlight = c.pass == SURFACEPASS_LIGHT ? &light : nullptr;
        r_shadow.lightpass_shadowmapped = (c.setup & SHADOWMAPPED) != 0;
        r_shadow.vsdct = (c.setup & SHADOWMAPPED) != 0;
        r_shadow.shadowmode = (c.setup & SHADOWMAPPED) != 0;
        r_fb.water.enabled = c.mode == SHADERMODE_WATER;
    }
    static bool Deferred(const device_case_t &c) { return c.mode == SHADERMODE_DEFERREDLIGHTSOURCE; }
    // Arguments of the surface set-up. Only the light pass is expected to hold these numbers; in
    // the base pass the colours come from the material, so finding 0.15 there would mean the wrong
    // source was used.
    static constexpr float ambient[3] = {0.15f, 0.16f, 0.17f}, diffuse[3] = {0.25f, 0.26f, 0.27f},
                           specular[3] = {0.35f, 0.36f, 0.37f};
    void Setup(const device_case_t &c)
    {
        if (Deferred(c)) {
            R_SetupShader_DeferredLight(&light);
            return;
        }
        // Only the background pass is given the water plane, so its three textures must turn up
        // there and in no other pass.
        const water_plane_t *waterplane = c.pass == SURFACEPASS_BACKGROUND ? &plane_record : nullptr;
        // Zero surfaces and no list: the batch that FillFrame entered is used as it is.
        R_SetupShader_Surface(ambient, diffuse, specular, c.pass, 0, nullptr, waterplane, false);
    }
    surface_shader_choice_t Choice(const device_case_t &c) const
    {
        // Must pass the same colours and pass as Setup, since the tests compare this result with
        // the program that Setup selected. For a deferred row it says nothing, as no surface
        // choice takes place there.
        return R_SurfaceShader_Choose(diffuse, specular, c.pass, false);
    }
    // Every value the case's program must hold, by the fixture's numbers.
    uniform_values_t Expected(const device_case_t &c) const
    {
        const texture_t &t = material;
        if (Deferred(c)) {
            mat4_t lighttoview, viewtolight;
            // Light space to world to view, with the view matrix on the left. The program needs
            // the way back, from view to light, hence the full inverse.
            Mat4_Concat(&lighttoview, &r_refdef.view.viewport.viewmatrix, &light.matrix_lighttoworld);
            Mat4_InvertFull(&viewtolight, &lighttoview);
            // The position is (7, 8, 9) - (1, 2, 3). The colours are the light's colour times its
            // three scales. This list has no fog, alpha or material entry, so a deferred program
            // that had such a uniform would fail the check for unset ones.
            return {{SHADERUNIFORM_LIGHTPOSITION, {6, 6, 6}},
                    {SHADERUNIFORM_VIEWTOLIGHT, Matrix_Column(viewtolight)},
                    {SHADERUNIFORM_DEFERREDCOLOR_AMBIENT, {0.125f, 0.25f, 0.5f}},
                    {SHADERUNIFORM_DEFERREDCOLOR_DIFFUSE, {0.25f, 0.5f, 1}},
                    {SHADERUNIFORM_DEFERREDCOLOR_SPECULAR, {1, 2, 4}},
                    {SHADERUNIFORM_SHADOWMAP_TEXTURESCALE, {0.125f, 0.25f, 3, 4}},
                    {SHADERUNIFORM_SHADOWMAP_PARAMETERS, {5, 6, 0.5f, 0.75f}},
                    {SHADERUNIFORM_SPECULARPOWER, {31}},
                    {SHADERUNIFORM_SCREENTODEPTH, {0.5f, 0.25f}},
                    {SHADERUNIFORM_PIXELTOSCREENTEXCOORD, {1 / 64.0f, 1 / 32.0f}}};
        }
        const bool scroll = t.waterscroll[0] != 0;
        // Values common to all surface passes, with entries for uniforms that a given program may
        // lack; the tests skip those. Worked values: water alpha 0.75 x 0.5 = 0.375, specular
        // power 33 - 1 = 32, and scale steps {0.08, 2, 0.5, 5}, which are the scale, the step
        // count, its reciprocal and the refine steps.
        uniform_values_t v = {
            {SHADERUNIFORM_MODELTOREFLECTCUBE, Matrix_Column(r_surface.matrix)},
            {SHADERUNIFORM_TEXMATRIX, Matrix_Column(t.currenttexmatrix)},
            {SHADERUNIFORM_BACKGROUNDTEXMATRIX, Matrix_Column(t.currentbackgroundtexmatrix)},
            {SHADERUNIFORM_SHADOWMAPMATRIX, Matrix_Column(r_shadow.shadowmap_matrix)},
            {SHADERUNIFORM_SHADOWMAP_TEXTURESCALE, {0.125f, 0.25f, 3, 4}},
            {SHADERUNIFORM_SHADOWMAP_PARAMETERS, {5, 6, 0.5f, 0.75f}},
            {SHADERUNIFORM_COLOR_GLOW, {0.1f, 0.2f, 0.3f}},
            {SHADERUNIFORM_ALPHA, {c.mode == SHADERMODE_WATER ? 0.375f : 0.75f}},
            {SHADERUNIFORM_EYEPOSITION, {4, 5, 6}},
            {SHADERUNIFORM_COLOR_PANTS, {0.61f, 0.62f, 0.63f}},
            {SHADERUNIFORM_COLOR_SHIRT, {0.71f, 0.72f, 0.73f}},
            {SHADERUNIFORM_FOGPLANE, {0, 0, 1, -7}},
            {SHADERUNIFORM_FOGPLANEVIEWDIST, {8}},
            {SHADERUNIFORM_FOGRANGERECIP, {0.01f}},
            {SHADERUNIFORM_FOGHEIGHTFADE, {-0.25f}},
            {SHADERUNIFORM_OFFSETMAPPING_SCALESTEPS, {0.08f, 2, 0.5f, 5}},
            {SHADERUNIFORM_OFFSETMAPPING_LODDISTANCE, {16}},
            {SHADERUNIFORM_OFFSETMAPPING_BIAS, {0.125f}},
            {SHADERUNIFORM_SCREENTODEPTH, {0.5f, 0.25f}},
            {SHADERUNIFORM_PIXELTOSCREENTEXCOORD, {1 / 64.0f, 1 / 32.0f}},
            {SHADERUNIFORM_NORMALMAPSCROLLBLEND, {scroll ? 0.5f : 0, scroll ? 0.25f : 0}},
            {SHADERUNIFORM_SPECULARPOWER, {32}},
            {SHADERUNIFORM_DEFERREDMOD_DIFFUSE, {0.51f, 0.52f, 0.53f}},
            {SHADERUNIFORM_DEFERREDMOD_SPECULAR, {0.54f, 0.55f, 0.56f}},
        };
        // The light pass takes its colours from the arguments and its matrix and position from the
        // surface's light fields, and it returns before the water and lightmap values are added.
        if (c.mode == SHADERMODE_LIGHTSOURCE) {
            v[SHADERUNIFORM_MODELTOLIGHT] = Matrix_Column(r_surface.entity_to_light);
            v[SHADERUNIFORM_LIGHTPOSITION] = {9, 10, 11};
            v[SHADERUNIFORM_LIGHTCOLOR] = {1, 1, 1};
            v[SHADERUNIFORM_COLOR_AMBIENT] = {0.15f, 0.16f, 0.17f};
            v[SHADERUNIFORM_COLOR_DIFFUSE] = {0.25f, 0.26f, 0.27f};
            v[SHADERUNIFORM_COLOR_SPECULAR] = {0.35f, 0.36f, 0.37f};
            // The light pass blends with GL_ONE as the target factor. Coloured fog would be added
            // once more by each light, so it must be black although the frame's fog is (0.2, 0.3,
            // 0.4).
            v[SHADERUNIFORM_FOGCOLOR] = {0, 0, 0};
            // Taken out so that the check for unset uniforms also proves a light-source program
            // has neither of them.
            v.erase(SHADERUNIFORM_DEFERREDMOD_DIFFUSE);
            v.erase(SHADERUNIFORM_DEFERREDMOD_SPECULAR);
            return v;
        }
        v[SHADERUNIFORM_FOGCOLOR] = {0.2f, 0.3f, 0.4f};
        // The first pair belongs to refraction, the second to reflection. The scales and centres
        // on the next two lines repeat the same pair, because both textures share one screen
        // mapping.
        v[SHADERUNIFORM_DISTORTSCALEREFRACTREFLECT] = {0.02f, 0.02f, 0.03f, 0.03f};
        v[SHADERUNIFORM_SCREENSCALEREFRACTREFLECT] = {0.25f, 0.5f, 0.25f, 0.5f};
        v[SHADERUNIFORM_SCREENCENTERREFRACTREFLECT] = {0.125f, 0.375f, 0.125f, 0.375f};
        v[SHADERUNIFORM_REFRACTCOLOR] = {0.1f, 0.2f, 0.3f, 0.6f};
        v[SHADERUNIFORM_REFLECTCOLOR] = {0.4f, 0.5f, 0.6f, 0.45f};
        v[SHADERUNIFORM_REFLECTFACTOR] = {0.5f};
        v[SHADERUNIFORM_REFLECTOFFSET] = {0.25f};
        // Entity light uses the modellight colours and the direction; the other modes use the
        // lightmap colours. The two groups differ in all numbers, so taking one for the other
        // fails.
        if (c.mode == SHADERMODE_LIGHTDIRECTION) {
            v[SHADERUNIFORM_COLOR_AMBIENT] = {0.31f, 0.32f, 0.33f};
            v[SHADERUNIFORM_COLOR_DIFFUSE] = {0.34f, 0.35f, 0.36f};
            v[SHADERUNIFORM_COLOR_SPECULAR] = {0.37f, 0.38f, 0.39f};
            v[SHADERUNIFORM_LIGHTCOLOR] = {1, 1, 1};
            v[SHADERUNIFORM_LIGHTDIR] = {0.6f, 0, 0.8f};
        } else {
            v[SHADERUNIFORM_COLOR_AMBIENT] = {0.41f, 0.42f, 0.43f};
            v[SHADERUNIFORM_COLOR_DIFFUSE] = {0.44f, 0.45f, 0.46f};
            v[SHADERUNIFORM_COLOR_SPECULAR] = {0.47f, 0.48f, 0.49f};
        }
        return v;
    }
    // The texture each sampler of the case's program must hold.
    std::map<shader_sampler_t, rtexture_t *> ExpectedSamplers(const device_case_t &c) const
    {
        if (Deferred(c))
            return {{SHADERSAMPLER_ATTENUATION, roles[ROLE_ATTENUATION]},
                    {SHADERSAMPLER_SCREENNORMALMAP, roles[ROLE_SCREENNORMAL]},
                    {SHADERSAMPLER_CUBE, roles[ROLE_LIGHTCUBE]},
                    {SHADERSAMPLER_SHADOWMAP2D, roles[ROLE_ATLAS]},
                    {SHADERSAMPLER_CUBEPROJECTION, roles[ROLE_VSDCT]}};
        // Only the background pass has a camera texture to put on the first sampler. Elsewhere it
        // falls back to white, as the glow and reflect-mask samplers do when the material has
        // none.
        const bool background = c.pass == SURFACEPASS_BACKGROUND;
        std::map<shader_sampler_t, rtexture_t *> s = {
            {SHADERSAMPLER_FIRST, background ? roles[ROLE_CAMERA] : r_texture_white},
            {SHADERSAMPLER_SECOND, r_texture_white},
            {SHADERSAMPLER_GAMMARAMPS, roles[ROLE_GAMMA]},
            {SHADERSAMPLER_NORMAL, roles[ROLE_NMAP]},
            {SHADERSAMPLER_COLOR, roles[ROLE_BASE]},
            {SHADERSAMPLER_GLOSS, roles[ROLE_GLOSS]},
            {SHADERSAMPLER_GLOW, material.glowtexture ? material.glowtexture : r_texture_white},
            {SHADERSAMPLER_SECONDARYNORMAL, roles[ROLE_BGNMAP]},
            {SHADERSAMPLER_SECONDARYCOLOR, roles[ROLE_BGBASE]},
            {SHADERSAMPLER_SECONDARYGLOSS, roles[ROLE_BGGLOSS]},
            {SHADERSAMPLER_SECONDARYGLOW, roles[ROLE_BGGLOW]},
            {SHADERSAMPLER_PANTS, roles[ROLE_PANTS]},
            {SHADERSAMPLER_SHIRT, roles[ROLE_SHIRT]},
            {SHADERSAMPLER_REFLECTMASK, material.reflectmasktexture ? material.reflectmasktexture : r_texture_white},
            {SHADERSAMPLER_REFLECTCUBE, roles[ROLE_REFLECTCUBE]},
            {SHADERSAMPLER_FOGMASK, roles[ROLE_FOGMASK]},
            {SHADERSAMPLER_LIGHTMAP, roles[ROLE_LIGHTMAP]},
            {SHADERSAMPLER_DELUXEMAP, roles[ROLE_DELUXE]},
            {SHADERSAMPLER_ATTENUATION, roles[ROLE_ATTENUATION]},
            {SHADERSAMPLER_SCREENNORMALMAP, roles[ROLE_SCREENNORMAL]},
            {SHADERSAMPLER_SCREENDIFFUSE, roles[ROLE_SCREENDIFFUSE]},
            {SHADERSAMPLER_SCREENSPECULAR, roles[ROLE_SCREENSPECULAR]},
        };
        // Added for this pass alone because only here a water plane is given. Entries for samplers
        // that the program lacks do no harm, as the test passes over them.
        if (background) {
            s[SHADERSAMPLER_REFRACTION] = roles[ROLE_REFRACTION];
            s[SHADERSAMPLER_REFLECTION] = roles[ROLE_REFLECTION];
        }
        if (c.pass == SURFACEPASS_LIGHT) {
            s[SHADERSAMPLER_SHADOWMAP2D] = roles[ROLE_ATLAS];
            s[SHADERSAMPLER_CUBE] = roles[ROLE_LIGHTCUBE];
            s[SHADERSAMPLER_CUBEPROJECTION] = roles[ROLE_VSDCT];
        }
        return s;
    }
    // The rasteriser's sixteen units after the case, from what they held before.
    std::array<const rtexture_t *, 16> ExpectedUnits(const device_case_t &c,
                                                     std::array<const rtexture_t *, 16> units) const
    {
        // The units come in by value and are changed in the order of the statements. Whatever is
        // not assigned keeps what it held before, which is how the result also states which units
        // must stay untouched.
        const auto role = [this](role_t r) { return roles[r]; };
        if (Deferred(c)) {
            units[9] = role(ROLE_ATTENUATION);
            units[14] = role(ROLE_SCREENNORMAL);
            units[10] = role(ROLE_LIGHTCUBE);
            units[15] = role(ROLE_ATLAS);
            units[12] = role(ROLE_VSDCT);
            return units;
        }
        const bool background = c.pass == SURFACEPASS_BACKGROUND, lit = c.pass == SURFACEPASS_LIGHT;
        units[0] = role(ROLE_NMAP);
        units[1] = role(ROLE_BASE);
        units[2] = role(ROLE_GLOSS);
        // Unit 3 serves two uses: the refraction texture in the background pass, otherwise the
        // glow, with white when the material has none.
        units[3] = background ? role(ROLE_REFRACTION) : material.glowtexture ? material.glowtexture : r_texture_white;
        // Units 4 to 7 are shared, so the order of the following blocks decides. In the "lightmap"
        // case the layer fills all four, then pants and shirt replace 4 and 7, and mask and cube
        // replace 5 and 6; nothing of the background layer remains.
        if (material.currentmaterialflags & MATERIALFLAG_BACKGROUNDLAYER) {
            units[4] = role(ROLE_BGNMAP);
            units[5] = role(ROLE_BGBASE);
            units[6] = role(ROLE_BGGLOSS);
            units[7] = role(ROLE_BGGLOW);
        }
        if (material.colormapping) {
            units[4] = role(ROLE_PANTS);
            units[7] = role(ROLE_SHIRT);
        }
        if (material.reflectmasktexture) {
            units[5] = role(ROLE_REFLECTMASK);
            units[6] = role(ROLE_REFLECTCUBE);
        }
        // Comes last and takes unit 7 from the background glow or the shirt.
        if (background)
            units[7] = role(ROLE_REFLECTION);
        // Without fog nothing is bound here, and the unit keeps its earlier texture.
        if (r_fogstate.enabled)
            units[8] = role(ROLE_FOGMASK);
        // Units 9 and 10 change their meaning with the pass: attenuation and the light's cube map
        // for a light, lightmap and deluxe map otherwise, in the background pass too.
        units[9] = lit ? role(ROLE_ATTENUATION) : role(ROLE_LIGHTMAP);
        units[10] = lit ? role(ROLE_LIGHTCUBE) : role(ROLE_DELUXE);
        if (lit) {
            units[12] = role(ROLE_VSDCT);
            units[15] = role(ROLE_ATLAS);
        }
        return units;
    }
    // Optional because the game directory may be made only after the base SetUp has succeeded, and
    // must be gone before the base TearDown.
    std::optional<tempgame_t> game;
    rtexturepool_t *pool = nullptr;
    bool started = false;
    // The textures belong to pool; freeing the pool makes all these pointers stale until the next
    // Prepare.
    rtexture_t *roles[ROLE_COUNT] = {};
    rtexture_t *heighttexture = nullptr;
    // r_surface points to this member, as it does to light during a light pass, so both must stay
    // in place while a test runs.
    texture_t material;
    rt_light_t light;
    water_plane_t plane_record;
    std::unique_ptr<model_t> world;
};

// GL keeps a separate binding for each target on a unit, so the query has to match the texture's
// own target. Asking for the 2D binding would miss a cube map on the same unit.
GLenum Texture_BindingQuery(const rtexture_t *texture)
{
    if (texture->target == GL_TEXTURE_CUBE_MAP)
        return GL_TEXTURE_BINDING_CUBE_MAP;
    return texture->target == GL_TEXTURE_3D ? GL_TEXTURE_BINDING_3D : GL_TEXTURE_BINDING_2D;
}

// The name bound on a unit, the active unit put back so the backend's cache holds.
GLint Texture_BoundAt(int unit, const rtexture_t *like)
{
    GLint active = 0, name = 0;
    gl_entry.glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
    gl_entry.glActiveTexture(GLenum(GL_TEXTURE0 + unit));
    // The texture serves only to pick the target to ask for. Its own name is compared by the
    // caller.
    gl_entry.glGetIntegerv(Texture_BindingQuery(like), &name);
    gl_entry.glActiveTexture(GLenum(active));
    return name;
}

// Runs each case through the real set-up, then reads the program back from GL. Values are looked
// up by uniform, and uniforms are checked against the table as well, so both a wrong and a
// forgotten value show.
TEST_F(SurfaceShaderDevice, EachUniformAndSamplerOfTheProgramHoldsTheTablesValue)
{
    Prepare(RP_GL20);
    for (const device_case_t &c : device_cases) {
        SCOPED_TRACE(c.what);
        SetCase(c);
        Setup(c);
        const shader_permutation_t *p = r_glsl_permutation;
        ASSERT_TRUE(p && p->program);
        EXPECT_EQ(p->mode, c.mode);
        // A deferred program is not selected by the surface choice, so its bits are written out:
        // together 0xC2401.
        EXPECT_EQ(p->permutation, Deferred(c) ? 0x2001 | 0x400 | 0x40000 | 0x80000 : Choice(c).permutation);
        const uniform_values_t expected = Expected(c);
        int checked = 0;
        for (const auto &[id, values] : expected) {
            // A location below 0 means the linked program has no such uniform, which is normal
            // since the expected list covers more than any one program uses.
            if (p->loc[id] < 0)
                continue;
            SCOPED_TRACE(shader_uniform_names[id]);
            // Sixteen floats, room for the largest uniform, a matrix. Only as many as the table
            // lists are compared.
            float got[16] = {};
            gl_entry.glGetUniformfv(p->program, p->loc[id], got);
            for (std::size_t i = 0; i < values.size(); ++i)
                EXPECT_FLOAT_EQ(got[i], values[i]) << "component " << i;
            ++checked;
        }
        // A uniform the table has no value for must not be in a surface program.
        for (int id = 0; id < SHADERUNIFORM_COUNT; ++id) {
            // These three belong to the single draw or the shader selection and are not part of
            // the material's values, so they are exempt from the check.
            const bool perdraw = id == SHADERUNIFORM_MODELVIEWPROJECTIONMATRIX ||
                                 id == SHADERUNIFORM_MODELVIEWMATRIX || id == SHADERUNIFORM_CLIENTTIME;
            if (p->loc[id] >= 0 && !perdraw) {
                EXPECT_TRUE(expected.count(shader_uniform_t(id))) << "unset " << shader_uniform_names[id];
            }
        }
        // Guards the loop above: a program in which hardly any uniform was found would otherwise
        // pass without having been tested.
        EXPECT_GE(checked, 5);
        for (const auto &[sampler, texture] : ExpectedSamplers(c)) {
            if (p->tex[sampler] < 0)
                continue;
            SCOPED_TRACE(shader_sampler_names[sampler]);
            // A sampler's entry in tex is the unit it reads from, so this follows the program's
            // own way from sampler to unit to texture.
            EXPECT_EQ(Texture_BoundAt(p->tex[sampler], texture), GLint(texture->texnum));
        }
        EXPECT_EQ(gl_entry.glGetError(), GLenum(GL_NO_ERROR));
    }
}

TEST_F(SurfaceShaderDevice, TheRasterisersSlotsAndUnitsHoldTheSameValues)
{
    // Pairs each uniform with its first slot in the rasteriser's array of four-float slots. A
    // matrix takes four slots in a row: the texture matrix fills 78 to 81, and the background one
    // starts at 82. Uniforms that are not listed here are not checked on this path.
    constexpr std::pair<shader_uniform_t, int> slots[] = {
        {SHADERUNIFORM_ALPHA, 28}, {SHADERUNIFORM_COLOR_AMBIENT, 31}, {SHADERUNIFORM_COLOR_DIFFUSE, 32},
        {SHADERUNIFORM_COLOR_SPECULAR, 33}, {SHADERUNIFORM_COLOR_GLOW, 34}, {SHADERUNIFORM_COLOR_PANTS, 35},
        {SHADERUNIFORM_COLOR_SHIRT, 36}, {SHADERUNIFORM_DEFERREDCOLOR_AMBIENT, 37},
        {SHADERUNIFORM_DEFERREDCOLOR_DIFFUSE, 38}, {SHADERUNIFORM_DEFERREDCOLOR_SPECULAR, 39},
        {SHADERUNIFORM_DEFERREDMOD_DIFFUSE, 40}, {SHADERUNIFORM_DEFERREDMOD_SPECULAR, 41},
        {SHADERUNIFORM_DISTORTSCALEREFRACTREFLECT, 42}, {SHADERUNIFORM_EYEPOSITION, 43},
        {SHADERUNIFORM_FOGCOLOR, 44}, {SHADERUNIFORM_FOGHEIGHTFADE, 45}, {SHADERUNIFORM_FOGPLANE, 46},
        {SHADERUNIFORM_FOGPLANEVIEWDIST, 47}, {SHADERUNIFORM_FOGRANGERECIP, 48}, {SHADERUNIFORM_LIGHTCOLOR, 49},
        {SHADERUNIFORM_LIGHTDIR, 50}, {SHADERUNIFORM_LIGHTPOSITION, 51},
        {SHADERUNIFORM_OFFSETMAPPING_SCALESTEPS, 52}, {SHADERUNIFORM_REFLECTCOLOR, 54},
        {SHADERUNIFORM_REFLECTFACTOR, 55}, {SHADERUNIFORM_REFLECTOFFSET, 56}, {SHADERUNIFORM_REFRACTCOLOR, 57},
        {SHADERUNIFORM_SCREENCENTERREFRACTREFLECT, 59}, {SHADERUNIFORM_SCREENSCALEREFRACTREFLECT, 60},
        {SHADERUNIFORM_SCREENTODEPTH, 61}, {SHADERUNIFORM_SHADOWMAP_PARAMETERS, 62},
        {SHADERUNIFORM_SHADOWMAP_TEXTURESCALE, 63}, {SHADERUNIFORM_SPECULARPOWER, 64},
        {SHADERUNIFORM_VIEWTOLIGHT, 70}, {SHADERUNIFORM_MODELTOLIGHT, 74}, {SHADERUNIFORM_TEXMATRIX, 78},
        {SHADERUNIFORM_BACKGROUNDTEXMATRIX, 82}, {SHADERUNIFORM_PIXELTOSCREENTEXCOORD, 94},
        {SHADERUNIFORM_MODELTOREFLECTCUBE, 95}, {SHADERUNIFORM_SHADOWMAPMATRIX, 99},
        {SHADERUNIFORM_NORMALMAPSCROLLBLEND, 104}, {SHADERUNIFORM_OFFSETMAPPING_LODDISTANCE, 105},
        {SHADERUNIFORM_OFFSETMAPPING_BIAS, 106},
    };
    // A number no case produces. A slot that still holds it was not written by the set-up.
    constexpr float untouched = -12345;
    Prepare(RP_SOFT);
    for (const device_case_t &c : device_cases) {
        SCOPED_TRACE(c.what);
        SetCase(c);
        const std::uint64_t bits = Deferred(c) ? 0 : Choice(c).permutation;
        std::fill(std::begin(vxsoft.uniform4f), std::end(vxsoft.uniform4f), untouched);
        std::array<const rtexture_t *, 16> before = {};
        // Forgets the cached bindings first, so the sixteen binds below really reach the
        // rasteriser.
        R_Mesh_ResetTextureState();
        for (int unit = 0; unit < 16; ++unit) {
            // Put on all units, so a unit that the set-up should leave alone can be told from one
            // it wrote.
            R_Mesh_TexBind(unit, heighttexture);   // a texture no case binds
            before[std::size_t(unit)] = heighttexture;
        }
        Setup(c);
        EXPECT_EQ(vxsoft.shadermode, int(c.mode));
        const std::uint64_t wanted = Deferred(c) ? 0x2001 | 0x400 | 0x40000 | 0x80000 : bits;
        // The rasteriser's field is 32 bits wide, so the expected set is cut to its low half
        // before the comparison.
        EXPECT_EQ(vxsoft.shaderpermutation, std::uint32_t(wanted));
        // Later rows win: a slot holds its uniform's value, or nothing was written to it.
        std::vector<float> want(std::size(vxsoft.uniform4f), untouched);
        for (const auto &[id, values] : Expected(c)) {
            // id is copied into the lambda by name because C++17 does not let a lambda capture a
            // structured binding directly.
            const auto slot = std::find_if(std::begin(slots), std::end(slots),
                                           [id = id](const auto &s) { return s.first == id; });
            if (slot == std::end(slots))
                continue;
            const std::size_t first = std::size_t(slot->second) * 4;
            // A vector fills its whole slot, the missing components being 0: the eye position {4,
            // 5, 6} goes to slot 43, floats 172 to 175, as 4, 5, 6, 0. A scalar is treated the
            // same way, and a matrix writes all sixteen floats.
            const std::size_t width = values.size() == 16 ? 16 : 4;
            for (std::size_t i = 0; i < width; ++i)
                want[first + i] = i < values.size() ? values[i] : 0;
        }
        // Goes over the slots and not over the uniforms, so a stray write to a slot the case has
        // no value for is found too.
        for (int slot = 28; slot <= 106; ++slot) {
            if (slot == 30 || (slot >= 86 && slot < 94))
                continue;                  // the time and the model matrices, the shader selection's
            for (int i = 0; i < 4; ++i)
                EXPECT_FLOAT_EQ(vxsoft.uniform4f[slot * 4 + i], want[std::size_t(slot * 4 + i)])
                    << "slot " << slot << " component " << i;
        }
        const std::array<const rtexture_t *, 16> units = ExpectedUnits(c, before);
        for (int unit = 0; unit < 16; ++unit)
            EXPECT_EQ(vxsoft.textures[unit], int(units[std::size_t(unit)]->texnum)) << "unit " << unit;
    }
}

TEST_F(SurfaceShaderDevice, TheFixedFunctionPathsChangeOnlyTheBlend)
{
    for (int path : {RP_GL11, RP_GL13}) {
        SCOPED_TRACE(path);
        // True from the second path on. The textures of the previous path are freed before Prepare
        // loads the same names again for the new one.
        if (started) {
            R_FreeTexturePool(&pool);
            TextureModule_FreeBuiltins();
            TextureModule_Stop();
            // Cleared at once, so that TearDown does not free the textures a second time should
            // Prepare stop before it sets the flag.
            started = false;
        }
        Prepare(path);
        for (const device_case_t &c : device_cases) {
            if (Deferred(c))
                continue;
            SCOPED_TRACE(c.what);
            SetCase(c);
            // No case chooses this pair. The blend state therefore has to change in each case, and
            // the backend cannot leave the call out because the wanted blend is already set.
            GL_BlendFunc(GL_ZERO, GL_ONE);
            // Made before the recording starts, so that only the calls of Setup end up in the
            // list.
            const surface_shader_choice_t choice = Choice(c);
            GLRecord_Start();
            Setup(c);
            GLRecord_Stop();
            // The light case, for example, must read "glBlendFuncSeparate(770, 1, 0, 1)". The last
            // two numbers are the alpha factors GL_ZERO and GL_ONE, which leave the target's alpha
            // as it is.
            const std::string blend = "glBlendFuncSeparate(" + std::to_string(choice.blendfunc[0]) + ", " +
                                      std::to_string(choice.blendfunc[1]) + ", 0, 1)";
            // The whole list is compared, so one additional call of any kind fails the test.
            EXPECT_EQ(GLRecord_Calls(), std::vector<std::string>{blend});
            GLRecord_Clear();
        }
    }
}


// The base pass drawn over the window from a one-surface batch of the
// material flags: the base texel times the lightmap ambient plus the lightmap
// texel (mode 5) or the vertex colour (mode 4) times the lightmap diffuse,
// through the arrays the set-up prepares and binds.
class SurfaceShaderBasePass : public SurfaceShaderDevice {
protected:
    // Stored as blue, green, red, alpha, while vertex below is red first. The test turns the index
    // round to compare like with like.
    static constexpr std::uint8_t basebgra[4] = {200, 150, 100, 255}, lightmapbgra[4] = {60, 120, 180, 255};
    static constexpr float vertex[4] = {0.9f, 0.5f, 0.25f, 1};
    // Loaded into the fixture's pool and freed with it.
    rtexture_t *base = nullptr, *lightmap = nullptr;
    model_surface_t surface;

    void SetUp() override
    {
        SurfaceShaderDevice::SetUp();
        if (HasFatalFailure())
            return;
        Prepare(RP_GL20);
        mat4_t identity;
        Mat4_SetIdentity(&identity);
        r_viewport_t viewport;
        // Maps -1 to 1 onto the whole window, so the quad drawn with those corners covers the
        // middle pixel.
        R_Viewport_InitOrtho(&viewport, &identity, 0, 0, contextwidth, contextheight, -1, -1, 1, 1, 1, -1, nullptr);
        R_SetViewport(&viewport);
        R_SetEntityMatrix(&identity);
        // Draw clears only the colour buffer. With the depth test on, a second draw could be
        // rejected by the depth of the first.
        GL_DepthTest(0);
        // Must follow Prepare, whose FillFrame sets the variable to 1.
        Cvar_Set("r_glsl_offsetmapping", "0");
        base = R_LoadTexture2D(pool, "base", 1, 1, basebgra, TEXTYPE_BGRA, TEXF_CLAMP, -1, nullptr);
        lightmap = R_LoadTexture2D(pool, "lm", 1, 1, lightmapbgra, TEXTYPE_BGRA, TEXF_CLAMP, -1, nullptr);
        ASSERT_TRUE(base && lightmap);
    }
    // The middle pixel as red, green, blue.
    std::array<int, 3> Draw(bool lightmapped, std::uint32_t flags)
    {
        // The arrays are static because r_surface keeps pointing at them after Draw has returned.
        static float positions[] = {-1, -1, 0, 1, -1, 0, 1, 1, 0, -1, 1, 0};
        static float texcoords[] = {0, 0, 1, 0, 1, 1, 0, 1};
        static float normals[] = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
        static int elements[] = {0, 1, 2, 0, 2, 3};
        static float colors[16];
        // All four corners get the same colour, so interpolation cannot change what the middle
        // pixel shows.
        for (int v = 0; v < 4; ++v)
            std::copy(vertex, vertex + 4, colors + v * 4);
        surface.num_vertices = 4;
        surface.num_triangles = 2;
        const model_surface_t *list[1] = {&surface};
        // Only the flags and the setup of this row matter here. GLOW is not among them, so the
        // material has no glow texture of its own that would add light.
        SetCase({"base", SURFACEPASS_BASE, flags, lightmapped ? LIGHTMAPPED | WORLD_LIT : WORLD_LIT, 0});
        material.basetexture = base;
        material.backgroundglowtexture = nullptr;   // its glow would add to the light
        // Replaces the fixture's alpha blend: with its alpha of 0.75 the cleared background would
        // mix into the measured pixel.
        material.currentlayers[0].blendfunc[0] = GL_ONE;
        material.currentlayers[0].blendfunc[1] = GL_ZERO;
        surface.texture = &material;
        surface_state_t &m = r_surface;
        m.current_lightmap_texture = lightmap;
        m.vertex_count = 4;
        m.triangle_count = 2;
        m.surfaces = &surface;
        m.positions.data = positions;
        m.texcoords.data = m.lightmap_texcoords.data = texcoords;
        m.normals.data = m.svectors.data = m.tvectors.data = normals;
        m.elements32.data = elements;
        // The vertex colours are offered only to the vertex-colour draw, so the lightmapped one
        // cannot take its light from them by mistake.
        m.lightmap_colors.data = lightmapped ? nullptr : colors;
        m.batch_positions = {};            // the batch comes from the list alone
        // Black arguments show that the base pass lights from the material; were they used, the
        // result would be black.
        const float black[3] = {};
        R_SetupShader_Surface(black, black, black, SURFACEPASS_BASE, 1, list, nullptr, false);
        EXPECT_EQ(r_glsl_permutation->mode, lightmapped ? SHADERMODE_LIGHTMAP : SHADERMODE_VERTEXCOLOR);
        GL_Clear(GL_COLOR_BUFFER_BIT, nullptr, 1, 0);
        R_Batch_Draw();
        const std::vector<std::uint8_t> pixels = ReadPixelsBGRA();
        // Byte offset of the middle pixel: full rows below it, then half a row, four bytes for
        // each pixel. The return value swaps the BGRA bytes into red, green, blue.
        const std::size_t middle = (std::size_t(contextheight / 2) * contextwidth + contextwidth / 2) * 4;
        return {pixels[middle + 2], pixels[middle + 1], pixels[middle]};
    }
};

TEST_F(SurfaceShaderBasePass, TheBasePassDrawsTheTexelTimesItsLight)
{
    for (const bool lightmapped : {true, false}) {
        SCOPED_TRACE(lightmapped ? "lightmap" : "vertex colour");
        const std::array<int, 3> got = Draw(lightmapped, WALL);
        for (int i = 0; i < 3; ++i) {        // red, green, blue
            const float texel = basebgra[2 - i] / 255.0f;
            const float light = lightmapped ? lightmapbgra[2 - i] / 255.0f : vertex[i];
            // For red with the lightmap: the texel is 100/255 and the light 180/255, so 100 x
            // (0.41 + 0.706 x 0.44) is about 72. With the vertex colour of 0.9 it is 100 x (0.41 +
            // 0.396), about 81.
            const float expected = texel * (material.lightmap_ambient[i] + light * material.lightmap_diffuse[i]);
            // The screen cannot show more than 255, so the expected value is capped. The tolerance
            // of 2 covers rounding in textures, lightmap and frame buffer.
            EXPECT_NEAR(got[i], std::min(255.0f, expected * 255), 2) << "channel " << i;
        }
    }
}

// An occluder is shown by the share of pixels that passed, as the GPU wrote
// the two counts into uniform block 0; none when no pixel was drawn at all.
TEST_F(SurfaceShaderBasePass, AnOccluderIsScaledByTheVisibleShareInBlockZero)
{
    // Set before the first draw, so the reference picture and the occluder pictures come from
    // shaders of the same version.
    vid.support.glshaderversion = 140;     // uniform blocks in the shaders
    const std::array<int, 3> full = Draw(false, WALL);
    GLuint buffer = 0;
    gl_entry.glGenBuffers(1, &buffer);
    // visible over all is the share by which the colour is scaled. The last two rows are the
    // edges: nothing visible gives 0, and a total of 0 must also give 0 rather than a division by
    // zero.
    const struct {
        GLint visible, all;
        float share;
    } cases[] = {{4, 4, 1}, {1, 2, 0.5f}, {3, 4, 0.75f}, {0, 5, 0}, {5, 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.visible) + " of " + std::to_string(c.all));
        const GLint counts[2] = {c.visible, c.all};
        // Bound through the backend, so that its record of the bound buffer agrees with GL when
        // the raw calls below fill it and attach it to block 0.
        GL_BindUniformBuffer(int(buffer));
        gl_entry.glBufferData(GL_UNIFORM_BUFFER, sizeof(counts), counts, GL_DYNAMIC_COPY);
        gl_entry.glBindBufferBase(GL_UNIFORM_BUFFER, 0, buffer);
        const std::array<int, 3> got = Draw(false, WALL | MATERIALFLAG_OCCLUDER);
        // Makes sure the occluder program was in use; for the row with share 1 the picture alone
        // could not tell.
        EXPECT_NE(r_glsl_permutation->permutation & SHADERPERMUTATION_OCCLUDE, 0u);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(got[i], full[i] * c.share, 2) << "channel " << i;
    }
    // Unbinds before deleting, so the backend does not keep the name of a buffer that is gone.
    GL_BindUniformBuffer(0);
    gl_entry.glDeleteBuffers(1, &buffer);
}

// Step counts below 2 give one step, the relief count serves relief mapping
// alone, and an additive material's fog is black: slots 52 and 44 on path 6.
TEST_F(SurfaceShaderDevice, OffsetStepsAndTheAdditiveFogColourReachTheSlots)
{
    Prepare(RP_SOFT);
    const struct {
        const char *variables;
        // Takes the place of the fixture's kind 1. The rows with 3 must use the relief step count,
        // the rows with 1 the plain one even when both variables are set.
        int kind;
        int src, dst;
        // The expected results, not inputs. A refine count of 0 is raised to 1, and 5 is what
        // comes out when a row does not set it.
        float steps, refine;
        float fog[3];
    } cases[] = {
        {"r_glsl_offsetmapping_steps 0", 1, GL_ONE, GL_ONE, 1, 5, {0, 0, 0}},
        {"r_glsl_offsetmapping_steps 1", 1, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, 1, 5, {0.2f, 0.3f, 0.4f}},
        {"r_glsl_offsetmapping_steps 5;r_glsl_offsetmapping_reliefmapping_steps 12", 1, GL_SRC_ALPHA, GL_ONE, 5, 5,
         {0, 0, 0}},
        {"r_glsl_offsetmapping_steps 5;r_glsl_offsetmapping_reliefmapping_steps 12;"
         "r_glsl_offsetmapping_reliefmapping_refinesteps 0", 3, GL_ONE, GL_ZERO, 12, 1, {0.2f, 0.3f, 0.4f}},
        {"r_glsl_offsetmapping_reliefmapping_steps 1;r_glsl_offsetmapping_reliefmapping_refinesteps 1", 3, GL_ONE,
         GL_ZERO, 1, 1, {0.2f, 0.3f, 0.4f}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.variables);
        // The lightmap case has fog enabled, which the check of the fog colour needs. SetCase
        // touches neither the offset kind nor the blend, so both are written after it in each
        // round.
        SetCase(device_cases[0]);
        SetVariables(c.variables);
        material.offsetmapping = c.kind;
        material.currentlayers[0].blendfunc[0] = c.src;
        material.currentlayers[0].blendfunc[1] = c.dst;
        Setup(device_cases[0]);
        // Slot 52 begins at float 208 and slot 44 at float 176. steps[0] holds the scale and is
        // left to the slot test above.
        const float *steps = &vxsoft.uniform4f[52 * 4], *fog = &vxsoft.uniform4f[44 * 4];
        EXPECT_FLOAT_EQ(steps[1], c.steps);
        // The program gets the reciprocal ready-made: 0.2 for 5 steps. The lower limit of 1 is
        // what keeps it finite when the variable is 0.
        EXPECT_FLOAT_EQ(steps[2], 1 / c.steps);
        EXPECT_FLOAT_EQ(steps[3], c.refine);
        for (int i = 0; i < 3; ++i)
            EXPECT_FLOAT_EQ(fog[i], c.fog[i]) << "fog " << i;
        // Back to the defaults, as most rows set only some of the three and expect the others at
        // their normal values.
        for (cvar_t *var : {&r_glsl_offsetmapping_steps, &r_glsl_offsetmapping_reliefmapping_steps,
                            &r_glsl_offsetmapping_reliefmapping_refinesteps})
            Cvar_SetQuick(var, var->defstring);
    }
}

} // namespace
