// r_lightpoint.cpp - the light arriving at one point, for what is not lit
// per pixel: every source is a coloured light from one direction, merged into
// one dominant direction; what arrives from elsewhere shows as ambient.
#include <cmath>

#include "client/cl_collision.h"
#include "core/cvar.h"
#include "models/model_shared.h"
#include "render/r_scene.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_view.h"
#include "render/r_worldlights.h"
#include "world/collision.h"

namespace {

// Materials a light's shadow line passes through (sky and what is not solid to light).
constexpr int LIGHTPOINT_SKIPMATERIALFLAGS = 0xc1a90;

// Running totals over all sources. The colour-by-direction products are kept apart because the
// dominant direction is known only after the last source has been added.
struct lightpoint_sum_t {
    float ambient[3] = {};
    float direction[3] = {};
    float colordirection[3][3] = {};       // [colour channel][direction axis]
};

// Half of the colour goes to the ambient sum, and the direction is weighted by the colour's
// length, so strong lights decide where the merged light comes from.
void LightPoint_Add(lightpoint_sum_t *sum, const float color[3], const float direction[3])
{
    const float strength = std::sqrt(color[0] * color[0] + color[1] * color[1] + color[2] * color[2]);
    for (int i = 0; i < 3; i++) {
        sum->ambient[i] += 0.5f * color[i];
        sum->direction[i] += strength * direction[i];
        for (int j = 0; j < 3; j++)
            sum->colordirection[i][j] += color[i] * direction[j];
    }
}

void LightPoint_AddBaked(lightpoint_sum_t *sum, const float point[3], float lightmapscale)
{
    model_t *world = r_scene.world_model;
    // Without baked light the scale itself becomes the ambient light. It is assigned, not added,
    // so this step has to run before the other sources.
    if (!world || !R_View_WorldHasLightData(world) || !world->brush.LightPoint) {
        for (float &a : sum->ambient)
            a = lightmapscale;
        return;
    }
    float ambient[3] = {}, diffuse[3] = {}, direction[3] = {};
    world->brush.LightPoint(world, point, ambient, diffuse, direction);
    for (int i = 0; i < 3; i++) {
        ambient[i] *= lightmapscale;
        diffuse[i] *= lightmapscale;
    }
    LightPoint_Add(sum, diffuse, direction);
    // The baked ambient is added whole, not halved as a source's colour is.
    for (int i = 0; i < 3; i++)
        sum->ambient[i] += ambient[i];
}

// The light's attenuation at the point, 0 when it does not reach it or its
// shadow line is blocked; *direction is set toward the light.
float LightPoint_Reach(const rt_light_t *light, const float point[3], bool limit, float direction[3])
{
    float v[3];
    for (int i = 0; i < 3; i++)
        v[i] = light->shadoworigin[i] - point[i];
    const float distance2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    // Also catches a radius of 0, since the squared distance is at least 0, so the division by the
    // radius below is defined.
    if (distance2 >= light->radius * light->radius)
        return 0;
    const float distance = std::sqrt(distance2);
    const float x = distance / light->radius;
    // x runs from 0 at the light to just under 1 at its radius. With a linear scale of 2 and a
    // divide bias of 1, x = 0.5 gives 0.5 * 2 / 1.25 = 0.8, and x = 0 gives 2, which the limit
    // cuts to 1.
    float f = (1 - x) * r_shadow_lightattenuationlinearscale.value / (x * x + r_shadow_lightattenuationdividebias.value);
    if (limit && f > 1)
        f = 1;
    // Applied after the limit, so a scale above 1 can still lift the result over 1.
    f *= r_shadow_lightintensityscale.value;
    if (f <= 0)
        return 0;
    // The trace comes last, so lights that are out of range or contribute nothing cost no trace.
    if (light->shadow) {
        trace_t trace;
        CL_TraceLine(&trace, point, light->shadoworigin, MOVE_NOMONSTERS, nullptr, SUPERCONTENTS_SOLID, 0,
                     LIGHTPOINT_SKIPMATERIALFLAGS, collision_extendmovelength.value, true, false, nullptr, false,
                     true);
        if (trace.fraction < 1)
            return 0;
    }
    // A point right at the light has no direction; the zero vector leaves it with the ambient half
    // alone.
    for (int i = 0; i < 3; i++)
        direction[i] = distance > 0 ? v[i] / distance : 0;
    return f;
}

void LightPoint_AddLight(lightpoint_sum_t *sum, const rt_light_t *light, const float point[3], bool limit)
{
    float direction[3];
    const float f = LightPoint_Reach(light, point, limit, direction);
    // The direction is left unset when the result is 0, so it must not be read before this test.
    if (f <= 0)
        return;
    const float color[3] = {light->currentcolor[0] * f, light->currentcolor[1] * f, light->currentcolor[2] * f};
    LightPoint_Add(sum, color, direction);
}

void LightPoint_AddWorldLights(lightpoint_sum_t *sum, const float point[3])
{
    // A world light counts when it is flagged for the current lighting mode.
    const int mode = r_scene.world_lights_on ? LIGHTFLAG_REALTIMEMODE : LIGHTFLAG_NORMALMODE;
    const std::size_t range = R_Shadow_WorldLightRange();
    for (std::size_t i = 0; i < range; i++) {
        const world_light_t *light = R_Shadow_WorldLightAt(i);
        // Slots in the range may be empty, hence the null test.
        if (light && (light->flags & mode))
            LightPoint_AddLight(sum, &light->rtlight, point, true);
    }
}

} // namespace

void R_SampleLightingAtPoint(float ambient[3], float diffuse[3], float lightdir[3], const float point[3],
                             int kinds, float lightmapintensity, float ambientintensity)
{
    lightpoint_sum_t sum;
    // The baked light goes first because it may overwrite the ambient sum.
    if (kinds & LP_LIGHTMAP)
        LightPoint_AddBaked(&sum, point, lightmapintensity);
    if (kinds & LP_RTWORLD)
        LightPoint_AddWorldLights(&sum, point);
    // Dynamic lights are not limited to 1, unlike the world's lights, so they can be brighter
    // close by.
    if (kinds & LP_DYNLIGHT)
        for (int i = 0; i < r_scene.light_count; i++)
            LightPoint_AddLight(&sum, r_scene.light_list[i], point, false);
    const float *d = sum.direction;
    const float length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // Equal lights from opposite sides cancel to length 0; the direction and diffuse are then 0
    // and their light shows as ambient.
    for (int i = 0; i < 3; i++)
        lightdir[i] = length > 0 ? d[i] / length : 0;
    for (int i = 0; i < 3; i++) {
        // Projects each channel's light on the dominant direction. One white light of strength 1
        // gives diffuse 1 and ambient 0.5 - 0.333 = 0.167; two equal ones from opposite sides give
        // diffuse 0 and ambient 1.
        diffuse[i] = sum.colordirection[i][0] * lightdir[0] + sum.colordirection[i][1] * lightdir[1] +
                     sum.colordirection[i][2] * lightdir[2];
        ambient[i] = sum.ambient[i] - 0.333f * diffuse[i] + ambientintensity;
    }
}
