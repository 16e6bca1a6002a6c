// image_helpers.h - small pixel operations the loaders, uploads and
// screenshots share. Pixels are B, G, R, A bytes, rows top to bottom, and the
// output may be the input unless said otherwise.
#pragma once

// Copies with flips and a transpose, remapping components: output component c
// is input component indices[c], or the low 8 bits of a negative index.
void Image_CopyRemap(unsigned char *outpixels, const unsigned char *inpixels, int width, int height, bool flipx,
                     bool flipy, bool flipdiagonal, int numoutputcomponents, int numinputcomponents,
                     const int *outputinputcomponentindices);
// Each output pixel is the 32-bit palette entry of its index.
void Image_PaletteToBGRA(const unsigned char *in, unsigned char *out, int pixels, const unsigned int *pal);
// Blue, green and red through the sRGB-to-linear table; alpha copied.
void Image_SRGBToLinear(unsigned char *outpixels, const unsigned char *inpixels, int numpixels);
// Lightmap pixels from linear (twice the range) to sRGB at half scale; alpha copied.
void Image_LightmapToSRGB(unsigned char *outpixels, const unsigned char *inpixels, int numpixels);
// One 2:1 step toward the target size, in place allowed: both sides halve
// when both are above their targets, else the one that is.
void Image_MipReduce(const unsigned char *in, unsigned char *out, int *width, int *height, int *depth,
                     int destwidth, int destheight, int destdepth);
// Gives fully transparent pixels the alpha-weighted colour of their nearest
// visible neighbours (edges wrap); alpha stays 0. Returns the pixels changed.
int Image_FixTransparent(unsigned char *pixels, int width, int height);
