// prvm_skel.h - the skeleton, frame-group and tag builtins the server and the
// client share: each VM keeps its own skeleton store and says through a host
// record where its models, time, memory and tag transforms come from.
#pragma once

struct frameblend_t;
struct mat4_t;
struct mempool_t;
struct model_t;
struct prvm_edict_t;
struct prvm_prog_t;
struct skeleton_t;

// What differs between the VMs that run these builtins.
struct vm_skelhost_t {
    const char *prefix;                                    // "SV" or "CL": names in the messages
    const model_t *(*model_by_index)(int index);           // null when the index names no model
    const model_t *(*model_of)(prvm_edict_t *ent);         // the entity's model, or null
    double (*time)();                                      // the time animations are posed at
    mempool_t *(*skeleton_pool)(prvm_prog_t *prog);        // where skeleton objects live
    // The entity's frame blend and bone cache brought up to date for model;
    // the skeleton the model's operations take, or none.
    const skeleton_t *(*update_animation)(prvm_prog_t *prog, prvm_edict_t *ent, const model_t *model);
    frameblend_t *(*frameblend)(prvm_edict_t *ent);        // what update_animation filled
    // The tag's world transform: 0 found, 1 world entity, 2 free entity, 3 no
    // model, 4 no such tag, 5 a runaway attachment chain.
    int (*tag_matrix)(prvm_prog_t *prog, mat4_t *out, prvm_edict_t *ent, int tagindex);
    bool taginfo_needs_bones;                              // tag details only for models with bones
};

// Skeleton objects (numbers 1 .. PRVM_MAX_SKELETONS, 0 none) and their bones (from 1).
void VM_Skel_Create(prvm_prog_t *prog, const vm_skelhost_t &host);
void VM_Skel_Build(prvm_prog_t *prog, const vm_skelhost_t &host);
void VM_Skel_GetNumBones(prvm_prog_t *prog);
void VM_Skel_GetBoneName(prvm_prog_t *prog);
void VM_Skel_GetBoneParent(prvm_prog_t *prog);
void VM_Skel_FindBone(prvm_prog_t *prog);
void VM_Skel_GetBoneRel(prvm_prog_t *prog);
void VM_Skel_GetBoneAbs(prvm_prog_t *prog);
void VM_Skel_SetBone(prvm_prog_t *prog);
void VM_Skel_MulBone(prvm_prog_t *prog);
void VM_Skel_MulBones(prvm_prog_t *prog);
void VM_Skel_CopyBones(prvm_prog_t *prog);
void VM_Skel_Delete(prvm_prog_t *prog);
// Frame groups of a model (from 0).
void VM_Skel_FrameForName(prvm_prog_t *prog, const vm_skelhost_t &host);
void VM_Skel_FrameDuration(prvm_prog_t *prog, const vm_skelhost_t &host);
// Attachments and tags; name is the builtin's own, for its argument-count message.
void VM_Skel_SetAttachment(prvm_prog_t *prog, const vm_skelhost_t &host, const char *name);
void VM_Skel_GetTagIndex(prvm_prog_t *prog, const vm_skelhost_t &host, const char *name);
void VM_Skel_GetTagInfo(prvm_prog_t *prog, const vm_skelhost_t &host, const char *name);
