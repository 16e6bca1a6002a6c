// light_scene_meshes.h - the meshes of the light scenes: one white material,
// a floor finely cut into quads facing up and a closed box, as procedural
// meshes the tests give their own drawing slots.
#pragma once
#include <cmath>
#include <string>
#include <vector>

#include "fixtures/console_capture.h"
#include "fixtures/mesh_fixture.h"
#include "models/model_material.h"
#include "models/model_procmesh.h"
#include "models/model_shared.h"
#include "render/r_skinframe.h"
#include "world/collision.h"

// The wall material "<name>/white" over a 4 x 4 white skin, loaded for model.
inline void LightScene_WhiteMaterial(texture_t *material, model_t *model, const std::string &name)
{
    loadmodel = model;
    const std::vector<unsigned char> white(4 * 4 * 4, 255);
    const std::string skinname = name + "/white";
    skin_frame_t *skin = R_SkinFrame_LoadBGRA(skinname.c_str(), 0, white.data(), 4, 4, false);
    Capture_Printed([&] { Mod_LoadCustomMaterial(material, skinname.c_str(), SUPERCONTENTS_SOLID,
                                                 MATERIALFLAG_WALL, skin); });
    loadmodel = nullptr;
}

// cells x cells quads over -half..half at z 0 facing up, one texture repeat
// per 64 units, vertex colours (shade, shade, shade, 1).
inline void LightScene_BuildFloor(model_t *model, const char *name, texture_t *material, int cells, float half,
                                  float shade)
{
    Mod_Mesh_Create(model, name);
    LightScene_WhiteMaterial(material, model, name);
    Mod_Mesh_Reset(model);
    model_surface_t *surf = Mod_Mesh_AddSurface(model, material);
    const float step = 2 * half / float(cells);
    const auto corner = [&](int i, int j) {
        const float x = -half + step * float(i), y = -half + step * float(j);
        return Mod_Mesh_IndexForVertex(model, surf, x, y, 0, 0, 0, 1, x / 64, y / 64, 0, 0, shade, shade, shade, 1);
    };
    for (int j = 0; j < cells; ++j)
        for (int i = 0; i < cells; ++i) {
            const int c00 = corner(i, j), c10 = corner(i + 1, j), c11 = corner(i + 1, j + 1), c01 = corner(i, j + 1);
            Mod_Mesh_AddTriangle(model, surf, c00, c11, c10);
            Mod_Mesh_AddTriangle(model, surf, c00, c01, c11);
        }
    Mod_Mesh_Finalize(model);
}

// The closed box mins..maxs in the material, each face with its normal and
// texture coordinates along its other two axes (which give it tangents),
// vertex colours (shade, shade, shade, 1).
inline void LightScene_BuildBox(model_t *model, const char *name, texture_t *material, const float mins[3],
                                const float maxs[3], float shade)
{
    Mod_Mesh_Create(model, name);
    Mod_Mesh_Reset(model);
    model_surface_t *surf = Mod_Mesh_AddSurface(model, material);
    meshbox_t shape;
    std::copy_n(mins, 3, shape.mins);
    std::copy_n(maxs, 3, shape.maxs);
    float corners[8][3];
    MeshFixture_BoxCorners(shape, 0, corners);
    for (const auto &tri : meshfixture_boxtriangles) {
        const float *p0 = corners[tri[0]], *p1 = corners[tri[1]], *p2 = corners[tri[2]];
        const float n[3] = {(p0[1] - p1[1]) * (p2[2] - p1[2]) - (p0[2] - p1[2]) * (p2[1] - p1[1]),
                            (p0[2] - p1[2]) * (p2[0] - p1[0]) - (p0[0] - p1[0]) * (p2[2] - p1[2]),
                            (p0[0] - p1[0]) * (p2[1] - p1[1]) - (p0[1] - p1[1]) * (p2[0] - p1[0])};
        const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        const int axis = std::fabs(n[0]) > std::fabs(n[1]) ? (std::fabs(n[0]) > std::fabs(n[2]) ? 0 : 2)
                                                           : (std::fabs(n[1]) > std::fabs(n[2]) ? 1 : 2);
        const int sa = axis == 0 ? 1 : 0, ta = axis == 2 ? 1 : 2;
        int e[3];
        for (int k = 0; k < 3; ++k) {
            const float *p = corners[tri[k]];
            e[k] = Mod_Mesh_IndexForVertex(model, surf, p[0], p[1], p[2], n[0] / length, n[1] / length,
                                           n[2] / length, p[sa] / 64, p[ta] / 64, 0, 0, shade, shade, shade, 1);
        }
        Mod_Mesh_AddTriangle(model, surf, e[0], e[1], e[2]);
    }
    Mod_Mesh_Finalize(model);
}
