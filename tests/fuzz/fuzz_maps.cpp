// fuzz_maps.cpp - the model-file targets' engine.
#include "fuzz_maps.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "client/cl_main.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/texture_module.h"
#include "fuzz_target.h"
#include "gfx/gl_textures.h"
#include "render/gl_rmain.h"

namespace {

model_t *FuzzMaps_Start()
{
    Memory_Init();
    Cmd_Init();
    fs_mempool = Mem_AllocPool("file management", 0, nullptr);
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tolva_fuzz_maps_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    FS_AddGameDirectory((dir.string() + "/").c_str());
    host.videostarted = 1;
    host.framecount = 3;                   // past start-up: a host error aborts the frame
    Mod_Init();
    cls.long_term_pool = Mem_AllocPool("client (long term memory)", 0, nullptr);
    r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);
    TextureModule_Start(3);                // records without device objects
    r_main_texturepool = R_AllocTexturePool();
    cls.state = CA_DISCONNECTED;
    return Mod_ForName("maps/fuzz.bsp", nullptr);
}

} // namespace

model_t *FuzzMaps_Model()
{
    static model_t *const mod = FuzzMaps_Start();
    return mod;
}

bool FuzzMaps_Load(mod_loader_t loader, const std::uint8_t *data, std::size_t size)
{
    model_t *mod = FuzzMaps_Model();
    Mod_UnloadModel(mod);
    mod->mempool = Mem_AllocPool(mod->name, 0, nullptr);
    loadmodel = mod;
    const auto bytes = std::make_unique<unsigned char[]>(size + 1);
    std::memcpy(bytes.get(), data, size);
    const std::size_t tempsize = temp_pool->totalsize;
    bool refused = false;
    try {
        loader(mod, bytes.get(), bytes.get() + size);
    } catch (const host_error_t &) {
        refused = true;                    // the frame's abort point, here the harness
    }
    FUZZ_CHECK(temp_pool->totalsize == tempsize);
    return !refused;
}

void FuzzMaps_Unload()
{
    Mod_UnloadModel(FuzzMaps_Model());
    loadmodel = nullptr;
}
