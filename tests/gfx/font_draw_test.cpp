// FreeType text on Mesa: DejaVu Sans drawn through the 2D text calls against
// frames the test composes from glyphs that FreeType renders for it, placed
// at the advances and kerning FreeType reports; with an outline and a shadow,
// the dark texels where the test's own dilation puts them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/cvar.h"
#include "core/fs.h"
#include "core/utf8lib.h"
#include "fixtures/console_capture.h"
#include "fixtures/draw2d_fixture.h"
#include "fixtures/font_fixture.h"
#include "fixtures/tempgame_fixture.h"
#include "gfx/draw.h"
#include "gfx/font_engine.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_entry.h"
#include "gfx/vid.h"
#include "screen/cl_screen.h"

namespace {

constexpr int DRAW_W = 1600, DRAW_H = 48;
constexpr int TEXT_SIZE = 16;
// Frames against the composed reference: texture filtering and the blend
// each round once on the device.
constexpr int TEXT_TOLERANCE = 2;

struct rgb_t {
    double r, g, b;
};

// What one drawn character is in the reference: its colour and where its
// pen stood.
struct textchar_t {
    unsigned long ch;
    rgb_t color;
};

// The characters of a text with colour codes, in the draw's palette.
std::vector<textchar_t> Text_Chars(const std::string &text)
{
    static const rgb_t palette[10] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0, 0, 1},
                                      {0, 1, 1}, {1, 0, 1}, {1, 1, 1}, {1, 1, 1}, {0.5, 0.5, 0.5}};
    std::vector<textchar_t> out;
    rgb_t color = palette[7];
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '^' && i + 1 < text.size()) {
            const char next = text[i + 1];
            if (next >= '0' && next <= '9') {
                color = palette[next - '0'];
                ++i;
                continue;
            }
            if (next == 'x' && i + 4 < text.size()) {
                auto hex = [](char c) { return double(std::stoi(std::string(1, c), nullptr, 16)) / 15; };
                color = {hex(text[i + 2]), hex(text[i + 3]), hex(text[i + 4])};
                i += 4;
                continue;
            }
            if (next == '^')
                ++i;
        }
        out.push_back({static_cast<unsigned char>(text[i]), color});
    }
    return out;
}

// The largest whole size whose line height fits the request: the size the
// engine renders a request at.
int Text_UsedSize(int size)
{
    int e = size;
    while (e > 2 && (fontfixture_face_t(fontfixture_dejavu, e).LineHeight() >> 6) > size)
        --e;
    return e;
}

// A glyph's texels as the map holds them: coverage with its effect mask
// joined, colour darkened where the mask reaches beyond the glyph.
struct refcell_t {
    int x0, y0, w, h;                      // from the glyph bitmap's top-left
    std::vector<int> alpha, shade;         // 0-255
};

refcell_t Text_Cell(const fontfixture_glyph_t &g, float outline, float shadowx, float shadowy)
{
    auto pad = [](float v) { return std::clamp(int(std::ceil(v)), 0, 8); };
    const int l = pad(outline - shadowx), r = pad(outline + shadowx), t = pad(outline - shadowy),
              b = pad(outline + shadowy);
    refcell_t c = {-l, -t, l + g.width + r, t + g.rows + b, {}, {}};
    const bool effects = outline > 0 || shadowx != 0 || shadowy != 0;
    for (int y = c.y0; y < c.y0 + c.h; ++y)
        for (int x = c.x0; x < c.x0 + c.w; ++x) {
            const int a = g.At(x, y);
            int s = 0;
            if (effects)
                for (int gy = 0; gy < g.rows; ++gy)
                    for (int gx = 0; gx < g.width; ++gx) {
                        const double d = std::hypot(x - shadowx - gx, y - shadowy - gy);
                        const double f = std::clamp(double(outline) + 1 - d, 0.0, 1.0);
                        s = std::max(s, int(std::floor(g.At(gx, gy) * f + 0.5)));
                    }
            const int coverage = s ? 255 - (255 - a) * (255 - s) / 255 : a;
            c.alpha.push_back(coverage);
            c.shade.push_back(s ? a * 255 / coverage : 255);
        }
    return c;
}

