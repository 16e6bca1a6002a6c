// r_skydraw.cpp - the scene's sky mode and the sky's drawing: the box's six
// faces or the classic layers on a flattened sphere, both around the eye and
// through the caller surfaces.
#include <cmath>
#include <cstdint>

#include "core/cvar.h"
#include "core/matrixlib.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/vid.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_callersurface.h"
#include "render/r_sky.h"

namespace {

// Chooses the sky for a scene and draws it as a small box or flattened sphere, scaled up and
// centred on the eye. R_Sky_BeginFrame must come first: it clears r_sky_state and picks the box or
// the classic layers. The drawing of sky surfaces then widens the scissor in that state, and
// R_Sky_Draw reads both the choice and the rectangle. Either shape is handed over through
// R_Sky_ActivateArrays before its surfaces are drawn from ranges of the activated arrays. The
// box's geometry is constant, while the sphere's is built on its first draw and kept.
constexpr int SKYSPHERE_GRID = 32;
// 33 x 33 = 1089 vertices, so the highest index, 1088, fits the 16-bit elements. The extra column
// repeats the first one's positions to close the ring.
constexpr int SKYSPHERE_VERTICES = (SKYSPHERE_GRID + 1) * (SKYSPHERE_GRID + 1);
constexpr int SKYSPHERE_TRIANGLES = SKYSPHERE_GRID * SKYSPHERE_GRID * 2;

struct sky_sphere_t {
    float vertex3f[SKYSPHERE_VERTICES * 3];
    float texcoord2f[SKYSPHERE_VERTICES * 2];
    int element3i[SKYSPHERE_TRIANGLES * 3];
    unsigned short element3s[SKYSPHERE_TRIANGLES * 3];
    // Zero at start and set at the end of the build; R_SkySphere_Draw tests it, so the arrays are
    // filled once.
    bool built;
};
constinit sky_sphere_t sky_sphere = {};

// Four vertices per face in face-slot order, half-size 16.
constexpr float skybox_vertex3f[6 * 4 * 3] = {
    16, -16, 16,   16, -16, -16,  16, 16, -16,   16, 16, 16,     // +x
    -16, 16, 16,   -16, 16, -16,  -16, -16, -16, -16, -16, 16,   // -x
    16, 16, 16,    16, 16, -16,   -16, 16, -16,  -16, 16, 16,    // +y
    -16, -16, 16,  -16, -16, -16, 16, -16, -16,  16, -16, 16,    // -y
    -16, -16, 16,  16, -16, 16,   16, 16, 16,    -16, 16, 16,    // +z
    16, -16, -16,  -16, -16, -16, -16, 16, -16,  16, 16, -16,    // -z
};
// Each row belongs to the vertex row of the same face above, corner by corner; reordering one
// table alone would turn or mirror the images.
constexpr float skybox_texcoord2f[6 * 4 * 2] = {
    0, 1, 1, 1, 1, 0, 0, 0,
    1, 0, 0, 0, 0, 1, 1, 1,
    1, 1, 1, 0, 0, 0, 0, 1,
    0, 0, 0, 1, 1, 1, 1, 0,
    0, 1, 1, 1, 1, 0, 0, 0,
    0, 1, 1, 1, 1, 0, 0, 0,
};

struct sky_boxelements_t {
    int element3i[6 * 2 * 3];
    unsigned short element3s[6 * 2 * 3];
};

// Splits each face's quad into triangles 0, 1, 2 and 0, 2, 3, offset by four vertices a face: face
// 2 gets 8, 9, 10 and 8, 10, 11. The 32-bit and 16-bit lists hold the same indices.
constexpr sky_boxelements_t R_SkyBox_Elements()
{
    sky_boxelements_t e = {};
    for (int k = 0; k < 6; ++k) {
        const int corners[6] = {0, 1, 2, 0, 2, 3};
        for (int i = 0; i < 6; ++i) {
            e.element3i[k * 6 + i] = 4 * k + corners[i];
            e.element3s[k * 6 + i] = static_cast<unsigned short>(4 * k + corners[i]);
        }
    }
    return e;
}
constexpr sky_boxelements_t skybox_elements = R_SkyBox_Elements();

constexpr std::uint32_t SKY_MATERIALFLAGS =
    MATERIALFLAG_SKY | MATERIALFLAG_FULLBRIGHT | MATERIALFLAG_NODEPTHTEST | MATERIALFLAG_TWOSIDED;

// Poles at j = 0 and 32, the horizon at j = 16; z squashed to a third, so the
// layers' coordinates (x, y) x 3 / |(x, y, 3z)| come out as (x, y) x 3/16.
void R_SkySphere_Build()
{
    sky_sphere_t &s = sky_sphere;
    const float step = 1.0f / SKYSPHERE_GRID;
    for (int i = 0; i <= SKYSPHERE_GRID; ++i) {
        const float a = float(i) * step * 2 * float(M_PI);
        const double ca = std::cos(double(a)), sa = -std::sin(double(a));
        for (int j = 0; j <= SKYSPHERE_GRID; ++j) {
            // b runs from a quarter turn to three quarters, so j = 0 is the bottom pole (z =
            // -5.33), j = 16 the horizon (z = 0) and j = 32 the top pole (z = 5.33).
            const float b = (float(j) * step + 0.5f) * float(M_PI);
            const double cb = std::cos(double(b));
            float *v = s.vertex3f + (i * (SKYSPHERE_GRID + 1) + j) * 3;
            v[0] = float(16 * cb * ca);
            v[1] = float(16 * cb * sa);
            v[2] = float(-5.333333492279053 * std::sin(double(b)));
            const double x = v[0], y = v[1], z = v[2];
            // 3z restores the unsquashed height, so the root is 16 across the whole sphere and
            // never zero. At the horizon the coordinates reach 16 x 3/16 = 3.
            const double scale = 3 / std::sqrt(x * x + y * y + 9 * z * z);
            float *t = s.texcoord2f + (i * (SKYSPHERE_GRID + 1) + j) * 2;
            t[0] = float(x * scale);
            t[1] = float(y * scale);
        }
    }
    unsigned short *e = s.element3s;
    for (int i = 0; i < SKYSPHERE_GRID; ++i)
        for (int j = 0; j < SKYSPHERE_GRID; ++j) {
            // Neighbours in j are one index apart, neighbours in i 33 apart: the first cell gives
            // 0, 1, 33 and 1, 34, 33.
            const int v = i * (SKYSPHERE_GRID + 1) + j, below = v + SKYSPHERE_GRID + 1;
            for (int index : {v, v + 1, below, v + 1, below + 1, below})
                *e++ = static_cast<unsigned short>(index);
        }
    for (int i = 0; i < SKYSPHERE_TRIANGLES * 3; ++i)
        s.element3i[i] = s.element3s[i];
    s.built = true;
}

void R_Sky_ActivateArrays(const mat4_t &matrix, const mat4_t &inverse, int numvertices, const float *vertex3f,
                          const float *texcoord2f, int numtriangles, const int *element3i,
                          const unsigned short *element3s)
{
    R_SurfState_ActivateCustomEntity(&matrix, &inverse, 0, 0, 1, 1, 1, 1, numvertices, vertex3f, texcoord2f, nullptr,
                                     nullptr, nullptr, nullptr, numtriangles, element3i, element3s, false, false);
}

// Each layer slides by the same amount in s and t: speed / 16 image widths a second.
mat4_t R_SkySphere_LayerMatrix(float speed)
{
    const float v = float(speed * r_refdef.scene.time * 8 / 128);
    // The whole part is dropped because the layers repeat; it also keeps the offset small as time
    // grows. Speed 1 at 40 seconds gives v = 2.5 and f = 0.5. floor brings a negative speed into
    // the same range: -0.25 becomes 0.75.
    const float f = v - std::floor(v);
    mat4_t m;
    Mat4_CreateTranslate(&m, f, f, 0);
    return m;
}

// Draws the solid layer first, then blends the see-through one over it from the same arrays. The
// world model is used without a test because R_Sky_BeginFrame sets sphere only when there is one
// with a solid layer.
void R_SkySphere_Draw(const mat4_t &matrix, const mat4_t &inverse)
{
    if (!sky_sphere.built)
        R_SkySphere_Build();
    const sky_sphere_t &s = sky_sphere;
    R_Sky_ActivateArrays(matrix, inverse, SKYSPHERE_VERTICES, s.vertex3f, s.texcoord2f, SKYSPHERE_TRIANGLES,
                         s.element3i, s.element3s);
    const model_t *world = r_refdef.scene.world_model;
    const mat4_t solid = R_SkySphere_LayerMatrix(r_skyscroll1.value);
    R_DrawCallerSurface(world->brush.solidskyskinframe, &solid, SKY_MATERIALFLAGS, 0, SKYSPHERE_VERTICES, 0,
                        SKYSPHERE_TRIANGLES, false, false);
    if (!world->brush.alphaskyskinframe)
        return;
    const mat4_t alpha = R_SkySphere_LayerMatrix(r_skyscroll2.value);
    R_DrawCallerSurface(world->brush.alphaskyskinframe, &alpha, SKY_MATERIALFLAGS | MATERIALFLAG_ALPHA | MATERIALFLAG_BLENDED,
                        0, SKYSPHERE_VERTICES, 0, SKYSPHERE_TRIANGLES, false, false);
}

// A slot's number selects its part of the shared arrays: slot 3 draws vertices 12 to 15 and
// triangles 6 and 7. Slots without a face are skipped.
void R_SkyBox_Draw(const mat4_t &matrix, const mat4_t &inverse)
{
    R_Sky_ActivateArrays(matrix, inverse, 24, skybox_vertex3f, skybox_texcoord2f, 12, skybox_elements.element3i,
                         skybox_elements.element3s);
    mat4_t identity;
    Mat4_SetIdentity(&identity);
    for (int slot = 0; slot < R_SKYBOX_FACES; ++slot)
        if (r_skyboxfaces[slot])
            R_DrawCallerSurface(r_skyboxfaces[slot], &identity, SKY_MATERIALFLAGS, 4 * slot, 4, 2 * slot, 2, false,
                                false);
}

} // namespace

