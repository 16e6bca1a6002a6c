// Strings of a script VM: offsets of every range, temporary strings and their
// buffer, the table of engine and script strings with its lookup by pointer,
// freeing, and the leak report.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/cmd.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/progs_assembler.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_exec.h"
#include "vm/prvm_string.h"

namespace {

// Drives the string half of a script VM through a tiny program built in memory, checking returned
// offsets, printed warnings and fatal error texts. Each test calls Load first, which fills the
// offsets in t and the program record that the Engine and Script helpers then work on. Errors
// raised by the VM arrive here through error_callback and leave as a host_error_t, so a test can
// compare the message and go on. The leak tests build a fixed set of entities and strings on top
// of this and compare the whole report.
[[gnu::noreturn, gnu::format(printf, 1, 2)]] void TestError(const char *fmt, ...)
{
    char text[16384];
    va_list args;
    va_start(args, fmt);
    Str_VSNPrintf(text, sizeof(text), fmt, args);
    va_end(args);
    // The function is declared noreturn, so it has to leave by throwing; the exception unwinds out
    // of the VM call that failed.
    throw host_error_t{text};
}

// With one reserved entity after entity 0, the first PRVM_ED_Alloc returns number 2, which the
// leak scenario relies on.
constexpr int RESERVED = 1;

// Cells and offsets of the test program that the tests set.
struct testprogram_t {
    // Offsets, not pointers: the g_ members index vm->globals, hello is a string offset, and the
    // next line holds indexes into an entity's fields. Load writes them, so they mean nothing
    // before it.
    int g_text, g_ent, g_far, hello;
    int classname, netname, modelindex, target, targetname, enemy, entnum;
    // Index into vm->functions.
    int spawner;
};

class PRVMStringTest : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    testprogram_t t = {};
    // The leak tests point this at another record; Engine, Script and the checks follow it, so it
    // must be switched before they are used on a different VM.
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];

    void SetUp() override
    {
        Memory_Init();
        Cmd_Init();
        Cmd_InitCommands();
        PRVM_Init();
        sys_colortranslation.integer = 0;
    }

    // Loads the program into one of the three records, at 100 s.
    void Load(prvm_prog_t *vm, const char *name)
    {
        progs_assembler_t p;
        t.g_text = p.global("g_text", ev_string);
        t.g_ent = p.global("g_ent", ev_entity);
        t.g_far = p.global("g_far", ev_entity);
        t.hello = p.string("hello");
        t.classname = p.field("classname", ev_string);
        t.netname = p.field("netname", ev_string);
        // Every field the leak test reads, so that none reads the scratch value.
        p.field("solid", ev_float);
        t.modelindex = p.field("modelindex", ev_float);
        p.field("effects", ev_float);
        p.field("think", ev_function);
        p.field("nextthink", ev_float);
        p.field("takedamage", ev_float);
        t.target = p.field("target", ev_string);
        t.targetname = p.field("targetname", ev_string);
        t.enemy = p.field("enemy", ev_entity);
        t.entnum = p.field("entnum", ev_float);
        // Two empty statements, so that EnterScript can place the current statement one past the
        // first and still be inside the function.
        t.spawner = p.function("spawner", {}, {}, {progs_asm_statement_t{}, progs_asm_statement_t{}});
        const progs_file_t file = p.build();

        PRVM_Prog_Init(vm);
        vm->name = name;
        vm->progs_mempool = Mem_AllocPool(name, 0, nullptr);
        vm->reserved_edicts = RESERVED;
        // Room for 16 entities at first, which already covers the twelve (0 to 11) of the leak
        // scenario.
        vm->entity_capacity = 16;
        vm->limit_edicts = 64;
        // The hooks do nothing, but all are set so that the VM has something to call.
        vm->begin_increase_edicts = [](prvm_prog_t *) {};
        vm->end_increase_edicts = [](prvm_prog_t *) {};
        vm->init_edict = [](prvm_prog_t *, prvm_edict_t *) {};
        vm->free_edict = [](prvm_prog_t *, prvm_edict_t *) {};
        vm->init_cmd = [](prvm_prog_t *) {};
        vm->reset_cmd = [](prvm_prog_t *) {};
        vm->error_callback = TestError;
        host.realtime = 100;
        PRVM_LoadProgs(vm, "test.dat", file.bytes.data(), file.bytes.size(), 0, nullptr, 0, nullptr, 0, nullptr);
    }

    // As if a builtin called by the script function "spawner" were running.
    void EnterScript(prvm_prog_t *vm)
    {
        // A call depth of 1 is what makes allocations count as made by a script; tests set it back
        // to 0 to allocate from outside. The function and statement supply the place named in the
        // recorded origin.
        vm->call_depth = 1;
        vm->current_function = vm->functions + t.spawner;
        vm->current_statement = vm->functions[t.spawner].first_statement + 1;
    }

    int Engine(const char *text) { return PRVM_SetEngineString(prog, text); }

    int Script(const char *text)
    {
        char *p = nullptr;
        // The size includes the terminator, which the strcpy below needs.
        const int num = PRVM_AllocString(prog, std::strlen(text) + 1, &p);
        std::strcpy(p, text);
        return num;
    }
};

