// The attenuation of real-time lights: the function's clamps, the table of
// the vertex modes, the three textures read back from the device against a
// double-precision evaluation, their rebuild when the variables change, and
// the matrices into attenuation texture space.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "core/cvar.h"
#include "core/matrixlib.h"
#include "fixtures/gl_context.h"
#include "gfx/gl_entry.h"
#include "gfx/gl_textures.h"
#include "gfx/palette.h"
#include "render/r_shadow.h"
#include "render/r_shadow_attenuation.h"
#include "render/r_shadow_cvars.h"
#include "render/r_skinframe.h"
#include "shadow_module_gl_fixture.h"

namespace {

// a(x) as written: (1 - x) L / (D + x^2) below the radius, clamped to 0..1.
double ExpectedAttenuation(double x, double l, double d)
{
    // The radius test comes before the formula because past the radius 1 - x is negative, and a
    // negative scale would turn it back into light: x 1.5, L -1, D 1 would give 0.5 / 3.25, about
    // 0.15.
    if (x >= 1)
        return 0;
    const double a = (1 - x) * l / (d + x * x);
    return a < 0 ? 0 : a > 1 ? 1 : a;
}

std::uint8_t ExpectedTexel(double x, double l, double d)
{
    const int v = int(ExpectedAttenuation(x, l, d) * 256);
    return std::uint8_t(v > 255 ? 255 : v);
}

TEST(ShadowAttenuation, FunctionClampsToTheUnitRangeAndEndsAtTheRadius)
{
    // A NaN distance or bias has to come out as zero light. EXPECT_DOUBLE_EQ fails when either
    // side is NaN, so a NaN that slips through the clamps cannot pass unnoticed.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The centre of the first of 32 texels, stretched by 16/15: about 0.0167. The function gives
    // 1.97 there, so this row exercises the upper clamp.
    const double first = 0.5 / 32 * 16 / 15;
    const struct {
        double x, l, d, a;
        // Kept apart from a because truncation loses small light: at x 0.999 the function is about
        // 0.001, which times 256 is 0.256 and so a texel of 0.
        int texel;
    } cases[] = {
        {first, 2, 1, 1, 255},             // about 1.97 near the centre
        {0.5, 2, 1, 0.8, 204},
        {0.5, 0.25, 1, 0.1, 25},
        {0.999, 2, 1, 0.001 * 2 / (1 + 0.999 * 0.999), 0},
        {1, 2, 1, 0, 0},
        {1.5, 2, 1, 0, 0},
        {0.5, -1, 1, 0, 0},                // a negative scale gives no light
        {0, 1, 0, 1, 255},                 // 1 / 0 at the centre saturates
        {nan, 2, 1, 0, 0},
        {0.5, 2, nan, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << " " << c.l << " " << c.d);
        EXPECT_DOUBLE_EQ(R_Shadow_Attenuation(c.x, c.l, c.d), c.a);
        EXPECT_EQ(R_Shadow_AttenuationTexel(c.x, c.l, c.d), c.texel);
    }
}

TEST(ShadowAttenuation, TableHoldsTheFunctionPerStepAndEndsInZero)
{
    // The test overwrites the renderer's global state, the pool pointer included, so the whole
    // struct is copied here and put back at the end.
    const r_shadow_state_t saved = r_shadow;
    r_shadow.texturepool = nullptr;        // no device: the table alone
    // These settings are exact in binary, so the float fields and the reference's doubles hold the
    // same numbers and the table can be compared for equality after rounding to float.
    for (const auto &[l, d] : {std::pair{2.0f, 1.0f}, std::pair{0.75f, 0.125f}}) {
        r_shadow.attenuation_linearscale = l;
        r_shadow.attenuation_dividebias = d;
        R_Shadow_MakeAttenuation(true);
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ(r_shadow.attenuation_table[i], float(ExpectedAttenuation((i + 0.5) / 256 * 16 / 15, l, d)))
                << i;
        EXPECT_EQ(r_shadow.attenuation_table[256], 0);
        // Step 240 samples 240.5 / 256 x 16/15, about 1.002, while step 239 samples about 0.998.
        // The radius therefore falls between the two, and the remaining entries are zero.
        EXPECT_EQ(r_shadow.attenuation_table[240], 0);    // past the radius already
        EXPECT_GT(r_shadow.attenuation_table[239], 0);
        EXPECT_EQ(r_shadow.attenuation1d_texture, nullptr);
    }
    r_shadow = saved;
}

// The texels of a texture of the given size whose coordinates run
// ((i + 0.5) / divisor - offset) x 16/15 on each axis of size above 1.
std::vector<std::uint8_t> ExpectedTexture(int width, int height, int depth, double divisor, double offset, double l,
                                          double d)
{
    // The 16/15 stretch puts the radius inside the texture's edge. With divisor 32 and offset 1,
    // texel 0 of 64 lies at -1.05 and texel 63 at 1.05, so the border is beyond the light.
    const auto coordinate = [&](int i) { return ((i + 0.5) / divisor - offset) * (16.0 / 15.0); };
    std::vector<std::uint8_t> out;
    for (int z = 0; z < depth; ++z)
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                // An axis of size 1 has no extent and must add nothing to the distance; running it
                // through the coordinate would shift the whole image away from the centre.
                const double dx = coordinate(x), dy = height > 1 ? coordinate(y) : 0,
                             dz = depth > 1 ? coordinate(z) : 0;
                // The four channels hold the same byte, so the comparison does not depend on the
                // channel order asked for in the readback. x runs fastest, then y, then z, as
                // glGetTexImage writes texels.
                out.insert(out.end(), 4, ExpectedTexel(std::sqrt(dx * dx + dy * dy + dz * dz), l, d));
            }
    return out;
}

