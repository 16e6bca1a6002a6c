// r_hdr.cpp - the exposure that follows the light around the eye, faded
// at limited rates so that it reads as an iris, not a switch.
#include "render/r_hdr.h"

#include <cmath>

#include "client/client.h"
#include "core/cvar.h"
#include "render/gl_rmain.h"
#include "render/r_shadow.h"

namespace {

// The eye and six points around it, R units away along the axes.
constexpr float R_HDR_OFFSETS[7][3] = {{0, 0, 0}, {-1, 0, 0}, {1, 0, 0}, {0, -1, 0},
                                       {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};

float R_HDR_Length(const float *v)
{
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

// Ambient light at the seven points, plus the diffuse light arriving along the view.
float R_HDR_SampleLight(const float point[3])
{
    const float radius = r_hdr_irisadaptation_radius.value;
    const float *forward = r_refdef.view.axis_forward;
    float sum = 0;
    for (const auto &offset : R_HDR_OFFSETS) {
        const float p[3] = {point[0] + radius * offset[0], point[1] + radius * offset[1],
                            point[2] + radius * offset[2]};
        float ambient[3], diffuse[3], dir[3];
        R_SampleLightingAtPoint(ambient, diffuse, dir, p, LP_LIGHTMAP | LP_RTWORLD | LP_DYNLIGHT,
                                r_refdef.scene.lightmap_brightness, r_refdef.scene.ambient);
        sum += R_HDR_Length(ambient);
        const float k = dir[0] * forward[0] + dir[1] * forward[1] + dir[2] * forward[2];
        if (k > 0)
            sum += R_HDR_Length(diffuse) * k;
    }
    return sum;
}

}  // namespace

void R_HDR_AdaptExposure(const float point[3])
{
    if (!r_hdr_irisadaptation.integer) {
        if (r_hdr_irisadaptation_value.value != 1)
            Cvar_SetValueQuick(&r_hdr_irisadaptation_value, 1);
        return;
    }
    float goal = r_hdr_irisadaptation_multiplier.value / (R_HDR_SampleLight(point) * 0.142857149f + 0.00001f);
    if (goal < r_hdr_irisadaptation_minvalue.value)
        goal = r_hdr_irisadaptation_minvalue.value;
    else if (goal > r_hdr_irisadaptation_maxvalue.value)
        goal = r_hdr_irisadaptation_maxvalue.value;
    const float current = r_hdr_irisadaptation_value.value;
    const float t = float(cl.realframetime);
    if (goal > current && goal > current + r_hdr_irisadaptation_fade_up.value * t)
        goal = current + r_hdr_irisadaptation_fade_up.value * t;
    else if (goal < current && goal < current - r_hdr_irisadaptation_fade_down.value * t)
        goal = current - r_hdr_irisadaptation_fade_down.value * t;
    if (std::fabs(current - goal) > 0.0001f)
        Cvar_SetValueQuick(&r_hdr_irisadaptation_value, goal);
}
