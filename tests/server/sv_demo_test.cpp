// Per-client demos recorded by the server, read back by a reader of the demo
// format written here: the automatic demo of a short session at each level of
// sv_autodemo_perclient, names, reconnects, discardable demos, and files that
// cannot be opened or written.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/common.h"
#include "core/common_text.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/host.h"
#include "fixtures/client_slots.h"
#include "fixtures/console_capture.h"
#include "fixtures/loopback_udp.h"
#include "fixtures/server_fixture.h"
#include "fixtures/svc_decoder.h"
#include "net/netconn.h"
#include "net/protocol.h"
#include "server/server.h"
#include "server/sv_demo.h"
#include "server/sv_main.h"
#include "server/sv_user.h"
#include "vm/prvm_edict.h"

namespace {

namespace fsys = std::filesystem;

// One block of a demo in memory. The length has no field of its own because bytes.size() carries
// it.
struct demoblock_t {
    bool clienttoserver = false;
    float angles[3] = {};
    std::vector<std::uint8_t> bytes;

    // memcmp compares the angles bit for bit, so the test asks for exactly the floats that were
    // set: 0 and -0 count as different here. The array has no padding, so no stray bytes take
    // part.
    bool operator==(const demoblock_t &o) const
    {
        return clienttoserver == o.clienttoserver && !std::memcmp(angles, o.angles, sizeof(angles)) &&
               bytes == o.bytes;
    }
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// demoblock_t. Without it a failed comparison would not show the direction, angles and bytes in
// this form.
void PrintTo(const demoblock_t &b, std::ostream *os)
{
    *os << (b.clienttoserver ? "c2s " : "s2c ") << b.angles[0] << "," << b.angles[1] << "," << b.angles[2] << " "
        << testing::PrintToString(b.bytes);
}

// An empty error means the file parsed to its very end. When it is set, blocks still holds the
// blocks read before the bad spot.
struct demo_t {
    std::string track;                     // the first line, without its line feed
    std::vector<demoblock_t> blocks;
    std::string error;                     // where the file stopped making sense
};

// Reads four bytes, lowest first: 0a 00 00 80 gives 0x8000000a. The caller must know that at + 3
// is inside the vector, since nothing is checked here.
std::uint32_t U32(const std::vector<std::uint8_t> &b, std::size_t at)
{
    // The bytes promote to int before the shift. The top one is made unsigned first, because a
    // value of 0x80 or more shifted by 24 does not fit an int.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
}

// Parses the track line, then blocks made of a 16-byte header (a length word and three floats) and
// the payload. A file that does not open reads as empty and comes back with "no track line", so
// callers need no separate check that it exists.
demo_t ReadDemo(const fsys::path &path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> b{std::istreambuf_iterator<char>(in), {}};
    demo_t demo;
    std::size_t at = 0;
    while (at < b.size() && b[at] != '\n')
        demo.track += char(b[at++]);
    // The comparison uses the old position: equal to the size means no line feed was found, as
    // with an empty file (0 == 0). Otherwise the increment steps over the line feed to the first
    // header.
    if (at++ == b.size())
        demo.error = "no track line";
    while (demo.error.empty() && at < b.size()) {
        // The loop condition keeps at below the size, so this unsigned subtraction cannot wrap.
        if (b.size() - at < 16) {
            demo.error = "cut header at " + std::to_string(at);
            break;
        }
        demoblock_t block;
        // The top bit is the direction and the low 31 bits are the length: 0x8000000a is a client
        // block of 10 bytes.
        const std::uint32_t word = U32(b, at);
        block.clienttoserver = word >> 31;
        const std::size_t length = word & 0x7fffffffu;
        for (int i = 0; i < 3; i++)
            block.angles[i] = std::bit_cast<float>(U32(b, at + 4 + 4 * std::size_t(i)));
        at += 16;
        // Comparing with what is left, instead of adding length to at, keeps a huge length from a
        // damaged file out of the arithmetic. at is at most the size here, because the whole
        // header was present.
        if (b.size() - at < length) {
            demo.error = "cut block at " + std::to_string(at);
            break;
        }
        block.bytes.assign(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(at + length));
        at += length;
        demo.blocks.push_back(block);
    }
    return demo;
}

// Every test works on client slot 0 of one in-process server. A test calls Start first, since
// client() and the edict behind it are only usable with a level running and the slot connected.
class SVDemo : public testing::Test {
protected:
    serverfixture_t server;
    loopback_udp_t peer{true};
    // The destructor body runs before the members are destroyed, so current_client is put back
    // while the server fixture still exists.
    server_client_t *const saved_client = current_client;
    // The process id keeps test processes that run side by side from writing each other's demos.
    const std::string folder = "demos_" + std::to_string(getpid());

