// r_shadow_volume.cpp - stencil shadow volumes.
#include "render/r_shadow_volume.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>

#include "core/console.h"
#include "core/zone.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_entry.h"
#include "models/model_mesh.h"
#include "render/gl_rmain.h"
#include "render/r_shader_generic.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_shadow_lightmode.h"
#include "render/r_shadow_lightpass.h"
#include "render/r_vec3.h"

// Turns lists of casting triangles into closed shadow volumes, using scratch arrays held in one
// global state and kept for reuse. R_Shadow_ResetTriangleMarks starts a list,
// R_Shadow_MarkVolumeTriangles appends casters, and R_Shadow_Volume builds near caps, far caps and
// silhouette sides from a list. The result joins the compiling light's mesh if there is one;
// otherwise it is drawn, plainly or into the stencil. Stamps compared with a running number spare
// clearing the arrays, so the reset must precede the build, as must R_Shadow_PrepareVolume. The
// side marks share the state but play no part in volumes.
constinit r_shadow_volume_state_t r_shadow_volume = {};

namespace {

// Midway in an eight-bit stencil: a pixel starting here can take 128 decrements or 127 increments
// before GL_DECR or GL_INCR clamps and the two stop cancelling out.
constexpr int R_SHADOW_STENCILREFERENCE = 128;   // the lit value the light pass tests for

// Replaces *array by a zeroed block of count elements; the old contents go.
template <typename T>
void R_Shadow_Reallocate(T *&array, std::size_t count)
{
    if (array)
        Mem_Free(array);
    array = static_cast<T *>(Mem_Alloc(r_main_mempool, nullptr, sizeof(T) * count));
}

// Reallocates *array for count entries of perentry elements when count
// exceeds the capacity.
template <typename T>
bool R_Shadow_RenewArray(T *&array, int &capacity, int count, int perentry = 1)
{
    // False means the block was kept, old contents included; callers rely on the generation
    // numbers or on their own counts to ignore what is left in it.
    if (count <= capacity)
        return false;
    capacity = count;
    // The product is formed in size_t, so a large count times three cannot overflow an int.
    R_Shadow_Reallocate(array, std::size_t(count) * std::size_t(perentry));
    return true;
}

// Grows *array to count elements, keeping its contents.
template <typename T>
void R_Shadow_Extend(T *&array, int count)
{
    array = static_cast<T *>(Mem_Alloc(r_main_mempool, array, sizeof(T) * std::size_t(count)));
}

// A fresh generation for stamps of count entries: new zeroed stamps at 1 when
// they grow, else the next number, clearing the stamps when it wraps so that a
// stale stamp never matches. True when the stamps were made anew.
bool R_Shadow_NextGeneration(std::uint32_t &number, std::uint32_t *&stamps, int &capacity, int count)
{
    // New stamps are all 0 and the number is 1, so no entry matches yet.
    if (R_Shadow_RenewArray(stamps, capacity, count)) {
        number = 1;
        return true;
    }
    // After 4294967295 the number wraps to 0, the value of a cleared stamp, so 0 is skipped. The
    // whole capacity is cleared, not just count entries, because a later, larger mesh may use the
    // rest.
    if (++number == 0) {
        number = 1;
        std::fill_n(stamps, capacity, 0u);
    }
    return false;
}

// The next capacity of a list that is full.
int R_Shadow_GrownCapacity(int capacity)
{
    // The result exceeds the old capacity, so the append that asked for it has room: 0 and 10 both
    // give 64, 64 gives 128.
    return std::max(2 * capacity, 64);
}

// The list may move here, so a pointer to it taken before an append must be read again from the
// state afterwards.
[[gnu::noinline]] void R_Shadow_GrowMarkList()
{
    r_shadow_volume_state_t &s = r_shadow_volume;
    const int capacity = R_Shadow_GrownCapacity(s.maxmarklist);
    R_Shadow_Extend(s.marklist, capacity);
    s.maxmarklist = capacity;
}

// Both arrays share one capacity and are indexed together, so they have to grow in the same step.
[[gnu::noinline]] void R_Shadow_GrowSideMarks()
{
    r_shadow_volume_state_t &s = r_shadow_volume;
    const int capacity = R_Shadow_GrownCapacity(s.maxsidetriangles);
    R_Shadow_Extend(s.sidelist, capacity);
    R_Shadow_Extend(s.sidearray, capacity);
    s.maxsidetriangles = capacity;
}

// Boxes that merely touch still overlap, so a surface lying exactly on the light's boundary goes
// on to the tests per triangle.
bool R_Shadow_BoxesOverlap(const float amins[3], const float amaxs[3], const float bmins[3], const float bmaxs[3])
{
    for (int k = 0; k < 3; ++k)
        if (amaxs[k] < bmins[k] || bmaxs[k] < amins[k])
            return false;
    return true;
}

bool R_Shadow_BoxInsideBox(const float inmins[3], const float inmaxs[3], const float outmins[3],
                           const float outmaxs[3])
{
    for (int k = 0; k < 3; ++k)
        if (inmaxs[k] > outmaxs[k] || outmins[k] > inmins[k])
            return false;
    return true;
}

// Compares the triangle's bounding box, not its exact shape, so a triangle passing near a corner
// may be accepted. The comparisons are strict: with a maximum of 10, a triangle lying wholly in
// the plane at 10 does not touch.
bool R_Shadow_TriangleTouchesBox(const float *p0, const float *p1, const float *p2, const float mins[3],
                                 const float maxs[3])
{
    for (int k = 0; k < 3; ++k)
        if (!(maxs[k] > std::min({p0[k], p1[k], p2[k]}) && mins[k] < std::max({p0[k], p1[k], p2[k]})))
            return false;
    return true;
}

// 1 when the triangle faces the light: against the direction, or towards the
// origin of a point light.
int R_Shadow_TriangleFacing(const float *p0, const float *p1, const float *p2, const float origin[3],
                            const float *direction)
{
    const float a[3] = {p0[0] - p1[0], p0[1] - p1[1], p0[2] - p1[2]};
    const float b[3] = {p2[0] - p1[0], p2[1] - p1[1], p2[2] - p1[2]};
    float n[3];
    R_Cross(a, b, n);
    // A triangle seen edge-on, or one collapsed to a line, gives a zero product and so counts as
    // facing away for both kinds of light.
    if (direction)
        return R_Dot(n, direction) < 0;
    const float tolight[3] = {origin[0] - p0[0], origin[1] - p0[1], origin[2] - p0[2]};
    return R_Dot(n, tolight) > 0;
}

// Where far copies go: along a direction, or out from a point light.
struct volumeprojection_t {
    // Read only for a point light; a null direction is what selects that case.
    const float *origin;
    const float *direction;
    float distance;
};

// Each far copy from the near copy before it: along the direction, or onto
// the sphere of the distance around the point light. A vertex at the light
// itself has no way out and stays where it is, a degenerate corner instead of
// a NaN. Apart from the emission, the double-precision divisions of
// consecutive vertices overlap instead of stalling it.
template <bool DIRECTIONAL>
void R_Shadow_ProjectFarCopies(const volumeprojection_t &p, float *__restrict pairs, int numvertices)
{
    // Even slots hold near copies and the odd slot after each receives its far copy, hence the
    // step of two.
    for (int k = 0; k < numvertices; k += 2) {
        const float *v = pairs + 3 * std::size_t(k);
        float *out = pairs + 3 * std::size_t(k) + 3;
        if constexpr (DIRECTIONAL) {
            R_MulAdd(v, p.distance, p.direction, out);
        } else {
            const float d[3] = {v[0] - p.origin[0], v[1] - p.origin[1], v[2] - p.origin[2]};
            const float squared = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
            // The offset is scaled to the full distance whatever its own length: an offset of (3,
            // 4, 0) has length 5, so at distance 100 the factor is 20 and the far copy lies at
            // (60, 80, 0) from the light.
            if (squared > 0)
                R_MulAdd(p.origin, float(p.distance / std::sqrt(double(squared))), d, out);
            else
                std::copy_n(v, 3, out);
        }
    }
}

inline int *R_Shadow_PutTriangle(int *out, int a, int b, int c)
{
    out[0] = a;
    out[1] = b;
    out[2] = c;
    return out + 3;
}

// Front-side casting winds the caps and sides one way; back-side casting
// (MIRRORED) winds them the other, so the volume still faces outwards. The
// state lives in restricted locals: the element stores would otherwise make
// every remap and count be read again.
template <bool MIRRORED, bool DIRECTIONAL>
int R_Shadow_BuildVolumeTriangles(const int *elements, const int *neighbours, const float *positions,
                                  const volumeprojection_t &projection, int nummarked, const int *markedlist,
                                  int *outelements, float *outpositions, int *outnumvertices)
{
    r_shadow_volume_state_t &s = r_shadow_volume;
    std::uint32_t *__restrict const update = s.vertexupdate;
    int *__restrict const remap = s.vertexremap;
    const std::uint32_t *__restrict const marks = s.trianglemarks;
    const std::uint32_t updatenumber = s.vertexupdatenumber, marknumber = s.marknumber;
    int *__restrict out = outelements;
    float *__restrict const outv = outpositions;
    int outvertices = 0;
    for (int i = 0; i < nummarked; ++i) {
        const int t = markedlist[i];
        const int *e = elements + 3 * std::size_t(t);
        // Gives the output index of a source vertex's near copy, writing it on first use in this
        // volume. Shared corners thus share output vertices, and two slots per source vertex are
        // enough. Only the near position is stored; the odd slot is filled after the loop.
        const auto emit = [&](int v) {
            if (update[v] == updatenumber)
                return remap[v];
            update[v] = updatenumber;
            remap[v] = outvertices;
            std::copy_n(positions + 3 * std::size_t(v), 3, outv + 3 * std::size_t(outvertices));
            outvertices += 2;
            return outvertices - 2;
        };
        const int r[3] = {emit(e[0]), emit(e[1]), emit(e[2])};   // braces: emitted in corner order
        // Near and far caps are wound oppositely so that both face out of the volume. For a first
        // triangle with corners 4, 7, 9 the near copies are 0, 2, 4, giving caps (0, 1, 2 corners)
        // 0, 2, 4 and 5, 3, 1 when not mirrored.
        if constexpr (MIRRORED) {
            out = R_Shadow_PutTriangle(out, r[2], r[1], r[0]);
            out = R_Shadow_PutTriangle(out, r[0] + 1, r[1] + 1, r[2] + 1);
        } else {
            out = R_Shadow_PutTriangle(out, r[0], r[1], r[2]);
            out = R_Shadow_PutTriangle(out, r[2] + 1, r[1] + 1, r[0] + 1);
        }
        const int *n = neighbours + 3 * std::size_t(t);
        for (int edge = 0; edge < 3; ++edge) {
            // An edge shared with another listed triangle lies inside the volume and gets no side.
            // A negative neighbour means an open edge, which does get one; without it the volume
            // would have a hole and the stencil counts would not cancel.
            if (n[edge] >= 0 && marks[n[edge]] == marknumber)
                continue;
            // Edge 2 runs from the last corner back to the first, so the neighbour entries must
            // follow the order 0-1, 1-2, 2-0.
            const int ra = r[edge], rb = r[edge == 2 ? 0 : edge + 1];
            if constexpr (MIRRORED) {
                out = R_Shadow_PutTriangle(out, ra, rb, rb + 1);
                out = R_Shadow_PutTriangle(out, ra, rb + 1, ra + 1);
            } else {
                // The side runs along the edge against the near cap's direction, as a closed
                // surface needs. With near copies 0 and 2 the two triangles are 2, 0, 1 and 2, 1,
                // 3.
                out = R_Shadow_PutTriangle(out, rb, ra, ra + 1);
                out = R_Shadow_PutTriangle(out, rb, ra + 1, rb + 1);
            }
        }
    }
    // Must come after the loop, when every near copy is in place.
    R_Shadow_ProjectFarCopies<DIRECTIONAL>(projection, outv, outvertices);
    if (outnumvertices)
        *outnumvertices = outvertices;
    return int(out - outelements) / 3;
}

void R_Shadow_SetVolumeStencil(int zfail)
{
    // GL_ALWAYS lets each fragment pass the stencil test, so only the depth test decides: a
    // fragment hidden behind the scene applies the zfail operation and a visible one changes
    // nothing.
    R_SetStencil(true, 255, GL_KEEP, zfail, GL_KEEP, GL_ALWAYS, R_SHADOW_STENCILREFERENCE, 255);
}

void R_Shadow_DrawVolume(int numvertices, int numtriangles)
{
    R_Mesh_PrepareVertices_Vertex3f(numvertices, r_shadow_volume.shadowvertices, nullptr, 0);
    R_Mesh_Draw(0, numvertices, 0, numtriangles, r_shadow_volume.shadowelements, nullptr, 0, nullptr, nullptr, 0);
}

} // namespace

