// r_skinframe_files.cpp - skin frames from image files: the base image and
// its suffix maps, through the DDS cache when the renderer's start asked for it.
#include <cstring>
#include <string>

#include "core/common_text.h"
#include "core/console.h"
#include "core/host.h"
#include "core/zone.h"
#include "gfx/dds.h"
#include "gfx/gl_textures.h"
#include "gfx/image.h"
#include "gfx/vid.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_shadow_cvars.h"
#include "render/r_skinframe.h"
#include "render/r_skinframe_internal.h"

namespace {

// The flags with the compress bit kept only when compression and its kind are on.
int CompressedOnlyIf(int flags, const cvar_t &kind)
{
    return gl_texturecompression.integer && kind.integer ? flags : flags & ~int(TEXF_COMPRESS);
}

// The texture type for colour images. Normal maps do not use it: they hold directions, not
// colours, and must not go through sRGB conversion.
int ColourType()
{
    return vid.sRGB3D ? TEXTYPE_SRGB_BGRA : TEXTYPE_BGRA;
}

// Builds on the frame's key, which has no image extension, so "wall" and "_glow" give "wall_glow".
std::string Suffixed(const skin_frame_t *frame, const char *suffix)
{
    return std::string(frame->name) + suffix;
}

// Reads from the DDS cache: a frame "wall" with the suffix "_norm" becomes "dds/wall_norm.dds".
// Only the base texture's caller asks for the alpha and average colour results.
rtexture_t *LoadDDS(const skin_frame_t *frame, const char *suffix, bool srgb, int flags, int miplevel,
                    bool optional, bool *hasalpha = nullptr, float *average = nullptr)
{
    const std::string path = "dds/" + Suffixed(frame, suffix) + ".dds";
    return R_LoadTextureDDSFile(r_main_texturepool, path.c_str(), srgb, flags, hasalpha, average, miplevel,
                                optional);
}

// Does nothing for a null texture, so callers may pass the result of a failed or skipped load
// without testing it.
void SaveDDS(rtexture_t *texture, const skin_frame_t *frame, const char *suffix, bool hasalpha)
{
    if (texture && r_loadswitches.savedds)
        R_SaveTextureDDSCopy(texture, Suffixed(frame, suffix).c_str(), hasalpha);
}

// The pixels of NAME+suffix at the frame's first mip level, or none.
unsigned char *LoadSuffixPixels(const skin_frame_t *frame, const char *suffix, int m0, int *miplevel)
{
    *miplevel = m0;
    // The mip level goes in by address and starts at m0. Callers must hand the value it holds
    // after this call to the texture upload, together with image_width and image_height.
    return loadimagepixelsrgba(Suffixed(frame, suffix).c_str(), false, false, false, miplevel);
}

// One suffix map from the first of the suffixes that loads, as the texture
// NAME+texturesuffix, written to the DDS cache as NAME+ddssuffix.
struct suffix_map_t {
    // A pointer to member, so that one table and one loop can fill different slots of the frame.
    rtexture_t *skin_frame_t::*slot;
    // Tried in order; a null ends the list early when there are fewer than four.
    const char *suffixes[4];
    const char *texturesuffix;
    const char *ddssuffix;
    int textype;
    int extraflags;
    // The setting for this kind of map, which CompressedOnlyIf needs besides the general
    // compression setting.
    const cvar_t *compression;
    bool ddsalpha;
};

// Stops at the first suffix whose image loads. The texture and the DDS copy get the table's names,
// not the suffix found: for glow, an image "wall_luma" becomes the texture "wall_glow".
rtexture_t *LoadSuffixMap(const skin_frame_t *frame, const suffix_map_t &map, int f, int m0)
{
    for (const char *suffix : map.suffixes) {
        if (!suffix)
            break;
        int miplevel;
        unsigned char *pixels = LoadSuffixPixels(frame, suffix, m0, &miplevel);
        if (!pixels)
            continue;
        // image_width and image_height describe the most recent image load, so they must be used
        // before another image is loaded.
        rtexture_t *texture = R_LoadTexture2D(r_main_texturepool, Suffixed(frame, map.texturesuffix).c_str(),
                                              image_width, image_height, pixels, map.textype,
                                              CompressedOnlyIf(f | map.extraflags, *map.compression), miplevel,
                                              nullptr);
        Mem_Free(pixels);
        SaveDDS(texture, frame, map.ddssuffix, map.ddsalpha);
        return texture;
    }
    return nullptr;
}

// The normal map: "_norm" as is, else a "_bump" height map, else the base's heights.
rtexture_t *LoadNormalMap(const skin_frame_t *frame, const unsigned char *basepixels, int basewidth,
                          int baseheight, int f, int m0)
{
    const int flags = CompressedOnlyIf(R_SkinFrame_NormalMapFlags(f), gl_texturecompression_normal);
    const std::string name = Suffixed(frame, "_nmap");
    int miplevel;
    rtexture_t *texture = nullptr;
    // The three sources are tried in order of preference, and each later one is reached only if
    // those before it gave no pixels. A bump scale of 0 or less switches its height source off.
    if (unsigned char *pixels = LoadSuffixPixels(frame, "_norm", m0, &miplevel)) {
        texture = R_LoadTexture2D(r_main_texturepool, name.c_str(), image_width, image_height, pixels, TEXTYPE_BGRA,
                                  flags, miplevel, nullptr);
        Mem_Free(pixels);
    } else if (unsigned char *heights = r_shadow_bumpscale_bumpmap.value > 0
                                            ? LoadSuffixPixels(frame, "_bump", m0, &miplevel)
                                            : nullptr) {
        texture = R_SkinFrame_NormalMapFromHeight(frame, heights, image_width, image_height,
                                                  r_shadow_bumpscale_bumpmap.value, flags, miplevel);
        Mem_Free(heights);
    } else if (r_shadow_bumpscale_basetexture.value > 0 && basepixels) {
        // Reached without base pixels when the base came from the DDS cache; the frame then gets
        // no normal map from this source.
        texture = R_SkinFrame_NormalMapFromHeight(frame, basepixels, basewidth, baseheight,
                                                  r_shadow_bumpscale_basetexture.value, flags, m0);
    }
    // Saved as "_norm", the suffix LoadDDSSuffixMaps reads, although the texture itself is named
    // "_nmap".
    SaveDDS(texture, frame, "_norm", true);
    return texture;
}

// Assigns its slots without looking at what they hold, so it must run after R_SkinFrame_ClearSlots
// and before LoadImageSuffixMaps, which fills only the slots still empty.
void LoadDDSSuffixMaps(skin_frame_t *frame, int f, int m0)
{
    if (r_loadswitches.loadnormalmap)
        frame->normalmap_texture = LoadDDS(frame, "_norm", false, R_SkinFrame_NormalMapFlags(f), m0, true);
    const bool srgb = vid.sRGB3D;
    frame->glow_texture = LoadDDS(frame, "_glow", srgb, f, m0, true);
    if (r_loadswitches.loadgloss)
        frame->gloss_texture = LoadDDS(frame, "_gloss", srgb, f, m0, true);
    frame->pants_texture = LoadDDS(frame, "_pants", srgb, f, m0, true);
    frame->shirt_texture = LoadDDS(frame, "_shirt", srgb, f, m0, true);
    frame->reflect_texture = LoadDDS(frame, "_reflect", srgb, f, m0, true);
}

void LoadImageSuffixMaps(skin_frame_t *frame, const unsigned char *basepixels, int basewidth, int baseheight, int f,
                         int m0)
{
    // The normal map is handled apart from the table because it can also be computed from heights.
    if (r_loadswitches.loadnormalmap && !frame->normalmap_texture)
        frame->normalmap_texture = LoadNormalMap(frame, basepixels, basewidth, baseheight, f, m0);
    const int colour = ColourType();
    // Suffixes left out of a row are null, which ends the search in LoadSuffixMap; the glow row
    // uses all four places.
    const suffix_map_t maps[] = {
        {&skin_frame_t::glow_texture, {"_glow", ".blend", "_blend", "_luma"}, "_glow", "_glow", colour, 0,
         &gl_texturecompression_glow, true},
        {&skin_frame_t::gloss_texture, {"_gloss"}, "_gloss", "_gloss", colour, int(TEXF_ALPHA),
         &gl_texturecompression_gloss, true},
        {&skin_frame_t::pants_texture, {"_pants"}, "_pants", "_pants", colour, 0, &gl_texturecompression_color,
         false},
        {&skin_frame_t::shirt_texture, {"_shirt"}, "_shirt", "_shirt", colour, 0, &gl_texturecompression_color,
         false},
        {&skin_frame_t::reflect_texture, {"_reflect"}, "_reflect", "_reflect", colour, 0,
         &gl_texturecompression_reflectmask, true},
    };
    for (const suffix_map_t &map : maps) {
        if (map.slot == &skin_frame_t::gloss_texture && !r_loadswitches.loadgloss)
            continue;
        // A slot already filled from the DDS cache is kept, so image files only fill the gaps.
        if (!(frame->*map.slot))
            frame->*map.slot = LoadSuffixMap(frame, map, f, m0);
    }
}

// The base texture, fog mask and facts of the frame from decoded pixels.
void LoadBaseFromPixels(skin_frame_t *frame, const unsigned char *pixels, int width, int height, int flags, int f,
                        int miplevel)
{
    // A count of pixels, not bytes: 64x32 gives 2048 pixels, held in 8192 bytes of BGRA.
    const std::size_t count = std::size_t(std::uint64_t(width) * std::uint64_t(height));
    const int colourflags = CompressedOnlyIf(f, gl_texturecompression_color);
    frame->base_texture = R_LoadTexture2D(r_main_texturepool, frame->name, width, height, pixels, ColourType(),
                                          colourflags, miplevel, nullptr);
    // Without the alpha flag the pixels are not scanned and has_alpha stays at the 0 set by
    // R_SkinFrame_ClearSlots. With it, the fog mask is still made only if a transparent pixel is
    // found.
    if (flags & TEXF_ALPHA) {
        frame->has_alpha = R_SkinFrame_AnyTransparent(pixels, count);
        if (r_loadswitches.loadfog && frame->has_alpha)
            frame->fogmask_texture = R_SkinFrame_FogMask(frame, "_mask", pixels, width, height, colourflags, miplevel);
    }
    R_SkinFrame_AverageBGRA(frame, pixels, count);
    SaveDDS(frame->base_texture, frame, "", frame->has_alpha);
    SaveDDS(frame->fogmask_texture, frame, "_mask", true);
}

} // namespace

