// entityframe_classic_test.cpp - the classic fast updates: the writer and the
// reader checked against an encoder written here and the fixture's decoder,
// both from the wire layout, the expiry, and the reader under cut and mutated
// messages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "client/cl_entities.h"
#include "core/cvar.h"
#include "client/client.h"
#include "core/common.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/entityframe_decoder.h"
#include "fixtures/vm_fixture.h"
#include "fixtures/wire_codec.h"
#include "net/netconn.h"
#include "net/protocol.h"
#include "server/server.h"
#include "vm/prvm_string.h"

namespace {

// ---- the test's own wire encoder; the decoder is the fixture's ----

// Rounded half away from zero.
void TestCoord(wire_t &w, float f) { w.Short(int(std::lround(double(f) * 8.0))); }
// The turn is cut into 256 steps, and the mask wraps negative angles into a byte: -90 degrees
// rounds to -64 and goes out as 192.
void TestAngle(wire_t &w, float f) { w.Byte(int(std::lround(double(f) * (256.0 / 360.0))) & 0xff); }

// The update the writer should send for s against baseline b.
wire_t TestEncode(const entity_state_t &s, const entity_state_t &b, protocolversion_t p)
{
    // The mask is built as one 32-bit value and cut into bytes later. Bits set here say which
    // fields follow, so a condition below must agree with the engine writer's or the byte
    // comparison fails.
    std::uint32_t m = 0;
    // Written as a negated equality so that a NaN counts as different, where a plain comparison of
    // sizes would not show it.
    auto differ = [](float x, float y) { return !(x == y); };
    if (s.flags & 1) m |= CU_STEP;
    if (s.flags & 2) m |= CU_GLOWTRAIL;
    if (s.flags & 4) m |= CU_VIEWMODEL;
    if (s.flags & 8) m |= CU_EXTERIOR;
    if (s.number > 255) m |= CU_LONGENTITY;
    if (differ(s.origin[0], b.origin[0])) m |= CU_ORIGIN1;
    if (differ(s.origin[1], b.origin[1])) m |= CU_ORIGIN2;
    if (differ(s.origin[2], b.origin[2])) m |= CU_ORIGIN3;
    if (differ(s.angles[0], b.angles[0])) m |= CU_ANGLE1;
    if (differ(s.angles[1], b.angles[1])) m |= CU_ANGLE2;
    if (differ(s.angles[2], b.angles[2])) m |= CU_ANGLE3;
    if (s.colormap != b.colormap) m |= CU_COLORMAP;
    if (s.skin != b.skin) m |= CU_SKIN;
    // A high byte whenever the state or the baseline has one: the reader keeps the baseline's otherwise.
    if (s.frame != b.frame) m |= CU_FRAME | (s.frame > 255 || b.frame > 255 ? CU_FRAME2 : 0);
    // Effects bits above 15 never reach the wire, but a change in them still sets CU_EFFECTS. With
    // 0x10000 against 0, both second bytes are zero, so a single low byte of 0 is sent.
    if (s.effects != b.effects) m |= CU_EFFECTS | ((s.effects >> 8) & 0xff || (b.effects >> 8) & 0xff ? CU_EFFECTS2 : 0);
    // The BJP protocols send the model index as a short, so they need no separate high byte.
    if (s.modelindex != b.modelindex)
        m |= CU_MODEL | ((s.modelindex > 255 || b.modelindex > 255) && !EntityDecode_IsBJP(p) ? CU_MODEL2 : 0);
    if (s.alpha != b.alpha) m |= CU_ALPHA;
    if (s.scale != b.scale) m |= CU_SCALE;
    if (s.glowsize != b.glowsize) m |= CU_GLOWSIZE;
    if (s.glowcolor != b.glowcolor) m |= CU_GLOWCOLOR;
    if (s.colormod[0] != b.colormod[0] || s.colormod[1] != b.colormod[1] || s.colormod[2] != b.colormod[2])
        m |= CU_COLORMOD;
    const bool movie = p == PROTOCOL_VANDRELMOVIE;
    if (movie || p == PROTOCOL_TOLVA) {
        // These two protocols have no mask bits above 14, so extended fields and the flags other
        // than STEP fall away here. That leaves bit 15 free for the movie protocol, where it
        // announces a block of floats instead of a third mask byte.
        m &= 0x7fff;
        if (movie && (s.alpha != 255 || (s.effects & 0x200))) m |= CU_EXTEND1;
    } else {
        // The order of these tests matters, because a mask byte's announcing bit lies in the byte
        // before it. Frame 300 sets bit 26, which brings in CU_EXTEND2 (bit 23), then CU_EXTEND1
        // (bit 15), then CU_MORE (bit 0). Testing from the low end would miss the bits added
        // afterwards.
        if (m >> 24) m |= CU_EXTEND2;
        if (m >> 16) m |= CU_EXTEND1;
    }
    if (m >> 8) m |= CU_MORE;
    m |= CU_SIGNAL;

    wire_t w;
    w.Byte(int(m & 0xff));
    if (m & CU_MORE) w.Byte(int(m >> 8 & 0xff));
    // In the movie protocol CU_EXTEND1 does not stand for another mask byte, so the entity number
    // follows the second byte directly.
    if (!movie && (m & CU_EXTEND1)) w.Byte(int(m >> 16 & 0xff));
    if (!movie && (m & CU_EXTEND2)) w.Byte(int(m >> 24 & 0xff));
    // The number comes after the whole mask, since CU_LONGENTITY, which sets its width, is in the
    // second mask byte.
    if (m & CU_LONGENTITY) w.Short(s.number); else w.Byte(s.number);
    if (m & CU_MODEL) { if (EntityDecode_IsBJP(p)) w.Short(s.modelindex); else w.Byte(s.modelindex & 0xff); }
    if (m & CU_FRAME) w.Byte(s.frame & 0xff);
    if (m & CU_COLORMAP) w.Byte(s.colormap);
    if (m & CU_SKIN) w.Byte(s.skin);
    if (m & CU_EFFECTS) w.Byte(int(s.effects & 0xff));
    // Coordinates and angles alternate axis by axis on the wire; writing the three origins
    // together would shift what the reader takes for the angles.
    if (m & CU_ORIGIN1) TestCoord(w, s.origin[0]);
    if (m & CU_ANGLE1) TestAngle(w, s.angles[0]);
    if (m & CU_ORIGIN2) TestCoord(w, s.origin[1]);
    if (m & CU_ANGLE2) TestAngle(w, s.angles[1]);
    if (m & CU_ORIGIN3) TestCoord(w, s.origin[2]);
    if (m & CU_ANGLE3) TestAngle(w, s.angles[2]);
    if (movie) {
        if (m & CU_EXTEND1) {
            // Alpha travels as a fraction of 1 here, with 255 sent as exactly 1.
            const float a = s.alpha == 0 ? 0.0f : s.alpha == 255 ? 1.0f : s.alpha / 255.0f;
            // The leading float tells the reader how long the block is: 2 means alpha and then a
            // value for effects bit 0x200, 1 means alpha alone.
            if (s.effects & 0x200) { w.Float(2); w.Float(a); w.Float(1); } else { w.Float(1); w.Float(a); }
        }
        return w;
    }
    if (m & CU_ALPHA) w.Byte(s.alpha);
    if (m & CU_SCALE) w.Byte(s.scale);
    if (m & CU_EFFECTS2) w.Byte(int(s.effects >> 8 & 0xff));
    if (m & CU_GLOWSIZE) w.Byte(s.glowsize);
    if (m & CU_GLOWCOLOR) w.Byte(s.glowcolor);
    // Three colour channels share one byte as 3, 3 and 2 bits. The factors are 7/32 and 3/32, so a
    // channel of 32 already gives the largest code: 32, 32, 32 packs to 7, 7, 3, which is 255.
    // Larger values are held there by the min, or they would spill into the neighbouring bits.
    if (m & CU_COLORMOD)
        w.Byte(std::min(int(s.colormod[0] * 0.21875f), 7) << 5 | std::min(int(s.colormod[1] * 0.21875f), 7) << 2 |
               std::min(int(s.colormod[2] * 0.09375f), 3));
    // The high bytes come last, far from their low bytes, because extended fields follow the order
    // of their mask bits.
    if (m & CU_FRAME2) w.Byte(s.frame >> 8);
    if (m & CU_MODEL2) w.Byte(s.modelindex >> 8);
    return w;
}

// The fields the classic encoding carries, compared exactly.
void ExpectSameCarriedFields(const entity_state_t &a, const entity_state_t &b)
{
    // Exact float comparison is right here: both states are decoded from the same bytes against
    // the same baseline, so no rounding can differ between them.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(a.origin[i], b.origin[i]) << i;
        EXPECT_EQ(a.angles[i], b.angles[i]) << i;
        EXPECT_EQ(a.colormod[i], b.colormod[i]) << i;
    }
    EXPECT_EQ(a.number, b.number);
    EXPECT_EQ(a.modelindex, b.modelindex);
    EXPECT_EQ(a.frame, b.frame);
    EXPECT_EQ(a.colormap, b.colormap);
    EXPECT_EQ(a.skin, b.skin);
    EXPECT_EQ(a.effects, b.effects);
    EXPECT_EQ(a.alpha, b.alpha);
    EXPECT_EQ(a.scale, b.scale);
    EXPECT_EQ(a.glowsize, b.glowsize);
    EXPECT_EQ(a.glowcolor, b.glowcolor);
    EXPECT_EQ(a.flags, b.flags);
}

