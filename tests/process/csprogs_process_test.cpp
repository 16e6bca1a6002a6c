// csprogs_process_test.cpp - the real binary as a dedicated server on the
// fixture's level, offering a client game program that logs its entry calls;
// a headless client binary over 127.0.0.1 that lacks the program downloads
// it, starts it from the buffer and hands it the view, a typed command the
// program registered, the server's prints (two pieces joined into one line)
// and a centre print; the demo it recorded replays where the program is
// absent. The stats and scores the server sets reach the program, and so
// does a picture the server encodes. A cached copy of another version
// disconnects.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fixtures/csprogs_fixture.h"
#include "fixtures/process_fixture.h"
#include "fixtures/server_fixture.h"
#include "fixtures/z1map_fixture.h"
#include "net/protocol.h"

namespace {

class CSProgsProcess : public TolvaProcess {
protected:
    const int port = 34000 + int(getpid() % 20000);
    temp_dir_t clientdir;
    process_t server;

    void TearDown() override
    {
        if (server.pid > 0)
            Process_Finish(&server, "quit\n", 10);
    }

    void StartServer(const progs_file_t &program, const progs_file_t &game = ServerFixture_Program())
    {
        ServerFixture_WriteTree(dir.path(), "base", {"room"}, game);
        program.write(dir.path() + "/base/csprogs.dat");
        ASSERT_TRUE(Process_Start(&server, process_tolva,
                                  Arguments({"-dedicated", "+net_address", "127.0.0.1", "+port", std::to_string(port),
                                             "+maxplayers", "4", "+map", "room"})));
        ASSERT_TRUE(Process_WaitForOutput(&server, "StartFrame 3\n")) << server.outread;
    }

    // The client's game directory: the map, no program.
    void ClientTree()
    {
        ServerFixture_WriteTree(clientdir.path(), "base", {"room"}, ServerFixture_Program());
    }

