// The renderer's main module on Mesa (llvmpipe): what its start sets per
// render path, the built-in textures read back from the device, r_restart
// cycles that leave no GL name behind, and the frame's dynamic buffers.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/sys_shared.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/gl_context.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_textures.h"
#include "gfx/vid_gamma.h"
#include "render/r_bufferdata.h"
#include "render/r_builtintextures.h"
#include "render/r_framedata.h"
#include "render/r_modules.h"
#include "render/r_shadow.h"
#include "render/r_view.h"
#include "softrast/vxsoftrast.h"
#include "world/collision.h"

namespace {

using glistexture_t = GLboolean(APIENTRY *)(GLuint);

// The backend, the texture manager and the main module, registered as the
// start-up chain does and started through the registry.
class GLMain : public GLContextTest {
    enginestate_guard_t engine_state;
protected:
    // gtest runs this before each test body. The registrations come before the modules start,
    // because Start() goes through the registry they fill.
    void SetUp() override
    {
        GLContextTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so the failure has
        // to be asked for here before building on the context.
        if (HasFatalFailure())
            return;
        GLContext_RegisterRendererCore();
        R_Modules_RegisterCommands();
    }
    void TearDown() override
    {
        // The modules stop first, while the GL context that owns their textures and buffers still
        // exists; the base TearDown comes last.
        R_Modules_Shutdown();
        VXSOFTRAST_Shutdown();
        r_main_mempool = nullptr;
        GLContextTest::TearDown();
    }
    // The path is set before the modules start, since their start chooses its switches by it.
    // RP_SOFT also needs its rasteriser running by then. A failed rasteriser start leaves the
    // modules unstarted.
    void Start(int renderpath)
    {
        SetRenderPath(renderpath);
        if (renderpath == RP_SOFT) {
            StartSoftRasteriser();
            if (HasFatalFailure())
                return;
        }
        R_StartModules();
    }
    // A texture's level-0 pixels as B, G, R, A bytes; face 0..5 of a cube map.
    static std::vector<std::uint8_t> Pixels(const rtexture_t *texture, int face = -1)
    {
        // A cube map is bound as a whole but read one face at a time, so the bind target and the
        // glGetTexImage target differ for face 0..5.
        const GLenum target = face < 0 ? GL_TEXTURE_2D : GL_TEXTURE_CUBE_MAP;
        gl_entry.glBindTexture(target, texture->texnum);
        // Four bytes a pixel keep each row a multiple of four, so GL's default pack alignment adds
        // no padding and the buffer size is exact.
        std::vector<std::uint8_t> pixels(std::size_t(R_TextureWidth(texture)) * R_TextureHeight(texture) * 4);
        gl_entry.glGetTexImage(face < 0 ? GL_TEXTURE_2D : GLenum(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face), 0, GL_BGRA,
                               GL_UNSIGNED_BYTE, pixels.data());
        gl_entry.glBindTexture(target, 0);
        return pixels;
    }
    static std::vector<rtexture_t *> Builtins()
    {
        // The list is built from the globals at each call, so after a restart it gives the new
        // textures and not pointers kept from the cycle before.
        return {r_texture_blanknormalmap, r_texture_white, r_texture_grey128, r_texture_black, r_texture_notexture,
                r_texture_whitecube, r_texture_normalizationcube};
    }
};

// Four paths start and stop within one test, so each start has to set its switches anew over what
// the path before it left behind.
TEST_F(GLMain, StartSetsThePathsSwitches)
{
    // The driver decides this value, so it is asked for rather than written down; the table
    // expects it on RP_GL20 alone and a fixed 32 on the other paths.
    GLint mesaalignment = 0;
    gl_entry.glGetIntegerv(GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT, &mesaalignment);
    const struct { int path, combine, glsl, maps, fog, alignment; } cases[] = {
        {RP_GL11, 0, 0, 0, 1, 32},
        {RP_GL13, 1, 0, 0, 1, 32},
        {RP_GL20, 1, 1, 1, 0, mesaalignment},
        {RP_SOFT, 1, 1, 1, 0, 32},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        Start(c.path);
        EXPECT_EQ(r_textureunits.integer, vid.texunits);
        EXPECT_EQ(gl_combine.integer, c.combine);
        EXPECT_EQ(r_glsl.integer, c.glsl);
        EXPECT_EQ(r_loadswitches.loadnormalmap, c.maps);
        EXPECT_EQ(r_loadswitches.loadgloss, c.maps);
        EXPECT_EQ(r_loadswitches.loadfog, c.fog);
        EXPECT_EQ(r_uniformbufferalignment, c.alignment);
        EXPECT_NE(r_texture_white, nullptr);
        // Each path is stopped completely before the next one starts. The rasteriser's shutdown is
        // called for the GL paths too, where Start() did not start it.
        R_Modules_Shutdown();
        VXSOFTRAST_Shutdown();
    }
}

TEST_F(GLMain, BuiltinTexturesReadBackExactly)
{
    Start(RP_GL20);
    // Bytes are in B, G, R, A order. The blank normal map holds the direction (0, 0, 1) as 128 +
    // 127 * n: red and green 128, blue 255.
    const struct { rtexture_t *texture; const char *name; std::uint8_t bgra[4]; } solids[] = {
        {r_texture_blanknormalmap, "blankbump", {255, 128, 128, 255}},
        {r_texture_white, "blankwhite", {255, 255, 255, 255}},
        {r_texture_grey128, "blankgrey128", {128, 128, 128, 255}},
        {r_texture_black, "blankblack", {0, 0, 0, 255}},
    };
    for (const auto &s : solids) {
        SCOPED_TRACE(s.name);
        ASSERT_NE(s.texture, nullptr);
        EXPECT_STREQ(s.texture->identifier, s.name);
        EXPECT_TRUE(R_TextureFlags(s.texture) & TEXF_KEEP);
        // The vectors are compared with their sizes, so this also proves that the texture is a
        // single pixel.
        EXPECT_EQ(Pixels(s.texture), std::vector<std::uint8_t>(s.bgra, s.bgra + 4));
    }
    const std::vector<std::uint8_t> checker = Pixels(r_texture_notexture);
    ASSERT_EQ(checker.size(), 16u * 16 * 4);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            // Four squares of 8 by 8: at (0, 0) both tests are true, so the value is 64; at x = 8,
            // y = 0 they differ, so it is 128.
            const std::uint8_t v = (y < 8) != (x < 8) ? 128 : 64;
            const std::uint8_t *p = &checker[std::size_t(y * 16 + x) * 4];
            ASSERT_EQ(std::vector<std::uint8_t>(p, p + 4), (std::vector<std::uint8_t>{v, v, v, 255})) << x << " " << y;
        }
    for (int face = 0; face < 6; ++face) {
        // Four bytes for a face mean that each side of the white cube is one pixel.
        EXPECT_EQ(Pixels(r_texture_whitecube, face), std::vector<std::uint8_t>(4, 255)) << face;
        const std::vector<std::uint8_t> normals = Pixels(r_texture_normalizationcube, face);
        ASSERT_EQ(normals.size(), 64u * 64 * 4);
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x) {
                // The device's face orientation, worked out apart from the module's table.
                const float s = (x + 0.5f) / 32 - 1, t = (y + 0.5f) / 32 - 1;
                // The unnormalised direction through the texel's centre. Worked for face 0, x = 0,
                // y = 0: s = t = -0.984375, d = (1, 0.984375, 0.984375), length about 1.714, which
                // gives the bytes B 200, G 200, R 202.
                float d[3] = {};
                // Faces come in pairs of positive and negative x, y and z, so face / 2 is the axis
                // and an odd face points the negative way. The face's own axis has length 1 and s
                // and t fill the other two.
                const int axis = face / 2;
                const float sign = face % 2 ? -1.0f : 1.0f;
                d[axis] = sign;
                if (axis == 0) { d[1] = -t; d[2] = -s * sign; }
                if (axis == 1) { d[0] = s; d[2] = t * sign; }
                if (axis == 2) { d[0] = s * sign; d[1] = -t; }
                const float length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
                const std::uint8_t *p = &normals[std::size_t(y * 64 + x) * 4];
                // Component c sits at byte 2 - c, since x is stored in red and the bytes run B, G,
                // R. The cast cuts the fraction off rather than rounding, and the value stays
                // within 1..255.
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(p[2 - c], std::uint8_t(128 + 127 * d[c] / length)) << face << " " << x << " " << y;
                ASSERT_EQ(p[3], 255);
            }
    }
}

