// cl_tent.h - the messages that create short-lived or static things in the
// client world: temporary entities, started and static sounds, baselines,
// static entities, beams and sprite effects.
#pragma once

struct cl_entity_t;
struct cvar_t;
struct model_t;

extern cvar_t cl_sound_ric_gunshot;        // bit 1, bit 2: ricochet sounds after gunshots, quad gunshots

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
