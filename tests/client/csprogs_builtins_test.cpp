// What a client game program started by the host may reach through its
// builtins, whatever file it came from, and every filled builtin slot called
// with hostile arguments: each call warns, gives a result or ends the game;
// the client stays up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/csprogs.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "fixtures/console_capture.h"
#include "fixtures/csprogs_fixture.h"
#include "fixtures/http_server.h"
#include "fixtures/svbuiltin_caller.h"
#include "net/libcurl.h"
#include "server/server.h"
#include "vm/prvm_builtins.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_exec.h"

namespace {

// Registered in SetUp for the private-variable row below: the variable exists and has a value, so
// an empty string from VM_cvar_string comes from the refusal and not from an unknown name.
constinit cvar_t csprogs_secret = {CVAR_PRIVATE, "csprogs_secret", "hunter2", "a private setting for the test"};

// Starts a client program that declares the client builtin slots, with the curl code running, so
// tests can call builtins through svcaller_t by name or slot number. The program pointer is taken
// once and used across restarts; prog->loaded tells whether a program is running in it.
class CSProgsBuiltins : public csprogsclient_t {
protected:
    prvm_prog_t *prog = CL_VM_Prog();

    void SetUp() override
    {
        csprogsclient_t::SetUp();
        // libcurl reads this from the environment; "*" makes it bypass a configured proxy, so
        // requests to the local test server go straight there.
        setenv("no_proxy", "*", 1);
        Curl_InitCommands();
        Curl_Init();
        Cvar_RegisterVariable(&csprogs_secret);
        csprogsfixture_options_t options;
        options.declare = [](progs_assembler_t &p) { SVCall_Declare(p, clvm_builtin_slots); };
        Start(CSProgsFixture_Program(options));
        // A fatal failure here keeps the test body from running without a program.
        ASSERT_EQ(prog->loaded, 1);
    }
    void TearDown() override
    {
        Capture_Printed([] { Curl_Shutdown(); });
        csprogsclient_t::TearDown();
    }
    void WriteFile(const std::string &name, const std::string &text)
    {
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before the caller rescans.
        std::ofstream(GameDir() / name) << text;
    }
};

// The reach of the program, row by row: the refusal or the result.
TEST_F(CSProgsBuiltins, TheProgramReachesOnlyWhatTheSharedChecksAllow)
{
    // The files exist with the same contents, so a negative handle for the first five comes from
    // the name check and not from a missing file; a.txt is the counterpart that must open.
    for (const char *name : {"a.cfg", "a.log", "a.sav", "a.dmp", "key_0.zgsi", "a.txt"})
        WriteFile(name, "contents");
    FS_Rescan();
    svcaller_t vm(prog, clvm_builtin_slots);
    // Puts the text in the program's strings and passes its number, which is how a builtin
    // receives a string.
    const auto text = [&](const char *s) { return SVCall_Int(vm.String(s)); };
    const struct {
        const char *what;
        std::function<void()> call;
        std::function<bool()> refused;
    } rows[] = {
        {"reading a.cfg", [&] { vm.Call("VM_fopen", {text("a.cfg"), SVCall_Float(0)}); },
         [&] { return vm.ReturnFloat() < 0; }},
        {"reading a.log", [&] { vm.Call("VM_fopen", {text("a.log"), SVCall_Float(0)}); },
         [&] { return vm.ReturnFloat() < 0; }},
        {"reading a.sav", [&] { vm.Call("VM_fopen", {text("a.sav"), SVCall_Float(0)}); },
         [&] { return vm.ReturnFloat() < 0; }},
        {"reading a.dmp", [&] { vm.Call("VM_fopen", {text("a.dmp"), SVCall_Float(0)}); },
         [&] { return vm.ReturnFloat() < 0; }},
        {"reading key_0.zgsi", [&] { vm.Call("VM_fopen", {text("key_0.zgsi"), SVCall_Float(0)}); },
         [&] { return vm.ReturnFloat() < 0; }},
        {"search_begin(\"../*\")", [&] { vm.Call("VM_search_begin", {text("../*"), SVCall_Float(0), SVCall_Float(0)}); },
         [&] { return vm.ReturnFloat() < 0; }},
        {"whichpack(\"../../x\")", [&] { vm.Call("VM_whichpack", {text("../../x")}); },
         [&] { return vm.ReturnInt() == 0; }},
        {"cvar_string of a private variable",
         [&] { EXPECT_EQ(vm.CallForString("VM_cvar_string", {text("csprogs_secret")}), ""); }, [] { return true; }},
        {"cvar_set(\"cszh_progcrc\")", [&] { vm.Call("VM_cvar_set", {text("cszh_progcrc"), text("5")}); },
         [] { return cszh_progcrc.integer == -1; }},
        {"registercvar(\"a\\nb\")", [&] { vm.Call("VM_registercvar", {text("a\nb"), text("1")}); },
         [] { return Cvar_FindVar("a\nb") == nullptr; }},
        {"registercmd(\"quit\")", [&] { vm.Call("VM_CL_registercmd", {text("quit")}); },
         [] { return !Cmd_Exists("quit"); }},
    };
    // Each check runs straight after its call, because refused reads the return value that the
    // next call overwrites. The cvar_string row tests its result inside call, so its refused is
    // simply true.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        r.call();
        EXPECT_TRUE(r.refused());
    }
    vm.Call("VM_fopen", {text("a.txt"), SVCall_Float(0)});
    EXPECT_GE(vm.ReturnFloat(), 0) << "an ordinary file stays readable";
}

