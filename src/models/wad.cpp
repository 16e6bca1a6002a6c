// wad.cpp - the picture WAD and the texture wads. Every offset and size read
// from a wad is checked against the file before it is used.
#include "models/wad.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "client/cl_main.h"
#include "core/common.h"
#include "core/console.h"
#include "core/fs.h"
#include "core/zone.h"
#include "gfx/image.h"

namespace {

// Serves lumps from two kinds of archive with the same directory layout. gfx.wad is loaded whole
// on the first W_GetLumpName call, which returns pointers into it. W_LoadTextureWadFile registers
// a texture wad by keeping its directory in memory and its file open; W_GetTexture searches these
// in turn, reads one lump and has W_ConvertWAD3Texture make 32-bit pixels of it. Everything loaded
// hangs off the one static wad record, which W_UnloadAll empties, after which both kinds can be
// loaded again.
constexpr int WAD_HEADERSIZE = 12;
constexpr int WAD_LUMPSIZE = 32;
constexpr int WAD_NAMESIZE = 16;
constexpr int WAD3_MAXLUMPS = 65536;
constexpr int WAD3_MAXSIZE = 4096;
// A name of 16 bytes, width and height of 4 each, and four level offsets of 4 each: 16 + 8 + 16 =
// 40.
constexpr int WAD3_MIPHEADERSIZE = 40;
constexpr int WAD3_PALETTESIZE = 2 + 768;  // the colour count and 256 R, G, B entries

// A directory entry, converted to host order and a lower-case name.
struct lumpinfo_t {
    std::int32_t filepos = 0;
    std::int32_t disksize = 0;
    std::int32_t size = 0;
    std::int8_t type = 0;
    std::int8_t compression = 0;
    std::int8_t pad1 = 0, pad2 = 0;
    // Has no terminator when all 16 characters are used, so it must be compared by length, not as
    // a C string.
    char name[WAD_NAMESIZE] = {};
};
// W_LoadTextureWadFile reads the raw table straight into an array of these records, so the sizes
// must match.
static_assert(sizeof(lumpinfo_t) == WAD_LUMPSIZE);

// One registered texture wad.
struct texwadfile_t {
    fsfile_t *file = nullptr;
    int numlumps = 0;
    lumpinfo_t *lumps = nullptr;
};
static_assert(sizeof(texwadfile_t) == 24);

// A null gfx_base means gfx.wad is not loaded; hlwads may be used only while hlwads_made is set.
struct wad_state_t {
    unsigned char *gfx_base = nullptr;     // the whole gfx.wad
    std::int64_t gfx_size = 0;
    int gfx_numlumps = 0;
    lumpinfo_t *gfx_lumps = nullptr;       // inside gfx_base
    memexpandablearray_t hlwads = {};
    bool hlwads_made = false;
};

constinit wad_state_t wad = {};

// The name as the directories hold it: lower case, zero-filled to 16 bytes.
void W_CleanupName(const char *in, char out[WAD_NAMESIZE])
{
    // Longer names are cut, so two names that share their first 16 characters find the same lump.
    int i = 0;
    for (; i < WAD_NAMESIZE && in[i]; ++i)
        out[i] = (in[i] >= 'A' && in[i] <= 'Z') ? char(in[i] - 'A' + 'a') : in[i];
    // The fill matters because W_FindLump compares all 16 bytes.
    for (; i < WAD_NAMESIZE; ++i)
        out[i] = 0;
}

// Converts 32 directory bytes into an entry.
lumpinfo_t W_ParseLump(const unsigned char *p)
{
    lumpinfo_t lump;
    lump.filepos = Bytes_GetLittleLong(p);
    lump.disksize = Bytes_GetLittleLong(p + 4);
    lump.size = Bytes_GetLittleLong(p + 8);
    lump.type = std::int8_t(p[12]);
    lump.compression = std::int8_t(p[13]);
    char name[WAD_NAMESIZE + 1] = {};
    std::memcpy(name, p + 16, WAD_NAMESIZE);
    // Also turns whatever follows the first zero byte of the raw name into zeros, which would
    // otherwise spoil the comparison.
    W_CleanupName(name, lump.name);
    return lump;
}

// Converts count entries in place: the raw bytes and the record share a size.
void W_ConvertLumps(lumpinfo_t *lumps, int count)
{
    for (int i = 0; i < count; ++i) {
        unsigned char raw[WAD_LUMPSIZE];
        std::memcpy(raw, &lumps[i], WAD_LUMPSIZE);
        lumps[i] = W_ParseLump(raw);
    }
}

// A linear search; of entries with the same name the first one wins.
const lumpinfo_t *W_FindLump(const lumpinfo_t *lumps, int count, const char *name)
{
    char clean[WAD_NAMESIZE];
    W_CleanupName(name, clean);
    for (int i = 0; i < count; ++i)
        if (!std::memcmp(lumps[i].name, clean, WAD_NAMESIZE))
            return &lumps[i];
    return nullptr;
}

bool W_LumpInside(const lumpinfo_t &lump, std::int64_t filesize)
{
    // The larger of the two sizes must fit, since W_GetLumpName reports size and not disksize. In
    // a file of 1000 bytes a lump at 900 may have at most 100.
    const std::int64_t extent = std::max(lump.disksize, lump.size);
    return lump.filepos >= 0 && lump.disksize >= 0 && lump.size >= 0 && lump.filepos <= filesize &&
           extent <= filesize - lump.filepos;
}

void W_FreeGfx()
{
    // The lump table is an allocation of its own beside gfx_base, so both are freed.
    if (wad.gfx_lumps)
        Mem_Free(wad.gfx_lumps);
    if (wad.gfx_base)
        Mem_Free(wad.gfx_base);
    wad.gfx_base = nullptr;
    wad.gfx_size = 0;
    wad.gfx_numlumps = 0;
    wad.gfx_lumps = nullptr;
}

// Reads gfx.wad; false leaves no picture WAD, so the next request tries again.
bool W_LoadGfx()
{
    std::int64_t size = 0;
    wad.gfx_base = FS_LoadVirtualFile("gfx.wad", cls.long_term_pool, true, &size);
    if (!wad.gfx_base)
        return false;
    wad.gfx_size = size;
    // The size is tested first, so the id and the two header fields read below lie inside the
    // buffer.
    if (size < WAD_HEADERSIZE || std::memcmp(wad.gfx_base, "WAD2", 4)) {
        Con_Printf("gfx.wad doesn't have WAD2 id\n");
        W_FreeGfx();
        return false;
    }
    msgbuffer_t file;
    // This reader serves only for the bounds test of the table; the cap keeps the size within an
    // int.
    SZ_InitReadBuffer(&file, wad.gfx_base, int(std::min<std::int64_t>(size, 1 << 30)));
    const int numlumps = Bytes_GetLittleLong(wad.gfx_base + 4);
    const int tableofs = Bytes_GetLittleLong(wad.gfx_base + 8);
    // A count of zero or less is no error: the file stays loaded as a WAD without lumps, and
    // W_GetLumpName finds nothing in it.
    if (numlumps > 0 && !SZ_RegionFits(&file, {tableofs, numlumps, WAD_LUMPSIZE})) {
        Con_Printf("gfx.wad has its lump table outside the file\n");
        W_FreeGfx();
        return false;
    }
    wad.gfx_numlumps = numlumps;
    if (numlumps > 0) {
        // The table may sit at any offset; convert a copy that is aligned for the records.
        auto *lumps = static_cast<lumpinfo_t *>(
            Mem_Alloc(cls.long_term_pool, nullptr, std::size_t(numlumps) * WAD_LUMPSIZE));
        for (int i = 0; i < numlumps; ++i)
            lumps[i] = W_ParseLump(wad.gfx_base + tableofs + std::int64_t(i) * WAD_LUMPSIZE);
        wad.gfx_lumps = lumps;
    }
    return true;
}

texwadfile_t *W_WadAt(std::size_t index)
{
    return static_cast<texwadfile_t *>(Mem_ExpandableArray_RecordAtIndex(&wad.hlwads, index));
}

// Copes with a record that has no file or no lumps, such as one whose table could not be read.
void W_CloseWad(texwadfile_t *w)
{
    if (w->file)
        FS_Close(w->file);
    if (w->lumps)
        Mem_Free(w->lumps);
    *w = {};
}

// Reads the lump bytes of the texture into the temporary pool, or none.
unsigned char *W_ReadLump(texwadfile_t *w, const lumpinfo_t &lump)
{
    const std::int64_t filesize = FS_FileSize(w->file);
    // The position and length are checked before the seek, which runs only when they fit.
    // Subtracting filepos from the file size avoids a sum that could overflow.
    if (lump.filepos < 0 || lump.disksize < 0 || lump.filepos > filesize || lump.disksize > filesize - lump.filepos ||
        FS_Seek(w->file, lump.filepos, SEEK_SET)) {
        Con_Printf("W_GetTexture: corrupt WAD3 file\n");
        return nullptr;
    }
    // The extra byte keeps the request above zero for an empty lump. The caller frees the buffer.
    auto *data = static_cast<unsigned char *>(Mem_Alloc(temp_pool, nullptr, std::size_t(lump.disksize) + 1));
    if (FS_Read(w->file, {reinterpret_cast<std::byte *>(data), std::size_t(lump.disksize)}) != lump.disksize) {
        Con_Printf("W_GetTexture: corrupt WAD3 file\n");
        Mem_Free(data);
        return nullptr;
    }
    return data;
}

// The lump count of a texture wad whose header is sound, the file at its
// directory; else 0 with the message that fits.
int W_ReadWad3Header(fsfile_t *file, const char *path)
{
    unsigned char header[WAD_HEADERSIZE];
    if (FS_Read(file, {reinterpret_cast<std::byte *>(header), sizeof(header)}) != WAD_HEADERSIZE) {
        Con_Printf("W_LoadTextureWadFile: unable to read wad header\n");
        return 0;
    }
    if (std::memcmp(header, "WAD3", 4)) {
        Con_Printf("W_LoadTextureWadFile: Wad file %s doesn't have WAD3 id\n", path);
        return 0;
    }
    const int numlumps = Bytes_GetLittleLong(header + 4);
    // Zero is this function's sign of failure, so a valid count has to be at least 1. The upper
    // limit bounds the table at 65536 * 32 bytes, or 2 MiB.
    if (numlumps < 1 || numlumps > WAD3_MAXLUMPS) {
        Con_Printf("W_LoadTextureWadFile: invalid number of lumps (%i)\n", numlumps);
        return 0;
    }
    if (FS_Seek(file, Bytes_GetLittleLong(header + 8), SEEK_SET)) {
        Con_Printf("W_LoadTextureWadFile: unable to seek to lump table\n");
        return 0;
    }
    return numlumps;
}

} // namespace

