// Texture units on Mesa: what a bind sends by path, forgotten names, the
// combiners and texture matrices, and dynamic textures refreshed on a unit
// that keeps them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures/gl_context.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_texunits.h"
#include "gfx/gl_textures.h"

namespace {

using calls_t = std::vector<std::string>;

// Runs the action with the recorder on, so setup done before the call is left out and an empty
// result means the action sent GL nothing.
calls_t GLUnits_Sent(const std::function<void()> &action)
{
    GLRecord_Start();
    action();
    GLRecord_Stop();
    return GLRecord_Calls();
}

// Gives each test three GL names, two 2D and one cube map, wrapped in plain rtexture_t handles.
// Tests begin on the GLSL path; those about fixed function call StartBackend again with their own
// path.
class GLTextureUnits : public GLBackendTest {
protected:
    void SetUp() override
    {
        GLBackendTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // checked here before gl_entry is used.
        if (HasFatalFailure())
            return;
        const GLenum targets[3] = {GL_TEXTURE_2D, GL_TEXTURE_2D, GL_TEXTURE_CUBE_MAP};
        for (int i = 0; i < 3; ++i) {
            GLuint name = 0;
            gl_entry.glGenTextures(1, &name);
            textures[i].texnum = name;
            textures[i].target = targets[i];
        }
        StartBackend(RP_GL20);             // the device's bindings back at zero
    }
    void TearDown() override
    {
        for (rtexture_t &t : textures) {
            const GLuint name = t.texnum;
            gl_entry.glDeleteTextures(1, &name);
        }
        GLBackendTest::TearDown();
    }
    // Reads the unit that is active in GL, so the caller selects one with glActiveTexture first.
    GLint TexEnv(GLenum name) const
    {
        // decltype takes only the function's type, so the test needs no link-time glGetTexEnviv.
        auto gettexenviv = reinterpret_cast<decltype(&::glGetTexEnviv)>(SDL_GL_GetProcAddress("glGetTexEnviv"));
        GLint value = 0;
        gettexenviv(GL_TEXTURE_ENV, name, &value);
        return value;
    }
    rtexture_t textures[3] = {};           // 2D, 2D, cube map
};

// Spells a bind as the recorder does, with the target in decimal: name 5 on GL_TEXTURE_2D gives
// "glBindTexture(3553, 5)".
std::string GLUnits_Bind(int target, const rtexture_t &t)
{
    return "glBindTexture(" + std::to_string(target) + ", " + std::to_string(t.texnum) + ")";
}

TEST_F(GLTextureUnits, TheSameHandleTwiceSendsNothing)
{
    R_Mesh_TexBind(0, &textures[0]);
    EXPECT_EQ(GLUnits_Sent([&] { R_Mesh_TexBind(0, &textures[0]); }), calls_t{});
    EXPECT_EQ(GLUnits_Sent([&] { R_Mesh_TexBind(16, &textures[1]); }), calls_t{});   // beyond the units
    EXPECT_EQ(R_Mesh_GetBoundTexture(0, GL_TEXTURE_2D), int(textures[0].texnum));
    EXPECT_EQ(R_Mesh_GetBoundTexture(0, GL_TEXTURE_3D), 0);
    EXPECT_EQ(R_Mesh_GetBoundTexture(16, GL_TEXTURE_2D), 0);
}

TEST_F(GLTextureUnits, NoTextureOnAGLSLPathBindsTheWhiteOne)
{
    // Puts another texture on the unit first, so the later white bind is a real change and has to
    // be sent.
    R_Mesh_TexBind(0, &textures[1]);
    EXPECT_EQ(GLUnits_Sent([] { R_Mesh_TexBind(0, nullptr); }), calls_t{});   // no white texture yet
    r_texture_white = &textures[0];
    EXPECT_EQ(GLUnits_Sent([] { R_Mesh_TexBind(0, nullptr); }), calls_t{GLUnits_Bind(GL_TEXTURE_2D, textures[0])});
    EXPECT_EQ(gl_state.units[0].texture, r_texture_white);
}

TEST_F(GLTextureUnits, FixedFunctionEnablesOnlyTheBoundTarget)
{
    StartBackend(RP_GL13);
    R_Mesh_TexBind(1, &textures[0]);
    const std::string cube = std::to_string(GL_TEXTURE_CUBE_MAP);
    // The old target is switched off and unbound before the new one is enabled. No glActiveTexture
    // is expected, because the bind before it already selected unit 1.
    EXPECT_EQ(GLUnits_Sent([&] { R_Mesh_TexBind(1, &textures[2]); }),
              (calls_t{"glDisable(3553)", "glBindTexture(3553, 0)", "glEnable(" + cube + ")",
                       GLUnits_Bind(GL_TEXTURE_CUBE_MAP, textures[2])}));
    gl_entry.glActiveTexture(GL_TEXTURE1);
    EXPECT_FALSE(gl_entry.glIsEnabled(GL_TEXTURE_2D));
    EXPECT_TRUE(gl_entry.glIsEnabled(GL_TEXTURE_CUBE_MAP));
}

TEST_F(GLTextureUnits, AForgottenNameIsSentAgainEvenForNameZero)
{
    // Name 0 is the hard case: if forgetting a name recorded 0 for the unit, this bind would look
    // unchanged and be skipped. Recording -1 keeps it different.
    rtexture_t none = {.target = GL_TEXTURE_2D};   // name 0
    R_Mesh_TexBind(2, &textures[0]);
    R_Mesh_ForgetTextureName(int(textures[0].texnum));
    EXPECT_EQ(R_Mesh_GetBoundTexture(2, GL_TEXTURE_2D), -1);
    EXPECT_EQ(GLUnits_Sent([&] { R_Mesh_TexBind(2, &none); }), (calls_t{"glBindTexture(3553, 0)"}));
}

TEST_F(GLTextureUnits, CombinersOnTheCombinerPath)
{
    StartBackend(RP_GL13);
    // A scale of 2 can't be expressed by a plain environment mode, so GL_COMBINE is expected.
    R_Mesh_TexCombine(0, GL_MODULATE, GL_MODULATE, 2, 1);
    gl_entry.glActiveTexture(GL_TEXTURE0);
    EXPECT_EQ(TexEnv(GL_TEXTURE_ENV_MODE), GL_COMBINE);
    EXPECT_EQ(TexEnv(GL_RGB_SCALE), 2);
    // Decal has no combine function of its own name and becomes an interpolation; the scale must
    // also fall back from 2 to 1.
    R_Mesh_TexCombine(0, GL_DECAL, GL_MODULATE, 1, 1);
    EXPECT_EQ(TexEnv(GL_COMBINE_RGB), GL_INTERPOLATE);
    EXPECT_EQ(TexEnv(GL_RGB_SCALE), 1);
    R_Mesh_TexCombine(0, GL_ADD, GL_ADD, 0, 1);   // the simple form
    EXPECT_EQ(TexEnv(GL_TEXTURE_ENV_MODE), GL_ADD);
    // Sets modulate explicitly, so that the all-zero call after it has to resolve to the same
    // state to send nothing.
    R_Mesh_TexCombine(0, GL_MODULATE, GL_MODULATE, 1, 1);
    EXPECT_EQ(GLUnits_Sent([] { R_Mesh_TexCombine(0, 0, 0, 0, 0); }), calls_t{});   // 0 is modulate, scale 1
}

TEST_F(GLTextureUnits, AZeroMatrixClearsTheTextureMatrix)
{
    StartBackend(RP_GL11);
    mat4_t shift;
    Mat4_SetIdentity(&shift);
    // Row 0, column 3 is the x translation, which GL's column-major array holds at index 12.
    shift.m[0][3] = 0.5f;
    R_Mesh_TexMatrix(0, &shift);
    EXPECT_EQ(GLUnits_Sent([&] { R_Mesh_TexMatrix(0, &shift); }), calls_t{});
    const mat4_t zero = {};
    // GL must end up with the identity, not with sixteen zeros: m[12] loses the 0.5 and m[0] is 1.
    R_Mesh_TexMatrix(0, &zero);
    EXPECT_EQ(gl_state.units[0].matrixenabled, 0);
    GLfloat m[16] = {};
    gl_entry.glActiveTexture(GL_TEXTURE0);
    gl_entry.glGetFloatv(GL_TEXTURE_MATRIX, m);
    EXPECT_EQ(m[12], 0.0f);
    EXPECT_EQ(m[0], 1.0f);
}

struct dynamicframes_t {
    int calls = 0;
};

// Only counts, and makes no GL call, so a refresh leaves the recorded list empty.
void GLUnits_DynamicUpdate(rtexture_t *, void *data)
{
    ++static_cast<dynamicframes_t *>(data)->calls;
}

// A dynamic texture drawn on the same unit every frame is refreshed every
// frame, though the unit keeps it and nothing is bound again.
TEST_F(GLTextureUnits, ADynamicTextureOnTheSameUnitIsRefreshedEachFrame)
{
    for (const int path : {RP_GL11, RP_GL20}) {
        SCOPED_TRACE(path);
        StartBackend(path);
        dynamicframes_t frames;
        rtexture_t &video = textures[1];
        R_MakeTextureDynamic(&video, GLUnits_DynamicUpdate, &frames);
        R_MarkDirtyTexture(&video);
        R_Mesh_TexBind(0, &video);
        EXPECT_EQ(frames.calls, 1);
        // The first bind already made one call, so after each pass the count equals the frame
        // number.
        for (int frame = 2; frame <= 4; ++frame) {
            R_MarkDirtyTexture(&video);
            EXPECT_EQ(GLUnits_Sent([&] { R_Mesh_TexBind(0, &video); }), calls_t{});
            EXPECT_EQ(frames.calls, frame);
            EXPECT_EQ(video.dirty, 0);
        }
        R_Mesh_TexBind(0, &video);         // not dirty: no refresh
        EXPECT_EQ(frames.calls, 4);
        // Drops the dynamic state but keeps the GL name. Otherwise the texture would carry a
        // pointer to frames, which ends with this pass, into the next path.
        video = {.texnum = video.texnum, .target = GL_TEXTURE_2D};
    }
}

TEST(RDynamicTexture, OnlyDynamicTexturesGetDirty)
{
    // No GL context is needed here: 9 is just a number that R_UpdateDirtyTexture has to hand back.
    rtexture_t plain = {.texnum = 9};
    R_MarkDirtyTexture(&plain);
    R_MarkDirtyTexture(nullptr);
    EXPECT_EQ(plain.dirty, 0);
    // Both the callback and its data are null, and the update below must still clear the dirty
    // flag and return the name.
    R_MakeTextureDynamic(&plain, nullptr, nullptr);
    EXPECT_EQ(plain.flags & TEXF_DYNAMIC, TEXF_DYNAMIC);
    R_MarkDirtyTexture(&plain);
    EXPECT_EQ(plain.dirty, 1);
    EXPECT_EQ(R_UpdateDirtyTexture(&plain), 9u);
    EXPECT_EQ(plain.dirty, 0);
    EXPECT_EQ(R_UpdateDirtyTexture(nullptr), 0u);
}

}  // namespace
