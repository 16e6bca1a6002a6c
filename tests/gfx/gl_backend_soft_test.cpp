// The backend on the software path: its reset and its setters reach the
// rasteriser's state, textures reach its units (the white texture standing in
// for none), draws are handed over, and no GL call is made.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures/gl_context.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_targets.h"
#include "gfx/gl_backend_texunits.h"
#include "gfx/gl_textures.h"
#include "softrast/vxsoftrast.h"

namespace {

// Starts on the ordinary GL fixture and then switches to the software path, so the recording layer
// is there to show that GL is left alone.
class GLBackendSoft : public GLBackendTest {
protected:
    void SetUp() override
    {
        GLBackendTest::SetUp();
        // Without this check a failed base SetUp would go on to restart a backend that has no
        // context.
        if (HasFatalFailure())
            return;
        StartBackend(RP_SOFT);
    }
};

TEST_F(GLBackendSoft, TheResetReachesTheRasteriser)
{
    EXPECT_EQ(std::vector<int>(vxsoft.colormask, vxsoft.colormask + 4), (std::vector<int>{1, 1, 1, 1}));
    EXPECT_EQ(vxsoft.blendfunc[0], GL_ONE);
    EXPECT_EQ(vxsoft.blendfunc[1], GL_ZERO);
    EXPECT_EQ(vxsoft.cullface, GL_FRONT);
    EXPECT_EQ(vxsoft.depthfunc, GL_LEQUAL);
    EXPECT_EQ(vxsoft.depthmask, 1);
    // The window's own pixel and depth memory is the default target, and the second colour target
    // stays empty.
    EXPECT_EQ(vxsoft.targetcolor[0], vid.softpixels);
    EXPECT_EQ(vxsoft.targetdepth, vid.softdepthpixels);
    EXPECT_EQ(vxsoft.targetcolor[1], nullptr);
    EXPECT_EQ(std::vector<int>(vxsoft.viewport, vxsoft.viewport + 4),
              (std::vector<int>{0, 0, contextwidth, contextheight}));
    // The four flags are 0 or 1, so a sum of 0 means that none is set: this path reads vertices
    // and elements from client memory.
    EXPECT_EQ(gl_state.usevbo_staticvertex + gl_state.usevbo_staticindex + gl_state.usevbo_dynamicvertex +
                  gl_state.usevbo_dynamicindex,
              0);
}

TEST_F(GLBackendSoft, SettersReachTheRasteriserAndNoGLCallIsMade)
{
    // Each setter gets a value that differs from what was there, and the check reads the
    // rasteriser's copy instead of gl_state. Nothing is reset between cases, so the order matters
    // if one is added.
    const struct {
        const char *why;
        std::function<void()> set;
        std::function<bool()> reached;
    } cases[] = {
        {"blend", [] { GL_BlendFunc(GL_SRC_ALPHA, GL_ONE); }, [] { return vxsoft.blendfunc[1] == GL_ONE; }},
        {"depth mask", [] { GL_DepthMask(0); }, [] { return vxsoft.depthmask == 0; }},
        {"depth test", [] { GL_DepthTest(0); }, [] { return vxsoft.depthtest == 0; }},
        {"depth func", [] { GL_DepthFunc(GL_GREATER); }, [] { return vxsoft.depthfunc == GL_GREATER; }},
        {"depth range", [] { GL_DepthRange(0.25f, 0.75f); }, [] { return vxsoft.depthrange[1] == 0.75f; }},
        {"polygon offset", [] { GL_PolygonOffset(2, 3); }, [] { return vxsoft.polygonoffset[1] == 3; }},
        {"cull none", [] { GL_CullFace(0); }, [] { return vxsoft.cullface == 0 && !gl_state.cullenabled; }},
        {"cull mirrored", [] { GL_SetMirrorState(1); GL_CullFace(GL_FRONT); },
         [] { return vxsoft.cullface == GL_BACK; }},
        {"colour mask", [] { GL_ColorMask(1, 0, 1, 0); }, [] { return vxsoft.colormask[1] == 0; }},
        {"colour", [] { GL_Color(0.5f, 0, 0, 1); }, [] { return vxsoft.color[0] == 0.5f; }},
        {"scissor", [] { GL_Scissor(1, 2, 3, 4); }, [] { return vxsoft.scissor[3] == 4.0f; }},
        {"scissor test", [] { GL_ScissorTest(1); }, [] { return vxsoft.scissortest == 1; }},
        {"subtract", [] { GL_BlendEquationSubtract(true); }, [] { return vxsoft.blendsubtract == 1; }},
        {"clear", [] {
             // The pixel is one 32-bit word with alpha on top, so opaque red reads 0xffff0000.
             // Depth is kept as a float, and 0x3f000000 is the bit pattern of 0.5.
             const float red[4] = {1, 0, 0, 1};
             GL_Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT, red, 0.5f, 0);
         },
         [&] { return softpixels[0] == 0xffff0000u && softdepth[0] == 0x3f000000u; }},
    };
    // Recording spans all the setters as well as the finish, frame start and frame end after them,
    // so one GL call from any of these fails the test.
    GLRecord_Start();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        c.set();
        EXPECT_TRUE(c.reached());
    }
    GL_Finish();
    R_Mesh_Start();
    R_Mesh_Finish();
    GLRecord_Stop();
    EXPECT_EQ(GLRecord_Calls(), std::vector<std::string>{});
    EXPECT_EQ(gl_state.blendenabled, 0);   // the software path keeps only the factors
}

