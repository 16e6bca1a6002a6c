// The command buffer: queueing from any thread, splitting into lines, wait,
// deferred commands and the command-line commands.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/cmd.h"
#include "core/com_game.h"
#include "core/common.h"
#include "core/common_text.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/thread_sdl.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/pack_fixture.h"

namespace {

// Each line that reached the record command, its arguments joined by '|'.
std::vector<std::string> recorded;

void Record_f()
{
    std::string line;
    for (int i = 0; i < Cmd_Argc(); i++)
        line += (i ? "|" : "") + std::string(Cmd_Argv(i));
    recorded.push_back(line);
}

class CbufTest : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    void SetUp() override
    {
        Memory_Init();
        Cmd_Init();
        Cmd_InitCommands();
        Cmd_AddConsoleCommand("record", Record_f, "records its arguments");
        recorded.clear();
    }

    // Queues the text, executes the buffer once and gives what it printed.
    static std::string Execute(const std::string &text)
    {
        return Capture_Printed([&] {
            Cbuf_AddText(text.c_str());
            Cbuf_Execute();
        });
    }

    static std::string Held()
    {
        return {reinterpret_cast<const char *>(cmd_text.data) + cmd_text.readcount,
                static_cast<std::size_t>(cmd_text.cursize - cmd_text.readcount)};
    }
};

using lines_t = std::vector<std::string>;

TEST_F(CbufTest, SplitsLinesAtSemicolonsAndLineEndsOutsideQuotesAndComments)
{
    const struct {
        const char *text;
        lines_t lines;
    } cases[] = {
        {"record a;record b", {"record|a", "record|b"}},
        {"record \"a;b\" c", {"record|a;b|c"}},
        {"record \"x\\\";y\";record z", {"record|x\";y", "record|z"}},     // an escaped quote keeps the quotes open
        {"record \"x\\\\\";record z", {"record|x\\", "record|z"}},         // an escaped backslash does not
        {"record tcp://host:1 // note;record no\nrecord yes", {"record|tcp://host:1", "record|yes"}},
        {"//first;record no\nrecord a", {"record|a"}},                   // a comment at the very start
        {"record a//b;record c", {"record|a//b", "record|c"}},
        {"record \"//x\" y", {"record|//x|y"}},
        {"record \"open;\nrecord b", {"record|open;", "record|b"}},       // a line end closes an open quote
        {"record a\rrecord b\n\n;record c", {"record|a", "record|b", "record|c"}},
        {"  \t record lead", {"record|lead"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        recorded.clear();
        EXPECT_EQ(Execute(c.text), "");
        EXPECT_EQ(recorded, c.lines);
        EXPECT_EQ(Held(), "");
    }
}

TEST_F(CbufTest, DropsALineOfTheFullLineSizeAndRunsTheRest)
{
    const std::string longest = "record " + std::string(MAX_INPUTLINE - 1 - 7, 'x');
    EXPECT_EQ(Execute(longest + "\nrecord next\n"), "");
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].size(), longest.size());

    recorded.clear();
    EXPECT_EQ(Execute(longest + "x;record next\n"), "Warning: console input buffer had an overlong line. Ignored.\n");
    EXPECT_EQ(recorded, lines_t{"record|next"});
    // Only the text before a comment counts.
    recorded.clear();
    EXPECT_EQ(Execute(longest.substr(0, longest.size() - 1) + " // " + std::string(MAX_INPUTLINE, 'c') + "\n"), "");
    EXPECT_EQ(recorded.size(), 1u);
}

