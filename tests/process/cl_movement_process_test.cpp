// cl_movement_process_test.cpp - the client, in this process, joins the
// dedicated binary on make run's level over 127.0.0.1 with prediction on and
// walks a scripted path: its moves go out at cl_netfps, each predicted origin
// lies where the server later puts the player, a second player moved by the
// UDP test client is drawn between its two newest states, and a server silent
// past cl_movement_nettimeout stops the move history.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/cl_input.h"
#include "client/cl_main.h"
#include "client/cl_parse.h"
#include "client/cl_world.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/host_cmd.h"
#include "fixtures/client_slots.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/process_fixture.h"
#include "fixtures/tempgame_fixture.h"
#include "fixtures/udp_testclient.h"
#include "models/model_shared.h"
#include "net/netconn.h"
#include "world/world.h"

namespace fsys = std::filesystem;

namespace {

constexpr double WAIT = 20;                // seconds the sign-on may take
constexpr double FRAME = 0.005;            // the client's frames: 200 a second
constexpr double WALK = 5;                 // seconds of the scripted path
constexpr int SECOND_PLAYER = 2;

double Now()
{
    using clock = std::chrono::steady_clock;
    static const clock::time_point start = clock::now();
    return 100 + std::chrono::duration<double>(clock::now() - start).count();
}

class CLMovementProcess : public TolvaProcess {
protected:
    enginestate_guard_t engine_state;      // the client's side lives in this process
    std::optional<tempgame_t> client;
    const int port = 44000 + int(getpid() % 20000);
    process_t server;

    void SetUp() override
    {
        TolvaProcess::SetUp();
        if (IsSkipped())
            return;
        // make run's game directory and its scripts.
        const fsys::path level = fsys::path(TOLVA_BINARY_DIR) / "run/base";
        for (const fsys::path &from : {level, fsys::path(TOLVA_SOURCE_DIR) / "run/base"})
            fsys::copy(from, fsys::path(dir.path()) / "base",
                       fsys::copy_options::recursive | fsys::copy_options::overwrite_existing);
        client.emplace("clmovementprocess");
        fsys::create_directories(fsys::path(client->base()) / "base/maps");
        fsys::copy_file(level / "maps/start.bsp", fsys::path(client->base()) / "base/maps/start.bsp");
    }
    void TearDown() override
    {
        if (server.pid > 0) {
            kill(server.pid, SIGCONT);
            Process_Finish(&server, "quit\n", 10);
        }
    }

    void StartServer()
    {
        ASSERT_TRUE(Process_Start(&server, process_tolva,
                                  Arguments({"-dedicated", "-port", std::to_string(port), "+net_address", "127.0.0.1",
                                             "+net_address_ipv6", "::1", "+net_connectfloodblockingtimeout", "0"})));
        ASSERT_TRUE(Process_WaitForOutput(&server, "Server spawned.\n", 60)) << server.outread;
    }
    void ServerCommand(const std::string &text)
    {
        ASSERT_EQ(write(server.in, text.data(), text.size()), ssize_t(text.size()));
    }

    static void StartClient()
    {
        host.videostarted = 1;
        Mod_Init();
        World_Init();
        for (cvar_t *v : {&cszh_progcrc, &cszh_progsize, &cszh_progname})
            Cvar_RegisterVariable(v);   // the server's init registers them in the binary
        CL_Init();
        for (cvar_t *v : {&cl_rate, &cl_rate_burstsize})
            if (!Cvar_FindVar(v->name))
                Cvar_RegisterVariable(v);
        NetConn_Init();
        Cvar_SetQuick(&net_address, "127.0.0.1");
        Cvar_SetQuick(&cl_movement, "1");
        Cvar_SetQuick(&cl_netfps, "72");
        Cvar_SetQuick(&cl_lerpexcess, "0");
    }

    // One client frame at the real clock: packets in, the move out, the world.
    static void Frame()
    {
        const double now = Now();
        const double dt = std::max(0.0, now - host.realtime);
        host.realtime = now;
        cl.realframetime = dt;
        cl.oldtime = cl.time;
        cl.time += dt;
        NetConn_ClientParsePacket();
        Cbuf_Execute();
        CL_SendMove();
        CL_UpdateWorld();
    }
    // Frames until done holds; false when seconds passed first.
    static bool FramesUntil(const std::function<bool()> &done, double seconds, const std::function<void()> &each = {})
    {
        const double end = Now() + seconds;
        while (Now() < end) {
            Frame();
            if (each)
                each();
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::duration<double>(FRAME));
        }
        return false;
    }
};

