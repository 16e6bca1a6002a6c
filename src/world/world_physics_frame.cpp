// world_physics_frame.cpp - one rigid-body frame of a world: substeps, the
// entities' bodies and joints brought up to date, script forces, collision
// with its contact joints and the touch calls it found, stepping, the
// write-back into the script fields and the statistics line.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/console.h"
#include "core/cvar.h"
#include "core/sys_shared.h"
#include "core/zone.h"
#include "server/server.h"
#include "server/sv_phys.h"
#include "server/sv_touch.h"
#include "vm/prvm_entity.h"
#include "world/world_physics.h"
#include "world/world_physics_local.h"

namespace {

constexpr int PHYSICS_MAXCONTACTS = 32;     // contact records of one pair
// Bounds the substeps of one frame in both step modes, so neither a tiny constant step nor a huge
// iteration setting can stall the server.
constexpr int PHYSICS_MAXSUBSTEPS = 1000;
// 180 / pi, for turning ODE's radians per second into the degrees per second of avelocity.
constexpr float PHYSICS_RAD2DEG = 57.295776f;
// Used for a side without an entity and for an entity whose bouncestop field is 0.
constexpr float PHYSICS_DEFAULT_BOUNCESTOP = 0.075f;

// The motor, spring or stop settings a joint entity's movedir asks for.
struct physics_jointparams_t {
    // One stop value serves both limits, as +stop and -stop. An infinite stop means no limit, and
    // fmax 0 means no motor, whatever vel says.
    float fmax, stop, stopcfm, stoperp, vel;
};

// The bounce and contact inputs of one side of a contact.
struct physics_contactside_t {
    prvm_edict_t *ed;                      // none: no live entity
    float bouncefactor, bouncestop;
    float friction;
};

} // namespace

// An entity reference that names a live entity with a body, else 0 (the static world).
static int World_Physics_BodyReference(prvm_prog_t *prog, int number)
{
    // The number comes from a script field, so its range is checked before it indexes the edicts.
    // Entity 0 is the world and counts as no body.
    if (number < 1 || number >= prog->num_edicts)
        return 0;
    prvm_edict_t *ed = prog->edicts + number;
    return !World_Physics_IsFree(ed) && World_Physics_Edict(ed)->body ? number : 0;
}

// Expects a number that World_Physics_BodyReference returned, since it checks neither range nor
// liveness itself. 0 gives a null body, which ODE takes as the static environment when a joint is
// attached.
static dBodyID World_Physics_BodyOf(prvm_prog_t *prog, int number)
{
    return number ? World_Physics_Edict(prog->edicts + number)->body : nullptr;
}

// Reads movedir in one of three ways by the signs of x and y. Both positive make a spring of
// stiffness x, damping ratio y and stop z; a negative y makes a motor of speed x and force limit
// -y. Other values, such as y = 0, leave the joint free, without motor or stops.
static physics_jointparams_t World_Physics_JointParams(const float movedir[3], float step)
{
    constexpr float infinity = std::numeric_limits<float>::infinity();
    const float x = movedir[0], y = movedir[1], z = movedir[2];
    if (x > 0 && y > 0) {                  // spring
        // ODE's spring formulas with kp = x and kd = 2 * sqrt(x) * y: cfm = 1 / (kd + step * kp)
        // and erp = step * kp * cfm. For x = 100, y = 1 and a step of 0.0625, kd is 20 and step *
        // kp is 6.25, so cfm is 1 / 26.25 = 0.038 and erp is 0.238. The divisor is above 0 because
        // x and y are.
        const float cfm = 1 / (float(std::sqrt(double(x)) * 2 * y) + step * x);
        return {0, z, cfm, step * x * cfm, 0};
    }
    if (y < 0)                             // motor
        return {-y, z > 0 ? z : infinity, 0, 0, x};
    return {0, infinity, 0, 0, 0};
}

// Sets the six parameters of one axis group through the kind's setter, in
// the order ODE receives them.
static void World_Physics_SetJointParams(dJointID joint, void (*set)(dJointID, int, dReal), int group,
                                         const physics_jointparams_t &p)
{
    set(joint, group + dParamFMax, p.fmax);
    set(joint, group + dParamHiStop, p.stop);
    set(joint, group + dParamLoStop, -p.stop);
    set(joint, group + dParamStopCFM, p.stopcfm);
    set(joint, group + dParamStopERP, p.stoperp);
    set(joint, group + dParamVel, p.vel);
}