// The offset space from low to high: negative is invalid, 0 up to stringssize is the program's own
// text, then comes the temporary buffer, and from PRVM_KNOWNSTRINGBASE (1073741824) the table
// slots. Each case probes a border or a bad value.
TEST_F(PRVMStringTest, OffsetsOfEveryRange)
{
    Load(prog, "server");
    static const char engine_text[] = "engine";
    const int temp = PRVM_SetTempString(prog, "temp");
    const int engine = Engine(engine_text);
    const int freed = Script("gone");
    PRVM_FreeString(prog, freed);
    const int size = prog->stringssize;
    // Read after the free: "engine" has slot 0 and "gone" slot 1, and freeing does not lower the
    // count, so it is 2 and base + 2 is the first slot out of range.
    const int slots = prog->knownstrings.numknownstrings;
    // The first temporary string starts at byte 0 of its buffer, so its offset equals stringssize.
    // "temp" takes 5 bytes with its terminator, which is why size + 5 is the first bad temporary
    // offset. The buffer size of 65536 decides which message the cases near size + 65536 get.
    ASSERT_EQ(temp, size);
    ASSERT_EQ(prog->tempstringsbuf.maxsize, 65536);
    const struct {
        int num;
        const char *text;
        std::string warning;
    } cases[] = {
        {-5, "", "PRVM_GetString: Invalid string offset (-5 < 0)\n"},
        {INT_MIN, "", "PRVM_GetString: Invalid string offset (-2147483648 < 0)\n"},
        {0, "", ""},
        {t.hello, "hello", ""},
        {t.hello + 2, "llo", ""},
        {size, "temp", ""},
        {size + 5, "", "PRVM_GetString: Invalid temp-string offset (5 >= 5 prog->tempstringsbuf.cursize)\n"},
        {size + 65536, "", "PRVM_GetString: Invalid temp-string offset (65536 >= 5 prog->tempstringsbuf.cursize)\n"},
        {size + 65537, "",
         "PRVM_GetString: Invalid constant-string offset (" + std::to_string(size + 65537) + " >= " +
             std::to_string(size) + " prog->stringssize)\n"},
        {engine, "engine", ""},
        {freed, "", "PRVM_GetString: Invalid zone-string offset (1 has been freed)\n"},
        {PRVM_KNOWNSTRINGBASE + slots, "", "PRVM_GetString: Invalid zone-string offset (2 >= 2)\n"},
        {INT_MAX, "", "PRVM_GetString: Invalid zone-string offset (1073741823 >= 2)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.num);
        std::string text;
        EXPECT_EQ(Capture_Printed([&] { text = PRVM_GetString(prog, c.num); }), c.warning);
        EXPECT_EQ(text, c.text);
    }
}

TEST_F(PRVMStringTest, TemporaryStringsGrowTheirBufferAndEndWithTheRun)
{
    Load(prog, "server");
    msgbuffer_t &temp = prog->tempstringsbuf;
    const std::string big(100000, 'b');
    const int first = PRVM_SetTempString(prog, big.c_str());
    EXPECT_EQ(temp.maxsize, 131072);           // from nothing: 65536 doubled once
    // Null gives offset 0 and takes no room: the next string below starts right after the first
    // one, at 100001.
    EXPECT_EQ(PRVM_SetTempString(prog, nullptr), 0);

    // Copying a temporary string that the growth moves.
    const int copy = PRVM_SetTempString(prog, PRVM_GetString(prog, first));
    // Two texts of 100001 bytes make 200002, more than 131072, so the buffer doubles again. The
    // source lies in the old block, so the copy is right only if the text survives the move.
    EXPECT_EQ(temp.maxsize, 262144);
    EXPECT_EQ(copy, prog->stringssize + 100001);
    EXPECT_EQ(PRVM_GetString(prog, first), big);
    EXPECT_EQ(PRVM_GetString(prog, copy), big);

    // A run gives back what it made: the empty text still takes its byte.
    const int restore = temp.cursize;
    const int empty = PRVM_SetTempString(prog, "");
    EXPECT_EQ(temp.cursize, restore + 1);
    EXPECT_EQ(std::string(PRVM_GetString(prog, empty)), "");
    const int later = PRVM_SetTempString(prog, "made in the run");
    // Lowering cursize is all it takes to drop the run's strings. The empty text sat at 200002 and
    // the later one at 200003, so with cursize back at 200002 both offsets are out of range.
    temp.cursize = restore;
    std::string text;
    EXPECT_EQ(Capture_Printed([&] { text = PRVM_GetString(prog, later); }),
              "PRVM_GetString: Invalid temp-string offset (200003 >= 200002 prog->tempstringsbuf.cursize)\n");
    EXPECT_EQ(text, "");
    // Strings made before the saved mark stay valid.
    EXPECT_EQ(PRVM_GetString(prog, copy), big);
}

TEST_F(PRVMStringTest, TemporaryBufferRefusesToReach256MB)
{
    Load(prog, "server");
    PRVM_SetTempString(prog, "x");
    msgbuffer_t &temp = prog->tempstringsbuf;
    const int cursize = temp.cursize, maxsize = temp.maxsize;
    // Ten characters and the terminator need 11 bytes, and 268435445 + 11 is exactly 268435456, so
    // reaching the limit is refused as well as passing it.
    temp.cursize = temp.maxsize = 268435456 - 11;  // only the counts: the check comes before any copy
    EXPECT_EQ(Capture_HostError([&] { PRVM_SetTempString(prog, "0123456789"); }),
              "PRVM_SetTempString: ran out of tempstring memory!  (refusing to grow tempstring buffer over 256MB, "
              "cursize 268435445, size 11)\n");
    // The real block is still the small one, so the true counts must return before anything else
    // uses the buffer.
    temp.cursize = cursize;
    temp.maxsize = maxsize;
}

TEST_F(PRVMStringTest, EngineStringsAreFoundByPointer)
{
    Load(prog, "server");
    static const char name[] = "name";
    const int num = Engine(name);
    EXPECT_GE(num, PRVM_KNOWNSTRINGBASE);
    EXPECT_EQ(Engine(name), num);
    // Both sides are char pointers, so this compares addresses: the table hands back the very
    // pointer it was given, not a copy. Registered texts must therefore outlive their slot, hence
    // the static arrays.
    EXPECT_EQ(PRVM_GetString(prog, num), name);
    EXPECT_EQ(Engine(nullptr), 0);
    const int temp = PRVM_SetTempString(prog, "abc");
    // A pointer into the temporary buffer is turned into its temporary offset and takes no slot,
    // so the table still counts one string.
    EXPECT_EQ(Engine(PRVM_GetString(prog, temp) + 1), temp + 1);
    EXPECT_EQ(prog->knownstrings.numknownstrings, 1);
    // The start, the middle and the address just past the constants are all refused.
    for (const char *inside : {prog->strings, prog->strings + t.hello, prog->strings + prog->stringssize})
        EXPECT_EQ(Capture_HostError([&] { Engine(inside); }), "PRVM_SetEngineString: s in prog->strings area");
    EXPECT_EQ(Capture_HostError([&] { PRVM_ChangeEngineString(prog, t.hello, name); }),
              "PRVM_ChangeEngineString: s is not an engine string");
    // Only slot 0 is in use, so num + 1 names a slot past the end of the table.
    EXPECT_EQ(Capture_HostError([&] { PRVM_ChangeEngineString(prog, num + 1, name); }),
              "PRVM_ChangeEngineString: s is not an engine string");
}

TEST_F(PRVMStringTest, LookupAfterRenamesAndFreesGivesTheLowestSlot)
{
    Load(prog, "server");
    static const char a[] = "a", b[] = "b", c[] = "c";
    const int s0 = Engine(a);
    const int s1 = Engine(b);
    const int script = Script("script");
    const int s3 = Engine(c);
    ASSERT_EQ(s1, s0 + 1);
    ASSERT_EQ(s3, s0 + 3);

    // The call returns the text it replaced, here c, and the slot keeps its offset.
    EXPECT_EQ(PRVM_ChangeEngineString(prog, s3, a), c);   // slots 0 and 3 hold a
    EXPECT_EQ(Engine(a), s0);
    EXPECT_EQ(PRVM_ChangeEngineString(prog, s0, b), a);   // now slots 0, 1 hold b; 3 holds a
    EXPECT_EQ(Engine(a), s3);
    EXPECT_EQ(Engine(b), s0);
    // Slots 0, 1 and 3 now hold c, b and a. The lookup had named slot 0 for b, so it must move on
    // to slot 1 instead of keeping the old answer or adding a new slot.
    PRVM_ChangeEngineString(prog, s0, c);
    EXPECT_EQ(Engine(b), s1);
    EXPECT_EQ(Engine(c), s0);
    EXPECT_EQ(PRVM_GetString(prog, s0), c);
    EXPECT_EQ(PRVM_GetString(prog, s1), b);

    // Freeing drops the slot from the lookup; the next new text takes it.
    PRVM_FreeString(prog, script);
    EXPECT_EQ(Capture_Printed([&] { PRVM_GetString(prog, script); }),
              "PRVM_GetString: Invalid zone-string offset (2 has been freed)\n");
    const int reused = Script("again");
    EXPECT_EQ(reused, script);
    PRVM_FreeString(prog, reused);
    static const char d[] = "d";
    // Engine and script strings share one table, so an engine text can take the slot a script
    // string left.
    EXPECT_EQ(Engine(d), script);
    EXPECT_EQ(PRVM_ChangeEngineString(prog, s3, b), a);   // b in slots 1 and 3
    EXPECT_EQ(Engine(b), s1);
    // Slot 1 now holds a and slot 3 holds b: one rename must both drop b's lowest slot and add
    // a's.
    PRVM_ChangeEngineString(prog, s1, a);
    EXPECT_EQ(Engine(b), s3);
    EXPECT_EQ(Engine(a), s1);
}

// The pointer index against a plain scan of the table, over random renames,
// registrations, allocations and frees with many texts sharing slots.
TEST_F(PRVMStringTest, LookupAgreesWithAScanOfTheTable)
{
    Load(prog, "server");
    // The arrays are zero-filled and equal as text, differing only in address, so a lookup that
    // compared contents would return a wrong slot.
    static char texts[24][2];
    // A fixed seed repeats the same sequence, so a failing step number can be reproduced.
    std::mt19937 random(12345);
    std::vector<int> script;
    const prvm_knownstrings_t &table = prog->knownstrings;
    // The reference answer: the first match from slot 0 up is the lowest slot, and -1 means the
    // pointer is not registered.
    const auto scan = [&](const char *p) {
        for (int slot = 0; slot < table.numknownstrings; slot++)
            if (table.texts[slot] == p)
                return PRVM_KNOWNSTRINGBASE + slot;
        return -1;
    };
    for (int step = 0; step < 5000; step++) {
        const char *p = texts[random() % 24];
        switch (random() % 6) {
        case 0:
        case 1: {
            const int expected = scan(p);
            const int num = Engine(p);
            // An unregistered pointer may land in any slot, new or reused, so only a known one has
            // a fixed expected offset.
            if (expected >= 0) {
                ASSERT_EQ(num, expected) << step;
            }
            ASSERT_EQ(table.texts[num - PRVM_KNOWNSTRINGBASE], p) << step;
            break;
        }
        case 2:
            if (table.numknownstrings) {
                const int slot = int(random() % unsigned(table.numknownstrings));
                // Skips freed slots, whose text is null, and script-owned ones, so that only live
                // engine strings are renamed.
                if (table.texts[slot] && !table.owner_flags[slot])
                    PRVM_ChangeEngineString(prog, PRVM_KNOWNSTRINGBASE + slot, p);
            }
            break;
        case 3:
        // Allocations are drawn twice as often as frees, so live script strings pile up and push
        // the table past 128 slots.
        case 4:
            script.push_back(Script("s"));
            break;
        case 5:
            if (!script.empty()) {
                const std::size_t i = random() % script.size();
                PRVM_FreeString(prog, script[i]);
                // Drops the offset from the list, because freeing the same string twice is a fatal
                // error.
                script.erase(script.begin() + std::ptrdiff_t(i));
            }
            break;
        }
        const char *probe = texts[random() % 24];
        // Asks only for registered pointers, since looking up an unknown one would add it and
        // change the table.
        if (const int expected = scan(probe); expected >= 0) {
            ASSERT_EQ(Engine(probe), expected) << step;
        }
    }
    EXPECT_GT(table.numknownstrings, 128);     // the table grew on the way
}

TEST_F(PRVMStringTest, TableGrowsBy128KeepingOffsets)
{
    Load(prog, "server");
    // One text more than the first 128 slots hold; four bytes fit "128" and its terminator.
    static char texts[129][4];
    std::vector<int> offsets;
    for (int i = 0; i < 129; i++) {
        Str_SNPrintf(texts[i], sizeof(texts[i]), "%d", i);
        offsets.push_back(Engine(texts[i]));
        EXPECT_EQ(prog->knownstrings.maxknownstrings, i < 128 ? 128 : 256) << i;
    }
    // A second pass after the growth: offsets handed out before it must still give the same
    // pointers, and the lookup must still find them.
    for (int i = 0; i < 129; i++) {
        EXPECT_EQ(offsets[std::size_t(i)], PRVM_KNOWNSTRINGBASE + i);
        EXPECT_EQ(PRVM_GetString(prog, offsets[std::size_t(i)]), texts[i]);
        EXPECT_EQ(Engine(texts[i]), offsets[std::size_t(i)]);
    }
}

TEST_F(PRVMStringTest, AllocatedStringsAreZeroedAndScriptOwned)
{
    Load(prog, "server");
    // Starts non-null, so the null check below proves that a request for zero bytes clears the
    // pointer as well as returning 0.
    char *p = reinterpret_cast<char *>(1);
    EXPECT_EQ(PRVM_AllocString(prog, 0, &p), 0);
    EXPECT_EQ(p, nullptr);
    const int num = PRVM_AllocString(prog, 8, &p);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, 8), std::string(8, '\0'));
    std::strcpy(p, "filled");
    EXPECT_STREQ(PRVM_GetString(prog, num), "filled");
    EXPECT_EQ(prog->knownstrings.owner_flags[num - PRVM_KNOWNSTRINGBASE], 1);
    EXPECT_EQ(prog->knownstrings.origins, nullptr);   // kept only for the leak test
}

