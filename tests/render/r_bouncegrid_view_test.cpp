// The bounce grid seen in frames on Mesa's GLSL path: over the two closed
// rooms with a light in the first, the grid brightens the first room's floor
// and leaves the second one's as its lightmap made it.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cvar.h"
#include "core/matrixlib.h"
#include "fixtures/level_view.h"
#include "fixtures/z1map_fixture.h"
#include "gfx/gl_backend.h"
#include "gfx/palette.h"
#include "render/gl_rmain.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_worldlights.h"
#include "screen/cl_screen.h"

namespace {

constexpr int view_width = 64;
constexpr int view_height = 48;

class BounceGridView : public LevelViewTest {
protected:
    BounceGridView() : LevelViewTest(view_width, view_height) {}
    void SetUp() override
    {
        LevelViewTest::SetUp();
        if (HasFatalFailure())
            return;
        Palette_Init();                    // the map's textures are 8-bit
        const z1map_file_t file = Z1Map_Make(Z1Map_TwoRooms(), Z1MAP_V29);
        dir.Write("maps/rooms.bsp", std::string(file.bsp.begin(), file.bsp.end()));
        StartBackend(RP_GL20);
        r_shadow_start();                  // the grid is allowed by the device the module starts on
        ASSERT_NE(LoadLevel("maps/rooms.bsp"), nullptr);
        const float origin[3] = {128, 128, 96}, angles[3] = {}, colour[3] = {2, 2, 2};
        R_Shadow_NewWorldLight(origin, angles, colour, 0, 1, 300, 0, 0.25f, 0, 1, 1, nullptr,
                               LIGHTFLAG_NORMALMODE | LIGHTFLAG_REALTIMEMODE);
        Set("r_shadow_bouncegrid_static_maxphotons", "20000");
        std::fill(std::begin(r_refdef.scene.style_scale256), std::end(r_refdef.scene.style_scale256), 256);
        cl.cszh_draw_world = 1;            // as the client sets it at each level start
    }
    void TearDown() override
    {
        for (cvar_t *v : changed)
            Cvar_SetQuick(v, v->defstring);
        R_Shadow_ClearWorldLights();
        cl.cszh_draw_world = 0;
        LevelViewTest::TearDown();
    }
    void Set(const char *name, const char *value)
    {
        cvar_t *v = Cvar_FindVar(name);
        ASSERT_NE(v, nullptr) << name;
        Cvar_SetQuick(v, value);
        changed.push_back(v);
    }
    // The mean green of the middle quarter of a view straight down from (x, y, 64).
    double FloorBrightness(float x, float y)
    {
        Mat4_CreateFromOriginAnglesScale(&r_refdef.view.camera_matrix, x, y, 64, 90, 0, 0, 1);
        SCR_UpdateScreen();
        const std::vector<std::uint8_t> pixels = ReadPixelsBGRA();
        double sum = 0;
        int count = 0;
        for (int py = view_height / 4; py < 3 * view_height / 4; ++py)
            for (int px = view_width / 4; px < 3 * view_width / 4; ++px, ++count)
                sum += pixels[(std::size_t(py) * view_width + px) * 4 + 1];
        return sum / count;
    }
    std::vector<cvar_t *> changed;
};

// On both grid kinds: a directional grid is sampled band by band along the
// floor's normal, a plain one as one colour.
TEST_F(BounceGridView, TheLitRoomsFloorGainsLightAndTheOtherRoomsDoesNot)
{
    const double litbefore = FloorBrightness(128, 128), darkbefore = FloorBrightness(416, 128);
    Set("r_shadow_bouncegrid", "1");
    for (const char *directional : {"1", "0"}) {
        SCOPED_TRACE(std::string("directional ") + directional);
        Set("r_shadow_bouncegrid_static_directionalshading", directional);
        FloorBrightness(128, 128);         // the first frame builds the grid's texture
        ASSERT_NE(r_shadow.bouncegrid_state.texture, nullptr);
        EXPECT_EQ(r_shadow.bouncegrid_state.directional, directional[0] == '1');
        const double litafter = FloorBrightness(128, 128), darkafter = FloorBrightness(416, 128);
        EXPECT_GT(litafter, litbefore + 4) << "before " << litbefore;
        EXPECT_NEAR(darkafter, darkbefore, 1);
    }
}

} // namespace
