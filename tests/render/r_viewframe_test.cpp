// One rendered view on Mesa: the frame's order as its time-report labels, the
// projection against R_Viewport_ProjectToScreen, the state each setup leaves,
// the overlay's depth-only clear and the view cache it reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <string>
#include <vector>

#include "client/cl_locs.h"
#include "client/client.h"
#include "core/cvar.h"
#include "core/zone.h"
#include "fixtures/gl_context.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_viewport.h"
#include "models/model_brush.h"
#include "render/gl_rmain.h"
#include "render/r_debug.h"
#include "render/r_glsl.h"
#include "render/r_main_cvars.h"
#include "render/r_matrix.h"
#include "render/r_meshqueue.h"
#include "render/r_screentargets.h"
#include "render/r_shader_generic.h"
#include "render/r_shadow_cvars.h"
#include "render/r_shadow.h"
#include "render/r_viewframe.h"
#include "render/r_viewstate.h"
#include "screen/cl_particles.h"
#include "screen/cl_screen.h"
#include "screen/r_stereo.h"
#include "screen/view.h"
#include "softrast/vxsoftrast.h"
#include "sound/cl_video.h"

namespace {

// Renders small frames of box entities and compares what reached the window, the GL state and the
// time report with what the view's settings call for. SetUp aims a camera at the origin along +x
// at one box; Frame clears the window, renders once and returns the labels, then Covered reads the
// pixels back and Projected works out where the same viewport puts the corners. The draw hooks
// report through global counters, and both these and the scene's pointers into the fixture have to
// be set again before a test relies on them. Some tests skip the full frame and call the
// projection or state setups directly.
constexpr int frame_width = 96;
constexpr int frame_height = 64;

// The model's draw slots are plain function pointers without access to the fixture, so the hooks
// count in globals.
int frame_model_draws = 0;
int frame_world_calls = 0;

// The test model's draw slot: its entity's box, white, in the generic untextured shader.
void Frame_DrawBox(render_entity_t *ent)
{
    ++frame_model_draws;
    const float *a = ent->bounds_min, *b = ent->bounds_max;
    float corners[8][3];
    // Bit k of the corner's index picks the maximum on axis k: corner 5, binary 101, has the
    // largest x and z and the smallest y.
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 3; ++k)
            corners[i][k] = (i >> k & 1) ? b[k] : a[k];
    // Each face lists its corners around the edge, neighbours differing in one bit, so that the
    // split along the first and third corner below gives two triangles that fill it.
    static const int faces[6][4] = {{0, 1, 3, 2}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 3, 7, 5}};
    int elements[36];
    for (int f = 0; f < 6; ++f) {
        // The face 0, 1, 3, 2 becomes the triangles 0, 1, 3 and 0, 3, 2. Six faces of six indices
        // fill the 36 elements, the 12 triangles passed to the draw.
        const int q[6] = {faces[f][0], faces[f][1], faces[f][2], faces[f][0], faces[f][2], faces[f][3]};
        std::copy(q, q + 6, elements + f * 6);
    }
    R_SetupShader_GenericUntextured(false, false);
    GL_Color(1, 1, 1, 1);
    // The faces don't all wind the same way: 0, 1, 3, 2 turns inwards and 4, 5, 7, 6 outwards.
    // With culling on, some of them would vanish.
    GL_CullFace(0);
    R_Mesh_PrepareVertices_Generic_Arrays(8, &corners[0][0], nullptr, nullptr);
    R_Mesh_Draw(0, 8, 0, 12, elements, nullptr, 0, nullptr, nullptr, 0);
}

// Counts and draws nothing, so it can fill the depth and draw slots of the world and the depth
// slot of the box without changing a pixel.
void Frame_WorldCall(render_entity_t *)
{
    ++frame_world_calls;
}

