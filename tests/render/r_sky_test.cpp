// The sky on Mesa: faces found by their names and turned by their set, read
// back from the device; the box drawn around the eye, each face where it
// looks; the classic layers' scrolling; the scene's sky mode; the scissor;
// loadsky's messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/cmd.h"
#include "fixtures/console_capture.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_entry.h"
#include "gfx/gl_textures.h"
#include "render/r_sky.h"
#include "surface_gl_fixture.h"

namespace {

using pixels_t = std::vector<std::uint8_t>;     // B, G, R, A, rows top to bottom

// Every pixel told apart: blue the column, green the row, red the file's mark.
pixels_t Sky_Marked(int width, int height, int mark)
{
    // The bytes wrap past column or row 5, yet stay distinct up to the 8 x 8 images used below:
    // columns 0 to 7 give 20, 60, 100, 140, 180, 220, 4 and 44.
    pixels_t p;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            p.insert(p.end(), {std::uint8_t(x * 40 + 20), std::uint8_t(y * 40 + 20), std::uint8_t(mark), 255});
    return p;
}

// One colour over the whole image, given in the same B, G, R, A order as pixels_t.
pixels_t Sky_Plain(int width, int height, std::array<std::uint8_t, 4> bgra)
{
    pixels_t p;
    for (int i = 0; i < width * height; ++i)
        p.insert(p.end(), bgra.begin(), bgra.end());
    return p;
}

// The reference turns of a face, written out pixel by pixel.
pixels_t Sky_Turned(const pixels_t &in, int width, int height, bool flipx, bool flipy, bool transpose)
{
    // The walk goes over the output pixels and looks up the source of each, so no output pixel is
    // left unset. A transposed image swaps its sides: 4 x 2 in gives 2 x 4 out.
    pixels_t out(in.size());
    const int outwidth = transpose ? height : width, outheight = transpose ? width : height;
    for (int y = 0; y < outheight; ++y)
        for (int x = 0; x < outwidth; ++x) {
            // The axes are swapped first and the flips then act on source coordinates, so they use
            // the input's width and height. With both flips and the transpose on a 4 x 2 image,
            // output (0, 0) takes source (3, 1) and output (1, 0) takes source (3, 0).
            int sx = transpose ? y : x, sy = transpose ? x : y;
            if (flipx)
                sx = width - 1 - sx;
            if (flipy)
                sy = height - 1 - sy;
            // The two row strides differ when transposed: outwidth for the output, width for the
            // input.
            std::memcpy(&out[(std::size_t(y) * outwidth + x) * 4], &in[(std::size_t(sy) * width + sx) * 4], 4);
        }
    return out;
}

// Fixture for the sky tests: a GL context from the base class, the sky code set up on it, and
// helpers that read a face back or draw the sky over the whole window.
class Sky : public SurfaceGLTest {
protected:
    void SetUp() override
    {
        SurfaceGLTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be asked
        // for here before the sky code runs without a context.
        if (!HasFatalFailure())
            R_Sky_Init();
    }
    void TearDown() override
    {
        // Drops the faces and the sky name while the base fixture is still up, so that the next
        // test starts without a sky.
        R_SkyBox_Unload();
        SurfaceGLTest::TearDown();
    }
    static pixels_t FacePixels(int slot, int *width, int *height)
    {
        // An empty slot hands a null texture to both calls below; the cases of
        // FacesAreFoundByPatternThenSet that expect an empty slot come this way.
        const rtexture_t *texture = r_skyboxfaces[slot] ? r_skyboxfaces[slot]->base_texture : nullptr;
        TextureModule_LevelSize(texture, 0, width, height);
        return TextureModule_Pixels(texture);
    }
    void View(float pitch, float yaw)
    {
        // Hides the base class's View and calls it with the eye at the origin, so a test gives
        // angles alone.
        const float origin[3] = {};
        SurfaceGLTest::View(origin, pitch, yaw);
    }
    // The scene's sky drawn as the scene pass does, over the whole window.
    void DrawSky()
    {
        // BeginFrame has to come first: it picks box or sphere and clears masked, which is then
        // set by hand as if sky surfaces had been seen. Just the scissor's width and height are
        // written, so its corner must already be 0 for the whole window to be covered.
        R_Sky_BeginFrame();
        r_sky_state.masked = 1;
        r_sky_state.scissor[2] = contextwidth;
        r_sky_state.scissor[3] = contextheight;
        R_Sky_Draw();
    }
};

// Which file a face slot takes, by the red mark of the file it came from.
TEST_F(Sky, FacesAreFoundByPatternThenSet)
{
    // A file to write and the red value that identifies it afterwards.
    struct file_t {
        const char *name;
        int mark;
    };
    // Files written for one case stay there for the next, so a new set of files needs a new sky
    // name. The two "g" rows share theirs on purpose: the second looks at another slot of the same
    // sky.
    const struct {
        const char *sky;
        std::vector<file_t> files;
        int slot, mark;                    // mark 0: the slot stays empty
    } cases[] = {
        {"a", {{"a_px", 10}, {"apx", 20}, {"env/apx", 30}, {"gfx/env/apx", 40}}, 0, 10},
        {"b", {{"bpx", 20}, {"env/bpx", 30}, {"gfx/env/bpx", 40}}, 0, 20},
        {"c", {{"env/cpx", 30}, {"gfx/env/cpx", 40}}, 0, 30},
        {"d", {{"gfx/env/dpx", 40}}, 0, 40},
        {"e", {{"e_rt", 50}, {"epx", 60}}, 0, 60},          // set 1 before set 3
        {"f", {{"f_rt", 50}, {"fposx", 70}}, 0, 70},        // set 2 before set 3
        {"g", {{"env/gup", 80}}, 4, 80},                    // the +z face alone
        {"g", {{"env/gup", 80}}, 0, 0},
        {"h", {{"h_px", 90}, {"h_ft", 100}}, 3, 0},         // a set's missing faces stay empty
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.sky) + " slot " + std::to_string(c.slot));
        for (const file_t &f : c.files)
            WriteTGA(f.name, 4, 4, Sky_Marked(4, 4, f.mark));
        // One face found is enough for success, as in the rows with a single file.
        ASSERT_EQ(R_Sky_SetName(c.sky), 1);
        int width = 0, height = 0;
        const pixels_t face = FacePixels(c.slot, &width, &height);
        if (!c.mark) {
            EXPECT_EQ(r_skyboxfaces[c.slot], nullptr);
            continue;
        }
        // 4 x 4 pixels of 4 bytes make 64; stopping here on another size keeps the read of
        // face[2], the first pixel's red byte, in range.
        ASSERT_EQ(face.size(), 64u);
        EXPECT_EQ(face[2], c.mark);
        // Rows that reach this point have one file in the winning set. A count above 1 would mean
        // that faces of two sets were mixed, for example e_rt joining epx in row "e".
        int faces = 0;
        for (const skin_frame_t *frame : r_skyboxfaces)
            faces += frame != nullptr;
        EXPECT_EQ(faces, 1) << "only the slot's face of the first set found";
    }
}

