// The client program's 2D polygons on a real GL context: a fan drawn at
// once through the 2D layer colours the pixels it covers and no others.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>
#include <string>

#include "client/client.h"
#include "client/csprogs.h"
#include "client/csprogs_polygons.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "fixtures/client_world.h"
#include "fixtures/console_capture.h"
#include "fixtures/csprogs_fixture.h"
#include "fixtures/draw2d_fixture.h"
#include "fixtures/svbuiltin_caller.h"
#include "fixtures/tempgame_fixture.h"
#include "vm/prvm_builtins.h"
#include "world/world.h"

namespace {

constexpr int POLY_SIZE = 64;
// Allowed difference per 8-bit channel, since a colour of 0.5 falls between 127 and 128 and may be
// rounded either way.
constexpr int POLY_TOLERANCE = 2;

// Combines a real GL window with a client program loaded from disk the way a server announces it,
// so polygons go from the builtins to actual pixels.
class CLVMPolygonsGL : public Draw2DTest {
protected:
    CLVMPolygonsGL() : Draw2DTest(POLY_SIZE, POLY_SIZE) {}
    // Optional so that the game folder can be created after the window and removed before it.
    std::optional<tempgame_t> game;
    prvm_prog_t *prog = CL_VM_Prog();

    void SetUp() override
    {
        Draw2DTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // checked here before going on without a window.
        if (HasFatalFailure())
            return;
        game.emplace("clvmpolygons", false);
        ClientWorld_Start();
        ClientWorld_Connect(PROTOCOL_TOLVAVX);
        const float mins[3] = {-4096, -4096, -4096}, maxs[3] = {4096, 4096, 4096};
        World_SetSize(&cl.world, "", mins, maxs, nullptr);
        host.framecount = 3;
        csprogsfixture_options_t options;
        // Declares the builtins in the program so that svcaller_t can call them by name.
        options.declare = [](progs_assembler_t &p) { SVCall_Declare(p, clvm_builtin_slots); };
        const progs_file_t file = CSProgsFixture_Program(options);
        CSProgsFixture_Write(game->root() / "basedir" / "base", "csprogs.dat", file);
        FS_Rescan();
        // The checksum and size are taken from the same bytes that were written, so that the
        // announcement matches the file on disk.
        CSProgsFixture_Announce(CSProgsFixture_CRC(file), int(file.bytes.size()));
        Capture_Printed([] { CL_VM_Init(); });
        ASSERT_EQ(prog->loaded, 1);
    }
    void TearDown() override
    {
        // Undone in the reverse order of SetUp: the program, the models, the game folder, then the
        // window. This also runs after an early return from SetUp, when resetting the empty game
        // does nothing.
        Capture_Printed([] { CL_VM_Shutdown(); });
        ClientWorld_ForgetModels();
        game.reset();
        Draw2DTest::TearDown();
    }
};

TEST_F(CLVMPolygonsGL, ATwoDimensionalFanColoursThePixelsItCovers)
{
    svcaller_t vm(prog, clvm_builtin_slots);
    ClearWindow();
    // The last argument selects the 2D layer with 1; the 3D test below passes 0.
    vm.Call("VM_CL_R_PolygonBegin", {SVCall_Int(vm.String("")), SVCall_Float(0), SVCall_Float(1)});
    // A pentagon: a square 8..40 with its top edge raised to a point at 24, 0.
    const float corners[][2] = {{8, 8}, {24, 0}, {40, 8}, {40, 40}, {8, 40}};
    for (const auto &c : corners)
        vm.Call("VM_CL_R_PolygonVertex", {SVCall_Vector(c[0], c[1], 0), SVCall_Vector(0, 0, 0),
                                          SVCall_Vector(1, 0.5f, 0), SVCall_Float(1)});
    EXPECT_EQ(vm.Call("VM_CL_R_PolygonEnd", {}), "");
    EXPECT_EQ(prog->polygons->num_triangles, 0) << "drawn at once, not queued";
    const std::vector<std::uint8_t> frame = ReadPixelsBGRA();
    // Channels are in BGR order, so the colour 1, 0.5, 0 reads back as 0, 128, 255. The probe at
    // 9, 2 lies just above the slanted edge, which is at y 7.5 there, and would be coloured if the
    // fan filled its bounding box.
    const struct {
        int x, y;
        int bgr[3];
    } probes[] = {
        {24, 24, {0, 128, 255}}, {10, 38, {0, 128, 255}}, {24, 4, {0, 128, 255}},   // inside
        {4, 4, {0, 0, 0}}, {50, 24, {0, 0, 0}}, {24, 50, {0, 0, 0}}, {9, 2, {0, 0, 0}},   // outside
    };
    for (const auto &p : probes) {
        SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
        const std::uint8_t *pixel = Pixel(frame, p.x, p.y);
        for (int c = 0; c < 3; ++c)
            EXPECT_LE(std::abs(int(pixel[c]) - p.bgr[c]), POLY_TOLERANCE) << "channel " << c;
    }
}

} // namespace

