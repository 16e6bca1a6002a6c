// The light editor: every command with right and wrong arguments, the
// help text, the cursor and the selection on a two-room map, and the
// overlay's calls.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/tempgame_fixture.h"
#include "fixtures/z1map_fixture.h"
#include "gfx/draw.h"
#include "gfx/draw_font.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_editlights.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_worldlights.h"
#include "screen/cl_screen.h"
#include "world/collision.h"

namespace {

// Runs the light editor's console commands and checks the text they print and the lights they
// leave behind. Console executes one line and returns its output, Lights walks the world light
// list, and AddLight puts a known light into it. Edits work on r_shadow_selectedlight, so a test
// selects a light first. That pointer, the cursor, the view and the cvars are globals shared with
// the editor. The derived fixtures add a loaded map for the cursor and a draw recorder for the
// overlay.
constexpr const char *help_text =
    "Documentation on r_editlights system:\n"
    "Settings:\n"
    "r_editlights : enable/disable editing mode\n"
    "r_editlights_cursordistance : maximum distance of cursor from eye\n"
    "r_editlights_cursorpushback : push back cursor this far from surface\n"
    "r_editlights_cursorpushoff : push cursor off surface this far\n"
    "r_editlights_cursorgrid : snap cursor to grid of this size\n"
    "r_editlights_tolvalightsizescale : imported tolva light entity size scaling\n"
    "Commands:\n"
    "r_editlights_help : this help\n"
    "r_editlights_clear : remove all lights\n"
    "r_editlights_reload : reload .rtlights, .lights file, or entities\n"
    "r_editlights_lock : lock selection to current light, if already locked - unlock\n"
    "r_editlights_save : save to .rtlights file\n"
    "r_editlights_spawn : create a light with default settings\n"
    "r_editlights_edit command : edit selected light - more documentation below\n"
    "r_editlights_remove : remove selected light\n"
    "r_editlights_toggleshadow : toggles on/off selected light's shadow property\n"
    "r_editlights_importlightentitiesfrommap : reload light entities\n"
    "r_editlights_importlightsfile : reload .light file (produced by rayforge)\n"
    "Edit commands:\n"
    "origin x y z : set light location\n"
    "originx x: set x component of light location\n"
    "originy y: set y component of light location\n"
    "originz z: set z component of light location\n"
    "move x y z : adjust light location\n"
    "movex x: adjust x component of light location\n"
    "movey y: adjust y component of light location\n"
    "movez z: adjust z component of light location\n"
    "angles x y z : set light angles\n"
    "anglesx x: set x component of light angles\n"
    "anglesy y: set y component of light angles\n"
    "anglesz z: set z component of light angles\n"
    "color r g b : set color of light (can be brighter than 1 1 1)\n"
    "radius radius : set radius (size) of light\n"
    "colorscale grey : multiply color of light (1 does nothing)\n"
    "colorscale r g b : multiply color of light (1 1 1 does nothing)\n"
    "radiusscale scale : multiply radius (size) of light (1 does nothing)\n"
    "sizescale scale : multiply radius (size) of light (1 does nothing)\n"
    "originscale x y z : multiply origin of light (1 1 1 does nothing)\n"
    "style style : set lightstyle of light (flickering patterns, switches, etc)\n"
    "cubemap basename : set filter cubemap of light\n"
    "shadows 1/0 : turn on/off shadows\n"
    "corona n : set corona intensity\n"
    "coronasize n : set corona size (0-1)\n"
    "ambient n : set ambient intensity (0-1)\n"
    "diffuse n : set diffuse intensity (0-1)\n"
    "specular n : set specular intensity (0-1)\n"
    "normalmode 1/0 : turn on/off rendering of this light in rtworld 0 mode\n"
    "realtimemode 1/0 : turn on/off rendering of this light in rtworld 1 mode\n"
    "<nothing> : print light properties to console\n";

// A freed light leaves an empty slot behind, so the range bounds the indices and not the number of
// lights; empty slots are skipped here.
std::vector<world_light_t *> Lights()
{
    std::vector<world_light_t *> out;
    for (std::size_t i = 0; i < R_Shadow_WorldLightRange(); ++i)
        if (world_light_t *l = R_Shadow_WorldLightAt(i))
            out.push_back(l);
    return out;
}

// The three colour channels differ, so a swapped one would show. The tests also count on radius
// 100, style 1, shadow on, corona 0 and realtime mode as the sole flag. The light stays in the
// world light list until it is removed or the list is cleared.
world_light_t *AddLight(float x, float y, float z)
{
    const float origin[3] = {x, y, z}, angles[3] = {0, 0, 0}, color[3] = {1, 0.5f, 0.25f};
    return R_Shadow_NewWorldLight(origin, angles, color, 1, 1, 100, 0, 0.25f, 0, 1, 1, nullptr,
                                  LIGHTFLAG_REALTIMEMODE);
}

// An empty result means the command ran silently, which is what the tests expect of a success.
std::string Console(const std::string &line)
{
    return Capture_PrintedPlain([&] { Cmd_ExecuteString(line.c_str(), CMD_SRC_CONSOLE, true); });
}

// engine_state is declared before game, so it is built first and destroyed last, after the game
// tree is gone.
class EditLights : public testing::Test {
    enginestate_guard_t engine_state;

protected:
    tempgame_t game{"editlights"};

