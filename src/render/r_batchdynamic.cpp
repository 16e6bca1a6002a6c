// r_batchdynamic.cpp - the work on a dynamic batch's private arrays: CPU
// skinning, lightmap colours, vertex deformations, generated texture
// coordinates. Every array is the batch's own copy in frame data, its
// vertices and triangles numbered from 0; an array a step replaces gets no
// GPU buffer.
#include "render/r_batchdynamic.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <xmmintrin.h>

#include "core/mathlib.h"
#include "gfx/noise.h"
#include "models/model_mesh.h"
#include "render/gl_rmain.h"
#include "render/r_batch.h"
#include "render/r_framedata.h"
#include "render/r_main_cvars.h"
#include "render/r_surfstate.h"
#include "render/r_vec3.h"
#include "render/r_wave.h"

namespace {

// Changes a copied batch in place through the batch arrays of r_surface. The four entry points are
// meant to run in the order skinning, lightmap colours, deformations, texture coordinates, because
// the later ones read positions and normals the earlier ones have altered. Steps that move
// vertices rebuild the normals and texture vectors that depend on them. Some steps swap in a new
// frame-data array instead of writing over the old one, so array pointers must be read from
// r_surface again after such a step.
constexpr double R_BATCH_TWOPI = 6.283185307179586;

// A fresh frame-data array of components floats per batch vertex, made the
// batch's array with no buffer.
float *R_Batch_ReplaceArray(surface_array_t<float> *array, int components)
{
    // The old contents are not carried over, so the caller has to fill the whole array.
    const std::size_t bytes = sizeof(float) * std::size_t(components) * std::size_t(r_surface.batch_vertex_count);
    array->data = static_cast<float *>(R_FrameData_Allocate(bytes));
    array->buffer = nullptr;
    array->offset = 0;
    return array->data;
}

// --- CPU skinning ----------------------------------------------------------------------------
// Four lanes hold a row or a column of a bone matrix; the last lane of a
// direction stays 0.

struct r_batch_columns_t {
    __m128 c[4];                           // columns of the 3x4 matrix with a last row of 0 0 0 1
};

// The vertex's blended bone matrix: bone b0's own when w0 is 255, two bones
// when w2 and w3 are 0, else all four.
r_batch_columns_t R_Batch_BlendBones(const float *bones, const std::uint8_t *b, const std::uint8_t *w)
{
    // A matrix is 12 floats, so bone 5 starts at float 60.
    const float *m0 = bones + 12 * b[0];
    __m128 rows[4] = {_mm_loadu_ps(m0), _mm_loadu_ps(m0 + 4), _mm_loadu_ps(m0 + 8), _mm_setr_ps(0, 0, 0, 1)};
    // A first weight of 255 means the vertex follows one bone, and the matrix is used without any
    // blending.
    if (w[0] != 255) {
        // Brings byte weights to fractions: 128 and 127 become about 0.502 and 0.498, which add up
        // to 1. Weights that do not add up to 255 would scale the vertex.
        constexpr float scale = 1.0f / 255;
        const float *m1 = bones + 12 * b[1];
        const __m128 w0 = _mm_set1_ps(w[0] * scale), w1 = _mm_set1_ps(w[1] * scale);
        for (int r = 0; r < 3; ++r)
            rows[r] = _mm_add_ps(_mm_mul_ps(w0, rows[r]), _mm_mul_ps(w1, _mm_loadu_ps(m1 + 4 * r)));
        if (w[2] | w[3]) {
            const float *m2 = bones + 12 * b[2], *m3 = bones + 12 * b[3];
            const __m128 w2 = _mm_set1_ps(w[2] * scale), w3 = _mm_set1_ps(w[3] * scale);
            for (int r = 0; r < 3; ++r)
                rows[r] = _mm_add_ps(rows[r], _mm_add_ps(_mm_mul_ps(w2, _mm_loadu_ps(m2 + 4 * r)),
                                                         _mm_mul_ps(w3, _mm_loadu_ps(m3 + 4 * r))));
        }
    }
    // Turns the rows into columns, so that a transform is three scaled additions. The row 0 0 0 1
    // leaves 0 in the last lane of the first three columns and 1 in the translation's.
    _MM_TRANSPOSE4_PS(rows[0], rows[1], rows[2], rows[3]);
    return {{rows[0], rows[1], rows[2], rows[3]}};
}

__m128 R_Batch_Load3(const float *v)
{
    // Reads exactly three floats, as a four-lane load would run past the end of the array at the
    // last vertex.
    return _mm_setr_ps(v[0], v[1], v[2], 0);
}

void R_Batch_Store3(float *out, __m128 v)
{
    // Goes through a temporary because storing four lanes directly would overwrite the x of the
    // next vertex.
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, v);
    out[0] = lanes[0];
    out[1] = lanes[1];
    out[2] = lanes[2];
}

