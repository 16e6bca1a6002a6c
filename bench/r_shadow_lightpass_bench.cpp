// r_shadow_lightpass_bench.cpp - one stencil-shadowed light on Mesa path 2 in
// the separate-stencil mode: a floor of 5,000 lit triangles under a torus
// whose capped volume has about 20,000 triangles. ms per light through
// R_Shadow_RenderAllLights, beside the same GL calls captured once and made
// again bare (the same buffers, stencil state and draws without the engine).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "core/cvar.h"
#include "core/host.h"
#include "core/matrixlib.h"
#include "fixtures/closedmesh_fixture.h"
#include "fixtures/gl_replay.h"
#include "fixtures/light_scene_meshes.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_entry.h"
#include "models/model_material.h"
#include "models/model_mesh.h"
#include "models/model_procmesh.h"
#include "render/gl_rmain.h"
#include "render/r_batch.h"
#include "render/r_cull.h"
#include "render/r_entity.h"
#include "render/r_framedata.h"
#include "render/r_material.h"
#include "render/r_shader_generic.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_shadow_lightmode.h"
#include "render/r_shadow_volume.h"
#include "render/r_skinframe.h"
#include "render/r_surfstate.h"
#include "render/r_viewstate.h"
#include "render/r_viewvectors.h"
#include "render_scene_fixture.h"
#include "world/collision.h"

namespace {

using bench_clock = std::chrono::steady_clock;

// This one number sizes the scene's window, the view rectangle and the pixel readback, so the
// compared images cover the whole target.
constexpr int BENCH_LIGHTSIZE = 512;       // window pixels each way
// 50 x 50 cells with two triangles each make the 5,000.
constexpr int BENCH_FLOORCELLS = 50;       // per side: 5,000 triangles
constexpr float BENCH_FLOORHALF = 400;

// A model's light slot: the listed surfaces lit as one batch.
void Bench_DrawLight(render_entity_t *ent, int numsurfaces, const int *surfacelist, const unsigned char *)
{
    // The last parameter, the light's triangle bits, is ignored. That loses nothing here, because
    // MakeLight sets every bit.
    LightScene_LightBatch(ent, numsurfaces, surfacelist);
}

// The floor (the world), the torus above it (a shadow-casting entity) and the
// light above both, over the bench scene; the shadow module started on it.
class benchlight_t {
public:
    // The order matters. Shadow mapping is turned off before the module starts, the material
    // exists before the two meshes that use it, and MakeLight sizes its triangle bits from the
    // floor MakeFloor has built.
    explicit benchlight_t(benchscene_t &scene) : scene(scene)
    {
        // The module's variables outlive this object, so a lookup by name tells whether an earlier
        // benchmark in the process has registered them already.
        if (!Cvar_FindVar(r_shadow_lightattenuationlinearscale.name))
            R_Shadow_InitModule();
        if (!Cvar_FindVar(developer_extra.name))
            Cvar_RegisterVariable(&developer_extra);
        Cvar_SetValueQuick(&r_shadow_shadowmapping, 0);
        r_shadow_start();
        const std::vector<unsigned char> white(4 * 4 * 4, 255);
        skin_frame_t *skin = R_SkinFrame_LoadBGRA("benchlight/white", 0, white.data(), 4, 4, false);
        // loadmodel names the model being loaded while the mesh and its material are made, and
        // goes back to null straight after, so later code does not see a load in progress.
        loadmodel = &scene.worldmodel;
        Mod_Mesh_Create(&scene.worldmodel, "benchlight-floor");
        Mod_LoadCustomMaterial(&material, "benchlight/white", SUPERCONTENTS_SOLID, MATERIALFLAG_WALL, skin);
        loadmodel = nullptr;
        MakeFloor();
        MakeTorus();
        MakeLight();
        View();
    }
    ~benchlight_t()
    {
        // The light list points at members of this object, so it is detached before the module
        // shuts down and the members go away.
        r_shadow.lights = nullptr;
        r_shadow.numlights = 0;
        r_shadow_shutdown();
        Cvar_SetQuick(&r_shadow_shadowmapping, r_shadow_shadowmapping.defstring);
        Mod_Mesh_Release(&torusmodel);
        Mod_Mesh_Release(&scene.worldmodel);
    }
    // The opaque scene's depth, which the light's equal depth test reads.
    void DrawDepth()
    {
        // A GL clear obeys the write masks. Both are opened first, or a mask left closed by the
        // light pass would keep old colour or depth in place.
        GL_ColorMask(1, 1, 1, 1);
        GL_DepthMask(1);
        GL_Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT, nullptr, 1, 0);
        LightScene_DrawDepth({&scene.world, &torus});
    }
    int LitTriangles() const { return scene.worldmodel.surfmesh.num_triangles; }

private:
    benchscene_t &scene;
    texture_t material;
    model_t torusmodel;
    render_entity_t torus;
    // These one-element arrays and the light hold pointers to sibling members, so the object must
    // stay where it was built; copying or moving it would leave them pointing at the old one.
    render_entity_t *shadows[1] = {&torus};
    // Owns the memory behind the torus mesh's data_neighbor3i, so it has to live as long as the
    // model is drawn and must not be resized after MakeTorus.
    std::vector<int> torusneighbours;
    rt_light_t light;
    rt_light_t *lights[1] = {&light};
    std::vector<unsigned char> tris;
    int surfacelist[1] = {0};

