// dds.cpp - the DDS reader: its checks, the alpha decisions, picmip by
// skipping levels, one-pixel-a-block software decoding, the average colour
// and the sRGB rewrite of block end points; the upload of the levels as
// stored, and the writer of a texture read back from the device.
#include "gfx/dds.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "client/cl_main.h"
#include "client/client.h"
#include "core/common.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/zone.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_entry.h"
#include "gfx/gl_textures.h"
#include "gfx/image_helpers.h"
#include "gfx/vid.h"
#include "render/r_main_cvars.h"
#include "softrast/vxsoftrast.h"

constinit cvar_t r_texture_dds_load_alphamode = {
    0, "r_texture_dds_load_alphamode", "1",
    "0: trust DDPF_ALPHAPIXELS flag, 1: texture format and brute force search if ambiguous, 2: texture format only"};
constinit cvar_t r_texture_dds_load_logfailure = {
    0, "r_texture_dds_load_logfailure", "0",
    "log missing DDS textures to ddstexturefailures.log, 0: done log, 1: log with no optional textures (_norm, "
    "glow etc.). 2: log all"};
constinit cvar_t r_texture_dds_swdecode = {
    0, "r_texture_dds_swdecode", "0",
    "0: don't software decode DDS, 1: software decode DDS if unsupported, 2: always software decode DDS"};

