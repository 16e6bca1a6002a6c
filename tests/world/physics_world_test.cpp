// The rigid-body worlds: ODE's double precision, the variables in their order,
// a world's ODE objects from start to end, and the solver settings ODE reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/client.h"
#include "client/csprogs.h"
#include "world/physics_fixture.h"

namespace {

using PhysicsWorld = PhysicsFixture;

TEST_F(PhysicsWorld, OdeIsBuiltWithDoubles)
{
    // ODE answers 1 when the named token is part of its build configuration and 0 otherwise.
    EXPECT_EQ(dCheckConfiguration("ODE_double_precision"), 1);
}

TEST_F(PhysicsWorld, VariablesAreRegisteredWithTheirDefaults)
{
    const struct {
        const cvar_t *var;
        const char *name, *value;
    } cases[] = {
        {&physics_ode_quadtree_depth, "physics_ode_quadtree_depth", "5"},
        {&physics_ode_contact_erp, "physics_ode_contact_erp", "0.96"},
        {&physics_ode_world_erp, "physics_ode_world_erp", "-1"},
        {&physics_ode_world_damping_linear, "physics_ode_world_damping_linear", "0.01"},
        {&physics_ode_spinlimit, "physics_ode_spinlimit", "10000"},
        {&physics_ode_autodisable_threshold_angular, "physics_ode_autodisable_threshold_angular", "6"},
        {&physics_ode_allowconvex, "physics_ode_allowconvex", "0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The lookup must return this very object; a second variable registered under the same
        // name would not do.
        EXPECT_EQ(Cvar_FindVar(c.name), c.var);
        EXPECT_STREQ(c.var->defstring, c.value);
        // The save flag must be clear on these variables.
        EXPECT_EQ(c.var->flags & CVAR_SAVE, 0u);
    }
}

TEST_F(PhysicsWorld, StartAndEndAreHarmlessTwice)
{
    world_physics_t &phys = sv.world.physics;
    const dWorldID ode = phys.ode_world;
    ASSERT_NE(ode, nullptr);
    // Starting a world that already runs must keep the ODE world it has. A second one would strand
    // the bodies and geoms made in the first.
    World_Physics_Start(&sv.world);
    EXPECT_EQ(phys.ode_world, ode);
    EXPECT_EQ(dSpaceGetClass(phys.ode_space), dQuadTreeSpaceClass);
    // Ending forgets every entity's handles into the world that goes.
    prvm_edict_t *ed = Spawn(MOVETYPE_PHYSICS, 2, 1, 0, 0, 100);
    // Builds a body and a geom for the entity, so that ending the world below has handles to
    // clear.
    World_Physics_BodyFromEntity(&sv.world, ed);
    ASSERT_NE(Phys(ed)->body, nullptr);
    World_Physics_End(&sv.world);
    EXPECT_EQ(phys.ode, 0);
    EXPECT_EQ(phys.ode_world, nullptr);
    EXPECT_EQ(Phys(ed)->body, nullptr);
    EXPECT_EQ(Phys(ed)->geom, nullptr);
    // With ode already 0 and ode_world null, the second end has no ODE world left to destroy.
    World_Physics_End(&sv.world);
    PRVM_ED_Free(prog, ed);                // nothing left to destroy twice
    // A world that was ended can be started again, and ode returns to 1.
    World_Physics_Start(&sv.world);
    EXPECT_EQ(phys.ode, 1);
}

TEST_F(PhysicsWorld, SettingsReachTheOdeWorld)
{
    struct setting_t {
        cvar_t *var;
        const char *value;
    };
    // A row holds the settings to change and what ODE must then report. The damping scale
    // multiplies the four damping numbers: with 2, linear 0.01 becomes 0.02, its threshold 0.1
    // becomes 0.2, angular 0.05 becomes 0.1 and its threshold 0.1 becomes 0.2. A negative damping
    // value counts as 0, while the default erp of -1 leaves ODE's own 0.2. Auto-disable steps of
    // 500 are cut to 100, and 0 samples are raised to 1.
    const struct {
        const char *what;
        std::vector<setting_t> settings;
        double erp, cfm, linear, linearthreshold, angular, angularthreshold;
        int autodisable, steps, samples;
    } cases[] = {
        {"defaults: ODE's own erp and cfm", {}, 0.2, 1e-10, 0.01, 0.1, 0.05, 0.1, 1, 10, 5},
        {"erp, cfm and a damping scale",
         {{&physics_ode_world_erp, "0.5"}, {&physics_ode_world_cfm, "0.001"}, {&physics_ode_world_damping, "2"}},
         0.5, 0.001, 0.02, 0.2, 0.1, 0.2, 1, 10, 5},
        {"negative damping is none",
         {{&physics_ode_world_damping_linear, "-1"}, {&physics_ode_world_damping_angular_threshold, "-1"}},
         0.2, 1e-10, 0, 0.1, 0.05, 0, 1, 10, 5},
        {"damping off", {{&physics_ode_world_damping, "0"}}, 0.2, 1e-10, 0, 0, 0, 0, 1, 10, 5},
        {"auto-disable clamps",
         {{&physics_ode_autodisable_steps, "500"}, {&physics_ode_autodisable_threshold_samples, "0"}},
         0.2, 1e-10, 0.01, 0.1, 0.05, 0.1, 1, 100, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Starting keeps a world that already runs, so the old one is ended first and the new one
        // is made with this row's settings in place.
        World_Physics_End(&sv.world);
        for (const setting_t &s : c.settings)
            Cvar_SetQuick(s.var, s.value);
        World_Physics_Start(&sv.world);
        dWorldID ode = sv.world.physics.ode_world;
        EXPECT_NEAR(dWorldGetERP(ode), c.erp, 1e-12);
        EXPECT_NEAR(dWorldGetCFM(ode), c.cfm, 1e-9);
        // The tolerance leaves room for a setting held as a float: 0.1 is then off by about
        // 1.5e-9. The 0.5 used for erp is exact in both precisions, which allows the tighter bound
        // there.
        EXPECT_NEAR(dWorldGetLinearDamping(ode), c.linear, 1e-7);
        EXPECT_NEAR(dWorldGetLinearDampingThreshold(ode), c.linearthreshold, 1e-7);
        EXPECT_NEAR(dWorldGetAngularDamping(ode), c.angular, 1e-7);
        EXPECT_NEAR(dWorldGetAngularDampingThreshold(ode), c.angularthreshold, 1e-7);
        // Compared as truth values, so a nonzero flag other than 1 also counts as on.
        EXPECT_EQ(dWorldGetAutoDisableFlag(ode) != 0, c.autodisable != 0);
        EXPECT_EQ(dWorldGetAutoDisableSteps(ode), c.steps);
        EXPECT_EQ(dWorldGetAutoDisableAverageSamplesCount(ode), unsigned(c.samples));
        // Puts the defaults back so that the next row starts from them; a row lists just the
        // settings it changes.
        for (const setting_t &s : c.settings)
            Cvar_SetQuick(s.var, s.var->defstring);
    }
}

TEST_F(PhysicsWorld, ClientEntitiesLeaveTheClientWorldWhenFreed)
{
    prvm_prog_t *client = &prvm_prog_list[PRVM_CLIENTPROG];
    progs_assembler_t p;
    p.global("self", ev_entity);
    // The program has to declare the fields that entities use here, since the test writes
    // movetype, geomtype and maxs through them further down.
    for (const char *name : {"movetype", "solid", "geomtype", "mass", "friction", "gravity", "modelindex", "scale"})
        p.field(name, ev_float);
    for (const char *name : {"origin", "velocity", "angles", "avelocity", "mins", "maxs", "massofs", "modelscale_vec"})
        p.field(name, ev_vector);
    p.field("classname", ev_string);
    p.function("main", {}, {}, {progs_asm_statement_t{}});
    // The private block of an edict is sized for prvm_edict_animprivate_t, and CL_VM_FreeEdict is
    // set as the hook for freeing client entities, whose cleanup is what this test checks.
    VMFixture_Load(client, p.build(), {.name = "client", .reserved_edicts = 0}, [](prvm_prog_t *vm) {
        vm->edict_private_size = int(sizeof(prvm_edict_animprivate_t));
        vm->free_edict = CL_VM_FreeEdict;
    });
    ASSERT_TRUE(client->loaded);
    const float worldmins[3] = {-4096, -4096, -4096}, worldmaxs[3] = {4096, 4096, 4096};
    // The size call ties the client world to the client program, and it comes before the physics
    // start and the first body.
    World_SetSize(&cl.world, "client", worldmins, worldmaxs, client);
    World_Physics_Start(&cl.world);
    prvm_edict_t *ed = PRVM_ED_Alloc(client);
    PRVM_EdictField(client, ed, PRVM_FIELD_movetype)->f = MOVETYPE_PHYSICS;
    PRVM_EdictField(client, ed, PRVM_FIELD_geomtype)->f = 1;
    // A vector field is three floats in a row, so the address of the first one reaches the other
    // two.
    float *maxs = &PRVM_EdictField(client, ed, PRVM_FIELD_maxs)->f;
    maxs[0] = maxs[1] = maxs[2] = 4;
    World_Physics_BodyFromEntity(&cl.world, ed);
    ASSERT_NE(Phys(ed)->body, nullptr);
    // The body must live in the client's ODE world and not in the server's.
    EXPECT_EQ(dBodyGetWorld(Phys(ed)->body), cl.world.physics.ode_world);
    // Freed while the world still runs, so the handles are cleared by the freeing itself and not
    // by ending the world.
    PRVM_ED_Free(client, ed);
    EXPECT_EQ(Phys(ed)->body, nullptr);
    EXPECT_EQ(Phys(ed)->geom, nullptr);
    // Null handles alone could hide a geom left behind in the space, so the space is asked as
    // well.
    EXPECT_EQ(dSpaceGetNumGeoms(cl.world.physics.ode_space), 0);
    World_Physics_End(&cl.world);
}

} // namespace
