// entityframe_kj_test.cpp - the internet-play entity readers fed by the
// fixture's encoder written from the wire layout, the snapshot deltas, the
// effects byte, the player infos, the strafe roll, and the readers under cut
// and mutated messages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "client/cl_entities.h"
#include "client/client.h"
#include "core/common.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/kj_wire.h"
#include "fixtures/vm_fixture.h"
#include "net/entityframe_kj.h"
#include "net/netconn.h"
#include "net/protocol.h"
#include "screen/view.h"

namespace {

// A state at wire precision: coordinates in eighths, angles in 256ths of a turn
// as a signed byte reads back.
entity_state_t RandomState(std::mt19937 &rng)
{
    // Starting from the defaults leaves the fields not filled below, such as effects, at known
    // values.
    entity_state_t s = entity_state_defaults;
    for (int i = 0; i < 3; i++) {
        // The raw value runs from -32768 to 32767, so the coordinate runs from -4096 to 4095.875
        // in steps of 0.125. A float holds these exactly, which lets the tests compare with
        // equality after the round trip.
        s.origin[i] = float(int(rng() % 65536) - 32768) / 8.0f;
        // The cast makes the upper half of the byte negative: 0x40 gives 90 degrees, while 0xc0 is
        // -64 and gives -90 rather than 270.
        s.angles[i] = float(std::int8_t(rng() & 0xff)) * 360.0f / 256.0f;
    }
    // The mask keeps the number within 0 to 255 although the state's field is wider.
    s.modelindex = std::uint16_t(rng() & 0xff);
    s.frame = std::uint16_t(rng() & 0xff);
    s.colormap = std::uint8_t(rng());
    s.skin = std::uint8_t(rng());
    return s;
}

// The fields a packet entity sets, compared with the state that was encoded.
void ExpectSentFields(const entity_state_t &got, const entity_state_t &want, std::uint32_t fields)
{
    // Both sides are widened to double without loss, so the comparison is exact. A field whose bit
    // is clear is skipped, which lets a caller check one state in two calls with complementary
    // masks: the sent fields against the encoded state and the rest against the baseline or the
    // older state. Effects are not compared here.
    const auto expect = [&](std::uint32_t bit, double a, double b, const char *name) {
        if (fields & bit) {
            EXPECT_EQ(a, b) << name;
        }
    };
    expect(KJW_MODEL, got.modelindex, want.modelindex, "model");
    expect(KJW_FRAME, got.frame, want.frame, "frame");
    expect(KJW_COLORMAP, got.colormap, want.colormap, "colormap");
    expect(KJW_SKIN, got.skin, want.skin, "skin");
    expect(KJW_ORIGIN1, got.origin[0], want.origin[0], "origin x");
    expect(KJW_ORIGIN2, got.origin[1], want.origin[1], "origin y");
    expect(KJW_ORIGIN3, got.origin[2], want.origin[2], "origin z");
    expect(KJW_ANGLE1, got.angles[0], want.angles[0], "pitch");
    expect(KJW_ANGLE2, got.angles[1], want.angles[1], "yaw");
    expect(KJW_ANGLE3, got.angles[2], want.angles[2], "roll");
}

// The strafe roll from its definition: right at roll 0 is (sin yaw, -cos yaw, 0).
float TestRoll(float yaw, const float v[3], float speed, float angle)
{
    const double y = double(yaw) * M_PI / 180.0;
    // With yaw 0 and velocity (0, -100, 0), side is 100. At speed 200 and angle 2 the roll is then
    // 2 * 100 / 200 = 1. From a sideways speed of 200 on, it stays at the full 2, and a negative
    // side flips the sign.
    const double side = double(v[0]) * std::sin(y) - double(v[1]) * std::cos(y);
    const double r = std::fabs(side) < speed ? angle * std::fabs(side) / speed : angle;
    return float(side < 0 ? -r : r);
}

// Player p of the wire is entity p + 1, so entities 1 to 8 are players and packet entities are
// numbered from 9 here.
constexpr int MAXCLIENTS = 8;

// Holds a connected client with a small entity table and feeds it one hand-made message at a time.
// Read is the common path: ReadFrame and ReadPlayers assemble their bytes and pass it the reader
// to run. Client state carries over between reads within a test, which is what the delta tests
// rely on: a frame read at one sequence is the snapshot a later one asks for.
class KJReaders : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    void SetUp() override
    {
        VMFixture_InitRuntime();
        host.framecount = 3;               // past start-up: a host error aborts the frame
        // Read points cl_netmessage at a vector owned by the fixture, so the global is saved here
        // and put back in TearDown, before that vector goes away.
        saved_message = cl_netmessage;
        CL_Entities_Init();
        V_Init();
        cls.state = CA_CONNECTED;
        cls.protocol = PROTOCOL_KJ;
        cls.level_pool = Mem_AllocPool("client (per-level memory)", 0, nullptr);
        cl.entities = static_cast<cl_entity_t *>(Mem_Alloc(cls.level_pool, nullptr, sizeof(cl_entity_t) * 256));
        // The pool hands out raw memory, so each entity is constructed in place to get its member
        // defaults.
        for (int i = 0; i < 256; i++)
            new (&cl.entities[i]) cl_entity_t{};
        cl.entity_capacity = 256;
        cl.entities_active = static_cast<unsigned char *>(Mem_Alloc(cls.level_pool, nullptr, MAX_EDICTS));
        // Counts entity 0 and the eight players. Tests that look at a higher leftover entity raise
        // it themselves, or let a frame raise it.
        cl.num_entities = MAXCLIENTS + 1;
        cl.maxclients = MAXCLIENTS;
        cl.viewentity = 1;
        cl.playermodel = 33;
        // -1 in a slot means that no delta was asked for at that sequence; ReadFrame fills a slot
        // when it is given a snapshot to read against.
        for (int &d : cl.kj_delta_sequence)
            d = -1;
    }
    void TearDown() override { cl_netmessage = saved_message; }

