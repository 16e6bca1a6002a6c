// r_batch_bench.cpp - surface batches over every surface of a 50,232-face
// map in runs of 64: fast and copied preparation in vertices per second, the
// copied element lists beside memcpy of the same elements; and on Mesa,
// R_Batch_Draw of fast runs beside one bare glDrawElements per run on the
// same buffers, a copied element list beside drawing per run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench_maps.h"
#include "core/cvar.h"
#include "fixtures/gl_context.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_viewport.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_batch.h"
#include "render/r_entity.h"
#include "render/r_framedata.h"
#include "render/r_glsl.h"
#include "render/r_main_cvars.h"
#include "render/r_shader_generic.h"
#include "render/r_surfstate.h"

namespace {

// Builds a headless GL world per benchmark, splits its surfaces into lists and times what the
// batch code does with them. Contiguous lists take the fast path, while lists with gaps need their
// elements copied or drawn run by run. All measured calls work through the global r_surface, which
// the fixture points at the world, so the fixture must be alive and its ok set before anything is
// prepared or drawn. Timed spans are summed over the iterations and reported as rates and ratios,
// each beside a plain peer doing the same volume of work.
constexpr int BENCH_RUN = 64;              // surfaces a batch

using bench_list_t = std::vector<const model_surface_t *>;

// The grid map made current as the world entity on path 2 over a headless
// context, with its static buffers; all of it undone when the object goes.
class benchbatch_t {
public:
    // Leaves ok false when the map or the context fails, and returns before the saves below, so
    // that the destructor then has nothing to restore.
    benchbatch_t()
    {
        BenchMaps_GameDirectory();
        // Both benchmarks build this object while registered variables stay behind, so one
        // variable of each table is looked up first and the table registered only if it is
        // missing.
        if (!Cvar_FindVar(gl_vbo.name))
            for (cvar_t *var : gl_backend_variables)
                Cvar_RegisterVariable(var);
        if (!Cvar_FindVar(r_framedatasize.name))
            for (cvar_t *var : r_main_cvars)
                Cvar_RegisterVariable(var);
        // 92 x 91 is 8,372 rooms, and at six faces a room that gives the 50,232 faces.
        world = BenchMaps_LoadZ1(Z1Map_RoomGrid(92, 91), Z1MAP_BSP2, "batchgrid", false);
        std::string error;
        ok = world && GLContext_Open(64, 64, &window, &context, &error);
        if (!ok)
            return;
        savedvid = vid;
        savedsurface = r_surface;
        vid.width = vid.height = 64;
        vid.bitsperpixel = 32;
        GLContext_SetRenderPath(RP_GL20);
        R_Shader_InitBuiltinTexts();
        R_GLSL_ResetPermutations();
        gl_backend_start();
        // Mod_BuildVBOs takes no argument and works on loadmodel, which is therefore set for this
        // one call. It has to come after the context is open and the backend started, as it
        // creates GL buffers.
        loadmodel = world;                 // the buffers of a map loaded without a device
        Mod_BuildVBOs();
        loadmodel = nullptr;
        ent.model = world;
        Mat4_SetIdentity(&ent.model_to_world);
        Mat4_SetIdentity(&ent.world_to_model);
        mat4_t identity;
        Mat4_SetIdentity(&identity);
        r_viewport_t viewport;
        // The box spans 20,480 units over 64 pixels, or 320 units a pixel. Triangles then cover
        // very few pixels, and the draw times are mostly those of submission rather than of
        // filling.
        R_Viewport_InitOrtho(&viewport, &identity, 0, 0, 64, 64, -4096, -4096, 16384, 16384, -4096, 4096, nullptr);
        R_SetViewport(&viewport);
        R_FrameData_BeginFrame();
        R_SurfState_ActivateModelEntity(&ent, true, true, false);
        // From here r_surface points at a member of this object, so it must not be used after the
        // object has gone.
        r_surface.current_texture = &material;
    }
    ~benchbatch_t()
    {
        // Without ok neither vid nor r_surface was saved, and restoring them would write blank
        // state over the globals.
        if (!ok)
            return;
        R_FrameData_FreeAll();
        // Restored before ent and material are destroyed with the object. The GL side follows
        // while its context is still open, and vid comes back only after the context is closed.
        r_surface = savedsurface;
        R_GLSL_Restart_f();
        R_GLSL_FreePermutations();
        gl_backend_shutdown();
        model_mesh_t &mesh = world->surfmesh;
        // The model outlives this object, so its pointers to buffers of the closing context are
        // cleared. BM_BatchDraw tests two of them for null.
        mesh.vbo_vertexbuffer = mesh.data_element3i_indexbuffer = mesh.data_element3s_indexbuffer = nullptr;
        GLContext_Close(window, context);
        vid = savedvid;
        gl_entry = {};
    }
    // Every surface once, in lists of 64: contiguous, or with a gap before
    // every surface (even surfaces, then odd ones).
    std::vector<bench_list_t> Lists(bool gaps) const
    {
        // Both orders hold each surface exactly once, so totals for one set of lists are valid for
        // the other.
        std::vector<int> order;
        for (int i = 0; i < world->nummodelsurfaces; i += gaps ? 2 : 1)
            order.push_back(i);
        // With gaps the order is 0, 2, 4 and so on, then 1, 3, 5, so neighbours in a list are not
        // adjacent in the map. Without gaps the first loop has taken everything and this one ends
        // at once.
        for (int i = 1; gaps && i < world->nummodelsurfaces; i += 2)
            order.push_back(i);
        std::vector<bench_list_t> lists;
        for (std::size_t i = 0; i < order.size(); ++i) {
            // A new list starts at each multiple of 64, so no list is empty. 50,232 surfaces make
            // 785 lists, the last of 56.
            if (i % BENCH_RUN == 0)
                lists.emplace_back();
            lists.back().push_back(&world->data_surfaces[world->firstmodelsurface + order[i]]);
        }
        return lists;
    }
    // Set only when both map and context are there; callers must test it before using anything
    // else here.
    bool ok = false;
    model_t *world = nullptr;
    render_entity_t ent;
    texture_t material;
private:
    SDL_Window *window = nullptr;
    SDL_GLContext context = nullptr;
    viddef_t savedvid = {};
    surface_state_t savedsurface;
};

// Sums the surfaces' own counts, so a vertex range is counted once for each surface that lists it.
int Bench_Vertices(const std::vector<bench_list_t> &lists)
{
    int vertices = 0;
    for (const bench_list_t &list : lists)
        for (const model_surface_t *surf : list)
            vertices += surf->num_vertices;
    return vertices;
}

// Every list prepared, and drawn when draw is set.
double Bench_Batches(const std::vector<bench_list_t> &lists, int flags, bool draw)
{
    const auto t0 = std::chrono::steady_clock::now();
    for (const bench_list_t &list : lists) {
        R_Batch_PrepareVertices(flags, int(list.size()), list.data());
        if (draw)
            R_Batch_Draw();
        // Keeps the prepared result observable, so that preparation without a draw is not
        // optimised away.
        benchmark::DoNotOptimize(r_surface.batch_positions.data);
    }
    // GL queues draws, so without waiting for them the clock would stop after submission alone.
    // Preparation alone issues no draw and skips the wait.
    if (draw)
        gl_entry.glFinish();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The element bytes a copied batch writes, moved by memcpy from the same array.
double Bench_CopyPeer(const std::vector<bench_list_t> &lists, std::vector<int> &out)
{
    // Read from r_surface, so the world entity must still be active when this runs.
    const int *elements = r_surface.elements32.data;
    const auto t0 = std::chrono::steady_clock::now();
    for (const bench_list_t &list : lists) {
        // Writing restarts at the front for each list, so out has to hold only the largest list,
        // not the whole map.
        int *o = out.data();
        for (const model_surface_t *surf : list) {
            // Three elements a triangle: a surface with 2 triangles starting at triangle 10 copies
            // 6 ints from element 30.
            const std::size_t n = std::size_t(surf->num_triangles) * 3;
            std::memcpy(o, elements + std::size_t(surf->num_firsttriangle) * 3, n * sizeof(int));
            o += n;
        }
        benchmark::DoNotOptimize(out.data());
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_BatchPreparation(benchmark::State &state)
{
    benchbatch_t b;
    if (!b.ok) {
        state.SkipWithError("no grid map or no headless GL context");
        return;
    }
    const std::vector<bench_list_t> runs = b.Lists(false), gapped = b.Lists(true);
    const int flags = BATCH_WANT_VERTEX | BATCH_WANT_TEXCOORD;
    // Room for 4,096 elements, which is 64 for each surface of a full list.
    std::vector<int> peer(std::size_t(BENCH_RUN) * 64);
    double fast = 0, copied = 0, memcpytime = 0;
    for (auto _ : state) {
        // Begun outside the timed spans, so the frame's own setup is not charged to either kind of
        // batch.
        R_FrameData_BeginFrame();
        fast += Bench_Batches(runs, flags, false);
        copied += Bench_Batches(gapped, flags, false);
        memcpytime += Bench_CopyPeer(gapped, peer);
    }
    // One total serves all three rates. The memcpy moves elements, not vertices, and its rate
    // counts the vertices of the surfaces it covered so that the three can be compared.
    const double vertices = double(state.iterations()) * Bench_Vertices(runs);
    state.counters["fast_vertices_per_s"] = vertices / fast;
    state.counters["copied_vertices_per_s"] = vertices / copied;
    state.counters["memcpy_vertices_per_s"] = vertices / memcpytime;
    state.counters["copied_to_memcpy_time"] = copied / memcpytime;
}
// A fixed count spares the library its trial runs, each of which would build the map and context
// again.
BENCHMARK(BM_BatchPreparation)->Iterations(20)->Unit(benchmark::kMillisecond);

// The ranges of fast runs as bare draws on the model's buffers.
double Bench_DrawBare(const std::vector<bench_list_t> &lists, const model_mesh_t &mesh)
{
    const gl_entry_t &gl = gl_entry;
    const auto t0 = std::chrono::steady_clock::now();
    // Bound once for all lists, since every bare draw reads the same index buffer. Vertex arrays
    // and shader are left as the caller set them.
    GL_BindElementBuffer(mesh.data_element3i_indexbuffer->bufferobject);
    for (const bench_list_t &list : lists) {
        const model_surface_t *first = list.front(), *last = list.back();
        // Right only for contiguous lists, where all triangles between the first and the last
        // surface belong to the list. A first surface at triangle 0 and a last one of 2 triangles
        // at 126 give 128.
        const int triangles = last->num_firsttriangle + last->num_triangles - first->num_firsttriangle;
        // With a buffer bound the pointer is a byte offset: 12 bytes a triangle, so triangle 10
        // lies 120 bytes past the mesh's own offset.
        gl.glDrawElements(GL_TRIANGLES, triangles * 3, GL_UNSIGNED_INT,
                          reinterpret_cast<const void *>(std::uintptr_t(mesh.data_element3i_bufferoffset) +
                                                         std::uintptr_t(first->num_firsttriangle) * 12));
    }
    gl.glFinish();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_BatchDraw(benchmark::State &state)
{
    benchbatch_t b;
    if (!b.ok) {
        state.SkipWithError("no grid map or no headless GL context");
        return;
    }
    const model_mesh_t &mesh = b.world->surfmesh;
    // The bare draws dereference the 32-bit index buffer, so a map without one cannot be measured.
    if (!mesh.vbo_vertexbuffer || !mesh.data_element3i_indexbuffer) {
        state.SkipWithError("the map has no buffers");
        return;
    }
    const std::vector<bench_list_t> runs = b.Lists(false), gapped = b.Lists(true);
    // Shader and raster state are set once, before any timing, so that batches and bare draws run
    // under the same state.
    R_SetupShader_GenericUntextured(false, false);
    GL_Color(1, 1, 1, 1);
    GL_DepthTest(0);
    GL_CullFace(0);
    const surface_state_t &s = r_surface;
    // Bench_DrawBare sets up no vertices itself and relies on these positions, taken from the
    // model's own buffer.
    R_Mesh_PrepareVertices_Vertex3f(mesh.num_vertices, s.positions.data, s.positions.buffer, s.positions.offset);
    double batches = 0, bare = 0, copied = 0, perrun = 0;
    for (auto _ : state) {
        R_FrameData_BeginFrame();
        batches += Bench_Batches(runs, BATCH_WANT_VERTEX, true);
        bare += Bench_DrawBare(runs, mesh);
        copied += Bench_Batches(gapped, BATCH_WANT_VERTEX, true);
        // The same gapped lists as the line before; only the extra flag differs, so the two times
        // compare one copied list with separate draws.
        perrun += Bench_Batches(gapped, BATCH_WANT_VERTEX | BATCH_WANT_MULTIDRAW, true);
    }
    // Counts lists, not surfaces: 20 iterations of 785 lists are 15,700. Both sets have equally
    // many lists, so n fits all four times.
    const double n = double(state.iterations()) * double(runs.size());
    state.counters["batch_draw_runs_per_s"] = n / batches;
    state.counters["bare_draw_runs_per_s"] = n / bare;
    state.counters["batch_to_bare_time"] = batches / bare;
    state.counters["copied_list_runs_per_s"] = n / copied;
    state.counters["per_run_runs_per_s"] = n / perrun;
    state.counters["copied_to_per_run_time"] = copied / perrun;
}
BENCHMARK(BM_BatchDraw)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