    bool StartClient(process_t *client, const std::vector<std::string> &script, const temp_dir_t *tree = nullptr)
    {
        // A slow frame rate keeps the view's log short.
        std::vector<std::string> args = {"-basedir", (tree ? *tree : clientdir).path(), "-nohome", "+developer", "1",
                                         "+net_address",
                                         "127.0.0.1", "+net_address_ipv6", "::1", "+cl_maxfps", "50", "+connect",
                                         "127.0.0.1:" + std::to_string(port)};
        args.insert(args.end(), script.begin(), script.end());
        return Process_Start(client, process_tolva, args, process_headless);
    }
};

// A game program whose GameCommand ("sv_cmd") prints one line in two
// pieces to everyone and centre-prints to the first player.
void CSProgsProcess_PrintingGame(progs_assembler_t &p)
{
    p.builtin("bprint", 23, 1);
    p.builtin("centerprint", 73, 2);
    p.global_string("s_half", "half a ");
    p.global_string("s_rest", "line\n");
    p.global_string("s_centre", "centre");
    const int first = p.global("first_player", ev_entity);
    p.set_global_int(first, 1);
    p.function("GameCommand", {{"text", ev_string}}, {},
               {{OP_STORE_S, "s_half", OFS_PARM0}, {OP_CALL1, "bprint"},
                {OP_STORE_S, "s_rest", OFS_PARM0}, {OP_CALL1, "bprint"},
                {OP_STORE_ENT, "first_player", OFS_PARM0}, {OP_STORE_S, "s_centre", OFS_PARM0 + 3},
                {OP_CALL2, "centerprint"}, {OP_DONE}});
}

TEST_F(CSProgsProcess, AClientDownloadsTheProgramStartsItAndFeedsItEntryCalls)
{
    const progs_file_t program = CSProgsFixture_Program();
    serverfixture_script_t game;
    game.declare = CSProgsProcess_PrintingGame;
    StartServer(program, ServerFixture_Program(game));
    ClientTree();
    process_t client;
    ASSERT_TRUE(StartClient(&client, {"+record", "session", "+defer", "40", "quit"}));
    ASSERT_TRUE(Process_WaitForOutput(&client, "CSZH_Init\n", 30)) << client.outread << "\nserver:\n"
                                                                    << Process_Finish(&server, "quit\n", 10).out;
    ASSERT_TRUE(Process_WaitForOutput(&client, "CSZH_UpdateView 640 0 0\n", 20)) << "the view goes to the program";
    const std::string typed = "cszhcmd typed\n";
    ASSERT_EQ(write(client.in, typed.data(), typed.size()), ssize_t(typed.size()));
    ASSERT_TRUE(Process_WaitForOutput(&client, "CSZH_ConsoleCommand cszhcmd typed\n", 30)) << client.outread;
    const std::string said = "say joined line\n";
    ASSERT_EQ(write(server.in, said.data(), said.size()), ssize_t(said.size()));
    EXPECT_TRUE(Process_WaitForOutput(&client, "joined line\n]\n", 30));
    const std::string pieces = "sv_cmd go\n";
    ASSERT_EQ(write(server.in, pieces.data(), pieces.size()), ssize_t(pieces.size()));
    EXPECT_TRUE(Process_WaitForOutput(&client, "CSZH_Parse_Print [half a line\n]\n", 30)) << "two prints, one line";
    EXPECT_TRUE(Process_WaitForOutput(&client, "CSZH_Parse_CenterPrint centre\n", 30));
    const process_result_t c = Process_Finish(&client, "quit\n", 60);
    const std::string out = client.outread + c.out;
    EXPECT_EQ(c.status, 0) << c.err;
    const std::string cache = "dlcache/csprogs.dat." + std::to_string(program.bytes.size()) + "." +
                              std::to_string(CSProgsFixture_CRC(program));
    const std::size_t buffered = out.find("Using buffered \"" + cache + "\"");
    const std::size_t init = out.find("CSZH_Init\n");
    EXPECT_NE(buffered, std::string::npos) << out.substr(0, 20000);
    EXPECT_LT(buffered, init);
    const std::size_t print = out.find("CSZH_Parse_Print [");
    EXPECT_NE(print, std::string::npos);
    EXPECT_NE(out.find("joined line\n]\n", print), std::string::npos);
    const std::size_t second = out.find("CSZH_Parse_Print [", print + 1);
    EXPECT_EQ(out.find("CSZH_Parse_Print [", second + 1), std::string::npos) << "one line, one call";
    EXPECT_NE(out.find("CSZH_Shutdown\n"), std::string::npos);
    EXPECT_TRUE(clientdir.Exists("base/" + cache)) << "the download is kept in the cache";

    // The demo carries the program: a tree without it replays it.
    temp_dir_t replaydir;
    ServerFixture_WriteTree(replaydir.path(), "base", {"room"}, ServerFixture_Program());
    replaydir.Write("base/session.dem", clientdir.Read("base/session.dem"));
    const process_result_t played = Process_Run(
        process_tolva, {"-basedir", replaydir.path(), "-nohome", "+developer", "1", "+cl_maxfps", "50", "-demo", "session"},
        "", process_headless);
    EXPECT_EQ(played.status, 0) << played.err;
    const std::size_t replayed = played.out.find("Using buffered \"" + cache + "\"");
    EXPECT_NE(replayed, std::string::npos) << played.out.substr(0, 20000);
    EXPECT_NE(played.out.find("CSZH_Init\n", replayed == std::string::npos ? 0 : replayed), std::string::npos);
}

// A game program that shows three fields of each player as stats: 40 a
// float's bits, 41 an integer, 42 to 45 a text; the console sets them, the
// frags and the on-ground flag.
void CSProgsProcess_StatsGame(progs_assembler_t &p)
{
    const struct {
        const char *field;
        std::uint16_t type;
        float stat, stattype;              // the stat's kind: 8 the cell's bits, 2 a truncated float, 1 text
    } stats[] = {{"statf", ev_float, 40, 8}, {"statbits", ev_float, 41, 2}, {"stattext", ev_string, 42, 1}};
    p.field("frags", ev_float);
    p.field("flags", ev_float);
    p.builtin("AddStat", 232, 3);
    std::vector<progs_asm_statement_t> code;
    for (const auto &s : stats) {
        const int offset = p.field(s.field, s.type);
        const int global = p.global(std::string("fo_") + s.field, ev_field);
        p.set_global_int(global, offset);
        code.insert(code.end(), {{OP_STORE_F, p.constant(s.stat), OFS_PARM0},
                                 {OP_STORE_F, p.constant(s.stattype), OFS_PARM0 + 3},
                                 {OP_STORE_FLD, global, OFS_PARM0 + 6},
                                 {OP_CALL3, "AddStat"}});
    }
    code.push_back({OP_DONE});
    p.function("EndFrame", {}, {}, code);
}

// A client program whose registered command prints the three stats and the
// names of the first two players by frags: "stats F I [TEXT] FIRST SECOND".
void CSProgsProcess_StatsProgram(progs_assembler_t &p)
{
    p.builtin("getstatf", 330, 1);
    p.builtin("getstati", 331, 3);
    p.builtin("getstats", 332, 1);
    p.builtin("getplayerkey", 348, 2);
    for (const char *name : {"st_f", "st_i", "st_s", "st_first", "st_second"})
        p.global(name, ev_string);
    p.global_string("s_stats", "stats ");
    p.global_string("s_space", " ");
    p.global_string("s_open", " [");
    p.global_string("s_close", "] ");
    p.global_string("s_end", "\n");
    p.global_string("s_name", "name");
    std::vector<progs_asm_statement_t> code = {
        {OP_STORE_F, p.constant(40), OFS_PARM0}, {OP_CALL1, "getstatf"},
        {OP_STORE_F, OFS_RETURN, OFS_PARM0}, {OP_CALL1, "ftos"}, {OP_STORE_S, OFS_RETURN, "st_f"},
        {OP_STORE_F, p.constant(41), OFS_PARM0}, {OP_STORE_F, p.constant(4), OFS_PARM0 + 3},
        {OP_STORE_F, p.constant(4), OFS_PARM0 + 6}, {OP_CALL3, "getstati"},
        {OP_STORE_F, OFS_RETURN, OFS_PARM0}, {OP_CALL1, "ftos"}, {OP_STORE_S, OFS_RETURN, "st_i"},
        {OP_STORE_F, p.constant(42), OFS_PARM0}, {OP_CALL1, "getstats"}, {OP_STORE_S, OFS_RETURN, "st_s"},
        {OP_STORE_F, p.constant(-1), OFS_PARM0}, {OP_STORE_S, "s_name", OFS_PARM0 + 3}, {OP_CALL2, "getplayerkey"},
        {OP_STORE_S, OFS_RETURN, "st_first"},
        {OP_STORE_F, p.constant(-2), OFS_PARM0}, {OP_STORE_S, "s_name", OFS_PARM0 + 3}, {OP_CALL2, "getplayerkey"},
        {OP_STORE_S, OFS_RETURN, "st_second"},
    };
    const char *const parts[] = {"s_stats", "st_f", "s_space", "st_i", "s_open", "st_s", "s_close", "st_first"};
    for (int k = 0; k < 8; k++)
        code.push_back({OP_STORE_S, parts[k], OFS_PARM0 + 3 * k});
    code.insert(code.end(), {{OP_CALL8, "print"},
                             {OP_STORE_S, "s_space", OFS_PARM0}, {OP_STORE_S, "st_second", OFS_PARM0 + 3},
                             {OP_STORE_S, "s_end", OFS_PARM0 + 6}, {OP_CALL3, "print"}, {OP_DONE}});
    p.function("stats_hook", {}, {}, code);
}

// The stats the game program sets for a player reach that player's client
// program as set, through the real dedicated server: a float, a bit field of
// an integer, a text in four stats; and rank -1 names the player with the
// most frags, -2 the next. The view's float pmove_onground reads 1 once the
// server says the player stands on the ground.
TEST_F(CSProgsProcess, StatsAndScoresReachTheProgramAsTheServerSetThem)
{
    const progs_file_t program =
        CSProgsFixture_Program({.declare = CSProgsProcess_StatsProgram, .command_hook = "stats_hook"});
    serverfixture_script_t game;
    game.declare = CSProgsProcess_StatsGame;
    StartServer(program, ServerFixture_Program(game));
    ClientTree();
    temp_dir_t otherdir;
    ServerFixture_WriteTree(otherdir.path(), "base", {"room"}, ServerFixture_Program());
    process_t alpha, beta;
    ASSERT_TRUE(StartClient(&alpha, {"+_cl_name", "alpha"}));
    ASSERT_TRUE(Process_WaitForOutput(&alpha, "CSZH_Init\n", 30)) << alpha.outread;
    // Both clients come from one address.
    const std::string unblock = "net_connectfloodblockingtimeout 0\n";
    ASSERT_EQ(write(server.in, unblock.data(), unblock.size()), ssize_t(unblock.size()));
    ASSERT_TRUE(StartClient(&beta, {"+_cl_name", "beta"}, &otherdir));
    ASSERT_TRUE(Process_WaitForOutput(&beta, "CSZH_Init\n", 30)) << beta.outread;
    const std::string set = "prvm_edictset server 1 statf 2.5\nprvm_edictset server 1 statbits 165\n"
                            "prvm_edictset server 1 stattext sixteen-byte-tx\n"
                            "prvm_edictset server 1 frags 3\nprvm_edictset server 2 frags 9\n"
                            "prvm_edictset server 1 flags 512\n";
    ASSERT_EQ(write(server.in, set.data(), set.size()), ssize_t(set.size()));
    // The updates take a frame or two: ask until they show.
    const std::string expected = "stats 2.500000 10 [sixteen-byte-tx] beta alpha\n";
    bool shown = false;
    for (int attempt = 0; attempt < 20 && !shown; attempt++) {
        const std::string ask = "cszhcmd stats\n";
        ASSERT_EQ(write(alpha.in, ask.data(), ask.size()), ssize_t(ask.size()));
        shown = Process_WaitForOutput(&alpha, expected, 1);
    }
    EXPECT_TRUE(shown) << alpha.outread.substr(alpha.outread.size() > 4000 ? alpha.outread.size() - 4000 : 0);
    EXPECT_TRUE(Process_WaitForOutput(&alpha, "CSZH_UpdateView 640 1 0\n", 10)) << "on the ground, as a float";
    for (process_t *client : {&alpha, &beta})
        EXPECT_EQ(Process_Finish(client, "quit\n", 30).status, 0);
}

// A game program whose entities may send themselves to client programs:
// "send_cnt" writes the entity's cnt as one byte. The console gives the
// player start (entity 5 with four player slots) its SendEntity and a glow
// that makes it visible.
void CSProgsProcess_SendingGame(progs_assembler_t &p)
{
    p.global("self", ev_entity);
    p.field("SendEntity", ev_function);
    p.field("SendFlags", ev_float);
    p.field("glow_size", ev_float);
    p.field("cnt", ev_float);
    p.builtin("WriteByte", 52, 2);
    p.function("send_cnt", {{"client", ev_entity}, {"flags", ev_float}}, {{"value", ev_float}},
               {{OP_STORE_F, p.constant(5), OFS_PARM0}, {OP_FIELD_F, "self", "cnt", "value"},
                {OP_STORE_F, "value", OFS_PARM0 + 3}, {OP_CALL2, "WriteByte"}, {OP_RETURN, p.constant(1)}});
}

// An entity that sends itself reaches the client program as a spawn, an
// update once its flags change and a removal once it is no longer visible,
// in that order.
TEST_F(CSProgsProcess, AProgramEntityIsSpawnedUpdatedAndRemovedInOrder)
{
    const progs_file_t program = CSProgsFixture_Program();
    serverfixture_script_t game;
    game.declare = CSProgsProcess_SendingGame;
    StartServer(program, ServerFixture_Program(game));
    ClientTree();
    process_t client;
    ASSERT_TRUE(StartClient(&client, {}));
    ASSERT_TRUE(Process_WaitForOutput(&client, "CSZH_UpdateView 640", 30)) << client.outread;
    const struct {
        const char *commands;
        const char *logged;
    } steps[] = {
        {"prvm_edictset server 5 cnt 7\nprvm_edictset server 5 glow_size 100\n"
         "prvm_edictset server 5 SendEntity send_cnt\n",
         "CSZH_Ent_Update 5 1 7\n"},
        {"prvm_edictset server 5 cnt 8\nprvm_edictset server 5 SendFlags 1\n", "CSZH_Ent_Update 5 0 8\n"},
        {"prvm_edictset server 5 glow_size 0\n", "CSZH_Ent_Remove 5\n"},
    };
    std::size_t last = 0;
    for (const auto &step : steps) {
        SCOPED_TRACE(step.logged);
        const std::string commands = step.commands;
        ASSERT_EQ(write(server.in, commands.data(), commands.size()), ssize_t(commands.size()));
        ASSERT_TRUE(Process_WaitForOutput(&client, step.logged, 30)) << client.outread.substr(last);
        const std::size_t at = client.outread.find(step.logged);
        EXPECT_GE(at, last) << "in order";
        last = at;
    }
    const process_result_t c = Process_Finish(&client, "quit\n", 30);
    EXPECT_EQ(c.status, 0) << c.err;
    const std::string out = client.outread + c.out;
    EXPECT_EQ(out.find("CSZH_Ent_Update 5 1", out.find("CSZH_Ent_Update 5 1 7\n") + 1), std::string::npos)
        << "spawned once";
}

// Reads the child's output until it holds text count times.
bool CSProgsProcess_WaitForCount(process_t *process, const std::string &text, int count, int timeoutseconds)
{
    for (int waited = 0;; waited++) {
        int found = 0;
        for (std::size_t at = process->outread.find(text); at != std::string::npos;
             at = process->outread.find(text, at + 1))
            found++;
        if (found >= count)
            return true;
        if (waited >= timeoutseconds)
            return false;
        Process_WaitForOutput(process, "\x01never printed\x01", 1);
    }
}

// A level change while the client downloads the program stops that
// download; after the reconnect it is fetched again, whole, and runs.
TEST_F(CSProgsProcess, ALevelChangeMidDownloadStopsItAndItCompletesAfterTheReconnect)
{
    // Letters at random do not deflate away: many packets at the client's rate.
    std::mt19937 random(59);
    std::string padding(1000000, 'a');
    for (char &c : padding)
        c = char('a' + random() % 26);
    const progs_file_t program =
        CSProgsFixture_Program({.declare = [&](progs_assembler_t &p) { p.global_string("padding", padding); }});
    StartServer(program);
    const std::string developer = "developer 1\n";
    ASSERT_EQ(write(server.in, developer.data(), developer.size()), ssize_t(developer.size()));
    ClientTree();
    process_t client;
    ASSERT_TRUE(StartClient(&client, {"+rate", "40000"}));
    ASSERT_TRUE(Process_WaitForOutput(&server, "Downloading csprogs.dat to player\n", 30)) << server.outread;
    const std::string change = "changelevel room\n";
    ASSERT_EQ(write(server.in, change.data(), change.size()), ssize_t(change.size()));
    ASSERT_TRUE(CSProgsProcess_WaitForCount(&server, "Downloading csprogs.dat to player\n", 2, 60))
        << "asked again: " << server.outread << "\nclient:\n" << Process_Finish(&client, "quit\n", 10).out;
    const std::size_t first = server.outread.find("Downloading csprogs.dat to player\n");
    const std::size_t level = server.outread.find("worldspawn\n", first);
    EXPECT_LT(level, server.outread.find("Downloading csprogs.dat to player\n", first + 1)) << "after the new level";
    EXPECT_TRUE(Process_WaitForOutput(&client, "CSZH_Init\n", 60));
    const process_result_t c = Process_Finish(&client, "quit\n", 60);
    const std::string out = client.outread + c.out;
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err.find("ERROR: AddressSanitizer"), std::string::npos) << c.err;
    const std::size_t downloaded = out.find("Downloaded \"dlcache/csprogs.dat.");
    EXPECT_NE(downloaded, std::string::npos) << out.substr(0, 20000);
    EXPECT_EQ(out.find("Downloaded \"dlcache/csprogs.dat.", downloaded + 1), std::string::npos) << "once, whole";
    const process_result_t s = Process_Finish(&server, "quit\n", 30);
    EXPECT_EQ(s.err.find("ERROR: AddressSanitizer"), std::string::npos) << s.err;
}