// The null group means the joint belongs to no joint group: it outlives the substeps and has to be
// destroyed one by one, unlike the contact joints. Type 0 and unknown types give null, which the
// caller takes as "no joint".
static dJointID World_Physics_CreateJoint(dWorldID ode, int jointtype)
{
    switch (jointtype) {
    case JOINTTYPE_FIXED: return dJointCreateFixed(ode, nullptr);
    case JOINTTYPE_POINT: return dJointCreateBall(ode, nullptr);
    case JOINTTYPE_HINGE: return dJointCreateHinge(ode, nullptr);
    case JOINTTYPE_SLIDER: return dJointCreateSlider(ode, nullptr);
    case JOINTTYPE_UNIVERSAL: return dJointCreateUniversal(ode, nullptr);
    case JOINTTYPE_HINGE2: return dJointCreateHinge2(ode, nullptr);
    default: return nullptr;
    }
}

// Anchor, axes and parameters of a new joint by its kind.
static void World_Physics_SetupJoint(dJointID joint, int jointtype, const float origin[3], const float angles[3],
                                     const float velocity[3], const physics_jointparams_t &params)
{
    float forward[3], left[3], up[3];
    Angles_ToVectorsFLU(angles, forward, left, up);
    switch (jointtype) {
    case JOINTTYPE_POINT:
        dJointSetBallAnchor(joint, origin[0], origin[1], origin[2]);
        break;
    case JOINTTYPE_HINGE:
        dJointSetHingeAnchor(joint, origin[0], origin[1], origin[2]);
        dJointSetHingeAxis(joint, forward[0], forward[1], forward[2]);
        World_Physics_SetJointParams(joint, dJointSetHingeParam, dParamGroup1, params);
        break;
    case JOINTTYPE_SLIDER:
        // A slider has no anchor, so the entity's origin plays no part here.
        dJointSetSliderAxis(joint, forward[0], forward[1], forward[2]);
        World_Physics_SetJointParams(joint, dJointSetSliderParam, dParamGroup1, params);
        break;
    case JOINTTYPE_UNIVERSAL:
        dJointSetUniversalAnchor(joint, origin[0], origin[1], origin[2]);
        dJointSetUniversalAxis1(joint, forward[0], forward[1], forward[2]);
        dJointSetUniversalAxis2(joint, up[0], up[1], up[2]);
        // Both axes get the same settings, because an entity has only one movedir to describe
        // them.
        World_Physics_SetJointParams(joint, dJointSetUniversalParam, dParamGroup1, params);
        World_Physics_SetJointParams(joint, dJointSetUniversalParam, dParamGroup2, params);
        break;
    case JOINTTYPE_HINGE2: {
        dJointSetHinge2Anchor(joint, origin[0], origin[1], origin[2]);
        const dReal axis1[3] = {forward[0], forward[1], forward[2]};
        // The second axis comes from the entity's velocity field rather than from its angles.
        // World_Physics_Hinge2Fits has to be given the same vector, or its test would cover a
        // different axis pair.
        const dReal axis2[3] = {velocity[0], velocity[1], velocity[2]};
        dJointSetHinge2Axes(joint, axis1, axis2);
        World_Physics_SetJointParams(joint, dJointSetHinge2Param, dParamGroup1, params);
        World_Physics_SetJointParams(joint, dJointSetHinge2Param, dParamGroup2, params);
        break;
    }
    default:                               // fixed: attached as the bodies stand
        break;
    }
}

// ODE aborts the process on a hinge-2 joint without two bodies or with
// parallel axes, values that only scripts give: such a joint is not built.
static bool World_Physics_Hinge2Fits(dBodyID body1, dBodyID body2, const float angles[3], const float axis2[3])
{
    float axis1[3];
    // Only the forward vector is wanted; it is the same first axis that World_Physics_SetupJoint
    // hands to ODE.
    Angles_ToVectorsFLU(angles, axis1, nullptr, nullptr);
    const double cross[3] = {double(axis1[1]) * axis2[2] - double(axis1[2]) * axis2[1],
                             double(axis1[2]) * axis2[0] - double(axis1[0]) * axis2[2],
                             double(axis1[0]) * axis2[1] - double(axis1[1]) * axis2[0]};
    const double lengths = (double(axis2[0]) * axis2[0] + double(axis2[1]) * axis2[1] + double(axis2[2]) * axis2[2]);
    const double sine2 = cross[0] * cross[0] + cross[1] * cross[1] + cross[2] * cross[2];
    // axis1 has unit length, so the squared cross product is |axis2|^2 * sin^2 and the test asks
    // for a sine above 0.001, about 0.06 degrees. Scaling by the length makes the result
    // independent of how long axis2 is. A zero axis2 compares 0 > 0 and is refused.
    return body1 && body2 && sine2 > 1e-6 * lengths;
}

