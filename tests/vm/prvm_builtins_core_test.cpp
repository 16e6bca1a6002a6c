// The shared builtins: error and print, console variables, conversions,
// maths, entity search, the engine commands and the alternative-string lists,
// each called with its parameter cells filled as the interpreter leaves them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core/cmd.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/progs_assembler.h"
#include "fixtures/vm_fixture.h"
#include "models/model_shared.h"
#include "net/netconn.h"
#include "render/gl_rmain.h"
#include "screen/cl_screen.h"
#include "server/server.h"
#include "sound/snd_main.h"
#include "vm/prvm_builtins.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_exec.h"
#include "vm/prvm_string.h"

namespace {

// Returns the command text not yet executed: the bytes from readcount up to cursize. The copy goes
// by length, so it needs no terminator in the buffer, and it consumes nothing, so a test can look
// at the queue repeatedly while it grows.
std::string QueuedCommands()
{
    return std::string(reinterpret_cast<const char *>(cmd_text.data) + cmd_text.readcount,
                       std::size_t(cmd_text.cursize - cmd_text.readcount));
}

using arg_t = vmarg_t;

// The server VM with a program defining the fields and globals the builtins
// read; world and one player slot are reserved.
class VMCoreTest : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    // The fixture works on the server's slot in the global program list, which holds nothing
    // usable until a test calls Install.
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    int main_function = 0;
    // Install fills these from the assembled program. chain stays 0 when the program is built
    // without that field, so tests that use it need the default Install.
    int netname = 0, health = 0, flags = 0, chain = 0, link = 0;   // field offsets
    int after = 0;                                                  // global cell

    void SetUp() override
    {
        Memory_Init();
        Cmd_Init();
        Cmd_InitCommands();
        PRVM_Init();
        sys_colortranslation.integer = 0;
    }

    // gtest runs TearDown even after a failed ASSERT, so a test may set these two globals and
    // leave at any point without the next test starting with an active server or a pending level
    // change.
    void TearDown() override
    {
        sv.active = 0;
        svs.level_change_requested = 0;
    }

    // Builds and loads the program; with_chain false leaves out the chain field.
    void Install(bool with_chain = true, const std::vector<progs_asm_statement_t> &code = {progs_asm_statement_t{}})
    {
        progs_assembler_t p;
        p.global("self", ev_entity);
        p.global("v_forward", ev_vector);
        p.global("v_right", ev_vector);
        p.global("v_up", ev_vector);
        // Written only by the objerror program below, so a value other than zero there shows that
        // statements after the call were executed.
        after = p.global("after", ev_float);
        p.global_string("why", "why");
        netname = p.field("netname", ev_string);
        health = p.field("health", ev_float);
        flags = p.field("flags", ev_float);
        link = p.field("link", ev_entity);
        if (with_chain)
            chain = p.field("chain", ev_entity);
        // The animation and skeleton builtins look these fields up by name. They are plain floats,
        // even those that hold frame numbers or a skeleton index.
        for (const char *name : {"frame", "frame1time", "frame2", "frame2time", "frame3", "frame3time", "frame4",
                                 "frame4time", "lerpfrac", "lerpfrac3", "lerpfrac4", "skeletonindex"})
            p.field(name, ev_float);
        // Gives the assembled code a callable name for entry 11 of the builtin table that is
        // installed after loading.
        p.builtin("objerror", 11, 1);
        main_function = p.function("main", {}, {}, code);
        const progs_file_t file = p.build();
        VMFixture_Load(prog, file, {}, [&](prvm_prog_t *vm) {
            vm->extensionstring = vm_sv_extensions;
            vm->edict_private_size = 1280;       // as the server's records
        });
        // The table is needed for programs that really run, where a call statement finds its
        // builtin by number. Tests that go through Call pass the function pointer and do not
        // depend on it.
        prog->builtins = svvm_builtins.data();
        prog->numbuiltins = svvm_numbuiltins;
        // Builtins are called with no interpreter running, yet they read the current function:
        // error texts name it ("in function main") and the search and spawn builtins add to its
        // builtin_cost. It has to point at a real function before the first Call.
        prog->current_function = &prog->functions[main_function];
    }

    // Runs one builtin directly, with the arguments placed in the parameter cells and counted. The
    // result stays in the return cell, where the accessors below read it, so it must be read
    // before the next Call overwrites it.
    void Call(prvm_builtin_t fn, std::initializer_list<arg_t> args)
    {
        VMFixture_Call(prog, fn, args);
    }

    // Float, Int and Text view the same return cell in three ways; the caller must pick the one
    // that matches the builtin. Text resolves the cell as a string number and copies the
    // characters, so its result outlives later calls.
    float Float() const { return VM_Return(prog)->f; }
    int Int() const { return VM_Return(prog)->i; }
    std::string Text() const { return PRVM_GetString(prog, VM_Return(prog)->i); }
    // Reads three consecutive cells, by default the return value. Passing the offset of a global
    // such as v_forward reads that vector instead.
    std::vector<float> Vector(int cell = OFS_RETURN) const
    {
        return {prog->globals[cell].f, prog->globals[cell + 1].f, prog->globals[cell + 2].f};
    }

    // Entities 2 .. last in use, with the given names (nullptr: unset).
    void Spawn(std::initializer_list<const char *> names)
    {
        for (const char *name : names) {
            // World and the player slot occupy 0 and 1, so on a fresh program the first name goes
            // to entity 2, the next to 3 and so on. The tests rely on this numbering.
            prvm_edict_t *ed = PRVM_ED_Alloc(prog);
            if (name)
                ed->fields[netname].i = PRVM_SetEngineString(prog, name);
        }
    }
    // No check against num_edicts: tests also look at records that were never handed out, such as
    // 5 while only 3 are in use.
    prvm_edict_t *Edict(int n) const { return prog->edicts + n; }
};

