// Pictures and font widths: the input is a ".lmp" picture, the lump of a
// picture WAD and a width file. A lump's size is taken only when its bytes
// hold its pixels; nothing reads outside the input.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/zone.h"
#include "fixtures/texture_module.h"
#include "fixtures/wad_fixture.h"
#include "fuzz_target.h"
#include "gfx/draw.h"
#include "gfx/gl_textures.h"
#include "models/wad.h"

namespace {

std::filesystem::path drawpic_fuzzdir;

void DrawPic_FuzzInit()
{
    Memory_Init();
    Cmd_Init();
    fs_mempool = Mem_AllocPool("file management", 0, nullptr);
    cls.long_term_pool = Mem_AllocPool("client (long term memory)", 0, nullptr);
    drawpic_fuzzdir = std::filesystem::temp_directory_path() / ("tolva_fuzz_drawpic_" + std::to_string(getpid()));
    std::filesystem::create_directories(drawpic_fuzzdir / "gfx");
    FS_AddGameDirectory((drawpic_fuzzdir.string() + "/").c_str());
    TextureModule_Start(3);
    Font_Init();
    GL_Draw_Init();
}

void DrawPic_FuzzWrite(const std::string &name, const std::string &data)
{
    std::ofstream(drawpic_fuzzdir / name, std::ios::binary).write(data.data(), std::streamsize(data.size()));
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    std::string lump;
    WadFixture_PutLong(lump, 4);
    WadFixture_PutLong(lump, 2);
    lump += std::string(8, '\x05');
    return {lump, lump + "extraspacing 0.25 scale 2 1 0.5 1.5 // end"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = (DrawPic_FuzzInit(), true);
    (void)ready;
    // A copy of exactly the input's size, so that a read past it is caught.
    const auto bytes = std::make_unique<unsigned char[]>(size);
    std::memcpy(bytes.get(), data, size);
    int width = 0, height = 0;
    if (Draw_LumpPicSize(bytes.get(), size, &width, &height))
        FUZZ_CHECK(width > 0 && height > 0 && 8 + std::int64_t(width) * height <= std::int64_t(size));

    const std::string input(reinterpret_cast<const char *>(data), size);
    DrawPic_FuzzWrite("gfx/f.lmp", input);
    DrawPic_FuzzWrite("gfx.wad", WadFixture_Make("WAD2", {{"w", input}, {"conchars", input}}));
    DrawPic_FuzzWrite("gfx/f.width", input);
    gl_draw_start();
    for (const char *name : {"gfx/f", "gfx/w", "gfx/conchars"}) {
        const cachepic_t *pic = Draw_CachePic(name, PICFLAG_QUIET);
        FUZZ_CHECK(8 + std::int64_t(pic->width) * pic->height <= std::int64_t(size) + 8 || pic->width == 256);
    }
    Draw_LoadFont(1, "gfx/f", &fonts[FONT_USER], 1, 0);
    gl_draw_shutdown();
    W_UnloadAll();
    return 0;
}
