// r_material.cpp - resolving a texture's current material.
#include "render/r_material.h"

#include <algorithm>
#include <cmath>

#include "client/client.h"
#include "core/mathlib.h"
#include "core/matrixlib.h"
#include "gfx/gl_entry.h"
#include "gfx/vid.h"
#include "models/model_brush.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_fog.h"
#include "render/r_main_cvars.h"
#include "render/r_playerskins.h"
#include "render/r_screentargets.h"
#include "render/r_shadow_cvars.h"
#include "render/r_skinframe.h"
#include "render/r_skinpalette.h"
#include "render/r_surfstate.h"
#include "render/r_view.h"
#include "render/r_viewframe.h"
#include "render/r_wave.h"

namespace {

// Below this squared length a colour counts as black.
constexpr float R_MATERIAL_BLACK = 9.5367432e-7f;

// Numbering starts at 1 because R_Material_ApplyPassTcMods takes a tcmod of 0 as the end of the
// list. The values are compared with the stored tcmod field, so reordering them changes what
// stored passes do.
enum r_tcmod_kind_t : int {
    TCMOD_ENTITYTRANSLATE = 1,
    TCMOD_ROTATE,
    TCMOD_SCALE,
    TCMOD_SCROLL,
    TCMOD_STRETCH,
    TCMOD_TRANSFORM,
    TCMOD_TURB,
    TCMOD_PAGE,
};

// The remainder of index by count in 0..count-1, for negative indices too.
int R_Material_Wrap(long long index, int count)
{
    // The C++ remainder takes the sign of the dividend: -1 % 4 is -1, and adding 4 gives 3. The
    // count must be above zero, which both callers check first.
    const long long r = index % count;
    return int(r < 0 ? r + count : r);
}

// The squared length spares a square root; it is meant for comparison with R_MATERIAL_BLACK, which
// is squared as well.
float R_Material_Length2(const float v[3])
{
    return v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
}

// Works element by element, so out and in may be the same array; R_Material_Resolve scales the
// specular colours in place this way.
void R_Material_Scale(float out[3], const float in[3], float scale)
{
    for (int k = 0; k < 3; ++k)
        out[k] = in[k] * scale;
}

// Step 3: the skin's texture, chosen by skin number or the skin's scene.
texture_t *R_Material_SkinVariant(texture_t *t, const model_t *model)
{
    // The unsigned conversion turns a negative skin number into a huge one, so a single comparison
    // sends both negative and too large numbers to skin 0.
    unsigned s = unsigned(r_surface.skin_number);
    if (s >= unsigned(model->numskins))
        s = 0;
    if (model->skinscenes) {
        // A scene maps the skin to a run of frames. With firstframe 4, framecount 3 and framerate
        // 10, time 0.5 gives 5 % 3 = 2 and so variant 6. Fewer than two frames skips the modulo,
        // which also avoids dividing by zero.
        const animscene_t &scene = model->skinscenes[s];
        s = scene.framecount >= 2
                ? unsigned(scene.firstframe) +
                      unsigned(int(r_surface.shader_time * scene.framerate)) % unsigned(scene.framecount)
                : unsigned(scene.firstframe);
    }
    // Variants lie in blocks of num_surfaces textures, so with 10 surfaces variant 2 of t is 20
    // entries further on. The sizes are widened before multiplying.
    return s > 0 ? t + std::size_t(s) * std::size_t(model->num_surfaces) : t;
}

// Step 4: the frame of the animation chain; an empty chain keeps r.
texture_t *R_Material_AnimationFrame(texture_t *r, const render_entity_t *ent)
{
    // This kind of animation follows the entity's own frame number instead of the clock, and that
    // number may be negative or past the end, hence the wrap.
    if (r->animated == 2) {
        const int count = r->anim_total[0];
        return count > 0 ? r->anim_frames[0][R_Material_Wrap(ent->animation_inputs[0].frame, count)] : r;
    }
    if (!r->animated)
        return r;
    // The alternate list is used only if it has frames; otherwise the entity falls back to the
    // main list.
    const int list = r_surface.alternate_textures && r->anim_total[1] ? 1 : 0;
    const int count = r->anim_total[list];
    if (count <= 0)
        return r;
    // Five frames a second: at time 1.3 the product 6.5 truncates to 6, which in a chain of 4 is
    // frame 2.
    const int index = count >= 2 ? R_Material_Wrap((long long)(r_surface.shader_time * 5), count) : 0;
    return r->anim_frames[list][index];
}

// The pass's frame at the shader time; null without frames.
skin_frame_t *R_Material_PassFrame(const material_pass_t *pass)
{
    if (!pass || pass->numframes <= 0)
        return nullptr;
    return pass->skinframes[Math_WrapToInt(pass->numframes, pass->framerate * r_surface.shader_time)];
}

// Step 5. A player's skin stands in for the loader's frame for that entity
// only: the texture is shared, so the next resolution puts the loader's back.
void R_Material_SkinFrames(texture_t *r)
{
    // This has to come before the frame is chosen below. Otherwise a second player in a row would
    // save the first player's skin as the loader's frame, and the real one would be lost.
    if (r->ownskinframe_displaced) {
        r->currentskinframe = r->ownskinframe;
        r->ownskinframe_displaced = 0;
    }
    skin_frame_t *frame = nullptr;
    if (r_surface.player_colorskin_index >= 0) {
        frame = R_PlayerSkins_Get(r_surface.player_colorskin_index);
        // A player without a loaded skin gets the pass's frame. That also goes through the save
        // below, so it is undone at the next resolution like a player skin.
        if (!frame)
            frame = R_Material_PassFrame(r->materialpass);
        if (frame) {
            r->ownskinframe = r->currentskinframe;
            r->ownskinframe_displaced = 1;
        }
    } else if (r->materialpass && r->materialpass->numframes >= 2) {
        // No save is needed for an animated pass, since each resolution picks its frame afresh. A
        // pass with a single frame leaves currentskinframe alone, so a frame set by
        // r_replacemaptexture stays in place there.
        frame = R_Material_PassFrame(r->materialpass);
    }
    if (frame)
        r->currentskinframe = frame;
    if (r->backgroundpass && r->backgroundpass->numframes >= 2)
        r->backgroundcurrentskinframe = R_Material_PassFrame(r->backgroundpass);
}

// Steps 6 to 8.
std::uint32_t R_Material_BaseFlags(texture_t *r, const render_entity_t *ent, const model_t *model)
{
    // The work is done on a copy. The texture is shared between entities, so changes made for one
    // must not build up in basematerialflags.
    std::uint32_t flags = r->basematerialflags;
    // Entity opacity 0.5 on a base alpha of 0.8 gives 0.4. R_Material_Blending later turns any
    // value below 1 into alpha blending, so this must be set first.
    r->currentalpha = ent->opacity * r->basealpha;
    if ((flags & MATERIALFLAG_WATERALPHA) && (model->brush.supportwateralpha || r_novis.integer || r_trippy.integer))
        r->currentalpha *= r_wateralpha.value;
    const bool water = r_fb.water.enabled && !r_refdef.view.overlay;
    // The blended flag is needed here because R_Material_Blending strips the water flags from a
    // surface that is not blended.
    if ((flags & MATERIALFLAG_WATERSURFACE) && water)
        flags |= MATERIALFLAG_ALPHA | MATERIALFLAG_BLENDED | MATERIALFLAG_NOSHADOW;
    if (!water)
        flags &= ~(MATERIALFLAG_WATERSURFACE | MATERIALFLAG_REFRACT | MATERIALFLAG_REFLECT | MATERIALFLAG_CAMERA);
    if (ent->uses_entity_light)
        flags |= MATERIALFLAG_ENTITYLIGHT;
    if (ent->no_realtime_light)
        flags |= MATERIALFLAG_NOREALTIMELIGHT;
    return flags;
}

// A custom blend that only scales what is behind the surface.
bool R_Material_IsMultiplicativeBlend(const texture_t *r, std::uint32_t flags)
{
    if (!(flags & MATERIALFLAG_CUSTOMBLEND))
        return false;
    // Index 0 is the source factor and index 1 the destination factor. GL_DST_COLOR with GL_ZERO,
    // for example, turns a texel of 0.5 over a pixel of 0.8 into 0.4.
    const int src = r->customblendfunc[0], dst = r->customblendfunc[1];
    if (dst == GL_SRC_COLOR && (src == GL_ZERO || src == GL_ONE_MINUS_SRC_COLOR || src == GL_ONE_MINUS_SRC_ALPHA))
        return true;
    return src == GL_DST_COLOR &&
           (dst == GL_SRC_COLOR || dst == GL_ZERO || dst == GL_SRC_ALPHA || dst == GL_ONE_MINUS_SRC_ALPHA);
}

// Step 9: the light colours by lighting case.
std::uint32_t R_Material_Lighting(texture_t *r, const render_entity_t *ent, std::uint32_t flags)
{
    const float cs = r_refdef.view.brightness;
    float *const colours[] = {r->glow_colour, r->modellight_ambient, r->modellight_diffuse, r->light_direction,
                              r->modellight_specular, r->lightmap_ambient, r->lightmap_diffuse,
                              r->lightmap_specular, r->rtlight_diffuse, r->rtlight_specular};
    // Each case below fills only some of these colours. Clearing them all first keeps values from
    // the previously resolved entity from leaking into this one.
    for (float *c : colours)
        std::fill(c, c + 3, 0.0f);
    const std::uint32_t rf = r_surface.render_flags;
    constexpr float up[3] = {0, 0, 1};
    // The order of the cases matters: a multiplicative blend is tested first and so wins over
    // fullbright. Its ambient is a plain 1 without the brightness factor, because the texel itself
    // is the factor applied to the picture behind.
    if (R_Material_IsMultiplicativeBlend(r, flags)) {
        flags |= MATERIALFLAG_ENTITYLIGHT | MATERIALFLAG_NOREALTIMELIGHT;
        std::copy_n(ent->glow_tint, 3, r->glow_colour);
        std::fill(r->modellight_ambient, r->modellight_ambient + 3, 1.0f);
        std::copy_n(up, 3, r->light_direction);
    } else if ((flags & MATERIALFLAG_FULLBRIGHT) || !(rf & ENTFLAG_LIGHT)) {
        // Entity light with full ambient and no diffuse shows the texture evenly lit, and the
        // second flag excludes realtime lights, whose colours stay at zero.
        flags |= MATERIALFLAG_ENTITYLIGHT | MATERIALFLAG_NOREALTIMELIGHT;
        R_Material_Scale(r->glow_colour, ent->glow_colour, cs);
        R_Material_Scale(r->modellight_ambient, ent->fullbright_colour, cs);
        std::copy_n(up, 3, r->light_direction);
    } else if (R_Material_UsesFakeLight()) {
        // Clears the entity light flag that R_Material_BaseFlags may have set. The realtime light
        // colours stay black, in line with the flag set next.
        flags &= ~(MATERIALFLAG_FULLBRIGHT | MATERIALFLAG_ENTITYLIGHT);
        flags |= MATERIALFLAG_NOREALTIMELIGHT;
        R_Material_Scale(r->glow_colour, ent->glow_colour, cs);
        R_Material_Scale(r->modellight_ambient, ent->modellight_ambient, cs);
        R_Material_Scale(r->modellight_diffuse, ent->modellight_diffuse, cs);
        R_Material_Scale(r->modellight_specular, ent->modellight_specular, cs);
        std::copy_n(ent->modellight_direction, 3, r->light_direction);
    } else if (!(rf & (ENTFLAG_CUSTOMLIGHT | ENTFLAG_FORCEENTITYLIGHT)) && r_surface.lightmap_texcoords.data) {
        // The lightmap case needs lightmap coordinates on the surface and an entity that does not
        // ask for its own light. Diffuse and specular carry an extra factor of 2: brightness 0.5
        // leaves a lightmap_diffuse of 0.6 at 0.6, while an ambient of 0.6 becomes 0.3.
        R_Material_Scale(r->glow_colour, ent->glow_colour, cs);
        R_Material_Scale(r->light_direction, ent->modellight_direction, cs);
        R_Material_Scale(r->modellight_ambient, ent->modellight_ambient, cs);
        R_Material_Scale(r->lightmap_ambient, ent->lightmap_ambient, cs);
        R_Material_Scale(r->lightmap_diffuse, ent->lightmap_diffuse, 2 * cs);
        R_Material_Scale(r->lightmap_specular, ent->lightmap_specular, 2 * cs);
        R_Material_Scale(r->rtlight_diffuse, ent->rtlight_diffuse, cs);
        R_Material_Scale(r->rtlight_specular, ent->rtlight_specular, cs);
    } else {
        flags |= MATERIALFLAG_ENTITYLIGHT;
        R_Material_Scale(r->glow_colour, ent->glow_colour, cs);
        R_Material_Scale(r->modellight_ambient, ent->modellight_ambient, cs);
        R_Material_Scale(r->modellight_diffuse, ent->modellight_diffuse, cs);
        R_Material_Scale(r->modellight_specular, ent->modellight_specular, cs);
        std::copy_n(ent->modellight_direction, 3, r->light_direction);
        R_Material_Scale(r->rtlight_diffuse, ent->rtlight_diffuse, cs);
        R_Material_Scale(r->rtlight_specular, ent->rtlight_specular, cs);
    }
    // These stay unscaled by brightness. R_Material_Resolve tests them to decide on colour
    // mapping, and the layers multiply them by a light colour that already includes it.
    std::copy_n(ent->pants_colour, 3, r->pants_colour);
    std::copy_n(ent->shirt_colour, 3, r->shirt_colour);
    return flags;
}

// Steps 10 to 14.
std::uint32_t R_Material_Blending(const texture_t *r, std::uint32_t flags)
{
    const std::uint32_t rf = r_surface.render_flags;
    constexpr std::uint32_t blended = MATERIALFLAG_BLENDED | MATERIALFLAG_NOSHADOW;
    // Additive wins over alpha, so a half transparent additive entity gets the ADD flag and not
    // ALPHA from here.
    if (rf & ENTFLAG_ADDITIVE)
        flags |= MATERIALFLAG_ADD | blended;
    else if (r->currentalpha < 1)
        flags |= MATERIALFLAG_ALPHA | blended;
    // R_Material_Layers tests ADD and ALPHA before CUSTOMBLEND, so leaving either set would hide
    // the custom factors. BLENDED is kept.
    if (flags & MATERIALFLAG_CUSTOMBLEND)
        flags &= ~(MATERIALFLAG_ALPHA | MATERIALFLAG_ADD);
    if (rf & ENTFLAG_DOUBLESIDED)
        flags |= MATERIALFLAG_TWOSIDED | MATERIALFLAG_NOSHADOW;
    if (rf & (ENTFLAG_VIEWMODEL | ENTFLAG_NODEPTHTEST))
        flags |= MATERIALFLAG_NEARDEPTHRANGE;
    if (r->backgroundpass)
        flags |= MATERIALFLAG_BACKGROUNDLAYER;
    constexpr std::uint32_t waterpass = MATERIALFLAG_WATERSURFACE | MATERIALFLAG_REFRACT | MATERIALFLAG_CAMERA;
    // After this no surface has both BLENDED and a water pass flag: an opaque one loses the water
    // flags, a blended one with any of them loses BLENDED.
    if (!(flags & MATERIALFLAG_BLENDED))
        flags &= ~waterpass;
    else if (flags & waterpass)
        flags &= ~MATERIALFLAG_BLENDED;
    constexpr std::uint32_t blendbits =
        MATERIALFLAG_ALPHA | MATERIALFLAG_ADD | MATERIALFLAG_BLENDED | MATERIALFLAG_CUSTOMBLEND;
    // Only plain alpha blending qualifies; an additive or custom blend fails the exact comparison.
    // The surface then counts as alpha tested and opaque, so its first layer writes depth and the
    // depth write rule below no longer applies.
    if (vid.support.arb_multisample && vid.samples >= 2 && r_transparent_alphatocoverage.integer >= 2 &&
        (flags & blendbits) == (MATERIALFLAG_ALPHA | MATERIALFLAG_BLENDED))
        flags = (flags & ~(blendbits | MATERIALFLAG_ALPHATEST)) | MATERIALFLAG_ALPHATEST;
    // Limited to surfaces that became blended during this resolution, such as a solid texture on a
    // fading entity. One whose base flags already say BLENDED does not get depth writes from here.
    if ((flags & MATERIALFLAG_BLENDED) && !(flags & MATERIALFLAG_NODEPTHTEST) && r_transparentdepthmasking.integer &&
        !(r->basematerialflags & MATERIALFLAG_BLENDED))
        flags |= MATERIALFLAG_BLENDDEPTHWRITE;
    return flags;
}

void R_Material_ApplyPassTcMods(mat4_t *matrix, const material_pass_t *pass, std::uint32_t flags)
{
    // The list ends at the first zero tcmod or after Z3MAXTCMODS entries. Order counts, because
    // each modifier is concatenated with the result of those before it.
    for (int i = 0; i < Z3MAXTCMODS && pass->tcmods[i].tcmod; ++i)
        R_Texture_ApplyTcMod(matrix, &pass->tcmods[i], flags);
}

// Step 15 and the background half of step 19.
void R_Material_TexMatrices(texture_t *r)
{
    // Reads currentmaterialflags, so R_Material_Resolve must store the flags first. With
    // KEEPTEXMATRIX and no water scroll, the matrices already in the texture are the starting
    // point for the modifiers.
    if (r->currentmaterialflags & MATERIALFLAG_WATERSCROLL) {
        r->currenttexmatrix = r->currentbackgroundtexmatrix = r_waterscrollmatrix;
    } else if (!(r->currentmaterialflags & MATERIALFLAG_KEEPTEXMATRIX)) {
        Mat4_SetIdentity(&r->currenttexmatrix);
        Mat4_SetIdentity(&r->currentbackgroundtexmatrix);
    }
    if (r->materialpass)
        R_Material_ApplyPassTcMods(&r->currenttexmatrix, r->materialpass, r->currentmaterialflags);
    if (r->backgroundpass)
        R_Material_ApplyPassTcMods(&r->currentbackgroundtexmatrix, r->backgroundpass, r->currentmaterialflags);
}

rtexture_t *R_Material_BaseOf(const skin_frame_t *f, bool colormapping)
{
    if (!f)
        return nullptr;
    // With colour mapping the pants and shirt parts are supplied separately, so the plain base is
    // used. Otherwise the merged image is preferred, and the base stands in when there is none.
    if (colormapping)
        return f->base_texture;
    return f->merged_texture ? f->merged_texture : f->base_texture;
}

rtexture_t *R_Material_Or(rtexture_t *texture, rtexture_t *fallback)
{
    return texture ? texture : fallback;
}

// Steps 18 and 19.
void R_Material_Textures(texture_t *r)
{
    const skin_frame_t *f = r->currentskinframe;
    const bool cm = r->colormapping != 0;
    r->basetexture = R_Material_Or(R_Material_BaseOf(f, cm), r_texture_notexture);
    r->pantstexture = cm && f ? f->pants_texture : nullptr;
    r->shirttexture = cm && f ? f->shirt_texture : nullptr;
    r->nmaptexture = R_Material_Or(f ? f->normalmap_texture : nullptr, r_texture_blanknormalmap);
    // Black is only the starting value. R_Material_Gloss replaces it where gloss applies, and so
    // has to run after this function.
    r->glosstexture = r_texture_black;
    r->glowtexture = f ? f->glow_texture : nullptr;
    r->fogtexture = f ? f->fogmask_texture : nullptr;
    r->reflectmasktexture = f ? f->reflect_texture : nullptr;
    // Without a background pass the slots get neutral textures, and the function ends before any
    // background frame is read.
    if (!r->backgroundpass) {
        r->backgroundbasetexture = r_texture_white;
        r->backgroundnmaptexture = r_texture_blanknormalmap;
        r->backgroundglosstexture = r_texture_black;
        r->backgroundglowtexture = nullptr;
        return;
    }
    const skin_frame_t *b = r->backgroundcurrentskinframe;
    r->backgroundbasetexture = R_Material_BaseOf(b, cm);
    r->backgroundnmaptexture = R_Material_Or(b ? b->normalmap_texture : nullptr, r_texture_blanknormalmap);
    r->backgroundglosstexture = r_texture_black;
    r->backgroundglowtexture = b ? b->glow_texture : nullptr;
    // True when exactly one of the two has a glow. The other gets black, which adds nothing, so
    // the glow textures are either both present or both null.
    if (!r->glowtexture != !r->backgroundglowtexture) {
        r->glowtexture = R_Material_Or(r->glowtexture, r_texture_black);
        r->backgroundglowtexture = R_Material_Or(r->backgroundglowtexture, r_texture_black);
    }
}

// Step 20.
void R_Material_Gloss(texture_t *r)
{
    r->specularpower = r_shadow_glossexponent.value;
    r->specularscale = 0;
    if (r_shadow_gloss.value > 0) {
        const skin_frame_t *f = r->currentskinframe, *b = r->backgroundcurrentskinframe;
        rtexture_t *gloss = f ? f->gloss_texture : nullptr;
        rtexture_t *bgloss = b ? b->gloss_texture : nullptr;
        // One gloss map is enough to turn gloss on for both halves; the half without one uses
        // white. At an intensity of 0 or less both stay black and the scale stays 0.
        if (gloss || bgloss) {
            if (r_shadow_glossintensity.value > 0) {
                r->glosstexture = R_Material_Or(gloss, r_texture_white);
                r->backgroundglosstexture = R_Material_Or(bgloss, r_texture_white);
                r->specularscale = r_shadow_glossintensity.value;
            }
        } else if (r_shadow_gloss.integer != 1 && r_shadow_gloss2intensity.value > 0) {
            r->glosstexture = r->backgroundglosstexture = r_texture_white;
            r->specularpower = r_shadow_gloss2exponent.value;
            r->specularscale = r_shadow_gloss2intensity.value;
        }
    }
    // The material's own modifiers come last so that they act on whichever exponent and intensity
    // were chosen; a scale of 0 remains 0.
    r->specularpower *= r->glossexponentmod;
    r->specularscale *= r->glossintensitymod;
}

// Step 21: lightmaps shown alone.
void R_Material_ShowLightmaps(texture_t *r)
{
    // Overwrites what R_Material_Textures and R_Material_Gloss chose, so it must follow both. The
    // even grey leaves the lighting as the only variation.
    r->basetexture = r_texture_grey128;
    r->pantstexture = r->shirttexture = r->glosstexture = r_texture_black;
    // Values of 2 and up keep the surface's normal maps.
    if (gl_lightmaps.integer <= 1)
        r->nmaptexture = r->backgroundnmaptexture = r_texture_blanknormalmap;
    r->backgroundbasetexture = nullptr;
    r->glowtexture = r->fogtexture = r->reflectmasktexture = r->backgroundglowtexture = nullptr;
    r->backgroundglosstexture = r_texture_black;
    constexpr std::uint32_t kept = MATERIALFLAG_NODEPTHTEST | MATERIALFLAG_TWOSIDED | MATERIALFLAG_NEARDEPTHRANGE |
                                   MATERIALFLAG_ENTITYLIGHT;
    // Dropping the blend flags makes the surface opaque, and adding WALL makes R_Material_Layers
    // build layers for it even if it was not a wall before.
    r->currentmaterialflags = (r->currentmaterialflags & kept) | MATERIALFLAG_WALL;
    r->specularscale = 0;
}

void R_Material_AddLayer(texture_t *r, int type, int depthmask, int src, int dst, rtexture_t *texture,
                         const float colour[3])
{
    // The caller must reset currentnumlayers first. One resolution adds at most eight layers:
    // three lit, three ambient, one glow and one fog, so currentlayers needs room for that many.
    texture_layer_t &l = r->currentlayers[r->currentnumlayers++];
    l = {.type = type, .depthmask = depthmask, .blendfunc = {src, dst}, .texture = texture,
         .texmatrix = r->currenttexmatrix, .color = {colour[0], colour[1], colour[2], r->currentalpha}};
}

// The pants and shirt layers of one layer type, each times the light colour.
void R_Material_AddColourMapLayers(texture_t *r, int type, const float light[3])
{
    const struct { const float *colour; rtexture_t *texture; } parts[2] = {{r->pants_colour, r->pantstexture},
                                                                          {r->shirt_colour, r->shirttexture}};
    for (const auto &part : parts) {
        // A part that is black or has no texture would add nothing to the picture, so it takes up
        // no layer.
        if (R_Material_Length2(part.colour) < R_MATERIAL_BLACK || !part.texture)
            continue;
        // The tint and light multiply per channel: pants at 0.5 under light of 0.8 give 0.4. The
        // result is added on top of the base layer.
        const float colour[3] = {part.colour[0] * light[0], part.colour[1] * light[1], part.colour[2] * light[2]};
        R_Material_AddLayer(r, type, 0, GL_SRC_ALPHA, GL_ONE, part.texture, colour);
    }
}

// Step 23: the fixed-function layers of a wall.
void R_Material_Layers(texture_t *r)
{
    const std::uint32_t flags = r->currentmaterialflags;
    // GL_ONE and GL_ZERO replace what is behind, which is right for an opaque surface; the flags
    // below pick other factors.
    int src = GL_ONE, dst = GL_ZERO;
    if (flags & MATERIALFLAG_ADD) {
        src = GL_SRC_ALPHA;
        dst = GL_ONE;
    } else if (flags & MATERIALFLAG_ALPHA) {
        src = GL_SRC_ALPHA;
        dst = GL_ONE_MINUS_SRC_ALPHA;
    } else if (flags & MATERIALFLAG_CUSTOMBLEND) {
        src = r->customblendfunc[0];
        dst = r->customblendfunc[1];
    }
    // The base layer goes first because the later ones blend over it. It alone may write depth,
    // and only when the surface is not blended.
    R_Material_AddLayer(r, LAYERTYPE_LITTEXTURE, !(flags & MATERIALFLAG_BLENDED), src, dst, r->basetexture,
                        r->lightmap_diffuse);
    R_Material_AddColourMapLayers(r, LAYERTYPE_LITTEXTURE, r->lightmap_diffuse);
    // Entity lit surfaces skip the ambient pass, and so do those whose ambient is close to black.
    if (!(flags & MATERIALFLAG_ENTITYLIGHT) && R_Material_Length2(r->lightmap_ambient) >= R_MATERIAL_BLACK) {
        R_Material_AddLayer(r, LAYERTYPE_TEXTURE, 0, GL_SRC_ALPHA, GL_ONE, r->basetexture, r->lightmap_ambient);
        R_Material_AddColourMapLayers(r, LAYERTYPE_TEXTURE, r->lightmap_ambient);
    }
    if (r->glowtexture && !gl_lightmaps.integer)
        R_Material_AddLayer(r, LAYERTYPE_TEXTURE, 0, GL_SRC_ALPHA, GL_ONE, r->glowtexture, r->glow_colour);
    // An additive surface gets no fog layer. For an opaque one the factors fade the picture
    // towards the fog colour; for a blended one the fog is added to what is there.
    if (r_fogstate.enabled && !(flags & MATERIALFLAG_ADD))
        R_Material_AddLayer(r, LAYERTYPE_FOG, 0, GL_SRC_ALPHA,
                            flags & MATERIALFLAG_BLENDED ? GL_ONE : GL_ONE_MINUS_SRC_ALPHA, r->fogtexture,
                            r_fogstate.color);
}

// Runs the steps in an order they depend on: the frame first, then flags and light colours, then
// matrices, textures and gloss, and the layers last because they copy the finished values.
void R_Material_Resolve(texture_t *r, const render_entity_t *ent, const model_t *model)
{
    R_Material_SkinFrames(r);
    std::uint32_t flags = R_Material_BaseFlags(r, ent, model);
    flags = R_Material_Lighting(r, ent, flags);
    r->currentmaterialflags = R_Material_Blending(r, flags);
    R_Material_TexMatrices(r);
    // Depends on the colours copied by R_Material_Lighting. The two squared lengths are summed, so
    // a single non-black colour is enough to switch colour mapping on.
    r->colormapping = R_Material_Length2(r->pants_colour) + R_Material_Length2(r->shirt_colour) >= R_MATERIAL_BLACK;
    // Comes before R_Material_Textures, which reads the frame's texture pointers for the same
    // colour mapping state.
    if (skin_frame_t *f = r->currentskinframe)
        R_SkinPalette_Generate(f, r->colormapping != 0);
    R_Material_Textures(r);
    R_Material_Gloss(r);
    if (gl_lightmaps.integer)
        R_Material_ShowLightmaps(r);
    // A scale of 1 would change nothing. A scale of 0, as without gloss or in the lightmap view,
    // turns all three specular colours black.
    if (r->specularscale != 1) {
        for (float *c : {r->modellight_specular, r->lightmap_specular, r->rtlight_specular})
            R_Material_Scale(c, c, r->specularscale);
    }
    // Without this reset the layers of earlier resolutions would pile up. A surface that is not a
    // wall ends with none.
    r->currentnumlayers = 0;
    if (r->currentmaterialflags & MATERIALFLAG_WALL)
        R_Material_Layers(r);
}

}  // namespace

