// Viewports against the device: points and shapes drawn through R_SetViewport
// and R_SetEntityMatrix on Mesa land where R_Viewport_ProjectToScreen says,
// the oblique near plane cuts along its world plane, v_flipped mirrors, and
// R_ScissorForBBox bounds what a box covers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fixtures/gl_context.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_program.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_viewport.h"
#include "render/gl_rmain.h"
#include "render/r_matrix.h"
#include "softrast/vxsoftrast.h"

namespace {

// Covered() numbers pixels by this width, and the literal 64s in the viewports below have to agree
// with it.
constexpr int viewport_size = 64;          // the context's width and height

// Attrib_Position is fed three floats per vertex; GL fills in the missing w as 1, which lets the
// matrix translate.
constexpr const char *viewport_vertex = "#version 130\n"
                                        "in vec4 Attrib_Position;\n"
                                        "uniform mat4 ModelViewProjectionMatrix;\n"
                                        "void main() { gl_Position = ModelViewProjectionMatrix * Attrib_Position; }\n";
// Full white keeps a drawn pixel well above the threshold of 128 in Covered().
constexpr const char *viewport_fragment = "#version 130\n"
                                          "out vec4 vx_FragColor;\n"
                                          "void main() { vx_FragColor = vec4(1.0); }\n";

struct viewport_point_t {
    float x, y;
};

// Draws plain white shapes over black and reads back which pixels changed. A test calls StartPath,
// then Use for a viewport, then Draw, then Covered. The program belongs to the fixture and is
// replaced by each StartPath.
class GLViewport : public GLBackendTest {
protected:
    void TearDown() override
    {
        if (program) {
            // GL keeps a program alive while it is in use, so it is unbound before it is freed.
            gl_entry.glUseProgram(0);
            GL_Backend_FreeProgram(program);
        }
        // The cvar and the cached matrices are globals that outlive the fixture; left as they are,
        // they would leak into the next test.
        Cvar_SetValueQuick(&v_flipped, 0);
        gl_matrices = {};
        GLBackendTest::TearDown();
    }

    // The backend on the path, drawing white without depth test; on the GLSL
    // path through a program that reads ModelViewProjectionMatrix.
    void StartPath(int renderpath)
    {
        // Frees the program of the previous path, so tests can call StartPath once per pass of a
        // loop.
        if (program) {
            gl_entry.glUseProgram(0);
            GL_Backend_FreeProgram(program);
            program = 0;
        }
        StartBackend(renderpath);
        GL_DepthTest(0);
        GL_Color(1, 1, 1, 1);
        if (renderpath == RP_GL20) {
            const char *vertex[] = {viewport_vertex}, *fragment[] = {viewport_fragment};
            program = GL_Backend_CompileProgram(1, vertex, 0, nullptr, 1, fragment);
            ASSERT_NE(program, 0u);
            gl_entry.glUseProgram(program);
        }
    }

    static void Use(const r_viewport_t &viewport)
    {
        // The viewport goes first because the model matrix is combined with its view and
        // projection matrices. With an identity model, vertex positions are world positions.
        R_SetViewport(&viewport);
        mat4_t identity;
        Mat4_SetIdentity(&identity);
        R_SetEntityMatrix(&identity);
    }

    // Clears first, so the picture shows this shape alone. No buffer object is used, so the vector
    // has to stay alive until glDrawArrays has read it.
    static void Draw(GLenum mode, const std::vector<float> &vertex3f)
    {
        const float black[4] = {0, 0, 0, 0};
        GL_Clear(GL_COLOR_BUFFER_BIT, black, 1, 0);
        R_Mesh_VertexPointer(3, GL_FLOAT, sizeof(float[3]), vertex3f.data(), nullptr, 0);
        gl_entry.glDrawArrays(mode, 0, GLsizei(vertex3f.size() / 3));
    }

    // Which pixels were drawn, row by row from the bottom.
    std::vector<bool> Covered() const
    {
        // Pixels come as blue, green, red, alpha, so offset 2 is red. Element i of the result is
        // column i % 64 of row i / 64.
        const std::vector<std::uint8_t> pixels = ReadPixelsBGRA();
        std::vector<bool> covered(pixels.size() / 4);
        for (std::size_t i = 0; i < covered.size(); ++i)
            covered[i] = pixels[i * 4 + 2] > 128;
        return covered;
    }

