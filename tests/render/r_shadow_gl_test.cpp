// The shadow module on a real device: on each path a driver without 3D
// textures or either stencil extension turns their variables off, and
// twenty restarts leave no texture or frame buffer of the module behind.
#include <gtest/gtest.h>

#include <SDL.h>

#include <string>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/gl_context.h"
#include "light_world_fixture.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_textures.h"
#include "render/r_framedata.h"
#include "render/r_main_cvars.h"
#include "render/r_modules.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_shadow_lightpass.h"
#include "render/r_shadow_maps.h"
#include "render/r_skinframe.h"
#include "shadow_module_gl_fixture.h"
#include "softrast/vxsoftrast.h"
#include "world/collision.h"

namespace {

using glisname_t = GLboolean(APIENTRY *)(GLuint);

// Runs once per render path with the features withheld from Start. The light corona and the editor
// sprites are still required, so a lost feature may cost its variable but not the module's basic
// textures.
TEST_F(ShadowModuleGL, MissingFeaturesTurnTheirVariablesOff)
{
    for (int path : {RP_GL11, RP_GL13, RP_GL20, RP_SOFT}) {
        SCOPED_TRACE(path);
        // The variables go back to 1 before each Start. The previous path left them at 0, and
        // without this the checks after the first path would pass whatever Start did.
        for (cvar_t *v : {&r_shadow_texture3d, &gl_ext_separatestencil, &gl_ext_stenciltwoside})
            Cvar_SetValueQuick(v, 1);
        Start(path, false);
        EXPECT_EQ(r_shadow_texture3d.integer, 0);
        EXPECT_EQ(gl_ext_separatestencil.integer, 0);
        EXPECT_EQ(gl_ext_stenciltwoside.integer, 0);
        ASSERT_NE(r_shadow.lightcorona, nullptr);
        for (skin_frame_t *sprite : r_shadow.editorsprites)
            ASSERT_NE(sprite, nullptr);
        // The modules come down before the next path starts, because the loop calls Start four
        // times within one test.
        R_Modules_Shutdown();
        VXSOFTRAST_Shutdown();
    }
}

// Collects the texture and frame buffer names in use before each restart and asks the driver about
// them once, after the last shutdown.
TEST_F(ShadowModuleGL, RestartsLeaveNoNameOfTheModuleBehind)
{
    // Both entry points are looked up through SDL and checked for null before use, since a call
    // through a null pointer would crash the test instead of failing it.
    const auto istexture = reinterpret_cast<glisname_t>(SDL_GL_GetProcAddress("glIsTexture"));
    const auto isframebuffer = reinterpret_cast<glisname_t>(SDL_GL_GetProcAddress("glIsFramebuffer"));
    ASSERT_NE(istexture, nullptr);
    ASSERT_NE(isframebuffer, nullptr);
    Start(RP_GL20);
    // The limit comes from the driver itself, and the test stops here unless more than one draw
    // buffer is available; the deferred prepass below is expected to be in use with its several
    // targets.
    gl_entry.glGetIntegerv(GL_MAX_DRAW_BUFFERS, &vid.maxdrawbuffers);
    ASSERT_GT(vid.maxdrawbuffers, 1);
    Cvar_SetValueQuick(&r_shadow_deferred, 1);
    vid.width = vid.height = 64;
    // Names gather over all cycles, and duplicates do no harm. OpenGL may hand a deleted name out
    // again, so a check inside the loop could mistake a new texture for a leaked one.
    std::vector<GLuint> textures, framebuffers;
    for (int cycle = 0; cycle < 20; ++cycle) {
        SCOPED_TRACE(cycle);
        R_FrameData_BeginFrame();
        // No light is passed in. Setting up the frame is enough to make the prepass targets, which
        // the two assertions below confirm before their names are read.
        R_Shadow_SetupFrameLights(0, nullptr, nullptr);
        ASSERT_EQ(r_shadow.prepass_inuse, 1);
        ASSERT_NE(r_shadow.prepass_fbos[0], 0);
        // The names must be copied before the restart at the end of the cycle, because the
        // module's pointers are renewed by it.
        textures.push_back(r_shadow.lightcorona->base_texture->texnum);
        for (const skin_frame_t *sprite : r_shadow.editorsprites)
            textures.push_back(sprite->base_texture->texnum);
        for (const rtexture_t *t : {r_shadow.prepass_normalmap, r_shadow.prepass_diffuse, r_shadow.prepass_specular,
                                    r_shadow.attenuation1d_texture, r_shadow.attenuation2d_texture,
                                    r_shadow.attenuation3d_texture})
            textures.push_back(t->texnum);
        // The whole array is taken, unused slots included. A slot holding 0 passes the final
        // check, as glIsFramebuffer answers false for 0.
        framebuffers.insert(framebuffers.end(), std::begin(r_shadow.prepass_fbos), std::end(r_shadow.prepass_fbos));
        // A renewed pool takes the prepass targets with it: the next frame makes new ones.
        if (cycle == 10) {
            // The names of the targets that this call drops were stored just above, so the final
            // check covers this way of releasing them as well as the restart.
            R_Shadow_BuildTextures();
            EXPECT_EQ(r_shadow.prepass_width, 0);
            R_Shadow_SetupFrameLights(0, nullptr, nullptr);
            EXPECT_NE(r_shadow.prepass_normalmap, nullptr);
            EXPECT_NE(r_shadow.prepass_fbos[0], 0);
        }
        // The printed line shows that the command really ran. Had it not been known, nothing would
        // have restarted and the name check would say nothing about restarts. Other output around
        // the line is allowed.
        EXPECT_NE(Capture_Printed([] { Cmd_ExecuteString("r_restart", CMD_SRC_CONSOLE, false); })
                      .find("restarting renderer\n"),
                  std::string::npos);
    }
    // The last restart left the module running, perhaps on reused names from the lists, so it has
    // to be shut down before the driver is asked.
    R_Modules_Shutdown();
    for (GLuint name : textures)
        EXPECT_FALSE(istexture(name)) << name;
    for (GLuint name : framebuffers)
        EXPECT_FALSE(isframebuffer(name)) << name;
}

// The atlas on the GLSL path: a depth texture of the snapshot's bits, compared
// in the sampler or read raw, or depth encoded in a colour texture beside a
// depth render buffer; the VSDCT cube's six texels.
TEST_F(ShadowModuleGL, AtlasTargetsFollowTheDepthSettings)
{
    Start(RP_GL20);
    vid.support.arb_shadow = 1;            // Mesa compares in the sampler
    // With usedepthtextures at 1 the requested bits must show in the texture itself. With 0 the
    // texture is a colour one, and the depth lives in a render buffer that carries the name
    // "shadowmap" instead.
    const struct {
        int usedepthtextures, depthbits, sampler;
        const char *texture;
        int depthsize;                     // of the depth texture; 0: a colour texture
    } rows[] = {
        {1, 24, 1, "shadowmap", 24},
        {1, 24, 0, "shadowmap", 24},
        {1, 16, 1, "shadowmap", 16},
        {0, 24, 1, "shadowmaprendertarget", 0},
        {0, 16, 0, "shadowmaprendertarget", 0},
    };
    Cvar_SetValueQuick(&r_shadow_shadowmapping, 1);
    Cvar_SetValueQuick(&r_shadow_shadowmapping_filterquality, 0);
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << row.usedepthtextures << " " << row.depthbits << " " << row.sampler);
        Cvar_SetValueQuick(&r_usedepthtextures, row.usedepthtextures);
        Cvar_SetValueQuick(&r_shadow_shadowmapping_depthbits, row.depthbits);
        Cvar_SetValueQuick(&r_shadow_shadowmapping_useshadowsampler, row.sampler);
        // The mode is chosen after the variables are set and before the targets are made. Swapping
        // these calls would build the targets from the previous row's settings.
        R_Shadow_SelectShadowMode();
        ASSERT_EQ(r_shadow.shadowmode, 1);
        R_Shadow_SetupShadowMapTargets();
        ASSERT_NE(r_shadow.atlas_texture, nullptr);
        EXPECT_STREQ(r_shadow.atlas_texture->identifier, row.texture);
        EXPECT_NE(r_shadow.atlas_fbo, 0);
        // The queries below read whatever texture is bound to GL_TEXTURE_2D, so the atlas has to
        // be bound first.
        gl_entry.glBindTexture(GL_TEXTURE_2D, r_shadow.atlas_texture->texnum);
        GLint depthsize = 0, compare = 0, width = 0;
        // A colour format reports a depth size of 0, which is what tells the two kinds of atlas
        // apart here.
        gl_entry.glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_DEPTH_SIZE, &depthsize);
        gl_entry.glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
        gl_entry.glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_MODE, &compare);
        EXPECT_EQ(width, r_shadow.texturesize);
        if (row.depthsize) {
            EXPECT_EQ(depthsize, row.depthsize);
            // One comparison covers both directions: with sampler 1 a compare mode must be set,
            // and with sampler 0, as in the second row, it must be GL_NONE so that the shader
            // reads raw depth.
            EXPECT_EQ(compare != GL_NONE, row.sampler == 1) << compare;
            EXPECT_EQ(r_shadow.atlas_depthbuffer, nullptr);
        } else {
            EXPECT_EQ(depthsize, 0);
            ASSERT_NE(r_shadow.atlas_depthbuffer, nullptr);
            EXPECT_STREQ(r_shadow.atlas_depthbuffer->identifier, "shadowmap");
        }
        R_Shadow_ResetRenderState();
    }
    // The settings of the last row are replaced by the default strings so that they do not carry
    // over.
    for (cvar_t *v : {&r_shadow_shadowmapping, &r_shadow_shadowmapping_filterquality, &r_usedepthtextures,
                      &r_shadow_shadowmapping_depthbits, &r_shadow_shadowmapping_useshadowsampler})
        Cvar_SetQuick(v, v->defstring);
}

