// Sprites: the axes of each type against their formulas, labels of a fixed
// pixel size landing on whole pixels, tracking to the screen border, the
// blended frames, water views, and the beam quad.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures/console_capture.h"
#include "fixtures/mesh_fixture.h"
#include "models/model_sprite.h"
#include "render/r_cull.h"
#include "render/r_meshqueue.h"
#include "render/r_screentargets.h"
#include "render/r_sprite.h"
#include "screen/cl_screen.h"
#include "surface_gl_fixture.h"

namespace {

// Fixture for the sprite tests: writes and loads a two-frame sprite, puts one entity on it, and
// offers helpers for the computed axes and for the drawn pixels.
class Sprites : public SurfaceGLTest {
protected:
    // Loaded afresh in SetUp for each test. Tests change its type in place, so one model stands
    // for the different sprite types.
    model_t *sprite = nullptr;
    render_entity_t ent;

    void SetUp() override
    {
        SurfaceGLTest::SetUp();
        // ASSERT failures in the base SetUp do not stop this function by themselves, and the code
        // below needs the context.
        if (HasFatalFailure())
            return;
        Mod_SpriteInit();
        Cvar_RegisterVariable(&vid_conwidth);
        Cvar_RegisterVariable(&vid_conheight);
        cls.long_term_pool = Mem_AllocPool("client (long term memory)", 0, nullptr);
        Mod_Init();
        // Two 4 x 4 frames around their centres: white, and a marked one.
        std::vector<std::uint8_t> marked;
        // Blue climbs and green falls by 16 a pixel, from (0, 255) to (240, 15), so the sixteen
        // texels differ from each other.
        for (int i = 0; i < 16; ++i)
            marked.insert(marked.end(), {std::uint8_t(i * 16), std::uint8_t(255 - i * 16), 200, 255});
        WriteTGA("sprites/label_0", 4, 4, std::vector<std::uint8_t>(64, 255));
        WriteTGA("sprites/label_1", 4, 4, marked);
        // The two images and the sprite file that names them are written before Mod_LoadByName
        // below reads them.
        const fixture_file_t file = MeshFixture_JDS2("sprites/label", 2, 4, 4);
        WriteFile("sprites/label.sp2", std::string(file.bytes.begin(), file.bytes.end()));
        host.videostarted = 1;             // the context is up: loading starts no video
        sprite = Mod_LoadByName("sprites/label.sp2", false, false, nullptr);
        ASSERT_NE(sprite, nullptr);
        ent.model = sprite;
        // Subframe 0 at full weight, the white image.
        ent.blended_frames[0] = {0, 1};
        // With the console as large as the window, one console pixel is one window pixel, which
        // RoundedLabelsCoverWholePixels counts on.
        Cvar_SetValueQuick(&vid_conwidth, float(contextwidth));
        Cvar_SetValueQuick(&vid_conheight, float(contextheight));
        const float eye[3] = {};
        // The eye is at the origin looking along +x. The frustum is built from this view, so it
        // has to follow it.
        View(eye, 0, 0);
        R_View_BuildFrustum(nullptr);
    }
    void TearDown() override
    {
        // The queue is emptied before Mod_Shutdown takes away the models its entries may refer to.
        MeshQueue_Forget();
        // Global state that a test raises; cleared here as well, so it cannot leak into the next
        // test.
        r_fb.water.rendering_views = 0;
        Mod_Shutdown();
        SurfaceGLTest::TearDown();
    }
    void Place(float x, float y, float z)
    {
        // Replaces the whole matrix, so an earlier rotation is lost; the sprite's size then comes
        // from ent.scale.
        Mat4_CreateTranslate(&ent.model_to_world, x, y, z);
    }
    // What R_Sprite_Axes gives back: the origin, the horizontal and vertical half of the sprite's
    // frame as vectors, the border edge a label was pinned to, and whether there is something to
    // draw. Edge 0 is on screen; 1 to 4 are top, left, bottom and right.
    struct axes_t {
        float o[3], h[3], v[3], angle;
        int edge;
        bool drawn;
    };
    axes_t Axes(int type)
    {
        // The type stays on the shared model, so a Draw after this call uses it too.
        sprite->sprnum_type = type;
        axes_t a;
        a.drawn = R_Sprite_Axes(&ent, a.o, a.h, a.v, &a.edge, &a.angle);
        return a;
    }
    // The frame drawn alone as the transparent queue would, read back.
    std::vector<std::uint8_t> Draw(float pitch = 0)
    {
        // The view and its frustum are set again before each draw, so changes a test made to the
        // view do not carry over.
        const float eye[3] = {0, 0, 0};
        View(eye, pitch, 0);
        R_View_BuildFrustum(nullptr);
        R_SpriteSetup(&ent, nullptr, 1, nullptr);
        return ReadPixelsBGRA();
    }
    // The lit pixels' box and count.
    struct block_t {
        // The start values lie outside any window, so the first lit pixel sets both corners. With
        // nothing lit, count stays 0 and the corners mean nothing.
        int count = 0, x0 = 1 << 20, y0 = 1 << 20, x1 = -1, y1 = -1;
    };
    block_t Lit(const std::vector<std::uint8_t> &frame) const
    {
        block_t b;
        for (int y = 0; y < contextheight; ++y)
            for (int x = 0; x < contextwidth; ++x) {
                const std::array<int, 4> p = Pixel(frame, x, y);
                // Pixels whose three colours sum to less than 30 count as background, which leaves
                // room for a clear colour that is not quite black.
                if (p[0] + p[1] + p[2] < 30)
                    continue;
                ++b.count;
                b.x0 = std::min(b.x0, x);
                b.y0 = std::min(b.y0, y);
                b.x1 = std::max(b.x1, x);
                b.y1 = std::max(b.y1, y);
            }
        return b;
    }
};

float SP_Length(const float *v)
{
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

void SP_ExpectVector(const float *got, std::array<float, 3> want, const char *what)
{
    // Compared with a small tolerance, since the axes come out of float square roots.
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(got[i], want[i], 1e-4) << what << " component " << i;
}

// Looking along +x (left +y, up +z) at a sprite of scale 2 rotated 90
// degrees about z (its left axis -x, its up +z).
TEST_F(Sprites, EachTypeTakesItsAxes)
{
    Place(100, 20, 0);
    ent.scale = 2;
    // Overwrites the matrix Place made, adding the turn and a scale of 2. The vectors expected
    // below have length 2 and not 4, so the scale must be counted once although ent.scale holds it
    // too.
    Mat4_CreateFromOriginAnglesScale(&ent.model_to_world, 100, 20, 0, 0, 90, 0, 2);
    // For the eye-upright type the direction to the moved origin is (99, 20), with length
    // sqrt(9801 + 400) = 101. The horizontal axis is that direction turned by 90 degrees and
    // scaled by 2: about (0.396, -1.960, 0).
    const struct {
        int type;
        std::array<float, 3> h, v;
    } cases[] = {
        {SPR_VIEW_UPRIGHT, {0, 2, 0}, {0, 0, 2}},
        {SPR_EYE_UPRIGHT, {20 * 2 / std::sqrt(99.0f * 99 + 400), -99 * 2 / std::sqrt(99.0f * 99 + 400), 0}, {0, 0, 2}},
        {SPR_VIEW_PARALLEL, {0, 2, 0}, {0, 0, 2}},
        {SPR_ENTITY_ORIENTED, {-2, 0, 0}, {0, 0, 2}},
        {SPR_VIEW_ORIENTED, {-2, 0, 0}, {0, 0, 2}},   // (-2, 0, 0) in view terms: -2 forward
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        const axes_t a = Axes(c.type);
        ASSERT_TRUE(a.drawn);
        SP_ExpectVector(a.o, {99, 20, 0}, "origin one unit towards the viewer");
        SP_ExpectVector(a.h, c.h, "h");
        SP_ExpectVector(a.v, c.v, "v");
    }
    // An unknown type is reported on both calls, not just the first, and is then drawn like type
    // 2, whose axis is the view's left.
    const std::string printed = Capture_Printed([&] {
        for (int frame = 0; frame < 2; ++frame) {
            const axes_t a = Axes(9);
            SP_ExpectVector(a.h, {0, 2, 0}, "drawn as type 2");
        }
    });
    EXPECT_EQ(printed, "R_SpriteSetup: unknown sprite type 9\nR_SpriteSetup: unknown sprite type 9\n");
}

// Straight up the horizontal length is 0: the view's left axis stands in
// (the other way for type 1). Nearly straight up the turn is still finite.
TEST_F(Sprites, UprightTypesLookingStraightUpStayFinite)
{
    const float eye[3] = {};
    ent.scale = 2;
    // Right above the eye, so the direction to the sprite has no horizontal part either.
    Place(0, 0, 100);
    for (bool exact : {true, false}) {
        View(eye, -90, 0);
        render_view_t &view = r_refdef.view;
        // The axes are written by hand to make the horizontal part exactly 0; the angles given to
        // View may leave a tiny rest, which is what the second pass tries.
        if (exact) {
            const float forward[3] = {0, 0, 1}, left[3] = {0, 1, 0}, up[3] = {-1, 0, 0};
            std::copy(forward, forward + 3, view.axis_forward);
            std::copy(left, left + 3, view.axis_left);
            std::copy(up, up + 3, view.axis_up);
        }
        for (int type : {SPR_VIEW_UPRIGHT, SPR_EYE_UPRIGHT}) {
            SCOPED_TRACE(testing::Message() << "type " << type << " exact " << exact);
            const axes_t a = Axes(type);
            for (int i = 0; i < 3; ++i) {
                ASSERT_TRUE(std::isfinite(a.h[i]));
                if (exact) {
                    // Relies on SPR_VIEW_UPRIGHT being 0: the view type takes +2 times the left
                    // axis and the eye type -2 times it.
                    EXPECT_EQ(a.h[i], (type ? -2 : 2) * view.axis_left[i]);
                }
            }
            // The length must equal ent.scale in both passes, so a tiny horizontal part is
            // normalised and does not shrink the sprite.
            EXPECT_NEAR(SP_Length(a.h), 2, 1e-5);
            // Edge-on to the eye, so nothing shows; the corners drawn stay finite.
            R_SpriteSetup(&ent, nullptr, 1, nullptr);
            ASSERT_NE(r_surface.positions.data, nullptr);
            // Four corners of three floats each.
            for (int i = 0; i < 12; ++i)
                ASSERT_TRUE(std::isfinite(r_surface.positions.data[i])) << "corner value " << i;
        }
    }
}

TEST_F(Sprites, LabelsKeepTheirSizeInConsolePixels)
{
    // Rounding would change the size by part of a pixel, so it is off while the exact formula is
    // checked.
    Cvar_SetValueQuick(&r_labelsprites_roundtopixels, 0);
    Cvar_SetValueQuick(&vid_conwidth, 640);
    Cvar_SetValueQuick(&vid_conheight, 480);
    ent.scale = 3;
    for (float depth : {50.0f, 101.0f, 400.0f}) {
        SCOPED_TRACE(depth);
        Place(depth, 0, 0);
        const axes_t label = Axes(SPR_LABEL), scaled = Axes(SPR_LABEL_SCALED);
        // The label is first moved one unit towards the viewer. At depth 101 that leaves 100,
        // where the view is 200 wide: 200 / 640 = 0.3125 across and 200 / 480 = 0.4167 up for each
        // console pixel.
        const float z = depth - 1;
        EXPECT_NEAR(SP_Length(label.h), 2 * z / 640, 1e-5) << "fx = 1: 200/640 at depth 100";
        EXPECT_NEAR(SP_Length(label.v), 2 * z / 480, 1e-5);
        // The plain label ignores ent.scale, while the scaled type multiplies by it: 3 * 0.3125 =
        // 0.9375 at depth 101.
        EXPECT_NEAR(SP_Length(scaled.h), 3 * 2 * z / 640, 1e-5);
    }
    Cvar_SetValueQuick(&r_labelsprites_roundtopixels, 1);
}

// The console as wide as the view: one pixel per texel at whole pixels; at
// scale 0.5 half a pixel per texel.
TEST_F(Sprites, RoundedLabelsCoverWholePixels)
{
    sprite->sprnum_type = SPR_LABEL;
    for (int renderpath : {RP_GL11, RP_GL20}) {
        StartBackend(renderpath);
        // The positions are fractional on purpose, so without snapping the edges would fall
        // between pixels. The 4 x 4 image at scale 1 gives 4 pixels a side, at 0.5 it gives 2.
        const struct {
            float depth, y, z, scale;
            int size;
        } cases[] = {
            {40, 3.3f, -1.7f, 1, 4}, {101, -7.77f, 12.2f, 1, 4}, {333, 40.1f, 0.45f, 1, 4}, {80, 2.5f, 9.9f, 0.5f, 2},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << "path " << renderpath << " depth " << c.depth << " scale " << c.scale);
            Cvar_SetValueQuick(&r_labelsprites_scale, c.scale);
            Place(c.depth, c.y, c.z);
            const block_t b = Lit(Draw());
            // The count together with the width and height shows a full square: 16 lit pixels
            // inside a 4 x 4 box leave no gaps.
            EXPECT_EQ(b.count, c.size * c.size);
            EXPECT_EQ(b.x1 - b.x0 + 1, c.size);
            EXPECT_EQ(b.y1 - b.y0 + 1, c.size);
        }
    }
    Cvar_SetValueQuick(&r_labelsprites_scale, 1);
}

// Off each edge, and behind the eye: pinned to the border at the same
// distance, on the side its left and up parts give.
TEST_F(Sprites, TrackedLabelsSitOnTheBorder)
{
    // Up is +z and left is +y, so 300 up pins to edge 1 and 300 left to edge 2. Behind the eye the
    // larger of the two parts decides: 30 left against 10 up gives edge 2.
    const struct {
        float x, y, z;
        int edge;
    } cases[] = {
        {100, 0, 300, 1}, {100, 300, 0, 2}, {100, 0, -300, 3}, {100, -300, 0, 4},
        {-100, 30, 10, 2},                 // behind the eye, a little to the left
        {-100, -5, -60, 3},
    };
    Cvar_SetValueQuick(&r_labelsprites_roundtopixels, 0);      // no snapping off the border
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << " " << c.y << " " << c.z);
        Place(c.x, c.y, c.z);
        const axes_t a = Axes(SPR_LABEL);
        EXPECT_EQ(a.edge, c.edge);
        // On the border: the off-screen coordinate is as far out as the depth.
        const bool vertical = c.edge == 1 || c.edge == 3;
        // Edges 1 and 3 are reached through z, 2 and 4 through y. The view is as wide as twice the
        // depth, so a point on its border has that part equal to x.
        const float across = vertical ? a.o[2] : a.o[1];
        EXPECT_NEAR(std::fabs(across), a.o[0], 1e-2) << "on the border";
        EXPECT_GT(a.o[0], 0) << "in front";
        // The distance is measured after the move of one unit towards the viewer. For (100, 0,
        // 300) it is the length of (99, 0, 300), about 315.9, which on the border becomes about
        // (223.4, 0, 223.4).
        const float before[3] = {c.x - 1, c.y, c.z};
        EXPECT_NEAR(SP_Length(a.o), SP_Length(before), 1e-2) << "at its distance";
    }
    Place(100, 5, 5);
    EXPECT_EQ(Axes(SPR_LABEL).edge, 0) << "on screen: left alone";
    Cvar_SetValueQuick(&r_labelsprites_roundtopixels, 1);
}

