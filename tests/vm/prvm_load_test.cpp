// The program loader: a valid program, each refusal of a malformed file, the
// line-number file, the record's life and mutated files under the sanitizers.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/cmd.h"
#include "core/common.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/progs_assembler.h"
#include "fixtures/vm_fixture.h"
#include "vm/prvm_debug.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_exec.h"
#include "vm/prvm_string.h"

namespace {

// Bumped by the two callbacks below, which Prepare installs as init_cmd and reset_cmd. The fixture
// doesn't clear the counters, so a test that reads one sets it to 0 first, just before the step it
// measures.
int init_cmd_calls = 0;
int reset_cmd_calls = 0;

void CountInit(prvm_prog_t *)
{
    ++init_cmd_calls;
}

void CountReset(prvm_prog_t *)
{
    ++reset_cmd_calls;
}

// Each table holds a vector and then a float, so it takes 3 + 1 = 4 cells. Keep the float last:
// several tests read the last definition and expect it 3 cells past the file's own.
const prvm_required_field_t required_fields[] = {{ev_vector, "origin"}, {ev_float, "nextthink"}};
const prvm_required_field_t required_globals[] = {{ev_vector, "v_forward"}, {ev_float, "frametime"}};
// How many of these names are looked up is decided by the numfunc argument of Load; 0 skips the
// lookup altogether.
const char *const required_functions[] = {"main"};
constexpr int REQUIRED_CELLS = 4;          // of the required fields, and of the required globals

// A builtin table of three slots; the sample's print (number 4) lies beyond it.
constexpr int NUMBUILTINS = 3;
void BuiltinNothing(prvm_prog_t *)
{
}
// Each kind of slot is present: number 1 can be called, number 2 lies in the table but is null,
// and number 3 is the first one past the end.
const prvm_builtin_t builtins[NUMBUILTINS] = {nullptr, BuiltinNothing, nullptr};

// Deliberate damage to a built file.
using mutate_t = std::function<void(progs_file_t &)>;

// The closure captures by value, so it can be stored in a case table and applied later to a
// freshly built file.
mutate_t SetHeader(progs_header_word_t word, std::int32_t value)
{
    return [=](progs_file_t &f) { f.set_header(word, value); };
}

// The word is added to the record's position as a byte offset, the same way the parameter size
// bytes are addressed elsewhere in the tests.
mutate_t SetFunctionWord(int fn, progs_function_word_t word, std::int32_t value)
{
    return [=](progs_file_t &f) { f.set_s32(f.function_pos(fn) + word, value); };
}

// The count is the new total of cells, not an increase: growing to 65533 and adding the 4 required
// cells gives the 65537 that the refusal message quotes.
mutate_t GrowGlobals(int count)
{
    return [=](progs_file_t &f) { f.grow_globals(count); };
}

// Whether a damaged file still holds the original's statements and initial
// globals where they were (more globals may follow): its functions then end
// within a few jumps, instead of running to the runaway stop.
bool SameCode(const progs_file_t &damaged, const progs_file_t &original)
{
    // Compares one section: it must start at the same offset, hold at least as many records, and
    // repeat the original's bytes. The range comes from the original's header, so a damaged count
    // can't stretch the comparison.
    const auto same = [&](progs_header_word_t ofs, progs_header_word_t count, std::size_t recordsize) {
        const std::size_t from = std::size_t(original.header(ofs));
        const std::size_t to = from + recordsize * std::size_t(original.header(count));
        // The order matters. The size test comes first because the header words are read from the
        // first 60 bytes, and the length test must pass before std::equal walks the damaged bytes.
        return damaged.bytes.size() >= 60 && damaged.header(ofs) == original.header(ofs)
               && damaged.header(count) >= original.header(count) && damaged.bytes.size() >= to
               && std::equal(original.bytes.begin() + std::ptrdiff_t(from), original.bytes.begin() + std::ptrdiff_t(to),
                             damaged.bytes.begin() + std::ptrdiff_t(from));
    };
    // A statement record takes 8 bytes and a global cell 4.
    return same(PH_OFS_STATEMENTS, PH_NUMSTATEMENTS, 8) && same(PH_OFS_GLOBALS, PH_NUMGLOBALS, 4);
}

// Fixture that puts the server record into the state an owner would leave it in. A test calls
// Load, inspects the record or calls Run, and must call Unload before it loads again, because a
// second load on a loaded record is refused.
class PRVMLoadTest : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];

    void SetUp() override
    {
        // Memory comes first, since Prepare allocates the program's pool.
        Memory_Init();
        Prepare();
    }

    // The owner's part: what it fills after PRVM_Prog_Init and before loading.
    void Prepare()
    {
        PRVM_Prog_Init(prog);
        prog->name = "server";
        prog->progs_mempool = Mem_AllocPool("test progs", 0, nullptr);
        // The limit takes part in the loader's size check: entity fields times limit_edicts must
        // fit in an int32. The 4 reserved entities plus the world give the 5 entities that the
        // tests expect after a load.
        prog->limit_edicts = 64;
        prog->reserved_edicts = 4;
        prog->edict_private_size = 0;
        prog->error_callback = progs_test_error;
        prog->init_cmd = CountInit;
        prog->reset_cmd = CountReset;
    }

    // Starts over after a load, failed or not.
    void Unload()
    {
        // Only a record that didn't load has its pool freed here; a loaded one goes to Prepare
        // with its pool still attached. Either way Prepare then allocates a new pool.
        if (!prog->loaded)
            Mem_FreePool(&prog->progs_mempool);
        Prepare();
    }

    // Runs a function as the engine runs an entry point; the error text, or ""
    // when it returned.
    std::string Run(int fnum)
    {
        // The builtin table and the interpreter entry are set here and not in Prepare, so a test
        // that only loads does without them.
        prog->builtins = builtins;
        prog->numbuiltins = NUMBUILTINS;
        prog->execute_program = MVM_ExecuteProgram;
        prog->allow_world_writes = 1;      // the sample stores into the world
        return VMFixture_Run(prog, fnum, "entry point is missing");
    }

    // The error text of a failed load, or "" when it loaded. With required
    // unset the engine asks for no fields or globals.
    std::string Load(const std::vector<unsigned char> &bytes, int numfunc = 1, bool required = true)
    {
        // One number serves both tables, because each has two entries; change this if the tables
        // ever differ in length.
        const int numrequired = required ? 2 : 0;
        // Only host_error_t is turned into text. An exception of another type leaves Load and
        // fails the test.
        try {
            PRVM_LoadProgs(prog, "progs.dat", bytes.data(), bytes.size(), numfunc, required_functions,
                           numrequired, required_fields, numrequired, required_globals);
        } catch (const host_error_t &error) {
            return error.message;
        }
        return "";
    }

    static void EnableDeveloper()
    {
        // The variable is registered before it is set. The test that looks for the unknown-opcode
        // note turns it on.
        Cvar_RegisterVariable(&developer);
        Cvar_SetQuick(&developer, "1");
    }
};