    // Zero while there is no program, as on the fixed-function path.
    unsigned int program = 0;
};

constexpr int viewport_paths[] = {RP_GL11, RP_GL20};

// The result takes camera space (x forward, y left, z up) to world space.
mat4_t Viewport_Camera(float x, float y, float z, float pitch, float yaw, float roll)
{
    mat4_t camera;
    Mat4_CreateFromOriginAnglesScale(&camera, x, y, z, pitch, yaw, roll, 1);
    return camera;
}

// A world point at camera-space (forward, left, up) of the camera.
std::vector<float> Viewport_CameraPoint(const mat4_t &camera, float forward, float left, float up)
{
    const vec3_t local = {forward, left, up};
    vec3_t world;
    Mat4_TransformPoint(&camera, local, world);
    return {world[0], world[1], world[2]};
}

// Draws each point as one GL point and compares the mean position of the lit pixels with the
// projected position. That checks the device's matrices and the CPU projection against each other.
TEST_F(GLViewport, EveryBuilderPutsPointsWhereProjectToScreenSays)
{
    // The camera is moved and turned about all three axes, so a swapped or negated axis would move
    // the points.
    const mat4_t camera = Viewport_Camera(10, -20, 5, 20, 30, 10);
    const mat4_t identity = Viewport_Camera(0, 0, 0, 0, 0, 0);
    struct builder_t {
        std::string name;
        std::function<void(r_viewport_t *)> build;
        mat4_t camera;
        std::vector<std::vector<float>> points;
    };
    std::vector<builder_t> builders = {
        {"ortho 2D", [&](r_viewport_t *v) {
             // Bounds of 0 to 64 over 64 pixels make one unit one pixel, and the depths -1, -50
             // and -90 spread over the range.
             R_Viewport_InitOrtho(v, &identity, 0, 0, 64, 64, 0, 0, 64, 64, -10, 100, nullptr);
         }, identity, {{10.3f, 20.6f, -1}, {50.5f, 5.2f, -50}, {32, 32, -90}}},
        {"ortho offset", [&](r_viewport_t *v) {
             // Here the viewport covers only part of the window, and the vertical bounds run from
             // 10 to -10, opposite to the horizontal ones.
             R_Viewport_InitOrtho(v, &camera, 8, 4, 48, 40, -10, 10, 10, -10, 1, 100, nullptr);
         }, camera, {Viewport_CameraPoint(camera, 3, 4, -20), Viewport_CameraPoint(camera, -7, 8, -50),
                     Viewport_CameraPoint(camera, 9, -9, -90)}},
        {"perspective", [&](r_viewport_t *v) {
             R_Viewport_InitPerspective(v, &camera, 0, 0, 64, 64, 0.75f, 0.5f, 1, 8000, nullptr);
         }, camera, {}},
        {"perspective part", [&](r_viewport_t *v) {
             R_Viewport_InitPerspective(v, &camera, 16, 8, 40, 50, 1, 1, 4, 9000, nullptr);
         }, camera, {}},
        {"infinite", [&](r_viewport_t *v) {
             R_Viewport_InitPerspectiveInfinite(v, &camera, 0, 0, 64, 64, 1, 1, 1, nullptr);
         }, camera, {}},
    };
    // Camera-space points for the views that look along the camera's forward axis.
    const float ahead[][3] = {{20, 3, 2}, {50, -10, -6}, {30, 0, 0}, {5000, 1000, -800}};
    // Only builders with an empty list get these points. The last one, 5000 ahead, lies before the
    // far planes at 8000 and 9000, and its slopes of 0.2 and 0.16 stay inside even the narrowest
    // frustum, 0.75 by 0.5.
    for (builder_t &builder : builders)
        if (builder.points.empty())
            for (const auto &p : ahead)
                builder.points.push_back(Viewport_CameraPoint(builder.camera, p[0], p[1], p[2]));
    // Side views: a point along each face's axis, off centre.
    const float faceaxes[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    for (int face = 0; face < 6; ++face) {
        const float *a = faceaxes[face];
        // The point is 40 along the face's axis and 9, 5 or 7 along the others. For face 3, axis
        // (0, -1, 0), this gives (9, -40, 7). The unequal offsets make swapped axes visible.
        const std::vector<float> point = Viewport_CameraPoint(
            camera, 40 * a[0] + 9 * (a[0] == 0), 40 * a[1] + 5 * (a[1] == 0), 40 * a[2] + 7 * (a[2] == 0));
        // The face is captured by value because build runs after this loop has ended; the camera
        // outlives the list, so a reference is enough.
        builders.push_back({"cube face " + std::to_string(face), [&camera, face](r_viewport_t *v) {
                                R_Viewport_InitCubeSideView(v, &camera, face, 64, 1, 500, nullptr);
                            }, camera, {point}});
        // Three rows of 20-pixel faces and an offset of 1 still fit into the 64 rows of the
        // window.
        builders.push_back({"rect face " + std::to_string(face), [&camera, face](r_viewport_t *v) {
                                R_Viewport_InitRectSideView(v, &camera, face, 20, 2, 1, 500, nullptr, 3, 1);
                            }, camera, {point}});
    }
    for (int path : viewport_paths) {
        StartPath(path);
        for (const builder_t &builder : builders)
            for (const std::vector<float> &point : builder.points) {
                SCOPED_TRACE("path " + std::to_string(path) + " " + builder.name + " point " +
                             testing::PrintToString(point));
                r_viewport_t viewport;
                builder.build(&viewport);
                Use(viewport);
                Draw(GL_POINTS, point);
                const float in[4] = {point[0], point[1], point[2], 1};
                float out[4];
                R_Viewport_ProjectToScreen(&viewport, in, out);
                // A depth outside 0 to 1 would be clipped and nothing drawn, so this is checked
                // before looking at pixels.
                ASSERT_GT(out[2], 0);
                ASSERT_LT(out[2], 1);
                const std::vector<bool> covered = Covered();
                // A point may light more than one pixel, so the mean of the pixel centres is
                // compared. Index 650, for example, is column 10 of row 10, with its centre at
                // (10.5, 10.5).
                int count = 0;
                float sumx = 0, sumy = 0;
                for (int i = 0; i < int(covered.size()); ++i)
                    if (covered[i]) {
                        ++count;
                        sumx += float(i % viewport_size) + 0.5f;
                        sumy += float(i / viewport_size) + 0.5f;
                    }
                // Also keeps the divisions below from dividing by zero.
                ASSERT_GT(count, 0) << "projected to " << out[0] << ", " << out[1];
                EXPECT_NEAR(sumx / float(count), out[0], 1);
                EXPECT_NEAR(sumy / float(count), out[1], 1);
                // The point must land inside the viewport's own rectangle, which is smaller than
                // the window for some builders.
                EXPECT_GE(out[0], viewport.x);
                EXPECT_LE(out[0], viewport.x + viewport.width);
                EXPECT_GE(out[1], viewport.y);
                EXPECT_LE(out[1], viewport.y + viewport.height);
            }
    }
}

// The floor z = -1 seen from the origin looking along +x, cut by the world
// plane n . p + d = 0 in place of the near plane: what is drawn is the part on
// the positive side, up to one pixel from the plane's projected line.
TEST_F(GLViewport, ObliqueNearPlaneCutsAlongItsWorldPlane)
{
    const mat4_t camera = Viewport_Camera(0, 0, 0, 0, 0, 0);
    const float length = std::sqrt(1 + 0.3f * 0.3f);
    // The unit normal leans from +x towards +y, and the plane crosses the x axis at x = 6. At (10,
    // 0) the sign is positive and the floor is kept; at (2, 0) it is negative and the floor is
    // cut.
    const float plane[4] = {1 / length, 0.3f / length, 0, -6 / length};
    const std::vector<float> floor = {0.5f, -200, -1, 200, -200, -1, 200, 200, -1,
                                      0.5f, -200, -1, 200, 200, -1, 0.5f, 200, -1};
    // 1 where the ray through the pixel's centre meets the floor on the kept
    // side, 0 where it meets it on the other side, -1 where it misses.
    std::vector<int> expected(viewport_size * viewport_size);
    for (int py = 0; py < viewport_size; ++py)
        for (int px = 0; px < viewport_size; ++px) {
            // Maps the pixel's centre to -1..1; column 0 gives 2 * 0.5 / 64 - 1 = -0.984375. The
            // frustum's slopes are 1, so these values are also the ray's slopes.
            const float ndcx = 2 * (px + 0.5f) / viewport_size - 1, ndcy = 2 * (py + 0.5f) / viewport_size - 1;
            int &e = expected[py * viewport_size + px];
            e = -1;
            // A ray that is level or rises never meets a floor below the eye.
            if (ndcy >= 0)
                continue;
            // The ray falls by ndcy per unit forward, so it reaches z = -1 at t = -1 / ndcy.
            // Column 32 of row 28 has ndcy = -0.109375, so x is about 9.14 and y about -0.14:
            // beyond the plane, so it is expected to be drawn.
            const float t = -1 / ndcy;     // along (1, -ndcx, ndcy)
            const float x = t, y = -ndcx * t;
            if (x < 0.5f || x > 200 || std::fabs(y) > 200)
                continue;
            e = plane[0] * x + plane[1] * y + plane[3] > 0;
        }
    for (int path : viewport_paths) {
        SCOPED_TRACE("path " + std::to_string(path));
        StartPath(path);
        r_viewport_t viewport;
        // The nearest floor in view is about 1.02 ahead, well past the near distance of 0.1. An
        // ordinary near plane would therefore leave the whole visible floor drawn, and the pixels
        // marked 0 would show it.
        R_Viewport_InitPerspective(&viewport, &camera, 0, 0, 64, 64, 1, 1, 0.1f, 1000, plane);
        Use(viewport);
        Draw(GL_TRIANGLES, floor);
        const std::vector<bool> covered = Covered();
        int cut = 0, wrong = 0;
        for (int py = 0; py < viewport_size; ++py)
            for (int px = 0; px < viewport_size; ++px) {
                const int e = expected[py * viewport_size + px];
                // Counts pixels where the floor is in view but cut away; with few of them the
                // comparison would prove little.
                cut += e == 0;
                // Pixels marked 0 and -1 are alike here: neither may be drawn.
                if (covered[py * viewport_size + px] == (e == 1))
                    continue;
                bool nearline = false;     // a neighbour on the other side of the line or the floor's edge
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int nx = px + dx, ny = py + dy;
                        // Neighbours outside the window have no expected value and are skipped.
                        if (nx >= 0 && ny >= 0 && nx < viewport_size && ny < viewport_size)
                            nearline |= (expected[ny * viewport_size + nx] == 1) != (e == 1);
                    }
                // Differences next to an edge are rounding and are forgiven. All others are
                // counted, but only the first four are printed.
                if (!nearline && ++wrong < 5)
                    ADD_FAILURE() << "pixel " << px << ", " << py << " drawn " << covered[py * viewport_size + px];
            }
        EXPECT_GT(cut, 200) << "the plane must cut off part of the floor";
        EXPECT_EQ(wrong, 0);
    }
}

// v_flipped mirrors perspective views and turns the mirror state on, which
// swaps the culled face so that front faces stay drawn; other views never mirror.
TEST_F(GLViewport, FlippedMirrorsThePictureAndSwapsTheCulledFace)
{
    const mat4_t camera = Viewport_Camera(0, 0, 0, 0, 0, 0);
    // Seen from the camera: left of centre, counter-clockwise on the screen.
    const std::vector<float> triangle = {10, 5, -2, 10, 1, -2, 10, 3, 3};
    for (int path : viewport_paths) {
        StartPath(path);
        // Mean position of the lit pixels, unflipped then flipped. It is kept across both passes
        // so they can be compared afterwards.
        float centre[2][2] = {};
        for (int flipped = 0; flipped < 2; ++flipped) {
            SCOPED_TRACE("path " + std::to_string(path) + " flipped " + std::to_string(flipped));
            // Set before the viewport is built, because the mirroring goes into its projection
            // matrix.
            Cvar_SetValueQuick(&v_flipped, flipped);
            r_viewport_t viewport;
            R_Viewport_InitPerspective(&viewport, &camera, 0, 0, 64, 64, 1, 1, 1, 100, nullptr);
            Use(viewport);
            EXPECT_EQ(gl_mirrorstate, flipped);
            // Mirroring reverses the winding on the screen. Unless the culled face is swapped with
            // it, this would remove the flipped triangle and leave no pixels.
            GL_CullFace(GL_BACK);
            Draw(GL_TRIANGLES, triangle);
            // Culling is switched off again so that it doesn't carry over into later draws.
            GL_CullFace(0);
            const std::vector<bool> covered = Covered();
            int count = 0;
            for (int i = 0; i < int(covered.size()); ++i)
                if (covered[i]) {
                    ++count;
                    centre[flipped][0] += float(i % viewport_size) + 0.5f;
                    centre[flipped][1] += float(i / viewport_size) + 0.5f;
                }
            ASSERT_GT(count, 20) << "culled";
            centre[flipped][0] /= float(count);
            centre[flipped][1] /= float(count);
        }
        // At 10 ahead, the corners with y = 5, 1 and 3 land at columns 16, 28.8 and 22.4, so the
        // centre is near 22.4. Mirrored about column 32 it moves to about 41.6, while the height
        // stays the same.
        EXPECT_LT(centre[0][0], 32);
        EXPECT_NEAR(centre[1][0], 64 - centre[0][0], 1);
        EXPECT_NEAR(centre[1][1], centre[0][1], 1);
        // v_flipped is still 1 from the last pass, so these views are built with the flip on and
        // must ignore it.
        r_viewport_t ortho, side;
        R_Viewport_InitOrtho(&ortho, &camera, 0, 0, 64, 64, 0, 0, 64, 64, -10, 100, nullptr);
        R_Viewport_InitCubeSideView(&side, &camera, 0, 64, 1, 100, nullptr);
        for (const r_viewport_t *v : {&ortho, &side}) {
            Use(*v);
            EXPECT_EQ(gl_mirrorstate, 0);
            // A mirrored projection would have a negative x scale.
            EXPECT_GT(v->projectmatrix.m[0][0], 0);
        }
        Cvar_SetValueQuick(&v_flipped, 0);
    }
}

// Seeded random boxes seen from a random view, drawn filled: what they cover
// lies inside the scissor and, when it lies inside the viewport, reaches each
// of the scissor's edges within 2 pixels; and
// "not visible" comes with nothing covered.
TEST_F(GLViewport, ScissorForBBoxBoundsWhatTheBoxCovers)
{
    StartPath(RP_GL20);
    // The fixed seed makes a run repeatable with the same build, so the view and box numbers in a
    // failure can be found again.
    std::mt19937 random(56);
    // All values are drawn from one generator, so adding or removing a call changes every view and
    // box after it.
    auto uniform = [&](float low, float high) { return std::uniform_real_distribution<float>(low, high)(random); };
    int hidden = 0, shown = 0, inside = 0;
    for (int view = 0; view < 8; ++view) {
        const mat4_t camera = Viewport_Camera(uniform(-5, 5), uniform(-5, 5), uniform(-5, 5), uniform(-60, 60),
                                              uniform(0, 360), uniform(-30, 30));
        // R_ScissorForBBox takes no view argument and works from this global, so the viewport, the
        // eye and the near plane have to be filled in to match what is drawn.
        render_view_t &rview = r_refdef.view;
        R_Viewport_InitPerspective(&rview.viewport, &camera, 0, 0, 64, 64, 1, 0.8f, 1, 1000, nullptr);
        vec3_t forward, left, up;
        // Also writes the camera's origin into rview.eye, which the plane distance below needs.
        Mat4_ToVectors(&camera, forward, left, up, rview.eye);
        std::copy_n(forward, 3, rview.planes[4].normal);
        // Plane 4 stands for the near plane: it faces forward and lies 1 unit ahead of the eye,
        // the near distance given to the builder. For an eye at (2, 0, 0) looking along +x the
        // distance is 3.
        rview.planes[4].dist = forward[0] * rview.eye[0] + forward[1] * rview.eye[1] +
                                  forward[2] * rview.eye[2] + 1;
        Use(rview.viewport);
        for (int box = 0; box < 40; ++box) {
            float mins[3], maxs[3];
            for (int axis = 0; axis < 3; ++axis) {
                // Centres reach 30 units each way while the eye stays within 5 of the origin, so
                // boxes can fall behind the eye, around it or across the near plane as well as in
                // plain view.
                const float centre = uniform(-30, 30), half = uniform(0.5f, 8);
                mins[axis] = centre - half;
                maxs[axis] = centre + half;
            }
            SCOPED_TRACE("view " + std::to_string(view) + " box " + std::to_string(box));
            std::vector<float> triangles;
            // In a corner's number bit 0 stands for x, bit 1 for y and bit 2 for z; a set bit
            // takes the maximum. Corner 5 is (max x, min y, max z). Opposite faces are listed in
            // the same winding, so filling the box relies on culling being off.
            constexpr int faces[6][4] = {{0, 1, 3, 2}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 3, 7, 6}, {0, 2, 6, 4},
                                         {1, 3, 7, 5}};
            // Splits each four-cornered face into two triangles that share the diagonal from its
            // first to its third corner.
            for (const auto &face : faces)
                for (int corner : {face[0], face[1], face[2], face[0], face[2], face[3]})
                    for (int axis = 0; axis < 3; ++axis)
                        triangles.push_back(corner >> axis & 1 ? maxs[axis] : mins[axis]);
            Draw(GL_TRIANGLES, triangles);
            const std::vector<bool> covered = Covered();
            // The bounds start inside out, so highx is still -1 if no pixel is covered; the checks
            // below use that as the sign of an empty picture.
            int lowx = viewport_size, lowy = viewport_size, highx = -1, highy = -1;
            for (int i = 0; i < int(covered.size()); ++i)
                if (covered[i]) {
                    lowx = std::min(lowx, i % viewport_size);
                    highx = std::max(highx, i % viewport_size);
                    lowy = std::min(lowy, i / viewport_size);
                    highy = std::max(highy, i / viewport_size);
                }
            int scissor[4];
            // True means not visible. In that case the rectangle isn't looked at, only that
            // nothing was drawn.
            const bool invisible = R_ScissorForBBox(mins, maxs, scissor);
            if (invisible) {
                ++hidden;
                EXPECT_EQ(highx, -1) << "covers " << lowx << ".." << highx << ", " << lowy << ".." << highy;
                continue;
            }
            ++shown;
            // The viewport clamps the rectangle where the box's outline runs off the screen.
            const bool clamped = scissor[0] == 0 || scissor[1] == 0 || scissor[0] + scissor[2] == 64 ||
                                 scissor[1] + scissor[3] == 64;
            if (highx < 0) {               // nothing covered: a sliver between pixel centres, or off a corner
                // An empty picture is accepted only for a clamped rectangle or one at most 3
                // pixels wide or high; a larger one in the open would mean the bounds are wrong.
                EXPECT_TRUE(clamped || scissor[2] <= 3 || scissor[3] <= 3)
                    << scissor[0] << " " << scissor[1] << " " << scissor[2] << " " << scissor[3];
                continue;
            }
            EXPECT_GE(lowx, scissor[0]);
            EXPECT_GE(lowy, scissor[1]);
            // The rectangle is x, y, width, height, so its right and top edges are exclusive: x =
            // 10 with width 5 covers columns 10 to 14.
            EXPECT_LT(highx, scissor[0] + scissor[2]);
            EXPECT_LT(highy, scissor[1] + scissor[3]);
            if (clamped)                   // what is covered need not reach the other edges either
                continue;
            ++inside;
            // The other half of the check: without it, a scissor that is always the whole viewport
            // would pass.
            EXPECT_LE(lowx - scissor[0], 2);
            EXPECT_LE(lowy - scissor[1], 2);
            // The last column inside is x + width - 1. With x = 10 and width 20 that is 29, so the
            // box has to reach at least column 27.
            EXPECT_LE(scissor[0] + scissor[2] - 1 - highx, 2);
            EXPECT_LE(scissor[1] + scissor[3] - 1 - highy, 2);
        }
    }
    // Of the 320 boxes, enough must fall into each group, or the checks above would pass without
    // having tested much.
    EXPECT_GT(hidden, 20);
    EXPECT_GT(shown, 20);
    EXPECT_GT(inside, 20);
}

