// gl_backend_raster.cpp - raster state setters by render path.
#include "gfx/gl_backend_raster.h"

#include "gfx/gl_backend.h"
#include "gfx/gl_entry.h"
#include "softrast/vxsoftrast.h"

// Passes per-fragment render state to OpenGL or to the software rasteriser, chosen by the path
// group of vid.renderpath at the moment of the call. Most setters compare the request with its
// copy in gl_state, store the new value and then forward it, so a repeated request costs no device
// call; the scissor rectangle, blend equation, stencil and clear calls have no such copy. With no
// path selected the cached setters leave even the cache untouched. gl_mirrorstate ties the culling
// setters together: GL_CullFace swaps faces by it, and GL_SetMirrorState converts the face already
// in force.
constinit int gl_mirrorstate = 0;

static gl_pathgroup_t GL_Group()
{
    return GL_PathGroup(vid.renderpath);
}

// Sends the switch without consulting a cache, so a caller that has a gl_state field must update
// it itself. Any nonzero state enables.
static void GL_SetCapability(GLenum capability, int state)
{
    if (state)
        gl_entry.glEnable(capability);
    else
        gl_entry.glDisable(capability);
    CHECKGLERROR;
}

// The cached on/off capabilities: the field, the device capability, and the
// rasteriser's setter (null where the software path keeps only the cache).
static void GL_Toggle(int *cached, int state, GLenum capability, void (*soft)(int))
{
    const gl_pathgroup_t group = GL_Group();
    // The path test comes before the store: a value cached while nothing could receive it would
    // make a later, real request look redundant.
    if (group == GL_PATH_NONE || *cached == state)
        return;
    *cached = state;
    if (GL_GroupIsGL(group))
        GL_SetCapability(capability, state);
    else if (soft)
        soft(state);
}

void GL_BlendFunc(int blendfunc1, int blendfunc2)
{
    const gl_pathgroup_t group = GL_Group();
    // The two factors are cached as a pair, so a change in either one resends both.
    if (group == GL_PATH_NONE || (gl_state.blendsource == blendfunc1 && gl_state.blenddest == blendfunc2))
        return;
    gl_state.blendsource = blendfunc1;
    gl_state.blenddest = blendfunc2;
    if (group == GL_PATH_SOFT) {
        VXSOFTRAST_BlendFunc(blendfunc1, blendfunc2);
        return;
    }
    // GL_ONE with GL_ZERO just replaces the target, so blending is switched off for that pair. Any
    // other pair, such as GL_SRC_ALPHA with GL_ONE, needs it on.
    const int blendenabled = !(blendfunc1 == GL_ONE && blendfunc2 == GL_ZERO);
    // The separate form keeps the target's alpha out of blending.
    if (gl_entry.glBlendFuncSeparate)
        gl_entry.glBlendFuncSeparate(GLenum(blendfunc1), GLenum(blendfunc2), GL_ZERO, GL_ONE);
    else
        gl_entry.glBlendFunc(GLenum(blendfunc1), GLenum(blendfunc2));
    CHECKGLERROR;
    // Tracked apart from the factors, so going from one blending pair to another sends no second
    // glEnable. The software path has returned by now and does not maintain this field.
    if (gl_state.blendenabled != blendenabled) {
        gl_state.blendenabled = blendenabled;
        GL_SetCapability(GL_BLEND, blendenabled);
    }
}

void GL_DepthMask(int state)
{
    const gl_pathgroup_t group = GL_Group();
    // Narrowed before the comparison, so that the cached, compared and sent values are the same
    // byte; only the low eight bits of state count.
    const auto byte = static_cast<unsigned char>(state);
    if (group == GL_PATH_NONE || gl_state.depthwrites == byte)
        return;
    gl_state.depthwrites = byte;
    if (group == GL_PATH_SOFT) {
        VXSOFTRAST_DepthMask(byte);
        return;
    }
    gl_entry.glDepthMask(byte);
    CHECKGLERROR;
}

void GL_DepthTest(int state)
{
    GL_Toggle(&gl_state.depthtest, state, GL_DEPTH_TEST, VXSOFTRAST_DepthTest);
}

void GL_DepthFunc(int state)
{
    const gl_pathgroup_t group = GL_Group();
    if (group == GL_PATH_NONE || gl_state.depthfunc == state)
        return;
    gl_state.depthfunc = state;
    if (group == GL_PATH_SOFT) {
        VXSOFTRAST_DepthFunc(state);
        return;
    }
    gl_entry.glDepthFunc(GLenum(state));
    CHECKGLERROR;
}

