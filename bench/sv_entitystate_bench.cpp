// sv_entitystate_bench.cpp - one server frame's entity states for 2,000
// entities (a tenth of them moving) and the culling pass of each of 32
// clients, beside a pass that marks every state visible without culling, and
// the ratio: what deciding visibility costs a client on top of the least a
// pass does. Argument 1 turns line-of-sight culling on.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/cvar.h"
#include "core/host.h"
#include "fixtures/server_fixture.h"
#include "fixtures/z1map_fixture.h"
#include "server/server.h"
#include "server/sv_entitystate.h"
#include "server/sv_main.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_string.h"

namespace {

constexpr int BENCH_CLIENTS = 32;
constexpr int BENCH_ENTITIES = 2000;
constexpr int BENCH_MOVING_EVERY = 10;     // one entity in ten moves every frame

// Two sealed rooms (0..256 and 288..544 along x): clients and entities in both.
struct bench_cullscene_t {
    serverfixture_t server{{"room"}};
    std::vector<prvm_edict_t *> moving;
};

prvm_cell_t *BenchCull_Field(prvm_edict_t *ent, prvm_knownfield_t field)
{
    return PRVM_EdictField(&prvm_prog_list[PRVM_SERVERPROG], ent, field);
}

void BenchCull_Place(prvm_edict_t *ent, float x, float y, float z)
{
    prvm_cell_t *origin = BenchCull_Field(ent, PRVM_FIELD_origin);
    origin[0].f = x, origin[1].f = y, origin[2].f = z;
}

// Room r's point at grid cell i of a 16 x 16 grid, 14 units apart.
float BenchCull_X(int room, int i)
{
    return 16 + 288 * float(room) + 14 * float(i % 16);
}
float BenchCull_Y(int i)
{
    return 16 + 14 * float((i / 16) % 16);
}

bool BenchCull_Build(bench_cullscene_t *scene)
{
    scene->server.Command("maxplayers " + std::to_string(BENCH_CLIENTS));
    scene->server.Level(Z1Map_TwoRooms(), "two");
    if (!sv.active || svs.maxclients != BENCH_CLIENTS)
        return false;
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    const int null_model = SV_ModelIndex("null", 2);
    for (int i = 0; i < BENCH_CLIENTS; i++) {
        server_client_t *client = svs.clients + i;
        client->camera_entity = i + 1;
        BenchCull_Place(client->edict, BenchCull_X(i % 2, i * 7), BenchCull_Y(i * 7), 24);
        BenchCull_Field(client->edict, PRVM_FIELD_view_ofs)[2].f = 22;
    }
    for (int i = 0; i < BENCH_ENTITIES; i++) {
        prvm_edict_t *ent = PRVM_ED_Alloc(prog);
        BenchCull_Field(ent, PRVM_FIELD_model)->i = PRVM_SetEngineString(prog, "null");
        BenchCull_Field(ent, PRVM_FIELD_modelindex)->f = float(null_model);
        for (int k = 0; k < 3; k++) {
            BenchCull_Field(ent, PRVM_FIELD_mins)[k].f = -4;
            BenchCull_Field(ent, PRVM_FIELD_maxs)[k].f = 4;
        }
        BenchCull_Place(ent, BenchCull_X(i % 2, i / 2), BenchCull_Y(i / 2), 8 + 16 * float(i / 512));
        if (i % BENCH_MOVING_EVERY == 0)
            scene->moving.push_back(ent);
    }
    return true;
}

// The least a pass does: every state marked visible.
void BenchCull_MarkAll()
{
    ++sv.mark_pass;
    for (int i = 0; i < sv.send_state_count; i++)
        sv.visible_mark[sv.send_states[i].number] = sv.mark_pass;
}

void BM_EntityStatesAndCullingBesideMarkingAll(benchmark::State &state)
{
    // Built for each run and freed after it: the server holds one level at a time.
    const auto scenestore = std::make_unique<bench_cullscene_t>();
    const bool built = BenchCull_Build(scenestore.get());
    if (!built) {
        state.SkipWithError("the level did not start");
        return;
    }
    Cvar_SetValueQuick(&sv_cullentities_trace, float(state.range(0)));
    using clock = std::chrono::steady_clock;
    std::chrono::duration<double, std::micro> buildtime{}, culltime{}, marktime{};
    float step = 1;
    for (auto _ : state) {
        // Back and forth in turn, so that the scene stays where it is.
        for (prvm_edict_t *ent : scenestore->moving)
            BenchCull_Field(ent, PRVM_FIELD_origin)[0].f += step;
        step = -step;
        host.realtime += 0.0138889;
        const auto start = clock::now();
        SV_BuildEntityStates();
        const auto built_at = clock::now();
        for (int slot = 0; slot < BENCH_CLIENTS; slot++)
            SV_MarkEntitiesForClient(slot);
        const auto culled_at = clock::now();
        for (int slot = 0; slot < BENCH_CLIENTS; slot++)
            BenchCull_MarkAll();
        const auto end = clock::now();
        buildtime += built_at - start;
        culltime += culled_at - built_at;
        marktime += end - culled_at;
        benchmark::DoNotOptimize(sv.visible_mark[BENCH_CLIENTS + 1]);
    }
    const double runs = double(state.iterations());
    state.counters["build_us"] = buildtime.count() / runs;
    state.counters["cull_us_per_client"] = culltime.count() / runs / BENCH_CLIENTS;
    state.counters["markall_us_per_client"] = marktime.count() / runs / BENCH_CLIENTS;
    state.counters["cull_per_markall"] = culltime.count() / marktime.count();
    state.SetLabel(state.range(0) ? "visible set and line of sight" : "visible set");
}
BENCHMARK(BM_EntityStatesAndCullingBesideMarkingAll)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
