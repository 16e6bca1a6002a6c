// The deferred lighting prepass on Mesa: a floor finely cut into quads (the
// world) and a box above it (an entity) under one light, drawn through the
// models' real slots, against the forward light pass of the same scene; the
// light buffers it fills, its targets across resizes and texture rebuilds,
// and its time labels in the frame, which falls back to the forward pass
// where the path has no prepass.
#include <gtest/gtest.h>

#include <SDL.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cvar.h"
#include "core/matrixlib.h"
#include "fixtures/console_capture.h"
#include "fixtures/light_scene_meshes.h"
#include "fixtures/mesh_fixture.h"
#include "fixtures/view_frame.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_entry.h"
#include "gfx/gl_textures.h"
#include "models/model_material.h"
#include "models/model_procmesh.h"
#include "render/gl_rmain.h"
#include "render/gl_rsurf.h"
#include "render/r_entity.h"
#include "render/r_main_cvars.h"
#include "render/r_material.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_shadow_lightpass.h"
#include "render/r_shadow_prepass.h"
#include "screen/cl_screen.h"
#include "surface_gl_fixture.h"
#include "world/collision.h"

namespace {

using gettextureimage_t = void(APIENTRY *)(GLuint, GLint, GLenum, GLenum, GLsizei, void *);
using gettexturelevelparameteriv_t = void(APIENTRY *)(GLuint, GLint, GLenum, GLint *);
using getnamedrenderbufferparameteriv_t = void(APIENTRY *)(GLuint, GLenum, GLint *);
using checknamedframebufferstatus_t = GLenum(APIENTRY *)(GLuint, GLenum);

template <typename T>
T PrepassTest_Entry(const char *name)
{
    return reinterpret_cast<T>(SDL_GL_GetProcAddress(name));
}

// Reads a float target whole through the device's own names, leaving every
// binding the backend caches alone.
std::vector<float> PrepassTest_ReadTarget(const rtexture_t *texture, int width, int height)
{
    std::vector<float> rgba(std::size_t(width) * height * 4, -1.0f);
    const auto read = PrepassTest_Entry<gettextureimage_t>("glGetTextureImage");
    EXPECT_NE(read, nullptr);
    if (read && texture)
        read(texture->texnum, 0, GL_RGBA, GL_FLOAT, GLsizei(rgba.size() * sizeof(float)), rgba.data());
    return rgba;
}

float PrepassTest_Largest(const std::vector<float> &rgba)
{
    float largest = 0;
    for (std::size_t i = 0; i < rgba.size(); i += 4)
        largest = std::max({largest, rgba[i], rgba[i + 1], rgba[i + 2]});
    return largest;
}

class PrepassScene : public SurfaceGLTest, protected LightSceneLayout {
protected:
    static constexpr float eye_inside[3] = {0, 0, 128};    // within the light's box
    static constexpr float eye_outside[3] = {0, 0, 400};   // above it

    model_t boxmodel;
    render_entity_t box;
    texture_t material;
    rt_light_t light;
    rt_light_t *lightlist[1] = {&light};
    std::vector<unsigned char> lighttris;
    int surfacelist[1] = {0};
    render_entity_t *lit[1] = {&box};
    std::vector<unsigned char> surfacevisible = {1};
    std::vector<unsigned char> entityvisible = {1};
    render_entity_t *scenelist[1] = {&box};
    const float *eye = eye_inside;

