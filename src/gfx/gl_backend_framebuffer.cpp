// gl_backend_framebuffer.cpp - framebuffer objects, copies and read-backs.
#include "gfx/gl_backend_framebuffer.h"

#include "core/console.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_targets.h"
#include "gfx/gl_backend_texunits.h"
#include "gfx/gl_entry.h"
#include "gfx/gl_textures.h"
#include "softrast/vxsoftrast.h"

// Builds framebuffer objects from depth and colour textures or render buffers, destroys them, and
// copies or reads pixels of the current target. Creation binds the new object first, attaches
// depth, then the colours, then sets the draw and read buffers, and asks the driver whether the
// set is complete. The helpers all act on whatever framebuffer is bound, so that order matters.
// gl_state.framebuffer mirrors the GL binding and is reset when the bound object is deleted. The
// software path needs no object, and its copies and reads go to the rasteriser instead.
static void R_Mesh_AttachDepth(const rtexture_t *depth)
{
    // The EXT form never attaches stencil.
    const bool stencil = depth->isdepthstencil && vid.support.arb_framebuffer_object;
    if (depth->texnum) {
        gl_entry.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, depth->target, depth->texnum, 0);
        if (stencil)
            gl_entry.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_STENCIL_ATTACHMENT, depth->target, depth->texnum, 0);
    }
    if (depth->renderbuffer) {
        gl_entry.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth->renderbuffer);
        if (stencil)
            gl_entry.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_STENCIL_ATTACHMENT, GL_RENDERBUFFER,
                                               depth->renderbuffer);
    }
    CHECKGLERROR;
}

// Slot i goes to colour attachment i and null slots are skipped, so a gap stays a gap. Render
// buffers are attached in the second loop and would replace a texture on the same slot.
static void R_Mesh_AttachColors(rtexture_t *const colors[4])
{
    for (GLenum i = 0; i < 4; ++i)
        if (colors[i] && colors[i]->texnum)
            gl_entry.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0 + i, colors[i]->target,
                                            colors[i]->texnum, 0);
    for (GLenum i = 0; i < 4; ++i)
        if (colors[i] && colors[i]->renderbuffer)
            gl_entry.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0 + i, GL_RENDERBUFFER,
                                               colors[i]->renderbuffer);
    CHECKGLERROR;
}

// Draws into as many attachments as the highest colour texture given.
static void R_Mesh_SetDrawBuffers(rtexture_t *const colors[4])
{
    static const GLenum attachments[4] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2,
                                          GL_COLOR_ATTACHMENT3};
    // Searches from the highest slot down: with slots 0 and 2 given, count stops at 3 and
    // attachments 0 to 2 are enabled.
    for (int count = 4; count >= 2; --count)
        if (colors[count - 1] && gl_entry.glDrawBuffers) {
            gl_entry.glDrawBuffers(count, attachments);
            // With several colours no attachment is chosen for reading, so a copy or read-back
            // from this framebuffer has no colour source until a read buffer is set.
            gl_entry.glReadBuffer(GL_NONE);
            CHECKGLERROR;
            return;
        }
    if (!gl_entry.glDrawBuffer)
        return;
    // A depth-only framebuffer must name no colour buffer, since older GL rules report it
    // incomplete when the draw buffer has no image behind it.
    const GLenum buffer = colors[0] ? GL_COLOR_ATTACHMENT0 : GL_NONE;
    gl_entry.glDrawBuffer(buffer);
    gl_entry.glReadBuffer(buffer);
    CHECKGLERROR;
}

int R_Mesh_CreateFramebufferObject(rtexture_t *depthtexture, rtexture_t *colortexture, rtexture_t *colortexture2,
                                   rtexture_t *colortexture3, rtexture_t *colortexture4)
{
    const gl_pathgroup_t group = GL_PathGroup(vid.renderpath);
    // No object exists on this path; 1 merely tells the caller that it succeeded, as 0 means
    // failure.
    if (group == GL_PATH_SOFT)
        return 1;
    if (!GL_GroupIsGL(group) || !(vid.support.arb_framebuffer_object || vid.support.ext_framebuffer_object))
        return 0;
    GLuint fbo = 0;
    gl_entry.glGenFramebuffers(1, &fbo);
    CHECKGLERROR;
    R_Mesh_SetRenderTargets(int(fbo), nullptr, nullptr, nullptr, nullptr, nullptr);
    rtexture_t *const colors[4] = {colortexture, colortexture2, colortexture3, colortexture4};
    if (depthtexture)
        R_Mesh_AttachDepth(depthtexture);
    R_Mesh_AttachColors(colors);
    R_Mesh_SetDrawBuffers(colors);
    const GLenum status = gl_entry.glCheckFramebufferStatus(GL_FRAMEBUFFER);
    CHECKGLERROR;
    if (status == GL_FRAMEBUFFER_COMPLETE)
        return int(fbo);
    Con_Printf("R_Mesh_CreateFramebufferObject: glCheckFramebufferStatus returned %i\n", int(status));
    gl_state.framebuffer = 0;
    gl_entry.glDeleteFramebuffers(1, &fbo);
    CHECKGLERROR;
    return 0;
}

void R_Mesh_DestroyFramebufferObject(int fbo)
{
    // This test also keeps the software path's placeholder 1 from being deleted as a GL name.
    if (!GL_PathIsGL(vid.renderpath) || !fbo)
        return;
    // Deleting the bound framebuffer makes the window current in GL.
    if (gl_state.framebuffer == fbo)
        gl_state.framebuffer = 0;
    const GLuint name = GLuint(fbo);
    gl_entry.glDeleteFramebuffers(1, &name);
    CHECKGLERROR;
}

void R_Mesh_CopyToTexture(rtexture_t *tex, int tx, int ty, int sx, int sy, int sw, int sh)
{
    switch (GL_PathGroup(vid.renderpath)) {
    case GL_PATH_FIXED:
    case GL_PATH_GLSL:
        R_Mesh_TexBind(0, tex);
        // The copy writes to the texture bound on the active unit, so unit 0 must be active by
        // then.
        GL_SelectTextureUnit(0);
        gl_entry.glCopyTexSubImage2D(GL_TEXTURE_2D, 0, tx, ty, sx, sy, sw, sh);
        CHECKGLERROR;
        break;
    case GL_PATH_SOFT: VXSOFTRAST_CopyRectangleToTexture(int(tex->texnum), 0, tx, ty, sx, sy, sw, sh); break;
    case GL_PATH_NONE: break;
    }
}

void GL_ReadPixelsBGRA(int x, int y, int width, int height, unsigned char *outpixels)
{
    switch (GL_PathGroup(vid.renderpath)) {
    case GL_PATH_FIXED:
    case GL_PATH_GLSL:
        // Each pixel takes 4 bytes, so outpixels must hold width * height * 4: 640 x 480 needs
        // 1228800.
        gl_entry.glReadPixels(x, y, width, height, GL_BGRA, GL_UNSIGNED_BYTE, outpixels);
        CHECKGLERROR;
        break;
    case GL_PATH_SOFT: VXSOFTRAST_GetPixelsBGRA(x, y, width, height, outpixels); break;
    case GL_PATH_NONE: break;
    }
}