    void SetUp() override
    {
        r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);
        Cvar_RegisterVariable(&collision_extendmovelength);
        R_Shadow_InitModule();
        Cvar_SetValueQuick(&r_editlights, 1);
    }
    // The world pointer is dropped here so that a derived fixture can shut the models down
    // afterwards.
    void TearDown() override
    {
        R_Shadow_ClearWorldLights();
        cl.worldmodel = nullptr;
    }
};

// Holds a command line, the exact text it should print and a check of the light afterwards. The
// check also runs after a usage error, to show what the refused command left alone.
struct edit_row_t {
    const char *line;
    std::string printed;
    std::function<void(const world_light_t &)> check;
};

TEST_F(EditLights, EditKeywordsChangeTheSelectedLight)
{
    const std::string xyz = "usage: r_editlights_edit %s x y z\n", value = "usage: r_editlights_edit %s value\n";
    // form is taken by value, so replace works on a copy: the value form with originz reads usage:
    // r_editlights_edit originz value. The form must contain %s, or find returns npos and replace
    // throws.
    const auto usage = [](std::string form, const char *keyword) {
        return form.replace(form.find("%s"), 2, keyword);
    };
    const auto origin = [](float x, float y, float z) {
        // Captures by value, because x, y and z are gone by the time a row's check is called.
        return [=](const world_light_t &l) {
            EXPECT_FLOAT_EQ(l.origin[0], x);
            EXPECT_FLOAT_EQ(l.origin[1], y);
            EXPECT_FLOAT_EQ(l.origin[2], z);
        };
    };
    // This is the start position, so it shows that a refused command did not move the light; other
    // fields are not looked at.
    const auto unchanged = origin(10, 20, 30);
    // Numbers are read up to the first character that does not fit, so 1.5x moves z from 30 to
    // 31.5. Angles wrap into a full turn, -90 to 270 and 450 to 90. A negative or nan radius
    // becomes 0, and a style beyond the int range stops at INT_MAX or INT_MIN. Switches take words
    // and numbers: yes, t and 2 turn on, no and 0 turn off. The flags start with realtime mode
    // alone, so normalmode yes gives 3 and realtimemode 0 gives 0.
    const edit_row_t rows[] = {
        {"r_editlights_edit move 0 0 8", "", origin(10, 20, 38)},
        {"r_editlights_edit move 1", usage(xyz, "move"), unchanged},
        {"r_editlights_edit origin 1 2 3", "", origin(1, 2, 3)},
        {"r_editlights_edit originscale 2 0.5 -1", "", origin(20, 10, -30)},
        {"r_editlights_edit originy 5", "", origin(10, 5, 30)},
        {"r_editlights_edit originz", usage(value, "originz"), unchanged},
        {"r_editlights_edit movex -4", "", origin(6, 20, 30)},
        {"r_editlights_edit movez 1.5x", "", origin(10, 20, 31.5f)},
        {"r_editlights_edit angles 1 2 3", "",
         [](const world_light_t &l) { EXPECT_FLOAT_EQ(l.angles[2], 3); }},
        {"r_editlights_edit anglesy -90", "", [](const world_light_t &l) { EXPECT_FLOAT_EQ(l.angles[1], 270); }},
        {"r_editlights_edit anglesx 450", "", [](const world_light_t &l) { EXPECT_FLOAT_EQ(l.angles[0], 90); }},
        {"r_editlights_edit color 0.1 0.2", "usage: r_editlights_edit color red green blue\n", unchanged},
        {"r_editlights_edit color 0.1 0.2 3", "", [](const world_light_t &l) { EXPECT_FLOAT_EQ(l.color[2], 3); }},
        {"r_editlights_edit radius -5", "",
         [](const world_light_t &l) { EXPECT_EQ(l.radius, 0); EXPECT_EQ(l.rtlight.radius, 0); }},
        {"r_editlights_edit radius nan", "", [](const world_light_t &l) { EXPECT_EQ(l.radius, 0); }},
        {"r_editlights_edit radius", usage(value, "radius"), [](const world_light_t &l) { EXPECT_EQ(l.radius, 100); }},
        {"r_editlights_edit colorscale 0.5", "", [](const world_light_t &l) { EXPECT_FLOAT_EQ(l.color[1], 0.25f); }},
        {"r_editlights_edit colorscale 2 2 4", "", [](const world_light_t &l) { EXPECT_FLOAT_EQ(l.color[2], 1); }},
        {"r_editlights_edit colorscale 2 2",
         "usage: r_editlights_edit colorscale red green blue  (OR grey instead of red green blue)\n", unchanged},
        {"r_editlights_edit radiusscale 2", "", [](const world_light_t &l) { EXPECT_FLOAT_EQ(l.radius, 200); }},
        {"r_editlights_edit sizescale 0.5", "", [](const world_light_t &l) { EXPECT_FLOAT_EQ(l.radius, 50); }},
        {"r_editlights_edit style 7x", "", [](const world_light_t &l) { EXPECT_EQ(l.style, 7); }},
        {"r_editlights_edit style 99999999999", "", [](const world_light_t &l) { EXPECT_EQ(l.style, INT_MAX); }},
        {"r_editlights_edit style -99999999999", "", [](const world_light_t &l) { EXPECT_EQ(l.style, INT_MIN); }},
        {"r_editlights_edit cubemap cubemaps/1", "",
         [](const world_light_t &l) { EXPECT_STREQ(l.cubemapname, "cubemaps/1"); }},
        {"r_editlights_edit cubemap", "", [](const world_light_t &l) { EXPECT_STREQ(l.cubemapname, ""); }},
        {"r_editlights_edit cubemap a b", usage(value, "cubemap"), unchanged},
        {"r_editlights_edit shadows no", "", [](const world_light_t &l) { EXPECT_EQ(l.shadow, 0); }},
        {"r_editlights_edit shadows 0", "", [](const world_light_t &l) { EXPECT_EQ(l.shadow, 0); }},
        {"r_editlights_edit shadows 2", "", [](const world_light_t &l) { EXPECT_EQ(l.shadow, 1); }},
        {"r_editlights_edit shadows t", "", [](const world_light_t &l) { EXPECT_EQ(l.shadow, 1); }},
        {"r_editlights_edit corona 2", "", [](const world_light_t &l) { EXPECT_FLOAT_EQ(l.corona, 2); }},
        {"r_editlights_edit coronasize 0.5", "",
         [](const world_light_t &l) { EXPECT_FLOAT_EQ(l.coronasizescale, 0.5f); }},
        {"r_editlights_edit ambient 0.1", "", [](const world_light_t &l) { EXPECT_FLOAT_EQ(l.ambientscale, 0.1f); }},
        {"r_editlights_edit diffuse 0.2", "", [](const world_light_t &l) { EXPECT_FLOAT_EQ(l.diffusescale, 0.2f); }},
        {"r_editlights_edit specular 0.3", "",
         [](const world_light_t &l) { EXPECT_FLOAT_EQ(l.specularscale, 0.3f); }},
        {"r_editlights_edit specular 1 2", usage(value, "specular"), unchanged},
        {"r_editlights_edit normalmode yes", "", [](const world_light_t &l) { EXPECT_EQ(l.flags, 3); }},
        {"r_editlights_edit realtimemode 0", "", [](const world_light_t &l) { EXPECT_EQ(l.flags, 0); }},
    };
    for (const edit_row_t &row : rows) {
        SCOPED_TRACE(row.line);
        // A row starts from one fresh light, so a change made by one command cannot reach the
        // next.
        R_Shadow_ClearWorldLights();
        R_Shadow_SelectLight(AddLight(10, 20, 30));
        EXPECT_EQ(Console(row.line), row.printed);
        // Stops before the dereference below if the command lost the selection.
        ASSERT_NE(r_shadow_selectedlight, nullptr);
        row.check(*r_shadow_selectedlight);
    }
}

