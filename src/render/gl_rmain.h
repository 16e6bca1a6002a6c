// gl_rmain.h - the frame record the renderer draws from, the renderer's
// built-in textures and its start-up.
#pragma once
#include <cstddef>

#include "core/cvar.h"
#include "core/matrixlib.h"
#include "gfx/gl_backend_viewport.h"
#include "render/r_fog.h"
#include "render/r_batch.h"
#include "render/r_main_cvars.h"
#include "render/r_scene.h"

struct mempool_t;
struct rtexture_t;
struct rtexturepool_t;

// The view being rendered, copied whole by the code that changes it for a while.
struct render_view_t {
    mat4_t camera_matrix;                  // camera to world
    mat4_t world_to_camera;
    vec3_t eye = {};
    vec3_t axis_forward = {}, axis_left = {}, axis_right = {}, axis_up = {};
    int plane_count = 0;                   // 5, or 6 with the clip plane
    plane_t planes[6] = {};                // right, left, bottom, top, near, clip; normals point inside
    int clip_enabled = 0;
    int custom_pvs = 0;                    // world visibility from a caller-built PVS
    plane_t clip_plane = {};
    float tan_half_fov_x = 0, tan_half_fov_y = 0;
    vec3_t corners[4] = {};                // frustum corners 1024 units ahead
    int perspective = 1;
    float ortho_half_x = 0, ortho_half_y = 0;
    int rect_x = 0, rect_y = 0, rect_z = 0;        // pixels, y from the top
    int rect_width = 0, rect_height = 0, rect_depth = 1;
    r_viewport_t viewport = {};            // the projection the last view setup made
    int channel_mask[4] = {1, 1, 1, 1};
    float brightness = 1;                  // scene brightness multiplier
    int needs_clear = 0;
    int overlay = 0;                       // drawn over the picture after a depth clear only
    int main_view = 0;
    int debug_allowed = 0;
    int cull_mirrored = 0, cull_normal = 0;    // GL face names
    float quality = 1;                     // 0..1: how much detail the view may spend
};

