// r_shadow_prepass_bench.cpp - 64 lights over a generated floor of 2,000
// surfaces on Mesa's path 2: a frame lit by the deferred prepass (geometry
// once, a box per light) beside the same frame lit by the forward light pass
// (every lit surface again per light), in milliseconds per frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "client/client.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/matrixlib.h"
#include "fixtures/console_capture.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_entry.h"
#include "gfx/gl_textures.h"
#include "models/model_material.h"
#include "models/model_procmesh.h"
#include "render/gl_rmain.h"
#include "render/gl_rsurf.h"
#include "render/r_entity.h"
#include "render/r_framedata.h"
#include "render/r_material.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_shadow_prepass.h"
#include "render/r_skinframe.h"
#include "render/r_surfstate.h"
#include "render/r_viewstate.h"
#include "render/r_viewvectors.h"
#include "render_scene_fixture.h"
#include "world/collision.h"

namespace {

using bench_clock = std::chrono::steady_clock;
constexpr int BENCH_PREPASS_WIDTH = 256;
constexpr int BENCH_PREPASS_HEIGHT = 192;
// With cells of 16 units the floor measures 800 x 640.
constexpr int BENCH_PREPASS_COLUMNS = 50;  // 50 x 40 quads, each a surface of its own
constexpr int BENCH_PREPASS_ROWS = 40;
constexpr float BENCH_PREPASS_CELL = 16;
constexpr int BENCH_PREPASS_LIGHTS = 64;   // 8 x 8 over the floor
// The lights stand 100 apart in x and 80 in y, so a radius of 120 makes neighbours overlap and
// most floor quads are lit several times.
constexpr float BENCH_PREPASS_RADIUS = 120;

// The scene of the benchmark: the shadow module started on the bench
// scene's context, the floor as the world, the lights with their surface
// lists; all released with the object.
class benchprepass_t {
public:
    // Without a context the constructor stops early and ok stays false. MakeFloor has to precede
    // MakeLights and the visibility bytes, which both depend on the floor's surface count.
    benchprepass_t() : scene(BENCH_PREPASS_WIDTH, BENCH_PREPASS_HEIGHT)
    {
        if (!scene.ok)
            return;
        // Drawing changes the global surface state, so a copy is kept for the destructor to put
        // back.
        savedsurface = std::make_unique<surface_state_t>(r_surface);
        Capture_Printed([] { R_Shadow_InitModule(); });
        Cvar_RegisterVariable(&developer_extra);
        r_shadow_start();
        gl_entry.glGetIntegerv(GL_MAX_DRAW_BUFFERS, &vid.maxdrawbuffers);
        vid.bitsperpixel = 32;
        // The prepass writes several colour targets at once, so it needs frame buffer objects and
        // more than one draw buffer.
        ok = vid.maxdrawbuffers > 1 && vid.support.ext_framebuffer_object;
        MakeFloor();
        MakeLights();
        // One byte per surface, all set, so nothing on the floor is skipped and both methods draw
        // the same 2,000 surfaces.
        visible.assign(std::size_t(scene.worldmodel.num_surfaces), 1);
        r_refdef.vis_surfaces = scene.worldmodel.num_surfaces;
        r_refdef.world_surface_visible = visible.data();
        // With no other entities in the scene, the floor is all there is to draw and light.
        r_refdef.scene.entity_count = 0;
        cl.cszh_draw_world = 1;
    }
    ~benchprepass_t()
    {
        // Matches the early return of the constructor: without a context nothing was set up, and
        // savedsurface is still null.
        if (!scene.ok)
            return;
        cl.cszh_draw_world = 0;
        r_refdef.world_surface_visible = nullptr;
        r_refdef.vis_surfaces = 0;
        r_shadow.lights = nullptr;         // ours, not the pool's
        r_shadow.numlights = 0;
        r_shadow_shutdown();
        Mod_Mesh_Release(&scene.worldmodel);
        // Runs in the destructor body, before the scene member is destroyed, so the scene is still
        // there when the frame data is given back.
        R_FrameData_FreeAll();
        r_surface = *savedsurface;
        Cvar_SetQuick(&r_shadow_deferred, r_shadow_deferred.defstring);
    }
    // One frame in the frame's order, finished on the device.
    void Frame(bool deferred)
    {
        // The switch is set before the frame's light setup, and the rest of the frame follows
        // prepass_inuse, not this argument.
        Cvar_SetValueQuick(&r_shadow_deferred, deferred);
        View();
        // The setup step sees an empty light list, so it prepares the frame without touching or
        // replacing the benchmark's lights. They are put in place right after it.
        r_shadow.lights = nullptr;
        r_shadow.numlights = 0;
        R_Shadow_SetupFrameLights(0, nullptr, nullptr);
        r_shadow.lights = list.data();
        r_shadow.numlights = int(list.size());
        // Exactly one of the two light passes runs. The prepass goes before the world is drawn, so
        // its results are ready for that draw; the forward pass goes after it and adds light to
        // surfaces already there.
        if (r_shadow.prepass_inuse)
            R_Shadow_DeferredPrepass();
        scene.worldmodel.Draw(&scene.world);
        if (!r_shadow.prepass_inuse)
            R_Shadow_RenderAllLights();
        // Waits for the device, so a caller's clock reading after Frame includes the rendering and
        // no work spills into the next frame.
        gl_entry.glFinish();
    }
    bool ok = false;
    benchscene_t scene;

private:
    std::unique_ptr<surface_state_t> savedsurface;
    texture_t materials[2];
    // Given its full size at once. The list holds pointers to these elements and each light points
    // into its own entry of surfacelists, so neither outer vector may be resized.
    std::vector<rt_light_t> lights = std::vector<rt_light_t>(BENCH_PREPASS_LIGHTS);
    std::vector<rt_light_t *> list;
    std::vector<std::vector<int>> surfacelists = std::vector<std::vector<int>>(BENCH_PREPASS_LIGHTS);
    // The triangle bits are shared by every light; the visibility bytes belong to the view.
    std::vector<unsigned char> lighttris, visible;

