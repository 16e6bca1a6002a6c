// r_screentargets.h - the off-screen targets a view is rendered into on the
// shader paths (colour, depth, motion-blur ghost, the bloom pair, and the
// water planes' textures), decided afresh every frame, and the view scale.
#pragma once
#include "core/mathlib.h"
#include "gfx/gl_backend_viewport.h"

struct rtexture_t;

constexpr int WATER_MAX_PLANES = 16;
constexpr int WATER_PVS_BYTES = 8192;

// One plane that water, refracting, reflecting or camera surfaces share. Its
// textures and framebuffers stay with the record from frame to frame.
struct water_plane_t {
    rtexture_t *refraction_texture = nullptr;
    rtexture_t *reflection_texture = nullptr;
    rtexture_t *camera_texture = nullptr;
    int refraction_framebuffer = 0;
    int reflection_framebuffer = 0;
    int camera_framebuffer = 0;
    plane_t plane;                         // the normal faces the eye
    int material_flags = 0;                // union of the merged surfaces' current flags
    unsigned char pvs_bits[WATER_PVS_BYTES] = {};
    int pvs_valid = 0;
    int camera_entity = 0;                 // client-game entity number (32768 up), 0 for none
    float box_min[3] = {}, box_max[3] = {};    // world box of the merged surfaces
};

struct water_state_t {
    int water_width = 0, water_height = 0;         // view pixels, before the view scale
    int texture_width = 0, texture_height = 0;     // 0 while water is off
    int camera_width = 0, camera_height = 0;
    rtexture_t *depth_buffer = nullptr;    // shared by every water framebuffer
    int max_planes = 0;
    int plane_count = 0;
    water_plane_t planes[WATER_MAX_PLANES];
    float screen_scale[2] = {};            // screen position to water texture coordinate
    float screen_center[2] = {};
    int enabled = 0;                       // water planes are collected and rendered this frame
    int rendering_views = 0;               // a water view is being drawn
    int hide_player = 0;                   // that view must not show the player
};

struct screen_targets_t {
    int color_type = 0;                    // TEXTYPE_COLORBUFFER or a float variant
    int framebuffer = 0;                   // 0: the back buffer, copied from
    int width = 0, height = 0;             // of the screen textures; 0 when none are wanted
    rtexture_t *color_texture = nullptr;
    rtexture_t *depth_texture = nullptr;   // render buffer, only with a framebuffer
    rtexture_t *ghost_texture = nullptr;   // the previous blurred image
    rtexture_t *bloom_textures[2] = {};
    int bloom_framebuffers[2] = {};
    int bloom_index = 0;                   // which of the pair holds the latest bloom result
    int bloom_width = 0, bloom_height = 0; // pixels of the bloom image
    int bloom_texture_width = 0, bloom_texture_height = 0;
    float screen_texcoords[8] = {};        // corners (0,0) (1,0) (1,1) (0,1) into color_texture
    float bloom_texcoords[8] = {};
    float offset_texcoords[8] = {};        // bloom_texcoords shifted by one blur tap
    r_viewport_t bloom_viewport;
    water_state_t water;
    int ghost_valid = 0;
    int use_depth_textures = 0;            // the renderer's framebuffers may use depth textures
};

extern screen_targets_t r_fb;
extern float r_fpsscale;                   // the frame-time scale, 1/.. 1; lives for the whole run

// Deletes the record's framebuffer objects and clears it whole; its textures
// live in the main pool and go with it.
void R_ScreenTargets_Clear();
// Each frees what it names when present and leaves none.
void R_ScreenTargets_FreeTexture(rtexture_t **texture);
void R_ScreenTargets_FreeFramebuffer(int *framebuffer);
// The frame's screen targets made, kept or freed, their texture coordinates
// and the bloom viewport set, and the view's brightness scaled for bloom.
void R_ScreenTargets_Prepare();
// The share of the view rectangle the 3D view is rendered at; 1 on the
// fixed-function paths, where no composite stretches the image.
float R_View_Scale();
// The smallest power of two not below n (n itself when it is one).
int R_ScreenTargets_RoundUpPow2(int n);
