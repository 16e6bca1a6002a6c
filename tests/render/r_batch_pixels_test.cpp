// The world surfaces of two generated maps drawn on Mesa in batches of every
// kind, a colour per group of surfaces: each kind gives the image that
// drawing every surface on its own gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/gl_context.h"
#include "fixtures/process_fixture.h"
#include "fixtures/texture_module.h"
#include "fixtures/z1map_fixture.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_viewport.h"
#include "gfx/gl_textures.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_batch.h"
#include "render/r_bufferdata.h"
#include "render/r_entity.h"
#include "render/r_framedata.h"
#include "render/r_main_cvars.h"
#include "render/r_shader_generic.h"
#include "render/r_skinframe.h"
#include "render/r_surfstate.h"
#include "world/collision.h"

namespace {

// The image has 6144 pixels at 3:2, the same ratio as the frustum's half sizes 1 and 2/3 in
// BeginView.
constexpr int pixel_width = 96;
constexpr int pixel_height = 64;
constexpr int group_count = 3;
// Red, green, blue. Any two groups differ by at least half the range in some channel, so a pixel
// matches at most one of them within the tolerance, and the black of the clear matches none.
constexpr float group_colours[group_count][3] = {{1, 0.25f, 0}, {0, 0.75f, 0.5f}, {0.5f, 0.25f, 1}};

struct batch_route_t {
    const char *name;
    bool single;                           // every surface a batch of its own
    int flags;                             // added to BATCH_WANT_VERTEX
    // Values Render gives to r_batch_multidraw, r_batch_debugdynamicvertexpath,
    // r_batch_dynamicbuffer and gl_vbo, in this order.
    int multidraw, debugdynamic, dynamicbuffer, vbo;
};

// The first row is the reference, so it has to stay the one that draws surface by surface; the
// loop in ExpectOneImage also renders it again, which checks that a repeat gives the same image.
const batch_route_t batch_routes[] = {
    {"fast, one surface a batch", true, 0, 1, 0, 0, 3},
    {"copied element lists", false, 0, 1, 0, 0, 3},
    {"per run", false, BATCH_WANT_MULTIDRAW, 1, 0, 0, 3},
    {"dynamic", false, 0, 1, 1, 0, 3},
    {"gap-free dynamic", false, BATCH_WANT_NOGAPS, 1, 0, 0, 3},
    {"copied and uploaded", false, 0, 1, 0, 1, 3},
    {"dynamic and uploaded", false, 0, 1, 1, 1, 3},
    {"copied under gl_vbo 0", false, 0, 1, 0, 0, 0},
    {"dynamic under gl_vbo 0", false, 0, 1, 1, 1, 0},
};

// Runs once per render path. Load puts a generated map into the temporary game directory, Render
// draws it by one route from batch_routes, and ExpectOneImage compares the routes.
class BatchPixels : public GLBackendTest, public testing::WithParamInterface<int> {
protected:
    BatchPixels() : GLBackendTest(pixel_width, pixel_height) {}
    void SetUp() override
    {
        GLBackendTest::SetUp();
        if (HasFatalFailure())
            return;
        StartBackend(GetParam());          // before the map, whose buffers live in this backend
        fs_mempool = Mem_AllocPool("file management", 0, nullptr);
        FS_AddGameDirectory((dir.path() + "/").c_str());
        host.videostarted = 1;
        cls.long_term_pool = Mem_AllocPool("client (long term memory)", 0, nullptr);
        for (cvar_t *var : {&developer, &developer_loading, &r_novis, &r_trippy})
            Cvar_RegisterVariable(var);
        R_Main_RegisterVariables();
        Collision_Init();
        Mod_Init();
        TextureModule_Start(GetParam());
        r_main_texturepool = R_AllocTexturePool();
        TextureModule_MakeBuiltins();
        R_SkinFrame_ResetStore();
        cls.state = CA_DISCONNECTED;
        // r_surface is global and DrawModel points it at members of this fixture, so TearDown puts
        // this copy back before they are gone.
        savedsurface = r_surface;
        R_FrameData_BeginFrame();
        R_BufferData_BeginFrame();
    }
    void TearDown() override
    {
        // The entry point may be null, so it is checked before the program is unbound.
        if (gl_entry.glUseProgram)
            gl_entry.glUseProgram(0);
        R_FrameData_FreeAll();
        r_surface = savedsurface;
        TextureModule_StopWithModels();
        GLBackendTest::TearDown();
    }
    model_t *Load(const z1map_t &map, const std::string &name)
    {
        // The file goes under the directory SetUp gave to FS_AddGameDirectory, which is why the
        // model can then be asked for by its game path alone.
        const z1map_file_t file = Z1Map_Make(map, Z1MAP_V29);
        dir.Write("maps/" + name + ".bsp", std::string(file.bsp.begin(), file.bsp.end()));
        model_t *world = nullptr;
        Capture_Printed([&] {
            world = Mod_ForName(("maps/" + name + ".bsp").c_str(), nullptr);
            Mod_LoadModel(world, true, true);
        });
        return world;
    }
    // The view from eye along yaw; depth cleared, the colour black.
    void BeginView(const float eye[3], float yaw)
    {
        mat4_t camera;
        Mat4_CreateFromOriginAnglesScale(&camera, eye[0], eye[1], eye[2], 0, yaw, 0, 1);
        r_viewport_t viewport;
        // Half extents 1 by 2/3 at near distance 1 fit 96 by 64 pixels without stretching; the far
        // plane is at 4096.
        R_Viewport_InitPerspective(&viewport, &camera, 0, 0, pixel_width, pixel_height, 1, 2.0f / 3, 1, 4096,
                                   nullptr);
        R_SetViewport(&viewport);
        for (int i = 0; i < 3; ++i)
            r_refdef.view.eye[i] = eye[i];
        // The write masks come before the clear because glClear obeys them: with depth writes off,
        // the previous route's depth would stay and hide this one's surfaces.
        GL_ColorMask(1, 1, 1, 1);
        GL_DepthMask(1);
        GL_DepthTest(1);
        GL_DepthFunc(GL_LEQUAL);
        GL_CullFace(0);
        GL_BlendFunc(GL_ONE, GL_ZERO);
        GL_Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT, nullptr, 1, 0);
    }
    // The model's surfaces in three groups with runs and gaps, each group in
    // a colour of its own.
    void DrawModel(model_t *model, const batch_route_t &route)
    {
        // Takes the next entity slot. There are two of them, and three of the six lists go to each
        // model, so one Render can take two models at most.
        render_entity_t &ent = entities[entitycount++];
        ent.model = model;
        Mat4_SetIdentity(&ent.model_to_world);
        Mat4_SetIdentity(&ent.world_to_model);
        R_SurfState_ActivateModelEntity(&ent, false, false, false);
        r_surface.current_texture = &material;
        // Of six surfaces, group 0 gets 0, 1 and 4 (a run, a gap, a single one), group 1 gets the
        // run 2 and 3, group 2 gets 5 alone. Larger models repeat the pattern.
        constexpr int group_of[6] = {0, 0, 1, 1, 0, 2};
        for (int g = 0; g < group_count; ++g) {
            // A reference to the member list, not a local copy, since a per-run batch keeps
            // pointing at the list it was given.
            std::vector<const model_surface_t *> &list = lists[listcount++];
            for (int i = 0; i < model->nummodelsurfaces; ++i)
                if (group_of[i % 6] == g)
                    list.push_back(&model->data_surfaces[model->firstmodelsurface + i]);
            R_SetupShader_GenericUntextured(false, false);
            GL_Color(group_colours[g][0], group_colours[g][1], group_colours[g][2], 1);
            if (route.single) {
                // The address of the loop variable is enough here: DrawBatch prepares and draws
                // before it returns, so nothing needs the pointer afterwards.
                for (const model_surface_t *surf : list)
                    DrawBatch(route.flags, 1, &surf);
            } else if (!list.empty()) {
                // An empty list must be skipped. Preparing a count of 0 leaves the previous batch
                // in r_surface, and DrawBatch would draw that one again in this group's colour.
                DrawBatch(route.flags, int(list.size()), list.data());
            }
        }
    }
    static void DrawBatch(int flags, int count, const model_surface_t *const *list)
    {
        R_Batch_PrepareVertices(BATCH_WANT_VERTEX | flags, count, list);
        const surface_state_t &s = r_surface;
        // The elements count from the start of the position array, not from the batch's first
        // vertex, so the array's length is first plus count: a batch of vertices 12 to 31 binds
        // 32.
        R_Mesh_PrepareVertices_Vertex3f(s.batch_first_vertex + s.batch_vertex_count, s.batch_positions.data,
                                        s.batch_positions.buffer, s.batch_positions.offset);
        R_Batch_Draw();
    }
    std::vector<std::uint8_t> Render(const std::vector<model_t *> &models, const float eye[3], float yaw,
                                     const batch_route_t &route)
    {
        Cvar_SetValue("r_batch_multidraw", route.multidraw);
        Cvar_SetValue("r_batch_debugdynamicvertexpath", route.debugdynamic);
        Cvar_SetValue("r_batch_dynamicbuffer", route.dynamicbuffer);
        Cvar_SetValue("gl_vbo", route.vbo);
        // Comes after gl_vbo is set, so that the buffers follow this route's value and not the
        // last one's.
        R_Mesh_SetUseVBO();
        BeginView(eye, yaw);
        // Entity slots and lists are used afresh by each render; without the reset the second one
        // would run past their ends.
        entitycount = listcount = 0;
        for (auto &list : lists)
            list.clear();
        for (model_t *model : models)
            DrawModel(model, route);
        return ReadPixelsBGRA();
    }
    // Every route's image against the first's, and the first shows every group.
    void ExpectOneImage(const std::vector<model_t *> &models, const float eye[3], float yaw)
    {
        const std::vector<std::uint8_t> reference = Render(models, eye, yaw, batch_routes[0]);
        // Every pixel shows a group's colour, and every group shows.
        int shown[group_count] = {};
        // Four bytes a pixel in the order blue, green, red, alpha, hence the 2 - c below. Group 0
        // is expected near 0, 63.75, 255, and the tolerance of 2 takes in the rounding of 63.75.
        for (std::size_t i = 0; i < reference.size(); i += 4)
            for (int g = 0; g < group_count; ++g) {
                bool near = true;
                for (int c = 0; c < 3; ++c)
                    near = near && std::abs(reference[i + c] - group_colours[g][2 - c] * 255) <= 2;
                shown[g] += near;
            }
        int sum = 0;
        for (int g = 0; g < group_count; ++g) {
            EXPECT_GT(shown[g], 0) << "group " << g;
            sum += shown[g];
        }
        // As no pixel can match two groups, the sum reaches 6144 just when no pixel is left black
        // or in a mixed colour.
        EXPECT_EQ(sum, pixel_width * pixel_height);
        for (const batch_route_t &route : batch_routes) {
            SCOPED_TRACE(route.name);
            // Taken before the render so that the last check proves the route itself sent draws.
            const int draws = r_refdef.counters[R_COUNTER_DRAWS];
            EXPECT_EQ(GLFrame_Compare(reference, Render(models, eye, yaw, route), pixel_width, 1), "");
            EXPECT_GT(r_refdef.counters[R_COUNTER_DRAWS], draws);
        }
    }
    temp_dir_t dir;
    texture_t material;
    surface_state_t savedsurface;
    render_entity_t entities[2];
    int entitycount = 0;
    std::vector<const model_surface_t *> lists[6];     // alive until the next render
    int listcount = 0;
};

