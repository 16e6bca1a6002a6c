// PNG and JPEG files: the input is read by both readers, JPEG once at full
// scale and once at the smallest picmip scale. A decoded image has a size
// its format allows and lies in the temporary pool; nothing reads outside
// the file. Full-scale JPEG decoding is skipped for claims above a million
// pixels, which are valid images but would only measure the allocator.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/cvar.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/image_fixture.h"
#include "fuzz_target.h"
#include "gfx/image.h"
#include "gfx/jpeg.h"
#include "gfx/png.h"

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
    };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = (Image_FuzzInit(), true);
    (void)ready;
    // A copy of exactly the input's size, so that a read past it is caught.
    const auto bytes = std::make_unique<unsigned char[]>(size ? size : 1);
    std::memcpy(bytes.get(), data, size);
    Image_FuzzCheck(PNG_LoadImage(bytes.get(), size, nullptr), 1000000);
    int miplevel = 3;
    image_width = image_height = 0;
    Image_FuzzCheck(JPEG_LoadImage(bytes.get(), size, &miplevel), 32768);
    FUZZ_CHECK(miplevel >= 0 && miplevel <= 3);
    // At an eighth of each side the claim is 1/64 of its pixels.
    if (std::int64_t(image_width) * image_height <= 1000000 / 64)
        Image_FuzzCheck(JPEG_LoadImage(bytes.get(), size, nullptr), 32768);
    return 0;
}
