// r_skinframe_cubemap.cpp - cube maps from six face images, cached by name
// (case ignored) for light projections and client programs.
#include <cstdint>
#include <cstring>
#include <strings.h>

#include "core/common_text.h"
#include "core/console.h"
#include "core/host.h"
#include "core/zone.h"
#include "gfx/gl_textures.h"
#include "gfx/image.h"
#include "gfx/image_helpers.h"
#include "gfx/vid.h"
#include "render/gl_rmain.h"
#include "render/r_skinframe.h"
#include "render/r_skinframe_internal.h"

namespace {

// Once this many names are held, R_LoadCubemapFaces answers a new name with the white cube and
// does not try to load it.
constexpr int CUBEMAP_MAXENTRIES = 1024;
constexpr int CUBEMAP_FACES = 6;
constexpr int CUBEMAP_SETS = 3;

// One name that was asked for. A null texture records that its load failed, so the name is not
// tried again while the entry stays in the cache.
struct cubemap_cache_entry_t {
    char name[64];
    rtexture_t *texture;
};

// The first count entries are filled, in the order their names were first asked for, and lookups
// search them from the front.
struct cubemap_cache_t {
    cubemap_cache_entry_t *entries[CUBEMAP_MAXENTRIES] = {};
    int count = 0;
};

cubemap_cache_t r_cubemaps;

struct cubemap_face_t {
    const char *suffix;
    bool flipx, flipy, transpose;
};

// Faces +x, -x, +y, -y, +z, -z of each set; only the third set's images are turned.
constexpr cubemap_face_t cubemap_sets[CUBEMAP_SETS][CUBEMAP_FACES] = {
    {{"px", false, false, false}, {"nx", false, false, false}, {"py", false, false, false},
     {"ny", false, false, false}, {"pz", false, false, false}, {"nz", false, false, false}},
    {{"posx", false, false, false}, {"negx", false, false, false}, {"posy", false, false, false},
     {"negy", false, false, false}, {"posz", false, false, false}, {"negz", false, false, false}},
    {{"rt", true, false, true},
     {"lf", false, true, true},
     {"ft", true, true, false},
     {"bk", false, false, false},
     {"up", true, false, true},
     {"dn", true, false, true}},
};

// A null buffer means that no face has been accepted yet. The first accepted face sets the size
// that the others must share.
struct cubemap_build_t {
    unsigned char *buffer = nullptr;
    int size = 0;
};

// Copies one face image into the cube, or refuses it with a message.
void Cubemap_AcceptFace(cubemap_build_t *cube, const char *facename, const unsigned char *pixels, int width,
                        int height, int face, const cubemap_face_t &how)
{
    // The first face only has to be square, while later ones must also match its size: after a
    // 256x256 face, a 128x128 one is refused.
    if (width != height || (cube->buffer && width != cube->size)) {
        Con_Printf("Cubemap image \"%s\" (%ix%i) is not square, OpenGL requires square cubemaps.\n", facename,
                   width, height);
        return;
    }
    // A larger face cannot become a texture, and its buffer alone may not fit in memory.
    if (width > vid.maxtexturesize_2d) {
        Con_Printf("Cubemap image \"%s\" (%ix%i) is larger than the largest texture (%i).\n", facename, width,
                   height, vid.maxtexturesize_2d);
        return;
    }
    // The 64-bit product cannot overflow an int. A width of 1024 gives 4194304 bytes for one face
    // and 25165824 for the six.
    const std::uint64_t facebytes = std::uint64_t(width) * std::uint64_t(width) * 4;
    // One block holds the six faces back to back; Cubemap_Load frees it after the upload.
    if (!cube->buffer) {
        cube->size = width;
        cube->buffer = static_cast<unsigned char *>(
            Mem_Alloc(temp_pool, nullptr, std::size_t(facebytes * CUBEMAP_FACES)));
    }
    static constexpr int components[4] = {0, 1, 2, 3};
    // The face index alone gives the offset, so face 2 (+y) starts at 2 * facebytes even if an
    // earlier face was missing.
    Image_CopyRemap(cube->buffer + std::size_t(facebytes) * std::size_t(face), pixels, width, width, how.flipx,
                    how.flipy, how.transpose, 4, 4, components);
}

// The first set with any accepted face fills the cube.
cubemap_build_t Cubemap_LoadFaces(const char *name)
{
    cubemap_build_t cube;
    for (const auto &set : cubemap_sets) {
        for (int face = 0; face < CUBEMAP_FACES; ++face) {
            char facename[256];
            Str_SNPrintf(facename, sizeof(facename), "%s%s", name, set[face].suffix);
            // Name and suffix are joined with nothing between them, so "env/hall" asks for
            // "env/hallpx". A missing face is skipped here, and Cubemap_Load reports only when no
            // set gave a face.
            unsigned char *pixels = loadimagepixelsrgba(facename, false, false, false, nullptr);
            if (!pixels)
                continue;
            Cubemap_AcceptFace(&cube, facename, pixels, image_width, image_height, face, set[face]);
            Mem_Free(pixels);
        }
        // Sets are not mixed: one accepted face ends the search. A set whose images were all
        // refused leaves the buffer null, so the next set is still tried.
        if (cube.buffer)
            break;
    }
    return cube;
}

void Cubemap_ReportFailure(const char *name)
{
    Con_DevPrintf("failed to load cubemap \"%s\"\n", name);
    if (!developer_loading.integer)
        return;
    Con_Print("(tried tried images ");
    const char *separator = "";
    for (const auto &set : cubemap_sets)
        for (const cubemap_face_t &face : set) {
            Con_Printf("%s\"%s%s.tga\"", separator, name, face.suffix);
            separator = ", ";
        }
    Con_Print(" and was unable to find any of them).\n");
}

rtexture_t *Cubemap_Load(const char *name)
{
    cubemap_build_t cube = Cubemap_LoadFaces(name);
    if (!cube.buffer) {
        Cubemap_ReportFailure(name);
        return nullptr;
    }
    if (developer_loading.integer)
        Con_Printf("loading cubemap \"%s\"\n", name);
    std::uint32_t flags = TEXF_CLAMP | TEXF_LINEAR;
    if (gl_texturecompression_lightcubemaps.integer)
        flags |= TEXF_COMPRESS;
    rtexture_t *texture = R_LoadTextureCubeMap(r_main_texturepool, name, cube.size, cube.buffer,
                                               vid.sRGB3D ? TEXTYPE_SRGB_BGRA : TEXTYPE_BGRA, flags, -1, nullptr);
    Mem_Free(cube.buffer);
    return texture;
}

} // namespace

