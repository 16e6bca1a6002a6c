// r_glsl_bench.cpp - the permutation store on Mesa's llvmpipe (headless):
// re-selecting the current permutation beside the bare uploads it makes;
// switching among 64 compiled permutations beside bare glUseProgram with the
// same uploads; building a lightmap permutation beside compiling its strings.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/zone.h"
#include "fixtures/gl_context.h"
#include "gfx/gl_backend_program.h"
#include "gfx/gl_backend_viewport.h"
#include "render/gl_rmain.h"
#include "render/r_glsl.h"

namespace {

using bench_clock = std::chrono::steady_clock;

// A context on path 2 with the store over a "Renderer" pool.
class bench_store_t {
public:
    // On failure the benchmark is already marked as skipped, so a caller only has to return. On
    // success vid, the pool and the permutation table are set up, and the destructor undoes them.
    bool Open(benchmark::State &state)
    {
        std::string error;
        if (!GLContext_Open(64, 64, &window, &context, &error)) {
            state.SkipWithError(error.c_str());
            return false;
        }
        // The copy is taken before the render path changes vid, so the destructor can put back the
        // values that a later benchmark in the same process expects.
        savedvid = vid;
        GLContext_SetRenderPath(RP_GL20);
        Memory_Init();
        r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);
        R_Shader_InitBuiltinTexts();
        R_GLSL_ResetPermutations();
        return true;
    }
    ~bench_store_t()
    {
        // A null window means Open never got as far as saving vid or making the pool, so there is
        // nothing to put back, and savedvid must not be copied over vid.
        if (!window)
            return;
        // Order matters: the permutations go while the context is still open and before their pool
        // is freed, and gl_entry is cleared last because the teardown may still call through it.
        R_GLSL_Restart_f();
        R_GLSL_FreePermutations();
        Mem_FreePool(&r_main_mempool);
        vid = savedvid;
        GLContext_Close(window, context);
        gl_entry = {};
    }
private:
    SDL_Window *window = nullptr;
    SDL_GLContext context = nullptr;
    viddef_t savedvid;
};

// count is the work done in one iteration of the state loop. With count 1000, 50 iterations, 0.1 s
// of ours and 0.05 s of bare, the rates are 500,000 and 1,000,000 per second and the ratio is 2; a
// ratio above 1 is the cost the engine's path adds.
void Bench_Report(benchmark::State &state, const char *unit, double count, std::chrono::duration<double> ours,
                  std::chrono::duration<double> bare)
{
    const double total = count * double(state.iterations());
    state.counters[std::string(unit) + "_per_s"] = total / ours.count();
    state.counters[std::string("bare_") + unit + "_per_s"] = total / bare.count();
    state.counters["ours_to_bare_time"] = ours.count() / bare.count();
}

// What a selection sends for a program with both matrices and the time.
void Bench_BareUploads(const shader_permutation_t *p)
{
    // glUniform calls write to the program in use, so p's program must already be bound when this
    // runs.
    gl_entry.glUniformMatrix4fv(p->loc[SHADERUNIFORM_MODELVIEWPROJECTIONMATRIX], 1, GL_FALSE,
                                gl_matrices.modelviewprojectionmatrix);
    gl_entry.glUniformMatrix4fv(p->loc[SHADERUNIFORM_MODELVIEWMATRIX], 1, GL_FALSE, gl_matrices.modelviewmatrix);
    gl_entry.glUniform1f(p->loc[SHADERUNIFORM_CLIENTTIME], 1.5f);
}

// Both selection benchmarks include this bit in every permutation, so one set of bare uploads
// serves both.
constexpr std::uint64_t BENCH_TIMEDPERMUTATION = SHADERPERMUTATION_TRIPPY;
// One selection is too short to time by itself, so each pair of clock readings spans many of them.
constexpr int BENCH_REPEATS = 1000;

void BM_ShaderReselect(benchmark::State &state)
{
    bench_store_t store;
    if (!store.Open(state))
        return;
    // The first selection builds and binds the program outside the timed loop. Every later one
    // asks for the same permutation, so the loop measures reselection only, and the bare uploads
    // reach the program left bound here.
    R_Shader_SelectPermutation(SHADERMODE_DEFERREDLIGHTSOURCE, BENCH_TIMEDPERMUTATION);
    const shader_permutation_t *p = r_glsl_permutation;
    if (!p || !p->program) {
        state.SkipWithError("the permutation did not build");
        return;
    }
    std::chrono::duration<double> ours{}, bare{};
    for (auto _ : state) {
        const auto t0 = bench_clock::now();
        for (int i = 0; i < BENCH_REPEATS; ++i)
            R_Shader_SelectPermutation(SHADERMODE_DEFERREDLIGHTSOURCE, BENCH_TIMEDPERMUTATION);
        // This reading ends one interval and starts the other, so nothing falls between the two
        // sides.
        const auto t1 = bench_clock::now();
        for (int i = 0; i < BENCH_REPEATS; ++i)
            Bench_BareUploads(p);
        const auto t2 = bench_clock::now();
        ours += t1 - t0;
        bare += t2 - t1;
    }
    Bench_Report(state, "selections", BENCH_REPEATS, ours, bare);
}
BENCHMARK(BM_ShaderReselect)->Unit(benchmark::kMicrosecond);

// 64 is 2 to the 6th, one permutation for each subset of the six bits below; the two must change
// together.
constexpr int BENCH_PERMUTATIONS = 64;