class ViewFrame : public GLBackendTest {
protected:
    ViewFrame() : GLBackendTest(frame_width, frame_height) {}
    void SetUp() override
    {
        GLBackendTest::SetUp();
        // A fatal failure inside the base's SetUp returns from that function only, so it has to be
        // asked for here before GL is used.
        if (HasFatalFailure())
            return;
        R_Main_RegisterVariables();
        R_Shadow_InitModule();             // the frame prepares its lights
        cls.long_term_pool = Mem_AllocPool("client (long term memory)", 0, nullptr);   // the mesh queue's
        R_Shader_InitBuiltinTexts();
        R_GLSL_ResetPermutations();
        // These are registered one by one, in addition to those of R_Main_RegisterVariables,
        // because the frame reads them too.
        for (cvar_t *var : {&r_fxaa, &r_trippy, &r_novis, &chase_active, &r_stereo_separation, &r_stereo_angle,
                            &cl_decals_newsystem, &locs_show})
            Cvar_RegisterVariable(var);
        // The labels are collected at 2; at 1 the report stays empty, as a row of the label test
        // shows.
        Cvar_SetValue("r_speeds", 2);
        Cvar_SetValue("r_cullentities_trace", 0);
        model.Draw = Frame_DrawBox;
        // Globals survive from one test to the next, so every test starts them from zero here.
        frame_model_draws = frame_world_calls = 0;
        r_debug_modelless_draws = 0;
        r_timereport_count = 0;
        cl.cszh_draw_world = 1;
        r_refdef.scene.world_model = nullptr;
        r_refdef.near_clip = 1;
        r_refdef.far_clip = 1000;
        render_view_t &v = r_refdef.view;
        Mat4_CreateFromOriginAnglesScale(&v.camera_matrix, 0, 0, 0, 0, 0, 0, 1);
        v.rect_x = v.rect_y = 0;
        v.rect_width = frame_width;
        v.rect_height = frame_height;
        v.perspective = 1;
        // A tangent of 1 opens the view 45 degrees to each side. The vertical one, 64 / 96, keeps
        // pixels square, so a box edge 2 to the side at distance 20 lands 2 / 20 * 48 = 4.8 pixels
        // from the middle.
        v.tan_half_fov_x = 1;
        v.tan_half_fov_y = float(frame_height) / frame_width;
        v.needs_clear = 1;
        v.overlay = 0;
        v.clip_enabled = 0;
        v.cull_normal = GL_FRONT;
        SetEntities(1);
    }
    // gtest runs this even after SetUp stopped early, which is why the GL entry is tested for null
    // before use. Whatever needs the context is released before the base's TearDown.
    void TearDown() override
    {
        // The shader programs belong to this test's context.
        if (gl_entry.glUseProgram)
            gl_entry.glUseProgram(0);
        R_GLSL_Restart_f();
        R_GLSL_FreePermutations();
        MeshQueue_Forget();                // its pool goes with the engine state
        // The box test ends on its right-eye row with stereo still active, so the modes are
        // cleared here for the tests that follow.
        r_stereo_active = r_stereo_side = 0;
        cl_videoplaying = 0;
        r_fb = {};
        cl.cszh_draw_world = 0;
        GLBackendTest::TearDown();
    }
    // count entities, each a box 20 ahead: 4 across, 2 high.
    void SetEntities(int count)
    {
        // The vector gets its full size before any address is taken, since growing it later would
        // leave the pointers in the list dangling. A second call replaces all entities, so
        // pointers from an earlier call must not be kept.
        entities.assign(std::size_t(count), render_entity_t{});
        list.clear();
        for (render_entity_t &ent : entities) {
            ent.model = &model;
            const float mins[3] = {20, -2, -1}, maxs[3] = {22, 2, 1};
            std::copy(mins, mins + 3, ent.bounds_min);
            std::copy(maxs, maxs + 3, ent.bounds_max);
            list.push_back(&ent);
        }
        // Taken after the last push_back, which may move the list's storage. With a count of 0 the
        // list is empty and the pointer must not be followed.
        r_refdef.scene.entity_list = list.data();
        r_refdef.scene.entity_count = count;
    }
    // One frame from a black window; the labels it reported.
    std::vector<std::string> Frame()
    {
        const float black[4] = {0, 0, 0, 0};
        GL_Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT, black, 1, 0);
        // Zeroing the count is enough to start a new report: entries past it are old ones and are
        // not copied below.
        r_timereport_count = 0;
        // Stereo renders from a shifted eye, yet the caller's camera has to come back bit for bit,
        // so a copy is kept for the comparison.
        const mat4_t before = r_refdef.view.camera_matrix;
        R_Mesh_Start();
        R_View_RenderFrame();
        EXPECT_EQ(std::memcmp(&before, &r_refdef.view.camera_matrix, sizeof(mat4_t)), 0) << "camera moved";
        return {r_timereport_labels, r_timereport_labels + r_timereport_count};
    }
    // The window rectangle the drawn pixels cover: x0, y0, x1, y1 from the bottom left, or all -1.
    std::vector<int> Covered() const
    {
        const std::vector<std::uint8_t> pixels = ReadPixelsBGRA();
        // The box starts inside out, so the first lit pixel sets all four edges. If none is lit,
        // the right edge is still -1, which the check after the loop turns into the empty result.
        int box[4] = {frame_width, frame_height, -1, -1};
        for (int y = 0; y < frame_height; ++y)
            for (int x = 0; x < frame_width; ++x)
                if (pixels[(std::size_t(y) * frame_width + x) * 4 + 2] > 128) {
                    box[0] = std::min(box[0], x);
                    box[1] = std::min(box[1], y);
                    // The upper edges are exclusive: a single lit pixel at x = 5 gives 5 and 6,
                    // matching the projected edges, which lie between pixels.
                    box[2] = std::max(box[2], x + 1);
                    box[3] = std::max(box[3], y + 1);
                }
        if (box[2] < 0)
            return {-1, -1, -1, -1};
        return {box[0], box[1], box[2], box[3]};
    }
    // Where the viewport puts the box's corners.
    static std::vector<float> Projected(const r_viewport_t &viewport, const float *mins, const float *maxs)
    {
        // Seeded far outside the window so that the first corner replaces all four values. The
        // extent of the eight corners is that of the whole box only while all of them lie in front
        // of the eye, which holds for the boxes used here.
        float box[4] = {1e9f, 1e9f, -1e9f, -1e9f};
        for (int i = 0; i < 8; ++i) {
            const float in[4] = {(i & 1) ? maxs[0] : mins[0], (i & 2) ? maxs[1] : mins[1],
                                 (i & 4) ? maxs[2] : mins[2], 1};
            float out[4];
            R_Viewport_ProjectToScreen(&viewport, in, out);
            box[0] = std::min(box[0], out[0]);
            box[1] = std::min(box[1], out[1]);
            box[2] = std::max(box[2], out[0]);
            box[3] = std::max(box[3], out[1]);
        }
        return {box[0], box[1], box[2], box[3]};
    }
    // Compares the first entity's pixels with the viewport the last frame left, so Frame has to
    // run first. One pixel of slack is needed because coverage comes in whole pixels: SetUp's box
    // projects to 43.2 and 52.8 across, and the pixels whose centres it covers run from 43 to 53.
    void ExpectBoxWhereProjected(const std::string &name)
    {
        const std::vector<int> covered = Covered();
        const std::vector<float> want = Projected(r_refdef.view.viewport, entities[0].bounds_min,
                                                  entities[0].bounds_max);
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(covered[i], want[i], 1.0) << name << " edge " << i << ": covered " << covered[0] << " "
                                                  << covered[1] << " " << covered[2] << " " << covered[3] << ", want "
                                                  << want[0] << " " << want[1] << " " << want[2] << " " << want[3];
    }
    model_t model;
    std::vector<render_entity_t> entities;
    // Points into the entities vector, and the scene's entity_list points into this one, so both
    // have to stay untouched while a frame runs.
    std::vector<render_entity_t *> list;
};