TEST_F(CbufTest, InsertsAtTheFrontAppendsAtTheEndAndDropsWhatDoesNotFit)
{
    Cbuf_AddText("record 1\n");
    Cbuf_InsertText("record 2\n");
    Cbuf_InsertText("record 3\n");
    Cbuf_AddText("record 4\n");
    EXPECT_EQ(Held(), "record 3\nrecord 2\nrecord 1\nrecord 4\n");
    Cbuf_Execute();
    EXPECT_EQ(recorded, (lines_t{"record|3", "record|2", "record|1", "record|4"}));

    // Text inserted by a running command comes next, whether or not it fits in
    // the room the taken lines left.
    Cmd_AddConsoleCommand("front", [] { Cbuf_InsertText((Cmd_Argv(1) + std::string("\n")).c_str()); },
                          "inserts its argument as a line");
    recorded.clear();
    Execute("front \"record f\";record b\n");
    EXPECT_EQ(recorded, (lines_t{"record|f", "record|b"}));
    recorded.clear();
    Execute("front \"record a-text-longer-than-its-line;record g\";record b\n");
    EXPECT_EQ(recorded, (lines_t{"record|a-text-longer-than-its-line", "record|g", "record|b"}));

    // The buffer holds one byte less than its size.
    const std::string fill(CMDBUFSIZE - 2, ';');
    EXPECT_EQ(Capture_Printed([&] { Cbuf_AddText(fill.c_str()); }), "");
    EXPECT_EQ(Capture_Printed([] { Cbuf_InsertText("x"); }), "");
    EXPECT_EQ(Capture_Printed([] { Cbuf_AddText("y"); }), "Cbuf_AddText: overflow\n");
    EXPECT_EQ(Capture_Printed([] { Cbuf_InsertText("y"); }), "Cbuf_InsertText: overflow\n");
    EXPECT_EQ(Held(), "x" + fill);
    recorded.clear();
    Cbuf_Execute();
    EXPECT_EQ(Held(), "");
    EXPECT_EQ(Capture_Printed([] { Cbuf_AddText(std::string(CMDBUFSIZE, 'z').c_str()); }), "Cbuf_AddText: overflow\n");
    EXPECT_EQ(Capture_Printed([] { Cbuf_AddText(std::string(CMDBUFSIZE - 1, 'z').c_str()); }), "");
}

// Appends, insertions and executions in random order, from a few bytes to
// half the buffer at a time, against a plain string: the held text must be the
// same after every step, whichever way the buffer moved it to make room.
TEST_F(CbufTest, HeldTextFollowsAppendsInsertionsAndExecutions)
{
    std::mt19937 random(8086);
    std::string model;
    int serial = 0;
    // Lines that run up to a wait: one execution takes one piece.
    const auto piece = [&] {
        const bool big = random() % 8 == 0;
        const int count = big ? 1 + int(random() % 20) : 1;
        std::string text;
        for (int i = 0; i < count; i++) {
            const std::string pad(1 + random() % (big ? 16000 : 40), 'p');
            text += "record " + std::to_string(serial++) + " " + pad + "\n";
        }
        return text + "wait\n";
    };
    const auto firstpiece = [&] {
        lines_t lines;
        for (std::size_t at = 0; model.compare(at, 5, "wait\n");) {
            const std::size_t space = model.find(' ', at + 7), end = model.find('\n', at);
            lines.push_back("record|" + model.substr(at + 7, space - at - 7) + "|" +
                            model.substr(space + 1, end - space - 1));
            at = end + 1;
        }
        return lines;
    };
    for (int step = 0; step < 3000; step++) {
        SCOPED_TRACE(step);
        const unsigned action = random() % 3;
        if (action < 2) {
            const bool front = action == 1;
            const std::string text = piece();
            const bool fits = text.size() < std::size_t(CMDBUFSIZE) - model.size();
            const auto queue = front ? Cbuf_InsertText : Cbuf_AddText;
            const std::string printed = Capture_Printed([&] { queue(text.c_str()); });
            EXPECT_EQ(printed, fits ? "" : front ? "Cbuf_InsertText: overflow\n" : "Cbuf_AddText: overflow\n");
            if (fits)
                model.insert(front ? 0 : model.size(), text);
        } else {
            const lines_t expected = model.empty() ? lines_t{} : firstpiece();
            recorded.clear();
            Cbuf_Execute();
            EXPECT_EQ(recorded, expected);
            if (!model.empty())
                model.erase(0, model.find("\nwait\n") + 6);
        }
        ASSERT_EQ(Held(), model);
    }
}

