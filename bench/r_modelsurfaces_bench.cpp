// r_modelsurfaces_bench.cpp - world drawing on Mesa paths 0, 1 and 2, each
// beside the same GL calls captured once and made again bare on the same
// programs, textures and buffers: R_Model_Draw of the 50,232 faces of the
// generated room grid (ms and draws per view), and whole 640 x 480 frames of
// a 20 x 20 grid (ms per frame).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <string>

#include "client/cl_locs.h"
#include "client/cl_main.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "fixtures/gl_context.h"
#include "fixtures/gl_replay.h"
#include "fixtures/process_fixture.h"
#include "fixtures/texture_module.h"
#include "fixtures/z1map_fixture.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_textures.h"
#include "gfx/palette.h"
#include "models/model_brush.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_bufferdata.h"
#include "render/r_entity.h"
#include "render/r_framedata.h"
#include "render/r_glsl.h"
#include "render/r_main_cvars.h"
#include "render/r_meshqueue.h"
#include "render/r_shadow.h"
#include "render/r_skinframe.h"
#include "render/r_viewstate.h"
#include "render/r_viewvectors.h"
#include "screen/cl_particles.h"
#include "screen/cl_screen.h"
#include "screen/r_stereo.h"
#include "screen/view.h"
#include "world/collision.h"

namespace {

using bench_clock = std::chrono::steady_clock;

constexpr int BENCH_ROOM_PITCH = 128;      // the grid's rooms: 96 units wide, 128 apart

// The engine as a client playing a room grid on a headless context of the
// path: the map's textures and lightmaps on the device, one world entity, no
// lights, the styles at their values. Each benchmark runs in a process of
// its own, so the engine is made here and dropped with the guard.
class benchlevel_t {
public:
    benchlevel_t(int path, int width, int height, int columns, int rows, z1map_format_t format)
        : width(width), height(height), columns(columns), rows(rows)
    {
        Memory_Init();
        Cmd_Init();
        if (!GLContext_Open(width, height, &window, &context, &error))
            return;
        vid.width = width;
        vid.height = height;
        vid.bitsperpixel = 32;
        GLContext_SetRenderPath(path);
        for (cvar_t *var : gl_backend_variables)
            Cvar_RegisterVariable(var);
        for (cvar_t *var : {&r_buffermegs_vertex, &r_buffermegs_index16, &r_buffermegs_index32,
                            &r_buffermegs_uniform})
            Cvar_RegisterVariable(var);
        r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);
        R_Shader_InitBuiltinTexts();
        R_GLSL_ResetPermutations();
        gl_backend_start();
        fs_mempool = Mem_AllocPool("file management", 0, nullptr);
        FS_AddGameDirectory((dir.path() + "/").c_str());
        host.videostarted = 1;
        host.framecount = 3;
        for (cvar_t *var : {&developer, &developer_loading, &cl_stainmaps, &r_fxaa, &r_trippy, &r_novis,
                            &chase_active, &r_stereo_separation, &r_stereo_angle, &cl_decals_newsystem, &locs_show})
            Cvar_RegisterVariable(var);
        R_Main_RegisterVariables();
        R_Shadow_InitModule();
        Collision_Init();
        Mod_Init();
        cls.long_term_pool = Mem_AllocPool("client (long term memory)", 0, nullptr);
        TextureModule_Start(path);
        r_main_texturepool = R_AllocTexturePool();
        TextureModule_MakeBuiltins();
        R_SkinFrame_ResetStore();
        Palette_Init();                    // the map's textures are palette indices
        cls.state = CA_DISCONNECTED;
        r_refdef.view.brightness = 1;
        r_refdef.near_clip = 1;
        r_refdef.far_clip = 16384;
        r_refdef.scene.entity_list = scenelist;
        r_refdef.scene.entity_capacity = 1;
        r_refdef.scene.entity_count = 0;
        std::fill(std::begin(r_refdef.scene.style_scale256), std::end(r_refdef.scene.style_scale256), 256);
        const z1map_file_t file = Z1Map_Make(Z1Map_RoomGrid(columns, rows), format);
        dir.Write("maps/grid.bsp", std::string(file.bsp.begin(), file.bsp.end()));
        world = Mod_ForName("maps/grid.bsp", nullptr);
        Mod_LoadModel(world, true, true);
        if (!world->loaded || !world->Draw) {
            error = "the grid did not load";
            return;
        }
        Mat4_SetIdentity(&ent.model_to_world);
        Mat4_SetIdentity(&ent.world_to_model);
        ent.render_flags = ENTFLAG_SHADOW | ENTFLAG_LIGHT;
        ent.model = world;
        cl.worldmodel = r_refdef.scene.world_model = world;
        r_refdef.scene.world_entity = &ent;
        cl.cszh_draw_world = 1;
        ok = true;
    }
    ~benchlevel_t()
    {
        if (!window)
            return;
        if (gl_entry.glUseProgram)
            gl_entry.glUseProgram(0);
        cl.cszh_draw_world = 0;
        cl.worldmodel = nullptr;
        r_refdef.scene.world_model = nullptr;
        r_refdef.scene.world_entity = nullptr;
        MeshQueue_Forget();
        TextureModule_StopWithModels();
        R_GLSL_Restart_f();
        R_GLSL_FreePermutations();
        if (gl_state.active)
            gl_backend_shutdown();
        GLContext_Close(window, context);
        gl_entry = {};
    }
    // The eye high above the grid's middle looking down, the whole grid in
    // the frustum: the eye is in solid, so every leaf in it is visible.
    void LookDown(float height) const
    {
        Mat4_CreateFromOriginAnglesScale(&r_refdef.view.camera_matrix, Middle(columns), Middle(rows), height, 90, 0,
                                         0, 1);
    }
    // One screen update of the level.
    void Frame() { SCR_UpdateScreen(); }
    // After a frame, the view set up again for drawing the world alone (the
    // frame ends in 2D), every surface marked visible, the window cleared.
    void ViewAll()
    {
        LookDown(Middle(std::max(columns, rows)) * 1.5f);
        render_view_t &v = r_refdef.view;
        R_View_RecalcVectors();
        v.rect_x = v.rect_y = 0;
        v.rect_width = width;
        v.rect_height = height;
        v.tan_half_fov_x = 1;
        v.tan_half_fov_y = float(height) / float(width);
        v.perspective = 1;
        v.cull_normal = GL_FRONT;          // map faces wind clockwise
        R_View_ApplyProjection(0, 0, nullptr, nullptr);
        visible.assign(std::size_t(world->num_surfaces), 1);
        r_refdef.vis_surfaces = world->num_surfaces;
        r_refdef.world_surface_visible = visible.data();
        GL_ColorMask(1, 1, 1, 1);
        GL_DepthMask(1);
        GL_Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT, nullptr, 1, 0);
    }
    // The world's normal pass through its model's drawing operation.
    void DrawWorld()
    {
        R_FrameData_BeginFrame();
        R_BufferData_BeginFrame();
        world->Draw(&ent);
    }
    bool ok = false;
    std::string error;
    model_t *world = nullptr;

