// entityframe5_test.cpp - VX5-VX7 entity frames: the writer and the reader
// checked against an encoder written here and the fixture's decoder, both
// from the wire tables, the priorities
// under a small budget, the packet logs with their loss recovery, the stats
// of VX6 and VX7, the reader under cut and mutated frames, and convergence
// over a lossy channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "client/cl_entities.h"
#include "client/client.h"
#include "core/common.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/matrixlib.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/entity_channel.h"
#include "fixtures/entityframe_decoder.h"
#include "fixtures/vm_fixture.h"
#include "fixtures/wire_codec.h"
#include "net/entityframe5.h"
#include "net/entityframe_cszh.h"
#include "net/netconn.h"
#include "net/protocol.h"
#include "server/server.h"
#include "server/sv_user.h"

namespace {

// ---- the test's own encoder, from the wire tables; the decoder is the fixture's ----

int TestQuantize(float v, float steps)
{
    // lround rounds to the nearest step, halves away from zero, so an origin of 12.3 at 8 steps a
    // unit gives 98.4, goes as 98 and comes back as 12.25.
    return int(std::lround(v * steps));
}

// The fields carry no tags, so their order here is the format: a reader finds a field only by
// walking the mask in the same order. The caller must have put the width bits into m already; a
// width bit whose field bit is clear writes nothing.
void TestEncodeFields(wire_t &w, const entity_state_t &s, std::uint32_t m, const ef5_anim_t &a)
{
    if (m & W5_FLAGS) w.Byte(s.flags);
    if (m & W5_ORIGIN)
        for (float v : s.origin) {
            if (m & W5_ORIGINF) w.Float(v);
            else w.Short(TestQuantize(v, 8));
        }
    if (m & W5_ANGLES)
        for (float v : s.angles) {
            if (m & W5_ANGLESS) w.Short(TestQuantize(v, 65536 / 360.0f));
            else w.Byte(TestQuantize(v, 256 / 360.0f));
        }
    // The caller has to set the wide bit for an index of 256 or more, as nothing here widens the
    // field by itself.
    if (m & W5_MODEL) { if (m & W5_MODELS) w.Short(s.modelindex); else w.Byte(s.modelindex); }
    if (m & W5_FRAME) { if (m & W5_FRAMES) w.Short(s.frame); else w.Byte(s.frame); }
    if (m & W5_SKIN) w.Byte(s.skin);
    if (m & W5_EFFECTS) {
        // The long bit is tested first, so it wins when both width bits are set. With neither, one
        // byte goes out.
        if (m & W5_EFFECTSL) w.Long(std::int32_t(s.effects));
        else if (m & W5_EFFECTSS) w.Short(int(s.effects));
        else w.Byte(int(s.effects));
    }
    if (m & W5_ALPHA) w.Byte(s.alpha);
    if (m & W5_SCALE) w.Byte(s.scale);
    if (m & W5_COLORMAP) w.Byte(s.colormap);
    // One bit covers the pair, so a change of either the tag entity or the tag index sends both.
    if (m & W5_ATTACH) { w.Short(s.tagentity); w.Byte(s.tagindex); }
    if (m & W5_LIGHT) {
        for (int v : s.light) w.Short(v);
        w.Byte(s.lightstyle);
        w.Byte(s.lightpflags);
    }
    if (m & W5_GLOW) { w.Byte(s.glowsize); w.Byte(s.glowcolor); }
    if (m & W5_COLORMOD) for (int v : s.colormod) w.Byte(v);
    if (m & W5_GLOWMOD) for (int v : s.glowmod) w.Byte(v);
    if (m & W5_ANIM) {
        w.Byte(a.type);
        // Type 4 is a skeleton: the model index, a bone count in one byte, then seven shorts a
        // bone.
        if (a.type == 4) {
            w.Short(a.model);
            w.Byte(int(a.poses.size()));
            for (const auto &p : a.poses) for (int v : p) w.Short(v);
        } else if (a.type >= 0 && a.type <= 3) {
            // Types 0 to 3 are frame groups, one more than the type says, stored as runs of
            // frames, then ages, then weights. Type 3 takes 8 + 8 + 4 = 20 bytes after the type
            // byte. Type 0 has a single group and so sends no weight. A type outside 0 to 4 leaves
            // just its type byte, which the bad-frame test relies on.
            for (int i = 0; i <= a.type; i++) w.Short(a.frames[i]);
            for (int i = 0; i <= a.type; i++) w.Short(a.ages[i]);
            if (a.type) for (int i = 0; i <= a.type; i++) w.Byte(a.weights[i]);
        }
    }
    if (m & W5_TRAIL) w.Short(s.traileffectnum);
}

std::uint32_t TestMore(std::uint32_t m)
{
    // The masks overlap on purpose: a bit in the top byte announces the third, second and first
    // extra bytes, since the mask bytes go out in sequence and none can be skipped. 0x02000000
    // becomes 0x02808080.
    if (m & 0xff000000) m |= W5_MORE3;
    if (m & 0xffff0000) m |= W5_MORE2;
    if (m & 0xffffff00) m |= W5_MORE1;
    return m;
}

void TestEncodeEntry(wire_t &w, int number, const entity_state_t &s, std::uint32_t m, const ef5_anim_t &a = {})
{
    // The extension bits are added before the low byte is written, because that byte holds the
    // first of them. The mask then goes low byte first, stopping after the last byte that was
    // announced. Removals have no mask and are written by the callers as the number with its top
    // bit set.
    m = TestMore(m);
    w.Short(number);
    w.Byte(int(m & 0xff));
    if (m & W5_MORE1) w.Byte(int((m >> 8) & 0xff));
    if (m & W5_MORE2) w.Byte(int((m >> 16) & 0xff));
    if (m & W5_MORE3) w.Byte(int(m >> 24));
    TestEncodeFields(w, s, m, a);
}

// A whole message: stat updates, then one svc_entities frame and nothing after it.
ef5_frame_t TestDecodeMessage(const std::vector<std::uint8_t> &bytes, protocolversion_t protocol)
{
    // Keyed by stat index, so a stat repeated in one message keeps its last value, as it would in
    // the client's array.
    std::map<int, int> stats;
    wirereader_t r{bytes};
    for (;;) {
        const int command = r.Byte();
        // Checked before the command is used: running out of bytes ahead of an entity frame ends
        // the loop with a default result.
        if (r.bad) return {};
        if (command == svc_updatestat) { const int i = r.Byte(); stats[i] = r.Long(); continue; }
        if (command == svc_updatestatubyte) { const int i = r.Byte(); stats[i] = r.Byte(); continue; }
        if (command != svc_entities) return {};
        break;
    }
    ef5_frame_t f = EntityDecode_VX5Frame(r, protocol);
    f.stats = stats;
    // Bytes left over after the end marker fail the decode too, so a test that sees ok knows the
    // frame's length was right as well as its contents.
    f.ok = f.ok && r.pos == bytes.size();
    return f;
}

// ---- scenes ----

constexpr int T_SKELMODEL = 7;             // the model index of the three-bone stand-in
constexpr int T_BONES = 3;

// Hands out random poses and owns them until it is destroyed. The container is a deque because
// emplace_back at its end leaves existing elements where they are; a vector could move them and
// leave earlier states pointing at freed bones.
struct skeletonstore_t {
    std::deque<std::array<mat4_t, T_BONES>> buffers;   // every pose kept: stored states point at them
    mat4_t *Make(std::mt19937 &rng)
    {
        std::uniform_real_distribution<float> u(-1, 1);
        std::array<mat4_t, T_BONES> &b = buffers.emplace_back();
        for (mat4_t &m : b) {
            // The last component lies between 1 and 3, so the length below is at least 1 and the
            // division is well defined. Offsets stay within 40 units, which at the wire's 64 steps
            // a unit is 2560 and fits a short.
            float q[4] = {u(rng), u(rng), u(rng), u(rng) + 2};    // well away from a zero rotation
            const float n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
            Mat4_FromOriginQuat(&m, u(rng) * 40, u(rng) * 40, u(rng) * 40, q[0] / n, q[1] / n, q[2] / n, q[3] / n);
        }
        return b.data();
    }
};

// Runs the server and the client in one process. Write makes the server's message as plain bytes,
// Read feeds such bytes to the client's globals, and a test stands between the two to drop, cut or
// alter them.
class EntityFrame5 : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    void SetUp() override
    {
        VMFixture_InitRuntime();
        CL_Entities_Init();
        // Read points cl_netmessage at a buffer that dies when it returns, so the original is kept
        // here and put back in TearDown.
        saved_message = cl_netmessage;
        // The model does not exist yet, so this call stores null in its precache slot; the real
        // pointer is set further down once the model has been made.
        UseProtocol(PROTOCOL_VX5);
        pool = Mem_AllocPool("entity frame 5 test server", 0, nullptr);
        client = std::make_unique<server_client_t>();
        EntityFrameCSZH_ResetClient(client.get());
        current_client = client.get();
        // Entity numbers above 4 are therefore not players, which the priority expected in the
        // 1025-entity test depends on.
        svs.maxclients = 4;
        // 20 frames at 10 a second give the 2 seconds that the age test subtracts in whole loops.
        scenes[0] = {"walk", 0, 20, 1, 10.0f};     // 2 s a loop
        scenes[1] = {"still", 20, 1, 0, 0.0f};     // no length
        model = std::make_unique<model_t>();
        model->num_bones = T_BONES;
        model->numframes = 2;
        model->animscenes = scenes;
        bigmodel = std::make_unique<model_t>();
        // 300 does not fit the one-byte bone count, so a skeleton of this model cannot be sent.
        bigmodel->num_bones = 300;
        sv.models[T_SKELMODEL] = model.get();
        cl.model_precache[T_SKELMODEL] = model.get();
        sv.models[8] = bigmodel.get();
    }
    void TearDown() override { cl_netmessage = saved_message; }

