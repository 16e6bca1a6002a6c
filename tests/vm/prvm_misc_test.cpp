// The builtins without a family: turning, state queries, clocks and sound
// queries, entity texts, calls by name, URI texts and addresses, client
// commands from the menu, extended responses, and the trace globals, each
// called with its parameter cells filled as the interpreter leaves them.
#include <gtest/gtest.h>

#include <climits>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "client/client.h"
#include "core/cmd.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/sys_shared.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/process_fixture.h"
#include "fixtures/progs_assembler.h"
#include "fixtures/vm_fixture.h"
#include "models/model_shared.h"
#include "net/netconn.h"
#include "server/server.h"
#include "server/sv_main.h"
#include "sound/cl_video.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_exec.h"
#include "vm/prvm_misc.h"
#include "vm/prvm_string.h"
#include "world/collision.h"

namespace {

// An entity parameter: its number in the integer cell.
struct misc_ent_t {
    int num;
};
using misc_arg_t = std::variant<double, const char *, misc_ent_t>;

int misc_probe_argc = -1;                  // argument count the probe builtin saw
int misc_script_argc = -1;                 // argument count when the script function started

void VMMisc_Probe(prvm_prog_t *prog)
{
    misc_probe_argc = prog->argc;
}

// Slot 1 filled, slot 2 empty, slot 3 callfunction itself; the program also
// names slot 9, past the end.
constexpr prvm_builtin_t misc_builtins[] = {nullptr, VMMisc_Probe, nullptr, VM_callfunction};

// The server VM with the turning fields, the trace globals but trace_inopen,
// a script function foo(x) storing x in got, and builtins probe, hole, far.
class VMMiscTest : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    int angles = 0, ideal_yaw = 0, yaw_speed = 0, idealpitch = 0, pitch_speed = 0;
    int got = 0;
    progs_file_t file;

    void SetUp() override
    {
        Memory_Init();
        Cmd_Init();
        PRVM_Init();
        progs_assembler_t p;
        p.global("self", ev_entity);
        // Else entity spawning would read the scratch cell that trace_inopen writes.
        p.global("require_spawnfunc_prefix", ev_float);
        got = p.global("got", ev_float);
        for (const char *name : {"trace_allsolid", "trace_startsolid", "trace_fraction", "trace_inwater",
                                 "trace_plane_dist", "trace_vxstartcontents", "trace_vxhitcontents",
                                 "trace_vxhitz3surfaceflags"})
            p.global(name, ev_float);
        p.global("trace_endpos", ev_vector);
        p.global("trace_plane_normal", ev_vector);
        p.global("trace_ent", ev_entity);
        p.global("trace_vxhittexturename", ev_string);
        angles = p.field("angles", ev_vector);
        ideal_yaw = p.field("ideal_yaw", ev_float);
        yaw_speed = p.field("yaw_speed", ev_float);
        idealpitch = p.field("idealpitch", ev_float);
        pitch_speed = p.field("pitch_speed", ev_float);
        p.builtin("probe", 1);
        p.builtin("hole", 2);
        p.builtin("far", 9);
        p.builtin("callfunction", 3);
        p.field("classname", ev_string);
        p.function("thing", {}, {}, {{OP_DONE}});
        p.function("foo", {{"x", ev_float}}, {}, {{OP_STORE_F, "x", "got"}, {OP_DONE}});
        const int main_function = p.function("main", {}, {}, {progs_asm_statement_t{}});
        file = p.build();
        VMFixture_Load(prog, file, {.reserved_edicts = 1, .entity_capacity = 8, .limit_edicts = 8},
                       [&](prvm_prog_t *vm) {
            vm->load_edict = [](prvm_prog_t *, prvm_edict_t *) { return 1; };
            vm->execute_program = [](prvm_prog_t *vm, int fnum, const char *message) {
                misc_script_argc = vm->argc;
                SVVM_ExecuteProgram(vm, fnum, message);
            };
        });
        prog->builtins = misc_builtins;
        prog->numbuiltins = int(std::size(misc_builtins));
        prog->current_function = &prog->functions[main_function];
    }

    void TearDown() override
    {
        SV_ClearState();                   // in place: the record is too large for a temporary
        svs = {};
        cls = {};
        current_client = nullptr;
        host.realtime = host.lastrawtime = 0;
        sys_usenoclockbutbenchmark.integer = 0;
        cl_videoplaying = 0;
    }

