// z1bsp_fixture.h - a game directory with the model cache started on it, for
// loading Z1 maps made by the map fixture: as a client (textures, lightmaps,
// shadow mesh) or as a dedicated server, with what a load printed or raised.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client/cl_main.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/common_text.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/md4.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/process_fixture.h"
#include "fixtures/texture_module.h"
#include "fixtures/z1map_fixture.h"
#include "gfx/gl_textures.h"
#include "gfx/vid.h"
#include "models/model_brush.h"
#include "models/model_shared.h"
#include "models/model_z1bsp.h"
#include "render/gl_rmain.h"
#include "render/r_skinframe.h"
#include "screen/cl_screen.h"

constexpr z1map_format_t z1bsp_formats[] = {Z1MAP_V29, Z1MAP_V30, Z1MAP_BSP2, Z1MAP_2PSB};

// What one load did.
struct z1bsp_load_t {
    model_t *mod = nullptr;
    std::string printed;
    std::string error;                     // the host error's message, or empty
};

class Z1BSPFixture : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    void SetUp() override
    {
        Memory_Init();
        Cmd_Init();
        fs_mempool = Mem_AllocPool("file management", 0, nullptr);
        FS_AddGameDirectory((dir.path() + "/").c_str());
        host.videostarted = 1;             // no video to start in a test
        host.framecount = 3;               // past start-up: a host error aborts the frame
        for (cvar_t *var : {&developer, &developer_loading, &cl_stainmaps})
            Cvar_RegisterVariable(var);
        Mod_Init();
        cls.long_term_pool = Mem_AllocPool("client (long term memory)", 0, nullptr);
        r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);
        TextureModule_Start(RP_GL20);      // the pixels are read back from Mesa
        r_main_texturepool = R_AllocTexturePool();
        R_SkinFrame_ResetStore();
        cls.state = CA_DISCONNECTED;
    }
    void TearDown() override
    {
        TextureModule_StopWithModels();
        Mem_FreePool(&r_main_mempool);
        Mem_FreePool(&cls.long_term_pool);
    }

    // The texture module started again on another path, the renderer's pool with it.
    static void RestartTextures(int renderpath)
    {
        R_SkinFrame_FreeStore();
        R_FreeTexturePool(&r_main_texturepool);
        TextureModule_Stop();
        TextureModule_Start(renderpath);
        r_main_texturepool = R_AllocTexturePool();
        R_SkinFrame_ResetStore();
    }

    void Write(const std::string &name, const std::vector<std::uint8_t> &bytes) const
    {
        dir.Write(name, std::string(bytes.begin(), bytes.end()));
    }

    // Writes the map (and its companions) as name and loads it with a disk check.
    z1bsp_load_t Load(const z1map_file_t &file, const std::string &name = "maps/room.bsp") const
    {
        WriteMap(file, name);
        return LoadName(name);
    }

    void WriteMap(const z1map_file_t &file, const std::string &name) const
    {
        Write(name, file.bsp);
        const std::string base = name.substr(0, name.rfind('.'));
        if (!file.lit.empty())
            Write(base + ".lit", file.lit);
        if (!file.dlit.empty())
            Write(base + ".dlit", file.dlit);
    }

    static z1bsp_load_t LoadName(const std::string &name)
    {
        z1bsp_load_t load;
        load.printed = Capture_Printed([&] { load = LoadUncaptured(name); });
        return load;
    }

    // The load alone, its prints left to the caller's capture.
    static z1bsp_load_t LoadUncaptured(const std::string &name)
    {
        z1bsp_load_t load;
        load.mod = Mod_ForName(name.c_str(), nullptr);
        load.error = Capture_HostError([&] { Mod_LoadModel(load.mod, true, true); });
        return load;
    }

    temp_dir_t dir;
};

// A little-endian int32 of written map bytes.
inline std::int32_t Z1BSP_GetI32(const std::vector<std::uint8_t> &bytes, std::size_t at)
{
    return std::int32_t(std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 |
                        std::uint32_t(bytes[at + 2]) << 16 | std::uint32_t(bytes[at + 3]) << 24);
}

// The XOR of the MD4 sums of lumps 1 to 14 of the file; checksum2 leaves
// out visibility, nodes and leafs.
inline std::uint32_t Z1BSP_ExpectedChecksum(const z1map_file_t &file, bool second)
{
    std::uint32_t sum = 0;
    for (int lump = Z1MAP_LUMP_PLANES; lump < Z1MAP_LUMPS; ++lump) {
        if (second && (lump == Z1MAP_LUMP_VISIBILITY || lump == Z1MAP_LUMP_NODES || lump == Z1MAP_LUMP_LEAFS))
            continue;
        sum ^= MD4_BlockChecksum(file.bsp.data() + file.lumps[lump].offset, int(file.lumps[lump].length));
    }
    return sum;
}