    void UseProtocol(protocolversion_t p)
    {
        // The model goes into the precache after this call, so the slot holds it whatever the
        // preparation did to the table. A test that changes protocol must come through here for
        // that reason.
        EntityChannel_PrepareClient(p);
        cl.model_precache[T_SKELMODEL] = model.get();
    }

    entityframe5_database_t *NewDatabase() { return EntityFrame5_AllocDatabase(pool); }

    // Writes one frame from the given states and returns its bytes, empty when the writer decided
    // against a frame. maxsize is the budget handed to the writer and is separate from the
    // 65536-byte buffer, so a result larger than the budget shows up in its size instead of being
    // cut off by the buffer. The tests list states in ascending entity number.
    std::vector<std::uint8_t> Write(entityframe5_database_t *d, const std::vector<entity_state_t> &states,
                                    int maxsize = 1400, bool force = true, int viewentity = 1, unsigned move = 0)
    {
        std::vector<const entity_state_t *> list;
        for (const entity_state_t &s : states)
            list.push_back(&s);
        std::vector<std::uint8_t> bytes(65536);
        msgbuffer_t msg = {};
        msg.data = bytes.data();
        msg.maxsize = int(bytes.size());
        EntityFrame5_WriteFrame(&msg, maxsize, d, int(list.size()), list.data(), viewentity, move, force, nullptr,
                                current_client);
        bytes.resize(std::size_t(msg.cursize));
        return bytes;
    }

    // Reads a whole message as the client's parser would; the host error's text or "".
    static std::string Read(std::vector<std::uint8_t> bytes, double time)
    {
        // The bytes are taken by value so that the reader has a buffer of its own; cl_netmessage
        // must not be used after this function returns.
        SZ_InitReadBuffer(&cl_netmessage, bytes.data(), int(bytes.size()));
        // The previous message time moves to slot 1 before the new one is stored. Frame group
        // starts are worked out from the message time, so the time has to be set before parsing.
        cl.mtime[1] = cl.mtime[0];
        cl.mtime[0] = time;
        cl.time = time;
        try {
            ParseMessage();
        } catch (const host_error_t &e) {
            // Puts the client back into the connected state after a host error, so that the next
            // Read in the same test starts like the one before.
            cls.state = CA_CONNECTED;
            return e.message;
        }
        // Looked at only when no host error was thrown; an error's own text takes precedence over
        // the short read that may have led to it.
        if (cl_netmessage.badread) return "read past the end";
        return "";
    }

    // The client parser's share of these messages: stats and svc_entities.
    static void ParseMessage()
    {
        msgbuffer_t *m = &cl_netmessage;
        // An empty message runs the loop zero times and counts as read without error.
        while (m->readcount < m->cursize) {
            const int command = SZ_ReadByte(m);
            if (command == svc_updatestat) {
                const int i = SZ_ReadByte(m);
                // The mask keeps the index inside the array even when the index byte is missing
                // and reads as -1, which becomes 255.
                cl.stats[i & 255] = SZ_ReadLong(m);
            } else if (command == svc_updatestatubyte) {
                const int i = SZ_ReadByte(m);
                cl.stats[i & 255] = SZ_ReadByte(m);
            } else if (command == svc_entities) {
                EntityFrame5_CL_ReadFrame();
            } else {
                // Ends in the host_error_t that Read catches. The mutation test accepts this text,
                // because a changed byte can shift where the next command is found.
                Host_Error("test parser: command %i", command);
            }
        }
    }

    static entity_state_t Active(int number)
    {
        // Starts from the defaults, so a new entity differs from an unknown one just by being
        // active until a test changes something.
        entity_state_t s = entity_state_defaults;
        s.active = 1;
        s.number = std::uint16_t(number);
        return s;
    }

    msgbuffer_t saved_message;
    mempool_t *pool = nullptr;
    std::unique_ptr<server_client_t> client;
    // The model points into this array, so the scenes have to live as long as the model does.
    animscene_t scenes[2];
    std::unique_ptr<model_t> model, bigmodel;
};

