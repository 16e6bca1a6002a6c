// The server's own builtins called from a probe program: refusals and their
// warnings, results and globals, the messages they write, bots and their slot,
// and the errors that end the game.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/common_text.h"
#include "core/cvar.h"
#include "core/host.h"
#include "fixtures/console_capture.h"
#include "fixtures/svbuiltin_caller.h"
#include "fixtures/svprobe_fixture.h"
#include "models/model_brush.h"
#include "net/netconn.h"
#include "net/protocol.h"
#include "server/server.h"
#include "server/sv_main.h"
#include "server/sv_phys.h"
#include "server/sv_sound.h"
#include "server/sv_vm.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_string.h"

namespace {

using A = std::vector<svcall_arg_t>;
svcall_arg_t F(float v) { return SVCall_Float(v); }
svcall_arg_t V(float x, float y, float z) { return SVCall_Vector(x, y, z); }
// Serves for the integer cells: entity numbers, string numbers from vm.String and field offsets. F
// is for parameters the builtin reads as floats, such as a model index or a stat number.
svcall_arg_t E(int n) { return SVCall_Int(n); }

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// Sets a variable for the fixture's lifetime.
class cvar_setting_t {
public:
    // The old text is copied into saved by the initializer list, before the body sets the new
    // value, so putting it back does not depend on what happens to the variable's own string in
    // between.
    cvar_setting_t(cvar_t *var, const char *value) : cvar(var), saved(var->string) { Cvar_SetQuick(var, value); }
    // Nested settings of one variable unwind in reverse order. In the aim test the inner teamplay
    // setting goes back to "0" at the end of each row, and the outer one then restores the value
    // from before the test.
    ~cvar_setting_t() { Cvar_SetQuick(cvar, saved.c_str()); }
    // Not copyable, as two objects would both put the variable back, the second one perhaps after
    // a later setting.
    cvar_setting_t(const cvar_setting_t &) = delete;
    cvar_setting_t &operator=(const cvar_setting_t &) = delete;

private:
    cvar_t *cvar;
    std::string saved;
};

// Adds to the shared declarations what the client builtins need: the first and last spawn
// parameter globals and, on request, SetNewParms. Passing false builds a program in which spawning
// a client has no such function to run.
void SVBuiltins_Declare(progs_assembler_t &p, bool setnewparms)
{
    SVCall_Declare(p);
    p.global("parm1", ev_float);
    p.global("parm16", ev_float);
    // The two stored values differ from each other and from zero, so a test can tell that both
    // ends of the parameter list were copied: 7 turns up in spawnparms[0] and -2 in
    // spawnparms[15].
    if (setnewparms)
        p.function("SetNewParms", {}, {}, {{OP_STORE_F, p.constant(7), "parm1"},
                                           {OP_STORE_F, p.constant(-2), "parm16"},
                                           {OP_DONE}});
}

// Gives each test a new server with the probe program loaded. Members are built in the order
// written and destroyed in reverse: probe must precede prog and vm, which are made from it, and
// connection goes before the probe shuts its server down.
class SVBuiltins : public testing::Test {
protected:
    svprobe_t probe{[](progs_assembler_t &p) { SVBuiltins_Declare(p, true); }};
    prvm_prog_t *prog = probe.prog;
    svcaller_t vm{prog};

    // The body runs while all members still exist, so the slots can be detached here. The test for
    // a non-null connection matters: without it, a test that never called Connect would match
    // empty slots and bots, whose connection is null too.
    ~SVBuiltins() override
    {
        SV_ClearCustomStats();                 // its pool goes with the guard
        // A test connection is the test's own: the shutdown must not close it.
        for (int i = 0; i < svs.maxclients; ++i)
            if (connection && svs.clients[i].connection == connection.get()) {
                svs.clients[i].connection = nullptr;
                svs.clients[i].active = 0;
            }
    }

    // Gives the field's first cell. A vector field continues in the next two cells, so callers
    // index it with 0 to 2.
    prvm_cell_t *Field(const prvm_edict_t *ent, prvm_knownfield_t field) const
    {
        return PRVM_EdictField(prog, ent, field);
    }
    // Writing the origin alone would leave the entity linked at its old place, where traces and
    // area searches would go on finding it. Hence the link after the cells are set.
    void SetOrigin(prvm_edict_t *ent, float x, float y, float z) const
    {
        prvm_cell_t *o = Field(ent, PRVM_FIELD_origin);
        o[0].f = x, o[1].f = y, o[2].f = z;
        SV_LinkEdict(ent);
    }
    // The box is relative to the origin, and linking works out the absolute box from both.
    // SetOrigin and SetBox may therefore come in either order, since each links again.
    void SetBox(prvm_edict_t *ent, const float mins[3], const float maxs[3]) const
    {
        for (int k = 0; k < 3; ++k) {
            Field(ent, PRVM_FIELD_mins)[k].f = mins[k];
            Field(ent, PRVM_FIELD_maxs)[k].f = maxs[k];
        }
        SV_LinkEdict(ent);
    }
    // The entity's field cells, bit for bit.
    std::vector<std::int32_t> Cells(const prvm_edict_t *ent) const
    {
        // Cells are compared as integers, so a NaN equals itself, 0 and -0 differ, and fields that
        // hold entity or string numbers are compared exactly.
        std::vector<std::int32_t> cells;
        for (int i = 0; i < prog->entity_fields; ++i)
            cells.push_back(ent->fields[i].i);
        return cells;
    }
    float Origin(const prvm_edict_t *ent, int axis) const { return Field(ent, PRVM_FIELD_origin)[axis].f; }
    prvm_cell_t *Global(prvm_knownglobal_t global) const { return PRVM_GlobalField(prog, global); }
    // Gives the number of an entity that existed and was freed, as opposed to a number out of
    // range. A later spawn may take the slot again, so a test asks for this after spawning its
    // other entities.
    int FreeEntity() const
    {
        prvm_edict_t *ent = probe.Spawn(SOLID_NOT, 100);
        PRVM_ED_Free(prog, ent);
        return probe.Number(ent);
    }