namespace {

constexpr std::size_t DDS_HEADER_SIZE = 128;
constexpr std::uint32_t DDSPF_ALPHAPIXELS = 0x1;
constexpr std::uint32_t DDSPF_RGB = 0x40;
constexpr std::uint32_t DDSCAPS_MIPMAP = 0x400000;
// A product past the 32-bit signed range counts as too large.
constexpr std::uint64_t DDS_MAX_BYTES = 0x7fffffff;

std::uint32_t DDS_U32(const unsigned char *p)
{
    return std::uint32_t(Bytes_GetLittleLong(p));
}

bool DDS_FourCC(const unsigned char *file, const char *code)
{
    return !std::memcmp(file + 84, code, 4);
}

// Bytes of a level of the format: blocks of 4 x 4, or 4 bytes a pixel.
std::uint64_t DDS_LevelSize(std::uint64_t width, std::uint64_t height, int blocksize)
{
    if (!blocksize)
        return width * height * 4;
    return ((width + 3) / 4) * ((height + 3) / 4) * std::uint64_t(blocksize);
}

void DDS_HalveSides(int *width, int *height)
{
    if (*width > 1)
        *width >>= 1;
    if (*height > 1)
        *height >>= 1;
}

// Levels a chain from this size can hold: it ends at 1 x 1.
int DDS_ChainLength(int width, int height)
{
    int levels = 1;
    for (; width > 1 || height > 1; ++levels)
        DDS_HalveSides(&width, &height);
    return levels;
}

bool DDS_IsPowerOfTwo(int side)
{
    return side > 0 && !(side & (side - 1));
}

// A DXT1 colour block in three-colour mode whose indices use the transparent 3.
bool DDS_BlockHasTransparency(const unsigned char *block)
{
    const unsigned c0 = unsigned(block[0] | block[1] << 8), c1 = unsigned(block[2] | block[3] << 8);
    const std::uint32_t indices = DDS_U32(block + 4);
    return c0 <= c1 && (indices & (indices << 1) & 0xAAAAAAAAu);
}

// Each 16-byte block becomes its 8-byte colour half; the new data size.
std::size_t DDS_ToDXT1(unsigned char *data, std::size_t size)
{
    const std::size_t blocks = size / 16;
    for (std::size_t i = 0; i < blocks; ++i)
        std::memmove(data + i * 8, data + i * 16 + 8, 8);
    return size / 2;
}

// The colour end points of a block summed: blue, green, red (each c0 + c1).
void DDS_EndPointSums(const unsigned char *colour, int sums[3])
{
    const std::uint32_t c = DDS_U32(colour);
    sums[0] = int((c & 0x1F) + ((c >> 16) & 0x1F));
    sums[1] = int(((c >> 5) & 0x3F) + ((c >> 21) & 0x3F));
    sums[2] = int(((c >> 11) & 0x1F) + ((c >> 27) & 0x1F));
}

int DDS_NibbleSum(const unsigned char *alpha)
{
    int sum = 0;
    for (int i = 0; i < 4; ++i)
        sum += (alpha[i] & 15) + (alpha[i] >> 4);
    return sum;
}

// The format's facts the later steps need.
struct ddsformat_t {
    int textype;                           // TEXTYPE_BGRA or a DXT type
    int blocksize;                         // 0 uncompressed
};

// One B, G, R, A pixel a block.
void DDS_DecodeBlocks(const unsigned char *data, std::size_t blocks, const ddsformat_t &format, unsigned char *out)
{
    for (std::size_t i = 0; i < blocks; ++i, out += 4) {
        const unsigned char *block = data + i * std::size_t(format.blocksize);
        const unsigned char *colour = format.blocksize == 16 ? block + 8 : block;
        int sums[3];
        DDS_EndPointSums(colour, sums);
        out[0] = static_cast<unsigned char>(int(sums[0] * 4.112903f));
        out[1] = static_cast<unsigned char>(int(sums[1] * 2.0238095f));
        out[2] = static_cast<unsigned char>(int(sums[2] * 4.112903f));
        if (format.textype == TEXTYPE_DXT5)
            out[3] = static_cast<unsigned char>(int(0.5f * block[0] + 0.5f * block[1]));
        else if (format.textype == TEXTYPE_DXT3)
            out[3] = static_cast<unsigned char>(int(DDS_NibbleSum(block) * 2.125f));
        else
            out[3] = 255;
    }
}

// Red, green, blue, alpha of a level of levelbytes bytes.
void DDS_Average(const unsigned char *data, std::size_t levelbytes, const ddsformat_t &format, float average[4])
{
    float sum[4] = {};                     // red, green, blue, alpha
    if (!levelbytes)
        return;
    if (!format.blocksize) {
        for (std::size_t i = 0; i + 3 < levelbytes; i += 4) {
            sum[0] += data[i + 2];
            sum[1] += data[i + 1];
            sum[2] += data[i + 0];
            sum[3] += data[i + 3];
        }
        for (int c = 0; c < 4; ++c)
            average[c] = sum[c] * 4.0f / (255.0f * float(levelbytes));
        return;
    }
    const std::size_t blocks = levelbytes / std::size_t(format.blocksize);
    for (std::size_t i = 0; i < blocks; ++i) {
        const unsigned char *block = data + i * std::size_t(format.blocksize);
        int sums[3];
        DDS_EndPointSums(format.blocksize == 16 ? block + 8 : block, sums);
        sum[0] += float(sums[2]);
        sum[1] += float(sums[1]);
        sum[2] += float(sums[0]);
        if (format.textype == TEXTYPE_DXT3)
            sum[3] += float(DDS_NibbleSum(block)) * 0.125f / 15.0f;
        else if (format.textype == TEXTYPE_DXT5)
            sum[3] += float(block[0] + block[1]) * 0.5f / 255.0f;
        else
            sum[3] += 1.0f;
    }
    const float f = float(format.blocksize) / float(levelbytes);
    average[0] = sum[0] * 0.5f / 31.0f * f;
    average[1] = sum[1] * 0.5f / 63.0f * f;
    average[2] = sum[2] * 0.5f / 31.0f * f;
    average[3] = sum[3] * f;
}

// One 5- or 6-bit sRGB channel made linear.
unsigned DDS_LinearChannel(unsigned v, unsigned max)
{
    const float x = float(v) * 255.0f / float(max) / 255.0f;
    const float l = x <= 0.04045f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f);
    return unsigned(std::floor(l * float(max) + 0.5f));
}

