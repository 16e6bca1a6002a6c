// cl_effects.cpp - temporary render entities, sprite effects, beams, light
// flashes and light styles.
#include "client/cl_effects.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "client/cl_collision.h"
#include "client/cl_entities.h"
#include "client/cl_main.h"
#include "client/client.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/zone.h"
#include "gfx/palette.h"
#include "render/gl_rmain.h"
#include "render/r_lightning.h"
#include "render/r_main_cvars.h"
#include "render/r_scene.h"
#include "screen/view.h"

namespace {

// Turns short-lived visual things into scene entries for one frame: sprite animations, beams,
// dynamic lights and light styles. Effects, beams and lights live in fixed slot arrays of cl,
// where a zero field marks a free slot and a count one past the highest used slot bounds the
// per-frame loops. What they draw comes out of CL_NewTempEntity, whose pool is emptied by
// CL_ResetTempEntities, so the reset has to come before the scene steps of a frame. The steps that
// add to the scene also retire what has run out, and CL_DecayLightFlashes does the same for
// lights.
constexpr float CL_BEAM_LIFETIME = 0.2f;   // seconds a beam outlives its message
constexpr float CL_BEAM_SEGMENT = 30;      // units between the models of a beam chain
constexpr int CL_MAX_BEAM_ENTITY = 32767;

// Asked before an entry is appended, because CL_AddToScene itself does not look at the capacity.
bool CL_SceneFull()
{
    return r_scene.entity_count >= r_scene.entity_capacity;
}

// The caller must have ruled out a full scene. The list keeps the pointer, so the entity has to
// stay where it is until the frame is drawn.
void CL_AddToScene(render_entity_t *ent)
{
    r_scene.entity_list[r_scene.entity_count++] = ent;
}

// A temporary entity drawn with the model, alpha and modulations 1.
render_entity_t *CL_NewModelTempEntity(model_t *model, double shadertime)
{
    // Null when the scene or the pool is full; callers have to test for it before they set a
    // matrix.
    render_entity_t *ent = CL_NewTempEntity(shadertime);
    if (ent)
        ent->model = model;
    return ent;
}

// The effect's frame pair at cl.time into its temporary entity; false when
// the animation has run out.
bool CL_AnimateEffect(cl_effect_t *e)
{
    // The position in the animation as a fractional frame. With startframe 2, framerate 10 and
    // 0.35 seconds gone, f is 5.5: frame 5 is shown, half blended into frame 6.
    const float f = float(e->startframe + e->framerate * (cl.time - e->starttime));
    const int n = int(f);
    // endframe is exclusive: with startframe 2 and 6 frames it is 8, so at 10 frames per second
    // the effect ends after 0.6 seconds.
    if (n < 0 || n >= e->endframe)
        return false;
    // The old start time moves to frame1time before frame2time is overwritten. This runs before
    // the drawing test, so an effect that is not drawn still keeps its times current.
    if (n != e->frame) {
        e->frame = n;
        e->frame1time = e->frame2time;
        e->frame2time = cl.time;
    }
    // Hidden is not finished: true keeps the slot, and the effect goes on running out by the
    // clock.
    if (!r_draweffects.integer)
        return true;
    render_entity_t *ent = CL_NewModelTempEntity(CL_GetModelByIndex(e->modelindex), e->starttime);
    // A full pool costs the effect this frame's picture and nothing more; false here would make
    // CL_AddEffectsToScene free the slot.
    if (!ent)
        return true;
    ent->animation_inputs[0] = {.frame = n, .lerp = 1 - (f - float(n)), .start = e->frame1time};
    // The last frame has no successor to blend into, so its second input is cleared.
    if (n + 1 < e->endframe)
        ent->animation_inputs[1] = {.frame = n + 1, .lerp = f - float(n), .start = e->frame2time};
    else
        ent->animation_inputs[1] = {};
    Mat4_CreateTranslate(&ent->model_to_world, e->origin[0], e->origin[1], e->origin[2]);
    CL_UpdateRenderEntity(ent);
    return true;
}

// One more than the highest slot for which used() holds.
template <typename T, typename F>
int CL_TrimCount(const T *slots, int count, F used)
{
    // Free slots below the highest used one stay inside the count: with slots 0 and 2 used out of
    // 5, the result is 3. The loops over the slots therefore still test each one.
    while (count > 0 && !used(slots[count - 1]))
        count--;
    return count;
}

// Yaw and pitch in [0, 360) of a direction.
void CL_BeamAngles(const float d[3], float *yaw, float *pitch)
{
    // A vertical direction has no yaw, so it is set to 0 and the pitch is given outright: 90 up,
    // 270 down or for a zero vector.
    if (d[0] == 0 && d[1] == 0) {
        *yaw = 0;
        *pitch = d[2] > 0 ? 90 : 270;
        return;
    }
    *yaw = float(std::atan2(d[1], d[0]) * 180 / M_PI);
    if (*yaw < 0)
        *yaw += 360;
    *pitch = float(std::atan2(d[2], std::sqrt(d[0] * d[0] + d[1] * d[1])) * 180 / M_PI);
    if (*pitch < 0)
        *pitch += 360;
}

// The beam as a chain of its model, one every CL_BEAM_SEGMENT units; false
// when the scene or the temporary pool ran out.
bool CL_AddBeamModels(const beam_t *b, const float start[3], const float end[3])
{
    // The yaw and pitch are taken before Vec3_Normalize turns d into a unit vector and hands back
    // the length. Models stand at the start and every 30 units on while some length remains: a
    // beam of 100 units gets four, at 0, 30, 60 and 90, and one of zero length gets none.
    float d[3] = {end[0] - start[0], end[1] - start[1], end[2] - start[2]};
    float yaw, pitch;
    CL_BeamAngles(d, &yaw, &pitch);
    float length = Vec3_Normalize(d);
    float point[3] = {start[0], start[1], start[2]};
    for (; length > 0; length -= CL_BEAM_SEGMENT) {
        render_entity_t *ent = CL_NewModelTempEntity(b->model, 0);
        if (!ent)
            return false;
        // Each segment gets a new random roll on each call, which makes the chain flicker from
        // frame to frame.
        const float roll = float(std::rand() % 360);
        Mat4_CreateFromOriginAnglesScale(&ent->model_to_world, point[0], point[1], point[2], -pitch, yaw, roll, 1);
        CL_UpdateRenderEntity(ent);
        for (int i = 0; i < 3; i++)
            point[i] += d[i] * CL_BEAM_SEGMENT;
    }
    return true;
}

// The light at a lightning beam's end.
void CL_AddBeamEndLight(const float end[3])
{
    mat4_t m;
    // The scale of the matrix carries the light's radius, here 200 units, as CL_AddLightsToScene
    // does with Mat4_Scale.
    Mat4_CreateFromOriginAnglesScale(&m, end[0], end[1], end[2], 0, 0, 0, 200);
    const float color[3] = {0.3f, 0.7f, 1.0f};
    CL_AddSceneLight(&m, color, -1, nullptr, 1, 1, 0.25f, 1, 0, 0);
}

// The value of light style map at the time's step i and fraction frac.
void CL_LightStyleValue(const cl_lightstyle_t &style, int i, float frac, float *value, int *value16)
{
    // A style without a string is full brightness: 1 as a float, 256 in the 16-bit form.
    if (style.length <= 0) {
        *value = 1;
        *value16 = 256;
        return;
    }
    if (style.map[0] == '=') {
        // A number in 1/256 steps, like the letters' values: "=1" is full, 256.
        *value = float(std::atof(style.map + 1));
        *value16 = int(*value * 256);
        return;
    }
    // The length is held within the map array whatever the style claims, as it is the divisor and
    // bound of the index below.
    const int length = std::min(style.length, MAX_STYLESTRING - 1);
    // Adding length and taking the remainder again keeps the index from going negative: at step 0
    // the earlier letter is number -1, which becomes the last one of the string.
    const int a = style.map[(i % length + length) % length] - 'a';
    const int b = style.map[((i - 1) % length + length) % length] - 'a';
    // A letter counts 22/256 for each place after 'a', so a steady 'm' is 12 * 22 = 264, slightly
    // above full. Without r_lerplightstyles the 16-bit value takes the current letter unblended,
    // while the float value is blended either way.
    const float v = float(a) * frac + float(b) * (1 - frac);
    *value = v * (22.0f / 256);
    *value16 = r_lerplightstyles.integer ? int(v * 22) : 22 * a;
}

// Styles step ten times a second. At 1.234 seconds t is 12.34, so letter 12 weighs 0.34 and letter
// 11 weighs 0.66; the blend thus reaches a letter at the end of its step.
void CL_AddLightStyles()
{
    const float t = float(cl.time * 10);
    const int i = int(std::floor(t));
    const float frac = t - float(i);
    for (int j = 0; j < R_MAXLIGHTSTYLES; j++) {
        if (cl.lightstyles && j < cl.lightstyle_capacity) {
            int value16 = 0;
            CL_LightStyleValue(cl.lightstyles[j], i, frac, &r_scene.style_brightness[std::size_t(j)], &value16);
            // The scene keeps 16 bits: a "=" style beyond them saturates instead of wrapping.
            r_scene.style_scale256[j] = static_cast<std::uint16_t>(std::clamp(value16, 0, 65535));
        } else {
            // Styles without a client record stay at full brightness, so that surfaces using them
            // do not go dark.
            r_scene.style_brightness[std::size_t(j)] = 1;
            r_scene.style_scale256[j] = 256;
        }
    }
}

} // namespace

