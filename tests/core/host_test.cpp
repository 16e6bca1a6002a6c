// host_test.cpp - the host in-process: the frame's time arithmetic driven by
// made-up clocks, host errors before and after the third frame, the release
// of the session lock, and the server's messages to its clients.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/host_session.h"
#include "core/sys_shared.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "net/netconn.h"
#include "render/gl_rmain.h"
#include "server/server.h"

namespace {

// The variables the frame's arithmetic reads, registered so that sets take effect.
cvar_t *const frame_variables[] = {
    &sys_ticrate, &slowmo, &host_framerate, &host_maxwait, &cl_maxfps, &cl_maxidlefps,
    &cl_maxfps_alwayssleep, &cl_maxphysicsframesperserverframe, &locksession, &sessionid, &sv_echobprint,
};

// The memory, commands and console, with the terminal going to a file.
class Host : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    void SetUp() override
    {
        Memory_Init();
        Cmd_Init();
        Con_Init();
        r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);   // the screen update's frame data
        for (cvar_t *var : frame_variables)
            Cvar_RegisterVariable(var);
        terminalpath = std::filesystem::temp_directory_path() / ("host_test_" + std::to_string(getpid()));
        // Console output goes to a file named after the process id, so runs side by side do not
        // share it. O_TRUNC empties the file to match seen starting at 0.
        terminal_fd = open(terminalpath.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
        ASSERT_GE(terminal_fd, 0);
    }
    void TearDown() override
    {
        close(terminal_fd);
        // Descriptor 1 is standard output. Pointing back to it keeps anything printed later, for
        // example during the engine state's reset, off the closed descriptor.
        terminal_fd = 1;
        std::filesystem::remove(terminalpath);
    }
    // What reached the terminal since the last call.
    std::string Printed()
    {
        // The file is reopened and read whole on each call, and the part beyond seen is returned.
        // With 40 bytes seen of a file now 55 long, that is the last 15.
        std::ifstream in(terminalpath);
        std::stringstream s;
        s << in.rdbuf();
        const std::string all = s.str();
        // substr throws when its start lies past the end; the min turns a file shorter than seen
        // into an empty result.
        const std::string fresh = all.substr(std::min(seen, all.size()));
        seen = all.size();
        return fresh;
    }
    std::filesystem::path terminalpath;
    std::size_t seen = 0;
};

TEST_F(Host, ClockStepDropsJumpsAndReportsTheLargeOnes)
{
    // Backward steps yield 0, silently at 5 and 9 ms and with a message at a full second. Forward,
    // 1799.5 seconds pass through, while 1800 become 0 and are reported.
    const struct {
        double previous, now, step;
        const char *message;               // null: nothing printed
    } cases[] = {
        {100, 100.05, 0.05, nullptr},
        {100, 100, 0, nullptr},
        {100, 99.995, 0, nullptr},         // backwards by 5 ms: silent
        {100, 99.991, 0, nullptr},
        {100, 99, 0, "Host_Mingled: time stepped backwards (went from 100.000000 to 99.000000, difference -1.000000)\n"},
        {100, 1899.5, 1799.5, nullptr},
        {100, 1900, 0, "Host_Mingled: time stepped forward (went from 100.000000 to 1900.000000, difference 1800.000000)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.previous << " -> " << c.now);
        EXPECT_NEAR(Host_ClockStep(c.previous, c.now), c.step, 1e-9);
        // Reading after each case also consumes its output, so a message cannot spill into the
        // next comparison.
        EXPECT_EQ(Printed(), c.message ? c.message : "");
    }
}

TEST_F(Host, SleepTimeIsTheDeficitCappedByMaxwait)
{
    // A negative timer is the time left until the next frame, in seconds; maxwait is in
    // milliseconds and the result in microseconds. So -5 asks for 5000000, which maxwait 10 cuts
    // to 10000, and -0.0000015 truncates from 1.5 to 1.
    const struct {
        double timer;
        const char *maxwait;
        int sleep;
    } cases[] = {
        {0.001, "1000", 0},                // due: no sleep
        {-0.0000005, "1000", 0},           // under a microsecond
        {-0.005, "1000", 5000},
        {-5, "1000", 1000000},
        {-5, "10", 10000},
        {-5, "0", 1000000},                // 0: capped at a second instead
        {-0.0000015, "1000", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.timer << " maxwait " << c.maxwait);
        Cvar_SetQuick(&host_maxwait, c.maxwait);
        EXPECT_EQ(Host_SleepTime(c.timer), c.sleep);
    }
}

TEST_F(Host, ServerTimeBeyondATenthIsDropped)
{
    const struct {
        double timer, capped, lost;
    } cases[] = {
        {0.5, 0.1, 0.4},                   // a stall
        {0.1, 0.1, 0},
        {0.05, 0.05, 0},
        {-0.02, -0.02, 0},                 // ahead
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.timer);
        double timer = c.timer;
        // The timer is changed in place and the surplus returned: 0.5 leaves 0.1 and returns 0.4.
        EXPECT_NEAR(Host_CapServerTimer(&timer), c.lost, 1e-12);
        EXPECT_NEAR(timer, c.capped, 1e-12);
    }
}