    void Call(prvm_builtin_t fn, std::initializer_list<misc_arg_t> args)
    {
        int n = 0;
        for (const misc_arg_t &a : args) {
            if (const double *f = std::get_if<double>(&a))
                VM_Parm(prog, n++)->f = float(*f);
            else if (const misc_ent_t *e = std::get_if<misc_ent_t>(&a))
                VM_Parm(prog, n++)->i = e->num;
            else
                VM_Parm(prog, n++)->i = PRVM_SetTempString(prog, std::get<const char *>(a));
        }
        prog->argc = n;
        fn(prog);
    }
    // The warning or fatal message of a call ("" when neither).
    std::string Outcome(prvm_builtin_t fn, std::initializer_list<misc_arg_t> args)
    {
        std::string error;
        const std::string printed = Capture_Printed([&] { error = Capture_HostError([&] { Call(fn, args); }); });
        return error.empty() ? printed : error;
    }
    std::string Text() const { return PRVM_GetString(prog, VM_Return(prog)->i); }
    prvm_cell_t *Global(prvm_knownglobal_t g) const { return prog->globals + prog->globaloffsets[g]; }
};

TEST_F(VMMiscTest, TurningTakesTheShortWayLimitedBySpeed)
{
    const struct {
        float angle, ideal, speed, expected;
    } cases[] = {
        {350, 10, 15, 5},                  // through 0
        {350, 10, 30, 10},
        {10, 350, 15, 355},                // backwards through 0
        {0, 90, 30, 30},
        {90, 0, 30, 60},
        {0, 180, 200, 180},                // exactly opposite: forwards
        {370, 10, 15, 370},                // already there: not reduced
        {-10, 350, 15, -10},
    };
    struct {
        prvm_builtin_t fn;
        int component, *ideal, *speed;
    } turns[] = {{VM_changeyaw, 1, &ideal_yaw, &yaw_speed}, {VM_changepitch, 0, &idealpitch, &pitch_speed}};
    prvm_edict_t *ent = PRVM_ED_Alloc(prog);
    const int num = PRVM_NUM_FOR_EDICT(prog, ent);
    PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i = num;
    for (const auto &turn : turns) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << turn.component << ": " << c.angle << " to " << c.ideal);
            ent->fields[angles + turn.component].f = c.angle;
            ent->fields[angles + 1 - turn.component].f = 7;
            ent->fields[*turn.ideal].f = c.ideal;
            ent->fields[*turn.speed].f = c.speed;
            Call(turn.fn, {misc_ent_t{num}});
            EXPECT_FLOAT_EQ(ent->fields[angles + turn.component].f, c.expected);
            EXPECT_EQ(ent->fields[angles + 1 - turn.component].f, 7);
        }
    }
}

TEST_F(VMMiscTest, TurningRefusesWorldAndFreeEntities)
{
    prvm_edict_t *ent = PRVM_ED_Alloc(prog);
    const int num = PRVM_NUM_FOR_EDICT(prog, ent);
    PRVM_ED_Free(prog, ent);
    PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i = 0;
    EXPECT_EQ(Outcome(VM_changeyaw, {}), "changeyaw: can not modify world entity\n");
    EXPECT_EQ(Outcome(VM_changepitch, {misc_ent_t{0}}), "changepitch: can not modify world entity\n");
    PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i = num;
    EXPECT_EQ(Outcome(VM_changeyaw, {}), "changeyaw: can not modify free entity\n");
    EXPECT_EQ(Outcome(VM_changepitch, {misc_ent_t{num}}), "changepitch: can not modify free entity\n");
    EXPECT_EQ(Outcome(VM_changepitch, {}), "VM_changepitch wrong parameter count 0 (1 expected ) !");
}