    void MakeFloor()
    {
        model_t *floor = &scene.worldmodel;
        LightScene_FillFloor(floor, &material, BENCH_FLOORCELLS, BENCH_FLOORHALF, 1);
        floor->DrawLight = Bench_DrawLight;   // lit, but casting no volume of its own
        LightScene_Entity(&scene.world, floor, 0);
    }
    // 148 x 75 x 2 = 22,200 triangles, lying flat at height 150; the light
    // sees about 10,000 of them.
    void MakeTorus()
    {
        const closedmesh_t mesh = ClosedMesh_Torus(148, 75, 120, 40);
        Mod_Mesh_Create(&torusmodel, "benchlight-torus");
        Mod_Mesh_Reset(&torusmodel);
        model_surface_t *surf = Mod_Mesh_AddSurface(&torusmodel, &material);
        // Maps the fixture's vertex numbers to the indices the model hands back. The triangles
        // below go through it, so they stay right even if the two numberings differ.
        std::vector<int> index(std::size_t(mesh.NumVertices()));
        for (int v = 0; v < mesh.NumVertices(); ++v) {
            const float *p = &mesh.positions[std::size_t(v) * 3];
            // Adding 150 to z lifts the torus above the floor; the fixture builds it around the
            // origin.
            index[std::size_t(v)] =
                Mod_Mesh_IndexForVertex(&torusmodel, surf, p[0], p[1], p[2] + 150, 0, 0, 1, 0, 0, 0, 0, 1, 1, 1, 1);
        }
        for (int t = 0; t < mesh.NumTriangles(); ++t) {
            const int *e = &mesh.elements[std::size_t(t) * 3];
            Mod_Mesh_AddTriangle(&torusmodel, surf, index[std::size_t(e[0])], index[std::size_t(e[1])],
                                 index[std::size_t(e[2])]);
        }
        Mod_Mesh_Finalize(&torusmodel);
        torusmodel.DrawShadowVolume = LightScene_FacingVolume;
        // The mesh is read only after Mod_Mesh_Finalize, when no more vertices or triangles will
        // be added.
        const model_mesh_t &m = torusmodel.surfmesh;
        // One entry per triangle edge, three per triangle, starting at -1 before the search fills
        // them in.
        torusneighbours.assign(std::size_t(m.num_triangles) * 3, -1);
        Mod_FindTriangleNeighbors(torusneighbours.data(), m.data_element3i, m.num_triangles);
        torusmodel.surfmesh.data_neighbor3i = torusneighbours.data();
        LightScene_Entity(&torus, &torusmodel, ENTFLAG_SHADOW);
        // The box follows from the radii: 120 + 40 = 160 to each side, and 150 - 40 = 110 up to
        // 150 + 40 = 190 in height. Change it together with the ClosedMesh_Torus arguments.
        const float mins[3] = {-160, -160, 110}, maxs[3] = {160, 160, 190};
        std::copy_n(mins, 3, torus.bounds_min);
        std::copy_n(maxs, 3, torus.bounds_max);
    }
    void MakeLight()
    {
        const float origin[3] = {30, 20, 320}, colour[3] = {1, 0.8f, 0.6f};
        LightScene_Light(&light, origin, 700, colour, true, surfacelist);
        // One bit per triangle, rounded up to whole bytes: (5000 + 7) / 8 = 625 bytes of 0xff, so
        // every floor triangle counts as lit.
        tris.assign(std::size_t(LitTriangles() + 7) / 8, 0xff);
        light.cached_lighttrispvs = light.cached_shadowtrispvs = tris.data();
        light.cached_numshadowentities = 1;
        light.cached_shadowentities = shadows;
        r_shadow.lights = lights;
        r_shadow.numlights = 1;
        vid.bitsperpixel = 32;
    }
    // Looking straight down over the whole floor.
    void View()
    {
        render_view_t &v = r_refdef.view;
        // From height 420 with a half-angle tangent of 1 the view spans 420 units each way at
        // height 0, a little more than the floor's 400.
        Mat4_CreateFromOriginAnglesScale(&v.camera_matrix, 0, 0, 420, 90, 0, 0, 1);
        R_View_RecalcVectors();
        v.rect_x = v.rect_y = 0;
        v.rect_width = v.rect_height = BENCH_LIGHTSIZE;
        v.tan_half_fov_x = v.tan_half_fov_y = 1;
        v.perspective = 1;
        r_refdef.near_clip = 1;
        r_refdef.far_clip = 4096;
        R_View_ApplyProjection(0, 0, nullptr, nullptr);
        R_View_BuildFrustum(nullptr);
        v.cull_mirrored = GL_BACK;
        v.cull_normal = GL_FRONT;
    }
};

