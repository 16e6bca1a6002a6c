// Client messages as the server reads them, in process: moves of each
// protocol, the move queue and its loss ring, the prediction rules, string
// commands and what a client may not run, frame and download
// acknowledgements, and hostile packets cut and mutated beside a second client.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "client/cl_main.h"
#include "core/cmd.h"
#include "core/common.h"
#include "core/common_text.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/host_cmd.h"
#include "fixtures/client_slots.h"
#include "fixtures/loopback_udp.h"
#include "fixtures/server_fixture.h"
#include "fixtures/svc_decoder.h"
#include "fixtures/wire_codec.h"
#include "net/entityframe.h"
#include "net/netconn.h"
#include "net/netsock.h"
#include "server/server.h"
#include "server/sv_main.h"
#include "server/sv_phys.h"
#include "server/sv_user.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"

namespace {

// Feeds hand-built client packets to SV_ReadClientMessage and checks what they leave behind in the
// client slots, the entity fields, the console text and the messages waiting for each peer. A test
// calls Start first, which loads a level with two slots, fills both and makes the first slot
// current_client. Feed then places the bytes in sv_netmessage and runs the parser, and the other
// Feed helpers encode a move or a string and go through it. The parser takes its input from the
// globals current_client and sv_netmessage, so the fixture saves and restores both. Several tests
// also write slot fields directly to set up the state a packet should meet.
prvm_prog_t *Prog()
{
    return &prvm_prog_list[PRVM_SERVERPROG];
}

// Points at the first float of the field, so callers index 0 to 2 and write through it; the field
// must be a vector for the higher indices to belong to it.
float *Vec(prvm_edict_t *ent, prvm_knownfield_t field)
{
    return &PRVM_EdictField(Prog(), ent, field)->f;
}

// Returns a reference so that a test can assign the field as well as read it.
float &Float(prvm_edict_t *ent, prvm_knownfield_t field)
{
    return PRVM_EdictField(Prog(), ent, field)->f;
}

class SVUser : public testing::Test {
protected:
    serverfixture_t server;
    loopback_udp_t peers[2] = {loopback_udp_t{true}, loopback_udp_t{true}};
    // Declared after server, so both values are taken once server has been built, and the
    // destructor body puts them back before server is torn down.
    server_client_t *const saved_client = current_client;
    const msgbuffer_t saved_message = sv_netmessage;

    ~SVUser() override
    {
        current_client = saved_client;
        sv_netmessage = saved_message;
    }

    // The player limit and protocol are set before the level is loaded, and the assertions confirm
    // that both the level and the protocol took effect. A failed ASSERT here leaves Start but not
    // the test that called it. The frame time of 0.1 is fixed because the expected move times and
    // step counts are worked out from it.
    void Start(protocolversion_t protocol)
    {
        server.Command("maxplayers 2");
        server.Command(std::string("sv_protocolname ") + Protocol_NameForEnum(protocol));
        const std::string out = server.Level(Z1Map_PhysicsRoom(), "phys");
        ASSERT_TRUE(sv.active) << out;
        ASSERT_EQ(sv.protocol, protocol);
        sv.frametime = 0.1;
        Connect(0);
        Connect(1);
        current_client = svs.clients;
    }

    // Also used in the middle of a test to fill a slot again after its client was dropped.
    void Connect(int n) { ClientSlots_Connect(n, peers[n]); }

    // Parses bytes as a packet of current_client; what the console printed.
    std::string Feed(const std::vector<std::uint8_t> &bytes)
    {
        EXPECT_LE(bytes.size(), std::size_t(sv_netmessage.maxsize));
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!bytes.empty())
            std::memcpy(sv_netmessage.data, bytes.data(), bytes.size());
        // The size, read position and error flag all belong to the previous packet. A badread left
        // set by a cut packet would otherwise still be there when the next one is parsed.
        sv_netmessage.cursize = int(bytes.size());
        sv_netmessage.readcount = 0;
        sv_netmessage.badread = 0;
        testing::internal::CaptureStdout();
        SV_ReadClientMessage();
        return testing::internal::GetCapturedStdout();
    }

    // Encodes for sv.protocol, so the level must already be running; the same testmove_t gives
    // different bytes under different protocols.
    std::string FeedMove(const testmove_t &m)
    {
        wire_t w;
        ClientSlots_WriteMove(w, sv.protocol, m);
        return Feed(w.bytes);
    }

    std::string FeedString(const std::string &text)
    {
        wire_t w;
        ClientSlots_WriteString(w, text);
        return Feed(w.bytes);
    }

