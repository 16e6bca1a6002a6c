// The frame's lights: the shadow technique chosen from variables and
// driver, the shadow-map side sizes and the atlas packing, the light list's
// growth, and each light's preparation on a two-room map.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <array>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/fs_path.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "fixtures/tempgame_fixture.h"
#include "fixtures/z1map_fixture.h"
#include "gfx/gl_entry.h"
#include "gfx/vid.h"
#include "gfx/vid_glcaps.h"
#include "models/model_brush.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_framedata.h"
#include "render/r_entity.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_worldlights.h"
#include "world/collision.h"

namespace {

// Drives the per-frame light code through hand-set globals: the tests write to vid, the driver
// strings, console variables, r_scene and r_refdef, call one renderer function, and read the
// result back from r_shadow or from the light itself. This base supplies memory, registered
// variables and a pretend GL 2.0 driver with framebuffer objects. LightPreparation, further down,
// adds a loaded two-room map, a stub model and an eye position for the tests that cull lights and
// gather entities. Because the state is global, the set-up order matters and TearDown has to undo
// it before the next test.
class ShadowFrame : public testing::Test {
    enginestate_guard_t engine_state;

protected:
    // These initialisers run when the fixture is constructed, before SetUp writes to the same
    // globals, so they hold the values that TearDown must put back.
    viddef_t saved_vid = vid;
    gl_entry_t saved_entry = gl_entry;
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
        // Clearing all support flags leaves framebuffer objects, set next, as the only feature
        // present. A test that wants shadow samplers or texture gather has to turn them on itself.
        vid.support = {};
        vid.support.ext_framebuffer_object = 1;
        vid.version = "4.6.0";
        gl_vendor = "Mesa";
        gl_renderer = "llvmpipe";
        // A new filter restarts the shaders, which puts the program slot back to none.
        gl_entry.glUseProgram = [](GLuint) {};
    }
    // The world lights, the atlas allocation and the light array are released while r_shadow still
    // points to them. Assigning a fresh state first would lose those pointers. The array exists
    // only once a light has been listed, hence the null check.
    void TearDown() override
    {
        R_Shadow_ClearWorldLights();
        Mod_AllocLightmap_Free(&r_shadow.atlas);
        if (r_shadow.lights)
            Mem_Free(r_shadow.lights);
        r_shadow = r_shadow_state_t{};
        vid = saved_vid;
        gl_entry = saved_entry;
        gl_vendor = saved_vendor;
        gl_renderer = saved_renderer;
    }
};

TEST_F(ShadowFrame, ModeSelectionFollowsPathDriverAndVariables)
{
    // Inputs come first, then the expected state. In these rows the side limit is the requested
    // maximum or an eighth of the atlas, whichever is less: a request for 100 becomes a 256 atlas
    // with sides of 32, and 65536 is cut to the driver's 16384 with sides of 2048. A maximum of 2
    // is raised to 7, two more than the border of 5. Borders of 0 and 40 become 1 and 16.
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
        // All the inputs of a row are written on each pass, so a row does not depend on the one
        // before it and rows can be added or reordered freely.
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
        // Called directly rather than through the frame setup, so the result does not depend on
        // whether a setting is noticed as changed.
        R_Shadow_SelectShadowMode();
        EXPECT_EQ(r_shadow.shadowmode, row.mode);
        EXPECT_EQ(R_Shadow_UsingShadowMaps(), row.mode);
        EXPECT_EQ(r_shadow.shadowsampler, row.shadowsampler);
        EXPECT_EQ(r_shadow.pcf, row.pcf);
        EXPECT_EQ(r_shadow.border, row.wantborder);
        EXPECT_EQ(r_shadow.texturesize, row.wanttexturesize);
        EXPECT_EQ(r_shadow.maxsidesize, row.wantmaxside);
        // The atlas allocator must follow the clamped size, not the variable: the row asking for
        // 100 expects a width of 256.
        EXPECT_EQ(r_shadow.atlas.width, row.wanttexturesize);
    }
}

