// cl_kj_signon_test.cpp - the sign-on an internet-play client drives: a
// scripted server's whole exchange as a golden sequence of the client's
// commands, the lists, the check of each file with the names a server may
// never have fetched, the download pieces and their buffer, skins and
// changing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "client/cl_download.h"
#include "client/cl_kj_signon.h"
#include "client/cl_main.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/common.h"
#include "core/common_text.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/client_connection.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/kj_client.h"
#include "fixtures/kj_server.h"
#include "fixtures/svc_builder.h"
#include "fixtures/tempgame_fixture.h"
#include "fixtures/z1map_fixture.h"
#include "models/model_shared.h"
#include "server/server.h"

namespace fsys = std::filesystem;

namespace {

// Server messages go in as bytes through Parse and console commands through Run; what the client
// does in answer is read from conn->TakeCommands, from the cl and cls globals and from the files
// it wrote. Taking the commands also empties the queue, so each expectation covers just what was
// sent since the last take. The fixture starts and primes the client before it attaches a
// connection, and the tests then set signon, download type or netcon by hand to begin at the stage
// they need. The first test instead lets a scripted server answer the client until the exchange is
// over.
constexpr int MAXCLIENTS = 4;

// A room with a door: the map and its sub-model "*1".
std::string MapBytes()
{
    const z1map_file_t file = Z1Map_Make(Z1Map_DoorRoom(), Z1MAP_V29);
    return std::string(file.bsp.begin(), file.bsp.end());
}

class CLKJSignon : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
    tempgame_t game{"clkjsignon"};
protected:
    // Held by pointer because it can be built only once SetUp has started the client, and must go
    // in TearDown, before the engine state is reset.
    std::unique_ptr<clientconn_t> conn;

    void SetUp() override
    {
        ClientConn_StartClient();
        Capture_Printed([] { KJClient_Prime(MAXCLIENTS); });
        conn = std::make_unique<clientconn_t>();
    }
    void TearDown() override
    {
        // The download is stopped while the connection still exists, whatever state the test left
        // it in.
        Capture_Printed([] { CL_StopDownload(); });
        conn.reset();
        Mod_ClearUsed();                   // the maps loaded give their mesh buffers back
        Mod_PurgeUnused();
    }

