// gl_backend.cpp - the backend's state record, its variables, its module
// lifecycle with the state reset per path, and the per-frame start and finish.
#include "gfx/gl_backend.h"

#include <array>

#include "core/cmd.h"
#include "core/console.h"
#include "core/host.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_backend_targets.h"
#include "gfx/gl_backend_texunits.h"
#include "gfx/gl_backend_viewport.h"
#include "gfx/gl_entry.h"
#include "render/gl_rmain.h"
#include "render/r_bufferdata.h"
#include "render/r_modules.h"
#include "softrast/vxsoftrast.h"

// Holds the renderer's record of the device state and brings record and device to the same
// defaults on the fixed-function, shader and software paths. GL_Backend_Init registers the
// variables and the module hooks; gl_backend_start then clears the record, chooses buffer use and
// resets the device, and gl_backend_shutdown releases what the record owns. R_Mesh_Start and
// R_Mesh_Finish frame the drawing in between and need an active backend. The constant element
// tables for fans and quads are shared by all paths.
constinit gl_state_t gl_state = {};

// The shared element tables: triangle t of the fan is (0, t + 1, t + 2);
// quad q is (4q, 4q + 1, 4q + 2, 4q, 4q + 2, 4q + 3).
template <typename T>
static constexpr std::array<T, GL_SHARED_ELEMENTS> GL_Backend_FanElements()
{
    // Zero filling already gives the first corner of each triangle, vertex 0, so the loop writes
    // just the other two. Triangle 2 becomes (0, 3, 4).
    std::array<T, GL_SHARED_ELEMENTS> e = {};
    for (int t = 0; t < GL_SHARED_ELEMENTS / 3; ++t) {
        e[std::size_t(t) * 3 + 1] = T(t + 1);
        e[std::size_t(t) * 3 + 2] = T(t + 2);
    }
    return e;
}

template <typename T>
static constexpr std::array<T, GL_SHARED_ELEMENTS> GL_Backend_QuadElements()
{
    // Two triangles that share the diagonal from corner 0 to corner 2. Quad 3 becomes 12, 13, 14,
    // 12, 14, 15.
    constexpr int corners[6] = {0, 1, 2, 0, 2, 3};
    std::array<T, GL_SHARED_ELEMENTS> e = {};
    for (int q = 0; q < GL_SHARED_ELEMENTS / 6; ++q)
        for (int k = 0; k < 6; ++k)
            e[std::size_t(q) * 6 + std::size_t(k)] = T(q * 4 + corners[k]);
    return e;
}

// The tables are computed at compile time, in 16-bit and 32-bit forms with the same contents, so a
// draw can use either index width.
constinit const std::array<std::uint16_t, GL_SHARED_ELEMENTS> polygon_fan_elements16 =
    GL_Backend_FanElements<std::uint16_t>();
constinit const std::array<std::uint32_t, GL_SHARED_ELEMENTS> polygon_fan_elements32 =
    GL_Backend_FanElements<std::uint32_t>();
constinit const std::array<std::uint16_t, GL_SHARED_ELEMENTS> quad_elements16 =
    GL_Backend_QuadElements<std::uint16_t>();
constinit const std::array<std::uint32_t, GL_SHARED_ELEMENTS> quad_elements32 =
    GL_Backend_QuadElements<std::uint32_t>();

constinit cvar_t r_render = {0, "r_render", "1", "enables rendering 3D views (you want this on!)"};
constinit cvar_t r_renderview = {0, "r_renderview", "1", "enables rendering 3D views (you want this on!)"};
constinit cvar_t r_waterwarp = {CVAR_SAVE, "r_waterwarp", "1", "warp view while underwater"};
constinit cvar_t gl_polyblend = {CVAR_SAVE, "gl_polyblend", "1", "tints view while underwater, hurt, etc"};
constinit cvar_t v_flipped = {0, "v_flipped", "0", "mirror the screen (poor man's left handed mode)"};
constinit cvar_t gl_dither = {CVAR_SAVE, "gl_dither", "1",
                              "enables OpenGL dithering (16bit looks bad with this off)"};
