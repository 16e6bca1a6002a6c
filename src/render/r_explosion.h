// r_explosion.h - explosion shells: up to 64 expanding, fading spheres of
// noise, their vertices optionally traced so that a shell flattens against
// walls, each drawn additively through the transparent queue.
#pragma once

struct cvar_t;

constexpr int MAX_EXPLOSIONS = 64;
constexpr int EXPLOSIONGRID = 8;
constexpr int EXPLOSIONVERTS = (EXPLOSIONGRID + 1) * (EXPLOSIONGRID + 1);
constexpr int EXPLOSIONTRIS = EXPLOSIONGRID * EXPLOSIONGRID * 2;

struct explosion_t {
    float starttime = 0;
    float endtime = 0;
    float time = 0;                        // of the last update
    float alpha = 0;                       // 0: the slot is free
    float fade = 0;                        // alpha lost per second
    float origin[3] = {};
    float vert[EXPLOSIONVERTS][3] = {};
    float vertvel[EXPLOSIONVERTS][3] = {};  // units per second
    int clipping = 0;                      // vertices are traced against the world
};

extern explosion_t r_explosions[MAX_EXPLOSIONS];
extern int r_numexplosions;                // one past the highest slot in use
extern cvar_t r_explosionclip;
extern cvar_t r_drawexplosions;

// Builds the shared sphere and registers the variables and the module "R_Explosions".
void R_Explosion_Init();
// Starts a shell at the point in the lowest free slot; none when all are
// busy or the lifetime is 0.
void R_Explosion_Spawn(const float origin[3]);
// Ages and moves the live shells and queues each for drawing.
void R_Explosion_MoveAndQueue();
// The shared sphere's unit vertex, for measuring shells.
const float *R_Explosion_UnitVertex(int vertex);
// The noise factor of a vertex the last spawn drew (0.5 .. 1.5).
float R_Explosion_NoiseFactor(int vertex);
