// The frame's lights: the shadow technique chosen from variables and
// driver, the shadow-map side sizes and the atlas packing, the light list's
// growth, and each light's preparation on a two-room map.
#include <gtest/gtest.h>

#include <cmath>
#include <array>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "core/fs_path.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "fixtures/tempgame_fixture.h"
#include "fixtures/z1map_fixture.h"
#include "gfx/vid.h"
#include "gfx/vid_glcaps.h"
#include "models/model_brush.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_framedata.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_worldlights.h"

namespace {

class ShadowFrame : public testing::Test {
    enginestate_guard_t engine_state;

protected:
    viddef_t saved_vid = vid;
    const char *saved_vendor = gl_vendor, *saved_renderer = gl_renderer;

    void SetUp() override
    {
        Memory_Init();
        Cmd_Init();
        r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);
        for (cvar_t *v : r_main_cvars)
            Cvar_RegisterVariable(v);
        R_Shadow_InitModule();
        vid.renderpath = RP_GL20;
        vid.maxtexturesize_2d = 16384;
        vid.support = {};
        vid.support.ext_framebuffer_object = 1;
        vid.version = "4.6.0";
        gl_vendor = "Mesa";
        gl_renderer = "llvmpipe";
    }
    void TearDown() override
    {
        R_Shadow_ClearWorldLights();
        Mod_AllocLightmap_Free(&r_shadow.atlas);
        if (r_shadow.lights)
            Mem_Free(r_shadow.lights);
        r_shadow = r_shadow_state_t{};
        vid = saved_vid;
        gl_vendor = saved_vendor;
        gl_renderer = saved_renderer;
    }
};

