// tga.cpp - the TGA reader and writers.
#include "gfx/tga.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "core/common.h"
#include "core/console.h"
#include "core/fs.h"
#include "core/zone.h"
#include "gfx/image.h"

namespace {

// Turns TGA files into B, G, R, A pixels with the top row first, and writes such files back
// uncompressed. LoadTGA takes the header off a message buffer, refuses what it cannot decode, then
// skips the id text and reads the colour map so that the buffer stands at the pixels. Indexed and
// grey images both go through a 256-entry palette, so LoadTGA_Decode needs only one pixel reader
// for every type. The two writers share TGA_PutHeader and do not touch the reader's state.
constexpr int TGA_HEADER_SIZE = 18;
constexpr int TGA_MAX_SIZE = 32768;        // per side
constexpr int TGA_MAX_RUN = 128;           // pixels of one run-length packet

// Holds the header fields as read, widened to int. The two origin values are only printed;
// placement goes by the attribute bits.
struct tgaheader_t {
    int id_length, colormap_type, image_type;
    int colormap_index, colormap_length, colormap_size;
    int x_origin, y_origin, width, height;
    int pixel_size, attributes;
};

tgaheader_t LoadTGA_ReadHeader(msgbuffer_t *msg)
{
    tgaheader_t h;
    // The mask keeps large values positive: 40000 read as a signed short would be -25536.
    const auto u16 = [&] { return SZ_ReadShort(msg) & 0xffff; };
    h.id_length = SZ_ReadByte(msg);
    h.colormap_type = SZ_ReadByte(msg);
    h.image_type = SZ_ReadByte(msg);
    h.colormap_index = u16();
    h.colormap_length = u16();
    h.colormap_size = SZ_ReadByte(msg);
    h.x_origin = u16();
    h.y_origin = u16();
    h.width = u16();
    h.height = u16();
    h.pixel_size = SZ_ReadByte(msg);
    h.attributes = SZ_ReadByte(msg);
    return h;
}

void LoadTGA_PrintHeader(const tgaheader_t &h)
{
    Con_Printf("TargaHeader:\nuint8 id_length = %i;\nuint8 colormap_type = %i;\nuint8 image_type = %i;\nuint16 "
               "colormap_index = %i;\nuint16 colormap_length = %i;\nuint8 colormap_size = %i;\nuint16 x_origin = "
               "%i;\nuint16 y_origin = %i;\nuint16 width = %i;\nuint16 height = %i;\nuint8 pixel_size = %i;\nuint8 "
               "attributes = %i;\n",
               h.id_length, h.colormap_type, h.image_type, h.colormap_index, h.colormap_length, h.colormap_size,
               h.x_origin, h.y_origin, h.width, h.height, h.pixel_size, h.attributes);
}

// File bytes a pixel takes, as the header states it.
int LoadTGA_PixelBytes(const tgaheader_t &h)
{
    // Bit 3 only marks run-length packing, so types 2 and 10 both match. Sizes round up to whole
    // bytes, 15 bits giving 2, because this also runs before the pixel size has been checked.
    return (h.image_type & ~8) == 2 ? (h.pixel_size + 7) / 8 : 1;
}

// A side out of range, or more pixels than the file could hold even as
// run-length packets of 128 pixels each: the image is not allocated.
bool LoadTGA_SizeFault(const tgaheader_t &h, std::size_t filesize)
{
    if (!h.width || !h.height || h.width > TGA_MAX_SIZE || h.height > TGA_MAX_SIZE)
        return true;
    // The smallest packet is a count byte and one pixel. With 24-bit pixels that is 4 bytes, so a
    // 26-byte file has 8 bytes after the header, 2 packets, and at most 256 pixels. Partial
    // packets round up. The caller must ensure filesize is at least the header size, or the
    // subtraction wraps.
    const std::uint64_t packetbytes = 1 + std::uint64_t(LoadTGA_PixelBytes(h));
    const std::uint64_t packets = (std::uint64_t(filesize) - TGA_HEADER_SIZE + packetbytes - 1) / packetbytes;
    return std::uint64_t(h.width) * std::uint64_t(h.height) > packets * TGA_MAX_RUN;
}

// The header's refusal, or null when the image can be decoded.
const char *LoadTGA_HeaderFault(const tgaheader_t &h, int type)
{
    // The map is checked whatever the image type, since even a true colour file may carry one that
    // has to be read past. The limit of 256 entries matches the palette buffer in LoadTGA.
    if (h.colormap_type) {
        if (h.colormap_length > 256)
            return "LoadTGA: only up to 256 colormap_length supported\n";
        if (h.colormap_index)
            return "LoadTGA: colormap_index not supported\n";
        if (h.colormap_size != 24 && h.colormap_size != 32)
            return "LoadTGA: Only 32 and 24 bit colormap_size supported\n";
    }
    if (type == 2)
        return h.pixel_size == 24 || h.pixel_size == 32
                   ? nullptr
                   : "LoadTGA: only 24bit and 32bit pixel sizes supported for type 2 and type 10 images\n";
    if (type == 1 || type == 3)
        return h.pixel_size == 8 ? nullptr : "LoadTGA: only 8bit pixel size for type 1, 3, 9, and 11 images supported\n";
    return "";                             // the caller names the type
}

// Reads the colour map into 256 B, G, R, A entries; false when the file
// ends inside it.
bool LoadTGA_ReadColormap(msgbuffer_t *msg, const tgaheader_t &h, unsigned char *palette)
{
    if (!h.colormap_type)
        return true;
    const int entrybytes = h.colormap_size / 8;
    const unsigned char *entries = SZ_ReadSpace(msg, h.colormap_length * entrybytes);
    if (!entries)
        return false;
    for (int i = 0; i < h.colormap_length; ++i) {
        std::memcpy(palette + i * 4, entries + i * entrybytes, 3);
        // 24-bit entries have no alpha byte and become opaque. Entries past colormap_length keep
        // the zeros the caller put there.
        palette[i * 4 + 3] = entrybytes == 4 ? entries[i * entrybytes + 3] : 255;
    }
    return true;
}

// Decodes the pixels of one file pixel into out (B, G, R, A).
struct tgapixelreader_t {
    const unsigned char *palette;          // 256 B, G, R, A entries; null for true colour
    int bytes;                             // file bytes a pixel
    bool copyalpha;                        // 32-bit pixels with 8 alpha bits
    void Read(const unsigned char *in, unsigned char *out) const
    {
        if (palette) {
            std::memcpy(out, palette + in[0] * 4, 4);
            return;
        }
        // The file already stores blue first, so the bytes keep their order. A fourth byte not
        // declared as alpha is ignored and the pixel made opaque.
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
        out[3] = copyalpha ? in[3] : 255;
    }
};

// Reads row after row; the rows land bottom up unless the file says top down.
void LoadTGA_Decode(msgbuffer_t *msg, const tgaheader_t &h, bool rle, const tgapixelreader_t &reader,
                    unsigned char *image)
{
    const bool topdown = h.attributes & 0x20;
    const std::size_t rowbytes = std::size_t(h.width) * 4;
    // Uncompressed data is measured once for the whole image, which is why the loop below can use
    // SZ_ReadSpace for each pixel without testing its result.
    if (!rle && !SZ_RegionFits(msg, {msg->readcount, std::int64_t(h.width) * h.height, reader.bytes}))
        return;                            // too short: the image stays zero
    for (int y = 0; y < h.height; ++y) {
        // In a bottom-up file of height 4, the first row read goes to row 3 of the image.
        unsigned char *row = image + std::size_t(topdown ? y : h.height - 1 - y) * rowbytes;
        int x = 0;
        while (x < h.width) {
            if (!rle) {
                reader.Read(SZ_ReadSpace(msg, reader.bytes), row + std::size_t(x++) * 4);
                continue;
            }
            const int packet = SZ_ReadByte(msg);
            if (packet < 0)
                break;
            // The top bit selects a run. 0x82 repeats one pixel 3 times, taking 3 bytes at 24
            // bits; 0x02 is followed by 3 separate pixels, taking 9 bytes.
            const int count = packet >= 0x80 ? packet - 127 : packet + 1;
            const int need = packet >= 0x80 ? reader.bytes : count * reader.bytes;
            // A packet may not cross the end of a row, which also keeps the writes inside the
            // image. Breaking here leaves x short of the width, and that is how the test after the
            // loop detects the failure.
            if (count > h.width - x || !SZ_RegionFits(msg, {msg->readcount, need, 1}))
                break;
            const unsigned char *in = SZ_ReadSpace(msg, need);
            for (int i = 0; i < count; ++i, ++x)
                reader.Read(packet >= 0x80 ? in : in + i * reader.bytes, row + std::size_t(x) * 4);
        }
        if (x != h.width) {
            Con_Printf("LoadTGA: corrupt file\n");
            // Rows decoded so far are kept, and LoadTGA still returns the image.
            return;
        }
    }
}

void TGA_PutHeader(unsigned char *header, int width, int height, int pixelsize, int attributes)
{
    // Zeroing leaves no id text and no colour map, so pixels start right at byte 18.
    std::memset(header, 0, TGA_HEADER_SIZE);
    header[2] = 2;                         // uncompressed true colour
    // Sides are stored low byte first: 640 becomes 0x80, 0x02. Only 16 bits are kept, so a side
    // must not exceed 65535.
    header[12] = static_cast<unsigned char>(width);
    header[13] = static_cast<unsigned char>(width >> 8);
    header[14] = static_cast<unsigned char>(height);
    header[15] = static_cast<unsigned char>(height >> 8);
    header[16] = static_cast<unsigned char>(pixelsize);
    header[17] = static_cast<unsigned char>(attributes);
}

} // namespace