// An alias that expands to itself twice keeps inserting at the front until the
// expansion limit empties the buffer; what ran before that stays the same.
TEST_F(CbufTest, SelfDoublingAliasStopsAtTheExpansionLimit)
{
    Execute("alias twice \"record;twice;twice\"");
    const std::string out = Execute("twice;record dropped");
    EXPECT_NE(out.find("Cbuf_Execute: more than 100000 alias expansions and script executions in one run"),
              std::string::npos);
    EXPECT_EQ(Held(), "");
    EXPECT_EQ(recorded.size(), static_cast<std::size_t>(CMD_MAXEXPANSIONS));
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), "record"), CMD_MAXEXPANSIONS);
    recorded.clear();
    Execute("record after");
    EXPECT_EQ(recorded, lines_t{"record|after"});
}

TEST_F(CbufTest, WaitLeavesTheRestForTheNextExecution)
{
    Execute("record a;wait;record b\nwait\nrecord c");
    EXPECT_EQ(recorded, lines_t{"record|a"});
    EXPECT_EQ(Held(), "record b\nwait\nrecord c");
    Cbuf_Execute();
    EXPECT_EQ(recorded, (lines_t{"record|a", "record|b"}));
    Cbuf_Execute();
    EXPECT_EQ(recorded, (lines_t{"record|a", "record|b", "record|c"}));
}

// Lines queued by another thread while the buffer executes arrive whole.
TEST_F(CbufTest, TextQueuedFromAnotherThreadArrivesWhole)
{
    // Enough text, kept in flight, that the writer also moves the held text down to make room.
    constexpr int count = 50000;
    static const std::string tail(100, 't');
    static std::atomic<int> arrived, wrong;
    static std::atomic<bool> stuck;
    Cmd_AddConsoleCommand("line", [] {
        wrong += Cmd_Argc() != 3 || Cmd_Argv(1) != std::to_string(arrived) || Cmd_Argv(2) != tail;
        arrived++;
    }, "checks the lines of the writer");
    std::thread writer([] {
        for (int i = 0; i < count; i++) {
            while (i - arrived > 4000 && !stuck)
                std::this_thread::yield();
            Cbuf_AddText(("line " + std::to_string(i) + " " + tail + "\n").c_str());
        }
    });
    // A lost line would leave both sides waiting: give up after long without progress.
    for (int last = 0, idle = 0; arrived < count && !wrong && !stuck;) {
        Cbuf_Execute();
        idle = arrived == last ? idle + 1 : 0;
        last = arrived;
        stuck = idle > 10000000;
    }
    writer.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(arrived, count);
}

// A line executed with the command-buffer lock holds it throughout: its own
// insertions take the lock again on the same thread and go through, while a
// thread queueing text waits until the line is done.
TEST_F(CbufTest, LockedExecutionReentersTheLockWhileOtherThreadsWait)
{
    static std::atomic<int> writerstate;   // 0 not started, 1 about to queue, 2 queued
    static std::atomic<bool> writerwaited;
    static std::atomic<bool> holding;      // the writer starts only once the lock is held
    writerstate = 0;
    holding = false;
    Cmd_AddConsoleCommand("hold", [] {
        holding = true;
        while (writerstate == 0)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Cbuf_InsertText("record inner\n");
        writerwaited = writerstate == 1 && Held() == "record inner\n";
    }, "inserts a line while a writer waits for the lock");
    std::thread writer([] {
        while (!holding)
            std::this_thread::yield();
        writerstate = 1;
        Cbuf_AddText("record outer\n");
        writerstate = 2;
    });
    Cmd_ExecuteString("hold", CMD_SRC_CONSOLE, true);
    writer.join();
    EXPECT_TRUE(writerwaited);
    EXPECT_EQ(Held(), "record inner\nrecord outer\n");
    Cbuf_Execute();
    EXPECT_EQ(recorded, (lines_t{"record|inner", "record|outer"}));
}

