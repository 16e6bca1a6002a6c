// One rigid-body frame against real ODE: a dropped box settles on the floor
// with its motion written back, substeps, joints and forces as ODE reports
// them, contact requests and surfaces, touch calls after the collision pass,
// and the statistics line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "fixtures/console_capture.h"
#include "server/sv_phys.h"
#include "world/physics_fixture.h"

namespace {

using PhysicsFrame = PhysicsFixture;

constexpr float SOLID_PHYSICS_BOX = 32;

// Folds the raw bytes of floats into a running 64-bit FNV-1a hash. The caller passes the value so
// far, which lets several vectors chain into one result. Even a single changed bit, such as -0 for
// 0, gives another hash.
std::uint64_t HashFloats(std::uint64_t h, const float *v, int count)
{
    for (int i = 0; i < count; i++) {
        std::uint32_t bits;
        // Copies the bits, since reading a float through an integer pointer is undefined in C++.
        std::memcpy(&bits, v + i, 4);
        for (int b = 0; b < 4; b++) {
            // Shifting takes the low byte first whatever the machine's byte order. XOR before the
            // multiplication is what makes it FNV-1a.
            h ^= (bits >> (8 * b)) & 0xff;
            h *= 1099511628211ull;
        }
    }
    return h;
}

TEST_F(PhysicsFrame, DroppedBoxSettlesOnTheFloor)
{
    // Half-size 8 plus 64, so the underside starts 64 units up. Undamped, that fall takes sqrt(2 *
    // 64 / 800) = 0.4 seconds, which leaves most of the run for settling.
    prvm_edict_t *box = Spawn(MOVETYPE_PHYSICS, SOLID_PHYSICS_BOX, 0, 0, 0, 8 + 64);
    // Starts 40 units to the side and moves away from the box, so the two do not disturb each
    // other.
    prvm_edict_t *ball = Spawn(MOVETYPE_PHYSICS, 33, 0, 40, 10, 8 + 30);
    SetVec(ball, PRVM_FIELD_velocity, 20, 0, 0);
    Frames(300);                           // five seconds
    const float *origin = Vec(box, PRVM_FIELD_origin), *velocity = Vec(box, PRVM_FIELD_velocity);
    EXPECT_NEAR(origin[0], 0, 0.5);
    EXPECT_NEAR(origin[1], 0, 0.5);
    EXPECT_NEAR(origin[2], 8, 1.1);        // resting, at most the surface layer deep
    EXPECT_LT(std::sqrt(velocity[0] * velocity[0] + velocity[1] * velocity[1] + velocity[2] * velocity[2]), 1);
    EXPECT_NEAR(Vec(ball, PRVM_FIELD_origin)[2], 8, 1.1);
    // What ODE holds and what the fields say agree, so nothing is sent again.
    EXPECT_EQ(Phys(box)->origin[2], origin[2]);
    const dReal *p = dBodyGetPosition(Phys(box)->body);
    // The box is symmetric about its origin, so the body's centre and the origin field coincide.
    // The tolerance covers the conversion between dReal and float.
    EXPECT_NEAR(p[2], origin[2], 1e-4);
    // The FNV-1a start value. The order of entities and fields below is part of the result.
    std::uint64_t hash = 14695981039346656037ull;
    for (prvm_edict_t *ed : {box, ball})
        for (prvm_knownfield_t f : {PRVM_FIELD_origin, PRVM_FIELD_velocity, PRVM_FIELD_angles, PRVM_FIELD_avelocity})
            hash = HashFloats(hash, Vec(ed, f), 3);
    // Pins the exact bits of the final state. Another ODE build or another order of arithmetic may
    // change it harmlessly; the tolerance checks above tell whether the motion still makes sense.
    EXPECT_EQ(hash, 1344631143290812136ull);
}

// Switching the physics off stops the motion but keeps the ODE body, so the entity can go on from
// there.
TEST_F(PhysicsFrame, PhysicsOffFreezesBodies)
{
    prvm_edict_t *box = Spawn(MOVETYPE_PHYSICS, SOLID_PHYSICS_BOX, 0, 0, 0, 100);
    // Gives the box a body and some speed first; a box at rest would prove nothing.
    Frames(2);
    const float z = Vec(box, PRVM_FIELD_origin)[2];
    EXPECT_LT(z, 100);
    Cvar_SetValueQuick(&physics_ode, 0);
    Frames(10);
    EXPECT_EQ(Vec(box, PRVM_FIELD_origin)[2], z);
    EXPECT_NE(Phys(box)->body, nullptr);
}

TEST_F(PhysicsFrame, SubstepsOfBothModes)
{
    // With a constant step, whole steps are taken and the rest is kept: 0.05 holds two of 0.02 and
    // leaves 0.01. The cap shows with 0.0001: 0.15 would need 1500 steps, 1000 use up 0.1, and
    // 0.05 is left. With constantstep 0 the frame is divided by the iterations, held between 1 and
    // 1000, so 5000 gives 0.05 / 1000 = 0.00005.
    const struct {
        const char *what;
        const char *constantstep, *iterations, *ticrate;
        double frametime;
        int substeps;
        float step, left;
    } cases[] = {
        {"constant 0.02 of 0.05: two, 0.01 left", "0.02", "1", "0.0138889", 0.05, 2, 0.02f, 0.01f},
        {"a long frame starts over at one step", "0.02", "1", "0.0138889", 0.3, 1, 0.02f, 0},
        {"constant 1 takes sys_ticrate", "1", "1", "0.0125", 0.05, 4, 0.0125f, 0},
        {"no step: no substep, nothing left", "1", "1", "0", 0.05, 0, 0, 0},
        {"at most 1000 substeps", "0.0001", "1", "0.0138889", 0.15, 1000, 0.0001f, 0.05f},
        {"variable: iterations clamped up", "0", "0", "0.0138889", 0.05, 1, 0.05f, 0},
        {"variable: iterations clamped down", "0", "5000", "0.0138889", 0.05, 1000, 0.00005f, 0},
        {"variable: divided", "0", "4", "0.0138889", 0.05, 4, 0.0125f, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Cvar_SetQuick(&physics_ode_constantstep, c.constantstep);
        Cvar_SetQuick(&physics_ode_iterationsperframe, c.iterations);
        Cvar_SetQuick(&sys_ticrate, c.ticrate);
        // Time left over carries into the next frame, so the remainder of the case before would
        // change the number of substeps.
        sv.world.physics.ode_time = 0;
        World_Physics_Frame(&sv.world, c.frametime, 800);
        const world_physics_t &phys = sv.world.physics;
        EXPECT_EQ(phys.ode_iterations, c.substeps);
        EXPECT_NEAR(phys.ode_step, c.step, 1e-7);
        EXPECT_NEAR(phys.ode_time, c.left, 1e-5);
        // The limit is half a unit per step written as a speed: 0.5 / 0.02 = 25. The row without a
        // step has nothing to divide by.
        if (c.step > 0) {
            EXPECT_NEAR(phys.ode_movelimit, 0.5 / c.step, 0.5 / c.step * 1e-5);
        }
    }
}

// Two boxes 40 units apart at the same height, and a third entity halfway between them that
// describes the joint. Its enemy field names the first side and its aiment field the second; a
// test then sets the joint type and runs frames.
class PhysicsJoint : public PhysicsFixture {
protected:
    void SetUp() override
    {
        PhysicsFixture::SetUp();
        // One substep per frame makes Frame a single step of 0.05 s, the length the spring and
        // force numbers are worked out for.
        Cvar_SetQuick(&physics_ode_iterationsperframe, "1");
        a = Spawn(MOVETYPE_PHYSICS, SOLID_PHYSICS_BOX, 0, 0, 0, 200);
        b = Spawn(MOVETYPE_PHYSICS, SOLID_PHYSICS_BOX, 0, 40, 0, 200);
        joint = Spawn(0, 0, 0, 20, 0, 200);
        Float(a, PRVM_FIELD_gravity) = Float(b, PRVM_FIELD_gravity) = 0.1f;     // both float
        // Entity fields hold entity numbers, not pointers.
        PRVM_EdictField(prog, joint, PRVM_FIELD_enemy)->i = PRVM_NUM_FOR_EDICT(prog, a);
        PRVM_EdictField(prog, joint, PRVM_FIELD_aiment)->i = PRVM_NUM_FOR_EDICT(prog, b);
    }
    void Frame() { World_Physics_Frame(&sv.world, 0.05, 800); }
    prvm_edict_t *a = nullptr, *b = nullptr, *joint = nullptr;
};

TEST_F(PhysicsJoint, KindsAnchorsAndAxes)
{
    // An odetype of -1 marks a type that gives no joint. Coming after the hinge-2 row, the 0 also
    // shows that setting the type back removes the joint that was there.
    const struct {
        float jointtype;
        int odetype;
    } cases[] = {
        {-1, dJointTypeFixed}, {1, dJointTypeBall}, {2, dJointTypeHinge}, {3, dJointTypeSlider},
        {4, dJointTypeUniversal}, {5, dJointTypeHinge2}, {0, -1}, {6, -1},
    };
    SetVec(joint, PRVM_FIELD_angles, 0, 90, 0);        // forward is +Y, up +Z
    SetVec(joint, PRVM_FIELD_velocity, 1, 0, 0);       // the second hinge-2 axis
    for (const auto &c : cases) {
        SCOPED_TRACE(c.jointtype);
        Float(joint, PRVM_FIELD_jointtype) = c.jointtype;
        Frame();
        // Fetched again after each frame, because a change of type replaces the joint and the old
        // id is gone.
        dJointID j = Phys(joint)->joint;
        if (c.odetype < 0) {
            EXPECT_EQ(j, nullptr);
            continue;
        }
        ASSERT_NE(j, nullptr);
        EXPECT_EQ(dJointGetType(j), c.odetype);
        EXPECT_EQ(dJointGetData(j), joint);
        EXPECT_EQ(dJointGetBody(j, 0), Phys(a)->body);
        EXPECT_EQ(dJointGetBody(j, 1), Phys(b)->body);
        dVector3 anchor = {}, axis = {}, axis2 = {};
        // ODE has separate getters for each kind. What a kind lacks stays zero here, and the
        // conditions further down leave it out: fixed and slider joints have no anchor to compare,
        // fixed and ball joints no axis.
        switch (c.odetype) {
        case dJointTypeBall: dJointGetBallAnchor(j, anchor); break;
        case dJointTypeHinge: dJointGetHingeAnchor(j, anchor); dJointGetHingeAxis(j, axis); break;
        case dJointTypeSlider: dJointGetSliderAxis(j, axis); break;
        case dJointTypeUniversal:
            dJointGetUniversalAnchor(j, anchor);
            dJointGetUniversalAxis1(j, axis);
            dJointGetUniversalAxis2(j, axis2);
            // A universal joint takes the entity's up direction as its second axis, while the
            // hinge-2 below takes the direction in the velocity field.
            EXPECT_NEAR(axis2[2], 1, 1e-6);
            break;
        case dJointTypeHinge2:
            dJointGetHinge2Anchor(j, anchor);
            dJointGetHinge2Axis1(j, axis);
            dJointGetHinge2Axis2(j, axis2);
            EXPECT_NEAR(axis2[0], 1, 1e-6);
            break;
        default: break;
        }
        if (c.odetype != dJointTypeFixed && c.odetype != dJointTypeSlider) {
            // The anchor is the joint entity's own origin. The tolerance is wider than for the
            // axes, as the value is read after the bodies have been stepped.
            EXPECT_NEAR(anchor[0], 20, 1e-2);
            EXPECT_NEAR(anchor[1], 0, 1e-2);
            EXPECT_NEAR(anchor[2], 200, 1e-2);
        }
        if (c.odetype != dJointTypeFixed && c.odetype != dJointTypeBall) {
            EXPECT_NEAR(axis[1], 1, 1e-6);
        }
    }
}

// The sign of movedir's y picks the meaning. In the rows, a positive y makes a spring; a negative
// y makes a motor with x as speed and -y as greatest force; y at 0 leaves the joint free, and even
// a z of 30 sets no stop then. For a motor z is the stop, and 0 means none.
TEST_F(PhysicsJoint, MovedirGivesSpringMotorOrFreeParameters)
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    // For the spring row this is 1 / (200 + 5), about 0.00488, and the expected stop ERP is 5 /
    // 205, about 0.0244.
    const double step = 0.05, springcfm = 1 / (200 + step * 100);
    const struct {
        const char *what;
        float movedir[3];
        double fmax, histop, lostop, stopcfm, stoperp, vel;
    } cases[] = {
        {"spring", {100, 10, 45}, 0, 45, -45, springcfm, step * 100 * springcfm, 0},
        {"motor", {90, -50, 0}, 50, inf, -inf, 0, 0, 90},
        {"motor with stops", {90, -50, 30}, 50, 30, -30, 0, 0, 90},
        {"free", {5, 0, 30}, 0, inf, -inf, 0, 0, 0},
    };
    // Hinge and slider have one set of parameters, universal and hinge-2 joints one for each of
    // their two axes.
    struct {
        float jointtype;
        dReal (*get)(dJointID, int);
        int groups;
    } const kinds[] = {
        {2, dJointGetHingeParam, 1},
        {3, dJointGetSliderParam, 1},
        {4, dJointGetUniversalParam, 2},
        {5, dJointGetHinge2Param, 2},
    };
    SetVec(joint, PRVM_FIELD_velocity, 0, 1, 0);       // across the first axis (+X)
    for (const auto &kind : kinds) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << kind.jointtype << " " << c.what);
            Float(joint, PRVM_FIELD_jointtype) = kind.jointtype;
            SetVec(joint, PRVM_FIELD_movedir, c.movedir[0], c.movedir[1], c.movedir[2]);
            Frame();
            dJointID j = Phys(joint)->joint;
            ASSERT_NE(j, nullptr);
            for (int g = 0; g < kind.groups; g++) {
                // ODE numbers the second axis's parameters dParamGroup above the first's. Both
                // sets are expected to hold the same values.
                const int group = g * dParamGroup;
                EXPECT_NEAR(kind.get(j, group + dParamFMax), c.fmax, 1e-6);
                // An exact comparison: 45, 30 and infinity convert to float without loss.
                EXPECT_EQ(kind.get(j, group + dParamHiStop), float(c.histop));
                EXPECT_EQ(kind.get(j, group + dParamLoStop), float(c.lostop));
                EXPECT_NEAR(kind.get(j, group + dParamStopCFM), c.stopcfm, 1e-7);
                EXPECT_NEAR(kind.get(j, group + dParamStopERP), c.stoperp, 1e-6);
                EXPECT_NEAR(kind.get(j, group + dParamVel), c.vel, 1e-6);
            }
        }
    }
}

