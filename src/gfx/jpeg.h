// jpeg.h - JPEG images through libjpeg: the reader, and pictures compressed
// in memory under a byte limit for the server game to send to its clients.
#pragma once
#include <cstddef>

// Decodes a JPEG file into B, G, R, A pixels in a new block of the temporary
// pool, rows top to bottom, or none; sets image_width and image_height. With
// r_texture_jpeg_fastpicmip, a picmip level (miplevel may be null) of 1 to 3
// or more is applied while decoding, and *miplevel is lowered by what was.
// A file cut short decodes as if it ended there.
unsigned char *JPEG_LoadImage(const unsigned char *raw, std::size_t filesize, int *miplevel);

// A JPEG of the named picture no larger than limit bytes: *data (owned by
// the image code, never freed by the caller) and *size. Pictures are not
// compressed yet, so this always gives false.
bool JPEG_CompressToSize(const char *name, int limit, unsigned char **data, std::size_t *size);
