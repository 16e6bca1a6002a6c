// r_wave.h - the periodic wave of materials' vertex deformations and texture
// coordinate modifiers.
#pragma once

// The wave's value at the surface's shader time: base + amplitude x shape
// (phase + frequency x time), times the selected user parameter when the
// function value is 256 or more (its bits above the kind select 1..4).
float R_Wave_Value(int wavefunc, const float waveparms[4]);
// A wave that moves nothing: base and amplitude both 0, or a selected user
// parameter of 0. Deformations with such a wave leave a batch fast.
bool R_Wave_IsOff(int wavefunc, const float waveparms[4]);