TEST_F(PRVMStringTest, FreeingAnythingButALiveScriptStringIsFatal)
{
    Load(prog, "server");
    static const char engine_text[] = "engine";
    const int engine = Engine(engine_text);
    const int freed = Script("freed");
    PRVM_FreeString(prog, freed);
    const int temp = PRVM_SetTempString(prog, "temp");
    const struct {
        int num;
        std::string error;
    } cases[] = {
        {0, "PRVM_FreeString: attempt to free a NULL string"},
        {t.hello, "PRVM_FreeString: attempt to free a constant string"},
        {freed, "PRVM_FreeString: attempt to free a non-existent or already freed string"},
        {engine, "PRVM_FreeString: attempt to free a string owned by the engine"},
        {-1, "PRVM_FreeString: invalid string offset -1"},
        {temp, "PRVM_FreeString: invalid string offset " + std::to_string(temp)},
        {PRVM_KNOWNSTRINGBASE + 2, "PRVM_FreeString: invalid string offset 1073741826"},
    };
    // A refused free throws instead of ending the test, so one loop can try every case; the check
    // after it shows that the engine string survived its attempt.
    for (const auto &c : cases)
        EXPECT_EQ(Capture_HostError([&] { PRVM_FreeString(prog, c.num); }), c.error) << c.num;
    EXPECT_EQ(PRVM_GetString(prog, engine), engine_text);
}