unsigned DDS_LinearColour(unsigned c)
{
    return DDS_LinearChannel(c >> 11, 31) << 11 | DDS_LinearChannel((c >> 5) & 63, 63) << 5 |
           DDS_LinearChannel(c & 31, 31);
}

// Makes a colour block's end points linear, keeping its mode: a four-colour
// block whose points crossed swaps them (and its indices), one whose points
// met takes index 0 throughout; a three-colour block whose points crossed
// swaps them, indices 0 and 1 trading places.
void DDS_LineariseBlock(unsigned char *colour)
{
    const unsigned c0 = unsigned(colour[0] | colour[1] << 8), c1 = unsigned(colour[2] | colour[3] << 8);
    unsigned n0 = DDS_LinearColour(c0), n1 = DDS_LinearColour(c1);
    if (c0 > c1) {
        if (n0 < n1) {
            std::swap(n0, n1);
            for (int i = 4; i < 8; ++i)
                colour[i] ^= 0x55;
        } else if (n0 == n1)
            std::memset(colour + 4, 0, 4);
    } else if (n0 > n1) {
        std::swap(n0, n1);
        for (int i = 4; i < 8; ++i)
            colour[i] = static_cast<unsigned char>(colour[i] ^ (0x55 & ~(colour[i] >> 1)));
    }
    colour[0] = static_cast<unsigned char>(n0);
    colour[1] = static_cast<unsigned char>(n0 >> 8);
    colour[2] = static_cast<unsigned char>(n1);
    colour[3] = static_cast<unsigned char>(n1 >> 8);
}

// The format from the pixel-format fields, or false after its message; the
// size of level 0 is checked against the file.
bool DDS_ReadFormat(unsigned char *file, std::size_t filesize, const char *filename, int *flags,
                    ddsformat_t *format, std::size_t *datasize)
{
    const std::uint32_t pfflags = DDS_U32(file + 80);
    const char *invalid;
    if ((pfflags & DDSPF_RGB) && DDS_U32(file + 88) == 32) {
        *format = {TEXTYPE_BGRA, 0};
        *flags &= ~TEXF_COMPRESS;          // the stored type must stay exact
        invalid = "^1%s: invalid BGRA DDS image\n";
    } else if (DDS_FourCC(file, "DXT1")) {
        *format = {TEXTYPE_DXT1, 8};
        invalid = "^1%s: invalid DXT1 DDS image\n";
    } else if (DDS_FourCC(file, "DXT2") || DDS_FourCC(file, "DXT3")) {
        const bool premultiplied = DDS_FourCC(file, "DXT2");
        if (premultiplied && !(*flags & TEXF_PREMULTIPLY))
            Con_Printf("^1%s: expecting DXT3 image without premultiplied alpha, got DXT2 image with premultiplied "
                       "alpha\n", filename);
        if (!premultiplied && (*flags & TEXF_PREMULTIPLY))
            Con_Printf("^1%s: expecting DXT2 image without premultiplied alpha, got DXT3 image without "
                       "premultiplied alpha\n", filename);
        *format = {TEXTYPE_DXT3, 16};
        invalid = "^1%s: invalid DXT3 DDS image\n";
    } else if (DDS_FourCC(file, "DXT4") || DDS_FourCC(file, "DXT5")) {
        const bool premultiplied = DDS_FourCC(file, "DXT4");
        if (premultiplied && !(*flags & TEXF_PREMULTIPLY))
            Con_Printf("^1%s: expecting DXT5 image without premultiplied alpha, got DXT4 image with premultiplied "
                       "alpha\n", filename);
        if (!premultiplied && (*flags & TEXF_PREMULTIPLY))
            Con_Printf("^1%s: expecting DXT4 image without premultiplied alpha, got DXT5 image without "
                       "premultiplied alpha\n", filename);
        *format = {TEXTYPE_DXT5, 16};
        invalid = "^1%s: invalid DXT5 DDS image\n";
    } else {
        Con_Printf("^1%s: unrecognized/unsupported DDS format\n", filename);
        return false;
    }
    const std::uint32_t width = DDS_U32(file + 16), height = DDS_U32(file + 12);
    // A side of 0 has no pixel to show. Sides within a quarter of the limit
    // keep the level's product inside 64 bits, and the limit on the level
    // keeps every side in an int.
    const bool sides = width && height && width <= DDS_MAX_BYTES / 4 && height <= DDS_MAX_BYTES / 4;
    const std::uint64_t level0 = sides ? DDS_LevelSize(width, height, format->blocksize) : 0;
    if (!sides || level0 > DDS_MAX_BYTES || level0 > filesize - DDS_HEADER_SIZE) {
        Con_Printf(invalid, filename);
        return false;
    }
    *datasize = filesize - DDS_HEADER_SIZE;
    return true;
}

