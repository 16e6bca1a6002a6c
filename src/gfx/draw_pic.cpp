// draw_pic.cpp - the picture cache. Entries are handed out in order from one
// array and found through 256 buckets by the CRC of their stored key.
#include "gfx/draw_pic.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/com_game.h"
#include "core/common.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/zone.h"
#include "gfx/dds.h"
#include "gfx/draw_builtin.h"
#include "gfx/draw_font.h"
#include "gfx/gl_textures.h"
#include "gfx/image.h"
#include "gfx/palette.h"
#include "gfx/vid.h"
#include "models/wad.h"
#include "render/cl_dyntexture.h"
#include "render/gl_rmain.h"

namespace {

// Finds pictures by name in draw_pics and loads those it does not have yet. Draw_CachePic returns
// a matching entry or has Draw_LoadPic try a dynamic texture, a DDS file, an image file, a lump
// and at last a built-in picture. Entries loaded on use get their texture from Draw_GetPicTexture,
// which also marks them as used, and Draw_Frame frees those textures again once they fall idle.
// Draw_NewPic stores pixels supplied by the caller under a name in the same cache. Entries are not
// removed singly: Draw_FreePic empties one, and Draw_ResetPicCache forgets them all.
constexpr std::size_t CACHEPIC_KEYLENGTH = sizeof(cachepic_t::name) - 1;
constexpr double CACHEPIC_FREEINTERVAL = 0.05;   // seconds between freeing passes
constexpr int CACHEPIC_WADCONCHARS = 128;        // gfx.wad's headerless conchars lump
constexpr int GAME_EDITION_LOCALEPICS = 24;      // the edition whose "locale" pictures are lumps too

// Entries do not move, so a cachepic_t pointer stays good until Draw_ResetPicCache lets the array
// be filled again from index 0.
struct piccache_t {
    cachepic_t pics[MAX_CACHED_PICS];
    int numcachepics = 0;
    cachepic_t *buckets[CACHEPIC_BUCKETS] = {};
    // Counts freeing passes, not drawn frames; entries carry the number of the pass before which
    // they were last used.
    int picframe = 1;
    // The host.realtime before which Draw_Frame does nothing.
    double picfreetime = 0;
};

constinit piccache_t draw_pics = {};

// The stored key: a longer name is cut, so it still finds its own entry.
struct pickey_t {
    char name[sizeof(cachepic_t::name)];
    int bucket;
};

// Two long names that differ only past the cut share one key and so one entry.
pickey_t Draw_PicKey(const char *name)
{
    // Zeroing the whole key supplies the terminator that the strcmp calls on it need.
    pickey_t key = {};
    const std::size_t length = strnlen(name, CACHEPIC_KEYLENGTH);
    std::memcpy(key.name, name, length);
    const std::uint16_t crc = CRC16_Block(key.name, length);
    // Folds the 16-bit CRC into 0 to 255, so that both bytes count: 0x1234 gives 0x34 ^ 0x12,
    // which is bucket 0x26.
    key.bucket = (crc & 255) ^ (crc >> 8);
    return key;
}

// A new zeroed entry at the head of its bucket, or none when the cache is full.
cachepic_t *Draw_NewEntry(const pickey_t &key)
{
    if (draw_pics.numcachepics == MAX_CACHED_PICS)
        return nullptr;
    cachepic_t *pic = &draw_pics.pics[draw_pics.numcachepics++];
    *pic = {};
    std::memcpy(pic->name, key.name, sizeof(pic->name));
    // The old head must be linked before it is replaced, or the rest of the bucket would be lost.
    pic->next = draw_pics.buckets[key.bucket];
    draw_pics.buckets[key.bucket] = pic;
    return pic;
}

std::uint32_t Draw_RequestTextureFlags(int cachepicflags)
{
    // Alpha is requested for every picture; for image files it is dropped at upload when the
    // pixels turn out opaque.
    std::uint32_t flags = TEXF_ALPHA;
    if (!(cachepicflags & PICFLAG_NOCLAMP))
        flags |= TEXF_CLAMP;
    if (cachepicflags & PICFLAG_MIPMAP)
        flags |= TEXF_MIPMAP;
    if (gl_texturecompression.integer && gl_texturecompression_2d.integer && !(cachepicflags & PICFLAG_NOCOMPRESS))
        flags |= TEXF_COMPRESS;
    if ((cachepicflags & PICFLAG_NEAREST) || r_nearest_2d.integer)
        flags |= TEXF_NEAREST;
    return flags;
}

bool Draw_HasAlphaBelowOpaque(const unsigned char *pixels, int width, int height)
{
    // Widening before the multiplication keeps a large picture's pixel count from overflowing int.
    const std::size_t count = std::size_t(width) * std::size_t(height);
    for (std::size_t i = 0; i < count; ++i)
        if (pixels[i * 4 + 3] != 255)
            return true;
    return false;
}

// A texture of B, G, R, A pixels; without any translucent pixel the texture
// is made opaque.
rtexture_t *Draw_UploadPixels(const char *name, const unsigned char *pixels, int width, int height,
                              std::uint32_t flags, bool hasalpha)
{
    return R_LoadTexture2D(pictexturepool, name, width, height, pixels,
                           vid.sRGB2D ? TEXTYPE_SRGB_BGRA : TEXTYPE_BGRA, hasalpha ? flags : flags & ~TEXF_ALPHA, -1,
                           nullptr);
}

rtexture_t *Draw_LoadDDS(const char *name, std::uint32_t flags, int *hasalpha)
{
    if (!r_texture_dds_load.integer)
        return nullptr;
    // The 8 extra bytes are exactly "dds/" and ".dds"; the terminator is already counted in the
    // name's size.
    char path[sizeof(cachepic_t::name) + 8];
    Str_SNPrintf(path, sizeof(path), "dds/%s.dds", name);
    bool ddsalpha = true;
    rtexture_t *texture = R_LoadTextureDDSFile(pictexturepool, path, vid.sRGB2D != 0, int(flags), &ddsalpha, nullptr,
                                               0, false);
    // Written only on success, so after a miss the caller's value stands.
    if (texture && hasalpha)
        *hasalpha = ddsalpha;
    return texture;
}

// The image file of that name, or of the name after "gfx/", as a texture.
rtexture_t *Draw_LoadImageTexture(const char *name, std::uint32_t flags)
{
    // A name outside "gfx/" has no second form, and the null ends the loop.
    const char *tries[2] = {name, std::strncmp(name, "gfx/", 4) ? nullptr : name + 4};
    for (const char *path : tries) {
        if (!path)
            break;
        unsigned char *pixels = loadimagepixelsrgba(path, false, true, false, nullptr);
        if (!pixels)
            continue;
        // The loader leaves the size in image_width and image_height, so both must be used before
        // another image is loaded.
        const bool alpha = (flags & TEXF_ALPHA) && Draw_HasAlphaBelowOpaque(pixels, image_width, image_height);
        rtexture_t *texture = Draw_UploadPixels(name, pixels, image_width, image_height, flags, alpha);
        Mem_Free(pixels);
        return texture;
    }
    return nullptr;
}

rtexture_t *Draw_UploadLump(const char *name, const unsigned char *indices, int width, int height,
                            std::uint32_t flags, const unsigned int *palette)
{
    return R_LoadTexture2D(pictexturepool, name, width, height, indices,
                           vid.sRGB2D ? TEXTYPE_SRGB_PALETTE : TEXTYPE_PALETTE, flags, -1, palette);
}

// What the stages of one load found.
struct picload_t {
    // Set once a stage has given the picture its size; if it stays false the built-in picture is
    // used.
    bool found = false;
    // Set when neither a DDS nor an image file was there, so a lump must supply the texture and
    // not just the size.
    bool uploadwanted = false;
};

void Draw_ImageStage(cachepic_t *pic, picload_t *load)
{
    unsigned char *pixels = loadimagepixelsrgba(pic->name, false, true, false, nullptr);
    if (!pixels && !std::strncmp(pic->name, "gfx/", 4))
        pixels = loadimagepixelsrgba(pic->name + 4, false, true, false, nullptr);
    if (!pixels) {
        // A picture that can only come from a lump must not be loaded on use: Draw_Frame would
        // free its texture, and Draw_GetPicTexture does not look at lumps when it loads one again.
        pic->loadonuse = 0;
        pic->textureflags &= ~TEXF_COMPRESS;
        load->uploadwanted = true;
        return;
    }
    pic->hasalpha = (pic->textureflags & TEXF_ALPHA) && Draw_HasAlphaBelowOpaque(pixels, image_width, image_height);
    pic->width = image_width;
    pic->height = image_height;
    load->found = true;
    // With load on use the pixels serve only to learn size and alpha here; the texture is made by
    // the first Draw_GetPicTexture.
    if (!pic->loadonuse)
        pic->texture = Draw_UploadPixels(pic->name, pixels, image_width, image_height, pic->textureflags,
                                         pic->hasalpha != 0);
    if (pic->texture && r_texture_dds_save.integer)
        R_SaveTextureDDSCopy(pic->texture, pic->name, pic->hasalpha != 0);
    Mem_Free(pixels);
}

// A lump's header gives the picture's size even when an image file gives the
// texture, so a finer replacement draws at the lump's size.
void Draw_TakeLump(cachepic_t *pic, picload_t *load, const char *lumpname, const unsigned char *data,
                   std::size_t size, bool headerless)
{
    int width = CACHEPIC_WADCONCHARS, height = CACHEPIC_WADCONCHARS;
    const unsigned char *indices = data;
    // The headerless lump needs 128 * 128 = 16384 bytes; any other lump states its size in a
    // header that must agree with its length.
    if (headerless ? size < std::size_t(width) * std::size_t(height) : !Draw_LumpPicSize(data, size, &width, &height)) {
        Con_DevPrintf("Draw_CachePic: lump \"%s\" of %zu bytes does not hold its picture\n", lumpname, size);
        return;
    }
    // Skips the header's two 32-bit numbers, width and height.
    if (!headerless)
        indices = data + 8;
    // Replaces the size a DDS or image file gave: a 96 by 96 image over a 24 by 24 lump is drawn
    // at 24 by 24.
    pic->width = width;
    pic->height = height;
    load->found = true;
    if (load->uploadwanted)
        pic->texture = Draw_UploadLump(pic->name, indices, width, height, pic->textureflags,
                                       headerless ? palette_tables.bgra_font : palette_tables.bgra_transparent);
}

// True when a ".lmp" file was there, which ends the search of lumps.
bool Draw_LmpStage(cachepic_t *pic, picload_t *load)
{
    const bool gfx = !std::strncmp(pic->name, "gfx/", 4);
    if (!gfx && !(game_edition == GAME_EDITION_LOCALEPICS && !std::strncmp(pic->name, "locale", 6)))
        return false;
    char path[sizeof(pic->name) + 4];
    Str_SNPrintf(path, sizeof(path), "%s.lmp", pic->name);
    std::int64_t size = 0;
    unsigned char *data = FS_LoadVirtualFile(path, temp_pool, true, &size);
    if (!data)
        return false;
    if (developer_loading.integer)
        Con_Printf("loading lump \"%s\"\n", pic->name);
    Draw_TakeLump(pic, load, path, data, std::size_t(size), false);
    Mem_Free(data);
    // Returned even when the lump was rejected, so a malformed ".lmp" file still keeps gfx.wad
    // from being searched.
    return true;
}

void Draw_WadStage(cachepic_t *pic, picload_t *load)
{
    // A shorter name would put the pointer below past its terminator.
    if (std::strlen(pic->name) < 4)
        return;
    // Drops the first four characters, so "gfx/abc" looks up the lump "abc".
    const char *lumpname = pic->name + 4;
    std::size_t size = 0;
    const unsigned char *data = W_GetLumpName(lumpname, &size);
    if (!data)
        return;
    if (developer_loading.integer)
        Con_Printf("loading gfx.wad lump \"%s\"\n", lumpname);
    Draw_TakeLump(pic, load, lumpname, data, size, !std::strcmp(pic->name, "gfx/conchars"));
}

void Draw_BuiltinStage(cachepic_t *pic, bool quiet)
{
    pic->texture = Draw_BuiltinPic(pic->name, quiet);
    pic->width = R_TextureWidth(pic->texture);
    pic->height = R_TextureHeight(pic->texture);
    // r_texture_notexture is shared, so an entry that shows it must not own it, or freeing the
    // entry's texture would destroy it for all.
    pic->ownstexture = pic->texture != r_texture_notexture;
}

// Drops a texture the entry made; one that carries TEXF_KEEP stays.
void Draw_PurgePicTexture(cachepic_t *pic)
{
    if (!pic->ownstexture || !pic->texture || pic->texture == r_texture_notexture)
        return;
    // Read before the purge, after which the texture may no longer exist.
    const bool kept = R_TextureFlags(pic->texture) & TEXF_KEEP;
    R_PurgeTexture(pic->texture);
    if (!kept)
        pic->texture = nullptr;
}

void Draw_LoadPic(cachepic_t *pic, int cachepicflags, std::uint32_t textureflags)
{
    // Must run while the entry still holds its old texture and ownership mark, both of which are
    // overwritten below.
    Draw_PurgePicTexture(pic);
    pic->cacheflags = cachepicflags;
    // A dynamic texture of that name goes before any file. It is not owned, so this cache does not
    // free it.
    if (rtexture_t *dynamic = CL_DynTexture_Get(pic->name)) {
        pic->texture = dynamic;
        pic->ownstexture = 0;
        pic->textureflags = textureflags;
        pic->width = R_TextureWidth(dynamic);
        pic->height = R_TextureHeight(dynamic);
        return;
    }
    pic->ownstexture = 1;
    pic->hasalpha = 1;
    pic->textureflags = textureflags;
    pic->loadonuse = (cachepicflags & PICFLAG_LOADONUSE) != 0;
    // Counts the load as a use, so that the next freeing pass does not take the new texture away.
    pic->lastuseframe = draw_pics.picframe;
    picload_t load;
    if (rtexture_t *dds = Draw_LoadDDS(pic->name, textureflags, &pic->hasalpha)) {
        pic->texture = dds;
        pic->width = R_TextureWidth(dds);
        pic->height = R_TextureHeight(dds);
        load.found = true;
    } else {
        Draw_ImageStage(pic, &load);
    }
    // The lump stages run even after an image was found, because the lump decides the drawn size;
    // gfx.wad is asked only when there is no ".lmp" file.
    if (!Draw_LmpStage(pic, &load))
        Draw_WadStage(pic, &load);
    if (!load.found)
        Draw_BuiltinStage(pic, (cachepicflags & PICFLAG_QUIET) != 0);
}

} // namespace