bool R_Material_UsesFakeLight()
{
    const model_t *world = r_refdef.scene.world_model;
    // A setting of 2 forces fake light everywhere; 1 uses it only when a world is loaded that has
    // no light data.
    return r_fakelight.integer >= 2 ||
           (r_fakelight.integer && world && !R_View_WorldHasLightData(world));
}

texture_t *R_Texture_ResolveCurrent(texture_t *t)
{
    const render_entity_t *ent = r_surface.entity;
    // The result is reused within a frame for the same entity. The key sits on t, the texture
    // passed in, not on the variant returned. That variant holds the values of its latest
    // resolution, so a caller must use them before it is resolved for another entity.
    if (t->lastupdate_counter == r_framecount && t->lastupdate_entity == ent && !r_surface.force_texture_update)
        return t->currentframe;
    t->lastupdate_counter = r_framecount;
    t->lastupdate_entity = ent;
    // Only entity numbers from 32768 to 65535 are recorded; any other gives 0.
    t->camera_entity = ent->entity_number >= 32768 && ent->entity_number <= 65535 ? ent->entity_number : 0;
    const model_t *model = ent->model;
    // The skin variant is picked first because each variant has its own animation chain.
    texture_t *r = R_Material_AnimationFrame(R_Material_SkinVariant(t, model), ent);
    t->currentframe = r;
    R_Material_Resolve(r, ent, model);
    return r;
}

