// r_sprite.h - sprite models drawn as one flat quad per blended frame, their
// axes by sprite type, labels pinned to the screen border, and the quad
// builders the renderer's own billboards and beams share.
#pragma once

struct render_entity_t;
struct rt_light_t;

// The sprite model's draw operation: queues the entity as one transparent
// draw, unless its first blended frame index is negative.
void R_Model_Sprite_Draw(render_entity_t *ent);
// The queued callback: draws the entity's quads; the rest of the run (the
// same entity again) is ignored. Leaves no entity current.
void R_SpriteSetup(const void *entity, const rt_light_t *light, int count, const int *surfaces);
// The quad's origin and axes for the entity's sprite type, and the border it
// was pinned to (0: none) with its continuous angle; false when the sprite is
// not drawn (a label in a water view).
bool R_Sprite_Axes(const render_entity_t *ent, float origin[3], float h[3], float v[3], int *edge, float *angle);
// Moves an off-screen label to the screen border at its distance; edge 0
// (nothing changed) when it is on screen, else 1 top, 2 left, 3 bottom, 4 right.
void R_Sprite_TrackToScreenEdge(float origin[3], float h[3], float v[3], int *edge, float *angle);

// Four corners of three floats, from origin along the axes h and v:
// (right, down), (right, up), (left, up), (left, down) in extents.
void R_BuildSpriteQuad(float out[12], const float origin[3], const float h[3], const float v[3], float left,
                       float right, float down, float up);
// The quad of a beam from p1 to p2, halfwidth w each side, facing the eye:
// p1 + qw, p1 - qw, p2 - rw, p2 + rw.
void R_BuildBeamQuad(float out[12], const float p1[3], const float p2[3], float w);
