// Entities of a script VM: allocation and reuse in time, freeing, growth of the
// store, the checked entity number, definition lookups, value texts and the
// entity printer.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <string>

#include "core/cmd.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/progs_assembler.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_exec.h"
#include "vm/prvm_string.h"

namespace {

// Serves as the program's error callback: it formats the message and leaves by throwing, so an
// engine error unwinds to the test, where Capture_HostError hands back its text. It must never
// return, since code after an error call counts on not being reached.
[[gnu::noreturn, gnu::format(printf, 1, 2)]] void TestError(const char *fmt, ...)
{
    char text[16384];
    va_list args;
    va_start(args, fmt);
    Str_VSNPrintf(text, sizeof(text), fmt, args);
    // Has to come before the throw, which leaves the function at once.
    va_end(args);
    throw host_error_t{text};
}

// Callback counts, and the capacity each increase callback saw.
struct callback_log_t {
    // How often each callback ran.
    int begin = 0, end = 0, init = 0, freed = 0;
    int capacity_at_begin = 0, capacity_at_end = 0;
};
// Global because the callbacks in SetUp are lambdas without captures and have nowhere else to
// write. It outlives a test, so SetUp clears it.
callback_log_t calls;

// Entities 1 and 2 are set aside after the world, entity 0, so the first one allocated is number
// 3.
constexpr int RESERVED = 2;
// Small, so that a few allocations fill the store and make it grow.
constexpr int CAPACITY = 8;
// Lies between one growth step and two: 8 + 256 = 264 fits, while 264 + 256 = 520 has to be cut to
// 300.
constexpr int LIMIT = 300;
constexpr double LOADTIME = 100;

// A server program with fields of every kind, loaded into the server record.
class PRVMEntityTest : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    // Offsets handed out by the assembler. The tests index an entity's cells with them instead of
    // relying on fixed numbers.
    int health = 0, origin = 0, origin_x = 0, enemy = 0, netname = 0, think = 0, goal = 0, longname = 0;
    int self = 0, main_function = 0, text = 0;
    // 300 characters, longer than the 256 the printer shows of a name.
    std::string longfield = "f" + std::string(299, 'n');

    void SetUp() override
    {
        // Memory comes first, since the pool allocated further down depends on it.
        Memory_Init();
        Cmd_Init();
        Cmd_InitCommands();
        PRVM_Init();
        // Printed text is compared to the letter, so colour translation must not alter it.
        sys_colortranslation.integer = 0;
        calls = {};

        progs_assembler_t p;
        self = p.global("self", ev_entity);
        health = p.field("health", ev_float);
        origin = p.field("origin", ev_vector);
        origin_x = p.field("origin_x", ev_float);
        enemy = p.field("enemy", ev_entity);
        netname = p.field("netname", ev_string);
        think = p.field("think", ev_function);
        goal = p.field("goal", ev_field);
        longname = p.field(longfield, ev_float);
        // Holds each character the saved form has to escape: a quote, a line feed, a carriage
        // return and a backslash.
        text = p.string("a\"b\nc\rd\\e");
        main_function = p.function("main", {}, {}, {progs_asm_statement_t{}});   // one DONE
        const progs_file_t file = p.build();

        // The limits and callbacks below are set between this and PRVM_LoadProgs, so that the load
        // already runs with them.
        PRVM_Prog_Init(prog);
        prog->name = "server";
        prog->progs_mempool = Mem_AllocPool("server progs", 0, nullptr);
        prog->reserved_edicts = RESERVED;
        prog->entity_capacity = CAPACITY;
        prog->limit_edicts = LIMIT;
        // Bytes of private data per entity. The growth test uses it as the step from one private
        // record to the next.
        prog->edict_private_size = 64;
        // The two increase callbacks record the capacity they see, so a test can tell that one
        // runs before the store grows and the other after.
        prog->begin_increase_edicts = [](prvm_prog_t *vm) {
            calls.begin++;
            calls.capacity_at_begin = vm->entity_capacity;
        };
        prog->end_increase_edicts = [](prvm_prog_t *vm) {
            calls.end++;
            calls.capacity_at_end = vm->entity_capacity;
        };
        prog->init_edict = [](prvm_prog_t *, prvm_edict_t *) { calls.init++; };
        prog->free_edict = [](prvm_prog_t *, prvm_edict_t *) { calls.freed++; };
        prog->init_cmd = [](prvm_prog_t *) {};
        prog->reset_cmd = [](prvm_prog_t *) {};
        prog->error_callback = TestError;
        // A required field the program defines already, and one it lacks.
        const prvm_required_field_t required[] = {{ev_float, "health"}, {ev_float, "armor"}};
        // The clock is set before the load, so the program counts as started at 100 s.
        host.realtime = LOADTIME;
        PRVM_LoadProgs(prog, "test.dat", file.bytes.data(), file.bytes.size(), 0, nullptr, 2, required, 0, nullptr);
    }

