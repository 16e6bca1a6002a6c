// r_wave.h - the periodic wave of materials' vertex deformations and texture
// coordinate modifiers.
#pragma once

// The wave kind's shape (the low byte of a wave function value) at x, one
// period per unit: 0 for none, noise and unknown kinds.
double R_Wave_Shape(int kind, double x);
// 1, or the user wave parameter the function value selects when it is 256 or
// more (its bits above the kind select 1..4).
float R_Wave_UserScale(int wavefunc);
// A wave that moves nothing: base and amplitude both 0, or a selected user
// parameter of 0. Deformations with such a wave leave a batch fast.
bool R_Wave_IsOff(int wavefunc, const float waveparms[4]);
// The wave's value at the surface's shader time: base + amplitude x shape
// (phase + frequency x time), times the user scale.
float R_Wave_Value(int wavefunc, const float waveparms[4]);
