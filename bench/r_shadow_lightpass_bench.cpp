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

constexpr int BENCH_LIGHTSIZE = 512;       // window pixels each way
constexpr int BENCH_FLOORCELLS = 50;       // per side: 5,000 triangles
constexpr float BENCH_FLOORHALF = 400;

// A model's light slot: the listed surfaces lit as one batch.
void Bench_DrawLight(render_entity_t *ent, int numsurfaces, const int *surfacelist, const unsigned char *)
{
    std::vector<const model_surface_t *> list;
    for (int i = 0; i < numsurfaces; ++i)
        list.push_back(ent->model->data_surfaces + surfacelist[i]);
    r_surface.current_texture = R_Texture_ResolveCurrent(list[0]->texture);
    R_Shadow_RenderLighting(numsurfaces, list.data());
}

// A model's shadow-volume slot: the triangles facing the light, as one volume.
void Bench_DrawShadowVolume(render_entity_t *ent, const float *origin, const float *direction, float radius,
                            int numsurfaces, const int *surfacelist, const float *mins, const float *maxs)
{
    const model_t *model = ent->model;
    const model_mesh_t &mesh = model->surfmesh;
    const float *positions = r_surface.positions.data;
    R_Shadow_ResetTriangleMarks(mesh.num_triangles);
    for (int i = 0; i < numsurfaces; ++i) {
        const model_surface_t &s = model->data_surfaces[surfacelist[i]];
        R_Shadow_MarkVolumeTriangles(s.num_firsttriangle, s.num_triangles, positions, mesh.data_element3i, origin,
                                     direction, mins, maxs, s.mins, s.maxs);
    }
    R_Shadow_Volume(mesh.num_vertices, mesh.num_triangles, positions, mesh.data_element3i, mesh.data_neighbor3i,
                    origin, 2 * model->radius + radius, direction, r_shadow_volume.nummarks, r_shadow_volume.marklist);
}

// The floor (the world), the torus above it (a shadow-casting entity) and the
// light above both, over the bench scene; the shadow module started on it.
class benchlight_t {
public:
    explicit benchlight_t(benchscene_t &scene) : scene(scene)
    {
        if (!Cvar_FindVar(r_shadow_lightattenuationlinearscale.name))
            R_Shadow_InitModule();
        if (!Cvar_FindVar(developer_extra.name))
            Cvar_RegisterVariable(&developer_extra);
        Cvar_SetValueQuick(&r_shadow_shadowmapping, 0);
        r_shadow_start();
        const std::vector<unsigned char> white(4 * 4 * 4, 255);
        skin_frame_t *skin = R_SkinFrame_LoadBGRA("benchlight/white", 0, white.data(), 4, 4, false);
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
        GL_ColorMask(1, 1, 1, 1);
        GL_DepthMask(1);
        GL_DepthTest(1);
        GL_DepthFunc(GL_LEQUAL);
        GL_CullFace(0);
        GL_BlendFunc(GL_ONE, GL_ZERO);
        GL_Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT, nullptr, 1, 0);
        for (render_entity_t *ent : {&scene.world, &torus}) {
            R_SurfState_ActivateModelEntity(ent, false, false, false);
            const model_surface_t *surf = ent->model->data_surfaces;
            r_surface.current_texture = R_Texture_ResolveCurrent(surf->texture);
            R_Batch_PrepareVertices(BATCH_WANT_VERTEX, 1, &surf);
            const surface_state_t &s = r_surface;
            R_Mesh_PrepareVertices_Vertex3f(s.batch_first_vertex + s.batch_vertex_count, s.batch_positions.data,
                                            s.batch_positions.buffer, s.batch_positions.offset);
            R_SetupShader_GenericUntextured(false, false);
            GL_Color(0, 0, 0, 1);
            R_Batch_Draw();
            r_surface.entity = nullptr;
        }
    }
    int LitTriangles() const { return scene.worldmodel.surfmesh.num_triangles; }

