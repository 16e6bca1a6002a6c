// Transfers into memory through the real libcurl against the scripted loopback
// server: gets and posts, the completion statuses, replies that do not fit,
// aborts at shutdown, refused requests, and completions that queue or fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/common_text.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/http_server.h"
#include "net/libcurl.h"
#include "net/netconn.h"

namespace {

// What one completion was given.
struct curltest_result_t {
    int status;
    std::size_t length;
    std::string text;                      // the kept bytes: min(length, size)
};

struct curltest_sink_t {
    std::size_t size = 0;
    std::vector<curltest_result_t> results;
    std::function<void()> then;            // run inside the completion
};

void CurlTest_Record(int status, std::size_t length, unsigned char *buffer, void *data)
{
    auto *sink = static_cast<curltest_sink_t *>(data);
    sink->results.push_back({status, length,
                             std::string(reinterpret_cast<const char *>(buffer), std::min(length, sink->size))});
    if (sink->then)
        sink->then();
}

class CurlTest : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    void SetUp() override
    {
        // The loopback server is never reached through a proxy.
        setenv("no_proxy", "*", 1);
        Memory_Init();
        Cmd_Init();
        Curl_InitCommands();
        Curl_Init();
    }
    void TearDown() override { Curl_Shutdown(); }

    static bool Pump(const std::function<bool()> &done) { return HttpServer_PumpDownloads(done); }
    static bool Get(const std::string &url, unsigned char *buffer, std::size_t size, curltest_sink_t &sink)
    {
        sink.size = size;
        return Curl_BeginToMemory(url.c_str(), buffer, size, CurlTest_Record, &sink, 0);
    }
};

TEST_F(CurlTest, GetsIntoMemoryWithAgentAndReferer)
{
    httpserver_t server({{httpserver_reply_t::FULL, 200, "hello"}});
    ASSERT_NE(server.port(), 0);
    Str_SNPrintf(host.versionstring, sizeof host.versionstring, "%s", "Tolva 1.0");
    Cvar_SetQuick(&cl_curl_useragent_append, "mod/2");
    unsigned char buffer[64] = {};
    curltest_sink_t sink;
    ASSERT_TRUE(Get(server.url("/file.txt?x=1"), buffer, sizeof buffer, sink));
    ASSERT_TRUE(Pump([&] { return !sink.results.empty(); }));
    ASSERT_EQ(sink.results.size(), 1u);
    EXPECT_EQ(sink.results[0].status, CURL_STATUS_OK);
    EXPECT_EQ(sink.results[0].text, "hello");
    const std::vector<httpserver_request_t> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].line, "GET /file.txt?x=1 HTTP/1.1");
    EXPECT_EQ(requests[0].header("User-Agent"), "Tolva 1.0 mod/2");
    EXPECT_EQ(requests[0].header("Referer"), "vx://offline.invalid/");
}

TEST_F(CurlTest, PostsDataWithContentTypeAndExtraHeaders)
{
    httpserver_t server({{httpserver_reply_t::FULL, 200, "stored"}});
    ASSERT_NE(server.port(), 0);
    // The zero byte and what follows it are part of the body.
    static const unsigned char body[] = {'k', '=', 'v', 0, 'q'};
    unsigned char buffer[64] = {};
    curltest_sink_t sink;
    sink.size = sizeof buffer;
    ASSERT_TRUE(Curl_BeginPostToMemory(server.url("/submit").c_str(), "X-One: 1\nX-Two: two", "text/x-test", body,
                                       sizeof body, buffer, sizeof buffer, CurlTest_Record, &sink));
    ASSERT_TRUE(Pump([&] { return !sink.results.empty(); }));
    EXPECT_EQ(sink.results[0].status, CURL_STATUS_OK);
    EXPECT_EQ(sink.results[0].text, "stored");
    const std::vector<httpserver_request_t> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].line, "POST /submit HTTP/1.1");
    EXPECT_EQ(requests[0].header("Content-Type"), "text/x-test");
    EXPECT_EQ(requests[0].header("X-One"), "1");
    EXPECT_EQ(requests[0].header("X-Two"), "two");
    EXPECT_EQ(requests[0].body, std::string(reinterpret_cast<const char *>(body), sizeof body));
}

