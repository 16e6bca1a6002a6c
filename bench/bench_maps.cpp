// bench_maps.cpp - one engine for the map benchmarks.
#include "bench_maps.h"

#include <unistd.h>

#include <filesystem>

#include "client/cl_main.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/texture_module.h"
#include "gfx/gl_textures.h"
#include "gfx/vid.h"
#include "models/model_brush.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_main_cvars.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "world/collision.h"

namespace {

// Construction starts the engine in dependency order: memory before the pools, the game directory
// on disk before the file system is given it, the texture module before the texture pool.
// Destruction removes only the directory tree.
struct benchmaps_engine_t {
    std::filesystem::path root;
    std::string gamedir;

    benchmaps_engine_t()
    {
        Memory_Init();
        Cmd_Init();
        fs_mempool = Mem_AllocPool("file management", 0, nullptr);
        // The process id keeps benchmark runs going on at the same time out of each other's
        // directories.
        root = std::filesystem::temp_directory_path() / ("tolva_bench_maps_" + std::to_string(getpid()));
        gamedir = (root / "base/").string();
        std::filesystem::create_directories(gamedir);
        FS_AddGameDirectory(gamedir.c_str());
        host.videostarted = 1;             // no video to start in a benchmark
        host.framecount = 3;
        Collision_Init();
        Mod_Init();
        cls.long_term_pool = Mem_AllocPool("client (long term memory)", 0, nullptr);
        r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);
        TextureModule_Start(RP_SOFT);      // lightmap texels are read from the rasteriser's store
        r_main_texturepool = R_AllocTexturePool();
        cls.state = CA_DISCONNECTED;
    }
    ~benchmaps_engine_t() { std::filesystem::remove_all(root); }
};

benchmaps_engine_t &BenchMaps_Engine()
{
    // Built on the first call and destroyed at normal exit, which is when the temporary tree is
    // deleted.
    static benchmaps_engine_t engine;
    return engine;
}

} // namespace

const std::string &BenchMaps_GameDirectory()
{
    return BenchMaps_Engine().gamedir;
}

void BenchMaps_LightEngine()
{
    // Called only for its effect, starting the engine if no other benchmark has.
    BenchMaps_GameDirectory();
    // One variable stands for its whole group: once it is found, the group is taken as registered
    // and a repeated call does nothing.
    if (!Cvar_FindVar(r_shadow_lightattenuationlinearscale.name))
        R_Shadow_InitModule();
    if (!Cvar_FindVar(r_framedatasize.name))
        for (cvar_t *v : r_main_cvars)
            Cvar_RegisterVariable(v);
}

model_t *BenchMaps_LoadZ1(const z1map_t &map, z1map_format_t format, const std::string &name,
                          bool polygoncollisions)
{
    const benchmaps_engine_t &engine = BenchMaps_Engine();
    Z1Map_WriteTree(engine.root.string(), "base", name, Z1Map_Make(map, format));
    // The setting must be in place before the load and goes back to 0 straight after, so a map
    // loaded with polygon collisions does not affect the next one.
    Cvar_SetQuick(&mod_z1bsp_polygoncollisions, polygoncollisions ? "1" : "0");
    model_t *mod = Mod_ForName(("maps/" + name + ".bsp").c_str(), nullptr);
    Mod_LoadModel(mod, false, false);
    Cvar_SetQuick(&mod_z1bsp_polygoncollisions, "0");
    return mod->loaded && mod->type == mod_brushz1 ? mod : nullptr;
}
