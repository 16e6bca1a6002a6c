// clvm_cmds_bench.cpp - the client program's world and scene builtins, in one
// run: a program loop of traceline, setorigin and findradius among 1,000
// linked entities in builtin calls per second, beside the server's program
// running the same loop on the same map; and 4,096 program entities with a
// trivial predraw through addentities, in microseconds per frame beside the
// 4.2 ms of a 240 Hz frame.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "client/cl_collision.h"
#include "client/client.h"
#include "client/clvm_cmds_scene.h"
#include "client/csprogs.h"
#include "core/fs.h"
#include "fixtures/client_world.h"
#include "fixtures/csprogs_fixture.h"
#include "fixtures/mesh_fixture.h"
#include "fixtures/svprobe_fixture.h"
#include "render/gl_rmain.h"
#include "server/server.h"
#include "server/sv_main.h"
#include "server/sv_phys.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "world/world.h"

namespace {

// Builds one level whose map is shared by a server program and a client program, fills both with
// the same entities and times the same bytecode loop in each. Both programs come from one set of
// declarations, so a difference in time comes from the two sides' own builtins and world code. The
// second benchmark uses the client program alone and calls the entity-adding builtin straight from
// C++. Nearly everything here works on global engine state, so a scene has to be complete before
// entities are filled in, and has to be gone before the next one is built.
constexpr int BENCH_GRID = 10;             // 10 x 10 x 10 linked entities
constexpr float BENCH_SPACING = 20;
constexpr int BENCH_LOOPS = 1000;          // iterations of the program loop per run
constexpr int BENCH_CALLS = 3;             // builtin calls per iteration
constexpr int BENCH_SCENE_ENTITIES = 4096;
// Microseconds in one frame at 240 frames per second, about 4,167.
constexpr double BENCH_BUDGET_US = 1e6 / 240;

// The same loop in both programs: traceline, setorigin and findradius, and
// a predraw that does nothing.
void BenchCLVM_Declare(progs_assembler_t &p)
{
    // The program itself writes i and more; radius is set from outside by BenchCLVM_Fill.
    for (const char *name : {"i", "more", "radius"})
        p.global(name, ev_float);
    p.global("mover", ev_entity);
    p.global_vector("start", 60, 60, 40);
    p.global_vector("end", 200, 180, 90);
    // Both programs are assembled with these numbers, so each number must mean the same builtin on
    // the client and the server for the comparison to hold.
    p.builtin("setorigin", 2);
    p.builtin("traceline", 16);
    p.builtin("findradius", 22);
    // Each parameter slot is three cells wide, hence the steps of 3 from OFS_PARM0. The test sits
    // at the bottom: i is 1 after the first pass and the jump stops at 1000, giving 1,000 passes
    // and 3,000 builtin calls. setorigin puts the mover at the same point every time, so later
    // passes and later runs meet the same world.
    p.function("loop", {}, {},
               {{OP_STORE_F, p.constant(0), "i"},
                progs_label("again"),
                {OP_STORE_V, "start", OFS_PARM0}, {OP_STORE_V, "end", OFS_PARM0 + 3},
                {OP_STORE_F, p.constant(0), OFS_PARM0 + 6}, {OP_STORE_ENT, "mover", OFS_PARM0 + 9},
                {OP_CALL4, "traceline"},
                {OP_STORE_ENT, "mover", OFS_PARM0}, {OP_STORE_V, "start", OFS_PARM0 + 3}, {OP_CALL2, "setorigin"},
                {OP_STORE_V, "start", OFS_PARM0}, {OP_STORE_F, "radius", OFS_PARM0 + 3}, {OP_CALL2, "findradius"},
                {OP_ADD_F, "i", p.constant(1), "i"},
                {OP_LT, "i", p.constant(float(BENCH_LOOPS)), "more"},
                {OP_IF, "more", "@again"},
                {OP_DONE}});
    p.function("trivialpredraw", {}, {}, {{OP_DONE}});
}

// The server's level on the room and a client program in a client whose
// world is the server's map.
struct bench_clvmscene_t {
    // Members are built in the order they are declared, so the probe must stay first: sv_prog
    // reads from it, and the constructor body needs sv.worldmodel.
    svprobe_t probe{BenchCLVM_Declare};
    prvm_prog_t *sv_prog = probe.prog;
    // Fetched before CL_VM_Init runs; the benchmarks later test loaded through this same pointer.
    prvm_prog_t *cl_prog = CL_VM_Prog();

