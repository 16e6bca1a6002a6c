// Vertex arrays, buffer objects and the draw call on Mesa: what each request
// sends, the index-buffer choices of a draw, element checks, the scratch
// block, and the buffer statistics as golden text.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/cvar.h"
#include "core/host.h"
#include "fixtures/console_capture.h"
#include "fixtures/gl_context.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_mesh.h"
#include "render/r_bufferdata.h"

namespace {

using calls_t = std::vector<std::string>;
using GLMesh = GLBackendTest;

// Only calls made inside the action are returned, as text in order, so set-up belongs outside it.
// An empty list means that the state was already right or that the request was dropped.
calls_t GLMesh_Sent(const std::function<void()> &action)
{
    GLRecord_Start();
    action();
    GLRecord_Stop();
    return GLRecord_Calls();
}

// The recorded calls of the function named.
calls_t GLMesh_Only(const calls_t &calls, const std::string &name)
{
    // The added bracket makes the whole name match: glDrawRangeElements does not pick up a longer
    // name that begins with it.
    calls_t out;
    for (const std::string &call : calls)
        if (call.rfind(name + "(", 0) == 0)
            out.push_back(call);
    return out;
}

// One triangle, kept at namespace scope because the backend remembers the array addresses after
// the call that sets them. The positions take 36 bytes and the texture coordinates 24.
const float mesh_positions[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
const float mesh_colors[12] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
const float mesh_texcoords[6] = {0, 0, 1, 0, 0, 1};

TEST_F(GLMesh, TurningTheColourArrayOffSendsTheConstantColourOnce)
{
    // A null pointer turns the array off. Vertices then take the attribute's constant value, so
    // white has to be sent along with the disable; a second null request finds nothing to change.
    R_Mesh_ColorPointer(4, GL_FLOAT, 16, mesh_colors, nullptr, 0);
    EXPECT_EQ(GLMesh_Sent([] { R_Mesh_ColorPointer(4, GL_FLOAT, 16, nullptr, nullptr, 0); }),
              (calls_t{"glDisableVertexAttribArray(1)", "glVertexAttrib4f(1, 1, 1, 1, 1)"}));
    EXPECT_EQ(GLMesh_Sent([] { R_Mesh_ColorPointer(4, GL_FLOAT, 16, nullptr, nullptr, 0); }), calls_t{});
    // The same six values again: enabled, the pointer not sent again.
    EXPECT_EQ(GLMesh_Sent([] { R_Mesh_ColorPointer(4, GL_FLOAT, 16, mesh_colors, nullptr, 0); }),
              calls_t{"glEnableVertexAttribArray(1)"});
}

TEST_F(GLMesh, AStaticBufferIsIgnoredWhileStaticBuffersAreOff)
{
    r_vertexgeneric_t vertices[3] = {};
    // The four flags are index, uniform, dynamic and 16-bit index, in that order. All false makes
    // a static vertex buffer, which needs gl_vbo still on at this point.
    r_meshbuffer_t *buffer = R_Mesh_CreateMeshBuffer(vertices, sizeof(vertices), "v", false, false, false, false);
    ASSERT_NE(buffer, nullptr);
    Cvar_SetQuick(&gl_vbo, "0");
    // A changed cvar takes effect through this call, so each change in these tests is followed by
    // it.
    R_Mesh_SetUseVBO();
    R_Mesh_PrepareVertices_Generic(3, vertices, buffer, 0);
    // With static buffers off the arrays point into client memory, even though a valid buffer was
    // passed.
    EXPECT_EQ(gl_state.vertexarray.buffer, nullptr);
    EXPECT_EQ(gl_state.vertexarray.pointer, vertices);
    EXPECT_EQ(gl_state.units[0].texcoordarray.pointer, &vertices[0].texcoord2f);
    Cvar_SetQuick(&gl_vbo, "3");
    R_Mesh_SetUseVBO();
    // The offset given is added to each member's place in the vertex: the colour follows a 12-byte
    // position, hence 36 + 12 = 48. Nothing is drawn; only the recorded state is checked.
    R_Mesh_PrepareVertices_Generic(3, vertices, buffer, 36);
    EXPECT_EQ(gl_state.colorarray.buffer, buffer);
    EXPECT_EQ(gl_state.colorarray.bufferoffset, 36u + 12u);
    R_Mesh_DestroyMeshBuffer(buffer);
}

TEST_F(GLMesh, DynamicVerticesCopyOnlyTheGivenArrays)
{
    Cvar_SetQuick(&gl_vbo_dynamicvertex, "1");
    R_Mesh_SetUseVBO();
    // Opens the frame's dynamic storage, which the copies below are taken from.
    R_BufferData_BeginFrame();
    // The null colour takes no space in the buffer and leaves its array disabled, so the texture
    // coordinates come directly after the positions.
    R_Mesh_PrepareVertices_Generic_Arrays(3, mesh_positions, nullptr, mesh_texcoords);
    EXPECT_EQ(gl_state.colorarrayenabled, 0);
    ASSERT_NE(gl_state.vertexarray.buffer, nullptr);
    EXPECT_EQ(gl_state.vertexarray.bufferoffset, 0u);
    EXPECT_EQ(gl_state.units[0].texcoordarray.buffer, gl_state.vertexarray.buffer);
    EXPECT_EQ(gl_state.units[0].texcoordarray.bufferoffset, 48u);   // 36 bytes rounded up to 16
    // Reads the contents back from GL, which shows that the data arrived and not just that the
    // offsets look right. The ASSERT above keeps a null buffer from getting here.
    const std::vector<std::uint8_t> bytes = GLBuffer_Read(gl_state.vertexarray.buffer);
    EXPECT_EQ(std::memcmp(bytes.data(), mesh_positions, sizeof(mesh_positions)), 0);
    EXPECT_EQ(std::memcmp(bytes.data() + 48, mesh_texcoords, sizeof(mesh_texcoords)), 0);
    // Made with its storage, orphaned by the frame's first store, then two stores.
    EXPECT_EQ(r_refdef.counters[R_COUNTER_VERTEXBUFFERUPLOADCOUNT], 4);
}

TEST_F(GLMesh, TheScratchBlockGrowsAndNeverShrinks)
{
    // A generic vertex takes 36 bytes, so ten need 360.
    r_vertexgeneric_t *ten = R_Mesh_BeginGenericVertices(10);
    EXPECT_EQ(gl_state.scratchcapacity, 360u);
    EXPECT_TRUE(R_Mesh_EndGenericVertices());
    // Five need only 180 bytes, so the same block comes back at its old capacity.
    EXPECT_EQ(R_Mesh_BeginGenericVertices(5), ten);
    EXPECT_EQ(gl_state.scratchcapacity, 360u);
    EXPECT_TRUE(R_Mesh_EndGenericVertices());
    // Ending clears the scratch pointer, but the vertex array still points into the block, whose
    // contents must therefore last until the draw.
    EXPECT_EQ(gl_state.scratchgeneric, nullptr);
    EXPECT_EQ(gl_state.vertexarray.pointer, ten);
    // Mesh vertices are larger, 88 bytes each: five need 440, more than the 360 held, so the block
    // grows. Growing may move it, and ten is not used after this.
    R_Mesh_BeginMeshVertices(5);
    EXPECT_EQ(gl_state.scratchcapacity, 440u);
}

TEST_F(GLMesh, CountsTooSmallForATriangleDrawNothing)
{
    R_Mesh_PrepareVertices_Vertex3f(3, mesh_positions, nullptr, 0);
    // The inner check wants no GL call and the outer one no console text, first for two vertices
    // and then for zero triangles.
    EXPECT_EQ(Capture_Printed([] {
                  EXPECT_EQ(GLMesh_Sent([] {
                                R_Mesh_Draw(0, 2, 0, 1, nullptr, nullptr, 0, nullptr, nullptr, 0);
                                R_Mesh_Draw(0, 3, 0, 0, nullptr, nullptr, 0, nullptr, nullptr, 0);
                            }),
                            calls_t{});
              }),
              "");
    developer.integer = 1;                 // restored by the engine-state guard
    // A negative triangle count is reported in developer mode. Only the start of the line is
    // compared, because the pointers printed after it vary.
    const std::string printed =
        Capture_Printed([] { R_Mesh_Draw(0, 3, 0, -1, nullptr, nullptr, 0, nullptr, nullptr, 0); });
    EXPECT_EQ(printed.rfind("R_Mesh_Draw(0, 3, 0, -1, ", 0), 0u) << printed;
    // All three draws returned before the counters, unlike the refused draw of the paranoid test,
    // which is counted.
    EXPECT_EQ(r_refdef.counters[R_COUNTER_DRAWS], 0);
}

TEST_F(GLMesh, ParanoidDrawsRejectElementsOutsideTheirVertices)
{
    Cvar_SetQuick(&gl_paranoid, "1");
    R_Mesh_PrepareVertices_Vertex3f(3, mesh_positions, nullptr, 0);
    // First vertex 1 and three vertices allow the indices 1 to 3. The 4 is one too many; the
    // message's range gives 4 as its exclusive end.
    const int outside[3] = {1, 2, 4};
    const std::uint16_t first[3] = {1, 2, 3};
    // The list is narrowed to the draw call, so other state calls sent on the way do not matter.
    EXPECT_EQ(Capture_Printed([&] {
                  EXPECT_EQ(GLMesh_Only(GLMesh_Sent([&] {
                                            R_Mesh_Draw(1, 3, 0, 1, outside, nullptr, 0, nullptr, nullptr, 0);
                                        }),
                                        "glDrawRangeElements"),
                            calls_t{});
              }),
              "R_Mesh_Draw: invalid vertex index 4 (outside range 1 - 4) in element3i array\n");
    // The range sent is 1 to 1 + 3 - 1 = 3, with three indices of the 16-bit type.
    EXPECT_EQ(GLMesh_Only(GLMesh_Sent([&] { R_Mesh_Draw(1, 3, 0, 1, nullptr, nullptr, 0, first, nullptr, 0); }),
                          "glDrawRangeElements"),
              calls_t{"glDrawRangeElements(4, 1, 3, 3, 5123, ptr)"});
    EXPECT_EQ(r_refdef.counters[R_COUNTER_DRAWS], 2);   // counted even when refused
    // Three elements for each of the two draws, the refused one included.
    EXPECT_EQ(r_refdef.counters[R_COUNTER_DRAWS_ELEMENTS], 6);
}

TEST_F(GLMesh, IndexBuffersOfPartsOfAMeshAreBypassedAtVbo3)
{
    // Two triangles of 16-bit indices. The second starts at element 3, which is byte 6 of the
    // buffer.
    const std::uint16_t elements[6] = {0, 1, 2, 0, 1, 2};
    r_meshbuffer_t *index = R_Mesh_CreateMeshBuffer(elements, sizeof(elements), "i", true, false, false, true);
    ASSERT_NE(index, nullptr);
    R_Mesh_PrepareVertices_Vertex3f(3, mesh_positions, nullptr, 0);
    // At 3 the buffer serves a draw from triangle 0, where null is offset 0, but not one from
    // triangle 1; at 1 it serves both; at 2 the client array is used even from triangle 0. Before
    // a client pointer is sent the buffer must be unbound, or GL would take the pointer as an
    // offset.
    const struct {
        const char *vbo;
        int firsttriangle;
        calls_t sent;
    } cases[] = {
        {"3", 0, {"glDrawRangeElements(4, 0, 2, 3, 5123, null)"}},
        {"3", 1, {"glBindBuffer(34963, 0)", "glDrawRangeElements(4, 0, 2, 3, 5123, ptr)"}},
        {"1", 1, {"glDrawRangeElements(4, 0, 2, 3, 5123, ptr)"}},   // the buffer at byte offset 6
        {"2", 0, {"glBindBuffer(34963, 0)", "glDrawRangeElements(4, 0, 2, 3, 5123, ptr)"}},
    };
    // Bound beforehand, so that a draw using the buffer sends no bind and one bypassing it shows
    // the unbind.
    GL_BindElementBuffer(index->bufferobject);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "gl_vbo " << c.vbo << " first " << c.firsttriangle);
        Cvar_SetQuick(&gl_vbo, c.vbo);
        R_Mesh_SetUseVBO();
        EXPECT_EQ(GLMesh_Sent([&] { R_Mesh_Draw(0, 3, c.firsttriangle, 1, nullptr, nullptr, 0, elements, index, 0); }),
                  c.sent);
        // Some cases leave nothing bound; binding again gives the next one the same start.
        GL_BindElementBuffer(index->bufferobject);
    }
    EXPECT_EQ(gl_entry.glGetError(), GLenum(GL_NO_ERROR));
    R_Mesh_DestroyMeshBuffer(index);
}