void GL_DepthRange(float nearfrac, float farfrac)
{
    const gl_pathgroup_t group = GL_Group();
    // Both ends must match exactly for the call to be dropped. They are stored together because
    // the device takes them in one call.
    if (group == GL_PATH_NONE || (gl_state.depthrange[0] == nearfrac && gl_state.depthrange[1] == farfrac))
        return;
    gl_state.depthrange[0] = nearfrac;
    gl_state.depthrange[1] = farfrac;
    if (group == GL_PATH_SOFT)
        VXSOFTRAST_DepthRange(nearfrac, farfrac);
    else
        gl_entry.glDepthRange(nearfrac, farfrac);
}

void GL_PolygonOffset(float planeoffset, float depthoffset)
{
    const gl_pathgroup_t group = GL_Group();
    if (group == GL_PATH_NONE ||
        (gl_state.polygonoffset[0] == planeoffset && gl_state.polygonoffset[1] == depthoffset))
        return;
    gl_state.polygonoffset[0] = planeoffset;
    gl_state.polygonoffset[1] = depthoffset;
    if (group == GL_PATH_SOFT)
        VXSOFTRAST_PolygonOffset(planeoffset, depthoffset);
    else
        gl_entry.glPolygonOffset(planeoffset, depthoffset);
}

// Swaps front and back and passes other values, such as 0 for no culling, through unchanged.
// Applying it twice gives the first face back, which GL_SetMirrorState relies on when mirroring
// ends.
static int GL_MirroredFace(int face)
{
    return face == GL_FRONT ? GL_BACK : face == GL_BACK ? GL_FRONT : face;
}

void GL_CullFace(int face)
{
    const gl_pathgroup_t group = GL_Group();
    if (group == GL_PATH_NONE)
        return;
    // Swapped before any comparison, so gl_state.culledface holds the face the device really
    // culls, not the one the caller named.
    if (gl_mirrorstate)
        face = GL_MirroredFace(face);
    // The rasteriser takes face and on/off state as one value, so here 0 is stored in culledface
    // too, unlike on the GL paths below.
    if (group == GL_PATH_SOFT) {
        if (gl_state.culledface == face)
            return;
        gl_state.culledface = face;
        gl_state.cullenabled = face != 0;
        VXSOFTRAST_CullFace(face);
        return;
    }
    // Switching culling off keeps culledface, since the device keeps its face as well. GL_BACK,
    // then 0, then GL_BACK again therefore ends with a glEnable and no second glCullFace.
    if (!face) {
        if (gl_state.cullenabled) {
            gl_state.cullenabled = 0;
            GL_SetCapability(GL_CULL_FACE, 0);
        }
        return;
    }
    if (!gl_state.cullenabled) {
        gl_state.cullenabled = 1;
        GL_SetCapability(GL_CULL_FACE, 1);
    }
    if (gl_state.culledface != face) {
        gl_state.culledface = face;
        gl_entry.glCullFace(GLenum(face));
        CHECKGLERROR;
    }
}

// Converts the face in force when mirroring starts or ends. With GL_BACK cached, state 1 turns it
// into GL_FRONT; a later GL_CullFace(GL_BACK) also maps to GL_FRONT and finds nothing to send.
// Callers should pass 0 or 1, because two different nonzero values count as a change and swap the
// face again.
void GL_SetMirrorState(int state)
{
    const gl_pathgroup_t group = GL_Group();
    if (group == GL_PATH_NONE || gl_mirrorstate == state)
        return;
    gl_mirrorstate = state;
    // With no single face stored there is nothing to swap; the new mirror state is already
    // recorded for the next GL_CullFace.
    if (gl_state.culledface != GL_FRONT && gl_state.culledface != GL_BACK)
        return;
    gl_state.culledface = GL_MirroredFace(gl_state.culledface);
    if (GL_GroupIsGL(group)) {
        gl_entry.glCullFace(GLenum(gl_state.culledface));
        CHECKGLERROR;
    } else if (group == GL_PATH_SOFT) {
        VXSOFTRAST_CullFace(gl_state.culledface);
    }
}