TEST_F(PhysicsJoint, RebuiltOnlyOnChangeAndGoneForABody)
{
    Float(joint, PRVM_FIELD_jointtype) = 2;
    Frame();
    // Kept to compare identity: with unchanged fields the next frame must leave this very joint in
    // place.
    const dJointID first = Phys(joint)->joint;
    ASSERT_NE(first, nullptr);
    Frame();
    EXPECT_EQ(Phys(joint)->joint, first);  // nothing changed
    // The first side names a free entity: the static world.
    PRVM_ED_Free(prog, a);
    Frame();
    ASSERT_NE(Phys(joint)->joint, nullptr);
    // In ODE a null body on one side ties the joint to the fixed world.
    EXPECT_EQ(dJointGetBody(Phys(joint)->joint, 0), nullptr);
    EXPECT_EQ(dJointGetBody(Phys(joint)->joint, 1), Phys(b)->body);
    // A simulated body carries no joint of its own.
    Float(joint, PRVM_FIELD_movetype) = MOVETYPE_PHYSICS;
    Float(joint, PRVM_FIELD_solid) = SOLID_PHYSICS_BOX;
    Frame();
    EXPECT_EQ(Phys(joint)->joint, nullptr);
    // The remembered type is cleared along with the joint.
    EXPECT_EQ(Phys(joint)->jointtype, 0);
}