TEST_F(ShadowFrame, TheFrameReselectsOnlyWhenASettingChanges)
{
    R_Shadow_SelectShadowMode();
    // The counter goes up by one per selection, so differences in it show whether a frame selected
    // again. The two frames after this one change no setting and must leave it alone.
    const int first = r_shadow.selections;
    R_Shadow_SetupFrameLights(0, nullptr, nullptr);
    R_Shadow_SetupFrameLights(0, nullptr, nullptr);
    EXPECT_EQ(r_shadow.selections, first);
    for (cvar_t *v : {&r_shadow_shadowmapping_filterquality, &r_shadow_shadowmapping_depthbits,
                      &r_shadow_shadowmapping_bordersize, &r_shadow_shadowmapping_maxsize, &r_usedepthtextures}) {
        SCOPED_TRACE(v->name);
        const int before = r_shadow.selections;
        // Flipping between zero and nonzero guarantees a change whatever the default is. The first
        // frame after it selects, the second must not, hence one more in total. That also means
        // the check has to remember the variable as set and not the clamped result: a border
        // variable of 0 is used as 1, and comparing those two would select again on the second
        // frame.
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
    // The rows that reach the upper limit expect exactly 512, so the test stops here if the
    // default maximum differs.
    ASSERT_EQ(r_shadow.maxsidesize, 512);
    // The expected side is radius times precision, divided by the square root of the distance
    // measured in radii once that exceeds one. At 2700 from a radius of 300 the ratio is 9, so 300
    // / 3 = 100; at 100 the ratio is below one and the side stays 300. The result is then held
    // between the minimum size and 512, and not below the border: radius 3 with a minimum of 1
    // gives 5. Infinity ends at the maximum, NaN at the minimum.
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
        // The box reaches from -radius to +radius, so an eye at radius + distance on the x axis is
        // exactly that distance from the box's face, not from the light's centre. For a radius
        // that is not finite the eye stays at the origin.
        const float eye[3] = {std::isfinite(row.radius) ? row.radius + row.distance : 0, 0, 0};
        EXPECT_EQ(R_Shadow_ShadowMapSideSize(&light, eye), row.side);
    }
}

TEST_F(ShadowFrame, PackingHalvesSidesUntilEveryBlockFits)
{
    Cvar_SetValueQuick(&r_shadow_shadowmapping_texturesize, 1024);
    R_Shadow_SelectShadowMode();
    // A light takes a block two sides wide and three high, or four wide when it has casters
    // without self shadow. Twelve lights of side 128 need 256 x 384 each, and only 4 x 2 = 8 fit
    // in 1024 x 1024; at 64 there is room for 8 x 5 = 40, so the second pass succeeds. Forty wide
    // blocks fit 4 at side 128, 20 at 64 and 80 at 32, which takes three passes.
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
        // The list holds pointers into the previous row's vector, which is destroyed by now.
        // Setting the count to zero keeps the packing from visiting them.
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
            // The halving applies to the whole list at once, so lights that asked for the same
            // side must all be granted the same one.
            ASSERT_EQ(l.shadowmapatlassidesize, row.granted);
            const int w = l.shadowmapatlassidesize * (row.noself ? 4 : 2), h = l.shadowmapatlassidesize * 3;
            const int x = l.shadowmapatlasposition[0], y = l.shadowmapatlasposition[1];
            ASSERT_GE(x, 0);
            ASSERT_GE(y, 0);
            ASSERT_LE(x + w, 1024);
            ASSERT_LE(y + h, 1024);
            // Two blocks are apart when one ends at or before the start of the other on either
            // axis. Shared edges are allowed, so blocks 128 wide may start at x 0 and x 128.
            for (const auto &b : blocks)
                ASSERT_TRUE(x >= b[0] + b[2] || b[0] >= x + w || y >= b[1] + b[3] || b[1] >= y + h);
            blocks.push_back({x, y, w, h});
        }
    }
}

