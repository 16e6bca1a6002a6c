// noise.h - value noise for procedural textures and vertex deformation. Every
// value comes from the C library's rand, so results follow its seed.
#pragma once

// Square greyscale noise by midpoint displacement, rescaled to 0-255. size
// and startgrid must be powers of two; otherwise a message and the output
// is left as it was. The grid used is at most size.
void fractalnoise(unsigned char *noise, int size, int startgrid);
// The same levels worked in the image's own bytes, wrapping, not rescaled.
void fractalnoise_inplace(unsigned char *noise, int size, int startgrid);
// A smooth value in -1..1 at a point of a 256-periodic lattice, linearly
// blended between its 16 corners. The tables are made at the first call.
float valuenoise4d(float x, float y, float z, float w);