TEST_F(VMCoreTest, FatalBuiltinsEndTheGameWithTheirMessage)
{
    Install();
    // A null error means that only the presence of some error is checked, not its wording. The
    // count cases show that the parameter count is tested before any parameter is read, and the
    // cvar name \" x\" is refused for its leading blank.
    const struct {
        const char *name;
        prvm_builtin_t fn;
        std::initializer_list<arg_t> args;
        const char *error;
    } cases[] = {
        {"error", VM_error, {"bad ", "thing"},
         "server: Program error in function main:\nbad thing\nTip: read above for entity information\n"},
        {"break", VM_break, {}, "server: break statement"},
        {"crash", VM_crash, {}, "Crash called by server"},
        {"crash count", VM_crash, {1.0}, "VM_crash wrong parameter count 1 (0 expected ) !"},
        {"centerprint count", VM_centerprint, {}, "VM_centerprint wrong parameter count 0 (1 to 8 expected ) !"},
        {"precache_sound count", VM_precache_sound, {"a", "b"},
         "VM_precache_sound wrong parameter count 2 (1 expected ) !"},
        {"cvar_type names VM_cvar", VM_cvar_type, {}, "VM_cvar wrong parameter count 0 (1 to 8 expected ) !"},
        {"empty cvar name", VM_cvar, {" x"}, "server: Bad string"},
        {"eprint of a bad entity", VM_eprint, {arg_t::Int(99)}, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        // The inner capture catches the host error and yields its text, while the outer one
        // swallows what the builtin prints before failing, so that the loop compares errors only.
        Capture_Printed([&] { error = Capture_HostError([&] { Call(c.fn, c.args); }); });
        if (c.error)
            EXPECT_EQ(error, c.error);
        else
            EXPECT_NE(error, "");
    }
    // The printed report is checked separately from the error text. rfind with position 0 can
    // match only at the start, so this is a prefix test; the entity dump that follows is left
    // unchecked.
    const std::string out = Capture_Printed([&] { Capture_HostError([&] { Call(VM_error, {"oops"}); }); });
    EXPECT_EQ(out.rfind("======server ERROR in main:\noops\n", 0), 0u) << out;
}

// The program goes on after objerror: its next statement still runs.
TEST_F(VMCoreTest, ObjErrorFreesSelfAndReturns)
{
    // The program passes the string \"why\" in the first parameter cell, calls objerror with one
    // argument, then copies self into after. If the call ended the program, after would keep its
    // zero.
    Install(true, {
        {OP_STORE_S, "why", OFS_PARM0},
        {OP_CALL1, "objerror"},
        {OP_STORE_F, "self", "after"},
        {OP_DONE},
    });
    Spawn({"victim"});
    // Entity 2 is the one just spawned, and objerror acts on whatever self names, so this must be
    // set before the program runs.
    PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i = 2;
    std::string error;
    const std::string out = Capture_Printed([&] { error = Capture_HostError([&] { SVVM_ExecuteProgram(prog, main_function, ""); }); });
    EXPECT_EQ(error, "");
    EXPECT_TRUE(Edict(2)->priv->free);
    // The store copies the raw cell, so after holds the integer entity number although it is
    // declared as a float; reading it as a float would not give 2.
    EXPECT_EQ(prog->globals[after].i, 2);
    EXPECT_EQ(out.rfind("======OBJECT ERROR======\n", 0), 0u) << out;
    EXPECT_NE(out.find("server OBJECT ERROR in main:\nwhy\nTip: read above for entity information\n"),
              std::string::npos) << out;
}

TEST_F(VMCoreTest, PrintsAndQueuedCommands)
{
    Install();
    EXPECT_EQ(Capture_Printed([&] { Call(VM_print, {"a", "b\n"}); }), "ab\n");
    // With sv.active at 0 both broadcast and single-client prints warn and send nothing.
    EXPECT_EQ(Capture_Printed([&] { Call(VM_bprint, {"x"}); }), "VM_bprint: game is not server(server) !\n");
    EXPECT_EQ(Capture_Printed([&] { Call(VM_sprint, {0.0, "x"}); }),
              "VM_sprint: server: invalid client or server is not active !\n");
    // Neither builtin executes anything at once; both append to the command buffer. coredump ends
    // its line, while localcmd adds exactly its joined parameters and no line end, which is why
    // the expected text stops after \"hi\".
    Call(VM_coredump, {});
    Call(VM_localcmd, {"echo ", "hi"});
    EXPECT_EQ(QueuedCommands(), "prvm_edicts server\necho hi");
    Call(VM_traceon, {});
    EXPECT_EQ(prog->trace, 1);
    Call(VM_traceoff, {});
    EXPECT_EQ(prog->trace, 0);
}

// The print message reaches the client's reliable message; a slot past the
// count, an inactive one and one without connection get nothing.
TEST_F(VMCoreTest, SprintAppendsThePrintMessageToTheClient)
{
    Install();
    auto conn = std::make_unique<netconn_t>();
    // The message buffer does not own storage: it has to be pointed at the connection's array and
    // given its limit before anything can be appended.
    conn->message.data = conn->messagedata;
    conn->message.maxsize = NET_MAXMESSAGE;
    // Slot 0 is active and connected, slot 1 stays zeroed and so inactive, and slot 2 is active
    // without a connection. With maxclients at 3 this covers each way a client number can fail.
    server_client_t clients[3] = {};
    clients[0].active = 1;
    clients[0].connection = conn.get();
    clients[2].active = 1;                 // a bot: no connection
    sv.active = 1;
    svs.maxclients = 3;
    svs.clients = clients;
    const std::string warning = "VM_sprint: server: invalid client or server is not active !\n";
    // Client 3 equals the count and is therefore the first number out of range. The slot without a
    // connection differs from the others that get nothing: it is skipped without a warning.
    const struct {
        float client;
        const char *printed;
    } cases[] = {{0, ""}, {1, warning.c_str()}, {2, ""}, {3, warning.c_str()}, {-1, warning.c_str()}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.client);
        EXPECT_EQ(Capture_Printed([&] { Call(VM_sprint, {c.client, "hi ", "there"}); }), c.printed);
    }
    // Only the call for client 0 may leave bytes: the message byte 8, the eight joined characters
    // and a terminating zero, 10 in all. Any write for another slot would change cursize.
    const unsigned char expected[] = {8, 'h', 'i', ' ', 't', 'h', 'e', 'r', 'e', 0};
    ASSERT_EQ(conn->message.cursize, int(sizeof(expected)));
    EXPECT_EQ(std::memcmp(conn->messagedata, expected, sizeof(expected)), 0);
    // svs.clients points at an array on this stack frame, so the pointer has to go before the
    // array does.
    svs = {};
}

