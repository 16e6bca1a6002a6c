// entityframe_test.cpp - the VX1-VX3 entity frames: the E_ writer and reader
// checked against an encoder and a decoder written here from the wire tables,
// the frame databases, the reader under cut and mutated messages, and writer
// and reader converging over a lossy link.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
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
#include "net/entityframe.h"
#include "net/netconn.h"
#include "net/protocol.h"
#include "server/server.h"
#include "vm/prvm_string.h"

namespace {

// ---- random scenes ----

entity_state_t RandomState(std::mt19937 &rng, int number)
{
    // Each field is changed on the toss of a coin, so about half stay at their defaults and the
    // send masks differ from one state to the next. The tag pair and the four lights are each
    // drawn as a group.
    std::uniform_int_distribution<int> coin(0, 1);
    std::uniform_real_distribution<float> coord(-4000.0f, 4000.0f);
    std::uniform_real_distribution<float> angle(-360.0f, 360.0f);
    auto byte = [&] { return std::uint8_t(rng() & 0xff); };
    entity_state_t s = entity_state_defaults;
    // Marks the state as present. Without it the writer would send no update, whatever the other
    // fields hold.
    s.active = 1;
    s.number = std::uint16_t(number);
    for (int i = 0; i < 3; i++) {
        if (coin(rng)) s.origin[i] = coord(rng);
        if (coin(rng)) s.angles[i] = angle(rng);
    }
    if (coin(rng)) s.modelindex = std::uint16_t(rng());
    if (coin(rng)) s.frame = std::uint16_t(rng());
    if (coin(rng)) s.effects = std::uint32_t(rng());
    if (coin(rng)) s.colormap = byte();
    if (coin(rng)) s.skin = byte();
    if (coin(rng)) s.alpha = byte();
    if (coin(rng)) s.scale = byte();
    if (coin(rng)) s.glowsize = byte();
    if (coin(rng)) s.glowcolor = byte();
    if (coin(rng)) s.flags = byte();
    if (coin(rng)) { s.tagentity = std::uint16_t(rng()); s.tagindex = byte(); }
    if (coin(rng)) for (auto &l : s.light) l = std::uint16_t(rng());
    if (coin(rng)) s.lightstyle = byte();
    if (coin(rng)) s.lightpflags = byte();
    return s;
}

// s with a few fields nudged, some by less than their send thresholds.
entity_state_t Nudge(std::mt19937 &rng, entity_state_t s)
{
    // At most 0.01 either way, so a nudge of the position can fall on either side of the 1/256
    // (0.0039) threshold.
    std::uniform_real_distribution<float> small(-0.01f, 0.01f);
    // The cases cover small moves, larger ones (up to 0.5 units and 5 degrees), a change of
    // precision alone, a frame and effects change, and a wholly new state under the same number.
    // Cases 0 to 4 keep the active flag as it was; only the default case sets it to 1.
    switch (rng() % 6) {
    case 0: s.origin[rng() % 3] += small(rng); break;
    case 1: s.angles[rng() % 3] += small(rng); break;
    case 2: s.origin[rng() % 3] += 50 * small(rng); s.angles[rng() % 3] += 500 * small(rng); break;
    case 3: s.flags ^= T_LOWPRECISION; break;
    // The cast lets a frame of 65535 wrap to 0. The mask 0x10100 flips one bit in the second byte
    // of the effects and one in the third, so the upper half of the field changes too.
    case 4: s.frame = std::uint16_t(s.frame + 1); s.effects ^= 0x10100u; break;
    default: s = RandomState(rng, s.number); break;
    }
    return s;
}

// States in strictly rising number order, which the frames need. Entity i draws its number from
// its own stretch of the given spacing: with a spacing of 10 the first lies in 1 to 10, the second
// in 11 to 20, so no two can meet.
std::vector<entity_state_t> RandomScene(std::mt19937 &rng, int count, int spacing)
{
    std::vector<entity_state_t> scene;
    for (int i = 0; i < count; i++)
        scene.push_back(RandomState(rng, 1 + i * spacing + int(rng() % unsigned(spacing))));
    return scene;
}

// How far a client's field may be from the server's once nothing more is
// sent: the send threshold plus the wire's rounding.
float OriginTolerance(const entity_state_t &s, protocolversion_t p)
{
    // VX2 sends whole units whatever the flags say; the others do so only for low precision. The
    // tolerance is then 0.5 + 0.0039 + 0.001, about 0.505, and otherwise about 0.005.
    const bool shortcoords = p == PROTOCOL_VX2 || (s.flags & T_LOWPRECISION);
    return (shortcoords ? 0.5f : 0.0f) + 1.0f / 256 + 1e-3f;
}

// A step of the width of flags: what the client holds rounds to the same
// step as the server's angle (half a step when it was sent at this width).
float AngleTolerance(std::uint8_t flags)
{
    // About 1.406 degrees for the 8-bit width and 0.0055 for the 16-bit one, each with a little
    // room for float error.
    return 360.0f / ((flags & T_LOWPRECISION) ? 256 : 65536) + 1e-4f;
}

// The flags for the angle width are passed apart from the server's state, because under VX2 the
// width follows the flags the client held before the update and not those it receives.
std::string CarriedWithinPrecision(const entity_state_t &server, const entity_state_t &client, protocolversion_t p,
                                   std::uint8_t angleflags)
{
    return EntityChannel_CarriedDifference(server, client, OriginTolerance(server, p), AngleTolerance(angleflags));
}

// For a client that has settled: its flags are the server's, so they give the width for both.
std::string CarriedWithinPrecision(const entity_state_t &server, const entity_state_t &client, protocolversion_t p)
{
    return CarriedWithinPrecision(server, client, p, server.flags);
}

// The tests that loop over these set the protocol and start a new database or client in each pass,
// so nothing carries over between versions.
constexpr protocolversion_t vx_protocols[] = {PROTOCOL_VX1, PROTOCOL_VX2, PROTOCOL_VX3};

// Holds both ends of the connection in one process. WriteFrame runs the engine's writer on
// server_db, Read runs the engine's reader on the global client state, and ClientFrame turns the
// result into the same map type that the test decoder returns, so that the two can be compared.
class EntityFrameVX : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    void SetUp() override
    {
        VMFixture_InitRuntime();
        CL_Entities_Init();
        // Saved before a test runs because Read points this global buffer into the fixture's own
        // vector. TearDown puts it back while that vector still exists, so no pointer to freed
        // memory stays behind.
        saved_message = cl_netmessage;
        EntityChannel_PrepareClient(PROTOCOL_VX3);
        server_pool = Mem_AllocPool("entity frame test server", 0, nullptr);
    }
    void TearDown() override { cl_netmessage = saved_message; }

    // Sets both globals, since writer and reader run in the same process. It clears no state: a
    // test that changes protocol must also drop server_db or prepare the client again.
    void UseProtocol(protocolversion_t p)
    {
        cls.protocol = p;
        sv.protocol = p;
    }

    entityframe_database_t *ServerDatabase()
    {
        // Made on first use. A test that sets server_db to null gets a new database on the next
        // write, with frame numbers starting again at 1; the old one stays in the pool.
        if (!server_db)
            server_db = EntityFrame_AllocDatabase(server_pool);
        return server_db;
    }

