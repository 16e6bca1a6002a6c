// r_postprocess_bench.cpp - post-processing, water and debug boxes on Mesa's
// llvmpipe (headless): R_BlendView at 1920 x 1080 with the default bloom and
// with every effect on, beside one bare full-screen textured quad and a bare
// copy of the screen; a frame with one reflecting plane beside the same frame
// with r_water 0; 1,000 entity boxes beside backend draws of the same arrays.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "core/cmd.h"
#include "core/cvar.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "fixtures/gl_context.h"
#include "fixtures/view_frame.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_backend_program.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_targets.h"
#include "gfx/gl_textures.h"
#include "render/gl_rmain.h"
#include "render/r_blendview.h"
#include "render/r_debug.h"
#include "render/r_glsl.h"
#include "render/r_main_cvars.h"
#include "render/r_screentargets.h"
#include "render/r_surfstate.h"
#include "render/r_viewstate.h"
#include "render/r_water.h"
#include "vm/prvm_edict.h"

namespace {

using bench_clock = std::chrono::steady_clock;

// A context of width x height with the backend and the renderer started on path 2.
class bench_renderer_t {
    // Being the first member, this is destroyed last: after the destructor body has stopped the
    // renderer and closed the window, and after the vectors below are gone.
    enginestate_guard_t engine_state;      // variables and pools back as found
public:
    // Call this once before Scene or any GL call. On failure it marks the benchmark as skipped and
    // returns false, so the caller must return at once without entering its timing loop.
    bool Open(benchmark::State &state, int width, int height)
    {
        std::string error;
        if (!GLContext_Open(width, height, &window, &context, &error)) {
            state.SkipWithError(error.c_str());
            return false;
        }
        // Saved only after the context has opened and before the fields below are changed; the
        // destructor puts it back on the same condition, a window that is not null.
        savedvid = vid;
        Memory_Init();
        Cmd_Init();
        for (cvar_t *var : gl_backend_variables)
            Cvar_RegisterVariable(var);
        for (cvar_t *var : {&r_buffermegs_vertex, &r_buffermegs_index16, &r_buffermegs_index32, &r_buffermegs_uniform})
            Cvar_RegisterVariable(var);
        r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);
        R_Shader_InitBuiltinTexts();
        R_GLSL_ResetPermutations();
        GLContext_SetRenderPath(RP_GL20);
        // The targets here are 1920 x 1080 or 640 x 480, none of them powers of two in both
        // directions.
        vid.support.arb_texture_non_power_of_two = 1;
        vid.width = width;
        vid.height = height;
        // A limit that is already known is kept; only zero is replaced, with a value that covers
        // the widest target used here.
        if (!vid.maxtexturesize_2d)
            vid.maxtexturesize_2d = 8192;
        // The backend starts once the path, the size and the limits in vid are set, and the
        // renderer starts on top of it. The destructor stops the two in the opposite order.
        gl_backend_start();
        ViewFrame_StartRenderer(width, height);
        // The entities point at this member and not at a copy, so they are good for as long as the
        // bench_renderer_t lives.
        model.Draw = ViewFrame_DrawBox;
        return true;
    }
    ~bench_renderer_t()
    {
        // A null window means there is no started renderer to stop and no saved vid to restore.
        if (!window)
            return;
        // The order matters: renderer and backend release their GL objects while the context still
        // exists, and the entry points are cleared last because the calls before them go through
        // that table.
        ViewFrame_StopRenderer();
        gl_backend_shutdown();
        vid = savedvid;
        GLContext_Close(window, context);
        gl_entry = {};
    }
    // A white box ahead, and any more entities the caller adds.
    void Scene(std::vector<render_entity_t> more = {})
    {
        // Assigning, not appending, makes a second call replace the scene: the white box is entity
        // 0 again and the caller's entities follow it.
        entities.assign(1, render_entity_t{});
        render_entity_t &box = entities[0];
        box.model = &model;
        const float mins[3] = {40, -5, 1}, maxs[3] = {50, 5, 8};
        std::memcpy(box.bounds_min, mins, sizeof(mins));
        std::memcpy(box.bounds_max, maxs, sizeof(maxs));
        box.fullbright_colour[0] = box.fullbright_colour[1] = box.fullbright_colour[2] = 1;
        // The insertion may move the vector's storage, so the reference box must not be used after
        // this line, and the pointers in list are taken only below, when the storage has settled.
        entities.insert(entities.end(), more.begin(), more.end());
        list.clear();
        for (render_entity_t &e : entities)
            list.push_back(&e);
        // The scene borrows the array and does not own it. Changing entities or list from outside
        // without another call to Scene would leave these pointers stale.
        r_refdef.scene.entity_list = list.data();
        r_refdef.scene.entity_count = int(list.size());
    }
    model_t model = {};
    std::vector<render_entity_t> entities;
    std::vector<render_entity_t *> list;
private:
    SDL_Window *window = nullptr;
    SDL_GLContext context = nullptr;
    viddef_t savedvid;
};

