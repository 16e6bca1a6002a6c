// String buffers: the store and its placeholders, filling and freeing slots,
// copying, sorting, joining, searching and the match modes, loading and saving
// through files, the console-variable list and the warnings for bad handles.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "core/cmd.h"
#include "core/common_text.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/progs_assembler.h"
#include "fixtures/vm_fixture.h"
#include "vm/prvm_bufstr.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_exec.h"
#include "vm/prvm_string.h"

namespace {

using arg_t = vmarg_t;

// The server VM with a one-function program and a write directory of its own
// that is also the only search path.
class BufStrTest : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    // The process id in its name keeps test processes that run at the same time out of each
    // other's files.
    std::filesystem::path dir;

    // Sets up just as much of the engine as the builtins need. Memory comes first, because the
    // pools, commands and VM allocate from it; the file pool must exist before the search path is
    // allocated from it. Tests then go through Call, read the result with Float, Offset or Text,
    // and look into the store with Buffer and Slots.
    void SetUp() override
    {
        Memory_Init();
        Cmd_Init();
        PRVM_Init();
        fs_mempool = Mem_AllocPool("file management", 0, nullptr);
        dir = std::filesystem::temp_directory_path() / ("tolva_bufstr_" + std::to_string(getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        Str_SNPrintf(fs_writedir, sizeof(fs_writedir), "%s", dir.c_str());
        auto *search = static_cast<fssearchpath_t *>(Mem_Alloc(fs_mempool, nullptr, sizeof(fssearchpath_t)));
        *search = {};
        // The trailing slash belongs to the stored path, since file names are appended to it
        // directly.
        Str_SNPrintf(search->filename, sizeof(search->filename), "%s/", dir.c_str());
        fs_searchpaths = search;

        progs_assembler_t p;
        const int main_function = p.function("main", {}, {}, {progs_asm_statement_t{}});
        const progs_file_t file = p.build();
        VMFixture_Load(prog, file, {.reserved_edicts = 0});
        // The builtins are called from C++ without running main, so the current function is set by
        // hand.
        prog->current_function = &prog->functions[main_function];
    }
    void TearDown() override
    {
        // The VM is reset while its directory still exists, and the search path is cleared before
        // the directory goes.
        VM_Cmd_Reset(prog);
        fs_searchpaths = nullptr;
        std::filesystem::remove_all(dir);
    }

    // Calls the builtin and gives what it printed.
    std::string Call(prvm_builtin_t fn, std::initializer_list<arg_t> args)
    {
        // Only the printed text comes back; the builtin's result stays in the VM's return slot
        // until the next call overwrites it.
        return Capture_Printed([&] { VMFixture_Call(prog, fn, args); });
    }
    // Float and Offset read the same return slot, as a number or as a string offset. Read it
    // before calling another builtin, and that includes Create and Filled.
    float Float() const { return VM_Return(prog)->f; }
    int Offset() const { return VM_Return(prog)->i; }

    int Create()
    {
        Call(VM_buf_create, {});
        return int(Float());
    }
    // A new buffer holding the texts; nullptr leaves a slot empty.
    int Filled(std::initializer_list<const char *> texts)
    {
        // The slot index advances for nullptr too, so {"a", nullptr, "c"} puts "c" in slot 2 and
        // leaves a hole in slot 1. A nullptr at the end adds no slot.
        const int b = Create();
        int i = 0;
        for (const char *text : texts) {
            if (text)
                Call(VM_bufstr_set, {double(b), double(i), text});
            ++i;
        }
        return b;
    }
    // Gives nullptr for a number that holds no buffer, which the tests use to show that a refused
    // call created nothing.
    vm_stringbuffer_t *Buffer(int b) const
    {
        return static_cast<vm_stringbuffer_t *>(Mem_ExpandableArray_RecordAtIndex(&prog->string_buffers, std::size_t(b)));
    }
    // The slots of a buffer, "<none>" for an empty one.
    std::vector<std::string> Slots(int b) const
    {
        const vm_stringbuffer_t *s = Buffer(b);
        std::vector<std::string> out;
        for (int i = 0; i < s->num_strings; ++i)
            out.emplace_back(s->strings[i] ? s->strings[i] : "<none>");
        return out;
    }
    // "<0>" stands for string offset 0, so a test can tell no string from a string of no
    // characters.
    std::string Text() const { return Offset() ? PRVM_GetString(prog, Offset()) : "<0>"; }

    // Makes the parent directories for names such as "data/both.txt", and writes in binary mode so
    // that line endings arrive as given.
    void Put(const std::string &name, const std::string &bytes) const
    {
        std::filesystem::create_directories((dir / name).parent_path());
        std::ofstream(dir / name, std::ios::binary) << bytes;
    }
    std::string Get(const std::string &name) const
    {
        std::ifstream in(dir / name, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

using strings_t = std::vector<std::string>;

TEST_F(BufStrTest, CreationTakesTheLowestFreeNumber)
{
    EXPECT_EQ(Create(), 0);
    EXPECT_EQ(Create(), 1);
    EXPECT_EQ(Create(), 2);
    Call(VM_buf_del, {1.0});
    EXPECT_EQ(Create(), 1);

    // The flags argument 3 ends up as STRINGBUFFER_SAVED. The type "float" is refused with -1 and
    // uses up no number, so buffer 4 does not exist.
    Call(VM_buf_create, {"string", 3.0});
    EXPECT_EQ(Float(), 3);
    EXPECT_EQ(Buffer(3)->flags, STRINGBUFFER_SAVED);
    Call(VM_buf_create, {"float"});
    EXPECT_EQ(Float(), -1);
    EXPECT_EQ(Buffer(4), nullptr);

    EXPECT_EQ(Call(VM_buf_del, {7.0}), "VM_buf_del: invalid buffer 7 used in server\n");
    EXPECT_EQ(Call(VM_buf_getsize, {-1.0}), "VM_buf_getsize: invalid buffer -1 used in server\n");
    EXPECT_EQ(Float(), -1);
}

// Numbers run on across the store's sub-arrays; the holes are refilled lowest first.
TEST_F(BufStrTest, CreationNumbersSpanTheSubArrays)
{
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(Create(), i);
    // Deleted out of order on purpose: the numbers must come back as 5, 64, 130, and only then
    // does the store grow to 200.
    for (const double number : {130.0, 5.0, 64.0})
        Call(VM_buf_del, {number});
    for (const int expected : {5, 64, 130, 200})
        EXPECT_EQ(Create(), expected);
}

// Saved games recreate buffers by number, whatever was created before.
TEST_F(BufStrTest, FindCreateFillsTheGapWithPlaceholders)
{
    Create();
    // Only buffer 0 exists, so asking for 5 also creates 1 to 4, marked STRINGBUFFER_TEMP until
    // someone claims them.
    vm_stringbuffer_t *five = BufStr_FindCreate(prog, 5, STRINGBUFFER_SAVED);
    ASSERT_EQ(five, Buffer(5));
    EXPECT_EQ(five->flags, STRINGBUFFER_SAVED);
    for (int b = 1; b < 5; ++b)
        EXPECT_EQ(Buffer(b)->flags, STRINGBUFFER_TEMP) << b;
    // The first request for a placeholder gives it its real flags, here 0. After that the flags
    // argument is ignored.
    EXPECT_EQ(BufStr_FindCreate(prog, 3, 0), Buffer(3));
    EXPECT_EQ(Buffer(3)->flags, 0);
    BufStr_FindCreate(prog, 3, STRINGBUFFER_SAVED);
    EXPECT_EQ(Buffer(3)->flags, 0);        // real flags are kept
    EXPECT_EQ(BufStr_FindCreate(prog, 0, STRINGBUFFER_SAVED)->flags, 0);

    BufStr_Del(prog, Buffer(2));
    // A deleted number inside the range is not brought back by FindCreate, but Create takes it
    // again. The placeholders around it count as used, so the lowest free number is 2.
    EXPECT_EQ(BufStr_FindCreate(prog, 2, 0), nullptr);
    EXPECT_EQ(BufStr_FindCreate(prog, -1, 0), nullptr);
    EXPECT_EQ(Create(), 2);

    BufStr_Set(prog, five, 2, "two");
    // A negative index is dropped without effect, and the null text below clears slot 2. With no
    // string left, the count falls to 0 past the two holes.
    BufStr_Set(prog, five, -1, "none");
    EXPECT_EQ(Slots(5), (strings_t{"<none>", "<none>", "two"}));
    BufStr_Set(prog, five, 2, nullptr);
    EXPECT_EQ(five->num_strings, 0);

    BufStr_Flush(prog);
    // A flush also resets the index range, so numbering starts again at 0.
    EXPECT_EQ(Mem_ExpandableArray_IndexRange(&prog->string_buffers), 0u);
    EXPECT_EQ(Create(), 0);
}

TEST_F(BufStrTest, SlotsGrowAndTrim)
{
    const int b = Create();
    Call(VM_bufstr_set, {double(b), 500.0, "far"});
    EXPECT_EQ(Buffer(b)->num_strings, 501);
    // Capacity grows in doubling steps from 128: index 127 fits in 128, index 128 needs 256 and
    // index 500 needs 512.
    EXPECT_EQ(Buffer(b)->max_strings, 512);
    Call(VM_bufstr_free, {double(b), 500.0});
    // Freeing the only string trims all the empty slots before it as well, and an empty buffer
    // gives up its array.
    EXPECT_EQ(Buffer(b)->num_strings, 0);
    EXPECT_EQ(Buffer(b)->max_strings, 0);
    EXPECT_EQ(Buffer(b)->strings, nullptr);

    Call(VM_bufstr_set, {double(b), 127.0, "last"});
    EXPECT_EQ(Buffer(b)->max_strings, 128);
    Call(VM_bufstr_set, {double(b), 128.0, "next"});
    EXPECT_EQ(Buffer(b)->max_strings, 256);
    Call(VM_bufstr_get, {double(b), 127.0});
    EXPECT_EQ(Text(), "last");
    Call(VM_bufstr_free, {double(b), 127.0});
    EXPECT_EQ(Buffer(b)->num_strings, 129);     // only trailing empties go
    // An index past the end changes nothing.
    Call(VM_bufstr_free, {double(b), 1000.0});
    EXPECT_EQ(Buffer(b)->num_strings, 129);

    // Offset 0 stores an empty text, which keeps its slot.
    Call(VM_bufstr_set, {double(b), 200.0, arg_t::Int(0)});
    EXPECT_EQ(Buffer(b)->num_strings, 201);
    EXPECT_STREQ(Buffer(b)->strings[200], "");

    // Slot 127 was freed, -1 and 201 are out of range, and 128 holds "next". The first three give
    // string offset 0.
    const struct {
        int index;
        int offset;                        // 0: string offset 0
    } gets[] = {{127, 0}, {-1, 0}, {201, 0}, {128, 1}};
    for (const auto &g : gets) {
        Call(VM_bufstr_get, {double(b), double(g.index)});
        EXPECT_EQ(Offset() != 0, g.offset != 0) << g.index;
    }

    // 1000000 is the first index refused; 999999 is the highest a string can have.
    const struct {
        prvm_builtin_t fn;
        std::initializer_list<arg_t> args;
        const char *warning;
    } bad[] = {
        {VM_bufstr_set, {double(b), -1.0, "x"}, "VM_bufstr_set: invalid string index -1 used in server\n"},
        {VM_bufstr_set, {double(b), 1000000.0, "x"}, "VM_bufstr_set: invalid string index 1000000 used in server\n"},
        {VM_bufstr_set, {9.0, 0.0, "x"}, "VM_bufstr_set: invalid buffer 9 used in server\n"},
        {VM_bufstr_get, {9.0, 0.0}, "VM_bufstr_get: invalid buffer 9 used in server\n"},
        {VM_bufstr_free, {double(b), -2.0}, "VM_bufstr_free: invalid string index -2 used in server\n"},
        {VM_bufstr_free, {9.0, 0.0}, "VM_bufstr_free: invalid buffer 9 used in server\n"},
    };
    for (const auto &c : bad)
        EXPECT_EQ(Call(c.fn, c.args), c.warning);
    // None of the refused calls may have changed the buffer.
    EXPECT_EQ(Buffer(b)->num_strings, 201);
}

TEST_F(BufStrTest, AddReusesTheFirstHoleOnlyInOrderZero)
{
    // With slot 2 freed, order 1 still appends at 5. Order 0 fills slot 2 first and, once no hole
    // is left, appends at 6.
    const int b = Filled({"0", "1", "2", "3", "4"});
    Call(VM_bufstr_free, {double(b), 2.0});
    Call(VM_bufstr_add, {double(b), "end", 1.0});
    EXPECT_EQ(Float(), 5);
    Call(VM_bufstr_add, {double(b), "hole", 0.0});
    EXPECT_EQ(Float(), 2);
    Call(VM_bufstr_add, {double(b), "after", 0.0});
    EXPECT_EQ(Float(), 6);
    EXPECT_EQ(Slots(b), (strings_t{"0", "1", "hole", "3", "4", "end", "after"}));

    // Unlike setting, which stores an empty text for offset 0, adding refuses it.
    EXPECT_EQ(Call(VM_bufstr_add, {double(b), arg_t::Int(0), 0.0}),
              "VM_bufstr_add: can not add an empty string to buffer 0 in server\n");
    EXPECT_EQ(Float(), -1);
    EXPECT_EQ(Call(VM_bufstr_add, {4.0, "x", 0.0}), "VM_bufstr_add: invalid buffer 4 used in server\n");
    EXPECT_EQ(Float(), -1);
    EXPECT_EQ(Buffer(b)->num_strings, 7);
}

// Adding at the end keeps the index limit that setting keeps; a hole below it
// still fills.
TEST_F(BufStrTest, AddStopsAtTheIndexLimit)
{
    const int b = Create();
    // One string in the last permitted slot makes the count 1000000 with every slot below it
    // empty. Appending has no index left, while order 0 still finds slot 0.
    Call(VM_bufstr_set, {double(b), 999999.0, "last"});
    ASSERT_EQ(Buffer(b)->num_strings, 1000000);
    EXPECT_EQ(Call(VM_bufstr_add, {double(b), "x", 1.0}), "VM_bufstr_add: buffer 0 is full in server\n");
    EXPECT_EQ(Float(), -1);
    EXPECT_EQ(Buffer(b)->num_strings, 1000000);
    Call(VM_bufstr_add, {double(b), "hole", 0.0});
    EXPECT_EQ(Float(), 0);
}

TEST_F(BufStrTest, CopyIsExactAndLeavesTheSource)
{
    const int source = Filled({"a", nullptr, "c"});
    // Longer than the source, so slots left over from the old contents would show.
    const int destination = Filled({"old", "old", "old", "old", "old"});
    Call(VM_buf_copy, {double(source), double(destination)});
    EXPECT_EQ(Slots(destination), (strings_t{"a", "<none>", "c"}));
    EXPECT_EQ(Buffer(destination)->max_strings, Buffer(source)->max_strings);
    // Each string is copied, not shared; changing or freeing one buffer must not reach the other.
    EXPECT_NE(Buffer(destination)->strings[0], Buffer(source)->strings[0]);
    Call(VM_bufstr_set, {double(destination), 0.0, "changed"});
    EXPECT_EQ(Slots(source), (strings_t{"a", "<none>", "c"}));

    EXPECT_EQ(Call(VM_buf_copy, {7.0, double(destination)}),
              "VM_buf_copy: invalid source buffer 7 used in server\n");
    EXPECT_EQ(Call(VM_buf_copy, {double(source), double(source)}), "VM_buf_copy: source == destination (0) in server\n");
    EXPECT_EQ(Call(VM_buf_copy, {double(source), 7.0}), "VM_buf_copy: invalid destination buffer 7 used in server\n");
    // The failed copy must not create its destination.
    EXPECT_EQ(Buffer(7), nullptr);
    EXPECT_EQ(Slots(destination), (strings_t{"changed", "<none>", "c"}));
}

TEST_F(BufStrTest, SortPutsEmptiesLastBothWays)
{
    // A length of 0 compares whole strings, and otherwise only that many characters count. Null
    // slots are sorted to the end and trimmed away, while empty texts stay as the last slots in
    // both directions. NaN counts as a set backward flag.
    const struct {
        std::initializer_list<const char *> texts;
        double length, backward;
        strings_t sorted;
    } cases[] = {
        {{"b", "", "a"}, 0, 0, {"a", "b", ""}},
        {{"b", nullptr, "a", "c"}, 0, 0, {"a", "b", "c"}},
        {{"b", nullptr, "a", "c"}, 0, 1, {"c", "b", "a"}},
        {{"", "a", "b"}, 0, 1, {"b", "a", ""}},
        {{"ab", "b", "aa"}, 0, 0, {"aa", "ab", "b"}},
        {{"b2", "a9", "b1"}, 1, 1, {"b2", "b1", "a9"}},   // equal prefixes keep either order
        {{"x", "y"}, 0, std::nan(""), {"y", "x"}},
    };
    for (const auto &c : cases) {
        const int b = Filled(c.texts);
        Call(VM_buf_sort, {double(b), c.length, c.backward});
        strings_t got = Slots(b);
        // With length 1, "b2" and "b1" compare equal and may come out either way, so the result is
        // put into the one order the table names.
        if (c.length == 1 && got[0] == "b1")
            std::swap(got[0], got[1]);
        EXPECT_EQ(got, c.sorted) << b;
    }
    const int empty = Create();
    // The seven rows above took buffers 0 to 6, hence the 7 in the message; adding a row changes
    // it.
    EXPECT_EQ(Call(VM_buf_sort, {double(empty), 0.0, 0.0}), "VM_buf_sort: tried to sort empty buffer 7 in server\n");
    EXPECT_EQ(Call(VM_buf_sort, {99.0, 0.0, 0.0}), "VM_buf_sort: invalid buffer 99 used in server\n");
}

TEST_F(BufStrTest, ImplodeGluesEachStringWithinTheLimit)
{
    // With a one-character glue, 16382 characters make 16383, the longest result that fits. One
    // character more and the string is left out.
    const std::string limit(16382, 'a');
    const std::string over(16383, 'a');
    // The glue goes before each string, the first one too; null slots are skipped, but an empty
    // text still brings its glue. Joining ends at the first string that does not fit: after the
    // overlong one, ",b" would have had room but is not added.
    const struct {
        std::initializer_list<const char *> texts;
        const char *glue;
        std::string joined;
    } cases[] = {
        {{"a", "b"}, ",", ",a,b"},
        {{"a", nullptr, "", "b"}, "-", "-a--b"},
        {{limit.c_str(), "b"}, ",", "," + limit},
        {{over.c_str(), "b"}, ",", ""},
        {{nullptr, limit.c_str()}, "", limit},
    };
    for (const auto &c : cases) {
        const int b = Filled(c.texts);
        Call(VM_buf_implode, {double(b), c.glue});
        EXPECT_EQ(Text(), c.joined) << b;
    }
    Call(VM_buf_implode, {double(Create()), ","});
    // An empty buffer gives offset 0, while the overlong row above gives a real string of length
    // zero.
    EXPECT_EQ(Offset(), 0);
    EXPECT_EQ(Call(VM_buf_implode, {99.0, ","}), "VM_buf_implode: invalid buffer 99 used in server\n");
    EXPECT_EQ(Offset(), 0);
}

TEST_F(BufStrTest, MatchModes)
{
    // Mode 1 compares the whole text, 2 its start, 3 its end and 4 any place in it; 0 and 7 take
    // wildcards. Mode 3 looks at the first occurrence only, so "ab" fails on "abab" but matches
    // "xab". In mode 1 a star is an ordinary character.
    const struct {
        const char *text, *pattern;
        int mode;
        bool matches;
    } cases[] = {
        {"abab", "*ab", 0, false},         // one leading star: the first "ab" must end the text
        {"xab", "*ab", 0, true},
        {"abab", "*b*", 0, true},
        {"abab", "ab", 0, false},
        {"abab", "abab", 0, true},
        {"abab", "a?ab", 0, true},
        {"abab", "a*b", 0, true},
        {"abab", "a*c", 0, false},
        {"Abab", "abab", 0, false},
        {"abab", "abab", 1, true},
        {"abab", "aba", 1, false},
        {"abab", "aba", 2, true},
        {"abab", "bab", 2, false},
        {"abab", "ab", 3, false},
        {"xab", "ab", 3, true},
        {"abab", "ba", 4, true},
        {"abab", "bb", 4, false},
        {"abab", "a*", 7, true},
        {"abab", "a*", 1, false},
        {"abab", "", 2, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.pattern + " / " + std::to_string(c.mode));
        Call(VM_matchpattern, {c.text, c.pattern, double(c.mode)});
        EXPECT_EQ(Float(), c.matches);
        if (c.mode == 0) {
            // Leaving the mode out must act like mode 0.
            Call(VM_matchpattern, {c.text, c.pattern});
            EXPECT_EQ(Float(), c.matches);
        }
        // The same row goes through the search over a buffer of one slot, where a match gives
        // index 0 and a miss -1.
        const int b = Filled({c.text});
        Call(VM_bufstr_find, {double(b), c.pattern, double(c.mode)});
        EXPECT_EQ(Float(), c.matches ? 0 : -1);
    }

    // The whole rest of the text from the start must equal "ab". Start 2 of "xxab" leaves "ab",
    // start 1 leaves "xab", and -3 counts as 0.
    const struct {
        const char *text;
        double start;
        bool matches;
    } starts[] = {
        {"xxab", 2, true}, {"xxab", 1, false}, {"xxab", 99, false}, {"xxb", 99, false}, {"", 5, false}, {"ab", -3, true},
    };
    for (const auto &s : starts) {
        Call(VM_matchpattern, {s.text, "ab", 1.0, s.start});
        EXPECT_EQ(Float(), s.matches) << s.text << " " << s.start;
    }
    Call(VM_matchpattern, {"xxb", "b", 1.0, 99.0});    // the start stops at the last character
    EXPECT_EQ(Float(), 1);
}

TEST_F(BufStrTest, FindStepsFromTheFirstIndex)
{
    const int b = Filled({"ab", nullptr, "ab", "cd", "ab", "ab"});
    // The arguments after the mode are the first index and the step. From 3 by 2 the search sees
    // slots 3 and 5; from 3 by 3 it sees 3 and is then past the end. The hole in slot 1 never
    // matches, a negative start becomes 0, and a step below 1 becomes 1. 2147483520 is the largest
    // float under 2^31, to try the limits of the conversion to int.
    const struct {
        std::initializer_list<arg_t> args;
        float found;
    } cases[] = {
        {{double(b), "ab", 1.0}, 0},
        {{double(b), "ab", 1.0, 1.0}, 2},
        {{double(b), "ab", 1.0, 3.0, 2.0}, 5},
        {{double(b), "ab", 1.0, 3.0, 3.0}, -1},
        {{double(b), "cd", 1.0, 4.0}, -1},
        {{double(b), "ab", 1.0, -5.0}, 0},
        {{double(b), "cd", 1.0, 0.0, 0.0}, 3},
        {{double(b), "cd", 1.0, 0.0, -1.0}, 3},
        {{double(b), "ab", 1.0, 5.0, 2147483520.0}, 5},
        {{double(b), "ab", 1.0, 2147483520.0}, -1},
    };
    for (const auto &c : cases) {
        Call(VM_bufstr_find, c.args);
        EXPECT_EQ(Float(), c.found);
    }
    EXPECT_EQ(Call(VM_bufstr_find, {99.0, "ab", 1.0}), "VM_bufstr_find: invalid buffer 99 used in server\n");
    EXPECT_EQ(Float(), -1);
}

TEST_F(BufStrTest, LoadFileSplitsLines)
{
    const std::string longline(20000, 'l');
    // "\r\n" is one line end, and a lone "\r" or "\n" is one as well, so "\r\r\n" holds two empty
    // lines. A final line end adds no empty line. A line is cut at 16383 characters and the rest
    // dropped, not carried into the next slot.
    const struct {
        std::string bytes;
        strings_t lines;
    } cases[] = {
        {"x\r\ny\rz", {"x", "y", "z"}},
        {"a\n\nb\n", {"a", "", "b"}},
        {"\r\r\n", {"", ""}},
        {"", {}},
        {longline + "\nend", {std::string(16383, 'l'), "end"}},
    };
    for (const auto &c : cases) {
        Put("lines.txt", c.bytes);
        // Loading appends, so the string already there must stay in front. An empty file also
        // counts as success.
        const int b = Filled({"kept"});
        Call(VM_buf_loadfile, {"lines.txt", double(b)});
        EXPECT_EQ(Float(), 1);
        strings_t expected = {"kept"};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(Slots(b), expected);
    }

    // With the name in both places the copy under data/ wins; the files loaded above were found in
    // the root as the fallback.
    Put("data/both.txt", "from data\n");
    Put("both.txt", "from root\n");
    const int b = Create();
    Call(VM_buf_loadfile, {"both.txt", double(b)});
    EXPECT_EQ(Slots(b), (strings_t{"from data"}));

    // A missing file gives 0 and normally prints nothing; the message appears only with
    // developer_extra set.
    EXPECT_EQ(Call(VM_buf_loadfile, {"missing.txt", double(b)}), "");
    EXPECT_EQ(Float(), 0);
    developer_extra.integer = 1;
    EXPECT_EQ(Call(VM_buf_loadfile, {"missing.txt", double(b)}),
              "VM_buf_loadfile: failed to open file missing.txt in server\n");
    developer_extra.integer = 0;
    EXPECT_EQ(Call(VM_buf_loadfile, {"both.txt", 99.0}), "VM_buf_loadfile: invalid buffer 99 used in server\n");
    EXPECT_EQ(Float(), 0);

    // The player's settings are never loaded through the fallback.
    Put("CONFIG.cfg", "rcon_password secret\n");
    const int settings = Create();
    Call(VM_buf_loadfile, {"CONFIG.cfg", double(settings)});
    EXPECT_EQ(Float(), 0);
    EXPECT_EQ(Slots(settings), strings_t{});
}

TEST_F(BufStrTest, WriteFileWritesTheChosenSlots)
{
    const int b = Filled({"a", nullptr, "", "d", "e"});
    // Arguments are file handle, buffer, start and count. A null slot writes nothing, but an empty
    // text writes its newline: slots 1 to 3 give "\nd\n". A count past the end stops at the last
    // slot, and a count of 0 writes nothing yet succeeds.
    const struct {
        std::initializer_list<arg_t> args;
        const char *written;
    } cases[] = {
        {{3.0, double(b)}, "a\n\nd\ne\n"},
        {{3.0, double(b), 1.0, 3.0}, "\nd\n"},
        {{3.0, double(b), 3.0, 99.0}, "d\ne\n"},
        {{3.0, double(b), 4.0, 0.0}, ""},
    };
    for (const auto &c : cases) {
        // The file is put straight into slot 3 of the program's table, so handle 3 names it. Mode
        // "wb" empties it for each row.
        prog->open_files[3] = FS_OpenRealFile("out.txt", "wb", false);
        ASSERT_NE(prog->open_files[3], nullptr);
        EXPECT_EQ(Call(VM_buf_writefile, c.args), "");
        EXPECT_EQ(Float(), 1);
        // Closed before reading back, so that buffered output has reached the disk.
        FS_Close(prog->open_files[3]);
        prog->open_files[3] = nullptr;
        EXPECT_EQ(Get("out.txt"), c.written);
    }

    // Handle 3 must be open again, or the rows with bad buffers and indexes would stop at the
    // handle check.
    prog->open_files[3] = FS_OpenRealFile("out.txt", "wb", false);
    const int empty = Create();
    const struct {
        std::initializer_list<arg_t> args;
        const char *warning;
        float result;                      // 9: left unchanged
    } bad[] = {
        {{256.0, double(b)}, "VM_buf_writefile: invalid file handle 256 used in server\n", 9},
        {{-1.0, double(b)}, "VM_buf_writefile: invalid file handle -1 used in server\n", 9},
        {{4.0, double(b)}, "VM_buf_writefile: no such file handle 4 (or file has been closed) in server\n", 9},
        {{3.0, 99.0}, "VM_buf_writefile: invalid buffer 99 used in server\n", 9},
        {{3.0, double(empty)}, "VM_buf_writefile: wrong start string index 0 used in server\n", 0},
        {{3.0, double(b), 5.0}, "VM_buf_writefile: wrong start string index 5 used in server\n", 0},
        {{3.0, double(b), -1.0}, "VM_buf_writefile: wrong start string index -1 used in server\n", 0},
        {{3.0, double(b), 0.0, -1.0}, "VM_buf_writefile: wrong strings count -1 used in server\n", 0},
    };
    for (const auto &c : bad) {
        // Presets a value no failure returns, to tell a call that leaves the result alone from one
        // that sets it to 0.
        VM_ReturnFloat(prog, 9);
        EXPECT_EQ(Call(VM_buf_writefile, c.args), c.warning);
        EXPECT_EQ(Float(), c.result);
    }
}

TEST_F(BufStrTest, CvarListFollowsTheVariableOrder)
{
    // Registered out of order; the expected lists are sorted by name, with '_' before 'c'.
    for (const char *name : {"bstest_b", "bstest_a", "bstest_ab", "bstestc"})
        Cvar_Get(name, "1", 0, nullptr);
    // The second argument selects and the optional third excludes. Without a wildcard either one
    // is a prefix, so excluding "bstest_a" also drops bstest_ab; with one it must cover the whole
    // name, so "bstest_?" misses bstest_ab. An empty exclusion removes nothing, and case matters.
    const struct {
        std::initializer_list<arg_t> args;
        strings_t names;
    } cases[] = {
        {{0.0, "bstest_"}, {"bstest_a", "bstest_ab", "bstest_b"}},
        {{0.0, "bstest*"}, {"bstest_a", "bstest_ab", "bstest_b", "bstestc"}},
        {{0.0, "bstest_?"}, {"bstest_a", "bstest_b"}},
        {{0.0, "bstest", "bstest_a"}, {"bstest_b", "bstestc"}},
        {{0.0, "bstest", "*b"}, {"bstest_a", "bstestc"}},
        {{0.0, "bstest", ""}, {"bstest_a", "bstest_ab", "bstest_b", "bstestc"}},
        {{0.0, "BSTEST"}, {}},
    };
    // This is buffer 0, which the rows name directly. Its six old strings must all go, even when
    // fewer names replace them.
    const int b = Filled({"old", "old", "old", "old", "old", "old"});
    for (const auto &c : cases) {
        Call(VM_buf_cvarlist, c.args);
        EXPECT_EQ(Slots(b), c.names);
        // The array is sized to the exact number of names, not to the steps used when setting
        // slots one by one.
        EXPECT_EQ(Buffer(b)->max_strings, int(c.names.size()));
    }
    Call(VM_buf_cvarlist, {0.0, ""});
    int count = 0;
    // An empty prefix selects every variable, so the count is taken from the engine's own list and
    // not written as a fixed number.
    for (const cvar_t *var = cvar_list; var; var = var->next)
        ++count;
    EXPECT_EQ(Buffer(b)->num_strings, count);
    EXPECT_EQ(Call(VM_buf_cvarlist, {5.0, ""}), "VM_bufstr_free: invalid buffer 5 used in server\n");
}

} // namespace
