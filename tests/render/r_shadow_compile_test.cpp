// Static light compilation on a generated two-room map: the lists kept
// against a direct light-info search, the shadow technique's compile
// operation, the scratch memory given back, the developer line; and the
// caster culling planes of a light against views, as a table and over
// seeded random lights and boxes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/host.h"
#include "fixtures/console_capture.h"
#include "light_world_fixture.h"
#include "models/model_brush.h"
#include "models/model_mesh.h"
#include "render/gl_rmain.h"
#include "render/r_cull.h"
#include "render/r_framedata.h"
#include "render/r_lightinfo.h"
#include "render/r_main_cvars.h"
#include "render/r_shadow.h"
#include "render/r_shadow_compile.h"
#include "render/r_shadow_cvars.h"
#include "render/r_surfstate.h"
#include "render/r_vec3.h"

namespace {

// One call of a world compile operation, as the fake operations saw it.
struct compilecall_t {
    int calls = 0;
    const char *which = nullptr;
    rt_light_t *compiling = nullptr;
    // Starts as a non-null value that is not to be dereferenced, so a null seen later proves that
    // the operation ran and was passed null.
    const float *direction = reinterpret_cast<const float *>(1);
    float origin[3] = {}, radius = 0;
    // A copy, because the operation receives a bare pointer that need not stay valid after the
    // call.
    std::vector<int> surfaces;
};
// Global because the world's operations are plain function pointers with no room for a context
// argument. Tests must reset it before counting calls.
compilecall_t compilecall;

// One body gives two distinct functions, so the record shows which of the world's two operations
// was called.
template <int WHICH>
void FakeCompile(render_entity_t *, const float *origin, const float *direction, float radius, int numsurfaces,
                 const int *surfaces)
{
    compilecall.calls++;
    compilecall.which = WHICH ? "shadow map" : "shadow volume";
    // Sampled during the call, since the pointer must name the light while it compiles and is
    // expected to be null again afterwards.
    compilecall.compiling = r_shadow_compilingrtlight;
    compilecall.direction = direction;
    std::copy_n(origin, 3, compilecall.origin);
    compilecall.radius = radius;
    compilecall.surfaces.assign(surfaces, surfaces + numsurfaces);
    R_FrameData_Allocate(4096);            // scratch the compilation must give back
}

// What a light-info search found, sized for the world.
struct search_t {
    float mins[3] = {}, maxs[3] = {};
    std::vector<int> leafs, surfaces;
    // Bit sets, with one bit per leaf, surface or triangle.
    std::vector<unsigned char> leafbits, surfacebits, shadowtris, littris, visited;
};

class LightCompile : public LightWorldFixture {
protected:
    void SetUp() override
    {
        LightWorldFixture::SetUp();
        world = UseWorld(Z1Map_TwoRooms(), "maps/tworooms.bsp", &entity);
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use world
        // without checking it.
        ASSERT_NE(world, nullptr);
        // Both operations are replaced, so a light compiled with the wrong technique is recorded
        // as such and does not go by unnoticed.
        world->CompileShadowVolume = FakeCompile<0>;
        world->CompileShadowMap = FakeCompile<1>;
        compilecall = {};
    }
    void TearDown() override
    {
        // The lights' blocks are released while the pools still exist; the base class's teardown
        // has to come last.
        for (rt_light_t &l : lights)
            R_RTLight_FreeCompiled(&l);
        r_shadow = r_shadow_state_t{};     // its scratch goes with the renderer's pool
        LightWorldFixture::TearDown();
    }
    // Returns a pointer into the lights vector. A later call may move the elements, so a test that
    // keeps earlier lights in use has to reserve room first.
    rt_light_t *Light(float x, float y, float z, float radius, int shadow)
    {
        rt_light_t &l = lights.emplace_back();
        mat4_t m;
        // The scale of the matrix is the light's radius: one unit of light space spans the whole
        // reach.
        Mat4_CreateFromOriginAnglesScale(&m, x, y, z, 0, 0, 0, radius);
        const float color[3] = {1, 1, 1};
        R_RTLight_InitFromParams(&l, 1, &m, color, 0, nullptr, shadow, 0, 0.25f, 0, 1, 1, LIGHTFLAG_REALTIMEMODE);
        return &l;
    }
    // The search compilation makes, called directly while the light compiles.
    search_t Search(rt_light_t *l) const
    {
        search_t r;
        const std::size_t leafs = std::size_t(world->brush.num_leafs), surfaces = std::size_t(world->num_surfaces);
        const std::size_t tris = std::size_t(world->surfmesh.num_triangles);
        // Shadow casting triangles are counted in the separate shadow mesh if the world has one,
        // otherwise in the drawn mesh. The bit set must be sized for the one in use.
        const std::size_t shadowtris = world->brush.shadowmesh ? std::size_t(world->brush.shadowmesh->numtriangles) : tris;
        // The lists are sized for the whole world, the most a search can find. -7 is no valid
        // index, so an entry counted but not written shows up in the comparison.
        r.leafs.assign(leafs, -7);
        r.surfaces.assign(surfaces, -7);
        // Rounded up to whole bytes: 9 leafs need 2 bytes.
        r.leafbits.assign((leafs + 7) / 8, 0);
        r.visited.assign((leafs + 7) / 8, 0);
        r.surfacebits.assign((surfaces + 7) / 8, 0);
        r.shadowtris.assign((shadowtris + 7) / 8, 0);
        r.littris.assign((tris + 7) / 8, 0);
        int numleafs = 0, numsurfaces = 0;
        // The search runs with the global light set, under the same condition as inside
        // compilation, and the pointer is cleared afterwards so that it does not leak into the
        // compile being tested.
        r_shadow_compilingrtlight = l;
        // Search is const but the operation takes a mutable entity, hence the cast. The last
        // argument is true for a light without shadows, which is searched without occlusion.
        world->GetLightInfo(&const_cast<LightCompile *>(this)->entity, l->shadoworigin, l->radius, r.mins, r.maxs,
                            r.leafs.data(), r.leafbits.data(), &numleafs, r.surfaces.data(), r.surfacebits.data(),
                            &numsurfaces, r.shadowtris.data(), r.littris.data(), r.visited.data(), 0, nullptr,
                            !l->shadow);
        r_shadow_compilingrtlight = nullptr;
        // Cut to the reported counts, so that comparing with the compiled lists checks their
        // lengths as well as their contents.
        r.leafs.resize(std::size_t(numleafs));
        r.surfaces.resize(std::size_t(numsurfaces));
        return r;
    }
    // Counts set bits over the whole vector, which gives the number of triangles the search kept.
    static int Bits(const std::vector<unsigned char> &bits)
    {
        int n = 0;
        for (unsigned char b : bits)
            n += __builtin_popcount(b);
        return n;
    }
    model_t *world = nullptr;
    render_entity_t entity;
    std::vector<rt_light_t> lights = std::vector<rt_light_t>();
};

TEST_F(LightCompile, TheListsAreADirectSearchsInOneBlock)
{
    // Room for the four rows below, so the lights stay in place while the loop adds more.
    lights.reserve(8);
    const struct {
        const char *name;
        float x, radius;
        int shadow, shadowmode;
        const char *compiled_with;         // none: the light casts no shadow
    } rows[] = {
        {"shadowed, volumes", 128, 200, 1, 0, "shadow volume"},
        {"shadowed, shadow maps", 128, 200, 1, 1, "shadow map"},
        {"the second room", 416, 150, 1, 0, "shadow volume"},
        {"shadowless: no occlusion, no mesh", 128, 200, 0, 1, nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The technique is chosen before compiling, because the light records it and picks its
        // compile operation by it.
        r_shadow.shadowmode = row.shadowmode;
        compilecall = {};
        rt_light_t *l = Light(row.x, 128, 64, row.radius, row.shadow);
        const search_t want = Search(l);
        R_RTLight_Compile(l);
        EXPECT_EQ(l->compiled, 1);
        // A shadowless light stores -1 whatever technique is in force; the last row checks this
        // with shadow maps on.
        EXPECT_EQ(l->shadowmode, row.shadow ? row.shadowmode : -1);
        EXPECT_EQ(l->static_shadowmap_receivers, 63);
        EXPECT_EQ(l->static_shadowmap_casters, 63);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(l->cullmins[k], want.mins[k]) << k;
            EXPECT_EQ(l->cullmaxs[k], want.maxs[k]) << k;
        }
        // Without this, two empty lists would compare equal and the row would prove nothing.
        ASSERT_GT(want.surfaces.size(), 0u);
        EXPECT_EQ(std::vector<int>(l->static_surfacelist, l->static_surfacelist + l->static_numsurfaces),
                  want.surfaces);
        EXPECT_EQ(std::vector<int>(l->static_leaflist, l->static_leaflist + l->static_numleafs), want.leafs);
        // Copies a byte range into a vector, so that a mismatch in length or content is reported
        // by one comparison.
        const auto bytes = [](const unsigned char *p, int n) { return std::vector<unsigned char>(p, p + n); };
        EXPECT_EQ(bytes(l->static_leafpvs, l->static_numleafpvsbytes), want.leafbits);
        EXPECT_EQ(bytes(l->static_shadowtrispvs, l->static_numshadowtrispvsbytes), want.shadowtris);
        EXPECT_EQ(bytes(l->static_lighttrispvs, l->static_numlighttrispvsbytes), want.littris);
        // One block, laid out in order.
        EXPECT_EQ(l->static_leaflist, l->static_surfacelist + l->static_numsurfaces);
        // The byte arrays follow the int lists, so the ints keep their alignment and the bytes
        // need no padding between them.
        EXPECT_EQ(l->static_leafpvs, reinterpret_cast<unsigned char *>(l->static_leaflist + l->static_numleafs));
        EXPECT_EQ(l->static_shadowtrispvs, l->static_leafpvs + l->static_numleafpvsbytes);
        EXPECT_EQ(l->static_lighttrispvs, l->static_shadowtrispvs + l->static_numshadowtrispvsbytes);
        EXPECT_EQ(l->static_meshchain_shadow_zpass, nullptr);
        // Compilation must clear the pointer on its way out, for shadowless lights too.
        EXPECT_EQ(r_shadow_compilingrtlight, nullptr);
        if (!row.compiled_with) {
            // A light without shadows has nothing to compile, so neither operation may run.
            EXPECT_EQ(compilecall.calls, 0);
            continue;
        }
        EXPECT_EQ(compilecall.calls, 1);
        EXPECT_STREQ(compilecall.which, row.compiled_with);
        EXPECT_EQ(compilecall.compiling, l);
        EXPECT_EQ(compilecall.direction, nullptr);
        EXPECT_EQ(compilecall.radius, row.radius);
        EXPECT_EQ(compilecall.origin[0], row.x);
        EXPECT_EQ(compilecall.surfaces, want.surfaces);
    }
    // The shadowless light searched past the wall: no occlusion.
    EXPECT_GT(lights[3].static_numleafs, lights[0].static_numleafs);
}

TEST_F(LightCompile, RecompilingKeepsOneBlockAndGivesScratchBack)
{
    rt_light_t *l = Light(128, 128, 64, 200, 1);
    // The mark before compiling. The fake operation takes 4096 bytes of frame data, so the
    // equality below holds if compilation rewinds past that as well as its own scratch.
    const std::size_t framedata = r_framedata_mem->current;
    R_RTLight_Compile(l);
    EXPECT_EQ(r_framedata_mem->current, framedata);
    EXPECT_EQ(compilecall.calls, 1);
    const std::size_t pool = r_main_mempool->totalsize;
    // Copied out before the second compile, which replaces the block these pointers lead into.
    const std::vector<int> surfaces(l->static_surfacelist, l->static_surfacelist + l->static_numsurfaces);
    R_RTLight_Compile(l);
    // The same input needs a block of the same size, so a pool that grew would mean the old one
    // was kept.
    EXPECT_EQ(r_main_mempool->totalsize, pool) << "the first block is freed";
    EXPECT_EQ(std::vector<int>(l->static_surfacelist, l->static_surfacelist + l->static_numsurfaces), surfaces);
    EXPECT_EQ(r_framedata_mem->current, framedata);
}

TEST_F(LightCompile, WithoutWorldLightInfoTheListsStayEmpty)
{
    for (const bool noworld : {true, false}) {
        SCOPED_TRACE(noworld ? "no world" : "no light info");
        r_refdef.scene.world_model = noworld ? nullptr : world;
        // The first pass takes the world away and leaves its operation in place; the second
        // restores the world without the operation. The two conditions are thus tested separately,
        // in this order.
        world->GetLightInfo = noworld ? world->GetLightInfo : nullptr;
        rt_light_t *l = Light(128, 128, 64, 200, 1);
        // A wrong value planted beforehand. The compile has to overwrite it with the plain radius
        // box, here 128 - 200 = -72.
        l->cullmins[0] = 5;
        R_RTLight_Compile(l);
        EXPECT_EQ(l->compiled, 1);
        EXPECT_EQ(l->static_numsurfaces, 0);
        EXPECT_EQ(l->static_numleafs, 0);
        EXPECT_EQ(l->static_surfacelist, nullptr);
        EXPECT_EQ(l->static_lighttrispvs, nullptr);
        // The light does cast shadows, but with no surfaces found there is nothing to hand to a
        // compile operation.
        EXPECT_EQ(compilecall.calls, 0);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(l->cullmins[k], l->shadoworigin[k] - 200) << k;
            EXPECT_EQ(l->cullmaxs[k], l->shadoworigin[k] + 200) << k;
        }
    }
}

