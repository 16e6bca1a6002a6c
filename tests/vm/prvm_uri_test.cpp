// uri_get from an assembled program against the scripted loopback server: the
// answer reaches URI_Get_Callback with the request number, the status and the
// reply; posts from text or a string buffer; the fatal and refused calls; and
// requests whose program went away before they ended.
#include <gtest/gtest.h>


#include <functional>
#include <string>
#include <vector>

#include "core/cmd.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/http_server.h"
#include "fixtures/progs_assembler.h"
#include "fixtures/test_ca.h"
#include "fixtures/vm_fixture.h"
#include "net/crypto.h"
#include "net/libcurl.h"
#include "vm/prvm_bufstr.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_exec.h"
#include "vm/prvm_uri.h"

namespace {

// What one call of URI_Get_Callback passed on.
struct uritest_answer_t {
    float id, status;
    std::string text;
};
std::vector<uritest_answer_t> uritest_answers;
std::function<void(prvm_prog_t *)> uritest_onanswer;   // run after each answer is recorded

// Builtin 1: records its three parameters; the text "boom" is a fatal error.
void VMUri_Record(prvm_prog_t *prog)
{
    const std::string text = VM_ParmString(prog, 2);
    if (text == "boom")
        prog->error_callback("callback failed");
    uritest_answers.push_back({VM_Parm(prog, 0)->f, VM_Parm(prog, 1)->f, text});
    if (uritest_onanswer)
        uritest_onanswer(prog);
}

constexpr prvm_builtin_t uritest_builtins[] = {nullptr, VMUri_Record};

// A program whose URI_Get_Callback hands its parameters to the record builtin;
// without the callback when asked.
progs_file_t VMUri_Program(bool withcallback)
{
    progs_assembler_t p;
    p.global("self", ev_entity);
    p.field("classname", ev_string);
    p.builtin("record", 1, 3);
    if (withcallback)
        p.function("URI_Get_Callback", {{"id", ev_float}, {"status", ev_float}, {"data", ev_string}}, {},
                   {
                       {OP_STORE_F, "id", OFS_PARM0},
                       {OP_STORE_F, "status", OFS_PARM0 + 3},
                       {OP_STORE_S, "data", OFS_PARM0 + 6},
                       {OP_CALL3, "record"},
                       {OP_DONE},
                   });
    p.function("main", {}, {}, {{OP_DONE}});
    return p.build();
}

class VMUriGetTest : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    prvm_prog_t *prog = &prvm_prog_list[PRVM_CLIENTPROG];

    void SetUp() override
    {
        setenv("no_proxy", "*", 1);
        Memory_Init();
        Cmd_Init();
        PRVM_Init();
        Curl_InitCommands();
        Curl_Init();
        Load(true);
    }
    void TearDown() override
    {
        Curl_Shutdown();
        uritest_answers.clear();
        uritest_onanswer = nullptr;
    }

    void Load(bool withcallback)
    {
        VMFixture_Load(prog, VMUri_Program(withcallback), {.name = "client"},
                       [](prvm_prog_t *vm) { vm->execute_program = CLVM_ExecuteProgram; });
        prog->builtins = uritest_builtins;
        prog->numbuiltins = int(std::size(uritest_builtins));
    }
    void LoadMenu()
    {
        prog = &prvm_prog_list[PRVM_MENUPROG];
        VMFixture_Load(prog, VMUri_Program(true), {.name = "menu"},
                       [](prvm_prog_t *vm) { vm->execute_program = MVM_ExecuteProgram; });
        prog->builtins = uritest_builtins;
        prog->numbuiltins = int(std::size(uritest_builtins));
    }
    // The return cell after the call: -99 when the call left it as it was.
    float UriGet(std::initializer_list<vmarg_t> args)
    {
        VM_ReturnFloat(prog, -99);
        VMFixture_Call(prog, VM_uri_get, args);
        return VM_Return(prog)->f;
    }
    static bool Answered() { return !uritest_answers.empty(); }
};

