// The client game program's polygons through the transparent queue on Mesa:
// what each covers is read back against a reference built from the scene,
// and the recorded draw calls are the runs of one texture and draw flag in
// the queue's order, with 16-bit indices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/csprogs_polygons.h"
#include "core/zone.h"
#include "fixtures/draw2d_fixture.h"
#include "gfx/draw.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_viewport.h"
#include "render/gl_rmain.h"
#include "render/r_main_cvars.h"
#include "render/r_meshqueue.h"

namespace {

constexpr int POLY_SIZE = 64;
constexpr int POLY_TOLERANCE = 2;          // per channel, against the computed reference

// An axis-aligned rectangle of two triangles at one depth; x right, y down,
// nearer as z grows (the view looks down -z).
struct polyrect_t {
    float x1, y1, x2, y2, z;
    float color[4];
    rtexture_t **texture;
    int drawflag;
    bool clockwise;                        // wound the other way: no face is culled
};

class CSProgsPolygons : public Draw2DTest {
protected:
    CSProgsPolygons() : Draw2DTest(POLY_SIZE, POLY_SIZE) {}

    void SetUp() override
    {
        Draw2DTest::SetUp();
        // The mesh queue grows in the client's pool (the engine guard frees
        // it) and reads its sort variables.
        if (!cls.long_term_pool)
            cls.long_term_pool = Mem_AllocPool("client", 0, nullptr);
        for (cvar_t *v : {&r_transparent_useplanardistance, &r_transparent_sortmindist, &r_transparent_sortmaxdist,
                          &r_transparent_sortarraysize})
            Cvar_RegisterVariable(v);
    }

    void TearDown() override
    {
        MeshQueue_Reset();
        FreeBuffers();
        Draw2DTest::TearDown();
    }

    // Each record lives in its own pool: one free takes both.
    void FreeBuffers()
    {
        for (prvm_polygons_t *polys : buffers) {
            mempool_t *pool = polys->pool;
            Mem_FreePool(&pool);
        }
        buffers.clear();
    }

    // A buffer as the polygon builtins leave it, holding the rectangles.
    prvm_polygons_t *Buffer(const std::vector<polyrect_t> &rects)
    {
        mempool_t *pool = Mem_AllocPool("VMPOLY", 0, nullptr);
        auto *polys = static_cast<prvm_polygons_t *>(Mem_Alloc(pool, nullptr, sizeof(prvm_polygons_t)));
        *polys = {.pool = pool, .initialized = 1, .max_triangles = int(rects.size()) * 2};
        VM_Polygons_Resize(polys);
        buffers.push_back(polys);
        for (const polyrect_t &r : rects) {
            const float corners[4][2] = {{r.x1, r.y1}, {r.x2, r.y1}, {r.x2, r.y2}, {r.x1, r.y2}};
            const int first = polys->num_vertices;
            for (int c = 0; c < 4; c++) {
                const int v = polys->num_vertices++;
                const float xyz[3] = {corners[c][0], corners[c][1], r.z};
                std::copy_n(xyz, 3, polys->data_vertex3f + v * 3);
                std::copy_n(r.color, 4, polys->data_color4f + v * 4);
                polys->data_texcoord2f[v * 2] = c == 1 || c == 2 ? 1.0f : 0.0f;
                polys->data_texcoord2f[v * 2 + 1] = c >= 2 ? 1.0f : 0.0f;
            }
            const int order[2][3] = {{0, 1, 2}, {0, 2, 3}};
            for (const auto &o : order) {
                prvm_polygon_triangle_t &t = polys->data_triangles[polys->num_triangles++];
                t = {.texture = *r.texture, .drawflag = r.drawflag, .hasalpha = 0};
                for (int k = 0; k < 3; k++)
                    t.elements[k] = std::uint16_t(first + o[r.clockwise ? 2 - k : k]);
            }
        }
        return polys;
    }

    // An orthographic view one unit a pixel, from the origin down -z, as the
    // frame would leave it before the transparent pass.
    static void SetupView()
    {
        mat4_t identity;
        Mat4_SetIdentity(&identity);
        r_refdef.view.camera_matrix = identity;
        r_viewport_t viewport;
        R_Viewport_InitOrtho(&viewport, &identity, 0, 0, POLY_SIZE, POLY_SIZE, 0, POLY_SIZE, POLY_SIZE, 0, -10, 100,
                             nullptr);
        R_SetViewport(&viewport);
        GL_ScissorTest(0);
        GL_ColorMask(1, 1, 1, 1);
        GL_DepthMask(1);
        const float black[4] = {0, 0, 0, 1};
        GL_Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT, black, 1, 0);
    }

