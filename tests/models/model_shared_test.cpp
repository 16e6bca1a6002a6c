// The model cache: records that stay put, reloads only of changed files, the
// loading screen balanced however a load ends, the loader choice, the vertex
// and index buffers, and framegroups files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "client/cl_main.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/com_game.h"
#include "core/common.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/gl_context.h"
#include "fixtures/process_fixture.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_mesh.h"
#include "models/model_brush.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_skinframe.h"
#include "screen/cl_screen.h"
#include "vm/prvm_cmds.h"

namespace {

// What the test loader saw and what it is told to do.
struct testloader_state_t {
    int calls = 0;
    int num_poses = 0;
    bool fail = false;                     // raise a host error half way
};
// Global because the loader is reached through a plain function pointer and can carry no state of
// its own; SetUp clears it for each ModelCache test.
testloader_state_t testloader;

// Stands in for a real loader: it counts the call and fills just enough of the record for the
// tests to see that it ran. The type is set and pool memory taken before the possible error, so a
// refused load leaves a half-built model for the cache to deal with.
void TestLoader_Load(model_t *mod, void *buffer, void *bufferend)
{
    ++testloader.calls;
    mod->type = mod_alias;
    mod->num_poses = testloader.num_poses;
    mod->numframes = 1;
    // Something in the pool, so that the listing has a size to show.
    Mem_Alloc(mod->mempool, nullptr,
              std::size_t(static_cast<unsigned char *>(bufferend) - static_cast<unsigned char *>(buffer)) + 1);
    if (testloader.fail)
        Host_Error("TestLoader_Load: refused %s", mod->name);
}

// The MDL row, whose loader does not exist yet.
mod_loaderrow_t &MDLRow()
{
    // Returned by reference into the shared table, so that the fixture can swap the load function
    // and later put the whole row back.
    return mod_loaders[1];
}

// A game directory with the model cache started on it.
class ModelCache : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    void SetUp() override
    {
        Memory_Init();
        Cmd_Init();
        // The file system's own start-up is not run here, so its pool is made by hand before the
        // game directory is added.
        fs_mempool = Mem_AllocPool("file management", 0, nullptr);
        FS_AddGameDirectory((dir.path() + "/").c_str());
        host.videostarted = 1;             // no video to start in a test
        host.framecount = 3;               // past start-up: a host error aborts the frame
        Mod_Init();
        // The row is copied before its load function is replaced; the table is global and would
        // otherwise carry the test loader into other tests.
        savedrow = MDLRow();
        MDLRow().load = TestLoader_Load;
        testloader = {};
    }
    void TearDown() override
    {
        // The models are unloaded before the buffer count is checked, so a mesh buffer that
        // outlives its model shows up as a count above zero.
        Mod_Shutdown();
        MDLRow() = savedrow;
        EXPECT_EQ(r_meshbuffer_count, 0);
    }
    void WriteModel(const std::string &name, const std::string &data) const { dir.Write(name, data); }

    temp_dir_t dir;
    mod_loaderrow_t savedrow = {};
};

TEST_F(ModelCache, RecordsNeverMoveWhileTheRegistryGrows)
{
    // Keeps the pointers themselves, since other engine code may hold on to a record while more
    // names are added; a registry that reallocated its records would break the comparison below.
    std::vector<model_t *> records;
    for (int i = 0; i < 100; ++i)
        records.push_back(Mod_ForName(("progs/m" + std::to_string(i) + ".mdl").c_str(), nullptr));
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Mod_ForName(("progs/m" + std::to_string(i) + ".mdl").c_str(), nullptr), records[i]);
        EXPECT_EQ(records[i]->name, "progs/m" + std::to_string(i) + ".mdl");
    }
    // Sub-model names are told apart by their map.
    model_t *ina = Mod_ForName("*3", "maps/a.bsp");
    model_t *inb = Mod_ForName("*3", "maps/b.bsp");
    model_t *alone = Mod_ForName("*3", nullptr);
    EXPECT_NE(ina, inb);
    EXPECT_NE(ina, alone);
    EXPECT_NE(inb, alone);
    // Naming a sub-model with its map also ties it to the map's own record, the same one that a
    // lookup by the map's name returns. Without a map there is no parent.
    EXPECT_EQ(ina->brush.parentmodel, Mod_ForName("maps/a.bsp", ""));
    EXPECT_EQ(Mod_ForName("*3", "maps/b.bsp"), inb);
    EXPECT_EQ(alone->brush.parentmodel, nullptr);
    std::string error;
    // The error is checked twice over: as the line printed to the console and as the message that
    // the capture hands back.
    EXPECT_EQ(Capture_Printed([&] { error = Capture_HostError([] { Mod_ForName("", nullptr); }); }),
              "Host_Error: Mod_ForName: empty name\n");
    EXPECT_EQ(error, "Mod_ForName: empty name");

    // A level that no longer uses a model releases its slot for the next name.
    Mod_ClearUsed();
    Mod_ForName("progs/m5.mdl", nullptr);
    Mod_PurgeUnused();
    EXPECT_EQ(Mod_ForName("progs/m5.mdl", nullptr), records[5]);
    model_t *next = Mod_ForName("progs/new.mdl", nullptr);
    EXPECT_TRUE(std::find(records.begin(), records.end(), next) != records.end());
}