    // Slot 0 becomes a connected client whose reliable message the test reads.
    msgbuffer_t *Connect()
    {
        connection = std::make_unique<netconn_t>();
        // The buffer writes into the connection's own array. Members not named here, cursize among
        // them, start at zero, so the bytes a test reads are those written since this call.
        connection->message = {.data = connection->messagedata, .maxsize = int(sizeof(connection->messagedata))};
        svs.clients[0].active = 1;
        svs.clients[0].connection = connection.get();
        // Client entities are numbered from 1, after the world, so slot 0 owns entity 1. Tests
        // pass E(1) to reach this client.
        svs.clients[0].edict = PRVM_EDICT_NUM(prog, 1);
        // The pointer leads into the connection and is good as long as that object lives. A second
        // Connect in one test would replace the object and leave the first pointer dangling.
        return &connection->message;
    }

    std::unique_ptr<netconn_t> connection;
};

// Every refusal prints its own warning (or plain print) and leaves the entity as it was.
TEST_F(SVBuiltins, RefusalsWarnAndChangeNothing)
{
    // A value of 1 turns autoaim off, as the aim test shows, so the setting is pinned below that
    // for the two aim rows.
    const cvar_setting_t aim(&sv_aim, "0.93");
    const int ent = probe.Number(probe.Spawn(SOLID_BBOX, 64));
    const int freed = FreeEntity();
    // A stat of string type takes four stat numbers, so 252 is its last start (252 to 255) and 253
    // is refused. Type 257 is refused the same way, as its low 8 bits are 1. A vector needs three
    // cells: from entity_fields - 2 it would end one cell past the entity.
    const int health = PRVM_ED_FindFieldOffset(prog, "health");
    // Entity 0 is the world, ent a live entity that is no client, freed a free one, and 1 the
    // client entity whose slot nobody is connected to. The expected text is the whole output, so a
    // second warning would fail the row too.
    const struct {
        const char *builtin;
        A args;
        std::string printed;
    } cases[] = {
        {"VM_SV_setmodelindex", {E(0), F(1)}, "setmodelindex: can not modify world entity\n"},
        {"VM_SV_setmodelindex", {E(freed), F(1)}, "setmodelindex: can not modify free entity\n"},
        {"VM_SV_setmodelindex", {E(ent), F(0)}, "setmodelindex: invalid modelindex\n"},
        {"VM_SV_setmodelindex", {E(ent), F(MAX_MODELS)}, "setmodelindex: invalid modelindex\n"},
        {"VM_SV_setmodelindex", {E(ent), F(600)}, "setmodelindex: model not precached\n"},
        {"VM_SV_modelnameforindex", {F(-1)}, "modelnameforindex: invalid modelindex\n"},
        {"VM_SV_modelnameforindex", {F(600)}, "modelnameforindex: model not precached\n"},
        {"VM_SV_copyentity", {E(0), E(ent)}, "copyentity: can not read world entity\n"},
        {"VM_SV_copyentity", {E(freed), E(ent)}, "copyentity: can not read free entity\n"},
        {"VM_SV_copyentity", {E(ent), E(0)}, "copyentity: can not modify world entity\n"},
        {"VM_SV_copyentity", {E(ent), E(freed)}, "copyentity: can not modify free entity\n"},
        {"VM_SV_aim", {E(0), F(1000)}, "aim: can not use world entity\n"},
        {"VM_SV_aim", {E(freed), F(1000)}, "aim: can not use free entity\n"},
        {"VM_SV_tracetoss", {E(0), E(0)}, "tracetoss: can not use world entity\n"},
        {"VM_SV_checkpvs", {V(128, 128, 64), E(freed)}, "checkpvs: can not check free entity\n"},
        {"VM_SV_stuffcmd", {E(ent), E(vm.String("echo\n"))}, "Can't stuffcmd to a non-client\n"},
        {"VM_SV_stuffcmd", {E(1), E(vm.String("echo\n"))}, "Can't stuffcmd to a non-client\n"},
        {"VM_SV_sprint", {E(ent), E(vm.String("x"))}, "tried to sprint to a non-client\n"},
        {"VM_SV_centerprint", {E(0), E(vm.String("x"))}, "tried to centerprint to a non-client\n"},
        {"VM_SV_setspawnparms", {E(ent)}, "tried to setspawnparms on a non-client\n"},
        {"VM_SV_setcolor", {E(ent), F(3)}, "tried to setcolor a non-client\n"},
        {"VM_SV_clientcommand", {E(ent), E(vm.String("kill"))}, "PF_clientcommand: entity is not a client\n"},
        {"VM_SV_dropclient", {E(ent)}, "dropclient: not a client\n"},
        {"VM_SV_dropclient", {E(1)}, "dropclient: that client slot is not connected\n"},
        {"VM_SV_sound", {E(ent), F(1), E(vm.String("a.wav")), F(1.01f), F(1)},
         "SV_StartSound: volume must be in range 0-1\n"},
        {"VM_SV_sound", {E(ent), F(1), E(vm.String("a.wav")), F(1), F(4.5f)},
         "SV_StartSound: attenuation must be in range 0-4\n"},
        {"VM_SV_sound", {E(ent), F(200), E(vm.String("a.wav")), F(1), F(1), F(100), F(0)},
         "SV_StartSound: channel must be in range -128-127\n"},
        {"VM_SV_AddStat", {F(31), F(2), E(health)}, "PF_SV_AddStat: index may not be less than 32\n"},
        {"VM_SV_AddStat", {F(256), F(2), E(health)}, "PF_SV_AddStat: index >= MAX_CL_STATS\n"},
        {"VM_SV_AddStat", {F(253), F(1), E(health)}, "PF_SV_AddStat: index > (MAX_CL_STATS-4) with string\n"},
        {"VM_SV_AddStat", {F(253), F(257), E(health)}, "PF_SV_AddStat: index > (MAX_CL_STATS-4) with string\n"},
        {"VM_SV_AddStat", {F(40), F(2), E(-1)}, "PF_SV_AddStat: field offset -1 does not fit the entity\n"},
        {"VM_SV_AddStat", {F(40), F(2), E(prog->entity_fields)},
         "PF_SV_AddStat: field offset " + std::to_string(prog->entity_fields) + " does not fit the entity\n"},
        {"VM_SV_AddStat", {F(40), F(ev_vector), E(prog->entity_fields - 2)},
         "PF_SV_AddStat: field offset " + std::to_string(prog->entity_fields - 2) + " does not fit the entity\n"},
    };
    const prvm_edict_t *target = PRVM_EDICT_NUM(prog, ent);
    // Taken once, before the first row, and compared after each one, so the row that first changes
    // the entity is named by its trace.
    const std::vector<std::int32_t> before = Cells(target);
    const int broadcast = sv.reliable_broadcast.cursize;
    for (const auto &c : cases) {
        // The parentheses are needed: " " + c.printed makes a std::string first, whereas c.builtin
        // + " " would try to add two pointers.
        SCOPED_TRACE(c.builtin + (" " + c.printed));
        EXPECT_EQ(vm.Call(c.builtin, c.args), c.printed);
        EXPECT_EQ(Cells(target), before);
    }
    // Checked once after the loop, as bytes written by a refused sound or a stat recorded by a
    // refused AddStat would still be there. The last custom stat is -1 while none has been
    // recorded.
    EXPECT_EQ(sv.reliable_broadcast.cursize, broadcast);
    EXPECT_EQ(sv_customstats_last, -1);
}

TEST_F(SVBuiltins, MonsterStepsRefuseTheWorldAndFreeSelf)
{
    const struct {
        const char *builtin;
        A args;
        bool world;
        const char *printed;
    } cases[] = {
        {"VM_SV_walkmove", {F(0), F(10)}, true, "walkmove: can not modify world entity\n"},
        {"VM_SV_walkmove", {F(0), F(10)}, false, "walkmove: can not modify free entity\n"},
        {"VM_SV_droptofloor", {}, true, "droptofloor: can not modify world entity\n"},
        {"VM_SV_droptofloor", {}, false, "droptofloor: can not modify free entity\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.printed);
        // These builtins take the entity from the self global and not from a parameter, so it is
        // set anew for each row.
        Global(PRVM_GLOBAL_self)->i = c.world ? 0 : FreeEntity();
        EXPECT_EQ(vm.Call(c.builtin, c.args), c.printed);
        // The refusal must also give 0, which the program reads as a step or drop that failed.
        EXPECT_EQ(vm.ReturnFloat(), 0);
    }
}

// Precaches, model names, contents, client types, keys and visibility.
TEST_F(SVBuiltins, QueriesGiveTheirResults)
{
    // The info text is put back on the last line. That line is reached because this test uses
    // EXPECT checks alone; an ASSERT that failed would return before it.
    const std::string saved_info = svs.info_text;
    Str_SNPrintf(svs.info_text, sizeof(svs.info_text), "\\hostname\\probe\\maxplayers\\1");
    const int ent = probe.Number(probe.Spawn(SOLID_BBOX, 128));
    const int modelname = vm.String("progs/none.mdl");

    vm.Call("VM_SV_precache_model", {E(modelname)});
    // Precaching a model gives back the string number it was passed, not a model index. Precaching
    // a sound, below, gives an index.
    EXPECT_EQ(vm.ReturnInt(), modelname);
    vm.Call("VM_SV_precache_sound", {E(vm.String("misc/hum.wav"))});
    const float sound = vm.ReturnFloat();
    EXPECT_GT(sound, 0);
    // Asking for the same name again finds the entry it already has and adds no second one. String
    // 0 gives index 0, which is no sound.
    vm.Call("VM_SV_precache_sound", {E(vm.String("misc/hum.wav"))});
    EXPECT_EQ(vm.ReturnFloat(), sound);
    vm.Call("VM_SV_precache_sound", {E(0)});
    EXPECT_EQ(vm.ReturnFloat(), 0);

    // Client types seen here: 0 for a client slot that is not connected and 3 for an entity that
    // is no client, the world included. SpawnClientMakesABot covers 2, a bot.
    const struct {
        const char *builtin;
        A args;
        float result;
    } numbers[] = {
        {"VM_SV_pointcontents", {V(128, 128, 64)}, float(CONTENTS_EMPTY)},
        {"VM_SV_clienttype", {E(0)}, 3},
        {"VM_SV_clienttype", {E(1)}, 0},
        {"VM_SV_clienttype", {E(ent)}, 3},
        {"VM_SV_checkpvs", {V(128, 128, 64), E(ent)}, 1},
    };
    for (const auto &c : numbers) {
        SCOPED_TRACE(c.builtin);
        vm.Call(c.builtin, c.args);
        EXPECT_EQ(vm.ReturnFloat(), c.result);
    }
    // SV_ModelIndex is called while this table is built, so the precache of progs/none.mdl above
    // has to come first. Index 1 is the world's own model. A key that is absent gives an empty
    // string, not an error.
    const struct {
        const char *builtin;
        A args;
        std::string result;
    } texts[] = {
        {"VM_SV_modelnameforindex", {F(1)}, sv.worldname},
        {"VM_SV_modelnameforindex", {F(float(SV_ModelIndex("progs/none.mdl", 0)))}, "progs/none.mdl"},
        {"VM_SV_serverkey", {E(vm.String("maxplayers"))}, "1"},
        {"VM_SV_serverkey", {E(vm.String("absent"))}, ""},
    };
    for (const auto &c : texts) {
        SCOPED_TRACE(c.builtin);
        EXPECT_EQ(vm.CallForString(c.builtin, c.args), c.result);
    }
    Str_SNPrintf(svs.info_text, sizeof(svs.info_text), "%s", saved_info.c_str());
}

// setmodelindex does what setmodel does; copyentity copies every field and links the copy.
TEST_F(SVBuiltins, ModelIndexAndCopy)
{
    prvm_edict_t *from = probe.Spawn(SOLID_BBOX, 64);
    // The copy starts at another place and with another solidity, so equal cells and an equal
    // linked box afterwards can come from the builtin alone.
    prvm_edict_t *to = probe.Spawn(SOLID_NOT, 200);
    vm.Call("VM_SV_setmodelindex", {E(probe.Number(from)), F(1)});
    EXPECT_EQ(Field(from, PRVM_FIELD_modelindex)->f, 1);
    EXPECT_EQ(PRVM_GetString(prog, Field(from, PRVM_FIELD_model)->i), std::string(sv.worldname));
    const model_t *model = SV_GetModelByIndex(1);
    // The box is taken from the model, as with setmodel, and replaces the one the entity was
    // spawned with.
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(Field(from, PRVM_FIELD_maxs)[k].f, model->normalmaxs[k]);

    vm.Call("VM_SV_copyentity", {E(probe.Number(from)), E(probe.Number(to))});
    EXPECT_EQ(Cells(to), Cells(from));
    // The linked box is kept in the private part, outside the field cells. Equal cells alone would
    // pass even if the copy had never been linked, so this looks at the box the link itself
    // recorded.
    const auto *linked = reinterpret_cast<const prvm_edict_animprivate_t *>(to->priv);
    EXPECT_EQ(linked->absmin[0], Field(from, PRVM_FIELD_absmin)[0].f) << "the copy is linked where its box is";
}

TEST_F(SVBuiltins, TracesFillTheTraceGlobals)
{
    prvm_edict_t *ent = probe.Spawn(SOLID_BBOX, 128);
    // Kept away from the lines at x 64 and y 64, so those traces meet the floor and not this
    // entity.
    SetOrigin(ent, 128, 128, 64);
    const int n = probe.Number(ent);
    // The floor is at height 0. The line from 64 to -64 meets it after 64 of 128 units, fraction
    // 0.5. The box reaches 8 below its origin, so it stops at height 8 after 56 of 128 units,
    // about 0.44. A fraction of -1 means none is predicted.
    const struct {
        const char *builtin;
        A args;
        float fraction, endz;
    } cases[] = {
        {"VM_SV_traceline", {V(64, 64, 64), V(64, 64, -64), F(MOVE_NORMAL), E(0)}, 0.5f, 0},
        {"VM_SV_tracebox", {V(64, 64, 64), V(-8, -8, -8), V(8, 8, 8), V(64, 64, -64), F(MOVE_NORMAL), E(0)},
         56.0f / 128, 8},
        // Not refused: the box's NaN has no trace of its own in a line trace.
        {"VM_SV_traceline", {V(64, 64, 64), V(64, 64, 100), F(MOVE_NORMAL), E(0), V(NaN, NaN, NaN)}, 1, 100},
        // The tossed entity falls to the floor and is put back.
        {"VM_SV_tracetoss", {E(n), E(0)}, -1, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.builtin);
        EXPECT_EQ(vm.Call(c.builtin, c.args), "");
        if (c.fraction >= 0) {
            EXPECT_NEAR(Global(PRVM_GLOBAL_trace_fraction)->f, c.fraction, 0.01f);
        }
        EXPECT_NEAR(Global(PRVM_GLOBAL_trace_endpos)[2].f, c.endz, 0.1f);
        // Checked after each row, but it matters for tracetoss, which moves the entity while it
        // works out the fall and must put it back at 64.
        EXPECT_EQ(Origin(ent, 2), 64);
    }
    // This reads what the last row left in the global, so tracetoss has to stay last in the table.
    // Its fraction is not predicted, but it must be below 1, as the fall hit something.
    EXPECT_LT(Global(PRVM_GLOBAL_trace_fraction)->f, 1);
}

// Non-finite trace points, a style past the table, a missing chain field and
// wrong counts are program errors (which end the game), each with its message.
TEST_F(SVBuiltins, ErrorsEndTheGame)
{
    // The infinity and NaN are spread over start, mins, maxs and end, so each vector is shown to
    // be checked. In the findradius rows -1 means no such field, while 1 << 30 is 1073741824, a
    // positive offset far past the entity. The last row passes the first entity number past the
    // capacity.
    const struct {
        const char *builtin;
        A args;
        const char *message;
    } cases[] = {
        {"VM_SV_traceline", {V(0, 0, 0), V(0, 0, INF), F(0), E(0)},
         "server: NAN errors detected in traceline('0.000000 0.000000 0.000000', '0.000000 0.000000 inf', 0, "
         "entity 0)"},
        {"VM_SV_traceline", {V(NaN, 0, 0), V(1, 2, 3), F(1), E(0)}, "NAN errors detected in traceline('nan"},
        {"VM_SV_tracebox", {V(0, 0, 0), V(NaN, 0, 0), V(1, 1, 1), V(1, 2, 3), F(0), E(0)},
         "server: NAN errors detected in tracebox('0.000000 0.000000 0.000000', 'nan 0.000000 0.000000', "
         "'1.000000 1.000000 1.000000', '1.000000 2.000000 3.000000', 0, entity 0)"},
        {"VM_SV_tracebox", {V(0, 0, 0), V(0, 0, 0), V(0, -INF, 0), V(1, 2, 3), F(0), E(0)},
         "NAN errors detected in tracebox("},
        {"VM_SV_tracebox", {V(0, 0, 0), V(0, 0, 0), V(0, 0, 0), V(1, 2, INF), F(0), E(0)},
         "NAN errors detected in tracebox("},
        {"VM_SV_lightstyle", {F(256), E(0)}, "VM_SV_lightstyle: style 256 out of range 0-255"},
        {"VM_SV_lightstyle", {F(-1), E(0)}, "VM_SV_lightstyle: style -1 out of range 0-255"},
        {"VM_SV_findradius", {V(0, 0, 0), F(10), E(-1)},
         "VM_SV_findradius: server doesnt have the specified chain field !"},
        {"VM_SV_findradius", {V(0, 0, 0), F(10), E(1 << 30)}, "VM_SV_findradius: bad field offset 1073741824"},
        {"VM_SV_sound", {E(0), F(0), E(0)}, "VM_SV_sound wrong parameter count 3 (4 to 7 expected ) !"},
        {"VM_SV_checkclient", {F(0)}, "VM_SV_checkclient wrong parameter count 1 (0 expected ) !"},
        {"VM_SV_traceline", {V(0, 0, 0), V(0, 0, 0), F(0), E(prog->entity_capacity)}, "server"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.builtin);
        // One program serves all the rows, so this also needs the virtual machine to be usable
        // again after a host error.
        EXPECT_THAT(Capture_HostError([&] { vm.Call(c.builtin, c.args); }), testing::HasSubstr(c.message));
    }
}

TEST_F(SVBuiltins, LightStylesAreStoredAndSentOnceTheLevelRuns)
{
    msgbuffer_t *message = Connect();
    vm.Call("VM_SV_lightstyle", {F(255), E(vm.String(std::string(70, 'a')))});
    // Of the 70 characters 63 are kept, which leaves room for the terminating zero. The message is
    // then 66 bytes: the code, the style number, 63 characters and the zero. Style 255 is the last
    // one accepted.
    EXPECT_EQ(std::string(sv.lightstyles[255]), std::string(63, 'a'));
    const std::vector<unsigned char> sent(message->data, message->data + message->cursize);
    std::vector<unsigned char> expected = {svc_lightstyle, 255};
    expected.insert(expected.end(), 63, 'a');
    expected.push_back(0);
    EXPECT_EQ(sent, expected);

    sv.state = SS_LOADING;
    message->cursize = 0;
    vm.Call("VM_SV_lightstyle", {F(2), E(vm.String("mmz"))});
    // The state goes back before the checks, so the rest of the test and the teardown see a
    // running server whatever they find.
    sv.state = SS_ACTIVE;
    EXPECT_STREQ(sv.lightstyles[2], "mmz");
    EXPECT_EQ(message->cursize, 0) << "nothing is sent while loading";
}

// Text to one client goes on its reliable message; a bot gets nothing; the
// world's sprint goes to the console.
TEST_F(SVBuiltins, ClientTextReachesItsClient)
{
    msgbuffer_t *message = Connect();
    const int hello = vm.String("hello "), world = vm.String("world\n");
    const struct {
        const char *builtin;
        int code;
    } cases[] = {
        {"VM_SV_stuffcmd", svc_stufftext},
        {"VM_SV_sprint", svc_print},
        {"VM_SV_centerprint", svc_centerprint},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.builtin);
        // The message grows with each call, so it is emptied to let the whole buffer be compared
        // with one row's text.
        message->cursize = 0;
        // The string parameters are joined into one message: one code byte, the 12 characters of
        // "hello world\n" and a zero, 14 bytes in all.
        EXPECT_EQ(vm.Call(c.builtin, {E(1), E(hello), E(world)}), "");
        std::vector<unsigned char> expected = {static_cast<unsigned char>(c.code)};
        for (char ch : std::string("hello world\n"))
            expected.push_back(static_cast<unsigned char>(ch));
        expected.push_back(0);
        EXPECT_EQ(std::vector<unsigned char>(message->data, message->data + message->cursize), expected);

        // An active slot without a connection is what the server takes for a bot. The text must be
        // dropped without a warning, unlike text to a non-client.
        svs.clients[0].connection = nullptr;           // now a bot
        EXPECT_EQ(vm.Call(c.builtin, {E(1), E(hello)}), "");
        svs.clients[0].connection = connection.get();
        EXPECT_EQ(message->cursize, int(expected.size())) << "a bot is sent nothing";
    }
    // The world is accepted by sprint, which prints to the console. Centerprint refuses it, as
    // RefusalsWarnAndChangeNothing shows.
    EXPECT_EQ(vm.Call("VM_SV_sprint", {E(0), E(hello), E(world)}), "hello world\n");
}

TEST_F(SVBuiltins, ColoursAreAnnouncedOncePerChange)
{
    Connect();
    // Other messages may already be waiting in the broadcast, so the bytes are read from this mark
    // on.
    const int before = sv.reliable_broadcast.cursize;
    // Both calls set the same colour. Three bytes in all are expected, so the second call must
    // have written nothing.
    for (int i = 0; i < 2; ++i)
        vm.Call("VM_SV_setcolor", {E(1), F(0x4d)});
    const std::vector<unsigned char> sent(sv.reliable_broadcast.data + before,
                                          sv.reliable_broadcast.data + sv.reliable_broadcast.cursize);
    EXPECT_EQ(sent, (std::vector<unsigned char>{svc_updatecolors, 0, 0x4d}));
    const prvm_edict_t *player = PRVM_EDICT_NUM(prog, 1);
    EXPECT_EQ(Field(player, PRVM_FIELD_clientcolors)->f, 0x4d);
    // The team is the low four bits of the colour plus one: 0x4d & 15 is 13, which gives team 14.
    EXPECT_EQ(Field(player, PRVM_FIELD_team)->f, 0xd + 1);
    EXPECT_EQ(svs.clients[0].colors, 0x4d);
}

TEST_F(SVBuiltins, PauseIsBroadcastOnEveryCall)
{
    // The first row asks for the state the game is already in, and the third repeats a pause, yet
    // both must write a message. The value 2 is stored and sent as 1.
    const struct {
        float value;
        int paused;
    } cases[] = {{0, 0}, {1, 1}, {2, 1}, {0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        const int before = sv.reliable_broadcast.cursize;
        vm.Call("VM_SV_setpause", {F(c.value)});
        EXPECT_EQ(sv.paused, c.paused);
        // The start time is the host's clock while paused and 0 otherwise. The clock does not
        // advance between the call and this check, so exact equality holds.
        EXPECT_EQ(sv.pause_started, c.paused ? host.realtime : 0);
        const std::vector<unsigned char> sent(sv.reliable_broadcast.data + before,
                                              sv.reliable_broadcast.data + sv.reliable_broadcast.cursize);
        EXPECT_EQ(sent, (std::vector<unsigned char>{svc_setpause, static_cast<unsigned char>(c.paused)}));
    }
}

// Channels 8 to 15 ask for a reliable sound only without the flags argument.
TEST_F(SVBuiltins, SoundChannelsAndReliability)
{
    const int ent = probe.Number(probe.Spawn(SOLID_BBOX, 64));
    const int sample = vm.String("misc/hum.wav");
    // Without this the first row's bytes would begin with the precache message, and the check for
    // svc_sound at byte 0 would fail.
    SV_SoundIndex("misc/hum.wav", 2);         // its late precache goes out first
    // Without flags, channel 9 means a reliable sound on channel 9 - 8 = 1. With a flags argument
    // the channel is taken as it is and bit 0 of the flags asks for reliability: flags 0 leaves
    // channel 9 unreliable, while 1 and 3 make it reliable.
    const struct {
        A args;
        bool reliable;
        int channel;
    } cases[] = {
        {{E(ent), F(9), E(sample), F(1), F(1)}, true, 1},
        {{E(ent), F(9), E(sample), F(1)}, true, 1},
        {{E(ent), F(9), E(sample), F(1), F(1), F(0), F(1)}, true, 9},
        {{E(ent), F(9), E(sample), F(1), F(1), F(0), F(0)}, false, 9},
        {{E(ent), F(3), E(sample), F(1), F(1), F(0), F(3)}, true, 3},
        {{E(ent), F(-5), E(sample), F(1), F(1), F(0), F(1)}, true, -5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.size());
        SCOPED_TRACE(c.channel);
        const int before = sv.reliable_broadcast.cursize;
        vm.Call("VM_SV_sound", c.args);
        ASSERT_EQ(sv.reliable_broadcast.cursize > before, c.reliable);
        if (!c.reliable)
            continue;
        const unsigned char *m = sv.reliable_broadcast.data + before;
        ASSERT_EQ(m[0], svc_sound);
        // The mask tells which optional bytes come before the entity. These rows all use volume 1
        // and attenuation 1, the defaults, so the entity follows at byte 2. A row with other
        // values would shift it.
        const int mask = m[1];
        if (mask & SND_LARGEENTITY) {
            EXPECT_EQ(m[2] | m[3] << 8, ent);
            // The large form gives the channel a byte of its own, which must be read as signed: -5
            // is sent as 251.
            EXPECT_EQ(static_cast<signed char>(m[4]), c.channel);
        } else {
            // The short form packs both into 16 bits with three bits for the channel. Entity 5 on
            // channel 3 would be 5 * 8 + 3 = 43. Channels 9 and -5 do not fit there and need the
            // large form.
            EXPECT_EQ(m[2] | m[3] << 8, ent * 8 + c.channel);
        }
    }
}

TEST_F(SVBuiltins, AddStatRecordsAcceptedStats)
{
    const int health = PRVM_ED_FindFieldOffset(prog, "health");
    const int origin = PRVM_ED_FindFieldOffset(prog, "origin");
    // The last value is the highest stat so far less 32: stat 32 gives 0 and stat 253 gives 253 -
    // 32 = 221, which the lower stats after it leave alone. Stat 252 is the last that may hold a
    // string, and entity_fields - 3 the last offset with room for a vector. The rows depend on
    // their order.
    const struct {
        float stat, type;
        int field;
        int last;                          // sv_customstats_last after the call
    } cases[] = {
        {32, 1, health, 0},
        {253, 2, health, 221},
        {40, 257, health, 221},            // the type is kept by its low 8 bits
        {252, 1, origin, 221},
        {60, ev_vector, prog->entity_fields - 3, 221},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stat);
        EXPECT_EQ(vm.Call("VM_SV_AddStat", {F(c.stat), F(c.type), E(c.field)}), "");
        // An ASSERT, since the next line indexes the table and would read through a null pointer
        // if the call had recorded nothing.
        ASSERT_NE(sv_customstats, nullptr);
        const sv_customstat_t &record = sv_customstats[int(c.stat) - SV_FIRST_CUSTOMSTAT];
        EXPECT_EQ(record.type, std::uint8_t(int(c.type)));
        EXPECT_EQ(record.fieldoffset, c.field);
        EXPECT_EQ(sv_customstats_last, c.last);
    }
}

TEST_F(SVBuiltins, FindRadiusMeasuresToTheBoxWhenAsked)
{
    prvm_edict_t *wide = probe.Spawn(SOLID_BBOX, 0);
    const float wmins[3] = {-100, -8, -8}, wmaxs[3] = {100, 8, 8};
    SetOrigin(wide, 200, 128, 64);
    SetBox(wide, wmins, wmaxs);                // centre 150 from the search point, edge 50
    prvm_edict_t *edge = probe.Spawn(SOLID_BBOX, 0);
    // With an empty box the distance to the box and to the origin are the same, so the first
    // setting makes no difference to edge and near.
    const float zero[3] = {};
    SetBox(edge, zero, zero);
    SetOrigin(edge, 50, 228, 64);              // exactly at the radius
    prvm_edict_t *near = probe.Spawn(SOLID_NOT, 0);
    SetBox(near, zero, zero);
    SetOrigin(near, 50, 200, 64);
    // The search point is (50, 128, 64) with radius 100. The entity near is 72 away but not solid,
    // so it depends on the second setting. The wide one is 150 away by its centre and 50 by its
    // box, so it depends on the first. The one exactly 100 away is in no row: the distance must be
    // less than the radius.
    const struct {
        const char *tobox, *fallen;
        std::vector<const prvm_edict_t *> found;
    } cases[] = {
        {"1", "1", {wide, near}},
        {"0", "1", {near}},
        {"1", "0", {wide}},
        {"0", "0", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.tobox) + c.fallen);
        const cvar_setting_t tobox(&sv_gameplayfix_findradiusdistancetobox, c.tobox);
        const cvar_setting_t fallen(&sv_gameplayfix_blowupfallenzombies, c.fallen);
        vm.Call("VM_SV_findradius", {V(50, 128, 64), F(100)});
        std::vector<const prvm_edict_t *> chain;
        // The result is the first entity and each chain field names the next. The world's number 0
        // ends the list.
        for (int n = vm.ReturnInt(); n; n = Field(PRVM_EDICT_NUM(prog, n), PRVM_FIELD_chain)->i)
            chain.push_back(PRVM_EDICT_NUM(prog, n));
        // Both lists are sorted, as the order of the chain is not what this test fixes.
        std::sort(chain.begin(), chain.end());
        std::vector<const prvm_edict_t *> expected = c.found;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(chain, expected);
    }
}

