// model_skeletal.cpp - per-bone transforms, CPU skinning (generic and SSE, bit
// for bit the same), tag lookups and the alias start-up.
#include "models/model_skeletal.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <strings.h>

#include "core/console.h"
#include "core/cvar.h"
#include "core/matrixlib.h"
#include "core/sys_shared.h"
#include "core/zone.h"
#include "models/model_alias.h"
#include "models/model_mesh.h"
#include "models/model_procmesh.h"
#include "models/model_shared.h"
#include "models/model_skin.h"
#include "render/gl_rmain.h"
#include "render/r_main_cvars.h"
#include "vm/progsvm.h"

// Turns the blended frame poses of a skeletal model, or the matrices of a supplied skeleton, into
// deformed vertices, and answers tag queries on the same data. Loaders fill the pose, blend and
// base-inverse arrays through the helpers in the last section. At draw or trace time one matrix
// per bone is built, then one per distinct weight mix, and a vertex picks its matrix by a single
// index. Those matrices live in a per-thread scratch buffer. Start-up registers the variables and
// decides whether the SSE path may run.
constinit float mod_latlong_sin[320] = {};
constinit bool mod_skeletal_sse = false;

constinit cvar_t r_skeletal_use_sse = {0, "r_skeletal_use_sse", "1", "use SSE for skeletal model animation"};
// The default of -1 equals no bone index, so the debug offset is off until a bone is named.
constinit cvar_t r_skeletal_debugbone = {0, "r_skeletal_debugbone", "-1",
                                         "development cvar for testing skeletal model code"};
// Index into the row-major 3x4 matrix of the bone: 3, 7 and 11 are the x, y and z translation, the
// others rotation terms. The default of 3 therefore shifts the bone along x.
constinit cvar_t r_skeletal_debugbonecomponent = {0, "r_skeletal_debugbonecomponent", "3",
                                                  "development cvar for testing skeletal model code"};
constinit cvar_t r_skeletal_debugbonevalue = {0, "r_skeletal_debugbonevalue", "100",
                                              "development cvar for testing skeletal model code"};
constinit cvar_t r_skeletal_debugtranslatex = {0, "r_skeletal_debugtranslatex", "1",
                                               "development cvar for testing skeletal model code"};
constinit cvar_t r_skeletal_debugtranslatey = {0, "r_skeletal_debugtranslatey", "1",
                                               "development cvar for testing skeletal model code"};
constinit cvar_t r_skeletal_debugtranslatez = {0, "r_skeletal_debugtranslatez", "1",
                                               "development cvar for testing skeletal model code"};
constinit cvar_t mod_alias_supporttagscale = {
    0, "mod_alias_supporttagscale", "1",
    "support scaling factors in bone/tag attachment matrices as supported by MD3"};
constinit cvar_t mod_alias_force_animated = {
    0, "mod_alias_force_animated", "",
    "if set to an non-empty string, overrides the is-animated flag of any alias models (for benchmarking)"};

// r_skeletal_use_sse is left out because it gets registered separately, and only where SSE was
// found.
static cvar_t *const mod_alias_variables[] = {
    &r_skeletal_debugbone,       &r_skeletal_debugbonecomponent, &r_skeletal_debugbonevalue,
    &r_skeletal_debugtranslatex, &r_skeletal_debugtranslatey,    &r_skeletal_debugtranslatez,
    &mod_alias_supporttagscale,  &mod_alias_force_animated,
};

constexpr float MOD_SKELETAL_WEIGHTSCALE = 0.00392157f;   // one weight byte; a product, not a division

void Mod_Alias_Init()
{
    // Until this has run, mod_skeletal_sse is false and skinning takes the generic path.
    for (cvar_t *var : mod_alias_variables)
        Cvar_RegisterVariable(var);
    // 256 steps make a full turn and the further 64 a quarter turn, so for i from 0 to 255 entry i
    // + 64 is the cosine of entry i's angle without wrapping the index. Entry 64 is 1, entry 0 is
    // 0 and the cosine of angle 0 is read at 64.
    for (int i = 0; i < 320; i++)
        mod_latlong_sin[i] = float(std::sin(i * 2 * std::numbers::pi / 256));
    mod_skeletal_sse = System_HaveSSE();
    if (mod_skeletal_sse) {
        Con_Printf("Skeletal animation uses SSE code path\n");
        Cvar_RegisterVariable(&r_skeletal_use_sse);
    } else {
        Con_Printf("Skeletal animation uses generic code path (SSE disabled or not detected)\n");
    }
}

// --- scratch buffer ----------------------------------------------------------------------

// One per thread: the server thread traces animated models while the client
// deforms models for drawing.
struct skeletal_scratch_t {
    // The block belongs to the thread that asked for it; data and size change together, and size 0
    // means there is no block.
    void *data = nullptr;
    std::size_t size = 0;
    constexpr skeletal_scratch_t() = default;
    // A copy would own the same block and free it a second time, so copying is ruled out.
    skeletal_scratch_t(const skeletal_scratch_t &) = delete;
    skeletal_scratch_t &operator=(const skeletal_scratch_t &) = delete;
    // At thread end the pools may already be gone (a released engine): free
    // only a block that still lives.
    ~skeletal_scratch_t()
    {
        if (data && zone_pool && Mem_IsAllocated(zone_pool, data))
            Mem_Free(data);
    }
};
static constinit thread_local skeletal_scratch_t mod_skeletal_scratch;

void *Mod_Skeletal_GetScratch(std::size_t size)
{
    // Returns the calling thread's block, growing it when the request is larger than it has been
    // so far. A later, larger request frees the old block, so a pointer from an earlier call must
    // not be kept across one.
    skeletal_scratch_t &s = mod_skeletal_scratch;
    if (s.size >= size)
        return s.data;
    // Freed before the new block is made, since the contents are not carried over; callers must
    // fill what they read.
    if (s.data)
        Mem_Free(s.data);
    // The 16-byte alignment is needed by the SSE path, which places __m128 columns directly in
    // this block.
    s.data = Mem_Alloc(zone_pool, nullptr, size, 16);
    s.size = size;
    return s.data;
}

void Mod_Skeletal_FreeScratch()
{
    // Affects the calling thread's block alone; other threads keep theirs.
    skeletal_scratch_t &s = mod_skeletal_scratch;
    if (s.data)
        Mem_Free(s.data);
    // Both fields must be cleared: with the old size left in place, the next
    // Mod_Skeletal_GetScratch would take its early return and hand out a null pointer.
    s.data = nullptr;
    s.size = 0;
}

// --- steps both paths share ------------------------------------------------------------

