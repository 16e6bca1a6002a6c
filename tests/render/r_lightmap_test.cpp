// Lightmap and deluxemap rebuilds of a room's floor read back from Mesa: the
// style sums, stains, maps without light data, the sRGB fallback, the
// deluxe directions and the counters.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures/texture_module.h"
#include "gfx/image_helpers.h"
#include "models/z1bsp_fixture.h"
#include "render/r_lightmap.h"

namespace {

using bgra_t = std::array<std::uint8_t, 4>;

// Each test edits the light data of one floor surface in a loaded room, rebuilds that surface and
// reads its block of the texture back. The edits go straight into the loaded model, so they last
// until the test ends; a test that loops over cases has to set or restore whatever the next case
// reads.
class LightmapRebuild : public Z1BSPFixture {
protected:
    void SetUp() override
    {
        Z1BSPFixture::SetUp();
        // The tests overwrite style scales and counters in the global scene state; this copy lets
        // TearDown put the scene part back.
        savedscene = r_refdef.scene;
        Cvar_SetValueQuick(&cl_stainmaps, 1);
        for (cvar_t *var : {&vid_sRGB, &vid_sRGB_fallback})
            Cvar_RegisterVariable(var);
        z1map_t map = Z1Map_Room();
        map.lit = map.dlit = true;
        // Giving the floor styles 0 to 3 yields four layers of samples to fill, and makes it
        // recognisable below: the loop stops at the first surface whose fourth style is 3.
        z1map_wall_t &floorwall = map.rooms[0].walls[Z1MAP_WALL_FLOOR];
        for (std::uint8_t s = 0; s < 4; ++s)
            floorwall.styles[s] = s;
        const z1bsp_load_t load = Load(Z1Map_Make(map, Z1MAP_V29));
        ASSERT_EQ(load.error, "");
        world = load.mod;
        entity.model = world;
        for (int i = 0; i < world->num_surfaces && !floor; ++i)
            if (world->data_surfaces[i].lightmapinfo->styles[3] == 3)
                floor = &world->data_surfaces[i];
        ASSERT_NE(floor, nullptr);
        info = floor->lightmapinfo;
        // One sample per 16 units of extent, plus one for the far edge: an extent of 256 gives 17
        // samples a side, so n is 289.
        n = ((info->extents[0] >> 4) + 1) * ((info->extents[1] >> 4) + 1);
    }
    void TearDown() override
    {
        // Both variables return to 0 so that a converted rebuild in one test can't colour the
        // next.
        Cvar_SetValueQuick(&vid_sRGB, 0);
        Cvar_SetValueQuick(&vid_sRGB_fallback, 0);
        r_refdef.scene = savedscene;
        Z1BSPFixture::TearDown();
    }
    // Every sample of every layer, or every stain, set to one colour.
    void FillLayers(const std::uint8_t rgb[3], std::uint8_t *samples, int layers) const
    {
        // The layers lie one after another, n samples of three bytes each, so a single run over
        // layers * n samples covers them all.
        for (int i = 0; i < layers * n; ++i)
            std::memcpy(samples + 3 * i, rgb, 3);
    }
    // The surface's block read back; every texel must be the same, which it returns.
    bgra_t Block(const rtexture_t *texture) const
    {
        const std::vector<std::uint8_t> pixels = TextureModule_Pixels(texture);
        const int side = R_TextureWidth(texture);
        const int smax = (info->extents[0] >> 4) + 1, tmax = (info->extents[1] >> 4) + 1;
        // The surface owns only a rectangle of the texture, starting at lightmaporigin. Rows are a
        // full texture width apart, at 4 bytes a pixel, so the row stride is side and not smax.
        const std::uint8_t *first = &pixels[4 * (std::size_t(info->lightmaporigin[1]) * side + info->lightmaporigin[0])];
        for (int t = 0; t < tmax; ++t)
            for (int s = 0; s < smax; ++s) {
                const std::uint8_t *p =
                    &pixels[4 * (std::size_t(info->lightmaporigin[1] + t) * side + info->lightmaporigin[0] + s)];
                // A mismatch is reported but doesn't stop the loop, and the first texel is still
                // returned for the caller's own comparison.
                EXPECT_EQ(std::memcmp(p, first, 4), 0) << "texel " << s << ", " << t;
            }
        return {first[0], first[1], first[2], first[3]};
    }
    void Rebuild() { R_Lightmap_RebuildSurface(&entity, floor); }