    // The largest difference from the reference over the window, or "".
    std::string CompareFrame(const std::vector<polyrect_t> &occluders, const std::vector<polyrect_t> &scene) const
    {
        const std::vector<std::uint8_t> frame = ReadPixelsBGRA();
        int worst = 0;
        std::string where;
        for (int y = 0; y < POLY_SIZE; y++)
            for (int x = 0; x < POLY_SIZE; x++) {
                float rgb[3];
                Reference(occluders, scene, float(x) + 0.5f, float(y) + 0.5f, rgb);
                const std::uint8_t *p = Pixel(frame, x, y);
                for (int c = 0; c < 3; c++) {
                    const int diff = std::abs(int(p[2 - c]) - int(std::lround(rgb[c] * 255)));
                    if (diff > worst) {
                        worst = diff;
                        where = std::to_string(x) + "," + std::to_string(y) + " channel " + std::to_string(c);
                    }
                }
            }
        return worst > POLY_TOLERANCE ? "largest difference " + std::to_string(worst) + " at " + where : "";
    }

    std::vector<prvm_polygons_t *> buffers;

private:
    static bool Covers(const polyrect_t &r, float x, float y) { return x > r.x1 && x < r.x2 && y > r.y1 && y < r.y2; }

    // The scene drawn farthest first with the depth test: opaque rectangles
    // replace, additive ones add; texels modulate the colour.
    static void Reference(const std::vector<polyrect_t> &occluders, const std::vector<polyrect_t> &scene, float x,
                          float y, float rgb[3])
    {
        std::vector<polyrect_t> all = occluders;
        all.insert(all.end(), scene.begin(), scene.end());
        std::stable_sort(all.begin(), all.end(), [](const polyrect_t &a, const polyrect_t &b) { return a.z < b.z; });
        rgb[0] = rgb[1] = rgb[2] = 0;
        float depth = -1000;
        for (const polyrect_t &r : all) {
            if (!Covers(r, x, y) || r.z < depth)
                continue;
            const float texel = *r.texture == r_texture_grey128 ? 128 / 255.0f : 1;
            for (int c = 0; c < 3; c++)
                rgb[c] = r.drawflag == DRAWFLAG_ADDITIVE ? std::min(1.0f, rgb[c] + r.color[c] * texel)
                                                         : r.color[c] * texel;
            if (r.drawflag != DRAWFLAG_ADDITIVE)
                depth = r.z;
        }
    }
};

struct polydraw_t {
    int count;                             // indices
    int type;
};

// The element draws among the recorded calls: their index count and type.
std::vector<polydraw_t> CSProgsPolygons_Draws()
{
    std::vector<polydraw_t> draws;
    for (const std::string &call : GLRecord_Calls()) {
        const bool range = call.rfind("glDrawRangeElements(", 0) == 0;
        if (!range && call.rfind("glDrawElements(", 0) != 0)
            continue;
        std::istringstream args(call.substr(call.find('(') + 1));
        std::vector<int> values;
        for (std::string arg; std::getline(args, arg, ',');)
            values.push_back(std::atoi(arg.c_str()));
        const std::size_t at = range ? 3 : 1;
        draws.push_back({values.at(at), values.at(at + 1)});
    }
    return draws;
}

// An opaque wall drawn first keeps what lies behind it hidden (depth test);
// behind the transparent pass, a far blue and a nearer red rectangle of one
// texture and flag form one run, a grey-textured one another, an additive
// green one a third that adds over what it covers; the red one is wound the
// other way and still drawn.
TEST_F(CSProgsPolygons, TrianglesDrawSortedInRunsOfOneTextureAndDrawFlag)
{
    const std::vector<polyrect_t> wall = {{0, 0, 16, 64, -5, {1, 1, 1, 1}, &r_texture_white, 0, false}};
    const std::vector<polyrect_t> scene = {
        {24, 24, 56, 56, -40, {1, 0, 0, 1}, &r_texture_white, 0, true},
        {16, 16, 32, 48, -20, {0, 1, 0, 1}, &r_texture_white, DRAWFLAG_ADDITIVE, false},
        {48, 0, 64, 16, -2, {1, 1, 1, 1}, &r_texture_grey128, 0, false},
        {8, 8, 48, 40, -80, {0, 0, 1, 1}, &r_texture_white, 0, false},
    };
    for (int path : {RP_GL20, RP_GL11}) {
        SCOPED_TRACE("path " + std::to_string(path));
        StartDrawing(path);
        FreeBuffers();
        SetupView();
        CL_VM_AddPolygonsToMeshQueue(Buffer(wall));
        MeshQueue_DrawAll();
        CL_VM_AddPolygonsToMeshQueue(Buffer(scene));
        GLRecord_Start();
        MeshQueue_DrawAll();
        GLRecord_Stop();
        const std::vector<polydraw_t> draws = CSProgsPolygons_Draws();
        const int counts[] = {12, 6, 6};   // blue and red, grey, green: farthest first
        EXPECT_EQ(draws.size(), std::size(counts));
        for (std::size_t i = 0; i < std::min(draws.size(), std::size(counts)); i++) {
            EXPECT_EQ(draws[i].count, counts[i]) << "draw " << i;
            EXPECT_EQ(draws[i].type, GL_UNSIGNED_SHORT) << "draw " << i;
        }
        EXPECT_EQ(CompareFrame(wall, scene), "");
        GLRecord_Clear();
    }
}

} // namespace
