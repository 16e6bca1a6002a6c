// r_maptextures.h - console commands that list the current map's textures and
// swap their images for testing.
#pragma once

// r_replacemaptexture <pattern> [new]: every map texture matching the pattern
// shows the image of new, or its own again without new; single player only.
void R_MapTextures_Replace_f();
// r_listmaptextures: the current map's texture names.
void R_MapTextures_List_f();