// ODE's hinge-2 needs a body on both sides and two axes at an angle. The test covers a missing
// axis, then a body that goes away while the joint exists.
TEST_F(PhysicsJoint, HingeTwoThatOdeCannotHoldIsNotBuilt)
{
    Float(joint, PRVM_FIELD_jointtype) = 5;
    const std::string printed = Capture_Printed([&] { Frame(); });    // no second axis
    EXPECT_NE(printed.find("a hinge-2 joint needs two bodies and two axes that are not parallel"), std::string::npos)
        << printed;
    EXPECT_EQ(Phys(joint)->joint, nullptr);
    // The angles are 0, so the first axis is +X, and a second one along +Z is at right angles to
    // it.
    SetVec(joint, PRVM_FIELD_velocity, 0, 0, 1);
    Frame();
    ASSERT_NE(Phys(joint)->joint, nullptr);
    // Unlike the hinge in the test before, a hinge-2 cannot hang on the world with one side, so
    // the remaining body is let go as well, at the moment of freeing and not at the next frame.
    PRVM_ED_Free(prog, a);                 // one side gone: it holds neither
    EXPECT_EQ(dJointGetBody(Phys(joint)->joint, 0), nullptr);
    EXPECT_EQ(dJointGetBody(Phys(joint)->joint, 1), nullptr);
    Frame();                               // and steps that way
    ASSERT_NE(Phys(joint)->joint, nullptr);
    EXPECT_EQ(dJointGetBody(Phys(joint)->joint, 1), nullptr);
}