static const std::int16_t *Mod_Skeletal_Pose(const model_t *model, int frame, int bone)
{
    // Seven shorts per bone, three for translation and four for the quaternion x y z w, stored
    // frame after frame. With 10 bones, frame 2 and bone 3 start at short 7 * 23 = 161. The cast
    // widens the product before it can overflow an int.
    return model->data_poses7s + 7 * (std::size_t(frame) * model->num_bones + bone);
}

// Entries after 0 count while their weight is above 0; entry 0 always counts.
static int Mod_Skeletal_BlendCount(const frameblend_t *frameblend)
{
    // Starting at 1 keeps the quaternion sum from being empty. Weights of 0.6, 0.4, 0, 0.2 give 2:
    // the scan stops at the first weight not above 0, so used entries must be packed at the front.
    int n = 1;
    while (n < MAX_FRAMEBLENDS && frameblend[n].lerp > 0)
        n++;
    return n;
}

// The rotation and translation of a blended dual quaternion (r, d) as a
// row-major 3x4, with the translation times the pose scale k.
static void Mod_Skeletal_DualQuatToMatrix(const float r[4], const float d[4], float k, float m[12])
{
    const float x = r[0], y = r[1], z = r[2], w = r[3];
    // Dividing by the squared length of r removes any common factor of r and d, because every term
    // below is a product of two of their components. That is why neither the 32767 range of stored
    // quaternions nor blend weights that don't add up to 1 need correcting first. r must not be
    // all zero.
    const float s = 1 / (x * x + y * y + z * z + w * w);
    const float s2 = 2 * s, ks = k * s;
    m[0] = s * (w * w + x * x - y * y - z * z);
    m[1] = s2 * (x * y - z * w);
    m[2] = s2 * (x * z + y * w);
    m[4] = s2 * (x * y + z * w);
    m[5] = s * (w * w - x * x + y * y - z * z);
    m[6] = s2 * (y * z - x * w);
    m[8] = s2 * (x * z - y * w);
    m[9] = s2 * (y * z + x * w);
    m[10] = s * (w * w - x * x - y * y + z * z);
    // Multiplies d by the conjugate of r. For one pose with quaternion (0, 0, 0, 32767) and tx =
    // 100, d[0] is 100 * 32767, so the product is 100 * 32767 * 32767 and s brings it back to 100,
    // times k. There is no factor 2, as the callers build d without the usual half.
    m[3] = ks * (d[0] * w - d[3] * x + d[2] * y - d[1] * z);
    m[7] = ks * (d[1] * w - d[3] * y + d[0] * z - d[2] * x);
    m[11] = ks * (d[2] * w - d[3] * z + d[1] * x - d[0] * y);
}

// A remainder below 0 names no element of the 12, so it alters nothing.
static void Mod_Skeletal_ApplyDebug(int bone, float m[12])
{
    // Runs on the bone's local matrix, before the parent is applied, so a change also moves the
    // bone's descendants. Matrices taken from a skeleton don't pass through here.
    if (bone == r_skeletal_debugbone.integer) {
        // The remainder keeps the index inside the matrix: 13 becomes 1, while -1 stays -1 and is
        // skipped by the test that follows.
        const int component = r_skeletal_debugbonecomponent.integer % 12;
        if (component >= 0)
            m[component] += r_skeletal_debugbonevalue.value;
    }
    m[3] *= r_skeletal_debugtranslatex.value;
    m[7] *= r_skeletal_debugtranslatey.value;
    m[11] *= r_skeletal_debugtranslatez.value;
}

static void Mod_Skeletal_SkeletonMatrix(const skeleton_t *skeleton, int bone, float m[12])
{
    // Takes the upper three rows of the 4x4 matrix in the row-major order the blended poses use,
    // so later steps need not know which source a bone came from.
    const mat4_t &t = skeleton->relativetransforms[bone];
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 4; c++)
            m[r * 4 + c] = t.m[r][c];
}

static bool Mod_Skeletal_UsesSkeleton(const skeleton_t *skeleton)
{
    // A skeleton without matrices counts as no skeleton, and the callers then fall back to the
    // frame blend.
    return skeleton && skeleton->relativetransforms;
}

// The blended pose of one bone, scalar.
static void Mod_Skeletal_BlendPoseGeneric(const model_t *model, const frameblend_t *frameblend, int bone, float m[12])
{
    float r[4] = {}, d[4] = {};
    const int count = Mod_Skeletal_BlendCount(frameblend);
    for (int i = 0; i < count; i++) {
        const std::int16_t *p = Mod_Skeletal_Pose(model, frameblend[i].subframe, bone);
        const float tx = p[0], ty = p[1], tz = p[2];
        const float q[4] = {float(p[3]), float(p[4]), float(p[5]), float(p[6])};
        float w = frameblend[i].lerp;
        // q and -q are the same rotation, but adding opposite signs cancels: (0, 0, 0, 1) and (0,
        // 0, 0, -1) at half weight each would sum to zero. Flipping the weight when the dot
        // product with the running sum is negative keeps both on one side, and since dq uses the
        // same w, the translation stays right.
        if (i > 0 && r[0] * q[0] + r[1] * q[1] + r[2] * q[2] + r[3] * q[3] < 0)
            w = -w;
        // The translation as a pure quaternion times q, the dual part that
        // Mod_Skeletal_DualQuatToMatrix undoes. The order of the terms matters for rounding: the
        // SSE path adds the same products in the same order.
        const float dq[4] = {
            tx * q[3] + ty * q[2] - tz * q[1],
            -tx * q[2] + ty * q[3] + tz * q[0],
            tx * q[1] - ty * q[0] + tz * q[3],
            -tx * q[0] - ty * q[1] - tz * q[2],
        };
        for (int k = 0; k < 4; k++) {
            // The first entry is stored, not added to the zeroed sum, because 0 plus -0 would lose
            // the sign of a negative zero. The SSE path makes the same choice.
            r[k] = i > 0 ? r[k] + w * q[k] : w * q[k];
            d[k] = i > 0 ? d[k] + w * dq[k] : w * dq[k];
        }
    }
    Mod_Skeletal_DualQuatToMatrix(r, d, model->num_posescale, m);
    Mod_Skeletal_ApplyDebug(bone, m);
}

using mat3x4_rows_t = float (*)[4];

static mat3x4_rows_t Mod_Skeletal_Rows(float *m)
{
    // Views 12 consecutive floats as three rows of four, the shape Mat3x4_Concat takes; nothing is
    // copied.
    return reinterpret_cast<mat3x4_rows_t>(m);
}