TEST_F(EditLights, EditWithoutAKeywordListsTheProperties)
{
    R_Shadow_SelectLight(AddLight(10, 20, 30));
    const std::string listing = "usage: r_editlights_edit [property] [value]\n"
                                "Selected light's properties:\n"
                                "Origin       : 10.000000 20.000000 30.000000\n"
                                "Angles       : 0.000000 0.000000 0.000000\n"
                                "Color        : 1.000000 0.500000 0.250000\n"
                                "Radius       : 100.000000\n"
                                "Corona       : 0.000000\n"
                                "Style        : 1\n"
                                "Shadows      : yes\n"
                                "Cubemap      : \n"
                                "CoronaSize   : 0.250000\n"
                                "Ambient      : 0.000000\n"
                                "Diffuse      : 1.000000\n"
                                "Specular     : 1.000000\n"
                                "NormalMode   : no\n"
                                "RealTimeMode : yes\n";
    EXPECT_EQ(Console("r_editlights_edit"), listing);
    // An unknown keyword falls back to the same listing, even with a value after it.
    EXPECT_EQ(Console("r_editlights_edit bogus 1"), listing);
}

TEST_F(EditLights, ModeAndSelectionMessages)
{
    const char *spawnmode = "Cannot spawn light when not in editing mode.  Set r_editlights to 1.\n";
    // offmessage is the reply with the editor off. needsselection marks the commands that, once it
    // is on, answer that no light is selected. edit and the two toggles share the wording of
    // spawn.
    const struct {
        const char *line;
        const char *offmessage;
        bool needsselection;
    } rows[] = {
        {"r_editlights_spawn", spawnmode, false},
        {"r_editlights_edit move 0 0 1", spawnmode, true},
        {"r_editlights_editall colorscale 2", "Cannot edit lights when not in editing mode. Set r_editlights to 1.\n",
         false},
        {"r_editlights_remove", "Cannot remove light when not in editing mode.  Set r_editlights to 1.\n", true},
        {"r_editlights_toggleshadow", spawnmode, true},
        {"r_editlights_togglecorona", spawnmode, true},
        {"r_editlights_copyinfo", "Cannot copy light info when not in editing mode.  Set r_editlights to 1.\n", true},
        {"r_editlights_pasteinfo", "Cannot paste light info when not in editing mode.  Set r_editlights to 1.\n",
         true},
        {"r_editlights_lock", "Cannot lock on light when not in editing mode.  Set r_editlights to 1.\n", false},
    };
    // The light exists but is not selected, so the replies about the selection do not come from an
    // empty list.
    AddLight(1, 2, 3);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.line);
        Cvar_SetValueQuick(&r_editlights, 0);
        // The mode is tested before the selection: nothing is selected here, yet the reply is
        // about the mode.
        EXPECT_EQ(Console(row.line), row.offmessage);
        EXPECT_EQ(Lights().size(), 1u);
        Cvar_SetValueQuick(&r_editlights, 1);
        // The remaining commands are not run with the editor on in this loop; spawn, for one,
        // would add a light and upset the count.
        if (row.needsselection) {
            EXPECT_EQ(Console(row.line), "No selected light.\n");
            EXPECT_EQ(Lights().size(), 1u);
        }
    }
    EXPECT_EQ(Console("r_editlights_lock"), "No selected light to lock on.\n");
    // A parameter makes spawn refuse, and the count that follows shows that it added nothing.
    EXPECT_EQ(Console("r_editlights_spawn 1"), "r_editlights_spawn does not take parameters\n");
    EXPECT_EQ(Lights().size(), 1u);
}

