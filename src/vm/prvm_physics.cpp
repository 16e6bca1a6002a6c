// prvm_physics.cpp - builtins that command an entity's rigid body: applied at
// once when the body exists, else queued until the physics frame builds it.
#include "vm/prvm_physics.h"

#include "core/host.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "world/world_physics.h"

// The entity of parameter 0 when it may be commanded: a VM without entities
// warns developers only, an entity that is not a rigid body warns always.
static prvm_edict_t *VM_PhysicsEntity(prvm_prog_t *prog, const char *name, int argc,
                                      const source_location_t &where = source_location_t::current())
{
    VM_CheckArgc(prog, name, argc, argc);
    if (!prog->edicts) {
        if (developer.integer > 0)
            VM_Warning(prog, "%s: null entity!\n", name);
        return nullptr;
    }
    prvm_edict_t *ed = VM_ParmEdict(prog, 0, where);
    if (PRVM_EdictField(prog, ed, PRVM_FIELD_movetype)->f != MOVETYPE_PHYSICS) {
        VM_Warning(prog, "%s: entity is not MOVETYPE_PHYSICS!\n", name);
        return nullptr;
    }
    return ed;
}

void VM_physics_enable(prvm_prog_t *prog)
{
    prvm_edict_t *ed = VM_PhysicsEntity(prog, "VM_physics_enable", 2);
    if (!ed)
        return;
    physics_cmd_t cmd;
    cmd.type = VM_Parm(prog, 1)->f != 0 ? PHYSICS_CMD_ENABLE : PHYSICS_CMD_DISABLE;
    World_Physics_QueueCmd(prog, ed, &cmd);
}

void VM_physics_addforce(prvm_prog_t *prog)
{
    prvm_edict_t *ed = VM_PhysicsEntity(prog, "VM_physics_addforce", 3);
    if (!ed)
        return;
    physics_cmd_t cmd;
    cmd.type = PHYSICS_CMD_FORCE;
    VM_ParmVector(prog, 1, cmd.values);
    VM_ParmVector(prog, 2, cmd.values + 3);
    World_Physics_QueueCmd(prog, ed, &cmd);
}

void VM_physics_addtorque(prvm_prog_t *prog)
{
    prvm_edict_t *ed = VM_PhysicsEntity(prog, "VM_physics_addtorque", 2);
    if (!ed)
        return;
    physics_cmd_t cmd;
    cmd.type = PHYSICS_CMD_TORQUE;
    VM_ParmVector(prog, 1, cmd.values);
    World_Physics_QueueCmd(prog, ed, &cmd);
}