using labels_t = std::vector<std::string>;
// Mesa's context offers depth textures, so the shadow module picks shadow maps.
const labels_t frame_passes = {"beginscene", "skystartframe", "preparelights", "shadowmaps", "models", "rtlights",
                               "modeldecals", "particles", "explosions", "drawtrans", "coronas"};

// The third part may be left out, as for the overlay, whose labels end with the shared passes.
labels_t Frame_Join(const labels_t &a, const labels_t &b, const labels_t &c = {})
{
    labels_t out = a;
    out.insert(out.end(), b.begin(), b.end());
    out.insert(out.end(), c.begin(), c.end());
    return out;
}

TEST_F(ViewFrame, LabelsGiveTheOrder)
{
    const labels_t normal = Frame_Join({"start", "viewsetup", "viewclear", "visibility", "animcache"},
                                       frame_passes, {"blendview"});
    model_t world;
    world.DrawDepth = Frame_WorldCall;
    world.Draw = Frame_WorldCall;
    // Set for all rows, though only the r_depthfirst row runs a depth pass; the call count at the
    // end would show it if another one did.
    model.DrawDepth = Frame_WorldCall;
    render_entity_t worldentity;
    // The depth passes come after the shadow maps and before any colour: world depth, model depth,
    // then the world and the models.
    const labels_t depthpasses = {"beginscene", "skystartframe", "preparelights", "shadowmaps", "worlddepth", "modeldepth",
                                  "world", "models", "rtlights", "modeldecals", "particles", "explosions",
                                  "drawtrans", "coronas"};
    // An overlay clears depth in place of the setup, clear and visibility steps and has no
    // blendview. A zero width, r_renderview 0 or a playing video end the frame right after its
    // first label, while r_drawentities 0 keeps every label and drops only the draw.
    const struct {
        const char *name;
        std::vector<std::pair<const char *, const char *>> settings;
        int overlay, width, video, withworld;
        labels_t labels;
        int draws;
    } cases[] = {
        {"normal", {}, 0, frame_width, 0, 0, normal, 1},
        {"overlay", {}, 1, frame_width, 0, 0, Frame_Join({"start", "depthclear"}, frame_passes), 1},
        {"width 0", {}, 0, 0, 0, 0, {"start"}, 0},
        {"r_renderview 0", {{"r_renderview", "0"}}, 0, frame_width, 0, 0, {"start"}, 0},
        {"r_drawentities 0", {{"r_drawentities", "0"}}, 0, frame_width, 0, 0, normal, 0},
        {"video playing", {}, 0, frame_width, 1, 0, {"start"}, 0},
        {"r_depthfirst 2", {{"r_depthfirst", "2"}}, 0, frame_width, 0, 1,
         Frame_Join({"start", "viewsetup", "viewclear", "visibility", "animcache"}, depthpasses, {"blendview"}), 1},
        {"r_shadows 1", {{"r_shadows", "1"}}, 0, frame_width, 0, 0, normal, 1},
        {"r_speeds 1", {{"r_speeds", "1"}}, 0, frame_width, 0, 0, {}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &[name, value] : c.settings)
            Cvar_Set(name, value);
        SetEntities(1);
        r_refdef.view.overlay = c.overlay;
        r_refdef.view.rect_width = c.width;
        r_refdef.view.needs_clear = 1;
        cl_videoplaying = c.video;
        r_refdef.scene.world_model = c.withworld ? &world : nullptr;
        r_refdef.scene.world_entity = c.withworld ? &worldentity : nullptr;
        if (!c.overlay)
            Frame();                       // the overlay draws what the last full view saw
        // Only the second frame's draws are compared. The overlay row renders once and relies on
        // the marks the normal row left, so it must not come first.
        frame_model_draws = 0;
        EXPECT_EQ(Frame(), c.labels);
        EXPECT_EQ(frame_model_draws, c.draws);
        // The next row expects the defaults: r_renderview left at 0 would cut its frame down to
        // the first label.
        for (const auto &[name, value] : c.settings)
            Cvar_Set(name, Cvar_VariableDefString(name));
    }
    EXPECT_EQ(frame_world_calls, 2 * 3);   // depth and draw of the world, depth of the model: twice
}

