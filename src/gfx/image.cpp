// image.cpp - the image loader's search tables, the "_alpha" companions of
// JPEG files, automatic repair of transparent pixels, and fixtrans.
#include "gfx/image.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "client/cl_main.h"
#include "core/cmd.h"
#include "core/com_game.h"
#include "core/common.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/host_cmd.h"
#include "core/zone.h"
#include "gfx/gl_textures.h"
#include "gfx/image_helpers.h"
#include "gfx/jpeg.h"
#include "gfx/pcx.h"
#include "gfx/png.h"
#include "gfx/tga.h"
#include "gfx/wal.h"
#include "render/gl_rmain.h"
#include "render/r_main_cvars.h"

// Turns a base name into decoded B, G, R, A pixels by trying file name patterns in order until one
// file both loads and decodes. loadimagepixelsrgba is the centre: it strips the extension, picks a
// table, runs the row's loader, then adds companion alpha, repairs transparent pixels and converts
// sRGB. Image_LoadTexture uploads its result, and Image_FixTrans_f runs it over a file search. The
// size travels in the globals image_width and image_height, so it must be read before the next
// decode. Image_HeaderSize stands apart and reads a size straight from the file bytes without
// touching those globals.
constinit int image_width = 0;
constinit int image_height = 0;

namespace {

using imageloader_t = unsigned char *(*)(const unsigned char *, std::size_t, int *);

// One search step. The loader takes the file bytes, their count and a level it may change, and
// returns a block the caller frees, or null when decoding fails.
struct imageformat_t {
    const char *pattern;                   // one "%s" for the base name
    imageloader_t loader;
};

// Row order is priority in these tables: the first row that decodes wins, so "override/" files
// come before the plain names.
constexpr imageformat_t image_table_baretextures[] = {
    {"override/%s.tga", LoadTGA}, {"override/%s.png", PNG_LoadImage}, {"override/%s.jpg", JPEG_LoadImage},
    {"override/%s.pcx", LoadPCX}, {"%s.tga", LoadTGA}, {"%s.png", PNG_LoadImage}, {"%s.jpg", JPEG_LoadImage},
    {"%s.pcx", LoadPCX},
};
constexpr imageformat_t image_table_bare[] = {
    {"override/%s.tga", LoadTGA}, {"override/%s.png", PNG_LoadImage}, {"override/%s.jpg", JPEG_LoadImage},
    {"textures/%s.tga", LoadTGA}, {"textures/%s.png", PNG_LoadImage}, {"textures/%s.jpg", JPEG_LoadImage},
    {"%s.tga", LoadTGA}, {"%s.png", PNG_LoadImage}, {"%s.jpg", JPEG_LoadImage}, {"%s.pcx", LoadPCX},
};
constexpr imageformat_t image_table_texturemaps[] = {
    {"%s.tga", LoadTGA}, {"%s.jpg", JPEG_LoadImage}, {"texturemaps/%s.tga", LoadTGA},
    {"texturemaps/%s.jpg", JPEG_LoadImage},
};
constexpr imageformat_t image_table_textures[] = {
    {"%s.tga", LoadTGA}, {"%s.png", PNG_LoadImage}, {"%s.jpg", JPEG_LoadImage}, {"%s.pcx", LoadPCX},
    {"%s.wal", LoadWAL},
};
// The tables for "gfx/" names and for other paths have the same rows.
constexpr imageformat_t image_table_paths[] = {
    {"%s.tga", LoadTGA}, {"%s.png", PNG_LoadImage}, {"%s.jpg", JPEG_LoadImage}, {"%s.pcx", LoadPCX},
};

constexpr int GAME_EDITION_TEXTUREMAPS = 17;   // the edition whose textures live under "texturemaps/"

// Picks by game edition first, then by the shape of the name: no slash, a first directory of
// "textures", or another path. The tables are static, so the returned span stays valid.
std::span<const imageformat_t> Image_ChooseTable(const char *basename)
{
    if (game_edition == GAME_BARETEXTURES)
        return image_table_baretextures;
    if (game_edition == GAME_EDITION_TEXTUREMAPS)
        return image_table_texturemaps;
    const char *slash = std::strchr(basename, '/');
    if (!slash)
        return image_table_bare;
    const std::size_t first = std::size_t(slash - basename);
    // The length test makes the whole first directory match. Without it "textures_old/wall" would
    // also pass the eight-character comparison.
    if (first == 8 && !strncasecmp(basename, "textures", 8))
        return image_table_textures;
    return image_table_paths;             // "gfx/" and every other path alike
}

// The suffix joins the base name before the pattern adds directory and extension, so
// "textures/%s.jpg" with "wall" and "_alpha" gives "textures/wall_alpha.jpg". At most 127
// characters of the base name are used, which leaves room for the suffix.
void Image_FileName(char *out, std::size_t size, const char *pattern, const char *basename, const char *suffix)
{
    char base[160];
    Str_SNPrintf(base, sizeof(base), "%.127s%s", basename, suffix);
    Str_SNPrintf(out, size, pattern, base);
}

// The blue of the companion JPEG becomes the alpha of the main image when
// both came out at the same level and size.
void Image_ApplyAlphaCompanion(unsigned char *pixels, const char *pattern, const char *basename, int startlevel,
                               int mainlevel)
{
    // Decoding the companion overwrites the global size, so the main image's size is kept here for
    // the comparison and put back at the end on every path.
    const int width = image_width, height = image_height;
    char name[256];
    Image_FileName(name, sizeof(name), pattern, basename, "_alpha");
    // The companion starts from the level the main image was asked for, not the one it ended at,
    // so both decodes get the same request.
    int level = startlevel;
    std::int64_t size = 0;
    unsigned char *file = FS_LoadVirtualFile(name, temp_pool, true, &size);
    // A missing companion is normal and prints nothing; the main image then keeps the alpha its
    // decoder gave it.
    if (file) {
        unsigned char *alpha = JPEG_LoadImage(file, std::size_t(size), &level);
        Mem_Free(file);
        if (alpha && level == mainlevel && image_width == width && image_height == height) {
            for (std::size_t i = 0; i < std::size_t(width) * std::size_t(height); ++i)
                pixels[i * 4 + 3] = alpha[i * 4];
        } else
            Con_Printf("loadimagepixelsrgba: corrupt or invalid alpha image %s_alpha\n", basename);
        if (alpha)
            Mem_Free(alpha);
    }
    image_width = width;
    image_height = height;
}

// Repairs transparent pixels as r_fixtrans_auto asks, saving the result at 2 or more.
void Image_AutoFixTransparent(unsigned char *pixels, const char *filename)
{
    // The pixels are repaired in place whatever the cvar's value; the value only decides whether a
    // copy is also written.
    const int changed = Image_FixTransparent(pixels, image_width, image_height);
    if (changed <= 0)
        return;
    Con_Printf("- had to fix %s (%d pixels changed)\n", filename, changed);
    if (r_fixtrans_auto.integer < 2)
        return;
    char stripped[256], outname[300];
    FS_StripExtension(filename, stripped, sizeof(stripped));
    Str_SNPrintf(outname, sizeof(outname), "fixtrans/%s.tga", stripped);
    Image_SaveTGA(outname, image_width, image_height, pixels);
    Con_Printf("- %s written.\n", outname);
}

// The first row opens the list, middle rows get a comma and the last gets "or" and the newline. A
// table therefore needs at least two rows to end its line; the shortest here has four.
void Image_PrintSearched(const char *filename, std::span<const imageformat_t> table)
{
    Con_Printf("Couldn't load %s using ", filename);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const char *format = i == 0 ? "\"%s\"" : i + 1 < table.size() ? ", \"%s\"" : " or \"%s\".\n";
        Con_Printf(format, table[i].pattern);
    }
}

} // namespace

