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
    process_result_t RunFont(const std::string &settings = "") const
    {
        // The library starts with the renderer, so the switch takes a restart.
        return Run({"-window", "+defer", "0.3",
                    "r_font_disable_freetype 0; r_font_diskcache 1; developer_font 1; " + settings +
                        "vid_restart; loadfont user0 fonts/dejavu 16",
                    "+defer", "1", "quit"});
    }
    // The map's cache name from the run's "Generating" line, or "".
    static std::string GeneratedMap(const std::string &out)
    {
        const std::string generating = "Generating font map ";
        const std::size_t at = out.find(generating + "fonts/dejavu_cache_");
        const std::size_t start = at + generating.size();
        const std::size_t end = at == std::string::npos ? at : out.find(" (size: ", start);
        return end == std::string::npos ? "" : out.substr(start, end - start);
    }
    void WriteFont()
    {
        const std::vector<unsigned char> font = FontFixture_ReadFile(fontfixture_dejavu);
        ASSERT_FALSE(font.empty()) << "fonts-dejavu-core is missing";
        dir.Write("base/fonts/dejavu.ttf", std::string(font.begin(), font.end()));
    }
};

} // namespace

TEST_F(FontProcess, ADiskCachedMapIsLoadedByTheNextRun)
{
    ASSERT_NO_FATAL_FAILURE(WriteFont());
    const process_result_t first = RunFont();
    EXPECT_EQ(first.status, 0) << first.out << first.err;
    // "fonts/dejavu_cache_" then the size used, the load flags, the five
    // effect settings and the block: 0 for all but the size.
    const std::string name = GeneratedMap(first.out);
    ASSERT_NE(name, "") << first.out;
    EXPECT_FALSE(dir.Exists("base/dds/" + name + ".dds")) << "written without r_font_compress";
    EXPECT_TRUE(name.ends_with("_0_0_0_0_0_0_0")) << name;
    EXPECT_TRUE(dir.Exists("base/" + name + ".tga")) << name;

    const process_result_t second = RunFont();
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_NE(second.out.find("Using cached font map " + name + " ("), std::string::npos) << second.out;
    EXPECT_EQ(second.out.find("Generating font map " + name + " "), std::string::npos) << second.out;
}

TEST_F(FontProcess, ACompressedMapLeavesACopyForTheNextLoad)
{
    ASSERT_NO_FATAL_FAILURE(WriteFont());
    // r_texture_dds_save 2 keeps the copy even where the device stored the map uncompressed.
    const process_result_t r = RunFont("r_font_compress 1; r_texture_dds_save 2; ");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string name = GeneratedMap(r.out);
    ASSERT_NE(name, "") << r.out;
    EXPECT_EQ(dir.Read("base/dds/" + name + ".dds").substr(0, 4), "DDS ") << r.out;
}
