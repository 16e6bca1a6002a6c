// r_fog.cpp - the height fog: per-view validation, the mask table and its
// attenuation texture, the height table and texture, the fog at a point.
#include "render/r_fog.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/com_game.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/zone.h"
#include "gfx/gl_textures.h"
#include "gfx/image.h"
#include "gfx/vid.h"
#include "render/gl_rmain.h"
#include "render/r_main_cvars.h"
#include "render/r_surfstate.h"

// Once per view R_Fog_UpdateFrame turns the parameters in r_fog into the derived values in
// r_fogstate: edition variables first, then validation, the range, the height texture, the mask
// table and the fog plane. The order matters, since the range divides by values that validation
// has bounded and the mask table is spread over that range. The mask table and the height image
// are kept between views and compared with the inputs recorded at their last build.
// R_FogFactorAtPoint later reads the mask table on the CPU, with the plane and scale taken from
// r_surface.
constinit r_fog_t &r_fog = r_refdef.fog;
constinit r_fogstate_t &r_fogstate = r_refdef.fogstate;

namespace {

constexpr std::uint32_t R_FOG_HEIGHTTEXTUREFLAGS = TEXF_ALPHA | TEXF_CLAMP;
constexpr std::uint32_t R_FOG_ATTENUATIONFLAGS = TEXF_CLAMP | TEXF_LINEAR | TEXF_KEEP;

bool R_Fog_EditionVariables()
{
    return game_edition_table[game_edition].fogvariables != 0;
}

// The edition's gl_fog variables force the fog while gl_fogenable is on,
// and take it away once when it goes off.
void R_Fog_ApplyEditionVariables()
{
    if (!R_Fog_EditionVariables())
        return;
    // This runs every view, so while gl_fogenable is on the variables overwrite whatever else was
    // stored in r_fog.
    if (gl_fogenable.integer) {
        r_fogstate.editionswitch = 1;
        r_fog.density = gl_fogdensity.value;
        r_fog.red = gl_fogred.value;
        r_fog.green = gl_foggreen.value;
        r_fog.blue = gl_fogblue.value;
        r_fog.alpha = 1;
        r_fog.start = 0;
        r_fog.end = gl_skyclip.value;
        r_fog.height = 1073741824;
        r_fog.fadedepth = 128;
    } else if (r_fogstate.editionswitch) {
        // Dropping the flag makes the clearing below happen once; fog set by other means
        // afterwards then survives with gl_fogenable off.
        r_fogstate.editionswitch = 0;
        // The zero end does not last: R_Fog_Validate runs next and raises it to 0.01.
        r_fog.density = r_fog.red = r_fog.green = r_fog.blue = r_fog.alpha = r_fog.start = r_fog.end = 0;
        r_fog.height = 1073741824;
        r_fog.fadedepth = 128;
    }
}

// 0..1, NaN giving 0: the values come from commands and map keys.
template <typename T>
T R_Fog_Unit(T value)
{
    // The comparison has to come first to catch NaN, because std::min(NaN, 1) returns the NaN.
    return value > 0 ? std::min(value, T(1)) : T(0);
}

// A NaN fails every test below and takes the safe side: no density, no
// alpha, start 0, the least end.
void R_Fog_Validate()
{
    // Density is compared with 0 to decide whether there is fog, and NaN != 0 is true, so a NaN
    // left here would switch the fog on.
    if (std::isnan(r_fog.density))
        r_fog.density = 0;
    r_fog.alpha = R_Fog_Unit(r_fog.alpha);
    if (!(r_fog.start > 0))
        r_fog.start = 0;
    // The end caps the range in R_Fog_ComputeRange; with start and end both 0 the gap leaves 0.01
    // there instead of a zero divisor.
    if (!(r_fog.end >= r_fog.start + 0.01f))
        r_fog.end = r_fog.start + 0.01f;
}

void R_Fog_ComputeRange()
{
    const double density = r_fog.density;
    // This is the distance at which the mask table may stop. With density 0.5, start 0 and
    // r_fog_exp2 off it is 4096, where the factor has fallen to exp(-8.192), about 0.0003.
    const double r = r_fog_exp2.integer ? 32 / (density * density) + r_fog.start : 2048 / density + r_fog.start;
    const float range = r_fog.start > r ? r_fog.start : float(std::min<double>(r, r_fog.end));
    r_fogstate.range = range;
    r_fogstate.range_recip = 1 / range;
    // Turns a distance into a table index: a range of 4096 gives 1024 / 4096 = 0.25 entries per
    // unit.
    r_fogstate.masktable_multiplier = FOGMASKTABLEWIDTH / range;
}

void R_Fog_FreeHeightTexture()
{
    if (r_fogstate.heighttexture_row)
        Mem_Free(r_fogstate.heighttexture_row);
    if (r_fogstate.heighttable)
        Mem_Free(r_fogstate.heighttable);
    r_fogstate.heighttexture_row = r_fogstate.heighttable = nullptr;
    if (r_texture_fogheighttexture)
        R_FreeTexture(r_texture_fogheighttexture);
    r_texture_fogheighttexture = nullptr;
    // Size 0 marks the absence of an image and makes heighttexture_scale 0 in R_Fog_UpdateFrame.
    r_fogstate.heighttexture_size = 0;
}

// A gradient image wider than the largest 2D texture counts as none: its
// table could not be uploaded, and a huge width would overflow its size.
void R_Fog_LoadHeightTexture()
{
    if (!std::strcmp(r_fog.heighttexturename, r_fogstate.heighttexture_loadedname))
        return;
    // The name is recorded before the load, so an image that cannot be loaded is tried once and
    // not again for every view.
    Str_SNPrintf(r_fogstate.heighttexture_loadedname, sizeof(r_fogstate.heighttexture_loadedname), "%s",
                 r_fog.heighttexturename);
    // An empty name loads nothing but still reaches the free below, which is how clearing the name
    // removes the old texture.
    unsigned char *pixels =
        r_fog.heighttexturename[0] ? loadimagepixelsrgba(r_fog.heighttexturename, true, false, false, nullptr)
                                   : nullptr;
    R_Fog_FreeHeightTexture();
    if (!pixels)
        return;
    const int size = image_width;
    if (size <= 0 || size > vid.maxtexturesize_2d || image_height <= 0) {
        Mem_Free(pixels);
        return;
    }
    // 64-bit sizes are needed: a width of 32768 makes a table of 4294967296 bytes, beyond 32 bits.
    const std::int64_t rowbytes = std::int64_t(size) * 4;
    const std::int64_t tablebytes = rowbytes * size;
    r_fogstate.heighttexture_row = static_cast<unsigned char *>(Mem_Alloc(r_main_mempool, nullptr, rowbytes));
    std::memcpy(r_fogstate.heighttexture_row, pixels, std::size_t(rowbytes));
    Mem_Free(pixels);
    r_fogstate.heighttable = static_cast<unsigned char *>(Mem_Alloc(r_main_mempool, nullptr, std::size_t(tablebytes)));
    R_Fog_BuildHeightTable(r_fogstate.heighttexture_row, size, r_fogstate.heighttable);
    r_fogstate.heighttexture_size = size;
    r_texture_fogheighttexture = R_LoadTexture2D(r_main_texturepool, "fogheighttable", size, size,
                                                 r_fogstate.heighttable, TEXTYPE_BGRA, R_FOG_HEIGHTTEXTUREFLAGS, -1,
                                                 nullptr);
}

void R_Fog_UploadAttenuation()
{
    unsigned char pixels[FOGATTENUATIONWIDTH * 4];
    for (int k = 0; k < FOGATTENUATIONWIDTH; ++k) {
        // Picks 256 samples that include both ends of the table: k = 0 reads entry 0, 128 reads
        // 513 and 255 reads 1023. The product is truncated, so a mask of 0.5 becomes 127.
        const int value = int(r_fogstate.masktable[k * (FOGMASKTABLEWIDTH - 1) / (FOGATTENUATIONWIDTH - 1)] * 255);
        pixels[k * 4 + 0] = pixels[k * 4 + 1] = pixels[k * 4 + 2] = static_cast<unsigned char>(value);
        pixels[k * 4 + 3] = 255;
    }
    // The size is fixed, so an existing texture can be refilled in place.
    if (r_texture_fogattenuation)
        R_UpdateTexture(r_texture_fogattenuation, pixels, 0, 0, 0, FOGATTENUATIONWIDTH, 1, 1);
    else
        r_texture_fogattenuation = R_LoadTexture2D(r_main_texturepool, "fogattenuation", FOGATTENUATIONWIDTH, 1,
                                                   pixels, TEXTYPE_BGRA, R_FOG_ATTENUATIONFLAGS, -1, nullptr);
}

void R_Fog_BuildMaskTable()
{
    // Exact float comparison is intended, as any difference calls for a rebuild. A recorded
    // density of 0 never matches, because this is reached with a nonzero density.
    if (r_fogstate.masktable_start == r_fog.start && r_fogstate.masktable_alpha == r_fog.alpha &&
        r_fogstate.masktable_range == r_fogstate.range && r_fogstate.masktable_density == r_fog.density)
        return;
    r_fogstate.masktable_start = r_fog.start;
    r_fogstate.masktable_alpha = r_fog.alpha;
    r_fogstate.masktable_range = r_fogstate.range;
    r_fogstate.masktable_density = r_fog.density;
    const double density = r_fog.density;
    const bool exp2 = r_fog_exp2.integer != 0;
    for (int i = 0; i < FOGMASKTABLEWIDTH; ++i) {
        // Distance past the fog start for this entry; entries before the start come out negative,
        // are clamped to 0 and stay unfogged.
        const double distance = double(i) * r_fogstate.range / FOGMASKTABLEWIDTH - r_fog.start;
        const double d = std::max(0.0, distance);
        const double f = exp2 ? std::exp(-density * density * 0.0001 * d * d) : std::exp(-density * 0.004 * d);
        // Alpha bounds the effect, the mask never going below 1 - alpha. With density 0.5, range
        // 4096, start 0 and alpha 0.8, entry 512 stands for 2048 units: f is about 0.017 and the
        // mask about 0.21.
        const double value = 1 - r_fog.alpha * (1 - f);
        r_fogstate.masktable[i] = float(R_Fog_Unit(value));
        if (developer_extra.integer)
            Con_DevPrintf("%f : %f = %f\n", distance, f, value);
    }
    R_Fog_UploadAttenuation();
}

void R_Fog_SetPlane()
{
    r_fogstate.plane[0] = 0;
    r_fogstate.plane[1] = 0;
    r_fogstate.plane[2] = 1;
    // With this normal the plane equation reduces to z - height, a point's signed height over the
    // fog top.
    r_fogstate.plane[3] = -r_fog.height;
    r_fogstate.plane_viewdist = r_refdef.view.eye[2] - r_fog.height;
    r_fogstate.view_above = r_fogstate.plane_viewdist >= 0;
    // Negative because it is multiplied by depths below the top, which are negative too. At fade
    // depth 128 it is -0.00390625, so for an eye above the top the fog reaches full strength at
    // points 256 below it.
    r_fogstate.height_fade = -0.5f / std::max(0.125f, r_fog.fadedepth);
    const float colour[3] = {r_fog.red, r_fog.green, r_fog.blue};
    for (int i = 0; i < 3; ++i)
        r_fogstate.color[i] = R_Fog_Unit(colour[i] * r_refdef.view.brightness);
}

} // namespace

