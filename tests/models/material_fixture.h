// material_fixture.h - a game directory with the model cache started on it,
// for the material-script store, the materials and the wads. Developer
// messages are on; the renderer's pools exist unless a case runs as a
// dedicated server.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "client/cl_main.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/common_text.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "fixtures/process_fixture.h"
#include "fixtures/texture_module.h"
#include "gfx/gl_textures.h"
#include "models/model_shared.h"
#include "models/model_z3shader.h"
#include "models/wad.h"
#include "render/gl_rmain.h"
#include "render/r_skinframe.h"

class MaterialFixture : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    void SetUp() override
    {
        Memory_Init();
        Cmd_Init();
        fs_mempool = Mem_AllocPool("file management", 0, nullptr);
        FS_AddGameDirectory((dir.path() + "/").c_str());
        host.videostarted = 1;
        for (cvar_t *var : {&developer, &developer_insane, &developer_extra, &developer_loading})
            Cvar_RegisterVariable(var);
        Cvar_SetValueQuick(&developer, 1);
        Mod_Init();
        cls.long_term_pool = Mem_AllocPool("client (long term memory)", 0, nullptr);
        r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);
        TextureModule_Start(3);            // records without device objects
        r_main_texturepool = R_AllocTexturePool();
        R_SkinFrame_ResetStore();
        cls.state = CA_DISCONNECTED;
        model.mempool = Mem_AllocPool("progs/test.mdl", 0, nullptr);
        Str_SNPrintf(model.name, sizeof(model.name), "progs/test.mdl");
        loadmodel = &model;
    }
    void TearDown() override
    {
        W_UnloadAll();
        Mod_Shutdown();
        EXPECT_FALSE(Mod_Z3ShadersLoaded());
        loadmodel = nullptr;
        R_SkinFrame_FreeStore();
        R_FreeTexturePool(&r_main_texturepool);
        TextureModule_Stop();
        Mem_FreePool(&model.mempool);
        Mem_FreePool(&r_main_mempool);
        Mem_FreePool(&cls.long_term_pool);
    }
    void Write(const std::string &name, const std::string &data) const { dir.Write(name, data); }

    // A w x h TGA image whose pixels are all (b, g, r, a).
    static std::string Tga(int w, int h, std::uint8_t alpha)
    {
        std::string f(18, '\0');
        f[2] = 2;
        f[12] = char(w);
        f[14] = char(h);
        f[16] = 32;
        f[17] = 8;
        for (int i = 0; i < w * h; ++i)
            f += std::string{char(10), char(20), char(30), char(alpha)};
        return f;
    }

    temp_dir_t dir;
    model_t model;
};
