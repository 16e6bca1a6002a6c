// r_surfstate.cpp - the one surface-state record, and making a model entity
// current in it.
#include "render/r_surfstate.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "render/gl_rmain.h"
#include "render/r_entity.h"
#include "render/r_framedata.h"
#include "render/r_main_cvars.h"
#include "render/r_matrix.h"
#include "render/r_playerskins.h"
#include "render/r_view.h"

// Fills the shared record that surface drawing reads, taking its values from one entity, its model
// and the frame's view settings. R_SurfState_ActivateModelEntity runs the helpers in a fixed
// order: bone transforms and frame blend go in first, because the vertex arrays are chosen and
// computed from them, and the old batch is emptied near the end. The record borrows pointers into
// the entity's cache, the model and frame memory, and frees none of them. Activation leaves the
// current texture, lightmaps and light as they were, so callers set those themselves.
surface_state_t r_surface;

namespace {

constexpr std::size_t R_SURFSTATE_VECTORBYTES = 12;

// Three 4-byte floats per vertex, so 100 vertices take 1200 bytes of frame memory.
float *R_SurfState_FrameVectors(int numvertices)
{
    return static_cast<float *>(R_FrameData_Allocate(std::size_t(numvertices) * R_SURFSTATE_VECTORBYTES));
}

// Lit by their model-light colours when directed fullbright stands in for
// missing or switched-off lighting.
std::uint32_t R_SurfState_RenderFlags(const render_entity_t *ent)
{
    // A local copy takes the extra flags, so the entity's own flags stay unchanged and the
    // override ends with this activation.
    std::uint32_t flags = ent->render_flags;
    if (r_fullbright_directed.integer && (r_fullbright.integer || !R_View_WorldHasLightData(ent->model)))
        flags |= ENTFLAG_LIGHT | ENTFLAG_FORCEENTITYLIGHT;
    return flags;
}

// Both values restart from the view's base on each call, so one submodel's extra offset cannot add
// up with the next one's.
void R_SurfState_SetPolygonOffset(const model_t *model, bool prepass)
{
    surface_state_t &s = r_surface;
    s.polygon_factor = r_refdef.surface_offset_factor;
    s.polygon_offset = r_refdef.surface_offset_units;
    if (!prepass && model->name[0] == '*') {
        s.polygon_factor += r_polygonoffset_submodel_factor.value;
        s.polygon_offset += r_polygonoffset_submodel_offset.value;
    }
}

// Without data the buffer and offset are dropped too, so a missing array never carries a buffer
// that seems to hold it.
template <typename T>
surface_array_t<T> R_SurfState_ModelArray(T *data, const r_meshbuffer_t *buffer, int offset)
{
    return {data, data ? buffer : nullptr, data ? offset : 0};
}

surface_array_t<float> R_SurfState_CacheArray(const render_array_t &a)
{
    return {a.data, a.buffer, a.offset};
}

// Positions, normals and vectors: from the animation cache, animated now, or
// the model's own; returns the statistics group they are counted in.
r_counter_t R_SurfState_SetVertexArrays(const render_entity_t *ent, bool wantnormals, bool wanttangents)
{
    surface_state_t &s = r_surface;
    const model_t *model = ent->model;
    const model_mesh_t &mesh = model->surfmesh;
    const bool animated = mesh.isanimated && model->AnimateVertices;
    // The animated branches below set only the arrays asked for. Without this reset, the others
    // would keep pointing at the previous entity's vertices.
    s.svectors = s.tvectors = s.normals = {};
    // Cached positions are used only when no bone transforms are carried. With transforms, the
    // model's undeformed arrays are chosen at the end instead, since the bones are then applied
    // during drawing and animated positions would be deformed twice.
    if (animated && !s.skeletal_transforms.data && ent->animcache_positions.data) {
        s.positions = R_SurfState_CacheArray(ent->animcache_positions);
        if (wantnormals)
            s.normals = R_SurfState_CacheArray(ent->animcache_normals);
        if (wanttangents) {
            s.svectors = R_SurfState_CacheArray(ent->animcache_svectors);
            s.tvectors = R_SurfState_CacheArray(ent->animcache_tvectors);
        }
        s.dynamic_vertices = 1;
        return R_COUNTER_ENTITYCACHE_COUNT;
    }
    if (animated && !s.skeletal_transforms.data) {
        const int n = mesh.num_vertices;
        // Only the data pointer is given, so buffer stays null and offset 0: these vertices exist
        // in client memory alone.
        s.positions = {R_SurfState_FrameVectors(n)};
        // Vectors bring normals with them here even if the caller asked for vectors only, unlike
        // the cached branch, which gives normals only on request.
        if (wantnormals || wanttangents)
            s.normals = {R_SurfState_FrameVectors(n)};
        if (wanttangents) {
            s.svectors = {R_SurfState_FrameVectors(n)};
            s.tvectors = {R_SurfState_FrameVectors(n)};
        }
        // Reads the record's frame blend and skeleton, which must already belong to this entity.
        // Arrays that were not wanted go in as null pointers.
        model->AnimateVertices(model, s.frameblend, s.skeleton, s.positions.data, s.normals.data, s.svectors.data,
                               s.tvectors.data);
        s.dynamic_vertices = 1;
        return R_COUNTER_ENTITYANIMATE_COUNT;
    }
    // The want flags play no part for the model's own arrays: pointing at them costs no
    // computation.
    const r_meshbuffer_t *vbo = mesh.vbo_vertexbuffer;
    s.positions = R_SurfState_ModelArray(mesh.data_vertex3f, vbo, mesh.vbooffset_vertex3f);
    s.svectors = R_SurfState_ModelArray(mesh.data_svector3f, vbo, mesh.vbooffset_svector3f);
    s.tvectors = R_SurfState_ModelArray(mesh.data_tvector3f, vbo, mesh.vbooffset_tvector3f);
    s.normals = R_SurfState_ModelArray(mesh.data_normal3f, vbo, mesh.vbooffset_normal3f);
    s.dynamic_vertices = 0;
    return s.skeletal_transforms.data ? R_COUNTER_ENTITYSKELETAL_COUNT : R_COUNTER_ENTITYSTATIC_COUNT;
}

// The arrays that animation leaves alone. The vertex arrays share the mesh's one vertex buffer,
// while each element array comes with an index buffer of its own.
void R_SurfState_SetModelArrays(const model_t *model)
{
    surface_state_t &s = r_surface;
    const model_mesh_t &mesh = model->surfmesh;
    const r_meshbuffer_t *vbo = mesh.vbo_vertexbuffer;
    s.texcoords = R_SurfState_ModelArray(mesh.data_texcoordtexture2f, vbo, mesh.vbooffset_texcoordtexture2f);
    s.lightmap_texcoords = R_SurfState_ModelArray(mesh.data_texcoordlightmap2f, vbo,
                                                  mesh.vbooffset_texcoordlightmap2f);
    s.lightmap_colors = R_SurfState_ModelArray(mesh.data_lightmapcolor4f, vbo, mesh.vbooffset_lightmapcolor4f);
    s.skeletal_indices = R_SurfState_ModelArray(mesh.data_skeletalindex4ub, vbo, mesh.vbooffset_skeletalindex4ub);
    s.skeletal_weights = R_SurfState_ModelArray(mesh.data_skeletalweight4ub, vbo,
                                                mesh.vbooffset_skeletalweight4ub);
    s.elements32 = R_SurfState_ModelArray(mesh.data_element3i, mesh.data_element3i_indexbuffer,
                                          mesh.data_element3i_bufferoffset);
    s.elements16 = R_SurfState_ModelArray(mesh.data_element3s, mesh.data_element3s_indexbuffer,
                                          mesh.data_element3s_bufferoffset);
    s.lightmap_offsets = mesh.data_lightmapoffsets;
    s.vertex_count = mesh.num_vertices;
    s.triangle_count = mesh.num_triangles;
    s.surfaces = model->data_surfaces;
}

} // namespace

