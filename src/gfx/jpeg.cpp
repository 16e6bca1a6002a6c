// jpeg.cpp - the JPEG reader over libjpeg, and in-memory compression under a
// byte limit, which makes no picture today: every request fails, so callers
// send a picture of 0 bytes. libjpeg reports errors by a jump back to the
// reader, so the decoder and the blocks a read holds live in module state.
#include "gfx/jpeg.h"

#include <setjmp.h>

#include <algorithm>
#include <cstdio>

#include <jpeglib.h>

#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/zone.h"
#include "gfx/image.h"

namespace {

constexpr int JPEG_MAX_SIZE = 32768;       // per side
constexpr int JPEG_MAX_SCALE = 3;          // libjpeg decodes at 1/2, 1/4 or 1/8 at most

// The reader's state: libjpeg's records, the jump target of its errors and
// the blocks of the read in progress.
struct jpeg_readstate_t {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    jpeg_source_mgr source;
    jmp_buf recovery;
    unsigned char *image;
    unsigned char *scanline;
};
constinit jpeg_readstate_t jpeg_read = {};

// Where the data runs out, the decoder gets an end-of-image marker.
constexpr JOCTET jpeg_eoi[2] = {0xFF, JPEG_EOI};

void JPEG_Noop(j_decompress_ptr) noexcept
{
}

boolean JPEG_FillInputBuffer(j_decompress_ptr cinfo) noexcept
{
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

// The library prints its message, then the reader takes over.
[[noreturn]] void JPEG_ErrorExit(j_common_ptr cinfo) noexcept
{
    cinfo->err->output_message(cinfo);
    longjmp(jpeg_read.recovery, 1);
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
    cinfo->err = jpeg_std_error(&jpeg_read.jerr);
    jpeg_read.jerr.error_exit = JPEG_ErrorExit;
    if (setjmp(jpeg_read.recovery)) {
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
    const int components = cinfo->output_components;
    jpeg_read.image = static_cast<unsigned char *>(Mem_Alloc(temp_pool, nullptr, std::size_t(width) * height * 4));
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
    jpeg_finish_decompress(cinfo);
    jpeg_destroy_decompress(cinfo);
    if (miplevel)
        *miplevel -= scale;
    unsigned char *image = jpeg_read.image;
    jpeg_read.image = nullptr;
    return image;
}

bool JPEG_CompressToSize(const char *, int, unsigned char **data, std::size_t *size)
{
    *data = nullptr;
    *size = 0;
    return false;
}