TEST_F(CurlTest, CompletionStatusFollowsTheReply)
{
    const struct {
        httpserver_reply_t reply;
        int status;
        const char *text;
    } cases[] = {
        {{httpserver_reply_t::FULL, 200, "ok"}, CURL_STATUS_OK, "ok"},
        {{httpserver_reply_t::FULL, 204, ""}, CURL_STATUS_OK, ""},
        {{httpserver_reply_t::FULL, 399, "odd"}, CURL_STATUS_OK, "odd"},
        {{httpserver_reply_t::FULL, 400, "bad"}, 400, "bad"},
        {{httpserver_reply_t::FULL, 404, "missing"}, 404, "missing"},
        {{httpserver_reply_t::FULL, 599, "late"}, 599, "late"},
        {{httpserver_reply_t::CUT, 200, "partial"}, CURL_STATUS_FAILED, "partial"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply.status);
        httpserver_t server({c.reply});
        ASSERT_NE(server.port(), 0);
        unsigned char buffer[64] = {};
        curltest_sink_t sink;
        ASSERT_TRUE(Get(server.url("/"), buffer, sizeof buffer, sink));
        ASSERT_TRUE(Pump([&] { return !sink.results.empty(); }));
        ASSERT_EQ(sink.results.size(), 1u);
        EXPECT_EQ(sink.results[0].status, c.status);
        EXPECT_EQ(sink.results[0].text, c.text);
    }
}

TEST_F(CurlTest, ReplyLongerThanTheBufferFailsWithoutOverrun)
{
    const std::string body(50000, 'z');
    httpserver_t server({{httpserver_reply_t::FULL, 200, body}});
    ASSERT_NE(server.port(), 0);
    // A buffer of 1000 bytes inside guard bytes that must stay untouched.
    std::vector<unsigned char> memory(3000, 0xA5);
    curltest_sink_t sink;
    ASSERT_TRUE(Get(server.url("/big"), memory.data() + 1000, 1000, sink));
    ASSERT_TRUE(Pump([&] { return !sink.results.empty(); }));
    ASSERT_EQ(sink.results.size(), 1u);
    EXPECT_EQ(sink.results[0].status, CURL_STATUS_FAILED);
    EXPECT_GT(sink.results[0].length, 1000u);
    for (std::size_t i = 0; i < 1000; ++i) {
        ASSERT_EQ(memory[i], 0xA5) << i;
        ASSERT_EQ(memory[2000 + i], 0xA5) << 2000 + i;
    }
}

TEST_F(CurlTest, ShutdownAbortsRunningAndQueuedTransfersOnce)
{
    httpserver_t server({{httpserver_reply_t::SILENT, 200, ""}});
    ASSERT_NE(server.port(), 0);
    unsigned char first[16], second[16];
    curltest_sink_t running, queued;
    ASSERT_TRUE(Get(server.url("/a"), first, sizeof first, queued));
    ASSERT_TRUE(Get(server.url("/b"), second, sizeof second, running));
    // One transfer at a time, newest first: /b runs, /a waits.
    ASSERT_TRUE(Pump([&] { return !server.requests().empty(); }));
    EXPECT_EQ(server.requests().at(0).line, "GET /b HTTP/1.1");
    Curl_Shutdown();
    for (const curltest_sink_t *sink : {&running, &queued}) {
        ASSERT_EQ(sink->results.size(), 1u);
        EXPECT_EQ(sink->results[0].status, CURL_STATUS_ABORTED);
        EXPECT_EQ(sink->results[0].length, 0u);
    }
    // Unbound now: nothing is queued and a second shutdown does nothing.
    curltest_sink_t late;
    EXPECT_FALSE(Get(server.url("/c"), first, sizeof first, late));
    Curl_Shutdown();
    EXPECT_TRUE(late.results.empty());
}

