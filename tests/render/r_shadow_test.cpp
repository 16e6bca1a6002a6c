// The real-time light record: what R_RTLight_InitFromParams derives from its
// matrix, the cube-map name's cut, and the release of compiled data.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "core/cmd.h"
#include "core/cvar.h"
#include "core/matrixlib.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "models/model_mesh.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"

namespace {

// Checks how R_RTLight_InitFromParams fills a light record from a matrix and a cube-map name, and
// what happens to compiled data when a record is filled again. SetUp brings up memory and commands
// before the shadow module, whose radius scale variable one test changes. Every test goes through
// Init, which fixes the remaining parameters so that only the matrix and the name vary. The last
// test uses the size of its memory pool as the measure of what was released.
class RTLight : public testing::Test {
protected:
    void SetUp() override
    {
        Memory_Init();
        Cmd_Init();
        R_Shadow_InitModule();
    }
    // A light at the matrix with the other parameters fixed.
    static void Init(rt_light_t *light, const mat4_t &m, const char *cubemap = nullptr)
    {
        // Style 3, the static value 1 and the flag passed here are what the radius test expects to
        // find in the record, so they change together.
        const float color[3] = {1, 0.5f, 0.25f};
        R_RTLight_InitFromParams(light, 1, &m, color, 3, cubemap, 1, 0.25f, 0.5f, 0.1f, 1, 1,
                                 LIGHTFLAG_REALTIMEMODE);
    }
    enginestate_guard_t engine_state;
};

TEST_F(RTLight, RadiusScaleScalesTheAxesNotTheOrigin)
{
    // The matrix scale of 100 times the variable's 2 gives radius 200. The origin must not be
    // scaled with it, so on x the cull box runs from 10 - 200 = -190 to 210.
    Cvar_SetValueQuick(&r_shadow_lightradiusscale, 2);
    mat4_t m;
    Mat4_CreateFromOriginAnglesScale(&m, 10, 20, 30, 0, 0, 0, 100);
    rt_light_t light;
    Init(&light, m);
    EXPECT_FLOAT_EQ(light.radius, 200);
    const float origin[3] = {10, 20, 30};
    for (int i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(light.shadoworigin[i], origin[i]);
        EXPECT_FLOAT_EQ(light.cullmins[i], origin[i] - 200);
        EXPECT_FLOAT_EQ(light.cullmaxs[i], origin[i] + 200);
    }
    EXPECT_EQ(light.style, 3);
    EXPECT_EQ(light.isstatic, 1);
    EXPECT_EQ(light.flags, LIGHTFLAG_REALTIMEMODE);
    EXPECT_EQ(light.compiled, 0);
}

TEST_F(RTLight, WorldToLightInvertsLightToWorld)
{
    std::mt19937 random(62);
    std::uniform_real_distribution<float> angle(-180, 180), scale(0.5f, 500), coordinate(-4096, 4096);
    for (int n = 0; n < 50; ++n) {
        mat4_t m;
        Mat4_CreateFromOriginAnglesScale(&m, coordinate(random), coordinate(random), coordinate(random),
                                         angle(random), angle(random), angle(random), scale(random));
        rt_light_t light;
        Init(&light, m);
        mat4_t product;
        // An inverse times its matrix is the identity, which tests rotation, scale and translation
        // at once without a second implementation of the inversion.
        Mat4_Concat(&product, &light.matrix_worldtolight, &light.matrix_lighttoworld);
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                ASSERT_NEAR(product.m[i][j], i == j ? 1.0f : 0.0f, 1e-5f) << n << " " << i << " " << j;
    }
}

// A light of radius 0 once divided by its zero scale.
TEST_F(RTLight, ZeroScaleGivesAZeroWorldToLight)
{
    // A matrix of scale 0 has no inverse. The expected answer is zero in all sixteen entries, the
    // bottom right one included, and not infinities or NaN.
    mat4_t m;
    Mat4_CreateFromOriginAnglesScale(&m, 1, 2, 3, 0, 90, 0, 0);
    rt_light_t light;
    Init(&light, m);
    EXPECT_EQ(light.radius, 0);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(light.matrix_worldtolight.m[i][j], 0.0f) << i << " " << j;
}

TEST_F(RTLight, CubeMapNamesAreCutTo63Characters)
{
    const struct { const char *name; std::size_t length; } cases[] = {
        {nullptr, 0}, {"", 0}, {"c", 1},
    };
    mat4_t m;
    Mat4_SetIdentity(&m);
    rt_light_t light;
    for (const auto &c : cases) {
        Init(&light, m, c.name);
        EXPECT_EQ(std::string(light.cubemapname).size(), c.length);
    }
    // 63 is the longest name kept whole, 64 is the first to lose a character, and 300 is far past
    // the limit.
    for (const std::size_t length : {63, 64, 300}) {
        const std::string name(length, 'q');
        Init(&light, m, name.c_str());
        EXPECT_EQ(std::string(light.cubemapname), name.substr(0, 63)) << length;
    }
}

TEST_F(RTLight, ReinitialisingACompiledLightFreesItsData)
{
    mempool_t *pool = Mem_AllocPool("lights", 0, nullptr);
    mat4_t m;
    Mat4_SetIdentity(&m);
    rt_light_t light;
    Init(&light, m);
    // The baseline is taken after the first Init and before the light gets any data, so a return
    // to it means that everything added below was given back.
    const std::size_t empty = pool->totalsize;
    // The record is made to look compiled by hand: two mesh chains, a surface count and one block
    // for the lists.
    light.compiled = 1;
    light.static_meshchain_shadow_zpass = Mod_ShadowMesh_Begin(pool, 16, 16, nullptr, nullptr, nullptr, false,
                                                               false, false);
    light.static_meshchain_shadow_shadowmap = Mod_ShadowMesh_Begin(pool, 16, 16, nullptr, nullptr, nullptr, false,
                                                                   false, false);
    light.static_numsurfaces = 4;
    light.static_surfacelist = static_cast<int *>(Mem_Alloc(pool, nullptr, 256));
    // The leaf list points into the surface list's block, four ints in. There is one allocation
    // behind two pointers, so it is freed once and both pointers are cleared.
    light.static_leaflist = light.static_surfacelist + 4;
    ASSERT_GT(pool->totalsize, empty);
    Init(&light, m);
    EXPECT_EQ(pool->totalsize, empty);
    EXPECT_EQ(light.compiled, 0);
    EXPECT_EQ(light.static_meshchain_shadow_zpass, nullptr);
    EXPECT_EQ(light.static_surfacelist, nullptr);
    EXPECT_EQ(light.static_leaflist, nullptr);
    EXPECT_EQ(light.static_numsurfaces, 0);
    R_RTLight_FreeCompiled(&light);        // uncompiled: left alone
    Mem_FreePool(&pool);
}

}  // namespace
