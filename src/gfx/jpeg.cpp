// jpeg.cpp - the JPEG reader and writers over libjpeg, and the cache of
// pictures compressed under a byte limit. libjpeg reports errors by a jump
// back to the function that called it, so its records and the blocks a call
// holds live in module state, and the functions that set the jump target
// keep nothing with a destructor across library calls.
#include "gfx/jpeg.h"

#include <setjmp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>

#include <jpeglib.h>
#include <jerror.h>

#include "core/common.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/zone.h"
#include "gfx/image.h"
#include "gfx/image_helpers.h"
#include "gfx/png.h"
#include "screen/cl_screen.h"

namespace {

constexpr int JPEG_MAX_SIZE = 32768;       // per side
constexpr int JPEG_MAX_SCALE = 3;          // libjpeg decodes at 1/2, 1/4 or 1/8 at most

// Where every libjpeg error returns to; the JPEG functions are not reentrant.
jmp_buf jpeg_recovery;

// The reader's state: libjpeg's records and the blocks of the read in progress.
struct jpeg_readstate_t {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    jpeg_source_mgr source;
    unsigned char *image;
    unsigned char *scanline;
};
constinit jpeg_readstate_t jpeg_read = {};

// The writers' state: the compressor and where its bytes go.
struct jpeg_writestate_t {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    jpeg_destination_mgr destination;
    fsfile_t *file;                        // the file writer's output
    unsigned char *buffer;                 // its 4096 bytes, or the caller's memory
    std::size_t capacity;                  // bytes at buffer
    bool overflow;                         // the memory was used up: the attempt is void
};
constinit jpeg_writestate_t jpeg_write = {};
constexpr std::size_t JPEG_FILE_BUFFER = 4096;

// Where the data runs out, the decoder gets an end-of-image marker.
constexpr JOCTET jpeg_eoi[2] = {0xFF, JPEG_EOI};

void JPEG_Noop(j_decompress_ptr) noexcept
{
}

// Says so as libjpeg's own file source does, once per refill past the end.
boolean JPEG_FillInputBuffer(j_decompress_ptr cinfo) noexcept
{
    WARNMS(cinfo, JWRN_JPEG_EOF);
    cinfo->src->next_input_byte = jpeg_eoi;
    cinfo->src->bytes_in_buffer = 2;
    return TRUE;
}

void JPEG_SkipInputData(j_decompress_ptr cinfo, long count) noexcept
{
    if (count <= 0)
        return;
    jpeg_source_mgr *src = cinfo->src;
    const std::size_t skip = std::min(std::size_t(count), src->bytes_in_buffer);
    src->next_input_byte += skip;
    src->bytes_in_buffer -= skip;
}

// libjpeg's own text on the console instead of standard error.
void JPEG_OutputMessage(j_common_ptr cinfo) noexcept
{
    char message[JMSG_LENGTH_MAX];
    cinfo->err->format_message(cinfo, message);
    Con_Printf("%s\n", message);
}

// The first warning of a file is shown; trace notes, such as the coarse
// tables of a low quality, are not.
void JPEG_EmitMessage(j_common_ptr cinfo, int level) noexcept
{
    if (level < 0 && cinfo->err->num_warnings++ == 0)
        cinfo->err->output_message(cinfo);
}

// The library prints its message, then the caller takes over.
[[noreturn]] void JPEG_ErrorExit(j_common_ptr cinfo) noexcept
{
    cinfo->err->output_message(cinfo);
    longjmp(jpeg_recovery, 1);
}

jpeg_error_mgr *JPEG_Errors(jpeg_error_mgr *jerr)
{
    jpeg_std_error(jerr);
    jerr->error_exit = JPEG_ErrorExit;
    jerr->output_message = JPEG_OutputMessage;
    jerr->emit_message = JPEG_EmitMessage;
    return jerr;
}

void JPEG_FreeBuffers()
{
    for (unsigned char **block : {&jpeg_read.image, &jpeg_read.scanline})
        if (*block) {
            Mem_Free(*block);
            *block = nullptr;
        }
}

// One decoded line into B, G, R, A: three components are R, G, B, any other
// count is read as grey, one byte a pixel from the start of the line.
void JPEG_ConvertLine(const unsigned char *in, int components, int width, unsigned char *out)
{
    for (int x = 0; x < width; ++x, out += 4) {
        if (components == 3) {
            out[0] = in[x * 3 + 2];
            out[1] = in[x * 3 + 1];
            out[2] = in[x * 3 + 0];
        } else
            out[0] = out[1] = out[2] = in[x];
        out[3] = 255;
    }
}

// Lines straight into the image, as many a call as libjpeg offers.
void JPEG_ReadBGRALines(j_decompress_ptr cinfo, int width)
{
    constexpr int batch = 16;
    JSAMPROW rows[batch];
    while (cinfo->output_scanline < cinfo->output_height) {
        const JDIMENSION first = cinfo->output_scanline;
        const int count = int(std::min<JDIMENSION>(batch, cinfo->output_height - first));
        for (int i = 0; i < count; ++i)
            rows[i] = jpeg_read.image + (std::size_t(first) + std::size_t(i)) * std::size_t(width) * 4;
        if (!jpeg_read_scanlines(cinfo, rows, JDIMENSION(count)))
            break;
    }
}

// Lines of other component counts through one line buffer.
void JPEG_ReadConvertedLines(j_decompress_ptr cinfo, int width)
{
    const int components = cinfo->output_components;
    jpeg_read.scanline = static_cast<unsigned char *>(Mem_Alloc(temp_pool, nullptr, std::size_t(width) * components));
    while (cinfo->output_scanline < cinfo->output_height) {
        unsigned char *out = jpeg_read.image + std::size_t(cinfo->output_scanline) * width * 4;
        JSAMPROW row = jpeg_read.scanline;
        if (jpeg_read_scanlines(cinfo, &row, 1) != 1)
            break;
        JPEG_ConvertLine(jpeg_read.scanline, components, width, out);
    }
    Mem_Free(jpeg_read.scanline);
    jpeg_read.scanline = nullptr;
}

int JPEG_DecodeScale(const int *miplevel)
{
    if (!miplevel || !r_texture_jpeg_fastpicmip.integer || *miplevel < 0)
        return 0;
    return std::min(*miplevel, JPEG_MAX_SCALE);
}

} // namespace