private:
    benchscene_t &scene;
    texture_t material;
    model_t torusmodel;
    render_entity_t torus;
    render_entity_t *shadows[1] = {&torus};
    std::vector<int> torusneighbours;
    rt_light_t light;
    rt_light_t *lights[1] = {&light};
    std::vector<unsigned char> tris;
    int surfacelist[1] = {0};

    static void Entity(render_entity_t *ent, model_t *model, std::uint32_t flags)
    {
        *ent = render_entity_t{};
        ent->model = model;
        ent->render_flags = ENTFLAG_LIGHT | flags;
        std::fill_n(ent->rtlight_diffuse, 3, 1.0f);
        std::fill_n(ent->rtlight_specular, 3, 1.0f);
        std::fill_n(ent->fullbright_colour, 3, 1.0f);
        Mat4_SetIdentity(&ent->model_to_world);
        Mat4_SetIdentity(&ent->world_to_model);
    }
    void MakeFloor()
    {
        model_t *floor = &scene.worldmodel;
        Mod_Mesh_Reset(floor);
        model_surface_t *surf = Mod_Mesh_AddSurface(floor, &material);
        const float step = 2 * BENCH_FLOORHALF / BENCH_FLOORCELLS;
        const auto corner = [&](int i, int j) {
            const float x = -BENCH_FLOORHALF + step * float(i), y = -BENCH_FLOORHALF + step * float(j);
            return Mod_Mesh_IndexForVertex(floor, surf, x, y, 0, 0, 0, 1, x / 64, y / 64, 0, 0, 1, 1, 1, 1);
        };
        for (int j = 0; j < BENCH_FLOORCELLS; ++j)
            for (int i = 0; i < BENCH_FLOORCELLS; ++i) {
                const int c00 = corner(i, j), c10 = corner(i + 1, j), c11 = corner(i + 1, j + 1),
                          c01 = corner(i, j + 1);
                Mod_Mesh_AddTriangle(floor, surf, c00, c11, c10);
                Mod_Mesh_AddTriangle(floor, surf, c00, c01, c11);
            }
        Mod_Mesh_Finalize(floor);
        floor->DrawLight = Bench_DrawLight;   // lit, but casting no volume of its own
        Entity(&scene.world, floor, 0);
    }
    // 148 x 75 x 2 = 22,200 triangles, lying flat at height 150; the light
    // sees about 10,000 of them.
    void MakeTorus()
    {
        const closedmesh_t mesh = ClosedMesh_Torus(148, 75, 120, 40);
        Mod_Mesh_Create(&torusmodel, "benchlight-torus");
        Mod_Mesh_Reset(&torusmodel);
        model_surface_t *surf = Mod_Mesh_AddSurface(&torusmodel, &material);
        std::vector<int> index(std::size_t(mesh.NumVertices()));
        for (int v = 0; v < mesh.NumVertices(); ++v) {
            const float *p = &mesh.positions[std::size_t(v) * 3];
            index[std::size_t(v)] =
                Mod_Mesh_IndexForVertex(&torusmodel, surf, p[0], p[1], p[2] + 150, 0, 0, 1, 0, 0, 0, 0, 1, 1, 1, 1);
        }
        for (int t = 0; t < mesh.NumTriangles(); ++t) {
            const int *e = &mesh.elements[std::size_t(t) * 3];
            Mod_Mesh_AddTriangle(&torusmodel, surf, index[std::size_t(e[0])], index[std::size_t(e[1])],
                                 index[std::size_t(e[2])]);
        }
        Mod_Mesh_Finalize(&torusmodel);
        torusmodel.DrawShadowVolume = Bench_DrawShadowVolume;
        const model_mesh_t &m = torusmodel.surfmesh;
        torusneighbours.assign(std::size_t(m.num_triangles) * 3, -1);
        Mod_FindTriangleNeighbors(torusneighbours.data(), m.data_element3i, m.num_triangles);
        torusmodel.surfmesh.data_neighbor3i = torusneighbours.data();
        Entity(&torus, &torusmodel, ENTFLAG_SHADOW);
        const float mins[3] = {-160, -160, 110}, maxs[3] = {160, 160, 190};
        std::copy_n(mins, 3, torus.bounds_min);
        std::copy_n(maxs, 3, torus.bounds_max);
    }
    void MakeLight()
    {
        mat4_t matrix;
        Mat4_CreateFromOriginAnglesScale(&matrix, 30, 20, 320, 0, 0, 0, 700);
        const float colour[3] = {1, 0.8f, 0.6f};
        R_RTLight_InitFromParams(&light, 0, &matrix, colour, 0, nullptr, 1, 0, 0, 0, 1, 0, LIGHTFLAG_REALTIMEMODE);
        std::copy_n(colour, 3, light.currentcolor);
        light.currentcubemap = r_texture_whitecube;
        light.draw = light.castshadows = 1;
        std::copy_n(light.cullmins, 3, light.cached_cullmins);
        std::copy_n(light.cullmaxs, 3, light.cached_cullmaxs);
        tris.assign(std::size_t(LitTriangles() + 7) / 8, 0xff);
        light.cached_numsurfaces = 1;
        light.cached_surfacelist = surfacelist;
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
    benchlight_t bench(scene);
    R_FrameData_BeginFrame();
    bench.DrawDepth();
    std::fill(std::begin(r_refdef.counters), std::end(r_refdef.counters), 0);
    R_Shadow_RenderAllLights();
    if (r_shadow.zfail_rendermode != LIGHTRENDERMODE_ZFAIL_SEPARATESTENCIL) {
        state.SkipWithError("not in the separate-stencil mode");
        return;
    }
    const int volumetriangles = r_refdef.counters[R_COUNTER_LIGHTS_SHADOWTRIANGLES];
    // The replay must draw what the light pass drew.
    bench.DrawDepth();
    R_Shadow_RenderAllLights();
    const std::vector<std::uint8_t> ours = Bench_ReadPixels();
    bench.DrawDepth();
    const glreplay_t replay = GLReplay_Capture([] { R_Shadow_RenderAllLights(); });
    bench.DrawDepth();
    GLReplay_Run(replay);
    if (Bench_ReadPixels() != ours) {
        state.SkipWithError("the replay draws another image");
        return;
    }
    std::chrono::duration<double> light{}, bare{};
    for (auto _ : state) {
        const auto t0 = bench_clock::now();
        R_Shadow_RenderAllLights();
        gl_entry.glFinish();
        const auto t1 = bench_clock::now();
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
    state.counters["ms_per_light"] = 1000 * light.count() / n;
    state.counters["bare_ms_per_light"] = 1000 * bare.count() / n;
    state.counters["light_to_bare_time"] = light.count() / bare.count();
    R_FrameData_FreeAll();
}
BENCHMARK(BM_ShadowStencilLightVersusBareDraws)->Unit(benchmark::kMillisecond);

} // namespace