// The alpha decision of the format and the alpha mode.
void DDS_DecideAlpha(const unsigned char *data, std::size_t level0size, ddsformat_t *format, int *flags)
{
    if (!(*flags & TEXF_ALPHA))
        return;
    const int alphamode = r_texture_dds_load_alphamode.integer;
    if (format->textype == TEXTYPE_BGRA) {
        if (alphamode != 1)
            return;
        for (std::size_t i = 3; i < level0size; i += 4)
            if (data[i] < 255)
                return;
        *flags &= ~TEXF_ALPHA;
        return;
    }
    if (format->textype != TEXTYPE_DXT1)
        return;                            // DXT3 and DXT5 keep TEXF_ALPHA as asked
    bool transparent = alphamode == 0;
    if (alphamode == 1)
        for (std::size_t i = 0; i + 8 <= level0size && !transparent; i += 8)
            transparent = DDS_BlockHasTransparency(data + i);
    if (transparent)
        format->textype = TEXTYPE_DXT1A;
    else
        *flags &= ~TEXF_ALPHA;
}

} // namespace

void DDS_Init()
{
    for (cvar_t *var : {&r_texture_dds_load_alphamode, &r_texture_dds_load_logfailure, &r_texture_dds_swdecode})
        Cvar_RegisterVariable(var);
}