// The check client is kept for a tenth of a second; with two living players
// the choice alternates.
TEST_F(SVBuiltins, CheckClientAlternatesEveryTenthOfASecond)
{
    prvm_edict_t *one = PRVM_EDICT_NUM(prog, 1);
    prvm_edict_t *two = PRVM_EDICT_NUM(prog, 2);
    // The players must be entities 1 and 2. If 2 is free, a spawn is expected to take it, and the
    // ASSERT below stops the test if it got another number.
    if (two->priv->free)
        two = probe.Spawn(SOLID_SLIDEBOX, 100);
    ASSERT_EQ(probe.Number(two), 2);
    const int self = probe.Number(probe.Spawn(SOLID_BBOX, 180));
    SetOrigin(one, 60, 60, 40);
    SetOrigin(two, 100, 64, 40);
    // Flags are cleared and health set so that both players count as living and no flag rules one
    // out.
    Field(one, PRVM_FIELD_flags)->f = Field(two, PRVM_FIELD_flags)->f = 0;
    Field(one, PRVM_FIELD_health)->f = Field(two, PRVM_FIELD_health)->f = 100;
    Global(PRVM_GLOBAL_self)->i = self;
    const int saved_maxclients = svs.maxclients;
    svs.maxclients = 2;                        // checkclient reads entity numbers alone
    std::vector<int> chosen;
    // The choice at 5 is kept at 5.05. At 5.125 it is older than a tenth of a second and changes,
    // and that one is kept at 5.2, 0.075 later. At 5.3 and 5.4 it changes again, giving 2, 2, 1,
    // 1, 2, 1.
    const double times[] = {5, 5.05, 5.125, 5.2, 5.3, 5.4};
    for (double t : times) {
        sv.time = t;
        vm.Call("VM_SV_checkclient", {});
        chosen.push_back(vm.ReturnInt());
    }
    // With nobody alive the search ends at its start, which is dead: the world.
    Field(one, PRVM_FIELD_health)->f = Field(two, PRVM_FIELD_health)->f = 0;
    sv.time = 5.5;
    vm.Call("VM_SV_checkclient", {});
    chosen.push_back(vm.ReturnInt());
    // Put back before the fixture's destructor, which walks svs.clients up to this count and would
    // otherwise go past the real slots.
    svs.maxclients = saved_maxclients;
    EXPECT_EQ(chosen, (std::vector<int>{2, 2, 1, 1, 2, 1, 0}));
}