// The speed display's counters, by their names in r_counter_names.
enum r_counter_t : int {
    R_COUNTER_COLLISIONCACHE_CACHED,       // trace-cache hits
    R_COUNTER_COLLISIONCACHE_TRACED,       // trace-cache misses
    R_COUNTER_INDEXBUFFERUPLOADCOUNT,
    R_COUNTER_INDEXBUFFERUPLOADSIZE,       // bytes
    R_COUNTER_VERTEXBUFFERUPLOADCOUNT,     // vertex and uniform buffers
    R_COUNTER_VERTEXBUFFERUPLOADSIZE,      // bytes
    R_COUNTER_DRAWS,                       // R_Mesh_Draw calls that formed a triangle
    R_COUNTER_DRAWS_VERTICES,
    R_COUNTER_DRAWS_ELEMENTS,
    R_COUNTER_FRAMEDATACURRENT,            // bytes; the largest seen this frame
    R_COUNTER_FRAMEDATASIZE,
    R_COUNTER_BUFFERDATACURRENT_VERTEX,    // four kinds, in buffer-kind order
    R_COUNTER_BUFFERDATACURRENT_INDEX16,
    R_COUNTER_BUFFERDATACURRENT_INDEX32,
    R_COUNTER_BUFFERDATACURRENT_UNIFORM,
    R_COUNTER_BUFFERDATASIZE_VERTEX,
    R_COUNTER_BUFFERDATASIZE_INDEX16,
    R_COUNTER_BUFFERDATASIZE_INDEX32,
    R_COUNTER_BUFFERDATASIZE_UNIFORM,
    R_COUNTER_ANIMCACHE_SKELETAL_COUNT,    // entities skinned on the GPU
    R_COUNTER_ANIMCACHE_SKELETAL_BONES,
    R_COUNTER_ANIMCACHE_SKELETAL_MAXBONES,
    R_COUNTER_ANIMCACHE_SHAPE_COUNT,       // animations that computed positions
    R_COUNTER_ANIMCACHE_SHAPE_VERTICES,
    R_COUNTER_ANIMCACHE_SHAPE_MAXVERTICES,
    R_COUNTER_ANIMCACHE_SHADE_COUNT,       // animations that computed normals or vectors
    R_COUNTER_ANIMCACHE_SHADE_VERTICES,
    R_COUNTER_ANIMCACHE_SHADE_MAXVERTICES,
    R_COUNTER_RENDERS,                     // scene-pass runs
    R_COUNTER_ENTITIES,                    // visible entities drawn
    R_COUNTER_LIGHTS,                      // real-time lights drawn this frame
    R_COUNTER_TOTALDECALS,                 // decals held by every decal system, per scene
    R_COUNTER_DRAWNDECALS,
    R_COUNTER_BLOOM,                       // bloom chains run
    R_COUNTER_BLOOM_COPYPIXELS,            // pixels copied from the target into screen textures
    R_COUNTER_BLOOM_DRAWPIXELS,            // pixels the post-processing drew
    // Groups of four below: batches (or entities), surfaces, vertices, triangles.
    R_COUNTER_BATCH_BATCHES,               // every surface batch
    R_COUNTER_BATCH_WITHGAPS = R_COUNTER_BATCH_BATCHES + 4,
    R_COUNTER_FAST_BATCHES,
    R_COUNTER_COPYTRIANGLES_BATCHES = R_COUNTER_FAST_BATCHES + 4,
    R_COUNTER_DYNAMIC_BATCHES = R_COUNTER_COPYTRIANGLES_BATCHES + 4,
    R_COUNTER_DYNAMICSKELETAL_BATCHES = R_COUNTER_DYNAMIC_BATCHES + 4,
    // A group per r_batch_reason_t: only a dynamic batch's first reason counts.
    R_COUNTER_DYNAMIC_BECAUSE = R_COUNTER_DYNAMICSKELETAL_BATCHES + 4,
    // Entities made current, by where their vertex arrays came from.
    R_COUNTER_ENTITYCACHE_COUNT = R_COUNTER_DYNAMIC_BECAUSE + 4 * R_BATCH_REASON_COUNT,
    R_COUNTER_ENTITYANIMATE_COUNT = R_COUNTER_ENTITYCACHE_COUNT + 4,
    R_COUNTER_ENTITYSKELETAL_COUNT = R_COUNTER_ENTITYANIMATE_COUNT + 4,
    R_COUNTER_ENTITYSTATIC_COUNT = R_COUNTER_ENTITYSKELETAL_COUNT + 4,
    R_COUNTER_ENTITYCUSTOM_COUNT = R_COUNTER_ENTITYSTATIC_COUNT + 4,
    R_COUNTER_LIGHTMAPUPDATES = R_COUNTER_ENTITYCUSTOM_COUNT + 4,   // surface lightmaps rebuilt
    R_COUNTER_LIGHTMAPUPDATEPIXELS,        // samples of those rebuilds
    R_COUNTER_WORLD_LEAFS,                 // world leaves marked visible
    R_COUNTER_WORLD_PORTALS,               // world portals the flow followed
    R_COUNTER_ENTITIES_SURFACES,           // model surfaces listed by the normal and prepass passes
    R_COUNTER_ENTITIES_TRIANGLES,
    R_COUNTER_BOUNCEGRID_LIGHTS,           // lights that shot photons
    R_COUNTER_BOUNCEGRID_PARTICLES,        // photons shot
    R_COUNTER_BOUNCEGRID_TRACES,
    R_COUNTER_BOUNCEGRID_HITS,
    R_COUNTER_BOUNCEGRID_SPLATS,           // path steps that touched the grid
    R_COUNTER_BOUNCEGRID_BOUNCES,
    R_COUNTER_LIGHTS_SCISSORED,            // lights drawn inside a scissor smaller than the view
    R_COUNTER_LIGHTS_CLEARS,               // stencil clears of the light passes
    R_COUNTER_LIGHTS_SHADOWTRIANGLES,      // shadow-volume triangles drawn
    R_COUNTER_LIGHTS_DYNAMICSHADOWTRIANGLES,   // of them, built this frame
    R_COUNTER_COUNT
};
extern const char *const r_counter_names[R_COUNTER_COUNT];