    // Runs a reader over bytes; the error text of a host error, else "".
    template <typename F>
    std::string Read(const std::vector<std::uint8_t> &bytes, double time, F &&reader)
    {
        // The bytes are kept in a member because cl_netmessage goes on referring to them after
        // this function returns.
        message = bytes;
        SZ_InitReadBuffer(&cl_netmessage, message.data(), int(message.size()));
        // mtime[0] is the time of the newest message and mtime[1] that of the one before. The
        // tests recognise what a message touched by finding its time in the entity's state.
        cl.mtime[1] = cl.mtime[0];
        cl.mtime[0] = time;
        const std::string e = Capture_HostError(reader);
        if (!e.empty())
            cls.state = CA_CONNECTED;      // the next message is read as after a reconnect
        return e;
    }
    // Packet entities at this incoming sequence; a delta asks for from.
    std::string ReadFrame(const kjwire_t &w, unsigned sequence, double time, int from = -1)
    {
        // The outgoing sequence is kept one ahead, so the age of the asked snapshot stays small.
        // The tests of stale deltas bypass this helper and set both sequences themselves.
        cls.kj_incoming_sequence = sequence;
        cls.kj_outgoing_sequence = sequence + 1;
        kjwire_t all;
        if (from >= 0) {
            // The request goes into the slot of the incoming sequence, modulo 64, and the message
            // repeats its low six bits in front. For sequence 41 read from 40, slot 41 holds 40
            // and the first byte is 40. A full frame has no such byte.
            cl.kj_delta_sequence[sequence % 64] = from;
            all.Byte(from & 63);
        }
        all.Append(w);
        // A zero word ends the entity list, so callers pass just the entries.
        all.Short(0);
        return Read(all.bytes, time, [&] { EntityFrameKJ_CL_ReadFrame(from >= 0); });
    }
    // The player infos of one message, the marks cleared before the first.
    std::string ReadPlayers(const std::vector<kjwire_t> &infos, double time)
    {
        kjwire_t all;
        for (const kjwire_t &w : infos)
            all.Append(w);
        return Read(all.bytes, time, [&] {
            // Clearing first is what makes a player left out of the message end up with updated at
            // 0. The reader handles one info per call, so it is called once for each info
            // appended.
            EntityStateKJ_ClearPlayerMarks();
            for (std::size_t i = 0; i < infos.size(); i++)
                EntityStateKJ_ReadPlayerUpdate();
        });
    }

    std::vector<std::uint8_t> message;
    msgbuffer_t saved_message;
};

