// r_surfaceshader_bench.cpp - the surface shader set-up per batch, two
// materials taking turns (a lightmapped wall and a fogged, glowing, colour-
// mapped one), on Mesa's llvmpipe beside the same glUseProgram and glUniform
// calls alone, and on the software path beside writing the same slots into
// an array.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/cmd.h"
#include "core/cvar.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "fixtures/gl_context.h"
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
constexpr int BENCH_BATCHES = 1000;

// The renderer's variables, the texture module on the path (its own Mesa
// context and backend on path 2; the rasteriser and the backend on path 6),
// the permutation store and two materials; everything goes with the object.
class benchsurface_t {
public:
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
        ok = vid.renderpath == path;
        TextureModule_MakeBuiltins();
        R_Shader_InitBuiltinTexts();
        R_GLSL_ResetPermutations();
        pool = R_AllocTexturePool();
        const unsigned char texel[4] = {128, 128, 128, 255};
        for (rtexture_t *&t : textures)
            t = R_LoadTexture2D(pool, "bench", 1, 1, texel, TEXTYPE_BGRA, TEXF_CLAMP, -1, nullptr);
        MakeMaterials();
    }
    ~benchsurface_t()
    {
        if (GL_PathGroup(vid.renderpath) == GL_PATH_GLSL)
            R_GLSL_Restart_f();
        R_GLSL_FreePermutations();
        R_FreeTexturePool(&pool);
        TextureModule_FreeBuiltins();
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
        r_fogstate.enabled = i;
    }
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
            t.currentlayers[0].blendfunc[0] = GL_ONE;
            t.currentlayers[0].blendfunc[1] = GL_ZERO;
        }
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
    rtexture_t *textures[5] = {};
    texture_t materials[2];
};

void Bench_Ratio(benchmark::State &state, const char *peer, std::chrono::duration<double> ours,
                 std::chrono::duration<double> theirs)
{
    const double batches = double(BENCH_BATCHES) * double(state.iterations());
    state.counters["setup_ns_per_batch"] = ours.count() * 1e9 / batches;
    state.counters[std::string(peer) + "_ns_per_batch"] = theirs.count() * 1e9 / batches;
    state.counters[std::string("setup_to_") + peer] = ours.count() / theirs.count();
}

// One uniform of a program as the set-up left it, to be sent again by type.
struct bench_uniform_t {
    GLint location;
    GLenum type;
    float value[16];
};

// The program's uniforms (samplers aside) with the values they hold now.
std::vector<bench_uniform_t> Bench_ReadUniforms(unsigned int program)
{
    std::vector<bench_uniform_t> uniforms;
    GLint count = 0;
    gl_entry.glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &count);
    for (GLint i = 0; i < count; ++i) {
        char name[256];
        GLint size = 0;
        GLenum type = 0;
        gl_entry.glGetActiveUniform(program, GLuint(i), sizeof(name), nullptr, &size, &type, name);
        const bool sent = type == GL_FLOAT || type == GL_FLOAT_VEC2 || type == GL_FLOAT_VEC3 ||
                          type == GL_FLOAT_VEC4 || type == GL_FLOAT_MAT4;
        const GLint location = gl_entry.glGetUniformLocation(program, name);
        if (!sent || location < 0)
            continue;
        bench_uniform_t u = {location, type, {}};
        gl_entry.glGetUniformfv(program, location, u.value);
        uniforms.push_back(u);
    }
    return uniforms;
}

void Bench_SendUniforms(unsigned int program, const std::vector<bench_uniform_t> &uniforms)
{
    gl_entry.glUseProgram(program);
    for (const bench_uniform_t &u : uniforms) {
        const float *v = u.value;
        switch (u.type) {
        case GL_FLOAT: gl_entry.glUniform1f(u.location, v[0]); break;
        case GL_FLOAT_VEC2: gl_entry.glUniform2f(u.location, v[0], v[1]); break;
        case GL_FLOAT_VEC3: gl_entry.glUniform3f(u.location, v[0], v[1], v[2]); break;
        case GL_FLOAT_VEC4: gl_entry.glUniform4f(u.location, v[0], v[1], v[2], v[3]); break;
        default: gl_entry.glUniformMatrix4fv(u.location, 1, GL_FALSE, v); break;
        }
    }
}

void BM_SurfaceShaderBesideBareUniforms(benchmark::State &state)
{
    benchsurface_t bench(RP_GL20);
    if (!bench.ok) {
        state.SkipWithError("no Mesa context");
        return;
    }
    unsigned int programs[2] = {};
    std::vector<bench_uniform_t> uniforms[2];
    for (int i = 0; i < 2; ++i) {
        bench.Use(i);
        benchsurface_t::Setup();
        if (!r_glsl_permutation || !r_glsl_permutation->program) {
            state.SkipWithError("a surface permutation did not build");
            return;
        }
        programs[i] = r_glsl_permutation->program;
        uniforms[i] = Bench_ReadUniforms(programs[i]);
    }
    std::chrono::duration<double> ours{}, bare{};
    for (auto _ : state) {
        const auto t0 = bench_clock::now();
        for (int b = 0; b < BENCH_BATCHES; ++b) {
            bench.Use(b & 1);
            benchsurface_t::Setup();
        }
        gl_entry.glFinish();
        const auto t1 = bench_clock::now();
        for (int b = 0; b < BENCH_BATCHES; ++b)
            Bench_SendUniforms(programs[b & 1], uniforms[b & 1]);
        gl_entry.glFinish();
        const auto t2 = bench_clock::now();
        ours += t1 - t0;
        bare += t2 - t1;
    }
    Bench_Ratio(state, "bare_uniforms", ours, bare);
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
        std::fill(std::begin(vxsoft.uniform4f), std::end(vxsoft.uniform4f), untouched);
        bench.Use(i);
        benchsurface_t::Setup();
        for (int slot = 0; slot < VXSOFT_UNIFORMS; ++slot)
            if (std::any_of(&vxsoft.uniform4f[slot * 4], &vxsoft.uniform4f[slot * 4 + 4],
                            [](float v) { return v != untouched; }))
                written[i].push_back(slot);
    }
    static float source[VXSOFT_UNIFORMS * 4], slots[VXSOFT_UNIFORMS * 4];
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
        benchmark::DoNotOptimize(slots);
        const auto t2 = bench_clock::now();
        ours += t1 - t0;
        bare += t2 - t1;
    }
    Bench_Ratio(state, "slot_writes", ours, bare);
}
BENCHMARK(BM_SurfaceShaderSoftBesideSlotWrites)->Unit(benchmark::kMicrosecond);

} // namespace