TEST_F(GLBackendSoft, TexturesReachTheUnitsWithWhiteForNone)
{
    // On this path texnum holds the rasteriser's own texture number, not a GL name.
    rtexture_t white = {.texnum = unsigned(VXSOFTRAST_Texture_New(0, 1, 1, 1)), .target = GL_TEXTURE_2D};
    rtexture_t skin = {.texnum = unsigned(VXSOFTRAST_Texture_New(0, 4, 4, 1)), .target = GL_TEXTURE_2D};
    R_Mesh_TexBind(2, nullptr);            // no white texture yet: nothing
    EXPECT_EQ(vxsoft.textures[2], 0);
    r_texture_white = &white;
    // From here on a unit without a texture has something to fall back on.
    R_Mesh_TexBind(2, &skin);
    EXPECT_EQ(vxsoft.textures[2], int(skin.texnum));
    // Unit 2 held the skin until now, so the loop shows that the reset replaces bound textures and
    // does not merely fill empty units.
    R_Mesh_ResetTextureState();
    for (int unit = 0; unit < vid.teximageunits; ++unit)
        EXPECT_EQ(vxsoft.textures[unit], int(white.texnum)) << unit;
}

TEST_F(GLBackendSoft, DrawsAndArraysGoToTheRasteriser)
{
    r_vertexgeneric_t vertices[4] = {};
    R_Mesh_PrepareVertices_Generic(4, vertices, nullptr, 0);
    EXPECT_EQ(vxsoft.vertexpointer, vertices[0].vertex3f);
    // Nine floats of 4 bytes: three for the position, four for the colour and two for the texture
    // coordinate.
    EXPECT_EQ(vxsoft.vertexstride, 36);
    EXPECT_EQ(vxsoft.colorpointer, vertices[0].color4f);
    EXPECT_EQ(vxsoft.texcoords[0].pointer, vertices[0].texcoord2f);
    EXPECT_EQ(vxsoft.texcoords[1].pointer, nullptr);
    R_Mesh_Draw(0, 4, 0, 2, nullptr, nullptr, 0, quad_elements16.data(), nullptr, 0);
    // A draw of no triangles must be dropped before it is handed over or counted, which is why the
    // totals below match the first draw alone.
    R_Mesh_Draw(0, 4, 0, 0, nullptr, nullptr, 0, quad_elements16.data(), nullptr, 0);
    EXPECT_EQ(vxsoft.draws, 1);
    EXPECT_EQ(vxsoft.drawtriangles, 2);
    EXPECT_EQ(r_refdef.counters[R_COUNTER_DRAWS_VERTICES], 4);
}

TEST_F(GLBackendSoft, ATextureTargetTakesItsPixelsAndTheWindowComesBack)
{
    // Its size of 8 by 4 differs from the window's, so the target size checks can tell the two
    // apart.
    rtexture_t target = {.texnum = unsigned(VXSOFTRAST_Texture_New(VXSOFT_TEXFMT_BGRA8, 8, 4, 1)),
                         .target = GL_TEXTURE_2D};
    rtexture_t white = {.texnum = unsigned(VXSOFTRAST_Texture_New(0, 1, 1, 1)), .target = GL_TEXTURE_2D};
    r_texture_white = &white;
    // Bound for reading first, so that making it the target has a binding to undo.
    R_Mesh_TexBind(0, &target);
    R_Mesh_SetRenderTargets(1, nullptr, &target, nullptr, nullptr, nullptr);
    EXPECT_EQ(vxsoft.targetwidth, 8);
    EXPECT_EQ(vxsoft.targetheight, 4);
    EXPECT_EQ(vxsoft.targetcolor[0], VXSOFTRAST_Texture_GetPixelPointer(int(target.texnum), 0));
    EXPECT_EQ(gl_state.units[0].texture, &white);   // unbound before it is drawn into
    EXPECT_EQ(vxsoft.textures[0], int(white.texnum));
    // Ending the frame gives the rasteriser the window's pixels and size back without a separate
    // call.
    R_Mesh_Finish();
    EXPECT_EQ(vxsoft.targetcolor[0], vid.softpixels);
    EXPECT_EQ(vxsoft.targetwidth, contextwidth);
}

}  // namespace
