// r_skinframe.h - skin frames: the textures one skin or material image needs,
// cached by name; and the cube maps made from six face images.
#pragma once
#include <cstdint>

struct rtexture_t;

// The skin frames' own request bit: reload even when a frame of the name is cached.
constexpr int SKINFRAME_FORCERELOAD = int(0x80000000u);
constexpr int SKINFRAME_NAMESIZE = 128;

struct skin_frame_t {
    rtexture_t *stain_texture = nullptr;
    rtexture_t *merged_texture = nullptr;  // base with its colour-mapped parts; the base for memory loaders
    rtexture_t *base_texture = nullptr;    // none: not loaded (yet)
    rtexture_t *pants_texture = nullptr;
    rtexture_t *shirt_texture = nullptr;
    rtexture_t *normalmap_texture = nullptr; // tangent-space normals, height in alpha
    rtexture_t *gloss_texture = nullptr;
    rtexture_t *glow_texture = nullptr;
    rtexture_t *fogmask_texture = nullptr; // white with the base's alpha
    rtexture_t *reflect_texture = nullptr;
    skin_frame_t *hash_next = nullptr;
    char name[SKINFRAME_NAMESIZE] = {};    // the key: the name without an image extension
    int texture_flags = 0;                 // of the request, force-reload bit cleared
    int key_width = 0;                     // source pixels' size; 0 for image files
    int key_height = 0;
    int key_crc = 0;                       // CRC-16 of the source pixels; 0 for files, -1 forced
    int load_sequence = 0;                 // the sequence of the last use; 0: textures freed
    int has_alpha = 0;
    float average_color[4] = {};
    unsigned char *palette_pixels = nullptr; // 8-bit frames: indices kept for generating textures
    int palette_width = 0;
    int palette_height = 0;
    int has_color_mapping = 0;
    int generate_base = 0;                 // still to build from palette_pixels
    int generate_merged = 0;
    int generate_normalmap = 0;
    int generate_glow = 0;
};

extern int r_skinframe_loadsequence;       // the current load sequence, 1..199

// The store: emptied by the renderer's start (sequence 1), freed by its shutdown.
void R_SkinFrame_ResetStore();
void R_SkinFrame_FreeStore();
// Store and cube-map cache dropped without freeing, once the renderer's pool has gone.
void R_SkinFrame_Forget();

// A new map's load sequence: 199 wraps to 1.
void R_SkinFrame_NextLoadSequence();
// Marks the frame used by the coming map; none does nothing.
void R_SkinFrame_Touch(skin_frame_t *frame);
// Frees the textures of every frame the current sequence did not touch.
void R_SkinFrame_PurgeUnused();
// Releases the frame's textures; the frame stays cached with sequence 0.
void R_SkinFrame_FreeTextures(skin_frame_t *frame);
// The first frame of the name after previous (none: from the bucket's head), whatever its keys.
skin_frame_t *R_SkinFrame_LookupByName(const skin_frame_t *previous, const char *name);
// The cached frame of the name, flags and keys; with add a new one when none matches.
skin_frame_t *R_SkinFrame_FindOrCreate(const char *name, int texture_flags, int key_width, int key_height,
                                       int key_crc, bool add);

// The loaders give none on a dedicated server and before the renderer's first start.
skin_frame_t *R_SkinFrame_LoadFromImageFiles(const char *name, int texture_flags, bool complain);
skin_frame_t *R_SkinFrame_LoadBGRA(const char *name, int texture_flags, const unsigned char *pixels, int width,
                                   int height, bool srgb);
// Keeps the indices for generating the textures later; makes none itself.
skin_frame_t *R_SkinFrame_LoadPaletted(const char *name, int texture_flags, bool load_pants_and_shirt,
                                       bool load_glow, const unsigned char *pixels, int width, int height);
// 8-bit indices with two palettes of 256 BGRA entries: the base's and the fog mask's.
skin_frame_t *R_SkinFrame_LoadEmbedded8Bit(const char *name, int texture_flags, const unsigned char *pixels,
                                           int width, int height, const unsigned int *palette,
                                           const unsigned int *alpha_palette);
// The frame "missing": no textures, a random average colour.
skin_frame_t *R_SkinFrame_CreateMissing();

// The cube-map cache: emptied by the renderer's start.
void R_CubeMaps_Clear();
int R_CubeMaps_Count();
// The cached or newly loaded cube map of six face images; none the first
// time a name fails, the white cube after.
rtexture_t *R_LoadCubemapFaces(const char *name);

