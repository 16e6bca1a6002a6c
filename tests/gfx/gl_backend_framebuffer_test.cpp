// Render targets on Mesa: a framebuffer of two colour textures and a depth
// render buffer receives a GLSL draw and gives its colours back; incomplete
// sets, the stencil difference of the ARB and EXT forms, the draw buffers of
// a depth-only set; and on the software path the textures' level-0 buffers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures/console_capture.h"
#include "fixtures/gl_context.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_framebuffer.h"
#include "gfx/gl_backend_program.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_targets.h"
#include "gfx/gl_backend_texunits.h"
#include "gfx/gl_textures.h"
#include "softrast/vxsoftrast.h"

namespace {

// Textures, render buffers, the viewport and Read all use this one size, so attachments of a set
// match and a full-screen quad reaches each pixel that is checked.
constexpr int target_size = 16;

// The helpers note each GL name they make and TearDown deletes them. Framebuffer objects are not
// noted, so a test that gets one destroys it itself.
class GLFramebuffer : public GLBackendTest {
protected:
    void TearDown() override
    {
        // Goes back to the default targets first, so the textures and render buffers are no longer
        // in use as targets when their names are deleted.
        R_Mesh_SetRenderTargets(0, nullptr, nullptr, nullptr, nullptr, nullptr);
        for (GLuint name : texturenames)
            gl_entry.glDeleteTextures(1, &name);
        for (GLuint name : renderbuffernames)
            gl_entry.glDeleteRenderbuffers(1, &name);
        GLBackendTest::TearDown();
    }

    // A colour texture of target_size squared; with no image when empty.
    rtexture_t Texture(bool empty = false)
    {
        GLuint name = 0;
        gl_entry.glGenTextures(1, &name);
        texturenames.push_back(name);
        gl_entry.glBindTexture(GL_TEXTURE_2D, name);
        // Null data still allocates the image, which is enough for a complete attachment. With
        // empty set the name has no level 0, and a framebuffer using it is incomplete.
        if (!empty)
            gl_entry.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, target_size, target_size, 0, GL_BGRA,
                                  GL_UNSIGNED_BYTE, nullptr);
        // GL's default minifying filter wants mipmaps; with level 0 alone the texture would count
        // as incomplete for sampling.
        gl_entry.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        gl_entry.glBindTexture(GL_TEXTURE_2D, 0);
        // The binds above go straight to GL, past the backend, which keeps its own record of the
        // texture on each unit in gl_state.
        R_Mesh_ForgetTextureName(int(name));
        rtexture_t texture;
        texture.texnum = name;
        texture.target = GL_TEXTURE_2D;
        return texture;
    }

    // The flag has to agree with the format: the tests pass true with GL_DEPTH24_STENCIL8 and
    // false with GL_DEPTH_COMPONENT24.
    rtexture_t RenderBuffer(GLenum format, bool depthstencil)
    {
        GLuint name = 0;
        gl_entry.glGenRenderbuffers(1, &name);
        renderbuffernames.push_back(name);
        gl_entry.glBindRenderbuffer(GL_RENDERBUFFER, name);
        gl_entry.glRenderbufferStorage(GL_RENDERBUFFER, format, target_size, target_size);
        gl_entry.glBindRenderbuffer(GL_RENDERBUFFER, 0);
        rtexture_t texture;
        texture.renderbuffer = name;
        texture.isdepthstencil = depthstencil;
        return texture;
    }

    // Asks GL itself, so a test can hold the answer against what gl_state believes. A failed query
    // leaves the 0.
    static GLint Integer(GLenum name)
    {
        GLint value = 0;
        gl_entry.glGetIntegerv(name, &value);
        return value;
    }

    // Takes the whole target, 16 * 16 * 4 = 1024 bytes, from whichever read buffer is current;
    // with several colour textures the caller picks one with glReadBuffer first.
    static std::vector<std::uint8_t> Read()
    {
        std::vector<std::uint8_t> pixels(target_size * target_size * 4);
        gl_entry.glPixelStorei(GL_PACK_ALIGNMENT, 1);
        GL_ReadPixelsBGRA(0, 0, target_size, target_size, pixels.data());
        return pixels;
    }

    std::vector<GLuint> texturenames, renderbuffernames;
};

// Every pixel is the colour (B, G, R, A), within 1.
std::string Target_Differs(const std::vector<std::uint8_t> &pixels, const int bgra[4])
{
    // The bytes are promoted to int before the subtraction, so a negative difference is handled by
    // abs. Byte 70, for instance, is reported as pixel 17 channel 2, the red one.
    for (std::size_t i = 0; i < pixels.size(); ++i)
        if (std::abs(pixels[i] - bgra[i % 4]) > 1)
            return "pixel " + std::to_string(i / 4) + " channel " + std::to_string(i % 4) + " is " +
                   std::to_string(pixels[i]);
    // An empty string means a match, which lets EXPECT_EQ show the first wrong pixel as its
    // failure text.
    return "";
}

