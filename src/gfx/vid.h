// vid.h - the video state record, the video variables and commands, and the
// policy around the window's mode: first start with its switches and fallback
// chain, applying a mode, restarting, and sorting display-mode lists.
#pragma once

struct cvar_t;

// A video mode as requested or as obtained.
struct viddef_mode_t {
    int width = 0;                         // pixels
    int height = 0;
    int bitsperpixel = 0;                  // 16 or 32 in practice
    int fullscreen = 0;
    float refreshrate = 0;                 // Hz; 0 when none is requested
    int userefreshrate = 0;
    int stereobuffer = 0;                  // quad-buffered stereo
    int samples = 0;                       // antialiasing samples; below 2 means none
};

// One display mode of a mode list; the pixel aspect is pixelheight_num / pixelheight_denom.
struct vid_mode_t {
    int width = 0;
    int height = 0;
    int bpp = 0;
    int refreshrate = 0;
    int pixelheight_num = 0;
    int pixelheight_denom = 0;
};

// Feature flags of the mode's device, set when a mode is set.
struct viddef_support_t {
    int gl20shaders = 0;
    int gl20shaders130 = 0;                // GLSL 1.30 features
    int glshaderversion = 0;               // shading-language version x 100
    int amd_texture_texture4 = 0;
    int arb_depth_texture = 0;
    int arb_draw_buffers = 0;
    int arb_multitexture = 0;
    int arb_occlusion_query = 0;
    int arb_query_buffer_object = 0;
    int arb_shadow = 0;
    int arb_texture_compression = 0;
    int arb_texture_cube_map = 0;
    int arb_texture_env_combine = 0;
    int arb_texture_gather = 0;
    int arb_texture_non_power_of_two = 0;
    int arb_vertex_buffer_object = 0;
    int arb_uniform_buffer_object = 0;
    int ati_separate_stencil = 0;          // separate front and back stencil, core or ATI form
    int ext_blend_minmax = 0;
    int ext_blend_subtract = 0;
    int ext_blend_func_separate = 0;
    int ext_draw_range_elements = 0;
    int arb_framebuffer_object = 0;
    int ext_framebuffer_object = 0;        // set with the ARB form too
    int ext_packed_depth_stencil = 0;
    int ext_stencil_two_side = 0;
    int ext_texture_3d = 0;
    int ext_texture_compression_s3tc = 0;
    int ext_texture_edge_clamp = 0;
    int ext_texture_filter_anisotropic = 0;
    int ext_texture_srgb = 0;
    int arb_texture_float = 0;
    int arb_half_float_pixel = 0;
    int arb_half_float_vertex = 0;
    int arb_multisample = 0;
};

// The video state: the mode, the render path and what the device offers.
struct viddef_t {
    const char *extensions = "";           // the GL extension string; empty on the software path
    const char *platformextensions = "";   // always empty
    const char *version = "";              // the GL version string
    viddef_mode_t mode;                    // the last mode set; a failed restart falls back to it
    int width = 0;                         // follow window resizes
    int height = 0;
    int bitsperpixel = 0;                  // 32 or more gives a stencil buffer
    int fullscreen = 0;
    float refreshrate = 0;
    int userefreshrate = 0;
    int stereobuffer = 0;                  // stereo obtained
    int samples = 0;                       // samples obtained
    int highcolor = 0;                     // more than 16 bits per pixel
    int sRGB2D = 0;                        // sRGB rendering used for 2D
    int sRGB3D = 0;                        // and for 3D
    int sRGBcapable2D = 0;
    int sRGBcapable3D = 0;
    int renderpath = 0;                    // 0 GL 1.1, 1 GL 1.3, 2 GL 2.0, 6 software; 7 and 8 never selected
    int forcevbo = 0;                      // vertex buffers whatever gl_vbo says
    int useinterleavedarrays = 0;
    int allowalphatocoverage = 0;
    int texunits = 0;                      // fixed-function texture units, at most 16
    int teximageunits = 0;                 // units that can hold a texture, at most 16
    int texarrayunits = 0;                 // texture-coordinate arrays, at most 16
    int maxtexturesize_2d = 0;             // largest 2D texture side in texels
    int maxtexturesize_3d = 0;
    int maxtexturesize_cubemap = 0;
    int max_anisotropy = 0;
    int maxdrawbuffers = 0;
    viddef_support_t support;
    unsigned int *softpixels = nullptr;    // software path: 32-bit BGRA colour, width x height
    unsigned int *softdepthpixels = nullptr;   // software path: 4 bytes of depth per pixel
    int forcetextype = 0;                  // the texture type uploads are forced to; 0 none
};

// Render paths, the value of viddef_t::renderpath.
constexpr int RP_GL11 = 0;
constexpr int RP_GL13 = 1;
constexpr int RP_GL20 = 2;
constexpr int RP_SOFT = 6;
constexpr int RP_GLES1 = 7;                // never selected; the backend treats it as RP_GL13
constexpr int RP_GLES2 = 8;                // never selected; the backend treats it as RP_GL20

extern viddef_t vid;

// Registered by VID_Shared_Init, in its order.
extern cvar_t vid_soft;
extern cvar_t vid_soft_threads;
extern cvar_t vid_soft_interlace;
extern cvar_t gl_info_vendor;
extern cvar_t gl_info_renderer;
extern cvar_t gl_info_version;
extern cvar_t gl_info_extensions;
extern cvar_t gl_info_platform;
extern cvar_t gl_info_driver;
extern cvar_t vid_fullscreen;
extern cvar_t vid_width;
extern cvar_t vid_height;
extern cvar_t vid_bitsperpixel;
extern cvar_t vid_samples;
extern cvar_t vid_refreshrate;
extern cvar_t vid_userefreshrate;
extern cvar_t vid_stereobuffer;
extern cvar_t vid_touchscreen_density;
extern cvar_t vid_touchscreen_xdpi;
extern cvar_t vid_touchscreen_ydpi;
extern cvar_t vid_vsync;
extern cvar_t vid_mouse;
extern cvar_t vid_grabkeyboard;
extern cvar_t vid_touchscreen;
extern cvar_t vid_touchscreen_showkeyboard;
extern cvar_t vid_touchscreen_supportshowkeyboard;
extern cvar_t vid_stick_mouse;
extern cvar_t vid_resizable;
extern cvar_t vid_desktopfullscreen;
extern cvar_t vid_minwidth;
extern cvar_t vid_minheight;
extern cvar_t vid_gl13;
extern cvar_t vid_gl20;
extern cvar_t gl_finish;
extern cvar_t vid_sRGB;
extern cvar_t vid_sRGB_fallback;

// Registers the video variables and the commands force_centerview and vid_restart.
void VID_Shared_Init();
// The first start reads the command line; a failed mode walks the fallback
// chain, and when every step fails the program ends.
void VID_Start();
// Sets the mode; false leaves mode and the variables as they were.
bool VID_ApplyMode(bool fullscreen, int width, int height, int bpp, float refreshrate, bool stereobuffer,
                   int samples);
// Closes the window and applies the variables' mode, or falls back to the last one.
void VID_Restart();
// Ascending by width, height, refresh rate, bits, pixel aspect: -1, 0 or 1.
int VID_CompareModes(const vid_mode_t &a, const vid_mode_t &b);
// Sorts, then drops empty modes and repeats by the fields named; the count kept.
int VID_SortModes(vid_mode_t *modes, int count, bool usebpp, bool userefreshrate, bool useaspect);