// A small program that uses every operand class: calls, jumps, fields, vectors.
struct sample_t {
    progs_assembler_t p;
    int v, main_fn, print_fn;

    // Extra statements go between the call and the final RETURN, so the first of them becomes
    // statement 10 and RETURN moves from 10 to 11. The program still ends with a RETURN, which the
    // loader insists on.
    explicit sample_t(const std::vector<progs_asm_statement_t> &extra = {})
    {
        p.global("self", ev_entity);
        v = p.global_vector("v", 1, 2, 3);
        p.field("health", ev_float);
        p.field("origin", ev_vector);
        print_fn = p.builtin("print", 4, 1);
        // Labels take no statement number. The loop counts y down from x + 2 and leaves when it is
        // zero: x = 1 gives y = 3 and three passes. A y that steps past zero would keep it going.
        std::vector<progs_asm_statement_t> code = {
            {OP_ADD_F, "x", p.constant(2), "y"},                   // 1
            progs_label("top"),
            {OP_IFNOT, "y", "@end"},                               // 2
            {OP_SUB_F, "y", p.constant(1), "y"},                   // 3
            {OP_GOTO, "@top"},                                     // 4
            progs_label("end"),
            {OP_ADDRESS, "self", "health", "t"},                   // 5
            {OP_STOREP_F, "y", "t"},                               // 6
            {OP_NOT_F, "y", {}, "t"},                              // 7
            {OP_STORE_V, "v", OFS_PARM0},                          // 8
            {OP_CALL1, "print"},                                   // 9
        };
        code.insert(code.end(), extra.begin(), extra.end());
        code.push_back({OP_RETURN, "y"});
        main_fn = p.function("main", {{"x", ev_float}}, {{"y", ev_float}, {"t", ev_pointer}}, code);
    }
};

// Checks the loaded record against the assembler's own counts: the decoded statements, the
// function records, the appended definitions and the entity memory.
TEST_F(PRVMLoadTest, ValidProgramLoads)
{
    sample_t s;
    const progs_file_t file = s.p.build();
    init_cmd_calls = 0;
    ASSERT_EQ(Load(file.bytes), "");

    EXPECT_EQ(prog->loaded, 1);
    EXPECT_EQ(init_cmd_calls, 1);
    EXPECT_EQ(prog->filecrc, CRC16_Block(file.bytes.data(), file.bytes.size()));
    EXPECT_EQ(prog->file_counts.version, 6);
    EXPECT_EQ(prog->file_counts.numglobals, s.p.numglobals());
    // Ten statements of main, plus statement 0, which comes before the first function.
    EXPECT_EQ(prog->numstatements, 11);

    // Unused operands hold -1; jumps are absolute.
    const struct {
        int index;
        prvm_statement_t expect;
    } statements[] = {
        {2, {OP_IFNOT, s.p.cell("y", "main"), -1, -1, 5}},
        {4, {OP_GOTO, -1, -1, -1, 2}},
        {8, {OP_STORE_V, s.v, OFS_PARM0, -1, -1}},
        {9, {OP_CALL1, s.p.cell("print"), -1, -1, -1}},
    };
    for (const auto &c : statements) {
        SCOPED_TRACE(c.index);
        const prvm_statement_t &st = prog->statements[c.index];
        EXPECT_EQ(st.opcode, c.expect.opcode);
        EXPECT_EQ(st.a, c.expect.a);
        EXPECT_EQ(st.b, c.expect.b);
        EXPECT_EQ(st.c, c.expect.c);
        EXPECT_EQ(st.jump_target, c.expect.jump_target);
    }

    const prvm_function_t &main_fn = prog->functions[s.main_fn];
    // The four checks below read main's record: it starts at statement 1 and takes one float
    // parameter, which is one cell wide.
    EXPECT_EQ(main_fn.first_statement, 1);
    EXPECT_EQ(main_fn.numparms, 1);
    EXPECT_EQ(main_fn.parm_size[0], 1);
    EXPECT_EQ(main_fn.locals, 4);
    EXPECT_STREQ(PRVM_GetString(prog, main_fn.s_name), "main");
    // A builtin is marked by a negative first statement, so number 4 is held as -4.
    EXPECT_EQ(prog->functions[s.print_fn].first_statement, -4);
    // The vector v was given as 1, 2, 3; its third component sits two cells after its first.
    EXPECT_EQ(prog->globals[s.v + 2].f, 3.0f);

    // Required entries are appended after the file's own cells and fields.
    EXPECT_EQ(prog->numglobaldefs, prog->file_counts.numglobaldefs + 2);
    EXPECT_EQ(prog->numglobals, s.p.numglobals() + 4);
    const progs_def_t &frametime = prog->globaldefs[prog->numglobaldefs - 1];
    EXPECT_STREQ(PRVM_GetString(prog, frametime.s_name), "frametime");
    EXPECT_EQ(frametime.ofs, s.p.numglobals() + 3);
    // The file already declares an origin field, yet all four required cells are added, so the
    // record then holds two definitions of that name.
    EXPECT_EQ(prog->entity_fields, s.p.numfields() + 4);
    const progs_def_t &nextthink = prog->fielddefs[prog->numfielddefs - 1];
    EXPECT_STREQ(PRVM_GetString(prog, nextthink.s_name), "nextthink");
    EXPECT_EQ(nextthink.ofs, s.p.numfields() + 3);

    // Entity memory for the reserved entities and the world.
    EXPECT_EQ(prog->entity_capacity, 5);
    EXPECT_EQ(prog->num_edicts, 5);
    // Prepare left this at 0; the load raises it to 24 bytes.
    EXPECT_EQ(prog->edict_private_size, 24);
    // One block holds the fields of all entities, entity_fields words for each. Entity 3 therefore
    // starts 3 * entity_fields words into it, and its private data starts 3 * 24 = 72 bytes into
    // the private block.
    EXPECT_EQ(prog->field_store_words, prog->entity_fields * 5);
    EXPECT_EQ(prog->edicts[3].fields, prog->field_store + 3 * prog->entity_fields);
    EXPECT_EQ(static_cast<void *>(prog->edicts[3].priv), prog->edict_private + 3 * 24);
    // -1 stands for no breakpoint, since 0 is a statement index.
    EXPECT_EQ(prog->break_statement, -1);
}

