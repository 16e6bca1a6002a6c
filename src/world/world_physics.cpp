// world_physics.cpp - the rigid-body bridge's variables, ODE's start-up, the
// life of each world's ODE objects and solver settings, removal of an entity
// from the simulation, and the script commands for bodies.
#include "world/world_physics.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>

#include "client/csprogs.h"
#include "core/cvar.h"
#include "core/zone.h"
#include "server/sv_touch.h"
#include "vm/prvm_entity.h"
#include "world/world_physics_local.h"

// Holds the tuning variables of the rigid-body simulation and the code that sets up, tunes and
// tears down each world's ODE objects. World_Physics_Init has to run first, because it initialises
// ODE; World_Physics_Start then builds the world, space and contact group, and World_Physics_End
// strips the entities before it destroys them. The removal functions work on the record that
// World_Physics_Edict returns and null its pointers, so repeating them does nothing. Script
// commands go straight to a body if there is one and otherwise wait in a queue in the same record.
constinit cvar_t physics_ode_quadtree_depth = {0, "physics_ode_quadtree_depth", "5",
    "desired subdivision level of quadtree culling space"};
constinit cvar_t physics_ode_contactsurfacelayer = {0, "physics_ode_contactsurfacelayer", "1",
    "allows objects to overlap this many units to reduce jitter"};
constinit cvar_t physics_ode_worldstep_iterations = {0, "physics_ode_worldstep_iterations", "20",
    "parameter to dWorldQuickStep"};
constinit cvar_t physics_ode_contact_mu = {0, "physics_ode_contact_mu", "1",
    "contact solver mu parameter - friction pyramid approximation 1 (see ODE User Guide)"};
constinit cvar_t physics_ode_contact_erp = {0, "physics_ode_contact_erp", "0.96",
    "contact solver erp parameter - Error Restitution Percent (see ODE User Guide)"};
constinit cvar_t physics_ode_contact_cfm = {0, "physics_ode_contact_cfm", "0",
    "contact solver cfm parameter - Constraint Force Mixing (see ODE User Guide)"};
constinit cvar_t physics_ode_contact_maxpoints = {0, "physics_ode_contact_maxpoints", "16",
    "maximal number of contact points between 2 objects, higher = stable (and slower), can be up to 32"};
// A negative value means that the setter is not called: a new world keeps ODE's default, and a
// running one keeps what it was last given.
constinit cvar_t physics_ode_world_erp = {0, "physics_ode_world_erp", "-1",
    "world solver erp parameter - Error Restitution Percent (see ODE User Guide); use defaults when set to -1"};
constinit cvar_t physics_ode_world_cfm = {0, "physics_ode_world_cfm", "-1",
    "world solver cfm parameter - Constraint Force Mixing (see ODE User Guide); not touched when -1"};
constinit cvar_t physics_ode_world_damping = {0, "physics_ode_world_damping", "1",
    "enabled damping scale (see ODE User Guide), this scales all damping values, be aware that behavior depends "
    "of step type"};
constinit cvar_t physics_ode_world_damping_linear = {0, "physics_ode_world_damping_linear", "0.01",
    "world linear damping scale (see ODE User Guide); use defaults when set to -1"};
constinit cvar_t physics_ode_world_damping_linear_threshold = {0, "physics_ode_world_damping_linear_threshold",
    "0.1", "world linear damping threshold (see ODE User Guide); use defaults when set to -1"};
constinit cvar_t physics_ode_world_damping_angular = {0, "physics_ode_world_damping_angular", "0.05",
    "world angular damping scale (see ODE User Guide); use defaults when set to -1"};
constinit cvar_t physics_ode_world_damping_angular_threshold = {0, "physics_ode_world_damping_angular_threshold",
    "0.1", "world angular damping threshold (see ODE User Guide); use defaults when set to -1"};
constinit cvar_t physics_ode_world_gravitymod = {0, "physics_ode_world_gravitymod", "1",
    "multiplies gravity got from sv_gravity, this may be needed to tweak if strong damping is used"};
constinit cvar_t physics_ode_iterationsperframe = {0, "physics_ode_iterationsperframe", "1",
    "divisor for time step, runs multiple physics steps per frame"};
