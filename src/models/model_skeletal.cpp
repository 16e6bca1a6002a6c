// model_skeletal.cpp - per-bone transforms, CPU skinning (generic and SSE, bit
// for bit the same), tag lookups and the alias start-up.
#include "models/model_skeletal.h"

#include <xmmintrin.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <strings.h>

#include "core/console.h"
#include "core/cvar.h"
#include "core/matrixlib.h"
#include "core/sys_shared.h"
#include "core/zone.h"
#include "models/model_shared.h"
#include "vm/progsvm.h"

constinit float mod_latlong_sin[320] = {};
constinit bool mod_skeletal_sse = false;

constinit cvar_t r_skeletal_use_sse = {0, "r_skeletal_use_sse", "1", "use SSE for skeletal model animation"};
constinit cvar_t r_skeletal_debugbone = {0, "r_skeletal_debugbone", "-1",
                                         "development cvar for testing skeletal model code"};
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

static cvar_t *const mod_alias_variables[] = {
    &r_skeletal_debugbone,       &r_skeletal_debugbonecomponent, &r_skeletal_debugbonevalue,
    &r_skeletal_debugtranslatex, &r_skeletal_debugtranslatey,    &r_skeletal_debugtranslatez,
    &mod_alias_supporttagscale,  &mod_alias_force_animated,
};

constexpr float MOD_SKELETAL_WEIGHTSCALE = 0.00392157f;   // one weight byte; a product, not a division

void Mod_Alias_Init()
{
    for (cvar_t *var : mod_alias_variables)
        Cvar_RegisterVariable(var);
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
    void *data = nullptr;
    std::size_t size = 0;
    constexpr skeletal_scratch_t() = default;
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
    skeletal_scratch_t &s = mod_skeletal_scratch;
    if (s.size >= size)
        return s.data;
    if (s.data)
        Mem_Free(s.data);
    s.data = Mem_Alloc(zone_pool, nullptr, size, 16);
    s.size = size;
    return s.data;
}

void Mod_Skeletal_FreeScratch()
{
    skeletal_scratch_t &s = mod_skeletal_scratch;
    if (s.data)
        Mem_Free(s.data);
    s.data = nullptr;
    s.size = 0;
}

// --- steps both paths share ------------------------------------------------------------

static const std::int16_t *Mod_Skeletal_Pose(const model_t *model, int frame, int bone)
{
    return model->data_poses7s + 7 * (std::size_t(frame) * model->num_bones + bone);
}

// Entries after 0 count while their weight is above 0; entry 0 always counts.
static int Mod_Skeletal_BlendCount(const frameblend_t *frameblend)
{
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
    m[3] = ks * (d[0] * w - d[3] * x + d[2] * y - d[1] * z);
    m[7] = ks * (d[1] * w - d[3] * y + d[0] * z - d[2] * x);
    m[11] = ks * (d[2] * w - d[3] * z + d[1] * x - d[0] * y);
}

// A remainder below 0 names no element of the 12, so it alters nothing.
static void Mod_Skeletal_ApplyDebug(int bone, float m[12])
{
    if (bone == r_skeletal_debugbone.integer) {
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
    const mat4_t &t = skeleton->relativetransforms[bone];
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 4; c++)
            m[r * 4 + c] = t.m[r][c];
}

