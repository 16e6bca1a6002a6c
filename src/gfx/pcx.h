// pcx.h - 8-bit run-length PCX files: as B, G, R, A images and as indices.
#pragma once
#include <cstddef>

// Decodes a PCX file into opaque B, G, R, A pixels through its own palette,
// in a new zeroed block of the temporary pool, or none after "Bad pcx file\n";
// sets image_width and image_height. Data ending early leaves index 0.
// miplevel is not used.
unsigned char *LoadPCX(const unsigned char *f, std::size_t filesize, int *miplevel);
// The indices of a PCX file of at most 4096 x 4096 into outwidth x outheight
// bytes: pixels beyond the output are dropped, output beyond the image is 0.
// False for a bad header or pixel data that breaks off inside a row.
bool LoadPCX_Indices(const unsigned char *f, std::size_t filesize, unsigned char *pixels, int outwidth,
                     int outheight);
