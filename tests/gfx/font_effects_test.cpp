// Glyph effects: the paddings each setting asks for, and the outline, shadow
// and blur against a dilation and a Gaussian that the test works out itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "gfx/font_effects.h"
#include "gfx/font_engine.h"
#include "gfx/font_library.h"

namespace {

struct paddings_t {
    int l, r, t, b;
    bool operator==(const paddings_t &) const = default;
};

std::ostream &operator<<(std::ostream &out, const paddings_t &p)
{
    return out << "(" << p.l << ", " << p.r << ", " << p.t << ", " << p.b << ")";
}

// A glyph of w x h coverage values in a cell with room for 8 texels of
// padding per side, as the map lays it out: B, G, R, A texels, white with
// alpha 0 where the glyph has none.
struct glyphcell_t {
    static constexpr int margin = 16;      // two effects' worth
    int w, h, side_w, side_h;
    std::vector<unsigned char> texels;

    glyphcell_t(int width, int height, const std::vector<int> &coverage)
        : w(width), h(height), side_w(width + 2 * margin), side_h(height + 2 * margin),
          texels(std::size_t(side_w) * std::size_t(side_h) * 4)
    {
        for (int i = 0; i < side_w * side_h; ++i) {
            texels[std::size_t(i) * 4 + 0] = texels[std::size_t(i) * 4 + 1] = texels[std::size_t(i) * 4 + 2] = 255;
            texels[std::size_t(i) * 4 + 3] = 0;
        }
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                at(x, y)[3] = static_cast<unsigned char>(coverage[std::size_t(y * w + x)]);
    }
    int pitch() const { return side_w * 4; }
    unsigned char *at(int x, int y)
    {
        return texels.data() + (std::size_t(y + margin) * std::size_t(side_w) + std::size_t(x + margin)) * 4;
    }
    int coverage(int x, int y) const
    {
        if (x < 0 || y < 0 || x >= w || y >= h)
            return 0;
        return texels[(std::size_t(y + margin) * std::size_t(side_w) + std::size_t(x + margin)) * 4 + 3];
    }
};

// A small glyph: an L with a hole-free stem, one grey texel at its foot.
const std::vector<int> shape_l = {
    255, 255, 0,   0,   0,
    255, 255, 0,   0,   0,
    255, 255, 0,   0,   0,
    255, 255, 0,   0,   0,
    255, 255, 255, 255, 128,
};

class FontEffects : public testing::Test {
    enginestate_guard_t engine_state;
protected:
    fontsettings_t settings;
    ft2_font_t font;
    void SetUp() override
    {
        Memory_Init();
        font_mempool = Mem_AllocPool("FONT", 0, nullptr);
        font.settings = &settings;
    }
    void TearDown() override { Font_CloseLibrary(); }

    paddings_t Query()
    {
        paddings_t p = {-1, -1, -1, -1};
        Font_ApplyEffects(&font, nullptr, 0, 4, 0, 0, &p.l, &p.r, &p.t, &p.b);
        return p;
    }
    paddings_t Apply(glyphcell_t &cell, int bpp = 4)
    {
        paddings_t p = Query();
        Font_ApplyEffects(&font, cell.at(0, 0), cell.pitch(), bpp, cell.w, cell.h, &p.l, &p.r, &p.t, &p.b);
        return p;
    }
};

// What the mask should hold at (x, y): the strongest glyph texel seen
// through the outline's distance falloff, from where the shadow moves it.
int Outline_Reference(const glyphcell_t &cell, const fontsettings_t &s, int x, int y)
{
    int best = 0;
    for (int gy = 0; gy < cell.h; ++gy)
        for (int gx = 0; gx < cell.w; ++gx) {
            const double d = std::hypot(x - s.shadowx - gx, y - s.shadowy - gy);
            const double f = std::clamp(s.outline + 1 - d, 0.0, 1.0);
            best = std::max(best, int(std::floor(cell.coverage(gx, gy) * f + 0.5)));
        }
    return best;
}

// The glyph over the mask: coverage joins, colour darkens by the glyph's share.
void Composite_Reference(int a, int s, int out[4])
{
    if (!s) {
        out[0] = out[1] = out[2] = 255;
        out[3] = a;
        return;
    }
    const double coverage = 255 - (255 - a) * (255 - s) / 255.0;
    out[0] = out[1] = out[2] = int(255 * a / coverage);
    out[3] = int(coverage);
}

// The largest difference of any channel of any texel the paddings reach.
template <typename Reference>
void ExpectCellNear(glyphcell_t &cell, const glyphcell_t &before, const paddings_t &p, int tolerance,
                    Reference reference)
{
    int worst = 0, worstx = 0, worsty = 0;
    for (int y = -glyphcell_t::margin; y < cell.h + glyphcell_t::margin; ++y)
        for (int x = -glyphcell_t::margin; x < cell.w + glyphcell_t::margin; ++x) {
            const bool inside = x >= -p.l && x < cell.w + p.r && y >= -p.t && y < cell.h + p.b;
            int want[4];
            Composite_Reference(before.coverage(x, y), inside ? reference(x, y) : 0, want);
            const unsigned char *got = cell.at(x, y);
            for (int c = 0; c < 4; ++c)
                if (std::abs(got[c] - want[c]) > worst) {
                    worst = std::abs(got[c] - want[c]);
                    worstx = x;
                    worsty = y;
                }
        }
    EXPECT_LE(worst, tolerance) << "at (" << worstx << ", " << worsty << ")";
}

} // namespace