// Set 3's turns, on a 4 x 2 face: a transposed one comes out 2 x 4.
TEST_F(Sky, Set3FacesAreTurnedAndTransposedFacesKeepTheirShape)
{
    // In slot order, so the index of a suffix is also the face slot it fills.
    const char *suffixes[6] = {"rt", "lf", "bk", "ft", "up", "dn"};
    // The flags are flipx, flipy and transpose, in the order Sky_Turned takes them. The left face,
    // for one, has all three: it is flipped both ways and transposed.
    const bool turns[6][3] = {{false, false, true}, {true, true, true}, {false, true, false},
                              {true, false, false}, {false, false, true}, {false, false, true}};
    // The marks run 0, 10, 20 up to 50, so a face put into the wrong slot fails the comparison
    // even where two slots share the same turn.
    for (int slot = 0; slot < 6; ++slot)
        WriteTGA(std::string("turn") + suffixes[slot], 4, 2, Sky_Marked(4, 2, 10 * slot));
    WriteTGA("keeppx", 4, 2, Sky_Marked(4, 2, 7));
    ASSERT_EQ(R_Sky_SetName("turn"), 1);
    for (int slot = 0; slot < 6; ++slot) {
        SCOPED_TRACE(suffixes[slot]);
        int width = 0, height = 0;
        const pixels_t face = FacePixels(slot, &width, &height);
        // A square face would hide a missing swap of the sides; with 4 x 2 a transposed face must
        // report 2 x 4.
        EXPECT_EQ(width, turns[slot][2] ? 2 : 4);
        EXPECT_EQ(height, turns[slot][2] ? 4 : 2);
        EXPECT_EQ(face, Sky_Turned(Sky_Marked(4, 2, 10 * slot), 4, 2, turns[slot][0], turns[slot][1], turns[slot][2]));
    }
    // The same 4 x 2 shape under a set 1 suffix must come back byte for byte, which shows that the
    // turns belong to the set and not to the slot.
    ASSERT_EQ(R_Sky_SetName("keep"), 1);
    int width = 0, height = 0;
    EXPECT_EQ(FacePixels(0, &width, &height), Sky_Marked(4, 2, 7)) << "set 1 as loaded";
    EXPECT_EQ(width, 4);
}