TEST_F(ViewFrame, ModelLessEntitiesAreDrawnOrQueuedByOpacity)
{
    // Half opacity or the additive flag sends the entity to the transparent queue, which
    // r_transparent 0 leaves undrawn. Only the opaque entity without the flag is still drawn then.
    const struct { float opacity; std::uint32_t flags; int transparent; int draws; } cases[] = {
        {1, 0, 1, 1},
        {0.5f, 0, 1, 1},                   // queued, drawn with the transparent queue
        {0.5f, 0, 0, 0},                   // queued, never drawn
        {1, ENTFLAG_ADDITIVE, 0, 0},
        {1, 0, 0, 1},                      // opaque: drawn at once
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.opacity << " " << c.flags << " " << c.transparent);
        SetEntities(1);
        // Without a model there is no draw slot to call, so the frame's own debug drawing is
        // counted instead.
        entities[0].model = nullptr;
        entities[0].opacity = c.opacity;
        entities[0].render_flags = c.flags;
        Cvar_SetValue("r_transparent", c.transparent);
        r_debug_modelless_draws = 0;
        Frame();
        EXPECT_EQ(r_debug_modelless_draws, c.draws);
    }
}

TEST_F(ViewFrame, BoxLandsWhereTheViewportProjectsIt)
{
    const struct { const char *name; int renderpath, x, y, width, height, perspective, infinite, stereo, side; } cases[] = {
        {"GL1.1 whole window", RP_GL11, 0, 0, frame_width, frame_height, 1, 1, 0, 0},
        {"GL2.0 whole window", RP_GL20, 0, 0, frame_width, frame_height, 1, 1, 0, 0},
        {"GL2.0 finite far clip", RP_GL20, 0, 0, frame_width, frame_height, 1, 0, 0, 0},
        {"GL1.1 rectangle", RP_GL11, 10, 8, 60, 40, 1, 1, 0, 0},
        {"GL2.0 rectangle", RP_GL20, 30, 4, 50, 50, 1, 0, 0, 0},
        {"GL2.0 orthographic", RP_GL20, 0, 0, frame_width, frame_height, 0, 1, 0, 0},
        {"GL1.1 orthographic", RP_GL11, 0, 0, frame_width, frame_height, 0, 1, 0, 0},
        {"GL2.0 left eye", RP_GL20, 0, 0, frame_width, frame_height, 1, 1, 1, 0},
        {"GL2.0 right eye", RP_GL20, 0, 0, frame_width, frame_height, 1, 1, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row restarts the backend on its own path, so the same box is checked with both GL
        // versions.
        StartBackend(c.renderpath);
        SetEntities(1);
        render_view_t &v = r_refdef.view;
        v.rect_x = c.x;
        v.rect_y = c.y;
        v.rect_width = c.width;
        v.rect_height = c.height;
        v.perspective = c.perspective;
        // Used by the orthographic rows: the box, 2 to each side of 8 and 1 up and down of 4,
        // covers 24 by 16 pixels in the middle of the window at any distance.
        v.ortho_half_x = 8;
        v.ortho_half_y = 4;
        Cvar_SetValue("r_useinfinitefarclip", c.infinite);
        Cvar_SetValue("r_stereo_separation", 4);
        Cvar_SetValue("r_stereo_angle", 5);
        r_stereo_active = c.stereo;
        r_stereo_side = c.side;
        Frame();
        // If nothing was drawn, the edges would all read -1 and the comparison would say little,
        // so the row stops here.
        ASSERT_EQ(frame_model_draws > 0, true);
        ExpectBoxWhereProjected(c.name);
        // Orthographic wins over the infinite far clip: both orthographic rows have that switch on
        // and still expect the plain type.
        EXPECT_EQ(v.viewport.type, c.perspective ? (c.infinite ? R_VIEWPORTTYPE_PERSPECTIVE_INFINITEFARCLIP
                                                               : R_VIEWPORTTYPE_PERSPECTIVE)
                                                 : R_VIEWPORTTYPE_ORTHO);
        EXPECT_EQ(v.viewport.x, c.x);
        // The view's rectangle counts from the top and GL's viewport from the bottom: y 8 and
        // height 40 in a window of 64 give 64 - 8 - 40 = 16.
        EXPECT_EQ(v.viewport.y, frame_height - c.y - c.height);
        if (c.stereo) {
            // Each eye sits half the separation to its side, turned by half the angle.
            float origin[3];
            // The viewport keeps the shifted eye's matrix, while the view's own camera is back in
            // place after the frame. Looking along +x, left is +y, so a separation of 4 puts the
            // left eye at 2 and the right one at -2.
            Mat4_GetOrigin(&v.viewport.cameramatrix, origin);
            EXPECT_NEAR(origin[1], c.side ? -2 : 2, 1e-5);
        }
        // Zeroed for the next row, whose check for a draw would otherwise pass on this row's
        // count.
        frame_model_draws = 0;
    }
}

// The clip plane x = 30 keeps the far half of a box from x 20 to 40: the drawn
// part is where the box from 30 to 40 projects.
TEST_F(ViewFrame, ClipPlaneCutsAlongItsLine)
{
    for (int renderpath : {RP_GL11, RP_GL20}) {
        SCOPED_TRACE(renderpath);
        StartBackend(renderpath);
        SetEntities(1);
        const float boxmins[3] = {20, -10, -1}, boxmaxs[3] = {40, 10, 1};
        std::copy(boxmins, boxmins + 3, entities[0].bounds_min);
        std::copy(boxmaxs, boxmaxs + 3, entities[0].bounds_max);
        r_refdef.view.clip_enabled = 1;
        r_refdef.view.clip_plane = {{1, 0, 0}, 30};
        Frame();
        const std::vector<int> covered = Covered();
        // Only the near side moves to the plane. The sides at y = 10 then project 10 / 30 * 48 =
        // 16 pixels from the middle instead of the 24 at x = 20.
        const float mins[3] = {30, -10, -1};
        const std::vector<float> want = Projected(r_refdef.view.viewport, mins, entities[0].bounds_max);
        const std::vector<float> whole = Projected(r_refdef.view.viewport, entities[0].bounds_min,
                                                   entities[0].bounds_max);
        // The left edges should be 32 and 24. Were they closer than the tolerance below, a frame
        // without any cut could pass as well.
        ASSERT_GT(want[0] - whole[0], 2);          // the cut shows
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(covered[i], want[i], 1.0) << i;
    }
}

// The plane's distance is moved by the bias once the eye lies that far in
// front of it: the projection equals one built with the moved plane.
TEST_F(ViewFrame, ClipPlaneBias)
{
    // The comparison is signed: the plane moves when the eye's distance in front of it is at least
    // the bias, and then the bias is subtracted from its distance. In the sixth row the eye is at
    // -0.5, which is not below -1, so 0.5 becomes 0.5 + 1 = 1.5; in the last it is 5 in front and
    // 5 becomes 4.
    const struct { float eyex, dist, bias, used; } cases[] = {
        {0, 25, 1, 25},
        {0, -0.5f, 1, -0.5f},                  // within the bias: unmoved
        {0, -1, 1, -2},                        // exactly the bias in front: moved
        {0, -3, 1, -4},
        {0, -3, -1, -2},
        {0, 0.5f, -1, 1.5f},                   // a negative bias moves it the other way
        {10, 5, 1, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.eyex << " " << c.dist << " " << c.bias);
        Cvar_SetValue("r_water_clippingplanebias", c.bias);
        Mat4_CreateFromOriginAnglesScale(&r_refdef.view.camera_matrix, c.eyex, 0, 0, 0, 0, 0, 1);
        // No full frame runs here, so the eye is filled in by hand and kept in step with the
        // camera matrix.
        Mat4_GetOrigin(&r_refdef.view.camera_matrix, r_refdef.view.eye);
        r_refdef.view.clip_enabled = 1;
        r_refdef.view.clip_plane = {{1, 0, 0}, c.dist};
        R_Mesh_Start();
        R_View_ApplyProjection(1, 0, nullptr, nullptr);
        // As four coefficients the plane is zero at x = used, hence the distance with its sign
        // turned.
        const float plane[4] = {1, 0, 0, -c.used};
        r_viewport_t want;
        // The near distance 1 repeats SetUp's near_clip; any difference there would show up as a
        // wrong matrix rather than a wrong plane.
        R_Viewport_InitPerspectiveInfinite(&want, &r_refdef.view.camera_matrix, 0, 0, frame_width, frame_height,
                                           r_refdef.view.tan_half_fov_x, r_refdef.view.tan_half_fov_y, 1, plane);
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k)
                EXPECT_FLOAT_EQ(want.projectmatrix.m[r][k], r_refdef.view.viewport.projectmatrix.m[r][k]) << r << k;
    }
}

