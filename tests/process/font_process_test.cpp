// The binary with FreeType on: a glyph map built with r_font_diskcache set is
// written as an image, and the next run loads it instead of rendering.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/font_fixture.h"
#include "fixtures/process_fixture.h"

namespace {

class FontProcess : public TolvaProcess {
protected:
    process_result_t RunFont() const
    {
        // The library starts with the renderer, so the switch takes a restart.
        return Run({"-window", "+defer", "0.3",
                    "r_font_disable_freetype 0; r_font_diskcache 1; developer_font 1; vid_restart; "
                    "loadfont user0 fonts/dejavu 16",
                    "+defer", "1", "quit"});
    }
};

} // namespace

TEST_F(FontProcess, ADiskCachedMapIsLoadedByTheNextRun)
{
    const std::vector<unsigned char> font = FontFixture_ReadFile(fontfixture_dejavu);
    ASSERT_FALSE(font.empty()) << "fonts-dejavu-core is missing";
    dir.Write("base/fonts/dejavu.ttf", std::string(font.begin(), font.end()));

    const process_result_t first = RunFont();
    EXPECT_EQ(first.status, 0) << first.out << first.err;
    // "fonts/dejavu_cache_" then the size used, the load flags, the five
    // effect settings and the block: 0 for all but the size.
    const std::string generating = "Generating font map ";
    const std::size_t at = first.out.find(generating + "fonts/dejavu_cache_");
    ASSERT_NE(at, std::string::npos) << first.out;
    const std::size_t start = at + generating.size(), end = first.out.find(" (size: ", start);
    ASSERT_NE(end, std::string::npos) << first.out;
    const std::string name = first.out.substr(start, end - start);
    EXPECT_TRUE(name.ends_with("_0_0_0_0_0_0_0")) << name;
    EXPECT_TRUE(dir.Exists("base/" + name + ".tga")) << name;

    const process_result_t second = RunFont();
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_NE(second.out.find("Using cached font map " + name + " ("), std::string::npos) << second.out;
    EXPECT_EQ(second.out.find("Generating font map " + name + " "), std::string::npos) << second.out;
}
