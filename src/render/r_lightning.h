// r_lightning.h - lightning beams drawn as three crossed, additive quads of
// the particle mesh, with a scrolling bolt image made in memory or taken
// from a material script.
#pragma once
#include <cstdint>

struct cvar_t;
struct texture_t;

constexpr int LIGHTNING_IMAGE_WIDTH = 128;     // along the beam
constexpr int LIGHTNING_IMAGE_HEIGHT = 64;     // across it
// Additive, blended, two-sided walls.
constexpr std::uint32_t LIGHTNING_MATERIALFLAGS = 0x11044;

extern cvar_t r_lightningbeam_thickness;
extern cvar_t r_lightningbeam_scroll;
extern cvar_t r_lightningbeam_repeatdistance;
extern cvar_t r_lightningbeam_color_red;
extern cvar_t r_lightningbeam_color_green;
extern cvar_t r_lightningbeam_color_blue;
extern cvar_t r_lightningbeam_zmbtexture;

// The two beam materials: the script's and the built-in one.
extern texture_t r_lightning_externaltexture;
extern texture_t r_lightning_builtintexture;

// Registers the variables and the module "R_LightningBeams".
void R_LightningBeams_Init();

// Appends the beam from start to end to the particle mesh for this frame,
// making its material first when needed; nothing while that mesh is released.
void R_LightningBeam_Add(const float start[3], const float end[3]);
// The bolt: a 128 x 64 B, G, R, A band whose centre wanders between rows 18
// and 46 by sixteen random control points, seamless from column 127 to 0.
void R_LightningBeam_MakeImage(unsigned char *out);
