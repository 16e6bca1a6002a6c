// Water planes on Mesa: the texture sizes, how surfaces merge into planes,
// which views a frame renders, the failure exit, the long PVS rows of huge
// maps, and a reflecting floor's mirror and refraction textures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cvar.h"
#include "fixtures/console_capture.h"
#include "fixtures/progs_assembler.h"
#include "fixtures/texture_module.h"
#include "fixtures/view_frame.h"
#include "fixtures/vm_fixture.h"
#include "gfx/gl_backend_viewport.h"
#include "gfx/gl_textures.h"
#include "gfx/vid.h"
#include "models/model_brush.h"
#include "render/gl_rmain.h"
#include "render/r_main_cvars.h"
#include "render/r_screentargets.h"
#include "render/r_shadow_cvars.h"
#include "render/r_surfstate.h"
#include "render/r_water.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_exec.h"

namespace {

constexpr int view_width = 96;
constexpr int view_height = 64;

// The floor: a square at height 0 from -100 to 100, its normals up.
constexpr float floor_positions[12] = {-100, -100, 0, 100, -100, 0, 100, 100, 0, -100, 100, 0};
constexpr float floor_normals[12] = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};

texture_t water_material;                  // the floor's resolved material
int water_dynamic_seen = -1;               // r_dynamic while a water view drew

void Water_QueueFloor(render_entity_t *)
{
    Mat4_SetIdentity(&r_surface.matrix);
    R_Water_QueueSurfacePlane(floor_positions, floor_normals, 4, &water_material);
}

class Water : public ViewFrameTest {
protected:
    Water() : ViewFrameTest(view_width, view_height) {}
    void SetUp() override
    {
        ViewFrameTest::SetUp();
        if (HasFatalFailure())
            return;
        if (!vid.maxtexturesize_2d)
            vid.maxtexturesize_2d = 4096;
        vid.support.arb_texture_non_power_of_two = 1;
        water_material = {};
        water_material.currentmaterialflags = MATERIALFLAG_REFLECT | MATERIALFLAG_REFRACT;
        floormodel.DrawAddWaterPlanes = Water_QueueFloor;
        // Above the floor, level, looking along +x.
        Mat4_CreateFromOriginAnglesScale(&r_refdef.view.camera_matrix, 0, 0, 10, 0, 0, 0, 1);
        const float red[4] = {1, 0, 0, 1};
        const float mins[3] = {40, -5, 1}, maxs[3] = {50, 5, 8};
        SetBoxes(2, mins, maxs, red);
        render_entity_t &floor = entities[1];
        floor.model = &floormodel;
        const float fmins[3] = {-100, -100, -1}, fmaxs[3] = {100, 100, 1};
        std::copy(fmins, fmins + 3, floor.bounds_min);
        std::copy(fmaxs, fmaxs + 3, floor.bounds_max);
        Cvar_SetValue("r_water", 1);
    }
    void TearDown() override
    {
        r_refdef.scene.world_model = nullptr;
        ViewFrameTest::TearDown();
    }
    // A surface of normal n at distance d: a small square around n d.
    static void QueueSquare(const float n[3], float d, int cameraentity, float size = 4)
    {
        float side[3] = {n[1], n[2], n[0]};            // any vector not along n
        if (std::fabs(n[0]) > 0.9f)
            side[0] = 0, side[1] = 1, side[2] = 0;
        float u[3] = {n[1] * side[2] - n[2] * side[1], n[2] * side[0] - n[0] * side[2], n[0] * side[1] - n[1] * side[0]};
        const float ul = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
        for (float &x : u)
            x /= ul;
        const float v[3] = {n[1] * u[2] - n[2] * u[1], n[2] * u[0] - n[0] * u[2], n[0] * u[1] - n[1] * u[0]};
        float positions[12], normals[12];
        const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
        for (int i = 0; i < 4; ++i)
            for (int k = 0; k < 3; ++k) {
                positions[3 * i + k] = n[k] * d + size * (corners[i][0] * u[k] + corners[i][1] * v[k]);
                normals[3 * i + k] = n[k];
            }
        texture_t material = {};
        material.currentmaterialflags = MATERIALFLAG_WATERSURFACE;
        material.camera_entity = cameraentity;
        Mat4_SetIdentity(&r_surface.matrix);
        R_Water_QueueSurfacePlane(positions, normals, 4, &material);
    }
    model_t floormodel = {};
};