// Rebuilds the joint an entity describes when one of its inputs changed.
static void World_Physics_JointFromEntity(world_t *world, prvm_edict_t *ed)
{
    prvm_prog_t *prog = world->prog;
    edict_physics_t *phys = World_Physics_Edict(ed);
    const int movetype = World_Physics_Int(prog, ed, PRVM_FIELD_movetype);
    // An entity that is itself a rigid body describes no joint. Type 0 also makes a joint it had
    // earlier go away when it turns into a body.
    const int jointtype = movetype == MOVETYPE_PHYSICS ? 0 : World_Physics_Int(prog, ed, PRVM_FIELD_jointtype);
    // References are resolved before the comparison, so a joint is also rebuilt when the entity it
    // names is freed or loses its body: the number then becomes 0.
    const int enemy = World_Physics_BodyReference(prog, PRVM_EdictField(prog, ed, PRVM_FIELD_enemy)->i);
    const int aiment = World_Physics_BodyReference(prog, PRVM_EdictField(prog, ed, PRVM_FIELD_aiment)->i);
    float origin[3], velocity[3], angles[3], movedir[3];
    World_Physics_Vector(prog, ed, PRVM_FIELD_origin, origin);
    World_Physics_Vector(prog, ed, PRVM_FIELD_velocity, velocity);
    World_Physics_Vector(prog, ed, PRVM_FIELD_angles, angles);
    World_Physics_Vector(prog, ed, PRVM_FIELD_movedir, movedir);
    // The stored copies are the key of the existing joint. Rebuilding only on a difference matters
    // because a new joint takes the current pose of its bodies as its rest pose, and would lose
    // its reference if made anew in every frame.
    if (jointtype == phys->jointtype && enemy == phys->joint_enemy && aiment == phys->joint_aiment &&
        World_Physics_VectorEqual(origin, phys->joint_origin) && World_Physics_VectorEqual(angles, phys->joint_angles) &&
        World_Physics_VectorEqual(velocity, phys->joint_velocity) &&
        World_Physics_VectorEqual(movedir, phys->joint_movedir))
        return;
    dBodyID body1 = World_Physics_BodyOf(prog, enemy), body2 = World_Physics_BodyOf(prog, aiment);
    dJointID joint = nullptr;
    if (jointtype != JOINTTYPE_HINGE2 || World_Physics_Hinge2Fits(body1, body2, angles, velocity))
        joint = World_Physics_CreateJoint(world->physics.ode_world, jointtype);
    else
        VM_Warning(prog, "entity %i: a hinge-2 joint needs two bodies and two axes that are not parallel\n",
                   PRVM_NUM_FOR_EDICT(prog, ed));
    if (phys->joint) {
        dJointAttach(phys->joint, nullptr, nullptr);
        dJointDestroy(phys->joint);
    }
    // The key is stored even when no joint was made; otherwise an entity without a valid joint
    // would run through the rebuild again in the next frame.
    phys->joint = joint;
    phys->jointtype = jointtype;
    phys->joint_enemy = enemy;
    phys->joint_aiment = aiment;
    World_Physics_CopyVector(origin, phys->joint_origin);
    World_Physics_CopyVector(velocity, phys->joint_velocity);
    World_Physics_CopyVector(angles, phys->joint_angles);
    World_Physics_CopyVector(movedir, phys->joint_movedir);
    if (!joint)
        return;
    dJointSetData(joint, ed);
    // Attaching comes before the setup, because ODE converts anchors and axes into the frames of
    // the attached bodies when they are set. A null body ties that side to the static world.
    dJointAttach(joint, body1, body2);
    World_Physics_SetupJoint(joint, jointtype, origin, angles, velocity,
                             World_Physics_JointParams(movedir, world->physics.ode_step));
}

