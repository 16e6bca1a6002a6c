// font_effects.cpp - outline, blur and shadow around glyphs. The outline is a
// soft dilation by a distance kernel moved by the shadow offset; the blur a
// separable Gaussian moved by the shadow depth; both darken the texels they
// cover, so the effects show black behind a white glyph.
#include "gfx/font_effects.h"

// The passes' inner loops run along rows with no bounds to test; -O2's cost
// model leaves them scalar, vectorised they take half the time (bench/).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
#endif

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/zone.h"
#include "gfx/font_engine.h"
#include "gfx/font_library.h"

namespace {

constexpr int FX_RADIUS = 8;               // largest padding of one effect
constexpr int FX_KERNEL = 2 * FX_RADIUS + 1;

struct fontfx_paddings_t {
    int outline_l, outline_r, outline_t, outline_b;
    int blur_lead, blur_trail;
    int total_l, total_r, total_t, total_b;
};

struct fontfx_state_t {
    bool kernels_valid = false;            // false at first and after the pool went
    float outline = 0, blur = 0, shadowx = 0, shadowy = 0, shadowz = 0;
    unsigned char outline_kernel[FX_KERNEL][FX_KERNEL] = {};   // [dy + 8][dx + 8]
    unsigned char blur_kernel[FX_KERNEL] = {};                 // [k + 8]
    fontfx_paddings_t pad = {};
    unsigned char *buffer = nullptr;       // two planes
    std::size_t buffersize = 0;
    int *sums = nullptr;                   // one row of blur sums
    std::size_t sumscount = 0;
};

constinit fontfx_state_t fontfx = {};

int FontFX_Padding(float value)
{
    return std::clamp(int(std::ceil(value)), 0, FX_RADIUS);
}

fontfx_paddings_t FontFX_Paddings(const fontsettings_t &s)
{
    fontfx_paddings_t p;
    p.outline_l = FontFX_Padding(s.outline - s.shadowx);
    p.outline_r = FontFX_Padding(s.outline + s.shadowx);
    p.outline_t = FontFX_Padding(s.outline - s.shadowy);
    p.outline_b = FontFX_Padding(s.outline + s.shadowy);
    p.blur_lead = FontFX_Padding(s.blur - s.shadowz);
    p.blur_trail = FontFX_Padding(s.blur + s.shadowz);
    p.total_l = p.outline_l + p.blur_lead;
    p.total_r = p.outline_r + p.blur_trail;
    p.total_t = p.outline_t + p.blur_lead;
    p.total_b = p.outline_b + p.blur_trail;
    return p;
}

unsigned char FontFX_Byte(double value)
{
    return static_cast<unsigned char>(std::clamp(std::floor(value + 0.5), 0.0, 255.0));
}

// A normalised Gaussian centred on -shadowz over the taps the passes read; a
// kernel whose taps all vanish stays zero instead of dividing by zero.
void FontFX_BuildBlurKernel(const fontsettings_t &s, const fontfx_paddings_t &p)
{
    double g[FX_KERNEL];
    for (int k = -FX_RADIUS; k <= FX_RADIUS; ++k) {
        const double x = k + double(s.shadowz);
        if (s.blur > 0)
            g[k + FX_RADIUS] = std::exp(-x * x / (2.0 * double(s.blur) * double(s.blur)));
        else
            g[k + FX_RADIUS] = std::floor(x + 0.5) == 0 ? 1 : 0;
    }
    double sum = 0;
    for (int k = -p.blur_trail; k <= p.blur_lead; ++k)
        sum += g[k + FX_RADIUS];
    for (int i = 0; i < FX_KERNEL; ++i)
        fontfx.blur_kernel[i] = sum > 0 ? FontFX_Byte(g[i] / sum * 255) : 0;
}

void FontFX_BuildOutlineKernel(const fontsettings_t &s)
{
    for (int dy = -FX_RADIUS; dy <= FX_RADIUS; ++dy)
        for (int dx = -FX_RADIUS; dx <= FX_RADIUS; ++dx) {
            const double ox = double(s.shadowx) + dx, oy = double(s.shadowy) + dy;
            const double f = (double(s.outline) + 1) - std::sqrt(ox * ox + oy * oy);
            fontfx.outline_kernel[dy + FX_RADIUS][dx + FX_RADIUS] =
                f >= 1 ? 255 : f <= 0 ? 0 : static_cast<unsigned char>(std::floor(f * 255 + 0.5));
        }
}

void FontFX_UpdateKernels(const fontsettings_t &s, const fontfx_paddings_t &p)
{
    const bool fresh = !fontfx.kernels_valid;
    if (fresh || s.blur != fontfx.blur || s.shadowz != fontfx.shadowz)
        FontFX_BuildBlurKernel(s, p);
    if (fresh || s.outline != fontfx.outline || s.shadowx != fontfx.shadowx || s.shadowy != fontfx.shadowy)
        FontFX_BuildOutlineKernel(s);
    fontfx.kernels_valid = true;
    fontfx.outline = s.outline;
    fontfx.blur = s.blur;
    fontfx.shadowx = s.shadowx;
    fontfx.shadowy = s.shadowy;
    fontfx.shadowz = s.shadowz;
}

// Two planes of at least 2 * planesize bytes, kept while big enough and
// grown to four times the need, so that a map's glyphs share one block.
unsigned char *FontFX_Planes(std::size_t planesize)
{
    if (fontfx.buffer && fontfx.buffersize >= 2 * planesize)
        return fontfx.buffer;
    if (fontfx.buffer)
        Mem_Free(fontfx.buffer);
    fontfx.buffersize = 4 * planesize;
    fontfx.buffer = static_cast<unsigned char *>(Mem_Alloc(font_mempool, nullptr, fontfx.buffersize));
    return fontfx.buffer;
}

// The region the passes cover, in glyph coordinates: x0 <= x < x1.
struct fontfx_region_t {
    int x0, x1, y0, y1;
};

// plane(x, y) = (max over kernel offsets of coverage * weight + 128) / 255,
// taken per offset over the whole region so that the inner loop runs along
// a row with no bounds to test (the compiler vectorises it). coverage is
// the glyph's w x h coverage, packed.
void FontFX_Outline(const unsigned char *coverage, int w, int h, unsigned char *plane, int stride,
                    const fontfx_paddings_t &p, const fontfx_region_t &r)
{
    for (int dy = -p.outline_b; dy <= p.outline_t; ++dy) {
        const int y0 = std::max(r.y0, -dy), y1 = std::min(r.y1, h - dy);
        for (int dx = -p.outline_r; dx <= p.outline_l; ++dx) {
            const unsigned weight = fontfx.outline_kernel[dy + FX_RADIUS][dx + FX_RADIUS];
            const int x0 = std::max(r.x0, -dx), x1 = std::min(r.x1, w - dx);
            if (!weight || x0 >= x1)
                continue;
            for (int y = y0; y < y1; ++y) {
                const unsigned char *__restrict src = coverage + std::ptrdiff_t(y + dy) * w + dx + x0;
                unsigned char *__restrict out = plane + std::ptrdiff_t(y + p.total_t) * stride + p.total_l + x0;
                for (int i = 0; i < x1 - x0; ++i) {
                    // n / 255 for n below 65536 in 16-bit steps.
                    const std::uint16_t n = static_cast<std::uint16_t>(src[i] * weight + 128);
                    const std::uint16_t value = static_cast<std::uint16_t>((n + 1 + (n >> 8)) >> 8);
                    out[i] = static_cast<unsigned char>(out[i] > value ? out[i] : value);
                }
            }
        }
    }
}

// The glyph's coverage bytes, packed w x h.
void FontFX_PackCoverage(const unsigned char *image, int pitch, int w, int h, unsigned char *out)
{
    for (int y = 0; y < h; ++y) {
        const unsigned char *row = image + std::ptrdiff_t(y) * pitch + 3;
        for (int x = 0; x < w; ++x)
            out[std::ptrdiff_t(y) * w + x] = row[std::ptrdiff_t(x) * 4];
    }
}

// A row of sums for the blur, kept like the planes.
int *FontFX_Sums(int count)
{
    if (fontfx.sums && fontfx.sumscount >= std::size_t(count))
        return fontfx.sums;
    if (fontfx.sums)
        Mem_Free(fontfx.sums);
    fontfx.sumscount = 4 * std::size_t(count);
    fontfx.sums = static_cast<int *>(Mem_Alloc(font_mempool, nullptr, fontfx.sumscount * sizeof(int)));
    return fontfx.sums;
}

// Sums clamped to 65025 and divided by 255 in fixed point.
void FontFX_StoreSums(const int *sums, int n, unsigned char *out)
{
    for (int x = 0; x < n; ++x)
        out[x] = static_cast<unsigned char>((unsigned(std::min(sums[x], 65025)) * 32897u) >> 23);
}

// The horizontal pass, a row at a time: out(x) = sum of in(x + k) * kernel
// over the taps inside the row. Each tap is added along the whole row, so
// the inner loop has no bounds to test.
void FontFX_BlurRows(const unsigned char *in, unsigned char *out, int w, int h, const fontfx_paddings_t &p, int *sums)
{
    const unsigned char *kernel = fontfx.blur_kernel + FX_RADIUS;
    for (int y = 0; y < h; ++y) {
        const unsigned char *src = in + std::ptrdiff_t(y) * w;
        std::fill(sums, sums + w, 0);
        for (int k = -p.blur_trail; k <= p.blur_lead; ++k) {
            const int weight = kernel[k];
            const int x0 = std::max(0, -k), x1 = std::min(w, w - k);
            for (int x = x0; x < x1; ++x)
                sums[x] += src[x + k] * weight;
        }
        FontFX_StoreSums(sums, w, out + std::ptrdiff_t(y) * w);
    }
}

// The vertical pass, by the same rule along columns, a row of results at a time.
void FontFX_BlurColumns(const unsigned char *in, unsigned char *out, int w, int h, const fontfx_paddings_t &p,
                        int *sums)
{
    const unsigned char *kernel = fontfx.blur_kernel + FX_RADIUS;
    for (int y = 0; y < h; ++y) {
        std::fill(sums, sums + w, 0);
        for (int k = std::max(-p.blur_trail, -y); k <= std::min(p.blur_lead, h - 1 - y); ++k) {
            const int weight = kernel[k];
            const unsigned char *src = in + std::ptrdiff_t(y + k) * w;
            for (int x = 0; x < w; ++x)
                sums[x] += src[x] * weight;
        }
        FontFX_StoreSums(sums, w, out + std::ptrdiff_t(y) * w);
    }
}

// Coverage becomes the union of glyph and mask; colour is scaled by the
// glyph's share of it, so mask-only texels turn black.
void FontFX_Composite(unsigned char *image, int pitch, const unsigned char *plane, int stride,
                      const fontfx_paddings_t &p, const fontfx_region_t &r)
{
    for (int y = r.y0; y < r.y1; ++y) {
        unsigned char *texel = image + std::ptrdiff_t(y) * pitch + std::ptrdiff_t(r.x0) * 4;
        const unsigned char *mask = plane + std::ptrdiff_t(y + p.total_t) * stride + p.total_l + r.x0;
        for (int x = r.x0; x < r.x1; ++x, texel += 4, ++mask) {
            const int s = *mask;
            if (!s)
                continue;
            const int a = texel[3];
            if (a == 255)                  // the glyph covers the mask
                continue;
            if (a == 0) {                  // the mask alone: black at its coverage
                texel[0] = texel[1] = texel[2] = 0;
                texel[3] = static_cast<unsigned char>(s);
                continue;
            }
            const int coverage = 255 - ((255 - a) * (255 - s)) / 255;
            const int f = (a * 255) / coverage;
            for (int c = 0; c < 3; ++c)
                texel[c] = static_cast<unsigned char>(texel[c] * f / 255);
            texel[3] = static_cast<unsigned char>(coverage);
        }
    }
}

void FontFX_Result(int total, int *padding, bool query)
{
    if (query || *padding > total)
        *padding = total;
}

}  // namespace

