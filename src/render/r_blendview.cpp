// r_blendview.cpp - motion and damage blur, bloom and the post-processing
// composite of the screen targets, and the plain view blend without them.
#include "render/r_blendview.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "client/client.h"
#include "core/cvar.h"
#include "gfx/draw.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_framebuffer.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_targets.h"
#include "gfx/gl_backend_texunits.h"
#include "gfx/gl_entry.h"
#include "gfx/vid.h"
#include "gfx/vid_gamma.h"
#include "models/model_brush.h"
#include "render/gl_rmain.h"
#include "render/r_glsl.h"
#include "render/r_screentargets.h"
#include "render/r_shader_generic.h"
#include "render/r_shadow_cvars.h"
#include "render/r_viewstate.h"
#include "screen/r_stereo.h"
#include "softrast/vxsoftrast.h"

namespace {

// Takes the finished view through a fixed chain and puts the result in the back buffer.
// R_BlendView decides the composite's options, lets the motion blur mix the previous ghost into
// the view, copies the view to r_fb.color_texture when it was drawn without a framebuffer, runs
// the bloom passes from that texture, and combines both images in one shader. The bloom passes
// share r_fb.bloom_index, which names the texture with the newest result and is flipped before
// each later pass draws. All passes draw the same unit quad and differ in texture coordinates,
// blend function and shader.
constexpr float R_BLENDVIEW_QUAD[12] = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
// Slot numbers that R_BlendView_SendSoft hands to VXSOFTRAST_Uniform4f; they have to agree with
// the software rasterizer's own numbering.
constexpr int R_SOFT_UNIFORM_PIXELSIZE = 53;
constexpr int R_SOFT_UNIFORM_SATURATION = 58;
// The user vectors take four slots in a row, 65 to 68, reached as this number plus i.
constexpr int R_SOFT_UNIFORM_USERVEC1 = 65;
constexpr int R_SOFT_UNIFORM_VIEWTINTCOLOR = 69;
constexpr int R_SOFT_UNIFORM_PIXELTOSCREENTEXCOORD = 94;
constexpr int R_SOFT_UNIFORM_BLOOMCOLORSUBTRACT = 103;

// The motion blur's memory between frames; GL_Main's restarts keep it.
float r_motionblur_speed = 0;              // smoothed speed
// View angles of the last frame that ran R_BlendView_MotionBlur, which is not always the last
// frame drawn.
float r_motionblur_oldangles[3] = {};

// Two triangles over four vertices from the shared quad indices. Vertices, shader and blend state
// must be set up by the caller first.
void R_BlendView_DrawQuad()
{
    R_Mesh_Draw(0, 4, 0, 2, reinterpret_cast<const int *>(quad_elements32.data()), nullptr, 0,
                quad_elements16.data(), nullptr, 0);
}

void R_BlendView_Count(r_counter_t counter, int width, int height)
{
    r_refdef.counters[counter] += width * height;
}

// Reads whatever render target is current, so the caller must have the view's target bound. The
// viewport's corner lands at 0, 0 of the texture.
void R_BlendView_CopyViewport(rtexture_t *texture)
{
    const r_viewport_t &vp = r_refdef.view.viewport;
    R_Mesh_CopyToTexture(texture, 0, 0, vp.x, vp.y, vp.width, vp.height);
    R_BlendView_Count(R_COUNTER_BLOOM_COPYPIXELS, vp.width, vp.height);
}

void R_BlendView_PlainBlend()
{
    const float *blend = r_refdef.screen_blend;
    // An alpha under one 8-bit step would not show, so the draw is skipped.
    if (blend[3] < 1.0f / 256)
        return;
    DrawQ_Finish();
    R_View_SetupState2D(0, nullptr, nullptr, 1, 1);
    GL_Color(blend[0], blend[1], blend[2], blend[3]);
    R_Mesh_PrepareVertices_Generic_Arrays(4, R_BLENDVIEW_QUAD, nullptr, nullptr);
    R_SetupShader_Generic(nullptr, nullptr, GL_MODULATE, 1, false, true, false);
    // Mixes by alpha: with 0.25 the screen keeps three quarters of the view and takes one quarter
    // of the blend colour.
    GL_BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    R_BlendView_DrawQuad();
}

// Maps low..high to 0..1. The divisor is at least 1, so equal or swapped limits cannot divide by
// zero: 600 between 400 and 800 gives 0.5.
float R_BlendView_Ramp(float value, float low, float high)
{
    return std::clamp((value - low) / std::max(1.0f, high - low), 0.0f, 1.0f);
}

double R_BlendView_AngleLength(const float *angles)
{
    return std::sqrt(double(angles[0]) * angles[0] + double(angles[1]) * angles[1] + double(angles[2]) * angles[2]);
}

// This frame's ghost opacity from speed, turning and damage, smoothed over
// time and jittered so that the blur does not band.
float R_BlendView_MotionBlurAlpha()
{
    const float *vel = cl.movement_velocity;
    const float speed = std::sqrt(vel[0] * vel[0] + vel[1] * vel[1] + vel[2] * vel[2]);
    const float v = R_BlendView_Ramp(speed, r_motionblur_velocityfactor_minspeed.value,
                                     r_motionblur_velocityfactor_maxspeed.value);
    // Measures the change in length of the angle vector, not the length of the change: (0, 90, 0)
    // to (0, 93, 0) gives 3, which enters the ramp below as 30.
    const double turn = std::fabs(R_BlendView_AngleLength(cl.viewangles) - R_BlendView_AngleLength(r_motionblur_oldangles));
    const float m = R_BlendView_Ramp(float(10 * turn), r_motionblur_mousefactor_minspeed.value,
                                     r_motionblur_mousefactor_maxspeed.value);
    const float dt = float(cl.time - cl.oldtime);
    // Share of the new sample in the running average: a 0.02 s frame with an averaging time of 0.1
    // gives 0.2. An averaging time of 0 ends at 1 for ordinary frame times, which means no
    // smoothing.
    const float l = std::clamp(dt / std::max(0.001f, r_motionblur_averaging.value), 0.0f, 1.0f);
    r_motionblur_speed = (1 - l) * r_motionblur_speed +
                         l * (v * r_motionblur_velocityfactor.value + m * r_motionblur_mousefactor.value);
    const float b0 = r_motionblur_minblur.value;
    // Dividing by the frame time makes the ghost stronger on short frames, so a trail fades at a
    // similar rate at different frame rates. With r_motionblur 1, b0 0.5, no speed and no damage
    // the sum is 0.00625: a frame of 0.0125 s gives 1 - exp(-0.5) = 0.39, one of 0.025 s gives
    // 0.22.
    float alpha = 1 - std::exp(-(r_damageblur.value * cl.damage_cshift_percent / 1600 +
                                 r_motionblur.value * ((1 - b0) * r_motionblur_speed + b0) / 80) /
                               std::max(0.0001f, dt));
    const float q = r_motionblur_randomize.value;
    const float u = float((double(std::rand()) + 0.5) / 2147483648.0);
    // Scales by a factor from 1 - q to 1 + q; q 0.1 gives 0.9 to 1.1.
    alpha *= 1 - q + 2 * q * u;
    // The upper limit comes after the jitter, so the jitter cannot push alpha past
    // r_motionblur_maxblur. The final max turns a negative result into no blur.
    alpha = std::min(alpha, r_motionblur_maxblur.value);
    return std::max(alpha, 0.0f);
}

// Draws the ghost over the view, then saves the mixture as the next ghost, so older frames live on
// with shrinking weight: at alpha 0.5 the previous frame counts half, the one before it a quarter.
// Needs r_fb.ghost_texture, which R_BlendView_BlurWanted checks.
void R_BlendView_MotionBlur(int framebuffer, rtexture_t *depthtexture, rtexture_t *colortexture)
{
    const float alpha = R_BlendView_MotionBlurAlpha();
    cl.motionbluralpha = alpha;
    DrawQ_Finish();
    R_View_SetupState2D(framebuffer, depthtexture, colortexture, 1, 1);
    // Until the first copy below has run, the ghost texture holds no frame to blend; that first
    // run only fills it.
    if (alpha > 0 && !r_refdef.capturing_envmap && r_fb.ghost_valid) {
        GL_BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        GL_Color(1, 1, 1, alpha);
        R_Mesh_PrepareVertices_Generic_Arrays(4, R_BLENDVIEW_QUAD, nullptr, r_fb.screen_texcoords);
        R_SetupShader_Generic(r_fb.ghost_texture, nullptr, GL_MODULATE, 1, false, true, true);
        R_BlendView_DrawQuad();
        R_BlendView_Count(R_COUNTER_BLOOM_DRAWPIXELS, r_refdef.view.viewport.width, r_refdef.view.viewport.height);
    }
    std::copy(cl.viewangles, cl.viewangles + 3, r_motionblur_oldangles);
    // Has to follow the draw, while the view's target is still bound, or the ghost would lose its
    // own history.
    R_BlendView_CopyViewport(r_fb.ghost_texture);
    r_fb.ghost_valid = 1;
}

// Makes bloom texture index (and its framebuffer, or the back buffer) the target.
void R_Bloom_Target(int index)
{
    R_Mesh_SetRenderTargets(r_fb.bloom_framebuffers[index], nullptr, r_fb.bloom_textures[index], nullptr, nullptr,
                            nullptr);
    R_SetViewport(&r_fb.bloom_viewport);
}

// Draws the bloom quad with the texture coordinates from source and, without
// a bloom framebuffer, copies the result into the current bloom texture.
void R_Bloom_Draw(const float *texcoords)
{
    // Draws and counts only. The copy is a separate call, R_Bloom_CopyIfNoFramebuffer, because a
    // blur pass adds up several draws before its result is complete.
    R_Mesh_PrepareVertices_Generic_Arrays(4, R_BLENDVIEW_QUAD, nullptr, texcoords);
    R_BlendView_DrawQuad();
    R_BlendView_Count(R_COUNTER_BLOOM_DRAWPIXELS, r_fb.bloom_width, r_fb.bloom_height);
}

void R_Bloom_CopyIfNoFramebuffer()
{
    // With a framebuffer the draws went straight into the texture. Without one they are in the
    // corner of the back buffer and must be copied before the next flip reads them.
    if (r_fb.bloom_framebuffers[r_fb.bloom_index])
        return;
    R_Mesh_CopyToTexture(r_fb.bloom_textures[r_fb.bloom_index], 0, 0, 0, 0, r_fb.bloom_width, r_fb.bloom_height);
    R_BlendView_Count(R_COUNTER_BLOOM_COPYPIXELS, r_fb.bloom_width, r_fb.bloom_height);
}

// Flips the pair: the latest result becomes the source, the other the target.
rtexture_t *R_Bloom_Flip()
{
    // The source is fetched before the index changes. With index 0, texture 0 is returned and
    // texture 1 becomes the target, so a pass does not sample the texture it draws into.
    rtexture_t *source = r_fb.bloom_textures[r_fb.bloom_index];
    r_fb.bloom_index ^= 1;
    R_Bloom_Target(r_fb.bloom_index);
    return source;
}

// Starts the chain: the view, scaled by r_bloom_colorscale, goes into bloom texture 0. The cull
// and depth state set here also serves the exponent and blur passes, which do not set it again.
void R_Bloom_BrightCopy()
{
    r_fb.bloom_index = 0;
    R_Bloom_Target(0);
    GL_CullFace(0);
    GL_DepthTest(0);
    GL_BlendFunc(GL_ONE, GL_ZERO);
    const float c = r_bloom_colorscale.value;
    GL_Color(c, c, c, 1);
    R_SetupShader_Generic(r_fb.color_texture, nullptr, GL_MODULATE, 1, false, true, true);
    R_Bloom_Draw(r_fb.screen_texcoords);
    R_Bloom_CopyIfNoFramebuffer();
}

// Raises the bloom image to a power of two per pass: with framebuffers each
// pass squares its source; without them the back buffer still holds the last
// result, which is multiplied with the source scaled down towards the exponent.
void R_Bloom_ColorExponent()
{
    const float e = std::min(r_bloom_colorexponent.value, 32.0f);
    if (e <= 1)
        return;
    // f is the power this pass reaches and previous the one already reached, so the loop stops at
    // the first power of two not below e. An exponent of 3 runs f = 2 and f = 4 and ends at the
    // fourth power.
    for (int f = 2, previous = 0; f <= 32 && (f == 2 || previous < e); previous = f, f *= 2) {
        rtexture_t *source = R_Bloom_Flip();
        if (r_fb.bloom_framebuffers[r_fb.bloom_index]) {
            if (f == 2)
                GL_Clear(GL_COLOR_BUFFER_BIT, nullptr, 1, 128);
            // Source times itself, with the target's old content ignored: 0.5 becomes 0.25, then
            // 0.0625 in the next pass.
            GL_BlendFunc(GL_SRC_COLOR, GL_ZERO);
            GL_Color(1, 1, 1, 1);
        } else {
            const float k = std::clamp(r_bloom_colorexponent.value / f, 0.0f, 1.0f);
            // Both blend terms are source times destination, so the result is 2 * k * source *
            // destination. With exponent 3, a value of 0.5 becomes 2 * 1 * 0.25 = 0.5 at f = 2,
            // then 2 * 0.75 * 0.25 = 0.375 at f = 4.
            GL_BlendFunc(GL_DST_COLOR, GL_SRC_COLOR);
            GL_Color(k, k, k, 1);
        }
        R_SetupShader_Generic(source, nullptr, GL_MODULATE, 1, false, true, false);
        R_Bloom_Draw(r_fb.bloom_texcoords);
        R_Bloom_CopyIfNoFramebuffer();
    }
}

// One direction of the separable blur: 2 r + 1 taps added up.
void R_Bloom_BlurPass(int axis, int r, float b)
{
    rtexture_t *source = R_Bloom_Flip();
    GL_BlendFunc(GL_ONE, GL_ZERO);
    R_SetupShader_Generic(source, nullptr, GL_MODULATE, 1, false, true, false);
    // Axis 0 moves the odd entries, the t coordinates, by one texel of height; axis 1 moves the
    // even ones, s, by one texel of width.
    const float step = axis == 0 ? 1.0f / r_fb.bloom_texture_height : 1.0f / r_fb.bloom_texture_width;
    for (int x = -r; x <= r; ++x) {
        for (int k = 0; k < 8; ++k)
            r_fb.offset_texcoords[k] = r_fb.bloom_texcoords[k] + ((k & 1) == (axis == 0 ? 1 : 0) ? x * step : 0);
        // Weights fall off as a parabola: r = 2 gives 0, 0.75, 1, 0.75, 0 times b. With r = 0 the
        // single tap takes b itself, which avoids dividing by zero.
        const float w = r >= 1 ? b * (1 - float(x * x) / float(r * r)) : b;
        GL_Color(w, w, w, 1);
        R_Bloom_Draw(r_fb.offset_texcoords);
        // The first tap replaced the target's old content; the taps after it add to it.
        GL_BlendFunc(GL_ONE, GL_ONE);
    }
    R_Bloom_CopyIfNoFramebuffer();
}

void R_Bloom_Blur()
{
    // Scales the radius with the bloom width so the blur covers a similar share of the picture:
    // width 640 and r_bloom_blur 4 give 8.
    const int r = r_fb.bloom_width * r_bloom_blur.integer / 320;
    // Two passes multiply their gains, so each takes the square root of the wanted brightening.
    float b = std::sqrt(r_bloom_brighten.value);
    if (r >= 1)
        b *= float((3 * r) / (2 * r - 1));
    b /= float(2 * r + 1);
    R_Bloom_BlurPass(0, r, b);
    R_Bloom_BlurPass(1, r, b);
}

void R_Bloom_Run()
{
    ++r_refdef.counters[R_COUNTER_BLOOM];
    R_Bloom_BrightCopy();
    R_Bloom_ColorExponent();
    R_Bloom_Blur();
}

// The composite's options, decided before blur and bloom draw.
struct r_compositeoptions_t {
    bool bloom, viewtint, gamma, postprocess, saturation;
};

std::uint64_t R_BlendView_Permutation(const r_compositeoptions_t &o)
{
    std::uint64_t bits = 0;
    if (o.bloom)
        bits |= SHADERPERMUTATION_BLOOM;
    if (o.viewtint)
        bits |= SHADERPERMUTATION_VIEWTINT;
    if (o.gamma)
        bits |= SHADERPERMUTATION_GAMMARAMPS;
    if (o.postprocess)
        bits |= SHADERPERMUTATION_POSTPROCESSING;
    if (o.saturation)
        bits |= SHADERPERMUTATION_SATURATION;
    return bits;
}

// The four user vectors: "%f %f %f %f" where enabled; missing numbers are 0.
void R_BlendView_UserVectors(float out[4][4])
{
    const cvar_t *vecs[4] = {&r_glsl_postprocess_uservec1, &r_glsl_postprocess_uservec2,
                             &r_glsl_postprocess_uservec3, &r_glsl_postprocess_uservec4};
    const cvar_t *enables[4] = {&r_glsl_postprocess_uservec1_enable, &r_glsl_postprocess_uservec2_enable,
                                &r_glsl_postprocess_uservec3_enable, &r_glsl_postprocess_uservec4_enable};
    for (int i = 0; i < 4; ++i) {
        // sscanf leaves the numbers it cannot read untouched, so the zeros must be there first:
        // "0.5 1" gives 0.5, 1, 0, 0.
        std::fill(out[i], out[i] + 4, 0.0f);
        if (enables[i]->integer)
            std::sscanf(vecs[i]->string, "%f %f %f %f", &out[i][0], &out[i][1], &out[i][2], &out[i][3]);
    }
}

// The values the composite sends, in the order of the uniforms' names.
struct r_compositeuniforms_t {
    float viewtint[4];
    // One pixel of the r_fb targets, while pixeltoscreen below is one pixel of the window; the two
    // differ when the targets have another size.
    float pixelsize[2];
    float uservec[4][4];
    float saturation;
    float pixeltoscreen[2];
    float bloomsubtract[4];
};

r_compositeuniforms_t R_BlendView_Uniforms()
{
    // Starting from zero also leaves the fourth number of bloomsubtract at 0.
    r_compositeuniforms_t u = {};
    std::copy(r_refdef.screen_blend, r_refdef.screen_blend + 4, u.viewtint);
    u.pixelsize[0] = 1.0f / r_fb.width;
    u.pixelsize[1] = 1.0f / r_fb.height;
    R_BlendView_UserVectors(u.uservec);
    u.saturation = r_glsl_saturation.value;
    u.pixeltoscreen[0] = 1.0f / vid.width;
    u.pixeltoscreen[1] = 1.0f / vid.height;
    const float g = r_bloom_colorsubtract.value;
    u.bloomsubtract[0] = u.bloomsubtract[1] = u.bloomsubtract[2] = g;
    return u;
}

// Must follow R_Shader_SelectPermutation: the locations come from the selected permutation, and
// glUniform calls act on the program in use. A negative location marks a uniform the program does
// not have.
void R_BlendView_SendGLSL(const r_compositeuniforms_t &u)
{
    const int *loc = r_glsl_permutation ? r_glsl_permutation->loc : nullptr;
    if (!loc)
        return;
    if (loc[SHADERUNIFORM_VIEWTINTCOLOR] >= 0)
        gl_entry.glUniform4f(loc[SHADERUNIFORM_VIEWTINTCOLOR], u.viewtint[0], u.viewtint[1], u.viewtint[2],
                             u.viewtint[3]);
    if (loc[SHADERUNIFORM_PIXELSIZE] >= 0)
        gl_entry.glUniform2f(loc[SHADERUNIFORM_PIXELSIZE], u.pixelsize[0], u.pixelsize[1]);
    for (int i = 0; i < 4; ++i) {
        const int l = loc[SHADERUNIFORM_USERVEC1 + i];
        if (l >= 0)
            gl_entry.glUniform4f(l, u.uservec[i][0], u.uservec[i][1], u.uservec[i][2], u.uservec[i][3]);
    }
    if (loc[SHADERUNIFORM_SATURATION] >= 0)
        gl_entry.glUniform1f(loc[SHADERUNIFORM_SATURATION], u.saturation);
    if (loc[SHADERUNIFORM_PIXELTOSCREENTEXCOORD] >= 0)
        gl_entry.glUniform2f(loc[SHADERUNIFORM_PIXELTOSCREENTEXCOORD], u.pixeltoscreen[0], u.pixeltoscreen[1]);
    if (loc[SHADERUNIFORM_BLOOMCOLORSUBTRACT] >= 0)
        gl_entry.glUniform4f(loc[SHADERUNIFORM_BLOOMCOLORSUBTRACT], u.bloomsubtract[0], u.bloomsubtract[1],
                             u.bloomsubtract[2], u.bloomsubtract[3]);
}

void R_BlendView_SendSoft(const r_compositeuniforms_t &u)
{
    VXSOFTRAST_Uniform4f(R_SOFT_UNIFORM_VIEWTINTCOLOR, u.viewtint[0], u.viewtint[1], u.viewtint[2], u.viewtint[3]);
    VXSOFTRAST_Uniform4f(R_SOFT_UNIFORM_PIXELSIZE, u.pixelsize[0], u.pixelsize[1], 0, 0);
    for (int i = 0; i < 4; ++i)
        VXSOFTRAST_Uniform4f(R_SOFT_UNIFORM_USERVEC1 + i, u.uservec[i][0], u.uservec[i][1], u.uservec[i][2],
                             u.uservec[i][3]);
    VXSOFTRAST_Uniform4f(R_SOFT_UNIFORM_SATURATION, u.saturation, 0, 0, 0);
    VXSOFTRAST_Uniform4f(R_SOFT_UNIFORM_PIXELTOSCREENTEXCOORD, u.pixeltoscreen[0], u.pixeltoscreen[1], 0, 0);
    VXSOFTRAST_Uniform4f(R_SOFT_UNIFORM_BLOOMCOLORSUBTRACT, u.bloomsubtract[0], u.bloomsubtract[1],
                         u.bloomsubtract[2], u.bloomsubtract[3]);
}

void R_BlendView_Composite(const r_compositeoptions_t &options)
{
    DrawQ_Finish();
    R_View_SetupState2D(0, nullptr, nullptr, 1, 1);
    GL_Color(1, 1, 1, 1);
    // Replaces the screen outright; the view tint is mixed in by the shader, not by blending.
    GL_BlendFunc(GL_ONE, GL_ZERO);
    const std::uint64_t bits = R_BlendView_Permutation(options);
    // Read after R_Bloom_Run, so the index names the last blur result. It is null when bloom is
    // off.
    rtexture_t *bloom = r_fb.bloom_textures[r_fb.bloom_index];
    R_Mesh_PrepareVertices_Mesh_Arrays(4, R_BLENDVIEW_QUAD, nullptr, nullptr, nullptr, nullptr,
                                       r_fb.screen_texcoords, r_fb.bloom_texcoords);
    const r_compositeuniforms_t uniforms = R_BlendView_Uniforms();
    if (vid.renderpath == RP_SOFT) {
        R_Shader_SetSoftShader(SHADERMODE_POSTPROCESS, bits);
        R_Mesh_TexBind(0, r_fb.color_texture);
        R_Mesh_TexBind(1, bloom);
        R_Mesh_TexBind(2, r_texture_gammaramps);
        R_BlendView_SendSoft(uniforms);
    } else {
        R_Shader_SelectPermutation(SHADERMODE_POSTPROCESS, bits);
        R_Shader_BindSampler(SHADERSAMPLER_FIRST, r_fb.color_texture);
        R_Shader_BindSampler(SHADERSAMPLER_SECOND, bloom);
        R_Shader_BindSampler(SHADERSAMPLER_GAMMARAMPS, r_texture_gammaramps);
        R_BlendView_SendGLSL(uniforms);
    }
    R_BlendView_DrawQuad();
    R_BlendView_Count(R_COUNTER_BLOOM_DRAWPIXELS, r_refdef.view.rect_width, r_refdef.view.rect_height);
}

bool R_BlendView_BlurWanted()
{
    // Either blur alone is enough, since both feed the same ghost alpha.
    return !R_Stereo_Active() && (r_damageblur.value > 0 || r_motionblur.value > 0) && r_fb.ghost_texture;
}

}  // namespace