TEST_F(ShadowFrame, ModeSelectionFollowsPathDriverAndVariables)
{
    const struct {
        const char *name;
        int path;
        const char *vendor, *renderer;
        int fbo, shadow, gather, depthtextures, quality, sampler, border, texturesize, maxsize;
        int mode, shadowsampler, pcf, wantborder, wanttexturesize, wantmaxside;
    } rows[] = {
        {"software", RP_SOFT, "Mesa", "llvmpipe", 1, 1, 0, 1, -1, 1, 5, 8192, 512, 1, 0, 1, 5, 8192, 512},
        {"fixed function", RP_GL13, "Mesa", "llvmpipe", 1, 1, 0, 1, -1, 1, 5, 8192, 512, 0, 0, 0, 5, 8192, 512},
        {"no framebuffers", RP_GL20, "Mesa", "llvmpipe", 0, 1, 0, 1, -1, 1, 5, 8192, 512, 0, 0, 0, 5, 8192, 512},
        {"quality 2", RP_GL20, "Mesa", "llvmpipe", 1, 1, 0, 1, 2, 1, 5, 8192, 512, 1, 1, 1, 5, 8192, 512},
        {"quality 4 no shadow", RP_GL20, "Mesa", "llvmpipe", 1, 0, 0, 1, 4, 1, 5, 8192, 512, 1, 0, 2, 5, 8192, 512},
        {"quality 1", RP_GL20, "Mesa", "llvmpipe", 1, 1, 0, 1, 1, 0, 5, 8192, 512, 1, 0, 0, 5, 8192, 512},
        {"nvidia", RP_GL20, "NVIDIA Corporation", "GeForce", 1, 1, 0, 1, -1, 1, 5, 8192, 512, 1, 1, 1, 5, 8192, 512},
        {"radeon hd", RP_GL20, "X", "AMD Radeon HD 7700", 1, 1, 0, 1, -1, 1, 5, 8192, 512, 1, 1, 1, 5, 8192, 512},
        {"nvidia no sampler", RP_GL20, "NVIDIA", "G", 1, 1, 0, 1, -1, 0, 5, 8192, 512, 1, 0, 0, 5, 8192, 512},
        {"gather", RP_GL20, "Mesa", "llvmpipe", 1, 1, 1, 1, -1, 1, 5, 8192, 512, 1, 0, 1, 5, 8192, 512},
        {"ati", RP_GL20, "ATI Technologies", "R9", 1, 1, 0, 1, -1, 1, 5, 8192, 512, 1, 0, 1, 5, 8192, 512},
        {"ati on mesa", RP_GL20, "ATI Technologies", "Mesa R9", 1, 1, 0, 1, -1, 1, 5, 8192, 512, 1, 1, 0, 5, 8192, 512},
        {"mesa renderer", RP_GL20, "Advanced Micro Devices", "Mesa", 1, 1, 0, 1, -1, 1, 5, 8192, 512, 1, 1, 0, 5, 8192, 512},
        {"plain", RP_GL20, "Mesa", "llvmpipe", 1, 1, 0, 1, -1, 1, 5, 8192, 512, 1, 1, 0, 5, 8192, 512},
        {"no depth textures", RP_GL20, "NVIDIA", "G", 1, 1, 0, 0, -1, 1, 5, 8192, 512, 1, 0, 1, 5, 8192, 512},
        {"quality, no depth", RP_GL20, "Mesa", "x", 1, 1, 0, 0, 3, 1, 5, 8192, 512, 1, 0, 1, 5, 8192, 512},
        {"border floor", RP_GL20, "Mesa", "x", 1, 1, 0, 1, 0, 1, 0, 8192, 512, 1, 1, 0, 1, 8192, 512},
        {"border cap", RP_GL20, "Mesa", "x", 1, 1, 0, 1, 0, 1, 40, 8192, 512, 1, 1, 0, 16, 8192, 512},
        {"small atlas", RP_GL20, "Mesa", "x", 1, 1, 0, 1, 0, 1, 5, 100, 512, 1, 1, 0, 5, 256, 32},
        {"driver limit", RP_GL20, "Mesa", "x", 1, 1, 0, 1, 0, 1, 5, 65536, 4096, 1, 1, 0, 5, 16384, 2048},
        {"tiny maximum", RP_GL20, "Mesa", "x", 1, 1, 0, 1, 0, 1, 5, 8192, 2, 1, 1, 0, 5, 8192, 7},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        vid.renderpath = row.path;
        gl_vendor = row.vendor;
        gl_renderer = row.renderer;
        vid.support.ext_framebuffer_object = row.fbo;
        vid.support.arb_shadow = row.shadow;
        vid.support.arb_texture_gather = row.gather;
        Cvar_SetValueQuick(&r_usedepthtextures, float(row.depthtextures));
        Cvar_SetValueQuick(&r_shadow_shadowmapping_filterquality, float(row.quality));
        Cvar_SetValueQuick(&r_shadow_shadowmapping_useshadowsampler, float(row.sampler));
        Cvar_SetValueQuick(&r_shadow_shadowmapping_bordersize, float(row.border));
        Cvar_SetValueQuick(&r_shadow_shadowmapping_texturesize, float(row.texturesize));
        Cvar_SetValueQuick(&r_shadow_shadowmapping_maxsize, float(row.maxsize));
        R_Shadow_SelectShadowMode();
        EXPECT_EQ(r_shadow.shadowmode, row.mode);
        EXPECT_EQ(R_Shadow_UsingShadowMaps(), row.mode);
        EXPECT_EQ(r_shadow.shadowsampler, row.shadowsampler);
        EXPECT_EQ(r_shadow.pcf, row.pcf);
        EXPECT_EQ(r_shadow.border, row.wantborder);
        EXPECT_EQ(r_shadow.texturesize, row.wanttexturesize);
        EXPECT_EQ(r_shadow.maxsidesize, row.wantmaxside);
        EXPECT_EQ(r_shadow.atlas.width, row.wanttexturesize);
    }
}

TEST_F(ShadowFrame, TheFrameReselectsOnlyWhenASettingChanges)
{
    R_Shadow_SelectShadowMode();
    const int first = r_shadow.selections;
    R_Shadow_SetupFrameLights(0, nullptr, nullptr);
    R_Shadow_SetupFrameLights(0, nullptr, nullptr);
    EXPECT_EQ(r_shadow.selections, first);
    for (cvar_t *v : {&r_shadow_shadowmapping_filterquality, &r_shadow_shadowmapping_depthbits,
                      &r_shadow_shadowmapping_bordersize, &r_shadow_shadowmapping_maxsize, &r_usedepthtextures}) {
        SCOPED_TRACE(v->name);
        const int before = r_shadow.selections;
        Cvar_SetValueQuick(v, v->value ? 0 : 1);
        R_Shadow_SetupFrameLights(0, nullptr, nullptr);
        R_Shadow_SetupFrameLights(0, nullptr, nullptr);
        EXPECT_EQ(r_shadow.selections, before + 1);
    }
    // A driver that cannot map shadows selects again every frame while they are asked for.
    vid.support.ext_framebuffer_object = 0;
    R_Shadow_SelectShadowMode();
    const int before = r_shadow.selections;
    for (int i = 0; i < 3; ++i)
        R_Shadow_SetupFrameLights(0, nullptr, nullptr);
    EXPECT_EQ(r_shadow.selections, before + 3);
}

