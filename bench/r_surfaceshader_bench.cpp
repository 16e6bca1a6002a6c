// r_surfaceshader_bench.cpp - the surface shader set-up per batch, two
// materials taking turns (a lightmapped wall and a fogged, glowing, colour-
// mapped one), on Mesa's llvmpipe beside the same glUseProgram and glUniform
// calls, captured from it, made alone; and on the software path beside
// writing the same slots into an array.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/cmd.h"
#include "core/cvar.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "fixtures/gl_context.h"
#include "fixtures/gl_replay.h"
#include "fixtures/texture_module.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_textures.h"
#include "gfx/vid.h"
#include "models/model_brush.h"
#include "render/gl_rmain.h"
#include "render/r_glsl.h"
#include "render/r_main_cvars.h"
#include "render/r_shadow_cvars.h"
#include "render/r_surfaceshader.h"
#include "render/r_surfstate.h"
#include "softrast/vxsoftrast.h"

namespace {

using bench_clock = std::chrono::steady_clock;
// Measures what one call of the surface shader set-up costs when two materials alternate, against
// the least work that leaves the same uniforms behind. An object brings up the engine state, a
// render path and the materials, and takes them down again when it goes. On the GL path a captured
// set-up is cut down to its program and uniform calls, which are replayed alone. On the software
// path the slots a set-up changes are found with a marker value, then copied with memcpy. Both
// benchmarks select a material with Use before each Setup, and report nanoseconds per batch
// through the same function.
constexpr int BENCH_BATCHES = 1000;

// The renderer's variables, the texture module on the path (its own Mesa
// context and backend on path 2; the rasteriser and the backend on path 6),
// the permutation store and two materials; everything goes with the object.
class benchsurface_t {
public:
    // Brings things up in order of need: memory and commands, variables, the render path, then
    // textures and materials. A failed rasteriser start returns early and leaves ok false, so
    // callers must test ok before using the object.
    explicit benchsurface_t(int path)
    {
        Memory_Init();
        Cmd_Init();
        R_Main_RegisterVariables();
        for (cvar_t *var : {&r_trippy, &r_shadow_glossexact, &r_shadow_gloss, &r_shadow_glossexponent,
                            &r_shadow_gloss2exponent})
            Cvar_RegisterVariable(var);
        for (cvar_t *var : gl_backend_variables)
            Cvar_RegisterVariable(var);
        r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);
        // Taken before the early return below, because the destructor dereferences this copy even
        // when the start failed.
        savedsurface = std::make_unique<surface_state_t>(r_surface);
        if (path == RP_SOFT) {
            softpixels.assign(64 * 64, 0);
            softdepth.assign(64 * 64, 0);
            if (VXSOFTRAST_Init(64, 64, 1, 0, softpixels.data(), softdepth.data()) < 0)
                return;
            TextureModule_Start(RP_SOFT);
            GLContext_SetRenderPath(RP_SOFT);
            vid.width = vid.height = 64;
            gl_backend_start();
        } else {
            TextureModule_Start(path);
        }
        // Compares the path that is really in use with the one asked for, so a fallback to another
        // path counts as a failure.
        ok = vid.renderpath == path;
        TextureModule_MakeBuiltins();
        R_Shader_InitBuiltinTexts();
        R_GLSL_ResetPermutations();
        pool = R_AllocTexturePool();
        const unsigned char texel[4] = {128, 128, 128, 255};
        // The five textures have identical 1 x 1 contents. Only their being separate objects
        // matters, since the set-up has to bind them.
        for (rtexture_t *&t : textures)
            t = R_LoadTexture2D(pool, "bench", 1, 1, texel, TEXTYPE_BGRA, TEXF_CLAMP, -1, nullptr);
        MakeMaterials();
    }
    // Undoes the constructor while the path still runs: permutations and textures go before the
    // backend and the texture module. The saved surface state is written back last, because
    // r_surface still points at this object's materials and static arrays.
    ~benchsurface_t()
    {
        if (GL_PathGroup(vid.renderpath) == GL_PATH_GLSL)
            R_GLSL_Restart_f();
        R_GLSL_FreePermutations();
        R_FreeTexturePool(&pool);
        TextureModule_FreeBuiltins();
        // The backend was started by hand only on the software path, and may not have been reached
        // if the start failed.
        if (vid.renderpath == RP_SOFT && gl_state.active)
            gl_backend_shutdown();
        TextureModule_Stop();
        r_surface = *savedsurface;
        r_fogstate.enabled = 0;
    }
    // Makes batch i's material current.
    void Use(int i)
    {
        r_surface.current_texture = &materials[i];
        r_surface.use_lightmap_texture = 1;
        r_surface.current_lightmap_texture = textures[4];
        // The index doubles as the fog switch: batch 0 is drawn without fog, batch 1 with it.
        r_fogstate.enabled = i;
    }
    // Static and without arguments, so that it can be handed to the capture as a plain function.
    // It works on whatever Use last made current.
    static void Setup()
    {
        static const float black[3] = {};
        R_SetupShader_Surface(black, black, black, SURFACEPASS_BASE, 0, nullptr, nullptr, false);
    }
    bool ok = false;
private:
    void MakeMaterials()
    {
        static const float positions[12] = {}, texcoords[8] = {};
        // One batch of four vertices serves both materials. Positions, normals and tangent vectors
        // share one array of zeros, as the set-up is timed and nothing is drawn.
        r_surface.batch_vertex_count = 4;
        r_surface.batch_positions.data = const_cast<float *>(positions);
        r_surface.batch_normals.data = r_surface.batch_svectors.data = r_surface.batch_tvectors.data =
            const_cast<float *>(positions);
        r_surface.batch_texcoords.data = r_surface.batch_lightmap_texcoords.data = const_cast<float *>(texcoords);
        for (int i = 0; i < 2; ++i) {
            texture_t &t = materials[i];
            t.currentmaterialflags = t.basematerialflags = MATERIALFLAG_WALL;
            t.basetexture = textures[0];
            t.nmaptexture = textures[1];
            t.glosstexture = textures[2];
            t.currentalpha = 1;
            Mat4_SetIdentity(&t.currenttexmatrix);
            Mat4_SetIdentity(&t.currentbackgroundtexmatrix);
            std::fill_n(t.lightmap_diffuse, 3, 1.0f);
            t.currentnumlayers = 1;
            // One and zero make the layer replace what is below it, which is an opaque pass.
            t.currentlayers[0].blendfunc[0] = GL_ONE;
            t.currentlayers[0].blendfunc[1] = GL_ZERO;
        }
        // Only the second material gets glow and colour mapping, so the alternation changes
        // features and not just values.
        materials[1].glowtexture = textures[3];
        materials[1].colormapping = 1;
        materials[1].pantstexture = materials[1].shirttexture = textures[3];
        std::fill_n(materials[1].pants_colour, 3, 0.5f);
        std::fill_n(r_fogstate.color, 3, 0.25f);
    }
    enginestate_guard_t engine_state;      // first made, last gone
    std::unique_ptr<surface_state_t> savedsurface;
    std::vector<unsigned int> softpixels, softdepth;
    rtexturepool_t *pool = nullptr;
    // Entries 0 to 2 are the base, normal and gloss maps, 3 serves as glow, pants and shirt, and 4
    // is the lightmap.
    rtexture_t *textures[5] = {};
    texture_t materials[2];
};