    std::vector<std::string> Printed(int n) { return ClientSlots_Printed(n); }
};

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t Count(const std::string &text, const std::string &what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST_F(SVUser, MovesOfEachProtocolReachTheEntity)
{
    const protocolversion_t protocols[] = {PROTOCOL_VX7, PROTOCOL_VX6, PROTOCOL_VX4, PROTOCOL_VX3, PROTOCOL_TOLVA};
    for (protocolversion_t p : protocols) {
        SCOPED_TRACE(Protocol_NameForEnum(p));
        Start(p);
        // A fatal assertion inside Start returns from Start alone, so the test has to stop itself
        // before using a level that did not load.
        if (testing::Test::HasFatalFailure())
            return;
        Cvar_SetValueQuick(&sv_clmovement_enable, 0);   // the move stands until the physics frame
        testmove_t m;
        m.sequence = 5;
        m.time = float(sv.time);
        m.angles[0] = 45;
        m.angles[1] = 90;
        m.forward = 200;
        m.side = -100;
        m.up = 50;
        // Bits 1 and 2 are expected in button0 and button2, with button3 left clear. The two high
        // bits show up as buttonuse and button16, and they are sent just for protocols whose moves
        // carry a cursor, since the others have no room for them.
        m.buttons = 1 | 2 | (ClientSlots_MoveHasCursor(p) ? 1u << 8 | 1u << 18 : 0);   // a byte holds the first eight
        m.impulse = 7;
        // The largest signed 16-bit value, expected as exactly 1 in cursor_screen, so the full
        // range of the integer maps to the edge of the screen.
        m.cursor_x = 32767;
        m.cursor_entity = 1;
        FeedMove(m);
        ASSERT_TRUE(svs.clients[0].active);
        // A reference into the slot, read before SV_CopyMoveToEntity runs: the copy sets the
        // impulse back to 0, so checking for 7 after it would fail.
        const move_command_t &cm = svs.clients[0].current_move;
        EXPECT_EQ(cm.sequence, ClientSlots_MoveHasSequence(p) ? 5u : 0u);
        EXPECT_FLOAT_EQ(cm.viewangles[0], 45);
        EXPECT_FLOAT_EQ(cm.viewangles[1], 90);
        EXPECT_EQ(cm.forwardmove, 200);
        EXPECT_EQ(cm.sidemove, -100);
        EXPECT_EQ(cm.upmove, 50);
        EXPECT_EQ(cm.impulse, 7);
        EXPECT_EQ(cm.cursor_entitynumber, ClientSlots_MoveHasCursor(p) ? 1 : 0);
        // Called by hand because no physics frame runs here; it moves the parsed command into the
        // fields that the checks below read.
        SV_CopyMoveToEntity();
        prvm_edict_t *ent = svs.clients[0].edict;
        EXPECT_EQ(Float(ent, PRVM_FIELD_button0), 1);
        EXPECT_EQ(Float(ent, PRVM_FIELD_button2), 1);
        EXPECT_EQ(Float(ent, PRVM_FIELD_button3), 0);
        EXPECT_EQ(Float(ent, PRVM_FIELD_buttonuse), ClientSlots_MoveHasCursor(p) ? 1 : 0);
        EXPECT_EQ(Float(ent, PRVM_FIELD_button16), ClientSlots_MoveHasCursor(p) ? 1 : 0);
        EXPECT_EQ(Float(ent, PRVM_FIELD_impulse), 7);
        EXPECT_FLOAT_EQ(Vec(ent, PRVM_FIELD_v_angle)[1], 90);
        EXPECT_EQ(Vec(ent, PRVM_FIELD_movement)[0], 200);
        EXPECT_EQ(Vec(ent, PRVM_FIELD_movement)[1], -100);
        EXPECT_FLOAT_EQ(Vec(ent, PRVM_FIELD_cursor_screen)[0], ClientSlots_MoveHasCursor(p) ? 1 : 0);
        EXPECT_FLOAT_EQ(Vec(ent, PRVM_FIELD_cursor_trace_endpos)[2], ClientSlots_MoveHasCursor(p) ? 6 : 0);
        EXPECT_EQ(svs.clients[0].current_move.impulse, 0);   // an impulse acts once
        // The variable outlives the level, so its default is put back before the next protocol is
        // tried.
        Cvar_SetQuick(&sv_clmovement_enable, sv_clmovement_enable.defstring);
        server.Command("map phys");        // a fresh level for the next protocol
    }
}

TEST_F(SVUser, QueueKeepsTheFirst128MovesAndLimitsFutureTimes)
{
    Start(PROTOCOL_VX6);
    wire_t w;
    // All 130 moves go into one packet and each carries its own number as forward speed. The value
    // left in current_move therefore tells which was taken last: 128 means that 129 and 130 were
    // discarded, not the oldest two.
    for (int i = 1; i <= 130; i++) {
        testmove_t m;
        m.time = float(sv.time);
        m.forward = i;
        ClientSlots_WriteMove(w, sv.protocol, m);
    }
    FeedMove({});                          // a first move so the next ones are compared with one
    Feed(w.bytes);
    EXPECT_EQ(svs.clients[0].current_move.forwardmove, 128);

    testmove_t future;
    future.time = float(sv.time) + 100;
    FeedMove(future);
    // The time is limited to one frame, 0.1 s, past the server's clock, while clienttime keeps the
    // full 100 s lead that the client sent.
    EXPECT_DOUBLE_EQ(svs.clients[0].current_move.time, double(float(sv.time)) + sv.frametime);
    EXPECT_FLOAT_EQ(float(svs.clients[0].current_move.clienttime), future.time);
}

TEST_F(SVUser, UnappliedMovesPassTheirButtonsAndImpulseOn)
{
    Start(PROTOCOL_VX6);
    testmove_t first;
    first.time = float(sv.time);
    first.buttons = 4;
    first.impulse = 9;
    FeedMove(first);
    // Buttons of an unapplied move are merged by OR, so 4 and 1 give 5. The impulse 9 survives
    // because the second move brings 0 and has none of its own to replace it.
    testmove_t second = first;
    second.buttons = 1;
    second.impulse = 0;
    FeedMove(second);                      // the first was never applied
    EXPECT_EQ(svs.clients[0].current_move.buttons, 5u);
    EXPECT_EQ(svs.clients[0].current_move.impulse, 9);
    // Applying the move ends the carrying over, so the third move stands alone with buttons 2 and
    // impulse 0.
    SV_CopyMoveToEntity();
    testmove_t third = first;
    third.buttons = 2;
    third.impulse = 0;
    FeedMove(third);
    EXPECT_EQ(svs.clients[0].current_move.buttons, 2u);
    EXPECT_EQ(svs.clients[0].current_move.impulse, 0);
}

TEST_F(SVUser, MoveReceiptsMarkSkippedSequencesLost)
{
    Start(PROTOCOL_VX7);
    Cvar_SetValueQuick(&sv_clmovement_enable, 0);
    server_client_t *c = svs.clients;
    // The last 2 arrives after 5: it raises the count for its own sequence but leaves the highest
    // sequence at 5.
    for (std::uint32_t s : {1u, 2u, 5u, 2u}) {
        testmove_t m;
        m.sequence = s;
        m.time = float(sv.time);
        FeedMove(m);
    }
    EXPECT_EQ(c->highest_move_sequence, 5u);
    // A positive entry counts arrivals, -1 marks a sequence that was skipped and 0 one not reached
    // yet. Sequence 2 came twice, 3 and 4 were passed over by the jump to 5, and 6 is still ahead.
    const int expected[] = {0, 1, 2, -1, -1, 1, 0};
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(c->move_receipts[i], expected[i]) << "sequence " << i;
    testmove_t far;
    // The ring has 256 places, so sequence 305 lands in place 49. The gap of 300 covers the whole
    // ring, which is why place 1, holding a 1 until now, turns to -1.
    far.sequence = 5 + 300;
    FeedMove(far);
    EXPECT_EQ(c->move_receipts[(5 + 300) % 256], 1);
    EXPECT_EQ(c->move_receipts[1], -1);    // more than a ring of gap: all lost
    FeedMove({});                          // sequence 0 starts over
    EXPECT_EQ(c->highest_move_sequence, 0u);
    EXPECT_EQ(c->move_receipts[1], 0);
    Cvar_SetQuick(&sv_clmovement_enable, sv_clmovement_enable.defstring);
}

// Prediction stays enabled here, so a move runs player physics as soon as it is read. The program
// prints a line in PlayerPreThink, and counting those lines gives the number of steps.
TEST_F(SVUser, PredictedMovesRunInStepsOfTheirOwnTime)
{
    Start(PROTOCOL_VX7);
    server_client_t *c = svs.clients;
    // The step length is the difference between the move's time and that of the previous move, so
    // setting the stored time back chooses it. The executed sequence is set to 1 so that move 2
    // counts as the next one.
    c->current_move.time = sv.time - 0.2;
    c->executed_move_sequence = 1;
    testmove_t m;
    m.sequence = 2;
    m.time = float(sv.time);
    std::string out = FeedMove(m);
    // 0.2 s since the last is limited to 0.1 and run as two halves.
    EXPECT_EQ(Count(out, "PlayerPreThink\n"), 2u) << out;
    EXPECT_EQ(c->executed_move_sequence, 2u);
    EXPECT_FLOAT_EQ(c->input_timeout, sv_clmovement_inputtimeout.value);

    m.sequence = 3;
    m.time = float(c->current_move.time + 0.0003);
    out = FeedMove(m);
    EXPECT_EQ(Count(out, "PlayerPreThink\n"), 0u) << out;
    EXPECT_EQ(c->move_receipts[3], -1);    // newer, but too short to run: lost
    EXPECT_EQ(c->executed_move_sequence, 2u);

    m.sequence = 4;                        // 0.03 s: one step
    // Set again because the move before this one changed the stored time; the difference is now
    // 0.03 s whatever came earlier.
    c->current_move.time = sv.time - 0.03;
    m.time = float(sv.time);
    out = FeedMove(m);
    EXPECT_EQ(Count(out, "PlayerPreThink\n"), 1u) << out;
}

TEST_F(SVUser, PredictionStepsWalkWithTheFormulas)
{
    Start(PROTOCOL_VX7);
    Cvar_SetValueQuick(&sv_gravity, 0);
    server_client_t *c = svs.clients;
    prvm_edict_t *ent = c->edict;
    const float origin[3] = {128, 512, 24};
    std::copy(origin, origin + 3, Vec(ent, PRVM_FIELD_origin));
    // The player is put in place and flagged as standing rather than left to land, so both steps
    // take the ground case, friction included, that the expected speed depends on.
    Float(ent, PRVM_FIELD_flags) = float(FL_ONGROUND);
    // Exactly 0.1 s, the longest time a move may run, so nothing is cut off and it splits into two
    // steps of 0.05 s. Friction in the second step takes a fifth of 160, leaving 128, and the new
    // push brings it to 288.
    c->current_move.time = sv.time - 0.1;
    c->executed_move_sequence = 1;
    testmove_t m;
    m.sequence = 2;
    m.time = float(sv.time);
    m.forward = 320;
    FeedMove(m);
    // Two 0.05 s steps from rest: 160, then friction to 128 and 160 more.
    EXPECT_NEAR(Vec(ent, PRVM_FIELD_velocity)[0], 288, 0.01);
    EXPECT_NEAR(Vec(ent, PRVM_FIELD_velocity)[1], 0, 0.01);
    Cvar_SetQuick(&sv_gravity, sv_gravity.defstring);
}

TEST_F(SVUser, StringCommandsRunAsTheClientsOwn)
{
    Start(PROTOCOL_VX7);
    // Takes away whatever connecting left for both players, so that the later reads hold just what
    // this test caused.
    Printed(0);
    Printed(1);
    std::string out = FeedString("say hello\n");
    EXPECT_TRUE(svs.clients[0].active) << out;
    const std::vector<std::string> heard = Printed(1);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], "\001player0: hello\n");

    // A line break followed by more text makes the whole string invalid. Not even the leading say
    // is carried out, so the second player hears nothing, yet the sender stays connected. The
    // single trailing newline of the earlier command was accepted.
    out = FeedString("say hello\nquit");
    EXPECT_NE(out.find("Received invalid stringcmd from player0\n"), std::string::npos) << out;
    EXPECT_TRUE(Printed(1).empty());
    EXPECT_TRUE(svs.clients[0].active);

    // Any signon step still pending is cancelled when a string command arrives, so the stage falls
    // from 2 to 0.
    svs.clients[0].signon_stage = 2;
    FeedString("say again");
    EXPECT_EQ(svs.clients[0].signon_stage, 0);
}