void Mod_Skeletal_BuildTransforms(const model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton,
                                  float *absolute, float *relative)
{
    // One pass over the bones, which works because a parent has a lower index than its children:
    // its absolute matrix must be finished before a child reads it. Both output arrays hold 12
    // floats per bone.
    const int bones = model->num_bones;
    // With no array given, the absolute matrices go to the scratch block at 48 bytes (12 floats) a
    // bone. In that case relative must not point into scratch, or the two would overlap or the
    // block could be freed under it.
    if (!absolute)
        absolute = static_cast<float *>(Mod_Skeletal_GetScratch(std::size_t(bones) * 48));
    const bool useskeleton = Mod_Skeletal_UsesSkeleton(skeleton);
    for (int b = 0; b < bones; b++) {
        float m[12];
        if (useskeleton)
            Mod_Skeletal_SkeletonMatrix(skeleton, b, m);
        else
            Mod_Skeletal_BlendPoseGeneric(model, frameblend, b, m);
        float *a = absolute + 12 * b;
        // A negative parent marks a root, whose local matrix already is its absolute one.
        const int parent = model->data_bones[b].parent;
        if (parent >= 0)
            Mat3x4_Concat(Mod_Skeletal_Rows(absolute + 12 * parent), Mod_Skeletal_Rows(m), Mod_Skeletal_Rows(a));
        else
            std::memcpy(a, m, sizeof(m));
        // The base inverse takes a vertex from the base pose into the bone's space and the
        // absolute matrix brings it out in the current pose. When the current pose equals the base
        // pose, the product is about the identity and vertices stay put.
        Mat3x4_Concat(Mod_Skeletal_Rows(a), Mod_Skeletal_Rows(model->data_baseposeinverse + 12 * b),
                      Mod_Skeletal_Rows(relative + 12 * b));
    }
}

// --- generic path ------------------------------------------------------------------------

static void Mod_Skeletal_BlendMatricesGeneric(const model_t *model, float *matrices)
{
    const int bones = model->num_bones;
    const model_mesh_t &mesh = model->surfmesh;
    for (int i = 0; i < mesh.num_blends; i++) {
        const skeletal_blend_t &blend = mesh.data_blends[i];
        // Blend matrices follow the bone matrices, so blend i sits at bones + i, the very number
        // Mod_Skeletal_FindOrAddBlend returns. With 50 bones, index 49 is the last bone and 50 the
        // first blend.
        float *out = matrices + 12 * (bones + i);
        const float w0 = blend.influence[0] * MOD_SKELETAL_WEIGHTSCALE;
        const float *m0 = matrices + 12 * blend.index[0];
        for (int e = 0; e < 12; e++)
            out[e] = w0 * m0[e];
        // Stops at the first zero weight, so weights must be packed at the front. Influences 170,
        // 85, 0, 0 give about 0.667 of the first bone plus 0.333 of the second.
        for (int k = 1; k < 4 && blend.influence[k]; k++) {
            const float w = blend.influence[k] * MOD_SKELETAL_WEIGHTSCALE;
            const float *mk = matrices + 12 * blend.index[k];
            for (int e = 0; e < 12; e++)
                out[e] += w * mk[e];
        }
    }
}

static void Mod_Skeletal_TransformDirection(const float *m, const float *in, float *out)
{
    // Leaves out the translation in column 3, as directions don't move, and doesn't normalise the
    // result. in and out must be different arrays, since out[0] is written while in[0] is still
    // needed.
    for (int r = 0; r < 3; r++)
        out[r] = in[0] * m[4 * r] + in[1] * m[4 * r + 1] + in[2] * m[4 * r + 2];
}

static void Mod_Skeletal_TransformPosition(const float *m, const float *in, float *out)
{
    for (int r = 0; r < 3; r++)
        out[r] = in[0] * m[4 * r] + in[1] * m[4 * r + 1] + in[2] * m[4 * r + 2] + m[4 * r + 3];
}

void Mod_Skeletal_AnimateMeshGeneric(const model_t *model, const frameblend_t *frameblend,
                                     const skeleton_t *skeleton, float *vertex3f, float *normal3f, float *svector3f,
                                     float *tvector3f)
{
    const int bones = model->num_bones;
    const model_mesh_t &mesh = model->surfmesh;
    // Scratch holds the absolute matrices, the relative ones and the blends, in that order. With
    // 50 bones and 20 blends that is 120 matrices of 48 bytes, 5760 in all. It is requested once
    // here, so passing it on as absolute keeps Mod_Skeletal_BuildTransforms from asking for
    // scratch again.
    float *scratch =
        static_cast<float *>(Mod_Skeletal_GetScratch(std::size_t(mesh.num_blends + 2 * bones) * 48));
    float *matrices = scratch + 12 * bones;   // relative transforms, then blend matrices
    Mod_Skeletal_BuildTransforms(model, frameblend, skeleton, scratch, matrices);
    Mod_Skeletal_BlendMatricesGeneric(model, matrices);
    const std::uint16_t *vertexblend = mesh.data_vertexblend;
    for (int v = 0; v < mesh.num_vertices; v++) {
        // One lookup serves both cases: an index below the bone count is a vertex tied to one
        // bone, a higher one a blend.
        const float *m = matrices + 12 * vertexblend[v];
        const int at = 3 * v;
        // A null output means the caller doesn't want that array, and its work is skipped.
        if (vertex3f)
            Mod_Skeletal_TransformPosition(m, mesh.data_vertex3f + at, vertex3f + at);
        if (normal3f)
            Mod_Skeletal_TransformDirection(m, mesh.data_normal3f + at, normal3f + at);
        if (svector3f)
            Mod_Skeletal_TransformDirection(m, mesh.data_svector3f + at, svector3f + at);
        if (tvector3f)
            Mod_Skeletal_TransformDirection(m, mesh.data_tvector3f + at, tvector3f + at);
    }
}

// --- SSE path ----------------------------------------------------------------------------
// Matrices are four columns of four floats (rows 0 to 2 and a last row 0 0 0 1),
// each lane doing the generic path's arithmetic in its order.

struct alignas(16) skeletal_colmatrix_t {
    __m128 col[4];
};

static skeletal_colmatrix_t Mod_Skeletal_ColumnsFromRows(const float m[12])
{
    skeletal_colmatrix_t out;
    // Gathers one column from the three rows. The fourth lane gets the implied last row 0 0 0 1.
    for (int c = 0; c < 4; c++)
        out.col[c] = _mm_setr_ps(m[c], m[4 + c], m[8 + c], c == 3 ? 1.0f : 0.0f);
    return out;
}

static float Mod_Skeletal_Lane(__m128 v, int lane)
{
    alignas(16) float f[4];
    _mm_store_ps(f, v);
    return f[lane];
}