TEST_F(ShadowFrame, TheLightListGrowsToItsLimit)
{
    std::vector<rt_light_t> lights(2);
    // The capacity starts at 1024 and doubles when one more light does not fit: the 1025th brings
    // 2048, and the 4097th brings 8192 after passing through 4096. The count carries over from
    // step to step, so the loop below adds just the difference.
    const struct {
        int count, capacity;
    } steps[] = {{1, 1024}, {1024, 1024}, {1025, 2048}, {4097, 8192}, {65536, 65536}};
    for (const auto &step : steps) {
        while (r_shadow.numlights < step.count)
            ASSERT_EQ(R_Shadow_AddLightToList(&lights[0]), 1);
        EXPECT_EQ(r_shadow.maxlights, step.capacity) << step.count;
    }
    // A second light is used for the refused call, so its address would show up if it had
    // overwritten the last slot. The count and entry 65535 must stay as they were.
    EXPECT_EQ(R_Shadow_AddLightToList(&lights[1]), 0);
    EXPECT_EQ(r_shadow.numlights, 65536);
    EXPECT_EQ(r_shadow.lights[65535], &lights[0]);
}

// Light preparation on two closed rooms, the eye in the first; entities of
// a model that can be lit and cast shadows.
class LightPreparation : public ShadowFrame {
protected:
    std::optional<tempgame_t> game;       // made once memory and commands are up
    model_t entmodel;
    std::vector<render_entity_t> entities;
    // Points into the entities vector, and the scene in turn holds this vector's data pointer.
    // Resizing either one without going through SetEntities leaves the scene with dangling
    // pointers.
    std::vector<render_entity_t *> entitypointers;
    std::vector<unsigned char> entityvisible, leafvisible;