    // The engine writer's message past its command byte.
    std::vector<std::uint8_t> WriteFrame(const std::vector<entity_state_t> &states, int maxsize = 65536,
                                         int viewentity = 0)
    {
        // The writer takes an array of pointers. They point into the caller's vector, so they hold
        // only for the length of this call.
        std::vector<const entity_state_t *> list;
        for (const entity_state_t &s : states)
            list.push_back(&s);
        // The buffer is always large; the limit under test is the maxsize argument, which counts
        // the command byte as well.
        std::vector<std::uint8_t> storage(65536);
        msgbuffer_t msg = {};
        msg.data = storage.data();
        msg.maxsize = int(storage.size());
        EXPECT_TRUE(EntityFrame_WriteFrame(&msg, maxsize, ServerDatabase(), int(list.size()), list.data(), viewentity));
        EXPECT_EQ(storage[0], svc_entities);
        // Leaves out the command byte, so the result begins with the delta frame number and its
        // length is one less than what counts against maxsize.
        return std::vector<std::uint8_t>(storage.begin() + 1, storage.begin() + msg.cursize);
    }

    // Reads a frame as the parser does: the reader, then a bad read ends the
    // game. The error text, else "".
    std::string Read(const std::vector<std::uint8_t> &bytes, double time)
    {
        // Copied into the fixture because cl_netmessage keeps a pointer to the bytes after this
        // function returns, and some tests inspect the buffer then.
        message = bytes;
        SZ_InitReadBuffer(&cl_netmessage, message.data(), int(message.size()));
        // The old time has to move down before the new one is stored. The reader stamps the
        // entities it updates with mtime[0], which the tests check against the time given here.
        cl.mtime[1] = cl.mtime[0];
        cl.mtime[0] = time;
        // A read past the end only sets badread, so the check after the reader turns a short
        // message into an error that can be captured. An error raised by the reader itself skips
        // that check and is returned with its own text.
        std::string e = Capture_HostError([] {
            EntityFrame_Read();
            if (cl_netmessage.badread)
                Host_Error("CL_ParseServerMessage: Bad server message");
        });
        if (!e.empty())
            cls.state = CA_CONNECTED;      // the next message is read as after a reconnect
        return e;
    }

    // The client's entities as a test frame: those the last frame marked.
    testframe_t ClientFrame()
    {
        testframe_t f;
        // An entity that the last frame did not carry may still have an old state in its slot, so
        // the updated flag decides and not the state's contents.
        for (int n = 0; n < cl.num_entities; n++)
            if (cl.entities[n].updated)
                f[n] = cl.entities[n].state_current;
        return f;
    }

    // Owns every server database a test makes, including those dropped by setting server_db to
    // null.
    mempool_t *server_pool = nullptr;
    entityframe_database_t *server_db = nullptr;
    // The bytes behind cl_netmessage; they must outlive the read.
    std::vector<std::uint8_t> message;
    msgbuffer_t saved_message;
};

// Every carried field of a and b, exactly.
std::string SameCarried(const entity_state_t &a, const entity_state_t &b)
{
    // Returns an empty string when the two agree. Tolerances of zero make the comparison exact,
    // and the effects are compared here over all 32 bits.
    return EntityChannel_CarriedDifference(a, b, 0, 0) +
           (a.effects != b.effects ? "effects " + std::to_string(a.effects) + " vs " + std::to_string(b.effects) : "");
}

// ---- the E_ entry against the test's tables ----

TEST_F(EntityFrameVX, WriterEntriesMatchTheTestEncoderAndCarryWhatTheServerStores)
{
    // The seeds are fixed, so a failing round fails again with the same states.
    std::mt19937 rng(2024);
    for (protocolversion_t p : vx_protocols) {
        SCOPED_TRACE(Protocol_NameForEnum(p));
        UseProtocol(p);
        for (int round = 0; round < 400; round++) {
            SCOPED_TRACE(round);
            // Between 1 and 32000, which keeps clear of 0x8000, the bit that marks a remove in the
            // number field.
            const int number = 1 + int(rng() % 32000);
            entity_state_t old = RandomState(rng, number);
            // One old state in five is inactive, to cover coding from the defaults as well as from
            // a held state.
            old.active = rng() % 5 ? 1 : 0;
            // Half the rounds change little and so exercise the thresholds; the other half change
            // many fields at once and give long masks.
            const entity_state_t n = rng() % 2 ? Nudge(rng, old) : RandomState(rng, number);

            unsigned char storage[ENTITYFRAME_ENTRY_MAX];
            msgbuffer_t msg = {};
            msg.data = storage;
            msg.maxsize = int(sizeof(storage));
            const std::uint32_t bits = EntityFrame_WriteUpdate(&n, &msg, &old);
            // Built by the test's own encoder from the same pair of states. Comparing whole byte
            // strings checks the mask, the order of the fields and their widths together.
            const wire_t expected = TestEntry(&old, n, p);
            ASSERT_EQ(std::vector<std::uint8_t>(storage, storage + msg.cursize), expected.bytes);
            // Here n can be inactive only as a nudge of an inactive old state, and the mask must
            // then be 0.
            if (n.active != 1) {
                ASSERT_EQ(bits, 0u);       // a remove or nothing
                continue;
            }
            ASSERT_EQ(bits, TestBits(&old, n, p));
            // With an empty mask there is no entry in the bytes, so nothing is left to decode.
            if (!bits)
                continue;

            // The client's reading of the entry, at wire precision of n.
            wirereader_t r{expected.bytes};
            EXPECT_EQ(r.Short(), number);
            // Decoding must start from the same base the writer used: the old state if it was
            // active, otherwise the defaults. Fields missing from the mask keep the value of that
            // base.
            entity_state_t held = TestBase(&old);
            TestReadUpdate(r, held, p);
            // A wrong field width would leave bytes over or read too many.
            EXPECT_EQ(r.pos, expected.bytes.size());
            const entity_state_t &base = TestBase(&old);
            for (int i = 0; i < 3; i++) {
                // A coordinate that was sent may be off only by the wire's rounding. One that was
                // left out may also be off by the 1/256 threshold. At full precision that is 0.001
                // against about 0.005.
                const float slack = (bits & T_ORIGIN[i]) ? OriginTolerance(n, p) - 1.0f / 256 : OriginTolerance(n, p);
                EXPECT_LE(std::fabs(held.origin[i] - n.origin[i]), slack) << "origin " << i;
                // Angles are compared around the circle: 359.9 and 0.1 differ by 359.8 before the
                // wrap is taken into account and by 0.2 after it.
                const float gap = std::fmod(std::fabs(held.angles[i] - n.angles[i]), 360.0f);
                EXPECT_LE(std::min(gap, 360.0f - gap), AngleTolerance(TestLowAngles(base, n, p) ? T_LOWPRECISION : 0))
                    << "angle " << i;
            }
            EXPECT_EQ(held.modelindex, n.modelindex);
            EXPECT_EQ(held.frame, n.frame);
            // Against the new state only the low 16 bits are compared; the stored and held effects
            // are compared in full further down.
            EXPECT_EQ(held.effects & 0xffff, n.effects & 0xffff);
            EXPECT_EQ(held.flags, n.flags);
            EXPECT_EQ(held.light[3], n.light[3]);

            // What the server stores is what the client holds, but in exact values.
            const entity_state_t stored = EntityFrame_CarriedState(&old, &n, bits);
            // The 1/256 threshold is taken off the origin tolerance: a coordinate left out has the
            // base's value on both sides, so only rounding can separate them. The angle tolerance
            // is one 8-bit step and so covers both widths.
            EXPECT_EQ(EntityChannel_CarriedDifference(stored, held, OriginTolerance(n, p) - 1.0f / 256,
                                                      360.0f / 256),
                      "");
            EXPECT_EQ(stored.effects, held.effects);
            EXPECT_EQ(stored.active, 1);
        }
    }
}