// Start() is not used because the flag has to change between choosing the path and starting the
// modules, which is when the cubes would be made.
TEST_F(GLMain, WithoutCubeMapsBothCubesStayNone)
{
    SetRenderPath(RP_GL20);
    vid.support.arb_texture_cube_map = 0;
    R_StartModules();
    EXPECT_EQ(r_texture_whitecube, nullptr);
    EXPECT_EQ(r_texture_normalizationcube, nullptr);
    EXPECT_NE(r_texture_notexture, nullptr);
}

// Twenty restarts: the renderer's pool is back at its size after each, and
// once the renderer stops, no texture, buffer or query name of any cycle is
// left (GL hands freed names out again, so they are checked at the end).
TEST_F(GLMain, RestartsLeaveNoGLNameBehind)
{
    const auto istexture = reinterpret_cast<glistexture_t>(SDL_GL_GetProcAddress("glIsTexture"));
    ASSERT_NE(istexture, nullptr);
    Start(RP_GL20);
    // The baseline is taken after a complete start, so each restart must free exactly as much from
    // the pool as it allocates again.
    const std::size_t poolsize = r_main_mempool->totalsize;
    std::vector<GLuint> textures, buffers, queries;
    for (int cycle = 0; cycle < 20; ++cycle) {
        SCOPED_TRACE(cycle);
        // Names are noted before the restart, while the texture records are still there to read.
        for (const rtexture_t *t : Builtins())
            textures.push_back(t->texnum);
        const unsigned char data[256] = {};
        int offset = 0;
        // One store of each kind makes sure that every kind has a GL buffer in this cycle for the
        // restart to delete.
        for (int kind = 0; kind < R_BUFFERDATA_COUNT; ++kind)
            buffers.push_back(R_BufferData_Store(sizeof(data), data, r_bufferdata_kind_t(kind), &offset)->bufferobject);
        // Gives the restart frame memory to release; r_framedata_mem is checked for null
        // afterwards.
        R_FrameData_BeginFrame();
        R_FrameData_Allocate(1000);
        // The test makes the query names itself and sets maxqueries to match, so the module sees
        // them as its own and has to delete them on restart.
        gl_entry.glGenQueries(3, r_occlusionqueries.queries);
        r_occlusionqueries.maxqueries = 3;
        queries.insert(queries.end(), r_occlusionqueries.queries, r_occlusionqueries.queries + 3);
        const std::string printed =
            Capture_Printed([] { Cmd_ExecuteString("r_restart", CMD_SRC_CONSOLE, false); });
        EXPECT_NE(printed.find("restarting renderer\n"), std::string::npos) << printed;
        EXPECT_EQ(r_occlusionqueries.maxqueries, 0);
        EXPECT_EQ(r_framedata_mem, nullptr);
        EXPECT_EQ(r_main_mempool->totalsize, poolsize);
    }
    // The last restart left a live set of textures that may carry names noted earlier, so the name
    // checks are valid only after this stop.
    R_Modules_Shutdown();
    for (GLuint name : textures)
        EXPECT_FALSE(istexture(name)) << name;
    for (GLuint name : buffers)
        EXPECT_FALSE(gl_entry.glIsBuffer(name)) << name;
    for (GLuint name : queries)
        EXPECT_FALSE(gl_entry.glIsQuery(name)) << name;
}