    void SetUp() override
    {
        SurfaceGLTest::SetUp();
        if (HasFatalFailure())
            return;
        savedshadow = LightScene_InitShadowModule();
        r_shadow_start();
        gl_entry.glGetIntegerv(GL_MAX_DRAW_BUFFERS, &vid.maxdrawbuffers);
        ASSERT_GT(vid.maxdrawbuffers, 1);
        ASSERT_TRUE(vid.support.ext_framebuffer_object);
        vid.bitsperpixel = 32;
        MakeFloor();
        MakeBox();
        MakeLight();
        r_refdef.vis_surfaces = 1;
        r_refdef.world_surface_visible = surfacevisible.data();
        r_refdef.entity_visible = entityvisible.data();
        r_refdef.scene.entity_list = scenelist;
        r_refdef.scene.entity_count = 1;
        cl.cszh_draw_world = 1;
    }
    void TearDown() override
    {
        if (savedshadow) {
            LightScene_StopShadowModule(*savedshadow, {&boxmodel, &worldmodel});
            for (cvar_t *v : {&r_shadow_deferred, &r_shadow_gloss, &r_speeds, &r_shadow_lightattenuationlinearscale,
                              &r_shadow_shadowmapping})
                Cvar_SetQuick(v, v->defstring);
        }
        cl.cszh_draw_world = 0;
        SurfaceGLTest::TearDown();
    }
    // The frame's order for the scene: the lights prepared (and with them
    // the prepass targets), the prepass when in use, the world and the
    // visible box, then the forward light pass when there is no prepass.
    std::vector<std::uint8_t> Frame(bool deferred)
    {
        Cvar_SetValueQuick(&r_shadow_deferred, deferred);
        View(eye, 90, 0);
        r_refdef.view.cull_mirrored = GL_BACK;
        r_refdef.view.cull_normal = GL_FRONT;
        r_shadow.lights = nullptr;
        r_shadow.numlights = 0;
        R_Shadow_SetupFrameLights(0, nullptr, nullptr);
        EXPECT_EQ(r_shadow.prepass_inuse, deferred ? 1 : 0);
        r_shadow.lights = lightlist;
        r_shadow.numlights = 1;
        if (light.castshadows) {
            // As the light setup would: atlas space, then the shadow-map pass.
            light.shadowmapsidesize = 128;
            R_Shadow_PackAtlas();
            EXPECT_GT(light.shadowmapatlassidesize, 0);
            R_Shadow_RenderAllShadowMaps();
        }
        if (r_shadow.prepass_inuse)
            R_Shadow_DeferredPrepass();
        worldmodel.Draw(&world);
        for (int i = 0; i < r_refdef.scene.entity_count; ++i)
            if (r_refdef.entity_visible[i])
                boxmodel.Draw(scenelist[i]);
        if (!r_shadow.prepass_inuse)
            R_Shadow_RenderAllLights();
        EXPECT_EQ(gl_entry.glGetError(), GLenum(GL_NO_ERROR));
        return ReadPixelsBGRA();
    }
    // The brightest channel of a frame: a frame the light never reached is dark.
    static int Brightest(const std::vector<std::uint8_t> &frame)
    {
        int brightest = 0;
        for (std::size_t i = 0; i < frame.size(); i += 4)
            brightest = std::max({brightest, int(frame[i]), int(frame[i + 1]), int(frame[i + 2])});
        return brightest;
    }

private:
    std::unique_ptr<r_shadow_state_t> savedshadow;

    void MakeFloor()
    {
        // Black vertex colours: the base pass adds no light of its own.
        LightScene_BuildFloor(&worldmodel, "prepass-floor", &material, floor_cells, floor_half, 0);
        R_Mod_SetSurfaceSlots(&worldmodel);
        LightScene_Entity(&world, &worldmodel, 0);
    }
    void MakeBox()
    {
        LightScene_BuildBox(&boxmodel, "prepass-box", &material, box_mins, box_maxs, 0);
        R_Mod_SetSurfaceSlots(&boxmodel);
        LightScene_Entity(&box, &boxmodel, 0);
        std::copy_n(box_mins, 3, box.bounds_min);
        std::copy_n(box_maxs, 3, box.bounds_max);
    }
    void MakeLight()
    {
        LightScene_Light(&light, light_origin, light_radius, light_colour, false, surfacelist);
        lighttris.assign(std::size_t(worldmodel.surfmesh.num_triangles + 7) / 8, 0xff);
        light.cached_lighttrispvs = lighttris.data();
        light.cached_shadowtrispvs = lighttris.data();
        light.cached_numlightentities = 1;
        light.cached_lightentities = lit;
    }
};

// The eye inside the light's box sees its far side from within; from above
// it, the near side is culled and the far side still passes behind the floor.
TEST_F(PrepassScene, MatchesTheForwardImageWithTheEyeInsideAndOutsideTheLight)
{
    for (const float *where : {eye_inside, eye_outside}) {
        SCOPED_TRACE(where[2]);
        eye = where;
        const std::vector<std::uint8_t> forward = Frame(false);
        ASSERT_GT(Brightest(forward), 100);
        const std::vector<std::uint8_t> deferred = Frame(true);
        EXPECT_EQ(GLFrame_Compare(forward, deferred, contextwidth, 6), "");
    }
}

// The box's shadow on the floor through the atlas: the prepass samples the
// same block as the forward pass's shadow-mapped light.
TEST_F(PrepassScene, MatchesTheShadowMappedForwardImage)
{
    Cvar_SetValueQuick(&r_shadow_shadowmapping, 1);
    light.cached_numshadowentities = 1;
    light.cached_shadowentities = lit;
    const std::vector<std::uint8_t> unshadowed = Frame(false);
    light.castshadows = 1;
    const std::vector<std::uint8_t> forward = Frame(false);
    ASSERT_EQ(r_shadow.shadowmode, 1);
    EXPECT_NE(GLFrame_Compare(unshadowed, forward, contextwidth, 16), "");   // a shadow fell
    const std::vector<std::uint8_t> deferred = Frame(true);
    EXPECT_EQ(GLFrame_Compare(forward, deferred, contextwidth, 6), "");
}

// Without specular from the light or from r_shadow_gloss the box goes to
// the diffuse-only target: the specular buffer keeps its clear.
TEST_F(PrepassScene, SpecularOffDrawsOnlyIntoTheDiffuseTarget)
{
    const struct {
        float specularscale, gloss;
        bool specular;
    } rows[] = {{1, 1, true}, {0, 1, false}, {1, 0, false}};
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << row.specularscale << " " << row.gloss);
        light.specularscale = row.specularscale;
        Cvar_SetValueQuick(&r_shadow_gloss, row.gloss);
        Frame(true);
        const int w = contextwidth, h = contextheight;
        EXPECT_GT(PrepassTest_Largest(PrepassTest_ReadTarget(r_shadow.prepass_diffuse, w, h)), 0.25f);
        const float specular = PrepassTest_Largest(PrepassTest_ReadTarget(r_shadow.prepass_specular, w, h));
        if (row.specular)
            EXPECT_GT(specular, 0.01f);
        else
            EXPECT_EQ(specular, 0.0f);
    }
}

