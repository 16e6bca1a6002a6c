// r_lightmap_bench.cpp - a light style flickering over 2,000 surfaces of
// 18 x 18 samples on Mesa's llvmpipe: R_Lightmap_RebuildSurface of every
// surface with 1 and 4 styles, beside a memcpy of the same texel bytes and
// beside bare glTexSubImage2D of the same blocks, in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "client/client.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "fixtures/tempgame_fixture.h"
#include "fixtures/texture_module.h"
#include "gfx/gl_entry.h"
#include "gfx/gl_textures.h"
#include "gfx/vid.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_entity.h"
#include "render/r_lightmap.h"

namespace {

using bench_clock_t = std::chrono::steady_clock;

constexpr int BENCH_LM_SURFACES = 2000;
constexpr int BENCH_LM_SIDE = 18;          // samples along each side of a surface
constexpr int BENCH_LM_ATLAS = 1024;       // 56 x 56 blocks
// 56 blocks take 1008 of the 1024 texels in a row. 2,000 surfaces fill 35 rows and 40 blocks of
// the next, within the 56 x 56 = 3,136 that fit; a larger surface count must stay under that.
constexpr int BENCH_LM_PERROW = BENCH_LM_ATLAS / BENCH_LM_SIDE;
constexpr int BENCH_LM_SAMPLES = BENCH_LM_SIDE * BENCH_LM_SIDE;

// A map of 2,000 stained surfaces with four style layers each, in one atlas.
class benchlightmaps_t {
public:
    // The texture module must be running before the pool and atlas are made. The vectors are sized
    // once, before pointers into them are handed out, and must not grow afterwards.
    benchlightmaps_t()
    {
        cls.state = CA_DISCONNECTED;
        TextureModule_Start(RP_GL20);
        // Recorded instead of thrown, so the benchmark can check ok and skip itself.
        ok = vid.renderpath == RP_GL20;
        if (!cls.long_term_pool)
            cls.long_term_pool = Mem_AllocPool("client (long term memory)", 0, nullptr);
        pool = R_AllocTexturePool();
        // The atlas starts without data and is updatable, because blocks of it are rewritten all
        // through the run.
        atlas = R_LoadTexture2D(pool, "benchlightmap", BENCH_LM_ATLAS, BENCH_LM_ATLAS, nullptr, TEXTYPE_BGRA,
                                TEXF_UPDATABLE | TEXF_LINEAR, -1, nullptr);
        samples.resize(std::size_t(BENCH_LM_SURFACES) * 4 * 3 * BENCH_LM_SAMPLES);
        // A repeatable scatter of bytes: the cast keeps the low 8 bits of the shifted product, so
        // sample 1 is 158 and sample 2 is 316 - 256 = 60.
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
        stains.assign(std::size_t(BENCH_LM_SURFACES) * 3 * BENCH_LM_SAMPLES, 200);
        texinfo.resize(BENCH_LM_SURFACES);
        surfaces.resize(BENCH_LM_SURFACES);
        flags.assign(BENCH_LM_SURFACES, 1);
        for (int i = 0; i < BENCH_LM_SURFACES; ++i) {
            mod_lightmapinfo_t &info = texinfo[std::size_t(i)];
            // Each surface owns 4 styles x 3 channels x 324 samples = 3,888 bytes, so surface 1
            // starts at byte 3,888. The stains have a single layer, hence no factor of 4.
            info.samples = &samples[std::size_t(i) * 4 * 3 * BENCH_LM_SAMPLES];
            info.stainsamples = &stains[std::size_t(i) * 3 * BENCH_LM_SAMPLES];
            // 18 samples have 17 gaps of 16 units between them, so the extent is 272.
            info.extents[0] = info.extents[1] = (BENCH_LM_SIDE - 1) * 16;
            // Blocks are laid out row by row: surface 57 is column 1 of row 1, with its origin at
            // (18, 18).
            info.lightmaporigin[0] = (i % BENCH_LM_PERROW) * BENCH_LM_SIDE;
            info.lightmaporigin[1] = (i / BENCH_LM_PERROW) * BENCH_LM_SIDE;
            model_surface_t &surface = surfaces[std::size_t(i)];
            surface.lightmapinfo = &info;
            surface.lightmaptexture = atlas;
            surface.deluxemaptexture = r_texture_blanknormalmap;
        }
        model.num_surfaces = BENCH_LM_SURFACES;
        model.data_surfaces = surfaces.data();
        model.brush.lightmapupdateflags = flags.data();
        model.brush.z1.lightdata = samples.data();
        entity.model = &model;
    }
    // The pool goes back while the texture module that made it is still running.
    ~benchlightmaps_t()
    {
        R_FreeTexturePool(&pool);
        TextureModule_Stop();
    }
    // 255 marks an unused style slot. A count of 1 gives 0, 255, 255, 255 and a count of 4 gives
    // 0, 1, 2, 3.
    void SetStyles(int count)
    {
        for (mod_lightmapinfo_t &info : texinfo)
            for (int s = 0; s < 4; ++s)
                info.styles[s] = s < count ? std::uint8_t(s) : 255;
    }
    bool ok = false;
    rtexturepool_t *pool = nullptr;
    rtexture_t *atlas = nullptr;
    std::vector<std::uint8_t> samples, stains, flags;
    std::vector<mod_lightmapinfo_t> texinfo;
    std::vector<model_surface_t> surfaces;
    model_t model;
    render_entity_t entity;
private:
    enginestate_guard_t engine_state;      // first made, last gone
    tempgame_t game{"lightmapbench"};
};

void BM_LightStyleRebuilds(benchmark::State &state)
{
    benchlightmaps_t lm;
    if (!lm.ok || !lm.atlas) {
        state.SkipWithError("no GL 2.0 texture module on Mesa");
        return;
    }
    const int styles = int(state.range(0));
    lm.SetStyles(styles);
    const std::size_t blockbytes = 4 * std::size_t(BENCH_LM_SAMPLES);
    // Four bytes a texel make 1,296 bytes a block. Both buffers are filled beforehand, so the
    // timed copy does not meet untouched pages.
    std::vector<std::uint8_t> texels(std::size_t(BENCH_LM_SURFACES) * blockbytes, 128), copy(texels.size());
    const GLuint name = lm.atlas->texnum;
    std::chrono::duration<double> rebuilt{}, copied{}, uploaded{};
    int flicker = 0;
    for (auto _ : state) {
        // Every style gets a new scale in each iteration, stepping through 128, 192, 256 and 320.
        // At flicker 0 the styles have those four in order; at flicker 1 they have 192, 256, 320,
        // 128.
        for (int s = 0; s < 4; ++s)
            r_refdef.scene.style_scale256[s] = std::uint16_t(128 + 64 * ((flicker + s) & 3));
        ++flicker;
        auto t0 = bench_clock_t::now();
        for (const model_surface_t &surface : lm.surfaces)
            R_Lightmap_RebuildSurface(&lm.entity, &surface);
        // GL may queue uploads and return early; waiting here charges them to the rebuild time.
        // The bare uploads end with the same wait.
        gl_entry.glFinish();
        auto t1 = bench_clock_t::now();
        std::memcpy(copy.data(), texels.data(), texels.size());
        // The copy is never read, so without these two barriers the compiler could drop the
        // memcpy.
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
        auto t2 = bench_clock_t::now();
        gl_entry.glBindTexture(GL_TEXTURE_2D, name);
        for (int i = 0; i < BENCH_LM_SURFACES; ++i) {
            const mod_lightmapinfo_t &info = lm.texinfo[std::size_t(i)];
            // One call per block at the same origins as the rebuilds, so the two sides differ only
            // in the work around the upload.
            gl_entry.glTexSubImage2D(GL_TEXTURE_2D, 0, info.lightmaporigin[0], info.lightmaporigin[1], BENCH_LM_SIDE,
                                     BENCH_LM_SIDE, GL_BGRA, GL_UNSIGNED_BYTE, &texels[std::size_t(i) * blockbytes]);
        }
        gl_entry.glFinish();
        auto t3 = bench_clock_t::now();
        rebuilt += t1 - t0;
        copied += t2 - t1;
        uploaded += t3 - t2;
    }
    const double n = double(state.iterations());
    state.counters["rebuilds_per_s"] = n * BENCH_LM_SURFACES / rebuilt.count();
    // 2,000 surfaces of 324 samples are 648,000 samples an iteration, whatever the number of
    // styles blended into each.
    state.counters["samples_per_s"] = n * BENCH_LM_SURFACES * BENCH_LM_SAMPLES / rebuilt.count();
    state.counters["memcpy_samples_per_s"] = n * BENCH_LM_SURFACES * BENCH_LM_SAMPLES / copied.count();
    state.counters["rebuild_to_memcpy"] = rebuilt.count() / copied.count();
    state.counters["rebuild_to_bare_texsubimage"] = rebuilt.count() / uploaded.count();
    // Called while lm still exists, before its destructor stops the texture module.
    R_Lightmap_ForgetScratch();
}
// The argument is the number of styles in use on each surface.
BENCHMARK(BM_LightStyleRebuilds)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace
