// r_batch.cpp - surface batches: drawn straight from the model's arrays,
// from a copied element list or per run of surfaces, or from private copies
// of the vertices that dynamic work may change.
#include "render/r_batch.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "gfx/gl_backend.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/vid.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_batchdynamic.h"
#include "render/r_bufferdata.h"
#include "render/r_framedata.h"
#include "render/r_main_cvars.h"
#include "render/r_surfstate.h"
#include "render/r_wave.h"

namespace {

// Prepares and draws a list of surfaces through the batch fields of r_surface.
// R_Batch_PrepareVertices measures the list, asks R_Batch_Decide whether the vertices must change,
// and first points the batch at the entity's own arrays. Without a reason for change, adjacent
// surfaces are drawn from those arrays and scattered ones get a copied element list or one draw
// per run. With a reason, vertices are copied and renumbered from 0, altered by the functions of
// r_batchdynamic, and uploaded last. R_Batch_Draw reads the fields this leaves behind, so it has
// to follow the preparation.
constexpr int R_BATCH_FLAGMASK = 0xffffff;
constexpr int R_BATCH_MAX16BITVERTICES = 65536;  // 16-bit elements reach vertex 65535
constexpr int R_BATCH_NOREASON = -1;

struct batch_range_t {
    int first_vertex = 0;
    int end_vertex = 0;
    int vertices = 0;                      // totals of the list
    int triangles = 0;
    bool gaps = false;                     // some surface is not the record after its predecessor
};

// Needs at least one surface, since list[0] seeds the minimum and maximum. The vertex range and
// the vertex total differ when surfaces lie apart: vertices 0 to 3 and 100 to 103 give a range of
// 0 to 104 but a total of 8.
batch_range_t R_Batch_Range(int numsurfaces, const model_surface_t *const *list)
{
    batch_range_t r;
    r.first_vertex = list[0]->num_firstvertex;
    r.end_vertex = list[0]->num_firstvertex + list[0]->num_vertices;
    for (int i = 0; i < numsurfaces; ++i) {
        const model_surface_t *surf = list[i];
        // Compares record addresses, so records 5, 6, 7 have no gap, while 5, 7 or 6, 5 or a
        // repeated 5, 5 do.
        r.gaps |= surf != list[0] + i;
        r.first_vertex = std::min(r.first_vertex, surf->num_firstvertex);
        r.end_vertex = std::max(r.end_vertex, surf->num_firstvertex + surf->num_vertices);
        r.vertices += surf->num_vertices;
        r.triangles += surf->num_triangles;
    }
    return r;
}

// What each deformation kind needs: its reason, the flags it adds, and
// whether a wave that moves nothing leaves the batch alone.
struct batch_deformneed_t {
    int reason = R_BATCH_NOREASON;
    int flags = 0;
    bool waved = false;
};

constexpr batch_deformneed_t R_Batch_DeformNeed(int kind)
{
    switch (kind) {
    case Z3DEFORM_AUTOSPRITE:
        return {R_BATCH_REASON_DEFORM_AUTOSPRITE,
                BATCH_WANT_VERTEX | BATCH_WANT_NORMAL | BATCH_WANT_VECTOR | BATCH_WANT_TEXCOORD};
    case Z3DEFORM_AUTOSPRITE2:
        return {R_BATCH_REASON_DEFORM_AUTOSPRITE2, BATCH_WANT_VERTEX | BATCH_WANT_TEXCOORD};
    case Z3DEFORM_BULGE:
        return {R_BATCH_REASON_DEFORM_BULGE, BATCH_WANT_VERTEX | BATCH_WANT_NORMAL | BATCH_WANT_TEXCOORD};
    case Z3DEFORM_WAVE:
        return {R_BATCH_REASON_DEFORM_WAVE, BATCH_WANT_VERTEX | BATCH_WANT_NORMAL | BATCH_WANT_TEXCOORD, true};
    case Z3DEFORM_NORMAL:
        return {R_BATCH_REASON_DEFORM_NORMAL, BATCH_WANT_VERTEX | BATCH_WANT_NORMAL | BATCH_WANT_TEXCOORD};
    case Z3DEFORM_MOVE:
        return {R_BATCH_REASON_DEFORM_MOVE, BATCH_WANT_VERTEX, true};
    // Kinds without a reason are passed over by R_Batch_DecideDeformations, just as
    // R_Batch_ApplyDeformation does nothing for them.
    default:                               // projectionshadow, text0..text7, unknown kinds
        return {};
    }
}

// The request as the decision widens it, and the first reason found.
struct batch_decision_t {
    int need = 0;
    int reason = R_BATCH_NOREASON;
};

void R_Batch_Because(batch_decision_t &d, int reason, int flags)
{
    // The flags of later reasons still count, because the copy must hold the input of every step
    // that will run, not just of the one named in the statistics.
    d.need |= flags;
    if (d.reason == R_BATCH_NOREASON)
        d.reason = reason;
}

void R_Batch_DecideDeformations(batch_decision_t &d, const texture_t *t)
{
    if (!r_deformvertexes.integer)
        return;
    // The first entry whose deform is 0 ends the list; R_Batch_ApplyDeformations walks it the same
    // way.
    for (int i = 0; i < Z3MAXDEFORMS && t->deforms[i].deform; ++i) {
        const z3shaderdeforminfo_t &deform = t->deforms[i];
        const batch_deformneed_t need = R_Batch_DeformNeed(deform.deform);
        if (need.reason == R_BATCH_NOREASON || (need.waved && R_Wave_IsOff(deform.wavefunc, deform.waveparms)))
            continue;
        R_Batch_Because(d, need.reason, need.flags);
    }
}

void R_Batch_DecideLayer(batch_decision_t &d, const material_pass_t *layer)
{
    if (!layer)
        return;
    switch (layer->tcgen.tcgen) {
    case Z3TCGEN_ENVIRONMENT:
        R_Batch_Because(d, R_BATCH_REASON_TCGEN_ENVIRONMENT, BATCH_WANT_VERTEX | BATCH_WANT_NORMAL);
        break;
    case Z3TCGEN_VECTOR:
        R_Batch_Because(d, R_BATCH_REASON_TCGEN_VECTOR, BATCH_WANT_VERTEX);
        break;
    case Z3TCGEN_LIGHTMAP:
        R_Batch_Because(d, R_BATCH_REASON_TCGEN_LIGHTMAP, BATCH_WANT_LIGHTMAPCOORD);
        break;
    default:
        break;
    }
    // Looks at the first tcmod alone, matching the single entry that R_Batch_GenerateTexcoords
    // applies.
    if (layer->tcmods[0].tcmod == Z3TCMOD_TURBULENT)
        R_Batch_Because(d, R_BATCH_REASON_TCMOD_TURBULENT, BATCH_WANT_VERTEX | BATCH_WANT_TEXCOORD);
}

// Every reason in its order widens the request; the first is kept.
batch_decision_t R_Batch_Decide(int batchneed, const batch_range_t &range, const model_surface_t *first)
{
    const texture_t *t = r_surface.current_texture;
    assert(t);
    batch_decision_t d{batchneed};
    // Forces the copying path for debugging without asking for further arrays.
    if (r_batch_debugdynamicvertexpath.integer)
        R_Batch_Because(d, R_BATCH_REASON_CVAR, 0);
    // The first surface speaks for the whole list here, and R_Batch_ApplyDynamicWork repeats the
    // same test before computing colours.
    if ((d.need & BATCH_WANT_COLOR) && first->lightmapinfo)
        R_Batch_Because(d, R_BATCH_REASON_LIGHTMAPVERTEX, 0);
    R_Batch_DecideDeformations(d, t);
    R_Batch_DecideLayer(d, t->materialpass);
    // A range that starts above vertex 0 fails the request as well, even when the surfaces are
    // adjacent. Private copies satisfy it because they are packed from 0.
    if ((d.need & BATCH_WANT_NOGAPS) && (range.gaps || range.first_vertex > 0))
        R_Batch_Because(d, R_BATCH_REASON_NOGAPS, 0);
    return d;
}

void R_Batch_SetRange(const batch_range_t &range, const model_surface_t *first)
{
    surface_state_t &s = r_surface;
    s.batch_first_vertex = range.first_vertex;
    s.batch_vertex_count = range.end_vertex - range.first_vertex;
    // The first surface's triangles start the range, which holds for adjacent surfaces. The paths
    // that build a new element list set this back to 0.
    s.batch_first_triangle = first->num_firsttriangle;
    s.batch_triangle_count = range.triangles;
}

template <typename T>
T *R_Batch_Allocate(std::size_t count)
{
    return static_cast<T *>(R_FrameData_Allocate(count * sizeof(T)));
}

// The entity's elements of one surface, from whichever width it has, moved
// by delta.
void R_Batch_AppendTriangles(int *out, const model_surface_t *surf, int delta)
{
    const surface_state_t &s = r_surface;
    const std::size_t first = std::size_t(surf->num_firsttriangle) * 3, count = std::size_t(surf->num_triangles) * 3;
    if (s.elements32.data) {
        const int *in = s.elements32.data + first;
        // With nothing to add, the elements can be copied in one block; this is the case for lists
        // that still index the entity's own vertices.
        if (delta == 0) {
            std::memcpy(out, in, count * sizeof(int));
            return;
        }
        for (std::size_t k = 0; k < count; ++k)
            out[k] = in[k] + delta;
    } else {
        const unsigned short *in = s.elements16.data + first;
        for (std::size_t k = 0; k < count; ++k)
            out[k] = in[k] + delta;
    }
}

void R_Batch_Make16BitElements()
{
    surface_state_t &s = r_surface;
    // The cast keeps the low 16 bits, so callers first check that no element exceeds 65535. A
    // batch of 65536 vertices still fits, as its highest element is 65535.
    const std::size_t count = std::size_t(s.batch_triangle_count) * 3;
    unsigned short *e16 = R_Batch_Allocate<unsigned short>(count);
    const int *e32 = s.batch_elements32.data;
    for (std::size_t k = 0; k < count; ++k)
        e16[k] = static_cast<unsigned short>(e32[k]);
    s.batch_elements16 = {e16};
}

bool R_Batch_CanUpload()
{
    return vid.support.arb_vertex_buffer_object && gl_vbo.integer;
}

template <typename T>
void R_Batch_Store(surface_array_t<T> &a, std::size_t count, r_bufferdata_kind_t kind)
{
    // The array's data must be set before this call, and its count is given in values of T, not in
    // vertices or triangles.
    int offset = 0;
    a.buffer = R_BufferData_Store(count * sizeof(T), a.data, kind, &offset);
    a.offset = offset;
}

// The 16-bit elements when there are any, else the 32-bit ones.
void R_Batch_StoreElements()
{
    surface_state_t &s = r_surface;
    const std::size_t count = std::size_t(s.batch_triangle_count) * 3;
    if (s.batch_elements16.data)
        R_Batch_Store(s.batch_elements16, count, R_BUFFERDATA_INDEX16);
    else
        R_Batch_Store(s.batch_elements32, count, R_BUFFERDATA_INDEX32);
}

// Handles surfaces that need no vertex changes but are not adjacent. The vertex arrays stay the
// entity's, and what varies is whether the triangles are gathered into one list or drawn run by
// run.
void R_Batch_CopyTriangles(int batchneed, int numsurfaces, const model_surface_t *const *list,
                           const batch_range_t &range)
{
    surface_state_t &s = r_surface;
    s.batch_generated = 0;
    R_Counter_AddGroup(R_COUNTER_COPYTRIANGLES_BATCHES, numsurfaces, range.vertices, range.triangles);
    // Drawing by runs needs the caller's consent, the cvar and enough triangles. It keeps a
    // pointer to the list, not a copy, and leaves the elements as they are.
    if ((batchneed & BATCH_WANT_MULTIDRAW) && r_batch_multidraw.integer &&
        range.triangles >= r_batch_multidraw_mintriangles.integer) {
        s.batch_multidraw = 1;
        s.batch_multidraw_surface_count = numsurfaces;
        s.batch_multidraw_surfaces = list;
        return;
    }
    int *e32 = R_Batch_Allocate<int>(std::size_t(range.triangles) * 3);
    // The triangle count is added before i moves on, so t is the total of the surfaces already
    // written. Surfaces of 2 and 5 triangles land at elements 0 and 6.
    for (int i = 0, t = 0; i < numsurfaces; t += list[i]->num_triangles, ++i)
        R_Batch_AppendTriangles(e32 + std::size_t(t) * 3, list[i], 0);
    s.batch_elements32 = {e32};
    // The entity's 16-bit elements were taken over earlier and would otherwise be preferred to the
    // new list by R_Batch_StoreElements.
    s.batch_elements16 = {};
    s.batch_first_triangle = 0;
    // The end of the range decides, not the number of vertices, because these elements still index
    // the entity's arrays. Four vertices from 70000 on cannot use 16 bits.
    if (range.end_vertex <= R_BATCH_MAX16BITVERTICES)
        R_Batch_Make16BitElements();
    if ((gl_vbo_dynamicindex.integer || r_batch_dynamicbuffer.integer) && R_Batch_CanUpload())
        R_Batch_StoreElements();
}

// One per-vertex array of a dynamic batch: where it comes from, where it
// goes, and what fills it when the entity has none.
template <typename T>
struct batch_array_t {
    int want;
    // Source and batch are pointers to members of surface_state_t, so one table row can drive
    // copying, clearing and uploading alike.
    surface_array_t<T> surface_state_t::*source;
    surface_array_t<T> surface_state_t::*batch;
    int components;
    T fill[4];
};

// Two rows may share a flag: asking for vectors brings both S and T. The zero fill matters later,
// since R_Batch_Autosprite takes a zero normal or S vector as a sign that it must build them.
constexpr batch_array_t<float> r_batch_floatarrays[] = {
    {BATCH_WANT_VERTEX, &surface_state_t::positions, &surface_state_t::batch_positions, 3, {}},
    {BATCH_WANT_NORMAL, &surface_state_t::normals, &surface_state_t::batch_normals, 3, {}},
    {BATCH_WANT_VECTOR, &surface_state_t::svectors, &surface_state_t::batch_svectors, 3, {}},
    {BATCH_WANT_VECTOR, &surface_state_t::tvectors, &surface_state_t::batch_tvectors, 3, {}},
    {BATCH_WANT_COLOR, &surface_state_t::lightmap_colors, &surface_state_t::batch_colors, 4, {}},
    {BATCH_WANT_TEXCOORD, &surface_state_t::texcoords, &surface_state_t::batch_texcoords, 2, {}},
    {BATCH_WANT_LIGHTMAPCOORD, &surface_state_t::lightmap_texcoords, &surface_state_t::batch_lightmap_texcoords, 2,
     {}},
};
// Without bones of its own a vertex hangs wholly on bone 0.
constexpr batch_array_t<unsigned char> r_batch_bytearrays[] = {
    {BATCH_WANT_BONES, &surface_state_t::skeletal_indices, &surface_state_t::batch_bone_indices, 4, {}},
    {BATCH_WANT_BONES, &surface_state_t::skeletal_weights, &surface_state_t::batch_bone_weights, 4, {255, 0, 0, 0}},
};

// Shares the entity's arrays and buffers without copying vertices. Runs before either path, so an
// unchanged batch is complete at this point and the other paths replace just what they need.
void R_Batch_TakeEntityArrays()
{
    surface_state_t &s = r_surface;
    for (const batch_array_t<float> &a : r_batch_floatarrays)
        s.*a.batch = s.*a.source;
    for (const batch_array_t<unsigned char> &a : r_batch_bytearrays)
        s.*a.batch = s.*a.source;
    s.batch_elements32 = s.elements32;
    s.batch_elements16 = s.elements16;
    s.batch_bone_transforms = s.skeletal_transforms;
    s.batch_bone_transform_count = s.skeletal_bone_count;
    // Without this reset, a batch following one drawn by runs would still be drawn from the older
    // list.
    s.batch_multidraw = 0;
}

// The listed surfaces' vertices packed from 0, in list order.
template <typename T>
void R_Batch_CopyArray(const batch_array_t<T> &a, int numsurfaces, const model_surface_t *const *list, int vertices)
{
    // The vertices argument must be the sum of the listed surfaces' counts: it sizes the
    // allocation, and the write pointer is wound back by that amount at the end to give the start
    // of the array.
    surface_state_t &s = r_surface;
    const std::size_t n = std::size_t(a.components);
    T *out = R_Batch_Allocate<T>(std::size_t(vertices) * n);
    const T *in = (s.*a.source).data;
    for (int i = 0; i < numsurfaces; ++i) {
        const model_surface_t *surf = list[i];
        const std::size_t count = std::size_t(surf->num_vertices) * n;
        // Arrays the entity lacks are filled with the row's constant, so a requested array exists
        // for the later steps whether or not the entity had it.
        if (in) {
            std::memcpy(out, in + std::size_t(surf->num_firstvertex) * n, count * sizeof(T));
        } else {
            for (std::size_t k = 0; k < count; k += n)
                std::copy_n(a.fill, n, out + k);
        }
        out += count;
    }
    (s.*a.batch).data = out - std::size_t(vertices) * n;
}

template <typename T, std::size_t N>
void R_Batch_CopyArrays(const batch_array_t<T> (&arrays)[N], int batchneed, int numsurfaces,
                        const model_surface_t *const *list, int vertices)
{
    for (const batch_array_t<T> &a : arrays)
        if (batchneed & a.want)
            R_Batch_CopyArray(a, numsurfaces, list, vertices);
}

// Drops the entity's arrays from the batch so that no later step writes into them or uploads them.
// The entity's own fields are untouched and remain the source for copying.
void R_Batch_ClearArrays()
{
    surface_state_t &s = r_surface;
    for (const batch_array_t<float> &a : r_batch_floatarrays)
        s.*a.batch = {};
    for (const batch_array_t<unsigned char> &a : r_batch_bytearrays)
        s.*a.batch = {};
    s.batch_elements16 = {};
    // Only the GPU side of the bone matrices is dropped; their data must survive for
    // R_Batch_SkinOnCPU.
    s.batch_bone_transforms.buffer = nullptr;
    s.batch_bone_transforms.offset = 0;
}

void R_Batch_CopyDynamic(int batchneed, int numsurfaces, const model_surface_t *const *list,
                         const batch_range_t &range)
{
    surface_state_t &s = r_surface;
    // Marks the batch as made of private copies; the other two paths set this to 0.
    s.batch_generated = 1;
    R_Counter_AddGroup(R_COUNTER_DYNAMIC_BATCHES, numsurfaces, range.vertices, range.triangles);
    R_Batch_ClearArrays();
    int *e32 = R_Batch_Allocate<int>(std::size_t(range.triangles) * 3);
    s.batch_elements32 = {e32};
    R_Batch_CopyArrays(r_batch_floatarrays, batchneed, numsurfaces, list, range.vertices);
    R_Batch_CopyArrays(r_batch_bytearrays, batchneed, numsurfaces, list, range.vertices);
    int v = 0, t = 0;
    for (int i = 0; i < numsurfaces; ++i) {
        const model_surface_t *surf = list[i];
        // Moves the elements from the entity's numbering to the packed one. A surface whose first
        // vertex is 100, placed after 8 packed vertices, gets 8 - 100 = -92, so its element 103
        // becomes 11.
        R_Batch_AppendTriangles(e32 + std::size_t(t) * 3, surf, v - surf->num_firstvertex);
        v += surf->num_vertices;
        t += surf->num_triangles;
    }
    // The range set from the entity's numbering no longer applies, as vertices and triangles now
    // start at 0.
    s.batch_first_vertex = 0;
    s.batch_vertex_count = v;
    s.batch_first_triangle = 0;
    s.batch_triangle_count = t;
    if (v <= R_BATCH_MAX16BITVERTICES)
        R_Batch_Make16BitElements();
}

// The changes to a dynamic batch's private copies.
void R_Batch_ApplyDynamicWork(int batchneed, int numsurfaces, const model_surface_t *const *list,
                              const batch_range_t &range)
{
    // The order matters: skinning puts positions and normals into their pose, deformations move
    // the posed vertices, and the generated coordinates read the final positions and normals.
    surface_state_t &s = r_surface;
    // Counted before skinning, which clears the bone matrices this test looks at.
    if (s.batch_bone_transforms.data)
        R_Counter_AddGroup(R_COUNTER_DYNAMICSKELETAL_BATCHES, numsurfaces, range.vertices, range.triangles);
    R_Batch_SkinOnCPU();
    if ((batchneed & BATCH_WANT_COLOR) && list[0]->lightmapinfo)
        R_Batch_ColorsFromLightmap(numsurfaces, list);
    if (r_deformvertexes.integer)
        R_Batch_ApplyDeformations(batchneed);
    // Coordinates that were not requested have no array, and then there is nothing to generate
    // into.
    if (s.batch_texcoords.data && s.current_texture->materialpass)
        R_Batch_GenerateTexcoords();
}

template <typename T>
void R_Batch_StoreVertices(surface_array_t<T> &a, int components)
{
    // Skips arrays that were not requested. The element count is vertices times components, so 100
    // positions store 300 floats.
    if (a.data)
        R_Batch_Store(a, std::size_t(r_surface.batch_vertex_count) * components, R_BUFFERDATA_VERTEX);
}

// One enabled cvar of the three is enough to upload vertices and elements together. This has to
// come after the dynamic work, since the stored copy would not follow later changes to the arrays.
void R_Batch_UploadDynamic()
{
    if (!(gl_vbo_dynamicvertex.integer || r_batch_dynamicbuffer.integer || gl_vbo_dynamicindex.integer) ||
        !R_Batch_CanUpload())
        return;
    surface_state_t &s = r_surface;
    for (const batch_array_t<float> &a : r_batch_floatarrays)
        R_Batch_StoreVertices(s.*a.batch, a.components);
    for (const batch_array_t<unsigned char> &a : r_batch_bytearrays)
        R_Batch_StoreVertices(s.*a.batch, a.components);
    R_Batch_StoreElements();
}

} // namespace

