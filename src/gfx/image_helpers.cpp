// image_helpers.cpp - pixel copies, palette and sRGB conversions,
// resampling, 2:1 mip reduction, normal maps from height maps and the repair
// of transparent pixels.
#include "gfx/image_helpers.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/console.h"
#include "core/zone.h"

// Pixel routines over plain byte arrays, mostly four bytes to a pixel, with sizes passed in by the
// caller. Apart from two lookup tables built on first use, nothing is kept between calls, and
// scratch buffers from temp_pool are freed before return. Image_Resample and Image_MipReduce check
// their arguments and hand the work to static helpers, while Image_FixTransparent drives the small
// fixtrans_t state over repeated sweeps. The copy below handles flips and transposition purely by
// choosing a start pixel and two signed steps, so one loop serves all eight orientations.
void Image_CopyRemap(unsigned char *outpixels, const unsigned char *inpixels, int width, int height, bool flipx,
                     bool flipy, bool flipdiagonal, int numoutputcomponents, int numinputcomponents,
                     const int *outputinputcomponentindices)
{
    // A flip makes the step negative and moves the start to the far end. With width 3, one
    // component and flipx, pixelstep is -1 and first points at offset 2.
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
                // A negative index writes a constant instead of reading input: -1 gives 255, and
                // -256 gives 0.
                const int index = outputinputcomponentindices[c];
                *out++ = static_cast<unsigned char>(index < 0 ? index & 255 : in[index]);
            }
        }
}

// The palette entry's bytes are copied in memory order, so they must already lie as B, G, R, A.
// pal needs an entry for every index that occurs. The output is four times the size of the input
// and written forwards, so the two need separate buffers.
void Image_PaletteToBGRA(const unsigned char *in, unsigned char *out, int pixels, const unsigned int *pal)
{
    for (int i = 0; i < pixels; ++i)
        std::memcpy(out + std::size_t(i) * 4, &pal[in[i]], 4);
}

// A table counts as unbuilt while its entry 255 is 0.
static const unsigned char *Image_SRGBToLinearTable()
{
    static unsigned char table[256];
    // Entry 255 works as the built mark because input 1.0 maps to 255, which is not 0.
    if (!table[255])
        for (int i = 0; i < 256; ++i) {
            const float x = float(i) / 255.0f;
            // The sRGB curve is linear near black and a power above it. Input 128 is about 0.502,
            // which becomes about 0.216 and is stored as 55.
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
            // Byte 255 stands for 2.0 here, and halving the result keeps values above 1.0 from
            // clipping. Input 128 is just over 1.0 and gives 128; input 255 gives 173, which also
            // serves as the nonzero built mark.
            const double x = i * 2.0 / 255;
            const double s = x < 0.0031308 ? x * 12.92 : 1.055 * std::pow(x, 1 / 2.4) - 0.055;
            const double half = s * 0.5 < 0 ? 0 : s * 0.5 > 1 ? 1 : s * 0.5;
            table[i] = static_cast<unsigned char>(std::floor(half * 255 + 0.5));
        }
    return table;
}

// Each output byte depends only on the input byte at the same offset, which is what makes working
// in place possible. Alpha skips the table because it is coverage, not colour.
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

// Positions are 16.16 fixed point in 64 bits, so that sides of 32768 and
// more do not overflow.
using resamplepos_t = std::int64_t;

// Byte-wise a + (b - a) * fraction / 65536, the shift arithmetic.
static void Image_LerpBytes(unsigned char *out, const unsigned char *a, const unsigned char *b, int fraction,
                            int count)
{
    // With fraction below 65536 the result stays between a and b: 10 and 20 at 32768 give 15. The
    // shift rounds down for negative differences too, so 1 towards 0 at half gives 0.
    for (int i = 0; i < count; ++i)
        out[i] = static_cast<unsigned char>(a[i] + (((b[i] - a[i]) * fraction) >> 16));
}

