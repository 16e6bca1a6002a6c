// Character counting over a megabyte of mixed ASCII and multibyte text.
#include <benchmark/benchmark.h>

#include <string>

#include "core/utf8lib.h"

namespace {

std::string UTF8Bench_MixedText()
{
    constexpr std::size_t SIZE = 1 << 20;
    const char *const words[] = {
        "the ", "quick ", "brown ", "fox ", "caf\xC3\xA9 ", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 ",
        "jumps over ", "\xE6\xBC\xA2\xE5\xAD\x97 ", "^1lazy ", "dog\xF0\x9F\x98\x80 ", "na\xC3\xAFve, ",
    };
    std::string text;
    text.reserve(SIZE + 32);
    for (std::size_t i = 0; text.size() < SIZE; ++i)
        text += words[i % std::size(words)];
    text.resize(SIZE - 16);   // cut on a character boundary or not: both are counted the same way
    return text;
}

void BM_UTF8Strlen(benchmark::State &state)
{
    const std::string text = UTF8Bench_MixedText();
    utf8_enable.integer = 1;
    for (auto _ : state)
        benchmark::DoNotOptimize(UTF8_Strlen(text.c_str()));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_UTF8Strlen);

}  // namespace
