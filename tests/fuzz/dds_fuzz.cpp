// DDS files: the first input byte picks the settings (alpha mode, software
// decoding, what the driver stores, sRGB, the flags and picmip) so that every
// branch runs, the rest is the file. A prepared image has sides of at least
// 1, its data lies inside the file or the decoded block, and its decoded
// block is in the temporary pool. The reader touches no device.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/cvar.h"
#include "core/zone.h"
#include "fixtures/image_fixture.h"
#include "fuzz_target.h"
#include "gfx/dds.h"
#include "gfx/gl_textures.h"

std::vector<std::string> FuzzTarget_Seeds()
{
    const imagebytes_t block = ImageFixture_DXT1Block(0xF800, 0x001F, 0x1B1B1B1B);
    imagebytes_t chain;
    for (int i = 0; i < 16 + 4 + 1 + 1 + 1; ++i)
        chain.insert(chain.end(), block.begin(), block.end());
    const auto seed = [](char settings, const imagebytes_t &file) {
        return std::string(1, settings) + std::string(file.begin(), file.end());
    };
    return {
        seed('\x13', ImageFixture_DDS({.width = 16, .height = 16, .mipmaps = 5, .data = chain})),
        seed('\x2f', ImageFixture_DDS({.fourcc = "DXT5", .width = 8, .height = 8, .mipmaps = 4,
                                       .data = imagebytes_t(96, 0x5A)})),
        seed('\x45', ImageFixture_DDS({.fourcc = "DXT3", .width = 4, .height = 4, .data = imagebytes_t(16, 0x33)})),
        seed('\x00', ImageFixture_DDS({.fourcc = nullptr, .width = 4, .height = 2, .mipmaps = 3,
                                       .data = imagebytes_t(44, 7)})),
    };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = [] {
        Memory_Init();
        DDS_Init();
        return true;
    }();
    (void)ready;
    if (!size)
        return 0;
    const unsigned settings = data[0];
    Cvar_SetValueQuick(&r_texture_dds_load_alphamode, float(settings % 3));
    Cvar_SetValueQuick(&r_texture_dds_swdecode, float(settings / 3 % 3));
    const dds_support_t support = {.s3tc = bool(settings & 0x10), .srgb = bool(settings & 0x20),
                                   .npot = bool(settings & 0x40)};
    const int flags = (settings & 0x80 ? TEXF_ALPHA : 0) | TEXF_MIPMAP | (settings & 0x8 ? TEXF_PREMULTIPLY : 0);
    // A copy of exactly the file's size, so that a read past it is caught.
    const std::size_t filesize = size - 1;
    const auto file = std::make_unique<unsigned char[]>(filesize ? filesize : 1);
    std::memcpy(file.get(), data + 1, filesize);
    dds_image_t image;
    if (DDS_Prepare(file.get(), filesize, "fuzz.dds", settings & 0x4, flags, int(settings >> 5), support, &image)) {
        FUZZ_CHECK(image.width >= 1 && image.height >= 1);
        if (image.decoded) {
            FUZZ_CHECK(Mem_IsAllocated(temp_pool, image.decoded));
            FUZZ_CHECK(image.data == image.decoded);
            Mem_Free(image.decoded);
        } else {
            FUZZ_CHECK(image.data >= file.get() + 128 && image.data <= file.get() + filesize);
            FUZZ_CHECK(image.datasize <= std::size_t(file.get() + filesize - image.data));
        }
    }
    return 0;
}
