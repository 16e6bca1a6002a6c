// cl_particles.cpp - the particle system's client services, recording what
// they are asked until particles are drawn.
#include "screen/cl_particles.h"

#include <algorithm>
#include <strings.h>

#include "client/client.h"
#include "core/common.h"
#include "core/cvar.h"
#include "gfx/gl_textures.h"
#include "net/netconn.h"
#include "net/protocol.h"
#include "render/r_modules.h"
#include "render/r_skinframe.h"

// Answers the client's particle calls by storing their arguments instead of spawning anything.
// Effects, trails and boxes each have a record filled by CL_RecordParticleCall, and the classic
// shapes share one filled by CL_RecordShape; a new call overwrites the old record while its call
// count goes on rising. Beside that it registers the decal settings and holds the particle image,
// which a renderer module loads at start and forgets at shutdown. The classic particle message is
// read from the network buffer and its values are dropped.
constinit cl_particlecall_t cl_particle_last_effect = {};
constinit cl_particlecall_t cl_particle_last_trail = {};
constinit cl_particlecall_t cl_particle_last_box = {};
constinit cl_newparticle_t cl_particle_last_new = {};
constinit particle_t cl_particle_last_particle = {};
constinit int cl_particle_new_calls = 0;
constinit cl_particleshapecall_t cl_particle_last_shape = {};

namespace {

void CL_RecordParticleCall(cl_particlecall_t *call, int effect, float count, const float a[3], const float b[3],
                           const float velmins[3], const float velmaxs[3], const render_entity_t *ent,
                           int palettecolor, bool spawndlight, bool spawnparticles, const float *tintmins = nullptr,
                           const float *tintmaxs = nullptr, float fade = 1)
{
    // Saved first because the assignment below replaces the whole record. That assignment also
    // puts the tints back to 1, so a call without tints does not inherit those of the call before;
    // the vectors have to be copied after it for the same reason.
    const int calls = call->calls;
    *call = {.effect = effect, .count = count, .entity = ent, .palettecolor = palettecolor,
             .spawndlight = spawndlight, .spawnparticles = spawnparticles, .fade = fade, .calls = calls + 1};
    // Tints are four floats (RGBA) and may be null, which leaves them at 1.
    if (tintmins)
        std::copy_n(tintmins, 4, call->tintmins);
    if (tintmaxs)
        std::copy_n(tintmaxs, 4, call->tintmaxs);
    // Unlike the tints, these four vectors are read without a null test, so each must point to
    // three floats. For a trail, a and b are its start and end; otherwise they are the corners of
    // the box.
    std::copy_n(a, 3, call->start);
    std::copy_n(b, 3, call->end);
    std::copy_n(velmins, 3, call->velocity_min);
    std::copy_n(velmaxs, 3, call->velocity_max);
}

// Records a shape call; the vectors that the shape has not are null.
void CL_RecordShape(cl_particleshape_t shape, const float *mins, const float *maxs, const float *velocity,
                    cl_particleshapecall_t fields)
{
    // fields is a by-value copy in which the caller has set only what its shape uses; the rest is
    // at its defaults.
    fields.shape = shape;
    // One count for all shapes together: a cube followed by an explosion leaves 2 more than
    // before, and only the explosion's arguments.
    fields.calls = cl_particle_last_shape.calls + 1;
    // Pairs each source with its destination; a null source leaves that vector at zero.
    for (const auto &[from, to] : {std::pair{mins, fields.mins}, {maxs, fields.maxs}, {velocity, fields.velocity}})
        if (from)
            std::copy_n(from, 3, to);
    cl_particle_last_shape = fields;
}

} // namespace