TEST_F(CbufTest, DeferredCommandsRunWhenTheirTimeHasPassed)
{
    const auto frame = [](double realtime) {
        host.realtime = realtime;
        Cbuf_Frame();
    };
    Execute("defer 0 \"record now\";defer 0.5 \"record later\"");
    EXPECT_EQ(Capture_Printed([] { Cmd_ExecuteString("defer", CMD_SRC_CONSOLE, false); }),
              "-> In      0.00: record now\n-> In      0.50: record later\n");

    frame(0.005);                          // below 1/120 s: the time adds up
    EXPECT_TRUE(recorded.empty());
    frame(0.009);
    EXPECT_EQ(recorded, lines_t{"record|now"});
    frame(0.4);
    EXPECT_EQ(recorded.size(), 1u);
    frame(0.2);                            // the clock went back: a fresh start, nothing counted
    frame(0.25);
    EXPECT_EQ(recorded.size(), 1u);
    frame(0.34);
    EXPECT_EQ(recorded, (lines_t{"record|now", "record|later"}));
    EXPECT_EQ(Capture_Printed([] { Cmd_ExecuteString("defer", CMD_SRC_CONSOLE, false); }), "No commands are pending.\n");

    Execute("defer 1 \"record never\";defer CLEAR");
    frame(5);
    EXPECT_EQ(recorded.size(), 2u);
    EXPECT_EQ(Capture_Printed([] { Cmd_ExecuteString("defer", CMD_SRC_CONSOLE, false); }), "No commands are pending.\n");
    EXPECT_EQ(Capture_Printed([] { Cmd_ExecuteString("defer 1", CMD_SRC_CONSOLE, false); }),
              "usage: defer <seconds> <command>\n       defer clear\n");
}

TEST_F(CbufTest, StuffCmdsQueuesThePlusCommandsOfTheCommandLineOnce)
{
    static const char *const argv[] = {"tolva", "-game", "x", "+map", "start", "-nosound", "ignored",
                                       "+name", "two words", "+set", "v", "-1", "+2", "+", "+quit"};
    program_args = {static_cast<int>(std::size(argv)), argv};
    EXPECT_EQ(Capture_Printed([] { Cmd_ExecuteString("stuffcmds now", CMD_SRC_CONSOLE, false); }),
              "stuffcmds : execute command line parameters\n");
    EXPECT_FALSE(cmd_stuffcmdsrun);
    Cbuf_AddText("queued\n");
    Cmd_ExecuteString("stuffcmds", CMD_SRC_CONSOLE, false);
    EXPECT_TRUE(cmd_stuffcmdsrun);
    EXPECT_EQ(Held(), "map start\nname \"two words\"\nset v -1 +2\n\nquit\nqueued\n");
    Cmd_ExecuteString("stuffcmds", CMD_SRC_CONSOLE, false);
    EXPECT_EQ(Held(), "map start\nname \"two words\"\nset v -1 +2\n\nquit\nqueued\n");
}

TEST_F(CbufTest, StuffCmdsKeepsItsTextWithinOneLine)
{
    const std::string big(MAX_INPUTLINE / 2, 'v');
    const std::string command = "+" + std::string(MAX_INPUTLINE - 1, 'c');
    const char *const argv[] = {"tolva", "+a", big.c_str(), big.c_str(), command.c_str(), "+b", "1"};
    program_args = {static_cast<int>(std::size(argv)), argv};
    Cmd_ExecuteString("stuffcmds", CMD_SRC_CONSOLE, false);
    // The second value would pass the limit and the long command no longer fits.
    EXPECT_EQ(Held(), "a " + big + "\nb 1\n");
}

