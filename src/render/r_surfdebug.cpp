// r_surfdebug.cpp - developer views of a model's surfaces, drawn over the scene.
#include "render/r_surfdebug.h"

#include <cstring>

#include "client/client.h"
#include "core/cvar.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_entry.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_batch.h"
#include "render/r_framedata.h"
#include "render/r_main_cvars.h"
#include "render/r_material.h"
#include "render/r_shader_generic.h"
#include "render/r_surfstate.h"
#include "server/server.h"
#include "world/collision.h"

namespace {

// A surface the views draw, with its material resolved once for all of them.
struct r_debugsurface_t {
    const model_surface_t *surface;
    texture_t *material;
};

// Other entities get debug views only while a local server runs or a demo plays. The world entity
// passes in every case.
bool R_DebugViews_Allowed(const render_entity_t *ent)
{
    return sv.active || cls.demoplayback || ent == r_refdef.scene.world_entity;
}

// The model's range in model order: for the world only what the view sees,
// and only walls and sky with triangles. Frame scratch; the count in *count.
r_debugsurface_t *R_DebugViews_Surfaces(const render_entity_t *ent, int *count)
{
    const model_t *m = ent->model;
    const bool world = ent == r_refdef.scene.world_entity;
    // Sized for the whole range, since the filters below can only drop surfaces. A negative count
    // is clamped to zero, because the cast to size_t would turn it into a huge size. The memory
    // comes from the frame data that R_Model_DrawDebugViews marks beforehand and rewinds at its
    // end, so the list must not outlive that call.
    auto *list = static_cast<r_debugsurface_t *>(
        R_FrameData_Allocate(sizeof(r_debugsurface_t) * std::size_t(m->nummodelsurfaces > 0 ? m->nummodelsurfaces : 0)));
    int n = 0;
    for (int i = m->firstmodelsurface; i < m->firstmodelsurface + m->nummodelsurfaces; ++i) {
        const model_surface_t *surface = &m->data_surfaces[i];
        // The bound test has to come first, as it keeps the index inside the visibility array read
        // after it.
        if (world && (i >= r_refdef.vis_surfaces || !r_refdef.world_surface_visible[i]))
            continue;
        if (surface->num_triangles <= 0)
            continue;
        texture_t *material = R_Texture_ResolveCurrent(surface->texture);
        if (material->currentmaterialflags & (MATERIALFLAG_WALL | MATERIALFLAG_SKY))
            list[n++] = {surface, material};
    }
    *count = n;
    return list;
}

// Red marks a surface that writes no depth; the world is grey, other models green.
void R_DebugViews_Color(const texture_t *material, bool world, float level, float alpha)
{
    // Only the first layer's depthmask decides, and it wins over the world and model colours.
    if (!material->currentlayers[0].depthmask)
        GL_Color(level, 0, 0, alpha);
    else if (world)
        GL_Color(level, level, level, alpha);
    else
        GL_Color(0, level, 0, alpha);
}

// Builds a batch of this one surface and leaves the result in r_surface, where the draw helpers
// read it. It therefore has to run before each surface is drawn, and each view clears
// current_texture once its loop is done.
void R_DebugViews_PrepareSurface(const r_debugsurface_t &d, int batchneed)
{
    r_surface.current_texture = d.material;
    R_Batch_PrepareVertices(batchneed, 1, &d.surface);
}

void R_DebugViews_DrawBatchPositions()
{
    // The position array is indexed from vertex zero, so the count has to reach the end of the
    // batch and not just its length: a first vertex of 100 with 24 vertices gives 124.
    R_Mesh_PrepareVertices_Generic_Arrays(r_surface.batch_first_vertex + r_surface.batch_vertex_count,
                                          r_surface.batch_positions.data, nullptr, nullptr);
    R_Batch_Draw();
}

// Adds a constant colour for each layer covering a pixel, with the depth test off so that hidden
// surfaces count too. It leaves additive blending and disabled depth behind, which the caller
// replaces before the next view.
void R_DebugViews_Overdraw(const r_debugsurface_t *list, int count, bool world, float cs)
{
    // With the cvar and brightness both at 1 a layer adds 0.125, so eight layers reach full
    // intensity.
    const float level = r_showoverdraw.value * cs * 0.125f;
    R_SetupShader_GenericUntextured(false, false);
    GL_DepthTest(0);
    GL_DepthMask(0);
    GL_DepthRange(0, 1);
    GL_BlendFunc(GL_ONE, GL_ONE);
    for (int i = 0; i < count; ++i) {
        R_DebugViews_PrepareSurface(list[i], BATCH_WANT_VERTEX | BATCH_WANT_NOGAPS);
        // Two-sided materials are drawn without culling, so their back faces add to the sum as
        // well.
        GL_CullFace((list[i].material->currentmaterialflags & MATERIALFLAG_TWOSIDED) ? GL_NONE
                                                                                     : r_refdef.view.cull_normal);
        R_DebugViews_Color(list[i].material, world, level, 1);
        R_DebugViews_DrawBatchPositions();
    }
    r_surface.current_texture = nullptr;
}

// One triangle of a mesh as the generic positions, drawn with the shared fan
// elements; a model without that mesh draws nothing.
void R_DebugViews_DrawTriangle(const float *vertex3f, const int *element3i, int triangle)
{
    if (!vertex3f || !element3i)
        return;
    // The three corners are copied out so that they become vertices 0, 1 and 2, which the first
    // triangle of the shared fan elements uses.
    float corners[9];
    // Three elements belong to each triangle, so triangle 5 reads elements 15 to 17 and copies the
    // positions they name.
    for (int c = 0; c < 3; ++c)
        std::memcpy(corners + c * 3, vertex3f + std::size_t(element3i[triangle * 3 + c]) * 3, sizeof(float) * 3);
    R_Mesh_PrepareVertices_Generic_Arrays(3, corners, nullptr, nullptr);
    R_Mesh_Draw(0, 3, 0, 1, reinterpret_cast<const int *>(polygon_fan_elements32.data()), nullptr, 0,
                polygon_fan_elements16.data(), nullptr, 0);
}

// The leaf type decides what itemindex counts: brushes, triangles of the collision mesh or
// triangles of the render mesh. Leaves of other types draw nothing.
void R_DebugViews_CollisionLeaf(const model_t *m, const bih_leaf_t &leaf)
{
    switch (leaf.type) {
    case BIH_BRUSH: {
        const collision_brush_t *brush = m->brush.data_brushes[leaf.itemindex].colbrush;
        if (!brush || brush->numtriangles <= 0)
            return;
        R_Mesh_PrepareVertices_Generic_Arrays(brush->numpoints, brush->points[0], nullptr, nullptr);
        R_Mesh_Draw(0, brush->numpoints, 0, brush->numtriangles, brush->elements, nullptr, 0, nullptr, nullptr, 0);
        return;
    }
    case BIH_COLLISIONTRIANGLE:
        R_DebugViews_DrawTriangle(m->brush.data_collisionvertex3f, m->brush.data_collisionelement3i, leaf.itemindex);
        return;
    case BIH_RENDERTRIANGLE:
        R_DebugViews_DrawTriangle(m->surfmesh.data_vertex3f, m->surfmesh.data_element3i, leaf.itemindex);
        return;
    default:
        return;
    }
}

void R_DebugViews_Collision(const model_t *m, float cs)
{
    const float alpha = r_showcollisionbrushes.value;
    // The cvars add to the view's usual surface offset. The caller sets the plain offset again
    // before the line views.
    GL_PolygonOffset(r_refdef.surface_offset_factor + r_showcollisionbrushes_polygonfactor.value,
                     r_refdef.surface_offset_units + r_showcollisionbrushes_polygonoffset.value);
    for (int k = 0; k < m->collision_bih.numleafs; ++k) {
        // The leaf index becomes a colour, five bits per channel from red to blue. Leaf 37 gives
        // red 5/32 and green 1/32 with no blue, before brightness is applied. The colours repeat
        // after 32768 leaves.
        GL_Color(float(k & 31) / 32 * cs, float((k >> 5) & 31) / 32 * cs, float((k >> 10) & 31) / 32 * cs, alpha);
        R_DebugViews_CollisionLeaf(m, m->collision_bih.leafs[k]);
    }
}

// Outlines and vector lines blend over the scene when they ignore depth, else
// they write depth like solid geometry.
void R_DebugViews_LineState()
{
    if (r_showdisabledepthtest.integer) {
        GL_BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        GL_DepthMask(0);
    } else {
        GL_BlendFunc(GL_ONE, GL_ZERO);
        GL_DepthMask(1);
    }
}

// The vector lines read the normals and both tangent directions, so these are requested along with
// the positions.
constexpr int R_DEBUGVIEWS_LINENEED = BATCH_WANT_VERTEX | BATCH_WANT_NORMAL | BATCH_WANT_VECTOR | BATCH_WANT_NOGAPS;

void R_DebugViews_Triangles(const r_debugsurface_t *list, int count, bool world, float cs)
{
    R_DebugViews_LineState();
    // Polygon mode is global GL state, so fill mode has to return after the loop or later drawing
    // would also come out as outlines.
    gl_entry.glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
    CHECKGLERROR;
    for (int i = 0; i < count; ++i) {
        R_DebugViews_PrepareSurface(list[i], R_DEBUGVIEWS_LINENEED);
        // The cvar doubles as the alpha, which shows only when R_DebugViews_LineState chose alpha
        // blending; the GL_ONE, GL_ZERO pair ignores it.
        R_DebugViews_Color(list[i].material, world, cs, r_showtris.value);
        R_DebugViews_DrawBatchPositions();
    }
    gl_entry.glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    CHECKGLERROR;
    r_surface.current_texture = nullptr;
}

// A line per batch vertex from p in the near colour to p + v x scale in white.
void R_DebugViews_VectorLines(const float *vectors, float scale, float cs, const float near[3])
{
    // A batch without this vector array adds no lines, while the caller's other arrays still draw.
    if (!vectors)
        return;
    const float *positions = r_surface.batch_positions.data;
    const int last = r_surface.batch_first_vertex + r_surface.batch_vertex_count;
    // Positions and vectors share absolute vertex numbers, so the loop starts at the batch's first
    // vertex and not at zero. It must run between glBegin and glEnd, as it emits vertices
    // directly.
    for (int v = r_surface.batch_first_vertex; v < last; ++v) {
        const float *p = positions + std::size_t(v) * 3, *d = vectors + std::size_t(v) * 3;
        GL_Color(near[0], near[1], near[2], 1);
        gl_entry.glVertex3f(p[0], p[1], p[2]);
        GL_Color(cs, cs, cs, 1);
        gl_entry.glVertex3f(p[0] + d[0] * scale, p[1] + d[1] * scale, p[2] + d[2] * scale);
    }
}

// Draws red lines for the s vectors, green for the t vectors and blue for the normals, each scaled
// by the cvar. At -4 only the normals appear, with a scale of 4.
void R_DebugViews_Normals(const r_debugsurface_t *list, int count, float cs)
{
    const float s = r_shownormals.value;
    const float red[3] = {cs, 0, 0}, green[3] = {0, cs, 0}, blue[3] = {0, 0, cs};
    R_DebugViews_LineState();
    for (int i = 0; i < count; ++i) {
        // The batch is prepared before glBegin, because GL accepts few calls other than vertex
        // data until glEnd.
        R_DebugViews_PrepareSurface(list[i], R_DEBUGVIEWS_LINENEED);
        gl_entry.glBegin(GL_LINES);
        if (s < 0) {
            // A negative length draws normals alone, still pointing out of the surface.
            R_DebugViews_VectorLines(r_surface.batch_normals.data, -s, cs, blue);
        } else {
            R_DebugViews_VectorLines(r_surface.batch_svectors.data, s, cs, red);
            R_DebugViews_VectorLines(r_surface.batch_tvectors.data, s, cs, green);
            R_DebugViews_VectorLines(r_surface.batch_normals.data, s, cs, blue);
        }
        gl_entry.glEnd();
        // Errors are checked only after glEnd, since GL does not allow an error query inside the
        // pair.
        CHECKGLERROR;
    }
    r_surface.current_texture = nullptr;
}

}  // namespace