TEST_F(EditLights, SpawnRemoveToggleCopyPasteAndLock)
{
    EXPECT_EQ(Console("r_editlights_spawn"), "");
    std::vector<world_light_t *> lights = Lights();
    ASSERT_EQ(lights.size(), 1u);
    const world_light_t &made = *lights[0];
    EXPECT_EQ(made.origin[0], 0);
    // The spawned light has radius 200 where AddLight uses 100, so the later paste can be told
    // apart from the target's own value.
    EXPECT_EQ(made.radius, 200);
    EXPECT_EQ(made.shadow, 1);
    EXPECT_EQ(made.flags, LIGHTFLAG_REALTIMEMODE);
    EXPECT_FLOAT_EQ(made.coronasizescale, 0.25f);

    world_light_t *light = AddLight(10, 20, 30);
    R_Shadow_SelectLight(light);
    EXPECT_EQ(Console("r_editlights_toggleshadow"), "");
    EXPECT_EQ(light->shadow, 0);
    EXPECT_EQ(Console("r_editlights_togglecorona"), "");
    EXPECT_EQ(light->corona, 1);
    // The toggle moves corona between 0 and 1, so the second call brings back the 0 the light
    // began with.
    EXPECT_EQ(Console("r_editlights_togglecorona"), "");
    EXPECT_EQ(light->corona, 0);
    // Pasting before any copy gives the zeroed properties.
    EXPECT_EQ(Console("r_editlights_pasteinfo"), "");
    EXPECT_EQ(light->radius, 0);
    EXPECT_EQ(light->color[0], 0);
    EXPECT_EQ(light->flags, 0);
    // Pasting changes the properties but not the place: z stays 30 here, and x stays 10 after the
    // second paste.
    EXPECT_EQ(light->origin[2], 30);
    // Copy and paste both work on the selected light, so the selection moves from the source to
    // the target between them.
    R_Shadow_SelectLight(lights[0]);
    EXPECT_EQ(Console("r_editlights_copyinfo"), "");
    R_Shadow_SelectLight(light);
    EXPECT_EQ(Console("r_editlights_pasteinfo"), "");
    EXPECT_EQ(light->radius, 200);
    EXPECT_EQ(light->shadow, 1);
    EXPECT_EQ(light->origin[0], 10);

    // Locking needs the light selected above; the same command then unlocks.
    EXPECT_EQ(Console("r_editlights_lock"), "");
    EXPECT_EQ(r_editlights_lockcursor, 1);
    EXPECT_EQ(Console("r_editlights_lock"), "");
    EXPECT_EQ(r_editlights_lockcursor, 0);

    // This takes away the selected light and clears the selection, so the pointer in light must
    // not be used from here on. The spawned light remains.
    EXPECT_EQ(Console("r_editlights_remove"), "");
    EXPECT_EQ(r_shadow_selectedlight, nullptr);
    EXPECT_EQ(Lights().size(), 1u);
    EXPECT_EQ(Console("r_editlights_clear"), "");
    // After clear the range itself is 0, and not just a run of empty slots.
    EXPECT_EQ(R_Shadow_WorldLightRange(), 0u);
}

