// A static light's world shadow on Mesa's GLSL path: the first room of the
// two-room map, closed in opaque walls, lit from inside. As the stencil
// buffer holds it, seen against a depth plane that runs out of the room at
// the top and the bottom of the view, the volume compiled once gives the very
// stencil of the one rebuilt from the light's lists every frame, in each
// depth-fail stencil mode; as its block of the shadow-map atlas holds it, the
// casters compiled by side give the depths drawn from the surfaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/cvar.h"
#include "fixtures/console_capture.h"
#include "fixtures/level_view.h"
#include "fixtures/z1map_fixture.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_texunits.h"
#include "gfx/gl_backend_viewport.h"
#include "gfx/gl_entry.h"
#include "gfx/gl_textures.h"
#include "models/model_mesh.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_cull.h"
#include "render/r_framedata.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_shadow_lightdraw.h"
#include "render/r_shadow_lightmode.h"
#include "render/r_shadow_lightpass.h"
#include "render/r_shadow_maps.h"
#include "render/r_shadow_volume.h"

namespace {

// A 4:3 shot, matching the 1 by 0.75 half-extents given to the projection in View. The width is a
// multiple of 4, so rows of one-byte stencil values read back without padding under GL's default
// pack alignment.
constexpr int shot_width = 96;
constexpr int shot_height = 72;

// SetUp leaves a world with an opaque first room and an uncompiled light in it. Each test picks
// its shadow mode and compiles the light itself, since the two need different compiled meshes.
class WorldShadowStencil : public LevelViewTest {
protected:
    WorldShadowStencil() : LevelViewTest(shot_width, shot_height) {}
    void SetUp() override
    {
        LevelViewTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so it has to be
        // checked for here before the level is used.
        if (HasFatalFailure())
            return;
        // Taken before the shadow renderer starts, so TearDown can put the global back. A non-null
        // pointer also tells TearDown that there is shadow state to release.
        savedshadow = std::make_unique<r_shadow_state_t>(r_shadow);
        StartBackend(RP_GL20);
        r_shadow_start();
        z1map_t map = Z1Map_TwoRooms();
        for (z1map_wall_t &wall : map.rooms[0].walls)
            wall.texture = Z1MAP_TEX_WALL;
        const z1map_file_t file = Z1Map_Make(map, Z1MAP_V29);
        dir.Write("maps/closed.bsp", std::string(file.bsp.begin(), file.bsp.end()));
        ASSERT_NE(LoadLevel("maps/closed.bsp"), nullptr);
        ASSERT_NE(world->brush.shadowmesh, nullptr);
        r_shadow.shadowmode = 0;           // volumes; the shadow-map case selects its own mode
        mat4_t m;
        // The light stands at (100, 90, 40), off the room's middle, with a scale of 200 as its
        // reach.
        Mat4_CreateFromOriginAnglesScale(&m, 100, 90, 40, 0, 0, 0, 200);
        const float white[3] = {1, 1, 1};
        R_RTLight_InitFromParams(&light, 1, &m, white, 0, nullptr, 1, 0, 0.25f, 0, 1, 1, LIGHTFLAG_REALTIMEMODE);
        // Along +x from the room's middle; the plane of depth 0.99 lies
        // about 100 units ahead, inside the room across the view but above
        // the ceiling and below the floor at its top and bottom rows.
        View(128, 128, 64);
    }
    void TearDown() override
    {
        // The compiled meshes and the renderer's own state are released while r_shadow still
        // describes them; copying the saved state back first would lose what the shutdown has to
        // free.
        if (savedshadow) {
            R_RTLight_FreeCompiled(&light);
            r_shadow_shutdown();
            R_Shadow_FreeVolumeState();
            r_shadow = *savedshadow;
        }
        // Outside the check above, so the cvars return to their defaults even when SetUp stopped
        // early.
        for (cvar_t *var : {&r_shadow_realtime_world_compileshadow, &gl_ext_separatestencil, &gl_ext_stenciltwoside,
                            &r_shadow_shadowmapping_texturesize})
            Cvar_SetQuick(var, var->defstring);
        LevelViewTest::TearDown();
    }
    static void View(float x, float y, float z)
    {
        render_view_t &v = r_refdef.view;
        Mat4_CreateFromOriginAnglesScale(&v.camera_matrix, x, y, z, 0, 0, 0, 1);
        R_Viewport_InitPerspective(&v.viewport, &v.camera_matrix, 0, 0, shot_width, shot_height, 1, 0.75f, 1, 4096,
                                   nullptr);
        v.cull_normal = GL_FRONT;
        v.cull_mirrored = GL_BACK;
        const float eye[3] = {x, y, z};
        std::copy_n(eye, 3, v.eye);
        v.perspective = 1;
        // These tangents repeat the 1 and 0.75 of the projection above. The frustum is built from
        // the view's fields, so the two must change together or culling will disagree with what is
        // drawn.
        v.tan_half_fov_x = 1;
        v.tan_half_fov_y = 0.75f;
        v.clip_enabled = 0;
        R_View_BuildFrustum(nullptr);
    }
    // The stencil after the light's world shadow alone, rows bottom-up.
    std::vector<std::uint8_t> Stencil()
    {
        // Zeroed for each draw, so the counters a test reads afterwards belong to this volume
        // alone.
        std::fill(std::begin(r_refdef.counters), std::end(r_refdef.counters), 0);
        R_SetViewport(&r_refdef.view.viewport);
        GL_Scissor(0, 0, shot_width, shot_height);
        GL_DepthMask(true);
        // No scene is drawn: the cleared depth is the plane the volume is tested against. With
        // near 1 and far 4096, depth 0.99 is 4096 / (4096 - 0.99 * 4095), about 98 units away,
        // where the view spans about 73 units above and below the eye. Stencil starts at 128,
        // leaving room to count both up and down.
        GL_Clear(GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT, nullptr, 0.99f, 128);
        R_Shadow_BeginLightPass();
        R_Shadow_SetCurrentLight(&light);
        // Kept for the caller, which checks that its cvars really led to the stencil mode it means
        // to test.
        mode = r_shadow.zfail_rendermode;
        R_Shadow_DrawWorldShadowVolume(light.static_numsurfaces, light.static_surfacelist, light.static_shadowtrispvs);
        R_Shadow_ResetRenderState();
        R_Shadow_SetCurrentLight(nullptr);
        std::vector<std::uint8_t> stencil(std::size_t(shot_width * shot_height));
        gl_entry.glFinish();
        gl_entry.glReadPixels(0, 0, shot_width, shot_height, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, stencil.data());
        return stencil;
    }
    std::unique_ptr<r_shadow_state_t> savedshadow;
    rt_light_t light;
    int mode = 0;
};

TEST_F(WorldShadowStencil, TheCompiledVolumeGivesTheRebuiltStencil)
{
    Capture_Printed([&] { R_RTLight_Compile(&light); });
    ASSERT_NE(light.static_meshchain_shadow_zfail, nullptr);
    ASSERT_NE(light.static_meshchain_shadow_zfail->vbo_vertexbuffer, nullptr);
    // Triangles in the whole compiled chain, the count expected of both the compiled and the
    // rebuilt volume.
    int chain = 0;
    for (const shadowmesh_t *mesh = light.static_meshchain_shadow_zfail; mesh; mesh = mesh->next)
        chain += mesh->numtriangles;
    // Separate stencil is preferred when both extensions are enabled, so the first row leaves both
    // on and the second has to turn it off to reach the two-sided mode.
    const struct {
        const char *name;
        int separate, twoside;
        int mode;
    } rows[] = {
        {"separate stencil", 1, 1, LIGHTRENDERMODE_ZFAIL_SEPARATESTENCIL},
        {"two-sided stencil", 0, 1, LIGHTRENDERMODE_ZFAIL_TWOSIDEDSTENCIL},
        {"one side at a time", 0, 0, LIGHTRENDERMODE_ZFAIL_STENCIL},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Cvar_SetValueQuick(&gl_ext_separatestencil, float(row.separate));
        Cvar_SetValueQuick(&gl_ext_stenciltwoside, float(row.twoside));
        Cvar_SetValueQuick(&r_shadow_realtime_world_compileshadow, 1);
        const std::vector<std::uint8_t> compiled = Stencil();
        ASSERT_EQ(mode, row.mode);
        EXPECT_EQ(r_refdef.counters[R_COUNTER_LIGHTS_SHADOWTRIANGLES], chain);
        EXPECT_EQ(r_refdef.counters[R_COUNTER_LIGHTS_DYNAMICSHADOWTRIANGLES], 0) << "nothing built this frame";
        Cvar_SetValueQuick(&r_shadow_realtime_world_compileshadow, 0);
        const std::vector<std::uint8_t> rebuilt = Stencil();
        EXPECT_EQ(r_refdef.counters[R_COUNTER_LIGHTS_DYNAMICSHADOWTRIANGLES], chain) << "built again this frame";
        const auto lit = std::count(rebuilt.begin(), rebuilt.end(), 128);
        // Two blank or fully shadowed images would also match, so the picture must hold both kinds
        // of pixel: more than 1728 of the 6912 still at 128, and more than 384 changed.
        EXPECT_GT(lit, shot_width * shot_height / 4) << "the room seen inside the volume's hole";
        EXPECT_GT(rebuilt.size() - std::size_t(lit), std::size_t(shot_width * 4)) << "the plane past the walls";
        int first = -1;
        for (std::size_t i = 0; i < compiled.size() && first < 0; ++i)
            if (compiled[i] != rebuilt[i])
                first = int(i);
        // The message is evaluated only on failure, so first is never -1 when used as an index.
        // Index 1000, for example, is reported as pixel 40, 10, counting rows from the bottom.
        EXPECT_EQ(first, -1) << "pixel " << first % shot_width << ", " << first / shot_width << ": "
                             << int(compiled[std::size_t(first)]) << " against " << int(rebuilt[std::size_t(first)]);
    }
}

// The light's block of the atlas, as depths: two cells across, three up.
std::vector<float> BlockDepths(const rt_light_t &light)
{
    // The whole square atlas is read, as glGetTexImage cannot fetch part of a level, and the block
    // is then cut out row by row. The result is 2 * s wide, so texel (x, y) of the block is at y *
    // 2 * s + x.
    const int size = r_shadow.texturesize;
    std::vector<float> atlas(std::size_t(size) * std::size_t(size));
    gl_entry.glFinish();
    gl_entry.glBindTexture(GL_TEXTURE_2D, r_shadow.atlas_texture->texnum);
    gl_entry.glGetTexImage(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT, GL_FLOAT, atlas.data());
    gl_entry.glBindTexture(GL_TEXTURE_2D, 0);
    // The texture was bound directly through GL, behind the backend's back, so its texture state
    // is reset before anything else draws.
    R_Mesh_ResetTextureState();
    const int s = light.shadowmapatlassidesize, x0 = light.shadowmapatlasposition[0],
              y0 = light.shadowmapatlasposition[1];
    std::vector<float> block;
    for (int y = y0; y < y0 + 3 * s; ++y)
        block.insert(block.end(), atlas.begin() + std::ptrdiff_t(y) * size + x0,
                     atlas.begin() + std::ptrdiff_t(y) * size + x0 + 2 * s);
    return block;
}

TEST_F(WorldShadowStencil, TheCompiledSideRangesGiveTheDrawnShadowMap)
{
    Cvar_SetValueQuick(&r_shadow_shadowmapping_texturesize, 512);
    // SetUp forced volumes, so the mode is selected again once the atlas size is set, and before
    // the light is compiled.
    R_Shadow_SelectShadowMode();
    ASSERT_EQ(r_shadow.shadowmode, 1);
    R_Shadow_GrowWorldScratch(world);
    Capture_Printed([&] { R_RTLight_Compile(&light); });
    const shadowmesh_t *mesh = light.static_meshchain_shadow_shadowmap;
    ASSERT_NE(mesh, nullptr);
    // The fields a frame's light preparation would fill are set by hand, with the light's static
    // surfaces and bounds standing as the cached ones.
    light.draw = light.castshadows = 1;
    light.cached_numsurfaces = light.static_numsurfaces;
    light.cached_surfacelist = light.static_surfacelist;
    std::copy_n(light.cullmins, 3, light.cached_cullmins);
    std::copy_n(light.cullmaxs, 3, light.cached_cullmaxs);
    // A 128 side makes the block 256 by 384; placed at (256, 128) it ends exactly at the 512
    // atlas's far corner.
    light.shadowmapatlassidesize = 128;
    light.shadowmapatlasposition[0] = 256;
    light.shadowmapatlasposition[1] = 128;
    rt_light_t *list[1] = {&light};
    // Points at a local array, so it is cleared again after the second render, before the test
    // returns.
    r_shadow.lights = list;
    r_shadow.numlights = 1;
    View(100, 90, 40);
    const auto render = [&](int compileshadow) {
        Cvar_SetValueQuick(&r_shadow_realtime_world_compileshadow, float(compileshadow));
        std::fill(std::begin(r_refdef.counters), std::end(r_refdef.counters), 0);
        R_FrameData_BeginFrame();
        R_Shadow_RenderAllShadowMaps();
        return BlockDepths(light);
    };
    const std::vector<float> compiled = render(1);
    // Read before the second render, which zeroes the counters.
    const int compiledtriangles = r_refdef.counters[R_COUNTER_LIGHTS_SHADOWTRIANGLES];
    const std::vector<float> drawn = render(0);
    r_shadow.lights = nullptr;
    r_shadow.numlights = 0;
    // Seen from the light's own place along +x every cell but -x's, behind
    // the near plane, is rendered, and drawn from its range of the mesh.
    int total = 0, rendered = 0;
    for (int side = 0; side < 6; ++side) {
        // Sides go in pairs along a row: side 5 starts at (128, 256) within the block.
        const int s = light.shadowmapatlassidesize, x0 = (side & 1) * s, y0 = (side / 2) * s;
        int written = 0;
        for (int y = y0; y < y0 + s; ++y)
            for (int x = x0; x < x0 + s; ++x)
                written += compiled[std::size_t(y) * std::size_t(2 * s) + std::size_t(x)] < 1;
        if (written) {
            rendered |= 1 << side;
            total += mesh->sidetotals[side];
        }
    }
    // 63 & ~2 is 61: sides 0, 2, 3, 4 and 5, without side 1, the -x cell.
    EXPECT_EQ(rendered, 63 & ~2);
    // Equality shows that each rendered side submitted its own range and no more; drawing the full
    // mesh per side would raise the count.
    EXPECT_EQ(compiledtriangles, total);
    ASSERT_EQ(compiled.size(), drawn.size());
    std::size_t first = compiled.size();
    for (std::size_t i = 0; i < compiled.size() && first == compiled.size(); ++i)
        if (compiled[i] != drawn[i])
            first = i;
    // Depths are compared exactly, without a tolerance. On a match first equals the size, one past
    // the end, but the message that indexes with it is then not evaluated. 256 is the block's
    // width, twice the side of 128.
    EXPECT_EQ(first, compiled.size()) << "texel " << first % 256 << ", " << first / 256 << ": " << compiled[first]
                                      << " against " << drawn[first];
}

}  // namespace
