// image.cpp - the TGA reader, the WAL header and the pixel helpers.
#include "gfx/image.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "client/cl_main.h"
#include "core/common.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/fs.h"
#include "core/zone.h"

constinit int image_width = 0;
constinit int image_height = 0;

void Image_PaletteToBGRA(const unsigned char *in, unsigned char *out, int pixels, const unsigned int *pal)
{
    for (int i = 0; i < pixels; ++i)
        std::memcpy(out + std::size_t(i) * 4, &pal[in[i]], 4);
}

void Image_StripImageExtension(const char *in, char *out, std::size_t size_out)
{
    if (!size_out)
        return;
    const char *dot = std::strrchr(in, '.');
    const char *slash = std::strrchr(in, '/');
    std::size_t length = std::strlen(in);
    if (dot && (!slash || dot > slash))
        for (const char *ext : {".tga", ".pcx", ".lmp", ".png", ".jpg", ".wal"})
            if (!std::strcmp(dot, ext))
                length = std::size_t(dot - in);
    if (length >= size_out)
        length = size_out - 1;
    std::memcpy(out, in, length);
    out[length] = 0;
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

void Image_LightmapToSRGB(unsigned char *outpixels, const unsigned char *inpixels, int numpixels)
{
    const unsigned char *table = Image_LightmapSRGBTable();
    for (int i = 0; i < numpixels * 4; i += 4) {
        outpixels[i + 0] = table[inpixels[i + 0]];
        outpixels[i + 1] = table[inpixels[i + 1]];
        outpixels[i + 2] = table[inpixels[i + 2]];
        outpixels[i + 3] = inpixels[i + 3];
    }
}

bool LoadWAL_Metadata(const unsigned char *f, std::size_t filesize, int *retwidth, int *retheight, int *retflags,
                      int *retvalue, int *retcontents, char *retanimname32c)
{
    const bool valid = filesize >= 100;
    if (!valid)
        Con_Printf("LoadWAL: invalid WAL file\n");
    const auto field = [&](int at, int fallback) { return valid ? int(Bytes_GetLittleLong(f + at)) : fallback; };
    if (retwidth)
        *retwidth = field(32, 16);
    if (retheight)
        *retheight = field(36, 16);
    if (retflags)
        *retflags = field(88, 0);
    if (retcontents)
        *retcontents = field(92, 0);
    if (retvalue)
        *retvalue = field(96, 0);
    if (retanimname32c) {
        std::memset(retanimname32c, 0, 32);
        if (valid)
            std::memcpy(retanimname32c, f + 56, 31);
    }
    return valid;
}

// --- TGA ----------------------------------------------------------------------

namespace {

struct tgaheader_t {
    int id_length, colormap_type, image_type;
    int colormap_index, colormap_length, colormap_size;
    int x_origin, y_origin, width, height;
    int pixel_size, attributes;
};

tgaheader_t LoadTGA_ReadHeader(msgbuffer_t *msg)
{
    tgaheader_t h;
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

// The header's refusal, or null when the image can be decoded.
const char *LoadTGA_HeaderFault(const tgaheader_t &h, int type)
{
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
    if (!rle && !SZ_RegionFits(msg, {msg->readcount, std::int64_t(h.width) * h.height, reader.bytes}))
        return;                            // too short: the image stays zero
    for (int y = 0; y < h.height; ++y) {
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
            const int count = packet >= 0x80 ? packet - 127 : packet + 1;
            const int need = packet >= 0x80 ? reader.bytes : count * reader.bytes;
            if (count > h.width - x || !SZ_RegionFits(msg, {msg->readcount, need, 1}))
                break;
            const unsigned char *in = SZ_ReadSpace(msg, need);
            for (int i = 0; i < count; ++i, ++x)
                reader.Read(packet >= 0x80 ? in : in + i * reader.bytes, row + std::size_t(x) * 4);
        }
        if (x != h.width) {
            Con_Printf("LoadTGA: corrupt file\n");
            return;
        }
    }
}

} // namespace

unsigned char *LoadTGA_BGRA(const unsigned char *f, std::size_t filesize)
{
    if (filesize < 19 || filesize > std::size_t(INT_MAX))
        return nullptr;
    msgbuffer_t msg;
    SZ_InitReadBuffer(&msg, const_cast<unsigned char *>(f), int(filesize));
    const tgaheader_t h = LoadTGA_ReadHeader(&msg);
    image_width = h.width;
    image_height = h.height;
    if (!h.width || !h.height || h.width > 32768 || h.height > 32768) {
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
    unsigned char palette[256 * 4] = {};
    if (h.colormap_type) {
        const int entrybytes = h.colormap_size / 8;
        for (int i = 0; i < h.colormap_length; ++i) {
            const unsigned char *entry = SZ_ReadSpace(&msg, entrybytes);
            if (!entry)
                break;
            std::memcpy(palette + i * 4, entry, 3);
            palette[i * 4 + 3] = entrybytes == 4 ? entry[3] : 255;
        }
    }
    if (type == 3)
        for (int i = 0; i < 256; ++i) {
            palette[i * 4 + 0] = palette[i * 4 + 1] = palette[i * 4 + 2] = static_cast<unsigned char>(i);
            palette[i * 4 + 3] = 255;
        }
    const tgapixelreader_t reader = {.palette = type == 2 ? nullptr : palette,
                                     .bytes = type == 2 ? (h.pixel_size + 7) / 8 : 1,
                                     .copyalpha = h.pixel_size == 32 && alphabits == 8};
    auto *image = static_cast<unsigned char *>(Mem_Alloc(temp_pool, nullptr, std::size_t(h.width) * h.height * 4));
    LoadTGA_Decode(&msg, h, h.image_type & 8, reader, image);
    return image;
}

unsigned char *loadimagepixelsrgba(const char *filename, bool complain, bool, bool, int *miplevel)
{
    char basename[128], path[256];
    Image_StripImageExtension(filename, basename, sizeof(basename));
    for (char *c = basename; *c; ++c)
        if (*c == '*')
            *c = '#';
    Str_SNPrintf(path, sizeof(path), "%s.tga", basename);
    std::int64_t size = 0;
    unsigned char *file = FS_LoadVirtualFile(path, temp_pool, true, &size);
    if (file) {
        image_width = image_height = 0;
        unsigned char *pixels = LoadTGA_BGRA(file, std::size_t(size));
        Mem_Free(file);
        if (pixels) {
            if (miplevel)
                *miplevel = 0;
            return pixels;
        }
        Con_DevPrintf("Error loading image %s (file loaded but decode failed)\n", path);
    }
    if (complain)
        Con_Printf("Couldn't load %s using \"%%s.tga\".\n", filename);
    CL_KeepaliveMessage(false);
    return nullptr;
}

void Image_FixTrans_f()
{
    Con_Printf("fixtrans: no image writer is built\n");
}