TEST_F(SVBuiltins, AimFollowsTargetsInItsCone)
{
    const cvar_setting_t teamplay_off(&teamplay, "0");
    prvm_edict_t *aimer = probe.Spawn(SOLID_SLIDEBOX, 0);
    SetOrigin(aimer, 40, 128, 40);
    prvm_edict_t *target = probe.Spawn(SOLID_SLIDEBOX, 0);
    Field(target, PRVM_FIELD_takedamage)->f = 2;
    for (int k = 0; k < 3; ++k)
        Global(PRVM_GLOBAL_v_forward)[k].f = k == 0 ? 1 : 0;
    // The target at height 20 is 160 ahead of the aimer and 20 below it, a slope of 20 / 160 =
    // 0.125. Made unit length, the direction is about (0.992, 0, -0.124). Its cosine with straight
    // ahead, 0.992, is above 0.93 and so within the cone.
    const float down = 1 / std::sqrt(1 + 0.125f * 0.125f);
    // The last two rows differ in the target's team alone: 5 is the aimer's own and is passed
    // over, 6 is aimed at. Where no target is taken, the result is v_forward unchanged.
    const struct {
        const char *aim, *teamplay;
        float targetz, team;
        float x, z;
    } cases[] = {
        {"0.93", "0", 60, 0, 1, 0},            // straight ahead at eye height
        {"0.93", "0", 20, 0, down, -0.125f * down},  // below, within the cone: its height
        {"1", "0", 20, 0, 1, 0},               // autoaim off
        {"0.93", "1", 20, 5, 1, 0},            // a team mate
        {"0.93", "1", 20, 6, down, -0.125f * down},
    };
    Field(aimer, PRVM_FIELD_team)->f = 5;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.aim) + " " + c.teamplay + " " + std::to_string(c.targetz));
        const cvar_setting_t aim(&sv_aim, c.aim);
        const cvar_setting_t team(&teamplay, c.teamplay);
        Field(target, PRVM_FIELD_team)->f = c.team;
        SetOrigin(target, 200, 128, c.targetz);
        vm.Call("VM_SV_aim", {E(probe.Number(aimer)), F(1000)});
        float dir[3];
        vm.ReturnVector(dir);
        EXPECT_NEAR(dir[0], c.x, 1e-4f);
        EXPECT_NEAR(dir[1], 0, 1e-4f);
        EXPECT_NEAR(dir[2], c.z, 1e-4f);
    }
}