    int Number(const prvm_edict_t *edict) const { return PRVM_NUM_FOR_EDICT(prog, edict); }
};

// One reuse question: an entity is freed at one time and a new one wanted at another, in seconds
// of host.realtime. sameframe is the text for the cvar, loading says whether an entity text is
// being spawned, and reused is the expected answer.
struct reuse_case_t {
    const char *why;
    double starttime, freed, now;
    const char *sameframe;
    bool loading;
    bool reused;
};

// Frees the entity allocated at c.freed and asks for one at c.now.
void CheckReuse(prvm_prog_t *prog, const reuse_case_t &c)
{
    SCOPED_TRACE(c.why);
    Cvar_SetQuick(&prvm_reuseedicts_neverinsameframe, c.sameframe);
    prog->starttime = c.starttime;
    // Forgets the entities of earlier rows. Numbers 0 to 2 stay in use, so the next allocation
    // gets 3 whatever the previous row left behind.
    prog->num_edicts = RESERVED + 1;
    host.realtime = c.freed;
    prvm_edict_t *edict = PRVM_ED_Alloc(prog);
    ASSERT_EQ(PRVM_NUM_FOR_EDICT(prog, edict), RESERVED + 1);
    PRVM_ED_Free(prog, edict);
    EXPECT_EQ(edict->priv->freetime, c.freed);
    host.realtime = c.now;
    // Equal to the current time while an entity text spawns; -1 matches no time used in these
    // rows.
    prvm_edictload_time = c.loading ? c.now : -1;
    prvm_edict_t *again = PRVM_ED_Alloc(prog);
    EXPECT_EQ(again == edict, c.reused);
    // A refused entity stays free under number 3, and the new one takes 4.
    EXPECT_EQ(PRVM_NUM_FOR_EDICT(prog, again), c.reused ? RESERVED + 1 : RESERVED + 2);
    EXPECT_EQ(again->priv->free, 0);
    // Allocation stamps this time too, not only freeing.
    EXPECT_EQ(again->priv->freetime, c.now);
}

// Start-up lasts until 102 s, so 100.5 lies inside it and 103 outside. During start-up only the
// 0.1 s guard holds: 0.0625 s is too soon and 0.125 s is enough. Later the gap must be more than
// one second, so exactly 1 is refused. While an entity text spawns, neither wait applies.
TEST_F(PRVMEntityTest, ReuseDependsOnFreeTimeFrameAndStartup)
{
    // The program loaded at 100 s; prvm_reuseedicts_startuptime is 2.
    const reuse_case_t cases[] = {
        {"same frame", LOADTIME, 100.5, 100.5, "1", false, false},
        {"same frame, guard off", LOADTIME, 100.5, 100.5, "0", false, true},
        {"inside the 0.1 s guard", LOADTIME, 100.5, 100.5625, "1", false, false},
        {"past the guard, during start-up", LOADTIME, 100.5, 100.625, "1", false, true},
        {"after start-up, under a second", LOADTIME, 103, 103.875, "1", false, false},
        {"after start-up, exactly a second", LOADTIME, 103, 104, "1", false, false},
        {"after start-up, over a second", LOADTIME, 103, 104.25, "1", false, true},
        {"while an entity text spawns", LOADTIME, 103, 103, "1", true, true},
    };
    for (const auto &c : cases)
        CheckReuse(prog, c);
}

// After some weeks of uptime a single-precision time of day is off by more
// than the 0.1 s guard; the free time keeps its fractions.
TEST_F(PRVMEntityTest, ReuseRulesHoldAfterWeeksOfUptime)
{
    // From 2097152 on, neighbouring floats are 0.25 apart. As a float, a free time of 2097152.125
    // would become 2097152, and the same frame would look 0.125 s later, past the guard. Likewise
    // 2097160.1 would become 2097160 and turn a gap of 0.95 s into 1.05 s.
    const reuse_case_t cases[] = {
        {"same frame, during start-up", 2097151, 2097152.125, 2097152.125, "1", false, false},
        {"under a second", 2097151, 2097160.1, 2097161.05, "1", false, false},
        {"over a second", 2097151, 2097160.1, 2097161.15, "1", false, true},
    };
    for (const auto &c : cases)
        CheckReuse(prog, c);
}