// Looks for a cached frame, then for a base in the DDS cache, then for an image file. Only when a
// base is found is a new frame added and the suffix maps loaded, so an unknown name leaves no new
// frame behind.
skin_frame_t *R_SkinFrame_LoadFromImageFiles(const char *name, int texture_flags, bool complain)
{
    if (!R_SkinFrame_StoreReady())
        return nullptr;
    const int m0 = R_PicmipForFlags(std::uint32_t(texture_flags));
    skin_frame_t *frame = R_SkinFrame_FindOrCreate(name, texture_flags, 0, 0, 0, false);
    // The base texture marks a frame as loaded. A cached frame without one is filled again below.
    if (frame && frame->base_texture)
        return frame;

    // LoadDDS needs a frame only for its name. This temporary one lets the DDS cache be tried
    // before a real frame is created.
    skin_frame_t probe = {};
    Image_StripImageExtension(name, probe.name, sizeof(probe.name));
    bool ddsalpha = false;
    float ddsaverage[4] = {};
    rtexture_t *ddsbase = r_loadswitches.loaddds ? LoadDDS(&probe, "", vid.sRGB3D, texture_flags, m0, false,
                                                           &ddsalpha, ddsaverage)
                                                 : nullptr;
    unsigned char *pixels = nullptr;
    int miplevel = m0;
    if (!ddsbase) {
        pixels = loadimagepixelsrgba(name, complain, true, false, &miplevel);
        if (!pixels)
            return nullptr;
    }
    // Copied now because the suffix map loads below change these globals. With a DDS base there
    // are no pixels, and LoadNormalMap then ignores the size.
    const int width = image_width, height = image_height;
    if (developer_loading.integer)
        Con_Printf("loading skin \"%s\"\n", name);
    if (!frame)
        frame = R_SkinFrame_FindOrCreate(name, texture_flags, 0, 0, 0, true);
    // The loaders below take an empty slot as still to be loaded, so a reused frame must start
    // with its slots cleared.
    R_SkinFrame_ClearSlots(frame);
    // The force-reload bit is a request to the frame store, not a texture flag, so it is removed
    // before the maps are loaded.
    const int f = texture_flags & ~SKINFRAME_FORCERELOAD;
    if (ddsbase) {
        frame->base_texture = ddsbase;
        frame->has_alpha = ddsalpha;
        // A DDS base has no decoded pixels to average, so the values returned by its loader are
        // used.
        std::memcpy(frame->average_color, ddsaverage, sizeof(ddsaverage));
        if (r_loadswitches.loadfog && frame->has_alpha)
            frame->fogmask_texture = LoadDDS(frame, "_mask", false, f | TEXF_ALPHA, m0, true);
    } else {
        LoadBaseFromPixels(frame, pixels, width, height, texture_flags, f, miplevel);
    }
    if (r_loadswitches.loaddds)
        LoadDDSSuffixMaps(frame, f, m0);
    LoadImageSuffixMaps(frame, pixels, width, height, f, m0);
    // Freed only now because LoadNormalMap may use the base pixels as heights.
    if (pixels)
        Mem_Free(pixels);
    return frame;
}
