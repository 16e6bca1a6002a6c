// cl_movement.h - movement prediction: the movement variables, the player
// physics the server also runs, and the replay of the moves the server has
// not yet answered.
#pragma once
#include "net/move_command.h"

struct cvar_t;
struct prvm_edict_t;

// Bits of moveflags.
constexpr int MOVEFLAG_KJWORLDACCEL = 1;       // the old air-acceleration quirk is off
constexpr int MOVEFLAG_NOGRAVITYONGROUND = 2;
constexpr int MOVEFLAG_GRAVITYUNAFFECTEDBYTICRATE = 4;   // gravity in two halves around the move
constexpr int MOVEFLAG_VALID = int(0x80000000u);

// The state of one predicted move.
struct movement_state_t {
    prvm_edict_t *self = nullptr;          // the entity traces ignore
    float origin[3] = {};
    float velocity[3] = {};
    float mins[3] = {};                    // the hull in use
    float maxs[3] = {};
    int onground = 0;
    int crouched = 0;
    int watertype = 0;                     // liquid supercontents at the feet
    int waterlevel = 0;                    // 0 dry, 1 feet, 2 waist, 3 head under
    float waterjumptime = 0;               // seconds left of a water jump
    move_command_t cmd;
};

extern cvar_t cl_movement_replay;
extern cvar_t cl_movement_minping;
extern cvar_t cl_movement_track_canjump;
extern cvar_t cl_movement_maxspeed;
extern cvar_t cl_movement_maxairspeed;
extern cvar_t cl_movement_stopspeed;
extern cvar_t cl_movement_friction;
extern cvar_t cl_movement_wallfriction;
extern cvar_t cl_movement_waterfriction;
extern cvar_t cl_movement_edgefriction;
extern cvar_t cl_movement_stepheight;
extern cvar_t cl_movement_accelerate;
extern cvar_t cl_movement_airaccelerate;
extern cvar_t cl_movement_wateraccelerate;
extern cvar_t cl_movement_jumpvelocity;
extern cvar_t cl_movement_airaccel_kj;
extern cvar_t cl_movement_airaccel_sideways_friction;

// Refreshes the movement variables after each server message: from the
// server's movement stats when it sends them, else the client's variables.
void CL_SetupMoveVars();
// Predicts the moves the server has not yet answered from the player's
// newest network position; recomputes only when a move went out or server
// state arrived.
void CL_ReplayPredictedMoves();
// Runs the physics of s->cmd on s: one step, two for a long move, none for
// a move too short to count.
void CL_PredictPlayerMoveStep(movement_state_t *s);
// One physics step of s->cmd.frametime seconds.
void CL_PlayerMovePhysics(movement_state_t *s);
// Frees s from solid by up to 1/8 unit, picks the hull and finds the ground
// and the water level.
void CL_UpdateMoveStatus(movement_state_t *s);
// Moves s along its velocity for the step's time, sliding along what it
// meets and stepping up stairs.
void CL_SlideMove(movement_state_t *s);
