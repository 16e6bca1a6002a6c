// r_lightmap.cpp - lightmap and deluxemap rebuilds of world surfaces.
#include "render/r_lightmap.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "client/client.h"
#include "core/zone.h"
#include "gfx/gl_textures.h"
#include "gfx/image_helpers.h"
#include "gfx/vid.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_entity.h"
#include "render/r_view.h"

namespace {

// Three accumulators per sample of the largest surface met so far. They are
// 64-bit: four styles at the top of their 16-bit range overflow 32-bit stain
// products and signed deluxe sums.
struct r_lightmap_scratch_t {
    // Reused for every rebuild and allocated from the client's long-term pool, so it must be
    // forgotten when that pool goes.
    std::int64_t *accumulators = nullptr;
    // Capacity in samples, not bytes: one sample takes three 64-bit sums, 24 bytes.
    int samples = 0;
};
constinit r_lightmap_scratch_t r_lightmap_scratch;

// Grows but does not shrink. The sums may be left over from the last use, so callers fill them
// first, and an earlier pointer dies when a larger surface arrives.
std::int64_t *R_Lightmap_Scratch(int samples)
{
    r_lightmap_scratch_t &s = r_lightmap_scratch;
    if (samples > s.samples) {
        if (s.accumulators)
            Mem_Free(s.accumulators);
        s.accumulators = static_cast<std::int64_t *>(
            Mem_Alloc(cls.long_term_pool, nullptr, std::size_t(samples) * 3 * sizeof(std::int64_t)));
        s.samples = samples;
    }
    return s.accumulators;
}

int R_Lightmap_StyleCount(const mod_lightmapinfo_t *info)
{
    int count = 0;
    // 255 ends the list: styles 0, 5, 255, 255 count as 2, and whatever follows the first 255 is
    // ignored.
    while (count < BSP_MAXLIGHTMAPS && info->styles[count] != 255)
        ++count;
    return count;
}

// Light samples times their style values, summed over the styles.
void R_Lightmap_AccumulateLight(const mod_lightmapinfo_t *info, int styles, int n, std::int64_t *acc)
{
    std::fill_n(acc, 3 * std::size_t(n), 0);
    if (!info->samples)
        return;
    const std::uint8_t *layer = info->samples;
    // Layers follow one another, n RGB triples for each style, so n has to match the size the
    // samples were stored with.
    for (int style = 0; style < styles; ++style, layer += 3 * std::size_t(n)) {
        const std::int64_t scale = r_refdef.scene.style_scale256[info->styles[style]];
        for (int i = 0; i < 3 * n; ++i)
            acc[i] += layer[i] * scale;
    }
}

// Sample i of the accumulators becomes blue, green, red, alpha 255 in place:
// the output of a sample never reaches past its own accumulators.
void R_Lightmap_StoreLight(const std::uint8_t *stains, int n, std::int64_t *acc)
{
    auto *out = reinterpret_cast<std::uint8_t *>(acc);
    for (int i = 0; i < n; ++i) {
        // All three sums are read before any byte is written, because the output of sample 0
        // overlaps its own sums.
        std::int64_t rgb[3];
        // A style value of 256 keeps the brightness: light 200 sums to 51200, and 51200 >> 8 is
        // 200. A stain byte adds 8 more bits of scale: with 128, 51200 * 128 >> 16 is 100.
        for (int c = 0; c < 3; ++c)
            rgb[c] = stains ? (stains[3 * i + c] * acc[3 * i + c]) >> 16 : acc[3 * i + c] >> 8;
        out[4 * i + 0] = std::uint8_t(std::min<std::int64_t>(255, rgb[2]));
        out[4 * i + 1] = std::uint8_t(std::min<std::int64_t>(255, rgb[1]));
        out[4 * i + 2] = std::uint8_t(std::min<std::int64_t>(255, rgb[0]));
        out[4 * i + 3] = 255;
    }
}

// Deluxe directions weighted by the brightness of their light samples.
void R_Lightmap_AccumulateDeluxe(const mod_lightmapinfo_t *info, int styles, int n, std::int64_t *acc)
{
    std::fill_n(acc, 3 * std::size_t(n), 0);
    if (!info->samples || !info->nmapsamples)
        return;
    const std::size_t layersize = 3 * std::size_t(n);
    for (int style = 0; style < styles; ++style) {
        const float scale = r_refdef.scene.style_scale256[info->styles[style]];
        const std::uint8_t *light = info->samples + style * layersize;
        const std::uint8_t *dir = info->nmapsamples + style * layersize;
        for (int i = 0; i < n; ++i) {
            const float r = light[3 * i], g = light[3 * i + 1], b = light[3 * i + 2];
            // Brighter samples and styles pull the mean direction harder. A direction byte has its
            // zero at 128, so 255 counts as +127 and 0 as -128.
            const auto w = std::int64_t(std::sqrt(r * r + g * g + b * b) * scale);
            for (int c = 0; c < 3; ++c)
                acc[3 * i + c] += w * (dir[3 * i + c] - 128);
        }
    }
}

// Maps -1..1 to a byte: 0 gives 128, -1 gives 0, and 1 gives 256, which the clamp brings down to
// 255.
std::uint8_t R_Lightmap_DeluxeByte(float component, float k)
{
    const float v = component * k * 128 + 128;
    return std::uint8_t(std::clamp(int(v), 0, 255));
}

// Each summed direction normalised into red x, green y, blue z, alpha 255
// (BGRA bytes, like the lightmap).
void R_Lightmap_StoreDeluxe(int n, std::int64_t *acc)
{
    auto *out = reinterpret_cast<std::uint8_t *>(acc);
    for (int i = 0; i < n; ++i) {
        const float x = float(acc[3 * i]), y = float(acc[3 * i + 1]), z = float(acc[3 * i + 2]);
        const float length = std::sqrt(x * x + y * y + z * z);
        // An unlit sample has a sum of length 0; k = 0 then stores 128 in all three colour bytes
        // instead of dividing by zero.
        const float k = length != 0 ? 1 / length : 0;
        out[4 * i + 0] = R_Lightmap_DeluxeByte(z, k);
        out[4 * i + 1] = R_Lightmap_DeluxeByte(y, k);
        out[4 * i + 2] = R_Lightmap_DeluxeByte(x, k);
        out[4 * i + 3] = 255;
    }
}

void R_Lightmap_Upload(rtexture_t *texture, const mod_lightmapinfo_t *info, int smax, int tmax,
                       const std::int64_t *pixels)
{
    if (texture)
        R_UpdateTexture(texture, reinterpret_cast<const unsigned char *>(pixels), info->lightmaporigin[0],
                        info->lightmaporigin[1], 0, smax, tmax, 1);
}

}  // namespace

