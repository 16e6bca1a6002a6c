// sys_test.cpp - the system layer: terminal input and output, clocks, time
// strings, the library loader, the program's own file, switches and clipboard.
#include <gtest/gtest.h>

#include <SDL.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "core/common_text.h"
#include "core/cvar.h"
#include "core/sys_sdl.h"
#include "core/sys_shared.h"
#include "core/thread_sdl.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"

namespace {

// Standard input replaced by a pipe that the test writes into.
class SystemTerminalInput : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    void SetUp() override
    {
        // The pipe's read end takes over descriptor 0 and its spare number is closed, so writer is
        // the one write end left and closing it gives the reader end of input.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        savedstdin = dup(STDIN_FILENO);
        dup2(fds[0], STDIN_FILENO);
        close(fds[0]);
        writer = fds[1];
    }
    void TearDown() override
    {
        // The writer must go before the drain: while it is open, an unfinished line stays held
        // back and would leak into the next test. A test that closed it already left -1 here, so
        // no descriptor is closed twice.
        if (writer >= 0)
            close(writer);
        // At the end of input the reader hands out what it holds, so the next test starts empty.
        while (System_ReadTerminalLine()) {
        }
        dup2(savedstdin, STDIN_FILENO);
        close(savedstdin);
    }
    // Nothing reads while this writes, so the text must fit in the pipe at once or a blocking
    // write would hang. The longest case is 20011 bytes, under the usual 64 KiB of a Linux pipe.
    void Type(const std::string &text) { ASSERT_EQ(write(writer, text.data(), text.size()), ssize_t(text.size())); }

    int savedstdin = -1;
    int writer = -1;
};

TEST_F(SystemTerminalInput, GivesWhatWasTypedWithoutTheFinalNewline)
{
    // The rows run in order on one reader and depend on each other: "ech" left over from the third
    // row is completed by "o split\n" in the fourth. Complete lines that arrive together come back
    // from one call, with the newlines between them kept.
    const struct {
        std::string typed;
        std::vector<std::string> reads;    // what each call gives, then null
    } cases[] = {
        {"map f1k1\n", {"map f1k1"}},
        {"echo a\necho b\n", {"echo a\necho b"}},
        {"echo a\nech", {"echo a"}},       // the unfinished line waits for its newline
        {"o split\n", {"echo split"}},
        {"", {}},
        {std::string(16383, 'y') + "\n", {std::string(16383, 'y')}},   // the longest command line, whole
        // Too long to run: cut to a length the command buffer refuses, the rest dropped.
        {std::string(20000, 'x') + "\necho next\n", {std::string(16384, 'x'), "echo next"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed.substr(0, 40));
        Type(c.typed);
        for (const std::string &expected : c.reads) {
            const char *line = System_ReadTerminalLine();
            ASSERT_NE(line, nullptr);
            EXPECT_EQ(line, expected);
        }
        // The writer is still open here, so null means that no complete line is waiting, not that
        // input has ended. A read that blocked on the empty pipe would hang the test.
        EXPECT_EQ(System_ReadTerminalLine(), nullptr);
    }
}

TEST_F(SystemTerminalInput, ClosedTerminalGivesItsLastLineThenNothing)
{
    Type("status\nquit");
    close(writer);
    writer = -1;
    const char *line = System_ReadTerminalLine();
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "status");
    line = System_ReadTerminalLine();          // a last line without newline keeps its last character
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "quit");
    EXPECT_EQ(System_ReadTerminalLine(), nullptr);
}

// A non-blocking terminal would drop what does not fit in the pipe at once:
// the writer blocks for the duration and then restores the flags.
TEST(SystemPrintToTerminal, DeliversLongTextThroughANonBlockingPipeAndRestoresItsFlags)
{
    const enginestate_guard_t engine_state;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    struct reader_t {
        int fd;
        std::string text;
    } reader{fds[0], {}};
    // The text is 208890 bytes, more than a pipe usually holds, so another thread has to empty it
    // while the main thread writes.
    thread_t *thread = Thread_CreateThread([](void *data) {
        auto *r = static_cast<reader_t *>(data);
        char chunk[4096];
        for (ssize_t got; (got = read(r->fd, chunk, sizeof(chunk))) > 0;)
            r->text.append(chunk, std::size_t(got));
        return 0;
    }, &reader);

    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += "line " + std::to_string(i) + "\n";
    terminal_fd = fds[1];
    System_PrintToTerminal(text.c_str());
    System_PrintfToTerminal("%d %s\n", 5, "end");
    EXPECT_NE(fcntl(fds[1], F_GETFL) & O_NONBLOCK, 0);
    // Closing the write end comes before the join, because the reader's loop ends when read
    // returns 0 at end of input. The other way round, both threads would wait forever. After the
    // join, reader.text can be read without a lock.
    close(fds[1]);
    Thread_WaitThread(thread, -1);
    close(fds[0]);
    EXPECT_EQ(reader.text, text + "5 end\n");
}

