// prvm_edict.cpp - the program loader, the program record's life and the
// engine-known names.
#include "vm/prvm_edict.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "core/common_text.h"
#include "core/console.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/host_session.h"
#include "core/sys_shared.h"
#include "net/crypto.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_exec.h"
#include "vm/prvm_string.h"

// Turns a compiled program image into a record the interpreter can run, and empties that record
// again. PRVM_LoadProgs reads the header, checks the sections, copies them into arrays from the
// program's own pool, appends the definitions the engine requires, resolves the engine-known names
// to offsets and then allocates the entities. The checks rest on error_callback not returning: the
// code after each one uses the value as valid. The owner has to set the callbacks, the pool and
// the entity limits before a load, and PRVM_Prog_Reset clears them with the rest of the record.
constinit prvm_prog_t prvm_prog_list[PRVM_PROG_MAX];

// The order is that of prvm_prog_list: PRVM_ProgFromName uses one index for both.
static constexpr const char *prvm_prog_names[PRVM_PROG_MAX] = {"server", "client", "menu"};

// Fifteen 32-bit words, as PRVM_ReadHeader takes them: 15 * 4 = 60.
constexpr std::size_t PROGS_HEADER_SIZE = 60;
// Seven 32-bit words (28 bytes), then one size byte for each of the PRVM_MAX_PARMS parameters. It
// is the size in the file, not that of prvm_function_t.
constexpr std::size_t PROGS_FUNCTION_SIZE = 36;
// The four bytes LNOF and five 32-bit words: 4 + 5 * 4 = 24.
constexpr std::size_t LNO_HEADER_SIZE = 24;
constexpr int STRING_BUFFER_RECORD_SIZE = 32;
constexpr int STRING_BUFFERS_PER_BLOCK = 64;
constexpr int COVERAGE_BUILTIN = 642;      // a CALL0 of this builtin is an explicit coverage point
constexpr std::int64_t DEFINITION_CELLS = 1 << 16;     // cells a definition's 16-bit offset reaches

// Little-endian reads from bytes we do not trust. A short read sets bad and
// gives 0; every section is bounds-checked before it is read, so bad is a
// broken invariant of the loader.
struct prvm_reader_t {
    const unsigned char *data;
    std::size_t size;
    std::size_t pos = 0;                   // never past size
    bool bad = false;
};

// Hands out the next n bytes in place, without a copy, so the pointer lives no longer than the
// file data. A short read leaves pos where it was.
static const unsigned char *PRVM_ReadBytes(prvm_reader_t &r, std::size_t n)
{
    // Written as a subtraction because pos + n could wrap; size - pos cannot, as pos never passes
    // size.
    if (r.size - r.pos < n) {
        r.bad = true;
        return nullptr;
    }
    const unsigned char *p = r.data + r.pos;
    r.pos += n;
    return p;
}

static std::uint16_t PRVM_ReadU16(prvm_reader_t &r)
{
    const unsigned char *p = PRVM_ReadBytes(r, 2);
    // The low byte comes first: bytes 0x34 0x12 give 0x1234 on a host of any byte order.
    return p ? std::uint16_t(p[0] | p[1] << 8) : 0;
}

static std::int32_t PRVM_ReadS32(prvm_reader_t &r)
{
    const unsigned char *p = PRVM_ReadBytes(r, 4);
    // The top byte is shifted as unsigned, since a value of 0x80 or more does not fit an int after
    // a shift by 24. Four 0xFF bytes give -1.
    return p ? std::int32_t(p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24) : 0;
}

// The reader is bounded by the end of the whole file, not of the section, so it is the record
// counts passed by PRVM_CheckSections that keep a loop inside its own section.
static prvm_reader_t PRVM_SectionReader(const unsigned char *data, std::size_t size, std::int32_t ofs)
{
    assert(ofs >= 0 && std::size_t(ofs) <= size);
    return {.data = data, .size = size, .pos = std::size_t(ofs)};
}

template <typename T>
static T *PRVM_AllocArray(prvm_prog_t *prog, std::size_t count)
{
    // The memory belongs to the program's pool, so PRVM_Prog_Reset frees it with the pool and no
    // array needs a release of its own.
    return static_cast<T *>(Mem_Alloc(prog->progs_mempool, nullptr, count * sizeof(T)));
}

static int PRVM_TypeCells(int type)
{
    // The save flag shares the type word and has to be masked off first, or a saved vector would
    // count as one cell.
    return (type & ~DEF_SAVEGLOBAL) == ev_vector ? 3 : 1;
}

// Cells a definition's value spans, for the bounds check of its offset.
static int PRVM_DefinitionCells(std::uint16_t type)
{
    const int t = type & ~DEF_SAVEGLOBAL;
    // The type comes from the file and may be past the table; such a type counts as one cell here.
    return t < ev_count ? prvm_type_size[t] : 1;
}

void PRVM_Prog_Init(prvm_prog_t *prog)
{
    // The reset comes first because it rebuilds the whole record and would wipe leaktest_active.
    PRVM_Prog_Reset(prog);
    prog->leaktest_active = prvm_leaktest.integer != 0;
}

void PRVM_Prog_Reset(prvm_prog_t *prog)
{
    // The leak test and the owner's reset_cmd run while the program's memory still exists; the
    // pool goes only after both. A record that is not loaded skips all three and is just rebuilt.
    if (prog->loaded) {
        PRVM_LeakTest(prog);
        prog->reset_cmd(prog);
        Mem_FreePool(&prog->progs_mempool);
    }
    // In place: the record is too large for a temporary on the stack.
    std::construct_at(prog);
    // Zero is the index of a real statement, so "none" has to be -1.
    prog->break_statement = -1;
}

prvm_prog_t *PRVM_ProgFromName(const char *name)
{
    // The match is exact and case-sensitive: "server" finds the first record, "Server" finds
    // nothing.
    for (int i = 0; i < PRVM_PROG_MAX; ++i)
        if (std::strcmp(name, prvm_prog_names[i]) == 0)
            return &prvm_prog_list[i];
    return nullptr;
}

