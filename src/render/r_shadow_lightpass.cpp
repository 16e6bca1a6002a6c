// r_shadow_lightpass.cpp - the real-time light pass: the render-state helpers
// that open and close every light drawing, the lighting mode, one light drawn.
#include "render/r_shadow_lightpass.h"

#include "core/cvar.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_targets.h"
#include "gfx/gl_backend_texunits.h"
#include "gfx/gl_backend_viewport.h"
#include "gfx/gl_entry.h"
#include "gfx/vid.h"
#include "render/gl_rmain.h"
#include "render/r_main_cvars.h"
#include "render/r_shader_generic.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_shadow_lightdraw.h"
#include "render/r_shadow_lightmode.h"
#include "render/r_surfstate.h"
#include "render/r_view.h"
#include "sound/snd_main.h"

namespace {

// Widens the light scissor to the whole viewport. It only fills r_shadow.lightscissor. The
// rectangle reaches the GL when R_Shadow_ResetRenderState or the stencil path applies it, so this
// has to run before them.
void R_Shadow_LightScissorToView()
{
    const r_viewport_t &v = r_refdef.view.viewport;
    r_shadow.lightscissor[0] = v.x;
    r_shadow.lightscissor[1] = v.y;
    r_shadow.lightscissor[2] = v.width;
    r_shadow.lightscissor[3] = v.height;
}

// The atlas block's sampling parameters for the current light: the texel
// size and block offset, then the cell's half size, the depth mapping and
// the cell stride the light shaders read.
void R_Shadow_SetShadowMapSampling(int noselfshadowpass)
{
    const rt_light_t *rtlight = r_surface.current_rtlight;
    const float side = float(rtlight->shadowmapatlassidesize);
    // The near plane as a fraction of the light radius, the same ratio R_Shadow_SetupShadowMapSide
    // gives its projection. The two have to match or the compared depths drift apart. It must stay
    // below 1, because the depth terms divide by 1 - n.
    const float n = r_shadow_shadowmapping_nearclip.value / rtlight->radius;
    // Smaller sides have coarser texels and get more bias: a side of 512 doubles the variable's
    // value, one of 256 multiplies it by four.
    const float bias = 1024.0f / side * r_shadow_shadowmapping_bias.value * n;
    float *scale = r_shadow.lightpass_texturescale;
    scale[0] = 1.0f / float(r_shadow.texturesize);
    scale[1] = 1.0f / float(r_shadow.texturesize);
    // The no-self-shadow pass reads the second block, which R_Shadow_RenderLightShadowMap draws
    // two sides to the right of the first.
    scale[2] = float(rtlight->shadowmapatlasposition[0]) + (noselfshadowpass ? 2 * side : 0);
    scale[3] = float(rtlight->shadowmapatlasposition[1]);
    float *p = r_shadow.lightpass_parameters;
    // With a side of 512 and a border of 4 this gives 254.
    p[0] = (side - float(r_shadow.border)) * 0.5f;
    // Without the bias, p[3] + p[1] / z is the window depth of a projection from n to 1, since
    // p[3] reduces to 1 / (1 - n). With n = 0.01 they are about 1.0101 and -0.0101, so z = 0.01
    // gives 0 and z = 1 gives 1.
    p[1] = -0.5f * bias - n / (1 - n);
    p[2] = r_shadow.vsdct ? side * 2.5f : side;
    // Depth encoded in colour holds the same window depth as a depth
    // texture, so it is compared by the same parameters.
    p[3] = (n + 1) * 0.5f / (1 - n) + 0.5f;
}

bool R_Shadow_KindShadowsOn(const rt_light_t *rtlight)
{
    return rtlight->isstatic ? r_refdef.scene.world_light_shadows_on : r_refdef.scene.dynamic_light_shadows_on;
}

bool R_Shadow_HasCasters(const rt_light_t *rtlight)
{
    return rtlight->cached_numsurfaces || rtlight->cached_numshadowentities ||
           rtlight->cached_numshadowentities_noselfshadow;
}

bool R_Shadow_LightsAnything(const rt_light_t *rtlight)
{
    return rtlight->cached_numsurfaces || rtlight->cached_numlightentities ||
           rtlight->cached_numlightentities_noselfshadow;
}

void R_Shadow_DrawWorldLightOf(const rt_light_t *rtlight)
{
    R_Shadow_DrawWorldLight(rtlight->cached_numsurfaces, rtlight->cached_surfacelist, rtlight->cached_lighttrispvs);
}

void R_Shadow_DrawWorldShadowOf(const rt_light_t *rtlight)
{
    if (rtlight->cached_numsurfaces)
        R_Shadow_DrawWorldShadowVolume(rtlight->cached_numsurfaces, rtlight->cached_surfacelist,
                                       rtlight->cached_shadowtrispvs);
}

void R_Shadow_DrawEntityLights(int count, render_entity_t *const *entities)
{
    for (int i = 0; i < count; ++i)
        R_Shadow_DrawEntityLight(entities[i]);
}

void R_Shadow_DrawEntityShadows(int count, render_entity_t *const *entities)
{
    for (int i = 0; i < count; ++i)
        R_Shadow_DrawEntityShadow(entities[i]);
}

// The world and every lit entity; the no-self-shadow ones too when asked.
void R_Shadow_DrawLitGeometry(const rt_light_t *rtlight, bool noselfshadow)
{
    R_Shadow_DrawWorldLightOf(rtlight);
    R_Shadow_DrawEntityLights(rtlight->cached_numlightentities, rtlight->cached_lightentities);
    // Callers that light these entities in a step of their own pass false, otherwise they would be
    // added twice.
    if (noselfshadow)
        R_Shadow_DrawEntityLights(rtlight->cached_numlightentities_noselfshadow,
                                  rtlight->cached_lightentities_noselfshadow);
}

void R_Shadow_ShowShadowVolumes(const rt_light_t *rtlight)
{
    R_Shadow_ShowVolumesMode();
    R_Shadow_DrawWorldShadowOf(rtlight);
    R_Shadow_DrawEntityShadows(rtlight->cached_numshadowentities, rtlight->cached_shadowentities);
    R_Shadow_DrawEntityShadows(rtlight->cached_numshadowentities_noselfshadow,
                               rtlight->cached_shadowentities_noselfshadow);
    R_Shadow_ShowLightingMode(false, false);
}

// Ordinary receivers sample the first atlas block, which holds all casters. The no-self-shadow
// entities then sample the second, where they were left out as casters, so they get shadows from
// everything else but not from one another.
void R_Shadow_DrawShadowMappedLight(const rt_light_t *rtlight)
{
    if (rtlight->cached_numsurfaces || rtlight->cached_numlightentities) {
        R_Shadow_SetupLightingMode(0, 0, 1, 0);
        R_Shadow_DrawLitGeometry(rtlight, false);
    }
    if (rtlight->cached_numlightentities_noselfshadow) {
        R_Shadow_SetupLightingMode(0, 0, 1, 1);
        R_Shadow_DrawEntityLights(rtlight->cached_numlightentities_noselfshadow,
                                  rtlight->cached_lightentities_noselfshadow);
    }
    if (r_shadow.prepass_inuse)
        R_Shadow_DrawDeferredLightVolume(1);
}

// The no-self-shadow entities are lit before their own volumes reach the
// stencil, everything else after all volumes.
void R_Shadow_DrawStencilShadowedLight(const rt_light_t *rtlight)
{
    const int *s = r_shadow.lightscissor;
    // Set before the clear because a GL clear obeys the scissor: only this light's rectangle of
    // the stencil is wiped.
    GL_Scissor(s[0], s[1], s[2], s[3]);
    R_Shadow_ClearLightStencil();
    R_Shadow_DrawWorldShadowOf(rtlight);
    R_Shadow_DrawEntityShadows(rtlight->cached_numshadowentities, rtlight->cached_shadowentities);
    R_Shadow_SetupLightingMode(1, 0, 0, 0);
    R_Shadow_DrawEntityLights(rtlight->cached_numlightentities_noselfshadow,
                              rtlight->cached_lightentities_noselfshadow);
    // These volumes add to the stencil without a clear in between, so the last lighting step sees
    // the shadows of both caster lists, while the entities lit above saw only the first.
    R_Shadow_DrawEntityShadows(rtlight->cached_numshadowentities_noselfshadow,
                               rtlight->cached_shadowentities_noselfshadow);
    R_Shadow_SetupLightingMode(1, 0, 0, 0);
    R_Shadow_DrawLitGeometry(rtlight, false);
}

}  // namespace