// On the rasteriser's path the plane goes to its clip plane in clip space:
// zero on the world plane's points, positive on the kept side.
TEST_F(ViewFrame, SoftPathGetsTheClipSpacePlane)
{
    StartBackend(RP_SOFT);
    // Without a bias the expected plane is exactly the one set below.
    Cvar_SetValue("r_water_clippingplanebias", 0);
    r_refdef.view.clip_enabled = 1;
    r_refdef.view.clip_plane = {{0, 0.6f, 0.8f}, 2};
    Mat4_CreateFromOriginAnglesScale(&r_refdef.view.camera_matrix, 1, 2, 30, 10, 20, 0, 1);
    R_View_ApplyProjection(1, 0, nullptr, nullptr);
    const r_viewport_t &v = r_refdef.view.viewport;
    mat4_t vp;
    // Projection times view takes world points straight to clip space, where the rasteriser's
    // plane is given.
    Mat4_Concat(&vp, &v.projectmatrix, &v.viewmatrix);
    // Each point satisfies 0.6 y + 0.8 z = 2; the last one by 3 - 1. They lie well apart, so a
    // plane that is tilted or shifted fails on at least one.
    const float points[3][4] = {{10, 0, 2.5f, 1}, {-40, 2 / 0.6f, 0, 1}, {7, 5, -1.25f, 1}};
    for (const auto &p : points) {
        float clip[4];
        Mat4_Transform4(&vp, p, clip);
        const float *plane = vxsoft.clipplane;
        // Clip coordinates grow with w, so the tolerance is taken relative to it; the added 1
        // keeps the divisor away from zero.
        const float scale = std::fabs(clip[3]) + 1;
        EXPECT_NEAR((plane[0] * clip[0] + plane[1] * clip[1] + plane[2] * clip[2] + plane[3] * clip[3]) / scale, 0,
                    1e-5);
    }
    // 0.8 * 10 = 8 is more than the plane's 2, so this point lies on the kept side and fixes the
    // sign, which the zeros above leave open.
    const float above[4] = {0, 0, 10, 1};
    float clip[4];
    Mat4_Transform4(&vp, above, clip);
    const float *plane = vxsoft.clipplane;
    EXPECT_GT(plane[0] * clip[0] + plane[1] * clip[1] + plane[2] * clip[2] + plane[3] * clip[3], 0);
    // Not allowed: the plane stays where it was.
    VXSOFTRAST_ClipPlane(0, 0, 0, 1);
    // The first argument now forbids the clip plane, though the view still has it enabled.
    R_View_ApplyProjection(0, 0, nullptr, nullptr);
    EXPECT_EQ(vxsoft.clipplane[3], 1);
}