// For callers that take the name from a user: each of the two failures prints its own message, so
// a null result needs no further report.
prvm_prog_t *PRVM_LoadedProgFromName(const char *name)
{
    prvm_prog_t *prog = PRVM_ProgFromName(name);
    if (!prog) {
        Con_Printf("%s: unknown program name\n", name);
        return nullptr;
    }
    if (!prog->loaded) {
        Con_Printf("%s: program is not loaded\n", name);
        return nullptr;
    }
    return prog;
}

// One section of the program file and its records.
struct prvm_section_t {
    const char *what;                      // for the messages, plural
    std::int32_t ofs, count;
    std::size_t recordsize;
};

static progs_header_t PRVM_ReadHeader(const unsigned char *data, std::size_t size)
{
    // The caller has made sure of PROGS_HEADER_SIZE bytes, so these reads cannot run short and bad
    // is not looked at. The list below is the order of the words in the file.
    prvm_reader_t r{.data = data, .size = size};
    progs_header_t h;
    for (std::int32_t *word : {&h.version, &h.crc, &h.ofs_statements, &h.numstatements, &h.ofs_globaldefs,
                               &h.numglobaldefs, &h.ofs_fielddefs, &h.numfielddefs, &h.ofs_functions,
                               &h.numfunctions, &h.ofs_strings, &h.numstrings, &h.ofs_globals, &h.numglobals,
                               &h.entityfields})
        *word = PRVM_ReadS32(r);
    return h;
}

// Every section must lie inside the file, and the string area must end its
// last text: counts and offsets are input.
static void PRVM_CheckSections(prvm_prog_t *prog, const char *filename, const progs_header_t &h,
                               const unsigned char *data, std::size_t size)
{
    // The record sizes are those in the file. Functions use a constant of their own because the
    // run-time prvm_function_t is a different record.
    const prvm_section_t sections[] = {
        {"strings", h.ofs_strings, h.numstrings, 1},
        {"statements", h.ofs_statements, h.numstatements, sizeof(progs_statement_t)},
        {"global definitions", h.ofs_globaldefs, h.numglobaldefs, sizeof(progs_def_t)},
        {"field definitions", h.ofs_fielddefs, h.numfielddefs, sizeof(progs_def_t)},
        {"functions", h.ofs_functions, h.numfunctions, PROGS_FUNCTION_SIZE},
        {"globals", h.ofs_globals, h.numglobals, sizeof(prvm_cell_t)},
    };
    for (const prvm_section_t &s : sections) {
        // This test has to come first: a negative value cast to size_t below would become a huge
        // one.
        if (s.ofs < 0 || s.count < 0)
            prog->error_callback("%s: %s has a negative %s offset or count", prog->name, filename, s.what);
        // Dividing the space left avoids a product that could overflow. In a file of 1000 bytes
        // with functions at 900, 100 / 36 = 2 records fit and a count of 3 is refused.
        if (std::size_t(s.ofs) > size || std::size_t(s.count) > (size - std::size_t(s.ofs)) / s.recordsize)
            prog->error_callback("%s: %s %s go past end of file", prog->name, filename, s.what);
    }
    // With a zero as the last byte, a text starting anywhere in the area ends inside it. An empty
    // area has no last byte to look at.
    if (h.numstrings > 0 && data[std::size_t(h.ofs_strings) + std::size_t(h.numstrings) - 1] != 0)
        prog->error_callback("%s: %s strings do not end with a zero byte", prog->name, filename);
    if (h.entityfields < 0)
        prog->error_callback("%s: %s has a negative entity field count", prog->name, filename);
}

// Function records: statements and cells of script functions lie inside the
// program, so the interpreter enters them without checks.
static void PRVM_LoadFunctions(prvm_prog_t *prog, const progs_header_t &h, const unsigned char *data, std::size_t size)
{
    prvm_reader_t r = PRVM_SectionReader(data, size, h.ofs_functions);
    for (int i = 0; i < h.numfunctions; ++i) {
        prvm_function_t &f = prog->functions[i];
        f.first_statement = PRVM_ReadS32(r);
        f.parm_start = PRVM_ReadS32(r);
        f.locals = PRVM_ReadS32(r);
        PRVM_ReadS32(r);                   // the profile word is not kept
        f.s_name = PRVM_ReadS32(r);
        f.s_file = PRVM_ReadS32(r);
        f.numparms = PRVM_ReadS32(r);
        // ReadBytes would give null on a short read, but PRVM_CheckSections has already counted
        // PROGS_FUNCTION_SIZE bytes for each record.
        std::memcpy(f.parm_size, PRVM_ReadBytes(r, PRVM_MAX_PARMS), PRVM_MAX_PARMS);
        // Only the upper end is an error here; negative values mark builtins and are sorted out
        // next.
        if (f.first_statement >= prog->numstatements)
            prog->error_callback("PRVM_LoadProgs: out of bounds function statement (function %d) in %s", i, prog->name);
        // Builtin n is stored as -n; the least int32 has no n.
        if (f.first_statement == INT32_MIN)
            prog->error_callback("PRVM_LoadProgs: bad builtin number (function %d) in %s", i, prog->name);
        if (f.first_statement < 0)
            continue;                      // a builtin: the rest is not used
        // The locals must fit among the file's own globals. With 100 globals and 10 locals, a
        // start of 90 covers cells 90 to 99 and passes, while 91 is refused. Both values are known
        // not to be negative by then, so the subtraction cannot overflow.
        if (f.parm_start < 0 || f.locals < 0 || f.parm_start > h.numglobals - f.locals)
            prog->error_callback("PRVM_LoadProgs: out of bounds function locals (function %d) in %s", i, prog->name);
        if (f.numparms < 0 || f.numparms > PRVM_MAX_PARMS)
            prog->error_callback("PRVM_LoadProgs: bad parameter count (function %d) in %s", i, prog->name);
        // Parameters take one to three cells as a rule, so their total is summed from the size
        // bytes: sizes 1, 3, 1 need 5 cells from parm_start. It is checked apart from locals,
        // which need not cover it.
        int cells = 0;
        for (int p = 0; p < f.numparms; ++p) {
            // Three cells, a vector, is the largest value a parameter can hold.
            if (f.parm_size[p] > 3)
                prog->error_callback("PRVM_LoadProgs: bad parameter size (function %d) in %s", i, prog->name);
            cells += f.parm_size[p];
        }
        if (f.parm_start > h.numglobals - cells)
            prog->error_callback("PRVM_LoadProgs: out of bounds function parameters (function %d) in %s", i, prog->name);
    }
    assert(!r.bad);
}

