// Image files: the input is read by every reader, JPEG once at full scale
// and once at the smallest picmip scale, and by the PCX helpers and the
// header-size check. A decoded image has a size its format allows, no more
// pixels than the file could hold, and lies in the temporary pool; nothing
// reads outside the file. Full-scale JPEG decoding is skipped for claims
// above a million pixels, which are valid images but would only measure the
// allocator.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/common.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/image_fixture.h"
#include "fuzz_target.h"
#include "gfx/image.h"
#include "gfx/jpeg.h"
#include "gfx/palette.h"
#include "gfx/pcx.h"
#include "gfx/png.h"
#include "gfx/wal.h"

namespace {

void Image_FuzzInit()
{
    Memory_Init();
    Cvar_RegisterVariable(&r_texture_jpeg_fastpicmip);
    FUZZ_CHECK(PNG_BindLibrary());
}

void Image_FuzzCheck(unsigned char *pixels, int maxsize)
{
    if (!pixels)
        return;
    FUZZ_CHECK(image_width >= 1 && image_width <= maxsize && image_height >= 1 && image_height <= maxsize);
    FUZZ_CHECK(Mem_IsAllocated(temp_pool, pixels));
    Mem_Free(pixels);
}

std::string Image_FuzzText(const imagebytes_t &bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// PCX: header, the run-length data, the palette; WAL: 2 x 2 at 100.
std::string Image_FuzzPCX()
{
    std::string pcx(128, '\0');
    pcx.replace(0, 4, "\x0a\x05\x01\x08");
    pcx[8] = 3;                            // xmax: 4 wide
    pcx[10] = 1;                           // ymax: 2 high
    pcx += std::string("\x01\xc3\x02\xc4\x05", 5) + std::string(768, '\x40');
    return pcx;
}

std::string Image_FuzzWAL()
{
    std::string wal(104, '\x07');
    wal.replace(32, 12, std::string("\x02\0\0\0\x02\0\0\0\x64\0\0\0", 12));
    return wal;
}

// The PCX and WAL readers, the PCX helpers and the header check.
void Image_FuzzPalettedFormats(const unsigned char *bytes, std::size_t size)
{
    if (unsigned char *pixels = LoadPCX(bytes, size, nullptr)) {
        FUZZ_CHECK(size >= 896);
        FUZZ_CHECK(std::uint64_t(image_width) * image_height <= (size - 896 + 1) / 2 * 63);
        Image_FuzzCheck(pixels, 32768);
    }
    unsigned char indices[32 * 16];
    LoadPCX_Indices(bytes, size, indices, 32, 16);
    unsigned char palette[768];
    FUZZ_CHECK(LoadPCX_Palette(bytes, size, palette) == (size >= 768));
    if (unsigned char *pixels = LoadWAL(bytes, size, nullptr)) {
        FUZZ_CHECK(std::uint64_t(image_width) * image_height + Bytes_GetLittleLong(bytes + 40) <= size ||
                   Bytes_GetLittleLong(bytes + 40) < 0);
        Image_FuzzCheck(pixels, 32768);
    }
    int width = 0, height = 0;
    if (Image_HeaderSize(bytes, size, &width, &height))
        FUZZ_CHECK(width >= 0 && height >= 0);
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    const imagebytes_t palette = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
    return {
        Image_FuzzText(ImageFixture_PNG({.width = 4, .height = 3, .colortype = 3,
                                         .samples = {0, 1, 2, 3, 3, 2, 1, 0, 1, 1, 2, 2}, .palette = palette,
                                         .trnsalpha = {0, 128}})),
        Image_FuzzText(ImageFixture_PNG({.width = 9, .height = 9, .colortype = 6, .interlaced = true,
                                         .samples = ImageFixture_Pattern(9, 9, 4)})),
        Image_FuzzText(ImageFixture_PNG({.width = 5, .height = 2, .colortype = 0, .samples = ImageFixture_Pattern(5, 2, 1),
                                         .haskey = true, .key = {37}})),
        Image_FuzzText(ImageFixture_JPEG(24, 16, 3, ImageFixture_Pattern(24, 16, 3), 90)),
        Image_FuzzText(ImageFixture_JPEG(8, 8, 1, ImageFixture_Pattern(8, 8, 1), 50)),
        Image_FuzzText(ImageFixture_ArithmeticGreyJPEG(64, 32, 90)),
        Image_FuzzPCX(),
        Image_FuzzWAL(),
    };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = (Image_FuzzInit(), true);
    (void)ready;
    // A copy of exactly the input's size, so that a read past it is caught.
    const auto bytes = std::make_unique<unsigned char[]>(size ? size : 1);
    std::memcpy(bytes.get(), data, size);
    Image_FuzzCheck(PNG_LoadImage(bytes.get(), size, nullptr), 32768);
    int miplevel = 3;
    image_width = image_height = 0;
    Image_FuzzCheck(JPEG_LoadImage(bytes.get(), size, &miplevel), 32768);
    FUZZ_CHECK(miplevel >= 0 && miplevel <= 3);
    // At an eighth of each side the claim is 1/64 of its pixels.
    if (std::int64_t(image_width) * image_height <= 1000000 / 64)
        Image_FuzzCheck(JPEG_LoadImage(bytes.get(), size, nullptr), 32768);
    Image_FuzzPalettedFormats(bytes.get(), size);
    return 0;
}
