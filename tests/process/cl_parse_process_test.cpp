// cl_parse_process_test.cpp - the client's parser against a real session: the
// dedicated binary in each server protocol, signed on to by the UDP test
// client; every message it sent, decoded by the test decoder and parsed in
// this process, leaves the client holding what the decoder read.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/cl_main.h"
#include "client/client.h"
#include "core/host.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/process_fixture.h"
#include "fixtures/server_fixture.h"
#include "fixtures/svc_builder.h"
#include "fixtures/svc_decoder.h"
#include "fixtures/tempgame_fixture.h"
#include "fixtures/udp_testclient.h"
#include "models/model_shared.h"
#include "net/protocol.h"

namespace {

constexpr double WAIT = 10;                // seconds any one reply may take
// A fixed span, so the number of datagrams recorded varies from run to run; the test asks for more
// than zero, not for a count.
constexpr double FRAMES = 0.5;             // seconds of frame datagrams recorded
// The single byte that Record sends as a whole message to leave the server once it has taken what
// it needs.
constexpr std::uint8_t CLC_DISCONNECT = 2;

// The number after " key " in a decoded line; NaN when absent.
double Number(const std::string &line, const std::string &key)
{
    // The spaces on both sides make the key match as a whole word: in "svc_time time 12.5" the key
    // "time" is found at the second word, not inside the first, and skipping key.size() + 2 = 6
    // characters lands on the 1. NaN equals nothing, so a plain comparison with an absent field
    // reports a difference.
    const std::size_t at = line.find(" " + key + " ");
    return at == std::string::npos ? NAN : std::strtod(line.c_str() + at + key.size() + 2, nullptr);
}

// The decoder prints six significant digits.
bool Near(double held, double printed)
{
    // Rounding to six digits moves a value by at most 5e-6 of its size: 123456.7 printed as 123457
    // is off by 0.3, within the 0.617 allowed. The floor of 1.0 keeps the tolerance from shrinking
    // to nothing near zero. A NaN on either side fails the test.
    return std::fabs(held - printed) <= 5e-6 * std::max(1.0, std::fabs(printed));
}

// The quoted text after " key ".
std::string Text(const std::string &line, const std::string &key)
{
    // An absent key and an empty quoted text both give "", so a caller can't tell them apart. The
    // text ends at the next quote mark.
    const std::size_t at = line.find(" " + key + " \"");
    if (at == std::string::npos)
        return "";
    const std::size_t start = at + key.size() + 3;
    return line.substr(start, line.find('"', start) - start);
}

bool Starts(const std::string &line, const char *name)
{
    // The name must be the whole first word, ended by a space or the end of the line, so a longer
    // message name that begins with it does not match.
    return !line.compare(0, std::strlen(name), name) && (line.size() == std::strlen(name) || line[std::strlen(name)] == ' ');
}

// The numbers after every " key " of the line.
std::vector<int> Numbers(const std::string &line, const std::string &key)
{
    std::vector<int> out;
    // Each step lands on the first digit after the key, leaving the space behind that number to
    // open the next match: " update 3 update 7" is found at 0, then searched from 8 and found at
    // 9, giving 3 and 7.
    for (std::size_t at = 0; (at = line.find(" " + key + " ", at)) != std::string::npos; at += key.size() + 2)
        out.push_back(std::atoi(line.c_str() + at + key.size() + 2));
    return out;
}

// What the client must hold after a decoded message; "" when it does.
std::string Difference(const std::string &line)
{
    // The test calls this after the client has parsed the whole message, so every line is held
    // against the state at the message's end. Kinds of line with no branch below count as
    // agreeing.
    const auto differ = [&](const std::string &what) { return what + " differs after: " + line; };
    if (Starts(line, "svc_time") && !Near(cl.mtime[0], Number(line, "time")))
        return differ("the server time");
    if (Starts(line, "svc_updatestat") && !Near(cl.stats[int(Number(line, "stat"))], Number(line, "value")))
        return differ("the stat");
    if (Starts(line, "svc_updatename") && Text(line, "name") != cl.scores[int(Number(line, "slot"))].name)
        return differ("the player name");
    if (Starts(line, "svc_updatefrags") && cl.scores[int(Number(line, "slot"))].frags != Number(line, "frags"))
        return differ("the frags");
    if (Starts(line, "svc_updatecolors") && cl.scores[int(Number(line, "slot"))].colors != Number(line, "colors"))
        return differ("the colours");
    if (Starts(line, "svc_lightstyle") && Text(line, "pattern") != cl.lightstyles[int(Number(line, "style"))].map)
        return differ("the light style");
    if (Starts(line, "svc_setview") && cl.viewentity != Number(line, "entity"))
        return differ("the view entity");
    if (Starts(line, "svc_serverinfo") &&
        (Text(line, "model") != cl.model_name[1] || cl.maxclients != Number(line, "maxclients")))
        return differ("the server info");
    if (Starts(line, "svc_spawnbaseline")) {
        const entity_state_t &s = cl.entities[int(Number(line, "entity"))].state_baseline;
        if (s.modelindex != Number(line, "model") || s.frame != Number(line, "frame") || !s.active)
            return differ("the baseline");
    }
    if (Starts(line, "svc_clientdata")) {
        // Either field may be missing from the line. It then reads as NaN and is passed over,
        // where the other branches would report a difference. The items go through Near because a
        // large value is printed rounded.
        const double health = Number(line, "health"), items = Number(line, "items");
        if ((!std::isnan(health) && cl.stats[0] != health) || (!std::isnan(items) && !Near(cl.stats[15], items)))
            return differ("the player data");
    }
    if (Starts(line, "svc_entities") || Starts(line, "fastupdate")) {
        // A fastupdate line names its one entity under "entity", while svc_entities lists its
        // entities under "update". Each must be within the client's table and active; the bound is
        // tested first so that the array is not read past the entities held.
        for (const int n : Numbers(line, Starts(line, "fastupdate") ? "entity" : "update"))
            if (n >= cl.num_entities || !cl.entities[n].state_current.active)
                return differ("entity " + std::to_string(n));
        // A removed entity may lie beyond num_entities: one the client never held counts as gone.
        for (const int n : Numbers(line, "remove"))
            if (n < cl.num_entities && cl.entities[n].state_current.active)
                return differ("entity " + std::to_string(n));
    }
    return "";
}

// The carried fields of every entity the message's entity sections held,
// against the client's current state; "" when they agree.
std::string CarriedDifference(const svc_session_t &session)
{
    for (const svc_carried_t &c : session.carried) {
        const int n = c.state.number;
        if (n >= cl.num_entities)
            return "entity " + std::to_string(n) + " is not held";
        // The flags in c tell which fields the message carried; the others are not compared.
        // Origins are compared exactly, without Near, because the decoder hands over the values
        // here and not printed text.
        const entity_state_t &s = cl.entities[n].state_current;
        for (int i = 0; i < 3; i++)
            if (c.origin[i] && s.origin[i] != c.state.origin[i])
                return "the origin of entity " + std::to_string(n) + " differs";
        if (c.model && s.modelindex != c.state.modelindex)
            return "the model of entity " + std::to_string(n) + " differs";
        if (c.frame && s.frame != c.state.frame)
            return "the frame of entity " + std::to_string(n) + " differs";
    }
    return "";
}

// Runs one server at a time, reusing the same process_t and port for each protocol, and records
// its session through the UDP test client for the parser to replay.
class CLParseProcess : public TolvaProcess {
protected:
    enginestate_guard_t engine_state;      // the client's side lives in this process
    std::optional<tempgame_t> client;
    // Taken from the process id, so that test processes running side by side seldom collide: pid
    // 23456 gives 42000 + 3456 = 45456. The range is 42000 to 61999.
    const int port = 42000 + int(getpid() % 20000);
    process_t server;