TEST_F(GLFramebuffer, TwoColourTexturesAndADepthBufferReceiveADraw)
{
    rtexture_t color0 = Texture(), color1 = Texture(), copy = Texture();
    rtexture_t depth = RenderBuffer(GL_DEPTH_COMPONENT24, false);
    const int fbo = R_Mesh_CreateFramebufferObject(&depth, &color0, &color1, nullptr, nullptr);
    ASSERT_NE(fbo, 0);
    // Creation leaves the new object current, both in gl_state and in GL; the queries and the draw
    // below depend on that.
    EXPECT_EQ(gl_state.framebuffer, fbo);
    EXPECT_EQ(Integer(GL_DRAW_FRAMEBUFFER_BINDING), fbo);
    EXPECT_EQ(Integer(GL_DRAW_BUFFER1), GL_COLOR_ATTACHMENT1);
    // With two colour textures no read buffer is chosen, so each read below has to select its
    // attachment first.
    EXPECT_EQ(Integer(GL_READ_BUFFER), GL_NONE);

    // The positions pass through untransformed. The two outputs carry different colours, so
    // swapped or doubled attachments would show in the reads.
    const char *vertex[] = {"#version 130\nin vec4 Attrib_Position;\nvoid main() { gl_Position = Attrib_Position; }\n"};
    const char *fragment[] = {"#version 130\nout vec4 vx_FragColor;\nout vec4 vx_FragData1;\n"
                              "void main() { vx_FragColor = vec4(1.0, 0.5, 0.25, 1.0);"
                              " vx_FragData1 = vec4(0.0, 0.75, 1.0, 0.5); }\n"};
    const unsigned int program = GL_Backend_CompileProgram(1, vertex, 0, nullptr, 1, fragment);
    ASSERT_NE(program, 0u);
    // Corners in clip space, drawn as a fan over the whole viewport. GL fills in z = 0 and w = 1
    // for the two missing components.
    const float quad[] = {-1, -1, 1, -1, 1, 1, -1, 1};
    GL_DepthTest(1);
    gl_entry.glViewport(0, 0, target_size, target_size);
    const float black[4] = {0, 0, 0, 0};
    // Depth is cleared to 1; the quad's z of 0 becomes 0.5 with the default depth range, so it is
    // nearer and passes the test.
    GL_Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT, black, 1, 0);
    R_Mesh_VertexPointer(2, GL_FLOAT, sizeof(float[2]), quad, nullptr, 0);
    gl_entry.glUseProgram(program);
    gl_entry.glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
    // The program is released before it is freed, since GL only marks a program for deletion while
    // it is in use.
    gl_entry.glUseProgram(0);
    GL_Backend_FreeProgram(program);

    // Shader colours as bytes in B, G, R, A order: 0.25 * 255 = 63.75 gives 64 and 0.75 * 255 =
    // 191.25 gives 191. For 0.5 the product is 127.5, and the tolerance of 1 accepts either
    // rounding.
    const int first[4] = {64, 128, 255, 255}, second[4] = {255, 191, 0, 128};
    gl_entry.glReadBuffer(GL_COLOR_ATTACHMENT0);
    EXPECT_EQ(Target_Differs(Read(), first), "");
    gl_entry.glReadBuffer(GL_COLOR_ATTACHMENT1);
    EXPECT_EQ(Target_Differs(Read(), second), "");

    // The copy takes the read buffer's pixels into level 0 of another texture.
    R_Mesh_CopyToTexture(&copy, 0, 0, 0, 0, target_size, target_size);
    // Attachment 1 is still the read buffer, so the copy must hold the second colour.
    // glGetTexImage reads the texture bound to the active unit, which the copy has left as this
    // one.
    std::vector<std::uint8_t> copied(target_size * target_size * 4);
    gl_entry.glGetTexImage(GL_TEXTURE_2D, 0, GL_BGRA, GL_UNSIGNED_BYTE, copied.data());
    EXPECT_EQ(Target_Differs(copied, second), "");
    EXPECT_EQ(gl_state.units[0].texture, &copy);

    R_Mesh_Finish();
    EXPECT_EQ(gl_state.framebuffer, 0);
    EXPECT_EQ(Integer(GL_DRAW_FRAMEBUFFER_BINDING), gl_state.defaultframebuffer);
    // The backend is started again because destroying the object and TearDown both call into it.
    R_Mesh_Start();
    R_Mesh_DestroyFramebufferObject(fbo);
}

TEST_F(GLFramebuffer, AnIncompleteSetGivesZeroAndTheMessage)
{
    rtexture_t empty = Texture(true);
    // Starts at 1 so that the 0 checked below can only come from the call.
    int fbo = 1;
    const std::string printed =
        Capture_Printed([&] { fbo = R_Mesh_CreateFramebufferObject(nullptr, &empty, nullptr, nullptr, nullptr); });
    EXPECT_EQ(fbo, 0);
    EXPECT_EQ(printed, "R_Mesh_CreateFramebufferObject: glCheckFramebufferStatus returned " +
                           std::to_string(GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT) + "\n");
    // The failed object must not stay current in gl_state, or it would disagree with GL, which
    // falls back to 0 when the bound framebuffer is deleted.
    EXPECT_EQ(gl_state.framebuffer, 0);
    EXPECT_EQ(Integer(GL_DRAW_FRAMEBUFFER_BINDING), 0) << "deleting it made the window current";

    // Without framebuffer objects: 0 and nothing said.
    const viddef_support_t support = vid.support;
    // Both forms are switched off for one call; the saved struct is put back before anything else
    // runs.
    vid.support.arb_framebuffer_object = vid.support.ext_framebuffer_object = 0;
    rtexture_t color = Texture();
    EXPECT_EQ(Capture_Printed([&] { fbo = R_Mesh_CreateFramebufferObject(nullptr, &color, nullptr, nullptr, nullptr); }),
              "");
    vid.support = support;
    EXPECT_EQ(fbo, 0);
}