TEST_F(EntityFrameVX, ReaderHoldsWhatTheTestDecoderHolds)
{
    std::mt19937 rng(77);
    for (protocolversion_t p : vx_protocols) {
        SCOPED_TRACE(Protocol_NameForEnum(p));
        EntityChannel_PrepareClient(p);
        // The last of the 60 numbers lies between 2951 and 3000, beyond the client's first 256
        // slots.
        std::vector<entity_state_t> scene = RandomScene(rng, 60, 50);   // numbers up to 3000: the array grows
        testframe_t held;                  // the test's own client: frames by number
        std::map<int, testframe_t> frames;
        // -1 stands for no delta: such a frame is coded from an empty one.
        int delta = -1;
        for (int f = 1; f <= 12; f++) {
            SCOPED_TRACE(f);
            // The bytes come from the test's encoder, so the engine's reader is checked here
            // without its writer.
            const wire_t w = TestEncodeFrame(delta, f, delta < 0 ? testframe_t{} : frames[delta], scene, p);
            ASSERT_EQ(Read(w.bytes, f), "");
            // The same bytes go through the test's decoder, from the same delta frame. Both sides
            // then round alike, which is why the comparison below can be exact.
            frames[f] = TestDecodeFrame(w.bytes, delta < 0 ? testframe_t{} : frames[delta], p);
            const testframe_t client = ClientFrame();
            ASSERT_EQ(client.size(), frames[f].size());
            for (const auto &[n, s] : frames[f]) {
                ASSERT_TRUE(client.count(n)) << n;
                EXPECT_EQ(SameCarried(client.at(n), s), "") << n;
                EXPECT_EQ(client.at(n).time, double(f));
            }
            const entity_frame_ack_ring_t &ring = cl.entity_frame_ack_ring;
            // The newest entry lies just before the next-write index. The ring size is added first
            // so that an index of 0 gives the last slot and not -1.
            EXPECT_EQ(ring.frames[(ring.next + CL_ENTITYFRAME_ACKS - 1) % CL_ENTITYFRAME_ACKS], f);
            // Acknowledged every other frame; entities come and go.
            if (f % 2)
                delta = f;
            for (entity_state_t &s : scene)
                if (rng() % 3 == 0) s = Nudge(rng, s);
            // An entity dropped here is missing from the next frame, which makes the encoder write
            // a remove if the delta frame held it.
            scene.erase(scene.begin() + long(rng() % scene.size()));
            // The number is set two lines down to 1, 2 or 3. If the entity behind has the same or
            // a lower number, the newcomer is dropped again, since a frame's numbers must rise
            // strictly.
            scene.insert(scene.begin(), RandomState(rng, 0));
            scene.front().number = std::uint16_t(1 + rng() % 3);
            if (scene.size() > 1 && scene[1].number <= scene[0].number)
                scene.erase(scene.begin());
        }
        // Capacity grows in steps of 256, so a number from 2951 to 3000 needs 12 steps, or 3072
        // slots.
        EXPECT_GT(cl.entity_capacity, 3000);
        const cl_entity_t &last = cl.entities[scene.back().number];
        for (int i = 0; i < 3; i++)
            EXPECT_NEAR(last.next_origin[i], last.state_current.origin[i], 0.1) << "the history took the state";
    }
}

TEST_F(EntityFrameVX, EngineFramesDecodeToTheSceneAtWirePrecision)
{
    std::mt19937 rng(5);
    for (protocolversion_t p : vx_protocols) {
        SCOPED_TRACE(Protocol_NameForEnum(p));
        UseProtocol(p);
        // Each protocol starts with a new database, so its first frame is numbered 1 and has no
        // delta.
        server_db = nullptr;
        std::vector<entity_state_t> scene = RandomScene(rng, 80, 7);
        std::map<int, testframe_t> frames;  // as the test decodes them
        for (int f = 1; f <= 10; f++) {
            SCOPED_TRACE(f);
            const std::vector<std::uint8_t> bytes = WriteFrame(scene, 65536, scene[3].number);
            testheader_t h;
            const int acked = server_db->acked_frame;
            // The delta is the frame last acknowledged. Before the first acknowledgement that
            // number is not in the map, so the frame is decoded from an empty one.
            const testframe_t got = TestDecodeFrame(bytes, frames.count(acked) ? frames[acked] : testframe_t{}, p, &h);
            EXPECT_EQ(h.number, f);
            EXPECT_EQ(h.delta, frames.count(acked) ? acked : -1);
            // The eye in the header is the view entity's origin raised by 22 units. It goes as a
            // full float, so the comparison is exact even where the protocol shortens entity
            // coordinates.
            EXPECT_EQ(h.eye[2], scene[3].origin[2] + 22);
            ASSERT_EQ(got.size(), scene.size());
            for (const entity_state_t &s : scene) {
                // VX2 sends the turn at the width of the flags the client held.
                const testframe_t &base = frames[h.delta];
                const auto old = base.find(s.number);
                const std::uint8_t widthflags =
                    p == PROTOCOL_VX2 ? (old != base.end() ? old->second.flags : 0) : s.flags;
                EXPECT_EQ(CarriedWithinPrecision(s, got.at(s.number), p, widthflags), "") << s.number;
            }
            frames[f] = got;
            // Acknowledges frames 1, 4, 7 and 10. Frames 2 to 4 are thus coded from 1, and 5 to 7
            // from 4, with changes adding up in between.
            if (f % 3 == 1)
                EntityFrame_AckFrame(server_db, f);
            for (entity_state_t &s : scene)
                if (rng() % 2) s = Nudge(rng, s);
        }
    }
}

// ---- the Part's edge cases ----

TEST_F(EntityFrameVX, AClientThatNeverAcknowledgesGetsFullFramesAndTheDatabaseRestarts)
{
    UseProtocol(PROTOCOL_VX3);
    std::mt19937 rng(3);
    const std::vector<entity_state_t> scene = RandomScene(rng, 5, 10);
    const std::vector<std::uint8_t> first = WriteFrame(scene);
    for (int f = 2; f <= 70; f++) {
        const std::vector<std::uint8_t> bytes = WriteFrame(scene);
        testheader_t h;
        TestDecodeFrame(bytes, {}, PROTOCOL_VX3, &h);
        EXPECT_EQ(h.delta, -1);
        EXPECT_EQ(h.number, f);
        // The count reaches 64 and then begins again: frame 64 leaves 64 stored and frame 65
        // leaves 1. Frame numbers go on rising across the restart.
        EXPECT_EQ(server_db->frame_count, f <= 64 ? f : f - 64) << f;
        // The first 8 bytes are the delta and the frame number. All that follows must match the
        // first frame, since each one is again coded in full from an unchanged scene.
        EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 8, bytes.end()),
                  std::vector<std::uint8_t>(first.begin() + 8, first.end()));
    }
}

