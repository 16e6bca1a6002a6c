// r_sky.h - the sky box. No sky is drawn yet: only its name is kept.
#pragma once
#include <cstddef>

struct cvar_t;

constexpr std::size_t R_SKYNAME_SIZE = 64;

// The sky flags of one scene, cleared by R_Sky_BeginFrame and filled by the
// drawing of sky surfaces.
struct sky_state_t {
    int active = 0;                        // the sky is drawn this scene
    int masked = 0;                        // at least one sky surface was drawn
    int scissor[4] = {};                   // x, y, width, height in window pixels; width 0: none
};

extern sky_state_t r_sky_state;
extern char r_skyname[R_SKYNAME_SIZE];     // the sky box of the level; empty: none
extern cvar_t r_sky;
extern cvar_t r_skyscroll1;
extern cvar_t r_skyscroll2;
extern cvar_t r_sky_scissor;

// Registers the sky's variables and the module "R_Sky".
void R_Sky_Init();
// Names the sky box (cut to 63 characters); an empty name unloads it.
void R_Sky_SetName(const char *name);
void R_SkyBox_Unload();
// Starts a scene's sky: no sky is drawn yet, so it only clears the flags.
void R_Sky_BeginFrame();
// Draws the sky behind the masked sky surfaces; nothing yet.
void R_Sky_Draw();