TEST_F(KJReaders, FullFrameReadsTheEncodedStatesAndExpiresTheRest)
{
    std::mt19937 rng(30);
    // Entity 200 must lie below num_entities to be expired, and it is above the highest number
    // sent, which stays under 180. The count should therefore still be 201 after the read.
    cl.num_entities = 201;
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        // A non-player entity left over from an earlier frame must go.
        cl.entities[200].updated = 1;
        cl.entities[200].state_current.active = 1;
        std::vector<int> numbers;
        // Numbers start at 9 to 13 and rise by 1 to 6, so they are ascending without duplicates
        // and none is a player. The cap of 40 stays below the 64 entities a snapshot may hold.
        for (int n = MAXCLIENTS + 1 + int(rng() % 5); n < 180 && numbers.size() < 40; n += 1 + int(rng() % 6))
            numbers.push_back(n);
        std::vector<entity_state_t> states;
        std::vector<std::uint32_t> fields;
        kjwire_t w;
        for (int n : numbers) {
            states.push_back(RandomState(rng));
            // Effects are left out because the reader converts that byte instead of storing it as
            // sent; they have their own test. Round 0 sends all the other fields, and later rounds
            // send random subsets.
            fields.push_back(std::uint32_t(rng()) & KJW_ALLFIELDS & ~KJW_EFFECTS);
            if (round == 0) fields.back() = KJW_ALLFIELDS & ~KJW_EFFECTS;
            // The baseline differs from the encoded state, so a field that was not sent can be
            // told apart from one that was.
            cl.entities[n].state_baseline = RandomState(rng);
            KJWire_Entity(w, n, fields.back(), states.back());
        }
        ASSERT_EQ(ReadFrame(w, 100 + unsigned(round), round), "");
        EXPECT_EQ(cl.kj_valid_sequence, 100u + unsigned(round));
        EXPECT_EQ(cl.num_entities, 201);   // only ever raised
        for (std::size_t i = 0; i < numbers.size(); i++) {
            const cl_entity_t &e = cl.entities[numbers[i]];
            SCOPED_TRACE(numbers[i]);
            EXPECT_EQ(e.updated, 1);
            EXPECT_EQ(e.state_current.active, 1);
            EXPECT_EQ(e.state_current.number, numbers[i]);
            EXPECT_EQ(e.state_current.time, round);
            ExpectSentFields(e.state_current, states[i], fields[i]);
            // The complementary mask: what the entry did not carry must have come from the
            // entity's baseline.
            ExpectSentFields(e.state_current, e.state_baseline, KJW_ALLFIELDS & ~KJW_EFFECTS & ~fields[i]);
        }
        EXPECT_EQ(cl.entities[200].updated, 0);
        EXPECT_EQ(cl.entities[200].state_current.active, 0);
    }
}

TEST_F(KJReaders, ThreeEntityFullFrameReplacesEveryNonPlayerEntity)
{
    cl.entities[3].updated = 1;            // a player: not the packet's business
    for (int n : {10, 11, 12, 13, 14}) {
        cl.entities[n].updated = 1;
        cl.entities[n].state_current.active = 1;
    }
    // Of the numbers sent, 11 was already present and 20 and 30 are new, so both replacing and
    // adding are covered. The highest number, 30, raises num_entities from 9 to 31.
    kjwire_t w;
    const entity_state_t s = entity_state_defaults;
    for (int n : {11, 20, 30})
        KJWire_Entity(w, n, 0, s);
    ASSERT_EQ(ReadFrame(w, 5, 1), "");
    // The sum is 0 just when both marks are cleared, so one comparison checks the two.
    for (int n : {10, 12, 13, 14})
        EXPECT_EQ(cl.entities[n].updated + cl.entities[n].state_current.active, 0) << n;
    for (int n : {11, 20, 30})
        EXPECT_EQ(cl.entities[n].updated, 1) << n;
    EXPECT_EQ(cl.entities[3].updated, 1);
    EXPECT_EQ(cl.num_entities, 31);
}

