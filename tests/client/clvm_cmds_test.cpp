// The client program's builtins of what the client knows: stats read as
// floats, bit fields and text; model and effect numbers; the score list by
// rank; the move history and the engine's player movement replayed by the
// program against the engine's own replay on the physics room.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "client/cl_input.h"
#include "client/cl_movement.h"
#include "client/client.h"
#include "client/csprogs.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "fixtures/console_capture.h"
#include "fixtures/csprogs_fixture.h"
#include "fixtures/client_world.h"
#include "fixtures/svbuiltin_caller.h"
#include "fixtures/z1map_fixture.h"
#include "models/model_shared.h"
#include "net/netconn.h"
#include "vm/prvm_builtins.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_string.h"

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

class CLVMBuiltins : public csprogsclient_t {
protected:
    prvm_prog_t *prog = CL_VM_Prog();

    void SetUp() override
    {
        csprogsclient_t::SetUp();
        Start(CSProgsFixture_Program({.declare = [](progs_assembler_t &p) { SVCall_Declare(p, clvm_builtin_slots); }}));
        ASSERT_EQ(prog->loaded, 1);
    }

    prvm_cell_t *Global(prvm_knownglobal_t global) { return PRVM_GlobalField(prog, global); }
    void SetGlobal(prvm_knownglobal_t global, float x, float y = 0, float z = 0)
    {
        prvm_cell_t *cells = Global(global);
        cells[0].f = x;
        if (global != PRVM_GLOBAL_pmove_jump_held && global != PRVM_GLOBAL_pmove_waterjumptime &&
            global != PRVM_GLOBAL_input_buttons && global != PRVM_GLOBAL_input_timelength) {
            cells[1].f = y;
            cells[2].f = z;
        }
    }
};

// Each stat builtin on stats set as the server packs them: a float's bits,
// an integer's bit fields, 16 bytes of text over four stats. Out of range
// (NaN included) warns and leaves the result.
TEST_F(CLVMBuiltins, StatsReadBackAsFloatsBitFieldsAndText)
{
    cl.stats[3] = std::bit_cast<int>(2.5f);
    cl.stats[5] = int(0xF00000A9u);
    const char text[] = "sixteen-byte-tx";
    std::memcpy(&cl.stats[10], text, 16);
    cl.stats[252] = 0x41;                  // "A": the last index that reads four stats
    const struct {
        const char *name;
        std::vector<float> args;
        float result;                      // 7: left as it was
        const char *warning;
    } floats[] = {
        {"VM_CL_getstatf", {3}, 2.5f, ""},
        {"VM_CL_getstatf", {256}, 7, "VM_CL_getstatf: index>=MAX_CL_STATS or index<0"},
        {"VM_CL_getstatf", {NaN}, 7, "VM_CL_getstatf: index>=MAX_CL_STATS or index<0"},
        {"VM_CL_getstati", {5}, float(int(0xF00000A9u)), ""},
        {"VM_CL_getstati", {5, 3}, 1, ""},
        {"VM_CL_getstati", {5, 35}, 1, ""},          // the first bit taken modulo 32
        {"VM_CL_getstati", {5, 1}, 0, ""},
        {"VM_CL_getstati", {5, 0, 32}, float(int(0xF00000A9u)), ""},
        {"VM_CL_getstati", {5, 28, 4}, 15, ""},      // unsigned: the top nibble is 15, not -1
        {"VM_CL_getstati", {5, 0, 8}, 0xA9, ""},
        {"VM_CL_getstati", {-1, 0, 8}, 7, "VM_CL_getstati: index>=MAX_CL_STATS or index<0"},
        {"VM_CL_getstati", {256}, 7, "VM_CL_getstati: index>=MAX_CL_STATS or index<0"},
    };
    svcaller_t vm(prog, clvm_builtin_slots);
    for (const auto &c : floats) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.args[0]));
        std::vector<svcall_arg_t> args;
        for (float a : c.args)
            args.push_back(SVCall_Float(a));
        VM_Return(prog)->f = 7;
        const std::string printed = vm.Call(c.name, args);
        EXPECT_EQ(vm.ReturnFloat(), c.result);
        if (*c.warning)
            EXPECT_NE(printed.find(c.warning), std::string::npos) << printed;
        else
            EXPECT_EQ(printed, "");
    }
    const struct {
        float index;
        const char *text;                  // null: the null string and the warning
    } strings[] = {{10, "sixteen-byte-tx"}, {252, "A"}, {253, nullptr}, {-1, nullptr}, {NaN, nullptr}};
    for (const auto &c : strings) {
        SCOPED_TRACE(c.index);
        const std::string printed = vm.Call("VM_CL_getstats", {SVCall_Float(c.index)});
        if (!c.text) {
            EXPECT_EQ(vm.ReturnInt(), 0);
            EXPECT_NE(printed.find("VM_CL_getstats: index>MAX_CL_STATS-4 or index<0"), std::string::npos);
            continue;
        }
        EXPECT_EQ(vm.CallForString("VM_CL_getstats", {SVCall_Float(c.index)}), c.text);
    }
}

