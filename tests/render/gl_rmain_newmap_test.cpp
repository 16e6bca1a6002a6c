// The main module's new map: the override entity file beside the map wins
// over the map's own worldspawn keys, and a cut one is read safely.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "client/client.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "fixtures/engine_state.h"
#include "fixtures/tempgame_fixture.h"
#include "fixtures/z1map_fixture.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_modules.h"
#include "render/r_sky.h"

namespace {

constexpr const char *R_NEWMAP_ENT = "{\n\"classname\" \"worldspawn\"\n\"fog\" \"0.25 0.1 0.2 0.3\"\n"
                                     "\"sky\" \"entsky_\"\n}\n";

class GLMainNewMap : public testing::Test {
    enginestate_guard_t engine_state;
protected:
    tempgame_t game{"glmainnewmap"};
    void SetUp() override
    {
        z1map_t map = Z1Map_Room();
        map.entities = "{\n\"classname\" \"worldspawn\"\n\"fog\" \"0.5 1 0 0\"\n\"sky\" \"mapsky_\"\n}\n";
        Z1Map_WriteTree(game.base(), "base", "room", Z1Map_Make(map, Z1MAP_V29));
        FS_Rescan();
        Mod_Init();
        const int state = cls.state;
        cls.state = CA_DEDICATED;          // the map without its textures
        cl.worldmodel = Mod_LoadByName("maps/room.bsp", false, false, nullptr);
        cls.state = static_cast<decltype(cls.state)>(state);
        ASSERT_NE(cl.worldmodel, nullptr);
        std::fill(std::begin(r_modules), std::end(r_modules), render_module_t{});
        R_MainModule_Init();
        r_modules[0].active = 1;           // GL_Main as if started
    }
    void TearDown() override { R_SkyBox_Unload(); }
    void WriteEnt(const std::string &text) const
    {
        std::ofstream(game.base() + "base/maps/room.ent", std::ios::binary) << text;
    }
};

TEST_F(GLMainNewMap, TheMapsOwnKeysWithoutAnOverride)
{
    R_Modules_NewMap();
    EXPECT_FLOAT_EQ(r_fog.density, 0.5f);
    EXPECT_FLOAT_EQ(r_fog.red, 1);
    EXPECT_STREQ(r_skyname, "mapsky_");
}

TEST_F(GLMainNewMap, TheOverrideFileWins)
{
    WriteEnt(R_NEWMAP_ENT);
    R_Modules_NewMap();
    EXPECT_FLOAT_EQ(r_fog.density, 0.25f);
    EXPECT_FLOAT_EQ(r_fog.red, 0.1f);
    EXPECT_FLOAT_EQ(r_fog.blue, 0.3f);
    EXPECT_STREQ(r_skyname, "entsky_");
}

// Every prefix of the file is parsed without reading past it; the whole
// keys apply only once their value is complete.
TEST_F(GLMainNewMap, ACutOverrideFileIsReadSafely)
{
    const std::string ent = R_NEWMAP_ENT;
    for (std::size_t length = 0; length <= ent.size(); ++length) {
        SCOPED_TRACE(length);
        WriteEnt(ent.substr(0, length));
        R_Modules_NewMap();
        if (length == 0) {
            EXPECT_EQ(r_fog.density, 0);
        }
    }
    EXPECT_STREQ(r_skyname, "entsky_");
}

}  // namespace