unsigned char *JPEG_LoadImage(const unsigned char *raw, std::size_t filesize, int *miplevel)
{
    jpeg_decompress_struct *const cinfo = &jpeg_read.cinfo;
    cinfo->err = JPEG_Errors(&jpeg_read.jerr);
    if (setjmp(jpeg_recovery)) {
        jpeg_destroy_decompress(cinfo);
        JPEG_FreeBuffers();
        return nullptr;
    }
    jpeg_create_decompress(cinfo);
    jpeg_read.source = {.next_input_byte = raw, .bytes_in_buffer = filesize, .init_source = JPEG_Noop,
                        .fill_input_buffer = JPEG_FillInputBuffer, .skip_input_data = JPEG_SkipInputData,
                        .resync_to_restart = jpeg_resync_to_restart, .term_source = JPEG_Noop};
    cinfo->src = &jpeg_read.source;
    jpeg_read_header(cinfo, TRUE);
    // Colour pictures come out of libjpeg as B, G, R and opaque alpha: the
    // same pixels as converting R, G, B lines, without the copy.
    const bool colour = cinfo->num_components == 3 &&
                        (cinfo->jpeg_color_space == JCS_YCbCr || cinfo->jpeg_color_space == JCS_RGB);
    if (colour)
        cinfo->out_color_space = JCS_EXT_BGRA;
    const int scale = JPEG_DecodeScale(miplevel);
    cinfo->scale_num = 1;
    cinfo->scale_denom = 1u << scale;
    jpeg_start_decompress(cinfo);
    const int width = image_width = int(cinfo->output_width);
    const int height = image_height = int(cinfo->output_height);
    if (width < 1 || width > JPEG_MAX_SIZE || height < 1 || height > JPEG_MAX_SIZE) {
        Con_Printf("JPEG_LoadImage: invalid image size %ix%i\n", width, height);
        jpeg_destroy_decompress(cinfo);
        return nullptr;
    }
    jpeg_read.image = static_cast<unsigned char *>(Mem_Alloc(temp_pool, nullptr, std::size_t(width) * height * 4));
    if (colour)
        JPEG_ReadBGRALines(cinfo, width);
    else
        JPEG_ReadConvertedLines(cinfo, width);
    jpeg_finish_decompress(cinfo);
    jpeg_destroy_decompress(cinfo);
    if (miplevel)
        *miplevel -= scale;
    unsigned char *image = jpeg_read.image;
    jpeg_read.image = nullptr;
    return image;
}


