// The map's light files: every field of ".rtlights" lines and their
// defaults, the exact saved forms, imported ".lights" lines and light
// entities, the source chosen at a reload, and hostile text.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/tempgame_fixture.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_lightfiles.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_worldlights.h"

namespace {

// The saved fields of one light, as compared.
struct light_fields_t {
    // Positional braces fill these members in the tables below, so their order is part of every
    // row; moving one shifts values silently wherever the types still convert.
    float origin[3];
    float radius;
    float color[3];
    int style;
    // Borrowed, not owned: the rows point it at string literals, which outlive the tables.
    const char *cubemap;
    float corona;
    float angles[3];
    float coronasize, ambient, diffuse, specular;
    int flags;
    int shadow;
};

// Gives a white light at (x, 0, 0) with the values a ".rtlights" line of eight fields leaves for
// the rest: empty cubemap, corona size 0.25, ambient 0, diffuse and specular 1, flags 2. Shadow is
// 1 unless the line starts with "!", hence the parameter.
constexpr light_fields_t Plain(float x, float radius, int shadow = 1)
{
    return {{x, 0, 0}, radius, {1, 1, 1}, 0, "", 0, {0, 0, 0}, 0.25f, 0, 1, 1, 2, shadow};
}

// Gathers the live lights in index order. Tests match lights[i] to the i-th line or entity, so
// they depend on this order. The pointers are good only until the lights are next cleared or
// reloaded.
std::vector<world_light_t *> Lights()
{
    std::vector<world_light_t *> out;
    // The range may hold empty slots, which come back as null and are left out, so a position in
    // the result need not equal the slot's index.
    for (std::size_t i = 0; i < R_Shadow_WorldLightRange(); ++i)
        if (world_light_t *l = R_Shadow_WorldLightAt(i))
            out.push_back(l);
    return out;
}

// Uses EXPECT throughout so that one run reports every field that differs; the caller's
// SCOPED_TRACE tells which row it was.
void ExpectLight(const world_light_t *l, const light_fields_t &f)
{
    for (int i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(l->origin[i], f.origin[i]) << i;
        EXPECT_FLOAT_EQ(l->color[i], f.color[i]) << i;
        EXPECT_FLOAT_EQ(l->angles[i], f.angles[i]) << i;
    }
    EXPECT_FLOAT_EQ(l->radius, f.radius);
    EXPECT_EQ(l->style, f.style);
    EXPECT_STREQ(l->cubemapname, f.cubemap);
    EXPECT_FLOAT_EQ(l->corona, f.corona);
    EXPECT_FLOAT_EQ(l->coronasizescale, f.coronasize);
    EXPECT_FLOAT_EQ(l->ambientscale, f.ambient);
    EXPECT_FLOAT_EQ(l->diffusescale, f.diffuse);
    EXPECT_FLOAT_EQ(l->specularscale, f.specular);
    EXPECT_EQ(l->flags, f.flags);
    EXPECT_EQ(l->shadow, f.shadow);
    // The embedded rtlight holds its own radius, so this catches a light whose saved fields were
    // set but whose derived part was not brought up to date.
    EXPECT_FLOAT_EQ(l->rtlight.radius, f.radius);
    // A nan in the text must not reach the culling bounds, where comparisons with it would all be
    // false.
    EXPECT_FALSE(std::isnan(l->rtlight.cullmins[0]));
}

class LightFiles : public testing::Test {
    // Declared first, so it is constructed before the temporary game and the world model and
    // destroyed after both.
    enginestate_guard_t engine_state;

protected:
    tempgame_t game{"lightfiles"};
    // cl.worldmodel points at this member while a test runs, so TearDown must drop that pointer
    // before the fixture goes away.
    model_t world;