// Takes effect through R_Mesh_SetUseVBO, which turns the value into the usevbo flags of gl_state.
constinit cvar_t gl_vbo = {
    CVAR_SAVE, "gl_vbo", "3",
    "make use of GL_ARB_vertex_buffer_object extension to store static geometry in video memory for faster "
    "rendering, 0 disables VBO allocation or use, 1 enables VBOs for vertex and triangle data, 2 only for vertex "
    "data, 3 for vertex data and triangle data of simple meshes (ones with only one surface)"};
// On desktop GL this and gl_vbo_dynamicindex count only while gl_vbo is not 0; on GLES2 they stand
// on their own.
constinit cvar_t gl_vbo_dynamicvertex = {
    CVAR_SAVE, "gl_vbo_dynamicvertex", "0",
    "make use of GL_ARB_vertex_buffer_object extension when rendering dynamic (animated/procedural) geometry such "
    "as text and particles"};
constinit cvar_t gl_vbo_dynamicindex = {
    CVAR_SAVE, "gl_vbo_dynamicindex", "0",
    "make use of GL_ARB_vertex_buffer_object extension when rendering dynamic (animated/procedural) geometry such "
    "as text and particles"};
constinit cvar_t gl_paranoid = {0, "gl_paranoid", "0", "enables OpenGL error checking and other tests"};
constinit cvar_t gl_printcheckerror = {0, "gl_printcheckerror", "0",
                                       "prints all OpenGL error checks, useful to identify location of driver crashes"};
constinit cvar_t gl_mesh_drawrangeelements = {
    0, "gl_mesh_drawrangeelements", "1",
    "use glDrawRangeElements function if available instead of glDrawElements (for performance comparisons or bug "
    "testing)"};
constinit cvar_t gl_mesh_testmanualfeeding = {
    0, "gl_mesh_testmanualfeeding", "0",
    "use glBegin(GL_TRIANGLES);glTexCoord2f();glVertex3f();glEnd(); primitives instead of glDrawElements (useful to "
    "test for driver bugs with glDrawElements)"};

// Passed to the expandable array of mesh buffers as its per-array count.
static constexpr std::size_t GL_MESHBUFFERS_PER_ARRAY = 128;

void GL_CheckErrorAt(const char *file, int line)
{
    // Printed before the driver is asked, so that if the driver crashes in the call, the last line
    // on the console still names the place.
    if (gl_printcheckerror.integer)
        Con_Printf("CHECKGLERROR at %s:%d\n", file, line);
    // The entry can be unbound, since code shared with the paths that do not use GL also checks
    // for errors.
    if (!gl_entry.glGetError)
        return;
    // glGetError hands back one recorded error and clears it, so one call here reports at most
    // one.
    const GLenum error = gl_entry.glGetError();
    if (error != GL_NO_ERROR)
        GL_PrintError(int(error), file, line);
}

// Looks the code up in a short table and falls back to printing its number, so an unlisted code is
// still reported.
void GL_PrintError(int errorcode, const char *filename, int linenumber)
{
    static constexpr struct {
        int code;
        const char *name;
    } errors[] = {
        {GL_INVALID_ENUM, "GL_INVALID_ENUM"},
        {GL_INVALID_VALUE, "GL_INVALID_VALUE"},
        {GL_INVALID_OPERATION, "GL_INVALID_OPERATION"},
        {GL_STACK_OVERFLOW, "GL_STACK_OVERFLOW"},
        {GL_STACK_UNDERFLOW, "GL_STACK_UNDERFLOW"},
        {GL_OUT_OF_MEMORY, "GL_OUT_OF_MEMORY"},
        {GL_INVALID_FRAMEBUFFER_OPERATION, "GL_INVALID_FRAMEBUFFER_OPERATION"},
    };
    for (const auto &error : errors)
        if (error.code == errorcode) {
            Con_Printf("%s at %s:%i\n", error.name, filename, linenumber);
            return;
        }
    Con_Printf("GL UNKNOWN (%i) at %s:%i\n", errorcode, filename, linenumber);
}