TEST_F(CSProgsProcess, ACachedCopyOfAnotherVersionDisconnects)
{
    const progs_file_t program = CSProgsFixture_Program();
    StartServer(program);
    ClientTree();
    const std::string cache = "dlcache/csprogs.dat." + std::to_string(program.bytes.size()) + "." +
                              std::to_string(CSProgsFixture_CRC(program));
    std::string other(program.bytes.begin(), program.bytes.end());
    other[other.size() / 2] ^= 1;
    clientdir.Write("base/" + cache, other);
    process_t client;
    ASSERT_TRUE(StartClient(&client, {"+defer", "20", "quit"}));
    EXPECT_TRUE(Process_WaitForOutput(&client, "is not the same version as the server", 30));
    EXPECT_TRUE(Process_WaitForOutput(&client, "CL_Disconnect\n", 30));
    const process_result_t c = Process_Finish(&client, "quit\n", 30);
    const std::string out = client.outread + c.out;
    EXPECT_EQ(out.find("CSZH_Init"), std::string::npos) << "the other version never runs";
}


// A game program whose GameCommand ("sv_cmd") sends everyone a temporary
// entity holding the picture gfx/sent as the server encodes it.
void CSProgsProcess_PictureGame(progs_assembler_t &p)
{
    constexpr float all = 2;               // the reliable message to every client
    p.builtin("WriteByte", 52, 2);
    p.builtin("WritePicture", 501, 3);
    p.global_string("s_picture", "gfx/sent");
    p.function("GameCommand", {{"text", ev_string}}, {},
               {{OP_STORE_F, p.constant(all), OFS_PARM0}, {OP_STORE_F, p.constant(svc_temp_entity), OFS_PARM0 + 3},
                {OP_CALL2, "WriteByte"},
                {OP_STORE_F, p.constant(all), OFS_PARM0}, {OP_STORE_S, "s_picture", OFS_PARM0 + 3},
                {OP_STORE_F, p.constant(16000), OFS_PARM0 + 6}, {OP_CALL3, "WritePicture"}, {OP_DONE}});
}