namespace {

// Null until the module's start function has run, and again after its shutdown, so users must test
// it.
skin_frame_t *cl_particle_atlas = nullptr;

void R_Particles_Start()
{
    cl_particle_atlas = R_SkinFrame_LoadFromImageFiles("particles/particlefont.tga", TEXF_ALPHA, false);
}

void R_Particles_Shutdown()
{
    // Only the pointer is dropped and nothing is freed here. Without this, CL_Particles_DecalAtlas
    // would go on handing out the frame after the renderer had stopped.
    cl_particle_atlas = nullptr;
}

} // namespace

void R_Particles_Init()
{
    // Only the start and shutdown hooks are used. Registering does not load the image itself; that
    // is the work of R_Particles_Start.
    R_RegisterModule("R_Particles", R_Particles_Start, R_Particles_Shutdown, nullptr, nullptr, nullptr);
}

const skin_frame_t *CL_Particles_DecalAtlas()
{
    // Ask again for each use rather than keeping the result, since a renderer restart can change
    // it.
    return cl_particle_atlas;
}

constinit cvar_t cl_decals_newsystem = {CVAR_SAVE, "cl_decals_newsystem", "1", "enables new advanced decal system"};
constinit cvar_t cl_decals_visculling = {CVAR_SAVE, "cl_decals_visculling", "1",
    "perform a very cheap check if each decal is visible before drawing"};
constinit cvar_t cl_decals_time = {CVAR_SAVE, "cl_decals_time", "20", "how long before decals start to fade away"};
constinit cvar_t cl_decals_fadetime = {CVAR_SAVE, "cl_decals_fadetime", "1", "how long decals take to fade away"};
constinit cvar_t cl_decals_bias = {CVAR_SAVE, "cl_decals_bias", "0.125",
    "distance to bias decals from surface to prevent depth fighting"};
constinit cvar_t cl_decals_max = {CVAR_SAVE, "cl_decals_max", "4096",
    "maximum number of decals allowed to exist in the world at once"};
constinit cvar_t cl_decals_models = {CVAR_SAVE, "cl_decals_models", "0",
    "enables decals on animated models (if newsystem is also 1)"};
constinit cvar_t cl_decals_newsystem_intensitymultiplier = {CVAR_SAVE, "cl_decals_newsystem_intensitymultiplier", "2",
    "boosts intensity of decals (because the distance fade can make them hard to see otherwise)"};

void CL_Particles_Init()
{
    // A decal setting added above must also be listed here, or it is never registered.
    for (cvar_t *v : {&cl_decals_newsystem, &cl_decals_visculling, &cl_decals_time, &cl_decals_fadetime,
                      &cl_decals_bias, &cl_decals_max, &cl_decals_models, &cl_decals_newsystem_intensitymultiplier})
        Cvar_RegisterVariable(v);
}

void R_DrawDecals()
{
}

void R_DrawParticles()
{
}

void CL_Particles_Shutdown()
{
}

int CL_ParticleEffectIndexForName(const char *name)
{
    // Starts at 1 because 0 is the answer for an unknown name, so entry 0 of the table can never
    // be found. Case is ignored, and if a name appeared twice the lower number would win.
    for (std::size_t i = 1; i < std::size(protocol_builtin_effects); i++)
        if (!strcasecmp(protocol_builtin_effects[i], name))
            return int(i);
    return 0;
}

void CL_ParticleEffect(int effect, float count, const float mins[3], const float maxs[3], const float velmins[3],
                       const float velmaxs[3], const render_entity_t *ent, int palettecolor, bool spawndlight,
                       bool spawnparticles)
{
    // Passes no tints or fade, so the record shows tints of 1 and a fade of 1.
    CL_RecordParticleCall(&cl_particle_last_effect, effect, count, mins, maxs, velmins, velmaxs, ent, palettecolor,
                          spawndlight, spawnparticles);
}

void CL_ParticleTrail(int effect, float count, const float start[3], const float end[3], const float velmins[3],
                      const float velmaxs[3], const render_entity_t *ent, int palettecolor, bool spawndlight,
                      bool spawnparticles, const float *tintmins, const float *tintmaxs, float fade)
{
    // Null tints are allowed. The entity is kept as a bare pointer, so the record does not keep it
    // alive.
    CL_RecordParticleCall(&cl_particle_last_trail, effect, count, start, end, velmins, velmaxs, ent, palettecolor,
                          spawndlight, spawnparticles, tintmins, tintmaxs, fade);
}