void R_Texture_ApplyTcMod(mat4_t *matrix, const z3shadertcmodinfo_t *tcmod, std::uint32_t materialflags)
{
    const double time = r_surface.shader_time;
    const float *p = tcmod->parms;
    mat4_t m;
    Mat4_SetIdentity(&m);
    switch (tcmod->tcmod) {
    case TCMOD_ENTITYTRANSLATE:
    case TCMOD_TURB:
        break;
    // Shifting by half a texture before and after makes the turn pivot on the centre of the image
    // instead of its corner.
    case TCMOD_ROTATE:
        Mat4_CreateTranslate(&m, 0.5f, 0.5f, 0);
        Mat4_ConcatRotate(&m, float(p[0] * time), 0, 0, 1);
        Mat4_ConcatTranslate(&m, -0.5f, -0.5f, 0);
        break;
    case TCMOD_SCALE:
        Mat4_CreateScale3(&m, p[0], p[1], 1);
        break;
    case TCMOD_SCROLL: {
        // Only the fraction is kept, as whole steps look the same on a repeating texture: speed
        // 0.3 at time 4 gives 1.2 and so 0.2. This keeps the offset small however long the game
        // runs.
        const float x = float(p[0] * time), y = float(p[1] * time);
        Mat4_CreateTranslate(&m, x - std::floor(x), y - std::floor(y), 0);
        break;
    }
    case TCMOD_STRETCH: {
        // A wave of 0 has no stretch: the coordinates stay.
        const float v = R_Wave_Value(tcmod->wavefunc, tcmod->waveparms);
        if (v == 0)
            break;
        // The offset keeps the centre fixed: for a wave of 2, f is 0.5 and the offset 0.25, so
        // coordinate 0.5 maps to 0.25 + 0.25 = 0.5.
        const float f = 1 / v, c = 1 - f;
        Mat4_CreateFromOriginAnglesScale(&m, c * 0.5f, c * 0.5f, 0, 0, 0, 0, f);
        break;
    }
    case TCMOD_TRANSFORM: {
        // Four columns of three: x becomes p[0] * x + p[2] * y + p[4], and y becomes p[1] * x +
        // p[3] * y + p[5].
        const float columns[12] = {p[0], p[1], 0, p[2], p[3], 0, 0, 0, 1, p[4], p[5], 0};
        Mat4_From12FloatColumnMajor(&m, columns);
        break;
    }
    case TCMOD_PAGE: {
        // Fewer than one column or row, or a page time of 0, shows the
        // first page; the page count stays within an int.
        constexpr float most = 32768;
        // Written as a negated range test so that a NaN is rejected too. The largest grid left is
        // 32767 by 32767, about 1.07 billion pages.
        if (!(p[0] >= 1 && p[0] < most && p[1] >= 1 && p[1] < most))
            break;
        const int n = int(p[0]), rows = int(p[1]);
        const float period = p[2] * float(n) * float(rows);
        if (period == 0 || !std::isfinite(period))
            break;
        // With 4 columns, 2 rows and p[2] of 0.5 the cycle lasts 4. Time 6.6 gives 1.65, the
        // fraction 0.65 times 8 pages is 5.2, and page 5 sits at column 1, row 1, an offset of
        // 0.25 and 0.5.
        const float a = float(time / period);
        const float f = a - std::floor(a);
        // The clamp covers rounding that would bring the product up to the page count itself, one
        // past the last page.
        const int k = std::clamp(int(std::floor(f * float(n * rows))), 0, n * rows - 1);
        Mat4_CreateTranslate(&m, float(k % n) / p[0], float(k / n) / p[1], 0);
        break;
    }
    default:
        if (materialflags & MATERIALFLAG_WATERSCROLL)
            m = r_waterscrollmatrix;
        break;
    }
    // The copy keeps the input intact while matrix is being written as the output.
    const mat4_t old = *matrix;
    Mat4_Concat(matrix, &m, &old);
}