// The substeps of this frame and their length.
static void World_Physics_Substeps(world_t *world, double frametime)
{
    world_physics_t &phys = world->physics;
    // Constant mode gathers frame time and spends it in equal steps, carrying the rest over to the
    // next frame. With a step of 0.03125, a rest of 0.015625 and a frame of 0.0625, the sum
    // 0.078125 gives two substeps and leaves 0.015625.
    if (physics_ode_constantstep.value) {
        phys.ode_time += float(frametime);
        const float constant = physics_ode_constantstep.value;
        // Only a value between 0 and 1 is a step length in seconds; others, such as a plain 1 used
        // as a switch, select the server's tick length.
        phys.ode_step = constant > 0 && constant < 1 ? constant : sys_ticrate.value;
        phys.ode_iterations = 0;
        if (phys.ode_step <= 0) {          // no step can be taken: nothing accumulates
            phys.ode_time = 0;
        } else {
            // After a long frame the backlog is dropped and one step is taken, so slow frames
            // can't pile up ever more substeps. A gathered 0.5 seconds becomes a single step.
            if (phys.ode_time > 0.2f)
                phys.ode_time = phys.ode_step;
            while (phys.ode_time >= phys.ode_step && phys.ode_iterations < PHYSICS_MAXSUBSTEPS) {
                phys.ode_time -= phys.ode_step;
                phys.ode_iterations++;
            }
        }
    } else {
        // Here the frame is split evenly: a frame of 0.05 seconds with 2 iterations gives steps of
        // 0.025. The lower bound of 1 also keeps the division below valid.
        phys.ode_iterations = std::clamp(physics_ode_iterationsperframe.integer, 1, PHYSICS_MAXSUBSTEPS);
        phys.ode_step = float(frametime / phys.ode_iterations);
    }
    // Turns a limit per substep into one per second, so it has to follow the choice of the step in
    // both modes.
    phys.ode_movelimit = physics_ode_movelimit.value / phys.ode_step;
}

// Script forces of the entities that are not bodies, on the body their enemy names.
static void World_Physics_ApplyForces(prvm_prog_t *prog)
{
    // Runs once per substep, because ODE clears the forces gathered on a body after a step. A
    // force applied once per frame would act in the first substep only.
    for (int n = 0; n < prog->num_edicts; n++) {
        prvm_edict_t *ed = prog->edicts + n;
        if (World_Physics_IsFree(ed) || World_Physics_Int(prog, ed, PRVM_FIELD_movetype) == MOVETYPE_PHYSICS)
            continue;
        const int forcetype = World_Physics_Int(prog, ed, PRVM_FIELD_forcetype);
        if (forcetype == FORCETYPE_NONE)
            continue;
        const int enemy = World_Physics_BodyReference(prog, PRVM_EdictField(prog, ed, PRVM_FIELD_enemy)->i);
        if (!enemy)
            continue;
        dBodyID body = World_Physics_BodyOf(prog, enemy);
        // Comes before the test for a zero movedir, so an entity with a force type keeps the body
        // it names awake even while its force is zero.
        dBodyEnable(body);
        float movedir[3], origin[3];
        World_Physics_Vector(prog, ed, PRVM_FIELD_movedir, movedir);
        if (!movedir[0] && !movedir[1] && !movedir[2])
            continue;
        switch (forcetype) {
        case FORCETYPE_FORCE:
            dBodyAddForce(body, movedir[0], movedir[1], movedir[2]);
            break;
        case FORCETYPE_FORCEATPOS:
            World_Physics_Vector(prog, ed, PRVM_FIELD_origin, origin);
            // The entity's origin is the point of attack in world coordinates, so a force off the
            // body's centre of mass also turns it.
            dBodyAddForceAtPos(body, movedir[0], movedir[1], movedir[2], origin[0], origin[1], origin[2]);
            break;
        case FORCETYPE_TORQUE:
            dBodyAddTorque(body, movedir[0], movedir[1], movedir[2]);
            break;
        default:
            break;
        }
    }
}

