// r_shadow_bench.cpp - the frame's light preparation on a grid of rooms, in
// microseconds per light, beside a bare loop of the view's box test over the
// same light and entity boxes; and
// the light-file scanner over 100,000 lines beside sscanf with the file's
// format.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_maps.h"
#include "client/client.h"
#include "core/cvar.h"
#include "models/model_brush.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_cull.h"
#include "render/r_framedata.h"
#include "render/r_lightfiles.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_worldlights.h"

namespace {

constexpr int ROOMS = 8;                   // rooms of 96 units, 128 apart
// The per-light figures divide by this count, so it must match the number of lights that are
// really added.
constexpr int LIGHTS = 1000;
constexpr int ENTITIES = 500;

// The view at the grid's corner looking along its diagonal, a wide frustum.
void BenchShadow_PlaceView()
{
    render_view_t &view = r_refdef.view;
    view.eye[0] = view.eye[1] = 8;
    view.eye[2] = 48;
    // Normals point into the view. With the distances below, the first two keep x and y from 8 up,
    // the third and fourth keep z between 0 and 4096, and the last cuts off the corner behind the
    // eye.
    const float normals[5][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, -1}, {0.7071f, 0.7071f, 0}};
    for (int p = 0; p < 5; ++p) {
        for (int i = 0; i < 3; ++i)
            view.planes[p].normal[i] = normals[p][i];
        // The height is multiplied by 0 on purpose of the third plane: it lies at z = 0 and not at
        // the eye's 48. The diagonal plane gets 0.7071 * 16, about 11.3.
        view.planes[p].dist = p == 3 ? -4096 : normals[p][0] * view.eye[0] + normals[p][1] * view.eye[1] +
                                                   normals[p][2] * 0;
        // One bit for each negative component of the normal, x in bit 0 to z in bit 2. Only the
        // downward plane has one, which gives 4; the bits must be kept in step if a normal
        // changes.
        view.planes[p].signbits = (normals[p][0] < 0) | (normals[p][1] < 0) << 1 | (normals[p][2] < 0) << 2;
    }
    view.plane_count = 5;
}

void BM_SetupFrameLightsVersusBoxTests(benchmark::State &state)
{
    // The engine state for lights has to stand before the map is loaded and before any light is
    // made.
    BenchMaps_LightEngine();
    model_t *world = BenchMaps_LoadZ1(Z1Map_RoomGrid(ROOMS, ROOMS), Z1MAP_V29, "shadowgrid", false);
    // Static lights compile against the scene's world entity, as in a client.
    render_entity_t worldentity;
    worldentity.model = world;
    // The scene now holds pointers to a local entity and to the loaded world, which the end of
    // this function clears again.
    r_scene.world_entity = &worldentity;
    r_scene.world_model = world;
    r_scene.world_lights_on = r_scene.world_light_shadows_on = 1;
    // Every leaf is marked visible, so leaf visibility turns no light away. The scene keeps a bare
    // pointer, so the vector must live until that pointer is cleared.
    std::vector<unsigned char> leafvisible(std::size_t(world->brush.num_leafs), 1);
    r_refdef.world_leaf_visible = leafvisible.data();
    r_refdef.vis_leafs = world->brush.num_leafs;
    BenchShadow_PlaceView();
    // A fixed seed repeats the same layout in each run, which keeps results comparable.
    std::mt19937 random(71);
    // The upper end is 128 * 8 - 40 = 984, which is 8 units short of the far side of the last
    // room, at 896 + 96 = 992. The lower end and the heights keep the same margin of 8.
    std::uniform_real_distribution<float> across(8, 128.0f * ROOMS - 40), height(8, 88);
    // Starts from an empty list, so that the lights added below are the only ones.
    R_Shadow_ClearWorldLights();
    const float angles[3] = {}, color[3] = {1, 1, 1};
    for (int i = 0; i < LIGHTS; ++i) {
        // Values within braces are evaluated from left to right, so the random numbers are drawn
        // in the order x, y, z.
        const float origin[3] = {across(random), across(random), height(random)};
        R_Shadow_NewWorldLight(origin, angles, color, 0, 1, 150, 0, 0.25f, 0, 1, 1, nullptr, LIGHTFLAG_REALTIMEMODE);
    }
    model_t entmodel;
    // The callbacks are present but empty: the entities have something to offer for lighting and
    // shadows, while a call to either does no work.
    entmodel.DrawLight = [](render_entity_t *, int, const int *, const unsigned char *) {};
    entmodel.DrawShadowVolume = [](render_entity_t *, const float *, const float *, float, int, const int *,
                                   const float *, const float *) {};
    // Sized once and never grown, so the addresses gathered in pointers stay valid.
    std::vector<render_entity_t> entities(ENTITIES);
    std::vector<render_entity_t *> pointers;
    std::vector<unsigned char> visible(ENTITIES, 1);
    for (render_entity_t &e : entities) {
        const float p[3] = {across(random), across(random), height(random)};
        e.model = &entmodel;
        e.render_flags = ENTFLAG_LIGHT | ENTFLAG_SHADOW;
        Mat4_CreateTranslate(&e.model_to_world, p[0], p[1], p[2]);
        for (int i = 0; i < 3; ++i) {
            // A cube of 32 units around the position: a coordinate of 100 gives 84 to 116.
            e.bounds_min[i] = p[i] - 16;
            e.bounds_max[i] = p[i] + 16;
        }
        pointers.push_back(&e);
    }
    r_scene.entity_list = pointers.data();
    r_scene.entity_count = ENTITIES;
    r_refdef.entity_visible = visible.data();
    r_refdef.vis_entity_capacity = ENTITIES;
    // Gathered once before timing, so the peer loop pays for its box tests and not for looking up
    // lights.
    std::vector<const rt_light_t *> boxes;
    for (std::size_t i = 0; i < R_Shadow_WorldLightRange(); ++i)
        boxes.push_back(&R_Shadow_WorldLightAt(i)->rtlight);
    double prepared = 0, tested = 0;
    // Counts the culled boxes of both kinds; its value is not reported and serves to keep the
    // tests from being optimised away.
    int outside = 0;
    for (auto _ : state) {
        // Begins the frame's data before the clock is read, so this step is not part of the
        // preparation time.
        R_FrameData_BeginFrame();
        auto start = std::chrono::steady_clock::now();
        R_Shadow_SetupFrameLights(0, nullptr, nullptr);
        prepared += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        start = std::chrono::steady_clock::now();
        // One pass makes 1,500 tests, for 1,000 lights and 500 entities.
        for (const rt_light_t *l : boxes)
            outside += R_View_IsBoxCulled(l->cullmins, l->cullmaxs);
        for (const render_entity_t &e : entities)
            outside += R_View_IsBoxCulled(e.bounds_min, e.bounds_max);
        benchmark::DoNotOptimize(outside);
        tested += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    }
    const double runs = double(state.iterations());
    // 40,000 microseconds over 20 iterations come to 2 per light. The box tests are divided by the
    // lights too, so their figure is the cost of one and a half tests, not of one.
    state.counters["us_per_light"] = prepared / runs / LIGHTS;
    state.counters["box_tests_us_per_light"] = tested / runs / LIGHTS;
    state.counters["prepare_to_box_tests"] = prepared / tested;
    // From here on the scene lets go of everything this function owns: the vectors and the entity
    // die on return, and the lights are cleared before the world they were made against is
    // unloaded.
    r_scene.entity_list = nullptr;
    r_scene.entity_count = 0;
    r_scene.world_model = nullptr;
    r_scene.world_entity = nullptr;
    r_refdef.world_leaf_visible = r_refdef.entity_visible = nullptr;
    r_refdef.vis_leafs = r_refdef.vis_entity_capacity = 0;
    r_refdef.view.plane_count = 0;
    R_Shadow_ClearWorldLights();
    Mod_UnloadModel(world);
}
BENCHMARK(BM_SetupFrameLightsVersusBoxTests)->Unit(benchmark::kMillisecond);

