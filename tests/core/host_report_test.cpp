// host_report_test.cpp - the status, ping and pings reports and kick, on slots
// the test fills: two bots and one client whose connection lost 3 of its 256
// logged packets; from the console and with the client source set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/com_game.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/host_cmd.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "net/netconn.h"
#include "server/server.h"
#include "server/sv_main.h"

namespace {

// Sets up the server state by hand, without spawning a level, so every number in a report comes
// from Fill and SetUp. Console and FromClient run the same commands for the two sources, and
// Prints unwraps the client's answer so that both can be compared with one expected text.
class HostReport : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    // svs.clients points into this vector, so it must keep its size while a test runs.
    std::vector<server_client_t> slots = std::vector<server_client_t>(3);
    std::unique_ptr<netconn_t> connection;
    // The same connection as the owning pointer above. Each Fill replaces both, so a copy taken
    // before it is stale.
    netconn_t *conn = nullptr;

    void SetUp() override
    {
        Memory_Init();
        Cmd_Init();
        SV_Init();
        NetConn_Init();
        Host_InitCommands();
        cls.state = CA_DEDICATED;
        sys_colortranslation.integer = 2;  // the terminal gets the colour codes as they are
        GameEdition_Set(0);
        Cvar_SetQuick(&hostname, "report host");
        sv.active = 1;
        sv.protocol = PROTOCOL_TOLVA;
        Str_SNPrintf(sv.name, sizeof(sv.name), "room");
        // The broadcast buffer is attached here by hand, since no level spawn does it in this
        // test.
        sv.reliable_broadcast = {.data = sv.reliable_broadcast_buf, .maxsize = SV_MESSAGEBUFFERSIZE};
        svs.maxclients = int(slots.size());
        svs.clients = slots.data();
        host.realtime = 3725.5;            // 1:02:05 after a slot taken at 0
        Fill();
    }

    // The three slots afresh, the third on a loopback connection of its own.
    void Fill()
    {
        // Seconds become whole milliseconds in the reports: 0.0504 is shown as 50. Passing no
        // connection makes the slot a bot, listed as botclient.
        Slot(0, "alpha", 0, 0.0504f, 5, nullptr);
        // Connected at 3600, so the 125.5 seconds up to host.realtime are shown as 0:02:05. The
        // negative frags check the sign in each column layout.
        Slot(1, "beta", 3600, 0.12f, -2, nullptr);
        for (int i = 0; i < 10; i++)
            slots[1].move_receipts[i * 7] = -1;
        // Assigning here frees the connection of an earlier Fill while slot 2 may still point at
        // it. No command may run before the Slot call below stores the new one.
        connection = std::make_unique<netconn_t>();
        conn = connection.get();
        // The message buffer points into the connection itself, so each new connection needs its
        // own.
        conn->message = {.data = conn->messagedata, .maxsize = NET_MAXMESSAGE};
        Str_SNPrintf(conn->address, sizeof(conn->address), "local:2");
        // Three lost packets of 256 are 1.17 percent, which the reports show as 2: the loss is
        // rounded up.
        for (int i : {3, 100, 255})
            conn->incoming_netgraph[i].unreliablebytes = NETGRAPH_LOSTPACKET;
        // A ping of 20 seconds would be 20000 ms and is shown as 9999, the most the four columns
        // hold. Half a second of connection time gives 0:00:00.
        Slot(2, "gamma", 3725, 20, 12, conn);
    }

    void Slot(int i, const char *name, double connect_time, float ping, int frags, netconn_t *connection)
    {
        server_client_t &slot = slots[std::size_t(i)];
        // Wipes whatever an earlier case left, the move receipts included, which is why Fill marks
        // those of slot 1 only after this call.
        slot = {};
        slot.active = 1;
        Str_SNPrintf(slot.name, sizeof(slot.name), "%s", name);
        slot.connect_time = connect_time;
        slot.ping = ping;
        slot.frags = frags;
        slot.connection = connection;
    }

    // The slots are destroyed before the engine state is reset, so the global must let go of them
    // here.
    void TearDown() override { svs.clients = nullptr; }

