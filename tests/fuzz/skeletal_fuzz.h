// skeletal_fuzz.h - what the skeletal format targets share: the input loaded
// by the loader its magic names, as a client loads it, then checked whole
// (triangles index vertices, surfaces lie inside the mesh, blends name bones
// or entries, every pose animates). A host error is a clean refusal.
#pragma once
#include <algorithm>
#include <vector>

#include "fuzz_maps.h"
#include "fuzz_target.h"
#include "models/model_alias.h"
#include "models/model_shared.h"
#include "models/model_skeletal.h"

inline void SkeletalFuzz_Check(const model_t *mod)
{
    const model_mesh_t &mesh = mod->surfmesh;
    for (int i = 0; i < 3 * mesh.num_triangles; i++)
        FUZZ_CHECK(mesh.data_element3i[i] >= 0 && mesh.data_element3i[i] < mesh.num_vertices);
    for (int s = 0; s < mod->num_surfaces; s++) {
        const model_surface_t &surface = mod->data_surfaces[s];
        FUZZ_CHECK(surface.num_firsttriangle + surface.num_triangles <= mesh.num_triangles);
        FUZZ_CHECK(surface.num_firstvertex + surface.num_vertices <= mesh.num_vertices);
    }
    for (int v = 0; mesh.data_vertexblend && v < mesh.num_vertices; v++)
        FUZZ_CHECK(mesh.data_vertexblend[v] < mod->num_bones + std::max(mesh.num_blends, 1));
    for (int b = 0; b < mod->num_bones; b++)
        FUZZ_CHECK(mod->data_bones[b].parent < b);
    if (!mesh.num_vertices || !mod->AnimateVertices)
        return;
    std::vector<float> out(3 * std::size_t(mesh.num_vertices));
    for (int p = 0; p < mod->num_poses; p++) {
        frameblend_t blend[MAX_FRAMEBLENDS] = {};
        blend[0] = {p, 1};
        mod->AnimateVertices(mod, blend, nullptr, out.data(), nullptr, nullptr, nullptr);
    }
}

inline int SkeletalFuzz_Load(const std::uint8_t *data, std::size_t size)
{
    const mod_loaderrow_t *row = Mod_ChooseLoader(FuzzMaps_Model()->name, data, std::int64_t(size));
    if (!row || !row->load)
        return 0;
    if (FuzzMaps_Load(row->load, data, size))
        SkeletalFuzz_Check(FuzzMaps_Model());
    FuzzMaps_Unload();
    return 0;
}
