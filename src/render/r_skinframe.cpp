// r_skinframe.cpp - the skin-frame store: 1024 buckets by CRC-16 of the
// cleaned name over records of the renderer's pool, the load sequence that
// decides which frames keep their textures, and the loaders from memory.
#include "render/r_skinframe.h"

#include <cstring>
#include <random>

#include "client/client.h"
#include "core/common.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/host.h"
#include "core/zone.h"
#include "gfx/gl_textures.h"
#include "gfx/image.h"
#include "gfx/image_helpers.h"
#include "gfx/palette.h"
#include "gfx/vid.h"
#include "models/model_shared.h"
#include "render/cl_dyntexture.h"
#include "render/gl_rmain.h"
#include "render/r_shadow_cvars.h"
#include "render/r_skinframe_internal.h"

// Keeps one record per skin image, found by cleaned name and, for images from memory, by flags,
// size and pixel CRC. The memory loaders go through SkinFrame_BeginMemoryLoad, which returns a
// cached frame or one to fill, and then make textures or, for paletted skins, keep the pixels with
// flags for what to generate. Finding a frame stamps it with the current load sequence. Advancing
// the sequence, touching what is still wanted and then purging, in that order, frees the textures
// of the rest. R_SkinFrame_ResetStore must run before frames can be created.
constinit int r_skinframe_loadsequence = 1;
// The sequence runs from 1 to 199 and never takes 0, which marks a frame whose textures were
// freed.
constexpr int SKINFRAME_MAXLOADSEQUENCE = 199;
// Has to stay a power of two, since the bucket is taken with a mask of size minus one.
constexpr int SKINFRAME_HASHSIZE = 1024;
constexpr std::size_t SKINFRAME_RECORDSPERBLOCK = 256;

namespace {

// Chains and callers hold plain pointers to the records, so a record must keep its address for as
// long as the store lives.
struct skinframe_store_t {
    skin_frame_t *hash[SKINFRAME_HASHSIZE] = {};
    memexpandablearray_t records;
    bool ready = false;                    // made by the renderer's start
};

skinframe_store_t r_skinframe_store;

// Lookup and creation both clean the name this way, so a name with an image extension and the same
// name without it reach the same bucket and compare equal.
void SkinFrame_CleanName(const char *name, char (&out)[SKINFRAME_NAMESIZE])
{
    Image_StripImageExtension(name, out, sizeof(out));
}

int SkinFrame_Bucket(const char *cleaned)
{
    // Keeps the low ten bits of the CRC: 0xABCD gives 0x3CD, bucket 973.
    return CRC16_Block(cleaned, std::strlen(cleaned)) & (SKINFRAME_HASHSIZE - 1);
}

bool SkinFrame_Matches(const skin_frame_t *frame, const char *cleaned, int flags, int w, int h, int crc)
{
    if (std::strcmp(frame->name, cleaned))
        return false;
    // A negative CRC asks for a match by name alone. Otherwise the whole key counts, so one name
    // can have several frames with different pixels, sizes or flags.
    return crc < 0 || (flags == frame->texture_flags && w == frame->key_width && h == frame->key_height &&
                       crc == frame->key_crc);
}

// Every texture slot, in record order.
rtexture_t **SkinFrame_Slot(skin_frame_t *frame, int i)
{
    // A new texture field has to be added here and counted in SKINFRAME_SLOTS, or clearing and
    // purging will pass it by.
    rtexture_t **slots[] = {&frame->stain_texture,   &frame->merged_texture,   &frame->base_texture,
                            &frame->pants_texture,   &frame->shirt_texture,    &frame->normalmap_texture,
                            &frame->gloss_texture,   &frame->glow_texture,     &frame->fogmask_texture,
                            &frame->reflect_texture};
    return slots[i];
}
constexpr int SKINFRAME_SLOTS = 10;

std::size_t SkinFrame_PixelCount(int width, int height)
{
    // Zero for an empty or negative size, which the loaders treat as no image. The product is
    // formed in 64 bits: 65536 by 65536 would overflow an int.
    return width > 0 && height > 0 ? std::size_t(std::uint64_t(width) * std::uint64_t(height)) : 0;
}

int SkinFrame_Crc(const unsigned char *pixels, std::size_t bytes)
{
    return pixels ? CRC16_Block(pixels, bytes) : 0;
}

// The texture of an 8-bit image through a palette; none without a renderer pool.
rtexture_t *SkinFrame_LoadIndexed(const skin_frame_t *frame, const char *suffix, const unsigned char *pixels,
                                  int width, int height, int flags, const unsigned int *palette)
{
    // The 16 extra bytes leave room for the suffix after a name of full length.
    char name[SKINFRAME_NAMESIZE + 16];
    Str_SNPrintf(name, sizeof(name), "%s%s", frame->name, suffix);
    return R_LoadTexture2D(r_main_texturepool, name, width, height, pixels, TEXTYPE_PALETTE, flags, -1, palette);
}

} // namespace

