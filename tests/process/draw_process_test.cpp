// The 2D module in the real binary on Mesa, over a fixture game directory: the
// console's sheet from gfx.wad, a font picture whose lump beside its TGA gives
// the size, "loadfont" without arguments listing the slots and with a face, a
// fallback with its width file, sizes and a scale.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/process_fixture.h"
#include "fixtures/wad_fixture.h"

namespace {

std::string ProcessTga(int w, int h)
{
    std::string f(18, '\0');
    f[2] = 2, f[12] = char(w), f[14] = char(h), f[16] = 32, f[17] = 8;
    return f + std::string(std::size_t(w * h * 4), '\x7f');
}

std::string ProcessLump(int w, int h)
{
    std::string f;
    WadFixture_PutLong(f, w);
    WadFixture_PutLong(f, h);
    return f + std::string(std::size_t(w * h), '\x03');
}

class DrawProcess : public TolvaProcess {
protected:
    void SetUp() override
    {
        TolvaProcess::SetUp();
        if (IsSkipped())
            return;
        dir.Write("base/gfx.wad", WadFixture_Make("WAD2", {{"conchars", std::string(128 * 128, '\x20')}}));
        dir.Write("base/gfx/font_console.tga", ProcessTga(4, 4));
        dir.Write("base/gfx/font_console.lmp", ProcessLump(64, 64));
        dir.Write("base/gfx/b.tga", ProcessTga(2, 2));
        dir.Write("base/gfx/b.width", "marker 7 0.5");
    }
};

bool Contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

TEST_F(DrawProcess, FontsLoadFromTheGameDirectoryAndLoadfontTakesItsArguments)
{
    const process_result_t r =
        Run({"-window", "+developer", "1", "+developer_loading", "1", "+defer", "0.3",
             "echo list; loadfont; echo menu; loadfont menu gfx/a:2,gfx/b:1 8 12 12 16 scale 1.5", "+defer", "0.6",
             "quit"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // At the module's start: the console's picture from its lump and image, the default sheet from gfx.wad.
    EXPECT_TRUE(Contains(r.out, "loading lump \"gfx/font_console\"\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "loading gfx.wad lump \"conchars\"\n")) << r.out;
    const std::size_t list = r.out.find("Available font commands:\n  loadfont default gfx/tgafile[...] "
                                        "[custom switches] [sizes...]\n  loadfont console ");
    ASSERT_NE(list, std::string::npos) << r.out;
    const std::size_t menu = r.out.find("menu \n", list);
    ASSERT_NE(menu, std::string::npos) << r.out;
    // The face's file is gfx/a; with no picture of its own the fallback's sheet and width file are taken.
    const std::string after = r.out.substr(menu);
    const std::size_t face = after.find("Failed to load font-file for 'gfx/a', it will not support as many characters.\n");
    const std::size_t widths = after.find("Warning: skipped unknown font property marker\n");
    EXPECT_NE(face, std::string::npos) << after;
    EXPECT_NE(widths, std::string::npos) << after;
    EXPECT_LT(face, widths);
    EXPECT_FALSE(Contains(r.out, "exceding ones are ignored"));
}

TEST_F(DrawProcess, AnImagePictureLeavesACopyOnlyWhenAsked)
{
    for (const bool save : {false, true}) {
        SCOPED_TRACE(save);
        const process_result_t r = Run({"-window", "+r_texture_dds_save", save ? "2" : "0", "+defer", "0.3", "quit"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // The console's picture, from its image at the module's start.
        EXPECT_EQ(dir.Read("base/dds/gfx/font_console.dds").substr(0, 4), save ? "DDS " : "") << r.out;
    }
}

} // namespace