TEST_F(VMMiscTest, StateQueries)
{
    sv.active = 1;
    svs.maxclients = 4;
    cls.demoplayback = 1;
    prvm_edict_t *ent = PRVM_ED_Alloc(prog);
    const misc_ent_t num = {PRVM_NUM_FOR_EDICT(prog, ent)};
    const struct {
        const char *name;
        prvm_builtin_t fn;
        std::initializer_list<misc_arg_t> args;
        float expected;
    } cases[] = {
        {"serverstate", VM_serverstate, {}, 1},
        {"clientcount", VM_clientcount, {}, 4},
        {"isdemo", VM_CL_isdemo, {}, 1},
        {"wasfreed of a live entity", VM_wasfreed, {num}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Call(c.fn, c.args);
        EXPECT_EQ(VM_Return(prog)->f, c.expected);
    }
    PRVM_ED_Free(prog, ent);
    Call(VM_wasfreed, {num});
    EXPECT_EQ(VM_Return(prog)->f, 1);
    EXPECT_EQ(Outcome(VM_serverstate, {1.0}), "VM_serverstate wrong parameter count 1 (0 expected ) !");
}

// The connection states map to 0, 1 and 2; an unknown one leaves the cell.
TEST_F(VMMiscTest, ClientStateMapsConnectionStates)
{
    const struct {
        int state;
        float expected;
    } cases[] = {{0, 0}, {CA_DEDICATED, 0}, {CA_DISCONNECTED, 1}, {CA_CONNECTED, 2}, {CA_CONNECTED + 1, 42}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.state);
        cls.state = c.state;
        VM_Return(prog)->f = 42;
        Call(VM_clientstate, {});
        EXPECT_EQ(VM_Return(prog)->f, c.expected);
    }
}

TEST_F(VMMiscTest, ModuleKeepsTheSignOfTheDividendAndSurvivesZero)
{
    const struct {
        double a, b;
        float expected;
    } cases[] = {{-7, 3, -1}, {7, 3, 1}, {7, -3, 1}, {7.9, 2.9, 1}, {5, 0, 0}, {double(INT_MIN), -1, 0},
                 {1e10, 7, 1}};        // beyond int: saturates to INT_MAX, whose remainder is 1
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " % " << c.b);
        Call(VM_module, {c.a, c.b});
        EXPECT_EQ(VM_Return(prog)->f, c.expected);
    }
}