// The shorter way round between two angles. For 350 and 10 the difference is 340, and the result
// is 360 - 340 = 20. Without this, angles on either side of the wrap would look far apart.
float AngleGap(float a, float b)
{
    const float d = std::fmod(std::fabs(a - b), 360.0f);
    return std::min(d, 360.0f - d);
}

// A state that differs from the defaults in a random choice of fields.
entity_state_t RandomState(std::mt19937 &rng, int number)
{
    // A coin per field leaves about half at their defaults, so a state and a random baseline agree
    // in some fields and differ in others, and both the sent and the omitted case occur.
    std::uniform_int_distribution<int> coin(0, 1);
    // Within this range a coordinate times 8 stays at or below 32000, which fits the signed short
    // on the wire.
    std::uniform_real_distribution<float> coord(-4000.0f, 4000.0f);
    std::uniform_real_distribution<float> angle(-180.0f, 180.0f);
    auto byte = [&] { return std::uint8_t(rng() & 0xff); };
    entity_state_t s = entity_state_defaults;
    s.number = std::uint16_t(number);
    for (int i = 0; i < 3; i++) {
        if (coin(rng)) s.origin[i] = coord(rng);
        if (coin(rng)) s.angles[i] = angle(rng);
        if (coin(rng)) s.colormod[i] = byte();
    }
    // Values up to 1023 exercise the high byte of the model index, and of the frame below.
    if (coin(rng)) s.modelindex = std::uint16_t(rng() % 1024);
    if (coin(rng)) s.frame = std::uint16_t(rng() % 1024);
    if (coin(rng)) s.colormap = byte();
    if (coin(rng)) s.skin = byte();
    // Kept to 16 bits, the part of the effects the wire can carry; the round trip could not
    // compare equal otherwise.
    if (coin(rng)) s.effects = rng() & 0xffff;
    if (coin(rng)) s.alpha = byte();
    if (coin(rng)) s.scale = byte();
    if (coin(rng)) s.glowsize = byte();
    if (coin(rng)) s.glowcolor = byte();
    s.flags = std::uint8_t(rng() & 0x1f);  // STEP .. LOWPRECISION
    return s;
}

