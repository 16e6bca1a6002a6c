// font_face.cpp - faces opened from memory: the file and its attachments stay
// loaded while the face lives.
#include "gfx/font_face.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/zone.h"
#include "gfx/font_engine.h"
#include "gfx/font_library.h"

namespace {

// Loads font files into memory, checks their table layout, creates FreeType faces over them and
// sets the faces' pixel sizes. Font_OpenFace runs these steps in order: find the file, check it,
// create the face, attach any metrics, then record the name and kerning flag. A failure after
// loading begins releases what the record holds. The size functions and Font_Face pass an
// image-only font on to its first fallback, while the record remembers the last size set so that
// repeated requests cost nothing.
constexpr std::size_t FONT_MAX_NAME = 124;     // leaves room for an extension in the cache's 127

// The font file and, for a Type 1 file, its metrics, found by trying the
// extensions in order; *path gets the name that loaded.
unsigned char *Font_LoadFaceFile(const char *name, ft2_font_t *font, std::size_t *size, char *path,
                                 std::size_t pathsize)
{
    // The bare name goes first, so a name that already has its extension loads as it stands. Each
    // attempt overwrites path, which leaves the successful name in it.
    for (const char *extension : {"", ".ttf", ".otf", ".pfb"}) {
        Str_SNPrintf(path, pathsize, "%s%s", name, extension);
        unsigned char *data = Font_LoadFile(path, size);
        if (!data)
            continue;
        // Type 1 outlines keep their kerning in a separate .afm file. It is only stored here, as
        // there is no face to attach it to yet, and a missing one is not an error.
        if (!std::strcmp(extension, ".pfb")) {
            char afm[256];
            Str_SNPrintf(afm, sizeof(afm), "%s.afm", name);
            ft2_attachment_t attachment;
            attachment.data = Font_LoadFile(afm, &attachment.size);
            if (attachment.data) {
                font->attachments = static_cast<ft2_attachment_t *>(
                    Mem_Alloc(font_mempool, font->attachments, (font->attachmentcount + 1) * sizeof(attachment)));
                font->attachments[font->attachmentcount++] = attachment;
            }
        }
        return data;
    }
    return nullptr;
}

std::uint32_t Font_BigU32(const unsigned char *p)
{
    // The casts keep the shifts unsigned; without them a first byte of 128 or more would shift
    // into the sign bit of an int.
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// An sfnt table directory at offset: every table must lie inside the file,
// which FreeType does not insist on for tables it reads later.
bool Font_SfntDirectoryFits(const unsigned char *data, std::uint64_t size, std::uint64_t offset)
{
    // offset is tested against size first, because size - offset would otherwise wrap to a huge
    // value. The 12 bytes are the directory's header.
    if (offset > size || size - offset < 12)
        return false;
    // The table count is a big-endian 16-bit number at byte 4, followed by 16-byte entries: 10
    // tables need 12 + 160 bytes.
    const std::uint64_t count = std::uint64_t(data[offset + 4]) << 8 | data[offset + 5];
    if (count * 16 > size - offset - 12)
        return false;
    for (std::uint64_t i = 0; i < count; ++i) {
        const unsigned char *entry = data + offset + 12 + i * 16;
        // Table offsets count from the start of the file, also inside a collection. In a 1000 byte
        // file, a table at 900 with length 200 fails because only 100 bytes remain.
        const std::uint64_t start = Font_BigU32(entry + 8), length = Font_BigU32(entry + 12);
        if (start > size || length > size - start)
            return false;
    }
    return true;
}

// False for a TrueType, OpenType or collection file whose tables are not all
// inside it (a file cut short); other formats are left to FreeType.
bool Font_TablesFit(const unsigned char *data, std::size_t size)
{
    // Too short to hold a tag; the decision is left to FreeType.
    if (size < 4)
        return true;
    const std::uint32_t tag = Font_BigU32(data);
    if (tag == 0x74746366) {               // "ttcf": a directory per face
        if (size < 12)
            return false;
        const std::uint64_t faces = Font_BigU32(data + 8);
        // The count can be any 32-bit value, so the product is taken in 64 bits, where it can't
        // wrap past the check.
        if (faces * 4 > size - 12)
            return false;
        for (std::uint64_t i = 0; i < faces; ++i)
            if (!Font_SfntDirectoryFits(data, size, Font_BigU32(data + 12 + i * 4)))
                return false;
        return true;
    }
    if (tag == 0x00010000 || tag == 0x4F54544F || tag == 0x74727565)   // TrueType, "OTTO", "true"
        return Font_SfntDirectoryFits(data, size, 0);
    return true;
}

// Needs font->ftface to be set. An attachment that fails is reported and skipped, and the face
// stays usable without it.
void Font_Attach(ft2_font_t *font, const char *path)
{
    FT_Face face = static_cast<FT_Face>(font->ftface);
    for (std::size_t i = 0; i < font->attachmentcount; ++i) {
        FT_Open_Args args = {};
        args.flags = FT_OPEN_MEMORY;
        args.memory_base = font->attachments[i].data;
        args.memory_size = FT_Long(font->attachments[i].size);
        if (ft2api.Attach_Stream(face, &args))
            Con_Printf("Failed to add attachment %u to %s\n", unsigned(i), path);
    }
}

void Font_CopyName(char (&out)[64], const char *name)
{
    // strncpy adds no terminator when the name fills the space, hence the explicit zero. Names of
    // up to 123 characters are accepted for loading, but only the first 63 are kept here.
    std::strncpy(out, name, sizeof(out) - 1);
    out[sizeof(out) - 1] = 0;
}

}  // namespace

FT_Int32 Font_LoadFlags(const fontsettings_t &settings)
{
    const bool grey = settings.antialias != 0;
    // Hinting selects the row and antialiasing the column: hinting 1 gives 0x10020 when grey and
    // 0x21020 when not. Values other than 0 to 2, negative ones included, take the default row.
    switch (settings.hinting) {
    case 0:
        return grey ? 0x8002 : 0x29002;
    case 1:
        return grey ? 0x10020 : 0x21020;
    case 2:
        return grey ? 0x20 : 0x21020;
    default:
        return grey ? 0 : 0x21000;
    }
}

FT_Face Font_Face(const ft2_font_t *font)
{
    // One step is enough, since fallbacks are opened by Font_OpenFace, which clears imageonly. The
    // result is null when there is no fallback.
    if (font->imageonly)
        font = font->fallback;
    return font ? static_cast<FT_Face>(font->ftface) : nullptr;
}

bool Font_OpenFace(const char *name, int faceindex, const fontsettings_t *settings, ft2_font_t *font)
{
    *font = {};
    if (r_font_disable_freetype.integer)
        return false;
    if (!Font_LibraryLoaded() || !font_ftlibrary) {
        Con_Printf("WARNING: can't open load font %s\nYou need the FreeType2 DLL to load font files\n", name);
        return false;
    }
    // The pointer is kept rather than a copy, so the settings must outlive the font.
    font->settings = settings;
    // At most 123 characters pass, which with a four-character extension makes 127.
    if (std::strlen(name) >= FONT_MAX_NAME) {
        Con_Printf("WARNING: too long font name. Cannot load this.\n");
        return false;
    }
    char path[256];
    std::size_t size = 0;
    font->filedata = Font_LoadFaceFile(name, font, &size, path, sizeof(path));
    if (!font->filedata) {
        Font_Release(font);
        return false;
    }
    // Checked before FreeType gets the buffer, as a face could open well and then run past the end
    // on a later table read.
    if (!Font_TablesFit(font->filedata, size)) {
        Con_Printf("Font_OpenFace: %s is cut short: a table lies past the end of the file\n", path);
        Font_Release(font);
        return false;
    }
    Con_DevPrintf("Loading font %s face %i...\n", path, faceindex);
    FT_Face face = nullptr;
    FT_Error status = ft2api.New_Memory_Face(font_ftlibrary, font->filedata, FT_Long(size), faceindex, &face);
    // An index the file doesn't have, such as face 3 of a single-face file, falls back to the
    // first face; status then holds the second attempt's result.
    if (status && faceindex != 0) {
        Con_Printf("Failed to load face %i of %s. Falling back to face 0\n", faceindex, name);
        status = ft2api.New_Memory_Face(font_ftlibrary, font->filedata, FT_Long(size), 0, &face);
    }
    if (status) {
        Con_Printf("ERROR: can't create face for %s\nError %i\n", name, int(status));
        Font_Release(font);
        return false;
    }
    // Stored before Font_Attach, which takes the face from the record.
    font->ftface = face;
    Font_Attach(font, path);
    Font_CopyName(font->fontname, name);
    font->imageonly = 0;
    // Read after attaching, because an .afm file can add kerning to a Type 1 face.
    font->haskerning = FT_HAS_KERNING(face) ? 1 : 0;
    return true;
}

bool Font_SetSize(ft2_font_t *font, float size)
{
    if (font->imageonly)
        font = font->fallback;
    if (!font || !font->ftface)
        return false;
    if (font->currentheight == size && font->currentwidth == size)
        return true;
    // The fraction is dropped and the rest given in 1/64 points, which at 72 dpi equal pixels:
    // 16.7 becomes 16 * 64 = 1024. The record then holds 16, so asking for 16.7 again sets the
    // size anew.
    const FT_F26Dot6 pixels = FT_F26Dot6(int(size)) * 64;
    if (ft2api.Set_Char_Size(static_cast<FT_Face>(font->ftface), pixels, pixels, 72, 72))
        return false;
    font->currentwidth = font->currentheight = float(int(size));
    return true;
}

// Steps down a pixel at a time until the face's line height fits into size, and leaves the face
// set to the size returned. If the line is 18 pixels high at 16, 17 at 15 and 16 at 14, a request
// for 16 returns 14.
float Font_FitSize(ft2_font_t *font, float size)
{
    for (float e = size;; e -= 1) {
        if (!Font_SetSize(font, e)) {
            Con_Printf("ERROR: can't set size for font %s: %f ((%f))\n", font->fontname, double(size), double(e));
            return -1;
        }
        // metrics.height is in 1/64 pixel, and the shift drops the fraction. Font_Face can't be
        // null here because Font_SetSize has just succeeded on the same face.
        if (size >= float(Font_Face(font)->size->metrics.height >> 6))
            return e;
        // Tested after the fit, so the last size tried is the first one below 2; this is what ends
        // the loop for a face that never fits.
        if (e < 2) {
            Con_Printf("ERROR: no appropriate size found for font %s: %f\n", font->fontname, double(size));
            return -1;
        }
    }
}