// Gathers the surfaces once and runs the enabled views over them in a fixed order, each relying on
// state set here or by itself. The entity must have a model, as it is used without a check.
void R_Model_DrawDebugViews(render_entity_t *ent)
{
    if (!R_DebugViews_Allowed(ent))
        return;
    const model_t *m = ent->model;
    const bool world = ent == r_refdef.scene.world_entity;
    const float cs = r_refdef.view.brightness;
    // Set after the early return, so that each mark is matched by the rewind at the end.
    R_FrameData_MarkPosition();
    int count = 0;
    const r_debugsurface_t *list = R_DebugViews_Surfaces(ent, &count);
    if (r_showoverdraw.value > 0)
        R_DebugViews_Overdraw(list, count, world, cs);
    // Shader, depth and blend state are set again here because the overdraw view may have changed
    // them.
    R_SetupShader_GenericUntextured(false, false);
    GL_DepthRange(0, 1);
    GL_DepthTest(!r_showdisabledepthtest.integer);
    GL_DepthMask(0);
    GL_BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    if (r_showcollisionbrushes.value > 0 && m->collision_bih.numleafs > 0)
        R_DebugViews_Collision(m, cs);
    // Undoes the collision view's extra offset, so outlines and vector lines use the normal one.
    GL_PolygonOffset(r_refdef.surface_offset_factor, r_refdef.surface_offset_units);
    // The entry point is tested too, so the view is skipped where the GL context does not provide
    // it.
    if (r_showtris.integer && gl_entry.glPolygonMode)
        R_DebugViews_Triangles(list, count, world, cs);
    // Any nonzero value enables this view, since a negative one selects normals alone.
    if (r_shownormals.value && gl_entry.glBegin)
        R_DebugViews_Normals(list, count, cs);
    // Releases the surface list and whatever else was taken from the frame data since the mark, so
    // nothing from it may be used past this point.
    R_FrameData_RewindToMark();
}
