// r_sprite.cpp - sprite quads.
#include "render/r_sprite.h"

void R_BuildSpriteQuad(float out[12], const float origin[3], const float h[3], const float v[3], float left,
                       float right, float down, float up)
{
    const float corners[4][2] = {{right, down}, {right, up}, {left, up}, {left, down}};
    for (int c = 0; c < 4; ++c)
        for (int i = 0; i < 3; ++i)
            out[c * 3 + i] = origin[i] + h[i] * corners[c][0] + v[i] * corners[c][1];
}