TEST_F(EditLights, EditAllRunsTheEditOnEveryLight)
{
    // With no lights in the list the command changes nothing and prints nothing.
    EXPECT_EQ(Console("r_editlights_editall colorscale 0.5"), "");
    world_light_t *a = AddLight(1, 0, 0);
    world_light_t *b = AddLight(2, 0, 0);
    R_Shadow_SelectLight(b);
    EXPECT_EQ(Console("r_editlights_editall colorscale 0.5"), "");
    EXPECT_FLOAT_EQ(a->color[1], 0.25f);
    EXPECT_FLOAT_EQ(b->color[1], 0.25f);
    // The edit reaches both lights, and afterwards the selection and its marks are as they were
    // before.
    EXPECT_EQ(r_shadow_selectedlight, b);
    EXPECT_EQ(a->selected, 0);
    EXPECT_EQ(b->selected, 1);
    const std::string usage = "usage: r_editlights_edit move x y z\n";
    // The refused edit reports once for a light, so two lights give the usage text twice, and the
    // first stays at x 1.
    EXPECT_EQ(Console("r_editlights_editall move 1"), usage + usage);
    EXPECT_FLOAT_EQ(a->origin[0], 1);
    // Editing the whole list needs no selection and leaves none behind: the first light goes from
    // x 1 to 2 and both marks are 0.
    R_Shadow_SelectLight(nullptr);
    EXPECT_EQ(Console("r_editlights_editall movex 1"), "");
    EXPECT_FLOAT_EQ(a->origin[0], 2);
    EXPECT_EQ(r_shadow_selectedlight, nullptr);
    EXPECT_EQ(a->selected + b->selected, 0);
}

TEST_F(EditLights, HelpPrintsTheWholeText)
{
    // The text is compared to the last character, so a change to the help has to be made in
    // help_text too.
    EXPECT_EQ(Console("r_editlights_help"), help_text);
}

TEST_F(EditLights, SpriteLookFollowsColourShadowAndCubemap)
{
    // The look is half the light's colour, kept within bounds. The first row is simply halved; a
    // red of 0.1 is too dark and becomes grey 0.1. (4, 0, 0) halves to length 2 and is scaled down
    // to length 1, and (2, 2, 2) halves to (1, 1, 1), whose length of 1.732 brings it to 0.57735.
    // The rows also cover the four pairings of shadow and cubemap, which choose the picture.
    const struct {
        float color[3];
        int shadow;
        const char *cubemap;
        float look[3];
        const char *picture;
    } rows[] = {
        {{1, 0.5f, 0.25f}, 1, "", {0.5f, 0.25f, 0.125f}, "gfx/editlights/light"},
        {{0.1f, 0, 0}, 0, "", {0.1f, 0.1f, 0.1f}, "gfx/editlights/noshadow"},
        {{4, 0, 0}, 1, "c", {1, 0, 0}, "gfx/editlights/cubemaplight"},
        {{2, 2, 2}, 0, "c", {0.57735f, 0.57735f, 0.57735f}, "gfx/editlights/cubemapnoshadowlight"},
    };
    for (const auto &row : rows) {
        // A zeroed local light is enough: it is not selected and does not enter the world light
        // list.
        world_light_t light{};
        std::copy_n(row.color, 3, light.color);
        light.shadow = row.shadow;
        std::snprintf(light.cubemapname, sizeof(light.cubemapname), "%s", row.cubemap);
        float look[3];
        const char *picture = nullptr;
        R_EditLights_LightSpriteLook(&light, look, &picture);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(look[i], row.look[i], 1e-5f) << row.picture;
        EXPECT_STREQ(picture, row.picture);
    }
}

