// sv_phys.h - the server's physics: linking entities into the world and the
// physics frame.
#pragma once
#include "client/cl_collision.h"           // the solid and trace types, shared with the client's entities
#include "world/world_physics.h"           // MOVETYPE_PHYSICS

struct prvm_edict_t;

// Movement types of server entities (the movetype field, read as an integer).
constexpr int MOVETYPE_NONE = 0;
constexpr int MOVETYPE_WALK = 3;
constexpr int MOVETYPE_STEP = 4;
constexpr int MOVETYPE_FLY = 5;
constexpr int MOVETYPE_TOSS = 6;
constexpr int MOVETYPE_PUSH = 7;
constexpr int MOVETYPE_NOCLIP = 8;
constexpr int MOVETYPE_FLYMISSILE = 9;
constexpr int MOVETYPE_BOUNCE = 10;
constexpr int MOVETYPE_BOUNCEMISSILE = 11;
constexpr int MOVETYPE_FOLLOW = 12;
constexpr int MOVETYPE_FAKEPUSH = 13;
constexpr int MOVETYPE_FLY_WORLDONLY = 33;

// Bits of the flags field (read as an integer); FL_MONSTER lives with the
// solid types.
constexpr int FL_FLY = 1;
constexpr int FL_SWIM = 2;
constexpr int FL_NOTARGET = 128;
constexpr int FL_ITEM = 256;
constexpr int FL_ONGROUND = 512;           // rests on groundentity
constexpr int FL_PARTIALGROUND = 1024;     // not every corner on ground
constexpr int FL_WATERJUMP = 2048;

// Recomputes the entity's absolute box from its origin, box, model and
// rotation, refreshes its animation state and files it in the server world's
// area grid; nothing for the world or a free entity. Touches no trigger.
void SV_LinkEdict(prvm_edict_t *ent);

// One physics frame of sv.frametime: the program's StartFrame, the
// rigid-body world, the retouching force_retouch asks for, the players (their
// think functions around their movement), every other entity by its movement
// type, EndFrame, the entity count trimmed, and server time advanced.
void SV_PhysicsFrame();
// One frame of a non-player entity by its movement type.
void SV_Physics(prvm_edict_t *ent);
// The three per-frame steps of a player entity, each for current_client and
// nothing (the move command cleared, for the middle one) while it has not
// begun: PlayerPreThink after the server-driven move, the think and the
// movement by movement type, PlayerPostThink with the fixangle hand-over.
void SV_Physics_ClientEntity_PreThink(prvm_edict_t *ent);
void SV_Physics_ClientEntity(prvm_edict_t *ent);
void SV_Physics_ClientEntity_PostThink(prvm_edict_t *ent);
// Applies one received move command to current_client's entity: the move,
// PlayerPreThink, the movement by movement type and PlayerPostThink, with no
// think and no relinking of its own.
void SV_Physics_ClientEntity_NoThink();
// Runs the entity's think function while its nextthink falls within this
// frame; 1 when the entity still exists afterwards.
int SV_RunThink(prvm_edict_t *ent);
// Zeroes and reports non-finite velocity and origin components, drops a
// velocity too small to matter and limits the speed to sv_maxvelocity.
void SV_SanitizeVelocity(prvm_edict_t *ent);
// Places the entity rigidly relative to its aiment.
void SV_Physics_Follow(prvm_edict_t *ent);
