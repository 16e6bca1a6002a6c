// jpeg.h - JPEG images through libjpeg: the reader, the writers to a file and
// to memory, and pictures compressed under a byte limit for the server game
// to send to its clients.
#pragma once
#include <cstddef>

// Decodes a JPEG file into B, G, R, A pixels in a new block of the temporary
// pool, rows top to bottom, or none; sets image_width and image_height. With
// r_texture_jpeg_fastpicmip, a picmip level (miplevel may be null) of 1 to 3
// or more is applied while decoding, and *miplevel is lowered by what was.
// A file cut short decodes as if it ended there.
unsigned char *JPEG_LoadImage(const unsigned char *raw, std::size_t filesize, int *miplevel);
// Writes R, G, B pixels whose rows run bottom to top as a progressive JPEG
// of scr_screenshot_jpeg_quality; false when the file could not be written.
bool JPEG_SaveImage(const char *filename, int width, int height, const unsigned char *data);
// Compresses R, G, B pixels (rows top to bottom) into at most maxsize bytes
// of buffer at the best quality that fits; the size, or 0 when none fits.
std::size_t JPEG_SaveImage_to_Buffer(unsigned char *jpeg_buffer, std::size_t jpeg_max_size, int width, int height,
                                     const unsigned char *data);
// A JPEG of the named picture no larger than limit bytes: *data (owned by
// the image code, never freed by the caller) and *size. Results, failures
// included, are kept by name and limit for the rest of the program.
bool JPEG_CompressToSize(const char *name, int limit, unsigned char **data, std::size_t *size);
// Forgets the kept pictures without freeing them: the zone pool that held
// them has just been released whole.
void JPEG_ForgetCompressedPictures();