// c0 x + c1 y + c2 z (+ c3 for a point).
__m128 R_Batch_Combine(const __m128 *c, __m128 v)
{
    // The fourth lane of v is not used, so the translation has to be added by the caller, which
    // R_Batch_SkinOnCPU does for positions alone.
    const __m128 x = _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 0, 0, 0)), y = _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1));
    const __m128 z = _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 2, 2, 2));
    return _mm_add_ps(_mm_add_ps(_mm_mul_ps(c[0], x), _mm_mul_ps(c[1], y)), _mm_mul_ps(c[2], z));
}

__m128 R_Batch_CrossSSE(__m128 a, __m128 b)
{
    const __m128 ayzx = _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 0, 2, 1));
    const __m128 byzx = _mm_shuffle_ps(b, b, _MM_SHUFFLE(3, 0, 2, 1));
    // The difference comes out in the order z, x, y, and the last shuffle puts it right. For a =
    // (1, 0, 0) and b = (0, 1, 0) the first lane is 1, which ends up as z.
    const __m128 c = _mm_sub_ps(_mm_mul_ps(a, byzx), _mm_mul_ps(ayzx, b));
    return _mm_shuffle_ps(c, c, _MM_SHUFFLE(3, 0, 2, 1));
}

// The direction turned by the cofactors (columns c1 x c2, c2 x c0, c0 x c1),
// which turn normals as the inverse transpose does up to a scale, and made
// unit length unless it is 0.
void R_Batch_TransformDirection(const __m128 *cofactor, float *d)
{
    __m128 v = R_Batch_Combine(cofactor, R_Batch_Load3(d));
    const __m128 squares = _mm_mul_ps(v, v);
    const __m128 length2 = _mm_add_ss(_mm_add_ss(squares, _mm_shuffle_ps(squares, squares, 1)),
                                      _mm_shuffle_ps(squares, squares, 2));
    // A zero direction, such as one filled in for an entity without normals, stays zero; dividing
    // by its length would turn it into NaN.
    if (_mm_cvtss_f32(length2) != 0) {
        const __m128 scale = _mm_div_ss(_mm_set_ss(1), _mm_sqrt_ss(length2));
        v = _mm_mul_ps(v, _mm_shuffle_ps(scale, scale, 0));
    }
    R_Batch_Store3(d, v);
}

// --- deformations ----------------------------------------------------------------------------

bool R_Batch_IsZero(const float *v)
{
    // Tests for exact zeros, which is what the fill of missing arrays leaves behind.
    return v[0] == 0 && v[1] == 0 && v[2] == 0;
}

void R_Batch_BuildNormals()
{
    // Texture vectors need normals even when the caller asked for none.
    if (!r_surface.batch_normals.data)
        R_Batch_ReplaceArray(&r_surface.batch_normals, 3);
    // Reads the batch's 32-bit elements, which a copied batch has in any case, whereas the 16-bit
    // ones depend on its size.
    Mod_BuildNormals(0, r_surface.batch_vertex_count, r_surface.batch_triangle_count,
                     r_surface.batch_positions.data, r_surface.batch_elements32.data, r_surface.batch_normals.data,
                     r_smoothnormals_areaweighting.integer != 0);
}