TEST_F(ViewFrame, SetupsLeaveTheirState)
{
    // Room for four values, as some GL queries return that many; the names asked for here return
    // one.
    auto integer = [](GLenum name) {
        GLint value[4] = {};
        gl_entry.glGetIntegerv(name, value);
        return value[0];
    };
    auto enabled = [](GLenum cap) { return int(gl_entry.glIsEnabled(cap)); };
    // Four different numbers off the window's corner, so that swapped or unflipped coordinates
    // can't pass.
    r_refdef.view.rect_x = 8;
    r_refdef.view.rect_y = 4;
    r_refdef.view.rect_width = 40;
    r_refdef.view.rect_height = 30;
    r_refdef.view.channel_mask[1] = 0;
    R_Mesh_Start();
    // Switched on behind the backend's back after the mesh start, so that the setup itself has to
    // turn it off.
    gl_entry.glEnable(GL_POLYGON_OFFSET_FILL);
    R_View_SetupState3D(0, nullptr, nullptr);
    GLint scissor[4] = {}, mask[4] = {};
    float range[2] = {};
    gl_entry.glGetIntegerv(GL_SCISSOR_BOX, scissor);
    gl_entry.glGetIntegerv(GL_COLOR_WRITEMASK, mask);
    gl_entry.glGetFloatv(GL_DEPTH_RANGE, range);
    // The rectangle's lower edge from the bottom is 64 - 4 - 30 = 30. The zero in the colour mask
    // below is the green channel the view switched off.
    EXPECT_EQ(std::vector<GLint>(scissor, scissor + 4), (std::vector<GLint>{8, frame_height - 34, 40, 30}));
    EXPECT_EQ(std::vector<GLint>(mask, mask + 4), (std::vector<GLint>{1, 0, 1, 1}));
    EXPECT_EQ(range[0], 0);
    EXPECT_EQ(range[1], 1);
    EXPECT_EQ(enabled(GL_SCISSOR_TEST), 1);
    EXPECT_EQ(enabled(GL_DEPTH_TEST), 1);
    EXPECT_EQ(integer(GL_DEPTH_WRITEMASK), 1);
    EXPECT_EQ(integer(GL_DEPTH_FUNC), GL_LEQUAL);
    EXPECT_EQ(enabled(GL_BLEND), 0);
    EXPECT_EQ(enabled(GL_STENCIL_TEST), 0);
    EXPECT_EQ(enabled(GL_POLYGON_OFFSET_FILL), 0);
    EXPECT_EQ(enabled(GL_CULL_FACE), 1);
    EXPECT_EQ(integer(GL_CULL_FACE_MODE), GL_FRONT);
    R_View_SetupState2D(0, nullptr, nullptr, 320, 240);
    gl_entry.glGetIntegerv(GL_SCISSOR_BOX, scissor);
    // The 2D setup leaves the rectangle in the scissor box but switches the test off.
    EXPECT_EQ(std::vector<GLint>(scissor, scissor + 4), (std::vector<GLint>{8, frame_height - 34, 40, 30}));
    EXPECT_EQ(enabled(GL_SCISSOR_TEST), 0);
    EXPECT_EQ(enabled(GL_DEPTH_TEST), 0);
    EXPECT_EQ(integer(GL_DEPTH_WRITEMASK), 0);
    EXPECT_EQ(enabled(GL_CULL_FACE), 0);
    EXPECT_EQ(enabled(GL_STENCIL_TEST), 0);
    GLint viewport[4] = {};
    gl_entry.glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(std::vector<GLint>(viewport, viewport + 4), (std::vector<GLint>{8, frame_height - 34, 40, 30}));
    // 2D (0, 0) is the rectangle's top left.
    const float top[4] = {0, 0, 0, 1}, bottom[4] = {320, 240, 0, 1};
    float out[4];
    // Projects through the backend's current viewport. In 2D y runs downwards, so the top left
    // lands at 8, 60 and the far corner, 320 by 240, at 48, 30.
    R_Viewport_ProjectToScreen(&gl_matrices.viewport, top, out);
    EXPECT_NEAR(out[0], 8, 1e-4);
    EXPECT_NEAR(out[1], frame_height - 4, 1e-4);
    R_Viewport_ProjectToScreen(&gl_matrices.viewport, bottom, out);
    EXPECT_NEAR(out[0], 48, 1e-4);
    EXPECT_NEAR(out[1], frame_height - 34, 1e-4);
}