// A random state of entity n as a scene changes it.
void RandomState(entity_state_t &s, std::mt19937 &rng, skeletonstore_t &skel, const model_t *model, double now)
{
    // Changes one group of fields per call and leaves the rest, so repeated calls pile up mixed
    // states. Value ranges are picked to cross the width limits of the wire.
    std::uniform_int_distribution<int> u(0, 99);
    std::uniform_real_distribution<float> f(-5000, 5000);
    const int field = u(rng) % 12;
    switch (field) {
    // About half of the components are arbitrary within 5000 units; the others are multiples of an
    // eighth up to 12.375, which low precision carries exactly.
    case 0: for (float &v : s.origin) v = u(rng) < 50 ? f(rng) : float(u(rng)) / 8; break;
    case 1: for (float &v : s.angles) v = f(rng) / 20; break;
    case 2: // a skeleton belongs to its model
        // One in five indices is 300 to 399 and needs two bytes; the rest fit one.
        s.modelindex = std::uint16_t(u(rng) < 20 ? 300 + u(rng) : u(rng));
        s.skeleton = {};
        break;
    case 3: s.frame = std::uint16_t(u(rng) * 7); break;
    // Three kinds of width come out of this: values from 0x12345 need the long form, while the
    // multiples of 9 up to 891 fall on both sides of 255.
    case 4: s.effects = u(rng) < 30 ? 0x12345u + std::uint32_t(u(rng)) : std::uint32_t(u(rng) * 9); break;
    // The animation flag is kept from the old state, because it has to agree with the skeleton or
    // frame groups set by the two animation cases.
    case 5: s.flags = std::uint8_t((u(rng) & (RENDER_STEP | RENDER_GLOWTRAIL | RENDER_LOWPRECISION | RENDER_COLORMAPPED)) |
                                   (s.flags & RENDER_COMPLEXANIMATION)); break;
    case 6: s.alpha = std::uint8_t(u(rng)); s.scale = std::uint8_t(u(rng)); s.skin = std::uint8_t(u(rng)); s.colormap = std::uint8_t(u(rng)); break;
    case 7: s.tagentity = std::uint16_t(u(rng) < 50 ? 0 : 1 + u(rng) % 40); s.tagindex = std::uint8_t(u(rng)); break;
    // Reaches 59400, above the signed 16-bit range, so a reader that treated light as signed would
    // be caught.
    case 8: for (auto &v : s.light) v = std::uint16_t(u(rng) * 600); s.lightstyle = std::uint8_t(u(rng)); s.lightpflags = std::uint8_t(u(rng)); break;
    case 9: s.glowsize = std::uint8_t(u(rng)); s.glowcolor = std::uint8_t(u(rng)); for (auto &v : s.colormod) v = std::uint8_t(u(rng)); for (auto &v : s.glowmod) v = std::uint8_t(u(rng)); s.traileffectnum = std::uint16_t(u(rng) * 500); break;
    case 10: // a skeleton of the stand-in model
        s.flags |= RENDER_COMPLEXANIMATION;
        s.modelindex = T_SKELMODEL;
        s.skeleton = {model, skel.Make(rng), T_BONES};
        break;
    default: // frame groups
        s.flags |= RENDER_COMPLEXANIMATION;
        s.skeleton = {};
        for (int i = 0; i < 4; i++) {
            const int k = u(rng) % 5;
            s.framegroupblend[i].frame = u(rng) % 3;
            // Group 0 has full weight and the others 0, 0.2, 0.4, 0.6 or 0.8. A zero may sit below
            // a used group, as in 1, 0, 0.4, 0, which still has to be sent as three groups.
            s.framegroupblend[i].lerp = i == 0 ? 1.0f : k ? k / 5.0f : 0.0f;
            // At most 49.5 seconds back, so the age in milliseconds stays under 65535 and no loops
            // need to come off.
            s.framegroupblend[i].start = now - u(rng) * 0.5;
        }
        break;
    }
}

// What the client must hold of a server state beyond the E_ fields.
// Fields unchanged since they went at low precision stay as sent then.
std::string E5Difference(const entity_state_t &s, const entity_state_t &c, const model_t *model, float origin_tol,
                         float angle_tol)
{
    // Returns the names of what differs, or "" when client and server agree, so a failed
    // expectation prints the cause.
    std::string d = EntityChannel_CarriedDifference(s, c, origin_tol, angle_tol);
    if (s.effects != c.effects) d += "effects; ";
    if (std::memcmp(s.colormod, c.colormod, 3) || std::memcmp(s.glowmod, c.glowmod, 3)) d += "colour mods; ";
    if (s.traileffectnum != c.traileffectnum) d += "trail; ";
    // Without this flag the animation is not sent, so whatever the client still holds there is not
    // a difference.
    if (!(s.flags & RENDER_COMPLEXANIMATION))
        return d;
    if (s.skeleton.model) {
        if (c.skeleton.model != model || !c.skeleton.relativetransforms) return d + "no skeleton; ";
        // The comparison is written as not-less-than, so a NaN on either side counts as a
        // difference; a plain greater-than would let it pass.
        for (int b = 0; b < T_BONES; b++)
            for (int i = 0; i < 4; i++)
                for (int j = 0; j < 4; j++)
                    if (!(std::fabs(s.skeleton.relativetransforms[b].m[i][j] - c.skeleton.relativetransforms[b].m[i][j]) < 0.02f))
                        return d + "bone " + std::to_string(b) + " differs; ";
        return d;
    }
    if (c.skeleton.model) return d + "a skeleton instead of frame groups; ";
    int type = 0;
    // Finds the highest group with weight, the number the wire uses as its type. Weights 1, 0,
    // 0.4, 0 give type 2, and groups 0 to 2 are then compared.
    for (int i = 3; i > 0 && !type; i--)
        if (s.framegroupblend[i].lerp > 0) type = i;
    for (int i = 0; i <= type; i++) {
        // Starts may differ by about a millisecond, as ages go in whole milliseconds. Weights
        // travel as bytes, so they get one and a half steps of 1/255, and a lone group's weight is
        // not compared because it was not sent.
        const framegroupblend_t &a = s.framegroupblend[i], &b = c.framegroupblend[i];
        if (a.frame != b.frame || std::fabs(a.start - b.start) > 0.0011 ||
            (type && std::fabs(a.lerp - b.lerp) > 1.5f / 255))
            return d + "frame group " + std::to_string(i) + " differs; ";
    }
    return d;
}

// ---- the writer against the test's decoder ----

