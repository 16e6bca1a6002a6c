// host_process_test.cpp - the real tolva binary: its role and player count from
// the command line, the session name, the startup scripts, the terminal and its
// long lines, packs on the search path, config.cfg on quitting, an idle
// dedicated server's processor use, host_speeds, quit signals, and make run.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/pack_fixture.h"
#include "fixtures/process_fixture.h"

namespace {

using HostProcess = TolvaProcess;

// Each test starts the tolva binary, directly or through make, and judges it by its exit status,
// what it printed and the files it left under the fixture's directory. A + command that names a
// variable without a value makes the binary print that variable, and Shows builds the text to look
// for: Shows("maxplayers", "8") gives "maxplayers" is "8", with both words in quotes. Tests that
// need a live process start it, wait for its "started" echo, act on it, then finish it. Runs
// within one test share a directory, so files left by one run are there for the next.
std::string Shows(const char *name, const char *value)
{
    return "\"" + std::string(name) + "\" is \"" + value + "\"";
}

TEST_F(HostProcess, SwitchesChooseTheRoleAndThePlayerCount)
{
    // The number after the switch becomes the player limit, cut to 255; a missing, zero, negative
    // or malformed number gives 8. deathmatch is 0 just where the limit is 1, and sv_public is 1
    // just for -dedicated. So "-listen 300" expects 255, 1, 0 and "-dedicated 1" expects 1, 0, 1.
    // 99999999999 does not fit 32 bits and must still end at 255, neither wrapped nor taken as
    // malformed.
    const struct {
        std::vector<std::string> switches;
        const char *maxplayers, *deathmatch, *sv_public;
    } cases[] = {
        {{}, "1", "0", "0"},
        {{"-listen"}, "8", "1", "0"},
        {{"-listen", "300"}, "255", "1", "0"},
        {{"-listen", "0"}, "8", "1", "0"},
        {{"-dedicated"}, "8", "1", "1"},
        {{"-dedicated", "0"}, "8", "1", "1"},
        {{"-dedicated", "16"}, "16", "1", "1"},
        {{"-dedicated", "1"}, "1", "0", "1"},
        {{"-dedicated", "16abc"}, "8", "1", "1"},     // not a positive integer: ignored
        {{"-dedicated", "3.5"}, "8", "1", "1"},
        {{"-dedicated", "-2"}, "8", "1", "1"},
        {{"-dedicated", "99999999999"}, "255", "1", "1"},
        {{"-listen", "4x"}, "8", "1", "0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.switches));
        std::vector<std::string> args = c.switches;
        // The bare names print the values once the switches have taken effect; +quit has to come
        // last, or the process would end before printing them.
        args.insert(args.end(), {"+maxplayers", "+deathmatch", "+sv_public", "+quit"});
        const process_result_t r = Run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(Shows("maxplayers", c.maxplayers)), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(Shows("deathmatch", c.deathmatch)), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(Shows("sv_public", c.sv_public)), std::string::npos) << r.out;
    }
}

TEST_F(HostProcess, DedicatedWinsOverListen)
{
    const process_result_t r = Run({"-dedicated", "-listen", "4", "+maxplayers", "+quit"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Only one of -dedicated or -listen can be specified\n"), std::string::npos);
    // Alone, "-listen 4" would give 4 players, so 8 shows that its number was dropped along with
    // the switch.
    EXPECT_NE(r.out.find(Shows("maxplayers", "8")), std::string::npos) << r.out;
}

TEST_F(HostProcess, SessionIdAlwaysStartsWithADot)
{
    const struct {
        std::vector<std::string> switches;
        const char *sessionid;
    } cases[] = {
        {{"-sessionid", "abc"}, ".abc"},
        {{"-sessionid", ".abc"}, ".abc"},
        {{}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.switches));
        // The switches are appended after the + commands here, yet +sessionid must already show
        // their effect: a switch counts wherever it stands on the line.
        std::vector<std::string> args = {"-dedicated", "+sessionid", "+quit"};
        args.insert(args.end(), c.switches.begin(), c.switches.end());
        const process_result_t r = Run(args);
        EXPECT_NE(r.out.find(Shows("sessionid", c.sessionid)), std::string::npos) << r.out;
    }
    // Last on the line it has no value: nothing changes.
    const process_result_t last = Run({"-dedicated", "+sessionid", "+quit", "-sessionid"});
    EXPECT_NE(last.out.find(Shows("sessionid", "")), std::string::npos) << last.out;
}

TEST_F(HostProcess, StartupScriptThatRunsStuffcmdsReplacesTheStandardScripts)
{
    // Each script echoes a marker of its own, so the output tells which of them ran.
    dir.Write("base/default.cfg", "echo from-default\n");
    dir.Write("base/autoexec.cfg", "echo from-autoexec\n");
    const struct {
        const char *rc;
        bool standard;                     // default.cfg and autoexec.cfg run
    } cases[] = {
        {"echo from-rc\nstuffcmds\n", false},
        {"echo from-rc\n", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rc);
        // Only tolva.rc changes between the cases; default.cfg and autoexec.cfg stay in place, so
        // whether they run depends on the rc text alone.
        dir.Write("base/tolva.rc", c.rc);
        const process_result_t r = Run({"-dedicated", "+echo", "from-command-line", "+quit"});
        EXPECT_NE(r.out.find("from-rc"), std::string::npos) << r.out;
        // Comparing "was it found" with the flag checks both directions: the marker must be absent
        // when the rc runs stuffcmds and present when it does not.
        EXPECT_EQ(r.out.find("from-default") != std::string::npos, c.standard) << r.out;
        EXPECT_EQ(r.out.find("from-autoexec") != std::string::npos, c.standard) << r.out;
        // The + commands run once either way, after the scripts.
        EXPECT_GT(r.out.find("from-command-line"), r.out.find("from-rc")) << r.out;
    }
}

TEST_F(HostProcess, NoterminalWritesNothingAndStderrTakesTheTerminal)
{
    // Text comes from two sources, the command line and standard input, and neither may leave a
    // trace on either stream.
    const process_result_t quiet = Run({"-dedicated", "-noterminal", "+echo", "hello", "+quit"}, "echo typed\n");
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");

    const process_result_t err = Run({"-dedicated", "-stderr", "+echo", "hello", "+quit"});
    EXPECT_EQ(err.out, "");
    EXPECT_NE(err.err.find("hello"), std::string::npos);
}

TEST_F(HostProcess, BannerAndTerminalCommandsUntilQuit)
{
    // There is no +quit here: the quit typed on standard input ends the process, and the line
    // behind it must not run.
    const process_result_t r = Run({"-dedicated"}, "echo typed-in\nquit\necho too-late\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Tolva-Classic Linux "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" - release\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("typed-in"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("too-late"), std::string::npos) << r.out;
}

TEST_F(HostProcess, PacksJoinTheSearchPathAndScriptsRunFromThem)
{
    // One pack of each format, with one file in each, which is why both are listed below as "(1
    // files)".
    const pakfixture_file_t pakfiles[] = {{"maps/start.txt", "pak"}};
    PackFixture_WriteFile(dir.path() + "/base/pak0.pak", PackFixture_PAK(pakfiles));
    const zipfixture_file_t zipfiles[] = {{"inpack.cfg", "echo from-the-pack\n", true}};
    PackFixture_WriteFile(dir.path() + "/base/scripts.pk3", PackFixture_ZIP(zipfiles));

    // inpack.cfg exists only inside scripts.pk3, so its echo proves that exec reads through the
    // packs.
    const process_result_t r = Run({"-dedicated", "+path", "+exec", "inpack.cfg", "+quit"});
    EXPECT_EQ(r.status, 0);
    const std::string base = dir.path() + "/base/";
    EXPECT_NE(r.out.find("Current search path:\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(base + "scripts.pk3 (1 files)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(base + "pak0.pak (1 files)\n"), std::string::npos) << r.out;
    // The base path is also the start of both pack lines, so the newlines on either side are
    // needed to match the line that holds the directory alone.
    EXPECT_NE(r.out.find("\n" + base + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("from-the-pack"), std::string::npos) << r.out;
}

TEST_F(HostProcess, ConfigIsWrittenOnlyByAClientThatRanThreeFrames)
{
    // cl_maxfps 77 gives the file something to hold. "+defer 1 quit" leaves a second for frames to
    // run, while "+quit" ends the process during start-up; the dedicated server gets the same
    // second and must still write nothing.
    const struct {
        const char *name;
        std::vector<std::string> args;
        bool written;
    } cases[] = {
        {"client quitting later", {"+cl_maxfps", "77", "+defer", "1", "quit"}, true},
        {"client quitting at start-up", {"+cl_maxfps", "77", "+quit"}, false},
        {"dedicated server", {"-dedicated", "+cl_maxfps", "77", "+defer", "1", "quit"}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the file written by the first case would still be there when the later
        // cases expect none.
        std::filesystem::remove(dir.path() + "/base/config.cfg");
        const process_result_t r = Run(c.args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(dir.Exists("base/config.cfg"), c.written);
        if (c.written) {
            EXPECT_NE(dir.Read("base/config.cfg").find("\"cl_maxfps\" \"77\"\n"), std::string::npos);
        }
    }
}

TEST_F(HostProcess, SaveconfigNamesItsFileAndLoadconfigRestartsTheScripts)
{
    // The save happens at half a second and the quit at one, so the process is still running when
    // the file is written.
    const process_result_t saved = Run({"+cl_maxfps", "55", "+defer", "0.5", "saveconfig mine.cfg", "+defer", "1", "quit"});
    EXPECT_NE(saved.out.find("Saving to mine.cfg\n"), std::string::npos) << saved.out;
    // The whole file is compared: the one variable changed from its default is saved and nothing
    // else.
    EXPECT_EQ(dir.Read("base/mine.cfg"), "\"cl_maxfps\" \"55\"\n");

    // Written only now, so that the client run above does not execute it.
    dir.Write("base/tolva.rc", "echo rc-ran\n");
    const process_result_t reloaded = Run({"-dedicated", "+host_maxwait", "5", "+loadconfig", "+host_maxwait", "+quit"});
    const std::size_t first = reloaded.out.find("rc-ran");
    // The first echo comes from start-up and the second from loadconfig. If there is none at all,
    // npos + 1 wraps to 0 and the second search fails as well.
    EXPECT_NE(reloaded.out.find("rc-ran", first + 1), std::string::npos) << reloaded.out;
    // The value was set to 5 before loadconfig, so 1000 shows that loadconfig put the variable
    // back.
    EXPECT_NE(reloaded.out.find(Shows("host_maxwait", "1000")), std::string::npos) << reloaded.out;
}

TEST_F(HostProcess, IdleDedicatedServerSleepsBetweenTicksAtAnyTicrate)
{
    const char *const ticrates[] = {"0.0138889", "0", "-1"};
    // Side by side, so that one span of wall time measures them all.
    process_t servers[std::size(ticrates)];
    double before[std::size(ticrates)];
    for (std::size_t i = 0; i < std::size(ticrates); i++) {
        EXPECT_TRUE(Process_Start(&servers[i], process_tolva,
                                  {"-basedir", dir.path(), "-nohome", "-dedicated", "+sys_ticrate", ticrates[i],
                                   "+echo", "started"}));
        // Waiting for the echo keeps the cost of start-up out of the measurement. The echo command
        // prints a blank after its last word, hence the space before the newline.
        EXPECT_TRUE(Process_WaitForOutput(&servers[i], "started \n")) << servers[i].outread;
    }
    // The first readings are taken only after the last server is up, so that no start-up runs
    // inside the measured second.
    for (std::size_t i = 0; i < std::size(ticrates); i++)
        before[i] = Process_CPUSeconds(servers[i]);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // sleep_for may last longer than asked, so the real span is measured and used as the divisor.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (std::size_t i = 0; i < std::size(ticrates); i++) {
        SCOPED_TRACE(ticrates[i]);
        // Read before Process_Finish, while the process still exists and before it spends time on
        // shutting down.
        const double used = Process_CPUSeconds(servers[i]) - before[i];
        const process_result_t r = Process_Finish(&servers[i], "quit\n");
        EXPECT_EQ(r.status, 0);
        // A server that spun without sleeping would come near 1.0 on a free processor. One that
        // used 0.1 seconds in a 1.0 second span gives 0.1 and passes.
        EXPECT_LT(used / wall, 0.25) << "processor seconds per wall second";
    }
}

TEST_F(HostProcess, TerminalLineRunsWholeOrNotAtAll)
{
    // A command line holds at most 16,383 characters; blanks pad the echoes to their lengths.
    const auto padded = [](std::string line, std::size_t length) {
        // The newline is added after the padding, so the length counts the line's own characters:
        // 16383 is the longest that runs and 16384 the shortest that is refused.
        line.resize(length, ' ');
        return line + "\n";
    };
    // The first line has 5 + 16995 = 17000 characters, well over the limit; the next two sit on
    // either side of it. So two warnings are expected, with the echo of the longest legal line
    // between them.
    const std::string input = "echo " + std::string(16995, 'x') + "\n" + padded("echo longest-runs", 16383) +
                              padded("echo one-too-long", 16384) + "echo after\nquit\n";
    const process_result_t r = Run({"-dedicated"}, input);
    EXPECT_EQ(r.status, 0);
    const std::string warning = "Warning: console input buffer had an overlong line. Ignored.\n";
    const std::size_t first = r.out.find(warning);
    // If the first warning is missing, npos + 1 wraps to 0 and this search fails too, so the one
    // assertion covers both.
    const std::size_t second = r.out.find(warning, first + 1);
    ASSERT_NE(second, std::string::npos) << r.out.substr(0, 2000);
    EXPECT_EQ(r.out.find(warning, second + 1), std::string::npos);
    EXPECT_EQ(r.out.find("xxxxxxxx"), std::string::npos) << "part of the overlong line ran";
    // The rest of an overlong line, if it were taken as a line of its own, would start with no
    // known command and show up here.
    EXPECT_EQ(r.out.find("Unknown command"), std::string::npos) << r.out.substr(0, 2000);
    EXPECT_EQ(r.out.find("one-too-long"), std::string::npos);
    const std::size_t longest = r.out.find("longest-runs");
    // The output must keep the order of the input: first refusal, the echo that ran, second
    // refusal.
    EXPECT_LT(first, longest);
    EXPECT_LT(longest, second);
    EXPECT_LT(second, r.out.find("after\n"));
}

TEST_F(HostProcess, HostSpeedsMeasuresEveryFrameFromTheFirst)
{
    const process_result_t r = Run({"+host_speeds", "1", "+defer", "0.5", "quit"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream text(r.out);
    int frames = 0;
    for (std::string line; std::getline(text, line);) {
        long long total, server, gfx, snd;
        // Lines that do not yield all four numbers are other output and are skipped.
        if (std::sscanf(line.c_str(), "%lldus total %lldus server %lldus gfx %lldus snd", &total, &server, &gfx,
                        &snd) != 4)
            continue;
        SCOPED_TRACE(line);
        frames++;
        // The total has to be the exact sum of the parts: 500 + 300 + 100 must print as 900, so no
        // time is lost or counted twice.
        EXPECT_EQ(total, server + gfx + snd);
        // A stamp from the clock's zero would show the machine's uptime.
        for (const long long part : {server, gfx, snd}) {
            EXPECT_GE(part, 0);
            // The bound is ten seconds in microseconds, generous for a slow frame but far below
            // the uptime of a machine that has run for a while.
            EXPECT_LT(part, 10000000);
        }
    }
    // Without a matching line the checks in the loop would not run at all, so at least one is
    // required.
    EXPECT_GT(frames, 0) << r.out;
}

TEST_F(HostProcess, InterruptOrTerminateQuitsInOrder)
{
    const struct {
        int signal;
        const char *name;
    } cases[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The log of the SIGINT run already holds "Log stopped" and would satisfy the SIGTERM case
        // by itself.
        std::filesystem::remove(dir.path() + "/base/zconsole.log");
        process_t p;
        ASSERT_TRUE(Process_Start(&p, process_tolva,
                                  {"-basedir", dir.path(), "-nohome", "-dedicated", "-condebug", "+echo", "started"}));
        // The signal must not be sent before this echo, or it could hit a process that is still
        // starting up.
        EXPECT_TRUE(Process_WaitForOutput(&p, "started \n")) << p.outread;
        kill(p.pid, c.signal);
        // Standard input stays open until the end: the signal alone must end it.
        const process_result_t r = Process_Finish(&p, "", 30);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // A signal's default action kills a process without any clean-up, so this closing line
        // shows that the normal shutdown ran.
        EXPECT_NE(dir.Read("base/zconsole.log").find("Log stopped"), std::string::npos) << dir.Read("base/zconsole.log");
    }
}

// make run with the engine already built (-o build-run skips the build and the
// package check): the game directory it copies from the repository mounts
// beside the demo level the build wrote, its scripts run, the dedicated server
// starts the demo level and answers what is typed.
TEST_F(HostProcess, MakeRunStartsTheDemoLevelOnItsOwnGameDirectory)
{
    // RUN_DIR puts the game directory under the fixture's own. The emptied MAKE variables matter
    // when the tests are themselves run from make: this make would otherwise inherit the outer
    // one's flags and level, which could change what it does or prints.
    const process_result_t r = Process_Run(
        "/usr/bin/make",
        {"-s", "--no-print-directory", "-C", TOLVA_SOURCE_DIR, "-o", "build-run", "run", "BUILD_DIR=" TOLVA_BINARY_DIR,
         "RUN_DIR=" + dir.path() + "/run"},
        "echo typed-in\nstatus\nquit\n", {"HOME=" + dir.path(), "MAKEFLAGS=", "MFLAGS=", "MAKELEVEL="});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const std::string banner = " - release\n";
    const std::size_t end = r.out.find(banner);
    ASSERT_NE(end, std::string::npos) << r.out;
    const std::string after = r.out.substr(end + banner.size());
    // rfind with position 0 can match only at the very start, so this is a "starts with" test:
    // nothing may be printed between the banner and these lines.
    EXPECT_EQ(after.rfind("Skeletal animation uses SSE code path\nexecing tolva.rc\nexecing default.cfg\n", 0), 0u)
        << after;
    const std::size_t spawned = after.find("SpawnServer: start\n");
    EXPECT_NE(spawned, std::string::npos) << after;
    // Searching from the previous match enforces the order; if that match was missing, the search
    // starts at npos and fails too.
    EXPECT_NE(after.find("Server spawned.\n", spawned), std::string::npos) << after;
    const std::size_t typed = after.find("typed-in \n");
    EXPECT_NE(typed, std::string::npos) << after;
    // The replies are sought after the typed echo, so text printed while the level started cannot
    // pass for the answer to status.
    EXPECT_NE(after.find("host:     Tolva trial server\n", typed), std::string::npos) << after;
    EXPECT_NE(after.find("map:      start\n", typed), std::string::npos) << after;
    EXPECT_TRUE(dir.Exists("run/base/default.cfg"));
    EXPECT_TRUE(dir.Exists("run/base/maps/start.bsp"));
}

// The targets each build command of make run names (a command naming none builds all).
std::vector<std::vector<std::string>> BuildTargetsOf(const std::string &commands)
{
    std::vector<std::vector<std::string>> builds;
    std::istringstream lines(commands);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        // Words are split at blanks only and quotes have no meaning here, so a quoted argument
        // with a blank in it would come apart.
        const std::vector<std::string> words{std::istream_iterator<std::string>(in), {}};
        if (words.size() < 2 || words[0] != "cmake" || words[1] != "--build")
            continue;
        std::vector<std::string> &targets = builds.emplace_back();
        // Starts at the first --target and takes words up to the next option or the end. "cmake
        // --build out --target a b -j 4" gives a and b, then stops at -j. Without --target the
        // search returns the end, which the first test catches before w is advanced.
        for (auto w = std::find(words.begin(), words.end(), "--target"); w != words.end() && ++w != words.end() &&
                                                                          (*w)[0] != '-';)
            targets.push_back(*w);
        if (targets.empty())
            targets.push_back("all");
    }
    return builds;
}

// make run builds the engine and the demo level only: what its build command
// asks of ninja takes in no test, fuzz target or benchmark (the rest is make check's).
TEST_F(HostProcess, MakeRunBuildsNoTest)
{
    // -n prints the commands without running them, and -o deps keeps make from remaking that
    // target.
    const process_result_t plan = Process_Run(
        "/usr/bin/make", {"-n", "-s", "--no-print-directory", "-C", TOLVA_SOURCE_DIR, "-o", "deps", "run",
                          "BUILD_DIR=" TOLVA_BINARY_DIR},
        "", {"HOME=" + dir.path(), "MAKEFLAGS=", "MFLAGS=", "MAKELEVEL="});
    ASSERT_EQ(plan.status, 0) << plan.out << plan.err;
    const std::vector<std::vector<std::string>> builds = BuildTargetsOf(plan.out);
    // Only builds[0] is examined below, so a second build command would go unchecked if it were
    // allowed here.
    ASSERT_EQ(builds.size(), 1u) << plan.out;
    // ninja's inputs tool lists the files the given targets are built from, including indirect
    // ones, without building anything.
    std::vector<std::string> args = {"-C", TOLVA_BINARY_DIR, "-t", "inputs"};
    args.insert(args.end(), builds[0].begin(), builds[0].end());
    const process_result_t inputs = Process_Run("/usr/bin/ninja", args, "", {});
    ASSERT_EQ(inputs.status, 0) << inputs.err;
    // These two files must be listed; an empty listing would otherwise pass the loop below.
    EXPECT_NE(inputs.out.find("src/main.cpp\n"), std::string::npos) << inputs.out;
    EXPECT_NE(inputs.out.find("tools/demo_gamedir.cpp\n"), std::string::npos) << inputs.out;
    // The newline ties the first two to the end of a path, while "bench/" matches a directory
    // anywhere in it.
    for (const char *unwanted : {"_test.cpp\n", "_fuzz.cpp\n", "bench/"})
        EXPECT_EQ(inputs.out.find(unwanted), std::string::npos) << unwanted;
}

} // namespace
