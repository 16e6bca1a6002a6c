// cl_tent.h - the messages that create short-lived or static things in the
// client world: temporary entities, started and static sounds, baselines,
// static entities, beams and sprite effects.
#pragma once

struct cl_entity_t;
struct cvar_t;
struct model_t;

extern cvar_t cl_sound_ric_gunshot;        // bit 1, bit 2: ricochet sounds after gunshots, quad gunshots

constexpr int CL_RIC_GUNSHOT = 0x1;        // cl_sound_ric_gunshot bits
constexpr int CL_RIC_GUNSHOTQUAD = 0x2;
inline constexpr float cl_novelocity[3] = {};

// What a point effect plays after its particles.
enum cl_tesound_t : int {
    TESOUND_NONE,
    TESOUND_RICOCHET,                      // always, or under bit ricochetbit of cl_sound_ric_gunshot
    TESOUND_EXPLOSION,
    TESOUND_WIZARDHIT,
    TESOUND_KNIGHTHIT,
};

struct cl_tepoint_t {
    float unstick;                         // radius moved out of solid; 0 none
    int effect;
    cl_tesound_t sound;
    int ricochetbit;                       // 0: ricochet sounds always
};

// Registers cl_sound_ric_gunshot.
void CL_TempEntities_Init();
// svc_temp_entity after its command byte: the type and its fields, then
// what the type starts (particles, sounds, lights, beams, sprite effects).
// An unknown type ends the game.
void CL_ParseTempEntity();
// A beam: 16-bit entity (32768 and up become 0), start, end; started with
// the model.
void CL_ParseBeam(model_t *model, int lightning);
// An explosion's palette range made to fit the palette: the start into
// 0..255, the length into 1..256 - start.
void CL_ClampExplosion2Colors(int *start, int *length);
// The effects a temporary entity makes once its fields are read; the
// client program's effect builtins make the same ones.
// Moves p out of solid within radius (nothing for a radius of 0).
void CL_TE_Unstick(float p[3], float radius);
// The particle effect at the point, count times, with no entity and colour.
void CL_TE_Effect(int effect, float count, const float p[3], const float velmin[3] = cl_novelocity,
                  const float velmax[3] = cl_novelocity);
// The explosion flash of radius 350 in the colour.
void CL_ExplosionLight(const float p[3], float red, float green, float blue);
// The point moved out of solid, the effect once, then its sound.
void CL_TE_PointAt(const cl_tepoint_t &t, float p[3]);
// The palette explosion: moved out by 10, the range made to fit the palette,
// particles, a flash in one of the range's colours and the explosion sound.
void CL_TE_Explosion2At(float p[3], int start, int length);
// A flash of the radius, lifetime and colour at p moved out by 4.
void CL_TE_CustomFlashAt(float p[3], float radius, float lifetime, const float color[3]);
// svc_sound (large false) or svc_sound2 (large true): offered to the client
// program, else started through the sound system.
void CL_ParseStartSoundPacket(bool large);
// svc_spawnstaticsound, or its large form: a looped sound at a point.
void CL_ParseStaticSound(bool large);
// An entity baseline into ent's three states.
void CL_ParseBaseline(cl_entity_t *ent, bool large);
// A baseline into the next static entity, which is drawn when it has a model.
void CL_ParseStatic(bool large);
// svc_effect (large false) or svc_effect2: origin, model, start frame, frame
// count and rate of a sprite effect, which it starts.
void CL_ParseEffect(bool large);
