// texture_bench.cpp - texture uploads on Mesa's llvmpipe (headless), each
// beside the bare GL calls of the same work in the same run: R_LoadTexture2D
// of 256 x 256 and 2048 x 2048 B, G, R, A with mipmaps beside glTexImage2D of
// the levels made beforehand; R_UpdateTexture of a 128 x 128 box into a 1024 x
// 1024 texture beside glTexSubImage2D; a DXT1 DDS file of 2048 x 2048 with its
// levels beside glCompressedTexImage2D of its blocks.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "client/client.h"
#include "core/fs.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "fixtures/image_fixture.h"
#include "fixtures/tempgame_fixture.h"
#include "fixtures/texture_module.h"
#include "gfx/dds.h"
#include "gfx/gl_entry.h"
#include "gfx/gl_textures.h"
#include "gfx/image_helpers.h"
#include "gfx/vid.h"

namespace {

using clock_type = std::chrono::steady_clock;
using pixels_t = std::vector<unsigned char>;

// The texture module on a headless Mesa context with the device's features,
// over a game directory; everything goes again with the object.
class benchtextures_t {
public:
    benchtextures_t()
    {
        // The members are built before this body runs, so the state guard and the game directory
        // exist before any global is changed here.
        cls.state = CA_DISCONNECTED;
        TextureModule_Start(RP_GL20);
        // Each benchmark tests this before touching the pool, and skips with an error when the GL
        // 2.0 path did not come up.
        ok = vid.renderpath == RP_GL20;
        vid.support.arb_texture_non_power_of_two = 1;
        vid.support.arb_texture_compression = 1;
        vid.support.ext_texture_compression_s3tc = 1;
        pool = R_AllocTexturePool();
    }
    ~benchtextures_t()
    {
        // The pool goes while the texture module is still running. The members follow after this
        // body, in reverse order: the game directory, then the state guard.
        R_FreeTexturePool(&pool);
        TextureModule_Stop();
    }
    void Put(const char *name, const imagebytes_t &bytes) const
    {
        // An ofstream does not create missing directories, so the write directory has to be there
        // before the file is opened.
        std::filesystem::create_directories(fs_writedir);
        std::ofstream(std::filesystem::path(fs_writedir) / name, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    }
    bool ok = false;
    rtexturepool_t *pool = nullptr;
private:
    enginestate_guard_t engine_state;      // first made, last gone
    tempgame_t game{"texturebench"};
};

pixels_t Bench_Image(int side)
{
    pixels_t pixels(std::size_t(side) * std::size_t(side) * 4);
    // The byte is bits 24 to 31 of i times the multiplier: i = 1 gives 158 and i = 2 gives 60. The
    // pattern varies from byte to byte, yet is the same in each run.
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<unsigned char>(i * 2654435761u >> 24);
    return pixels;
}

// A texture name of the device's own, bound on the current unit.
GLuint Bench_NewTexture()
{
    GLuint name = 0;
    gl_entry.glGenTextures(1, &name);
    gl_entry.glBindTexture(GL_TEXTURE_2D, name);
    return name;
}

void Bench_DeleteTexture(GLuint name)
{
    gl_entry.glDeleteTextures(1, &name);
}

void Bench_Report(benchmark::State &state, const char *unit, double count, std::chrono::duration<double> ours,
                  std::chrono::duration<double> bare)
{
    // All the work done over the run: 64 updates an iteration over 100 iterations make 6,400. Both
    // durations are sums over the same iterations and count in seconds, so the quotients are rates
    // per second.
    const double total = count * double(state.iterations());
    state.counters[std::string(unit) + "_per_s"] = total / ours.count();
    state.counters[std::string("bare_") + unit + "_per_s"] = total / bare.count();
    // Above 1 when the engine's path took longer than the bare calls.
    state.counters["ours_to_bare_time"] = ours.count() / bare.count();
}

void BM_LoadTexture2D(benchmark::State &state)
{
    benchtextures_t b;
    if (!b.ok) {
        state.SkipWithError("no headless GL context");
        return;
    }
    const int side = int(state.range(0));
    const pixels_t image = Bench_Image(side);
    // The bare peer's levels, made beforehand.
    std::vector<pixels_t> levels = {image};
    // The loop has no step of its own: Image_MipReduce halves w and h through the pointers, and
    // next is sized for the halved level before the call. A side of 256 ends with 9 levels and
    // 2048 with 12, the last being 1 x 1.
    for (int w = side, h = side, d = 1; w > 1 || h > 1;) {
        pixels_t next(std::size_t(std::max(w / 2, 1)) * std::size_t(std::max(h / 2, 1)) * 4);
        Image_MipReduce(levels.back().data(), next.data(), &w, &h, &d, 1, 1, 1);
        levels.push_back(std::move(next));
    }
    std::chrono::duration<double> ours{}, bare{};
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        rtexture_t *t = R_LoadTexture2D(b.pool, "bench", side, side, image.data(), TEXTYPE_BGRA,
                                        TEXF_ALPHA | TEXF_MIPMAP, 0, nullptr);
        // GL may queue work and return early. Waiting here charges the upload to this side's time
        // and keeps it out of the bare side's.
        gl_entry.glFinish();
        const auto t1 = clock_type::now();
        // Making the texture name is timed too, since the engine's call also has to create its
        // texture.
        const GLuint name = Bench_NewTexture();
        for (std::size_t level = 0; level < levels.size(); ++level) {
            // The same sizes as the levels made above: for 2048, level 3 is 256 and level 11 is 1.
            const int s = std::max(side >> level, 1);
            gl_entry.glTexImage2D(GL_TEXTURE_2D, GLint(level), GL_RGBA, s, s, 0, GL_BGRA, GL_UNSIGNED_BYTE,
                                  levels[level].data());
        }
        gl_entry.glFinish();
        const auto t2 = clock_type::now();
        // Both textures are freed after the last clock reading, so neither time includes the
        // release.
        R_FreeTexture(t);
        Bench_DeleteTexture(name);
        ours += t1 - t0;
        bare += t2 - t1;
    }
    Bench_Report(state, "uploads", 1, ours, bare);
}
BENCHMARK(BM_LoadTexture2D)->Arg(256)->Arg(2048)->Unit(benchmark::kMillisecond);

void BM_UpdateTexture(benchmark::State &state)
{
    benchtextures_t b;
    if (!b.ok) {
        state.SkipWithError("no headless GL context");
        return;
    }
    // 64 boxes of 128 in rows of 8 cover the 1024 x 1024 texture exactly once an iteration.
    constexpr int side = 1024, box = 128, boxes = 64;
    const pixels_t image = Bench_Image(side), source = Bench_Image(box);
    rtexture_t *t = R_LoadTexture2D(b.pool, "lightmap", side, side, image.data(), TEXTYPE_BGRA,
                                    TEXF_UPDATABLE | TEXF_CLAMP, 0, nullptr);
    const GLuint name = Bench_NewTexture();
    // Storage is made once, outside the timing, with level 0 alone because the updates write only
    // that level. GL_RGB goes with the engine's texture, which is loaded without TEXF_ALPHA.
    gl_entry.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, side, side, 0, GL_BGRA, GL_UNSIGNED_BYTE, image.data());
    std::chrono::duration<double> ours{}, bare{};
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        // Box 10 lands at x = 256, y = 128. One glFinish follows all 64 boxes on either side, so
        // its cost is spread evenly over them.
        for (int i = 0; i < boxes; ++i)
            R_UpdateTexture(t, source.data(), (i % 8) * box, (i / 8) * box, 0, box, box, 1);
        gl_entry.glFinish();
        const auto t1 = clock_type::now();
        // The engine's updates may leave another texture bound, and glTexSubImage2D writes to
        // whichever one is bound.
        gl_entry.glBindTexture(GL_TEXTURE_2D, name);
        for (int i = 0; i < boxes; ++i)
            gl_entry.glTexSubImage2D(GL_TEXTURE_2D, 0, (i % 8) * box, (i / 8) * box, box, box, GL_BGRA,
                                     GL_UNSIGNED_BYTE, source.data());
        gl_entry.glFinish();
        ours += t1 - t0;
        bare += clock_type::now() - t1;
    }
    // This name is outside the engine's pool and must be deleted while the context lives, before b
    // is destroyed.
    Bench_DeleteTexture(name);
    Bench_Report(state, "updates", boxes, ours, bare);
}
BENCHMARK(BM_UpdateTexture)->Unit(benchmark::kMillisecond);