// One input row of inwidth pixels resampled to outwidth pixels.
static void Image_ResampleLineLerp(const unsigned char *in, int inwidth, unsigned char *out, int outwidth,
                                   resamplepos_t xstep)
{
    // Going from 2 pixels to 4, xstep is 32768: output 1 is halfway between the two inputs, and
    // outputs 2 and 3 are both the last pixel. The last pixel is copied because it has no right
    // neighbour to blend with.
    for (int j = 0; j < outwidth; ++j) {
        const resamplepos_t f = j * xstep;
        const resamplepos_t i = f >> 16;
        const unsigned char *a = in + i * 4;
        if (i < inwidth - 1)
            Image_LerpBytes(out + std::size_t(j) * 4, a, a + 4, int(f & 0xFFFF), 4);
        else
            std::memcpy(out + std::size_t(j) * 4, a, 4);
    }
}

// Works in two stages: input rows are first stretched to the output width, then neighbouring
// stretched rows are blended vertically. row1 holds input row current and row2 the one after it.
static void Image_ResampleLerp(const unsigned char *in, int inwidth, int inheight, unsigned char *out,
                               int outwidth, int outheight)
{
    const auto xstep = resamplepos_t(inwidth * 65536.0 / outwidth);
    const auto ystep = resamplepos_t(inheight * 65536.0 / outheight);
    const std::size_t inrow = std::size_t(inwidth) * 4, outrow = std::size_t(outwidth) * 4;
    auto *row1 = static_cast<unsigned char *>(Mem_Alloc(temp_pool, nullptr, outrow));
    auto *row2 = static_cast<unsigned char *>(Mem_Alloc(temp_pool, nullptr, outrow));
    const auto resample = [&](unsigned char *row, resamplepos_t r) {
        Image_ResampleLineLerp(in + std::size_t(r) * inrow, inwidth, row, outwidth, xstep);
    };
    resample(row1, 0);
    // An image one row high has no second row to read; the copy branch below then serves every
    // output row.
    if (inheight > 1)
        resample(row2, 1);
    resamplepos_t current = 0;
    // Consecutive output rows between the same two input rows reuse both buffers.
    for (int k = 0; k < outheight; ++k) {
        const resamplepos_t f = k * ystep;
        const resamplepos_t r = f >> 16;
        unsigned char *o = out + std::size_t(k) * outrow;
        if (r != current) {
            // Moving down one row turns the old lower row into the upper one, which saves a
            // resample. A larger jump, as when 8 rows shrink to 2 and r goes from 0 to 4, needs
            // both rows afresh.
            if (r == current + 1)
                std::memcpy(row1, row2, outrow);
            else
                resample(row1, r);
            // On the last input row row2 keeps stale data, which is harmless because the same test
            // below keeps it from being read.
            if (r < inheight - 1)
                resample(row2, r + 1);
            current = r;
        }
        if (r < inheight - 1)
            Image_LerpBytes(o, row1, row2, int(f & 0xFFFF), outwidth * 4);
        else
            std::memcpy(o, row1, outrow);
    }
    Mem_Free(row1);
    Mem_Free(row2);
}

static void Image_ResampleNearest(const unsigned char *in, int inwidth, int inheight, unsigned char *out,
                                  int outwidth, int outheight)
{
    const resamplepos_t xstep = resamplepos_t(inwidth) * 65536 / outwidth;
    for (int k = 0; k < outheight; ++k) {
        const unsigned char *row = in + std::size_t(resamplepos_t(k) * inheight / outheight) * inwidth * 4;
        unsigned char *o = out + std::size_t(k) * outwidth * 4;
        // Starting half a step in takes each column from the middle of its span: 4 columns to 2
        // pick inputs 1 and 3. Rows have no such offset, so 4 rows to 2 pick 0 and 2.
        resamplepos_t f = xstep / 2;
        for (int j = 0; j < outwidth; ++j, f += xstep)
            std::memcpy(o + std::size_t(j) * 4, row + (f >> 16) * 4, 4);
    }
}

// Any nonzero quality interpolates and zero takes the nearest pixel. Output sides must not be
// zero, since both paths divide by them. With a depth other than 1 the output is left untouched.
void Image_Resample(const void *indata, int inwidth, int inheight, int indepth, void *outdata, int outwidth,
                    int outheight, int outdepth, int quality)
{
    if (indepth != 1 || outdepth != 1) {
        Con_Printf("Image_Resample: 3D resampling not supported\n");
        return;
    }
    const auto *in = static_cast<const unsigned char *>(indata);
    auto *out = static_cast<unsigned char *>(outdata);
    if (quality)
        Image_ResampleLerp(in, inwidth, inheight, out, outwidth, outheight);
    else
        Image_ResampleNearest(in, inwidth, inheight, out, outwidth, outheight);
}

