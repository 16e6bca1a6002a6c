// r_screentargets.cpp - deciding each frame which screen textures the view
// needs, at which size, and rebuilding them only when that changes.
#include "render/r_screentargets.h"

#include <algorithm>
#include <cmath>

#include "core/cvar.h"
#include "gfx/gl_backend_framebuffer.h"
#include "gfx/gl_textures.h"
#include "gfx/vid.h"
#include "gfx/vid_gamma.h"
#include "models/model_brush.h"
#include "render/gl_rmain.h"
#include "screen/r_stereo.h"

// Turns settings, window size and driver support into a record of wanted targets, and compares
// that with what r_fb holds. R_ScreenTargets_Prepare drives this: it updates the frame-time scale,
// rebuilds the targets if the record differs, then places the current view inside them. r_fb
// carries the result to the drawing code, and r_fpsscale carries the adaptive scale from one frame
// to the next. R_ScreenTargets_Clear has to run while the graphics context still exists.
constinit screen_targets_t r_fb = {};
// A share of the pixel count, not of a side: R_View_Scale applies its square root to width and
// height.
constinit float r_fpsscale = 1;

namespace {

constexpr std::uint32_t R_SCREENTEXTURE_FLAGS = TEXF_RENDERTARGET | TEXF_LINEAR | TEXF_CLAMP;

bool R_ScreenTargets_FixedFunction()
{
    // A render path not named here counts as fixed function and gets no screen targets.
    return vid.renderpath != RP_GL20 && vid.renderpath != RP_SOFT;
}

bool R_ScreenTargets_HasFramebuffers()
{
    // Requiring both means that sizes are not rounded up to powers of two when a framebuffer
    // object is used.
    return vid.support.ext_framebuffer_object && vid.support.arb_texture_non_power_of_two;
}

// What this frame asks of the targets.
struct r_targetwant_t {
    int color_type;
    bool framebuffer;
    int width, height;
    int bloom_width, bloom_height;         // texture size
};

int R_ScreenTargets_WantedColorType()
{
    // Without framebuffer support, or with r_viewfbo at another value, the ordinary colour format
    // is used.
    if (vid.renderpath == RP_GL20 && R_ScreenTargets_HasFramebuffers()) {
        if (r_viewfbo.integer == 2)
            return TEXTYPE_COLORBUFFER16F;
        if (r_viewfbo.integer == 3)
            return TEXTYPE_COLORBUFFER32F;
    }
    return TEXTYPE_COLORBUFFER;
}

void R_ScreenTargets_UpdateFrameTimeScale()
{
    if (!r_viewscale_fpsscaling.integer) {
        r_fpsscale = 1;
        return;
    }
    const float stepmax = r_viewscale_fpsscaling_stepmax.value;
    // Positive when the last frame beat the target time, negative when it was late. With a
    // multiplier of 5, a target of 60 and a last frame of 0.02 s, d is 5 * (0.01667 - 0.02), about
    // -0.0167.
    float d = r_viewscale_fpsscaling_multiply.value *
              float(1.0 / r_viewscale_fpsscaling_target.value - r_refdef.last_screen_seconds);
    d = std::clamp(d, -stepmax, stepmax);
    const float step = r_viewscale_fpsscaling_stepsize.value;
    // Truncation goes toward zero, so a change smaller than one step is dropped and the scale
    // holds still near the target. With a step of 0.01, -0.0167 becomes -0.01.
    if (step > 0)
        d = std::trunc(d / step) * step;
    r_fpsscale += d;
    if (r_fpsscale < r_viewscale_fpsscaling_min.value)
        r_fpsscale = r_viewscale_fpsscaling_min.value;
    // Tested after the minimum, so a minimum set above 1 still ends at 1.
    if (r_fpsscale > 1)
        r_fpsscale = 1;
}

// The bloom image's width and height for an image of width x height: the
// resolution variable, never above the image, at least 1.
void R_ScreenTargets_BloomSize(int width, int height, int *bw, int *bh)
{
    const int resolution = r_bloom_resolution.integer;
    int w = resolution < width ? resolution : width;
    if (resolution < 1)
        w = 1;
    // Keeps the image's proportions: resolution 320 for 1920 x 1080 gives 320 x 180. The product
    // is formed in 64 bits so that it cannot overflow an int. Width and height must be at least 1.
    int h = std::clamp(int(std::int64_t(w) * height / width), 1, height);
    *bw = w;
    *bh = h;
}

bool R_ScreenTargets_BlurWanted()
{
    return !R_Stereo_Active() && (r_motionblur.value > 0 || r_damageblur.value > 0);
}

// Bloom and blur settings no frame can honour switch all three off.
void R_ScreenTargets_DropInvalidSettings()
{
    if (!r_bloom.integer && !R_ScreenTargets_BlurWanted())
        return;
    const int maxsize = vid.maxtexturesize_2d;
    if (r_bloom_resolution.value < 4 || r_bloom_blur.value < 1 || r_bloom_blur.value >= 512 ||
        r_refdef.view.rect_width > maxsize || r_refdef.view.rect_height > maxsize) {
        // The variables themselves are changed, so the effects stay off in later frames until they
        // are set again.
        Cvar_SetValueQuick(&r_bloom, 0);
        Cvar_SetValueQuick(&r_motionblur, 0);
        Cvar_SetValueQuick(&r_damageblur, 0);
    }
}

bool R_ScreenTargets_TexturesWanted(bool framebuffer)
{
    return r_fxaa.integer || r_glsl_postprocess.integer ||
           (r_glsl_saturation.value != 1 && !R_Stereo_ColorMasking()) || !vid_gamma_trivial || r_bloom.integer ||
           framebuffer || R_ScreenTargets_BlurWanted() || r_viewscale_fpsscaling.integer ||
           r_viewscale.value != 1;
}

r_targetwant_t R_ScreenTargets_Want()
{
    // A size left at zero means that no such texture is wanted; R_ScreenTargets_Build and
    // R_ScreenTargets_Place test for it.
    r_targetwant_t want = {};
    want.color_type = R_ScreenTargets_WantedColorType();
    want.framebuffer = r_viewfbo.integer > 0 && R_ScreenTargets_HasFramebuffers() && vid.samples < 2;
    int bw, bh;
    // Measured from the window, not the view rectangle, so a view that changes size causes no
    // rebuild; R_ScreenTargets_Place picks the part in use.
    R_ScreenTargets_BloomSize(vid.width, vid.height, &bw, &bh);
    const int maxsize = std::max(1, vid.maxtexturesize_2d);
    bw = std::min(bw, maxsize);
    bh = std::min(bh, maxsize);
    int sw = vid.width, sh = vid.height;
    if (!vid.support.arb_texture_non_power_of_two) {
        sw = R_ScreenTargets_RoundUpPow2(sw);
        sh = R_ScreenTargets_RoundUpPow2(sh);
        bw = R_ScreenTargets_RoundUpPow2(bw);
        bh = R_ScreenTargets_RoundUpPow2(bh);
    }
    // Has to come before the tests below, which read the bloom and blur variables it may switch
    // off.
    R_ScreenTargets_DropInvalidSettings();
    if (R_ScreenTargets_TexturesWanted(want.framebuffer)) {
        want.width = sw;
        want.height = sh;
    }
    if (r_bloom.integer) {
        want.bloom_width = bw;
        want.bloom_height = bh;
    }
    return want;
}

// Leaves the water planes' framebuffers alone, and the size fields too, which
// R_ScreenTargets_Build overwrites straight afterwards.
void R_ScreenTargets_Free()
{
    for (int i = 0; i < 2; ++i) {
        R_ScreenTargets_FreeTexture(&r_fb.bloom_textures[i]);
        R_ScreenTargets_FreeFramebuffer(&r_fb.bloom_framebuffers[i]);
    }
    R_ScreenTargets_FreeFramebuffer(&r_fb.framebuffer);
    R_ScreenTargets_FreeTexture(&r_fb.color_texture);
    R_ScreenTargets_FreeTexture(&r_fb.depth_texture);
    R_ScreenTargets_FreeTexture(&r_fb.ghost_texture);
}

rtexture_t *R_ScreenTargets_Texture(const char *name, int width, int height)
{
    return R_LoadTexture2D(r_main_texturepool, name, width, height, nullptr, r_fb.color_type,
                           R_SCREENTEXTURE_FLAGS, -1, nullptr);
}

void R_ScreenTargets_Build(const r_targetwant_t &want)
{
    R_ScreenTargets_Free();
    // Set before the textures are made, because R_ScreenTargets_Texture takes the colour type from
    // r_fb.
    r_fb.color_type = want.color_type;
    r_fb.width = want.width;
    r_fb.height = want.height;
    r_fb.bloom_texture_width = want.bloom_width;
    r_fb.bloom_texture_height = want.bloom_height;
    if (r_fb.width && r_fb.height) {
        if (r_motionblur.value > 0 || r_damageblur.value > 0)
            r_fb.ghost_texture = R_ScreenTargets_Texture("framebuffermotionblur", r_fb.width, r_fb.height);
        // After a rebuild there is no earlier frame at this size to blend with.
        r_fb.ghost_valid = 0;
        r_fb.color_texture = R_ScreenTargets_Texture("framebuffercolor", r_fb.width, r_fb.height);
        if (want.framebuffer) {
            // A renderbuffer can be tested and written while drawing but not sampled by a shader.
            r_fb.depth_texture = R_LoadTextureRenderBuffer(r_main_texturepool, "framebufferdepth", r_fb.width,
                                                           r_fb.height, TEXTYPE_DEPTHBUFFER24STENCIL8);
            r_fb.framebuffer =
                R_Mesh_CreateFramebufferObject(r_fb.depth_texture, r_fb.color_texture, nullptr, nullptr, nullptr);
        }
    }
    if (r_fb.bloom_texture_width && r_fb.bloom_texture_height) {
        for (int i = 0; i < 2; ++i) {
            r_fb.bloom_textures[i] =
                R_ScreenTargets_Texture("framebufferbloom", r_fb.bloom_texture_width, r_fb.bloom_texture_height);
            if (want.framebuffer)
                r_fb.bloom_framebuffers[i] =
                    R_Mesh_CreateFramebufferObject(nullptr, r_fb.bloom_textures[i], nullptr, nullptr, nullptr);
        }
    }
}

bool R_ScreenTargets_Unchanged(const r_targetwant_t &want)
{
    // A wanted framebuffer also makes R_ScreenTargets_TexturesWanted true, so it comes with a size
    // to build it at. Without that link the last comparison would fail each frame and force a
    // rebuild.
    return r_fb.width == want.width && r_fb.height == want.height &&
           r_fb.bloom_texture_width == want.bloom_width && r_fb.bloom_texture_height == want.bloom_height &&
           r_fb.color_type == want.color_type && (r_fb.framebuffer != 0) == want.framebuffer;
}

void R_ScreenTargets_SetQuad(float *tc, float s0, float t0, float s1, float t1)
{
    // Corners (0,0) (1,0) (1,1) (0,1) of the 2D quad, whose y runs down.
    const float corners[8] = {s0, t1, s1, t1, s1, t0, s0, t0};
    // The top corners get t1, because texture t grows upward; tc must hold eight floats.
    std::copy(corners, corners + 8, tc);
}

void R_ScreenTargets_Place()
{
    const render_view_t &view = r_refdef.view;
    int bw, bh;
    R_ScreenTargets_BloomSize(view.rect_width, view.rect_height, &bw, &bh);
    // Without bloom the texture size is 0, which makes the used size 0 as well.
    r_fb.bloom_width = std::min(bw, r_fb.bloom_texture_width);
    r_fb.bloom_height = std::min(bh, r_fb.bloom_texture_height);
    const float scale = R_View_Scale();
    const int scaledwidth = int(std::ceil(view.rect_width * scale));
    const int scaledheight = int(std::ceil(view.rect_height * scale));
    if (r_fb.width && r_fb.height) {
        const float s = float(scaledwidth) / r_fb.width, t = float(scaledheight) / r_fb.height;
        // With a framebuffer the view is measured down from the top of the texture. For a 1920 x
        // 1080 target, rect_y 0 and scale 0.5, the scaled height is 540, so o is 0.5 and t runs
        // from 0.5 to 1. Without a framebuffer it starts at 0.
        const float o = r_fb.framebuffer ? 1 - float(scaledheight + view.rect_y) / r_fb.height : 0;
        R_ScreenTargets_SetQuad(r_fb.screen_texcoords, 0, o, s, t + o);
    }
    if (r_fb.bloom_texture_width && r_fb.bloom_texture_height)
        R_ScreenTargets_SetQuad(r_fb.bloom_texcoords, 0, 0, float(r_fb.bloom_width) / r_fb.bloom_texture_width,
                                float(r_fb.bloom_height) / r_fb.bloom_texture_height);
    mat4_t identity;
    Mat4_SetIdentity(&identity);
    // Left 0, top 0, right 1, bottom 1: the builder takes the bottom first.
    R_Viewport_InitOrtho(&r_fb.bloom_viewport, &identity, 0, 0, r_fb.bloom_width, r_fb.bloom_height, 0, 1, 1, 0,
                         -10, 100, nullptr);
}

}  // namespace