TEST_F(VMUriGetTest, AnswerReachesTheCallback)
{
    const struct {
        httpserver_reply_t reply;
        float status;
        std::string text;
    } cases[] = {
        {{httpserver_reply_t::FULL, 200, "pong"}, 0, "pong"},
        {{httpserver_reply_t::FULL, 404, "gone"}, 404, "gone"},
        {{httpserver_reply_t::CUT, 200, "par"}, -1, "par"},
        // A reply that fills the whole buffer loses its last byte to the terminator.
        {{httpserver_reply_t::FULL, 200, std::string(16384, 'x')}, 0, std::string(16383, 'x')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply.status);
        uritest_answers.clear();
        httpserver_t server({c.reply});
        ASSERT_NE(server.port(), 0);
        // A content type without post data still makes a get.
        EXPECT_EQ(UriGet({server.url("/ask?n=1").c_str(), 7, "text/plain"}), 1);
        ASSERT_TRUE(HttpServer_PumpDownloads(Answered));
        ASSERT_EQ(uritest_answers.size(), 1u);
        EXPECT_EQ(uritest_answers[0].id, 7);
        EXPECT_EQ(uritest_answers[0].status, c.status);
        EXPECT_EQ(uritest_answers[0].text, c.text);
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].line, "GET /ask?n=1 HTTP/1.1");
    }
}

TEST_F(VMUriGetTest, ReplyLongerThanTheBufferFailsWithAPrefix)
{
    httpserver_t server({{httpserver_reply_t::FULL, 200, std::string(40000, 'y')}});
    ASSERT_NE(server.port(), 0);
    EXPECT_EQ(UriGet({server.url("/big").c_str(), 2}), 1);
    ASSERT_TRUE(HttpServer_PumpDownloads(Answered));
    EXPECT_EQ(uritest_answers[0].status, -1);
    EXPECT_LE(uritest_answers[0].text.size(), 16383u);
    EXPECT_EQ(uritest_answers[0].text.find_first_not_of('y'), std::string::npos);
}

TEST_F(VMUriGetTest, PostsTextOrAJoinedStringBuffer)
{
    vm_stringbuffer_t *buffer = BufStr_FindCreate(prog, 0, 0);
    BufStr_Set(prog, buffer, 0, "a");
    BufStr_Set(prog, buffer, 2, "c");      // slot 1 stays empty and joins as ""
    const struct {
        std::function<float(const char *)> call;
        const char *line, *type, *body;
    } cases[] = {
        {[&](const char *url) { return UriGet({url, 3, "text/x-a", "k=v"}); }, "POST /post?q=1 HTTP/1.1",
         "text/x-a", "k=v"},
        {[&](const char *url) { return UriGet({url, 3, "text/x-b", "--", 0.0}); }, "POST /post?q=1 HTTP/1.1",
         "text/x-b", "a----c"},
        {[&](const char *url) { return UriGet({url, 3, "text/x-b", ",", 0.0, -1.0}); }, "POST /post?q=1 HTTP/1.1",
         "text/x-b", "a,,c"},
        // No key is loaded, so signing fails and no signature header goes out.
        {[&](const char *url) { return UriGet({url, 3, "text/x-c", "k=v", -1.0, 0.0}); },
         "POST /post?q=1 HTTP/1.1", "text/x-c", "k=v"},
        // Without a content type the data is not posted.
        {[&](const char *url) { return UriGet({url, 3, "", "k=v"}); }, "GET /post?q=1 HTTP/1.1", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        uritest_answers.clear();
        httpserver_t server({{httpserver_reply_t::FULL, 200, "done"}});
        ASSERT_NE(server.port(), 0);
        EXPECT_EQ(c.call(server.url("/post?q=1").c_str()), 1);
        ASSERT_TRUE(HttpServer_PumpDownloads(Answered));
        EXPECT_EQ(uritest_answers[0].text, "done");
        const std::vector<httpserver_request_t> requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].line, c.line);
        EXPECT_EQ(requests[0].header("Content-Type"), c.type);
        EXPECT_EQ(requests[0].body, c.body);
        EXPECT_EQ(requests[0].header("X-ZG-Blind-ID-Detached-Signature"), "");
    }
}

