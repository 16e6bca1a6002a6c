// serverlist_bench.cpp - filling the 2048-entry view of the server browser one
// insertion at a time through two masks and a ping sort, beside
// std::stable_sort of the same entries (filtered by the same masks) with the
// same comparison: the price of keeping the view sorted as answers arrive.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/common_text.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "net/netconn_serverlist.h"

namespace {

void Bench_ServerListFill()
{
    static const char *const maps[] = {"dm1", "DM4", "e1m1", "ctf2", "dm6"};
    for (int i = 0; i < SERVERLIST_TOTALSIZE; i++) {
        const std::string cname = "10.3." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":26000";
        ServerList_Add(SLIST_PROTOCOL_ENGINE, cname.c_str(), false);
        serverlist_info_t &info = serverlist_cache[i].info;
        info.ping = int((i * 7919u) % 997);
        info.maxplayers = 16;
        info.numplayers = i % 17;
        info.freeslots = info.maxplayers - info.numplayers;
        Str_SNPrintf(info.map, sizeof(info.map), "%s", maps[i % 5]);
        Str_SNPrintf(info.name, sizeof(info.name), "^%dserver %d", i % 10, i);
        serverlist_cache[i].query = SQS_QUERIED;
    }
    // Two and-masks that every entry passes, so the view fills: a name that
    // contains "server" once its colour is stripped, and a free slot count of 0 or more.
    ServerList_ResetMasks();
    serverlist_andmasks[0].active = 1;
    serverlist_andmasks[0].tests[SLIF_NAME] = SLMO_CONTAINS;
    Str_SNPrintf(serverlist_andmasks[0].info.name, sizeof(serverlist_andmasks[0].info.name), "SERVER");
    serverlist_andmasks[1].active = 1;
    serverlist_andmasks[1].tests[SLIF_FREESLOTS] = SLMO_GREATEREQUAL;
    serverlist_sortbyfield = SLIF_PING;
    serverlist_sortmode = 0;
}

void BM_ServerListViewInsertBesideStableSort(benchmark::State &state)
{
    enginestate_guard_t engine_state;      // the cache and its pool go with the run
    Memory_Init();
    Bench_ServerListFill();
    std::vector<serverlist_entry_t *> entries;
    std::chrono::duration<double, std::micro> inserting{}, sorting{};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        serverlist_viewcount = 0;
        for (int i = 0; i < serverlist_cachecount; i++)
            ServerList_ViewList_Insert(&serverlist_cache[i]);
        const auto middle = std::chrono::steady_clock::now();
        entries.clear();
        for (int i = 0; i < serverlist_cachecount; i++) {
            const serverlist_info_t *info = &serverlist_cache[i].info;
            if (ServerList_MatchesMask(&serverlist_andmasks[0], info) &&
                ServerList_MatchesMask(&serverlist_andmasks[1], info))
                entries.push_back(&serverlist_cache[i]);
        }
        std::stable_sort(entries.begin(), entries.end(), _ServerList_Entry_Compare);
        const auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(entries.data());
        inserting += middle - start;
        sorting += end - middle;
    }
    if (int(entries.size()) != serverlist_viewcount)
        state.SkipWithError("the view and the sorted copy differ");
    const double runs = double(state.iterations());
    state.counters["view_entries"] = serverlist_viewcount;
    state.counters["insert_us"] = inserting.count() / runs;
    state.counters["stable_sort_us"] = sorting.count() / runs;
    state.counters["insert_to_stable_sort"] = inserting.count() / sorting.count();
    ServerList_Shutdown();
}
BENCHMARK(BM_ServerListViewInsertBesideStableSort)->Unit(benchmark::kMicrosecond);

} // namespace
