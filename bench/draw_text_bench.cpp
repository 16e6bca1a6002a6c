// draw_text_bench.cpp - console text on Mesa's llvmpipe: a coloured 160 x 90
// console redrawn each frame through DrawQ_String on the character sheet,
// beside the same quads from a prebuilt array drawn with one bare
// glDrawElements per 128 quads.
#include <benchmark/benchmark.h>

#include "draw_console_fixture.h"

namespace {

void BM_DrawConsoleTextBesidePrebuiltQuads(benchmark::State &state)
{
    benchdraw_t b;
    if (!b.ok) {
        state.SkipWithError("no headless GL context");
        return;
    }
    Bench_MeasureConsole(state, "sheet");
}
BENCHMARK(BM_DrawConsoleTextBesidePrebuiltQuads)->Iterations(40)->Unit(benchmark::kMillisecond);

} // namespace
