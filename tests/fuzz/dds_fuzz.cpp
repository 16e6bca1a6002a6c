// DDS files through the texture loader on render path 3 (records without
// device objects): the first input byte picks the settings (alpha mode,
// software decoding, what the driver stores, sRGB, the flags and picmip) so
// that every branch runs, the rest is the file. A texture has sides of at
// least 1 and a tile that holds them; the temporary pool is left as found.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/zone.h"
#include "fixtures/image_fixture.h"
#include "fixtures/texture_module.h"
#include "fuzz_target.h"
#include "gfx/dds.h"
#include "gfx/gl_textures.h"
#include "gfx/vid.h"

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
        seed('\x04', ImageFixture_DDS({.fourcc = nullptr, .width = 6, .height = 3, .mipmaps = 2,
                                       .data = imagebytes_t(84, 9)})),
    };
}

namespace {

// The game directory the loader reads the file from, and the pool.
struct ddsfuzz_t {
    std::filesystem::path file;
    rtexturepool_t *pool = nullptr;
};

ddsfuzz_t DDSFuzz_Start()
{
    Memory_Init();
    Cmd_Init();
    fs_mempool = Mem_AllocPool("file management", 0, nullptr);
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tolva_fuzz_dds_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "fuzz.dds").put('\0');
    FS_AddGameDirectory((dir.string() + "/").c_str());
    cls.state = CA_DISCONNECTED;
    TextureModule_Start(3);
    return {dir / "fuzz.dds", R_AllocTexturePool()};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const ddsfuzz_t fuzz = DDSFuzz_Start();
    if (!size)
        return 0;
    const unsigned settings = data[0];
    Cvar_SetValueQuick(&r_texture_dds_load_alphamode, float(settings % 3));
    Cvar_SetValueQuick(&r_texture_dds_swdecode, float(settings / 3 % 3));
    vid.support.arb_texture_compression = vid.support.ext_texture_compression_s3tc = bool(settings & 0x10);
    vid.support.ext_texture_srgb = bool(settings & 0x20);
    vid.support.arb_texture_non_power_of_two = bool(settings & 0x40);
    const int flags = (settings & 0x80 ? TEXF_ALPHA : 0) | TEXF_MIPMAP | (settings & 0x8 ? TEXF_PREMULTIPLY : 0);
    std::ofstream(fuzz.file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(data + 1), std::streamsize(size - 1));
    const std::size_t tempsize = temp_pool->totalsize;
    bool hasalpha = false;
    float average[4];
    rtexture_t *texture = R_LoadTextureDDSFile(fuzz.pool, "fuzz.dds", settings & 0x4, flags, &hasalpha, average,
                                               int(settings >> 5), false);
    FUZZ_CHECK(temp_pool->totalsize == tempsize);
    if (texture) {
        FUZZ_CHECK(texture->inputwidth >= 1 && texture->inputheight >= 1);
        FUZZ_CHECK(texture->tilewidth >= texture->inputwidth && texture->tileheight >= texture->inputheight);
        FUZZ_CHECK(hasalpha == bool(texture->flags & TEXF_ALPHA));
        R_FreeTexture(texture);
    }
    return 0;
}