// Turns summed times into milliseconds per iteration and adds a ratio for each peer. With 20
// iterations, 0.5 s of ours and 0.1 s for a peer give ours_ms 25, the peer's _ms 5 and a ratio of
// 5. The ratio divides the totals directly, since the iteration count cancels out.
void Bench_Report(benchmark::State &state, std::chrono::duration<double> ours,
                  std::initializer_list<std::pair<const char *, std::chrono::duration<double>>> peers)
{
    const double n = double(state.iterations());
    state.counters["ours_ms"] = 1000 * ours.count() / n;
    for (const auto &[name, time] : peers) {
        state.counters[std::string(name) + "_ms"] = 1000 * time.count() / n;
        state.counters[std::string("ours_to_") + name] = ours.count() / time.count();
    }
}

// The peers of the composite: one textured full-screen quad through a bare
// program, and a bare copy of the window into a texture.
constexpr const char *bench_quad_vertex = "#version 120\nattribute vec2 p;\nvarying vec2 tc;\n"
                                          "void main() { tc = p; gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0); }\n";
// One texture fetch and nothing else for each pixel, so at 1920 x 1080 the quad costs 2,073,600
// fetches: a low mark to hold the composite against.
constexpr const char *bench_quad_fragment = "#version 120\nuniform sampler2D t;\nvarying vec2 tc;\n"
                                            "void main() { gl_FragColor = texture2D(t, tc); }\n";

// Holds plain GL names and has no destructor, so Close must be called by hand while the context is
// still open. Its draws go straight to gl_entry and bypass the backend, which does not learn of
// the changed bindings.
struct bench_bare_t {
    GLuint program = 0, texture = 0;
    GLint attribute = -1;
    void Open(int width, int height)
    {
        const char *vs[1] = {bench_quad_vertex}, *fs[1] = {bench_quad_fragment};
        program = GL_Backend_CompileProgram(1, vs, 0, nullptr, 1, fs);
        attribute = gl_entry.glGetAttribLocation(program, "p");
        gl_entry.glGenTextures(1, &texture);
        gl_entry.glBindTexture(GL_TEXTURE_2D, texture);
        // The null pointer reserves storage without filling it; Copy writes the pixels later.
        gl_entry.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
        // The default minifying filter reads mipmaps. With only level 0 present the texture would
        // be incomplete and could not be sampled properly, so a filter without mipmaps is set.
        gl_entry.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    }
    void Quad() const
    {
        // Corners in fan order over the unit square. The vertex shader uses them as texture
        // coordinates and stretches them to the clip range: 0 becomes -1 and 1 becomes 1.
        static const float quad[8] = {0, 0, 1, 0, 1, 1, 0, 1};
        gl_entry.glUseProgram(program);
        gl_entry.glBindTexture(GL_TEXTURE_2D, texture);
        // With no buffer bound, the last argument of glVertexAttribPointer is an address in
        // memory; with one bound it would be taken as an offset into that buffer.
        gl_entry.glBindBuffer(GL_ARRAY_BUFFER, 0);
        gl_entry.glEnableVertexAttribArray(GLuint(attribute));
        gl_entry.glVertexAttribPointer(GLuint(attribute), 2, GL_FLOAT, GL_FALSE, 0, quad);
        gl_entry.glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
        // Leaves the array switched off, so that later draws which do not set this attribute do
        // not go on reading from quad.
        gl_entry.glDisableVertexAttribArray(GLuint(attribute));
    }
    // Reads from whichever framebuffer is current for reading. The size must not exceed the one
    // given to Open, as glCopyTexSubImage2D cannot enlarge the texture.
    void Copy(int width, int height) const
    {
        gl_entry.glBindTexture(GL_TEXTURE_2D, texture);
        gl_entry.glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, 0, width, height);
    }
    void Close()
    {
        gl_entry.glDeleteTextures(1, &texture);
        gl_entry.glDeleteProgram(program);
    }
};

