// entityframe4_test.cpp - VX4 entity frames: the writer and the reader checked
// against a frame encoder written here and the fixture's decoder, both from
// the wire layout, the database's acknowledgement and ranges, what the server
// keeps of each frame, the reader under cut and mutated frames, and
// convergence over a lossy channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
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
#include "fixtures/entity_channel.h"
#include "fixtures/entityframe_decoder.h"
#include "fixtures/vm_fixture.h"
#include "fixtures/wire_codec.h"
#include "net/entityframe4.h"
#include "net/netconn.h"
#include "net/protocol.h"
#include "server/server.h"

namespace {

// ---- the test's own frame encoder; the decoder is the fixture's ----

std::uint32_t TestContinued(std::uint32_t m)
{
    if (m & 0xff000000) m |= WE_MORE3;
    if (m & 0xffff0000) m |= WE_MORE2;
    if (m & 0xffffff00) m |= WE_MORE1;
    return m;
}

// low: the widths of LOWPRECISION, which the reader takes from the flags it
// holds once the flags byte (if any) is read.
void TestWriteEntry(wire_t &w, const entity_state_t &s, std::uint32_t fields, bool low)
{
    const std::uint32_t m = TestContinued(fields);
    w.Short(s.number);
    w.Byte(int(m & 0xff));
    if (m & WE_MORE1) w.Byte(int(m >> 8 & 0xff));
    if (m & WE_MORE2) w.Byte(int(m >> 16 & 0xff));
    if (m & WE_MORE3) w.Byte(int(m >> 24 & 0xff));
    if (m & WE_FLAGS) w.Byte(s.flags);
    for (int i = 0; i < 3; i++)
        if (m & WE_ORIGIN[i]) {
            if (low) w.Short(int(std::lround(s.origin[i])));
            else w.Float(s.origin[i]);
        }
    for (int i = 0; i < 3; i++)
        if (m & WE_ANGLE[i]) {
            if (low) w.Byte(int(std::lround(double(s.angles[i]) * 256.0 / 360.0)) & 0xff);
            else w.Short(int(std::lround(double(s.angles[i]) * 65536.0 / 360.0)) & 0xffff);
        }
    if (m & WE_MODEL) w.Byte(s.modelindex & 0xff);
    if (m & WE_MODEL2) w.Byte(s.modelindex >> 8);
    if (m & WE_FRAME) w.Byte(s.frame & 0xff);
    if (m & WE_FRAME2) w.Byte(s.frame >> 8);
    if (m & WE_EFFECTS) w.Byte(int(s.effects & 0xff));
    if (m & WE_EFFECTS2) w.Byte(int(s.effects >> 8 & 0xff));
    if (m & WE_COLORMAP) w.Byte(s.colormap);
    if (m & WE_SKIN) w.Byte(s.skin);
    if (m & WE_ALPHA) w.Byte(s.alpha);
    if (m & WE_SCALE) w.Byte(s.scale);
    if (m & WE_GLOWSIZE) w.Byte(s.glowsize);
    if (m & WE_GLOWCOLOR) w.Byte(s.glowcolor);
    if (m & WE_TAG) { w.Short(s.tagentity); w.Byte(s.tagindex); }
    if (m & WE_LIGHT) for (int i = 0; i < 4; i++) w.Short(s.light[i]);
    if (m & WE_LIGHTSTYLE) w.Byte(s.lightstyle);
    if (m & WE_LIGHTPFLAGS) w.Byte(s.lightpflags);
}

entity_state_t DefaultState(int number)
{
    entity_state_t s = entity_state_defaults;
    s.number = std::uint16_t(number);
    return s;
}

// One whole message as the test reads it: the frame applied to the
// reference it was coded against (the test acknowledges every frame at
// once), and nothing after the frame.
ef4_frame_t TestReadFrame(const std::vector<std::uint8_t> &bytes, std::vector<entity_state_t> &reference,
                          int *count = nullptr)
{
    wirereader_t r{bytes};
    if (r.Byte() != svc_entities) {
        ef4_frame_t f;
        f.fault = "no svc_entities";
        return f;
    }
    ef4_frame_t f = EntityDecode_VX4Frame(r, reference, count);
    if (f.fault.empty() && (r.bad || r.pos != bytes.size()))
        f.fault = "length";
    return f;
}

// A state that differs from the defaults in a random choice of fields; the
// LOWPRECISION flag as given.
entity_state_t RandomState(std::mt19937 &rng, int number, bool lowprecision)
{
    std::uniform_int_distribution<int> coin(0, 1);
    std::uniform_real_distribution<float> coord(-4000.0f, 4000.0f);
    std::uniform_real_distribution<float> angle(-180.0f, 180.0f);
    auto byte = [&] { return std::uint8_t(rng() & 0xff); };
    entity_state_t s = DefaultState(number);
    s.active = 1;
    for (int i = 0; i < 3; i++) {
        if (coin(rng)) s.origin[i] = coord(rng);
        if (coin(rng)) s.angles[i] = angle(rng);
    }
    if (coin(rng)) s.modelindex = std::uint16_t(rng() % 1024);
    if (coin(rng)) s.frame = std::uint16_t(rng() % 1024);
    if (coin(rng)) s.effects = rng() & 0xffff;
    if (coin(rng)) s.colormap = byte();
    if (coin(rng)) s.skin = byte();
    if (coin(rng)) s.alpha = byte();
    if (coin(rng)) s.scale = byte();
    if (coin(rng)) s.glowsize = byte();
    if (coin(rng)) s.glowcolor = byte();
    if (coin(rng)) { s.tagentity = std::uint16_t(rng() % 600); s.tagindex = byte(); }
    if (coin(rng)) for (std::uint16_t &l : s.light) l = std::uint16_t(rng());
    if (coin(rng)) s.lightstyle = byte();
    if (coin(rng)) s.lightpflags = byte();
    s.flags = std::uint8_t((rng() & 0xef) | (lowprecision ? WE_LOWPRECISION : 0));
    return s;
}

// How far a client may be from the server: the wire's step (rounded to it,
// and compared by whole steps, so one and a half) and the 1/256 origin threshold.
float OriginTolerance(const entity_state_t &s)
{
    return (s.flags & WE_LOWPRECISION ? 0.5f : 0.0f) + 1.0f / 256 + 1e-3f;
}

float AngleTolerance(const entity_state_t &s)
{
    return 1.5f * 360.0f / (s.flags & WE_LOWPRECISION ? 256.0f : 65536.0f) + 1e-4f;
}

std::string WithinWirePrecision(const entity_state_t &server, const entity_state_t &client)
{
    return EntityChannel_CarriedDifference(server, client, OriginTolerance(server), AngleTolerance(server));
}

// The client's current state is what the test's reading holds.
std::string SameAsTestReading(const entity_state_t &expected, const entity_state_t &client)
{
    std::string d = EntityChannel_CarriedDifference(expected, client, 0, 1e-4f);
    if (expected.active != client.active)
        d += "active " + std::to_string(expected.active) + " held as " + std::to_string(client.active);
    return d;
}

// The client, a server program of count entities (scripted ones send
// themselves) and the server's database.
class VX4Frames : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    void SetUp() override
    {
        VMFixture_InitRuntime();
        EntityChannel_PrepareClient(PROTOCOL_VX4);
        saved_message = cl_netmessage;
        server_pool = Mem_AllocPool("server", 0, nullptr);
        db = EntityFrame4_AllocDatabase(server_pool);
    }
    void TearDown() override { cl_netmessage = saved_message; }

