// cl_shading.cpp - entity shading: sampled world light, a custom light,
// fullbright or the directed fullbright light, optionally evened out.
#include "client/cl_shading.h"

#include <algorithm>

#include "client/client.h"
#include "core/cvar.h"
#include "core/mathlib.h"
#include "models/model_shared.h"
#include "models/model_sprite.h"
#include "render/r_main_cvars.h"
#include "render/r_scene.h"
#include "render/r_shadow.h"

namespace {

// Chooses one light for each render entity and writes the resulting colours into it.
// CL_ShadeEntity clears the entity's two flags, takes its light from a custom value, a world
// sample, the directed fullbright settings or plain white, and may run the two equalizers over it.
// CL_StoreShading comes last because it reads the flags to decide which colours are zeroed. The
// level state in cl, the scene in r_scene and the console variables are inputs that are only read
// here.
constexpr int CL_SHADE_MAXLINKS = 32;      // attachment links followed to the shading point
constexpr int CL_SPRITE_OVERHEAD = 7;      // sprite type drawn above its origin

struct cl_light_t {
    float ambient[3] = {};
    float diffuse[3] = {};
    float dir[3] = {};
};

bool CL_IsZero(const float v[3])
{
    return !v[0] && !v[1] && !v[2];
}

float CL_Luminance(const float c[3])
{
    return 0.299f * c[0] + 0.587f * c[1] + 0.114f * c[2];
}

// The origin of the last active entity of the attachment chain that starts
// at entity number n.
void CL_ChainOrigin(int n, float point[3])
{
    // The limit ends the walk even if entities are attached in a circle; the entity reached by
    // then supplies the origin. A parent of 0 means not attached.
    for (int links = 0; links < CL_SHADE_MAXLINKS; links++) {
        const int parent = cl.entities[n].state_current.tagentity;
        if (!parent || parent >= cl.num_entities || !cl.entities_active[parent])
            break;
        n = parent;
    }
    Mat4_GetOrigin(&cl.entities[n].render.model_to_world, point);
}

// An explicit sample point wins, but one of exactly 0 0 0 counts as unset. Entities numbered
// outside 1 to cl.num_entities - 1 have no chain to follow and use their own matrix.
void CL_ShadingPoint(const render_entity_t *ent, float point[3])
{
    if (!CL_IsZero(ent->light_sample_point))
        std::copy_n(ent->light_sample_point, 3, point);
    else if (ent->entity_number >= 1 && ent->entity_number < cl.num_entities)
        CL_ChainOrigin(ent->entity_number, point);
    else
        Mat4_GetOrigin(&ent->model_to_world, point);
}

cl_light_t CL_CustomLight(const render_entity_t *ent)
{
    cl_light_t l;
    std::copy_n(ent->given_light_ambient, 3, l.ambient);
    std::copy_n(ent->given_light_diffuse, 3, l.diffuse);
    std::copy_n(ent->given_light_direction, 3, l.dir);
    return l;
}

cl_light_t CL_DirectedFullbright()
{
    cl_light_t l;
    std::fill_n(l.ambient, 3, r_fullbright_directed_ambient.value);
    std::fill_n(l.diffuse, 3, r_fullbright_directed_diffuse.value);
    float pitch = r_fullbright_directed_pitch.value;
    if (r_fullbright_directed_pitch_relative.integer)
        pitch += cl.viewangles[0];
    const float angles[3] = {pitch, cl.viewangles[1], cl.viewangles[2]};
    vec3_t forward;
    Angles_ToVectors(angles, forward, nullptr, nullptr);
    // The stored direction is the reverse of the computed forward vector. With relative pitch on
    // and a pitch setting of 0 it points straight back along the view.
    for (int i = 0; i < 3; i++)
        l.dir[i] = -forward[i];
    return l;
}

cl_light_t CL_SampledLight(const float point[3], int kinds)
{
    cl_light_t l;
    R_SampleLightingAtPoint(l.ambient, l.diffuse, l.dir, point, kinds, r_scene.lightmap_brightness,
                            r_scene.ambient);
    return l;
}

bool CL_IsLitSprite(const model_t *model)
{
    if (!model || model->type != mod_sprite)
        return false;
    // Only the first texture decides, and a sprite without textures counts as lit.
    return !(model->num_textures > 0 && (model->data_textures[0].basematerialflags & MATERIALFLAG_FULLBRIGHT));
}

bool CL_WorldHasLight()
{
    const model_t *world = r_scene.world_model;
    return world && world->brush.LightPoint;
}

// Gives a light with too little ambient some of its diffuse light as
// ambient, keeping fa + 0.25 fd.
void CL_EqualizeMinAmbient(cl_light_t &l)
{
    const float m = r_equalize_entities_minambient.value;
    const float fa = CL_Luminance(l.ambient), fd = CL_Luminance(l.diffuse);
    // A positive fd is needed for the division below. Written as negated tests, the conditions
    // also reject NaN.
    if (!(m > 0) || !(fd > 0) || !(fa < m * fd))
        return;
    // With m 0.75, fa 0 and fd 1, f is 0.25 and f1 is 0.1875. Ambient becomes 0.1875 and diffuse
    // 0.25, which is the wanted ratio of 0.75, and the combined level stays 0.25.
    const float f = (fa + 0.25f * fd) / (m + 0.25f) / fd;
    const float f1 = (1 - f) * 0.25f;
    for (int i = 0; i < 3; i++) {
        l.ambient[i] += f1 * l.diffuse[i];
        l.diffuse[i] *= f;
    }
}

// Pulls ambient and diffuse by b toward greys of combined level 1.
void CL_EqualizeBrightness(cl_light_t &l)
{
    const float b = r_equalize_entities_by.value;
    if (!(r_equalize_entities_to.value > 0) || !b)
        return;
    const float fa = CL_Luminance(l.ambient), fd = CL_Luminance(l.diffuse);
    const float level = float(double(fa) + 0.25 * double(fd));
    if (!(level > 0))
        return;
    for (int i = 0; i < 3; i++) {
        // With fa 0.1 and fd 0.4 the level is 0.2. A b of 1 gives greys of 0.5 and 2, while 0.5
        // goes halfway, so the combined level rises to 0.6.
        l.ambient[i] = l.ambient[i] * (1 - b) + (fa / level) * b;
        l.diffuse[i] = l.diffuse[i] * (1 - b) + (fd / level) * b;
    }
}

void CL_StoreShading(render_entity_t *ent, const cl_light_t &l)
{
    const float *mod = ent->tint;
    for (int i = 0; i < 3; i++) {
        ent->fullbright_colour[i] = mod[i];
        ent->glow_colour[i] = ent->glow_tint[i] * r_hdr_glowintensity.value;
        ent->modellight_ambient[i] = l.ambient[i] * mod[i];
        ent->modellight_diffuse[i] = l.diffuse[i] * mod[i];
        // Specular keeps the light's own colour; the tint is left out here and in the lightmap and
        // real-time specular terms below.
        ent->modellight_specular[i] = l.diffuse[i];
        const bool lightmaps = !ent->uses_entity_light;
        ent->lightmap_ambient[i] = lightmaps ? r_scene.ambient * mod[i] : 0;
        ent->lightmap_diffuse[i] = lightmaps ? r_scene.lightmap_brightness * mod[i] : 0;
        ent->lightmap_specular[i] = lightmaps ? r_scene.lightmap_brightness : 0;
        const bool rtlights = !ent->no_realtime_light;
        ent->rtlight_diffuse[i] = rtlights ? mod[i] : 0;
        ent->rtlight_specular[i] = rtlights ? 1 : 0;
    }
    float *dir = ent->modellight_direction;
    std::copy_n(l.dir, 3, dir);
    // A zero vector has no direction to normalize, so straight up stands in for it.
    if (CL_IsZero(dir)) {
        dir[0] = dir[1] = 0;
        dir[2] = 1;
    } else {
        Vec3_Normalize(dir);
    }
}

// The light of an entity lit by the world; sets the flags where the light
// needs them.
cl_light_t CL_LitEntityLight(render_entity_t *ent)
{
    if (ent->render_flags & ENTFLAG_CUSTOMLIGHT) {
        // Only the lightmap terms are switched off; no_realtime_light stays 0, so real-time lights
        // still add to a custom light.
        ent->uses_entity_light = 1;
        return CL_CustomLight(ent);
    }
    float point[3];
    CL_ShadingPoint(ent, point);
    if (CL_IsLitSprite(ent->model)) {
        if (ent->model->sprnum_type == CL_SPRITE_OVERHEAD)
            point[2] += r_overheadsprites_pushback.value;
        // With no_realtime_light set, the real-time terms are stored as zero, so the sample itself
        // takes in real-time world lights and dynamic lights.
        ent->uses_entity_light = ent->no_realtime_light = 1;
        return CL_SampledLight(point, LP_LIGHTMAP | LP_RTWORLD | LP_DYNLIGHT);
    }
    if (!CL_WorldHasLight() && r_fullbright_directed.integer)
        return CL_DirectedFullbright();
    return CL_SampledLight(point, LP_LIGHTMAP);
}

} // namespace