// Frees nothing. Pointers and capacities are dropped together, because a capacity left above zero
// would make the next reset skip its allocation and write through a null pointer.
void R_Shadow_ClearVolumeState()
{
    r_shadow_volume = r_shadow_volume_state_t{};
}

void R_Shadow_FreeVolumeState()
{
    r_shadow_volume_state_t &s = r_shadow_volume;
    for (void *block : {static_cast<void *>(s.trianglemarks), static_cast<void *>(s.marklist),
                        static_cast<void *>(s.sidearray), static_cast<void *>(s.sidelist),
                        static_cast<void *>(s.vertexupdate), static_cast<void *>(s.vertexremap),
                        static_cast<void *>(s.shadowelements), static_cast<void *>(s.shadowvertices)})
        if (block)
            Mem_Free(block);
    R_Shadow_ClearVolumeState();
}

// Starts an empty list without clearing old marks: the new number makes them stale. The list has a
// capacity of its own, since appends can grow it beyond the triangle count.
void R_Shadow_ResetTriangleMarks(int numtriangles)
{
    r_shadow_volume_state_t &s = r_shadow_volume;
    R_Shadow_NextGeneration(s.marknumber, s.trianglemarks, s.maxmarktriangles, numtriangles);
    R_Shadow_RenewArray(s.marklist, s.maxmarklist, numtriangles);
    s.nummarks = 0;
}

