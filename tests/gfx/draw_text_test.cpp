// Text from the character sheet on Mesa: every drawn glyph equals its sheet
// cell as the device holds it, tinted by its colour code and placed at its
// pen position; measuring walks the text as drawing does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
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

// The comparisons read one sheet texel per pixel, which needs a drawn character as large as a
// sheet cell: a sheet 256 texels wide in 16 columns gives cells of 16.
constexpr int TEXT_CHAR = 16;              // character size, virtual units = pixels
constexpr int TEXT_TOLERANCE = 2;

// One glyph CompareGlyphs expects. Its index in the vector is its character position on the line,
// and color runs red, green, blue, alpha from 0 to 1.
struct glyphref_t {
    int entry;                             // sheet entry
    float color[4];
};

// The window is 160 characters wide and two high, 2560 by 32 pixels, so the longest line drawn
// here fits without clipping.
class DrawTextSheet : public Draw2DTest {
protected:
    DrawTextSheet() : Draw2DTest(TEXT_CHAR * 160, TEXT_CHAR * 2) {}
    void SetUp() override
    {
        Draw2DTest::SetUp();
        // A fatal assertion in the base SetUp leaves only that function, so the failure has to be
        // tested for before going on to draw.
        if (HasFatalFailure())
            return;
        // Has to come before StartDrawing, which makes the sheet with the setting in force.
        // Filtered texels would no longer equal single sheet texels.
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
            // The sheet is a grid of 16 by 16 entries. 'A' is 65, so column 1 and row 4, which on
            // a 256 texel sheet starts at (16, 64).
            const int cellx = (ref.entry % 16) * sheetsize / 16, celly = (ref.entry / 16) * sheetsize / 16;
            for (int y = 0; y < TEXT_CHAR; ++y)
                for (int x = 0; x < TEXT_CHAR; ++x) {
                    const std::uint8_t *texel =
                        sheet.data() + (std::size_t(celly + y) * std::size_t(sheetsize) + std::size_t(cellx + x)) * 4;
                    const float coverage = texel[3] / 255.0f * ref.color[3];
                    const std::uint8_t *pixel = Pixel(frame, int(g) * TEXT_CHAR + x, y);
                    for (int c = 0; c < 3; ++c) {
                        // Texels and frame pixels are in blue, green, red order but the reference
                        // colour starts with red, hence 2 - c. Over black the blend leaves only
                        // the source term, colour times coverage.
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
        // An empty string means a match, so that a failing EXPECT_EQ prints the place of the worst
        // texel.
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
        // The doubled caret draws one caret, and the space has its cell compared like the others.
        for (char c : std::string("x ^"))
            glyphs.push_back({c, {orange[0], orange[1], orange[2], orange[3]}});
        EXPECT_EQ(CompareGlyphs(glyphs), "");
        // Three glyphs of "red", five of "white" and the last three make 11 advances; the colour
        // codes move the pen by nothing.
        EXPECT_FLOAT_EQ(end, 11 * TEXT_CHAR);
        EXPECT_EQ(color, 0x1F80F);
    }
}

TEST_F(DrawTextSheet, AFullLineOfEveryByteDrawsItsSheetEntries)
{
    Cvar_SetQuick(&utf8_enable, "0");
    std::string line;
    std::vector<glyphref_t> glyphs;
    // Bytes 32 to 191. None is zero, so c_str() hands over the whole line, and with colour codes
    // ignored the caret among them is a plain glyph.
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

TEST_F(DrawTextSheet, AShadowDrawsBlackOnePixelDownAndRightUnderTheText)
{
    Cvar_SetQuick(&r_textshadow, "1");
    ClearWindow();
    // A black shadow shows only on a lighter ground. The white area covers all of the 40 by 24
    // pixels compared below.
    DrawQ_Fill(0, 0, 64, 32, 1, 1, 1, 1, 0);
    DrawQ_String(0, 0, "AW", 0, TEXT_CHAR, TEXT_CHAR, 1, 1, 1, 1, 0, nullptr, false, &fonts[FONT_CONSOLE]);
    const std::vector<std::uint8_t> sheet = TexturePixels(fonts[FONT_CONSOLE].sheet);
    const std::vector<std::uint8_t> frame = ReadPixelsBGRA();
    // The coverage of the text's glyphs at (x, y) of the line, 0 outside them.
    auto coverage = [&](int x, int y) -> const std::uint8_t * {
        // Null stands for a pixel without a glyph, where the blend below leaves the ground as it
        // is.
        if (x < 0 || y < 0 || x >= 2 * TEXT_CHAR || y >= TEXT_CHAR)
            return nullptr;
        const int entry = x < TEXT_CHAR ? 'A' : 'W';
        const int cx = (entry % 16) * TEXT_CHAR + x % TEXT_CHAR, cy = (entry / 16) * TEXT_CHAR + y;
        return sheet.data() + (std::size_t(cy) * 256 + std::size_t(cx)) * 4;
    };
    int worst = 0;
    // Text and shadow together reach 33 by 17 pixels, so the range also takes in ground that must
    // stay white.
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 40; ++x) {
            // The shadow at a pixel is the text's coverage one up and one left: pixel (16, 5), in
            // the first column of 'W', is shaded by (15, 4), in the last column of 'A'.
            const std::uint8_t *text = coverage(x, y), *shadow = coverage(x - 1, y - 1);
            for (int c = 0; c < 3; ++c) {
                float expected = 255;
                if (shadow)
                    expected *= 1 - shadow[3] / 255.0f;
                // Blended after the shadow, because the text lies on top: where its alpha is 255
                // nothing of the shadow remains.
                if (text)
                    expected = text[c] * text[3] / 255.0f + expected * (1 - text[3] / 255.0f);
                worst = std::max(worst, std::abs(int(Pixel(frame, x, y)[c]) - int(std::lround(expected))));
            }
        }
    EXPECT_LE(worst, TEXT_TOLERANCE);
}

// Random text of printable bytes, colour codes (whole, cut and doubled
// carets), high bytes and, in UTF-8 mode, multi-byte and private-use characters.
std::string RandomText(std::mt19937 &rng, bool utf8)
{
    static const char *const pieces[] = {"^1", "^x", "^xF8", "^xa0F", "^^", "^", " ", "ab", "Z", "~"};
    static const char *const utf8pieces[] = {"\xc3\xa9", "\xee\x83\x88", "\xe4\xb8\x80", "\xf0\x9f\x98\x80"};
    std::string text;
    const int count = int(rng() % 24);
    for (int i = 0; i < count; ++i) {
        // Half the picks are listed pieces. In UTF-8 mode a fifth are multi-byte characters; the
        // rest are single bytes from 1 to 255, never the zero that would end the text early, and
        // may form broken sequences.
        const unsigned r = rng() % 10;
        if (r < 5)
            text += pieces[rng() % std::size(pieces)];
        else if (r < 7 && utf8)
            text += utf8pieces[rng() % std::size(utf8pieces)];
        else
            text += char(1 + rng() % 255);
    }
    return text;
}

TEST_F(DrawTextSheet, MeasuringGivesThePenAdvanceOfDrawingAndItsLimitDrawsThatPrefix)
{
    // The fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 rng(5858);
    draw_font_t *font = &fonts[FONT_USER];
    // Widths run from 0.5 to 1.5 in eighths, which is 8 to 24 pixels in steps of 2.
    for (float &w : font->widthof)
        w = 0.5f + float(rng() % 9) / 8;   // on the pixel grid at 16 units
    for (const char *mode : {"1", "0"}) {
        Cvar_SetQuick(&utf8_enable, mode);
        for (int round = 0; round < 400; ++round) {
            const std::string text = RandomText(rng, *mode == '1');
            SCOPED_TRACE(testing::PrintToString(text) + " utf8 " + mode);
            const bool ignore = rng() % 4 == 0;
            std::size_t limit = 0;
            // Both calls start from the same colour, so that the colours they leave behind can be
            // compared.
            int measurecolor = int(rng() % 10), drawcolor = measurecolor;
            const float measured = DrawQ_MeasureTextScaled(text.c_str(), &limit, &measurecolor, ignore, font,
                                                           TEXT_CHAR, TEXT_CHAR, 1, 1, 1e9f);
            const float drawn = DrawQ_String(0, 0, text.c_str(), 0, TEXT_CHAR, TEXT_CHAR, 1, 1, 1, 1, 0, &drawcolor,
                                             ignore, font);
            ASSERT_FLOAT_EQ(drawn, measured);
            EXPECT_EQ(drawcolor, measurecolor);

            const float maxwidth = float(rng() % 200) * (rng() % 2 ? 1 : -1);
            std::size_t fit = 0;
            const float fitwidth =
                DrawQ_MeasureTextUntilWidth(text.c_str(), &fit, ignore, font, TEXT_CHAR, TEXT_CHAR, maxwidth);
            // Not checked for a negative width, since that still lets the first character through
            // and the result is then wider than asked.
            if (maxwidth >= 0) {
                EXPECT_LE(fitwidth, maxwidth);
            }
            ASSERT_LE(fit, text.size());
            // A limit of 0 means the whole text to the drawing call, not an empty prefix, so there
            // is nothing to compare.
            if (!fit)
                continue;
            std::size_t again = fit;
            const float prefix = DrawQ_MeasureText(text.c_str(), again, ignore, font, TEXT_CHAR, TEXT_CHAR);
            EXPECT_FLOAT_EQ(DrawQ_String(0, 0, text.c_str(), fit, TEXT_CHAR, TEXT_CHAR, 1, 1, 1, 1, 0, nullptr,
                                         ignore, font),
                            prefix);
            // Not always equal: with unit widths "a^" measured up to 2 gives width 2 but takes 1
            // byte, and that prefix alone measures 1.
            EXPECT_LE(prefix, fitwidth);
        }
    }
}

// Needs no window. With each character 1 wide at scale 1, a width is simply the number of
// characters counted.
TEST(DrawTextMeasure, LimitsNegativeWidthsAndColourCodes)
{
    draw_font_t font;
    std::fill(std::begin(font.widthof), std::end(font.widthof), 1.0f);
    font.settings.scale = 1;
    // A limit of 0 sets no limit, and taken counts bytes with the colour codes: "^1red^7white" is
    // 8 wide but takes 12.
    const struct {
        const char *text;
        std::size_t limit;
        float maxwidth;
        float width;
        std::size_t taken;
    } cases[] = {
        {"^1red^7white", 0, 1e9f, 8, 12},
        {"abcdef", 3, 1e9f, 3, 3},
        {"abc", 0, -0.5f, 1, 1},           // a negative width lets the first character through
        {"abc", 0, 0.5f, 0, 0},
        {"a^^b", 0, 1e9f, 3, 4},
        {"a^^", 0, 2, 2, 2},               // a stop after a doubled caret: between the carets
        {"a^", 0, 2, 2, 1},                // after a lone caret: before it
        {"^xF8", 0, 1e9f, 4, 4},           // two digits: four characters
        {"^xF80x", 0, 1e9f, 1, 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // A copy, because the call reads the limit from it and writes back the bytes taken.
        std::size_t limit = c.limit;
        EXPECT_FLOAT_EQ(DrawQ_MeasureTextScaled(c.text, &limit, nullptr, false, &font, 1, 1, 1, 1, c.maxwidth),
                        c.width);
        EXPECT_EQ(limit, c.taken);
    }
    std::size_t limit = 0;
    // With colour codes ignored the caret and the digit count as characters too, so the width is 3
    // and not 1.
    EXPECT_FLOAT_EQ(DrawQ_MeasureTextScaled("^1r", &limit, nullptr, true, &font, 1, 1, 1, 1, 1e9f), 3);
}

} // namespace