void Image_StripImageExtension(const char *in, char *out, std::size_t size_out)
{
    if (!size_out)
        return;
    const char *dot = std::strrchr(in, '.');
    const char *slash = std::strrchr(in, '/');
    std::size_t length = std::strlen(in);
    // A dot before the last slash belongs to a directory, so "maps.tga/wall" stays whole. One
    // extension goes at most and case counts: "wall.tga.png" becomes "wall.tga", and "wall.TGA" is
    // unchanged.
    if (dot && (!slash || dot > slash))
        for (const char *ext : {".tga", ".pcx", ".lmp", ".png", ".jpg", ".wal"})
            if (!std::strcmp(dot, ext))
                length = std::size_t(dot - in);
    // A long name is cut to leave room for the terminator. The memcpy below requires that in and
    // out do not overlap.
    if (length >= size_out)
        length = size_out - 1;
    std::memcpy(out, in, length);
    out[length] = 0;
}

unsigned char *loadimagepixelsrgba(const char *filename, bool complain, bool allowfixtrans, bool convertsrgb,
                                   int *miplevel)
{
    if (developer_texturelogging.integer)
        Log_Printf("textures.log", "%s\n", filename);
    char basename[128];
    Image_StripImageExtension(filename, basename, sizeof(basename));
    // An asterisk in a texture name is looked up as "#" in the file name, so "*water" searches for
    // "#water".
    for (char *c = basename; *c; ++c)
        if (*c == '*')
            *c = '#';
    const std::span<const imageformat_t> table = Image_ChooseTable(basename);
    for (const imageformat_t &row : table) {
        char name[256];
        Image_FileName(name, sizeof(name), row.pattern, basename, "");
        std::int64_t size = 0;
        unsigned char *file = FS_LoadVirtualFile(name, temp_pool, true, &size);
        if (!file)
            continue;
        const int startlevel = miplevel ? *miplevel : 0;
        // Each row starts from the requested level again, so a loader that changed it and then
        // failed does not affect the next row.
        int level = startlevel;
        image_width = image_height = 0;
        unsigned char *pixels = row.loader(file, std::size_t(size), &level);
        Mem_Free(file);
        // A file that exists but does not decode does not end the search; a later row may still
        // supply the image.
        if (!pixels) {
            Con_DevPrintf("Error loading image %s (file loaded but decode failed)\n", name);
            continue;
        }
        // The same pattern is passed on, so the companion is sought in the directory the main JPEG
        // came from. This runs before the repair below, which depends on the final alpha.
        if (row.loader == JPEG_LoadImage)
            Image_ApplyAlphaCompanion(pixels, row.pattern, basename, startlevel, level);
        if (developer_loading.integer)
            Con_DevPrintf("loaded image %s (%dx%d)\n", name, image_width, image_height);
        // Written only on success; after a failed search the caller's level is as it was.
        if (miplevel)
            *miplevel = level;
        if (allowfixtrans && r_fixtrans_auto.integer)
            Image_AutoFixTransparent(pixels, name);
        // Conversion comes last, so a repaired copy saved by the step above holds the colours
        // before conversion.
        if (convertsrgb)
            Image_SRGBToLinear(pixels, pixels, image_width * image_height);
        return pixels;
    }
    if (complain)
        Image_PrintSearched(filename, table);
    CL_KeepaliveMessage(false);
    return nullptr;
}