TEST_F(PRVMEntityTest, AllocationTakesTheLowestReusableNumber)
{
    host.realtime = 110;
    prvm_edict_t *a = PRVM_ED_Alloc(prog);
    prvm_edict_t *b = PRVM_ED_Alloc(prog);
    prvm_edict_t *c = PRVM_ED_Alloc(prog);
    EXPECT_EQ(Number(a), 3);
    EXPECT_EQ(Number(c), 5);
    // Freed in the order 5, 4, so handing back the entity that was freed first would give c; the
    // lowest number has to win and b comes first.
    PRVM_ED_Free(prog, c);
    PRVM_ED_Free(prog, b);
    // Ten seconds on, well past the one second that reuse needs after start-up.
    host.realtime = 120;
    EXPECT_EQ(PRVM_ED_Alloc(prog), b);
    EXPECT_EQ(PRVM_ED_Alloc(prog), c);
    EXPECT_EQ(Number(PRVM_ED_Alloc(prog)), 6);
    // One more than the highest number in use, which is 6.
    EXPECT_EQ(prog->num_edicts, 7);
}

TEST_F(PRVMEntityTest, FreeingSparesWorldAndReservedAndKeepsFieldsUntilReuse)
{
    host.realtime = 110;
    // Freeing the world or a reserved entity is ignored without an error: the entity stays in use
    // and the free callback does not run.
    for (int n = 0; n <= RESERVED; n++) {
        PRVM_ED_Free(prog, prog->edicts + n);
        EXPECT_EQ(prog->edicts[n].priv->free, 0) << n;
    }
    EXPECT_EQ(calls.freed, 0);

    prvm_edict_t *edict = PRVM_ED_Alloc(prog);
    EXPECT_EQ(calls.init, 1);
    // Survives the free below, so a freed entity can still be read, and is cleared only when the
    // entity is handed out again.
    edict->fields[health].f = 42;
    host.realtime = 111;
    PRVM_ED_Free(prog, edict);
    EXPECT_EQ(calls.freed, 1);
    EXPECT_EQ(edict->priv->free, 1);
    EXPECT_EQ(edict->priv->freetime, 111);
    EXPECT_EQ(edict->fields[health].f, 42);

    // Four seconds after the free, so the entity may be reused and, as the lowest free number,
    // must be.
    host.realtime = 115;
    ASSERT_EQ(PRVM_ED_Alloc(prog), edict);
    EXPECT_EQ(calls.init, 2);
    EXPECT_EQ(edict->fields[health].f, 0);
    EXPECT_EQ(edict->priv->allocation_origin, nullptr);
}