// The touch calls of a substep, in the order the contact pass found them.
static void World_Physics_RecordTouch(world_t *world, int toucher, int other)
{
    world_physics_t &phys = world->physics;
    // The capacity goes from 0 to 64, 128, 256 and so on. The buffer is kept between substeps, so
    // growing becomes rare.
    if (phys.numtouches == phys.maxtouches) {
        phys.maxtouches = std::max(64, phys.maxtouches * 2);
        phys.touches = static_cast<physics_touch_t *>(
            Mem_Alloc(phys.pool, phys.touches, sizeof(physics_touch_t) * std::size_t(phys.maxtouches)));
    }
    phys.touches[phys.numtouches++] = {toucher, other};
}

// Runs the recorded touch calls; a touch function may free entities, and a
// call whose toucher an earlier one freed is skipped.
static void World_Physics_RunTouches(world_t *world)
{
    prvm_prog_t *prog = world->prog;
    world_physics_t &phys = world->physics;
    for (int i = 0; i < phys.numtouches; i++) {
        const physics_touch_t touch = phys.touches[i];
        prvm_edict_t *toucher = prog->edicts + touch.toucher;
        // Checked right before the call and not when recording, because an earlier call in this
        // same loop may have freed the entity.
        if (World_Physics_IsFree(toucher))
            continue;
        SV_CallTouchFunction(toucher, prog->edicts + touch.other);
    }
    // Empties the list but keeps its memory. The next collision pass appends from the start, so a
    // call left here would run twice.
    phys.numtouches = 0;
}

// A live entity's bounce and friction inputs; none gives no bounce and friction 1.
static physics_contactside_t World_Physics_ContactSide(prvm_prog_t *prog, prvm_edict_t *ed)
{
    if (!ed)
        return {nullptr, 0, PHYSICS_DEFAULT_BOUNCESTOP, 1};
    // A bouncestop of 0 counts as unset and falls back to the default. Friction, by contrast, is
    // read from the physics state and not from a script field.
    const float stop = World_Physics_Float(prog, ed, PRVM_FIELD_bouncestop);
    return {ed, World_Physics_Float(prog, ed, PRVM_FIELD_bouncefactor), stop ? stop : PHYSICS_DEFAULT_BOUNCESTOP,
            World_Physics_Edict(ed)->friction};
}

// The larger request of the two sides wins, and a side without an entity or with maxcontacts 0
// asks for the console setting. With a setting of 16, a maxcontacts of 4 against the static world
// still gives 16. The upper clamp has to match the contact array in World_Physics_NearCallback,
// which ODE fills up to this count.
int World_Physics_ContactRequest(prvm_prog_t *prog, prvm_edict_t *e1, prvm_edict_t *e2)
{
    auto request = [&](prvm_edict_t *ed) {
        const int n = ed ? World_Physics_Int(prog, ed, PRVM_FIELD_maxcontacts) : 0;
        return n ? n : physics_ode_contact_maxpoints.integer;
    };
    return std::clamp(std::max(request(e1), request(e2)), 1, PHYSICS_MAXCONTACTS);
}

// The erp field of the faster side, of the only live side, or 0.
static float World_Physics_ContactERP(prvm_prog_t *prog, prvm_edict_t *e1, prvm_edict_t *e2)
{
    const prvm_edict_t *ed = e2;
    if (e1 && e2) {
        float v1[3], v2[3];
        World_Physics_Vector(prog, e1, PRVM_FIELD_velocity, v1);
        World_Physics_Vector(prog, e2, PRVM_FIELD_velocity, v2);
        // Squared speeds order the same way as speeds and need no roots. Equal speeds leave the
        // choice at e2.
        if (v1[0] * v1[0] + v1[1] * v1[1] + v1[2] * v1[2] > v2[0] * v2[0] + v2[1] * v2[1] + v2[2] * v2[2])
            ed = e1;
    } else if (e1) {
        ed = e1;
    }
    return ed ? World_Physics_Float(prog, ed, PRVM_FIELD_erp) : 0;
}

