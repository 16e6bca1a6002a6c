// cl_timerefresh_test.cpp - timerefresh turns the view once around where it
// stands over its 128 frames.
#include <gtest/gtest.h>

#include <string>

#include "client/cl_main.h"
#include "core/cmd.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "core/zone.h"
#include "fixtures/tempgame_fixture.h"
#include "render/gl_rmain.h"

namespace {

TEST(CLTimeRefresh, TurnsTheViewInPlace)
{
    enginestate_guard_t engine_state;
    tempgame_t game("cltimerefresh");
    CL_Init();
    r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);   // the screen update's frame data
    const render_view_t saved = r_refdef.view;
    Mat4_CreateFromOriginAnglesScale(&r_refdef.view.camera_matrix, 10, 20, 30, 45, 0, 15, 1);
    r_refdef.view.quality = 0.5f;
    const std::string printed =
        Capture_Printed([] { Cmd_ExecuteString("timerefresh", CMD_SRC_CONSOLE, false); });
    EXPECT_NE(printed.find(" seconds ("), std::string::npos) << printed;
    // The last frame faces 127/128 of a turn, level, from the same origin.
    mat4_t last;
    Mat4_CreateFromOriginAnglesScale(&last, 10, 20, 30, 0, 127 * 360.0f / 128, 0, 1);
    for (int row = 0; row < 4; row++)
        for (int column = 0; column < 4; column++)
            EXPECT_FLOAT_EQ(r_refdef.view.camera_matrix.m[row][column], last.m[row][column]) << row << " " << column;
    EXPECT_EQ(r_refdef.view.quality, 1);
    r_refdef.view = saved;
}

} // namespace
