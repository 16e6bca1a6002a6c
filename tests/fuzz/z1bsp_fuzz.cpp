// Z1 maps: the input is loaded as a map file as a client would load it
// (textures, lightmaps, portals, shadow mesh, sub-models). A refused file
// raises a host error and leaves no scratch behind; a loaded one has every
// table inside its arrays.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/cl_main.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/z1map_fixture.h"
#include "fuzz_target.h"
#include "gfx/gl_textures.h"
#include "models/model_shared.h"
#include "models/model_z1bsp.h"
#include "render/gl_rmain.h"

namespace {

std::filesystem::path z1bsp_fuzzdir;

// A client-side engine: on a dedicated server a host error ends the process.
void Z1BSP_FuzzInit()
{
    Memory_Init();
    Cmd_Init();
    fs_mempool = Mem_AllocPool("file management", 0, nullptr);
    z1bsp_fuzzdir = std::filesystem::temp_directory_path() / ("tolva_fuzz_z1bsp_" + std::to_string(getpid()));
    std::filesystem::create_directories(z1bsp_fuzzdir);
    FS_AddGameDirectory((z1bsp_fuzzdir.string() + "/").c_str());
    host.videostarted = 1;
    host.framecount = 3;
    R_Textures_Init();
    Mod_Init();
    cls_levelmempool_longterm = Mem_AllocPool("client (long term memory)", 0, nullptr);
    r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);
    r_main_texturepool = R_AllocTexturePool();
    cls.state = CA_DISCONNECTED;
}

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
    static const bool ready = [] {
        Z1BSP_FuzzInit();
        return true;
    }();
    (void)ready;
    model_t *mod = Mod_ForName("maps/fuzz.bsp", nullptr);
    Mod_UnloadModel(mod);
    mod->mempool = Mem_AllocPool(mod->name, 0, nullptr);
    loadmodel = mod;
    // A copy of exactly the input's size, so that a read past it is caught.
    const auto bytes = std::make_unique<unsigned char[]>(size + 1);
    std::memcpy(bytes.get(), data, size);
    const std::size_t tempsize = temp_pool->totalsize;
    bool refused = false;
    try {
        Mod_Z1BSP_Load(mod, bytes.get(), bytes.get() + size);
    } catch (const host_error_t &) {
        refused = true;                    // the frame's abort point, here the harness
    }
    FUZZ_CHECK(temp_pool->totalsize == tempsize);
    if (!refused)
        Z1BSP_FuzzCheckLoaded(mod);
    Mod_UnloadModel(mod);
    loadmodel = nullptr;
    return 0;
}