// Times the composite, the bare quad and the bare copy in turn within each iteration, so all three
// run under the same conditions. The figures to read are the counters: the library's own time for
// an iteration also holds the peers and the clean-up after them.
void Bench_BlendView(benchmark::State &state, std::initializer_list<std::pair<const char *, const char *>> settings)
{
    constexpr int width = 1920, height = 1080;
    bench_renderer_t renderer;
    if (!renderer.Open(state, width, height))
        return;
    renderer.Scene();
    // The settings go in before the first frame, so that the targets made by it already suit the
    // effects that are switched on.
    for (const auto &[name, value] : settings)
        Cvar_Set(name, value);
    ViewFrame_Render();                    // the targets are made
    if (!r_fb.color_texture) {
        state.SkipWithError("no screen textures");
        return;
    }
    bench_bare_t bare;
    bare.Open(width, height);
    std::chrono::duration<double> ours{}, quad{}, copy{};
    for (auto _ : state) {
        // GL calls may return before their work is done. Finishing here keeps earlier work out of
        // the first interval, and the finish before each later clock reading charges each part
        // with its own drawing.
        gl_entry.glFinish();
        const auto t0 = bench_clock::now();
        R_Mesh_Start();
        R_BlendView(r_fb.framebuffer, r_fb.depth_texture, r_fb.color_texture);
        R_Mesh_Finish();
        gl_entry.glFinish();
        const auto t1 = bench_clock::now();
        bare.Quad();
        gl_entry.glFinish();
        const auto t2 = bench_clock::now();
        bare.Copy(width, height);
        gl_entry.glFinish();
        const auto t3 = bench_clock::now();
        ours += t1 - t0;
        quad += t2 - t1;
        copy += t3 - t2;
        // The backend's cached program and bindings are stale after the bare draws.
        gl_entry.glUseProgram(0);
        // This and the empty mesh section after it run after t3, so their cost enters none of the
        // three totals.
        R_GLSL_Restart_f();
        R_Mesh_Start();
        R_Mesh_Finish();
    }
    // Must come before the function returns, since the destructor of renderer then closes the
    // context that owns these names.
    bare.Close();
    Bench_Report(state, ours, {{"bare_quad", quad}, {"bare_copy", copy}});
}

void BM_BlendViewDefaultBloom(benchmark::State &state)
{
    // Sets bloom alone and leaves every other effect as registered.
    Bench_BlendView(state, {{"r_bloom", "1"}});
}
// The fixed count replaces the library's own choice of iterations, so each run averages over 20
// frames.
BENCHMARK(BM_BlendViewDefaultBloom)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_BlendViewEveryEffect(benchmark::State &state)
{
    // Adds seven settings to the bloom of the benchmark above, so the difference between the two
    // is the price of these seven together.
    Bench_BlendView(state, {{"r_bloom", "1"}, {"r_motionblur", "1"}, {"r_damageblur", "1"}, {"r_viewfbo", "1"},
                            {"r_glsl_postprocess", "1"}, {"r_glsl_saturation", "0.5"}, {"r_fxaa", "1"},
                            {"r_bloom_colorexponent", "4"}});
}
BENCHMARK(BM_BlendViewEveryEffect)->Unit(benchmark::kMillisecond)->Iterations(20);

