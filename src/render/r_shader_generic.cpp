// r_shader_generic.cpp - the generic and depth/shadow shader set-ups.
#include "render/r_shader_generic.h"

#include "client/client.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_texunits.h"
#include "gfx/gl_backend_viewport.h"
#include "gfx/gl_entry.h"
#include "gfx/vid.h"
#include "gfx/vid_gamma.h"
#include "models/model_brush.h"
#include "render/gl_rmain.h"
#include "render/r_glsl.h"
#include "render/r_shadow_cvars.h"
#include "render/r_surfstate.h"
#include "softrast/vxsoftrast.h"

namespace {

// Turns a caller's request for simple drawing or a depth pass into the state each render path
// needs. The set-ups fold their arguments and the console variables into permutation bits, switch
// alpha-to-coverage off, then branch on vid.renderpath. The GLSL paths select a program first and
// bind through the units that program reports, while the fixed-function and software paths use
// units 0 and 1 directly. An unknown path gets no texture or shader set-up.
constexpr int R_SOFT_UNIFORM_CLIENTTIME = 30;

bool R_Shader_TrippyWanted(bool notrippy)
{
    return r_trippy.integer && !notrippy;
}

} // namespace

void R_Shader_SetSoftShader(std::uint32_t mode, std::uint64_t permutation)
{
    // The software renderer takes 32 permutation bits, so bits above the low 32 are dropped here.
    VXSOFTRAST_SetShader(int(mode), std::uint32_t(permutation), r_shadow_glossexact.integer);
    VXSOFTRAST_UniformMatrix4fv(VXSOFT_UNIFORM_MODELVIEWPROJECTIONMATRIX, 1, false,
                                gl_matrices.modelviewprojectionmatrix);
    VXSOFTRAST_UniformMatrix4fv(VXSOFT_UNIFORM_MODELVIEWMATRIX, 1, false, gl_matrices.modelviewmatrix);
    VXSOFTRAST_Uniform4f(R_SOFT_UNIFORM_CLIENTTIME, float(cl.time), 0, 0, 0);
}

void R_Shader_BindSampler(shader_sampler_t sampler, rtexture_t *texture)
{
    // The unit comes from the program selected last, so R_Shader_SelectPermutation has to run
    // first. A negative unit means the program does not use this sampler.
    if (r_glsl_permutation && r_glsl_permutation->tex[sampler] >= 0)
        R_Mesh_TexBind(r_glsl_permutation->tex[sampler], texture);
}

void R_Shader_BindSkeletalBlock()
{
    const surface_array_t<float> &bones = r_surface.batch_bone_transforms;
    // Each bone takes 48 bytes, twelve floats, so a batch of 10 bones binds 480 bytes starting at
    // its own offset in the shared buffer. GL requires that offset to be a multiple of the
    // driver's uniform buffer alignment.
    if (r_glsl_permutation && r_glsl_permutation->skeletal_block_binding >= 0 && bones.buffer)
        gl_entry.glBindBufferRange(GL_UNIFORM_BUFFER, GLuint(r_glsl_permutation->skeletal_block_binding),
                                   GLuint(bones.buffer->bufferobject), GLintptr(bones.offset),
                                   GLsizeiptr(r_surface.batch_bone_transform_count) * 48);
}

std::uint64_t R_SetupShader_GenericPermutation(const rtexture_t *first, const rtexture_t *second, int texturemode,
                                               bool usegamma, bool notrippy, bool suppresstexalpha)
{
    std::uint64_t permutation = SHADERPERMUTATION_VIEWTINT;
    if (R_Shader_TrippyWanted(notrippy))
        permutation |= SHADERPERMUTATION_TRIPPY;
    // The textures are only tested for presence. Two textures with GL_ADD give VIEWTINT, DIFFUSE,
    // SPECULAR and GLOW.
    if (first)
        permutation |= SHADERPERMUTATION_DIFFUSE;
    if (second)
        permutation |= SHADERPERMUTATION_SPECULAR;
    // The combine bit follows texturemode alone, even without a second texture: the untextured
    // set-up passes GL_MODULATE and so carries COLORMAPPING.
    if (texturemode == GL_MODULATE)
        permutation |= SHADERPERMUTATION_COLORMAPPING;
    else if (texturemode == GL_ADD)
        permutation |= SHADERPERMUTATION_GLOW;
    else if (texturemode == GL_DECAL)
        permutation |= SHADERPERMUTATION_VERTEXTEXTUREBLEND;
    // The ramps are left out when the 2D output is already sRGB, when no ramp texture exists, or
    // when the ramps would change nothing.
    if (usegamma && v_glslgamma_2d.integer && !vid.sRGB2D && r_texture_gammaramps && !vid_gamma_trivial)
        permutation |= SHADERPERMUTATION_GAMMARAMPS;
    // In the generic mode this bit carries the request to suppress texture alpha, whatever its
    // name says.
    if (suppresstexalpha)
        permutation |= SHADERPERMUTATION_REFLECTCUBE;
    return permutation;
}