void GL_AlphaTest(int state)
{
    if (gl_state.alphatest == state || GL_Group() == GL_PATH_NONE)
        return;
    gl_state.alphatest = state;
    // Alpha test is a fixed-function capability, so on the GLSL and software paths only the cached
    // value changes here.
    if (GL_Group() == GL_PATH_FIXED)
        GL_SetCapability(GL_ALPHA_TEST, state);
}

void GL_AlphaToCoverage(int state)
{
    if (gl_state.alphatocoverage == state || GL_Group() == GL_PATH_NONE)
        return;
    gl_state.alphatocoverage = state;
    // The one path on which the capability is sent; elsewhere the request is only remembered.
    if (vid.renderpath == RP_GL20)
        GL_SetCapability(GL_SAMPLE_ALPHA_TO_COVERAGE, state);
}

void GL_ColorMask(int r, int g, int b, int a)
{
    const gl_pathgroup_t group = GL_Group();
    // Packs the four flags into one comparable number, red in bit 0 up to alpha in bit 3. Writing
    // colour but not alpha (1, 1, 1, 0) gives 7, and all four give 15.
    const int mask = (r != 0) | (g != 0) << 1 | (b != 0) << 2 | (a != 0) << 3;
    if (group == GL_PATH_NONE || gl_state.colormask == mask)
        return;
    gl_state.colormask = mask;
    if (group == GL_PATH_SOFT) {
        VXSOFTRAST_ColorMask(r, g, b, a);
        return;
    }
    gl_entry.glColorMask(GLboolean(r & 0xff), GLboolean(g & 0xff), GLboolean(b & 0xff), GLboolean(a & 0xff));
    CHECKGLERROR;
}

void GL_Color(float cr, float cg, float cb, float ca)
{
    const gl_pathgroup_t group = GL_Group();
    if (group == GL_PATH_NONE)
        return;
    float *c = gl_state.color;
    // While a colour array is enabled the cached colour is not relied on, because OpenGL leaves
    // the current colour undefined after drawing from an array. The value is then sent even if it
    // looks unchanged.
    if (!gl_state.colorarrayenabled && c[0] == cr && c[1] == cg && c[2] == cb && c[3] == ca)
        return;
    c[0] = cr;
    c[1] = cg;
    c[2] = cb;
    c[3] = ca;
    if (group == GL_PATH_SOFT) {
        VXSOFTRAST_Color4f(cr, cg, cb, ca);
        return;
    }
    // Fixed function has a current colour of its own; the GLSL path feeds the constant through
    // generic vertex attribute 1 instead.
    if (group == GL_PATH_FIXED)
        gl_entry.glColor4f(cr, cg, cb, ca);
    else
        gl_entry.glVertexAttrib4f(1, cr, cg, cb, ca);
    CHECKGLERROR;
}

void GL_Scissor(int x, int y, int width, int height)
{
    const gl_pathgroup_t group = GL_Group();
    if (GL_GroupIsGL(group)) {
        gl_entry.glScissor(x, y, width, height);
        CHECKGLERROR;
    } else if (group == GL_PATH_SOFT) {
        VXSOFTRAST_Scissor(float(x), float(y), float(width), float(height));
    }
}

void GL_ScissorTest(int state)
{
    GL_Toggle(&gl_state.scissortest, state, GL_SCISSOR_TEST, VXSOFTRAST_ScissorTest);
}

// Subtracting takes the weighted source away from the weighted target: a target of 0.8 and a
// source of 0.3 leave 0.5. The equation persists, so a caller that turns it on must turn it off
// again.
void GL_BlendEquationSubtract(bool subtract)
{
    const gl_pathgroup_t group = GL_Group();
    if (GL_GroupIsGL(group))
        gl_entry.glBlendEquation(subtract ? GL_FUNC_REVERSE_SUBTRACT : GL_FUNC_ADD);
    else if (group == GL_PATH_SOFT)
        VXSOFTRAST_BlendSubtract(subtract ? 1 : 0);
}

// Writes to the face that is currently active when two-sided stencil is in use, so the caller
// selects the face first.
static void R_SetStencilFace(int writemask, int fail, int zfail, int zpass, int compare, int reference, int mask)
{
    gl_entry.glStencilMask(GLuint(writemask));
    gl_entry.glStencilOp(GLenum(fail), GLenum(zfail), GLenum(zpass));
    gl_entry.glStencilFunc(GLenum(compare), reference, GLuint(mask));
    CHECKGLERROR;
}

