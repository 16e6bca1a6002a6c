// image_helpers.cpp - pixel copies, palette and sRGB conversions, 2:1 mip
// reduction and the repair of transparent pixels.
#include "gfx/image_helpers.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <utility>

#include "core/console.h"
#include "core/zone.h"

void Image_CopyRemap(unsigned char *outpixels, const unsigned char *inpixels, int width, int height, bool flipx,
                     bool flipy, bool flipdiagonal, int numoutputcomponents, int numinputcomponents,
                     const int *outputinputcomponentindices)
{
    const std::ptrdiff_t rowstep = std::ptrdiff_t(width) * numinputcomponents * (flipy ? -1 : 1);
    const std::ptrdiff_t pixelstep = std::ptrdiff_t(numinputcomponents) * (flipx ? -1 : 1);
    const unsigned char *first = inpixels + (flipy ? std::ptrdiff_t(height - 1) * -rowstep : 0) +
                                 (flipx ? std::ptrdiff_t(width - 1) * -pixelstep : 0);
    // The outer loop walks output rows: input rows, or input columns when transposing.
    const int outer = flipdiagonal ? width : height, inner = flipdiagonal ? height : width;
    const std::ptrdiff_t outerstep = flipdiagonal ? pixelstep : rowstep;
    const std::ptrdiff_t innerstep = flipdiagonal ? rowstep : pixelstep;
    unsigned char *out = outpixels;
    for (int i = 0; i < outer; ++i)
        for (int j = 0; j < inner; ++j) {
            const unsigned char *in = first + i * outerstep + j * innerstep;
            for (int c = 0; c < numoutputcomponents; ++c) {
                const int index = outputinputcomponentindices[c];
                *out++ = static_cast<unsigned char>(index < 0 ? index & 255 : in[index]);
            }
        }
}

void Image_PaletteToBGRA(const unsigned char *in, unsigned char *out, int pixels, const unsigned int *pal)
{
    for (int i = 0; i < pixels; ++i)
        std::memcpy(out + std::size_t(i) * 4, &pal[in[i]], 4);
}

// A table counts as unbuilt while its entry 255 is 0.
static const unsigned char *Image_SRGBToLinearTable()
{
    static unsigned char table[256];
    if (!table[255])
        for (int i = 0; i < 256; ++i) {
            const float x = float(i) / 255.0f;
            const float l = x <= 0.04045f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f);
            table[i] = static_cast<unsigned char>(std::floor(l * 255.0f + 0.5f));
        }
    return table;
}

// The lightmap table: twice the linear range in, sRGB at half scale out.
static const unsigned char *Image_LightmapSRGBTable()
{
    static unsigned char table[256];
    if (!table[255])
        for (int i = 0; i < 256; ++i) {
            const double x = i * 2.0 / 255;
            const double s = x < 0.0031308 ? x * 12.92 : 1.055 * std::pow(x, 1 / 2.4) - 0.055;
            const double half = s * 0.5 < 0 ? 0 : s * 0.5 > 1 ? 1 : s * 0.5;
            table[i] = static_cast<unsigned char>(std::floor(half * 255 + 0.5));
        }
    return table;
}

static void Image_ColourThroughTable(unsigned char *outpixels, const unsigned char *inpixels, int numpixels,
                                     const unsigned char *table)
{
    for (std::size_t i = 0; i < std::size_t(numpixels) * 4; i += 4) {
        outpixels[i + 0] = table[inpixels[i + 0]];
        outpixels[i + 1] = table[inpixels[i + 1]];
        outpixels[i + 2] = table[inpixels[i + 2]];
        outpixels[i + 3] = inpixels[i + 3];
    }
}

void Image_SRGBToLinear(unsigned char *outpixels, const unsigned char *inpixels, int numpixels)
{
    Image_ColourThroughTable(outpixels, inpixels, numpixels, Image_SRGBToLinearTable());
}

void Image_LightmapToSRGB(unsigned char *outpixels, const unsigned char *inpixels, int numpixels)
{
    Image_ColourThroughTable(outpixels, inpixels, numpixels, Image_LightmapSRGBTable());
}

// Output pixel (x, y) of the new width is the byte-wise mean of the input
// pixels at (x * sx + i, y * sy + j), i < sx, j < sy, input rows inwidth apart.
static void Image_AverageBlocks(const unsigned char *in, unsigned char *out, int inwidth, int outwidth,
                                int outheight, int sx, int sy)
{
    const int shift = (sx == 2) + (sy == 2);
    for (int y = 0; y < outheight; ++y)
        for (int x = 0; x < outwidth; ++x)
            for (int c = 0; c < 4; ++c) {
                int sum = 0;
                for (int j = 0; j < sy; ++j)
                    for (int i = 0; i < sx; ++i)
                        sum += in[(std::size_t(y * sy + j) * inwidth + std::size_t(x * sx + i)) * 4 + c];
                out[(std::size_t(y) * outwidth + x) * 4 + c] = static_cast<unsigned char>(sum >> shift);
            }
}

