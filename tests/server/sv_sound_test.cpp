// Sounds, particles and effects the server broadcasts: the checks, the drop
// thresholds, the buffers they land in and their wire form in every server
// protocol, read back by the test decoder; and the level's effect names.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fixtures/console_capture.h"
#include "fixtures/server_fixture.h"
#include "fixtures/svc_decoder.h"
#include "fixtures/svprobe_fixture.h"
#include "server/server.h"
#include "server/sv_sound.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"

namespace {

// Member order matters here: prog is initialised from probe, so probe has to be declared first.
// saved_protocol takes the global's value at construction, before a test body can change it.
class SVSound : public testing::Test {
protected:
    svprobe_t probe{[](progs_assembler_t &) {}};
    svc_testclient_t client;
    prvm_prog_t *const prog = probe.prog;
    const protocolversion_t saved_protocol = sv.protocol;

    // Slot i holds "s/i.wav", so a test can name a sound and know its index on the wire. Slot 301
    // is left alone, and LatePrecacheDecodes relies on it being the next free one.
    void SetUp() override
    {
        // Precached names 1..300; beyond 255 the index needs the wide forms.
        for (int i = 1; i <= 300; ++i)
            std::snprintf(sv.sound_precache[i], sizeof(sv.sound_precache[i]), "s/%d.wav", i);
    }
    // sv is global and outlives the fixture, so a protocol set by one test would otherwise carry
    // over into the next.
    void TearDown() override { sv.protocol = saved_protocol; }

    // The entity of the given number, allocating up to it, centred at x, 64, 40.
    prvm_edict_t *Entity(int number, float x)
    {
        // Entities are allocated in sequence, so asking for 5 creates the lower numbers as well.
        // If the entity already exists the loop does nothing.
        while (prog->num_edicts <= number)
            probe.Spawn(0, x);
        prvm_edict_t *ent = PRVM_EDICT_NUM(prog, number);
        // Only x is written, because the entity may have been spawned earlier with another x.
        PRVM_EdictField(prog, ent, PRVM_FIELD_origin)[0].f = x;
        return ent;
    }