    // From above the floor's middle, looking down on all of it.
    void View()
    {
        render_view_t &v = r_refdef.view;
        const float x = BENCH_PREPASS_COLUMNS * BENCH_PREPASS_CELL / 2, y = BENCH_PREPASS_ROWS * BENCH_PREPASS_CELL / 2;
        Mat4_CreateFromOriginAnglesScale(&v.camera_matrix, x, y, 400, 90, 0, 0, 1);
        R_View_RecalcVectors();
        v.rect_x = v.rect_y = 0;
        v.rect_width = BENCH_PREPASS_WIDTH;
        v.rect_height = BENCH_PREPASS_HEIGHT;
        v.tan_half_fov_x = 1;
        // 192 / 256 = 0.75, which keeps pixels square with a horizontal tangent of 1.
        v.tan_half_fov_y = float(BENCH_PREPASS_HEIGHT) / BENCH_PREPASS_WIDTH;
        v.perspective = 1;
        r_refdef.near_clip = 1;
        r_refdef.far_clip = 1024;
        R_View_ApplyProjection(0, 0, nullptr, nullptr);
        v.cull_mirrored = GL_BACK;
        v.cull_normal = GL_FRONT;
        // The masks are opened before the clear because a GL clear obeys them, and the frame
        // before may have left depth or colour writes off.
        GL_ColorMask(1, 1, 1, 1);
        GL_DepthMask(1);
        GL_Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT, nullptr, 1, 0);
    }
    // Two materials taking turns, so that no quad merges into the surface
    // made before it.
    void MakeFloor()
    {
        model_t &m = scene.worldmodel;
        Mod_Mesh_Create(&m, "prepass-bench-floor");
        loadmodel = &m;
        const std::vector<unsigned char> white(4 * 4 * 4, 255);
        const char *names[2] = {"bench/prepass/a", "bench/prepass/b"};
        for (int i = 0; i < 2; ++i) {
            skin_frame_t *skin = R_SkinFrame_LoadBGRA(names[i], 0, white.data(), 4, 4, false);
            Capture_Printed([&] { Mod_LoadCustomMaterial(&materials[i], names[i], SUPERCONTENTS_SOLID,
                                                         MATERIALFLAG_WALL, skin); });
        }
        loadmodel = nullptr;
        Mod_Mesh_Reset(&m);
        for (int j = 0; j < BENCH_PREPASS_ROWS; ++j)
            for (int i = 0; i < BENCH_PREPASS_COLUMNS; ++i) {
                // The running quad number picks the material. Each row has an even 50 quads, so
                // quad 49 takes material 1 and quad 50, first of the next row, takes 0 again: the
                // alternation holds across row ends too.
                model_surface_t *surf = Mod_Mesh_AddSurface(&m, &materials[(j * BENCH_PREPASS_COLUMNS + i) & 1]);
                // Gives the model's index for one corner of quad (i, j), with the normal pointing
                // up. Texture coordinates are position / 64, so the texture repeats every four
                // quads.
                const auto corner = [&](int di, int dj) {
                    const float x = BENCH_PREPASS_CELL * float(i + di), y = BENCH_PREPASS_CELL * float(j + dj);
                    return Mod_Mesh_IndexForVertex(&m, surf, x, y, 0, 0, 0, 1, x / 64, y / 64, 0, 0, 0, 0, 0, 1);
                };
                const int c00 = corner(0, 0), c10 = corner(1, 0), c11 = corner(1, 1), c01 = corner(0, 1);
                // Both triangles share the diagonal from c00 to c11 and run clockwise seen from
                // above. Turning one around would put it on the culled side or leave a hole in the
                // floor.
                Mod_Mesh_AddTriangle(&m, surf, c00, c11, c10);
                Mod_Mesh_AddTriangle(&m, surf, c00, c01, c11);
            }
        Mod_Mesh_Finalize(&m);
        R_Mod_SetSurfaceSlots(&m);
        // Marks the floor as an entity that receives light, with full diffuse and specular
        // factors, so the light colours reach it unscaled.
        scene.world.render_flags = ENTFLAG_LIGHT;
        std::fill_n(scene.world.rtlight_diffuse, 3, 1.0f);
        std::fill_n(scene.world.rtlight_specular, 3, 1.0f);
        Mat4_SetIdentity(&scene.world.model_to_world);
        Mat4_SetIdentity(&scene.world.world_to_model);
    }
    // Each light lists the surfaces its box reaches, all their triangles lit.
    void MakeLights()
    {
        const model_t &m = scene.worldmodel;
        // One bit per triangle: 4,000 triangles give (4000 + 7) / 8 = 500 bytes, all ones.
        lighttris.assign(std::size_t(m.surfmesh.num_triangles + 7) / 8, 0xff);
        const float colour[3] = {0.5f, 0.4f, 0.3f};
        for (int k = 0; k < BENCH_PREPASS_LIGHTS; ++k) {
            rt_light_t &light = lights[std::size_t(k)];
            // Each light stands in the middle of its share of the floor. Light 10 has column 2 and
            // row 1, so x = 2.5 x 800 / 8 = 250 and y = 1.5 x 640 / 8 = 120.
            const float x = (float(k % 8) + 0.5f) * BENCH_PREPASS_COLUMNS * BENCH_PREPASS_CELL / 8;
            const float y = (float(k / 8) + 0.5f) * BENCH_PREPASS_ROWS * BENCH_PREPASS_CELL / 8;
            mat4_t matrix;
            Mat4_CreateFromOriginAnglesScale(&matrix, x, y, 48, 0, 0, 0, BENCH_PREPASS_RADIUS);
            R_RTLight_InitFromParams(&light, 0, &matrix, colour, 0, nullptr, 0, 0, 0, 0, 1, 0,
                                     LIGHTFLAG_REALTIMEMODE);
            // Colour and cube map are set by hand, because Frame hides the lights from the setup
            // step, which therefore cannot fill them in.
            std::copy_n(colour, 3, light.currentcolor);
            light.currentcubemap = r_texture_whitecube;
            light.draw = 1;
            // The cached box is the light's full box, with no tightening to the surfaces it
            // reaches.
            std::copy_n(light.cullmins, 3, light.cached_cullmins);
            std::copy_n(light.cullmaxs, 3, light.cached_cullmaxs);
            std::vector<int> &surfaces = surfacelists[std::size_t(k)];
            for (int s = 0; s < m.num_surfaces; ++s) {
                const model_surface_t &surf = m.data_surfaces[s];
                // An overlap test in x and y, edges included. Height is left out because the floor
                // is flat at 0. A box ending at x = 170 still takes in column 10, which spans 160
                // to 176, but not column 11, which starts at 176.
                if (surf.maxs[0] >= light.cullmins[0] && surf.mins[0] <= light.cullmaxs[0] &&
                    surf.maxs[1] >= light.cullmins[1] && surf.mins[1] <= light.cullmaxs[1])
                    surfaces.push_back(s);
            }
            light.cached_numsurfaces = int(surfaces.size());
            // Taken after the last push_back for this light, so the pointer stays valid.
            light.cached_surfacelist = surfaces.data();
            light.cached_lighttrispvs = lighttris.data();
            light.cached_shadowtrispvs = lighttris.data();
            list.push_back(&light);
        }
    }
};