TEST_F(PRVMEntityTest, StoreGrowsBy256UpToTheLimit)
{
    host.realtime = 110;
    prvm_edict_t *first = PRVM_ED_Alloc(prog);
    // Marks two cells of different types, so that a wrong copy during growth would show.
    first->fields[health].f = 7;
    first->fields[enemy].i = 1;
    // Stops with entities 0 to 6 in use, one short of a full store, and nothing has grown yet.
    while (prog->num_edicts < CAPACITY - 1)
        PRVM_ED_Alloc(prog);
    EXPECT_EQ(calls.begin, 0);

    prvm_edict_t *last = PRVM_ED_Alloc(prog);        // number CAPACITY - 1 fills the store
    EXPECT_EQ(Number(last), CAPACITY - 1);
    // Growth comes as soon as the store is full, not when the next entity is asked for: number 7
    // makes eight in use, which equals the capacity.
    EXPECT_EQ(calls.begin, 1);
    EXPECT_EQ(calls.end, 1);
    EXPECT_EQ(calls.capacity_at_begin, CAPACITY);
    EXPECT_EQ(calls.capacity_at_end, CAPACITY + 256);
    EXPECT_EQ(prog->entity_capacity, CAPACITY + 256);
    EXPECT_EQ(prog->field_store_words, prog->entity_fields * prog->entity_capacity);
    // Handles stay put and follow the moved cells; old values are kept, new cells are zero.
    EXPECT_EQ(first, prog->edicts + RESERVED + 1);
    EXPECT_EQ(first->fields[health].f, 7);
    EXPECT_EQ(first->fields[enemy].i, 1);
    // Each handle must point into the moved stores at its own number times the size of one entity,
    // including handles that are not in use yet.
    for (int k = 0; k < prog->entity_capacity; k++) {
        ASSERT_EQ(prog->edicts[k].fields, prog->field_store + k * prog->entity_fields) << k;
        ASSERT_EQ(static_cast<void *>(prog->edicts[k].priv),
                  static_cast<void *>(prog->edict_private + k * prog->edict_private_size))
            << k;
    }
    // Entity 18 did not exist before the growth, so its cells must have been cleared.
    EXPECT_EQ(prog->edicts[CAPACITY + 10].fields[health].i, 0);

    while (prog->num_edicts < LIMIT)
        PRVM_ED_Alloc(prog);
    // The second step starts when 264 entities are in use and is cut to the limit.
    EXPECT_EQ(prog->entity_capacity, LIMIT);
    EXPECT_EQ(calls.begin, 2);
    // At the limit, growing does nothing and runs no callback, so the count stays at 2.
    PRVM_ED_GrowEdicts(prog);
    EXPECT_EQ(calls.begin, 2);
    // All 300 are in use and none was freed, so the allocation has to end in an error that names
    // the program.
    EXPECT_EQ(Capture_HostError([&] { PRVM_ED_Alloc(prog); }), "server: PRVM_ED_Alloc: no free edicts");
}

// Seen as unsigned, -1 is 4294967295, so one comparison with the capacity turns away negative
// numbers as well. The bound is the capacity and not the count in use: number 7 is valid though
// only 0 to 2 are in use.
TEST_F(PRVMEntityTest, EdictNumChecksTheNumberAsUnsigned)
{
    const struct {
        int n;
        bool valid;
    } cases[] = {{0, true}, {CAPACITY - 1, true}, {CAPACITY, false}, {-1, false}, {INT_MIN, false}};
    // The message names the source line of the caller, so below, __LINE__ and the call that fails
    // must stay together on one line.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.n);
        if (c.valid) {
            EXPECT_EQ(PRVM_EDICT_NUM(prog, c.n), prog->edicts + c.n);
            continue;
        }
        // clang-format off
        const int line = __LINE__; const std::string message = Capture_HostError([&] { PRVM_EDICT_NUM(prog, c.n); });
        // clang-format on
        EXPECT_EQ(message, "PRVM_EDICT_NUM: server: bad number " + std::to_string(c.n) + " (called at " + __FILE__ +
                               ":" + std::to_string(line) + ")");
    }
}

TEST_F(PRVMEntityTest, LookupsFindTheFirstDefinitionOfAName)
{
    const int armor = prog->entity_fields - 1;     // appended by the loader after the program's fields
    // The expected offsets, with -1 for a name that is not there. For functions 0 means none, and
    // for globals -2 asks only for some offset past the reserved cells.
    const struct {
        const char *name;
        int field, global, function;
    } cases[] = {
        {"health", health, -2, 0},                 // -2: a global exists, holding the field's offset
        {"armor", armor, -1, 0},
        {"self", -1, self, 0},
        {"main", -1, -2, main_function},
        {"Health", -1, -1, 0},
        {"", 0, 0, 0},                             // the empty first definitions; function 0 is null
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PRVM_ED_FindFieldOffset(prog, c.name), c.field);
        EXPECT_EQ(PRVM_ED_FindField(prog, c.name) != nullptr, c.field >= 0);
        EXPECT_EQ(PRVM_ED_FindFunctionNumber(prog, c.name), c.function);
        // The empty name finds function 0 itself, so the pointer is not null although the number
        // is 0; the number alone cannot tell that from a missing function.
        EXPECT_EQ(PRVM_ED_FindFunction(prog, c.name) != nullptr, c.function > 0 || !*c.name);
        const int global = PRVM_ED_FindGlobalOffset(prog, c.name);
        EXPECT_EQ(PRVM_ED_FindGlobal(prog, c.name) != nullptr, global >= 0);
        if (c.global == -2)
            EXPECT_GE(global, RESERVED_OFS);
        else
            EXPECT_EQ(global, c.global);
    }
    // A field also has a global of the same name, whose value is the field's offset.
    EXPECT_EQ(prog->globals[PRVM_ED_FindGlobalOffset(prog, "health")].i, health);
    EXPECT_EQ(PRVM_ED_FindFunction(prog, "main"), prog->functions + main_function);
    EXPECT_EQ(PRVM_ED_FieldAtOffset(prog, origin), PRVM_ED_FindField(prog, "origin"));
    // No field lies at that offset, and the answer is null rather than an error.
    EXPECT_EQ(PRVM_ED_FieldAtOffset(prog, 999), nullptr);
    // The program's own health hides the required one appended after it.
    int definitions = 0;
    for (int i = 0; i < prog->numfielddefs; i++)
        definitions += std::string(PRVM_GetString(prog, prog->fielddefs[i].s_name)) == "health";
    EXPECT_EQ(definitions, 2);
}

