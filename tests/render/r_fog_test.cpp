// The height fog on Mesa: the mask table against a double-precision
// reference, its attenuation texture read back and rebuilt only on change,
// the height tables of gradient images, the edition variables, and the fog
// at a point, whose zero denominators and out-of-range indexes stay safe.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/com_game.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "fixtures/console_capture.h"
#include "fixtures/gl_context.h"
#include "fixtures/tempgame_fixture.h"
#include "fixtures/texture_module.h"
#include "fog_gradient.h"
#include "gfx/gl_entry.h"
#include "gfx/gl_textures.h"
#include "render/gl_rmain.h"
#include "render/r_fog.h"
#include "render/r_main_cvars.h"
#include "render/r_surfstate.h"

namespace {

// Sets fog parameters, runs the per-frame fog update and compares the derived state, tables and
// textures with simple reference calculations. Most tests write r_fog, call R_Fog_UpdateFrame and
// read r_fogstate; the point tests skip the update and fill the surface state and mask table
// themselves. The update caches its table and textures between calls, so the fixture forgets that
// cache on both sides of a test. The teardown undoes the setup in reverse, with the cache going
// before the texture pool and the pool before the texture module, and puts back the surface state
// that the point tests overwrite.
class Fog : public GLBackendTest {
protected:
    std::optional<tempgame_t> game;
    surface_state_t savedsurface;
    void SetUp() override
    {
        GLBackendTest::SetUp();
        if (HasFatalFailure())
            return;
        game.emplace("fog", false);
        R_Main_RegisterVariables();
        Cvar_RegisterVariable(&developer);
        Cvar_RegisterVariable(&developer_extra);
        TextureModule_Start(RP_GL20);
        r_main_texturepool = R_AllocTexturePool();
        R_Fog_ForgetCache();
        r_fog = {};
        r_refdef.fogstate = {};
        r_refdef.view.brightness = 1;
        savedsurface = r_surface;
    }
    void TearDown() override
    {
        R_Fog_ForgetCache();
        R_FreeTexturePool(&r_main_texturepool);
        TextureModule_Stop();
        r_surface = savedsurface;
        game.reset();
        GLBackendTest::TearDown();
    }
    void WriteGradient(const std::string &name, const std::vector<std::uint8_t> &bgra) const
    {
        Fog_WriteGradient(game->base(), name, bgra);
    }
};

// Gives the visible share at table entry i, where 1 is clear. The entry stands for the distance i
// * range / 1024, and only the part beyond the start is fogged. Alpha limits how much the fog can
// hide: entry 512 at range 4096, start 0, density 0.5 and alpha 0.5 is 2048 units away, the
// exponential gives about 0.017, and the result is about 0.508.
double Fog_Reference(double i, double range, double start, double density, double alpha, bool exp2)
{
    const double d = std::max(0.0, i * range / 1024 - start);
    const double f = exp2 ? std::exp(-density * density * 0.0001 * d * d) : std::exp(-density * 0.004 * d);
    return std::clamp(1 - alpha * (1 - f), 0.0, 1.0);
}

TEST_F(Fog, TheMaskTableFollowsTheDoublePrecisionReference)
{
    struct case_t {
        float density, alpha, start, end;
        int exp2;
        float range;
    };
    // The first two ranges lie far below the end of 16384, while in the last case the end of 300
    // cuts the range short. In the third, the range reaches only 8 units past the start, so
    // entries up to 910 are still fully clear.
    const case_t cases[] = {
        {0.5f, 1, 0, 16384, 0, 4096},
        {0.5f, 0.5f, 0, 16384, 0, 4096},
        {2, 1, 64, 16384, 1, 72},
        {1, 1, 100, 50, 0, 100.01f},       // the end raised to start + 0.01, which bounds the range
        {1, 1, 0, 300, 0, 300},
    };
    for (const case_t &c : cases) {
        r_fog.density = c.density;
        r_fog.alpha = c.alpha;
        r_fog.start = c.start;
        r_fog.end = c.end;
        Cvar_SetValueQuick(&r_fog_exp2, c.exp2);
        R_Fog_UpdateFrame();
        ASSERT_TRUE(r_fogstate.enabled);
        EXPECT_NEAR(r_fogstate.range, c.range, 0.01) << c.density;
        EXPECT_FLOAT_EQ(r_fogstate.range_recip, 1 / r_fogstate.range);
        EXPECT_FLOAT_EQ(r_fogstate.masktable_multiplier, 1024 / r_fogstate.range);
        // The reference uses the computed range, not the listed one, because the listed range is
        // only matched to 0.01 while entries must agree to 1e-6.
        for (int i = 0; i < FOGMASKTABLEWIDTH; ++i)
            ASSERT_NEAR(r_fogstate.masktable[i],
                        Fog_Reference(i, r_fogstate.range, r_fog.start, c.density, c.alpha, c.exp2), 1e-6)
                << "entry " << i << " density " << c.density;
        // Entry 0 is distance 0, which lies before a positive start and so has to be exactly
        // clear.
        if (c.start > 0) {
            EXPECT_EQ(r_fogstate.masktable[0], 1.0f);
        }
    }
    Cvar_SetValueQuick(&r_fog_exp2, 0);
}

TEST_F(Fog, ThePlaneTheViewAndTheColourFollowEvenWhenDrawingFogIsOff)
{
    r_fog = {.density = 0.5f, .red = 0.5f, .green = 1, .blue = 0.25f, .alpha = 1, .start = 0, .end = 16384,
             .height = 100, .fadedepth = 0.01f};
    r_refdef.view.eye[2] = 40;
    r_refdef.view.brightness = 1.5f;
    Cvar_SetValueQuick(&r_drawfog, 0);
    R_Fog_UpdateFrame();
    EXPECT_FALSE(r_fogstate.enabled);
    EXPECT_FLOAT_EQ(r_fogstate.plane[2], 1);
    EXPECT_FLOAT_EQ(r_fogstate.plane[3], -100);
    // The eye at height 40 is 60 units under the fog top at 100, so the distance is negative and
    // the view is not above.
    EXPECT_FLOAT_EQ(r_fogstate.plane_viewdist, -60);
    EXPECT_FALSE(r_fogstate.view_above);
    // The fade depth of 0.01 counts as 0.125, which bounds the factor at -4 and keeps a tiny depth
    // from blowing it up.
    EXPECT_FLOAT_EQ(r_fogstate.height_fade, -0.5f / 0.125f);
    EXPECT_FLOAT_EQ(r_fogstate.color[0], 0.75f);
    // Brightness 1.5 scales each channel and the result is capped at 1: green would be 1.5, while
    // red becomes 0.75 and blue 0.375.
    EXPECT_FLOAT_EQ(r_fogstate.color[1], 1);
    EXPECT_FLOAT_EQ(r_fogstate.color[2], 0.375f);
    Cvar_SetValueQuick(&r_drawfog, 1);
    // Drawing is on again here, so a density of 0 alone has to switch the fog off.
    r_fog.density = 0;
    R_Fog_UpdateFrame();
    EXPECT_FALSE(r_fogstate.enabled);
    // The view is global and the setup resets only its brightness, so the eye height is put back
    // here.
    r_refdef.view.eye[2] = 0;
}

TEST_F(Fog, TheAttenuationTextureReadsBackAndIsRebuiltOnlyOnChange)
{
    r_fog = {.density = 1, .alpha = 1, .start = 0, .end = 2000};
    R_Fog_UpdateFrame();
    ASSERT_NE(r_texture_fogattenuation, nullptr);
    EXPECT_EQ(R_TextureWidth(r_texture_fogattenuation), FOGATTENUATIONWIDTH);
    const std::vector<std::uint8_t> pixels = TextureModule_Pixels(r_texture_fogattenuation);
    ASSERT_EQ(pixels.size(), std::size_t(FOGATTENUATIONWIDTH * 4));
    for (int k = 0; k < FOGATTENUATIONWIDTH; ++k) {
        // Spreads the texels over the whole table with integer division: texel 0 reads entry 0,
        // texel 128 entry 513 and texel 255 entry 1023. The byte is truncated, not rounded.
        const int expected = int(r_fogstate.masktable[k * 1023 / 255] * 255);
        ASSERT_EQ(pixels[k * 4], expected) << k;
        ASSERT_EQ(pixels[k * 4 + 3], 255) << k;
    }
    // Recording starts after the first build, so the counts cover only the later updates. Both
    // upload calls are added up, since a rebuild may use either one.
    GLRecord_Start();
    R_Fog_UpdateFrame();
    EXPECT_EQ(GLRecord_Count("glTexSubImage2D") + GLRecord_Count("glTexImage2D"), 0) << "nothing changed";
    r_fog.density = 2;
    R_Fog_UpdateFrame();
    EXPECT_GT(GLRecord_Count("glTexSubImage2D") + GLRecord_Count("glTexImage2D"), 0);
    GLRecord_Stop();
}

TEST_F(Fog, EachRebuildPrintsItsEntriesUnderDeveloperExtra)
{
    Cvar_SetValueQuick(&developer, 1);
    Cvar_SetValueQuick(&developer_extra, 1);
    // The setup has forgotten the cache, so this first update must build the table and print it.
    r_fog = {.density = 1, .alpha = 1, .start = 0, .end = 2000};
    const std::string printed = Capture_PrintedPlain([] { R_Fog_UpdateFrame(); });
    Cvar_SetValueQuick(&developer_extra, 0);
    Cvar_SetValueQuick(&developer, 0);
    // One line break per table entry also shows that the update prints nothing else.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), FOGMASKTABLEWIDTH);
    EXPECT_NE(printed.find("0.000000 : 1.000000 = 1.000000\n"), std::string::npos);
}

// Brute force: the truncated average of pixels min(i, j) .. max(i, j).
std::vector<std::uint8_t> Fog_ReferenceHeightTable(const std::vector<std::uint8_t> &row)
{
    const int size = int(row.size() / 4);
    std::vector<std::uint8_t> table(std::size_t(size) * size * 4);
    for (int i = 0; i < size; ++i)
        for (int j = 0; j < size; ++j)
            for (int c = 0; c < 4; ++c) {
                int sum = 0;
                for (int k = std::min(i, j); k <= std::max(i, j); ++k)
                    sum += row[k * 4 + c];
                // The divisor is the number of pixels from i to j, both ends included. With
                // first-channel values 11, 159 and 51, entry (0, 2) is 221 / 3, stored as 73.
                // Swapping i and j gives the same entry.
                table[(std::size_t(i) * size + j) * 4 + c] = std::uint8_t(sum / (std::abs(i - j) + 1));
            }
    return table;
}

// The bytes wrap at 256, so values rise and fall along the row: byte 6 is 233 and byte 7 is 14.
std::vector<std::uint8_t> Fog_Gradient(int width)
{
    std::vector<std::uint8_t> row(std::size_t(width) * 4);
    for (std::size_t i = 0; i < row.size(); ++i)
        row[i] = std::uint8_t(i * 37 + 11);
    return row;
}

TEST_F(Fog, HeightTablesOfGradientImagesLoadReloadAndFree)
{
    for (int width : {1, 4, 7}) {
        const std::string name = "textures/fogheight" + std::to_string(width);
        const std::vector<std::uint8_t> row = Fog_Gradient(width);
        WriteGradient(name, row);
        // Assigning the whole structure also clears the texture name, so the name is copied in
        // afterwards. A new name for each width makes the update replace the table loaded before.
        r_fog = {.density = 1, .alpha = 1, .start = 0, .end = 2000, .fadedepth = 64};
        std::strcpy(r_fog.heighttexturename, name.c_str());
        R_Fog_UpdateFrame();
        ASSERT_EQ(r_fogstate.heighttexture_size, width);
        ASSERT_NE(r_texture_fogheighttexture, nullptr);
        EXPECT_EQ(R_TextureWidth(r_texture_fogheighttexture), width);
        // The scale turns a depth in units into pixels of the gradient: 4 pixels over a fade depth
        // of 64 give 0.0625.
        EXPECT_FLOAT_EQ(r_fogstate.heighttexture_scale, width / 64.0f);
        const std::vector<std::uint8_t> expected = Fog_ReferenceHeightTable(row);
        // The table is a bare pointer, so its length comes from the reference. The size assertion
        // above has to stop the test first if the two would differ.
        EXPECT_EQ(std::vector<std::uint8_t>(r_fogstate.heighttable, r_fogstate.heighttable + expected.size()),
                  expected)
            << width;
        // True for powers of two only: 1 and 4 are compared, 7 is not.
        if (!(width & (width - 1))) {      // other widths are resampled when the device lacks NPOT support
            EXPECT_EQ(TextureModule_Pixels(r_texture_fogheighttexture), expected) << width;
        }
    }
    // The table and texture of the last width are still loaded here, so this also checks that a
    // failed load drops them. The capture keeps the update's messages out of the test output.
    std::strcpy(r_fog.heighttexturename, "textures/missing");
    Capture_Printed([] { R_Fog_UpdateFrame(); });
    EXPECT_EQ(r_fogstate.heighttexture_size, 0);
    EXPECT_EQ(r_texture_fogheighttexture, nullptr);
    EXPECT_EQ(r_fogstate.heighttable, nullptr);
}

TEST_F(Fog, AGradientWiderThanTheLargestTextureCountsAsNone)
{
    WriteGradient("textures/wide", Fog_Gradient(7));
    const int saved = vid.maxtexturesize_2d;
    // The limit is lowered below the image's 7 pixels, then restored before the checks because
    // later tests share it.
    vid.maxtexturesize_2d = 4;
    r_fog = {.density = 1, .alpha = 1, .start = 0, .end = 2000};
    std::strcpy(r_fog.heighttexturename, "textures/wide");
    R_Fog_UpdateFrame();
    vid.maxtexturesize_2d = saved;
    EXPECT_EQ(r_fogstate.heighttexture_size, 0);
    EXPECT_EQ(r_fogstate.heighttable, nullptr);
    EXPECT_EQ(r_texture_fogheighttexture, nullptr);
}

TEST_F(Fog, TheRunningSumTableMatchesTheBruteForceOne)
{
    // Calls the builder directly, without files or textures. Width 1 has a single entry, and at 33
    // a sum can reach 8415, far more than a byte holds.
    for (int width : {1, 2, 4, 7, 33}) {
        const std::vector<std::uint8_t> row = Fog_Gradient(width);
        std::vector<std::uint8_t> table(std::size_t(width) * width * 4);
        R_Fog_BuildHeightTable(row.data(), width, table.data());
        EXPECT_EQ(table, Fog_ReferenceHeightTable(row)) << width;
    }
}

TEST_F(Fog, TheEditionVariablesForceTheFogAndTakeItAwayOnce)
{
    const int savededition = game_edition;
    // The loop runs to the end, so the last edition with fog variables is taken. If there is none,
    // the edition stays as it was and the assertion below fails.
    for (int i = 0; i < GAME_EDITION_COUNT; ++i)
        if (game_edition_table[i].fogvariables)
            game_edition = i;
    ASSERT_TRUE(game_edition_table[game_edition].fogvariables);
    // The setup registered the variables under the previous edition, so this is repeated now that
    // the edition has changed.
    R_Main_RegisterVariables();
    R_Fog_ResetState();
    EXPECT_FLOAT_EQ(gl_fogdensity.value, 0.2f);
    EXPECT_FLOAT_EQ(gl_fogred.value, 0.3f);
    Cvar_SetValueQuick(&gl_fogenable, 1);
    Cvar_SetValueQuick(&gl_skyclip, 3000);
    R_Fog_UpdateFrame();
    EXPECT_TRUE(r_fogstate.editionswitch);
    EXPECT_FLOAT_EQ(r_fog.density, 0.2f);
    EXPECT_FLOAT_EQ(r_fog.end, 3000);
    EXPECT_TRUE(r_fogstate.enabled);
    // Clearing the variable makes the next update remove the fog it had forced and drop the switch
    // flag. With that flag clear, later updates leave the density alone.
    Cvar_SetValueQuick(&gl_fogenable, 0);
    R_Fog_UpdateFrame();
    EXPECT_FALSE(r_fogstate.editionswitch);
    EXPECT_EQ(r_fog.density, 0);
    EXPECT_FALSE(r_fogstate.enabled);
    r_fog.density = 0.5f;                  // set by other means while the switch is clear: kept
    R_Fog_UpdateFrame();
    EXPECT_FLOAT_EQ(r_fog.density, 0.5f);
    game_edition = savededition;
}

TEST_F(Fog, NaNAndInfiniteParametersGiveATableOfZeroToOne)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct case_t {
        const char *what;
        r_fog_t fog;
        bool enabled;
    };
    // A density of -1 still counts as fog, while a NaN density turns it off. The remaining cases
    // have usable or infinite densities and must stay on.
    const case_t cases[] = {
        {"NaN alpha", {.density = -1, .red = nan, .alpha = nan, .start = 0, .end = 100}, true},
        {"NaN density", {.density = nan, .alpha = 1, .start = 0, .end = 100}, false},
        {"NaN start and end", {.density = 1, .alpha = 1, .start = nan, .end = nan}, true},
        {"infinite density", {.density = inf, .alpha = 1, .start = 10, .end = 100}, true},
        {"infinite start", {.density = 1, .alpha = 1, .start = inf, .end = 100}, true},
    };
    for (const case_t &c : cases) {
        r_fog = c.fog;
        // None of the cases has density 0, so the remembered value cannot match and the table is
        // built anew for each of them.
        r_fogstate.masktable_density = 0;
        R_Fog_UpdateFrame();
        EXPECT_EQ(bool(r_fogstate.enabled), c.enabled) << c.what;
        if (!c.enabled)
            continue;
        // Reads the parameters back after the update, which has replaced the NaN values in place.
        // A comparison with NaN is false, so one left over would fail here and in the range checks
        // below.
        EXPECT_GE(r_fog.alpha, 0) << c.what;
        EXPECT_GE(r_fog.end, r_fog.start) << c.what;
        for (float entry : r_fogstate.masktable)
            ASSERT_TRUE(entry >= 0 && entry <= 1) << c.what;
        for (float colour : r_fogstate.color)
            ASSERT_TRUE(colour >= 0 && colour <= 1) << c.what;
    }
}