bool DDS_Prepare(unsigned char *file, std::size_t filesize, const char *filename, bool srgb, int flags, int miplevel,
                 const dds_support_t &support, bool average, dds_image_t *out)
{
    *out = {};
    if (filesize <= DDS_HEADER_SIZE || std::memcmp(file, "DDS ", 4) || DDS_U32(file + 4) > filesize ||
        DDS_U32(file + 76) != 32) {
        Con_Printf("^1%s: not a DDS image\n", filename);
        return false;
    }
    const std::uint32_t fileheight = DDS_U32(file + 12), filewidth = DDS_U32(file + 16);
    std::uint32_t levels = (DDS_U32(file + 108) & DDSCAPS_MIPMAP) ? DDS_U32(file + 28) : 1;
    if (r_texture_dds_load_alphamode.integer == 0 && !(DDS_U32(file + 80) & DDSPF_ALPHAPIXELS))
        flags &= ~TEXF_ALPHA;
    ddsformat_t format;
    std::size_t datasize;
    if (!DDS_ReadFormat(file, filesize, filename, &flags, &format, &datasize))
        return false;
    int width = int(filewidth), height = int(fileheight);
    unsigned char *data = file + DDS_HEADER_SIZE;
    DDS_DecideAlpha(data, std::size_t(DDS_LevelSize(filewidth, fileheight, format.blocksize)), &format, &flags);
    out->inputdatasize = filesize;
    if (format.blocksize == 16 && !(flags & TEXF_ALPHA)) {
        format = {TEXTYPE_DXT1, 8};
        datasize = DDS_ToDXT1(data, datasize);
        out->inputdatasize = datasize + DDS_HEADER_SIZE;
    }
    // A declared count past the chain's end would only make empty levels.
    levels = std::min<std::uint32_t>(levels, std::uint32_t(DDS_ChainLength(width, height)));
    out->npotfallback = !support.npot && (!DDS_IsPowerOfTwo(width) || !DDS_IsPowerOfTwo(height));
    bool swdecode = false;
    if (format.blocksize) {
        if (support.s3tc && !out->npotfallback)
            swdecode = r_texture_dds_swdecode.integer >= 2;
        else if (r_texture_dds_swdecode.integer < 1)
            return false;
        else
            swdecode = true;
    }
    if (swdecode) {
        if (miplevel <= 1) {
            Con_DevPrintf("WARNING: fake software decoding of compressed texture %s degraded quality\n", filename);
            miplevel = 0;
        } else
            miplevel -= 2;
    }
    // Skip the levels picmip drops, as long as the next one is in the file.
    std::size_t offset = 0;
    while (miplevel > 0 && levels > 1 && (width > 1 || height > 1)) {
        const std::size_t current = std::size_t(DDS_LevelSize(std::uint64_t(width), std::uint64_t(height),
                                                              format.blocksize));
        int nextwidth = width, nextheight = height;
        DDS_HalveSides(&nextwidth, &nextheight);
        const std::size_t next = std::size_t(DDS_LevelSize(std::uint64_t(nextwidth), std::uint64_t(nextheight),
                                                           format.blocksize));
        if (next > datasize - offset - current)
            break;
        offset += current;
        --levels;
        width = nextwidth;
        height = nextheight;
        --miplevel;
    }
    data += offset;
    datasize -= offset;
    if (swdecode) {
        const std::size_t blocks = datasize / std::size_t(format.blocksize);
        out->decoded = static_cast<unsigned char *>(Mem_Alloc(temp_pool, nullptr, blocks * 4));
        DDS_DecodeBlocks(data, blocks, format, out->decoded);
        format = {TEXTYPE_BGRA, 0};
        width = (width + 3) / 4;
        height = (height + 3) / 4;
        data = out->decoded;
        datasize = blocks * 4;
    }
    if (average)
        DDS_Average(data, std::size_t(DDS_LevelSize(std::uint64_t(width), std::uint64_t(height), format.blocksize)),
                    format, out->average);
    if (srgb && format.blocksize) {
        if (support.srgb)
            format.textype += TEXTYPE_SRGB_DXT1 - TEXTYPE_DXT1;
        else
            for (std::size_t i = 0; i + std::size_t(format.blocksize) <= datasize; i += std::size_t(format.blocksize))
                DDS_LineariseBlock(data + i + (format.blocksize == 16 ? 8 : 0));
    }
    if (!(flags & TEXF_MIPMAP))
        levels = 0;
    flags = levels >= 1 ? flags | TEXF_MIPMAP : flags & ~TEXF_MIPMAP;
    *out = {.textype = format.textype, .flags = flags, .width = width, .height = height, .levels = int(levels),
            .npotfallback = out->npotfallback, .data = data, .datasize = datasize,
            .inputdatasize = out->inputdatasize, .decoded = out->decoded,
            .average = {out->average[0], out->average[1], out->average[2], out->average[3]}};
    return true;
}