TEST_F(EntityFrameVX, VanishedEntitiesAreRemovedAndUnchangedOnesCostNothing)
{
    UseProtocol(PROTOCOL_VX3);
    std::mt19937 rng(4);
    std::vector<entity_state_t> scene = RandomScene(rng, 3, 100);
    WriteFrame(scene);
    // Without this the second frame would be a full one and would hold no remove.
    EntityFrame_AckFrame(server_db, 1);
    const int gone = scene[1].number;
    scene.erase(scene.begin() + 1);
    const std::vector<std::uint8_t> bytes = WriteFrame(scene);
    // The whole message is the delta, the number, three eye floats, one remove and the end mark,
    // 24 bytes in all. The two entities that did not change add nothing.
    wire_t expected;
    expected.Long(1);
    expected.Long(2);
    for (int i = 0; i < 3; i++) expected.Float(0);
    expected.Short(gone | 0x8000);
    expected.Short(0xffff);
    EXPECT_EQ(bytes, expected.bytes);
}

TEST_F(EntityFrameVX, TurnsCountAtTheWidthTheyAreSent)
{
    UseProtocol(PROTOCOL_VX3);
    entity_state_t old = entity_state_defaults;
    old.active = 1;
    old.number = 9;
    old.angles[0] = 10.0f;
    // In 8-bit steps of 1.406 degrees the old pitch of 10 is 7.1, 10.5 is 7.5 (7.47) and 11.5 is
    // 8.2, so only the last reaches another step. In 16-bit steps 10 is 1820.4, 10.01 is 1822.3
    // and 9.999 is 1820.3.
    const struct {
        std::uint8_t flags;
        float pitch;
        std::uint32_t bits;
    } cases[] = {
        {T_LOWPRECISION, 10.5f, 0},                       // 8-bit step of 1.4 degrees: kept
        {T_LOWPRECISION, 11.5f, E_ANGLE1},
        {0, 10.01f, E_ANGLE1},                            // a small turn travels at 16 bits
        {0, 9.999f, 0},                                   // below half a 16-bit step
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pitch);
        // Set before the copy, so both states have the same flags and the flags themselves add no
        // bit to the mask.
        old.flags = c.flags;
        entity_state_t n = old;
        n.angles[0] = c.pitch;
        EXPECT_EQ(EntityFrame_ChangedBits(&old, &n), c.bits);
    }
}

TEST_F(EntityFrameVX, AnEntityNewToTheDeltaCodesEveryFieldOffTheDefaults)
{
    UseProtocol(PROTOCOL_VX1);
    entity_state_t n = entity_state_defaults;
    n.active = 1;
    n.number = 4;
    n.origin[2] = 64;
    // Needs both bytes, so E_MODELHIGH is expected beside E_MODEL.
    n.modelindex = 0x102;
    n.alpha = 255;                         // the default: not sent
    n.light[3] = 200;
    std::mt19937 rng(1);
    entity_state_t unrelated = RandomState(rng, 4);
    unrelated.active = 0;                  // an inactive old state counts as the defaults
    // E_BYTE2 and E_BYTE3 stand for no field: they say that a second and a third mask byte follow,
    // and the writer has to set them when a higher bit is in use.
    EXPECT_EQ(EntityFrame_ChangedBits(&unrelated, &n),
              E_ORIGIN3 | E_MODEL | E_MODELHIGH | E_LIGHT | E_BYTE2 | E_BYTE3);
    EXPECT_EQ(EntityFrame_ChangedBits(nullptr, &n), EntityFrame_ChangedBits(&unrelated, &n));
}

TEST_F(EntityFrameVX, ARemoveOfAnEntityNeverHeldWarnsAndChangesNothing)
{
    EntityChannel_PrepareClient(PROTOCOL_VX3);
    wire_t w;
    w.Long(-1);
    w.Long(1);
    for (int i = 0; i < 3; i++) w.Float(0);
    // Entity 7 in a frame without a delta, so no earlier state can exist for it.
    w.Short(7 | 0x8000);
    w.Short(0xffff);
    std::string error;
    // The warning must be the only effect: the read goes on to the end mark without an error, and
    // no entity is marked or made active.
    const std::string printed = Capture_Printed([&] { error = Read(w.bytes, 1); });
    EXPECT_EQ(error, "");
    EXPECT_EQ(printed, "EntityFrame_Read: REMOVE on unused entity 7\n");
    EXPECT_EQ(ClientFrame().size(), 0u);
    EXPECT_EQ(cl.entities[7].state_current.active, 0);
}