TEST(SystemPrintToTerminal, FailingWriteEndsWithoutLooping)
{
    const enginestate_guard_t engine_state;
    // A descriptor opened read-only refuses each write, so a loop that retried until all the text
    // was out would never return.
    terminal_fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(terminal_fd, 0);
    System_PrintToTerminal("lost\n");
    close(terminal_fd);
}

TEST(SystemRawTime, SimulatedClockAdvancesPerReadingAndPerSleepWithoutWaiting)
{
    const enginestate_guard_t engine_state;
    sys_usenoclockbutbenchmark.integer = 1;
    const double t0 = System_RawTime();
    EXPECT_NEAR(System_RawTime() - t0, 0.000001, 1e-12);
    System_Sleep(250000);
    System_Sleep(0);
    // Two readings have followed t0, the one above and this one, for 2 microseconds. The first
    // sleep adds 250000 and the sleep of 0 adds nothing, which makes 0.250002 seconds.
    EXPECT_NEAR(System_RawTime() - t0, 0.250002, 1e-12);
}

TEST(SystemRawTimeDeathTest, SimulatedClockEndsTheProgramWhenItRunsOutOfPrecision)
{
    const enginestate_guard_t engine_state;
    // The statement runs in a child process, so the advanced clock does not reach later tests.
    // 2^22 sleeps of 2^31 - 1 microseconds give 2^53 - 2^22, just short of the limit, and the two
    // extra ones carry the clock past it. Reaching exit(0) means the clock went on, and that
    // status fails the test.
    EXPECT_EXIT({
        sys_usenoclockbutbenchmark.integer = 1;
        for (int i = 0; i < (1 << 22) + 2; ++i)   // 2^53 microseconds: one more no longer counts
            System_Sleep(INT_MAX);
        System_RawTime();
        std::exit(0);
    }, testing::ExitedWithCode(1), "");
}

double SystemTest_Monotonic()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + now.tv_nsec / 1e9;
}

double SystemTest_TimeOfDay()
{
    timeval now;
    gettimeofday(&now, nullptr);
    return double(now.tv_sec) + now.tv_usec / 1e6;
}

double SystemTest_Ticks()
{
    // Dividing by a double keeps the milliseconds: 1234 ticks become 1.234 seconds, where an
    // integer division would give 1.
    return SDL_GetTicks() / 1000.0;
}