// The file's definitions of one kind; offsets are checked against the cells
// they index (globals, or the fields of one entity).
static void PRVM_LoadDefinitions(prvm_prog_t *prog, progs_def_t *defs, std::int32_t ofs, std::int32_t count,
                                 const unsigned char *data, std::size_t size, bool fields)
{
    prvm_reader_t r = PRVM_SectionReader(data, size, ofs);
    for (int i = 0; i < count; ++i) {
        defs[i].type = PRVM_ReadU16(r);
        defs[i].ofs = PRVM_ReadU16(r);
        defs[i].s_name = PRVM_ReadS32(r);
        // The save flag has a meaning for globals only. Offsets are not looked at in this loop:
        // PRVM_CheckDefinitions does that once the final cell count is known.
        if (fields && (defs[i].type & DEF_SAVEGLOBAL))
            prog->error_callback("PRVM_LoadProgs: prog->fielddefs[i].type & DEF_SAVEGLOBAL in %s", prog->name);
    }
    assert(!r.bad);
}

// A compiler writes an empty definition first (void, offset 0, no name). It
// names no value, so a program without fields of its own still loads; a
// definition 0 that names anything is checked like the others.
static bool PRVM_IsEmptyDefinition(const progs_def_t *defs, int i)
{
    // An unnamed definition 0 with any other type or offset does not pass here and gets the usual
    // bounds check.
    return i == 0 && defs[0].type == ev_void && defs[0].ofs == 0 && defs[0].s_name == 0;
}

static void PRVM_CheckDefinitions(prvm_prog_t *prog, const progs_def_t *defs, int count, int cells, const char *what)
{
    // count covers the file's definitions alone, while cells includes those appended for the
    // engine. With 200 cells a vector may start at 197 but not at 198. If there are fewer cells
    // than the type needs, the right side is negative and even offset 0 is refused.
    for (int i = 0; i < count; ++i)
        if (!PRVM_IsEmptyDefinition(defs, i) && defs[i].ofs > cells - PRVM_DefinitionCells(defs[i].type))
            prog->error_callback("PRVM_LoadProgs: out of bounds %s definition %d in %s", what, i, prog->name);
}

// Cells the engine-required definitions take, summed wide.
static std::int64_t PRVM_RequiredCells(int numrequired, const prvm_required_field_t *required)
{
    // 64 bits wide so that the sum can be compared with the limits before anything is narrowed to
    // 32 or 16 bits.
    std::int64_t cells = 0;
    for (int i = 0; i < numrequired; ++i)
        cells += PRVM_TypeCells(required[i].type);
    return cells;
}

// The required definitions go after the file's own cells, at offsets their
// 16-bit field holds: beyond it they would wrap onto the return and
// parameter cells (or the first fields).
static void PRVM_CheckRequiredSpace(prvm_prog_t *prog, const char *filename, const char *what, std::int64_t cells,
                                    int numrequired, std::int64_t requiredcells)
{
    // The sum may reach 65536 exactly: with 65530 cells in the file and two vectors required, the
    // last vector starts at 65533 and its offset still fits 16 bits. Without required definitions
    // nothing is appended, so a larger file passes.
    if (numrequired > 0 && cells + requiredcells > DEFINITION_CELLS)
        prog->error_callback("%s: %s has too many %s for the engine's own to follow (%lld cells, at most %lld)",
                             prog->name, filename, what, static_cast<long long>(cells + requiredcells),
                             static_cast<long long>(DEFINITION_CELLS));
}

// Appends the engine-required definitions after the file's own.
static void PRVM_AppendRequired(prvm_prog_t *prog, progs_def_t *defs, std::int32_t *numdefs, std::int32_t *cells,
                                int numrequired, const prvm_required_field_t *required)
{
    // Both counters are the program's own and grow as definitions are added. From 1000 cells a
    // float, a vector and a float land at 1000, 1001 and 1004 and leave the count at 1005. The
    // array has room because PRVM_LoadProgs allocated it for both sets, and the cast to 16 bits
    // loses nothing after PRVM_CheckRequiredSpace.
    for (int i = 0; i < numrequired; ++i) {
        defs[*numdefs] = {.type = std::uint16_t(required[i].type), .ofs = std::uint16_t(*cells),
                          .s_name = PRVM_SetEngineString(prog, required[i].name)};
        ++*numdefs;
        *cells += PRVM_TypeCells(required[i].type);
    }
}

// The letters tell which operands index globals. For IF, a is a global and b a jump distance; for
// GOTO, a is the distance.
enum prvm_operands_t { OPERANDS_ABC, OPERANDS_AB, OPERANDS_AC, OPERANDS_A, OPERANDS_IF, OPERANDS_GOTO, OPERANDS_UNKNOWN };

