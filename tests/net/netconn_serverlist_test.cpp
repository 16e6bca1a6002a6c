// The server browser against scripted masters and game servers on 127.0.0.1:
// the query and display lines, listing by ping, pacing, masks and sorts,
// favourites by address and by host-key fingerprint, forged master lists,
// heartbeats, and every reply kind cut and mutated.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/com_game.h"
#include "core/common_text.h"
#include "core/fs_path.h"
#include "fixtures/console_capture.h"
#include "fixtures/fake_servers.h"
#include "fixtures/test_ca.h"
#include "menu/menu.h"
#include "net/crypto.h"
#include "net/netconn_serverlist.h"
#include "net_fixture.h"
#include "server/server.h"

namespace {

// Fixture for the server browser tests: a test puts scripted servers and masters on its stack,
// issues console commands with Run, then lets Pump carry the traffic between the client and the
// fakes. Results are read straight from the global cache and view list.
class ServerListTest : public NetTest {
    // Read when the fixture is constructed, before SetUp overwrites both globals, so TearDown can
    // put the old pointers back.
    const char *saved_lan = serverlist_lanaddress;
    const char *saved_filter = gamenetworkfiltername;
protected:
    // Not owned: these point at fakes in the test body, and Pump serves just the ones listed here.
    // A fake left out still receives datagrams but does not answer, which is how some tests look
    // at raw queries with ReceiveAll.
    std::vector<fakeserver_t *> servers;
    std::vector<fakemaster_t *> masters;

    void SetUp() override
    {
        NetTest::SetUp();
        Cvar_SetQuick(&net_address, "127.0.0.1");
        Cvar_SetQuick(&net_address_ipv6, "[::1");   // unparsable: no IPv6 socket
        // Comes after both address cvars, so the sockets opened here use the loopback address and
        // leave out IPv6.
        NetConn_UpdateSockets();
        gamenetworkfiltername = "glimmerfen";
        serverlist_lanaddress = "";        // no LAN query unless a case points it at a fake
        // A clock well above zero leaves room to back-date an entry's querytime by a ping without
        // going negative.
        host.realtime = 1000;
    }
    void TearDown() override
    {
        serverlist_lanaddress = saved_lan;
        gamenetworkfiltername = saved_filter;
        // Taken by reference so that the table's own slots are cleared. Tests store c_str()
        // pointers of local strings there, and those strings are gone once the test body ends.
        for (const char *&master : serverlist_kjmasters)
            master = nullptr;
        NetTest::TearDown();
    }

    // Client network frames a step apart, each followed by the fakes' turn; what was printed.
    std::string Pump(int frames, double step = 0.1, std::vector<double> *silentqueries = nullptr,
                     const fakeserver_t *silent = nullptr)
    {
        // The client runs before the fakes in each frame, so a query sent in frame n is picked up
        // by the fake in frame n and its answer is read in frame n + 1. At the default step of 0.1
        // s a server without lag therefore shows a ping of 100 ms.
        return Capture_Printed([&] {
            for (int i = 0; i < frames; i++) {
                host.realtime += step;
                // Set together with the clock, because query pacing works from the frame's length
                // and not just from the current time.
                cl.realframetime = step;
                NetConn_ClientParsePacket();
                for (fakemaster_t *m : masters)
                    m->Serve();
                for (fakeserver_t *s : servers) {
                    // The growth of the received list during this turn is the number of new
                    // datagrams. The silent server's list gets the current time once for each of
                    // them, so a test can measure the gaps between queries.
                    const std::size_t before = s->received.size();
                    s->Serve();
                    if (s == silent && silentqueries)
                        silentqueries->insert(silentqueries->end(), s->received.size() - before, host.realtime);
                }
            }
        });
    }
    // Executes one console line at once, without a network frame, so replies to whatever it sends
    // are not read until a later Pump.
    std::string Run(const std::string &line)
    {
        return Capture_Printed([&] {
            Cbuf_AddText((line + "\n").c_str());
            Cbuf_Execute();
        });
    }
    // The client's port on 127.0.0.1.
    int ClientPort()
    {
        // The probe only carries the address family: it selects the client's IPv4 socket, whose
        // bound address then gives the actual port. Fakes need it to send a datagram that the
        // client did not ask for.
        netaddress_t probe;
        NetSock_AddressFromType(&probe, NETADDRESSTYPE_INET4, 0);
        const netaddress_t bound = NetTest_BoundAddress(NetConn_FindClientSocketForAddress(&probe));
        return bound.port;
    }
    // Matches the full text of the address, port included, and gives null when there is no such
    // entry. The pointer goes into the cache array itself, so look the entry up again after a
    // refresh instead of keeping it.
    const serverlist_entry_t *Entry(const std::string &cname)
    {
        for (int i = 0; i < serverlist_cachecount; i++)
            if (cname == serverlist_cache[i].info.cname)
                return &serverlist_cache[i];
        return nullptr;
    }
    // The view list holds indexes into the cache, already sorted and filtered, so the names come
    // out in the order the menu would show.
    std::vector<std::string> ViewNames()
    {
        std::vector<std::string> names;
        for (int i = 0; i < serverlist_viewcount; i++)
            names.push_back(serverlist_cache[serverlist_viewlist[i]].info.name);
        return names;
    }
};

// Activates the mask with one test; its reference values to fill in.
serverlist_info_t *set(serverlist_mask_t &mask, int field, int op)
{
    // Returning the reference values lets a case choose the test and fill in its value in one
    // expression. A second call on the same mask adds a test to it, since the earlier ones are
    // left in place.
    mask.active = 1;
    mask.tests[field] = op;
    return &mask.info;
}

// The text must not be longer than the width, because the subtraction is unsigned.
std::string Pad(const std::string &text, std::size_t width)
{
    return text + std::string(width - text.size(), ' ');
}

// None of the fakes is handed to Pump, so nothing answers and each socket holds exactly what the
// command sent. Each case lists the datagrams expected at the master, the LAN address and the
// favourite.
TEST_F(ServerListTest, TheQueryLinesReachMastersLanAndFavorites)
{
    fakemaster_t master;
    fakeserver_t lan, favorite;
    favorite.silent = true;
    // Kept in named strings because the LAN address and the KJ master table store bare pointers,
    // which must stay valid for the whole test.
    const std::string lanaddress = lan.address();
    serverlist_lanaddress = lanaddress.c_str();
    const std::string masteraddress = master.address();
    // The third and fourth bytes give the packet's whole length, high byte first: 0 and 12 for
    // these 12 bytes.
    const std::string classic = {'\x80', 0, 0, 12, 2, 'T', 'O', 'L', 'V', 'A', 0, 3};
    const struct {
        const char *command;
        bool kj;
        // The favourite list is empty for the first two commands: engine servers are asked by the
        // paced queries of later client frames, and no frame runs here. The KJ command sends its
        // status query at once.
        std::vector<std::string> master, lan, favorite;
        const char *before;
    } cases[] = {
        {"net_slist", false, {FakeNet_Connectionless("getservers glimmerfen 3 empty full")},
         {classic, FakeNet_Connectionless("getstatus")}, {}, "Sending requests to master servers\n"},
        {"net_refresh", false, {FakeNet_Connectionless("getservers glimmerfen 3 empty full")},
         {classic, FakeNet_Connectionless("getstatus")}, {}, "Sending new requests to master servers\n"},
        {"net_slistkj", true, {FakeNet_Connectionless(std::string("c\n\0", 3))},
         {FakeNet_Connectionless("status\n")}, {FakeNet_Connectionless("status\n")},
         "Sending requests to master servers\n"},
    };
    Cvar_SetQuick(&net_slist_favorites, favorite.address().c_str());
    // Parses the cvar's text into the favourites table, so it has to follow the change of the cvar
    // and come before the command that uses the table.
    ServerList_UpdateFavorites();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        // The master is configured in just one of the two tables, the one the command reads, so
        // the query count below must be 1 for each case.
        Cvar_SetQuick(&sv_masters[0], c.kj ? "" : masteraddress.c_str());
        serverlist_kjmasters[5] = c.kj ? masteraddress.c_str() : nullptr;
        const std::string printed = Run(c.command);
        // Position 0, not just found: the announcement has to be the first thing printed.
        EXPECT_EQ(printed.find(c.before), 0u) << printed;
        EXPECT_NE(printed.find("Listening for replies...\n"), std::string::npos);
        if (c.kj) {
            EXPECT_NE(printed.find("Querying master " + masteraddress + " (resolved from " + masteraddress + ")\n"),
                      std::string::npos)
                << printed;
        }
        // Reading the sockets also empties them, so the next command is compared with its own
        // datagrams alone.
        const auto bytes = [](const fakeudp_t &fake) {
            std::vector<std::string> got;
            for (const fakenet_datagram_t &d : fake.ReceiveAll())
                got.push_back(d.bytes);
            return got;
        };
        EXPECT_EQ(bytes(master), c.master);
        EXPECT_EQ(bytes(lan), c.lan);
        EXPECT_EQ(bytes(favorite), c.favorite);
        EXPECT_EQ(serverlist_masterquerycount, 1);
        // The refresh itself puts the favourite in the cache, with the protocol of the command,
        // although that server never answers.
        ASSERT_NE(Entry(favorite.address()), nullptr);
        EXPECT_EQ(Entry(favorite.address())->protocol, c.kj ? SLIST_PROTOCOL_KJ : SLIST_PROTOCOL_ENGINE);
    }
    // No master configured: said on the console and to the menu.
    Cvar_SetQuick(&sv_masters[0], "");
    // The LAN address and the KJ master slot are still set from the last case, so the message also
    // shows that neither counts as a master for this command.
    const std::string printed = Run("net_slist");
    EXPECT_NE(printed.find("Unable to query master servers, no suitable network sockets active.\n"),
              std::string::npos);
    EXPECT_STREQ(m_return_reason, "No network");
}