// The texture and camera sizes: the multiplier's share of the mode, scaled,
// rounded up for textures and down for cameras without NPOT; none on the
// fixed-function paths, with r_water 0 or r_showsurfaces.
TEST_F(Water, TextureSizesFollowTheModeAndSettings)
{
    const struct { const char *name; int path, npot, width, height; const char *var, *value;
                   int texw, texh, camw, camh, enabled; } cases[] = {
        {"1024x768 without NPOT", RP_GL20, 0, 1024, 768, "r_water", "1", 512, 512, 512, 256, 1},
        {"1024x768 with NPOT", RP_GL20, 1, 1024, 768, "r_water", "1", 512, 384, 512, 384, 1},
        {"r_water 0", RP_GL20, 1, 1024, 768, "r_water", "0", 0, 0, 0, 0, 0},
        {"showing surfaces", RP_GL20, 1, 1024, 768, "r_showsurfaces", "1", 0, 0, 0, 0, 0},
        {"rasteriser", RP_SOFT, 0, 1024, 768, "r_water", "1", 512, 512, 512, 256, 1},
        {"GL1.1", RP_GL11, 1, 1024, 768, "r_water", "1", 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        UsePath(c.path);
        vid.support.arb_texture_non_power_of_two = c.npot;
        vid.width = c.width;
        vid.height = c.height;
        r_refdef.view.rect_width = c.width;
        r_refdef.view.rect_height = c.height;
        Cvar_Set(c.var, c.value);
        R_Water_PrepareFrame();
        const water_state_t &w = r_fb.water;
        EXPECT_EQ(w.texture_width, c.texw);
        EXPECT_EQ(w.texture_height, c.texh);
        EXPECT_EQ(w.camera_width, c.camw);
        EXPECT_EQ(w.camera_height, c.camh);
        EXPECT_EQ(w.enabled, c.enabled);
        if (c.enabled) {
            EXPECT_EQ(w.water_width, c.width / 2);
            EXPECT_FLOAT_EQ(w.screen_scale[0], 0.5f * float(c.width / 2) / float(c.texw));
            EXPECT_FLOAT_EQ(w.screen_center[1], 0.5f * float(c.height / 2) / float(c.texh));
        }
        Cvar_Set(c.var, Cvar_VariableDefString(c.var));
        Cvar_SetValue("r_water", 1);
        vid.width = view_width;
        vid.height = view_height;
        r_refdef.view.rect_width = view_width;
        r_refdef.view.rect_height = view_height;
    }
}

// Surfaces in one plane of one camera share it; other cameras, other sides
// and other planes get their own; the 17th plane is dropped; an equal score
// joins the first plane.
TEST_F(Water, SurfacesMergeIntoPlanes)
{
    const float up[3] = {0, 0, 1}, two[3] = {0, 0.0349f, 0.99939f}, three[3] = {0, 0.0523f, 0.99863f};
    r_refdef.view.eye[2] = 10;
    R_Water_PrepareFrame();
    water_state_t &w = r_fb.water;
    QueueSquare(up, 0, 0);
    QueueSquare(up, 0, 0, 8);                      // coplanar: joins, box grows
    EXPECT_EQ(w.plane_count, 1);
    EXPECT_FLOAT_EQ(w.planes[0].box_min[0], -8);
    QueueSquare(up, 0, 32768);                     // another camera entity
    EXPECT_EQ(w.plane_count, 2);
    EXPECT_EQ(w.planes[1].camera_entity, 32768);
    QueueSquare(up, 2, 0);                         // 2 units up: its own
    EXPECT_EQ(w.plane_count, 3);
    QueueSquare(up, 1, 0);                         // 1 from both: the first wins
    EXPECT_EQ(w.plane_count, 3);
    EXPECT_FLOAT_EQ(w.planes[0].box_max[2], 1);
    EXPECT_FLOAT_EQ(w.planes[2].box_max[2], 2);
    QueueSquare(two, 0, 0);                        // 2 degrees off: joins
    EXPECT_EQ(w.plane_count, 3);
    QueueSquare(three, 0, 0);                      // 3 degrees off: its own
    EXPECT_EQ(w.plane_count, 4);
    // Seen from below: the plane faces down.
    r_refdef.view.eye[2] = -50;
    QueueSquare(up, 20, 0);
    ASSERT_EQ(w.plane_count, 5);
    EXPECT_FLOAT_EQ(w.planes[4].plane.normal[2], -1);
    EXPECT_FLOAT_EQ(w.planes[4].plane.dist, -20);
    EXPECT_EQ(w.planes[4].material_flags, int(MATERIALFLAG_WATERSURFACE));
    for (int i = 0; w.plane_count < WATER_MAX_PLANES; ++i)
        QueueSquare(up, -100.0f - 10 * i, 0);
    QueueSquare(up, 500, 0);                       // the 17th
    EXPECT_EQ(w.plane_count, WATER_MAX_PLANES);
}

// Which views a frame renders: reflection and refraction per plane, none for
// an off-screen plane with a scissor mode, all without one; camera-only
// planes get the camera texture; planes without a camera entity are left out
// when only camera entities are asked for.
TEST_F(Water, FrameRendersThePlanesViews)
{
    const struct { const char *name; std::uint32_t flags; const char *var, *value; float floorx; int renders;
                   bool reflection, refraction, camera; } cases[] = {
        {"reflect and refract", MATERIALFLAG_REFLECT | MATERIALFLAG_REFRACT, "r_water_scissormode", "3", 0, 3,
         true, true, false},
        {"off screen, scissored", MATERIALFLAG_REFLECT | MATERIALFLAG_REFRACT, "r_water_scissormode", "3", -300,
         1, true, true, false},
        {"off screen, no scissor", MATERIALFLAG_REFLECT | MATERIALFLAG_REFRACT, "r_water_scissormode", "0", -300,
         3, true, true, false},
        {"camera only", MATERIALFLAG_CAMERA, "r_water_scissormode", "3", 0, 2, false, false, true},
        {"camera entities only", MATERIALFLAG_REFLECT, "r_water_cameraentitiesonly", "1", 0, 1, false, false,
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        water_material.currentmaterialflags = c.flags;
        // Move the floor's queued square behind the eye for the off-screen rows.
        floormodel.DrawAddWaterPlanes = c.floorx ? [](render_entity_t *) {
            float moved[12];
            std::copy(floor_positions, floor_positions + 12, moved);
            for (int i = 0; i < 4; ++i)
                moved[3 * i] = moved[3 * i] / 10 - 300;
            Mat4_SetIdentity(&r_surface.matrix);
            R_Water_QueueSurfacePlane(moved, floor_normals, 4, &water_material);
        } : Water_QueueFloor;
        Cvar_Set(c.var, c.value);
        Frame();
        EXPECT_EQ(r_refdef.counters[R_COUNTER_RENDERS], c.renders);
        const water_plane_t &p = r_fb.water.planes[0];
        EXPECT_EQ(p.reflection_texture != nullptr, c.reflection);
        EXPECT_EQ(p.refraction_texture != nullptr, c.refraction);
        EXPECT_EQ(p.camera_texture != nullptr, c.camera);
        if (c.camera) {
            EXPECT_EQ(R_TextureWidth(p.camera_texture), r_fb.water.camera_width);
        }
        EXPECT_EQ(r_fb.water.rendering_views, 0);
        Cvar_Set(c.var, Cvar_VariableDefString(c.var));
        // Fresh textures for the next row.
        Cvar_SetValue("r_water", 0);
        Frame();
        Cvar_SetValue("r_water", 1);
    }
}

void Water_SeeDynamic(render_entity_t *ent)
{
    if (r_fb.water.rendering_views)
        water_dynamic_seen = r_dynamic.integer;
    (void)ent;
}

// The low-quality switches are zeroed for the water views only and are the
// same after the frame as before it.
TEST_F(Water, LowQualitySwitchesComeBack)
{
    floormodel.Draw = Water_SeeDynamic;
    Cvar_SetValue("r_water_lowquality", 2);
    Cvar_SetValue("r_dynamic", 1);
    Cvar_SetValue("r_shadows", 1);
    water_dynamic_seen = -1;
    Frame();
    EXPECT_EQ(water_dynamic_seen, 0);
    EXPECT_EQ(r_dynamic.integer, 1);
    EXPECT_EQ(r_shadows.integer, 1);
    Cvar_SetValue("r_water_lowquality", 1);
    water_dynamic_seen = -1;
    Frame();
    EXPECT_EQ(water_dynamic_seen, 1);
    EXPECT_EQ(r_shadows.integer, 1);
    Cvar_SetValue("r_water_lowquality", 0);
}

// A texture that cannot be made: the message once, r_water off, the main
// view restored, and the next frame frees every water texture.
TEST_F(Water, TextureFailureTurnsWaterOff)
{
    Cvar_SetValue("r_dynamic", 1);
    Cvar_SetValue("r_water_lowquality", 1);
    Cvar_SetValue("r_shadows", 1);
    rtexturepool_t *pool = r_main_texturepool;
    r_main_texturepool = nullptr;
    const render_view_t before = r_refdef.view;
    const std::string printed = Capture_Printed([&] { Frame(); });
    r_main_texturepool = pool;
    const std::string message = "R_Water_ProcessPlanes: Error: texture creation failed!  Turned off r_water.\n";
    EXPECT_NE(printed.find(message), std::string::npos) << printed;
    EXPECT_EQ(printed.find(message), printed.rfind(message));
    EXPECT_EQ(r_water.integer, 0);
    EXPECT_EQ(r_shadows.integer, 1);
    EXPECT_EQ(r_refdef.view.rect_width, before.rect_width);
    EXPECT_EQ(r_fb.water.rendering_views, 0);
    const std::string next = Capture_Printed([&] { Frame(); });
    EXPECT_EQ(next.find(message), std::string::npos);
    EXPECT_EQ(r_fb.water.texture_width, 0);
    for (const water_plane_t &p : r_fb.water.planes)
        EXPECT_EQ(p.reflection_texture, nullptr);
    Cvar_SetValue("r_water_lowquality", 0);
}

// The PVS of a plane in a map of 70,000 clusters: its rows are longer than
// the plane's bits, so the reflection's row is the bits, then visible.
std::vector<std::uint8_t> water_fatpvs_lengths;
int Water_FatPVS(model_t *, const float *, float, unsigned char *buffer, int length, bool)
{
    water_fatpvs_lengths.push_back(std::uint8_t(length > 8192));
    std::memset(buffer, 0, std::size_t(length));
    return length;
}
bsp_leaf_t water_leaf;
bsp_leaf_t *Water_PointInLeaf(model_t *, const float *)
{
    return &water_leaf;
}

TEST_F(Water, HugeMapReflectionRowSeesPastThePlaneBits)
{
    model_t world = {};
    world.brush.num_pvsclusters = 70000;
    world.brush.num_pvsclusterbytes = 70000 / 8;
    world.brush.FatPVS = Water_FatPVS;
    world.brush.PointInLeaf = Water_PointInLeaf;
    water_leaf.clusterindex = 0;
    r_refdef.scene.world_model = &world;
    water_material.currentmaterialflags = MATERIALFLAG_REFLECT;
    water_fatpvs_lengths.clear();
    Frame();
    ASSERT_TRUE(r_fb.water.planes[0].pvs_valid);
    EXPECT_EQ(water_fatpvs_lengths, std::vector<std::uint8_t>{0});   // never asked past the bits
    ASSERT_EQ(r_refdef.vis_pvs_bytes, 8750);
    const unsigned char *row = r_refdef.world_pvs_bits;
    EXPECT_TRUE(std::all_of(row, row + 8192, [](unsigned char b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(row + 8192, row + 8750, [](unsigned char b) { return b == 0xff; }));
    r_refdef.scene.world_model = nullptr;
}

// The reflecting floor under a red block floating 1 unit above it: the reflection texture shows the
// block where the original view sees the block mirrored in the floor, and
// the refraction texture, cut off at the floor, shows nothing above it.
TEST_F(Water, ReflectionShowsTheMirroredBlockAndRefractionNothingAbove)
{
    Frame();
    const water_state_t &w = r_fb.water;
    const water_plane_t &p = w.planes[0];
    ASSERT_NE(p.reflection_texture, nullptr);
    ASSERT_NE(p.refraction_texture, nullptr);
    const int tw = w.texture_width, th = w.texture_height;
    // Where the main view, at the water views' size, puts the mirrored block.
    r_viewport_t viewport;
    R_Viewport_InitPerspective(&viewport, &r_refdef.view.camera_matrix, 0, 0, w.water_width, w.water_height,
                               r_refdef.view.tan_half_fov_x, r_refdef.view.tan_half_fov_y, 1, 1000, nullptr);
    float box[4] = {1e9f, 1e9f, -1e9f, -1e9f};
    for (int i = 0; i < 8; ++i) {
        const float in[4] = {(i & 1) ? 50.0f : 40.0f, (i & 2) ? 5.0f : -5.0f, (i & 4) ? -8.0f : -1.0f, 1};
        float out[4];
        R_Viewport_ProjectToScreen(&viewport, in, out);
        box[0] = std::min(box[0], out[0]);
        box[1] = std::min(box[1], out[1]);
        box[2] = std::max(box[2], out[0]);
        box[3] = std::max(box[3], out[1]);
    }
    const auto covered = [&](const std::vector<std::uint8_t> &pixels) {
        int b[4] = {tw, th, -1, -1};
        for (int y = 0; y < th; ++y)
            for (int x = 0; x < tw; ++x)
                if (pixels[(std::size_t(y) * tw + x) * 4 + 2] > 128) {
                    b[0] = std::min(b[0], x);
                    b[1] = std::min(b[1], y);
                    b[2] = std::max(b[2], x + 1);
                    b[3] = std::max(b[3], y + 1);
                }
        return std::vector<int>{b[0], b[1], b[2], b[3]};
    };
    const std::vector<int> reflected = covered(TextureModule_Pixels(p.reflection_texture));
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(reflected[i], box[i], 2) << "edge " << i << ": " << reflected[0] << " " << reflected[1] << " "
                                             << reflected[2] << " " << reflected[3];
    const std::vector<int> refracted = covered(TextureModule_Pixels(p.refraction_texture));
    EXPECT_EQ(refracted[2], -1) << "red in the refraction at " << refracted[0] << " " << refracted[1];
}

}  // namespace

namespace {

// A client program whose entity 1 has a camera transform lifting the view 64 units.
prvm_prog_t *Water_LoadCameraProgram(bool withcamera)
{
    prvm_prog_t *prog = &prvm_prog_list[PRVM_CLIENTPROG];
    progs_assembler_t p;
    p.global("self", ev_entity);
    p.global("time", ev_float);
    for (const char *name : {"v_forward", "v_right", "v_up", "trace_endpos"})
        p.global(name, ev_vector);
    p.field("camera_transform", ev_function);
    p.global_vector("lift", 0, 0, 64);
    p.function("camera", {{"origin", ev_vector}, {"angles", ev_vector}}, {{"moved", ev_vector}},
               {{OP_ADD_V, "origin", "lift", "moved"}, {OP_RETURN, "moved"}});
    VMFixture_Load(prog, p.build(), {.name = "client"},
                   [](prvm_prog_t *vm) { vm->execute_program = CLVM_ExecuteProgram; });
    EXPECT_TRUE(prog->loaded);
    prvm_edict_t *ed = PRVM_EDICT_NUM(prog, 1);
    PRVM_EdictField(prog, ed, PRVM_FIELD_camera_transform)->i =
        withcamera ? PRVM_ED_FindFunctionNumber(prog, "camera") : 0;
    return prog;
}

// A camera plane of client entity 1 renders what the program's camera sees:
// lifted 64 units, a block on its horizon shows; unlifted, it lies above the
// 90 degree view.
TEST_F(Water, CameraPlaneShowsTheProgramsCameraView)
{
    water_material.currentmaterialflags = MATERIALFLAG_CAMERA;
    water_material.camera_entity = 32768 + 1;
    const float red[4] = {1, 0, 0, 1};
    const float mins[3] = {40, -5, 70}, maxs[3] = {50, 5, 78};
    SetBoxes(2, mins, maxs, red);
    entities[1].model = &floormodel;
    const float fmins[3] = {-100, -100, -1}, fmaxs[3] = {100, 100, 1};
    std::copy(fmins, fmins + 3, entities[1].bounds_min);
    std::copy(fmaxs, fmaxs + 3, entities[1].bounds_max);
    for (bool withcamera : {true, false}) {
        SCOPED_TRACE(withcamera ? "camera function" : "no camera function");
        Water_LoadCameraProgram(withcamera);
        Frame();
        const water_plane_t &p = r_fb.water.planes[0];
        ASSERT_NE(p.camera_texture, nullptr);
        const std::vector<std::uint8_t> pixels = TextureModule_Pixels(p.camera_texture);
        const int cw = r_fb.water.camera_width, ch = r_fb.water.camera_height;
        ASSERT_EQ(pixels.size(), std::size_t(cw) * ch * 4);
        const int centre = pixels[(std::size_t(ch / 2) * cw + cw / 2) * 4 + 2];
        EXPECT_EQ(centre > 128, withcamera) << centre;
    }
    water_material.camera_entity = 0;
}

}  // namespace