void R_Lightmap_RebuildSurface(const render_entity_t *ent, const model_surface_t *surface)
{
    model_t *model = ent->model;
    const mod_lightmapinfo_t *info = surface->lightmapinfo;
    // One sample per 16 units of extent plus the closing one: 240 gives 16 samples, 0 gives 1.
    const int smax = (info->extents[0] >> 4) + 1, tmax = (info->extents[1] >> 4) + 1;
    const int n = smax * tmax;
    r_refdef.counters[R_COUNTER_LIGHTMAPUPDATES] += 1;
    r_refdef.counters[R_COUNTER_LIGHTMAPUPDATEPIXELS] += n;
    std::int64_t *acc = R_Lightmap_Scratch(n);
    // The index is the surface's offset from data_surfaces, so the surface has to belong to this
    // entity's model.
    model->brush.lightmapupdateflags[surface - model->data_surfaces] = 0;

    const int styles = R_Lightmap_StyleCount(info);
    // Without light data every sum is 0x8000, which >> 8 turns into 128, an even half brightness
    // before stains.
    if (R_View_WorldHasLightData(model))
        R_Lightmap_AccumulateLight(info, styles, n, acc);
    else
        std::fill_n(acc, 3 * std::size_t(n), 0x8000);
    R_Lightmap_StoreLight(info->stainsamples, n, acc);
    if (vid_sRGB.integer && vid_sRGB_fallback.integer && !vid.sRGB3D) {
        auto *pixels = reinterpret_cast<unsigned char *>(acc);
        Image_LightmapToSRGB(pixels, pixels, n);
    }
    R_Lightmap_Upload(surface->lightmaptexture, info, smax, tmax, acc);

    if (surface->deluxemaptexture == r_texture_blanknormalmap)
        return;
    // The deluxe pass overwrites the same buffer, so it has to come after the lightmap's upload.
    R_Lightmap_AccumulateDeluxe(info, styles, n, acc);
    R_Lightmap_StoreDeluxe(n, acc);
    R_Lightmap_Upload(surface->deluxemaptexture, info, smax, tmax, acc);
}

void R_Lightmap_ForgetScratch()
{
    // Drops the pointer without freeing it; the capacity of 0 makes the next rebuild allocate
    // afresh.
    r_lightmap_scratch = {};
}