TEST_F(PRVMEntityTest, ValuesAsPrintedAndAsSaved)
{
    // Printed text is for reading and saved text for loading back. Nine digits are enough to
    // restore a float exactly, hence 0.100000001 for 0.1. Saved vectors lose their quotes,
    // entities keep only the number even when it is out of range, and strings get escapes. The
    // DEF_SAVEGLOBAL bit is ignored when the type is chosen.
    const struct {
        int type;
        prvm_cell_t cells[3];
        const char *printed, *saved;
    } cases[] = {
        {ev_void, {}, "void", "void"},
        {ev_string, {{.i = text}}, "a\"b\nc\rd\\e", "a\\\"b\\nc\\rd\\\\e"},
        {ev_float, {{.f = 0.1f}}, "0.100000001", "0.100000001"},
        {ev_float | DEF_SAVEGLOBAL, {{.f = 3}}, "3", "3"},
        {ev_vector, {{.f = 1}, {.f = 2.5f}, {.f = -3}}, "'1 2.5 -3'", "1 2.5 -3"},
        {ev_entity, {{.i = 2}}, "entity 2", "2"},
        {ev_entity, {{.i = CAPACITY}}, "entity 8 (invalid!)", "8"},
        {ev_entity, {{.i = -1}}, "entity -1 (invalid!)", "-1"},
        {ev_field, {{.i = 0}}, ".", "."},
        {ev_field, {{.i = 1}}, ".origin", ".origin"},
        {ev_field, {{.i = 999}}, "bad field 999", "bad field 999"},
        {ev_function, {{.i = 1}}, "main()", "main"},
        {ev_function, {{.i = 2}}, "bad function 2", "bad function 2"},
        {ev_function, {{.i = -1}}, "bad function -1", "bad function -1"},
        {ev_pointer, {{.i = 5}}, "pointer", "bad type 7"},
        {9, {}, "bad type 9", "bad type 9"},
    };
    // The rows above write offset 1 and function 1 as plain numbers, so the test stops if the
    // assembler places them elsewhere.
    ASSERT_EQ(origin, 1);
    ASSERT_EQ(main_function, 1);
    char buffer[PRVM_VALUESTRING_SIZE];
    for (const auto &c : cases) {
        SCOPED_TRACE(c.printed);
        EXPECT_STREQ(PRVM_ValueString(prog, c.type, c.cells, buffer, sizeof(buffer)), c.printed);
        EXPECT_STREQ(PRVM_SaveValueString(prog, c.type, c.cells, buffer, sizeof(buffer)), c.saved);
    }
}