// Reads back level 0 as BGRA bytes. glGetTexImage writes the whole level whatever the vector's
// size, so bytes must cover width x height x depth x 4.
std::vector<std::uint8_t> ReadTexture(const rtexture_t *t, int bytes)
{
    // A filler that is neither 0 nor 255, so texels the device did not write do not pass for empty
    // or full light.
    std::vector<std::uint8_t> out(std::size_t(bytes), 0xcd);
    gl_entry.glBindTexture(t->target, t->texnum);
    gl_entry.glGetTexImage(t->target, 0, GL_BGRA, GL_UNSIGNED_BYTE, out.data());
    gl_entry.glBindTexture(t->target, 0);
    return out;
}

// The names the device was asked to delete while it was installed.
std::vector<GLuint> deleted_textures;
// Has to be set before RecordDeleteTextures is installed, since the recorder forwards through it.
decltype(gl_entry.glDeleteTextures) real_delete_textures = nullptr;
// Notes the names and then really deletes them, so the device's state stays what the renderer
// expects. Names add up over calls until the test clears the list.
void APIENTRY RecordDeleteTextures(GLsizei n, const GLuint *names)
{
    deleted_textures.insert(deleted_textures.end(), names, names + n);
    real_delete_textures(n, names);
}

class ShadowAttenuationGL : public ShadowModuleGL {
protected:
    // Each texture against its evaluation for the variables in force.
    void ExpectTexturesMatch(bool with3d)
    {
        // Taken from the variables and not from the copies in r_shadow, so textures left over from
        // earlier settings fail the comparison.
        const double l = r_shadow_lightattenuationlinearscale.value, d = r_shadow_lightattenuationdividebias.value;
        const struct {
            const char *name;
            const rtexture_t *texture;
            int width, height, depth;
            // The 1D texture runs from the centre outwards, so its divisor is its full size and
            // its offset 0. The other two are centred: the divisor is half the size and the offset
            // 1 moves the range to -1..1.
            double divisor, offset;
        } textures[] = {
            {"attenuation1d", r_shadow.attenuation1d_texture, 32, 1, 1, 32, 0},
            {"attenuation2d", r_shadow.attenuation2d_texture, 64, 64, 1, 32, 1},
            {"attenuation3d", r_shadow.attenuation3d_texture, 32, 32, 32, 16, 1},
        };
        for (const auto &t : textures) {
            SCOPED_TRACE(t.name);
            // Depth above 1 singles out the 3D texture, which must be absent, not merely unused.
            if (!with3d && t.depth > 1) {
                EXPECT_EQ(t.texture, nullptr);
                continue;
            }
            // A fatal assertion leaves this helper but not the test that called it.
            ASSERT_NE(t.texture, nullptr);
            EXPECT_STREQ(t.texture->identifier, t.name);
            // Of the four bits in the mask, 0x80, 0x20 and 0x01 must be set and 0x02 clear; other
            // flags are not looked at.
            EXPECT_EQ(R_TextureFlags(t.texture) & 0xa3, 0xa1u);
            const std::vector<std::uint8_t> expected =
                ExpectedTexture(t.width, t.height, t.depth, t.divisor, t.offset, l, d);
            EXPECT_EQ(ReadTexture(t.texture, int(expected.size())), expected);
        }
    }
};