// Runs a whole refresh from the master's list to the sorted view. Three servers differ only in
// lag, and a fourth never answers and must be given up without appearing in the view.
TEST_F(ServerListTest, NetSlistListsTheFakeServersByPingAndGivesUpOnASilentOne)
{
    fakemaster_t master;
    fakeserver_t slow, fast, middle, silent;
    slow.lag = 2;
    middle.lag = 1;
    silent.silent = true;
    // With 3 clients, 1 bot and 8 slots, the entry must show 2 humans (3 - 1) and 5 free slots (8
    // - 3).
    slow.info += "\\clients\\3\\bots\\1\\sv_maxclients\\8\\protocol\\3";
    slow.players = "10 50 \"one\"\n";
    for (fakeserver_t *s : {&slow, &fast, &middle, &silent})
        master.ports.push_back(s->port());
    servers = {&slow, &fast, &middle, &silent};
    masters = {&master};
    // Gives each server its own hostname by replacing the first "fake" in its info string, so the
    // view can be checked by name.
    slow.info = slow.info.replace(slow.info.find("fake"), 4, "slow");
    fast.info = fast.info.replace(fast.info.find("fake"), 4, "fast");
    middle.info = middle.info.replace(middle.info.find("fake"), 4, "middle");
    Cvar_SetQuick(&sv_masters[2], master.address().c_str());
    std::string printed = Run("net_slist");
    std::vector<double> silentqueries;
    // 200 frames of 0.1 s make 20 s, enough for the 3 s wait, the two 4 s gaps between the three
    // tries and a last 4 s before the silent server is given up.
    printed += Pump(200, 0.1, &silentqueries, &silent);
    EXPECT_NE(printed.find("received Glimmerfen server list...\n"), std::string::npos) << printed;
    EXPECT_EQ(serverlist_masterreplycount, 1);
    EXPECT_EQ(serverlist_cachecount, 4);   // nothing for the closing entry
    EXPECT_EQ(ViewNames(), (std::vector<std::string>{"fast", "middle", "slow"}));
    const serverlist_entry_t *s = Entry(slow.address());
    ASSERT_NE(s, nullptr);
    // A lag of 2 holds the answer back for two more frames than usual, so it is read three frames
    // after the query: 3 x 100 ms.
    EXPECT_EQ(s->info.ping, 300);
    EXPECT_STREQ(s->info.map, "dm1");
    EXPECT_STREQ(s->info.game, "glimmerfen");
    EXPECT_STREQ(s->info.mod, "data");
    EXPECT_EQ(s->info.numplayers, 3);
    EXPECT_EQ(s->info.numbots, 1);
    EXPECT_EQ(s->info.numhumans, 2);
    EXPECT_EQ(s->info.freeslots, 5);
    EXPECT_EQ(s->info.protocol, 3);
    EXPECT_STREQ(s->info.players, "10 50 \"one\"\n");
    // The new answer's two lines (the terminal shows their colours its own way).
    EXPECT_NE(printed.find(Pad("slow", 65) + "\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find(Pad(slow.address(), 21) + " " + Pad("glimmerfen", 19)), std::string::npos) << printed;
    // -1 marks a value the server did not report, as distinct from a reported 0. Only the slow
    // server had these keys added above.
    EXPECT_EQ(Entry(fast.address())->info.protocol, -1);
    EXPECT_EQ(Entry(fast.address())->info.numbots, -1);
    // The first query waits 3 s after the master's reply; then 4 s apart, three in all.
    ASSERT_EQ(silentqueries.size(), 3u);
    // The tolerance allows for the clock moving in steps of 0.1 s, so a query can go out up to a
    // frame after it falls due.
    EXPECT_NEAR(silentqueries[1] - silentqueries[0], 4, 0.15);
    EXPECT_NEAR(silentqueries[2] - silentqueries[1], 4, 0.15);
    EXPECT_EQ(Entry(silent.address())->query, SQS_TIMEDOUT);
    // The progress line right-aligns the address in 25 columns.
    const std::string padded = std::string(25 - silent.address().size(), ' ') + silent.address();
    for (int attempt = 1; attempt <= 3; attempt++)
        EXPECT_NE(printed.find("querying " + padded + " (" + std::to_string(attempt) + ". try)\n"),
                  std::string::npos);
    // Counts servers asked, not datagrams sent: the silent server was asked three times but adds
    // only one.
    EXPECT_EQ(serverlist_serverquerycount, 4);
    EXPECT_EQ(serverlist_serverreplycount, 3);
    EXPECT_EQ(silent.received.size(), 3u);

    // A refresh asks everyone again and keeps the view; the silent one is given up again.
    slow.lag = 0;
    printed = Run("net_refresh");
    printed += Pump(200, 0.1);
    // Without lag the answer is read in the next frame, so the entry takes the new ping of 100 ms
    // over the old 300.
    EXPECT_EQ(Entry(slow.address())->info.ping, 100);
    EXPECT_EQ(ViewNames().size(), 3u);
    EXPECT_EQ(serverlist_serverreplycount, 3);
    // The fake's record runs on over both refreshes: 3 queries from the first and 3 from this one.
    EXPECT_EQ(silent.received.size(), 6u);
}

// The same path for KJ masters, which have their own table and list format. Their servers are
// asked with "status", and their answers use other keys than an engine server's.
TEST_F(ServerListTest, KJMastersListKJServersAskedWithStatus)
{
    fakemaster_t master;
    fakeserver_t kj;
    kj.info = "\\hostname\\kjfake\\map\\base1\\maxclients\\12\\*gamedir\\ctf\\gameversion\\0";
    // The info string has no player count, so the 2 players expected below come from counting
    // these two lines.
    kj.players = "1 20 \"a\"\n3 40 \"b\"\n";
    master.ports = {kj.port()};
    servers = {&kj};
    masters = {&master};
    const std::string address = master.address();
    serverlist_kjmasters[7] = address.c_str();
    std::string printed = Run("net_slistkj");
    printed += Pump(60);
    EXPECT_NE(printed.find("received TolvaWorld server list from " + address + "...\n"), std::string::npos)
        << printed;
    // One query in 6 s of frames: a server that has answered is not asked again in the same
    // refresh.
    ASSERT_EQ(kj.received.size(), 1u);
    EXPECT_EQ(kj.received[0], FakeNet_Connectionless("status\n"));
    const serverlist_entry_t *e = Entry(kj.address());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->protocol, SLIST_PROTOCOL_KJ);
    EXPECT_EQ(e->query, SQS_QUERIED);
    // The info string names no game, so this text comes from the entry's protocol, while *gamedir
    // supplies the mod.
    EXPECT_STREQ(e->info.game, "TolvaWorld");
    EXPECT_STREQ(e->info.mod, "ctf");
    EXPECT_STREQ(e->info.map, "base1");
    EXPECT_STREQ(e->info.name, "kjfake");
    EXPECT_EQ(e->info.maxplayers, 12);
    EXPECT_EQ(e->info.numplayers, 2);
    EXPECT_EQ(e->info.numhumans, 2);
    // No protocol key was sent. A KJ entry then shows 0, where an engine entry without the key
    // shows -1.
    EXPECT_EQ(e->info.protocol, 0);
}

// Each frame earns its length times the rate in queries, spends whole ones and is capped per
// frame. At 150 a second and 0.01 s a frame earns 1.5, so the frames send 1, 2, 1, 2 until all 12
// servers are asked. At 1000 it earns 10, but the cap of 4 makes it three frames of 4.
TEST_F(ServerListTest, QueriesArePacedByTheSecondAndTheFrame)
{
    std::vector<fakeserver_t> silent(12);
    const struct {
        float persecond;
        int perframe;
        std::vector<int> sent;             // queries in each of the first frames
    } cases[] = {
        {25, 4, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}},     // 100 frames a second: every fourth
        {1000, 4, {4, 4, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0}},   // the frame's cap, then all are asked
        {150, 2, {1, 2, 1, 2, 1, 2, 1, 2, 0, 0, 0, 0}},    // the fraction carries over
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.persecond);
        Cvar_SetValueQuick(&net_slist_queriespersecond, c.persecond);
        Cvar_SetValueQuick(&net_slist_queriesperframe, float(c.perframe));
        // Starts each case with an empty cache, so all twelve servers count as not yet asked when
        // they are added again.
        Capture_Printed([] { ServerList_QueryList(true, false, false, false); });
        for (fakeserver_t &s : silent)
            ServerList_Add(SLIST_PROTOCOL_ENGINE, s.address().c_str(), false);
        std::vector<int> sent;
        // Twelve frames cover only 0.12 s, far less than the 4 s before a second try, so each
        // datagram counted here is a server's first query.
        for (std::size_t frame = 0; frame < c.sent.size(); frame++) {
            host.realtime += 0.01;
            cl.realframetime = 0.01;
            // Called directly instead of through a client packet frame, so that nothing but the
            // pacing is at work.
            ServerList_QueryServers();
            int total = 0;
            for (fakeserver_t &s : silent)
                total += int(s.ReceiveAll().size());
            sent.push_back(total);
        }
        EXPECT_EQ(sent, c.sent);
    }
}