TEST_F(LightCompile, TheDeveloperLineCountsTheKeptTriangles)
{
    rt_light_t *l = Light(128, 128, 64, 200, 1);
    // The reference search runs outside the captures, so its own output cannot end up in the text
    // being compared.
    const search_t want = Search(l);
    Cvar_SetValue("developer", 1);
    EXPECT_EQ(Capture_Printed([&] { R_RTLight_Compile(l); }), "") << "only with developer_extra";
    Cvar_SetValue("developer_extra", 1);
    const std::string printed = Capture_Printed([&] { R_RTLight_Compile(l); });
    // Zero counts would let a line that prints constants pass.
    ASSERT_GT(Bits(want.littris), 0);
    ASSERT_GT(Bits(want.shadowtris), 0);
    char line[512];
    std::snprintf(line, sizeof line,
                  "static light built: %f %f %f : %f %f %f box, %i light triangles, %i shadow triangles, "
                  "0 zpass/0 zfail compiled shadow volume triangles\n",
                  double(want.mins[0]), double(want.mins[1]), double(want.mins[2]), double(want.maxs[0]),
                  double(want.maxs[1]), double(want.maxs[2]), Bits(want.littris), Bits(want.shadowtris));
    // The search's own report of its occluder tree comes first.
    ASSERT_GE(printed.size(), std::strlen(line));
    EXPECT_EQ(printed.substr(printed.size() - std::strlen(line)), line) << printed;
    // The box after the search shrank it, written out as numbers. The radius alone would give x
    // from -72 to 328 and z from -136 to 264.
    EXPECT_NE(printed.find("-1.000000 -1.000000 -1.000000 : 257.000000 257.000000 129.000000 box"),
              std::string::npos);
}