    ~SVDemo() override { current_client = saved_client; }

    // The settings go in before the client connects, because with autodemo at 1 or 2 the recording
    // is already running when this returns. With 0 nothing is recorded and the test begins its own
    // demo.
    void Start(int autodemo)
    {
        Cvar_SetValueQuick(&sv_autodemo_perclient, float(autodemo));
        Cvar_SetQuick(&sv_autodemo_perclient_nameformat, (folder + "/first").c_str());
        const std::string out = server.Level(Z1Map_PhysicsRoom(), "phys");
        ASSERT_TRUE(sv.active) << out;
        ClientSlots_Connect(0, peer);
        current_client = client();
    }

    server_client_t *client() { return svs.clients; }
    fsys::path Written(const std::string &name) const { return fsys::path(fs_writedir) / name; }

    // The name format setting supplies only the folder and the stamp; the server appends the rest.
    // With port 5000 and stamp "first" the file is first_phys_1_127-0-0-1-5000.dem inside the
    // folder.
    std::string AutoName(const std::string &stamp) const
    {
        return folder + "/" + stamp + "_phys_1_127-0-0-1-" + std::to_string(peer.port) + ".dem";
    }

    // The recorder takes a block's angles from this edict field at the moment it writes, so they
    // must be set before the write they belong to.
    void SetAngles(float pitch, float yaw, float roll)
    {
        prvm_cell_t *v = PRVM_EdictField(&prvm_prog_list[PRVM_SERVERPROG], client()->edict, PRVM_FIELD_v_angle);
        v[0].f = pitch, v[1].f = yaw, v[2].f = roll;
    }

    // The client-message reader parses the packet as if it had just arrived.
    void ReadClientPacket(const std::vector<std::uint8_t> &packet)
    {
        // This copies the buffer's pointer and counters, not the bytes it points to. Restoring it
        // brings back the sizes and read position, while the packet's bytes stay in the shared
        // storage.
        const msgbuffer_t saved = sv_netmessage;
        ASSERT_LE(packet.size(), std::size_t(sv_netmessage.maxsize));
        std::memcpy(sv_netmessage.data, packet.data(), packet.size());
        sv_netmessage.cursize = int(packet.size());
        sv_netmessage.readcount = 0;
        sv_netmessage.badread = 0;
        SV_ReadClientMessage();
        sv_netmessage = saved;
    }