// The client and server records the codec uses, and the message it reads.
class ClassicCodec : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    void SetUp() override
    {
        VMFixture_InitRuntime();           // memory, commands and the VM runtime
        host.framecount = 3;               // past start-up: a host error aborts the frame
        saved_message = cl_netmessage;
        cls.state = CA_CONNECTED;
        cls.level_pool = Mem_AllocPool("client (per-level memory)", 0, nullptr);
        cl.entities = static_cast<cl_entity_t *>(Mem_Alloc(cls.level_pool, nullptr, sizeof(cl_entity_t) * 256));
        // The pool hands back raw memory, so the entities are constructed in place to get their
        // member defaults.
        for (int i = 0; i < 256; i++)
            new (&cl.entities[i]) cl_entity_t{};
        // Entity numbers from 256 up need the array to grow, which the tests with larger numbers
        // rely on.
        cl.entity_capacity = 256;
        // These two arrays are indexed by entity number and get their full size at once, unlike
        // the entity array.
        cl.entities_active = static_cast<unsigned char *>(Mem_Alloc(cls.level_pool, nullptr, MAX_EDICTS));
        cl.entities_classic = static_cast<unsigned char *>(Mem_Alloc(cls.level_pool, nullptr, MAX_EDICTS));
        baselines.assign(MAX_EDICTS, entity_state_defaults);
        // The server's pointer looks straight into the vector. Tests may overwrite elements, but
        // resizing it would leave the pointer dangling.
        sv_classic_baselines = baselines.data();
        sv_num_classic_baselines = MAX_EDICTS;
    }
    void TearDown() override
    {
        // The global read buffer points into this fixture's message and the server pointer into
        // its baselines. Both must be let go before those vectors are destroyed.
        cl_netmessage = saved_message;
        sv_classic_baselines = nullptr;
        sv_num_classic_baselines = 0;
    }

    void UseProtocol(protocolversion_t p)
    {
        // Server and client keep the protocol separately; setting both together keeps the writer
        // and the reader on the same wire form.
        sv.protocol = p;
        cls.protocol = p;
    }

    // The engine writer's bytes for these states, up to maxsize.
    std::vector<std::uint8_t> Write(const std::vector<entity_state_t> &states, int maxsize = 1400)
    {
        // The writer takes pointers, so the list refers to the caller's states, which outlive the
        // call.
        std::vector<const entity_state_t *> list;
        for (const entity_state_t &s : states)
            list.push_back(&s);
        // Larger than the default maxsize of 1400, so that the limit passed in, not the buffer's
        // end, is what stops the writer.
        std::vector<std::uint8_t> storage(4096);
        msgbuffer_t msg = {};
        msg.data = storage.data();
        msg.maxsize = int(storage.size());
        EntityFrameTolva_WriteFrame(&msg, maxsize, int(list.size()), list.data());
        storage.resize(std::size_t(msg.cursize));
        return storage;
    }

    // Reads bytes as the parser does: fast updates until the end, then the
    // expiry. The error text of a host error, else "".
    std::string Read(const std::vector<std::uint8_t> &bytes, double time)
    {
        // The read buffer does not own its bytes. Callers often pass temporaries, so the copy in
        // the member keeps them alive.
        message = bytes;
        SZ_InitReadBuffer(&cl_netmessage, message.data(), int(message.size()));
        // The last message time moves to slot 1 before the new one takes slot 0; swapping these
        // lines would make both equal.
        cl.mtime[1] = cl.mtime[0];
        cl.mtime[0] = time;
        try {
            while (cl_netmessage.readcount < cl_netmessage.cursize) {
                // The first mask byte doubles as the command: its top bit marks a fast update, and
                // the low seven bits go to the reader as the start of the mask.
                const int cmd = SZ_ReadByte(&cl_netmessage);
                if (!(cmd & 0x80))
                    return "other command";        // the parser's business, not the codec's
                EntityFrameTolva_ReadEntity(cmd & 0x7f);
            }
            // Reached only when the whole message was read. An error or another command leaves
            // before it, so a broken message expires nothing.
            EntityFrameTolva_ExpireEntities();
        } catch (const host_error_t &e) {
            cls.state = CA_CONNECTED;      // the next message is read as after a reconnect
            return e.message;
        }
        return "";
    }

    std::vector<entity_state_t> baselines;
    std::vector<std::uint8_t> message;
    msgbuffer_t saved_message;
};