    void SetUp() override
    {
        ShadowFrame::SetUp();
        game.emplace("lightprep", false);
        Collision_Init();                  // the occlusion traces go through the trace cache
        r_framedata_mem = nullptr;
        // The map has to be on disk before the rescan, and the rescan has to come before the load
        // by name, or the file is not found.
        Z1Map_WriteTree(game->base(), "base", "tworooms", Z1Map_Make(Z1Map_TwoRooms(), Z1MAP_V29));
        FS_Rescan();
        Mod_Init();
        const int state = cls.state;
        cls.state = CA_DEDICATED;
        cl.worldmodel = Mod_LoadByName("maps/tworooms.bsp", false, false, nullptr);
        // Restored before the assertion, so a failed load does not leave the client marked as
        // dedicated.
        cls.state = static_cast<decltype(cls.state)>(state);
        ASSERT_NE(cl.worldmodel, nullptr);
        // Lights are prepared here one by one, without the frame that sizes
        // the light-info scratch: the world answers no light info.
        cl.worldmodel->GetLightInfo = nullptr;
        r_scene.world_model = cl.worldmodel;
        // Everything is switched on here; a test turns off just the part it examines.
        r_scene.world_lights_on = r_scene.world_light_shadows_on = 1;
        r_scene.dynamic_lights_on = r_scene.dynamic_light_shadows_on = 1;
        r_scene.light_count = 0;
        entmodel.DrawLight = [](render_entity_t *, int, const int *, const unsigned char *) {};
        // Animated, so that a shadow caster's positions go through the animation cache.
        entmodel.Draw = [](render_entity_t *) {};
        // The stub writes three floats, the position of the model's single vertex, and only if the
        // caller asked for positions. Raising num_vertices below means writing more here.
        entmodel.AnimateVertices = [](const model_t *, const frameblend_t *, const skeleton_t *, float *vertex3f,
                                      float *, float *, float *) {
            if (vertex3f)
                std::fill_n(vertex3f, 3, 1.0f);
        };
        entmodel.surfmesh.isanimated = 1;
        entmodel.surfmesh.num_vertices = 1;
        entmodel.DrawShadowVolume = [](render_entity_t *, const float *, const float *, float, int, const int *,
                                       const float *, const float *) {};
        // Every leaf of the first room is seen.
        const model_t *world = cl.worldmodel;
        leafvisible.assign(std::size_t(world->brush.num_leafs), 0);
        // The first room ends at x 256, and the limit of 272 leaves 16 units for its wall. Leaves
        // of the second room stay unseen, so lights there fail the leaf test.
        for (int i = 0; i < world->brush.num_leafs; ++i)
            leafvisible[std::size_t(i)] = world->brush.data_leafs[i].maxs[0] <= 272;
        r_refdef.world_leaf_visible = leafvisible.data();
        r_refdef.vis_leafs = world->brush.num_leafs;
        for (int i = 0; i < 3; ++i)
            r_refdef.view.eye[i] = 64;
        R_FrameData_BeginFrame();
    }
    void TearDown() override
    {
        // The renderer's globals point into this fixture's vectors and at the loaded world, so
        // they are cleared before either goes away. The base's TearDown then releases the lights
        // and the atlas, the models shut down after that, and the game directory made in SetUp is
        // removed last.
        r_refdef.world_leaf_visible = r_refdef.entity_visible = nullptr;
        r_refdef.vis_leafs = r_refdef.vis_entity_capacity = 0;
        r_scene.entity_list = nullptr;
        r_scene.entity_count = 0;
        r_scene.world_model = nullptr;
        cl.worldmodel = nullptr;
        R_FrameData_FreeAll();
        ShadowFrame::TearDown();
        Mod_Shutdown();
        game.reset();
    }
    // Entities at the points, flags each, all seen this frame.
    void SetEntities(const std::vector<std::array<float, 3>> &points, std::uint32_t flags)
    {
        // Replaces the whole vector at its final size, so the addresses taken in the loop stay
        // valid. It also gives fresh entities with no animated positions left over from an earlier
        // call.
        entities.assign(points.size(), render_entity_t{});
        entitypointers.clear();
        for (std::size_t i = 0; i < points.size(); ++i) {
            render_entity_t &e = entities[i];
            e.model = &entmodel;
            e.render_flags = flags;
            Mat4_CreateTranslate(&e.model_to_world, points[i][0], points[i][1], points[i][2]);
            for (int k = 0; k < 3; ++k) {
                e.bounds_min[k] = points[i][k] - 8;
                e.bounds_max[k] = points[i][k] + 8;
            }
            entitypointers.push_back(&e);
        }
        entityvisible.assign(points.size(), 1);
        r_scene.entity_list = entitypointers.data();
        r_scene.entity_count = int(points.size());
        r_refdef.entity_visible = entityvisible.data();
        r_refdef.vis_entity_capacity = int(points.size());
    }
    static world_light_t *Light(float x, float y, float z, float brightness = 1, int flags = LIGHTFLAG_REALTIMEMODE)
    {
        const float origin[3] = {x, y, z}, angles[3] = {}, color[3] = {brightness, brightness, brightness};
        // The radius is 100 and shadows are on, so a light at x 100 reaches from 0 to 200. A
        // brightness of 0 gives a black light.
        return R_Shadow_NewWorldLight(origin, angles, color, 0, 1, 100, 0, 0.25f, 0, 1, 1, nullptr, flags);
    }
    static std::array<int, 6> Outcome(const rt_light_t &l)
    {
        // The order is drawn, casts shadows, lit entities, lit without self shadow, casters,
        // casters without self shadow. The outcome arrays in the tests below rely on it.
        return {l.draw, l.castshadows, l.cached_numlightentities, l.cached_numlightentities_noselfshadow,
                l.cached_numshadowentities, l.cached_numshadowentities_noselfshadow};
    }
};

constexpr std::uint32_t LIT_AND_SHADOW = ENTFLAG_LIGHT | ENTFLAG_SHADOW;

