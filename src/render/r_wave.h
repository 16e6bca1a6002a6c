// r_wave.h - the periodic wave of materials' vertex deformations and texture
// coordinate modifiers.
#pragma once

// The wave's value at the surface's shader time: base + amplitude x shape
// (phase + frequency x time), times the selected user parameter when the
// function value is 256 or more (its bits above the kind select 1..4).
float R_Wave_Value(int wavefunc, const float waveparms[4]);
