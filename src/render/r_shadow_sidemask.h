// r_shadow_sidemask.h - which cube sides of light space a box or a triangle
// can reach, so that a caster is drawn only into the shadow-map sides it
// touches. Bit s is side s: +X, -X, +Y, -Y, +Z, -Z; 63 is every side.
#pragma once

struct mat4_t;

constexpr int R_SHADOW_ALLSIDES = 63;

// The sides the world box (mins, maxs) reaches through the world-to-light
// matrix; absolute is that matrix with every element made absolute. bias
// widens each side by the border its cell keeps (border / (size - border)).
int R_Shadow_BoxSideMask(const float mins[3], const float maxs[3], const mat4_t *worldtolight,
                         const mat4_t *absolute, float bias);
// The sides the light-space triangle (p0, p1, p2) reaches, with the same bias.
int R_Shadow_TriangleSideMask(const float p0[3], const float p1[3], const float p2[3], float bias);

// Marks the range's triangles that cast from the light (their facing equals
// r_shadow_frontsidecasting) and reach its box; a null direction means a
// point light at origin. Gives the OR of their side masks; with sidetotals,
// each marked triangle also counts on its sides and joins the side marks.
int R_Shadow_MarkTriangleSides(int firsttriangle, int numtris, const float *vertex3f, const int *element3i,
                               const mat4_t *worldtolight, const float origin[3], const float *direction,
                               const float lightmins[3], const float lightmaxs[3], const float surfacemins[3],
                               const float surfacemaxs[3], int *sidetotals);
// Adds the side-marked triangles, grouped by side, to the compiling light's
// shadow-map mesh and records each side's range; nothing while no light is
// compiled, without vertices or without marks. numtris is not read.
void R_Shadow_AddSideTrianglesToMesh(int numverts, int numtris, const float *vertex3f, const int *element3i,
                                     int numsidelist, const int sidetotals[6], const unsigned char *sidearray,
                                     const int *sidelist);
