// Z3 maps: the input is loaded as a "JBSP" file by the version dispatch, as a
// client would (lightmaps and textures included). A load ends in a host error
// or in a map whose triangles index its vertices, whose surfaces lie inside
// its mesh, whose leafs name clusters inside the visibility rows and whose
// hierarchies answer lines alike through both walks.
#include <string>
#include <vector>

#include "fixtures/z3map_fixture.h"
#include "fuzz_maps.h"
#include "fuzz_worldsurfaces.h"
#include "fuzz_target.h"
#include "models/model_jbsp.h"
#include "models/model_shared.h"

namespace {

void Z3BSP_FuzzCheck(const model_t *mod)
{
    const model_mesh_t &mesh = mod->surfmesh;
    for (int i = 0; i < 3 * mesh.num_triangles; i++)
        FUZZ_CHECK(mesh.data_element3i[i] >= 0 && mesh.data_element3i[i] < mesh.num_vertices);
    for (int s = 0; s < mod->num_surfaces; s++) {
        const model_surface_t &surface = mod->data_surfaces[s];
        FUZZ_CHECK(surface.num_firsttriangle + surface.num_triangles <= mesh.num_triangles);
        FUZZ_CHECK(surface.num_firstvertex + surface.num_vertices <= mesh.num_vertices);
        for (int e = 0; e < 3 * surface.num_collisiontriangles; e++)
            FUZZ_CHECK(surface.data_collisionelement3i[e] >= 0 &&
                       surface.data_collisionelement3i[e] < surface.num_collisionvertices);
    }
    const model_brush_t &brush = mod->brush;
    for (int l = 0; l < brush.num_leafs; l++)
        FUZZ_CHECK(brush.data_leafs[l].clusterindex >= -1 && brush.data_leafs[l].clusterindex < brush.num_pvsclusters);
    FUZZ_CHECK(brush.numsubmodels >= 1 && brush.submodels[0] == mod);
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    std::vector<std::string> seeds;
    for (int version : {46, 47, 48}) {
        z3map_t map;
        map.version = version;
        map.lightmaps = version - 45;
        const z3map_file_t file = Z3Map_Make(map);
        seeds.emplace_back(file.bsp.begin(), file.bsp.end());
    }
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (FuzzMaps_Load(Mod_JBSP_Load, data, size)) {
        Z3BSP_FuzzCheck(FuzzMaps_Model());
        FuzzMaps_TraceHierarchies(FuzzMaps_Model());
        FuzzWorldSurfaces_Run(FuzzMaps_Model());
    }
    FuzzMaps_Unload();
    return 0;
}
