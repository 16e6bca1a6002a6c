// r_screentargets.h - the screen's render targets, the water planes' part of
// them and the view's post-processing. No target is made and nothing is
// post-processed yet: the view draws straight into the back buffer.
#pragma once
#include "core/mathlib.h"

struct rtexture_t;

constexpr int WATER_MAXPLANES = 16;

// One plane the water surfaces of a frame were merged into, with its view
// textures, each none until its view is rendered.
struct water_plane_t {
    rtexture_t *refraction_texture = nullptr;
    rtexture_t *reflection_texture = nullptr;
    rtexture_t *camera_texture = nullptr;
    plane_t plane;                         // its normal towards the eye
    int camera_entity = 0;                 // the material's client-game entity, or 0
};

// The water planes of a frame. Never enabled yet: no water view renders.
struct water_state_t {
    int enabled = 0;                       // water planes render this frame
    int plane_count = 0;
    water_plane_t planes[WATER_MAXPLANES];
    int rendering_views = 0;               // a water view is being drawn
    int hide_player = 0;                   // that view must not show the player
    float screen_scale[2] = {};            // screen position to water texture coordinates
    float screen_center[2] = {};
};

struct screen_targets_t {
    int framebuffer = 0;                   // 0: the back buffer
    rtexture_t *depth_texture = nullptr;
    rtexture_t *color_texture = nullptr;
    water_state_t water;
};

extern screen_targets_t r_fb;

// Clears the record whole; its textures lived in the main pool, freed with it.
void R_ScreenTargets_Clear();
// The frame's screen targets made, kept or freed; none is wanted yet.
void R_ScreenTargets_Prepare();
// The share of the view rectangle the 3D view is rendered at: 1 until the
// frame-time scaling lands.
float R_View_Scale();
// Post-processing and the view blend of the view just drawn; none yet.
void R_BlendView(int framebuffer, rtexture_t *depthtexture, rtexture_t *colortexture);
// Once per screen update, the eye adaptation from the view's origin; none yet.
void R_HDR_AdaptExposure(const float point[3]);
// The water textures sized for this frame and the planes enabled; they never are yet.
void R_Water_PrepareFrame();
// Collects the water planes and renders their views into the target; none yet.
void R_Water_ProcessPlanes(int framebuffer, rtexture_t *depthtexture, rtexture_t *colortexture);
