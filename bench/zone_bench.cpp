// zone_bench.cpp - a pool block's allocation and free beside the system allocator's.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "core/zone.h"

namespace {

// Pools exist once per process; the engine makes them at start-up. Both sides
// hand out zeroed memory, as the pools promise.
struct bench_pool_t {
    static mempool_t *Pool()
    {
        static mempool_t *pool = [] {
            Memory_Init();
            return Mem_AllocPool("bench", 0, nullptr);
        }();
        return pool;
    }
    static void *Alloc(std::size_t size) { return Mem_Alloc(Pool(), nullptr, size); }
    static void Free(void *data) { Mem_Free(data); }
};

struct bench_system_t {
    static void *Alloc(std::size_t size) { return std::calloc(1, size); }
    static void Free(void *data) { std::free(data); }
};

template <class allocator_t>
void BM_AllocFree(benchmark::State &state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        void *data = allocator_t::Alloc(size);
        benchmark::DoNotOptimize(data);
        allocator_t::Free(data);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK_TEMPLATE(BM_AllocFree, bench_pool_t)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536);
BENCHMARK_TEMPLATE(BM_AllocFree, bench_system_t)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536);

// Many live blocks: each pool free unlinks from a long list, oldest first.
template <class allocator_t>
void BM_AllocFreeMany(benchmark::State &state)
{
    void *blocks[1024];
    for (auto _ : state) {
        for (void *&block : blocks)
            block = allocator_t::Alloc(64);
        for (void *block : blocks)
            allocator_t::Free(block);
    }
    state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK_TEMPLATE(BM_AllocFreeMany, bench_pool_t);
BENCHMARK_TEMPLATE(BM_AllocFreeMany, bench_system_t);

} // namespace
