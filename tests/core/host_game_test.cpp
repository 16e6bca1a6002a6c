// host_game_test.cpp - the game-control commands that need no level: their
// usage texts, connect and reconnect, pause, the demo loop, and the server's
// variable table as SV_Init registers it, with the host's status privacy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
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

// Starts the engine parts with no map loaded and registers the host's commands, so tests can look
// at the answers given before any game exists. A test runs one line through Run, as the console or
// as a client, and then checks the printed text or the global that the command should have
// changed. Tests needing players or a running server put just enough of that state into svs and sv
// by hand.
class HostGame : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    void SetUp() override
    {
        Memory_Init();
        Cmd_Init();
        sys_colortranslation.integer = 0;  // the terminal shows plain text, without colour codes
        cls.state = CA_DISCONNECTED;
        SV_Init();
        NetConn_Init();
        Host_InitCommands();
    }

    static std::string Run(const char *line, cmd_source_t source = CMD_SRC_CONSOLE)
    {
        testing::internal::CaptureStdout();
        Cmd_ExecuteString(line, source, false);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(HostGame, UsageTextsChangeNothing)
{
    // Wrong argument counts bring the usage line. "restart" alone passes that check and is then
    // refused because no server runs, which is why the same command appears with two answers.
    const struct {
        const char *line, *text;
    } cases[] = {
        {"map", "map <levelname> : start a new game (kicks off all players)\n"},
        {"map a b", "map <levelname> : start a new game (kicks off all players)\n"},
        {"restart now", "restart : restart current level\n"},
        {"restart", "Only the server may restart\n"},
        {"changelevel", "changelevel <levelname> : continue game on a new level\n"},
        {"connect", "connect <serveraddress> [<key> <value> ...]: connect to a multiplayer game\n"},
        {"reconnect", "Reconnect to what server?  (you have not connected to a server yet)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(Run(c.line), c.text);
        EXPECT_FALSE(sv.active);
    }
}

TEST_F(HostGame, ConnectEmptiesTheRconPasswordUnlessSecure)
{
    for (const char *secure : {"0", "1"}) {
        SCOPED_TRACE(secure);
        Cvar_Set("rcon_secure", secure);
        // Set again in each round, because the round with rcon_secure at 0 empties it.
        Cvar_Set("rcon_password", "letmein");
        Run("connect 10.0.0.1");
        EXPECT_STREQ(rcon_password.string, *secure == '0' ? "" : "letmein");
    }
}

TEST_F(HostGame, PauseByTheFirstSlotOnlyWhenNotPausable)
{
    // Local slots stand behind svs.clients, enough for a player who may pause and one who may not.
    std::vector<server_client_t> slots(2);
    svs.maxclients = 2;
    svs.clients = slots.data();
    sv.active = 1;
    // The pause is announced here, so the buffer needs its storage and size before the command
    // runs.
    sv.reliable_broadcast = {.data = sv.reliable_broadcast_buf, .maxsize = SV_MESSAGEBUFFERSIZE};
    Cvar_Set("pausable", "0");
    // The second slot goes first: its refusal must leave the game running, so the later change can
    // only come from slot 0.
    current_client = &slots[1];
    Run("pause", CMD_SRC_CLIENT);
    EXPECT_EQ(sv.paused, 0);
    current_client = &slots[0];
    Run("pause", CMD_SRC_CLIENT);
    EXPECT_EQ(sv.paused, 1);
    // The reliable broadcast carries the new state.
    ASSERT_EQ(sv.reliable_broadcast.cursize, 2);
    // The message is two bytes long, its type and the new state. That length also shows that the
    // refused attempt added nothing.
    EXPECT_EQ(sv.reliable_broadcast.data[0], svc_setpause);
    EXPECT_EQ(sv.reliable_broadcast.data[1], 1);
    // The slots vector dies with the test, so the globals must let go of it before the fixture
    // resets the engine.
    current_client = nullptr;
    svs.clients = nullptr;
}

TEST_F(HostGame, StartdemosKeepsEightNames)
{
    // Ten names are given and the last two are dropped: d8 fills the final place, index 7.
    const std::string out = Run("startdemos d1 d2 d3 d4 d5 d6 d7 d8 d9 d10");
    EXPECT_EQ(out, "Max 8 demos in demoloop\n");
    EXPECT_STREQ(cls.demos[7], "d8");
    // A dedicated server has no demo loop to show, so the command must leave the stored list as it
    // was.
    cls.state = CA_DEDICATED;
    Run("startdemos other");
    EXPECT_STREQ(cls.demos[0], "d1");
}

TEST_F(HostGame, TheServerVariablesAsSVInitRegistersThem)
{
    const struct {
        const char *name, *value;
        unsigned flags;
    } cases[] = {
        {"sv_worldmessage", "", CVAR_READONLY},
        {"cszh_progname", "csprogs.dat", 0},
        {"cszh_progcrc", "-1", CVAR_READONLY},
        {"fraglimit", "0", CVAR_NOTIFY},
        {"pr_checkextension", "1", CVAR_READONLY},
        {"sv_aim", "2", CVAR_SAVE},
        {"sv_airaccel_sideways_friction", "", 0},
        {"sv_areagrid_mingridsize", "128", CVAR_NOTIFY},
        {"sv_debugmove", "0", CVAR_NOTIFY},
        {"sv_gameplayfix_nudgeoutofsolid_separation", "0.03125", 0},
        {"sv_maxrate", "1000000", CVAR_SAVE | CVAR_NOTIFY},
        {"sv_protocolname", "VX7", 0},
        {"sv_sound_land", "demon/dland2.wav", 0},
        {"sys_ticrate", "0.0138889", CVAR_SAVE},
        {"vdlx19", "0", 0},
        {"sv_autodemo_perclient_nameformat", "sv_autodemos/%Y-%m-%d_%H-%M", CVAR_SAVE},
        {"sv_mapformat_is_tolva3", "0", 0},
        {"sv_status_privacy", "0", CVAR_SAVE},     // the operator's choice: addresses shown unless set
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const cvar_t *var = Cvar_FindVar(c.name);
        // Has to stop the test, as the pointer is followed next.
        ASSERT_NE(var, nullptr);
        // Compares the registered default and not the present value, so a variable changed during
        // start-up still passes.
        EXPECT_STREQ(var->defstring, c.value);
        // Only these three flags are compared. A 0 in the table means none of the three, while
        // other flags may be set.
        EXPECT_EQ(var->flags & (CVAR_SAVE | CVAR_NOTIFY | CVAR_READONLY), c.flags);
    }
    // Any output will do: the command must exist and answer even without a level.
    EXPECT_NE(Run("sv_areastats"), "");
}

} // namespace