TEST_F(ViewFrame, OverlayKeepsColourAndClearsDepth)
{
    Frame();
    const std::vector<std::uint8_t> before = ReadPixelsBGRA();
    // Without a box in the picture, the comparison of the two frames would prove nothing.
    ASSERT_NE(Covered()[0], -1);
    r_refdef.view.overlay = 1;
    // With no entities the overlay adds nothing of its own, so any changed pixel would come from a
    // clear.
    SetEntities(0);
    r_timereport_count = 0;
    // Frame would clear the window itself, so its steps are repeated here without that.
    R_Mesh_Start();
    R_View_RenderFrame();
    EXPECT_EQ(GLFrame_Compare(before, ReadPixelsBGRA(), frame_width, 0), "");
    // Filled with 0, so that a failed read can't pass for the cleared depth of 1.
    std::vector<float> depth(std::size_t(frame_width) * frame_height, 0);
    gl_entry.glReadPixels(0, 0, frame_width, frame_height, GL_DEPTH_COMPONENT, GL_FLOAT, depth.data());
    EXPECT_EQ(*std::min_element(depth.begin(), depth.end()), 1.0f);
}

// An overlay reads the last full view's marks: entities the client program
// added since, and an overlay first after the cache was freed, see arrays
// sized to the scene (nothing marked) instead of reading past them.
TEST_F(ViewFrame, OverlayReadsACacheSizedToTheScene)
{
    Frame();
    EXPECT_EQ(frame_model_draws, 1);
    // The marks were made for one entity; the overlay now walks forty.
    SetEntities(40);
    r_refdef.view.overlay = 1;
    frame_model_draws = 0;
    Frame();
    // Even the first entity, marked by the full view, is not drawn: the larger array starts out
    // with no marks carried over.
    EXPECT_EQ(frame_model_draws, 0);
    EXPECT_GE(r_refdef.vis_entity_capacity, 40);
    // What the new-map step leaves: no arrays at all.
    Mem_Free(r_refdef.entity_visible);
    for (unsigned char *array : {r_refdef.world_pvs_bits, r_refdef.world_leaf_visible, r_refdef.world_surface_visible})
        Mem_Free(array);
    // Pointers and sizes go to zero together, since a size left beside a null array would promise
    // room that is gone.
    r_refdef.entity_visible = r_refdef.world_pvs_bits = r_refdef.world_leaf_visible = nullptr;
    r_refdef.world_surface_visible = nullptr;
    r_refdef.vis_entity_capacity = r_refdef.vis_clusters = r_refdef.vis_pvs_bytes = 0;
    r_refdef.vis_leafs = r_refdef.vis_surfaces = 0;
    Frame();
    EXPECT_EQ(frame_model_draws, 0);
    // Starting from nothing, the array gets exactly the scene's count.
    EXPECT_EQ(r_refdef.vis_entity_capacity, 40);
    r_refdef.view.overlay = 0;
    Frame();
    // A full view marks the entities again, so all forty boxes are drawn; the counter was still 0
    // from the overlay frames.
    EXPECT_EQ(frame_model_draws, 40);
}

}  // namespace
