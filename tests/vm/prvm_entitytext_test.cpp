// Entity text: spawning through an assembled program with its spawn functions
// and hooks, the key rules, value conversion by type, the write-then-read
// round trip of entities and globals, and malformed texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include <unistd.h>

#include "core/cmd.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/progs_assembler.h"
#include "fixtures/vm_fixture.h"
#include "server/server.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_entitytext.h"
#include "vm/prvm_exec.h"
#include "vm/prvm_string.h"

namespace {

// Entity 0 is the world and RESERVED holds back entity 1, so the first entity a test allocates is
// number 2. CAPACITY is small enough that a reference to entity 40 has to grow the store, and
// LIMIT is the ceiling that a reference to 400 breaks.
constexpr int RESERVED = 1;
constexpr int CAPACITY = 8;
constexpr int LIMIT = 300;
constexpr double REALTIME = 50;
// Exactly representable as a float, so BuiltinRecord can compare the script's time global with ==
// after the conversion.
constexpr double GAMETIME = 7.25;

// What the script functions reported, as "caller@self" words.
struct spawn_log_t {
    // The words run in call order with single spaces between them, so one string comparison checks
    // which functions ran, in what order and on which entity.
    std::string calls;
    bool stamped = true;                   // every call ran with the reuse stamp set
    bool timed = true;                     // every call saw the game time
    std::function<void(prvm_prog_t *)> once;   // run by the next record() call
} spawnlog;

// A field offset that Load() looks up again for each program. It sits at file scope because
// BuiltinRecord receives just the program and cannot reach the fixture.
int doomed_field = 0;                      // names the caller that removes the entity

// record(caller): logs the call, then removes self when its "doomed" field names the caller.
void BuiltinRecord(prvm_prog_t *prog)
{
    const std::string caller = PRVM_GetString(prog, prog->globals[OFS_PARM0].i);
    const int self = PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i;
    spawnlog.calls += (spawnlog.calls.empty() ? "" : " ") + caller + "@" + std::to_string(self);
    // The &= keeps a failure: once one call sees a wrong stamp or time, later good calls cannot
    // turn the flag true again.
    spawnlog.stamped &= prvm_edictload_time == host.realtime;
    spawnlog.timed &= PRVM_GlobalField(prog, PRVM_GLOBAL_time)->f == float(GAMETIME);
    prvm_edict_t *edict = PRVM_EDICT_NUM(prog, self);
    // The match is on the caller's own name, so a map block chooses the stage at which its entity
    // dies: "pre" dies in the first hook, "spawnfunc_monster" in the spawn function, "post" in the
    // last hook.
    if (caller == PRVM_GetString(prog, edict->fields[doomed_field].i))
        PRVM_ED_Free(prog, edict);
    // Runs last, when the call is already logged. The exchange empties the member before the
    // callback starts, so a nested record() call could not start it a second time.
    if (spawnlog.once)
        std::exchange(spawnlog.once, nullptr)(prog);
}

// Indexed by builtin number: "record" is declared as builtin 1 in Load(), so slot 0 is only a
// filler. numbuiltins in Load() must match the length of this table.
const prvm_builtin_t builtins[] = {nullptr, BuiltinRecord};

// Each test calls Load() itself, since the program differs with and without hooks. Tests that loop
// over programs call PRVM_Prog_Reset before the next Load() and clear spawnlog by hand, because
// SetUp runs once per test and not once per case.
class PRVMEntityTextTest : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];

    // spawnlog outlives a test because it is a file global, so it is cleared here. The two clocks
    // are set to values that differ from each other, which lets BuiltinRecord tell the reuse stamp
    // (real time) from the script's time (game time).
    void SetUp() override
    {
        VMFixture_InitRuntime();
        Cvar_RegisterVariable(&developer);
        Cvar_RegisterVariable(&developer_entityparsing);
        sys_colortranslation.integer = 0;
        spawnlog = {};
        host.realtime = REALTIME;
        sv.time = GAMETIME;
    }

    // A server program whose spawn functions (and, with hooks, the three spawn
    // hooks) report through record().
    void Load(bool hooks)
    {
        progs_assembler_t p;
        p.global("self", ev_entity);
        p.global("time", ev_float);
        p.global("require_spawnfunc_prefix", ev_float);
        // DEF_SAVEGLOBAL marks a global for PRVM_ED_WriteGlobals. "unsaved" lacks the flag and
        // "saved_vec" has it but is a vector; the round trip test expects both to be left out of
        // the written text.
        p.global("score", ev_float | DEF_SAVEGLOBAL);
        p.global("title", ev_string | DEF_SAVEGLOBAL);
        p.global("hero", ev_entity | DEF_SAVEGLOBAL);
        p.global("unsaved", ev_float);
        p.global("saved_vec", ev_vector | DEF_SAVEGLOBAL);
        // Several fields exist for one rule each: "light_lev" receives the renamed "light" key,
        // "count_1" is a field the writer leaves out, "wad" keeps its backslashes, "doomed" steers
        // BuiltinRecord, and "ptr" has a type that entity text cannot set.
        for (const auto &[name, type] : std::initializer_list<progs_var_t>{
                 {"classname", ev_string}, {"origin", ev_vector}, {"health", ev_float}, {"netname", ev_string},
                 {"enemy", ev_entity}, {"think", ev_function}, {"goal", ev_field}, {"count_1", ev_float},
                 {"angles", ev_vector}, {"light_lev", ev_float}, {"wad", ev_string}, {"doomed", ev_string},
                 {"ptr", ev_pointer}})
            p.field(name, type);
        p.builtin("record", 1, 1);
        // Assembles a script function that puts the caller's name in the first parameter and calls
        // record(). The name is read from the global "s_" + caller, so that string has to be
        // declared before the reporter is built, as both loops below do.
        const auto reporter = [&p](const std::string &name, const std::string &caller) {
            p.function(name, {}, {}, {
                {OP_STORE_S, p.cell("s_" + caller), OFS_PARM0},
                {OP_CALL1, "record"},
                {OP_DONE},
            });
        };
        // Two names carry the spawnfunc_ prefix and one does not, so the tests can reach a class
        // through either form. No function exists for the class "mystery".
        const char *const spawners[] = {"spawnfunc_light", "spawnfunc_monster", "info_bare"};
        const char *const hooknames[][2] = {{"SV_OnEntityPreSpawnFunction", "pre"},
                                            {"SV_OnEntityNoSpawnFunction", "nospawn"},
                                            {"SV_OnEntityPostSpawnFunction", "post"}};
        for (const char *name : spawners) {
            p.global_string(std::string("s_") + name, name);
            reporter(name, name);
        }
        // Without hooks the three functions are missing from the program altogether, which makes
        // the loader take its own path for an entity that has no spawn function.
        for (const auto &hook : hooknames) {
            p.global_string(std::string("s_") + hook[1], hook[1]);
            if (hooks)
                reporter(hook[0], hook[1]);
        }
        const progs_file_t file = p.build();

        const vmfixture_setup_t setup = {
            .reserved_edicts = RESERVED, .entity_capacity = CAPACITY, .limit_edicts = LIMIT, .command_state = false};
        VMFixture_Load(prog, file, setup, [](prvm_prog_t *vm) {
            // Defaults that entity text must not inherit.
            vm->init_edict = [](prvm_prog_t *owner, prvm_edict_t *edict) {
                edict->fields[PRVM_ED_FindFieldOffset(owner, "health")].f = 99;
            };
            // The owner drops entities named "drop".
            vm->load_edict = [](prvm_prog_t *owner, prvm_edict_t *edict) {
                const int netname = PRVM_ED_FindFieldOffset(owner, "netname");
                return int(std::string(PRVM_GetString(owner, edict->fields[netname].i)) != "drop");
            };
            vm->execute_program = SVVM_ExecuteProgram;
            vm->builtins = builtins;
            vm->numbuiltins = 2;
        });
        // Has to follow VMFixture_Load, because the offset is looked up in the loaded program.
        doomed_field = Offset("doomed");
    }

    int Offset(const char *field) { return PRVM_ED_FindFieldOffset(prog, field); }
    // The lookup result is used unchecked here and in Global(), so the name must be one that
    // Load() declares. Callers fetch the cell anew for each use and do not hold it across a parse
    // or load that can grow the entity store.
    prvm_cell_t *Field(int n, const char *field) { return prog->edicts[n].fields + Offset(field); }
    prvm_cell_t *Global(const char *name) { return prog->globals + PRVM_ED_FindGlobalOffset(prog, name); }

    // A value as the entity printer shows it.
    std::string Shown(const prvm_cell_t *cells, int type)
    {
        char text[PRVM_VALUESTRING_SIZE];
        return PRVM_ValueString(prog, type, cells, text, sizeof(text));
    }
    // Reads edict->fields at the time of the call, so it also works after a parse that grew the
    // entity store, as the "enemy" "40" case needs.
    std::string FieldShown(prvm_edict_t *edict, const char *field)
    {
        const progs_def_t *def = PRVM_ED_FindField(prog, field);
        return Shown(edict->fields + def->ofs, def->type);
    }
    std::string GlobalShown(const char *name)
    {
        const progs_def_t *def = PRVM_ED_FindGlobal(prog, name);
        return Shown(prog->globals + def->ofs, def->type);
    }

    // The pairs of one block read into a new entity ("{" already consumed).
    prvm_edict_t *ParsedEntity(const char *pairs)
    {
        prvm_edict_t *edict = PRVM_ED_Alloc(prog);
        PRVM_ED_ParseEdict(prog, pairs, edict);
        return edict;
    }
};