    // What the console printed, less the colour reset the terminal puts before each line.
    static std::string Console(const char *line)
    {
        testing::internal::CaptureStdout();
        Cmd_ExecuteString(line, CMD_SRC_CONSOLE, false);
        const std::string out = testing::internal::GetCapturedStdout();
        std::string text;
        for (std::size_t at = 0; at < out.size();) {
            // Ends one past the newline. When the last line has none, find gives npos and the
            // minimum falls back to the end of the text.
            const std::size_t end = std::min(out.find('\n', at), out.size() - 1) + 1;
            // compare gives 0 on a match, so the two characters are skipped only where the line
            // starts with ^7. Only one reset is taken off, and a row whose own colour is ^7 keeps
            // it.
            const std::size_t start = out.compare(at, 2, "^7") ? at : at + 2;
            text += out.substr(start, end - start);
            at = end;
        }
        return text;
    }

    // What a command sent by the client of slot 2 put on its connection.
    std::string FromClient(const char *line)
    {
        // Emptied first, so the bytes returned come from this command alone.
        conn->message.cursize = 0;
        current_client = &slots[2];
        Cmd_ExecuteString(line, CMD_SRC_CLIENT, false);
        current_client = nullptr;
        // Built from the counted size, because the messages contain null bytes.
        return std::string(reinterpret_cast<const char *>(conn->message.data), std::size_t(conn->message.cursize));
    }

    // The texts of the svc_print messages in bytes.
    static std::string Prints(const std::string &bytes)
    {
        // Each message is the svc_print byte, the text and a null. The walk steps from one null to
        // the next message and joins the texts, so it does not matter how the server split its
        // output.
        std::string text;
        for (std::size_t at = 0; at < bytes.size();) {
            EXPECT_EQ(bytes[at], svc_print) << at;
            const std::size_t end = bytes.find('\0', at + 1);
            text += bytes.substr(at + 1, end - at - 1);
            at = end + 1;
        }
        return text;
    }

    // The version parts come from the engine's own variables, so the expected text follows the
    // build under test.
    static std::string Header()
    {
        return std::string("host:     report host\n") + "version:  " + gamename + " build " + buildstring +
               " (gamename " + gamenetworkfiltername + ")\n" +
               "protocol: 15 (TOLVA)\n"
               "map:      room\n"
               "timing:   0.0% CPU, 0.00% lost, offset avg 0.0ms, max 0.0ms, sdev 0.0ms\n"
               "players:  3 active (3 max)\n\n";
    }
};

