// keys_bench.cpp - the console's history search (Ctrl+R back to the oldest
// entry, then the Ctrl+F listing) over a full history, beside a plain loop of
// the pattern matcher over the same lines as many times.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "client/keys.h"
#include "client/keys_console.h"
#include "core/cmd.h"
#include "core/console.h"
#include "core/filematch.h"
#include "core/host.h"
#include "core/zone.h"

namespace {

// 63 characters and a terminator: 4,096 of them fill the history's 262,144 bytes.
constexpr int BENCH_HISTORY_LINELENGTH = 63;

// The history full of random lines; the only one that matches is the oldest.
std::vector<std::string> KeysBench_FillHistory()
{
    if (!zone_pool)
        Memory_Init();
    if (!cmd_text.data)
        Cmd_Init();
    host.nostdout = 1;                     // the search prints what it found
    if (!keys.history.active)
        ConRing_Init(&keys.history, HIST_TEXTSIZE, HIST_MAXLINES, zone_pool);
    ConRing_Clear(&keys.history);
    std::mt19937 random(4096);
    std::vector<std::string> lines;
    for (int i = 0; i < HIST_MAXLINES; i++) {
        std::string line(BENCH_HISTORY_LINELENGTH, ' ');
        for (char &c : line)
            c = char('a' + random() % 20);  // never 'x', 'y' or 'z'
        if (i == 0)
            line.replace(30, 3, "xyz");
        lines.push_back(line);
        ConRing_AddLine(&keys.history, line.c_str(), line.size(), 0);
    }
    return lines;
}

void BM_KeysHistorySearch(benchmark::State &state)
{
    const std::vector<std::string> lines = KeysBench_FillHistory();
    key_line[0] = ']';
    std::snprintf(key_line + 1, sizeof(key_line) - 1, "XyZ");
    key_linepos = 4;
    keys.keydown[K_CTRL] = 1;
    using clock = std::chrono::steady_clock;
    std::chrono::duration<double, std::micro> search{}, plain{};
    int found = 0;
    for (auto _ : state) {
        keys.history_line = -1;            // each search starts afresh from the newest
        keys.history_search[0] = 0;
        const auto t0 = clock::now();
        Key_Console('r', 'r');
        Key_Console('f', 'f');
        const auto t1 = clock::now();
        for (int pass = 0; pass < 2; pass++)
            for (const std::string &line : lines)
                found += Pattern_MatchWithSeparators(line.c_str(), "*XyZ*", true, "", false);
        benchmark::DoNotOptimize(found);
        const auto t2 = clock::now();
        search += t1 - t0;
        plain += t2 - t1;
    }
    keys.keydown[K_CTRL] = 0;
    if (keys.history_line != 0 || found != 2 * int(state.iterations()))
        state.SkipWithError("the search did not find the oldest line");
    const double runs = double(state.iterations());
    state.counters["lines"] = keys.history.lines_count;
    state.counters["searches_per_s"] = runs / (search.count() * 1e-6);
    state.counters["search_us"] = search.count() / runs;
    state.counters["plain_match_us"] = plain.count() / runs;
    state.counters["search_to_plain"] = search.count() / plain.count();
}
BENCHMARK(BM_KeysHistorySearch)->Unit(benchmark::kMicrosecond);

} // namespace