static bool Mod_Skeletal_UsesSkeleton(const skeleton_t *skeleton)
{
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
        if (i > 0 && r[0] * q[0] + r[1] * q[1] + r[2] * q[2] + r[3] * q[3] < 0)
            w = -w;
        const float dq[4] = {
            tx * q[3] + ty * q[2] - tz * q[1],
            -tx * q[2] + ty * q[3] + tz * q[0],
            tx * q[1] - ty * q[0] + tz * q[3],
            -tx * q[0] - ty * q[1] - tz * q[2],
        };
        for (int k = 0; k < 4; k++) {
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
    return reinterpret_cast<mat3x4_rows_t>(m);
}

void Mod_Skeletal_BuildTransforms(const model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton,
                                  float *absolute, float *relative)
{
    const int bones = model->num_bones;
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
        const int parent = model->data_bones[b].parent;
        if (parent >= 0)
            Mat3x4_Concat(Mod_Skeletal_Rows(absolute + 12 * parent), Mod_Skeletal_Rows(m), Mod_Skeletal_Rows(a));
        else
            std::memcpy(a, m, sizeof(m));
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
        float *out = matrices + 12 * (bones + i);
        const float w0 = blend.influence[0] * MOD_SKELETAL_WEIGHTSCALE;
        const float *m0 = matrices + 12 * blend.index[0];
        for (int e = 0; e < 12; e++)
            out[e] = w0 * m0[e];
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
    float *scratch =
        static_cast<float *>(Mod_Skeletal_GetScratch(std::size_t(mesh.num_blends + 2 * bones) * 48));
    float *matrices = scratch + 12 * bones;   // relative transforms, then blend matrices
    Mod_Skeletal_BuildTransforms(model, frameblend, skeleton, scratch, matrices);
    Mod_Skeletal_BlendMatricesGeneric(model, matrices);
    const std::uint16_t *vertexblend = mesh.data_vertexblend;
    for (int v = 0; v < mesh.num_vertices; v++) {
        const float *m = matrices + 12 * vertexblend[v];
        const int at = 3 * v;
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
    for (int c = 0; c < 4; c++) {
        alignas(16) float bc[4];
        _mm_store_ps(bc, b.col[c]);
        __m128 v = _mm_mul_ps(a.col[0], _mm_set1_ps(bc[0]));
        v = _mm_add_ps(v, _mm_mul_ps(a.col[1], _mm_set1_ps(bc[1])));
        v = _mm_add_ps(v, _mm_mul_ps(a.col[2], _mm_set1_ps(bc[2])));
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
    Mod_Skeletal_DualQuatToMatrix(rf, df, model->num_posescale, m);
    Mod_Skeletal_ApplyDebug(bone, m);
}

static void Mod_Skeletal_BuildTransformsSSE(const model_t *model, const frameblend_t *frameblend,
                                            const skeleton_t *skeleton, skeletal_colmatrix_t *absolute,
                                            skeletal_colmatrix_t *relative)
{
    const bool useskeleton = Mod_Skeletal_UsesSkeleton(skeleton);
    for (int b = 0; b < model->num_bones; b++) {
        float m[12];
        if (useskeleton)
            Mod_Skeletal_SkeletonMatrix(skeleton, b, m);
        else
            Mod_Skeletal_BlendPoseSSE(model, frameblend, b, m);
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
        const __m128 w0 = _mm_set1_ps(blend.influence[0] * MOD_SKELETAL_WEIGHTSCALE);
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
    __m128 v = _mm_mul_ps(_mm_set1_ps(in[0]), m.col[0]);
    v = _mm_add_ps(v, _mm_mul_ps(_mm_set1_ps(in[1]), m.col[1]));
    return _mm_add_ps(v, _mm_mul_ps(_mm_set1_ps(in[2]), m.col[2]));
}

// One 16-byte store whose fourth float the next vertex overwrites; the last
// vertex takes three single stores so nothing lands past the array.
static void Mod_Skeletal_Store3(float *out, __m128 v, bool last)
{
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
    if (out && base)
        std::memcpy(out, base, std::size_t(vertices) * 3 * sizeof(float));
}

void Mod_Skeletal_AnimateVertices(const model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton,
                                  float *vertex3f, float *normal3f, float *svector3f, float *tvector3f)
{
    const model_mesh_t &mesh = model->surfmesh;
    if (!mesh.num_vertices)
        return;
    if (!model->num_bones) {
        Mod_Skeletal_CopyBase(mesh.data_vertex3f, vertex3f, mesh.num_vertices);
        Mod_Skeletal_CopyBase(mesh.data_normal3f, normal3f, mesh.num_vertices);
        Mod_Skeletal_CopyBase(mesh.data_svector3f, svector3f, mesh.num_vertices);
        Mod_Skeletal_CopyBase(mesh.data_tvector3f, tvector3f, mesh.num_vertices);
        return;
    }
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
    int n = 0;
    while (n < MAX_FRAMEBLENDS && frameblend[n].lerp > 0)
        n++;
    return n;
}

static void Mod_Alias_BlendBonePoses(const model_t *model, const frameblend_t *frameblend, int bone, bool inmodel,
                                     mat4_t *out)
{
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
        const model_tag_t &t = model->data_tags[std::size_t(frameblend[i].subframe) * model->num_tags + tag];
        for (int e = 0; e < 12; e++)
            sum[e] += frameblend[i].lerp * t.matrix[e];
    }
    Mat4_From12FloatColumnMajor(out, sum);
}

int Mod_Alias_GetTagMatrix(const model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton,
                           int tagindex, mat4_t *out)
{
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
    if (!mod_alias_supporttagscale.integer) {
        const mat4_t scaled = *out;
        Mat4_NormalizeAxes(out, &scaled);
    }
    return 0;
}

int Mod_Alias_GetTagInfo(const model_t *model, int, const frameblend_t *frameblend, const skeleton_t *skeleton,
                         int tagindex, int *parentindex, const char **tagname, mat4_t *tag_localmatrix)
{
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
    for (int i = 0; i < model->num_bones; i++)
        if (!strcasecmp(model->data_bones[i].name, name))
            return i + 1;
    for (int i = 0; i < model->num_tags; i++)
        if (!strcasecmp(model->data_tags[i].name, name))
            return i + 1;
    return 0;
}
