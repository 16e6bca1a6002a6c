// Text from the character sheet on Mesa: every drawn glyph equals its sheet
// cell as the device holds it, tinted by its colour code and placed at its
// pen position; measuring walks the text as drawing does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/cvar.h"
#include "core/utf8lib.h"
#include "fixtures/draw2d_fixture.h"
#include "gfx/draw.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_textures.h"

namespace {

constexpr int TEXT_CHAR = 16;              // character size, virtual units = pixels
constexpr int TEXT_TOLERANCE = 2;

struct glyphref_t {
    int entry;                             // sheet entry
    float color[4];
};

class DrawTextSheet : public Draw2DTest {
protected:
    DrawTextSheet() : Draw2DTest(TEXT_CHAR * 160, TEXT_CHAR * 2) {}
    void SetUp() override
    {
        Draw2DTest::SetUp();
        if (HasFatalFailure())
            return;
        Cvar_SetQuick(&r_nearest_conchars, "1");
        StartDrawing(RP_GL20);             // the sheet made again, nearest
    }

    // The largest difference between the frame's first text row and the
    // glyphs drawn from the sheet over black at 16 units each, with its place.
    std::string CompareGlyphs(const std::vector<glyphref_t> &glyphs)
    {
        const std::vector<std::uint8_t> sheet = TexturePixels(fonts[FONT_CONSOLE].sheet);
        const int sheetsize = R_TextureWidth(fonts[FONT_CONSOLE].sheet);
        const std::vector<std::uint8_t> frame = ReadPixelsBGRA();
        int worst = 0;
        std::string where = "nowhere";
        for (std::size_t g = 0; g < glyphs.size(); ++g) {
            const glyphref_t &ref = glyphs[g];
            const int cellx = (ref.entry % 16) * sheetsize / 16, celly = (ref.entry / 16) * sheetsize / 16;
            for (int y = 0; y < TEXT_CHAR; ++y)
                for (int x = 0; x < TEXT_CHAR; ++x) {
                    const std::uint8_t *texel =
                        sheet.data() + (std::size_t(celly + y) * std::size_t(sheetsize) + std::size_t(cellx + x)) * 4;
                    const float coverage = texel[3] / 255.0f * ref.color[3];
                    const std::uint8_t *pixel = Pixel(frame, int(g) * TEXT_CHAR + x, y);
                    for (int c = 0; c < 3; ++c) {
                        const float expected = texel[c] * ref.color[2 - c] * coverage;
                        const int diff = std::abs(int(pixel[c]) - int(expected + 0.5f));
                        if (diff > worst) {
                            worst = diff;
                            where = "glyph " + std::to_string(g) + " texel " + std::to_string(x) + "," +
                                    std::to_string(y) + " channel " + std::to_string(c);
                        }
                    }
                }
        }
        return worst > TEXT_TOLERANCE ? "largest difference " + std::to_string(worst) + " at " + where : "";
    }
};

TEST_F(DrawTextSheet, ColourCodesTintTheirGlyphsAtThePenPositions)
{
    for (int path : {RP_GL20, RP_GL11}) {
        SCOPED_TRACE(path);
        StartDrawing(path);
        ClearWindow();
        int color = -1;
        const float end = DrawQ_String(0, 0, "^1red^7white^xF80x ^^", 0, TEXT_CHAR, TEXT_CHAR, 1, 1, 1, 1, 0,
                                       &color, false, &fonts[FONT_CONSOLE]);
        const float red[4] = {1, 0, 0, 1}, white[4] = {1, 1, 1, 1}, orange[4] = {1, 8 / 15.0f, 0, 1};
        std::vector<glyphref_t> glyphs;
        for (char c : std::string("red"))
            glyphs.push_back({c, {red[0], red[1], red[2], red[3]}});
        for (char c : std::string("white"))
            glyphs.push_back({c, {white[0], white[1], white[2], white[3]}});
        for (char c : std::string("x ^"))
            glyphs.push_back({c, {orange[0], orange[1], orange[2], orange[3]}});
        EXPECT_EQ(CompareGlyphs(glyphs), "");
        EXPECT_FLOAT_EQ(end, 11 * TEXT_CHAR);
        EXPECT_EQ(color, 0x1F80F);
    }
}

TEST_F(DrawTextSheet, AFullLineOfEveryByteDrawsItsSheetEntries)
{
    Cvar_SetQuick(&utf8_enable, "0");
    std::string line;
    std::vector<glyphref_t> glyphs;
    for (int i = 0; i < 160; ++i) {
        const int b = 32 + i;              // byte mode: 128 and up name sheet entries
        line += char(b);
        glyphs.push_back({b, {1, 1, 1, 1}});
    }
    ClearWindow();
    const float end = DrawQ_String(0, 0, line.c_str(), 0, TEXT_CHAR, TEXT_CHAR, 1, 1, 1, 1, 0, nullptr, true,
                                   &fonts[FONT_CONSOLE]);
    EXPECT_EQ(CompareGlyphs(glyphs), "");
    EXPECT_FLOAT_EQ(end, 160 * TEXT_CHAR);
}

} // namespace
