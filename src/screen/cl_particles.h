// cl_particles.h - the particle system's services to the client. No particle
// is spawned yet: the effect calls record their arguments, and the classic
// particle message is read and dropped.
#pragma once

struct cvar_t;
struct render_entity_t;
struct skin_frame_t;

// Effect numbers of the built-in table that the client starts by number.
constexpr int EFFECT_TE_GUNSHOT = 1;
constexpr int EFFECT_EF_FLAME = 16;
constexpr int EFFECT_TE_BLOOD = 17;
constexpr int EFFECT_EF_STARDUST = 24;
constexpr int EFFECT_TR_ROCKET = 25;
constexpr int EFFECT_TR_GRENADE = 26;
constexpr int EFFECT_TR_BLOOD = 27;
constexpr int EFFECT_TR_WIZSPIKE = 28;
constexpr int EFFECT_TR_SLIGHTBLOOD = 29;
constexpr int EFFECT_TR_KNIGHTSPIKE = 30;
constexpr int EFFECT_TR_VORESPIKE = 31;
constexpr int EFFECT_TR_RUVENDPLASMA = 33;
constexpr int EFFECT_TR_GLOWTRAIL = 34;

// A particle record; none is spawned yet, so the level's array stays empty.
struct particle_t {
    int typeindex = 0;
    float org[3] = {};
    double delayedspawn = 0;               // client time it appears; 0 at once
};

// Everything one particle is made with.
struct cl_newparticle_t {
    float sortorigin[3] = {};
    float origin[3] = {};
    float velocity[3] = {};
    unsigned short typeindex = 0;
    int color1 = 0, color2 = 0;            // 0xRRGGBB
    int tex = 0;
    float size = 0, sizeincrease = 0;
    float alpha = 0, alphafade = 0;        // 0..256 scale
    float gravity = 0, bounce = 0, airfriction = 0, liquidfriction = 0;
    float originjitter = 0, velocityjitter = 0;
    bool qualityreduction = false;
    float lifetime = 0, stretch = 0;
    int blendmode = 0, orientation = 0;
    int staincolor1 = 0, staincolor2 = 0, staintex = 0;
    float stainalpha = 0, stainsize = 0;
    float angle = 0, spin = 0;
    const float *tint = nullptr;           // none: untinted
};
// A classic decal record; none is made yet.
struct cl_decal_t {
    int typeindex = 0;
    float org[3] = {};
};

// The arguments of the latest effect call, and how many calls there were.
struct cl_particlecall_t {
    int effect = 0;
    float count = 0;
    float start[3] = {};                   // box minimum, or trail start
    float end[3] = {};                     // box maximum, or trail end
    float velocity_min[3] = {};
    float velocity_max[3] = {};
    const render_entity_t *entity = nullptr;
    int palettecolor = 0;
    bool spawndlight = false;
    bool spawnparticles = false;
    float tintmins[4] = {1, 1, 1, 1};      // trails and boxes
    float tintmaxs[4] = {1, 1, 1, 1};
    float fade = 1;
    int calls = 0;
};
extern cl_particlecall_t cl_particle_last_effect;
extern cl_particlecall_t cl_particle_last_trail;
extern cl_particlecall_t cl_particle_last_box;
// The latest particle made, and how many were.
extern cl_newparticle_t cl_particle_last_new;
extern particle_t cl_particle_last_particle;
extern int cl_particle_new_calls;

// The classic shapes, recorded alike: the latest call of any shape.
enum cl_particleshape_t : int {
    PARTICLESHAPE_NONE,
    PARTICLESHAPE_ENTITY,
    PARTICLESHAPE_EXPLOSION,
    PARTICLESHAPE_EXPLOSION2,
    PARTICLESHAPE_CUBE,
    PARTICLESHAPE_RAIN,
};
struct cl_particleshapecall_t {
    cl_particleshape_t shape = PARTICLESHAPE_NONE;
    float mins[3] = {};                    // the point of an explosion
    float maxs[3] = {};
    float velocity[3] = {};
    int count = 0;
    int color = 0;                         // explosion 2: first palette colour
    int colorlength = 0;                   // explosion 2
    int kind = 0;                          // cube: gravity flag; rain: 0 rain, 1 snow
    float randomvel = 0;                   // cube
    const render_entity_t *entity = nullptr;
    int calls = 0;
};
extern cl_particleshapecall_t cl_particle_last_shape;

extern cvar_t cl_decals_newsystem;         // decals stick to the surfaces and models they hit
extern cvar_t cl_decals_visculling;
extern cvar_t cl_decals_time;              // seconds before a decal starts to fade
extern cvar_t cl_decals_fadetime;
extern cvar_t cl_decals_bias;              // how far marks sit off their surface
extern cvar_t cl_decals_max;               // decals of older splats die
extern cvar_t cl_decals_models;            // marks on models other than maps
extern cvar_t cl_decals_newsystem_intensitymultiplier;

// The skin frame whose base texture holds the particle and decal images, or
// none while the renderer is stopped or the image is missing.
const skin_frame_t *CL_Particles_DecalAtlas();

void CL_Particles_Init();
// Ages, culls and queues the classic decals; none are made yet.
void R_DrawDecals();
// Moves the frame's particles and queues them for drawing; none are spawned yet.
void R_DrawParticles();
// Registers the renderer module "R_Particles"; part of the renderer's start-up chain.
void R_Particles_Init();
void CL_Particles_Shutdown();
// The number of a built-in effect name, 0 when unknown.
int CL_ParticleEffectIndexForName(const char *name);
// The effect numbered effect in the box, count times.
void CL_ParticleEffect(int effect, float count, const float mins[3], const float maxs[3], const float velmins[3],
                       const float velmaxs[3], const render_entity_t *ent, int palettecolor, bool spawndlight,
                       bool spawnparticles);
// The effect along the line from start to end.
void CL_ParticleTrail(int effect, float count, const float start[3], const float end[3], const float velmins[3],
                      const float velmaxs[3], const render_entity_t *ent, int palettecolor, bool spawndlight,
                      bool spawnparticles, const float *tintmins, const float *tintmaxs, float fade);
// The effect in the box, tinted between tintmins and tintmaxs (RGBA) and faded.
void CL_ParticleBox(int effect, float count, const float mins[3], const float maxs[3], const float velmins[3],
                    const float velmaxs[3], const render_entity_t *ent, int palettecolor, bool spawndlight,
                    bool spawnparticles, const float *tintmins, const float *tintmaxs, float fade);
// One particle; none when the particle limit is reached. Nothing draws
// particles yet, so the latest one is kept in cl_particle_last_particle.
particle_t *CL_NewParticle(const cl_newparticle_t &parameters);
// The field effect around an entity.
void CL_EntityParticles(const render_entity_t *ent);
void CL_ParticleExplosion(const float org[3]);
// An explosion in colours colorstart .. colorstart + colorlength - 1.
void CL_ParticleExplosion2(const float org[3], int colorstart, int colorlength);
void CL_ParticleCube(const float mins[3], const float maxs[3], const float dir[3], int count, int colorbase,
                     int gravity, float randomvel);
// type 0 rain, 1 snow.
void CL_ParticleRain(const float mins[3], const float maxs[3], const float dir[3], int count, int colorbase,
                     int type);
// svc_particle: origin, direction, count and colour.
void CL_ParseParticleEffect();
