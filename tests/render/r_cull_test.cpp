// The view's frustum and box culling: a table of boxes against views, and
// seeded random views whose culled boxes the projection puts off screen.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/cmd.h"
#include "core/cvar.h"
#include "core/matrixlib.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "light_world_fixture.h"
#include "gfx/gl_backend_viewport.h"
#include "models/model_brush.h"
#include "render/gl_rmain.h"
#include "render/r_cull.h"

namespace {

// Builds frusta from the shared r_refdef.view and checks which axis-aligned boxes they reject.
// Each test fills in the camera, the field of view and the clip settings, then calls
// R_View_BuildFrustum, and only then asks R_View_IsBoxCulled, since the planes come from the view
// as it stood at the build. One test walks a table of worked boxes, one isolates the optional clip
// plane, and one compares random views with R_Viewport_ProjectToScreen. The view is global, so a
// setting reaches later steps until it is written again.
class ViewCulling : public ViewFixture {
protected:
    // A 90-degree view from the origin along +x (mirrored: left axis negated).
    static void View(bool perspective, bool mirrored)
    {
        render_view_t &v = r_refdef.view;
        Mat4_SetIdentity(&v.camera_matrix);
        // Negating one axis flips the handedness of the view; the mirrored rows check that the
        // side planes still face inwards.
        if (mirrored)
            v.camera_matrix.m[1][1] = -1;
        v.perspective = perspective;
        // A tangent of 1 is 45 degrees to each side, so at x = 100 the view spans -100 to 100 in y
        // and z.
        v.tan_half_fov_x = v.tan_half_fov_y = 1;
        // Without perspective the view is 100 to each side and 50 up and down at any distance,
        // hence the rows at y = 100 (kept), y = 101 and z = 51 (culled).
        v.ortho_half_x = 100;
        v.ortho_half_y = 50;
        v.clip_enabled = 0;
        v.viewport = {};
        v.viewport.width = v.viewport.height = 100;
    }
};

TEST_F(ViewCulling, BoxesAgainstViews)
{
    const int lefthalf[4] = {0, 0, 50, 100};  // viewport pixels from the bottom left
    const struct {
        const char *name;
        bool perspective, mirrored, trippy;
        const int *scissor;
        float mins[3], maxs[3];
        bool culled;
    } cases[] = {
        {"ahead", true, false, false, nullptr, {100, -10, -10}, {120, 10, 10}, false},
        {"behind", true, false, false, nullptr, {-120, -10, -10}, {-100, 10, 10}, true},
        {"before near plane", true, false, false, nullptr, {0.25f, -0.1f, -0.1f}, {0.5f, 0.1f, 0.1f}, true},
        // The right side is the plane y = -x: a corner on it is kept, just past it culled.
        {"touching right", true, false, false, nullptr, {99, -200, -1}, {100, -100, 1}, false},
        {"past right", true, false, false, nullptr, {99, -200, -1}, {100, -100.01f, 1}, true},
        {"left", true, false, false, nullptr, {100, 150, -1}, {101, 160, 1}, true},
        {"mirrored ahead", true, true, false, nullptr, {100, -10, -10}, {120, 10, 10}, false},
        {"mirrored left", true, true, false, nullptr, {100, 150, -1}, {101, 160, 1}, true},
        {"mirrored touching right", true, true, false, nullptr, {99, -200, -1}, {100, -100, 1}, false},
        {"mirrored past right", true, true, false, nullptr, {99, -200, -1}, {100, -100.01f, 1}, true},
        // Screen left is world +y: the left half of the window keeps +y and drops -y.
        {"scissor keeps screen left", true, false, false, lefthalf, {100, 10, -1}, {101, 20, 1}, false},
        {"scissor drops screen right", true, false, false, lefthalf, {100, -20, -1}, {101, -10, 1}, true},
        {"trippy culls nothing", true, false, true, nullptr, {-120, -10, -10}, {-100, 10, 10}, false},
        {"ortho inside", false, false, false, nullptr, {10, -99, -49}, {20, 99, 49}, false},
        {"ortho touching side", false, false, false, nullptr, {10, 100, -1}, {20, 120, 1}, false},
        {"ortho past side", false, false, false, nullptr, {10, 101, -1}, {20, 120, 1}, true},
        {"ortho past top", false, false, false, nullptr, {10, -1, 51}, {20, 1, 60}, true},
        {"ortho behind near", false, false, false, nullptr, {-30, -1, -1}, {-20, 1, 1}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Written for each row, so the one trippy row does not leak into the ortho rows after it.
        Cvar_SetValue("r_trippy", c.trippy);
        View(c.perspective, c.mirrored);
        R_View_BuildFrustum(c.scissor);
        // A scissor narrows the existing side planes and adds none, so the count is the same in
        // each row.
        EXPECT_EQ(r_refdef.view.plane_count, 5);
        EXPECT_EQ(R_View_IsBoxCulled(c.mins, c.maxs), c.culled);
    }
}

TEST_F(ViewCulling, ClipPlaneIsTheSixth)
{
    View(true, false);
    // Has to follow View, which clears the flag.
    r_refdef.view.clip_enabled = 1;
    r_refdef.view.clip_plane = {{0, 0, 1}, 5};     // keeps z >= 5
    R_View_BuildFrustum(nullptr);
    ASSERT_EQ(r_refdef.view.plane_count, 6);
    // Both boxes are well inside the four sides at x = 100, so only the clip plane can tell them
    // apart: the low one tops out at z = 4, below 5, while the high one reaches 6.
    const float lowmins[3] = {100, -1, -3}, lowmaxs[3] = {101, 1, 4};
    const float highmins[3] = {100, -1, 4}, highmaxs[3] = {101, 1, 6};
    EXPECT_TRUE(R_View_IsBoxCulled(lowmins, lowmaxs));
    EXPECT_FALSE(R_View_IsBoxCulled(highmins, highmaxs));
    // The first five planes alone keep the low box, which shows that the sixth did the culling
    // above.
    EXPECT_FALSE(R_IsBoxCulledByPlanes(lowmins, lowmaxs, 5, r_refdef.view.planes));
}

// Random views and boxes: a culled box's points all project outside the
// window or behind the eye, and a box wholly behind one plane is culled.
TEST_F(ViewCulling, RandomViewsAgreeWithTheProjection)
{
    std::mt19937 rng(65);
    std::uniform_real_distribution<float> unit(-1, 1), angle(-180, 180), fov(0.2f, 2);
    int culledseen = 0;
    for (int view = 0; view < 200; ++view) {
        render_view_t &v = r_refdef.view;
        Mat4_CreateFromOriginAnglesScale(&v.camera_matrix, 100 * unit(rng), 100 * unit(rng), 100 * unit(rng),
                                         angle(rng), angle(rng), angle(rng), 1);
        v.perspective = 1;
        v.clip_enabled = 0;
        v.tan_half_fov_x = fov(rng);
        v.tan_half_fov_y = fov(rng);
        r_viewport_t viewport;
        R_Viewport_InitPerspective(&viewport, &v.camera_matrix, 0, 0, 64, 64, v.tan_half_fov_x, v.tan_half_fov_y,
                                   1, 4096, nullptr);
        v.viewport = viewport;
        R_View_BuildFrustum(nullptr);
        for (int box = 0; box < 20; ++box) {
            float mins[3], maxs[3];
            for (int k = 0; k < 3; ++k) {
                // The half size runs from 1 to 81, as unit + 1 lies between 0 and 2.
                const float centre = 300 * unit(rng), half = 1 + 40 * (unit(rng) + 1);
                mins[k] = centre - half;
                maxs[k] = centre + half;
            }
            // A kept box proves nothing here: it may be off screen without lying wholly behind any
            // single plane.
            if (!R_View_IsBoxCulled(mins, maxs))
                continue;
            ++culledseen;
            for (int s = 0; s < 64; ++s) {
                float in[4], out[4];
                for (int k = 0; k < 3; ++k)
                    in[k] = mins[k] + (maxs[k] - mins[k]) * (unit(rng) + 1) / 2;
                in[3] = 1;
                R_Viewport_ProjectToScreen(&viewport, in, out);
                // Depth 1 is the near distance given to the viewport; strict comparisons leave
                // points on an edge out.
                const bool onscreen = out[3] > 1 && out[0] > 0 && out[0] < 64 && out[1] > 0 && out[1] < 64;
                ASSERT_FALSE(onscreen) << "view " << view << " box " << box;
            }
        }
        // Wholly behind plane p: the box's nearest corner sits a unit behind it.
        for (int p = 0; p < 5; ++p) {
            const plane_t &plane = v.planes[p];
            // Along a unit normal a cube of half size 10 reaches at most 10 * sqrt(3), about
            // 17.32, from its centre. A centre 18.32 behind the plane therefore leaves the whole
            // box at least 1 behind it, whatever the normal's direction.
            float centre[3];
            for (int k = 0; k < 3; ++k)
                centre[k] = plane.normal[k] * (plane.dist - 1 - 10 * std::sqrt(3.0f));
            float mins[3], maxs[3];
            for (int k = 0; k < 3; ++k) {
                mins[k] = centre[k] - 10;
                maxs[k] = centre[k] + 10;
            }
            EXPECT_TRUE(R_View_IsBoxCulled(mins, maxs)) << "view " << view << " plane " << p;
        }
    }
    // Of the 4000 boxes more than 500 must be culled, or the projection check could pass having
    // tested little.
    EXPECT_GT(culledseen, 500);
}

}  // namespace