TEST_F(VMMiscTest, UriEscapeAndUnescape)
{
    const struct {
        prvm_builtin_t fn;
        std::initializer_list<misc_arg_t> args;
        const char *expected;
    } cases[] = {
        {VM_uri_escape, {"a b/c"}, "a%20b%2Fc"},
        {VM_uri_escape, {"Az09!'()-._~"}, "Az09!'()-._~"},
        {VM_uri_escape, {"a", "&b", "\xff"}, "a%26b%FF"},
        {VM_uri_unescape, {"a%20b%zz%00c"}, "a b%zzc"},
        {VM_uri_unescape, {"%2f", "%2F%4"}, "//%4"},
        {VM_uri_unescape, {"100%"}, "100%"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        Call(c.fn, c.args);
        EXPECT_EQ(Text(), c.expected);
    }
    // An escape that would pass 16383 characters is left out whole.
    const std::string spaces = "a" + std::string(5461, ' ');
    Call(VM_uri_escape, {spaces.c_str()});
    EXPECT_EQ(Text().size(), 1 + 5460 * 3u);
}

TEST_F(VMMiscTest, NetAddressResolvePrintsThePortOnlyWithADefault)
{
    const struct {
        std::initializer_list<misc_arg_t> args;
        const char *expected;
    } cases[] = {
        {{"1.2.3.4:99"}, "1.2.3.4"},
        {{"1.2.3.4:99", 5.0}, "1.2.3.4:99"},
        {{"1.2.3.4", 26000.0}, "1.2.3.4:26000"},
        {{"[::1]:7", 1.0}, "[0:0:0:0:0:0:0:1]:7"},   // eight groups, no zero compression
        {{"[::1"}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        Call(VM_netaddress_resolve, c.args);
        EXPECT_EQ(Text(), c.expected);
    }
}

TEST_F(VMMiscTest, CallFunctionByName)
{
    // A script function sees the parameters before the name, and one fewer.
    Call(VM_callfunction, {5.0, "foo"});
    EXPECT_EQ(prog->globals[got].f, 5);
    EXPECT_EQ(misc_script_argc, 1);
    EXPECT_EQ(prog->argc, 2);
    // A builtin sees the count with the name.
    const double cost = prog->current_function->builtin_cost;
    Call(VM_callfunction, {1.0, 2.0, "probe"});
    EXPECT_EQ(misc_probe_argc, 3);
    EXPECT_EQ(prog->current_function->builtin_cost, cost + 1);

    const struct {
        std::initializer_list<misc_arg_t> args;
        const char *error;
    } failures[] = {
        {{"nope"}, "VM_callfunciton: function nope not found !"},
        {{"hole"}, "No such builtin #2 in server; most likely cause: outdated engine build. Try updating!"},
        {{"far"}, "No such builtin #9 in server; most likely cause: outdated engine build. Try updating!"},
        {{" foo"}, "server: Bad string"},
        {{}, "VM_callfunction wrong parameter count 0 (1 to 8 expected ) !"},
        // Its own target would recurse in the engine without end.
        {{"callfunction"}, "VM_callfunction: server: callfunction cannot call itself\n"},
        {{2.0, "callfunction"}, "VM_callfunction: server: callfunction cannot call itself\n"},
    };
    for (const auto &f : failures) {
        SCOPED_TRACE(f.error);
        EXPECT_EQ(Outcome(VM_callfunction, f.args), f.error);
    }

    const struct {
        const char *name;
        float expected;
    } names[] = {{"foo", 1}, {"probe", 1}, {"nope", 0}};
    for (const auto &n : names) {
        SCOPED_TRACE(n.name);
        Call(VM_isfunction, {n.name});
        EXPECT_EQ(VM_Return(prog)->f, n.expected);
    }
    EXPECT_EQ(Outcome(VM_isfunction, {""}), "server: Bad string");
}

TEST_F(VMMiscTest, ParseEntityDataFillsALiveEntity)
{
    prvm_edict_t *ent = PRVM_ED_Alloc(prog);
    const misc_ent_t num = {PRVM_NUM_FOR_EDICT(prog, ent)};
    Call(VM_parseentitydata, {num, "// note\n{ \"ideal_yaw\" \"45\" }"});
    EXPECT_EQ(ent->fields[ideal_yaw].f, 45);
    EXPECT_EQ(Outcome(VM_parseentitydata, {num, "ideal_yaw 5"}),
              "VM_parseentitydata: server: Couldn't parse entity data:\nideal_yaw 5");
    EXPECT_EQ(Outcome(VM_parseentitydata, {num, ""}), "VM_parseentitydata: server: Couldn't parse entity data:\n");
    PRVM_ED_Free(prog, ent);
    EXPECT_EQ(Outcome(VM_parseentitydata, {num, "{ }"}),
              "VM_parseentitydata: server: Can only set already spawned entities (entity 2 is free)!");
}

TEST_F(VMMiscTest, LoadFromFileRefusesUnsafeNames)
{
    for (const char *name : {"a:b", "a\\b", "a//b", "/etc/passwd", "../x", "a/../b"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Outcome(VM_loadfromfile, {name}),
                  "VM_loadfromfile: server dangerous or non-portable filename \"" + std::string(name) +
                      "\" not allowed. (contains : or \\ or begins with .. or /)\n");
        EXPECT_EQ(VM_Return(prog)->f, -4);
    }
}

// The entity texts of a parameter and of a file spawn through the program.
TEST_F(VMMiscTest, LoadEntitiesFromTextAndFile)
{
    const char *text = "{ \"classname\" \"thing\" \"ideal_yaw\" \"5\" }";
    fs_mempool = Mem_AllocPool("file management", 0, nullptr);
    const temp_dir_t dir;
    dir.Write("maps/a.ent", text);
    FS_AddGameDirectory((dir.path() + "/").c_str());
    const struct {
        prvm_builtin_t fn;
        const char *arg;
        bool spawns;                       // else the file is missing
    } cases[] = {
        {VM_loadentsfromfile, text, true},
        {VM_loadfromfile, "maps/a.ent", true},
        {VM_loadfromfile, "maps/none.ent", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg);
        const int before = prog->num_edicts;
        const std::string printed = Capture_Printed([&] { Call(c.fn, {c.arg}); });
        ASSERT_EQ(prog->num_edicts, before + (c.spawns ? 1 : 0)) << printed;
        if (c.spawns)
            EXPECT_EQ(prog->edicts[before].fields[ideal_yaw].f, 5);
        else
            EXPECT_EQ(VM_Return(prog)->f, -1);
    }
}

// A line from the menu runs as the chosen player's: only commands with a
// client handler run, with current_client set to that slot meanwhile.
server_client_t *misc_seen_client = nullptr;
int misc_console_runs = 0;

TEST_F(VMMiscTest, ClientCommandRunsAsThePlayersLine)
{
    Cmd_AddCommand("vmt_both", [] { ++misc_console_runs; }, [] { misc_seen_client = current_client; }, "");
    Cmd_AddConsoleCommand("vmt_console", [] { ++misc_console_runs; }, "");
    server_client_t clients[2] = {};
    clients[0].active = 1;
    std::snprintf(clients[0].name, sizeof clients[0].name, "ann");
    sv.active = 1;
    svs.maxclients = 2;
    svs.clients = clients;
    current_client = &clients[1];

    EXPECT_EQ(Outcome(VM_clientcommand, {0.0, "vmt_both"}), "");
    EXPECT_EQ(misc_seen_client, &clients[0]);
    EXPECT_EQ(current_client, &clients[1]);
    EXPECT_EQ(Outcome(VM_clientcommand, {0.0, "vmt_console"}), "player \"ann\" tried to vmt_console\n");
    EXPECT_EQ(misc_console_runs, 0);
    EXPECT_EQ(current_client, &clients[1]);

    const std::string refused = "VM_clientcommand: server: invalid client/server is not active !\n";
    for (const double slot : {1.0, 2.0, -1.0})
        EXPECT_EQ(Outcome(VM_clientcommand, {slot, "vmt_both"}), refused) << slot;
    sv.active = 0;
    EXPECT_EQ(Outcome(VM_clientcommand, {0.0, "vmt_both"}), refused);
    EXPECT_EQ(Outcome(VM_clientcommand, {0.0}), "VM_clcommand wrong parameter count 1 (2 expected ) !");
}

TEST_F(VMMiscTest, TraceGlobalsSetAndCleared)
{
    prvm_edict_t *hit = PRVM_ED_Alloc(prog);
    trace_t trace;
    trace.allsolid = 1;
    trace.startsolid = 1;
    trace.inopen = 1;
    trace.inwater = 1;
    trace.fraction = 0.25;
    trace.endpos[0] = 1, trace.endpos[1] = 2, trace.endpos[2] = 3;
    trace.plane.normal[2] = 1;
    trace.plane.dist = 64;
    trace.ent = hit;
    trace.startsupercontents = 2;
    trace.hitsupercontents = 8;
    trace.hitz3surfaceflags = 0x40;
    // trace_inopen is not in the program: reported, the others still written.
    const std::string printed = Capture_Printed([&] { VM_SetTraceGlobals(prog, &trace); });
    EXPECT_NE(printed.find("Invalid fieldoffset"), std::string::npos) << printed;
    const struct {
        prvm_knownglobal_t global;
        float expected;
    } floats[] = {
        {PRVM_GLOBAL_trace_allsolid, 1},         {PRVM_GLOBAL_trace_startsolid, 1},
        {PRVM_GLOBAL_trace_inwater, 1},          {PRVM_GLOBAL_trace_fraction, 0.25f},
        {PRVM_GLOBAL_trace_plane_dist, 64},      {PRVM_GLOBAL_trace_vxstartcontents, 2},
        {PRVM_GLOBAL_trace_vxhitcontents, 8},    {PRVM_GLOBAL_trace_vxhitz3surfaceflags, 64},
    };
    for (const auto &f : floats)
        EXPECT_EQ(Global(f.global)->f, f.expected) << prvm_knownglobal_names[f.global];
    EXPECT_EQ(Global(PRVM_GLOBAL_trace_endpos)[1].f, 2);
    EXPECT_EQ(Global(PRVM_GLOBAL_trace_endpos)[2].f, 3);
    EXPECT_EQ(Global(PRVM_GLOBAL_trace_plane_normal)[2].f, 1);
    EXPECT_EQ(Global(PRVM_GLOBAL_trace_ent)->i, PRVM_NUM_FOR_EDICT(prog, hit));

    Global(PRVM_GLOBAL_trace_vxhittexturename)->i = PRVM_SetTempString(prog, "metal");
    Capture_Printed([&] { VM_ClearTraceGlobals(prog); });
    for (const auto &f : floats)
        EXPECT_EQ(Global(f.global)->f, 0) << prvm_knownglobal_names[f.global];
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(Global(PRVM_GLOBAL_trace_endpos)[k].f, 0);
        EXPECT_EQ(Global(PRVM_GLOBAL_trace_plane_normal)[k].f, 0);
    }
    EXPECT_EQ(Global(PRVM_GLOBAL_trace_ent)->i, 0);
    EXPECT_EQ(Global(PRVM_GLOBAL_trace_vxhittexturename)->i, 0);
}

// Each selector reads its own clock; an unknown one warns and gives realtime.
TEST_F(VMMiscTest, GetTimeSelectsAClock)
{
    sys_usenoclockbutbenchmark.integer = 1;   // a clock that steps 1 microsecond per reading
    host.realtime = 1234.5;
    const double raw = System_RawTime();
    host.lastrawtime = raw - 10;
    const std::string unsupported = "VM_gettime: server: unsupported timer specified, returning realtime\n";
    const struct {
        std::initializer_list<misc_arg_t> args;
        double expected;
        std::string warning;
    } cases[] = {
        {{}, 1234.5, ""},
        {{0.0}, 1234.5, ""},
        {{3.9}, 1234.5, ""},                // truncated to 3
        {{-0.5}, 1234.5, ""},               // truncated to 0
        {{1.0}, raw, ""},
        {{2.0}, 10, ""},                    // time since the frame read the clock
        {{4.0}, -1, ""},                    // no music track plays
        {{5.0}, 1234.5, unsupported},
        {{-1.0}, 1234.5, unsupported},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "expected " << c.expected);
        VM_Return(prog)->f = 42;
        EXPECT_EQ(Outcome(VM_gettime, c.args), c.warning);
        EXPECT_NEAR(VM_Return(prog)->f, c.expected, 1e-3);
    }
    EXPECT_EQ(Outcome(VM_gettime, {1.0, 2.0}), "VM_gettime wrong parameter count 2 (0 to 1 expected ) !");
}

