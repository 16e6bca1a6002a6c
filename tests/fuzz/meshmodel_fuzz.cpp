// Mesh models and sprites: the input is loaded by the loader its magic names
// (MDL, MD2, JDP3, JDSP, JDS2), else as an OBJ text, on a dedicated server.
// A load ends in a host error or in a model whose triangles index its
// vertices and whose surfaces lie inside its mesh; nothing reads past the input.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/mesh_fixture.h"
#include "fuzz_target.h"
#include "gfx/gl_textures.h"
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
    static model_t *const mod = [] {
        Memory_Init();
        Cmd_Init();
        fs_mempool = Mem_AllocPool("file management", 0, nullptr);
        host.framecount = 3;               // past start-up: a host error aborts the frame
        cls.state = CA_DEDICATED;
        Mod_Init();
        return Mod_ForName("fuzz/model", nullptr);
    }();
    const auto bytes = std::make_unique<unsigned char[]>(size + 1);
    std::memcpy(bytes.get(), data, size);
    bytes[size] = 0;
    const mod_loaderrow_t *row = Mod_ChooseLoader("fuzz/model", bytes.get(), std::int64_t(size));
    const mod_loader_t load = row && row->load ? row->load : Mod_OBJ_Load;
    mod->mempool = Mem_AllocPool(mod->name, 0, nullptr);
    loadmodel = mod;
    try {
        load(mod, bytes.get(), bytes.get() + size);
        MeshModel_FuzzCheck(mod);
    } catch (const host_error_t &) {
        // refused whole, as a bad file should be
    }
    Mod_UnloadModel(mod);
    loadmodel = nullptr;
    return 0;
}
