// The raster setters' edge cases on Mesa: what each request sends, counted by
// the recording layer, and where it leaves the device.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures/gl_context.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_raster.h"

namespace {

using GLRaster = GLBackendTest;
using calls_t = std::vector<std::string>;

// The calls the action sent.
calls_t GLRaster_Sent(const std::function<void()> &action)
{
    // Only calls made between start and stop are kept, so setup done before the action does not
    // show up. They come back in order as text, with GL constants in decimal.
    GLRecord_Start();
    action();
    GLRecord_Stop();
    return GLRecord_Calls();
}

// Asks the device itself, so a test can tell what GL holds from what gl_state has cached.
GLint GLRaster_Integer(GLenum name)
{
    GLint value = 0;
    gl_entry.glGetIntegerv(name, &value);
    return value;
}

TEST_F(GLRaster, BlendingIsOnExactlyWhileTheFactorsBlend)
{
    // Turns blending on first, so that the next request has something to disable.
    GL_BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    EXPECT_TRUE(gl_entry.glIsEnabled(GL_BLEND));
    // ONE and ZERO replace the colour outright, so blending can go off (3042 is GL_BLEND). The
    // separate alpha factors 0 and 1 would keep the target's own alpha while blending is on.
    EXPECT_EQ(GLRaster_Sent([] { GL_BlendFunc(GL_ONE, GL_ZERO); }),
              (calls_t{"glBlendFuncSeparate(1, 0, 0, 1)", "glDisable(3042)"}));
    // The same factors again match the cache, so neither the factors nor the enable is sent.
    EXPECT_EQ(GLRaster_Sent([] { GL_BlendFunc(GL_ONE, GL_ZERO); }), calls_t{});
    EXPECT_FALSE(gl_entry.glIsEnabled(GL_BLEND));
}

TEST_F(GLRaster, MirroringSwapsTheCulledFace)
{
    GL_SetMirrorState(1);
    GL_CullFace(GL_BACK);
    // The cache holds the face after the swap: back was requested while mirrored, so front is
    // stored and sent.
    EXPECT_EQ(gl_state.culledface, GL_FRONT);
    EXPECT_EQ(GLRaster_Integer(GL_CULL_FACE_MODE), GL_FRONT);
    EXPECT_TRUE(gl_entry.glIsEnabled(GL_CULL_FACE));
    // Changing the mirror state alone swaps the face on the device; no new GL_CullFace request is
    // needed.
    GL_SetMirrorState(0);
    EXPECT_EQ(GLRaster_Integer(GL_CULL_FACE_MODE), GL_BACK);

    // Culling off: the mirrored face is still sent, and only once.
    GL_CullFace(0);
    GL_CullFace(0);
    EXPECT_EQ(gl_state.culledface, GL_BACK);   // kept while culling is off
    StartBackend(RP_GL20);                     // cached face GL_FRONT, culling off
    // The restart left the face at GL_FRONT, and mirroring turns it into GL_BACK, which is 1029.
    EXPECT_EQ(GLRaster_Sent([] { GL_SetMirrorState(1); }), calls_t{"glCullFace(1029)"});
    EXPECT_EQ(GLRaster_Sent([] { GL_SetMirrorState(1); }), calls_t{});
    EXPECT_FALSE(gl_entry.glIsEnabled(GL_CULL_FACE));
}

TEST_F(GLRaster, RequestsThatChangeNothingSendNothingUnlessUncached)
{
    // The first action brings the cache to a known state unrecorded; only the second is recorded
    // and compared. The cases share one context and run in order, so each inherits the state the
    // earlier ones left.
    const struct {
        const char *why;
        std::function<void()> first, again;
        calls_t sentagain;
    } cases[] = {
        {"a colour mask of 2 counts as on", [] { GL_ColorMask(2, 0, 0, 0); }, [] { GL_ColorMask(1, 0, 0, 0); }, {}},
        {"the scissor rectangle is always sent", [] { GL_Scissor(1, 2, 3, 4); }, [] { GL_Scissor(1, 2, 3, 4); },
         {"glScissor(1, 2, 3, 4)"}},
        {"blend subtraction is always sent", [] { GL_BlendEquationSubtract(true); },
         [] { GL_BlendEquationSubtract(true); }, {"glBlendEquation(32779)"}},
        {"the constant colour is sent again over a colour array",
         [] {
             // Static, because the backend keeps the pointer after this lambda has returned.
             static const float colors[4] = {};
             R_Mesh_ColorPointer(4, GL_FLOAT, 16, colors, nullptr, 0);
             GL_Color(1, 1, 1, 1);
         },
         [] { GL_Color(1, 1, 1, 1); }, {"glVertexAttrib4f(1, 1, 1, 1, 1)"}},
        {"depth range", [] { GL_DepthRange(0, 0.5f); }, [] { GL_DepthRange(0, 0.5f); }, {}},
        {"polygon offset", [] { GL_PolygonOffset(1, 2); }, [] { GL_PolygonOffset(1, 2); }, {}},
        {"depth writes compare as a byte", [] { GL_DepthMask(0); }, [] { GL_DepthMask(256); }, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        c.first();
        EXPECT_EQ(GLRaster_Sent(c.again), c.sentagain);
    }
    // Only red was asked for, and the 2 was reduced to a single on bit, so the cached mask is 1
    // and not 2.
    EXPECT_EQ(gl_state.colormask, 1);
    GLboolean mask[4] = {};
    gl_entry.glGetBooleanv(GL_COLOR_WRITEMASK, mask);
    // GL reports each channel as 0 or 1, so a sum of 1 means that exactly one channel is writable.
    EXPECT_EQ(mask[0] + mask[1] + mask[2] + mask[3], 1);
}

TEST_F(GLRaster, AlphaTestOnAGLSLPathOnlyChangesTheCache)
{
    EXPECT_EQ(GLRaster_Sent([] { GL_AlphaTest(1); }), calls_t{});
    EXPECT_EQ(gl_state.alphatest, 1);
    // The restart resets the cached alpha test, so the same request counts as a change again and
    // this time reaches the device as glEnable of GL_ALPHA_TEST, 3008.
    StartBackend(RP_GL11);
    EXPECT_EQ(GLRaster_Sent([] { GL_AlphaTest(1); }), calls_t{"glEnable(3008)"});
    EXPECT_EQ(GLRaster_Sent([] { GL_AlphaToCoverage(1); }), calls_t{});
}

TEST_F(GLRaster, ClearDropsTheStencilWithoutAStencilBuffer)
{
    const float red[4] = {1, 0, 0, 1};
    const int mask = GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT;
    vid.bitsperpixel = 16;
    // With 16 bits per pixel the stencil bit is taken out of the mask and its clear value is not
    // sent: 16384 for colour plus 256 for depth makes 16640.
    EXPECT_EQ(GLRaster_Sent([&] { GL_Clear(mask, red, 0.5f, 7); }),
              (calls_t{"glClearColor(1, 0, 0, 1)", "glClearDepth(0.5)", "glClear(16640)"}));
    vid.bitsperpixel = 32;
    // At 32 bits the stencil's 1024 stays in, which makes 17664. A null colour clears to opaque
    // black.
    EXPECT_EQ(GLRaster_Sent([&] { GL_Clear(mask, nullptr, 1, 7); }),
              (calls_t{"glClearColor(0, 0, 0, 1)", "glClearDepth(1)", "glClearStencil(7)", "glClear(17664)"}));
}

TEST_F(GLRaster, SeparateStencilSetsBothFacesOnTheDevice)
{
    // The two faces get opposite operations on depth failure, increment at the front and decrement
    // at the back, so a setter that sent one face's values to both would fail the queries below.
    R_SetStencilSeparate(true, 255, GL_KEEP, GL_INCR_WRAP, GL_KEEP, GL_KEEP, GL_DECR_WRAP, GL_KEEP, GL_ALWAYS,
                         GL_ALWAYS, 128, 255);
    EXPECT_TRUE(gl_entry.glIsEnabled(GL_STENCIL_TEST));
    EXPECT_EQ(GLRaster_Integer(GL_STENCIL_PASS_DEPTH_FAIL), GL_INCR_WRAP);
    EXPECT_EQ(GLRaster_Integer(GL_STENCIL_BACK_PASS_DEPTH_FAIL), GL_DECR_WRAP);
    EXPECT_EQ(GLRaster_Integer(GL_STENCIL_BACK_REF), 128);
    // Turning the test off still sends the operations and the function, so the device holds them
    // although it does not use them.
    R_SetStencil(false, 0, GL_KEEP, GL_KEEP, GL_REPLACE, GL_EQUAL, 3, 15);
    EXPECT_FALSE(gl_entry.glIsEnabled(GL_STENCIL_TEST));
    EXPECT_EQ(GLRaster_Integer(GL_STENCIL_PASS_DEPTH_PASS), GL_REPLACE);
    EXPECT_EQ(GLRaster_Integer(GL_STENCIL_FUNC), GL_EQUAL);
    EXPECT_EQ(gl_entry.glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(GLRaster, UnsupportedPathsSendNothing)
{
    // A path number the setters have no case for.
    vid.renderpath = 4;
    EXPECT_EQ(GLRaster_Sent([] {
                  GL_BlendFunc(GL_SRC_ALPHA, GL_ONE);
                  GL_CullFace(GL_BACK);
                  GL_SetMirrorState(1);
                  GL_Scissor(0, 0, 1, 1);
                  GL_Clear(GL_COLOR_BUFFER_BIT, nullptr, 1, 0);
                  GL_Color(0, 0, 0, 0);
              }),
              calls_t{});
    // The cache must stay put as well: had a request been stored without being sent, gl_state
    // would no longer match the device.
    EXPECT_EQ(gl_state.blendsource, GL_ONE);
    EXPECT_EQ(gl_mirrorstate, 0);
}

}  // namespace
