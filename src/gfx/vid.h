// vid.h - the video layer over SDL: the window, its events and the input they
// carry. Today no window is opened.
#pragma once

struct cvar_t;

// Feature flags of the mode's device, set when a mode is set.
struct viddef_support_t {
    int gl20shaders130 = 0;                // GLSL 1.30 features
    int arb_texture_cube_map = 0;
    int arb_vertex_buffer_object = 0;
    int arb_uniform_buffer_object = 0;
    int ati_separate_stencil = 0;          // separate front and back stencil, core or ATI form
    int ext_blend_subtract = 0;
    int arb_framebuffer_object = 0;
    int ext_framebuffer_object = 0;        // set with the ARB form too
    int ext_stencil_two_side = 0;
    int ext_texture_3d = 0;
    int arb_texture_compression = 0;
    int arb_texture_non_power_of_two = 0;
    int ext_texture_filter_anisotropic = 0;
    int ext_texture_srgb = 0;
};

// The video state: the mode, the render path and what the device offers.
struct viddef_t {
    int width = 0;                         // pixels
    int height = 0;
    int bitsperpixel = 0;                  // 32 or more gives a stencil buffer
    int sRGB3D = 0;                        // 3D rendering is done in sRGB
    int renderpath = 0;                    // 0, 1 and 7 take light-style scales on light-grid samples
    int allowalphatocoverage = 0;
    int texunits = 0;                      // fixed-function texture units, at most 16
    int teximageunits = 0;                 // units that can hold a texture, at most 16
    int texarrayunits = 0;                 // texture-coordinate arrays, at most 16
    int maxtexturesize_2d = 0;             // largest 2D texture side in texels
    int maxtexturesize_3d = 0;
    int maxtexturesize_cubemap = 0;
    int max_anisotropy = 0;
    viddef_support_t support;
    unsigned int *softpixels = nullptr;    // software path: 32-bit BGRA colour, width x height
    unsigned int *softdepthpixels = nullptr;   // software path: 4 bytes of depth per pixel
};

// Render paths, the value of viddef_t::renderpath.
constexpr int RP_GL11 = 0;
constexpr int RP_GL13 = 1;
constexpr int RP_GL20 = 2;
constexpr int RP_SOFT = 6;
constexpr int RP_GLES1 = 7;                // never selected; the backend treats it as RP_GL13
constexpr int RP_GLES2 = 8;                // never selected; the backend treats it as RP_GL20

extern viddef_t vid;
extern cvar_t vid_sRGB;
extern cvar_t vid_sRGB_fallback;
extern int vid_window_active;              // the window is visible and has the input focus
// Mouse movement of this frame in pixels; the client frame zeroes it after use.
extern float vid_mouse_dx;
extern float vid_mouse_dy;

// Registers the shared video variables.
void VID_Shared_Init();
// Starts SDL's video and joystick layers; ends the program when video cannot start.
void VID_Init();
// Sets the video mode; today no mode can be set, which it says.
void VID_Start();
// Handles the pending events: a quit request quits.
void VID_PumpEvents();
// Stops SDL's video layer.
void VID_Shutdown();
