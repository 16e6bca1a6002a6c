// model_skeletal.h - what every animated mesh shares: bones and tags, per-bone
// transforms from a frame blend or a skeleton, CPU skinning on a generic and
// an SSE path, tag lookups, and the alias start-up.
#pragma once
#include <cstddef>
#include <cstdint>

struct cvar_t;
struct frameblend_t;
struct mat4_t;
struct model_t;
struct skeleton_t;

struct model_bone_t {
    char name[64] = {};                    // looked up case-insensitively
    int flags = 0;
    int parent = -1;                       // -1 for a root; always below the bone's own index
};

struct model_tag_t {
    char name[64] = {};
    float matrix[12] = {};                 // forward, left, up axes, then origin
};

// A vertex blend index below num_bones is that bone alone; num_bones + i is entry i.
struct skeletal_blend_t {
    std::uint8_t index[4] = {};
    std::uint8_t influence[4] = {};        // weight times 255
};

extern float mod_latlong_sin[320];         // sin(i * 2pi / 256); entry i + 64 is cos(i)
extern bool mod_skeletal_sse;              // decided once by Mod_Alias_Init

extern cvar_t r_skeletal_use_sse;
extern cvar_t r_skeletal_debugbone;
extern cvar_t r_skeletal_debugbonecomponent;
extern cvar_t r_skeletal_debugbonevalue;
extern cvar_t r_skeletal_debugtranslatex;
extern cvar_t r_skeletal_debugtranslatey;
extern cvar_t r_skeletal_debugtranslatez;
extern cvar_t mod_alias_supporttagscale;
extern cvar_t mod_alias_force_animated;

void Mod_Alias_Init();

// The calling thread's scratch buffer of at least size bytes, 16-byte aligned;
// grown only, old contents kept when it is large enough.
void *Mod_Skeletal_GetScratch(std::size_t size);
// Frees the calling thread's buffer; a thread's buffer also goes when it ends.
void Mod_Skeletal_FreeScratch();

// One row-major 3x4 relative transform per bone into relative; the model-space
// poses into absolute, or into the scratch buffer when absolute is null.
void Mod_Skeletal_BuildTransforms(const model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton,
                                  float *absolute, float *relative);
// Deform the mesh into each output that is not null (3 floats a vertex). The
// two paths give the same bits.
void Mod_Skeletal_AnimateMeshGeneric(const model_t *model, const frameblend_t *frameblend,
                                     const skeleton_t *skeleton, float *vertex3f, float *normal3f, float *svector3f,
                                     float *tvector3f);
void Mod_Skeletal_AnimateMeshSSE(const model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton,
                                 float *vertex3f, float *normal3f, float *svector3f, float *tvector3f);
// The AnimateVertices operation of skeletal formats: copies the base arrays of
// a model without bones, else picks the path.
void Mod_Skeletal_AnimateVertices(const model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton,
                                  float *vertex3f, float *normal3f, float *svector3f, float *tvector3f);

// 0 success, 4 index out of range (out stays the identity).
int Mod_Alias_GetTagMatrix(const model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton,
                           int tagindex, mat4_t *out);
// 0 success, 1 index out of range, 2 neither bones nor tags.
int Mod_Alias_GetTagInfo(const model_t *model, int skin, const frameblend_t *frameblend, const skeleton_t *skeleton,
                         int tagindex, int *parentindex, const char **tagname, mat4_t *tag_localmatrix);
// 1-based index of the bone or tag of that name, 0 for none.
int Mod_Alias_GetTagIndexForName(const model_t *model, int skin, const char *name);