TEST_F(PhysicsJoint, ForcesWakeAndPushTheirTarget)
{
    // Damping would take a little off the speeds, which are compared to within 1e-6.
    Cvar_SetQuick(&physics_ode_world_damping, "0");
    // A forcetype of 1 pushes along movedir: 200 over 0.05 s gives a speed of 10. A forcetype of 3
    // turns the body, so it spins about z and gains no linear speed.
    const struct {
        float forcetype, movedir[3];
        double velocity[3];                // of the target after one 0.05 s step
        bool spins;                        // about z
    } cases[] = {
        {1, {0, 0, 0}, {0, 0, 0}, false},  // no push, but awake
        {1, {0, 0, 200}, {0, 0, 10}, false},
        {3, {0, 0, 30}, {0, 0, 0}, true},
    };
    Float(joint, PRVM_FIELD_movetype) = 0;
    // Entity 0 is the world, which leaves box a as the only target.
    PRVM_EdictField(prog, joint, PRVM_FIELD_aiment)->i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.forcetype);
        // Clears the motion left by the case before; the frame that follows, still without a
        // force, brings it to the body.
        SetVec(a, PRVM_FIELD_velocity, 0, 0, 0);
        SetVec(a, PRVM_FIELD_avelocity, 0, 0, 0);
        Frame();
        // Put to sleep by hand, so a body that is awake after the next frame was woken by the
        // force entity.
        dBodyDisable(Phys(a)->body);
        Float(joint, PRVM_FIELD_forcetype) = c.forcetype;
        SetVec(joint, PRVM_FIELD_movedir, c.movedir[0], c.movedir[1], c.movedir[2]);
        Frame();
        dBodyID body = Phys(a)->body;
        EXPECT_TRUE(dBodyIsEnabled(body));
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(dBodyGetLinearVel(body)[k], c.velocity[k], 1e-6) << k;
        EXPECT_EQ(dBodyGetAngularVel(body)[2] > 0, c.spins);
        // Off again, or the first frame of the next case would already push.
        Float(joint, PRVM_FIELD_forcetype) = 0;
    }
}

