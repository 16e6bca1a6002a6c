// r_sprite.h - flat camera-facing quads for sprites and the renderer's own
// billboards.
#pragma once

// Four corners of three floats, from origin along the axes h and v:
// (right, down), (right, up), (left, up), (left, down) in extents.
void R_BuildSpriteQuad(float out[12], const float origin[3], const float h[3], const float v[3], float left,
                       float right, float down, float up);