constexpr protocolversion_t classic_protocols[] = {PROTOCOL_TOLVAVX, PROTOCOL_TOLVA, PROTOCOL_VANDRELMOVIE,
                                                   PROTOCOL_VANDRELBJP, PROTOCOL_VANDRELBJP2, PROTOCOL_VANDRELBJP3};

TEST_F(ClassicCodec, WriterBytesMatchTheTestEncoderAndDecodeAtWirePrecision)
{
    std::mt19937 rng(1234);
    for (protocolversion_t p : classic_protocols) {
        SCOPED_TRACE(Protocol_NameForEnum(p));
        UseProtocol(p);
        for (int round = 0; round < 200; round++) {
            // From 1 to 600: zero is not a valid entity number, and the range covers both the byte
            // and the short form.
            const int number = 1 + int(rng() % 600);
            baselines[number] = RandomState(rng, number);
            const entity_state_t s = RandomState(rng, number);
            const std::vector<std::uint8_t> got = Write({s});
            ASSERT_EQ(got, TestEncode(s, baselines[number], p).bytes) << "round " << round;

            wirereader_t r{got};
            const classic_update_t d = EntityDecode_ClassicUpdate(r, baselines[number], p);
            const bool narrow = p == PROTOCOL_TOLVA || p == PROTOCOL_VANDRELMOVIE;   // mask bits 0-14 only
            ASSERT_FALSE(r.bad);
            ASSERT_EQ(r.pos, got.size());
            EXPECT_EQ(d.state.number, s.number);
            for (int i = 0; i < 3; i++) {
                // Half a wire step is the largest rounding error: 1/16 for coordinates in steps of
                // 1/8, and 360/512 degrees for angles in 256 steps. The small addition covers
                // float arithmetic.
                EXPECT_LE(std::fabs(d.state.origin[i] - s.origin[i]), 1.0f / 16 + 1e-3f);
                EXPECT_LE(AngleGap(d.state.angles[i], s.angles[i]), 360.0f / 512 + 1e-3f);
            }
            // The narrow protocols send no high byte, so the upper part may still be the
            // baseline's and just the low byte can be compared.
            if (narrow)
                EXPECT_EQ(d.state.frame & 0xff, s.frame & 0xff);
            else
                EXPECT_EQ(d.state.frame, s.frame);
            EXPECT_EQ(d.state.skin, s.skin);
            EXPECT_EQ(d.state.colormap, s.colormap);
            EXPECT_EQ(d.state.effects & 0xff, s.effects & 0xff);
            EXPECT_EQ(d.state.flags, s.flags & (narrow ? 0x01 : 0x0f));   // STEP, else all four
            if (narrow)
                EXPECT_EQ(d.state.modelindex & 0xff, s.modelindex & 0xff);
            else
                EXPECT_EQ(d.state.modelindex, s.modelindex);
            if (!narrow) {
                EXPECT_EQ(d.state.effects, s.effects);
                EXPECT_EQ(d.state.alpha, s.alpha);
                EXPECT_EQ(d.state.scale, s.scale);
                EXPECT_EQ(d.state.glowsize, s.glowsize);
                EXPECT_EQ(d.state.glowcolor, s.glowcolor);
            }
        }
    }
}