// The server and client programs ask the sound system (a bad channel is
// warned about and still asked); the menu program is refused before its
// parameters are read.
TEST_F(VMMiscTest, GetSoundTimeByProgram)
{
    prvm_prog_t *const server = prog;
    prvm_prog_t *const client = &prvm_prog_list[PRVM_CLIENTPROG];
    prvm_prog_t *const menu = &prvm_prog_list[PRVM_MENUPROG];
    VMFixture_Load(client, file, {.name = "client", .reserved_edicts = 1, .entity_capacity = 8, .limit_edicts = 8});
    VMFixture_Load(menu, file, {.name = "menu", .reserved_edicts = 1, .entity_capacity = 8, .limit_edicts = 8});
    const struct {
        prvm_prog_t *vm;
        int ent;
        double channel;
        const char *outcome;
    } cases[] = {
        {server, 1, 0, ""},
        {server, 1, 128, "VM_getsoundtime: server: bad channel 128\n"},
        {client, 1, -128, ""},
        {client, 1, -129.5, "VM_getsoundtime: client: bad channel -129\n"},
        {menu, 99, 500, "VM_getsoundtime: menu: not supported on this progs\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.vm->name << " channel " << c.channel);
        prog = c.vm;
        VM_Return(prog)->f = 42;
        EXPECT_EQ(Outcome(VM_getsoundtime, {misc_ent_t{c.ent}, c.channel}), c.outcome);
        EXPECT_EQ(VM_Return(prog)->f, -1);  // nothing plays
    }
    prog = server;
    EXPECT_EQ(Outcome(VM_getsoundtime, {misc_ent_t{99}, 0.0}).rfind("PRVM_EDICT_NUM: server: bad number 99", 0), 0u);
    EXPECT_EQ(Outcome(VM_getsoundtime, {misc_ent_t{1}}), "VM_getsoundtime wrong parameter count 1 (2 expected ) !");
}

TEST_F(VMMiscTest, SoundLengthAndVideoPlaying)
{
    VM_Return(prog)->f = 42;
    Call(VM_soundlength, {"sound/misc/talk.wav"});
    EXPECT_EQ(VM_Return(prog)->f, -1);     // no sound loads
    for (const int playing : {0, 1, 7}) {
        cl_videoplaying = playing;
        Call(VM_CL_videoplaying, {});
        EXPECT_EQ(VM_Return(prog)->f, playing ? 1 : 0) << playing;
    }
    EXPECT_EQ(Outcome(VM_soundlength, {}), "VM_soundlength wrong parameter count 0 (1 expected ) !");
    EXPECT_EQ(Outcome(VM_CL_videoplaying, {1.0}), "VM_CL_videoplaying wrong parameter count 1 (0 expected ) !");
}

// Each side's builtin pops its own ring, oldest first, then string offset 0.
TEST_F(VMMiscTest, ExtResponsesPopOldestFirst)
{
    const struct {
        const char *name;
        prvm_builtin_t own, other;
        netconn_extresponses_t *ring;
    } sides[] = {
        {"client", VM_getextresponse, VM_SV_getextresponse, &net_extresponses_client},
        {"server", VM_SV_getextresponse, VM_getextresponse, &net_extresponses_server},
    };
    const char *const texts[] = {"\"1.2.3.4:26000\" first", "second", "third"};
    for (const auto &side : sides) {
        SCOPED_TRACE(side.name);
        for (const char *text : texts)
            NetConn_AppendExtResponse(side.ring, text);
        VM_Return(prog)->i = 42;
        Call(side.other, {});
        EXPECT_EQ(VM_Return(prog)->i, 0);
        for (const char *text : texts) {
            Call(side.own, {});
            EXPECT_EQ(Text(), text);
        }
        VM_Return(prog)->i = 42;
        Call(side.own, {});
        EXPECT_EQ(VM_Return(prog)->i, 0);
        EXPECT_EQ(side.ring->count, 0);
    }
    EXPECT_EQ(Outcome(VM_getextresponse, {1.0}), "VM_argv wrong parameter count 1 (0 expected ) !");
    EXPECT_EQ(Outcome(VM_SV_getextresponse, {1.0}), "VM_argv wrong parameter count 1 (0 expected ) !");
}

// A full ring keeps the newest 16; an entry holds at most 1399 characters and
// only the bytes it was given.
TEST_F(VMMiscTest, ExtResponseRingOverwritesItsOldestAndCutsLongTexts)
{
    netconn_extresponses_t &ring = net_extresponses_client;
    for (int i = 0; i <= NET_EXTRESPONSE_MAX; ++i)
        NetConn_AppendExtResponse(&ring, std::to_string(i));
    EXPECT_EQ(ring.count, NET_EXTRESPONSE_MAX);
    for (int i = 1; i <= NET_EXTRESPONSE_MAX; ++i) {
        Call(VM_getextresponse, {});
        EXPECT_EQ(Text(), std::to_string(i));
    }
    Call(VM_getextresponse, {});
    EXPECT_EQ(VM_Return(prog)->i, 0);

    const std::string longtext(2 * NET_EXTRESPONSE_SIZE, 'x');
    NetConn_AppendExtResponse(&ring, longtext);
    NetConn_AppendExtResponse(&ring, std::string_view("abcdef", 3));
    Call(VM_getextresponse, {});
    EXPECT_EQ(Text(), longtext.substr(0, NET_EXTRESPONSE_SIZE - 1));
    Call(VM_getextresponse, {});
    EXPECT_EQ(Text(), "abc");
}

TEST_F(VMMiscTest, TraceTextureNameIsATemporaryStringOrNone)
{
    texture_t metal;
    std::snprintf(metal.name, sizeof metal.name, "metal/floor1");
    const struct {
        const texture_t *hit;
        const char *expected;              // null: string offset 0
    } cases[] = {{&metal, "metal/floor1"}, {nullptr, nullptr}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected ? c.expected : "none");
        trace_t trace;
        trace.hittexture = c.hit;
        Global(PRVM_GLOBAL_trace_vxhittexturename)->i = 42;
        Capture_Printed([&] { VM_SetTraceGlobals(prog, &trace); });
        const int offset = Global(PRVM_GLOBAL_trace_vxhittexturename)->i;
        if (c.expected)
            EXPECT_EQ(PRVM_GetString(prog, offset), std::string(c.expected));
        else
            EXPECT_EQ(offset, 0);
    }
}

} // namespace