TEST_F(CurlTest, RefusedRequestsNeverComplete)
{
    const struct {
        const char *url;
        int enabled;
        const char *printed;
    } cases[] = {
        {"http://127.0.0.1:1/", 0, ""},
        {"file:///etc/passwd", 1, "Curl_Begin(\"file:///etc/passwd\"): nasty URL scheme rejected\n"},
        // The credentials never reach the console.
        {"gopher://user:secret@example.invalid/x", 1,
         "Curl_Begin(\"gopher://example.invalid/x\"): nasty URL scheme rejected\n"},
        {"no scheme", 1, "Curl_Begin(\"no scheme\"): nasty URL scheme rejected\n"},
    };
    unsigned char buffer[16];
    curltest_sink_t sink;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        Cvar_SetValueQuick(&cl_curl_enabled, float(c.enabled));
        bool queued = true;
        EXPECT_EQ(Capture_Printed([&] { queued = Get(c.url, buffer, sizeof buffer, sink); }), c.printed);
        EXPECT_FALSE(queued);
    }
    // A URL that does not fit is refused rather than cut.
    const std::string longurl = "http://127.0.0.1/" + std::string(2000, 'a');
    EXPECT_NE(Capture_Printed([&] { EXPECT_FALSE(Get(longurl, buffer, sizeof buffer, sink)); }), "");
    Curl_Shutdown();
    EXPECT_TRUE(sink.results.empty());
}