// The surface state's fog fields for a view at height h over the fog top, in world space.
void Fog_SetSurface(float h, float multiplier)
{
    r_surface.fog_plane[0] = 0;
    r_surface.fog_plane[1] = 0;
    r_surface.fog_plane[2] = 1;
    r_surface.fog_plane[3] = -100;
    r_surface.fog_plane_view_dist = h;
    r_surface.fog_height_fade = -0.5f / 128;
    r_surface.fog_masktable_multiplier = multiplier;
    r_surface.local_vieworigin[0] = r_surface.local_vieworigin[1] = 0;
    r_surface.local_vieworigin[2] = 100 + h;
    r_fogstate.view_above = h >= 0;
}

// The point rule in double precision, with the index it reads.
int Fog_ReferenceIndex(const float *p, double h, double k, double m)
{
    const double dist = p[2] - 100.0;
    const double below = std::min(0.0, dist);
    double fraction, fade;
    if (h >= 0) {
        fraction = (dist - h) != 0 ? below / (dist - h) : 0;
        fade = k * below;
    } else {
        fraction = (h - std::max(0.0, dist)) != 0 ? h / (h - std::max(0.0, dist)) : 0;
        fade = k * (below + h);
    }
    const double dx = p[0], dy = p[1], dz = p[2] - (100 + h);
    const double index = m * std::sqrt(dx * dx + dy * dy + dz * dz) * fraction * std::min(1.0, fade);
    // NaN fails the comparison and gives 0. The cap comes before the conversion, since a huge or
    // infinite value does not fit an int.
    return index > 0 ? int(std::min(index, 1023.0)) : 0;
}