class FontDraw : public Draw2DTest {
protected:
    FontDraw() : Draw2DTest(DRAW_W, DRAW_H) {}
    std::unique_ptr<tempgame_t> game;
    draw_font_t *slot = nullptr;

    void SetUp() override
    {
        Draw2DTest::SetUp();
        if (HasFatalFailure())
            return;
        game = std::make_unique<tempgame_t>("fontdraw", false);
        const std::vector<unsigned char> font = FontFixture_ReadFile(fontfixture_dejavu);
        ASSERT_FALSE(font.empty()) << "fonts-dejavu-core is missing";
        FontFixture_WriteGameFile("fonts/dejavu.ttf", font);
        // The library starts with the module.
        Cvar_SetQuick(&r_font_disable_freetype, "0");
        Capture_Printed([this] { StartDrawing(RP_GL20); });
        slot = FindFont("user0", false);
    }
    void TearDown() override
    {
        Capture_Printed([this] { Draw2DTest::TearDown(); });
        game.reset();
    }
    // The user slot on DejaVu Sans at 16 units, with the effect settings.
    void LoadFont(float outline, float shadowx, float shadowy)
    {
        Cvar_SetQuick(&r_font_postprocess_outline, std::to_string(outline).c_str());
        Cvar_SetQuick(&r_font_postprocess_shadow_x, std::to_string(shadowx).c_str());
        Cvar_SetQuick(&r_font_postprocess_shadow_y, std::to_string(shadowy).c_str());
        std::fill(std::begin(slot->sizes), std::end(slot->sizes), -1.0f);
        slot->sizes[0] = TEXT_SIZE;
        slot->face = 0;
        Capture_Printed([&] { Draw_LoadFont(1, "fonts/dejavu", slot, 1, 0); });
        ASSERT_NE(slot->ft2, nullptr);
    }
    // The frame as rows top first, blue, green, red, alpha.
    std::vector<std::uint8_t> Frame()
    {
        gl_entry.glFinish();
        const std::vector<std::uint8_t> up = ReadPixelsBGRA();
        std::vector<std::uint8_t> down(up.size());
        const std::size_t row = std::size_t(DRAW_W) * 4;
        for (int y = 0; y < DRAW_H; ++y)
            std::copy_n(up.data() + std::size_t(DRAW_H - 1 - y) * row, row, down.data() + std::size_t(y) * row);
        return down;
    }
    static void Clear(const rgb_t &bg)
    {
        GL_ScissorTest(0);
        GL_ColorMask(1, 1, 1, 1);
        const float color[4] = {float(bg.r), float(bg.g), float(bg.b), 1};
        GL_Clear(GL_COLOR_BUFFER_BIT, color, 1, 0);
    }
};

