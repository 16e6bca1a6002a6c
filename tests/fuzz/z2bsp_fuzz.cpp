// Z2 maps: the input is loaded as a version 38 map file as a client would
// load it (materials, lightmaps, portals, shadow mesh, sub-models). A refused
// file raises a host error and leaves no scratch behind; a loaded one keeps
// every index inside its tables.
#include <string>
#include <vector>

#include "fixtures/z2map_fixture.h"
#include "fuzz_maps.h"
#include "fuzz_worldsurfaces.h"
#include "fuzz_target.h"
#include "models/model_shared.h"
#include "models/model_z2bsp.h"

namespace {

// Indices are checked half-open against their table's count, while a range given as first plus
// count may end exactly at the count, so an empty range at the end of a table passes.
void Z2BSP_FuzzCheckLoaded(const model_t *mod)
{
    const model_brush_t &brush = mod->brush;
    FUZZ_CHECK(brush.numsubmodels >= 1 && brush.submodels[0] == mod);
    for (int i = 0; i < brush.num_leafs; ++i) {
        const bsp_leaf_t &leaf = brush.data_leafs[i];
        // -1 is the one cluster outside the visibility rows that a leaf may carry; with 4
        // clusters, -1 to 3 pass and 4 fails.
        FUZZ_CHECK(leaf.clusterindex >= -1 && leaf.clusterindex < brush.num_pvsclusters);
        for (int b = 0; b < leaf.numleafbrushes; ++b)
            FUZZ_CHECK(leaf.firstleafbrush[b] >= 0 && leaf.firstleafbrush[b] < brush.num_brushes);
        for (int s = 0; s < leaf.numleafsurfaces; ++s)
            FUZZ_CHECK(leaf.firstleafsurface[s] >= 0 && leaf.firstleafsurface[s] < mod->num_surfaces);
    }
    for (int i = 0; i < brush.num_nodes; ++i) {
        const bsp_node_t &node = brush.data_nodes[i];
        FUZZ_CHECK(node.plane >= brush.data_planes && node.plane < brush.data_planes + brush.num_planes);
        FUZZ_CHECK(node.children[0] && node.children[1]);
        // With 6 surfaces, a node starting at 4 may hold 2 (4 + 2 = 6) but not 3.
        FUZZ_CHECK(node.firstsurface >= 0 && node.firstsurface + node.numsurfaces <= mod->num_surfaces);
    }
    for (int i = 0; i < brush.num_brushes; ++i) {
        const bsp_brush_t &b = brush.data_brushes[i];
        FUZZ_CHECK(b.texture && b.numsides >= 0);
        // Compares pointers one past the last side, so a brush whose sides finish the table still
        // passes.
        FUZZ_CHECK(b.firstbrushside + b.numsides <= brush.data_brushsides + brush.num_brushsides);
    }
    // Entry 0 is the map itself, as checked above, so its own surface and brush ranges are tested
    // here too.
    for (int m = 0; m < brush.numsubmodels; ++m) {
        const model_t *sub = brush.submodels[m];
        FUZZ_CHECK(sub->firstmodelsurface >= 0 && sub->firstmodelsurface + sub->nummodelsurfaces <= mod->num_surfaces);
        FUZZ_CHECK(sub->firstmodelbrush >= 0 && sub->firstmodelbrush + sub->nummodelbrushes <= brush.num_brushes);
    }
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    const z2map_file_t file = Z2Map_Write(Z2Map_Room());
    z2map_records_t unlit = Z2Map_Room();
    // The second seed has no light or visibility data, which starts the fuzzer on the loader's
    // paths for empty lumps.
    unlit.lighting.clear();
    unlit.visibility.clear();
    // With the lighting emptied, any offset of 0 or more would point past its end, so each face
    // gets -1.
    for (z2map_face_t &face : unlit.faces)
        face.lightofs = -1;
    const z2map_file_t small = Z2Map_Write(unlit);
    return {std::string(file.bsp.begin(), file.bsp.end()), std::string(small.bsp.begin(), small.bsp.end())};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (FuzzMaps_Load(Mod_Z2BSP_Load, data, size)) {
        // The tables are checked before the surface run uses the same model.
        Z2BSP_FuzzCheckLoaded(FuzzMaps_Model());
        FuzzWorldSurfaces_Run(FuzzMaps_Model());
    }
    // Runs after a refused load as well, so the next input doesn't inherit this one's model.
    FuzzMaps_Unload();
    return 0;
}
