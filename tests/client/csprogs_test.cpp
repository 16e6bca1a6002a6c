// The client game program's host: where the program comes from and when it
// runs, the engine's entry calls into it, its entities from svc_cszhentities,
// their render entities and attachment matrices, and what it may reach.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "client/cl_collision.h"
#include "client/cl_demo.h"
#include "client/client.h"
#include "client/csprogs.h"
#include "client/cl_effects.h"
#include "client/csprogs_polygons.h"
#include "core/cmd.h"
#include "core/common.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_pack.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "fixtures/client_world.h"
#include "fixtures/console_capture.h"
#include "fixtures/csprogs_fixture.h"
#include "fixtures/engine_state.h"
#include "fixtures/harnest_fixture.h"
#include "fixtures/mesh_fixture.h"
#include "fixtures/pack_fixture.h"
#include "fixtures/tempgame_fixture.h"
#include "gfx/vid.h"
#include "net/netconn.h"
#include "models/model_skeletal.h"
#include "render/gl_rmain.h"
#include "render/r_entity.h"
#include "render/r_scene.h"
#include "screen/sbar.h"
#include "server/server.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "world/collision.h"
#include "world/world.h"

namespace {

class CSProgs : public csprogsclient_t {};

void PutShort(std::vector<std::uint8_t> &m, int v)
{
    m.push_back(std::uint8_t(v & 0xFF));
    m.push_back(std::uint8_t((v >> 8) & 0xFF));
}

// Where the program may come from, each with the announced CRC and size and
// without: the buffered download, the cache file, a pack under dlcache/ and
// the plain file load when they match; a mismatch disconnects, and in a demo
// only warns.
TEST_F(CSProgs, TheProgramRunsOnlyWhenItsCrcAndSizeMatchWhereverItComesFrom)
{
    const progs_file_t file = CSProgsFixture_Program();
    const int crc = CSProgsFixture_CRC(file);
    const int size = int(file.bytes.size());
    const std::string bytes(file.bytes.begin(), file.bytes.end());
    const std::string cachename = "dlcache/csprogs.dat." + std::to_string(size) + "." + std::to_string(crc);
    enum source_t { BUFFERED, CACHEFILE, CACHEPACK, PLAIN };
    const struct {
        const char *what;
        source_t source;
        int crcdelta;                      // added to the announced CRC
        bool demo;
        bool runs;
        const char *printed;
    } cases[] = {
        {"buffered download", BUFFERED, 0, false, true, "CSZH_Init\n"},
        {"cache file", CACHEFILE, 0, false, true, "CSZH_Init\n"},
        {"plain file", PLAIN, 0, false, true, "CSZH_Init\n"},
        {"plain file of another CRC", PLAIN, 1, false, false, "is not the same version as the server"},
        {"plain file of another CRC in a demo", PLAIN, 1, true, true, "Warning: Your csprogs.dat is not the same"},
        {"pack of another CRC", CACHEPACK, 1, false, false, "is not the same version as the server"},
        {"pack under dlcache/", CACHEPACK, 0, false, true, "CSZH_Init\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(GameDir() / "dlcache");
        std::filesystem::remove(GameDir() / "csprogs.dat");
        switch (c.source) {
        case BUFFERED:
            cls.cszh_buffer = static_cast<unsigned char *>(Mem_Alloc(cls.long_term_pool, nullptr, file.bytes.size()));
            std::memcpy(cls.cszh_buffer, file.bytes.data(), file.bytes.size());
            cls.cszh_buffer_size = file.bytes.size();
            break;
        case CACHEFILE:
            CSProgsFixture_Write(GameDir(), cachename, file);
            break;
        case CACHEPACK: {
            const zipfixture_file_t entries[] = {{.name = "csprogs.dat", .data = bytes}};
            std::filesystem::create_directories(GameDir() / "dlcache");
            PackFixture_WriteFile((GameDir() / "dlcache" / "maps.pk3").string(), PackFixture_ZIP(entries));
            FS_Rescan();
            Capture_Printed([] { FS_AddPack("dlcache/maps.pk3", nullptr, true); });
            break;
        }
        case PLAIN:
            CSProgsFixture_Write(GameDir(), "csprogs.dat", file);
            break;
        }
        if (c.source != CACHEPACK)
            FS_Rescan();
        cls.demoplayback = c.demo;
        CSProgsFixture_Announce(crc + c.crcdelta, size);
        const std::string printed = Capture_PrintedPlain([] { CL_VM_Init(); });
        EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
        EXPECT_EQ(cl.cszh_loaded != 0, c.runs);
        EXPECT_EQ(prvm_prog_list[PRVM_CLIENTPROG].loaded != 0, c.runs);
        EXPECT_EQ(cszh_progcrc.integer, -1) << "every start forgets the announcement";
        EXPECT_EQ(cls.cszh_buffer, nullptr);
        Capture_Printed([] { CL_VM_Shutdown(); });
        cls.demoplayback = 0;
    }
}

TEST_F(CSProgs, NoAnnouncementStartsNothingAndAMissingFileDisconnects)
{
    CSProgsFixture_Announce(-1, -1);
    EXPECT_EQ(Capture_Printed([] { CL_VM_Init(); }), "");
    EXPECT_EQ(cl.cszh_loaded, 0);
    CSProgsFixture_Announce(1234, 99);
    const std::string printed = Capture_PrintedPlain([] { CL_VM_Init(); });
    EXPECT_NE(printed.find("CL_VM_Init: server requires CSZH, but \"csprogs.dat\" wasn't found"), std::string::npos)
        << printed;
    EXPECT_EQ(cl.cszh_loaded, 0);
}

// The entry calls reach the program with their globals: the view with the
// player's ground and water flags (declared as floats or as vectors), a key,
// a registered command, two prints joined into one line, a centre print and
// stuffed text; the shutdown last.
TEST_F(CSProgs, EntryCallsReachTheProgramWithTheirGlobals)
{
    for (const bool floats : {true, false}) {
        SCOPED_TRACE(floats ? "float flags" : "vector flags");
        csprogsfixture_options_t options;
        options.float_pmove_flags = floats;
        EXPECT_EQ(Start(CSProgsFixture_Program(options)), "CSZH_Init\n");
        ASSERT_EQ(cl.cszh_loaded, 1);
        cl.onground = 1;
        cl.inwater = 0;
        vid.width = 640;
        std::string printed = Capture_Printed([] { EXPECT_EQ(CL_VM_UpdateView(0.01), 1); });
        EXPECT_EQ(printed, "CSZH_UpdateView 640 1 0\n");
        printed = Capture_Printed([] { EXPECT_TRUE(CL_VM_InputEvent(0, 65, 97)); });
        EXPECT_EQ(printed, "CSZH_InputEvent 0 65 97\n");
        printed = Capture_Printed([] { Cmd_ExecuteString("cszhcmd one two", CMD_SRC_CONSOLE, false); });
        EXPECT_EQ(printed, "CSZH_ConsoleCommand cszhcmd one two\n");
        printed = Capture_Printed([] {
            CL_VM_Parse_Print("half a ");
            CL_VM_Parse_Print("line\n");
        });
        EXPECT_EQ(printed, "CSZH_Parse_Print [half a line\n]\n");
        printed = Capture_Printed([] { CL_VM_Parse_CenterPrint("centre"); });
        EXPECT_EQ(printed, "CSZH_Parse_CenterPrint centre\n");
        printed = Capture_Printed([] { CL_VM_Parse_StuffCmd("echo stuffed\n"); });
        EXPECT_EQ(printed, "CSZH_Parse_StuffCmd [echo stuffed\n]\n");
        EXPECT_EQ(Capture_Printed([] { CL_VM_Shutdown(); }), "CSZH_Shutdown\n");
        EXPECT_EQ(prvm_prog_list[PRVM_CLIENTPROG].loaded, 0);
        printed = Capture_Printed([] { Cmd_ExecuteString("cszhcmd", CMD_SRC_CONSOLE, false); });
        EXPECT_EQ(printed.find("CSZH_ConsoleCommand"), std::string::npos) << "the mark goes with the program";
    }
}

// The scoreboard commands keep their flag and tell the program: a press
// while shown passes nothing, a release passes 0 every time.
TEST_F(CSProgs, TheScoreboardCommandsTellTheProgram)
{
    Start(CSProgsFixture_Program({}));
    ASSERT_EQ(cl.cszh_loaded, 1);
    Sbar_Init();
    float &shown = PRVM_GlobalField(CL_VM_Prog(), PRVM_GLOBAL_sb_showscores)->f;
    const auto run = [](const char *command) { Cmd_ExecuteString(command, CMD_SRC_CONSOLE, false); };
    run("+showscores");
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(sb_showscores, 1);
    shown = 5;
    run("+showscores");
    EXPECT_EQ(shown, 5);
    run("-showscores");
    EXPECT_EQ(shown, 0);
    EXPECT_EQ(sb_showscores, 0);
    shown = 5;
    run("-showscores");
    EXPECT_EQ(shown, 0);
}

// A text that no longer fits the line buffer is delivered after the buffered
// one, and a text longer than the buffer goes in pieces: nothing is lost.
TEST_F(CSProgs, PrintsThatOverflowTheLineBufferArriveWhole)
{
    csprogsfixture_options_t options;
    options.print_lengths = true;
    Start(CSProgsFixture_Program(options));
    const std::string first(16000, 'x'), second(1000, 'y'), long_text(40000, 'z');
    std::string printed = Capture_Printed([&] {
        CL_VM_Parse_Print(first.c_str());
        CL_VM_Parse_Print(second.c_str());
        CL_VM_Parse_Print("\n");
    });
    EXPECT_EQ(printed, "CSZH_Parse_Print 16000\nCSZH_Parse_Print 1001\n");
    printed = Capture_Printed([&] { CL_VM_Parse_Print((long_text + "\n").c_str()); });
    EXPECT_EQ(printed, "CSZH_Parse_Print 16383\nCSZH_Parse_Print 16383\nCSZH_Parse_Print 7235\n");
}

TEST_F(CSProgs, WithoutTheProgramTheCallsTakeTheirFallbacks)
{
    csprogsfixture_options_t options;
    options.print_function = false;
    Start(CSProgsFixture_Program(options));
    EXPECT_EQ(Capture_Printed([] { CL_VM_Parse_Print("plain\n"); }), "plain\n");
    EXPECT_FALSE(CL_VM_Parse_TempEntity());
    const float origin[3] = {};
    EXPECT_FALSE(CL_VM_Event_Sound(1, 0, 1, origin, 0, 1, 1, 1));
    Capture_Printed([] { CL_VM_Shutdown(); });
    EXPECT_EQ(CL_VM_UpdateView(0.01), 0);
    cl.viewentity = 7;
    EXPECT_EQ(CL_VM_GetViewEntitySoundNumber(), 7);
}

// The program may mark engine commands as its own, but not the two that let
// the player leave: those keep running as the engine's.
TEST_F(CSProgs, TheProgramCannotTakeQuitOrDisconnect)
{
    const struct {
        const char *command;
        bool taken;
    } cases[] = {{"quit", false}, {"disconnect", false}, {"echo", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        csprogsfixture_options_t options;
        options.init_command = c.command;
        const std::string started = Start(CSProgsFixture_Program(options));
        EXPECT_EQ(started.find("stays the engine's") != std::string::npos, !c.taken) << started;
        ASSERT_EQ(cl.cszh_loaded, 1);
        if (std::strcmp(c.command, "quit") == 0)
            continue;                      // typing it would end the test program
        const std::string printed = Capture_Printed([&] { Cmd_ExecuteString(c.command, CMD_SRC_CONSOLE, false); });
        EXPECT_EQ(printed.find("CSZH_ConsoleCommand") != std::string::npos, c.taken) << printed;
        Capture_Printed([] { CL_VM_Shutdown(); });
    }
}

// A host error marks the program stopped; the shutdown that follows still
// resets the VM, so nothing of the program outlives the game.
TEST_F(CSProgs, AHostErrorLeavesNoProgramLoaded)
{
    Start(CSProgsFixture_Program());
    ASSERT_EQ(prvm_prog_list[PRVM_CLIENTPROG].loaded, 1);
    testing::internal::CaptureStdout();
    const std::string error = Capture_HostError([] { Host_Error("on purpose"); });
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, "on purpose");
    EXPECT_EQ(printed.find("CSZH_Shutdown"), std::string::npos) << "a program in error is not called again";
    EXPECT_EQ(prvm_prog_list[PRVM_CLIENTPROG].loaded, 0);
    EXPECT_EQ(cl.cszh_loaded, 0);
}

// svc_cszhentities: new numbers spawn entities whose first update says so,
// known ones update, removals of known ones call the program and unmapped
// ones nothing.
TEST_F(CSProgs, EntityMessagesSpawnUpdateAndRemoveInOrder)
{
    Start(CSProgsFixture_Program());
    std::vector<std::uint8_t> m;
    PutShort(m, 5);
    m.push_back(7);
    PutShort(m, 6);
    m.push_back(8);
    PutShort(m, 5);
    m.push_back(9);
    PutShort(m, 0x8000 | 6);
    PutShort(m, 0x8000 | 99);
    PutShort(m, 0);
    EXPECT_EQ(ReadEntities(m), "CSZH_Ent_Update 5 1 7\nCSZH_Ent_Update 6 1 8\nCSZH_Ent_Update 5 0 9\n"
                               "CSZH_Ent_Remove 6\n");
    EXPECT_NE(cl_cszh_entitymap[5], 0);
    EXPECT_EQ(cl_cszh_entitymap[6], 0);
    prvm_prog_t *prog = CL_VM_Prog();
    EXPECT_EQ(PRVM_EdictField(prog, PRVM_EDICT_NUM(prog, cl_cszh_entitymap[5]), PRVM_FIELD_entnum)->f, 5);
    // Cut short: the list ends where the message does.
    m = {};
    PutShort(m, 8);
    EXPECT_EQ(ReadEntities(m), "CSZH_Ent_Update 8 1 -1\n");
    m = {0x09};
    EXPECT_EQ(ReadEntities(m), "");
}

TEST_F(CSProgs, EntityMessagesWithoutAProgramOrWithABadSpawnEndTheGame)
{
    std::vector<std::uint8_t> m;
    PutShort(m, 3000);
    m.push_back(1);
    PutShort(m, 0);
    EXPECT_EQ(ReadEntitiesError(m), "CSZH_ReadEntities: CSZH is not loaded");
    csprogsfixture_options_t options;
    options.spawn_function = true;
    Start(CSProgsFixture_Program(options));
    const std::string error = ReadEntitiesError(m);
    EXPECT_NE(error.find("PRVM_EDICT_NUM: client: bad number"), std::string::npos) << error;
    EXPECT_EQ(prvm_prog_list[PRVM_CLIENTPROG].loaded, 0);
}

} // namespace

namespace {

// Program entities on the tagged mesh model (two frames, three tags; frame f
// is the box raised by f * MESHFIXTURE_LIFT, tag t of frame f sits at
// (t, f, 10t + f)).
class CSProgsEntities : public CSProgs {
protected:
    static constexpr int MODEL = 10;
    model_t *tagged = nullptr;
    prvm_prog_t *prog = nullptr;

