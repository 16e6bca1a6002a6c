// sv_phys_step.h - the falling part of stepping monsters.
#pragma once

struct prvm_edict_t;

// Gravity and the slide move while not on ground, and the landing.
void SV_Physics_Step(prvm_edict_t *ent);