TEST_F(GLFramebuffer, StencilIsAttachedOnlyInTheARBForm)
{
    const struct { const char *form; int arb; GLint stencil; } cases[] = {
        {"ARB", 1, GL_RENDERBUFFER},
        {"EXT", 0, GL_NONE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.form);
        const viddef_support_t support = vid.support;
        vid.support.arb_framebuffer_object = c.arb;
        vid.support.ext_framebuffer_object = 1;
        rtexture_t color = Texture(), depth = RenderBuffer(GL_DEPTH24_STENCIL8, true);
        const int fbo = R_Mesh_CreateFramebufferObject(&depth, &color, nullptr, nullptr, nullptr);
        // Restored ahead of the ASSERT, which leaves the test on failure and would otherwise skip
        // this.
        vid.support = support;
        ASSERT_NE(fbo, 0);
        // Neither expected value is -1, so a query that fails and writes nothing cannot pass.
        GLint type = -1;
        gl_entry.glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_STENCIL_ATTACHMENT,
                                                       GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &type);
        EXPECT_EQ(type, c.stencil);
        // A single colour texture is both drawn to and read from, unlike the set of two, whose
        // read buffer is GL_NONE.
        EXPECT_EQ(Integer(GL_DRAW_BUFFER), GL_COLOR_ATTACHMENT0);
        EXPECT_EQ(Integer(GL_READ_BUFFER), GL_COLOR_ATTACHMENT0);
        R_Mesh_DestroyFramebufferObject(fbo);
        EXPECT_EQ(gl_state.framebuffer, 0);
    }
}

TEST_F(GLFramebuffer, DepthOnlyDrawsAndReadsNoColour)
{
    rtexture_t depth = RenderBuffer(GL_DEPTH_COMPONENT24, false);
    const int fbo = R_Mesh_CreateFramebufferObject(&depth, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(fbo, 0);
    // Desktop GL before 4.1 calls a framebuffer incomplete when its draw or read buffer names a
    // colour attachment that is absent, so both have to be GL_NONE here.
    EXPECT_EQ(Integer(GL_DRAW_BUFFER), GL_NONE);
    EXPECT_EQ(Integer(GL_READ_BUFFER), GL_NONE);
    R_Mesh_DestroyFramebufferObject(fbo);
}

TEST_F(GLFramebuffer, SoftwareTargetsAreTheTexturesLevelZero)
{
    StartBackend(RP_SOFT);
    // On the software path even an empty set gives 1, so a caller testing for 0 carries on; the
    // real targets are handed to R_Mesh_SetRenderTargets.
    EXPECT_EQ(R_Mesh_CreateFramebufferObject(nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    rtexture_t color, depth;
    // texnum carries the rasteriser's own texture handle on this path, cast back to int wherever
    // it is used.
    color.texnum = std::uint32_t(VXSOFTRAST_Texture_New(VXSOFT_TEXFMT_BGRA8, target_size, target_size, 1));
    depth.texnum = std::uint32_t(VXSOFTRAST_Texture_New(VXSOFT_TEXFMT_DEPTH, target_size, target_size, 1));
    R_Mesh_SetRenderTargets(1, &depth, &color, nullptr, nullptr, nullptr);
    // The target is the texture's own memory, so what is drawn is in the texture without a copy.
    EXPECT_EQ(vxsoft.targetcolor[0], VXSOFTRAST_Texture_GetPixelPointer(int(color.texnum), 0));
    EXPECT_EQ(vxsoft.targetdepth, VXSOFTRAST_Texture_GetPixelPointer(int(depth.texnum), 0));
    EXPECT_EQ(vxsoft.targetwidth, target_size);
    VXSOFTRAST_ClearColor(1, 0.5f, 0, 1);
    // The clear takes R, G, B, A and the check B, G, R, A: (1, 0.5, 0, 1) becomes 0, 128, 255,
    // 255.
    const int cleared[4] = {0, 128, 255, 255};
    EXPECT_EQ(Target_Differs(Read(), cleared), "");
    // The targets are reset before the textures are freed, since vxsoft would otherwise keep
    // pointing into their pixels.
    R_Mesh_SetRenderTargets(0, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(vxsoft.targetcolor[0], vid.softpixels);
    VXSOFTRAST_Texture_Free(int(color.texnum));
    VXSOFTRAST_Texture_Free(int(depth.texnum));
}

} // namespace
