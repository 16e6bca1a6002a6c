// csprogs.cpp - the client game program's host. No program can be loaded yet,
// so it never sets a listener and has no globals to clear; its entity-growth
// callbacks keep the client world's grid in step with the entity arrays.
#include "client/csprogs.h"

#include "client/cl_collision.h"
#include "client/client.h"
#include "models/model_shared.h"
#include "vm/prvm_edict.h"
#include "world/world.h"

constinit int cszh_use_listener = 0;
constinit mat4_t cszh_listener_matrix = {};

void CL_VM_ClearTraceGlobals()
{
}

int CL_GetPitchSign(prvm_prog_t *, prvm_edict_t *ent)
{
    const model_t *model = CL_GetModelFromEdict(ent);
    return model && model->type == mod_alias ? -1 : 1;
}

void CL_VM_BeginIncreaseEdicts(prvm_prog_t *)
{
    World_UnlinkAll(&cl.world);
}

void CL_VM_FreeEdict(prvm_prog_t *, prvm_edict_t *ent)
{
    World_Physics_RemoveFromEntity(&cl.world, ent);
    World_Physics_RemoveJointFromEntity(&cl.world, ent);
}

void CL_VM_EndIncreaseEdicts(prvm_prog_t *prog)
{
    for (int n = 1; n < prog->num_edicts; n++) {
        prvm_edict_t *ent = prog->edicts + n;
        const float *absmin = &PRVM_EdictField(prog, ent, PRVM_FIELD_absmin)->f;
        const float *absmax = &PRVM_EdictField(prog, ent, PRVM_FIELD_absmax)->f;
        if (absmin[0] != absmax[0] || absmin[1] != absmax[1] || absmin[2] != absmax[2])
            CL_LinkEdict(ent);
    }
}