// Feeds one crafted reply per case straight to the parser and compares the two finished display
// lines, colour codes included.
TEST_F(ServerListTest, DisplayLinesShowPingPlayersAndCompatibleMods)
{
    // The ping turns from ^7 to ^3 at 200 and to ^1 at 300. The player count is ^1 when the server
    // is empty or full, and ^3 with up to three humans. A gameversion of 5 is shown as ^4 within 3
    // to 7 but ^1 when the bounds are -1, and 0 is ^4 even with those bounds.
    const struct {
        int ping, numplayers, maxplayers, numbots, gameversion, min, max;
        std::string line1, line2;
    } cases[] = {
        {199, 3, 8, 0, 0, -1, -1, "^7  199^7 ^3  3^7/  8 ", "^4"},
        {200, 4, 8, -1, 0, -1, -1, "^3  200^7 ^7  4^7/  8 ", "^4"},
        {300, 8, 8, 0, 5, -1, -1, "^1  300^7 ^1  8^7/  8 ", "^1"},
        {20, 0, 16, 0, 5, 3, 7, "^7   20^7 ^1  0^7/ 16 ", "^4"},
        {20, 6, 6, 3, 8, 3, 7, "^7   20^7 ^3  6^7/  6 ", "^1"},    // 3 humans, below the slots
        {20, 5, 8, 3, 0, -1, -1, "^7   20^7 ^3  5^7/  8 ", "^4"},   // 2 humans
    };
    // A fresh port for each case makes a new address, so the add returns 1 and appends an entry
    // instead of meeting the previous one.
    int port = 27001;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line1);
        Cvar_SetValueQuick(&gameversion_min, float(c.min));
        Cvar_SetValueQuick(&gameversion_max, float(c.max));
        const std::string cname = "127.0.0.1:" + std::to_string(port++);
        ASSERT_EQ(ServerList_Add(SLIST_PROTOCOL_ENGINE, cname.c_str(), false), 1);
        serverlist_entry_t *entry = &serverlist_cache[serverlist_cachecount - 1];
        // The ping is the time since the query, so back-dating the query sets it: 199 ms before
        // now gives a ping of 199.
        entry->querytime = host.realtime - c.ping / 1000.0;
        const std::string name = "a host name longer than the line's sixty-five characters of room for it";
        const std::string reply = "statusResponse\n\\gamename\\glimmerfen\\modname\\a mod of eighteen+\\mapname\\"
                                  "a map name longer than twenty\\hostname\\" +
                                  name + "\\clients\\" + std::to_string(c.numplayers) + "\\sv_maxclients\\" +
                                  std::to_string(c.maxplayers) + "\\bots\\" + std::to_string(c.numbots) +
                                  "\\gameversion\\" + std::to_string(c.gameversion) + "\n";
        // The parser takes the reply without its connectionless header, and no socket is needed
        // for a reply handed over directly.
        ASSERT_TRUE(ServerList_ClientReply(nullptr, cname.c_str(), reply.data(), reply.size()));
        EXPECT_EQ(std::string(entry->line1), c.line1 + name.substr(0, 65));
        // Each column has a fixed width: the address is padded to 21 and the game to 19, while the
        // mod is cut to 17 characters (the "+" is lost) and the map to 20.
        EXPECT_EQ(std::string(entry->line2), "^4" + Pad(cname, 21) + " " + Pad("glimmerfen", 19) + " " + c.line2 +
                                                 "a mod of eighteen^4 a map name longer th");
    }
}

