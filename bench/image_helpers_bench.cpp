// image_helpers_bench.cpp - resampling (2048 x 2048 to 1024 x 1024, 1000 x
// 1000 to 1024 x 1024) and a full 2:1 mip chain of 2048 x 2048 in MPixel/s,
// each beside memcpy of the same output bytes in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "core/zone.h"
#include "gfx/image_helpers.h"

namespace {

using clock_type = std::chrono::steady_clock;

void BenchHelpers_Init()
{
    static const bool ready = [] {
        Memory_Init();
        return true;
    }();
    (void)ready;
}

// Fills a square four-byte picture with scattered but repeatable bytes, so each run resamples the
// same data.
std::vector<unsigned char> BenchHelpers_Image(int side)
{
    std::vector<unsigned char> pixels(std::size_t(side) * std::size_t(side) * 4);
    // The product is formed before the shift, and the cast keeps bits 24 to 31 of it: i = 1 gives
    // 0x9E, i = 2 gives 0x3C.
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<unsigned char>(i * 2654435761u >> 24);
    return pixels;
}

// outpixels is the output of one pass. Both rates use it, so ours_to_memcpy is purely a ratio of
// times, and 3 means three times as long as the copy.
void BenchHelpers_Report(benchmark::State &state, double outpixels, std::chrono::duration<double> ours,
                         std::chrono::duration<double> copied)
{
    const double mpixels = outpixels / 1e6 * double(state.iterations());
    state.counters["MPixel_per_s"] = mpixels / ours.count();
    state.counters["memcpy_MPixel_per_s"] = mpixels / copied.count();
    state.counters["ours_to_memcpy"] = ours.count() / copied.count();
}

// Bilinear, as uploads use it by default.
void BM_ImageResample(benchmark::State &state)
{
    BenchHelpers_Init();
    // Argument 0 shrinks 2048 to 1024, argument 1 enlarges 1000 to 1024.
    const int inside = state.range(0) ? 1000 : 2048, outside = 1024;
    const std::vector<unsigned char> in = BenchHelpers_Image(inside);
    std::vector<unsigned char> out(std::size_t(outside) * outside * 4), copy(out.size());
    std::chrono::duration<double> ours{}, copied{};
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        Image_Resample(in.data(), inside, inside, 1, out.data(), outside, outside, 1, 1);
        benchmark::DoNotOptimize(out.data());
        const auto t1 = clock_type::now();
        // The smaller size bounds the copy: the 1000 x 1000 source has 4,000,000 bytes, fewer than
        // the 4,194,304 of the output, and copying the full output size would read past it.
        std::memcpy(copy.data(), in.data(), std::min(in.size(), copy.size()));
        benchmark::DoNotOptimize(copy.data());
        ours += t1 - t0;
        copied += clock_type::now() - t1;
    }
    BenchHelpers_Report(state, double(outside) * outside, ours, copied);
    state.SetLabel(state.range(0) ? "1000 to 1024" : "2048 to 1024");
}
BENCHMARK(BM_ImageResample)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

// Every level from 2048 x 2048 down to 1 x 1, in place.
void BM_ImageMipChain(benchmark::State &state)
{
    BenchHelpers_Init();
    const int side = 2048;
    const std::vector<unsigned char> source = BenchHelpers_Image(side);
    std::vector<unsigned char> work(source.size()), copy(source.size());
    std::chrono::duration<double> ours{}, copied{};
    double outpixels = 0;
    for (auto _ : state) {
        // The chain overwrites its own input, so the picture is restored before each pass, ahead
        // of the clock.
        work = source;
        const auto t0 = clock_type::now();
        int width = side, height = side, depth = 1;
        double pixels = 0;
        // Image_MipReduce writes the new size back through the pointers, and the loop ends only
        // because of that.
        while (width > 1 || height > 1) {
            Image_MipReduce(work.data(), work.data(), &width, &height, &depth, 1, 1, 1);
            // Adds up the levels produced, without the source: 1024 x 1024 + 512 x 512 + ... + 1 =
            // 1,398,101 pixels.
            pixels += double(width) * height;
        }
        benchmark::DoNotOptimize(work.data());
        const auto t1 = clock_type::now();
        // Copies as many bytes as the whole chain wrote, 5,592,404, which fits well within the
        // source's 16,777,216.
        std::memcpy(copy.data(), source.data(), std::size_t(pixels) * 4);
        benchmark::DoNotOptimize(copy.data());
        ours += t1 - t0;
        copied += clock_type::now() - t1;
        // The same in each pass, so the last value serves for the report.
        outpixels = pixels;
    }
    BenchHelpers_Report(state, outpixels, ours, copied);
}
BENCHMARK(BM_ImageMipChain)->Unit(benchmark::kMillisecond);

} // namespace
