// image.h - image files into B, G, R, A pixels, and the small pixel operations
// the loaders share. Today the only format read is TGA.
#pragma once
#include <cstddef>

extern int image_width;                    // size of the image decoded last
extern int image_height;

// Loads the image of the base name (any image extension dropped) into a new
// block of the temporary pool, rows top to bottom, or none; sets image_width
// and image_height. Today only "<name>.tga" is tried.
unsigned char *loadimagepixelsrgba(const char *filename, bool complain, bool allowfixtrans, bool convertsrgb,
                                   int *miplevel);
// Decodes a TGA file into a new block of the temporary pool, or none.
unsigned char *LoadTGA_BGRA(const unsigned char *f, std::size_t filesize);

// Each output pixel is the 32-bit palette entry of its index.
void Image_PaletteToBGRA(const unsigned char *in, unsigned char *out, int pixels, const unsigned int *pal);
// Copies the name, dropping a final ".tga", ".pcx", ".lmp", ".png", ".jpg" or ".wal".
// The fixtrans command; no image writer exists yet, so today it only says so.
void Image_FixTrans_f();
void Image_StripImageExtension(const char *in, char *out, std::size_t size_out);
// Lightmap pixels from linear (twice the range) to sRGB at half scale; alpha copied.
void Image_LightmapToSRGB(unsigned char *outpixels, const unsigned char *inpixels, int numpixels);
// The header of a WAL texture; any output may be null. A file shorter than the
// header gives "LoadWAL: invalid WAL file\n", 16 x 16 and zeros, and false.
bool LoadWAL_Metadata(const unsigned char *f, std::size_t filesize, int *retwidth, int *retheight, int *retflags,
                      int *retvalue, int *retcontents, char *retanimname32c);