TEST_F(SVBuiltins, DropToFloorAndSteps)
{
    prvm_edict_t *item = probe.Spawn(SOLID_TRIGGER, 0);
    SetOrigin(item, 128, 128, 108);            // its bottom 100 above the floor
    Global(PRVM_GLOBAL_self)->i = probe.Number(item);
    vm.Call("VM_SV_checkbottom", {E(probe.Number(item))});
    // In the air there is nothing under the corners, so this gives 0. The same call after the drop
    // gives 1, which shows that the answer follows the entity's place.
    EXPECT_EQ(vm.ReturnFloat(), 0);
    vm.Call("VM_SV_droptofloor", {});
    EXPECT_EQ(vm.ReturnFloat(), 1);
    // The box reaches 8 below the origin, so an item resting on the floor at 0 has its origin at
    // 8.
    EXPECT_NEAR(Origin(item, 2), 8, 0.05f);
    EXPECT_TRUE(int(Field(item, PRVM_FIELD_flags)->f) & FL_ONGROUND);
    // The entity stood on is the world, number 0. The flag checked above is what tells this from
    // standing on nothing.
    EXPECT_EQ(Field(item, PRVM_FIELD_groundentity)->i, 0);
    vm.Call("VM_SV_checkbottom", {E(probe.Number(item))});
    EXPECT_EQ(vm.ReturnFloat(), 1);

    // None of the on-ground, fly and swim bits: no step.
    prvm_edict_t *monster = probe.Spawn(SOLID_SLIDEBOX, 0);
    SetOrigin(monster, 128, 128, 60);
    Global(PRVM_GLOBAL_self)->i = probe.Number(monster);
    vm.Call("VM_SV_walkmove", {F(0), F(10)});
    EXPECT_EQ(vm.ReturnFloat(), 0);
    EXPECT_EQ(Origin(monster, 0), 128);
    // A flyer steps along its yaw, and self is what it was.
    Field(monster, PRVM_FIELD_flags)->f = FL_FLY;
    // Yaw 90 points along y, so a step of 10 takes y from 128 to 138 and leaves x as it was but
    // for rounding.
    vm.Call("VM_SV_walkmove", {F(90), F(10)});
    EXPECT_EQ(vm.ReturnFloat(), 1);
    EXPECT_NEAR(Origin(monster, 0), 128, 1e-3f);
    EXPECT_NEAR(Origin(monster, 1), 138, 1e-3f);
    EXPECT_EQ(Global(PRVM_GLOBAL_self)->i, probe.Number(monster));
}

