// Debug shapes on Mesa: script entities' boxes in their solid colours,
// location boxes by index, and the octahedron of model-less entities.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "client/cl_locs.h"
#include "client/client.h"
#include "core/cvar.h"
#include "fixtures/console_capture.h"
#include "fixtures/progs_assembler.h"
#include "fixtures/view_frame.h"
#include "fixtures/vm_fixture.h"
#include "render/gl_rmain.h"
#include "render/r_debug.h"
#include "render/r_main_cvars.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"

namespace {

constexpr int view_width = 96;
constexpr int view_height = 64;

class DebugShapes : public ViewFrameTest {
protected:
    DebugShapes() : ViewFrameTest(view_width, view_height) {}
    void SetUp() override
    {
        ViewFrameTest::SetUp();
        if (HasFatalFailure())
            return;
        SetBoxes(0, nomins, nomins);
    }
    void TearDown() override
    {
        cl.locnodes = nullptr;
        ViewFrameTest::TearDown();
    }
    // The server program with the fields the boxes read (solid left out on request).
    prvm_prog_t *LoadServer(bool withsolid)
    {
        prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
        progs_assembler_t p;
        p.global("self", ev_entity);
        if (withsolid)
            p.field("solid", ev_float);
        p.field("tag_entity", ev_entity);
        p.field("viewmodelforclient", ev_entity);
        p.function("main", {}, {}, {progs_asm_statement_t{}});
        VMFixture_Load(prog, p.build(), {.name = "server", .reserved_edicts = 0}, [](prvm_prog_t *vm) {
            vm->edict_private_size = int(sizeof(prvm_edict_animprivate_t));
        });
        EXPECT_TRUE(prog->loaded);
        return prog;
    }
    static prvm_edict_t *Spawn(prvm_prog_t *prog, const float mins[3], const float maxs[3])
    {
        prvm_edict_t *ed = PRVM_ED_Alloc(prog);
        auto *part = reinterpret_cast<prvm_edict_animprivate_t *>(ed->priv);
        std::copy(mins, mins + 3, part->absmin);
        std::copy(maxs, maxs + 3, part->absmax);
        return ed;
    }
    // Two layers of the box (its front and back face) over black.
    static int TwoLayers(float colour, float alpha)
    {
        const float a = std::clamp(alpha, 0.0f, 1.0f);
        return int(std::lround(255 * colour * (1 - (1 - a) * (1 - a))));
    }
    static constexpr float nomins[3] = {};
    static constexpr float boxmins[3] = {50, -10, -10};
    static constexpr float boxmaxs[3] = {60, 10, 10};
};

// Every solid value 0 to 7 draws its colour at the box's base alpha times
// r_showbboxes, clamped to 0..1.
TEST_F(DebugShapes, EntityBoxesDrawInTheirSolidColours)
{
    prvm_prog_t *prog = LoadServer(true);
    prvm_edict_t *ed = Spawn(prog, boxmins, boxmaxs);
    const float colours[8][4] = {{1, 1, 1, 0.05f}, {1, 0, 1, 0.1f}, {0, 1, 0, 0.1f}, {1, 0, 0, 0.1f},
                                 {0, 0, 1, 0.05f}, {1, 0.5f, 0, 0.05f}, {0, 0, 0, 0.5f}, {0, 0, 0, 0.5f}};
    for (float scale : {1.0f, 20.0f, -1.0f}) {
        Cvar_SetValue("r_showbboxes", scale);
        for (int solid = 0; solid <= 7; ++solid) {
            SCOPED_TRACE(testing::Message() << "r_showbboxes " << scale << " solid " << solid);
            PRVM_EdictField(prog, ed, PRVM_FIELD_solid)->f = float(solid);
            Frame();
            const std::vector<int> p = Pixel(view_width / 2, view_height / 2);
            const float *c = colours[solid];
            const float alpha = c[3] * scale;
            EXPECT_NEAR(p[2], TwoLayers(c[0], alpha), 2);
            EXPECT_NEAR(p[1], TwoLayers(c[1], alpha), 2);
            EXPECT_NEAR(p[0], TwoLayers(c[2], alpha), 2);
        }
    }
    Cvar_SetValue("r_showbboxes", 0);
}

// Free entities, and entities placed relative to another or shown only to
// a client, have no box; a zero-size box still draws its 0.5-unit bars.
TEST_F(DebugShapes, OnlyWorldPlacedEntitiesGetBoxes)
{
    prvm_prog_t *prog = LoadServer(true);
    Cvar_SetValue("r_showbboxes", 20);
    prvm_edict_t *ed = Spawn(prog, boxmins, boxmaxs);
    PRVM_EdictField(prog, ed, PRVM_FIELD_solid)->f = 3;
    const struct { const char *name; int tag, viewmodel; bool freed, drawn; } cases[] = {
        {"plain", 0, 0, false, true},
        {"tagged", 1, 0, false, false},
        {"view model", 0, 1, false, false},
        {"free", 0, 0, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PRVM_EdictField(prog, ed, PRVM_FIELD_tag_entity)->i = c.tag;
        PRVM_EdictField(prog, ed, PRVM_FIELD_viewmodelforclient)->i = c.viewmodel;
        if (c.freed)
            PRVM_ED_Free(prog, ed);
        Frame();
        EXPECT_EQ(Pixel(view_width / 2, view_height / 2)[2], c.drawn ? 255 : 0);
    }
    // A point box 5 units ahead: bars of 0.5 units, about 5 pixels across.
    const float point[3] = {5, 0, 0};
    prvm_edict_t *dot = Spawn(prog, point, point);
    PRVM_EdictField(prog, dot, PRVM_FIELD_solid)->f = 3;
    Frame();
    int covered = 0;
    for (int x = 0; x < view_width; ++x)
        covered += Pixel(x, view_height / 2)[2] > 128;
    EXPECT_NEAR(covered, 0.5 / (2 * 5.0 / view_width), 1.5);
    Cvar_SetValue("r_showbboxes", 0);
}

// A program without solid: the field guard reports each read and the boxes
// take the solid-0 colour.
TEST_F(DebugShapes, ProgramWithoutSolidDrawsTheSolidZeroColour)
{
    prvm_prog_t *prog = LoadServer(false);
    Spawn(prog, boxmins, boxmaxs);
    Cvar_SetValue("r_showbboxes", 20);
    const std::string printed = Capture_Printed([&] { Frame(); });
    EXPECT_NE(printed.find("Invalid fieldoffset at "), std::string::npos) << printed;
    const std::vector<int> p = Pixel(view_width / 2, view_height / 2);
    EXPECT_NEAR(p[0], 255, 2);
    EXPECT_NEAR(p[1], 255, 2);
    EXPECT_NEAR(p[2], 255, 2);
    Cvar_SetValue("r_showbboxes", 0);
}

// The nearest location is white at alpha 0.5; the others are coloured by
// their number at alpha 0.125: 0 black, 1 red at 1/7. Drawn over the white
// box behind them.
TEST_F(DebugShapes, LocationBoxesColouredByIndex)
{
    const float wallmins[3] = {20, -50, -50}, wallmaxs[3] = {21, 50, 50};
    SetBoxes(1, wallmins, wallmaxs);
    cl_locnode_t visible, nearby, far;
    const float vmins[3] = {5, -3, -3}, vmaxs[3] = {8, 3, 3};
    std::copy(vmins, vmins + 3, visible.mins);
    std::copy(vmaxs, vmaxs + 3, visible.maxs);
    const float behind[3] = {-3, 0, 0}, farther[3] = {-100, 0, 0};
    std::copy(behind, behind + 3, nearby.mins);
    std::copy(behind, behind + 3, nearby.maxs);
    std::copy(farther, farther + 3, far.mins);
    std::copy(farther, farther + 3, far.maxs);
    // Over white, two layers at alpha a of colour c: c a (2 - a) + (1 - a)^2.
    const auto over = [](float c, float a) { return int(std::lround(255 * (c * a * (2 - a) + (1 - a) * (1 - a)))); };
    const struct { const char *name; std::vector<cl_locnode_t *> order; float red, green; float alpha; } cases[] = {
        {"nearest: white", {&visible}, 1, 1, 0.5f},
        {"first other: black", {&visible, &nearby}, 0, 0, 0.125f},
        {"second other: red 1/7", {&far, &visible, &nearby}, 1.0f / 7, 0, 0.125f},
    };
    Cvar_SetValue("locs_show", 1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t i = 0; i < c.order.size(); ++i)
            c.order[i]->next = i + 1 < c.order.size() ? c.order[i + 1] : nullptr;
        cl.locnodes = c.order[0];
        Frame();
        const std::vector<int> p = Pixel(view_width / 2, view_height / 2);
        EXPECT_NEAR(p[2], over(c.red, c.alpha), 2);
        EXPECT_NEAR(p[1], over(c.green, c.alpha), 2);
    }
    // A point location is a 2-unit cube around it: seen edge on from 5 units.
    const float pointat[3] = {5, 0, 0};
    std::copy(pointat, pointat + 3, visible.mins);
    std::copy(pointat, pointat + 3, visible.maxs);
    visible.next = nullptr;
    cl.locnodes = &visible;
    SetBoxes(0, nomins, nomins);
    Frame();
    int covered = 0;
    for (int x = 0; x < view_width; ++x)
        covered += Pixel(x, view_height / 2)[1] > 100;
    EXPECT_NEAR(covered, 2 / (2 * 4.0 / view_width), 2);   // its near face is 4 units away
    Cvar_SetValue("locs_show", 0);
    cl.locnodes = nullptr;
}

// The octahedron's colour seen through the centre of window pixel (x, y from
// the top) with the entity at (ox, 0, 0): the nearest triangle the ray hits,
// its corner colours weighted by the hit's barycentric coordinates.
std::vector<float> OctahedronColourAt(int x, int y, float ox)
{
    const float verts[6][3] = {{-16, 0, 0}, {16, 0, 0}, {0, -16, 0}, {0, 16, 0}, {0, 0, -16}, {0, 0, 16}};
    const float colours[6][3] = {{0, 0, 0.5f}, {0, 0, 0.5f}, {0, 0.5f, 0}, {0, 0.5f, 0}, {0.5f, 0, 0}, {0.5f, 0, 0}};
    const int tris[8][3] = {{5, 2, 0}, {5, 1, 2}, {5, 0, 3}, {5, 3, 1}, {0, 2, 4}, {2, 1, 4}, {3, 0, 4}, {1, 3, 4}};
    const double nx = (x + 0.5) / view_width * 2 - 1, ny = 1 - (y + 0.5) / view_height * 2;
    const double dir[3] = {1, -nx, ny * view_height / view_width};
    double best = 1e9;
    std::vector<float> colour(3, 0);
    for (const auto &t : tris) {
        double p[3][3];
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < 3; ++k)
                p[i][k] = verts[t[i]][k] + (k == 0 ? ox : 0);
        // Moller-Trumbore from the eye at the origin.
        const double e1[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
        const double e2[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
        const double h[3] = {dir[1] * e2[2] - dir[2] * e2[1], dir[2] * e2[0] - dir[0] * e2[2],
                             dir[0] * e2[1] - dir[1] * e2[0]};
        const double det = e1[0] * h[0] + e1[1] * h[1] + e1[2] * h[2];
        if (std::fabs(det) < 1e-12)
            continue;
        const double sv[3] = {-p[0][0], -p[0][1], -p[0][2]};
        const double u = (sv[0] * h[0] + sv[1] * h[1] + sv[2] * h[2]) / det;
        const double q[3] = {sv[1] * e1[2] - sv[2] * e1[1], sv[2] * e1[0] - sv[0] * e1[2],
                             sv[0] * e1[1] - sv[1] * e1[0]};
        const double v = (dir[0] * q[0] + dir[1] * q[1] + dir[2] * q[2]) / det;
        const double dist = (e2[0] * q[0] + e2[1] * q[1] + e2[2] * q[2]) / det;
        if (u < 0 || v < 0 || u + v > 1 || dist <= 0 || dist >= best)
            continue;
        best = dist;
        for (int k = 0; k < 3; ++k)
            colour[std::size_t(k)] = float((1 - u - v) * colours[t[0]][k] + u * colours[t[1]][k] + v * colours[t[2]][k]);
    }
    return colour;
}

// A model-less entity: opaque, drawn at once with depth writes in its
// static colours; half-transparent, blended in the transparent pass.
TEST_F(DebugShapes, ModelLessEntitiesDrawTheOctahedron)
{
    const struct { const char *name; float opacity; bool depthwrite; } cases[] = {
        {"opaque", 1, true},
        {"half", 0.5f, false},
    };
    const std::vector<float> want = OctahedronColourAt(view_width / 2, view_height / 2, 40);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const float mins[3] = {24, -16, -16}, maxs[3] = {56, 16, 16};
        SetBoxes(1, mins, maxs);
        render_entity_t &ent = entities[0];
        ent.model = nullptr;
        ent.opacity = c.opacity;
        std::fill_n(ent.fullbright_colour, 3, 1.0f);
        Mat4_CreateTranslate(&ent.model_to_world, 40, 0, 0);
        Mat4_CreateTranslate(&ent.world_to_model, -40, 0, 0);
        const int before = r_debug_modelless_draws;
        Frame();
        EXPECT_EQ(r_debug_modelless_draws - before, 1);
        const std::vector<int> p = Pixel(view_width / 2, view_height / 2);
        EXPECT_NEAR(p[0], 255 * want[2] * c.opacity, 2);
        EXPECT_NEAR(p[1], 255 * want[1] * c.opacity, 2);
        EXPECT_NEAR(p[2], 255 * want[0] * c.opacity, 2);
        float depth = 0;
        gl_entry.glReadPixels(view_width / 2, view_height / 2, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &depth);
        EXPECT_EQ(depth < 1, c.depthwrite) << depth;
    }
}

}  // namespace
