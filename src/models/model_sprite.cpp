// model_sprite.cpp - the sprite loaders: frames and frame groups, a material
// per picture, the animation scenes and the bounds.
#include "models/model_sprite.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "client/client.h"
#include "core/common.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "gfx/gl_textures.h"
#include "gfx/image_helpers.h"
#include "gfx/palette.h"
#include "models/model_alias.h"
#include "models/model_material.h"
#include "render/r_sprite.h"
#include "render/r_skinframe.h"
#include "world/collision.h"

// Builds sprite models from two file layouts: "JDSP", which holds its pictures as pixels, and
// "JDS2", which holds only sizes, origins and image names. Each loader checks its header, then
// fills three parallel results in the model: scenes, picture extents and one material per picture,
// all indexed by picture number. "JDSP" data is walked twice, once to check and count and once to
// store. The largest reach of a picture gives the bounds at the end. A dedicated server gets
// scenes, extents and bounds but no materials. The settings below are registered by
// Mod_SpriteInit.
constinit cvar_t r_mipsprites = {CVAR_SAVE, "r_mipsprites", "1",
                                 "mipmaps sprites so they render faster in the distance and do not display noise "
                                 "artifacts"};
constinit cvar_t r_labelsprites_scale = {CVAR_SAVE, "r_labelsprites_scale", "1",
                                         "global scale to apply to label sprites before conversion to HUD "
                                         "coordinates"};
constinit cvar_t r_labelsprites_roundtopixels = {
    CVAR_SAVE, "r_labelsprites_roundtopixels", "1",
    "try to make label sprites sharper by rounding their size to 0.5x or 1x and by rounding their position to whole "
    "pixels if possible"};
constinit cvar_t r_overheadsprites_perspective = {CVAR_SAVE, "r_overheadsprites_perspective", "5",
                                                  "fake perspective effect for SPR_OVERHEAD sprites"};
constinit cvar_t r_overheadsprites_pushback = {
    CVAR_SAVE, "r_overheadsprites_pushback", "15",
    "how far to pull the SPR_OVERHEAD sprites toward the eye (used to avoid intersections with 3D models)"};
constinit cvar_t r_overheadsprites_scalex = {CVAR_SAVE, "r_overheadsprites_scalex", "1",
                                             "additional scale for overhead sprites for x axis"};
constinit cvar_t r_overheadsprites_scaley = {CVAR_SAVE, "r_overheadsprites_scaley", "1",
                                             "additional scale for overhead sprites for y axis"};
constinit cvar_t r_track_sprites = {CVAR_SAVE, "r_track_sprites", "1",
                                    "track SPR_LABEL* sprites by putting them as indicator at the screen border to "
                                    "rotate to"};
constinit cvar_t r_track_sprites_flags = {CVAR_SAVE, "r_track_sprites_flags", "1",
                                          "1: Rotate sprites accordingly, 2: Make it a continuous rotation"};
constinit cvar_t r_track_sprites_scalew = {CVAR_SAVE, "r_track_sprites_scalew", "1",
                                           "width scaling of tracked sprites"};
constinit cvar_t r_track_sprites_scaleh = {CVAR_SAVE, "r_track_sprites_scaleh", "1",
                                           "height scaling of tracked sprites"};

namespace {

constexpr int SPRITE_VERSION_CLASSIC = 1;
constexpr int SPRITE_VERSION_HL = 2;
// Versions 1 and 32 share one header layout and differ in pixel size: 4 bytes a pixel here, 1
// byte, a palette index, in the others.
constexpr int SPRITE_VERSION_32 = 32;
// Four int32 values (width, height, origin x and y) and a 64-byte image name: 16 + 64.
constexpr int JDS2_FRAMESIZE = 80;

// Mod_SpriteInit registers exactly the variables in this list, so a new one has to be added here
// too.
cvar_t *const mod_sprite_variables[] = {
    &r_mipsprites,
    &r_labelsprites_scale,
    &r_labelsprites_roundtopixels,
    &r_overheadsprites_perspective,
    &r_overheadsprites_pushback,
    &r_overheadsprites_scalex,
    &r_overheadsprites_scaley,
    &r_track_sprites,
    &r_track_sprites_flags,
    &r_track_sprites_scalew,
    &r_track_sprites_scaleh,
};

// A cursor over the frame data; a region past the end ends the load.
struct sprite_cursor_t {
    // pos stays at or before end: Take is what moves it, and only after its check.
    const unsigned char *pos;
    const unsigned char *end;

