// r_builtintextures.h - the renderer's built-in textures, made in its main
// texture pool at every start.
#pragma once

// The "normalcube" texel of a face (0..5: +X, -X, +Y, -Y, +Z, -Z) at column
// x and row y of a side of 64, as B, G, R, A.
void R_BuiltinTextures_NormalCubeTexel(int face, int x, int y, unsigned char out[4]);
// Makes the seven textures; the two cubes only where the device has cube maps.
void R_BuiltinTextures_Make();
// Forgets every built-in and on-demand handle of the main pool (not freeing).
void R_BuiltinTextures_Forget();
