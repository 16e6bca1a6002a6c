// model_alias.h - what every mesh model shares: the morph vertex records, the
// vertex-normal table, material choice through skin files, the skin-frame
// material, bounds over every pose, per-frame texture vectors, morph
// animation and the traces of animated meshes; and the mesh-format loaders.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/zone.h"
#include "models/model_shared.h"

struct skinfile_t;

constexpr int MOD_ALIAS_NUMNORMALS = 162;
constexpr float MOD_ALIAS_TEXVECSCALE = 0.00787402f;  // 1/127 rounded: a product, not a division
constexpr float MOD_JDP3_XYZSCALE = 0.015625f;        // 1/64
// Material flags that make a mesh triangle solid but not opaque to sight.
constexpr std::uint32_t MOD_ALIAS_NONOPAQUEFLAGS = 0xC1A90;
// Flags that give a model its water-plane pass.
constexpr std::uint32_t MOD_ALIAS_WATERPLANEFLAGS = 0x21C0000;

// A JDPO or JDP2 vertex: bytes scaled by the model or frame scale.
struct morph_vertex4_t {
    std::uint8_t v[3] = {};
    std::uint8_t lightnormalindex = 0;     // into the normal table; 162 and above read entry 0
};
static_assert(sizeof(morph_vertex4_t) == 4);

// A JDP3 vertex: position in 1/64 units, normal as two byte angles.
struct morph_vertex8_t {
    std::int16_t origin[3] = {};
    std::uint8_t pitch = 0;                // angle from +z, 256 per turn
    std::uint8_t yaw = 0;                  // angle around z, 256 per turn
};
static_assert(sizeof(morph_vertex8_t) == 8);

// Unit S and T vector components times 127, truncated.
struct morph_texvec_t {
    std::int8_t svec[3] = {};
    std::int8_t tvec[3] = {};
};
static_assert(sizeof(morph_texvec_t) == 6);

struct morph_framescale_t {
    float scale[3] = {};
    float translate[3] = {};
};
static_assert(sizeof(morph_framescale_t) == 24);

// The file bytes a loader reads; every region is checked against the real end.
struct mod_filebytes_t {
    const unsigned char *data = nullptr;
    std::int64_t size = 0;
};

struct mod_memfree_t {
    void operator()(void *block) const { Mem_Free(block); }
};
template <typename T>
using mod_memblock_t = std::unique_ptr<T[], mod_memfree_t>;

// count zero-filled T from pool; a loader's scratch, freed with its holder.
template <typename T>
mod_memblock_t<T> Mod_Alias_TempArray(std::size_t count)
{
    return mod_memblock_t<T>(static_cast<T *>(Mem_Alloc(temp_pool, nullptr, count ? sizeof(T) * count : 1)));
}
// count zero-filled T from loadmodel's pool (never a null pointer).
template <typename T>
T *Mod_Alias_PoolArray(std::size_t count)
{
    return static_cast<T *>(Mem_Alloc(loadmodel->mempool, nullptr, count ? sizeof(T) * count : 1));
}

// The 162 unit normals the morph formats index (our own table, shared with
// the fixtures and the model export).
const float (*Mod_Alias_NormalTable())[3];

// True when [offset, offset + size) lies inside the file; sizes may be any 64-bit value.
bool Mod_Alias_RegionFits(const mod_filebytes_t &file, std::int64_t offset, std::int64_t size);
// The same for count records of itemsize bytes, without forming their product.
bool Mod_Alias_ArrayFits(const mod_filebytes_t &file, std::int64_t offset, std::int64_t count, std::int64_t itemsize);
// The texture flags of mesh skins: base plus mipmapping under r_mipskins.
int Mod_Alias_TextureFlags(int base);
// skinscenes of loadmodel: one scene per skin {i, 1 frame, loop, 10 fps}.
void Mod_Alias_MakeSkinScenes(int numskins);
// The material of a texture built from a skin frame; on a dedicated server
// the texture is only cleared.
void Mod_Alias_SkinFrameMaterial(texture_t *texture, skin_frame_t *skinframe);
// The skin-frame material of the "missing" skin frame.
void Mod_Alias_MissingSkinMaterial(texture_t *texture);
// A terminated copy of a fixed-size name field of the file, cut to fit out.
void Mod_Alias_CopyName(char *out, std::size_t outsize, const unsigned char *in, std::size_t insize);
// loadmodel's 16-bit element copy (at most 65536 vertices) and, under
// r_enableshadowvolumes, its triangle neighbours.
void Mod_Alias_FinishElements();
// One surface over all of loadmodel's mesh with its first texture.
void Mod_Alias_MakeSingleSurface();
// One texture per skin file, num_surfaces textures apart; without skin files
// one texture from the default name.
void Mod_LoadTexturesFromSkinFiles(texture_t *textures, const skinfile_t *skinfile, const char *meshname,
                                   const char *shadername);
// Bounds of loadmodel over every pose; returns whether any pose differs from pose 0.
int Mod_Alias_ComputeBounds();
// Base arrays (frame 0) and the per-frame texture vectors of loadmodel.
void Mod_Morph_CompileFrames();

void Mod_Morph_AnimateVertices(const model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton,
                               float *vertex3f, float *normal3f, float *svector3f, float *tvector3f);
void Mod_JDP3_AnimateVertices(const model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton,
                              float *vertex3f, float *normal3f, float *svector3f, float *tvector3f);

// Whether the pose is the model's first frame alone: no skeleton, no blend.
bool Mod_Alias_StaticPose(const frameblend_t *frameblend, const skeleton_t *skeleton);
void Mod_Alias_TraceBox(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton, trace_t *trace,
                        const float *start, const float *mins, const float *maxs, const float *end,
                        int hitsupercontentsmask, int skipsupercontentsmask, int skipmaterialflagsmask);
void Mod_Alias_TraceLine(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton, trace_t *trace,
                         const float *start, const float *end, int hitsupercontentsmask, int skipsupercontentsmask,
                         int skipmaterialflagsmask);

// The drawing and trace slots every mesh loader installs first.
void Mod_Alias_SetSlots(model_t *mod, mod_animatevertices_t animatevertices);
// The BIH trace slots of a mesh that does not move.
void Mod_Alias_SetStaticCollisionSlots(model_t *mod);
// DrawSky and DrawAddWaterPlanes from the union of the materials' flags.
void Mod_Alias_SetSkyAndWaterSlots(model_t *mod, std::uint32_t materialflags);
// The forced animated flag, the collision BIH and the slots chosen after a mesh load.
void Mod_Alias_FinishLoad();

// The format loaders: fill the record from [buffer, bufferend) or end the
// load with a host error.
void Mod_JDPO_Load(model_t *mod, void *buffer, void *bufferend);
void Mod_JDP2_Load(model_t *mod, void *buffer, void *bufferend);
void Mod_JDP3_Load(model_t *mod, void *buffer, void *bufferend);
void Mod_OBJ_Load(model_t *mod, void *buffer, void *bufferend);
void Mod_MAP_Load(model_t *mod, void *buffer, void *bufferend);