TEST_F(ModelCache, ADiskCheckReloadsOnlyAChangedFile)
{
    WriteModel("progs/odd.mdl", "JDPO first");
    model_t *mod = Mod_LoadByName("progs/odd.mdl", true, false, nullptr);
    EXPECT_EQ(testloader.calls, 1);
    EXPECT_EQ(mod->loaded, 1);
    EXPECT_EQ(mod->type, mod_alias);
    const std::uint32_t firstcrc = mod->crc;
    // The checksum covers the ten bytes of the file, without a terminating zero.
    EXPECT_EQ(firstcrc, CRC16_Block("JDPO first", 10));

    // The steps run in order on one model and each starts from what the last one left. The call
    // count is a running total: it begins at 1 from the first load and rises to 2 at the changed
    // bytes, the one step that both alters the file and looks at the disk.
    const struct {
        const char *why;
        const char *contents;              // null: the file is removed
        bool checkdisk;
        int calls;
    } steps[] = {
        {"no disk check", "JDPO first", false, 1},
        {"same bytes", "JDPO first", true, 1},
        {"changed bytes", "JDPO second", true, 2},
        {"changed without a disk check", "JDPO third", false, 2},
        {"removed: the loaded model stays", nullptr, true, 2},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.why);
        if (step.contents)
            WriteModel("progs/odd.mdl", step.contents);
        else
            std::filesystem::remove(dir.path() + "/progs/odd.mdl");
        // Whatever happens to the file, the same record comes back, so pointers held elsewhere
        // stay good across a reload.
        EXPECT_EQ(Mod_LoadByName("progs/odd.mdl", true, step.checkdisk, nullptr), mod);
        EXPECT_EQ(testloader.calls, step.calls);
        EXPECT_EQ(mod->loaded, 1);
        EXPECT_EQ(mod->type, mod_alias);
    }
    // Still the checksum of the second contents: the third version was written without a disk
    // check and removed before the next one, so it was never read.
    EXPECT_EQ(mod->crc, CRC16_Block("JDPO second", 11));

    // A missing file is marked loaded and not looked for again.
    model_t *missing = nullptr;
    EXPECT_EQ(Capture_Printed([&] { missing = Mod_LoadByName("progs/none.mdl", true, false, nullptr); }),
              "Mod_LoadModel: progs/none.mdl not found\n");
    // Marked loaded but with an invalid type, so code that needs a usable model has to test the
    // type as well.
    EXPECT_EQ(missing->loaded, 1);
    EXPECT_EQ(missing->type, mod_invalid);
    EXPECT_EQ(missing->crc, 0u);
    // The file now exists, yet a plain request still trusts the earlier miss. A request that
    // checks the disk compares afresh and loads it.
    WriteModel("progs/none.mdl", "JDPO late");
    Mod_LoadByName("progs/none.mdl", true, false, nullptr);
    EXPECT_EQ(missing->type, mod_invalid);
    Mod_LoadByName("progs/none.mdl", true, true, nullptr);
    EXPECT_EQ(missing->type, mod_alias);

    // No file of this name was written: the name itself yields a built-in model with two frames
    // and a draw function, and a fixed checksum in place of one from file bytes.
    model_t *null = Mod_LoadByName("null", true, true, nullptr);
    EXPECT_EQ(null->type, mod_null);
    EXPECT_EQ(null->crc, 0xFFFFFFFFu);
    EXPECT_EQ(null->numframes, 2);
    EXPECT_NE(null->Draw, nullptr);
}