// a * b as the generic 3x4 product: column c is a0 b0c + a1 b1c + a2 b2c (+ a3 for c = 3).
static void Mod_Skeletal_ConcatSSE(const skeletal_colmatrix_t &a, const skeletal_colmatrix_t &b,
                                   skeletal_colmatrix_t *out)
{
    // out must not be the same matrix as a, whose columns are read again for each c after earlier
    // columns of out were written.
    for (int c = 0; c < 4; c++) {
        alignas(16) float bc[4];
        _mm_store_ps(bc, b.col[c]);
        __m128 v = _mm_mul_ps(a.col[0], _mm_set1_ps(bc[0]));
        v = _mm_add_ps(v, _mm_mul_ps(a.col[1], _mm_set1_ps(bc[1])));
        v = _mm_add_ps(v, _mm_mul_ps(a.col[2], _mm_set1_ps(bc[2])));
        // b's last row is known to be 0 0 0 1, so its fourth lane isn't read: a's translation is
        // added for column 3 and left out of the others. This also keeps the last row of the
        // product at 0 0 0 1.
        if (c == 3)
            v = _mm_add_ps(v, a.col[3]);
        out->col[c] = v;
    }
}

// The blended pose of one bone: the quaternion sums in four lanes.
static void Mod_Skeletal_BlendPoseSSE(const model_t *model, const frameblend_t *frameblend, int bone, float m[12])
{
    __m128 r = _mm_setzero_ps(), d = _mm_setzero_ps();
    const int count = Mod_Skeletal_BlendCount(frameblend);
    for (int i = 0; i < count; i++) {
        const std::int16_t *p = Mod_Skeletal_Pose(model, frameblend[i].subframe, bone);
        const float x = p[3], y = p[4], z = p[5], qw = p[6];
        const __m128 q = _mm_setr_ps(x, y, z, qw);
        float w = frameblend[i].lerp;
        if (i > 0) {
            // The lanes are added one by one from 0 to 3, as the scalar code does. Another order
            // could round differently and flip the sign of a dot product near zero, and the two
            // paths would then disagree.
            const __m128 rq = _mm_mul_ps(r, q);
            if (Mod_Skeletal_Lane(rq, 0) + Mod_Skeletal_Lane(rq, 1) + Mod_Skeletal_Lane(rq, 2) +
                    Mod_Skeletal_Lane(rq, 3) <
                0)
                w = -w;
        }
        // D(t, q) = tx (w, -z, y, -x) + ty (z, w, -x, -y) + tz (-y, x, w, -z)
        __m128 dq = _mm_mul_ps(_mm_set1_ps(float(p[0])), _mm_setr_ps(qw, -z, y, -x));
        dq = _mm_add_ps(dq, _mm_mul_ps(_mm_set1_ps(float(p[1])), _mm_setr_ps(z, qw, -x, -y)));
        dq = _mm_add_ps(dq, _mm_mul_ps(_mm_set1_ps(float(p[2])), _mm_setr_ps(-y, x, qw, -z)));
        const __m128 wv = _mm_set1_ps(w);
        r = i > 0 ? _mm_add_ps(r, _mm_mul_ps(wv, q)) : _mm_mul_ps(wv, q);
        d = i > 0 ? _mm_add_ps(d, _mm_mul_ps(wv, dq)) : _mm_mul_ps(wv, dq);
    }
    alignas(16) float rf[4], df[4];
    _mm_store_ps(rf, r);
    _mm_store_ps(df, d);
    // From here on the scalar code is shared, so the two paths can differ in nothing but the sums
    // above.
    Mod_Skeletal_DualQuatToMatrix(rf, df, model->num_posescale, m);
    Mod_Skeletal_ApplyDebug(bone, m);
}

static void Mod_Skeletal_BuildTransformsSSE(const model_t *model, const frameblend_t *frameblend,
                                            const skeleton_t *skeleton, skeletal_colmatrix_t *absolute,
                                            skeletal_colmatrix_t *relative)
{
    const bool useskeleton = Mod_Skeletal_UsesSkeleton(skeleton);
    // Same walk as Mod_Skeletal_BuildTransforms, with the same need for parents to come before
    // children. Here absolute has no fallback and must be given.
    for (int b = 0; b < model->num_bones; b++) {
        float m[12];
        if (useskeleton)
            Mod_Skeletal_SkeletonMatrix(skeleton, b, m);
        else
            Mod_Skeletal_BlendPoseSSE(model, frameblend, b, m);
        // Poses are made row-major by the shared helpers and turned into columns here, once per
        // bone.
        const skeletal_colmatrix_t pose = Mod_Skeletal_ColumnsFromRows(m);
        const int parent = model->data_bones[b].parent;
        if (parent >= 0)
            Mod_Skeletal_ConcatSSE(absolute[parent], pose, &absolute[b]);
        else
            absolute[b] = pose;
        Mod_Skeletal_ConcatSSE(absolute[b], Mod_Skeletal_ColumnsFromRows(model->data_baseposeinverse + 12 * b),
                               &relative[b]);
    }
}

static void Mod_Skeletal_BlendMatricesSSE(const model_t *model, skeletal_colmatrix_t *matrices)
{
    const int bones = model->num_bones;
    const model_mesh_t &mesh = model->surfmesh;
    for (int i = 0; i < mesh.num_blends; i++) {
        const skeletal_blend_t &blend = mesh.data_blends[i];
        skeletal_colmatrix_t &out = matrices[bones + i];
        // The weight is scaled as one float before it is spread over the lanes, which gives the
        // same rounding as the generic path.
        const __m128 w0 = _mm_set1_ps(blend.influence[0] * MOD_SKELETAL_WEIGHTSCALE);
        // All four lanes are blended, so the last lane of column 3 becomes the sum of the weights,
        // roughly 1. That does no harm, because the three floats kept per vertex don't include it.
        for (int c = 0; c < 4; c++)
            out.col[c] = _mm_mul_ps(w0, matrices[blend.index[0]].col[c]);
        for (int k = 1; k < 4 && blend.influence[k]; k++) {
            const __m128 w = _mm_set1_ps(blend.influence[k] * MOD_SKELETAL_WEIGHTSCALE);
            for (int c = 0; c < 4; c++)
                out.col[c] = _mm_add_ps(out.col[c], _mm_mul_ps(w, matrices[blend.index[k]].col[c]));
        }
    }
}

static __m128 Mod_Skeletal_DirectionSSE(const skeletal_colmatrix_t &m, const float *in)
{
    // Loads the three inputs one at a time, so nothing is read past the end of the array at the
    // last vertex. For positions the caller adds column 3 last, matching the order of the generic
    // sum.
    __m128 v = _mm_mul_ps(_mm_set1_ps(in[0]), m.col[0]);
    v = _mm_add_ps(v, _mm_mul_ps(_mm_set1_ps(in[1]), m.col[1]));
    return _mm_add_ps(v, _mm_mul_ps(_mm_set1_ps(in[2]), m.col[2]));
}