void R_Shadow_ResetSideMarks(int numtriangles)
{
    r_shadow_volume_state_t &s = r_shadow_volume;
    // The list's capacity stands for the byte array too, so whenever the list is renewed the byte
    // array has to be renewed to the same size.
    if (R_Shadow_RenewArray(s.sidelist, s.maxsidetriangles, numtriangles))
        R_Shadow_Reallocate(s.sidearray, std::size_t(numtriangles));
    s.numsides = 0;
}

void R_Shadow_AppendMark(int triangle)
{
    r_shadow_volume_state_t &s = r_shadow_volume;
    if (s.nummarks == s.maxmarklist)
        R_Shadow_GrowMarkList();
    s.marklist[s.nummarks++] = triangle;
}

void R_Shadow_AppendSide(int triangle, int sides)
{
    r_shadow_volume_state_t &s = r_shadow_volume;
    if (s.numsides == s.maxsidetriangles)
        R_Shadow_GrowSideMarks();
    // Six sides need only the bits up to 63, so a mask fits in the byte.
    s.sidearray[s.numsides] = static_cast<unsigned char>(sides);
    s.sidelist[s.numsides++] = triangle;
}

// Appends to the current list without resetting it, so several surfaces can be gathered in turn.
// The surface box is tried first to reject the whole range, or to spare the box test for each
// triangle when it lies inside the light's box.
void R_Shadow_MarkVolumeTriangles(int firsttriangle, int numtriangles, const float *positions, const int *elements,
                                  const float projectorigin[3], const float *projectdirection,
                                  const float lightmins[3], const float lightmaxs[3], const float surfacemins[3],
                                  const float surfacemaxs[3])
{
    if (!R_Shadow_BoxesOverlap(surfacemins, surfacemaxs, lightmins, lightmaxs))
        return;
    const bool inside = R_Shadow_BoxInsideBox(surfacemins, surfacemaxs, lightmins, lightmaxs);
    const int casting = r_shadow_frontsidecasting.integer;
    for (int t = firsttriangle, end = firsttriangle + numtriangles; t < end; ++t) {
        const int *e = elements + 3 * std::size_t(t);
        const float *p0 = positions + 3 * std::size_t(e[0]);
        const float *p1 = positions + 3 * std::size_t(e[1]);
        const float *p2 = positions + 3 * std::size_t(e[2]);
        // Facing is exactly 0 or 1 and is compared with the cvar itself: 1 marks triangles towards
        // the light, 0 those turned away.
        if (R_Shadow_TriangleFacing(p0, p1, p2, projectorigin, projectdirection) == casting &&
            (inside || R_Shadow_TriangleTouchesBox(p0, p1, p2, lightmins, lightmaxs)))
            R_Shadow_AppendMark(t);
    }
}