TEST_F(EditLights, SpritesAreSquaresFacingTheView)
{
    render_view_t &view = r_refdef.view;
    // Neither axis has an x part, so the corners keep x 100, while y is 50 plus or minus 8 and z
    // is 10 plus or minus 8.
    const float right[3] = {0, -1, 0}, up[3] = {0, 0, 1};
    std::copy_n(right, 3, view.axis_right);
    std::copy_n(up, 3, view.axis_up);
    const float origin[3] = {100, 50, 10};
    float square[12];
    R_EditLights_SpriteSquare(origin, square);
    // (right, down), (right, up), (left, up), (left, down) with extents 8, -8, -8, 8.
    const float expected[12] = {100, 58, 2, 100, 58, 18, 100, 42, 18, 100, 42, 2};
    for (int i = 0; i < 12; ++i)
        EXPECT_FLOAT_EQ(square[i], expected[i]) << i;
}

// The cursor and the selection on two closed rooms, the eye in the middle of
// the first looking along +x at its east wall (x 256).
class EditLightsCursor : public EditLights {
protected:
    void SetUp() override
    {
        EditLights::SetUp();
        Z1Map_WriteTree(game.base(), "base", "tworooms", Z1Map_Make(Z1Map_TwoRooms(), Z1MAP_V29));
        // The map was written after the game tree was set up, so the file system looks again
        // before the load.
        FS_Rescan();
        Mod_Init();
        const int state = cls.state;
        // This fixture opens no GL context, so the map is loaded in the dedicated state and the
        // old state is put back right after.
        cls.state = CA_DEDICATED;
        cl.worldmodel = Mod_LoadByName("maps/tworooms.bsp", false, false, nullptr);
        cls.state = static_cast<decltype(cls.state)>(state);
        ASSERT_NE(cl.worldmodel, nullptr);
        Look(0);
    }
    void TearDown() override
    {
        // The base clears the lights and cl.worldmodel first; in the other order cl.worldmodel
        // would still point at a model while the models shut down.
        EditLights::TearDown();
        Mod_Shutdown();
    }
    // The eye at (128, 128, 64) turned yaw degrees from +x.
    static void Look(float yaw)
    {
        render_view_t &view = r_refdef.view;
        view.eye[0] = view.eye[1] = 128;
        view.eye[2] = 64;
        // cos and sin take radians. The view stays level, so yaw 0 gives (1, 0, 0) and -90 gives
        // (0, -1, 0).
        view.axis_forward[0] = std::cos(yaw * float(M_PI) / 180);
        view.axis_forward[1] = std::sin(yaw * float(M_PI) / 180);
        view.axis_forward[2] = 0;
    }
    // A light 100 units from the eye, degrees off the view's axis.
    static world_light_t *LightOffAxis(float degrees)
    {
        // For 18 degrees the light is at x 223.1, y 158.9. At small angles a distance of 100 stays
        // short of the wall 128 units away, so the wall cannot hide it. The angle is measured from
        // +x, which is the view's axis after Look(0).
        const float a = degrees * float(M_PI) / 180;
        return AddLight(128 + 100 * std::cos(a), 128 + 100 * std::sin(a), 64);
    }
};

TEST_F(EditLightsCursor, TheCursorSitsOffTheWallOnTheGrid)
{
    R_EditLights_UpdateCursor();
    // The view meets the wall at 256, and the cursor stands 4 units off it.
    EXPECT_FLOAT_EQ(r_editlights_cursorlocation[0], 252);
    EXPECT_FLOAT_EQ(r_editlights_cursorlocation[1], 128);
    EXPECT_FLOAT_EQ(r_editlights_cursorlocation[2], 64);
    Cvar_SetValueQuick(&r_editlights_cursorgrid, 16);
    // A push back of 10 brings the cursor to 256 - 4 - 10 = 242, and the grid of 16 rounds that to
    // 15 * 16 = 240.
    Cvar_SetValueQuick(&r_editlights_cursorpushback, 10);
    R_EditLights_UpdateCursor();
    EXPECT_FLOAT_EQ(r_editlights_cursorlocation[0], 240);
    // No grid leaves the cursor where it is instead of making it NaN.
    for (float grid : {0.0f, -4.0f}) {
        Cvar_SetValueQuick(&r_editlights_cursorgrid, grid);
        R_EditLights_UpdateCursor();
        EXPECT_FLOAT_EQ(r_editlights_cursorlocation[0], 242);
        EXPECT_FLOAT_EQ(r_editlights_cursorlocation[1], 128);
    }
    Cvar_SetValueQuick(&r_editlights_cursorgrid, 4);
    // The wall is 128 units away, so a reach of 50 meets no surface. The cursor then goes to x 0
    // instead of hanging in the air at 178, and a spawned light takes that place.
    Cvar_SetValueQuick(&r_editlights_cursordistance, 50);
    R_EditLights_UpdateCursor();
    EXPECT_FLOAT_EQ(r_editlights_cursorlocation[0], 0);
    Cvar_SetValueQuick(&r_editlights, 1);
    EXPECT_EQ(Console("r_editlights_spawn"), "");
    EXPECT_FLOAT_EQ(Lights().back()->origin[0], 0);
}

