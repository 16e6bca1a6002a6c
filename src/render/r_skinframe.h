// r_skinframe.h - skin frames: the images of a material. Today
// a skin frame keeps its name, flags, has-alpha flag and palette indices, and
// its base image as a texture record.
#pragma once
#include <cstdint>

struct rtexture_t;

struct skin_frame_t {
    char basename[128] = {};
    int textureflags = 0;
    int hasalpha = 0;                      // the base image has transparent pixels
    rtexture_t *base = nullptr;
    unsigned char *qpixels = nullptr;      // palette indices kept for colour-mapped regeneration
    int qwidth = 0;
    int qheight = 0;
    int qhascolormapping = 0;
    int qgeneratemerged = 0;               // glowing pixels wanted
    int loadsequence = 0;                  // the load sequence that last touched it
};

extern int r_skinframe_loadsequence;       // the current load sequence

// A skin frame from the image files of the base name, or none.
skin_frame_t *R_SkinFrame_LoadFromImageFiles(const char *name, int textureflags, bool complain);
// A skin frame from B, G, R, A pixels, or none on a dedicated server.
skin_frame_t *R_SkinFrame_LoadBGRA(const char *name, int textureflags, const unsigned char *skindata, int width,
                                   int height, bool srgb);
// A skin frame from palette indices, kept for regeneration; none on a dedicated server.
skin_frame_t *R_SkinFrame_LoadPaletted(const char *name, int textureflags, bool colormapped, bool fullbrights,
                                       const unsigned char *skindata, int width, int height);
// The shared "missing" skin frame.
skin_frame_t *R_SkinFrame_CreateMissing();
// Marks the frame as used by the current load sequence; null does nothing.
void R_SkinFrame_Touch(skin_frame_t *skinframe);
// A new map's load sequence: 1 to 199, then 1 again.
void R_SkinFrame_NextLoadSequence();
// After a new map's loads: the frames the sequence did not touch lose their textures.
void R_SkinFrame_PurgeUnused();
// The store emptied at the renderer's start (load sequence 1), and freed at its shutdown.
void R_SkinFrame_ResetStore();
void R_SkinFrame_FreeStore();
// The cube-map cache emptied.
void R_CubeMaps_Clear();
// The player-skin cache forgotten (start and shutdown) or freed (new map).
void R_PlayerSkins_Forget();
void R_PlayerSkins_Free();