// The model matrices go out once per change (or after a reset), by path: the
// fixed-function model-view, the bound program's uniforms, the rasteriser's slots.
TEST_F(GLViewport, EntityMatrixIsSentOncePerChangeByPath)
{
    const mat4_t camera = Viewport_Camera(3, 4, 5, 10, 20, 0);
    const mat4_t model = Viewport_Camera(-7, 2, 1, 0, 45, 0);
    r_viewport_t viewport;
    R_Viewport_InitPerspective(&viewport, &camera, 0, 0, 64, 64, 1, 1, 1, 100, nullptr);
    mat4_t modelview, mvp;
    // The model matrix applies first, then the view, then the projection; the expected values are
    // built here independently of R_SetEntityMatrix.
    Mat4_Concat(&modelview, &viewport.viewmatrix, &model);
    Mat4_Concat(&mvp, &viewport.projectmatrix, &modelview);
    float expectedmv[16], expectedmvp[16];
    // GL and the rasteriser's slots are compared as flat column-major arrays, so the expected
    // matrices are put into that layout.
    Mat4_ToFloatArrayColumnMajor(&modelview, expectedmv);
    Mat4_ToFloatArrayColumnMajor(&mvp, expectedmvp);
    for (int path : {RP_GL11, RP_GL20, RP_SOFT}) {
        SCOPED_TRACE(path);
        StartPath(path);
        R_SetViewport(&viewport);
        R_SetEntityMatrix(&model);
        // Row 0 is the model-view matrix and row 1 the model-view-projection. Where a path offers
        // only one of them to read back, the other is filled with its expected value so that one
        // loop can check every path.
        float sent[2][16] = {};
        if (path == RP_GL11) {
            // Fixed function keeps the projection in a matrix of its own, so there is no combined
            // one to read.
            gl_entry.glGetFloatv(GL_MODELVIEW_MATRIX, sent[0]);
            std::copy_n(expectedmvp, 16, sent[1]);
        } else if (path == RP_GL20) {
            // Read back from the program object itself, so this shows what the shader would use.
            gl_entry.glGetUniformfv(program, gl_entry.glGetUniformLocation(program, "ModelViewProjectionMatrix"),
                                    sent[1]);
            std::copy_n(expectedmv, 16, sent[0]);
        } else {
            // Uniforms are stored as groups of four floats, so a slot's number times 4 is its
            // offset, and a matrix takes four slots in a row.
            std::copy_n(vxsoft.uniform4f + 4 * VXSOFT_UNIFORM_MODELVIEWMATRIX, 16, sent[0]);
            std::copy_n(vxsoft.uniform4f + 4 * VXSOFT_UNIFORM_MODELVIEWPROJECTIONMATRIX, 16, sent[1]);
        }
        for (int i = 0; i < 16; ++i) {
            EXPECT_NEAR(sent[0][i], expectedmv[i], 1e-4) << i;
            EXPECT_NEAR(sent[1][i], expectedmvp[i], 1e-4) << i;
        }
        // The rasteriser's slots are written without GL, so there are no calls to count on this
        // path.
        if (path == RP_SOFT)
            continue;
        GLRecord_Start();
        R_SetEntityMatrix(&model);         // unchanged: nothing
        GLRecord_Stop();
        EXPECT_EQ(GLRecord_Calls().size(), 0u);
        GL_Backend_ResetState();
        // Drops what is recorded so far, so that the count below covers only the next
        // R_SetEntityMatrix.
        GLRecord_Clear();
        GLRecord_Start();
        R_SetEntityMatrix(&model);         // after a reset: sent again
        GLRecord_Stop();
        // The test program has no ModelViewMatrix: one uniform.
        EXPECT_EQ(GLRecord_Count(path == RP_GL11 ? "glLoadMatrixf" : "glUniformMatrix4fv"), 1);
    }
}

