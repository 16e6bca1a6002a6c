// clvm_cmds_particles.h - the client program's particle spawner: single
// particles with every parameter under the program's control, named
// parameter sets ("themes") that outlive levels and programs, and box
// particles.
#pragma once

struct prvm_prog_t;

void VM_CL_InitParticleSpawner(prvm_prog_t *prog);
void VM_CL_ResetParticle(prvm_prog_t *prog);
void VM_CL_ParticleTheme(prvm_prog_t *prog);
void VM_CL_ParticleThemeSave(prvm_prog_t *prog);
void VM_CL_ParticleThemeFree(prvm_prog_t *prog);
void VM_CL_SpawnParticle(prvm_prog_t *prog);
void VM_CL_SpawnParticle2(prvm_prog_t *prog);
void VM_CL_boxparticles(prvm_prog_t *prog);
