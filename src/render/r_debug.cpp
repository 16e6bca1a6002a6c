// r_debug.cpp - debug shapes built from fixed tables on the stack and drawn
// with the generic untextured shader.
#include "render/r_debug.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "client/cl_locs.h"
#include "core/cvar.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_texunits.h"
#include "gfx/gl_entry.h"
#include "render/gl_rmain.h"
#include "render/r_callersurface.h"
#include "render/r_fog.h"
#include "render/r_matrix.h"
#include "render/r_meshqueue.h"
#include "render/r_shader_generic.h"
#include "render/r_surfstate.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"

// Draws three debug shapes from compile-time index tables and vertex arrays on the stack. Entity
// boxes go through the transparent queue: R_Debug_QueueEntityBoxes stores entity numbers and the
// program pointer, and R_Debug_DrawEntityBoxes later reads the boxes from the entities again.
// Location boxes and model-less octahedra have callbacks of their own and share
// R_Debug_DrawGeneric. Each path sets its blend, depth and cull state itself before drawing, and
// the octahedra are counted here.
constinit int r_debug_modelless_draws = 0;

namespace {

struct r_debugcolour_t {
    float red, green, blue, alpha;
};

// Entity box colour and base alpha by solid 0..5; any other value is the last row.
constexpr r_debugcolour_t R_DEBUG_SOLIDCOLOURS[7] = {
    {1, 1, 1, 0.05f}, {1, 0, 1, 0.1f}, {0, 1, 0, 0.1f}, {1, 0, 0, 0.1f},
    {0, 0, 1, 0.05f}, {1, 0.5f, 0, 0.05f}, {0, 0, 0, 0.5f},
};

// The whole box, then its twelve edges as bars: per sub-box the fractions of
// the size where it starts (a) and ends (b) on x, y and z.
constexpr int R_DEBUG_SUBBOXES = 13;
// The second row, (0, 0, 0) to (0, 1, 0), is the edge along y at low x and low z. Its x and z
// fractions are the same at both ends, so the bar gets its thickness from the offsets in
// R_Debug_BuildBox alone.
constexpr unsigned char R_DEBUG_SUBBOX_FRACTIONS[R_DEBUG_SUBBOXES][2][3] = {
    {{0, 0, 0}, {1, 1, 1}}, {{0, 0, 0}, {0, 1, 0}}, {{0, 0, 0}, {1, 0, 0}}, {{0, 1, 0}, {1, 1, 0}},
    {{1, 0, 0}, {1, 1, 0}}, {{0, 0, 1}, {0, 1, 1}}, {{0, 0, 1}, {1, 0, 1}}, {{0, 1, 1}, {1, 1, 1}},
    {{1, 0, 1}, {1, 1, 1}}, {{0, 0, 0}, {0, 0, 1}}, {{1, 0, 0}, {1, 0, 1}}, {{0, 1, 0}, {0, 1, 1}},
    {{1, 1, 0}, {1, 1, 1}},
};
// 13 sub-boxes of 8 corners make 104 vertices, which sizes the stack arrays in
// R_Debug_DrawEntityBox.
constexpr int R_DEBUG_BOXVERTICES = R_DEBUG_SUBBOXES * 8;
constexpr int R_DEBUG_BOXTRIANGLES = R_DEBUG_SUBBOXES * 12;
// A corner number holds one bit per axis: bit 0 is high x, bit 1 high y, bit 2 high z. The first
// triangle, 5, 1, 3, has bit 0 set throughout and so lies on the high x face. R_Debug_BuildBox
// must number its corners the same way.
constexpr int R_DEBUG_CUBETRIANGLES[12][3] = {{5, 1, 3}, {5, 3, 7}, {6, 2, 0}, {6, 0, 4}, {7, 3, 2}, {7, 2, 6},
                                              {4, 0, 1}, {4, 1, 5}, {4, 5, 7}, {4, 7, 6}, {1, 0, 2}, {1, 2, 3}};

// Repeats the cube's triangles for each sub-box, moved on by its 8 vertices. The highest index is
// 7 + 8 * 12 = 103, so both element types hold the same list without loss.
template <typename T>
constexpr std::array<T, R_DEBUG_BOXTRIANGLES * 3> R_Debug_BoxElements()
{
    std::array<T, R_DEBUG_BOXTRIANGLES * 3> e = {};
    for (int k = 0; k < R_DEBUG_SUBBOXES; ++k)
        for (int t = 0; t < 12; ++t)
            for (int c = 0; c < 3; ++c)
                e[std::size_t((k * 12 + t) * 3 + c)] = T(R_DEBUG_CUBETRIANGLES[t][c] + 8 * k);
    return e;
}
constexpr auto R_DEBUG_BOXELEMENTS32 = R_Debug_BoxElements<int>();
constexpr auto R_DEBUG_BOXELEMENTS16 = R_Debug_BoxElements<unsigned short>();

// Location box faces: four corners each as fractions of the size.
constexpr float R_DEBUG_LOCATIONCORNERS[24][3] = {
    {1, 0, 1}, {1, 0, 0}, {1, 1, 0}, {1, 1, 1}, {0, 1, 1}, {0, 1, 0}, {0, 0, 0}, {0, 0, 1},
    {1, 1, 1}, {1, 1, 0}, {0, 1, 0}, {0, 1, 1}, {0, 0, 1}, {0, 0, 0}, {1, 0, 0}, {1, 0, 1},
    {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}, {1, 0, 0}, {0, 0, 0}, {0, 1, 0}, {1, 1, 0},
};

// Splits each four-corner face into triangles 0, 1, 2 and 0, 2, 3. Face 5 starts at vertex 20 and
// yields 20, 21, 22 and 20, 22, 23.
constexpr std::array<unsigned short, 36> R_Debug_LocationElements()
{
    std::array<unsigned short, 36> e = {};
    for (int f = 0; f < 6; ++f) {
        const int q[6] = {0, 1, 2, 0, 2, 3};
        for (int i = 0; i < 6; ++i)
            e[std::size_t(f * 6 + i)] = static_cast<unsigned short>(f * 4 + q[i]);
    }
    return e;
}
constexpr auto R_DEBUG_LOCATIONELEMENTS = R_Debug_LocationElements();

// The model-less octahedron, its static colours and triangles.
constexpr float R_DEBUG_OCTAVERTICES[6 * 3] = {-16, 0, 0, 16, 0, 0, 0, -16, 0, 0, 16, 0, 0, 0, -16, 0, 0, 16};
constexpr float R_DEBUG_OCTACOLOURS[6 * 4] = {0, 0, 0.5f, 1, 0, 0, 0.5f, 1, 0, 0.5f, 0, 1,
                                              0, 0.5f, 0, 1, 0.5f, 0, 0, 1, 0.5f, 0, 0, 1};
constexpr int R_DEBUG_OCTAELEMENTS32[8 * 3] = {5, 2, 0, 5, 1, 2, 5, 0, 3, 5, 3, 1,
                                               0, 2, 4, 2, 1, 4, 3, 0, 4, 1, 3, 4};
constexpr unsigned short R_DEBUG_OCTAELEMENTS16[8 * 3] = {5, 2, 0, 5, 1, 2, 5, 0, 3, 5, 3, 1,
                                                          0, 2, 4, 2, 1, 4, 3, 0, 4, 1, 3, 4};

// Blends each vertex colour towards the fog colour by the fog at the vertex.
void R_Debug_FogColours(int count, const float *positions, float *colours)
{
    if (!r_fogstate.enabled)
        return;
    for (int i = 0; i < count; ++i) {
        // The factor is the share of the vertex's own colour that remains: at 0.25 the result is a
        // quarter own colour and three quarters fog. Alpha is left alone, so fog does not change
        // how strongly the shape is blended.
        const float f = R_FogFactorAtPoint(positions + 3 * i);
        for (int c = 0; c < 3; ++c)
            colours[4 * i + c] = colours[4 * i + c] * f + r_fogstate.color[c] * (1 - f);
    }
}

// The colour array may be null, as for the location box, which sets one colour with GL_Color
// beforehand. That caller also passes no 32-bit list and relies on the 16-bit one.
void R_Debug_DrawGeneric(int vertices, const float *positions, const float *colours, int triangles, const int *e32,
                         const unsigned short *e16)
{
    R_Mesh_PrepareVertices_Generic_Arrays(vertices, positions, colours, nullptr);
    R_SetupShader_GenericUntextured(false, false);
    R_Mesh_Draw(0, vertices, 0, triangles, e32, nullptr, 0, e16, nullptr, 0);
}

// Writes 8 corners for each of the 13 sub-boxes, so positions must have room for 312 floats.
void R_Debug_BuildBox(const float *mins, const float *maxs, float *positions)
{
    // Per axis the four places a sub-box edge can lie: the low or high end
    // of the box, pushed out by a quarter unit to either side.
    float edges[3][2][2];
    for (int axis = 0; axis < 3; ++axis) {
        const float lo = mins[axis], hi = maxs[axis];
        edges[axis][0][0] = lo - 0.25f;
        edges[axis][0][1] = hi - 0.25f;
        edges[axis][1][0] = lo + 0.25f;
        edges[axis][1][1] = hi + 0.25f;
    }
    for (int k = 0; k < R_DEBUG_SUBBOXES; ++k)
        for (int j = 0; j < 8; ++j)
            for (int axis = 0; axis < 3; ++axis) {
                const int high = (j >> axis) & 1;
                // The corner's bit picks the start or the end row of the sub-box, and the fraction
                // there picks the low or high side of the box. For a box from 0 to 10, an axis
                // with fractions 0 and 0 runs from -0.25 to 0.25, a bar half a unit thick, while
                // fractions 0 and 1 run from -0.25 to 10.25.
                positions[(k * 8 + j) * 3 + axis] = edges[axis][high][R_DEBUG_SUBBOX_FRACTIONS[k][high][axis]];
            }
}

// The engine part of a script entity holds its linked absolute box.
const prvm_edict_animprivate_t *R_Debug_EnginePart(const prvm_prog_t *prog, const prvm_edict_t *ed)
{
    // A program whose private entity data is smaller than this struct has no linked box to read.
    // Callers get null and skip the entity.
    if (prog->edict_private_size < int(sizeof(prvm_edict_animprivate_t)))
        return nullptr;
    return reinterpret_cast<const prvm_edict_animprivate_t *>(ed->priv);
}

// The cvar's value doubles as the opacity factor: client program entities use their own setting
// and those of other programs share r_showbboxes.
float R_Debug_BoxAlphaScale(const prvm_prog_t *prog)
{
    return prog == &prvm_prog_list[PRVM_CLIENTPROG] ? r_showbboxes_client.value : r_showbboxes.value;
}

void R_Debug_DrawEntityBox(prvm_prog_t *prog, int number, float alphascale)
{
    prvm_edict_t *ed = PRVM_EDICT_NUM(prog, number);
    const prvm_edict_animprivate_t *part = R_Debug_EnginePart(prog, ed);
    if (!part)
        return;
    const int solid = int(PRVM_EdictField(prog, ed, PRVM_FIELD_solid)->f);
    const r_debugcolour_t &colour = R_DEBUG_SOLIDCOLOURS[solid >= 0 && solid <= 5 ? solid : 6];
    // The base alpha is multiplied by the cvar and kept within 0 to 1: a solid of 1 with a setting
    // of 2 gives 0.1 * 2 = 0.2, and a setting of 50 stops at 1.
    const float alpha = std::clamp(colour.alpha * alphascale, 0.0f, 1.0f);
    float positions[R_DEBUG_BOXVERTICES * 3];
    float colours[R_DEBUG_BOXVERTICES * 4];
    R_Debug_BuildBox(part->absmin, part->absmax, positions);
    for (int i = 0; i < R_DEBUG_BOXVERTICES; ++i) {
        const float c[4] = {colour.red, colour.green, colour.blue, alpha};
        std::copy(c, c + 4, colours + 4 * i);
    }
    GL_DepthTest(!r_showdisabledepthtest.integer);
    mat4_t identity;
    Mat4_SetIdentity(&identity);
    // The positions come from absmin and absmax and are already in world coordinates, so both
    // matrices are the identity.
    R_SurfState_ActivateCustomEntity(&identity, &identity, 0, 0, 1, 1, 1, 1, R_DEBUG_BOXVERTICES, positions,
                                     nullptr, nullptr, nullptr, nullptr, colours, R_DEBUG_BOXTRIANGLES,
                                     R_DEBUG_BOXELEMENTS32.data(), R_DEBUG_BOXELEMENTS16.data(), false, false);
    GL_BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    GL_DepthMask(0);
    GL_DepthRange(0, 1);
    GL_PolygonOffset(r_refdef.surface_offset_factor, r_refdef.surface_offset_units);
    // The fog changes the colour array in place, so it has to run before the vertices are prepared
    // from that array for the draw.
    R_Debug_FogColours(R_DEBUG_BOXVERTICES, positions, colours);
    R_Mesh_PrepareVertices_Generic_Arrays(R_DEBUG_BOXVERTICES, positions, colours, nullptr);
    R_Mesh_ResetTextureState();
    R_SetupShader_GenericUntextured(false, false);
    R_Mesh_Draw(0, R_DEBUG_BOXVERTICES, 0, R_DEBUG_BOXTRIANGLES, R_DEBUG_BOXELEMENTS32.data(), nullptr, 0,
                R_DEBUG_BOXELEMENTS16.data(), nullptr, 0);
}

}  // namespace