void CL_ParticleBox(int effect, float count, const float mins[3], const float maxs[3], const float velmins[3],
                    const float velmaxs[3], const render_entity_t *ent, int palettecolor, bool spawndlight,
                    bool spawnparticles, const float *tintmins, const float *tintmaxs, float fade)
{
    // Kept apart from cl_particle_last_effect although both describe a box, so each call count
    // covers only its own function.
    CL_RecordParticleCall(&cl_particle_last_box, effect, count, mins, maxs, velmins, velmaxs, ent, palettecolor,
                          spawndlight, spawnparticles, tintmins, tintmaxs, fade);
}

particle_t *CL_NewParticle(const cl_newparticle_t &parameters)
{
    // A plain copy of the structure: tint is copied as a pointer, not the colours behind it.
    cl_particle_last_new = parameters;
    cl_particle_new_calls++;
    // The whole record is replaced, so a delayedspawn that an earlier caller wrote goes back to 0.
    cl_particle_last_particle = {.typeindex = parameters.typeindex};
    std::copy_n(parameters.origin, 3, cl_particle_last_particle.org);
    // Never null, and the same address every time. A caller may write further fields through it,
    // but the next call overwrites them, so the pointer must not be kept as if it were a particle
    // of its own.
    return &cl_particle_last_particle;
}

void CL_EntityParticles(const render_entity_t *ent)
{
    // A shape with no vectors: mins, maxs and velocity stay zero and the entity alone says where
    // it is.
    CL_RecordShape(PARTICLESHAPE_ENTITY, nullptr, nullptr, nullptr, {.entity = ent});
}

void CL_ParticleExplosion(const float org[3])
{
    // The point goes in as mins; maxs stays zero, so the two do not form a box.
    CL_RecordShape(PARTICLESHAPE_EXPLOSION, org, nullptr, nullptr, {});
}

void CL_ParticleExplosion2(const float org[3], int colorstart, int colorlength)
{
    // With colorstart 100 and colorlength 8, the record holds 100 and 8, which stand for palette
    // colours 100..107.
    CL_RecordShape(PARTICLESHAPE_EXPLOSION2, org, nullptr, nullptr, {.color = colorstart, .colorlength = colorlength});
}

void CL_ParticleCube(const float mins[3], const float maxs[3], const float dir[3], int count, int colorbase,
                     int gravity, float randomvel)
{
    // The gravity flag is stored in kind, the field where rain keeps its type, so shape must be
    // looked at before kind.
    CL_RecordShape(PARTICLESHAPE_CUBE, mins, maxs, dir,
                   {.count = count, .color = colorbase, .kind = gravity, .randomvel = randomvel});
}

void CL_ParticleRain(const float mins[3], const float maxs[3], const float dir[3], int count, int colorbase,
                     int type)
{
    // randomvel is not given and stays 0, whatever the last cube used.
    CL_RecordShape(PARTICLESHAPE_RAIN, mins, maxs, dir, {.count = count, .color = colorbase, .kind = type});
}

// Nothing is kept, but every field still has to be read in order; otherwise the next message would
// be parsed from the middle of this one.
void CL_ParseParticleEffect()
{
    msgbuffer_t *m = &cl_netmessage;
    float origin[3];
    // The protocol is passed because the encoding of coordinates depends on it. The fields after
    // it do not vary: 3 direction bytes, 1 for the count and 1 for the colour, 5 in all.
    SZ_ReadVector(m, origin, cls.protocol);
    for (int i = 0; i < 3; i++)
        SZ_ReadChar(m);
    SZ_ReadByte(m);                        // count
    SZ_ReadByte(m);                        // colour
}