    void LoadServer(int count, const std::vector<int> &scripted = {})
    {
        prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
        progs_assembler_t p;
        p.global("self", ev_entity);
        const int sendentity = p.field("SendEntity", ev_function);
        p.field("classname", ev_string);
        p.function("main", {}, {}, {{OP_DONE}});
        vmfixture_setup_t setup;
        setup.entity_capacity = setup.limit_edicts = std::max(count, 16);
        VMFixture_Load(prog, p.build(), setup);
        prog->num_edicts = count;
        for (int n : scripted)
            prog->edicts[n].fields[sendentity].i = 1;
    }

    std::vector<std::uint8_t> Write(const std::vector<entity_state_t> &states, int maxsize = 1400)
    {
        std::vector<const entity_state_t *> list;
        for (const entity_state_t &s : states)
            list.push_back(&s);
        std::vector<std::uint8_t> storage(65536);
        msgbuffer_t msg = {};
        msg.data = storage.data();
        msg.maxsize = int(storage.size());
        if (!EntityFrame4_WriteFrame(&msg, maxsize, db, int(list.size()), list.data()))
            return {};
        EXPECT_LE(msg.cursize, maxsize);
        storage.resize(std::size_t(msg.cursize));
        return storage;
    }

    // Reads a frame as the parser does; the host error's text, else "".
    std::string Read(const std::vector<std::uint8_t> &bytes, double time)
    {
        message = bytes;
        SZ_InitReadBuffer(&cl_netmessage, message.data(), int(message.size()));
        cl.mtime[1] = cl.mtime[0];
        cl.mtime[0] = time;
        try {
            if (SZ_ReadByte(&cl_netmessage) != svc_entities)
                return "other command";
            EntityFrame4_CL_ReadFrame();
        } catch (const host_error_t &e) {
            cls.state = CA_CONNECTED;
            return e.message;
        }
        return "";
    }