void R_Batch_PrepareVertices(int batchneed, int texturenumsurfaces, const model_surface_t *const *texturesurfacelist)
{
    if (texturenumsurfaces <= 0)
        return;
    const int n = texturenumsurfaces;
    const model_surface_t *const *list = texturesurfacelist;
    const batch_range_t range = R_Batch_Range(n, list);
    R_Counter_AddGroup(R_COUNTER_BATCH_BATCHES, n, range.vertices, range.triangles);
    r_refdef.counters[R_COUNTER_BATCH_WITHGAPS] += range.gaps;
    R_Batch_SetRange(range, list[0]);
    // Keeps the low 24 bits of the request, which hold the BATCH_WANT flags.
    batch_decision_t d = R_Batch_Decide(batchneed & R_BATCH_FLAGMASK, range, list[0]);
    R_Batch_TakeEntityArrays();
    surface_state_t &s = r_surface;
    // Bones alone are no reason to copy: an unchanged batch keeps the entity's matrices along with
    // its bone indices and weights.
    if (d.reason == R_BATCH_NOREASON) {
        if (range.gaps) {
            R_Batch_CopyTriangles(d.need, n, list, range);
        } else {
            s.batch_generated = 0;
            R_Counter_AddGroup(R_COUNTER_FAST_BATCHES, n, range.vertices, range.triangles);
        }
        return;
    }
    // A copied batch is skinned on the CPU, which reads indices and weights even if the caller
    // never asked for them.
    if (s.batch_bone_transforms.data)
        d.need |= BATCH_WANT_BONES;
    // The groups of the reasons lie four counters apart, so the reason numbered 2 starts 8 past
    // the first.
    R_Counter_AddGroup(R_COUNTER_DYNAMIC_BECAUSE + 4 * d.reason, n, range.vertices, range.triangles);
    R_Batch_CopyDynamic(d.need, n, list, range);
    R_Batch_ApplyDynamicWork(d.need, n, list, range);
    R_Batch_UploadDynamic();
}