namespace {

void JPEG_WriteOut(j_compress_ptr cinfo, std::size_t count)
{
    const auto bytes = std::as_bytes(std::span(jpeg_write.buffer, count));
    if (FS_Write(jpeg_write.file, bytes) != std::int64_t(count))
        ERREXIT(cinfo, JERR_FILE_WRITE);
}

void JPEG_FileInit(j_compress_ptr cinfo) noexcept
{
    jpeg_write.buffer = static_cast<unsigned char *>(
        (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, JPEG_FILE_BUFFER));
    cinfo->dest->next_output_byte = jpeg_write.buffer;
    cinfo->dest->free_in_buffer = JPEG_FILE_BUFFER;
}

boolean JPEG_FileEmpty(j_compress_ptr cinfo) noexcept
{
    JPEG_WriteOut(cinfo, JPEG_FILE_BUFFER);
    cinfo->dest->next_output_byte = jpeg_write.buffer;
    cinfo->dest->free_in_buffer = JPEG_FILE_BUFFER;
    return TRUE;
}

void JPEG_FileTerm(j_compress_ptr cinfo) noexcept
{
    JPEG_WriteOut(cinfo, JPEG_FILE_BUFFER - cinfo->dest->free_in_buffer);
}

void JPEG_MemInit(j_compress_ptr cinfo) noexcept
{
    cinfo->dest->next_output_byte = jpeg_write.buffer;
    cinfo->dest->free_in_buffer = jpeg_write.capacity;
}

// The room is used up: the attempt goes on over the buffer's start, and its
// result is thrown away.
boolean JPEG_MemEmpty(j_compress_ptr cinfo) noexcept
{
    jpeg_write.overflow = true;
    JPEG_MemInit(cinfo);
    return TRUE;
}

void JPEG_MemTerm(j_compress_ptr) noexcept
{
}

void JPEG_SetDestination(j_compress_ptr cinfo, void (*init)(j_compress_ptr) noexcept,
                         boolean (*empty)(j_compress_ptr) noexcept, void (*term)(j_compress_ptr) noexcept)
{
    jpeg_write.destination = {.next_output_byte = nullptr, .free_in_buffer = 0, .init_destination = init,
                              .empty_output_buffer = empty, .term_destination = term};
    cinfo->dest = &jpeg_write.destination;
}

// Feeds height rows of width R, G, B pixels; rowstep may be negative.
void JPEG_WriteRows(j_compress_ptr cinfo, const unsigned char *first, std::ptrdiff_t rowstep, int height)
{
    for (int y = 0; y < height; ++y) {
        JSAMPROW row = const_cast<JSAMPROW>(first + y * rowstep);
        jpeg_write_scanlines(cinfo, &row, 1);
    }
}

void JPEG_SetSampling(j_compress_ptr cinfo, int lumafactor)
{
    for (int c = 0; c < cinfo->num_components; ++c)
        cinfo->comp_info[c].h_samp_factor = cinfo->comp_info[c].v_samp_factor = c == 0 ? lumafactor : 1;
}

void JPEG_BeginCompress(j_compress_ptr cinfo, int width, int height)
{
    cinfo->image_width = JDIMENSION(width);
    cinfo->image_height = JDIMENSION(height);
    cinfo->input_components = 3;
    cinfo->in_color_space = JCS_RGB;
    jpeg_set_defaults(cinfo);
}

// One attempt at quality q into the caller's memory; the bytes written, or 0
// when they did not fit.
std::size_t JPEG_CompressAttempt(j_compress_ptr cinfo, int quality, int width, int height,
                                 const unsigned char *data)
{
    jpeg_write.overflow = false;
    JPEG_BeginCompress(cinfo, width, height);
    jpeg_set_quality(cinfo, quality, FALSE);
    JPEG_SetSampling(cinfo, 2);
    cinfo->optimize_coding = TRUE;
    jpeg_start_compress(cinfo, TRUE);
    JPEG_WriteRows(cinfo, data, std::ptrdiff_t(width) * 3, height);
    jpeg_finish_compress(cinfo);
    const std::size_t size = std::size_t(jpeg_write.destination.next_output_byte - jpeg_write.buffer);
    return jpeg_write.overflow ? 0 : size;
}

// The first quality tried: a guess from the bytes per pixel, plus the offset
// the server asks for.
int JPEG_GuessQuality(std::size_t capacity, int width, int height)
{
    const std::int64_t guess = (std::int64_t(capacity) * 256 - 81920) / (std::int64_t(width) * height) - 8;
    return int(std::clamp<std::int64_t>(guess, 0, 100));
}

} // namespace

