// font_library.h - FreeType bound at run time, its library object, the pool
// "FONT" and the cache that shares font files between fonts and fallbacks.
// Only the font engine's own modules include it.
#pragma once
#include <cstddef>

#include <ft2build.h>
#include FT_FREETYPE_H

struct mempool_t;

// The entry points bound from the library, all required.
struct ft2_api_t {
    decltype(&FT_Init_FreeType) Init_FreeType;
    decltype(&FT_Done_FreeType) Done_FreeType;
    decltype(&FT_New_Memory_Face) New_Memory_Face;
    decltype(&FT_Done_Face) Done_Face;
    decltype(&FT_Select_Size) Select_Size;
    decltype(&FT_Request_Size) Request_Size;
    decltype(&FT_Set_Char_Size) Set_Char_Size;
    decltype(&FT_Set_Pixel_Sizes) Set_Pixel_Sizes;
    decltype(&FT_Load_Glyph) Load_Glyph;
    decltype(&FT_Load_Char) Load_Char;
    decltype(&FT_Get_Char_Index) Get_Char_Index;
    decltype(&FT_Render_Glyph) Render_Glyph;
    decltype(&FT_Get_Kerning) Get_Kerning;
    decltype(&FT_Attach_Stream) Attach_Stream;
};

extern ft2_api_t ft2api;
extern FT_Library font_ftlibrary;          // null until the engine starts
extern mempool_t *font_mempool;            // "FONT": fonts, maps, files, the effect buffer

// False while r_font_disable_freetype is set or when the library is missing.
bool Font_OpenLibrary();
bool Font_LibraryLoaded();
// Starts the library object and the pool; on failure the library is closed.
void Font_StartLibrary();
// Frees the cached files and the pool, ends the library object, unloads.
void Font_CloseLibrary();

// A whole file of the virtual file system, shared with the other users of
// the same name while the cache has room; null when it does not load.
unsigned char *Font_LoadFile(const char *name, std::size_t *size);
void Font_ReleaseFile(unsigned char *data);