// The text composed over the background as the device should show it:
// each glyph's cell blended in turn at its pen position from FreeType.
std::vector<std::uint8_t> Text_Reference(const std::string &text, float x, float y, const rgb_t &bg, float outline,
                                         float shadowx, float shadowy, float *penout)
{
    std::vector<rgb_t> frame(std::size_t(DRAW_W) * DRAW_H, bg);
    const fontfixture_face_t face(fontfixture_dejavu, Text_UsedSize(TEXT_SIZE));
    const int baseline = int(y) + int(0.75f * TEXT_SIZE);
    long pen = long(x);
    unsigned long prev = 0;
    for (const textchar_t &c : Text_Chars(text)) {
        if (prev) {
            long kx = 0, ky = 0;
            face.Kerning(prev, c.ch, &kx, &ky);
            pen += long(std::floor(double(kx) / 64 + 0.5));
        }
        const fontfixture_glyph_t g = face.Render(c.ch);
        const refcell_t cell = Text_Cell(g, outline, shadowx, shadowy);
        for (int cy = 0; cy < cell.h; ++cy)
            for (int cx = 0; cx < cell.w; ++cx) {
                const long px = pen + g.left + cell.x0 + cx, py = baseline - g.top + cell.y0 + cy;
                if (px < 0 || py < 0 || px >= DRAW_W || py >= DRAW_H)
                    continue;
                const double a = cell.alpha[std::size_t(cy * cell.w + cx)] / 255.0;
                const double shade = cell.shade[std::size_t(cy * cell.w + cx)] / 255.0;
                rgb_t &d = frame[std::size_t(py) * DRAW_W + std::size_t(px)];
                d = {c.color.r * shade * a + d.r * (1 - a), c.color.g * shade * a + d.g * (1 - a),
                     c.color.b * shade * a + d.b * (1 - a)};
            }
        pen += long(std::floor(double(g.advance) / 64 + 0.5));
        prev = c.ch;
    }
    *penout = float(pen);
    std::vector<std::uint8_t> out(frame.size() * 4);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        out[i * 4 + 0] = static_cast<std::uint8_t>(std::lround(frame[i].b * 255));
        out[i * 4 + 1] = static_cast<std::uint8_t>(std::lround(frame[i].g * 255));
        out[i * 4 + 2] = static_cast<std::uint8_t>(std::lround(frame[i].r * 255));
        out[i * 4 + 3] = 255;
    }
    return out;
}

// Alpha is not compared: the blend writes it too.
std::string Text_Compare(const std::vector<std::uint8_t> &got, const std::vector<std::uint8_t> &want)
{
    int worst = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < got.size(); ++i)
        if (i % 4 != 3 && std::abs(got[i] - want[i]) > worst) {
            worst = std::abs(got[i] - want[i]);
            at = i / 4;
        }
    if (worst <= TEXT_TOLERANCE)
        return "";
    return "largest difference " + std::to_string(worst) + " at (" + std::to_string(at % DRAW_W) + ", " +
           std::to_string(at / DRAW_W) + ")";
}

std::string Text_LongLine()
{
    std::string line;
    for (int i = 0; int(line.size()) < 160; ++i)
        line += char(33 + (i * 7) % 94);
    return "^3" + line.substr(0, 40) + "^5" + line.substr(40, 60) + "^7" + line.substr(100);
}

} // namespace

TEST_F(FontDraw, TextMatchesFreeTypesGlyphsAtItsAdvancesAndKerning)
{
    LoadFont(0, 0, 0);
    const rgb_t black = {0, 0, 0};
    for (const std::string &text : {std::string("^1red^7white^xF80x ^^"), std::string("AVAWAY To LT"), Text_LongLine()}) {
        SCOPED_TRACE(text);
        Clear(black);
        const float end = DrawQ_String(3, 10, text.c_str(), 0, TEXT_SIZE, TEXT_SIZE, 1, 1, 1, 1, 0, nullptr, false,
                                       slot);
        float pen = 0;
        const std::vector<std::uint8_t> want = Text_Reference(text, 3, 10, black, 0, 0, 0, &pen);
        EXPECT_EQ(Text_Compare(Frame(), want), "");
        EXPECT_FLOAT_EQ(end, pen);
    }
}

TEST_F(FontDraw, OutlineAndShadowDarkenWhereTheDilationReaches)
{
    LoadFont(1, 1, 1);
    const rgb_t grey = {0.5, 0.5, 0.75};
    const std::string text = "^2Ho^7W lg^^";
    Clear(grey);
    DrawQ_String(5, 8, text.c_str(), 0, TEXT_SIZE, TEXT_SIZE, 1, 1, 1, 1, 0, nullptr, false, slot);
    float pen = 0;
    const std::vector<std::uint8_t> frame = Frame();
    EXPECT_EQ(Text_Compare(frame, Text_Reference(text, 5, 8, grey, 1, 1, 1, &pen)), "");
    // The same text without effects differs: the dark texels are there.
    EXPECT_NE(Text_Compare(frame, Text_Reference(text, 5, 8, grey, 0, 0, 0, &pen)), "");
}