    const unsigned char *Take(std::int64_t size, const char *what)
    {
        // Compares with the bytes left instead of adding to pos, so a huge size cannot push the
        // pointer past the end first. The code after the check relies on Host_Error not returning.
        if (size < 0 || size > end - pos)
            Host_Error("Mod_Sprite_SharedSetup: %s has %s outside the file", loadmodel->name, what);
        const unsigned char *p = pos;
        pos += size;
        return p;
    }
    int Int(const char *what) { return Bytes_GetLittleLong(Take(4, what)); }
};

struct sprite_picture_t {
    // The origin may be negative; width and height are zero or more once ReadPicture has returned.
    int originx, originy, width, height;
    const unsigned char *pixels;
};

// Reads a 16-byte header and steps over the pixels that follow. The pixels stay in the file
// buffer, so the result is good only as long as that buffer is.
sprite_picture_t Mod_Sprite_ReadPicture(sprite_cursor_t *cursor, int version)
{
    const unsigned char *header = cursor->Take(16, "a picture");
    sprite_picture_t picture = {Bytes_GetLittleLong(header), Bytes_GetLittleLong(header + 4),
                                Bytes_GetLittleLong(header + 8), Bytes_GetLittleLong(header + 12), nullptr};
    if (picture.width < 0 || picture.height < 0)
        Host_Error("Mod_Sprite_SharedSetup: %s has a picture of negative size %ix%i", loadmodel->name, picture.width,
                   picture.height);
    // 64 bits hold the product of two int32 sizes, but not always four times that product. The
    // check below therefore divides the bytes left instead: with 1000 bytes left, version 32 has
    // room for 250 pixels.
    const std::int64_t pixels = std::int64_t(picture.width) * picture.height;
    const std::int64_t bytesperpixel = version == SPRITE_VERSION_32 ? 4 : 1;
    if (pixels > (cursor->end - cursor->pos) / bytesperpixel)
        Host_Error("Mod_Sprite_SharedSetup: %s has picture pixels outside the file", loadmodel->name);
    picture.pixels = cursor->Take(pixels * bytesperpixel, "picture pixels");
    return picture;
}

// One frame group's pictures: a single one, or a group's n (at least 1) with
// its intervals; returns n and the group's first interval (0.1 for a single picture).
int Mod_Sprite_ReadGroup(sprite_cursor_t *cursor, float *interval)
{
    *interval = 0.1f;
    // Zero announces a single picture. Any other value announces a group, whose count and n float
    // intervals come before its pictures.
    if (!cursor->Int("a frame"))
        return 1;
    // Checked before the intervals are taken; their size is worked out in 64 bits, so a large n
    // fails the cursor's check instead of wrapping around.
    const int n = cursor->Int("a frame group");
    if (n < 1)
        Host_Error("Mod_Sprite_SharedSetup: Invalid # of frames: %d", n);
    *interval = Bytes_GetLittleFloat(cursor->Take(4 * std::int64_t(n), "frame intervals"));
    return n;
}

// True unless the first 128 characters of the model name hold a '!', which is how a file name asks
// for a sprite that takes light.
bool Mod_Sprite_Fullbright()
{
    return !std::memchr(loadmodel->name, '!', std::min<std::size_t>(std::strlen(loadmodel->name), 128));
}

// Fills a material in place. Additive wins over alpha, so the alpha of the skin frame is looked at
// only for sprites that are not additive.
void Mod_Sprite_SetupMaterial(texture_t *texture, skin_frame_t *skinframe, bool additive)
{
    *texture = {};
    std::uint32_t flags = MATERIALFLAG_WALL | (Mod_Sprite_Fullbright() ? MATERIALFLAG_FULLBRIGHT : 0);
    if (additive)
        flags |= MATERIALFLAG_ADD | MATERIALFLAG_BLENDED | MATERIALFLAG_NOSHADOW;
    else if (skinframe && skinframe->has_alpha)
        flags |= MATERIALFLAG_ALPHA | MATERIALFLAG_BLENDED | MATERIALFLAG_NOSHADOW;
    texture->basematerialflags = texture->currentmaterialflags = flags;
    // The texture is its own current frame. The pointer holds only while the texture stays where
    // it is, so the array must not be moved or copied afterwards.
    texture->currentframe = texture;
    texture->materialpass = texture->passes[0] = Mod_MaterialPassFromSkinFrame(skinframe);
    texture->currentskinframe = skinframe;
    // Blended sprites are not opaque: both the additive and the alpha case above set the blended
    // flag.
    texture->supercontents = SUPERCONTENTS_SOLID | ((flags & MATERIALFLAG_BLENDED) ? 0 : SUPERCONTENTS_OPAQUE);
    texture->basealpha = 1;
}

// The squared distance from the origin to the farthest corner. For up 32, down -32, left -16 and
// right 16 it is 1024 + 256 = 1280. Squares are compared while loading and the one root is taken
// in SetBounds.
float Mod_Sprite_Reach(const sprite_frame_t &frame)
{
    return std::max(frame.up * frame.up, frame.down * frame.down) +
           std::max(frame.left * frame.left, frame.right * frame.right);
}

// The quad may be turned any way to face the viewer, so all three boxes are the same cube around
// the origin with the farthest corner's distance as half its side: a reach of 1280 gives about
// 35.8.
void Mod_Sprite_SetBounds(float maxreach)
{
    model_t *mod = loadmodel;
    const float r = std::sqrt(maxreach);
    for (float *mins : {mod->normalmins, mod->yawmins, mod->rotatedmins})
        std::fill_n(mins, 3, -r);
    for (float *maxs : {mod->normalmaxs, mod->yawmaxs, mod->rotatedmaxs})
        std::fill_n(maxs, 3, r);
    mod->radius = r;
    mod->radius2 = r * r;
}

// Looks at scene 0, so it must run after the scenes are filled. A sprite is animated when it has
// several scenes, or when its first scene is a group of two or more pictures.
void Mod_Sprite_SetAnimated()
{
    model_t *mod = loadmodel;
    mod->surfmesh.isanimated = mod->numframes > 1 || (mod->numframes && mod->animscenes[0].framecount >= 2);
}

// For image files the 0x200 bit is set at all times; for pixels from the sprite itself
// PictureSkinFrame sets it by the compression settings.
int Mod_Sprite_ImageFlags()
{
    return 0x8321 | (r_mipsprites.integer ? 0x2 : 0);
}

// The skin frame of a picture: image files of its name, else its pixels, else "missing".
skin_frame_t *Mod_Sprite_PictureSkinFrame(const char *name, const sprite_picture_t &picture, int version,
                                          const unsigned int *palette)
{
    // A picture of zero width or height passes ReadPicture but has nothing to upload.
    if (picture.width <= 0 || picture.height <= 0)
        return R_SkinFrame_CreateMissing();
    if (skin_frame_t *skinframe = R_SkinFrame_LoadFromImageFiles(name, Mod_Sprite_ImageFlags(), false))
        return skinframe;
    int flags = 0x8121 | (r_mipsprites.integer ? 0x2 : 0);
    if (gl_texturecompression_sprites.integer && gl_texturecompression.integer)
        flags |= 0x200;
    // ReadPicture has already checked that this many pixels are in the file.
    const int pixels = picture.width * picture.height;
    const auto bgra = Mod_Alias_TempArray<unsigned char>(4 * std::size_t(pixels));
    if (version == SPRITE_VERSION_32)
        for (int i = 0; i < pixels; i++) {
            const unsigned char *in = picture.pixels + 4 * i;
            unsigned char *out = bgra.get() + 4 * i;
            // The first and third bytes change places, turning the file's R, G, B, A into B, G, R,
            // A.
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
            out[3] = in[3];
        }
    else
        Image_PaletteToBGRA(picture.pixels, bgra.get(), pixels, palette ? palette : palette_tables.bgra_transparent);
    skin_frame_t *skinframe = R_SkinFrame_LoadBGRA(name, flags, bgra.get(), picture.width, picture.height, false);
    return skinframe ? skinframe : R_SkinFrame_CreateMissing();
}

// Sets Draw and clears the other drawing slots, so that none of them keeps an earlier value.
void Mod_Sprite_SetCommonSlots(model_t *mod, const char *format)
{
    mod->modeldatatypestring = format;
    mod->type = mod_sprite;
    mod->Draw = R_Model_Sprite_Draw;
    mod->DrawSky = nullptr;
    mod->DrawAddWaterPlanes = nullptr;
    mod->DrawDepth = nullptr;
    mod->CompileShadowVolume = nullptr;
    mod->DrawShadowVolume = nullptr;
    mod->DrawLight = nullptr;
}

// Packs blue into the lowest byte and alpha into the highest: red 255, green 128, blue 0 with
// alpha 255 gives 0xFFFF8000.
unsigned int Mod_Sprite_BGRA(const unsigned char *rgb, unsigned char alpha)
{
    return unsigned(rgb[2]) | unsigned(rgb[1]) << 8 | unsigned(rgb[0]) << 16 | unsigned(alpha) << 24;
}

// The palette of a version 2 sprite for its texture format.
void Mod_Sprite_BuildPalette(const unsigned char *rgb, int texformat, unsigned int *palette)
{
    // Format 2 uses the last colour for every entry with the index as alpha, so index 128 is that
    // colour at about half strength. Format 3 makes index 255 fully transparent. Formats 0 and 1
    // are opaque here; format 1 is drawn additively by way of the flag that Mod_JDSP_Load passes
    // on.
    for (int i = 0; i < 256; i++) {
        switch (texformat) {
        case 2:
            palette[i] = Mod_Sprite_BGRA(rgb + 3 * 255, std::uint8_t(i));
            break;
        case 3:
            palette[i] = i == 255 ? 0 : Mod_Sprite_BGRA(rgb + 3 * i, 255);
            break;
        default:
            palette[i] = Mod_Sprite_BGRA(rgb + 3 * i, 255);
            break;
        }
    }
}

} // namespace