    static int LastAcknowledged()
    {
        const entity_frame_ack_ring_t &ring = cl.entity_frame_ack_ring;
        return ring.frames[(ring.next + CL_ENTITYFRAME_ACKS - 1) % CL_ENTITYFRAME_ACKS];
    }

    mempool_t *server_pool = nullptr;
    entityframe4_database_t *db = nullptr;
    std::vector<std::uint8_t> message;
    msgbuffer_t saved_message;
};

bool Scripted(const std::vector<int> &scripted, int n)
{
    return std::find(scripted.begin(), scripted.end(), n) != scripted.end();
}

TEST_F(VX4Frames, WriterFramesReadByTheTestHoldTheStatesAtWirePrecision)
{
    constexpr int count = 300;
    const std::vector<int> scripted = {17, 150, 299};
    LoadServer(count, scripted);
    std::mt19937 rng(4242);
    std::vector<entity_state_t> truth(count);
    std::vector<bool> visible(count, false);
    for (int n = 1; n < count; n++) {
        truth[std::size_t(n)] = RandomState(rng, n, n % 5 == 0);
        visible[std::size_t(n)] = rng() % 4 != 0;
    }
    std::vector<entity_state_t> reference;     // the test's client, acknowledging every frame at once
    int expected_start = 1;
    for (int round = 1; round <= 60; round++) {
        SCOPED_TRACE("frame " + std::to_string(round));
        std::vector<entity_state_t> states;
        for (int n = 1; n < count; n++)
            if (visible[std::size_t(n)])
                states.push_back(truth[std::size_t(n)]);
        const std::vector<std::uint8_t> bytes = Write(states, 1000);
        ef4_frame_t f = TestReadFrame(bytes, reference);
        ASSERT_EQ(f.fault, "");
        EXPECT_EQ(f.frame, round);
        EXPECT_EQ(f.reference, round == 1 ? -1 : round - 1);
        EXPECT_EQ(f.start, expected_start);
        ASSERT_GT(f.end, f.start);
        ASSERT_LE(f.end, count);
        expected_start = f.end < count ? f.end : 1;
        ASSERT_TRUE(EntityFrame4_AckFrame(db, f.frame));
        reference.resize(count, entity_state_defaults);
        for (int n = f.start; n < f.end; n++) {
            const entity_state_t &held = reference[std::size_t(n)];
            if (Scripted(scripted, n)) {
                EXPECT_EQ(held.active, 0) << n;
            } else if (visible[std::size_t(n)]) {
                ASSERT_EQ(held.active, 1) << n;
                EXPECT_EQ(WithinWirePrecision(truth[std::size_t(n)], held), "") << n;
            } else {
                EXPECT_EQ(held.active, 0) << n;
            }
        }
        // The scene changes: some entities come and go, some move a little or
        // a lot, some change every field.
        for (int n = 1; n < count; n++) {
            entity_state_t &s = truth[std::size_t(n)];
            const unsigned roll = rng() % 10;
            if (roll == 0) visible[std::size_t(n)] = !visible[std::size_t(n)];
            else if (roll == 1) s = RandomState(rng, n, s.flags & WE_LOWPRECISION);
            else if (roll < 4) for (float &o : s.origin) o += float(int(rng() % 2001) - 1000) * 0.002f;
            else if (roll < 5) s.angles[1] += 0.05f;
        }
    }
}