namespace {

// The index counts and types of the element draws recorded.
std::vector<std::pair<int, int>> CLVMPolygons_Draws()
{
    std::vector<std::pair<int, int>> draws;
    for (const std::string &call : GLRecord_Calls()) {
        // The prefix includes the bracket, so longer names that begin the same way do not match.
        const bool range = call.rfind("glDrawRangeElements(", 0) == 0;
        if (!range && call.rfind("glDrawElements(", 0) != 0)
            continue;
        std::vector<int> values;
        // Splits the text after the bracket at the commas. atoi stops at a closing bracket and
        // turns words into 0, so the count and type have to be recorded as numbers.
        std::istringstream args(call.substr(call.find('(') + 1));
        for (std::string arg; std::getline(args, arg, ',');)
            values.push_back(std::atoi(arg.c_str()));
        // glDrawRangeElements has start and end before its count, so the count is argument 3 there
        // and argument 1 in glDrawElements. The type follows it in both.
        const std::size_t at = range ? 3 : 1;
        draws.emplace_back(values.at(at), values.at(at + 1));
    }
    return draws;
}

// Queued 3D polygons draw with the next render, as 16-bit indices, and are
// gone from the one after.
TEST_F(CLVMPolygonsGL, ThreeDimensionalPolygonsDrawWithTheNextRenderOnly)
{
    svcaller_t vm(prog, clvm_builtin_slots);
    const float corners[][2] = {{8, 8}, {40, 8}, {40, 40}, {8, 40}};
    // The loop value goes into the first coordinate, giving two parallel squares at x -40 and -20.
    for (float z : {-40.0f, -20.0f}) {
        vm.Call("VM_CL_R_PolygonBegin", {SVCall_Int(vm.String("")), SVCall_Float(0), SVCall_Float(0)});
        for (const auto &c : corners)
            vm.Call("VM_CL_R_PolygonVertex", {SVCall_Vector(z, c[0], c[1]), SVCall_Vector(0, 0, 0),
                                              SVCall_Vector(1, 1, 1), SVCall_Float(1)});
        vm.Call("VM_CL_R_PolygonEnd", {});
    }
    // Each four-cornered fan makes two triangles, and nothing is drawn yet.
    ASSERT_EQ(prog->polygons->num_triangles, 4);
    // The program's view: the whole window at 90 degrees (VF_SIZE, VF_FOV).
    vm.Call("VM_CL_R_ClearScene", {});
    vm.Call("VM_CL_R_SetView", {SVCall_Float(4), SVCall_Vector(POLY_SIZE, POLY_SIZE, 0)});
    vm.Call("VM_CL_R_SetView", {SVCall_Float(8), SVCall_Vector(90, 90, 0)});
    for (int render = 0; render < 2; ++render) {
        SCOPED_TRACE(render);
        // Recording covers the render alone, so draws made by the setup calls are not counted.
        GLRecord_Start();
        vm.Call("VM_CL_R_RenderScene", {});
        GLRecord_Stop();
        // Summed over all draws, so it does not matter whether the squares are drawn together or
        // one by one.
        int indices = 0;
        for (const auto &[count, type] : CLVMPolygons_Draws()) {
            indices += count;
            EXPECT_EQ(type, GL_UNSIGNED_SHORT);
        }
        // 4 triangles of 3 indices make 12. The second pass queues nothing new, so any index there
        // would be a leftover polygon.
        EXPECT_EQ(indices, render == 0 ? 12 : 0);
        GLRecord_Clear();
    }
}

} // namespace