// The frame's preparation compiles a static light once and draws it from
// the compiled lists, inside the box compilation shrank.
TEST_F(LightCompile, TheFrameDrawsAStaticLightFromItsCompiledLists)
{
    Cvar_SetValue("r_shadow_culllights_trace", 0);
    // With every leaf marked visible and no view planes, neither visibility nor the view can cull
    // the light, which leaves the use of the compiled lists to be tested.
    std::vector<unsigned char> leafvisible(std::size_t(world->brush.num_leafs), 1);
    r_refdef.world_leaf_visible = leafvisible.data();
    r_refdef.vis_leafs = world->brush.num_leafs;
    r_refdef.view.plane_count = 0;
    r_refdef.scene.world_lights_on = r_refdef.scene.world_light_shadows_on = 1;
    rt_light_t *l = Light(128, 128, 64, 200, 1);
    R_Shadow_CullAndSetupLight(l);
    ASSERT_EQ(l->compiled, 1);
    // The address identifies the first compile's block. The call count is checked too, since a
    // freed block's address could be handed out again.
    const int *block = l->static_surfacelist;
    R_Shadow_CullAndSetupLight(l);
    EXPECT_EQ(l->static_surfacelist, block) << "compiled once";
    EXPECT_EQ(compilecall.calls, 1);
    EXPECT_EQ(l->draw, 1);
    EXPECT_EQ(l->cached_numsurfaces, l->static_numsurfaces);
    // Pointer equality: the frame borrows the compiled lists and does not copy them, so they have
    // to live as long as the cached pointers are used.
    EXPECT_EQ(l->cached_surfacelist, l->static_surfacelist);
    EXPECT_EQ(l->cached_lighttrispvs, l->static_lighttrispvs);
    // The shrunken bound of 257, where the radius alone would give 328.
    EXPECT_EQ(l->cached_cullmaxs[0], 257);
    // Another shadow technique compiles the light again.
    r_shadow.shadowmode = 1;
    // The light was compiled for mode 0, so the mismatch with the renderer's mode is what makes it
    // compile again.
    R_Shadow_CullAndSetupLight(l);
    EXPECT_EQ(compilecall.calls, 2);
    EXPECT_STREQ(compilecall.which, "shadow map");
    EXPECT_EQ(l->shadowmode, 1);
}