// The client program comes from the server: it may not sign with the
// player's key. The menu program may.
TEST_F(VMUriGetTest, OnlyTheMenuProgramSignsWithAKeySlot)
{
    const testca_t ca(0);
    const testca_keystore_t keys(ca, "urikeys");
    Capture_Printed([] { Crypto_LoadKeys(); });
    const auto signature = [&](const std::string &warning) {
        uritest_answers.clear();
        httpserver_t server({{httpserver_reply_t::FULL, 200, "done"}});
        std::string printed;
        printed = Capture_Printed([&] { EXPECT_EQ(UriGet({server.url("/p?q=1").c_str(), 3, "text/x", "k=v", -1.0, 0.0}), 1); });
        EXPECT_EQ(printed, warning);
        EXPECT_TRUE(HttpServer_PumpDownloads(Answered));
        const std::vector<httpserver_request_t> requests = server.requests();
        return requests.size() == 1 ? requests[0].header("X-ZG-Blind-ID-Detached-Signature") : "?";
    };
    const std::string refused = "uri_get: client may not sign with the player's key; the request goes unsigned\n";
    EXPECT_EQ(signature(refused), "");
    EXPECT_EQ(signature(""), "");          // one warning per program
    LoadMenu();
    // The menu's header carries the ID, which the authority's own key verifies.
    const std::string detached = TestCA_Base64Decode(signature(""));
    const auto field = [&](std::size_t at) {
        const auto *p = reinterpret_cast<const unsigned char *>(detached.data() + at);
        return std::size_t(p[0]) | std::size_t(p[1]) << 8 | std::size_t(p[2]) << 16 | std::size_t(p[3]) << 24;
    };
    ASSERT_GT(detached.size(), 8u);
    const std::size_t idlength = field(0);
    ASSERT_LE(idlength + 8, detached.size());
    const std::size_t calength = field(4 + idlength);
    ASSERT_LE(8 + idlength + calength, detached.size());
    EXPECT_TRUE(ca.Verify(detached.substr(4, idlength), detached.substr(8 + idlength, calength)));
}

TEST_F(VMUriGetTest, RefusedCallsStartNothingAndFreeTheirRequest)
{
    const std::size_t before = zone_pool->totalsize;
    std::string printed = Capture_Printed([&] {
        EXPECT_EQ(UriGet({"http://127.0.0.1:1/x", 1, "text/plain", ",", 5.0}), -99);
    });
    EXPECT_EQ(printed, "uri_get: invalid buffer 5 used in client\n");
    EXPECT_EQ(zone_pool->totalsize, before);
    Cvar_SetValueQuick(&cl_curl_enabled, 0);
    EXPECT_EQ(UriGet({"http://127.0.0.1:1/x", 1}), 0);
    EXPECT_EQ(zone_pool->totalsize, before);
    Cvar_SetValueQuick(&cl_curl_enabled, 1);
    printed = Capture_Printed([&] { EXPECT_EQ(UriGet({"file:///etc/passwd", 1}), 0); });
    EXPECT_NE(printed, "");
    EXPECT_EQ(zone_pool->totalsize, before);
    Curl_Shutdown();
    EXPECT_TRUE(uritest_answers.empty());
}

TEST_F(VMUriGetTest, FatalErrors)
{
    const auto error = [&](std::initializer_list<vmarg_t> args) {
        return Capture_HostError([&] { VMFixture_Call(prog, VM_uri_get, args); });
    };
    EXPECT_EQ(error({"http://127.0.0.1:1/"}), "VM_uri_get wrong parameter count 1 (2 to 6 expected ) !");
    EXPECT_EQ(error({"a", 1, "b", "c", 0.0, 0.0, 0.0}), "VM_uri_get wrong parameter count 7 (2 to 6 expected ) !");
    Load(false);
    // The missing callback is found before the count.
    EXPECT_EQ(error({}), "uri_get called by client without URI_Get_Callback defined");
    EXPECT_EQ(error({"http://127.0.0.1:1/", 1}), "uri_get called by client without URI_Get_Callback defined");
}