// A clock that moves by a fixed amount at every reading.
double fakeclock_now = 0;
double fakeclock_tick = 0;
double FakeClock()
{
    // The clock moves before it is read, so from 1000 with a tick of 0.06 the readings are
    // 1000.06, 1000.12 and so on.
    fakeclock_now += fakeclock_tick;
    return fakeclock_now;
}

TEST_F(Host, ServerStepsFollowTicrateLimitsAndSlowmo)
{
    // Steps run while the timer is above zero, and the last may overdraw it. With 0.05 due and a
    // tick of 0.0138889, three steps leave 0.0083333, so a fourth runs and the timer ends at
    // -0.0055556. The limits on frames and wall time stop earlier and leave time due: with three
    // frames allowed, 0.1 ends at 0.0583333.
    const struct {
        const char *name;
        double server_timer;
        const char *ticrate, *maxframes, *slowmo, *framerate;
        bool followclient;
        // When the server follows the client, the advance is the client's time but at least 0.01.
        // A client time of 0.005 therefore overdraws the timer to -0.005.
        double clienttime, clocktick;
        int steps;
        // advance is what a step takes off the timer, frametime the game time it plays: slowmo 0.5
        // turns 0.0138889 into 0.0069444. With ticrate 0 the game time is capped at 0.1, so at
        // slowmo 0.5 the advance may reach 0.1 / 0.5 = 0.2, and one step runs even if time is
        // left.
        double advance, timer_after, frametime;
    } cases[] = {
        {"50 ms frame, default tick", 0.05, "0.0138889", "10", "1", "0", false, 0.05, 0, 4, 0.0138889, 0.05 - 4 * 0.0138889, 0.0138889},
        {"stall capped to 0.1", 0.1, "0.0138889", "10", "1", "0", false, 0.1, 0, 8, 0.0138889, 0.1 - 8 * 0.0138889, 0.0138889},
        {"frame limit", 0.1, "0.0138889", "3", "1", "0", false, 0.1, 0, 3, 0.0138889, 0.1 - 3 * 0.0138889, 0.0138889},
        {"no frames allowed", 0.1, "0.0138889", "0", "1", "0", false, 0.1, 0, 0, 0.0138889, 0.1, 0.0138889},
        {"wall time runs out", 0.1, "0.0138889", "10", "1", "0", false, 0.1, 0.06, 2, 0.0138889, 0.1 - 2 * 0.0138889, 0.0138889},
        {"ticrate 0: all due in one", 0.07, "0", "10", "1", "0", false, 0.07, 0, 1, 0.07, 0, 0.07},
        {"ticrate 0 capped at 0.1", 0.3, "0", "10", "1", "0", false, 0.1, 0, 1, 0.1, 0.2, 0.1},
        {"slowmo halves game time", 0.05, "0.0138889", "10", "0.5", "0", false, 0.05, 0, 4, 0.0138889, 0.05 - 4 * 0.0138889, 0.0069444},
        {"slowmo widens the cap", 0.3, "0", "10", "0.5", "0", false, 0.1, 0, 1, 0.2, 0.1, 0.1},
        {"fixed framerate", 0.05, "0.0138889", "10", "1", "0.05", false, 0.05, 0, 4, 0.0138889, 0.05 - 4 * 0.0138889, 0.05},
        {"follows the client", 0.03, "0.0138889", "10", "1", "0", true, 0.03, 0, 1, 0.03, 0, 0.03},
        {"follows at least 10 ms", 0.005, "0.0138889", "10", "1", "0", true, 0.005, 0, 1, 0.01, -0.005, 0.01},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Cvar_SetQuick(&sys_ticrate, c.ticrate);
        Cvar_SetQuick(&cl_maxphysicsframesperserverframe, c.maxframes);
        Cvar_SetQuick(&slowmo, c.slowmo);
        Cvar_SetQuick(&host_framerate, c.framerate);
        // The plan depends on the variables set above, so they must be in place before it is made.
        const host_serverstep_t plan = Host_ServerStepPlan(c.server_timer, c.clienttime, c.followclient);
        EXPECT_NEAR(plan.advance, c.advance, 1e-6);
        EXPECT_NEAR(Host_ServerFrameTime(plan.advance, false), c.frametime, 1e-6);
        EXPECT_EQ(Host_ServerFrameTime(plan.advance, true), 0);
        double timer = c.server_timer;
        // Each case starts at the same reading. With a tick of 0 the clock stands still, so the
        // wall-time limit cannot end the stepping.
        fakeclock_now = 1000;
        fakeclock_tick = c.clocktick;
        EXPECT_EQ(Host_ServerSteps(&timer, plan, false, FakeClock), c.steps);
        EXPECT_NEAR(timer, c.timer_after, 1e-6);
    }
}

