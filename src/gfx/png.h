// png.h - PNG images through libpng, which is bound at run time by name:
// without the library no PNG loads or saves, and the image loader goes on.
#pragma once
#include <cstddef>

// Binds libpng once; true when it is bound. Nothing unbinds it.
bool PNG_BindLibrary();
// Decodes a PNG file into B, G, R, A pixels in a new block of the temporary
// pool, rows top to bottom, or none after a message; sets image_width and
// image_height. Only 8 bits per channel are taken; miplevel is not used.
unsigned char *PNG_LoadImage(const unsigned char *raw, std::size_t filesize, int *miplevel);
// Writes B, G, R pixels, or B, G, R, A with hasalpha, whose rows run bottom
// to top, as an interlaced PNG; false without libpng or when writing failed.
bool PNG_SaveImage(const char *filename, int width, int height, bool hasalpha, const unsigned char *data);