// A bot takes the first free slot: in the game at once, spawn parameters from
// SetNewParms; a full server gives the world.
TEST_F(SVBuiltins, SpawnClientMakesABot)
{
    // The connect message is printed for developers, so the variable has to be on for the check
    // below to see it.
    const cvar_setting_t dev(&developer, "1");
    EXPECT_THAT(vm.Call("VM_SV_spawnclient", {}), testing::HasSubstr("Client botclient connected\n"));
    // Slot 0 was free, and its entity is number 1.
    EXPECT_EQ(vm.ReturnInt(), 1);
    const server_client_t &bot = svs.clients[0];
    EXPECT_TRUE(bot.active && bot.prespawned && bot.spawned && bot.begun);
    EXPECT_EQ(bot.connection, nullptr);
    EXPECT_STREQ(bot.name, "unconnected");
    EXPECT_EQ(bot.spawnparms[0], 7);
    EXPECT_EQ(bot.spawnparms[15], -2);
    EXPECT_STREQ(PRVM_GetString(prog, Field(PRVM_EDICT_NUM(prog, 1), PRVM_FIELD_netaddress)->i), "null/botclient");
    vm.Call("VM_SV_clienttype", {E(1)});
    EXPECT_EQ(vm.ReturnFloat(), 2);

    // Cleared so that the 7 read below must have come from the slot's stored parameters, and not
    // from what SetNewParms left in the global.
    PRVM_GlobalField(prog, PRVM_GLOBAL_parm1)->f = 0;
    vm.Call("VM_SV_setspawnparms", {E(1)});
    EXPECT_EQ(PRVM_GlobalField(prog, PRVM_GLOBAL_parm1)->f, 7);
    EXPECT_EQ(PRVM_GlobalField(prog, PRVM_GLOBAL_parm16)->f, -2);

    vm.Call("VM_SV_spawnclient", {});
    // The probe's server has one slot and the bot holds it. The world, entity 0, is the answer a
    // program can test for.
    EXPECT_EQ(vm.ReturnInt(), 0) << "the server is full";
    vm.Call("VM_SV_dropclient", {E(1)});
    vm.Call("VM_SV_clienttype", {E(1)});
    // Dropping the bot frees its slot, so its entity counts as not connected again.
    EXPECT_EQ(vm.ReturnFloat(), 0);
}

