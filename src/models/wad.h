// wad.h - the picture WAD ("gfx.wad") and the texture wads of version 30 maps.
#pragma once
#include <cstddef>

struct msgbuffer_t;

// The picture WAD's lump of that name (any case, 16 characters), or none;
// *lumpsize, when asked for, gets its byte count. The file is read on first use.
unsigned char *W_GetLumpName(const char *name, std::size_t *lumpsize = nullptr);
// Opens and registers one texture wad; the file stays open for texture reads.
void W_LoadTextureWadFile(const char *path, bool complain);
// The named texture of the registered wads as a new B, G, R, A block of the
// temporary pool (the caller frees it), its size in image_width and
// image_height; or none.
unsigned char *W_GetTexture(const char *name);
// Decodes a version 30 miptex read from the start of the reader into a new
// B, G, R, A block of the temporary pool, or none.
unsigned char *W_ConvertWAD3Texture(msgbuffer_t *reader);
// Frees the picture WAD and closes every texture wad.
void W_UnloadAll();