TEST_F(KJReaders, DeltaCopiesChangesRemovesAndAddsAgainstTheAskedSnapshot)
{
    std::mt19937 rng(5);
    entity_state_t a = RandomState(rng), b = RandomState(rng), c = RandomState(rng), d = RandomState(rng);
    kjwire_t full;
    KJWire_Entity(full, 10, KJW_ALLFIELDS & ~KJW_EFFECTS, a);
    KJWire_Entity(full, 20, KJW_ALLFIELDS & ~KJW_EFFECTS, b);
    KJWire_Entity(full, 30, KJW_ALLFIELDS & ~KJW_EFFECTS, c);
    ASSERT_EQ(ReadFrame(full, 40, 1), "");

    // Entity 40 is not in snapshot 40, so its unsent fields must come from this baseline. Entity
    // 20 is in the snapshot, so its unsent fields must come from b instead.
    cl.entities[40].state_baseline = RandomState(rng);
    const entity_state_t changed = RandomState(rng);
    kjwire_t delta;
    KJWire_Entity(delta, 20, KJW_ORIGIN2 | KJW_SKIN, changed);
    KJWire_Remove(delta, 30);
    KJWire_Entity(delta, 40, KJW_FRAME, d);
    // An ASSERT inside the lambda leaves the lambda alone, not the test, though the failure is
    // still recorded. The printed text is captured so the test can demand that a clean delta
    // prints nothing.
    std::string printed = Capture_Printed([&] { ASSERT_EQ(ReadFrame(delta, 41, 2, 40), ""); });
    EXPECT_EQ(printed, "");
    EXPECT_EQ(cl.kj_valid_sequence, 41u);

    const cl_entity_t *e = cl.entities;
    EXPECT_EQ(e[10].state_current.time, 2);      // copied, applied again
    ExpectSentFields(e[10].state_current, a, KJW_ALLFIELDS & ~KJW_EFFECTS);
    ExpectSentFields(e[20].state_current, changed, KJW_ORIGIN2 | KJW_SKIN);
    ExpectSentFields(e[20].state_current, b, KJW_ALLFIELDS & ~KJW_EFFECTS & ~(KJW_ORIGIN2 | KJW_SKIN));
    // The state from before the message moves to state_previous, so the old values remain there in
    // full.
    ExpectSentFields(e[20].state_previous, b, KJW_ALLFIELDS & ~KJW_EFFECTS);
    EXPECT_EQ(e[30].updated + e[30].state_current.active, 0);
    ExpectSentFields(e[40].state_current, d, KJW_FRAME);
    ExpectSentFields(e[40].state_current, e[40].state_baseline, KJW_ALLFIELDS & ~KJW_EFFECTS & ~KJW_FRAME);

    // A delta of an empty message against 41 keeps 10, 20 and 40, and a
    // wrong from byte is reported but read against what the move asked for.
    cls.kj_incoming_sequence = 42;
    cls.kj_outgoing_sequence = 43;
    cl.kj_delta_sequence[42] = 41;
    // The first byte names snapshot 7 where 41 was asked for, and the zero word after it ends the
    // list at once. With no entries, the result is a plain copy of snapshot 41.
    const std::vector<std::uint8_t> bytes = {7, 0, 0};
    printed = Capture_Printed([&] { ASSERT_EQ(Read(bytes, 3, [] { EntityFrameKJ_CL_ReadFrame(true); }), ""); });
    EXPECT_EQ(printed, "WARNING: from mismatch\n");
    for (int n : {10, 20, 40})
        EXPECT_EQ(e[n].state_current.time, 3) << n;
    EXPECT_EQ(e[30].updated, 0);
}

TEST_F(KJReaders, StaleDeltasAndRemovesOnFullUpdatesDegrade)
{
    const entity_state_t s = entity_state_defaults;
    kjwire_t w;
    KJWire_Entity(w, 10, 0, s);
    ASSERT_EQ(ReadFrame(w, 1, 1), "");

    // 63 moves ahead of the asked snapshot: read as full, no warning for the remove.
    kjwire_t stale;
    KJWire_Remove(stale, 50);
    KJWire_Entity(stale, 12, 0, s);
    // Slot 0 belongs to sequence 64. The age is the outgoing sequence minus the asked one, 64 - 1
    // = 63, just past the limit. The entries are then read as a full update: 10 is dropped and 12
    // starts from its baseline.
    cl.kj_delta_sequence[64 % 64] = 1;
    cls.kj_incoming_sequence = 64;
    cls.kj_outgoing_sequence = 64;
    kjwire_t all;
    all.Byte(1);
    all.Append(stale);
    all.Short(0);
    std::string printed =
        Capture_Printed([&] { ASSERT_EQ(Read(all.bytes, 2, [] { EntityFrameKJ_CL_ReadFrame(true); }), ""); });
    EXPECT_EQ(printed, "delta update too old\n");
    EXPECT_EQ(cl.kj_valid_sequence, 0u);
    EXPECT_NE(cl.entityframekj_database->snapshots[0].invalid, 0u);
    EXPECT_EQ(cl.entities[10].updated, 0);      // not copied
    EXPECT_EQ(cl.entities[12].updated, 1);

    // 62 ahead is still a delta.
    cl.kj_delta_sequence[65 % 64] = 64;
    cls.kj_incoming_sequence = 65;
    // 126 - 64 = 62, the greatest age still accepted. The message has no entries, so entity 12 can
    // get time 3 only by being copied from snapshot 64.
    cls.kj_outgoing_sequence = 64 + 62;
    all = {};
    all.Byte(64);
    all.Short(0);
    printed = Capture_Printed([&] { ASSERT_EQ(Read(all.bytes, 3, [] { EntityFrameKJ_CL_ReadFrame(true); }), ""); });
    EXPECT_EQ(printed, "");
    EXPECT_EQ(cl.entities[12].state_current.time, 3);

    // A remove in a full update warns and drops the valid sequence.
    kjwire_t full;
    KJWire_Remove(full, 12);
    printed = Capture_Printed([&] { ASSERT_EQ(ReadFrame(full, 66, 4), ""); });
    EXPECT_EQ(printed, "WARNING: U_REMOVE 12 on full update\n");
    EXPECT_EQ(cl.kj_valid_sequence, 0u);
    EXPECT_EQ(cl.entities[12].updated, 0);
}