static std::uint32_t Image_LoadPixel(const unsigned char *p)
{
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Output pixel (x, y) of the new width is the byte-wise mean of the input
// pixels at (x * SX + i, y * SY + j), i < SX, j < SY, input rows inwidth
// apart. Channels are summed two at a time in 16-bit lanes of a word (at most
// 4 x 255 each). Every input is read at or after the output it makes, so out
// may be in.
template <int SX, int SY>
static void Image_AverageBlocks(const unsigned char *in, unsigned char *out, int inwidth, int outwidth,
                                int outheight)
{
    // The shift divides by the number of pixels averaged: 1 for two, 2 for four.
    constexpr int shift = (SX == 2) + (SY == 2);
    constexpr std::uint32_t lanes = 0x00FF00FF;
    const std::size_t instride = std::size_t(inwidth) * 4;
    for (int y = 0; y < outheight; ++y) {
        const unsigned char *r0 = in + std::size_t(y) * SY * instride;
        // When only the width halves, r1 equals r0 and is not read.
        const unsigned char *r1 = r0 + (SY == 2 ? instride : 0);
        unsigned char *o = out + std::size_t(y) * std::size_t(outwidth) * 4;
        for (int x = 0; x < outwidth; ++x, r0 += 4 * SX, r1 += 4 * SX, o += 4) {
            std::uint32_t even = 0, odd = 0;
            const auto add = [&](const unsigned char *p) {
                const std::uint32_t v = Image_LoadPixel(p);
                // The even lanes take bytes 0 and 2 of the word and the odd lanes bytes 1 and 3. A
                // lane's sum reaches at most 1020, so it cannot carry into its neighbour.
                even += v & lanes;
                odd += (v >> 8) & lanes;
            };
            add(r0);
            if constexpr (SX == 2)
                add(r0 + 4);
            if constexpr (SY == 2) {
                add(r1);
                if constexpr (SX == 2)
                    add(r1 + 4);
            }
            // The mask after the shift drops bits that slid down from the upper lane. The mean is
            // rounded down: 255, 255, 0 and 1 sum to 511 and give 127.
            const std::uint32_t v = ((even >> shift) & lanes) | (((odd >> shift) & lanes) << 8);
            std::memcpy(o, &v, 4);
        }
    }
}

void Image_MipReduce(const unsigned char *in, unsigned char *out, int *width, int *height, int *depth,
                     int destwidth, int destheight, int destdepth)
{
    if (*depth != 1 || destdepth != 1) {
        Con_Printf("Image_Resample: 3D resampling not supported\n");
        // No pixels are written in this case, but the sides still shrink by one step, so a caller
        // looping until the target is reached does not loop forever.
        const std::pair<int *, int> sides[] = {{width, destwidth}, {height, destheight}, {depth, destdepth}};
        for (const auto &[side, target] : sides)
            if (*side > target)
                *side >>= 1;
        return;
    }
    // The old width is kept because the rows of the input stay that far apart after *width is
    // halved. An odd side rounds down, so from 5 columns come 2 and the last input column is not
    // used.
    const int inwidth = *width;
    const int sx = *width > destwidth ? 2 : 1;
    const int sy = *height > destheight ? 2 : 1;
    if (sx == 1 && sy == 1) {
        Con_Printf("Image_MipReduce: desired size already achieved\n");
        return;
    }
    *width /= sx;
    *height /= sy;
    if (sx == 2 && sy == 2)
        Image_AverageBlocks<2, 2>(in, out, inwidth, *width, *height);
    else if (sx == 2)
        Image_AverageBlocks<2, 1>(in, out, inwidth, *width, *height);
    else
        Image_AverageBlocks<1, 2>(in, out, inwidth, *width, *height);
}

void Image_HeightToNormalMap(const unsigned char *inpixels, unsigned char *outpixels, int width, int height,
                             float bumpscale)
{
    // Heights first, so that the output may be the input.
    const std::size_t count = std::size_t(width) * std::size_t(height);
    auto *heights = static_cast<int *>(Mem_Alloc(temp_pool, nullptr, (count ? count : 1) * sizeof(int)));
    for (std::size_t i = 0; i < count; ++i)
        heights[i] = inpixels[i * 4] + inpixels[i * 4 + 1] + inpixels[i * 4 + 2];
    // Adding the side before the remainder makes -1 wrap to the far edge: with width 4, x = -1
    // reads column 3. This covers one step outside the image, which is all the loop needs.
    const auto at = [&](int x, int y) {
        return heights[std::size_t((y + height) % height) * std::size_t(width) + std::size_t((x + width) % width)];
    };
    // Each height is a sum of three bytes, up to 765, and the slopes below are differences across
    // two pixels. A larger bumpscale shortens this component and so tilts the normals more.
    const float nz = 1530.0f / bumpscale;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            float n[3] = {float(at(x - 1, y) - at(x + 1, y)), float(at(x, y + 1) - at(x, y - 1)), nz};
            const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            if (length != 0)
                for (float &c : n)
                    c /= length;
            unsigned char *out = outpixels + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4;
            // Components from -1 to 1 map to bytes 1 to 255, stored with z in blue, y in green and
            // x in red. Flat ground gives 255, 128, 128, and alpha keeps the mean of the three
            // input channels as the height.
            out[0] = static_cast<unsigned char>(int(128 + n[2] * 127));
            out[1] = static_cast<unsigned char>(int(128 + n[1] * 127));
            out[2] = static_cast<unsigned char>(int(128 + n[0] * 127));
            out[3] = static_cast<unsigned char>(at(x, y) / 3);
        }
    Mem_Free(heights);
}