// A full scene is tested first, as a larger pool would not help there. A full pool only sets a
// flag: growing it here would move entities that the scene list already points to.
render_entity_t *CL_NewTempEntity(double shadertime)
{
    if (CL_SceneFull())
        return nullptr;
    if (r_scene.frame_entity_count >= r_scene.frame_entity_capacity) {
        r_scene.frame_entities_full = true;
        return nullptr;
    }
    render_entity_t *ent = &r_scene.frame_entities[r_scene.frame_entity_count++];
    *ent = render_entity_t{};
    CL_AddToScene(ent);
    ent->shader_time_base = shadertime;
    return ent;
}

// Must run when the scene no longer uses last frame's temporary entities: their slots are handed
// out again, and growing frees the array they were in. The entities are not copied to the new
// array, since the count is already 0.
void CL_ResetTempEntities()
{
    r_scene.frame_entity_count = 0;
    if (!r_scene.frame_entities_full)
        return;
    const int old = r_scene.frame_entity_capacity;
    Con_Printf("CL_NewTempEntity: grow maxtempentities from %i to %i\n", old, old * 2);
    auto *grown = static_cast<render_entity_t *>(
        Mem_Alloc(cls.long_term_pool, nullptr, sizeof(render_entity_t) * std::size_t(old) * 2));
    // The pool hands out raw memory, so each record is constructed before its first use.
    for (int i = 0; i < old * 2; i++)
        new (&grown[i]) render_entity_t{};
    Mem_Free(r_scene.frame_entities);
    r_scene.frame_entities = grown;
    r_scene.frame_entity_capacity = old * 2;
    r_scene.frame_entities_full = false;
}