// A field of 0 counts as 16, the larger of the two sides wins, and the result is held between 1
// and 32. So 4 against 0 gives 16, 40 against 0 is cut to 32, and -5 against -3 is raised to 1.
TEST_F(PhysicsFrame, ContactRequestsStayWithinOneTo32)
{
    const struct {
        float a, b;
        bool second;                       // b is a live entity, else none
        int request;
    } cases[] = {
        {4, 0, true, 16}, {40, 0, true, 32}, {4, 8, true, 8}, {-5, -3, true, 1}, {0, 0, false, 16}, {20, 0, false, 20},
    };
    prvm_edict_t *a = Spawn(MOVETYPE_PHYSICS, SOLID_PHYSICS_BOX, 0, 0, 0, 100);
    prvm_edict_t *b = Spawn(MOVETYPE_PHYSICS, SOLID_PHYSICS_BOX, 0, 0, 0, 200);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " " << c.b);
        Float(a, PRVM_FIELD_maxcontacts) = c.a;
        Float(b, PRVM_FIELD_maxcontacts) = c.b;
        EXPECT_EQ(World_Physics_ContactRequest(prog, a, c.second ? b : nullptr), c.request);
    }
}

TEST_F(PhysicsFrame, ContactSurfaceFromBothSides)
{
    // Set directly, as no frame runs here and the bounce speed scales with the world's gravity.
    dWorldSetGravity(sv.world.physics.ode_world, 0, 0, -800);
    // In the second row the first entity has a bounce factor of 0, so its stop of 5 does not
    // count; the stop of 2 gives 2 * 800 = 1600.
    const struct {
        const char *what;
        float bounce[2], stop[2], friction[2], erp[2], speed[2];
        bool second;
        double mu, bounceout, bouncevel, softerp;
    } cases[] = {
        {"larger factor, smaller stop", {0.5f, 0.8f}, {0, 20}, {0.5f, 0}, {0.1f, 0.2f}, {1, 0}, true, 0.5, 0.8,
         0.075 * 800, 0.96 + 0.1},
        {"second alone bounces", {0, 0.3f}, {5, 2}, {2, 3}, {0.1f, 0.2f}, {0, 1}, true, 6, 0.3, 2 * 800, 0.96 + 0.2},
        {"no second entity", {0.4f, 0}, {1, 0}, {0.5f, 0}, {0.3f, 0}, {0, 0}, false, 0.5, 0.4, 800, 0.96 + 0.3},
    };
    prvm_edict_t *ed[2] = {Spawn(MOVETYPE_PHYSICS, SOLID_PHYSICS_BOX, 0, 0, 0, 100),
                           Spawn(MOVETYPE_PHYSICS, SOLID_PHYSICS_BOX, 0, 0, 0, 200)};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (int i = 0; i < 2; i++) {
            Float(ed[i], PRVM_FIELD_bouncefactor) = c.bounce[i];
            Float(ed[i], PRVM_FIELD_bouncestop) = c.stop[i];
            Float(ed[i], PRVM_FIELD_friction) = c.friction[i];
            Float(ed[i], PRVM_FIELD_erp) = c.erp[i];
            SetVec(ed[i], PRVM_FIELD_velocity, c.speed[i], 0, 0);
            // Brings the fields of this case, the velocity included, to the ODE body, which a
            // frame would otherwise do.
            World_Physics_BodyFromEntity(&sv.world, ed[i]);
        }
        const dSurfaceParameters s = World_Physics_ContactSurface(&sv.world, ed[0], c.second ? ed[1] : nullptr);
        EXPECT_EQ(s.mode, dContactApprox1 | dContactBounce | dContactSoftERP | dContactSoftCFM);
        EXPECT_NEAR(s.mu, c.mu, 1e-6);
        EXPECT_NEAR(s.bounce, c.bounceout, 1e-6);
        EXPECT_NEAR(s.bounce_vel, c.bouncevel, 1e-3);
        EXPECT_NEAR(s.soft_erp, c.softerp, 1e-6);
        EXPECT_EQ(s.soft_cfm, 0);
    }
}