void Bench_Ratio(benchmark::State &state, const char *peer, std::chrono::duration<double> ours,
                 std::chrono::duration<double> theirs)
{
    // One iteration covers 1000 batches, so 10 iterations lasting 0.02 s in total give 0.02 * 1e9
    // / 10000 = 2000 ns per batch.
    const double batches = double(BENCH_BATCHES) * double(state.iterations());
    state.counters["setup_ns_per_batch"] = ours.count() * 1e9 / batches;
    state.counters[std::string(peer) + "_ns_per_batch"] = theirs.count() * 1e9 / batches;
    state.counters[std::string("setup_to_") + peer] = ours.count() / theirs.count();
}

// The glUseProgram and glUniform calls among a capture, to be made alone.
std::vector<const std::function<void()> *> Bench_ProgramCalls(const glreplay_t &replay)
{
    // The result points into the capture's own list, so the replay must outlive it and must not be
    // captured again while it is in use.
    std::vector<const std::function<void()> *> calls;
    for (std::size_t i = 0; i < replay.calls.size(); ++i)
        if (replay.names[i] == "glUseProgram" || replay.names[i].starts_with("glUniform"))
            calls.push_back(&replay.calls[i]);
    return calls;
}

void BM_SurfaceShaderBesideBareUniforms(benchmark::State &state)
{
    benchsurface_t bench(RP_GL20);
    if (!bench.ok) {
        state.SkipWithError("no Mesa context");
        return;
    }
    // Each material's set-up captured as the alternation makes it: after the
    // other one, once every program is built.
    glreplay_t replays[2];
    // Declared after the replays its pointers lead into, and filled only once the matching replay
    // has been assigned.
    std::vector<const std::function<void()> *> calls[2];
    // Round 0 builds both programs and ends on material 1. Round 1 therefore captures material 0
    // coming after 1, then 1 coming after 0, which are the same changes the timed loop makes.
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 2; ++i) {
            bench.Use(i);
            if (round == 0) {
                benchsurface_t::Setup();
                if (!r_glsl_permutation || !r_glsl_permutation->program) {
                    state.SkipWithError("a surface permutation did not build");
                    return;
                }
                continue;
            }
            replays[i] = GLReplay_Capture(benchsurface_t::Setup);
            calls[i] = Bench_ProgramCalls(replays[i]);
        }
    std::chrono::duration<double> ours{}, bare{};
    for (auto _ : state) {
        const auto t0 = bench_clock::now();
        // The batch count is even, so a pass ends on material 1 and the next one starts with 0
        // after 1, just as captured.
        for (int b = 0; b < BENCH_BATCHES; ++b) {
            bench.Use(b & 1);
            benchsurface_t::Setup();
        }
        // Waits for the driver inside the timed span, so that work put off by one side is not
        // charged to the other.
        gl_entry.glFinish();
        const auto t1 = bench_clock::now();
        for (int b = 0; b < BENCH_BATCHES; ++b)
            for (const std::function<void()> *call : calls[b & 1])
                (*call)();
        gl_entry.glFinish();
        const auto t2 = bench_clock::now();
        ours += t1 - t0;
        bare += t2 - t1;
    }
    Bench_Ratio(state, "bare_uniforms", ours, bare);
    // The mean of the two materials' call counts, as each takes half of the batches.
    state.counters["bare_calls_per_batch"] = double(calls[0].size() + calls[1].size()) / 2;
}
BENCHMARK(BM_SurfaceShaderBesideBareUniforms)->Unit(benchmark::kMicrosecond);

