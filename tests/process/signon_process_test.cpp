// signon_process_test.cpp - the real binary as a dedicated server on the
// fixture's game tree, signed on to by the UDP test client over 127.0.0.1
// and [::1]: challenge, connect, the server info in order, the replies to
// prespawn, spawn and begin, and the disconnect that frees the slot.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures/client_slots.h"
#include "fixtures/process_fixture.h"
#include "fixtures/server_fixture.h"
#include "fixtures/spawn_reply.h"
#include "fixtures/svc_decoder.h"
#include "fixtures/udp_testclient.h"
#include "net/protocol.h"

namespace {

constexpr double WAIT = 10;                // seconds any one reply may take
constexpr std::uint8_t CLC_DISCONNECT = 2;

std::string Lines(const std::vector<std::string> &messages)
{
    std::string text;
    for (const std::string &m : messages)
        text += m + "\n";
    return text;
}

class SignonProcess : public TolvaProcess {
protected:
    const int port = 40000 + int(getpid() % 20000);
    process_t server;

    // A case that stopped early leaves no server behind.
    void TearDown() override
    {
        if (server.pid > 0)
            Process_Finish(&server, "quit\n", 10);
    }

    void StartServer(const std::vector<std::string> &extra = {})
    {
        ServerFixture_WriteTree(dir.path(), "base", {"room"}, ServerFixture_Program());
        std::vector<std::string> args = {"-dedicated", "+net_address", "127.0.0.1", "+net_address_ipv6", "::1",
                                         "+port", std::to_string(port), "+net_connectfloodblockingtimeout", "0",
                                         "+maxplayers", "4"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"+map", "room"});
        ASSERT_TRUE(Process_Start(&server, process_tolva, Arguments(args)));
        ASSERT_TRUE(Process_WaitForOutput(&server, "StartFrame 3\n")) << server.outread;
    }

    // The reliable messages up to the end of the server info, decoded.
    static std::vector<std::string> Serverinfo(udp_testclient_t *client)
    {
        std::vector<std::string> messages;
        std::vector<std::uint8_t> message;
        while (client->NextReliable(&message, WAIT)) {
            const svc_decoded_t d = SVC_Decode(message, PROTOCOL_VX7);
            EXPECT_TRUE(d.ok) << d.error;
            messages.insert(messages.end(), d.messages.begin(), d.messages.end());
            if (!messages.empty() && messages.back() == "svc_signonnum stage 1")
                break;
        }
        return messages;
    }
};

// prespawn: the level's sign-on data and stage 2; spawn: the game's state
// around the client data and stage 3; begin: nothing more reliable.
void SignonCommands(udp_testclient_t *client)
{
    std::vector<std::uint8_t> message;
    ASSERT_TRUE(client->StringCommand("prespawn", WAIT));
    ASSERT_TRUE(client->NextReliable(&message, WAIT));
    const svc_decoded_t prespawn = SVC_Decode(message, PROTOCOL_VX7);
    ASSERT_TRUE(prespawn.ok) << prespawn.error;
    EXPECT_EQ(Lines(prespawn.messages), "svc_signonnum stage 2\n");   // the room holds no baselines

    ASSERT_TRUE(client->StringCommand("spawn", WAIT));
    ASSERT_TRUE(client->NextReliable(&message, WAIT));
    const spawnreply_t spawn = SpawnReply_Split(message, 9, PROTOCOL_VX7);
    ASSERT_EQ(spawn.before.size(), 9u) << spawn.clientdata.size();
    EXPECT_EQ(spawn.before[0].rfind("svc_time time ", 0), 0u) << spawn.before[0];
    const std::vector<std::string> rest(spawn.before.begin() + 1, spawn.before.end());
    const std::vector<std::string> expected = {
        "svc_updatename slot 0 name \"unconnected\"",
        "svc_updatefrags slot 0 frags 0",
        "svc_updatecolors slot 0 colors 0",
        "svc_updatestat stat 11 value 0",
        "svc_updatestat stat 12 value 0",
        "svc_updatestat stat 13 value 0",
        "svc_updatestat stat 14 value 0",
        "svc_setangle pitch 0 yaw 0 roll 0",
    };
    EXPECT_EQ(Lines(rest), Lines(expected));
    EXPECT_EQ(Lines(spawn.after), "svc_signonnum stage 3\n");

    ASSERT_TRUE(client->StringCommand("begin", WAIT));
    EXPECT_FALSE(client->NextReliable(&message, 0.5));
}