static prvm_operands_t PRVM_OperandClass(int op)
{
    // These ranges depend on the order of the opcode enum: an opcode inserted inside one takes on
    // that range's operand checks.
    if ((op >= OP_MUL_F && op <= OP_ADDRESS) || (op >= OP_AND && op <= OP_BITOR))
        return OPERANDS_ABC;
    if ((op >= OP_STORE_F && op <= OP_STOREP_FNC) || op == OP_STATE)
        return OPERANDS_AB;
    if (op >= OP_NOT_F && op <= OP_NOT_FNC)
        return OPERANDS_AC;
    if (op == OP_DONE || op == OP_RETURN || (op >= OP_CALL0 && op <= OP_CALL8))
        return OPERANDS_A;
    if (op == OP_IF || op == OP_IFNOT)
        return OPERANDS_IF;
    if (op == OP_GOTO)
        return OPERANDS_GOTO;
    return OPERANDS_UNKNOWN;
}

// Builds the run-time statements. Every operand the opcode uses indexes the
// file's globals and every jump lands on a statement; the interpreter relies on it.
static void PRVM_LoadStatements(prvm_prog_t *prog, const progs_header_t &h, const unsigned char *data, std::size_t size)
{
    // The globals and functions have to be loaded by now, since the count of coverage points below
    // looks into both.
    prvm_reader_t r = PRVM_SectionReader(data, size, h.ofs_statements);
    const std::uint32_t numglobals = std::uint32_t(h.numglobals);
    const int numstatements = prog->numstatements;
    for (int i = 0; i < numstatements; ++i) {
        // Members of a braced list are evaluated from left to right, so the four reads keep the
        // order of the file. As arguments of a call they would have no fixed order.
        const progs_statement_t in = {PRVM_ReadU16(r), PRVM_ReadU16(r), PRVM_ReadU16(r), PRVM_ReadU16(r)};
        prvm_statement_t &st = prog->statements[i];
        // The operands widen from unsigned 16 bits and so are never negative; the jump cases read
        // the same bits again as signed.
        const int a = in.a, b = in.b, c = in.c;
        switch (PRVM_OperandClass(in.opcode)) {
        case OPERANDS_ABC:
            if (std::uint32_t(a) >= numglobals || std::uint32_t(b) >= numglobals || std::uint32_t(c) >= numglobals)
                prog->error_callback("PRVM_LoadProgs: out of bounds global index (statement %d)", i);
            // The last member is the jump target. In this and the other cases, -1 fills whatever
            // the opcode does not use.
            st = {in.opcode, a, b, c, -1};
            break;
        case OPERANDS_AB:
            if (std::uint32_t(a) >= numglobals || std::uint32_t(b) >= numglobals)
                prog->error_callback("PRVM_LoadProgs: out of bounds global index (statement %d) in %s", i, prog->name);
            st = {in.opcode, a, b, -1, -1};
            break;
        case OPERANDS_AC:
            if (std::uint32_t(a) >= numglobals || std::uint32_t(c) >= numglobals)
                prog->error_callback("PRVM_LoadProgs: out of bounds global index (statement %d) in %s", i, prog->name);
            st = {in.opcode, a, -1, c, -1};
            break;
        case OPERANDS_A:
            // The index is tested here as well as below, because the global is read before the
            // error check is reached. What counts is the function the global holds at load time,
            // and builtin 642 is stored as first_statement -642.
            if (in.opcode == OP_CALL0 && std::uint32_t(a) < numglobals) {
                const std::int32_t fnum = prog->globals[a].i;
                if (fnum >= 0 && fnum < prog->numfunctions && prog->functions[fnum].first_statement == -COVERAGE_BUILTIN)
                    ++prog->explicit_coverage_total;
            }
            if (std::uint32_t(a) >= numglobals)
                prog->error_callback("PRVM_LoadProgs: out of bounds global index (statement %d) in %s", i, prog->name);
            st = {in.opcode, a, -1, -1, -1};
            break;
        case OPERANDS_IF: {
            // Jumps are stored relative to their own statement and kept as absolute indices: at
            // statement 100, b = 0xFFFB means -5 and gives target 95.
            const int target = i + std::int16_t(in.b);
            if (std::uint32_t(a) >= numglobals || target < 0 || target >= numstatements)
                prog->error_callback("PRVM_LoadProgs: out of bounds IF/IFNOT (statement %d) in %s", i, prog->name);
            st = {in.opcode, a, -1, -1, target};
            break;
        }
        case OPERANDS_GOTO: {
            // GOTO has no condition, so its signed distance is in a rather than in b.
            const int target = i + std::int16_t(in.a);
            if (target < 0 || target >= numstatements)
                prog->error_callback("PRVM_LoadProgs: out of bounds GOTO (statement %d) in %s", i, prog->name);
            st = {in.opcode, -1, -1, -1, target};
            break;
        }
        case OPERANDS_UNKNOWN:
            // Runs as DONE: the allocation left it all zero.
            Con_DevPrintf("PRVM_LoadProgs: unknown opcode %d at statement %d in %s\n", in.opcode, i, prog->name);
            break;
        }
    }
    assert(!r.bad);
}

// Takes the line numbers only when the file belongs to this very program. Any mismatch returns
// quietly with the arrays unset, as line numbers are not needed to run.
void PRVM_LoadLineNumbers(prvm_prog_t *prog, const unsigned char *data, std::size_t size)
{
    const std::size_t n = std::size_t(prog->file_counts.numstatements);
    // The header test guards the subtraction against wrapping, and the division avoids computing 4
    // * n. A file with 10 statements needs at least 24 + 40 bytes.
    if (size < LNO_HEADER_SIZE || (size - LNO_HEADER_SIZE) / 4 < n)
        return;
    prvm_reader_t r{.data = data, .size = size};
    const bool magic = std::memcmp(PRVM_ReadBytes(r, 4), "LNOF", 4) == 0;
    // The braced list again fixes the order of the five reads.
    const std::int32_t header[] = {PRVM_ReadS32(r), PRVM_ReadS32(r), PRVM_ReadS32(r), PRVM_ReadS32(r), PRVM_ReadS32(r)};
    const prvm_file_counts_t &fc = prog->file_counts;
    // The comparison is with file_counts and not with the program's live counters, which
    // PRVM_AppendRequired has raised above what the file holds.
    if (!magic || header[0] != 1 || header[1] != fc.numglobaldefs || header[2] != fc.numglobals
        || header[3] != fc.numfielddefs || header[4] != fc.numstatements)
        return;
    // The calls share one reader, so a second array is read from where the first ended.
    const auto readall = [&](std::int32_t *out) {
        for (std::size_t i = 0; i < n; ++i)
            out[i] = PRVM_ReadS32(r);
    };
    prog->statement_linenums = PRVM_AllocArray<std::int32_t>(prog, n);
    readall(prog->statement_linenums);
    if (size - LNO_HEADER_SIZE > 8 * n) {
        prog->statement_columnnums = PRVM_AllocArray<std::int32_t>(prog, n);
        readall(prog->statement_columnnums);
    }
    assert(!r.bad);
}