// Of the nine blocks, five spawn: two of those remove themselves (monster and the last light) and
// entities 2, 3 and 4 stay. Three are inhibited: the light doomed in "pre", the empty block and
// the one named "drop". The block with only a health is reported for its missing classname and
// enters neither count.
TEST_F(PRVMEntityTextTest, SpawnRunsHooksSpawnFunctionsAndCounts)
{
    Load(true);
    Cvar_SetQuick(&developer, "1");
    const char *text = R"(// a map's entity list
{ "classname" "light" "_color" "1 0 0" }
{ "classname" "monster" "doomed" "spawnfunc_monster" }
{ "classname" "info_bare" }
{ "classname" "mystery" }
{ "classname" "light" "doomed" "pre" }
{ }
{ "classname" "light" "netname" "drop" }
{ "health" "1" }
/* removed by the last hook */ { "classname" "light" "doomed" "post" }
)";
    const std::string printed = Capture_Printed([&] { PRVM_ED_LoadFromFile(prog, text); });
    // A removed entity's number is taken again by the next block at once.
    EXPECT_EQ(spawnlog.calls, "pre@2 spawnfunc_light@2 post@2 "
                              "pre@3 spawnfunc_monster@3 "
                              "pre@3 info_bare@3 post@3 "
                              "pre@4 nospawn@4 post@4 "
                              "pre@5 "
                              "pre@5 "
                              "pre@5 "
                              "pre@5 spawnfunc_light@5 post@5");
    EXPECT_TRUE(spawnlog.stamped);
    EXPECT_TRUE(spawnlog.timed);
    // The stamp is valid only while a load runs. Afterwards it is -1, which differs from the real
    // time the test set.
    EXPECT_EQ(prvm_edictload_time, -1);
    EXPECT_NE(printed.find("No classname for:\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("server: 9 new entities parsed, 3 new inhibited, 6 (5 new) spawned "
                           "(whereas 2 removed self, 3 stayed)\n"),
              std::string::npos)
        << printed;
    // Counts the world, the reserved entity, the three that stayed and number 5, whose slot still
    // counts although its last user was removed. This is also the 6 in the report above; the 5
    // beside it is the number of spawned blocks.
    EXPECT_EQ(prog->num_edicts, 6);
    for (int n : {2, 3, 4})
        EXPECT_EQ(prog->edicts[n].priv->free, 0) << n;
    EXPECT_EQ(prog->edicts[5].priv->free, 1);
    EXPECT_EQ(FieldShown(prog->edicts + 2, "classname"), "light");
    EXPECT_EQ(Field(2, "health")->f, 0);
}