void BM_SurfaceShaderSoftBesideSlotWrites(benchmark::State &state)
{
    benchsurface_t bench(RP_SOFT);
    if (!bench.ok) {
        state.SkipWithError("the rasteriser did not start");
        return;
    }
    // The slots each batch writes, found by what a set-up changes.
    constexpr float untouched = -12345;
    std::vector<int> written[2];
    for (int i = 0; i < 2; ++i) {
        // Refilled before each material, so that slots set by the first one are not counted for
        // the second. A slot counts as written when any of its four floats differs from the
        // marker; slot 3, for example, is floats 12 to 15.
        std::fill(std::begin(vxsoft.uniform4f), std::end(vxsoft.uniform4f), untouched);
        bench.Use(i);
        benchsurface_t::Setup();
        for (int slot = 0; slot < VXSOFT_UNIFORMS; ++slot)
            if (std::any_of(&vxsoft.uniform4f[slot * 4], &vxsoft.uniform4f[slot * 4 + 4],
                            [](float v) { return v != untouched; }))
                written[i].push_back(slot);
    }
    static float source[VXSOFT_UNIFORMS * 4], slots[VXSOFT_UNIFORMS * 4];
    // Holds the table as the second material left it. Both lists copy from it, because the number
    // and place of the copies matter here and not the values.
    std::copy(std::begin(vxsoft.uniform4f), std::end(vxsoft.uniform4f), source);
    std::chrono::duration<double> ours{}, bare{};
    for (auto _ : state) {
        const auto t0 = bench_clock::now();
        for (int b = 0; b < BENCH_BATCHES; ++b) {
            bench.Use(b & 1);
            benchsurface_t::Setup();
        }
        const auto t1 = bench_clock::now();
        for (int b = 0; b < BENCH_BATCHES; ++b)
            for (int slot : written[b & 1])
                std::memcpy(&slots[slot * 4], &source[slot * 4], sizeof(float[4]));
        // Makes the copied slots count as used, so the compiler cannot drop the copies.
        benchmark::DoNotOptimize(slots);
        const auto t2 = bench_clock::now();
        ours += t1 - t0;
        bare += t2 - t1;
    }
    Bench_Ratio(state, "slot_writes", ours, bare);
}
BENCHMARK(BM_SurfaceShaderSoftBesideSlotWrites)->Unit(benchmark::kMicrosecond);

} // namespace