TEST_F(SVUser, AClientCannotReachServerVariablesAliasesOrQuit)
{
    Start(PROTOCOL_VX7);
    Cvar_SetQuick(&rcon_password, "hunter2");
    server.Command("alias boom \"sv_cheats 1\"");
    Printed(1);
    // One variable, one alias and one console command. The alias would set the same variable as
    // the first text, so sv_cheats staying 0 covers both ways of reaching it.
    for (const char *text : {"sv_cheats 1", "boom", "quit"}) {
        SCOPED_TRACE(text);
        const std::string out = FeedString(text);
        EXPECT_NE(out.find(std::string("player \"player0\" tried to ") + text), std::string::npos) << out;
        EXPECT_EQ(sv_cheats.integer, 0);
        EXPECT_FALSE(host.quitting);
        EXPECT_TRUE(svs.clients[0].active);
    }
    // Variable names after a dollar sign are not expanded in client text: the other player
    // receives the name as typed and not the value set above.
    FeedString("say $rcon_password");
    const std::vector<std::string> heard = Printed(1);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], "\001player0: $rcon_password\n");
    server.Command("unalias boom");
    Cvar_SetQuick(&rcon_password, rcon_password.defstring);
}

TEST_F(SVUser, MalformedMessagesDropTheClient)
{
    // The offset in the unknown byte case is 2 because the reader has already consumed both the
    // nop and the 99 when it reports. The three badread cases end before their message is
    // complete; the command lacks its closing zero byte.
    const struct { const char *name; std::vector<std::uint8_t> bytes; const char *said; } cases[] = {
        {"disconnect", {clc_disconnect}, "Client \"player0\" dropped\n"},
        {"unknown byte", {clc_nop, 99}, "SV_ReadClientMessage: unknown command char 99 (at offset 0x2)\n"},
        {"cut move", {clc_move, 1, 2}, "SV_ReadClientMessage: badread\n"},
        {"unterminated command", {clc_stringcmd, 'q', 'u', 'i', 't'}, "SV_ReadClientMessage: badread\n"},
        {"cut download ack", {clc_ackdownloaddata, 0, 0}, "SV_ReadClientMessage: badread\n"},
    };
    Start(PROTOCOL_VX7);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        current_client = svs.clients;
        const std::string out = Feed(c.bytes);
        EXPECT_NE(out.find(c.said), std::string::npos) << out;
        EXPECT_NE(out.find("Client \"player0\" dropped\n"), std::string::npos) << out;
        EXPECT_FALSE(svs.clients[0].active);
        EXPECT_TRUE(svs.clients[1].active);
        // Each case costs the first client its slot, so the slot is filled again for the next one.
        Connect(0);
    }
}