// One 16-byte store whose fourth float the next vertex overwrites; the last
// vertex takes three single stores so nothing lands past the array.
static void Mod_Skeletal_Store3(float *out, __m128 v, bool last)
{
    // With 3 vertices the array has 9 floats; a full store at offset 6 would also write float 9.
    // Vertices must be handled in ascending order, and out must not be the source array, because
    // the fourth lane lands on the x of the next vertex before that vertex is processed.
    if (!last) {
        _mm_storeu_ps(out, v);
        return;
    }
    _mm_store_ss(out, v);
    _mm_store_ss(out + 1, _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1)));
    _mm_store_ss(out + 2, _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 2, 2, 2)));
}

void Mod_Skeletal_AnimateMeshSSE(const model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton,
                                 float *vertex3f, float *normal3f, float *svector3f, float *tvector3f)
{
    const int bones = model->num_bones;
    const model_mesh_t &mesh = model->surfmesh;
    // Same layout as in the generic path, at 64 bytes a matrix instead of 48. The cast relies on
    // the 16-byte alignment that Mod_Skeletal_GetScratch asks for.
    auto *scratch = static_cast<skeletal_colmatrix_t *>(
        Mod_Skeletal_GetScratch(std::size_t(mesh.num_blends + 2 * bones) * sizeof(skeletal_colmatrix_t)));
    skeletal_colmatrix_t *matrices = scratch + bones;   // relative transforms, then blend matrices
    Mod_Skeletal_BuildTransformsSSE(model, frameblend, skeleton, scratch, matrices);
    Mod_Skeletal_BlendMatricesSSE(model, matrices);
    const std::uint16_t *vertexblend = mesh.data_vertexblend;
    for (int v = 0; v < mesh.num_vertices; v++) {
        const skeletal_colmatrix_t &m = matrices[vertexblend[v]];
        const int at = 3 * v;
        const bool last = v == mesh.num_vertices - 1;
        if (vertex3f)
            Mod_Skeletal_Store3(vertex3f + at, _mm_add_ps(Mod_Skeletal_DirectionSSE(m, mesh.data_vertex3f + at), m.col[3]),
                                last);
        if (normal3f)
            Mod_Skeletal_Store3(normal3f + at, Mod_Skeletal_DirectionSSE(m, mesh.data_normal3f + at), last);
        if (svector3f)
            Mod_Skeletal_Store3(svector3f + at, Mod_Skeletal_DirectionSSE(m, mesh.data_svector3f + at), last);
        if (tvector3f)
            Mod_Skeletal_Store3(tvector3f + at, Mod_Skeletal_DirectionSSE(m, mesh.data_tvector3f + at), last);
    }
}

static void Mod_Skeletal_CopyBase(const float *base, float *out, int vertices)
{
    // Either side may be null: an output that isn't wanted, or an array the mesh doesn't have.
    if (out && base)
        std::memcpy(out, base, std::size_t(vertices) * 3 * sizeof(float));
}

void Mod_Skeletal_AnimateVertices(const model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton,
                                  float *vertex3f, float *normal3f, float *svector3f, float *tvector3f)
{
    const model_mesh_t &mesh = model->surfmesh;
    if (!mesh.num_vertices)
        return;
    // Without bones there are no matrices for a vertex to index, so the base arrays are the result
    // as they stand.
    if (!model->num_bones) {
        Mod_Skeletal_CopyBase(mesh.data_vertex3f, vertex3f, mesh.num_vertices);
        Mod_Skeletal_CopyBase(mesh.data_normal3f, normal3f, mesh.num_vertices);
        Mod_Skeletal_CopyBase(mesh.data_svector3f, svector3f, mesh.num_vertices);
        Mod_Skeletal_CopyBase(mesh.data_tvector3f, tvector3f, mesh.num_vertices);
        return;
    }
    // The variable is read on each call, so the path can be switched while running; the flag from
    // start-up still bars SSE where it wasn't detected.
    if (mod_skeletal_sse && r_skeletal_use_sse.integer)
        Mod_Skeletal_AnimateMeshSSE(model, frameblend, skeleton, vertex3f, normal3f, svector3f, tvector3f);
    else
        Mod_Skeletal_AnimateMeshGeneric(model, frameblend, skeleton, vertex3f, normal3f, svector3f, tvector3f);
}

// --- tags --------------------------------------------------------------------------------

// The bone's pose in one frame, with its ancestors applied.
static void Mod_Alias_BonePoseInModel(const model_t *model, int frame, int bone, mat4_t *out)
{
    Mat4_FromShortPose(out, Mod_Skeletal_Pose(model, frame, bone), model->num_posescale);
    // Climbs from the bone to its root, putting each ancestor on the left. For a chain 3, 1, 0 the
    // result is P0 * P1 * P3. The product goes to a separate matrix because out is also one of its
    // inputs.
    for (int p = model->data_bones[bone].parent; p >= 0; p = model->data_bones[p].parent) {
        mat4_t parent, product;
        Mat4_FromShortPose(&parent, Mod_Skeletal_Pose(model, frame, p), model->num_posescale);
        Mat4_Concat(&product, &parent, out);
        *out = product;
    }
}

// Entries from 0 while their weight is above 0, at most all of them.
static int Mod_Alias_TagBlendCount(const frameblend_t *frameblend)
{
    // Unlike Mod_Skeletal_BlendCount this may return 0, when the first weight isn't above 0; the
    // sums of the callers then stay empty.
    int n = 0;
    while (n < MAX_FRAMEBLENDS && frameblend[n].lerp > 0)
        n++;
    return n;
}

static void Mod_Alias_BlendBonePoses(const model_t *model, const frameblend_t *frameblend, int bone, bool inmodel,
                                     mat4_t *out)
{
    // Tags blend whole matrices by weight, not dual quaternions, so the axes can shrink: halfway
    // between two poses a quarter turn apart, the two turning axes have length of about 0.707.
    // With inmodel set, ancestors are applied within each frame before the frames are mixed.
    Mat4_Clear(out);
    const int count = Mod_Alias_TagBlendCount(frameblend);
    for (int i = 0; i < count; i++) {
        mat4_t m;
        if (inmodel)
            Mod_Alias_BonePoseInModel(model, frameblend[i].subframe, bone, &m);
        else
            Mat4_FromShortPose(&m, Mod_Skeletal_Pose(model, frameblend[i].subframe, bone), model->num_posescale);
        Mat4_Accumulate(out, &m, frameblend[i].lerp);
    }
}