TEST_F(ShadowAttenuationGL, TexturesReadBackAsTheFunctionPerTexel)
{
    for (const auto &[l, d] : {std::pair{"2", "1"}, std::pair{"0.5", "0.3"}}) {
        SCOPED_TRACE(l);
        Cvar_SetQuick(&r_shadow_lightattenuationlinearscale, l);
        Cvar_SetQuick(&r_shadow_lightattenuationdividebias, d);
        Start(RP_GL13);
        ExpectTexturesMatch(true);
        // Shutting down between settings makes the next Start build its textures afresh.
        R_Modules_Shutdown();
    }
    // The defaults: the texel nearest the centre is full, the outer ring of the 2D texture empty.
    Cvar_SetQuick(&r_shadow_lightattenuationlinearscale, "2");
    Cvar_SetQuick(&r_shadow_lightattenuationdividebias, "1");
    Start(RP_GL20);
    const std::vector<std::uint8_t> one = ReadTexture(r_shadow.attenuation1d_texture, 32 * 4);
    EXPECT_EQ(one[0], 255);
    EXPECT_EQ(one[31 * 4], 0);
    const std::vector<std::uint8_t> two = ReadTexture(r_shadow.attenuation2d_texture, 64 * 64 * 4);
    // The four indices are the top row, the bottom row, the left column and the right column. Each
    // lies at least 1.05 from the centre on one axis, so its texel is zero whatever the other
    // coordinate.
    for (int i = 0; i < 64; ++i)
        for (int k : {i, 63 * 64 + i, i * 64, i * 64 + 63})
            ASSERT_EQ(two[std::size_t(k) * 4], 0) << k;
}

TEST_F(ShadowAttenuationGL, The3DTextureNeedsTheVariableAndTheDevice)
{
    const struct {
        const char *texture3d;
        bool support, exists;
    } cases[] = {{"1", true, true}, {"0", true, false}, {"1", false, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.texture3d << " " << c.support);
        Cvar_SetQuick(&r_shadow_texture3d, c.texture3d);
        // The steps are spelled out so that the support flag can be overridden after the render
        // path is chosen and before the modules start and build their textures.
        SetRenderPath(RP_GL13);
        vid.support.ext_texture_3d = c.support;
        R_StartModules();
        ExpectTexturesMatch(c.exists);
        R_Modules_Shutdown();
    }
}