private:
    static float Middle(int rooms) { return float((rooms - 1) * BENCH_ROOM_PITCH) / 2 + 48; }
    enginestate_guard_t engine_state;      // first made, last gone
    temp_dir_t dir;
    int width, height, columns, rows;
    SDL_Window *window = nullptr;
    SDL_GLContext context = nullptr;
    render_entity_t ent;
    render_entity_t *scenelist[1] = {};
    std::vector<unsigned char> visible;
};

double Bench_Seconds(bench_clock::time_point since)
{
    return std::chrono::duration<double>(bench_clock::now() - since).count();
}

// Draws until the frame data keeps one block from a draw to the next: the
// first draws grow it, and a capture made before then would keep pointers
// into blocks the next frame frees. False when it never settles.
bool Bench_SettleFrameData(const std::function<void()> &draw)
{
    draw();                                // shaders compiled, buffers made
    for (int tries = 0; tries < 8; ++tries) {
        const r_framedata_block_t *before = r_framedata_mem;
        draw();
        if (r_framedata_mem == before && !r_framedata_mem->next)
            return true;
    }
    return false;
}

// Times draw and the bare replay of its captured calls, alternately, each
// followed by glFinish; ms per call of each, the replay's draws and calls.
void Bench_BesideReplay(benchmark::State &state, const std::function<void()> &draw, const char *unit)
{
    if (!Bench_SettleFrameData(draw)) {
        state.SkipWithError("the frame data did not settle");
        return;
    }
    const glreplay_t replay = GLReplay_Capture(draw);
    double ours = 0, bare = 0;
    for (auto _ : state) {
        auto t0 = bench_clock::now();
        draw();
        gl_entry.glFinish();
        ours += Bench_Seconds(t0);
        t0 = bench_clock::now();
        GLReplay_Run(replay);
        gl_entry.glFinish();
        bare += Bench_Seconds(t0);
    }
    const double n = double(state.iterations());
    const std::string u = unit;
    state.counters["ms_per_" + u] = ours / n * 1e3;
    state.counters["bare_ms_per_" + u] = bare / n * 1e3;
    state.counters["draws_per_" + u] = GLReplay_Draws(replay);
    state.counters["gl_calls_per_" + u] = double(replay.calls.size());
    state.counters["ours_to_bare_time"] = ours / bare;
}

void BM_ModelDrawWorld(benchmark::State &state)
{
    benchlevel_t level(int(state.range(0)), 320, 240, 92, 91, Z1MAP_BSP2);   // 50,232 faces
    if (!level.ok) {
        state.SkipWithError(level.error.c_str());
        return;
    }
    level.Frame();                         // the frame's own state, as a world pass finds it
    level.ViewAll();
    Bench_BesideReplay(state, [&] { level.DrawWorld(); }, "view");
    state.counters["surfaces"] = level.world->nummodelsurfaces;
}
BENCHMARK(BM_ModelDrawWorld)->ArgName("path")->Arg(RP_GL11)->Arg(RP_GL13)->Arg(RP_GL20)->Iterations(20)
    ->Unit(benchmark::kMillisecond);

void BM_WorldFrame(benchmark::State &state)
{
    benchlevel_t level(int(state.range(0)), 640, 480, 20, 20, Z1MAP_V29);    // 2,400 faces
    if (!level.ok) {
        state.SkipWithError(level.error.c_str());
        return;
    }
    level.LookDown(1800);
    Bench_BesideReplay(state, [&] { level.Frame(); }, "frame");
    state.counters["surfaces_drawn"] = double(std::count(
        r_refdef.world_surface_visible, r_refdef.world_surface_visible + r_refdef.vis_surfaces, 1));
}
BENCHMARK(BM_WorldFrame)->ArgName("path")->Arg(RP_GL11)->Arg(RP_GL13)->Arg(RP_GL20)->Iterations(30)
    ->Unit(benchmark::kMillisecond);

}  // namespace
