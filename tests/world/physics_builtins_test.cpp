// The rigid-body builtins: a command for an entity without a body waits in
// its queue and reaches the body once it exists; with a body it applies at
// once; an entity that is not a rigid body is refused with a warning.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/console_capture.h"
#include "vm/prvm_physics.h"
#include "world/physics_fixture.h"

namespace {

// Sets up one entity and leaves it without a body, so a test decides when
// World_Physics_BodyFromEntity makes one. Nothing steps the ODE world here, so forces and torques
// add up in the body and can be read back as plain sums.
class PhysicsBuiltins : public PhysicsFixture {
protected:
    void SetUp() override
    {
        // The base goes first: it loads the program that Function, Spawn and the field accessors
        // below read.
        PhysicsFixture::SetUp();
        // No program code is started here, so main is named by hand as the function that is
        // running.
        prog->current_function = &prog->functions[Function("main")];
        ed = Spawn(MOVETYPE_PHYSICS, 32, 0, 0, 0, 100);
        Float(ed, PRVM_FIELD_gravity) = 0.1f;
    }
    prvm_edict_t *ed = nullptr;
};

TEST_F(PhysicsBuiltins, QueuedUntilTheBodyExistsThenAppliedOnce)
{
    // ODE turns a force at a position into a torque about the body's centre. The body sits at (0,
    // 0, 100) and the force acts at (1, 0, 100), so the arm is (1, 0, 0) and its cross product
    // with (0, 0, 5) is (0, -5, 0).
    const struct {
        const char *what;
        prvm_builtin_t builtin;
        int argc;
        vmarg_t a, b;                      // the parameters after the entity
        int type;
        bool enabled;
        double force[3], torque[3];
    } cases[] = {
        {"disable", VM_physics_enable, 2, 0.0, 0.0, PHYSICS_CMD_DISABLE, false, {}, {}},
        {"force at a position", VM_physics_addforce, 3, vmarg_t::Vec(0, 0, 5), vmarg_t::Vec(1, 0, 100),
         PHYSICS_CMD_FORCE, true, {0, 0, 5}, {0, -5, 0}},
        {"torque", VM_physics_addtorque, 2, vmarg_t::Vec(1, 2, 3), 0.0, PHYSICS_CMD_TORQUE, true, {}, {1, 2, 3}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The case before left a body behind. Without this removal the first command would apply
        // at once instead of queueing, and the old sums would still be in the body.
        World_Physics_RemoveFromEntity(&sv.world, ed);
        const vmarg_t self = vmarg_t::Int(PRVM_NUM_FOR_EDICT(prog, ed));
        // argc counts the entity itself, so 2 passes only a, and b is a filler in those rows.
        auto run = [&] {
            if (c.argc == 2)
                VMFixture_Call(prog, c.builtin, {self, c.a});
            else
                VMFixture_Call(prog, c.builtin, {self, c.a, c.b});
        };
        run();
        // An assertion, since the next line reads through the pointer.
        ASSERT_NE(Phys(ed)->commands, nullptr);
        EXPECT_EQ(Phys(ed)->commands->type, c.type);
        run();                             // a second one queues behind it
        ASSERT_NE(Phys(ed)->commands->next, nullptr);
        // Making the body also empties the queue into it.
        World_Physics_BodyFromEntity(&sv.world, ed);
        dBodyID body = Phys(ed)->body;
        ASSERT_NE(body, nullptr);
        EXPECT_EQ(Phys(ed)->commands, nullptr);
        EXPECT_EQ(dBodyIsEnabled(body) != 0, c.enabled);
        // Both queued commands count: the force of 5 reads 10 and the torque of -5 reads -10.
        for (int k = 0; k < 3; k++) {
            EXPECT_NEAR(dBodyGetForce(body)[k], 2 * c.force[k], 1e-9) << k;
            EXPECT_NEAR(dBodyGetTorque(body)[k], 2 * c.torque[k], 1e-9) << k;
        }
        // With the body there, the command applies at once.
        run();
        EXPECT_EQ(Phys(ed)->commands, nullptr);
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(dBodyGetForce(body)[k], 3 * c.force[k], 1e-9) << k;
        // A command that had been applied and also kept would show here as a fourth share, 20
        // instead of 15.
        World_Physics_BodyFromEntity(&sv.world, ed);
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(dBodyGetForce(body)[k], 3 * c.force[k], 1e-9) << k;    // not applied again
    }
}

TEST_F(PhysicsBuiltins, QueueWithoutABodyIsBoundedAndWarnsOnceAsItFills)
{
    const vmarg_t self = vmarg_t::Int(PRVM_NUM_FOR_EDICT(prog, ed));
    const std::string printed = Capture_Printed([&] {
        // Commands that fit carry a torque of 1 and the ten beyond carry 0, so the sum further
        // down shows which ones were kept.
        for (int i = 0; i < PHYSICS_MAXQUEUEDCMDS + 10; i++)
            VMFixture_Call(prog, VM_physics_addtorque, {self, vmarg_t::Vec(float(i < PHYSICS_MAXQUEUEDCMDS), 0, 0)});
    });
    const std::string warning = "entity 1 has 256 physics commands waiting for a body; later ones are dropped\n";
    // Comparing the whole output also proves that ten dropped commands print no second warning.
    EXPECT_EQ(printed, warning);
    int queued = 0;
    for (const physics_cmd_t *cmd = Phys(ed)->commands; cmd; cmd = cmd->next)
        queued++;
    EXPECT_EQ(queued, PHYSICS_MAXQUEUEDCMDS);
    World_Physics_BodyFromEntity(&sv.world, ed);    // the first ones reach the body, in order
    ASSERT_NE(Phys(ed)->body, nullptr);
    // Each kept command adds 1, so the sum equals the queue limit. Had late zeros pushed out early
    // ones, it would be lower.
    EXPECT_DOUBLE_EQ(dBodyGetTorque(Phys(ed)->body)[0], PHYSICS_MAXQUEUEDCMDS);
    EXPECT_EQ(Phys(ed)->commands, nullptr);
    World_Physics_RemoveFromEntity(&sv.world, ed);  // an emptied queue takes commands again
    VMFixture_Call(prog, VM_physics_addtorque, {self, vmarg_t::Vec(1, 0, 0)});
    VMFixture_Call(prog, VM_physics_addtorque, {self, vmarg_t::Vec(2, 0, 0)});
    ASSERT_NE(Phys(ed)->commands, nullptr);
    ASSERT_NE(Phys(ed)->commands->next, nullptr);
    // The head is the oldest command and next leads to the later one, so the 2 comes second.
    EXPECT_EQ(Phys(ed)->commands->next->values[0], 2);
}

TEST_F(PhysicsBuiltins, EntityThatIsNoBodyIsRefused)
{
    // The solid value stays as spawned; changing the movetype alone is enough for a refusal.
    Float(ed, PRVM_FIELD_movetype) = 6;
    const int n = PRVM_NUM_FOR_EDICT(prog, ed);
    const std::string printed = Capture_Printed([&] {
        VMFixture_Call(prog, VM_physics_enable, {vmarg_t::Int(n), 1});
        VMFixture_Call(prog, VM_physics_addforce, {vmarg_t::Int(n), vmarg_t::Vec(1, 0, 0), vmarg_t::Vec(0, 0, 0)});
        VMFixture_Call(prog, VM_physics_addtorque, {vmarg_t::Int(n), vmarg_t::Vec(1, 0, 0)});
    });
    EXPECT_NE(printed.find("VM_physics_enable: entity is not MOVETYPE_PHYSICS!\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("VM_physics_addforce: entity is not MOVETYPE_PHYSICS!\n"), std::string::npos);
    EXPECT_NE(printed.find("VM_physics_addtorque: entity is not MOVETYPE_PHYSICS!\n"), std::string::npos);
    // A refused command must not wait in the queue either, or it would act if the entity became a
    // body later.
    EXPECT_EQ(Phys(ed)->commands, nullptr);
}

// Programs call a builtin by its table index, so these positions are a contract: moving an entry
// would make existing programs call something else.
TEST_F(PhysicsBuiltins, TheServerAndClientTablesCarryThem)
{
    EXPECT_EQ(svvm_builtins[540], VM_physics_enable);
    EXPECT_EQ(svvm_builtins[541], VM_physics_addforce);
    EXPECT_EQ(svvm_builtins[542], VM_physics_addtorque);
    EXPECT_EQ(clvm_builtins[540], VM_physics_enable);
    EXPECT_EQ(clvm_builtins[542], VM_physics_addtorque);
}

} // namespace