TEST_F(KJReaders, DeveloperLevelTwoPrintsEveryStepAndField)
{
    entity_state_t s = entity_state_defaults;
    s.modelindex = 5;
    s.origin[0] = 1.5f;
    s.angles[1] = 90;
    kjwire_t w;
    KJWire_Entity(w, 20, 0, s);
    KJWire_Entity(w, 30, 0, s);
    ASSERT_EQ(ReadFrame(w, 1, 1), "");
    Cvar_SetQuick(&developer_networkentities, "2");
    kjwire_t d;
    // Snapshot 1 holds 20 and 30. Entity 12 is unknown to it and is reported as read from the
    // baseline, 20 as a delta and 30 as a remove. The solid bit is printed by name without a
    // value.
    KJWire_Entity(d, 12, KJW_MODEL | KJW_ORIGIN1 | KJW_ANGLE2 | KJW_SOLID, s);
    KJWire_Entity(d, 20, KJW_FRAME, s);
    KJWire_Remove(d, 30);
    const std::string printed = Capture_Printed([&] { ASSERT_EQ(ReadFrame(d, 2, 2, 1), ""); });
    EXPECT_EQ(printed, "baseline 12\nReadFields e12 U_MODEL 5 U_ORIGIN1 1.500000 U_ANGLE2 90.000000 U_SOLID\n"
                       "delta 20\nReadFields e20 U_FRAME 0\nremove 30\n");
    // At level 1 the same kind of delta must print nothing. The frame still takes effect and
    // leaves 12, 20 and 40 in snapshot 3, which the next step copies from.
    Cvar_SetQuick(&developer_networkentities, "1");
    kjwire_t none;
    KJWire_Entity(none, 40, KJW_FRAME, s);
    EXPECT_EQ(Capture_Printed([&] { ASSERT_EQ(ReadFrame(none, 3, 3, 2), ""); }), "");
    // The copies of the old snapshot, before the word that passes them and at the end.
    Cvar_SetQuick(&developer_networkentities, "2");
    kjwire_t copies;
    // 15 falls between the old entries: 12 is copied before it is read, and 20 and 40 after the
    // list has ended.
    KJWire_Entity(copies, 15, 0, s);
    EXPECT_EQ(Capture_Printed([&] { ASSERT_EQ(ReadFrame(copies, 4, 4, 3), ""); }),
              "copy 12\nbaseline 15\nReadFields e15\ncopy 20\ncopy 40\n");
}

TEST_F(KJReaders, SixtyFifthEntityEndsTheGame)
{
    const entity_state_t s = entity_state_defaults;
    kjwire_t w;
    // Exactly 64 entities fit, so the first read succeeds. Appending one more to the same list
    // makes the next read fail.
    for (int n = 0; n < 64; n++)
        KJWire_Entity(w, 100 + n, 0, s);
    ASSERT_EQ(ReadFrame(w, 1, 1), "");
    KJWire_Entity(w, 300, 0, s);
    EXPECT_EQ(ReadFrame(w, 2, 2), "EntityFrameKJ_CL_ReadFrame: newsnap->num_entities == MAX_PACKETENTITIES");
    // Delta copies count too.
    kjwire_t one;
    KJWire_Entity(one, 400, 0, s);
    // The single new entity comes after all 64 copied from snapshot 1, since 400 is above 163, and
    // so it is the 65th. Snapshot 1 is still usable because the failed read used another slot.
    EXPECT_EQ(ReadFrame(one, 3, 3, 1), "EntityFrameKJ_CL_ReadFrame: newsnap->num_entities == MAX_PACKETENTITIES");
}