static void Mod_Alias_BlendTagMatrices(const model_t *model, const frameblend_t *frameblend, int tag, mat4_t *out)
{
    float sum[12] = {};
    const int count = Mod_Alias_TagBlendCount(frameblend);
    for (int i = 0; i < count; i++) {
        // Tags are stored frame after frame like poses: with 3 tags, tag 1 of frame 2 is entry 7.
        const model_tag_t &t = model->data_tags[std::size_t(frameblend[i].subframe) * model->num_tags + tag];
        for (int e = 0; e < 12; e++)
            sum[e] += frameblend[i].lerp * t.matrix[e];
    }
    Mat4_From12FloatColumnMajor(out, sum);
}

int Mod_Alias_GetTagMatrix(const model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton,
                           int tagindex, mat4_t *out)
{
    // Set first so that out is defined on the failure returns, and so that a model with neither
    // bones nor tags yields the identity and returns 0. tagindex counts from 0, while
    // Mod_Alias_GetTagIndexForName counts from 1.
    Mat4_SetIdentity(out);
    if (Mod_Skeletal_UsesSkeleton(skeleton)) {
        if (tagindex < 0 || tagindex >= skeleton->model->num_bones)
            return 4;
        *out = skeleton->relativetransforms[tagindex];
        for (int p = model->data_bones[tagindex].parent; p >= 0; p = model->data_bones[p].parent) {
            mat4_t product;
            Mat4_Concat(&product, &skeleton->relativetransforms[p], out);
            *out = product;
        }
    } else if (model->num_bones) {
        if (tagindex < 0 || tagindex >= model->num_bones)
            return 4;
        Mod_Alias_BlendBonePoses(model, frameblend, tagindex, true, out);
    } else if (model->num_tags) {
        if (tagindex < 0 || tagindex >= model->num_tags)
            return 4;
        Mod_Alias_BlendTagMatrices(model, frameblend, tagindex, out);
    }
    // With the variable at 0 any scale in the axes is taken out, whether it came from the model or
    // from mixing matrices. The copy lets source and target be separate matrices.
    if (!mod_alias_supporttagscale.integer) {
        const mat4_t scaled = *out;
        Mat4_NormalizeAxes(out, &scaled);
    }
    return 0;
}

int Mod_Alias_GetTagInfo(const model_t *model, int, const frameblend_t *frameblend, const skeleton_t *skeleton,
                         int tagindex, int *parentindex, const char **tagname, mat4_t *tag_localmatrix)
{
    // Reports a tag relative to its parent, whereas Mod_Alias_GetTagMatrix applies the ancestors.
    // The three outputs are written just before a return of 0; on 1 (index out of range) or 2 (no
    // bones and no tags) they are left as they were.
    if (Mod_Skeletal_UsesSkeleton(skeleton)) {
        const model_t *owner = skeleton->model;
        if (tagindex < 0 || tagindex >= owner->num_bones)
            return 1;
        *parentindex = owner->data_bones[tagindex].parent;
        *tagname = owner->data_bones[tagindex].name;
        *tag_localmatrix = skeleton->relativetransforms[tagindex];
        return 0;
    }
    if (model->num_bones) {
        if (tagindex < 0 || tagindex >= model->num_bones)
            return 1;
        *parentindex = model->data_bones[tagindex].parent;
        *tagname = model->data_bones[tagindex].name;
        Mod_Alias_BlendBonePoses(model, frameblend, tagindex, false, tag_localmatrix);
        return 0;
    }
    // Plain tags have no hierarchy, so the parent is -1 and the local matrix is the one in model
    // space. The name is read from the first frame's entries.
    if (model->num_tags) {
        if (tagindex < 0 || tagindex >= model->num_tags)
            return 1;
        *parentindex = -1;
        *tagname = model->data_tags[tagindex].name;
        Mod_Alias_BlendTagMatrices(model, frameblend, tagindex, tag_localmatrix);
        return 0;
    }
    return 2;
}

int Mod_Alias_GetTagIndexForName(const model_t *model, int, const char *name)
{
    // The result is the index plus one, so that 0 can mean not found. Case is ignored, the first
    // match wins, and bones are searched before tags.
    for (int i = 0; i < model->num_bones; i++)
        if (!strcasecmp(model->data_bones[i].name, name))
            return i + 1;
    for (int i = 0; i < model->num_tags; i++)
        if (!strcasecmp(model->data_tags[i].name, name))
            return i + 1;
    return 0;
}

// --- steps every skeletal loader shares ---------------------------------------------------

void Mod_Skeletal_RetainWeight(skeletal_weights_t *weights, int bone, float influence)
{
    // Keeps the four largest influences in descending order by insertion. Adding 0.2 to 0.5, 0.3,
    // 0.1, 0 gives 0.5, 0.3, 0.2, 0.1. Unused entries must start at 0 for the comparison to work.
    int slot = 0;
    // The first influence goes to slot 0 whatever its value, so the vertex has a bone even if that
    // weight is 0.
    if (weights->count) {
        // Written as not greater, so equal weights stay in order of arrival and a NaN runs on to
        // slot 4 and is dropped.
        while (slot < 4 && !(influence > weights->influence[slot]))
            slot++;
        if (slot == 4)
            return;
    }
    // Shifts from the end so no entry is overwritten before it is moved; the one in the last slot
    // falls out.
    for (int k = 3; k > slot; k--) {
        weights->index[k] = weights->index[k - 1];
        weights->influence[k] = weights->influence[k - 1];
    }
    weights->index[slot] = bone;
    weights->influence[slot] = influence;
    weights->count = std::min(weights->count + 1, 4);
}

// x limited to [lo, hi]; NaN, which a file's floats can make, gives hi, so the
// integer conversion that follows is always defined.
static float Mod_Skeletal_Limit(float x, float lo, float hi)
{
    return std::fmax(lo, std::fmin(x, hi));
}

void Mod_Skeletal_SetFormat(model_t *mod, const char *format)
{
    mod->modeldatatypestring = format;
    mod->synctype = 1;
    mod->type = mod_alias;
}

skinfile_t *Mod_Skeletal_LoadSkins()
{
    skinfile_t *skinfiles = Mod_LoadSkinFiles();
    // At least one skin is needed even where no skin was found: with 0, Mod_Skeletal_AllocSurfaces
    // would allocate no textures while its surfaces still point at them. So this has to come
    // before that call.
    loadmodel->numskins = std::max(loadmodel->numskins, 1);
    Mod_Alias_MakeSkinScenes(loadmodel->numskins);
    return skinfiles;
}

