// r_shadow_attenuation.cpp - the attenuation function, its table and the
// attenuation textures of the fixed-function light modes.
#include "render/r_shadow_attenuation.h"

#include <cmath>
#include <vector>

#include "gfx/gl_textures.h"
#include "render/r_shadow.h"

double R_Shadow_Attenuation(double x, double linearscale, double dividebias)
{
    if (!(x < 1))
        return 0;
    const double a = (1 - x) * linearscale / (dividebias + x * x);
    // Written so that a quotient that is not a number gives 0.
    return a > 1 ? 1 : a > 0 ? a : 0;
}

unsigned char R_Shadow_AttenuationTexel(double x, double linearscale, double dividebias)
{
    const int v = int(R_Shadow_Attenuation(x, linearscale, dividebias) * 256);
    return static_cast<unsigned char>(v < 255 ? v : 255);
}

// Texel i's coordinate: its centre in steps of 1 / divisor, less the offset
// that centres the texture on the light.
static double R_Shadow_AttenuationCoordinate(int i, double divisor, double offset)
{
    return ((i + 0.5) / divisor - offset) * R_SHADOW_ATTENSCALE;
}

// One attenuation texture of the size given: every texel's four bytes are
// the intensity at its distance from the light; axes of size 1 add nothing.
static rtexture_t *R_Shadow_MakeAttenuationTexture(const char *name, int width, int height, int depth,
                                                   double divisor, double offset)
{
    const double linearscale = r_shadow.attenuation_linearscale, dividebias = r_shadow.attenuation_dividebias;
    std::vector<unsigned char> pixels(std::size_t(width) * height * depth * 4);
    unsigned char *out = pixels.data();
    for (int z = 0; z < depth; ++z) {
        const double dz = depth > 1 ? R_Shadow_AttenuationCoordinate(z, divisor, offset) : 0;
        for (int y = 0; y < height; ++y) {
            const double dy = height > 1 ? R_Shadow_AttenuationCoordinate(y, divisor, offset) : 0;
            for (int x = 0; x < width; ++x, out += 4) {
                const double dx = R_Shadow_AttenuationCoordinate(x, divisor, offset);
                out[0] = out[1] = out[2] = out[3] =
                    R_Shadow_AttenuationTexel(std::sqrt(dx * dx + dy * dy + dz * dz), linearscale, dividebias);
            }
        }
    }
    constexpr std::uint32_t flags = TEXF_ALPHA | TEXF_CLAMP | TEXF_LINEAR;
    return depth > 1 ? R_LoadTexture3D(r_shadow.texturepool, name, width, height, depth, pixels.data(), TEXTYPE_BGRA,
                                       flags, -1, nullptr)
                     : R_LoadTexture2D(r_shadow.texturepool, name, width, height, pixels.data(), TEXTYPE_BGRA, flags,
                                       -1, nullptr);
}

void R_Shadow_MakeAttenuation(bool with3d)
{
    const double linearscale = r_shadow.attenuation_linearscale, dividebias = r_shadow.attenuation_dividebias;
    for (int i = 0; i < R_SHADOW_ATTENTABLESIZE - 1; ++i)
        r_shadow.attenuation_table[i] =
            float(R_Shadow_Attenuation(R_Shadow_AttenuationCoordinate(i, 256, 0), linearscale, dividebias));
    r_shadow.attenuation_table[R_SHADOW_ATTENTABLESIZE - 1] = 0;
    r_shadow.attenuation1d_texture = R_Shadow_MakeAttenuationTexture("attenuation1d", 32, 1, 1, 32, 0);
    r_shadow.attenuation2d_texture = R_Shadow_MakeAttenuationTexture("attenuation2d", 64, 64, 1, 32, 1);
    r_shadow.attenuation3d_texture =
        with3d ? R_Shadow_MakeAttenuationTexture("attenuation3d", 32, 32, 32, 16, 1) : nullptr;
}