TEST_F(ClassicCodec, ReaderHoldsWhatTheTestDecoderHolds)
{
    std::mt19937 rng(99);
    for (protocolversion_t p : classic_protocols) {
        SCOPED_TRACE(Protocol_NameForEnum(p));
        UseProtocol(p);
        for (int round = 0; round < 200; round++) {
            // Numbers reach 2000, well past the 256 entities set up, so growth of the array is
            // part of the test.
            const int number = 1 + int(rng() % 2000);
            entity_state_t baseline = RandomState(rng, number);
            // With no flags in the baseline, the flags compared at the end come from the update's
            // own mask bits.
            baseline.flags = 0;
            cl.entities[0].state_baseline = baseline;   // written before any growth moves the array
            if (number < cl.entity_capacity)
                cl.entities[number].state_baseline = baseline;
            const entity_state_t s = RandomState(rng, number);
            // The bytes come from the test's encoder, not the engine's writer, so a mistake shared
            // by the engine's writer and reader cannot cancel out.
            const wire_t w = TestEncode(s, baseline, p);
            // A number beyond the capacity had no slot when the baseline was set above, so the
            // array is grown first and the baseline stored afterwards.
            if (number >= cl.entity_capacity) {
                CL_ExpandEntities(number);
                cl.entities[number].state_baseline = baseline;
            }
            ASSERT_EQ(Read(w.bytes, round + 1.0), "");
            wirereader_t r{w.bytes};
            const classic_update_t d = EntityDecode_ClassicUpdate(r, baseline, p);
            // Taken after growing and reading, since growth can move the array and leave an
            // earlier reference dangling.
            const cl_entity_t &ent = cl.entities[number];
            ExpectSameCarriedFields(ent.state_current, d.state);
            EXPECT_EQ(ent.state_current.time, round + 1.0);
            EXPECT_EQ(ent.state_current.active, 1);
            EXPECT_EQ(ent.updated, 1);
            EXPECT_GT(cl.num_entities, number);
        }
    }
}