void Image_MipReduce(const unsigned char *in, unsigned char *out, int *width, int *height, int *depth,
                     int destwidth, int destheight, int destdepth)
{
    if (*depth != 1 || destdepth != 1) {
        Con_Printf("Image_Resample: 3D resampling not supported\n");
        const std::pair<int *, int> sides[] = {{width, destwidth}, {height, destheight}, {depth, destdepth}};
        for (const auto &[side, target] : sides)
            if (*side > target)
                *side >>= 1;
        return;
    }
    const int inwidth = *width;
    const int sx = *width > destwidth ? 2 : 1;
    const int sy = *height > destheight ? 2 : 1;
    if (sx == 1 && sy == 1) {
        Con_Printf("Image_MipReduce: desired size already achieved\n");
        return;
    }
    *width /= sx;
    *height /= sy;
    Image_AverageBlocks(in, out, inwidth, *width, *height, sx, sy);
}

namespace {

enum : unsigned char {
    FIXTRANS_OPAQUE_ABOVE = 1,
    FIXTRANS_OPAQUE_BELOW = 2,
    FIXTRANS_OPAQUE_LEFT = 4,
    FIXTRANS_OPAQUE_RIGHT = 8,
    FIXTRANS_TRANSPARENT = 16,
    FIXTRANS_FIXED = 32,
};

struct fixtrans_t {
    unsigned char *pixels;
    unsigned char *flags;
    int width, height;
    std::size_t Index(int x, int y) const
    {
        return std::size_t((y + height) % height) * std::size_t(width) + std::size_t((x + width) % width);
    }
    // The neighbours of (x, y) learn that it can lend its colour.
    void MarkNeighbours(int x, int y)
    {
        flags[Index(x, y + 1)] |= FIXTRANS_OPAQUE_ABOVE;
        flags[Index(x, y - 1)] |= FIXTRANS_OPAQUE_BELOW;
        flags[Index(x + 1, y)] |= FIXTRANS_OPAQUE_LEFT;
        flags[Index(x - 1, y)] |= FIXTRANS_OPAQUE_RIGHT;
    }
    // The colour of a flagged transparent pixel from its lending neighbours;
    // true when it changed.
    bool Fix(int x, int y)
    {
        const struct {
            unsigned char flag;
            int dx, dy;
        } lenders[] = {{FIXTRANS_OPAQUE_ABOVE, 0, -1}, {FIXTRANS_OPAQUE_BELOW, 0, 1},
                       {FIXTRANS_OPAQUE_LEFT, -1, 0}, {FIXTRANS_OPAQUE_RIGHT, 1, 0}};
        unsigned weighted[3] = {}, plain[3] = {}, alphasum = 0, count = 0;
        const unsigned char f = flags[Index(x, y)];
        for (const auto &lender : lenders) {
            if (!(f & lender.flag))
                continue;
            const unsigned char *p = pixels + Index(x + lender.dx, y + lender.dy) * 4;
            for (int c = 0; c < 3; ++c) {
                weighted[c] += unsigned(p[c]) * p[3];
                plain[c] += p[c];
            }
            alphasum += p[3];
            ++count;
        }
        unsigned char *p = pixels + Index(x, y) * 4;
        bool changed = false;
        for (int c = 0; c < 3; ++c) {
            const unsigned v = alphasum ? (weighted[c] + alphasum / 2) / alphasum : (plain[c] + count / 2) / count;
            changed |= p[c] != v;
            p[c] = static_cast<unsigned char>(v);
        }
        return changed;
    }
};

} // namespace

int Image_FixTransparent(unsigned char *pixels, int width, int height)
{
    const std::size_t count = std::size_t(width) * std::size_t(height);
    auto *flags = static_cast<unsigned char *>(Mem_Alloc(temp_pool, nullptr, count ? count : 1));
    fixtrans_t fix = {pixels, flags, width, height};
    std::size_t transparent = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            if (pixels[fix.Index(x, y) * 4 + 3])
                fix.MarkNeighbours(x, y);
            else {
                flags[fix.Index(x, y)] |= FIXTRANS_TRANSPARENT;
                ++transparent;
            }
        }
    int changed = 0;
    constexpr unsigned char lending = FIXTRANS_OPAQUE_ABOVE | FIXTRANS_OPAQUE_BELOW | FIXTRANS_OPAQUE_LEFT |
                                      FIXTRANS_OPAQUE_RIGHT;
    if (transparent == count)
        transparent = 0;                   // nothing to take colour from
    while (transparent) {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                unsigned char &f = flags[fix.Index(x, y)];
                if ((f & FIXTRANS_TRANSPARENT) && (f & lending)) {
                    changed += fix.Fix(x, y);
                    f |= FIXTRANS_FIXED;
                }
            }
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                unsigned char &f = flags[fix.Index(x, y)];
                if (f & FIXTRANS_FIXED) {
                    f &= static_cast<unsigned char>(~(FIXTRANS_TRANSPARENT | FIXTRANS_FIXED));
                    fix.MarkNeighbours(x, y);
                    --transparent;
                }
            }
    }
    Mem_Free(flags);
    return changed;
}
