// clvm_cmds_skel.h - the client VM's skeleton, frame-group, tag and
// attachment builtins, over the skeleton code the server shares.
#pragma once

// Declares the skeleton, frame, attachment and tag builtins with one common signature: each takes
// the program alone, through which arguments and results pass.
struct prvm_prog_t;

void VM_CL_skel_create(prvm_prog_t *prog);
void VM_CL_skel_build(prvm_prog_t *prog);
void VM_CL_skel_get_numbones(prvm_prog_t *prog);
void VM_CL_skel_get_bonename(prvm_prog_t *prog);
void VM_CL_skel_get_boneparent(prvm_prog_t *prog);
void VM_CL_skel_find_bone(prvm_prog_t *prog);
void VM_CL_skel_get_bonerel(prvm_prog_t *prog);
void VM_CL_skel_get_boneabs(prvm_prog_t *prog);
void VM_CL_skel_set_bone(prvm_prog_t *prog);
void VM_CL_skel_mul_bone(prvm_prog_t *prog);
void VM_CL_skel_mul_bones(prvm_prog_t *prog);
void VM_CL_skel_copybones(prvm_prog_t *prog);
void VM_CL_skel_delete(prvm_prog_t *prog);
// From here on the builtins work on models and entities, so their definitions hand the client's
// host table to the shared code.
void VM_CL_frameforname(prvm_prog_t *prog);
void VM_CL_frameduration(prvm_prog_t *prog);
void VM_CL_setattachment(prvm_prog_t *prog);
void VM_CL_gettagindex(prvm_prog_t *prog);
void VM_CL_gettaginfo(prvm_prog_t *prog);