    // Writes bytes as one block at the given view angles; the block a reader should find.
    demoblock_t Record(std::vector<std::uint8_t> bytes, bool clienttoserver, float pitch, float yaw, float roll)
    {
        SetAngles(pitch, yaw, roll);
        // The message borrows the vector's storage, so bytes must outlive the write. The expected
        // block is built afterwards from the same vector.
        msgbuffer_t message{.data = bytes.data(), .maxsize = int(bytes.size()), .cursize = int(bytes.size())};
        SV_WriteDemoBlock(client(), &message, clienttoserver);
        return {clienttoserver, {pitch, yaw, roll}, bytes};
    }
};

// The block that stopping a demo adds at its end: a single svc_disconnect byte from the server, at
// whatever angles the edict holds then.
demoblock_t Disconnect(float pitch, float yaw, float roll)
{
    return {false, {pitch, yaw, roll}, {std::uint8_t(svc_disconnect)}};
}

TEST_F(SVDemo, AnAutomaticDemoHoldsTheSessionAndEndsWithADisconnect)
{
    // Both levels run in one fixture, so each pass starts the level and connects again. Level 2
    // differs by also recording the packets the client sends.
    for (const int autodemo : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "sv_autodemo_perclient " << autodemo);
        Start(autodemo);
        ASSERT_NE(client()->demo_file, nullptr);
        std::vector<demoblock_t> expected;
        // What the send path and the client-message reader hand the recorder.
        expected.push_back(Record(SVC_Take(&client()->connection->message), false, 0, 0, 0));
        for (int frame = 1; frame <= 3; frame++) {
            const float f = float(frame);
            expected.push_back(Record({std::uint8_t(svc_time), 0, 0, 0, std::uint8_t(frame)}, false, f, 2 * f, -f));
            // Parentheses choose the count-and-value constructor, giving 11, 12 and 13 bytes. The
            // differing lengths make a lost or swapped packet visible.
            const std::vector<std::uint8_t> packet(std::size_t(10 + frame), std::uint8_t(clc_nop));
            // These angles differ from those of the server block just recorded, which shows that a
            // client block takes the angles current when the packet is read.
            SetAngles(f, 90, 0.5f);
            ReadClientPacket(packet);
            if (autodemo >= 2)
                expected.push_back({true, {f, 90, 0.5f}, packet});
        }
        Str_SNPrintf(client()->name, sizeof(client()->name), "viewer");
        SetAngles(3, 90, 0.5f);
        SV_WriteDemoNetname(client());
        // The final '\0' is added as a character because the literal's own terminator is not
        // copied into the string, and the stufftext message needs it to end.
        const std::string comment =
            char(svc_stufftext) + std::string("\n// this demo contains the point of view of: viewer\n") + '\0';
        expected.push_back({false, {3, 90, 0.5f}, std::vector<std::uint8_t>(comment.begin(), comment.end())});
        expected.push_back(Disconnect(3, 90, 0.5f));

        // Built before the drop, so the expected text does not depend on what the drop leaves in
        // the slot.
        const std::string stopped = "Stopped recording demo for # 1 (" + std::string(client()->netaddress) + ")\n";
        const std::string dropped = Capture_Printed([] { Host_DropClient(false); });
        EXPECT_NE(dropped.find(stopped), std::string::npos)
            << dropped;
        EXPECT_EQ(client()->demo_file, nullptr);
        const demo_t demo = ReadDemo(Written(AutoName("first")));
        EXPECT_EQ(demo.error, "");
        EXPECT_EQ(demo.track, "-1");
        // The first messages hold the server info; a client program would be embedded before it.
        ASSERT_GE(demo.blocks.size(), expected.size());
        // Only the end of the file is compared, 6 blocks at level 1 and 9 at level 2, since the
        // number of blocks before it is not fixed. The check above keeps the iterator from moving
        // before the beginning.
        const std::vector<demoblock_t> tail(demo.blocks.end() - std::ptrdiff_t(expected.size()), demo.blocks.end());
        EXPECT_EQ(tail, expected);
        // Counts over the whole demo, so a client block ahead of the compared tail would be
        // noticed too.
        std::size_t clienttoserver = 0;
        for (const demoblock_t &b : demo.blocks)
            clienttoserver += b.clienttoserver;
        EXPECT_EQ(clienttoserver, autodemo >= 2 ? 3u : 0u);
        // The next pass uses the same file name, so the folder goes first.
        fsys::remove_all(Written(folder));
    }
}

TEST_F(SVDemo, NamesGetTheDemoExtensionOnlyWhenTheyHaveNone)
{
    Start(0);
    // The third case has a dot in the folder only, which must not count as an extension of the
    // file.
    const struct { std::string given, file; } cases[] = {
        {folder + "/plain", folder + "/plain.dem"},
        {folder + "/kept.mvd", folder + "/kept.mvd"},
        {folder + "/dotted.dir/plain", folder + "/dotted.dir/plain.dem"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.given);
        const std::string said = Capture_Printed([&] { SV_BeginDemoRecording(client(), c.given.c_str(), -1); });
        EXPECT_NE(said.find("Recording demo for # 1 (" + std::string(client()->netaddress) + ") to " + c.file +
                            "\n"),
                  std::string::npos)
            << said;
        SV_StopDemoRecording(client());
        const demo_t demo = ReadDemo(Written(c.file));
        EXPECT_EQ(demo.track, "-1");
        ASSERT_EQ(demo.blocks.size(), 1u);
        EXPECT_EQ(demo.blocks[0].bytes, std::vector<std::uint8_t>{svc_disconnect});
    }
}

TEST_F(SVDemo, BlocksCarryTheirLengthAndDirectionAndEmptyMessagesNone)
{
    Start(0);
    const std::string name = folder + "/blocks.dem";
    // Track 7 makes the first line two bytes, so the first block's length word starts at offset 2.
    SV_BeginDemoRecording(client(), name.c_str(), 7);
    const std::string again = Capture_Printed([&] { SV_BeginDemoRecording(client(), "other", -1); });
    EXPECT_EQ(again, "") << "a client already recording keeps its demo";
    const demoblock_t tenbytes = Record(std::vector<std::uint8_t>(10, 0xab), true, 1, 2, 3);
    // An empty message adds no block, yet its angles stay in the edict and turn up in the closing
    // block as 4, 5, 6.
    Record({}, false, 4, 5, 6);
    SV_StopDemoRecording(client());
    std::ifstream in(Written(name), std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    ASSERT_GE(bytes.size(), 6u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 2), "7\n");
    // The direction bit together with the length 10, checked on the raw bytes so that the test
    // does not rest on ReadDemo alone.
    EXPECT_EQ(U32(bytes, 2), 0x8000000au);
    const demo_t demo = ReadDemo(Written(name));
    EXPECT_EQ(demo.error, "");
    EXPECT_EQ(demo.blocks, (std::vector<demoblock_t>{tenbytes, Disconnect(4, 5, 6)}));
}

TEST_F(SVDemo, ANewServerInfoEndsTheDemoAndStartsAnother)
{
    Start(1);
    ASSERT_NE(client()->demo_file, nullptr);
    // Changed while the first demo is running: that one keeps its file, and the next opens under
    // the new name, so the two can be read apart.
    Cvar_SetQuick(&sv_autodemo_perclient_nameformat, (folder + "/second").c_str());
    SV_SendServerinfo(client());
    ASSERT_NE(client()->demo_file, nullptr);
    const demo_t first = ReadDemo(Written(AutoName("first")));
    ASSERT_FALSE(first.blocks.empty());
    EXPECT_EQ(first.blocks.back().bytes, std::vector<std::uint8_t>{svc_disconnect});
    // Stopping adds a disconnect block and closes the file before it is read back.
    SV_StopDemoRecording(client());
    const demo_t second = ReadDemo(Written(AutoName("second")));
    EXPECT_EQ(second.track, "-1");
    EXPECT_FALSE(second.blocks.empty());
}

TEST_F(SVDemo, TheScriptDecidesOverADemoOnlyWhenDiscardableDemosAreOn)
{
    Start(0);
    const struct { int cvar; float field; bool kept; const char *said; } cases[] = {
        {0, 0, true, "Stopped recording demo for # 1"},
        {0, 1, true, "Stopped recording demo for # 1"},
        {1, 0, true, "Stopped recording demo for # 1"},
        {1, 1, false, "Stopped recording discardable demo for # 1"},
    };
    const std::string name = folder + "/discard.dem";
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "cvar " << c.cvar << " discardabledemo " << c.field);
        Cvar_SetValueQuick(&sv_autodemo_perclient_discardable, float(c.cvar));
        prvm_cell_t *field =
            PRVM_EdictField(&prvm_prog_list[PRVM_SERVERPROG], client()->edict, PRVM_FIELD_discardabledemo);
        // A leftover nonzero value shows that beginning a demo resets the field.
        field->f = 5;
        SV_BeginDemoRecording(client(), name.c_str(), -1);
        EXPECT_EQ(field->f, 0) << "a new demo starts worth keeping";
        // Set after the recording has begun, because beginning clears it. Its value counts when
        // the demo is stopped.
        field->f = c.field;
        const std::string said = Capture_Printed([&] { SV_StopDemoRecording(client()); });
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(fsys::exists(Written(name)), c.kept);
        // Clears the name for the next case. Removing a file that was already discarded is not an
        // error.
        fsys::remove(Written(name));
    }
}