// Requests go unsigned even when the program names the player's key slot,
// and the 257th pending request is refused.
TEST_F(CSProgsBuiltins, UriRequestsGoUnsignedAndAreBounded)
{
    // One complete reply is enough: only the first request below goes to this server.
    httpserver_t server({{httpserver_reply_t::FULL, 200, "done"}});
    ASSERT_NE(server.port(), 0);
    svcaller_t vm(prog, clvm_builtin_slots);
    const int url = vm.String(server.url("/q?x=1"));
    const std::string printed = vm.Call("VM_uri_get", {SVCall_Int(url), SVCall_Float(1), SVCall_Int(vm.String("")),
                                                       SVCall_Int(0), SVCall_Float(-1), SVCall_Float(0)});
    // The request is not dropped when signing is refused: the warning is printed, yet the builtin
    // returns 1 and the request goes out.
    EXPECT_NE(printed.find("may not sign with the player's key"), std::string::npos) << printed;
    EXPECT_EQ(vm.ReturnFloat(), 1);
    // The transfer advances only while it is pumped, so the headers can be read once the server
    // has recorded the request.
    Capture_Printed([&] { EXPECT_TRUE(HttpServer_PumpDownloads([&] { return !server.requests().empty(); })); });
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests()[0].header("X-ZG-Blind-ID-Detached-Signature"), "");
    // Clears the first request so the count starts from nothing: ids 0 to 255 fill the 256 places,
    // and id 256 is the one refused.
    Capture_Printed([] { Curl_CancelAll(); });
    const int never = vm.String("http://127.0.0.1:1/never");
    // Googletest allows one stdout capture at a time, so the caller's own is off while a single
    // one spans the loop. It is turned on again afterwards because the last call's printed text is
    // checked.
    vm.capture = false;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 256; ++i)
        vm.Call("VM_uri_get", {SVCall_Int(never), SVCall_Float(float(i))});
    testing::internal::GetCapturedStdout();
    vm.capture = true;
    EXPECT_NE(vm.Call("VM_uri_get", {SVCall_Int(never), SVCall_Float(256)}).find("too many pending requests"),
              std::string::npos);
    EXPECT_EQ(vm.ReturnFloat(), 0);
    Capture_Printed([] { Curl_CancelAll(); });
}

// A host error while a request is pending: the VM is reset and the answer
// finds no program to call back.
TEST_F(CSProgsBuiltins, AHostErrorWithARequestPendingCallsNothingBack)
{
    // The server takes the request but sends no answer, which keeps it pending until the cancel
    // below.
    httpserver_t server({{httpserver_reply_t::SILENT, 200, ""}});
    ASSERT_NE(server.port(), 0);
    svcaller_t vm(prog, clvm_builtin_slots);
    vm.Call("VM_uri_get", {SVCall_Int(vm.String(server.url("/slow"))), SVCall_Float(3)});
    ASSERT_EQ(vm.ReturnFloat(), 1);
    ASSERT_TRUE(HttpServer_PumpDownloads([&] { return !server.requests().empty(); }));
    // The capture covers both the error and the cancel, since ending the request is the moment a
    // callback would be tried and would leave its name in the output.
    testing::internal::CaptureStdout();
    const std::string error = Capture_HostError([] { Host_Error("while a request is pending"); });
    Curl_CancelAll();                      // the request ends as aborted
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, "while a request is pending");
    EXPECT_EQ(prog->loaded, 0);
    EXPECT_EQ(printed.find("URI_Get_Callback"), std::string::npos) << printed;
}