TEST_F(VX4Frames, ReaderHoldsWhatTheTestWrote)
{
    std::mt19937 rng(77);
    std::vector<entity_state_t> reference(512, entity_state_defaults);   // what the client should hold
    int count = 0;                             // the client's entity count as the reader raises it
    for (int frame = 1; frame <= 80; frame++) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        const int start = 1 + int(rng() % 300);
        const int end = start + 1 + int(rng() % 200);
        wire_t w;
        w.Byte(57);
        w.Long(frame == 1 ? -1 : frame - 1);
        w.Long(frame);
        w.Short(start);
        for (int n = start; n < end; n++) {
            const unsigned roll = rng() % 6;
            if (roll == 0) {
                w.Short(n | WE_END);
            } else if (roll == 1) {
                const entity_state_t s = RandomState(rng, n, rng() % 3 == 0);
                const std::uint32_t fields = std::uint32_t(rng()) & WE_FIELDS;
                const int held = fields & WE_FLAGS ? s.flags : reference[std::size_t(n)].flags;
                TestWriteEntry(w, s, fields, held & WE_LOWPRECISION);
            }
        }
        w.Short(WE_END);
        w.Short(end);
        const int count_before = count;
        std::vector<double> before(512, 0);
        for (int n = 0; n < cl.num_entities; n++)
            before[std::size_t(n)] = cl.entities[n].state_current.time;
        ASSERT_EQ(Read(w.bytes, frame), "");
        EXPECT_EQ(cl_netmessage.readcount, cl_netmessage.cursize);
        EXPECT_EQ(LastAcknowledged(), frame);
        const ef4_frame_t f = TestReadFrame(w.bytes, reference, &count);
        ASSERT_EQ(f.fault, "");
        ASSERT_EQ(cl.num_entities, count);
        // The reader passes over a number at or past the count it held when it
        // came to it: one at or below a remove that no update before raised
        // the count for.
        const auto handled = [&](int n) {
            if (n < start || n >= end) return false;
            if (n < count_before) return true;
            const auto update = std::lower_bound(f.updates.begin(), f.updates.end(), n);
            const auto remove = std::lower_bound(f.removes.begin(), f.removes.end(), n);
            return remove == f.removes.end() || (update != f.updates.end() && *update < *remove);
        };
        for (int n = 1; n < cl.num_entities; n++) {
            const cl_entity_t &ent = cl.entities[n];
            if (!handled(n)) {
                EXPECT_EQ(ent.state_current.time, before[std::size_t(n)]) << n;
                continue;
            }
            EXPECT_EQ(SameAsTestReading(reference[std::size_t(n)], ent.state_current), "") << n;
            EXPECT_EQ(ent.state_current.number, n);
            EXPECT_EQ(ent.state_current.time, frame);
            EXPECT_EQ(ent.updated, ent.state_current.active);
        }
    }
}

TEST_F(VX4Frames, FirstFrameCodesAgainstTheDefaultsFromOne)
{
    LoadServer(4);
    entity_state_t s = DefaultState(2);
    s.active = 1;
    s.modelindex = 5;
    s.origin[0] = 1;
    s.origin[1] = 2;
    s.origin[2] = 3;
    EXPECT_EQ(Write({s}), (std::vector<std::uint8_t>{57, 0xff, 0xff, 0xff, 0xff, 1, 0, 0, 0, 1, 0,
                                                     2, 0, 0x47, 0, 0, 0x80, 0x3f, 0, 0, 0, 0x40, 0, 0, 0x40, 0x40, 5,
                                                     0x00, 0x80, 4, 0}));
}

