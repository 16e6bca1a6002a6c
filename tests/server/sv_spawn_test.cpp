// Level spawning on a generated map with the logging game program: the
// messages and the state of a spawn, level changes, a map that does not load,
// the protocol choice, the sign-on baselines, and entity growth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "core/common.h"
#include "core/cvar.h"
#include "core/host.h"
#include "fixtures/server_fixture.h"
#include "models/model_shared.h"
#include "net/protocol.h"
#include "server/server.h"
#include "server/sv_main.h"
#include "server/sv_phys.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "world/world.h"

namespace {

// Two maps are generated so that a test can change from one level to a different one.
class SVSpawn : public testing::Test {
protected:
    serverfixture_t server{{"room", "hall"}};

    // Counts occurrences of a substring, not whole lines: "StartFrame " matches whatever follows
    // it. The search resumes one character further on, and text without a match gives 0.
    static int Count(const std::string &text, const std::string &line)
    {
        int n = 0;
        for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++n;
        return n;
    }
};

TEST_F(SVSpawn, MissingMapChangesNothing)
{
    server.Command("developer 1");
    const std::string first = server.Command("map room");
    ASSERT_TRUE(sv.active) << first;
    // The missing file has to be noticed before the old level is torn down. So SV_Shutdown must
    // not run, and the level "room" stays active under its name.
    const std::string out = server.Command("changelevel nowhere");
    EXPECT_NE(out.find("SpawnServer: nowhere\n"), std::string::npos) << out;
    EXPECT_NE(out.find("SpawnServer: no map file named maps/nowhere.bsp\n"), std::string::npos) << out;
    EXPECT_EQ(Count(out, "SV_Shutdown\n"), 0) << out;
    EXPECT_TRUE(sv.active);
    EXPECT_STREQ(sv.name, "room");
}

TEST_F(SVSpawn, SpawnsTheLevel)
{
    server.Command("developer 1");
    const std::string out = server.Command("map room");
    ASSERT_TRUE(sv.active) << out;
    EXPECT_NE(out.find("SpawnServer: room\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Server spawned.\n"), std::string::npos) << out;
    EXPECT_EQ(Count(out, "worldspawn\n"), 1) << out;
    EXPECT_EQ(Count(out, "info_player_start\n"), 1) << out;
    // Each settle frame runs StartFrame once; sv_init_frame_count sets how many there are, as
    // SettingsReadAtTheLevelStart shows with 0.
    EXPECT_EQ(Count(out, "StartFrame "), 2) << out;       // the two settle frames
    EXPECT_STREQ(sv.worldname, "maps/room.bsp");
    EXPECT_STREQ(sv.worldnamenoextension, "maps/room");
    EXPECT_STREQ(sv.worldbasename, "room");
    EXPECT_STREQ(sv_worldbasename.string, "room");
    EXPECT_EQ(sv.state, SS_ACTIVE);
    EXPECT_EQ(sv.protocol, PROTOCOL_VX7);
    // The clock starts at 1.0001 and the two settle frames add 0.1 each.
    EXPECT_DOUBLE_EQ(sv.time, 1.0001 + 0.2);
    // Model index 1 belongs to the map itself, so other models start at 2.
    EXPECT_EQ(sv.models[1], sv.worldmodel);
    EXPECT_STREQ(sv.model_precache[1], "maps/room.bsp");
}

TEST_F(SVSpawn, LevelChangesEndTheOldLevelOnce)
{
    server.Command("map room");
    ASSERT_TRUE(sv.active);
    const std::string change = server.Command("changelevel hall");
    // SetChangeParms runs for active clients only. ABotIsCarriedToTheNextLevelWithItsSpawnParms
    // covers the case with one.
    EXPECT_EQ(Count(change, "SetChangeParms\n"), 0) << change;      // no client is active
    EXPECT_EQ(Count(change, "SV_Shutdown\n"), 1) << change;
    EXPECT_STREQ(sv.name, "hall");
    // A restart ends the level and spawns the same one again, so the program's shutdown and the
    // worldspawn must each appear once more.
    const std::string restart = server.Command("restart");
    EXPECT_EQ(Count(restart, "SV_Shutdown\n"), 1) << restart;
    EXPECT_EQ(Count(restart, "worldspawn\n"), 1) << restart;
    EXPECT_STREQ(sv.name, "hall");
}

TEST_F(SVSpawn, AMapThatDoesNotLoadEndsTheOldLevel)
{
    // The file exists, so the check that stops "nowhere" lets it through, and the failure comes
    // only on loading. By then the old level has ended, so unlike with a missing map the server is
    // left inactive.
    server.Write("maps/broken.bsp", "not a map");
    server.Command("map room");
    ASSERT_TRUE(sv.active);
    const std::string out = server.Command("changelevel broken");
    EXPECT_NE(out.find("Couldn't load map maps/broken.bsp\n"), std::string::npos) << out;
    EXPECT_EQ(Count(out, "SV_Shutdown\n"), 1) << out;         // by the spawn, not again by the shutdown
    EXPECT_FALSE(sv.active);
    EXPECT_STREQ(sv.name, "");
    // The whole output is compared: with no level active, restart prints its refusal and nothing
    // else.
    EXPECT_EQ(server.Command("restart"), "Only the server may restart\n");
}

TEST_F(SVSpawn, AMapFileWithoutExtension)
{
    // The same map data under a name without .bsp, with no plain.bsp beside it, so the name has to
    // be found as it stands.
    std::filesystem::copy_file(server.root() / "game/maps/room.bsp", server.root() / "game/maps/plain");
    server.Command("map plain");
    ASSERT_TRUE(sv.active);
    EXPECT_STREQ(sv.worldname, "maps/plain");
    EXPECT_STREQ(sv.worldbasename, "plain");
}

TEST_F(SVSpawn, SettingsReadAtTheLevelStart)
{
    // These are set before the map command because the spawn reads them. coop and deathmatch are
    // both on to show which one wins.
    server.Command("sv_protocolname bogus");
    server.Command("coop 1");
    server.Command("deathmatch 1");
    server.Command("skill 3.7");
    server.Command("sv_init_frame_count 0");
    const std::string out = server.Command("map room");
    ASSERT_TRUE(sv.active) << out;
    char names[1024];
    // The list is built by the same function the server uses, so the expected message stays right
    // when a protocol is added.
    Protocol_Names(names, sizeof(names));
    EXPECT_NE(out.find(std::string("Unknown sv_protocolname \"bogus\", valid values are:\n") + names + "\n"),
              std::string::npos)
        << out;
    // An unknown name falls back to TOLVA, not to the VX7 that a server gets when nothing is set.
    EXPECT_EQ(sv.protocol, PROTOCOL_TOLVA);
    EXPECT_EQ(prvm_prog_list[PRVM_SERVERPROG].limit_edicts, 640);
    // coop takes precedence: deathmatch is switched off in the cvar itself as well as in the
    // program's global.
    EXPECT_EQ(deathmatch.integer, 0);
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    EXPECT_EQ(PRVM_GlobalField(prog, PRVM_GLOBAL_coop)->f, 1);
    EXPECT_EQ(PRVM_GlobalField(prog, PRVM_GLOBAL_deathmatch)->f, 0);
    // The skill is rounded to the nearest whole number; truncation would turn 3.7 into 3.
    EXPECT_EQ(current_skill, 4);
    EXPECT_EQ(Count(out, "StartFrame "), 0) << out;
    // Without settle frames the clock stays at its starting value.
    EXPECT_DOUBLE_EQ(sv.time, 1.0001);
}

// One baseline message of the sign-on, as the client reads it.
struct baseline_t {
    int command, number, modelindex, frame, colormap, skin;
    float origin[3], angles[3];
    // The defaulted comparison is exact for the floats too, so expected origins and angles must be
    // values the wire format can hold without loss, such as -8.5 or 90.
    bool operator==(const baseline_t &) const = default;
};

// Works on its own read buffer over the same bytes, so the read position of sv.signon does not
// move. Failures use EXPECT because an ASSERT cannot return from a function with a result.
std::vector<baseline_t> ReadBaselines(msgbuffer_t signon, protocolversion_t protocol)
{
    msgbuffer_t msg;
    SZ_InitReadBuffer(&msg, signon.data, signon.cursize);
    std::vector<baseline_t> out;
    while (msg.readcount < msg.cursize) {
        baseline_t b = {};
        b.command = SZ_ReadByte(&msg);
        // The second command differs only in the width of model index and frame: 16 bits each
        // instead of 8.
        const bool wide = b.command == svc_spawnbaseline2;
        EXPECT_TRUE(wide || b.command == svc_spawnbaseline) << b.command;
        b.number = SZ_ReadShort(&msg);
        b.modelindex = wide ? SZ_ReadShort(&msg) : SZ_ReadByte(&msg);
        b.frame = wide ? SZ_ReadShort(&msg) : SZ_ReadByte(&msg);
        b.colormap = SZ_ReadByte(&msg);
        b.skin = SZ_ReadByte(&msg);
        // Origin and angles alternate on the wire, one axis at a time, so they cannot be read as
        // two separate vectors.
        for (int k = 0; k < 3; k++) {
            b.origin[k] = SZ_ReadCoord(&msg, protocol);
            b.angles[k] = SZ_ReadAngle(&msg, protocol);
        }
        // A message running past the end of the buffer sets badread, so a layout that is off by
        // some bytes shows up here.
        EXPECT_FALSE(msg.badread);
        out.push_back(b);
    }
    return out;
}

TEST_F(SVSpawn, TheSignonHoldsTheBaselinesOfATolvaLevel)
{
    // The .ent file takes the place of the map's own entities, which fixes the numbering: 0 is the
    // world, 1 the player slot, 2 the player start and 3 to 5 the props. It has to exist before
    // the map is started.
    server.Write("maps/room.ent", "{ \"classname\" \"worldspawn\" }\n"
                                  "{ \"classname\" \"info_player_start\" \"origin\" \"128 128 24\" }\n"
                                  "{ \"classname\" \"prop\" \"modelindex\" \"1\" \"frame\" \"256\" \"skin\" \"2\" "
                                  "\"origin\" \"8 16 24\" \"angles\" \"0 90 0\" }\n"
                                  "{ \"classname\" \"prop\" \"modelindex\" \"1\" \"frame\" \"3\" \"origin\" \"-8.5 0 100\" }\n"
                                  "{ \"classname\" \"prop\" }\n");
    server.Command("sv_protocolname TOLVA");
    const std::string out = server.Command("map room");
    ASSERT_TRUE(sv.active) << out;
    EXPECT_NE(out.find("Loaded maps/room.ent\n"), std::string::npos) << out;
    // Mode 0 only looks a name up, so the player model must already have been precached by the
    // spawn, right after the map.
    const int player = SV_ModelIndex("progs/player.mdl", 0);
    EXPECT_EQ(player, 2);
    // Entities 2 and 5 have no model and are left out, so the numbers jump from 1 to 3. Frame 256
    // does not fit a byte and forces the wide command for entity 3, while entity 4 with frame 3
    // stays narrow.
    const std::vector<baseline_t> expect = {
        {svc_spawnbaseline, 0, 1, 0, 0, 0, {0, 0, 0}, {0, 0, 0}},       // the world
        {svc_spawnbaseline, 1, player, 0, 1, 0, {0, 0, 0}, {0, 0, 0}},  // the player slot
        {svc_spawnbaseline2, 3, 1, 256, 0, 2, {8, 16, 24}, {0, 90, 0}},
        {svc_spawnbaseline, 4, 1, 3, 0, 0, {-8.5f, 0, 100}, {0, 0, 0}},
    };
    EXPECT_EQ(ReadBaselines(sv.signon, sv.protocol), expect);
    // Guards the array reads below, which go by entity number.
    ASSERT_GT(sv_num_classic_baselines, 4);
    EXPECT_EQ(sv_classic_baselines[3].frame, 256);
    EXPECT_EQ(sv_classic_baselines[1].colormap, 1);
    EXPECT_EQ(sv_classic_baselines[2].modelindex, 0);        // the player start: not sent, the defaults
}

// With no protocol chosen the level runs on VX7, where neither the sign-on buffer nor the classic
// baseline array is filled.
TEST_F(SVSpawn, AVXLevelHasNoBaselines)
{
    server.Command("map room");
    ASSERT_TRUE(sv.active);
    EXPECT_EQ(sv.signon.cursize, 0);
    EXPECT_EQ(sv_num_classic_baselines, 0);
}

TEST_F(SVSpawn, GrowthPast512EntitiesRelinksTheLastOne)
{
    server.Command("map room");
    ASSERT_TRUE(sv.active);
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    ASSERT_EQ(prog->entity_capacity, 512);
    // Puts entity n on a grid of 32 per row, 7 units apart in x and 13 in y, with boxes 2 units
    // wide that do not touch. Number 510 lands at x = 8 + 30 * 7 = 218, y = 8 + 15 * 13 = 203.
    const auto place = [&](prvm_edict_t *ent, int n) {
        float *origin = &PRVM_EdictField(prog, ent, PRVM_FIELD_origin)->f;
        origin[0] = float(8 + n % 32 * 7);
        origin[1] = float(8 + n / 32 * 13);
        origin[2] = 64;
        PRVM_EdictField(prog, ent, PRVM_FIELD_solid)->f = SOLID_TRIGGER;
        for (int k = 0; k < 3; k++) {
            PRVM_EdictField(prog, ent, PRVM_FIELD_mins)[k].f = -1;
            PRVM_EdictField(prog, ent, PRVM_FIELD_maxs)[k].f = 1;
        }
        // Linking computes the absolute box from the origin and size, so it has to come after
        // those fields are set.
        SV_LinkEdict(ent);
    };
    // Linked entities up to the one whose allocation grows the arrays.
    int last = 0;
    for (;;) {
        prvm_edict_t *ent = PRVM_ED_Alloc(prog);
        // The allocation that raises the capacity ends the loop before its entity is placed, so
        // last keeps the number of the entity linked just before the growth.
        if (prog->entity_capacity > 512)
            break;
        last = PRVM_NUM_FOR_EDICT(prog, ent);
        place(ent, last);
    }
    ASSERT_EQ(last, 510);
    // The entity and its fields are looked up again by number, since pointers taken before the
    // growth may refer to the old arrays.
    prvm_edict_t *ent = PRVM_EDICT_NUM(prog, last);
    const float *absmin = &PRVM_EdictField(prog, ent, PRVM_FIELD_absmin)->f;
    const float *absmax = &PRVM_EdictField(prog, ent, PRVM_FIELD_absmax)->f;
    prvm_edict_t *found[8] = {};
    const int count = World_EntitiesInBox(&sv.world, absmin, absmax, 8, found);
    // The count is limited to the size of the array, so the search never runs past found. Reaching
    // the end means the entity was lost from the world's links.
    EXPECT_NE(std::find(found, found + std::min(count, 8), ent), found + std::min(count, 8));
}

TEST_F(SVSpawn, ABotIsCarriedToTheNextLevelWithItsSpawnParms)
{
    server.Command("map room");
    ASSERT_TRUE(sv.active);
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    svs.clients[0].active = 1;             // a bot: no connection
    // Stepping from parm1 relies on the spawn parameter globals being consecutive in the enum.
    // They get 10, 11 and so on, so parm16 holds 10 + 15 = 25.
    for (int j = 0; j < SV_MAXSPAWNPARMS; j++)
        PRVM_GlobalField(prog, prvm_knownglobal_t(PRVM_GLOBAL_parm1 + j))->f = float(10 + j);
    PRVM_GlobalField(prog, PRVM_GLOBAL_serverflags)->f = 6;
    const std::string out = server.Command("changelevel hall");
    ASSERT_TRUE(sv.active) << out;
    // The old program has to save the parameters before it is shut down; only then can the new one
    // connect the client and put it into the level.
    const std::size_t change = out.find("SetChangeParms\n"), shutdown = out.find("SV_Shutdown\n");
    const std::size_t connect = out.find("ClientConnect\n"), put = out.find("PutClientInServer\n");
    EXPECT_LT(change, shutdown) << out;
    EXPECT_LT(shutdown, connect) << out;
    EXPECT_LT(connect, put) << out;
    EXPECT_EQ(svs.serverflags, 6);
    EXPECT_EQ(svs.clients[0].spawnparms[15], 25);
    EXPECT_EQ(svs.clients[0].begun, 1);
    EXPECT_EQ(svs.clients[0].connect_called, 1);
    // The new program got them back before ClientConnect.
    prog = &prvm_prog_list[PRVM_SERVERPROG];
    // This reads the new level's program, so the values must have travelled through svs and the
    // client's spawnparms, not stayed in the old globals.
    EXPECT_EQ(PRVM_GlobalField(prog, PRVM_GLOBAL_parm16)->f, 25);
    EXPECT_EQ(PRVM_GlobalField(prog, PRVM_GLOBAL_serverflags)->f, 6);
}

TEST_F(SVSpawn, PrecachesDuringTheGame)
{
    server.Command("map room");
    ASSERT_TRUE(sv.active);
    testing::internal::CaptureStdout();
    // Mode 2 adds a missing name and returns its slot; mode 0 only searches, and for an unknown
    // name returns 0 and prints a message.
    EXPECT_EQ(SV_SoundIndex("misc/a.wav", 2), 1);
    EXPECT_EQ(SV_SoundIndex("misc/a.wav", 0), 1);
    EXPECT_EQ(SV_SoundIndex("misc/b.wav", 0), 0);
    EXPECT_EQ(SV_ModelIndex("maps/room.bsp", 2), 2);          // index 1, the map, is never matched
    EXPECT_EQ(SV_ModelIndex("", 1), 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("SV_SoundIndex(\"misc/b.wav\"): not precached\n"), std::string::npos) << printed;
    // Late precaches in a VX protocol reach every client.
    using namespace std::string_literals;
    // The length is passed explicitly because the buffer holds zero bytes, at which a plain C
    // string would end.
    const std::string late(reinterpret_cast<const char *>(sv.reliable_broadcast.data),
                           std::size_t(sv.reliable_broadcast.cursize));
    // Each message is a command byte, a 16-bit index with the low byte first, and a terminated
    // name. The sound's 01 80 is 0x8001, index 1 with the high bit that marks sounds; the model's
    // 02 00 is plain index 2. The s suffix keeps the embedded zeros.
    EXPECT_EQ(late, "\x36\x01\x80misc/a.wav\0\x36\x02\x00maps/room.bsp\0"s);
    // Index 2 has the map's name too, and must lead to the same loaded model as index 1.
    EXPECT_EQ(SV_GetModelByIndex(2), sv.worldmodel);
    EXPECT_EQ(SV_GetModelFromEdict(prvm_prog_list[PRVM_SERVERPROG].edicts), sv.worldmodel);
}

TEST_F(SVSpawn, PrecacheLimitsOfATolvaLevel)
{
    server.Command("sv_protocolname TOLVA");
    server.Command("map room");
    ASSERT_TRUE(sv.active);
    testing::internal::CaptureStdout();
    EXPECT_EQ(SV_SoundIndex("late.wav", 1), 0);
    // Setting the state back to loading opens the precache again, so the table can be filled
    // without spawning another level.
    sv.state = SS_LOADING;
    // Numbering from 1 also shows that the refused "late.wav" took no slot. Indices 1 to 255 fit a
    // byte, and the 256th sound is turned down.
    for (int i = 1; i < 256; i++)
        ASSERT_EQ(SV_SoundIndex(("s" + std::to_string(i) + ".wav").c_str(), 2), i);
    EXPECT_EQ(SV_SoundIndex("s256.wav", 2), 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("SV_SoundIndex(\"late.wav\"): precache_sound can only be done in spawn functions\n"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("SV_SoundIndex(\"s256.wav\"): i (256) == MAX_SOUNDS (4096)\n"), std::string::npos)
        << printed;
    EXPECT_EQ(sv.reliable_broadcast.cursize, 0);
}

TEST(SVLinkEdict, AbsoluteBoxes)
{
    serverfixture_t server{{"room"}};
    server.Command("map room");
    ASSERT_TRUE(sv.active);
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    // Items grow by 15 units in x and y but by 1 in z: -16 - 15 = -31 and 32 + 1 = 33. Other
    // entities grow by 1 on each axis. The origin is never set, so without expansion the absolute
    // box equals mins and maxs.
    const struct {
        const char *name;
        int flags;
        int expand;
        float absmin[3], absmax[3];
    } cases[] = {
        {"an item, expanded", FL_ITEM, 1, {-31, -31, -1}, {31, 31, 33}},
        {"an item, not expanded", FL_ITEM, 0, {-16, -16, 0}, {16, 16, 32}},
        {"anything else, expanded", 0, 1, {-17, -17, -1}, {17, 17, 33}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Cvar_SetValueQuick(&sv_legacy_bbox_expand, float(c.expand));
        // A fresh entity for each case, so flags and links from the previous one have no
        // influence.
        prvm_edict_t *ent = PRVM_ED_Alloc(prog);
        PRVM_EdictField(prog, ent, PRVM_FIELD_flags)->f = float(c.flags);
        const float mins[3] = {-16, -16, 0}, maxs[3] = {16, 16, 32};
        for (int k = 0; k < 3; k++) {
            PRVM_EdictField(prog, ent, PRVM_FIELD_mins)[k].f = mins[k];
            PRVM_EdictField(prog, ent, PRVM_FIELD_maxs)[k].f = maxs[k];
        }
        SV_LinkEdict(ent);
        for (int k = 0; k < 3; k++) {
            EXPECT_EQ(PRVM_EdictField(prog, ent, PRVM_FIELD_absmin)[k].f, c.absmin[k]) << k;
            EXPECT_EQ(PRVM_EdictField(prog, ent, PRVM_FIELD_absmax)[k].f, c.absmax[k]) << k;
        }
    }
    // The world and a free entity are left alone.
    prvm_edict_t *world = prog->edicts;
    const float before = PRVM_EdictField(prog, world, PRVM_FIELD_absmin)->f;
    SV_LinkEdict(world);
    EXPECT_EQ(PRVM_EdictField(prog, world, PRVM_FIELD_absmin)->f, before);
    // A model index out of range is reported and treated as none.
    prvm_edict_t *ent = PRVM_ED_Alloc(prog);
    // 9000 lies outside the model table. SOLID_BSP needs a model for its box, so this combination
    // is the one that gets reported.
    PRVM_EdictField(prog, ent, PRVM_FIELD_modelindex)->f = 9000;
    PRVM_EdictField(prog, ent, PRVM_FIELD_solid)->f = SOLID_BSP;
    testing::internal::CaptureStdout();
    SV_LinkEdict(ent);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("SOLID_BSP with invalid modelindex!\n"), std::string::npos);
}

} // namespace