TEST_F(ShadowAttenuationGL, ChangedVariablesRebuildAtTheNextPassAndDeleteTheOldNames)
{
    Start(RP_GL13);
    real_delete_textures = gl_entry.glDeleteTextures;
    // Installed after Start, so that what is recorded comes from the rebuilds below.
    gl_entry.glDeleteTextures = RecordDeleteTextures;
    const struct {
        cvar_t *variable;
        const char *value;
        bool rebuilt;
    } steps[] = {
        {&r_shadow_lightattenuationlinearscale, "2", false},   // unchanged
        {&r_shadow_lightattenuationlinearscale, "0.5", true},
        {&r_shadow_lightattenuationdividebias, "0.25", true},
        {&r_shadow_lightattenuationdividebias, "0.25", false},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(testing::Message() << s.variable->name << " " << s.value);
        // The names are taken before the rebuild, which may replace the textures behind these
        // pointers.
        const std::vector<GLuint> old = {r_shadow.attenuation1d_texture->texnum,
                                         r_shadow.attenuation2d_texture->texnum,
                                         r_shadow.attenuation3d_texture->texnum};
        deleted_textures.clear();
        Cvar_SetQuick(s.variable, s.value);
        R_Shadow_RebuildTexturesIfStale();
        // Exactly one deletion per old name rules out both a leaked texture and a double delete;
        // without a change, none may be deleted.
        for (GLuint name : old)
            EXPECT_EQ(std::count(deleted_textures.begin(), deleted_textures.end(), name), s.rebuilt ? 1 : 0)
                << name;
        EXPECT_EQ(r_shadow.attenuation_linearscale, r_shadow_lightattenuationlinearscale.value);
        EXPECT_EQ(r_shadow.attenuation_dividebias, r_shadow_lightattenuationdividebias.value);
        ExpectTexturesMatch(true);
    }
    // A missing 3D texture is made once the variable asks for it.
    Cvar_SetQuick(&r_shadow_texture3d, "0");
    // Built directly with the variable off, to reach a state where the 3D texture is absent while
    // scale and bias are current.
    R_Shadow_BuildTextures();
    ASSERT_EQ(r_shadow.attenuation3d_texture, nullptr);
    // With the variable still off, the missing texture must not be made.
    R_Shadow_RebuildTexturesIfStale();
    EXPECT_EQ(r_shadow.attenuation3d_texture, nullptr);
    Cvar_SetQuick(&r_shadow_texture3d, "1");
    R_Shadow_RebuildTexturesIfStale();
    ExpectTexturesMatch(true);
    gl_entry.glDeleteTextures = real_delete_textures;
}

