// svvm_cmds.cpp - the server's own builtins: entity set-up and the raw message writers.
#include "server/svvm_cmds.h"

#include "server/server.h"
#include "server/sv_main.h"
#include "server/sv_phys.h"
#include "server/sv_vm.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_string.h"

namespace {

constexpr int SV_PRECACHE_WARN = 1;        // SV_ModelIndex mode: precache, warning when not yet precached
constexpr float SV_ALIAS_HALFBOX = 16;     // the box of a mesh model without sv_gameplayfix_setmodelrealbox
constexpr int SV_MOVEMARK_IMPACT = -1;     // a move of the entity runs its impact
constexpr int SV_MOVEMARK_MOVED = -2;      // and the script moved the entity meanwhile

// Entity parameter 0, or null after the builtin's warning for the world or a free entity.
prvm_edict_t *SVVM_ModifiableEntity(prvm_prog_t *prog, const char *builtin)
{
    prvm_edict_t *ent = VM_ParmEdict(prog, 0);
    if (ent == prog->edicts) {
        VM_Warning(prog, "%s: can not modify world entity\n", builtin);
        return nullptr;
    }
    if (ent->priv->free) {
        VM_Warning(prog, "%s: can not modify free entity\n", builtin);
        return nullptr;
    }
    return ent;
}

} // namespace

void VM_setorigin(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_setorigin", 2, 2);
    prvm_edict_t *ent = SVVM_ModifiableEntity(prog, "setorigin");
    if (!ent)
        return;
    float origin[3];
    VM_ParmVector(prog, 1, origin);
    prvm_cell_t *field = PRVM_EdictField(prog, ent, PRVM_FIELD_origin);
    for (int i = 0; i < 3; ++i)
        field[i].f = origin[i];
    auto *priv = reinterpret_cast<server_edict_private_t *>(ent->priv);
    if (priv->move_mark == SV_MOVEMARK_IMPACT)
        priv->move_mark = SV_MOVEMARK_MOVED;
    SV_LinkEdict(ent);
}

void VM_setmodel(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_setmodel", 2, 2);
    prvm_edict_t *ent = SVVM_ModifiableEntity(prog, "setmodel");
    if (!ent)
        return;
    const int index = SV_ModelIndex(VM_ParmString(prog, 1), SV_PRECACHE_WARN);
    PRVM_EdictField(prog, ent, PRVM_FIELD_model)->i = PRVM_SetEngineString(prog, sv.model_precache[index]);
    PRVM_EdictField(prog, ent, PRVM_FIELD_modelindex)->f = float(index);
    const model_t *model = SV_GetModelByIndex(index);
    float mins[3] = {}, maxs[3] = {};
    if (model && model->type == mod_alias && !sv_gameplayfix_setmodelrealbox.integer) {
        for (int i = 0; i < 3; ++i) {
            mins[i] = -SV_ALIAS_HALFBOX;
            maxs[i] = SV_ALIAS_HALFBOX;
        }
    } else if (model) {
        for (int i = 0; i < 3; ++i) {
            mins[i] = model->normalmins[i];
            maxs[i] = model->normalmaxs[i];
        }
    }
    SetMinMaxSize(prog, ent, mins, maxs);
}

void VM_setsize(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_setsize", 3, 3);
    prvm_edict_t *ent = SVVM_ModifiableEntity(prog, "setsize");
    if (!ent)
        return;
    float mins[3], maxs[3];
    VM_ParmVector(prog, 1, mins);
    VM_ParmVector(prog, 2, maxs);
    SetMinMaxSize(prog, ent, mins, maxs);
}

// ---- raw message writers ----

msgbuffer_t *WriteDest(prvm_prog_t *prog)
{
    switch (VM_TruncateToInt(VM_Parm(prog, 0)->f)) {
    case 0:
        return &sv.broadcast;
    case 1: {
        const int n = PRVM_GlobalField(prog, PRVM_GLOBAL_msg_entity)->i;
        if (n >= 1 && n <= svs.maxclients && svs.clients[n - 1].active && svs.clients[n - 1].connection)
            return &svs.clients[n - 1].connection->message;
        VM_Warning(prog, "WriteDest: tried to write to non-client\n");
        return &sv.reliable_broadcast;
    }
    case 2:
        return &sv.reliable_broadcast;
    case 3:
        return &sv.signon;
    case 5:
        if (sv.entity_message)
            return sv.entity_message;
        break;                             // no frame is being built
    default:
        break;
    }
    VM_Warning(prog, "WriteDest: bad destination\n");
    return &sv.reliable_broadcast;
}

namespace {

int SVVM_ParmInt(prvm_prog_t *prog, int n)
{
    return VM_TruncateToInt(VM_Parm(prog, n)->f);
}

} // namespace

void VM_SV_WriteByte(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_WriteByte", 2, 2);
    SZ_WriteByte(WriteDest(prog), SVVM_ParmInt(prog, 1));
}

void VM_SV_WriteChar(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_WriteChar", 2, 2);
    SZ_WriteChar(WriteDest(prog), SVVM_ParmInt(prog, 1));
}

void VM_SV_WriteShort(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_WriteShort", 2, 2);
    SZ_WriteShort(WriteDest(prog), SVVM_ParmInt(prog, 1));
}

void VM_SV_WriteLong(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_WriteLong", 2, 2);
    SZ_WriteLong(WriteDest(prog), SVVM_ParmInt(prog, 1));
}

void VM_SV_WriteCoord(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_WriteCoord", 2, 2);
    SZ_WriteCoord(WriteDest(prog), VM_Parm(prog, 1)->f, sv.protocol);
}

void VM_SV_WriteAngle(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_WriteAngle", 2, 2);
    SZ_WriteAngle(WriteDest(prog), VM_Parm(prog, 1)->f, sv.protocol);
}

void VM_SV_WriteString(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_WriteString", 2, 2);
    SZ_WriteString(WriteDest(prog), VM_ParmString(prog, 1));
}

void VM_SV_WriteUnterminatedString(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_WriteUnterminatedString", 2, 2);
    SZ_WriteUnterminatedString(WriteDest(prog), VM_ParmString(prog, 1));
}

void VM_SV_WriteEntity(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_WriteEntity", 2, 2);
    SZ_WriteShort(WriteDest(prog), PRVM_NUM_FOR_EDICT(prog, VM_ParmEdict(prog, 1)));
}