TEST_F(ShadowFrame, ShadowMapSideSizeShrinksWithDistance)
{
    R_Shadow_SelectShadowMode();
    ASSERT_EQ(r_shadow.maxsidesize, 512);
    const struct {
        float radius, distance, precision;
        int minsize;
        int side;
    } rows[] = {
        {300, 0, 1, 32, 300},
        {300, 100, 1, 32, 300},
        {1000, 0, 1, 32, 512},
        {300, 2700, 1, 32, 100},                  // d = 9 past the box: 300 / 3
        {10, 0, 1, 32, 32},
        {10, 0, 1, 2, 10},
        {3, 0, 1, 1, 5},                           // the border
        {300, 0, 0.25f, 32, 75},
        {1e30f, 0, 1, 32, 512},
        {INFINITY, 0, 1, 32, 512},
        {NAN, 0, 1, 32, 32},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << row.radius << " at " << row.distance);
        Cvar_SetValueQuick(&r_shadow_shadowmapping_precision, row.precision);
        Cvar_SetValueQuick(&r_shadow_shadowmapping_minsize, float(row.minsize));
        rt_light_t light;
        light.radius = row.radius;
        for (int i = 0; i < 3; ++i) {
            light.cached_cullmins[i] = -row.radius;
            light.cached_cullmaxs[i] = row.radius;
        }
        const float eye[3] = {std::isfinite(row.radius) ? row.radius + row.distance : 0, 0, 0};
        EXPECT_EQ(R_Shadow_ShadowMapSideSize(&light, eye), row.side);
    }
}

TEST_F(ShadowFrame, PackingHalvesSidesUntilEveryBlockFits)
{
    Cvar_SetValueQuick(&r_shadow_shadowmapping_texturesize, 1024);
    R_Shadow_SelectShadowMode();
    const struct {
        int count, side, noself;
        int passes, granted;
    } rows[] = {
        {2, 64, 0, 1, 64},
        {4, 128, 1, 1, 128},
        {12, 128, 0, 2, 64},
        {1, 512, 0, 2, 256},
        {40, 128, 1, 3, 32},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << row.count << " x " << row.side);
        std::vector<rt_light_t> lights(std::size_t(row.count));
        r_shadow.numlights = 0;
        for (rt_light_t &l : lights) {
            l.castshadows = 1;
            l.shadowmapsidesize = row.side;
            l.cached_numshadowentities_noselfshadow = row.noself;
            R_Shadow_AddLightToList(&l);
        }
        EXPECT_EQ(R_Shadow_PackAtlas(), row.passes);
        std::vector<std::array<int, 4>> blocks;
        for (const rt_light_t &l : lights) {
            ASSERT_EQ(l.shadowmapatlassidesize, row.granted);
            const int w = l.shadowmapatlassidesize * (row.noself ? 4 : 2), h = l.shadowmapatlassidesize * 3;
            const int x = l.shadowmapatlasposition[0], y = l.shadowmapatlasposition[1];
            ASSERT_GE(x, 0);
            ASSERT_GE(y, 0);
            ASSERT_LE(x + w, 1024);
            ASSERT_LE(y + h, 1024);
            for (const auto &b : blocks)
                ASSERT_TRUE(x >= b[0] + b[2] || b[0] >= x + w || y >= b[1] + b[3] || b[1] >= y + h);
            blocks.push_back({x, y, w, h});
        }
    }
}

TEST_F(ShadowFrame, TheLightListGrowsToItsLimit)
{
    std::vector<rt_light_t> lights(2);
    const struct {
        int count, capacity;
    } steps[] = {{1, 1024}, {1024, 1024}, {1025, 2048}, {4097, 8192}, {65536, 65536}};
    for (const auto &step : steps) {
        while (r_shadow.numlights < step.count)
            ASSERT_EQ(R_Shadow_AddLightToList(&lights[0]), 1);
        EXPECT_EQ(r_shadow.maxlights, step.capacity) << step.count;
    }
    EXPECT_EQ(R_Shadow_AddLightToList(&lights[1]), 0);
    EXPECT_EQ(r_shadow.numlights, 65536);
    EXPECT_EQ(r_shadow.lights[65535], &lights[0]);
}

} // namespace
