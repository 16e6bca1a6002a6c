// The capability checks on Mesa, and on Mesa with some answers scripted
// through the loader: unit counts, versions, an extension list that holds a
// longer name only, and the texture size a mode set takes.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstring>
#include <map>
#include <string>

#include "core/cmd.h"
#include "core/cvar.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/gl_context.h"
#include "gfx/gl_entry.h"
#include "gfx/vid.h"
#include "gfx/vid_glcaps.h"
#include "gfx/vid_sdl.h"
#include "render/gl_rmain.h"

namespace {

// What the scripted driver answers in place of Mesa; an empty text or a
// missing number asks Mesa.
struct glscript_t {
    // These texts can be scripted to any value but the empty one, which means "ask Mesa". A row
    // that leaves glsl empty therefore does not simulate a driver without a GLSL version.
    std::string extensions, version, glsl;
    std::map<GLenum, GLint> integers;
};
// Shared by the scripted functions below and the tests. The loader hands out plain function
// pointers, which carry no state of their own, so the script has to be global.
glscript_t glscript;
// Mesa's own functions, null until SetUp fetches them. They come straight from SDL and not from
// gl_entry: once the scripted loader is in place gl_entry can hold the functions below, and
// falling back to it would make them call themselves.
decltype(gl_entry.glGetString) mesa_getstring = nullptr;
decltype(gl_entry.glGetIntegerv) mesa_getintegerv = nullptr;

const GLubyte *GLScript_GetString(GLenum name)
{
    // Three names can be scripted. Another name, such as GL_RENDERER, leaves text null and goes on
    // to Mesa.
    const std::string *text = name == GL_EXTENSIONS                 ? &glscript.extensions
                              : name == GL_VERSION                  ? &glscript.version
                              : name == GL_SHADING_LANGUAGE_VERSION ? &glscript.glsl
                                                                    : nullptr;
    // The returned pointer is the script string's own storage, so it stays good only until
    // glscript is assigned again.
    if (text && !text->empty())
        return reinterpret_cast<const GLubyte *>(text->c_str());
    return mesa_getstring(name);
}

// A scripted number writes a single GLint, so only names that answer with one value belong in the
// map.
void GLScript_GetIntegerv(GLenum name, GLint *out)
{
    const auto found = glscript.integers.find(name);
    if (found == glscript.integers.end())
        mesa_getintegerv(name, out);
    else
        *out = found->second;
}

// Stands in for SDL's lookup while a script runs. Only the two queries are replaced; other
// functions still resolve to Mesa's, so a feature that is off under a script is off because of the
// scripted answers and not for want of its functions.
void *GLScript_ProcAddress(const char *name)
{
    if (!std::strcmp(name, "glGetString"))
        return reinterpret_cast<void *>(GLScript_GetString);
    if (!std::strcmp(name, "glGetIntegerv"))
        return reinterpret_cast<void *>(GLScript_GetIntegerv);
    return SDL_GL_GetProcAddress(name);
}

// Runs the capability checks on a live context. Each test sets vid_glprocaddress, glscript or
// cvars as it needs, calls Check, then reads the results from the globals vid, gl_entry and the
// gl_info cvars.
class GLCaps : public GLContextTest {
    // As a member it is built before SetUp and destroyed after TearDown, so it spans everything
    // the test does to the globals.
    enginestate_guard_t engine_state;
protected:
    void SetUp() override
    {
        // The base class goes first because the SDL_GL_GetProcAddress calls further down need a
        // current GL context.
        GLContextTest::SetUp();
        Memory_Init();
        Cmd_Init();
        Capture_Printed(VID_Shared_Init);
        mesa_getstring = reinterpret_cast<decltype(mesa_getstring)>(SDL_GL_GetProcAddress("glGetString"));
        mesa_getintegerv = reinterpret_cast<decltype(mesa_getintegerv)>(SDL_GL_GetProcAddress("glGetIntegerv"));
        // The script is global and would otherwise carry over from the test before.
        glscript = {};
    }
    void TearDown() override
    {
        // Tests point the loader at a script or a lambda; put back here, it cannot reach the next
        // test.
        vid_glprocaddress = SDL_GL_GetProcAddress;
        GLContextTest::TearDown();
    }
    // The checks of a new context, as the mode set runs them.
    static std::string Check()
    {
        // The order matters: old results are cleared, so that a second call in the same test
        // starts afresh, then glGetString is bound, then the checks run while their text is
        // captured. A test that replaces the loader must do so before this call.
        VID_ResetCapabilities();
        EXPECT_TRUE(GL_BindGetString());
        return Capture_Printed(GL_PrintRendererInfo);
    }
};

TEST_F(GLCaps, MesaOffersEveryFeatureAndGetsTheGL20Path)
{
    const std::string printed = Check();
    EXPECT_NE(printed.find("GL_VERSION: 4.5 (Compatibility Profile) Mesa"), std::string::npos) << printed;
    EXPECT_EQ(vid.renderpath, RP_GL20);
    const viddef_support_t &s = vid.support;
    // Gathered as ints so that one loop can test them. A failure names only the position, counted
    // from 0: "flag 7" is arb_query_buffer_object. Adding an entry in the middle shifts the
    // numbers after it.
    const int flags[] = {s.gl20shaders, s.gl20shaders130, s.amd_texture_texture4, s.arb_depth_texture,
                         s.arb_draw_buffers, s.arb_multitexture, s.arb_occlusion_query, s.arb_query_buffer_object,
                         s.arb_shadow, s.arb_texture_compression, s.arb_texture_cube_map, s.arb_texture_env_combine,
                         s.arb_texture_gather, s.arb_texture_non_power_of_two, s.arb_vertex_buffer_object,
                         s.arb_uniform_buffer_object, s.ati_separate_stencil, s.ext_blend_minmax,
                         s.ext_blend_subtract, s.ext_blend_func_separate, s.ext_draw_range_elements,
                         s.arb_framebuffer_object, s.ext_framebuffer_object, s.ext_packed_depth_stencil,
                         s.ext_stencil_two_side, s.ext_texture_3d, s.ext_texture_compression_s3tc,
                         s.ext_texture_edge_clamp, s.ext_texture_filter_anisotropic, s.ext_texture_srgb,
                         s.arb_texture_float, s.arb_half_float_pixel, s.arb_half_float_vertex, s.arb_multisample};
    for (std::size_t i = 0; i < std::size(flags); ++i)
        EXPECT_EQ(flags[i], 1) << "flag " << i;
    // The GLSL version is kept as an integer, so 4.50 is 450. This and the limits after it are
    // what this Mesa driver answers, and another driver may give other figures.
    EXPECT_EQ(s.glshaderversion, 450);
    EXPECT_EQ(vid.maxtexturesize_2d, 16384);
    EXPECT_EQ(vid.max_anisotropy, 16);
    EXPECT_EQ(vid.texunits, 8);
    EXPECT_EQ(vid.teximageunits, 16);
    EXPECT_EQ(vid.texarrayunits, 8);
    EXPECT_EQ(vid.sRGBcapable3D, 1);
    EXPECT_EQ(vid.allowalphatocoverage, 0);   // no multisample buffer on this context
    EXPECT_NE(gl_entry.glDrawRangeElements, nullptr);
    // Finding the name at position 0 means that the renderer text begins with it; the rest of the
    // text may vary.
    EXPECT_EQ(std::string(gl_info_renderer.string).find("llvmpipe"), 0u) << gl_info_renderer.string;
    EXPECT_STREQ(gl_info_platform.string, "");   // the window layer names it; this context was made by the test
}

TEST_F(GLCaps, ScriptedDriversChooseUnitsVersionsAndPaths)
{
    // Chosen for its near misses: the bptc name contains GL_ARB_texture_compression without being
    // it, and the framebuffer extension is there as EXT but not as ARB. The checks at the end of
    // the loop rest on this.
    const std::string extensions =
        "GL_ARB_multitexture GL_ARB_texture_env_combine GL_ARB_texture_compression_bptc GL_ARB_multisample "
        "GL_EXT_framebuffer_object";
    // The expected unit count depends on the path. On RP_GL20 it is held between 4 and 16, so 2
    // gives 4, 8 stays 8 and 32 gives 16. On RP_GL13 2 stays 2 and 32 still gives 16. The rows
    // without a glsl text would get Mesa's version if it were asked for, so their shader version
    // of 0 follows from the low GL version.
    const struct {
        const char *name;
        const char *version, *glsl;
        GLint units;
        int path, texunits, shaderversion, shaders130;
    } cases[] = {
        {"GL 2.1 with 2 units", "2.1 scripted", "1.20", 2, RP_GL20, 4, 120, 0},
        {"GL 2.1 with 32 units", "2.1 scripted", "1.20", 32, RP_GL20, 16, 120, 0},
        {"GLSL 4.60", "4.6 scripted", "4.60", 8, RP_GL20, 8, 460, 1},
        {"GL 1.5 with 2 units", "1.5 scripted", "", 2, RP_GL13, 2, 0, 0},
        {"GL 1.5 with 32 units", "1.5 scripted", "", 32, RP_GL13, 16, 0, 0},
        {"an unreadable version counts as 1.1", "scripted", "", 4, RP_GL13, 4, 0, 0},
    };
    vid_glprocaddress = GLScript_ProcAddress;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The whole script is replaced for each row, so nothing is left from the row before. The
        // texture size of 256 differs from Mesa's 16384, which shows that the answer came from the
        // script.
        glscript = {.extensions = extensions, .version = c.version, .glsl = c.glsl,
                    .integers = {{GL_MAX_TEXTURE_UNITS, c.units}, {GL_MAX_TEXTURE_SIZE, 256}}};
        Check();
        EXPECT_EQ(vid.renderpath, c.path);
        EXPECT_EQ(vid.texunits, c.texunits);
        EXPECT_EQ(vid.support.glshaderversion, c.shaderversion);
        EXPECT_EQ(vid.support.gl20shaders130, c.shaders130);
        EXPECT_EQ(vid.maxtexturesize_2d, 256);
        // A longer name in the list is not the extension: absent, its functions not bound.
        EXPECT_EQ(vid.support.arb_texture_compression, 0);
        EXPECT_EQ(gl_entry.glCompressedTexImage2D, nullptr);
        EXPECT_EQ(vid.support.ext_framebuffer_object, 1);
        EXPECT_EQ(vid.support.arb_framebuffer_object, 0);
        EXPECT_EQ(vid.support.arb_shadow, 0);
    }
    // Only the numbers change here. The extension list and the version text of the last row stay
    // scripted, while the texture size is Mesa's again.
    glscript.integers = {{GL_MAX_TEXTURE_UNITS, 8}};
    Cvar_SetValueQuick(&vid_gl20, 0);
    Check();
    EXPECT_EQ(vid.renderpath, RP_GL13);
    // vid_gl20 is still 0 at this point, so with both cvars off only RP_GL11 remains.
    Cvar_SetValueQuick(&vid_gl13, 0);
    Check();
    EXPECT_EQ(vid.renderpath, RP_GL11);
    EXPECT_EQ(vid.texunits, 8);
}

