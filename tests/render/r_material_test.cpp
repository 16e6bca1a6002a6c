// Surface materials: the wave, texture-coordinate modifiers against matrices
// worked by hand, each resolution step as a table, the cache, the layers,
// palette skin textures read back from Mesa and player colour skins.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "gfx/gl_entry.h"
#include "gfx/vid.h"
#include "models/model_brush.h"
#include "models/model_procmesh.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_fog.h"
#include "render/r_main_cvars.h"
#include "render/r_material.h"
#include "render/r_playerskins.h"
#include "render/r_screentargets.h"
#include "render/r_shadow_cvars.h"
#include "render/r_skinframe.h"
#include "render/r_surfstate.h"
#include "render/r_viewframe.h"
#include "render/r_wave.h"

namespace {

// Where a matrix puts texture coordinates (s, t).
void Tc_Apply(const mat4_t &m, float s, float t, float out[2])
{
    // Third coordinate 0, so the result depends only on the matrix's first two columns and its
    // translation.
    const float in[3] = {s, t, 0};
    float o[3];
    Mat4_TransformPoint(&m, in, o);
    out[0] = o[0];
    out[1] = o[1];
}

// Resolves textures without a graphics device: the tests set fields of the entity, the view and
// r_surface, then read back what R_Texture_ResolveCurrent stored in the texture. Eight textures
// leave room for skins and animation chains beside the plain one.
class Materials : public testing::Test {
protected:
    void SetUp() override
    {
        // Memory comes first, then commands, as the variables registered and the pool allocated
        // below build on them.
        Memory_Init();
        Cmd_Init();
        R_Main_RegisterVariables();
        r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);
        for (cvar_t *var : {&r_novis, &r_trippy, &r_shadow_gloss, &r_shadow_glossintensity, &r_shadow_gloss2intensity,
                            &r_shadow_glossexponent, &r_shadow_gloss2exponent, &r_shadow_bumpscale_basetexture})
            Cvar_RegisterVariable(var);
        // The tests write freely to these three globals, so whole copies are kept for TearDown.
        savedsurface = r_surface;
        savedview = r_refdef.view;
        savedvid = vid;
        // Two skins of one surface each: textures[0] is skin 0 and textures[1] is skin 1. The
        // remaining textures are no part of the model.
        model.numskins = 2;
        model.num_surfaces = 1;
        std::snprintf(model.name, sizeof(model.name), "progs/test.mdl");
        for (texture_t &t : textures) {
            t.basealpha = 1;
            t.basematerialflags = MATERIALFLAG_WALL;
            // Both are multipliers, so at 1 the gloss variables reach the result unchanged. Left
            // at 0 they would cancel all gloss.
            t.glossexponentmod = t.glossintensitymod = 1;
        }
        ent.model = &model;
        ent.render_flags = ENTFLAG_LIGHT;
        r_surface.entity = &ent;
        r_surface.player_colorskin_index = -1;
        r_surface.render_flags = ENTFLAG_LIGHT;
        // Brightness scales the lighting colours, so at 1 a test can compare them with the
        // entity's values directly.
        r_refdef.view.brightness = 1;
        ++r_framecount;
    }
    void TearDown() override
    {
        // Must come before the pool pointer is cleared, since the cache belongs to renderer state
        // that is still in use here.
        R_PlayerSkins_Free();
        r_main_mempool = nullptr;          // freed with every pool by the guard
        r_surface = savedsurface;
        r_refdef.view = savedview;
        vid = savedvid;
        // These globals have no saved copy. They are cleared instead, so that water or fog turned
        // on by one test does not reach the next.
        r_fb = {};
        r_fogstate.enabled = 0;
    }
    // A fresh resolution of texture i.
    texture_t *Resolve(int i = 0)
    {
        // The result is cached for one entity and one view, so a new frame number makes the call
        // work everything out again.
        ++r_framecount;
        return R_Texture_ResolveCurrent(&textures[i]);
    }
    // As the first member it is destroyed last, after every other member.
    enginestate_guard_t engine_state;
    surface_state_t savedsurface;
    render_view_t savedview;
    viddef_t savedvid;
    model_t model;
    texture_t textures[8];
    render_entity_t ent;
};

TEST_F(Materials, WaveShapesAndUserParameters)
{
    // The parameters are base, amplitude, phase and frequency. The shape is read at f, the
    // fraction of phase + time x frequency, then scaled by the amplitude and added to the base.
    // For the sine row f = 0.5 x 0.5 = 0.25, so the value is 1 + 2 x 1 = 3. For the sawtooth 1.125
    // x 2 = 2.25, so f = 0.25.
    const struct { int func; float parms[4]; double time; float want; } cases[] = {
        {5, {0, 1, 0.5f, 0}, 0, -1},           // square at f = 0.5
        {5, {0, 1, 0.25f, 0}, 0, 1},
        {6, {0, 1, 0, 0}, 0, 0},               // triangle at 0, 0.25, 0.5, 0.75
        {6, {0, 1, 0.25f, 0}, 0, 1},
        {6, {0, 1, 0.5f, 0}, 0, 0},
        {6, {0, 1, 0.75f, 0}, 0, -1},
        {2, {3, 5, 0.3f, 1}, 7, 3},            // noise: the base
        {4, {1, 2, 0, 0.5f}, 0.5, 3},          // sin at f 0.25, frequency x time
        {3, {0, 1, 0, 2}, 1.125, 0.25f},       // sawtooth
        {1, {0, 1, 0, 2}, 1.125, 0.75f},       // inverse sawtooth
        {1, {0, 1, -0.25f, 0}, 0, 0.25f},      // a negative phase wraps
        {9, {4, 1, 0, 0}, 0, 4},               // unknown kind: the base
        {0x104, {0, 1, 0.25f, 0}, 0, 10},      // user parameter 1
        {0x304, {0, 1, 0.25f, 0}, 0, 30},
        {0x904, {0, 1, 0.25f, 0}, 0, 40},      // selectors past 4 take the fourth
        {0x100, {2, 1, 0, 0}, 0, 20},
    };
    // The part of the kind above the low byte selects one of these, counted from 1, and the wave
    // is multiplied by it. 0x304 is a sine at its peak of 1 times the third, 30. 0x100 has no
    // shape, so its base of 2 times 10 gives 20.
    const float user[4] = {10, 20, 30, 40};
    std::copy(user, user + 4, r_surface.user_wave_params);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.func << std::dec << " time " << c.time);
        r_surface.shader_time = c.time;
        // The tolerance allows for a shape that is looked up or computed in single precision.
        EXPECT_NEAR(R_Wave_Value(c.func, c.parms), c.want, 1e-5);
    }
}

