// Blended surfaces of a level through the transparent queue on Mesa: two
// overlapping faces queued near first come back far to near, and with
// r_transparentdepthmasking the depth pass hides what lies behind the nearer
// one; the references are each face drawn opaque alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cvar.h"
#include "fixtures/level_view.h"
#include "fixtures/z1map_fixture.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_entry.h"
#include "gfx/palette.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_lightmap.h"
#include "render/r_main_cvars.h"
#include "render/r_material.h"
#include "render/r_meshqueue.h"
#include "render/r_surfstate.h"
#include "render/r_texturesurface.h"
#include "render/r_viewframe.h"
#include "screen/cl_screen.h"

namespace {

constexpr int queue_width = 160;
constexpr int queue_height = 120;
constexpr float near_x = 64, far_x = 176;  // the west faces of the two blocks

// The room with its two blocks across the view, the near one bright and the
// far one dim, so that the order of blending shows.
z1map_t TwoBlockRoom()
{
    z1map_t map = Z1Map_DoorRoom();
    for (int w = 0; w < Z1MAP_WALLS; ++w) {
        std::fill_n(map.blocks[0].walls[std::size_t(w)].light, 3, std::uint8_t(128));
        std::fill_n(map.blocks[1].walls[std::size_t(w)].light, 3, std::uint8_t(40));
    }
    return map;
}

class TransparentQueue : public LevelViewTest {
protected:
    TransparentQueue() : LevelViewTest(queue_width, queue_height) {}
    void SetUp() override
    {
        LevelViewTest::SetUp();
        if (HasFatalFailure())
            return;
        Palette_Init();                    // the map's 8-bit textures
        const z1map_file_t file = Z1Map_Make(TwoBlockRoom(), Z1MAP_V29);
        dir.Write("maps/blocks.bsp", std::string(file.bsp.begin(), file.bsp.end()));
        std::fill(std::begin(r_refdef.scene.style_scale256), std::end(r_refdef.scene.style_scale256), 256);
        ASSERT_NE(LoadLevel("maps/blocks.bsp"), nullptr);
        nearface = WestFace(near_x);
        farface = WestFace(far_x);
        ASSERT_NE(nearface, nullptr);
        ASSERT_NE(farface, nullptr);
        ASSERT_EQ(nearface->texture, farface->texture);
        // Sorted by distance, as a material script's category would have it:
        // the map's classic textures keep the placeholder's category 0.
        nearface->texture->transparentsort = 1;
        // The world's pass builds only the lightmaps of the surfaces it draws.
        for (const model_surface_t *face : {nearface, farface})
            R_Lightmap_RebuildSurface(&worldentity, face);
        // West of the near block, looking east through both: the near face
        // fills the window, the far one its middle.
        Mat4_CreateFromOriginAnglesScale(&r_refdef.view.camera_matrix, 32, 128, 48, 0, 0, 0, 1);
        cl.cszh_draw_world = 1;            // as the client sets it at each level start
        SCR_UpdateScreen();                // the view's matrices and state, for the draws below
    }
    void TearDown() override
    {
        cl.cszh_draw_world = 0;
        worldentity.opacity = 1;
        Cvar_SetQuick(&r_transparentdepthmasking, r_transparentdepthmasking.defstring);
        LevelViewTest::TearDown();
    }
    // The face of the level on the plane x = x facing west.
    model_surface_t *WestFace(float x) const
    {
        for (int i = 0; i < world->num_surfaces; ++i) {
            model_surface_t *s = world->data_surfaces + i;
            if (s->mins[0] == x && s->maxs[0] == x)
                return s;
        }
        return nullptr;
    }
    // A fresh frame over black: materials resolve again for the opacity set next.
    static void Clear()
    {
        ++r_framecount;
        const float black[4] = {0, 0, 0, 1};
        GL_Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT, black, 1, 0);
    }
    // One face drawn opaque alone over black.
    std::vector<std::uint8_t> Opaque(const model_surface_t *face)
    {
        Clear();
        worldentity.opacity = 1;
        R_SurfState_ActivateModelEntity(&worldentity, true, true, false);
        r_surface.current_texture = R_Texture_ResolveCurrent(face->texture);
        R_Surfaces_SetRunLightmaps(face, true);
        R_DrawTextureSurfaceList(1, &face, true, false);
        r_surface.entity = nullptr;
        return ReadPixelsBGRA();
    }
    // Both faces at half opacity through the queue, the near one queued first.
    std::vector<std::uint8_t> Queued()
    {
        Clear();
        worldentity.opacity = 0.5f;
        MeshQueue_Reset();
        R_SurfState_ActivateModelEntity(&worldentity, true, true, false);
        for (const model_surface_t *face : {nearface, farface}) {
            r_surface.current_texture = R_Texture_ResolveCurrent(face->texture);
            EXPECT_TRUE(r_surface.current_texture->currentmaterialflags & MATERIALFLAG_BLENDED);
            R_Surfaces_QueueTransparent(1, &face);
        }
        r_surface.entity = nullptr;
        MeshQueue_DrawAll();
        return ReadPixelsBGRA();
    }
    // Per channel near × a + far × b: the blends over black that the
    // order (and the depth pass) give.
    static std::vector<std::uint8_t> Mix(const std::vector<std::uint8_t> &nearpixels,
                                         const std::vector<std::uint8_t> &farpixels, float a, float b)
    {
        std::vector<std::uint8_t> out(nearpixels.size());
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = i % 4 == 3 ? nearpixels[i] : std::uint8_t(std::lround(nearpixels[i] * a + farpixels[i] * b));
        return out;
    }
    model_surface_t *nearface = nullptr;
    model_surface_t *farface = nullptr;
};

// Without the depth pass the far face shows through the near one at a
// quarter (far drawn first, halved by the near one); with it, the near
// face's depth hides the far one, and colour writes are back on after.
TEST_F(TransparentQueue, OverlappingFacesBlendFarToNearAndTheDepthPassHidesTheFarOne)
{
    const std::vector<std::uint8_t> nearpixels = Opaque(nearface);
    const std::vector<std::uint8_t> farpixels = Opaque(farface);
    const std::vector<std::uint8_t> wrongorder = Mix(farpixels, nearpixels, 0.5f, 0.25f);
    const struct { const char *name; int masking; float farshare; } cases[] = {
        {"blended far to near", 0, 0.25f},
        {"depth pass first", 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Cvar_SetValueQuick(&r_transparentdepthmasking, float(c.masking));
        const std::vector<std::uint8_t> frame = Queued();
        EXPECT_EQ(GLFrame_Compare(frame, Mix(nearpixels, farpixels, 0.5f, c.farshare), queue_width, 2), "");
        EXPECT_NE(GLFrame_Compare(frame, wrongorder, queue_width, 2), "") << "the order shows";
        GLboolean mask[4] = {};
        gl_entry.glGetBooleanv(GL_COLOR_WRITEMASK, mask);
        EXPECT_TRUE(mask[0] && mask[1] && mask[2] && mask[3]);
    }
}

} // namespace
