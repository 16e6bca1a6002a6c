// Skin frames and cube maps from damaged files: the input is split at byte 0xfe
// into a base image, its suffix maps, two DDS cache files and cube faces,
// packed into a PAK in memory at the head of the search path, and loaded
// with every loading switch on (texture records without device objects).
// The first byte of each piece picks the image format it is named as. A load
// gives a frame with a base or none, a cube map of one square size or none;
// nothing reads past a file.
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_pack.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/image_fixture.h"
#include "fixtures/pack_fixture.h"
#include "fixtures/texture_module.h"
#include "fuzz_target.h"
#include "gfx/gl_textures.h"
#include "gfx/png.h"
#include "gfx/tga.h"
#include "gfx/vid.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_main_cvars.h"
#include "render/r_shadow_cvars.h"
#include "render/r_skinframe.h"

namespace {

// The files a piece becomes, in input order; image pieces get an extension.
constexpr const char *skinframe_fuzz_files[] = {
    "fz/s", "fz/s_bump", "fz/s_glow", "fz/s_norm", "fz/s_pants",
    "dds/fz/s.dds", "dds/fz/s_gloss.dds", "fz/cpx", "fz/cnx", "fz/crt",
};
constexpr const char *skinframe_fuzz_extensions[] = {".tga", ".png", ".jpg", ".pcx"};

void SkinFrame_FuzzStartOnce()
{
    Memory_Init();
    Cmd_Init();
    fs_mempool = Mem_AllocPool("file management", 0, nullptr);
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tolva_fuzz_skinframe_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    FS_AddGameDirectory((dir.string() + "/").c_str());
    for (cvar_t *var : {&developer_loading, &r_mipnormalmaps, &r_shadow_bumpscale_basetexture,
                        &r_shadow_bumpscale_bumpmap, &r_texture_dds_load})
        Cvar_RegisterVariable(var);
    FUZZ_CHECK(PNG_BindLibrary());
    cls.state = CA_DISCONNECTED;
    r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);
    TextureModule_Start(3);
    vid.maxtexturesize_2d = vid.maxtexturesize_cubemap = 4096;
    // Records only: every kind and format is kept.
    vid.support.arb_texture_cube_map = vid.support.arb_texture_compression = 1;
    vid.support.ext_texture_compression_s3tc = 1;
    r_loadswitches = {.loaddds = 1, .savedds = 0, .loadnormalmap = 1, .loadgloss = 1, .loadfog = 1};
}

void SkinFrame_FuzzStart()
{
    static const bool started = [] {
        SkinFrame_FuzzStartOnce();
        return true;
    }();
    (void)started;
}

// The pieces as PAK entries; an image piece's first byte picks its extension.
std::vector<pakfixture_file_t> SkinFrame_FuzzFiles(const std::uint8_t *data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const std::vector<std::string_view> pieces = Fuzz_Split(input, '\xfe', std::size(skinframe_fuzz_files));
    std::vector<pakfixture_file_t> files;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::string name = skinframe_fuzz_files[i];
        std::string_view bytes = pieces[i];
        if (name.rfind("dds/", 0) != 0) {
            if (bytes.empty())
                continue;
            name += skinframe_fuzz_extensions[std::uint8_t(bytes[0]) % std::size(skinframe_fuzz_extensions)];
            bytes.remove_prefix(1);
        }
        files.push_back({name, std::string(bytes)});
    }
    return files;
}

void SkinFrame_FuzzLoad()
{
    TextureModule_MakeBuiltins();
    R_SkinFrame_ResetStore();
    R_CubeMaps_Clear();
    if (skin_frame_t *frame = R_SkinFrame_LoadFromImageFiles("fz/s", TEXF_ALPHA | TEXF_MIPMAP, false)) {
        FUZZ_CHECK(frame->base_texture);
        FUZZ_CHECK(frame->average_color[3] >= 0 && frame->average_color[3] <= 1);
    }
    if (rtexture_t *cube = R_LoadCubemapFaces("fz/c")) {
        FUZZ_CHECK(R_TextureWidth(cube) == R_TextureHeight(cube));
        FUZZ_CHECK(R_TextureWidth(cube) <= vid.maxtexturesize_2d);
    }
    R_SkinFrame_FreeStore();
    R_CubeMaps_Clear();
    TextureModule_FreeBuiltins();
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    const auto tga = [](int side, unsigned char tag) {
        std::vector<unsigned char> pixels(std::size_t(side) * std::size_t(side) * 4, tag);
        Image_SaveTGA("fuzzseed.tga", side, side, pixels.data());
        std::int64_t size = 0;
        unsigned char *bytes = FS_LoadVirtualFile("fuzzseed.tga", temp_pool, true, &size);
        std::string file = std::string(1, '\0') + std::string(reinterpret_cast<char *>(bytes), std::size_t(size));
        Mem_Free(bytes);
        return file;
    };
    SkinFrame_FuzzStart();
    const imagebytes_t dds = ImageFixture_DDS({.data = ImageFixture_DXT1Block(0x001F, 0xF800, 0x1B1B1B1B)});
    const std::string ddsfile(dds.begin(), dds.end());
    std::string all;
    for (const std::string &piece : {tga(4, 200), tga(4, 30), tga(4, 90), tga(4, 128), tga(4, 7), ddsfile,
                                     ddsfile, tga(4, 1), tga(4, 2), tga(8, 3)})
        all += (all.empty() ? "" : "\xfe") + piece;
    return {all, tga(2, 255)};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    SkinFrame_FuzzStart();
    const packbytes_t pak = PackFixture_PAK(SkinFrame_FuzzFiles(data, size));
    const int fd = memfd_create("fuzz.pak", 0);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(write(fd, pak.data(), pak.size()) == ssize_t(pak.size()));
    fspack_t *pack = FS_LoadPAK("fuzz.pak", fd);
    FUZZ_CHECK(pack);
    fssearchpath_t search;
    search.pack = pack;
    search.next = fs_searchpaths;
    fs_searchpaths = &search;
    const std::size_t tempsize = temp_pool->totalsize;
    SkinFrame_FuzzLoad();
    FUZZ_CHECK(temp_pool->totalsize == tempsize);
    fs_searchpaths = search.next;
    FS_FreePack(pack);
    return 0;
}
