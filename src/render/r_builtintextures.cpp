// r_builtintextures.cpp - the renderer's built-in textures.
#include "render/r_builtintextures.h"

#include <cmath>

#include "core/zone.h"
#include "gfx/gl_textures.h"
#include "gfx/vid.h"
#include "render/gl_rmain.h"
#include "render/r_skinframe.h"

namespace {

// Fills a handful of small fixed textures in memory and uploads them to the main texture pool,
// leaving their handles in the renderer's globals. R_BuiltinTextures_Make builds them, taking the
// texels of the normalization cube from R_BuiltinTextures_NormalCubeTexel.
// R_BuiltinTextures_Forget only clears handles, among them fog and gamma textures that are not
// made here.
constexpr int R_NORMALCUBE_SIZE = 64;

rtexture_t *R_BuiltinTextures_Solid(const char *name, unsigned char b, unsigned char g, unsigned char r)
{
    const unsigned char pixel[4] = {b, g, r, 255};
    return R_LoadTexture2D(r_main_texturepool, name, 1, 1, pixel, TEXTYPE_BGRA, TEXF_KEEP, -1, nullptr);
}

rtexture_t *R_BuiltinTextures_Checker()
{
    unsigned char pixels[16 * 16 * 4];
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            unsigned char *p = pixels + (y * 16 + x) * 4;
            // Opposite quarters match: texel (3, 3) gets 64 and texel (12, 3) gets 128.
            p[0] = p[1] = p[2] = (y < 8) != (x < 8) ? 128 : 64;
            p[3] = 255;
        }
    return R_LoadTexture2D(r_main_texturepool, "notexture", 16, 16, pixels, TEXTYPE_BGRA, TEXF_KEEP | TEXF_MIPMAP, -1,
                           nullptr);
}

void R_BuiltinTextures_MakeCubes()
{
    unsigned char white[6 * 4];
    for (unsigned char &c : white)
        c = 255;
    r_texture_whitecube =
        R_LoadTextureCubeMap(r_main_texturepool, "whitecube", 1, white, TEXTYPE_BGRA, TEXF_KEEP | TEXF_CLAMP, -1,
                             nullptr);
    constexpr std::size_t facebytes = R_NORMALCUBE_SIZE * R_NORMALCUBE_SIZE * 4;
    // The six faces lie one after another, 16384 bytes each, 98304 in all.
    auto *pixels = static_cast<unsigned char *>(Mem_Alloc(temp_pool, nullptr, 6 * facebytes));
    for (int face = 0; face < 6; ++face)
        for (int y = 0; y < R_NORMALCUBE_SIZE; ++y)
            for (int x = 0; x < R_NORMALCUBE_SIZE; ++x)
                R_BuiltinTextures_NormalCubeTexel(face, x, y,
                                                  pixels + face * facebytes + (y * R_NORMALCUBE_SIZE + x) * 4);
    r_texture_normalizationcube = R_LoadTextureCubeMap(r_main_texturepool, "normalcube", R_NORMALCUBE_SIZE, pixels,
                                                       TEXTYPE_BGRA, TEXF_KEEP | TEXF_CLAMP, -1, nullptr);
    Mem_Free(pixels);
}

}  // namespace

void R_BuiltinTextures_NormalCubeTexel(int face, int x, int y, unsigned char out[4])
{
    // Samples at texel centres, so column 0 gives -0.984375 and column 63 gives 0.984375. The 32
    // is half of R_NORMALCUBE_SIZE and must change with it.
    const float s = (float(x) + 0.5f) / 32.0f - 1.0f;
    const float t = (float(y) + 0.5f) / 32.0f - 1.0f;
    // The device's cube-map face orientation.
    const float directions[6][3] = {{1, -t, -s}, {-1, -t, s}, {s, 1, t}, {s, -1, -t}, {s, -t, 1}, {-s, -t, -1}};
    const float *d = directions[face];
    // One component is always 1 or -1, so the length is at least 1 and the division below is never
    // by zero.
    const float length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // A unit component of -1 becomes 1, 0 becomes 128 and 1 becomes 255, so the result fits a
    // byte.
    for (int c = 0; c < 3; ++c)                // R, G, B from x, y, z into B, G, R order
        out[2 - c] = static_cast<unsigned char>(128.0f + 127.0f * d[c] / length);
    out[3] = 255;
}

void R_BuiltinTextures_Make()
{
    // In B, G, R order this is the normal (0, 0, 1) in the same encoding as the cube: a flat
    // surface.
    r_texture_blanknormalmap = R_BuiltinTextures_Solid("blankbump", 255, 128, 128);
    r_texture_white = R_BuiltinTextures_Solid("blankwhite", 255, 255, 255);
    r_texture_grey128 = R_BuiltinTextures_Solid("blankgrey128", 128, 128, 128);
    r_texture_black = R_BuiltinTextures_Solid("blankblack", 0, 0, 0);
    r_texture_notexture = R_BuiltinTextures_Checker();
    // Without cube maps the two cube handles are not touched, so they stay null after a Forget.
    if (vid.support.arb_texture_cube_map)
        R_BuiltinTextures_MakeCubes();
}

void R_BuiltinTextures_Forget()
{
    // A handle of the pool left out of this list would go on pointing at a texture that went with
    // the pool.
    for (rtexture_t **handle : {&r_texture_blanknormalmap, &r_texture_white, &r_texture_grey128, &r_texture_black,
                                &r_texture_notexture, &r_texture_whitecube, &r_texture_normalizationcube,
                                &r_texture_fogattenuation, &r_texture_fogheighttexture, &r_texture_gammaramps})
        *handle = nullptr;
    R_CubeMaps_Clear();
}