rtexture_t *Image_LoadTexture(rtexturepool_t *pool, const char *filename, bool complain, std::uint32_t flags,
                              bool allowfixtrans, bool srgb)
{
    // A JPEG decoded at a reduced scale lowers the level by as much; the
    // upload applies the rest.
    int miplevel = R_PicmipForFlags(flags);
    // Conversion is off here because the texture type below carries the sRGB choice; converting
    // the bytes as well would apply it twice.
    unsigned char *pixels = loadimagepixelsrgba(filename, complain, allowfixtrans, false, &miplevel);
    if (!pixels)
        return nullptr;
    rtexture_t *texture = R_LoadTexture2D(pool, filename, image_width, image_height, pixels,
                                          srgb ? TEXTYPE_SRGB_BGRA : TEXTYPE_BGRA, flags, miplevel, nullptr);
    Mem_Free(pixels);
    return texture;
}

namespace {

// The size in the first start-of-frame header, which precedes the scan.
bool Image_JPEGFrameSize(const unsigned char *f, std::size_t filesize, int *width, int *height)
{
    // Starts after the two-byte start-of-image marker, which the caller has checked. The loop
    // condition keeps the marker and the length field inside the file.
    std::size_t pos = 2;
    while (pos + 4 <= filesize) {
        if (f[pos] != 0xFF)
            return false;
        const unsigned char marker = f[pos + 1];
        if (marker == 0xFF) {              // fill byte
            ++pos;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            pos += 2;                      // markers without a length
            continue;
        }
        if (marker == 0xDA || marker == 0xD9)
            return false;                  // the scan or the end came first
        const std::size_t length = std::size_t(f[pos + 2]) << 8 | f[pos + 3];
        // C4, C8 and CC lie in the frame range but are not frame headers: they are Huffman tables,
        // a reserved code and arithmetic coding conditions.
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            // Seven bytes after the marker are needed: two of length, one of precision, two of
            // height and two of width. That makes pos + 8 the last byte read.
            if (length < 7 || filesize - pos - 2 < 7)
                return false;
            *height = f[pos + 5] << 8 | f[pos + 6];
            *width = f[pos + 7] << 8 | f[pos + 8];
            return true;
        }
        if (length < 2)
            return false;
        // The length counts its own two bytes but not the marker. A segment at 2 with length 16
        // puts the next marker at 20.
        pos += 2 + length;
    }
    return false;
}

} // namespace