TEST_F(VX4Frames, ABudgetOfHalfTheSceneCoversItInTwoRanges)
{
    LoadServer(41);
    std::vector<entity_state_t> states;
    for (int n = 1; n <= 40; n++) {
        states.push_back(DefaultState(n));
        states.back().active = 1;
        states.back().modelindex = std::uint16_t(n);    // an entry of four bytes
    }
    const int budget = 11 + 20 * 4 + 4;    // header, twenty entries, the end marker
    std::vector<entity_state_t> reference;
    const struct { int start, end; } ranges[] = {{1, 21}, {21, 41}, {1, 21}};
    double time = 0;
    for (const auto &range : ranges) {
        const std::vector<std::uint8_t> bytes = Write(states, budget);
        const ef4_frame_t f = TestReadFrame(bytes, reference);
        ASSERT_EQ(f.fault, "");
        EXPECT_EQ(f.start, range.start);
        EXPECT_EQ(f.end, range.end);
        EXPECT_EQ(int(f.updates.size()), range.end - range.start);
        ASSERT_EQ(Read(bytes, time += 1), "");
    }
    for (int n = 1; n <= 40; n++)
        EXPECT_EQ(cl.entities[n].state_current.modelindex, n);
    EXPECT_TRUE(Write(states, 11 + 12).empty());     // fewer than 24 bytes: no frame
}

TEST_F(VX4Frames, RemovesGoOnlyToEntitiesTheReferenceHoldsActive)
{
    LoadServer(4);
    entity_state_t s = DefaultState(2);
    s.active = 1;
    s.skin = 3;
    std::vector<entity_state_t> reference;
    ASSERT_TRUE(EntityFrame4_AckFrame(db, TestReadFrame(Write({s}), reference).frame));
    // Entity 2 left the view and was active in the reference; 3 never was.
    EXPECT_EQ(Write({}), (std::vector<std::uint8_t>{57, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 2, 0x80, 0x00, 0x80, 4, 0}));
}

TEST_F(VX4Frames, AcknowledgementAppliesItsCommitAndFreesOlderOnes)
{
    const auto commit = [&](int slot, int frame, int skin) {
        db->commits[slot].frame = frame;
        db->commits[slot].reference = -1;
        db->current_commit = &db->commits[slot];
        entity_state_t s = DefaultState(3);
        s.active = 1;
        s.skin = std::uint8_t(skin);
        EntityFrame4_AddToCommit(db, &s);
        db->current_commit = nullptr;
    };
    commit(0, 5, 50);
    commit(1, 7, 70);
    commit(2, 9, 90);
    const int saved = developer_networkentities.integer;
    developer_networkentities.integer = 3;
    bool acked = false;
    const std::string printed = Capture_Printed([&] { acked = EntityFrame4_AckFrame(db, 7); });
    developer_networkentities.integer = saved;
    EXPECT_TRUE(acked);
    EXPECT_EQ(printed, "commit entity 3 has become active (modelindex 0)\n"
                       "ack ref:7 database updated to: ref:7 commits: 9\n");
    EXPECT_EQ(db->reference_frame, 7);
    EXPECT_EQ(EntityFrame4_ReferenceState(db, 3)->skin, 70);
    EXPECT_EQ(db->commits[0].state_count, 0);
    EXPECT_EQ(db->commits[1].state_count, 0);
    EXPECT_EQ(db->commits[2].state_count, 1);
    EXPECT_EQ(db->reference_capacity, 16);   // grown to the multiple of 8 at or above 3 + 8

    EXPECT_TRUE(EntityFrame4_AckFrame(db, 7));       // the reference already
    EXPECT_FALSE(EntityFrame4_AckFrame(db, 8));      // never committed: 9 stays
    EXPECT_EQ(db->commits[2].state_count, 1);
    EXPECT_TRUE(EntityFrame4_AckFrame(db, -1));
    EXPECT_EQ(db->reference_frame, -1);
    EXPECT_EQ(db->commits[2].state_count, 0);
    EXPECT_EQ(EntityFrame4_ReferenceState(db, 3)->skin, 0);
}

