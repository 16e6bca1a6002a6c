// File downloads into "dlcache/" through the real libcurl against the scripted
// loopback server, in a temporary game directory: local names and their
// refusal, duplicates, existing and partial packs resumed by byte range,
// server errors, redirects, the shared speed limit over a slow body, the curl
// command and hostile command lines, the download snapshot, the map-download
// accounting and the lines a server sends its clients.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/com_game.h"
#include "core/common_text.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/sys_shared.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/http_server.h"
#include "fixtures/pack_fixture.h"
#include "fixtures/tempgame_fixture.h"
#include "net/libcurl.h"
#include "net/netconn.h"
#include "net/protocol.h"
#include "server/server.h"

namespace fsys = std::filesystem;

namespace {

// A game directory under a fresh temporary root, the file system started on it.
class CurlFileTest : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
    // Members are destroyed in reverse order, after TearDown: the temporary game directory goes
    // first, then the engine state is reset.
    tempgame_t game{"curlfile"};
protected:
    // Three registrations precede each test body. The developer cvar is among them because several
    // tests set it to 1 before they look for the report lines of finished downloads.
    void SetUp() override
    {
        Cvar_RegisterVariable(&developer);
        Curl_InitCommands();
        Curl_Init();
    }
    void TearDown() override
    {
        Curl_Shutdown();
    }

