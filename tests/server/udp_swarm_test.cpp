// udp_swarm_test.cpp - the many-client UDP driver against the server of this
// process: its clients sign on over 127.0.0.1, their sign-on commands are
// carried out, their moves reach their slots and their acknowledgements
// reach the entity databases.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fixtures/server_fixture.h"
#include "fixtures/server_frame.h"
#include "fixtures/udp_swarm.h"
#include "net/entityframe5.h"
#include "net/netconn.h"
#include "server/server.h"

namespace {

constexpr int SWARM_CLIENTS = 4;
constexpr double SWARM_WAIT = 20;          // seconds the sign-on may take
constexpr int SWARM_MOVES = 72;

double SwarmTest_Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

TEST(UdpSwarm, SignsOnMovesAndAcknowledges)
{
    serverfixture_t server;
    server.Command("maxplayers " + std::to_string(SWARM_CLIENTS));
    server.Command("sv_protocolname VX7");
    server.Command("net_connectfloodblockingtimeout 0");   // every client comes from 127.0.0.1
    server.Command("map room");
    ASSERT_TRUE(sv.active);
    ASSERT_EQ(svs.maxclients, SWARM_CLIENTS);
    // The handshake limit of 2 makes the later clients wait their turn.
    udp_swarm_t swarm(SWARM_CLIENTS, port.integer, {"rate 25000", "rate_burstsize 1024"});
    ASSERT_TRUE(swarm.ok());
    const auto start = std::chrono::steady_clock::now();
    const auto mover = [](int client, std::uint32_t) { return udpswarm_move_t{.yaw = 90, .forward = 100 + client}; };
    int playing = 0;
    long tick = 0;
    while (playing < SWARM_CLIENTS && SwarmTest_Seconds(start) < SWARM_WAIT) {
        ServerFrame_Run(nullptr);
        playing = swarm.SignOnStep(2);
        swarm.SendMoves(mover);
        ServerFrame_SleepUntilTick(start, ++tick);
    }
    ASSERT_EQ(playing, SWARM_CLIENTS);
    for (int i = 0; i < SWARM_CLIENTS; i++) {
        SCOPED_TRACE(i);
        const server_client_t &c = svs.clients[i];
        EXPECT_TRUE(c.active && c.begun);
        EXPECT_EQ(c.rate, 25000);
        EXPECT_EQ(c.rate_burstsize, 1024);
    }

    ServerFrame_Run(nullptr);              // reads the moves of the last sign-on tick
    ServerFrame_GiveBodies(256, 48, nullptr);   // walking players: their moves are run as they come
    std::vector<std::uint32_t> first(SWARM_CLIENTS);
    for (int i = 0; i < SWARM_CLIENTS; i++)
        first[std::size_t(i)] = svs.clients[i].current_move.sequence;
    for (int n = 0; n < SWARM_MOVES; n++) {
        ServerFrame_Run(nullptr);
        swarm.Receive();
        swarm.SendMoves(mover);
        ServerFrame_SleepUntilTick(start, ++tick);
    }
    ServerFrame_Run(nullptr);              // reads the last moves
    EXPECT_GE(swarm.traffic().entity_frames, SWARM_CLIENTS * SWARM_MOVES / 2);
    EXPECT_EQ(swarm.traffic().rejects, 0);
    for (int i = 0; i < SWARM_CLIENTS; i++) {
        SCOPED_TRACE(i);
        const server_client_t &c = svs.clients[i];
        EXPECT_EQ(c.current_move.sequence, first[std::size_t(i)] + SWARM_MOVES);
        EXPECT_FLOAT_EQ(c.current_move.viewangles[1], 90);
        EXPECT_GT(c.acked_frame, SWARM_MOVES / 2);
        EXPECT_LE(c.acked_frame, c.entity_db5 ? c.entity_db5->latest_frame : 0);
    }
    // Which client has which slot is the server's choice; the speeds tell them apart.
    std::vector<bool> seen(SWARM_CLIENTS);
    for (int i = 0; i < SWARM_CLIENTS; i++) {
        const int client = int(svs.clients[i].current_move.forwardmove) - 100;
        ASSERT_TRUE(client >= 0 && client < SWARM_CLIENTS) << svs.clients[i].current_move.forwardmove;
        EXPECT_FALSE(seen[std::size_t(client)]) << client;
        seen[std::size_t(client)] = true;
    }
}

} // namespace