constinit cvar_t physics_ode_constantstep = {0, "physics_ode_constantstep", "0",
    "use constant step instead of variable step which tends to increase stability, if set to 1 uses sys_ticrate, "
    "instead uses it's own value"};
constinit cvar_t physics_ode_movelimit = {0, "physics_ode_movelimit", "0.5",
    "clamp velocity if a single move would exceed this percentage of object thickness, to prevent flying through "
    "walls, be aware that behavior depends of step type"};
constinit cvar_t physics_ode_spinlimit = {0, "physics_ode_spinlimit", "10000",
    "reset spin velocity if it gets too large"};
constinit cvar_t physics_ode_trick_fixnan = {0, "physics_ode_trick_fixnan", "1",
    "engine trick that checks and fixes NaN velocity/origin/angles on objects, a value of 2 makes console prints "
    "on each fix"};
constinit cvar_t physics_ode_autodisable = {0, "physics_ode_autodisable", "1",
    "automatic disabling of objects which dont move for long period of time, makes object stacking a lot faster"};
constinit cvar_t physics_ode_autodisable_steps = {0, "physics_ode_autodisable_steps", "10",
    "how many steps object should be dormant to be autodisabled"};
constinit cvar_t physics_ode_autodisable_time = {0, "physics_ode_autodisable_time", "0",
    "how many seconds object should be dormant to be autodisabled"};
constinit cvar_t physics_ode_autodisable_threshold_linear = {0, "physics_ode_autodisable_threshold_linear", "0.6",
    "body will be disabled if it's linear move below this value"};
constinit cvar_t physics_ode_autodisable_threshold_angular = {0, "physics_ode_autodisable_threshold_angular", "6",
    "body will be disabled if it's angular move below this value"};
constinit cvar_t physics_ode_autodisable_threshold_samples = {0, "physics_ode_autodisable_threshold_samples", "5",
    "average threshold with this number of samples"};
constinit cvar_t physics_ode_printstats = {0, "physics_ode_printstats", "0", "print ODE stats each frame"};
constinit cvar_t physics_ode_allowconvex = {0, "physics_ode_allowconvex", "0",
    "allow usage of Convex Hull primitive type on trimeshes that have custom 'collisionconvex' mesh. If disabled, "
    "trimesh primitive type are used."};
constinit cvar_t physics_ode = {0, "physics_ode", "0", "run ODE physics (VERY experimental and potentially buggy)"};

// The list below follows the order of the definitions above. A new variable needs an entry here as
// well as its definition and its extern declaration, or the cvar system does not learn of it.
void World_Physics_Init()
{
    for (cvar_t *var : {&physics_ode_quadtree_depth, &physics_ode_contactsurfacelayer,
                        &physics_ode_worldstep_iterations, &physics_ode_contact_mu, &physics_ode_contact_erp,
                        &physics_ode_contact_cfm, &physics_ode_contact_maxpoints, &physics_ode_world_erp,
                        &physics_ode_world_cfm, &physics_ode_world_damping, &physics_ode_world_damping_linear,
                        &physics_ode_world_damping_linear_threshold, &physics_ode_world_damping_angular,
                        &physics_ode_world_damping_angular_threshold, &physics_ode_world_gravitymod,
                        &physics_ode_iterationsperframe, &physics_ode_constantstep, &physics_ode_movelimit,
                        &physics_ode_spinlimit, &physics_ode_trick_fixnan, &physics_ode_autodisable,
                        &physics_ode_autodisable_steps, &physics_ode_autodisable_time,
                        &physics_ode_autodisable_threshold_linear, &physics_ode_autodisable_threshold_angular,
                        &physics_ode_autodisable_threshold_samples, &physics_ode_printstats,
                        &physics_ode_allowconvex, &physics_ode})
        Cvar_RegisterVariable(var);
    // Once per process: ODE stays initialised until the program ends.
    dInitODE();
}

// Compares addresses only, so a null prog simply gives false.
bool World_Physics_IsServerVM(const prvm_prog_t *prog)
{
    return prog == &prvm_prog_list[PRVM_SERVERPROG];
}

int World_Physics_PitchSign(prvm_prog_t *prog, prvm_edict_t *ed)
{
    if (World_Physics_IsServerVM(prog))
        return SV_GetPitchSign(prog, ed);
    if (prog == &prvm_prog_list[PRVM_CLIENTPROG])
        return CL_GetPitchSign(prog, ed);
    // Callers multiply the pitch by this result, so 1 leaves the angles of other VMs as they are.
    return 1;
}