TEST(SVBuiltinsNoParms, SpawnClientWithoutSetNewParmsEndsTheGame)
{
    // Built here and not in the fixture, whose program has SetNewParms.
    svprobe_t probe{[](progs_assembler_t &p) { SVBuiltins_Declare(p, false); }};
    svcaller_t vm{probe.prog};
    EXPECT_THAT(Capture_HostError([&] { vm.Call("VM_SV_spawnclient", {}); }),
                testing::HasSubstr("SVVM_ExecuteProgram: ZH function SetNewParms is missing"));
}

} // namespace

namespace {

// droptofloor looks 256 units down: an item 300 above the floor stays where it is.
TEST(SVBuiltinsMaps, DropToFloorLooksOnly256UnitsDown)
{
    svprobe_t probe{[](progs_assembler_t &p) { SVCall_Declare(p); }, Z1Map_PhysicsRoom()};
    svcaller_t vm{probe.prog};
    // An item's origin is 8 above its bottom. From 300 the floor is beyond the 256 units searched,
    // so the result is 0 and the item stays at 308. From 100 it is found, and the item ends with
    // its origin at 8.
    const struct {
        float bottom;                      // above the floor
        float result, z;
    } cases[] = {{300, 0, 308}, {100, 1, 8}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bottom);
        prvm_edict_t *item = probe.Spawn(SOLID_TRIGGER, 150);
        prvm_cell_t *origin = PRVM_EdictField(probe.prog, item, PRVM_FIELD_origin);
        origin[0].f = 150, origin[1].f = 400, origin[2].f = c.bottom + 8;
        SV_LinkEdict(item);
        PRVM_GlobalField(probe.prog, PRVM_GLOBAL_self)->i = probe.Number(item);
        vm.Call("VM_SV_droptofloor", {});
        EXPECT_EQ(vm.ReturnFloat(), c.result);
        // The origin pointer leads to the entity's own cells, so it shows where the builtin left
        // the item.
        EXPECT_NEAR(origin[2].f, c.z, 0.05f);
    }
}

