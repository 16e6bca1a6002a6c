// r_skinframe.cpp - skin frames as records in the renderer's pool; their base
// image becomes a texture record, nothing is uploaded.
#include "render/r_skinframe.h"

#include <cstring>

#include "client/client.h"
#include "core/common_text.h"
#include "core/zone.h"
#include "gfx/gl_textures.h"
#include "gfx/image.h"
#include "gfx/palette.h"
#include "render/gl_rmain.h"

constinit int r_skinframe_loadsequence = 1;
constexpr int R_SKINFRAME_MAXLOADSEQUENCE = 199;

static constinit skin_frame_t r_skinframe_missing = {.basename = "missing"};

// A new frame in the renderer's pool, or none when no renderer runs.
static skin_frame_t *R_SkinFrame_New(const char *name, int textureflags)
{
    if (cls.state == CA_DEDICATED || !r_main_mempool)
        return nullptr;
    auto *frame = static_cast<skin_frame_t *>(Mem_Alloc(r_main_mempool, nullptr, sizeof(skin_frame_t)));
    *frame = {.textureflags = textureflags, .loadsequence = r_skinframe_loadsequence};
    Str_SNPrintf(frame->basename, sizeof(frame->basename), "%s", name);
    return frame;
}

skin_frame_t *R_SkinFrame_LoadBGRA(const char *name, int textureflags, const unsigned char *skindata, int width,
                                   int height, bool srgb)
{
    skin_frame_t *frame = R_SkinFrame_New(name, textureflags);
    if (!frame)
        return nullptr;
    const std::size_t pixels = std::size_t(width) * std::size_t(height);
    for (std::size_t i = 0; i < pixels && !frame->hasalpha; ++i)
        frame->hasalpha = skindata[i * 4 + 3] < 255;
    frame->base = R_LoadTexture2D(r_main_texturepool, name, width, height, skindata,
                                  srgb ? TEXTYPE_SRGB_BGRA : TEXTYPE_BGRA, textureflags, -1, nullptr);
    return frame;
}

skin_frame_t *R_SkinFrame_LoadFromImageFiles(const char *name, int textureflags, bool complain)
{
    if (cls.state == CA_DEDICATED || !r_main_mempool)
        return nullptr;
    unsigned char *pixels = loadimagepixelsrgba(name, complain, false, false, nullptr);
    if (!pixels)
        return nullptr;
    skin_frame_t *frame = R_SkinFrame_LoadBGRA(name, textureflags, pixels, image_width, image_height, false);
    Mem_Free(pixels);
    return frame;
}

skin_frame_t *R_SkinFrame_LoadPaletted(const char *name, int textureflags, bool colormapped, bool fullbrights,
                                       const unsigned char *skindata, int width, int height)
{
    skin_frame_t *frame = R_SkinFrame_New(name, textureflags);
    if (!frame)
        return nullptr;
    const std::size_t pixels = std::size_t(width) * std::size_t(height);
    frame->qpixels = static_cast<unsigned char *>(Mem_Alloc(r_main_mempool, nullptr, pixels ? pixels : 1));
    std::memcpy(frame->qpixels, skindata, pixels);
    frame->qwidth = width;
    frame->qheight = height;
    frame->qhascolormapping = colormapped;
    frame->qgeneratemerged = fullbrights;
    for (std::size_t i = 0; i < pixels && !frame->hasalpha; ++i)
        frame->hasalpha = skindata[i] == 255;
    frame->base = R_LoadTexture2D(r_main_texturepool, name, width, height, skindata, TEXTYPE_PALETTE, textureflags,
                                  -1, palette_tables.bgra_complete);
    return frame;
}

skin_frame_t *R_SkinFrame_CreateMissing()
{
    return &r_skinframe_missing;
}

void R_SkinFrame_Touch(skin_frame_t *skinframe)
{
    if (skinframe)
        skinframe->loadsequence = r_skinframe_loadsequence;
}

void R_SkinFrame_NextLoadSequence()
{
    r_skinframe_loadsequence = r_skinframe_loadsequence >= R_SKINFRAME_MAXLOADSEQUENCE ? 1 : r_skinframe_loadsequence + 1;
}

// The records keep their textures until the store holds textures of its own.
void R_SkinFrame_PurgeUnused()
{
}

void R_SkinFrame_ResetStore()
{
    r_skinframe_loadsequence = 1;
}

void R_SkinFrame_FreeStore()
{
}

void R_CubeMaps_Clear()
{
    r_texture_numcubemaps = 0;
}

// No player skin is cached yet.
void R_PlayerSkins_Forget()
{
}

void R_PlayerSkins_Free()
{
}