TEST_F(GLCaps, AFeatureNamesItsMissingFunctionAndStaysOff)
{
    // Mesa still lists GL_ARB_framebuffer_object but one of its functions cannot be found, so the
    // extension is named and yet incomplete.
    vid_glprocaddress = [](const char *name) -> void * {
        return std::strcmp(name, "glBlitFramebuffer") ? SDL_GL_GetProcAddress(name) : nullptr;
    };
    developer.integer = 1;
    const std::string printed = Check();
    EXPECT_NE(printed.find("checking for GL_ARB_framebuffer_object...  GL_ARB_framebuffer_object is missing "
                           "function \"glBlitFramebuffer\" - broken driver!\n"),
              std::string::npos)
        << printed;
    EXPECT_EQ(vid.support.arb_framebuffer_object, 0);
    EXPECT_EQ(vid.support.ext_framebuffer_object, 1);   // the EXT set lacks that function
    // The entry is filled although the ARB feature is off, so callers must go by vid.support and
    // not by a non-null pointer.
    EXPECT_NE(gl_entry.glBindFramebuffer, nullptr);
    // The spaces on both sides make this a whole-word search; the list has to keep a space before
    // its first name and after its last for it to work.
    EXPECT_EQ(std::string(gl_info_extensions.string).find(" GL_ARB_framebuffer_object "), std::string::npos);
    EXPECT_NE(std::string(gl_info_extensions.string).find(" GL_EXT_framebuffer_object "), std::string::npos);
}

} // namespace
