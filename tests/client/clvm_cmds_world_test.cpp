// The client program's world and entity builtins on a signed-on client with
// no map: model lookup, sounds, radius searches, static entities, light
// styles and the refusals, each called from the running program.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "client/cl_entities.h"
#include "client/client.h"
#include "client/csprogs.h"
#include "core/console.h"
#include "core/cvar.h"
#include "fixtures/client_world.h"
#include "fixtures/console_capture.h"
#include "fixtures/csprogs_fixture.h"
#include "fixtures/svbuiltin_caller.h"
#include "render/r_entity.h"
#include "server/server.h"
#include "server/sv_phys.h"
#include "sound/snd_main.h"
#include "vm/prvm_builtins.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"

namespace {

// Calls the client program's entity and world builtins one at a time and checks their result cell,
// the entity's fields, the printed text and the host errors. The fixture starts a program that
// declares the builtins, and svcaller_t makes each call inside it. Tests build their entities with
// Spawn, which fills in the box before linking, and read them back through F and Number. The
// builtins answer in two ways, which the tests keep apart: some bad input prints a warning and the
// call returns, while other input raises a host error that Capture_HostError has to catch.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

class CLVMWorld : public csprogsclient_t {
protected:
    // Fetched before Start has run, so the fixture relies on the program being loaded into this
    // same object.
    prvm_prog_t *prog = CL_VM_Prog();

    // The cvars are registered before the program starts. A setting already found by name is not
    // registered again, so SetUp can run once for each test in one process.
    void SetUp() override
    {
        csprogsclient_t::SetUp();
        // The server's settings the client builtins read, at their defaults.
        for (cvar_t *v : {&sv_gameplayfix_blowupfallenzombies, &sv_gameplayfix_findradiusdistancetobox,
                          &sv_gameplayfix_swiminbmodels, &sv_stepheight})
            if (!Cvar_FindVar(v->name))
                Cvar_RegisterVariable(v);
        csprogsfixture_options_t options;
        options.declare = [](progs_assembler_t &p) { SVCall_Declare(p, clvm_builtin_slots); };
        Start(CSProgsFixture_Program(options));
        ASSERT_EQ(prog->loaded, 1);
    }

    // Points at the first of the field's cells: *F reads a float, and F(ent, PRVM_FIELD_origin)[2]
    // is the z of a vector.
    float *F(prvm_edict_t *ent, prvm_knownfield_t field) { return &PRVM_EdictField(prog, ent, field)->f; }
    int Number(prvm_edict_t *ent) { return PRVM_NUM_FOR_EDICT(prog, ent); }