void R_Shadow_PrepareVolume(int numvertices, int nummarked, const int *markedlist)
{
    r_shadow_volume_state_t &s = r_shadow_volume;
    // A listed triangle yields at most eight: two caps and two for each of three sides. Every
    // source vertex may need a near and a far copy.
    if (s.maxshadowtriangles < nummarked * 8 || s.maxshadowvertices < numvertices * 2)
        R_Shadow_ResizeShadowArrays(numvertices, nummarked, 2, 8);
    // Each volume needs its own number, or vertices emitted for the previous one would keep
    // indices into overwritten output. The remap is sized along with the stamps.
    if (R_Shadow_NextGeneration(s.vertexupdatenumber, s.vertexupdate, s.maxvertices, numvertices))
        R_Shadow_Reallocate(s.vertexremap, std::size_t(numvertices));
    for (int i = 0; i < nummarked; ++i) {
        assert(markedlist[i] >= 0 && markedlist[i] < s.maxmarktriangles);
        // Uses the number set by R_Shadow_ResetTriangleMarks, which also sized the stamps. Lists
        // prepared since the same reset share it, so their common edges count as shared.
        s.trianglemarks[markedlist[i]] = s.marknumber;
    }
}

void R_Shadow_Volume(int numvertices, int, const float *positions, const int *elements, const int *neighbours,
                     const float projectorigin[3], float projectdistance, const float *projectdirection,
                     int nummarked, const int *markedlist)
{
    if (double(projectdistance) < 0.1) {
        Con_Printf("R_Shadow_Volume: projectdistance %f\n", projectdistance);
        return;
    }
    if (numvertices == 0 || nummarked == 0)
        return;
    // Has to run before the build, which reads the scratch pointers from the state only when
    // called; this step may replace them.
    R_Shadow_PrepareVolume(numvertices, nummarked, markedlist);
    r_shadow_volume_state_t &s = r_shadow_volume;
    const auto build = [&](int *outnumvertices) {
        return R_Shadow_BuildCappedVolume(elements, neighbours, positions, outnumvertices, s.shadowelements,
                                          s.shadowvertices, projectdistance, projectorigin, projectdirection,
                                          nummarked, markedlist);
    };
    if (rt_light_t *compiling = r_shadow_compilingrtlight) {
        assert(compiling->static_meshchain_shadow_zfail);
        const int numtriangles = build(nullptr);
        Mod_ShadowMesh_AddMesh(r_main_mempool, compiling->static_meshchain_shadow_zfail, nullptr, nullptr, nullptr,
                               s.shadowvertices, nullptr, nullptr, nullptr, nullptr, numtriangles,
                               s.shadowelements);
        return;
    }
    int outvertices = 0;
    // Shown volumes are drawn in the render state already set, with no stencil setup and no
    // counting.
    if (r_shadow.rendermode == LIGHTRENDERMODE_SHOWVOLUMES) {
        const int numtriangles = build(&outvertices);
        R_Shadow_DrawVolume(outvertices, numtriangles);
        return;
    }
    // Sets r_shadow.rendermode, which the choice between one and two draws below depends on.
    R_Shadow_BeginStencilVolumes();
    const int numtriangles = build(&outvertices);
    r_refdef.counters[R_COUNTER_LIGHTS_SHADOWTRIANGLES] += numtriangles;
    r_refdef.counters[R_COUNTER_LIGHTS_DYNAMICSHADOWTRIANGLES] += numtriangles;
    if (r_shadow.rendermode == LIGHTRENDERMODE_ZFAIL_STENCIL) {
        // One stencil face at a time: the back faces first, then the front.
        GL_CullFace(r_shadow.cullface_front);
        R_Shadow_SetVolumeStencil(GL_DECR);
        R_Shadow_DrawVolume(outvertices, numtriangles);
        GL_CullFace(r_shadow.cullface_back);
        R_Shadow_SetVolumeStencil(GL_INCR);
    }
    // Draws the front faces in the single-face mode, or both faces at once in the other modes,
    // where the stencil operations differ by face.
    R_Shadow_DrawVolume(outvertices, numtriangles);
}

