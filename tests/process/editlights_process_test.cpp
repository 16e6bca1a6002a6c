// The light editor through the real binary: its commands as cmdlist lists
// them, and a script on the demo level that spawns a light, moves it and
// saves the map's light file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixtures/process_fixture.h"

namespace {

namespace fsys = std::filesystem;

// Runs the real binary once per test and checks what the light editor leaves behind: printed text
// in the first test, a saved file in the second. The class adds nothing to TolvaProcess; it gives
// these tests their own suite name, while Run and dir come from the base.
class EditLightsProcess : public TolvaProcess {};

TEST_F(EditLightsProcess, CmdlistNamesEveryCommandWithItsDescription)
{
    const process_result_t r = Run({"+cmdlist", "r_editlights", "+quit"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The lines are matched as one block, so order and wording both count. The closing total of 15
    // follows the last command directly, so a new command with this prefix needs its own line here
    // and a higher total.
    const std::string listing =
        "r_editlights_clear : removes all world lights (let there be darkness!)\n"
        "r_editlights_copyinfo : store a copy of all properties (except origin) of the selected light\n"
        "r_editlights_edit : changes a property on the selected light\n"
        "r_editlights_editall : changes a property on ALL lights at once (tip: use radiusscale and colorscale to "
        "alter these properties)\n"
        "r_editlights_help : prints documentation on console commands and variables in rtlight editing system\n"
        "r_editlights_importlightentitiesfrommap : load lights from .ent file or map entities (ignoring .rtlights "
        "or .lights file)\n"
        "r_editlights_importlightsfile : load lights from .lights file (ignoring .rtlights or .ent files and map "
        "entities)\n"
        "r_editlights_lock : lock selection to current light, if already locked - unlock\n"
        "r_editlights_pasteinfo : apply the stored properties onto the selected light (making it exactly identical "
        "except for origin)\n"
        "r_editlights_reload : reloads rtlights file (or imports from .lights file or .ent file or the map itself)\n"
        "r_editlights_remove : remove selected light\n"
        "r_editlights_save : save .rtlights file for current level\n"
        "r_editlights_spawn : creates a light with default properties (let there be light!)\n"
        "r_editlights_togglecorona : toggle on/off the corona option on the selected light\n"
        "r_editlights_toggleshadow : toggle on/off the shadow option on the selected light\n"
        "15 Commands beginning with \"r_editlights\"\n";
    EXPECT_NE(r.out.find(listing), std::string::npos) << r.out;
}

TEST_F(EditLightsProcess, AScriptSpawnsMovesAndSavesALight)
{
    // make run's game directory: the demo level and its game program.
    const fsys::path level = fsys::path(TOLVA_BINARY_DIR) / "run/base";
    // Checked before copying, since a recursive copy from a missing directory throws instead of
    // skipping.
    if (!fsys::exists(level / "maps/start.bsp"))
        GTEST_SKIP() << "the demo level is not built";
    // The source tree is copied second, so its file wins where both trees hold the same name;
    // without overwrite_existing such a duplicate would throw.
    for (const fsys::path &from : {level, fsys::path(TOLVA_SOURCE_DIR) / "run/base"})
        fsys::copy(from, fsys::path(dir.path()) / "base",
                   fsys::copy_options::recursive | fsys::copy_options::overwrite_existing);
    // The script is a single argument, split at its semicolons. The light must exist before
    // editall can move it, and the save must precede quit.
    const process_result_t r =
        Run({"+map", "start", "+defer", "3",
             "r_editlights 1; r_editlights_spawn; r_editlights_editall move 0 0 8; r_editlights_save; quit"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The move of 0 0 8 shows in the first three numbers. Comparing the whole file also proves
    // that exactly one light was saved.
    EXPECT_EQ(dir.Read("base/maps/start.rtlights"),
              "0.000000 0.000000 8.000000 200.000000 1.000000 1.000000 1.000000 0\n")
        << r.out;
}

} // namespace