TEST_F(Materials, TcModsAgainstHandWorkedCoordinates)
{
    // The two coordinates differ and neither is 0.5, so swapped axes or a wrong centre show in the
    // result.
    const float s = 0.3f, t = 0.7f;
    struct row_t {
        const char *name;
        z3shadertcmodinfo_t mod;
        double time;
        float want[2];
    };
    const double pi = 3.14159265358979;
    // Rotates (s, t) about the centre (0.5, 0.5) of the texture, not about its origin. This is a
    // second way of working, done without the matrix code under test.
    auto rotated = [&](double degrees) {
        const double a = degrees * pi / 180, c = std::cos(a), n = std::sin(a);
        return std::vector<float>{float(0.5 + c * (s - 0.5) - n * (t - 0.5)), float(0.5 + n * (s - 0.5) + c * (t - 0.5))};
    };
    // The modifier turns 90 degrees a second: 22.5 degrees at 0.25 s and 945 degrees at 10.5 s,
    // which is two full turns and 225 degrees.
    const std::vector<float> r25 = rotated(90 * 0.25), r105 = rotated(90 * 10.5);
    // Each modifier lists its kind, its six parameters, then a wave kind and wave parameters,
    // which only the stretch rows fill in. Scroll offsets are wrapped into 0 to 1: -1 x 0.25
    // becomes 0.75, and 0.5 x 10.5 = 5.25 becomes 0.25. A page number is wrapped too and then
    // split: page 6 of a 4 x 2 sheet is column 2, row 1, so both offsets are 0.5. At -0.5 s the
    // page is -1, which wraps to 7: column 3, row 1.
    const row_t rows[] = {
        {"entitytranslate", {1, {5, 5}}, 10.5, {s, t}},
        {"rotate at 0", {2, {90}}, 0, {s, t}},
        {"rotate at 0.25", {2, {90}}, 0.25, {r25[0], r25[1]}},
        {"rotate at 10.5", {2, {90}}, 10.5, {r105[0], r105[1]}},
        {"scale", {3, {2, 0.5f}}, 0.25, {0.6f, 0.35f}},
        {"scroll at 0.25", {4, {1, -1}}, 0.25, {s + 0.25f, t + 0.75f}},
        {"scroll at 10.5 stays within one", {4, {1, 0.5f}}, 10.5, {s + 0.5f, t + 0.25f}},
        // Stretch by a constant wave of 2: f 0.5 about the centre.
        {"stretch", {5, {}, 5, {2, 0, 0, 0}}, 10.5, {0.5f * s + 0.25f, 0.5f * t + 0.25f}},
        {"transform", {6, {1, 2, 3, 4, 0.5f, 0.25f}}, 0, {s + 3 * t + 0.5f, 2 * s + 4 * t + 0.25f}},
        {"turb", {7, {1, 1, 1, 1}}, 10.5, {s, t}},
        // Four columns, two rows, one second a page: at 10.5 page 2 of 8.
        {"page at 10.5", {8, {4, 2, 1}}, 10.5, {s + 0.5f, t}},
        {"page at 0.25", {8, {4, 2, 1}}, 0.25, {s, t}},
        {"page at 6.5: second row", {8, {4, 2, 1}}, 6.5, {s + 0.5f, t + 0.5f}},
        {"page at -0.5: the last", {8, {4, 2, 1}}, -0.5, {s + 0.75f, t + 0.5f}},
        // Mended: no columns, no rows, no page time, or a stretch of 0.
        {"page of 0 columns", {8, {0, 2, 1}}, 10.5, {s, t}},
        {"page of 0.5 rows", {8, {4, 0.5f, 1}}, 10.5, {s, t}},
        {"page time 0", {8, {4, 2, 0}}, 10.5, {s, t}},
        {"page of NaN columns", {8, {NAN, 2, 1}}, 10.5, {s, t}},
        {"stretch of 0", {5, {}, 5, {0, 0, 0, 0}}, 10.5, {s, t}},
        {"unknown kind", {12, {}}, 1, {s, t}},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.name);
        r_surface.shader_time = row.time;
        mat4_t m;
        // Each row starts from the identity, so a row whose modifier does nothing must give back
        // (s, t) exactly.
        Mat4_SetIdentity(&m);
        R_Texture_ApplyTcMod(&m, &row.mod, 0);
        float out[2];
        Tc_Apply(m, s, t, out);
        // Catches an infinity or NaN from a division by zero columns, rows, page time or stretch
        // before the values are compared.
        EXPECT_TRUE(std::isfinite(out[0]) && std::isfinite(out[1]));
        EXPECT_NEAR(out[0], row.want[0], 1e-5);
        EXPECT_NEAR(out[1], row.want[1], 1e-5);
    }
    // An unknown kind under water scroll takes the scroll matrix.
    r_waterscrollmatrix.m[0][3] = 0.125f;
    mat4_t m;
    Mat4_SetIdentity(&m);
    // The same unknown kind left the coordinates alone in the table above. Here the flag passed
    // with it makes the difference.
    const z3shadertcmodinfo_t unknown = {12, {}};
    R_Texture_ApplyTcMod(&m, &unknown, MATERIALFLAG_WATERSCROLL);
    EXPECT_FLOAT_EQ(m.m[0][3], 0.125f);
    // The scroll matrix is a global that TearDown does not restore, so it is reset here.
    Mat4_SetIdentity(&r_waterscrollmatrix);
}