TEST_F(EditLightsCursor, SelectionWithinEighteenDegreesAndInSight)
{
    // The limit lies between the cosines of 18 and 19 degrees, 0.951 and 0.946, so this light is
    // just inside it and the next one just outside.
    world_light_t *near = LightOffAxis(18);
    R_EditLights_UpdateCursor();
    EXPECT_EQ(r_shadow_selectedlight, near);
    EXPECT_EQ(near->selected, 1);
    R_Shadow_ClearWorldLights();
    LightOffAxis(19);
    R_EditLights_UpdateCursor();
    EXPECT_EQ(r_shadow_selectedlight, nullptr);
    // Straight ahead but behind the wall, in the other room.
    R_Shadow_ClearWorldLights();
    // This light is at 0 degrees, so the wall at x 256 is what rules it out.
    AddLight(400, 128, 64);
    R_EditLights_UpdateCursor();
    EXPECT_EQ(r_shadow_selectedlight, nullptr);
    // The nearer of two on the axis wins.
    world_light_t *closer = AddLight(160, 128, 64);
    // Both lights are at 0 degrees, 32 and 92 units from the eye, so the distance decides. The
    // hidden light at 400 is still in the list.
    AddLight(220, 128, 64);
    R_EditLights_UpdateCursor();
    EXPECT_EQ(r_shadow_selectedlight, closer);
}

TEST_F(EditLightsCursor, TheLockHoldsTheSelectionWhileTheCursorMoves)
{
    world_light_t *ahead = LightOffAxis(0);
    R_EditLights_UpdateCursor();
    ASSERT_EQ(r_shadow_selectedlight, ahead);
    EXPECT_EQ(Console("r_editlights_lock"), "");
    // Turns the view a quarter away. The light is now 90 degrees off, where it would lose the
    // selection without the lock.
    Look(-90);
    R_EditLights_UpdateCursor();
    EXPECT_EQ(r_shadow_selectedlight, ahead);
    // The cursor still follows the view and now stands 4 units off the wall at y 0.
    EXPECT_FLOAT_EQ(r_editlights_cursorlocation[1], 4);
    // Leaving editing mode drops the selection and keeps the lock.
    Cvar_SetValueQuick(&r_editlights, 0);
    R_EditLights_UpdateCursor();
    EXPECT_EQ(r_shadow_selectedlight, nullptr);
    EXPECT_EQ(ahead->selected, 0);
    EXPECT_EQ(r_editlights_lockcursor, 1);
}

// The overlay's calls as the 2D recorder sees them, and the mirror variables.
std::vector<std::string> hud_calls;

// Turns the overlay's draw calls into lines of text, so the whole picture can be compared as a
// list of strings, order included.
class EditLightsHUD : public EditLights {
protected:
    void SetUp() override
    {
        EditLights::SetUp();
        SCR_Init();
        GL_Draw_Init();
        hud_calls.clear();
        // The lambda captures nothing and writes to hud_calls, which is why that vector lives
        // outside the fixture.
        draw_recorder = [](const drawcall_t &call) {
            // A line holds the kind, position, size, colour with alpha and text, then plain when
            // colour codes are ignored. A call that is not a string has empty text, which leaves a
            // blank at the end. The text is built from its length, so it need not end in a zero.
            std::ostringstream line;
            line << call.kind << ' ' << call.x << ',' << call.y << ' ' << call.width << 'x' << call.height << ' '
                 << call.red << ' ' << call.green << ' ' << call.blue << ' ' << call.alpha << ' '
                 << (call.kind == DRAWCALL_STRING ? std::string(call.text, call.length) : "")
                 << (call.ignorecolorcodes ? " plain" : "");
            hud_calls.push_back(line.str());
        };
    }
    void TearDown() override
    {
        // Taken out before the base cleans up, so later draws no longer add to hud_calls.
        draw_recorder = nullptr;
        EditLights::TearDown();
    }
};