void Mod_Skeletal_AllocMesh(int numvertices, int numtriangles, bool blends)
{
    model_mesh_t &mesh = loadmodel->surfmesh;
    const std::size_t v = std::size_t(numvertices), t = std::size_t(numtriangles);
    mesh.num_vertices = numvertices;
    mesh.num_triangles = numtriangles;
    mesh.data_vertex3f = Mod_Alias_PoolArray<float>(3 * v);
    mesh.data_svector3f = Mod_Alias_PoolArray<float>(3 * v);
    mesh.data_tvector3f = Mod_Alias_PoolArray<float>(3 * v);
    mesh.data_normal3f = Mod_Alias_PoolArray<float>(3 * v);
    mesh.data_texcoordtexture2f = Mod_Alias_PoolArray<float>(2 * v);
    mesh.data_element3i = Mod_Alias_PoolArray<int>(3 * t);
    if (!blends)
        return;
    mesh.data_vertexblend = Mod_Alias_PoolArray<std::uint16_t>(v);
    mesh.data_skeletalindex4ub = Mod_Alias_PoolArray<std::uint8_t>(4 * v);
    mesh.data_skeletalweight4ub = Mod_Alias_PoolArray<std::uint8_t>(4 * v);
    // One blend per vertex is the upper limit, as a vertex adds at most one. That is why
    // Mod_Skeletal_FindOrAddBlend appends without a bounds check; Mod_Skeletal_ShrinkBlends gives
    // back the excess.
    mesh.data_blends = Mod_Alias_PoolArray<skeletal_blend_t>(v);
    mesh.num_blends = 0;
}

void Mod_Skeletal_AllocSurfaces(int numsurfaces)
{
    model_t *mod = loadmodel;
    mod->num_surfaces = mod->nummodelsurfaces = numsurfaces;
    mod->data_surfaces = Mod_Alias_PoolArray<model_surface_t>(std::size_t(numsurfaces));
    mod->sortedmodelsurfaces = Mod_Alias_PoolArray<int>(std::size_t(numsurfaces));
    // With 2 skins and 3 surfaces there are 6 textures, and the surfaces point at the first three.
    // numskins must be final by now.
    mod->num_textures = mod->numskins * numsurfaces;
    mod->num_texturesperskin = numsurfaces;
    mod->data_textures = Mod_Alias_PoolArray<texture_t>(std::size_t(mod->numskins) * std::size_t(numsurfaces));
    for (int i = 0; i < numsurfaces; i++) {
        // Starts in file order; Mod_Skeletal_FinishMesh has the surfaces sorted by material later.
        mod->sortedmodelsurfaces[i] = i;
        mod->data_surfaces[i].texture = &mod->data_textures[i];
    }
}

void Mod_Skeletal_SetPoseScale(float largest)
{
    // Maps the largest magnitude onto the range of a short. For a largest value of 64 the scale is
    // about 0.00195 and its inverse about 512, so 64 is stored as 32767 and read back as 64.
    loadmodel->num_posescale = largest / 32767.0f;
    // An all-zero pose set keeps every stored value 0 instead of 0 times infinity.
    loadmodel->num_poseinvscale = largest > 0 ? 1.0f / loadmodel->num_posescale : 0.0f;
}

void Mod_Skeletal_PosesFromMatrices(const float *matrices)
{
    // Expects 3x4 row-major matrices, pose after pose, with the pose count, bone count and parents
    // already set, and at least one matrix, since the first is read for the scale.
    model_t *mod = loadmodel;
    const std::size_t count = std::size_t(mod->num_poses) * std::size_t(mod->num_bones);
    float largest = 0;
    // Looks at all 12 elements, so rotation terms count as well as translations.
    for (std::size_t i = 0; i < 12 * count; i++)
        largest = std::max(largest, std::fabs(matrices[i]));
    Mod_Skeletal_SetPoseScale(largest);
    // The scale is the length of the first row of the very first matrix and stands for the whole
    // model, which holds if the scaling is uniform.
    const float modelscale = std::sqrt(matrices[0] * matrices[0] + matrices[1] * matrices[1] +
                                       matrices[2] * matrices[2]);
    mod->data_poses7s = Mod_Alias_PoolArray<std::int16_t>(7 * count);
    for (std::size_t i = 0; i < count; i++) {
        float m[12];
        std::copy_n(matrices + 12 * i, 12, m);
        // The remainder turns the running matrix number back into a bone: with 10 bones, matrix 23
        // is bone 3 of pose 2.
        const bool child = mod->data_bones[i % std::size_t(mod->num_bones)].parent >= 0;
        for (int row = 0; row < 3; row++) {
            float *r = m + 4 * row;
            if (child)
                r[3] *= modelscale;
            // Stored poses keep no scale, so rows are brought to unit length. A child's offset was
            // measured in its parent's scaled space and has to take the scale over instead: at
            // scale 2 an offset of 5 becomes 10. A row of length 0 stays zero, not divided by 0.
            const float length = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
            const float scale = length > 0 ? 1.0f / length : 0.0f;
            for (int k = 0; k < 3; k++)
                r[k] *= scale;
        }
        mat4_t pose;
        Mat4_From12FloatRowMajor(&pose, m);
        Mat4_ToShortPose(&pose, mod->data_poses7s + 7 * i, mod->num_poseinvscale);
    }
}

void Mod_Skeletal_EncodePose(std::int16_t pose[7], const float origin[3], const float quat[4], float invscale)
{
    // Picks the sign that leaves w at or below 0, so a rotation and its negated twin are stored
    // alike: both (0, 0, 0, 1) and (0, 0, 0, -1) become (0, 0, 0, -32767).
    const float sign = quat[3] > 0 ? -1.0f : 1.0f;
    const float length = std::sqrt(quat[0] * quat[0] + quat[1] * quat[1] + quat[2] * quat[2] + quat[3] * quat[3]);
    // The input needn't have unit length, because it is divided out here; an all-zero quaternion
    // is stored as zeros.
    const float k = length > 0 ? sign * 32767.0f / length : 0.0f;
    // Limited before the cast, as converting a float outside the range of a short is undefined.
    // The cast drops the fraction toward zero. invscale must be the inverse of the pose scale used
    // for decoding.
    for (int i = 0; i < 3; i++)
        pose[i] = std::int16_t(Mod_Skeletal_Limit(origin[i] * invscale, -32768.0f, 32767.0f));
    for (int i = 0; i < 4; i++)
        pose[3 + i] = std::int16_t(Mod_Skeletal_Limit(quat[i] * k, -32767.0f, 32767.0f));
}