dSurfaceParameters World_Physics_ContactSurface(world_t *world, prvm_edict_t *e1, prvm_edict_t *e2)
{
    prvm_prog_t *prog = world->prog;
    const physics_contactside_t s1 = World_Physics_ContactSide(prog, e1);
    const physics_contactside_t s2 = World_Physics_ContactSide(prog, e2);
    // Starts from side 1, which is right when only that side bounces. When neither does, the
    // factor stays at 0 or below and the bounce flag is left off further down.
    float bouncefactor = s1.bouncefactor, bouncestop = s1.bouncestop;
    if (s2.bouncefactor > 0) {
        // When both sides bounce, the larger factor and the smaller stop win: 0.5 with stop 0.1
        // against 0.8 with stop 0.2 gives 0.8 and 0.1. A side that doesn't bounce has no say in
        // the stop.
        bouncefactor = s1.bouncefactor > 0 ? std::max(s1.bouncefactor, s2.bouncefactor) : s2.bouncefactor;
        bouncestop = s1.bouncefactor > 0 ? std::min(s1.bouncestop, s2.bouncestop) : s2.bouncestop;
    }
    dVector3 gravity;
    // Read back from the ODE world, so the gravity of this substep must be set before the
    // collision pass.
    dWorldGetGravity(world->physics.ode_world, gravity);
    dSurfaceParameters surface = {};
    // A setting of -1 leaves the matching mode flag out. For erp and cfm, ODE then uses the
    // world's own values and ignores the soft_erp and soft_cfm filled in below.
    if (physics_ode_contact_mu.value != -1)
        surface.mode |= dContactApprox1;
    if (bouncefactor > 0)
        surface.mode |= dContactBounce;
    if (physics_ode_contact_erp.value != -1)
        surface.mode |= dContactSoftERP;
    if (physics_ode_contact_cfm.value != -1)
        surface.mode |= dContactSoftCFM;
    // The frictions multiply: a setting of 1 with sides of 0.5 and 0.4 gives 0.2, and one side at
    // 0 makes the contact frictionless.
    surface.mu = physics_ode_contact_mu.value * s1.friction * s2.friction;
    surface.bounce = bouncefactor;
    // ODE bounces only when the approach speed is above this value. Scaling it by gravity keeps
    // resting bodies from jittering: a stop of 0.075 under a gravity of 800 gives 60.
    surface.bounce_vel = bouncestop * std::fabs(gravity[2]);
    surface.soft_erp = physics_ode_contact_erp.value + World_Physics_ContactERP(prog, e1, e2);
    surface.soft_cfm = physics_ode_contact_cfm.value;
    return surface;
}

// A geometry without a body is static and counts as inactive, just like a body ODE has put to
// sleep.
static bool World_Physics_BodyActive(dBodyID body)
{
    return body && dBodyIsEnabled(body);
}

// The live entity of a geometry, or none.
static prvm_edict_t *World_Physics_GeomEntity(dGeomID geom)
{
    auto *ed = static_cast<prvm_edict_t *>(dGeomGetData(geom));
    return ed && !World_Physics_IsFree(ed) ? ed : nullptr;
}

// ODE calls this for pairs whose bounding boxes overlap; data is the world given to dSpaceCollide.
// It must not change the spaces while they are being walked, so it only records touches and
// creates contact joints.
void World_Physics_NearCallback(void *data, dGeomID o1, dGeomID o2) noexcept
{
    auto *world = static_cast<world_t *>(data);
    prvm_prog_t *prog = world->prog;
    if (dGeomIsSpace(o1) || dGeomIsSpace(o2)) {
        // A space on either side is opened by ODE, which calls back here with the geometries found
        // inside.
        dSpaceCollide2(o1, o2, data, World_Physics_NearCallback);
        return;
    }
    dBodyID b1 = dGeomGetBody(o1), b2 = dGeomGetBody(o2);
    // Two sides that are both static or asleep can't move into each other, so the pair costs
    // neither touches nor contacts.
    if (!World_Physics_BodyActive(b1) && !World_Physics_BodyActive(b2))
        return;
    // Bodies held together by a joint, such as a hinge, would be pushed apart by contacts at the
    // joint. Contact joints are exempt, or the first contact of a pair in a substep would block
    // further ones.
    if (b1 && b2 && dAreConnectedExcluding(b1, b2, dJointTypeContact))
        return;
    prvm_edict_t *e1 = World_Physics_GeomEntity(o1), *e2 = World_Physics_GeomEntity(o2);
    // Touch functions may free entities and their geometries: they run after the collision pass.
    if (World_Physics_IsServerVM(prog)) {
        // A side without a live entity is reported as number 0, the world.
        const int n1 = e1 ? PRVM_NUM_FOR_EDICT(prog, e1) : 0, n2 = e2 ? PRVM_NUM_FOR_EDICT(prog, e2) : 0;
        if (e1 && PRVM_EdictField(prog, e1, PRVM_FIELD_touch)->i)
            World_Physics_RecordTouch(world, n1, n2);
        if (e2 && PRVM_EdictField(prog, e2, PRVM_FIELD_touch)->i)
            World_Physics_RecordTouch(world, n2, n1);
    }
    dContact contacts[PHYSICS_MAXCONTACTS];
    // ODE writes only the geom part of a record, and the stride of a whole dContact moves it on to
    // the next one. The surface parts stay unset until the loop below fills them.
    const int count = dCollide(o1, o2, World_Physics_ContactRequest(prog, e1, e2), &contacts[0].geom, sizeof(dContact));
    if (!count)
        return;
    const dSurfaceParameters surface = World_Physics_ContactSurface(world, e1, e2);
    for (int i = 0; i < count; i++) {
        contacts[i].surface = surface;
        // Made in the contact group, so World_Physics_Frame can drop the contacts of a substep
        // together once the step is done.
        dJointID c = dJointCreateContact(world->physics.ode_world, world->physics.ode_contactgroup, &contacts[i]);
        dJointAttach(c, b1, b2);
    }
}

