// The GL replay of the drawing benchmarks: captured calls made again with
// their arguments as they were, even those that pointed at the caller's
// stack, and the entry table put back however the capture ends.
#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/gl_context.h"
#include "fixtures/gl_replay.h"
#include "gfx/gl_entry.h"

namespace {

class GLReplay : public GLContextTest {};

std::array<float, 16> ModelviewMatrix()
{
    std::array<float, 16> m = {};
    gl_entry.glGetFloatv(GL_MODELVIEW_MATRIX, m.data());
    return m;
}

TEST_F(GLReplay, ReplayMakesTheCallsAgainWithTheArgumentsTheyHad)
{
    std::array<float, 16> matrix = {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 5, 6, 7, 1};
    const std::array<float, 16> captured = matrix;
    const glreplay_t replay = GLReplay_Capture([&] {
        gl_entry.glMatrixMode(GL_MODELVIEW);
        gl_entry.glLoadMatrixf(matrix.data());
        gl_entry.glClearColor(0, 1, 0, 1);
        gl_entry.glClear(GL_COLOR_BUFFER_BIT);
        gl_entry.glDrawArrays(GL_TRIANGLES, 0, 0);
    });
    EXPECT_EQ((replay.names), (std::vector<std::string>{"glMatrixMode", "glLoadMatrixf", "glClearColor", "glClear",
                                                         "glDrawArrays"}));
    EXPECT_EQ(GLReplay_Draws(replay), 1);
    // The matrix changes in the caller's array and on the device; the clear
    // colour too. The replay restores what was captured.
    matrix.fill(9);
    gl_entry.glLoadIdentity();
    gl_entry.glClearColor(1, 0, 0, 1);
    gl_entry.glClear(GL_COLOR_BUFFER_BIT);
    GLReplay_Run(replay);
    EXPECT_EQ(ModelviewMatrix(), captured);
    const std::vector<std::uint8_t> pixels = ReadPixelsBGRA();
    EXPECT_EQ((std::vector<int>{pixels[0], pixels[1], pixels[2]}), (std::vector<int>{0, 255, 0}));
}

TEST_F(GLReplay, AnAbortedCaptureLeavesTheEntryTableAsItWas)
{
    const gl_entry_t before = gl_entry;
    EXPECT_THROW(GLReplay_Capture([] {
                     gl_entry.glClear(GL_COLOR_BUFFER_BIT);
                     throw std::runtime_error("frame aborted");
                 }),
                 std::runtime_error);
    EXPECT_EQ(gl_entry.glClear, before.glClear);
    EXPECT_EQ(gl_entry.glLoadMatrixf, before.glLoadMatrixf);
    gl_entry.glClear(GL_COLOR_BUFFER_BIT);   // a call after it is not recorded anywhere
    const glreplay_t replay = GLReplay_Capture([] { gl_entry.glFlush(); });
    EXPECT_EQ(replay.names, (std::vector<std::string>{"glFlush"}));
}

}  // namespace