void Mod_SpriteInit()
{
    for (cvar_t *var : mod_sprite_variables)
        Cvar_RegisterVariable(var);
}

void Mod_Sprite_SharedSetup(const unsigned char *data, const unsigned char *end, int version,
                            const unsigned int *palette, bool additive)
{
    model_t *mod = loadmodel;
    // The caller must have set numframes, and loadmodel must be the model being filled.
    if (mod->numframes < 1)
        Host_Error("Mod_Sprite_SharedSetup: Invalid # of frames: %d", mod->numframes);
    sprite_cursor_t cursor = {data, end};
    std::int64_t numpictures = 0;
    // The first walk finds the number of pictures, which the header does not give since a frame
    // may be a group. It also meets every region error before the arrays are allocated.
    for (int i = 0; i < mod->numframes; i++) {
        float interval;
        const int n = Mod_Sprite_ReadGroup(&cursor, &interval);
        for (int j = 0; j < n; j++)
            Mod_Sprite_ReadPicture(&cursor, version);
        numpictures += n;
    }
    mod->animscenes = Mod_Alias_PoolArray<animscene_t>(std::size_t(mod->numframes));
    mod->sprite_frames = Mod_Alias_PoolArray<sprite_frame_t>(std::size_t(numpictures));
    mod->data_textures = Mod_Alias_PoolArray<texture_t>(std::size_t(numpictures));
    mod->num_textures = int(numpictures);
    mod->num_texturesperskin = 1;
    // The second walk reads the same bytes, so it meets the same counts and picture stays below
    // numpictures.
    cursor = {data, end};
    float maxreach = 0;
    int picture = 0;
    for (int i = 0; i < mod->numframes; i++) {
        float interval;
        const int n = Mod_Sprite_ReadGroup(&cursor, &interval);
        // Keeps the division below within range: the shortest interval allowed, 0.01, gives about
        // 100 frames a second, and the 0.1 of a single picture gives 10.
        if (interval < 0.01f)
            Host_Error("Mod_Sprite_SharedSetup: invalid interval");
        animscene_t &scene = mod->animscenes[i];
        scene = {.firstframe = picture, .framecount = n, .loop = 1, .framerate = 1 / interval};
        Str_SNPrintf(scene.name, sizeof(scene.name), "frame %i", i);
        for (int j = 0; j < n; j++, picture++) {
            const sprite_picture_t pic = Mod_Sprite_ReadPicture(&cursor, version);
            sprite_frame_t &frame = mod->sprite_frames[picture];
            // In order up, down, left, right. A 64x64 picture with origin -32, 32 reaches from 32
            // down to -32 and from -32 to 32. The sums are made in 64 bits because origin and size
            // can be any int32.
            frame = {float(pic.originy), float(std::int64_t(pic.originy) - pic.height), float(pic.originx),
                     float(std::int64_t(pic.originx) + pic.width)};
            maxreach = std::max(maxreach, Mod_Sprite_Reach(frame));
            // A dedicated server draws nothing, so it skips the images; the extents above are
            // still needed for the bounds.
            if (cls.state == CA_DEDICATED)
                continue;
            // The name under which image files are looked up in place of the pixels: frame 3 is
            // NAME_3 when single, and NAME_3_0, NAME_3_1 and so on when a group.
            char name[MAX_MODEL_NAME + 32];
            if (n == 1)
                Str_SNPrintf(name, sizeof(name), "%s_%i", mod->name, i);
            else
                Str_SNPrintf(name, sizeof(name), "%s_%i_%i", mod->name, i, j);
            Mod_Sprite_SetupMaterial(&mod->data_textures[picture],
                                     Mod_Sprite_PictureSkinFrame(name, pic, version, palette), additive);
        }
    }
    Mod_Sprite_SetBounds(maxreach);
}