// Entities 2 to 11 of the leak scenario, allocated by a running script after
// loading unless said otherwise.
class PRVMLeakTest : public PRVMStringTest {
protected:
    int dropped = 0, onfree = 0;               // the two unreferenced strings

    void Scenario(prvm_prog_t *vm, const char *name)
    {
        // The test must be on before the program loads and allocates, because origins are recorded
        // only while it is on and the report needs them.
        Cvar_SetQuick(&prvm_leaktest, "1");
        // "keep" on entity 9 is the beginning of both listed names and must still not match, while
        // "keeper" on entity 8 must be found behind the longer "keeper2".
        Cvar_SetQuick(&prvm_leaktest_ignore_classnames, "keeper2 keeper");
        prog = vm;
        Load(vm, name);
        host.realtime = 110;
        EnterScript(vm);
        prvm_edict_t *e[12] = {};
        for (int n = 2; n < 11; n++)
            e[n] = PRVM_ED_Alloc(vm);
        vm->call_depth = 0;
        // Allocated at call depth 0, so it has no origin and is absent from every report although
        // nothing refers to it.
        e[11] = PRVM_ED_Alloc(vm);
        EnterScript(vm);
        const auto field = [&](int n, int ofs) -> prvm_cell_t & { return e[n]->fields[ofs]; };
        vm->globals[t.g_ent].i = 2;                    // 2 held by a global; 5 by 2, 4 by 5, 3 by 4:
        field(2, t.enemy).i = 5;                       // against the scan order, one stage each
        // Nothing else holds 5, 4 and 3, so entity 3 counts as reached only after 2, 5 and 4 have
        // been followed in turn.
        field(5, t.enemy).i = 4;
        field(4, t.enemy).i = 3;
        field(6, t.modelindex).f = 1;                  // visible on the server and client
        field(6, t.target).i = Engine("door");
        field(7, t.targetname).i = Engine("door");     // reached through 6 when links are followed
        field(8, t.classname).i = Engine("keeper");    // listed
        field(9, t.classname).i = Engine("keep");      // not listed
        field(9, t.entnum).f = 1;                      // visible on the client
        PRVM_ED_Free(vm, e[10]);
        // Past the twelve entities that exist, which gives the invalid reference line for g_far.
        vm->globals[t.g_far].i = 40;

        vm->globals[t.g_text].i = Script("held by a global");
        field(5, t.netname).i = Script("held by an entity");
        dropped = Script("dropped");
        // Entity 10 is already free, so its field does not count as a reference and this string is
        // reported.
        onfree = field(10, t.netname).i = Script("held by a free entity");
        // Neither this text nor the one made at depth 0 below is referenced, yet neither is
        // reported: one belongs to the engine, the other was not made by a running script.
        Engine("engine text");
        vm->call_depth = 0;
        Script("made outside a script");
    }
};