// Without the box in view the geometry targets hold the floor alone, and
// the light reaches the floor where the box stood the frame before.
TEST_F(PrepassScene, WithoutVisibleModelsTheWorldIsStillClearedAndLit)
{
    Frame(true);
    entityvisible[0] = 0;
    light.cached_numlightentities = 0;
    const std::vector<std::uint8_t> forward = Frame(false);
    const std::vector<std::uint8_t> deferred = Frame(true);
    EXPECT_EQ(GLFrame_Compare(forward, deferred, contextwidth, 6), "");
    const std::vector<float> normals = PrepassTest_ReadTarget(r_shadow.prepass_normalmap, contextwidth, contextheight);
    const std::size_t centre = (std::size_t(contextheight / 2) * contextwidth + contextwidth / 2) * 4;
    float floordepth = 0;
    gl_entry.glReadPixels(contextwidth / 2, contextheight / 2, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &floordepth);
    EXPECT_NEAR(normals[centre + 2], floordepth, 1e-6);   // the floor's depth, not the box's
}

// A new size makes all four targets anew at that size before the prepass
// draws; a rebuild of the module textures for new attenuation variables
// leaves them in place for the prepass of the same frame.
TEST_F(PrepassScene, TargetsFollowTheSizeAndSurviveATextureRebuild)
{
    const auto width = PrepassTest_Entry<gettexturelevelparameteriv_t>("glGetTextureLevelParameteriv");
    const auto rbsize = PrepassTest_Entry<getnamedrenderbufferparameteriv_t>("glGetNamedRenderbufferParameteriv");
    const auto status = PrepassTest_Entry<checknamedframebufferstatus_t>("glCheckNamedFramebufferStatus");
    ASSERT_TRUE(width && rbsize && status);
    const auto expectsize = [&](int w, int h) {
        EXPECT_EQ(r_shadow.prepass_width, w);
        EXPECT_EQ(r_shadow.prepass_height, h);
        for (const rtexture_t *t : {r_shadow.prepass_normalmap, r_shadow.prepass_diffuse, r_shadow.prepass_specular}) {
            ASSERT_NE(t, nullptr);
            GLint tw = 0, th = 0;
            width(t->texnum, 0, GL_TEXTURE_WIDTH, &tw);
            width(t->texnum, 0, GL_TEXTURE_HEIGHT, &th);
            EXPECT_EQ(tw, w);
            EXPECT_EQ(th, h);
        }
        ASSERT_NE(r_shadow.prepass_depthbuffer, nullptr);
        GLint dw = 0, dh = 0;
        rbsize(r_shadow.prepass_depthbuffer->renderbuffer, GL_RENDERBUFFER_WIDTH, &dw);
        rbsize(r_shadow.prepass_depthbuffer->renderbuffer, GL_RENDERBUFFER_HEIGHT, &dh);
        EXPECT_EQ(dw, w);
        EXPECT_EQ(dh, h);
        for (int fbo : r_shadow.prepass_fbos)
            EXPECT_EQ(status(GLuint(fbo), GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
    };
    const std::vector<std::uint8_t> forward = Frame(false);
    Frame(true);
    expectsize(contextwidth, contextheight);
    vid.width = vid.height = 32;
    Frame(true);
    expectsize(32, 32);
    vid.width = contextwidth;
    vid.height = contextheight;
    Frame(true);
    expectsize(contextwidth, contextheight);
    // The forward image under the same attenuation is the reference.
    Cvar_SetValueQuick(&r_shadow_lightattenuationlinearscale, 1.5f);
    const std::vector<std::uint8_t> changedforward = Frame(false);
    EXPECT_NE(GLFrame_Compare(forward, changedforward, contextwidth, 6), "");
    Cvar_SetValueQuick(&r_shadow_lightattenuationlinearscale, 2.5f);
    const std::vector<std::uint8_t> reference = Frame(false);
    Cvar_SetValueQuick(&r_shadow_lightattenuationlinearscale, 1.5f);
    const std::vector<std::uint8_t> deferred = Frame(true);
    EXPECT_NE(GLFrame_Compare(reference, deferred, contextwidth, 6), "");
    EXPECT_EQ(GLFrame_Compare(changedforward, deferred, contextwidth, 6), "");
    expectsize(contextwidth, contextheight);
}

class PrepassFrame : public ViewFrameTest {
protected:
    PrepassFrame() : ViewFrameTest(64, 48) {}
    // One frame's labels; the list is emptied again, as a screen update does.
    std::vector<std::string> Labels()
    {
        r_timereport_count = 0;
        Frame();
        const std::vector<std::string> labels(r_timereport_labels, r_timereport_labels + r_timereport_count);
        r_timereport_count = 0;
        return labels;
    }
};

// The prepass takes the forward light pass's place after the shadow maps,
// its five labels in order under r_speeds 2; the fixed-function path has
// no prepass and lights forward.
TEST_F(PrepassFrame, ReplacesTheForwardPassWhereThePathHasIt)
{
    gl_entry.glGetIntegerv(GL_MAX_DRAW_BUFFERS, &vid.maxdrawbuffers);
    ASSERT_GT(vid.maxdrawbuffers, 1);
    Cvar_SetValueQuick(&r_speeds, 2);
    const std::vector<std::string> prepass = {"shadowmaps",    "prepasscleargeom", "prepassworld", "prepassmodels",
                                              "prepassclearlit", "prepasslights",  "models"};
    const struct {
        int path, deferred;
        bool inuse;
    } rows[] = {{RP_GL20, 1, true}, {RP_GL20, 0, false}, {RP_GL13, 1, false}};
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << "path " << row.path << " deferred " << row.deferred);
        if (vid.renderpath != row.path)
            UsePath(row.path);
        Cvar_SetValueQuick(&r_shadow_deferred, row.deferred);
        const std::vector<std::string> labels = Labels();
        EXPECT_EQ(r_shadow.prepass_inuse, row.inuse ? 1 : 0);
        const auto at = std::search(labels.begin(), labels.end(), prepass.begin(), prepass.end());
        EXPECT_EQ(at != labels.end(), row.inuse) << testing::PrintToString(labels);
        const bool forward = std::find(labels.begin(), labels.end(), "rtlights") != labels.end();
        EXPECT_EQ(forward, !row.inuse) << testing::PrintToString(labels);
    }
    Cvar_SetValueQuick(&r_speeds, 0);
    Cvar_SetValueQuick(&r_shadow_deferred, 0);
}

TEST_F(PrepassFrame, NoLabelsWithoutTheSpeedDisplay)
{
    gl_entry.glGetIntegerv(GL_MAX_DRAW_BUFFERS, &vid.maxdrawbuffers);
    Cvar_SetValueQuick(&r_shadow_deferred, 1);
    Cvar_SetValueQuick(&r_speeds, 1);
    EXPECT_EQ(Labels(), std::vector<std::string>{});
    EXPECT_EQ(r_shadow.prepass_inuse, 1);
    Cvar_SetValueQuick(&r_speeds, 0);
    Cvar_SetValueQuick(&r_shadow_deferred, 0);
}

}  // namespace
