// The GL entry table against Mesa: every set resolves, extension names fill
// the slots of their core names, a cleared set empties exactly its slots, and
// the recording layer logs calls that still reach the device.
#include <gtest/gtest.h>

#include <cstring>

#include "fixtures/gl_context.h"
#include "gfx/gl_entry.h"

namespace {

// The slot is a byte offset into gl_entry, so one loop can check members of different function
// types. memcpy copies the pointer's bytes out as a void pointer without reading the member
// through a wrong type.
void *GLEntry_Slot(const gl_function_t &function)
{
    void *proc = nullptr;
    std::memcpy(&proc, reinterpret_cast<const unsigned char *>(&gl_entry) + function.slot, sizeof(proc));
    return proc;
}

using GLEntry = GLContextTest;

TEST_F(GLEntry, EverySetResolvesOnMesa)
{
    // The list of sets ends at a null pointer, and each set ends at an entry whose name is null.
    // All sets are resolved before any slot is read.
    for (const gl_function_t *const *set = gl_funcsets; *set; ++set)
        EXPECT_EQ(GL_Entry_ResolveSet(*set), 0);
    int functions = 0;
    for (const gl_function_t *const *set = gl_funcsets; *set; ++set)
        for (const gl_function_t *function = *set; function->name; ++function, ++functions) {
            SCOPED_TRACE(function->name);
            EXPECT_NE(GLEntry_Slot(*function), nullptr);
        }
    // One term per set, 242 in all. Table entries are counted, not distinct slots, so a function
    // added to a set needs its term raised here.
    EXPECT_EQ(functions, 78 + 75 + 1 + 1 + 6 + 8 + 5 + 8 + 10 + 2 + 2 + 1 + 1 + 1 + 1 + 20 + 17 + 1 + 3 + 1);
    // Mesa's software renderers llvmpipe and softpipe both carry "pipe" in their renderer string.
    EXPECT_NE(std::strstr(reinterpret_cast<const char *>(gl_entry.glGetString(GL_RENDERER)), "pipe"), nullptr);
}

TEST_F(GLEntry, ExtensionNamesFillTheCoreSlotsAndWork)
{
    // Emptied first, so that a filled glGenBuffers can have come from nowhere but the ARB set
    // resolved below.
    GL_Entry_ClearAll();
    EXPECT_EQ(GL_Entry_ResolveSet(gl_funcs_glbase), 0);
    EXPECT_EQ(GL_Entry_ResolveSet(gl_funcs_arb_vertex_buffer_object), 0);
    EXPECT_EQ(gl_entry.glActiveTexture, nullptr);
    ASSERT_NE(gl_entry.glGenBuffers, nullptr);
    GLuint name = 0;
    gl_entry.glGenBuffers(1, &name);
    gl_entry.glBindBuffer(GL_ARRAY_BUFFER, name);
    // A generated name becomes a buffer object when it is first bound, so glIsBuffer would answer
    // false without the bind above.
    EXPECT_TRUE(gl_entry.glIsBuffer(name));
    gl_entry.glDeleteBuffers(1, &name);
    EXPECT_FALSE(gl_entry.glIsBuffer(name));
    EXPECT_EQ(gl_entry.glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(GLEntry, ClearingASetEmptiesOnlyItsSlots)
{
    GL_Entry_ClearSet(gl_funcs_ext_framebuffer_object);
    EXPECT_EQ(gl_entry.glBindFramebuffer, nullptr);
    EXPECT_EQ(gl_entry.glGenerateMipmap, nullptr);
    EXPECT_NE(gl_entry.glBlitFramebuffer, nullptr);   // only in the ARB set
    EXPECT_NE(gl_entry.glClear, nullptr);
    // A failed lookup stores null over whatever the slot held. The slot borrowed here is that of
    // glClearColor, which worked until now.
    EXPECT_FALSE(GL_Entry_Resolve({"noSuchFunctionAnywhere", gl_funcs_glbase[0].slot}));
    EXPECT_EQ(gl_entry.glClearColor, nullptr);
}

TEST_F(GLEntry, RecordedCallsAreLoggedAndReachTheDevice)
{
    GLRecord_Start();
    gl_entry.glClearColor(0.25f, 0.5f, 1, 0);
    gl_entry.glBindTexture(GL_TEXTURE_2D, 0);
    GLfloat colour[4] = {};
    gl_entry.glGetFloatv(GL_COLOR_CLEAR_VALUE, colour);
    GLRecord_Stop();
    // Enums are logged as decimal numbers, 3553 for GL_TEXTURE_2D, and pointers as "ptr", so the
    // text does not change with the address of colour.
    const std::vector<std::string> expected = {"glClearColor(0.25, 0.5, 1, 0)", "glBindTexture(3553, 0)",
                                               "glGetFloatv(3106, ptr)"};
    EXPECT_EQ(GLRecord_Calls(), expected);
    EXPECT_EQ(colour[1], 0.5f);
    EXPECT_EQ(GLRecord_Count("glBindTexture"), 1);
    gl_entry.glClear(GL_COLOR_BUFFER_BIT);                // no longer recorded
    EXPECT_EQ(GLRecord_Calls().size(), 3u);
}

TEST_F(GLEntry, AClearedFrameReadsBackInBGRA)
{
    gl_entry.glClearColor(1, 0.5f, 0, 1);
    gl_entry.glClear(GL_COLOR_BUFFER_BIT);
    const std::vector<std::uint8_t> frame = ReadPixelsBGRA();
    std::vector<std::uint8_t> expected(frame.size());
    // Bytes run B, G, R, A: the blue of 0 comes first, the green of 0.5 becomes 127.5 and rounds
    // to 128, red and alpha are full.
    for (std::size_t i = 0; i < expected.size(); i += 4) {
        expected[i] = 0;
        expected[i + 1] = 128;
        expected[i + 2] = 255;
        expected[i + 3] = 255;
    }
    EXPECT_EQ(GLFrame_Compare(frame, expected, contextwidth, 1), "");
}

}  // namespace