unsigned char *W_GetLumpName(const char *name, std::size_t *lumpsize)
{
    // Loading waits for the first request. The result points into gfx_base, so callers must not
    // free it or keep it past W_UnloadAll.
    if (!wad.gfx_base && !W_LoadGfx())
        return nullptr;
    if (wad.gfx_numlumps <= 0)
        return nullptr;
    const lumpinfo_t *lump = W_FindLump(wad.gfx_lumps, wad.gfx_numlumps, name);
    // Lumps are checked here, one at a time, so a bad entry costs only its own lump and not the
    // whole WAD. On failure *lumpsize is left alone.
    if (!lump || !W_LumpInside(*lump, wad.gfx_size))
        return nullptr;
    if (lumpsize)
        *lumpsize = std::size_t(lump->size);
    return wad.gfx_base + lump->filepos;
}

void W_LoadTextureWadFile(const char *path, bool complain)
{
    fsfile_t *file = FS_OpenVirtualFile(path, false);
    if (!file) {
        if (complain)
            Con_Printf("W_LoadTextureWadFile: couldn't find %s\n", path);
        return;
    }
    // The header reader closes nothing, so the file is closed here on failure. On success it
    // stands at the directory, ready for the table read below.
    const int numlumps = W_ReadWad3Header(file, path);
    if (!numlumps) {
        FS_Close(file);
        return;
    }
    // The array is made only once a wad with a sound header turns up.
    if (!wad.hlwads_made) {
        Mem_ExpandableArray_NewArray(&wad.hlwads, cls.long_term_pool, sizeof(texwadfile_t), 16);
        wad.hlwads_made = true;
    }
    auto *w = static_cast<texwadfile_t *>(Mem_ExpandableArray_AllocRecord(&wad.hlwads));
    const std::size_t tablesize = std::size_t(numlumps) * WAD_LUMPSIZE;
    w->lumps = static_cast<lumpinfo_t *>(Mem_Alloc(cls.long_term_pool, nullptr, tablesize));
    if (FS_Read(file, {reinterpret_cast<std::byte *>(w->lumps), tablesize}) != std::int64_t(tablesize)) {
        Con_Printf("W_LoadTextureWadFile: unable to read lump table\n");
        FS_Close(file);
        Mem_Free(w->lumps);
        // The record stays in the array after this failure; a null pointer keeps W_CloseWad from
        // freeing the table a second time.
        w->lumps = nullptr;
        return;
    }
    W_ConvertLumps(w->lumps, numlumps);
    // The file stays open for W_GetTexture to read lumps from, until W_UnloadAll closes it.
    w->file = file;
    w->numlumps = numlumps;
}