// A pass's modifiers act in their order on the coordinates: scale, then scroll.
TEST_F(Materials, PassModifiersApplyInOrder)
{
    material_pass_t pass;
    // Kind 3 scales and kind 4 scrolls, as in the table of the test before.
    pass.tcmods[0] = {3, {2, 2}};
    pass.tcmods[1] = {4, {0.5f, 0}};
    textures[0].materialpass = &pass;
    // One second makes the scroll offset exactly its speed, 0.5.
    r_surface.shader_time = 1;
    texture_t *r = Resolve();
    float out[2];
    Tc_Apply(r->currenttexmatrix, 0.3f, 0.7f, out);
    // Scaling first gives 2 x 0.3 + 0.5 = 1.1. The opposite order would give 2 x (0.3 + 0.5) =
    // 1.6.
    EXPECT_NEAR(out[0], 2 * 0.3f + 0.5f, 1e-6);
    EXPECT_NEAR(out[1], 2 * 0.7f, 1e-6);
    // The array has room for more layers than were filled. The pointer difference is the layer's
    // index, and those from currentnumlayers on are left unchecked. Each filled layer must carry
    // the texture's matrix byte for byte.
    for (const texture_layer_t &layer : r->currentlayers)
        if (&layer - r->currentlayers < r->currentnumlayers)
            EXPECT_EQ(std::memcmp(&layer.texmatrix, &r->currenttexmatrix, sizeof(mat4_t)), 0);
}

TEST_F(Materials, SkinsChainsAndSkinFrames)
{
    // The first scene holds a single skin. The second runs over skins 0 and 1 at 10 a second, so
    // 0.15 s is its entry 1.
    animscene_t scenes[2] = {{.firstframe = 0, .framecount = 1}, {.firstframe = 0, .framecount = 2, .framerate = 10}};
    texture_t *base = &textures[0], *skin1 = &textures[1];
    // Chain textures for texture 2 onwards.
    texture_t *chain = &textures[2];
    chain->animated = 1;
    chain->anim_total[0] = 3;
    chain->anim_total[1] = 1;
    // The primary chain is textures 2, 3 and 4, and the alternate chain is texture 5 alone. Only
    // the texture that is asked for needs the chain, so the others stay plain.
    for (int i = 0; i < 3; ++i)
        chain->anim_frames[0][i] = &textures[2 + i];
    chain->anim_frames[1][0] = &textures[5];
    // Chains by time run at five frames a second: 0.25 s gives entry 1 and 0.45 s entry 2, while
    // -0.25 s gives -1, which wraps to the last entry. By frame, 4 modulo 3 is entry 1 and -1 is
    // again the last. A chain with no entries must give the texture itself, without a division by
    // its length of 0. A skin outside 0 to 1 becomes skin 0.
    const struct {
        const char *name;
        int texture, skin, animated, frame, alternate, scenes, primary;
        double time;
        texture_t *want;
    } cases[] = {
        {"skin 0", 0, 0, 0, 0, 0, 0, 3, 0, base},
        {"skin 1", 0, 1, 0, 0, 0, 0, 3, 0, skin1},
        {"skin past the count", 0, 2, 0, 0, 0, 0, 3, 0, base},
        {"negative skin", 0, -1, 0, 0, 0, 0, 3, 0, base},
        {"skin scene of one frame", 0, 0, 0, 0, 0, 1, 3, 0.15, base},
        {"skin scene of two frames", 0, 1, 0, 0, 0, 1, 3, 0.15, skin1},
        {"by time", 2, 0, 1, 0, 0, 0, 3, 0.25, &textures[3]},
        {"by time, later", 2, 0, 1, 0, 0, 0, 3, 0.45, &textures[4]},
        {"by time, negative", 2, 0, 1, 0, 0, 0, 3, -0.25, &textures[4]},
        {"single-frame chain", 2, 0, 1, 0, 0, 0, 1, 0.45, &textures[2]},
        {"alternate", 2, 0, 1, 0, 1, 0, 3, 0.45, &textures[5]},
        {"by frame", 2, 0, 2, 4, 0, 0, 3, 0, &textures[3]},
        {"by frame -1", 2, 0, 2, -1, 0, 0, 3, 0, &textures[4]},
        {"empty chain by frame", 2, 0, 2, 1, 0, 0, 0, 0, &textures[2]},
        {"empty chain by time", 2, 0, 1, 0, 0, 0, 0, 0.45, &textures[2]},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        r_surface.skin_number = c.skin;
        r_surface.shader_time = c.time;
        r_surface.alternate_textures = c.alternate;
        // The scenes are a local array. The last rows use none, so the model ends the loop with a
        // null pointer.
        model.skinscenes = c.scenes ? scenes : nullptr;
        chain->animated = c.animated;
        // The length is set for each row, while the entries stay in place. A row with length 1 or
        // 0 must not reach the entries behind it.
        chain->anim_total[0] = c.primary;
        ent.animation_inputs[0].frame = c.frame;
        texture_t *r = Resolve(c.texture);
        EXPECT_EQ(r, c.want);
        // The choice is also stored in the texture that was asked for, so later code can read it
        // from there.
        EXPECT_EQ(textures[c.texture].currentframe, c.want);
    }
}

TEST_F(Materials, PassFrames)
{
    skin_frame_t loader, frames[3];
    material_pass_t pass, background;
    // The two passes run at different speeds, so a background that used the main pass's rate could
    // give another frame.
    pass.framerate = 1;
    background.framerate = 2;
    texture_t &t = textures[0];
    t.materialpass = &pass;
    // The frame is time x framerate rounded down and then wrapped. 1.5 x 1 gives 1. -0.5 x 1
    // rounds down to -1, the last of three frames, where cutting toward zero would give frame 0.
    // The background's -0.5 x 2 is -1 as well.
    const struct { int frames, bgframes; double time; int player; skin_frame_t *want, *bgwant; } cases[] = {
        {2, 0, 1.5, -1, &frames[1], nullptr},
        {3, 3, -0.5, -1, &frames[2], &frames[2]},  // negative time: the wrapped frame
        {1, 1, 1.5, -1, &loader, &loader},         // one frame: the loader's
        {0, 0, 1.5, 0, &loader, nullptr},          // a player skin that failed, no frames: the loader's
        {2, 0, 1.5, 0, &frames[1], nullptr},       // the player skin failed: the pass's frame
    };
    // Makes slot 0 a valid player slot, so that the last two rows fail for want of a skin and not
    // because of the slot number.
    cl.maxclients = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " " << c.time << " " << c.player);
        // A resolution overwrites both frames, so each row puts the loader's frame back. Otherwise
        // a row that expects it would see the choice of the row before.
        t.currentskinframe = t.backgroundcurrentskinframe = &loader;
        pass.numframes = c.frames;
        background.numframes = c.bgframes;
        // Rows without a background expect null in bgwant, and the check at the end of the loop
        // skips them.
        t.backgroundpass = c.bgframes ? &background : nullptr;
        for (int i = 0; i < 3; ++i)
            pass.skinframes[i] = background.skinframes[i] = &frames[i];
        r_surface.shader_time = c.time;
        r_surface.player_colorskin_index = c.player;
        Resolve();
        EXPECT_EQ(t.currentskinframe, c.want);
        if (c.bgwant)
            EXPECT_EQ(t.backgroundcurrentskinframe, c.bgwant);
    }
    // TearDown does not reset the player count, so the test does.
    cl.maxclients = 0;
}