TEST_F(EntityFrame5, WrittenFramesDecodeToTheServerStatesAndTestFramesReadIdentically)
{
    std::mt19937 rng(5);
    skeletonstore_t skel;
    for (protocolversion_t p : {PROTOCOL_VX5, PROTOCOL_VX6, PROTOCOL_VX7}) {
        SCOPED_TRACE(Protocol_NameForEnum(p));
        UseProtocol(p);
        entityframe5_database_t *d = NewDatabase();
        std::vector<entity_state_t> states;
        sv.time = 100;
        for (int n = 1; n <= 40; n++) {
            states.push_back(Active(n));
            for (int k = 0; k < 6; k++)
                RandomState(states.back(), rng, skel, model.get(), sv.time);
        }
        // The budget is large enough for all 40 entities in one frame. The same bytes then go to
        // the fixture's decoder and to the engine's reader, so an error shared by the engine's
        // writer and reader still shows.
        const std::vector<std::uint8_t> bytes = Write(d, states, 60000, true, 1, 77);
        const ef5_frame_t f = TestDecodeMessage(bytes, p);
        ASSERT_TRUE(f.ok);
        EXPECT_EQ(f.frame, 1);
        // VX5 and VX6 have no move sequence in the frame, so the 77 passed in must not turn up.
        EXPECT_EQ(f.movesequence, p == PROTOCOL_VX7 ? 77 : 0);
        ASSERT_EQ(f.entries.size(), states.size());
        ASSERT_EQ(Read(bytes, 100), "");
        for (std::size_t i = 0; i < states.size(); i++) {
            const ef5_entry_t &e = f.entries[i];
            const entity_state_t &s = states[i];
            SCOPED_TRACE(e.number);
            ASSERT_EQ(e.number, s.number);
            // The client knows none of these entities in the new database, so a partial update
            // would leave it without a base.
            EXPECT_TRUE(e.bits & W5_FULL);
            // Widths as the tables choose them.
            EXPECT_EQ((e.bits & W5_ANGLESS) != 0, (e.bits & W5_ANGLES) && !(s.flags & RENDER_LOWPRECISION));
            // 255 is the last index that fits a byte.
            EXPECT_EQ((e.bits & W5_MODELS) != 0, s.modelindex >= 256);
            EXPECT_EQ((e.bits & W5_EFFECTSL) != 0, s.effects > 0xffff);
            // For low precision the width is left open: a signed short in eighths ends near 4096,
            // while the scene's origins reach 5000.
            if (!(s.flags & RENDER_LOWPRECISION)) {
                EXPECT_TRUE(!(e.bits & W5_ORIGIN) || (e.bits & W5_ORIGINF));
            }
            // The active mark and the number are not fields of the entry's state, so they are
            // filled in before the comparison.
            entity_state_t decoded = e.s;
            decoded.active = 1;
            decoded.number = s.number;
            // Tolerances are half a step of the coarsest form: 1/8 gives 0.0625, and 360/256 =
            // 1.406 degrees gives about 0.703.
            EXPECT_EQ(EntityChannel_CarriedDifference(s, decoded, 0.0625f, 0.71f), "");
            EXPECT_EQ(decoded.effects, s.effects);
            EXPECT_EQ(decoded.traileffectnum, s.traileffectnum);
            const bool low = s.flags & RENDER_LOWPRECISION;
            // At full precision origins are floats and must match exactly, and angles have 65536
            // steps of 0.0055 degrees, half of which is just under 0.0028.
            EXPECT_EQ(E5Difference(s, cl.entities[s.number].state_current, model.get(), low ? 0.0625f : 0,
                                   low ? 0.71f : 0.0028f), "");
            if (s.skeleton.model) {
                ASSERT_EQ(e.anim.type, 4);
                EXPECT_EQ(e.anim.model, T_SKELMODEL);
                EXPECT_EQ(e.anim.poses.size(), std::size_t(T_BONES));
            }
        }
        // The test's frame through the engine: every field as encoded.
        wire_t w;
        // A hand-built frame: the command byte, frame number 9 and, for VX7 alone, the move
        // sequence before the first entry.
        w.Byte(57);
        w.Long(9);
        if (p == PROTOCOL_VX7) w.Long(1234);
        std::vector<ef5_entry_t> sent;
        // Numbers 100 to 119 keep clear of the 40 entities read above, so nothing checked below
        // can be left over from them.
        for (std::size_t i = 0; i < 20; i++) {
            entity_state_t s = Active(int(100 + i));
            RandomState(s, rng, skel, model.get(), 100);
            RandomState(s, rng, skel, model.get(), 100);
            // The mask below has no animation bit, and a state that claimed animation without
            // sending it would not describe the frame.
            s.flags &= std::uint8_t(~RENDER_COMPLEXANIMATION);
            // Nearly every field is sent whether or not it changed. Odd entries use the wide
            // origin and angles, even ones the narrow, while index, frame and effects widths
            // follow their values: 255 in a byte, 65535 in a short, more in a long.
            const std::uint32_t m = W5_FULL | W5_ORIGIN | W5_ANGLES | W5_MODEL | W5_FRAME | W5_SKIN | W5_EFFECTS | W5_FLAGS |
                                    W5_ALPHA | W5_SCALE | W5_COLORMAP | W5_ATTACH | W5_LIGHT | W5_GLOW | W5_COLORMOD |
                                    W5_GLOWMOD | W5_TRAIL | (i & 1 ? W5_ORIGINF | W5_ANGLESS : 0) |
                                    (s.modelindex >= 256 ? W5_MODELS : 0) | (s.frame >= 256 ? W5_FRAMES : 0) |
                                    (s.effects > 0xffff ? W5_EFFECTSL : s.effects > 255 ? W5_EFFECTSS : 0);
            TestEncodeEntry(w, s.number, s, m);
            ef5_entry_t e;
            e.number = s.number;
            // The expected value comes from decoding the same entry, so it already contains the
            // rounding of the wire and the engine can be held to it almost exactly.
            wire_t one;
            TestEncodeEntry(one, 0, s, m);
            // The entry decoder starts at the mask, so the two bytes of the entity number are
            // removed first.
            one.bytes.erase(one.bytes.begin(), one.bytes.begin() + 2);
            wirereader_t r{one.bytes};
            ASSERT_TRUE(EntityDecode_VX5Entry(r, e));
            sent.push_back(e);
        }
        // The remove bit with entity number 0 is the end marker of a frame.
        w.Short(0x8000);
        ASSERT_EQ(Read(w.bytes, 101), "");
        // Under VX5 and VX6 there is nothing to compare, so the expected number stands in for
        // itself.
        EXPECT_EQ(p == PROTOCOL_VX7 ? cls.server_move_sequence : 1234, 1234);
        for (const ef5_entry_t &e : sent) {
            entity_state_t want = e.s;
            want.active = 1;
            const entity_state_t &got = cl.entities[e.number].state_current;
            EXPECT_EQ(EntityChannel_CarriedDifference(want, got, 0, 0.001f), "") << e.number;
            EXPECT_EQ(got.effects, want.effects);
            EXPECT_EQ(got.traileffectnum, want.traileffectnum);
            // The state takes the time of the message that carried it.
            EXPECT_EQ(got.time, 101);
            EXPECT_TRUE(cl.entities[e.number].updated);
        }
        EntityFrame5_FreeDatabase(d);
    }
}

// ---- changed bits, widths and animation ----

TEST_F(EntityFrame5, FrameGroupAgesLoopUnder16BitsOrStayAtTheMost)
{
    // Ages are measured back from this time, so an age of 70 means a start of 930.
    sv.time = 1000;
    // Ages go as milliseconds in 16 bits. For 70 seconds, two loops off would leave 66000, still
    // above 65535; the third brings it to 64000, which shows the same pose. Without a loop length
    // nothing can be subtracted without changing the pose.
    const struct { int scene; double age; int sent; } cases[] = {
        {0, 70, 64000},                    // 2 s loops: three come off
        {0, 12.5, 12500},
        {1, 70, 65535},                    // no length: the most, never wrapped
        {5, 100, 65535},                   // no such scene
        {0, -3, 0},                        // starts in the future
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.age);
        entity_state_t s = Active(20);
        s.modelindex = T_SKELMODEL;
        s.flags = RENDER_COMPLEXANIMATION;
        s.framegroupblend[0] = {c.scene, 1.0f, 1000 - c.age};
        std::vector<std::uint8_t> bytes(256);
        msgbuffer_t msg = {};
        msg.data = bytes.data();
        msg.maxsize = 256;
        // Comparing with the defaults gives the bits of an entity new to the client, as the frame
        // writer would have them.
        EntityFrame5_WriteEntity(20, &s, EntityFrame5_ChangedBits(&entity_state_defaults, &s), &msg);
        bytes.resize(std::size_t(msg.cursize));
        wirereader_t r{bytes};
        ef5_entry_t e;
        // Steps over the entity number, which the entry decoder does not expect.
        r.UShort();
        ASSERT_TRUE(EntityDecode_VX5Entry(r, e));
        EXPECT_EQ(e.anim.type, 0);
        EXPECT_EQ(e.anim.ages[0], c.sent);
    }
    // 20 frames over 10 a second. A scene without speed, an index past the model's two scenes and
    // a missing model give 0, meaning that no loop can be taken off.
    EXPECT_DOUBLE_EQ(EntityFrame5_GroupDuration(model.get(), 0), 2.0);
    EXPECT_EQ(EntityFrame5_GroupDuration(model.get(), 1), 0);
    EXPECT_EQ(EntityFrame5_GroupDuration(model.get(), 2), 0);
    EXPECT_EQ(EntityFrame5_GroupDuration(nullptr, 0), 0);
}