constinit rtexturepool_t *pictexturepool = nullptr;

bool Draw_LumpPicSize(const unsigned char *data, std::size_t size, int *width, int *height)
{
    // Eight header bytes and at least one pixel; this also keeps size - 8 below from wrapping
    // around.
    if (size < 9)
        return false;
    // In 64 bits the product of two 32-bit sizes cannot overflow. A 16 by 16 picture needs 8 + 256
    // = 264 bytes; on failure width and height are left alone.
    const std::int64_t w = Bytes_GetLittleLong(data), h = Bytes_GetLittleLong(data + 4);
    if (w < 1 || h < 1 || w * h > std::int64_t(size - 8))
        return false;
    *width = int(w);
    *height = int(h);
    return true;
}

// Frees no texture, so it belongs next to making or freeing the texture pool, as the renderer
// module does it. Old entries are zeroed only when Draw_NewEntry hands them out again.
void Draw_ResetPicCache()
{
    draw_pics.numcachepics = 0;
    std::fill(std::begin(draw_pics.buckets), std::end(draw_pics.buckets), nullptr);
}

cachepic_t *Draw_CachePic(const char *name, int cachepicflags)
{
    const std::uint32_t textureflags = Draw_RequestTextureFlags(cachepicflags);
    const pickey_t key = Draw_PicKey(name);
    for (cachepic_t *pic = draw_pics.buckets[key.bucket]; pic; pic = pic->next) {
        if (std::strcmp(pic->name, key.name))
            continue;
        // Pixels from Draw_NewPic have no file to load again, so the name alone decides and the
        // requested flags are ignored.
        if (pic->cacheflags & PICFLAG_CALLERPIXELS)
            return pic;
        // Clamping or filtering that differs leads to another entry of the same name. Compression
        // must not count, since Draw_ImageStage clears it and the entry would never match again.
        if ((pic->textureflags ^ textureflags) & ~(TEXF_MIPMAP | TEXF_COMPRESS))
            continue;
        // The texture may be null here; Draw_GetPicTexture fills it in when the picture is drawn.
        if (cachepicflags & PICFLAG_LOADONUSE)
            return pic;
        if (pic->texture) {
            // A request without load on use makes the texture permanent, as Draw_Frame frees only
            // those marked loadonuse.
            pic->loadonuse = 0;
            return pic;
        }
        // Loads into the same entry, so pointers handed out before Draw_FreePic or a freeing pass
        // see the new texture.
        Draw_LoadPic(pic, cachepicflags, textureflags);
        return pic;
    }
    cachepic_t *pic = Draw_NewEntry(key);
    if (!pic) {
        Con_Printf("Draw_CachePic: numcachepics == MAX_CACHED_PICS\n");
        // A full cache gives its first entry, so callers get a wrong picture but no null pointer.
        return &draw_pics.pics[0];
    }
    Draw_LoadPic(pic, cachepicflags, textureflags);
    return pic;
}