// Reads the world's box and name, and returns at once when the world is already started. A new box
// or quadtree depth therefore takes effect only after World_Physics_End and another start.
void World_Physics_Start(world_t *world)
{
    world_physics_t &phys = world->physics;
    if (phys.ode)
        return;
    phys.ode = 1;
    phys.ode_world = dWorldCreate();
    dVector3 center, extents;
    for (int i = 0; i < 3; i++) {
        // The extents are half sizes, measured from the centre to the upper corner: mins -1024 and
        // maxs 3072 give centre 1024 and extents 2048. The cast makes the sum in double, so large
        // coordinates are not rounded to float first.
        center[i] = (double(world->mins[i]) + world->maxs[i]) / 2;
        extents[i] = world->maxs[i] - center[i];
    }
    // Each further level splits a block into four, so memory grows about fourfold per level. The
    // clamp turns 0 into 1 and 50 into 10.
    const int depth = std::clamp(physics_ode_quadtree_depth.integer, 1, 10);
    phys.ode_space = dQuadTreeSpaceCreate(nullptr, center, extents, depth);
    phys.ode_contactgroup = dJointGroupCreate(0);
    // The world's name takes at most 127 characters and the suffix 8, so 136 bytes with the
    // terminator always fit.
    char poolname[160];
    std::snprintf(poolname, sizeof(poolname), "%s physics", world->name);
    phys.pool = Mem_AllocPool(poolname, 0, nullptr);
    // Must follow dWorldCreate, since the settings are written into ode_world.
    World_Physics_UpdateSettings(world);
}

// Entities keep no handle into a world that is about to go: their bodies,
// geometries and joints are released first, while they are still valid.
static void World_Physics_ForgetEntities(world_t *world)
{
    prvm_prog_t *prog = world->prog;
    // Without a loaded program there are no entities to strip. The size test keeps the loop from
    // treating a smaller private record as one that holds physics state.
    if (!prog || !prog->loaded || prog->edict_private_size < int(sizeof(prvm_edict_animprivate_t)))
        return;
    // Takes each slot below num_edicts without asking whether it is in use; a record with no
    // physics objects passes through, because the removal functions test each pointer before they
    // release it.
    for (int n = 0; n < prog->num_edicts; n++) {
        prvm_edict_t *ed = prog->edicts + n;
        // Removing a body only detaches the joints on it, including those of other entities, so
        // each joint is still valid when the next call destroys it for its owner.
        World_Physics_RemoveFromEntity(world, ed);
        World_Physics_RemoveJointFromEntity(world, ed);
    }
}

// The entities go first because dWorldDestroy also destroys bodies and joints, which would leave
// their records pointing at freed objects. The closing assignment clears the started flag, so a
// second call returns early and World_Physics_Start can run again.
void World_Physics_End(world_t *world)
{
    world_physics_t &phys = world->physics;
    if (!phys.ode)
        return;
    World_Physics_ForgetEntities(world);
    dWorldDestroy(phys.ode_world);
    dSpaceDestroy(phys.ode_space);
    dJointGroupDestroy(phys.ode_contactgroup);
    // The touch list lives in this pool and goes with it; the reset below then drops the pointer
    // and the counts that referred to it.
    Mem_FreePool(&phys.pool);
    phys = world_physics_t{};
}

// A damping setting scaled by the enabling variable; a negative one is no damping.
static double World_Physics_Damping(const cvar_t &var)
{
    // With a setting of 0.05 and a scale of 2 this gives 0.1; a setting of -1 gives 0 whatever the
    // scale is.
    return var.value >= 0 ? double(var.value) * physics_ode_world_damping.value : 0.0;
}

