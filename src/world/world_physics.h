// world_physics.h - the rigid-body bridge: one ODE world per collision world,
// script entities as ODE geometries and bodies, their joints and forces, the
// stepped frame with its contacts, and the script commands queued for bodies.
#pragma once
#include "core/matrixlib.h"

struct cvar_t;
struct mempool_t;
struct prvm_edict_t;
struct prvm_prog_t;
struct world_t;
// ODE's opaque objects, as its headers name them.
struct dxBody;
struct dxGeom;
struct dxJoint;
struct dxJointGroup;
struct dxSpace;
struct dxWorld;
struct dMass;

constexpr int MOVETYPE_PHYSICS = 32;       // the only movetype that gets a body and is written back

// Shape kinds (the effective geomtype).
enum geomtype_t : int {
    GEOMTYPE_NONE = -1,                    // as a field value: remove from the simulation
    GEOMTYPE_SOLID = 0,                    // as a field value: derive from solid
    GEOMTYPE_BOX = 1,
    GEOMTYPE_SPHERE = 2,
    GEOMTYPE_CAPSULE = 3,
    GEOMTYPE_TRIMESH = 4,
    GEOMTYPE_CYLINDER = 5,
    GEOMTYPE_CAPSULE_X = 6,
    GEOMTYPE_CAPSULE_Y = 7,
    GEOMTYPE_CAPSULE_Z = 8,
    GEOMTYPE_CYLINDER_X = 9,
    GEOMTYPE_CYLINDER_Y = 10,
    GEOMTYPE_CYLINDER_Z = 11,
};

// Joint kinds (the jointtype field).
enum jointtype_t : int {
    JOINTTYPE_FIXED = -1,
    JOINTTYPE_NONE = 0,
    JOINTTYPE_POINT = 1,                   // ball
    JOINTTYPE_HINGE = 2,
    JOINTTYPE_SLIDER = 3,
    JOINTTYPE_UNIVERSAL = 4,
    JOINTTYPE_HINGE2 = 5,
};

// Force kinds (the forcetype field).
enum forcetype_t : int {
    FORCETYPE_NONE = 0,
    FORCETYPE_FORCE = 1,
    FORCETYPE_FORCEATPOS = 2,
    FORCETYPE_TORQUE = 3,
};

// Queued command types.
enum physics_cmdtype_t : int {
    PHYSICS_CMD_ENABLE = 1,
    PHYSICS_CMD_DISABLE = 2,
    PHYSICS_CMD_FORCE = 3,                 // enable, then force at a world position
    PHYSICS_CMD_TORQUE = 4,                // enable, then torque
};

// Commands an entity without a body may hold; later ones are dropped.
constexpr int PHYSICS_MAXQUEUEDCMDS = 256;

// One script command for an entity's body; the queue is first-in first-out.
struct physics_cmd_t {
    int type = 0;                          // physics_cmdtype_t; other values do nothing
    float values[6] = {};                  // force then position (3), torque (4)
    physics_cmd_t *next = nullptr;
};

// The bridge's state of one entity, inside its engine-private record; zero
// for a new entity. Copies come from the entity's VM pool.
struct edict_physics_t {
    int initialized = 0;                   // a geometry was built for the current shape
    dxBody *body = nullptr;                // only for MOVETYPE_PHYSICS
    dxGeom *geom = nullptr;
    dxJoint *joint = nullptr;
    float *vertex3f = nullptr;             // triangle-mesh vertex copy, 3 per vertex
    int *element3i = nullptr;              // triangle copy, 3 per triangle
    int numvertices = 0;
    int numtriangles = 0;
    physics_cmd_t *commands = nullptr;     // queued until the body exists
    physics_cmd_t *lastcommand = nullptr;  // the queue's tail
    int numcommands = 0;                   // queued, at most PHYSICS_MAXQUEUEDCMDS
    float mins[3] = {};                    // the box the shape was built from
    float maxs[3] = {};
    float scale[3] = {};                   // the scale a triangle mesh was built with
    float mass = 0;
    float friction = 0;                    // the field, 0 read as 1; refreshed every call
    float origin[3] = {};                  // what the library was last given (or written back)
    float velocity[3] = {};
    float angles[3] = {};
    float avelocity[3] = {};
    int gravity = 0;
    int modelindex = 0;                    // the model a triangle mesh was built from; else 0
    float movelimit = 0;                   // thickness: the shape's smallest size
    mat4_t offsetmatrix = {};              // shape relative to the entity origin
    mat4_t offsetimatrix = {};
    int jointtype = 0;                     // the joint inputs last used
    int joint_enemy = 0;
    int joint_aiment = 0;
    float joint_origin[3] = {};
    float joint_angles[3] = {};
    float joint_velocity[3] = {};
    float joint_movedir[3] = {};
    dMass *massbuf = nullptr;              // the shape's mass record, given to a new body
    double *hull_data = nullptr;           // convex hull: points, then planes (4 each)
    unsigned *hull_polygons = nullptr;     // convex hull: count then indices, per polygon
};

