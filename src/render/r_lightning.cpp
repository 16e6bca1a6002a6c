// r_lightning.cpp - lightning beams as quads of the particle mesh. No bolt
// texture is made yet: the quads carry a plain material.
#include "render/r_lightning.h"

#include "client/cl_meshentities.h"
#include "core/mathlib.h"
#include "models/model_procmesh.h"
#include "render/r_modules.h"

namespace {

constexpr float R_LIGHTNING_HALFWIDTH = 4;  // half the beam's thickness, units

constinit texture_t r_lightning_texture = {};

} // namespace

void R_LightningBeams_Init()
{
    // The bolt texture arrives with the beams' drawing.
    R_RegisterModule("R_LightningBeams", nullptr, nullptr, nullptr, nullptr, nullptr);
}

void R_LightningBeam_Add(const float start[3], const float end[3])
{
    model_t *mod = &cl_meshentitymodels[MESH_PARTICLES];
    if (!mod->mempool)
        return;
    vec3_t forward = {end[0] - start[0], end[1] - start[1], end[2] - start[2]}, right, up;
    Vec3_Normalize(forward);
    Vec3_RightUpFromForward(forward, right, up);
    model_surface_t *surf = Mod_Mesh_AddSurface(mod, &r_lightning_texture);
    int corners[4];
    for (int i = 0; i < 4; i++) {
        const float *p = i < 2 ? start : end;
        const float side = i == 0 || i == 3 ? -R_LIGHTNING_HALFWIDTH : R_LIGHTNING_HALFWIDTH;
        corners[i] = Mod_Mesh_IndexForVertex(mod, surf, p[0] + up[0] * side, p[1] + up[1] * side,
                                             p[2] + up[2] * side, right[0], right[1], right[2], i < 2 ? 0.0f : 1.0f,
                                             i == 0 || i == 3 ? 0.0f : 1.0f, 0, 0, 1, 1, 1, 1);
    }
    Mod_Mesh_AddTriangle(mod, surf, corners[0], corners[1], corners[2]);
    Mod_Mesh_AddTriangle(mod, surf, corners[0], corners[2], corners[3]);
}
