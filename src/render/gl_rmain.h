// gl_rmain.h - the renderer's view, scene and frame statistics, and its start-up.
#pragma once
#include "core/cvar.h"
#include "core/matrixlib.h"
#include "gfx/gl_backend_viewport.h"
#include "render/r_scene.h"

struct mempool_t;
struct rtexture_t;
struct rtexturepool_t;

// The view being rendered: its matrix is the default sound listener.
struct render_view_t {
    mat4_t matrix;                         // view to world
    float colorscale = 1;
    float quality = 1;                     // 0..1: how much detail the view may spend
    vec3_t origin = {};                    // the eye
    plane_t frustum_near = {};             // normal . p == dist lies the near-clip distance ahead of the eye
    r_viewport_t viewport = {};            // the view's own, read by R_ScissorForBBox
};

// Counters of the frame, shown by the speed display.
struct render_stats_t {
    int collisioncache_cached = 0;         // trace-cache hits
    int collisioncache_traced = 0;         // trace-cache misses
    int indexbufferuploadcount = 0;        // uploads into index buffers
    int indexbufferuploadsize = 0;         // bytes
    int vertexbufferuploadcount = 0;       // uploads into vertex and uniform buffers
    int vertexbufferuploadsize = 0;        // bytes
    int draws = 0;                         // R_Mesh_Draw calls that formed a triangle
    int draws_vertices = 0;
    int draws_elements = 0;
};

struct render_refdef_t {
    render_view_t view;
    render_scene_t scene;
    render_stats_t stats;
    int draw2dstage = 0;                   // 1 while the 2D draw queue draws
};

extern render_refdef_t r_refdef;
extern cvar_t r_lerpmodels;                // blend between the frames of animated models
extern cvar_t r_lerpsprites;               // blend between the frames of animated sprites
extern cvar_t r_fullbrights;
extern cvar_t r_smoothnormals_areaweighting;
extern cvar_t developer_texturelogging;   // the image loader logs every name asked for to "textures.log"
extern mempool_t *r_main_mempool;          // the renderer's own records; null until it starts
extern rtexturepool_t *r_main_texturepool;
extern rtexture_t *const r_texture_blanknormalmap;  // "blankbump", the flat normal map
// "blankwhite", the 1x1 white texture bound where no texture is given; none
// until the renderer makes it.
extern rtexture_t *r_texture_white;

// The renderer's start-up chain: its pools, its variables, the texture and
// back-end variables and the renderer modules of the model cache.
void R_Renderer_Init();
// On a new GL context: the renderer's strings into the video state, the
// capability checks and the path choice, then a cleared colour buffer.
void GL_PrintRendererInfo();
// A cube map from six face images; today no image becomes one, so none.
rtexture_t *R_LoadCubemapFaces(const char *basename);