    // The path of a name under the write directory.
    static std::string Real(const std::string &name) { return std::string(fs_writedir) + "/" + name; }
    // A missing file reads as an empty string, the same as an empty one, so a test that must tell
    // the two apart also has to ask the file system.
    static std::string Read(const std::string &name)
    {
        std::ifstream in(Real(name), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Parent directories are made first and old contents are replaced. The stream is a temporary,
    // closed at the end of its statement, so the bytes are on disk before the caller goes on.
    static void Put(const std::string &name, const std::string &bytes)
    {
        fsys::create_directories(fsys::path(Real(name)).parent_path());
        std::ofstream(Real(name), std::ios::binary) << bytes;
    }
    // The pack comes back as a string so that a test can serve it as a body, cut it with substr
    // and compare it with what Read returns.
    static std::string Zip(const std::string &inner)
    {
        const zipfixture_file_t files[] = {{.name = inner, .data = "inside"}};
        const packbytes_t bytes = PackFixture_ZIP(files);
        return std::string(bytes.begin(), bytes.end());
    }
    // Only what the command itself prints is returned. A download it queues starts in a later
    // frame, so the "Downloading" line shows up in the output of Pump or Curl_Frame instead.
    static std::string Run(const std::string &line)
    {
        return Capture_Printed([&] { Cmd_ExecuteString(line.c_str(), CMD_SRC_CONSOLE, false); });
    }
    static bool Pump(const std::function<bool()> &done) { return HttpServer_PumpDownloads(done); }
    // True once the download list is empty, neither queued nor running entries left. The snapshot
    // is allocated for the caller, hence the free even though only the count matters.
    static bool Idle()
    {
        int count = 0;
        Mem_Free(Curl_GetDownloadInfo(&count, nullptr, nullptr, 0));
        return count == 0;
    }
};

// Without --as the local name is the last part of the URL's path with the query dropped, so
// "/files/plain.txt?v=2" becomes plain.txt, while the request and the printed line keep the full
// URL. With --as the URL's own name plays no part, and the directory "sub" is created on the way.
// The one scripted reply answers each of the requests.
TEST_F(CurlFileTest, DownloadsIntoDlcacheUnderTheLocalName)
{
    httpserver_t server({{httpserver_reply_t::FULL, 200, "body"}});
    ASSERT_NE(server.port(), 0);
    const struct {
        std::string args;
        std::string path;
        const char *file;
    } cases[] = {
        {"", "/files/plain.txt?v=2", "dlcache/plain.txt"},
        {"--as renamed.dat ", "/files/other.txt", "dlcache/renamed.dat"},
        {"--as sub/deep.txt ", "/x", "dlcache/sub/deep.txt"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string url = server.url(c.path);
        EXPECT_EQ(Run("curl " + c.args + "\"" + url + "\""), "");
        bool done = false;
        EXPECT_EQ(Capture_Printed([&] { done = Pump([&] { return Idle(); }); }),
                  "Downloading " + url + " -> " + c.file + "...\n");
        ASSERT_TRUE(done);
        EXPECT_EQ(Read(c.file), "body");
    }
}

// Nothing needs to listen on port 1, since each row is refused while it is being queued. A URL
// ending in a slash has no last part, which leaves the bare "dlcache/". The row with "u:pw@" also
// shows that the login is left out of the printed URL.
TEST_F(CurlFileTest, RefusesNastyLocalNamesBeforeTouchingAnything)
{
    const struct {
        const char *name;                  // given with --as, or null: the URL's
        const char *url;
        const char *printed;
    } cases[] = {
        {"../escape.txt", "http://127.0.0.1:1/a",
         "Curl_Begin(\"http://127.0.0.1:1/a\"): nasty file name \"dlcache/../escape.txt\" rejected\n"},
        {nullptr, "http://127.0.0.1:1/dir/",
         "Curl_Begin(\"http://127.0.0.1:1/dir/\"): nasty file name \"dlcache/\" rejected\n"},
        {nullptr, "http://127.0.0.1:1/..",
         "Curl_Begin(\"http://127.0.0.1:1/..\"): nasty file name \"dlcache/..\" rejected\n"},
        {"a\\b", "http://u:pw@127.0.0.1:1/a",
         "Curl_Begin(\"http://127.0.0.1:1/a\"): nasty file name \"dlcache/a\\b\" rejected\n"},
        {"x/./y", "http://127.0.0.1:1/a",
         "Curl_Begin(\"http://127.0.0.1:1/a\"): nasty file name \"dlcache/x/./y\" rejected\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.printed);
        bool queued = true;
        // Queued as a pack for the map, to show that a refused name leaves no trace in the map
        // accounting either.
        EXPECT_EQ(Capture_Printed([&] { queued = Curl_BeginToFile(c.url, c.name, LOADTYPE_PAK, true, 0); }),
                  c.printed);
        EXPECT_FALSE(queued);
        EXPECT_FALSE(Curl_HaveMapDownloads());
    }
    // The refusal has to come before any directory is created. The second path is where
    // "dlcache/../escape.txt" would have ended up.
    EXPECT_FALSE(fsys::exists(Real("dlcache")));
    EXPECT_FALSE(fsys::exists(Real("escape.txt")));
}

// Duplicates are found by local path without regard to letter case: the URLs differ in host and
// name, yet PACK.PK3 collides with the queued Pack.pk3. The refused request still matters, as its
// for-the-map flag passes to the entry already in the list, which is why Curl_HaveMapDownloads
// turns true only after the second call. No frame runs, so that entry stays queued.
TEST_F(CurlFileTest, RefusesADuplicateAndMarksItForTheMap)
{
    EXPECT_TRUE(Curl_BeginToFile("http://127.0.0.1:1/Pack.pk3", nullptr, LOADTYPE_PAK, false, 0));
    EXPECT_FALSE(Curl_HaveMapDownloads());
    bool queued = true;
    EXPECT_EQ(Capture_Printed([&] {
                  queued = Curl_BeginToFile("http://u:p@127.0.0.1:2/x", "PACK.PK3", LOADTYPE_PAK, true, 0);
              }),
              "Can't download dlcache/PACK.PK3, already getting it from http://127.0.0.1:1/Pack.pk3!\n");
    EXPECT_FALSE(queued);
    EXPECT_TRUE(Curl_HaveMapDownloads());
    int count = 0;
    curl_downloadinfo_t *info = Curl_GetDownloadInfo(&count, nullptr, nullptr, 0);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(info[0].filename, "dlcache/Pack.pk3");
    EXPECT_EQ(info[0].queued, 1);
    Mem_Free(info);
}

// A complete pack on disk is mounted at the moment of queueing. The call returns false because
// nothing was queued, yet the map accounting counts it as a success.
TEST_F(CurlFileTest, ExistingPackIsMountedNotFetched)
{
    httpserver_t server({{httpserver_reply_t::FULL, 200, "never"}});
    ASSERT_NE(server.port(), 0);
    Put("dlcache/have.pk3", Zip("maps/have.bsp"));
    // Set before the check below, which needs a command to execute once the map's downloads are
    // done.
    Curl_SetBeginDownloadsCommand();
    EXPECT_FALSE(Curl_BeginToFile(server.url("/have.pk3").c_str(), nullptr, LOADTYPE_PAK, true, 0));
    EXPECT_TRUE(FS_FileExists("maps/have.bsp"));
    EXPECT_TRUE(Curl_HaveMapDownloads());
    Cvar_SetValueQuick(&developer, 1);
    EXPECT_EQ(Capture_Printed([] { Curl_CheckMapDownloadsDone(); }),
              "cURL downloads occurred, executing cl_begindownloads\n");
    // Executing the command also clears the accounting, so the second attempt below starts from
    // nothing counted.
    EXPECT_FALSE(Curl_HaveMapDownloads());
    // Loaded already: refused again, counted for no map.
    EXPECT_EQ(Capture_Printed([&] {
                  EXPECT_FALSE(Curl_BeginToFile(server.url("/have.pk3").c_str(), nullptr, LOADTYPE_PAK, true, 0));
              }),
              "dlcache/have.pk3 already exists, not downloading!\n(pak was already loaded)\n");
    EXPECT_FALSE(Curl_HaveMapDownloads());
    // Neither attempt reached the network, although the server would have answered with a
    // different body.
    EXPECT_TRUE(server.requests().empty());
}

// The first ten bytes of a real pack are taken as an interrupted download, so the request asks for
// "bytes=10-" and the answer is appended. The eight bytes of "garbage!" do not look like a pack;
// the file is emptied and fetched with no Range header. Both rows must end with the same complete,
// mounted pack.
TEST_F(CurlFileTest, PartialPackResumesAndIsMounted)
{
    const std::string pack = Zip("maps/resumed.bsp");
    const struct {
        std::string partial;
        const char *range;                 // the Range header asked for
        std::string printed;
        bool cleared;
    } cases[] = {
        {pack.substr(0, 10), "bytes=10-", ", resuming from position 10...\n", false},
        {"garbage!", "", "...\n", true},  // not a pack: emptied, fetched whole
    };
    // Raised so that the line about clearing a non-pack and the one about the executed command are
    // printed.
    Cvar_SetValueQuick(&developer, 1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.range);
        httpserver_t server({{httpserver_reply_t::RANGED, 200, pack}});
        ASSERT_NE(server.port(), 0);
        Put("dlcache/resumed.pk3", c.partial);
        const std::string url = server.url("/resumed.pk3");
        Curl_SetBeginDownloadsCommand();
        bool queued = false;
        const std::string queueing =
            Capture_Printed([&] { queued = Curl_BeginToFile(url.c_str(), nullptr, LOADTYPE_PAK, true, 0); });
        EXPECT_TRUE(queued);
        EXPECT_EQ(queueing.find("Detected non-PAK dlcache/resumed.pk3, clearing and NOT resuming.\n") !=
                      std::string::npos,
                  c.cleared)
            << queueing;
        bool done = false;
        const std::string printed = Capture_Printed([&] {
            // The extra frame after the list has emptied gives the map check a chance to run
            // before the text is searched for its line.
            done = Pump([&] { return Idle(); });
            Curl_Frame();
        });
        ASSERT_TRUE(done);
        // Only the first line is compared exactly, as other output follows it at this developer
        // level.
        EXPECT_EQ(printed.substr(0, printed.find('\n') + 1),
                  "Downloading " + url + " -> dlcache/resumed.pk3" + c.printed);
        EXPECT_NE(printed.find("cURL downloads occurred, executing cl_begindownloads\n"), std::string::npos)
            << printed;
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].header("Range"), c.range);
        EXPECT_EQ(Read("dlcache/resumed.pk3"), pack);
        EXPECT_TRUE(FS_FileExists("maps/resumed.bsp"));
        // The second row uses the same local name and expects a fresh download, so the file system
        // is rescanned and the pack deleted between rows.
        FS_Rescan();
        fsys::remove(Real("dlcache/resumed.pk3"));
    }
}

// An existing file of zero length has nothing to resume from, so the line ends in plain dots
// without a position. A single frame is enough to start the download and print the line.
TEST_F(CurlFileTest, StartPrintsWhereItGoesAndResumption)
{
    httpserver_t server({{httpserver_reply_t::FULL, 200, "more"}});
    ASSERT_NE(server.port(), 0);
    Put("dlcache/log.txt", "");
    const std::string url = server.url("/log.txt");
    ASSERT_TRUE(Curl_BeginToFile(url.c_str(), nullptr, LOADTYPE_NONE, false, 0));
    EXPECT_EQ(Capture_Printed([] { Curl_Frame(); }), "Downloading " + url + " -> dlcache/log.txt...\n");
    ASSERT_TRUE(Pump([&] { return Idle(); }));
    EXPECT_EQ(Read("dlcache/log.txt"), "more");
}

// The error page must not end up in the file: the body "no such file" is discarded and an empty
// file remains. The map counts as failed, but its command is still executed, so the client does
// not wait for a pack that will not come.
TEST_F(CurlFileTest, ServerErrorEmptiesTheFileAndFailsTheMap)
{
    httpserver_t server({{httpserver_reply_t::FULL, 404, "no such file"}});
    ASSERT_NE(server.port(), 0);
    Cvar_SetValueQuick(&developer, 1);
    const std::string url = server.url("/gone.pk3");
    Curl_SetBeginDownloadsCommand();
    ASSERT_TRUE(Curl_BeginToFile(url.c_str(), nullptr, LOADTYPE_PAK, true, 0));
    bool done = false;
    std::string printed = Capture_Printed([&] {
        done = Pump([&] { return Idle(); });
        Curl_Frame();
    });
    ASSERT_TRUE(done);
    EXPECT_NE(printed.find("Download of dlcache/gone.pk3: 404\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("cURL downloads FAILED, executing cl_begindownloads\n"), std::string::npos) << printed;
    // Checked apart from the size, because a file that was never created would be a different
    // result from one that was emptied.
    EXPECT_TRUE(fsys::exists(Real("dlcache/gone.pk3")));
    EXPECT_EQ(fsys::file_size(Real("dlcache/gone.pk3")), 0u);
    EXPECT_FALSE(Curl_HaveMapDownloads());
}

TEST_F(CurlFileTest, CommandFormsAndMessages)
{
    Put("maps/present.bsp", "x");
    const struct {
        std::string line;
        std::string printed;
    } cases[] = {
        {"curl", "usage:\ncurl --info, curl --cancel [filename], curl url\n"},
        {"curl --info", "No downloads running.\n"},
        {"curl --cancel nothing.pk3", "download not found\n"},
        {"curl --for maps/present.bsp http://127.0.0.1:1/p.pk3", ""},
        {"curl --bogus ftp://127.0.0.1:1/q.pk3", "curl: invalid option --bogus\n"},
        {"curl --pak --forthismap --as a.pk3 --maxspeed=12.5 --for maps/missing.bsp http://127.0.0.1:1/a.pk3", ""},
        {"curl --info", "Currently running downloads:\n  http://127.0.0.1:1/a.pk3 -> dlcache/a.pk3 (queued)\n"
                        "  ftp://127.0.0.1:1/q.pk3 -> dlcache/q.pk3 (queued)\n"},
        {"curl gopher://127.0.0.1:1/g.pk3", "Curl_Begin(\"gopher://127.0.0.1:1/g.pk3\"): nasty URL scheme rejected\n"},
        {"curl --cancel DLCACHE/Q.PK3", ""},
        {"curl --info", "Currently running downloads:\n  http://127.0.0.1:1/a.pk3 -> dlcache/a.pk3 (queued)\n"},
        {"curl --cancel", ""},
        {"curl --info", "No downloads running.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(Run(c.line), c.printed);
    }
    // The map download was counted, and aborted: the map failed.
    EXPECT_TRUE(Curl_HaveMapDownloads());
    // Clears the result left by the aborted map download, which the emptied list alone did not do.
    EXPECT_EQ(Run("curl --clear_autodownload"), "");
    EXPECT_FALSE(Curl_HaveMapDownloads());
    // Left to the end, because with the cvar at 0 even --info answers with nothing but this hint.
    Cvar_SetQuick(&cl_curl_enabled, "0");
    EXPECT_EQ(Run("curl --info"), "curl support not enabled. Set cl_curl_enabled to 1 to enable.\n");
}

// Follows the text that tells the player what happens after the downloads, through its states: no
// command set, entering the game, rejoining a server, and none again after a failure. No frame
// runs, so the downloads stay queued and only the accounting changes.
TEST_F(CurlFileTest, SnapshotAndWhatRunsWhenTheMapIsDone)
{
    unsigned char buffer[16];
    ASSERT_TRUE(Curl_BeginToMemory("http://127.0.0.1:1/mem", buffer, sizeof buffer, nullptr, nullptr, 0));
    ASSERT_TRUE(Curl_BeginToFile("http://127.0.0.1:1/m.pk3", nullptr, LOADTYPE_PAK, true, 0));
    char text[128];
    // Starts as a non-null marker, so the null found below proves that the call wrote the pointer.
    const char *addinfo = "unset";
    int count = 0;
    curl_downloadinfo_t *info = Curl_GetDownloadInfo(&count, &addinfo, text, sizeof text);
    // The memory download is not in this snapshot. It appears in the next one, taken with
    // developer at 1, where it is listed under its URL because it has no local file.
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(info[0].filename, "dlcache/m.pk3");
    EXPECT_EQ(addinfo, nullptr);           // no command yet
    Mem_Free(info);
    Curl_SetBeginDownloadsCommand();
    Cvar_SetValueQuick(&developer, 1);
    info = Curl_GetDownloadInfo(&count, &addinfo, text, sizeof text);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(info[0].filename, "dlcache/m.pk3");
    EXPECT_STREQ(info[1].filename, "http://127.0.0.1:1/mem");
    EXPECT_EQ(info[1].progress, 0);
    EXPECT_STREQ(addinfo, "(will enter the game when done)");
    Mem_Free(info);

    // Finishing the autodownload with a connection before map loading began
    // sets the command that continues connecting.
    Curl_ResetMapDownloadState();
    auto conn = std::make_unique<netconn_t>();
    // This address is what the "will join" text below has to show, so it must be in place before
    // the command reads the connection.
    Str_SNPrintf(conn->address, sizeof conn->address, "%s", "10.0.0.9:26000");
    cls.netcon = conn.get();
    EXPECT_EQ(Run("curl --finish_autodownload"), "");
    EXPECT_EQ(Curl_GetDownloadInfo(&count, &addinfo, text, sizeof text) != nullptr, true);
    EXPECT_EQ(addinfo, nullptr);           // no map download after the reset
    // A new map download is needed here: m.pk3 is still queued, but the reset above took it out of
    // the map accounting.
    ASSERT_TRUE(Curl_BeginToFile("http://127.0.0.1:1/n.pk3", nullptr, LOADTYPE_PAK, true, 0));
    EXPECT_EQ(Run("curl --finish_autodownload"), "");
    Mem_Free(Curl_GetDownloadInfo(&count, &addinfo, text, sizeof text));
    EXPECT_STREQ(addinfo, "(will enter the game when done)");
    // Map loading began: reconnect when done, the accounting kept over the disconnect.
    cl.loading_begun = 1;
    // The printed lines show that this time the command itself leaves the server. The waiting
    // downloads have to survive that disconnect, or there would be nothing to rejoin for.
    EXPECT_EQ(Run("curl --finish_autodownload"), "CL_Disconnect\nSending clc_disconnect\n");
    EXPECT_TRUE(Curl_HaveMapDownloads());
    Mem_Free(Curl_GetDownloadInfo(&count, &addinfo, text, sizeof text));
    EXPECT_STREQ(addinfo, "(will join 10.0.0.9:26000 when done)");
    // Aborting a map download counts as a failure, so the promise to join is withdrawn along with
    // the entries.
    Curl_CancelAll();
    Mem_Free(Curl_GetDownloadInfo(&count, &addinfo, text, sizeof text));
    EXPECT_EQ(addinfo, nullptr);           // a map download failed
    // The connection is owned by this function and is gone before TearDown runs, so the global
    // pointer must not outlive it.
    cls.netcon = nullptr;
}

// A redirect to another path of the server is followed and the file arrives
// under the name asked for; one to a scheme that is never fetched, or a chain
// past the redirect limit, fails the download with nothing written.
TEST_F(CurlFileTest, RedirectsAreFollowedWithinTheAllowedSchemes)
{
    // The whole request line is compared, which lets one handler tell the final target from the
    // path that redirects.
    const std::string arrived = "GET /file/arrived.txt HTTP/1.1";
    const struct {
        int status;
        std::string location;              // "{host}" stands for the server's host and port
        const char *report;
        const char *file;
        std::size_t requests;
    } cases[] = {
        {301, "/file/arrived.txt", "OK", "arrived", 2},
        {302, "http://{host}/file/arrived.txt", "OK", "arrived", 2},
        {302, "file:///etc/hostname", "FAILED", "", 1},
        {302, "/moved.txt", "FAILED", "", 11}, // itself: the first request and ten redirects
    };
    Cvar_SetValueQuick(&developer, 1);
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.location);
        // The handler holds references to the row and to the target line. The server is destroyed
        // at the end of each round, before either of them goes away. In the last row the location
        // is never the target, so every request is redirected again until the client gives up: 1 +
        // 10 = 11.
        httpserver_t server([&c, &arrived](const httpserver_request_t &request) {
            if (request.line == arrived)
                return httpserver_reply_t{httpserver_reply_t::FULL, 200, "arrived"};
            std::string location = c.location;
            // The port is not known when the table is written, so the six characters of "{host}"
            // are replaced with the Host header the client sent, which includes the port.
            if (const std::size_t at = location.find("{host}"); at != std::string::npos)
                location.replace(at, 6, request.header("Host"));
            return httpserver_reply_t{httpserver_reply_t::FULL, c.status, "moved", location};
        });
        ASSERT_NE(server.port(), 0);
        // A fresh name for each row, so that no row meets a file left by the one before it.
        const std::string name = "redirect" + std::to_string(n++) + ".txt";
        ASSERT_TRUE(Curl_BeginToFile(server.url("/moved.txt").c_str(), name.c_str(), LOADTYPE_NONE, false, 0));
        bool done = false;
        const std::string printed = Capture_Printed([&] { done = Pump([&] { return Idle(); }); });
        ASSERT_TRUE(done);
        EXPECT_NE(printed.find("Download of dlcache/" + name + ": " + c.report + "\n"), std::string::npos) << printed;
        EXPECT_EQ(Read("dlcache/" + name), c.file);
        const std::vector<httpserver_request_t> requests = server.requests();
        // The count shows how far the client went. One request for the file: row means that the
        // redirect was received and not followed.
        ASSERT_EQ(requests.size(), c.requests);
        EXPECT_EQ(requests[0].line, "GET /moved.txt HTTP/1.1");
        if (c.file == std::string("arrived")) {
            EXPECT_EQ(requests[1].line, arrived);
        }
    }
}

// The shared limit is the smallest above 0 of cl_curl_maxspeed and each
// download's own. The server sends the body half again as fast as that, in
// pieces; after the first bytes every frame's bytes hold the next transfer
// work back, so the bytes taken before the last frame took at least their
// time at the limit.
TEST_F(CurlFileTest, SharedSpeedLimitHoldsASlowBodyBack)
{
    constexpr std::size_t body_size = 16384;
    constexpr double limit = 16 * 1024;    // bytes per second
    // The letters repeat every 23 bytes while the server sends pieces of 512, and 512 = 22 * 23 +
    // 6. A lost or doubled piece therefore shifts everything after it by six letters, and the
    // comparison with the file fails.
    std::string body(body_size, 0);
    for (std::size_t i = 0; i < body_size; ++i)
        body[i] = char('a' + i % 23);
    httpserver_reply_t slow{httpserver_reply_t::FULL, 200, body};
    // 512 bytes every 21 ms is about 24,400 bytes per second, so the 32 pieces take roughly 0.67 s
    // to send, against a full second at the limit of 16,384. The client, not the server, has to be
    // the slower side.
    slow.piece = 512;
    slow.pause_ms = 21;                    // about 24 KiB/s
    // Each row comes to an effective limit of 16 KiB/s: twice as the smaller of two values, and
    // twice as the only one above 0, since 0 means no limit.
    const struct {
        const char *maxspeed;              // cl_curl_maxspeed
        double own;                        // the download's
    } cases[] = {{"300", 16}, {"16", 300}, {"16", 0}, {"0", 16}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.maxspeed << " and " << c.own);
        httpserver_t server({slow});
        ASSERT_NE(server.port(), 0);
        Cvar_SetQuick(&cl_curl_maxspeed, c.maxspeed);
        const std::string name = "slow" + std::to_string(n++) + ".bin";
        ASSERT_TRUE(Curl_BeginToFile(server.url("/slow.bin").c_str(), name.c_str(), LOADTYPE_NONE, false, c.own));
        double first = -1, end = 0;        // host time of the first bytes and of the end
        std::size_t before_last = 0;       // bytes taken before the frame that ended it
        bool done = false;
        Capture_Printed([&] {
            // While the download is listed, each poll overwrites before_last, so once the list is
            // empty it still holds the value from the poll before the end. The entry is read only
            // when the count is not zero.
            done = Pump([&] {
                int count = 0;
                curl_downloadinfo_t *info = Curl_GetDownloadInfo(&count, nullptr, nullptr, 0);
                const double progress = count ? info[0].progress : 0;
                Mem_Free(info);
                if (!count) {
                    end = host.realtime;
                    return true;
                }
                // Progress is a fraction of the body, so 0.5 gives 8192 bytes. Rounding keeps a
                // product just under a whole number from losing a byte.
                before_last = std::size_t(std::llround(progress * double(body_size)));
                if (before_last && first < 0)
                    first = host.realtime;
                return false;
            });
        });
        ASSERT_TRUE(done);
        EXPECT_EQ(Read("dlcache/" + name), body);
        // Still -1 if the whole body arrived between two polls, in which case there would be no
        // interval to measure.
        ASSERT_GE(first, 0);
        // Less would show too little of the limit to tell it from none.
        EXPECT_GE(before_last, body_size / 3);
        // With 8192 bytes taken before the last frame, at least 0.5 s must have passed since the
        // first ones. The small margin absorbs floating-point error.
        EXPECT_GE(end - first, double(before_last) / limit - 1e-6) << before_last << " bytes";
    }
}

// A cancelled download's own limit stops pacing the rest: a download queued
// after it runs at once instead of waiting out, at 0.01 KiB/s, the bytes the
// cancelled one had moved.
TEST_F(CurlFileTest, ACancelledDownloadNoLongerPacesTheOthers)
{
    // At 0.01 KiB/s, about 10 bytes per second, a single piece of 512 bytes would hold the queue
    // back for some 50 seconds, well over the 5 allowed at the end.
    httpserver_reply_t slow{httpserver_reply_t::FULL, 200, std::string(16384, 's')};
    slow.piece = 512;
    slow.pause_ms = 21;
    httpserver_t slowserver({slow}), fastserver({{httpserver_reply_t::FULL, 200, "fast"}});
    ASSERT_NE(slowserver.port(), 0);
    ASSERT_NE(fastserver.port(), 0);
    // With the shared limit off, the download's own limit is the only thing that can pace the
    // transfers.
    Cvar_SetQuick(&cl_curl_maxspeed, "0");
    ASSERT_TRUE(Curl_BeginToFile(slowserver.url("/tiny.bin").c_str(), "tiny.bin", LOADTYPE_NONE, false, 0.01));
    bool moved = false;
    Capture_Printed([&] {
        moved = Pump([] {
            int count = 0;
            curl_downloadinfo_t *info = Curl_GetDownloadInfo(&count, nullptr, nullptr, 0);
            const bool any = count && info[0].progress > 0;
            Mem_Free(info);
            return any;
        });
    });
    // Bytes must have moved before the cancel, otherwise there would be no waiting time for the
    // next download to inherit.
    ASSERT_TRUE(moved);
    EXPECT_EQ(Run("curl --cancel dlcache/tiny.bin"), "");
    ASSERT_TRUE(Curl_BeginToFile(fastserver.url("/fast.txt").c_str(), "fast.txt", LOADTYPE_NONE, false, 0));
    // Taken after queueing, so the difference below covers only the frames that fetch the second
    // file.
    const double queued = host.realtime;
    bool done = false;
    Capture_Printed([&] { done = Pump([&] { return Idle(); }); });
    ASSERT_TRUE(done);
    EXPECT_EQ(Read("dlcache/fast.txt"), "fast");
    EXPECT_LT(host.realtime - queued, 5);
}

// Every cut of valid curl command lines and a seeded, bounded run of mutated
// ones: each is queued, acted on or refused with one of the command's
// messages, nothing is queued or written outside dlcache/, and a good
// download queued after all of them still completes.
TEST_F(CurlFileTest, CommandLinesSurviveCutsAndMutations)
{
    httpserver_t server({{httpserver_reply_t::FULL, 200, "good"}});
    ASSERT_NE(server.port(), 0);
    Put("maps/present.bsp", "x");
    const std::string url = server.url("");
    const std::vector<std::string> valid = {
        "--pak --forthismap --as a.pk3 --maxspeed=12.5 --for maps/missing.bsp " + url + "/a.pk3",
        "--cachepic --as pics/p.png \"" + url + "/p.png?size=2\"",
        "--skinframe ftp://user:pw@127.0.0.1:1/skins/s.tga",
        "--for maps/present.bsp " + url + "/p.pk3",
        "--info",
        "--cancel dlcache/a.pk3",
        "--clear_autodownload",
        "--finish_autodownload",
    };
    // All lines run against one list without any frames in between, so the entries pile up and
    // later lines also meet duplicates of earlier ones.
    std::vector<std::string> lines;
    for (const std::string &args : valid)
        for (std::size_t n = 0; n <= args.size(); ++n)
            lines.push_back(args.substr(0, n));
    // A fixed seed makes the same lines on every run, so a failing one can be reproduced.
    std::mt19937 random(118);
    // Characters with a meaning in options, URLs, paths, quoting and command separation, along
    // with control and high bytes. The closing zero is left out of the draw by the minus one
    // below.
    const char alphabet[] = "-=:/@?.\" \\;$%*~09az\x01\x7f\x80\xff";
    for (int i = 0; i < 1500; ++i) {
        std::string args = valid[random() % valid.size()];
        for (int edits = 1 + int(random() % 4); edits > 0; --edits) {
            // May be one past the last character, where only an insertion is possible; the bounds
            // checks below then steer to it. Elsewhere the three edits are equally likely: 1/3
            // erase, then half of the remaining 2/3 each for overwriting and inserting.
            const std::size_t at = random() % (args.size() + 1);
            const char c = alphabet[random() % (sizeof alphabet - 1)];
            if (random() % 3 == 0 && at < args.size())
                args.erase(at, 1);
            else if (random() % 2 && at < args.size())
                args[at] = c;
            else
                args.insert(at, 1, c);
        }
        lines.push_back(args);
    }
    // Only beginnings are listed, because the rest of a line repeats the mutated input. The two
    // spaces stand for the entries of a listing.
    const char *const messages[] = {
        "curl: invalid option ", "Curl_Begin(\"", "Curl_Begin: URL of ", "Can't download ", "usage:",
        "curl --info, curl --cancel [filename], curl url", "No downloads running.", "Currently running downloads:",
        "  ", "download not found",
    };
    const double start = System_RawTime();
    for (const std::string &args : lines) {
        // Running out of time ends the loop without failing, which keeps slow machines from
        // hanging here.
        if (System_RawTime() - start > 30)
            break;
        SCOPED_TRACE(testing::PrintToString(args));
        std::istringstream printed(Run("curl " + args));
        for (std::string line; std::getline(printed, line);) {
            bool known = false;
            for (const char *message : messages)
                known |= line.rfind(message, 0) == 0;
            ASSERT_TRUE(known) << line;
        }
        int count = 0;
        curl_downloadinfo_t *const info = Curl_GetDownloadInfo(&count, nullptr, nullptr, 0);
        for (int i = 0; i < count; ++i) {
            const std::string name = info[i].filename;
            EXPECT_EQ(name.rfind("dlcache/", 0), 0u) << name;
            // A name that fills the field may have been cut short, perhaps right after a slash,
            // and would then look nasty although the real one is not. Such names only have their
            // "dlcache/" prefix checked.
            if (name.size() < sizeof info[i].filename - 1) {
                EXPECT_EQ(FS_CheckNastyPath(name.c_str(), false), 0) << name;
            }
        }
        Mem_Free(info);
    }
    // Newest first: the good download starts while the junk waits behind it.
    EXPECT_EQ(Run("curl --as after_the_junk.txt " + url + "/good.txt"), "");
    // Waits for this one file and not for an empty list, which would mean waiting for every junk
    // download as well.
    ASSERT_TRUE(Pump([&] { return Read("dlcache/after_the_junk.txt") == "good"; }));
    // The remaining transfers are stopped before the directory tree is walked.
    Curl_CancelAll();
    for (const fsys::directory_entry &entry : fsys::recursive_directory_iterator(Real(""))) {
        const std::string relative = fsys::relative(entry.path(), Real("")).generic_string();
        if (entry.is_regular_file()) {
            EXPECT_TRUE(relative == "maps/present.bsp" || relative.rfind("dlcache/", 0) == 0) << relative;
        }
    }
}

// A plain test without the fixture, since the allowed protocols are worked out from the URL text
// alone. A download begun over https may not be redirected to http or ftp, whatever the letter
// case of the scheme. The other two may move among all three protocols, and file is not in the
// set.
TEST(CurlRedirect, HttpsStaysOnHttps)
{
    constexpr long all = CURLPROTO_HTTP | CURLPROTO_HTTPS | CURLPROTO_FTP;
    const struct {
        const char *url;
        long protocols;
    } cases[] = {
        {"https://example.invalid/a.pk3", CURLPROTO_HTTPS},
        {"HTTPS://example.invalid/a.pk3", CURLPROTO_HTTPS},
        {"http://example.invalid/a.pk3", all},
        {"ftp://example.invalid/a.pk3", all},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(Curl_RedirectProtocols(c.url), c.protocols);
    }
}

// The server's lines for a client that needs the packs of the level.
class CurlRequiredFilesTest : public CurlFileTest {
protected:
    // Builds a server with two packs and one loose map, then a client whose connection has only
    // its message buffer set up, as that is where the commands are written.
    void SetUp() override
    {
        CurlFileTest::SetUp();
        // The pack files are written directly and not through Put, so the write directory has to
        // exist beforehand.
        fsys::create_directories(Real(""));
        PackFixture_WriteFile(Real("maps1.pk3"), PackFixture_ZIP(std::vector<zipfixture_file_t>{
                                                     {.name = "maps/one.bsp", .data = "1"}}));
        PackFixture_WriteFile(Real("extra.pk3"), PackFixture_ZIP(std::vector<zipfixture_file_t>{
                                                     {.name = "gfx/extra.tga", .data = "2"}}));
        Put("maps/loose.bsp", "3");
        // Makes the new packs known, so that a required file can be traced to the pack that holds
        // it. The loose map has no such pack.
        FS_Rescan();
        client.connection = conn.get();
        conn->message.data = conn->messagedata;
        conn->message.maxsize = sizeof conn->messagedata;
        current_client = &client;
    }
    // The command text sent, or "(none)" when nothing was written.
    std::string Sent()
    {
        msgbuffer_t &m = conn->message;
        if (!m.cursize)
            return "(none)";
        // A message is the svc_stufftext byte followed by zero-terminated text, so the text starts
        // one byte in. An empty text is therefore still a message, distinct from "(none)".
        EXPECT_EQ(m.data[0], svc_stufftext);
        const std::string text(reinterpret_cast<const char *>(m.data) + 1);
        // Emptying the buffer makes the next message start at the first byte again, where this
        // function looks for it.
        m.cursize = 0;
        return text;
    }
    // Console output goes before the command text, so one comparison covers both.
    std::string Send()
    {
        std::string printed = Capture_Printed([] { Curl_SendRequiredFiles(); });
        return printed + Sent();
    }