// Random text made of the bytes the splitter, the expansion and the tokenizer
// treat specially runs whole, within the argument limits, and leaves nothing behind.
TEST_F(CbufTest, RandomTextRunsWithinTheLimits)
{
    static constexpr char alphabet[] = "\"\\;/$ {}#*-?!\nab1 \t\r";
    static cvar_t var = {0, "a", "x\"y", "expanded by the random text"};
    Cvar_RegisterVariable(&var);
    Execute("alias r \"record $1 ${2 q} ${3 asis} $* $# $2- ${a}\"");
    std::mt19937 random(4321);
    for (int round = 0; round < 3000; round++) {
        std::string text = round % 2 ? "r " : "record ";
        for (int i = 0, n = static_cast<int>(random() % 300); i < n; i++)
            text += alphabet[random() % (sizeof(alphabet) - 1)];
        recorded.clear();
        Execute(text);
        ASSERT_EQ(Held(), "") << text;
        ASSERT_EQ(cmd_args.tokenizebufferpos, 0) << text;
        for (const std::string &line : recorded)
            ASSERT_LE(std::count(line.begin(), line.end(), '|'), MAX_ARGS - 1) << text;
    }
}

// A game directory of scripts, and a pack in it with one more.
class CbufExecTest : public CbufTest {
protected:
    // Nearly a full line, then an exec of itself.
    inline static const std::string BIGPAD = std::string(MAX_INPUTLINE - 100, 'p');
    inline static const std::string BIGSCRIPT = "record " + BIGPAD + "\nexec big.cfg\n";