TEST_F(ClassicCodec, EdgeCasesOfTheWireForm)
{
    UseProtocol(PROTOCOL_TOLVAVX);
    entity_state_t s = entity_state_defaults;
    s.number = 5;
    // A state equal to its baseline still costs two bytes, the signal bit and the number; that
    // keeps the entity from expiring on the client.
    EXPECT_EQ(Write({s}), (std::vector<std::uint8_t>{0x80, 5}));

    s.number = 300;
    s.origin[0] = 1;
    // 0x83 is the signal bit, CU_MORE and CU_ORIGIN1; 0x40 in the second byte is CU_LONGENTITY.
    // The number 300 goes low byte first as 44, 1, and the coordinate 1 becomes 8 eighths.
    EXPECT_EQ(Write({s}), (std::vector<std::uint8_t>{0x83, 0x40, 300 & 0xff, 300 >> 8, 8, 0}));

    s = entity_state_defaults;
    s.number = 7;
    s.alpha = 100;
    EXPECT_EQ(Write({s}), (std::vector<std::uint8_t>{0x81, 0x80, 0x02, 7, 100}));
    UseProtocol(PROTOCOL_TOLVA);
    // The same state loses its alpha here, because that mask bit lies above bit 14.
    EXPECT_EQ(Write({s}), (std::vector<std::uint8_t>{0x80, 7}));

    UseProtocol(PROTOCOL_TOLVAVX);
    s = entity_state_defaults;
    s.number = 9;
    s.frame = 300;
    const std::vector<std::uint8_t> frame = Write({s});
    EXPECT_EQ(frame, (std::vector<std::uint8_t>{0xc1, 0x80, 0x80, 0x04, 9, 300 & 0xff, 300 >> 8}));
    ASSERT_EQ(Read(frame, 1), "");
    EXPECT_EQ(cl.entities[9].state_current.frame, 300);

    s = entity_state_defaults;
    s.number = 10;
    s.effects = 0x10000;
    const std::vector<std::uint8_t> effects = Write({s});
    EXPECT_EQ(effects, (std::vector<std::uint8_t>{0x81, 0x20, 10, 0}));
    // The baseline has bits in the low byte and above bit 15. The sent byte replaces the low one,
    // and the expected zero shows that the reader does not keep the baseline's upper bits either.
    cl.entities[10].state_baseline.effects = 0x30005;
    ASSERT_EQ(Read(effects, 2), "");
    EXPECT_EQ(cl.entities[10].state_current.effects, 0u);
}

TEST_F(ClassicCodec, WriterStopsAtTheMaximumSize)
{
    UseProtocol(PROTOCOL_TOLVAVX);
    std::vector<entity_state_t> states(10, entity_state_defaults);
    for (int i = 0; i < 10; i++)
        states[std::size_t(i)].number = std::uint16_t(i + 1);
    states[4].origin[0] = 5;               // mask, number and coordinate: four bytes
    const std::vector<std::uint8_t> bytes = Write(states, 9);
    // Four plain updates of two bytes; the fifth would pass nine, and the rest wait.
    EXPECT_EQ(bytes.size(), 8u);
    EXPECT_EQ(bytes[6], 0x80);
    EXPECT_EQ(bytes[7], 4);
}