TEST_F(EntityFrameVX, VX2SendsTheFlagsAfterTheGlowColourAndShortCoordinates)
{
    entity_state_t n = entity_state_defaults;
    n.active = 1;
    n.number = 0x123;
    n.origin[0] = 100.6f;
    n.angles[1] = 90;
    n.glowcolor = 7;
    n.flags = RENDER_LOWPRECISION;
    // Byte by byte: 0x23 0x01 is the number 0x123, low byte first, and the next three bytes are
    // the mask. A yaw of 90 degrees is a quarter turn: 0x4000 in 16 bits, 0x40 in 8. VX2 needs 11
    // bytes and VX3 10, the difference being the width of the yaw.
    const struct {
        protocolversion_t protocol;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        // Mask E_ORIGIN1 | E_ANGLE2 | E_BYTE2, E_FLAGS | E_BYTE3, E_GLOWCOLOR.
        // VX2: x as 101, yaw at 16 bits (the defaults' flags hold), glow colour, flags.
        {PROTOCOL_VX2, {0x23, 0x01, 0x91, 0xc0, 0x10, 101, 0, 0x00, 0x40, 7, 16}},
        // VX3: flags first, then x as 101 and yaw at 8 bits, as the new flags say.
        {PROTOCOL_VX3, {0x23, 0x01, 0x91, 0xc0, 0x10, 16, 101, 0, 0x40, 7}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(Protocol_NameForEnum(c.protocol));
        UseProtocol(c.protocol);
        unsigned char storage[ENTITYFRAME_ENTRY_MAX];
        msgbuffer_t msg = {};
        msg.data = storage;
        msg.maxsize = int(sizeof(storage));
        EntityFrame_WriteUpdate(&n, &msg, nullptr);
        EXPECT_EQ(std::vector<std::uint8_t>(storage, storage + msg.cursize), c.bytes);

        entity_state_t s = entity_state_defaults;
        SZ_InitReadBuffer(&msg, storage, msg.cursize);
        // The entity number has to be taken off first; the mask bytes start after it.
        SZ_ReadShort(&msg);
        // The same entry is read back under the protocol that wrote it. The reader must pick the
        // angle width by the same rule, or it would stop at a different byte.
        EntityFrame_ReadFields(&s, EntityFrame_ReadMaskBytes(&msg), &msg, c.protocol);
        EXPECT_EQ(msg.readcount, msg.cursize);
        EXPECT_EQ(s.origin[0], 101);
        EXPECT_EQ(s.angles[1], 90);
        EXPECT_EQ(s.flags, RENDER_LOWPRECISION);
    }
}

TEST_F(EntityFrameVX, OutOfSequenceFramesAreReportedAndNotStored)
{
    entityframe_database_t *d = ServerDatabase();
    const float eye[3] = {};
    entity_state_t s = entity_state_defaults;
    s.active = 1;
    s.number = 3;
    // Frame 5 is the newest when the cases begin. The two refused frames must leave it so, and
    // then 6 can be added.
    EntityFrame_AddFrame(d, eye, 5, 1, &s);
    const struct {
        int number;
        const char *printed;
    } cases[] = {
        {5, "EntityFrame_AddFrame: tried to add out of sequence frame to database\n"},
        {4, "EntityFrame_AddFrame: out of sequence frames in database\n"},
        {6, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.number);
        const int before = d->frame_count;
        EXPECT_EQ(Capture_Printed([&] { EntityFrame_AddFrame(d, eye, c.number, 1, &s); }), c.printed);
        // A case that prints a message must leave the count alone; the silent one adds a single
        // frame.
        EXPECT_EQ(d->frame_count, before + (c.printed[0] ? 0 : 1));
    }
    EXPECT_EQ(EntityFrame_NewestStoredFrame(d), 6);
    EXPECT_TRUE(EntityFrame_FetchFrame(d, 5, &d->delta_frame));
    EXPECT_FALSE(EntityFrame_FetchFrame(d, 4, &d->delta_frame));
    // A failed fetch marks the output frame with -1, so an earlier result in it cannot be taken
    // for the one asked for.
    EXPECT_EQ(d->delta_frame.number, -1);
}

TEST_F(EntityFrameVX, TheRingIndexStaysSmallOverALongGame)
{
    entityframe_database_t *d = ServerDatabase();
    const float eye[3] = {};
    // At 3000 states a frame, 2000 frames add up to 6,000,000 states. An index that was never
    // brought down would go far past the limit of 2 * 65536 = 131072 checked below.
    std::vector<entity_state_t> states(3000, entity_state_defaults);
    for (int i = 0; i < 3000; i++) {
        states[std::size_t(i)].active = 1;
        states[std::size_t(i)].number = std::uint16_t(i + 1);
    }
    for (int f = 1; f <= 2000; f++) {
        // One state changes in each frame, so the last fetch can show that the right states were
        // kept and not those of an earlier frame.
        states[std::size_t(f % 3000)].frame = std::uint16_t(f);
        EntityFrame_AddFrame(d, eye, f, int(states.size()), states.data());
        // Acknowledging the frame before lets the database drop older ones, so few frames are held
        // at any time.
        EntityFrame_AckFrame(d, f - 1);
        ASSERT_LE(d->frames[d->frame_count - 1].end_state, 2 * MAX_ENTITY_DATABASE);
    }
    ASSERT_TRUE(EntityFrame_FetchFrame(d, 2000, &d->delta_frame));
    EXPECT_EQ(d->delta_frame.state_count, 3000);
    EXPECT_EQ(d->delta_frame.states[2000 % 3000].frame, 2000);
}

// ---- what the issue mends ----

TEST_F(EntityFrameVX, TheWriterKeepsToTheMaximumSizeAndStoresOnlyWhatWasSent)
{
    UseProtocol(PROTOCOL_VX3);
    std::mt19937 rng(8);
    const std::vector<entity_state_t> scene = RandomScene(rng, 2000, 3);
    testframe_t held;
    std::size_t frames = 0;
    // Each frame holds only what fits in 300 bytes and is acknowledged at once, so the next one
    // goes on with entities the client lacks. The limit of 400 ends the loop if no progress is
    // made.
    for (; held.size() < scene.size() && frames < 400; frames++) {
        const std::vector<std::uint8_t> bytes = WriteFrame(scene, 300);
        // The one is the command byte that WriteFrame leaves out.
        ASSERT_LE(bytes.size() + 1, 300u);
        held = TestDecodeFrame(bytes, held, PROTOCOL_VX3);
        // The stored frame is what the client now holds, nothing more.
        ASSERT_TRUE(EntityFrame_FetchFrame(server_db, server_db->latest_frame, &server_db->delta_frame));
        // If the database counted an entity that did not fit, later frames would treat it as known
        // to the client and never send it.
        ASSERT_EQ(std::size_t(server_db->delta_frame.state_count), held.size());
        EntityFrame_AckFrame(server_db, server_db->latest_frame);
    }
    EXPECT_EQ(held.size(), scene.size());
    EXPECT_GT(frames, 100u);               // hundreds of entities at most per frame
    for (const entity_state_t &s : scene)
        EXPECT_EQ(CarriedWithinPrecision(s, held.at(s.number), PROTOCOL_VX3), "") << s.number;

    // No room for even an empty frame: nothing is written or counted.
    std::vector<std::uint8_t> storage(64);
    msgbuffer_t msg = {};
    msg.data = storage.data();
    msg.maxsize = int(storage.size());
    const int latest = server_db->latest_frame;
    const entity_state_t *none = nullptr;
    // An empty frame takes 23 bytes: 1 for the command, 8 for the two frame numbers, 12 for the
    // eye and 2 for the end mark. A limit of 22 is one too few.
    EXPECT_FALSE(EntityFrame_WriteFrame(&msg, 22, server_db, 0, &none, 0));
    EXPECT_EQ(msg.cursize, 0);
    EXPECT_EQ(server_db->latest_frame, latest);
}

TEST_F(EntityFrameVX, ChangesBelowTheThresholdsAddUpUntilSent)
{
    for (protocolversion_t p : vx_protocols) {
        SCOPED_TRACE(Protocol_NameForEnum(p));
        UseProtocol(p);
        server_db = nullptr;
        entity_state_t s = entity_state_defaults;
        s.active = 1;
        s.number = 12;
        s.modelindex = 3;
        testframe_t held;
        for (int f = 1; f <= 400; f++) {
            // If each frame were compared with the server's last state and not with what was sent,
            // no single step would pass the threshold and the client would stay behind. Over 400
            // frames the steps add up to 1.2 units and 1.6 degrees.
            s.origin[0] += 0.003f;             // below 1/256 a frame
            s.angles[1] += 0.004f;             // below one 16-bit step a frame
            held = TestDecodeFrame(WriteFrame({s}), held, p);
            EntityFrame_AckFrame(server_db, f);
        }
        EXPECT_EQ(CarriedWithinPrecision(s, held.at(12), p), "");
        EXPECT_GT(held.at(12).angles[1], 1.5f);
    }
}

TEST_F(EntityFrameVX, LeavingLowPrecisionSendsThePositionAndTurnAgain)
{
    for (protocolversion_t p : vx_protocols) {
        SCOPED_TRACE(Protocol_NameForEnum(p));
        UseProtocol(p);
        server_db = nullptr;
        entity_state_t s = entity_state_defaults;
        s.active = 1;
        s.number = 2;
        s.origin[1] = 10.3f;
        s.angles[0] = 33.3f;
        // The first frame goes out in low precision: y travels as 10 and the pitch in an 8-bit
        // step, so the client holds coarse values.
        s.flags = RENDER_LOWPRECISION;
        testframe_t held;
        // The position and turn do not change when the flags do, so the writer has to send them
        // again for the change of precision alone. Several frames are given because VX2 takes the
        // angle width from the flags the client held before: the finer turn can only follow after
        // the new flags.
        for (int f = 1; f <= 4; f++) {
            if (f == 2)
                s.flags = 0;
            held = TestDecodeFrame(WriteFrame({s}), held, p);
            EntityFrame_AckFrame(server_db, f);
        }
        EXPECT_EQ(CarriedWithinPrecision(s, held.at(2), p), "");
    }
}

TEST_F(EntityFrameVX, AFrameAgainstADeltaNotHeldIsReadThroughAndChangesNothing)
{
    for (protocolversion_t p : vx_protocols) {
        SCOPED_TRACE(Protocol_NameForEnum(p));
        EntityChannel_PrepareClient(p);
        std::mt19937 rng(11);
        const std::vector<entity_state_t> scene = RandomScene(rng, 20, 5);
        const wire_t first = TestEncodeFrame(-1, 1, {}, scene, p);
        ASSERT_EQ(Read(first.bytes, 1), "");
        const testframe_t before = ClientFrame();
        // A copy, not a reference, because the ring's index is compared with this one after the
        // read.
        const entity_frame_ack_ring_t ring = cl.entity_frame_ack_ring;

        // Frame 2, which the client never got, moved everything a little;
        // frame 3 is coded against it.
        testframe_t lost = TestDecodeFrame(first.bytes, {}, p);
        for (auto &[n, s] : lost) {
            s.origin[0] += 3;
            s.angles[2] += 7;
        }
        std::vector<entity_state_t> moved;
        for (const auto &[n, s] : lost)
            moved.push_back(Nudge(rng, s));
        // Coded from frame 2, which exists only here in the test; the client holds frame 1.
        wire_t w = TestEncodeFrame(2, 3, lost, moved, p);
        w.Byte(0x5a);                      // the next command of the message
        const int saved = developer.integer;
        // The notice about a skipped frame is looked for with this setting on, and the old value
        // is put back after the read.
        developer.integer = 1;
        std::string error;
        const std::string printed = Capture_Printed([&] {
            // Calls the reader directly and not through Read, so the client's message times stay
            // as they were and only the reader can change anything.
            message = w.bytes;
            SZ_InitReadBuffer(&cl_netmessage, message.data(), int(message.size()));
            error = Capture_HostError([] { EntityFrame_Read(); });
        });
        developer.integer = saved;
        EXPECT_EQ(error, "");
        EXPECT_FALSE(cl_netmessage.badread);
        // All but the extra byte is used up. A reader that stopped early at the unknown delta
        // would take the rest of the frame for the next command.
        EXPECT_EQ(cl_netmessage.readcount, int(w.bytes.size()) - 1);
        EXPECT_EQ(printed, "EntityFrame_Read: frame 3 skipped, its delta frame 2 is not held\n");
        const testframe_t after = ClientFrame();
        ASSERT_EQ(after.size(), before.size());
        for (const auto &[n, s] : before)
            EXPECT_EQ(SameCarried(after.at(n), s), "") << n;
        EXPECT_NE(EntityFrame_NewestStoredFrame(cl.entityframe_database), 3);
        // The skipped frame is not entered for acknowledgement either. If it were, the server
        // would begin to code from a frame the client does not hold.
        EXPECT_EQ(cl.entity_frame_ack_ring.next, ring.next);
    }
}

// ---- hostile messages ----

TEST_F(EntityFrameVX, CutAndMutatedFramesReadOrEndTheGame)
{
    std::mt19937 rng(13);
    // A damaged message may still be well formed, so success is allowed as well as either of the
    // two errors. Any other text fails the test.
    const auto allowed = [](const std::string &e) {
        return e.empty() || e == "CL_ParseServerMessage: Bad server message" ||
               e == "EntityFrame_Read: entity list too big";
    };
    for (protocolversion_t p : vx_protocols) {
        SCOPED_TRACE(Protocol_NameForEnum(p));
        EntityChannel_PrepareClient(p);
        const std::vector<entity_state_t> scene = RandomScene(rng, 40, 30);
        const wire_t base = TestEncodeFrame(-1, 1, {}, scene, p);
        ASSERT_EQ(Read(base.bytes, 1), "");
        const testframe_t held = TestDecodeFrame(base.bytes, {}, p);
        std::vector<entity_state_t> moved = scene;
        for (entity_state_t &s : moved)
            s = Nudge(rng, s);
        // Missing from frame 2 but held in frame 1, so the message contains a remove beside its
        // updates.
        moved.pop_back();
        const std::vector<std::uint8_t> good = TestEncodeFrame(1, 2, held, moved, p).bytes;
        Capture_Printed([&] {              // the reader's warnings are expected here
            // Every cut loses at least part of the end mark, so each one must run out of bytes and
            // be reported as a bad message. A cut of 0 is an empty message.
            for (std::size_t cut = 0; cut < good.size(); cut++) {
                const std::string e = Read(std::vector<std::uint8_t>(good.begin(), good.begin() + long(cut)), 2);
                EXPECT_EQ(e, "CL_ParseServerMessage: Bad server message") << cut;
            }
            for (int round = 0; round < 400; round++) {
                std::vector<std::uint8_t> bad = good;
                // One to four bytes are overwritten, in the header, masks, numbers or values
                // alike, and then up to five are taken off the end.
                for (int k = 1 + int(rng() % 4); k > 0; k--)
                    bad[rng() % bad.size()] = std::uint8_t(rng());
                bad.resize(bad.size() - rng() % 6);
                const std::string e = Read(bad, 3);
                EXPECT_TRUE(allowed(e)) << e;
                // However the numbers were damaged, the client must not count more entities than
                // its array has room for.
                ASSERT_LE(cl.num_entities, cl.entity_capacity);
            }
        });
        // A whole frame still reads.
        const wire_t fresh = TestEncodeFrame(-1, 1000, {}, scene, p);
        ASSERT_EQ(Read(fresh.bytes, 5), "");
        const testframe_t client = ClientFrame();
        ASSERT_EQ(client.size(), scene.size());
        for (const entity_state_t &s : scene)
            EXPECT_EQ(client.at(s.number).time, 5);
    }
}

TEST_F(EntityFrameVX, AFrameOfMoreThan65536StatesEndsTheGame)
{
    wire_t w;
    w.Long(-1);
    w.Long(1);
    for (int i = 0; i < 3; i++) w.Float(0);
    // The bound is inclusive, which gives 65537 entries, one over the limit. The numbers repeat
    // after 30000 to stay below 0x8000, where an entry would be a remove.
    for (int i = 0; i <= MAX_ENTITY_DATABASE; i++) {
        w.Short(1 + i % 30000);
        w.Byte(0);                         // an update that changes nothing
    }
    w.Short(0xffff);
    EXPECT_EQ(Read(w.bytes, 1), "EntityFrame_Read: entity list too big");
}

// ---- convergence over a lossy link ----

struct convergence_case_t {
    const char *name;
    protocolversion_t protocol;
    int entities;
    int spacing;                           // entity numbers 1 + i * spacing + up to spacing - 1
    int maxsize;
    entitychannel_link_t link;
    int frames;                            // with faults, before the quiet ones
    int ackless;                           // frames of them in which every acknowledgement is lost
    // CHANGES nudges entities at random and replaces some; SLOW moves every one by less than the
    // thresholds in each frame.
    enum motion_t { CHANGES, SLOW } motion;
};

// Joins the engine's writer and reader through a channel that loses and delays packets. Run drives
// a changing scene over the faulty link, then holds the scene still on a quiet one and requires
// the client to match it.
class EntityFrameConvergence : public EntityFrameVX {
protected:
    // hash, when given, takes every frame the server writes (FNV-1a).
    void Run(const convergence_case_t &c, std::uint64_t *hash = nullptr)
    {
        SCOPED_TRACE(c.name);
        EntityChannel_PrepareClient(c.protocol);
        server_db = EntityFrame_AllocDatabase(server_pool);
        entitychannel_codec_t codec;
        // The hash starts at the buffer's length before the call, so it covers what this frame
        // added, with its command byte, and nothing that was there before.
        codec.write = [this, hash](msgbuffer_t *msg, int maxsize, int n, const entity_state_t *const *states) {
            const int start = msg->cursize;
            const bool wrote = EntityFrame_WriteFrame(msg, maxsize, server_db, n, states, 1);
            for (int i = start; hash && i < msg->cursize; i++)
                *hash = (*hash ^ msg->data[i]) * 0x100000001b3ull;
            return wrote;
        };
        codec.read = [] { EntityFrame_Read(); };
        // Acknowledgements reach the database only through this call, so one lost on the link
        // leaves the writer coding from an older frame.
        codec.ack = [this](int frame) { EntityFrame_AckFrame(server_db, frame); };
        entitychannel_t channel(codec, 1000u + unsigned(c.protocol), c.maxsize);
        std::mt19937 rng(42);
        std::vector<entity_state_t> scene = RandomScene(rng, c.entities, c.spacing);
        for (int f = 0; f < c.frames; f++) {
            channel.link = c.link;
            // Replaces the link's own rate for the first frames, so the server hears nothing back
            // and the database has to cope without acknowledgements. The link is set again in each
            // frame, which ends this when the count is reached.
            if (f < c.ackless)
                channel.link.ack_loss = 1;
            Move(rng, scene, c.motion);
            ASSERT_TRUE(channel.Frame(scene)) << channel.error;
        }
        // Makes sure the faults took place; otherwise the run would prove nothing about recovery.
        EXPECT_GT(channel.stats.frames_lost + channel.stats.frames_late, 0);
        EXPECT_GT(channel.stats.packets_lost, c.ackless);
        // The number of quiet frames grows with the scene and shrinks with the message size: 150
        // entities at 1400 bytes get 12 + 10 = 22, and 2000 at 700 bytes get 342 + 10 = 352.
        ASSERT_TRUE(channel.Quiet(scene, 3 * c.entities * 40 / c.maxsize + 10)) << channel.error;
        EXPECT_EQ(EntityChannel_ClientDifference(scene,
                                                 [&](const entity_state_t &s, const entity_state_t &h) {
                                                     return CarriedWithinPrecision(s, h, c.protocol);
                                                 }),
                  "");
    }

    static void Move(std::mt19937 &rng, std::vector<entity_state_t> &scene, convergence_case_t::motion_t motion)
    {
        for (entity_state_t &s : scene) {
            // Both steps are below what is sent in a single frame; over 400 frames they come to
            // 0.8 units and 1.2 degrees.
            if (motion == convergence_case_t::SLOW) {
                s.origin[0] += 0.002f;
                s.angles[1] += 0.003f;
            } else if (rng() % 4 == 0) {
                s = Nudge(rng, s);
            }
        }
        if (motion == convergence_case_t::CHANGES && rng() % 3 == 0) {
            // One entity leaves and another takes a free number.
            const std::size_t k = rng() % scene.size();
            const int number = scene[k].number;
            // Looks at the neighbour before the erase shifts the positions. With numbers 5 and 7
            // in a row, 5 leaves and 6 comes in at the same place; with 5 and 6 there is no gap,
            // so 5 only leaves. The order stays strictly rising and the scene never grows.
            const bool free = k + 1 == scene.size() || scene[k + 1].number > number + 1;
            scene.erase(scene.begin() + long(k));
            if (free)
                scene.insert(scene.begin() + long(k), RandomState(rng, number + 1));
        }
    }
};

TEST_F(EntityFrameConvergence, ClientsHoldTheServersScene)
{
    // A quarter of the frames and a quarter of the acknowledgements are lost, with a delay of up
    // to 3, so frames can also arrive late.
    const entitychannel_link_t lossy = {.frame_loss = 0.25, .ack_loss = 0.25, .max_delay = 3};
    const convergence_case_t cases[] = {
        {"VX1 changing", PROTOCOL_VX1, 150, 4, 1400, lossy, 200, 0, convergence_case_t::CHANGES},
        {"VX2 changing", PROTOCOL_VX2, 150, 4, 1400, lossy, 200, 0, convergence_case_t::CHANGES},
        {"VX3 changing", PROTOCOL_VX3, 150, 4, 1400, lossy, 200, 0, convergence_case_t::CHANGES},
        {"VX1 slow", PROTOCOL_VX1, 40, 3, 1400, lossy, 400, 0, convergence_case_t::SLOW},
        {"VX2 slow", PROTOCOL_VX2, 40, 3, 1400, lossy, 400, 0, convergence_case_t::SLOW},
        {"VX3 slow", PROTOCOL_VX3, 40, 3, 1400, lossy, 400, 0, convergence_case_t::SLOW},
        {"VX3 2000 entities", PROTOCOL_VX3, 2000, 2, 700, lossy, 150, 0, convergence_case_t::CHANGES},
        {"VX3 acknowledgements lost", PROTOCOL_VX3, 150, 4, 1400, lossy, 200, 100, convergence_case_t::CHANGES},
        {"VX2 acknowledgements lost", PROTOCOL_VX2, 150, 4, 1400, lossy, 200, 100, convergence_case_t::SLOW},
    };
    for (const convergence_case_t &c : cases) {
        Run(c);
        // A failed ASSERT inside Run leaves only Run itself, so the loop has to stop here to keep
        // later cases from adding failures of their own.
        if (HasFatalFailure())
            return;
    }
}

// The frames of a long lossy run with 2000 entities, byte for byte as they
// were before the databases grew with the entity numbers in use.
TEST_F(EntityFrameConvergence, A2000EntityRunWritesTheSameFrames)
{
    const entitychannel_link_t lossy = {.frame_loss = 0.25, .ack_loss = 0.25, .max_delay = 3};
    const convergence_case_t c = {"VX3 2000 entities", PROTOCOL_VX3, 2000, 2, 1400, lossy, 300, 40,
                                  convergence_case_t::CHANGES};
    // The starting value of 64-bit FNV-1a; Run mixes each byte in by an exclusive or and then a
    // multiplication.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    Run(c, &hash);
    // The value depends on every random draw as well as on the writer. A change to RandomState,
    // Nudge, Move or the seeds alters it even if the writer stays the same.
    EXPECT_EQ(hash, 0xc15df5208194d435ull);
}

// Both databases grow with the states in use, far from the three arrays of
// 65536 states (36 MB) that would hold any level, and memstats shows the
// size beside the states held.
TEST_F(EntityFrameConvergence, DatabasesGrowWithTheStatesInUse)
{
    const entitychannel_link_t lossy = {.frame_loss = 0.25, .ack_loss = 0.25, .max_delay = 3};
    Run({"VX3 changing", PROTOCOL_VX3, 150, 4, 1400, lossy, 200, 0, convergence_case_t::CHANGES});
    const entityframe_database_t *client = cl.entityframe_database;
    ASSERT_NE(client, nullptr);
    // Client and server keep the same kind of database, so one set of limits serves both: under 1
    // MiB, and room for at least the states now held and for the 150 of a full scene.
    for (const entityframe_database_t *d : {client, static_cast<const entityframe_database_t *>(server_db)}) {
        EXPECT_LT(EntityFrame_DatabaseBytes(d), 1u << 20);
        EXPECT_GE(d->ring_capacity, EntityFrame_StatesHeld(d));
        EXPECT_GE(d->ring_capacity, 150);
    }
    char line[160];
    // The expected text is built from the same size and count functions, so it follows the state
    // at the end of the run and needs no fixed numbers.
    std::snprintf(line, sizeof(line), "client entity frame databases: 1, %zu bytes (%.3fMB) for %i states held\n",
                  EntityFrame_DatabaseBytes(client), EntityFrame_DatabaseBytes(client) / 1048576.0,
                  EntityFrame_StatesHeld(client));
    EXPECT_EQ(Capture_Printed([] { EntityFrame_PrintDatabaseStats(); }), line);
}

// ---- server entities ----

TEST_F(EntityFrameVX, ServerEntitiesWithSendEntityAreLeftOutAndEntriesArePrinted)
{
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    progs_assembler_t a;
    a.global("self", ev_entity);
    const int sendentity = a.field("SendEntity", ev_function);
    const int classname = a.field("classname", ev_string);
    a.function("main", {}, {}, {{OP_DONE}});
    // A small server program with the two fields this test sets, so the writer has edicts to look
    // at.
    VMFixture_Load(prog, a.build());
    prog->num_edicts = 4;
    // Any function here other than 0 marks entity 2 as one to leave out of the frame. Entity 1
    // keeps an empty classname, and entity 3 gets one for the printed line.
    prog->edicts[2].fields[sendentity].i = 1;
    prog->edicts[3].fields[classname].i = PRVM_SetEngineString(prog, "info_tester");

    UseProtocol(PROTOCOL_VX3);
    std::vector<entity_state_t> states(3, entity_state_defaults);
    for (int i = 0; i < 3; i++) {
        states[std::size_t(i)].active = 1;
        states[std::size_t(i)].number = std::uint16_t(i + 1);
        // A single field off the defaults gives each entity that is sent the same short entry.
        states[std::size_t(i)].skin = 2;
    }
    const int saved = developer_networkentities.integer;
    // Turns on one printed line for each entity update; it is put back right after the write.
    developer_networkentities.integer = 2;
    std::vector<std::uint8_t> bytes;
    const std::string printed = Capture_Printed([&] { bytes = WriteFrame(states); });
    developer_networkentities.integer = saved;
    const testframe_t got = TestDecodeFrame(bytes, {}, PROTOCOL_VX3);
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(got.count(2), 0u);
    // Number, mask E_BYTE2 and E_SKIN, the skin: five bytes.
    EXPECT_EQ(printed, "sent entity update of size 5 for 1 classname (no classname) flags 8320\n"
                       "sent entity update of size 5 for 3 classname info_tester flags 8320\n");
}

// ---- the client's records ----

TEST_F(EntityFrameVX, TheAcknowledgementRingKeepsTheLast32FramesWithTheirMoves)
{
    for (int f = 1; f <= 40; f++) {
        // The move number rises only every second frame, so a ring that mixed up its two arrays or
        // their slots would show it.
        cl.cmd.sequence = unsigned(100 + f / 2);
        CL_RecordEntityFrameAck(f * 10);
    }
    const entity_frame_ack_ring_t &ring = cl.entity_frame_ack_ring;
    EXPECT_EQ(ring.next, 40 % 32);
    for (int i = 0; i < 32; i++) {
        // After 40 entries the first 8 are overwritten. Frame 9 was written to slot 8, where the
        // next write will also go, so it is the oldest one left, and i = 31 gives frame 40.
        const int f = 9 + i;               // oldest first from the next-write index
        EXPECT_EQ(ring.frames[(ring.next + i) % 32], f * 10);
        EXPECT_EQ(ring.move_sequences[(ring.next + i) % 32], 100 + f / 2);
    }
    const int saved = developer_networkentities.integer;
    developer_networkentities.integer = 10;
    EXPECT_EQ(Capture_Printed([] { CL_RecordEntityFrameAck(77); }), "recv: svc_entities 77\n");
    developer_networkentities.integer = saved;
}

TEST_F(EntityFrameVX, TheLevelResetGivesFreshEntityRecords)
{
    Read({}, 1);                           // reads nothing, but makes the database
    // These lines leave traces in each kind of record: a sequence, a count, a larger array and a
    // state beyond the first 256 slots.
    cl.kj_delta_sequence[5] = 9;
    cl.num_entities = 7;
    CL_ExpandEntities(700);
    cl.entities[700].state_current.modelindex = 4;
    ASSERT_NE(cl.entityframe_database, nullptr);

    CL_ResetLevelState();
    EXPECT_EQ(cl.entityframe_database, nullptr);
    EXPECT_EQ(cl.num_entities, 0);
    EXPECT_EQ(cl.entity_capacity, 256);
    for (int d : cl.kj_delta_sequence)
        EXPECT_EQ(d, -1);
    // After the reset entity 0 is active at once, while the last slot holds defaults and is
    // inactive.
    EXPECT_EQ(cl.entities[0].state_current.active, 1);
    EXPECT_EQ(cl.entities[255].state_baseline.alpha, 255);
    EXPECT_EQ(cl.entities[255].state_current.active, 0);
    // The new array must come from the level's pool, so that it lasts as long as the level does.
    EXPECT_TRUE(Mem_IsAllocated(cls.level_pool, cl.entities));
}

TEST_F(EntityFrameVX, TheEntityArrayGrowsByWhole256sUpToTheLimit)
{
    // A mark in the old part of the array, to show that growing keeps what was there.
    cl.entities[10].state_current.skin = 6;
    // The number itself must fit, so 256 already needs a second block while 255 does not. The step
    // from 256 to 300 asks for no growth, and 32767 is the highest number allowed.
    const struct {
        int number;
        int capacity;
    } cases[] = {{255, 256}, {256, 512}, {300, 512}, {1000, 1024}, {32767, 32768}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.number);
        CL_ExpandEntities(c.number);
        EXPECT_EQ(cl.entity_capacity, c.capacity);
        EXPECT_EQ(cl.entities[10].state_current.skin, 6);
        // The last slot of the new size must hold the default state, here a scale of 16, and not
        // just zeroed memory.
        EXPECT_EQ(cl.entities[c.capacity - 1].state_previous.scale, 16);
    }
    EXPECT_EQ(Capture_HostError([] { CL_ExpandEntities(32768); }), "CL_ExpandEntities: num 32768 >= 32768");
}

} // namespace