TEST_F(ShadowModuleGL, TheVSDCTCubeHoldsOneCellTexelPerFace)
{
    Start(RP_GL20);
    Cvar_SetValueQuick(&r_shadow_shadowmapping, 1);
    Cvar_SetValueQuick(&r_shadow_shadowmapping_vsdct, 1);
    R_Shadow_SelectShadowMode();
    R_Shadow_SetupShadowMapTargets();
    ASSERT_NE(r_shadow.vsdct_texture, nullptr);
    EXPECT_STREQ(r_shadow.vsdct_texture->identifier, "shadowmapvsdct");
    // Rows follow the cube faces +x, -x, +y, -y, +z, -z. The first two bytes mark the x and y axes
    // and are both 0 for z; the third changes with the sign (51 or 153) and the fourth with the
    // axis (51, 153, 255).
    const unsigned char expected[6][4] = {
        {255, 0, 51, 51}, {255, 0, 153, 51}, {0, 255, 51, 153}, {0, 255, 153, 153}, {0, 0, 51, 255}, {0, 0, 153, 255},
    };
    gl_entry.glBindTexture(GL_TEXTURE_CUBE_MAP, r_shadow.vsdct_texture->texnum);
    for (int face = 0; face < 6; ++face) {
        unsigned char rgba[4] = {};
        // Adding the index works because the six face constants are consecutive. The buffer has
        // room for one RGBA texel, so level 0 of a face must be 1 x 1.
        gl_entry.glGetTexImage(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(rgba[i], expected[face][i]) << "face " << face << " byte " << i;
    }
    R_Shadow_ResetRenderState();
    Cvar_SetQuick(&r_shadow_shadowmapping, r_shadow_shadowmapping.defstring);
    Cvar_SetQuick(&r_shadow_shadowmapping_vsdct, r_shadow_shadowmapping_vsdct.defstring);
}

// What the shadow-map pass draws for one light, seen through the world
// model's shadow-map slot: the side and the viewport's corner of each call.
struct sidedraw_t {
    int side, x, y;
    // The defaulted comparison covers all three fields, so whole vectors can be compared and both
    // the order and the number of draws count.
    bool operator==(const sidedraw_t &) const = default;
};
// The model's slot is a plain function pointer without a context argument, so the record has to
// live outside the fixture. It survives from test to test and is cleared in SetUp.
std::vector<sidedraw_t> sidedraws;

// Has the signature of the model's DrawShadowMap slot and draws nothing. It asks the device for
// the viewport, so what is recorded is the state a real draw would have met.
void RecordWorldSide(int side, render_entity_t *, const float *, const float *, float, int, const int *,
                     const unsigned char *, const float *, const float *)
{
    GLint viewport[4] = {};
    gl_entry.glGetIntegerv(GL_VIEWPORT, viewport);
    sidedraws.push_back({side, viewport[0], viewport[1]});
}

// Puts one light of radius 200 and a world of two surfaces into the global scene, with the light's
// cached lists and atlas cell filled in by hand so that the expected viewports are known.
class ShadowMapPassGL : public ShadowModuleGL {
protected:
    void SetUp() override
    {
        ShadowModuleGL::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be
        // checked here before the device is used.
        if (HasFatalFailure())
            return;
        Start(RP_GL20);
        Cvar_SetValueQuick(&r_shadow_shadowmapping, 1);
        R_Shadow_SelectShadowMode();
        ASSERT_EQ(r_shadow.shadowmode, 1);
        savedscene = r_refdef.scene;
        savedview = r_refdef.view;
        // The pass reaches the recorder through this slot of the world model.
        world.DrawShadowMap = RecordWorldSide;
        world.data_surfaces = surfaces;
        world.num_surfaces = 2;
        worldentity.model = &world;
        r_refdef.scene.world_model = &world;
        r_refdef.scene.world_entity = &worldentity;
        R_Shadow_GrowWorldScratch(&world);
        // Surface 0 far along +x of the light, surface 1 far along -x.
        const float boxes[2][2][3] = {{{150, -10, -10}, {190, 10, 10}}, {{-190, -10, -10}, {-150, 10, 10}}};
        for (int i = 0; i < 2; ++i) {
            std::copy_n(boxes[i][0], 3, surfaces[i].mins);
            std::copy_n(boxes[i][1], 3, surfaces[i].maxs);
        }
        mat4_t m;
        Mat4_CreateTranslate(&m, 0, 0, 0);
        // The scale is the light's radius. At 200 both boxes, which span 150 to 190 units from the
        // light, lie inside it.
        Mat4_Scale(&m, 200, 1);
        const float white[3] = {1, 1, 1};
        R_RTLight_InitFromParams(&light, 0, &m, white, -1, nullptr, 1, 0, 0, 0, 1, 1, LIGHTFLAG_REALTIMEMODE);
        light.draw = light.castshadows = 1;
        light.cached_numsurfaces = 2;
        light.cached_surfacelist = surfacelist;
        std::copy_n(light.cullmins, 3, light.cached_cullmins);
        std::copy_n(light.cullmaxs, 3, light.cached_cullmaxs);
        // The cell of side 0 starts at (128, 256) and is 64 wide, so side 1 is expected at x 192.
        light.shadowmapatlassidesize = 64;
        light.shadowmapatlasposition[0] = 128;
        light.shadowmapatlasposition[1] = 256;
        lights[0] = &light;
        r_shadow.lights = lights;
        r_shadow.numlights = 1;
        sidedraws.clear();
    }
    // The globals stop pointing into this fixture before the base class shuts the module down, as
    // the light and its list die with the fixture.
    void TearDown() override
    {
        r_shadow.lights = nullptr;
        r_shadow.numlights = 0;
        r_refdef.scene = savedscene;
        r_refdef.view = savedview;
        Cvar_SetQuick(&r_shadow_shadowmapping, r_shadow_shadowmapping.defstring);
        ShadowModuleGL::TearDown();
    }
    render_scene_t savedscene;
    render_view_t savedview;
    model_t world;
    model_surface_t surfaces[2];
    int surfacelist[2] = {0, 1};
    render_entity_t worldentity;
    rt_light_t light;
    rt_light_t *lights[1] = {};
};

TEST_F(ShadowMapPassGL, OnlySidesWithVisibleReceiversAreRendered)
{
    const float ahead[3] = {-500, 0, 0};
    LightTest_PlaceView(true, ahead, 0, 0);
    R_Shadow_RenderAllShadowMaps();
    // +x and -x hold the two surfaces; the cells of sides 0 and 1 sit side by side.
    const std::vector<sidedraw_t> both = {{0, 128, 256}, {1, 128 + 64, 256}};
    EXPECT_EQ(sidedraws, both);
    // Seen from inside the light looking away along -x, only -x is visible.
    sidedraws.clear();
    const float inside[3] = {-100, 0, 0};
    LightTest_PlaceView(true, inside, 0, 180);
    R_Shadow_RenderAllShadowMaps();
    // Side 1 keeps its own cell at x 192 although it is drawn alone; the cells are not packed
    // together when a side is skipped.
    const std::vector<sidedraw_t> back = {{1, 128 + 64, 256}};
    EXPECT_EQ(sidedraws, back);
    EXPECT_EQ(light.castshadows, 1);
}

// A light granted no space, or only its border, has nowhere to project: it
// renders nothing and is drawn unshadowed.
TEST_F(ShadowMapPassGL, ALightWithoutRoomPastItsBorderCastsNoShadow)
{
    const float ahead[3] = {-500, 0, 0};
    LightTest_PlaceView(true, ahead, 0, 0);
    for (int size : {0, r_shadow.border}) {
        SCOPED_TRACE(size);
        // The previous size left this flag at 0, so it is raised again; otherwise the second round
        // would find it cleared already.
        light.castshadows = 1;
        light.shadowmapatlassidesize = size;
        R_Shadow_RenderAllShadowMaps();
        EXPECT_TRUE(sidedraws.empty());
        EXPECT_EQ(light.castshadows, 0);
    }
}

// With no-self-shadow casters the world is drawn again into a second block
// two cells to the right; without them only the first block is rendered.
TEST_F(ShadowMapPassGL, TheSecondBlockServesNoSelfShadowCasters)
{
    const float ahead[3] = {-500, 0, 0};
    LightTest_PlaceView(true, ahead, 0, 0);
    model_t castermodel;                   // without a shadow-map operation: it draws nothing itself
    render_entity_t caster;
    caster.model = &castermodel;
    render_entity_t *casters[1] = {&caster};
    light.cached_shadowentities_noselfshadow = casters;
    light.cached_numshadowentities_noselfshadow = 1;
    R_Shadow_RenderAllShadowMaps();
    // The cells are 64 wide, so the second block starts at 128 + 2 * 64 = 256 and its side 1 at
    // 320. Both sides of the first block come before the second block.
    const std::vector<sidedraw_t> blocks = {{0, 128, 256}, {1, 192, 256}, {0, 256, 256}, {1, 320, 256}};
    EXPECT_EQ(sidedraws, blocks);
    // The list and the caster are locals, so the light lets go of them before they go out of
    // scope.
    light.cached_shadowentities_noselfshadow = nullptr;
    light.cached_numshadowentities_noselfshadow = 0;
}

} // namespace