// A model index finds its model's name, sets the entity's model and box, or
// clears both; 0 leaves the box as it was, an empty index warns.
TEST_F(CLVMBuiltins, ModelIndicesNameAndSetModels)
{
    model_t *model = ClientWorld_Model(2, mod_alias);
    std::strcpy(model->name, "progs/two.mdl");
    const float mins[3] = {-8, -8, 0}, maxs[3] = {8, 8, 24};
    std::copy_n(mins, 3, model->normalmins);
    std::copy_n(maxs, 3, model->normalmaxs);
    svcaller_t vm(prog, clvm_builtin_slots);
    EXPECT_EQ(vm.CallForString("VM_CL_modelnameforindex", {SVCall_Float(2)}), "progs/two.mdl");
    vm.Call("VM_CL_modelnameforindex", {SVCall_Float(3)});
    EXPECT_EQ(vm.ReturnInt(), 0);

    prvm_edict_t *ent = PRVM_ED_Alloc(prog);
    const int number = PRVM_NUM_FOR_EDICT(prog, ent);
    auto field = [&](prvm_knownfield_t f) { return PRVM_EdictField(prog, ent, f); };
    vm.Call("VM_CL_setmodelindex", {SVCall_Int(number), SVCall_Float(2)});
    EXPECT_STREQ(PRVM_GetString(prog, field(PRVM_FIELD_model)->i), "progs/two.mdl");
    EXPECT_EQ(field(PRVM_FIELD_modelindex)->f, 2);
    EXPECT_EQ(field(PRVM_FIELD_size)[2].f, 24);
    vm.Call("VM_CL_setmodelindex", {SVCall_Int(number), SVCall_Float(0)});
    EXPECT_EQ(field(PRVM_FIELD_model)->i, 0);
    EXPECT_EQ(field(PRVM_FIELD_modelindex)->f, 0);
    EXPECT_EQ(field(PRVM_FIELD_size)[2].f, 24) << "index 0 keeps the size";
    EXPECT_NE(vm.Call("VM_CL_setmodelindex", {SVCall_Int(number), SVCall_Float(5)}).find("null model"),
              std::string::npos);
    EXPECT_EQ(field(PRVM_FIELD_modelindex)->f, 0);

    vm.Call("VM_CL_particleeffectnum", {SVCall_Int(vm.String("no such effect"))});
    EXPECT_EQ(vm.ReturnFloat(), -1);
}

// Ranks count from the leader: -1 names the player with the most frags, -2
// the next (equal frags keep slot order); a rank or slot past the players,
// an unknown key and an empty value give the null string.
TEST_F(CLVMBuiltins, PlayerKeysByRankAndSlot)
{
    std::vector<player_record_t> scores(4);
    const struct {
        const char *name;
        int frags, colors;
    } players[] = {{"ann", 3, 0x4D}, {"", 99, 0}, {"bob", 12, 0x12}, {"cy", 3, 0}};
    for (int i = 0; i < 4; i++) {
        std::strcpy(scores[i].name, players[i].name);
        scores[i].frags = players[i].frags;
        scores[i].colors = players[i].colors;
    }
    cl.scores = scores.data();
    cl.maxclients = 4;
    const struct {
        float player;
        const char *key;
        const char *value;                 // null: the null string
    } cases[] = {
        {-1, "name", "bob"},
        {-1, "FRAGS", "12"},
        {-2, "name", "ann"},
        {-3, "name", "cy"},
        {-4, "name", nullptr},              // the empty slot is not ranked
        {-2147483648.0f, "name", nullptr},
        {0, "topcolor", "64"},
        {0, "bottomcolor", "208"},
        {0, "colors", "77"},
        {2, "viewentity", "3"},
        {0, "nosuchkey", nullptr},
        {1, "name", nullptr},               // empty text
        {4, "name", nullptr},
        {NaN, "name", nullptr},
    };
    svcaller_t vm(prog, clvm_builtin_slots);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.player) + " " + c.key);
        const std::vector<svcall_arg_t> args = {SVCall_Float(c.player), SVCall_Int(vm.String(c.key))};
        if (c.value) {
            EXPECT_EQ(vm.CallForString("VM_CL_getplayerkey", args), c.value);
        } else {
            vm.Call("VM_CL_getplayerkey", args);
            EXPECT_EQ(vm.ReturnInt(), 0);
        }
    }
    cl.scores = nullptr;
    cl.maxclients = 0;
}