namespace {

// Per-pixel state. The four direction bits name the side on which a neighbour can lend colour;
// TRANSPARENT means still waiting for a colour, and FIXED marks a pixel coloured in the current
// sweep.
enum : unsigned char {
    FIXTRANS_OPAQUE_ABOVE = 1,
    FIXTRANS_OPAQUE_BELOW = 2,
    FIXTRANS_OPAQUE_LEFT = 4,
    FIXTRANS_OPAQUE_RIGHT = 8,
    FIXTRANS_TRANSPARENT = 16,
    FIXTRANS_FIXED = 32,
};

// A view of the caller's pixels and flags; it owns neither. Index wraps one step past any edge, so
// border pixels borrow from the opposite side.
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
        // The bit is named from the neighbour's side: the pixel below (x, y) sees it above.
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
        // Only flagged neighbours are read, so at least one lending bit must be set; otherwise
        // count is 0 and the plain mean would divide by zero.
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
            // Visible lenders are weighted by alpha with rounding: 200 at alpha 255 and 100 at
            // alpha 85 give 175. Lenders that were themselves repaired still have alpha 0, so when
            // all are such, the plain mean is used.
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
    // Flags are only ORed in below, so the code relies on the block arriving zeroed.
    auto *flags = static_cast<unsigned char *>(Mem_Alloc(temp_pool, nullptr, count ? count : 1));
    fixtrans_t fix = {pixels, flags, width, height};
    std::size_t transparent = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Any alpha above 0 counts as visible and lends; only pixels with alpha exactly 0 are
            // repaired.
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
    // Colour spreads one pixel outward per round. In a single row with alphas 255, 0, 0, 0 the
    // first round fixes pixels 1 and 3, the latter by wrapping, and the second fixes pixel 2 from
    // those two. With at least one visible pixel each round makes progress, so the loop ends.
    while (transparent) {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                unsigned char &f = flags[fix.Index(x, y)];
                if ((f & FIXTRANS_TRANSPARENT) && (f & lending)) {
                    // A pixel that already had the right colour is not counted as changed, but it
                    // is still marked fixed and lends in the next round.
                    changed += fix.Fix(x, y);
                    f |= FIXTRANS_FIXED;
                }
            }
        // Newly fixed pixels start lending only after the whole sweep. Marking them at once would
        // let colour run along the scan direction and make the result depend on the order of
        // visits.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                unsigned char &f = flags[fix.Index(x, y)];
                if (f & FIXTRANS_FIXED) {
                    // Clearing TRANSPARENT keeps the pixel from being repaired again when later
                    // neighbours set its lending bits.
                    f &= static_cast<unsigned char>(~(FIXTRANS_TRANSPARENT | FIXTRANS_FIXED));
                    fix.MarkNeighbours(x, y);
                    --transparent;
                }
            }
    }
    Mem_Free(flags);
    return changed;
}
