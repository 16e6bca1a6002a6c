// The portals of visible leaves drawn through the transparent queue on Mesa,
// over a white window: the alpha between clusters and within one, the tint
// from the leaf number, and a portal past the fan tables' size left out.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/zone.h"
#include "fixtures/gl_context.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_viewport.h"
#include "models/model_shared.h"
#include "render/r_meshqueue.h"
#include "render/r_worldvis.h"

namespace {

class WorldPortals : public GLBackendTest {
protected:
    void SetUp() override
    {
        GLBackendTest::SetUp();
        if (HasFatalFailure())
            return;
        R_Main_RegisterVariables();
        cls.long_term_pool = Mem_AllocPool("client (long term memory)", 0, nullptr);
        savedworld = r_refdef.scene.world_model;
        world.brush.num_leafs = 4;
        world.brush.data_leafs = leafs;
        leafs[0].clusterindex = -1;
        leafs[1].clusterindex = 0;
        leafs[2].clusterindex = 1;
        leafs[3].clusterindex = 1;
        r_refdef.scene.world_model = &world;
        r_refdef.view.brightness = 1;
        r_refdef.view.plane_count = 0;     // nothing is culled
        visible[1] = visible[2] = 1;
        r_refdef.world_leaf_visible = visible;
    }
    void TearDown() override
    {
        r_refdef.scene.world_model = savedworld;
        GLBackendTest::TearDown();
    }
    // A portal from leaf here to leaf past over the points given (x, y in clip space).
    static void MakePortal(mportal_t *portal, bsp_leaf_t *here, bsp_leaf_t *past, std::vector<float> &points)
    {
        portal->here = here;
        portal->past = past;
        portal->numpoints = int(points.size() / 3);
        portal->points = points.data();
        for (int k = 0; k < 3; ++k) {
            portal->mins[k] = portal->maxs[k] = points[std::size_t(k)];
            for (int p = 0; p < portal->numpoints; ++p) {
                portal->mins[k] = std::min(portal->mins[k], points[3 * std::size_t(p) + k]);
                portal->maxs[k] = std::max(portal->maxs[k], points[3 * std::size_t(p) + k]);
            }
        }
        portal->next = here->portals;
        here->portals = portal;
    }
    static std::vector<float> Rectangle(float x0, float y0, float x1, float y1)
    {
        return {x0, y0, 0, x1, y0, 0, x1, y1, 0, x0, y1, 0};
    }
    // A circle of n points about (x, y).
    static std::vector<float> Circle(int n, float x, float y, float radius)
    {
        std::vector<float> points;
        for (int i = 0; i < n; ++i) {
            const float a = 6.2831853f * float(i) / float(n);
            points.insert(points.end(), {x + radius * std::cos(a), y + radius * std::sin(a), 0});
        }
        return points;
    }
    void Draw(int renderpath)
    {
        StartBackend(renderpath);
        mat4_t identity;
        Mat4_SetIdentity(&identity);
        r_viewport_t viewport;
        R_Viewport_InitOrtho(&viewport, &identity, 0, 0, contextwidth, contextheight, -1, -1, 1, 1, 1, -1, nullptr);
        R_SetViewport(&viewport);
        GL_ColorMask(1, 1, 1, 1);
        GL_DepthMask(1);
        const float white[4] = {1, 1, 1, 1};
        GL_Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT, white, 1, 0);
        MeshQueue_Reset();
        R_DrawWorldPortals();
        MeshQueue_DrawAll();
    }
    model_t world;
    bsp_leaf_t leafs[4];
    unsigned char visible[4] = {};
    model_t *savedworld = nullptr;
};

TEST_F(WorldPortals, AlphaByClustersTintByLeafAndNoOversizedPortals)
{
    // Leaf 1 (black tint) to leaf 2 across clusters on the left; leaf 2 (red
    // 1/7) to leaf 3 of its own cluster on the right; leaf 3 is not visible,
    // so its portal over the top stays out; a 259-point circle from leaf 1 too.
    mportal_t portals[4];
    std::vector<float> left = Rectangle(-1, -1, 0, 0), right = Rectangle(0, -1, 1, 0), top = Rectangle(-1, 0, 1, 1);
    std::vector<float> big = Circle(259, 0, 0, 0.9f);
    MakePortal(&portals[0], &leafs[1], &leafs[2], left);
    MakePortal(&portals[1], &leafs[2], &leafs[3], right);
    MakePortal(&portals[2], &leafs[3], &leafs[1], top);
    MakePortal(&portals[3], &leafs[1], &leafs[2], big);
    const struct {
        const char *name;
        int x, y;                          // pixel, rows from the bottom
        int bgr[3];
    } cases[] = {
        {"between clusters, leaf 1", 16, 16, {223, 223, 223}},
        {"within a cluster, leaf 2", 48, 16, {247, 247, 248}},
        {"an invisible leaf's portal and the 259-point one", 32, 48, {255, 255, 255}},
    };
    for (int path : {RP_GL11, RP_GL13, RP_GL20}) {
        SCOPED_TRACE("path " + std::to_string(path));
        Draw(path);
        const std::vector<std::uint8_t> pixels = ReadPixelsBGRA();
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            const std::uint8_t *p = &pixels[4 * (std::size_t(c.y) * contextwidth + c.x)];
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(p[k], c.bgr[k], 2) << "channel " << k;
        }
    }
}

}  // namespace