TEST_F(PRVMLeakTest, ReportsWhatNothingReaches)
{
    // On the server 6 is kept by its model and 8 by its class name, and following links adds 7
    // through 6's target. The client also keeps 9 by entnum but leaves 7 out even with following
    // on. In the menu neither visibility nor the class list keeps an entity, so 6 to 9 are all
    // reported.
    const struct {
        int vm;
        const char *name;
        const char *follow;
        std::vector<int> leaked;                   // unreferenced entities
    } cases[] = {
        {PRVM_SERVERPROG, "server", "0", {7, 9}},
        {PRVM_SERVERPROG, "server", "1", {9}},
        {PRVM_CLIENTPROG, "client", "1", {7}},
        {PRVM_MENUPROG, "menu", "0", {6, 7, 8, 9}},
    };
    for (const auto &c : cases) {
        const std::string name = c.name;
        SCOPED_TRACE(name + " follow " + c.follow);
        Scenario(&prvm_prog_list[c.vm], c.name);
        Cvar_SetQuick(&prvm_leaktest_follow_targetname, c.follow);
        const std::string origin = "(" + name + ") test.zh:spawner(1) ";
        // The order is part of the check: strings first, then bad references, then entities by
        // rising number.
        std::string expected = "Unreferenced string found!\n  Value: dropped\n  Origin: " + origin + "\n" +
                               "Unreferenced string found!\n  Value: held by a free entity\n  Origin: " + origin +
                               "\n" + "Invalid entity reference from global g_far.\n";
        for (int n : c.leaked) {
            const char *fields = n == 6   ? "modelindex     1\ntarget         door\n"
                                 : n == 7 ? "targetname     door\n"
                                 : n == 8 ? "classname      keeper\n"
                                          : "classname      keep\nentnum         1\n";
            expected += "Unreferenced edict found!\n  Allocated at: " + origin + "\n\n" + name + " EDICT " +
                        std::to_string(n) + ":\n" + fields + "\n";
        }
        EXPECT_EQ(Capture_Printed([&] { PRVM_LeakTest(prog); }), expected);
        // The marks must be back at 0, or the next run would take entities as already reached.
        for (int n = 0; n < prog->num_edicts; n++)
            EXPECT_EQ(prog->edicts[n].priv->mark, 0) << n;
        // The first two cases load into the same record, so each one is reset before the next;
        // whatever the reset prints is dropped.
        Capture_Printed([&] { PRVM_Prog_Reset(prog); });
    }
}