// Needs a world whose ODE objects exist. Damping and auto-disable values serve as defaults that
// ODE copies into a body when it is created, so bodies made earlier keep theirs.
void World_Physics_UpdateSettings(world_t *world)
{
    dWorldID ode = world->physics.ode_world;
    if (physics_ode_world_erp.value >= 0)
        dWorldSetERP(ode, physics_ode_world_erp.value);
    if (physics_ode_world_cfm.value >= 0)
        dWorldSetCFM(ode, physics_ode_world_cfm.value);
    const bool damping = physics_ode_world_damping.integer != 0;
    // Switching damping off writes zeros instead of skipping the calls, since the ODE world would
    // otherwise keep its last values.
    dWorldSetLinearDamping(ode, damping ? World_Physics_Damping(physics_ode_world_damping_linear) : 0);
    dWorldSetLinearDampingThreshold(
        ode, damping ? World_Physics_Damping(physics_ode_world_damping_linear_threshold) : 0);
    dWorldSetAngularDamping(ode, damping ? World_Physics_Damping(physics_ode_world_damping_angular) : 0);
    dWorldSetAngularDampingThreshold(
        ode, damping ? World_Physics_Damping(physics_ode_world_damping_angular_threshold) : 0);
    const bool autodisable = physics_ode_autodisable.integer != 0;
    // The flag is written in both cases so that it can be turned off again; the values below
    // matter only while it is on.
    dWorldSetAutoDisableFlag(ode, autodisable);
    if (!autodisable)
        return;
    dWorldSetAutoDisableSteps(ode, std::clamp(physics_ode_autodisable_steps.integer, 1, 100));
    dWorldSetAutoDisableTime(ode, physics_ode_autodisable_time.value);
    dWorldSetAutoDisableAverageSamplesCount(ode, std::clamp(physics_ode_autodisable_threshold_samples.integer, 1, 100));
    dWorldSetAutoDisableLinearThreshold(ode, physics_ode_autodisable_threshold_linear.value);
    dWorldSetAutoDisableAngularThreshold(ode, physics_ode_autodisable_threshold_angular.value);
}

// Frees a block of the physics state and clears its pointer.
template <typename T>
static void World_Physics_FreeCopy(T *&block)
{
    if (block)
        Mem_Free(block);
    // The parameter is a reference, so this clears the caller's own field and a later removal does
    // not free the block again.
    block = nullptr;
}

// Detaches every joint from the body, clearing the owner's stored reference
// to it, so that the owner's joint is rebuilt once the target has a body again.
static void World_Physics_DetachJoints(dBodyID body)
{
    while (dBodyGetNumJoints(body)) {
        dJointID joint = dBodyGetJoint(body, 0);
        dBodyID body1 = dJointGetBody(joint, 0);
        dBodyID body2 = dJointGetBody(joint, 1);
        // The joint's user data is the entity that owns it. The first body belongs to its
        // joint_enemy and the second to its joint_aiment, and only the reference that leads to
        // this body is cleared.
        if (auto *owner = static_cast<prvm_edict_t *>(dJointGetData(joint))) {
            edict_physics_t *ownerphys = World_Physics_Edict(owner);
            if (body1 == body)
                ownerphys->joint_enemy = 0;
            if (body2 == body)
                ownerphys->joint_aiment = 0;
        }
        // ODE ties a joint with one body to the static world, so the body on the other side, if
        // there is one, stays held until the owner's joint is rebuilt.
        if (body1 == body)
            body1 = nullptr;
        if (body2 == body)
            body2 = nullptr;
        // ODE aborts on a hinge-2 joint with one body: it keeps none.
        if (dJointGetType(joint) == dJointTypeHinge2)
            body1 = body2 = nullptr;
        // Attaching anew takes the joint off this body's list, which is what ends the loop. The
        // joint itself stays allocated, and its owner still points to it.
        dJointAttach(joint, body1, body2);
    }
}

// A triangle mesh does not own its data: it is destroyed with the geometry.
static void World_Physics_DestroyGeom(dGeomID geom)
{
    // The data handle has to be fetched while the geometry exists, and only a triangle mesh has
    // one. The data is destroyed last because the geometry refers to it.
    dTriMeshDataID data = dGeomGetClass(geom) == dTriMeshClass ? dGeomTriMeshGetTriMeshDataID(geom) : nullptr;
    dGeomDestroy(geom);
    if (data)
        dGeomTriMeshDataDestroy(data);
}

// For an entity that leaves the simulation. A rebuild calls World_Physics_RemoveShape alone, so
// that commands waiting for a body survive the change of shape.
void World_Physics_RemoveFromEntity(world_t *world, prvm_edict_t *ed)
{
    World_Physics_RemoveShape(world, ed);
    World_Physics_FreeCommands(World_Physics_Edict(ed));
}