void R_Batch_BuildVectors()
{
    // Texture vectors are built from the normals, so these must exist first. The S and T arrays
    // and the texture coordinates have to be there already, as nothing here creates them.
    if (!r_surface.batch_normals.data)
        R_Batch_BuildNormals();
    const surface_state_t &s = r_surface;
    Mod_BuildTextureVectors(0, s.batch_vertex_count, s.batch_triangle_count, s.batch_positions.data,
                            s.batch_texcoords.data, s.batch_normals.data, s.batch_elements32.data,
                            s.batch_svectors.data, s.batch_tvectors.data, r_smoothnormals_areaweighting.integer != 0);
}

// Build normals when any of mask is requested, then vectors when they are.
void R_Batch_RebuildRequested(int batchneed, int normalmask)
{
    if (batchneed & normalmask)
        R_Batch_BuildNormals();
    if (batchneed & BATCH_WANT_VECTOR)
        R_Batch_BuildVectors();
}

// The view's axes turned into entity space.
void R_Batch_LocalViewAxis(const float *world, float out[3])
{
    Mat4_TransformDirection(&r_surface.inverse_matrix, world, out);
    // The inverse matrix can carry the entity's scale, and the axes must have length 1 or the
    // sprites would change size.
    Vec3_Normalize(out);
}

void R_Batch_QuadCentre(const float *positions, int j, float c[3])
{
    c[0] = c[1] = c[2] = 0;
    // Adds a quarter of each corner: x values of 0, 8, 8, 0 give a centre of 4.
    for (int k = 0; k < 4; ++k)
        R_MulAdd(c, 0.25f, positions + 3 * (j + k), c);
}

// Every quad turned to face the view, about its centre, in its own axes.
void R_Batch_Autosprite()
{
    float forward[3], right[3], up[3];
    R_Batch_LocalViewAxis(r_refdef.view.axis_forward, forward);
    R_Batch_LocalViewAxis(r_refdef.view.axis_right, right);
    R_Batch_LocalViewAxis(r_refdef.view.axis_up, up);
    const int count = r_surface.batch_vertex_count;
    // The first vertex stands for the batch: a zero normal there is taken to mean that the entity
    // supplied none.
    if (R_Batch_IsZero(r_surface.batch_normals.data))
        R_Batch_BuildNormals();
    if (R_Batch_IsZero(r_surface.batch_svectors.data))
        R_Batch_BuildVectors();
    float *positions = r_surface.batch_positions.data;
    // Takes the vertices in fours, and one to three left over at the end are not moved.
    for (int j = 0; j + 3 < count; j += 4) {
        float c[3];
        R_Batch_QuadCentre(positions, j, c);
        // Read after the builds above, which may have put a new array in place. The first corner's
        // vectors serve as the axes of the whole quad.
        const float *n = r_surface.batch_normals.data + 3 * j;
        const float *s = r_surface.batch_svectors.data + 3 * j;
        const float *t = r_surface.batch_tvectors.data + 3 * j;
        for (int k = 0; k < 4; ++k) {
            float *v = positions + 3 * (j + k), d[3];
            for (int i = 0; i < 3; ++i)
                d[i] = v[i] - c[i];
            // Measures a corner's offset in the quad's own axes and rebuilds it in the view's. An
            // offset of 4 along S and 2 along T becomes 4 right and 2 up from the centre, so the
            // quad keeps its size and shape.
            const float alongn = R_Dot(d, n), alongs = R_Dot(d, s), alongt = R_Dot(d, t);
            for (int i = 0; i < 3; ++i)
                v[i] = c[i] + forward[i] * alongn + right[i] * alongs + up[i] * alongt;
        }
    }
    // The quads now face another way, so both sets are rebuilt regardless of the caller's request.
    // The decision that led here has already asked for the arrays they need.
    R_Batch_BuildNormals();
    R_Batch_BuildVectors();
}

