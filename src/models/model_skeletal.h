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

// --- steps every skeletal loader shares (they work on loadmodel) ---------------------

// The four largest influences of a vertex, largest first.
struct skeletal_weights_t {
    int count = 0;                         // slots filled so far, at most 4
    int index[4] = {};
    float influence[4] = {};
};
// Retains (bone, influence) when it is strictly larger than a retained one
// (the first weight always fills the first slot); ties keep the earlier.
void Mod_Skeletal_RetainWeight(skeletal_weights_t *weights, int bone, float influence);

struct skinfile_t;

// The format name, sync type 1 and the alias type, set before anything can fail.
void Mod_Skeletal_SetFormat(model_t *mod, const char *format);
// The skin files of loadmodel, at least one skin, and the skin scenes.
skinfile_t *Mod_Skeletal_LoadSkins();
// The mesh arrays of a skeletal model; the blend arrays only when asked.
void Mod_Skeletal_AllocMesh(int numvertices, int numtriangles, bool blends);
// num_surfaces surfaces and numskins * num_surfaces textures.
void Mod_Skeletal_AllocSurfaces(int numsurfaces);
// Compact poses from 12 row-major floats per pose and bone (num_poses *
// num_bones of them), with the pose scale taken from all of them.
void Mod_Skeletal_PosesFromMatrices(const float *matrices);
// One compact pose from an origin and a quaternion whose w is made not above 0.
void Mod_Skeletal_EncodePose(std::int16_t pose[7], const float origin[3], const float quat[4], float invscale);
// The pose scale from the largest absolute translation value (0 leaves an inverse of 0).
void Mod_Skeletal_SetPoseScale(float largest);
void Mod_Skeletal_BuildBaseInverse();
int Mod_Skeletal_QuantiseBlend(model_t *model, const int *newindex, const float *newinfluence);
int Mod_Skeletal_FindOrAddBlend(model_t *model, const skeletal_blend_t *newblend);
// The blend index and the vertex's own index and weight bytes.
void Mod_Skeletal_SetVertexWeights(int vertex, const skeletal_weights_t &weights);
// Shrinks the blend table to the entries used.
void Mod_Skeletal_ShrinkBlends();

struct skeletal_finish_t {
    bool baseinverse = true;               // from pose 0; PSK and INTERTOLVAMODEL build theirs
    bool normals = false;
    bool texturevectors = true;
    bool bounds = true;                    // Mod_Alias_ComputeBounds
    bool animatedfrombounds = true;
};
// Sorting, 16-bit elements and neighbours, base inverse, normals and texture
// vectors, bounds, the collision BIH and the slots that follow.
void Mod_Skeletal_FinishMesh(const skeletal_finish_t &finish);

// The skeletal format loaders: fill the record from [buffer, bufferend) or
// end the load with a host error.
void Mod_HARNESTMODEL_Load(model_t *mod, void *buffer, void *bufferend);
void Mod_GLIMMERFENMODEL_Load(model_t *mod, void *buffer, void *bufferend);
void Mod_PSKMODEL_Load(model_t *mod, void *buffer, void *bufferend);
void Mod_INTERTOLVAMODEL_Load(model_t *mod, void *buffer, void *bufferend);