    void SetUp() override
    {
        // The pool is assigned before the module starts, so it is already there for whatever the
        // module or the lights allocate from it.
        r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);
        R_Shadow_InitModule();
        SetWorld("maps/test");
    }
    void TearDown() override
    {
        R_Shadow_ClearWorldLights();
        cl.worldmodel = nullptr;
    }
    // Makes the client believe a map is loaded without reading one. "maps/test" gives
    // worldnamenoextension "maps/test" and both worldname and world.name "maps/test.bsp". It also
    // sets cl.worldmodel again, which undoes a test's earlier null.
    void SetWorld(const std::string &noextension)
    {
        std::snprintf(cl.worldnamenoextension, sizeof(cl.worldnamenoextension), "%s", noextension.c_str());
        std::snprintf(cl.worldname, sizeof(cl.worldname), "%s.bsp", noextension.c_str());
        std::snprintf(world.name, sizeof(world.name), "%s", cl.worldname);
        cl.worldmodel = &world;
    }
    static void WriteFile(const std::string &name, const std::string &text)
    {
        // The bytes go out without a terminating zero. A failed ASSERT returns from this helper
        // only; the test that called it goes on, already marked as failed.
        ASSERT_TRUE(FS_WriteFile(name.c_str(), std::as_bytes(std::span(text.data(), text.size()))));
    }
    // Returns the text that a save would write, as an owned copy. The formatter's buffer belongs
    // to the caller and is freed here with Mem_Free; a null result becomes an empty string.
    static std::string Saved()
    {
        std::size_t length = 0;
        char *text = R_Shadow_FormatWorldLights(&length);
        std::string out = text ? std::string(text, length) : "";
        if (text)
            Mem_Free(text);
        return out;
    }
    // Parses the text into the current light list and returns what was printed. It clears nothing,
    // so a test that counts lights must clear them first. The fixed file name is the one expected
    // in the error messages.
    static std::string ParseRT(const std::string &text)
    {
        return Capture_PrintedPlain([&] { R_Shadow_ParseRTLights(text.data(), text.size(), "maps/test.rtlights"); });
    }
};

TEST_F(LightFiles, RTLightLinesSetEveryFieldAndItsDefault)
{
    // Worked rows: -90 becomes 270 and 450 becomes 90; "0x3" reads as 3 and "010" as octal 8. As a
    // float 444444444444444443 is 444444452740661248, whose remainder by 360 is 208, where the
    // exact integer would give 323. -1e-8 plus 360 rounds to 360 in single precision, so 0 is
    // expected. The 70-letter cubemap name is cut to 63 characters.
    const struct {
        const char *line;
        light_fields_t light;
    } rows[] = {
        {"!0 0 0 300 1 1 1 0\n", Plain(0, 300, 0)},
        {"1 2 3 10 0.5 0.25 2 7\n", {{1, 2, 3}, 10, {0.5f, 0.25f, 2}, 7, "", 0, {0, 0, 0}, 0.25f, 0, 1, 1, 2, 1}},
        {"0 0 0 10 1 1 1 0 \"\"\n", Plain(0, 10)},
        {"0 0 0 10 1 1 1 0 \"cube\" 2\n", {{0, 0, 0}, 10, {1, 1, 1}, 0, "cube", 2, {0, 0, 0}, 0.25f, 0, 1, 1, 2, 1}},
        // Angles read in part are dropped.
        {"0 0 0 10 1 1 1 0 x 2 45 90\n", {{0, 0, 0}, 10, {1, 1, 1}, 0, "x", 2, {0, 0, 0}, 0.25f, 0, 1, 1, 2, 1}},
        {"0 0 0 10 1 1 1 0 \"\" 0 -90 450 0\n", {{0, 0, 0}, 10, {1, 1, 1}, 0, "", 0, {270, 90, 0}, 0.25f, 0, 1, 1, 2, 1}},
        {"0 0 0 10 1 1 1 0 \"\" 0 0 0 0 0.5 0.1 0.2 0.3 0x3\n",
         {{0, 0, 0}, 10, {1, 1, 1}, 0, "", 0, {0, 0, 0}, 0.5f, 0.1f, 0.2f, 0.3f, 3, 1}},
        {"0 0 0 10 1 1 1 0 \"\" 0 0 0 0 0.5 0.1 0.2 0.3 010\n",
         {{0, 0, 0}, 10, {1, 1, 1}, 0, "", 0, {0, 0, 0}, 0.5f, 0.1f, 0.2f, 0.3f, 8, 1}},
        {"0 0 0 -5 1 1 1 0\n", Plain(0, 0)},
        {"0 0 0 10 1 1 1 0 \"\" 0 nan -inf 1e39\n", Plain(0, 10)},
        // Past single precision the angle is still brought into [0, 360).
        {"0 0 0 10 1 1 1 0 \"\" 0 444444444444444443 -1e-8 0\n",
         {{0, 0, 0}, 10, {1, 1, 1}, 0, "", 0, {208, 0, 0}, 0.25f, 0, 1, 1, 2, 1}},
        {"0 0 0 nan 1 1 1 0\n", Plain(0, 0)},
        {"0 0 0 inf 1 1 1 0\n", Plain(0, FLT_MAX)},
        // Integers saturate rather than overflow.
        {"0 0 0 1 1 1 1 99999999999 \"\" 0 0 0 0 0.25 0 1 1 -99999999999\n",
         {{0, 0, 0}, 1, {1, 1, 1}, INT_MAX, "", 0, {0, 0, 0}, 0.25f, 0, 1, 1, INT_MIN, 1}},
        // One quote alone is kept as it is.
        {"0 0 0 1 1 1 1 0 \"\n", {{0, 0, 0}, 1, {1, 1, 1}, 0, "\"", 0, {0, 0, 0}, 0.25f, 0, 1, 1, 2, 1}},
        {"\t0  0\v0 1 1 1 1 0 \"abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghij\"\n",
         {{0, 0, 0}, 1, {1, 1, 1}, 0, "abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabc", 0, {0, 0, 0},
          0.25f, 0, 1, 1, 2, 1}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.line);
        R_Shadow_ClearWorldLights();
        // Empty output means the line was accepted without complaint, including those with nan,
        // inf or overflowing numbers.
        EXPECT_EQ(ParseRT(row.line), "");
        const std::vector<world_light_t *> lights = Lights();
        // Must be an ASSERT, since lights[0] below would otherwise read past an empty vector. A
        // failure ends the whole test, so later rows do not run.
        ASSERT_EQ(lights.size(), 1u);
        ExpectLight(lights[0], row.light);
    }
}

