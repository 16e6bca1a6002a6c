// csprogs_bench.cpp - the client program's scene: 4,096 program entities (a
// quarter at the end of a three-deep tag chain on a tagged mesh model) through
// CSZH_AddEntityToScene each frame, in microseconds per frame beside the
// 4.2 ms of a 240 Hz frame and beside as many network entities added by
// CL_AddSceneEntities, in one run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <span>

#include "client/cl_entities.h"
#include "client/cl_main.h"
#include "client/cl_world.h"
#include "client/client.h"
#include "client/csprogs.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/host.h"
#include "fixtures/client_world.h"
#include "fixtures/mesh_fixture.h"
#include "fixtures/progs_assembler.h"
#include "fixtures/vm_fixture.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_scene.h"
#include "server/server.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "world/world.h"

namespace {

// Entities added per timed pass on each side. Numbers run from 1 to 4096, with 0 left out of both
// loops.
constexpr int BENCH_ENTITIES = 4096;
constexpr int BENCH_MODEL = 2;
// One frame at 240 Hz in microseconds: 1e6 / 240 is about 4166.7.
constexpr double BENCH_BUDGET_US = 1e6 / 240;

// The least program the host starts.
progs_file_t CsprogsBench_Program()
{
    // Each of the four functions is a lone OP_DONE, so a call into the program returns at once.
    progs_assembler_t p;
    p.global("self", ev_entity);
    for (const char *name : {"CSZH_Init", "CSZH_InputEvent", "CSZH_UpdateView", "CSZH_ConsoleCommand"})
        p.function(name, {}, {}, {{OP_DONE}});
    return p.build();
}

void CsprogsBench_Engine()
{
    // The static initialiser runs on the first call alone, since the library may call a benchmark
    // function several times while it settles the iteration count. The level state below it is set
    // again on each call.
    static const bool ready = [] {
        VMFixture_InitRuntime();
        VMFixture_MakeGameTree("csprogs_bench");
        host.videostarted = 1;
        host.framecount = 3;
        for (cvar_t *v : {&cszh_progname, &cszh_progcrc, &cszh_progsize, &cszh_usedemoprogs})
            Cvar_RegisterVariable(v);
        Mod_Init();
        CL_Init();
        R_Main_RegisterVariables();
        const fixture_file_t jdp3 = MeshFixture_JDP3();
        // Written into the game tree so that the load by the same path below finds it.
        FS_WriteFile("progs/tagged.jdp3", std::as_bytes(std::span(jdp3.bytes)));
        return true;
    }();
    (void)ready;
    // The reset comes before the model slot, the world and the sign-on state are filled in, or it
    // would undo them.
    CL_ResetLevelState();
    cl.model_precache[BENCH_MODEL] = ClientWorld_LoadModel("progs/tagged.jdp3");
    const float mins[3] = {-4096, -4096, -4096}, maxs[3] = {4096, 4096, 4096};
    World_SetSize(&cl.world, "", mins, maxs, nullptr);
    cls.state = CA_CONNECTED;
    cls.signon = SIGNONS;
}

// The program started through the buffered download and its entities spawned.
void CsprogsBench_Start(prvm_prog_t *&prog)
{
    const progs_file_t file = CsprogsBench_Program();
    // The buffer stays with cls, and its size and contents must be in place before CL_VM_Init.
    cls.cszh_buffer = static_cast<unsigned char *>(Mem_Alloc(cls.long_term_pool, nullptr, file.bytes.size()));
    std::copy(file.bytes.begin(), file.bytes.end(), cls.cszh_buffer);
    cls.cszh_buffer_size = file.bytes.size();
    // The checksum and size are taken from the same bytes as the buffer, so they describe exactly
    // what CL_VM_Init is given. A 16-bit checksum is exact in a float.
    Cvar_SetValueQuick(&cszh_progcrc, float(CRC16_Block(file.bytes.data(), file.bytes.size())));
    Cvar_SetValueQuick(&cszh_progsize, float(file.bytes.size()));
    CL_VM_Init();
    prog = CL_VM_Prog();
    // The n-th edict allocated is taken to be number n: the tag links below and the timed loop
    // both address entities that way.
    for (int n = 1; n <= BENCH_ENTITIES; n++) {
        prvm_edict_t *e = PRVM_ED_Alloc(prog);
        PRVM_EdictField(prog, e, PRVM_FIELD_modelindex)->f = BENCH_MODEL;
        // The three components are consecutive cells. For n = 1000 they come to 1000, -2000 and
        // -1000; the range is -2000 to 1999, inside the world box.
        prvm_cell_t *origin = PRVM_EdictField(prog, e, PRVM_FIELD_origin);
        for (int k = 0; k < 3; k++)
            origin[k].f = float((n * (k + 7)) % 4000 - 2000);
        PRVM_EdictField(prog, e, PRVM_FIELD_angles)[1].f = float(n % 360);
        PRVM_EdictField(prog, e, PRVM_FIELD_frame)->f = float(n % 2);
        // For n = 4 the links are 4 to 3 and 3 to 2, while 1 and 2 stay untagged.
        if (n % 4 == 0 || n % 4 == 3) {    // n % 4 == 0 ends a chain n-2 <- n-1 <- n
            PRVM_EdictField(prog, e, PRVM_FIELD_tag_entity)->i = n - 1;
            PRVM_EdictField(prog, e, PRVM_FIELD_tag_index)->f = 1 + float(n % 3);
        }
    }
}

// As many network entities, placed, for the scene of the world update.
void CsprogsBench_NetworkEntities()
{
    // Room must exist before cl.entities is indexed up to 4096. The count is one higher because
    // entity 0 is included.
    CL_ExpandEntities(BENCH_ENTITIES);
    cl.num_entities = BENCH_ENTITIES + 1;
    for (int n = 1; n <= BENCH_ENTITIES; n++) {
        cl_entity_t &e = cl.entities[n];
        e.state_current = entity_state_defaults;
        e.state_current.number = std::uint16_t(n);
        e.state_current.active = 1;
        e.state_current.modelindex = BENCH_MODEL;
        e.state_current.origin[0] = float(n % 4000 - 2000);
        // The same tag pattern as the program entities, to keep the two scenes comparable.
        if (n % 4 == 0 || n % 4 == 3) {
            e.state_current.tagentity = std::uint16_t(n - 1);
            e.state_current.tagindex = std::uint8_t(1 + n % 3);
        }
        // Runs after state_current is complete. The loop ascends, so entity n - 1 is already
        // placed when n, tagged to it, is positioned.
        CL_UpdateEntityLerpHistory(n);
        CL_PositionNetworkEntity(&e, 32, 0);
    }
}

void BM_ClientProgramScene(benchmark::State &state)
{
    using clock = std::chrono::steady_clock;
    CsprogsBench_Engine();
    prvm_prog_t *prog = nullptr;
    CsprogsBench_Start(prog);
    CsprogsBench_NetworkEntities();
    std::chrono::duration<double> program{}, network{};
    int added = 0;
    for (auto _ : state) {
        // Emptied on every pass; otherwise the list would keep growing across iterations.
        r_scene.entity_count = 0;
        const auto start = clock::now();
        for (int n = 1; n <= BENCH_ENTITIES; n++)
            added += CSZH_AddEntityToScene(PRVM_EDICT_NUM(prog, n), n);
        // Makes the compiler treat the scene's writes as observed before the clock is read.
        benchmark::ClobberMemory();
        const auto middle = clock::now();
        r_scene.entity_count = 0;
        r_scene.frame_entity_count = 0;
        r_scene.light_count = 0;
        CL_AddSceneEntities(1);
        benchmark::ClobberMemory();
        const auto end = clock::now();
        program += middle - start;
        network += end - middle;
    }
    const double iterations = double(state.iterations());
    const double program_us = program.count() * 1e6 / iterations, network_us = network.count() * 1e6 / iterations;
    state.counters["program_us_per_frame"] = program_us;
    state.counters["budget_us_240hz"] = BENCH_BUDGET_US;
    state.counters["program_to_budget"] = program_us / BENCH_BUDGET_US;
    state.counters["network_us_per_frame"] = network_us;
    state.counters["program_to_network"] = program_us / network_us;
    // Each entity must add exactly 1: ten iterations have to total 40960, or the timing would
    // cover a smaller scene.
    if (added != BENCH_ENTITIES * int(iterations))
        state.SkipWithError("program entities were left out of the scene");
    // Ends the program so that the next call of this function can start a fresh one.
    CL_VM_Shutdown();
}

// The library's own time covers both halves of an iteration; the counters tell them apart.
BENCHMARK(BM_ClientProgramScene)->Unit(benchmark::kMicrosecond);

} // namespace