cachepic_t *Draw_CachePicNoFlags(const char *name)
{
    return Draw_CachePic(name, 0);
}

rtexture_t *Draw_GetPicTexture(cachepic_t *pic)
{
    // Draw_LoadPic's width and height are left as they are, so a picture loaded again keeps its
    // drawn size.
    if (pic->loadonuse && !pic->texture) {
        pic->texture = Draw_LoadDDS(pic->name, pic->textureflags, nullptr);
        if (!pic->texture)
            pic->texture = Draw_LoadImageTexture(pic->name, pic->textureflags);
        if (!pic->texture) {
            pic->texture = Draw_BuiltinPic(pic->name, true);
            pic->ownstexture = pic->texture != r_texture_notexture;
        }
    }
    pic->lastuseframe = draw_pics.picframe;
    return pic->texture;
}

cachepic_t *Draw_NewPic(const char *name, int width, int height, int alpha, const unsigned char *pixels)
{
    const pickey_t key = Draw_PicKey(name);
    cachepic_t *pic = draw_pics.buckets[key.bucket];
    while (pic && std::strcmp(pic->name, key.name))
        pic = pic->next;
    // The same name and size again only replaces the pixels, which keeps the texture pointer valid
    // for those who hold it.
    if (pic && pic->cacheflags == PICFLAG_CALLERPIXELS && pic->texture && pic->width == width &&
        pic->height == height) {
        R_UpdateTexture(pic->texture, pixels, 0, 0, 0, width, height, 1);
        return pic;
    }
    if (!pic && !(pic = Draw_NewEntry(key))) {
        Con_Printf("Draw_NewPic: numcachepics == MAX_CACHED_PICS\n");
        return &draw_pics.pics[0];
    }
    pic->cacheflags = PICFLAG_CALLERPIXELS;
    pic->width = width;
    pic->height = height;
    // An entry taken over from a file, or one of another size, gives up its own texture before the
    // pointer is overwritten.
    if (pic->ownstexture && pic->texture && pic->texture != r_texture_notexture)
        R_FreeTexture(pic->texture);
    pic->texture = R_LoadTexture2D(pictexturepool, pic->name, width, height, pixels, TEXTYPE_BGRA,
                                   alpha ? TEXF_ALPHA : 0, -1, nullptr);
    pic->ownstexture = 1;
    return pic;
}