TEST_F(Sky, NamesAndLoadskyReport)
{
    // A single face, so loading "box" fills slot 0 and leaves the others empty.
    WriteTGA("box_px", 4, 4, Sky_Marked(4, 4, 1));
    // One name at the limit of 1000 characters and one just past it.
    const std::string longest(1000, 'n'), toolong(1001, 'n');
    // The rows run in order and build on each other. "nothere" prints "unloading skybox" because
    // the box was loaded; the 1000-character name does not, since no faces are left by then. The
    // name that is too long is turned down before it replaces anything, so the sky after it is
    // still "nothere".
    const struct {
        std::string line, printed;
    } cases[] = {
        {"loadsky", "no skybox has been set\n"},
        {"loadsky box", "loading 32bit skin \"skyboxside0\"\nloading skybox \"gfx/env/boxnz\"\nskybox set to box\n"},
        {"loadsky", "current sky: box\n"},
        {"loadsky box", "skybox set to box\n"},          // unchanged: not loaded again
        {"loadsky box extra", "usage: loadsky skyname\n"},
        {"loadsky nothere", "unloading skybox\nfailed to load skybox nothere\n"},
        {"loadsky", "current sky: nothere\n"},           // the name stays, with no faces
        {"loadsky " + toolong, "sky name too long (1001, max is 1000)\nfailed to load skybox " + toolong + "\n"},
        {"loadsky", "current sky: nothere\n"},
        {"loadsky " + longest, "failed to load skybox " + longest + "\n"},
        {"loadsky \"\"", "skybox disabled\n"},
        {"loadsky", "no skybox has been set\n"},
    };
    // developer_loading shows each load: the same name twice loads once.
    Cvar_SetValueQuick(&developer_loading, 1);
    for (const auto &c : cases) {
        // The trace is cut to 40 characters to keep the thousand-character names out of the
        // failure output.
        SCOPED_TRACE(c.line.substr(0, 40));
        EXPECT_EQ(Capture_PrintedPlain([&] { Cmd_ExecuteString(c.line.c_str(), CMD_SRC_CONSOLE, false); }),
                  c.printed);
    }
    Cvar_SetValueQuick(&developer_loading, 0);
    // Called directly, the refusal shows as a return value of 0; the capture keeps its message off
    // the console.
    Capture_Printed([&] { EXPECT_EQ(R_Sky_SetName(toolong.c_str()), 0); });
    // 0 here means that no face was found, yet the name is stored in full. Asking for it again
    // gives 1 because an unchanged name is not looked up, so 1 does not prove that faces exist.
    EXPECT_EQ(R_Sky_SetName(longest.c_str()), 0);
    EXPECT_EQ(std::strlen(r_skyname), 1000u);
    EXPECT_EQ(R_Sky_SetName(longest.c_str()), 1) << "unchanged";
    EXPECT_EQ(R_Sky_SetName("box"), 1);
    ASSERT_NE(r_skyboxfaces[0], nullptr);
    // Unloading clears the name together with the faces, so a later request for "box" counts as a
    // change and loads again.
    EXPECT_EQ(R_SkyBox_Unload(), 1);
    EXPECT_EQ(r_skyname[0], 0);
    EXPECT_EQ(r_skyboxfaces[0], nullptr);
}

} // namespace