bool R_SkinFrame_StoreReady()
{
    // A dedicated server never gets a frame, even with the store made.
    return r_skinframe_store.ready && cls.state != CA_DEDICATED;
}

// Only forgets the pointers and the alpha flag; purging the textures is the work of
// R_SkinFrame_FreeTextures.
void R_SkinFrame_ClearSlots(skin_frame_t *frame)
{
    for (int i = 0; i < SKINFRAME_SLOTS; ++i)
        *SkinFrame_Slot(frame, i) = nullptr;
    frame->has_alpha = 0;
}

// Average colour: alpha over all pixels; colour weighted by alpha over the
// pixels that are not pure black. pixel(i) gives the B, G, R, A bytes of pixel i.
template <typename pixel_fn>
static void SkinFrame_Average(skin_frame_t *frame, std::size_t count, pixel_fn pixel)
{
    // Whole sums are exact; the division is done in double precision.
    std::uint64_t r = 0, g = 0, b = 0, s = 0, a = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char *p = pixel(i);
        const unsigned alpha = p[3];
        a += alpha;
        // Pure black pixels add nothing to the colour sums, so leaving their alpha out of the
        // weight keeps them from darkening the average. One opaque red and one opaque black pixel
        // give red 65025 / (255 * 255) = 1 rather than 0.5.
        const bool coloured = p[0] | p[1] | p[2];
        s += coloured ? alpha : 0;
        r += p[2] * alpha;
        g += p[1] * alpha;
        b += p[0] * alpha;
    }
    // An image that is all black or fully transparent has no weight; dividing by 1 instead gives a
    // colour of zero rather than a NaN.
    const double weight = 255.0 * double(s ? s : 1);
    frame->average_color[0] = float(double(r) / weight);
    frame->average_color[1] = float(double(g) / weight);
    frame->average_color[2] = float(double(b) / weight);
    // Alpha is averaged over the full count, black pixels included, and is 0 for an empty image.
    frame->average_color[3] = count ? float(double(a) / (255.0 * double(count))) : 0.0f;
}

void R_SkinFrame_AverageBGRA(skin_frame_t *frame, const unsigned char *pixels, std::size_t count)
{
    SkinFrame_Average(frame, count, [pixels](std::size_t i) { return pixels + i * 4; });
}

static void SkinFrame_AverageIndexed(skin_frame_t *frame, const unsigned char *pixels, std::size_t count,
                                     const unsigned int *palette)
{
    SkinFrame_Average(frame, count, [pixels, palette](std::size_t i) {
        // Reads a palette entry as its four bytes in memory, which must be in B, G, R, A order.
        return reinterpret_cast<const unsigned char *>(palette + pixels[i]);
    });
}

bool R_SkinFrame_AnyTransparent(const unsigned char *pixels, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        if (pixels[i * 4 + 3] != 255)
            return true;
    return false;
}