TEST_F(HostReport, StatusInEachLayout)
{
    // Without an argument each slot takes two lines, with 1 it is a table with loss and ping, with
    // 2 a shorter table. Privacy replaces the address of a connected slot by "hidden" for a client
    // only; the console still sees local:2, and bots stay botclient.
    const struct {
        const char *line;
        bool client;
        int privacy;
        std::string body;
    } cases[] = {
        {"status", false, 0,
         "#1  alpha               5   1:02:05\n   botclient\n"
         "#2  beta               -2   0:02:05\n   botclient\n"
         "#3  gamma              12   0:00:00\n   local:2\n"},
        {"status 1", false, 1,
         "^2IP                                             %pl ping  time   frags  no   name\n"
         "^3botclient                                        0   50  1:02:05    5  #1   ^7alpha\n"
         "^7botclient                                        0  120  0:02:05   -2  #2   ^7beta\n"
         "^3local:2                                          2 9999  0:00:00   12  #3   ^7gamma\n"},
        {"status 2", true, 0,
         "^5IP                                              no   name\n"
         "^3botclient                                       #1   ^7alpha\n"
         "^7botclient                                       #2   ^7beta\n"
         "^3local:2                                         #3   ^7gamma\n"},
        {"status 1", true, 1,
         "^2IP                                             %pl ping  time   frags  no   name\n"
         "^3botclient                                        0   50  1:02:05    5  #1   ^7alpha\n"
         "^7botclient                                        0  120  0:02:05   -2  #2   ^7beta\n"
         "^3hidden                                           2 9999  0:00:00   12  #3   ^7gamma\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.line) + (c.client ? " from the client" : " from the console"));
        Cvar_SetValueQuick(&sv_status_privacy, float(c.privacy));
        const std::string text = c.client ? Prints(FromClient(c.line)) : Console(c.line);
        EXPECT_EQ(text, Header() + c.body);
    }
}

TEST_F(HostReport, StatusOfTheWideLayoutAndWithoutAServer)
{
    sv.protocol = PROTOCOL_VX7;
    // Ten characters, the length of "15 (TOLVA)", are exchanged in the header. The rows differ
    // from the other protocol by one more column after the slot number.
    EXPECT_EQ(Console("status"), Header().replace(Header().find("15 (TOLVA)"), 10, "3504 (VX7)") +
                                     "#1   alpha               5   1:02:05\n   botclient\n"
                                     "#2   beta               -2   0:02:05\n   botclient\n"
                                     "#3   gamma              12   0:00:00\n   local:2\n");
    // Without a running server, neither the console nor the client gets any text, not even the
    // header.
    sv.active = 0;
    EXPECT_EQ(Console("status"), "");
    EXPECT_EQ(FromClient("status"), "");
}

TEST_F(HostReport, PingFromTheConsoleAndTheClient)
{
    const std::string expect = "Client ping times:\n  50 alpha\n 120 beta\n9999 gamma\n";
    EXPECT_EQ(Console("ping"), expect);
    EXPECT_EQ(Prints(FromClient("ping")), expect);
}

TEST_F(HostReport, PingsByteForByte)
{
    using namespace std::string_literals;
    // The s suffix keeps the null at the end in the expected string. Each slot gives its ping and
    // loss; the 0,4 of beta adds the loss from its marked move receipts after the comma.
    EXPECT_EQ(FromClient("pings"), "\x09pingplreport 50 0 120 0,4 9999 2\n\0"s);
    sv.protocol = PROTOCOL_KJ;
    // Five bytes for each slot: 0x24, the ping with its low byte first, 0x35 and the loss. For
    // gamma 0x0f 0x27 is 9999, and the loss is 2. The move loss of beta does not appear here.
    EXPECT_EQ(FromClient("pings"), "\x24\x32\x00\x35\x00\x24\x78\x00\x35\x00\x24\x0f\x27\x35\x02"s);
    // A client without a connection gets nothing.
    current_client = &slots[0];
    // Run directly and not through FromClient, which would empty the buffer and make slot 2 the
    // sender.
    Cmd_ExecuteString("pings", CMD_SRC_CLIENT, false);
    current_client = nullptr;
    // Still the 3 * 5 bytes of the report before, so nothing was added to the connection of
    // another client.
    EXPECT_EQ(conn->message.cursize, 15);
}

TEST_F(HostReport, KickAsATable)
{
    // The number after # counts from 1, so 3 is slot index 2, while 0 and 4 match no one. Names
    // match without regard to case, and extra blanks before the number or the message are dropped.
    const struct {
        const char *line;
        int dropped;                       // slot index, -1 none
        const char *told;                  // what the connected slot was told
    } cases[] = {
        {"kick # 3 bye", 2, "Kicked by Console: bye\n"},
        {"kick #  3   go away now", 2, "Kicked by Console: go away now\n"},
        {"kick GAMMA", 2, "Kicked by Console\n"},
        {"kick # 1", 0, ""},
        {"kick # 0", -1, ""},
        {"kick # 4", -1, ""},
        {"kick nobody", -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // Every case starts from three active slots and an unused connection, since the kick
        // before may have dropped one.
        Fill();
        Console(c.line);
        // Checks all the slots, so a kick that also hits a neighbour fails.
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(slots[std::size_t(i)].active, i == c.dropped ? 0 : 1) << i;
        // Only gamma has a connection to read from. For the bot in slot 0 the dropped flag is the
        // whole check.
        if (c.dropped == 2) {
            // The drop put the reliable message in flight.
            const std::string sent(reinterpret_cast<const char *>(conn->sendMessage),
                                   std::size_t(conn->sendMessageLength));
            EXPECT_EQ(Prints(sent), c.told);
        }
    }
}

} // namespace
