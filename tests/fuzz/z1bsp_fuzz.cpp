// Z1 maps: the input is loaded as a map file as a client would load it
// (textures, lightmaps, portals, shadow mesh, sub-models). A refused file
// raises a host error and leaves no scratch behind; a loaded one has every
// table inside its arrays.
#include <string>
#include <vector>

#include "fixtures/z1map_fixture.h"
#include "fuzz_maps.h"
#include "fuzz_worldsurfaces.h"
#include "fuzz_target.h"
#include "models/model_shared.h"
#include "models/model_z1bsp.h"

namespace {

bool Z1BSP_Inside(const void *p, const void *base, std::size_t bytes)
{
    const auto *c = static_cast<const unsigned char *>(p), *b = static_cast<const unsigned char *>(base);
    return c >= b && c <= b + bytes;
}

void Z1BSP_FuzzCheckLoaded(const model_t *mod)
{
    const model_mesh_t &mesh = mod->surfmesh;
    const model_brush_t &brush = mod->brush;
    for (int i = 0; i < mod->num_surfaces; ++i) {
        const model_surface_t &surface = mod->data_surfaces[i];
        FUZZ_CHECK(surface.num_firstvertex >= 0 && surface.num_firstvertex + surface.num_vertices <= mesh.num_vertices);
        FUZZ_CHECK(surface.num_firsttriangle + surface.num_triangles <= mesh.num_triangles);
        for (int e = 3 * surface.num_firsttriangle; e < 3 * (surface.num_firsttriangle + surface.num_triangles); ++e)
            FUZZ_CHECK(mesh.data_element3i[e] >= surface.num_firstvertex &&
                       mesh.data_element3i[e] < surface.num_firstvertex + surface.num_vertices);
        FUZZ_CHECK(surface.texture >= mod->data_textures && surface.texture < mod->data_textures + mod->num_textures);
        const mod_lightmapinfo_t &info = *surface.lightmapinfo;
        if (info.samples && info.samples >= brush.z1.lightdata &&
            info.samples < brush.z1.lightdata + brush.z1.num_lightdata) {
            const std::size_t bytes = 3 * std::size_t((info.extents[0] / 16 + 1) * (info.extents[1] / 16 + 1));
            FUZZ_CHECK(Z1BSP_Inside(info.samples + bytes, brush.z1.lightdata, std::size_t(brush.z1.num_lightdata)));
        }
    }
    for (int i = 0; i < brush.num_leafs; ++i) {
        const bsp_leaf_t &leaf = brush.data_leafs[i];
        FUZZ_CHECK(leaf.clusterindex < brush.num_pvsclusters);
        for (int s = 0; s < leaf.numleafsurfaces; ++s)
            FUZZ_CHECK(leaf.firstleafsurface[s] >= 0 && leaf.firstleafsurface[s] < mod->num_surfaces);
    }
    for (int i = 0; i < brush.num_nodes; ++i) {
        const bsp_node_t &node = brush.data_nodes[i];
        FUZZ_CHECK(node.children[0] && node.children[1]);
        FUZZ_CHECK(node.firstsurface >= 0 && node.firstsurface + node.numsurfaces <= mod->num_surfaces);
    }
    for (int i = 0; i < brush.num_portals; ++i) {
        const mportal_t &portal = brush.data_portals[i];
        FUZZ_CHECK(portal.here != portal.past && portal.numpoints >= 3);
    }
    FUZZ_CHECK(brush.numsubmodels >= 1 && brush.submodels[0] == mod);
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    std::vector<std::string> seeds;
    const z1map_format_t formats[] = {Z1MAP_V29, Z1MAP_V30, Z1MAP_BSP2, Z1MAP_2PSB};
    const z1map_t maps[] = {Z1Map_DoorRoom(), Z1Map_CutRoom(), Z1Map_TwoRooms(), Z1Map_Room()};
    for (int i = 0; i < 4; ++i) {
        const z1map_file_t file = Z1Map_Make(maps[i], formats[i]);
        seeds.emplace_back(file.bsp.begin(), file.bsp.end());
    }
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (FuzzMaps_Load(Mod_Z1BSP_Load, data, size)) {
        Z1BSP_FuzzCheckLoaded(FuzzMaps_Model());
        FuzzWorldSurfaces_Run(FuzzMaps_Model());
    }
    FuzzMaps_Unload();
    return 0;
}