    // What the client received, decoded, one message per line.
    std::string Received(std::vector<std::uint8_t> bytes) const
    {
        // Decoding uses the protocol in force now, so this must be called before a test switches
        // sv.protocol to another one.
        const svc_decoded_t d = SVC_Decode(bytes, sv.protocol);
        // A decoding error becomes the first line of the text, so a comparison with the expected
        // messages fails and shows the reason. Messages decoded before the error still follow it.
        std::string text = d.ok ? "" : "error: " + d.error + "\n";
        for (const std::string &m : d.messages)
            text += m + "\n";
        return text;
    }
};

// VX7 allows 4096 sounds, so index 300 exists.
TEST_F(SVSound, EntitySoundFieldsAndForms)
{
    sv.protocol = PROTOCOL_VX7;
    Entity(5, 16);
    // The wire values are scaled: attenuation by 64, so 0.5 gives 32, and speed by 4000, so 0.5
    // gives 2000 and 1.5 gives 6000. A speed of 0.0002 scales to 0.8 and rounds up to 1. Mask 35
    // is 32 for the speed plus 3 for volume and attenuation together; fields at their defaults
    // (255, 1, 1) set no bit.
    const struct {
        const char *name;
        int entity, channel, index, volume;
        float attenuation, speed;
        const char *expect;
    } cases[] = {
        {"defaults send only the small form", 5, 2, 42, 255, 1, 1,
         "svc_sound mask 0 entity 5 channel 2 index 42 origin 16 64 40\n"},
        {"volume, attenuation and speed", 5, 0, 1, 100, 0.5f, 0.5f,
         "svc_sound mask 35 volume 100 attenuation 32 speed 2000 entity 5 channel 0 index 1 origin 16 64 40\n"},
        {"speed 0 is no speed field", 5, 1, 1, 255, 1, 0,
         "svc_sound mask 0 entity 5 channel 1 index 1 origin 16 64 40\n"},
        {"speed rounds", 5, 1, 1, 255, 1, 0.0002f,
         "svc_sound mask 32 speed 1 entity 5 channel 1 index 1 origin 16 64 40\n"},
        {"speed 1.5 rounds to 6000", 5, 1, 1, 255, 1, 1.5f,
         "svc_sound mask 32 speed 6000 entity 5 channel 1 index 1 origin 16 64 40\n"},
        {"channel 8 is the large form", 5, 8, 1, 255, 1, 1,
         "svc_sound mask 8 entity 5 channel 8 index 1 origin 16 64 40\n"},
        {"channel -1 too", 5, -1, 1, 255, 1, 1,
         "svc_sound mask 8 entity 5 channel -1 index 1 origin 16 64 40\n"},
        {"index 300 is wide", 5, 3, 300, 255, 1, 1,
         "svc_sound mask 16 entity 5 channel 3 index 300 origin 16 64 40\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The sound goes in by name, not index, so each case also checks that the precache lookup
        // finds the slot again.
        SV_StartSound(PRVM_EDICT_NUM(prog, c.entity), c.channel, sv.sound_precache[c.index], c.volume,
                      c.attenuation, false, c.speed);
        EXPECT_EQ(Received(client.TakeUnreliable()), c.expect);
        // An empty broadcast buffer here means the next case cannot pick up bytes from this one.
        EXPECT_EQ(sv.broadcast.cursize, 0);
    }
}

TEST_F(SVSound, LargeEntityNumbersUseTheLargeForm)
{
    sv.protocol = PROTOCOL_TOLVA;
    // The entity has to exist before its sound can start, so the program's limit must allow
    // numbers past 9000.
    ASSERT_GT(prog->limit_edicts, 9000);
    Entity(9000, 8);
    // Channel 2 and index 1 both fit the small form, so the entity number alone has to bring out
    // mask 8.
    SV_StartSound(PRVM_EDICT_NUM(prog, 9000), 2, "s/1.wav", 255, 1, false, 1);
    EXPECT_EQ(Received(client.TakeUnreliable()), "svc_sound mask 8 entity 9000 channel 2 index 1 origin 8 64 40\n");
}

// Each protocol's coordinate width and, in VANDRELBJP2, the wide index.
TEST_F(SVSound, EveryServerProtocolDecodes)
{
    // 16.125 and -32.25 are multiples of an eighth and survive a fixed point coordinate unchanged.
    // In the whole-number protocols they become 16 and -32 whether the value is rounded or
    // truncated, so the test does not depend on which is done.
    Entity(5, 16.125f);
    for (protocolversion_t p : svc_server_protocols) {
        SCOPED_TRACE(Protocol_NameForEnum(p));
        sv.protocol = p;
        // Both sounds are started before the buffer is taken, so the expected text also fixes
        // their order: the entity sound first, then the point sound as entity 0, channel 0.
        SV_StartSound(PRVM_EDICT_NUM(prog, 5), 2, "s/7.wav", 255, 1, false, 1);
        const float origin[3] = {-32.25f, 8, 1000};
        SV_StartPointSound(origin, "s/7.wav", 255, 1, 1);
        const bool whole = p == PROTOCOL_VX4 || p == PROTOCOL_VX3 || p == PROTOCOL_VX2;
        const std::string x = whole ? "16" : "16.125", px = whole ? "-32" : "-32.25";
        EXPECT_EQ(Received(client.TakeUnreliable()),
                  "svc_sound mask 0 entity 5 channel 2 index 7 origin " + x + " 64 40\n" +
                      "svc_sound mask 0 entity 0 channel 0 index 7 origin " + px + " 8 1000\n");
    }
}

TEST_F(SVSound, ReliableSoundsGoToTheReliableDatagram)
{
    sv.protocol = PROTOCOL_TOLVA;
    Entity(5, 16);
    SV_StartSound(PRVM_EDICT_NUM(prog, 5), 2, "s/3.wav", 255, 1, true, 1);
    // The reliable flag must move the sound, not copy it: nothing may reach the unreliable side.
    EXPECT_TRUE(client.TakeUnreliable().empty());
    EXPECT_EQ(Received(SVC_Take(&sv.reliable_broadcast)),
              "svc_sound mask 0 entity 5 channel 2 index 3 origin 16 64 40\n");
}

TEST_F(SVSound, BadLevelsPrintAndSendNothing)
{
    sv.protocol = PROTOCOL_TOLVA;
    Entity(5, 16);
    const float origin[3] = {};
    // 256 and -1 lie one step outside a byte of volume, 128 and -129 one step outside a signed
    // byte of channel. NAN has its own row because every ordered comparison with it is false, so a
    // test for "too low or too high" alone would let it through.
    const struct {
        int volume, channel;
        float attenuation;
        const char *entity_message, *point_message;
    } cases[] = {
        {256, 0, 1, "SV_StartSound: volume = 256\n", "SV_StartPointSound: volume = 256\n"},
        {-1, 0, 1, "SV_StartSound: volume = -1\n", "SV_StartPointSound: volume = -1\n"},
        {255, 0, 4.5f, "SV_StartSound: attenuation = 4.500000\n", "SV_StartPointSound: attenuation = 4.500000\n"},
        {255, 0, -0.25f, "SV_StartSound: attenuation = -0.250000\n", "SV_StartPointSound: attenuation = -0.250000\n"},
        {255, 0, NAN, "SV_StartSound: attenuation = nan\n", "SV_StartPointSound: attenuation = nan\n"},
        {255, 128, 1, "SV_StartSound: channel = 128\n", ""},
        {255, -129, 1, "SV_StartSound: channel = -129\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entity_message);
        // The sound is started as reliable, so if a bad level got past the check its bytes would
        // show up in sv.reliable_broadcast, which is examined next.
        EXPECT_EQ(Capture_Printed([&] {
                      SV_StartSound(PRVM_EDICT_NUM(prog, 5), c.channel, "s/1.wav", c.volume, c.attenuation, true, 1);
                  }),
                  c.entity_message);
        EXPECT_EQ(sv.reliable_broadcast.cursize, 0);
        // A point sound has no channel argument, so the two channel rows have no message to expect
        // from it.
        if (c.channel == 0) {
            EXPECT_EQ(Capture_Printed([&] { SV_StartPointSound(origin, "s/1.wav", c.volume, c.attenuation, 1); }),
                      c.point_message);
        }
        EXPECT_TRUE(client.TakeUnreliable().empty());
    }
    // A sound that is not precached (and cannot be, the level being under
    // way) sends nothing either.
    Capture_Printed([&] { SV_StartSound(PRVM_EDICT_NUM(prog, 5), 0, "missing.wav", 255, 1, true, 1); });
    EXPECT_EQ(sv.reliable_broadcast.cursize, 0);
}

TEST_F(SVSound, PointSoundSpeedAndWideIndex)
{
    sv.protocol = PROTOCOL_VX7;
    const float origin[3] = {1, 2, 3};
    // Speed is scaled by 4000 here too, but 0.0002 gives 0.8 and is cut to 0, where SV_StartSound
    // rounds it to 1. A result of 0 sends no speed field, so the mask stays 0. Index 299 is above
    // 255 and needs mask 16.
    const struct {
        int index;
        float speed;
        const char *expect;
    } cases[] = {
        {4, 1, "svc_sound mask 0 entity 0 channel 0 index 4 origin 1 2 3\n"},
        {4, 0.5f, "svc_sound mask 32 speed 2000 entity 0 channel 0 index 4 origin 1 2 3\n"},
        {4, 0.0002f, "svc_sound mask 0 entity 0 channel 0 index 4 origin 1 2 3\n"},   // truncated to 0
        {299, 1, "svc_sound mask 16 entity 0 channel 0 index 299 origin 1 2 3\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.index);
        SV_StartPointSound(origin, sv.sound_precache[c.index], 255, 1, c.speed);
        EXPECT_EQ(Received(client.TakeUnreliable()), c.expect);
    }
}

// A sound first needed while the level runs goes to every client as a late
// precache, in the protocols that allow one.
TEST_F(SVSound, LatePrecacheDecodes)
{
    for (protocolversion_t p : {PROTOCOL_VX6, PROTOCOL_VX7}) {
        SCOPED_TRACE(Protocol_NameForEnum(p));
        sv.protocol = p;
        // The first round leaves "late.wav" in slot 301. Without emptying it the second protocol
        // would find the name already precached and send no svc_precache.
        sv.sound_precache[301][0] = '\0';
        const float origin[3] = {0, 0, 8};
        Capture_Printed([&] { SV_StartPointSound(origin, "late.wav", 255, 1, 1); });
        // 33069 is 32768 + 301: the high bit marks the index as a sound, and 301 is the first slot
        // after the 300 names of SetUp.
        EXPECT_EQ(Received(SVC_Take(&sv.reliable_broadcast)), "svc_precache index 33069 name \"late.wav\"\n");
        EXPECT_EQ(Received(client.TakeUnreliable()), "svc_sound mask 16 entity 0 channel 0 index 301 origin 0 0 8\n");
    }
}

// A sound is dropped once the broadcast holds more than 1003 bytes, a
// reliable one as well.
TEST_F(SVSound, FullBroadcastDropsSounds)
{
    sv.protocol = PROTOCOL_TOLVA;
    Entity(5, 16);
    for (const bool reliable : {false, true}) {
        for (const int fill : {1003, 1004}) {
            SCOPED_TRACE(std::to_string(fill) + (reliable ? " reliable" : ""));
            // Only the size is set, the bytes before it are not meaningful. That is why this test
            // compares lengths and does not decode.
            sv.broadcast.cursize = fill;
            SV_StartSound(PRVM_EDICT_NUM(prog, 5), 0, "s/1.wav", 255, 1, reliable, 1);
            const std::size_t sent = reliable ? SVC_Take(&sv.reliable_broadcast).size()
                                              : client.TakeUnreliable().size();
            // At 1003 the sound still fits the rule: the unreliable buffer then holds 1003 + 11 =
            // 1014 bytes, the reliable one just the 11 of the sound. At 1004 both give 0.
            EXPECT_EQ(sent, fill == 1003 ? (reliable ? 11u : 1014u) : 0u);   // 11 bytes of sound
            // The reliable rounds never take the broadcast buffer, so its pretended fill has to be
            // cleared by hand.
            SZ_Clear(&sv.broadcast);
        }
    }
}

class SVEffectNames : public testing::Test {
protected:
    serverfixture_t server{{"room"}};

    // Both files are written before the map starts, so they are in place when the names are first
    // looked up. The ASSERT leaves only this helper on failure, not the calling test.
    void Start(const std::string &common, const std::string &map)
    {
        server.Write("effectinfo.txt", common);
        server.Write("maps/room_effectinfo.txt", map);
        server.Command("map room");
        ASSERT_TRUE(sv.active);
    }
};

TEST_F(SVEffectNames, BuiltInNamesThenBothFiles)
{
    Start("effect TE_BLOOD\neffect sparks // trailing comment\neffect three tokens here\n/* effect hidden */\n"
          "  effect \"quoted name\"\r\neffect smoke\nsmoke effect\neffect\n",
          "effect smoke\neffect mapfx\n");
    // Built-in names end at 35, so "sparks" is the first new one at 36. TE_BLOOD and the second
    // "smoke" already have a slot and take no other, which puts "mapfx" at 39. A line counts only
    // as the word effect and exactly one more token, so "three tokens here", "smoke effect" and a
    // bare "effect" add nothing. Names are case sensitive, and 0 means not found.
    const struct {
        const char *name;
        int index;
    } cases[] = {
        {"TE_GUNSHOT", 1}, {"TE_BLOOD", 17}, {"SVC_PARTICLE", 35}, {"sparks", 36}, {"quoted name", 37},
        {"smoke", 38}, {"mapfx", 39}, {"three", 0}, {"hidden", 0}, {"effect", 0}, {"", 0}, {"te_blood", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SV_EffectIndex(c.name), c.index);
    }
    // Slot 40 being empty shows that none of the rejected lines left a name behind the last valid
    // one.
    EXPECT_EQ(sv.effect_names[40][0], '\0');
}

TEST_F(SVEffectNames, FullTableStopsTheFile)
{
    std::string common;
    // The built-in names fill slots up to 35, so e36 gets index 36 and the names match their
    // indices up to e4095, the last slot. e4096 is the one too many.
    for (int i = 36; i <= SV_MAXEFFECTS; ++i)    // one more than the slots left
        common += "effect e" + std::to_string(i) + "\n";
    Start(common, "\neffect late\n");
    const std::string printed = Capture_Printed([] { EXPECT_EQ(SV_EffectIndex("e4095"), 4095); });
    EXPECT_EQ(printed, "effectinfo.txt:4061: too many effects!\nmaps/room_effectinfo.txt:2: too many effects!\n");
    EXPECT_EQ(SV_EffectIndex("e4096"), 0);
    EXPECT_EQ(SV_EffectIndex("late"), 0);
}

// The names an effect text defines, in order.
std::vector<std::string> SVEffect_Parse(const std::string &text)
{
    // Clearing the table also removes the built-in names, so the parsed ones start at slot 1. Slot
    // 0 stays unused, as index 0 means no effect.
    std::memset(sv.effect_names, 0, sizeof(sv.effect_names));
    // The parser gets a C string, so a zero byte put in by a mutation ends the text at that point.
    SV_ParseEffectInfo("effectinfo.txt", text.c_str());
    std::vector<std::string> names;
    for (int i = 1; i < SV_MAXEFFECTS && sv.effect_names[i][0]; ++i)
        names.emplace_back(sv.effect_names[i]);
    return names;
}

TEST_F(SVEffectNames, EveryPrefixAndMutationParsesCleanly)
{
    const std::string text = "effect alpha\n// effect no\neffect \"be ta\" // x\n/* a\nb */ effect gamma\r\n"
                             "effect " + std::string(200, 'l') + "\neffect d e\n\"effect\" delta\n";
    const std::vector<std::string> full = SVEffect_Parse(text);
    // The 200 letters are cut to 127, which leaves room for the terminator in a slot of 128. "d e"
    // is dropped for its third token, while a quoted "effect" still works as the keyword.
    const std::vector<std::string> expect = {"alpha", "be ta", "gamma", std::string(127, 'l'), "delta"};
    EXPECT_EQ(full, expect);
    for (std::size_t n = 0; n <= text.size(); ++n) {
        SCOPED_TRACE(n);
        // A cut text defines the leading names, the last one possibly cut short.
        const std::vector<std::string> names = SVEffect_Parse(text.substr(0, n));
        // This has to be an ASSERT: the checks below index full by positions in names.
        ASSERT_LE(names.size(), full.size());
        // Written as i + 1 < size because size - 1 would wrap around for an empty list. The last
        // name is left out, since the cut may have shortened it.
        for (std::size_t i = 0; i + 1 < names.size(); ++i)
            EXPECT_EQ(names[i], full[i]);
        if (!names.empty()) {
            // rfind with position 0 is a prefix test. A cut after "effect al" yields "al", the
            // start of "alpha". A cut after "effect d" yields "d", which the full text rejects,
            // and it passes because the fifth full name is "delta".
            EXPECT_EQ(full[names.size() - 1].rfind(names.back(), 0), 0u) << names.back();
        }
    }
    // The fixed seed gives the same mutations on each run; the deadline only limits how many of
    // the 3000 rounds a slow machine gets through.
    std::mt19937 random(20261219);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (int round = 0; round < 3000 && std::chrono::steady_clock::now() < deadline; ++round) {
        std::string mutated = text;
        for (int edits = 1 + int(random() % 8); edits > 0; --edits) {
            const std::size_t at = random() % mutated.size();
            switch (random() % 3) {
            case 0: mutated[at] = char(random() % 256); break;
            case 1: mutated.erase(at, 1 + random() % 4); break;
            // The seven inserted characters are those the tokenizer treats specially (quote, line
            // ends, slash, star, space) plus a plain letter.
            default: mutated.insert(at, 1, "\"\n/*\r e"[random() % 7]); break;
            }
            // An erase can remove the last character, and the next edit takes a remainder by the
            // size, which must not be zero.
            if (mutated.empty())
                mutated = "e";
        }
        // Mutated text has no known result, so only the slot size is checked: a name must leave
        // space for its terminator.
        for (const std::string &name : SVEffect_Parse(mutated))
            ASSERT_LT(name.size(), sizeof(sv.effect_names[0]));
    }
}

} // namespace