// Builds viewports without a GL context, since only the fields are checked.
TEST(ViewportBuilders, RectSideViewLaysFacesOutTwoPerRow)
{
    const mat4_t camera = Viewport_Camera(0, 0, 0, 0, 0, 0);
    // The column is face & 1 and the row face >> 1, in steps of the face size. Face 5 at size 128
    // with offset (10, 20) lands at x = 10 + 128 = 138 and y = 20 + 2 * 128 = 276.
    const struct { int face, size, offsetx, offsety, x, y; } cases[] = {
        {0, 256, 0, 0, 0, 0}, {1, 256, 0, 0, 256, 0}, {3, 256, 0, 0, 256, 256},
        {4, 128, 10, 20, 10, 276}, {5, 128, 10, 20, 138, 276},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.face);
        r_viewport_t v;
        R_Viewport_InitRectSideView(&v, &camera, c.face, c.size, 0, 1, 100, nullptr, c.offsetx, c.offsety);
        EXPECT_EQ(v.x, c.x);
        EXPECT_EQ(v.y, c.y);
        EXPECT_EQ(v.width, c.size);
        EXPECT_EQ(v.height, c.size);
        EXPECT_EQ(v.depth, 1);
        EXPECT_EQ(v.type, R_VIEWPORTTYPE_PERSPECTIVECUBESIDE);
        EXPECT_EQ(v.screentodepth[0], 0);
    }
}

