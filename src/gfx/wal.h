// wal.h - WAL textures: 8-bit indices coloured through the WAL palette.
#pragma once
#include <cstddef>

// Decodes the full-size level of a WAL file into B, G, R, A pixels through
// palette_bgra_wal, in a new block of the temporary pool, or none after a
// message; sets image_width and image_height. miplevel is not used.
unsigned char *LoadWAL(const unsigned char *f, std::size_t filesize, int *miplevel);
// The header of a WAL texture; any output may be null. A file shorter than the
// header gives "LoadWAL: invalid WAL file\n", 16 x 16 and zeros, and false.
bool LoadWAL_Metadata(const unsigned char *f, std::size_t filesize, int *retwidth, int *retheight, int *retflags,
                      int *retvalue, int *retcontents, char *retanimname32c);
