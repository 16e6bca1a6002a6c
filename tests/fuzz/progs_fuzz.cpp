// Program files: the input is loaded as a server program. A program the
// loader accepts has only operands, jump targets and first statements the
// interpreter may trust; its first functions then run (the runaway check on,
// so every run ends), each either finishing or stopping with a VM error.
#include <cstring>
#include <string>
#include <vector>

#include "core/cmd.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/progs_assembler.h"
#include "fixtures/vm_fixture.h"
#include "fuzz_target.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_exec.h"
#include "vm/prvm_sprintf.h"
#include "vm/prvm_string.h"
#include "vm/prvm_strings.h"

namespace {

constexpr int MAX_RUNS = 8;                // functions run per program

prvm_prog_t *const prog = &prvm_prog_list[PRVM_SERVERPROG];

// Builtins that need nothing but the VM: numbers 1 to 4.
const prvm_builtin_t progs_builtins[] = {nullptr, VM_ftos, VM_strlen, VM_strcat, VM_sprintf};

void Progs_FuzzInit()
{
    VMFixture_InitRuntime();
    FUZZ_CHECK(prvm_runawaycheck);
}

bool Progs_Load(const std::uint8_t *data, std::size_t size)
{
    VMFixture_Prepare(prog, {.entity_capacity = 4});
    prog->execute_program = SVVM_ExecuteProgram;
    prog->builtins = progs_builtins;
    prog->numbuiltins = int(std::size(progs_builtins));
    try {
        PRVM_LoadProgs(prog, "progs.dat", data, size, 0, nullptr, 0, nullptr, 0, nullptr);
    } catch (const host_error_t &) {
        FUZZ_CHECK(!prog->loaded);
        Mem_FreePool(&prog->progs_mempool);
        return false;
    }
    FUZZ_CHECK(prog->loaded);
    return true;
}

// What the interpreter assumes of every statement and function.
void Progs_CheckLoaded()
{
    const auto numglobals = std::uint32_t(prog->numglobals);
    for (int i = 0; i < prog->numstatements; ++i) {
        const prvm_statement_t &st = prog->statements[i];
        FUZZ_CHECK(std::uint32_t(st.opcode) < std::uint32_t(OP_COUNT));
        for (const std::int32_t operand : {st.a, st.b, st.c})
            FUZZ_CHECK(operand == -1 || std::uint32_t(operand) < numglobals);
        FUZZ_CHECK(st.jump_target >= -1 && st.jump_target < prog->numstatements);
    }
    for (int f = 0; f < prog->numfunctions; ++f) {
        const prvm_function_t &fn = prog->functions[f];
        FUZZ_CHECK(fn.first_statement < prog->numstatements);
        if (fn.first_statement < 0)
            continue;                      // a builtin: its other fields are never used
        FUZZ_CHECK(fn.numparms >= 0 && fn.numparms <= PRVM_MAX_PARMS);
        FUZZ_CHECK(fn.parm_start >= 0 && fn.locals >= 0 && fn.locals <= prog->numglobals - fn.parm_start);
    }
}

void Progs_Run(int fnum)
{
    try {
        prog->execute_program(prog, fnum, "fuzz run");
    } catch (const host_error_t &) {
        PRVM_Crash(prog);
    }
    FUZZ_CHECK(prog->call_depth == 0);
    prog->tempstringsbuf.cursize = 0;
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    progs_assembler_t p;
    p.global("self", ev_entity);
    p.field("health", ev_float);
    p.field("origin", ev_vector);
    p.builtin("ftos", 1, 1);
    p.builtin("strlen", 2, 1);
    p.builtin("strcat", 3, 2);
    p.builtin("sprintf", 4, 2);
    p.global_string("greeting", "hello");
    p.global_string("format", "%s=%d");
    p.function("count", {{"x", ev_float}}, {{"y", ev_float}}, {
        {OP_ADD_F, "x", p.constant(3), "y"},
        progs_label("top"),
        {OP_IFNOT, "y", "@end"},
        {OP_SUB_F, "y", p.constant(1), "y"},
        {OP_GOTO, "@top"},
        progs_label("end"),
        {OP_RETURN, "y"},
    });
    p.function("text", {}, {{"t", ev_string}}, {
        {OP_STORE_F, p.constant(42), OFS_PARM0},
        {OP_CALL1, "ftos"},
        {OP_STORE_S, OFS_RETURN, "t"},
        {OP_STORE_S, "t", OFS_PARM0},
        {OP_STORE_S, "greeting", OFS_PARM0 + 3},
        {OP_CALL2, "strcat"},
        {OP_STORE_S, "format", OFS_PARM0},
        {OP_STORE_S, OFS_RETURN, OFS_PARM0 + 3},
        {OP_CALL2, "sprintf"},
        {OP_STORE_S, OFS_RETURN, OFS_PARM0},
        {OP_CALL1, "strlen"},
        {OP_RETURN, OFS_RETURN},
    });
    p.function("calls", {}, {}, {
        {OP_STORE_F, p.constant(2), OFS_PARM0},
        {OP_CALL1, "count"},
        {OP_CALL0, "text"},
        {OP_ADDRESS, "self", "health", OFS_PARM0 + 3},
        {OP_DONE},
    });
    const progs_file_t file = p.build();
    return {std::string(file.bytes.begin(), file.bytes.end())};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = (Progs_FuzzInit(), true);
    (void)ready;
    if (!Progs_Load(data, size))
        return 0;
    Progs_CheckLoaded();
    for (int f = 1; f < prog->numfunctions && f <= MAX_RUNS; ++f)
        Progs_Run(f);
    PRVM_Prog_Reset(prog);
    return 0;
}