class GLBufferData : public GLMain {
protected:
    void SetUp() override
    {
        GLMain::SetUp();
        if (!HasFatalFailure())
            Start(RP_GL20);
    }
    static r_bufferdata_block_t *Newest(r_bufferdata_kind_t kind)
    {
        // The newest block heads the chain of the current set and kind. It is null until the set's
        // first store of that kind, and its next leads to a block that was grown out of.
        return r_bufferdata_buffer[r_bufferdata_cycle][kind];
    }
};

TEST_F(GLBufferData, StoresArePaddedAndReadBack)
{
    // Set after the start, which writes this variable itself, so that the padding expected below
    // does not depend on the driver.
    r_uniformbufferalignment = 256;
    // A store advances by its size rounded up to 16, or to the alignment for uniforms: 20 becomes
    // 32, 16 stays 16, and a single uniform byte takes 256.
    const struct { r_bufferdata_kind_t kind; std::size_t size, advance; } cases[] = {
        {R_BUFFERDATA_VERTEX, 20, 32}, {R_BUFFERDATA_VERTEX, 16, 16}, {R_BUFFERDATA_UNIFORM, 1, 256},
        {R_BUFFERDATA_INDEX16, 6, 16}, {R_BUFFERDATA_INDEX32, 12, 16},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.kind));
        std::vector<std::uint8_t> data(c.size);
        // The size is part of the pattern, so the two vertex stores hold different bytes and one
        // cannot pass for the other.
        for (std::size_t i = 0; i < c.size; ++i)
            data[i] = std::uint8_t(i * 7 + c.size);
        // No block exists before a kind's first store, which counts as position 0. The second
        // vertex store therefore expects offset 32.
        const std::size_t before = Newest(c.kind) ? Newest(c.kind)->current : 0;
        int offset = -1;
        r_meshbuffer_t *buffer = R_BufferData_Store(c.size, data.data(), c.kind, &offset);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(std::size_t(offset), before);
        EXPECT_EQ(Newest(c.kind)->current - before, c.advance);
        const std::vector<std::uint8_t> device = GLBuffer_Read(buffer);
        // Asserted, not expected, because the iterators below would run past the end of a shorter
        // buffer.
        ASSERT_GE(device.size(), std::size_t(offset) + c.size);
        EXPECT_EQ(std::vector<std::uint8_t>(device.begin() + offset, device.begin() + offset + long(c.size)), data);
    }
    // The two vertex stores together, 32 + 16, with padding counted; the size counter gives the
    // whole 4 MB block.
    EXPECT_EQ(r_refdef.counters[R_COUNTER_BUFFERDATACURRENT_VERTEX], 48);
    EXPECT_EQ(r_refdef.counters[R_COUNTER_BUFFERDATASIZE_VERTEX], 4 * 1048576);
    EXPECT_STREQ(Newest(R_BUFFERDATA_UNIFORM)->buffer->name, "dynamicbufferuniform");
}