TEST_F(LightPreparation, EachLightsTestsInOrder)
{
    // With no light info from the world, a light is drawn only if it reaches an entity that can be
    // lit, so the shadow-only row ends undrawn. The torch is 0.3 from its light: 0.09 squared is
    // under 0.1, so it is lit but left out as a caster, and with no other caster the light casts
    // nothing. During a prepass, entities without self shadow move to the ordinary lists.
    const struct {
        const char *name;
        float x, brightness;
        std::vector<std::array<float, 3>> entities;
        std::uint32_t flags;
        int prepass, shadowson;
        std::array<int, 6> outcome;
    } rows[] = {
        {"lit and shadowing", 100, 1, {{120, 64, 64}}, LIT_AND_SHADOW, 0, 1, {1, 1, 1, 0, 1, 0}},
        {"black", 100, 0, {{120, 64, 64}}, LIT_AND_SHADOW, 0, 1, {0, 0, 0, 0, 0, 0}},
        {"the other room", 400, 1, {{420, 64, 64}}, LIT_AND_SHADOW, 0, 1, {0, 0, 0, 0, 0, 0}},
        {"nothing near", 100, 1, {{250, 250, 120}}, LIT_AND_SHADOW, 0, 1, {0, 0, 0, 0, 0, 0}},
        {"a torch within root 0.1", 100, 1, {{100.3f, 64, 64}}, LIT_AND_SHADOW, 0, 1, {1, 0, 1, 0, 0, 0}},
        {"shadow only", 100, 1, {{120, 64, 64}}, ENTFLAG_SHADOW, 0, 1, {0, 0, 0, 0, 0, 0}},
        {"shadows off", 100, 1, {{120, 64, 64}}, LIT_AND_SHADOW, 0, 0, {1, 0, 1, 0, 0, 0}},
        {"no self shadow", 100, 1, {{120, 64, 64}}, LIT_AND_SHADOW | ENTFLAG_NOSELFSHADOW, 0, 1, {1, 1, 0, 1, 0, 1}},
        {"no self shadow, prepass", 100, 1, {{120, 64, 64}}, LIT_AND_SHADOW | ENTFLAG_NOSELFSHADOW, 1, 1,
         {1, 1, 1, 0, 1, 0}},
        {"exterior model alone", 100, 1, {{120, 64, 64}}, LIT_AND_SHADOW | ENTFLAG_EXTERIORMODEL, 0, 1,
         {1, 1, 1, 0, 1, 0}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        R_Shadow_ClearWorldLights();
        world_light_t *light = Light(row.x, 64, 64, row.brightness);
        SetEntities(row.entities, row.flags);
        r_shadow.prepass_inuse = row.prepass;
        r_scene.world_light_shadows_on = row.shadowson;
        // The counter keeps running across the rows, so only the difference over this one call is
        // meaningful.
        const int lights = r_refdef.counters[R_COUNTER_LIGHTS];
        R_Shadow_CullAndSetupLight(&light->rtlight);
        EXPECT_EQ(Outcome(light->rtlight), row.outcome);
        EXPECT_EQ(r_refdef.counters[R_COUNTER_LIGHTS] - lights, row.outcome[0]) << "drawn lights are counted";
        // Casters are animated for the shadow passes; lights that cast none animate nothing.
        EXPECT_EQ(entities[0].animcache_positions.data != nullptr, row.outcome[1] == 1);
        if (light->rtlight.cached_numlightentities) {
            EXPECT_EQ(light->rtlight.cached_lightentities[0], entitypointers[0]);
        }
    }
}

TEST_F(LightPreparation, OutsideTheFrustumIsNotDrawn)
{
    SetEntities({{120, 64, 64}}, LIT_AND_SHADOW);
    world_light_t *light = Light(100, 64, 64);
    r_refdef.view.plane_count = 1;
    r_refdef.view.planes[0] = {{1, 0, 0}, 300, 0, 0};   // everything west of x 300 is out
    R_Shadow_CullAndSetupLight(&light->rtlight);
    EXPECT_EQ(light->rtlight.draw, 0);
    // The light's box reaches x 200 and now crosses the plane at 150. The entity ends at x 128,
    // still outside, which shows that the light's own box decides and not what it lights.
    r_refdef.view.planes[0].dist = 150;
    R_Shadow_CullAndSetupLight(&light->rtlight);
    EXPECT_EQ(light->rtlight.draw, 1);
    // Neither TearDown resets the plane count, so it is put back here.
    r_refdef.view.plane_count = 0;
}

// The occlusion trace through the wall between the rooms, with the host time
// set step by step; the leaf test is off so that the trace decides.
TEST_F(LightPreparation, TracesKeepALightSeenForTheDelay)
{
    Cvar_SetValueQuick(&r_shadow_culllights_pvs, 0);
    SetEntities({{200, 64, 64}, {420, 64, 64}}, LIT_AND_SHADOW);
    const float room1[3] = {64, 64, 64}, room2[3] = {500, 64, 64};
    // One simulated frame: sets the clock and the eye, prepares the light and returns whether it
    // is drawn.
    const auto frame = [](world_light_t *l, double time, const float eye[3]) {
        host.realtime = time;
        std::copy_n(eye, 3, r_refdef.view.eye);
        R_Shadow_CullAndSetupLight(&l->rtlight);
        return l->rtlight.draw;
    };
    world_light_t *near = Light(200, 64, 64);
    // A radius of 100 would carry the box to x 300, past the first room's wall, where an eye in
    // the second room could see part of it. Cut to 30, it spans 170 to 230 and stays behind the
    // wall. The cull box is stored separately, so it has to be shrunk as well.
    near->rtlight.radius = 30;
    for (int i = 0; i < 3; ++i) {
        near->rtlight.cullmins[i] = near->rtlight.shadoworigin[i] - 30;
        near->rtlight.cullmaxs[i] = near->rtlight.shadoworigin[i] + 30;
    }
    EXPECT_EQ(frame(near, 10, room1), 1);
    EXPECT_EQ(near->rtlight.trace_timer, 10);
    EXPECT_EQ(frame(near, 10.5, room2), 1);    // hidden, but seen within the second
    // One and a half seconds after the last sighting at time 10, the delay has run out and the
    // wall hides the light.
    EXPECT_EQ(frame(near, 11.5, room2), 0);
    EXPECT_EQ(frame(near, 12, room1), 1);
    // Never seen: the temporary sample count; -1 passes without a trace, once.
    // (Small enough to stay below the sky, through which lines pass.)
    world_light_t *behind = Light(420, 64, 64);
    // Updating the light clears its trace history, so both cases below start from a light that has
    // not been seen.
    const auto renew = [&] {
        R_Shadow_UpdateWorldLight(behind, behind->origin, behind->angles, behind->color, 0, 1, 40, 0, 0.25f, 0, 1, 1,
                                  nullptr, LIGHTFLAG_REALTIMEMODE);
    };
    renew();
    EXPECT_EQ(frame(behind, 20, room1), 0);
    Cvar_SetValueQuick(&r_shadow_culllights_trace_tempsamples, -1);
    renew();
    EXPECT_EQ(frame(behind, 21, room1), 1);
    // Two seconds after the free pass, the light is traced like any other and the wall hides it.
    EXPECT_EQ(frame(behind, 23, room1), 0);
    // A dynamic light is made anew each frame, so it never counts as seen.
    rt_light_t dynamic;
    const float color[3] = {1, 1, 1};
    mat4_t m;
    Mat4_CreateFromOriginAnglesScale(&m, 420, 64, 64, 0, 0, 0, 40);
    // The sample count of -1 set above is still in force. The times lie two seconds apart, longer
    // than the delay, so the light stays drawn only because it is initialised again before each
    // call and gets its free pass anew.
    for (double time : {30.0, 32.0, 34.0}) {
        R_RTLight_InitFromParams(&dynamic, 0, &m, color, 0, nullptr, 1, 0, 0.25f, 0, 1, 1, LIGHTFLAG_REALTIMEMODE);
        host.realtime = time;
        R_Shadow_CullAndSetupLight(&dynamic);
        EXPECT_EQ(dynamic.draw, 1) << time;
    }
}

TEST_F(LightPreparation, TheFrameListsLightsByModeAndDebugIndex)
{
    SetEntities({{120, 64, 64}}, LIT_AND_SHADOW);
    world_light_t *realtime = Light(100, 64, 64);
    // Same place and colour as the realtime light, so only the mode flag can decide which of the
    // two is listed.
    world_light_t *normal = Light(100, 64, 64, 1, LIGHTFLAG_NORMALMODE);
    rt_light_t dynamic;
    const float color[3] = {1, 1, 1};
    mat4_t m;
    Mat4_CreateFromOriginAnglesScale(&m, 100, 64, 64, 0, 0, 0, 100);
    R_RTLight_InitFromParams(&dynamic, 0, &m, color, 0, nullptr, 1, 0, 0.25f, 0, 1, 1, LIGHTFLAG_REALTIMEMODE);
    r_scene.light_list[0] = &dynamic;
    r_scene.light_count = 1;
    // Copies the list as it stands, so the comparisons check the order too: world lights come
    // before the scene's dynamic ones.
    const auto listed = [] { return std::vector<rt_light_t *>(r_shadow.lights, r_shadow.lights + r_shadow.numlights); };
    R_Shadow_SetupFrameLights(0, nullptr, nullptr);
    EXPECT_EQ(listed(), (std::vector<rt_light_t *>{&realtime->rtlight, &dynamic}));
    EXPECT_EQ(dynamic.draw, 1);
    r_scene.world_lights_on = 0;
    R_Shadow_SetupFrameLights(0, nullptr, nullptr);
    EXPECT_EQ(listed(), (std::vector<rt_light_t *>{&normal->rtlight, &dynamic}));
    // Without dynamic lights the flash-blend coronas still get a colour.
    r_scene.dynamic_lights_on = 0;
    // A white light under a style brightness of 0.5 must end with a colour of 0.5, even though it
    // is no longer in the list.
    r_scene.style_brightness[0] = 0.5f;
    Cvar_SetValueQuick(&gl_flashblend, 1);
    R_Shadow_SetupFrameLights(0, nullptr, nullptr);
    EXPECT_EQ(listed(), (std::vector<rt_light_t *>{&normal->rtlight}));
    EXPECT_FLOAT_EQ(dynamic.currentcolor[0], 0.5f);
    // The debug index lists that light alone, whatever its mode.
    Cvar_SetValueQuick(&r_shadow_debuglight, 0);
    // Index 0 is the realtime light, made first. It is listed although world lights are still off,
    // a state that otherwise picks the normal-mode one. Index 5 is past the two lights, so the
    // list comes out empty.
    R_Shadow_SetupFrameLights(0, nullptr, nullptr);
    EXPECT_EQ(listed(), (std::vector<rt_light_t *>{&realtime->rtlight}));
    Cvar_SetValueQuick(&r_shadow_debuglight, 5);
    R_Shadow_SetupFrameLights(0, nullptr, nullptr);
    EXPECT_EQ(r_shadow.numlights, 0);
    // Without a world only the scene's lights, and no leaf test.
    Cvar_SetValueQuick(&r_shadow_debuglight, -1);
    r_scene.dynamic_lights_on = 1;
    r_scene.world_model = nullptr;
    // The light moves to the second room, whose leaves are marked unseen. With a world set the
    // leaf test would reject it; without one it must be drawn.
    Mat4_CreateFromOriginAnglesScale(&m, 400, 64, 64, 0, 0, 0, 100);
    R_RTLight_InitFromParams(&dynamic, 0, &m, color, 0, nullptr, 1, 0, 0.25f, 0, 1, 1, LIGHTFLAG_REALTIMEMODE);
    SetEntities({{420, 64, 64}}, LIT_AND_SHADOW);
    R_Shadow_SetupFrameLights(0, nullptr, nullptr);
    EXPECT_EQ(listed(), (std::vector<rt_light_t *>{&dynamic}));
    EXPECT_EQ(dynamic.draw, 1);
}

TEST_F(LightPreparation, EntityListsStopAtTheirSize)
{
    std::vector<std::array<float, 3>> points(R_SHADOW_MAXENTITYLIST + 1, std::array<float, 3>{120, 64, 64});
    SetEntities(points, ENTFLAG_SHADOW);
    // One entity more than a list can hold, all of them casters, with only the first and the last
    // able to be lit. The last one still enters the lit list but finds the caster list full.
    entities.back().render_flags = LIT_AND_SHADOW;
    entities[0].render_flags = LIT_AND_SHADOW;
    world_light_t *light = Light(100, 64, 64);
    R_Shadow_CullAndSetupLight(&light->rtlight);
    EXPECT_EQ(Outcome(light->rtlight), (std::array<int, 6>{1, 1, 2, 0, R_SHADOW_MAXENTITYLIST, 0}));
    // The final slot holds the entity that filled it, so the surplus caster was dropped and did
    // not replace an earlier one.
    EXPECT_EQ(light->rtlight.cached_shadowentities[R_SHADOW_MAXENTITYLIST - 1],
              entitypointers[R_SHADOW_MAXENTITYLIST - 1]);
}

} // namespace