TEST_F(GLMesh, BufferCreationFollowsSupportAndTheStaticFlags)
{
    Cvar_SetQuick(&gl_vbo, "0");
    R_Mesh_SetUseVBO();
    // Static buffers are refused with gl_vbo 0, while the dynamic one below is still made.
    EXPECT_EQ(R_Mesh_CreateMeshBuffer(mesh_positions, 36, "s", false, false, false, false), nullptr);
    r_meshbuffer_t *dynamic = R_Mesh_CreateMeshBuffer(mesh_positions, 36, "d", false, false, true, false);
    ASSERT_NE(dynamic, nullptr);
    // The refused request is not counted.
    EXPECT_EQ(r_meshbuffer_count, 1);
    // A uniform buffer also needs the extension, so without it the request gives null even though
    // it is dynamic.
    vid.support.arb_uniform_buffer_object = 0;
    EXPECT_EQ(R_Mesh_CreateMeshBuffer(mesh_positions, 36, "u", false, true, true, false), nullptr);
    std::string longname(200, 'n');
    // Null data reserves the size without filling it. Of the 200-character name the first 127 are
    // kept.
    r_meshbuffer_t *named = R_Mesh_CreateMeshBuffer(nullptr, 4, longname.c_str(), true, false, true, false);
    EXPECT_EQ(std::string(named->name), longname.substr(0, 127));
    R_Mesh_DestroyMeshBuffer(named);
    R_Mesh_DestroyMeshBuffer(dynamic);
    // Destroying null is accepted and leaves the count alone, so it ends at 0 after the two real
    // ones.
    R_Mesh_DestroyMeshBuffer(nullptr);
    EXPECT_EQ(r_meshbuffer_count, 0);
}