void R_Shadow_BeginLightPass()
{
    // Comes before the two mode choices below, which depend on the variables.
    R_Shadow_ClearUnsupportedVariables();
    R_Shadow_RebuildTexturesIfStale();
    R_Mesh_ResetTextureState();
    GL_BlendFunc(GL_ONE, GL_ZERO);
    GL_DepthRange(0, 1);
    GL_PolygonOffset(r_refdef.surface_offset_factor, r_refdef.surface_offset_units);
    GL_DepthTest(1);
    GL_DepthMask(0);
    GL_Color(0, 0, 0, 1);
    R_Shadow_ScissorToView();
    r_shadow.rendermode = LIGHTRENDERMODE_NONE;
    R_Shadow_ChooseStencilModes(&r_shadow.zpass_rendermode, &r_shadow.zfail_rendermode);
    r_shadow.lightingrendermode = R_Shadow_ChooseLightingMode();
    // Keeps the frame's cull faces. Shadow-map sides swap the pair held in the view, and
    // R_Shadow_ResetRenderState puts it back from this copy.
    r_shadow.cullface_front = r_refdef.view.cull_mirrored;
    r_shadow.cullface_back = r_refdef.view.cull_normal;
}

void R_Shadow_ResetRenderState()
{
    render_view_t &view = r_refdef.view;
    R_Mesh_ResetTextureState();
    R_Mesh_SetRenderTargets(r_shadow.fbo, r_shadow.fbo_depthtexture, r_shadow.fbo_colortexture, nullptr, nullptr,
                            nullptr);
    R_SetViewport(&view.viewport);
    // The scissor of whichever light was set up last, so R_Shadow_SetupLightScissor or
    // R_Shadow_LightScissorToView has to come first.
    const int *s = r_shadow.lightscissor;
    GL_Scissor(s[0], s[1], s[2], s[3]);
    GL_DepthRange(0, 1);
    GL_DepthTest(1);
    GL_DepthMask(0);
    GL_DepthFunc(GL_LEQUAL);
    GL_PolygonOffset(r_refdef.surface_offset_factor, r_refdef.surface_offset_units);
    view.cull_mirrored = r_shadow.cullface_front;
    view.cull_normal = r_shadow.cullface_back;
    GL_CullFace(view.cull_normal);
    GL_Color(1, 1, 1, 1);
    GL_ColorMask(view.channel_mask[0], view.channel_mask[1], view.channel_mask[2], 1);
    GL_BlendFunc(GL_ONE, GL_ZERO);
    R_SetupShader_GenericUntextured(false, false);
    // Cleared on each reset, so a caller that wants shadow-map sampling has to set it afterwards.
    r_shadow.lightpass_shadowmapped = 0;
    R_SetStencil(false, 255, GL_KEEP, GL_KEEP, GL_KEEP, GL_ALWAYS, 128, 255);
}