void Draw_FreePic(const char *name)
{
    const pickey_t key = Draw_PicKey(name);
    for (cachepic_t *pic = draw_pics.buckets[key.bucket]; pic; pic = pic->next) {
        // Several entries can share a name with different flags; each call empties the first that
        // still has a texture.
        if (std::strcmp(pic->name, key.name) || !pic->texture)
            continue;
        if (pic->ownstexture && pic->texture != r_texture_notexture)
            R_FreeTexture(pic->texture);
        // The entry stays in its bucket, and a null texture makes a later Draw_CachePic load a
        // file picture afresh.
        pic->texture = nullptr;
        pic->width = pic->height = 0;
        return;
    }
}

void Draw_Frame()
{
    if (host.realtime < draw_pics.picfreetime)
        return;
    draw_pics.picfreetime = host.realtime + CACHEPIC_FREEINTERVAL;
    for (int i = 0; i < draw_pics.numcachepics; ++i) {
        cachepic_t *pic = &draw_pics.pics[i];
        // A picture used during pass 7 survives that pass and is freed in pass 8 unless it was
        // used in between, so an idle texture outlives its last use by at least one interval.
        if (pic->loadonuse && pic->ownstexture && pic->texture && pic->lastuseframe < draw_pics.picframe) {
            R_FreeTexture(pic->texture);
            pic->texture = nullptr;
        }
    }
    // Raised after the loop, so that uses from now on count as newer than this pass.
    draw_pics.picframe++;
}