void BM_ShaderSwitch64(benchmark::State &state)
{
    bench_store_t store;
    if (!store.Open(state))
        return;
    // 64 permutations of the deferred light with trippy: bits 0..5 vary.
    std::vector<std::uint64_t> permutations;
    std::vector<const shader_permutation_t *> records;
    const std::uint64_t bits[6] = {SHADERPERMUTATION_DIFFUSE, SHADERPERMUTATION_SPECULAR,
                                   SHADERPERMUTATION_CUBEFILTER, SHADERPERMUTATION_SHADOWMAP2D,
                                   SHADERPERMUTATION_DEPTHRGB, SHADERPERMUTATION_SHADOWMAPVSDCT};
    for (int i = 0; i < BENCH_PERMUTATIONS; ++i) {
        std::uint64_t permutation = BENCH_TIMEDPERMUTATION;
        // Bit b of i decides whether bits[b] is added: i = 5 is binary 101, which adds DIFFUSE and
        // CUBEFILTER to the common bit.
        for (int b = 0; b < 6; ++b)
            permutation |= (i >> b & 1) ? bits[b] : 0;
        // Selecting here compiles all 64 in advance, so that no build lands inside the timed loop.
        R_Shader_SelectPermutation(SHADERMODE_DEFERREDLIGHTSOURCE, permutation);
        if (!r_glsl_permutation->program) {
            state.SkipWithError("a permutation did not build");
            return;
        }
        permutations.push_back(permutation);
        // Kept in the same order as permutations, so both sides walk the same sequence of
        // programs.
        records.push_back(r_glsl_permutation);
    }
    std::chrono::duration<double> ours{}, bare{};
    for (auto _ : state) {
        const auto t0 = bench_clock::now();
        // 1000 / 64 gives 15 whole rounds. Neighbours in the list differ, and so do its last and
        // first entries, so every selection is a real switch.
        for (int r = 0; r < BENCH_REPEATS / BENCH_PERMUTATIONS; ++r)
            for (std::uint64_t permutation : permutations)
                R_Shader_SelectPermutation(SHADERMODE_DEFERREDLIGHTSOURCE, permutation);
        const auto t1 = bench_clock::now();
        for (int r = 0; r < BENCH_REPEATS / BENCH_PERMUTATIONS; ++r)
            for (const shader_permutation_t *p : records) {
                // This binds behind the store's back. It stays consistent because both loops end
                // on the last permutation, so the program in use is again the one the store
                // selected last.
                gl_entry.glUseProgram(p->program);
                Bench_BareUploads(p);
            }
        const auto t2 = bench_clock::now();
        ours += t1 - t0;
        bare += t2 - t1;
    }
    // The integer division is repeated here so that the 960 switches really made are counted, not
    // 1000.
    Bench_Report(state, "switches", (BENCH_REPEATS / BENCH_PERMUTATIONS) * BENCH_PERMUTATIONS, ours, bare);
}
BENCHMARK(BM_ShaderSwitch64)->Unit(benchmark::kMicrosecond);

void BM_ShaderBuildLightmap(benchmark::State &state)
{
    bench_store_t store;
    if (!store.Open(state))
        return;
    const std::uint64_t permutation = SHADERPERMUTATION_DIFFUSE | SHADERPERMUTATION_FOGOUTSIDE |
                                      SHADERPERMUTATION_GLOW;
    std::chrono::duration<double> ours{}, bare{};
    // Each round its own static mask, so that no driver cache answers from an earlier round.
    std::uint32_t round = 0;
    for (auto _ : state) {
        // The restart comes first so that the store has to build again in each round. The static
        // mask is set next, ahead of both builds, so both sides work under the same one.
        R_GLSL_Restart_f();
        r_glsl_staticparms = (round++ % 2) ? SHADERSTATICPARM_CELSHADING : 0;
        shader_permutation_t *p = R_Shader_FindPermutation(SHADERMODE_LIGHTMAP, permutation);
        const auto t0 = bench_clock::now();
        R_Shader_BuildPermutation(p, SHADERMODE_LIGHTMAP, permutation);
        const auto t1 = bench_clock::now();
        const char *lists[3][SHADER_MAXSTRINGS];
        const char *const stages[3] = {"#define VERTEX_SHADER\n", "#define GEOMETRY_SHADER\n",
                                       "#define FRAGMENT_SHADER\n"};
        int counts[3];
        // The strings are assembled between t1 and t2, which belongs to neither sum: the bare side
        // times the compile call alone.
        for (int s = 0; s < 3; ++s)
            counts[s] = R_Shader_BuildStageList(lists[s], stages[s], SHADERMODE_LIGHTMAP, permutation,
                                                glslshadermodeinfo[SHADERMODE_LIGHTMAP].builtinstring_joined);
        const auto t2 = bench_clock::now();
        const unsigned int program =
            GL_Backend_CompileProgram(counts[0], lists[0], counts[1], lists[1], counts[2], lists[2]);
        const auto t3 = bench_clock::now();
        if (!p->program || !program) {
            state.SkipWithError("the lightmap permutation did not build");
            break;
        }
        // The bare program belongs to this loop and is freed here; the one in p stays with the
        // store.
        GL_Backend_FreeProgram(program);
        ours += t1 - t0;
        bare += t3 - t2;
    }
    Bench_Report(state, "builds", 1, ours, bare);
}
// Builds are slow, so a longer minimum time gathers more rounds to average.
BENCHMARK(BM_ShaderBuildLightmap)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