    std::unique_ptr<netconn_t> conn = std::make_unique<netconn_t>();
    server_client_t client = {};
};

// Requirements, cvars and the URL file build up from step to step, so the order of the steps
// matters.
TEST_F(CurlRequiredFilesTest, LinesByteForByte)
{
    EXPECT_EQ(Send(), "");                 // nothing required: an empty text
    Curl_AddRequiredFile("maps/loose.bsp");
    Curl_AddRequiredFile("maps/one.bsp");
    EXPECT_EQ(Send(), "");                 // no URL base
    Cvar_SetQuick(&sv_curl_defaulturl, "http://dl.example/");
    Cvar_SetQuick(&sv_curl_serverpackages, " gfx/extra.tga  missing.txt ");
    Cvar_SetQuick(&sv_curl_maxspeed, "50");
    // The loose map gets no line because it is in no pack, and neither does missing.txt. The map
    // one.bsp leads to maps1.pk3, and the base URL is joined directly with the pack's name. The
    // speed 50 is written as "50.0".
    EXPECT_EQ(Send(), "curl --clear_autodownload\n"
                      "curl --pak --forthismap --as maps1.pk3 --maxspeed=50.0 --for maps/one.bsp "
                      "http://dl.example/maps1.pk3\n"
                      "curl --pak --forthismap --as extra.pk3 --maxspeed=50.0 --for gfx/extra.tga "
                      "http://dl.example/extra.pk3\n"
                      "curl --finish_autodownload\n");
    // At 0 the --maxspeed option disappears from the lines altogether.
    Cvar_SetQuick(&sv_curl_maxspeed, "0");
    // The first matching line decides. MAPS?.PK3 matches maps1.pk3 regardless of case, and its "-"
    // means that the pack is not offered. For extra.pk3 the mirror line comes before the
    // catch-all. Blank lines, a lone carriage return as line end, tabs and surplus fields are all
    // accepted.
    Put("curl_urls.txt", "\r\n  MAPS?.PK3\t-\textra fields\nextra.*   http://mirror/x/ ignored\r* http://all/\n");
    EXPECT_EQ(Send(), "curl --clear_autodownload\n"
                      "curl --pak --forthismap --as extra.pk3 --for gfx/extra.tga http://mirror/x/extra.pk3\n"
                      "curl --finish_autodownload\n");
    // Excludes every pack even though a default URL is still set, so the text is empty, without
    // the clear and finish lines.
    Put("curl_urls.txt", "* -\n");
    EXPECT_EQ(Send(), "");
    // With the file gone the default URL applies again, now 4008 characters long. The text is
    // dropped as a whole when it does not fit, so the client gets no half command.
    fsys::remove(Real("curl_urls.txt"));
    Cvar_SetQuick(&sv_curl_defaulturl, ("http://" + std::string(4000, 'h') + "/").c_str());
    EXPECT_EQ(Send(), "Could not initiate autodownload due to URL buffer overflow\n(none)");
    // The client belongs to the fixture and is destroyed with it, so the global pointer is cleared
    // first.
    current_client = nullptr;
}

TEST_F(CurlRequiredFilesTest, UrlsFileSurvivesTruncationAndMutation)
{
    Curl_AddRequiredFile("maps/one.bsp");
    // Only the middle line matches maps1.pk3. The first has another pattern, and the last would
    // exclude the pack if it were reached.
    const std::string valid = "a* http://a/\nmaps?.pk3\thttp://m/ x\r\n* -\n";
    for (std::size_t n = 0; n <= valid.size(); ++n) {
        Put("curl_urls.txt", valid.substr(0, n));
        Curl_SendRequiredFiles();
        // A line cut inside the base gives a shorter base, never a cut line.
        const std::string sent = Sent();
        const std::string head =
            "curl --clear_autodownload\ncurl --pak --forthismap --as maps1.pk3 --for maps/one.bsp ";
        const std::string tail = "maps1.pk3\ncurl --finish_autodownload\n";
        // Cuts that end before the middle line's base has begun offer no pack.
        if (sent.empty())
            continue;
        // Guards the subtraction below, which would wrap around if the text were shorter than its
        // fixed parts.
        ASSERT_GE(sent.size(), head.size() + tail.size()) << n;
        const std::string base = sent.substr(head.size(), sent.size() - head.size() - tail.size());
        EXPECT_EQ(sent, head + base + tail) << n;
        EXPECT_TRUE(!base.empty() && std::string("http://m/").rfind(base, 0) == 0) << n << ": " << base;
    }
    std::mt19937 random(40);
    const double start = System_RawTime();
    for (int round = 0; round < 1000 && System_RawTime() - start < 5; ++round) {
        std::string text = valid;
        // Four bytes per round are overwritten with arbitrary values, zero included, while the
        // length stays the same. Positions may repeat.
        for (int k = 0; k < 4; ++k)
            text[random() % text.size()] = char(random() % 256);
        Put("curl_urls.txt", text);
        Curl_SendRequiredFiles();
        const std::string sent = Sent();
        // The contents cannot be predicted here, so only the length is bounded, besides the
        // message type that Sent checks.
        ASSERT_LT(sent.size(), 4096u);
    }
    current_client = nullptr;
}

} // namespace
