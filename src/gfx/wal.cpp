// wal.cpp - the WAL reader and header.
#include "gfx/wal.h"

#include <cstdint>
#include <cstring>

#include "core/common.h"
#include "core/console.h"
#include "core/zone.h"
#include "gfx/image.h"
#include "gfx/image_helpers.h"
#include "gfx/palette.h"

namespace {

// Turns the full-size level of a WAL image into BGRA pixels, and separately reads the header for
// callers that need only its fields. Both entry points test the file size against the 100-byte
// header before WAL_Field reads from it. LoadWAL then checks the dimensions and the pixel range
// before it allocates anything.
constexpr std::size_t WAL_HEADER_SIZE = 100;
constexpr std::uint32_t WAL_MAX_SIZE = 32768;  // per side

std::uint32_t WAL_Field(const unsigned char *f, int at)
{
    return std::uint32_t(Bytes_GetLittleLong(f + at));
}

} // namespace

unsigned char *LoadWAL(const unsigned char *f, std::size_t filesize, int *)
{
    if (filesize < WAL_HEADER_SIZE) {
        Con_Printf("LoadWAL: invalid WAL file\n");
        return nullptr;
    }
    const std::uint32_t width = WAL_Field(f, 32), height = WAL_Field(f, 36);
    // Stored before the range check, so the message can print them; a rejected size stays in these
    // globals.
    image_width = int(width);
    image_height = int(height);
    if (width < 1 || width > WAL_MAX_SIZE || height < 1 || height > WAL_MAX_SIZE) {
        Con_Printf("LoadWAL: invalid size %ix%i\n", image_width, image_height);
        return nullptr;
    }
    const std::uint64_t pixels = std::uint64_t(width) * height;
    const std::uint64_t offset = WAL_Field(f, 40);
    // Comparing against what remains after offset avoids a wrapping sum: a 64 x 64 image at offset
    // 100 needs at least 4196 bytes.
    if (offset > filesize || pixels > filesize - offset) {
        Con_Printf("LoadWAL: invalid WAL file\n");
        return nullptr;
    }
    auto *image = static_cast<unsigned char *>(Mem_Alloc(temp_pool, nullptr, std::size_t(pixels) * 4));
    // The side limit caps pixels at 2^30, which still fits an int.
    Image_PaletteToBGRA(f + offset, image, int(pixels), palette_bgra_wal);
    return image;
}

bool LoadWAL_Metadata(const unsigned char *f, std::size_t filesize, int *retwidth, int *retheight, int *retflags,
                      int *retvalue, int *retcontents, char *retanimname32c)
{
    const bool valid = filesize >= WAL_HEADER_SIZE;
    if (!valid)
        Con_Printf("LoadWAL: invalid WAL file\n");
    const auto field = [&](int at, int fallback) { return valid ? int(WAL_Field(f, at)) : fallback; };
    if (retwidth)
        *retwidth = field(32, 16);
    if (retheight)
        *retheight = field(36, 16);
    if (retflags)
        *retflags = field(88, 0);
    if (retcontents)
        *retcontents = field(92, 0);
    if (retvalue)
        *retvalue = field(96, 0);
    if (retanimname32c) {
        std::memset(retanimname32c, 0, 32);
        // Copying 31 of the 32 bytes leaves the last one zero as terminator.
        if (valid)
            std::memcpy(retanimname32c, f + 56, 31);
    }
    return valid;
}