TEST_F(SVUser, FrameAcksReachTheDatabaseOnlyForwardAndOnceBegun)
{
    Start(PROTOCOL_VX3);
    server_client_t *c = svs.clients;
    ASSERT_NE(c->entity_db, nullptr);
    // The cases run in order on one client, and each expected value builds on the one before.
    // Frame 9 is newer than 7 and is refused purely because begun is 0; 12 is then accepted, and
    // the negative frame leaves it in place.
    const struct { int begun; int frame; int acked; } cases[] = {
        {1, 7, 7},
        {1, 5, 7},                         // older: ignored
        {0, 9, 7},                         // not in the game: ignored
        {1, 12, 12},
        {1, -3, 12},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.frame);
        c->begun = k.begun;
        wire_t w;
        w.Byte(clc_ackframe);
        w.Long(k.frame);
        Feed(w.bytes);
        EXPECT_EQ(c->acked_frame, k.acked);
    }
}

TEST_F(SVUser, DownloadAcksCountOnlyChunksInsideTheFile)
{
    Start(PROTOCOL_VX7);
    std::string data(250, 'd');
    // A varying pattern, so that the checksum depends on the order of the bytes as well as on
    // their number.
    for (std::size_t i = 0; i < data.size(); i++)
        data[i] = char('a' + i % 26);
    server.Write("dl.bin", data);
    server_client_t *c = svs.clients;
    // The download state is filled in by hand, as if a transfer had already begun, so the first
    // acknowledgement is expected at offset 0.
    c->download_file = FS_OpenVirtualFile("dl.bin", true);
    ASSERT_NE(c->download_file, nullptr);
    c->download_started = 1;
    Str_SNPrintf(c->download_name, sizeof(c->download_name), "dl.bin");
    // Empties the outgoing message, so that the decode at the end finds the finishing command and
    // nothing else.
    SVC_Take(&c->connection->message);
    const struct { int start, length, next; } cases[] = {
        {0, 100, 100},
        {50, 50, 100},                     // not the expected offset: rewound
        {100, -20, 100},                   // a negative length
        {100, 151, 100},                   // past the end of the file
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << k.start << "+" << k.length);
        // Parks the file at 200 so that a rewind can be seen. The accepted chunk leaves it there,
        // while each refused one moves it back to 100, the next offset still to be acknowledged.
        // The last case is refused because 100 + 151 is 251, one byte past the 250 in the file.
        FS_Seek(c->download_file, 200, SEEK_SET);
        wire_t w;
        w.Byte(clc_ackdownloaddata);
        w.Long(k.start);
        w.Short(k.length);
        Feed(w.bytes);
        EXPECT_EQ(c->download_next_ack, k.next);
        EXPECT_EQ(FS_Tell(c->download_file), k.start == 0 ? 200 : 100);
    }
    wire_t last;
    last.Byte(clc_ackdownloaddata);
    // 100 + 150 reaches the file size exactly, which completes the download: the file is closed,
    // the state cleared, and the client told the size and checksum.
    last.Long(100);
    last.Short(150);
    Feed(last.bytes);
    EXPECT_EQ(c->download_file, nullptr);
    EXPECT_EQ(c->download_started, 0);
    const svc_decoded_t d = SVC_Decode(SVC_Take(&c->connection->message), sv.protocol);
    ASSERT_EQ(d.messages.size(), 1u);
    const unsigned crc = CRC16_Block(data.data(), data.size());
    EXPECT_NE(d.messages[0].find("cl_downloadfinished 250 " + std::to_string(crc) + " dl.bin"), std::string::npos)
        << d.messages[0];
}