TEST_F(GLMesh, DestroyingTheBoundElementBufferLetsAReusedNameBeBound)
{
    r_meshbuffer_t *first = R_Mesh_CreateMeshBuffer(nullptr, 12, "a", true, false, true, false);
    const int name = first->bufferobject;
    // Making an index buffer leaves it bound, and gl_state records that.
    EXPECT_EQ(gl_state.elementbuffer, name);
    R_Mesh_DestroyMeshBuffer(first);
    // The record has to be cleared with the buffer. If it kept the old name, binding a new buffer
    // of that name would look redundant and be skipped, leaving GL without it.
    EXPECT_EQ(gl_state.elementbuffer, 0);
    // Mesa does not hand the name out again at once; a buffer made under it
    // is bound as GL would hand it out.
    EXPECT_EQ(GLMesh_Sent([&] { GL_BindElementBuffer(name); }),
              calls_t{"glBindBuffer(34963, " + std::to_string(name) + ")"});
    // Unbound through the backend first, because the raw delete below does not touch gl_state.
    GL_BindElementBuffer(0);
    const GLuint made = GLuint(name);
    gl_entry.glDeleteBuffers(1, &made);
}

TEST_F(GLMesh, BufferStatisticsPrintEachBufferAndTheTotals)
{
    EXPECT_EQ(Capture_Printed([] { R_Mesh_PrintMeshBufferStats(true); }),
              "0 16bit indexbuffers totalling 0 bytes (0.000 MB)\n"
              "0 32bit indexbuffers totalling 0 bytes (0.000 MB)\n"
              "0 vertexbuffers totalling 0 bytes (0.000 MB)\n"
              "0 uniformbuffers totalling 0 bytes (0.000 MB)\n"
              "combined 0 buffers totalling 0 bytes (0.000MB)\n");
    r_meshbuffer_t *buffers[5] = {
        R_Mesh_CreateMeshBuffer(nullptr, 1048576, "maps/a.bsp", false, false, false, false),
        R_Mesh_CreateMeshBuffer(nullptr, 600, "maps/a.bsp", true, false, false, true),
        R_Mesh_CreateMeshBuffer(nullptr, 1200, "progs/b.mdl", true, false, false, false),
        R_Mesh_CreateMeshBuffer(nullptr, 256, "uniforms", false, true, true, false),
        R_Mesh_CreateMeshBuffer(nullptr, 64, "particles", false, false, true, false)};
    R_Mesh_DestroyMeshBuffer(buffers[0]);   // its slot is left out
    // The new buffer takes the freed slot, which is why the listing shows it as #0 with 524288
    // bytes. Slot 4, emptied next, has no line.
    buffers[0] = R_Mesh_CreateMeshBuffer(nullptr, 524288, "maps/a.bsp", false, false, false, false);
    R_Mesh_DestroyMeshBuffer(buffers[4]);
    // Sum of the four left: 600 + 1200 + 524288 + 256 = 526344 bytes. A megabyte is 1048576 bytes,
    // so that prints as 0.502, and the 256 bytes round to 0.000.
    const std::string totals = "1 16bit indexbuffers totalling 600 bytes (0.001 MB)\n"
                               "1 32bit indexbuffers totalling 1200 bytes (0.001 MB)\n"
                               "1 vertexbuffers totalling 524288 bytes (0.500 MB)\n"
                               "1 uniformbuffers totalling 256 bytes (0.000 MB)\n"
                               "combined 4 buffers totalling 526344 bytes (0.502MB)\n";
    EXPECT_EQ(Capture_Printed([] { R_Mesh_PrintMeshBufferStats(true); }),
              "buffer #0 maps/a.bsp = 524288 bytes (static vertex)\n"
              "buffer #1 maps/a.bsp = 600 bytes (static index16)\n"
              "buffer #2 progs/b.mdl = 1200 bytes (static index32)\n"
              "buffer #3 uniforms = 256 bytes (dynamic uniform)\n" +
                  totals);
    // Without the listing flag the totals stay the same and the lines for single buffers go.
    EXPECT_EQ(Capture_Printed([] { R_Mesh_PrintMeshBufferStats(false); }), totals);
    // Four remain, since the fifth was destroyed above; slot 0 of the array now holds the
    // replacement.
    for (int i = 0; i < 4; ++i)
        R_Mesh_DestroyMeshBuffer(buffers[i]);
}

}  // namespace