bool JPEG_SaveImage(const char *filename, int width, int height, const unsigned char *data)
{
    jpeg_write.file = FS_OpenRealFile(filename, "wb", true);
    if (!jpeg_write.file)
        return false;
    j_compress_ptr const cinfo = &jpeg_write.cinfo;
    cinfo->err = JPEG_Errors(&jpeg_write.jerr);
    if (setjmp(jpeg_recovery)) {
        jpeg_destroy_compress(cinfo);
        FS_Close(jpeg_write.file);
        jpeg_write.file = nullptr;
        return false;
    }
    jpeg_create_compress(cinfo);
    JPEG_SetDestination(cinfo, JPEG_FileInit, JPEG_FileEmpty, JPEG_FileTerm);
    JPEG_BeginCompress(cinfo, width, height);
    jpeg_set_quality(cinfo, int(scr_screenshot_jpeg_quality.value * 100), TRUE);
    jpeg_simple_progression(cinfo);
    cinfo->optimize_coding = TRUE;
    JPEG_SetSampling(cinfo, 1);
    jpeg_start_compress(cinfo, TRUE);
    const std::ptrdiff_t rowbytes = std::ptrdiff_t(width) * 3;
    JPEG_WriteRows(cinfo, data + (height - 1) * rowbytes, -rowbytes, height);
    jpeg_finish_compress(cinfo);
    jpeg_destroy_compress(cinfo);
    FS_Close(jpeg_write.file);
    jpeg_write.file = nullptr;
    return true;
}

std::size_t JPEG_SaveImage_to_Buffer(unsigned char *jpeg_buffer, std::size_t jpeg_max_size, int width, int height,
                                     const unsigned char *data)
{
    // libjpeg stores a byte before it asks for room, so no room at all would
    // be written past.
    if (!jpeg_max_size) {
        Con_Printf("couldn't write image at all, probably too big\n");
        return 0;
    }
    j_compress_ptr const cinfo = &jpeg_write.cinfo;
    cinfo->err = JPEG_Errors(&jpeg_write.jerr);
    if (setjmp(jpeg_recovery)) {
        jpeg_destroy_compress(cinfo);
        return 0;
    }
    jpeg_create_compress(cinfo);
    jpeg_write.buffer = jpeg_buffer;
    jpeg_write.capacity = jpeg_max_size;
    JPEG_SetDestination(cinfo, JPEG_MemInit, JPEG_MemEmpty, JPEG_MemTerm);
    const int guess = JPEG_GuessQuality(jpeg_max_size, width, height);
    int quality = std::clamp(guess + sv_writepicture_quality.integer, 0, 100);
    std::size_t size;
    while (!(size = JPEG_CompressAttempt(cinfo, quality, width, height, data))) {
        if (quality == 0) {
            Con_Printf("couldn't write image at all, probably too big\n");
            jpeg_destroy_compress(cinfo);
            return 0;
        }
        --quality;
    }
    jpeg_destroy_compress(cinfo);
    Con_DevPrintf("JPEG_SaveImage_to_Buffer: guessed quality/size %d/%d, actually got %d/%d\n", guess,
                  int(jpeg_max_size), quality, int(size));
    return size;
}