// The floor of the water frame: one reflecting and refracting plane.
texture_t bench_water_material;
// Stands in the floor model's DrawAddWaterPlanes slot. The entity argument is not needed because
// the corners are already world coordinates, which is also why the surface matrix is set to
// identity first.
void Bench_QueueFloor(render_entity_t *)
{
    // A square of 200 units at height 0, counterclockwise seen from above, which agrees with the
    // upward normals.
    static const float positions[12] = {-100, -100, 0, 100, -100, 0, 100, 100, 0, -100, 100, 0};
    static const float normals[12] = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
    Mat4_SetIdentity(&r_surface.matrix);
    R_Water_QueueSurfacePlane(positions, normals, 4, &bench_water_material);
}

void BM_WaterFrame(benchmark::State &state)
{
    constexpr int width = 640, height = 480;
    bench_renderer_t renderer;
    if (!renderer.Open(state, width, height))
        return;
    // Every other callback stays null, so the floor takes part in the frame through its water
    // plane alone. The model is a local that the copied entity points at, so it must outlive the
    // rendering below.
    model_t floormodel = {};
    floormodel.DrawAddWaterPlanes = Bench_QueueFloor;
    bench_water_material.currentmaterialflags = MATERIALFLAG_REFLECT | MATERIALFLAG_REFRACT;
    render_entity_t floor;
    floor.model = &floormodel;
    // One unit of depth on either side of height 0, so that the bounds enclose the plane and are
    // not flat.
    const float fmins[3] = {-100, -100, -1}, fmaxs[3] = {100, 100, 1};
    std::memcpy(floor.bounds_min, fmins, sizeof(fmins));
    std::memcpy(floor.bounds_max, fmaxs, sizeof(fmaxs));
    renderer.Scene({floor});
    // The eye stands 10 units above the plane with no rotation and a scale of 1.
    Mat4_CreateFromOriginAnglesScale(&r_refdef.view.camera_matrix, 0, 0, 10, 0, 0, 0, 1);
    std::chrono::duration<double> water{}, dry{};
    for (auto _ : state) {
        // Each round but the first comes here with r_water at 0. The frame after the switch is
        // drawn untimed, so that whatever the change sets up again is not counted as water.
        Cvar_SetValue("r_water", 1);
        ViewFrame_Render();
        gl_entry.glFinish();
        const auto t0 = bench_clock::now();
        ViewFrame_Render();
        gl_entry.glFinish();
        const auto t1 = bench_clock::now();
        Cvar_SetValue("r_water", 0);
        ViewFrame_Render();
        gl_entry.glFinish();
        const auto t2 = bench_clock::now();
        water += t1 - t0;
        dry += t2 - t1;
    }
    Bench_Report(state, water, {{"r_water_0", dry}});
}
BENCHMARK(BM_WaterFrame)->Unit(benchmark::kMillisecond)->Iterations(20);

// 1,000 boxes of a program built in memory: every entity solid 2, its box a
// step further along the view.
constexpr int bench_boxes = 1000;