// A file of the program: through the look-up that passes over downloaded
// packs when the program's owner asks for it (the server's and the menu's).
static unsigned char *PRVM_LoadProgramFile(const prvm_prog_t *prog, const char *name, mempool_t *pool,
                                           std::int64_t *size)
{
    return prog->load_outside_downloads ? FS_LoadVirtualFileOutsideDownloads(name, pool, true, size)
                                        : FS_LoadVirtualFile(name, pool, true, size);
}

// The line-number file beside the program file, found as the program was;
// missing or not matching: none.
static void PRVM_LoadLineNumberFile(prvm_prog_t *prog, const char *filename)
{
    // For a program "progs.dat" the name becomes "progs.lno".
    char stripped[512];
    char lnoname[512];
    FS_StripExtension(filename, stripped, sizeof(stripped));
    Str_SNPrintf(lnoname, sizeof(lnoname), "%s.lno", stripped);
    std::int64_t size = 0;
    unsigned char *data = PRVM_LoadProgramFile(prog, lnoname, temp_pool, &size);
    if (!data)
        return;
    // The numbers are copied into the program's pool, so the file buffer can go right after.
    PRVM_LoadLineNumbers(prog, data, std::size_t(size));
    Mem_Free(data);
}

// Entity memory for the first entities; growth later goes through PRVM_ED_GrowEdicts.
static void PRVM_AllocateEdicts(prvm_prog_t *prog)
{
    // At least one entity beyond the reserved ones, at most the limit. With 32 reserved and a
    // limit of 100, a capacity of 0 becomes 33 and one of 512 becomes 100. PRVM_LoadProgs asserts
    // that reserved is below the limit, so reserved + 1 never exceeds it.
    prog->entity_capacity = prog->entity_capacity <= prog->reserved_edicts
                                ? prog->reserved_edicts + 1 : std::min(prog->entity_capacity, prog->limit_edicts);
    // The same rule, but capped by the capacity just settled, so the order of these two statements
    // matters.
    prog->num_edicts = prog->num_edicts <= prog->reserved_edicts
                           ? prog->reserved_edicts + 1 : std::min(prog->num_edicts, prog->entity_capacity);
    prog->edict_private_size = std::max(prog->edict_private_size, PRVM_EDICT_PRIVATE_MIN);
    // Fits 32 bits: PRVM_LoadProgs checked the field count, the engine's included, against the
    // whole limit, and the capacity is no larger than that.
    prog->field_store_words = prog->entity_fields * prog->entity_capacity;
    // There is a handle for each entity up to the limit from the start, while the private data and
    // the field cells below cover only the current capacity.
    prog->edicts = PRVM_AllocArray<prvm_edict_t>(prog, std::size_t(prog->limit_edicts));
    prog->edict_private = PRVM_AllocArray<unsigned char>(prog, std::size_t(prog->edict_private_size) * std::size_t(prog->entity_capacity));
    prog->field_store = PRVM_AllocArray<prvm_cell_t>(prog, std::size_t(prog->field_store_words));
    PRVM_ED_PointHandles(prog);
}

