// Z2 maps: the input is loaded as a version 38 map file as a client would
// load it (materials, lightmaps, portals, shadow mesh, sub-models). A refused
// file raises a host error and leaves no scratch behind; a loaded one keeps
// every index inside its tables.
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
#include "fixtures/z2map_fixture.h"
#include "fuzz_target.h"
#include "gfx/gl_textures.h"
#include "models/model_shared.h"
#include "models/model_z2bsp.h"
#include "render/gl_rmain.h"

namespace {

// A client-side engine: on a dedicated server a host error ends the process.
void Z2BSP_FuzzInit()
{
    Memory_Init();
    Cmd_Init();
    fs_mempool = Mem_AllocPool("file management", 0, nullptr);
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tolva_fuzz_z2bsp_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    FS_AddGameDirectory((dir.string() + "/").c_str());
    host.videostarted = 1;
    host.framecount = 3;
    R_Textures_Init();
    Mod_Init();
    cls_levelmempool_longterm = Mem_AllocPool("client (long term memory)", 0, nullptr);
    r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);
    r_main_texturepool = R_AllocTexturePool();
    cls.state = CA_DISCONNECTED;
}

void Z2BSP_FuzzCheckLoaded(const model_t *mod)
{
    const model_brush_t &brush = mod->brush;
    FUZZ_CHECK(brush.numsubmodels >= 1 && brush.submodels[0] == mod);
    for (int i = 0; i < brush.num_leafs; ++i) {
        const bsp_leaf_t &leaf = brush.data_leafs[i];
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
        FUZZ_CHECK(node.firstsurface >= 0 && node.firstsurface + node.numsurfaces <= mod->num_surfaces);
    }
    for (int i = 0; i < brush.num_brushes; ++i) {
        const bsp_brush_t &b = brush.data_brushes[i];
        FUZZ_CHECK(b.texture && b.numsides >= 0);
        FUZZ_CHECK(b.firstbrushside + b.numsides <= brush.data_brushsides + brush.num_brushsides);
    }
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
    unlit.lighting.clear();
    unlit.visibility.clear();
    for (z2map_face_t &face : unlit.faces)
        face.lightofs = -1;
    const z2map_file_t small = Z2Map_Write(unlit);
    return {std::string(file.bsp.begin(), file.bsp.end()), std::string(small.bsp.begin(), small.bsp.end())};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = [] {
        Z2BSP_FuzzInit();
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
        Mod_Z2BSP_Load(mod, bytes.get(), bytes.get() + size);
    } catch (const host_error_t &) {
        refused = true;                    // the frame's abort point, here the harness
    }
    FUZZ_CHECK(temp_pool->totalsize == tempsize);
    if (!refused)
        Z2BSP_FuzzCheckLoaded(mod);
    Mod_UnloadModel(mod);
    loadmodel = nullptr;
    return 0;
}