// The frame's first store into a buffer re-specifies its whole storage
// before the data goes in; later stores only add theirs.
TEST_F(GLBufferData, TheFirstStoreOfAFrameOrphansTheStorage)
{
    const unsigned char data[64] = {};
    int offset = 0;
    // Creates the buffer before recording starts, so the recorded glBufferData can only be the
    // re-specification and not the first allocation.
    R_BufferData_Store(sizeof(data), data, R_BUFFERDATA_VERTEX, &offset);
    R_BufferData_BeginFrame();
    R_BufferData_BeginFrame();
    R_BufferData_BeginFrame();             // back at the first set, emptied
    GLRecord_Start();
    R_BufferData_Store(sizeof(data), data, R_BUFFERDATA_VERTEX, &offset);
    R_BufferData_Store(sizeof(data), data, R_BUFFERDATA_VERTEX, &offset);
    GLRecord_Stop();
    std::vector<std::string> uploads;
    for (const std::string &call : GLRecord_Calls())
        if (call.rfind("glBuffer", 0) == 0)
            uploads.push_back(call);
    ASSERT_EQ(uploads.size(), 3u);
    // The full 4 * 1048576 bytes with a null pointer: storage is renewed without copying, so the
    // driver need not wait for draws that still use the old contents.
    EXPECT_EQ(uploads[0], "glBufferData(34962, 4194304, null, 35040)");
    EXPECT_EQ(uploads[1], "glBufferSubData(34962, 0, 64, ptr)");
    // The second store follows at 64, already a multiple of 16, with no new glBufferData, which
    // would have thrown away the first store's bytes.
    EXPECT_EQ(uploads[2], "glBufferSubData(34962, 64, 64, ptr)");
}

