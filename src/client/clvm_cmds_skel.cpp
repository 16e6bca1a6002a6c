// clvm_cmds_skel.cpp - the client VM's skeleton, frame-group, tag and
// attachment builtins: the shared code, posed at the client's time, with
// skeleton objects from the level's memory.
#include "client/clvm_cmds_skel.h"

#include "client/cl_collision.h"
#include "client/client.h"
#include "client/csprogs.h"
#include "vm/prvm_skel.h"

namespace {

// Binds the shared skeleton code to the client. Small adapters give the client's model lookups,
// clock, level memory, frame blends and tag matrices the signatures that vm_skelhost_t expects,
// and cl_skelhost gathers them in one constant table. Each builtin then forwards to its VM_Skel_
// counterpart, handing over the table where that function takes a host.
const model_t *CLSkel_ModelByIndex(int index) { return CL_GetModelByIndex(index); }
const model_t *CLSkel_ModelOf(prvm_edict_t *ent) { return CL_GetModelFromEdict(ent); }
double CLSkel_Time() { return cl.time; }
// The program argument is there just to fit the table's signature; the pool is read at each call,
// so a changed level_pool is picked up.
mempool_t *CLSkel_Pool(prvm_prog_t *) { return cls.level_pool; }
// Hands out the edict's own blend array, not a copy, so writes through the pointer change the
// entity's state.
frameblend_t *CLSkel_FrameBlend(prvm_edict_t *ent) { return CL_VM_EdictPrivate(ent)->frameblend; }

// Drops the last parameter of CL_GetTagMatrix by passing null, and returns its result code
// unchanged.
int CLSkel_TagMatrix(prvm_prog_t *prog, mat4_t *out, prvm_edict_t *ent, int tagindex)
{
    return CL_GetTagMatrix(prog, out, ent, tagindex, nullptr);
}

// Every skeleton goes with the level; tags of any model with scenes have
// their names and details, bones or not.
constinit const vm_skelhost_t cl_skelhost = {
    .prefix = "CL",
    .model_by_index = CLSkel_ModelByIndex,
    .model_of = CLSkel_ModelOf,
    .time = CLSkel_Time,
    .skeleton_pool = CLSkel_Pool,
    .update_animation = CL_VM_UpdateAnimation,
    .frameblend = CLSkel_FrameBlend,
    .tag_matrix = CLSkel_TagMatrix,
    .taginfo_needs_bones = false,
};

} // namespace

void VM_CL_skel_create(prvm_prog_t *prog) { VM_Skel_Create(prog, cl_skelhost); }
// Building needs the host table, whereas the bone queries and edits below get by with the program
// alone.
void VM_CL_skel_build(prvm_prog_t *prog) { VM_Skel_Build(prog, cl_skelhost); }
void VM_CL_skel_get_numbones(prvm_prog_t *prog) { VM_Skel_GetNumBones(prog); }
void VM_CL_skel_get_bonename(prvm_prog_t *prog) { VM_Skel_GetBoneName(prog); }
void VM_CL_skel_get_boneparent(prvm_prog_t *prog) { VM_Skel_GetBoneParent(prog); }
void VM_CL_skel_find_bone(prvm_prog_t *prog) { VM_Skel_FindBone(prog); }
void VM_CL_skel_get_bonerel(prvm_prog_t *prog) { VM_Skel_GetBoneRel(prog); }
void VM_CL_skel_get_boneabs(prvm_prog_t *prog) { VM_Skel_GetBoneAbs(prog); }
void VM_CL_skel_set_bone(prvm_prog_t *prog) { VM_Skel_SetBone(prog); }
void VM_CL_skel_mul_bone(prvm_prog_t *prog) { VM_Skel_MulBone(prog); }
void VM_CL_skel_mul_bones(prvm_prog_t *prog) { VM_Skel_MulBones(prog); }
void VM_CL_skel_copybones(prvm_prog_t *prog) { VM_Skel_CopyBones(prog); }
void VM_CL_skel_delete(prvm_prog_t *prog) { VM_Skel_Delete(prog); }
void VM_CL_frameforname(prvm_prog_t *prog) { VM_Skel_FrameForName(prog, cl_skelhost); }
void VM_CL_frameduration(prvm_prog_t *prog) { VM_Skel_FrameDuration(prog, cl_skelhost); }
void VM_CL_setattachment(prvm_prog_t *prog) { VM_Skel_SetAttachment(prog, cl_skelhost, "VM_CL_setattachment"); }
void VM_CL_gettagindex(prvm_prog_t *prog) { VM_Skel_GetTagIndex(prog, cl_skelhost, "VM_CL_gettagindex"); }
void VM_CL_gettaginfo(prvm_prog_t *prog) { VM_Skel_GetTagInfo(prog, cl_skelhost, "VM_CL_gettaginfo"); }