TEST_F(EntityFrame5, ChangedBitsFollowTheFieldsAndASkeletonTooBigGoesAsFrameGroups)
{
    std::mt19937 rng(1);
    skeletonstore_t skel;
    entity_state_t a = Active(3), b = Active(3);
    EXPECT_EQ(EntityFrame5_ChangedBits(&a, &b), 0u);
    // A change of the active mark in either direction asks for the full state: coming into view
    // needs a fresh base, and leaving uses the same bit to queue a removal.
    EXPECT_EQ(EntityFrame5_ChangedBits(&entity_state_defaults, &b), E5_FULLSTATE);
    EXPECT_EQ(EntityFrame5_ChangedBits(&a, &entity_state_defaults), E5_FULLSTATE);
    // A NaN against 0 has to count as a change, like an ordinary difference in one component.
    b.origin[1] = std::nanf("");
    b.angles[2] = 1;
    b.light[3] = 9;
    b.glowmod[1] = 1;
    EXPECT_EQ(EntityFrame5_ChangedBits(&a, &b), E5_ORIGIN | E5_ANGLES | E5_LIGHT | E5_GLOWMOD);
    // Animation counts only with the flag, then by skeleton or frame groups.
    b = a;
    // The blend differs but neither state has the flag, so there is nothing to send.
    b.framegroupblend[2].lerp = 0.5f;
    EXPECT_EQ(EntityFrame5_ChangedBits(&a, &b), 0u);
    a.flags = b.flags = RENDER_COMPLEXANIMATION;
    EXPECT_EQ(EntityFrame5_ChangedBits(&a, &b), E5_COMPLEXANIMATION);
    // Makes the frame groups equal again, so that the next results can come from the skeletons
    // alone.
    a = b;
    a.skeleton = {model.get(), skel.Make(rng), T_BONES};
    b.skeleton = {model.get(), skel.Make(rng), T_BONES};
    EXPECT_EQ(EntityFrame5_ChangedBits(&a, &b), E5_COMPLEXANIMATION);
    // Both states now point at the same bones and nothing is left to send.
    b.skeleton.relativetransforms = a.skeleton.relativetransforms;
    EXPECT_EQ(EntityFrame5_ChangedBits(&a, &b), 0u);
    // 300 bones: no skeleton on either side; the frame groups decide and are sent.
    std::vector<mat4_t> bones(300);
    a.skeleton = {bigmodel.get(), bones.data(), 300};
    // The null bones make this side differ from the other if the skeletons were looked at; the
    // expected 0 shows that they are not.
    b.skeleton = {bigmodel.get(), nullptr, 300};
    a.modelindex = b.modelindex = 8;
    EXPECT_EQ(EntityFrame5_ChangedBits(&a, &b), 0u);
    std::vector<std::uint8_t> bytes(256);
    msgbuffer_t msg = {};
    msg.data = bytes.data();
    msg.maxsize = 256;
    EntityFrame5_WriteEntity(3, &a, E5_COMPLEXANIMATION, &msg);
    bytes.resize(std::size_t(msg.cursize));
    wirereader_t r{bytes};
    r.UShort();
    ef5_entry_t e;
    ASSERT_TRUE(EntityDecode_VX5Entry(r, e));
    // Group 2 still has the weight of 0.5 set earlier and is the highest in use, so the animation
    // goes out as type 2.
    EXPECT_EQ(e.anim.type, 2);
}

// ---- priorities under a small budget ----

TEST_F(EntityFrame5, ThePlayerLeadsNewAndLeavingEntitiesRiseAndWaitersClimbToBeSent)
{
    // Nothing is acknowledged in this test; it looks only at who gets into a small frame and who
    // has to wait.
    entityframe5_database_t *d = NewDatabase();
    std::vector<entity_state_t> states;
    for (int n = 1; n <= 200; n++) {
        states.push_back(Active(n));
        states.back().origin[0] = float(n) + 0.5f;
        // Makes entries large: number, float origin, long effects and model byte alone are 19
        // bytes, so at most 15 of the 200 fit into 300.
        states.back().effects = 0x10000;
        states.back().modelindex = std::uint16_t(n);
    }
    // Frame 1: everything is new, priority 4 at least; the player goes first.
    std::vector<std::uint8_t> bytes = Write(d, states, 300, true, 2);
    EXPECT_LE(bytes.size(), 300u);
    ef5_frame_t f = TestDecodeMessage(bytes, PROTOCOL_VX5);
    ASSERT_TRUE(f.ok);
    ASSERT_FALSE(f.entries.empty());
    // The view entity is 2, so coming first cannot be explained by the lowest number.
    EXPECT_EQ(f.entries[0].number, 2);
    for (int n = 1; n <= 200; n++) {
        // Bits that remain mark the entities that did not fit, and these must keep a priority to
        // be sent later.
        if (d->changed_bits[n]) {
            EXPECT_GE(d->priorities[n], 4) << n;
        }
    }
    // Every entity is sent within a bounded number of frames, the player every time it changes.
    std::vector<int> sentat(201, 0);
    for (const ef5_entry_t &e : f.entries) sentat[std::size_t(e.number)] = 1;
    int frame = 1;
    while (frame < 80 && std::count(sentat.begin() + 1, sentat.end(), 0) > 0) {
        frame++;
        // Entity 2 changes in each of these frames, so the player competes with the waiting
        // entities every time and still has to lead.
        states[1].origin[2] = float(frame);
        f = TestDecodeMessage(Write(d, states, 300, true, 2), PROTOCOL_VX5);
        ASSERT_TRUE(f.ok);
        ASSERT_FALSE(f.entries.empty());
        EXPECT_EQ(f.entries[0].number, 2) << frame;
        for (const ef5_entry_t &e : f.entries)
            if (!sentat[std::size_t(e.number)]) sentat[std::size_t(e.number)] = frame;
    }
    EXPECT_EQ(std::count(sentat.begin() + 1, sentat.end(), 0), 0) << "after " << frame << " frames";
    EXPECT_LT(frame, 80);
    // An entity leaving view is a remove at priority 8 or more.
    states.erase(states.begin() + 99);    // entity 100
    // One command byte, four for the frame number and two for the end marker make 7, so the
    // removal cannot leave the queue before the checks below look at it.
    Write(d, states, 7, true, 2);         // room for the header and the end marker only
    EXPECT_EQ(d->changed_bits[100], E5_FULLSTATE);
    EXPECT_GE(d->priorities[100], 8);
    // The stored state is inactive already, although the client has yet to hear of the removal.
    EXPECT_EQ(d->states[100].active, 0);
    // The numbers below the first listed leave too.
    states.erase(states.begin(), states.begin() + 3);
    // Entities 1 to 3 now lie before the start of the list, so a writer that began comparing at
    // the first listed number would miss them. Entity 2 is the view entity and gets no exception.
    Write(d, states, 7, true, 2);
    for (int n = 1; n <= 3; n++) {
        EXPECT_EQ(d->changed_bits[n], E5_FULLSTATE) << n;
        // One bit an entity, eight to a byte: entity 3 is bit 3 of byte 0.
        EXPECT_FALSE((d->visible[n >> 3] >> (n & 7)) & 1) << n;
    }
    EntityFrame5_FreeDatabase(d);
}

TEST_F(EntityFrame5, A1025thEntityOfOnePriorityWaitsForTheNextFrame)
{
    entityframe5_database_t *d = NewDatabase();
    std::vector<entity_state_t> states;
    for (int n = 10; n < 10 + 1100; n++)
        states.push_back(Active(n));
    // An untouched active entity costs three bytes, so 1024 of them take 3072 and the budget is
    // far from full. What stops the rest is the queue of a single priority, which holds 1024.
    Write(d, states, 65000, true, 1);
    EXPECT_EQ(d->priority_counts[7], 1024);   // new, beyond the players, near the viewer: 4 + 3 - 1 + 1
    int pending = 0;
    for (int n = 10; n < 1110; n++)
        pending += d->changed_bits[n] != 0;
    EXPECT_EQ(pending, 1100 - 1024);
    Write(d, states, 65000, true, 1);
    for (int n = 10; n < 1110; n++)
        EXPECT_EQ(d->changed_bits[n], 0u) << n;
    EntityFrame5_FreeDatabase(d);
}