    void SetUp() override
    {
        CSProgs::SetUp();
        const fixture_file_t jdp3 = MeshFixture_JDP3();
        ASSERT_TRUE(FS_WriteFile("progs/tagged.jdp3", std::as_bytes(std::span(jdp3.bytes))));
        tagged = ClientWorld_LoadModel("progs/tagged.jdp3");
        ASSERT_NE(tagged, nullptr);
        cl.model_precache[MODEL] = tagged;
        Start(CSProgsFixture_Program());
        prog = CL_VM_Prog();
        ASSERT_EQ(prog->loaded, 1);
    }

    prvm_edict_t *Spawn(float x, float y, float z, float yaw = 0, int model = MODEL)
    {
        prvm_edict_t *e = PRVM_ED_Alloc(prog);
        PRVM_EdictField(prog, e, PRVM_FIELD_modelindex)->f = float(model);
        prvm_cell_t *origin = PRVM_EdictField(prog, e, PRVM_FIELD_origin);
        origin[0].f = x;
        origin[1].f = y;
        origin[2].f = z;
        PRVM_EdictField(prog, e, PRVM_FIELD_angles)[1].f = yaw;
        return e;
    }
    void Attach(prvm_edict_t *child, prvm_edict_t *parent, int tag)
    {
        PRVM_EdictField(prog, child, PRVM_FIELD_tag_entity)->i = PRVM_NUM_FOR_EDICT(prog, parent);
        PRVM_EdictField(prog, child, PRVM_FIELD_tag_index)->f = float(tag);
    }
    // The entity's own matrix as a mesh model draws it, and tag index of
    // frame's pose.
    mat4_t Own(prvm_edict_t *e)
    {
        const prvm_cell_t *o = PRVM_EdictField(prog, e, PRVM_FIELD_origin);
        const prvm_cell_t *a = PRVM_EdictField(prog, e, PRVM_FIELD_angles);
        mat4_t m;
        Mat4_CreateFromOriginAnglesScale(&m, o[0].f, o[1].f, o[2].f, -a[0].f, a[1].f, a[2].f, 1);
        return m;
    }
    mat4_t Tag(int index, int frame)
    {
        frameblend_t blend[MAX_FRAMEBLENDS] = {};
        blend[0] = {.subframe = frame, .lerp = 1};
        mat4_t m;
        EXPECT_EQ(Mod_Alias_GetTagMatrix(tagged, blend, nullptr, index, &m), 0);
        return m;
    }
    static mat4_t Product(std::initializer_list<mat4_t> factors)
    {
        mat4_t out;
        Mat4_SetIdentity(&out);
        for (const mat4_t &f : factors) {
            mat4_t next;
            Mat4_Concat(&next, &out, &f);
            out = next;
        }
        return out;
    }
    static void ExpectNear(const mat4_t &a, const mat4_t &b)
    {
        for (int r = 0; r < 3; r++)
            for (int c = 0; c < 4; c++)
                EXPECT_NEAR(a.m[r][c], b.m[r][c], 1e-3f) << "row " << r << " column " << c;
    }
};

// A chain of three: the grandchild's matrix is the product of every pose and
// tag on the way to the root, each tag of its parent's current frame.
TEST_F(CSProgsEntities, AttachmentMatricesAreTheProductOfThePosesAndTags)
{
    prvm_edict_t *root = Spawn(100, 0, 0, 90);
    prvm_edict_t *child = Spawn(1, 2, 3, 30);
    prvm_edict_t *leaf = Spawn(0, 0, 5);
    Attach(child, root, 2);
    Attach(leaf, child, 1);
    PRVM_EdictField(prog, root, PRVM_FIELD_frame)->f = 1;
    mat4_t m;
    float shading[3];
    ASSERT_EQ(CL_GetTagMatrix(prog, &m, leaf, 0, shading), CL_TAG_OK);
    const mat4_t expected = Product({Own(root), Tag(1, 1), Own(child), Tag(0, 0), Own(leaf)});
    ExpectNear(m, expected);
    float origin[3];
    Mat4_GetOrigin(&expected, origin);
    for (int k = 0; k < 3; k++)
        EXPECT_NEAR(shading[k], origin[k], 1e-3f);
    ASSERT_EQ(CL_GetTagMatrix(prog, &m, root, 3, nullptr), CL_TAG_OK);
    ExpectNear(m, Product({Own(root), Tag(2, 1)}));
}

TEST_F(CSProgsEntities, TagMatrixCodesForTheWorldFreedModellessLoopingAndUntagged)
{
    prvm_edict_t *a = Spawn(0, 0, 0), *b = Spawn(5, 0, 0), *freed = Spawn(0, 0, 0), *bare = Spawn(0, 0, 0, 0, 0);
    Attach(a, b, 1);
    Attach(b, a, 1);
    PRVM_ED_Free(prog, freed);
    const struct {
        const char *what;
        prvm_edict_t *ent;
        int tag;
        int code;
    } cases[] = {
        {"world", prog->edicts, 0, CL_TAG_WORLD},
        {"freed", freed, 0, CL_TAG_FREE},
        {"no model", bare, 0, CL_TAG_NOMODEL},
        {"a chain that loops", a, 0, CL_TAG_RUNAWAY},
        {"a tag the model lacks", b, 99, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        mat4_t m;
        EXPECT_EQ(CL_GetTagMatrix(prog, &m, c.ent, c.tag, nullptr), c.code);
    }
}

// On the skeletal fixture's rig, posed (pose 1), moved, turned and scaled:
// tag b + 1 is the entity's placement times bone b's model-space pose, the
// same products the server's tag matrices are held to; two rigs attached to
// each other run out at 5.
TEST_F(CSProgsEntities, SkeletalTagsAreThePlacementTimesTheBonePoses)
{
    const skelfixture_file_t rigfile = SkelFixture_HARNEST();
    ASSERT_TRUE(FS_WriteFile("models/rig.hrn", std::as_bytes(std::span(rigfile.bytes))));
    model_t *rig = ClientWorld_LoadModel("models/rig.hrn");
    ASSERT_NE(rig, nullptr);
    constexpr int RIG = MODEL + 1;
    cl.model_precache[RIG] = rig;
    prvm_edict_t *ent = Spawn(100, -50, 20, 90, RIG);
    prvm_cell_t *angles = PRVM_EdictField(prog, ent, PRVM_FIELD_angles);
    angles[0].f = 30;
    angles[2].f = 10;
    PRVM_EdictField(prog, ent, PRVM_FIELD_scale)->f = 2;
    PRVM_EdictField(prog, ent, PRVM_FIELD_frame)->f = 1;      // "all", just past its second pose
    PRVM_EdictField(prog, ent, PRVM_FIELD_frame1time)->f = float(cl.time - 0.10001);
    mat4_t placed;
    Mat4_CreateFromOriginAnglesScale(&placed, 100, -50, 20, -30, 90, 10, 2);
    for (int b = 0; b < SKELFIXTURE_BONES; b++) {
        SCOPED_TRACE(b);
        float pose[3][4];
        SkelFixture_AbsolutePose(1, b, pose);
        mat4_t bone;
        Mat4_SetIdentity(&bone);
        for (int r = 0; r < 3; r++)
            for (int c = 0; c < 4; c++)
                bone.m[r][c] = pose[r][c];
        mat4_t m;
        ASSERT_EQ(CL_GetTagMatrix(prog, &m, ent, b + 1, nullptr), CL_TAG_OK);
        const mat4_t expected = Product({placed, bone});
        for (int r = 0; r < 3; r++)
            for (int c = 0; c < 4; c++)
                EXPECT_NEAR(m.m[r][c], expected.m[r][c], 2e-2f) << "row " << r << " column " << c;
    }
    prvm_edict_t *other = Spawn(0, 0, 0, 0, RIG);
    Attach(other, ent, 2);
    Attach(ent, other, 3);
    mat4_t m;
    EXPECT_EQ(CL_GetTagMatrix(prog, &m, other, 1, nullptr), CL_TAG_RUNAWAY);
    cl.model_precache[RIG] = nullptr;
}

// With renderflags 0x10 the axes come from v_forward, v_right and v_up, the
// angles ignored and the scale applied to all three.
TEST_F(CSProgsEntities, AxisEntitiesTakeTheViewVectorsScaled)
{
    prvm_edict_t *e = Spawn(7, 8, 9, 45);
    PRVM_EdictField(prog, e, PRVM_FIELD_renderflags)->f = 0x10;
    PRVM_EdictField(prog, e, PRVM_FIELD_scale)->f = 2;
    const float f[3] = {0, 1, 0}, r[3] = {0, 0, -1}, u[3] = {-1, 0, 0};
    for (int k = 0; k < 3; k++) {
        PRVM_GlobalField(prog, PRVM_GLOBAL_v_forward)[k].f = f[k];
        PRVM_GlobalField(prog, PRVM_GLOBAL_v_right)[k].f = r[k];
        PRVM_GlobalField(prog, PRVM_GLOBAL_v_up)[k].f = u[k];
    }
    mat4_t m;
    CL_GetEntityMatrix(prog, e, &m, false);
    float forward[3], left[3], up[3], origin[3];
    Mat4_ToVectors(&m, forward, left, up, origin);
    for (int k = 0; k < 3; k++) {
        EXPECT_FLOAT_EQ(forward[k], 2 * f[k]);
        EXPECT_FLOAT_EQ(left[k], -2 * r[k]);
        EXPECT_FLOAT_EQ(up[k], 2 * u[k]);
    }
    EXPECT_FLOAT_EQ(origin[0], 7);
}

// A program entity's sound comes from where its attachments put it; a freed
// one has none.
TEST_F(CSProgsEntities, SoundsComeFromTheEntitysPlace)
{
    prvm_edict_t *root = Spawn(100, 0, 0, 90);
    prvm_edict_t *child = Spawn(1, 2, 3);
    Attach(child, root, 2);
    float origin[3];
    ASSERT_TRUE(CL_VM_GetEntitySoundOrigin(32768 + PRVM_NUM_FOR_EDICT(prog, child), origin));
    float expected[3];
    const mat4_t m = Product({Own(root), Tag(1, 0), Own(child)});
    Mat4_GetOrigin(&m, expected);
    for (int k = 0; k < 3; k++)
        EXPECT_NEAR(origin[k], expected[k], 1e-3f);
    PRVM_ED_Free(prog, child);
    EXPECT_FALSE(CL_VM_GetEntitySoundOrigin(32768 + PRVM_NUM_FOR_EDICT(prog, child), origin));
    cl.viewentity = 6;
    cl_cszh_entitymap[6] = std::uint16_t(PRVM_NUM_FOR_EDICT(prog, root));
    EXPECT_EQ(CL_VM_GetViewEntitySoundNumber(), 32768 + PRVM_NUM_FOR_EDICT(prog, root));
}

// The camera hook moves the view and carries the clip plane along; an entity
// without one leaves the view alone.
TEST_F(CSProgsEntities, CameraEntitiesMoveTheViewAndItsClipPlane)
{
    prvm_edict_t *camera = Spawn(0, 0, 0);
    PRVM_EdictField(prog, camera, PRVM_FIELD_camera_transform)->i = PRVM_ED_FindFunctionNumber(prog, "camera");
    prvm_edict_t *plain = Spawn(0, 0, 0);
    mat4_t view;
    Mat4_CreateTranslate(&view, 10, 0, 0);
    plane_t plane;
    plane.normal[2] = 1;
    plane.dist = 5;
    float from[3];
    EXPECT_FALSE(CL_VM_TransformView(PRVM_NUM_FOR_EDICT(prog, plain), &view, &plane, from));
    ASSERT_TRUE(CL_VM_TransformView(PRVM_NUM_FOR_EDICT(prog, camera), &view, &plane, from));
    float origin[3];
    Mat4_GetOrigin(&view, origin);
    EXPECT_FLOAT_EQ(origin[0], 10);
    EXPECT_FLOAT_EQ(origin[2], 64);
    EXPECT_FLOAT_EQ(plane.dist, 69);
    EXPECT_FLOAT_EQ(from[0], 10) << "seen from where the view was";
    EXPECT_TRUE(CL_VM_TransformView(PRVM_NUM_FOR_EDICT(prog, camera), nullptr, nullptr, nullptr));
}

// A hit-model trace meets the entity in the pose its host last gave it.
TEST_F(CSProgsEntities, HitModelTracesMeetTheEntitysCurrentFrame)
{
    for (const int frame : {0, 1}) {
        SCOPED_TRACE(frame);
        prvm_edict_t *e = Spawn(0, 0, 0);
        PRVM_EdictField(prog, e, PRVM_FIELD_solid)->f = SOLID_BBOX;
        PRVM_EdictField(prog, e, PRVM_FIELD_frame)->f = float(frame);
        for (int k = 0; k < 3; k++) {
            PRVM_EdictField(prog, e, PRVM_FIELD_mins)[k].f = -64;
            PRVM_EdictField(prog, e, PRVM_FIELD_maxs)[k].f = 64;
        }
        CL_LinkEdict(e);
        CL_VM_UpdateAnimation(prog, e, tagged);
        trace_t tr;
        const float start[3] = {0, 0, 100}, end[3] = {0, 0, -100};
        CL_TraceLine(&tr, start, end, MOVE_HITMODEL, nullptr, SUPERCONTENTS_SOLID | SUPERCONTENTS_BODY, 0, 0, 0, 0,
                     0, nullptr, 1, 0);
        EXPECT_LT(tr.fraction, 1);
        EXPECT_NEAR(tr.endpos[2], 32 + frame * MESHFIXTURE_LIFT, 0.1);
        PRVM_ED_Free(prog, e);
    }
}

// The render entity of a program entity: defaults for zero fields, the
// colour map by player slot or as colours, the model's effects, the flags.
TEST_F(CSProgsEntities, RenderEntitiesTakeTheFieldsWithTheirDefaults)
{
    cl.maxclients = 8;
    static player_record_t scores[8] = {};
    scores[1].colors = 0x4d;
    cl.scores = scores;
    r_refdef.scene.entity_count = 0;
    const struct {
        const char *what;
        float colormap, alpha, scale, renderflags;
        int flags;                          // expected, of the renderflags' ones
        int colors;                         // the colour value CL_SetEntityColormapColors gets, -1 none
    } cases[] = {
        {"defaults", 0, 0, 0, 0, 0, -1},
        {"player 2's colours", 2, 0.5f, 3, 0x8, ENTFLAG_ADDITIVE, 0x4d},
        {"colours given as the value", 1030, 1, 1, 0x4, ENTFLAG_NODEPTHTEST, 1030 & 0xff},
        {"view model", 0, 1, 1, 0x1, 0x4 | ENTFLAG_NODEPTHTEST, -1},
    };
    int number = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        prvm_edict_t *e = Spawn(0, 0, 0);
        PRVM_EdictField(prog, e, PRVM_FIELD_colormap)->f = c.colormap;
        PRVM_EdictField(prog, e, PRVM_FIELD_alpha)->f = c.alpha;
        PRVM_EdictField(prog, e, PRVM_FIELD_scale)->f = c.scale;
        PRVM_EdictField(prog, e, PRVM_FIELD_renderflags)->f = c.renderflags;
        PRVM_EdictField(prog, e, PRVM_FIELD_frame)->f = 1;
        ASSERT_TRUE(CSZH_AddEntityToScene(e, number));
        const render_entity_t &r = cl.cszh_render_entities[number];
        EXPECT_EQ(r_refdef.scene.entity_list[r_refdef.scene.entity_count - 1], &r);
        EXPECT_EQ(r.entity_number, number + 32768);
        EXPECT_EQ(r.model, tagged);
        EXPECT_FLOAT_EQ(r.opacity, c.alpha ? c.alpha : 1);
        EXPECT_FLOAT_EQ(r.scale, c.scale ? c.scale : 1);
        EXPECT_EQ(r.render_flags & c.flags, c.flags);
        EXPECT_EQ(r.blended_frames[0].subframe, 1) << "the frame blend is the entity's";
        render_entity_t reference;
        CL_SetEntityColormapColors(&reference, c.colors);
        for (int k = 0; k < 3; k++)
            EXPECT_FLOAT_EQ(r.pants_colour[k], reference.pants_colour[k]);
        number++;
    }
    prvm_edict_t *bare = Spawn(0, 0, 0, 0, 0);
    EXPECT_FALSE(CSZH_AddEntityToScene(bare, number)) << "no model, nothing added";
    // Axes from zero view vectors, or a scale past any float: no placement.
    const int before = r_refdef.scene.entity_count;
    for (int k = 0; k < 3; k++)
        PRVM_GlobalField(prog, PRVM_GLOBAL_v_forward)[k].f = 0;
    prvm_edict_t *flat = Spawn(0, 0, 0);
    PRVM_EdictField(prog, flat, PRVM_FIELD_renderflags)->f = 0x10;
    EXPECT_FALSE(CSZH_AddEntityToScene(flat, number));
    prvm_edict_t *huge = Spawn(0, 0, 0);
    PRVM_EdictField(prog, huge, PRVM_FIELD_scale)->f = INFINITY;
    EXPECT_FALSE(CSZH_AddEntityToScene(huge, number));
    EXPECT_EQ(r_refdef.scene.entity_count, before);
    cl.scores = nullptr;
}

} // namespace

namespace {

// Vertex indices are 16 bits: three vertices a triangle up to 21845
// triangles, 65536 from there; a resize keeps what is in use.
TEST_F(CSProgs, PolygonBuffersGrowWithinSixteenBitIndices)
{
    const struct {
        int triangles, vertices;
    } cases[] = {{1, 3}, {21845, 65535}, {21846, 65536}, {40000, 65536}};
    for (const auto &c : cases)
        EXPECT_EQ(VM_Polygons_VertexCapacity(c.triangles), c.vertices) << c.triangles;
    Start(CSProgsFixture_Program());
    prvm_prog_t *prog = CL_VM_Prog();
    mempool_t *pool = Mem_AllocPool("VMPOLY", 0, nullptr);
    auto *polys = static_cast<prvm_polygons_t *>(Mem_Alloc(pool, nullptr, sizeof(prvm_polygons_t)));
    *polys = {.pool = pool, .initialized = 1, .max_triangles = 2};
    prog->polygons = polys;
    VM_Polygons_Resize(polys);
    ASSERT_EQ(polys->max_vertices, 6);
    polys->num_vertices = 2;
    polys->num_triangles = 1;
    polys->data_vertex3f[5] = 42;
    polys->data_triangles[0].elements[2] = 1;
    polys->max_triangles = 100;
    VM_Polygons_Resize(polys);
    EXPECT_EQ(polys->max_vertices, 300);
    EXPECT_EQ(polys->data_vertex3f[5], 42);
    EXPECT_EQ(polys->data_triangles[0].elements[2], 1);
    Capture_Printed([] { CL_VM_Shutdown(); });
    EXPECT_EQ(prog->polygons, nullptr) << "the reset frees the pool";
}

} // namespace

namespace {

// Every cut of a message of spawns, updates and a removal: the reader stops
// where the message does, the updates read -1 past its end, and the map only
// names live entities.
TEST_F(CSProgs, EntityMessagesCutAtEveryLengthStopCleanly)
{
    Start(CSProgsFixture_Program());
    std::vector<std::uint8_t> whole;
    for (int n : {3, 4, 3}) {
        PutShort(whole, n);
        whole.push_back(std::uint8_t(n));
    }
    PutShort(whole, 0x8000 | 4);
    PutShort(whole, 0);
    prvm_prog_t *prog = CL_VM_Prog();
    for (std::size_t cut = 0; cut <= whole.size(); cut++) {
        SCOPED_TRACE(cut);
        ReadEntities(std::vector<std::uint8_t>(whole.begin(), whole.begin() + std::ptrdiff_t(cut)));
        for (int n : {3, 4}) {
            if (cl_cszh_entitymap[n]) {
                EXPECT_FALSE(PRVM_EDICT_NUM(prog, cl_cszh_entitymap[n])->priv->free) << n;
            }
        }
    }
}

} // namespace

namespace {

// The records of a demo file after its header line: each message.
std::vector<std::string> CSProgsTest_DemoMessages(const std::string &file)
{
    std::vector<std::string> messages;
    std::size_t at = file.find('\n') + 1;
    while (at + 16 <= file.size()) {
        const auto *p = reinterpret_cast<const unsigned char *>(file.data() + at);
        const std::size_t length = p[0] | p[1] << 8 | p[2] << 16 | std::size_t(p[3]) << 24;
        if (length > file.size() - at - 16)
            break;
        messages.push_back(file.substr(at + 16, length));
        at += 16 + length;
    }
    return messages;
}

// A program started while a demo records goes in at the demo's start: the
// begin line, its bytes, the finish line with its CRC, then what was recorded;
// the same program again adds nothing.
TEST_F(CSProgs, ARecordingDemoCarriesTheProgramAtItsStart)
{
    ASSERT_TRUE(CL_OpenDemoRecording("embed.dem", -1));
    unsigned char earlier[] = {svc_nop};
    msgbuffer_t record = {};
    record.data = earlier;
    record.maxsize = record.cursize = 1;
    CL_WriteDemoMessage(&record);
    const progs_file_t file = CSProgsFixture_Program();
    Start(file);
    Start(file);
    CL_StopDemoRecording();
    std::int64_t size = 0;
    unsigned char *bytes = FS_LoadVirtualFile("embed.dem", cls.long_term_pool, false, &size);
    ASSERT_NE(bytes, nullptr);
    const std::vector<std::string> messages =
        CSProgsTest_DemoMessages(std::string(reinterpret_cast<const char *>(bytes), std::size_t(size)));
    Mem_Free(bytes);
    const std::string program(file.bytes.begin(), file.bytes.end());
    const std::string length = std::to_string(program.size());
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[0], std::string(1, char(svc_stufftext)) + "\ncl_downloadbegin " + length + " csprogs.dat\n" +
                               std::string(1, '\0'));
    EXPECT_EQ(messages[1].substr(7), program);
    EXPECT_EQ(messages[2], std::string(1, char(svc_stufftext)) + "\ncl_downloadfinished " + length + " " +
                               std::to_string(CSProgsFixture_CRC(file)) + "\n" + std::string(1, '\0'));
    EXPECT_EQ(messages[3], std::string(1, char(svc_nop)));
    EXPECT_EQ(messages[4], std::string(1, char(svc_disconnect)));
}

} // namespace