static void R_Mesh_BufferStats_f()
{
    R_Mesh_PrintMeshBufferStats(true);
}

// GL_Backend_Init walks this whole list, so a new variable needs an entry here and a matching
// GL_BACKEND_VARIABLES. Too small a count does not compile; too large a one leaves null entries
// that would be registered.
constinit cvar_t *const gl_backend_variables[GL_BACKEND_VARIABLES] = {
    &r_render, &r_renderview, &r_waterwarp, &gl_polyblend, &v_flipped, &gl_dither, &gl_vbo, &gl_vbo_dynamicvertex,
    &gl_vbo_dynamicindex, &gl_paranoid, &gl_printcheckerror, &gl_mesh_drawrangeelements, &gl_mesh_testmanualfeeding};

// Touches no device state: it only registers names and hooks, and the record is filled when the
// module system calls gl_backend_start.
void GL_Backend_Init()
{
    for (cvar_t *var : gl_backend_variables)
        Cvar_RegisterVariable(var);
    Cmd_AddConsoleCommand("gl_vbostats", R_Mesh_BufferStats_f,
                          "prints a list of all buffer objects (vertex data and triangle elements) and total video "
                          "memory used by them");
    R_RegisterModule("GL_Backend", gl_backend_start, gl_backend_shutdown, gl_backend_newmap, gl_backend_devicelost,
                     gl_backend_devicerestored);
}

void gl_backend_start()
{
    // Comes first, because the steps below store their results in the record.
    gl_state = {};
    R_Mesh_SetUseVBO();
    Mem_ExpandableArray_NewArray(&gl_state.meshbuffers, r_main_mempool, sizeof(r_meshbuffer_t),
                                 GL_MESHBUFFERS_PER_ARRAY);
    Con_DevPrintf("OpenGL backend started.\n");
    CHECKGLERROR;
    // Set ahead of the reset, so that backend functions reached from there pass
    // GL_Backend_CheckActive.
    gl_state.active = 1;
    GL_Backend_ResetState();
    if (GL_PathIsGL(vid.renderpath) && vid.support.ext_framebuffer_object) {
        GLint binding = 0;
        gl_entry.glGetIntegerv(GL_FRAMEBUFFER_BINDING, &binding);
        gl_state.defaultframebuffer = binding;
    }
}

// The order matters: the buffer objects are deleted while the array that lists them still exists,
// and the record that holds the array is cleared last.
void gl_backend_shutdown()
{
    Con_DevPrintf("OpenGL Backend shutting down\n");
    if (gl_state.scratchdata)
        Mem_Free(gl_state.scratchdata);
    R_BufferData_FreeAll();
    // A restart in a live context would otherwise leak every buffer still in use.
    R_Mesh_DeleteMeshBufferObjects();
    Mem_ExpandableArray_FreeArray(&gl_state.meshbuffers);
    // This counter lives outside gl_state, so clearing the record would not reset it.
    r_meshbuffer_count = 0;
    // Also drops the active mark, so a later GL_Backend_CheckActive stops the program until the
    // next start.
    gl_state = {};
}

// Empty, as the state record and the buffers carry over from one map to the next; the hook exists
// because registration passes a function for each event.
void gl_backend_newmap()
{
}

void gl_backend_devicelost()
{
}

void gl_backend_devicerestored()
{
}