void R_Debug_QueueEntityBoxes(prvm_prog_t *prog)
{
    if (!prog || !prog->loaded)
        return;
    for (int i = 0; i < prog->num_edicts; ++i) {
        prvm_edict_t *ed = PRVM_EDICT_NUM(prog, i);
        // Freed slots stay within num_edicts, so they are skipped one by one instead of ending the
        // loop.
        if (ed->priv->free)
            continue;
        // Attached entities are placed relative to another: not in world coordinates.
        if (PRVM_EdictField(prog, ed, PRVM_FIELD_tag_entity)->i ||
            PRVM_EdictField(prog, ed, PRVM_FIELD_viewmodelforclient)->i)
            continue;
        const prvm_edict_animprivate_t *part = R_Debug_EnginePart(prog, ed);
        if (!part)
            continue;
        const float centre[3] = {(part->absmin[0] + part->absmax[0]) * 0.5f,
                                 (part->absmin[1] + part->absmax[1]) * 0.5f,
                                 (part->absmin[2] + part->absmax[2]) * 0.5f};
        // The queue entry has no field for a program, so the pointer travels as the light and the
        // entity number as the surface number. R_Debug_DrawEntityBoxes casts it back; nothing may
        // treat this entry's light as a real one.
        MeshQueue_QueueTransparentDraw(1, centre, R_Debug_DrawEntityBoxes, nullptr, i,
                                       reinterpret_cast<const rt_light_t *>(prog));
    }
}