unsigned char *LoadTGA(const unsigned char *f, std::size_t filesize, int *)
{
    // At least one byte must follow the header, which also keeps the subtraction in
    // LoadTGA_SizeFault from wrapping. The upper limit is there because the buffer takes the size
    // as an int.
    if (filesize < TGA_HEADER_SIZE + 1 || filesize > std::size_t(INT_MAX))
        return nullptr;
    msgbuffer_t msg;
    SZ_InitReadBuffer(&msg, const_cast<unsigned char *>(f), int(filesize));
    const tgaheader_t h = LoadTGA_ReadHeader(&msg);
    // Set before the checks, so both globals change even when the image is then refused.
    image_width = h.width;
    image_height = h.height;
    if (LoadTGA_SizeFault(h, filesize)) {
        Con_Printf("LoadTGA: invalid size\n");
        LoadTGA_PrintHeader(h);
        return nullptr;
    }
    SZ_ReadSpace(&msg, h.id_length);
    const int type = h.image_type & ~8;
    if (const char *fault = LoadTGA_HeaderFault(h, type)) {
        if (*fault)
            Con_Printf("%s", fault);
        else
            Con_Printf("LoadTGA: Only type 1, 2, 3, 9, 10, and 11 targa RGB images supported, image_type = %i\n",
                       h.image_type);
        LoadTGA_PrintHeader(h);
        return nullptr;
    }
    unsigned char palette[256 * 4] = {};
    // Read for every type, even where the palette goes unused, because the pixels begin after the
    // map.
    if (!LoadTGA_ReadColormap(&msg, h, palette)) {
        Con_Printf("LoadTGA: colormap runs past the end of the file\n");
        LoadTGA_PrintHeader(h);
        return nullptr;
    }
    if (h.attributes & 0x10) {
        Con_Printf("LoadTGA: origin must be in top left or bottom left, top right and bottom right are not "
                   "supported\n");
        return nullptr;
    }
    const int alphabits = h.attributes & 0x0f;
    if (alphabits != 0 && alphabits != 8) {
        Con_Printf("LoadTGA: only 0 or 8 attribute (alpha) bits supported\n");
        return nullptr;
    }
    // Grey images use an identity palette, value 77 giving 77, 77, 77, 255. It replaces any map
    // the file carried.
    if (type == 3)
        for (int i = 0; i < 256; ++i) {
            palette[i * 4 + 0] = palette[i * 4 + 1] = palette[i * 4 + 2] = static_cast<unsigned char>(i);
            palette[i * 4 + 3] = 255;
        }
    const tgapixelreader_t reader = {.palette = type == 2 ? nullptr : palette,
                                     .bytes = LoadTGA_PixelBytes(h),
                                     .copyalpha = h.pixel_size == 32 && alphabits == 8};
    auto *image = static_cast<unsigned char *>(Mem_Alloc(temp_pool, nullptr, std::size_t(h.width) * h.height * 4));
    LoadTGA_Decode(&msg, h, h.image_type & 8, reader, image);
    return image;
}