// A client program that takes every temporary entity as a sent picture:
// it prints "picture <name> <size>" with the size the picture registered
// at, keeps the name, and its next view draws the picture at that size
// once, printing "drawpic <result>".
void CSProgsProcess_PictureProgram(progs_assembler_t &p)
{
    p.builtin("ReadPicture", 501, 0);
    p.builtin("getimagesize", 318, 1);
    p.builtin("vtos", 27, 1);
    p.builtin("drawpic", 322, 6);
    p.builtin("strzone", 118, 1);
    p.global("pic_name", ev_string);
    p.global("pic_size", ev_vector);
    p.global("pic_text", ev_string);
    p.global("pic_pending", ev_float);
    p.global("drawn", ev_float);
    p.global("drawn_text", ev_string);
    p.global_vector("pic_at", 8, 8, 0);
    p.global_vector("pic_rgb", 1, 1, 1);
    p.global_string("s_picture", "picture ");
    p.global_string("s_drawpic", "drawpic ");
    p.global_string("s_gap", " ");
    p.global_string("s_end", "\n");
    p.function("CSZH_Parse_TempEntity", {}, {},
               {{OP_CALL0, "ReadPicture"}, {OP_STORE_S, OFS_RETURN, OFS_PARM0}, {OP_CALL1, "strzone"},
                {OP_STORE_S, OFS_RETURN, "pic_name"},
                {OP_STORE_S, "pic_name", OFS_PARM0}, {OP_CALL1, "getimagesize"},
                {OP_STORE_V, OFS_RETURN, "pic_size"},
                {OP_STORE_V, "pic_size", OFS_PARM0}, {OP_CALL1, "vtos"}, {OP_STORE_S, OFS_RETURN, "pic_text"},
                {OP_STORE_S, "s_picture", OFS_PARM0}, {OP_STORE_S, "pic_name", OFS_PARM0 + 3},
                {OP_STORE_S, "s_gap", OFS_PARM0 + 6}, {OP_STORE_S, "pic_text", OFS_PARM0 + 9},
                {OP_STORE_S, "s_end", OFS_PARM0 + 12}, {OP_CALL5, "print"},
                {OP_STORE_F, p.constant(1), "pic_pending"}, {OP_RETURN, p.constant(1)}});
    p.function("CSZH_UpdateView", {{"w", ev_float}, {"h", ev_float}}, {},
               {{OP_IFNOT, "pic_pending", "@done"}, {OP_STORE_F, p.constant(0), "pic_pending"},
                {OP_STORE_V, "pic_at", OFS_PARM0}, {OP_STORE_S, "pic_name", OFS_PARM0 + 3},
                {OP_STORE_V, "pic_size", OFS_PARM0 + 6}, {OP_STORE_V, "pic_rgb", OFS_PARM0 + 9},
                {OP_STORE_F, p.constant(1), OFS_PARM0 + 12}, {OP_STORE_F, p.constant(0), OFS_PARM0 + 15},
                {OP_CALL6, "drawpic"}, {OP_STORE_F, OFS_RETURN, "drawn"},
                {OP_STORE_F, "drawn", OFS_PARM0}, {OP_CALL1, "ftos"}, {OP_STORE_S, OFS_RETURN, "drawn_text"},
                {OP_STORE_S, "s_drawpic", OFS_PARM0}, {OP_STORE_S, "drawn_text", OFS_PARM0 + 3},
                {OP_STORE_S, "s_end", OFS_PARM0 + 6}, {OP_CALL3, "print"}, progs_label("done"), {OP_DONE}});
}