TEST(SystemRawTime, ReadsTheClockTheVariablesChoose)
{
    const enginestate_guard_t engine_state;
    // The first row sets both variables, which shows that sys_useclockgettime wins over
    // sys_usesdlgetticks.
    const struct {
        const char *name;
        int useclockgettime, usesdlgetticks;
        double (*reference)();
        bool milliseconds;
    } cases[] = {
        {"monotonic", 1, 1, SystemTest_Monotonic, false},
        {"sdl ticks", 0, 1, SystemTest_Ticks, true},
        {"time of day", 0, 0, SystemTest_TimeOfDay, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sys_useclockgettime.integer = c.useclockgettime;
        sys_usesdlgetticks.integer = c.usesdlgetticks;
        // The reading is bracketed by two readings of the expected clock. The clocks count from
        // different starting points, so a value from the wrong one normally falls outside the
        // bracket. Equality is allowed because a coarse clock may not move between calls.
        const double before = c.reference();
        const double now = System_RawTime();
        const double after = c.reference();
        EXPECT_LE(before, now);
        EXPECT_LE(now, after);
        // A tick reading is a whole number of milliseconds, so scaling by 1000 must leave no
        // fraction beyond rounding error.
        if (c.milliseconds) {
            EXPECT_DOUBLE_EQ(now * 1000, std::round(now * 1000));
        }
    }
}

TEST(SystemTimeString, FormatsLocalTimeAndEmptiesWhatDoesNotFit)
{
    const std::time_t now = std::time(nullptr);
    std::tm local;
    localtime_r(&now, &local);
    // tm_year counts from 1900, so 124 stands for 2024.
    EXPECT_EQ(std::string(System_TimeString("%Y")), std::to_string(local.tm_year + 1900));
    EXPECT_STREQ(System_TimeString(std::string(200, 'a').c_str()), "");
}

// Each case runs the loader on fresh slots that start out non-null, so that
// a slot the loader forgets to set or to clear shows.
class SystemLoadLibrary : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    // The array's own address serves as the starting value: it is not null and cannot be mistaken
    // for a function that the loader found.
    void *slots[2] = {&slots, &slots};
    void *handle = nullptr;

    // Builds the null-terminated name list and function table that the loader walks. names is
    // taken by value because the terminator is appended to it. The table is local, but its entries
    // point at the fixture's slots, so the results outlive the call.
    bool Load(std::vector<const char *> names, const char *first, const char *second)
    {
        names.push_back(nullptr);
        const system_libraryfunction_t functions[] = {{first, &slots[0]}, {second, &slots[1]}, {nullptr, nullptr}};
        return System_LoadLibrary(names.data(), &handle, functions);
    }
    // Asks the dynamic linker which loaded object contains the address and gives that object's
    // path, or an empty string if there is none.
    static std::string LibraryOf(void *address)
    {
        Dl_info info{};
        return dladdr(address, &info) && info.dli_fname ? info.dli_fname : "";
    }
};

TEST_F(SystemLoadLibrary, FunctionsLinkedIntoTheProgramNeedNoFile)
{
    ASSERT_TRUE(Load({"libtolva_not_there.so.9"}, "SDL_GetTicks", "SDL_Delay"));
    // Opening a null name gives the handle of the main program, the same value each time with its
    // reference count raised. The dlclose below drops just this extra reference and leaves the
    // loader's own in place.
    void *self = dlopen(nullptr, RTLD_LAZY);
    EXPECT_EQ(handle, self);
    dlclose(self);
    EXPECT_EQ(slots[0], reinterpret_cast<void *>(&SDL_GetTicks));
    EXPECT_EQ(slots[1], reinterpret_cast<void *>(&SDL_Delay));
    System_UnloadLibrary(&handle);
    EXPECT_EQ(handle, nullptr);
}

TEST_F(SystemLoadLibrary, BrokenCandidateIsSkippedForOneWithEveryFunction)
{
    // The first library can be opened but lacks the FreeType functions, so opening a file is not
    // enough for a candidate to be accepted.
    ASSERT_TRUE(Load({"libz.so.1", "libfreetype.so.6"}, "FT_Init_FreeType", "FT_Done_FreeType"));
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(slots[0], dlsym(handle, "FT_Init_FreeType"));
    EXPECT_EQ(slots[1], System_GetProcAddress(handle, "FT_Done_FreeType"));
    EXPECT_NE(LibraryOf(slots[0]).find("libfreetype"), std::string::npos) << LibraryOf(slots[0]);
    System_UnloadLibrary(&handle);
    EXPECT_EQ(handle, nullptr);
}

TEST_F(SystemLoadLibrary, NoCompleteCandidateClearsEverySlot)
{
    // libz has inflate but not the second function. A slot filled from a candidate that is then
    // rejected must be cleared too, or it would point into a library that is no longer held.
    EXPECT_FALSE(Load({"libz.so.1", "libtolva_not_there.so.9"}, "inflate", "tolva_no_such_function"));
    EXPECT_EQ(slots[0], nullptr);
    EXPECT_EQ(slots[1], nullptr);
    EXPECT_EQ(handle, nullptr);
    const char *names[] = {"libz.so.1", nullptr};
    EXPECT_FALSE(System_LoadLibrary(names, nullptr, nullptr));
}

