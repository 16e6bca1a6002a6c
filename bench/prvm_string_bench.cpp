// prvm_string_bench.cpp - registering engine strings in a full known-string
// table while its slots are renamed: the cost must not grow with the table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/zone.h"
#include "vm/progsvm.h"
#include "vm/prvm_string.h"

namespace {

[[gnu::noreturn, gnu::format(printf, 1, 2)]] void BenchError(const char *fmt, ...)
{
    std::fprintf(stderr, "%s\n", fmt);
    std::abort();
}

// A record with only a string table, refilled for each run: slots engine
// strings over as many texts, plus as many again to rename them to.
struct bench_table_t {
    prvm_prog_t prog;
    std::vector<std::vector<char>> texts;
    std::vector<int> offsets;

    explicit bench_table_t(int slots)
    {
        static const bool memory = (Memory_Init(), true);
        (void)memory;
        prog.name = "bench";
        prog.progs_mempool = Mem_AllocPool("bench strings", 0, nullptr);
        prog.error_callback = BenchError;
        texts.resize(static_cast<std::size_t>(slots) * 2, std::vector<char>(16));
        for (int i = 0; i < slots; i++)
            offsets.push_back(PRVM_SetEngineString(&prog, texts[static_cast<std::size_t>(i)].data()));
    }
    ~bench_table_t() { Mem_FreePool(&prog.progs_mempool); }
};

// Each step renames one slot to a text of another slot or of the spare half,
// then registers that text again, which must find the lowest slot holding it.
void BM_SetEngineStringWhileRenaming(benchmark::State &state)
{
    const int slots = static_cast<int>(state.range(0));
    const auto table = std::make_unique<bench_table_t>(slots);    // the record is too large for the stack
    std::size_t step = 0;
    for (auto _ : state) {
        const std::size_t slot = (step * 7919) % static_cast<std::size_t>(slots);
        const char *text = table->texts[(step * 104729) % table->texts.size()].data();
        PRVM_ChangeEngineString(&table->prog, table->offsets[slot], text);
        benchmark::DoNotOptimize(PRVM_SetEngineString(&table->prog, text));
        step++;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SetEngineStringWhileRenaming)->Arg(1000)->Arg(10000);

}  // namespace