void R_BlendView(int framebuffer, rtexture_t *depthtexture, rtexture_t *colortexture)
{
    // Other render paths, or a frame without a colour texture, have nothing for the composite to
    // sample and get the screen blend alone.
    if ((vid.renderpath != RP_GL20 && vid.renderpath != RP_SOFT) || !r_fb.color_texture) {
        R_BlendView_PlainBlend();
        return;
    }
    const r_compositeoptions_t options = {
        .bloom = r_fb.bloom_textures[r_fb.bloom_index] != nullptr,
        .viewtint = r_refdef.screen_blend[3] > 0,
        .gamma = !vid_gamma_trivial,
        .postprocess = r_glsl_postprocess.integer != 0,
        .saturation = !R_Stereo_ColorMasking() && r_glsl_saturation.value != 1,
    };
    // Without a framebuffer the view is in the back buffer: it is copied
    // after the blur has blended the ghost in, so the blur shows on screen.
    if (R_BlendView_BlurWanted())
        R_BlendView_MotionBlur(framebuffer, depthtexture, colortexture);
    if (!framebuffer)
        R_BlendView_CopyViewport(r_fb.color_texture);
    // Comes after the blur and the copy because the bright copy reads r_fb.color_texture.
    if (r_fb.bloom_textures[0])
        R_Bloom_Run();
    R_BlendView_Composite(options);
}
