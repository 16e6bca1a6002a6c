// gl_backend.h - the render-path backend: the one layer through which drawing
// state reaches the device. Every operation is routed by vid.renderpath to
// OpenGL or to the software rasteriser, against a cached copy of the device
// state (gl_state) so that a request that changes nothing sends nothing.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/cvar.h"
#include "core/matrixlib.h"
#include "core/zone.h"
#include "gfx/vid.h"

struct r_meshbuffer_t;
struct rtexture_t;

constexpr int GL_MAXUNITS = 16;            // texture units the cache keeps
constexpr int GL_UNIT_UNKNOWN = 16;        // an active unit no selection equals
constexpr int GL_TYPE_UNNORMALIZED = int(0x80000000u);   // marks integer data a GLSL path does not normalise

// The groups the operations route by: 7 goes with the fixed-function paths
// and 8 with the GLSL ones; 3 to 5 do nothing.
enum gl_pathgroup_t { GL_PATH_NONE, GL_PATH_FIXED, GL_PATH_GLSL, GL_PATH_SOFT };

constexpr gl_pathgroup_t GL_PathGroup(int renderpath)
{
    switch (renderpath) {
    case RP_GL11: case RP_GL13: case RP_GLES1: return GL_PATH_FIXED;
    case RP_GL20: case RP_GLES2: return GL_PATH_GLSL;
    case RP_SOFT: return GL_PATH_SOFT;
    default: return GL_PATH_NONE;
    }
}

// True for the groups and paths that reach OpenGL.
constexpr bool GL_GroupIsGL(gl_pathgroup_t group)
{
    return group == GL_PATH_FIXED || group == GL_PATH_GLSL;
}

constexpr bool GL_PathIsGL(int renderpath)
{
    return GL_GroupIsGL(GL_PathGroup(renderpath));
}

// Where one vertex attribute's data lies.
struct gl_arraybinding_t {
    int components = 0;
    int gltype = 0;                        // device type; GL_TYPE_UNNORMALIZED may be or-ed in
    std::size_t stride = 0;                // bytes
    const void *pointer = nullptr;         // client memory
    const r_meshbuffer_t *buffer = nullptr;   // GPU buffer holding the data, or null
    std::size_t bufferoffset = 0;          // bytes into buffer
};

struct gl_textureunit_t {
    gl_arraybinding_t texcoordarray;
    const rtexture_t *texture = nullptr;   // handle last bound through R_Mesh_TexBind
    int name2d = 0;                        // device names bound per target; -1 = forgotten
    int name3d = 0;
    int namecubemap = 0;
    int arrayenabled = 0;
    int rgbscale = 0;
    int alphascale = 0;
    int envmode = 0;
    int combinergb = 0;
    int combinealpha = 0;
    int matrixenabled = 0;
    mat4_t matrix;
};

// The backend's copy of the device state, zero-filled at start and shutdown.
struct gl_state_t {
    int culledface = 0;
    int cullenabled = 0;
    int blendsource = 0;
    int blenddest = 0;
    int blendenabled = 0;
    unsigned char depthwrites = 0;
    int colormask = 0;                     // bit 0 red, 1 green, 2 blue, 3 alpha
    int depthtest = 0;
    int depthfunc = 0;
    float depthrange[2] = {};
    float polygonoffset[2] = {};           // factor, units
    int alphatest = 0;
    int alphafunc = 0;
    float alpharef = 0;
    int alphatocoverage = 0;
    int scissortest = 0;
    int unit = 0;                          // active texture unit; GL_UNIT_UNKNOWN after a reset
    int clientunit = 0;                    // active client-array unit
    gl_textureunit_t units[GL_MAXUNITS];
    float color[4] = {};                   // constant colour when no colour array is bound
    int arraybuffer = 0;                   // bound buffer names
    int elementbuffer = 0;
    int uniformbuffer = 0;
    int framebuffer = 0;                   // current render target, 0 = window
    int defaultframebuffer = 0;            // the name that stands for the window
    int colorarrayenabled = 0;
    gl_arraybinding_t vertexarray;
    gl_arraybinding_t colorarray;
    void *scratchdata = nullptr;           // shared scratch vertex block
    std::size_t scratchcapacity = 0;       // bytes
    struct r_vertexgeneric_t *scratchgeneric = nullptr;
    struct r_vertexmesh_t *scratchmesh = nullptr;
    int scratchcount = 0;
    int usevbo_staticvertex = 0;
    int usevbo_staticindex = 0;
    int usevbo_dynamicvertex = 0;
    int usevbo_dynamicindex = 0;
    memexpandablearray_t meshbuffers;      // r_meshbuffer_t records
    int active = 0;
};

extern gl_state_t gl_state;

// Element tables shared by every caller of R_Mesh_Draw: a fan over a convex
// polygon of up to 258 vertices, and 128 quads over 512 vertices.
constexpr int GL_SHARED_ELEMENTS = 768;
extern const std::array<std::uint16_t, GL_SHARED_ELEMENTS> polygon_fan_elements16;
extern const std::array<std::uint32_t, GL_SHARED_ELEMENTS> polygon_fan_elements32;
extern const std::array<std::uint16_t, GL_SHARED_ELEMENTS> quad_elements16;
extern const std::array<std::uint32_t, GL_SHARED_ELEMENTS> quad_elements32;

extern cvar_t r_render;
extern cvar_t r_renderview;
extern cvar_t r_waterwarp;
extern cvar_t gl_polyblend;
extern cvar_t v_flipped;
extern cvar_t gl_dither;
extern cvar_t gl_vbo;
extern cvar_t gl_vbo_dynamicvertex;
extern cvar_t gl_vbo_dynamicindex;
extern cvar_t gl_paranoid;                 // -developer3 sets it before registration
extern cvar_t gl_printcheckerror;
extern cvar_t gl_mesh_drawrangeelements;
extern cvar_t gl_mesh_testmanualfeeding;
// The thirteen above in their registration order.
constexpr int GL_BACKEND_VARIABLES = 13;
extern cvar_t *const gl_backend_variables[GL_BACKEND_VARIABLES];

// The error check after GL calls: one flag test while gl_paranoid is 0.
#define CHECKGLERROR \
    do { \
        if (gl_paranoid.integer) \
            GL_CheckErrorAt(__FILE__, __LINE__); \
    } while (0)
[[gnu::cold, gnu::noinline]] void GL_CheckErrorAt(const char *file, int line);

// Once at renderer start-up: the variables, gl_vbostats and the module.
void GL_Backend_Init();
void gl_backend_start();
void gl_backend_shutdown();
void gl_backend_newmap();
void gl_backend_devicelost();
void gl_backend_devicerestored();
// Sends the start values of the cached state by render path and stores them.
void GL_Backend_ResetState();
// Recomputes the four buffer-use flags from the path and the gl_vbo variables.
void R_Mesh_SetUseVBO();
// Ends the program when the backend has not started.
void GL_Backend_CheckActive();
void R_Mesh_Start();
void R_Mesh_Finish();
// Waits until the device has finished all queued drawing.
void GL_Finish();
void GL_PrintError(int errorcode, const char *filename, int linenumber);