// A picture of odd sides, so that the JPEG's last blocks are partial and a
// swapped width and height shows: a gradient that compresses to a few hundred bytes.
std::string CSProgsProcess_PictureTga(int w, int h)
{
    std::string f(18, '\0');
    f[2] = 2, f[12] = char(w), f[14] = char(h), f[16] = 24;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            f += {char(x * 255 / w), char(y * 255 / h), char(128)};
    return f;
}

// The real server's program encodes a picture of its game directory with
// WritePicture; the client program over 127.0.0.1, whose tree lacks the
// picture, reads it with ReadPicture, finds it registered at the picture's
// size and draws it.
TEST_F(CSProgsProcess, ASentPictureRegistersAtItsSizeInTheClientProgram)
{
    const progs_file_t program = CSProgsFixture_Program(
        {.view_function = false, .declare = CSProgsProcess_PictureProgram});
    serverfixture_script_t game;
    game.declare = CSProgsProcess_PictureGame;
    dir.Write("base/gfx/sent.tga", CSProgsProcess_PictureTga(37, 21));
    StartServer(program, ServerFixture_Program(game));
    ClientTree();
    process_t client;
    ASSERT_TRUE(StartClient(&client, {}));
    ASSERT_TRUE(Process_WaitForOutput(&server, "PutClientInServer\n", 30)) << server.outread;
    ASSERT_TRUE(Process_WaitForOutput(&client, "CSZH_Init\n", 30)) << client.outread;
    // The message goes to spawned clients only: send until one arrives.
    const std::string expected = "picture gfx/sent ' 37.0  21.0   0.0'\n";
    bool shown = false;
    for (int attempt = 0; attempt < 20 && !shown; attempt++) {
        const std::string send = "sv_cmd send\n";
        ASSERT_EQ(write(server.in, send.data(), send.size()), ssize_t(send.size()));
        shown = Process_WaitForOutput(&client, expected, 1);
    }
    EXPECT_TRUE(shown) << client.outread.substr(client.outread.size() > 4000 ? client.outread.size() - 4000 : 0);
    EXPECT_TRUE(Process_WaitForOutput(&client, "drawpic 1\n", 10)) << "the next view draws it";
    const process_result_t c = Process_Finish(&client, "quit\n", 30);
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err.find("ERROR: AddressSanitizer"), std::string::npos) << c.err;
    const process_result_t s = Process_Finish(&server, "quit\n", 30);
    EXPECT_EQ(s.err.find("ERROR: AddressSanitizer"), std::string::npos) << s.err;
}

} // namespace