TEST_F(PhysicsFrame, ContactJointsPerPairAsOdeCountsThem)
{
    // Quads of 2 * 64 / 16 = 8 units put many triangles under the box, enough that the requested
    // number and not the geometry limits the contacts.
    Restart({.floorcells = 16, .floorhalfsize = 64});
    prvm_edict_t *world = prog->edicts;
    // Half-size 16 at height 15 sinks the box one unit into the floor, so there is contact without
    // a step. It is spawned after the restart because that discards the earlier entities.
    prvm_edict_t *box = Spawn(MOVETYPE_PHYSICS, SOLID_PHYSICS_BOX, 0, 0, 0, 15, 16);
    Float(world, PRVM_FIELD_maxcontacts) = 1;    // the box's request decides
    World_Physics_BodyFromEntity(&sv.world, world);
    World_Physics_BodyFromEntity(&sv.world, box);
    const struct {
        float maxcontacts;
        bool enabled;
        int joints;
    } cases[] = {{4, true, 4}, {0, true, 16}, {40, true, 32}, {0, false, 0}};
    // The callback is called directly for this one pair. That leaves the contact joints in place
    // for counting, where a whole frame would go on to step the world.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.maxcontacts);
        Float(box, PRVM_FIELD_maxcontacts) = c.maxcontacts;
        dBodyID body = Phys(box)->body;
        // A sleeping body against the floor needs no contacts, hence the 0 in the last row.
        c.enabled ? dBodyEnable(body) : dBodyDisable(body);
        World_Physics_NearCallback(&sv.world, Phys(world)->geom, Phys(box)->geom);
        EXPECT_EQ(dBodyGetNumJoints(body), c.joints);
        // Destroys the contact joints, so the next case counts from zero.
        dJointGroupEmpty(sv.world.physics.ode_contactgroup);
    }
}

