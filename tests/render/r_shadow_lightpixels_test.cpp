// The light pass's pixels on Mesa: the finely cut floor and the box under
// one light, read back on paths 0, 1 and 2. Each light mode's floor against
// the test's own evaluation of its rule; the stencil shadow against the
// test's projection of the box; the shadow-mapped image against the stencil one.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/cvar.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_raster.h"
#include "render/r_batch.h"
#include "render/r_main_cvars.h"
#include "render/r_shader_generic.h"
#include "render/r_shadow_cvars.h"
#include "render/r_shadow_lightmode.h"
#include "light_scene_fixture.h"

namespace {

constexpr int pixel_size = 128;

// a(x) and the textures and table built from it, as the light modes read them.
struct attenuation_t {
    double linearscale = 2, dividebias = 1;

    double At(double x) const
    {
        if (!(x < 1))
            return 0;
        return std::clamp((1 - x) * linearscale / (dividebias + x * x), 0.0, 1.0);
    }
    // A texel's byte over 255.
    double Texel(double x) const { return std::min(255, int(At(x) * 256)) / 255.0; }
    static double TexelCoordinate(int i, int size) { return ((i + 0.5) / (size / 2) - 1) * (16.0 / 15); }
    // Linear filtering with clamped edges of size texels along one axis.
    static void Taps(double u, int size, int index[2], double weight[2])
    {
        const double x = u * size - 0.5, f = x - std::floor(x);
        const int i = int(std::floor(x));
        index[0] = std::clamp(i, 0, size - 1);
        index[1] = std::clamp(i + 1, 0, size - 1);
        weight[0] = 1 - f;
        weight[1] = f;
    }
    double Sample1D(double u) const
    {
        int i[2];
        double w[2];
        Taps(u, 32, i, w);
        double sum = 0;
        for (int a = 0; a < 2; ++a)
            sum += w[a] * Texel((i[a] + 0.5) / 32 * (16.0 / 15));
        return sum;
    }
    double Sample2D(double u, double v) const
    {
        int i[2], j[2];
        double wi[2], wj[2];
        Taps(u, 64, i, wi);
        Taps(v, 64, j, wj);
        double sum = 0;
        for (int a = 0; a < 2; ++a)
            for (int b = 0; b < 2; ++b)
                sum += wi[a] * wj[b] * Texel(std::hypot(TexelCoordinate(i[a], 64), TexelCoordinate(j[b], 64)));
        return sum;
    }
    double Sample3D(double u, double v, double w) const
    {
        int i[2], j[2], k[2];
        double wi[2], wj[2], wk[2];
        Taps(u, 32, i, wi);
        Taps(v, 32, j, wj);
        Taps(w, 32, k, wk);
        double sum = 0;
        for (int a = 0; a < 2; ++a)
            for (int b = 0; b < 2; ++b)
                for (int c = 0; c < 2; ++c) {
                    const double x = TexelCoordinate(i[a], 32), y = TexelCoordinate(j[b], 32),
                                 z = TexelCoordinate(k[c], 32);
                    sum += wi[a] * wj[b] * wk[c] * Texel(std::sqrt(x * x + y * y + z * z));
                }
        return sum;
    }
    // The vertex lighting table, unscaled floats.
    double Table(int i) const { return i >= 256 ? 0 : float(At((i + 0.5) / 256 * (16.0 / 15))); }
};

class LightPixels : public LightSceneTest, public testing::WithParamInterface<int> {
protected:
    LightPixels() : LightSceneTest(pixel_size, pixel_size) { renderpath = GetParam(); }