TEST_F(LightFiles, LineEndsAndBadLines)
{
    // The tail shared by all the errors; each row puts its own count and line number before it.
    // The last line names the file passed by ParseRT.
    const std::string usage = "should be 8 or more parameters (origin[0] origin[1] origin[2] radius color[0] "
                              "color[1] color[2] style \"cubemapname\" corona angles[0] angles[1] angles[2] "
                              "coronasizescale ambientscale diffusescale specularscale flags)\n"
                              "invalid rtlights file \"maps/test.rtlights\"\n";
    const struct {
        const char *text;
        // Lights left after the parse. The second row expects 1, not 2, because a last line
        // without a line end is not read.
        std::size_t lights;
        std::string printed;
    } rows[] = {
        {"1 0 0 1 1 1 1 0\r2 0 0 1 1 1 1 0\r\n3 0 0 1 1 1 1 0\n", 3, ""},
        {"1 0 0 1 1 1 1 0\n2 0 0 1 1 1 1 0", 1, ""},
        {"1 0 0 1 1 1 1 0\n1 2 3\n3 0 0 1 1 1 1 0\n", 1, "found 3 parameters on line 2, " + usage},
        {"1 0 0 1 1 1 1 0\n\n", 1, "found -1 parameters on line 2, " + usage},
        {"1 0 0 1 1 1 1 0\n\r3 0 0 1 1 1 1 0\n", 1, "found -1 parameters on line 2, " + usage},
        {"x 0 0 1 1 1 1 0\n", 0, "found 0 parameters on line 1, " + usage},
        {"1 0 0 1 1 1 x 0\n", 0, "found 6 parameters on line 1, " + usage},
        // An integer field takes the digits only; the rest is the next word.
        {"1 0 0 1 1 1 1 0.5\n", 1, ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        R_Shadow_ClearWorldLights();
        EXPECT_EQ(ParseRT(row.text), row.printed);
        EXPECT_EQ(Lights().size(), row.lights);
    }
    // A zero byte ends the line's fields as it ends a text.
    R_Shadow_ClearWorldLights();
    // The explicit length is needed: 15 characters, the zero and 6 more make 22. Without it the
    // string would stop at the zero and the case would test nothing.
    const std::string zero("1 0 0 1 1 1 1 0\0 junk\n", 22);
    EXPECT_EQ(ParseRT(zero), "");
    EXPECT_EQ(Lights().size(), 1u);
}

TEST_F(LightFiles, SavedLinesTakeTheShortestExactForm)
{
    // There are three forms. Eight fields do when all the rest are defaults; a cubemap, corona or
    // angle, such as the 90 here, adds fields up to the angles; a changed scale or flag, such as
    // ambient 0.5, writes all of them. The "!" of a light without shadow joins the first number
    // with no space.
    const struct {
        const char *read;
        const char *saved;
    } rows[] = {
        {"!0 0 0 300 1 1 1 0\n", "!0.000000 0.000000 0.000000 300.000000 1.000000 1.000000 1.000000 0\n"},
        {"0 0 0 300 1 1 1 0 \"\" 0 0 90 0\n",
         "0.000000 0.000000 0.000000 300.000000 1.000000 1.000000 1.000000 0 \"\" 0.000000 0.000000 90.000000 "
         "0.000000\n"},
        {"0 0 0 300 1 1 1 0 \"\" 0 0 0 0 0.25 0.5\n",
         "0.000000 0.000000 0.000000 300.000000 1.000000 1.000000 1.000000 0 \"\" 0.000000 0.000000 0.000000 "
         "0.000000 0.250000 0.500000 1.000000 1.000000 2\n"},
        {"0 0 0 1 1 1 1 0 \"\n",
         "0.000000 0.000000 0.000000 1.000000 1.000000 1.000000 1.000000 0 \"\"\" 0.000000 0.000000 0.000000 "
         "0.000000\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.read);
        R_Shadow_ClearWorldLights();
        ParseRT(row.read);
        EXPECT_EQ(Saved(), row.saved);
        // And reads back to the same light.
        const std::string first = Saved();
        // The first text is held as a copy, so the lights can be dropped and rebuilt from it
        // alone. Getting identical text again shows that the saved form is stable.
        R_Shadow_ClearWorldLights();
        EXPECT_EQ(ParseRT(first), "");
        EXPECT_EQ(Saved(), first);
    }
    R_Shadow_ClearWorldLights();
    ParseRT("0 0 0 1 1 1 1 0 \"\n");
    // Both temporaries live until the call returns, and both are made before the parser adds its
    // light, so the pointer and the length describe equal texts. The saved name is three quotes in
    // a row; taking off the outer pair leaves the single quote again.
    R_Shadow_ParseRTLights(Saved().data(), Saved().size(), "again");
    // The first light is still in the list, so the one just read is the last.
    EXPECT_STREQ(Lights().back()->cubemapname, "\"");
}

TEST_F(LightFiles, SaveThenReloadGivesTheSameLights)
{
    // A fixed seed repeats the same lights on each run. The braces below evaluate from left to
    // right, so the draws also happen in a fixed order.
    std::mt19937 random(71);
    std::uniform_real_distribution<float> any(-4000, 4000), unit(0, 2);
    std::vector<light_fields_t> made;
    static const char *cubes[] = {"", "cubemaps/3", "x"};
    // The different remainders mix default and changed values, so that both the form ending at the
    // angles and the full form are saved. The angles are random for each light, so the eight-field
    // form is left to the test above.
    for (int n = 0; n < 40; ++n) {
        light_fields_t f = {{any(random), any(random), any(random)}, unit(random) * 500,
                            {unit(random), unit(random), unit(random)}, int(random() % 300), cubes[n % 3],
                            n % 4 ? 0 : unit(random), {any(random), any(random), any(random)},
                            n % 5 ? 0.25f : unit(random), n % 7 ? 0 : unit(random), n % 6 ? 1 : unit(random),
                            1, int(random() % 4), int(n % 2)};
        const float *o = f.origin;
        R_Shadow_NewWorldLight(o, f.angles, f.color, f.style, f.shadow, f.radius, f.corona, f.coronasize, f.ambient,
                               f.diffuse, f.specular, f.cubemap, f.flags);
        made.push_back(f);
    }
    const std::vector<world_light_t *> before = Lights();
    R_Shadow_SaveWorldLights();
    // Copies by value, because the reload replaces the lights and the pointers in "before" can no
    // longer be followed after it.
    std::vector<world_light_t> copies;
    for (const world_light_t *l : before)
        copies.push_back(*l);
    EXPECT_EQ(Capture_PrintedPlain([] { R_EditLights_Reload_f(); }), "");
    const std::vector<world_light_t *> after = Lights();
    ASSERT_EQ(after.size(), copies.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        SCOPED_TRACE(i);
        const world_light_t &a = copies[i], &b = *after[i];
        for (int k = 0; k < 3; ++k) {
            // The text keeps six decimals, while floats near 4000 lie about 0.00024 apart, so
            // coordinates, angles and radius get 1e-3. The values from 0 to 2 are held to 1e-6.
            EXPECT_NEAR(a.origin[k], b.origin[k], 1e-3);
            // Compared with the live light and not with the random input: angles drawn from -4000
            // to 4000 are read back within [0, 360), so the two agree only if creating the light
            // wrapped them as well.
            EXPECT_NEAR(a.angles[k], b.angles[k], 1e-3);
            EXPECT_NEAR(a.color[k], b.color[k], 1e-6);
        }
        EXPECT_NEAR(a.radius, b.radius, 1e-3);
        EXPECT_EQ(a.style, b.style);
        EXPECT_EQ(a.shadow, b.shadow);
        EXPECT_STREQ(a.cubemapname, b.cubemapname);
        EXPECT_NEAR(a.corona, b.corona, 1e-6);
        EXPECT_NEAR(a.coronasizescale, b.coronasizescale, 1e-6);
        EXPECT_NEAR(a.ambientscale, b.ambientscale, 1e-6);
        EXPECT_NEAR(a.diffusescale, b.diffusescale, 1e-6);
        EXPECT_NEAR(a.specularscale, b.specularscale, 1e-6);
        EXPECT_EQ(a.flags, b.flags);
    }
}

TEST_F(LightFiles, LightsFileLinesAndTheRadiusClamp)
{
    // The radius is held between 15 and 4096. Falloff 0 with a bright light reaches the top; no
    // light at all, or a light of 1, falls to the bottom. The color is the light value divided by
    // 4194304, so 4194304 gives 1 and 1 gives 1/4194304.
    const struct {
        const char *line;
        float radius;
        float color;
    } rows[] = {
        // sqrt(3 * 4194304^2 / (0.5^2 * 8192^2)) = 1773.6
        {"1 2 3 0.5 4194304 4194304 4194304 0 0 0 0 0 0 5\n", 1773.6f, 1},
        {"1 2 3 0 4194304 4194304 4194304 0 0 0 0 0 0 5\n", 4096, 1},
        {"1 2 3 0 0 0 0 0 0 0 0 0 0 5\n", 15, 0},
        {"1 2 3 1 1 1 1 0 0 0 0 0 0 5\n", 15, 1.0f / 4194304},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.line);
        R_Shadow_ClearWorldLights();
        const std::string text = row.line;
        EXPECT_EQ(Capture_PrintedPlain([&] { R_Shadow_ParseLightsFile(text.data(), text.size(), "t.lights"); }), "");
        const std::vector<world_light_t *> lights = Lights();
        ASSERT_EQ(lights.size(), 1u);
        // The table gives 1773.6 for a result of about 1773.62, hence the wide tolerance.
        EXPECT_NEAR(lights[0]->radius, row.radius, 0.1f);
        EXPECT_FLOAT_EQ(lights[0]->color[0], row.color);
        EXPECT_EQ(lights[0]->style, 5);
        EXPECT_EQ(lights[0]->shadow, 1);
        EXPECT_EQ(lights[0]->flags, 2);
        EXPECT_FLOAT_EQ(lights[0]->coronasizescale, 0.25f);
    }
    R_Shadow_ClearWorldLights();
    // The second line lacks its style and so has 13 fields. As with ".rtlights", the light from
    // the good first line stays.
    const std::string bad = "1 2 3 1 1 1 1 0 0 0 0 0 0 5\n1 2 3 1 1 1 1 0 0 0 0 0 0\n";
    EXPECT_EQ(Capture_PrintedPlain([&] { R_Shadow_ParseLightsFile(bad.data(), bad.size(), "t.lights"); }),
              "invalid lights file, found 13 parameters on line 2, should be 14 parameters (origin[0] origin[1] "
              "origin[2] falloff light[0] light[1] light[2] subtract spotdir[0] spotdir[1] spotdir[2] spotcone "
              "distancebias style)\ninvalid lights file \"t.lights\"\n");
    EXPECT_EQ(Lights().size(), 1u);
}

TEST_F(LightFiles, LightEntities)
{
    // Without a light key the radius is 300 and the color white. "200" gives radius 200 and color
    // 200/256, while the four numbers of "_light" give color over 255 and the radius last. Delay 2
    // doubles 300 to 600 and leaves 1/16 of the color. Skin 17.9 is cut to "cubemaps/17". The two
    // scale and fade rows differ only in the flag: 300 without it, 150 with it. Stray text between
    // entities ends the reading, and an unclosed entity adds nothing.
    const struct {
        const char *text;
        bool z3;
        std::vector<light_fields_t> lights;
    } rows[] = {
        {"{ \"classname\" \"light\" \"light\" \"200\" }", false,
         {{{0, 0, 0}, 200, {200 / 256.0f, 200 / 256.0f, 200 / 256.0f}, 0, "", 0, {0, 0, 0}, 0.25f, 0, 1, 1, 2, 1}}},
        {"{ \"classname\" \"light\" \"_light\" \"255 128 0 300\" \"origin\" \"1 2 3\" }", false,
         {{{1, 2, 3}, 300, {1, 128 / 255.0f, 0}, 0, "", 0, {0, 0, 0}, 0.25f, 0, 1, 1, 2, 1}}},
        {"{ \"classname\" \"light\" \"delay\" \"2\" }", false,
         {{{0, 0, 0}, 600, {0.0625f, 0.0625f, 0.0625f}, 0, "", 0, {0, 0, 0}, 0.25f, 0, 1, 1, 2, 1}}},
        {"{ \"classname\" \"light_globe\" \"angle\" \"90\" \"style\" \"4\" \"pflags\" \"3\" \"skin\" \"17.9\" }", false,
         {{{0, 0, 0}, 300, {1, 0.8f, 0.4f}, 4, "cubemaps/17", 1, {0, 90, 0}, 0.25f, 0, 1, 1, 2, 0}}},
        {"{ \"classname\" \"light_torch_small_walltorch\" \"color\" \"1 0.5 0.5\" \"wait\" \"2\" }", false,
         {{{0, 0, 0}, 150, {1, 0.5f, 0.5f}, 0, "", 0, {0, 0, 0}, 0.25f, 0, 1, 1, 2, 1}}},
        {"{ \"classname\" \"light\" \"light\" \"0.5\" }", false, {}},
        {"{ \"classname\" \"info_null\" }", false, {}},
        {"{ } { \"classname\" \"light\" }", false, {Plain(0, 300)}},
        {"{ \"classname\" \"light\" \"scale\" \"2\" \"fade\" \"4\" }", false, {Plain(0, 300)}},
        {"{ \"classname\" \"light\" \"scale\" \"2\" \"fade\" \"4\" }", true, {Plain(0, 150)}},
        {"{ \"classname\" \"light\" } junk { \"classname\" \"light\" }", false, {Plain(0, 300)}},
        {"{ \"classname\" \"light\" ", false, {}},
        {"{ \"style\" \"99999999999\" \"skin\" \"nan\" \"classname\" \"light\" }", false,
         {{{0, 0, 0}, 300, {1, 1, 1}, INT_MAX, "", 0, {0, 0, 0}, 0.25f, 0, 1, 1, 2, 1}}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        R_Shadow_ClearWorldLights();
        R_Shadow_ParseLightEntities(row.text, row.z3);
        const std::vector<world_light_t *> lights = Lights();
        // The sizes must agree before the loop indexes both lists; expected lights stand in the
        // order of their entities.
        ASSERT_EQ(lights.size(), row.lights.size());
        for (std::size_t i = 0; i < lights.size(); ++i)
            ExpectLight(lights[i], row.lights[i]);
    }
}

TEST_F(LightFiles, ReloadChoosesTheSourceByTheSetting)
{
    // A writable array, because the model's entities member is not a pointer to const; static
    // storage keeps it alive for as long as the model may point at it.
    static char entities[] = "{ \"classname\" \"light\" \"origin\" \"3 0 0\" }";
    world.brush.entities = entities;
    // Each source puts its light at its own x: 1 for ".rtlights", 2 for ".lights", 3 for the map's
    // entities and 4 for the ".ent" file. The origin found therefore names the source that was
    // used.
    const std::string rt = "1 0 0 10 1 1 1 0\n", lights = "2 0 0 1 1 1 1 0 0 0 0 0 0 0\n";
    // Setting 1 takes ".rtlights", then ".lights", then entities. Setting 0 never falls back to
    // entities, so without files there is no light. Setting 2 takes the entities even when both
    // files exist. Where entities are used, an ".ent" file wins over those in the map.
    const struct {
        int setting;
        bool rtfile, lightsfile, entfile;
        float x;                           // the one light's origin; 0: none
    } rows[] = {
        {1, true, true, false, 1}, {1, false, true, false, 2}, {1, false, false, false, 3},
        {1, false, false, true, 4}, {0, false, false, false, 0}, {0, false, true, false, 2},
        {2, true, true, false, 3},  {2, true, true, true, 4},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << row.setting << row.rtfile << row.lightsfile << row.entfile);
        // Removes the files of the row before, which would otherwise still be found and chosen.
        std::filesystem::remove_all(std::filesystem::path(fs_writedir) / "maps");
        if (row.rtfile)
            WriteFile("maps/test.rtlights", rt);
        if (row.lightsfile)
            WriteFile("maps/test.lights", lights);
        if (row.entfile)
            WriteFile("maps/test.ent", "{ \"classname\" \"light\" \"origin\" \"4 0 0\" }");
        Cvar_SetValueQuick(&r_shadow_realtime_world_importlightentitiesfrommap, float(row.setting));
        // No clearing comes first: the reload itself must drop the previous row's light, or the
        // count below would be 2.
        R_EditLights_Reload_f();
        const std::vector<world_light_t *> got = Lights();
        ASSERT_EQ(got.size(), row.x ? 1u : 0u);
        if (row.x) {
            EXPECT_FLOAT_EQ(got[0]->origin[0], row.x);
        }
        // The reload records the map with its ".bsp" ending, even when it found no lights.
        EXPECT_STREQ(r_shadow_mapname, "maps/test.bsp");
    }
    world.brush.entities = nullptr;
}

TEST_F(LightFiles, NoMapNoLightsAndEscapingNames)
{
    cl.worldmodel = nullptr;
    // Called directly, each reader reports the missing map, while the reload command below stays
    // silent in the same state.
    for (void (*reader)() : {R_Shadow_LoadWorldLights, R_Shadow_LoadLightsFile, R_Shadow_LoadWorldLightsFromMap})
        EXPECT_EQ(Capture_PrintedPlain(reader), "No map loaded.\n");
    EXPECT_EQ(Capture_PrintedPlain([] { R_EditLights_Reload_f(); }), "");
    // With no light nothing is written, not even over an older file.
    SetWorld("maps/test");
    WriteFile("maps/test.rtlights", "kept\n");
    R_Shadow_SaveWorldLights();
    std::ifstream kept(std::filesystem::path(fs_writedir) / "maps/test.rtlights");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept\n");
    // A light has to exist here, so that the missing map and not an empty list is what stops the
    // save. It also stays for the loop below, which would otherwise have nothing to write.
    ParseRT("0 0 0 1 1 1 1 0\n");
    cl.worldmodel = nullptr;
    EXPECT_EQ(Capture_PrintedPlain([] { R_Shadow_SaveWorldLights(); }), "No map loaded.\n");
    const std::filesystem::path outside = game.root().parent_path() / "x.rtlights";
    // Names that climb out of the game directory or start at the root of the file system. What the
    // save prints is dropped; only the absence of the file on disk counts, so none of the checked
    // paths may exist beforehand.
    for (const char *name : {"../x", "../../x", "/x", "/tmp/x"}) {
        SCOPED_TRACE(name);
        SetWorld(name);
        Capture_PrintedPlain([] { R_Shadow_SaveWorldLights(); });
        EXPECT_FALSE(std::filesystem::exists(outside));
        EXPECT_FALSE(std::filesystem::exists("/x.rtlights"));
        EXPECT_FALSE(std::filesystem::exists("/tmp/x.rtlights"));
        EXPECT_FALSE(std::filesystem::exists(game.root() / "x.rtlights"));
    }
}

TEST_F(LightFiles, ANewMapOfTheSameNameKeepsEditedLights)
{
    WriteFile("maps/test.rtlights", "1 0 0 10 1 1 1 0\n");
    WriteFile("maps/other.rtlights", "2 0 0 10 1 1 1 0\n3 0 0 10 1 1 1 0\n");
    r_shadow_newmap();
    ASSERT_EQ(Lights().size(), 1u);
    // Changed in memory only. The file still says 0, so finding 99 after the next call proves that
    // the lights were not read again.
    Lights()[0]->origin[1] = 99;           // as an edit would leave it
    r_shadow_newmap();
    ASSERT_EQ(Lights().size(), 1u);
    EXPECT_EQ(Lights()[0]->origin[1], 99);
    SetWorld("maps/other");
    r_shadow_newmap();
    // Exactly 2 also shows that the old map's light was dropped; had it stayed there would be 3.
    ASSERT_EQ(Lights().size(), 2u);
    EXPECT_EQ(Lights()[0]->origin[0], 2);
}

// Every prefix of each reader's fixture and seeded mutations of it: the
// lights stay within the lines, every radius is not negative and the pools
// stay whole.
TEST_F(LightFiles, HostileTextNeverOverruns)
{
    // One text for each reader, indexed by the reader number used in check. They mix "\r\n", "\n"
    // and "\r" line ends, short and full lines, a huge radius and differing key orders, so that
    // cuts and mutations land in varied places.
    const std::string fixtures[3] = {
        "!0 0 0 300 1 1 1 0\r\n1 2 3 4 5 6 7 8 \"cube\" 1 2 3 4 5 6 7 8 0x12\n-1 -2 -3 1e30 0 0 0 3 \"\" 0 0 90 0\n",
        "1 2 3 0.5 100 200 300 0 0 0 1 0 0 5\n0 0 0 0 0 0 0 0 0 0 0 0 0 0\r",
        "{ \"classname\" \"light\" \"light\" \"255 128 0 300\" \"origin\" \"1 2 3\" \"delay\" \"1\" }\n"
        "{ \"_light\" \"200\" \"classname\" \"light_globe\" \"skin\" \"20\" \"pflags\" \"2\" }",
    };
    // Runs one text through one reader, starting from no lights. The first two readers get an
    // explicit length, while the entity reader gets a C string and so sees nothing after a zero
    // byte. An ASSERT here leaves only the lambda, and the loops go on.
    const auto check = [&](int reader, const std::string &text) {
        R_Shadow_ClearWorldLights();
        Capture_Printed([&] {
            if (reader == 0)
                R_Shadow_ParseRTLights(text.data(), text.size(), "f");
            else if (reader == 1)
                R_Shadow_ParseLightsFile(text.data(), text.size(), "f");
            else
                R_Shadow_ParseLightEntities(text.c_str(), false);
        });
        // A light needs a finished line or a closed entity, so these characters bound the number
        // of lights. The count may be too high, as with "\r\n" or text after a zero byte, but that
        // only loosens the bound.
        std::size_t ends = 0;
        for (char c : text)
            ends += c == '\n' || c == '\r' || c == '}';
        const std::vector<world_light_t *> lights = Lights();
        ASSERT_LE(lights.size(), ends);
        // A nan radius fails this as well, since no comparison with nan is true.
        for (const world_light_t *l : lights)
            ASSERT_GE(l->radius, 0);
    };
    // One generator serves all three readers in turn, so changing the number of draws for one
    // reader changes the mutations that the later ones get.
    std::mt19937 random(2026);
    for (int reader = 0; reader < 3; ++reader) {
        const std::string &f = fixtures[reader];
        // The bound is inclusive, so both the empty text and the whole fixture are tried.
        for (std::size_t n = 0; n <= f.size(); ++n)
            check(reader, f.substr(0, n));
        for (int m = 0; m < 2000; ++m) {
            std::string text = f;
            // Counts down to 0 inclusive, so one to four bytes are overwritten. The same place may
            // be hit twice, and any byte value can come up, zero included.
            for (int k = int(random() % 4); k >= 0; --k)
                text[random() % text.size()] = static_cast<char>(random() % 256);
            check(reader, text);
        }
    }
    // Looks over the pools once, after all the texts, so damage found here does not tell which
    // reader or text caused it.
    Mem_CheckSentinelsGlobal();
}

} // namespace