TEST_P(BatchPixels, TheRoomLooksTheSameWhateverTheBatchKind)
{
    model_t *world = Load(Z1Map_Room(), "room");
    ASSERT_NE(world, nullptr);
    // With six surfaces the groups hold three, two and one, so each is non-empty.
    ASSERT_EQ(world->nummodelsurfaces, 6);
    const float eye[3] = {200, 100, 40};
    ExpectOneImage({world}, eye, 150);
}

TEST_P(BatchPixels, TheDoorRoomAndItsDoorLookTheSameWhateverTheBatchKind)
{
    model_t *world = Load(Z1Map_DoorRoom(), "doorroom");
    ASSERT_NE(world, nullptr);
    // Guards the index below: submodel 0 is the world itself and submodel 1 the first brush
    // entity, here the door.
    ASSERT_GE(world->brush.numsubmodels, 2);
    model_t *door = world->brush.submodels[1];
    ASSERT_EQ(door->nummodelsurfaces, 6);
    const float eye[3] = {200, 100, 48};
    // The world is drawn before the door in every route, so surfaces at equal depth are settled
    // the same way under GL_LEQUAL.
    ExpectOneImage({world, door}, eye, 170);
}

// The suffix must be unique and made of letters, digits or underscores, as GoogleTest requires of
// parameter names.
INSTANTIATE_TEST_SUITE_P(Paths, BatchPixels, testing::Values(RP_GL11, RP_GL20),
                         [](const testing::TestParamInfo<int> &info) { return "path" + std::to_string(info.param); });

}  // namespace