// The geometry goes before the copies because ODE reads mesh and hull arrays in place and does not
// copy them. Clearing initialized makes the next World_Physics_BodyFromEntity build the shape
// again.
void World_Physics_RemoveShape(world_t *, prvm_edict_t *ed)
{
    edict_physics_t *phys = World_Physics_Edict(ed);
    phys->initialized = 0;
    if (phys->geom)
        World_Physics_DestroyGeom(phys->geom);
    phys->geom = nullptr;
    if (phys->body) {
        // Done before dBodyDestroy so that the owners' references are cleared and no hinge-2 joint
        // is left with a single body.
        World_Physics_DetachJoints(phys->body);
        dBodyDestroy(phys->body);
        phys->body = nullptr;
    }
    World_Physics_FreeCopy(phys->vertex3f);
    World_Physics_FreeCopy(phys->element3i);
    World_Physics_FreeCopy(phys->hull_data);
    World_Physics_FreeCopy(phys->hull_polygons);
    phys->numvertices = phys->numtriangles = 0;
    World_Physics_FreeCopy(phys->massbuf);
}

void World_Physics_FreeCommands(edict_physics_t *phys)
{
    while (physics_cmd_t *cmd = phys->commands) {
        // The head moves on before the block is freed, because the link is stored in that block.
        phys->commands = cmd->next;
        Mem_Free(cmd);
    }
    // A stale tail would make World_Physics_QueueCmd append to freed memory.
    phys->lastcommand = nullptr;
    phys->numcommands = 0;
}

void World_Physics_RemoveJointFromEntity(world_t *, prvm_edict_t *ed)
{
    edict_physics_t *phys = World_Physics_Edict(ed);
    phys->jointtype = 0;
    if (phys->joint)
        dJointDestroy(phys->joint);
    phys->joint = nullptr;
}

// Both callers shown meet the need for a body: World_Physics_QueueCmd tests for one, and the queue
// is drained only after one was found.
void World_Physics_ApplyCmd(prvm_edict_t *ed, const physics_cmd_t *cmd)
{
    dBodyID body = World_Physics_Edict(ed)->body;
    const float *v = cmd->values;
    switch (cmd->type) {
    case PHYSICS_CMD_ENABLE:
        dBodyEnable(body);
        break;
    case PHYSICS_CMD_DISABLE:
        dBodyDisable(body);
        break;
    case PHYSICS_CMD_FORCE:
        // ODE does not wake a disabled body when a force is added, so a body put to sleep for
        // lying still has to be enabled first.
        dBodyEnable(body);
        dBodyAddForceAtPos(body, v[0], v[1], v[2], v[3], v[4], v[5]);
        break;
    case PHYSICS_CMD_TORQUE:
        dBodyEnable(body);
        dBodyAddTorque(body, v[0], v[1], v[2]);
        break;
    default:
        break;
    }
}

void World_Physics_QueueCmd(prvm_prog_t *prog, prvm_edict_t *ed, const physics_cmd_t *cmd)
{
    edict_physics_t *phys = World_Physics_Edict(ed);
    // World_Physics_BodyFromEntity drains the queue in the same call that creates the body, so a
    // command applied here does not overtake queued ones.
    if (phys->body) {
        World_Physics_ApplyCmd(ed, cmd);
        return;
    }
    // An entity that never gets a body would otherwise gather a script's commands forever.
    if (phys->numcommands == PHYSICS_MAXQUEUEDCMDS)
        return;
    auto *copy = static_cast<physics_cmd_t *>(Mem_Alloc(prog->progs_mempool, nullptr, sizeof(physics_cmd_t)));
    *copy = *cmd;
    // The assignment also copied the caller's link, which does not belong to this queue.
    copy->next = nullptr;
    *(phys->lastcommand ? &phys->lastcommand->next : &phys->commands) = copy;
    phys->lastcommand = copy;
    // Equality holds only for the 256th command, which is still stored; the ones after it return
    // above without a message.
    if (++phys->numcommands == PHYSICS_MAXQUEUEDCMDS)
        VM_Warning(prog, "entity %i has %i physics commands waiting for a body; later ones are dropped\n",
                   PRVM_NUM_FOR_EDICT(prog, ed), PHYSICS_MAXQUEUEDCMDS);
}