void R_Sky_BeginFrame()
{
    // Clearing also empties the scissor, so the scene's rectangle grows from its own sky surfaces
    // and not from those of the scene before.
    r_sky_state = {};
    if (!r_sky.integer)
        return;
    for (const skin_frame_t *face : r_skyboxfaces)
        r_sky_state.box |= face != nullptr;
    const model_t *world = r_refdef.scene.world_model;
    // One loaded face is enough for the box to replace the classic layers.
    if (!r_sky_state.box)
        r_sky_state.sphere = world && world->brush.solidskyskinframe;
    // Follows r_sky alone. With neither box nor layers it is still 1, and R_Sky_Draw then draws no
    // shape.
    r_sky_state.active = 1;
}

void R_Sky_Draw()
{
    const render_view_t &view = r_refdef.view;
    // The unit box and sphere reach half the far clip around the eye.
    const float scale = float(r_refdef.far_clip * (1.0 / 32));
    // With a far clip of 8192 the scale is 256, so a face lies 16 x 256 = 4096 units away. A box
    // corner is about 1.73 times as far, roughly 7094, still inside the far clip. The angles stay
    // 0, so the sky keeps its direction while the view turns.
    mat4_t matrix, inverse;
    Mat4_CreateFromOriginAnglesScale(&matrix, view.eye[0], view.eye[1], view.eye[2], 0, 0, 0, scale);
    Mat4_InvertSimple(&inverse, &matrix);
    const int *scissor = r_sky_state.scissor;
    if (r_sky_scissor.integer) {
        // An empty rectangle means no sky surface widened it this scene, so there is nothing to
        // show the sky through.
        if (!scissor[2] || !scissor[3])
            return;
        GL_Scissor(scissor[0], scissor[1], scissor[2], scissor[3]);
        GL_ScissorTest(1);
    }
    if (r_sky_state.sphere)
        R_SkySphere_Draw(matrix, inverse);
    else if (r_sky_state.box)
        R_SkyBox_Draw(matrix, inverse);
    // Puts the rectangle back to the whole window, or later drawing would stay clipped to the
    // sky's part of it.
    GL_Scissor(0, 0, vid.width, vid.height);
}
