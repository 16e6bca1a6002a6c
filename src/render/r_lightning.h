// r_lightning.h - lightning beams drawn as polygons of the particle mesh.
#pragma once

// Registers the module "R_LightningBeams".
void R_LightningBeams_Init();

// Appends one quad from start to end to the particle mesh for this frame;
// nothing while that mesh is released.
void R_LightningBeam_Add(const float start[3], const float end[3]);