TEST_F(FontEffects, PaddingsFollowEachSettingAndStopAtEight)
{
    const struct {
        fontsettings_t s;
        paddings_t want;
    } cases[] = {
        {{}, {0, 0, 0, 0}},
        {{.outline = 1}, {1, 1, 1, 1}},
        {{.shadowx = 2}, {0, 2, 0, 0}},
        {{.blur = 2}, {2, 2, 2, 2}},
        {{.outline = 20}, {8, 8, 8, 8}},
        {{.outline = 20, .blur = 20}, {16, 16, 16, 16}},
        {{.outline = 1, .shadowx = 2, .shadowy = -1}, {0, 3, 2, 0}},
        {{.blur = 1, .shadowz = 1.5f}, {0, 3, 0, 3}},
        {{.outline = 0.25f, .blur = 0.5f}, {2, 2, 2, 2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "outline " << c.s.outline << " blur " << c.s.blur << " shadow "
                                        << c.s.shadowx << " " << c.s.shadowy << " " << c.s.shadowz);
        settings = c.s;
        EXPECT_EQ(Query(), c.want);
    }
}

// A caller's smaller paddings are kept and limit the effect; larger ones
// are lowered to the need.
TEST_F(FontEffects, GivenPaddingsAreLoweredToTheNeedAndLimitTheMask)
{
    settings = {.outline = 2};
    glyphcell_t cell(5, 5, shape_l);
    const glyphcell_t before = cell;
    paddings_t p = {1, 5, 0, 2};
    Font_ApplyEffects(&font, cell.at(0, 0), cell.pitch(), 4, cell.w, cell.h, &p.l, &p.r, &p.t, &p.b);
    EXPECT_EQ(p, (paddings_t{1, 2, 0, 2}));
    ExpectCellNear(cell, before, p, 1, [&](int x, int y) { return Outline_Reference(before, settings, x, y); });
}

TEST_F(FontEffects, OutlineAndShadowDarkenWhereTheDilationReaches)
{
    // In sequence, so that a kernel kept from the previous settings shows.
    const fontsettings_t cases[] = {
        {.outline = 1},
        {.outline = 1, .shadowx = 2, .shadowy = 1},
        {.shadowx = 2},
        {.outline = 1.5f, .shadowx = -1, .shadowy = 2},
        {.outline = 0.5f},
        {.outline = 3, .shadowy = -2.5f},
    };
    for (const fontsettings_t &s : cases) {
        SCOPED_TRACE(testing::Message() << "outline " << s.outline << " shadow " << s.shadowx << " " << s.shadowy);
        settings = s;
        glyphcell_t cell(5, 5, shape_l);
        const glyphcell_t before = cell;
        const paddings_t p = Apply(cell);
        ExpectCellNear(cell, before, p, 1, [&](int x, int y) { return Outline_Reference(before, s, x, y); });
    }
}

// One white texel blurs into the separable Gaussian, normalised over the
// taps the padding holds and moved by the shadow depth.
TEST_F(FontEffects, BlurSpreadsAGaussianMovedByTheShadowDepth)
{
    const fontsettings_t cases[] = {{.blur = 2}, {.blur = 2, .shadowz = 1}, {.blur = 1.5f, .shadowz = -1}};
    for (const fontsettings_t &s : cases) {
        SCOPED_TRACE(testing::Message() << "blur " << s.blur << " shadowz " << s.shadowz);
        settings = s;
        glyphcell_t cell(1, 1, {255});
        const glyphcell_t before = cell;
        const paddings_t p = Apply(cell);
        const int lead = int(std::ceil(s.blur - s.shadowz)), trail = int(std::ceil(s.blur + s.shadowz));
        auto g = [&](double x) { return std::exp(-x * x / (2.0 * s.blur * s.blur)); };
        double sum = 0;
        for (int k = -trail; k <= lead; ++k)
            sum += g(k + s.shadowz);
        ExpectCellNear(cell, before, p, 2, [&](int x, int y) {
            return int(255 * g(x - s.shadowz) * g(y - s.shadowz) / (sum * sum));
        });
    }
}

TEST_F(FontEffects, NoSettingsAndOneByteTexelsLeaveTheGlyphAlone)
{
    glyphcell_t cell(5, 5, shape_l);
    const glyphcell_t before = cell;
    settings = {};
    EXPECT_EQ(Apply(cell), (paddings_t{0, 0, 0, 0}));
    EXPECT_EQ(cell.texels, before.texels);
    settings = {.outline = 1, .blur = 1};
    EXPECT_EQ(Apply(cell, 1), (paddings_t{2, 2, 2, 2}));
    EXPECT_EQ(cell.texels, before.texels);
}

// The work buffer goes with the pool; the next glyph gets a new one.
TEST_F(FontEffects, SurvivesThePoolBeingFreed)
{
    settings = {.outline = 1, .blur = 1};
    glyphcell_t first(5, 5, shape_l), second(5, 5, shape_l);
    Apply(first);
    Font_CloseLibrary();
    font_mempool = Mem_AllocPool("FONT", 0, nullptr);
    Apply(second);
    EXPECT_EQ(first.texels, second.texels);
}
