// Engine-known names: the offset tables filled at load and the guarded access
// to fields and globals that a program lacks.
#include <gtest/gtest.h>

#include <set>
#include <span>
#include <string>

#include "core/cvar.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/progs_assembler.h"
#include "vm/prvm_edict.h"

namespace {

// Fills both the init_cmd and the reset_cmd callback, so the menu record can be loaded without an
// owner behind it.
void Ignore(prvm_prog_t *)
{
}

// The default requirement of Load. A test that needs the field store to end with its own last
// field passes an empty list instead.
const prvm_required_field_t required_origin[] = {{ev_vector, "origin"}};

class PRVMNamesTest : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    prvm_prog_t *prog = &prvm_prog_list[PRVM_MENUPROG];

    void SetUp() override
    {
        // Memory comes first, since Load allocates a pool for its program. The developer variable
        // is registered because a later test sets it to 1 before looking for the loader's notes.
        Memory_Init();
        Cvar_RegisterVariable(&developer);
    }

    // Loads the program as an owner that requires the given fields.
    void Load(const progs_assembler_t &p, std::span<const prvm_required_field_t> required = required_origin)
    {
        // The owner's settings go in between PRVM_Prog_Init and PRVM_LoadProgs. The name is more
        // than a label: it begins the loader's notes, as in "menu: field think has type float".
        PRVM_Prog_Init(prog);
        prog->name = "menu";
        prog->progs_mempool = Mem_AllocPool("test progs", 0, nullptr);
        prog->limit_edicts = 8;
        prog->error_callback = progs_test_error;
        prog->init_cmd = Ignore;
        prog->reset_cmd = Ignore;
        // The built image is local and ends with Load, so nothing a test reads from prog
        // afterwards may depend on these bytes.
        const progs_file_t file = p.build();
        PRVM_LoadProgs(prog, "menu.dat", file.bytes.data(), file.bytes.size(), 0, nullptr, int(required.size()),
                       required.data(), 0, nullptr);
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
    // Two definitions are now called origin. The expected offset is the one the assembler gave to
    // the program's own, so the appended one must not replace it.
    EXPECT_EQ(prog->fieldoffsets[PRVM_FIELD_origin], origin);
    EXPECT_EQ(prog->fieldoffsets[PRVM_FIELD_health], health);
    // A missing field or global is marked by -1, because 0 is a valid offset. A missing function
    // is marked by 0 instead, and the global named m_draw does not fill the function slot.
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
    // Cell 2 is the third component of the vector. Edict 0 starts at the beginning of field_store,
    // so the 7 must turn up at origin + 2. The empty output shows that neither access was reported
    // as missing.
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
    // The report carries the line of the access itself, so the access must stay directly below
    // this one. The same holds for read_line.
    const int write_line = __LINE__ + 1;
    PRVM_GlobalField(prog, PRVM_GLOBAL_time)->f = 2.5f;
    const int read_line = __LINE__ + 1;
    const float read = PRVM_EdictField(prog, &prog->edicts[0], PRVM_FIELD_health)->f;
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              at + std::to_string(write_line) + "\n" + at + std::to_string(read_line) + "\n");
    EXPECT_EQ(read, 2.5f);
}

// Engine code moves as many cells as the name's type has: a definition of
// another type counts as missing, so a float angles in the last field cell
// gets no vector written past the field store.
TEST_F(PRVMNamesTest, DefinitionsOfAnotherTypeCountAsMissing)
{
    progs_assembler_t p;
    p.field("classname", ev_string);
    p.field("think", ev_float);
    p.global("self", ev_float);
    // The save flag is part of the type value and must be left out of the comparison, so time
    // still counts as a float.
    const int time = p.global("time", ev_float | DEF_SAVEGLOBAL);
    const int v_forward = p.global("v_forward", ev_vector);
    const int angles = p.field("angles", ev_float);            // the last field cell
    Cvar_SetQuick(&developer, "1");
    // No fields are required here: an appended origin would follow angles, which would then no
    // longer be the last cell.
    const std::string printed = Capture_Printed([&] { Load(p, {}); });
    ASSERT_EQ(prog->entity_fields, angles + 1);
    // With room for a single entity, field_store ends right after angles, so a vector written
    // there would pass its end by two cells.
    ASSERT_EQ(prog->entity_capacity, 1);

    const struct {
        const char *name;
        int offset, expected;
    } cases[] = {
        {"field classname", prog->fieldoffsets[PRVM_FIELD_classname], 0},
        {"field think", prog->fieldoffsets[PRVM_FIELD_think], -1},
        {"field angles", prog->fieldoffsets[PRVM_FIELD_angles], -1},
        {"global self", prog->globaloffsets[PRVM_GLOBAL_self], -1},
        {"global time", prog->globaloffsets[PRVM_GLOBAL_time], time},
        {"global v_forward", prog->globaloffsets[PRVM_GLOBAL_v_forward], v_forward},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.offset, c.expected);
    }
    const char *const notes[] = {
        "menu: field think has type float, not function: the engine treats it as missing\n",
        "menu: field angles has type float, not vector: the engine treats it as missing\n",
        "menu: global self has type float, not entity: the engine treats it as missing\n",
    };
    for (const char *note : notes)
        EXPECT_NE(printed.find(note), std::string::npos) << note << printed;

    // The vector goes to the scratch cells; the program's float keeps its value.
    prog->field_store[angles].f = 5;
    const std::string written = Capture_Printed([&] {
        // The offset is -1, so the pointer leads to the scratch cells, which must have room for a
        // whole vector.
        prvm_cell_t *cells = PRVM_EdictField(prog, &prog->edicts[0], PRVM_FIELD_angles);
        for (int k = 0; k < 3; ++k)
            cells[k].f = 9;
    });
    EXPECT_NE(written.find("Invalid fieldoffset at"), std::string::npos) << written;
    EXPECT_EQ(prog->field_store[angles].f, 5.0f);
}

// Equal names collapse in the set: three entries with one repeated give a size of 2 against a
// count of 3. Each slot up to the count must also hold a string, since a null pointer cannot
// become a std::string.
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