    render_scene_t savedscene;
    model_t *world = nullptr;
    render_entity_t entity;
    model_surface_t *floor = nullptr;
    // Points into the model's own data, so writing styles or samples through it changes what the
    // next rebuild reads.
    mod_lightmapinfo_t *info = nullptr;
    int n = 0;
};

TEST_F(LightmapRebuild, StylesSumIntoTheLightmapThroughTheStains)
{
    const struct {
        const char *name;
        std::uint8_t styles[4];
        // 256 leaves a sample as it is, and the scales of the listed styles add up: 256 and 512
        // make 768, three times the sample, so 60, 50, 20 becomes 180, 150, 60.
        std::uint16_t values[4];           // of styles 0..3
        // Red first, while the texture is read back blue first: 60, 50, 20 at scale 256 is
        // expected as 20, 50, 60.
        std::uint8_t sample[3];
        // A stain byte multiplies by its value over 256 and the result is cut, not rounded: 60 x
        // 255 / 256 is 59.8 and gives 59. Only a missing stain map leaves the sample exact.
        int stain;                         // every stain byte; -1: no stain map
        bool lightdata;
        bgra_t expected;
    } cases[] = {
        {"style at 256", {0, 255, 255, 255}, {256}, {60, 50, 20}, -1, true, {20, 50, 60, 255}},
        {"style at 0", {0, 255, 255, 255}, {0}, {60, 50, 20}, -1, true, {0, 0, 0, 255}},
        {"style at 512", {0, 255, 255, 255}, {512}, {60, 50, 20}, -1, true, {40, 100, 120, 255}},
        {"two styles add", {0, 1, 255, 255}, {256, 512}, {60, 50, 20}, -1, true, {60, 150, 180, 255}},
        {"channels clamp at 255", {0, 1, 255, 255}, {512, 512}, {60, 50, 20}, -1, true, {80, 200, 240, 255}},
        {"a later 255 ends the list", {0, 255, 1, 2}, {256, 512, 512}, {60, 50, 20}, -1, true, {20, 50, 60, 255}},
        {"first style 255 is black", {255, 0, 1, 2}, {256, 256, 256}, {60, 50, 20}, -1, true, {0, 0, 0, 255}},
        {"no light data is mid-grey", {0, 255, 255, 255}, {0}, {60, 50, 20}, -1, false, {128, 128, 128, 255}},
        {"an unstained map scales by 255 / 256", {0, 255, 255, 255}, {256}, {60, 50, 20}, 255, true,
         {19, 49, 59, 255}},
        {"a stain of 128 halves", {0, 255, 255, 255}, {256}, {60, 50, 20}, 128, true, {10, 25, 30, 255}},
        {"a stain halves the grey", {0, 255, 255, 255}, {256}, {60, 50, 20}, 128, false, {64, 64, 64, 255}},
        // 4 x 193 x 65535 x 255 passes 2^34: a 32-bit product gives 249.
        {"four styles at 65535 with stains", {0, 1, 2, 3}, {65535, 65535, 65535, 65535}, {193, 193, 193}, 255, true,
         {255, 255, 255, 255}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::memcpy(info->styles, c.styles, 4);
        for (int s = 0; s < 4; ++s)
            r_refdef.scene.style_scale256[s] = c.values[s];
        // All four layers get the colour even when the case lists fewer styles, so a style wrongly
        // read after a 255 would show up as extra brightness.
        FillLayers(c.sample, info->samples, 4);
        // For -1 the cast gives 255, which has no effect because the stain pointer is cleared
        // before the rebuild.
        const auto stain = std::uint8_t(c.stain);
        const std::uint8_t stains[3] = {stain, stain, stain};
        // This has to come before the pointer is cleared below, since it writes through it.
        FillLayers(stains, info->stainsamples, 1);
        unsigned char *lightdata = world->brush.z1.lightdata;
        std::uint8_t *stainsamples = info->stainsamples;
        // Without light data the rebuild starts from 128 in each colour and ignores the styles;
        // the case has its style at 0 to tell this apart from black.
        if (!c.lightdata)
            world->brush.z1.lightdata = nullptr;
        if (c.stain < 0)
            info->stainsamples = nullptr;
        Rebuild();
        // Both pointers go back before the next case, which fills the stains through the same
        // pointer.
        world->brush.z1.lightdata = lightdata;
        info->stainsamples = stainsamples;
        EXPECT_EQ(Block(floor->lightmaptexture), c.expected);
    }
}

// The rebuild's colours go through the sRGB table only when both variables
// ask for it and the view is not drawn in sRGB.
TEST_F(LightmapRebuild, TheSRGBFallbackConvertsOnlyWhenTheViewIsLinear)
{
    // Ending the list after style 0 means only the first layer has to be filled.
    info->styles[1] = 255;
    r_refdef.scene.style_scale256[0] = 256;
    const std::uint8_t sample[3] = {60, 50, 20};
    FillLayers(sample, info->samples, 1);
    // Without stains at scale 256 the linear result is exactly the sample, so the bytes can be
    // compared without a tolerance.
    info->stainsamples = nullptr;
    std::uint8_t srgb[4];
    const std::uint8_t linear[4] = {20, 50, 60, 255};
    Image_LightmapToSRGB(srgb, linear, 1);
    // If the conversion left these bytes unchanged, the cases below couldn't tell a converted
    // rebuild from a linear one.
    ASSERT_NE(std::memcmp(srgb, linear, 3), 0);
    const struct { int srgb, fallback, viewsrgb; bool converted; } cases[] = {
        {1, 1, 0, true}, {1, 0, 0, false}, {0, 1, 0, false}, {1, 1, 1, false},
    };
    // TearDown resets the two variables but not this global, so the test saves and restores it
    // itself.
    const int viewsrgb = vid.sRGB3D;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.srgb << c.fallback << c.viewsrgb);
        Cvar_SetValueQuick(&vid_sRGB, c.srgb);
        Cvar_SetValueQuick(&vid_sRGB_fallback, c.fallback);
        vid.sRGB3D = c.viewsrgb;
        Rebuild();
        const bgra_t got = Block(floor->lightmaptexture);
        EXPECT_EQ(std::memcmp(got.data(), c.converted ? srgb : linear, 4), 0)
            << int(got[0]) << " " << int(got[1]) << " " << int(got[2]);
    }
    vid.sRGB3D = viewsrgb;
}

