// cl_tent.h - the messages that create short-lived or static things in the
// client world: temporary entities, started and static sounds, baselines,
// static entities, beams and sprite effects. Today the temporary entities,
// beams and sprite effects are read and start nothing.
#pragma once

struct cl_entity_t;
// svc_temp_entity after its command byte: the type and its fields. An
// unknown type ends the game.
void CL_ParseTempEntity();
// A beam: 16-bit entity (32768 and up become 0), start, end.
void CL_ParseBeam();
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
// count and rate of a sprite effect.
void CL_ParseEffect(bool large);