// Three sets in turn: frame 4 writes frame 1's buffer again; a buffer grown
// out of lives on until its set is in use again.
TEST_F(GLBufferData, SetsRotateAndGrownOutBuffersWaitForTheirSet)
{
    const unsigned char data[16] = {};
    int offset = 0;
    r_meshbuffer_t *first = R_BufferData_Store(sizeof(data), data, R_BUFFERDATA_VERTEX, &offset);
    const int firstset = r_bufferdata_cycle;
    // 5 MB do not fit the 4 MB block, so a larger one is made and the size variable doubles to 8.
    std::vector<std::uint8_t> big(5 * 1048576);
    r_meshbuffer_t *grown = R_BufferData_Store(big.size(), big.data(), R_BUFFERDATA_VERTEX, &offset);
    EXPECT_NE(grown, first);
    EXPECT_EQ(r_buffermegs_vertex.value, 8.0f);
    EXPECT_TRUE(r_buffermegs_vertex.flags & CVAR_SAVE);    // the grown size reaches config.cfg
    EXPECT_EQ(Newest(R_BUFFERDATA_VERTEX)->size, 8u * 1048576);
    // The old block is chained behind the new one, not freed, as draws of this frame may still
    // refer to its buffer.
    ASSERT_NE(Newest(R_BUFFERDATA_VERTEX)->next, nullptr);
    const GLuint oldname = first->bufferobject;
    // Two steps reach the other two sets, so the old buffer must still exist; the third step
    // returns to the first set and frees it.
    R_BufferData_BeginFrame();
    R_BufferData_BeginFrame();
    EXPECT_TRUE(gl_entry.glIsBuffer(oldname));
    R_BufferData_BeginFrame();
    EXPECT_EQ(r_bufferdata_cycle, firstset);
    EXPECT_EQ(Newest(R_BUFFERDATA_VERTEX)->buffer, grown);
    EXPECT_EQ(Newest(R_BUFFERDATA_VERTEX)->next, nullptr);
    EXPECT_FALSE(gl_entry.glIsBuffer(oldname));
    // The grown buffer is kept and filled from its start again, so growing happens once and not
    // every third frame.
    EXPECT_EQ(R_BufferData_Store(sizeof(data), data, R_BUFFERDATA_VERTEX, &offset), grown);
    EXPECT_EQ(offset, 0);
}

TEST_F(GLBufferData, SizeVariablesAreClamped)
{
    // The bounds are 0.25 and 256 megabytes, or 262144 and 268435456 bytes. A nan ends at the
    // lower bound, inf at the upper one.
    const struct { const char *megs; float after; std::size_t size; } cases[] = {
        {"0.1", 0.25f, 262144}, {"1000", 256, 268435456}, {"nan", 0.25f, 262144}, {"-1", 0.25f, 262144},
        {"inf", 256, 268435456},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.megs);
        // The size variable matters when a block is created, so the blocks of the case before are
        // freed to force a new one.
        R_BufferData_FreeAll();
        Cvar_SetQuick(&r_buffermegs_index16, c.megs);
        const unsigned char data[2] = {};
        int offset = 0;
        R_BufferData_Store(sizeof(data), data, R_BUFFERDATA_INDEX16, &offset);
        EXPECT_EQ(Newest(R_BUFFERDATA_INDEX16)->size, c.size);
        R_BufferData_Store(sizeof(data), data, R_BUFFERDATA_INDEX16, &offset);
        EXPECT_EQ(r_buffermegs_index16.value, c.after);
    }
}

// Without buffer objects the records exist and every store hands out none.
TEST_F(GLBufferData, WithoutBufferObjectsStoresGiveNone)
{
    vid.support.arb_vertex_buffer_object = 0;
    const unsigned char data[16] = {};
    int offset = -1;
    EXPECT_EQ(R_BufferData_Store(sizeof(data), data, R_BUFFERDATA_VERTEX, &offset), nullptr);
    // The offset started at -1, so 0 shows that it is written even when no buffer is returned.
    EXPECT_EQ(offset, 0);
    ASSERT_NE(Newest(R_BUFFERDATA_VERTEX), nullptr);
    // The position still advances by the padded size, just as it does with a real buffer.
    EXPECT_EQ(Newest(R_BUFFERDATA_VERTEX)->current, 16u);
}