// Builds just enough of a program for the box drawing to walk: edicts, their private parts and one
// field each.
void BM_EntityBoxes(benchmark::State &state)
{
    constexpr int width = 640, height = 480;
    bench_renderer_t renderer;
    if (!renderer.Open(state, width, height))
        return;
    renderer.Scene();
    prvm_prog_t prog = {};
    // The arrays run in parallel, entry i of each belonging to edict i. They get their full size
    // here and never grow, so the pointers stored in the edicts stay valid.
    std::vector<prvm_edict_animprivate_t> parts(bench_boxes);
    std::vector<prvm_cell_t> cells(bench_boxes);
    std::vector<prvm_edict_t> edicts(bench_boxes);
    std::vector<int> numbers(bench_boxes);
    for (int i = 0; i < bench_boxes; ++i) {
        edicts[std::size_t(i)].priv = &parts[std::size_t(i)].head;
        edicts[std::size_t(i)].fields = &cells[std::size_t(i)];
        cells[std::size_t(i)].f = 2;
        // Box 0 reaches from 20 to 24 along x and box 999 from about 119.9 to 123.9, so neighbours
        // overlap heavily.
        const float mins[3] = {20.0f + i * 0.1f, -4, -4}, maxs[3] = {24.0f + i * 0.1f, 4, 4};
        std::memcpy(parts[std::size_t(i)].absmin, mins, sizeof(mins));
        std::memcpy(parts[std::size_t(i)].absmax, maxs, sizeof(maxs));
        numbers[std::size_t(i)] = i;
    }
    // The zeroed program would give every field offset 0, the very cell that holds solid. Setting
    // all to -1 first leaves solid as the only field with a place, so the next line must follow
    // this one.
    std::fill(std::begin(prog.fieldoffsets), std::end(prog.fieldoffsets), -1);
    prog.fieldoffsets[PRVM_FIELD_solid] = 0;
    prog.edicts = edicts.data();
    prog.entity_capacity = prog.num_edicts = bench_boxes;
    // The private parts are larger than the head that priv points at, so the program is told their
    // full size.
    prog.edict_private_size = int(sizeof(prvm_edict_animprivate_t));
    // Switches the boxes on and draws one frame outside the timing before the loop starts.
    Cvar_SetValue("r_showbboxes", 1);
    ViewFrame_Render();
    // The peer: 104 vertices and 156 triangles a box, drawn through the
    // backend without building, colouring or state. Both draw through a
    // one-pixel scissor, so that what is measured is the work per box, not
    // the rasteriser's fill.
    // Thirteen cubes of the first entity's box, eight corners and twelve
    // triangles each, as the boxes are made.
    static const int cube[12][3] = {{5, 1, 3}, {5, 3, 7}, {6, 2, 0}, {6, 0, 4}, {7, 3, 2}, {7, 2, 6},
                                    {4, 0, 1}, {4, 1, 5}, {4, 5, 7}, {4, 7, 6}, {1, 0, 2}, {1, 2, 3}};
    std::vector<float> positions(104 * 3), colours(104 * 4, 0.5f);
    std::vector<int> elements(156 * 3);
    for (int k = 0; k < 13; ++k) {
        // Bit axis of j picks the maximum or the minimum side. For k = 2 and j = 5, binary 101,
        // the corner is x 24.25 + 0.02, y -4.25 + 0.02, z 4.25 + 0.02, stored from float 63 on.
        for (int j = 0; j < 8; ++j)
            for (int axis = 0; axis < 3; ++axis)
                positions[std::size_t((k * 8 + j) * 3 + axis)] =
                    ((j >> axis) & 1 ? parts[0].absmax[axis] + 0.25f : parts[0].absmin[axis] - 0.25f) + 0.01f * k;
        // Every cube has its own eight vertices, so its indices move up by 8 * k; the last cube
        // uses 96 to 103, the end of the 104.
        for (int t = 0; t < 12; ++t)
            for (int c = 0; c < 3; ++c)
                elements[std::size_t((k * 12 + t) * 3 + c)] = cube[t][c] + 8 * k;
    }
    std::chrono::duration<double> ours{}, bare{};
    for (auto _ : state) {
        R_Mesh_Start();
        R_View_SetupState3D(0, nullptr, nullptr);
        // The scissor is set after the view state and before the clock, so that it holds when the
        // first timed draw begins.
        GL_Scissor(0, 0, 1, 1);
        GL_ScissorTest(1);
        gl_entry.glFinish();
        const auto t0 = bench_clock::now();
        // The program travels in the place of the light pointer, as the call has no parameter of
        // its own for it. It is not a light, so the receiver has to cast it back before reading
        // anything.
        R_Debug_DrawEntityBoxes(nullptr, reinterpret_cast<const rt_light_t *>(&prog), bench_boxes, numbers.data());
        gl_entry.glFinish();
        const auto t1 = bench_clock::now();
        // The same arrays go through 1,000 times, 156,000 triangles in all, so the peer pays for
        // as many calls as there are boxes but never for making their contents.
        for (int i = 0; i < bench_boxes; ++i) {
            R_Mesh_PrepareVertices_Generic_Arrays(104, positions.data(), colours.data(), nullptr);
            R_Mesh_Draw(0, 104, 0, 156, elements.data(), nullptr, 0, nullptr, nullptr, 0);
        }
        gl_entry.glFinish();
        const auto t2 = bench_clock::now();
        R_Mesh_Finish();
        ours += t1 - t0;
        bare += t2 - t1;
    }
    Bench_Report(state, ours, {{"backend_draws", bare}});
}
BENCHMARK(BM_EntityBoxes)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