namespace {

constexpr int JPEG_CACHE_BUCKETS = 4096;
constexpr std::size_t JPEG_CACHE_NAME = 128;

// One compressed picture, or a failed attempt (no data), by name and limit.
struct jpeg_cacheentry_t {
    char name[JPEG_CACHE_NAME];
    int limit;
    unsigned char *data;                   // in the zone pool; null for a failure
    std::size_t size;
    jpeg_cacheentry_t *next;
};
constinit jpeg_cacheentry_t *jpeg_cache[JPEG_CACHE_BUCKETS] = {};

jpeg_cacheentry_t **JPEG_CacheBucket(const char *name, int limit)
{
    char key[JPEG_CACHE_NAME + 16];
    Str_SNPrintf(key, sizeof(key), "%s:%d", name, limit);
    return &jpeg_cache[CRC16_Block(key, std::strlen(key)) & (JPEG_CACHE_BUCKETS - 1)];
}

// The pixel budget of a byte limit.
int JPEG_PixelBudget(int limit)
{
    return limit <= 768 ? 32 * 32 : limit <= 1024 ? 64 * 64 : limit <= 4096 ? 128 * 128 : 256 * 256;
}

// Halves the image in place until it is within the budget. A side of 1
// stays 1, so that a thin picture keeps a pixel to compress.
void JPEG_ReduceToBudget(unsigned char *pixels, int *width, int *height, int budget)
{
    int depth = 1;
    while (std::int64_t(*width) * *height > budget)
        Image_MipReduce(pixels, pixels, width, height, &depth, std::max(*width / 2, 1), std::max(*height / 2, 1),
                        1);
}

// The loaded picture (freed here) compressed into a new zone block of limit
// bytes, or null.
unsigned char *JPEG_CompressPicture(const char *name, int limit, unsigned char *pixels, std::size_t *size)
{
    int width = image_width, height = image_height;
    JPEG_ReduceToBudget(pixels, &width, &height, JPEG_PixelBudget(limit));
    auto *rgb = static_cast<unsigned char *>(Mem_Alloc(temp_pool, nullptr, std::size_t(width) * height * 3));
    static constexpr int bgratorgb[3] = {2, 1, 0};
    Image_CopyRemap(rgb, pixels, width, height, false, false, false, 3, 4, bgratorgb);
    Mem_Free(pixels);
    auto *data = static_cast<unsigned char *>(Mem_Alloc(zone_pool, nullptr, std::size_t(std::max(limit, 1))));
    *size = JPEG_SaveImage_to_Buffer(data, std::size_t(limit), width, height, rgb);
    Mem_Free(rgb);
    if (!*size) {
        Mem_Free(data);
        Con_Printf("could not compress image %s to %d bytes\n", name, limit);
        return nullptr;
    }
    return data;
}

} // namespace

bool JPEG_CompressToSize(const char *name, int limit, unsigned char **data, std::size_t *size)
{
    PNG_BindLibrary();
    jpeg_cacheentry_t **bucket = JPEG_CacheBucket(name, limit);
    for (const jpeg_cacheentry_t *entry = *bucket; entry; entry = entry->next)
        if (entry->limit == limit && !std::strcmp(entry->name, name)) {
            *data = entry->data;
            *size = entry->size;
            return entry->data != nullptr;
        }
    *size = 0;
    *data = nullptr;
    unsigned char *pixels = loadimagepixelsrgba(name, true, false, false, nullptr);
    if (!pixels)
        return false;                      // not kept: the file may appear later
    *data = JPEG_CompressPicture(name, limit, pixels, size);
    if (std::strlen(name) < JPEG_CACHE_NAME) {
        auto *entry = static_cast<jpeg_cacheentry_t *>(Mem_Alloc(zone_pool, nullptr, sizeof(jpeg_cacheentry_t)));
        *entry = {.name = {}, .limit = limit, .data = *data, .size = *size, .next = *bucket};
        Str_SNPrintf(entry->name, sizeof(entry->name), "%s", name);
        *bucket = entry;
    }
    return *data != nullptr;
}

void JPEG_ForgetCompressedPictures()
{
    for (jpeg_cacheentry_t *&bucket : jpeg_cache)
        bucket = nullptr;
}