TEST_F(SignonProcess, SignsOnOverLoopback)
{
    StartServer();
    const int families[] = {AF_INET, AF_INET6};
    for (const int family : families) {
        SCOPED_TRACE(family == AF_INET ? "127.0.0.1" : "[::1]");
        udp_testclient_t client(family, port);
        if (!client.ok())
            continue;                      // no such family on this machine
        ASSERT_EQ(client.Connect("\\name\\tester", WAIT), "accept");
        const std::vector<std::string> info = Serverinfo(&client);
        ASSERT_GE(info.size(), 6u) << Lines(info);
        EXPECT_EQ(info[0].rfind("svc_print text \"\nServer: ", 0), 0u) << info[0];
        EXPECT_EQ(info[1], "svc_stufftext text \"cl_serverextension_download 2\n\"");
        const std::vector<std::string> tail(info.end() - 4, info.end());
        const std::vector<std::string> expected = {
            "svc_serverinfo protocol " + std::to_string(Protocol_NumberForEnum(PROTOCOL_VX7)) +
                " maxclients 4 gametype 1 message \"\" model \"maps/room.bsp\" models 1 sounds 0",
            "svc_cdtrack track 0 loop 0",
            "svc_setview entity 1",            // slot 0 each time: a disconnect frees it
            "svc_signonnum stage 1",
        };
        EXPECT_EQ(Lines(tail), Lines(expected));
        SignonCommands(&client);
        client.SendUnreliable({CLC_DISCONNECT});
        EXPECT_TRUE(Process_WaitForOutput(&server, "Client \"unconnected\" dropped\n", int(WAIT)))
            << server.outread;
        server.outread.clear();
    }
    const process_result_t r = Process_Finish(&server, "quit\n", 30);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The x of the first line of text that holds three numbers and nothing
// else, or NaN when none does.
float FirstVectorX(const std::string &text)
{
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start, end - start);
        float v[3];
        int used = 0;
        if (std::sscanf(line.c_str(), "%f %f %f%n", &v[0], &v[1], &v[2], &used) == 3 &&
            std::size_t(used) == line.size())
            return v[0];
    }
    return NAN;
}

// The x of the player's origin, as the server's console prints it among the
// program's own lines.
float PlayerX(process_t *server)
{
    server->outread.clear();
    const std::string line = "prvm_edictget server 1 origin\n";
    EXPECT_EQ(write(server->in, line.data(), line.size()), ssize_t(line.size()));
    float x = FirstVectorX(server->outread);
    for (int second = 0; second < int(WAIT) && std::isnan(x); ++second) {
        Process_WaitForOutput(server, "\x01", 1);   // reads for a second
        x = FirstVectorX(server->outread);
    }
    EXPECT_FALSE(std::isnan(x)) << server->outread;
    return x;
}

// One second of moves with forward speed forward at yaw 0, sent each 1/72 s.
void RunMoves(udp_testclient_t *client, int forward, std::uint32_t *sequence)
{
    for (int i = 0; i < 72; ++i) {
        wire_t move;
        testmove_t m;
        m.sequence = ++*sequence;
        m.time = float(*sequence) / 72;
        m.forward = forward;
        ClientSlots_WriteMove(move, PROTOCOL_VX7, m);
        client->SendUnreliable(move.bytes);
        std::vector<std::uint8_t> reliable;
        client->NextReliable(&reliable, 1.0 / 72);   // reads and acknowledges what came meanwhile
    }
}

// The player's moves come over UDP and the server runs them: forward moves
// carry the player to the room's east wall, backward ones back past the start.
TEST_F(SignonProcess, MovesDriveThePlayer)
{
    StartServer({"+sv_clmovement_enable", "0"});
    udp_testclient_t client(AF_INET, port);
    ASSERT_EQ(client.Connect("\\name\\tester", WAIT), "accept");
    Serverinfo(&client);
    std::vector<std::uint8_t> reply;
    for (const char *command : {"prespawn", "spawn"}) {
        ASSERT_TRUE(client.StringCommand(command, WAIT));
        ASSERT_TRUE(client.NextReliable(&reply, WAIT));
    }
    ASSERT_TRUE(client.StringCommand("begin", WAIT));
    // The fixture's program gives its player no body or health: the console does.
    const std::string body = "prvm_edictset server 1 movetype 3\nprvm_edictset server 1 solid 3\n"
                             "prvm_edictset server 1 mins \"-16 -16 -24\"\nprvm_edictset server 1 maxs \"16 16 32\"\n"
                             "prvm_edictset server 1 origin \"128 128 40\"\nprvm_edictset server 1 health 100\n";
    ASSERT_EQ(write(server.in, body.data(), body.size()), ssize_t(body.size()));
    std::uint32_t sequence = 0;
    RunMoves(&client, 0, &sequence);
    const float start = PlayerX(&server);
    EXPECT_NEAR(start, 128, 1) << server.outread;
    RunMoves(&client, 400, &sequence);
    const float east = PlayerX(&server);
    EXPECT_GT(east, 200) << server.outread;
    RunMoves(&client, -400, &sequence);
    EXPECT_LT(PlayerX(&server), 100) << server.outread;
}

} // namespace