TEST_F(SVDemo, FilesThatCannotBeOpenedOrWrittenLeaveNoRecording)
{
    Start(0);
    fsys::create_directories(Written(folder));
    // The temporary stream closes at the end of the statement, leaving an ordinary file where the
    // next path wants a folder, so the open must fail.
    std::ofstream(Written(folder + "/file")) << "a file, not a folder";
    const std::string blocked = folder + "/file/demo.dem";
    std::string said = Capture_Printed([&] { SV_BeginDemoRecording(client(), blocked.c_str(), -1); });
    EXPECT_NE(said.find("ERROR: couldn't open.\n"), std::string::npos) << said;
    EXPECT_EQ(client()->demo_file, nullptr);

    // A full disk: the recording stops at the first write that does not go out.
    const std::string full = folder + "/full.dem";
    // On Linux /dev/full opens normally and fails each write for lack of space.
    fsys::create_symlink("/dev/full", Written(full));
    // One capture spans all three calls, so the test does not depend on which write reports the
    // failure. The later calls must cope with a recording that has already ended.
    said = Capture_Printed([&] {
        SV_BeginDemoRecording(client(), full.c_str(), -1);
        Record({svc_nop}, false, 0, 0, 0);
        SV_StopDemoRecording(client());
    });
    EXPECT_NE(said.find("ERROR: could not write the demo for # 1 (" + std::string(client()->netaddress) +
                        "), recording stopped.\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("Stopped recording"), std::string::npos) << said;
    EXPECT_EQ(client()->demo_file, nullptr);
}

}  // namespace