TEST_F(ClassicCodec, ReadErrorsEndTheGame)
{
    UseProtocol(PROTOCOL_TOLVAVX);
    EXPECT_EQ(Read({0x80, 0}, 1), "EntityFrameTolva_ReadEntity: invalid entity number (0)");
    // The number bytes 0x00, 0x80 must be read as unsigned 32768, the first value out of range;
    // read as signed they would give a negative number.
    EXPECT_EQ(Read({0x81, 0x40, 0x00, 0x80}, 1), "EntityFrameTolva_ReadEntity: entity number (32768) >= MAX_EDICTS (32768)");
    // One message stops halfway through a coordinate, the next before the second mask byte that
    // CU_MORE promises. Both must end in a read error.
    EXPECT_EQ(Read({0x82, 5, 8}, 1), "EntityFrameTolva_ReadEntity: read error");
    EXPECT_EQ(Read({0x81}, 1), "EntityFrameTolva_ReadEntity: read error");
}

TEST_F(ClassicCodec, EntitiesLeftOutOfAMessageExpire)
{
    UseProtocol(PROTOCOL_TOLVAVX);
    cl.entities[3].state_baseline.modelindex = 2;
    // Two updates without fields: entity 3 takes its model from the baseline set above.
    ASSERT_EQ(Read({0x80, 3, 0x80, 4}, 1), "");
    EXPECT_EQ(cl.entities[3].state_current.modelindex, 2);
    EXPECT_EQ(cl.highest_classic_entity, 4);
    // Entity 3 is missing from this message, so the expiry resets it. Its model becomes 0, not the
    // baseline's 2, while its number stays.
    ASSERT_EQ(Read({0x80, 4}, 2), "");
    EXPECT_EQ(cl.entities[3].state_current.active, 0);
    EXPECT_EQ(cl.entities[3].state_current.modelindex, 0);
    EXPECT_EQ(cl.entities[3].state_current.number, 3);
    EXPECT_EQ(cl.entities[3].updated, 0);
    EXPECT_EQ(cl.entities_classic[3], 0);
    EXPECT_EQ(cl.entities[4].state_current.active, 1);
    EXPECT_EQ(cl.entities[4].state_current.time, 2);
    EXPECT_EQ(cl.entities[4].state_previous.time, 1);
    // Both updates reached the history: the second interpolates from the first.
    EXPECT_EQ(cl.entities[4].lerp_start, 1);
    // The messages are a full second apart, yet the span expected is 0.1, so a long gap does not
    // stretch the interpolation.
    EXPECT_FLOAT_EQ(cl.entities[4].lerp_span, 0.1f);
}

TEST_F(ClassicCodec, FromCurrentStartsFromTheCurrentState)
{
    UseProtocol(PROTOCOL_TOLVAVX);
    ASSERT_EQ(Read({0x81, 0x18, 6, 7, 3}, 1), "");         // colormap 7, skin 3
    // The third mask byte 0x03 holds the from-current bit and CU_ALPHA. Without the former,
    // colormap and skin would fall back to the baseline's values.
    ASSERT_EQ(Read({0x81, 0x80, 0x03, 6, 0x40}, 2), "");   // from current, alpha 0x40
    const entity_state_t &s = cl.entities[6].state_current;
    EXPECT_EQ(s.colormap, 7);
    EXPECT_EQ(s.skin, 3);
    EXPECT_EQ(s.alpha, 0x40);
}

TEST_F(ClassicCodec, MovieAlphaOfZeroReadsOpaque)
{
    UseProtocol(PROTOCOL_VANDRELMOVIE);
    wire_t w;
    w.Byte(0x81);
    w.Byte(0x80);
    w.Byte(8);
    // The 2 announces the longer float block: alpha 0 and then 1, which turns on effects bit
    // 0x200.
    w.Float(2);
    w.Float(0);
    w.Float(1);
    ASSERT_EQ(Read(w.bytes, 1), "");
    EXPECT_EQ(cl.entities[8].state_current.alpha, 255);
    EXPECT_EQ(cl.entities[8].state_current.effects, 0x200u);
}

