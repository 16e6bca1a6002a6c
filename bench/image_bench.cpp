// image_bench.cpp - decoding 2048 x 2048 pictures: TGA (run-length), PCX, PNG
// and JPEG in MB/s of B, G, R, A pixels, PNG and JPEG beside libpng and
// libjpeg decoding the same files alone; JPEG at picmip 2 (decoded at a
// quarter of each side) beside a full decode and two 2:1 reductions.
#include <benchmark/benchmark.h>

#include <setjmp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include "core/cvar.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/image_fixture.h"
#include "gfx/image.h"
#include "gfx/image_helpers.h"
#include "gfx/jpeg.h"
#include "gfx/pcx.h"
#include "gfx/png.h"
#include "gfx/tga.h"

namespace {

// A multiple of 256, so its low byte is 0 and its high byte 8 in the file headers below; the PCX
// header stores 2047 instead, as 0xFF and 0x07.
constexpr int BENCH_SIDE = 2048;
using clock_type = std::chrono::steady_clock;
using imageloader_t = unsigned char *(*)(const unsigned char *, std::size_t, int *);

void Bench_Init()
{
    // The initializer of a function-local static runs once, so both benchmarks can call this each
    // time the library enters them without registering the cvar again.
    static const bool ready = [] {
        Memory_Init();
        Cvar_RegisterVariable(&r_texture_jpeg_fastpicmip);
        PNG_BindLibrary();
        return true;
    }();
    (void)ready;
}

// A photograph-like picture: smooth gradients with runs of equal pixels, so
// that run-length and deflate both find something and JPEG stays realistic.
unsigned char Bench_Sample(int x, int y, int c)
{
    // x / 3 holds still for three pixels and so makes the runs, while the product term breaks them
    // up more often toward the bottom rows. At x = 300, y = 50, channel 0 gives 100 + 30 + 3 =
    // 133, and channel 2 gives 300 + 10 + 3 = 313, which wraps to 57.
    return static_cast<unsigned char>(((x / 3) * (c + 1) + (y / 5) * (3 - c) + ((x * y) >> 12)) & 255);
}

imagebytes_t Bench_Samples(int components)
{
    imagebytes_t samples;
    // With three components this is 12,582,912 bytes, reserved at once so that the push_back calls
    // never move the buffer.
    samples.reserve(std::size_t(BENCH_SIDE) * BENCH_SIDE * std::size_t(components));
    for (int y = 0; y < BENCH_SIDE; ++y)
        for (int x = 0; x < BENCH_SIDE; ++x)
            for (int c = 0; c < components; ++c)
                samples.push_back(Bench_Sample(x, y, c));
    return samples;
}

// Type 10, 24 bits, top down: runs of equal pixels, other pixels as raw packets.
imagebytes_t Bench_TGA()
{
    // Sizes go low byte first. The 0x20 in the last byte puts the origin at the top left, so the
    // rows can follow in the order they are sampled.
    imagebytes_t file = {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, BENCH_SIDE & 255, BENCH_SIDE >> 8, BENCH_SIDE & 255,
                         BENCH_SIDE >> 8, 24, 0x20};
    const imagebytes_t rgb = Bench_Samples(3);
    for (int y = 0; y < BENCH_SIDE; ++y) {
        const unsigned char *row = rgb.data() + std::size_t(y) * BENCH_SIDE * 3;
        for (int x = 0; x < BENCH_SIDE;) {
            int run = 1;
            // The row bound is tested before memcmp, so a run never crosses into the next row or
            // reads past the samples. 128 is the longest run a packet's seven length bits can
            // hold.
            while (x + run < BENCH_SIDE && run < 128 && !std::memcmp(row + x * 3, row + (x + run) * 3, 3))
                ++run;
            // The top bit marks a run and the rest is the length less one: three equal pixels give
            // 0x82, 128 give 0xFF, and a pixel without an equal neighbour is a run of one, 0x80.
            file.push_back(static_cast<unsigned char>(0x80 + run - 1));
            // The samples are R, G, B but TGA stores B, G, R.
            file.insert(file.end(), {row[x * 3 + 2], row[x * 3 + 1], row[x * 3]});
            x += run;
        }
    }
    return file;
}

imagebytes_t Bench_PCX()
{
    imagebytes_t file(128, 0);
    // PCX gives the last column and row, not the size, hence BENCH_SIDE - 1. The rest of the
    // 128-byte header stays zero.
    const unsigned char head[12] = {0x0A, 5, 1, 8, 0, 0, 0, 0, (BENCH_SIDE - 1) & 255, (BENCH_SIDE - 1) >> 8,
                                    (BENCH_SIDE - 1) & 255, (BENCH_SIDE - 1) >> 8};
    std::memcpy(file.data(), head, sizeof(head));
    const imagebytes_t grey = Bench_Samples(1);
    for (int y = 0; y < BENCH_SIDE; ++y) {
        const unsigned char *row = grey.data() + std::size_t(y) * BENCH_SIDE;
        for (int x = 0; x < BENCH_SIDE;) {
            int run = 1;
            // A count byte has six bits for the length, so longer runs are split at 63.
            while (x + run < BENCH_SIDE && run < 63 && row[x + run] == row[x])
                ++run;
            // A byte with both top bits set reads as a count, so a lone 0xC5 must be written as
            // 0xC1 0xC5. A lone 0x40 goes out bare, and three of them become 0xC3 0x40.
            if (run > 1 || row[x] >= 0xC0)
                file.push_back(static_cast<unsigned char>(0xC0 | run));
            file.push_back(row[x]);
            x += run;
        }
    }
    // The palette is the last 768 bytes of the file, one triple per index; entry 200 is 200, 100,
    // 128.
    for (int i = 0; i < 256; ++i)
        file.insert(file.end(), {static_cast<unsigned char>(i), static_cast<unsigned char>(i / 2), 128});
    return file;
}

// All four files are encoded on the first call, even if one format is wanted, and that call comes
// before the timed loops. The index order must match bench_loaders and the names in
// BM_ImageDecode.
const imagebytes_t &Bench_File(int format)
{
    static const imagebytes_t files[4] = {
        Bench_TGA(),
        Bench_PCX(),
        ImageFixture_PNG({.width = BENCH_SIDE, .height = BENCH_SIDE, .colortype = 2, .samples = Bench_Samples(3)}),
        ImageFixture_JPEG(BENCH_SIDE, BENCH_SIDE, 3, Bench_Samples(3), 90),
    };
    return files[format];
}

// The last argument points to a picmip level; null asks for the full size.
constexpr imageloader_t bench_loaders[4] = {LoadTGA, LoadPCX, PNG_LoadImage, JPEG_LoadImage};

// libpng alone, through its simplified reader, into R, G, B, A.
void Bench_LibPNG(const imagebytes_t &file, std::vector<unsigned char> &out)
{
    // libpng expects the structure zeroed and its version set before the first call.
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    png_image_begin_read_from_memory(&image, file.data(), file.size());
    // Beginning the read fills in the file's own format, so the wanted one is set after it and
    // before PNG_IMAGE_SIZE, which derives the buffer size from it: 2048 x 2048 x 4 = 16,777,216
    // bytes.
    image.format = PNG_FORMAT_RGBA;
    out.resize(PNG_IMAGE_SIZE(image));
    png_image_finish_read(&image, nullptr, out.data(), 0, nullptr);
}

// libjpeg alone into R, G, B rows; scale is the denominator of the size.
void Bench_LibJPEG(const imagebytes_t &file, unsigned scale, std::vector<unsigned char> &out)
{
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    // The error handler has to be in place before the decompressor is created, since creation can
    // already report through it. The standard one ends the program on a fatal error, so no results
    // are checked here.
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, file.data(), file.size());
    jpeg_read_header(&cinfo, TRUE);
    // Reading the header sets the default scale, and starting the decompressor fixes the output
    // size from it, so the scale is set between the two.
    cinfo.scale_denom = scale;
    jpeg_start_decompress(&cinfo);
    out.resize(std::size_t(cinfo.output_width) * cinfo.output_height * 3);
    // jpeg_read_scanlines advances output_scanline, which moves both the loop and the row pointer.
    // Each row is written straight into its place in out.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.data() + std::size_t(cinfo.output_scanline) * cinfo.output_width * 3;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
}