TEST_F(Host, ClientFrameTimeFollowsCapsCaptureAndPauses)
{
    const double fps60 = 1.0 / 60;
    const struct {
        const char *name;
        const char *maxfps, *idlefps, *framerate;
        double clienttime;
        // Fields left out keep their defaults, so an empty {} is the plain case: focused,
        // unpaused, not capturing, with a time scale of 1.
        host_clientclock_t clock;
        // frametime is game time, realframetime real time. A time scale of 2 turns 0.01 into 0.02
        // of game time and leaves the real 0.01 alone; a pause zeroes game time even under
        // host_framerate. Capture at 30 fps fixes game time at 1/30 although the slow frame really
        // took 0.1, unless it captures in real time.
        double frametime, realframetime;
        int sleep;
    } cases[] = {
        {"unlimited", "0", "20", "0", 0.004, {}, 0.004, 0.004, 0},
        {"capped, short frame", "60", "20", "0", 0.004, {}, fps60, fps60, 1000},
        {"capped, long frame", "60", "20", "0", 0.05, {}, 0.05, 0.05, 1000},
        {"unfocused", "60", "20", "0", 0.004, {.focused = false}, 0.05, 0.05, 0},
        {"capture, fixed rate", "0", "20", "0", 0.004, {.capturing = true, .capturefps = 30}, 1.0 / 30, 1.0 / 30, 0},
        {"capture, slow frame", "0", "20", "0", 0.1, {.capturing = true, .capturefps = 30}, 1.0 / 30, 0.1, 0},
        {"capture, real time", "0", "20", "0", 0.1, {.capturing = true, .capturerealtime = true, .capturefps = 30}, 0.1, 0.1, 0},
        {"server time scale", "0", "20", "0", 0.01, {.timescale = 2}, 0.02, 0.01, 0},
        {"host_framerate", "0", "20", "0.05", 0.004, {}, 0.05, 0.004, 0},
        {"paused", "0", "20", "0.05", 0.004, {.paused = true}, 0, 0.004, 0},
        {"demo ignores host_framerate", "0", "20", "0.05", 0.004, {.demoplayback = true}, 0.004, 0.004, 0},
        {"paused demo", "0", "20", "0", 0.004, {.demoplayback = true, .demopaused = true}, 0, 0.004, 0},
        {"timedemo runs uncapped", "60", "20", "0.05", 0.004, {.timedemo = true, .timescale = 2}, 0.004, 0.004, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Cvar_SetQuick(&cl_maxfps, c.maxfps);
        Cvar_SetQuick(&cl_maxidlefps, c.idlefps);
        Cvar_SetQuick(&host_framerate, c.framerate);
        Cvar_SetQuick(&slowmo, "1");
        const host_clientframe_t frame = Host_ClientFrameTime(c.clienttime, c.clock);
        EXPECT_NEAR(frame.frametime, c.frametime, 1e-9);
        EXPECT_NEAR(frame.realframetime, c.realframetime, 1e-9);
        EXPECT_EQ(frame.sleep, c.sleep);
    }
}

// A command that fails the current game.
void Host_Test_Fail_f()
{
    // Passing the argument through "%s" keeps a percent sign in it from being read as a format.
    Host_Error("%s", Cmd_Argv(1));
}

using HostDeathTest = Host;

// The alias gives the same fixture a suite name ending in DeathTest, which googletest runs ahead
// of the other suites.
TEST_F(HostDeathTest, HostErrorIsFatalBeforeTheThirdFrameAndOnADedicatedServer)
{
    // Frames 0 and 2 lie on the fatal side of the limit; the next test uses 3, the first count at
    // which a client survives. A dedicated server exits even at 50.
    const struct {
        const char *name;
        int framecount;
        int state;
    } cases[] = {
        {"client during start-up", 0, CA_DISCONNECTED},
        {"client at frame 2", 2, CA_DISCONNECTED},
        {"dedicated after start-up", 50, CA_DEDICATED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The statement runs in a child process, so its changes to the engine state do not reach
        // this one. The terminal moves to descriptor 2 because EXPECT_EXIT matches standard error.
        // The message is expected twice, from the host error and again from the fatal exit, with
        // (.|\n)* spanning whatever lines come between.
        EXPECT_EXIT(
            {
                terminal_fd = 2;
                host.framecount = c.framecount;
                cls.state = c.state;
                Host_Error("bad %s", "map");
            },
            testing::ExitedWithCode(1), "Host_Error: bad map\n(.|\n)*Tolva Error: Host_Error: bad map\n");
    }
}

TEST_F(Host, HostErrorOnAClientAbortsOnlyTheFrame)
{
    cls.state = CA_DISCONNECTED;
    host.framecount = 3;
    // Setting the last reading 10 ms back gives the frame a small forward step, whatever value the
    // reset left there.
    host.lastrawtime = System_RawTime() - 0.01;
    Cmd_AddConsoleCommand("fail", Host_Test_Fail_f, "fails the game");
    // The frame itself runs this text, so the error is raised from inside Host_Frame. The quotes
    // make no map a single argument.
    Cbuf_AddText("fail \"no map\"\necho after\n");
    Host_Frame();
    EXPECT_EQ(host.framecount, 3);         // the aborted frame does not count
    EXPECT_EQ(host.inerror, 0);
    EXPECT_STREQ(host.errorbuf, "no map");
    EXPECT_NE(Printed().find("Host_Error: no map\n"), std::string::npos);
    // A second frame without an error shows that the abort left the host usable: the count goes
    // from 3 to 4.
    host.lastrawtime = System_RawTime() - 0.01;
    Host_Frame();
    EXPECT_EQ(host.framecount, 4);
}

// The session lock over a temporary base directory.
class HostSession : public Host {
protected:
    void SetUp() override
    {
        // The base set-up comes first: it prepares the memory for the pool below and registers
        // sessionid, which is set at the end.
        Host::SetUp();
        fs_mempool = Mem_AllocPool("file management", 0, nullptr);
        // The path ends in a slash, so LockPath and the engine can both append the file name
        // directly.
        base = std::filesystem::temp_directory_path() / ("host_session_" + std::to_string(getpid()) + "/");
        std::filesystem::create_directories(base);
        std::snprintf(fs_basedir, sizeof(fs_basedir), "%s", base.c_str());
        fs_userdir[0] = 0;
        Cvar_SetQuick(&sessionid, ".one");
    }
    void TearDown() override
    {
        std::filesystem::remove_all(base);
        Host::TearDown();
    }
    std::string LockPath() const { return base.string() + "lock.one"; }
    std::filesystem::path base;
};

TEST_F(HostSession, UnlockReleasesTheLockForTheNextProcess)
{
    Cvar_SetQuick(&locksession, "1");
    Host_LockSession();
    ASSERT_NE(host.lockfile, nullptr);
    // The lock conflicts even between two handles of one process, which lets the test probe it
    // without starting another.
    EXPECT_EQ(FS_SysOpenFile(LockPath().c_str(), "wl", false), nullptr);   // held
    Host_UnlockSession();
    EXPECT_EQ(host.lockfile, nullptr);
    // Mode w would create a missing file, so success here shows that the lock is free, not that
    // the file is there.
    fsfile_t *again = FS_SysOpenFile(LockPath().c_str(), "wl", false);
    EXPECT_NE(again, nullptr);
    FS_Close(again);
}

using bytes_t = std::vector<unsigned char>;

// Three server slots: 0 in the game with a connection, 1 active without one (a
// slot filled by a saved game), 2 free but with a stale connection.
class HostClients : public Host {
protected:
    void SetUp() override
    {
        Host::SetUp();
        FillSlots();
    }
    // Kept apart from SetUp so that a test can restore all slots between cases. The slots and
    // connections belong to the fixture, and the engine is merely pointed at them.
    void FillSlots()
    {
        svs.maxclients = 3;
        svs.clients = slots;
        for (int i = 0; i < 3; i++) {
            // A new connection replaces the old one, and with it any bytes queued by an earlier
            // case. The slots are assigned after this loop, so they pick up the new pointers.
            conns[i] = std::make_unique<netconn_t>();
            conns[i]->message = {.data = conns[i]->messagedata, .maxsize = NET_MAXMESSAGE};
        }
        slots[0] = {.active = 1, .spawned = 1, .connection = conns[0].get()};
        std::snprintf(slots[0].name, sizeof(slots[0].name), "bob");
        slots[0].frags = 5;
        slots[0].colors = 0x34;
        slots[1] = {.active = 1, .connection = nullptr};
        slots[2] = {.active = 0, .connection = conns[2].get()};
        sv.reliable_broadcast = {.data = sv.reliable_broadcast_buf, .maxsize = SV_MESSAGEBUFFERSIZE};
        // A state other than dedicated keeps broadcasts from being echoed to the terminal.
        cls.state = CA_DISCONNECTED;
    }
    // Copies the bytes written so far, up to cursize, not the whole buffer.
    static bytes_t Sent(const msgbuffer_t &m) { return bytes_t(m.data, m.data + m.cursize); }
    bytes_t Sent(int slot) const { return Sent(conns[slot]->message); }
    server_client_t slots[3];
    std::unique_ptr<netconn_t> conns[3];
};

TEST_F(HostClients, PrintsAndStuffedTextReachOnlyConnectedSlots)
{
    // The client print and stuff calls take their target from current_client, so it must be set
    // before each group.
    current_client = &slots[0];
    Host_ClientPrintf("hi %d", 7);
    Host_ClientStuffText("%s\n", "cmd");
    // Each message is a type byte, 8 for the print and 9 for the stuffed text, then the text and a
    // closing zero: 1 + 4 + 1 = 6 bytes apiece, 12 together.
    EXPECT_EQ(Sent(0), (bytes_t{8, 'h', 'i', ' ', '7', 0, 9, 'c', 'm', 'd', '\n', 0}));
    current_client = &slots[1];
    // With no connection there is no buffer to write to, so both calls must do nothing. The size
    // check below also shows that the text did not land in slot 0.
    Host_ClientPrint("nobody hears");
    Host_ClientStuffText("nobody runs");

    Host_BroadcastPrintf("all %s", "here");
    // The broadcast adds a type byte, the eight characters of "all here" and a zero, 10 bytes
    // after the earlier 12.
    EXPECT_EQ(Sent(0).size(), 12u + 10u);
    EXPECT_EQ(Sent(2), bytes_t{});         // a free slot hears nothing
    EXPECT_EQ(Printed(), "");              // only a dedicated server echoes

    cls.state = CA_DEDICATED;
    Host_BroadcastPrint("echoed\n");
    EXPECT_EQ(Printed(), "echoed\n");
    Cvar_SetQuick(&sv_echobprint, "0");
    Host_BroadcastPrint("silent\n");
    EXPECT_EQ(Printed(), "");
}

TEST_F(HostClients, DropClearsTheSlotAndTellsTheOthers)
{
    const struct {
        const char *name;
        int slot;
        bool crash;
        bool told;                         // the dropped client is sent the disconnect
    } cases[] = {
        {"connected", 0, false, true},
        {"crashed", 0, true, false},
        {"without a connection", 1, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case cleared its slot and queued broadcasts, so everything is rebuilt.
        FillSlots();
        // Slot 0's connection writes to a loopback socket the test reads.
        netaddress_t any;
        NetSock_AddressFromType(&any, NETADDRESSTYPE_LOOP, 0);
        netsocket_t *peer = NetSock_OpenSocket_Connectionless(&any);
        netsocket_t *sender = conns[0]->mysocket = NetSock_OpenSocket_Connectionless(&any);
        // The peer was opened with port 0, so its address is read back from the open socket.
        conns[0]->peeraddress = *NetSock_SocketAddress(peer);
        current_client = &slots[c.slot];
        Host_DropClient(c.crash);
        const std::string printed = Printed();
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test that tolerates further output. Slot 1 has no name and prints empty quotes.
        EXPECT_EQ(printed.rfind(std::string("Client \"") + (c.slot ? "" : "bob") + "\" dropped\n", 0), 0u) << printed;
        int disconnects = 0;
        unsigned char packet[64];
        netaddress_t from;
        // Reads until nothing is waiting. A disconnect is 9 bytes: an 8-byte header, whose first
        // big-endian word carries the unreliable flag, and the message byte 2.
        for (int n; (n = NetSock_Read(peer, packet, sizeof(packet), &from)) > 0;)
            disconnects += n == 9 && (Bytes_GetBigLong(packet) & NETHDR_UNRELIABLE) && packet[8] == 2;   // svc_disconnect
        // An unreliable packet may be lost, and three copies are expected. A crashed client gets
        // none.
        EXPECT_EQ(disconnects, c.told ? 3 : 0);
        NetSock_FreeSocket(peer);
        NetSock_FreeSocket(sender);
        EXPECT_EQ(slots[c.slot].active, 0);
        EXPECT_EQ(slots[c.slot].connection, nullptr);
        EXPECT_EQ(slots[c.slot].frags, 0);
        const unsigned char s = static_cast<unsigned char>(c.slot);
        // The others learn of the drop through the shared broadcast buffer, in all three cases.
        // Three messages, led by 13, 17 and 14, each name the slot and carry zeros for its cleared
        // values; the last has two.
        EXPECT_EQ(Sent(sv.reliable_broadcast), (bytes_t{13, s, 0, 17, s, 0, 14, s, 0, 0}));
    }
}

TEST_F(HostClients, LastMissingPlayerOfALoadedGameUnpauses)
{
    sv.from_saved_game = 1;
    sv.paused = 1;
    current_client = &slots[1];            // the one that never spawned
    // Slot 0 has spawned and slot 1 is active but has not, so dropping slot 1 leaves nobody to
    // wait for, and the game resumes.
    Host_DropClient(false);
    // The line about the dropped client is printed too, so the message is searched for instead of
    // compared whole.
    EXPECT_NE(Printed().find("Loaded game, everyone rejoined - unpausing\n"), std::string::npos);
    EXPECT_EQ(sv.from_saved_game, 0);
    EXPECT_EQ(sv.paused, 0);
}

} // namespace