bool Image_SaveTGA(const char *filename, int width, int height, const unsigned char *data)
{
    const std::size_t pixels = std::size_t(width) * std::size_t(height);
    bool hasalpha = false;
    // Stops at the first pixel that is not fully opaque; an image without one is saved as 24-bit.
    for (std::size_t i = 0; i < pixels && !hasalpha; ++i)
        hasalpha = data[i * 4 + 3] != 255;
    const std::size_t pixelbytes = hasalpha ? 4 : 3;
    std::vector<unsigned char> file(TGA_HEADER_SIZE + pixels * pixelbytes);
    // The 8 declares eight alpha bits, without which LoadTGA would read the pixels back as opaque.
    // The top-down bit stays clear, so the loop below writes the last row first.
    TGA_PutHeader(file.data(), width, height, hasalpha ? 32 : 24, hasalpha ? 8 : 0);
    unsigned char *out = file.data() + TGA_HEADER_SIZE;
    for (int y = height - 1; y >= 0; --y)
        for (int x = 0; x < width; ++x, out += pixelbytes)
            std::memcpy(out, data + (std::size_t(y) * width + x) * 4, pixelbytes);
    return FS_WriteFile(filename, std::as_bytes(std::span(file)));
}

bool Image_SaveTGA24(const char *filename, int width, int height, const unsigned char *data)
{
    unsigned char header[TGA_HEADER_SIZE];
    // The data goes out unchanged, so it must already be packed B, G, R with the bottom row first,
    // as these attributes declare.
    TGA_PutHeader(header, width, height, 24, 0);
    const std::span<const std::byte> blocks[] = {
        std::as_bytes(std::span(header)),
        std::as_bytes(std::span(data, std::size_t(width) * std::size_t(height) * 3)),
    };
    return FS_WriteFileBlocks(filename, blocks);
}
