// host_cmd_test.cpp - the host's game-control commands: maxplayers, version and
// quit, and the variables and user info that Host_InitCommands sets up.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "client/cl_main.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/com_game.h"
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

// Starts the memory, command, server and network parts without a level and checks the host's
// commands by the text they print and the globals they change. Each test calls Host_InitCommands
// itself, because one of them has to prepare variables and begin capturing before the
// registration. Run executes a console line and returns its output. For user info, Connect opens a
// client connection and Sent decodes the commands waiting in its reliable message, so no server
// has to answer.
class HostCmd : public testing::Test {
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
    }

    static std::string Run(const char *line)
    {
        testing::internal::CaptureStdout();
        // The console source selects a command's consolefunction, the only one that the commands
        // tested here have.
        Cmd_ExecuteString(line, CMD_SRC_CONSOLE, false);
        return testing::internal::GetCapturedStdout();
    }

    // A client connected through a connection whose reliable message the test reads.
    netconn_t *Connect(protocolversion_t protocol)
    {
        netaddress_t peer;
        // The text carries no port, so the default of 26000 is filled in, as the address check
        // below confirms.
        EXPECT_TRUE(NetSock_AddressFromString(&peer, "127.0.0.1", 26000));
        // No socket is given: the tests read the queued message and do not need it to travel.
        cls.netcon = NetConn_Open(nullptr, &peer);
        EXPECT_STREQ(cls.netcon->address, "127.0.0.1:26000");
        // State and protocol must both be set before a test changes a variable, since the protocol
        // decides which commands are queued.
        cls.state = CA_CONNECTED;
        cls.protocol = protocol;
        return cls.netcon;
    }

    // The string commands queued on the connection, each without its message byte.
    static std::vector<std::string> Sent(const netconn_t *conn)
    {
        std::vector<std::string> sent;
        const char *data = reinterpret_cast<const char *>(conn->message.data);
        // An entry is the message byte, the text and a terminating zero, so the step is the text's
        // length plus 2. For name "bob", which has 10 characters, the next entry starts 12 bytes
        // further on.
        for (int at = 0; at < conn->message.cursize;) {
            EXPECT_EQ(data[at], clc_stringcmd);
            sent.emplace_back(data + at + 1);
            at += int(sent.back().size()) + 2;
        }
        return sent;
    }
};