namespace {

// In slot order +x, -x, +y, -y, +z, -z, as B, G, R, A: red, green, blue, yellow, magenta, cyan.
constexpr std::array<std::uint8_t, 4> sky_facecolours[6] = {
    {{0, 0, 255, 255}}, {{0, 255, 0, 255}}, {{255, 0, 0, 255}}, {{0, 255, 255, 255}}, {{255, 0, 255, 255}},
    {{255, 255, 0, 255}}};

// The slot of the face a direction meets first: its largest component.
int Sky_FaceAhead(const float *forward)
{
    // Slots come in pairs per axis, the positive side first. Looking along (0, -1, 0) gives axis 1
    // and a negative sign: 1 * 2 + 1 = 3, the -y face. On a tie the earlier axis is kept.
    int axis = 0;
    for (int i = 1; i < 3; ++i)
        if (std::fabs(forward[i]) > std::fabs(forward[axis]))
            axis = i;
    return axis * 2 + (forward[axis] < 0);
}

int Sky_LargestDifference(const pixels_t &a, const pixels_t &b)
{
    // Takes two readbacks of the same size: the loop ends with the shorter one, so a difference in
    // length does not show in the result.
    int largest = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        largest = std::max(largest, std::abs(int(a[i]) - int(b[i])));
    return largest;
}

} // namespace

TEST_F(Sky, TheBoxShowsEachFaceWhereTheViewLooks)
{
    const char *suffixes[6] = {"px", "nx", "py", "ny", "pz", "nz"};
    for (int slot = 0; slot < 6; ++slot)
        WriteTGA(std::string("cube_") + suffixes[slot], 4, 4, Sky_Plain(4, 4, sky_facecolours[slot]));
    ASSERT_EQ(R_Sky_SetName("cube"), 1);
    // The map's classic layers lose to a loaded box.
    const pixels_t grey = Sky_Plain(4, 4, {{128, 128, 128, 255}});
    // The same grey frame serves as both layers. Grey matches none of the six face colours, so a
    // layer drawn in place of the box would fail the colour check.
    worldmodel.brush.solidskyskinframe = R_SkinFrame_LoadBGRA("sky_solidtexture", 0, grey.data(), 4, 4, false);
    worldmodel.brush.alphaskyskinframe = worldmodel.brush.solidskyskinframe;
    for (int renderpath : {RP_GL11, RP_GL20}) {
        StartBackend(renderpath);
        // Pitch and yaw in degrees; negative pitch looks up. The last view is off the axes: (-60,
        // 30) looks along about (0.43, 0.25, 0.87), whose largest part is z, so the +z face is
        // expected.
        const float views[][2] = {{0, 0}, {0, 180}, {0, 90}, {0, -90}, {-90, 0}, {90, 0}, {-60, 30}};
        for (const auto &angles : views) {
            SCOPED_TRACE("path " + std::to_string(renderpath) + " pitch " + std::to_string(angles[0]) + " yaw " +
                         std::to_string(angles[1]));
            View(angles[0], angles[1]);
            DrawSky();
            ASSERT_TRUE(r_sky_state.box);
            EXPECT_FALSE(r_sky_state.sphere);
            // The expected face comes from the view's own forward axis, and the window's centre
            // pixel is the one that looks along it.
            const int slot = Sky_FaceAhead(r_refdef.view.axis_forward);
            const std::array<int, 4> got = Pixel(ReadPixelsBGRA(), contextwidth / 2, contextheight / 2);
            // Blue, green and red are compared, with 2 steps left for rounding; alpha is not.
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(got[c], sky_facecolours[slot][c], 2) << "face " << slot << " channel " << c;
        }
    }
    worldmodel.brush.solidskyskinframe = worldmodel.brush.alphaskyskinframe = nullptr;
}