TEST_F(EntityFrame5, SixtyFourLogsInUsePrintTheOverflowAndResendEverything)
{
    entityframe5_database_t *d = NewDatabase();
    std::vector<entity_state_t> states = {Active(5), Active(6)};
    // Every frame is forced and none acknowledged, so each one keeps a packet log until all 64 are
    // taken.
    for (int i = 0; i < 64; i++)
        Write(d, states);
    // Checked before the overflow, so that the full entries in the next frame can only come from
    // the reset.
    EXPECT_EQ(d->changed_bits[5], 0u);
    std::string printed = Capture_Printed([&] {
        // With no log free, the writer could not recover this frame if it were lost. It therefore
        // starts over with both entities in full, while the frame number simply goes on to 65.
        const ef5_frame_t f = TestDecodeMessage(Write(d, states), PROTOCOL_VX5);
        ASSERT_TRUE(f.ok);
        EXPECT_EQ(f.frame, 65);
        ASSERT_EQ(f.entries.size(), 2u);
        EXPECT_TRUE(f.entries[0].bits & W5_FULL);
    });
    EXPECT_EQ(printed, "EntityFrame5_WriteFrame: packetlog overflow for a client, resetting\n");
    int used = 0;
    for (const entity_packetlog5_t &log : d->packet_logs)
        used += log.packet_number != 0;
    // The old logs have been dropped, leaving the one for the frame just written.
    EXPECT_EQ(used, 1);
    EntityFrame5_FreeDatabase(d);
}

// The client's bones of entity n as the server's within the pose precision; "" when they agree.
std::string BonesDifference(int n, const mat4_t *server, int bones)
{
    const entity_skeleton_t &c = cl.entities[n].state_current.skeleton;
    // Comes before the bone loop, which would otherwise read through a null pointer or past the
    // client's bones.
    if (!c.relativetransforms || c.num_bones != bones)
        return "no skeleton of " + std::to_string(bones) + " bones";
    for (int b = 0; b < bones; b++)
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++)
                if (!(std::fabs(server[b].m[i][j] - c.relativetransforms[b].m[i][j]) < 0.02f))
                    return "bone " + std::to_string(b) + " differs";
    return "";
}

// The database keeps the bones it stored: a source moved in place is a
// change to send, and a source freed after a lost frame leaves the resend
// what was stored.
TEST_F(EntityFrame5, StoredBonesAreTheDatabasesOwnAndComparedByValue)
{
    entityframe5_database_t *d = NewDatabase();
    std::mt19937 rng(5);
    skeletonstore_t poses;
    entity_state_t s = Active(20);
    s.flags = RENDER_COMPLEXANIMATION;
    s.modelindex = T_SKELMODEL;
    // The caller's bones sit in a block of their own, so that the test can overwrite and free them
    // while the poses in the store stay for comparison.
    auto bones = std::make_unique<mat4_t[]>(T_BONES);
    std::copy_n(poses.Make(rng), T_BONES, bones.get());
    s.skeleton = {model.get(), bones.get(), T_BONES};
    ASSERT_EQ(Read(Write(d, {s}), 1), "");
    EXPECT_EQ(BonesDifference(20, bones.get(), T_BONES), "");

    // The pointer stays the same and only the matrices change, so comparing addresses would find
    // nothing to send.
    std::copy_n(poses.Make(rng), T_BONES, bones.get());
    ASSERT_EQ(Read(Write(d, {s}), 2), "");
    EXPECT_EQ(BonesDifference(20, bones.get(), T_BONES), "");

    const mat4_t *lost = poses.Make(rng);
    std::copy_n(lost, T_BONES, bones.get());
    // The frame is written but not given to Read, so the client still holds the pose of frame 2.
    Write(d, {s});                         // frame 3, lost with the only copy of its bones
    bones.reset();
    auto again = std::make_unique<mat4_t[]>(T_BONES);
    // The new block holds the same values as the freed one. The state thus equals the stored one,
    // and the bits checked below can come only from the loss report.
    std::copy_n(lost, T_BONES, again.get());
    s.skeleton.relativetransforms = again.get();
    EntityFrame5_LostFrame(d, 3);
    EXPECT_EQ(d->changed_bits[20] & E5_COMPLEXANIMATION, E5_COMPLEXANIMATION);
    ASSERT_EQ(Read(Write(d, {s}), 4), "");
    // The client has skipped the lost frame and must now hold its pose from the resend.
    EXPECT_EQ(BonesDifference(20, lost, T_BONES), "");
    EntityFrame5_FreeDatabase(d);
}

// ---- loss and acknowledgement ----

TEST_F(EntityFrame5, ALostFrameOwesOnlyWhatLaterFramesDidNotResend)
{
    entityframe5_database_t *d = NewDatabase();
    std::vector<entity_state_t> states = {Active(5)};
    states[0].origin[0] = 1;
    Write(d, states);                     // frame 1: full state
    EntityFrame5_AckFrame(d, 1);
    // Nothing changes in these frames; forcing them advances the frame numbers and fills logs with
    // no entity changes.
    for (int f = 2; f <= 9; f++) Write(d, states, 1400, true);
    states[0].origin[0] = 2;
    states[0].skin = 3;
    Write(d, states);                     // frame 10: origin and skin
    states[0].origin[0] = 3;
    Write(d, states);                     // frame 11: origin again
    EXPECT_EQ(d->latest_frame, 11);
    EntityFrame5_LostFrame(d, 10);
    // The origin was lost in frame 10 but went again in frame 11, so the skin alone is still owed.
    // Sending the origin again would be wasted, as the newer frame carries the later value.
    EXPECT_EQ(d->changed_bits[5], E5_SKIN);
    // Owed bits without a priority would not be picked for a frame.
    EXPECT_GE(d->priorities[5], 1);
    EntityFrame5_AckFrame(d, 11);
    // Acknowledging frame 11 also clears the empty logs of frames 2 to 9, which were not reported
    // one by one.
    for (const entity_packetlog5_t &log : d->packet_logs)
        EXPECT_EQ(log.packet_number, 0);
    EntityFrame5_FreeDatabase(d);
}