// With no free slot the effect is dropped without a message. The refusals matter to
// CL_AnimateEffect: a rate of 0 would never reach endframe, and a count of 0 would end at once.
void CL_Effect(const float origin[3], int modelindex, int startframe, int framecount, float framerate)
{
    if (!modelindex)
        return;
    if (framerate < 1) {
        Con_Printf("CL_Effect: framerate %f is < 1\n", double(framerate));
        return;
    }
    if (framecount < 1) {
        Con_Printf("CL_Effect: framecount %i is < 1\n", framecount);
        return;
    }
    cl_effect_t *end = cl.effects + cl.effect_capacity;
    cl_effect_t *e = std::find_if(cl.effects, end, [](const cl_effect_t &s) { return !s.active; });
    if (e == end)
        return;
    *e = {.active = 1, .origin = {origin[0], origin[1], origin[2]}, .starttime = cl.time, .framerate = framerate,
          .modelindex = modelindex, .startframe = startframe, .endframe = startframe + framecount, .frame = 0,
          .frame1time = cl.time, .frame2time = cl.time};
    // The count has to cover the new slot, or CL_AddEffectsToScene would not reach it.
    cl.num_effects = std::max(cl.num_effects, int(e - cl.effects) + 1);
}

// The light is dropped without a message when no slot is free. Its origin is moved to a nearby
// spot outside solid and written back to the matrix, so that both agree.
void CL_AllocLightFlash(const void *owner, const mat4_t *matrix, float radius, float red, float green, float blue,
                        float decay, float lifetime, int cubemapnum, int style, int shadow, float corona,
                        int flags, float coronasizescale, float ambientscale, float diffusescale,
                        float specularscale)
{
    // A radius of 0 marks a free slot, and the decay divides by it.
    if (!(radius > 0))
        return;
    cl_dlight_t *end = cl.dlights + cl.dlight_capacity;
    cl_dlight_t *dl = std::find_if(cl.dlights, end, [](const cl_dlight_t &d) { return d.radius == 0; });
    if (dl == end)
        return;
    *dl = cl_dlight_t{};
    cl.num_dlights = std::max(cl.num_dlights, int(dl - cl.dlights) + 1);
    Mat4_Normalize(&dl->matrix, matrix);
    dl->owner = owner;
    float origin[3];
    Mat4_GetOrigin(&dl->matrix, origin);
    CL_FindNonSolidLocation(origin, dl->origin, 6);
    Mat4_SetOrigin(&dl->matrix, dl->origin[0], dl->origin[1], dl->origin[2]);
    dl->radius = dl->initialradius = radius;
    const float color[3] = {red, green, blue};
    std::copy_n(color, 3, dl->color);
    std::copy_n(color, 3, dl->initialcolor);
    // Units of radius per second become a share of intensity per second: a decay of 400 on a
    // radius of 200 gives 2, which spends the light in half a second.
    dl->decay = decay / radius;
    dl->intensity = 1;
    // Without a lifetime die stays 0, so the first CL_DecayLightFlashes at a later client time
    // frees the light.
    dl->die = lifetime ? float(cl.time + lifetime) : 0;
    if (cubemapnum > 0)
        std::snprintf(dl->cubemapname, sizeof(dl->cubemapname), "cubemaps/%i", cubemapnum);
    dl->style = style;
    dl->shadow = shadow;
    dl->corona = corona;
    dl->flags = flags;
    dl->coronasizescale = coronasizescale;
    dl->ambientscale = ambientscale;
    dl->diffusescale = diffusescale;
    dl->specularscale = specularscale;
}