void R_SetupShader_Generic(rtexture_t *first, rtexture_t *second, int texturemode, int colorscale, bool usegamma,
                           bool notrippy, bool suppresstexalpha)
{
    const std::uint64_t permutation =
        R_SetupShader_GenericPermutation(first, second, texturemode, usegamma, notrippy, suppresstexalpha);
    GL_AlphaToCoverage(false);
    switch (vid.renderpath) {
    case RP_GL11:
    case RP_GL13:
    case RP_GLES1:
        R_Mesh_TexBind(0, first);
        R_Mesh_TexCombine(0, GL_MODULATE, GL_MODULATE, 1, 1);
        R_Mesh_TexMatrix(0, nullptr);
        // With one unit in use, second, texturemode and colorscale have no effect on this path.
        if (vid.renderpath == RP_GL11)
            break;
        // Unit 1 is handed second even when it is null, but its combine mode and matrix are set
        // only for a real texture.
        R_Mesh_TexBind(1, second);
        if (second) {
            R_Mesh_TexCombine(1, texturemode, texturemode, colorscale, 1);
            R_Mesh_TexMatrix(1, nullptr);
        }
        break;
    case RP_GL20:
    case RP_GLES2:
        // Selection precedes the binds, which look up their units in the selected program. The
        // ramps are offered regardless of the permutation, as a program without that sampler skips
        // them.
        R_Shader_SelectPermutation(SHADERMODE_GENERIC, permutation);
        R_Shader_BindSampler(SHADERSAMPLER_FIRST, first);
        R_Shader_BindSampler(SHADERSAMPLER_SECOND, second);
        R_Shader_BindSampler(SHADERSAMPLER_GAMMARAMPS, r_texture_gammaramps);
        break;
    case RP_SOFT:
        R_Shader_SetSoftShader(SHADERMODE_GENERIC, permutation);
        R_Mesh_TexBind(0, first);
        R_Mesh_TexBind(1, second);
        break;
    default:
        break;
    }
}

void R_SetupShader_GenericUntextured(bool usegamma, bool notrippy)
{
    R_SetupShader_Generic(nullptr, nullptr, GL_MODULATE, 1, usegamma, notrippy, false);
}

void R_SetupShader_DepthOrShadow(bool notrippy, bool depthrgb, bool skeletal)
{
    std::uint64_t permutation = 0;
    if (R_Shader_TrippyWanted(notrippy))
        permutation |= SHADERPERMUTATION_TRIPPY;
    if (depthrgb)
        permutation |= SHADERPERMUTATION_DEPTHRGB;
    if (skeletal)
        permutation |= SHADERPERMUTATION_SKELETAL;
    GL_AlphaToCoverage(false);
    switch (vid.renderpath) {
    case RP_GL11:
        R_Mesh_TexBind(0, nullptr);
        break;
    case RP_GL13:
    case RP_GLES1:
        R_Mesh_TexBind(0, nullptr);
        R_Mesh_TexBind(1, nullptr);
        break;
    case RP_GL20:
    case RP_GLES2:
        R_Shader_SelectPermutation(SHADERMODE_DEPTH_OR_SHADOW, permutation);
        // This is called even when skeletal is false; a program without the bone block ignores it.
        R_Shader_BindSkeletalBlock();
        break;
    case RP_SOFT:
        R_Shader_SetSoftShader(SHADERMODE_DEPTH_OR_SHADOW, permutation);
        break;
    default:
        break;
    }
}