TEST_F(Materials, FlagsFromEntityAndView)
{
    constexpr std::uint32_t WALL = MATERIALFLAG_WALL, LIT = ENTFLAG_LIGHT;
    // "set" lists bits that must all be on and "clear" bits that must all be off. Bits in neither
    // are not checked, so a row states only what its case is about. Each row changes the base
    // flags, the entity's flags, its opacity or the view from the plain opaque wall of the first
    // row.
    const struct {
        const char *name;
        std::uint32_t base, rf;
        float opacity;
        int water, overlay, coverage;
        std::uint32_t set, clear;
    } cases[] = {
        {"opaque wall", WALL, LIT, 1, 0, 0, 0, WALL, MATERIALFLAG_BLENDED | MATERIALFLAG_ALPHA},
        {"translucent", WALL, LIT, 0.5f, 0, 0, 0,
         MATERIALFLAG_ALPHA | MATERIALFLAG_BLENDED | MATERIALFLAG_NOSHADOW | MATERIALFLAG_BLENDDEPTHWRITE, 0},
        {"additive never alpha", WALL, LIT | ENTFLAG_ADDITIVE, 0.5f, 0, 0, 0,
         MATERIALFLAG_ADD | MATERIALFLAG_BLENDED | MATERIALFLAG_NOSHADOW, MATERIALFLAG_ALPHA},
        {"custom blend clears alpha", WALL | MATERIALFLAG_CUSTOMBLEND, LIT, 0.5f, 0, 0, 0, MATERIALFLAG_BLENDED,
         MATERIALFLAG_ALPHA},
        {"double-sided", WALL, LIT | ENTFLAG_DOUBLESIDED, 1, 0, 0, 0,
         MATERIALFLAG_TWOSIDED | MATERIALFLAG_NOSHADOW, 0},
        {"view model", WALL, LIT | ENTFLAG_VIEWMODEL, 1, 0, 0, 0, MATERIALFLAG_NEARDEPTHRANGE, 0},
        {"no depth test", WALL, LIT | ENTFLAG_NODEPTHTEST, 1, 0, 0, 0, MATERIALFLAG_NEARDEPTHRANGE, 0},
        {"blended water loses blended", WALL | MATERIALFLAG_WATERSURFACE, LIT, 1, 1, 0, 0,
         MATERIALFLAG_WATERSURFACE | MATERIALFLAG_ALPHA | MATERIALFLAG_NOSHADOW, MATERIALFLAG_BLENDED},
        {"water without planes", WALL | MATERIALFLAG_WATERSURFACE | MATERIALFLAG_REFLECT, LIT, 1, 0, 0, 0, 0,
         MATERIALFLAG_WATERSURFACE | MATERIALFLAG_REFLECT | MATERIALFLAG_BLENDED},
        {"water in an overlay", WALL | MATERIALFLAG_WATERSURFACE, LIT, 1, 1, 1, 0, 0, MATERIALFLAG_WATERSURFACE},
        {"opaque reflecting keeps reflect", WALL | MATERIALFLAG_REFLECT | MATERIALFLAG_REFRACT, LIT, 1, 1, 0, 0,
         MATERIALFLAG_REFLECT, MATERIALFLAG_REFRACT},
        {"alpha to coverage", WALL, LIT, 0.5f, 0, 0, 2, MATERIALFLAG_ALPHATEST,
         MATERIALFLAG_ALPHA | MATERIALFLAG_BLENDED},
        {"alpha to coverage 1: still blended", WALL, LIT, 0.5f, 0, 0, 1, MATERIALFLAG_BLENDED,
         MATERIALFLAG_ALPHATEST},
        {"base blended: no depth write", WALL | MATERIALFLAG_BLENDED, LIT, 1, 0, 0, 0, MATERIALFLAG_BLENDED,
         MATERIALFLAG_BLENDDEPTHWRITE},
    };
    // Alpha to coverage depends on multisampling, so support and four samples are given for every
    // row. The variable alone then decides: at 2 with these samples the blended wall becomes
    // alpha-tested, at 1 it stays blended.
    vid.support.arb_multisample = 1;
    vid.samples = 4;
    // With this on, a wall that is translucent only through its entity's opacity still writes
    // depth. The last row shows that a material blended in its own right does not.
    Cvar_SetValue("r_transparentdepthmasking", 1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        textures[0].basematerialflags = c.base;
        r_surface.render_flags = c.rf;
        // The texture's own alpha is 1, so the entity's opacity is the final alpha, and anything
        // below 1 makes the wall translucent.
        ent.opacity = c.opacity;
        r_fb.water.enabled = c.water;
        r_refdef.view.overlay = c.overlay;
        Cvar_SetValue("r_transparent_alphatocoverage", c.coverage);
        const std::uint32_t flags = Resolve()->currentmaterialflags;
        // Comparing with the whole mask requires every listed bit. A plain test for non-zero would
        // pass with just one of them.
        EXPECT_EQ(flags & c.set, c.set) << std::hex << flags;
        EXPECT_EQ(flags & c.clear, 0u) << std::hex << flags;
    }
}