    bench_clvmscene_t()
    {
        ClientWorld_Start();
        ClientWorld_Connect(PROTOCOL_TOLVAVX);
        // The client gets the server's own model pointer, not a second load, so both sides trace
        // against identical map data.
        cl.worldmodel = sv.worldmodel;
        cl.model_precache[1] = sv.worldmodel;
        // The client's world takes the map's bounds before any entity is linked into it.
        World_SetSize(&cl.world, "", sv.worldmodel->normalmins, sv.worldmodel->normalmaxs, nullptr);
        csprogsfixture_options_t options;
        options.declare = BenchCLVM_Declare;
        const progs_file_t file = CSProgsFixture_Program(options);
        const std::filesystem::path path = std::filesystem::path(fs_writedir).parent_path() / "game" / "csprogs.dat";
        // The stream is a temporary that closes at the end of this statement, so the whole file is
        // on disk before CL_VM_Init is called.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(file.bytes.data()), std::streamsize(file.bytes.size()));
        // The announced checksum and size are computed from the very bytes just written.
        CSProgsFixture_Announce(CSProgsFixture_CRC(file), int(file.bytes.size()));
        CL_VM_Init();
    }
    ~bench_clvmscene_t()
    {
        // This body runs before the members are destroyed, so the client lets go of its program
        // and models while the probe still exists.
        CL_VM_Shutdown();
        ClientWorld_ForgetModels();
    }
    // Teardown acts on global state, so a copy would shut the same client program down twice.
    bench_clvmscene_t(const bench_clvmscene_t &) = delete;
    bench_clvmscene_t &operator=(const bench_clvmscene_t &) = delete;
};

// 1,000 small linked boxes filling the room, and a mover among them.
void BenchCLVM_Fill(prvm_prog_t *prog, void (*link)(prvm_edict_t *))
{
    for (int n = 0; n < BENCH_GRID * BENCH_GRID * BENCH_GRID; n++) {
        prvm_edict_t *ent = PRVM_ED_Alloc(prog);
        PRVM_EdictField(prog, ent, PRVM_FIELD_solid)->f = SOLID_BBOX;
        // The decimal digits of n are the cell: n = 345 gives {5, 4, 3}.
        const int cell[3] = {n % BENCH_GRID, n / BENCH_GRID % BENCH_GRID, n / (BENCH_GRID * BENCH_GRID)};
        for (int k = 0; k < 3; k++) {
            // Cell {5, 4, 3} lands at (128, 108, 40). Across the grid x and y run from 28 to 208
            // in steps of 20, and z from 10 to 100 in steps of 10.
            PRVM_EdictField(prog, ent, PRVM_FIELD_origin)[k].f =
                (k == 2 ? 10 : 28) + BENCH_SPACING * float(cell[k]) * (k == 2 ? 0.5f : 1);
            PRVM_EdictField(prog, ent, PRVM_FIELD_mins)[k].f = -2;
            PRVM_EdictField(prog, ent, PRVM_FIELD_maxs)[k].f = 2;
        }
        // Linking comes last because it files the entity by the origin and bounds set above.
        link(ent);
    }
    prvm_edict_t *mover = PRVM_ED_Alloc(prog);
    // An entity global holds an edict number in its integer member, while radius below is a float.
    prog->globals[PRVM_ED_FindGlobalOffset(prog, "mover")].i = PRVM_NUM_FOR_EDICT(prog, mover);
    prog->globals[PRVM_ED_FindGlobalOffset(prog, "radius")].f = 48;
}

// Timed from outside the program, so the interpreter's own instructions count along with the
// builtins.
double BenchCLVM_RunLoop(prvm_prog_t *prog, int function)
{
    const auto start = std::chrono::steady_clock::now();
    prog->execute_program(prog, function, "loop");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ClientWorldBuiltinsBesideServers(benchmark::State &state)
{
    const auto scene = std::make_unique<bench_clvmscene_t>();
    if (!scene->cl_prog->loaded) {
        state.SkipWithError("the client program did not load");
        return;
    }
    BenchCLVM_Fill(scene->sv_prog, SV_LinkEdict);
    BenchCLVM_Fill(scene->cl_prog, CL_LinkEdict);
    const int sv_loop = PRVM_ED_FindFunctionNumber(scene->sv_prog, "loop");
    const int cl_loop = PRVM_ED_FindFunctionNumber(scene->cl_prog, "loop");
    double client = 0, server = 0;
    for (auto _ : state) {
        // The two sides alternate within each iteration, so a change in machine speed falls on
        // both.
        client += BenchCLVM_RunLoop(scene->cl_prog, cl_loop);
        server += BenchCLVM_RunLoop(scene->sv_prog, sv_loop);
    }
    const double calls = double(state.iterations()) * BENCH_LOOPS * BENCH_CALLS;
    state.counters["client_calls_per_s"] = calls / client;
    state.counters["server_calls_per_s"] = calls / server;
    // Above 1 the client is faster: 2 ms against the server's 3 ms gives 1.5.
    state.counters["client_to_server_rate"] = server / client;
    state.SetLabel("1,000 linked entities; traceline, setorigin, findradius");
}
BENCHMARK(BM_ClientWorldBuiltinsBesideServers)->Unit(benchmark::kMillisecond);

void BM_AddEntitiesWithTrivialPredraw(benchmark::State &state)
{
    const auto scene = std::make_unique<bench_clvmscene_t>();
    prvm_prog_t *prog = scene->cl_prog;
    if (!prog->loaded) {
        state.SkipWithError("the client program did not load");
        return;
    }
    const int model = svprobe_t::Precache("progs/tagged.md3", MeshFixture_JDP3().bytes);
    // The client's table must hold the model at the same index, since modelindex below carries
    // that number.
    cl.model_precache[model] = SV_GetModelByIndex(model);
    const int predraw = PRVM_ED_FindFunctionNumber(prog, "trivialpredraw");
    for (int n = 1; n <= BENCH_SCENE_ENTITIES; n++) {
        prvm_edict_t *e = PRVM_ED_Alloc(prog);
        PRVM_EdictField(prog, e, PRVM_FIELD_modelindex)->f = float(model);
        // Matches the mask of 1 passed to the builtin in the timed loop.
        PRVM_EdictField(prog, e, PRVM_FIELD_drawmask)->f = 1;
        PRVM_EdictField(prog, e, PRVM_FIELD_predraw)->i = predraw;
        prvm_cell_t *origin = PRVM_EdictField(prog, e, PRVM_FIELD_origin);
        // Scatters the entities between -2000 and 1999 on each axis without a random source; n =
        // 1000 gives (1000, -2000, -1000).
        for (int k = 0; k < 3; k++)
            origin[k].f = float((n * (k + 7)) % 4000 - 2000);
        PRVM_EdictField(prog, e, PRVM_FIELD_angles)[1].f = float(n % 360);
    }
    using clock = std::chrono::steady_clock;
    std::chrono::duration<double> elapsed{};
    int added = 0;
    for (auto _ : state) {
        // Emptied before every pass, or the entities would pile up on those of the pass before.
        r_refdef.scene.entity_count = 0;
        r_refdef.scene.frame_entity_count = 0;
        // No program makes this call, so the argument count and the mask are put in place by hand.
        prog->argc = 1;
        VM_Parm(prog, 0)->f = 1;
        const auto start = clock::now();
        VM_CL_R_AddEntities(prog);
        benchmark::ClobberMemory();
        elapsed += clock::now() - start;
        added += r_refdef.scene.entity_count;
    }
    const double us = elapsed.count() * 1e6 / double(state.iterations());
    state.counters["us_per_frame"] = us;
    state.counters["budget_us_240hz"] = BENCH_BUDGET_US;
    state.counters["frame_to_budget"] = us / BENCH_BUDGET_US;
    // A pass that added fewer entities would look fast for doing less work, so a shortfall turns
    // the run into an error.
    if (added < BENCH_SCENE_ENTITIES * int(state.iterations()))
        state.SkipWithError("program entities were left out of the scene");
}
BENCHMARK(BM_AddEntitiesWithTrivialPredraw)->Unit(benchmark::kMicrosecond);

} // namespace
