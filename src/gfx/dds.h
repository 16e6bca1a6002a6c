// dds.h - DDS texture files: S3TC blocks (DXT1 to DXT5) or 32-bit B, G, R, A
// with their mip levels, read into a texture and written from one.
#pragma once
#include <cstddef>

struct cvar_t;
struct rtexture_t;
struct rtexturepool_t;

extern cvar_t r_texture_dds_load_alphamode;
extern cvar_t r_texture_dds_load_logfailure;
extern cvar_t r_texture_dds_swdecode;

// What the driver can store, which decides between blocks and decoding.
struct dds_support_t {
    bool s3tc = false;                     // compressed textures with S3TC
    bool srgb = false;                     // sRGB textures
    bool npot = false;                     // sides other than powers of two
};

// A DDS file made ready for upload.
struct dds_image_t {
    int textype = 0;                       // TEXTYPE_*
    int flags = 0;                         // the requested flags after the alpha and mipmap decisions
    int width = 0, height = 0;             // of the first level kept
    int levels = 0;                        // mip levels declared from the first kept on; 0 without TEXF_MIPMAP
    bool npotfallback = false;             // sides must be resampled to powers of two
    const unsigned char *data = nullptr;   // the first kept level, then the smaller ones
    std::size_t datasize = 0;              // bytes from data to the end of the pixel data
    std::size_t inputdatasize = 0;         // the file's size, or its size once blocks were halved
    unsigned char *decoded = nullptr;      // a temporary-pool block data points into, or null
    float average[4] = {};                 // red, green, blue, alpha of the first kept level, when asked
};

void DDS_Init();
// Checks the file (a block of the caller's, which may be rewritten in place)
// and takes the loader's decisions: the type, the alpha and mipmap flags, the
// levels picmip skips, software decoding and the sRGB end points, and with
// average the average colour (it reads every block of the level). False
// after the file's message, or silently when its blocks can be neither
// stored nor decoded.
bool DDS_Prepare(unsigned char *file, std::size_t filesize, const char *filename, bool srgb, int flags, int miplevel,
                 const dds_support_t &support, bool average, dds_image_t *out);
// The texture of a DDS file, or none; *hasalpharesult and avgcolor (red,
// green, blue, alpha) may be null. miplevel is a number of levels to skip.
rtexture_t *R_LoadTextureDDSFile(rtexturepool_t *rtexturepool, const char *filename, bool srgb, int flags,
                                 bool *hasalpharesult, float *avgcolor, int miplevel, bool optionaltexture);
// Writes the texture as read back from the device, with its mip levels: the
// bytes written, or -1 no texture, -2 no read-back on this device, -3 not
// compressed and skipuncompressed set, -4 no memory, -5 the write failed.
int R_SaveTextureDDSFile(rtexture_t *texture, const char *filename, bool skipuncompressed, bool hasalpha);
// Writes "dds/NAME.dds" of a texture just made, so a later load can take the
// compressed copy; uncompressed formats only when r_texture_dds_save is 2 or
// more. Nothing is written where the device cannot read its levels back.
void R_SaveTextureDDSCopy(rtexture_t *texture, const char *name, bool hasalpha);
