// r_view.cpp - the per-frame view variables.
#include "render/r_view.h"

#include <algorithm>

#include "core/cvar.h"
#include "gfx/gl_textures.h"
#include "gfx/vid.h"
#include "gfx/vid_gamma.h"
#include "render/gl_rmain.h"
#include "render/gl_rsurf.h"
#include "render/r_main_cvars.h"
#include "render/r_shadow_cvars.h"

// Derives the renderer's frame-wide settings from console variables, the video mode and the world
// model, and stores them mostly in the shared r_refdef. R_View_UpdateVariables runs the steps
// once; the view and its passes then read the results, so a console change takes effect at the
// next update. The remaining functions answer questions about the world and video mode, or read
// and write the camera matrix.
constinit int r_gpuskeletal = 0;
constinit int r_gammaramps_serial = 0;

namespace {


// Without a world only the base far distance counts. With base 100, world factor 2 and radius
// 1000, far is 100 + 2 x 2 x 1000 = 4100. Near is raised to 0.001 if lower, otherwise held at
// least one unit short of far.
void R_View_UpdateClipDistances()
{
    const model_t *world = r_refdef.scene.world_model;
    r_refdef.far_clip = r_farclip_base.value + (world ? 2.0 * r_farclip_world.value * world->radius : 0.0);
    r_refdef.near_clip = r_nearclip.value < 0.001f ? 0.001 : std::min(double(r_nearclip.value), r_refdef.far_clip - 1);
}

void R_View_UpdateOffsets()
{
    // Anything but 0 or 1 is written back to the console variable as 1.
    if (r_shadow_frontsidecasting.integer != 0 && r_shadow_frontsidecasting.integer != 1)
        Cvar_SetValueQuick(&r_shadow_frontsidecasting, 1);
    // The sign flips both shadow offsets: a polygon factor of 2 gives 2 with front-side casting
    // and -2 without.
    const float s = r_shadow_frontsidecasting.integer ? 1 : -1;
    r_refdef.surface_offset_factor = r_refdef.surface_offset_units = 0;
    r_refdef.shadow_offset_factor = s * r_shadow_polygonfactor.value;
    r_refdef.shadow_offset_units = s * r_shadow_polygonoffset.value;
}

void R_View_UpdateLightSwitches()
{
    render_scene_t &scene = r_refdef.scene;
    const model_t *world = scene.world_model;
    scene.world_lights_on = r_shadow_realtime_world.integer != 0;
    // Unlike the dynamic shadow switch below, this one can be on while its lights are off.
    scene.world_light_shadows_on = r_shadow_realtime_world_shadows.integer && R_View_HasStencil();
    scene.dynamic_lights_on = r_shadow_realtime_dlight.integer && !gl_flashblend.integer && r_dynamic.integer;
    scene.dynamic_light_shadows_on =
        scene.dynamic_lights_on && r_shadow_realtime_dlight_shadows.integer && R_View_HasStencil();
    scene.lightmap_brightness = scene.world_lights_on ? r_shadow_realtime_world_lightmaps.value : 1;
    // Fake light from 2 up is unconditional; 1 applies only to a loaded world without baked light.
    // Its intensity then replaces the world's lightmapscale as the factor.
    if (r_fakelight.integer >= 2 || (r_fakelight.integer == 1 && world && !R_View_WorldHasLightData(world)))
        scene.lightmap_brightness *= r_fakelight_intensity.value;
    else if (world)
        scene.lightmap_brightness *= world->lightmapscale;
    // This comes last because it overrides everything set above.
    if (r_showsurfaces.integer) {
        scene.lightmap_brightness = 0;
        scene.world_lights_on = scene.world_light_shadows_on = 0;
        scene.dynamic_lights_on = scene.dynamic_light_shadows_on = 0;
    }
}

// The "gammaramps" texture from the video layer's ramps, built once per
// gamma change and only on the shader paths.
void R_View_UpdateGammaRamps()
{
    if (vid.renderpath != RP_GL20 && vid.renderpath != RP_SOFT)
        return;
    // The serial is left alone on this return, so a later non-trivial gamma still triggers a
    // build.
    if (vid_gamma_trivial || (r_texture_gammaramps && r_gammaramps_serial == vid_gamma_serial))
        return;
    r_gammaramps_serial = vid_gamma_serial;
    unsigned short ramps[3 * 256];
    VID_BuildGammaRamps(ramps, 256);
    unsigned char pixels[256 * 4];
    // The 0.5 rounds to nearest: 32768 becomes 128 and 65535 becomes 255.
    for (int i = 0; i < 256; ++i)
        for (int c = 0; c < 3; ++c)            // blue, green, red from the red, green, blue ramps
            pixels[i * 4 + c] = static_cast<unsigned char>(ramps[(2 - c) * 256 + i] * 255.0 / 65535.0 + 0.5);
    for (int i = 0; i < 256; ++i)
        pixels[i * 4 + 3] = 0;
    if (r_texture_gammaramps)
        R_UpdateTexture(r_texture_gammaramps, pixels, 0, 0, 0, 256, 1, 1);
    else
        r_texture_gammaramps = R_LoadTexture2D(r_main_texturepool, "gammaramps", 256, 1, pixels, TEXTYPE_BGRA,
                                               TEXF_KEEP | TEXF_LINEAR | TEXF_CLAMP, -1, nullptr);
}

}  // namespace

// The world is dereferenced unchecked, so callers test for null first.
bool R_View_WorldHasLightData(const model_t *world)
{
    return world->brush.z1.lightdata || world->brush.z3.lit;
}

// Judged from the colour depth alone: a 16-bit mode counts as having none and loses both realtime
// shadow switches.
bool R_View_HasStencil()
{
    return vid.bitsperpixel >= 32;
}

void R_View_GetOrigin(float origin[3])
{
    Mat4_GetOrigin(&r_refdef.view.camera_matrix, origin);
}

void R_View_Place(const float origin[3], float pitch, float yaw, float roll)
{
    Mat4_CreateFromOriginAnglesScale(&r_refdef.view.camera_matrix, origin[0], origin[1], origin[2], pitch, yaw, roll,
                                     1);
    r_refdef.view.quality = 1;
}

void R_View_UpdateVariables()
{
    R_Textures_Frame();
    // An r_ambient of 64 gives a scene ambient of 1.
    r_refdef.scene.ambient = r_ambient.value / 64.0f;
    R_View_UpdateClipDistances();
    R_View_UpdateOffsets();
    R_View_UpdateLightSwitches();
    r_gpuskeletal = vid.renderpath == RP_GL20 && !r_showsurfaces.integer && vid.support.arb_uniform_buffer_object &&
                    r_glsl_skeletal.integer;
    R_View_UpdateGammaRamps();
}

