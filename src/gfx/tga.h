// tga.h - TGA files: the reader of types 1, 2, 3, 9, 10 and 11, and the two
// uncompressed true-colour writers.
#pragma once
#include <cstddef>

// Decodes a TGA file into B, G, R, A pixels in a new zeroed block of the
// temporary pool, rows top to bottom, or none after a message; sets
// image_width and image_height. Short or corrupt pixel data leaves the rest
// of the image zero. miplevel is not used.
unsigned char *LoadTGA(const unsigned char *f, std::size_t filesize, int *miplevel);
// Writes B, G, R, A pixels (rows top to bottom) as a bottom-up TGA: 32 bits
// when some alpha is below 255, else 24. False when the write failed.
bool Image_SaveTGA(const char *filename, int width, int height, const unsigned char *data);
// Writes B, G, R pixels whose rows already run bottom to top, as they are.
bool Image_SaveTGA24(const char *filename, int width, int height, const unsigned char *data);