// Five answered servers stay in the cache while each case sets its own masks and sort, then
// rebuilds the view. The expected strings use A to E for the servers in the order of this table.
TEST_F(ServerListTest, MasksAndSortsChooseAndOrderTheView)
{
    const struct {
        const char *name, *map;
        int ping, numplayers, maxplayers, numbots;
    } servers_[] = {
        {"Alpha", "dm4", 50, 2, 8, 0},     // 10.0.0.1, a favourite
        {"^1Bravo", "DM6", 20, 8, 8, -1},  // 10.0.0.2, numbots not reported
        {"charlie", "e1m1", 300, 0, 16, 0},   // 10.0.0.3, a favourite
        {"Delta", "ctf1", 120, 5, 10, 1},
        {"echo", "dm2", 20, 1, 4, 0},
    };
    Cvar_SetQuick(&net_slist_favorites, "10.0.0.1 10.0.0.3:26000");
    ServerList_UpdateFavorites();
    ServerList_ResetMasks();
    for (std::size_t i = 0; i < std::size(servers_); i++) {
        const auto &s = servers_[i];
        const std::string cname = "10.0.0." + std::to_string(i + 1) + ":26000";
        ServerList_Add(SLIST_PROTOCOL_ENGINE, cname.c_str(), false);
        // Entries are appended in order, so the cache index equals the table index. The letters
        // built from the view list depend on that.
        serverlist_entry_t *e = &serverlist_cache[i];
        e->querytime = host.realtime - s.ping / 1000.0;
        const std::string reply = "infoResponse\n\\hostname\\" + std::string(s.name) + "\\mapname\\" + s.map +
                                  "\\clients\\" + std::to_string(s.numplayers) + "\\sv_maxclients\\" +
                                  std::to_string(s.maxplayers) + "\\bots\\" + std::to_string(s.numbots) +
                                  "\\protocol\\3";
        ServerList_ClientReply(nullptr, cname.c_str(), reply.data(), reply.size());
    }
    using setup_t = void (*)();
    const struct {
        const char *what;
        // With mode 0 numbers sort upwards, but names sort backwards and favourites come first.
        // Colour codes take part in the sort: the "^" of "^1Bravo" sorts before the letters, so B
        // is last in EDCAB and first when the mode is descending.
        int field, mode;
        setup_t masks;
        // For "BEADC" the pings are B 20, E 20, A 50, D 120 and C 300, and the tie of B and E is
        // settled by cache order. Descending turns the pings round but not the tie, giving CDABE.
        const char *view;                  // letters of the servers in view order
        // An empty string means that the rebuild must print nothing at all.
        const char *printed;
    } cases[] = {
        {"ping", SLIF_PING, 0, [] {}, "BEADC", ""},
        {"ping descending, ties in cache order", SLIF_PING, SLSF_DESCENDING, [] {}, "CDABE", ""},
        {"favourites first by ping", SLIF_PING, SLSF_FAVORITES, [] {}, "ACBED", ""},
        {"favourites first by descending ping", SLIF_PING, SLSF_FAVORITES | SLSF_DESCENDING, [] {}, "CADBE", ""},
        {"map starts with DM", SLIF_PING, 0,
         [] { Str_SNPrintf(set(serverlist_andmasks[0], SLIF_MAP, SLMO_STARTSWITH)->map, 32, "DM"); }, "BEA", ""},
        {"name without colours contains bravo", SLIF_PING, 0,
         [] { Str_SNPrintf(set(serverlist_andmasks[0], SLIF_NAME, SLMO_CONTAINS)->name, 128, "bRaVo"); }, "B", ""},
        {"two tests of one mask", SLIF_PING, 0,
         [] {
             set(serverlist_andmasks[0], SLIF_NUMPLAYERS, SLMO_LESS)->numplayers = 8;
             set(serverlist_andmasks[0], SLIF_FREESLOTS, SLMO_GREATER)->freeslots = 0;
         },
         "EADC", ""},
        {"and-masks stop at the first inactive", SLIF_PING, 0,
         [] {
             set(serverlist_andmasks[0], SLIF_PING, SLMO_LESSEQUAL)->ping = 120;
             set(serverlist_andmasks[2], SLIF_PING, SLMO_GREATER)->ping = 1000;
         },
         "BEAD", ""},
        {"or-masks", SLIF_PING, 0,
         [] {
             // One matching or-mask is enough: C has the map, whose letter case is ignored, and B
             // and E have a ping below 30.
             Str_SNPrintf(set(serverlist_ormasks[0], SLIF_MAP, SLMO_EQUAL)->map, 32, "E1M1");
             set(serverlist_ormasks[1], SLIF_PING, SLMO_LESS)->ping = 30;
         },
         "BEC", ""},
        {"an and-mask with or-masks", SLIF_PING, 0,
         [] {
             // The and-mask has to pass as well as one of the or-masks. D fails on its map and E
             // matches neither or-mask, which leaves the favourites A and C, and B with 8 humans.
             Str_SNPrintf(set(serverlist_andmasks[0], SLIF_MAP, SLMO_NOTCONTAIN)->map, 32, "ctf");
             set(serverlist_ormasks[0], SLIF_ISFAVORITE, SLMO_EQUAL)->isfavorite = 1;
             set(serverlist_ormasks[1], SLIF_NUMHUMANS, SLMO_EQUAL)->numhumans = 8;
         },
         "BAC", ""},
        {"map does not start with dm", SLIF_PING, 0,
         [] { Str_SNPrintf(set(serverlist_andmasks[0], SLIF_MAP, SLMO_NOTSTARTSWITH)->map, 32, "dm"); }, "DC", ""},
        {"names in reverse order", SLIF_NAME, 0, [] {}, "EDCAB", ""},
        {"names descending", SLIF_NAME, SLSF_DESCENDING, [] {}, "BACDE", ""},
        {"address, case-sensitive, descending", SLIF_CNAME, SLSF_DESCENDING, [] {}, "ABCDE", ""},
        {"bots", SLIF_NUMBOTS, 0, [] {}, "BACED", ""},
        {"favourites", SLIF_ISFAVORITE, 0, [] {}, "ACBDE", ""},
        {"players text is no sort field", SLIF_PLAYERS, 0, [] {}, "ABCDE",
         "_ServerList_Entry_Compare: Bad serverlist_sortbyfield!\n"},
        {"an operator above 9", SLIF_PING, 0, [] { set(serverlist_andmasks[0], SLIF_PING, 10); }, "",
         "_ServerList_CompareInt: Bad op!\n"},
        {"a text operator above 9", SLIF_PING, 0,
         [] { Str_SNPrintf(set(serverlist_andmasks[0], SLIF_GAME, 12)->game, 32, "x"); }, "",
         "_ServerList_CompareStr: Bad op!\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Masks are global and outlive a case, so each one starts from none.
        ServerList_ResetMasks();
        c.masks();
        // Also global, and read when the view is rebuilt, so they must be set before that call.
        serverlist_sortbyfield = c.field;
        serverlist_sortmode = c.mode;
        const std::string printed = Capture_Printed(ServerList_RebuildViewList);
        std::string view;
        for (int i = 0; i < serverlist_viewcount; i++)
            view += char('A' + serverlist_viewlist[i]);
        EXPECT_EQ(view, c.view);
        if (*c.printed)
            EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
        else
            EXPECT_EQ(printed, "");
    }
    // The last case leaves the view empty, so these totals are taken over the cache and not over
    // the view. B's unreported bots count as none (8 humans), and D has 5 - 1 = 4.
    int humans = 0, slots = 0;
    ServerList_GetPlayerStatistics(&humans, &slots);
    EXPECT_EQ(humans, 2 + 8 + 0 + 4 + 1);
    EXPECT_EQ(slots, 8 + 8 + 16 + 10 + 4);
}

// Fills the cache to its last slot, with an answer for each entry, then checks that the view stays
// at its own limit, in order, through a pause.
TEST_F(ServerListTest, AFullCacheRefusesMoreAndAPausedViewWaits)
{
    ServerList_ResetMasks();
    // Goes one past the last slot on purpose: the final round only checks that the extra address
    // is refused.
    for (int i = 0; i <= SERVERLIST_TOTALSIZE; i++) {
        // 250 addresses to each third octet, so no two entries share an address.
        const std::string cname = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":26000";
        if (i == SERVERLIST_TOTALSIZE) {
            // A full cache makes the add return 0 and the lookup for a reply return -1. A caller
            // must test for that before using the index.
            EXPECT_EQ(ServerList_Add(SLIST_PROTOCOL_ENGINE, cname.c_str(), false), 0);
            EXPECT_EQ(ServerList_RecordReply(cname.c_str()), -1);
            break;
        }
        ASSERT_EQ(ServerList_Add(SLIST_PROTOCOL_ENGINE, cname.c_str(), false), 1);
        // Gives pings from 10 to 70 ms in rotation, so the sorted view has many ties and new
        // answers are often inserted in the middle.
        serverlist_cache[i].querytime = host.realtime - (i % 7 + 1) / 100.0;
        const int index = ServerList_RecordReply(cname.c_str());
        ASSERT_EQ(index, i);
        ServerList_SetAnswered(index);
    }
    EXPECT_EQ(serverlist_cachecount, SERVERLIST_TOTALSIZE);
    EXPECT_EQ(serverlist_serverreplycount, SERVERLIST_TOTALSIZE);
    ASSERT_EQ(serverlist_viewcount, SERVERLIST_VIEWLISTSIZE);
    // A later entry must not sort before the one ahead of it. Asking it this way round lets equal
    // entries stand next to each other.
    for (int i = 1; i < serverlist_viewcount; i++)
        ASSERT_FALSE(_ServerList_Entry_Compare(&serverlist_cache[serverlist_viewlist[i]],
                                               &serverlist_cache[serverlist_viewlist[i - 1]]));
    // A faster answer while paused leaves the view; the end of the pause re-sorts it.
    Cvar_SetValueQuick(&net_slist_pause, 1);
    // Lets the list see the pause before the new answer comes in.
    ServerList_QueryServers();
    // Entry 5 had a ping of 60 ms (5 % 7 + 1 = 6 steps of 10). Now its ping is 0, less than the
    // lowest of the others, so it belongs at the front once the view is sorted again.
    serverlist_cache[5].querytime = host.realtime;
    ServerList_SetAnswered(ServerList_RecordReply(serverlist_cache[5].info.cname));
    EXPECT_EQ(serverlist_cache[5].info.ping, 0);
    EXPECT_NE(serverlist_viewlist[0], 5);
    EXPECT_EQ(serverlist_serverreplycount, SERVERLIST_TOTALSIZE);   // one server counts once
    Cvar_SetValueQuick(&net_slist_pause, 0);
    ServerList_QueryServers();
    EXPECT_EQ(serverlist_viewlist[0], 5);
    EXPECT_EQ(serverlist_viewcount, SERVERLIST_VIEWLISTSIZE);
}

// A master's list counts only when it comes from an address that the current refresh queried. The
// forger and the master send identical bytes, so the sender alone decides.
TEST_F(ServerListTest, ForgedMasterListsFromUnqueriedAddressesAreIgnored)
{
    fakemaster_t master, forger;
    fakeserver_t listed;
    master.ports = forger.ports = {listed.port()};
    const struct {
        const char *what;
        std::string list;
    } cases[] = {
        {"getserversResponse", forger.List(false)},
        {"getserversExtResponse", forger.List(true)},
        {"KJ list", forger.KJList()},
    };
    const std::string address = master.address();
    // The one master is set in both tables, so it has been asked whichever kind of list the case
    // sends.
    Cvar_SetQuick(&sv_masters[0], address.c_str());
    serverlist_kjmasters[0] = address.c_str();
    const int client = ClientPort();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Both commands start the list over, so the counts below begin at 0 in each case.
        Run("net_slist");
        Run("net_slistkj");
        forger.SendTo(client, c.list);
        // No fake is registered with Pump, so the only datagram to arrive is the one sent by hand.
        Pump(2);
        EXPECT_EQ(serverlist_cachecount, 0);
        EXPECT_EQ(serverlist_masterreplycount, 0);
        // The same list from the master this refresh asked is taken.
        master.SendTo(client, c.list);
        Pump(2);
        EXPECT_EQ(serverlist_cachecount, 1);
        EXPECT_NE(Entry(listed.address()), nullptr);
        EXPECT_EQ(serverlist_masterreplycount, 1);
    }
    // A new refresh forgets the masters it asked before.
    Cvar_SetQuick(&sv_masters[0], "");
    serverlist_kjmasters[0] = nullptr;
    // No master is asked this time, so even a genuine list from the former one must add nothing.
    Run("net_slist");
    master.SendTo(client, master.List(false));
    Pump(2);
    EXPECT_EQ(serverlist_cachecount, 0);
}