namespace {

// What the driver can store, from the video layer's checks; the software
// path has none of them.
dds_support_t DDS_Support()
{
    return {.s3tc = vid.support.arb_texture_compression && vid.support.ext_texture_compression_s3tc,
            .srgb = vid.support.ext_texture_srgb != 0,
            .npot = vid.support.arb_texture_non_power_of_two != 0};
}

// Bytes of a block of the stored type; 0 for B, G, R, A pixels.
int DDS_BlockSize(int basetype)
{
    return basetype == TEXTYPE_DXT1 || basetype == TEXTYPE_DXT1A ? 8
           : basetype == TEXTYPE_DXT3 || basetype == TEXTYPE_DXT5 ? 16
                                                                  : 0;
}

int DDS_PowerOfTwoAbove(int side)
{
    int power = 1;
    while (power < side)
        power <<= 1;
    return power;
}

// The record of a prepared file: its input size is the first level kept,
// stored as it is or at powers of two where the driver needs them.
rtexture_t *DDS_NewRecord(rtexturepool_t *pool, const char *filename, const dds_image_t &image)
{
    const textypeinfo_t *row = R_GetTexTypeInfo(image.textype, std::uint32_t(image.flags));
    rtexture_t *t = R_NewTextureRecord(pool, filename, row, image.width, image.height, 1, 1, GLTEXTURETYPE_2D);
    t->flags = std::uint32_t(image.flags);
    t->inputdatasize = int(std::min<std::size_t>(image.inputdatasize, DDS_MAX_BYTES));
    t->tilewidth = image.npotfallback ? DDS_PowerOfTwoAbove(image.width) : image.width;
    t->tileheight = image.npotfallback ? DDS_PowerOfTwoAbove(image.height) : image.height;
    t->tiledepth = 1;
    t->miplevels = std::max(image.levels, 1);
    return t;
}

void DDS_SendLevel(const rtexture_t *t, int level, int width, int height, const unsigned char *data,
                   std::size_t size)
{
    if (R_Textures_OnSoft()) {
        VXSOFTRAST_Texture_UpdateFull(int(t->texnum), data);
        return;
    }
    if (DDS_BlockSize(t->typeinfo->textype))
        gl_entry.glCompressedTexImage2D(GL_TEXTURE_2D, level, t->glinternalformat, width, height, 0, GLsizei(size),
                                        data);
    else
        gl_entry.glTexImage2D(GL_TEXTURE_2D, level, GLint(t->glinternalformat), width, height, 0, t->glformat,
                              t->gltype, data);
    CHECKGLERROR;
}

// Uploads the levels the file holds, at most the declared count (one
// without mipmaps; the rasteriser takes level 0 and builds the rest). The
// number uploaded; *complete when the last of them was 1 x 1.
int DDS_UploadLevels(const rtexture_t *t, const dds_image_t &image, bool *complete)
{
    const int blocksize = DDS_BlockSize(t->typeinfo->textype);
    const int count = R_Textures_OnSoft() ? 1 : std::max(image.levels, 1);
    int width = image.width, height = image.height, uploaded = 0;
    std::size_t offset = 0;
    unsigned char *resampled = nullptr;    // a level at the powers-of-two size
    *complete = false;
    for (int level = 0; level < count; ++level) {
        const std::size_t size = std::size_t(DDS_LevelSize(std::uint64_t(width), std::uint64_t(height), blocksize));
        if (size > image.datasize - offset)
            break;                         // the file ends: the levels are incomplete
        const unsigned char *data = image.data + offset;
        const int sendwidth = std::max(t->tilewidth >> level, 1), sendheight = std::max(t->tileheight >> level, 1);
        if (sendwidth != width || sendheight != height) {
            // Only decoded or uncompressed data is stored at other sizes.
            if (!resampled)
                resampled = static_cast<unsigned char *>(
                    Mem_Alloc(temp_pool, nullptr, std::size_t(t->tilewidth) * std::size_t(t->tileheight) * 4));
            Image_Resample(data, width, height, 1, resampled, sendwidth, sendheight, 1, r_lerpimages.integer);
            data = resampled;
        }
        DDS_SendLevel(t, level, sendwidth, sendheight, data,
                      std::size_t(DDS_LevelSize(std::uint64_t(sendwidth), std::uint64_t(sendheight), blocksize)));
        ++uploaded;
        offset += size;
        if (sendwidth == 1 && sendheight == 1) {
            *complete = true;
            break;
        }
        DDS_HalveSides(&width, &height);
    }
    if (resampled)
        Mem_Free(resampled);
    return uploaded;
}

// The device object and its levels: on GL the sampled range ends at the
// last level uploaded, so a file short of its declared levels still samples.
void DDS_Upload(rtexture_t *t, const dds_image_t &image)
{
    R_CreateTextureObjectAs(t, VXSOFT_TEXFMT_BGRA8);   // the rasteriser holds decoded levels
    if (!t->texnum)
        return;
    const bool soft = R_Textures_OnSoft();
    const int previous = soft ? -1 : R_BindForUpload(t);
    bool complete;
    const int uploaded = DDS_UploadLevels(t, image, &complete);
    if (soft) {
        VXSOFTRAST_Texture_Filter(int(t->texnum), R_SoftFilter(t->flags));
        return;
    }
    if (image.levels >= 1 && !complete)
        gl_entry.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, std::max(uploaded - 1, 0));
    R_SetTextureParameters(GL_TEXTURE_2D, t->flags, t->typeinfo->textype, GLTEXTURETYPE_2D);
    R_UnbindForUpload(t, previous);
}

} // namespace