// The program's replay of the unanswered moves (getinputstate, then
// runplayerphysics on the pmove globals, oldest first) ends where the
// engine's own replay puts the player, over steps, a jump and a strafe on
// the physics room; a held jump does not jump again.
class CLVMPlayerPhysics : public CLVMBuiltins {
protected:
    void SetUp() override
    {
        CLVMBuiltins::SetUp();
        if (HasFatalFailure())
            return;
        Z1Map_WriteTree(game.base(), "base", "phys", Z1Map_Make(Z1Map_PhysicsRoom(), Z1MAP_V29));
        FS_Rescan();
        cl.worldmodel = ClientWorld_LoadModel("maps/phys.bsp");
        ASSERT_NE(cl.worldmodel, nullptr);
        const float mins[3] = {-16, -16, -24}, maxs[3] = {16, 16, 32};
        for (float *v : {cl.player_stand_mins, cl.player_crouch_mins})
            std::copy_n(mins, 3, v);
        for (float *v : {cl.player_stand_maxs, cl.player_crouch_maxs})
            std::copy_n(maxs, 3, v);
        CL_SetupMoveVars();
    }
    void TearDown() override
    {
        cl.worldmodel = nullptr;
        cl.entities = nullptr;
        CLVMBuiltins::TearDown();
    }

    static move_command_t Move(float yaw, float forward, float side, bool jump, unsigned sequence)
    {
        move_command_t m;
        m.viewangles[1] = yaw;
        m.forwardmove = forward;
        m.sidemove = side;
        m.buttons = jump ? 2 : 0;
        m.jump = jump;
        m.msec = 16;
        m.frametime = 0.016;
        m.sequence = sequence;
        return m;
    }
};

TEST_F(CLVMPlayerPhysics, TheProgramsReplayEndsWhereTheEnginesDoes)
{
    const float start[3] = {200, 56, 24.03125f};   // on the floor, west of the 16-unit step
    std::vector<cl_entity_t> entities(2);
    std::copy_n(start, 3, entities[1].state_current.origin);
    cl.entities = entities.data();
    cl.num_entities = 2;
    cl.playerentity = 1;
    cl.stats[0] = 100;
    cls.signon = SIGNONS;
    Cvar_SetValueQuick(&cl_movement, 1);
    // Newest first: 12 moves east onto the step, a jump among them, then a strafe.
    const int count = 24;
    for (int i = 0; i < count; i++) {
        const int age = count - 1 - i;     // 0 the oldest
        cl.movecmd[i] = Move(0, 320, age >= 16 ? 200 : 0, age == 6, unsigned(100 + age));
    }
    cl.movecmd[count] = Move(0, 0, 0, false, 99);
    cl.movecmd[count].canjump = 1;
    cls.server_move_sequence = 99;
    cl.movement_replay = 1;
    CL_ReplayPredictedMoves();
    ASSERT_EQ(cl.movement_predicted, 1);

    svcaller_t vm(prog, clvm_builtin_slots);
    SetGlobal(PRVM_GLOBAL_pmove_org, start[0], start[1], start[2]);
    SetGlobal(PRVM_GLOBAL_pmove_vel, 0);
    SetGlobal(PRVM_GLOBAL_pmove_jump_held, 0);
    SetGlobal(PRVM_GLOBAL_pmove_waterjumptime, 0);
    float jumped = 0;
    for (int age = 0; age < count; age++) {
        vm.Call("VM_CL_getinputstate", {SVCall_Float(float(100 + age))});
        ASSERT_EQ(vm.ReturnFloat(), 1) << age;
        vm.Call("VM_CL_runplayerphysics", {});
        jumped = std::max(jumped, Global(PRVM_GLOBAL_pmove_vel)[2].f);
    }
    EXPECT_GT(jumped, 200) << "the jump was taken";
    for (int k = 0; k < 3; k++)
        EXPECT_NEAR(Global(PRVM_GLOBAL_pmove_org)[k].f, cl.movement_origin[k], 0.125f) << "axis " << k;
    EXPECT_GT(cl.movement_origin[0], 256) << "onto the step";
    Cvar_SetValueQuick(&cl_movement, 0);
}

