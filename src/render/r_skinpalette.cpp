// r_skinpalette.cpp - palette skin textures made on first use.
#include "render/r_skinpalette.h"

#include <cstddef>

#include "core/common_text.h"
#include "core/zone.h"
#include "gfx/gl_textures.h"
#include "gfx/image_helpers.h"
#include "gfx/palette.h"
#include "gfx/vid.h"
#include "render/gl_rmain.h"
#include "render/r_shadow_cvars.h"
#include "render/r_skinframe.h"
#include "render/r_skinframe_internal.h"

namespace {

// Uploads the same kept indices under a different palette each time, so the palette alone decides
// which colours show. The name buffer has room for the longest suffix used here, "_nospecial": 127
// + 10 characters and the terminator make 138 of 144 bytes.
rtexture_t *R_SkinPalette_Load(const skin_frame_t *f, const char *suffix, const unsigned int *palette, int flags)
{
    char name[SKINFRAME_NAMESIZE + 16];
    Str_SNPrintf(name, sizeof(name), "%s%s", f->name, suffix);
    return R_LoadTexture2D(r_main_texturepool, name, f->palette_width, f->palette_height, f->palette_pixels,
                           vid.sRGB3D ? TEXTYPE_SRGB_PALETTE : TEXTYPE_PALETTE, flags, -1, palette);
}

// The height conversion takes BGRA, so the indices are first expanded to four bytes a pixel in a
// temporary buffer.
void R_SkinPalette_NormalMap(skin_frame_t *f)
{
    f->generate_normalmap = 0;
    const std::size_t count = std::size_t(f->palette_width) * std::size_t(f->palette_height);
    auto *pixels = static_cast<unsigned char *>(Mem_Alloc(temp_pool, nullptr, count * 4));
    Image_PaletteToBGRA(f->palette_pixels, pixels, int(count), palette_tables.bgra_complete);
    f->normalmap_texture = R_SkinFrame_NormalMapFromHeight(f, pixels, f->palette_width, f->palette_height,
                                                           r_shadow_bumpscale_basetexture.value, f->texture_flags,
                                                           -1);
    Mem_Free(pixels);
}

// Clears its flag before loading, so a failed upload is not tried again on the next use.
void R_SkinPalette_Glow(skin_frame_t *f)
{
    f->generate_glow = 0;
    const bool alpha = f->has_alpha != 0;
    f->glow_texture = R_SkinPalette_Load(
        f, "_glow", alpha ? palette_tables.bgra_onlyfullbrights_transparent : palette_tables.bgra_onlyfullbrights,
        f->texture_flags | (alpha ? int(TEXF_ALPHA) : 0));
}

void R_SkinPalette_ColourMapped(skin_frame_t *f)
{
    f->generate_base = 0;
    // When a glow texture holds the fullbright colours, the base leaves them out so that they are
    // not drawn twice.
    const unsigned int *base = f->glow_texture ? palette_tables.bgra_nocolormap_nofullbrights
                                               : palette_tables.bgra_nocolormap;
    f->base_texture = R_SkinPalette_Load(f, "_nospecial", base, f->texture_flags);
    f->pants_texture = R_SkinPalette_Load(f, "_pants", palette_tables.bgra_pantsaswhite, f->texture_flags);
    f->shirt_texture = R_SkinPalette_Load(f, "_shirt", palette_tables.bgra_shirtaswhite, f->texture_flags);
}

void R_SkinPalette_Merged(skin_frame_t *f)
{
    f->generate_merged = 0;
    const bool glow = f->glow_texture != nullptr, alpha = f->has_alpha != 0;
    // Glow and alpha pick one of four palettes: a transparent skin with a glow texture uses the
    // transparent one without fullbrights.
    const unsigned int *palette =
        alpha ? (glow ? palette_tables.bgra_nofullbrights_transparent : palette_tables.bgra_transparent)
              : (glow ? palette_tables.bgra_nofullbrights : palette_tables.bgra_complete);
    f->merged_texture = R_SkinPalette_Load(f, "", palette, f->texture_flags | (alpha ? int(TEXF_ALPHA) : 0));
}

}  // namespace

// Makes only the variant asked for, on its first use. A colour-mapped request for a skin without
// colour mapping gets the merged texture.
void R_SkinPalette_Generate(skin_frame_t *f, bool colormapped)
{
    if (!f->palette_pixels)
        return;
    const bool mapped = colormapped && f->has_color_mapping;
    if (mapped ? !f->generate_base : !f->generate_merged)
        return;
    if (f->generate_normalmap)
        R_SkinPalette_NormalMap(f);
    // Must come before the base or merged texture, since both choose their palette by whether
    // glow_texture exists.
    if (f->generate_glow)
        R_SkinPalette_Glow(f);
    if (mapped)
        R_SkinPalette_ColourMapped(f);
    else
        R_SkinPalette_Merged(f);
    // The indices are kept while either variant is still to be made. If only the merged one exists
    // and generate_base is set, they wait for a colour-mapped request; once freed, the null
    // pointer makes later calls return at once.
    if (!f->generate_base && !f->generate_merged) {
        Mem_Free(f->palette_pixels);
        f->palette_pixels = nullptr;
    }
}