TEST_F(CLMovementProcess, PredictionKeepsToTheServerOnAScriptedWalk)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    std::string printed = Capture_Printed([] { StartClient(); });
    host.realtime = Now();
    printed += Capture_Printed([&] {
        CL_BeginConnect(("127.0.0.1:" + std::to_string(port)).c_str(), 0);
        FramesUntil([] { return cls.signon == SIGNONS; }, WAIT);
    });
    ASSERT_EQ(cls.signon, SIGNONS) << printed;
    ASSERT_EQ(cls.protocol, PROTOCOL_VX7) << printed;

    // The second player, standing apart; both players get the map's model,
    // so that their entities are sent.
    udp_testclient_t other(AF_INET, port);
    ASSERT_EQ(other.Connect("\\name\\other", WAIT), "accept");
    std::vector<std::uint8_t> m;
    for (const char *stage : {"prespawn", "spawn", "begin"}) {
        while (other.NextReliable(&m, 0.2)) {
        }
        ASSERT_TRUE(other.StringCommand(stage, WAIT)) << stage;
    }
    ServerCommand("prvm_edictset server 1 model maps/start.bsp\nprvm_edictset server 1 modelindex 1\n"
                  "prvm_edictset server 2 model maps/start.bsp\nprvm_edictset server 2 modelindex 1\n"
                  "prvm_edictset server 2 origin \"64 200 24\"\n");
    ASSERT_TRUE(FramesUntil([] { return cl.num_entities > SECOND_PLAYER &&
                                        cl.entities[SECOND_PLAYER].state_current.active &&
                                        cl.entities[cl.playerentity].state_current.modelindex; },
                            WAIT))
        << "the players' entities never came";

    // The walk: forward for half of it, then right, then standing; the other
    // player walks across meanwhile.
    std::map<std::uint32_t, std::array<float, 3>> predicted;   // by the sequence of the newest move
    int compared = 0, between = 0, packets_from = cls.netcon->stats.unreliableMessagesSent;
    float worst = 0, otherlow = 1e9f, otherhigh = -1e9f;
    std::uint32_t othersequence = 100;
    double othertime = 0;
    const double start = Now();
    const auto step = [&] {
        const double t = Now() - start;
        cl.viewangles[1] = t < WALK / 2 ? 0 : 90;
        cl.cmd.forwardmove = t < WALK * 0.8 ? 200 : 0;
        if (t - othertime >= 1.0 / 72) {
            othertime = t;
            testmove_t move;
            move.sequence = othersequence++;
            move.time = float(cl.mtime[0]);
            move.angles[1] = 90;
            move.forward = t < WALK / 2 ? 150 : -150;
            wire_t w;
            ClientSlots_WriteMove(w, PROTOCOL_VX7, move);
            other.SendUnreliable(w.bytes);
            other.Poll();
        }
    };
    const auto check = [&] {
        // Under the sequence of the move just sent, what the prediction made of it.
        if (cl.movement_predicted && cl.movecmd[0].msec == 0)
            predicted[cl.movecmd[1].sequence] = {cl.movement_origin[0], cl.movement_origin[1], cl.movement_origin[2]};
        const auto p = predicted.find(cls.server_move_sequence);
        if (p != predicted.end()) {
            const float *origin = cl.entities[cl.playerentity].state_current.origin;
            for (int k = 0; k < 3; k++)
                worst = std::max(worst, std::fabs(origin[k] - p->second[k]));
            compared++;
            predicted.erase(predicted.begin(), std::next(p));
        }
        const cl_entity_t &o = cl.entities[SECOND_PLAYER];
        float drawn[3];
        Mat4_GetOrigin(&o.render.model_to_world, drawn);
        bool inside = true;
        for (int k = 0; k < 3; k++) {
            const float lo = std::min(o.prev_origin[k], o.next_origin[k]) - 0.01f;
            const float hi = std::max(o.prev_origin[k], o.next_origin[k]) + 0.01f;
            inside = inside && drawn[k] >= lo && drawn[k] <= hi;
        }
        EXPECT_TRUE(inside) << drawn[0] << " " << drawn[1] << " " << drawn[2];
        between += inside;
        otherlow = std::min(otherlow, drawn[1]);
        otherhigh = std::max(otherhigh, drawn[1]);
    };
    printed = Capture_Printed([&] {
        FramesUntil([] { return false; }, WALK, [&] {
            step();
            check();
        });
    });
    const double seconds = Now() - start;
    const double rate = (cls.netcon->stats.unreliableMessagesSent - packets_from) / seconds;
    EXPECT_GT(rate, 72 * 0.9) << printed;
    EXPECT_LT(rate, 72 * 1.1) << printed;
    EXPECT_GT(compared, 72 * 2) << printed;
    EXPECT_LE(worst, 1) << printed;
    EXPECT_GT(between, 200);
    EXPECT_GT(otherhigh - otherlow, 30) << "the other player walked";
    const float *walked = cl.entities[cl.playerentity].state_current.origin;
    EXPECT_GT(walked[0], 180) << "the player walked";

    RecordProperty("move_packets_per_second", std::to_string(rate));
    RecordProperty("predictions_compared", compared);
    RecordProperty("largest_parting", std::to_string(worst));

    // The server stops: past cl_movement_nettimeout the history stands still
    // while the player keeps pressing forward.
    kill(server.pid, SIGSTOP);
    std::uint32_t newest = 0;
    move_command_t held;
    printed = Capture_Printed([&] {
        FramesUntil([] { return false; }, cl_movement_nettimeout.value + 0.1);
        newest = cl.movecmd[1].sequence;
        held = cl.movecmd[0];
        cl.cmd.forwardmove = 320;
        FramesUntil([] { return false; }, 0.5);
    });
    kill(server.pid, SIGCONT);
    EXPECT_EQ(cl.movecmd[1].sequence, newest) << printed;
    EXPECT_EQ(cl.movecmd[0].forwardmove, held.forwardmove) << "the move being built is kept out of the history";
    EXPECT_EQ(cl.cmd.forwardmove, 320);
    Capture_Printed([] { CL_Disconnect_f(); });
}

} // namespace