void R_Shadow_SetupLightingMode(int stenciltest, int transparent, int shadowmapping, int noselfshadowpass)
{
    R_Mesh_ResetTextureState();
    // Done before the reset, which is what applies the rectangle to the GL.
    if (transparent)
        R_Shadow_LightScissorToView();
    if (shadowmapping)
        R_Shadow_SetShadowMapSampling(noselfshadowpass);
    R_Shadow_ResetRenderState();
    // Additive: each light's colour, scaled by its alpha, is summed onto what the target already
    // holds.
    GL_BlendFunc(GL_SRC_ALPHA, GL_ONE);
    // Opaque light lands only where the geometry matches the depth already in the buffer.
    // Transparent drawing keeps the GL_LEQUAL that the reset left.
    if (!transparent)
        GL_DepthFunc(GL_EQUAL);
    const render_view_t &view = r_refdef.view;
    if (r_shadow.rendermode == LIGHTRENDERMODE_SHADER)
        GL_ColorMask(view.channel_mask[0], view.channel_mask[1], view.channel_mask[2], 0);
    // Has to follow the reset, which sets it to 0.
    r_shadow.lightpass_shadowmapped = shadowmapping;
    r_shadow.rendermode = r_shadow.lightingrendermode;
    // Lit only where no volume moved the stencil off 128.
    R_SetStencil(stenciltest != 0, 255, GL_KEEP, GL_KEEP, GL_KEEP, stenciltest ? GL_EQUAL : GL_ALWAYS, 128, 255);
}

