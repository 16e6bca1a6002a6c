// cl_parse_kj_test.cpp - the internet-play message loop: each command of its
// table, the illegible numbers, the game-ending slot and stat checks, nails,
// the weapon kick, the player entities a message leaves out, the disconnect
// that cuts a message, the slot refresh, and messages cut and mutated.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "client/cl_main.h"
#include "client/cl_parse.h"
#include "client/cl_parse_kj.h"
#include "client/client.h"
#include "core/common_text.h"
#include "core/cvar.h"
#include "core/host.h"
#include "fixtures/client_connection.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/kj_client.h"
#include "fixtures/svc_builder.h"
#include "fixtures/tempgame_fixture.h"
#include "models/model_shared.h"
#include "screen/cl_screen.h"
#include "server/server.h"
#include "sound/cdaudio.h"
#include "sound/snd_main.h"

namespace {

// With four slots, 3 is the last valid one. The error cases send slot 4, the first past the end,
// as well as 9 and 200, and player slots 0 to 3 own entities 1 to 4.
constexpr int MAXCLIENTS = 4;

// Each test starts from a client primed in SetUp, and Parse feeds it one message. Parse returns
// the error text that ended the game, or an empty string when the message was read to its end. It
// does not prime again, so two calls in a row act on the same client. Some tests rely on that to
// see what one message leaves for the next.
class CLParseKJ : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
    tempgame_t game{"clparsekj"};
protected:
    void SetUp() override
    {
        ClientConn_StartClient();
        Prime();
    }
    // The console output of the priming is captured and dropped, so the text Parse hands back
    // comes from the message alone.
    static void Prime() { Capture_Printed([] { KJClient_Prime(MAXCLIENTS); }); }
    static std::string Parse(const svc_builder_t &b, std::string *printed = nullptr)
    {
        return Parse(b.Bytes(), printed);
    }
    static std::string Parse(const std::vector<std::uint8_t> &bytes, std::string *printed = nullptr)
    {
        std::string error;
        // Capture_Printed returns the printed text, so the error has to leave the lambda through a
        // captured variable.
        const std::string text = Capture_Printed([&] { error = SVC_ParseInClient(bytes); });
        if (printed)
            *printed = text;
        return error;
    }
};

svc_builder_t KJ()
{
    return svc_builder_t(PROTOCOL_KJ);
}

// One row of the table test: build appends the message bytes, and check looks at the client
// afterwards. The name is also compared with the parser's command log, so it must match the
// parser's spelling.
struct kj_case_t {
    const char *name;
    std::function<void(svc_builder_t &)> build;
    std::function<bool()> check;
};