struct render_frame_t {
    float fov_scale_x = 1, fov_scale_y = 1;
    render_view_t view;
    // The view cache: visibility arrays in the "Renderer" pool, grown by
    // R_View_PrepareCache and kept between views.
    int vis_entity_capacity = 0;           // length of entity_visible
    int vis_clusters = 0;                  // world cluster count world_pvs_bits was sized for
    int vis_pvs_bytes = 0;                 // length of world_pvs_bits
    int vis_leafs = 0;                     // length of world_leaf_visible
    int vis_surfaces = 0;                  // length of world_surface_visible
    unsigned char *entity_visible = nullptr;   // per scene entity: 1 visible in this view
    unsigned char *world_pvs_bits = nullptr;
    unsigned char *world_leaf_visible = nullptr;
    unsigned char *world_surface_visible = nullptr;
    int world_novis = 0;                   // the world marking used no PVS
    double near_clip = 1, far_clip = 65536;
    float screen_blend[4] = {};            // R, G, B, A 0..1; A > 0 draws it
    render_scene_t scene;
    r_fog_t fog;
    r_fogstate_t fogstate;
    int stage2d = 0;                       // 0 none, 1 drawing 2D, else 2D state to set up again
    int capturing_envmap = 0;
    float surface_offset_factor = 0, surface_offset_units = 0;
    float shadow_offset_factor = 0, shadow_offset_units = 0;
    double last_screen_seconds = 0;
    int counters[R_COUNTER_COUNT] = {};
};

extern render_frame_t r_refdef;

// Counts one batch or entity of a group of four with its totals.
inline void R_Counter_AddGroup(int first, int surfaces, int vertices, int triangles)
{
    int *c = &r_refdef.counters[first];
    c[0] += 1;
    c[1] += surfaces;
    c[2] += vertices;
    c[3] += triangles;
}

// Raises a counter to value when it is below: the largest fill seen this frame.
inline void R_Counter_Raise(r_counter_t counter, std::size_t value)
{
    int &c = r_refdef.counters[counter];
    if (std::size_t(c) < value)
        c = int(value);
}
extern mempool_t *r_main_mempool;          // "Renderer": made once by R_MainModule_Init
extern rtexturepool_t *r_main_texturepool; // made by the renderer's start, freed by its shutdown

// The built-in textures: none while the renderer is stopped; the cubes stay
// none without cube-map support.
extern rtexture_t *r_texture_blanknormalmap;   // "blankbump", the flat normal map
extern rtexture_t *r_texture_white;            // "blankwhite"
extern rtexture_t *r_texture_grey128;          // "blankgrey128"
extern rtexture_t *r_texture_black;            // "blankblack"
extern rtexture_t *r_texture_notexture;        // "notexture", the grey checker
extern rtexture_t *r_texture_whitecube;        // "whitecube"
extern rtexture_t *r_texture_normalizationcube;    // "normalcube"
// Made in the main pool on demand by their owners.
extern rtexture_t *r_texture_fogattenuation;
extern rtexture_t *r_texture_fogheighttexture;
extern rtexture_t *r_texture_gammaramps;

// The skin-frame loaders' switches, set by the renderer's start from the path.
struct r_loadswitches_t {
    int loaddds = 0;
    int savedds = 0;
    unsigned char loadnormalmap = 0;
    unsigned char loadgloss = 0;
    int loadfog = 0;
};
extern r_loadswitches_t r_loadswitches;
extern int r_uniformbufferalignment;       // offset alignment of uniform stores

// The renderer's start-up chain, run once by the host before sound.
void R_Renderer_Init();
// The renderer's pool, its shader commands, its variables and its main module.
void R_MainModule_Init();
// The renderer's own variables, in order; the fog family in its edition only,
// and r_fullbrights off in the editions without fullbrights.
void R_Main_RegisterVariables();
// On a new GL context: the renderer's strings into the video state, the
// capability checks and the path choice, then a cleared colour buffer.
void GL_PrintRendererInfo();