TEST_F(VX4Frames, AFrameOnAReferenceTheClientLacksChangesNothingAndIsNotAcknowledged)
{
    wire_t good;
    good.Byte(57);
    good.Long(-1);
    good.Long(1);
    good.Short(1);
    entity_state_t s = DefaultState(4);
    s.modelindex = 9;
    TestWriteEntry(good, s, WE_MODEL, false);
    good.Short(WE_END);
    good.Short(6);
    ASSERT_EQ(Read(good.bytes, 1), "");
    ASSERT_EQ(cl.entities[4].state_current.modelindex, 9);

    wire_t stale;
    stale.Byte(57);
    stale.Long(5);                         // never received
    stale.Long(8);
    stale.Short(1);
    s.modelindex = 10;
    TestWriteEntry(stale, s, WE_MODEL, false);
    stale.Short(WE_END);
    stale.Short(6);
    std::string error;
    const std::string printed = Capture_Printed([&] { error = Read(stale.bytes, 2); });
    EXPECT_EQ(error, "");
    EXPECT_EQ(printed, "EntityFrame4_CL_ReadFrame: reference frame invalid (VERY BAD ERROR), this update will be skipped\n");
    EXPECT_EQ(cl_netmessage.readcount, cl_netmessage.cursize);
    EXPECT_EQ(cl.entities[4].state_current.modelindex, 9);
    EXPECT_EQ(cl.entities[4].state_current.time, 1);
    EXPECT_EQ(cl.entities[5].state_current.time, 1);
    EXPECT_EQ(LastAcknowledged(), 1);
    EXPECT_EQ(cl.entityframe4_database->reference_frame, -1);
    for (const entity_commit_t &c : cl.entityframe4_database->commits)
        EXPECT_EQ(c.state_count, 0);
}

// Every frame names -1 until the first acknowledgement comes back; the
// commits of those frames must outlast the -1s for it to find them.
TEST_F(VX4Frames, FramesBeforeTheFirstAcknowledgementKeepTheirCommits)
{
    LoadServer(3);
    entity_state_t s = DefaultState(1);
    s.active = 1;
    s.modelindex = 7;
    const std::vector<std::uint8_t> first = Write({s});
    s.skin = 1;
    ASSERT_EQ(Read(first, 1), "");
    ASSERT_EQ(Read(Write({s}), 2), "");    // also on -1: frame 1 is not yet acknowledged
    ASSERT_TRUE(EntityFrame4_AckFrame(db, 1));
    s.skin = 2;
    const std::vector<std::uint8_t> third = Write({s});
    std::vector<entity_state_t> reference;
    ASSERT_EQ(TestReadFrame(third, reference).reference, 1);
    ASSERT_EQ(Read(third, 3), "");
    EXPECT_EQ(cl.entities[1].state_current.skin, 2);
    EXPECT_EQ(cl.entities[1].state_current.modelindex, 7);
    EXPECT_EQ(LastAcknowledged(), 3);
}

// What the server keeps of a frame is what it carried: a change below the
// send threshold is not taken as sent, so it adds up until it is.
TEST_F(VX4Frames, ChangesBelowTheThresholdsAddUpUntilSent)
{
    LoadServer(3);
    entity_state_t s = DefaultState(1);
    s.active = 1;
    s.origin[0] = 100;
    s.angles[1] = 10;
    std::vector<entity_state_t> reference;
    const auto frame = [&](const entity_state_t &state) {
        const ef4_frame_t f = TestReadFrame(Write({state}), reference);
        EXPECT_EQ(f.fault, "");
        EXPECT_TRUE(EntityFrame4_AckFrame(db, f.frame));
        return f.updates;
    };
    ASSERT_EQ(frame(s), std::vector<int>{1});
    // A slow mover: 0.001 a frame goes out once it is more than 1/256 away.
    int sent_at = 0;
    for (int step = 1; step <= 6 && !sent_at; step++) {
        s.origin[0] += 0.001f;
        if (!frame(s).empty()) sent_at = step;
        else EXPECT_EQ(EntityFrame4_ReferenceState(db, 1)->origin[0], 100.0f);
    }
    EXPECT_EQ(sent_at, 4);
    EXPECT_EQ(reference[1].origin[0], s.origin[0]);
    // A field not sent keeps its old value beside one that is.
    const float held = s.origin[0];
    s.origin[0] += 0.002f;
    s.skin = 4;
    EXPECT_EQ(frame(s), std::vector<int>{1});
    EXPECT_EQ(EntityFrame4_ReferenceState(db, 1)->origin[0], held);
    EXPECT_EQ(EntityFrame4_ReferenceState(db, 1)->skin, 4);
    // A small turn goes at the width of the wire: 16 bits, or 8 with LOWPRECISION.
    s.angles[1] = 10.1f;
    EXPECT_EQ(frame(s), std::vector<int>{1});
    EXPECT_NEAR(reference[1].angles[1], 10.1f, 360.0f / 65536);
    s.flags = WE_LOWPRECISION;
    s.origin[0] = std::round(s.origin[0]);
    ASSERT_EQ(frame(s), std::vector<int>{1});
    s.angles[1] = 10.2f;
    EXPECT_TRUE(frame(s).empty());
}

