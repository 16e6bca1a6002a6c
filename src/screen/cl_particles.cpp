// cl_particles.cpp - the particle system's client services, recording what
// they are asked until particles are drawn.
#include "screen/cl_particles.h"

#include <algorithm>

#include "client/client.h"
#include "core/common.h"
#include "net/netconn.h"

constinit cl_particlecall_t cl_particle_last_effect = {};
constinit cl_particlecall_t cl_particle_last_trail = {};

namespace {

void CL_RecordParticleCall(cl_particlecall_t *call, int effect, float count, const float a[3], const float b[3],
                           const float velmins[3], const float velmaxs[3], const render_entity_t *ent)
{
    call->effect = effect;
    call->count = count;
    std::copy_n(a, 3, call->start);
    std::copy_n(b, 3, call->end);
    std::copy_n(velmins, 3, call->velocity_min);
    std::copy_n(velmaxs, 3, call->velocity_max);
    call->entity = ent;
    call->calls++;
}

} // namespace

void CL_Particles_Init()
{
}

void CL_Particles_Shutdown()
{
}

void CL_ParticleEffect(int effect, float count, const float mins[3], const float maxs[3], const float velmins[3],
                       const float velmaxs[3], const render_entity_t *ent, int, bool, bool)
{
    CL_RecordParticleCall(&cl_particle_last_effect, effect, count, mins, maxs, velmins, velmaxs, ent);
}

void CL_ParticleTrail(int effect, float count, const float start[3], const float end[3], const float velmins[3],
                      const float velmaxs[3], const render_entity_t *ent, int, bool, bool, const float *,
                      const float *, float)
{
    CL_RecordParticleCall(&cl_particle_last_trail, effect, count, start, end, velmins, velmaxs, ent);
}

void CL_ParseParticleEffect()
{
    msgbuffer_t *m = &cl_netmessage;
    float origin[3];
    SZ_ReadVector(m, origin, cls.protocol);
    for (int i = 0; i < 3; i++)
        SZ_ReadChar(m);
    SZ_ReadByte(m);                        // count
    SZ_ReadByte(m);                        // colour
}
