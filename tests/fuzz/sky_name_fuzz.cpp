// The sky name a server sends, as bytes, through R_Sky_SetName over a game
// directory of sky faces on render path 3 (texture records without device
// objects). A face file lies beside the game directory too, 3 x 5 where
// every face inside is 4 x 4 or 4 x 2: it must never load, whatever the name
// climbs to. Names over the limit change nothing; the rest load what exists.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/texture_module.h"
#include "fuzz_target.h"
#include "gfx/gl_textures.h"
#include "gfx/vid.h"
#include "render/gl_rmain.h"
#include "render/r_skinframe.h"
#include "render/r_sky.h"

namespace {

void SkyName_WriteTGA(const std::filesystem::path &path, int width, int height)
{
    std::string bytes(18, '\0');
    bytes[2] = 2;
    bytes[12] = char(width);
    bytes[14] = char(height);
    bytes[16] = 32;
    bytes[17] = 0x28;
    bytes.append(std::size_t(width) * std::size_t(height) * 4, '\x80');
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

void SkyName_FuzzStartOnce()
{
    Memory_Init();
    Cmd_Init();
    fs_mempool = Mem_AllocPool("file management", 0, nullptr);
    // The directories go when the process ends.
    static const struct fuzzdir_t {
        std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("tolva_fuzz_skyname_" + std::to_string(getpid()));
        fuzzdir_t() { std::filesystem::create_directories(path / "game"); }
        ~fuzzdir_t()
        {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } dir;
    for (const char *face : {"game/a_px", "game/a_nx", "game/apz", "game/env/bup", "game/gfx/env/c_rt"})
        SkyName_WriteTGA(dir.path / (std::string(face) + ".tga"), 4, std::strstr(face, "env") ? 2 : 4);
    for (const char *face : {"out_px", "outpx", "game/../out_ny", "env/outup"})
        SkyName_WriteTGA(dir.path / (std::string(face) + ".tga"), 3, 5);
    FS_AddGameDirectory((dir.path.string() + "/game/").c_str());
    Cvar_RegisterVariable(&developer_loading);
    cls.state = CA_DISCONNECTED;
    r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);
    TextureModule_Start(3);
    vid.maxtexturesize_2d = 4096;
    R_Sky_Init();
}

void SkyName_FuzzStart()
{
    static const bool started = [] {
        SkyName_FuzzStartOnce();
        return true;
    }();
    (void)started;
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    return {"a", "b", "c", "../out", "../../out", "/tmp/out", "game/../../out", "env/../../out", "a\\..\\..\\out",
            std::string(1000, 'a'), std::string(1001, 'a'), ""};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    SkyName_FuzzStart();
    TextureModule_MakeBuiltins();
    R_SkinFrame_ResetStore();
    const std::string name = Fuzz_Text(data, size);
    const std::size_t tempsize = temp_pool->totalsize;
    const int loaded = R_Sky_SetName(name.c_str());
    FUZZ_CHECK(temp_pool->totalsize == tempsize);
    FUZZ_CHECK(std::strlen(r_skyname) <= R_SKYNAME_MAX);
    FUZZ_CHECK(std::strcmp(r_skyname, name.c_str()) == 0 || name.size() > R_SKYNAME_MAX);
    int faces = 0;
    for (const skin_frame_t *face : r_skyboxfaces) {
        if (!face)
            continue;
        ++faces;
        const int width = R_TextureWidth(face->base_texture), height = R_TextureHeight(face->base_texture);
        FUZZ_CHECK(width == 4 || width == 2);
        FUZZ_CHECK(height == 4 || height == 2);
    }
    FUZZ_CHECK(loaded == (faces > 0 || name.empty()) || name.size() > R_SKYNAME_MAX);
    R_SkyBox_Unload();
    R_SkinFrame_FreeStore();
    TextureModule_FreeBuiltins();
    return 0;
}
