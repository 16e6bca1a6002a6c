// r_wave.cpp - the material wave.
#include "render/r_wave.h"

#include <algorithm>
#include <cmath>

#include "render/r_surfstate.h"

namespace {

constexpr double R_WAVE_TWOPI = 6.283185307179586;

}  // namespace

double R_Wave_Shape(int kind, double x)
{
    // Floor rounds down, so a negative x wraps forward too: -0.25 gives 0.75, not -0.25.
    const double f = x - std::floor(x);
    switch (kind) {
    case 1: return 1 - f;                  // inversesawtooth
    case 3: return f;                      // sawtooth
    case 4: return std::sin(R_WAVE_TWOPI * f);
    case 5: return f < 0.5 ? 1 : -1;       // square
    case 6: {                              // triangle
        // g is the position within the current quarter period: f = 0.375 gives y = 1.5, g = 0.5
        // and a result of 0.5 on the way down.
        const double y = 4 * f, g = y - std::floor(y);
        return y < 1 ? g : y < 2 ? 1 - g : y < 3 ? -g : -(1 - g);
    }
    default: return 0;                     // none, noise and unknown kinds
    }
}

float R_Wave_UserScale(int wavefunc)
{
    if (wavefunc < 256)
        return 1;
    // Selector 1 reads element 0, and selectors above 4 share the last one: 0x204 reads element 1,
    // 0x700 element 3.
    return r_surface.user_wave_params[std::clamp(wavefunc >> 8, 1, 4) - 1];
}

bool R_Wave_IsOff(int wavefunc, const float waveparms[4])
{
    return (waveparms[0] == 0 && waveparms[1] == 0) || R_Wave_UserScale(wavefunc) == 0;
}

float R_Wave_Value(int wavefunc, const float waveparms[4])
{
    const double x = double(waveparms[2]) + double(waveparms[3]) * r_surface.shader_time;
    // The mask drops the selector bits, so 0x204 is shaped as kind 4.
    const double value = waveparms[0] + waveparms[1] * R_Wave_Shape(wavefunc & 0xff, x);
    return float(value * R_Wave_UserScale(wavefunc));
}
