// The renderer-module registry: slots, the two refusals, the walks in slot
// order and back, and what a new map and the device hooks reach.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/cl_main.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/sys_shared.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/tempgame_fixture.h"
#include "gfx/palette.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_modules.h"
#include "render/r_skinframe.h"
#include "server/server.h"

namespace {

// Shared by the callbacks, which append to it, and by Log(), which empties it. One list for every
// module is what lets a test see the order between modules.
std::vector<std::string> r_modules_log;

// Callbacks that log "<module><event>"; modules are named by one letter.
template <char M, char E>
void R_ModulesTest_Log()
{
    r_modules_log.push_back(std::string(1, M) + E);
}

template <char M>
void R_ModulesTest_Register(bool device)
{
    // Static storage keeps the name alive after the call, and each letter M gets an array of its
    // own.
    static const char name[2] = {M, 0};
    // The event letters are s for start, x for shutdown, n for new map, l for device lost and r
    // for device restored, so "bl" is module b hearing of a lost device.
    R_RegisterModule(name, R_ModulesTest_Log<M, 's'>, R_ModulesTest_Log<M, 'x'>, R_ModulesTest_Log<M, 'n'>,
                     device ? R_ModulesTest_Log<M, 'l'> : nullptr, device ? R_ModulesTest_Log<M, 'r'> : nullptr);
}

class RenderModules : public testing::Test {
protected:
    void SetUp() override
    {
        // The registry is global, so modules left by an earlier test would hold the first slots
        // and shift the indexes the tests check.
        std::fill(std::begin(r_modules), std::end(r_modules), render_module_t{});
        r_modules_log.clear();
        // R_Modules_NewMap changes this counter, so TearDown puts the saved value back for later
        // tests.
        savedsequence = r_skinframe_loadsequence;
    }
    void TearDown() override { r_skinframe_loadsequence = savedsequence; }
    // Registers a, b (with device hooks) and c.
    static void RegisterThree()
    {
        R_ModulesTest_Register<'a'>(false);
        R_ModulesTest_Register<'b'>(true);
        R_ModulesTest_Register<'c'>(false);
    }
    // Reading drains the log: each expectation covers only the events since the previous call.
    // Every entry ends in a space, hence "as bs cs ".
    static std::string Log()
    {
        std::string text;
        for (const std::string &e : r_modules_log)
            text += e + " ";
        r_modules_log.clear();
        return text;
    }
    enginestate_guard_t engine_state;
    int savedsequence = 1;
};

TEST_F(RenderModules, RegistrationFillsTheFirstFreeSlotAndRefusesADuplicate)
{
    RegisterThree();
    EXPECT_STREQ(r_modules[0].name, "a");
    EXPECT_STREQ(r_modules[2].name, "c");
    EXPECT_EQ(r_modules[3].name, nullptr);
    // Registering alone does not start a module.
    EXPECT_EQ(r_modules[1].active, 0);
    const render_module_t before = r_modules[1];
    const std::string printed = Capture_Printed([] {
        static const char again[] = "b";       // another pointer, the same name
        // The callbacks differ from b's own, so an overwritten slot would show in the start
        // pointer compared below.
        R_RegisterModule(again, R_ModulesTest_Log<'z', 's'>, R_ModulesTest_Log<'z', 'x'>,
                         R_ModulesTest_Log<'z', 'n'>, nullptr, nullptr);
    });
    EXPECT_NE(printed.find("R_RegisterModule: module \"b\" registered twice\n"), std::string::npos) << printed;
    EXPECT_EQ(r_modules[1].start, before.start);
    EXPECT_EQ(r_modules[3].name, nullptr);
}

TEST_F(RenderModules, TheTwentyFirstRegistrationIsFatal)
{
    // The statement runs in a child process, so neither the exit nor the filled registry reaches
    // the other tests. The pattern is matched against the child's stderr, descriptor 2.
    EXPECT_EXIT(
        {
            terminal_fd = 2;
            static char names[21][4];
            for (int i = 0; i < 21; ++i) {
                // Names run from "A" to "U" (i = 20). They must differ, or the duplicate refusal
                // would come before the slots run out; the zeroed static array ends each string.
                names[i][0] = char('A' + i);
                R_RegisterModule(names[i], R_ModulesTest_Log<'a', 's'>, R_ModulesTest_Log<'a', 'x'>,
                                 R_ModulesTest_Log<'a', 'n'>, nullptr, nullptr);
            }
        },
        testing::ExitedWithCode(1), "R_RegisterModule: ran out of renderer module slots \\(20\\)");
}

TEST_F(RenderModules, StartAndShutdownWalkInSlotOrderAndBack)
{
    RegisterThree();
    R_StartModules();
    EXPECT_EQ(Log(), "as bs cs ");
    // A second start reports each active module and calls no start callback again.
    const std::string printed = Capture_Printed(R_StartModules);
    EXPECT_EQ(Log(), "");
    for (const char *name : {"a", "b", "c"})
        EXPECT_NE(printed.find("R_StartModules: module \"" + std::string(name) + "\" already active\n"),
                  std::string::npos)
            << printed;
    R_Modules_Shutdown();
    EXPECT_EQ(Log(), "cx bx ax ");
    R_Modules_Shutdown();
    EXPECT_EQ(Log(), "");
}

TEST_F(RenderModules, NothingStartedNothingShutsDown)
{
    RegisterThree();
    R_Modules_Shutdown();
    R_Modules_NewMap();
    R_Modules_DeviceLost();
    EXPECT_EQ(Log(), "");
}

// Only active modules hear of a new map and of the device; null hooks and
// null callbacks are skipped.
TEST_F(RenderModules, NotificationsReachActiveModulesOnly)
{
    RegisterThree();
    // Takes slot 3 with every callback null, so each walk below that reaches it must skip the
    // missing call.
    R_RegisterModule("quiet", nullptr, nullptr, nullptr, nullptr, nullptr);
    R_StartModules();
    // Drops the start events so that the next check sees only the new map.
    Log();
    r_modules[0].active = 0;               // as if a stops: it hears nothing more
    R_Modules_NewMap();
    EXPECT_EQ(Log(), "bn cn ");
    R_Modules_DeviceLost();
    R_Modules_DeviceRestored();
    EXPECT_EQ(Log(), "bl br ");
    // Module a was marked inactive by hand, so no "ax" follows.
    R_Modules_Shutdown();
    EXPECT_EQ(Log(), "cx bx ");
}

TEST_F(RenderModules, NewMapsCountTheLoadSequenceFromOneTo199)
{
    // The counter wraps from 199 to 1, passing over 0.
    const struct { int before, after; } cases[] = {{1, 2}, {198, 199}, {199, 1}};
    for (const auto &c : cases) {
        r_skinframe_loadsequence = c.before;
        R_Modules_NewMap();
        EXPECT_EQ(r_skinframe_loadsequence, c.after) << c.before;
    }
}

}  // namespace