// With gl_vbo 0 the backend keeps its vertices in memory: no dynamic buffer is made.
TEST_F(GLBufferData, WithoutVertexBuffersTheBackendStoresNothing)
{
    Cvar_SetQuick(&gl_vbo, "0");
    // Dynamic vertex buffers are asked for on purpose, so that gl_vbo 0 alone has to keep them
    // off.
    Cvar_SetQuick(&gl_vbo_dynamicvertex, "1");
    // Called after both variables are set, so that the backend takes up their new values before
    // vertices are prepared.
    R_Mesh_SetUseVBO();
    const float positions[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    R_Mesh_PrepareVertices_Generic_Arrays(3, positions, nullptr, nullptr);
    EXPECT_EQ(gl_state.vertexarray.buffer, nullptr);
    EXPECT_EQ(Newest(R_BUFFERDATA_VERTEX), nullptr);
}

// A store beyond the largest buffer is fatal; 2 GB once passed the fit test
// as a negative int.
TEST_F(GLBufferData, StoresBeyondTheLargestBufferAreFatal)
{
    // One byte more than 256 * 1048576, and 2 to the power 31, the first size that a 32-bit int
    // cannot hold.
    for (const std::size_t size : {std::size_t(268435457), std::size_t(2147483648u)}) {
        SCOPED_TRACE(size);
        // The statement runs in a child process, so its exit and its change of terminal_fd do not
        // reach this one. Descriptor 2 is standard error, where gtest looks for the message.
        EXPECT_EXIT(
            {
                terminal_fd = 2;
                int offset = 0;
                R_BufferData_Store(size, nullptr, R_BUFFERDATA_VERTEX, &offset);
            },
            testing::ExitedWithCode(1), "R_BufferData_Store: failed to create a new buffer of sufficient size");
    }
}

}  // namespace

namespace {

// The "gammaramps" texture: none while gamma is neutral, built once per
// gamma change, its pixels the video layer's ramps as bytes.
TEST_F(GLMain, GammaRampsAreRebuiltOncePerChange)
{
    Start(RP_GL20);
    const int savedtrivial = vid_gamma_trivial, savedserial = vid_gamma_serial;
    vid_gamma_trivial = 1;
    R_View_UpdateVariables();
    EXPECT_EQ(r_texture_gammaramps, nullptr);
    vid_gamma_trivial = 0;
    vid_gammastate = {.gamma = 0.5f, .contrast = 1, .brightness = 0};
    // Runs one update and returns how many texture uploads it made. Creation and refilling may use
    // different GL calls, so both are counted, and the record is cleared for the next count.
    const auto uploads = [] {
        GLRecord_Start();
        R_View_UpdateVariables();
        GLRecord_Stop();
        const int n = GLRecord_Count("glTexImage2D") + GLRecord_Count("glTexSubImage2D");
        GLRecord_Clear();
        return n;
    };
    ++vid_gamma_serial;
    EXPECT_EQ(uploads(), 1);
    ASSERT_NE(r_texture_gammaramps, nullptr);
    // The serial has not moved since the last update, so nothing is uploaded; raising it below
    // brings exactly one more upload.
    EXPECT_EQ(uploads(), 0);
    ++vid_gamma_serial;
    EXPECT_EQ(uploads(), 1);
    // Three ramps of 256 entries one after another, red first, so entry i of channel c is at c *
    // 256 + i, while the texture interleaves its channels.
    unsigned short ramps[3 * 256];
    VID_BuildGammaRamps(ramps, 256);
    const std::vector<std::uint8_t> pixels = Pixels(r_texture_gammaramps);
    ASSERT_EQ(pixels.size(), 256u * 4);
    // The 16-bit ramp values are scaled to bytes and rounded to nearest: 32768 gives 127.502, plus
    // 0.5 cut to 128.
    for (int i = 0; i < 256; ++i)
        for (int c = 0; c < 3; ++c)
            ASSERT_EQ(pixels[std::size_t(i) * 4 + 2 - c], std::uint8_t(ramps[c * 256 + i] * 255.0 / 65535 + 0.5))
                << i << " " << c;
    vid_gamma_trivial = savedtrivial;
    vid_gamma_serial = savedserial;
}

}  // namespace