void R_Shadow_ResizeShadowArrays(int numvertices, int numtriangles, int vertexfactor, int trianglefactor)
{
    r_shadow_volume_state_t &s = r_shadow_volume;
    // Rounds up to a multiple of 256 before applying the factor, so slightly larger meshes need no
    // new block: 100 triangles become 256 and, times 8, 2048; 257 become 512.
    const auto need = [](int count, int factor) { return ((count + 255) & ~255) * factor; };
    R_Shadow_RenewArray(s.shadowelements, s.maxshadowtriangles, need(numtriangles, trianglefactor), 3);
    R_Shadow_RenewArray(s.shadowvertices, s.maxshadowvertices, need(numvertices, vertexfactor), 3);
}

int R_Shadow_BuildCappedVolume(const int *elements, const int *neighbours, const float *positions,
                               int *outnumvertices, int *outelements, float *outpositions, float projectdistance,
                               const float projectorigin[3], const float *projectdirection, int nummarked,
                               const int *markedlist)
{
    const volumeprojection_t projection = {projectorigin, projectdirection, projectdistance};
    const bool mirrored = r_shadow_frontsidecasting.integer == 0;
    // The four variants fix winding and projection at compile time, which keeps both tests out of
    // the loops over triangles and vertices.
    const auto build = projectdirection ? (mirrored ? R_Shadow_BuildVolumeTriangles<true, true>
                                                    : R_Shadow_BuildVolumeTriangles<false, true>)
                                        : (mirrored ? R_Shadow_BuildVolumeTriangles<true, false>
                                                    : R_Shadow_BuildVolumeTriangles<false, false>);
    return build(elements, neighbours, positions, projection, nummarked, markedlist, outelements, outpositions,
                 outnumvertices);
}

void R_Shadow_BeginStencilVolumes()
{
    const int mode = r_shadow.zfail_rendermode;
    // Later volumes of the same light reuse the state set up by the first one.
    if (r_shadow.rendermode == mode)
        return;
    R_Shadow_ResetRenderState();
    GL_DepthFunc(GL_LESS);
    // Volumes must leave no colour; they matter only through the stencil.
    GL_ColorMask(0, 0, 0, 0);
    GL_PolygonOffset(r_refdef.shadow_offset_factor, r_refdef.shadow_offset_units);
    GL_CullFace(0);
    R_SetupShader_DepthOrShadow(false, false, false);
    r_shadow.rendermode = mode;
    // The single-face mode is left out here because R_Shadow_Volume sets its operation before each
    // of its two draws.
    if (mode == LIGHTRENDERMODE_ZFAIL_SEPARATESTENCIL || mode == LIGHTRENDERMODE_ZFAIL_TWOSIDEDSTENCIL)
        R_SetStencilSeparate(true, 255, GL_KEEP, GL_INCR, GL_KEEP, GL_KEEP, GL_DECR, GL_KEEP, GL_ALWAYS, GL_ALWAYS,
                             R_SHADOW_STENCILREFERENCE, 255);
}