// Views from the origin along +x; lights around them.
class CasterPlanes : public ViewFixture {
protected:
    void TearDown() override
    {
        // The last row of the plane table leaves this variable on, which would affect later tests.
        Cvar_SetValueQuick(&r_trippy, 0);
        ViewFixture::TearDown();
    }
};

// Signed distance from the plane. The view's planes face inwards, so a positive result is on the
// visible side.
float Distance(const plane_t &p, const float point[3])
{
    return R_Dot(p.normal, point) - p.dist;
}

TEST_F(CasterPlanes, PlanesByWhereTheLightIs)
{
    const float eye[3] = {0, 0, 0};
    const struct {
        const char *name;
        bool perspective, trippy;
        float light[3];
        float pushleft;                    // moved to this distance outside the left plane; 0 leaves it
        int count;
        // Any planes beyond these are not taken from the view's sides: a count of 5 with 3 side
        // planes leaves two others.
        int sideplanes;                    // of the view's side planes kept, first in order
    } rows[] = {
        {"inside the view", true, false, {100, 0, 0}, 0, 4, 4},
        {"on the left plane, within the margin", true, false, {100, 0, 0}, 0.02f, 4, 4},
        {"just outside the left plane", true, false, {100, 0, 0}, 0.05f, 5, 3},
        {"beside the view: its near edges", true, false, {50, 200, 0}, 0, 5, 3},
        {"straight behind the eye", true, false, {-100, 0, 0}, 0, 0, 0},
        {"orthographic, inside", false, false, {100, 0, 0}, 0, 4, 4},
        {"orthographic, outside", false, false, {50, 200, 0}, 0, 0, 0},
        {"trippy", true, true, {100, 0, 0}, 0, 0, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        LightTest_PlaceView(row.perspective, eye, 0, 0);
        Cvar_SetValueQuick(&r_trippy, row.trippy);
        rt_light_t l;
        std::copy_n(row.light, 3, l.shadoworigin);
        if (row.pushleft) {
            const plane_t &left = r_refdef.view.planes[1];
            // Moves the light along the normal by its own distance plus the push, so it ends at
            // minus the push: a light 70 inside with a push of 0.05 moves by 70.05.
            R_MulAdd(l.shadoworigin, -(Distance(left, l.shadoworigin) + row.pushleft), left.normal, l.shadoworigin);
            // The tolerance has to be far finer than the gap to the margin of 0.03125, which is
            // about 0.011 for the push of 0.02 and 0.019 for 0.05.
            ASSERT_NEAR(Distance(left, l.shadoworigin), -row.pushleft, 1e-4f);
        }
        // A stale count that no row expects, so the rows with no planes show that the function
        // really writes 0.
        l.cached_numfrustumplanes = 9;
        R_Shadow_ComputeCasterCullingPlanes(&l);
        ASSERT_EQ(l.cached_numfrustumplanes, row.count);
        int kept = 0;
        for (int i = 0; i < 4 && kept < row.sideplanes; ++i) {
            // Repeats the rule under test: a side plane is dropped when the light is more than
            // 1/32 outside it. The remaining ones must stand first in the light's list, in the
            // view's order.
            if (Distance(r_refdef.view.planes[i], l.shadoworigin) < -0.03125f)
                continue;
            const plane_t &p = l.cached_frustumplanes[kept++];
            // Compared exactly, since a kept plane is expected to carry over unchanged.
            EXPECT_EQ(p.dist, r_refdef.view.planes[i].dist) << i;
            EXPECT_EQ(p.signbits, r_refdef.view.planes[i].signbits) << i;
        }
        EXPECT_EQ(kept, row.sideplanes);
        for (int i = 0; i < l.cached_numfrustumplanes; ++i) {
            const plane_t &p = l.cached_frustumplanes[i];
            EXPECT_NEAR(R_Dot(p.normal, p.normal), 1, 1e-4f) << i;
            EXPECT_GE(Distance(p, l.shadoworigin), -0.03125f) << "the light is never culled: " << i;
            // Bit k is set when component k of the normal is negative: (0, -0.6, -0.8) gives 2 + 4
            // = 6.
            EXPECT_EQ(p.signbits, (p.normal[0] < 0) | (p.normal[1] < 0) << 1 | (p.normal[2] < 0) << 2) << i;
        }
    }
}

// A culled box's shadow, from each of its points away from the light out to
// the radius, never enters the view.
TEST_F(CasterPlanes, NoCulledBoxThrowsAShadowIntoTheView)
{
    // A fixed seed repeats the same trials, so a reported trial number can be found again. Adding
    // or reordering draws changes the trials after it.
    std::mt19937 rng(73);
    std::uniform_real_distribution<float> unit(-1, 1), fraction(0, 1), angle(0, 360);
    int culled = 0, outside = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        SCOPED_TRACE(trial);
        const float eye[3] = {unit(rng) * 200, unit(rng) * 200, unit(rng) * 200};
        LightTest_PlaceView(true, eye, unit(rng) * 80, angle(rng));
        rt_light_t l;
        l.radius = 100 + fraction(rng) * 500;
        // Offsets of up to 600 on each axis put lights within the view, beside it and behind the
        // eye.
        for (int k = 0; k < 3; ++k)
            l.shadoworigin[k] = eye[k] + unit(rng) * 600;
        R_Shadow_ComputeCasterCullingPlanes(&l);
        ASSERT_LE(l.cached_numfrustumplanes, 5);
        // Lights inside the view give four planes, so another count marks a trial where the light
        // was found outside.
        outside += l.cached_numfrustumplanes != 4;
        for (int b = 0; b < 8; ++b) {
            float mins[3], maxs[3];
            for (int k = 0; k < 3; ++k) {
                // Centres spread over the cube around the light's sphere, and half sizes reach 40,
                // so boxes may straddle the radius or contain the light.
                const float centre = l.shadoworigin[k] + unit(rng) * l.radius, half = fraction(rng) * 40;
                mins[k] = centre - half;
                maxs[k] = centre + half;
            }
            if (!R_IsBoxCulledByPlanes(mins, maxs, l.cached_numfrustumplanes, l.cached_frustumplanes))
                continue;
            ++culled;
            for (int sample = 0; sample < 16; ++sample) {
                float p[3], away[3];
                for (int k = 0; k < 3; ++k) {
                    p[k] = mins[k] + fraction(rng) * (maxs[k] - mins[k]);
                    away[k] = p[k] - l.shadoworigin[k];
                }
                const float length = std::sqrt(R_Dot(away, away));
                // Points at or beyond the radius receive no light and throw no shadow. A point on
                // the light itself has no direction and would divide by zero.
                if (length >= l.radius || length == 0)
                    continue;
                for (int step = 0; step <= 32; ++step) {
                    float q[3];
                    // Step 0 is the box point itself and step 32 lies on the radius. With length
                    // 100 and radius 300 the factor reaches 2, which puts q at 300 from the light.
                    R_MulAdd(p, (l.radius - length) / length * float(step) / 32, away, q);
                    bool inside = true;
                    // A point counts as in view when it is more than 0.01 inside all four side
                    // planes; the small margin keeps rounding at a plane from failing the test.
                    for (int i = 0; i < 4; ++i)
                        inside = inside && Distance(r_refdef.view.planes[i], q) > 0.01f;
                    ASSERT_FALSE(inside) << "box point " << p[0] << " " << p[1] << " " << p[2];
                }
            }
        }
    }
    // Guards against an empty success: of the 24000 boxes enough must be culled, and of the 3000
    // lights enough must lie outside the view, for the shadow check to mean anything.
    EXPECT_GT(culled, 2000);
    EXPECT_GT(outside, 1000);
}

}  // namespace
