// pcx.cpp - the PCX readers. The pixel data runs from the 128-byte header to
// the 768-byte palette that ends the file.
#include "gfx/pcx.h"

#include <cstdint>
#include <cstring>

#include "core/common.h"
#include "core/console.h"
#include "core/zone.h"
#include "gfx/image.h"

namespace {

constexpr std::size_t PCX_HEADER_SIZE = 128;
constexpr std::size_t PCX_PALETTE_SIZE = 768;
constexpr std::size_t PCX_MIN_SIZE = PCX_HEADER_SIZE + PCX_PALETTE_SIZE;
constexpr int PCX_MAX_SIZE = 32768;        // per side
constexpr int PCX_MAX_RUN = 63;            // pixels of one two-byte run
constexpr unsigned char pcx_signature[4] = {0x0A, 0x05, 0x01, 0x08};  // manufacturer, version, encoding, 8 bits

struct pcxheader_t {
    int xmin, ymin, xmax, ymax;
};

// The header of a file of at least the minimum size with the signature, or false.
bool PCX_ReadHeader(const unsigned char *f, std::size_t filesize, pcxheader_t *h)
{
    if (filesize < PCX_MIN_SIZE || std::memcmp(f, pcx_signature, sizeof(pcx_signature)))
        return false;
    const auto u16 = [&](int at) { return int(Bytes_GetLittleShort(f + at)) & 0xffff; };
    *h = {u16(4), u16(6), u16(8), u16(10)};
    return true;
}

// The run-length pixel data, read one packet at a time.
struct pcxdata_t {
    const unsigned char *f;
    std::size_t pos;                       // never past end
    std::size_t end;                       // where the palette starts
    bool More() const { return pos < end; }
    // The next packet: a run of *count pixels of *value; false when the data
    // ends before its value byte.
    bool Next(int *count, unsigned char *value)
    {
        const unsigned char c = f[pos++];
        if (c < 0xC0) {
            *count = 1;
            *value = c;
            return true;
        }
        if (pos >= end)
            return false;
        *count = c & 0x3F;
        *value = f[pos++];
        return true;
    }
};

// True when the image could come from the data even in two-byte runs of 63.
bool LoadPCX_SizeFits(int width, int height, std::size_t datasize)
{
    if (width < 1 || width > PCX_MAX_SIZE || height < 1 || height > PCX_MAX_SIZE)
        return false;
    return std::uint64_t(width) * std::uint64_t(height) <= (std::uint64_t(datasize) + 1) / 2 * PCX_MAX_RUN;
}

// Indices row by row from the top into width x height bytes; a run is cut at
// its row's end, and what the data does not reach stays as it was.
void LoadPCX_DecodeIndices(pcxdata_t data, unsigned char *indices, int width, int height)
{
    for (int y = 0; y < height && data.More(); ++y) {
        unsigned char *row = indices + std::size_t(y) * std::size_t(width);
        int x = 0;
        while (x < width && data.More()) {
            int count;
            unsigned char value;
            if (!data.Next(&count, &value))
                break;
            for (; count > 0 && x < width; --count)
                row[x++] = value;
        }
    }
}

} // namespace

unsigned char *LoadPCX(const unsigned char *f, std::size_t filesize, int *)
{
    pcxheader_t h;
    const bool header = PCX_ReadHeader(f, filesize, &h);
    const int width = header ? h.xmax - h.xmin + 1 : 0;
    const int height = header ? h.ymax - h.ymin + 1 : 0;
    image_width = width;
    image_height = height;
    if (!header || !LoadPCX_SizeFits(width, height, filesize - PCX_MIN_SIZE)) {
        Con_Printf("Bad pcx file\n");
        return nullptr;
    }
    const std::size_t pixels = std::size_t(width) * std::size_t(height);
    auto *image = static_cast<unsigned char *>(Mem_Alloc(temp_pool, nullptr, pixels * 4));
    // The indices go in the last quarter, so that expanding from the front
    // reads each index before its pixel overwrites it.
    unsigned char *indices = image + pixels * 3;
    LoadPCX_DecodeIndices({f, PCX_HEADER_SIZE, filesize - PCX_PALETTE_SIZE}, indices, width, height);
    const unsigned char *palette = f + filesize - PCX_PALETTE_SIZE;
    for (std::size_t i = 0; i < pixels; ++i) {
        const unsigned char *rgb = palette + indices[i] * 3;
        unsigned char *out = image + i * 4;
        const unsigned char r = rgb[0], g = rgb[1], b = rgb[2];
        out[0] = b;
        out[1] = g;
        out[2] = r;
        out[3] = 255;
    }
    return image;
}

bool LoadPCX_Indices(const unsigned char *f, std::size_t filesize, unsigned char *pixels, int outwidth,
                     int outheight)
{
    pcxheader_t h;
    if (!PCX_ReadHeader(f, filesize, &h))
        return false;
    const int width = h.xmax - h.xmin + 1, height = h.ymax - h.ymin + 1;
    if (width < 1 || width > 4096 || height < 1 || height > 4096)
        return false;
    image_width = outwidth;
    image_height = outheight;
    if (outheight <= 0 || filesize == PCX_MIN_SIZE)
        return true;
    pcxdata_t data = {f, PCX_HEADER_SIZE, filesize - PCX_PALETTE_SIZE};
    for (int y = 0; y < outheight && y < height && data.More(); ++y) {
        unsigned char *row = pixels + std::size_t(y) * std::size_t(outwidth);
        int x = 0;
        while (x < width) {
            int count;
            unsigned char value;
            if (!data.More() || !data.Next(&count, &value) || count > width - x)
                return false;
            for (; count > 0; --count, ++x)
                if (x < outwidth)
                    row[x] = value;
        }
        if (x < outwidth)
            std::memset(row + x, 0, std::size_t(outwidth - x));
    }
    // Output rows below the image are cleared whether or not data remained.
    if (outheight > height)
        std::memset(pixels + std::size_t(height) * std::size_t(outwidth), 0,
                    std::size_t(outheight - height) * std::size_t(outwidth));
    return true;
}