TEST_F(Sprites, BlendedFramesDrawByWeightAndLabelsSkipWaterViews)
{
    sprite->sprnum_type = SPR_VIEW_PARALLEL;
    ent.scale = 4;
    Place(50, 0, 0);
    // Each frame with enough weight costs one draw. A weight of 0.005 is dropped, both beside
    // heavier frames and when it stands alone.
    const struct {
        std::vector<frameblend_t> blend;
        int draws;
    } cases[] = {
        {{{0, 1}}, 1},
        {{{0, 0.7f}, {1, 0.3f}}, 2},
        {{{0, 0.7f}, {1, 0.3f}, {0, 0.005f}}, 2},
        {{{1, 0.005f}}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.draws);
        // Cleared first, or the three entries of one row would still be there for the shorter row
        // after it.
        std::fill(std::begin(ent.blended_frames), std::end(ent.blended_frames), frameblend_t{});
        std::copy(c.blend.begin(), c.blend.end(), ent.blended_frames);
        // The counter keeps running from draw to draw, so the difference is what is checked.
        const int before = r_refdef.counters[R_COUNTER_DRAWS];
        const block_t b = Lit(Draw());
        EXPECT_EQ(r_refdef.counters[R_COUNTER_DRAWS] - before, c.draws);
        EXPECT_EQ(b.count > 0, c.draws > 0);
        EXPECT_EQ(r_surface.entity, nullptr) << "no entity left current";
    }
    std::fill(std::begin(ent.blended_frames), std::end(ent.blended_frames), frameblend_t{});
    ent.blended_frames[0] = {0, 1};
    sprite->sprnum_type = SPR_LABEL;
    // Marks the frame as part of a water view. The same label is drawn again once this is back at
    // 0, which shows that the flag alone held it back.
    r_fb.water.rendering_views = 1;
    const int before = r_refdef.counters[R_COUNTER_DRAWS];
    EXPECT_EQ(Lit(Draw()).count, 0) << "no labels in water views";
    EXPECT_EQ(r_refdef.counters[R_COUNTER_DRAWS], before);
    r_fb.water.rendering_views = 0;
    EXPECT_GT(Lit(Draw()).count, 0);
}