TEST_F(SystemLoadLibrary, FallsBackToTheExecutablesDirectory)
{
    // The process id in the name keeps test programs that run at the same time out of each other's
    // directory.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tolva_sys_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    void *original = dlopen("libfreetype.so.6", RTLD_LAZY);
    ASSERT_NE(original, nullptr);
    // The copy gets a name that the normal library search does not know, so it can be found just
    // through the directory of argv[0]. The source path is looked up while the original is still
    // open, since the function's address is valid only until it is unloaded.
    std::filesystem::copy_file(LibraryOf(dlsym(original, "FT_Init_FreeType")), dir / "libtolvatest.so",
                               std::filesystem::copy_options::overwrite_existing);
    dlclose(original);
    const std::string argv0 = (dir / "tolva").string();
    const char *argv[] = {argv0.c_str(), nullptr};
    // program_args keeps pointers into argv and argv0, so both must live until Load returns. No
    // file named tolva is created; its path alone supplies the directory.
    program_args = {1, argv};
    ASSERT_TRUE(Load({"libtolvatest.so"}, "FT_Init_FreeType", "FT_Done_FreeType"));
    EXPECT_EQ(LibraryOf(slots[0]), (dir / "libtolvatest.so").string());
    System_UnloadLibrary(&handle);
    std::filesystem::remove_all(dir);
}

TEST(SystemFindExecutable, OpensTheProgramsOwnFileOnce)
{
    const enginestate_guard_t engine_state;
    System_FindExecutable();
    ASSERT_GE(system_executable_fd, 0);
    struct stat opened, self;
    ASSERT_EQ(fstat(system_executable_fd, &opened), 0);
    ASSERT_EQ(stat("/proc/self/exe", &self), 0);
    // Inode numbers are compared rather than paths, because one file can be reached by several
    // names.
    EXPECT_EQ(opened.st_ino, self.st_ino);
    const int fd = system_executable_fd;
    System_FindExecutable();
    // The first descriptor is still open, so opening the file again would give a different number.
    EXPECT_EQ(system_executable_fd, fd);
}

TEST(SystemHaveSSE, SwitchesTurnTheRoutinesOff)
{
    const enginestate_guard_t engine_state;
    // -nosse also turns SSE2 off, while -nosse2 leaves SSE on. The first row expects both, so the
    // test needs a processor and a build that have them.
    const struct {
        std::vector<const char *> args;
        bool sse, sse2;
    } cases[] = {
        {{"tolva"}, true, true},
        {{"tolva", "-nosse2"}, true, false},
        {{"tolva", "-nosse"}, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        program_args = {int(c.args.size()), c.args.data()};
        EXPECT_EQ(System_HaveSSE(), c.sse);
        EXPECT_EQ(System_HaveSSE2(), c.sse2);
    }
}

TEST(SystemInit, ChoosesTheTerminalAndKeepsStandardInputNonBlockingUntilShutdown)
{
    const enginestate_guard_t engine_state;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Standard input becomes a pipe, so the flag changes below act on the pipe and not on the
    // terminal that started the tests.
    dup2(fds[0], STDIN_FILENO);
    // -noterminal wins over -stderr when both are given, and -1 stands for no terminal output.
    const struct {
        std::vector<const char *> args;
        int terminal;
    } cases[] = {
        {{"tolva"}, 1},
        {{"tolva", "-stderr"}, 2},
        {{"tolva", "-noterminal"}, -1},
        {{"tolva", "-stderr", "-noterminal"}, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        program_args = {int(c.args.size()), c.args.data()};
        System_Init();
        EXPECT_EQ(terminal_fd, c.terminal);
        EXPECT_NE(fcntl(STDIN_FILENO, F_GETFL) & O_NONBLOCK, 0);
    }
    // System_Init has run four times by now and this is the single shutdown. It must bring back
    // the blocking state from before the first call, not the non-blocking one that the later calls
    // found.
    System_Shutdown();
    EXPECT_EQ(fcntl(STDIN_FILENO, F_GETFL) & O_NONBLOCK, 0);
}

TEST(SystemGetClipboardData, CopiesTheTextIntoTheZone)
{
    const enginestate_guard_t engine_state;
    Memory_Init();
    // SDL reads this variable when video starts, so it is set first. The offscreen driver needs no
    // display, and the clipboard calls need the video subsystem running.
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_SetClipboardText("connect 10.0.0.1");
    char *text = System_GetClipboardData();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "connect 10.0.0.1");
    // The caller owns the returned text and releases it with Mem_Free, not SDL_free, because it is
    // a zone copy and not SDL's own buffer. That is why Memory_Init runs first.
    EXPECT_TRUE(Mem_IsAllocated(zone_pool, text));
    Mem_Free(text);
    SDL_SetClipboardText("");
    EXPECT_EQ(System_GetClipboardData(), nullptr);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

}  // namespace