TEST_F(Fog, TheFogAtAPointReadsTheTableEntryOfItsFoggedDistance)
{
    // Each entry holds its own index, so the value returned tells which entry was read.
    for (int i = 0; i < FOGMASKTABLEWIDTH; ++i)
        r_fogstate.masktable[i] = float(i);
    struct case_t {
        float h;
        float point[3];
    };
    const case_t cases[] = {
        {50, {300, 0, -400}},              // seen from above, deep below the top
        {50, {300, 0, 20}},                // just under the top
        {50, {300, 0, 200}},               // above the fog
        {-80, {500, 0, 0}},                // from inside
        {-80, {500, 0, 400}},              // from inside, out over the top
        {-10, {40000, 0, -1000}},          // far: the last entry
    };
    for (const case_t &c : cases) {
        Fog_SetSurface(c.h, 1024 / 4096.0f);
        const float value = R_FogFactorAtPoint(c.point);
        const int expected = Fog_ReferenceIndex(c.point, c.h, -0.5 / 128, 1024 / 4096.0);
        // Single and double precision can fall on different sides of a whole number, so the
        // neighbouring entry is accepted.
        EXPECT_NEAR(value, expected, 1) << c.h << " " << c.point[0] << " " << c.point[2];
    }
}

TEST_F(Fog, ZeroDenominatorsAndBadIndexesReadTheFirstOrLastEntry)
{
    for (int i = 0; i < FOGMASKTABLEWIDTH; ++i)
        r_fogstate.masktable[i] = float(i);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct case_t {
        const char *what;
        float h;
        float multiplier;
        float point[3];
        float expected;
    };
    // In the first two cases the point is level with the eye, so the share's denominator is 0 and
    // the fogged share must count as 0. In the second, infinity times 0 gives NaN, which reads
    // entry 0. With a real fogged distance the infinite multiplier reaches the last entry.
    const case_t cases[] = {
        {"above the fog at the view's own height, seen from above", 30, 0.25f, {500, 0, 130}, 0},
        {"range 0: an infinite multiplier over no fogged distance", 30, inf, {500, 0, 130}, 0},
        {"range 0 over a fogged distance", 30, inf, {500, 0, -50}, 1023},
        {"a NaN multiplier", 30, nan, {500, 0, -50}, 0},
        {"a negative multiplier", 30, -1, {500, 0, -50}, 0},
        {"a NaN point", 30, 0.25f, {nan, 0, -50}, 0},
        {"an infinite point", -30, 0.25f, {inf, 0, -50}, 1023},
    };
    for (const case_t &c : cases) {
        Fog_SetSurface(c.h, c.multiplier);
        // Compared exactly, because these inputs must land on the first or last entry with no
        // rounding between them.
        EXPECT_EQ(R_FogFactorAtPoint(c.point), c.expected) << c.what;
    }
}

} // namespace
