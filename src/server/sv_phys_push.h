// sv_phys_push.h - pushers: doors, lifts and platforms that carry and block.
#pragma once

struct prvm_edict_t;

// Moves the pusher for movetime seconds of its own clock; ltime advances
// unless the move is blocked or refused.
void SV_PushMove(prvm_edict_t *pusher, float movetime);
// One frame of a MOVETYPE_PUSH or MOVETYPE_FAKEPUSH entity.
void SV_Physics_Pusher(prvm_edict_t *ent);