TEST_F(KJReaders, EffectsByteConvertsForPlayersAndOtherEntities)
{
    struct effectcase_t {
        int byte;
        bool player;
        std::uint32_t effects;
        int flag_effects;
    };
    // Bits 0x10 and 0x20 become flag_effects 1 and 2 on a player but stay in effects on other
    // entities. The pair 0x0c does not pass through whole: alone it gives 0x4, and in the rows
    // that also have 0x40 both bits vanish, as in 0x4c to 0x40 and 0xff to 0xf3.
    const effectcase_t cases[] = {
        {0x10, false, 0x10, 0},        {0x10, true, 0, 1},        {0x20, true, 0, 2},
        {0x30, true, 0, 3},            {0x30, false, 0x30, 0},    {0x03, false, 0x3, 0},
        {0xc0, false, 0xc0, 0},        {0x80, true, 0x80, 0},     {0x4c, false, 0x40, 0},
        {0x0c, true, 0x4, 0},          {0x08, false, 0x8, 0},     {0xff, false, 0xf3, 0},
        {0xff, true, 0xc3, 3},
    };
    for (const effectcase_t &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.byte << (c.player ? " player" : " other"));
        const entity_state_t *s;
        if (c.player) {
            kjplayer_t p;
            p.player = 2;
            p.flags = KJP_EFFECTS;
            p.effects = c.byte;
            ASSERT_EQ(ReadPlayers({KJWire_Player(p)}, 1), "");
            s = &cl.entities[3].state_current;
        } else {
            kjwire_t w;
            KJWire_Entity(w, 50, KJW_EFFECTS, entity_state_defaults, c.byte);
            ASSERT_EQ(ReadFrame(w, 1, 1), "");
            s = &cl.entities[50].state_current;
        }
        EXPECT_EQ(s->effects, c.effects);
        EXPECT_EQ(s->flag_effects, c.flag_effects);
    }
}

