// draw_pic.h - the picture cache: every named 2D picture, found in a DDS copy,
// an image file, a ".lmp" lump, a lump of gfx.wad or among the built-in
// pictures, or given by a caller's pixels; textures loaded at once or on first
// use and freed again when unused.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/cvar.h"

struct rtexture_t;
struct rtexturepool_t;

// Cache flags of a request.
constexpr int PICFLAG_LOADONUSE = 1;       // texture made when first drawn, freed when unused
constexpr int PICFLAG_QUIET = 2;           // no developer message when nothing gives the picture
constexpr int PICFLAG_NOCOMPRESS = 4;
constexpr int PICFLAG_NOCLAMP = 8;         // repeats, so scrolled coordinates wrap
constexpr int PICFLAG_CALLERPIXELS = 16;   // set by Draw_NewPic alone: the pixels came from a caller
constexpr int PICFLAG_MIPMAP = 32;
constexpr int PICFLAG_NEAREST = 64;

constexpr int MAX_CACHED_PICS = 1024;
constexpr int CACHEPIC_BUCKETS = 256;

struct cachepic_t {
    int width = 0;                         // virtual-screen units
    int height = 0;
    int loadonuse = 0;                     // the texture may be absent until drawn
    std::uint32_t textureflags = 0;        // of the texture made or to be made
    int lastuseframe = 0;                  // picframe when the texture was last asked for
    rtexture_t *texture = nullptr;
    cachepic_t *next = nullptr;            // in its bucket
    int cacheflags = 0;                    // of the request that last loaded the entry
    int hasalpha = 0;                      // some pixel below 255; 1 when undetermined
    char name[128] = {};                   // the key, at most 127 characters
    int ownstexture = 0;                   // 0 for a dynamic texture or the shared placeholder
};

extern rtexturepool_t *pictexturepool;     // every picture and font texture; none while stopped

// Empties the cache: no entries, empty buckets. The textures are the pool's.
void Draw_ResetPicCache();
// Never none: a full cache gives its first entry.
cachepic_t *Draw_CachePic(const char *name, int cachepicflags);
cachepic_t *Draw_CachePicNoFlags(const char *name);
// The picture's texture, loading a deferred one; marks the picture used.
rtexture_t *Draw_GetPicTexture(cachepic_t *pic);
// The picture of that name from the caller's width x height B, G, R, A
// pixels, updated in place when the size holds; a full cache gives its first
// entry unchanged.
cachepic_t *Draw_NewPic(const char *name, int width, int height, int alpha, const unsigned char *pixels);
// Drops the texture of the first entry of that name that has one.
void Draw_FreePic(const char *name);
// Once per drawn screen: frees deferred textures not drawn since the last pass.
void Draw_Frame();

// The size a ".lmp" or wad picture lump claims, when its bytes hold the
// header and width x height indices after it; false otherwise.
bool Draw_LumpPicSize(const unsigned char *data, std::size_t size, int *width, int *height);
