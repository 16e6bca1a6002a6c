// font_library.cpp - FreeType's run-time binding and lifetime, and the font
// file cache.
#include "gfx/font_library.h"

#include <cstdint>
#include <cstring>

#include "core/console.h"
#include "core/fs.h"
#include "core/sys_shared.h"
#include "core/zone.h"
#include "gfx/font_effects.h"
#include "gfx/font_engine.h"

// Binds FreeType's functions at run time, holds the one library object and the memory pool, and
// shares loaded font files through a small reference-counted table. Font_StartLibrary binds first,
// then makes the library object, then the pool; a failure at a later step goes through
// Font_CloseLibrary, which copes with a half-finished start. Font_LoadFile allocates from the
// pool, so it belongs between a start and a close.
constinit ft2_api_t ft2api = {};
constinit FT_Library font_ftlibrary = nullptr;
constinit mempool_t *font_mempool = nullptr;

namespace {

constexpr const char *font_library_names[] = {"libfreetype.so.6", "libfreetype.so", nullptr};

constinit void *font_library = nullptr;

constexpr int FONT_FILE_CACHE = 8;

struct fontfilecache_t {
    unsigned char *data = nullptr;
    std::size_t size = 0;
    int refcount = 0;                      // 0 or less: the entry is free
    char path[128] = {};
};

constinit fontfilecache_t font_filecache[FONT_FILE_CACHE] = {};

// Lets the loader write a bound address straight into a typed member of ft2api; this relies on
// function and object pointers having the same size.
template <typename T>
void **Font_Slot(T &function)
{
    return reinterpret_cast<void **>(&function);
}

}  // namespace

bool Font_OpenLibrary()
{
    // Tested before the loaded check, so setting the variable makes this return false even while
    // the library is open.
    if (r_font_disable_freetype.integer)
        return false;
    if (font_library)
        return true;
    const system_libraryfunction_t functions[] = {
        {"FT_Init_FreeType", Font_Slot(ft2api.Init_FreeType)},
        {"FT_Done_FreeType", Font_Slot(ft2api.Done_FreeType)},
        {"FT_New_Memory_Face", Font_Slot(ft2api.New_Memory_Face)},
        {"FT_Done_Face", Font_Slot(ft2api.Done_Face)},
        {"FT_Select_Size", Font_Slot(ft2api.Select_Size)},
        {"FT_Request_Size", Font_Slot(ft2api.Request_Size)},
        {"FT_Set_Char_Size", Font_Slot(ft2api.Set_Char_Size)},
        {"FT_Set_Pixel_Sizes", Font_Slot(ft2api.Set_Pixel_Sizes)},
        {"FT_Load_Glyph", Font_Slot(ft2api.Load_Glyph)},
        {"FT_Load_Char", Font_Slot(ft2api.Load_Char)},
        {"FT_Get_Char_Index", Font_Slot(ft2api.Get_Char_Index)},
        {"FT_Render_Glyph", Font_Slot(ft2api.Render_Glyph)},
        {"FT_Get_Kerning", Font_Slot(ft2api.Get_Kerning)},
        {"FT_Attach_Stream", Font_Slot(ft2api.Attach_Stream)},
        {nullptr, nullptr},
    };
    return System_LoadLibrary(font_library_names, &font_library, functions);
}

bool Font_LibraryLoaded()
{
    return font_library != nullptr;
}

void Font_StartLibrary()
{
    if (!Font_OpenLibrary())
        return;
    if (ft2api.Init_FreeType(&font_ftlibrary)) {
        Con_Printf("ERROR: Failed to initialize the FreeType2 library!\n");
        // Null makes Font_CloseLibrary skip Done_FreeType for an object that was not created.
        font_ftlibrary = nullptr;
        Font_CloseLibrary();
        return;
    }
    font_mempool = Mem_AllocPool("FONT", 0, nullptr);
    if (!font_mempool) {
        Con_Printf("ERROR: Failed to allocate FONT memory pool!\n");
        Font_CloseLibrary();
    }
}

void Font_CloseLibrary()
{
    for (fontfilecache_t &entry : font_filecache) {
        // Files come out of font_mempool, so they are freed while the pool still exists.
        if (entry.refcount > 0 && entry.data)
            Mem_Free(entry.data);
        entry = {};
    }
    Mem_FreePool(&font_mempool);
    Font_ForgetEffects();
    // Has to run before the unload below, since the function's code lies in the library.
    if (font_ftlibrary && font_library)
        ft2api.Done_FreeType(font_ftlibrary);
    font_ftlibrary = nullptr;
    System_UnloadLibrary(&font_library);
    ft2api = {};
}

// Each successful call takes one reference and needs one Font_ReleaseFile. FreeType reads a memory
// face from these bytes without copying them, so release them after the face is done.
unsigned char *Font_LoadFile(const char *name, std::size_t *size)
{
    for (fontfilecache_t &entry : font_filecache)
        if (entry.refcount > 0 && !std::strcmp(entry.path, name)) {
            ++entry.refcount;
            *size = entry.size;
            return entry.data;
        }
    std::int64_t filesize = 0;
    unsigned char *data = FS_LoadVirtualFile(name, font_mempool, true, &filesize);
    if (!data)
        return nullptr;
    *size = std::size_t(filesize);
    // With all eight entries in use the loop stores nothing, and the caller gets a private copy.
    for (fontfilecache_t &entry : font_filecache)
        if (entry.refcount <= 0) {
            entry.data = data;
            entry.size = *size;
            entry.refcount = 1;
            // strncpy writes no terminator when the name fills the field, so the last byte is set
            // separately.
            std::strncpy(entry.path, name, sizeof(entry.path) - 1);
            entry.path[sizeof(entry.path) - 1] = 0;
            break;
        }
    return data;
}

// Finds the entry by address, not by name. With two holders the first release drops the count from
// 2 to 1, and the second frees the bytes and the entry.
void Font_ReleaseFile(unsigned char *data)
{
    if (!data)
        return;
    for (fontfilecache_t &entry : font_filecache)
        if (entry.refcount > 0 && entry.data == data) {
            if (--entry.refcount <= 0) {
                Mem_Free(data);
                entry = {};
            }
            return;
        }
    // No entry holds this address, so it is a copy loaded while the cache was full, with a single
    // owner.
    Mem_Free(data);
}