rtexture_t *R_LoadTextureDDSFile(rtexturepool_t *rtexturepool, const char *filename, bool srgb, int flags,
                                 bool *hasalpharesult, float *avgcolor, int miplevel, bool optionaltexture)
{
    if (cls.state == CA_DEDICATED || !rtexturepool)
        return nullptr;
    std::int64_t filesize = 0;
    unsigned char *file = FS_LoadVirtualFile(filename, temp_pool, true, &filesize);
    if (!file) {
        const int log = r_texture_dds_load_logfailure.integer;
        if (log && (log >= 2 || !optionaltexture))
            Log_Printf("ddstexturefailures.log", "%s\n", filename);
        return nullptr;
    }
    dds_image_t image;
    rtexture_t *texture = nullptr;
    if (DDS_Prepare(file, std::size_t(filesize), filename, srgb, flags, miplevel, DDS_Support(), avgcolor, &image)) {
        if (hasalpharesult)
            *hasalpharesult = image.flags & TEXF_ALPHA;
        if (avgcolor)
            std::memcpy(avgcolor, image.average, sizeof(image.average));
        texture = DDS_NewRecord(rtexturepool, filename, image);
        CL_KeepaliveMessage(false);
        DDS_Upload(texture, image);
    }
    if (image.decoded)
        Mem_Free(image.decoded);
    Mem_Free(file);
    return texture;
}

namespace {

// How a texture is written: its code and block size (0: B, G, R, A pixels).
struct ddssave_t {
    const char *fourcc;
    int blocksize;
};

ddssave_t DDS_SaveFormat(GLint internalformat, bool premultiplied)
{
    switch (internalformat) {
    case GL_COMPRESSED_RGB_S3TC_DXT1_EXT: case GL_COMPRESSED_RGBA_S3TC_DXT1_EXT: return {"DXT1", 8};
    case GL_COMPRESSED_RGBA_S3TC_DXT3_EXT: return {premultiplied ? "DXT2" : "DXT3", 16};
    case GL_COMPRESSED_RGBA_S3TC_DXT5_EXT: return {premultiplied ? "DXT4" : "DXT5", 16};
    default: return {nullptr, 0};
    }
}

// Levels of the chain from the tile down to 1 x 1 with mipmaps, at most 16.
int DDS_SaveLevels(const rtexture_t *t)
{
    return (t->flags & TEXF_MIPMAP) ? std::min(DDS_ChainLength(t->tilewidth, t->tileheight), 16) : 1;
}

void DDS_PutHeader(unsigned char *file, const rtexture_t *t, const ddssave_t &format, int levels, bool hasalpha)
{
    std::memcpy(file, "DDS ", 4);
    Bytes_PutLittleLong(file + 4, 124);
    Bytes_PutLittleLong(file + 8, format.blocksize ? 0x000A1007 : 0x0002100F);
    Bytes_PutLittleLong(file + 12, t->tileheight);
    Bytes_PutLittleLong(file + 16, t->tilewidth);
    Bytes_PutLittleLong(file + 20, format.blocksize ? int(DDS_LevelSize(std::uint64_t(t->tilewidth),
                                                                        std::uint64_t(t->tileheight),
                                                                        format.blocksize))
                                                    : t->tilewidth * 4);
    Bytes_PutLittleLong(file + 28, levels);
    Bytes_PutLittleLong(file + 76, 32);
    Bytes_PutLittleLong(file + 80, (format.blocksize ? 0x4 : int(DDSPF_RGB)) | (hasalpha ? int(DDSPF_ALPHAPIXELS) : 0));
    if (format.blocksize)
        std::memcpy(file + 84, format.fourcc, 4);
    else {
        Bytes_PutLittleLong(file + 88, 32);
        Bytes_PutLittleLong(file + 92, 0x00FF0000);
        Bytes_PutLittleLong(file + 96, 0x0000FF00);
        Bytes_PutLittleLong(file + 100, 0x000000FF);
        Bytes_PutLittleLong(file + 104, int(0xFF000000u));
    }
    Bytes_PutLittleLong(file + 108, 0x00401008);
}

// Reads the levels of the bound texture into the file after its header.
void DDS_ReadLevels(const rtexture_t *t, const ddssave_t &format, int levels, unsigned char *data)
{
    int width = t->tilewidth, height = t->tileheight;
    for (int level = 0; level < levels; ++level) {
        if (format.blocksize)
            gl_entry.glGetCompressedTexImage(t->target, level, data);
        else
            gl_entry.glGetTexImage(t->target, level, GL_BGRA, GL_UNSIGNED_BYTE, data);
        CHECKGLERROR;
        data += DDS_LevelSize(std::uint64_t(width), std::uint64_t(height), format.blocksize);
        DDS_HalveSides(&width, &height);
    }
}

} // namespace

