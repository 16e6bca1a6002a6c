// png.cpp - the PNG reader over libpng bound at run time. libpng reports
// errors by jumping back to the reader's recovery point, so the reader keeps
// nothing with a destructor between its setjmp and the library calls, and
// the blocks a read holds live in module state, not in the jumped-over frame.
#include "gfx/png.h"

#include <setjmp.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include <png.h>

#include "core/console.h"
#include "core/fs.h"
#include "core/sys_shared.h"
#include "core/zone.h"
#include "gfx/image.h"

namespace {

// The main function set, in the order it is bound.
struct png_api_t {
    decltype(&png_set_sig_bytes) set_sig_bytes;
    decltype(&png_sig_cmp) sig_cmp;
    decltype(&png_create_read_struct) create_read_struct;
    decltype(&png_create_write_struct) create_write_struct;
    decltype(&png_create_info_struct) create_info_struct;
    decltype(&png_read_info) read_info;
    decltype(&png_set_compression_level) set_compression_level;
    decltype(&png_set_filter) set_filter;
    decltype(&png_set_expand) set_expand;
    decltype(&png_set_palette_to_rgb) set_palette_to_rgb;
    decltype(&png_set_tRNS_to_alpha) set_tRNS_to_alpha;
    decltype(&png_set_gray_to_rgb) set_gray_to_rgb;
    decltype(&png_set_filler) set_filler;
    decltype(&png_set_IHDR) set_IHDR;
    decltype(&png_set_packing) set_packing;
    decltype(&png_set_bgr) set_bgr;
    decltype(&png_set_interlace_handling) set_interlace_handling;
    decltype(&png_read_update_info) read_update_info;
    decltype(&png_read_image) read_image;
    decltype(&png_read_end) read_end;
    decltype(&png_destroy_read_struct) destroy_read_struct;
    decltype(&png_destroy_write_struct) destroy_write_struct;
    decltype(&png_set_read_fn) set_read_fn;
    decltype(&png_set_write_fn) set_write_fn;
    decltype(&png_get_valid) get_valid;
    decltype(&png_get_rowbytes) get_rowbytes;
    decltype(&png_get_channels) get_channels;
    decltype(&png_get_bit_depth) get_bit_depth;
    decltype(&png_get_IHDR) get_IHDR;
    decltype(&png_access_version_number) access_version_number;
    decltype(&png_write_info) write_info;
    decltype(&png_write_row) write_row;
    decltype(&png_write_end) write_end;
};

// The set libpng 1.4 and later add.
struct png_extra_api_t {
    decltype(&png_set_longjmp_fn) set_longjmp_fn;
};

template <typename T>
constexpr void **PNG_Slot(T &function)
{
    return reinterpret_cast<void **>(&function);
}

constexpr const char *png_library_names[] = {"libpng16.so.16", "libpng15.so.15", "libpng14.so.14",
                                             "libpng12.so.0", "libpng.so", nullptr};

constexpr std::uint32_t PNG_INFO_TRNS = 0x10;
constexpr png_uint_32 PNG_MAX_SIZE = 32768;    // per side, as the other readers allow
// Deflate makes at most 1032 bytes of one, so a file cannot hold more image
// data than this many times its size.
constexpr std::uint64_t PNG_MAX_INFLATION = 1032;

constinit png_api_t png_api = {};
constinit png_extra_api_t png_extra = {};
constinit void *png_library = nullptr;
constinit void *png_library_extra = nullptr;

// The file being read; PNG_fReadData hands it out in order.
struct png_readstate_t {
    const unsigned char *data = nullptr;
    std::size_t size = 0;
    std::size_t pos = 0;                   // never past size
    bool overrun = false;                  // a read already went past the end
};
constinit png_readstate_t png_read = {};

// The blocks of the read in progress, freed after an error too, and where
// an error of the read goes.
constinit unsigned char *png_pixels = nullptr;
constinit png_bytep *png_rows = nullptr;
constinit jmp_buf *png_recovery = nullptr;
// The file the writer has open, closed after an error too.
constinit fsfile_t *png_writefile = nullptr;

const char *PNG_VersionString()
{
    const png_uint_32 version = png_api.access_version_number();
    if (version >= 10200 && version <= 10299)
        return "1.2.4";
    if (version >= 10400 && version <= 10499)
        return "1.4.0";
    if (version >= 10500 && version <= 10599)
        return "1.5.0";
    return "1.6.0";
}

// libpng's error callback must not return; the jump back is made here, as
// libpng would otherwise print the message once more by itself.
[[noreturn]] void PNG_Error(png_structp, png_const_charp message) noexcept
{
    Con_Printf("PNG_LoadImage: error: %s\n", message);
    longjmp(*png_recovery, 1);
}

void PNG_Warning(png_structp, png_const_charp message) noexcept
{
    Con_Printf("PNG_LoadImage: warning: %s\n", message);
}

[[noreturn]] void PNG_LongJump(jmp_buf recovery, int value) noexcept
{
    longjmp(recovery, value);
}

// Copies the next bytes of the file; past its end the missing part reads as
// zeros. A read after the end was passed ends the read: a chunk length
// claiming gigabytes would otherwise be skipped through zeros a kilobyte at
// a time.
void PNG_fReadData(png_structp, png_bytep out, std::size_t length) noexcept
{
    const std::size_t remaining = png_read.size - png_read.pos;
    const std::size_t n = length < remaining ? length : remaining;
    if (n < length) {
        Con_Printf("PNG_fReadData: overrun by %i bytes\n", int(length - n));
        if (png_read.overrun)
            longjmp(*png_recovery, 1);
        png_read.overrun = true;
        std::memset(out + n, 0, length - n);
    }
    std::memcpy(out, png_read.data + png_read.pos, n);
    png_read.pos += n;
}

void PNG_FreeBuffers()
{
    for (void **block : {reinterpret_cast<void **>(&png_rows), reinterpret_cast<void **>(&png_pixels)})
        if (*block) {
            Mem_Free(*block);
            *block = nullptr;
        }
}

// Every image becomes 8-bit R, G, B, A rows: palettes and grey expanded, a
// tRNS chunk made alpha, opaque alpha added where the file has none.
void PNG_SetTransformations(png_structp png, png_infop info, int bitdepth, int colortype)
{
    if (colortype == PNG_COLOR_TYPE_PALETTE)
        png_api.set_palette_to_rgb(png);
    if (colortype == PNG_COLOR_TYPE_GRAY || colortype == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_api.set_gray_to_rgb(png);
    if (png_api.get_valid(png, info, PNG_INFO_TRNS))
        png_api.set_tRNS_to_alpha(png);
    if (bitdepth == 8 && !(colortype & PNG_COLOR_MASK_ALPHA))
        png_api.set_filler(png, 255, PNG_FILLER_AFTER);
    // Asked for before the update, or libpng warns at every interlaced image.
    png_api.set_interlace_handling(png);
    png_api.read_update_info(png, info);
}

// R, G, B, A to B, G, R, A in place.
void PNG_SwapRedBlue(unsigned char *pixels, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        std::swap(pixels[i * 4], pixels[i * 4 + 2]);
}

void PNG_fWriteData(png_structp png, png_bytep data, std::size_t length) noexcept
{
    if (FS_Write(png_writefile, std::as_bytes(std::span(data, length))) != std::int64_t(length))
        PNG_Error(png, "write error");
}

void PNG_fFlush(png_structp) noexcept
{
}

void PNG_CloseWriteFile()
{
    if (png_writefile) {
        FS_Close(png_writefile);
        png_writefile = nullptr;
    }
}

// Writes the image rows through every interlace pass, last caller row first.
void PNG_WriteRows(png_structp png, int height, std::size_t rowbytes, const unsigned char *data)
{
    const int passes = png_api.set_interlace_handling(png);
    for (int pass = 0; pass < passes; ++pass)
        for (int y = height - 1; y >= 0; --y)
            png_api.write_row(png, data + std::size_t(y) * rowbytes);
}

} // namespace

bool PNG_BindLibrary()
{
    if (png_library)
        return true;
    const system_libraryfunction_t functions[] = {
        {"png_set_sig_bytes", PNG_Slot(png_api.set_sig_bytes)},
        {"png_sig_cmp", PNG_Slot(png_api.sig_cmp)},
        {"png_create_read_struct", PNG_Slot(png_api.create_read_struct)},
        {"png_create_write_struct", PNG_Slot(png_api.create_write_struct)},
        {"png_create_info_struct", PNG_Slot(png_api.create_info_struct)},
        {"png_read_info", PNG_Slot(png_api.read_info)},
        {"png_set_compression_level", PNG_Slot(png_api.set_compression_level)},
        {"png_set_filter", PNG_Slot(png_api.set_filter)},
        {"png_set_expand", PNG_Slot(png_api.set_expand)},
        {"png_set_palette_to_rgb", PNG_Slot(png_api.set_palette_to_rgb)},
        {"png_set_tRNS_to_alpha", PNG_Slot(png_api.set_tRNS_to_alpha)},
        {"png_set_gray_to_rgb", PNG_Slot(png_api.set_gray_to_rgb)},
        {"png_set_filler", PNG_Slot(png_api.set_filler)},
        {"png_set_IHDR", PNG_Slot(png_api.set_IHDR)},
        {"png_set_packing", PNG_Slot(png_api.set_packing)},
        {"png_set_bgr", PNG_Slot(png_api.set_bgr)},
        {"png_set_interlace_handling", PNG_Slot(png_api.set_interlace_handling)},
        {"png_read_update_info", PNG_Slot(png_api.read_update_info)},
        {"png_read_image", PNG_Slot(png_api.read_image)},
        {"png_read_end", PNG_Slot(png_api.read_end)},
        {"png_destroy_read_struct", PNG_Slot(png_api.destroy_read_struct)},
        {"png_destroy_write_struct", PNG_Slot(png_api.destroy_write_struct)},
        {"png_set_read_fn", PNG_Slot(png_api.set_read_fn)},
        {"png_set_write_fn", PNG_Slot(png_api.set_write_fn)},
        {"png_get_valid", PNG_Slot(png_api.get_valid)},
        {"png_get_rowbytes", PNG_Slot(png_api.get_rowbytes)},
        {"png_get_channels", PNG_Slot(png_api.get_channels)},
        {"png_get_bit_depth", PNG_Slot(png_api.get_bit_depth)},
        {"png_get_IHDR", PNG_Slot(png_api.get_IHDR)},
        {"png_access_version_number", PNG_Slot(png_api.access_version_number)},
        {"png_write_info", PNG_Slot(png_api.write_info)},
        {"png_write_row", PNG_Slot(png_api.write_row)},
        {"png_write_end", PNG_Slot(png_api.write_end)},
        {nullptr, nullptr},
    };
    const system_libraryfunction_t extrafunctions[] = {
        {"png_set_longjmp_fn", PNG_Slot(png_extra.set_longjmp_fn)},
        {nullptr, nullptr},
    };
    if (!System_LoadLibrary(png_library_names, &png_library, functions))
        return false;
    // Before 1.4 the jump buffer sits inside libpng's structure, whose layout
    // these headers do not describe: such a library is not used.
    if (png_api.access_version_number() < 10400 ||
        !System_LoadLibrary(png_library_names, &png_library_extra, extrafunctions)) {
        System_UnloadLibrary(&png_library);
        return false;
    }
    return true;
}

unsigned char *PNG_LoadImage(const unsigned char *raw, std::size_t filesize, int *)
{
    if (!png_library || png_api.sig_cmp(raw, 0, filesize))
        return nullptr;
    png_structp png = png_api.create_read_struct(PNG_VersionString(), nullptr, PNG_Error, PNG_Warning);
    if (!png)
        return nullptr;
    png_infop info = png_api.create_info_struct(png);
    png_recovery = info ? png_extra.set_longjmp_fn(png, PNG_LongJump, sizeof(jmp_buf)) : nullptr;
    if (!png_recovery) {
        png_api.destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        return nullptr;
    }
    if (setjmp(*png_recovery)) {
        PNG_FreeBuffers();
        png_api.destroy_read_struct(&png, &info, nullptr);
        return nullptr;
    }
    png_api.set_sig_bytes(png, 0);
    png_read = {.data = raw, .size = filesize, .pos = 0, .overrun = false};
    png_api.set_read_fn(png, nullptr, PNG_fReadData);
    png_api.read_info(png, info);
    png_uint_32 width = 0, height = 0;
    int bitdepth = 0, colortype = 0, interlace = 0, compression = 0, filter = 0;
    png_api.get_IHDR(png, info, &width, &height, &bitdepth, &colortype, &interlace, &compression, &filter);
    if (width < 1 || width > PNG_MAX_SIZE || height < 1 || height > PNG_MAX_SIZE) {
        Con_Printf("PNG_LoadImage: invalid image size %ux%u\n", unsigned(width), unsigned(height));
        png_api.destroy_read_struct(&png, &info, nullptr);
        return nullptr;
    }
    const std::uint64_t filedata = std::uint64_t(png_api.get_rowbytes(png, info)) * height;
    PNG_SetTransformations(png, info, bitdepth, colortype);
    const std::size_t rowbytes = png_api.get_rowbytes(png, info);
    // The pool cannot refuse a block, so an image the file cannot hold is refused here.
    if (filedata > PNG_MAX_INFLATION * filesize) {
        Con_Printf("PNG_LoadImage : not enough memory\n");
        png_api.destroy_read_struct(&png, &info, nullptr);
        return nullptr;
    }
    png_rows = static_cast<png_bytep *>(Mem_Alloc(temp_pool, nullptr, height * sizeof(png_bytep)));
    png_pixels = static_cast<unsigned char *>(Mem_Alloc(temp_pool, nullptr, height * rowbytes));
    for (png_uint_32 y = 0; y < height; ++y)
        png_rows[y] = png_pixels + y * rowbytes;
    png_api.read_image(png, png_rows);
    Mem_Free(png_rows);
    png_rows = nullptr;
    png_api.read_end(png, info);
    png_api.destroy_read_struct(&png, &info, nullptr);
    image_width = int(width);
    image_height = int(height);
    unsigned char *image = png_pixels;
    png_pixels = nullptr;
    if (bitdepth != 8) {
        Con_Printf("PNG_LoadImage : bad color depth\n");
        Mem_Free(image);
        return nullptr;
    }
    PNG_SwapRedBlue(image, std::size_t(width) * height);
    return image;
}

bool PNG_SaveImage(const char *filename, int width, int height, bool hasalpha, const unsigned char *data)
{
    if (!png_library) {
        Con_Printf("You need the libpng library to save PNG images\n");
        return false;
    }
    png_structp png = png_api.create_write_struct(PNG_VersionString(), nullptr, PNG_Error, PNG_Warning);
    if (!png)
        return false;
    png_infop info = png_api.create_info_struct(png);
    png_recovery = info ? png_extra.set_longjmp_fn(png, PNG_LongJump, sizeof(jmp_buf)) : nullptr;
    if (!png_recovery) {
        png_api.destroy_write_struct(&png, info ? &info : nullptr);
        return false;
    }
    if (setjmp(*png_recovery)) {
        png_api.destroy_write_struct(&png, &info);
        PNG_CloseWriteFile();
        return false;
    }
    png_writefile = FS_OpenRealFile(filename, "wb", true);
    if (!png_writefile) {
        png_api.destroy_write_struct(&png, &info);
        return false;
    }
    png_api.set_write_fn(png, nullptr, PNG_fWriteData, PNG_fFlush);
    png_api.set_compression_level(png, 1);
    png_api.set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8,
                     hasalpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_ADAM7,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_api.set_filter(png, 0, PNG_NO_FILTERS);
    png_api.write_info(png, info);
    png_api.set_packing(png);
    png_api.set_bgr(png);
    PNG_WriteRows(png, height, std::size_t(width) * (hasalpha ? 4 : 3), data);
    png_api.write_end(png, info);
    png_api.destroy_write_struct(&png, &info);
    PNG_CloseWriteFile();
    return true;
}