// Wads are searched in the order of their array index, and the first one that holds the name
// decides: if its lump is unreadable or malformed, the result is null and later wads are not
// tried. The pixels come from the temporary pool and are the caller's to free; their size is left
// in image_width and image_height.
unsigned char *W_GetTexture(const char *name)
{
    const std::size_t count = wad.hlwads_made ? Mem_ExpandableArray_IndexRange(&wad.hlwads) : 0;
    for (std::size_t i = 0; i < count; ++i) {
        texwadfile_t *w = W_WadAt(i);
        if (!w || !w->file)
            continue;
        const lumpinfo_t *lump = W_FindLump(w->lumps, w->numlumps, name);
        if (!lump)
            continue;
        unsigned char *data = W_ReadLump(w, *lump);
        if (!data)
            return nullptr;
        msgbuffer_t reader;
        SZ_InitReadBuffer(&reader, data, lump->disksize);
        unsigned char *pixels = W_ConvertWAD3Texture(&reader);
        Mem_Free(data);
        return pixels;
    }
    image_width = image_height = 0;
    return nullptr;
}

// Checks a four-level paletted picture and converts its largest level to B, G, R, A bytes. The
// result is a new buffer, independent of the reader's data.
unsigned char *W_ConvertWAD3Texture(msgbuffer_t *reader)
{
    SZ_BeginReading(reader);
    char name[WAD_NAMESIZE] = {};
    SZ_ReadBytes(reader, WAD_NAMESIZE, reinterpret_cast<unsigned char *>(name));
    // Read as unsigned, so a negative size becomes a huge one and fails the limit below.
    const std::uint32_t width = std::uint32_t(SZ_ReadLong(reader));
    const std::uint32_t height = std::uint32_t(SZ_ReadLong(reader));
    std::uint32_t offsets[4];
    for (std::uint32_t &offset : offsets)
        offset = std::uint32_t(SZ_ReadLong(reader));
    // Set before the checks, so a rejected picture also leaves its header's sizes here.
    image_width = int(width);
    image_height = int(height);
    if (reader->badread || width > WAD3_MAXSIZE || height > WAD3_MAXSIZE)
        return nullptr;
    // Sizes up to 4096 keep every sum below 2^32.
    const std::uint32_t end = offsets[2] + ((width / 4) * height) / 4;
    // The four levels must follow the header without gaps, each a quarter of the one before. For
    // 64 x 32 the offsets are 40, 40 + 2048 = 2088, 2088 + 512 = 2600 and 2600 + 128 = 2728.
    if (offsets[0] != WAD3_MIPHEADERSIZE || offsets[1] != width * height + WAD3_MIPHEADERSIZE ||
        offsets[2] != offsets[1] + ((width / 2) * height) / 2 || offsets[3] != end)
        return nullptr;
    // The palette follows the last level: for 64 x 32 that ends at 2728 + 32 = 2760, so the lump
    // needs 2760 + 770 = 3530 bytes.
    const std::uint32_t mipend = offsets[3] + ((width / 8) * height) / 8;
    if (!SZ_RegionFits(reader, {0, 1, std::int64_t(mipend) + WAD3_PALETTESIZE}))
        return nullptr;
    const unsigned char *indices = reader->data + offsets[0];
    // Skips the two bytes of the colour count. The count itself is not read, as the check above
    // has made sure of room for 256 colours, enough for any byte index.
    const unsigned char *colours = reader->data + mipend + 2;
    const std::size_t pixels = std::size_t(width) * height;
    auto *out = static_cast<unsigned char *>(Mem_Alloc(temp_pool, nullptr, pixels * 4 + 1));
    const bool transparent = name[0] == '{';
    for (std::size_t i = 0; i < pixels; ++i) {
        unsigned char *o = out + i * 4;
        const int index = indices[i];
        // In pictures whose name starts with '{', index 255 marks a hole; it becomes zero in
        // colour as well as alpha.
        if (transparent && index == 255) {
            o[0] = o[1] = o[2] = o[3] = 0;
            continue;
        }
        // The palette holds R, G, B and the output wants B, G, R, so the order is turned round:
        // index 2 takes bytes 8, 7 and 6.
        o[0] = colours[index * 3 + 2];
        o[1] = colours[index * 3 + 1];
        o[2] = colours[index * 3];
        o[3] = 255;
    }
    return out;
}

void W_UnloadAll()
{
    W_FreeGfx();
    if (wad.hlwads_made) {
        const std::size_t count = Mem_ExpandableArray_IndexRange(&wad.hlwads);
        // The files and tables are released before the array, since only its records point to
        // them.
        for (std::size_t i = 0; i < count; ++i)
            if (texwadfile_t *w = W_WadAt(i))
                W_CloseWad(w);
        Mem_ExpandableArray_FreeArray(&wad.hlwads);
    }
    // Clears hlwads_made too, so the next texture wad makes a new array.
    wad = {};
}
