// gl_backend_targets.cpp - switching the render target.
#include "gfx/gl_backend_targets.h"

#include "gfx/gl_backend.h"
#include "gfx/gl_backend_texunits.h"
#include "gfx/gl_entry.h"
#include "gfx/gl_textures.h"
#include "softrast/vxsoftrast.h"

// Redirects drawing to a framebuffer object, to software texture memory or back to the window.
// R_Mesh_SetRenderTargets first takes the target textures off the texture units through this
// helper, which passes null to R_Mesh_TexBind, and then switches by render path. OpenGL gets a
// framebuffer name, cached in gl_state.framebuffer, while the rasteriser gets sizes and raw pixel
// pointers on every call.
static void R_Mesh_UnbindTarget(const rtexture_t *texture)
{
    if (!texture)
        return;
    for (int unit = 0; unit < vid.teximageunits && unit < GL_MAXUNITS; ++unit)
        if (gl_state.units[unit].texture == texture)
            R_Mesh_TexBind(unit, nullptr);
}

static unsigned int *R_Mesh_SoftTargetPixels(const rtexture_t *texture)
{
    return texture ? VXSOFTRAST_Texture_GetPixelPointer(int(texture->texnum), 0) : nullptr;
}

static void R_Mesh_SetSoftwareTargets(int framebuffer, rtexture_t *depth, rtexture_t *const colors[4])
{
    if (!framebuffer) {
        VXSOFTRAST_SetRenderTargets(vid.width, vid.height, vid.softdepthpixels, vid.softpixels, nullptr, nullptr,
                                    nullptr);
        return;
    }
    // The first colour texture sets the size, or the depth texture when there is no colour, as for
    // a depth-only target. The other attachments are expected to match it.
    const rtexture_t *sized = colors[0] ? colors[0] : depth;
    const int handle = sized ? int(sized->texnum) : 0;
    VXSOFTRAST_SetRenderTargets(VXSOFTRAST_Texture_GetWidth(handle, 0), VXSOFTRAST_Texture_GetHeight(handle, 0),
                                R_Mesh_SoftTargetPixels(depth), R_Mesh_SoftTargetPixels(colors[0]),
                                R_Mesh_SoftTargetPixels(colors[1]), R_Mesh_SoftTargetPixels(colors[2]),
                                R_Mesh_SoftTargetPixels(colors[3]));
}

void R_Mesh_SetRenderTargets(int framebuffer, rtexture_t *depthtexture, rtexture_t *colortexture0,
                             rtexture_t *colortexture1, rtexture_t *colortexture2, rtexture_t *colortexture3)
{
    rtexture_t *const colors[4] = {colortexture0, colortexture1, colortexture2, colortexture3};
    for (const rtexture_t *texture : colors)
        R_Mesh_UnbindTarget(texture);
    R_Mesh_UnbindTarget(depthtexture);
    switch (GL_PathGroup(vid.renderpath)) {
    case GL_PATH_FIXED:
    case GL_PATH_GLSL:
        // Only the framebuffer name is compared; the texture arguments serve the unbinding above
        // and the software path.
        if (gl_state.framebuffer == framebuffer)
            return;
        gl_state.framebuffer = framebuffer;
        // The cache keeps 0 for the window, while the device gets defaultframebuffer.
        gl_entry.glBindFramebuffer(GL_FRAMEBUFFER, GLuint(framebuffer ? framebuffer : gl_state.defaultframebuffer));
        CHECKGLERROR;
        break;
    case GL_PATH_SOFT: R_Mesh_SetSoftwareTargets(framebuffer, depthtexture, colors); break;
    case GL_PATH_NONE: break;
    }
}