TEST_F(Sky, TheSceneChoosesItsSkyMode)
{
    const pixels_t grey = Sky_Plain(4, 4, {{128, 128, 128, 255}});
    skin_frame_t *layer = R_SkinFrame_LoadBGRA("sky_solidtexture", 0, grey.data(), 4, 4, false);
    // One face is enough to make "mode" count as a box.
    WriteTGA("mode_up", 4, 4, grey);
    // The first four columns are the input and the last three the state expected after BeginFrame.
    // A box wins over layers, and r_sky 0 turns off both.
    const struct {
        int sky;
        bool box, layers, world;
        int active, boxmode, spheremode;
    } cases[] = {
        {1, false, false, true, 1, 0, 0},   // active with nothing to draw
        {1, false, true, true, 1, 0, 1},
        {1, true, true, true, 1, 1, 0},
        {1, false, true, false, 1, 0, 0},   // no world: no layers
        {0, true, true, true, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "r_sky " << c.sky << " box " << c.box << " layers " << c.layers);
        Cvar_SetValueQuick(&r_sky, float(c.sky));
        // The empty name removes the box of an earlier row.
        R_Sky_SetName(c.box ? "mode" : "");
        // The solid layer alone is enough for the sphere; the alpha layer is not set here.
        worldmodel.brush.solidskyskinframe = c.layers ? layer : nullptr;
        r_refdef.scene.world_model = c.world ? &worldmodel : nullptr;
        // Set to 1 first, so that the 0 checked below must come from BeginFrame.
        r_sky_state.masked = 1;
        R_Sky_BeginFrame();
        EXPECT_EQ(r_sky_state.active, c.active);
        EXPECT_EQ(r_sky_state.box, c.boxmode);
        EXPECT_EQ(r_sky_state.sphere, c.spheremode);
        EXPECT_EQ(r_sky_state.masked, 0);
    }
    Cvar_SetValueQuick(&r_sky, 1);
    worldmodel.brush.solidskyskinframe = nullptr;
    r_refdef.scene.world_model = &worldmodel;
}

TEST_F(Sky, TheScissorBoundsTheSkyAndAnEmptyOneDrawsNothing)
{
    // The +z face alone, looked at straight up; its colour, magenta, has blue and red both at 255.
    WriteTGA("clip_pz", 4, 4, Sky_Plain(4, 4, sky_facecolours[4]));
    ASSERT_EQ(R_Sky_SetName("clip"), 1);
    View(-90, 0);
    // Off beforehand, so that the check after the first R_Sky_Draw can tell whether an empty
    // rectangle touched it.
    GL_ScissorTest(0);
    R_Sky_BeginFrame();
    r_sky_state.masked = 1;
    const pixels_t cleared = ReadPixelsBGRA();
    R_Sky_Draw();                          // no rectangle: nothing, the scissor left alone
    EXPECT_EQ(Sky_LargestDifference(ReadPixelsBGRA(), cleared), 0);
    EXPECT_EQ(gl_state.scissortest, 0);
    // x, y, width, height: columns 8 to 27 and rows 16 to 27 are to be covered.
    const int rect[4] = {8, 16, 20, 12};
    std::copy(rect, rect + 4, r_sky_state.scissor);
    R_Sky_Draw();
    // A draw with a rectangle leaves the scissor test on; what gets reset is the box, checked
    // further down.
    EXPECT_EQ(gl_state.scissortest, 1);
    const pixels_t frame = ReadPixelsBGRA();
    for (int y = 0; y < contextheight; ++y)
        for (int x = 0; x < contextwidth; ++x) {
            // The far edges are exclusive, so a rectangle one pixel too large or too small fails
            // as well as a shifted one.
            const bool inside = x >= rect[0] && x < rect[0] + rect[2] && y >= rect[1] && y < rect[1] + rect[3];
            const std::array<int, 4> got = Pixel(frame, x, y);
            ASSERT_EQ(got[0] == 255 && got[2] == 255, inside) << x << ", " << y;
        }
    // Later drawing gets the whole window back.
    GLint box[4] = {};
    gl_entry.glGetIntegerv(GL_SCISSOR_BOX, box);
    EXPECT_EQ(box[2], contextwidth);
    EXPECT_EQ(box[3], contextheight);
    GL_ScissorTest(0);
    // With r_sky_scissor at 0 the width of 0 set next must no longer stop the draw. Pixel (0, 0)
    // lies outside the old rectangle, so its colour shows that the rectangle is ignored.
    Cvar_SetValueQuick(&r_sky_scissor, 0);
    r_sky_state.scissor[2] = 0;
    View(-90, 0);
    R_Sky_Draw();                          // without the scissor: the whole window
    EXPECT_NEAR(Pixel(ReadPixelsBGRA(), 0, 0)[0], 255, 2);
    Cvar_SetValueQuick(&r_sky_scissor, 1);
}

