// r_framedata_bench.cpp - the renderer's per-frame arenas and its scene
// switch, each beside its peer in the same run: frame-data allocations beside
// a bare pointer bump and malloc/free, dynamic-buffer stores on Mesa's
// llvmpipe beside bare glBufferSubData, and a scene switch there and back
// beside a memcpy of two scenes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/cmd.h"
#include "core/cvar.h"
#include "core/zone.h"
#include "fixtures/gl_context.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_mesh.h"
#include "render/gl_rmain.h"
#include "render/r_bufferdata.h"
#include "render/r_framedata.h"
#include "render/r_scene.h"

namespace {

using bench_clock_t = std::chrono::steady_clock;

// Sizes average about 2 KB, so one frame asks for roughly 200 MB.
constexpr int BENCH_FRAMEDATA_ALLOCATIONS = 100000;
constexpr int BENCH_BUFFERDATA_STORES = 4000;
constexpr std::size_t BENCH_BUFFERDATA_ARRAY = 1024;

// The renderer's pool and the five size variables, registered once.
void BenchFrameData_Engine()
{
    // A static initialiser, so later benchmarks that call this again do not register the variables
    // twice.
    static const bool ready = [] {
        // Another benchmark in the same process may have set up the zone already, and its pools
        // must survive.
        if (!zone_pool)
            Memory_Init();
        Cmd_Init();
        r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);
        for (cvar_t *var : {&r_framedatasize, &r_buffermegs_vertex, &r_buffermegs_index16, &r_buffermegs_index32,
                            &r_buffermegs_uniform})
            Cvar_RegisterVariable(var);
        return true;
    }();
    (void)ready;
}

// Sizes of 16 B to 4 KB, the same sequence for every route.
std::vector<std::size_t> BenchFrameData_Sizes()
{
    // The fixed seed makes each call return the same sizes, so the warm-up and the timed frames
    // agree.
    std::mt19937 random(62);
    std::uniform_int_distribution<std::size_t> size(16, 4096);
    std::vector<std::size_t> sizes(BENCH_FRAMEDATA_ALLOCATIONS);
    for (std::size_t &s : sizes)
        s = size(random);
    return sizes;
}

void BM_FrameDataAllocate(benchmark::State &state)
{
    BenchFrameData_Engine();
    const std::vector<std::size_t> sizes = BenchFrameData_Sizes();
    std::size_t total = 0;
    // Rounds each size up to a multiple of 16: 16 stays 16, 17 becomes 32. The bump loop steps by
    // the same rule, so its pointer ends exactly at total.
    for (std::size_t s : sizes)
        total += (s + 15) & ~std::size_t(15);
    std::vector<unsigned char> bump(total + 16);
    std::vector<void *> blocks(sizes.size());
    // Growth happens in these untimed frames; otherwise the first timed frame would also pay for
    // obtaining the memory.
    for (int warm = 0; warm < 3; ++warm) { // grown to one block that holds a frame
        R_FrameData_BeginFrame();
        for (std::size_t s : sizes)
            R_FrameData_Allocate(s);
    }
    std::chrono::duration<double> framedata{}, bare{}, heap{};
    for (auto _ : state) {
        auto t0 = bench_clock_t::now();
        // The frame start is timed with the allocations, as it is what gives the previous frame's
        // memory back.
        R_FrameData_BeginFrame();
        for (std::size_t s : sizes)
            benchmark::DoNotOptimize(R_FrameData_Allocate(s));
        auto t1 = bench_clock_t::now();
        unsigned char *p = bump.data();
        for (std::size_t s : sizes) {
            // Forces each address to be produced; without it the compiler could fold the loop into
            // one addition.
            benchmark::DoNotOptimize(p);
            p += (s + 15) & ~std::size_t(15);
        }
        auto t2 = bench_clock_t::now();
        // All blocks are held until the last is allocated, as they would be in a frame, and only
        // then freed. Nothing writes to the memory on any of the three routes, so only the
        // allocators' own work is compared.
        for (std::size_t i = 0; i < sizes.size(); ++i)
            benchmark::DoNotOptimize(blocks[i] = std::malloc(sizes[i]));
        for (void *b : blocks)
            std::free(b);
        auto t3 = bench_clock_t::now();
        framedata += t1 - t0;
        bare += t2 - t1;
        heap += t3 - t2;
    }
    // Allocations over all iterations, so each rate below is allocations per second for one route.
    const double n = double(state.iterations()) * BENCH_FRAMEDATA_ALLOCATIONS;
    state.counters["framedata_allocs_per_s"] = n / framedata.count();
    state.counters["bump_allocs_per_s"] = n / bare.count();
    state.counters["malloc_free_per_s"] = n / heap.count();
    state.counters["framedata_to_bump_time"] = framedata.count() / bare.count();
    state.counters["framedata_to_malloc_time"] = framedata.count() / heap.count();
    // The arena outlives the benchmark unless freed here.
    R_FrameData_FreeAll();
}
BENCHMARK(BM_FrameDataAllocate)->Unit(benchmark::kMillisecond);