// The inverse is taken as given and not checked, so the caller must pass a matching pair. A single
// scale stands for the whole matrix, which suits only uniform scaling.
void R_SurfState_SetTransforms(const mat4_t *matrix, const mat4_t *inversematrix)
{
    surface_state_t &s = r_surface;
    s.matrix = *matrix;
    s.inverse_matrix = *inversematrix;
    s.matrix_scale = Mat4_GetScale(matrix);
    s.inverse_matrix_scale = 1 / s.matrix_scale;
    R_SetEntityMatrix(matrix);
    Mat4_TransformPoint(inversematrix, r_refdef.view.eye, s.local_vieworigin);
    const float *plane = r_fogstate.plane;
    Mat4_TransformPlaneEquation(inversematrix, s.fog_plane, plane[0], plane[1], plane[2], plane[3]);
    // Distances in entity space are smaller by the matrix scale, so factors per unit grow by it
    // and lengths shrink. At scale 2, one entity unit is two world units: the range factor
    // doubles, while the plane's view distance is halved.
    s.fog_range_recip = r_fogstate.range_recip * s.matrix_scale;
    s.fog_masktable_multiplier = s.fog_range_recip * FOGMASKTABLEWIDTH;
    s.fog_height_fade = r_fogstate.height_fade * s.matrix_scale;
    s.fog_plane_view_dist = r_fogstate.plane_viewdist * s.inverse_matrix_scale;
}