    // A solid entity with a box of +-8 at the origin, linked.
    prvm_edict_t *Spawn(float x, float y, float z, float solid = SOLID_BBOX)
    {
        prvm_edict_t *ent = PRVM_ED_Alloc(prog);
        const float o[3] = {x, y, z};
        for (int k = 0; k < 3; ++k) {
            F(ent, PRVM_FIELD_origin)[k] = o[k];
            F(ent, PRVM_FIELD_mins)[k] = -8;
            F(ent, PRVM_FIELD_maxs)[k] = 8;
        }
        *F(ent, PRVM_FIELD_solid) = solid;
        // Linking comes last because it works from the origin, box and solidity set above; a test
        // that moves the entity by hand afterwards would have to link it again.
        CL_LinkEdict(ent);
        return ent;
    }
};

// The program's own list first, then the network's; a name in neither gives
// no model and no size.
TEST_F(CLVMWorld, SetModelAndPrecacheFindTheProgramsListFirst)
{
    ClientWorld_Model(5, mod_alias);
    model_t *both = ClientWorld_Model(6, mod_alias);
    // Model 6 is now in both lists. Slot 0 of the program's list is index -1, so "m6" must give -1
    // and not 6.
    cl.cszh_model_precache[0] = both;
    svcaller_t vm(prog, clvm_builtin_slots);
    prvm_edict_t *ent = Spawn(0, 0, 0);
    // The order matters: "nothing" comes after two models of size 32, so its 0 shows that the old
    // index and size were cleared.
    const struct {
        const char *name;
        float index, size;
        bool warns;
    } rows[] = {{"m6", -1, 32, false}, {"m5", 5, 32, false}, {"nothing", 0, 0, true}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string printed = vm.Call("VM_CL_setmodel", {SVCall_Int(Number(ent)), SVCall_Int(vm.String(r.name))});
        EXPECT_EQ(*F(ent, PRVM_FIELD_modelindex), r.index);
        EXPECT_EQ(F(ent, PRVM_FIELD_size)[0], r.size);
        // Compared with warns in both directions, so a found model must also not print the
        // message.
        EXPECT_EQ(printed.find("setmodel: model 'nothing' not precached") != std::string::npos, r.warns) << printed;
    }
    vm.Call("VM_CL_precache_model", {SVCall_Int(vm.String("m6"))});
    EXPECT_EQ(vm.ReturnFloat(), -1) << "already in the program's list: the same index, nothing loaded";
    // The next slot is still empty, so the second precache of "m6" did not add it again.
    EXPECT_EQ(cl.cszh_model_precache[1], nullptr);
    const std::string missing = vm.Call("VM_CL_precache_model", {SVCall_Int(vm.String("models/none.mdl"))});
    EXPECT_EQ(vm.ReturnFloat(), 0);
    EXPECT_NE(missing.find("VM_CL_precache_model: model \"models/none.mdl\" not found"), std::string::npos);
}

// Volume and attenuation ranges (NaN outside both), the signed byte of
// channels, pitch and flags, and the program's entity numbers.
TEST_F(CLVMWorld, SoundsCheckTheirRangesAndNameProgramEntities)
{
    svcaller_t vm(prog, clvm_builtin_slots);
    prvm_edict_t *ent = Spawn(10, 20, 30);
    // Pitch is a percentage: 150 plays at speed 1.5, and 0 means the normal speed 1. Of flags 255
    // only 0x1b gets through. The channel limits are those of a signed byte, so -1 plays although
    // the message says 0-127, while 128 and -129 lie one step outside.
    const struct {
        float channel, volume, attenuation, pitch, flags;
        const char *warning;               // null: it plays
        float speed;
        int playedflags;
    } rows[] = {
        {-1, 1, 1, 0, 0, nullptr, 1, 0},
        {127, 0.5f, 4, 150, 255, nullptr, 1.5f, 0x1b},
        {128, 1, 1, 0, 0, "channel must be in range 0-127", 0, 0},
        {-129, 1, 1, 0, 0, "channel must be in range 0-127", 0, 0},
        {0, NaN, 1, 0, 0, "volume must be in range 0-1", 0, 0},
        {0, 1.5f, 1, 0, 0, "volume must be in range 0-1", 0, 0},
        {0, 1, NaN, 0, 0, "attenuation must be in range 0-4", 0, 0},
        {0, 1, -1, 0, 0, "attenuation must be in range 0-4", 0, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.channel);
        // snd_last_start is a global that counts starts, so a row is judged by the change from
        // this value.
        const int calls = snd_last_start.calls;
        const std::string printed =
            vm.Call("VM_CL_sound", {SVCall_Int(Number(ent)), SVCall_Float(r.channel), SVCall_Int(vm.String("a.wav")),
                                    SVCall_Float(r.volume), SVCall_Float(r.attenuation), SVCall_Float(r.pitch),
                                    SVCall_Float(r.flags)});
        if (r.warning) {
            EXPECT_NE(printed.find(r.warning), std::string::npos) << printed;
            // A refused sound must warn and also not reach the mixer, so the count stays as it
            // was.
            EXPECT_EQ(snd_last_start.calls, calls);
            continue;
        }
        ASSERT_EQ(snd_last_start.calls, calls + 1) << printed;
        // The sound system sees the entity's number plus CL_CSZH_SOUNDENTITY_BASE.
        EXPECT_EQ(snd_last_start.entnum, Number(ent) + CL_CSZH_SOUNDENTITY_BASE);
        EXPECT_EQ(snd_last_start.entchannel, int(r.channel));
        EXPECT_EQ(snd_last_start.speed, r.speed);
        EXPECT_EQ(snd_last_start.flags, r.playedflags);
        EXPECT_EQ(snd_last_start.origin[2], 30);
    }
}

// The chain holds what the radius reaches, the last found first, and ends at
// the world; non-solid entities count only with the zombie setting; a chain
// field outside the entity ends the game instead of writing past it.
TEST_F(CLVMWorld, FindRadiusChainsWhatItReachesAndRefusesAFieldOutsideTheEntity)
{
    svcaller_t vm(prog, clvm_builtin_slots);
    prvm_edict_t *near = Spawn(50, 0, 0);
    // Not solid, and within the radius of 100, so whether it is found depends on the zombie
    // setting alone. The entity at 300 is out of reach in both runs.
    prvm_edict_t *corpse = Spawn(0, 60, 0, SOLID_NOT);
    Spawn(300, 0, 0);
    const int chain = prog->fieldoffsets[PRVM_FIELD_chain];
    // Follows the chain from the returned entity through the default chain field until entity 0,
    // the world. With the corpse found last it reads corpse, then near.
    const auto chained = [&] {
        std::string text;
        for (int e = vm.ReturnInt(); e; e = PRVM_EDICT_NUM(prog, e)->fields[chain].i)
            text += std::to_string(e) + " ";
        return text;
    };
    for (const char *zombies : {"1", "0"}) {
        SCOPED_TRACE(zombies);
        Cvar_SetQuick(&sv_gameplayfix_blowupfallenzombies, zombies);
        vm.Call("VM_CL_findradius", {SVCall_Vector(0, 0, 0), SVCall_Float(100)});
        const std::string expected = zombies[0] == '1'
                                         ? std::to_string(Number(corpse)) + " " + std::to_string(Number(near)) + " "
                                         : std::to_string(Number(near)) + " ";
        EXPECT_EQ(chained(), expected);
    }
    vm.Call("VM_CL_findradius", {SVCall_Vector(5000, 0, 0), SVCall_Float(10)});
    EXPECT_EQ(vm.ReturnInt(), 0);
    // Valid offsets run from 0 to entity_fields - 1, so the first value is just past the end and
    // the second far beyond it.
    for (int field : {prog->entity_fields, 1 << 20}) {
        SCOPED_TRACE(field);
        // The same caller goes on after each captured error, so the program must still be callable
        // then.
        EXPECT_NE(Capture_HostError([&] {
                      vm.Call("VM_CL_findradius", {SVCall_Vector(0, 0, 0), SVCall_Float(100), SVCall_Int(field)});
                  }).find("VM_CL_findradius: bad field offset"),
                  std::string::npos);
    }
    // -1 stands apart from the offsets above: it is reported as a missing chain field, with a
    // message of its own.
    EXPECT_EQ(Capture_HostError([&] {
                  vm.Call("VM_CL_findradius", {SVCall_Vector(0, 0, 0), SVCall_Float(100), SVCall_Int(-1)});
              }),
              "VM_findchain: client doesnt have the specified chain field !");
}

// A static entity takes the program entity's look with the defaults, the
// renderer's bits for its effects, and the program entity is freed.
TEST_F(CLVMWorld, StaticEntitiesTakeTheRenderersFlagBits)
{
    ClientWorld_Model(5, mod_alias);
    svcaller_t vm(prog, clvm_builtin_slots);
    // An alpha of 0 counts as unset and becomes opacity 1. EF_NODEPTHTEST and EF_ADDITIVE each
    // cost the shadow bit, EF_DOUBLESIDED keeps it, and full bright at half alpha ends with no
    // bits at all.
    const struct {
        float effects, alpha;
        std::uint32_t flags;
    } rows[] = {
        {0, 0, ENTFLAG_LIGHT | ENTFLAG_SHADOW},
        {float(EF_NODEPTHTEST), 1, ENTFLAG_LIGHT | ENTFLAG_NODEPTHTEST},
        {float(EF_ADDITIVE), 1, ENTFLAG_LIGHT | ENTFLAG_ADDITIVE},
        {float(EF_DOUBLESIDED), 1, ENTFLAG_LIGHT | ENTFLAG_SHADOW | ENTFLAG_DOUBLESIDED},
        {float(EF_FULLBRIGHT), 0.5f, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.effects);
        prvm_edict_t *ent = Spawn(1, 2, 3);
        *F(ent, PRVM_FIELD_modelindex) = 5;
        *F(ent, PRVM_FIELD_effects) = r.effects;
        *F(ent, PRVM_FIELD_alpha) = r.alpha;
        // The count before the call is also the index of the slot the new static entity takes.
        const int before = cl.num_static_entities;
        vm.Call("VM_CL_makestatic", {SVCall_Int(Number(ent))});
        ASSERT_EQ(cl.num_static_entities, before + 1);
        const render_entity_t &s = cl.static_entities[before].render;
        EXPECT_EQ(s.render_flags, r.flags);
        EXPECT_EQ(s.opacity, r.alpha == 0 ? 1 : r.alpha);
        // Scale and tint are not set on the entity, so the 1s here are the defaults filled in for
        // fields left at 0.
        EXPECT_EQ(s.scale, 1);
        EXPECT_EQ(s.tint[0], 1);
        EXPECT_EQ(s.model, cl.model_precache[5]);
        // The edict's private part can still be read after the free, which is how the test sees
        // that it was released.
        EXPECT_TRUE(ent->priv->free);
    }
    // Makes the list look full without filling it. Slots past the real entries hold nothing the
    // test made, so this stays at the end.
    cl.num_static_entities = cl.static_entity_capacity;
    prvm_edict_t *last = Spawn(0, 0, 0);
    // The caller's own capture is turned off so that the text reaches the Capture_Printed around
    // it.
    vm.capture = false;
    const std::string printed = Capture_Printed([&] {
        vm.Call("VM_CL_makestatic", {SVCall_Int(Number(last))});
        Con_Print("\n");                  // the message has no line end of its own
    });
    EXPECT_NE(printed.find("Too many static entities"), std::string::npos) << printed;
    EXPECT_EQ(cl.num_static_entities, cl.static_entity_capacity);
    // The program entity is freed even when there was no room for its static copy.
    EXPECT_TRUE(last->priv->free);
}

// The refusals and answers that need no map: the world and free entities,
// light style bounds, a walker with no footing, tosses and visibility.
TEST_F(CLVMWorld, RefusalsAndAnswersWithoutAMap)
{
    svcaller_t vm(prog, clvm_builtin_slots);
    // Allocated and freed at once, to have the number of an entity that exists in the store but is
    // not in use.
    prvm_edict_t *freed = PRVM_ED_Alloc(prog);
    PRVM_ED_Free(prog, freed);
    EXPECT_NE(vm.Call("VM_CL_setorigin", {SVCall_Int(0), SVCall_Vector(1, 2, 3)})
                  .find("setorigin: can not modify world entity"),
              std::string::npos);
    EXPECT_NE(vm.Call("VM_CL_setsize", {SVCall_Int(Number(freed)), SVCall_Vector(0, 0, 0), SVCall_Vector(1, 1, 1)})
                  .find("setsize: can not modify free entity"),
              std::string::npos);
    // The two answers are told apart by entity and map: 4 for a free entity, 3 for a live one when
    // there is no world model.
    vm.Call("VM_CL_checkpvs", {SVCall_Vector(0, 0, 0), SVCall_Int(Number(freed))});
    EXPECT_EQ(vm.ReturnFloat(), 4);
    prvm_edict_t *ent = Spawn(0, 0, 0);
    vm.Call("VM_CL_checkpvs", {SVCall_Vector(0, 0, 0), SVCall_Int(Number(ent))});
    EXPECT_EQ(vm.ReturnFloat(), 3) << "no world model";
    // Here mins x is 1 and maxs x is 0. Unlike the refusals above, which warn and return, a
    // backwards box raises a host error.
    EXPECT_EQ(Capture_HostError([&] {
                  vm.Call("VM_CL_setsize", {SVCall_Int(Number(ent)), SVCall_Vector(1, 0, 0), SVCall_Vector(0, 0, 0)});
              }),
              "SetMinMaxSize: backwards mins/maxs");

    // One below the first style, one past the last, and NaN, which has to be refused although it
    // compares false with both bounds.
    for (float style : {-1.0f, float(cl.lightstyle_capacity), NaN}) {
        SCOPED_TRACE(style);
        EXPECT_NE(vm.Call("VM_CL_lightstyle", {SVCall_Float(style), SVCall_Int(vm.String("az"))})
                      .find("VM_CL_lightstyle >= MAX_LIGHTSTYLES"),
                  std::string::npos);
    }
    const std::string longpattern(100, 'm');
    vm.Call("VM_CL_lightstyle", {SVCall_Float(3), SVCall_Int(vm.String(longpattern))});
    // A pattern of 100 characters is cut to 63, and the stored text must be terminated there for
    // the comparison below to hold.
    EXPECT_EQ(cl.lightstyles[3].length, 63);
    EXPECT_EQ(std::string(cl.lightstyles[3].map), longpattern.substr(0, 63));

    // walkmove takes no entity argument; it moves the one in the program's self global.
    PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i = Number(ent);
    vm.Call("VM_CL_walkmove", {SVCall_Float(0), SVCall_Float(10)});
    EXPECT_EQ(vm.ReturnFloat(), 0) << "neither flying, swimming nor on ground";
    EXPECT_EQ(F(ent, PRVM_FIELD_origin)[0], 0);

    F(ent, PRVM_FIELD_velocity)[0] = 100;
    // Set to 7 beforehand so that the 0 expected below proves the toss reset it.
    PRVM_GlobalField(prog, PRVM_GLOBAL_trace_networkentity)->f = 7;
    vm.Call("VM_CL_tracetoss", {SVCall_Int(Number(ent)), SVCall_Int(0)});
    EXPECT_EQ(F(ent, PRVM_FIELD_origin)[0], 0) << "the toss leaves the entity where it was";
    EXPECT_EQ(F(ent, PRVM_FIELD_velocity)[0], 100);
    EXPECT_EQ(PRVM_GlobalField(prog, PRVM_GLOBAL_trace_networkentity)->f, 0);
    // 200 steps of 0.05 s are 10 s, or about 1000 units along x from the origin; the limit of 900
    // leaves room for rounding.
    EXPECT_GT(PRVM_GlobalField(prog, PRVM_GLOBAL_trace_endpos)->f, 900) << "200 steps of 0.05 s at 100 units/s";
    EXPECT_NE(vm.Call("VM_CL_tracetoss", {SVCall_Int(0), SVCall_Int(0)}).find("tracetoss: can not use world entity"),
              std::string::npos);

    // Infinity is refused under the same message as NaN. One bad component is enough: the other
    // five coordinates are ordinary numbers.
    for (float bad : {NaN, std::numeric_limits<float>::infinity()}) {
        EXPECT_NE(Capture_HostError([&] {
                      vm.Call("VM_CL_traceline", {SVCall_Vector(0, 0, bad), SVCall_Vector(1, 1, 1), SVCall_Float(0),
                                                  SVCall_Int(0)});
                  }).find("NAN errors detected in traceline"),
                  std::string::npos);
    }
    // Four arguments are the exact count, so a fifth raises the error before any trace result
    // matters.
    EXPECT_EQ(Capture_HostError([&] {
                  vm.Call("VM_CL_traceline", {SVCall_Vector(0, 0, 0), SVCall_Vector(1, 1, 1), SVCall_Float(0),
                                              SVCall_Int(0), SVCall_Int(0)});
              }),
              "VM_CL_traceline wrong parameter count 5 (4 to 4 expected ) !");
}

} // namespace