void R_ScreenTargets_FreeTexture(rtexture_t **texture)
{
    if (*texture)
        R_FreeTexture(*texture);
    *texture = nullptr;
}

void R_ScreenTargets_FreeFramebuffer(int *framebuffer)
{
    if (*framebuffer)
        R_Mesh_DestroyFramebufferObject(*framebuffer);
    *framebuffer = 0;
}

int R_ScreenTargets_RoundUpPow2(int n)
{
    // 1080 gives 2048, 1024 stays as it is, and zero or less gives 1.
    int p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

void R_ScreenTargets_Clear()
{
    // Framebuffer objects are no textures of the pool: they go while the
    // context that made them lives.
    R_ScreenTargets_FreeFramebuffer(&r_fb.framebuffer);
    for (int &framebuffer : r_fb.bloom_framebuffers)
        R_ScreenTargets_FreeFramebuffer(&framebuffer);
    for (water_plane_t &p : r_fb.water.planes)
        for (int *framebuffer : {&p.refraction_framebuffer, &p.reflection_framebuffer, &p.camera_framebuffer})
            R_ScreenTargets_FreeFramebuffer(framebuffer);
    // Texture pointers are dropped without being freed here. The zeroed sizes make the next
    // R_ScreenTargets_Prepare build whatever is wanted.
    r_fb = {};
}

float R_View_Scale()
{
    if (R_ScreenTargets_FixedFunction())
        return 1;
    // An r_fpsscale of 0.25 halves each side, leaving a quarter of the pixels.
    return std::clamp(r_viewscale.value * std::sqrt(r_fpsscale), 1.0f / 32, 1.0f);
}

void R_ScreenTargets_Prepare()
{
    // The fixed-function paths neither make, keep nor free targets.
    if (!R_ScreenTargets_FixedFunction()) {
        r_fb.use_depth_textures = vid.renderpath == RP_SOFT || r_usedepthtextures.integer;
        // Runs before R_ScreenTargets_Place, which reads the new scale through R_View_Scale.
        R_ScreenTargets_UpdateFrameTimeScale();
        const r_targetwant_t want = R_ScreenTargets_Want();
        if (!R_ScreenTargets_Unchanged(want))
            R_ScreenTargets_Build(want);
        R_ScreenTargets_Place();
        if (r_fb.framebuffer)
            r_refdef.view.needs_clear = 1;
    }
    // Multiplies in place, so the view's brightness must be set afresh before each call or the
    // factor builds up: 0.5 applied twice leaves 0.25.
    if (r_fb.bloom_textures[0])
        r_refdef.view.brightness *= r_bloom_scenebrightness.value;
}