    // The opaque scene's depth (black), then the shadow maps when asked,
    // then the light pass.
    std::vector<std::uint8_t> Render(bool shadowmaps = false)
    {
        View(eye, 90, 0);
        R_View_BuildFrustum(nullptr);
        r_refdef.view.cull_mirrored = GL_BACK;
        r_refdef.view.cull_normal = GL_FRONT;
        LightScene_DrawDepth({&world, &box});
        if (shadowmaps) {
            SyncLists();
            R_Shadow_RenderAllShadowMaps();
        }
        DrawLights();
        return ReadPixelsBGRA();
    }
    // The floor's N.L at a point: the light straight above at height 96.
    static double Facing(const float p[3])
    {
        const double d[3] = {light_origin[0] - p[0], light_origin[1] - p[1], light_origin[2] - p[2]};
        return std::max(0.0, d[2] / std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
    }
    // Every floor point within radius pixels of the pixel's centre.
    void ForNeighbourhood(int px, int py, float radius, const std::function<void(const float *)> &each) const
    {
        for (int j = -4; j <= 4; ++j)
            for (int i = -4; i <= 4; ++i) {
                float p[3];
                FloorPoint(px + radius * float(i) / 4, py + radius * float(j) / 4, p);
                each(p);
            }
    }
    // The box hides the floor here from the eye, within 2 pixels.
    bool Hidden(int px, int py) const
    {
        bool hidden = false;
        ForNeighbourhood(px, py, 2, [&](const float *p) { hidden = hidden || SegmentHitsBox(eye, p, 0); });
        return hidden;
    }
    // How many of the neighbourhood's points the box shadows: 81 deep inside,
    // 0 well outside.
    int Shadowed(int px, int py, float radius) const
    {
        int count = 0;
        ForNeighbourhood(px, py, radius, [&](const float *p) { count += SegmentHitsBox(light_origin, p, 0); });
        return count;
    }
    // The floor against an expected colour per point (0..1, R G B), within
    // tolerance (of 255), over the pixels the box does not hide.
    void ExpectFloor(const std::vector<std::uint8_t> &frame, int tolerance,
                     const std::function<std::array<double, 3>(const float *)> &expected)
    {
        int worst = 0, lit = 0;
        std::string where;
        for (int y = 0; y < contextheight; ++y)
            for (int x = 0; x < contextwidth; ++x) {
                if (Hidden(x, y))
                    continue;
                float p[3];
                FloorPoint(float(x), float(y), p);
                const std::array<double, 3> e = expected(p);
                const std::array<int, 4> bgra = Pixel(frame, x, y);
                lit += bgra[2] > 16;
                for (int c = 0; c < 3; ++c) {
                    const int want = int(std::lround(std::min(1.0, e[std::size_t(c)]) * 255));
                    const int got = bgra[std::size_t(2 - c)];
                    if (std::abs(got - want) > worst) {
                        worst = std::abs(got - want);
                        where = "channel " + std::to_string(c) + " at " + std::to_string(x) + " " +
                                std::to_string(y) + ": " + std::to_string(got) + " against " + std::to_string(want);
                    }
                }
            }
        EXPECT_LE(worst, tolerance) << where;
        EXPECT_GT(lit, contextwidth * contextheight / 8);   // the light reaches a good part of the floor
    }
    // Light space of a world point.
    std::array<double, 3> LightSpace(const float p[3]) const
    {
        const float(*m)[4] = light.matrix_worldtolight.m;
        std::array<double, 3> v{};
        for (int k = 0; k < 3; ++k)
            v[std::size_t(k)] = m[k][0] * p[0] + m[k][1] * p[1] + m[k][2] * p[2] + m[k][3];
        return v;
    }
    static double Length(const std::array<double, 3> &v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }
    std::array<double, 3> Coloured(double a) const
    {
        return {a * light_colour[0], a * light_colour[1], a * light_colour[2]};
    }
    // The shader mode: a(x) through the 1D texture at the light-space
    // distance, times N.L, times the light's colour.
    std::array<double, 3> ShaderRule(const float p[3]) const
    {
        return Coloured(atten.Sample1D(Length(LightSpace(p))) * Facing(p));
    }
    // A floor vertex's colour in a vertex mode: N.L times the mode's
    // per-vertex attenuation.
    std::array<double, 3> VertexColour(int mode, const float q[3]) const
    {
        const std::array<double, 3> v = LightSpace(q);
        double t = 1;
        if (mode == LIGHTRENDERMODE_VERTEX_ATTEN2D) {
            const double z = std::fabs(v[2]);
            t = z < 1 ? atten.Table(int(z * 256)) : 0;
        } else if (mode == LIGHTRENDERMODE_VERTEX) {
            const double r = Length(v);
            t = r < 1 && atten.Table(int(r * 256)) != 0 ? (1 - r) * atten.linearscale / (r * r + atten.dividebias) : 0;
        }
        return Coloured(t * Facing(q));
    }
    // What the mode's attenuation units multiply a fragment by. Their texels
    // carry the intensity in alpha too, and the units modulate alpha, so the
    // light's source-alpha blend applies it once more.
    double TextureFactor(int mode, const float p[3]) const
    {
        const std::array<double, 3> v = LightSpace(p);
        const double u = 0.5 * v[0] + 0.5, w = 0.5 * v[1] + 0.5, z = 0.5 * v[2] + 0.5;
        double a = 1;
        switch (mode) {
        case LIGHTRENDERMODE_VERTEX_ATTEN2D: a = atten.Sample2D(u, w); break;
        case LIGHTRENDERMODE_VERTEX_ATTEN2D1D: a = atten.Sample2D(u, w) * atten.Sample2D(z, 0.5); break;
        case LIGHTRENDERMODE_VERTEX_ATTEN3D: a = atten.Sample3D(u, w, z); break;
        default: break;
        }
        return a * a;
    }
    // A vertex mode at a floor point: the colours of the corners of its
    // triangle, each pass clamped, skipped when dark, interpolated, times the
    // attenuation units; the passes added.
    std::array<double, 3> VertexRule(int mode, const float p[3]) const
    {
        const float step = 2 * floor_half / floor_cells;
        const float gx = (p[0] + floor_half) / step, gy = (p[1] + floor_half) / step;
        const int i = int(std::floor(gx)), j = int(std::floor(gy));
        const float fx = gx - float(i), fy = gy - float(j);
        const auto corner = [&](int ci, int cj) {
            const float q[3] = {-floor_half + step * float(ci), -floor_half + step * float(cj), 0};
            return VertexColour(mode, q);
        };
        // The cell's diagonal runs from (i, j) to (i + 1, j + 1).
        std::array<std::array<double, 3>, 3> c;
        double w[3];
        if (fx >= fy) {
            c = {corner(i, j), corner(i + 1, j), corner(i + 1, j + 1)};
            w[0] = 1 - fx;
            w[1] = fx - fy;
            w[2] = fy;
        } else {
            c = {corner(i, j), corner(i, j + 1), corner(i + 1, j + 1)};
            w[0] = 1 - fy;
            w[1] = fy - fx;
            w[2] = fx;
        }
        const double factor = TextureFactor(mode, p);
        std::array<double, 3> sum{};
        for (int pass = 0; pass < 4; ++pass) {
            double weight = 0;
            for (const auto &colour : c)
                weight += colour[0] * colour[0] + colour[1] * colour[1] + colour[2] * colour[2];
            if (weight >= 0.01)
                for (int k = 0; k < 3; ++k)
                    for (int n = 0; n < 3; ++n)
                        sum[std::size_t(n)] += w[k] * std::clamp(c[std::size_t(k)][std::size_t(n)], 0.0, 1.0) * factor;
            for (auto &colour : c) {
                const bool over = colour[0] > 1 || colour[1] > 1 || colour[2] > 1;
                for (double &x : colour)
                    x = over ? std::max(x - 1, 0.0) : 0;
            }
        }
        return sum;
    }
    attenuation_t atten;
};

INSTANTIATE_TEST_SUITE_P(Paths, LightPixels, testing::Values(RP_GL11, RP_GL13, RP_GL20));

// Unshadowed, each light mode of the path lights the floor by its own rule:
// the shader per pixel, the vertex modes per vertex or per attenuation texel.
TEST_P(LightPixels, EachModeLightsTheFloorByItsRule)
{
    light.castshadows = 0;
    struct mode_t {
        int textureunits, texture3d, mode;
    };
    std::vector<mode_t> modes;
    if (GetParam() == RP_GL20)
        modes = {{8, 0, LIGHTRENDERMODE_SHADER}};
    else if (GetParam() == RP_GL13)
        modes = {{1, 0, LIGHTRENDERMODE_VERTEX},
                 {2, 0, LIGHTRENDERMODE_VERTEX_ATTEN2D},
                 {3, 0, LIGHTRENDERMODE_VERTEX_ATTEN2D1D},
                 {2, 1, LIGHTRENDERMODE_VERTEX_ATTEN3D}};
    else
        modes = {{8, 1, LIGHTRENDERMODE_VERTEX_ATTEN3D}};
    for (const mode_t &m : modes) {
        SCOPED_TRACE(m.mode);
        Cvar_SetValueQuick(&r_textureunits, float(m.textureunits));
        Cvar_SetValueQuick(&r_shadow_texture3d, float(m.texture3d));
        const std::vector<std::uint8_t> frame = Render();
        ASSERT_EQ(r_shadow.lightingrendermode, m.mode);
        if (m.mode == LIGHTRENDERMODE_SHADER)
            ExpectFloor(frame, 4, [&](const float *p) { return ShaderRule(p); });
        else
            ExpectFloor(frame, 8, [&](const float *p) { return VertexRule(m.mode, p); });
    }
}


// Pixels the test's projection of the box puts more than 2 pixels inside the
// shadow, and more than 2 outside it, over the floor the box does not hide.
struct shadowsplit_t {
    std::vector<int> inside, outside;
};

class LightPixelsShadows : public LightPixels {
protected:
    shadowsplit_t Split() const
    {
        shadowsplit_t split;
        for (int y = 0; y < contextheight; ++y)
            for (int x = 0; x < contextwidth; ++x) {
                const int shadowed = Shadowed(x, y, 2);
                if (!Hidden(x, y) && (shadowed == 0 || shadowed == 81))
                    (shadowed ? split.inside : split.outside).push_back(y * contextwidth + x);
            }
        return split;
    }
    static int Largest(const std::vector<std::uint8_t> &frame, int index)
    {
        const std::size_t i = std::size_t(index) * 4;
        return std::max({frame[i], frame[i + 1], frame[i + 2]});
    }
    // Inside pixels read unlit, outside ones as the unshadowed light left them.
    void ExpectShadow(const std::vector<std::uint8_t> &frame, const std::vector<std::uint8_t> &unshadowed,
                      const shadowsplit_t &split)
    {
        int lit = 0, dark = 0;
        for (int index : split.inside) {
            lit += Largest(frame, index) > 1;
            dark += Largest(unshadowed, index) > 16;
        }
        EXPECT_EQ(lit, 0) << "of " << split.inside.size() << " pixels inside the shadow";
        EXPECT_GT(dark, 200);               // where the light would reach, unshadowed
        int differ = 0;
        for (int index : split.outside)
            for (int c = 0; c < 3; ++c)
                differ += std::abs(frame[std::size_t(index) * 4 + std::size_t(c)] -
                                   unshadowed[std::size_t(index) * 4 + std::size_t(c)]) > 1;
        EXPECT_EQ(differ, 0) << "of " << split.outside.size() << " pixels outside the shadow";
    }
};

INSTANTIATE_TEST_SUITE_P(Paths, LightPixelsShadows, testing::Values(RP_GL11, RP_GL13, RP_GL20));

// The three stencil techniques give one image, which is the box's shadow as
// the test projects it; a mode without a stencil buffer draws unshadowed.
TEST_P(LightPixelsShadows, StencilVolumesShadowWhatTheBoxHides)
{
    light.castshadows = 0;
    const std::vector<std::uint8_t> unshadowed = Render();
    const shadowsplit_t split = Split();
    light.castshadows = 1;
    const struct {
        int separate, twoside, mode;
    } techniques[] = {
        {0, 0, LIGHTRENDERMODE_ZFAIL_STENCIL},
        {1, 0, LIGHTRENDERMODE_ZFAIL_SEPARATESTENCIL},
        {0, 1, LIGHTRENDERMODE_ZFAIL_TWOSIDEDSTENCIL},
    };
    std::vector<std::uint8_t> first;
    for (const auto &t : techniques) {
        SCOPED_TRACE(t.mode);
        Cvar_SetValueQuick(&gl_ext_separatestencil, float(t.separate));
        Cvar_SetValueQuick(&gl_ext_stenciltwoside, float(t.twoside));
        const std::vector<std::uint8_t> frame = Render();
        ASSERT_EQ(r_shadow.zfail_rendermode, t.mode);
        EXPECT_GT(r_refdef.counters[R_COUNTER_LIGHTS_SHADOWTRIANGLES], 0);
        if (first.empty()) {
            first = frame;
            ExpectShadow(frame, unshadowed, split);
        } else {
            EXPECT_EQ(GLFrame_Compare(first, frame, contextwidth, 0), "");
        }
    }
    vid.bitsperpixel = 16;
    EXPECT_EQ(GLFrame_Compare(unshadowed, Render(), contextwidth, 0), "");
    EXPECT_EQ(r_refdef.counters[R_COUNTER_LIGHTS_SHADOWTRIANGLES], 0);
}


using LightPixelsShadowMaps = LightPixelsShadows;

INSTANTIATE_TEST_SUITE_P(Paths, LightPixelsShadowMaps, testing::Values(RP_GL20));

// The atlas shadows what the stencil volumes shadow, for every filter and
// with and without the side lookup cube; only the outline may differ.
TEST_P(LightPixelsShadowMaps, TheAtlasShadowsAsTheVolumesDo)
{
    light.castshadows = 0;
    const std::vector<std::uint8_t> unshadowed = Render();
    light.castshadows = 1;
    const std::vector<std::uint8_t> stencil = Render();
    const shadowsplit_t split = Split();
    ExpectShadow(stencil, unshadowed, split);
    Cvar_SetValueQuick(&r_shadow_shadowmapping, 1);
    for (int depthtextures : {1, 0})
    for (int vsdct : {0, 1})
        for (int quality = 0; quality <= 4; ++quality) {
            SCOPED_TRACE(testing::Message() << "depth textures " << depthtextures << ", vsdct " << vsdct
                                            << ", filter quality " << quality);
            Cvar_SetValueQuick(&r_usedepthtextures, float(depthtextures));
            Cvar_SetValueQuick(&r_shadow_shadowmapping_vsdct, float(vsdct));
            Cvar_SetValueQuick(&r_shadow_shadowmapping_filterquality, float(quality));
            R_Shadow_SelectShadowMode();
            ASSERT_EQ(r_shadow.shadowmode, 1);
            ASSERT_EQ(r_shadow.vsdct, vsdct);
            light.castshadows = 1;
            light.shadowmapatlassidesize = std::min(256, r_shadow.maxsidesize);
            light.shadowmapatlasposition[0] = light.shadowmapatlasposition[1] = 0;
            const std::vector<std::uint8_t> frame = Render(true);
            ASSERT_EQ(light.castshadows, 1);
            int differ = 0, worst = 0;
            for (const std::vector<int> *part : {&split.inside, &split.outside})
                for (int index : *part)
                    for (std::size_t c = 0; c < 3; ++c) {
                        const std::size_t i = std::size_t(index) * 4 + c;
                        const int d = std::abs(frame[i] - stencil[i]);
                        differ += d > 1;
                        worst = std::max(worst, d);
                    }
            EXPECT_EQ(differ, 0) << "largest difference " << worst;
        }
    Cvar_SetQuick(&r_usedepthtextures, r_usedepthtextures.defstring);
}

}  // namespace