TEST_F(ClassicCodec, CutAndMutatedMessagesReadOrEndTheGame)
{
    std::mt19937 rng(7);
    for (protocolversion_t p : classic_protocols) {
        SCOPED_TRACE(Protocol_NameForEnum(p));
        UseProtocol(p);
        std::vector<entity_state_t> states;
        // Numbers run from 37 to 1443, so they use both number sizes and go past the initial
        // capacity. An update takes at most 31 bytes, and 39 of them make 1209, under the writer's
        // 1400, so none is left out.
        for (int n = 1; n < 40; n++)
            states.push_back(RandomState(rng, n * 37));
        const std::vector<std::uint8_t> good = Write(states);
        // A cut between two updates leaves a shorter valid message and reads without error; a cut
        // inside one must give the read error.
        for (std::size_t cut = 0; cut < good.size(); cut++) {
            const std::string e = Read(std::vector<std::uint8_t>(good.begin(), good.begin() + long(cut)), 1);
            EXPECT_TRUE(e.empty() || e == "EntityFrameTolva_ReadEntity: read error") << cut << ": " << e;
        }
        for (int round = 0; round < 300; round++) {
            std::vector<std::uint8_t> bad = good;
            for (int k = 1 + int(rng() % 4); k > 0; k--)
                bad[rng() % bad.size()] = std::uint8_t(rng());
            // Besides one to four overwritten bytes, up to seven are dropped from the end, so
            // damage and truncation meet in one message.
            bad.resize(bad.size() - rng() % 8);
            const std::string e = Read(bad, 2);
            // A changed mask shifts where the next update seems to start, so a byte without the
            // top bit may turn up as another command. The rfind at position 0 is a prefix test, as
            // the reader's error texts vary.
            EXPECT_TRUE(e.empty() || e == "other command" || e.rfind("EntityFrameTolva_ReadEntity: ", 0) == 0) << e;
        }
        // After the damaged messages the intact one must still read in full, which shows that they
        // left no state behind that blocks later updates.
        ASSERT_EQ(Read(good, 3), "");
        for (const entity_state_t &s : states)
            EXPECT_EQ(cl.entities[s.number].state_current.time, 3);
    }
}

TEST_F(ClassicCodec, ServerEntitiesWithSendEntityAreLeftOutAndUpdatesArePrinted)
{
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    progs_assembler_t p;
    p.global("self", ev_entity);
    // The assembler returns field indexes, used below to set values directly in the edicts without
    // running any program code.
    const int sendentity = p.field("SendEntity", ev_function);
    const int classname = p.field("classname", ev_string);
    p.function("main", {}, {}, {{OP_DONE}});
    VMFixture_Load(prog, p.build());
    // Slots 0 to 3, so that the entity numbers 1 to 3 used below have edicts behind them.
    prog->num_edicts = 4;
    // A non-zero function here is what makes the writer leave entity 2 out. Entity 1 gets no
    // classname, to cover the placeholder text.
    prog->edicts[2].fields[sendentity].i = 1;
    prog->edicts[3].fields[classname].i = PRVM_SetEngineString(prog, "info_tester");

    UseProtocol(PROTOCOL_TOLVAVX);
    std::vector<entity_state_t> states(3, entity_state_defaults);
    for (int i = 0; i < 3; i++)
        states[std::size_t(i)].number = std::uint16_t(i + 1);
    // The setting is global, so its value is put back after the capture to keep the printing out
    // of other tests.
    const int saved = developer_networkentities.integer;
    developer_networkentities.integer = 2;
    std::vector<std::uint8_t> bytes;
    const std::string printed = Capture_Printed([&] { bytes = Write(states); });
    developer_networkentities.integer = saved;
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x80, 1, 0x80, 3}));
    // The printed flags are the update mask: 128 is 0x80, the signal bit alone.
    EXPECT_EQ(printed, "sent entity update of size 2 for 1 classname (no classname) flags 128\n"
                       "sent entity update of size 2 for 3 classname info_tester flags 128\n");
}

} // namespace