// An acknowledgement after a silence of two billion frames: the frames
// between are recovered in one pass over the packet logs, with what a
// report of each would give.
TEST_F(EntityFrame5, ALateAcknowledgementRecoversALongGapInOnePass)
{
    entityframe5_database_t *d = NewDatabase();
    EntityFrame5_ExpandEntities(d, MAX_EDICTS);
    // SV_AckFrame finds the database through the client, so it has to be attached for the call and
    // detached again before it is freed.
    client->entity_db5 = d;
    std::vector<entity_state_t> states = {Active(5), Active(6)};
    states[0].origin[0] = 1;
    states[1].origin[0] = 4;
    states[1].skin = 2;
    Write(d, states);                      // frame 1, lost
    // Moves the counter ahead, so the next write becomes frame 2,000,000,001. Reporting the gap
    // frame by frame would take two billion calls, while the logs hold just two entries.
    d->latest_frame = 2'000'000'000;
    states[1].origin[0] = 9;
    Write(d, states);                      // entity 6's origin again
    SV_AckFrame(client.get(), d->latest_frame);
    EXPECT_EQ(d->changed_bits[5], E5_FULLSTATE | E5_ORIGIN);
    // Entity 6 lost its origin and skin in frame 1, but the acknowledged frame carried the origin
    // again, so that bit is not owed.
    EXPECT_EQ(d->changed_bits[6], E5_FULLSTATE | E5_SKIN);
    EXPECT_GE(d->priorities[5], 4);
    for (const entity_packetlog5_t &log : d->packet_logs)
        EXPECT_EQ(log.packet_number, 0);
    EXPECT_EQ(client->acked_frame, 2'000'000'001);
    client->entity_db5 = nullptr;
    EntityFrame5_FreeDatabase(d);
}

TEST_F(EntityFrame5, StatsGoBeforeTheFrameInVX6AndVX7AndAFrameWithoutCauseIsNotWritten)
{
    for (protocolversion_t p : {PROTOCOL_VX5, PROTOCOL_VX6, PROTOCOL_VX7}) {
        SCOPED_TRACE(Protocol_NameForEnum(p));
        UseProtocol(p);
        EntityFrameCSZH_ResetClient(client.get());
        // The client is shared by the three protocols of this loop, so stats and their changed
        // bits are cleared before each.
        for (int &v : client->stats) v = 0;
        for (auto &w : client->stat_changed_bits) w = 0;
        entityframe5_database_t *d = NewDatabase();
        EXPECT_TRUE(Write(d, {}, 1400, false).empty());
        // A frame that is not written must not use up a number either, or the client would seem to
        // have missed one.
        EXPECT_EQ(d->latest_frame, 0);
        int stats[256] = {};
        // 300 is too large for a byte and needs the long form; 7 takes the short one, so both stat
        // commands appear in the message.
        stats[3] = 300;
        stats[200] = 7;
        Protocol_UpdateClientStats(stats);
        const std::vector<std::uint8_t> bytes = Write(d, {}, 1400, false);
        if (p == PROTOCOL_VX5) {
            // VX5 sends no stats with its frames, so a changed stat is no cause to write one.
            EXPECT_TRUE(bytes.empty());
            EntityFrame5_FreeDatabase(d);
            continue;
        }
        // Stat 3 goes as a long, 300 being 0x12c with its low byte first, then stat 200 as the
        // single byte 7, then the entity command with frame number 1. Only these 14 bytes are
        // compared, because what follows differs between VX6 and VX7.
        const std::vector<std::uint8_t> want = {3, 3, 0x2c, 1, 0, 0, 51, 200, 7, 57, 1, 0, 0, 0};
        ASSERT_GE(bytes.size(), want.size());
        EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 14), want);
        EXPECT_EQ(client->stat_changed_bits[0] | client->stat_changed_bits[6], 0u);
        // Lost: the stats are owed again.
        EntityFrame5_LostFrame(d, 1);
        EXPECT_EQ(client->stat_changed_bits[0], 1u << 3);
        // The bits lie in words of 32: stat 200 is 6 * 32 + 8, so word 6, bit 8.
        EXPECT_EQ(client->stat_changed_bits[6], 1u << 8);
        EntityFrame5_FreeDatabase(d);
    }
}

// ---- convergence ----