// Starts over with an empty store, so frame pointers obtained earlier are no longer valid.
void R_SkinFrame_ResetStore()
{
    R_SkinFrame_FreeStore();
    Mem_ExpandableArray_NewArray(&r_skinframe_store.records, r_main_mempool, sizeof(skin_frame_t),
                                 SKINFRAME_RECORDSPERBLOCK);
    r_skinframe_store.ready = true;
    r_skinframe_loadsequence = 1;
}

void R_SkinFrame_FreeStore()
{
    if (!r_skinframe_store.ready)
        return;
    for (skin_frame_t *&head : r_skinframe_store.hash) {
        // The palette copies are allocations of their own, not part of the records, and have to go
        // while the records can still be read.
        for (skin_frame_t *frame = head; frame; frame = frame->hash_next)
            if (frame->palette_pixels)
                Mem_Free(frame->palette_pixels);
        head = nullptr;
    }
    Mem_ExpandableArray_FreeArray(&r_skinframe_store.records);
    r_skinframe_store.ready = false;
}

// Drops the store without freeing its blocks or records. Lookups then find nothing until
// R_SkinFrame_ResetStore runs again.
void R_SkinFrame_Forget()
{
    r_skinframe_store = {};
    R_CubeMaps_Forget();
}

void R_SkinFrame_NextLoadSequence()
{
    // Purging tests for inequality, not age, so the wrap from 199 to 1 does no harm as long as
    // purges happen more often than once per full cycle.
    r_skinframe_loadsequence = r_skinframe_loadsequence >= SKINFRAME_MAXLOADSEQUENCE ? 1 : r_skinframe_loadsequence + 1;
}

void R_SkinFrame_Touch(skin_frame_t *frame)
{
    if (frame)
        frame->load_sequence = r_skinframe_loadsequence;
}

// Leaves the record, its key and its palette copy in the chain, so a later load with the same key
// finds the frame and fills it again.
void R_SkinFrame_FreeTextures(skin_frame_t *frame)
{
    // The loaders may put one texture in both slots; dropping the alias first keeps it from being
    // purged twice.
    if (frame->merged_texture == frame->base_texture)
        frame->merged_texture = nullptr;
    for (int i = 0; i < SKINFRAME_SLOTS; ++i) {
        rtexture_t **slot = SkinFrame_Slot(frame, i);
        R_PurgeTexture(*slot);
        *slot = nullptr;
    }
    // Zero takes the frame out of later purges until it is touched again.
    frame->load_sequence = 0;
}

void R_SkinFrame_PurgeUnused()
{
    if (!r_skinframe_store.ready)
        return;
    for (skin_frame_t *head : r_skinframe_store.hash)
        for (skin_frame_t *frame = head; frame; frame = frame->hash_next)
            if (frame->load_sequence && frame->load_sequence != r_skinframe_loadsequence)
                R_SkinFrame_FreeTextures(frame);
}

skin_frame_t *R_SkinFrame_LookupByName(const skin_frame_t *previous, const char *name)
{
    if (!r_skinframe_store.ready)
        return nullptr;
    char cleaned[SKINFRAME_NAMESIZE];
    SkinFrame_CleanName(name, cleaned);
    // Passing the last result back continues along its chain, which lets a caller visit every
    // frame of one name. The name must stay the same between calls, as the bucket comes from the
    // previous frame.
    skin_frame_t *frame = previous ? previous->hash_next : r_skinframe_store.hash[SkinFrame_Bucket(cleaned)];
    while (frame && std::strcmp(frame->name, cleaned))
        frame = frame->hash_next;
    return frame;
}