// Lists each pair of the four corners, diagonals included, so the search does not depend on how
// the corners are ordered around the quad.
constexpr int r_batch_quadedges[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};

// The quad's shortest and second shortest edges; a height difference adds
// 1/1024, and an edge replaces only when strictly shorter.
void R_Batch_ShortestEdges(const float *quad, int *shortest, int *second)
{
    float best[2] = {INFINITY, INFINITY};
    *shortest = *second = 0;
    for (int e = 0; e < 6; ++e) {
        const float *a = quad + 3 * r_batch_quadedges[e][0], *b = quad + 3 * r_batch_quadedges[e][1];
        const float d[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
        // Squared lengths are enough for comparing. The small addition favours level edges in a
        // tie: on an upright square the two level sides come out shortest, and the quad turns
        // about its vertical axis.
        const float length = R_Dot(d, d) + (a[2] != b[2] ? 1.0f / 1024 : 0.0f);
        if (length < best[0]) {
            best[1] = best[0];
            *second = *shortest;
            best[0] = length;
            *shortest = e;
        } else if (length < best[1]) {
            best[1] = length;
            *second = e;
        }
    }
}

void R_Batch_EdgeMidpoint(const float *quad, int edge, float out[3])
{
    const float *a = quad + 3 * r_batch_quadedges[edge][0], *b = quad + 3 * r_batch_quadedges[edge][1];
    for (int i = 0; i < 3; ++i)
        out[i] = 0.5f * (a[i] + b[i]);
}

// One quad turned about its long axis toward the eye.
void R_Batch_Autosprite2Quad(float *quad)
{
    float c[3];
    R_Batch_QuadCentre(quad, 0, c);
    int shortest, second;
    R_Batch_ShortestEdges(quad, &shortest, &second);
    // The two shortest edges are the ends of the quad. The direction of one is its current right,
    // and the line between their midpoints is the axis it turns about.
    const float *a = quad + 3 * r_batch_quadedges[shortest][0], *b = quad + 3 * r_batch_quadedges[shortest][1];
    float right[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    Vec3_Normalize(right);
    float m0[3], m1[3];
    R_Batch_EdgeMidpoint(quad, shortest, m0);
    R_Batch_EdgeMidpoint(quad, second, m1);
    float up[3] = {m1[0] - m0[0], m1[1] - m0[1], m1[2] - m0[2]};
    Vec3_Normalize(up);
    double fd[3], dot = 0;
    for (int i = 0; i < 3; ++i) {
        // Works in double precision, as the difference and the projection below involve
        // coordinates that may be large compared with the quad.
        fd[i] = double(c[i]) - double(r_surface.local_vieworigin[i]);
        dot += fd[i] * double(up[i]);
    }
    float forward[3];
    // Takes out the part of the view direction that runs along the axis, leaving a forward at
    // right angles to it. The quad can then turn about the axis without tilting.
    for (int i = 0; i < 3; ++i)
        forward[i] = float(fd[i] - double(up[i]) * dot);
    Vec3_Normalize(forward);
    float newright[3];
    R_Cross(up, forward, newright);
    Vec3_Normalize(newright);
    const float delta[3] = {newright[0] - right[0], newright[1] - right[1], newright[2] - right[2]};
    // Distances along the old right are measured from the centre. A corner 3 units out is moved by
    // 3 * (newright - right), which puts it 3 units along the new right and leaves its place along
    // the axis alone.
    const float centre = R_Dot(right, c);
    for (int k = 0; k < 4; ++k) {
        float *v = quad + 3 * k;
        R_MulAdd(v, R_Dot(right, v) - centre, delta, v);
    }
}

void R_Batch_Autosprite2(int batchneed)
{
    const int count = r_surface.batch_vertex_count;
    for (int j = 0; j + 3 < count; j += 4)
        R_Batch_Autosprite2Quad(r_surface.batch_positions.data + 3 * j);
    // Turned quads invalidate the copied normals and vectors, but they are rebuilt only if the
    // caller's request includes them.
    R_Batch_RebuildRequested(batchneed, BATCH_WANT_NORMAL | BATCH_WANT_VECTOR);
}

// Every position moved along its normal by height(vertex).
template <typename F>
void R_Batch_MoveAlongNormals(F height)
{
    const int count = r_surface.batch_vertex_count;
    float *positions = r_surface.batch_positions.data;
    const float *normals = r_surface.batch_normals.data;
    // The height is worked out before its vertex is written, so a callback may read the position
    // that is about to move.
    for (int v = 0; v < count; ++v)
        R_MulAdd(positions + 3 * v, height(v), normals + 3 * v, positions + 3 * v);
}

void R_Batch_Bulge(const z3shaderdeforminfo_t &d, int batchneed)
{
    const float *texcoords = r_surface.batch_texcoords.data;
    // Time shifts the phase by parms[2] per second of shader time, parms[0] spreads the wave over
    // the S coordinate and parms[1] is its height. With 2, 3, 0 and S = 0.5 a vertex moves by 3 *
    // sin(1), about 2.52.
    const double phase = r_surface.shader_time * d.parms[2];
    R_Batch_MoveAlongNormals(
        [&](int v) { return float(std::sin(double(texcoords[2 * v] * d.parms[0]) + phase) * d.parms[1]); });
    // Normals are rebuilt even if the caller did not ask, because a following deformation or the
    // environment coordinates may read them.
    R_Batch_RebuildRequested(batchneed | BATCH_WANT_NORMAL, BATCH_WANT_NORMAL);
}

void R_Batch_Wave(const z3shaderdeforminfo_t &d, int batchneed)
{
    // The same test as in the decision. A batch copied for some other reason can arrive here with
    // the wave off, and then its normals may never have been requested.
    if (R_Wave_IsOff(d.wavefunc, d.waveparms))
        return;
    const float *w = d.waveparms;
    // At frequency 0 the wave does not depend on the position, so one value serves the whole
    // batch.
    if (w[3] == 0) {
        const float value = R_Wave_Value(d.wavefunc, w);
        R_Batch_MoveAlongNormals([&](int) { return value; });
    } else {
        // A divisor of 0 falls back to a spread of 100 rather than dividing by zero.
        const double spread = d.parms[0] != 0 ? 1.0 / d.parms[0] : 100.0;
        const double start = double(w[2]) + r_surface.shader_time * double(w[3]);
        const double user = R_Wave_UserScale(d.wavefunc);
        const int kind = d.wavefunc & 0xff;
        const float *positions = r_surface.batch_positions.data;
        R_Batch_MoveAlongNormals([&](int v) {
            const float *p = positions + 3 * v;
            // The sum of the coordinates offsets the wave. With parms[0] = 64, a vertex at (32, 0,
            // 0) is 0.5 further along it than one at the origin.
            const double x = double(p[0] + p[1] + p[2]) * spread + start;
            return float((w[0] + w[1] * R_Wave_Shape(kind, x)) * user);
        });
    }
    R_Batch_RebuildRequested(batchneed | BATCH_WANT_NORMAL, BATCH_WANT_NORMAL);
}

// Normals bent by 4D value noise of the position and time; positions stay.
void R_Batch_NoiseNormals(const z3shaderdeforminfo_t &d, int batchneed)
{
    const int count = r_surface.batch_vertex_count;
    // Bends a fresh copy of the normals, 12 bytes per vertex, and drops the buffer that may have
    // belonged to the old array.
    float *normals =
        static_cast<float *>(R_FrameData_CopyIn(12 * std::size_t(count), r_surface.batch_normals.data));
    r_surface.batch_normals = {normals, nullptr, 0};
    const float t = float(r_surface.shader_time * d.parms[1]);
    const float *positions = r_surface.batch_positions.data;
    for (int v = 0; v < count; ++v) {
        const float *p = positions + 3 * v;
        const float x = p[0] * 0.98f, y = p[1] * 0.98f, z = p[2] * 0.98f;
        float *n = normals + 3 * v;
        // The offsets of 98 and 196 sample the noise at other places for y and z, as one shared
        // value would push the three components equally.
        n[0] += d.parms[0] * valuenoise4d(x, y, z, t);
        n[1] += d.parms[0] * valuenoise4d(x + 98, y, z, t);
        n[2] += d.parms[0] * valuenoise4d(x + 196, y, z, t);
        Vec3_Normalize(n);
    }
    if (batchneed & BATCH_WANT_VECTOR)
        R_Batch_BuildVectors();
}

void R_Batch_Move(const z3shaderdeforminfo_t &d)
{
    if (R_Wave_IsOff(d.wavefunc, d.waveparms))
        return;
    // One offset applies to the whole batch: a wave value of 1.5 and parms of (0, 0, 2) lift it by
    // 3. The shape does not change, so normals and vectors remain valid and are not rebuilt.
    const float scale = R_Wave_Value(d.wavefunc, d.waveparms);
    const int count = r_surface.batch_vertex_count;
    float *positions = r_surface.batch_positions.data;
    for (int v = 0; v < count; ++v)
        R_MulAdd(positions + 3 * v, scale, d.parms, positions + 3 * v);
}

void R_Batch_ApplyDeformation(const z3shaderdeforminfo_t &d, int batchneed)
{
    switch (d.deform) {
    case Z3DEFORM_AUTOSPRITE: R_Batch_Autosprite(); break;
    case Z3DEFORM_AUTOSPRITE2: R_Batch_Autosprite2(batchneed); break;
    case Z3DEFORM_BULGE: R_Batch_Bulge(d, batchneed); break;
    case Z3DEFORM_WAVE: R_Batch_Wave(d, batchneed); break;
    case Z3DEFORM_NORMAL: R_Batch_NoiseNormals(d, batchneed); break;
    case Z3DEFORM_MOVE: R_Batch_Move(d); break;
    default: break;                        // projectionshadow, text0 to text7
    }
}

// --- texture coordinates ---------------------------------------------------------------------

void R_Batch_TexcoordsFromVectors(const float *parms)
{
    const int count = r_surface.batch_vertex_count;
    const float *positions = r_surface.batch_positions.data;
    float *texcoords = r_surface.batch_texcoords.data;
    for (int v = 0; v < count; ++v) {
        // The first three parms give S and the next three T, each as a dot product with the
        // position. A vector of (0.5, 0, 0) gives S = 32 at x = 64.
        texcoords[2 * v] = R_Dot(positions + 3 * v, parms);
        texcoords[2 * v + 1] = R_Dot(positions + 3 * v, parms + 3);
    }
}

void R_Batch_TexcoordsFromLightmap()
{
    // Without lightmap coordinates the ordinary ones are left in place.
    if (!r_surface.batch_lightmap_texcoords.data)
        return;
    std::memcpy(r_surface.batch_texcoords.data, r_surface.batch_lightmap_texcoords.data,
                8 * std::size_t(r_surface.batch_vertex_count));
}

// The eye's reflection about each normal, in world directions, as coordinates.
void R_Batch_TexcoordsFromEnvironment()
{
    const int count = r_surface.batch_vertex_count;
    // The old coordinates are not needed, since both components are computed afresh. Positions and
    // normals must be present, which the decision ensures by requesting them.
    float *texcoords = R_Batch_ReplaceArray(&r_surface.batch_texcoords, 2);
    const float *positions = r_surface.batch_positions.data, *normals = r_surface.batch_normals.data;
    for (int v = 0; v < count; ++v) {
        const float *p = positions + 3 * v, *n = normals + 3 * v;
        const float d[3] = {r_surface.local_vieworigin[0] - p[0], r_surface.local_vieworigin[1] - p[1],
                            r_surface.local_vieworigin[2] - p[2]};
        const float twice = 2 * R_Dot(n, d);
        // With n as the unit normal and d pointing to the eye, 2(n.d)n - d is the mirrored
        // direction. Seen straight along the normal it is d itself.
        const float local[3] = {n[0] * twice - d[0], n[1] * twice - d[1], n[2] * twice - d[2]};
        float r[3];
        Mat4_TransformDirection(&r_surface.matrix, local, r);
        Vec3_Normalize(r);
        // Maps -1..1 to 0..1 with T reversed: a reflection straight up, (0, 0, 1), gives S = 0.5
        // and T = 0.
        texcoords[2 * v] = 0.5f * r[1] + 0.5f;
        texcoords[2 * v + 1] = -0.5f * r[2] + 0.5f;
    }
}

void R_Batch_Turbulence(const z3shadertcmodinfo_t &tcmod)
{
    const float amplitude = tcmod.parms[1];
    const float x0 = float(tcmod.parms[2] + tcmod.parms[3] * r_surface.shader_time);
    const int count = r_surface.batch_vertex_count;
    const float *positions = r_surface.batch_positions.data;
    float *texcoords = r_surface.batch_texcoords.data;
    for (int v = 0; v < count; ++v) {
        const float *p = positions + 3 * v;
        // Adds to the coordinates already there. A distance of 1024 units is one full wave, so
        // with x0 = 0 a vertex where x + z = 256 is a quarter of the way through and S grows by
        // the whole amplitude.
        texcoords[2 * v] += amplitude * std::sin(float(R_BATCH_TWOPI) * ((p[0] + p[2]) * (1.0f / 1024) + x0));
        texcoords[2 * v + 1] += amplitude * std::sin(float(R_BATCH_TWOPI) * (p[1] * (1.0f / 1024) + x0));
    }
}

// --- lightmap colours ------------------------------------------------------------------------

// One vertex's colour: each style's layer of samples scaled by the style's value.
void R_Batch_LightmapColor(const mod_lightmapinfo_t *info, int offset, std::size_t layer, float *out)
{
    int sum[3] = {};
    const std::uint8_t *sample = info->samples + offset;
    // Style 255 ends the list before its fourth entry. The layers of the styles follow one
    // another, so moving on by one layer reaches the same sample for the next style.
    for (int s = 0; s < 4 && info->styles[s] != 255; ++s, sample += layer) {
        const int scale = r_refdef.scene.style_scale256[info->styles[s]];
        for (int c = 0; c < 3; ++c)
            sum[c] += sample[c] * scale;
    }
    for (int c = 0; c < 3; ++c)
        out[c] = float(std::min(sum[c] >> 7, 255)) * (1.0f / 255);
    out[3] = 1;
}

void R_Batch_SurfaceLightmapColors(const model_surface_t *surface, float *colors)
{
    const mod_lightmapinfo_t *info = surface->lightmapinfo;
    const int *offsets = r_surface.lightmap_offsets;
    // Surfaces without samples come out black and opaque, so their part of the new array does not
    // stay unset.
    if (!info || !info->samples || !offsets) {
        for (int i = 0; i < surface->num_vertices; ++i) {
            float *c = colors + 4 * i;
            c[0] = c[1] = c[2] = 0;
            c[3] = 1;
        }
        return;
    }
    // Bytes in one style's layer, with a sample every 16 units and one more at the end of each
    // side. Extents of 64 by 32 give 3 * 5 * 3 = 45.
    const std::size_t layer = 3 * std::size_t((info->extents[0] >> 4) + 1) * std::size_t((info->extents[1] >> 4) + 1);
    for (int i = 0; i < surface->num_vertices; ++i)
        R_Batch_LightmapColor(info, offsets[surface->num_firstvertex + i], layer, colors + 4 * i);
}

}  // namespace

void R_Batch_SkinOnCPU()
{
    // No matrices means no skinning, so the caller need not test for them first.
    const float *bones = r_surface.batch_bone_transforms.data;
    if (!bones)
        return;
    const int count = r_surface.batch_vertex_count;
    const std::uint8_t *indices = r_surface.batch_bone_indices.data, *weights = r_surface.batch_bone_weights.data;
    float *positions = r_surface.batch_positions.data, *normals = r_surface.batch_normals.data;
    // Vectors are turned only along with normals, because the loop moves on to the next vertex
    // when there are none.
    float *svectors = normals ? r_surface.batch_svectors.data : nullptr;
    float *tvectors = svectors ? r_surface.batch_tvectors.data : nullptr;
    for (int v = 0; v < count; ++v) {
        // Reads indices and weights without a test; R_Batch_PrepareVertices requests both whenever
        // the batch has bone matrices.
        const r_batch_columns_t m = R_Batch_BlendBones(bones, indices + 4 * v, weights + 4 * v);
        if (positions)
            R_Batch_Store3(positions + 3 * v,
                           _mm_add_ps(R_Batch_Combine(m.c, R_Batch_Load3(positions + 3 * v)), m.c[3]));
        if (!normals)
            continue;
        // Worked out once per vertex and shared by the normal and both texture vectors.
        const __m128 cofactor[3] = {R_Batch_CrossSSE(m.c[1], m.c[2]), R_Batch_CrossSSE(m.c[2], m.c[0]),
                                    R_Batch_CrossSSE(m.c[0], m.c[1])};
        R_Batch_TransformDirection(cofactor, normals + 3 * v);
        if (svectors)
            R_Batch_TransformDirection(cofactor, svectors + 3 * v);
        if (tvectors)
            R_Batch_TransformDirection(cofactor, tvectors + 3 * v);
    }
    // The arrays now hold the final pose. Matrices left in place would invite a second skinning of
    // the same vertices.
    r_surface.batch_bone_transforms = {};
    r_surface.batch_bone_transform_count = 0;
}

void R_Batch_ColorsFromLightmap(int texturenumsurfaces, const model_surface_t *const *texturesurfacelist)
{
    float *colors = R_Batch_ReplaceArray(&r_surface.batch_colors, 4);
    for (int i = 0; i < texturenumsurfaces; ++i) {
        R_Batch_SurfaceLightmapColors(texturesurfacelist[i], colors);
        // Moves on in list order, the same packing that R_Batch_CopyArray used, so that colours
        // and positions share one vertex number.
        colors += 4 * texturesurfacelist[i]->num_vertices;
    }
}

void R_Batch_ApplyDeformations(int batchneed)
{
    const texture_t *t = r_surface.current_texture;
    if (!t || !r_deformvertexes.integer || r_surface.batch_vertex_count <= 0)
        return;
    // Each deformation works on what the one before it left, so their order in the material
    // affects the result.
    for (int i = 0; i < Z3MAXDEFORMS && t->deforms[i].deform; ++i)
        R_Batch_ApplyDeformation(t->deforms[i], batchneed);
}

void R_Batch_GenerateTexcoords()
{
    const texture_t *t = r_surface.current_texture;
    const material_pass_t *layer = t ? t->materialpass : nullptr;
    if (!layer || !r_surface.batch_texcoords.data || r_surface.batch_vertex_count <= 0)
        return;
    switch (layer->tcgen.tcgen) {
    case Z3TCGEN_VECTOR: R_Batch_TexcoordsFromVectors(layer->tcgen.parms); break;
    case Z3TCGEN_LIGHTMAP: R_Batch_TexcoordsFromLightmap(); break;
    case Z3TCGEN_ENVIRONMENT: R_Batch_TexcoordsFromEnvironment(); break;
    default: break;
    }
    // Comes after the switch because turbulence disturbs the coordinates the generator has just
    // written.
    if (layer->tcmods[0].tcmod == Z3TCMOD_TURBULENT)
        R_Batch_Turbulence(layer->tcmods[0]);
}