    void TearDown() override
    {
        // Catches the server still running when an assertion ends the test before its own
        // Process_Finish.
        if (server.pid > 0)
            Process_Finish(&server, "quit\n", 10);
    }

    // Returns once the server has printed its third StartFrame line, so the test does not connect
    // before the map is running. A failed ASSERT leaves only this function, hence the caller's
    // ASSERT_NO_FATAL_FAILURE.
    void StartServer(protocolversion_t p)
    {
        const std::string name = Protocol_NameForEnum(p);
        // A separate tree for each protocol keeps one server's files from reaching the next.
        const std::string root = dir.path() + "/" + name;
        ServerFixture_WriteTree(root, "base", {"room"}, ServerFixture_Program());
        const std::vector<std::string> args = {
            "-basedir", root, "-nohome", "-dedicated", "+net_address", "127.0.0.1", "+port", std::to_string(port),
            "+net_connectfloodblockingtimeout", "0", "+maxplayers", "4", "+sv_protocolname", name, "+map", "room"};
        ASSERT_TRUE(Process_Start(&server, process_tolva, args)) << name;
        ASSERT_TRUE(Process_WaitForOutput(&server, "StartFrame 3\n")) << name << server.outread;
    }

    // The session's messages in the order this client takes them: the
    // reliable sign-on, then the frame datagrams. The player gets a model, so
    // that the frames carry an entity.
    std::vector<std::vector<std::uint8_t>> Record(udp_testclient_t *udp, protocolversion_t p)
    {
        std::vector<std::vector<std::uint8_t>> messages;
        std::vector<std::uint8_t> m;
        EXPECT_EQ(udp->Connect("\\name\\tester", WAIT, Protocol_NameForEnum(p)), "accept");
        // Keeps every reliable message, including the one that ends the wait, until one whose last
        // decoded line is the given stage. It decodes without a session since only that last line
        // matters; the test decodes again in full. When nothing arrives within WAIT it records a
        // failure and Record goes on.
        const auto until = [&](const char *stage) {
            while (udp->NextReliable(&m, WAIT)) {
                messages.push_back(m);
                const svc_decoded_t d = SVC_Decode(m, p);
                if (d.ok && !d.messages.empty() && d.messages.back() == stage)
                    return;
            }
            ADD_FAILURE() << "no " << stage;
        };
        // Each command answers the stage just received, so the order of waits and commands must
        // stay as it is.
        until("svc_signonnum stage 1");
        EXPECT_TRUE(udp->StringCommand("prespawn", WAIT));
        until("svc_signonnum stage 2");
        EXPECT_TRUE(udp->StringCommand("spawn", WAIT));
        until("svc_signonnum stage 3");
        EXPECT_TRUE(udp->StringCommand("begin", WAIT));
        const std::string shape = "prvm_edictset server 1 model maps/room.bsp\nprvm_edictset server 1 modelindex 1\n";
        EXPECT_EQ(write(server.in, shape.data(), shape.size()), ssize_t(shape.size()));
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(FRAMES);
        // Polling takes in datagrams while reliable messages are stored as they come.
        while (std::chrono::steady_clock::now() < end) {
            udp->Poll();
            if (udp->NextReliable(&m, 0.01))
                messages.push_back(m);
        }
        // Appended after all reliable messages, so the client has the sign-on behind it before it
        // parses a frame.
        for (auto &datagram : udp->TakeUnreliable())
            messages.push_back(std::move(datagram));
        udp->SendUnreliable({CLC_DISCONNECT});
        return messages;
    }
};

TEST_F(CLParseProcess, EveryServerProtocolsSessionParsesAsDecoded)
{
    // The client is set up once and serves all protocols; SVC_PrimeClient is called again for each
    // session.
    client.emplace("clparseprocess");
    host.videostarted = 1;
    Mod_Init();
    CL_Init();
    for (const protocolversion_t p : svc_server_protocols) {
        SCOPED_TRACE(Protocol_NameForEnum(p));
        ASSERT_NO_FATAL_FAILURE(StartServer(p));
        udp_testclient_t udp(AF_INET, port);
        // The session is recorded whole before any of it is parsed, so the replay does not depend
        // on network timing.
        const std::vector<std::vector<std::uint8_t>> messages = Record(&udp, p);
        EXPECT_GT(messages.size(), 4u);
        Capture_Printed([&] { ASSERT_EQ(SVC_PrimeClient(p, 0), ""); });
        int frames = 0;
        std::size_t carried = 0;
        // Passed to each decode of this protocol's messages, and made anew for the next protocol.
        svc_session_t session;
        std::string printed;
        for (const std::vector<std::uint8_t> &m : messages) {
            const svc_decoded_t d = SVC_Decode(m, p, session);
            std::string error;
            printed += Capture_Printed([&] { error = SVC_ParseInClient(m); });
            // A parse error ends the test, since later messages would be compared with a broken
            // state; a mismatch only records a failure and goes on.
            ASSERT_EQ(error, "") << printed;
            EXPECT_TRUE(d.ok) << d.error;
            for (const std::string &line : d.messages)
                EXPECT_EQ(Difference(line), "");
            EXPECT_EQ(CarriedDifference(session), "");
            carried += session.carried.size();
            // Counts the messages that open with svc_time as frames.
            frames += d.ok && !d.messages.empty() && Starts(d.messages.front(), "svc_time");
        }
        // Record waits for stages 1 to 3 only; the client must have reached 4 by the end of the
        // recorded messages.
        EXPECT_EQ(cls.signon, 4);
        EXPECT_EQ(cls.protocol, Protocol_EnumForNumber(Protocol_NumberForEnum(p)));   // TOLVA's number reads as TOLVAVX
        EXPECT_GT(frames, 0);
        if (p != PROTOCOL_VX4) {
            EXPECT_GT(carried, 0u);        // the player's entity was compared
        }
        // The server must be gone before the next round, which starts another on the same port.
        Process_Finish(&server, "quit\n", 30);
    }
}

} // namespace