// Where the camera's own axes land: the builders' conventions, not only their
// agreement with the device.
TEST(ViewportBuilders, CameraAxesLandAtTheCentreAndEdges)
{
    // The camera isn't turned but stands away from the origin, so a view matrix that failed to
    // remove the position would miss every target.
    const mat4_t camera = Viewport_Camera(100, 200, 300, 0, 0, 0);
    r_viewport_t perspective, infinite, cube[6];
    // The slopes 0.75 and 0.5 put the edges of the view 7.5 to the side and 5 up at a distance of
    // 10, which is where the edge cases below take their points.
    R_Viewport_InitPerspective(&perspective, &camera, 0, 0, 64, 32, 0.75f, 0.5f, 1, 100, nullptr);
    R_Viewport_InitPerspectiveInfinite(&infinite, &camera, 0, 0, 64, 32, 0.75f, 0.5f, 1, nullptr);
    for (int face = 0; face < 6; ++face)
        R_Viewport_InitCubeSideView(&cube[face], &camera, face, 64, 1, 100, nullptr);
    // Left is positive, so the right edge has a left value of -7.5: 32 + 32 * 7.5 / 7.5 = 64. For
    // the top edge, 16 + 16 * 5 / 5 = 32, so screen y grows upwards.
    const struct { const char *name; const r_viewport_t *v; float forward, left, up, x, y; } cases[] = {
        {"ahead", &perspective, 10, 0, 0, 32, 16},
        {"right edge", &perspective, 10, -7.5f, 0, 64, 16},
        {"top edge", &perspective, 10, 0, 5, 32, 32},
        {"infinite left edge", &infinite, 10, 7.5f, 0, 0, 16},
        {"cube +x", &cube[0], 10, 0, 0, 32, 32},
        {"cube -x", &cube[1], -10, 0, 0, 32, 32},
        {"cube +y", &cube[2], 0, 10, 0, 32, 32},
        {"cube -y", &cube[3], 0, -10, 0, 32, 32},
        {"cube +z", &cube[4], 0, 0, 10, 32, 32},
        {"cube -z", &cube[5], 0, 0, -10, 32, 32},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> p = Viewport_CameraPoint(camera, c.forward, c.left, c.up);
        const float in[4] = {p[0], p[1], p[2], 1};
        float out[4];
        R_Viewport_ProjectToScreen(c.v, in, out);
        EXPECT_NEAR(out[0], c.x, 1e-3);
        EXPECT_NEAR(out[1], c.y, 1e-3);
        // A positive w means the point is in front of the view; one behind it could project to the
        // same position.
        EXPECT_GT(out[3], 0);
    }
    // With near 1 and far 100 these are -far / (far - near) and far * near / (far - near), which
    // differ only in sign because near is 1.
    EXPECT_FLOAT_EQ(perspective.screentodepth[0], -100.0f / 99);
    EXPECT_FLOAT_EQ(perspective.screentodepth[1], 100.0f / 99);
    // With no far plane the ratio would tend to -1; the builder stops at the largest float below
    // 1, negated.
    EXPECT_FLOAT_EQ(infinite.screentodepth[0], -(1 - 1.0f / (1 << 24)));
}

} // namespace