// Reads a body's motion back into the entity's fields and the physics state.
static void World_Physics_BodyToEntity(world_t *world, prvm_edict_t *ed)
{
    prvm_prog_t *prog = world->prog;
    edict_physics_t *phys = World_Physics_Edict(ed);
    dBodyID body = phys->body;
    const dReal *o = dBodyGetPosition(body), *r = dBodyGetRotation(body);
    const dReal *lv = dBodyGetLinearVel(body), *av = dBodyGetAngularVel(body);
    // ODE stores the rotation as rows of four values, so an axis is a column: elements 0, 4 and 8
    // form the forward vector.
    const float forward[3] = {float(r[0]), float(r[4]), float(r[8])};
    const float left[3] = {float(r[1]), float(r[5]), float(r[9])};
    const float up[3] = {float(r[2]), float(r[6]), float(r[10])};
    const float bodyorigin[3] = {float(o[0]), float(o[1]), float(o[2])};
    mat4_t bodymatrix, entitymatrix;
    Mat4_FromVectors(&bodymatrix, forward, left, up, bodyorigin);
    // The body's frame may differ from the entity's. The stored inverse offset leads from the
    // body's pose back to the entity's origin and axes.
    Mat4_Concat(&entitymatrix, &bodymatrix, &phys->offsetimatrix);
    float eforward[3], eleft[3], eup[3], origin[3], angles[3];
    Mat4_ToVectors(&entitymatrix, eforward, eleft, eup, origin);
    Angles_FromVectors(angles, eforward, eup, 0);
    const float sign = float(World_Physics_PitchSign(prog, ed));
    // The sign depends on the entity, and the pitch speed below takes the same one, so that angle
    // and spin agree.
    angles[0] *= sign;
    const float velocity[3] = {float(lv[0]), float(lv[1]), float(lv[2])};
    // Reorders x, y, z spin into pitch, yaw, roll: yaw is the turn about z. A spin of 1 radian per
    // second about z becomes an avelocity of (0, 57.3, 0).
    const float avelocity[3] = {float(av[0]) * PHYSICS_RAD2DEG * sign, float(av[2]) * PHYSICS_RAD2DEG,
                                float(av[1]) * PHYSICS_RAD2DEG};
    World_Physics_SetVector(prog, ed, PRVM_FIELD_origin, origin);
    World_Physics_SetVector(prog, ed, PRVM_FIELD_velocity, velocity);
    World_Physics_SetVector(prog, ed, PRVM_FIELD_angles, angles);
    World_Physics_SetVector(prog, ed, PRVM_FIELD_avelocity, avelocity);
    // The physics state gets the same values as the script fields, so the two agree until
    // something else writes to the fields.
    World_Physics_CopyVector(origin, phys->origin);
    World_Physics_CopyVector(velocity, phys->velocity);
    World_Physics_CopyVector(angles, phys->angles);
    World_Physics_CopyVector(avelocity, phys->avelocity);
    phys->gravity = dBodyGetGravityMode(body) != 0;
    if (World_Physics_IsServerVM(prog)) {
        // Linking follows the new origin and has to come before the trigger test, which relies on
        // the entity's place in the world.
        SV_LinkEdict(ed);
        SV_TouchTriggers(ed);
    }
}