TEST_F(ShadowAttenuationGL, TheCoronaAndEditorSpritesReadBackAsTheirImages)
{
    // The built-in palette (no game files), put back however the test ends.
    struct paletteguard_t {
        // The copy is made when the guard is constructed, so the guard has to exist before
        // Palette_Build. Its destructor also runs when a fatal assertion returns early.
        palette_tables_t saved = palette_tables;
        ~paletteguard_t() { palette_tables = saved; }
    };
    const auto guard = std::make_unique<paletteguard_t>();
    Palette_Build();
    Start(RP_GL20);
    // The corona from its formula, grey in B, G and R under an opaque alpha.
    ASSERT_NE(r_shadow.lightcorona, nullptr);
    EXPECT_STREQ(r_shadow.lightcorona->name, "lightcorona");
    std::vector<std::uint8_t> corona;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            // 15.5 is the middle of 32 texels and 0.0625 is 1/16, so the image spans about -0.97
            // to 0.97 on both axes.
            const double dx = (x - 15.5) * 0.0625, dy = (y - 15.5) * 0.0625;
            // 0.8333 is 1 / (1 + 0.2), the falloff at distance 1, so subtracting it brings the
            // glow to zero there. Beside the centre 1 / 0.20195 - 0.8333 is 4.118, and x 32 /
            // 0.8333 gives 158.
            const int v = int((1 / (dx * dx + dy * dy + 0.2) - 0.8333333333333334) * 32 / 0.8333333333333334);
            // The corners come out negative, which a plain byte conversion would wrap to a bright
            // value.
            const auto c = std::uint8_t(std::clamp(v, 0, 255));
            corona.insert(corona.end(), {c, c, c, 255});
        }
    EXPECT_EQ(corona[(15 * 32 + 15) * 4], 158);   // brightest beside the centre...
    EXPECT_EQ(corona[0], 0);                       // ...dark in the corners
    EXPECT_EQ(ReadTexture(r_shadow.lightcorona->base_texture, 32 * 32 * 4), corona);

    // Two rows of each sprite: "." clear, "1" to "7" white at n x 255 / 7.
    const struct {
        const char *name;
        const char *rows[2];               // memory rows 5 and 8
    } sprites[] = {
        {"gfx/editlights/cursor", {"....7......7....", "..3..........3.."}},
        {"gfx/editlights/light", {"...1234554321...", "..135777777531.."}},
        {"gfx/editlights/noshadow", {"...1234554321...", "..1352....2531.."}},
        {"gfx/editlights/cubemaplight", {"..277533335772..", "..735775577537.."}},
        {"gfx/editlights/cubemapnoshadowlight", {"..2772....2772..", "..7.27722772.7.."}},
        {"gfx/editlights/selection", {".7............7.", "................"}},
    };
    // The index ties the table to the renderer's array, so the rows above must stay in the order
    // of editorsprites.
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(sprites[i].name);
        const skin_frame_t *frame = r_shadow.editorsprites[i];
        ASSERT_NE(frame, nullptr);
        EXPECT_STREQ(frame->name, sprites[i].name);
        EXPECT_EQ(R_TextureFlags(frame->base_texture) & 0x21, 0x21u);
        const std::vector<std::uint8_t> texels = ReadTexture(frame->base_texture, 16 * 16 * 4);
        for (int row = 0; row < 2; ++row)
            for (int x = 0; x < 16; ++x) {
                const char c = sprites[i].rows[row][x];
                // Rows 5 and 8 count from one, hence the indices 4 and 7.
                const std::uint8_t *t = &texels[(std::size_t(row ? 7 : 4) * 16 + x) * 4];
                SCOPED_TRACE(testing::Message() << "row " << row << " column " << x);
                // Integer division truncates: "4" is 4 x 255 / 7, or 145.
                EXPECT_EQ(t[3], c == '.' ? 0 : (c - '0') * 255 / 7);
                if (c != '.') {
                    // The AND of three bytes is 255 exactly when each of them is 255. The colour
                    // under clear texels is left unchecked.
                    EXPECT_EQ(t[0] & t[1] & t[2], 255);
                }
            }
    }
}

TEST_F(ShadowAttenuationGL, MatricesMapLightSpaceOntoTextureSpace)
{
    Start(RP_GL13);
    const struct {
        // The xyz matrix takes -1..1 to 0..1 on each axis. The z matrix puts the light-space z
        // into the first coordinate and 0.5 into the others: z -0.5 becomes 0.25.
        float in[3], xyz[3], z[3];
    } cases[] = {
        {{-1, -1, -1}, {0, 0, 0}, {0, 0.5f, 0.5f}},
        {{1, 1, 1}, {1, 1, 1}, {1, 0.5f, 0.5f}},
        {{0.5f, 0, -0.5f}, {0.75f, 0.5f, 0.25f}, {0.25f, 0.5f, 0.5f}},
    };
    for (const auto &c : cases) {
        float xyz[3], z[3];
        Mat4_TransformPoint(&r_shadow.attenuation_xyz_matrix, c.in, xyz);
        Mat4_TransformPoint(&r_shadow.attenuation_z_matrix, c.in, z);
        for (int k = 0; k < 3; ++k) {
            // Exact comparison works because the inputs, the halving and the sums are exact in
            // binary.
            EXPECT_EQ(xyz[k], c.xyz[k]) << k;
            EXPECT_EQ(z[k], c.z[k]) << k;
        }
    }
}

} // namespace
