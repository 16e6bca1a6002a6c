// r_sky.h - the sky box. No sky is drawn yet: only its name is kept.
#pragma once
#include <cstddef>

struct cvar_t;

constexpr std::size_t R_SKYNAME_SIZE = 64;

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