// The saved form is ab\" and needs five bytes with its end. A character is written only while
// three bytes are left, enough for an escape and the end. Size 4 therefore stops after ab instead
// of leaving a lone backslash, and size 2 holds nothing, although a would fit.
TEST_F(PRVMEntityTest, SavedTextNeverSplitsAnEscape)
{
    const prvm_cell_t value = {.i = PRVM_SetTempString(prog, "ab\"")};
    const struct {
        std::size_t size;
        const char *saved;
    } cases[] = {{1, ""}, {2, ""}, {3, "a"}, {4, "ab"}, {5, "ab\\\""}, {6, "ab\\\""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        char buffer[8];
        EXPECT_STREQ(PRVM_SaveValueString(prog, ev_string, &value, buffer, c.size), c.saved);
    }
}

TEST_F(PRVMEntityTest, GlobalTextsNameTheDefinitionAtACell)
{
    prog->globals[self].i = 2;
    // This global holds an offset, so its value is shown as the field's name, .origin.
    const int origin_global = PRVM_ED_FindGlobalOffset(prog, "origin");
    char buffer[256];
    EXPECT_STREQ(PRVM_GlobalValueString(prog, self, buffer, sizeof(buffer)), "self (=entity 2)");
    EXPECT_STREQ(PRVM_GlobalValueString(prog, origin_global, buffer, sizeof(buffer)), "origin (=.origin)");
    // No definition covers a parameter cell, so its number takes the place of a name and no value
    // is shown.
    EXPECT_STREQ(PRVM_GlobalValueString(prog, OFS_PARM0, buffer, sizeof(buffer)), "GLOBAL4");
    EXPECT_STREQ(PRVM_GlobalNameString(prog, self, buffer, sizeof(buffer)), "self");
    EXPECT_STREQ(PRVM_GlobalNameString(prog, OFS_RETURN, buffer, sizeof(buffer)), "GLOBAL1");
}

TEST_F(PRVMEntityTest, PrinterShowsNonZeroFieldsButNotComponents)
{
    host.realtime = 110;
    prvm_edict_t *edict = PRVM_ED_Alloc(prog);
    // Longer than the 256 characters shown of a value, so it has to end in dots.
    const std::string longvalue(300, 'v');
    edict->fields[health].f = 5;
    edict->fields[origin_x].f = 7;                 // a component: never printed on its own
    edict->fields[enemy].i = 1;
    edict->fields[netname].i = PRVM_SetTempString(prog, longvalue.c_str());
    edict->fields[think].i = main_function;
    edict->fields[goal].i = origin;
    edict->fields[longname].f = 1;                 // origin stays zero: not printed
    // The name is cut after 256 characters, the f and 255 n, and marked with dots. It is already
    // wider than the 15 columns that short names are padded to, so a single space follows.
    const std::string cut = "f" + std::string(255, 'n') + "...";
    EXPECT_EQ(Capture_Printed([&] { PRVM_ED_Print(prog, edict, nullptr); }),
              "\nserver EDICT 3:\n"
              "health         5\n"
              "enemy          entity 1\n"
              "netname        " + longvalue.substr(0, 256) + "...\n"
              "think          main()\n"
              "goal           .origin\n" +
                  cut + " 1\n");
    // The pattern ignores case: *E* picks health, enemy and netname, while think, goal and the
    // long name contain no e.
    EXPECT_EQ(Capture_Printed([&] { PRVM_ED_PrintNum(prog, 3, "*E*"); }),
              "\nserver EDICT 3:\nhealth         5\nenemy          entity 1\nnetname        " +
                  longvalue.substr(0, 256) + "...\n");
    // The fields still hold their values after the free, yet only the word FREE is printed.
    PRVM_ED_Free(prog, edict);
    EXPECT_EQ(Capture_Printed([&] { PRVM_ED_Print(prog, edict, nullptr); }), "server: FREE\n");
}

TEST_F(PRVMEntityTest, EdictsCommandPrintsEveryEntityOfALoadedProgram)
{
    Cmd_AddConsoleCommand("prvm_edicts", PRVM_ED_PrintEdicts_f, "prints all entities");
    // Runs a line as if typed at the console and hands back what it printed.
    const auto run = [](const char *line) {
        return Capture_Printed([&] { Cmd_ExecuteString(line, CMD_SRC_CONSOLE, false); });
    };
    const std::string usage = "prvm_edicts <program name> <optional field name wildcard>\n";
    // One word too few and one too many both get the usage text.
    EXPECT_EQ(run("prvm_edicts"), usage);
    EXPECT_EQ(run("prvm_edicts server h* extra"), usage);
    EXPECT_EQ(run("prvm_edicts nothing"), "nothing: unknown program name\n");
    // The menu program has a known name but was never loaded, which gives a different message from
    // an unknown name.
    EXPECT_EQ(run("prvm_edicts menu"), "menu: program is not loaded\n");

    prog->edicts[1].fields[health].f = 1;
    // Not zero, but h* leaves it out, so entity 2 prints just its heading. Entities without a
    // matching field are still listed.
    prog->edicts[2].fields[enemy].i = 1;
    EXPECT_EQ(run("prvm_edicts server h*"),
              "server: 3 entities\n"
              "\nserver EDICT 0:\n"
              "\nserver EDICT 1:\nhealth         1\n"
              "\nserver EDICT 2:\n");
}

}  // namespace
