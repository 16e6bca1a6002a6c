// r_sky.h - the sky box. No sky is drawn yet: only its name is kept.
#pragma once
#include <cstddef>

constexpr std::size_t R_SKYNAME_SIZE = 64;

extern char r_skyname[R_SKYNAME_SIZE];     // the sky box of the level; empty: none

// Names the sky box (cut to 63 characters); an empty name unloads it.
void R_Sky_SetName(const char *name);
void R_SkyBox_Unload();