void R_Fog_ResetState()
{
    if (R_Fog_EditionVariables()) {
        // With the switch off, the next update cannot refill the fog from these variables.
        Cvar_Set("gl_fogenable", "0");
        Cvar_Set("gl_fogdensity", "0.2");
        Cvar_Set("gl_fogred", "0.3");
        Cvar_Set("gl_foggreen", "0.3");
        Cvar_Set("gl_fogblue", "0.3");
    }
    r_fog = {};
}

void R_Fog_ForgetCache()
{
    // A zero density forces the next fogged view to rebuild the mask table, and the empty name
    // forces a reload of any named image.
    r_fogstate.masktable_density = 0;
    r_fogstate.heighttexture_loadedname[0] = 0;
    for (unsigned char **block : {&r_fogstate.heighttexture_row, &r_fogstate.heighttable}) {
        if (*block)
            Mem_Free(*block);
        *block = nullptr;
    }
    r_fogstate.heighttexture_size = 0;
    // The handles are dropped without R_FreeTexture, unlike in R_Fog_FreeHeightTexture, so this
    // suits a moment when the textures are already gone.
    r_texture_fogattenuation = r_texture_fogheighttexture = nullptr;
}

void R_Fog_BuildHeightTable(const unsigned char *row, int size, unsigned char *out)
{
    // Running sums per channel make each average one subtraction.
    std::uint32_t *sums = static_cast<std::uint32_t *>(
        Mem_Alloc(temp_pool, nullptr, (std::size_t(size) + 1) * 4 * sizeof(std::uint32_t)));
    // Entry k + 1 holds the total of pixels 0..k, counting on entry 0 being zero in the fresh
    // block.
    for (int k = 0; k < size; ++k)
        for (int c = 0; c < 4; ++c)
            sums[(k + 1) * 4 + c] = sums[k * 4 + c] + row[k * 4 + c];
    for (int i = 0; i < size; ++i) {
        for (int j = 0; j < size; ++j) {
            // Ordering the pair makes the table symmetric. For channel values 10, 20, 40 the sums
            // are 0, 10, 30, 70, so texels (1, 2) and (2, 1) both get (70 - 10) / 2 = 30.
            const int lo = std::min(i, j);
            const int hi = std::max(i, j);
            const std::uint32_t count = std::uint32_t(hi - lo + 1);
            unsigned char *texel = out + (std::size_t(i) * std::size_t(size) + std::size_t(j)) * 4;
            for (int c = 0; c < 4; ++c)
                texel[c] = static_cast<unsigned char>((sums[(hi + 1) * 4 + c] - sums[lo * 4 + c]) / count);
        }
    }
    Mem_Free(sums);
}

