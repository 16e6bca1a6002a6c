// Tokenizer throughput over entity text, the largest text the engine
// tokenizes at level load.
#include "core/common_text.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// About 2 MB of entity blocks with a mix of short and long values.
const std::string &Bench_EntityText()
{
    // Built on the first call and kept, so both benchmarks parse the same text and its
    // construction stays outside the timed loops.
    static const std::string text = [] {
        std::string t;
        // The size is tested before each block, so the last block is completed even where it
        // passes 2 MiB.
        for (int i = 0; t.size() < 2 * 1024 * 1024; ++i) {
            // The minus applies before the remainder, so the second number runs from 0 down to
            // -511: i = 1000 gives "1000 -488 64".
            t += "{\n\"classname\" \"light\"\n\"origin\" \"" + std::to_string(i % 4096) + " " +
                 std::to_string(-i % 512) + " 64\"\n\"light\" \"300\"\n";
            if (i % 8 == 0)
                t += "\"targetname\" \"lamp_" + std::to_string(i) + "\"\n\"_color\" \"1 0.9 0.75\"\n";
            t += "}\n";
        }
        return t;
    }();
    return text;
}

void BM_TokenParseBasic_EntityText(benchmark::State &state)
{
    const std::string &text = Bench_EntityText();
    const bool parsecomments = state.range(0) != 0;
    std::int64_t tokens = 0;
    for (auto _ : state) {
        // The parser advances the cursor, so every pass needs a new one at the start.
        const char *cursor = text.c_str();
        while (Token_ParseBasic(&cursor, false, false, parsecomments))
            ++tokens;
        benchmark::DoNotOptimize(token_buffer[0]);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
    // The count covers all passes, and kIsRate divides it by the elapsed time, so the figure shown
    // is tokens per second.
    state.counters["tokens"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TokenParseBasic_EntityText)->Arg(0)->Arg(1)->ArgName("comments");

void BM_TokenParseConsole_EntityText(benchmark::State &state)
{
    const std::string &text = Bench_EntityText();
    for (auto _ : state) {
        const char *cursor = text.c_str();
        while (Token_ParseConsole(&cursor))
            benchmark::DoNotOptimize(token_buffer[0]);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_TokenParseConsole_EntityText);

} // namespace