// Counts are held between 1 and 255: 0, -5 and a word become 1, and 300 becomes 255. Deathmatch is
// switched on for more than one player and off otherwise. Without exactly one argument the command
// only prints the count planned for the next level.
TEST_F(HostCmd, MaxPlayersClampsAndSetsDeathmatchFromTheValueAsTyped)
{
    Host_InitCommands();
    const struct {
        const char *line;
        bool serverrunning;
        const char *printed;
        int next;                          // the player count for the next level afterwards
        const char *deathmatch;
    } cases[] = {
        {"maxplayers", false, "\"maxplayers\" is \"4\"\n", 4, "7"},
        {"maxplayers 2 3", false, "\"maxplayers\" is \"4\"\n", 4, "7"},
        {"maxplayers 16", false, "\"maxplayers\" set to \"16\"\n", 16, "1"},
        {"maxplayers 1", false, "\"maxplayers\" set to \"1\"\n", 1, "0"},
        {"maxplayers 0", false, "\"maxplayers\" set to \"1\"\n", 1, "0"},
        {"maxplayers -5", false, "\"maxplayers\" set to \"1\"\n", 1, "0"},
        {"maxplayers 300", false, "\"maxplayers\" set to \"255\"\n", 255, "1"},
        {"maxplayers lots", false, "\"maxplayers\" set to \"1\"\n", 1, "0"},
        {"maxplayers 8", true,
         "maxplayers can not be changed while a server is running.\n"
         "It will be changed on next server startup (\"map\" command).\n"
         "\"maxplayers\" set to \"8\"\n",
         8, "1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // The three starting values differ on purpose: printing 4 and not 2 shows that the pending
        // count is read, and a deathmatch of 7 shows that a query left it alone.
        svs.maxclients = 2;
        svs.pending_maxclients = 4;
        // Only the flag is set, with no level behind it; that is enough to bring out the notice,
        // after which the pending count still changes.
        sv.active = c.serverrunning;
        Cvar_SetQuick(&deathmatch, "7");
        EXPECT_EQ(Run(c.line), c.printed);
        EXPECT_EQ(svs.pending_maxclients, c.next);
        EXPECT_EQ(svs.maxclients, 2);      // the running level keeps its slots
        EXPECT_STREQ(deathmatch.string, c.deathmatch);
    }
}

TEST_F(HostCmd, VersionPrintsTheGameNameAndTheBuildTimeAndDate)
{
    // Chooses the edition first, so that gamename is settled before the command prints it.
    GameEdition_Set(0);
    Host_InitCommands();
    const std::string printed = Run("version");
    EXPECT_EQ(printed, std::string("Version: ") + gamename + " build " + buildstring + "\n");
    // "hh:mm:ss Mmm dd yyyy - release": the compiler's time and date.
    int hour, minute, second, day, year;
    // Three letters and the terminating zero, which is exactly what %3s may store.
    char month[4];
    const std::string_view text = buildstring;
    // The length holds for one-digit days too, because the compiler's date pads them with a blank,
    // and %2d skips that blank.
    EXPECT_EQ(text.size(), std::strlen("hh:mm:ss Mmm dd yyyy - release")) << text;
    EXPECT_TRUE(text.ends_with(" - release")) << text;
    // A result of 6 means that each of the time and date parts was converted.
    EXPECT_EQ(std::sscanf(buildstring, "%2d:%2d:%2d %3s %2d %4d", &hour, &minute, &second, month, &day, &year), 6)
        << text;
}

TEST_F(HostCmd, QuitWhileQuittingOnlySaysSo)
{
    Host_InitCommands();
    // Set by hand, so the command takes its early way out and the test process carries on.
    host.quitting = 1;
    EXPECT_EQ(Run("quit"), "shutting down already!\n");
}

TEST_F(HostCmd, CommandsRunFromTheConsoleOnly)
{
    Host_InitCommands();
    const struct {
        const char *name;
        const char *description;
    } cases[] = {
        {"quit", "quit the game"},
        {"version", "print engine version"},
        {"maxplayers", "sets limit on how many players (or bots) may be connected to the server at once"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Walks the linked list of commands until the name matches; strcmp gives 0 on a match,
        // which ends the loop.
        const command_t *cmd = cmd_functions;
        while (cmd && std::strcmp(cmd->name, c.name))
            cmd = cmd->next;
        // Has to stop the test, since the checks below follow the pointer.
        ASSERT_NE(cmd, nullptr);
        EXPECT_STREQ(cmd->description, c.description);
        EXPECT_NE(cmd->consolefunction, nullptr);
        // With no client function there is nothing to run when a connected player sends the
        // command.
        EXPECT_EQ(cmd->clientfunction, nullptr);
    }
}

// The registration trace of developer_extra shows the order, the flags and that
// the password's text is never shown.
TEST_F(HostCmd, VariablesAreRegisteredInOrderWithTheirFlags)
{
    // These two are registered before the capture begins, so they can be set and yet do not appear
    // in the list that is compared.
    Cvar_RegisterVariable(&developer);
    Cvar_RegisterVariable(&developer_extra);
    Cvar_SetQuick(&developer, "1");
    Cvar_SetQuick(&developer_extra, "1");
    rcon_password.string = "secret";       // as if a static default held one
    testing::internal::CaptureStdout();
    Host_InitCommands();
    const std::string printed = testing::internal::GetCapturedStdout();

    // Short names keep the table readable. The trace prints the combined flags as one decimal
    // number, so a missing or additional flag changes the text.
    constexpr int S = CVAR_SAVE, E = CVAR_SIDEEFFECT, U = CVAR_USERINFO;
    const struct {
        const char *name;
        const char *value;
        int flags;
    } expected[] = {
        {"_cl_name", "player", S | E},
        {"_cl_color", "0", S | E},
        {"_cl_rate", "20000", S | E},
        {"_cl_rate_burstsize", "1024", S | E},
        {"_cl_pmodel", "0", S | E},
        {"_cl_playermodel", "", S | E},
        {"_cl_playerskin", "", S | E},
        {"rcon_password", "********", int(CVAR_PRIVATE)},
        {"rcon_address", "", 0},
        {"rcon_secure", "1", E},
        {"rcon_secure_challengetimeout", "5", 0},
        {"r_fixtrans_auto", "0", 0},
        {"team", "none", S | U},
        {"skin", "", S | U},
        {"noaim", "1", S | U},
        {"sv_cheats", "0", 0},
        {"sv_adminnick", "", S},
        {"sv_status_privacy", "0", S},
        {"sv_status_show_zhstatus", "0", S},
        {"sv_namechangetimer", "5", S},
    };
    std::vector<std::string> lines;
    std::istringstream in(printed);
    // Other developer output may be mixed in, so only the registration lines are kept, in the
    // order printed.
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("Cvar_RegisterVariable("))
            lines.push_back(line);
    // Stops the test on a different count, as the loop below uses the same index for both lists.
    ASSERT_EQ(lines.size(), std::size(expected)) << printed;
    for (std::size_t i = 0; i < lines.size(); i++) {
        std::ostringstream want;
        want << "Cvar_RegisterVariable({\"" << expected[i].name << "\", \"" << expected[i].value << "\", "
             << expected[i].flags << "});";
        EXPECT_EQ(lines[i], want.str());
    }
    // Searches the whole output and not just the filtered lines, so the password may not slip out
    // in any other message either.
    EXPECT_EQ(printed.find("secret"), std::string::npos);
    EXPECT_STREQ(Cvar_VariableDescription("sv_status_show_zhstatus"),
                 "show the 'zhstatus' field in status replies, not the 'frags' field. Turn this on if your mod uses "
                 "this field, and the 'frags' field on the other hand has no meaningful value.");
}

TEST_F(HostCmd, InitialUserInfoComesFirstAndThePlayerVariablesReachTheServer)
{
    Host_InitCommands();
    // The initial text has its own rate of 10000, which differs from the 20000 that _cl_rate is
    // registered with.
    EXPECT_STREQ(cls.userinfo,
                 "\\name\\player\\team\\none\\topcolor\\0\\bottomcolor\\0\\rate\\10000\\msg\\1\\noaim\\1\\*ver\\vx");

    // A classic server hears of the keys it keeps, under their own commands.
    const netconn_t *conn = Connect(PROTOCOL_TOLVA);
    Cvar_SetQuick(&cl_name, "bob");
    Cvar_SetQuick(&team, "red");
    Cvar_SetQuick(&cl_rate, "9000");
    // The team change is missing from the queue: this protocol gets name and rate, while the team
    // is kept in the local user info, as the next check shows.
    EXPECT_EQ(Sent(conn), (std::vector<std::string>{"name \"bob\"", "rate \"9000\""}));
    EXPECT_NE(std::strstr(cls.userinfo, "\\team\\red"), nullptr);
    // Closed before Connect replaces cls.netcon. The second connection then starts with an empty
    // message, so nothing from the first is counted again.
    NetConn_Close(cls.netcon);

    // A KJ server takes every key through setinfo.
    conn = Connect(PROTOCOL_KJ);
    Cvar_SetQuick(&team, "blue");
    // One number holds both colours, the upper in steps of 16: 18 = 1 * 16 + 2, hence topcolor 1
    // and bottomcolor 2, sent as two commands.
    Cvar_SetQuick(&cl_color, "18");
    EXPECT_EQ(Sent(conn), (std::vector<std::string>{"setinfo \"team\" \"blue\"", "setinfo \"topcolor\" \"1\"",
                                                    "setinfo \"bottomcolor\" \"2\""}));
}

} // namespace