int R_SaveTextureDDSFile(rtexture_t *texture, const char *filename, bool skipuncompressed, bool hasalpha)
{
    if (!texture)
        return -1;
    // One driver fails when asked for the internal format; without a device
    // object there is nothing to read.
    if (!R_Textures_OnGL() || !texture->texnum || !gl_entry.glGetTexLevelParameteriv ||
        !std::strcmp(vid.version, "2.0.5885 WinXP Release"))
        return -2;
    const int previous = R_BindForUpload(texture);
    GLint internalformat = 0;
    gl_entry.glGetTexLevelParameteriv(texture->target, 0, GL_TEXTURE_INTERNAL_FORMAT, &internalformat);
    const ddssave_t format = DDS_SaveFormat(internalformat, texture->flags & TEXF_PREMULTIPLY);
    int result = 0;
    if (format.blocksize && !gl_entry.glGetCompressedTexImage)
        result = -2;
    else if (!format.blocksize && skipuncompressed)
        result = -3;
    const int levels = DDS_SaveLevels(texture);
    std::size_t size = DDS_HEADER_SIZE;
    for (int level = 0, width = texture->tilewidth, height = texture->tileheight; level < levels; ++level) {
        size += std::size_t(DDS_LevelSize(std::uint64_t(width), std::uint64_t(height), format.blocksize));
        DDS_HalveSides(&width, &height);
    }
    unsigned char *file = result ? nullptr : static_cast<unsigned char *>(Mem_Alloc(temp_pool, nullptr, size));
    if (!result && !file)
        result = -4;
    if (file) {
        DDS_PutHeader(file, texture, format, levels, hasalpha);
        DDS_ReadLevels(texture, format, levels, file + DDS_HEADER_SIZE);
    }
    // The backend's record of unit 0 stays true whatever the outcome.
    R_UnbindForUpload(texture, previous);
    if (!file)
        return result;
    const bool written = FS_WriteFile(filename, std::as_bytes(std::span(file, size)));
    Mem_Free(file);
    return written ? int(size) : -5;
}

void R_SaveTextureDDSCopy(rtexture_t *texture, const char *name, bool hasalpha)
{
    const std::string path = std::string("dds/") + name + ".dds";
    R_SaveTextureDDSFile(texture, path.c_str(), r_texture_dds_save.integer < 2, hasalpha);
}