// With data null the program file is read and released here; otherwise the bytes stay the caller's
// and only need to last for this call. Every failure goes through error_callback.
void PRVM_LoadProgs(prvm_prog_t *prog, const char *filename, const unsigned char *data, std::size_t size,
                    int numrequiredfunc, const char *const *required_func,
                    int numrequiredfields, const prvm_required_field_t *required_field,
                    int numrequiredglobals, const prvm_required_field_t *required_global)
{
    assert(prog->error_callback && prog->init_cmd && prog->reset_cmd && prog->progs_mempool);
    assert(prog->reserved_edicts < prog->limit_edicts);
    // A record holds one program; a new one needs PRVM_Prog_Reset first, after which the owner
    // sets the callbacks and the pool again.
    if (prog->loaded)
        prog->error_callback("PRVM_LoadProgs: there is already a %s program loaded!", prog->name);
    Host_LockSession();
    Crypto_LoadKeys();

    // Stays null when the caller supplied the bytes, so that the release further down never
    // touches the caller's memory.
    unsigned char *owned = nullptr;
    if (!data) {
        std::int64_t length = 0;
        owned = PRVM_LoadProgramFile(prog, filename, prog->progs_mempool, &length);
        data = owned;
        size = std::size_t(length);
    }
    // Also keeps PRVM_ReadHeader from running past a file shorter than its header.
    if (!data || size < PROGS_HEADER_SIZE)
        prog->error_callback("PRVM_LoadProgs: couldn't load %s for %s", filename, prog->name);

    prog->profiletime = System_RawTime();
    prog->starttime = host.realtime;
    // Two loads within one frame share their start time but not this.
    static constinit std::atomic<std::uint64_t> loads = 0;
    prog->loadnumber = ++loads;
    Con_DevPrintf("%s programs occupy %iK.\n", prog->name, int(size / 1024));

    const std::int64_t requiredglobalspace = PRVM_RequiredCells(numrequiredglobals, required_global);
    const std::int64_t requiredfieldspace = PRVM_RequiredCells(numrequiredfields, required_field);

    // Computed over the whole file, header included. The crc word inside the header is another
    // value and is kept in file_counts.
    prog->filecrc = CRC16_Block(data, size);
    const progs_header_t h = PRVM_ReadHeader(data, size);
    if (h.version != PROG_VERSION)
        prog->error_callback("%s: %s has wrong version number (%i should be %i)", prog->name, filename, h.version, PROG_VERSION);
    // Kept apart from the counters set below, which grow with the engine's definitions; the
    // line-number file is matched against these.
    prog->file_counts = {h.version, h.crc, h.numstatements, h.numglobaldefs, h.numfielddefs, h.numfunctions,
                         h.numstrings, h.numglobals, h.entityfields};
    PRVM_CheckSections(prog, filename, h, data, size);
    // The field cells of every possible entity stay countable in 32 bits.
    const std::int64_t entityfields = std::int64_t(h.entityfields) + requiredfieldspace;
    // With a limit of 32768 entities, 65535 fields give 2147450880 and pass, while 65536 give
    // 2147483648 and are refused. Taking at least 1 still bounds the field count itself for a
    // limit of zero.
    if (entityfields * std::max(prog->limit_edicts, 1) > INT32_MAX)
        prog->error_callback("%s: %s has too many entity fields (%lld)", prog->name, filename,
                             static_cast<long long>(entityfields));
    // Both checks come before any allocation or append, so the 16-bit offsets can be formed later
    // without a test.
    PRVM_CheckRequiredSpace(prog, filename, "globals", h.numglobals, numrequiredglobals, requiredglobalspace);
    PRVM_CheckRequiredSpace(prog, filename, "entity fields", h.entityfields, numrequiredfields, requiredfieldspace);
    // These start as the file's counts. The definition counts, numglobals and entity_fields rise
    // when the engine's definitions are appended.
    prog->numstatements = h.numstatements;
    prog->numglobaldefs = h.numglobaldefs;
    prog->numfielddefs = h.numfielddefs;
    prog->numfunctions = h.numfunctions;
    prog->numstrings = h.numstrings;
    prog->numglobals = h.numglobals;
    prog->entity_fields = h.entityfields;

    // The program keeps its own copy of the strings, as the file data may be gone after the load.
    char *strings = PRVM_AllocArray<char>(prog, std::size_t(h.numstrings));
    if (h.numstrings)
        std::memcpy(strings, data + h.ofs_strings, std::size_t(h.numstrings));
    prog->strings = strings;
    prog->stringssize = h.numstrings;

    prog->knownstrings = {};
    Mem_ExpandableArray_NewArray(&prog->string_buffers, prog->progs_mempool, STRING_BUFFER_RECORD_SIZE, STRING_BUFFERS_PER_BLOCK);

    const std::size_t numstatements = std::size_t(h.numstatements);
    // Room for the file's definitions and the engine's together, as PRVM_AppendRequired writes on
    // past the file's last one.
    prog->globaldefs = PRVM_AllocArray<progs_def_t>(prog, std::size_t(h.numglobaldefs) + std::size_t(numrequiredglobals));
    // Two spare cells: a vector operand at the last checked index stays inside.
    prog->globals = PRVM_AllocArray<prvm_cell_t>(prog, std::size_t(std::int64_t(h.numglobals) + requiredglobalspace + 2));
    prog->fielddefs = PRVM_AllocArray<progs_def_t>(prog, std::size_t(h.numfielddefs) + std::size_t(numrequiredfields));
    prog->statements = PRVM_AllocArray<prvm_statement_t>(prog, numstatements);
    prog->statement_profile = PRVM_AllocArray<double>(prog, numstatements);
    prog->explicit_coverage = PRVM_AllocArray<double>(prog, numstatements);
    prog->functions = PRVM_AllocArray<prvm_function_t>(prog, std::size_t(h.numfunctions));

    // The order of these steps matters: the engine's cells are placed after the file's,
    // definitions are checked once the totals are final, and statements come last because they
    // look at functions and globals.
    PRVM_LoadFunctions(prog, h, data, size);
    PRVM_LoadDefinitions(prog, prog->globaldefs, h.ofs_globaldefs, h.numglobaldefs, data, size, false);
    PRVM_AppendRequired(prog, prog->globaldefs, &prog->numglobaldefs, &prog->numglobals, numrequiredglobals, required_global);
    PRVM_LoadDefinitions(prog, prog->fielddefs, h.ofs_fielddefs, h.numfielddefs, data, size, true);
    PRVM_AppendRequired(prog, prog->fielddefs, &prog->numfielddefs, &prog->entity_fields, numrequiredfields, required_field);
    PRVM_CheckDefinitions(prog, prog->globaldefs, h.numglobaldefs, prog->numglobals, "global");
    PRVM_CheckDefinitions(prog, prog->fielddefs, h.numfielddefs, prog->entity_fields, "field");

    // The cells are copied as 32-bit patterns whatever their type. The engine's own cells after
    // them are not in the file and are left as allocated.
    prvm_reader_t globals = PRVM_SectionReader(data, size, h.ofs_globals);
    for (int i = 0; i < h.numglobals; ++i)
        prog->globals[i].i = PRVM_ReadS32(globals);

    PRVM_LoadStatements(prog, h, data, size);
    // Has to precede the look at the last statement, which would be index -1 in an empty program.
    if (prog->numstatements < 1)
        prog->error_callback("PRVM_LoadProgs: empty program in %s", prog->name);
    // Taken from the run-time statements, where an unknown opcode was left as DONE, so a program
    // ending in one passes. Since jumps were checked too, execution cannot run off the end of the
    // array.
    const std::int32_t last = prog->statements[prog->numstatements - 1].opcode;
    if (last != OP_DONE && last != OP_RETURN && last != OP_GOTO)
        prog->error_callback("PRVM_LoadProgs: program may fall off the edge (does not end with RETURN, GOTO or DONE) in %s", prog->name);
    // The calling convention's return and parameter cells are always there.
    if (h.numglobals < RESERVED_OFS)
        prog->error_callback("%s: %s has %i globals, fewer than the %i reserved", prog->name, filename, h.numglobals, RESERVED_OFS);
    // Strings, globals, definitions and statements are all copies by now; the name search below
    // reads from those.
    if (owned)
        Mem_Free(owned);

    // A linear search with exact names. One missing function fails the whole load.
    for (int i = 0; i < numrequiredfunc; ++i) {
        int j = 0;
        while (j < prog->numfunctions && std::strcmp(PRVM_GetString(prog, prog->functions[j].s_name), required_func[i]) != 0)
            ++j;
        if (j == prog->numfunctions)
            prog->error_callback("%s: %s not found in %s", prog->name, required_func[i], filename);
    }

    PRVM_LoadLineNumberFile(prog, filename);

    prog->call_depth = 0;
    prog->local_stack_used = 0;

    if (prvm_language.string[0])
        PRVM_PO_Load(prog, filename);
    PRVM_BindAutocvars(prog);

    // Set before the owner's init_cmd runs: if that fails, PRVM_Prog_Reset sees a loaded program
    // and so calls reset_cmd and frees the pool.
    prog->loaded = 1;
    prog->flags = 0;
    // The offsets have to be known before init_cmd, which may use them. The entities come after
    // it, sized by the values the record holds once init_cmd is done, so init_cmd itself has none
    // to work on.
    PRVM_FindOffsets(prog);
    prog->init_cmd(prog);
    PRVM_AllocateEdicts(prog);
    // A field watchpoint reads its entity's value: only now are there entities.
    PRVM_ApplyDebugSettings(prog);
    prog->inittime = host.realtime;
}

