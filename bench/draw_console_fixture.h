// draw_console_fixture.h - the coloured 160 x 90 console of the text
// benchmarks on Mesa's llvmpipe: the 2D layer over a headless context, and
// the console redrawn beside the same quads from a prebuilt array drawn with
// one bare glDrawElements per 128 quads.
#pragma once
#include <SDL.h>
#include <benchmark/benchmark.h>

#include "gfx/vid.h"

constexpr int BENCH_COLUMNS = 160;
constexpr int BENCH_ROWS = 90;
constexpr int BENCH_CHAR = 8;
constexpr int BENCH_WIDTH = BENCH_COLUMNS * BENCH_CHAR;
constexpr int BENCH_HEIGHT = BENCH_ROWS * BENCH_CHAR;
constexpr int BENCH_BATCH = 128;

// The backend, the texture module and the 2D module on path 2 over a
// headless context of the console's size.
class benchdraw_t {
public:
    benchdraw_t();
    ~benchdraw_t();
    benchdraw_t(const benchdraw_t &) = delete;
    benchdraw_t &operator=(const benchdraw_t &) = delete;
    bool ok = false;
private:
    SDL_Window *window = nullptr;
    SDL_GLContext context = nullptr;
    viddef_t savedvid = {};
};

// Redraws the console through the console's slot each iteration beside the
// prebuilt quads; the counters are named after the path ("sheet", ...).
void Bench_MeasureConsole(benchmark::State &state, const char *path);
