// sv_touch.h - touch calls of the server's entities (triggers overlapping a
// linked entity, and one entity touching another) and the pitch sign of a
// server entity's model.
#pragma once

struct prvm_edict_t;
struct prvm_prog_t;

// -1 when the entity's model is a mesh model or, without a model, when its
// pflags or (in the edition that marks them so) its effects ask for a
// reversed pitch; else 1.
int SV_GetPitchSign(prvm_prog_t *prog, prvm_edict_t *ent);
// Runs the touch function of every trigger whose box overlaps the linked
// entity's box; nothing for the world, a free entity or one that is not solid.
void SV_TouchTriggers(prvm_edict_t *ent);
// Runs the toucher's touch function with self, other, time and a neutral
// trace result set; self and other are not restored.
void SV_CallTouchFunction(prvm_edict_t *toucher, prvm_edict_t *other);