// Turns each entry of the lists into its quoted name. The order must match the slot enums, because
// PRVM_FindOffsets uses one index for the name, the type and the offset.
#define PRVM_KNOWN_NAME(n) #n,
constinit const char *const prvm_knownfield_names[PRVM_FIELD_COUNT] = {PRVM_KNOWN_FIELDS(PRVM_KNOWN_NAME)};
constinit const char *const prvm_knownglobal_names[PRVM_GLOBAL_COUNT] = {PRVM_KNOWN_GLOBALS(PRVM_KNOWN_NAME)};
constinit const char *const prvm_knownfunction_names[PRVM_FUNCTION_COUNT] = {PRVM_KNOWN_FUNCTIONS(PRVM_KNOWN_NAME)};
#undef PRVM_KNOWN_NAME

// The type of each engine-known field or global, as the owners require it:
// float unless listed.
template <typename slot_t, int N>
struct prvm_knowntypes_t {
    std::array<std::uint16_t, N> type = {};

    constexpr prvm_knowntypes_t() { type.fill(ev_float); }
    // Returns a changed copy, so the calls chain into one constant table built at compile time. A
    // slot listed twice keeps the type of the later call.
    constexpr prvm_knowntypes_t with(etype_t t, std::initializer_list<slot_t> slots) const
    {
        prvm_knowntypes_t r = *this;
        for (const slot_t slot : slots)
            r.type[std::size_t(slot)] = t;
        return r;
    }
};

// A name added to the known fields without an entry here is expected to be a float; if programs
// declare it as anything else, its offset becomes -1.
static constexpr auto prvm_knownfield_types = prvm_knowntypes_t<prvm_knownfield_t, PRVM_FIELD_COUNT>()
    .with(ev_vector, {
        PRVM_FIELD_absmax, PRVM_FIELD_absmin, PRVM_FIELD_angles, PRVM_FIELD_avelocity, PRVM_FIELD_color,
        PRVM_FIELD_colormod, PRVM_FIELD_cursor_screen, PRVM_FIELD_cursor_trace_endpos,
        PRVM_FIELD_cursor_trace_start, PRVM_FIELD_glowmod, PRVM_FIELD_massofs, PRVM_FIELD_maxs, PRVM_FIELD_mins,
        PRVM_FIELD_modellight_ambient, PRVM_FIELD_modellight_diffuse, PRVM_FIELD_modellight_dir,
        PRVM_FIELD_modelscale_vec, PRVM_FIELD_movedir, PRVM_FIELD_movement, PRVM_FIELD_oldorigin, PRVM_FIELD_origin,
        PRVM_FIELD_punchangle, PRVM_FIELD_punchvector, PRVM_FIELD_size, PRVM_FIELD_v_angle, PRVM_FIELD_velocity,
        PRVM_FIELD_view_ofs
    })
    .with(ev_string, {
        PRVM_FIELD_classname, PRVM_FIELD_clientstatus, PRVM_FIELD_crypto_encryptmethod, PRVM_FIELD_crypto_idfp,
        PRVM_FIELD_crypto_keyfp, PRVM_FIELD_crypto_mykeyfp, PRVM_FIELD_crypto_signmethod, PRVM_FIELD_message,
        PRVM_FIELD_model, PRVM_FIELD_netaddress, PRVM_FIELD_netname, PRVM_FIELD_noise, PRVM_FIELD_noise1,
        PRVM_FIELD_noise2, PRVM_FIELD_noise3, PRVM_FIELD_playermodel, PRVM_FIELD_playerskin, PRVM_FIELD_target,
        PRVM_FIELD_targetname, PRVM_FIELD_weaponmodel
    })
    .with(ev_entity, {
        PRVM_FIELD_aiment, PRVM_FIELD_chain, PRVM_FIELD_clientcamera, PRVM_FIELD_cursor_trace_ent,
        PRVM_FIELD_dmg_inflictor, PRVM_FIELD_drawonlytoclient, PRVM_FIELD_enemy, PRVM_FIELD_exteriormodeltoclient,
        PRVM_FIELD_goalentity, PRVM_FIELD_groundentity, PRVM_FIELD_nodrawtoclient, PRVM_FIELD_owner,
        PRVM_FIELD_tag_entity, PRVM_FIELD_viewmodelforclient
    })
    .with(ev_function, {
        PRVM_FIELD_blocked, PRVM_FIELD_camera_transform, PRVM_FIELD_contentstransition,
        PRVM_FIELD_customizeentityforclient, PRVM_FIELD_movetypesteplandevent, PRVM_FIELD_predraw,
        PRVM_FIELD_SendEntity, PRVM_FIELD_think, PRVM_FIELD_touch, PRVM_FIELD_use
    });