std::vector<kj_case_t> KJCases()
{
    // Commands are written as plain numbers, which ties the rows to the wire format. Several
    // checks hold a converted value and not the one sent: a gravity of 0 is held as 1, and an
    // enter time of 2.5 becomes cl.time minus 2.5. The checks assume a freshly primed client; two
    // killed monsters, for instance, must give exactly 2. Where check just returns true, the row
    // is held only to a clean parse and its logged name.
    return {
        {"kj_svc_nop", [](svc_builder_t &b) { b.Byte(1); }, [] { return true; }},
        {"kj_svc_updatestat", [](svc_builder_t &b) { b.Byte(3).Byte(42).Byte(200); },
         [] { return cl.stats[42] == 200; }},
        {"kj_svc_print", [](svc_builder_t &b) { b.Byte(8).Byte(2).String("hello\n"); }, [] { return true; }},
        {"kj_svc_stufftext", [](svc_builder_t &b) { b.Byte(9).String("cszh_progcrc 77\n"); },
         [] { return cszh_progcrc.integer == 77; }},
        {"kj_svc_setangle", [](svc_builder_t &b) { b.Byte(10).Angle(90).Angle(-90).Angle(45); },
         [] { return cl.viewangles[0] == 90 && cl.viewangles[1] == -90 && cl.fixangle[0] == 1; }},
        {"kj_svc_lightstyle", [](svc_builder_t &b) { b.Byte(12).Byte(3).String("azm"); },
         [] { return !std::strcmp(cl.lightstyles[3].map, "azm"); }},
        {"kj_svc_updatefrags", [](svc_builder_t &b) { b.Byte(14).Byte(1).Short(-5); },
         [] { return cl.scores[1].frags == -5; }},
        {"kj_svc_stopsound", [](svc_builder_t &b) { b.Byte(16).Short(9 * 8 + 2); }, [] { return true; }},
        {"kj_svc_damage", [](svc_builder_t &b) { b.Byte(19).Byte(5).Byte(6).Vector(16, -32, 48); },
         [] { return true; }},
        {"kj_svc_spawnstatic",
         [](svc_builder_t &b) {
             b.Byte(20).Byte(1).Byte(4).Byte(2).Byte(3);
             // Origin and angle alternate axis by axis (x, angle, y, angle, z, angle). Three
             // coordinates followed by three angles would be misread.
             for (int i = 0; i < 3; i++)
                 b.Coord(16.0f * float(i)).Angle(90);
         },
         [] { return cl.num_static_entities == 1 && cl.static_entities[0].state_baseline.frame == 4; }},
        {"kj_svc_spawnbaseline",
         [](svc_builder_t &b) {
             b.Byte(22).Short(300).Byte(2).Byte(5).Byte(1).Byte(0);
             for (int i = 0; i < 3; i++)
                 b.Coord(8).Angle(0);
         },
         [] {
             // The short 300 is the entity number and the next byte the model index, 2. The z
             // origin of 8 is the third coordinate, so it comes out right only if the angle
             // between each pair was read.
             const entity_state_t &s = cl.entities[300].state_baseline;
             return s.modelindex == 2 && s.origin[2] == 8;
         }},
        {"kj_svc_setpause", [](svc_builder_t &b) { b.Byte(24).Byte(1); }, [] { return cl.paused == 1; }},
        {"kj_svc_centerprint", [](svc_builder_t &b) { b.Byte(26).String("Go"); },
         [] { return !std::strcmp(scr_centerstring, "Go"); }},
        {"kj_svc_killedmonster", [](svc_builder_t &b) { b.Byte(27).Byte(27); }, [] { return cl.stats[14] == 2; }},
        {"kj_svc_foundsecret", [](svc_builder_t &b) { b.Byte(28); }, [] { return cl.stats[13] == 1; }},
        {"kj_svc_spawnstaticsound", [](svc_builder_t &b) { b.Byte(29).Vector(16, 0, 0).Byte(1).Byte(200).Byte(64); },
         [] { return true; }},
        {"kj_svc_intermission",
         [](svc_builder_t &b) { b.Byte(30).Vector(16, -32, 48).Angle(90).Angle(180).Angle(0); },
         [] {
             // The yaw is sent as 180 and held as -180, because angles are read signed and half a
             // turn sets the sign bit.
             return cl.intermission == 1 && cl.kj_intermission_origin[1] == -32 &&
                    cl.kj_intermission_angles[1] == -180 && cl.completed_time == cl.time;
         }},
        {"kj_svc_finale", [](svc_builder_t &b) { b.Byte(31).String("The end"); },
         [] { return cl.intermission == 2 && !std::strcmp(scr_centerstring, "The end"); }},
        {"kj_svc_cdtrack", [](svc_builder_t &b) { b.Byte(32).Byte(4); },
         [] { return cl.cdtrack == 4 && cl.looptrack == 4 && cdaudio_track == 4 && cdaudio_looping; }},
        {"kj_svc_smallkick", [](svc_builder_t &b) { b.Byte(34); }, [] { return cl.kj_weaponkick == -2; }},
        {"kj_svc_bigkick", [](svc_builder_t &b) { b.Byte(35); }, [] { return cl.kj_weaponkick == -4; }},
        {"kj_svc_updateping", [](svc_builder_t &b) { b.Byte(36).Byte(2).Short(-70); },
         [] { return cl.scores[2].ping == -70; }},
        {"kj_svc_updateentertime", [](svc_builder_t &b) { b.Byte(37).Byte(3).Float(2.5f); },
         [] { return cl.scores[3].entertime == float(cl.time - 2.5); }},
        {"kj_svc_updatestatlong", [](svc_builder_t &b) { b.Byte(38).Byte(40).Long(-123456); },
         [] { return cl.stats[40] == -123456; }},
        {"kj_svc_muzzleflash", [](svc_builder_t &b) { b.Byte(39).Short(300); },
         [] { return cl.entity_capacity > 300 && cl.entities[300].flash_level == 1; }},
        {"kj_svc_updateuserinfo",
         [](svc_builder_t &b) { b.Byte(40).Byte(2).Long(9).String("\\name\\Bob\\topcolor\\4\\bottomcolor\\3"); },
         [] {
             // The top color fills the high four bits and the bottom color the low four, so 4 and
             // 3 give 0x43. The string names no skin, and the slot falls back to "base".
             const player_record_t &p = cl.scores[2];
             return p.userid == 9 && !std::strcmp(p.name, "Bob") && p.colors == 0x43 && !std::strcmp(p.skin, "base");
         }},
        {"kj_svc_nails", [](svc_builder_t &b) { b.Byte(43).Byte(1).Byte(0).Byte(0).Byte(0).Byte(0).Byte(0).Byte(0); },
         [] {
             // Six zero bytes are not a nail at the map's center: each axis is its packed value
             // times 2 minus 4096, so 0 lands on -4096.
             const kj_nail_t &n = cl.kj_nails[0];
             return cl.kj_num_nails == 1 && n.origin[0] == -4096 && n.origin[1] == -4096 && n.origin[2] == -4096 &&
                    n.angles[0] == 0 && n.angles[1] == 0;
         }},
        {"kj_svc_chokecount", [](svc_builder_t &b) { b.Byte(44).Byte(9); }, [] { return true; }},
        {"kj_svc_maxspeed", [](svc_builder_t &b) { b.Byte(49).Float(250); },
         [] { return cl.movevars_maxspeed == 250; }},
        {"kj_svc_entgravity", [](svc_builder_t &b) { b.Byte(50).Float(0); },
         [] { return cl.movevars_entgravity == 1; }},
        {"kj_svc_setinfo", [](svc_builder_t &b) { b.Byte(51).Byte(1).String("team").String("red"); },
         [] { return !std::strcmp(cl.scores[1].team, "red"); }},
        {"kj_svc_serverinfo", [](svc_builder_t &b) { b.Byte(52).String("teamplay").String("2"); },
         [] { return cl.kj_teamplay == 2; }},
        {"kj_svc_updatepl", [](svc_builder_t &b) { b.Byte(53).Byte(0).Byte(12); },
         [] { return cl.scores[0].packetloss == 12; }},
    };
}

