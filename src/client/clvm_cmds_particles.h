// clvm_cmds_particles.h - the client program's particle spawner: single
// particles with every parameter under the program's control, named
// parameter sets ("themes") that outlive levels and programs, and box
// particles.
#pragma once
#include <cstdint>

struct mempool_t;
struct prvm_prog_t;

// One saved parameter set, with the global each field maps to.
struct vm_particle_theme_t {
    std::uint16_t typeindex = 0;
    int initialized = 0;
    int blendmode = 0;
    int orientation = 0;
    int color1 = 0;
    int color2 = 0;
    int tex = 0;
    float size = 0;
    float sizeincrease = 0;
    float alpha = 0;
    float alphafade = 0;
    float gravity = 0;
    float bounce = 0;
    float airfriction = 0;
    float liquidfriction = 0;
    float originjitter = 0;
    float velocityjitter = 0;
    int qualityreduction = 0;
    float lifetime = 0;
    float stretch = 0;
    int staincolor1 = 0;
    int staincolor2 = 0;
    int staintex = 0;
    float stainalpha = 0;
    float stainsize = 0;
    float delayspawn = 0;
    float delaycollision = 0;
    float angle = 0;
    float spin = 0;
};

// The program's spawner; made by the first InitParticleSpawner.
struct vm_particle_spawner_t {
    mempool_t *pool = nullptr;
    int initialized = 0;
    int verified = 0;
    vm_particle_theme_t *themes = nullptr;
    int max_themes = 0;
};

extern vm_particle_spawner_t vmpartspawner;


void VM_CL_InitParticleSpawner(prvm_prog_t *prog);
void VM_CL_ResetParticle(prvm_prog_t *prog);
void VM_CL_ParticleTheme(prvm_prog_t *prog);
void VM_CL_ParticleThemeSave(prvm_prog_t *prog);
void VM_CL_ParticleThemeFree(prvm_prog_t *prog);
void VM_CL_SpawnParticle(prvm_prog_t *prog);
void VM_CL_SpawnParticle2(prvm_prog_t *prog);
void VM_CL_boxparticles(prvm_prog_t *prog);