void Mod_Skeletal_BuildBaseInverse()
{
    model_t *mod = loadmodel;
    if (!mod->num_bones)
        return;
    // Pose 0 serves as the base pose, so poses and pose scale must be set before this runs.
    // Absolute matrices are kept for all bones because children read their parent's, which again
    // needs parents first.
    const auto absolute = Mod_Alias_TempArray<mat4_t>(std::size_t(mod->num_bones));
    mod->data_baseposeinverse = Mod_Alias_PoolArray<float>(12 * std::size_t(mod->num_bones));
    for (int b = 0; b < mod->num_bones; b++) {
        mat4_t local, inverse;
        Mat4_FromShortPose(&local, Mod_Skeletal_Pose(mod, 0, b), mod->num_posescale);
        const int parent = mod->data_bones[b].parent;
        if (parent >= 0)
            Mat4_Concat(&absolute[std::size_t(b)], &absolute[std::size_t(parent)], &local);
        else
            absolute[std::size_t(b)] = local;
        Mat4_InvertSimple(&inverse, &absolute[std::size_t(b)]);
        // Row-major 3x4 is the layout both transform builders read.
        Mat4_To12FloatRowMajor(&inverse, mod->data_baseposeinverse + 12 * std::size_t(b));
    }
}

int Mod_Skeletal_FindOrAddBlend(model_t *model, const skeletal_blend_t *newblend)
{
    // An empty second weight means one bone alone, whose own matrix serves, so no blend is stored.
    if (!newblend->influence[1])
        return newblend->index[0];
    model_mesh_t &mesh = model->surfmesh;
    int slot = 0;
    // Compares all bytes, so the same bones in another order or with other weights make a separate
    // entry, and unused indices and weights must be filled in by the caller. The search is linear
    // in the number of blends.
    while (slot < mesh.num_blends && std::memcmp(&mesh.data_blends[slot], newblend, sizeof(*newblend)))
        slot++;
    if (slot == mesh.num_blends)
        mesh.data_blends[mesh.num_blends++] = *newblend;
    // Offset by the bone count to match the matrix array, so num_bones must be final before blends
    // are added.
    return model->num_bones + slot;
}

int Mod_Skeletal_QuantiseBlend(model_t *model, const int *newindex, const float *newinfluence)
{
    if (!newinfluence[1])
        return newindex[0];
    // Scales by the actual sum, so the input weights need not add up to 1.
    const float scale = 255.0f / (newinfluence[0] + newinfluence[1] + newinfluence[2] + newinfluence[3]);
    int weight[4], total = 0;
    for (int k = 0; k < 4; k++) {
        // The cast cuts fractions off: 0.5, 0.25, 0.25, 0 give 127, 63, 63, 0, a total of 253. The
        // loops below bring the total to exactly 255, here 128, 64, 63, 0, so the blended matrix
        // keeps its full size.
        weight[k] = int(Mod_Skeletal_Limit(newinfluence[k] * scale, 0.0f, 255.0f));
        total += weight[k];
    }
    // Reached when limiting raised the values. With NaN weights all four become 255, a total of
    // 1020, and taking 1 from each in turn ends at 63, 64, 64, 64.
    while (total > 255)
        for (int k = 0; k < 4 && total > 255; k++)
            if (weight[k] > 0) {
                weight[k]--;
                total--;
            }
    // Hands out the missing units from the front, where the largest weights sit if they came from
    // Mod_Skeletal_RetainWeight.
    while (total < 255)
        for (int k = 0; k < 4 && total < 255; k++)
            if (weight[k] < 255) {
                weight[k]++;
                total++;
            }
    skeletal_blend_t blend;
    for (int k = 0; k < 4; k++) {
        // A blend stores bone numbers as bytes, so they must lie between 0 and 255.
        blend.index[k] = std::uint8_t(newindex[k]);
        blend.influence[k] = std::uint8_t(weight[k]);
    }
    return Mod_Skeletal_FindOrAddBlend(model, &blend);
}

void Mod_Skeletal_SetVertexWeights(int vertex, const skeletal_weights_t &weights)
{
    model_mesh_t &mesh = loadmodel->surfmesh;
    // The vertex gets two forms of its weights: the index of a shared matrix, used by the skinning
    // above, and its own four bones and weights. The mesh must have been allocated with blends.
    mesh.data_vertexblend[vertex] =
        std::uint16_t(Mod_Skeletal_QuantiseBlend(loadmodel, weights.index, weights.influence));
    for (int k = 0; k < 4; k++) {
        mesh.data_skeletalindex4ub[4 * vertex + k] = std::uint8_t(weights.index[k]);
        // These bytes are cut off one by one and not evened out to 255: 0.5, 0.25, 0.25 give 127,
        // 63, 63.
        mesh.data_skeletalweight4ub[4 * vertex + k] =
            std::uint8_t(Mod_Skeletal_Limit(weights.influence[k] * 255.0f, 0.0f, 255.0f));
    }
}

void Mod_Skeletal_ShrinkBlends()
{
    model_mesh_t &mesh = loadmodel->surfmesh;
    // Call this after the last vertex has its weights, because a blend added later would land past
    // the shortened array. At least one entry is kept, so the requested size isn't 0 for a model
    // whose vertices each follow a single bone.
    if (mesh.data_blends && mesh.num_blends < mesh.num_vertices)
        mesh.data_blends = static_cast<skeletal_blend_t *>(Mem_Alloc(
            loadmodel->mempool, mesh.data_blends, sizeof(skeletal_blend_t) * std::max(mesh.num_blends, 1)));
}

void Mod_Skeletal_FinishMesh(const skeletal_finish_t &finish)
{
    model_t *mod = loadmodel;
    model_mesh_t &mesh = mod->surfmesh;
    Mod_SortSurfacesByMaterial(mod);
    // Comes before the normals and texture vectors are built, as those use the elements to index
    // the vertex arrays.
    Mod_ValidateElements(mesh.data_element3i, mesh.num_triangles, 0, mesh.num_vertices, __FILE__, __LINE__);
    Mod_Alias_FinishElements();
    if (finish.baseinverse)
        Mod_Skeletal_BuildBaseInverse();
    const bool areaweighting = r_smoothnormals_areaweighting.integer != 0;
    // Normals must precede the texture vectors, which take them as input. A loader that read its
    // normals from the file leaves this flag off.
    if (finish.normals)
        Mod_BuildNormals(0, mesh.num_vertices, mesh.num_triangles, mesh.data_vertex3f, mesh.data_element3i,
                         mesh.data_normal3f, areaweighting);
    if (finish.texturevectors)
        Mod_BuildTextureVectors(0, mesh.num_vertices, mesh.num_triangles, mesh.data_vertex3f,
                                mesh.data_texcoordtexture2f, mesh.data_normal3f, mesh.data_element3i,
                                mesh.data_svector3f, mesh.data_tvector3f, areaweighting);
    if (finish.bounds) {
        // Bounds are computed after the base inverse and vectors are in place. The returned flag
        // replaces isanimated when the loader asks for it; otherwise the mesh keeps the value it
        // had.
        const int animated = Mod_Alias_ComputeBounds();
        if (finish.animatedfrombounds)
            mesh.isanimated = animated;
    }
    Mod_Alias_FinishLoad();
}