// Every commit waiting means the acknowledgements are lost: the next frame
// starts again from nothing rather than waiting for one that never comes.
TEST_F(VX4Frames, AFullCommitTableStartsAgainFromNothing)
{
    LoadServer(3);
    entity_state_t s = DefaultState(1);
    s.active = 1;
    s.modelindex = 7;
    std::vector<entity_state_t> reference;
    ASSERT_EQ(Read(Write({s}), 1), "");
    ASSERT_TRUE(EntityFrame4_AckFrame(db, 1));
    for (int frame = 2; frame <= 65; frame++) {
        s.frame = std::uint16_t(frame);
        const ef4_frame_t f = TestReadFrame(Write({s}), reference);
        ASSERT_EQ(f.reference, 1);
        ASSERT_EQ(f.frame, frame);
    }
    s.frame = 66;
    const std::vector<std::uint8_t> restart = Write({s});
    reference.clear();
    const ef4_frame_t f = TestReadFrame(restart, reference);
    EXPECT_EQ(f.reference, -1);
    EXPECT_EQ(f.frame, 66);
    EXPECT_EQ(reference[1].modelindex, 7);  // coded against the defaults again
    EXPECT_FALSE(EntityFrame4_AckFrame(db, 60));    // freed by the restart
    EXPECT_EQ(db->reference_frame, -1);
    // The client, whose frames 2 to 65 were lost, follows.
    ASSERT_EQ(Read(restart, 2), "");
    EXPECT_EQ(cl.entities[1].state_current.modelindex, 7);
    EXPECT_EQ(cl.entities[1].state_current.frame, 66);
    EXPECT_EQ(LastAcknowledged(), 66);
}

TEST_F(VX4Frames, CutAndMutatedFramesReadOrEndTheGameAndAGoodFrameStillReads)
{
    constexpr int count = 120;
    LoadServer(count);
    std::mt19937 rng(31);
    std::vector<entity_state_t> states;
    for (int n = 1; n < count; n += 2)
        states.push_back(RandomState(rng, n, n % 3 == 0));
    const std::vector<std::uint8_t> good = Write(states, 65536);   // against nothing: it always reads
    double time = 0;
    const auto good_frame_reads = [&] {
        if (Read(good, time += 1) != "")
            return false;
        for (const entity_state_t &s : states)
            if (cl.entities[s.number].state_current.time != time ||
                WithinWirePrecision(s, cl.entities[s.number].state_current) != "")
                return false;
        return true;
    };
    const auto acceptable = [](const std::string &e) {
        return e.empty() || e.rfind("CL_ExpandEntities: num ", 0) == 0;
    };
    for (std::size_t cut = 1; cut < good.size(); cut++) {     // the command byte is the parser's
        const std::string e = Read(std::vector<std::uint8_t>(good.begin(), good.begin() + long(cut)), time += 1);
        ASSERT_TRUE(acceptable(e)) << cut << ": " << e;
        ASSERT_TRUE(good_frame_reads()) << cut;
    }
    for (int round = 0; round < 400; round++) {
        std::vector<std::uint8_t> bad = good;
        for (int k = 1 + int(rng() % 6); k > 0; k--)
            bad[1 + rng() % (bad.size() - 1)] = std::uint8_t(rng());
        bad.resize(bad.size() - rng() % 16);
        std::string e;
        Capture_Printed([&] { e = Read(bad, time += 1); });    // a mutated reference is reported
        ASSERT_TRUE(acceptable(e)) << round << ": " << e;
        ASSERT_LE(cl.num_entities, cl.entity_capacity);
        ASSERT_TRUE(good_frame_reads()) << round;
    }
}

// ---- convergence over the lossy channel ----

struct scene_t {
    std::vector<entity_state_t> truth;     // by number, 0 unused
    std::vector<bool> visible;
    std::vector<entity_state_t> Visible() const
    {
        std::vector<entity_state_t> out;
        for (std::size_t n = 1; n < truth.size(); n++)
            if (visible[n]) out.push_back(truth[n]);
        return out;
    }
};