// Gives the matching frame, or a new one if add is set or a dynamic texture has this name;
// otherwise null. A found frame may still lack a base texture, which tells the caller to load it.
skin_frame_t *R_SkinFrame_FindOrCreate(const char *name, int texture_flags, int key_width, int key_height,
                                       int key_crc, bool add)
{
    if (!R_SkinFrame_StoreReady())
        return nullptr;
    char cleaned[SKINFRAME_NAMESIZE];
    SkinFrame_CleanName(name, cleaned);
    // A reference to the bucket itself, so that a new frame can be linked in at its head further
    // down.
    skin_frame_t *&head = r_skinframe_store.hash[SkinFrame_Bucket(cleaned)];
    skin_frame_t *frame = head;
    while (frame && !SkinFrame_Matches(frame, cleaned, texture_flags, key_width, key_height, key_crc))
        frame = frame->hash_next;
    if (frame) {
        if (texture_flags & SKINFRAME_FORCERELOAD) {
            // Decided before anything is freed: when the caller may not add and no dynamic texture
            // exists, the frame keeps its textures.
            if (!add && !CL_DynTexture_Get(name))
                return nullptr;
            // An emptied frame looks unloaded to the memory loaders, which then fill it afresh.
            R_SkinFrame_FreeTextures(frame);
        } else if (!frame->base_texture) {
            frame->base_texture = CL_DynTexture_Get(name);
        }
        R_SkinFrame_Touch(frame);
        return frame;
    }
    rtexture_t *dynamic = CL_DynTexture_Get(name);
    if (!add && !dynamic)
        return nullptr;
    frame = static_cast<skin_frame_t *>(Mem_ExpandableArray_AllocRecord(&r_skinframe_store.records));
    *frame = {};
    std::memcpy(frame->name, cleaned, sizeof(cleaned));
    frame->base_texture = dynamic;
    // The reload flag is a request, not part of the key; stored, it would keep later plain
    // requests from matching.
    frame->texture_flags = texture_flags & ~SKINFRAME_FORCERELOAD;
    frame->key_width = key_width;
    frame->key_height = key_height;
    frame->key_crc = key_crc;
    frame->hash_next = head;
    head = frame;
    R_SkinFrame_Touch(frame);
    return frame;
}

// The frame of a memory loader keyed by the pixels, ready to be filled, or
// none: a cached frame with a base comes back through *cached.
static skin_frame_t *SkinFrame_BeginMemoryLoad(const char *name, int flags, int width, int height, int crc,
                                               const unsigned char *pixels, const char *message,
                                               skin_frame_t **cached)
{
    *cached = nullptr;
    // Null with *cached also null means there is no store or no usable image; null with *cached
    // set is a hit that the loader hands back as it is.
    if (!R_SkinFrame_StoreReady())
        return nullptr;
    skin_frame_t *frame = R_SkinFrame_FindOrCreate(name, flags, width, height, crc, true);
    if (!frame || frame->base_texture) {
        *cached = frame;
        return nullptr;
    }
    // Also resets has_alpha, which the loaders set only when they find transparency.
    R_SkinFrame_ClearSlots(frame);
    // By now the frame exists and is touched, so an image without pixels leaves an empty entry
    // under its key.
    if (!pixels || !SkinFrame_PixelCount(width, height))
        return nullptr;
    // The message serves as the format string and must hold exactly one %s, for the name.
    if (developer_loading.integer)
        Con_Printf(message, name);
    return frame;
}

