// The test decoder of server messages against hand-made bytes in each
// protocol's encodings, its refusal of cut and unknown messages, and the
// level's baselines as the server writes them into the sign-on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cvar.h"
#include "fixtures/server_fixture.h"
#include "fixtures/svc_decoder.h"
#include "fixtures/wire_codec.h"
#include "server/server.h"

namespace {

// Builds server messages byte by byte with wire_t, decodes them with SVC_Decode and compares the
// result as text, one line for each message. Lines puts any error in front of the messages, so a
// failed decode cannot equal a clean expectation. Coord and Angle hide the protocol's field widths
// from the tests. The section tests pass one svc_session_t through several decodes, because later
// frames can depend on earlier ones; the last test decodes the sign-on of a running server.
std::string Lines(const svc_decoded_t &d)
{
    std::string text = d.ok ? "" : "error: " + d.error + "\n";
    for (const std::string &m : d.messages)
        text += m + "\n";
    return text;
}

// The three coordinate encodings and the two angle encodings.
void Coord(wire_t &w, protocolversion_t p, float v)
{
    // The order of these range checks matters, since protocols outside both ranges fall through to
    // floats. A coordinate of 16 goes out as the short 128, as the short 16 or as a float. Callers
    // pass whole numbers, so the int conversion loses nothing.
    if (p >= PROTOCOL_TOLVAVX)
        w.Short(int(v * 8));
    else if (p >= PROTOCOL_VX4 && p <= PROTOCOL_VX2)
        w.Short(int(v));
    else
        w.Float(v);
}

void Angle(wire_t &w, protocolversion_t p, int bytevalue)
{
    // Both forms hold the same fraction of a turn: 64 of 256 is 90 degrees, and so is 64 << 8 =
    // 16384 of 65536.
    if (p >= PROTOCOL_VX4)
        w.Byte(bytevalue);
    else
        w.Short(bytevalue << 8);
}

TEST(SVCDecoder, ReadsEachProtocolsWidths)
{
    for (protocolversion_t p : svc_server_protocols) {
        SCOPED_TRACE(Protocol_NameForEnum(p));
        // From this protocol upward the model and sound indexes are shorts. The values 300 and 257
        // do not fit a byte, so a reader with the wrong width shifts everything after them.
        const bool bjp = p >= PROTOCOL_VANDRELBJP;
        wire_t w;
        w.Byte(svc_spawnstatic);
        if (bjp)
            w.Short(300);
        else
            w.Byte(44);
        w.Byte(2);
        w.Byte(0);
        w.Byte(1);
        // Origin and angles alternate axis by axis; they are not sent as two separate triples.
        for (int k = 0; k < 3; ++k) {
            Coord(w, p, float(k + 1) * 16);
            Angle(w, p, 64);
        }
        w.Byte(svc_temp_entity);
        w.Byte(5);
        w.Short(3);
        // The start point is positive and the end point negative, so a coordinate read without its
        // sign shows up in the text.
        for (float v : {1.f, 2.f, 3.f, -4.f, -5.f, -6.f})
            Coord(w, p, v);
        w.Byte(svc_setangle);
        for (int i = 0; i < 3; ++i)
            Angle(w, p, 128);
        w.Byte(svc_spawnstaticsound);
        for (float v : {8.f, 8.f, 8.f})
            Coord(w, p, v);
        if (bjp)
            w.Short(257);
        else
            w.Byte(9);
        w.Byte(255);
        w.Byte(64);
        const std::string model = bjp ? "300" : "44", sound = bjp ? "257" : "9";
        EXPECT_EQ(Lines(SVC_Decode(w.bytes, p)),
                  "svc_spawnstatic model " + model + " frame 2 colormap 0 skin 1 origin 16 32 48 angles 90 90 90\n"
                  "svc_temp_entity TE_LIGHTNING1 owner 3 start 1 2 3 end -4 -5 -6\n"
                  "svc_setangle pitch 180 yaw 180 roll 180\n"
                  "svc_spawnstaticsound origin 8 8 8 index " + sound + " volume 255 attenuation 64\n");
    }
}

TEST(SVCDecoder, ReadsStringListsAndTheSoundsForms)
{
    wire_t w;
    w.Byte(svc_serverinfo);
    w.Long(3504);
    w.Byte(8);
    w.Byte(1);
    // After the message text come two lists, each closed by an empty string. "maps/a.bsp" and the
    // first "" give models 1; the second "" closes an empty sound list.
    for (const char *s : {"Hall", "maps/a.bsp", "", ""})
        for (const char *c = s;; ++c) {
            // The zero is written before the loop ends, so "" still puts its one terminating byte
            // on the wire.
            w.Byte(*c);
            if (!*c)
                break;
        }
    w.Byte(svc_sound);
    // The mask is 1 + 2 + 8 + 32 = 43. With it the message carries, in order, volume, attenuation,
    // a short speed, a short entity number, a channel byte and the sound index.
    w.Byte(1 | 2 | 8 | 32);
    w.Byte(100);
    w.Byte(32);
    w.Short(2000);
    w.Short(9000);
    w.Byte(0xff);                          // channel -1
    w.Byte(7);
    for (int k = 0; k < 3; ++k)
        w.Float(0.5f);
    w.Byte(svc_sound2);                    // VX6: a late precache
    // The index is printed whole with its top bit, 32768 + 3 = 32771, and the line is named
    // svc_precache under VX6.
    w.Short(32768 + 3);
    w.Byte('a');
    w.Byte(0);
    EXPECT_EQ(Lines(SVC_Decode(w.bytes, PROTOCOL_VX6)),
              "svc_serverinfo protocol 3504 maxclients 8 gametype 1 message \"Hall\" model \"maps/a.bsp\" models 1"
              " sounds 0\n"
              "svc_sound mask 43 volume 100 attenuation 32 speed 2000 entity 9000 channel -1 index 7"
              " origin 0.5 0.5 0.5\n"
              "svc_precache index 32771 name \"a\"\n");
}

// A buffer decodes only when it ends where a message ends.
TEST(SVCDecoder, RefusesCutBuffersAndUnknownMessages)
{
    wire_t w;
    // Offsets just past each complete message: 1 after the nop, 5 after the print, 17 after the
    // particle and 30 after the temp entity.
    std::vector<std::size_t> ends;
    w.Byte(svc_nop);
    ends.push_back(w.bytes.size());
    w.Byte(svc_print);
    for (char c : std::string("hi"))
        w.Byte(c);
    w.Byte(0);
    ends.push_back(w.bytes.size());
    w.Byte(svc_particle);
    // Three two-byte coordinates and five single bytes under this protocol.
    for (int i = 0; i < 3 * 2 + 5; ++i)
        w.Byte(i);
    ends.push_back(w.bytes.size());
    w.Byte(svc_temp_entity);
    w.Byte(73);
    for (int i = 0; i < 3 * 2 + 5; ++i)
        w.Byte(i);
    ends.push_back(w.bytes.size());
    for (std::size_t n = 0; n <= w.bytes.size(); ++n) {
        SCOPED_TRACE(n);
        const std::vector<std::uint8_t> prefix(w.bytes.begin(), w.bytes.begin() + std::ptrdiff_t(n));
        // An empty prefix is accepted as a stream of no messages, so 0 is a boundary although it
        // is not in ends.
        const bool boundary = n == 0 || std::find(ends.begin(), ends.end(), n) != ends.end();
        EXPECT_EQ(SVC_Decode(prefix, PROTOCOL_TOLVA).ok, boundary);
    }
    // Each entry must fail by itself. 0x80 is a fast update that stops before its entity number,
    // and the last entry lacks the temp entity's type byte.
    const std::vector<std::vector<std::uint8_t>> refused = {
        {svc_bad}, {21}, {38}, {49}, {63}, {svc_entities}, {svc_cszhentities}, {svc_clientdata}, {0x80},
        {svc_temp_entity, 14}, {svc_temp_entity, 76}, {svc_temp_entity},
    };
    for (const auto &bytes : refused) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        EXPECT_FALSE(SVC_Decode(bytes, PROTOCOL_TOLVA).ok);
    }
}