bool R_Shadow_SetupLightScissor(const rt_light_t *rtlight)
{
    // In these three cases the light is drawn unclipped over the full view and is not counted as
    // scissored.
    if (!r_shadow_scissor.integer || r_shadow.prepass_inuse || r_trippy.integer) {
        R_Shadow_LightScissorToView();
        return true;
    }
    // R_ScissorForBBox returns true for a box that is off screen, the opposite sense of this
    // function's own result.
    if (R_ScissorForBBox(rtlight->cached_cullmins, rtlight->cached_cullmaxs, r_shadow.lightscissor))
        return false;
    const r_viewport_t &v = r_refdef.view.viewport;
    if (r_shadow.lightscissor[2] < v.width || r_shadow.lightscissor[3] < v.height)
        ++r_refdef.counters[R_COUNTER_LIGHTS_SCISSORED];
    return true;
}

// Sets up the scissor and the current light, draws the debug views if asked, then takes one of
// three paths: shadow map, stencil volumes or unshadowed. The current light has to be set first,
// because the shadow-map sampling setup reads it from r_surface.
void R_Shadow_RenderLight(rt_light_t *rtlight)
{
    if (!rtlight->draw || !R_Shadow_SetupLightScissor(rtlight))
        return;
    if (r_refdef.scene.sound_between_passes)
        S_ExtraUpdate();
    R_Shadow_SetCurrentLight(rtlight);
    const bool debug = r_refdef.view.debug_allowed;
    if (r_showshadowvolumes.integer && debug && R_Shadow_HasCasters(rtlight) && rtlight->shadow &&
        R_Shadow_KindShadowsOn(rtlight))
        R_Shadow_ShowShadowVolumes(rtlight);
    if (r_showlighting.integer && debug && R_Shadow_LightsAnything(rtlight)) {
        R_Shadow_ShowLightingMode(false, false);
        R_Shadow_DrawLitGeometry(rtlight, true);
    }
    // This path draws its own deferred volume, with argument 1, so it returns before the shared
    // call at the end.
    if (rtlight->castshadows && r_shadow.shadowmode == 1) {
        R_Shadow_DrawShadowMappedLight(rtlight);
        return;
    }
    if (rtlight->castshadows && R_View_HasStencil()) {
        R_Shadow_DrawStencilShadowedLight(rtlight);
    } else {
        // Also reached by a light whose castshadows the shadow-map pass cleared for want of room,
        // so it is still lit, only without shadows.
        R_Shadow_SetupLightingMode(0, 0, 0, 0);
        R_Shadow_DrawLitGeometry(rtlight, true);
    }
    if (r_shadow.prepass_inuse)
        R_Shadow_DrawDeferredLightVolume(0);
}

void R_Shadow_ClearLightStencil()
{
    // 128 is the middle of an 8-bit stencil, which leaves volumes room to count both up and down.
    // R_Shadow_SetupLightingMode tests for equality with the same value.
    GL_Clear(GL_STENCIL_BUFFER_BIT, nullptr, 1, 128);
    ++r_refdef.counters[R_COUNTER_LIGHTS_CLEARS];
}

void R_Shadow_RenderAllLights()
{
    R_Shadow_BeginLightPass();
    for (int i = 0; i < r_shadow.numlights; ++i)
        R_Shadow_RenderLight(r_shadow.lights[i]);
    R_Shadow_EndLightPass();
}