void CL_ShadeEntity(render_entity_t *ent)
{
    // The flags must be cleared on every call, since the code below only ever sets them and a
    // render entity may keep values from its last shading.
    ent->uses_entity_light = ent->no_realtime_light = 0;
    cl_light_t l;
    if ((ent->render_flags & ENTFLAG_LIGHT) && !r_fullbright.integer) {
        l = CL_LitEntityLight(ent);
        if (ent->render_flags & ENTFLAG_DYNAMICLIGHT) {
            CL_EqualizeMinAmbient(l);
            CL_EqualizeBrightness(l);
        }
    } else {
        // Unlit entities take neither lightmap nor real-time light. In the plain case ambient is 1
        // and diffuse keeps its initial 0, so the model shows its tint unchanged.
        ent->uses_entity_light = ent->no_realtime_light = 1;
        if (ent->render_flags & ENTFLAG_CUSTOMLIGHT)
            l = CL_CustomLight(ent);
        else if (r_fullbright_directed.integer)
            l = CL_DirectedFullbright();
        else
            std::fill_n(l.ambient, 3, 1.0f);
    }
    CL_StoreShading(ent, l);
}

void CL_UpdateEntityShading()
{
    if (r_scene.world_entity)
        CL_ShadeEntity(r_scene.world_entity);
    for (int i = 0; i < r_scene.entity_count; i++)
        CL_ShadeEntity(r_scene.entity_list[i]);
}