skin_frame_t *R_SkinFrame_LoadBGRA(const char *name, int texture_flags, const unsigned char *pixels, int width,
                                   int height, bool srgb)
{
    const std::size_t count = SkinFrame_PixelCount(width, height);
    // A forced reload looks the frame up by name alone, since new pixels would give a different
    // CRC and the stored flags lack the reload bit.
    const int crc = texture_flags & SKINFRAME_FORCERELOAD ? -1 : SkinFrame_Crc(pixels, count * 4);
    skin_frame_t *cached;
    skin_frame_t *frame = SkinFrame_BeginMemoryLoad(name, texture_flags, width, height, crc, pixels,
                                                    "loading 32bit skin \"%s\"\n", &cached);
    if (!frame)
        return cached;
    const int f = texture_flags & ~SKINFRAME_FORCERELOAD;
    if (r_loadswitches.loadnormalmap && r_shadow_bumpscale_basetexture.value > 0)
        frame->normalmap_texture = R_SkinFrame_NormalMapFromHeight(frame, pixels, width, height,
                                                                   r_shadow_bumpscale_basetexture.value, f, -1);
    // Base and merged share one texture here, the case R_SkinFrame_FreeTextures allows for.
    frame->base_texture = frame->merged_texture = R_LoadTexture2D(
        r_main_texturepool, frame->name, width, height, pixels, srgb ? TEXTYPE_SRGB_BGRA : TEXTYPE_BGRA, f, -1, nullptr);
    // Without TEXF_ALPHA the pixels' alpha is not examined: has_alpha stays 0 and no fog mask is
    // made.
    if (texture_flags & TEXF_ALPHA) {
        frame->has_alpha = R_SkinFrame_AnyTransparent(pixels, count);
        if (r_loadswitches.loadfog && frame->has_alpha)
            frame->fogmask_texture = R_SkinFrame_FogMask(frame, "_fog", pixels, width, height, f, -1);
    }
    R_SkinFrame_AverageBGRA(frame, pixels, count);
    return frame;
}

skin_frame_t *R_SkinFrame_LoadPaletted(const char *name, int texture_flags, bool load_pants_and_shirt,
                                       bool load_glow, const unsigned char *pixels, int width, int height)
{
    const std::size_t count = SkinFrame_PixelCount(width, height);
    skin_frame_t *cached;
    skin_frame_t *frame = SkinFrame_BeginMemoryLoad(name, texture_flags, width, height, SkinFrame_Crc(pixels, count),
                                                    pixels, "loading tolva skin \"%s\"\n", &cached);
    if (!frame)
        return cached;
    // No base texture is set here, so a repeated load can arrive with an earlier copy still held;
    // it is released before being replaced.
    if (frame->palette_pixels)
        Mem_Free(frame->palette_pixels);
    frame->palette_pixels = static_cast<unsigned char *>(Mem_Alloc(r_main_mempool, nullptr, count));
    std::memcpy(frame->palette_pixels, pixels, count);
    frame->palette_width = width;
    frame->palette_height = height;
    int features = 0;
    // Collects the feature bits of every colour used, so one pixel is enough to turn a feature on:
    // bits in 12 allow colour mapping, bit 16 allows glow.
    for (std::size_t i = 0; i < count; ++i)
        features |= palette_tables.featureflags[pixels[i]];
    frame->has_alpha = frame->name[0] == '{';
    frame->has_color_mapping = load_pants_and_shirt && (features & 12);
    // The generate flags only record which textures are wanted. Merged is always asked for, a
    // separate base only with colour mapping.
    frame->generate_base = frame->has_color_mapping;
    frame->generate_merged = 1;
    frame->generate_normalmap = r_shadow_bumpscale_basetexture.value > 0;
    frame->generate_glow = load_glow && (features & 16);
    SkinFrame_AverageIndexed(frame, pixels, count, palette_tables.bgra_complete);
    return frame;
}

