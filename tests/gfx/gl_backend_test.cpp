// The backend's lifecycle on Mesa: its start, the error check, the buffer-use
// flags, the shared element tables, and a restart that frees every buffer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cvar.h"
#include "core/host.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/gl_context.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_texunits.h"
#include "render/r_bufferdata.h"

namespace {

using GLBackend = GLBackendTest;

TEST_F(GLBackend, StartLeavesTheUnitUnknownSoTheFirstSelectionIsSent)
{
    for (const int path : {RP_GL11, RP_GL13, RP_GL20}) {
        SCOPED_TRACE(path);
        StartBackend(path);
        // The values each start must leave, whichever path ran before. A colour mask of 15 has the
        // bits of all four channels set.
        EXPECT_EQ(gl_state.active, 1);
        EXPECT_EQ(gl_state.culledface, GL_FRONT);
        EXPECT_EQ(gl_state.depthwrites, 1);
        EXPECT_EQ(gl_state.colormask, 15);
        EXPECT_EQ(gl_state.alpharef, 0.5f);
        GLRecord_Start();
        // The first selection is sent although unit 0 is GL's own default, because the cache does
        // not claim to know the unit. The second finds it cached. 33984 is GL_TEXTURE0.
        GL_SelectTextureUnit(0);
        GL_SelectTextureUnit(0);
        GLRecord_Stop();
        EXPECT_EQ(GLRecord_Calls(), std::vector<std::string>{"glActiveTexture(33984)"});
    }
    gl_backend_shutdown();
    EXPECT_EQ(gl_state.active, 0);
}

TEST_F(GLBackend, PrintCheckErrorTurnsParanoidOnAtTheNextFrame)
{
    Cvar_SetQuick(&gl_printcheckerror, "1");
    // Printing the checks needs gl_paranoid as well, so the frame start switches it on and says
    // so.
    EXPECT_EQ(Capture_Printed([] { R_Mesh_Start(); }),
              "WARNING: gl_printcheckerror is on but gl_paranoid is off, turning it on...\n");
    EXPECT_EQ(gl_paranoid.integer, 1);
    // Now every check prints its site, and nothing else while the device has no error.
    const std::string printed = Capture_Printed([] {
        R_Mesh_Start();
        GL_DepthFunc(GL_LESS);
    });
    // The warning belongs to the switch alone; with gl_paranoid already on, a second frame start
    // does not repeat it.
    EXPECT_EQ(printed.find("WARNING"), std::string::npos);
    // Matches only at position 0, so the output has to open with a check's site. The file name
    // looked for next comes from the GL_DepthFunc call.
    EXPECT_EQ(printed.rfind("CHECKGLERROR at ", 0), 0u) << printed;
    EXPECT_NE(printed.find("gl_backend_raster.cpp:"), std::string::npos) << printed;
    Cvar_SetQuick(&gl_printcheckerror, "0");
}

TEST_F(GLBackend, TheErrorCheckReportsTheDevicesErrorOnlyWhileParanoid)
{
    gl_entry.glEnable(0x1234);             // GL_INVALID_ENUM, left for the check
    GLRecord_Start();
    EXPECT_EQ(Capture_Printed([] { CHECKGLERROR; }), "");
    GLRecord_Stop();
    EXPECT_EQ(GLRecord_Calls(), std::vector<std::string>{});   // off: glGetError is not even called
    // The unread error is still pending in the device, so turning the variable on now lets the
    // next check find it.
    Cvar_SetQuick(&gl_paranoid, "1");
    // The expected site is the line directly below, so the check must stay on the very next line;
    // anything put between the two breaks the comparison.
    const int line = __LINE__ + 1;
    const std::string printed = Capture_Printed([] { CHECKGLERROR; });
    EXPECT_EQ(printed, "GL_INVALID_ENUM at " __FILE__ ":" + std::to_string(line) + "\n");
    // Reading the error cleared it, so a second check has nothing to report.
    EXPECT_EQ(Capture_Printed([] { CHECKGLERROR; }), "");
}

// Needs no context, since the code is passed in and not asked of the device. 1287 lies just past
// the named codes and shows the fallback, which prints the number.
TEST(GLPrintError, NamesEachCodeAndAnyOther)
{
    const struct {
        int code;
        const char *printed;
    } cases[] = {
        {1280, "GL_INVALID_ENUM at f.cpp:7\n"},
        {1281, "GL_INVALID_VALUE at f.cpp:7\n"},
        {1282, "GL_INVALID_OPERATION at f.cpp:7\n"},
        {1283, "GL_STACK_OVERFLOW at f.cpp:7\n"},
        {1284, "GL_STACK_UNDERFLOW at f.cpp:7\n"},
        {1285, "GL_OUT_OF_MEMORY at f.cpp:7\n"},
        {1286, "GL_INVALID_FRAMEBUFFER_OPERATION at f.cpp:7\n"},
        {1287, "GL UNKNOWN (1287) at f.cpp:7\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(Capture_Printed([&] { GL_PrintError(c.code, "f.cpp", 7); }), c.printed);
    }
}

TEST(GLBackendInactiveDeathTest, FrameStartAndTextureResetEndTheProgram)
{
    // Both operations run without a started backend; the guard covers the engine state this test
    // touches.
    const enginestate_guard_t engine_state;
    // Each call must end the process with status 1. GoogleTest runs it in a child process, so the
    // loop goes on to the second operation.
    for (void (*operation)() : {R_Mesh_Start, R_Mesh_ResetTextureState})
        EXPECT_EXIT(operation(), testing::ExitedWithCode(1), "");
}

TEST_F(GLBackend, BufferUseFlagsFollowThePathAndTheVariables)
{
    // On the desktop paths gl_vbo 2 leaves out static indices and 0 turns everything off, dynamic
    // buffers included. RP_GLES2 differs on both counts: 2 still allows static indices, and 0
    // leaves the dynamic flags to their own variables. The software path, a device without buffer
    // objects and an unknown path get none at all.
    const struct {
        int path;
        const char *vbo, *dynamicvertex, *dynamicindex;
        int support;
        int flags[4];                      // static vertex, static index, dynamic vertex, dynamic index
    } cases[] = {
        {RP_GL20, "3", "0", "0", 1, {1, 1, 0, 0}},
        {RP_GL20, "2", "1", "1", 1, {1, 0, 1, 1}},
        {RP_GL11, "1", "0", "1", 1, {1, 1, 0, 1}},
        {RP_GL13, "0", "1", "1", 1, {0, 0, 0, 0}},
        {RP_GLES2, "0", "1", "1", 1, {0, 0, 1, 1}},
        {RP_GLES2, "2", "0", "0", 1, {1, 1, 0, 0}},
        {RP_SOFT, "3", "1", "1", 1, {0, 0, 0, 0}},
        {RP_GL20, "3", "1", "1", 0, {0, 0, 0, 0}},
        {4, "3", "1", "1", 1, {0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.path << " " << c.vbo << c.dynamicvertex << c.dynamicindex);
        Cvar_SetQuick(&gl_vbo, c.vbo);
        Cvar_SetQuick(&gl_vbo_dynamicvertex, c.dynamicvertex);
        Cvar_SetQuick(&gl_vbo_dynamicindex, c.dynamicindex);
        // Path and support are written straight into vid, as R_Mesh_SetUseVBO works from these
        // values and the variables; no restart is needed for each case.
        vid.renderpath = c.path;
        vid.support.arb_vertex_buffer_object = c.support;
        R_Mesh_SetUseVBO();
        const int flags[4] = {gl_state.usevbo_staticvertex, gl_state.usevbo_staticindex,
                              gl_state.usevbo_dynamicvertex, gl_state.usevbo_dynamicindex};
        EXPECT_EQ(std::vector<int>(flags, flags + 4), std::vector<int>(c.flags, c.flags + 4));
    }
}

TEST(GLBackendTables, FansAndQuadsEndWhereTheirLastTriangleDoes)
{
    // A fan turns around vertex 0: triangle i is 0, i + 1, i + 2. The last one, 0 256 257, is
    // triangle 255, so the table holds 256 triangles or 768 elements.
    EXPECT_EQ(std::vector<int>(polygon_fan_elements16.begin(), polygon_fan_elements16.begin() + 6),
              (std::vector<int>{0, 1, 2, 0, 2, 3}));
    EXPECT_EQ(std::vector<int>(polygon_fan_elements16.end() - 3, polygon_fan_elements16.end()),
              (std::vector<int>{0, 256, 257}));
    // Each quad takes four vertices and six elements. The last starts at vertex 508, which makes
    // 128 quads and again 768 elements.
    EXPECT_EQ(std::vector<int>(quad_elements16.end() - 6, quad_elements16.end()),
              (std::vector<int>{508, 509, 510, 508, 510, 511}));
    // The 32-bit tables must hold the same numbers, so that a draw may use either size.
    for (int i = 0; i < GL_SHARED_ELEMENTS; ++i) {
        ASSERT_EQ(polygon_fan_elements32[std::size_t(i)], polygon_fan_elements16[std::size_t(i)]);
        ASSERT_EQ(quad_elements32[std::size_t(i)], quad_elements16[std::size_t(i)]);
    }
}

// A restart in a live context deletes every buffer the backend made, those
// still held by their owners and the frame's dynamic ones alike.
TEST_F(GLBackend, AModuleRestartLoopLeavesNoBufferBehind)
{
    // With dynamic vertex buffers on, the store below makes a real buffer object, which the
    // shutdown then has to find as well.
    Cvar_SetQuick(&gl_vbo_dynamicvertex, "1");
    const float data[12] = {1, 2, 3};
    // Keeps the names of all rounds, so each shutdown is also checked against the earlier rounds'
    // buffers. GL may hand a freed name out again; that does no harm, as none may exist after a
    // shutdown.
    std::vector<GLuint> made;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        StartBackend(RP_GL20);
        const r_meshbuffer_t *buffers[3] = {
            R_Mesh_CreateMeshBuffer(data, sizeof(data), "static", false, false, false, false),
            R_Mesh_CreateMeshBuffer(data, sizeof(data), "index", true, false, false, true),
            R_Mesh_CreateMeshBuffer(data, sizeof(data), "uniform", false, true, true, false)};
        int offset = 0;
        const r_meshbuffer_t *dynamic = R_BufferData_Store(sizeof(data), data, R_BUFFERDATA_VERTEX, &offset);
        for (const r_meshbuffer_t *buffer : {buffers[0], buffers[1], buffers[2], dynamic}) {
            ASSERT_NE(buffer, nullptr);
            made.push_back(GLuint(buffer->bufferobject));
            EXPECT_TRUE(gl_entry.glIsBuffer(made.back()));
        }
        // Three buffers made directly and one behind the dynamic store. A count above 4 in a later
        // round would mean that the round before left some behind.
        EXPECT_EQ(r_meshbuffer_count, 4);
        // The buffers are left undestroyed on purpose, as the shutdown has to free them. Their
        // pointers are not used past this point, only the GL names.
        gl_backend_shutdown();
        EXPECT_EQ(r_meshbuffer_count, 0);
        for (GLuint name : made)
            EXPECT_FALSE(gl_entry.glIsBuffer(name)) << name;
    }
}

TEST_F(GLBackend, AFrameStartsAndEndsOnTheWindow)
{
    GLuint framebuffer = 0;
    gl_entry.glGenFramebuffers(1, &framebuffer);
    // The cache is set along with the device binding; if it still said 0, the frame start could
    // take the window for bound and send nothing.
    gl_state.framebuffer = int(framebuffer);   // as a render pass leaves it
    gl_entry.glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    R_Mesh_Start();
    // Starts at -1, so a query that wrote nothing would not pass for the window's 0.
    GLint bound = -1;
    gl_entry.glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
    EXPECT_EQ(bound, 0);
    EXPECT_EQ(gl_state.framebuffer, 0);
    gl_entry.glDeleteFramebuffers(1, &framebuffer);
    GLRecord_Start();
    R_Mesh_Finish();                       // already the window: nothing sent
    GL_Finish();
    GLRecord_Stop();
    EXPECT_EQ(GLRecord_Calls(), std::vector<std::string>{"glFinish()"});
}

}  // namespace