enum motion_t { MOTION_LIVELY, MOTION_SLOW };

void Scene_Step(scene_t &scene, std::mt19937 &rng, motion_t motion)
{
    for (std::size_t n = 1; n < scene.truth.size(); n++) {
        entity_state_t &s = scene.truth[n];
        if (!s.number)
            continue;                      // sends itself: never in the scene
        if (motion == MOTION_SLOW) {
            // Each step below the thresholds: 1/1000 of a unit, 1/100 of a degree.
            s.origin[n % 3] += n % 2 ? 0.001f : -0.001f;
            s.angles[1] += 0.01f;
            continue;
        }
        const unsigned roll = rng() % 20;
        if (roll == 0) scene.visible[n] = !scene.visible[n];
        else if (roll == 1) s = RandomState(rng, int(n), s.flags & WE_LOWPRECISION);
        else if (roll < 8) for (float &o : s.origin) o += float(int(rng() % 2001) - 1000) * 0.01f;
        else if (roll < 10) s.angles[rng() % 3] += float(int(rng() % 201) - 100) * 0.05f;
    }
}

TEST_F(VX4Frames, ClientsConvergeOverALossyChannel)
{
    constexpr int count = 160;
    const std::vector<int> scripted = {40, 41};
    const struct {
        const char *name;
        entitychannel_link_t link;
        motion_t motion;
        bool half_budget;
        int blackout;                      // frames in the middle whose acknowledgements are all lost
    } cases[] = {
        {"lossy link", {0.3, 0.3, 3}, MOTION_LIVELY, false, 0},
        {"slow movers and small turns", {0.2, 0.2, 2}, MOTION_SLOW, false, 0},
        {"budget of half the scene", {0.2, 0.2, 2}, MOTION_LIVELY, true, 0},
        {"acknowledgements lost for 100 frames", {0.1, 0.1, 1}, MOTION_LIVELY, false, 100},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LoadServer(count, scripted);
        EntityChannel_PrepareClient(PROTOCOL_VX4);
        EntityFrame4_FreeDatabase(db);
        db = EntityFrame4_AllocDatabase(server_pool);
        std::mt19937 rng(2026);
        scene_t scene;
        scene.truth.resize(count);
        scene.visible.assign(count, false);
        for (int n = 1; n < count; n++) {
            if (Scripted(scripted, n)) continue;
            scene.truth[std::size_t(n)] = RandomState(rng, n, n % 7 == 0 && c.motion != MOTION_SLOW);
            scene.visible[std::size_t(n)] = n % 5 != 0;
        }
        int maxsize = 1400;
        if (c.half_budget) {
            // Half of what the whole scene takes coded against nothing.
            entityframe4_database_t *probe = db;
            db = EntityFrame4_AllocDatabase(server_pool);
            maxsize = 11 + int(Write(scene.Visible(), 65536).size() - 15) / 2 + 4;
            EntityFrame4_FreeDatabase(db);
            db = probe;
        }
        entitychannel_t channel({
            [&](msgbuffer_t *msg, int size, int n, const entity_state_t *const *s) {
                return EntityFrame4_WriteFrame(msg, size, db, n, s);
            },
            [] { EntityFrame4_CL_ReadFrame(); },
            [&](int frame) { EntityFrame4_AckFrame(db, frame); },
        }, 99, maxsize);
        channel.link = c.link;
        bool ok = true;
        // The client never lacks the reference a frame names: no frame is skipped.
        EXPECT_EQ(Capture_Printed([&] {
            for (int frame = 0; ok && frame < 300; frame++) {
                if (c.blackout)
                    channel.link.ack_loss = frame >= 100 && frame < 100 + c.blackout ? 1.0 : c.link.ack_loss;
                Scene_Step(scene, rng, c.motion);
                ok = channel.Frame(scene.Visible());
            }
            ok = ok && channel.Quiet(scene.Visible(), 40);
        }), "");
        ASSERT_TRUE(ok) << channel.error;
        EXPECT_GT(channel.stats.frames_lost, 0);
        EXPECT_GT(channel.stats.packets_lost, 0);
        EXPECT_EQ(EntityChannel_ClientDifference(scene.Visible(), WithinWirePrecision), "");
    }
}

} // namespace