// Sprites take no direction from their light: a quarter of the diffuse
// light joins the ambient, unless the material is full-bright.
TEST_F(Sprites, LitSpritesTurnAQuarterOfTheirDiffuseLightIntoAmbient)
{
    sprite->sprnum_type = SPR_VIEW_PARALLEL;
    ent.scale = 4;
    ent.render_flags = ENTFLAG_LIGHT;
    Place(50, 0, 0);
    std::fill_n(world.modellight_ambient, 3, 0.2f);
    std::fill_n(world.modellight_diffuse, 3, 0.8f);
    std::fill_n(world.modellight_specular, 3, 0.5f);
    // A reference into the loaded model, so the flag changed below is seen by the draw; the old
    // flags are kept and put back at the end.
    texture_t &material = sprite->data_textures[0];
    const std::uint32_t flags = material.basematerialflags;
    for (bool fullbright : {false, true}) {
        SCOPED_TRACE(fullbright);
        material.basematerialflags = fullbright ? flags | MATERIALFLAG_FULLBRIGHT : flags & ~MATERIALFLAG_FULLBRIGHT;
        Draw();
        const texture_t *t = r_surface.current_texture;
        ASSERT_NE(t, nullptr);
        // Without full-bright the ambient becomes 0.2 + 0.8 * 0.25 = 0.4; with it the ambient is 1
        // whatever the world light. Diffuse and specular are 0 in both.
        EXPECT_NEAR(t->modellight_ambient[0], fullbright ? 1 : 0.2f + 0.8f * 0.25f, 1e-5);
        EXPECT_EQ(t->modellight_diffuse[0], 0);
        EXPECT_EQ(t->modellight_specular[0], 0);
    }
    material.basematerialflags = flags;
}