void Mod_JDSP_Load(model_t *mod, void *buffer, void *bufferend)
{
    const auto *bytes = static_cast<const unsigned char *>(buffer);
    const auto *end = static_cast<const unsigned char *>(bufferend);
    Mod_Sprite_SetCommonSlots(mod, "SPR1");
    // Called with a growing size: 8 bytes are enough to learn the version, which then tells how
    // long the whole header is.
    const auto header = [&](std::int64_t size) {
        if (end - bytes < size)
            Host_Error("Mod_JDSP_Load: %s has its header outside the file", mod->name);
    };
    header(8);
    const int version = Bytes_GetLittleLong(bytes + 4);
    // Nine int32 values, then the frame data at byte 36.
    if (version == SPRITE_VERSION_CLASSIC || version == SPRITE_VERSION_32) {
        header(36);
        mod->numframes = Bytes_GetLittleLong(bytes + 24);
        mod->sprnum_type = Bytes_GetLittleLong(bytes + 8);
        mod->synctype = Bytes_GetLittleLong(bytes + 32);
        Mod_Sprite_SharedSetup(bytes + 36, end, version, nullptr, false);
    } else if (version == SPRITE_VERSION_HL) {
        // 42 bytes of fields and a palette of 256 colours, 3 bytes each: 42 + 768 = 810, where the
        // frame data starts.
        header(810);
        mod->numframes = Bytes_GetLittleLong(bytes + 28);
        mod->sprnum_type = Bytes_GetLittleLong(bytes + 8);
        mod->synctype = Bytes_GetLittleLong(bytes + 36);
        const int colors = std::uint16_t(Bytes_GetLittleShort(bytes + 40));
        if (colors != 256)
            Host_Error("Mod_JDSP_Load: unexpected number of palette colors %i (should be 256)", colors);
        const int texformat = Bytes_GetLittleLong(bytes + 12);
        // Refused here because BuildPalette would treat an unknown format as an opaque one.
        if (texformat < 0 || texformat > 3)
            Host_Error("Mod_JDSP_Load: unknown texFormat (%i, should be 0, 1, 2, or 3)", texformat);
        unsigned int palette[256];
        Mod_Sprite_BuildPalette(bytes + 42, texformat, palette);
        Mod_Sprite_SharedSetup(bytes + 810, end, version, palette, texformat == 1);
    } else {
        Host_Error("Mod_JDSP_Load: %s has wrong version number (%i). Only %i (tolva), %i (HalfLife), and %i "
                   "(sprite32) supported",
                   mod->name, version, SPRITE_VERSION_CLASSIC, SPRITE_VERSION_HL, SPRITE_VERSION_32);
    }
    // Comes last, as it needs the scenes made by the shared setup.
    Mod_Sprite_SetAnimated();
}

