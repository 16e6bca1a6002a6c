// world_physics_local.h - what the rigid-body bridge's files share: the
// entity's physics state, guarded field access, the owner of a world, and
// vector conversions for ODE's double-precision interface.
#pragma once
#include <ode/ode.h>

#include "vm/progsvm.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "world/world.h"

static_assert(sizeof(dReal) == sizeof(double), "the bridge passes doubles: ODE must be built double precision");

// The server and client VMs give every entity at least the animated private
// record, which holds the physics state.
inline edict_physics_t *World_Physics_Edict(prvm_edict_t *ed)
{
    return &reinterpret_cast<prvm_edict_animprivate_t *>(ed->priv)->physics;
}

inline bool World_Physics_IsFree(const prvm_edict_t *ed)
{
    return ed->priv->free != 0;
}

inline float World_Physics_Float(prvm_prog_t *prog, const prvm_edict_t *ed, prvm_knownfield_t field)
{
    return PRVM_EdictField(prog, ed, field)->f;
}

inline int World_Physics_Int(prvm_prog_t *prog, const prvm_edict_t *ed, prvm_knownfield_t field)
{
    return VM_TruncateToInt(PRVM_EdictField(prog, ed, field)->f);
}

inline void World_Physics_Vector(prvm_prog_t *prog, const prvm_edict_t *ed, prvm_knownfield_t field, float out[3])
{
    const prvm_cell_t *v = PRVM_EdictField(prog, ed, field);
    out[0] = v[0].f, out[1] = v[1].f, out[2] = v[2].f;
}

inline void World_Physics_SetVector(prvm_prog_t *prog, prvm_edict_t *ed, prvm_knownfield_t field, const float v[3])
{
    prvm_cell_t *cells = PRVM_EdictField(prog, ed, field);
    cells[0].f = v[0], cells[1].f = v[1], cells[2].f = v[2];
}

inline bool World_Physics_VectorEqual(const float a[3], const float b[3])
{
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

inline void World_Physics_CopyVector(const float in[3], float out[3])
{
    out[0] = in[0], out[1] = in[1], out[2] = in[2];
}

// World_Physics_RemoveFromEntity in two: the shape, body and copies; the queued commands.
void World_Physics_RemoveShape(world_t *world, prvm_edict_t *ed);
void World_Physics_FreeCommands(edict_physics_t *phys);

// The server VM gets touch calls and relinking; its entities take its pitch sign.
bool World_Physics_IsServerVM(const prvm_prog_t *prog);
// SV_GetPitchSign for the server VM, CL_GetPitchSign for the client VM, else 1.
int World_Physics_PitchSign(prvm_prog_t *prog, prvm_edict_t *ed);

// The contact points a pair of entities may produce (either may be none): the
// larger maxcontacts, 0 meaning physics_ode_contact_maxpoints, within 1 .. 32.
int World_Physics_ContactRequest(prvm_prog_t *prog, prvm_edict_t *e1, prvm_edict_t *e2);
// The surface of every contact between them: friction, bounce and softness.
dSurfaceParameters World_Physics_ContactSurface(world_t *world, prvm_edict_t *e1, prvm_edict_t *e2);