TEST_F(EntityFrame5, WriterAndReaderConvergeOverALossyChannel)
{
    const struct { protocolversion_t protocol; int maxsize; double loss; int delay; } cases[] = {
        {PROTOCOL_VX5, 1400, 0.3, 3},
        {PROTOCOL_VX6, 700, 0.4, 2},
        {PROTOCOL_VX7, 1400, 0.2, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(Protocol_NameForEnum(c.protocol));
        UseProtocol(c.protocol);
        EntityFrameCSZH_ResetClient(client.get());
        entityframe5_database_t *d = NewDatabase();
        int acked = 0;
        unsigned moves = 0;
        int serverstats[256] = {};
        std::mt19937 rng(unsigned(c.protocol) * 31);
        skeletonstore_t skel;
        // The write callback needs the channel's clock, but the channel is built from the
        // callback. The pointer closes that circle and must be set before the first frame runs.
        entitychannel_t *chp = nullptr;
        entitychannel_t ch({
            [&](msgbuffer_t *msg, int size, int n, const entity_state_t *const *s) {
                sv.time = chp->time;
                return EntityFrame5_WriteFrame(msg, size, d, n, s, 1, ++moves, true, nullptr, current_client);
            },
            [] {},
            [&](int n) {
                // As the client-message reader reports loss and acknowledges.
                for (int f = acked + 1; f < n && d->latest_frame >= f; f++)
                    EntityFrame5_LostFrame(d, f);
                EntityFrame5_AckFrame(d, n);
                acked = n;
            },
        }, 17u + unsigned(c.protocol), c.maxsize);
        chp = &ch;
        ch.parse = [] { cl.time = cl.mtime[0]; ParseMessage(); };
        ch.link = {.frame_loss = c.loss, .ack_loss = c.loss, .max_delay = c.delay};
        std::vector<entity_state_t> all;
        for (int n = 1; n <= 60; n++)
            all.push_back(Active(n));
        std::vector<bool> shown(61, true);
        auto scene = [&] {
            // Collects the visible entities in ascending number; the states are copies, so later
            // random changes do not touch a scene already taken.
            std::vector<entity_state_t> v;
            for (const entity_state_t &s : all)
                if (shown[s.number]) v.push_back(s);
            return v;
        };
        for (int frame = 0; frame < 300; frame++) {
            for (int k = 0; k < 8; k++) {
                entity_state_t &s = all[std::size_t(rng() % all.size())];
                // Entity 1 is the view entity and stays visible. Others may go and return, and
                // since hidden ones keep changing, a returning entity can differ from what the
                // client last saw.
                if (rng() % 4 == 0 && s.number != 1)
                    shown[s.number] = !shown[s.number];
                else
                    RandomState(s, rng, skel, model.get(), ch.time);
            }
            // Two times in three the value fits a byte, otherwise it is an arbitrary 32-bit one,
            // so both stat commands are used under loss.
            serverstats[rng() % 256] = int(rng() % 3 ? rng() % 256 : rng());
            Protocol_UpdateClientStats(serverstats);
            ASSERT_TRUE(ch.Frame(scene())) << ch.error;
        }
        // Guards the test itself: without real losses, convergence would prove nothing about
        // recovery.
        EXPECT_GT(ch.stats.frames_lost, 0);
        EXPECT_GT(ch.stats.packets_lost, 0);
        const std::vector<entity_state_t> last = scene();
        // Agreement can be demanded only once the scene stands still, as a change just made may
        // still be under way or lost.
        ASSERT_TRUE(ch.Quiet(last, 10)) << ch.error;
        EXPECT_EQ(EntityChannel_ClientDifference(last, [&](const entity_state_t &s, const entity_state_t &cs) {
            return E5Difference(s, cs, model.get(), 0.0625f, 0.71f);
        }), "");
        // Nothing may remain owed to the client: an entity that looks right but still has bits set
        // would be sent again without need.
        for (int n = 0; n < d->capacity; n++)
            EXPECT_EQ(d->changed_bits[n], 0u) << n;
        for (const entity_packetlog5_t &log : d->packet_logs)
            EXPECT_EQ(log.packet_number, 0);
        if (c.protocol != PROTOCOL_VX5) {
            for (int i = 0; i < 256; i++)
                EXPECT_EQ(cl.stats[i], serverstats[i]) << i;
            for (std::uint32_t w : client->stat_changed_bits)
                EXPECT_EQ(w, 0u);
        }
        if (c.protocol == PROTOCOL_VX7) {
            // The sequence goes up by one for each call of the writer, so the client must have
            // ended on the last frame written.
            EXPECT_EQ(cls.server_move_sequence, int(moves));
        }
        EntityFrame5_FreeDatabase(d);
    }
}

// ---- the reader under bad frames ----

// Frame 3: entity 20 in full with a skeleton of the stand-in model, entity 21
// with four frame groups, entity 22 removed.
std::vector<std::uint8_t> GoodFrame()
{
    wire_t w;
    w.Byte(57);
    w.Long(3);
    entity_state_t s = entity_state_defaults;
    s.origin[0] = 12.5f;
    s.modelindex = T_SKELMODEL;
    s.flags = RENDER_COMPLEXANIMATION;
    ef5_anim_t skel;
    skel.type = 4;
    skel.model = T_SKELMODEL;
    // The offset is 64 steps a unit, so bone b lies b units along the first axis. The last number
    // is the full scale of a rotation component with the other three at zero, which leaves the
    // bone unrotated.
    for (int b = 0; b < T_BONES; b++)
        skel.poses.push_back({std::int16_t(64 * b), 0, 0, 0, 0, 0, -32767});
    TestEncodeEntry(w, 20, s, W5_FULL | W5_ORIGIN | W5_ORIGINF | W5_MODEL | W5_FLAGS | W5_ANIM, skel);
    ef5_anim_t groups;
    groups.type = 3;
    // The values differ from group to group, so groups read in the wrong order would be noticed.
    for (int i = 0; i < 4; i++) { groups.frames[i] = i; groups.ages[i] = 100 * i; groups.weights[i] = 60; }
    TestEncodeEntry(w, 21, s, W5_FULL | W5_FLAGS | W5_ANIM, groups);
    // The top bit of the number marks a removal, and no mask follows it.
    w.Short(22 | 0x8000);
    w.Short(0x8000);
    return w.bytes;
}

TEST_F(EntityFrame5, TheReaderReadsEveryAnimationAndEndsTheGameOnlyWithItsMessages)
{
    ASSERT_EQ(Read(GoodFrame(), 1), "");
    const entity_state_t &a = cl.entities[20].state_current;
    EXPECT_EQ(a.skeleton.model, model.get());
    ASSERT_NE(a.skeleton.relativetransforms, nullptr);
    // Bone 2 was sent as 128 steps, which is 2 units.
    EXPECT_FLOAT_EQ(a.skeleton.relativetransforms[2].m[0][3], 2.0f);
    EXPECT_EQ(cl.entities[21].state_current.framegroupblend[3].frame, 3);
    // Group 2 was 200 ms old when the message arrived at time 1, so it started at 0.8.
    EXPECT_NEAR(cl.entities[21].state_current.framegroupblend[2].start, 1 - 0.2, 1e-9);
    EXPECT_FALSE(cl.entities[22].updated);

    const std::string bones = "E5_COMPLEXANIMATION: model has different number of bones than network packet describes\n";
    const std::string unknown = "E5_COMPLEXANIMATION: Parse error - unknown type ";
    // A type, a bone count and a model the client does not have.
    struct badcase_t { int type; int model; int bones; std::string error; };
    // The bad type and the wrong bone count end in an error. The unknown model does not: its bones
    // are read and dropped, so that the following entries are still found in the right place.
    const badcase_t cases[] = {
        {5, 0, 0, unknown + "5\n"},
        {4, T_SKELMODEL, 2, bones},
        {4, 99, 2, ""},                    // read through, no skeleton
    };
    for (const badcase_t &c : cases) {
        SCOPED_TRACE(c.type * 1000 + c.model);
        wire_t w;
        w.Byte(57);
        w.Long(4);
        ef5_anim_t anim;
        anim.type = c.type;
        anim.model = c.model;
        anim.poses.resize(std::size_t(c.bones));
        entity_state_t s = entity_state_defaults;
        s.flags = RENDER_COMPLEXANIMATION;
        TestEncodeEntry(w, 30, s, W5_FULL | W5_FLAGS | W5_ANIM, anim);
        w.Short(31);                       // another entry after it stays in step
        w.Byte(W5_FULL);
        w.Short(0x8000);
        EXPECT_EQ(Read(w.bytes, 2), c.error);
        if (c.error.empty()) {
            EXPECT_EQ(cl.entities[30].state_current.skeleton.model, nullptr);
            // Entity 31 arrives only if the reader consumed exactly the bones of entity 30.
            EXPECT_EQ(cl.entities[31].state_current.active, 1);
        }
    }
    // A missing type byte is an unknown type -1.
    wire_t w;
    w.Byte(57);
    w.Long(5);
    w.Short(40);
    // The low byte goes first, so this is the mask 0x02808080, with the three extension bits
    // needed to reach the fourth byte. The message ends right after it.
    for (int b : {0x80, 0x80, 0x80, 0x02})  // the mask of E5_COMPLEXANIMATION alone
        w.Byte(b);
    EXPECT_EQ(Read(w.bytes, 3), unknown + "-1\n");

    // Every cut and a seeded, bounded mutation loop: read, or one of the messages.
    const std::vector<std::uint8_t> good = GoodFrame();
    // Any other text fails the test. The two errors with varying numbers are matched by their
    // beginnings.
    auto allowed = [&](const std::string &e) {
        return e.empty() || e == "read past the end" || e == bones || e.rfind(unknown, 0) == 0 ||
               e.rfind("CL_ExpandEntities: num ", 0) == 0 || e.rfind("test parser: command", 0) == 0;
    };
    for (std::size_t cut = 0; cut < good.size(); cut++) {
        const std::string e = Read(std::vector<std::uint8_t>(good.begin(), good.begin() + std::ptrdiff_t(cut)), 4);
        EXPECT_TRUE(allowed(e)) << cut << ": " << e;
        // A good frame after each cut shows that the broken one left the client able to go on.
        ASSERT_EQ(Read(good, 5), "");
    }
    std::mt19937 rng(55);
    for (int i = 0; i < 3000; i++) {
        std::vector<std::uint8_t> bytes = good;
        for (int k = 0, n = 1 + int(rng() % 4); k < n; k++)
            bytes[1 + rng() % (bytes.size() - 1)] = std::uint8_t(rng());
        const std::string e = Read(bytes, 6);
        EXPECT_TRUE(allowed(e)) << e;
        // A mutated entity number may make the client grow its arrays, and the count must not run
        // ahead of the space.
        EXPECT_LE(cl.num_entities, cl.entity_capacity);
    }
    ASSERT_EQ(Read(good, 7), "");
    EXPECT_EQ(cl.entities[20].state_current.skeleton.model, model.get());
}

// A model reloaded in place with more bones: the client's slot is made
// anew for the count the frame carries, never written past.
TEST_F(EntityFrame5, TheSkeletonSlotFollowsABoneCountThatGrewInPlace)
{
    auto frame = [](int number, int bones) {
        wire_t w;
        w.Byte(57);
        w.Long(number);
        entity_state_t s = entity_state_defaults;
        s.modelindex = T_SKELMODEL;
        s.flags = RENDER_COMPLEXANIMATION;
        ef5_anim_t skel;
        skel.type = 4;
        skel.model = T_SKELMODEL;
        for (int b = 0; b < bones; b++)
            skel.poses.push_back({std::int16_t(64 * b), 0, 0, 0, 0, 0, -32767});
        TestEncodeEntry(w, 20, s, W5_FULL | W5_MODEL | W5_FLAGS | W5_ANIM, skel);
        w.Short(0x8000);
        return w.bytes;
    };
    ASSERT_EQ(Read(frame(1, T_BONES), 1), "");
    EXPECT_EQ(cl.entities[20].state_current.skeleton.num_bones, T_BONES);
    // The model stays at the same address, so a reader that compared only the model pointer would
    // keep the slot made for three bones and write six into it.
    model->num_bones = 6;
    const std::string error = Read(frame(2, 6), 2);
    // Put back before the ASSERT, which may leave the test at once.
    model->num_bones = T_BONES;
    ASSERT_EQ(error, "");
    const entity_skeleton_t &s = cl.entities[20].state_current.skeleton;
    ASSERT_EQ(s.num_bones, 6);
    // Bone 5 was sent as 320 steps, or 5 units; it is the last bone and lies beyond the old slot.
    EXPECT_FLOAT_EQ(s.relativetransforms[5].m[0][3], 5.0f);
}

} // namespace