TEST_F(PRVMLeakTest, OpenHandlesAreLeaksToo)
{
    Scenario(&prvm_prog_list[PRVM_SERVERPROG], "server");
    // These lines take away the scenario's leaks one by one: the bad reference, the class name of
    // 9 and both strings. Entity 7 stays, now with no field set, so its dump is empty.
    prog->globals[t.g_far].i = 0;
    prog->edicts[7].fields[t.targetname].i = 0;
    prog->edicts[9].fields[t.classname].i = Engine("keeper2");
    PRVM_FreeString(prog, dropped);
    PRVM_FreeString(prog, onfree);
    prog->globals[t.g_ent].i = 0;
    prog->edicts[6].fields[t.enemy].i = 2;             // the chain now hangs from the seed 6
    ASSERT_EQ(Capture_Printed([&] { PRVM_LeakTest(prog); }), "Unreferenced edict found!\n  Allocated at: (server) "
                                                     "test.zh:spawner(1) \n\nserver EDICT 7:\n\n");
    prog->edicts[7].fields[t.enemy].i = 7;             // itself: no reference
    // Entity 8 is kept by its class name, so its link now reaches 7 and the report comes out
    // empty.
    prog->edicts[8].fields[t.enemy].i = 7;
    EXPECT_EQ(Capture_Printed([&] { PRVM_LeakTest(prog); }), "Congratulations. No leaks found.\n");

    static const char origin[] = "opened here";
    auto *buffer = static_cast<vm_stringbuffer_t *>(Mem_ExpandableArray_AllocRecord(&prog->string_buffers));
    buffer->origin = Mem_StrDup(prog->progs_mempool, origin);
    // The report only needs a non-null pointer here and takes its text from the origin array at
    // the same index. The pointer does not lead to a real file.
    prog->open_files[3] = reinterpret_cast<fsfile_t *>(&buffer);
    prog->open_files_origin[3] = origin;
    prog->open_files_origin[4] = origin;               // no file: not a leak
    prog->open_searches[127] = reinterpret_cast<fssearchlist_t *>(&buffer);
    prog->open_searches_origin[127] = origin;
    EXPECT_EQ(Capture_Printed([&] { PRVM_LeakTest(prog); }),
              "Open string buffer handle found!\n  Allocated at: opened here\n"
              "Open file handle found!\n  Allocated at: opened here\n"
              "Open search handle found!\n  Allocated at: opened here\n");
    // Cleared before the fixture ends, so that nothing tries to close these pointers as a file or
    // a search.
    prog->open_files[3] = nullptr;
    prog->open_searches[127] = nullptr;
}