// 100,000 lines of the three saved forms.
std::vector<std::string> BenchShadow_Lines()
{
    std::vector<std::string> lines;
    char line[512];
    // The three forms take turns and carry 8, 13 and 18 fields, so lines that stop early are mixed
    // with complete ones. The first form gets 33,334 lines and the others 33,333 each.
    for (int i = 0; i < 100000; ++i) {
        // The coordinates differ from line to line and include fractions and negative values: i =
        // 3 gives 1.5 and -0.75.
        const double x = i * 0.5, y = -i * 0.25;
        if (i % 3 == 0)
            std::snprintf(line, sizeof(line), "%f %f 64.000000 300.000000 1.000000 0.500000 0.250000 %d", x, y, i % 64);
        else if (i % 3 == 1)
            std::snprintf(line, sizeof(line), "!%f %f 64.000000 300.000000 1.000000 1.000000 1.000000 0 \"\" "
                          "1.000000 0.000000 90.000000 0.000000", x, y);
        else
            std::snprintf(line, sizeof(line), "%f %f 64.000000 300.000000 1.000000 1.000000 1.000000 3 "
                          "\"cubemaps/%d\" 0.000000 0.000000 0.000000 0.000000 0.250000 0.500000 1.000000 "
                          "1.000000 3", x, y, i % 100);
        lines.emplace_back(line);
    }
    return lines;
}

void BM_ScanRTLightLinesVersusSscanf(benchmark::State &state)
{
    // Built before the loop, so that neither side is charged for making the text.
    const std::vector<std::string> lines = BenchShadow_Lines();
    double scanned = 0, sscanfed = 0;
    long fields = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        // One slot for each of the 18 letters in the format: seven f, a d, an s, eight f and an i.
        scan_value_t v[18];
        for (const std::string &l : lines)
            fields += R_Shadow_ScanLine(l, "fffffffdsffffffffi", v);
        scanned += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        start = std::chrono::steady_clock::now();
        for (const std::string &l : lines) {
            float f[16];
            int style = 0, flags = 0;
            // The width 127 in the format leaves room for the terminating zero. The quotes are
            // ordinary characters to %s, so they land in the buffer with the name.
            char cubemap[128];
            fields += std::sscanf(l.c_str(), "%f %f %f %f %f %f %f %d %127s %f %f %f %f %f %f %f %f %i", &f[0], &f[1],
                                  &f[2], &f[3], &f[4], &f[5], &f[6], &style, cubemap, &f[7], &f[8], &f[9], &f[10],
                                  &f[11], &f[12], &f[13], &f[14], &flags);
        }
        sscanfed += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // Both field counts run into this one sum, which keeps the parsing from being dropped as
        // unused.
        benchmark::DoNotOptimize(fields);
    }
    const double runs = double(state.iterations());
    // Milliseconds for one pass over all 100,000 lines; 5 ms would be 50 nanoseconds a line.
    state.counters["scanner_ms"] = scanned / runs;
    state.counters["sscanf_ms"] = sscanfed / runs;
    state.counters["scanner_to_sscanf"] = scanned / sscanfed;
}
BENCHMARK(BM_ScanRTLightLinesVersusSscanf)->Unit(benchmark::kMillisecond);

} // namespace