// Directions weighted by their samples' brightness and style, normalised;
// 64-bit sums keep four styles at 65535 from wrapping.
TEST_F(LightmapRebuild, DeluxeTexelsAreTheWeightedDirectionNormalised)
{
    // The floor needs a deluxemap of its own; with the shared flat normal map the rebuild would
    // skip it and there would be nothing to read back.
    ASSERT_NE(floor->deluxemaptexture, r_texture_blanknormalmap);
    ASSERT_NE(info->nmapsamples, nullptr);
    const struct {
        const char *name;
        std::uint8_t styles[4];
        std::uint16_t values[4];
        std::uint8_t sample;               // every light byte
        // Layers a case doesn't list are zero-filled, which does no harm because a 255 in the
        // styles ends the list before them.
        std::uint8_t directions[4][3];     // per layer: 128 + 127 x the direction
        // In the case with two styles, x has weight 1 and y weight 2. Divided by the length, the
        // square root of 5, they are 0.447 and 0.894, which encode as 185 and 242.
        bgra_t expected;                   // blue z, green y, red x
    } cases[] = {
        {"the floor's normal", {0, 255, 255, 255}, {256}, 60, {{128, 128, 255}}, {255, 128, 128, 255}},
        {"a zero direction", {0, 255, 255, 255}, {256}, 60, {{128, 128, 128}}, {128, 128, 128, 255}},
        {"a diagonal", {0, 255, 255, 255}, {256}, 60, {{218, 128, 218}}, {218, 128, 218, 255}},
        {"a brighter style pulls harder", {0, 1, 255, 255}, {256, 512}, 60, {{255, 128, 128}, {128, 255, 128}},
         {128, 242, 185, 255}},
        {"a style at 0 adds nothing", {0, 1, 255, 255}, {256, 0}, 60, {{255, 128, 128}, {128, 255, 128}},
         {128, 128, 255, 255}},
        {"four styles at 65535", {0, 1, 2, 3}, {65535, 65535, 65535, 65535}, 255,
         {{255, 128, 191}, {255, 128, 191}, {255, 128, 191}, {255, 128, 191}}, {184, 128, 242, 255}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::memcpy(info->styles, c.styles, 4);
        for (int s = 0; s < 4; ++s) {
            r_refdef.scene.style_scale256[s] = c.values[s];
            const std::uint8_t sample[3] = {c.sample, c.sample, c.sample};
            // Layer s starts 3 * s * n bytes in, for the samples and the directions alike, so each
            // style can have its own direction.
            FillLayers(sample, info->samples + 3 * s * n, 1);
            FillLayers(c.directions[s], info->nmapsamples + 3 * s * n, 1);
        }
        Rebuild();
        const bgra_t got = Block(floor->deluxemaptexture);
        // The encoded directions are themselves rounded to bytes, hence the tolerance of one step.
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(got[k], c.expected[k], 1) << "byte " << k;
    }
}

// Each rebuild counts once with its samples, clears the flag, and a surface
// of the flat normal map leaves the deluxemap alone.
TEST_F(LightmapRebuild, CountsClearsTheFlagAndSkipsTheFlatNormalMap)
{
    const int index = int(floor - world->data_surfaces);
    ASSERT_EQ(world->brush.lightmapupdateflags[index], 1);
    // Starting from values other than 0 shows that the rebuild adds to the counters: two rebuilds
    // take 5 to 7, and 7 to 7 + 2 x 289 = 585.
    r_refdef.counters[R_COUNTER_LIGHTMAPUPDATES] = 5;
    r_refdef.counters[R_COUNTER_LIGHTMAPUPDATEPIXELS] = 7;
    Rebuild();
    // A direct call rebuilds and counts even though the first one has already cleared the flag.
    Rebuild();
    EXPECT_EQ(world->brush.lightmapupdateflags[index], 0);
    EXPECT_EQ(r_refdef.counters[R_COUNTER_LIGHTMAPUPDATES], 7);
    EXPECT_EQ(r_refdef.counters[R_COUNTER_LIGHTMAPUPDATEPIXELS], 7 + 2 * n);
    EXPECT_EQ(n, 17 * 17);

    const bgra_t before = Block(floor->deluxemaptexture);
    rtexture_t *deluxe = floor->deluxemaptexture;
    rtexture_t *const blank = r_texture_blanknormalmap;
    // The floor's own deluxemap poses as the flat normal map for one rebuild, which must then
    // leave it untouched although its directions change below.
    r_texture_blanknormalmap = floor->deluxemaptexture;
    std::memset(info->nmapsamples, 200, 3 * std::size_t(n));
    Rebuild();
    // The global is restored before the check, so a failure there can't leave it pointing at this
    // map's texture.
    r_texture_blanknormalmap = blank;
    EXPECT_EQ(Block(deluxe), before);
}

}  // namespace