// The same rule for globals. pmove_inwater and pmove_onground stand among the vectors, but
// PRVM_KnownOneCellVector lets a float declaration of them through.
static constexpr auto prvm_knownglobal_types = prvm_knowntypes_t<prvm_knownglobal_t, PRVM_GLOBAL_COUNT>()
    .with(ev_vector, {
        PRVM_GLOBAL_dmg_origin, PRVM_GLOBAL_drawfontscale, PRVM_GLOBAL_getlight_ambient,
        PRVM_GLOBAL_getlight_diffuse, PRVM_GLOBAL_getlight_dir, PRVM_GLOBAL_gettaginfo_forward,
        PRVM_GLOBAL_gettaginfo_offset, PRVM_GLOBAL_gettaginfo_right, PRVM_GLOBAL_gettaginfo_up,
        PRVM_GLOBAL_input_angles, PRVM_GLOBAL_input_movevalues, PRVM_GLOBAL_particle_color1,
        PRVM_GLOBAL_particle_color2, PRVM_GLOBAL_particle_staincolor1, PRVM_GLOBAL_particle_staincolor2,
        PRVM_GLOBAL_particles_colormax, PRVM_GLOBAL_particles_colormin, PRVM_GLOBAL_pmove_inwater,
        PRVM_GLOBAL_pmove_maxs, PRVM_GLOBAL_pmove_mins, PRVM_GLOBAL_pmove_onground, PRVM_GLOBAL_pmove_org,
        PRVM_GLOBAL_pmove_vel, PRVM_GLOBAL_trace_endpos, PRVM_GLOBAL_trace_plane_normal, PRVM_GLOBAL_v_forward,
        PRVM_GLOBAL_v_right, PRVM_GLOBAL_v_up, PRVM_GLOBAL_view_angles, PRVM_GLOBAL_view_punchangle,
        PRVM_GLOBAL_view_punchvector
    })
    .with(ev_string, {
        PRVM_GLOBAL_gettaginfo_name, PRVM_GLOBAL_mapname, PRVM_GLOBAL_SV_InitCmd,
        PRVM_GLOBAL_trace_vxhittexturename, PRVM_GLOBAL_worldstatus
    })
    .with(ev_entity, {
        PRVM_GLOBAL_msg_entity, PRVM_GLOBAL_other, PRVM_GLOBAL_self, PRVM_GLOBAL_trace_ent, PRVM_GLOBAL_world
    });

static const char *PRVM_TypeName(int type)
{
    // In the order of etype_t, which indexes it.
    static constexpr const char *names[ev_count] = {"void", "string", "float", "vector", "entity", "field",
                                                    "function", "pointer"};
    return type < ev_count ? names[type] : "bad type";
}

// Globals the engine writes one cell of, though it requires them as vectors:
// programs declare them either way.
static bool PRVM_KnownOneCellVector(const char *kind, const char *name, int type, int expected)
{
    // The kind is compared too, so an entity field of the same name gets no such exception.
    return type == ev_float && expected == ev_vector && !std::strcmp(kind, "global") &&
           (!std::strcmp(name, "pmove_onground") || !std::strcmp(name, "pmove_inwater"));
}

// The offset of an engine-known name's definition, or -1 when there is none.
// A definition of another type counts as missing: the engine would move the
// wrong number of cells (a vector into the last field cell runs past the store).
static int PRVM_KnownOffset(const prvm_prog_t *prog, const progs_def_t *def, const char *kind, const char *name,
                            int expected)
{
    if (!def)
        return -1;
    // A global marked for saving has the flag in its type word and would otherwise match no
    // expected type.
    const int type = def->type & ~DEF_SAVEGLOBAL;
    // For example, a program that declares the field origin as a float gets -1 here, and the
    // developer console names both types.
    if (type != expected && !PRVM_KnownOneCellVector(kind, name, type, expected)) {
        Con_DevPrintf("%s: %s %s has type %s, not %s: the engine treats it as missing\n", prog->name, kind, name,
                      PRVM_TypeName(type), PRVM_TypeName(expected));
        return -1;
    }
    return def->ofs;
}

// Has to run after PRVM_AppendRequired, so that definitions the engine added are found as well.
// Functions are looked up by name alone, without a type check.
void PRVM_FindOffsets(prvm_prog_t *prog)
{
    for (int i = 0; i < PRVM_FIELD_COUNT; ++i) {
        const char *name = prvm_knownfield_names[i];
        prog->fieldoffsets[i] =
            PRVM_KnownOffset(prog, PRVM_ED_FindField(prog, name), "field", name, prvm_knownfield_types.type[i]);
    }
    for (int i = 0; i < PRVM_GLOBAL_COUNT; ++i) {
        const char *name = prvm_knownglobal_names[i];
        prog->globaloffsets[i] =
            PRVM_KnownOffset(prog, PRVM_ED_FindGlobal(prog, name), "global", name, prvm_knownglobal_types.type[i]);
    }
    for (int i = 0; i < PRVM_FUNCTION_COUNT; ++i)
        prog->funcoffsets[i] = PRVM_ED_FindFunctionNumber(prog, prvm_knownfunction_names[i]);
}

// Shared by every program and thread; its content has no meaning.
static prvm_cell_t prvm_scratch[3];

prvm_cell_t *PRVM_InvalidOffset(const source_location_t &where)
{
    Con_Printf("Invalid fieldoffset at %s:%i\n", where.file_name(), int(where.line()));
    // Three cells, so that even a vector access through the returned pointer stays inside the
    // scratch space. The caller goes on with a harmless target after the message instead of
    // stopping the program.
    return prvm_scratch;
}