void Font_ApplyEffects(const ft2_font_t *font, unsigned char *image, int pitch, int bpp, int w, int h, int *pad_l,
                       int *pad_r, int *pad_t, int *pad_b)
{
    const fontsettings_t &s = *font->settings;
    const fontfx_paddings_t p = FontFX_Paddings(s);
    FontFX_UpdateKernels(s, p);
    fontfx.pad = p;
    const bool query = !image && !pitch;
    FontFX_Result(p.total_l, pad_l, query);
    FontFX_Result(p.total_r, pad_r, query);
    FontFX_Result(p.total_t, pad_t, query);
    FontFX_Result(p.total_b, pad_b, query);
    if (!image || bpp != 4)
        return;
    if (s.outline <= 0 && s.blur <= 0 && s.shadowx == 0 && s.shadowy == 0 && s.shadowz == 0)
        return;
    const int stride = p.total_l + w + p.total_r, rows = p.total_t + h + p.total_b;
    const std::size_t planesize = std::size_t(stride) * std::size_t(rows);
    unsigned char *plane1 = FontFX_Planes(planesize);
    unsigned char *plane2 = plane1 + planesize;
    const fontfx_region_t region = {-*pad_l, w + *pad_r, -*pad_t, h + *pad_b};
    std::memset(plane1, 0, planesize);
    // The second plane is free until the blur: it holds the packed coverage.
    FontFX_PackCoverage(image, pitch, w, h, plane2);
    FontFX_Outline(plane2, w, h, plane1, stride, p, region);
    if ((s.blur > 0 || s.shadowz != 0) && rows > 0) {
        int *sums = FontFX_Sums(stride);
        FontFX_BlurRows(plane1, plane2, stride, rows, p, sums);
        FontFX_BlurColumns(plane2, plane1, stride, rows, p, sums);
    }
    FontFX_Composite(image, pitch, plane1, stride, p, region);
}

void Font_ForgetEffects()
{
    fontfx.kernels_valid = false;
    fontfx.buffer = nullptr;
    fontfx.buffersize = 0;
    fontfx.sums = nullptr;
    fontfx.sumscount = 0;
}