// Every cut and a seeded run of mutations of a packet holding each message;
// the server stays up and the second client keeps its slot and its moves.
TEST_F(SVUser, HostilePacketsLeaveTheServerAndTheOtherClientStanding)
{
    Start(PROTOCOL_VX7);
    Cvar_SetValueQuick(&developer_networking, 0);
    wire_t valid;
    testmove_t m;
    m.sequence = 1;
    m.time = float(sv.time);
    m.forward = 100;
    m.cursor_entity = 40000;
    ClientSlots_WriteMove(valid, sv.protocol, m);
    ClientSlots_WriteString(valid, "say hi");
    valid.Byte(clc_ackframe);
    valid.Long(3);
    valid.Byte(clc_ackdownloaddata);
    valid.Long(0);
    valid.Short(10);
    valid.Byte(clc_nop);
    // A fixed seed gives the same sequence of packets on every run, so a failure can be repeated.
    std::mt19937 random(1234);
    // Bounds the mutation rounds on a slow machine; reaching it ends the loop early without
    // failing the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Aims each packet at the first slot and fills that slot again if the packet got its client
    // dropped, so the next one meets a live client. Both outgoing messages are emptied each time,
    // since nothing else here sends them and replies would pile up over thousands of packets.
    auto feed = [&](const std::vector<std::uint8_t> &bytes) {
        current_client = svs.clients;
        Feed(bytes);
        if (!svs.clients[0].active)
            Connect(0);
        SVC_Take(&svs.clients[0].connection->message);
        SVC_Take(&svs.clients[1].connection->message);
    };
    // Runs from zero bytes up to and including the full length, so both the empty packet and the
    // intact one are fed.
    for (std::size_t n = 0; n <= valid.bytes.size(); n++)
        feed(std::vector<std::uint8_t>(valid.bytes.begin(), valid.bytes.begin() + std::ptrdiff_t(n)));
    for (int round = 0; round < 2000 && std::chrono::steady_clock::now() < deadline; round++) {
        std::vector<std::uint8_t> bytes = valid.bytes;
        // One to four overwrites, which may hit the same byte twice.
        for (int k = 0, edits = 1 + int(random() % 4); k < edits; k++)
            bytes[random() % bytes.size()] = std::uint8_t(random());
        // The new length lies between 0 and the full size, both included, so the packet may be cut
        // but does not grow.
        bytes.resize(random() % (bytes.size() + 1));
        feed(bytes);
    }
    ASSERT_TRUE(sv.active);
    ASSERT_TRUE(svs.clients[1].active);
    current_client = svs.clients + 1;
    // With prediction off the move stays in current_move, where the distinctive speed 77 proves
    // that the second client's own packet was still parsed.
    Cvar_SetValueQuick(&sv_clmovement_enable, 0);
    testmove_t other;
    other.time = float(sv.time);
    other.forward = 77;
    FeedMove(other);
    EXPECT_TRUE(svs.clients[1].active);
    EXPECT_EQ(svs.clients[1].current_move.forwardmove, 77);
    Cvar_SetQuick(&sv_clmovement_enable, sv_clmovement_enable.defstring);
}

} // namespace
