// clvm_cmds_effects.h - the client program's temporary effects (the same
// particles, flashes, beams and sounds a server's temporary entities make),
// sounds at a point and entity copies.
#pragma once

// Declares the effect builtins with one shared shape: a single prvm_prog_t pointer in, nothing
// returned. Whatever a script call passes or gets back therefore has to travel through the program
// object and not through C++ arguments, so a changed argument list does not show up in these
// prototypes. The struct is only named here, which is enough for pointers and spares including
// files the VM headers; code that looks inside the program must include those itself.
struct prvm_prog_t;

void VM_CL_copyentity(prvm_prog_t *prog);
void VM_CL_effect(prvm_prog_t *prog);
void VM_CL_te_blood(prvm_prog_t *prog);
void VM_CL_te_bloodshower(prvm_prog_t *prog);
void VM_CL_te_explosionrgb(prvm_prog_t *prog);
void VM_CL_te_particlecube(prvm_prog_t *prog);
void VM_CL_te_particlerain(prvm_prog_t *prog);
void VM_CL_te_particlesnow(prvm_prog_t *prog);
void VM_CL_te_spark(prvm_prog_t *prog);
void VM_CL_te_gunshotquad(prvm_prog_t *prog);
void VM_CL_te_spikequad(prvm_prog_t *prog);
void VM_CL_te_superspikequad(prvm_prog_t *prog);
void VM_CL_te_explosionquad(prvm_prog_t *prog);
void VM_CL_te_smallflash(prvm_prog_t *prog);
void VM_CL_te_customflash(prvm_prog_t *prog);
void VM_CL_te_gunshot(prvm_prog_t *prog);
void VM_CL_te_spike(prvm_prog_t *prog);
void VM_CL_te_superspike(prvm_prog_t *prog);
void VM_CL_te_explosion(prvm_prog_t *prog);
void VM_CL_te_tarexplosion(prvm_prog_t *prog);
void VM_CL_te_wizspike(prvm_prog_t *prog);
void VM_CL_te_knightspike(prvm_prog_t *prog);
void VM_CL_te_lavasplash(prvm_prog_t *prog);
void VM_CL_te_teleport(prvm_prog_t *prog);
void VM_CL_te_explosion2(prvm_prog_t *prog);
void VM_CL_te_lightning1(prvm_prog_t *prog);
void VM_CL_te_lightning2(prvm_prog_t *prog);
void VM_CL_te_lightning3(prvm_prog_t *prog);
void VM_CL_te_beam(prvm_prog_t *prog);
void VM_CL_te_plasmaburn(prvm_prog_t *prog);
void VM_CL_te_flamejet(prvm_prog_t *prog);
void VM_CL_pointsound(prvm_prog_t *prog);