void R_Fog_UpdateFrame()
{
    R_Fog_ApplyEditionVariables();
    R_Fog_Validate();
    r_fogstate.enabled = r_fog.density != 0 && r_drawfog.integer != 0;
    if (r_fogstate.enabled) {
        R_Fog_ComputeRange();
        R_Fog_LoadHeightTexture();
        R_Fog_BuildMaskTable();
        r_fogstate.fadedepth_recip = 1 / std::max(0.125f, r_fog.fadedepth);
        r_fogstate.heighttexture_scale = float(r_fogstate.heighttexture_size) * r_fogstate.fadedepth_recip;
    }
    // Plane and colour follow the density alone, so they are kept current even while r_drawfog is
    // off.
    if (r_fog.density != 0)
        R_Fog_SetPlane();
}

float R_FogFactorAtPoint(const float *point)
{
    // The point, plane and eye must share the current surface's space, so r_surface has to be set
    // up before the call.
    const float *plane = r_surface.fog_plane;
    const float dist = plane[0] * point[0] + plane[1] * point[1] + plane[2] * point[2] + plane[3];
    const float fraction = R_Fog_HeightFraction(dist, r_surface.fog_plane_view_dist, r_surface.fog_height_fade,
                                                r_fogstate.view_above != 0);
    const float *eye = r_surface.local_vieworigin;
    const float dx = point[0] - eye[0], dy = point[1] - eye[1], dz = point[2] - eye[2];
    const float fogged = std::sqrt(dx * dx + dy * dy + dz * dz) * fraction;
    const float index = r_surface.fog_masktable_multiplier * fogged;
    // NaN fails both comparisons and reads entry 0.
    const int i = index > 0 ? (index < FOGMASKTABLEWIDTH - 1 ? int(index) : FOGMASKTABLEWIDTH - 1) : 0;
    // Whether fog is enabled is not tested here; the entry comes from the last table build.
    return r_fogstate.masktable[i];
}