void BM_LoadTextureDDSFile(benchmark::State &state)
{
    benchtextures_t b;
    if (!b.ok) {
        state.SkipWithError("no headless GL context");
        return;
    }
    constexpr int side = 2048;
    // Blocks of a 2048 x 2048 DXT1 chain: a pattern of four-colour blocks.
    std::vector<int> levelbytes;
    imagebytes_t blocks;
    // The exit is at the bottom of the body, so that the 1 x 1 level is still added before the
    // loop ends. Halving once more would give a side of 0.
    for (int s = side; ; s /= 2) {
        // DXT1 stores each 4 x 4 block in 8 bytes, and partial blocks round up: side 2048 takes
        // 512 x 512 x 8 = 2,097,152 bytes, while sides 4, 2 and 1 take 8 bytes each.
        const int bytes = ((s + 3) / 4) * ((s + 3) / 4) * 8;
        levelbytes.push_back(bytes);
        for (int i = 0; i < bytes / 8; ++i) {
            // The first colour is at least 0xF800 and the second at most 0x7FF. DXT1 reads a block
            // as four-colour when the first is the greater, so every block is of that kind. Block
            // 5 gets 0xF805, 0x0005 and indices 0x1B1B1B1E.
            const imagebytes_t block =
                ImageFixture_DXT1Block(0xF800u | unsigned(i & 0x7FF), unsigned(i & 0x7FF), 0x1B1B1B1Bu ^ unsigned(i));
            blocks.insert(blocks.end(), block.begin(), block.end());
        }
        if (s == 1)
            break;
    }
    b.Put("bench.dds", ImageFixture_DDS({.width = side, .height = side, .mipmaps = int(levelbytes.size()),
                                         .data = blocks}));
    std::chrono::duration<double> ours{}, bare{};
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        // The engine's side starts from a file name, while the bare side below starts from blocks
        // already in memory, so the ratio covers more than the GL upload.
        rtexture_t *t = R_LoadTextureDDSFile(b.pool, "bench.dds", false, TEXF_MIPMAP, nullptr, nullptr, 0, false);
        gl_entry.glFinish();
        const auto t1 = clock_type::now();
        const GLuint name = Bench_NewTexture();
        std::size_t offset = 0;
        for (std::size_t level = 0; level < levelbytes.size(); ++level) {
            const int s = std::max(side >> level, 1);
            gl_entry.glCompressedTexImage2D(GL_TEXTURE_2D, GLint(level), GL_COMPRESSED_RGB_S3TC_DXT1_EXT, s, s, 0,
                                            levelbytes[level], blocks.data() + offset);
            // The levels lie in blocks back to back, largest first, so the next one starts where
            // this one's bytes end: level 1 at 2,097,152.
            offset += std::size_t(levelbytes[level]);
        }
        gl_entry.glFinish();
        const auto t2 = clock_type::now();
        benchmark::DoNotOptimize(t);
        R_FreeTexture(t);
        Bench_DeleteTexture(name);
        ours += t1 - t0;
        bare += t2 - t1;
    }
    Bench_Report(state, "loads", 1, ours, bare);
}
BENCHMARK(BM_LoadTextureDDSFile)->Unit(benchmark::kMillisecond);

} // namespace
