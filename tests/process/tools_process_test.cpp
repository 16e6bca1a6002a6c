// tools_process_test.cpp - the real tolva binary runs the content tools:
// modeldecompile writes its files under the game directory; lightmap
// generation wants no arguments and a loaded map.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/mesh_fixture.h"
#include "fixtures/process_fixture.h"

namespace {

using ToolsProcess = TolvaProcess;

TEST_F(ToolsProcess, ModelDecompileWritesMtlAndObjInTheGameDirectory)
{
    dir.Write("base/models/box.obj", MeshFixture_OBJ(meshbox_t{}, 2));
    const process_result_t result = RunDedicated({"+modeldecompile", "models/box.obj", "+quit"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("Wrote models/box_decompiled.obj ("), std::string::npos) << result.out;
    const std::string obj = dir.Read("base/models/box_decompiled.obj");
    EXPECT_EQ(obj.rfind("# model exported from models/box.obj by glimmerfen engine\n", 0), 0u) << obj;
    EXPECT_NE(obj.find("\nmtllib models/box_decompiled.mtl\n"), std::string::npos);
    EXPECT_EQ(dir.Read("base/models/box_decompiled.mtl").rfind("# mtllib for models/box.obj exported", 0), 0u);
}

TEST_F(ToolsProcess, GenerateLightmapsWantsNoArgumentsAndAMap)
{
    // The first call carries a stray argument and must print the usage line; the second has none
    // and gets as far as missing the map.
    const process_result_t result = RunDedicated({"+mod_generatelightmaps", "x", "+mod_generatelightmaps", "+quit"});
    EXPECT_EQ(result.status, 0) << result.err;
    const std::size_t usage = result.out.find("usage: mod_generatelightmaps\n");
    EXPECT_NE(usage, std::string::npos) << result.out;
    // Searching from usage on proves the order, and fails too if usage is npos.
    EXPECT_NE(result.out.find("no worldmodel loaded\n", usage), std::string::npos) << result.out;
}

}  // namespace