TEST_F(KJReaders, PlayerInfoReadsIntoItsEntityAndTheViewEntityIntoTheClient)
{
    cl_rollangle.value = 2;
    cl_rollspeed.value = 200;
    kjplayer_t other;
    other.player = 4;
    // The model bit is left out so that the default player model, 33, must be filled in.
    other.flags = KJP_MSEC | KJP_MOVE | KJP_VELX | KJP_VELY | KJP_VELZ | KJP_SKIN | KJP_WEAPONFRAME;
    other.origin[0] = 12.5f;
    other.origin[1] = -300.125f;
    other.origin[2] = 64;
    other.frame = 17;
    other.msec = 40;
    other.pitch = 45;                      // exact in a 16-bit angle
    other.yaw = 90;
    other.velocity[0] = 150;
    other.velocity[1] = -40;
    other.velocity[2] = 9;
    other.skin = 2;
    other.weaponframe = 6;

    kjplayer_t view;                     // the view entity, dead
    view.player = 0;
    view.flags = KJP_MOVE | KJP_VELY | KJP_MODEL | KJP_DEAD;
    view.pitch = 45;
    view.yaw = 180;
    view.velocity[1] = 400;
    view.model = 9;
    // These angles differ from the pitch 45 and yaw 180 in the view player's move, which shows
    // whose angles are used.
    cl.viewangles[0] = 10;
    cl.viewangles[1] = 270;
    // The old velocity must move to velocity[1] when the new one is stored, and the old weapon
    // frame below must drop to 0 because the info does not carry one.
    cl.velocity[0][0] = 5;
    cl.stats[STAT_WEAPONFRAME] = 4;

    cl.entities[7].updated = 1;            // a player this message leaves out
    cl.entities[5].state_current.frame = 99;
    ASSERT_EQ(ReadPlayers({KJWire_Player(other), KJWire_Player(view)}, 10), "");

    const entity_state_t &o = cl.entities[5].state_current;
    EXPECT_EQ(cl.entities[5].state_previous.frame, 99);
    EXPECT_EQ(o.number, 5);
    EXPECT_EQ(o.colormap, 5);
    EXPECT_EQ(o.active, 1);
    EXPECT_EQ(o.origin[0], 12.5f);
    EXPECT_EQ(o.origin[1], -300.125f);
    EXPECT_EQ(o.origin[2], 64);
    EXPECT_EQ(o.frame, 17);
    EXPECT_EQ(o.modelindex, 33);           // the default player model
    EXPECT_EQ(o.skin, 2);
    // The 40 milliseconds sent with the move put the state that far before the message time: 10 -
    // 0.04 = 9.96. The view player sends no such value and gets time 10.
    EXPECT_DOUBLE_EQ(o.time, 10 - 0.04);
    EXPECT_FLOAT_EQ(o.angles[0], 45 * -0.0333f);
    EXPECT_FLOAT_EQ(o.angles[1], 90);
    // At yaw 90 the sideways speed is the 150 along x, so the roll is 2 * 150 / 200 = 1.5, and the
    // entity gets four times that, 6.
    EXPECT_NEAR(o.angles[2], 4 * TestRoll(90, other.velocity, 200, 2), 1e-4);
    EXPECT_NE(o.angles[2], 0);

    const entity_state_t &v = cl.entities[1].state_current;
    EXPECT_EQ(v.modelindex, 9);
    EXPECT_FLOAT_EQ(v.angles[0], 10 * -0.0333f);     // the client's own view, not the move
    EXPECT_FLOAT_EQ(v.angles[1], 270);
    // At the client's yaw of 270 a velocity along y has no sideways part, so the expected roll is
    // about 0. The yaw of 180 from the move would have given the full 2, and 8 after the factor of
    // four.
    EXPECT_NEAR(v.angles[2], 4 * TestRoll(270, view.velocity, 200, 2), 1e-4);
    EXPECT_EQ(v.time, 10);
    EXPECT_EQ(cl.velocity[1][0], 5);
    EXPECT_EQ(cl.velocity[0][1], 400);
    EXPECT_EQ(cl.stats[STAT_WEAPONFRAME], 0);        // not sent
    EXPECT_EQ(cl.stats[STAT_VIEWHEIGHT], -16);

    for (int n : {1, 5})
        EXPECT_EQ(cl.entities[n].updated, 1) << n;
    EXPECT_EQ(cl.entities[7].updated, 0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(cl.entities[5].next_origin[i], o.origin[i]) << "the history took the state";
}

TEST_F(KJReaders, ViewHeightFollowsTheDeathFlags)
{
    const struct {
        int flags;
        int height;
    } cases[] = {{0, 22}, {KJP_DEAD, -16}, {KJP_GIBBED, 8}, {KJP_DEAD | KJP_GIBBED, 8}};
    for (const auto &c : cases) {
        kjplayer_t p;
        p.flags = c.flags | KJP_WEAPONFRAME;
        p.weaponframe = 3;
        ASSERT_EQ(ReadPlayers({KJWire_Player(p)}, 1), "");
        EXPECT_EQ(cl.stats[STAT_VIEWHEIGHT], c.height) << c.flags;
        EXPECT_EQ(cl.stats[STAT_WEAPONFRAME], 3);
    }
    // Another player's flags leave the client's stats alone.
    kjplayer_t p;
    p.player = 3;
    p.flags = KJP_GIBBED;
    ASSERT_EQ(ReadPlayers({KJWire_Player(p)}, 1), "");
    EXPECT_EQ(cl.stats[STAT_VIEWHEIGHT], 8);
}

TEST(ViewRoll, FollowsTheSidewaysSpeedUpToTheRollAngle)
{
    // Declared before anything else so that it is destroyed last, since this test runs without the
    // fixture.
    enginestate_guard_t engine_state;
    VMFixture_InitRuntime();
    V_Init();
    cl_rollspeed.value = 200;
    cl_rollangle.value = 2;
    const struct {
        float angles[3];
        float velocity[3];
        float roll;
    } cases[] = {
        {{0, 0, 0}, {0, 0, 0}, 0},
        {{0, 0, 0}, {300, 0, 50}, 0},          // forward and up: no sideways part
        {{0, 0, 0}, {0, -100, 0}, 1},          // rightward at yaw 0 is -y
        {{0, 0, 0}, {0, 100, 0}, -1},
        {{0, 90, 0}, {50, 0, 0}, 0.5f},        // at yaw 90 right is +x
        {{0, 0, 0}, {0, -200, 0}, 2},          // at the roll speed: the full angle
        {{0, 0, 0}, {0, 5000, 0}, -2},
        {{60, 0, 0}, {0, -100, 0}, 1},         // pitch leaves right alone
    };
    for (const auto &c : cases)
        EXPECT_NEAR(V_CalcRoll(c.angles, c.velocity), c.roll, 1e-5) << c.angles[1] << " " << c.velocity[0] << " "
                                                                    << c.velocity[1];
}

TEST_F(KJReaders, CutAndMutatedMessagesReadOrEndTheGame)
{
    std::mt19937 rng(11);
    kjwire_t base;
    // Entities 20, 23, and so on up to 107 make 30 entries, well under the limit of 64, so the
    // unmodified message is valid.
    for (int n = 0; n < 30; n++)
        KJWire_Entity(base, 20 + n * 3, std::uint32_t(rng()) & (KJW_ALLFIELDS | KJW_SOLID), RandomState(rng),
                   int(rng() & 0xff));
    ASSERT_EQ(ReadFrame(base, 1, 1), "");
    kjwire_t delta;
    for (int n = 0; n < 20; n++) {
        // Removes hit 20, 44, 68 and 92, which the base holds, and 116, which it does not. The
        // other numbers fall between base entries, so they are additions. The good delta ends with
        // 30 - 4 + 15 = 41 entities.
        if (n % 4 == 0) KJWire_Remove(delta, 20 + n * 6);
        else KJWire_Entity(delta, 20 + n * 6 + 1, std::uint32_t(rng()) & KJW_ALLFIELDS, RandomState(rng), 0x33);
    }
    std::vector<kjwire_t> players;
    for (int p = 0; p < MAXCLIENTS; p++) {
        kjplayer_t t;
        t.player = p;
        t.flags = int(rng() & 0x7ff);
        players.push_back(KJWire_Player(t));
    }
    kjwire_t playerbytes;
    for (const kjwire_t &w : players)
        playerbytes.Append(w);

    kjwire_t full = base;
    full.Short(0);
    kjwire_t deltamsg;
    deltamsg.Byte(1);
    deltamsg.Append(delta);
    deltamsg.Short(0);
    // The table refers to the byte vectors without copying them, so the wires above must outlive
    // it.
    const struct {
        const char *name;
        const std::vector<std::uint8_t> &good;
        bool delta;
        bool player;
    } readers[] = {{"full", full.bytes, false, false},
                   {"delta", deltamsg.bytes, true, false},
                   {"players", playerbytes.bytes, false, true}};
    for (const auto &r : readers) {
        SCOPED_TRACE(r.name);
        auto read = [&](const std::vector<std::uint8_t> &bytes, double time) {
            // Set again for each read, so every attempt asks for snapshot 1 as sequence 2,
            // whatever the previous attempt left behind.
            cls.kj_incoming_sequence = 2;
            cls.kj_outgoing_sequence = 3;
            cl.kj_delta_sequence[2] = 1;
            if (r.player)
                return Read(bytes, time, [&] {
                    EntityStateKJ_ClearPlayerMarks();
                    // The count is fixed at eight whatever the length of the message, so a cut
                    // message makes the later calls read past its end.
                    for (int i = 0; i < MAXCLIENTS; i++)
                        EntityStateKJ_ReadPlayerUpdate();
                });
            return Read(bytes, time, [&] { EntityFrameKJ_CL_ReadFrame(r.delta); });
        };
        // The one host error a damaged message may raise: a changed byte can turn into additional
        // entities and fill the snapshot. Another error text fails the test.
        const std::string ok = "EntityFrameKJ_CL_ReadFrame: newsnap->num_entities == MAX_PACKETENTITIES";
        // Damaged messages may print many warnings; capturing them keeps them out of the test's
        // output, and the text is not examined.
        Capture_Printed([&] {
            // Tries all the proper prefixes, from the empty message to one byte short.
            for (std::size_t cut = 0; cut < r.good.size(); cut++) {
                const std::string e = read(std::vector<std::uint8_t>(r.good.begin(), r.good.begin() + long(cut)), 1);
                EXPECT_TRUE(e.empty() || e == ok) << cut << ": " << e;
            }
            for (int round = 0; round < 400; round++) {
                std::vector<std::uint8_t> bad = r.good;
                // Overwrites one to four bytes, possibly the same one twice, then drops up to
                // seven from the end. The subtraction is unsigned, so a good message must be at
                // least seven bytes long.
                for (int k = 1 + int(rng() % 4); k > 0; k--)
                    bad[rng() % bad.size()] = std::uint8_t(rng());
                bad.resize(bad.size() - rng() % 8);
                const std::string e = read(bad, 2);
                EXPECT_TRUE(e.empty() || e == ok) << e;
            }
            // Base snapshot 1 again, so the good delta reads against what it was made for.
            ASSERT_EQ(ReadFrame(base, 1, 1), "");
            ASSERT_EQ(read(r.good, 3), "");
        });
        if (r.player) {
            for (int p = 1; p <= MAXCLIENTS; p++) {
                EXPECT_EQ(cl.entities[p].updated, 1) << p;
                EXPECT_EQ(cl.entities[p].state_current.colormap, p);
            }
        } else {
            // Time 3 belongs to the final undamaged read, as the cut ones used 1 and the mutated
            // ones 2. Entity 20 cannot serve for the delta because that message removes it.
            EXPECT_EQ(cl.entities[r.delta ? 23 : 20].state_current.time, 3);     // 23: copied by the delta
        }
    }
}

}  // namespace