TEST_F(CLParseKJ, EveryCommandOfTheTable)
{
    for (const kj_case_t &c : KJCases()) {
        SCOPED_TRACE(c.name);
        // Priming again for each row keeps counters, static entities and the intermission state of
        // one command out of the next row's check.
        Prime();
        svc_builder_t b = KJ();
        c.build(b);
        EXPECT_EQ(Parse(b), "");
        EXPECT_TRUE(c.check());
        // Entry 0 is the first command of the message just parsed, so this ties the number that
        // was sent to the name in the parser's table.
        EXPECT_STREQ(command_log.entries[0].name, c.name);
    }
}

// The sound row's own layout: one word of entity, channel and the flags of
// the volume and attenuation bytes, one byte of sound number, the origin.
TEST_F(CLParseKJ, TheSoundRowReadsTheInternetPlayLayout)
{
    // The low three bits of the word are the channel and the ten above them the entity: 300 << 3 |
    // 5 gives entity 300, channel 5, and 1023 is the largest entity that fits. Bit 0x8000
    // announces a volume byte and 0x4000 an attenuation byte, in that order. Volume is divided by
    // 255 and attenuation by 64, so 32 gives 0.5 and 128 gives 2. Without its byte, either one is
    // 1.
    const struct {
        const char *name;
        int word;
        std::vector<int> bytes;            // the optional bytes, then the number
        int entity, channel;
        float volume, attenuation;
    } cases[] = {
        {"plain", 300 << 3 | 5, {3}, 300, 5, 1, 1},
        {"with volume", 0x8000 | 7 << 3 | 1, {128, 3}, 7, 1, 128 / 255.0f, 1},
        {"with attenuation", 0x4000 | 1023 << 3, {32, 3}, 1023, 0, 1, 0.5f},
        {"with both", 0xC000 | 2 << 3 | 2, {255, 128, 3}, 2, 2, 1, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Prime();
        sfx_t *sfx = S_FindName("s/3.wav");
        // The test keeps the pointer it puts at index 3, so the later comparison proves that the
        // number in the message chose the sound.
        cl.sound_precache[3] = sfx;
        svc_builder_t b = KJ();
        b.Byte(6).Short(c.word);
        for (const int byte : c.bytes)
            b.Byte(byte);
        b.Vector(16, -32, 48).Byte(28);   // then kj_svc_foundsecret: the sound was read whole
        // The record is cleared after the priming, so a count of 1 means this message started
        // exactly one sound.
        snd_last_start = {};
        EXPECT_EQ(Parse(b), "");
        // Command 28 is counted only if the parser stood right behind the origin. One byte too
        // many or too few would have missed it.
        EXPECT_EQ(cl.stats[13], 1);
        EXPECT_EQ(snd_last_start.calls, 1);
        EXPECT_EQ(snd_last_start.sfx, sfx);
        EXPECT_EQ(snd_last_start.entnum, c.entity);
        EXPECT_EQ(snd_last_start.entchannel, c.channel);
        EXPECT_FLOAT_EQ(snd_last_start.volume, c.volume);
        EXPECT_FLOAT_EQ(snd_last_start.attenuation, c.attenuation);
        EXPECT_EQ(snd_last_start.speed, 1);
        EXPECT_EQ(snd_last_start.origin[1], -32);
    }
}

TEST_F(CLParseKJ, IllegibleNumbersDumpTheLog)
{
    // The list mixes three kinds: numbers whose table name is empty, such as 4; numbers that have
    // a name but are still refused, 0 and 5; and numbers past the end of the table, 54 and 200.
    for (int command : {0, 4, 5, 7, 13, 15, 17, 18, 21, 25, 54, 200}) {
        SCOPED_TRACE(command);
        Prime();
        std::string printed;
        EXPECT_EQ(Parse(KJ().Byte(1).Byte(command), &printed), "CL_ParseServerMessage: Illegible server message");
        const char *name = command == 0 ? "kj_svc_bad" : command == 5 ? "kj_svc_setview"
                           : command >= 54                ? "<unknown>"
                                                          : "";
        char dump[64];
        // The number is padded to three places, as in the parser's dump. Command 5 gives "packet
        // dump:   1:kj_svc_nop   5:kj_svc_setview", with the harmless command 1 listed before the
        // one that failed.
        std::snprintf(dump, sizeof(dump), "packet dump:   1:kj_svc_nop %3i:%s\n", command, name);
        EXPECT_NE(printed.find(dump), std::string::npos) << printed;
    }
}

TEST_F(CLParseKJ, GameEndingAndSkippedSlotsAndStats)
{
    // A read past the end gives -1. A missing slot therefore counts as past the last client, and a
    // missing stat is reported as -1. Most bad slots end the game, but user info and setinfo print
    // a line and go on. Their rows append 3, 7, 9, which sets stat 7 to 9 only if the skipped
    // strings were read in full. The last row has a valid stat but no value, and ends with the
    // general bad message error.
    const struct {
        std::vector<std::uint8_t> bytes;
        const char *error;
        const char *printed;               // null: not checked
    } cases[] = {
        {KJ().Byte(14).Byte(9).Short(1).Bytes(), "CL_ParseServerMessage: svc_updatefrags >= cl.maxclients", nullptr},
        {KJ().Byte(36).Byte(4).Short(1).Bytes(), "CL_ParseServerMessage: svc_updateping >= cl.maxclients", nullptr},
        {KJ().Byte(37).Byte(9).Float(1).Bytes(), "CL_ParseServerMessage: svc_updateentertime >= cl.maxclients",
         nullptr},
        {KJ().Byte(53).Bytes(), "CL_ParseServerMessage: svc_updatepl >= cl.maxclients", nullptr},
        {KJ().Byte(3).Bytes(), "svc_updatestat: -1 is invalid", nullptr},
        {KJ().Byte(38).Bytes(), "svc_updatestatlong: -1 is invalid", nullptr},
        {KJ().Byte(39).Short(40000).Bytes(), "CL_ParseServerMessage: svc_spawnbaseline: invalid entity number 40000",
         nullptr},
        {KJ().Byte(40).Byte(4).Long(1).String("\\name\\x").Byte(3).Byte(7).Byte(9).Bytes(), "",
         "svc_updateuserinfo >= cl.maxclients\n"},
        {KJ().Byte(51).Byte(200).String("name").String("x").Byte(3).Byte(7).Byte(9).Bytes(), "",
         "svc_setinfo >= cl.maxclients\n"},
        {KJ().Byte(3).Byte(1).Bytes(), "CL_ParseServerMessage: Bad KJ server message", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        Prime();
        std::string printed;
        EXPECT_EQ(Parse(c.bytes, &printed), c.error);
        if (c.printed) {
            EXPECT_EQ(printed, c.printed);
            EXPECT_EQ(cl.stats[7], 9);     // the rest of the message was read
        }
    }
}

TEST_F(CLParseKJ, NailsBeyondTheListAreReadAndDropped)
{
    // Two lists in one message add up: 255 nails, then 45 more, of six bytes each. The second list
    // finds no room, yet its bytes must still be consumed.
    svc_builder_t b = KJ();
    b.Byte(43).Byte(255);
    for (int i = 0; i < 255; i++)
        b.Byte(i).Byte(0x21).Byte(2).Byte(4).Byte(0x85).Byte(64);
    b.Byte(43).Byte(45);
    // A 7 is an illegible command number, so if any of these bytes were left unread the parser
    // would stop with an error.
    for (int i = 0; i < 45 * 6; i++)
        b.Byte(7);
    b.Byte(3).Byte(5).Byte(77);            // after all 1,800 bytes
    EXPECT_EQ(Parse(b), "");
    EXPECT_EQ(cl.kj_num_nails, 255);
    EXPECT_EQ(cl.stats[5], 77);
    // Nail 10 is the bytes 10, 0x21, 2, 4, 0x85, 64. X takes the low half of 0x21 as its high
    // bits: 256 + 10 = 266, giving -3564. Y takes the high half below the next byte: 2 * 16 + 2 =
    // 34, giving -4028. Z is 5 * 256 + 4 = 1284, giving -1528. The high half of 0x85 is the pitch
    // in sixteenths of a turn, negated to -180, and 64 of 256 is a yaw of 90.
    const kj_nail_t &n = cl.kj_nails[10];
    EXPECT_EQ(n.origin[0], float(((1 * 256) + 10) * 2 - 4096));
    EXPECT_EQ(n.origin[1], float((2 * 16 + 2) * 2 - 4096));
    EXPECT_EQ(n.origin[2], float((5 * 256 + 4) * 2 - 4096));
    EXPECT_EQ(n.angles[0], -(8 * 360 / 16));
    EXPECT_EQ(n.angles[1], 64 * 360 / 256);
    // The next message starts a new list.
    EXPECT_EQ(Parse(KJ().Byte(1)), "");
    EXPECT_EQ(cl.kj_num_nails, 0);
}

TEST_F(CLParseKJ, TheKickReturnsTowardZero)
{
    // The big kick sets -4, and the following messages bring it back at 10 units a second: 0.05 s
    // adds 0.5, giving -3.5, and the capped 0.1 s adds 1, giving -2.5.
    EXPECT_EQ(Parse(KJ().Byte(35)), "");
    host.realtime = 10;
    cl.oldtime = 9.95;                     // the message's clock sets cl.time to 10
    EXPECT_EQ(Parse(KJ().Byte(1)), "");
    EXPECT_FLOAT_EQ(cl.kj_weaponkick, -3.5f);
    cl.oldtime = 0;                        // a step of more than 0.1 s counts as 0.1
    EXPECT_EQ(Parse(KJ().Byte(1)), "");
    EXPECT_FLOAT_EQ(cl.kj_weaponkick, -2.5f);
}

// A player who leaves: the first player info of a message marks every slot's
// entity, the last one's too; the end deactivates those not sent again.
TEST_F(CLParseKJ, PlayersLeftOutOfAMessageLeave)
{
    const float origin[3] = {8, 16, 24};
    // Joins the info of several players into one message. Leaving a player out means that no bytes
    // at all are sent for that slot.
    const auto players = [&](std::initializer_list<int> numbers) {
        std::vector<std::uint8_t> bytes;
        for (int n : numbers) {
            const std::vector<std::uint8_t> info = KJClient_PlayerInfo(n, origin);
            bytes.insert(bytes.end(), info.begin(), info.end());
        }
        return bytes;
    };
    // One character for each player entity, in order. Slot n is entity n + 1, so a message with
    // slots 1 and 3 should read "0101".
    const auto active = [] {
        std::string s;
        for (int i = 1; i <= MAXCLIENTS; i++)
            s += cl.entities[i].state_current.active ? '1' : '0';
        return s;
    };
    // No priming happens between these messages, since each result depends on who was active after
    // the one before.
    EXPECT_EQ(Parse(players({0, 1, 2, 3})), "");
    EXPECT_EQ(active(), "1111");
    EXPECT_EQ(cl.entities[4].state_current.origin[2], 24);
    EXPECT_EQ(Parse(players({0})), "");
    EXPECT_EQ(active(), "1000");
    EXPECT_EQ(Parse(players({1, 3})), "");  // the second info does not clear the first
    EXPECT_EQ(active(), "0101");
    EXPECT_EQ(Parse(KJ().Byte(1)), "");      // no player info: nobody leaves
    EXPECT_EQ(active(), "0101");
}

TEST_F(CLParseKJ, DisconnectCutsTheMessage)
{
    cls.demonum = -1;
    cls.signon = SIGNONS;
    std::string printed;
    // The message is a long stat, then command 2, the disconnect, then a byte stat. Stat 15 shows
    // that what came before the disconnect was applied, and stat 7 that nothing behind it was.
    EXPECT_EQ(Parse(KJ().Byte(38).Byte(15).Long(1).Byte(2).Byte(3).Byte(7).Byte(9), &printed), "");
    EXPECT_EQ(printed, "Server disconnected\n");
    EXPECT_EQ(cls.state, CA_DISCONNECTED);
    EXPECT_EQ(cl.stats[15], 1);
    EXPECT_EQ(cl.stats[7], 0);             // not read
    // Stat 15 holds 1 by now, and the steps at the end of a message would have copied it to
    // old_items.
    EXPECT_EQ(cl.old_items, 0);            // the end of message steps did not run
}

TEST_F(CLParseKJ, SlotRefreshFromUserInfo)
{
    // Colors are limited to 0 through 15 before packing: 4 and 13 give 0x4d, 20 and -3 give 0xf0,
    // and 255 and 16 give 0xff. A team name is cut to seven characters, and a missing skin becomes
    // "base".
    const struct {
        const char *userinfo;
        const char *name;
        int colors;
        int spectator;
        const char *team;
        const char *skin;
    } cases[] = {
        {"\\name\\Ann\\topcolor\\4\\bottomcolor\\13\\team\\blue\\skin\\soldier", "Ann", 0x4d, 0, "blue", "soldier"},
        {"\\name\\Bo\\topcolor\\20\\bottomcolor\\-3\\*spectator\\1", "Bo", 0xf0, 1, "", "base"},
        {"\\name\\Cy\\topcolor\\255\\bottomcolor\\16\\team\\verylongteam", "Cy", 0xff, 0, "verylon", "base"},
        {"", "", 0, 0, "", "base"},
    };
    // The rows share slot 1 without priming, so a refresh must also clear what its string leaves
    // out. Bo sends no team and must not keep Ann's "blue".
    for (const auto &c : cases) {
        SCOPED_TRACE(c.userinfo);
        Str_SNPrintf(cl.scores[1].userinfo, sizeof(cl.scores[1].userinfo), "%s", c.userinfo);
        CL_RefreshPlayerSlot(1);
        const player_record_t &p = cl.scores[1];
        EXPECT_STREQ(p.name, c.name);
        EXPECT_EQ(p.colors, c.colors);
        EXPECT_EQ(p.spectator, c.spectator);
        EXPECT_STREQ(p.team, c.team);
        EXPECT_STREQ(p.skin, c.skin);
    }
}

// Every command's message, cut at each length and mutated, parses or ends the
// game with one of the parser's texts, and a good message parses after.
TEST_F(CLParseKJ, CutAndMutatedMessages)
{
    // The fixed seed gives the same mutations on every run, so a failing round can be repeated.
    std::mt19937 rng(52);
    svc_builder_t all = KJ();
    // The stufftext row stays out because its text is run as console commands, and mutated text
    // would be run as well.
    for (const kj_case_t &c : KJCases())
        if (std::strcmp(c.name, "kj_svc_stufftext"))
            c.build(all);
    const float origin[3] = {1, 2, 3};
    const std::vector<std::uint8_t> info = KJClient_PlayerInfo(2, origin);
    std::vector<std::uint8_t> good = all.Bytes();
    good.insert(good.end(), info.begin(), info.end());
    // Commands 46, 45, 41, 47 and 48 have no row in KJCases, so they are added here by hand. An
    // empty string closes the names of each of the two lists.
    const std::vector<std::uint8_t> lists = KJ().Byte(46).Byte(0).String("a.wav").String("").Byte(0)
                                                .Byte(45).Byte(0).String("maps/m.bsp").String("*1").String("").Byte(0)
                                                .Byte(41).Short(-1).Byte(0)
                                                .Byte(47).Short(0)
                                                .Byte(48).Byte(0).Short(0)
                                                .Bytes();
    good.insert(good.end(), lists.begin(), lists.end());
    // Primes first, because the message before may have ended the game or left the client half
    // changed. An error is accepted only if it is one of the parser's own texts.
    const auto check = [&](const std::vector<std::uint8_t> &bytes) {
        Prime();
        const std::string error = Parse(bytes);
        EXPECT_TRUE(error.empty() || SVC_IsParserError(error)) << error;
    };
    // Starts at the empty message and stops one byte short of the whole one.
    for (std::size_t cut = 0; cut < good.size(); cut++)
        check(std::vector<std::uint8_t>(good.begin(), good.begin() + long(cut)));
    for (int round = 0; round < 300; round++) {
        std::vector<std::uint8_t> bad = good;
        // Overwrites one to four random bytes; the resize below then takes zero to seven off the
        // end, so damage and truncation also occur together.
        for (int k = 1 + int(rng() % 4); k > 0; k--)
            bad[rng() % bad.size()] = std::uint8_t(rng());
        bad.resize(bad.size() - rng() % 8);
        check(bad);
    }
    Prime();
    EXPECT_EQ(Parse(good), "");
}

} // namespace