// Gives both faces the same stencil state. Only the GL paths act on it, and the mask, operations
// and function are sent even when enable is false.
void R_SetStencil(bool enable, int writemask, int fail, int zfail, int zpass, int compare, int comparereference,
                  int comparemask)
{
    if (!GL_GroupIsGL(GL_Group()))
        return;
    GL_SetCapability(GL_STENCIL_TEST, enable);
    if (vid.support.ext_stencil_two_side) {
        GL_SetCapability(GL_STENCIL_TEST_TWO_SIDE_EXT, 0);
        // Two-sided stencil leaves the back face active, and stencil calls
        // reach the active face even with two sides off.
        gl_entry.glActiveStencilFaceEXT(GL_FRONT);
    }
    R_SetStencilFace(writemask, fail, zfail, zpass, compare, comparereference, comparemask);
}

void R_SetStencilSeparate(bool enable, int writemask, int frontfail, int frontzfail, int frontzpass, int backfail,
                          int backzfail, int backzpass, int frontcompare, int backcompare, int comparereference,
                          int comparemask)
{
    if (!GL_GroupIsGL(GL_Group()))
        return;
    GL_SetCapability(GL_STENCIL_TEST, enable);
    if (vid.support.ati_separate_stencil) {
        // One write mask serves both faces; only the operations and comparisons are given per
        // face.
        gl_entry.glStencilMask(GLuint(writemask));
        gl_entry.glStencilOpSeparate(GL_FRONT, GLenum(frontfail), GLenum(frontzfail), GLenum(frontzpass));
        gl_entry.glStencilOpSeparate(GL_BACK, GLenum(backfail), GLenum(backzfail), GLenum(backzpass));
        gl_entry.glStencilFuncSeparate(GL_FRONT, GLenum(frontcompare), comparereference, GLuint(comparemask));
        gl_entry.glStencilFuncSeparate(GL_BACK, GLenum(backcompare), comparereference, GLuint(comparemask));
        CHECKGLERROR;
    } else if (vid.support.ext_stencil_two_side) {
        // The extension has no per-face calls, so each face is made active in turn and given the
        // ordinary ones. The back face is still active on return, which R_SetStencil undoes.
        GL_SetCapability(GL_STENCIL_TEST_TWO_SIDE_EXT, 1);
        gl_entry.glActiveStencilFaceEXT(GL_FRONT);
        R_SetStencilFace(writemask, frontfail, frontzfail, frontzpass, frontcompare, comparereference, comparemask);
        gl_entry.glActiveStencilFaceEXT(GL_BACK);
        R_SetStencilFace(writemask, backfail, backzfail, backzpass, backcompare, comparereference, comparemask);
    }
}

void GL_Clear(int mask, const float *colorvalue, float depthvalue, int stencilvalue)
{
    static constexpr float opaqueblack[4] = {0, 0, 0, 1};
    const float *color = colorvalue ? colorvalue : opaqueblack;
    // Only a 32-bit mode asks for a stencil buffer.
    if (vid.bitsperpixel < 32) {
        // Takes out only the stencil bit: a mask of 0x4500 (colour, depth and stencil) becomes
        // 0x4100.
        mask &= ~GL_STENCIL_BUFFER_BIT;
        stencilvalue = 0;
    }
    const gl_pathgroup_t group = GL_Group();
    if (GL_GroupIsGL(group)) {
        // Clear values are set only for the buffers being cleared. In OpenGL glClear itself obeys
        // the colour mask, depth mask and scissor, so a depth clear after GL_DepthMask(0) changes
        // nothing.
        if (mask & GL_COLOR_BUFFER_BIT)
            gl_entry.glClearColor(color[0], color[1], color[2], color[3]);
        if (mask & GL_DEPTH_BUFFER_BIT)
            gl_entry.glClearDepth(depthvalue);
        if (mask & GL_STENCIL_BUFFER_BIT)
            gl_entry.glClearStencil(stencilvalue);
        gl_entry.glClear(GLbitfield(mask));
        CHECKGLERROR;
    } else if (group == GL_PATH_SOFT) {
        // The rasteriser gets one call for each buffer, and a stencil bit is ignored here.
        if (mask & GL_COLOR_BUFFER_BIT)
            VXSOFTRAST_ClearColor(color[0], color[1], color[2], color[3]);
        if (mask & GL_DEPTH_BUFFER_BIT)
            VXSOFTRAST_ClearDepth(depthvalue);
    }
}