// A check client in a room that self's room cannot see is not noticed.
TEST(SVBuiltinsMaps, CheckClientOutOfSightIsTheWorld)
{
    svprobe_t probe{[](progs_assembler_t &p) { SVCall_Declare(p); }, Z1Map_TwoRooms()};
    prvm_prog_t *prog = probe.prog;
    svcaller_t vm{prog};
    prvm_edict_t *player = PRVM_EDICT_NUM(prog, 1);
    PRVM_EdictField(prog, player, PRVM_FIELD_health)->f = 100;
    for (int k = 0; k < 3; ++k)
        PRVM_EdictField(prog, player, PRVM_FIELD_origin)[k].f = k == 2 ? 40 : 128;
    prvm_edict_t *monster = probe.Spawn(SOLID_SLIDEBOX, 0);
    PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i = probe.Number(monster);
    // The player stands at x 128. From 416 the monster is in the other room and gets the world, 0;
    // from 200 it shares the player's room and gets entity 1. The second row shows that the first
    // fails for want of sight and not for want of a player.
    const struct {
        float x;
        int seen;
    } cases[] = {{416, 0}, {200, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.x);
        PRVM_EdictField(prog, monster, PRVM_FIELD_origin)[0].f = c.x;
        SV_LinkEdict(monster);
        sv.time += 1;                      // a new choice, from the new place
        vm.Call("VM_SV_checkclient", {});
        EXPECT_EQ(vm.ReturnInt(), c.seen);
    }
}

} // namespace