TEST_F(EditLightsHUD, TheOverlayListsTheSelectedLight)
{
    // The expected columns, 320 for the text and 315 for the box, belong to this width.
    Cvar_SetValueQuick(&vid_conwidth, 640);
    // This light takes slot 0 and is freed further down. The one that remains is then number 1,
    // and the overlay has to tell 1 active light from a total of 2.
    AddLight(0, 0, 0);
    world_light_t *light = AddLight(10, 20, 30);
    // The test renders no frame, so the figures for the render stats are filled in by hand.
    light->rtlight.currentcolor[0] = 0.5f;
    light->rtlight.shadowmapsidesize = 64;
    light->rtlight.cached_numshadowentities = 2;
    light->rtlight.cached_numlightentities_noselfshadow = 1;
    R_Shadow_FreeWorldLight(R_Shadow_WorldLightAt(0));
    R_Shadow_SelectLight(light);
    r_editlights_cursorlocation[0] = 252;
    R_EditLights_DrawHUD();
    // Lines are 8 units apart from y 5; the jumps from 13 to 29 and from 141 to 157 are blank
    // lines that draw nothing. The side size 64 prints as 64x64x6, and the 2 and the 1 set above
    // appear under Shadow ents and Lit ents.
    const std::vector<std::string> expected = {
        "3 315,0 250x243 0 0 0 0.75 ",
        "0 320,5 8x8 1 1 1 1 Cursor origin: 252 0 0",
        "0 320,13 8x8 1 1 1 1 Total lights : 1 active (2 total)",
        "0 320,29 8x8 1 1 1 1 Light #1 properties: plain",
        "0 320,37 8x8 1 1 1 1 Origin       : 10 20 30\n plain",
        "0 320,45 8x8 1 1 1 1 Angles       : 0 0 0\n plain",
        "0 320,53 8x8 1 1 1 1 Color        : 1.00 0.50 0.25\n plain",
        "0 320,61 8x8 1 1 1 1 Radius       : 100\n plain",
        "0 320,69 8x8 1 1 1 1 Corona       : 0\n plain",
        "0 320,77 8x8 1 1 1 1 Style        : 1\n plain",
        "0 320,85 8x8 1 1 1 1 Shadows      : yes\n plain",
        "0 320,93 8x8 1 1 1 1 Cubemap      : \n plain",
        "0 320,101 8x8 1 1 1 1 CoronaSize   : 0.25\n plain",
        "0 320,109 8x8 1 1 1 1 Ambient      : 0.00\n plain",
        "0 320,117 8x8 1 1 1 1 Diffuse      : 1.00\n plain",
        "0 320,125 8x8 1 1 1 1 Specular     : 1.00\n plain",
        "0 320,133 8x8 1 1 1 1 NormalMode   : no\n plain",
        "0 320,141 8x8 1 1 1 1 RealTimeMode : yes\n plain",
        "0 320,157 8x8 1 1 1 1 Render stats\n plain",
        "0 320,165 8x8 1 1 1 1 Current color: 0.500 0.000 0.000\n plain",
        "0 320,173 8x8 1 1 1 1 Shadow size  : 64x64x6\n plain",
        "0 320,181 8x8 1 1 1 1 World surfs  : 0\n plain",
        "0 320,189 8x8 1 1 1 1 Shadow ents  : 2 + 0 noself\n plain",
        "0 320,197 8x8 1 1 1 1 Lit ents     : 0 + 1 noself\n plain",
        "0 320,205 8x8 1 1 1 1 BG photons   : 0.000\n plain",
        "0 320,213 8x8 1 1 1 1 BG radius    : 0\n plain",
        "0 320,221 8x8 1 1 1 1 BG color     : 0.000 0.000 0.000\n plain",
        "0 320,229 8x8 1 1 1 1 BG stats     : 0 traces 0 hits\n plain",
    };
    EXPECT_EQ(hud_calls, expected);
    // The mirror variables keep six decimals where the overlay rounds, so green is 0.500000 here
    // and 0.50 in the list.
    EXPECT_STREQ(r_editlights_current_origin.string, "10.000000 20.000000 30.000000");
    EXPECT_STREQ(r_editlights_current_color.string, "1.000000 0.500000 0.250000");
    EXPECT_EQ(r_editlights_current_radius.value, 100);
    EXPECT_EQ(r_editlights_current_style.value, 1);
    EXPECT_EQ(r_editlights_current_realtimemode.value, 1);
    EXPECT_EQ(r_editlights_current_normalmode.value, 0);
    // Without a selection only the first two lines; with the editor off nothing.
    hud_calls.clear();
    R_Shadow_SelectLight(nullptr);
    R_EditLights_DrawHUD();
    // The count is 3 because the background box is drawn along with the two lines.
    EXPECT_EQ(hud_calls.size(), 3u);
    hud_calls.clear();
    Cvar_SetValueQuick(&r_editlights, 0);
    R_EditLights_DrawHUD();
    EXPECT_TRUE(hud_calls.empty());
}

} // namespace