// Touch functions may free entities, which must not happen while ODE is walking its shapes.
// Touches are therefore collected during the pass and run after it, and one whose entity has gone
// by then is dropped.
TEST_F(PhysicsFrame, TouchRemovingWhatItTouchedRunsAfterTheCollisionPass)
{
    Cvar_SetQuick(&physics_ode_world_gravitymod, "0");
    prvm_edict_t *a = Spawn(MOVETYPE_PHYSICS, SOLID_PHYSICS_BOX, 0, 0, 0, 100);
    // The centres are 4 units apart and both half-sizes are 8, so the boxes overlap from the
    // start.
    prvm_edict_t *b = Spawn(MOVETYPE_PHYSICS, SOLID_PHYSICS_BOX, 0, 4, 0, 100);
    for (prvm_edict_t *ed : {a, b})
        PRVM_EdictField(prog, ed, PRVM_FIELD_touch)->i = Function("touch_remove");
    Frames(1);
    // The first toucher of the pass removed the other; the other's own touch,
    // found in the same pass, is skipped.
    EXPECT_EQ(Global("touches"), 1);
    // Exactly one of the two is free. Which one depends on the order in which ODE reports the
    // pair, so the test does not assume it.
    EXPECT_NE(World_Physics_IsFree(a), World_Physics_IsFree(b));
    prvm_edict_t *removed = World_Physics_IsFree(a) ? a : b;
    EXPECT_EQ(Phys(removed)->geom, nullptr);
    EXPECT_EQ(Phys(removed)->body, nullptr);
    // The collected touches are used up within the frame; one left over could name a freed entity
    // later.
    EXPECT_EQ(sv.world.physics.numtouches, 0);
    Frames(2);                             // nothing left to touch
    EXPECT_EQ(Global("touches"), 1);
}

// Linking a moved body can run a trigger's touch function, which here frees that body in the
// middle of the write-back loop. The loop has to cope with that and go on to the entities after
// it.
TEST_F(PhysicsFrame, TriggerTouchedAfterTheWriteBackMayRemoveTheBody)
{
    prvm_edict_t *trigger = Spawn(0, 1, 0, 0, 0, 100, 32);
    PRVM_EdictField(prog, trigger, PRVM_FIELD_touch)->i = Function("touch_remove");
    // Puts the trigger into the world's area lists, where the box's own linking finds it.
    SV_LinkEdict(trigger);
    prvm_edict_t *box = Spawn(MOVETYPE_PHYSICS, SOLID_PHYSICS_BOX, 0, 0, 0, 100);
    // Stands 300 units away, well outside the trigger's half-size of 32, and follows the box in
    // entity order.
    prvm_edict_t *later = Spawn(MOVETYPE_PHYSICS, SOLID_PHYSICS_BOX, 0, 300, 0, 100);
    Frames(1);
    EXPECT_EQ(Global("touches"), 1);
    EXPECT_TRUE(World_Physics_IsFree(box));
    EXPECT_EQ(Phys(trigger)->geom, nullptr);           // a trigger is no shape
    EXPECT_LT(Vec(later, PRVM_FIELD_origin)[2], 100);  // written back after the removal
}

TEST_F(PhysicsFrame, StatisticsPrintOneLinePerFrame)
{
    Cvar_SetValueQuick(&physics_ode_printstats, 1);
    Spawn(MOVETYPE_PHYSICS, SOLID_PHYSICS_BOX, 0, 0, 0, 100);
    const std::string printed = Capture_Printed([&] { Frames(3); });
    int lines = 0;
    // Stepping on by one after a match keeps the search from finding the same line again.
    for (std::size_t at = 0; (at = printed.find("ODE Stats(server): 1 iterations, ", at)) != std::string::npos; at++)
        lines++;
    EXPECT_EQ(lines, 3) << printed;
    // Counting line ends as well shows that nothing else is printed between the three lines.
    int newlines = 0;
    for (char ch : printed)
        newlines += ch == '\n';
    EXPECT_EQ(newlines, 3) << printed;
    // The floor has a shape but is not counted; the one object is the box.
    EXPECT_NE(printed.find(" total : 1 objects 1 active 0 disabled\n"), std::string::npos) << printed;
    EXPECT_EQ(sv.world.physics.ode_numobjects, 1);
}

} // namespace
