// Every builtin of the server's table called with hostile parameters: NaN,
// infinities, huge and negative values, entity numbers at and past the limit,
// free entities, string 0 and bogus field offsets. Each call warns, gives a
// result or raises a host error; under AddressSanitizer none reads or writes
// out of range.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/host.h"
#include "fixtures/svbuiltin_caller.h"
#include "fixtures/svprobe_fixture.h"
#include "server/server.h"
#include "server/sv_vm.h"
#include "vm/prvm_builtins.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_exec.h"

namespace {

class SVBuiltinsHostile : public testing::Test {
protected:
    svprobe_t probe{[](progs_assembler_t &p) { SVCall_Declare(p); }};
    prvm_prog_t *prog = probe.prog;
    svcaller_t vm{prog};

    ~SVBuiltinsHostile() override { SV_ClearCustomStats(); }   // its pool goes with the guard

    // The cell patterns a parameter takes, each in all three cells of a vector.
    std::vector<svcall_arg_t> Patterns(int freed) const
    {
        std::vector<svcall_arg_t> patterns;
        for (float f : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                        -std::numeric_limits<float>::infinity(), 1e30f, -1e30f, -1.0f, 0.5f, 255.0f})
            patterns.push_back(SVCall_Vector(f, f, f));
        for (int i : {0, -1, 1, freed, prog->entity_capacity - 1, prog->entity_capacity, prog->limit_edicts,
                      prog->entity_fields, prog->entity_fields - 1, 1 << 20, std::numeric_limits<int>::max(),
                      std::numeric_limits<int>::min()}) {
            svcall_arg_t arg;
            for (prvm_cell_t &cell : arg.cells)
                cell.i = i;
            patterns.push_back(arg);
        }
        return patterns;
    }

    // A free and a live entity number.
    std::pair<int, int> Entities()
    {
        prvm_edict_t *freed = PRVM_ED_Alloc(prog);
        PRVM_ED_Free(prog, freed);
        return {PRVM_NUM_FOR_EDICT(prog, freed), PRVM_NUM_FOR_EDICT(prog, PRVM_ED_Alloc(prog))};
    }

    // One call; false when it raised a host error. Whatever the builtin left
    // pending for the frame is dropped so the next call starts alike.
    bool Call(int slot, const std::vector<svcall_arg_t> &args)
    {
        server_client_t *const client = current_client;
        bool finished = true;
        try {
            vm.Call(slot, args);
        } catch (const host_error_t &) {
            finished = false;
        }
        current_client = client;
        prog->trace = 0;
        for (msgbuffer_t *buffer : {&sv.broadcast, &sv.reliable_broadcast, &sv.signon})
            buffer->cursize = buffer->overflowed = 0;
        return finished;
    }
};

TEST_F(SVBuiltinsHostile, EveryBuiltinSurvivesHostileParameters)
{
    int results = 0, errors = 0;
    const std::pair<int, int> entities = Entities();
    vm.capture = false;                    // one capture per slot: many thousand calls print
    for (const prvm_builtin_slot_t &slot : svvm_builtin_slots) {
        if (!slot.function)
            continue;
        SCOPED_TRACE(slot.name);
        testing::internal::CaptureStdout();
        for (int argc = 0; argc <= PRVM_MAX_PARMS; ++argc) {
            for (const svcall_arg_t &pattern : Patterns(entities.first)) {
                // All parameters hostile, then a live entity first and the rest hostile.
                for (int scheme = 0; scheme < 2; ++scheme) {
                    std::vector<svcall_arg_t> args(std::size_t(argc), pattern);
                    if (scheme == 1 && argc > 0)
                        args[0] = SVCall_Int(entities.second);
                    if (Call(slot.number, args)) {
                        ++results;
                        EXPECT_EQ(prog->call_depth, 0) << "argc " << argc;
                    } else {
                        ++errors;
                    }
                    ASSERT_TRUE(sv.active) << "argc " << argc;
                    ASSERT_FALSE(prog->edicts->priv->free) << "argc " << argc;
                }
            }
        }
        testing::internal::GetCapturedStdout();
    }
    EXPECT_GT(results, 0);
    EXPECT_GT(errors, 0);
}

} // namespace
