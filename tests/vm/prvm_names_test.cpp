// Engine-known names: the offset tables filled at load and the guarded access
// to fields and globals that a program lacks.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/host.h"
#include "core/zone.h"
#include "fixtures/progs_assembler.h"
#include "vm/prvm_edict.h"

namespace {

void Ignore(prvm_prog_t *)
{
}

class PRVMNamesTest : public testing::Test {
protected:
    prvm_prog_t *prog = &prvm_prog_list[PRVM_MENUPROG];

    // Loads the program as an owner that requires the field origin.
    void Load(const progs_assembler_t &p)
    {
        Memory_Init();
        PRVM_Prog_Init(prog);
        prog->name = "menu";
        prog->progs_mempool = Mem_AllocPool("test progs", 0, nullptr);
        prog->limit_edicts = 8;
        prog->error_callback = progs_test_error;
        prog->init_cmd = Ignore;
        prog->reset_cmd = Ignore;
        const prvm_required_field_t required[] = {{ev_vector, "origin"}};
        const progs_file_t file = p.build();
        PRVM_LoadProgs(prog, "menu.dat", file.bytes.data(), file.bytes.size(), 0, nullptr, 1, required, 0, nullptr);
    }
};

TEST_F(PRVMNamesTest, OffsetsComeFromTheProgramsOwnDefinitions)
{
    progs_assembler_t p;
    const int health = p.field("health", ev_float);
    const int origin = p.field("origin", ev_vector);
    const int self = p.global("self", ev_entity);
    p.global_float("m_draw", 0);           // a global, not a function, of a function's name
    const int init = p.function("m_init", {}, {}, {{OP_DONE}});
    Load(p);

    // The required origin is appended after the program's own, which wins.
    EXPECT_EQ(prog->numfielddefs, 4);
    EXPECT_EQ(prog->fieldoffsets[PRVM_FIELD_origin], origin);
    EXPECT_EQ(prog->fieldoffsets[PRVM_FIELD_health], health);
    EXPECT_EQ(prog->fieldoffsets[PRVM_FIELD_frame], -1);
    EXPECT_EQ(prog->globaloffsets[PRVM_GLOBAL_self], self);
    EXPECT_EQ(prog->globaloffsets[PRVM_GLOBAL_time], -1);
    EXPECT_EQ(prog->funcoffsets[PRVM_FUNCTION_m_init], init);
    EXPECT_EQ(prog->funcoffsets[PRVM_FUNCTION_m_draw], 0);
    EXPECT_EQ(prog->funcoffsets[PRVM_FUNCTION_StartFrame], 0);
}

TEST_F(PRVMNamesTest, PresentNamesReachTheProgramsCells)
{
    progs_assembler_t p;
    const int origin = p.field("origin", ev_vector);
    const int self = p.global("self", ev_entity);
    p.function("m_init", {}, {}, {{OP_DONE}});
    Load(p);
    testing::internal::CaptureStdout();
    PRVM_EdictField(prog, &prog->edicts[0], PRVM_FIELD_origin)[2].f = 7;
    PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i = 3;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(prog->field_store[origin + 2].f, 7.0f);
    EXPECT_EQ(prog->globals[self].i, 3);
}

TEST_F(PRVMNamesTest, MissingNamesShareOneReportedScratchValue)
{
    progs_assembler_t p;
    p.function("m_init", {}, {}, {{OP_DONE}});
    Load(p);
    const std::string at = std::string("Invalid fieldoffset at ") + __FILE__ + ":";
    testing::internal::CaptureStdout();
    const int write_line = __LINE__ + 1;
    PRVM_GlobalField(prog, PRVM_GLOBAL_time)->f = 2.5f;
    const int read_line = __LINE__ + 1;
    const float read = PRVM_EdictField(prog, &prog->edicts[0], PRVM_FIELD_health)->f;
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              at + std::to_string(write_line) + "\n" + at + std::to_string(read_line) + "\n");
    EXPECT_EQ(read, 2.5f);
}

TEST(PRVMKnownNames, EachNameHasOneSlot)
{
    const struct {
        const char *const *names;
        int count;
    } tables[] = {
        {prvm_knownfield_names, PRVM_FIELD_COUNT},
        {prvm_knownglobal_names, PRVM_GLOBAL_COUNT},
        {prvm_knownfunction_names, PRVM_FUNCTION_COUNT},
    };
    for (const auto &t : tables) {
        const std::set<std::string> unique(t.names, t.names + t.count);
        EXPECT_EQ(int(unique.size()), t.count);
    }
}

} // namespace