// Issues the calls directly rather than through setters that consult the record, because the
// device's present state is unknown. The values have to agree with those GL_Backend_ResetState
// puts into the record.
static void GL_Backend_ResetFixedFunction()
{
    gl_entry.glColorMask(1, 1, 1, 1);
    gl_entry.glAlphaFunc(GL_GREATER, 0.5f);
    gl_entry.glDisable(GL_ALPHA_TEST);
    // The separate form gives alpha the factors zero and one, which keeps the alpha already in the
    // framebuffer when blending is on. The plain form applies one pair to colour and alpha alike.
    if (gl_entry.glBlendFuncSeparate)
        gl_entry.glBlendFuncSeparate(GL_ONE, GL_ZERO, GL_ZERO, GL_ONE);
    else
        gl_entry.glBlendFunc(GL_ONE, GL_ZERO);
    gl_entry.glDisable(GL_BLEND);
    gl_entry.glCullFace(GL_FRONT);
    gl_entry.glDisable(GL_CULL_FACE);
    gl_entry.glDepthFunc(GL_LEQUAL);
    gl_entry.glEnable(GL_DEPTH_TEST);
    gl_entry.glDepthMask(1);
    gl_entry.glPolygonOffset(0, 0);
    // While a buffer is bound, the pointer calls further down take their address as an offset into
    // it, so both bindings are cleared first.
    if (vid.support.arb_vertex_buffer_object) {
        gl_entry.glBindBuffer(GL_ARRAY_BUFFER, 0);
        gl_entry.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    }
    if (vid.support.ext_framebuffer_object)
        gl_entry.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // A shader path started earlier in this context leaves generic attribute 0
    // on, and while its array is on it stands for the position.
    if (gl_entry.glDisableVertexAttribArray)
        gl_entry.glDisableVertexAttribArray(0);
    // Strides are in bytes: 12 is three floats of position, and 16 below is four floats of colour.
    // The null address is a placeholder, so a real one must be set before drawing.
    gl_entry.glVertexPointer(3, GL_FLOAT, 12, nullptr);
    gl_entry.glEnableClientState(GL_VERTEX_ARRAY);
    gl_entry.glColorPointer(4, GL_FLOAT, 16, nullptr);
    gl_entry.glDisableClientState(GL_COLOR_ARRAY);
    // With the colour array off this constant is used, so vertices without colours come out white.
    gl_entry.glColor4f(1, 1, 1, 1);
    CHECKGLERROR;
    // An unknown unit matches no real one, so the first selection in the loop cannot be taken for
    // a repeat.
    gl_state.unit = gl_state.clientunit = GL_UNIT_UNKNOWN;
    for (int unit = 0; unit < vid.texunits; ++unit) {
        GL_SelectTextureUnit(unit);
        // GL keeps one active unit for textures and matrices and another for the texture
        // coordinate arrays. Both have to move together, or the calls below would reach different
        // units.
        GL_SelectClientTextureUnit(unit);
        gl_entry.glDisable(GL_TEXTURE_2D);
        gl_entry.glBindTexture(GL_TEXTURE_2D, 0);
        if (vid.support.ext_texture_3d) {
            gl_entry.glDisable(GL_TEXTURE_3D);
            gl_entry.glBindTexture(GL_TEXTURE_3D, 0);
        }
        if (vid.support.arb_texture_cube_map) {
            gl_entry.glDisable(GL_TEXTURE_CUBE_MAP);
            gl_entry.glBindTexture(GL_TEXTURE_CUBE_MAP, 0);
        }
        GL_BindArrayBuffer(0);
        gl_entry.glTexCoordPointer(2, GL_FLOAT, 8, nullptr);
        gl_entry.glDisableClientState(GL_TEXTURE_COORD_ARRAY);
        // The texture matrix belongs to the active unit, so each unit is given the identity. The
        // mode then returns to modelview, so later matrix calls do not land on a texture matrix.
        gl_entry.glMatrixMode(GL_TEXTURE);
        gl_entry.glLoadIdentity();
        gl_entry.glMatrixMode(GL_MODELVIEW);
        gl_entry.glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
        CHECKGLERROR;
    }
}