// The host's start-up order, Palette_Init, the renderer's chain, then the
// client's initialisation, fills the slots in the order of the table.
TEST(RenderModulesStartUp, TheHostsStartUpFillsTheSlotsInTheirOrder)
{
    const enginestate_guard_t engine_state;
    const tempgame_t game{"rmodules"};
    // Slots are compared from the first one, so leftovers from other tests must go before start-up
    // registers anything.
    std::fill(std::begin(r_modules), std::end(r_modules), render_module_t{});
    host.videostarted = 1;
    Mod_Init();
    for (cvar_t *var : {&developer, &cszh_progcrc, &cszh_progsize, &sv_fixedframeratesingleplayer})
        Cvar_RegisterVariable(var);
    Capture_Printed([] {
        Palette_Init();
        R_Renderer_Init();
        CL_Init();
    });
    const std::vector<std::string> expected = {
        "Palette", "GL_Backend", "R_Textures", "GL_Main", "GL_Draw", "R_Shadow", "R_Sky", "sbar", "R_Particles",
        "R_Explosions", "R_LightningBeams", "Models", "cl_meshentities", "CL_Video"};
    std::vector<std::string> names;
    // Array order is slot order, and unused slots have a null name. Comparing the whole list
    // catches a missing, extra or moved module.
    for (const render_module_t &m : r_modules)
        if (m.name)
            names.emplace_back(m.name);
    EXPECT_EQ(names, expected);
}