std::vector<std::uint8_t> Bench_ReadPixels()
{
    // Four bytes per pixel, 512 x 512 x 4 = 1,048,576 in all. Rows of four-byte pixels need no
    // padding under GL's pack alignment, so the buffer is exactly full.
    std::vector<std::uint8_t> pixels(std::size_t(BENCH_LIGHTSIZE) * BENCH_LIGHTSIZE * 4);
    gl_entry.glReadPixels(0, 0, BENCH_LIGHTSIZE, BENCH_LIGHTSIZE, GL_BGRA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
}

void BM_ShadowStencilLightVersusBareDraws(benchmark::State &state)
{
    benchscene_t scene(BENCH_LIGHTSIZE, BENCH_LIGHTSIZE);
    if (!scene.ok) {
        state.SkipWithError("no GL context");
        return;
    }
    // Declared after the scene and therefore destroyed before it, while the GL context its
    // destructor needs still exists.
    benchlight_t bench(scene);
    R_FrameData_BeginFrame();
    bench.DrawDepth();
    // Zeroed right before a single light pass, so the triangle count read below belongs to one
    // light and not to a sum of passes.
    std::fill(std::begin(r_refdef.counters), std::end(r_refdef.counters), 0);
    R_Shadow_RenderAllLights();
    if (r_shadow.zfail_rendermode != LIGHTRENDERMODE_ZFAIL_SEPARATESTENCIL) {
        state.SkipWithError("not in the separate-stencil mode");
        return;
    }
    const int volumetriangles = r_refdef.counters[R_COUNTER_LIGHTS_SHADOWTRIANGLES];
    // The replay must draw what the light pass drew.
    bench.DrawDepth();
    // Each of the three passes, drawn, captured and replayed, starts from a fresh DrawDepth,
    // because the images can only match if each begins with the same colour and depth.
    R_Shadow_RenderAllLights();
    const std::vector<std::uint8_t> ours = Bench_ReadPixels();
    bench.DrawDepth();
    const glreplay_t replay = GLReplay_Capture([] { R_Shadow_RenderAllLights(); });
    bench.DrawDepth();
    GLReplay_Run(replay);
    // The comparison is byte for byte. One differing pixel ends the benchmark, since the bare time
    // would then measure other work.
    if (Bench_ReadPixels() != ours) {
        state.SkipWithError("the replay draws another image");
        return;
    }
    std::chrono::duration<double> light{}, bare{};
    for (auto _ : state) {
        const auto t0 = bench_clock::now();
        R_Shadow_RenderAllLights();
        // glFinish waits for the device, so each interval holds the rendering itself and not just
        // the queuing of calls. Both sides pay for one finish.
        gl_entry.glFinish();
        const auto t1 = bench_clock::now();
        // Running the replay inside the same iteration exposes both sides to the same machine
        // conditions, which steadies their ratio.
        GLReplay_Run(replay);
        gl_entry.glFinish();
        const auto t2 = bench_clock::now();
        light += t1 - t0;
        bare += t2 - t1;
    }
    const double n = double(state.iterations());
    state.counters["volume_triangles"] = volumetriangles;
    state.counters["lit_triangles"] = bench.LitTriangles();
    state.counters["gl_draws"] = GLReplay_Draws(replay);
    // Seconds summed over all iterations, times 1000, divided by their number: 0.5 s over 100
    // iterations gives 5 ms.
    state.counters["ms_per_light"] = 1000 * light.count() / n;
    state.counters["bare_ms_per_light"] = 1000 * bare.count() / n;
    state.counters["light_to_bare_time"] = light.count() / bare.count();
    R_FrameData_FreeAll();
}
// The framework's own time column spans a whole iteration, light and replay together; the separate
// figures are in the counters.
BENCHMARK(BM_ShadowStencilLightVersusBareDraws)->Unit(benchmark::kMillisecond);

} // namespace
