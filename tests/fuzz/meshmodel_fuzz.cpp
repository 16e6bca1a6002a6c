// Mesh models and sprites: the input is loaded by the loader its magic names
// (MDL, MD2, JDP3, JDSP, JDS2), else as an OBJ text, as a client loads it.
// A load ends in a host error or in a model whose triangles index its
// vertices, whose surfaces lie inside its mesh and whose hierarchies answer
// lines alike through both walks; nothing reads past the input.
#include <string>
#include <vector>

#include "fixtures/mesh_fixture.h"
#include "fuzz_maps.h"
#include "fuzz_target.h"
#include "models/model_alias.h"
#include "models/model_shared.h"

namespace {

void MeshModel_FuzzCheck(const model_t *mod)
{
    const model_mesh_t &mesh = mod->surfmesh;
    for (int i = 0; i < 3 * mesh.num_triangles; i++)
        FUZZ_CHECK(mesh.data_element3i[i] >= 0 && mesh.data_element3i[i] < mesh.num_vertices);
    for (int s = 0; s < mod->num_surfaces; s++) {
        const model_surface_t &surface = mod->data_surfaces[s];
        FUZZ_CHECK(surface.num_firsttriangle + surface.num_triangles <= mesh.num_triangles);
        FUZZ_CHECK(surface.num_firstvertex + surface.num_vertices <= mesh.num_vertices);
    }
    if (mod->type == mod_sprite)
        for (int f = 0; f < mod->numframes; f++)
            FUZZ_CHECK(mod->animscenes[f].firstframe + mod->animscenes[f].framecount <= mod->num_textures);
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    std::vector<std::string> seeds;
    for (const fixture_file_t &file : {MeshFixture_MDL(), MeshFixture_MD2(), MeshFixture_JDP3(), MeshFixture_JDSP(1),
                                       MeshFixture_JDSP(2, 2), MeshFixture_JDSP(32), MeshFixture_JDS2("s", 2, 4, 4)})
        seeds.push_back(file.Text());
    seeds.push_back(MeshFixture_OBJ(meshbox_t{}, 1));
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const mod_loaderrow_t *row = Mod_ChooseLoader(FuzzMaps_Model()->name, data, std::int64_t(size));
    if (FuzzMaps_Load(row && row->load ? row->load : Mod_OBJ_Load, data, size)) {
        MeshModel_FuzzCheck(FuzzMaps_Model());
        FuzzMaps_TraceHierarchies(FuzzMaps_Model());
    }
    FuzzMaps_Unload();
    return 0;
}
