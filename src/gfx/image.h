// image.h - the image loader: a base name searched under a table of file
// names and formats into B, G, R, A pixels, and the fixtrans command.
#pragma once
#include <cstddef>
#include <cstdint>

struct rtexture_t;
struct rtexturepool_t;

extern int image_width;                    // size of the image decoded last
extern int image_height;

// Loads the image of the base name (any image extension dropped) into a new
// block of the temporary pool, rows top to bottom, or none; sets image_width
// and image_height. A JPEG takes the blue of a "_alpha" companion as alpha.
// With miplevel, *miplevel is the picmip level asked for and, after, the one
// applied while decoding.
unsigned char *loadimagepixelsrgba(const char *filename, bool complain, bool allowfixtrans, bool convertsrgb,
                                   int *miplevel);
// The image file as a 2D texture of the pool named by the file name, B, G, R,
// A (sRGB with srgb), picmip by the flags; none when no file decodes.
rtexture_t *Image_LoadTexture(rtexturepool_t *pool, const char *filename, bool complain, std::uint32_t flags,
                              bool allowfixtrans, bool srgb);
// Copies the name, dropping a final ".tga", ".pcx", ".lmp", ".png", ".jpg" or ".wal".
void Image_StripImageExtension(const char *in, char *out, std::size_t size_out);
// The size a PNG or JPEG file claims in its header, read without decoding;
// false when the bytes are neither or the header is cut short.
bool Image_HeaderSize(const unsigned char *f, std::size_t filesize, int *width, int *height);
// The fixtrans command: repairs the transparent pixels of every image file
// matching the pattern into "fixtrans/<name>.tga".
void Image_FixTrans_f();