// The backend started on path 2 over a small headless context.
class benchbuffers_t {
public:
    // Opens the context, then starts the backend with a chosen set of extensions. If the context
    // fails, it stops before touching vid, and the destructor does nothing.
    benchbuffers_t()
    {
        BenchFrameData_Engine();
        // Skips variables that another benchmark in the process has already registered.
        for (cvar_t *var : gl_backend_variables)
            if (!Cvar_FindVar(var->name))
                Cvar_RegisterVariable(var);
        std::string error;
        ok = GLContext_Open(64, 64, &window, &context, &error);
        if (!ok)
            return;
        // Saved after the context opens and before the path and extensions are overwritten.
        savedvid = vid;
        vid.renderpath = RP_GL20;
        // Assigning the whole structure zeroes the fields not named, so just vertex and uniform
        // buffer objects are on whatever the driver offers. The backend starts afterwards and so
        // sees this set.
        vid.support = {.arb_vertex_buffer_object = 1, .arb_uniform_buffer_object = 1};
        gl_backend_start();
    }
    // Undoes the constructor in reverse: the dynamic buffers go while backend and context still
    // exist, and the entry points are emptied once the context is closed.
    ~benchbuffers_t()
    {
        if (!ok)
            return;
        R_BufferData_FreeAll();
        gl_backend_shutdown();
        GLContext_Close(window, context);
        vid = savedvid;
        gl_entry = {};
    }
    bool ok = false;
private:
    SDL_Window *window = nullptr;
    SDL_GLContext context = nullptr;
    viddef_t savedvid = {};
};

void BM_BufferDataStore(benchmark::State &state)
{
    benchbuffers_t gl;
    if (!gl.ok) {
        state.SkipWithError("no GL context");
        return;
    }
    std::vector<unsigned char> array(BENCH_BUFFERDATA_ARRAY, 0x5a);
    // 4,000 stores of 1,024 bytes make 4,096,000 bytes a frame.
    const std::size_t frame = BENCH_BUFFERDATA_STORES * BENCH_BUFFERDATA_ARRAY;
    GLuint bare = 0;
    gl_entry.glGenBuffers(1, &bare);
    std::chrono::duration<double> stored{}, direct{};
    for (auto _ : state) {
        auto t0 = bench_clock_t::now();
        R_BufferData_BeginFrame();
        int offset = 0;
        for (int i = 0; i < BENCH_BUFFERDATA_STORES; ++i)
            benchmark::DoNotOptimize(R_BufferData_Store(array.size(), array.data(), R_BUFFERDATA_VERTEX, &offset));
        // Both spans end by waiting for GL, so uploads the driver has put off are still charged to
        // the side that made them.
        gl_entry.glFinish();
        auto t1 = bench_clock_t::now();
        // The peer: one buffer orphaned per frame, then the same appends.
        GL_BindArrayBuffer(bare);          // through the backend's cache, which the stores also use
        gl_entry.glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(frame), nullptr, GL_STREAM_DRAW);
        // Store i starts at i * 1024, and the last one ends exactly at the buffer's size, so no
        // append runs past the end.
        for (int i = 0; i < BENCH_BUFFERDATA_STORES; ++i)
            gl_entry.glBufferSubData(GL_ARRAY_BUFFER, GLintptr(i) * GLintptr(array.size()), GLsizeiptr(array.size()),
                                     array.data());
        gl_entry.glFinish();
        auto t2 = bench_clock_t::now();
        stored += t1 - t0;
        direct += t2 - t1;
    }
    // Unbound through the cache before deletion, so the cache is not left holding a dead name that
    // GL may hand out again.
    GL_BindArrayBuffer(0);
    gl_entry.glDeleteBuffers(1, &bare);
    // A megabyte is 1,048,576 bytes here, so one frame counts as 3.90625 MB.
    const double megabytes = double(state.iterations()) * double(frame) / 1048576.0;
    state.counters["store_MB_per_s"] = megabytes / stored.count();
    state.counters["bare_subdata_MB_per_s"] = megabytes / direct.count();
    state.counters["store_to_bare_time"] = stored.count() / direct.count();
}
BENCHMARK(BM_BufferDataStore)->Unit(benchmark::kMillisecond);

void BM_SceneSwitch(benchmark::State &state)
{
    static render_scene_t a, b;            // large: kept off the stack
    std::chrono::duration<double> switched{}, copied{};
    // One switch is too short for the clock, so each span times 1,000 of them.
    constexpr int rounds = 1000;
    for (auto _ : state) {
        auto t0 = bench_clock_t::now();
        for (int i = 0; i < rounds; ++i) {
            // Going to the menu and back leaves the client scene current, so each round starts
            // where the last one did.
            R_Scene_Switch(R_SCENE_MENU);
            R_Scene_Switch(R_SCENE_CLIENT);
            // Tells the compiler that memory may have been read or changed, so it cannot merge or
            // drop rounds; the copy loop has the same barrier.
            benchmark::ClobberMemory();
        }
        auto t1 = bench_clock_t::now();
        for (int i = 0; i < rounds; ++i) {
            // Two copies of a whole scene, through a into b, as a yardstick for the two switches.
            // r_refdef is only read, so the current scene is unchanged.
            std::memcpy(static_cast<void *>(&a), &r_refdef.scene, sizeof(render_scene_t));
            std::memcpy(static_cast<void *>(&b), &a, sizeof(render_scene_t));
            benchmark::ClobberMemory();
        }
        auto t2 = bench_clock_t::now();
        switched += t1 - t0;
        copied += t2 - t1;
    }
    // Counts pairs: one there-and-back on the one side, two copies on the other.
    const double n = double(state.iterations()) * rounds;
    state.counters["switch_and_back_per_s"] = n / switched.count();
    state.counters["two_memcpy_per_s"] = n / copied.count();
    state.counters["switch_to_memcpy_time"] = switched.count() / copied.count();
}
BENCHMARK(BM_SceneSwitch)->Unit(benchmark::kMicrosecond);

}  // namespace
