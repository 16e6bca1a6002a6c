// Batches of a mesh whose material comes from the input: its first three bytes
// are the request flags and the surface set, the rest the material script.
// Every element indexes the batch's range and every array asked for is there.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/zone.h"
#include "fixtures/batch_material.h"
#include "fixtures/texture_module.h"
#include "fuzz_target.h"
#include "gfx/gl_textures.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_framedata.h"
#include "render/r_main_cvars.h"
#include "render/r_skinframe.h"

namespace {

std::filesystem::path batchmaterial_fuzzdir;
batchmaterial_t *batchmaterial_fuzzmesh;

void BatchMaterial_FuzzInit()
{
    Memory_Init();
    Cmd_Init();
    fs_mempool = Mem_AllocPool("file management", 0, nullptr);
    batchmaterial_fuzzdir =
        std::filesystem::temp_directory_path() / ("tolva_fuzz_batchmaterial_" + std::to_string(getpid()));
    std::filesystem::create_directories(batchmaterial_fuzzdir / "scripts");
    FS_AddGameDirectory((batchmaterial_fuzzdir.string() + "/").c_str());
    Mod_Init();
    cls.state = CA_DISCONNECTED;
    r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);
    R_Main_RegisterVariables();
    TextureModule_Start(3);                // texture records without device objects
    r_main_texturepool = R_AllocTexturePool();
    R_SkinFrame_ResetStore();
    R_FrameData_BeginFrame();
    static batchmaterial_t mesh;
    batchmaterial_fuzzmesh = &mesh;
    BatchMaterial_Make(batchmaterial_fuzzmesh);
}

}  // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    const std::string script = BatchMaterial_Script();
    // Flags (low, high), then the surface set as bits.
    return {
        std::string("\x00\x17\xff", 3) + script,
        std::string("\x00\x9f\x5b", 3) + script,
        std::string("\x00\x1f\x01", 3) + script,
        std::string("\x00\x13\x3c", 3) + "batch/material\n{\n\tdeformvertexes autosprite\n}\n",
    };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = (BatchMaterial_FuzzInit(), true);
    (void)ready;
    if (size < 3)
        return 0;
    const int need = (data[0] | data[1] << 8) << 8 & 0x1ff00;
    std::vector<int> surfaces;
    for (int i = 0; i < BATCHMATERIAL_SURFACES; ++i)
        if (data[2] >> i & 1)
            surfaces.push_back(i);
    if (surfaces.empty())
        return 0;
    std::ofstream(batchmaterial_fuzzdir / "scripts/batch.shader", std::ios::binary)
        .write(reinterpret_cast<const char *>(data + 3), std::streamsize(size - 3));
    BatchMaterial_LoadMaterial(batchmaterial_fuzzmesh);
    R_FrameData_BeginFrame();
    const std::string broken = BatchMaterial_PrepareAndCheck(batchmaterial_fuzzmesh, need, surfaces);
    if (!broken.empty()) {
        std::fprintf(stderr, "%s\n", broken.c_str());
        FUZZ_CHECK(broken.empty());
    }
    return 0;
}