TEST_F(Sprites, TheBeamQuadFacesTheEye)
{
    const struct {
        std::array<float, 3> eye, p1, p2;
    } cases[] = {
        {{0, 0, 0}, {100, -50, 0}, {100, 50, 0}},
        {{0, 0, 100}, {10, 0, 0}, {90, 0, 0}},
        {{50, 0, 0}, {0, 0, 0}, {100, 0, 0}},      // the eye on the line
        {{0, 0, 0}, {5, 5, 5}, {5, 5, 5}},         // no length
    };
    for (const auto &c : cases) {
        std::copy(c.eye.begin(), c.eye.end(), r_refdef.view.eye);
        float q[12];
        R_BuildBeamQuad(q, c.p1.data(), c.p2.data(), 3);
        for (float v : q)
            ASSERT_TRUE(std::isfinite(v));
        // From the second corner to the first, which spans the beam's width: a half width of 3
        // gives a length of 6.
        const float across[3] = {q[0] - q[3], q[1] - q[4], q[2] - q[5]};
        const float d[3] = {c.p2[0] - c.p1[0], c.p2[1] - c.p1[1], c.p2[2] - c.p1[2]};
        // The loop variable is a reference, so its address gives the row's index. The last two
        // rows have no defined facing direction and need only stay finite.
        if (&c - cases >= 2)
            continue;
        EXPECT_NEAR(SP_Length(across), 6, 1e-4) << "2w wide";
        const float toeye[3] = {c.eye[0] - c.p1[0], c.eye[1] - c.p1[1], c.eye[2] - c.p1[2]};
        // In the first row the beam runs along y and the eye lies in the same z = 0 plane, so the
        // width must point along z.
        EXPECT_NEAR(across[0] * d[0] + across[1] * d[1] + across[2] * d[2], 0, 1e-3) << "across the beam";
        EXPECT_NEAR(across[0] * toeye[0] + across[1] * toeye[1] + across[2] * toeye[2], 0, 1e-3) << "facing the eye";
    }
    std::fill_n(r_refdef.view.eye, 3, 0.0f);
}

TEST_F(Sprites, TheDrawOperationQueuesByFlags)
{
    Place(50, 0, 0);
    sprite->sprnum_type = SPR_VIEW_PARALLEL;
    ent.scale = 4;
    for (int first : {-1, 0}) {
        // Subframe -1 means that there is no frame to draw; the weight of 1 from SetUp stays.
        ent.blended_frames[0].subframe = first;
        MeshQueue_Reset();
        R_Model_Sprite_Draw(&ent);
        // Read after the draw operation and before the queue is run, so the one draw expected must
        // come from MeshQueue_DrawAll and not from R_Model_Sprite_Draw itself.
        const int before = r_refdef.counters[R_COUNTER_DRAWS];
        MeshQueue_DrawAll();
        EXPECT_EQ(r_refdef.counters[R_COUNTER_DRAWS] - before, first < 0 ? 0 : 1) << "first frame " << first;
    }
}

} // namespace