// Speed 1 moves the solid layer half an image at 8 s and a whole one at 16 s;
// the alpha layer's speed 2 is back at 0 at 8 s. The offset reaches the
// layer's material as its texture matrix.
TEST_F(Sky, TheClassicLayersScrollWithTime)
{
    // No two pixels of the pattern are alike, so a shifted layer differs from an unshifted one.
    const pixels_t pattern = Sky_Marked(8, 8, 200);
    skin_frame_t *solid = R_SkinFrame_LoadBGRA("sky_solidtexture", 0, pattern.data(), 8, 8, false);
    skin_frame_t *alpha = R_SkinFrame_LoadBGRA("sky_alphatexture", TEXF_ALPHA, pattern.data(), 8, 8, false);
    // The offset is the fraction of time * speed / 16. For the solid layer 3 s gives 3 / 16 =
    // 0.1875, and -4 s gives -0.25, which wraps to 0.75. For the alpha layer 1 s gives 2 / 16 =
    // 0.125.
    const struct {
        double time;
        bool alphalayer;                   // the last layer drawn is the one checked
        float offset;
    } cases[] = {
        {0, false, 0}, {8, false, 0.5f}, {16, false, 0}, {3, false, 0.1875f}, {-4, false, 0.75f},
        {8, true, 0}, {4, true, 0.5f}, {16, true, 0}, {1, true, 0.125f},
    };
    // Filled by the first row, at time 0, so that row must stay ahead of the one at 16 s that
    // compares with it.
    pixels_t still;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "time " << c.time << " alpha layer " << c.alphalayer);
        worldmodel.brush.solidskyskinframe = solid;
        // Without an alpha layer the solid one is drawn last and stays in
        // r_surface.current_texture, which is how a row selects the layer it checks.
        worldmodel.brush.alphaskyskinframe = c.alphalayer ? alpha : nullptr;
        r_refdef.scene.time = c.time;
        View(-90, 0);
        DrawSky();
        ASSERT_TRUE(r_sky_state.sphere);
        const texture_t *t = r_surface.current_texture;
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->currentskinframe, c.alphalayer ? alpha : solid);
        // Column 3 of the matrix holds the translation; both image axes move by the same amount.
        EXPECT_NEAR(t->currenttexmatrix.m[0][3], c.offset, 1e-6);
        EXPECT_NEAR(t->currenttexmatrix.m[1][3], c.offset, 1e-6);
        const pixels_t frame = ReadPixelsBGRA();
        if (c.time == 0)
            still = frame;
        else if (c.time == 16 && !c.alphalayer) {
            EXPECT_EQ(Sky_LargestDifference(frame, still), 0) << "a whole image on: the same picture";
        }
        const std::array<int, 4> top = Pixel(frame, contextwidth / 2, contextheight / 2);
        EXPECT_GT(top[0] + top[1] + top[2], 0) << "the layer drawn";
    }
    worldmodel.brush.solidskyskinframe = worldmodel.brush.alphaskyskinframe = nullptr;
    r_refdef.scene.time = 0;
}