// A touch call the contact pass found, run after it.
struct physics_touch_t {
    int toucher;
    int other;
};

// The rigid-body part of a collision world.
struct world_physics_t {
    int ode = 0;                           // started
    dxWorld *ode_world = nullptr;
    dxSpace *ode_space = nullptr;
    dxJointGroup *ode_contactgroup = nullptr;
    int ode_iterations = 0;                // substeps of the current frame
    float ode_step = 0;                    // seconds per substep
    float ode_time = 0;                    // constant-step accumulator, seconds
    int ode_numobjects = 0;                // of the last statistics print
    int ode_activeobjects = 0;
    float ode_movelimit = 0;               // physics_ode_movelimit / step, per second
    mempool_t *pool = nullptr;             // the touch list; lives from start to end
    physics_touch_t *touches = nullptr;
    int numtouches = 0;
    int maxtouches = 0;
};

extern cvar_t physics_ode_quadtree_depth;
extern cvar_t physics_ode_contactsurfacelayer;
extern cvar_t physics_ode_worldstep_iterations;
extern cvar_t physics_ode_contact_mu;
extern cvar_t physics_ode_contact_erp;
extern cvar_t physics_ode_contact_cfm;
extern cvar_t physics_ode_contact_maxpoints;
extern cvar_t physics_ode_world_erp;
extern cvar_t physics_ode_world_cfm;
extern cvar_t physics_ode_world_damping;
extern cvar_t physics_ode_world_damping_linear;
extern cvar_t physics_ode_world_damping_linear_threshold;
extern cvar_t physics_ode_world_damping_angular;
extern cvar_t physics_ode_world_damping_angular_threshold;
extern cvar_t physics_ode_world_gravitymod;
extern cvar_t physics_ode_iterationsperframe;
extern cvar_t physics_ode_constantstep;
extern cvar_t physics_ode_movelimit;
extern cvar_t physics_ode_spinlimit;
extern cvar_t physics_ode_trick_fixnan;
extern cvar_t physics_ode_autodisable;
extern cvar_t physics_ode_autodisable_steps;
extern cvar_t physics_ode_autodisable_time;
extern cvar_t physics_ode_autodisable_threshold_linear;
extern cvar_t physics_ode_autodisable_threshold_angular;
extern cvar_t physics_ode_autodisable_threshold_samples;
extern cvar_t physics_ode_printstats;
extern cvar_t physics_ode_allowconvex;
extern cvar_t physics_ode;

// Registers the variables in their order and initialises ODE for the process.
void World_Physics_Init();

// Creates the world's ODE objects once, sized by its box (World_SetSize first).
void World_Physics_Start(world_t *world);
// Destroys them when started; harmless twice.
void World_Physics_End(world_t *world);
// Applies the solver, damping and auto-disable variables to the world.
void World_Physics_UpdateSettings(world_t *world);

// Creates, rebuilds, places or removes the entity's geometry and body from its fields.
void World_Physics_BodyFromEntity(world_t *world, prvm_edict_t *ed);
// Removes geometry, body, copies and queued commands; the joint stays.
void World_Physics_RemoveFromEntity(world_t *world, prvm_edict_t *ed);
void World_Physics_RemoveJointFromEntity(world_t *world, prvm_edict_t *ed);
// Applies one command to the entity's body, which must exist.
void World_Physics_ApplyCmd(prvm_edict_t *ed, const physics_cmd_t *cmd);
// Applies the command at once when the entity has a body, else queues a copy
// from the VM's pool at the tail; a full queue drops it, warning once as it fills.
void World_Physics_QueueCmd(prvm_prog_t *prog, prvm_edict_t *ed, const physics_cmd_t *cmd);

// One physics frame of frametime seconds under gravity (units per second squared).
void World_Physics_Frame(world_t *world, double frametime, double gravity);
// The contact callback of dSpaceCollide: data is the world.
void World_Physics_NearCallback(void *data, dxGeom *o1, dxGeom *o2) noexcept;
