// r_surfstate.h - the one record every drawn surface goes through: the
// entity, its transforms, the mesh arrays with their GPU buffers, the batch
// built from them, the material in use and the fog values in entity space.
#pragma once
#include <cstdint>

#include "core/matrixlib.h"
#include "models/model_shared.h"

struct r_meshbuffer_t;
struct render_entity_t;
struct rtexture_t;
struct rt_light_t;

// A vertex or element array: client-side data, the GPU buffer holding the
// same data (or none) and the byte offset of the data in that buffer.
template <typename T>
struct surface_array_t {
    T *data = nullptr;
    const r_meshbuffer_t *buffer = nullptr;
    std::int32_t offset = 0;
};

struct surface_state_t {
    int force_texture_update = 0;          // material resolution ignores its per-view cache
    int dynamic_vertices = 0;              // arrays computed or supplied for this entity, not the model's
    int skeletal_bone_count = 0;           // GPU skeletal transforms carried, else 0
    surface_array_t<float> skeletal_transforms;  // 3x4 bone matrices
    surface_array_t<float> positions;      // 3 floats per vertex
    surface_array_t<float> svectors;
    surface_array_t<float> tvectors;
    surface_array_t<float> normals;
    surface_array_t<float> lightmap_colors;  // 4 floats per vertex
    surface_array_t<float> texcoords;      // 2 floats per vertex
    surface_array_t<float> lightmap_texcoords;
    surface_array_t<unsigned char> skeletal_indices;  // 4 bytes per vertex
    surface_array_t<unsigned char> skeletal_weights;
    surface_array_t<int> elements32;       // 3 per triangle
    surface_array_t<unsigned short> elements16;
    int *lightmap_offsets = nullptr;       // per vertex, into the model's lightmap samples
    int vertex_count = 0;                  // of the whole mesh
    int triangle_count = 0;
    model_surface_t *surfaces = nullptr;   // the model's surface array

    // The batch: one at a time, replaced by each preparation.
    int batch_generated = 0;               // the arrays are private copies
    int batch_multidraw = 0;               // drawn per contiguous run of the surface list
    int batch_multidraw_surface_count = 0;
    const model_surface_t *const *batch_multidraw_surfaces = nullptr;  // the caller's list, not copied
    int batch_first_vertex = 0;
    int batch_vertex_count = 0;
    int batch_first_triangle = 0;
    int batch_triangle_count = 0;
    surface_array_t<float> batch_positions;
    surface_array_t<float> batch_svectors;
    surface_array_t<float> batch_tvectors;
    surface_array_t<float> batch_normals;
    surface_array_t<float> batch_colors;   // 4 floats per vertex
    surface_array_t<float> batch_texcoords;
    surface_array_t<float> batch_lightmap_texcoords;
    surface_array_t<unsigned char> batch_bone_indices;
    surface_array_t<unsigned char> batch_bone_weights;
    surface_array_t<int> batch_elements32;
    surface_array_t<unsigned short> batch_elements16;
    int batch_bone_transform_count = 0;
    surface_array_t<float> batch_bone_transforms;  // row-major 3x4, 12 floats each

    int skin_number = 0;
    int player_colorskin_index = -1;       // client slot whose player skin applies, or -1
    std::uint32_t render_flags = 0;
    int alternate_textures = 0;            // the first animation input's frame is not 0
    double shader_time = 0;                // scene time minus the entity's shader time base
    mat4_t matrix;                         // entity to world
    mat4_t inverse_matrix;
    float matrix_scale = 1;
    float inverse_matrix_scale = 1;
    frameblend_t frameblend[MAX_FRAMEBLENDS] = {};
    const skeleton_t *skeleton = nullptr;
    float local_vieworigin[3] = {};        // the eye in entity space
    float polygon_factor = 0;
    float polygon_offset = 0;
    texture_t *current_texture = nullptr;
    rtexture_t *current_lightmap_texture = nullptr;
    rtexture_t *current_deluxemap_texture = nullptr;
    int use_lightmap_texture = 0;
    // The frame's fog values scaled to entity space.
    float fog_range_recip = 0;
    float fog_masktable_multiplier = 0;
    float fog_plane[4] = {};               // normal, distance
    float fog_height_fade = 0;
    float fog_plane_view_dist = 0;
    rt_light_t *current_rtlight = nullptr; // the light whose pass is drawn, or none
    mat4_t entity_to_light;                // the current light's space from entity space
    mat4_t entity_to_attenuationxyz;       // and its attenuation texture spaces
    mat4_t entity_to_attenuationz;
    float entity_light_origin[3] = {};     // the current light's origin in entity space
    float user_wave_params[4] = {};
    render_entity_t *entity = nullptr;     // none when no entity is current
};

extern surface_state_t r_surface;          // the current surface

// Makes an entity with a model current: its transforms and fog values, its
// animation (from the entity's cache, animated now into frame data, or the
// model's static arrays) and the model's other arrays; the batch is emptied.
// prepass leaves out a submodel's polygon offset.
void R_SurfState_ActivateModelEntity(render_entity_t *ent, bool wantnormals, bool wanttangents, bool prepass);
// The matrices, their scales, the eye and the frame's fog values in entity
// space; the matrix is made the model matrix of what draws next.
void R_SurfState_SetTransforms(const mat4_t *matrix, const mat4_t *inversematrix);
// Empties every batch field.
void R_SurfState_ClearBatch();