static void World_Physics_PrintStats(world_t *world, double start, double stepstart, double stepend,
                                     double collisiontime)
{
    prvm_prog_t *prog = world->prog;
    int objects = 0, active = 0;
    for (int n = 1; n < prog->num_edicts; n++) {
        prvm_edict_t *ed = prog->edicts + n;
        if (World_Physics_IsFree(ed))
            continue;
        if (dBodyID body = World_Physics_Edict(ed)->body) {
            objects++;
            active += dBodyIsEnabled(body) != 0;
        }
    }
    world->physics.ode_numobjects = objects;
    world->physics.ode_activeobjects = active;
    // The times share one scale of 10000 per second; collisiontime arrives already scaled, while
    // the others are scaled here.
    Con_Printf("ODE Stats(%s): %i iterations, %3.01f (%3.01f collision) %3.01f total : %i objects %i active %i "
               "disabled\n",
               prog->name, world->physics.ode_iterations, (stepend - stepstart) * 10000, collisiontime,
               (System_RawTime() - start) * 10000, objects, active, objects - active);
}

void World_Physics_Frame(world_t *world, double frametime, double gravity)
{
    const double start = System_RawTime();
    world_physics_t &phys = world->physics;
    if (!phys.ode || !physics_ode.integer)
        return;
    // Comes first because the step length it sets goes into the spring parameters of joints built
    // below.
    World_Physics_Substeps(world, frametime);
    World_Physics_UpdateSettings(world);
    prvm_prog_t *prog = world->prog;
    if (prog) {
        // Bodies are finished for the whole world before the first joint, since a joint may name
        // an entity with a higher number. In a single loop that body might not exist yet, and the
        // joint would be tied to the static world instead.
        for (int n = 0; n < prog->num_edicts; n++)
            if (!World_Physics_IsFree(prog->edicts + n))
                World_Physics_BodyFromEntity(world, prog->edicts + n);
        for (int n = 0; n < prog->num_edicts; n++)
            if (!World_Physics_IsFree(prog->edicts + n))
                World_Physics_JointFromEntity(world, prog->edicts + n);
    }
    const double stepstart = System_RawTime();
    double collisiontime = 0;
    // In constant mode there may be no substep at all, when too little time has gathered; the
    // write-back below still runs.
    for (int i = 0; i < phys.ode_iterations; i++) {
        // A positive gravity pulls down along z. It is set ahead of the collision pass, which
        // derives the bounce threshold from it.
        dWorldSetGravity(phys.ode_world, 0, 0, -gravity * physics_ode_world_gravitymod.value);
        dWorldSetContactSurfaceLayer(phys.ode_world, std::max(0.0f, physics_ode_contactsurfacelayer.value));
        const double collidestart = System_RawTime();
        dSpaceCollide(phys.ode_space, world, World_Physics_NearCallback);
        collisiontime += (System_RawTime() - collidestart) * 10000;
        if (prog) {
            // Touch functions run before the forces, so changes they make to force entities or
            // bodies already count in this substep.
            World_Physics_RunTouches(world);
            World_Physics_ApplyForces(prog);
        }
        dWorldSetQuickStepNumIterations(phys.ode_world, std::clamp(physics_ode_worldstep_iterations.integer, 1, 200));
        // In the even split, a frame of zero length gives a step of 0, which ODE doesn't accept;
        // collision and touches have run by then all the same.
        if (phys.ode_step > 0)
            dWorldQuickStep(phys.ode_world, phys.ode_step);
        // Contacts hold for one substep only. Left in place, they would act along with those of
        // the next collision pass and keep pushing bodies that have since moved apart.
        dJointGroupEmpty(phys.ode_contactgroup);
    }
    const double stepend = System_RawTime();
    if (!prog)
        return;
    for (int n = 1; n < prog->num_edicts; n++) {
        prvm_edict_t *ed = prog->edicts + n;
        // Tested anew, since touch functions in the substeps may have freed the entity or changed
        // its movetype. The body of an entity that is no longer of the physics movetype doesn't
        // overwrite its fields.
        if (!World_Physics_IsFree(ed) && World_Physics_Edict(ed)->body &&
            World_Physics_Int(prog, ed, PRVM_FIELD_movetype) == MOVETYPE_PHYSICS)
            World_Physics_BodyToEntity(world, ed);
    }
    if (physics_ode_printstats.integer)
        World_Physics_PrintStats(world, start, stepstart, stepend, collisiontime);
}