// The shader path uses numbered attributes in place of the fixed arrays: 0 for position, 1 for
// colour and 2 upwards for texture coordinates. There is no alpha test, matrix or texture
// environment to reset here.
static void GL_Backend_ResetGLSL()
{
    gl_entry.glColorMask(1, 1, 1, 1);
    gl_entry.glBlendFunc(GL_ONE, GL_ZERO);
    gl_entry.glDisable(GL_BLEND);
    gl_entry.glCullFace(GL_FRONT);
    gl_entry.glDisable(GL_CULL_FACE);
    gl_entry.glDepthFunc(GL_LEQUAL);
    gl_entry.glEnable(GL_DEPTH_TEST);
    gl_entry.glDepthMask(1);
    gl_entry.glPolygonOffset(0, 0);
    if (vid.support.arb_vertex_buffer_object) {
        gl_entry.glBindBuffer(GL_ARRAY_BUFFER, 0);
        gl_entry.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    }
    if (vid.support.ext_framebuffer_object)
        gl_entry.glBindFramebuffer(GL_FRAMEBUFFER, GLuint(gl_state.defaultframebuffer));
    gl_entry.glEnableVertexAttribArray(0);
    gl_entry.glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 12, nullptr);
    gl_entry.glDisableVertexAttribArray(1);
    gl_entry.glVertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, 16, nullptr);
    // The value attribute 1 has while its array is off: opaque white, as with glColor4f on the
    // fixed path.
    gl_entry.glVertexAttrib4f(1, 1, 1, 1, 1);
    CHECKGLERROR;
    gl_state.unit = gl_state.clientunit = GL_UNIT_UNKNOWN;
    // Texture image units and coordinate arrays have separate limits on this path, hence two loops
    // where the fixed path has one.
    for (int unit = 0; unit < vid.teximageunits; ++unit) {
        GL_SelectTextureUnit(unit);
        gl_entry.glBindTexture(GL_TEXTURE_2D, 0);
        if (vid.support.ext_texture_3d)
            gl_entry.glBindTexture(GL_TEXTURE_3D, 0);
        if (vid.support.arb_texture_cube_map)
            gl_entry.glBindTexture(GL_TEXTURE_CUBE_MAP, 0);
        CHECKGLERROR;
    }
    for (int unit = 0; unit < vid.texarrayunits; ++unit) {
        GL_BindArrayBuffer(0);
        // Coordinate array 0 is attribute 2, since position and colour take the first two. The
        // stride of 8 bytes is two floats.
        gl_entry.glVertexAttribPointer(GLuint(unit + 2), 2, GL_FLOAT, GL_FALSE, 8, nullptr);
        gl_entry.glDisableVertexAttribArray(GLuint(unit + 2));
        CHECKGLERROR;
    }
}

// Sets the rasterizer's masks and functions to the same defaults as the GL paths, then points it
// at the window's own buffers.
static void GL_Backend_ResetSoftware()
{
    VXSOFTRAST_ColorMask(1, 1, 1, 1);
    VXSOFTRAST_BlendFunc(GL_ONE, GL_ZERO);
    VXSOFTRAST_CullFace(GL_FRONT);
    VXSOFTRAST_DepthFunc(GL_LEQUAL);
    VXSOFTRAST_DepthMask(1);
    VXSOFTRAST_PolygonOffset(0, 0);
    // Depth comes first, then four colour targets, of which only the first is used here.
    VXSOFTRAST_SetRenderTargets(vid.width, vid.height, vid.softdepthpixels, vid.softpixels, nullptr, nullptr,
                                nullptr);
    VXSOFTRAST_Viewport(0, 0, vid.width, vid.height);
}

