// svvm_cmds_skel.h - where server entities and their tags lie in the world,
// and the server's skeleton, frame-group, tag and attachment builtins.
#pragma once

struct mat4_t;
struct prvm_edict_t;
struct prvm_prog_t;

// Results of SV_GetTagMatrix.
constexpr int SV_TAG_OK = 0;
constexpr int SV_TAG_WORLD = 1;
constexpr int SV_TAG_FREE = 2;
constexpr int SV_TAG_NOMODEL = 3;          // modelindex outside 1 .. MAX_MODELS - 1
constexpr int SV_TAG_NOTAG = 4;            // the first link's model has no such tag
constexpr int SV_TAG_RUNAWAY = 5;          // the chain goes on past SV_MAX_ATTACHMENT_LINKS
constexpr int SV_MAX_ATTACHMENT_LINKS = 256;

// The model-to-world transform of an entity (scale 0 counts as 1); as a view
// model, from its eye (view_ofs z) and v_angle, scaled by cl_viewmodel_scale.
void SV_GetEntityMatrix(prvm_prog_t *prog, prvm_edict_t *ent, mat4_t *out, bool viewmatrix);
// The world transform of tag tagindex (1-based, 0 the entity's origin) of the
// entity, following tag_entity links up the attachment chain; out is the
// identity for every code but SV_TAG_OK and SV_TAG_RUNAWAY.
int SV_GetTagMatrix(prvm_prog_t *prog, mat4_t *out, prvm_edict_t *ent, int tagindex);

// Skeleton objects (numbers 1 .. PRVM_MAX_SKELETONS, 0 none) and their bones (from 1).
void VM_SV_skel_create(prvm_prog_t *prog);
void VM_SV_skel_build(prvm_prog_t *prog);
void VM_SV_skel_get_numbones(prvm_prog_t *prog);
void VM_SV_skel_get_bonename(prvm_prog_t *prog);
void VM_SV_skel_get_boneparent(prvm_prog_t *prog);
void VM_SV_skel_find_bone(prvm_prog_t *prog);
void VM_SV_skel_get_bonerel(prvm_prog_t *prog);
void VM_SV_skel_get_boneabs(prvm_prog_t *prog);
void VM_SV_skel_set_bone(prvm_prog_t *prog);
void VM_SV_skel_mul_bone(prvm_prog_t *prog);
void VM_SV_skel_mul_bones(prvm_prog_t *prog);
void VM_SV_skel_copybones(prvm_prog_t *prog);
void VM_SV_skel_delete(prvm_prog_t *prog);
// Frame groups of a model (from 0).
void VM_SV_frameforname(prvm_prog_t *prog);
void VM_SV_frameduration(prvm_prog_t *prog);
// Attachments and tags.
void VM_SV_setattachment(prvm_prog_t *prog);
void VM_SV_gettagindex(prvm_prog_t *prog);
void VM_SV_gettaginfo(prvm_prog_t *prog);
