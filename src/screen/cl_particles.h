// cl_particles.h - the particle system's services to the client. No particle
// is spawned yet: the effect calls record their arguments, and the classic
// particle message is read and dropped.
#pragma once

struct render_entity_t;

// The arguments of the latest effect call, and how many calls there were.
struct cl_particlecall_t {
    int effect = 0;
    float count = 0;
    float start[3] = {};                   // box minimum, or trail start
    float end[3] = {};                     // box maximum, or trail end
    float velocity_min[3] = {};
    float velocity_max[3] = {};
    const render_entity_t *entity = nullptr;
    int calls = 0;
};
extern cl_particlecall_t cl_particle_last_effect;
extern cl_particlecall_t cl_particle_last_trail;

void CL_Particles_Init();
void CL_Particles_Shutdown();
// The effect numbered effect in the box, count times.
void CL_ParticleEffect(int effect, float count, const float mins[3], const float maxs[3], const float velmins[3],
                       const float velmaxs[3], const render_entity_t *ent, int palettecolor, bool spawndlight,
                       bool spawnparticles);
// The effect along the line from start to end.
void CL_ParticleTrail(int effect, float count, const float start[3], const float end[3], const float velmins[3],
                      const float velmaxs[3], const render_entity_t *ent, int palettecolor, bool spawndlight,
                      bool spawnparticles, const float *tintmins, const float *tintmaxs, float fade);
// svc_particle: origin, direction, count and colour.
void CL_ParseParticleEffect();