// Frees the entries but not the textures they point to, then resets the table so that no freed
// entry can be found by a later lookup.
void R_CubeMaps_Clear()
{
    for (int i = 0; i < r_cubemaps.count; ++i)
        Mem_Free(r_cubemaps.entries[i]);
    r_cubemaps = {};
}

// Unlike R_CubeMaps_Clear this must not free the entries: they were allocated from the renderer's
// pool, and their pointers are dead once it has gone.
void R_CubeMaps_Forget()
{
    r_cubemaps = {};
}

int R_CubeMaps_Count()
{
    return r_cubemaps.count;
}

rtexture_t *R_LoadCubemapFaces(const char *name)
{
    // A cached entry without a texture is an earlier failure and yields the white cube.
    for (int i = 0; i < r_cubemaps.count; ++i)
        if (!strcasecmp(r_cubemaps.entries[i]->name, name))
            return r_cubemaps.entries[i]->texture ? r_cubemaps.entries[i]->texture : r_texture_whitecube;
    if (r_cubemaps.count >= CUBEMAP_MAXENTRIES || !r_main_mempool)
        return r_texture_whitecube;
    auto *entry = static_cast<cubemap_cache_entry_t *>(Mem_Alloc(r_main_mempool, nullptr, sizeof(cubemap_cache_entry_t)));
    Str_SNPrintf(entry->name, sizeof(entry->name), "%s", name);
    // The entry joins the cache before the load, so a failure is remembered too: this call returns
    // null and the next one for the name gets the white cube.
    r_cubemaps.entries[r_cubemaps.count++] = entry;
    entry->texture = Cubemap_Load(name);
    return entry->texture;
}