// All numbers in one call belong to the one program passed in the light slot, so the opacity
// factor is looked up once. Culling is off to show the boxes from inside as well.
void R_Debug_DrawEntityBoxes(const void *, const rt_light_t *light, int count, const int *surfaces)
{
    auto *prog = reinterpret_cast<prvm_prog_t *>(const_cast<rt_light_t *>(light));
    GL_CullFace(0);
    R_SetupShader_GenericUntextured(false, false);
    const float alphascale = R_Debug_BoxAlphaScale(prog);
    for (int i = 0; i < count; ++i)
        R_Debug_DrawEntityBox(prog, surfaces[i], alphascale);
}

void R_Debug_SetOverlayState()
{
    GL_BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    GL_DepthMask(0);
    GL_DepthRange(0, 1);
    GL_PolygonOffset(r_refdef.surface_offset_factor, r_refdef.surface_offset_units);
    GL_DepthTest(1);
    GL_CullFace(0);
    // R_Debug_DrawLocationBox builds its vertices in world coordinates, so no entity matrix may
    // remain active.
    mat4_t identity;
    Mat4_SetIdentity(&identity);
    R_SetEntityMatrix(&identity);
}

// Draws just the location named by the first surface number and ignores the count, so the list
// must hold at least one entry.
void R_Debug_DrawLocationBox(const void *loc, const rt_light_t *, int, const int *surfaces)
{
    const auto *node = static_cast<const cl_locnode_t *>(loc);
    const int index = surfaces[0];
    CHECKGLERROR;
    R_Debug_SetOverlayState();
    const float scale = r_refdef.view.brightness;
    // Three bits of the index feed each colour channel: index 10 gives red 2/7, green 1/7 and blue
    // 0, and the colours repeat after 512. Index -1 has all bits set, so it comes out white, with
    // the higher alpha of 0.5.
    GL_Color(float(index & 7) / 7 * scale, float((index >> 3) & 7) / 7 * scale, float((index >> 6) & 7) / 7 * scale,
             index < 0 ? 0.5f : 0.125f);
    float mins[3], size[3];
    // A location whose corners coincide would have no extent to draw. It becomes a cube of 2 units
    // around the point: a coordinate of 10 turns into 9 to 11.
    const bool point = std::equal(node->mins, node->mins + 3, node->maxs);
    for (int k = 0; k < 3; ++k) {
        mins[k] = point ? node->mins[k] - 1 : node->mins[k];
        size[k] = point ? 2 : node->maxs[k] - node->mins[k];
    }
    float positions[24 * 3];
    for (int v = 0; v < 24; ++v)
        for (int k = 0; k < 3; ++k)
            positions[v * 3 + k] = mins[k] + R_DEBUG_LOCATIONCORNERS[v][k] * size[k];
    R_Debug_DrawGeneric(24, positions, nullptr, 12, nullptr, R_DEBUG_LOCATIONELEMENTS.data());
}