// The move ring by sequence: a match fills the input globals and the hull
// of its crouch flag; a sequence no longer held returns 0 and leaves them.
// Without an entity a held jump stays held and does not jump; with one, its
// pmove_flags say on ground.
TEST_F(CLVMPlayerPhysics, InputStatesAndJumpsFollowTheMoveAndItsFlags)
{
    cl.player_crouch_maxs[2] = 8;
    cl.movecmd[3] = Move(90, 100, -50, true, 41);
    cl.movecmd[3].crouch = 1;
    cl.movecmd[3].viewangles[0] = 10;
    svcaller_t vm(prog, clvm_builtin_slots);
    vm.Call("VM_CL_getinputstate", {SVCall_Float(41)});
    EXPECT_EQ(vm.ReturnFloat(), 1);
    EXPECT_EQ(Global(PRVM_GLOBAL_input_angles)[0].f, 10);
    EXPECT_EQ(Global(PRVM_GLOBAL_input_angles)[1].f, 90);
    EXPECT_EQ(Global(PRVM_GLOBAL_input_movevalues)[1].f, -50);
    EXPECT_EQ(Global(PRVM_GLOBAL_input_buttons)->f, 2);
    EXPECT_FLOAT_EQ(Global(PRVM_GLOBAL_input_timelength)->f, 0.016f);
    EXPECT_EQ(Global(PRVM_GLOBAL_pmove_maxs)[2].f, 8) << "the crouching hull";
    vm.Call("VM_CL_getinputstate", {SVCall_Float(7)});
    EXPECT_EQ(vm.ReturnFloat(), 0);
    EXPECT_EQ(Global(PRVM_GLOBAL_input_angles)[1].f, 90) << "left as it was";

    const float floor[3] = {128, 512, 24.03125f};
    for (int held = 0; held < 2; held++) {
        SCOPED_TRACE(held ? "held" : "released");
        SetGlobal(PRVM_GLOBAL_pmove_org, floor[0], floor[1], floor[2]);
        SetGlobal(PRVM_GLOBAL_pmove_vel, 0);
        SetGlobal(PRVM_GLOBAL_pmove_mins, -16, -16, -24);
        SetGlobal(PRVM_GLOBAL_pmove_maxs, 16, 16, 32);
        SetGlobal(PRVM_GLOBAL_pmove_jump_held, float(held));
        SetGlobal(PRVM_GLOBAL_input_movevalues, 0);
        SetGlobal(PRVM_GLOBAL_input_buttons, 2);
        SetGlobal(PRVM_GLOBAL_input_timelength, 0.016f);
        vm.Call("VM_CL_runplayerphysics", {});
        EXPECT_EQ(Global(PRVM_GLOBAL_pmove_vel)[2].f > 100, held == 0);
        EXPECT_EQ(Global(PRVM_GLOBAL_pmove_jump_held)->f, 1);
    }

    prvm_edict_t *ent = PRVM_ED_Alloc(prog);
    auto field = [&](prvm_knownfield_t f) { return PRVM_EdictField(prog, ent, f); };
    for (int k = 0; k < 3; k++) {
        field(PRVM_FIELD_origin)[k].f = floor[k];
        field(PRVM_FIELD_mins)[k].f = k == 2 ? -24 : -16;
        field(PRVM_FIELD_maxs)[k].f = k == 2 ? 32 : 16;
    }
    field(PRVM_FIELD_pmove_flags)->f = 1;   // jump held
    vm.Call("VM_CL_runplayerphysics", {SVCall_Int(PRVM_NUM_FOR_EDICT(prog, ent))});
    EXPECT_EQ(field(PRVM_FIELD_pmove_flags)->f, 1 + 8) << "held, on ground";
    EXPECT_EQ(field(PRVM_FIELD_velocity)[2].f, 0);
}

} // namespace