TEST_F(Materials, LightingCases)
{
    const float lmcoords[2] = {};
    // Each input has its own value, so an expected number points to the one field it came from.
    for (int k = 0; k < 3; ++k) {
        ent.glow_colour[k] = 0.1f;
        ent.fullbright_colour[k] = 0.2f;
        ent.modellight_ambient[k] = 0.3f;
        ent.modellight_diffuse[k] = 0.4f;
        ent.modellight_specular[k] = 0.5f;
        ent.lightmap_ambient[k] = 0.6f;
        ent.lightmap_diffuse[k] = 0.7f;
        ent.lightmap_specular[k] = 0.8f;
        ent.rtlight_diffuse[k] = 0.9f;
        ent.rtlight_specular[k] = 0.25f;
    }
    const float direction[3] = {0.6f, 0, 0.8f};
    std::copy(direction, direction + 3, ent.modellight_direction);
    // Not 1, so that a missing or doubled brightness factor shows.
    r_refdef.view.brightness = 2;
    constexpr std::uint32_t ENTLIGHT = MATERIALFLAG_ENTITYLIGHT, NORT = MATERIALFLAG_NOREALTIMELIGHT;
    // The numbers are the inputs times the brightness of 2. A fullbright surface takes its ambient
    // from 0.2 x 2 = 0.4 and no diffuse light, with the direction straight up. Entity light gives
    // 0.3 x 2 = 0.6 and 0.4 x 2 = 0.8. A lightmapped surface has a lightmap ambient of 0.6 x 2 =
    // 1.2, and its diffuse is doubled once more: 0.7 x 2 x 2 = 2.8. Real-time light is 0.9 x 2 =
    // 1.8, or 0 where it is ruled out.
    const struct {
        const char *name;
        std::uint32_t base, rf;
        bool lightmapcoords;
        int fakelight;
        std::uint32_t flags;              // of ENTITYLIGHT and NOREALTIMELIGHT
        float ambient, diffuse, lmambient, lmdiffuse, rtdiffuse, glow, dirz;
    } cases[] = {
        {"fullbright material", MATERIALFLAG_WALL | MATERIALFLAG_FULLBRIGHT, ENTFLAG_LIGHT, true, 0, ENTLIGHT | NORT,
         0.4f, 0, 0, 0, 0, 0.2f, 1},
        {"unlit entity", MATERIALFLAG_WALL, 0, true, 0, ENTLIGHT | NORT, 0.4f, 0, 0, 0, 0, 0.2f, 1},
        {"lightmapped", MATERIALFLAG_WALL, ENTFLAG_LIGHT, true, 0, 0, 0.6f, 0, 1.2f, 2.8f, 1.8f, 0.2f, 1.6f},
        {"custom light", MATERIALFLAG_WALL, ENTFLAG_LIGHT | ENTFLAG_CUSTOMLIGHT, true, 0, ENTLIGHT, 0.6f, 0.8f, 0, 0,
         1.8f, 0.2f, 0.8f},
        {"forced entity light", MATERIALFLAG_WALL, ENTFLAG_LIGHT | ENTFLAG_FORCEENTITYLIGHT, true, 0, ENTLIGHT, 0.6f,
         0.8f, 0, 0, 1.8f, 0.2f, 0.8f},
        {"no lightmap coordinates", MATERIALFLAG_WALL, ENTFLAG_LIGHT, false, 0, ENTLIGHT, 0.6f, 0.8f, 0, 0, 1.8f,
         0.2f, 0.8f},
        {"fake light 2", MATERIALFLAG_WALL | MATERIALFLAG_FULLBRIGHT * 0, ENTFLAG_LIGHT, true, 2, NORT, 0.6f, 0.8f, 0,
         0, 0, 0.2f, 0.8f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        textures[0].basematerialflags = c.base;
        r_surface.render_flags = c.rf;
        // Whether the pointer is null is what tells a lightmapped surface from others. The
        // coordinates themselves do not matter here, and the cast only fits the field's type.
        r_surface.lightmap_texcoords.data = c.lightmapcoords ? const_cast<float *>(lmcoords) : nullptr;
        Cvar_SetValue("r_fakelight", c.fakelight);
        texture_t *r = Resolve();
        // Other flags, such as those for walls, are masked out, so the row compares the two
        // lighting flags exactly.
        EXPECT_EQ(r->currentmaterialflags & (ENTLIGHT | NORT), c.flags);
        EXPECT_FLOAT_EQ(r->modellight_ambient[0], c.ambient);
        EXPECT_FLOAT_EQ(r->modellight_diffuse[0], c.diffuse);
        EXPECT_FLOAT_EQ(r->lightmap_ambient[0], c.lmambient);
        EXPECT_FLOAT_EQ(r->lightmap_diffuse[0], c.lmdiffuse);
        EXPECT_FLOAT_EQ(r->rtlight_diffuse[0], c.rtdiffuse);
        EXPECT_FLOAT_EQ(r->glow_colour[0], c.glow);
        EXPECT_FLOAT_EQ(r->light_direction[2], c.dirz);
        EXPECT_FLOAT_EQ(r->lightmap_specular[0], 0);   // no gloss: specular scale 0
    }
    // A multiplicative blend: unscaled glow tint, white ambient, straight up.
    textures[0].basematerialflags = MATERIALFLAG_WALL | MATERIALFLAG_CUSTOMBLEND;
    // Destination colour and zero multiply what is already on screen. Light added to such a
    // surface would change the product, so it is treated as fullbright with a white ambient.
    textures[0].customblendfunc[0] = GL_DST_COLOR;
    textures[0].customblendfunc[1] = GL_ZERO;
    r_surface.render_flags = ENTFLAG_LIGHT;
    const float tint[3] = {0.5f, 0.25f, 1};
    std::copy(tint, tint + 3, ent.glow_tint);
    texture_t *r = Resolve();
    EXPECT_EQ(r->currentmaterialflags & (ENTLIGHT | NORT), ENTLIGHT | NORT);
    // The brightness is still 2, so an exact match shows that the tint was not scaled.
    EXPECT_EQ(std::vector<float>(r->glow_colour, r->glow_colour + 3), std::vector<float>(tint, tint + 3));
    EXPECT_EQ(r->modellight_ambient[1], 1);
    EXPECT_EQ(r->light_direction[2], 1);
}

TEST_F(Materials, CameraEntityAndColourMapping)
{
    // Numbers from 32768 to 65535 are kept as camera entities, both ends included. One below or
    // one above gives 0.
    const struct { int number; int camera; } cameras[] = {{32768, 32768}, {32767, 0}, {65535, 65535}, {65536, 0}};
    for (const auto &c : cameras) {
        ent.entity_number = c.number;
        Resolve();
        EXPECT_EQ(textures[0].camera_entity, c.camera) << c.number;
    }
    // Colour mapping needs a little more than black: 0.0005 is too dark and 0.001 is enough. Pants
    // and shirt count together, so 0.0007 in both passes.
    const struct { float pants, shirt; int mapped; } colours[] = {
        {0, 0, 0}, {0.0005f, 0, 0}, {0.001f, 0, 1}, {0, 0.5f, 1}, {0.0007f, 0.0007f, 1},
    };
    for (const auto &c : colours) {
        // Pants are set in red and shirt in green, so more than one channel has to be looked at.
        ent.pants_colour[0] = c.pants;
        ent.shirt_colour[1] = c.shirt;
        EXPECT_EQ(Resolve()->colormapping, c.mapped) << c.pants << " " << c.shirt;
    }
}

TEST_F(Materials, CacheHoldsForOneEntityAndView)
{
    texture_t *r = Resolve();
    EXPECT_EQ(r->currentalpha, 1);
    // Changed after the first resolution: the old alpha of 1 now means a cached answer and the new
    // value a fresh one.
    textures[0].basealpha = 0.5f;
    EXPECT_EQ(R_Texture_ResolveCurrent(&textures[0])->currentalpha, 1);    // cached
    r_surface.force_texture_update = 1;
    // The flag overrides the cache within the same view and for the same entity.
    EXPECT_EQ(R_Texture_ResolveCurrent(&textures[0])->currentalpha, 0.5f);
    r_surface.force_texture_update = 0;
    textures[0].basealpha = 0.25f;
    // The copy has equal contents, so only its different address can make the cached answer
    // invalid.
    render_entity_t other = ent;
    r_surface.entity = &other;
    EXPECT_EQ(R_Texture_ResolveCurrent(&textures[0])->currentalpha, 0.25f);
    textures[0].basealpha = 1;
    EXPECT_EQ(Resolve()->currentalpha, 1);                                  // the next view
}

TEST_F(Materials, GlossShowLightmapsAndLayers)
{
    skin_frame_t frame;
    // Needs to be distinct and non-null, nothing more: the resolution passes the handle on and
    // never looks inside.
    rtexture_t *glowtex = reinterpret_cast<rtexture_t *>(&frame);         // any non-null handle
    frame.glow_texture = glowtex;
    textures[0].currentskinframe = &frame;
    const float lm[2] = {};
    r_surface.lightmap_texcoords.data = const_cast<float *>(lm);
    for (int k = 0; k < 3; ++k) {
        // The brightness is 1 here, so the layers' colours follow from these two values directly.
        ent.lightmap_ambient[k] = 0.5f;
        ent.lightmap_diffuse[k] = 0.25f;
        ent.pants_colour[k] = 1;
        ent.lightmap_specular[k] = 1;
    }
    frame.pants_texture = glowtex;
    // Fog adds a last layer of its own, blended over the others in the fog colour.
    r_fogstate.enabled = 1;
    r_fogstate.color[0] = 0.75f;
    texture_t *r = Resolve();
    // Base, pants, ambient base, ambient pants, glow, fog.
    ASSERT_EQ(r->currentnumlayers, 6);
    const int types[6] = {LAYERTYPE_LITTEXTURE, LAYERTYPE_LITTEXTURE, LAYERTYPE_TEXTURE, LAYERTYPE_TEXTURE,
                          LAYERTYPE_TEXTURE, LAYERTYPE_FOG};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(r->currentlayers[i].type, types[i]) << i;
    // The first layer lays down the surface and its depth, and the later ones are drawn over it.
    EXPECT_EQ(r->currentlayers[0].depthmask, 1);
    EXPECT_EQ(r->currentlayers[0].blendfunc[0], GL_ONE);
    EXPECT_FLOAT_EQ(r->currentlayers[0].color[0], 0.5f);                  // lightmap diffuse x 2
    EXPECT_FLOAT_EQ(r->currentlayers[2].color[0], 0.5f);
    // The glow comes after all the lit and ambient layers and before the fog, so the fog covers it
    // too.
    EXPECT_EQ(r->currentlayers[4].texture, glowtex);
    EXPECT_EQ(r->currentlayers[5].blendfunc[1], GL_ONE_MINUS_SRC_ALPHA);
    EXPECT_FLOAT_EQ(r->currentlayers[5].color[0], 0.75f);
    // Gloss without a gloss texture: the second gloss when r_shadow_gloss is 2.
    Cvar_SetValue("r_shadow_gloss", 2);
    // The frame has no gloss texture, so these second-gloss values apply: the exponent becomes 16
    // x 2 = 32 with the modifier set below, and the intensity stays 0.5 as its modifier is 1.
    Cvar_SetValue("r_shadow_gloss2intensity", 0.5f);
    Cvar_SetValue("r_shadow_gloss2exponent", 16);
    textures[0].glossexponentmod = 2;
    r = Resolve();
    EXPECT_FLOAT_EQ(r->specularpower, 32);
    EXPECT_FLOAT_EQ(r->specularscale, 0.5f);
    EXPECT_FLOAT_EQ(r->lightmap_specular[0], 1.0f);                       // 2 x 1 x 0.5
    // White stands in for the missing texture, so the gloss has the same strength all over the
    // surface.
    EXPECT_EQ(r->glosstexture, r_texture_white);
    // Lightmaps alone: a plain wall, no glow and no specular.
    Cvar_SetValue("gl_lightmaps", 1);
    // The alpha test is expected to go and the two-sided flag to stay, so the wall is drawn plain
    // but with the same faces.
    textures[0].basematerialflags = MATERIALFLAG_WALL | MATERIALFLAG_ALPHATEST | MATERIALFLAG_TWOSIDED;
    r = Resolve();
    EXPECT_EQ(r->currentmaterialflags, MATERIALFLAG_WALL | MATERIALFLAG_TWOSIDED);
    EXPECT_EQ(r->glowtexture, nullptr);
    EXPECT_EQ(r->specularscale, 0);
    // Grey replaces the surface's own image, which leaves the lightmap as the only pattern.
    EXPECT_EQ(r->basetexture, r_texture_grey128);
    // Looks through every layer: a cleared glowtexture alone would not show that no layer still
    // draws the glow.
    for (int i = 0; i < r->currentnumlayers; ++i)
        EXPECT_NE(r->currentlayers[i].texture, glowtex) << i;
    // A non-wall gets no layers.
    Cvar_SetValue("gl_lightmaps", 0);
    // Without the wall flag the layer list must be emptied, or the layers of the last resolution
    // would be drawn for the sky.
    textures[0].basematerialflags = MATERIALFLAG_SKY;
    EXPECT_EQ(Resolve()->currentnumlayers, 0);
}

// Stands for a texture handle the resolution only passes on.
rtexture_t *Tex_Handle(skin_frame_t *frame, int which)
{
    // An address a few bytes into the frame: non-null and different for each number, but never to
    // be dereferenced. It is meaningful only as long as the frame lives.
    return reinterpret_cast<rtexture_t *>(reinterpret_cast<char *>(frame) + which);
}

// The pants and shirt layers: each needs a colour above black and its
// texture, lit by the lightmap's diffuse and again by its ambient.
TEST_F(Materials, PantsAndShirtLayers)
{
    skin_frame_t frame;
    rtexture_t *const pants = Tex_Handle(&frame, 1), *const shirt = Tex_Handle(&frame, 2);
    textures[0].currentskinframe = &frame;
    const float lm[2] = {};
    r_surface.lightmap_texcoords.data = const_cast<float *>(lm);
    for (int k = 0; k < 3; ++k) {
        ent.lightmap_ambient[k] = 0.5f;
        ent.lightmap_diffuse[k] = 0.25f;           // doubled: 0.5
    }
    // A layer's colour is the light times the tint. With a shirt of 0.5 the lit and the ambient
    // shirt layers are both 0.5 x 0.5 = 0.25. The base layers and the pants tinted with 1 keep
    // 0.5.
    const struct {
        const char *name;
        float pants, shirt;
        bool shirttexture;
        std::vector<rtexture_t *> layers;          // after the base layer and before the ambient base layer
        std::vector<float> red;                    // the red of every layer
    } cases[] = {
        {"pants", 1, 0, true, {pants}, {0.5f, 0.5f, 0.5f, 0.5f}},
        {"shirt", 0, 0.5f, true, {shirt}, {0.5f, 0.25f, 0.5f, 0.25f}},
        {"both", 1, 0.5f, true, {pants, shirt}, {0.5f, 0.5f, 0.25f, 0.5f, 0.5f, 0.25f}},
        {"shirt below black", 1, 0.0005f, true, {pants}, {0.5f, 0.5f, 0.5f, 0.5f}},
        {"no shirt texture", 0, 0.5f, false, {}, {0.5f, 0.5f}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Set for every row, even those with black pants, so that the colour decides there and not
        // a missing texture.
        frame.pants_texture = pants;
        frame.shirt_texture = c.shirttexture ? shirt : nullptr;
        for (int k = 0; k < 3; ++k) {
            ent.pants_colour[k] = c.pants;
            ent.shirt_colour[k] = c.shirt;
        }
        texture_t *r = Resolve();
        // The expected order is the base with its colour layers, lit by the diffuse light, then
        // the same sequence again for the ambient light. "both" gives six layers, and a row
        // without colour layers gives two.
        std::vector<rtexture_t *> want = {r->basetexture};
        want.insert(want.end(), c.layers.begin(), c.layers.end());
        want.push_back(r->basetexture);
        want.insert(want.end(), c.layers.begin(), c.layers.end());
        ASSERT_EQ(r->currentnumlayers, int(want.size()));
        // Both halves are equally long, so the layers below this index are the lit ones.
        const std::size_t lit = want.size() / 2;
        for (std::size_t i = 0; i < want.size(); ++i) {
            const texture_layer_t &layer = r->currentlayers[i];
            EXPECT_EQ(layer.texture, want[i]) << i;
            EXPECT_EQ(layer.type, i < lit ? LAYERTYPE_LITTEXTURE : LAYERTYPE_TEXTURE) << i;
            EXPECT_FLOAT_EQ(layer.color[0], c.red[i]) << i;
            // Everything after the first layer is added to what is there: the destination keeps
            // its full weight and depth is not written again.
            if (i != 0) {
                EXPECT_EQ(layer.depthmask, 0) << i;
                EXPECT_EQ(layer.blendfunc[1], GL_ONE) << i;
            }
        }
    }
}

// A skin frame (or the background's) with a gloss texture of its own: that
// texture at r_shadow_glossintensity, never the second gloss.
TEST_F(Materials, GlossTextureOfTheSkinFrame)
{
    // The two built-in textures are about to be replaced by addresses inside local frames. The
    // destructor puts the real ones back however the test ends, even after a fatal assertion, so
    // no dead address stays in the globals.
    struct builtin_guard_t {
        rtexture_t *white = r_texture_white, *black = r_texture_black;
        ~builtin_guard_t() { r_texture_white = white; r_texture_black = black; }
    } guard;
    skin_frame_t frame, background;
    rtexture_t *const gloss = Tex_Handle(&frame, 1), *const bggloss = Tex_Handle(&background, 1);
    // Distinct handles, so that the checks can tell white from black and both from null.
    r_texture_white = Tex_Handle(&frame, 2);
    r_texture_black = Tex_Handle(&frame, 3);
    material_pass_t bgpass;
    // A background pass with one frame leaves the background frame that the loader stored, so the
    // rows steer it through backgroundcurrentskinframe.
    bgpass.numframes = 1;
    bgpass.skinframes[0] = &background;
    texture_t &t = textures[0];
    t.currentskinframe = &frame;
    t.backgroundcurrentskinframe = &background;
    t.glossexponentmod = 2;
    t.glossintensitymod = 0.5f;
    const float lm[2] = {};
    r_surface.lightmap_texcoords.data = const_cast<float *>(lm);
    std::fill_n(ent.lightmap_specular, 3, 1.0f);
    Cvar_SetValue("r_shadow_glossexponent", 8);
    // The second gloss would give an exponent of 16 x 2 = 32 and a scale of 0.25 x 0.5 = 0.125. No
    // row expects either, so a wrong choice cannot pass unseen.
    Cvar_SetValue("r_shadow_gloss2exponent", 16);
    Cvar_SetValue("r_shadow_gloss2intensity", 0.25f);
    // A missing gloss texture on either side is replaced by white as long as there is gloss at
    // all. When the intensity or r_shadow_gloss is 0 both sides turn black and the scale is 0. A
    // gloss texture in the background alone is enough to use the first gloss settings.
    const struct {
        const char *name;
        float gloss, intensity;
        bool own, background, bgown;
        rtexture_t *want, *bgwant;
        float scale;
    } cases[] = {
        {"own gloss", 1, 2, true, false, false, gloss, r_texture_white, 1},
        {"own gloss, r_shadow_gloss 2", 2, 2, true, false, false, gloss, r_texture_white, 1},
        {"own gloss at intensity 0", 2, 0, true, false, false, r_texture_black, r_texture_black, 0},
        {"gloss off", 0, 2, true, false, false, r_texture_black, r_texture_black, 0},
        {"background's only", 1, 2, false, true, true, r_texture_white, bggloss, 1},
        {"both", 1, 2, true, true, true, gloss, bggloss, 1},
        {"background without one", 1, 2, true, true, false, gloss, r_texture_white, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Cvar_SetValue("r_shadow_gloss", c.gloss);
        Cvar_SetValue("r_shadow_glossintensity", c.intensity);
        frame.gloss_texture = c.own ? gloss : nullptr;
        background.gloss_texture = c.bgown ? bggloss : nullptr;
        t.backgroundpass = c.background ? &bgpass : nullptr;
        // Cleared together with the pass, so that a row without a background cannot pick up the
        // gloss texture of an earlier row.
        t.backgroundcurrentskinframe = c.background ? &background : nullptr;
        texture_t *r = Resolve();
        EXPECT_EQ(r->glosstexture, c.want);
        EXPECT_EQ(r->backgroundglosstexture, c.bgwant);
        EXPECT_FLOAT_EQ(r->specularscale, c.scale);          // intensity x 0.5
        // Expected in every row, even with gloss off, so the exponent does not depend on whether
        // the gloss is used.
        EXPECT_FLOAT_EQ(r->specularpower, 16);               // r_shadow_glossexponent x 2
        EXPECT_FLOAT_EQ(r->lightmap_specular[0], 2 * c.scale);
    }
}

// A procedural mesh has no skins of its own and no water alpha: any skin
// number gives the texture asked for; its lightmap coordinates light it by
// lightmap.
TEST_F(Materials, ProceduralMesh)
{
    // The mesh is built in a fixed order: create, reset, add a surface, add its vertices, join
    // them into a triangle and finalize. The triangle refers to its vertices by the indices
    // returned for them.
    model_t mesh;
    Mod_Mesh_Create(&mesh, "procmesh-material");
    Mod_Mesh_Reset(&mesh);
    model_surface_t *surf = Mod_Mesh_AddSurface(&mesh, &textures[0]);
    const int e[3] = {Mod_Mesh_IndexForVertex(&mesh, surf, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 1, 1),
                      Mod_Mesh_IndexForVertex(&mesh, surf, 8, 0, 0, 0, 0, 1, 1, 0, 1, 0, 1, 1, 1, 1),
                      Mod_Mesh_IndexForVertex(&mesh, surf, 0, 8, 0, 0, 0, 1, 0, 1, 0, 1, 1, 1, 1, 1)};
    Mod_Mesh_AddTriangle(&mesh, surf, e[0], e[1], e[2]);
    // Done before the table below reads the lightmap coordinates out of the mesh.
    Mod_Mesh_Finalize(&mesh);
    ent.model = &mesh;
    // With this flag and the variable at 0.5, an alpha of 0.5 would mean that water alpha was
    // applied. The test expects 1.
    textures[0].basematerialflags = MATERIALFLAG_WALL | MATERIALFLAG_WATERALPHA;
    Cvar_SetValue("r_wateralpha", 0.5f);
    // For the two-skin model of the other tests skin 1 meant the next texture. Here that would
    // leave the mesh's own texture for an unrelated one, so every number, in range or not, has to
    // give textures[0]. The last row takes the coordinates away and falls back to entity light.
    const struct { int skin; bool lightmapped; std::uint32_t entitylight; } cases[] = {
        {0, true, 0}, {1, true, 0}, {-1, true, 0}, {3, false, MATERIALFLAG_ENTITYLIGHT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "skin " << c.skin << " lightmapped " << c.lightmapped);
        r_surface.skin_number = c.skin;
        // These are the mesh's own coordinates, so the mesh has to outlive each resolution that
        // uses them.
        r_surface.lightmap_texcoords.data = c.lightmapped ? mesh.surfmesh.data_texcoordlightmap2f : nullptr;
        texture_t *r = Resolve();
        EXPECT_EQ(r, &textures[0]);
        EXPECT_EQ(r->currentmaterialflags & MATERIALFLAG_ENTITYLIGHT, c.entitylight);
        EXPECT_EQ(r->currentalpha, 1);
    }
    // Put back to 1 by hand, since TearDown restores no variables itself.
    Cvar_SetValue("r_wateralpha", 1);
    r_surface.skin_number = 0;
    // The pointer leads into the mesh's arrays, so it is dropped before the model is unloaded.
    r_surface.lightmap_texcoords.data = nullptr;
    Mod_UnloadModel(&mesh);
}

}  // namespace
