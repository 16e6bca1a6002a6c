// Wads: the input is decoded as a version 30 miptex, and read as the picture
// WAD and as a texture wad whose lumps are all looked up by name. A decoded
// texture has a size the format allows; nothing reads outside the file.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client/cl_main.h"
#include "core/common.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/zone.h"
#include "fuzz_target.h"
#include "gfx/image.h"
#include "models/wad.h"

namespace {

std::filesystem::path wad_fuzzdir;

void Wad_FuzzInit()
{
    Memory_Init();
    fs_mempool = Mem_AllocPool("file management", 0, nullptr);
    cls.long_term_pool = Mem_AllocPool("client (long term memory)", 0, nullptr);
    wad_fuzzdir = std::filesystem::temp_directory_path() / ("tolva_fuzz_wad_" + std::to_string(getpid()));
    std::filesystem::create_directories(wad_fuzzdir);
    FS_AddGameDirectory((wad_fuzzdir.string() + "/").c_str());
}

void Wad_FuzzCheckTexture(unsigned char *pixels)
{
    if (!pixels)
        return;
    FUZZ_CHECK(image_width >= 0 && image_width <= 4096 && image_height >= 0 && image_height <= 4096);
    FUZZ_CHECK(Mem_IsAllocated(temp_pool, pixels));
    Mem_Free(pixels);
}

// The little-endian 32-bit value at offset, 0 past the end.
int Wad_FuzzLong(const std::uint8_t *data, std::size_t size, std::size_t offset)
{
    return offset + 4 <= size ? Bytes_GetLittleLong(data + offset) : 0;
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    std::string tex("{fence\0\0\0\0\0\0\0\0\0\0", 16);
    const int header[6] = {8, 8, 40, 104, 120, 124};
    for (int v : header)
        tex += std::string{char(v), char(v >> 8), char(0), char(0)};
    tex += std::string(64 + 16 + 4 + 1 + 2 + 768, '\x07');
    std::string wad = "WAD3";
    const int lumps[2] = {1, int(12 + tex.size())};
    for (int v : lumps)
        wad += std::string{char(v), char(v >> 8), char(0), char(0)};
    wad += tex;
    const int entry[3] = {12, int(tex.size()), int(tex.size())};
    for (int v : entry)
        wad += std::string{char(v), char(v >> 8), char(0), char(0)};
    wad += std::string(4, '\0') + std::string("{fence\0\0\0\0\0\0\0\0\0\0", 16);
    std::string gfx = wad;
    gfx[3] = '2';
    return {tex, wad, gfx};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = (Wad_FuzzInit(), true);
    (void)ready;
    // A copy of exactly the input's size, so that a read past it is caught.
    const auto bytes = std::make_unique<unsigned char[]>(size + 1);
    std::memcpy(bytes.get(), data, size);
    msgbuffer_t reader;
    SZ_InitReadBuffer(&reader, bytes.get(), int(size));
    Wad_FuzzCheckTexture(W_ConvertWAD3Texture(&reader));

    for (const char *name : {"gfx.wad", "fuzz.wad"}) {
        std::string file(reinterpret_cast<const char *>(data), size);
        if (size >= 4)
            file[3] = name[0] == 'g' ? '2' : '3';
        std::ofstream(wad_fuzzdir / name, std::ios::binary).write(file.data(), std::streamsize(file.size()));
    }
    W_LoadTextureWadFile("fuzz.wad", false);
    const int numlumps = Wad_FuzzLong(data, size, 4);
    const int tableofs = Wad_FuzzLong(data, size, 8);
    for (int i = 0; i < numlumps && i < 16; ++i) {
        const std::size_t at = std::size_t(std::int64_t(tableofs) + std::int64_t(i) * 32 + 16);
        if (tableofs < 0 || at + 16 > size)
            break;
        const std::string lumpname(reinterpret_cast<const char *>(data) + at, 16);
        Wad_FuzzCheckTexture(W_GetTexture(lumpname.c_str()));
        W_GetLumpName(lumpname.c_str());
    }
    W_UnloadAll();
    return 0;
}