// Moves the target of statement 2 to the last statement and then one beyond it. With 11 statements
// the last is 10, so a distance of 8 loads and a distance of 9 is refused.
TEST_F(PRVMLoadTest, JumpMayLandOnTheLastStatementOnly)
{
    for (const int past : {0, 1}) {
        SCOPED_TRACE(past);
        sample_t s;
        progs_file_t file = s.p.build();
        const int last = file.header(PH_NUMSTATEMENTS) - 1;
        // Byte 4 of a statement is its second operand, after the 16-bit opcode and first operand;
        // there IFNOT keeps its distance.
        file.set_u16(file.statement_pos(2) + 4, std::uint16_t(last - 2 + past));
        EXPECT_EQ(Load(file.bytes), past ? "PRVM_LoadProgs: out of bounds IF/IFNOT (statement 2) in server" : "");
        Unload();
    }
}

// Each case damages a fresh copy of the sample in one respect and expects the exact message, so it
// also pins down which check speaks first when a file would fail several.
TEST_F(PRVMLoadTest, MalformedFilesAreRefused)
{
    const auto header = SetHeader;
    // Word 0 of a statement is the opcode, and words 1 to 3 are the operands a, b and c.
    const auto statement = [](int i, int word, std::uint16_t v) {
        return [=](progs_file_t &f) { f.set_u16(f.statement_pos(i) + 2 * std::size_t(word), v); };
    };
    const auto function = SetFunctionWord;
    // A count equal to the file's size in bytes is always too large: even at one byte per record,
    // the section would end past the file by its own starting offset.
    const auto past_end = [](progs_header_word_t count) {
        return [=](progs_file_t &f) { f.set_header(count, std::int32_t(f.bytes.size())); };
    };
    // Used only for its function numbers. Every sample_t is built the same way, so they also fit
    // the copy that each round damages.
    const sample_t sample;
    const int main_fn = sample.main_fn;
    // The expected numbers include the 4 required cells: 0x10000000 + 4 = 268435460, and INT32_MAX
    // - 1 + 4 = 2147483650, which no longer fits in 32 signed bits. Likewise the GOTO at statement
    // 4 with distance -5 aims at -1, and a first statement of 11 is one past the last, 10.
    const struct {
        const char *what;
        mutate_t mutate;
        std::string message;
    } cases[] = {
        {"59 bytes", [](progs_file_t &f) { f.bytes.resize(59); }, "PRVM_LoadProgs: couldn't load progs.dat for server"},
        {"wrong version", header(PH_VERSION, 7), "server: progs.dat has wrong version number (7 should be 6)"},
        {"header alone", [](progs_file_t &f) { f.bytes.assign(60, 0); f.set_header(PH_VERSION, 6); },
         "PRVM_LoadProgs: empty program in server"},
        {"strings past end", past_end(PH_NUMSTRINGS), "server: progs.dat strings go past end of file"},
        {"statements past end", past_end(PH_NUMSTATEMENTS), "server: progs.dat statements go past end of file"},
        {"globaldefs past end", past_end(PH_NUMGLOBALDEFS), "server: progs.dat global definitions go past end of file"},
        {"fielddefs past end", past_end(PH_NUMFIELDDEFS), "server: progs.dat field definitions go past end of file"},
        {"functions past end", past_end(PH_NUMFUNCTIONS), "server: progs.dat functions go past end of file"},
        {"globals past end", past_end(PH_NUMGLOBALS), "server: progs.dat globals go past end of file"},
        {"offset past end", header(PH_OFS_GLOBALS, 0x7fffffff), "server: progs.dat globals go past end of file"},
        {"negative offset", header(PH_OFS_FUNCTIONS, -8), "server: progs.dat has a negative functions offset or count"},
        {"negative count", header(PH_NUMSTATEMENTS, -1), "server: progs.dat has a negative statements offset or count"},
        {"negative entity fields", header(PH_ENTITYFIELDS, -1), "server: progs.dat has a negative entity field count"},
        {"huge entity fields", header(PH_ENTITYFIELDS, 0x10000000), "server: progs.dat has too many entity fields (268435460)"},
        {"entity fields wrap 32 bits", header(PH_ENTITYFIELDS, INT32_MAX - 1),
         "server: progs.dat has too many entity fields (2147483650)"},
        {"builtin number without negation", function(sample.print_fn, PF_FIRST_STATEMENT, INT32_MIN),
         "PRVM_LoadProgs: bad builtin number (function 1) in server"},
        {"unterminated strings", [](progs_file_t &f) { f.bytes[std::size_t(f.header(PH_OFS_STRINGS) + f.header(PH_NUMSTRINGS) - 1)] = 'x'; },
         "server: progs.dat strings do not end with a zero byte"},
        {"a, b, c operand", statement(1, 3, 60000), "PRVM_LoadProgs: out of bounds global index (statement 1)"},
        {"a, b operand", statement(6, 2, 60000), "PRVM_LoadProgs: out of bounds global index (statement 6) in server"},
        {"a, c operand", statement(7, 3, 60000), "PRVM_LoadProgs: out of bounds global index (statement 7) in server"},
        {"a operand", statement(9, 1, 60000), "PRVM_LoadProgs: out of bounds global index (statement 9) in server"},
        {"IF condition", statement(2, 1, 60000), "PRVM_LoadProgs: out of bounds IF/IFNOT (statement 2) in server"},
        {"GOTO before start", statement(4, 1, std::uint16_t(-5)), "PRVM_LoadProgs: out of bounds GOTO (statement 4) in server"},
        {"no final return", statement(10, 0, OP_ADD_F),
         "PRVM_LoadProgs: program may fall off the edge (does not end with RETURN, GOTO or DONE) in server"},
        {"first statement", function(main_fn, PF_FIRST_STATEMENT, 11),
         "PRVM_LoadProgs: out of bounds function statement (function 2) in server"},
        {"locals past globals", function(main_fn, PF_LOCALS, 1000),
         "PRVM_LoadProgs: out of bounds function locals (function 2) in server"},
        {"negative parm start", function(main_fn, PF_PARM_START, -1),
         "PRVM_LoadProgs: out of bounds function locals (function 2) in server"},
        {"parameter count", function(main_fn, PF_NUMPARMS, 9), "PRVM_LoadProgs: bad parameter count (function 2) in server"},
        {"parameter size", [=](progs_file_t &f) { f.bytes[f.function_pos(main_fn) + PF_PARM_SIZE] = 4; },
         "PRVM_LoadProgs: bad parameter size (function 2) in server"},
        {"parameters past globals", [=](progs_file_t &f) {
             // With no locals the earlier locals check has nothing to object to, so the parameter
             // check is the one that answers.
             f.set_s32(f.function_pos(main_fn) + PF_LOCALS, 0);
             // The first parameter, one cell wide, then fills the last global.
             f.set_s32(f.function_pos(main_fn) + PF_PARM_START, f.header(PH_NUMGLOBALS) - 1);
             f.set_s32(f.function_pos(main_fn) + PF_NUMPARMS, 2);
             // Gives the second parameter one cell, which falls just past the globals.
             f.bytes[f.function_pos(main_fn) + PF_PARM_SIZE + 1] = 1;
         }, "PRVM_LoadProgs: out of bounds function parameters (function 2) in server"},
        {"saved field", [](progs_file_t &f) { f.set_u16(f.fielddef_pos(1), ev_float | DEF_SAVEGLOBAL); },
         "PRVM_LoadProgs: prog->fielddefs[i].type & DEF_SAVEGLOBAL in server"},
        {"global definition", [](progs_file_t &f) { f.set_u16(f.globaldef_pos(2), ev_vector); f.set_u16(f.globaldef_pos(2) + 2, std::uint16_t(f.header(PH_NUMGLOBALS) + 2)); },
         "PRVM_LoadProgs: out of bounds global definition 2 in server"},
        {"field definition", [](progs_file_t &f) { f.set_u16(f.fielddef_pos(2) + 2, std::uint16_t(f.header(PH_ENTITYFIELDS) + 3)); },
         "PRVM_LoadProgs: out of bounds field definition 2 in server"},
        {"reserved globals", [](progs_file_t &f) {
             // A program of one DONE statement and nothing else but too few cells.
             f.bytes.assign(60, 0);
             // Both sections lie inside the 60 header bytes. The statement takes bytes 40 to 47,
             // and four cells of 4 bytes take 44 to 59, ending exactly at the end of the file. The
             // range checks therefore pass, and the small number of globals is what gets refused.
             f.set_header(PH_VERSION, 6);
             f.set_header(PH_NUMSTATEMENTS, 1);
             f.set_header(PH_OFS_STATEMENTS, 40);
             f.set_header(PH_NUMGLOBALS, 4);
             f.set_header(PH_OFS_GLOBALS, 44);
         }, "server: progs.dat has 4 globals, fewer than the 28 reserved"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sample_t s;
        progs_file_t file = s.p.build();
        c.mutate(file);
        // No function is asked for by name, so a missing main can't replace the message under
        // test.
        EXPECT_EQ(Load(file.bytes, 0), c.message);
        // A refused load must leave the record marked as not loaded, which is also what makes
        // Unload free the pool.
        EXPECT_EQ(prog->loaded, 0);
        Unload();
    }
}

// The required definitions follow the file's own cells at 16-bit offsets: they
// may reach cell 65535, and one more is refused rather than wrapped onto the
// return and parameter cells.
TEST_F(PRVMLoadTest, RequiredDefinitionsStayWithinSixteenBitOffsets)
{
    // 65536 - 4 = 65532 cells: the four required ones then take 65532 to 65535, the last offsets
    // that 16 bits can hold.
    const int fill = 65536 - REQUIRED_CELLS;
    const struct {
        const char *what;
        mutate_t mutate;
        std::string message;
    } cases[] = {
        {"globals reach cell 65535", GrowGlobals(fill), ""},
        {"globals pass it", GrowGlobals(fill + 1),
         "server: progs.dat has too many globals for the engine's own to follow (65537 cells, at most 65536)"},
        {"fields reach cell 65535", SetHeader(PH_ENTITYFIELDS, fill), ""},
        {"fields pass it", SetHeader(PH_ENTITYFIELDS, fill + 1),
         "server: progs.dat has too many entity fields for the engine's own to follow (65537 cells, at most 65536)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        progs_file_t file = sample_t().p.build();
        c.mutate(file);
        // Fatal on a mismatch, because the checks below read definitions that exist only after a
        // successful load.
        ASSERT_EQ(Load(file.bytes, 0), c.message);
        if (c.message.empty()) {
            const progs_def_t &frametime = prog->globaldefs[prog->numglobaldefs - 1];
            const progs_def_t &nextthink = prog->fielddefs[prog->numfielddefs - 1];
            // The last definition is a float at +3, so in the accepted globals case it sits at
            // 65532 + 3 = 65535.
            EXPECT_EQ(frametime.ofs, prog->file_counts.numglobals + REQUIRED_CELLS - 1);
            EXPECT_EQ(nextthink.ofs, prog->file_counts.entityfields + REQUIRED_CELLS - 1);
            EXPECT_EQ(prog->numglobals, prog->file_counts.numglobals + REQUIRED_CELLS);
            EXPECT_EQ(prog->entity_fields, prog->file_counts.entityfields + REQUIRED_CELLS);
        }
        Unload();
    }
}

// A menu program's faults go to the menu VM's error callback, which falls back
// to the built-in menu; none may end the process, as running out of memory
// for a wrapped field count would.
TEST_F(PRVMLoadTest, MenuProgramCountsAreRefusedThroughTheCallback)
{
    // The menu's own needs are one field cell and 1 + 1 + 1 + 3 = 6 global cells, unlike the four
    // and four of the shared tables. Growing the globals to 65534 thus gives the 65540 in the
    // message.
    const prvm_required_field_t menu_fields[] = {{ev_string, "classname"}};
    const prvm_required_field_t menu_globals[] = {
        {ev_entity, "self"}, {ev_float, "drawfont"}, {ev_float, "require_spawnfunc_prefix"}, {ev_vector, "drawfontscale"}};
    progs_assembler_t p;                   // no field definition but the compiler's empty one
    p.function("m_init", {}, {}, {{OP_DONE}});
    const progs_file_t file = p.build();
    // The first bad count is INT32_MAX + 1 = 2147483648. The second is small by itself, but 65536
    // fields times 32768 entities make 2147483648 words, one more than an int32 can count.
    const struct {
        const char *what;
        mutate_t mutate;
        std::string message;
    } cases[] = {
        {"valid", [](progs_file_t &) {}, ""},
        {"field count wraps 32 bits", SetHeader(PH_ENTITYFIELDS, INT32_MAX),
         "menu: menu.dat has too many entity fields (2147483648)"},
        {"field store of every entity past 32 bits", SetHeader(PH_ENTITYFIELDS, 65535),
         "menu: menu.dat has too many entity fields (65536)"},
        // self and drawfont would fill 65534 and 65535, then drawfontscale wrap onto the return cells.
        {"globals wrap 16 bits", GrowGlobals(65534),
         "menu: menu.dat has too many globals for the engine's own to follow (65540 cells, at most 65536)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The menu owner's set-up.
        prog->name = "menu";
        // Overrides what Prepare set for the server, and does so in each round, because Unload at
        // the end of the round puts the server's values back.
        prog->limit_edicts = 32768;
        prog->reserved_edicts = 0;
        // The single entity is the world. With one required field and none from the file, the
        // field store is then one word.
        prog->num_edicts = 1;
        progs_file_t damaged = file;
        c.mutate(damaged);
        const std::string error = Capture_HostError([&] {
            PRVM_LoadProgs(prog, "menu.dat", damaged.bytes.data(), damaged.bytes.size(), 0, nullptr, 1, menu_fields, 4,
                           menu_globals);
        });
        EXPECT_EQ(error, c.message);
        if (error.empty()) {
            // drawfontscale comes last, after three definitions of one cell each, so its first
            // component is at +3.
            EXPECT_EQ(prog->globaldefs[prog->numglobaldefs - 1].ofs, prog->file_counts.numglobals + 3);
            EXPECT_EQ(prog->field_store_words, 1);
        }
        Unload();
    }
}

// A builtin record holds -n for builtin n. The one number without a negation
// is refused at load; a number the table lacks loads, and calling it is the
// interpreter's report, never a read past the table.
TEST_F(PRVMLoadTest, BuiltinNumbersBeyondTheTableAreReportedWhenCalled)
{
    const std::string nobuiltin = " in server; most likely cause: outdated engine build. Try updating!";
    // Here load is the expected text of Load and run that of calling main, which calls print.
    // Number 1 reaches BuiltinNothing and returns, 2 meets the null slot, and 3 is the first
    // number past the table.
    const struct {
        std::int32_t first_statement;
        std::string load, run;
    } cases[] = {
        {-1, "", ""},
        {-2, "", "No such builtin #2" + nobuiltin},
        {-NUMBUILTINS, "", "No such builtin #3" + nobuiltin},
        {-INT32_MAX, "", "No such builtin #2147483647" + nobuiltin},
        {INT32_MIN, "PRVM_LoadProgs: bad builtin number (function 1) in server", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first_statement);
        const sample_t s;
        progs_file_t file = s.p.build();
        // Builds the change and applies it to the file at once.
        SetFunctionWord(s.print_fn, PF_FIRST_STATEMENT, c.first_statement)(file);
        ASSERT_EQ(Load(file.bytes), c.load);
        if (c.load.empty()) {
            // Only a program that loaded can be run; the INT32_MIN case ends at its load message.
            EXPECT_EQ(Run(s.main_fn), c.run);
        }
        Unload();
    }
}

// An owner may preset the entity count; a field watchpoint reads its entity's
// value, so the loader re-applies the debug settings once entity memory exists.
TEST_F(PRVMLoadTest, DebugSettingsApplyOnceEntitiesExist)
{
    // The settings live in an array beside the program records, so they are filled in before the
    // load and are still there when it applies them.
    prvm_debug_settings_t &settings = prvm_debug_settings[PRVM_SERVERPROG];
    Str_SNPrintf(settings.break_statement, sizeof(settings.break_statement), "main");
    Str_SNPrintf(settings.watch_field, sizeof(settings.watch_field), "origin");
    settings.watch_edict = 5;
    // The usual count of 5 would give entities 0 to 4. Presetting 6 makes entity 5, the one being
    // watched, exist.
    prog->entity_capacity = 8;
    prog->num_edicts = 6;
    std::string error;
    const std::string printed = Capture_Printed([&] { error = Load(sample_t().p.build().bytes); });
    ASSERT_EQ(error, "");
    EXPECT_EQ(prog->watch_field_type, ev_vector);
    EXPECT_EQ(prog->watch_edict, 5);
    // health takes cell 0, so the file's origin starts at 1. The required origin is added further
    // back, and this shows that the lookup by name takes the file's one.
    EXPECT_EQ(prog->watch_field, 1);
    // The breakpoint was given as a function name and resolves to the first statement of main.
    EXPECT_EQ(prog->break_statement, 1);
    EXPECT_NE(printed.find("server progs: breakpoint is at statement 1\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("server progs: edict field watchpoint is at edict 5 field index 1\n"), std::string::npos)
        << printed;
}

// A program without entity fields has only the compiler's empty definition 0,
// which names no cell; a definition 0 that names one is checked as any other.
TEST_F(PRVMLoadTest, ProgramWithoutFieldsLoads)
{
    progs_assembler_t p;
    p.function("main", {}, {}, {{OP_DONE}});
    // Gives a non-zero string offset, which is enough to make definition 0 count as named.
    const int name = p.string("main");
    const progs_file_t file = p.build();
    const struct {
        const char *what;
        std::uint16_t type;
        std::int32_t name;
        std::string message;
    } cases[] = {
        {"empty definition", ev_void, 0, ""},
        {"named void definition", ev_void, name, "PRVM_LoadProgs: out of bounds field definition 0 in server"},
        {"float definition", ev_float, 0, "PRVM_LoadProgs: out of bounds field definition 0 in server"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        progs_file_t damaged = file;
        // Within a field definition the type is at byte 0 and the name at byte 4; the offset
        // between them stays as built.
        damaged.set_u16(damaged.fielddef_pos(0), c.type);
        damaged.set_s32(damaged.fielddef_pos(0) + 4, c.name);
        // The engine's required fields are left out, since they would give the program cells of
        // its own and the field count would no longer be 0.
        EXPECT_EQ(Load(damaged.bytes, 1, false), c.message);
        Unload();
    }

    ASSERT_EQ(Load(file.bytes, 1, false), "");
    EXPECT_EQ(prog->entity_fields, 0);
    EXPECT_EQ(prog->field_store_words, 0);
    EXPECT_EQ(prog->num_edicts, 5);
    // Prepare sets none of these callbacks, so empty ones are supplied before an entity is
    // allocated.
    prog->init_edict = [](prvm_prog_t *, prvm_edict_t *) {};
    prog->begin_increase_edicts = prog->end_increase_edicts = [](prvm_prog_t *) {};
    // The world and the four reserved entities hold numbers 0 to 4, so the first one handed out is
    // 5, even though an entity here has no field cells.
    EXPECT_EQ(PRVM_NUM_FOR_EDICT(prog, PRVM_ED_Alloc(prog)), 5);
}

TEST_F(PRVMLoadTest, RefusesMissingFunctionAndSecondLoad)
{
    const progs_file_t file = sample_t().p.build();
    // The first name is found and the second is not, so the message must name the one that is
    // missing.
    const char *const missing[] = {"main", "SV_Missing"};
    try {
        PRVM_LoadProgs(prog, "progs.dat", file.bytes.data(), file.bytes.size(), 2, missing, 0, nullptr, 0, nullptr);
        ADD_FAILURE() << "loaded";
    } catch (const host_error_t &error) {
        EXPECT_EQ(error.message, "server: SV_Missing not found in progs.dat");
    }
    Unload();
    ASSERT_EQ(Load(file.bytes), "");
    // There is no Unload in between, on purpose. The refusal must leave the first program loaded,
    // which the next line checks.
    EXPECT_EQ(Load(file.bytes), "PRVM_LoadProgs: there is already a server program loaded!");
    EXPECT_EQ(prog->loaded, 1);
}

TEST_F(PRVMLoadTest, UnknownOpcodeIsReportedOnceAndBecomesDone)
{
    EnableDeveloper();
    // The extra statement lands at 10, after the nine of the sample, and RETURN follows at 11.
    sample_t s({{66, "y", "y", "y"}});
    const progs_file_t file = s.p.build();
    // Capturing ends before the first assertion, so the printed text is collected even if the load
    // failed.
    testing::internal::CaptureStdout();
    const std::string error = Load(file.bytes);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(error, "");
    const std::string note = "PRVM_LoadProgs: unknown opcode 66 at statement 10 in server\n";
    const std::size_t at = printed.find(note);
    ASSERT_NE(at, std::string::npos) << printed;
    // Searching again from one character further on finds a second copy of the note, if there is
    // one.
    EXPECT_EQ(printed.find(note, at + 1), std::string::npos);
    const prvm_statement_t &st = prog->statements[10];
    EXPECT_EQ(st.opcode, OP_DONE);
    // The operands become 0 here, unlike those that a known opcode leaves unused, which hold -1.
    EXPECT_EQ(st.a, 0);
    EXPECT_EQ(st.b, 0);
    EXPECT_EQ(st.c, 0);
    EXPECT_EQ(st.jump_target, 0);
}

TEST_F(PRVMLoadTest, CountsExplicitCoveragePoints)
{
    progs_assembler_t p;
    p.builtin("coverage", 642);
    p.builtin("other", 641);
    // Of the four calls two count. The call to 641 has the wrong number, and the OP_CALL1 to 642
    // is not counted although it names the right builtin.
    p.function("main", {}, {}, {{OP_CALL0, "coverage"}, {OP_CALL0, "other"}, {OP_CALL1, "coverage"}, {OP_CALL0, "coverage"}, {OP_DONE}});
    ASSERT_EQ(Load(p.build().bytes), "");
    EXPECT_EQ(prog->explicit_coverage_total, 2);
}

TEST_F(PRVMLoadTest, LineNumbersNeedAMatchingFile)
{
    sample_t s;
    for (int k = 0; k < 3; ++k)
        s.p.function("f" + std::to_string(k), {}, {}, {{OP_DONE, {}, {}, {}, 100 + k, 7}});
    const progs_file_t file = s.p.build();
    ASSERT_EQ(Load(file.bytes), "");
    const std::size_t n = std::size_t(prog->numstatements);
    const std::vector<unsigned char> &padded = file.lno;
    // A header of 24 bytes, then 4 bytes of line and 4 of column for each statement, then 4 bytes
    // more. The cases cut these last 4 off to reach the exact sizes.
    ASSERT_EQ(padded.size(), 24 + 8 * n + 4);
    const std::vector<unsigned char> full(padded.begin(), padded.begin() + std::ptrdiff_t(24 + 8 * n));
    // Returns a copy of the exact-size data with one byte changed, so the cases don't affect one
    // another.
    const auto with = [&](std::size_t pos, unsigned char byte) {
        std::vector<unsigned char> v = full;
        v[pos] = byte;
        return v;
    };
    std::vector<unsigned char> longer = full;
    longer.push_back(0);
    // The lines need 24 + 4n bytes, and one byte less gives neither table. Columns need more than
    // 24 + 8n: the exact size gives lines only, and a single byte beyond it gives both. The
    // altered bytes at 8, 12, 16 and 20 each upset one count that must match the program.
    const struct {
        const char *what;
        std::vector<unsigned char> data;
        bool lines, columns;
    } cases[] = {
        {"lines only", {full.begin(), full.begin() + std::ptrdiff_t(24 + 4 * n)}, true, false},
        {"exactly lines and columns", full, true, false},
        {"longer than lines and columns", longer, true, true},
        {"one line short", {full.begin(), full.begin() + std::ptrdiff_t(23 + 4 * n)}, false, false},
        {"bad magic", with(0, 'X'), false, false},
        {"bad version", with(4, 2), false, false},
        {"other global definitions", with(8, full[8] + 1), false, false},
        {"other globals", with(12, full[12] + 1), false, false},
        {"other field definitions", with(16, full[16] + 1), false, false},
        {"other statements", with(20, full[20] + 1), false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared in every round, so that a table left by the previous case can't pass for the
        // result of this one.
        prog->statement_linenums = nullptr;
        prog->statement_columnnums = nullptr;
        PRVM_LoadLineNumbers(prog, c.data.data(), c.data.size());
        // Fatal, because the checks that follow read through these pointers.
        ASSERT_EQ(prog->statement_linenums != nullptr, c.lines);
        ASSERT_EQ(prog->statement_columnnums != nullptr, c.columns);
        if (c.lines) {
            EXPECT_EQ(prog->statement_linenums[n - 1], 102);
        }
        if (c.columns) {
            EXPECT_EQ(prog->statement_columnnums[n - 1], 7);
        }
    }
}

TEST_F(PRVMLoadTest, ReadsProgramAndLineNumbersThroughTheFileSystem)
{
    // The file system functions used below allocate from this pool, so it is set up before the
    // directory is added.
    fs_mempool = Mem_AllocPool("file management", 0, nullptr);
    // The process id keeps test processes that run at the same time out of each other's directory;
    // anything left under the same name is removed first.
    const std::filesystem::path root = std::filesystem::temp_directory_path() / ("tolva_prvm_" + std::to_string(getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    const std::string dir = root.string() + "/";
    sample_t s;
    s.p.function("last", {}, {}, {{OP_DONE, {}, {}, {}, 42, 9}});
    s.p.build().write(dir + "progs.dat");
    FS_AddGameDirectory(dir.c_str());

    try {
        // A null buffer of size 0 makes the loader read the named file through the file system.
        // One that isn't there gives the same message as a file that is too short.
        PRVM_LoadProgs(prog, "missing.dat", nullptr, 0, 0, nullptr, 0, nullptr, 0, nullptr);
        ADD_FAILURE() << "loaded";
    } catch (const host_error_t &error) {
        EXPECT_EQ(error.message, "PRVM_LoadProgs: couldn't load missing.dat for server");
    }
    Unload();
    PRVM_LoadProgs(prog, "progs.dat", nullptr, 0, 0, nullptr, 0, nullptr, 0, nullptr);
    EXPECT_EQ(prog->loaded, 1);
    // Columns are loaded only with a line-number file, so this shows that it was found beside the
    // program without being named.
    ASSERT_NE(prog->statement_columnnums, nullptr);
    EXPECT_EQ(prog->statement_linenums[prog->numstatements - 1], 42);
    EXPECT_EQ(prog->statement_columnnums[prog->numstatements - 1], 9);
    std::filesystem::remove_all(root);
}

TEST_F(PRVMLoadTest, ResetUnloadsAndZeroesTheRecord)
{
    ASSERT_EQ(Load(sample_t().p.build().bytes), "");
    // Cleared after the load, so that only the reset below is counted.
    reset_cmd_calls = 0;
    PRVM_Prog_Reset(prog);
    EXPECT_EQ(reset_cmd_calls, 1);
    EXPECT_EQ(prog->progs_mempool, nullptr);
    EXPECT_EQ(prog->loaded, 0);
    // The owner's fields are wiped too, so a record must be filled in again before another load.
    EXPECT_EQ(prog->name, nullptr);
    EXPECT_EQ(prog->numstatements, 0);
    EXPECT_EQ(prog->break_statement, -1);
    PRVM_Prog_Reset(prog);                 // nothing loaded: no second reset_cmd
    EXPECT_EQ(reset_cmd_calls, 1);

    // Set after the record was last prepared. PRVM_Prog_Init is what copies the setting into
    // leaktest_active, hence the new call.
    Cvar_RegisterVariable(&prvm_leaktest);
    Cvar_SetQuick(&prvm_leaktest, "1");
    PRVM_Prog_Init(prog);
    EXPECT_EQ(prog->leaktest_active, 1);
}

// The loader takes the session lock, and another process of the same session
// holds it: locksession 2 warns and loads, 1 ends the program. Once the holder
// has ended, the lock is free again.
TEST_F(PRVMLoadTest, SessionLockIsHeldAgainstASecondProcess)
{
    fs_mempool = Mem_AllocPool("file management", 0, nullptr);
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tolva_prvm_lock_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    // The base directory and the session id together give the lock's path, <base>/lock.vm, which
    // the warning below quotes.
    Str_SNPrintf(fs_basedir, sizeof(fs_basedir), "%s/", dir.c_str());
    fs_userdir[0] = 0;
    Cvar_RegisterVariable(&locksession);
    Cvar_RegisterVariable(&sessionid);
    Cvar_SetQuick(&sessionid, ".vm");
    Cvar_SetQuick(&locksession, "1");
    // Built before the fork, so both processes load the same bytes.
    const std::vector<unsigned char> bytes = sample_t().p.build().bytes;

    // ready carries the child's result to the parent, and release keeps the child waiting until
    // the parent is done with the contested attempts.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // A load without error isn't enough, since one that fails to get the lock can also
        // succeed; the child checks that it holds the lock file.
        const bool loaded = Load(bytes).empty() && host.lockfile;
        char byte = loaded ? 1 : 0;
        // After reporting, the child blocks in read and stays alive, and with it the lock. Both
        // exits use _exit, so the forked copy doesn't run the test program's exit handlers.
        if (write(ready[1], &byte, 1) != 1 || read(release[0], &byte, 1) != 1)
            _exit(3);
        _exit(loaded ? 0 : 2);
    }
    char byte = 0;
    // Waits for the child's report, so the load below can't get to the lock first.
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1) << "the first process did not take the lock";

    Cvar_SetQuick(&locksession, "2");
    testing::internal::CaptureStdout();
    EXPECT_EQ(Load(bytes), "");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("WARNING: session lock " + dir.string() + "/lock.vm could not be acquired."),
              std::string::npos);
    EXPECT_EQ(host.lockfile, nullptr);

    Unload();
    // This flag is outside the program record that Unload prepares again, so it is cleared by hand
    // before the next attempt.
    host.sessionlocked = 0;
    Cvar_SetQuick(&locksession, "1");
    // The statement runs in a child process. Its exit leaves this process alone and the record
    // here unloaded, so the later load needs no Unload.
    EXPECT_EXIT(Load(bytes), testing::ExitedWithCode(1), "");

    ASSERT_EQ(write(release[1], &byte, 1), 1);
    int status = 0;
    // The lock is free only once the holder has ended, so this must come before the next load. Its
    // exit status is 0 if it held the lock, 2 if it did not and 3 if a pipe failed.
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (const int fd : {ready[0], ready[1], release[0], release[1]})
        close(fd);
    EXPECT_EQ(Load(bytes), "");
    EXPECT_NE(host.lockfile, nullptr);
    // Closed and cleared before the directory that holds the lock file is removed.
    FS_Close(host.lockfile);
    host.lockfile = nullptr;
    std::filesystem::remove_all(dir);
}

// Both lookups compare the name exactly, so "Menu" is unknown. Only the second one prints, and it
// tells a program that isn't loaded from a name that doesn't exist.
TEST(PRVMProgFromName, NamesTheThreeRecords)
{
    const enginestate_guard_t engine_state;
    const struct {
        const char *name;
        prvm_prog_t *prog;
        const char *message;               // of PRVM_LoadedProgFromName, nothing loaded
    } cases[] = {
        {"server", &prvm_prog_list[PRVM_SERVERPROG], "server: program is not loaded\n"},
        {"client", &prvm_prog_list[PRVM_CLIENTPROG], "client: program is not loaded\n"},
        {"menu", &prvm_prog_list[PRVM_MENUPROG], "menu: program is not loaded\n"},
        {"Menu", nullptr, "Menu: unknown program name\n"},
        {"", nullptr, ": unknown program name\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PRVM_ProgFromName(c.name), c.prog);
        testing::internal::CaptureStdout();
        EXPECT_EQ(PRVM_LoadedProgFromName(c.name), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    }
    // Set by hand, without any program behind it, because the lookup needs only this mark. It is
    // put back before the test ends.
    prvm_prog_list[PRVM_MENUPROG].loaded = 1;
    EXPECT_EQ(PRVM_LoadedProgFromName("menu"), &prvm_prog_list[PRVM_MENUPROG]);
    prvm_prog_list[PRVM_MENUPROG].loaded = 0;
}

TEST(PRVMInit, RegistersVariablesAndReadsNorunaway)
{
    // These tests don't use the fixture, so they guard the engine state and set up memory
    // themselves.
    const enginestate_guard_t engine_state;
    Memory_Init();
    Cmd_Init();
    const char *const argv[] = {"tolva", "-norunaway"};
    // PRVM_Init looks for -norunaway among these arguments, so they must be in place before it is
    // called.
    program_args = {2, argv};
    PRVM_Init();
    EXPECT_FALSE(prvm_runawaycheck);
    prvm_runawaycheck = true;              // the interpreter's runaway stop is on in every other case
    const struct {
        const char *name;
        const char *value;
        std::uint32_t flags;
    } cases[] = {
        {"prvm_language", "", CVAR_SAVE},
        {"prvm_tracezh", "0", 0},
        {"prvm_coverage", "0", 0},
        {"prvm_leaktest_ignore_classnames", "", 0},
        {"prvm_reuseedicts_startuptime", "2", 0},
        {"prvm_reuseedicts_neverinsameframe", "1", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const cvar_t *var = Cvar_FindVar(c.name);
        ASSERT_NE(var, nullptr);
        EXPECT_STREQ(var->string, c.value);
        // Only the save bit is compared; other flags may be set without failing the case.
        EXPECT_EQ(var->flags & CVAR_SAVE, c.flags);
    }
}

// Damage to a valid file: random bytes, and in every fourth round a shape that
// random bytes seldom make (builtin numbers at the edges of int32 and of the
// table, main - run by name - as a builtin record, counts at the edges of 16
// and 32 bits). Every load either gives a program that the interpreter may
// trust, or is refused; a loaded program whose code is intact then runs every
// function by number and main by name, as the engine runs entry points. The
// sanitizers watch.
TEST_F(PRVMLoadTest, MutatedFilesNeverOverrun)
{
    const sample_t sample;
    const progs_file_t original = sample.p.build();
    // Takes both changes by value, so the combined one can be kept in the table after they are
    // gone.
    const auto both = [](mutate_t first, mutate_t second) {
        return [=](progs_file_t &f) { first(f); second(f); };
    };
    // With the 4 required cells, INT32_MAX - 4 + 2 fields come to 2147483649 and 65536 - 4 + 1
    // come to 65537. The last two shapes lie on either side of the limit for globals: 65532 cells
    // fit and 65533 do not.
    const mutate_t shapes[] = {
        SetFunctionWord(sample.print_fn, PF_FIRST_STATEMENT, INT32_MIN),
        SetFunctionWord(sample.print_fn, PF_FIRST_STATEMENT, -INT32_MAX),
        SetFunctionWord(sample.print_fn, PF_FIRST_STATEMENT, -NUMBUILTINS),
        SetFunctionWord(sample.main_fn, PF_FIRST_STATEMENT, -1),
        SetFunctionWord(sample.main_fn, PF_FIRST_STATEMENT, INT32_MIN),
        SetHeader(PH_ENTITYFIELDS, INT32_MAX),
        // Only the empty field definition: nothing else stops a wrapped count.
        both(SetHeader(PH_NUMFIELDDEFS, 1), SetHeader(PH_ENTITYFIELDS, INT32_MAX - REQUIRED_CELLS + 2)),
        both(SetHeader(PH_NUMFIELDDEFS, 1), SetHeader(PH_ENTITYFIELDS, 65536 - REQUIRED_CELLS + 1)),
        GrowGlobals(65536 - REQUIRED_CELLS),
        GrowGlobals(65536 - REQUIRED_CELLS + 1),
    };
    // A fixed seed, so the generator yields the same sequence in every run and a failing round can
    // be repeated.
    std::mt19937 random(12345);
    int loaded = 0, refused = 0;
    for (int round = 0; round < 2000; ++round) {
        progs_file_t file = original;
        // Rounds 0, 4, 8 and so on take the shapes in turn: with ten of them, round 40 is back at
        // the first. In 2000 rounds each shape comes up 50 times.
        const bool shaped = round % 4 == 0;
        if (shaped)
            shapes[std::size_t(round / 4) % std::size(shapes)](file);
        std::vector<unsigned char> &bytes = file.bytes;
        // A shaped file gets up to two random edits and so is sometimes tested as it is; the
        // others get one to four, so none goes through unedited on purpose.
        const int edits = shaped ? int(random() % 3) : 1 + int(random() % 4);
        for (int e = 0; e < edits && !bytes.empty(); ++e) {
            switch (random() % 4) {
            case 0: bytes[random() % bytes.size()] = std::uint8_t(random()); break;
            case 1: bytes[4 * (random() % 15) + random() % 4] = std::uint8_t(random()); break;
            case 2: bytes.resize(random() % bytes.size()); break;
            default: bytes[random() % bytes.size()] ^= std::uint8_t(1u << (random() % 8)); break;
            }
        }
        // Asks for no function by name, so damage to the name main doesn't count as a refusal.
        const std::string error = Load(bytes, 0);
        if (!error.empty()) {
            ++refused;
            Unload();
            continue;
        }
        ++loaded;
        // The limit is the file's own number of cells, without the engine's appended ones: no
        // statement may reach those directly.
        const std::uint32_t numglobals = std::uint32_t(prog->file_counts.numglobals);
        for (int i = 0; i < prog->numstatements; ++i) {
            const prvm_statement_t &st = prog->statements[i];
            ASSERT_LT(std::uint32_t(st.opcode), std::uint32_t(OP_COUNT));
            // -1 marks an unused operand. Any other negative value turns into a huge number in the
            // unsigned comparison and fails it.
            for (const std::int32_t operand : {st.a, st.b, st.c})
                ASSERT_TRUE(operand == -1 || std::uint32_t(operand) < numglobals) << "statement " << i;
            ASSERT_TRUE(st.jump_target == -1 || st.jump_target < prog->numstatements) << "statement " << i;
        }
        for (int f = 0; f < prog->numfunctions; ++f) {
            // Negative values are builtins and pass; INT32_MIN is excluded on its own, because it
            // can't be negated into a builtin number.
            ASSERT_LT(prog->functions[f].first_statement, prog->numstatements);
            ASSERT_NE(prog->functions[f].first_statement, INT32_MIN);
        }
        // The required definitions sit after the file's cells, unwrapped.
        ASSERT_EQ(prog->entity_fields, std::int64_t(prog->file_counts.entityfields) + REQUIRED_CELLS);
        ASSERT_EQ(prog->globaldefs[prog->numglobaldefs - 1].ofs, prog->file_counts.numglobals + REQUIRED_CELLS - 1);
        ASSERT_EQ(prog->fielddefs[prog->numfielddefs - 1].ofs, prog->file_counts.entityfields + REQUIRED_CELLS - 1);
        // The field store must still be countable in an int32 if the program grows to its entity
        // limit.
        ASSERT_LE(std::int64_t(prog->entity_fields) * prog->limit_edicts, INT32_MAX);
        if (SameCode(file, original)) {
            // Starts at 1, past the empty function 0. The returned text is ignored: a runtime
            // error is a fair outcome for a damaged program, while memory errors are left for the
            // sanitizers to report.
            for (int f = 1; f < prog->numfunctions; ++f)
                Run(f);
            Run(PRVM_ED_FindFunctionNumber(prog, "main"));
        }
        // The program is reset outright before Prepare, which takes the unloading path in each
        // round that loaded.
        PRVM_Prog_Reset(prog);
        Prepare();
    }
    // If either count stayed at 0, the damage would be too heavy or too light, and the loop would
    // have exercised only one of the two outcomes.
    EXPECT_GT(loaded, 0);
    EXPECT_GT(refused, 0);
}

} // namespace