void R_SurfState_ClearBatch()
{
    surface_state_t &s = r_surface;
    s.batch_generated = s.batch_multidraw = s.batch_multidraw_surface_count = 0;
    s.batch_multidraw_surfaces = nullptr;
    s.batch_first_vertex = s.batch_vertex_count = s.batch_first_triangle = s.batch_triangle_count = 0;
    // Assigning an empty array resets data, buffer and offset together. Arrays of other element
    // types cannot join this list of float arrays and are reset below it.
    for (surface_array_t<float> *a : {&s.batch_positions, &s.batch_svectors, &s.batch_tvectors, &s.batch_normals,
                                      &s.batch_colors, &s.batch_texcoords, &s.batch_lightmap_texcoords,
                                      &s.batch_bone_transforms})
        *a = {};
    s.batch_bone_indices = s.batch_bone_weights = {};
    s.batch_elements32 = {};
    s.batch_elements16 = {};
    s.batch_bone_transform_count = 0;
}

void R_SurfState_ActivateModelEntity(render_entity_t *ent, bool wantnormals, bool wanttangents, bool prepass)
{
    surface_state_t &s = r_surface;
    const model_t *model = ent->model;
    s.entity = ent;
    s.skeleton = ent->skeleton;
    // The length comes from the entity's array, so the record's array must be at least as long.
    std::copy(std::begin(ent->wave_params), std::end(ent->wave_params), s.user_wave_params);
    s.skin_number = ent->skin;
    s.render_flags = R_SurfState_RenderFlags(ent);
    s.player_colorskin_index = R_PlayerSkins_IndexForEntity(ent);
    // With scene time 12.5 and a base of 10, the entity's shaders run at 2.5 seconds.
    s.shader_time = r_refdef.scene.time - ent->shader_time_base;
    R_SurfState_SetTransforms(&ent->model_to_world, &ent->world_to_model);
    std::copy(std::begin(ent->blended_frames), std::end(ent->blended_frames), s.frameblend);
    s.alternate_textures = ent->animation_inputs[0].frame != 0;
    R_SurfState_SetPolygonOffset(model, prepass);
    const render_array_t &bones = ent->animcache_bone_transforms;
    // Must precede R_SurfState_SetVertexArrays, which tests these transforms to choose between
    // cached, freshly animated and model arrays.
    s.skeletal_transforms = R_SurfState_CacheArray(bones);
    s.skeletal_bone_count = bones.data ? model->num_bones : 0;
    R_SurfState_SetModelArrays(model);
    const r_counter_t group = R_SurfState_SetVertexArrays(ent, wantnormals, wanttangents);
    // Comes after R_SurfState_SetModelArrays, which supplies the vertex and triangle counts added
    // here.
    R_Counter_AddGroup(group, model->nummodelsurfaces, s.vertex_count, s.triangle_count);
    // A batch left from the previous entity would still point at that entity's arrays.
    R_SurfState_ClearBatch();
    s.force_texture_update = 0;
}