// Calls the list parser directly with hand-built bytes. An entry is a marker, an address and a
// port with its high byte first, and parsing ends quietly at a short remainder but with an error
// at an unknown marker.
TEST_F(ServerListTest, MasterListsAddEachAddressOnceAndStopAtABadEntry)
{
    const std::string ipv4 = {'\\', 10, 0, 0, 1, 0x69, (char)0x87};
    // As long as a normal entry, so it is the zero port that sets it apart from an address.
    const std::string closing = {'\\', 'E', 'O', 'T', 0, 0, 0};
    const std::string broadcast = {'\\', (char)255, (char)255, (char)255, (char)255, 0x69, (char)0x87};
    // Nineteen bytes with the next line: the "/" marker, sixteen of address and two of port, 0x6d
    // x 256 + 0x38 = 27960. The cut case keeps 18 of them, one too few for an entry.
    std::string ipv6 = {'/', 0x20, 0x01, 0x0d, (char)0xb8};
    ipv6 += std::string(11, '\0') + std::string{1, 0x6d, 0x38};
    const struct {
        const char *what;
        // Only the extended form accepts "/" entries; in the plain form that byte is an error and
        // ends the parsing.
        bool extended;
        std::string list;
        std::vector<std::string> added;
        const char *printed;
    } cases[] = {
        {"two and a closing entry", false, ipv4 + std::string{'\\', 10, 0, 0, 2, 0x69, (char)0x88} + closing,
         {"10.0.0.1:27015", "10.0.0.2:27016"}, ""},
        {"a repeat adds nothing", false, ipv4 + ipv4, {"10.0.0.1:27015"}, ""},
        {"the broadcast address adds nothing", false, broadcast + ipv4, {"10.0.0.1:27015"}, ""},
        {"an IPv6 entry in the extended form", true, ipv6 + ipv4, {"[2001:db8:0:0:0:0:0:1]:27960", "10.0.0.1:27015"},
         ""},
        {"an IPv6 entry in the plain form", false, ipv4 + ipv6, {"10.0.0.1:27015"},
         "Error while parsing the server list\n"},
        {"a cut IPv6 entry", true, ipv4 + ipv6.substr(0, 18), {"10.0.0.1:27015"}, ""},
        {"a stray byte", false, ipv4 + "x" + ipv4.substr(1) + ipv4, {"10.0.0.1:27015"},
         "Error while parsing the server list\n"},
        {"six bytes left are not an entry", false, ipv4 + ipv4.substr(0, 6), {"10.0.0.1:27015"}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Empties the cache, so a case does not find the addresses of the one before and treat
        // them as repeats.
        Capture_Printed([] { ServerList_QueryList(true, false, false, true); });
        const std::string printed = Capture_Printed([&] {
            // The list starts at its first marker, without the reply's header. Its length is
            // passed along because the entries contain zero bytes.
            ServerList_ParseMasterReply(reinterpret_cast<const unsigned char *>(c.list.data()), c.list.size(),
                                        c.extended);
        });
        std::vector<std::string> added;
        for (int i = 0; i < serverlist_cachecount; i++)
            added.push_back(serverlist_cache[i].info.cname);
        EXPECT_EQ(added, c.added);
        EXPECT_EQ(printed.find(c.extended ? "received Glimmerfen extended server list...\n"
                                          : "received Glimmerfen server list...\n"),
                  0u);
        if (*c.printed)
            EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
        else
            EXPECT_EQ(printed.find("Error"), std::string::npos) << printed;
    }
}

// Favourites: addresses and key fingerprints, each table capped at 256.
class ServerListFavoriteTest : public ServerListTest {
protected:
    // Named after the process, so test processes running side by side do not delete each other's
    // keys.
    std::filesystem::path dir;
    testca_t ca{0};

    void SetUp() override
    {
        ServerListTest::SetUp();
        dir = std::filesystem::temp_directory_path() / ("tolva_slistkeys_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        ca.WriteKeyFile(dir.string(), 0);
        // Points the game's base directory at the temporary one and clears the user directory, so
        // the key written just before is the one found when the keys are loaded.
        Str_SNPrintf(fs_basedir, sizeof fs_basedir, "%s/", dir.c_str());
        fs_userdir[0] = 0;
        Cvar_RegisterVariable(&sessionid);
        Crypto_Init();
        Crypto_InitCommands();
        Crypto_LoadKeys();
    }
    void TearDown() override
    {
        // Undone in reverse: the host keys go before the crypto library shuts down, and the
        // network fixture is torn down last.
        Crypto_ClearHostKeys();
        Crypto_Shutdown();
        std::filesystem::remove_all(dir);
        ServerListTest::TearDown();
    }
};

// A server becomes a favourite by its address or by the fingerprint of its host key, but the key
// counts only when the client had asked that server. Each case sets one favourites string and runs
// a full refresh.
TEST_F(ServerListFavoriteTest, AddressesAndHostKeyFingerprintsMarkFavorites)
{
    fakemaster_t master;
    fakeserver_t keyed, unsolicited;
    const std::string idfp(44, 'F');
    // The value has the form "1 id@issuer". The issuer is the fingerprint of the key that SetUp
    // loaded, and the id before the "@" is what a favourites entry can name.
    const std::string keyinfo = "\\zg_blind_id\\1 " + idfp + "@" + ca.fingerprint();
    keyed.info += keyinfo;
    master.ports = {keyed.port()};
    servers = {&keyed};
    masters = {&master};
    const std::string masteraddress = master.address();
    Cvar_SetQuick(&sv_masters[0], masteraddress.c_str());
    const auto many = [](const std::string &prefix, int count) {
        std::string list;
        for (int i = 0; i < count; i++)
            list += prefix + std::to_string(1000 + i) + " ";
        return list;
    };
    // Each item is 43 + 1 characters and a space, so cutting at 255 x 45 keeps exactly 255 of
    // them. They repeat after 26, and the repeats still take up room in the table.
    std::string fingerprints;
    for (int i = 0; i < 256; i++)
        fingerprints += std::string(43, 'A') + char('a' + i % 26) + " ";
    // Both tables hold 256 items. After 255 others the one that matters takes the last place, and
    // after 256 it is dropped and the server is no favourite.
    const struct {
        const char *what;
        std::string favorites;
        bool keyed;
    } cases[] = {
        {"its fingerprint", idfp, true},
        {"its address", keyed.address(), true},
        {"its address without a port is another", "127.0.0.1", false},
        {"neither", "127.0.0.2 " + std::string(44, 'G'), false},
        {"after 255 fingerprints", fingerprints.substr(0, 255 * 45) + idfp, true},
        {"after 256 fingerprints", fingerprints + idfp, false},
        {"after 255 addresses", many("127.0.0.3:", 255) + keyed.address(), true},
        {"after 256 addresses", many("127.0.0.3:", 256) + keyed.address(), false},
    };
    const int client = ClientPort();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Forgets the key stored by the previous case, so the lookups below show what this case
        // stored.
        Crypto_ClearHostKeys();
        Cvar_SetQuick(&net_slist_favorites, c.favorites.c_str());
        ServerList_UpdateFavorites();
        Cvar_SetValueQuick(&net_slist_queriespersecond, 10000);   // every listed address at once
        Cvar_SetValueQuick(&net_slist_queriesperframe, 1000);
        Run("net_slist");
        // An answer nobody asked for, with the same key: neither stored nor a favourite.
        unsolicited.SendTo(client, FakeNet_Connectionless("statusResponse\n" + unsolicited.info + keyinfo + "\n"));
        // 40 frames make 4 s, more than the 3 s that the first query waits after a master's list.
        Pump(40);
        const serverlist_entry_t *k = Entry(keyed.address());
        const serverlist_entry_t *u = Entry(unsolicited.address());
        ASSERT_NE(k, nullptr);
        // The uninvited answer still gets a cache entry. What it must not do is store its key or
        // become a favourite.
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(k->query, SQS_QUERIED);
        EXPECT_EQ(k->info.isfavorite, c.keyed);
        EXPECT_EQ(u->info.isfavorite, 0);
        netaddress_t address;
        NetSock_AddressFromString(&address, unsolicited.address().c_str(), 0);
        // 0 means that no key is stored for the address, 1 that there is one.
        EXPECT_EQ(Crypto_LookupHostKey(&address, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr), 0);
        NetSock_AddressFromString(&address, keyed.address().c_str(), 0);
        char stored[CRYPTO_FINGERPRINTSIZE] = "";
        EXPECT_EQ(Crypto_LookupHostKey(&address, nullptr, nullptr, 0, stored, sizeof stored, nullptr, nullptr), 1);
        EXPECT_EQ(stored, idfp);
    }
    // The default port fills in, and favourites are queried without any master.
    Cvar_SetQuick(&sv_masters[0], "");
    Cvar_SetQuick(&net_slist_favorites, ("127.0.0.2 " + keyed.address()).c_str());
    ServerList_UpdateFavorites();
    // Drops the queries of the earlier cases, so the comparison below sees this refresh alone.
    keyed.received.clear();
    Run("net_slist");
    ASSERT_NE(Entry("127.0.0.2:26000"), nullptr);
    EXPECT_EQ(Entry("127.0.0.2:26000")->info.isfavorite, 1);
    // Two frames are enough: with no master to wait for, the query goes out in the first and the
    // answer is read in the second.
    Pump(2);
    EXPECT_EQ(keyed.received, std::vector<std::string>{FakeNet_Connectionless("getstatus")});
    ASSERT_NE(Entry(keyed.address()), nullptr);
    EXPECT_EQ(Entry(keyed.address())->query, SQS_QUERIED);
}

// The cases share one heartbeat timer, so their order matters and each time advance counts from
// the case before.
TEST_F(ServerListTest, HeartbeatsGoToTheMastersOfAPublicServer)
{
    fakemaster_t master;
    // Taken from the process id, 30000 to 49999, to keep test processes running at once off each
    // other's port.
    Cvar_SetValueQuick(&port, float(30000 + getpid() % 20000));
    NetConn_OpenServerPorts(1);
    const std::string address = master.address();
    Cvar_SetQuick(&sv_masters[3], address.c_str());
    sv.active = true;
    svs.maxclients = 8;
    const std::string heartbeat = FakeNet_Connectionless("heartbeat Glimmerfen\n");
    ASSERT_EQ(heartbeat.size(), 25u);
    const struct {
        const char *what;
        double advance;
        // Priority 2 sends at once, 1 brings the next heartbeat to within 30 s and 0 sends only
        // when it is due. Example: sent at t and next due at t + 120, pulled at t + 2 to t + 32,
        // so the case at t + 32.5 sends.
        int priority, pub, maxclients;
        float period;
        bool sent;
        // The cvar itself is corrected into the range 30 to 270: 10 becomes 30 and 600 becomes
        // 270. The cases after those show that the corrected period is the one that counts.
        float periodafter;
    } cases[] = {
        {"not public", 0, 2, 0, 8, 120, false, 120},
        {"one slot", 0, 2, 1, 1, 120, false, 120},
        {"at once", 0, 2, 1, 8, 120, true, 120},
        {"not due", 1, 0, 1, 8, 120, false, 120},
        {"pulled within 30 s, still not due", 1, 1, 1, 8, 120, false, 120},
        {"due after the pull", 30.5, 0, 1, 8, 120, true, 120},
        {"a short period is raised", 0, 2, 1, 8, 10, true, 30},
        {"after the raised period", 30.5, 0, 1, 8, 10, true, 30},
        {"a long period is lowered", 0, 2, 1, 8, 600, true, 270},
        {"not before 270 s", 269, 0, 1, 8, 270, false, 270},
        {"at 270 s", 1.5, 0, 1, 8, 270, true, 270},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        host.realtime += c.advance;
        Cvar_SetValueQuick(&sv_public, float(c.pub));
        Cvar_SetValueQuick(&sv_heartbeatperiod, c.period);
        svs.maxclients = c.maxclients;
        NetConn_Heartbeat(c.priority);
        std::vector<std::string> got;
        // Reading the socket empties it, so a heartbeat cannot be counted again in a later case.
        for (const fakenet_datagram_t &d : master.ReceiveAll())
            got.push_back(d.bytes);
        EXPECT_EQ(got, c.sent ? std::vector<std::string>{heartbeat} : std::vector<std::string>{});
        EXPECT_EQ(sv_heartbeatperiod.value, c.periodafter);
    }
    svs.maxclients = 0;
}

// Every reply kind, cut at every length and mutated, from a server and from
// the master this refresh asked: the cache never passes its size, the view
// only holds cache entries, texts stay terminated and an answered entry keeps
// its data.
TEST_F(ServerListTest, EveryReplyKindCutAndMutatedLeavesTheCacheSound)
{
    fakemaster_t master;
    fakeserver_t answered, garbage;
    const std::string address = master.address();
    // Set in both tables, so lists of either kind are accepted from this master and reach the
    // parsers.
    Cvar_SetQuick(&sv_masters[0], address.c_str());
    serverlist_kjmasters[1] = address.c_str();
    Cvar_SetValueQuick(&net_slist_queriespersecond, 0);   // nothing is sent to listed addresses
    Run("net_slist");
    Run("net_slistkj");
    const int client = ClientPort();
    answered.info += "\\clients\\2\\sv_maxclients\\4";
    // Sent before the cache is filled, so this server gets a slot and real data for the later
    // comparison.
    answered.SendTo(client, FakeNet_Connectionless("statusResponse\n" + answered.info + "\n1 2 \"x\"\n"));
    Pump(1);
    ASSERT_NE(Entry(answered.address()), nullptr);
    // A copy, not a pointer, so the live entry can be compared with it after each kind of reply.
    const serverlist_info_t kept = Entry(answered.address())->info;
    // With the answered server this leaves 39 slots free: enough for the garbage server's entry,
    // and few enough for the mutated lists to use up.
    for (int i = 0; i < SERVERLIST_TOTALSIZE - 40; i++) {
        const std::string cname = "10.2." + std::to_string(i / 200) + "." + std::to_string(i % 200) + ":1";
        ServerList_Add(SLIST_PROTOCOL_ENGINE, cname.c_str(), false);
    }

    // Longer than the largest text field checked below, which has room for 2800 bytes.
    const std::string longvalue(5000, 'v');
    // The explicit length keeps the zero bytes of the header. Its length bytes are filled in when
    // the packet is sent.
    std::string classic = std::string("\x80\0\0\0\x83", 5) + "127.0.0.1:1" + '\0' + "host" + '\0' + "map" + '\0' +
                          "\x04\x10\x03";
    std::string ext = FakeNet_Connectionless("getserversExtResponse") + std::string{'/', 0x20, 1} +
                      std::string(14, '\1') + std::string{0x6d, 0x38} + std::string{'\\', 10, 3, 3, 3, 0x69, 0x11};
    std::string list = FakeNet_Connectionless("getserversResponse");
    std::string kjlist = FakeNet_Connectionless("d\n");
    for (int i = 0; i < 8; i++) {
        // Eight different addresses to a list. The KJ entries on the next line have no marker
        // byte: just four of address and two of port.
        list += std::string{'\\', 10, 4, 4, char(i), 0x69, 0x11};
        kjlist += std::string{10, 5, 5, char(i), 0x69, 0x11};
    }
    const struct {
        const char *what;
        std::string reply;
        bool frommaster, classic;
    } kinds[] = {
        {"status", FakeNet_Connectionless("statusResponse\n\\gamename\\g\\mapname\\m\\hostname\\h\\clients\\9"
                                          "\\bots\\3\\sv_maxclients\\4\n0 0 \"p\"\n1 1 \"q\"\n"), false, false},
        {"status with long values", FakeNet_Connectionless("statusResponse\n\\hostname\\" + longvalue + "\\mapname\\" +
                                                           longvalue + "\n" + longvalue), false, false},
        {"info with a broken info string", FakeNet_Connectionless("infoResponse\n\\\\\\hostname\\\\mapname"), false,
         false},
        {"info", FakeNet_Connectionless("infoResponse\n\\gamename\\g\\modname\\" + longvalue + "\\protocol\\3"), false,
         false},
        {"KJ status", FakeNet_Connectionless("n\\hostname\\k\\maxclients\\8\\*gamedir\\x\n1 2 \"a\"\n\n\n"), false,
         false},
        {"classic", classic, false, true},
        {"master list", list, true, false},
        {"extended master list", ext, true, false},
        {"KJ master list", kjlist, true, false},
    };
    // Classic packets carry their own length, so the header is written again after each cut or
    // mutation. Without this a damaged packet would disagree with its length field and might not
    // get as far as the parser. Anything under 4 bytes has no room for the header and goes out as
    // it is.
    const auto send = [&](const std::string &bytes, bool frommaster, bool isclassic) {
        std::string packet = bytes;
        if (isclassic && packet.size() >= 4) {
            packet[0] = char(0x80);
            packet[1] = 0;
            // High byte first: a packet of 300 bytes gets 1 and 44.
            packet[2] = char(packet.size() >> 8);
            packet[3] = char(packet.size() & 0xff);
        }
        (frommaster ? static_cast<fakeudp_t &>(master) : garbage).SendTo(client, packet);
    };
    // A failed ASSERT returns from this lambda only, so the test goes on with the next kind and
    // reports further failures too.
    const auto check = [&] {
        ASSERT_LE(serverlist_cachecount, SERVERLIST_TOTALSIZE);
        ASSERT_LE(serverlist_viewcount, serverlist_cachecount);
        for (int i = 0; i < serverlist_viewcount; i++)
            ASSERT_LT(serverlist_viewlist[i], serverlist_cachecount);
        // Guarded because the garbage server has no entry until one of its replies has been
        // accepted.
        if (const serverlist_entry_t *g = Entry(garbage.address())) {
            // A length below the field's size proves that the terminator lies inside the field,
            // and strnlen does not read past it while checking.
            for (const char *text : {g->info.game, g->info.mod, g->info.map, g->info.zhstatus})
                ASSERT_LT(strnlen(text, 32), 32u);
            ASSERT_LT(strnlen(g->info.name, 128), 128u);
            ASSERT_LT(strnlen(g->info.players, 2800), 2800u);
            ASSERT_LT(strnlen(g->line1, 128), 128u);
        }
        // Compares the whole info block byte by byte, so a stray write into any field of the
        // answered entry shows up.
        ASSERT_EQ(std::memcmp(&Entry(answered.address())->info, &kept, sizeof(kept)), 0);
    };
    // A fixed seed makes the same mutations come up in each run, so a failure can be repeated.
    std::mt19937 rng(5114);
    // One time limit for all kinds together. On a slow machine it shortens the mutation rounds,
    // while the cuts below run in full.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int delivered = 0;
    for (const auto &kind : kinds) {
        SCOPED_TRACE(kind.what);
        // Runs from an empty datagram up to and including the whole reply, so each kind is also
        // delivered once undamaged.
        for (std::size_t cut = 0; cut <= kind.reply.size(); cut++) {
            send(kind.reply.substr(0, cut), kind.frommaster, kind.classic);
            // Reads after every fourth packet, so that few datagrams wait in the socket and none
            // is lost to a full buffer. The count runs on from kind to kind.
            if (++delivered % 4 == 0)
                Capture_Printed([] { NetConn_ClientParsePacket(); });
        }
        // Takes in the packets left over from the last group of four, so the check sees the effect
        // of them all.
        Capture_Printed([] { NetConn_ClientParsePacket(); });
        check();
        for (int round = 0; round < 300 && std::chrono::steady_clock::now() < deadline; round++) {
            std::string mutated = kind.reply;
            // Overwrites one to four bytes. The same place may be hit twice, and the new byte may
            // equal the old one.
            for (int k = 1 + int(rng() % 4); k > 0; k--)
                mutated[rng() % mutated.size()] = char(rng());
            // About one in three is also cut, always to less than its full length and sometimes to
            // nothing.
            if (rng() % 3 == 0)
                mutated.resize(rng() % mutated.size());
            send(mutated, kind.frommaster, kind.classic);
            if (++delivered % 4 == 0)
                Capture_Printed([] { NetConn_ClientParsePacket(); });
        }
        Capture_Printed([] { NetConn_ClientParsePacket(); });
        check();
    }
    EXPECT_EQ(serverlist_cachecount, SERVERLIST_TOTALSIZE);   // the lists filled it, and no further
    const serverlist_entry_t *g = Entry(garbage.address());
    ASSERT_NE(g, nullptr);
    // The undamaged replies alone are enough to mark this server as answered, which shows that the
    // parsers were reached and did not simply reject everything.
    EXPECT_EQ(g->query, SQS_QUERIED);
}

} // namespace