// Spawn functions run between blocks and may free or move the text being
// loaded: the loader still reads every block.
TEST_F(PRVMEntityTextTest, SpawnFunctionsMayFreeOrMoveTheText)
{
    const std::string blocks = R"({ "classname" "light" } { "classname" "info_bare" } { "classname" "light" })";
    const struct {
        const char *why;
        bool zoned;                        // else a temporary string
        std::function<void(prvm_prog_t *, int)> spoil;
    } cases[] = {
        {"strunzone of the text", true, [](prvm_prog_t *vm, int text) { PRVM_FreeString(vm, text); }},
        {"temporary strings grown", false, [](prvm_prog_t *vm, int) {
             // A string of maxsize characters needs maxsize + 1 bytes with its terminator, so it
             // cannot fit the present buffer whatever its size, and the buffer has to be enlarged.
             PRVM_SetTempString(vm, std::string(std::size_t(vm->tempstringsbuf.maxsize), 'x').c_str());
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        Load(false);
        spawnlog = {};
        int text = 0;
        if (c.zoned) {
            char *zoned = nullptr;
            // One byte more than the text, for the terminator that the memcpy below brings along.
            text = PRVM_AllocString(prog, blocks.size() + 1, &zoned);
            std::memcpy(zoned, blocks.c_str(), blocks.size() + 1);
        } else {
            text = PRVM_SetTempString(prog, blocks.c_str());
        }
        // By the first spawn function: the text is gone for the blocks after it.
        spawnlog.once = [&](prvm_prog_t *vm) { c.spoil(vm, text); };
        Capture_Printed([&] { PRVM_ED_LoadFromFile(prog, PRVM_GetString(prog, text)); });
        EXPECT_EQ(spawnlog.calls, "spawnfunc_light@2 info_bare@3 spawnfunc_light@4");
        PRVM_Prog_Reset(prog);
    }
}

// The first block after the owner asks for it fills the world entity, keeping
// what the world already holds; the next block gets a new entity.
TEST_F(PRVMEntityTextTest, FirstBlockFillsTheWorldWhenAsked)
{
    Load(false);
    prog->load_into_world = 1;
    Field(0, "health")->f = 7;
    Capture_Printed([&] {
        PRVM_ED_LoadFromFile(prog, R"({ "classname" "info_bare" "netname" "world" } { "classname" "info_bare" })");
    });
    // The request holds for one block: the loader resets it, otherwise the second block would land
    // in the world too.
    EXPECT_EQ(prog->load_into_world, 0);
    EXPECT_EQ(FieldShown(prog->edicts, "netname"), "world");
    EXPECT_EQ(Field(0, "health")->f, 7);
    EXPECT_EQ(spawnlog.calls, "info_bare@0 info_bare@2");
}

// With the prefix required, only "spawnfunc_info_bare" would count and no such function exists, so
// nothing runs. With prefix 0 the plain name is found. The empty block takes number 2 first and
// gives it back, which is why info_bare still runs as entity 2.
TEST_F(PRVMEntityTextTest, SpawnWithoutHooksFollowsThePrefixRule)
{
    const struct {
        const char *why;
        float prefix;
        const char *developer;
        const char *calls;
        bool reported;
    } cases[] = {
        {"bare function name allowed", 0, "0", "info_bare@2", false},
        {"prefix required", 1, "1", "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        Load(false);
        spawnlog = {};
        // Set after Load(), since the global lives in the program that Load() creates.
        Global("require_spawnfunc_prefix")->f = c.prefix;
        Cvar_SetQuick(&developer, c.developer);
        const std::string printed = Capture_Printed(
            [&] { PRVM_ED_LoadFromFile(prog, R"({ } { "classname" "info_bare" } { "classname" "mystery" })"); });
        EXPECT_EQ(spawnlog.calls, c.calls);
        // An empty block is dropped as inhibited, not reported as lacking a classname.
        EXPECT_EQ(printed.find("No classname"), std::string::npos) << printed;
        // "mystery" has no spawn function in either case; the message is absent in the first one
        // because developer is 0 there.
        EXPECT_EQ(printed.find("No spawn function for:\n") != std::string::npos, c.reported) << printed;
        // Unspawned entities are freed; the mystery one is the last in either case.
        EXPECT_EQ(prog->edicts[prog->num_edicts - 1].priv->free, 1);
        PRVM_Prog_Reset(prog);
    }
}

TEST_F(PRVMEntityTextTest, EntityKeysAreRenamedCutOrIgnored)
{
    Load(false);
    Cvar_SetQuick(&developer, "1");
    // A lone "angle" becomes the middle component of "angles": 90 gives 0 90 0, and 90 45 gives 0
    // 90 45. Rows that show origin as '0 0 0' check that an ignored or unknown key changed nothing
    // there. "netname" turns backslash-n into a newline, while "wad" keeps it so that a path such
    // as c:\new survives.
    const struct {
        const char *pairs;
        const char *field;
        const char *shown;
        const char *printed;
    } cases[] = {
        {R"("angle" "90" })", "angles", "'0 90 0'", ""},
        {R"("angle" "90 45" })", "angles", "'0 90 45'", ""},
        {R"("light" "300" })", "light_lev", "300", ""},
        {R"("light_lev" "20" "light" "300" })", "light_lev", "300", ""},
        {R"("health  " "4" })", "health", "4", ""},
        {R"("_color" "1 0 0" "" "5" })", "origin", "'0 0 0'", ""},
        {R"("bogus" "1" })", "origin", "'0 0 0'", "server: 'bogus' is not a field\n"},
        {R"("netname" "a\nb\\c" })", "netname", "a\nb\\c", ""},
        {R"("wad" "c:\new\wad" })", "wad", "c:\\new\\wad", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pairs);
        prvm_edict_t *edict = nullptr;
        const std::string printed = Capture_Printed([&] { edict = ParsedEntity(c.pairs); });
        EXPECT_EQ(FieldShown(edict, c.field), c.shown);
        EXPECT_EQ(printed, c.printed);
        // An ignored or unknown key still counts as a pair, so even the "_color" and "bogus"
        // blocks leave the entity in use.
        EXPECT_EQ(edict->priv->free, 0);
    }
    // Only a block without any pair leaves the entity free; the parser stops after its brace.
    prvm_edict_t *edict = PRVM_ED_Alloc(prog);
    EXPECT_STREQ(PRVM_ED_ParseEdict(prog, "} { rest", edict), " { rest");
    EXPECT_EQ(edict->priv->free, 1);
    // The parser frees the entity itself, and the free is stamped with the real time and not the
    // game time.
    EXPECT_EQ(edict->priv->freetime, REALTIME);
}

TEST_F(PRVMEntityTextTest, ValuesConvertByType)
{
    Load(false);
    Cvar_SetQuick(&developer, "1");
    // Every case starts with origin at 7 8 9, so components missing from the text show up as kept
    // values: "1 2" gives 1 2 9, and an empty value changes nothing. A fourth number is dropped.
    // In strings an unknown escape such as \q loses its backslash, a backslash at the very end
    // stays, and with backslash false nothing is converted.
    const struct {
        const char *field;
        const char *value;
        bool backslash;
        bool ok;
        const char *shown;
        const char *printed;
    } cases[] = {
        {"health", " \t\r\n3.5", true, true, "3.5", ""},
        {"health", "abc", true, true, "0", ""},
        {"origin", "1 2", true, true, "'1 2 9'", ""},
        {"origin", "  4\t5 6 7", true, true, "'4 5 6'", ""},
        {"origin", "", true, true, "'7 8 9'", ""},
        // Vector components are plain decimal: NaNs, infinities and hexadecimal read as 0.
        {"origin", "nan 1 2", true, true, "'0 1 2'", ""},
        {"origin", "0x10 2 3", true, true, "'0 2 3'", ""},
        {"origin", "inf", true, true, "'0 8 9'", ""},
        {"origin", "-infinity 1e2 -.5", true, true, "'0 100 -0.5'", ""},
        {"origin", "1 2 3", true, true, "'1 2 3'", ""},
        {"enemy", " 2", true, true, "entity 2", ""},
        {"enemy", "40", true, true, "entity 40", ""},
        {"goal", ".health", true, true, ".health", ""},
        {"goal", ".nope", true, false, ".",
         "PRVM_ED_ParseEpair: Can't find field .nope in server\n"},
        {"goal", "health", true, false, ".", "PRVM_ED_ParseEpair: Bogus field name health in server\n"},
        {"think", "spawnfunc_light", true, true, "spawnfunc_light()", ""},
        {"think", "nosuch", true, false, "()", "PRVM_ED_ParseEpair: Can't find function nosuch in server\n"},
        {"ptr", "1", true, false, "pointer", "PRVM_ED_ParseEpair: Unknown key->type 7 for key \"ptr\" on server\n"},
        {"netname", R"(a\nb\rc\\d\qe\)", true, true, "a\nb\rc\\dqe\\", ""},
        {"netname", R"(a\nb)", false, true, "a\\nb", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + c.value);
        prvm_edict_t *edict = PRVM_ED_Alloc(prog);
        const prvm_cell_t origin[3] = {{.f = 7}, {.f = 8}, {.f = 9}};
        std::copy_n(origin, 3, edict->fields + Offset("origin"));
        bool ok = false;
        const std::string printed = Capture_Printed(
            [&] { ok = PRVM_ED_ParseEpair(prog, edict, PRVM_ED_FindField(prog, c.field), c.value, c.backslash); });
        // A failed conversion returns false and leaves the field at its zero value, which is
        // printed as "." for a field reference and "()" for a function.
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(FieldShown(edict, c.field), c.shown);
        EXPECT_EQ(printed, c.printed);
    }
    // The reference to entity 40 grew the store past it.
    EXPECT_GT(prog->entity_capacity, 40);
}

// The written text of one entity and of the globals, and both read back.
TEST_F(PRVMEntityTextTest, WrittenEntitiesAndGlobalsReadBack)
{
    Load(false);
    // This becomes entity 2, so its "enemy" refers to itself. "count_1" is given 5 to show that
    // its absence from the written text is not due to a zero value.
    prvm_edict_t *edict = ParsedEntity(R"("classname" "light" "origin" "1 2 3" "health" "3.5" "netname" "two\nlines"
        "enemy" "2" "think" "spawnfunc_light" "goal" ".health" "count_1" "5" })");
    prvm_edict_t *freed = PRVM_ED_Alloc(prog);
    PRVM_ED_Free(prog, freed);
    Global("score")->f = 12;
    Global("title")->i = PRVM_SetEngineString(prog, "hi\nthere");
    Global("hero")->i = 2;
    Global("unsaved")->f = 4;
    Global("saved_vec")[0].f = 1;

    fs_mempool = Mem_AllocPool("file management", 0, nullptr);
    // The process id keeps test processes that run at the same time from writing to the same file.
    const std::string path = testing::TempDir() + "prvm_entitytext_test_" + std::to_string(getpid()) + ".ent";
    fsfile_t *file = FS_SysOpenFile(path.c_str(), "w", false);
    ASSERT_NE(file, nullptr);
    PRVM_ED_Write(prog, file, edict);
    PRVM_ED_Write(prog, file, freed);
    PRVM_ED_WriteGlobals(prog, file);
    FS_Close(file);
    const char *text = reinterpret_cast<const char *>(FS_SysLoadFile(path.c_str(), temp_pool, false, nullptr));
    ASSERT_NE(text, nullptr);
    // Fields that hold zero are left out, such as angles and wad. A freed entity is written as an
    // empty block and not skipped, so each entity keeps its place in the file. Newlines inside
    // strings are written as escapes, so a pair stays on one line.
    EXPECT_STREQ(text, "{\n"
                       "\"classname\" \"light\"\n"
                       "\"origin\" \"1 2 3\"\n"
                       "\"health\" \"3.5\"\n"
                       "\"netname\" \"two\\nlines\"\n"
                       "\"enemy\" \"2\"\n"
                       "\"think\" \"spawnfunc_light\"\n"
                       "\"goal\" \".health\"\n"
                       "}\n"
                       "{\n}\n"
                       "{\n"
                       "\"score\" \"12\"\n"
                       "\"title\" \"hi\\nthere\"\n"
                       "\"hero\" \"2\"\n"
                       "}\n");
    EXPECT_EQ(prog->activity_text, nullptr);

    // Cleared so that the values checked below can only come from the parsed text.
    Global("score")->f = 0;
    Global("title")->i = 0;
    Global("hero")->i = 0;
    const char *cursor = text + 2;          // past the first "{"
    prvm_edict_t *copy = PRVM_ED_Alloc(prog);
    // The returned cursor stands after the first closing brace, so the search below starts behind
    // the first entity and steps over the empty block of the freed one.
    cursor = PRVM_ED_ParseEdict(prog, cursor, copy);
    for (const char *field : {"classname", "origin", "health", "netname", "enemy", "think", "goal"})
        EXPECT_EQ(FieldShown(copy, field), FieldShown(edict, field)) << field;
    // The copy's number is asked for and not assumed, because it depends on whether the slot freed
    // above may be reused.
    EXPECT_EQ(Field(PRVM_NUM_FOR_EDICT(prog, copy), "count_1")->f, 0);
    // Moves past the two characters "{" and newline, because PRVM_ED_ParseGlobals, like
    // PRVM_ED_ParseEdict, expects the opening brace to be consumed already.
    cursor = std::strstr(cursor, "{\n\"score\"") + 2;
    PRVM_ED_ParseGlobals(prog, cursor);
    EXPECT_EQ(GlobalShown("score"), "12");
    EXPECT_EQ(GlobalShown("title"), "hi\nthere");
    EXPECT_EQ(GlobalShown("hero"), "entity 2");
    Mem_Free(const_cast<char *>(text));
}

// An unknown name is reported and its value skipped, and the pairs after it are still read.
// "saved_vec" is accepted here although the writer leaves vectors out, so reading covers more
// types than writing.
TEST_F(PRVMEntityTextTest, GlobalsBlockSetsNamedGlobalsAndSkipsOthers)
{
    Load(false);
    Cvar_SetQuick(&developer, "1");
    const std::string printed = Capture_Printed([&] {
        PRVM_ED_ParseGlobals(prog, R"("score" "3" "nothing" "1" "title" "say \"hi\"\tnow" "saved_vec" "1 2 3" })");
    });
    EXPECT_EQ(GlobalShown("score"), "3");
    EXPECT_EQ(GlobalShown("title"), "say \"hi\"\tnow");
    EXPECT_EQ(GlobalShown("saved_vec"), "'1 2 3'");
    EXPECT_EQ(printed, "'nothing' is not a global on server\n");
}

TEST_F(PRVMEntityTextTest, MalformedTextIsFatal)
{
    Load(false);
    enum reader_t { ENTITIES, GLOBALS };
    // In the unclosed quote case the closing brace becomes part of the string, so the text ends
    // without one. "hero" "x" is no error, as the failure comes from the -2 that follows it.
    // Entity 400 fails because the limit is 300.
    const struct {
        reader_t reader;
        const char *text;
        const char *error;
    } cases[] = {
        {ENTITIES, R"({ "classname" "light")", "PRVM_ED_ParseEdict: EOF without closing brace"},
        {ENTITIES, R"({ "classname" )", "PRVM_ED_ParseEdict: EOF without closing brace"},
        {ENTITIES, R"({ "classname" "light })", "PRVM_ED_ParseEdict: EOF without closing brace"},
        {ENTITIES, R"({ "classname" "light" } {)", "PRVM_ED_ParseEdict: EOF without closing brace"},
        {ENTITIES, R"({ "classname" })", "PRVM_ED_ParseEdict: closing brace without data"},
        {ENTITIES, R"("classname" "light" })", "PRVM_ED_LoadFromFile: server: found classname when expecting {"},
        {ENTITIES, R"({ "think" "nosuch" })", "PRVM_ED_ParseEdict: parse error"},
        {ENTITIES, R"({ "enemy" "-1" })", "PRVM_EDICT_NUM: server: bad number -1"},
        {ENTITIES, R"({ "enemy" "400" })", "PRVM_EDICT_NUM: server: bad number 400"},
        {GLOBALS, R"("score")", "PRVM_ED_ParseGlobals: EOF without closing brace"},
        {GLOBALS, R"("score" "1")", "PRVM_ED_ParseGlobals: EOF without closing brace"},
        {GLOBALS, R"("score" })", "PRVM_ED_ParseGlobals: closing brace without data"},
        {GLOBALS, R"("hero" "x" "self" "-2" })", "PRVM_EDICT_NUM: server: bad number -2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        const std::string printed = Capture_Printed([&] {
            error = Capture_HostError([&] {
                if (c.reader == ENTITIES)
                    PRVM_ED_LoadFromFile(prog, c.text);
                else
                    PRVM_ED_ParseGlobals(prog, c.text);
            });
        });
        // Only the start of the message is compared, so a case may list just the fixed part. If no
        // fatal error was raised, the string is empty and the check fails.
        EXPECT_EQ(error.substr(0, std::strlen(c.error)), c.error);
        // The stamp has to return to -1 even when a fatal error cuts the load short; a stamp left
        // set would look like a load still in progress.
        EXPECT_EQ(prvm_edictload_time, -1);
    }
    // A reference past the limit is reported before it fails.
    const std::string printed = Capture_Printed([&] { Capture_HostError([&] { PRVM_ED_LoadFromFile(prog, R"({ "enemy" "400" })"); }); });
    EXPECT_NE(printed.find("PRVM_ED_ParseEpair: ev_entity reference too large (edict 400 >= MAX_EDICTS 300) on "
                           "server\n"),
              std::string::npos)
        << printed;
}

} // namespace