// Every filled slot, shared rows included, with 0 to 8 arguments of each
// hostile pattern, all of them or after a live entity.
TEST_F(CSProgsBuiltins, EveryBuiltinSurvivesHostileArguments)
{
    prvm_edict_t *freed = PRVM_ED_Alloc(prog);
    PRVM_ED_Free(prog, freed);
    const int live = PRVM_NUM_FOR_EDICT(prog, PRVM_ED_Alloc(prog));
    std::vector<svcall_arg_t> patterns;
    // All three components get the same value, so a builtin meets it whether it reads the argument
    // as a float or a vector.
    for (float f : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity(), 1e30f, -1e30f, -1.0f, 0.5f, 255.0f})
        patterns.push_back(SVCall_Vector(f, f, f));
    // Skeleton, bone, theme, font, key and bind-map numbers, palette ranges and
    // tag indices at and past their limits.
    for (float f : {1.0f, 2.0f, 7.0f, 8.0f, 256.0f, 1024.0f, 2048.0f, 32768.0f, 32769.0f})
        patterns.push_back(SVCall_Vector(f, f, f));
    // Raw integers for arguments read as string, entity or field numbers: values on both sides of
    // the entity capacity, at the edict and field limits, and at the ends of the int range.
    for (int i : {0, -1, 1, PRVM_NUM_FOR_EDICT(prog, freed), prog->entity_capacity - 1, prog->entity_capacity,
                  prog->limit_edicts, prog->entity_fields, 1 << 20, std::numeric_limits<int>::max(),
                  std::numeric_limits<int>::min()}) {
        svcall_arg_t arg;
        for (prvm_cell_t &cell : arg.cells)
            cell.i = i;
        patterns.push_back(arg);
    }
    int results = 0, errors = 0;
    for (const prvm_builtin_slot_t &slot : clvm_builtin_slots) {
        if (!slot.function)
            continue;
        SCOPED_TRACE(slot.name);
        testing::internal::CaptureStdout();
        // With 0 to 8 arguments, 28 patterns and two schemes, each filled slot is called 504
        // times.
        for (int argc = 0; argc <= PRVM_MAX_PARMS; ++argc) {
            for (const svcall_arg_t &pattern : patterns) {
                for (int scheme = 0; scheme < 2; ++scheme) {
                    // A host error in an earlier call unloads the program, so it is started again
                    // with the same declarations before the next call. The capture is closed
                    // around the start and reopened after it.
                    if (!prog->loaded) {
                        testing::internal::GetCapturedStdout();
                        Start(CSProgsFixture_Program({.declare = [](progs_assembler_t &p) {
                            SVCall_Declare(p, clvm_builtin_slots);
                        }}));
                        testing::internal::CaptureStdout();
                    }
                    svcaller_t vm(prog, clvm_builtin_slots);
                    vm.capture = false;
                    std::vector<svcall_arg_t> args(std::size_t(argc), pattern);
                    // A valid first argument lets a builtin get past its entity check and reach
                    // the code that reads the remaining ones.
                    if (scheme == 1 && argc > 0)
                        args[0] = SVCall_Int(live);
                    try {
                        vm.Call(slot.number, args);
                        ++results;
                        // A builtin that returns normally must leave no program function on the
                        // call stack.
                        EXPECT_EQ(prog->call_depth, 0) << "argc " << argc;
                    } catch (const host_error_t &) {
                        ++errors;
                    }
                    // Checked after a normal return and after an error alike: the client's own
                    // flag has to agree with the VM on whether a program is loaded.
                    ASSERT_EQ(cl.cszh_loaded, prog->loaded) << "argc " << argc;
                }
            }
        }
        testing::internal::GetCapturedStdout();
    }
    // Both outcomes must occur, otherwise the loop could pass with every call rejected or with
    // none ending the game.
    EXPECT_GT(results, 0);
    EXPECT_GT(errors, 0);
}

} // namespace