    void SetUp() override
    {
        CbufTest::SetUp();
        fs_mempool = Mem_AllocPool("file management", 0, nullptr);
        root = std::filesystem::temp_directory_path() / ("tolva_cbuf_" + std::to_string(getpid()));
        std::filesystem::remove_all(root);
        const std::string dir = root.string() + "/game/";
        const struct {
            const char *name, *text;
        } files[] = {
            {"first.cfg", "alias hop \"echo hopped $1\"\nexec second.cfg\nrecord first-after"},
            {"second.cfg", "record second\nhop there\n"},
            {"default.cfg", "record default\n"},
            {"config.cfg", "record config\n"},
            {"self.cfg", "record self\nexec self.cfg\n"},
            {"part1.cfg", "record part1\n"},
            {"part2.cfg", "record part2\n"},
            {"sub/default.cfg", "record subdefault\n"},
            {"big.cfg", BIGSCRIPT.c_str()},
        };
        for (const auto &f : files) {
            std::filesystem::create_directories(std::filesystem::path(dir + f.name).parent_path());
            std::ofstream(dir + f.name) << f.text;
        }
        PackFixture_WriteFile(dir + "pak0.pk3", PackFixture_ZIP(std::vector<zipfixture_file_t>{
                                                    {"packed.cfg", "exec first.cfg\nrecord packed\n", true}}));
        FS_AddGameDirectory(dir.c_str());
        host.framecount = 1;
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    std::filesystem::path root;
};

TEST_F(CbufExecTest, RunsScriptsThatAliasAndExecOthers)
{
    EXPECT_EQ(Execute("exec first.cfg"), "execing first.cfg\nexecing second.cfg\nhopped there \n");
    EXPECT_EQ(recorded, (lines_t{"record|second", "record|first-after"}));

    recorded.clear();
    EXPECT_EQ(Execute("exec packed.cfg"),
              "execing packed.cfg\nexecing first.cfg\nexecing second.cfg\nhopped there \n");
    EXPECT_EQ(recorded, (lines_t{"record|second", "record|first-after", "record|packed"}));

    recorded.clear();
    EXPECT_EQ(Execute("exec part*.cfg"), "execing part1.cfg\nexecing part2.cfg\n");
    EXPECT_EQ(recorded.size(), 2u);
    EXPECT_EQ(Execute("exec nothing*.cfg"), "couldn't exec nothing*.cfg\n");
    EXPECT_EQ(Execute("exec"), "exec <filename> : execute a script file\n");
    EXPECT_EQ(Execute("exec a b"), "exec <filename> : execute a script file\n");
}

// The edition's defaults run first, then the file, then the defaults it set
// are locked, then what was queued.
TEST_F(CbufExecTest, DefaultScriptsLockTheirDefaults)
{
    const std::string defaults = GameEdition_DefaultSettings();
    Cbuf_AddText("queued\n");
    EXPECT_EQ(Capture_Printed([] { Cmd_ExecuteString("exec default.cfg", CMD_SRC_CONSOLE, false); }),
              "execing default.cfg\n");
    EXPECT_EQ(Held(), defaults + "record default\n\n\ncvar_lockdefaults\nqueued\n");
    Cbuf_Execute();
    Cmd_ExecuteString("exec sub/default.cfg", CMD_SRC_CONSOLE, false);
    EXPECT_EQ(Held(), defaults + "record subdefault\n\n\ncvar_lockdefaults\n");
    Cbuf_Execute();
    Cmd_ExecuteString("exec part1.cfg", CMD_SRC_CONSOLE, false);
    EXPECT_EQ(Held(), "record part1\n\n");
}

TEST_F(CbufExecTest, NoConfigSkipsOnlyConfigCfg)
{
    static const char *const argv[] = {"tolva", "-noconfig"};
    EXPECT_EQ(Execute("exec config.cfg"), "execing config.cfg\n");
    program_args = {2, argv};
    EXPECT_EQ(Execute("exec config.cfg"), "");
    EXPECT_EQ(Execute("exec part1.cfg"), "execing part1.cfg\n");
    EXPECT_EQ(recorded, (lines_t{"record|config", "record|part1"}));
}

// Loops of nearly full lines are stopped by the bytes they insert, long before
// the expansion count: each expansion costs what a thousand small ones do.
TEST_F(CbufExecTest, LoopsOfFullLinesStopAtTheByteLimit)
{
    Execute("alias big \"record " + BIGPAD + ";big\"");
    const struct {
        const char *start;
        std::size_t inserted;              // bytes of one expansion
    } cases[] = {
        {"big;record dropped", ("record " + BIGPAD + ";big\n").size()},
        {"exec big.cfg;record dropped", BIGSCRIPT.size()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.start);
        recorded.clear();
        const std::string out = Execute(c.start);
        EXPECT_NE(out.find("Cbuf_Execute: more than 8388608 bytes of alias expansions and scripts in one run, "
                           "probably a loop; the command buffer was emptied\n"),
                  std::string::npos);
        EXPECT_EQ(Held(), "");
        EXPECT_EQ(recorded.size(), CMD_MAXEXPANDEDBYTES / c.inserted);
        EXPECT_EQ(std::count(recorded.begin(), recorded.end(), "record|" + BIGPAD), std::ptrdiff_t(recorded.size()));
        recorded.clear();
        Execute("record after");
        EXPECT_EQ(recorded, lines_t{"record|after"});
    }
}

TEST_F(CbufExecTest, ScriptExecingItselfIsStopped)
{
    const std::string out = Execute("exec self.cfg;record dropped");
    EXPECT_NE(out.find("\nCbuf_Execute: more than 100000 alias expansions and script executions in one run"),
              std::string::npos);
    EXPECT_EQ(cmd_text.cursize, 0);
    EXPECT_EQ(recorded.size(), static_cast<std::size_t>(CMD_MAXEXPANSIONS));
    recorded.clear();
    Execute("record after");
    EXPECT_EQ(recorded, lines_t{"record|after"});
}

} // namespace