// Ours for every format; for PNG and JPEG the library alone in the same run.
void BM_ImageDecode(benchmark::State &state)
{
    Bench_Init();
    const int format = int(state.range(0));
    const imagebytes_t &file = Bench_File(format);
    // Kept across passes, so the library's output buffer is allocated on the first one only, while
    // our loader's allocation and Mem_Free are timed in every pass.
    std::vector<unsigned char> peer;
    std::chrono::duration<double> ours{}, library{};
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        unsigned char *pixels = bench_loaders[format](file.data(), file.size(), nullptr);
        benchmark::DoNotOptimize(pixels);
        Mem_Free(pixels);
        const auto t1 = clock_type::now();
        if (format == 2)
            Bench_LibPNG(file, peer);
        else if (format == 3)
            Bench_LibJPEG(file, 1, peer);
        // For TGA and PCX no library has run: peer is empty and the second span holds next to
        // nothing, which is why its counters appear for formats 2 and 3 alone.
        benchmark::DoNotOptimize(peer.data());
        ours += t1 - t0;
        library += clock_type::now() - t1;
    }
    // Counts decoded bytes, not file bytes: about 16.78 MB a pass, so ten passes in 0.5 s give
    // about 335.5 MB/s.
    const double megabytes = double(BENCH_SIDE) * BENCH_SIDE * 4 / 1e6 * double(state.iterations());
    state.counters["MB_per_s"] = megabytes / ours.count();
    if (format >= 2) {
        state.counters["library_MB_per_s"] = megabytes / library.count();
        // A ratio of times: 0.8 means our decoder needed 80% of the library's time.
        state.counters["ours_to_library"] = ours.count() / library.count();
    }
    static const char *const names[4] = {"TGA run-length", "PCX", "PNG", "JPEG"};
    state.SetLabel(names[format]);
}
// The argument is the format index. The time column covers our decoder and the library together;
// the counters keep them apart.
BENCHMARK(BM_ImageDecode)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// Picmip 2 while decoding beside a full decode reduced twice.
void BM_JPEGPicmip(benchmark::State &state)
{
    Bench_Init();
    const imagebytes_t &file = Bench_File(3);
    std::chrono::duration<double> scaled{}, reduced{};
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        // Set anew in each pass because the loader receives its address and could change it.
        int level = 2;
        unsigned char *small = JPEG_LoadImage(file.data(), file.size(), &level);
        benchmark::DoNotOptimize(small);
        Mem_Free(small);
        const auto t1 = clock_type::now();
        unsigned char *full = JPEG_LoadImage(file.data(), file.size(), nullptr);
        // The loader leaves the picture's size in globals, so they are copied right after the full
        // decode, before another load can replace them.
        int width = image_width, height = image_height, depth = 1;
        // Each reduction works in place and updates width and height, so the sides go from 2048 to
        // 1024 to 512, the size the scaled decode aims at.
        for (int i = 0; i < 2; ++i)
            Image_MipReduce(full, full, &width, &height, &depth, width / 2, height / 2, 1);
        benchmark::DoNotOptimize(full);
        Mem_Free(full);
        scaled += t1 - t0;
        reduced += clock_type::now() - t1;
    }
    const double runs = double(state.iterations());
    state.counters["picmip_ms"] = scaled.count() * 1e3 / runs;
    state.counters["full_and_reduce_ms"] = reduced.count() * 1e3 / runs;
    state.counters["picmip_to_full"] = scaled.count() / reduced.count();
}
BENCHMARK(BM_JPEGPicmip)->Unit(benchmark::kMillisecond);

} // namespace