// Writes the record first and then has the path's function set the device. The two must stay in
// step: code that skips a call because the record already holds the value would otherwise leave
// the device in another state.
void GL_Backend_ResetState()
{
    gl_matrices.modelmatrixchanged = true;   // the device's matrices are no longer ours
    gl_state.culledface = GL_FRONT;
    gl_state.cullenabled = 0;
    gl_state.blendsource = GL_ONE;
    gl_state.blenddest = GL_ZERO;
    gl_state.blendenabled = 0;
    gl_state.depthwrites = 1;
    // One bit for each colour channel: 15 is 1 + 2 + 4 + 8, matching the four ones given to the
    // device's colour mask.
    gl_state.colormask = 15;
    gl_state.depthtest = 1;
    gl_state.depthfunc = GL_LEQUAL;
    gl_state.polygonoffset[0] = gl_state.polygonoffset[1] = 0;
    gl_state.alphatest = 0;
    gl_state.alphafunc = GL_GREATER;
    gl_state.alpharef = 0.5f;
    gl_state.alphatocoverage = 0;
    for (float &c : gl_state.color)
        c = 1;
    gl_state.framebuffer = 0;
    switch (GL_PathGroup(vid.renderpath)) {
    case GL_PATH_FIXED: GL_Backend_ResetFixedFunction(); break;
    case GL_PATH_GLSL: GL_Backend_ResetGLSL(); break;
    case GL_PATH_SOFT: GL_Backend_ResetSoftware(); break;
    // With no renderer the record still gets its defaults, and no device is called.
    case GL_PATH_NONE: break;
    }
}

// Needs vid filled in for the current path. The flags start at zero, so the software path and a
// run without a renderer end up with no buffer objects.
void R_Mesh_SetUseVBO()
{
    const int vbo = gl_vbo.integer;
    int flags[4] = {};                     // static vertex, static index, dynamic vertex, dynamic index
    if (vid.renderpath == RP_GLES2) {
        // On GLES2 any value of gl_vbo other than 0 turns on both static kinds, so the finer
        // choice between 1, 2 and 3 is lost here.
        flags[0] = flags[1] = vbo != 0;
        flags[2] = gl_vbo_dynamicvertex.integer != 0;
        flags[3] = gl_vbo_dynamicindex.integer != 0;
    } else if (GL_PathIsGL(vid.renderpath)) {
        flags[0] = vbo != 0;
        // Values 1 and 3 set the same flags here; value 2 gives static vertices a buffer but not
        // their indices.
        flags[1] = vbo == 1 || vbo == 3;
        flags[2] = vbo != 0 && gl_vbo_dynamicvertex.integer != 0;
        flags[3] = vbo != 0 && gl_vbo_dynamicindex.integer != 0;
    }
    // Comes last so that it overrides whatever the variables asked for.
    if (!vid.support.arb_vertex_buffer_object)
        flags[0] = flags[1] = flags[2] = flags[3] = 0;
    gl_state.usevbo_staticvertex = flags[0];
    gl_state.usevbo_staticindex = flags[1];
    gl_state.usevbo_dynamicvertex = flags[2];
    gl_state.usevbo_dynamicindex = flags[3];
}

// Stops the program when a backend call arrives before gl_backend_start or after
// gl_backend_shutdown, when the record is cleared.
void GL_Backend_CheckActive()
{
    if (!gl_state.active)
        System_Error("GL backend function called when backend is not active");
}

void R_Mesh_Start()
{
    GL_Backend_CheckActive();
    // Framebuffer 0 without textures, so a frame does not start in a target left over from earlier
    // drawing.
    R_Mesh_SetRenderTargets(0, nullptr, nullptr, nullptr, nullptr, nullptr);
    // Read again on each call, so a change of the gl_vbo variables works without a restart.
    R_Mesh_SetUseVBO();
    if (gl_printcheckerror.integer && !gl_paranoid.integer) {
        Con_Printf("WARNING: gl_printcheckerror is on but gl_paranoid is off, turning it on...\n");
        // Changes the user's setting itself, so the warning is not repeated on the next frame
        // unless the variable is turned off again.
        Cvar_SetValueQuick(&gl_paranoid, 1);
    }
}

// Drops the render textures at the end, so that none stays bound as a target after the frame.
void R_Mesh_Finish()
{
    R_Mesh_SetRenderTargets(0, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Waits until the drawing issued so far is complete, which can stall the caller; without a
// renderer it returns at once.
void GL_Finish()
{
    switch (GL_PathGroup(vid.renderpath)) {
    case GL_PATH_FIXED:
    case GL_PATH_GLSL:
        gl_entry.glFinish();
        break;
    case GL_PATH_SOFT:
        VXSOFTRAST_Finish();
        break;
    case GL_PATH_NONE:
        break;
    }
}