void Mod_JDS2_Load(model_t *mod, void *buffer, void *bufferend)
{
    const auto *bytes = static_cast<const unsigned char *>(buffer);
    const std::int64_t size = static_cast<const unsigned char *>(bufferend) - bytes;
    Mod_Sprite_SetCommonSlots(mod, "SPR2");
    if (size < 12)
        Host_Error("Mod_JDS2_Load: %s has its header outside the file", mod->name);
    const int version = Bytes_GetLittleLong(bytes + 4);
    if (version != 2)
        Host_Error("Mod_JDS2_Load: %s has wrong version number (%i should be 2 (tolva 2)", mod->name, version);
    const int numframes = Bytes_GetLittleLong(bytes + 8);
    if (numframes <= 0)
        Host_Error("Mod_JDS2_Load: Invalid # of frames: %d", numframes);
    // Done in 64 bits and before anything is allocated, so a false count cannot ask for more
    // memory than the file accounts for. A file of 172 bytes has 160 after its header, room for 2
    // frames.
    if (std::int64_t(numframes) * JDS2_FRAMESIZE > size - 12)
        Host_Error("Mod_JDS2_Load: %s has %i frames but room for %i", mod->name, numframes,
                   int((size - 12) / JDS2_FRAMESIZE));
    mod->numframes = numframes;
    // SPR_VIEW_PARALLEL; this layout states no type of its own.
    mod->sprnum_type = 2;
    mod->synctype = 0;
    mod->animscenes = Mod_Alias_PoolArray<animscene_t>(std::size_t(numframes));
    mod->sprite_frames = Mod_Alias_PoolArray<sprite_frame_t>(std::size_t(numframes));
    mod->data_textures = Mod_Alias_PoolArray<texture_t>(std::size_t(numframes));
    mod->num_textures = numframes;
    mod->num_texturesperskin = 1;
    float maxreach = 0;
    for (int i = 0; i < numframes; i++) {
        const unsigned char *in = bytes + 12 + std::int64_t(i) * JDS2_FRAMESIZE;
        // 64-bit values, so the differences below cannot overflow.
        const std::int64_t width = Bytes_GetLittleLong(in), height = Bytes_GetLittleLong(in + 4);
        const std::int64_t originx = Bytes_GetLittleLong(in + 8), originy = Bytes_GetLittleLong(in + 12);
        animscene_t &scene = mod->animscenes[i];
        // Each frame is a scene of one picture, so scene i and picture i are the same.
        scene = {.firstframe = i, .framecount = 1, .loop = 1, .framerate = 10};
        Str_SNPrintf(scene.name, sizeof(scene.name), "frame %i", i);
        sprite_frame_t &frame = mod->sprite_frames[i];
        // The x origin counts the other way from "JDSP": a 64x64 picture with origin 32, 32 gives
        // up 32, down -32, left -32, right 32.
        frame = {float(originy), float(originy - height), float(-originx), float(width - originx)};
        maxreach = std::max(maxreach, Mod_Sprite_Reach(frame));
        if (cls.state == CA_DEDICATED)
            continue;
        // The 64 bytes of the name field and a terminator, as the field may be full.
        char name[65];
        Mod_Alias_CopyName(name, sizeof(name), in + 16, 64);
        skin_frame_t *skinframe = R_SkinFrame_LoadFromImageFiles(name, Mod_Sprite_ImageFlags(), false);
        // A missing image is reported but does not stop the load; the frame shows the "missing"
        // picture at its stated size.
        if (!skinframe) {
            Con_Printf("Mod_JDS2_Load: failed to load %s\n", name);
            skinframe = R_SkinFrame_CreateMissing();
        }
        Mod_Sprite_SetupMaterial(&mod->data_textures[i], skinframe, false);
    }
    Mod_Sprite_SetBounds(maxreach);
    Mod_Sprite_SetAnimated();
}