TEST_F(VMCoreTest, CvarQueriesHideNothingButPrivateTexts)
{
    Install();
    // The three registered variables differ in one flag each, so that a difference in the reported
    // type can be traced to that flag.
    static cvar_t engine_var = {CVAR_SAVE, "tv_engine", "5", "an engine variable"};
    static cvar_t secret_var = {CVAR_PRIVATE, "tv_secret", "hunter2", "a password"};
    static cvar_t fixed_var = {CVAR_READONLY, "tv_fixed", "1", "read-only"};
    Cvar_RegisterVariable(&engine_var);
    Cvar_RegisterVariable(&secret_var);
    Cvar_RegisterVariable(&fixed_var);
    Cvar_Get("tv_made", "2.5", 0, "custom cvar");
    // The type is a sum of bits. tv_made, created by Cvar_Get without flags, shows 1 alone; the
    // registered ones add 8 and 16; CVAR_SAVE adds 2, CVAR_PRIVATE 4 and CVAR_READONLY 32. So
    // tv_engine gives 1 + 2 + 8 + 16 = 27, and 0 means there is no such variable. For the private
    // one the string comes back empty and the default as stars, while type and description stay
    // readable.
    const struct {
        const char *name;
        float value;
        float type;
        const char *string, *defstring, *description;
    } cases[] = {
        {"tv_engine", 5, 1 + 2 + 8 + 16, "5", "5", "an engine variable"},
        {"tv_secret", 0, 1 + 4 + 8 + 16, "", "********", "a password"},
        {"tv_fixed", 1, 1 + 8 + 16 + 32, "1", "1", "read-only"},
        {"tv_made", 2.5, 1, "2.5", "2.5", "custom cvar"},
        {"tv_missing", 0, 0, "", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Call(VM_cvar, {c.name});
        EXPECT_EQ(Float(), c.value);
        Call(VM_cvar_type, {c.name});
        EXPECT_EQ(Float(), c.type);
        Call(VM_cvar_string, {c.name});
        EXPECT_EQ(Text(), c.string);
        Call(VM_cvar_defstring, {c.name});
        EXPECT_EQ(Text(), c.defstring);
        Call(VM_cvar_description, {c.name});
        EXPECT_EQ(Text(), c.description);
    }
    Call(VM_cvar, {"tv_", "engine"});      // the name is the joined parameters
    EXPECT_EQ(Float(), 5);
}

TEST_F(VMCoreTest, CvarSetAndRegisterChangeOnlyWhatTheyMay)
{
    Install();
    static cvar_t fixed_var = {CVAR_READONLY, "tv_fixed", "1", "read-only"};
    Cvar_RegisterVariable(&fixed_var);
    Cvar_Get("tv_made", "1", 0, nullptr);

    // Parameters after the name are joined into the value, so \"4\" and \"2\" store \"42\".
    EXPECT_EQ(Capture_Printed([&] { Call(VM_cvar_set, {"tv_made", "4", "2"}); }), "");
    EXPECT_STREQ(Cvar_FindVar("tv_made")->string, "42");
    EXPECT_EQ(Capture_Printed([&] { Call(VM_cvar_set, {"tv_fixed", "9"}); }), "VM_cvar_set: tv_fixed is read-only\n");
    EXPECT_STREQ(fixed_var.string, "1");
    EXPECT_EQ(Capture_Printed([&] { Call(VM_cvar_set, {"tv_none", "9"}); }), "Cvar_Set: variable tv_none not found\n");

    // The result is 1 only when a variable was created. An existing variable or flags outside 0 to
    // 255 give 0 silently, while a command's name or a malformed one also prints a reason. The
    // rows run on one engine state, and what they left behind is checked after the loop.
    const struct {
        const char *why;
        std::initializer_list<arg_t> args;
        float result;
        const char *printed;
    } cases[] = {
        {"new", {"tv_new", "7", 1.0}, 1, ""},
        {"exists", {"tv_made", "0"}, 0, ""},
        {"flags over 255", {"tv_big", "1", 256.0}, 0, ""},
        {"negative flags", {"tv_neg", "1", -1.0}, 0, ""},
        {"a command", {"echo", "1"}, 0, "VM_registercvar: echo is a command\n"},
        {"empty name", {"", "1"}, 0, "VM_registercvar: invalid variable name\n"},
        {"leading blank", {" tv_blank", "1"}, 0, "VM_registercvar: invalid variable name\n"},
        {"line end", {"tv_a\nquit", "1"}, 0, "VM_registercvar: invalid variable name\n"},
        {"carriage return", {"tv_a\rquit", "1"}, 0, "VM_registercvar: invalid variable name\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(Capture_Printed([&] { Call(VM_registercvar, c.args); }), c.printed);
        EXPECT_EQ(Float(), c.result);
    }
    ASSERT_NE(Cvar_FindVar("tv_new"), nullptr);
    // Only the low eight bits can come from the program, so the comparison masks off whatever the
    // engine adds above them.
    EXPECT_EQ(Cvar_FindVar("tv_new")->flags & 255, CVAR_SAVE);
    // Registering an existing name must not touch its value: the \"0\" from the table is ignored
    // and the \"42\" set earlier remains.
    EXPECT_STREQ(Cvar_FindVar("tv_made")->string, "42");
    EXPECT_EQ(Cvar_FindVar("tv_big"), nullptr);
    EXPECT_EQ(Cvar_FindVar("tv_neg"), nullptr);
    // A result of 0 alone would not prove that nothing was created, so every refused name is
    // looked up as well.
    for (const char *name : {"", " tv_blank", "tv_a\nquit", "tv_a\rquit"})
        EXPECT_EQ(Cvar_FindVar(name), nullptr) << name;
    EXPECT_EQ(Cvar_FindVar("echo"), nullptr);
}

TEST_F(VMCoreTest, ConversionsToText)
{
    Install();
    // ftos prints whole numbers without a fraction and others with six decimals; -0 keeps its
    // sign, and 1e30 shows the exact value of the nearest float. vtos pads each component to five
    // characters with one decimal, so -2.25, an exact tie, becomes \" -2.2\".
    const struct {
        prvm_builtin_t fn;
        std::initializer_list<arg_t> args;
        const char *text;
    } cases[] = {
        {VM_ftos, {3.0}, "3"},
        {VM_ftos, {0.5}, "0.500000"},
        {VM_ftos, {-0.0}, "-0"},
        {VM_ftos, {-1234567.0}, "-1234567"},
        {VM_ftos, {1e30}, "1000000015047466219876688855040"},
        {VM_vtos, {arg_t::Vec(1, -2.25f, 300)}, "'  1.0  -2.2 300.0'"},
        {VM_etos, {arg_t::Int(1)}, "entity 1"},
        {VM_precache_file, {"sound/x.wav"}, "sound/x.wav"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Call(c.fn, c.args);
        EXPECT_EQ(Text(), c.text);
    }
}

TEST_F(VMCoreTest, ConversionsToNumbersAndEntities)
{
    Install();
    Spawn({"a", "b"});
    // Entity 3 is freed but stays below num_edicts, which makes it a different case from 4, which
    // was never handed out. ftoe must turn both into world.
    PRVM_ED_Free(prog, Edict(3));
    // stof joins its parameters before parsing: \"  1\" and \"2.5x\" make \"  12.5x\", which reads
    // as 12.5 with the blanks skipped and the tail ignored. ftoe truncates, so 2.9 names entity 2,
    // and it answers 0 for any number that is not an entity in use, including 3e9, which does not
    // fit an int.
    const struct {
        prvm_builtin_t fn;
        std::initializer_list<arg_t> args;
        prvm_cell_t result;
    } cases[] = {
        {VM_stof, {"  1", "2.5x"}, {.f = 12.5f}},
        {VM_stof, {"x"}, {.f = 0}},
        {VM_itof, {arg_t::Int(-7)}, {.f = -7}},
        {VM_ftoe, {2.9}, {.i = 2}},
        {VM_ftoe, {3.0}, {.i = 0}},        // free
        {VM_ftoe, {4.0}, {.i = 0}},        // never handed out
        {VM_ftoe, {16.0}, {.i = 0}},       // past the capacity
        {VM_ftoe, {-1.0}, {.i = 0}},
        {VM_ftoe, {3e9}, {.i = 0}},
        {VM_etof, {arg_t::Int(2)}, {.f = 2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(&c - cases);
        Call(c.fn, c.args);
        // Comparing the raw bits serves the float and the integer results alike, and is exact for
        // both.
        EXPECT_EQ(VM_Return(prog)->u, c.result.u);
    }
}

TEST_F(VMCoreTest, StrftimeFormatsTheCurrentTime)
{
    Install();
    char year[16];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(year, sizeof(year), "%Y", &utc);
    // The first parameter 0 asks for UTC, matching gmtime_r above. The others are joined into one
    // format, \"%Y-%%\", where the doubled percent sign yields a single one.
    Call(VM_strftime, {0.0, "%Y", "-%%"});
    EXPECT_EQ(Text(), std::string(year) + "-%");
}

TEST_F(VMCoreTest, ScalarMaths)
{
    Install();
    // vectoyaw of (1, 0.5) is 26.57 degrees, cut to 26, and -90 becomes 270. bound takes minimum,
    // value, maximum and tests the minimum first, so 5, 1, 3 gives 5 although that exceeds the
    // maximum. rint rounds halves away from zero; 0.49999997 is the float just below a half, and
    // adding 0.5 to it in float arithmetic would already round up to 1. bitshift drops fraction
    // and sign before shifting: 5.9 becomes 5, shifted to 10, and -8 by -1 gives 4.
    const struct {
        const char *name;
        prvm_builtin_t fn;
        std::initializer_list<arg_t> args;
        float result;
    } cases[] = {
        {"vectoyaw 26.57 truncated", VM_vectoyaw, {arg_t::Vec(1, 0.5f, 0)}, 26},
        {"vectoyaw negative wraps", VM_vectoyaw, {arg_t::Vec(0, -1, 0)}, 270},
        {"vectoyaw straight up", VM_vectoyaw, {arg_t::Vec(0, 0, 5)}, 0},
        {"vlen", VM_vlen, {arg_t::Vec(3, 4, 12)}, 13},
        {"bound below", VM_bound, {5.0, 1.0, 3.0}, 5},
        {"bound above", VM_bound, {1.0, 5.0, 3.0}, 3},
        {"bound inside", VM_bound, {1.0, 2.0, 3.0}, 2},
        {"min", VM_min, {4.0, -2.0, 7.0, -1.0}, -2},
        {"max", VM_max, {4.0, -2.0, 7.0, -1.0}, 7},
        {"rint half up", VM_rint, {2.5}, 3},
        {"rint negative half", VM_rint, {-2.5}, -3},
        {"rint zero", VM_rint, {0.4}, 0},
        {"rint just below a half", VM_rint, {0.49999997}, 0},
        {"rint just above minus a half", VM_rint, {-0.49999997}, 0},
        {"floor", VM_floor, {-1.5}, -2},
        {"ceil", VM_ceil, {-1.5}, -1},
        {"fabs", VM_fabs, {-3.0}, 3},
        {"sqrt", VM_sqrt, {2.25}, 1.5f},
        {"atan2", VM_atan2, {1.0, 1.0}, float(M_PI / 4)},
        {"pow", VM_pow, {2.0, 10.0}, 1024},
        {"cos", VM_cos, {0.0}, 1},
        {"log", VM_log, {1.0}, 0},
        {"bitshift of 0", VM_bitshift, {0.0, 5.0}, 0},
        {"bitshift truncates", VM_bitshift, {5.9, 1.0}, 10},
        {"bitshift right", VM_bitshift, {3.0, -1.0}, 1},
        {"bitshift of a negative", VM_bitshift, {-8.0, -1.0}, 4},
        {"bitshift count mod 32", VM_bitshift, {1.0, 33.0}, 2},
        {"bitshift huge count saturates", VM_bitshift, {1.0, -3e9}, 1},   // -2^31: a count of 0 mod 32
    };
    // EXPECT_FLOAT_EQ allows a few units in the last place and treats -0 as equal to 0. That is
    // why fabs of -0 is checked again by its bits after the loop.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Call(c.fn, c.args);
        EXPECT_FLOAT_EQ(Float(), c.result);
    }
    Call(VM_fabs, {-0.0});
    EXPECT_EQ(VM_Return(prog)->u, 0u);     // the sign bit is cleared
}

TEST_F(VMCoreTest, VectorMathsAndDirectionGlobals)
{
    Install();
    const auto near = [](const std::vector<float> &got, std::vector<float> want) {
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(got[k], want[k], 1e-5) << "component " << k;
    };
    Call(VM_normalize, {arg_t::Vec(0, 3, 4)});
    near(Vector(), {0, 0.6f, 0.8f});
    // A zero vector has no direction; it must come back as zero and not as the result of a
    // division by its length.
    Call(VM_normalize, {arg_t::Vec(0, 0, 0)});
    near(Vector(), {0, 0, 0});
    // Straight up has no defined yaw, so the expected answer is pitch 90 with yaw 0.
    Call(VM_vectoangles, {arg_t::Vec(0, 0, 1)});
    near(Vector(), {90, 0, 0});
    Call(VM_vectoangles, {arg_t::Vec(1, 1, 0)});
    near(Vector(), {0, 45, 0});

    // The three direction vectors are results left in globals, not in the return cell, so they are
    // read through the program's own offsets.
    const int forward = prog->globaloffsets[PRVM_GLOBAL_v_forward];
    const int right = prog->globaloffsets[PRVM_GLOBAL_v_right];
    const int up = prog->globaloffsets[PRVM_GLOBAL_v_up];
    // A yaw of 90 turns forward from +x to +y and right from -y to +x, while up stays +z.
    Call(VM_makevectors, {arg_t::Vec(0, 90, 0)});
    near(Vector(forward), {0, 1, 0});
    near(Vector(right), {1, 0, 0});
    near(Vector(up), {0, 0, 1});
    // The direction is made unit before the other two are derived from it.
    Call(VM_vectorvectors, {arg_t::Vec(0, 5, 0)});
    near(Vector(forward), {0, 1, 0});
    // Many pairs of right and up fit one forward vector, so their exact values are not fixed. Only
    // what any valid pair must satisfy is checked: no component along forward, which is +y, and
    // length 1.
    const std::vector<float> r = Vector(right), u = Vector(up);
    EXPECT_NEAR(r[1], 0, 1e-5);
    EXPECT_NEAR(u[1], 0, 1e-5);
    EXPECT_NEAR(r[0] * r[0] + r[2] * r[2], 1, 1e-5);
    EXPECT_NEAR(u[0] * u[0] + u[2] * u[2], 1, 1e-5);
    Call(VM_vectorvectors, {arg_t::Vec(0, 0, 0)});
    near(Vector(forward), {0, 0, 0});

    // The range of random excludes both ends, and randomvec stays within the unit sphere. The 200
    // draws only sample this; they cannot prove it.
    for (int i = 0; i < 200; ++i) {
        Call(VM_random, {});
        ASSERT_GT(Float(), 0);
        ASSERT_LT(Float(), 1);
        Call(VM_randomvec, {});
        const std::vector<float> v = Vector();
        ASSERT_LE(v[0] * v[0] + v[1] * v[1] + v[2] * v[2], 1.0f);
    }
}

TEST_F(VMCoreTest, SpawnAndRemoveSpareReservedAndFreeEntities)
{
    Install();
    Call(VM_spawn, {});
    EXPECT_EQ(Int(), 2);
    // The rows depend on their order: the first one for entity 2 with no message frees it, and
    // those after it meet a freed entity. With developer at 0 the same refusals happen silently.
    const struct {
        int entity;
        float developer;
        const char *printed;
    } cases[] = {
        {0, 1, "VM_remove: tried to remove the null entity or a reserved entity!\n"},
        {1, 1, "VM_remove: tried to remove the null entity or a reserved entity!\n"},
        {1, 0, ""},
        {2, 1, ""},
        {2, 1, "VM_remove: tried to remove an already freed entity!\n"},
        {2, 0, ""},
        {5, 1, "VM_remove: tried to remove an already freed entity!\n"},   // never handed out
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.entity << " developer " << c.developer);
        developer.integer = int(c.developer);
        EXPECT_EQ(Capture_Printed([&] { Call(VM_remove, {arg_t::Int(c.entity)}); }), c.printed);
        // Only entity 2 may ever become free. Entity 5 is reported as already freed, yet its own
        // flag stays false, because it was never in use.
        EXPECT_EQ(Edict(c.entity)->priv->free, c.entity == 2);
        // Removal marks the record but does not shrink the count, so it stays at 3 throughout:
        // world, the player slot and entity 2.
        EXPECT_EQ(prog->num_edicts, 3);
    }
    developer.integer = 0;
    const double cost = prog->current_function->builtin_cost;
    Call(VM_spawn, {});
    EXPECT_EQ(prog->current_function->builtin_cost, cost + 20);
}

TEST_F(VMCoreTest, FindWalksEntitiesInUseInNumberOrder)
{
    Install();
    // Entity 3 gets no name, and 5 is freed just below, which gives the searches an empty field
    // and a gap to step over.
    Spawn({"a", nullptr, "b", "a", "a"});  // entities 2 to 6
    PRVM_ED_Free(prog, Edict(5));
    Edict(2)->fields[health].f = 3;
    Edict(4)->fields[health].f = 3;
    Edict(3)->fields[flags].f = 6;
    Edict(6)->fields[flags].f = 1;
    // A search begins at the entity after start, so passing the last result continues it, and 0
    // both starts a search and reports that nothing is left. The flag searches test for a common
    // bit: 6 shares 2 with the value 2, while entity 6's flags of 1 do not.
    const struct {
        const char *why;
        prvm_builtin_t fn;
        int start, field;
        arg_t value;
        int found;
    } cases[] = {
        {"first a", VM_find, 0, netname, "a", 2},
        {"after 2 skips free 5", VM_find, 2, netname, "a", 6},
        {"none after the last", VM_find, 6, netname, "a", 0},
        {"unset field is empty", VM_find, 2, netname, "", 3},
        {"float", VM_findfloat, 2, health, 3.0, 4},
        {"flags share a bit", VM_findflags, 0, flags, 2.0, 3},
        {"flags need a common bit", VM_findflags, 3, flags, 2.0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        Call(c.fn, {arg_t::Int(c.start), arg_t::Int(c.field), c.value});
        EXPECT_EQ(Int(), c.found);
    }
    const double cost = prog->current_function->builtin_cost;
    Call(VM_find, {arg_t::Int(0), arg_t::Int(netname), "b"});
    EXPECT_EQ(prog->current_function->builtin_cost, cost + 4);  // 1 to 4 examined

    Call(VM_nextent, {arg_t::Int(4)});
    EXPECT_EQ(Int(), 6);
    Call(VM_nextent, {arg_t::Int(6)});
    EXPECT_EQ(Int(), 0);

    // entity_fields is a count, so it is itself the first invalid offset. The bad offset ends the
    // game before any entity is examined, and the message names the builtin that was called.
    EXPECT_EQ(Capture_HostError([&] { Call(VM_find, {arg_t::Int(0), arg_t::Int(prog->entity_fields), "a"}); }),
              "server: VM_find: bad field offset " + std::to_string(prog->entity_fields));
    EXPECT_EQ(Capture_HostError([&] { Call(VM_findfloat, {arg_t::Int(0), arg_t::Int(-1), 1.0}); }),
              "server: VM_findfloat: bad field offset -1");
}

TEST_F(VMCoreTest, FindChainLinksMatchesBackToWorld)
{
    Install();
    Spawn({"x", "m", "x", "x", "x", "m", "x", "m"});   // m at 3, 7 and 9
    // Each match is linked to the one found before it, so the chain runs backwards: the highest
    // number comes back as the head, 9 leads to 7 and 3, and 0 ends the list.
    Call(VM_findchain, {arg_t::Int(netname), "m"});
    EXPECT_EQ(Int(), 9);
    EXPECT_EQ(Edict(9)->fields[chain].i, 7);
    EXPECT_EQ(Edict(7)->fields[chain].i, 3);
    EXPECT_EQ(Edict(3)->fields[chain].i, 0);

    Edict(4)->fields[health].f = 2;
    Edict(8)->fields[health].f = 2;
    // An optional third parameter names the entity field that receives the links in place of
    // chain.
    Call(VM_findchainfloat, {arg_t::Int(health), 2.0, arg_t::Int(link)});
    EXPECT_EQ(Int(), 8);
    EXPECT_EQ(Edict(8)->fields[link].i, 4);
    EXPECT_EQ(Edict(8)->fields[chain].i, 0);             // the other chain field is left alone

    // 12 has the bits 8 and 4, so it matches the value 4 although the two are not equal.
    Edict(5)->fields[flags].f = 12;
    Call(VM_findchainflags, {arg_t::Int(flags), 4.0});
    EXPECT_EQ(Int(), 5);
    EXPECT_EQ(Edict(5)->fields[chain].i, 0);

    Call(VM_findchain, {arg_t::Int(netname), "none"});
    EXPECT_EQ(Int(), 0);
}

TEST_F(VMCoreTest, FindChainWithoutAChainFieldEndsTheGame)
{
    // With no chain field and no third parameter there is nowhere to store links. All three
    // builtins report this under the name VM_findchain, so one expected text serves them all.
    Install(false);
    const prvm_builtin_t fns[] = {VM_findchain, VM_findchainfloat, VM_findchainflags};
    for (prvm_builtin_t fn : fns) {
        EXPECT_EQ(Capture_HostError([&] { Call(fn, {arg_t::Int(netname), "m"}); }),
                  "VM_findchain: server doesnt have the specified chain field !");
    }
}

// The map name lands in a command line: anything that would end the line or
// the quoted word is refused, with no level change marked.
TEST_F(VMCoreTest, ChangelevelQueuesOneChangeAndRefusesInjection)
{
    Install();
    EXPECT_EQ(Capture_Printed([&] { Call(VM_changelevel, {"f1k2"}); }), "VM_changelevel: game is not server (server)\n");
    EXPECT_EQ(QueuedCommands(), "");
    sv.active = 1;
    // Each name contains at least one of the characters that split command text: a semicolon, a
    // quote, a line feed or a carriage return.
    const char *bad[] = {"f1k2;quit", "f1k2\"; quit", "f1k2\nquit", "f1k2\rquit"};
    for (const char *map : bad) {
        SCOPED_TRACE(map);
        EXPECT_EQ(Capture_Printed([&] { Call(VM_changelevel, {map}); }),
                  "VM_changelevel: refused map name with a command separator or quote (server)\n");
        EXPECT_EQ(QueuedCommands(), "");
        // The mark has to stay clear after a refusal, because a set mark makes later changes do
        // nothing and would block the valid one below.
        EXPECT_EQ(svs.level_change_requested, 0);
    }
    // The first accepted call queues its line and sets level_change_requested. The second sees the
    // mark and queues nothing, so only f1k2 appears.
    Call(VM_changelevel, {"f1k2"});
    Call(VM_changelevel, {"f1k3"});        // a change is pending: nothing
    EXPECT_EQ(QueuedCommands(), "changelevel f1k2\n");
    EXPECT_EQ(svs.level_change_requested, 1);
}

TEST_F(VMCoreTest, LocalSoundSucceedsWithTheSoundSystemOff)
{
    Install();
    Call(VM_localsound, {"misc/menu1.wav"});
    EXPECT_EQ(Float(), 1);
}

TEST_F(VMCoreTest, CenterprintShowsTheJoinedText)
{
    Install();
    Call(VM_centerprint, {"Find ", "the ", "key"});
    EXPECT_STREQ(scr_centerstring, "Find the key");
    // An empty text is not ignored: it replaces the message shown before.
    Call(VM_centerprint, {""});
    EXPECT_STREQ(scr_centerstring, "");
}

// The name comes back either way; only a running sound system tries to load it.
TEST_F(VMCoreTest, PrecacheSoundReturnsTheNameAndWarnsWhenLoadingFails)
{
    Install();
    const struct {
        int initialized;
        const char *printed;
    } cases[] = {
        {0, ""},
        {1, "S_PrecacheSound: cannot load \"misc/talk.wav\": no sound decoder is built yet\n"
            "VM_precache_sound: Failed to load misc/talk.wav for server\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.initialized);
        snd_initialized.integer = c.initialized;
        EXPECT_EQ(Capture_Printed([&] { Call(VM_precache_sound, {"misc/talk.wav"}); }), c.printed);
        EXPECT_EQ(Text(), "misc/talk.wav");
    }
}

TEST_F(VMCoreTest, FrameGroupsComeFromTheAnimationFields)
{
    Install();
    // Frame numbers are cut toward zero, 3.9 to 3 and -1.5 to -1, and the negative one is passed
    // on as it is. The first group has no weight field; it gets what the others leave: 1 - 0.25 -
    // 0.125 - 0.5 = 0.125. All these weights are exact in binary, so plain equality works.
    const struct {
        const char *field;
        float value;
    } fields[] = {
        {"frame", 3.9f}, {"frame1time", 2}, {"frame2", -1.5f}, {"frame2time", 4}, {"lerpfrac", 0.25f},
        {"frame3", 7}, {"frame3time", 6}, {"lerpfrac3", 0.125f}, {"frame4", 1}, {"frame4time", 8},
        {"lerpfrac4", 0.5f},
    };
    for (const auto &f : fields)
        Edict(1)->fields[PRVM_ED_FindFieldOffset(prog, f.field)].f = f.value;
    framegroupblend_t groups[MAX_FRAMEGROUPBLENDS];
    VM_GenerateFrameGroupBlend(prog, groups, Edict(1));
    const framegroupblend_t expected[] = {{3, 0.125f, 2}, {-1, 0.25f, 4}, {7, 0.125f, 6}, {1, 0.5f, 8}};
    for (int g = 0; g < MAX_FRAMEGROUPBLENDS; g++) {
        SCOPED_TRACE(g);
        EXPECT_EQ(groups[g].frame, expected[g].frame);
        EXPECT_EQ(groups[g].lerp, expected[g].lerp);
        EXPECT_EQ(groups[g].start, expected[g].start);
    }
}

// The used entries of a blend as "frame:weight" words.
std::string BlendShown(const frameblend_t (&blend)[MAX_FRAMEBLENDS])
{
    // Entries without a positive weight count as unused and are left out. std::to_string gives six
    // decimals, the form the expected texts use, and the order of entries is kept, so the tests
    // fix that order too.
    std::string shown;
    for (const frameblend_t &entry : blend)
        if (entry.lerp > 0)
            shown += (shown.empty() ? "" : " ") + std::to_string(entry.subframe) + ":" + std::to_string(entry.lerp);
    return shown;
}

// A model of three scenes: a still one at frame 5, a looping run 10-13 and a
// run 20-23 that stops, both at 10 frames per second.
TEST(VMFrameBlend, ScenesTurnIntoWeightedFrames)
{
    // Blending needs no program, so these tests use plain TEST and hold the engine guard
    // themselves. It is declared first and therefore destroyed last.
    const enginestate_guard_t engine_state;
    Memory_Init();
    Cmd_Init();
    Cvar_RegisterVariable(&r_lerpmodels);
    Cvar_RegisterVariable(&r_lerpsprites);
    animscene_t scenes[] = {
        {.firstframe = 5, .framecount = 1, .framerate = 10},
        {.firstframe = 10, .framecount = 4, .loop = 1, .framerate = 10},
        {.firstframe = 20, .framecount = 4, .framerate = 10},
    };
    model_t model = {.name = "test.mdl", .numframes = 3, .animscenes = scenes};
    // Worked example: at 0.25 seconds and 10 frames per second scene 1 stands at 2.5, halfway
    // between frames 12 and 13; its weight 0.75 splits into 0.375 each, and the still scene adds 5
    // with 0.25. At 0.375 the position is 3.75, so 13 keeps a quarter and the rest wraps to 10.
    // Without interpolation the first group with a positive weight plays alone at full weight,
    // showing 12 for 2.5.
    const struct {
        const char *name;
        modtype_t type;
        const char *lerpmodels;
        std::initializer_list<framegroupblend_t> groups;
        double time;
        const char *shown;
    } cases[] = {
        {"between two frames, plus a still scene", mod_invalid, "1", {{1, 0.75f, 0}, {0, 0.25f, 0}}, 0.25,
         "13:0.375000 12:0.375000 5:0.250000"},
        {"a looping scene wraps", mod_invalid, "1", {{1, 1, 0}}, 0.375, "10:0.750000 13:0.250000"},
        {"a stopping scene holds its last frame", mod_invalid, "1", {{2, 1, 0}}, 1, "23:1.000000"},
        {"before its start, its first", mod_invalid, "1", {{2, 1, 2}}, 1, "20:1.000000"},
        {"a tiny fraction snaps to the frame", mod_invalid, "1", {{2, 1, 0}}, 0.2000001, "22:1.000000"},
        {"groups of one frame merge", mod_invalid, "1", {{0, 0.5f, 0}, {0, 0.5f, 0}}, 0, "5:1.000000"},
        {"unweighted groups are skipped", mod_invalid, "1", {{1, 0, 0}, {2, -1, 0}, {0, 1, 0}}, 0,
         "5:1.000000"},
        {"no interpolation: the first weighted group alone", mod_invalid, "0", {{1, 0, 0}, {1, 0.5f, 0}, {2, 0.5f, 0}},
         0.25, "12:1.000000"},
        {"sprites do not interpolate by default", mod_sprite, "1", {{1, 0.5f, 0}, {2, 0.5f, 0}}, 0.25,
         "12:1.000000"},
        {"a frame past the scenes plays the first", mod_invalid, "1", {{3, 1, 0}}, 0, "5:1.000000"},
        {"so does a negative one", mod_invalid, "1", {{-1, 1, 0}}, 0, "5:1.000000"},
        {"a huge time stays inside the scene", mod_invalid, "1", {{2, 1, 0}}, 1e300, "23:1.000000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Cvar_SetQuick(&r_lerpmodels, c.lerpmodels);
        model.type = c.type;
        // Groups a case does not give stay zero, and a zero weight makes them skipped.
        framegroupblend_t groups[MAX_FRAMEGROUPBLENDS] = {};
        std::copy(c.groups.begin(), c.groups.end(), groups);
        frameblend_t blend[MAX_FRAMEBLENDS];
        // Every entry starts with a positive weight, so one that the function fails to overwrite
        // would show up as \"99:9.000000\".
        std::fill_n(blend, MAX_FRAMEBLENDS, frameblend_t{99, 9});
        VM_FrameBlendFromFrameGroupBlend(blend, groups, &model, c.time);
        EXPECT_EQ(BlendShown(blend), c.shown);
    }
    // Without a model there are no scenes to consult: the result is frame 0 at full weight,
    // whatever frame the group asks for.
    framegroupblend_t groups[MAX_FRAMEGROUPBLENDS] = {{2, 1, 0}};
    frameblend_t blend[MAX_FRAMEBLENDS];
    VM_FrameBlendFromFrameGroupBlend(blend, groups, nullptr, 0);
    EXPECT_EQ(BlendShown(blend), "0:1.000000");
}

TEST(VMFrameBlend, AMissingFrameIsReportedWithExtraDeveloperMessages)
{
    const enginestate_guard_t engine_state;
    Memory_Init();
    Cmd_Init();
    developer.integer = 1;
    developer_extra.integer = 1;
    animscene_t scene = {.firstframe = 0, .framecount = 1};
    const model_t model = {.name = "test.mdl", .numframes = 1, .animscenes = &scene};
    const framegroupblend_t groups[MAX_FRAMEGROUPBLENDS] = {{4, 1, 0}};
    frameblend_t blend[MAX_FRAMEBLENDS];
    // The model has the single frame 0, so 4 lies past its end. The message is searched for within
    // the output, which leaves room for other developer prints.
    const std::string out =
        Capture_Printed([&] { VM_FrameBlendFromFrameGroupBlend(blend, groups, &model, 0); });
    EXPECT_NE(out.find("VM_FrameBlendFromFrameGroupBlend: no such frame 4 in model test.mdl\n"), std::string::npos)
        << out;
}

TEST_F(VMCoreTest, AlternativeStringLists)
{
    Install();
    // A list is a run of quoted items in which a backslash protects the next character. An item
    // without its closing quote is not counted. get removes the escapes and gives an empty text
    // past the end. set replaces the item at an index counted from 0, or appends the bare text
    // when there is none. ins puts the new item after the given index, so -1 places it first.
    const struct {
        prvm_builtin_t fn;
        std::initializer_list<arg_t> args;
        const char *text;                  // nullptr: compare the float
        float count;
    } cases[] = {
        {VM_altstr_count, {"'a''b'"}, nullptr, 2},
        {VM_altstr_count, {"'a\\'x''b'"}, nullptr, 2},
        {VM_altstr_count, {"'a''b\\"}, nullptr, 1},
        {VM_altstr_prepare, {"it's 'x'"}, "it\\'s \\'x\\'", 0},
        {VM_altstr_get, {"'a''b'", 1.0}, "b", 0},
        {VM_altstr_get, {"'a''b'", 2.0}, "", 0},
        {VM_altstr_get, {"'a\\'b''c'", 0.0}, "a'b", 0},
        {VM_altstr_get, {"'a\\\\''c'", 1.0}, "c", 0},
        {VM_altstr_set, {"'a''b'", 1.0, "x"}, "'a''x'", 0},
        {VM_altstr_set, {"'a\\'q''b'", 0.0, "x"}, "'x''b'", 0},
        {VM_altstr_set, {"", 0.0, "x"}, "x", 0},
        {VM_altstr_set, {"'a'", 3.0, "x"}, "'a'x", 0},
        {VM_altstr_ins, {"'a''b'", 0.0, "x"}, "'a''x''b'", 0},
        {VM_altstr_ins, {"'a''b'", -1.0, "x"}, "'x''a''b'", 0},
        {VM_altstr_ins, {"'a\\'b'", 0.0, "x"}, "'a'b''x'", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(&c - cases);
        Call(c.fn, c.args);
        if (c.text)
            EXPECT_EQ(Text(), c.text);
        else
            EXPECT_EQ(Float(), c.count);
    }
}

// Quotes are escaped only while the escaped pair still fits.
TEST_F(VMCoreTest, AltStrPrepareCutsAtTheTextLimit)
{
    Install();
    // With L for VM_STRINGTEMP_LENGTH: after L - 3 plain characters the first quote still fits as
    // an escaped pair, which ends the text at L - 1. After L - 2 only one place is left, so the
    // quote is copied without its backslash, again ending at L - 1. The second quote and the b are
    // cut in both cases.
    const struct {
        std::size_t before;                // plain characters ahead of the quotes
        const char *tail;
    } cases[] = {{VM_STRINGTEMP_LENGTH - 3, "\\'"}, {VM_STRINGTEMP_LENGTH - 2, "'"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.before);
        const std::string text = std::string(c.before, 'a') + "''b";
        Call(VM_altstr_prepare, {text.c_str()});
        EXPECT_EQ(Text(), std::string(c.before, 'a') + c.tail);
    }
}

}  // namespace

// The cache copies the bones of the skeleton object skeletonindex names when
// the bone counts match, drops them when they do not, and starts over for a
// new model.
TEST_F(VMCoreTest, SkeletonCacheFollowsSkeletonIndexAndModel)
{
    Install();
    model_t twobones{.num_bones = 2}, threebones{.num_bones = 3}, other{.num_bones = 2};
    mat4_t bones[3];
    // Each bone gets its own number as x translation, so a copied bone can be told from its
    // neighbours and from an unset matrix.
    for (int b = 0; b < 3; ++b) {
        Mat4_SetIdentity(&bones[b]);
        bones[b].m[0][3] = float(b + 1);
    }
    skeleton_t matching{.model = &other, .relativetransforms = bones, .num_bones = 2};
    skeleton_t mismatched{.model = &threebones, .relativetransforms = bones, .num_bones = 3};
    // The field value is the slot number plus one, leaving 0 for no skeleton: 5 reaches slot 4 and
    // 6 reaches slot 5.
    prog->skeletons[4] = &matching;
    prog->skeletons[5] = &mismatched;
    Spawn({"posed"});
    prvm_edict_t *ed = Edict(2);
    const auto *anim = reinterpret_cast<const prvm_edict_animprivate_t *>(ed->priv);
    // A reference into the entity's own field, so assigning index in the loop is what a program
    // does when it sets skeletonindex.
    float &index = PRVM_EdictField(prog, ed, PRVM_FIELD_skeletonindex)->f;

    // The rows build on each other, because the cache left by one is what the next update finds.
    // What decides is the bone count, not the model the skeleton was made for: matching belongs to
    // other, yet serves twobones. 5.9 is cut to 5, 32769 lies past the slots, and 7 reaches a slot
    // with nothing in it.
    const struct {
        const char *why;
        float index;
        const model_t *model;
        bool cached;
    } cases[] = {
        {"no skeleton", 0, &twobones, false},
        {"matching bone count", 5, &twobones, true},
        {"same model again", 5, &twobones, true},
        {"other bone count", 6, &twobones, false},
        {"index past the slots", 32769, &twobones, false},
        {"empty slot", 7, &twobones, false},
        {"back to the matching one", 5.9f, &twobones, true},
        {"new model of the same count", 5, &other, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        index = c.index;
        VM_UpdateEdictSkeleton(prog, ed, c.model);
        // The model is remembered even when no bones are cached, so a null skeleton_bones does not
        // mean that the entity was never updated.
        EXPECT_EQ(anim->skeleton_model, c.model);
        // An ASSERT, since the loop below reads through this pointer.
        ASSERT_EQ(anim->skeleton_bones != nullptr, c.cached);
        for (int b = 0; c.cached && b < 2; ++b)
            EXPECT_EQ(anim->skeleton_bones[b].m[0][3], float(b + 1));
    }
    // The skeleton's model reloaded in place with a bone more: neither the
    // object's two bones nor the cache's are read or written as three.
    skeleton_t own{.model = &twobones, .relativetransforms = bones, .num_bones = 2};
    prog->skeletons[4] = &own;
    index = 5;
    VM_UpdateEdictSkeleton(prog, ed, &twobones);
    ASSERT_NE(anim->skeleton_bones, nullptr);
    // The pointer stays the same while the count changes, so comparing model addresses alone would
    // not reveal that the two cached bones no longer fit.
    twobones.num_bones = 3;
    VM_UpdateEdictSkeleton(prog, ed, &twobones);
    EXPECT_EQ(anim->skeleton_bones, nullptr);
    // Removal clears the remembered model as well as the bones, so a later update starts from
    // nothing.
    VM_RemoveEdictSkeleton(prog, ed);
    EXPECT_EQ(anim->skeleton_model, nullptr);
    EXPECT_EQ(anim->skeleton_bones, nullptr);
}