void R_Batch_Draw()
{
    const surface_state_t &s = r_surface;
    // Also covers a prepared batch whose surfaces have no triangles.
    if (s.batch_triangle_count == 0)
        return;
    if (!s.batch_multidraw) {
        R_Mesh_Draw(s.batch_first_vertex, s.batch_vertex_count, s.batch_first_triangle, s.batch_triangle_count,
                    s.batch_elements32.data, s.batch_elements32.buffer, s.batch_elements32.offset,
                    s.batch_elements16.data, s.batch_elements16.buffer, s.batch_elements16.offset);
        return;
    }
    // Draws from the entity's elements rather than the batch's, since this path built no list of
    // its own.
    const model_surface_t *const *list = s.batch_multidraw_surfaces;
    const int n = s.batch_multidraw_surface_count;
    for (int i = 0; i < n;) {
        const model_surface_t *first = list[i], *last = list[i];
        // Extends the run while the next pointer is the following record. Records 3, 4, 5, 9 give
        // two draws, one for 3 to 5 and one for 9.
        for (++i; i < n && list[i] == last + 1; ++i)
            last = list[i];
        // A run's vertex and triangle counts reach from the start of its first surface to the end
        // of its last, so the ranges of adjacent records are expected to follow one another.
        R_Mesh_Draw(first->num_firstvertex, last->num_firstvertex + last->num_vertices - first->num_firstvertex,
                    first->num_firsttriangle,
                    last->num_firsttriangle + last->num_triangles - first->num_firsttriangle, s.elements32.data,
                    s.elements32.buffer, s.elements32.offset, s.elements16.data, s.elements16.buffer,
                    s.elements16.offset);
    }
}