// Entity sections, each with every cut: a classic fast update, a VX7 frame,
// a client-script frame through its program's payload reader, and VX4 frames
// whose widths come from the reference an earlier frame of the stream left.
TEST(SVCDecoder, ReadsEntitySectionsInAStream)
{
    wire_t fast;                           // entity 5, origin x 2: mask byte, number, coordinate
    fast.Byte(int(CU_SIGNAL | CU_ORIGIN1));
    fast.Byte(5);
    fast.Short(16);
    wire_t vx7;
    vx7.Byte(svc_entities);
    vx7.Long(4);
    vx7.Long(9);
    vx7.Short(1);
    vx7.Byte(int(W5_FULL | W5_ORIGIN));
    for (int i = 0; i < 3; ++i)
        vx7.Short(8 * i);
    // The high bit marks a removal, here of entity 2. The same bit with number 0 ends the list.
    vx7.Short(0x8000 | 2);
    vx7.Short(0x8000);
    wire_t cszh;
    cszh.Byte(svc_cszhentities);
    cszh.Short(7);
    cszh.Long(0x1234);                     // the program's payload
    cszh.Short(0x8000 | 8);
    // This section ends with a plain 0, unlike the VX7 frame, which ends with 0x8000.
    cszh.Short(0);
    svc_session_t withpayload;
    // The reader must consume exactly the payload's four bytes, because the decoder goes on from
    // where it stops.
    withpayload.cszh_payload = [](wirereader_t &r, int number) { return number == 7 && r.Long() == 0x1234; };
    const struct {
        protocolversion_t protocol;
        std::vector<std::uint8_t> bytes;
        svc_session_t *session;
        const char *lines;
    } cases[] = {
        {PROTOCOL_TOLVA, fast.bytes, nullptr, "fastupdate entity 5 mask 130\n"},
        {PROTOCOL_VX7, vx7.bytes, nullptr, "svc_entities frame 4 movesequence 9 update 1 remove 2\n"},
        {PROTOCOL_VX6, cszh.bytes, &withpayload, "svc_cszhentities update 7 remove 8\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lines);
        svc_session_t fresh;
        svc_session_t &session = c.session ? *c.session : fresh;
        EXPECT_EQ(Lines(SVC_Decode(c.bytes, c.protocol, session)), c.lines);
        // Starts at 1 because an empty buffer decodes without error.
        for (std::size_t n = 1; n < c.bytes.size(); ++n)
            EXPECT_FALSE(SVC_Decode({c.bytes.begin(), c.bytes.begin() + std::ptrdiff_t(n)}, c.protocol, session).ok) << n;
    }
    EXPECT_FALSE(SVC_Decode(cszh.bytes, PROTOCOL_VX6).ok);   // no reader: the payload's length is unknown

    // Frame 1 makes entity 3 low-precision; frame 2, against it, sends its
    // origin as a short, which only the reference says.
    wire_t first, second;
    for (wire_t *w : {&first, &second}) {
        const bool isfirst = w == &first;
        w->Byte(svc_entities);
        w->Long(isfirst ? -1 : 1);
        w->Long(isfirst ? 1 : 2);
        w->Short(1);
        w->Short(3);
        // WE_MORE1 announces a second mask byte, which holds the bits from 8 up; hence the shift
        // of WE_FLAGS. Frame 2 sends neither, so nothing in its own bytes tells the width of the
        // origin.
        w->Byte(int(WE_ORIGIN[0] | (isfirst ? WE_MORE1 : 0)));
        if (isfirst) {
            w->Byte(int(WE_FLAGS >> 8));
            w->Byte(WE_LOWPRECISION);
        }
        w->Short(100);
        w->Short(WE_END);
        w->Short(4);
    }
    svc_session_t stream;
    EXPECT_EQ(Lines(SVC_Decode(first.bytes, PROTOCOL_VX4, stream)),
              "svc_entities reference -1 frame 1 start 1 end 4 update 3\n");
    EXPECT_EQ(stream.last_frame, 1);
    EXPECT_EQ(Lines(SVC_Decode(second.bytes, PROTOCOL_VX4, stream)),
              "svc_entities reference 1 frame 2 start 1 end 4 update 3\n");
    EXPECT_EQ(stream.last_frame, 2);
    // The same bytes with no session behind them must fail, naming the missing reference, instead
    // of guessing a width.
    const svc_decoded_t alone = SVC_Decode(second.bytes, PROTOCOL_VX4);
    EXPECT_FALSE(alone.ok);
    EXPECT_NE(alone.error.find("reference frame 1 not held"), std::string::npos) << alone.error;
}

class SVCBaselines : public testing::Test {
protected:
    serverfixture_t server{{"room"}};
};

// The world's baseline (entity 0, the map as model 1) opens every classic
// protocol's sign-on; the other protocols need no baselines.
TEST_F(SVCBaselines, SignonDecodesInEveryServerProtocol)
{
    for (protocolversion_t p : svc_server_protocols) {
        const char *name = Protocol_NameForEnum(p);
        SCOPED_TRACE(name);
        server.Command(std::string("sv_protocolname ") + name);
        server.Command("map room");
        // Stops the test unless the level runs with the chosen protocol; its sign-on bytes can
        // only be judged under that one.
        ASSERT_TRUE(sv.active);
        ASSERT_EQ(sv.protocol, p);
        const svc_decoded_t d = SVC_Decode(SVC_Take(&sv.signon), p);
        EXPECT_TRUE(d.ok) << d.error;
        // Three named protocols and the range from PROTOCOL_VANDRELBJP up. A protocol added to
        // svc_server_protocols outside this condition is expected to have an empty sign-on.
        const bool classic = p == PROTOCOL_TOLVA || p == PROTOCOL_TOLVAVX || p == PROTOCOL_VANDRELMOVIE ||
                             p >= PROTOCOL_VANDRELBJP;
        if (!classic) {
            EXPECT_TRUE(d.messages.empty());
            continue;
        }
        ASSERT_FALSE(d.messages.empty());
        EXPECT_EQ(d.messages[0], "svc_spawnbaseline entity 0 model 1 frame 0 colormap 0 skin 0 origin 0 0 0"
                                 " angles 0 0 0");
        // rfind from position 0 can match only at the start, so this is a prefix test.
        for (const std::string &m : d.messages)
            EXPECT_EQ(m.rfind("svc_spawnbaseline", 0), 0u) << m;
    }
}

} // namespace