TEST_F(CurlTest, HostlessURLFetchesFromTheConnectedServersHost)
{
    httpserver_t server({{httpserver_reply_t::FULL, 200, "here"}});
    ASSERT_NE(server.port(), 0);
    Str_SNPrintf(cls.userinfo, sizeof cls.userinfo, "\\*ip\\127.0.0.1:26000");
    unsigned char buffer[16] = {};
    curltest_sink_t sink;
    ASSERT_TRUE(Get("http://:" + std::to_string(server.port()) + "/map.pk3", buffer, sizeof buffer, sink));
    ASSERT_TRUE(Pump([&] { return !sink.results.empty(); }));
    EXPECT_EQ(sink.results[0].status, CURL_STATUS_OK);
    EXPECT_EQ(server.requests().at(0).line, "GET /map.pk3 HTTP/1.1");
    // The rewritten URL shows in the refusal of a scheme that is not fetched.
    const struct {
        const char *ip, *url, *printed;
    } cases[] = {
        {"127.0.0.1:26000", "gopher:///x", "Curl_Begin(\"gopher://127.0.0.1/x\"): nasty URL scheme rejected\n"},
        {"127.0.0.1:26000", "gopher://:7/x", "Curl_Begin(\"gopher://127.0.0.1:7/x\"): nasty URL scheme rejected\n"},
        // An IPv6 address keeps its brackets and loses only the port.
        {"[::1]:26000", "gopher://:7/x", "Curl_Begin(\"gopher://[::1]:7/x\"): nasty URL scheme rejected\n"},
        {"example.invalid", "gopher:///x", "Curl_Begin(\"gopher://example.invalid/x\"): nasty URL scheme rejected\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ip);
        Str_SNPrintf(cls.userinfo, sizeof cls.userinfo, "\\*ip\\%s", c.ip);
        EXPECT_EQ(Capture_Printed([&] { EXPECT_FALSE(Get(c.url, buffer, sizeof buffer, sink)); }), c.printed);
    }
}

TEST_F(CurlTest, CompletionMayQueueAnotherTransfer)
{
    httpserver_t server({{httpserver_reply_t::FULL, 200, "one"}, {httpserver_reply_t::FULL, 200, "two"}});
    ASSERT_NE(server.port(), 0);
    unsigned char buffer[16] = {}, again[16] = {};
    curltest_sink_t first, second;
    first.then = [&] { EXPECT_TRUE(Get(server.url("/second"), again, sizeof again, second)); };
    ASSERT_TRUE(Get(server.url("/first"), buffer, sizeof buffer, first));
    ASSERT_TRUE(Pump([&] { return !second.results.empty(); }));
    EXPECT_EQ(first.results.at(0).text, "one");
    EXPECT_EQ(second.results.at(0).text, "two");
}

TEST_F(CurlTest, HostErrorInACompletionLeavesTheQueueWorking)
{
    httpserver_t server({{httpserver_reply_t::FULL, 200, "x"}});
    ASSERT_NE(server.port(), 0);
    const std::size_t before = zone_pool->totalsize;
    unsigned char buffer[16] = {};
    curltest_sink_t failing, next;
    failing.then = [] { throw host_error_t{"game ended"}; };
    ASSERT_TRUE(Get(server.url("/fails"), buffer, sizeof buffer, failing));
    EXPECT_EQ(Capture_HostError([&] { Pump([&] { return !failing.results.empty(); }); }), "game ended");
    EXPECT_EQ(zone_pool->totalsize, before);
    // The ended transfer no longer counts against cl_curl_maxdownloads.
    ASSERT_TRUE(Get(server.url("/next"), buffer, sizeof buffer, next));
    ASSERT_TRUE(Pump([&] { return !next.results.empty(); }));
    EXPECT_EQ(next.results[0].status, CURL_STATUS_OK);
    EXPECT_EQ(failing.results.size(), 1u);
}

// A threaded server's program asks for URLs without host while the main
// thread connects and disconnects: each request takes the target of a whole
// state the main thread had, never a connection it is freeing or a user info
// it is rewriting.
TEST_F(CurlTest, ARequestFromAnotherThreadTakesAWholeClientState)
{
    Cvar_SetQuick(&cl_curl_maxdownloads, "0");   // queued only: nothing is fetched
    Cvar_RegisterVariable(&developer);
    Cvar_SetValueQuick(&developer, 1);             // downloads into memory are listed too
    const char *const ips[] = {"10.0.0.1:26000", "10.0.0.22:26001"};
    const std::set<std::string> names = {"http:///x.txt", "http://10.0.0.1/x.txt", "http://10.0.0.22/x.txt"};
    unsigned char buffer[16];
    constexpr int requests = 5000;
    std::atomic<bool> asking{true};
    std::thread server([&] {
        for (int i = 0; i < requests; ++i)
            Curl_BeginToMemory("http:///x.txt", buffer, sizeof buffer, [](int, std::size_t, unsigned char *, void *) {},
                               nullptr, 0);
        asking = false;
    });
    for (int i = 0; asking; ++i) {
        // A connect makes a connection; a disconnect frees it before it forgets it.
        auto *connection = new (Mem_Alloc(zone_pool, nullptr, sizeof(netconn_t))) netconn_t;
        Str_SNPrintf(connection->address, sizeof connection->address, "%s", ips[i % 2]);
        InfoString_SetValue(cls.userinfo, sizeof cls.userinfo, "*ip", ips[i % 2]);
        cls.netcon = connection;
        if (i % 64 == 0)
            Curl_Frame();
        Mem_Free(connection);
        InfoString_SetValue(cls.userinfo, sizeof cls.userinfo, "name", i % 3 ? "player" : "a longer name");
        cls.netcon = nullptr;
    }
    server.join();
    int count = 0;
    curl_downloadinfo_t *info = Curl_GetDownloadInfo(&count, nullptr, nullptr, 0);
    EXPECT_EQ(count, requests);
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(names.count(info[i].filename), 1u) << info[i].filename;
    Mem_Free(info);
}

} // namespace