TEST_F(PRVMLeakTest, OriginsNameTheCallStackAndOnlyWithTheTestOn)
{
    Scenario(&prvm_prog_list[PRVM_SERVERPROG], "server");
    EXPECT_STREQ(prog->edicts[2].priv->allocation_origin, "(server) test.zh:spawner(1) ");
    // Made at call depth 0, where there is no script position to record.
    EXPECT_EQ(prog->edicts[11].priv->allocation_origin, nullptr);
    EXPECT_EQ(prog->edicts[10].priv->allocation_origin, nullptr);    // released when freed

    prvm_prog_t *menu = &prvm_prog_list[PRVM_MENUPROG];
    Cvar_SetQuick(&prvm_leaktest, "0");
    // Script allocates through prog, so it has to follow the record that is loaded next.
    prog = menu;
    Load(menu, "menu");
    EnterScript(menu);
    // A script is running here, so the switched-off test alone is the reason that no origin is
    // kept.
    EXPECT_EQ(PRVM_ED_Alloc(menu)->priv->allocation_origin, nullptr);
    EXPECT_EQ(menu->knownstrings.origins, nullptr);
    Script("no origin");
    // With the test off the report prints nothing at all, not even the line saying that no leaks
    // were found.
    EXPECT_EQ(Capture_Printed([&] { PRVM_LeakTest(menu); }), "");
}

}  // namespace