// The count is rebuilt from zero while the old one bounds the loop, and ends one past the last
// light still alive. A radius of 0 frees a slot, which is why the scene step tests the radius.
void CL_DecayLightFlashes(float frametime)
{
    const int count = cl.num_dlights;
    cl.num_dlights = 0;
    for (int i = 0; i < count; i++) {
        cl_dlight_t &dl = cl.dlights[i];
        if (!dl.radius)
            continue;
        dl.intensity -= dl.decay * frametime;
        if (!(dl.die > cl.time && dl.intensity > 0)) {
            dl.radius = 0;
            continue;
        }
        // Radius and colour are worked out from their initial values each time, so the fading does
        // not compound and a changed setting takes effect at once.
        dl.radius = cl_dlights_decayradius.integer ? dl.initialradius * dl.intensity : dl.initialradius;
        const float brightness = cl_dlights_decaybrightness.integer ? dl.intensity : 1;
        for (int k = 0; k < 3; k++)
            dl.color[k] = dl.initialcolor[k] * brightness;
        cl.num_dlights = i + 1;
    }
}

// The entity's own slot is looked for first, even if its beam has expired, and then a free one. A
// beam without an owner goes straight to a free slot and so never replaces another.
void CL_NewBeam(int entity, const float start[3], const float end[3], model_t *model, int lightning)
{
    if (entity > CL_MAX_BEAM_ENTITY) {
        Con_Printf("CL_NewBeam: invalid entity number %i\n", entity);
        entity = 0;
    }
    // Makes room in the entity array for the owner; this may move cl.entities.
    CL_ExpandEntities(entity);
    beam_t *last = cl.beams + cl.beam_capacity;
    beam_t *b = last;
    if (entity)
        b = std::find_if(cl.beams, last, [entity](const beam_t &s) { return s.entity == entity; });
    if (b == last)
        b = std::find_if(cl.beams, last, [](const beam_t &s) { return !s.model; });
    if (b == last) {
        Con_Print("beam list overflow!\n");
        return;
    }
    cl.num_beams = std::max(cl.num_beams, int(b - cl.beams) + 1);
    *b = {.entity = entity, .lightning = lightning, .model = model, .endtime = float(cl.mtime[0] + CL_BEAM_LIFETIME),
          .start = {start[0], start[1], start[2]}, .end = {end[0], end[1], end[2]}};
}

void CL_GetBeamPositions(const beam_t *beam, float start[3], float end[3])
{
    std::copy_n(beam->start, 3, start);
    std::copy_n(beam->end, 3, end);
    if (beam->entity != cl.viewentity)
        return;
    // The start is moved to the view entity's rendered place unless the chase camera is on, so the
    // beam does not trail behind the player between updates.
    const render_entity_t &view = cl.entities[cl.viewentity].render;
    if (cl_beams_tolvapositionhack.integer && !chase_active.integer)
        Mat4_GetOrigin(&view.model_to_world, start);
    if (!cl_beams_instantaimhack.integer)
        return;
    // The length is measured from the start as it may have just been moved, then laid along the
    // view's forward axis: a 500 unit beam ends at (500, 0, 0) in view space.
    const float d[3] = {end[0] - start[0], end[1] - start[1], end[2] - start[2]};
    const float ahead[3] = {std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]), 0, 0};
    Mat4_TransformPoint(&r_refdef.view.camera_matrix, ahead, end);
}