bool Image_HeaderSize(const unsigned char *f, std::size_t filesize, int *width, int *height)
{
    static constexpr unsigned char pngsignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // The first 24 bytes hold the signature, the chunk length at 8, the type at 12, the width at
    // 16 and the height at 20.
    if (filesize >= 24 && !std::memcmp(f, pngsignature, 8) && !std::memcmp(f + 12, "IHDR", 4)) {
        const auto u32 = [&](int at) {
            return std::uint32_t(f[at]) << 24 | std::uint32_t(f[at + 1]) << 16 | std::uint32_t(f[at + 2]) << 8 |
                   f[at + 3];
        };
        // Anything past the 31 bits PNG allows reads as too large.
        *width = int(std::min<std::uint32_t>(u32(16), 0x7fffffff));
        *height = int(std::min<std::uint32_t>(u32(20), 0x7fffffff));
        return true;
    }
    if (filesize >= 4 && f[0] == 0xFF && f[1] == 0xD8)
        return Image_JPEGFrameSize(f, filesize, width, height);
    return false;
}

void Image_FixTrans_f()
{
    if (Cmd_Argc() != 2) {
        Con_Printf("Usage: %s imagefile\n", Cmd_Argv(0));
        return;
    }
    fssearchlist_t *search = FS_Search(Cmd_Argv(1), true, true);
    if (!search)
        return;
    for (int i = 0; i < search->numfilenames; ++i) {
        const char *filename = search->filenames[i];
        Con_Printf("Processing %s... ", filename);
        char stripped[256], outname[300];
        FS_StripExtension(filename, stripped, sizeof(stripped));
        Str_SNPrintf(outname, sizeof(outname), "fixtrans/%s.tga", stripped);
        // Automatic repair is off so that the changes are counted and saved here; otherwise the
        // loader could repair the pixels first and leave nothing to report.
        unsigned char *pixels = loadimagepixelsrgba(filename, true, false, false, nullptr);
        // Leaves the loop rather than the function, so the search list is still freed.
        if (!pixels)
            break;
        const int changed = Image_FixTransparent(pixels, image_width, image_height);
        if (changed > 0) {
            Image_SaveTGA(outname, image_width, image_height, pixels);
            Con_Printf("%s written (%d pixels changed).\n", outname, changed);
        } else
            Con_Printf("unchanged.\n");
        Mem_Free(pixels);
    }
    FS_FreeSearch(search);
}