    static fsys::path Written(const std::string &name) { return fsys::path(fs_writedir) / name; }
    static void Put(const std::string &name, const std::string &data)
    {
        // An ofstream creates no directories, so a name such as "maps/m.bsp" needs its parent made
        // first.
        fsys::create_directories(Written(name).parent_path());
        std::ofstream(Written(name), std::ios::binary) << data;
    }
    static std::string ReadWritten(const std::string &name)
    {
        std::ifstream in(Written(name), std::ios::binary);
        // The empty braces are the end iterator. A file that is missing reads as an empty string,
        // so comparing with non-empty data also shows that the file was written.
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static std::string Run(const std::string &line)
    {
        return Capture_Printed([&] { Cmd_ExecuteString(line.c_str(), CMD_SRC_CONSOLE, false); });
    }
    // Returns the parse error, empty when the whole message was accepted. What the client printed
    // replaces the contents of printed, if given.
    static std::string Parse(const svc_builder_t &b, std::string *printed = nullptr)
    {
        std::string error;
        const std::string text = Capture_Printed([&] { error = SVC_ParseInClient(b.Bytes()); });
        if (printed)
            *printed = text;
        return error;
    }
};

svc_builder_t KJ()
{
    return svc_builder_t(PROTOCOL_KJ);
}

// The whole exchange after the server data: a sound list in two pages with
// one sound the server lacks, a 3 MiB model in 1,400-byte pieces, "prespawn"
// with the map's checksum, the stuffed skins with one skin to fetch, "begin",
// and the game after it.
TEST_F(CLKJSignon, AScriptedServersSignOnGivesTheGoldenCommands)
{
    kjserver_t server(*conn);
    KJScript_GoldenSignOn(server);
    const std::string &big = server.files["progs/big.mdl"];
    const std::string printed = Capture_Printed([&] {
        // No server data is parsed here, so the request that would follow it is sent by hand to
        // set the exchange going. The 7 is the server count, which "prespawn" and "begin" carry
        // too.
        Cmd_ForwardStringToServer("soundlist 7 0");    // as the server data ends
        EXPECT_EQ(server.Run({}), "");
    });

    // An assertion, since the next line dereferences the pointer. The golden commands contain the
    // checksum of the loaded map, so they can be built only after the run.
    ASSERT_NE(cl.model_precache[1], nullptr);
    EXPECT_EQ(server.received, KJScript_GoldenCommands(server, int(cl.model_precache[1]->brush.checksum2)));

    EXPECT_NE(printed.find("File not found.\n"), std::string::npos);
    EXPECT_NE(cl.model_precache[1]->brush.checksum2, 0u);
    EXPECT_EQ(ReadWritten("sound/s/new.wav"), server.files["sound/s/new.wav"]);
    // EXPECT_TRUE keeps a mismatch from printing two 3 MiB strings.
    EXPECT_TRUE(ReadWritten("progs/big.mdl") == big);
    EXPECT_EQ(ReadWritten("skins/red.pcx"), server.files["skins/red.pcx"]);
    EXPECT_STREQ(cl.sound_name[221], "s/new.wav");
    EXPECT_STREQ(cl.sound_name[250], "s/k249.wav");
    EXPECT_EQ(cl.worldmodel, cl.model_precache[1]);
    EXPECT_EQ(cl.prespawn_sent, 1);
    EXPECT_STREQ(cl.scores[2].skin, "red");
    EXPECT_EQ(cls.signon, SIGNONS);
    EXPECT_EQ(cls.download_type, KJ_DL_NONE);
}

// What a server may never have the client fetch, and when nothing is fetched.
TEST_F(CLKJSignon, CheckOrDownloadPassesOverWhatItMayNotFetch)
{
    // One byte is enough: the file has only to exist to be passed over, and is not loaded as a
    // map.
    Put("maps/there.bsp", "x");
    const struct {
        const char *name;
        bool recording;
        bool connected;
        bool requested;
        const char *printed;
    } cases[] = {
        {"maps/missing.bsp", false, true, true, "Downloading maps/missing.bsp\n"},
        {"maps/there.bsp", false, true, false, ""},
        {"autoexec.cfg", false, true, false, ""},
        {"x.pk3", false, true, false, ""},
        {"menu.dat", false, true, false, ""},
        {"../x", false, true, false, ""},
        {"skins/../../a.pcx", false, true, false, ""},
        {"maps/missing.bsp", true, true, false, "Unable to download \"maps/missing.bsp\" when recording.\n"},
        {"maps/missing.bsp", false, false, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cls.demorecording = c.recording;
        if (c.connected)
            conn->Attach();
        else
            cls.netcon = nullptr;
        // Starts from a value other than zero, so that a request shows as 6 and a name passed over
        // as an untouched 5.
        cls.download_number = 5;
        bool goon = false;
        EXPECT_EQ(Capture_Printed([&] { goon = CL_KJ_CheckOrDownload(c.name); }), c.printed);
        // True means the caller can go on to the next file; false means a download was requested
        // and must be waited for. A forbidden name therefore gives true and does not stall the
        // sign-on.
        EXPECT_EQ(goon, !c.requested);
        // The case without a connection cleared cls.netcon, so it is attached again before the
        // commands are read.
        conn->Attach();
        const std::vector<std::string> sent = conn->TakeCommands();
        EXPECT_EQ(sent, c.requested ? std::vector<std::string>{std::string("download ") + c.name}
                                    : std::vector<std::string>{});
        EXPECT_EQ(cls.download_number, c.requested ? 6 : 5);
        EXPECT_STREQ(cls.download_name, c.requested ? c.name : "");
        // The first case leaves "maps/missing.bsp" here, while the next expects an empty name.
        cls.download_name[0] = 0;
    }
    cls.demorecording = 0;
}

TEST_F(CLKJSignon, ASkinNamingAPathOutsideIsNotFetched)
{
    cl.scores[1] = {};
    Str_SNPrintf(cl.scores[1].userinfo, sizeof(cl.scores[1].userinfo), "\\name\\eve\\skin\\../../a");
    Str_SNPrintf(cl.scores[1].name, sizeof(cl.scores[1].name), "eve");
    Str_SNPrintf(cl.scores[1].skin, sizeof(cl.scores[1].skin), "../../a");
    cl.scores[3] = {};                     // an empty slot: not checked
    Str_SNPrintf(cl.scores[3].skin, sizeof(cl.scores[3].skin), "unchecked");
    EXPECT_EQ(Run("skins"), "Checking skins...\n");
    // The skin that is passed over does not hold up the sign-on: no download goes out and "begin"
    // follows at once.
    EXPECT_EQ(conn->TakeCommands(), std::vector<std::string>{"begin 7"});
    EXPECT_EQ(cls.signon, SIGNONS - 1);
    // At stage 4 the skins are checked and the slots refreshed, and no begin goes out.
    cls.signon = SIGNONS;
    EXPECT_EQ(Run("skins"), "Checking skins...\n");
    EXPECT_EQ(conn->TakeCommands(), std::vector<std::string>{});
    EXPECT_STREQ(cl.scores[1].skin, "../../a");
}

TEST_F(CLKJSignon, ASoundListInTwoMessagesHasNoGap)
{
    svc_builder_t first = KJ();
    // The byte after the command is the number of names already sent, so the first name goes to
    // slot 1 and "a200.wav" to slot 200.
    first.Byte(46).Byte(0);
    for (int i = 1; i <= 200; i++)
        first.String("a" + std::to_string(i) + ".wav");
    // An empty name ends the page. The byte after it is where the next page starts, or 0 when the
    // list is complete.
    first.String("").Byte(200);
    EXPECT_EQ(Parse(first), "");
    EXPECT_EQ(conn->TakeCommands(), std::vector<std::string>{"soundlist 7 200"});
    // Starting at 200 puts "b.wav" in slot 201. Taking 200 as the slot itself would overwrite
    // "a200.wav".
    EXPECT_EQ(Parse(KJ().Byte(46).Byte(200).String("b.wav").String("").Byte(0)), "");
    EXPECT_STREQ(cl.sound_name[200], "a200.wav");
    EXPECT_STREQ(cl.sound_name[201], "b.wav");
    EXPECT_EQ(cls.signon, 2);
    EXPECT_EQ(cls.download_type, KJ_DL_SOUNDS);
    // The files are checked only once the list is complete, and the check stops at the first one
    // missing.
    EXPECT_EQ(conn->TakeCommands(), std::vector<std::string>{"download sound/a1.wav"});
}

TEST_F(CLKJSignon, ListLimits)
{
    // Names start one slot after first. With first 255, 3839 names end at slot 4094 and are
    // accepted, while 3841 reach slot 4096 and are refused. For models, slot 8191 is accepted and
    // slot 8192 refused.
    const struct {
        int command;
        int first;
        int names;
        std::size_t length;
        const char *error;
    } cases[] = {
        {46, 255, 4095 - 256, 5, ""},
        {46, 255, 4097 - 256, 5, "Server sent too many sound precaches"},
        {45, 0, 8191, 5, ""},
        {45, 100, 8193 - 101, 5, "Server sent too many model precaches"},
        {46, 0, 1, 127, ""},
        {45, 0, 1, 128, "Server sent a precache name of 128 characters (max 127)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        Capture_Printed([] { KJClient_Prime(MAXCLIENTS); });
        svc_builder_t b = KJ();
        b.Byte(c.command).Byte(c.first);
        for (int i = 0; i < c.names; i++) {
            std::string name = std::to_string(i);
            // Pads the number with "n" to the exact length; at length 5 even "8190" stays whole,
            // so the names differ.
            name.resize(c.length, 'n');
            b.String(name);
        }
        b.String("").Byte(1);              // not the end: nothing is checked
        EXPECT_EQ(Parse(b), c.error);
        conn->Attach();
        // Drops the request for the next page that an accepted list causes, so it cannot show up
        // later.
        conn->TakeCommands();
    }
}

// A 3 MiB download: the buffer grows from 1 MiB to 2 and 4, keeping what came.
TEST_F(CLKJSignon, DownloadPiecesGrowTheBufferAndEndTheFile)
{
    cls.download_type = KJ_DL_IDLE;
    Capture_Printed([] { EXPECT_FALSE(CL_KJ_CheckOrDownload("maps/big.bsp")); });
    conn->TakeCommands();
    const std::string data = KJScript_Bytes(3 << 20, 4);
    std::vector<int> capacities;
    // Above 32767, so the 16-bit length must be read as unsigned: as a signed value 60000 would be
    // -5536.
    const std::size_t piece = 60000;
    for (std::size_t at = 0; at < data.size(); at += piece) {
        const std::size_t length = std::min(piece, data.size() - at);
        svc_builder_t b = KJ();
        const bool last = at + length == data.size();
        // A percentage of 100 marks the last piece. The one before it starts at 3,060,000 of
        // 3,145,728 bytes and gives 97, so rounding cannot end the file early.
        b.Byte(41).Short(int(length)).Byte(last ? 100 : int(at * 100 / data.size()));
        for (std::size_t i = at; i < at + length; i++)
            b.Byte(std::uint8_t(data[i]));
        std::string printed;
        ASSERT_EQ(Parse(b, &printed), "");
        if (!last) {
            if (capacities.empty() || capacities.back() != cls.download_size)
                capacities.push_back(cls.download_size);
            EXPECT_EQ(conn->TakeCommands(), std::vector<std::string>{"nextdl"});
            // Compares everything received so far, not just this piece, so bytes lost when the
            // buffer grows are noticed.
            const std::string held(reinterpret_cast<char *>(cls.download_buffer), at + length);
            EXPECT_TRUE(held == data.substr(0, at + length));
        } else {
            EXPECT_EQ(printed, "Downloaded \"maps/big.bsp\"\n");
        }
    }
    // Piece 18 brings the total to 1,080,000 bytes, past 1 MiB, and piece 35 to 2,100,000, past 2
    // MiB; 4 MiB then holds the rest.
    EXPECT_EQ(capacities, (std::vector<int>{1 << 20, 2 << 20, 4 << 20}));
    EXPECT_TRUE(ReadWritten("maps/big.bsp") == data);
    EXPECT_EQ(cls.download_percent, 0);
}

TEST_F(CLKJSignon, HostileDownloadMessages)
{
    // More than the message holds.
    EXPECT_EQ(Parse(KJ().Byte(41).Short(10).Byte(5).Byte(1)), "corrupt download message\n");
    conn->Attach();
    // Past 1 GiB in all: refused before the buffer grows.
    cls.download_buffer = static_cast<unsigned char *>(Mem_Alloc(cls.long_term_pool, nullptr, 16));
    // The sizes claim the maximum while only 16 bytes are allocated, so the refusal has to come
    // before any byte is copied. The 200 bytes would end 100 past the limit.
    cls.download_capacity = cls.download_size = DOWNLOAD_MAXSIZE;
    cls.download_written = DOWNLOAD_MAXSIZE - 100;
    svc_builder_t b = KJ();
    b.Byte(41).Short(200).Byte(50);
    for (int i = 0; i < 200; i++)
        b.Byte(i);
    EXPECT_EQ(Parse(b), "corrupt download message\n");
    conn->Attach();
    // Without a connection (a demo) the piece is skipped.
    cls.netcon = nullptr;
    // The bytes 3, 9, 7 after the piece set stat 9 to 7, which works only if exactly three bytes
    // were skipped.
    EXPECT_EQ(Parse(KJ().Byte(41).Short(3).Byte(5).Byte(1).Byte(2).Byte(3).Byte(3).Byte(9).Byte(7)), "");
    EXPECT_EQ(cl.stats[9], 7);
    // Skipping is bounded by the message too: 30 bytes are announced and one is there, so the
    // parse ends in an error.
    EXPECT_EQ(Parse(KJ().Byte(41).Short(30).Byte(5).Byte(1)), "CL_ParseServerMessage: Bad KJ server message");
}

TEST_F(CLKJSignon, ChangingAndDownloadTypes)
{
    cls.signon = SIGNONS;
    cl.intermission = 2;
    // A buffer that is not null counts as a download in progress, and "changing" then does
    // nothing.
    cls.download_buffer = static_cast<unsigned char *>(Mem_Alloc(cls.long_term_pool, nullptr, 16));
    EXPECT_EQ(Run("changing"), "");
    EXPECT_EQ(cls.signon, SIGNONS);
    Mem_Free(cls.download_buffer);
    cls.download_buffer = nullptr;
    EXPECT_EQ(Run("changing"), "\nChanging map...\n");
    EXPECT_EQ(cls.signon, 1);
    EXPECT_EQ(cl.intermission, 0);
    for (int type : {KJ_DL_NONE, 7}) {
        cls.download_type = type;
        EXPECT_EQ(Capture_Printed([] { CL_KJ_RequestNextDownload(); }), "Unknown download type.\n");
    }
    cls.download_type = KJ_DL_IDLE;
    EXPECT_EQ(Capture_Printed([] { CL_KJ_RequestNextDownload(); }), "");
    EXPECT_TRUE(conn->TakeCommands().empty());
}

TEST_F(CLKJSignon, SubModelsAreNeverFetchedAndMissingModelsAreReported)
{
    // A real map, because it is loaded here and "*1" must be found inside it.
    Put("maps/m.bsp", MapBytes());
    std::string printed;
    EXPECT_EQ(Parse(KJ().Byte(45).Byte(0).String("maps/m.bsp").String("*1").String("progs/none.mdl").String("")
                        .Byte(0), &printed), "");
    EXPECT_EQ(conn->TakeCommands(), std::vector<std::string>{"download progs/none.mdl"});
    // A length of -1 says the server does not have the file. The model is reported and the sign-on
    // goes on.
    EXPECT_EQ(Parse(KJ().Byte(41).Short(-1).Byte(0), &printed), "");
    EXPECT_NE(printed.find("File not found.\nModel progs/none.mdl could not be found or downloaded\n"),
              std::string::npos) << printed;
    const std::vector<std::string> sent = conn->TakeCommands();
    ASSERT_EQ(sent.size(), 3u);
    // Only the first 12 characters are compared, as the map's checksum follows them.
    EXPECT_EQ(sent[2].substr(0, 12), "prespawn 7 0");
}

} // namespace