void CL_AddBeamsToScene()
{
    for (int i = 0; i < cl.num_beams; i++) {
        beam_t *b = &cl.beams[i];
        if (!b->model)
            continue;
        // Clearing the model is what frees the slot; the other fields stay until a new beam
        // overwrites them.
        if (cl.time > b->endtime) {
            b->model = nullptr;
            continue;
        }
        float start[3], end[3];
        CL_GetBeamPositions(b, start, end);
        if (b->lightning) {
            if (cl_beams_lightatend.integer)
                CL_AddBeamEndLight(end);
            // A polygon beam needs no temporary entities and skips the chain. Without that
            // setting, a lightning beam falls through and is built from models too.
            if (cl_beams_polygons.integer) {
                R_LightningBeam_Add(start, end);
                continue;
            }
        }
        // Once entities have run out the remaining beams are left for the next frame; the trim
        // after the loop still runs.
        if (!CL_AddBeamModels(b, start, end))
            break;
    }
    cl.num_beams = CL_TrimCount(cl.beams, cl.num_beams, [](const beam_t &b) { return b.model != nullptr; });
}

void CL_AddEffectsToScene()
{
    for (int i = 0; i < cl.num_effects; i++) {
        cl_effect_t *e = &cl.effects[i];
        if (e->active && !CL_AnimateEffect(e))
            *e = {};
    }
    cl.num_effects = CL_TrimCount(cl.effects, cl.num_effects, [](const cl_effect_t &e) { return e.active != 0; });
}

// light_count indexes both frame_lights and light_list. Lights from CL_AddLightsToScene raise it
// as well, so some places in frame_lights may go unused.
void CL_AddSceneLight(const mat4_t *matrix, const float color[3], int style, const char *cubemapname, int shadow,
                      float corona, float coronasizescale, float ambientscale, float diffusescale,
                      float specularscale)
{
    if (r_scene.light_count >= MAX_DLIGHTS)
        return;
    rt_light_t *light = &r_scene.frame_lights[r_scene.light_count];
    R_RTLight_InitFromParams(light, 0, matrix, color, style, cubemapname, shadow, corona, coronasizescale,
                             ambientscale, diffusescale, specularscale, CL_LIGHTFLAGS);
    r_scene.light_list[r_scene.light_count++] = light;
}

// The scene gets pointers to the lights' own rtlight records, so the slots must stay in place
// until the frame is drawn. Light styles are filled in even when r_dynamic is off.
void CL_AddLightsToScene()
{
    if (r_dynamic.integer) {
        for (int i = 0; i < cl.num_dlights && r_scene.light_count < MAX_DLIGHTS; i++) {
            cl_dlight_t &dl = cl.dlights[i];
            if (!dl.radius)
                continue;
            // The radius is scaled into a copy; scaling dl.matrix itself would multiply up frame
            // after frame.
            mat4_t m = dl.matrix;
            Mat4_Scale(&m, dl.radius, 1);
            R_RTLight_InitFromParams(&dl.rtlight, 0, &m, dl.color, dl.style, dl.cubemapname, dl.shadow, dl.corona,
                                     dl.coronasizescale, dl.ambientscale, dl.diffusescale, dl.specularscale,
                                     dl.flags);
            r_scene.light_list[r_scene.light_count++] = &dl.rtlight;
        }
    }
    CL_AddLightStyles();
}

// The value packs two palette rows: 0x4D picks shirt row 4 and pants row 13. The bytes are brought
// to the range 0 to 1.
void CL_SetEntityColormapColors(render_entity_t *ent, int colormap)
{
    if (colormap < 0) {
        std::fill_n(ent->shirt_colour, 3, 0.0f);
        std::fill_n(ent->pants_colour, 3, 0.0f);
        return;
    }
    const unsigned char *shirt = palette_tables.shirt_colormap[(colormap & 0xF0) >> 4];
    const unsigned char *pants = palette_tables.pants_colormap[colormap & 15];
    for (int i = 0; i < 3; i++) {
        ent->shirt_colour[i] = float(shirt[i]) / 255;
        ent->pants_colour[i] = float(pants[i]) / 255;
    }
}