TEST_F(VMUriGetTest, RequestOfAProgramThatWentAwayIsDroppedAndFreed)
{
    const struct {
        const char *why;
        bool reload;
        double later;                      // seconds between the unload and the next load
    } cases[] = {{"unloaded", false, 0}, {"reloaded later", true, 5}, {"reloaded in the same frame", true, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        Curl_Init();
        Load(true);
        httpserver_t server({{httpserver_reply_t::SILENT, 200, ""}});
        ASSERT_NE(server.port(), 0);
        const std::size_t before = zone_pool->totalsize;
        EXPECT_EQ(UriGet({server.url("/slow").c_str(), 4}), 1);
        const std::size_t request = zone_pool->totalsize - before;
        EXPECT_GT(request, 16384u);
        ASSERT_TRUE(HttpServer_PumpDownloads([&] { return !server.requests().empty(); }));
        PRVM_Prog_Reset(prog);
        if (c.reload) {
            host.realtime += c.later;
            Load(true);
        }
        const std::size_t loaded = zone_pool->totalsize;
        Curl_Shutdown();                   // ends the request as aborted
        EXPECT_TRUE(uritest_answers.empty());
        EXPECT_EQ(loaded - zone_pool->totalsize, request);
    }
}

// A content type is one header value: with a line end it would add headers or
// a whole second request, so nothing is sent and the callback hears of a failure.
TEST_F(VMUriGetTest, ContentTypeWithALineEndIsNeverSent)
{
    httpserver_t server({{httpserver_reply_t::FULL, 200, "done"}});
    ASSERT_NE(server.port(), 0);
    for (const char *type : {"text/plain\r\nX-Added: 1", "text/plain\n\nGET /second HTTP/1.1", "a\rb"}) {
        SCOPED_TRACE(type);
        uritest_answers.clear();
        bool answered = false;
        const std::string printed = Capture_Printed([&] {
            EXPECT_EQ(UriGet({server.url("/post").c_str(), 5, type, "k=v"}), 1);
            answered = HttpServer_PumpDownloads(Answered);
        });
        ASSERT_TRUE(answered);
        EXPECT_EQ(uritest_answers[0].id, 5);
        EXPECT_EQ(uritest_answers[0].status, -1);
        EXPECT_EQ(uritest_answers[0].text, "");
        EXPECT_NE(printed.find("content type with a line end rejected"), std::string::npos) << printed;
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(VMUriGetTest, RedirectsStopAfterTen)
{
    httpserver_t server({{httpserver_reply_t::FULL, 302, "again", "/loop"}});
    ASSERT_NE(server.port(), 0);
    EXPECT_EQ(UriGet({server.url("/loop").c_str(), 6}), 1);
    ASSERT_TRUE(HttpServer_PumpDownloads(Answered));
    EXPECT_EQ(uritest_answers[0].status, -1);
    EXPECT_EQ(server.requests().size(), 11u);
}

// Each pending request holds its reply buffer: a program keeps at most 256,
// and room comes back as they end.
TEST_F(VMUriGetTest, PendingRequestsAreBoundedPerProgram)
{
    const char *url = "http://127.0.0.1:1/never";   // queued only: no frame runs
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(UriGet({url, double(i)}), 1) << i;
    const std::size_t before = zone_pool->totalsize;
    const std::string printed = Capture_Printed([&] { EXPECT_EQ(UriGet({url, 256}), 0); });
    EXPECT_EQ(printed, "uri_get: too many pending requests (256) in client\n");
    EXPECT_EQ(zone_pool->totalsize, before);
    Curl_CancelAll();
    ASSERT_EQ(uritest_answers.size(), 256u);
    EXPECT_EQ(uritest_answers[255].status, -2);
    EXPECT_EQ(UriGet({url, 1}), 1);
}

// A completion that asks again while every download is being cancelled gets a
// refusal; the cancelling ends with what was queued when it began.
TEST_F(VMUriGetTest, CancelAllEndsWhatWasQueuedAndQueuesNothing)
{
    const char *url = "http://127.0.0.1:1/never";
    std::vector<float> again;
    uritest_onanswer = [&](prvm_prog_t *vm) {
        VMFixture_Call(vm, VM_uri_get, {url, 9});
        again.push_back(VM_Return(vm)->f);
    };
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(UriGet({url, double(i)}), 1);
    Curl_CancelAll();
    ASSERT_EQ(uritest_answers.size(), 3u);
    for (const uritest_answer_t &answer : uritest_answers)
        EXPECT_EQ(answer.status, -2);
    EXPECT_EQ(again, (std::vector<float>{0, 0, 0}));
    uritest_onanswer = nullptr;
    EXPECT_EQ(UriGet({url, 4}), 1);        // asking works again afterwards
    Curl_CancelAll();
    EXPECT_EQ(uritest_answers.size(), 4u);
}

TEST_F(VMUriGetTest, ScriptErrorInTheCallbackStillFreesTheRequest)
{
    httpserver_t server({{httpserver_reply_t::FULL, 200, "boom"}});
    ASSERT_NE(server.port(), 0);
    const std::size_t before = zone_pool->totalsize;
    EXPECT_EQ(UriGet({server.url("/").c_str(), 1}), 1);
    bool ended = false;
    EXPECT_EQ(Capture_HostError([&] { ended = HttpServer_PumpDownloads([] { return false; }); }), "callback failed");
    EXPECT_FALSE(ended);
    EXPECT_EQ(zone_pool->totalsize, before);
}

} // namespace