TEST_F(ModelCache, LoadingDepthIsZeroAfterEveryLoadEvenAfterAHostError)
{
    WriteModel("progs/good.mdl", "JDPO good");
    WriteModel("progs/odd.mdl", "ODD! bytes");
    WriteModel("progs/bad.mdl", "JDPO refused");
    // Taken before the first load, so each case can show that the temporary pool is back at its
    // starting size, also when the loader breaks off with an error.
    const std::size_t temp_before = temp_pool->totalsize;
    // Covers the four ways out of a load: success, an unknown file head, no file, and an error
    // from inside the loader. The first three leave the model marked loaded; the last leaves it
    // unloaded.
    const struct {
        const char *name;
        bool fail;
        const char *error;
        int loaded;
    } cases[] = {
        {"progs/good.mdl", false, "", 1},
        {"progs/odd.mdl", false, "", 1},
        {"progs/missing.mdl", false, "", 1},
        {"progs/bad.mdl", true, "TestLoader_Load: refused progs/bad.mdl", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testloader.fail = c.fail;
        // The lookup makes the record without loading it, so the load on its own runs inside the
        // two captures: the inner one catches the host error, the outer one keeps the console
        // output away.
        model_t *mod = Mod_ForName(c.name, nullptr);
        std::string error;
        Capture_Printed([&] { error = Capture_HostError([&] { Mod_LoadModel(mod, false, false); }); });
        EXPECT_EQ(error, c.error);
        // A host error leaves the loader without returning, so a depth lowered only at the end of
        // a normal load would stay raised here.
        EXPECT_EQ(scr_loadingscreen_depth, 0);
        EXPECT_EQ(mod->loaded, c.loaded);
        EXPECT_EQ(temp_pool->totalsize, temp_before);   // the file buffer went
    }
    // The refused model kept its pool unloaded, so the next request retries.
    model_t *bad = Mod_ForName("progs/bad.mdl", nullptr);
    EXPECT_NE(bad->mempool, nullptr);
    testloader.fail = false;
    // The count is taken first, so the check below means exactly one further call of the loader,
    // whatever the cases above did.
    const int calls = testloader.calls;
    Mod_LoadByName("progs/bad.mdl", false, false, nullptr);
    EXPECT_EQ(testloader.calls, calls + 1);
    EXPECT_EQ(bad->loaded, 1);
    EXPECT_EQ(scr_loadingscreen_depth, 0);
}

// A renderer restart unloads every model and loads again those in use; a
// new map refreshes the skin frames in use and clears the stains.
TEST_F(ModelCache, RendererModuleReloadsUsedModelsAndClearsStainsOnANewMap)
{
    WriteModel("progs/kept.mdl", "JDPO kept");
    WriteModel("progs/dropped.mdl", "JDPO dropped");
    model_t *kept = Mod_LoadByName("progs/kept.mdl", true, false, nullptr);
    model_t *dropped = Mod_LoadByName("progs/dropped.mdl", true, false, nullptr);
    model_t *sub = Mod_ForName("*1", "progs/kept.mdl");
    Mod_ClearUsed();
    // Marks the model and its sub-model as used and leaves the other one unused, which is the
    // difference the restart has to act on.
    kept->used = sub->used = 1;
    Mod_Shutdown();
    // Shutting down unloads both, used or not. Name, use mark and parent link must survive it,
    // because the start that follows works from them.
    for (model_t *mod : {kept, dropped}) {
        EXPECT_EQ(mod->loaded, 0);
        EXPECT_EQ(mod->mempool, nullptr);
        EXPECT_EQ(mod->type, mod_invalid);
    }
    EXPECT_STREQ(kept->name, "progs/kept.mdl");
    EXPECT_EQ(kept->used, 1);
    EXPECT_EQ(sub->brush.parentmodel, kept);
    Mod_Start();
    EXPECT_EQ(scr_loadingscreen_depth, 0);
    EXPECT_EQ(kept->type, mod_alias);
    EXPECT_EQ(dropped->loaded, 0);
    // The sub-model is marked used too, but it is not loaded by itself: its name stands for a part
    // of its parent, not for a file.
    EXPECT_EQ(sub->loaded, 0);
    // Two first loads and one reload of the kept model.
    EXPECT_EQ(testloader.calls, 3);

    // Two surfaces: 32 x 16 texels give 3 x 2 samples of stains.
    unsigned char stains[18] = {};
    // Six samples of three bytes make the 18 bytes. The second surface has no stain samples, so a
    // new map must pass over it without writing and leave its update flag at 0.
    mod_lightmapinfo_t infos[2] = {{.stainsamples = stains, .extents = {32, 16}}, {}};
    model_surface_t surfaces[2] = {{.lightmapinfo = &infos[0]}, {.lightmapinfo = &infos[1]}};
    std::uint8_t updates[2] = {};
    skin_frame_t frame;
    material_pass_t pass = {.numframes = 1, .skinframes = {&frame}};
    texture_t texture = {.passes = {&pass}};
    kept->num_surfaces = 2;
    kept->data_surfaces = surfaces;
    kept->brush.lightmapupdateflags = updates;
    kept->num_textures = 1;
    kept->data_textures = &texture;
    Cvar_RegisterVariable(&cl_stainmaps_clearonload);
    // With the setting off the stains keep their zeros, while the skin frame is still marked with
    // the current load sequence: the two jobs do not depend on each other.
    Cvar_SetQuick(&cl_stainmaps_clearonload, "0");
    Mod_NewMap();
    EXPECT_EQ(stains[0], 0);
    EXPECT_EQ(frame.load_sequence, r_skinframe_loadsequence);
    Cvar_SetQuick(&cl_stainmaps_clearonload, "1");
    Mod_NewMap();
    // A cleared stain map is white, 255 in each byte, not zero. The surface whose stains changed
    // is flagged so that its lightmap gets rebuilt.
    EXPECT_TRUE(std::all_of(std::begin(stains), std::end(stains), [](unsigned char b) { return b == 255; }));
    EXPECT_EQ(updates[0], 1);
    EXPECT_EQ(updates[1], 0);
}

// The predecessor edition treats additive material blends as alpha-weighted.
TEST(ModBrushInit, ThePredecessorEditionForcesAddAlpha)
{
    const int edition = game_edition;
    for (const int e : {GAME_PREDECESSOR, 0}) {
        SCOPED_TRACE(e);
        // Declared inside the loop so that each edition begins with fresh engine state and the
        // settings of the first round cannot leak into the second.
        const enginestate_guard_t engine_state;
        Memory_Init();
        Cmd_Init();
        game_edition = e;
        Mod_BrushInit();
        EXPECT_EQ(mod_z3shader_force_addalpha.integer, e == GAME_PREDECESSOR);
        // The edition changes the current value alone; the default stays "0" in both rounds.
        EXPECT_STREQ(mod_z3shader_force_addalpha.defstring, "0");
        EXPECT_EQ(Cvar_FindVar("mod_z3bsp_lightmapmergepower"), &mod_z3bsp_lightmapmergepower);
        EXPECT_EQ(mod_z3bsp_lightmapmergepower.flags & CVAR_SAVE, CVAR_SAVE);
        EXPECT_EQ(mod_collision_bih.integer, 1);
        game_edition = edition;
    }
}

TEST(ModLoaderChoice, FirstMatchingRowByNameAndHead)
{
    using bytes_t = std::string;
    // Strings with zero bytes are built with an explicit length, since a plain literal would end
    // at the first zero. The longer magics come once whole and once a byte short, to show that the
    // match needs the full length.
    const struct {
        const char *name;
        bytes_t head;
        const char *format;                // null: unknown type
    } cases[] = {
        {"models/crate.OBJ", bytes_t("JDPO", 4), "OBJ"},     // the extension comes first
        {"crate.obj.mdl", bytes_t("JDPO", 4), "MDL"},
        {"x", bytes_t("JDP2xxxx"), "MD2"},
        {"x", bytes_t("JDP3"), "JDP3"},
        {"x", bytes_t("JDSP"), "JDSP"},
        {"x", bytes_t("JDS2"), "JDS2"},
        {"x", bytes_t("JBSP\x2e\0\0\0", 8), "JBSP"},
        {"x", bytes_t("JDP"), nullptr},                     // the magic is longer than the file
        {"x", bytes_t("HARNESTMODEL"), "HARNEST"},
        {"x", bytes_t("HARNESTMODE"), nullptr},
        {"x", bytes_t("GLIMMERFENMODEL\0", 16), "GLIMMERFEN"},
        {"x", bytes_t("GLIMMERFENMODEL"), nullptr},         // no zero byte
        {"x", bytes_t("GLIMMERFENMODELS"), nullptr},
        {"x", bytes_t("ACTRHEAD"), "PSK"},
        {"x", bytes_t("INTERTOLVAMODEL\0rest", 20), "INTERTOLVAMODEL"},
        {"maps/start.map", bytes_t("// entities"), "MAP"},
        {".map", bytes_t(""), "MAP"},
        {"maps/start.MAP", bytes_t("// entities"), nullptr},  // exact case
        {"maps/e1m1.bsp", bytes_t("\x1d\0\0\0", 4), "Z1BSP"},
        {"maps/e1m1.bsp", bytes_t("\x1e\0\0\0", 4), "HLBSP"},
        {"maps/e1m1.bsp", bytes_t("\x1f\0\0\0", 4), nullptr},
        {"maps/e1m1.bsp", bytes_t("\x1d\0\0", 3), nullptr},
        {"maps/e1m1.bsp", bytes_t("BSP2"), "BSP2"},
        {"maps/e1m1.bsp", bytes_t("2PSB"), "2PSB"},
        {"maps/e1m1.bsp", bytes_t(""), nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + testing::PrintToString(c.head));
        // The file's own block, so that ASan sees any read past its end.
        const auto data = std::make_unique<unsigned char[]>(c.head.size() + 1);
        // The block is one byte longer than the head and that byte is zero, but the size passed on
        // leaves it out. For the 15 bytes of GLIMMERFENMODEL the zero that the magic demands thus
        // lies just past the end, and a chooser that ignored the size would wrongly accept it.
        std::memcpy(data.get(), c.head.data(), c.head.size());
        const mod_loaderrow_t *row = Mod_ChooseLoader(c.name, data.get(), std::int64_t(c.head.size()));
        // Two null pointers compare equal here, which is how an unknown type is expected.
        EXPECT_STREQ(row ? row->format : nullptr, c.format);
    }
}

TEST(SZRegionFits, CountsRecordsInside64BitArithmetic)
{
    unsigned char bytes[100] = {};
    msgbuffer_t msg;
    SZ_InitReadBuffer(&msg, bytes, sizeof(bytes));
    // Each region is offset, count and record size against a buffer of 100 bytes. Offset 96 with
    // one record of 4 ends exactly at 100 and fits; 97 does not. An empty region may start at 100
    // but not at 101. In the wrapping case the product is 2^64 + 4, which would shrink to 4 and
    // look as if it fitted. A record size of zero takes no bytes, so it fits with a large count
    // too.
    const struct {
        szregion_t region;
        bool fits;
    } cases[] = {
        {{0, 100, 1}, true},
        {{0, 101, 1}, false},
        {{96, 1, 4}, true},
        {{97, 1, 4}, false},
        {{100, 0, 4}, true},
        {{101, 0, 4}, false},
        {{-1, 1, 1}, false},
        {{0, -1, 1}, false},
        {{4, 0x4000000000000001, 4}, false},   // the product would wrap
        {{0x7fffffffffffffff, 1, 1}, false},
        {{0, 0x7fffffff, 0}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.region.offset << " " << c.region.count << " " << c.region.recordsize);
        EXPECT_EQ(SZ_RegionFits(&msg, c.region), c.fits);
    }
}

// A mesh of three vertices on a GL context; the vertex buffer holds only the
// arrays it has.
class ModBuildVBOs : public GLBackendTest {
protected:
    void SetUp() override
    {
        GLBackendTest::SetUp();
        // A fatal failure in the base SetUp returns from that function alone, so it is tested
        // here; mod then stays null, which TearDown allows for.
        if (HasFatalFailure())
            return;
        mod = std::make_unique<model_t>();
        std::strcpy(mod->name, "progs/mesh.mdl");
        mod->mempool = Mem_AllocPool(mod->name, 0, nullptr);
        // Mod_BuildVBOs takes no argument and works on loadmodel, so the tests reach the mesh
        // through this pointer.
        loadmodel = mod.get();
        model_mesh_t &mesh = mod->surfmesh;
        mesh.num_vertices = 3;
        mesh.num_triangles = 1;
        mesh.data_vertex3f = vertex3f;
        mesh.data_normal3f = normal3f;
        mesh.data_texcoordtexture2f = texcoord2f;
        mesh.data_skeletalweight4ub = weights;
        mesh.data_element3i = element3i;
    }
    void TearDown() override
    {
        // Unloading comes before the base TearDown, because deleting the mesh buffers still needs
        // the GL context.
        if (mod)
            Mod_UnloadModel(mod.get());
        loadmodel = nullptr;
        EXPECT_EQ(r_meshbuffer_count, 0);
        GLBackendTest::TearDown();
    }

    std::unique_ptr<model_t> mod;
    float vertex3f[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    float normal3f[9] = {0, 0, 1, 0, 0, 1, 0, 0, 1};
    float texcoord2f[6] = {0, 0, 1, 0, 1, 1};
    // Four bytes for each vertex, and each group adds up to 255.
    unsigned char weights[12] = {255, 0, 0, 0, 128, 127, 0, 0, 1, 2, 3, 249};
    int element3i[3] = {0, 1, 2};
    // Differs from element3i at index 1, where 5 stands in place of 1; the paranoid test depends
    // on this mismatch.
    std::uint16_t element3s[3] = {0, 5, 2};
};

TEST_F(ModBuildVBOs, LaysOutTheArraysThatExistInOrder)
{
    Mod_BuildVBOs();
    const model_mesh_t &mesh = mod->surfmesh;
    ASSERT_NE(mesh.vbo_vertexbuffer, nullptr);
    // Offsets follow from three vertices: positions and normals take 3 x 12 = 36 bytes each,
    // texture coordinates 3 x 8 = 24 and weights 3 x 4 = 12. That gives 0, 36, 72 and 96, and 108
    // bytes in all; absent arrays take no room.
    EXPECT_EQ(mesh.vbooffset_vertex3f, 0);
    EXPECT_EQ(mesh.vbooffset_normal3f, 36);
    EXPECT_EQ(mesh.vbooffset_texcoordtexture2f, 72);
    EXPECT_EQ(mesh.vbooffset_skeletalweight4ub, 96);
    ASSERT_EQ(mesh.vbo_vertexbuffer->size, 108u);
    EXPECT_STREQ(mesh.vbo_vertexbuffer->name, "progs/mesh.mdl");
    const std::vector<std::uint8_t> bytes = GLBuffer_Read(mesh.vbo_vertexbuffer);
    const unsigned char *data = bytes.data();
    EXPECT_EQ(std::memcmp(data, vertex3f, 36), 0);
    EXPECT_EQ(std::memcmp(data + 36, normal3f, 36), 0);
    EXPECT_EQ(std::memcmp(data + 72, texcoord2f, 24), 0);
    EXPECT_EQ(std::memcmp(data + 96, weights, 12), 0);
    // Only 32-bit indices: a 32-bit index buffer of 12 bytes a triangle.
    ASSERT_NE(mesh.data_element3i_indexbuffer, nullptr);
    EXPECT_EQ(mesh.data_element3i_indexbuffer->size, 12u);
    EXPECT_EQ(mesh.data_element3i_indexbuffer->isindex16, 0);
    EXPECT_EQ(mesh.data_element3s_indexbuffer, nullptr);
    // Built buffers are kept.
    r_meshbuffer_t *first = mesh.vbo_vertexbuffer;
    Mod_BuildVBOs();
    EXPECT_EQ(mesh.vbo_vertexbuffer, first);
    // One vertex buffer and one index buffer; a second build that made new ones would raise the
    // count.
    EXPECT_EQ(r_meshbuffer_count, 2);
}

TEST_F(ModBuildVBOs, ParanoidModeRepairsTheSixteenBitCopy)
{
    mod->surfmesh.data_element3s = element3s;
    Cvar_SetQuick(&gl_paranoid, "1");
    EXPECT_EQ(Capture_Printed([] { Mod_BuildVBOs(); }), "Mod_BuildVBOs: element 1 is incorrect (5 should be 1)\n");
    // The repair writes into the model's own array and comes before the upload, so the buffer read
    // back below has to match the corrected indices.
    EXPECT_EQ(element3s[1], 1);
    const model_mesh_t &mesh = mod->surfmesh;
    ASSERT_NE(mesh.data_element3s_indexbuffer, nullptr);
    EXPECT_EQ(mesh.data_element3s_indexbuffer->size, 6u);
    EXPECT_EQ(mesh.data_element3s_indexbuffer->isindex16, 1);
    EXPECT_EQ(std::memcmp(GLBuffer_Read(mesh.data_element3s_indexbuffer).data(), element3s, 6), 0);
    EXPECT_EQ(mesh.data_element3i_indexbuffer, nullptr);   // the 16-bit copy serves

    // Built buffers are kept by a later build, so the model is unloaded first; it then needs a new
    // pool and its mesh fields set again before the second half can build anything.
    Mod_UnloadModel(mod.get());
    mod->mempool = Mem_AllocPool(mod->name, 0, nullptr);
    mod->surfmesh = {.num_triangles = 1, .data_element3i = element3i, .data_element3s = element3s,
                     .num_vertices = 3, .data_vertex3f = vertex3f};
    element3s[1] = 5;
    Cvar_SetQuick(&gl_paranoid, "0");
    EXPECT_EQ(Capture_Printed([] { Mod_BuildVBOs(); }), "");
    EXPECT_EQ(element3s[1], 5);            // unchecked without the setting
}

// Scenes of a framegroups text on a model of the given poses.
std::vector<animscene_t> FrameGroups(const char *text, int num_poses)
{
    const auto mod = std::make_unique<model_t>();
    mod->num_poses = num_poses;
    // The parser runs twice: without an output array it returns the number of scenes, then it
    // fills an array of that size. Both passes must agree, or the second would write past the end.
    std::vector<animscene_t> scenes(std::size_t(Mod_FrameGroups_Parse(mod.get(), text, nullptr)));
    EXPECT_EQ(Mod_FrameGroups_Parse(mod.get(), text, scenes.data()), int(scenes.size()));
    return scenes;
}

TEST(ModFrameGroups, LinesBecomeScenesClampedToThePoses)
{
    const enginestate_guard_t engine_state;
    Memory_Init();
    const struct {
        const char *why;
        const char *text;
        int poses;
        // Expected scenes are name, first frame, frame count, loop and rate, while the text gives
        // first frame, count, rate, loop and name. With 20 poses, "15 10" keeps frames 15 to 19
        // and so 5 frames, and "30 5" falls back to the last frame, 19, with a count of 1.
        std::vector<animscene_t> scenes;
    } cases[] = {
        {"defaults", "12 5", 20, {{"groupified_0_anim", 12, 5, 1, 20}}},
        {"all fields, comments skipped, extra words ignored",
         "0 10 15 0 run // comment\n/* a\nb */ 10 5 0.5 1 stand extra\n\n", 20,
         {{"run", 0, 10, 0, 15}, {"stand", 10, 5, 1, 1}}},
        {"first frame past the end", "30 5", 20, {{"groupified_0_anim", 19, 1, 1, 20}}},
        {"count past the end", "15 10", 20, {{"groupified_0_anim", 15, 5, 1, 20}}},
        {"negative first frame and count", "-4 -2", 20, {{"groupified_0_anim", 0, 1, 1, 20}}},
        {"a model without poses keeps frame 0", "3 4 10 0 walk", 0, {{"walk", 0, 0, 0, 10}}},
        {"a long name is cut", "0 1 20 1 abcdefghijabcdefghijabcdefghijabcdefghij", 20,
         {{"abcdefghijabcdefghijabcdefghija", 0, 1, 1, 20}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const std::vector<animscene_t> scenes = FrameGroups(c.text, c.poses);
        // Fatal, because the loop below indexes both lists.
        ASSERT_EQ(scenes.size(), c.scenes.size());
        for (std::size_t i = 0; i < scenes.size(); ++i) {
            EXPECT_STREQ(scenes[i].name, c.scenes[i].name);
            EXPECT_EQ(scenes[i].firstframe, c.scenes[i].firstframe);
            EXPECT_EQ(scenes[i].framecount, c.scenes[i].framecount);
            EXPECT_EQ(scenes[i].loop, c.scenes[i].loop);
            EXPECT_FLOAT_EQ(scenes[i].framerate, c.scenes[i].framerate);
        }
    }
    std::vector<animscene_t> none;
    // The warning appears twice because FrameGroups parses the text once to count and once to
    // fill.
    EXPECT_EQ(Capture_Printed([&] { none = FrameGroups("12\n", 20); }),
              "framegroups file: missing number of frames\nframegroups file: missing number of frames\n");
    EXPECT_TRUE(none.empty());
}

// A sprite or map has no poses; its framegroups must not hand the blending a
// negative frame.
TEST_F(ModelCache, FrameGroupsOfAModelWithoutPosesBlendFrameZero)
{
    Cvar_RegisterVariable(&r_lerpmodels);
    WriteModel("progs/still.mdl", "JDPO");
    // The scenes belong to the model whose full name, extension included, comes before
    // .framegroups. First frame 5 and count 3 must both be cut down, since the loader reports no
    // poses.
    WriteModel("progs/still.mdl.framegroups", "5 3 10 1 idle\n");
    testloader.num_poses = 0;
    model_t *mod = Mod_LoadByName("progs/still.mdl", true, false, nullptr);
    ASSERT_EQ(mod->numframes, 1);
    ASSERT_NE(mod->animscenes, nullptr);
    EXPECT_STREQ(mod->animscenes[0].name, "idle");
    EXPECT_EQ(mod->animscenes[0].firstframe, 0);
    const framegroupblend_t groups[MAX_FRAMEGROUPBLENDS] = {{0, 1, 0}};
    frameblend_t blend[MAX_FRAMEBLENDS];
    // The one active group must become a blend of frame 0 at full weight; a first frame clamped to
    // poses - 1 would give -1 here.
    VM_FrameBlendFromFrameGroupBlend(blend, groups, mod, 0.75);
    EXPECT_EQ(blend[0].subframe, 0);
    EXPECT_FLOAT_EQ(blend[0].lerp, 1);

    WriteModel("progs/empty.mdl", "JDPO");
    // A file with nothing but a comment holds no scenes, so the frame count set by the loader has
    // to stay in force.
    WriteModel("progs/empty.mdl.framegroups", "// nothing here\n");
    model_t *empty = nullptr;
    EXPECT_EQ(Capture_Printed([&] { empty = Mod_LoadByName("progs/empty.mdl", true, false, nullptr); }),
              "no scene found in framegroups file, aborting\n");
    EXPECT_EQ(empty->numframes, 1);        // the loader's own
    EXPECT_EQ(empty->animscenes, nullptr);
}

// Random texts: every scene stays inside the poses, whatever the text.
TEST(ModFrameGroups, RandomTextsGiveScenesInsideThePoses)
{
    const enginestate_guard_t engine_state;
    Memory_Init();
    // The fixed seed makes a failure repeatable, and the trace below prints the text and pose
    // count that caused it.
    std::mt19937 random(17);
    // Picked to reach the parser's special cases: signs, decimal points, line ends, comment marks
    // and quotes. The terminating zero is left out of the draw, so a text is not cut short by
    // accident.
    constexpr char alphabet[] = "0123456789 -.\n\t/*\"abz";
    for (int round = 0; round < 3000; ++round) {
        std::string text(random() % 80, ' ');
        for (char &c : text)
            c = alphabet[random() % (sizeof(alphabet) - 1)];
        // Between 0 and 3 poses, so the clamps are hit often and the model without poses comes up
        // in about a quarter of the rounds.
        const int poses = int(random() % 4);
        SCOPED_TRACE(testing::PrintToString(text) + " poses " + std::to_string(poses));
        std::vector<animscene_t> scenes;
        Capture_Printed([&] { scenes = FrameGroups(text.c_str(), poses); });
        for (const animscene_t &scene : scenes) {
            ASSERT_GE(scene.firstframe, 0);
            ASSERT_GE(scene.framecount, 0);
            // A model without poses is treated as having the single frame 0, hence the limit of at
            // least 1.
            ASSERT_LE(scene.firstframe + scene.framecount, std::max(poses, 1));
            ASSERT_GE(scene.framerate, 1);
            ASSERT_TRUE(scene.loop == 0 || scene.loop == 1);
            // A length below the array size proves that the name still has its terminating zero
            // after being cut.
            ASSERT_LT(std::strlen(scene.name), sizeof(scene.name));
        }
    }
}

} // namespace