skin_frame_t *R_SkinFrame_LoadEmbedded8Bit(const char *name, int texture_flags, const unsigned char *pixels,
                                           int width, int height, const unsigned int *palette,
                                           const unsigned int *alpha_palette)
{
    const std::size_t count = SkinFrame_PixelCount(width, height);
    skin_frame_t *cached;
    skin_frame_t *frame = SkinFrame_BeginMemoryLoad(name, texture_flags, width, height, SkinFrame_Crc(pixels, count),
                                                    pixels, "loading embedded 8bit image \"%s\"\n", &cached);
    if (!frame)
        return cached;
    const int f = texture_flags & ~SKINFRAME_FORCERELOAD;
    frame->base_texture = frame->merged_texture = SkinFrame_LoadIndexed(frame, "", pixels, width, height, f, palette);
    if (texture_flags & TEXF_ALPHA) {
        // Stops at the first pixel whose palette entry is not opaque, relying on has_alpha having
        // been cleared before.
        for (std::size_t i = 0; i < count && !frame->has_alpha; ++i)
            frame->has_alpha = reinterpret_cast<const unsigned char *>(palette + pixels[i])[3] != 255;
        // The mask uses the same indices through alpha_palette, so no second image has to be
        // built.
        if (r_loadswitches.loadfog && frame->has_alpha)
            frame->fogmask_texture = SkinFrame_LoadIndexed(frame, "_fog", pixels, width, height, f, alpha_palette);
    }
    SkinFrame_AverageIndexed(frame, pixels, count, palette);
    return frame;
}

skin_frame_t *R_SkinFrame_CreateMissing()
{
    // The fixed key makes every call find the same frame; only its random average colour changes.
    skin_frame_t *frame = R_SkinFrame_FindOrCreate("missing", TEXF_NEAREST, 0, 0, 0, true);
    if (!frame)
        return nullptr;
    R_SkinFrame_ClearSlots(frame);
    // Default-seeded and kept between calls, so colours differ from call to call but repeat from
    // run to run.
    static std::minstd_rand random;
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int i = 0; i < 3; ++i)
        frame->average_color[i] = unit(random);
    frame->average_color[3] = 1;
    return frame;
}

rtexture_t *R_SkinFrame_FogMask(const skin_frame_t *frame, const char *suffix, const unsigned char *pixels,
                                int width, int height, int flags, int miplevel)
{
    const std::size_t count = SkinFrame_PixelCount(width, height);
    auto *mask = static_cast<unsigned char *>(Mem_Alloc(temp_pool, nullptr, count * 4));
    for (std::size_t i = 0; i < count; ++i) {
        // White everywhere with the image's own alpha, so the mask carries only the shape of the
        // skin.
        mask[i * 4 + 0] = mask[i * 4 + 1] = mask[i * 4 + 2] = 255;
        mask[i * 4 + 3] = pixels[i * 4 + 3];
    }
    char name[SKINFRAME_NAMESIZE + 16];
    Str_SNPrintf(name, sizeof(name), "%s%s", frame->name, suffix);
    rtexture_t *texture =
        R_LoadTexture2D(r_main_texturepool, name, width, height, mask, TEXTYPE_BGRA, flags, miplevel, nullptr);
    // The scratch image is needed only until the texture has been made from it.
    Mem_Free(mask);
    return texture;
}

int R_SkinFrame_NormalMapFlags(int flags)
{
    flags |= TEXF_ALPHA;
    // With r_mipnormalmaps at 0 normal maps lose their mipmaps even when the skin itself has them.
    if (!r_mipnormalmaps.integer)
        flags &= ~TEXF_MIPMAP;
    return flags;
}

rtexture_t *R_SkinFrame_NormalMapFromHeight(const skin_frame_t *frame, const unsigned char *pixels, int width,
                                            int height, float scale, int flags, int miplevel)
{
    const std::size_t count = SkinFrame_PixelCount(width, height);
    auto *normals = static_cast<unsigned char *>(Mem_Alloc(temp_pool, nullptr, count * 4));
    // Treats the BGRA image as a height field; a larger scale gives steeper normals.
    Image_HeightToNormalMap(pixels, normals, width, height, scale);
    char name[SKINFRAME_NAMESIZE + 16];
    Str_SNPrintf(name, sizeof(name), "%s_nmap", frame->name);
    rtexture_t *texture = R_LoadTexture2D(r_main_texturepool, name, width, height, normals, TEXTYPE_BGRA,
                                          R_SkinFrame_NormalMapFlags(flags), miplevel, nullptr);
    Mem_Free(normals);
    return texture;
}