void R_Debug_DrawModelLessEntity(render_entity_t *ent)
{
    ++r_debug_modelless_draws;
    float colours[6 * 4];
    std::copy(std::begin(R_DEBUG_OCTACOLOURS), std::end(R_DEBUG_OCTACOLOURS), colours);
    // Activation comes first because the depth, offset and cull settings below read the flags and
    // polygon offsets from r_surface.
    R_SurfState_ActivateCustomEntity(&ent->model_to_world, &ent->world_to_model, ent->render_flags,
                                     ent->shader_time_base, 1, 1, 1, 1, 6, R_DEBUG_OCTAVERTICES,
                                     nullptr, nullptr, nullptr, nullptr, colours, 8, R_DEBUG_OCTAELEMENTS32,
                                     R_DEBUG_OCTAELEMENTS16, false, false);
    // Additive wins over opacity. Both blended cases leave depth unwritten, so they do not hide
    // what is drawn later, while the opaque case replaces the pixel and writes depth.
    if (ent->render_flags & ENTFLAG_ADDITIVE) {
        GL_BlendFunc(GL_SRC_ALPHA, GL_ONE);
        GL_DepthMask(0);
    } else if (ent->opacity < 1) {
        GL_BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        GL_DepthMask(0);
    } else {
        GL_BlendFunc(GL_ONE, GL_ZERO);
        GL_DepthMask(1);
    }
    const std::uint32_t flags = r_surface.render_flags;
    // A view model is squeezed into the nearest sixteenth of the depth range, which keeps it in
    // front of world geometry that it would otherwise sink into.
    GL_DepthRange(0, flags & ENTFLAG_VIEWMODEL ? 0.0625f : 1);
    GL_PolygonOffset(r_surface.polygon_factor, r_surface.polygon_offset);
    GL_DepthTest(!(flags & ENTFLAG_NODEPTHTEST));
    GL_CullFace(flags & ENTFLAG_DOUBLESIDED ? 0 : r_refdef.view.cull_normal);
    const float scale = r_refdef.view.brightness;
    const float red = ent->fullbright_colour[0] * scale, green = ent->fullbright_colour[1] * scale,
                blue = ent->fullbright_colour[2] * scale;
    // x vertices carry blue, y green, z red.
    const float tints[3][3] = {{0, 0, 0.5f * blue}, {0, 0.5f * green, 0}, {0.5f * red, 0, 0}};
    // Vertices come in pairs per axis, so v / 2 picks the tint: 0 and 1 are the x ends, 2 and 3
    // the y ends, 4 and 5 the z ends. With a full-bright colour of 1 and brightness 1, the z ends
    // get red 0.5. Every colour and alpha in the array is replaced here.
    for (int v = 0; v < 6; ++v) {
        std::copy(tints[v / 2], tints[v / 2] + 3, colours + 4 * v);
        colours[4 * v + 3] = ent->opacity;
    }
    R_Debug_FogColours(6, R_DEBUG_OCTAVERTICES, colours);
    R_Debug_DrawGeneric(6, R_DEBUG_OCTAVERTICES, colours, 8, R_DEBUG_OCTAELEMENTS32, R_DEBUG_OCTAELEMENTS16);
}

// The queued items share one entity pointer, so the surface numbers carry nothing and the same
// entity is drawn count times. The queue passes it as const, and the cast restores the type the
// draw function takes.
void R_Debug_DrawModelLessEntityCallback(const void *ent, const rt_light_t *, int count, const int *)
{
    for (int i = 0; i < count; ++i)
        R_Debug_DrawModelLessEntity(static_cast<render_entity_t *>(const_cast<void *>(ent)));
}