void BM_PrepassBesideForwardLights(benchmark::State &state)
{
    benchprepass_t bench;
    if (!bench.scene.ok || !bench.ok) {
        state.SkipWithError("no Mesa context with frame buffers and several draw buffers");
        return;
    }
    // One frame of each kind before the clock starts. The deferred frame comes second, so the
    // check below looks at targets that frame should have made.
    bench.Frame(false);                    // programs made once
    bench.Frame(true);
    if (!r_shadow.prepass_fbos[0]) {
        state.SkipWithError("the prepass targets were not made");
        return;
    }
    // Had quads merged, there would be fewer surfaces than 2,000 and the forward pass would make
    // fewer draws per light, so the comparison would no longer be the one described.
    if (bench.scene.worldmodel.num_surfaces != BENCH_PREPASS_ROWS * BENCH_PREPASS_COLUMNS) {
        state.SkipWithError("the floor was not made");
        return;
    }
    std::chrono::duration<double> deferred{}, forward{};
    // The first frame after a switch makes or frees the prepass targets;
    // only the second is timed.
    for (auto _ : state) {
        // Every iteration switches to deferred and back, four frames in all. The intervals before
        // t0 and from t1 to t2 hold the switching frames and are left out of both sums.
        bench.Frame(true);
        const auto t0 = bench_clock::now();
        bench.Frame(true);
        const auto t1 = bench_clock::now();
        bench.Frame(false);
        const auto t2 = bench_clock::now();
        bench.Frame(false);
        const auto t3 = bench_clock::now();
        deferred += t1 - t0;
        forward += t3 - t2;
    }
    const double frames = double(state.iterations());
    state.counters["prepass_ms_per_frame"] = deferred.count() * 1e3 / frames;
    state.counters["forward_ms_per_frame"] = forward.count() * 1e3 / frames;
    // Below 1 the prepass is the faster of the two; 0.5 would mean it takes half the forward time.
    state.counters["prepass_to_forward"] = deferred.count() / forward.count();
}
// The framework's own time covers all four frames of an iteration, switching included, so the
// counters are the figures to compare.
BENCHMARK(BM_PrepassBesideForwardLights)->Unit(benchmark::kMillisecond);

} // namespace
