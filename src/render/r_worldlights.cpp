// r_worldlights.cpp - the world-light store and the operations that change it.
#include "render/r_worldlights.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>

#include "render/gl_rmain.h"

constinit memexpandablearray_t r_shadow_worldlightsarray = {};
constinit world_light_t *r_shadow_selectedlight = nullptr;
constinit char r_shadow_mapname[128] = {};

void R_Shadow_NewWorldLightStore()
{
    Mem_ExpandableArray_NewArray(&r_shadow_worldlightsarray, r_main_mempool, sizeof(world_light_t),
                                 R_WORLDLIGHTS_PER_BLOCK);
    r_shadow_selectedlight = nullptr;
    r_shadow_mapname[0] = 0;
}

std::size_t R_Shadow_WorldLightRange()
{
    return Mem_ExpandableArray_IndexRange(&r_shadow_worldlightsarray);
}

world_light_t *R_Shadow_WorldLightAt(std::size_t index)
{
    return static_cast<world_light_t *>(Mem_ExpandableArray_RecordAtIndex(&r_shadow_worldlightsarray, index));
}

std::size_t R_Shadow_CountWorldLights()
{
    std::size_t count = 0;
    for (std::size_t i = 0, range = R_Shadow_WorldLightRange(); i < range; ++i)
        count += R_Shadow_WorldLightAt(i) != nullptr;
    return count;
}

// a - floor(a / 360) * 360: the quotient and floor in single precision as
// stored files were written with, the rest in double. Where single precision
// runs out (huge angles, or a tiny negative one rounding to 360) the result
// leaves [0, 360) and a second save would differ: such an angle is reduced
// exactly instead. An angle of no size (NaN or infinite) is 0: it would make
// the whole light matrix NaN, its radius included.
static float R_Shadow_WrapAngle(float a)
{
    if (!std::isfinite(a))
        return 0;
    const float turns = std::floor(a / 360.0f);
    const float wrapped = float(double(a) - double(turns) * 360.0);
    if (wrapped >= 0 && wrapped < 360)
        return wrapped;
    double exact = std::fmod(double(a), 360.0);
    if (exact < 0)
        exact += 360;
    const float reduced = float(exact);
    return reduced < 360 ? reduced : 0;
}

void R_Shadow_UpdateWorldLight(world_light_t *light, const float origin[3], const float angles[3],
                               const float color[3], int style, int shadow, float radius, float corona,
                               float coronasizescale, float ambientscale, float diffusescale, float specularscale,
                               const char *cubemapname, int flags)
{
    std::copy_n(origin, 3, light->origin);
    for (int i = 0; i < 3; ++i)
        light->angles[i] = R_Shadow_WrapAngle(angles[i]);
    std::copy_n(color, 3, light->color);
    // Never negative; a NaN from a file or the editor counts as 0 too. An
    // infinite one is the largest float: infinity times the matrix's zeros
    // would make the real-time light's radius NaN.
    light->radius = radius > 0 ? std::min(radius, FLT_MAX) : 0;
    light->style = style;
    light->shadow = shadow;
    light->corona = corona;
    std::memset(light->cubemapname, 0, sizeof(light->cubemapname));
    if (cubemapname)
        std::strncpy(light->cubemapname, cubemapname, sizeof(light->cubemapname) - 1);
    light->coronasizescale = coronasizescale;
    light->ambientscale = ambientscale;
    light->diffusescale = diffusescale;
    light->specularscale = specularscale;
    light->flags = flags;
    mat4_t matrix;
    Mat4_CreateFromOriginAnglesScale(&matrix, light->origin[0], light->origin[1], light->origin[2],
                                     light->angles[0], light->angles[1], light->angles[2], light->radius);
    R_RTLight_InitFromParams(&light->rtlight, 1, &matrix, light->color, light->style,
                             light->cubemapname[0] ? light->cubemapname : nullptr, light->shadow, light->corona,
                             light->coronasizescale, light->ambientscale, light->diffusescale,
                             light->specularscale, light->flags);
}

world_light_t *R_Shadow_NewWorldLight(const float origin[3], const float angles[3], const float color[3],
                                      int style, int shadow, float radius, float corona, float coronasizescale,
                                      float ambientscale, float diffusescale, float specularscale,
                                      const char *cubemapname, int flags)
{
    auto *light = static_cast<world_light_t *>(Mem_ExpandableArray_AllocRecord(&r_shadow_worldlightsarray));
    // The zeroed record is a valid object for the real-time light's reset.
    new (&light->rtlight) rt_light_t{};
    R_Shadow_UpdateWorldLight(light, origin, angles, color, style, shadow, radius, corona, coronasizescale,
                              ambientscale, diffusescale, specularscale, cubemapname, flags);
    return light;
}

void R_Shadow_FreeWorldLight(world_light_t *light)
{
    if (light == r_shadow_selectedlight)
        r_shadow_selectedlight = nullptr;
    R_RTLight_FreeCompiled(&light->rtlight);
    Mem_ExpandableArray_FreeRecord(&r_shadow_worldlightsarray, light);
}

void R_Shadow_ClearWorldLights()
{
    for (std::size_t i = 0, range = R_Shadow_WorldLightRange(); i < range; ++i)
        if (world_light_t *light = R_Shadow_WorldLightAt(i))
            R_Shadow_FreeWorldLight(light);
    r_shadow_selectedlight = nullptr;
}

void R_Shadow_SelectLight(world_light_t *light)
{
    if (r_shadow_selectedlight)
        r_shadow_selectedlight->selected = 0;
    r_shadow_selectedlight = light;
    if (light)
        light->selected = 1;
}

int R_Shadow_GetWorldLightInfo(unsigned int index, float *origin, float *radius, float *color)
{
    if (index >= R_Shadow_WorldLightRange())
        return -1;
    const world_light_t *light = R_Shadow_WorldLightAt(index);
    if (!light)
        return 0;
    std::copy_n(light->rtlight.shadoworigin, 3, origin);
    *radius = light->rtlight.radius;
    std::copy_n(light->rtlight.color, 3, color);
    return 1;
}
