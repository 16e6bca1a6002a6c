// console_test.cpp - the print path: what the terminal, the log and the ring
// receive; the log's phases and banners; the UDP log and remote-console
// datagrams; the ring's storage; printing from many threads.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/sys_shared.h"
#include "core/thread_sdl.h"
#include "core/utf8lib.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "fixtures/loopback_udp.h"
#include "net/netconn.h"

namespace {

// The tests print through the console and then compare what arrived at each destination byte for
// byte. The Console fixture points the engine's write directory and terminal descriptor into a
// fresh temporary directory, so that Terminal(), Log() and Ring() read back the three results of
// one print. The network tests bind loopback receivers, hand their ports to the console, and need
// NetConn_UpdateSockets before anything can be sent. The ConRing fixture drives a tiny ring
// directly, without starting the console. Files grow through a test while the ring can be cleared,
// so table-driven cases compare only what was added since a remembered size.
struct ringline_t {
    std::string text;
    int mask;
    bool operator==(const ringline_t &) const = default;
};

// GoogleTest picks this up to print mismatches; PrintToString escapes control bytes such as \x01,
// which would otherwise be invisible in a failure message.
std::ostream &operator<<(std::ostream &os, const ringline_t &l)
{
    return os << testing::PrintToString(l.text) << " mask " << l.mask;
}

// A file that does not exist reads as an empty string, which the tests use to show that nothing
// was written. Binary mode keeps carriage returns and high bytes as they are.
std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A started console over a temporary write directory, with the terminal going
// to a file. Each case runs in its own process, so the engine starts fresh.
class Console : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    // The order matters: the terminal is redirected before Con_Init so that start-up messages land
    // in the file, and Memory_Init comes before the pool and the modules that allocate.
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so this has to be a writable array, not a pointer to
        // a literal.
        char dir[] = "/tmp/console_testXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        writedir = dir;
        std::snprintf(fs_writedir, sizeof(fs_writedir), "%s", dir);
        terminalpath = writedir + "/terminal.txt";
        terminal_fd = open(terminalpath.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        ASSERT_GE(terminal_fd, 0);

        Memory_Init();
        fs_mempool = Mem_AllocPool("file management", 0, nullptr);
        Cmd_Init();
        for (cvar_t *var : {&developer, &timestamps, &timeformat, &utf8_enable})
            Cvar_RegisterVariable(var);
        Con_Init();
        cls.state = CA_DISCONNECTED;
        // A format without conversions makes the timestamp a constant, so the expected strings can
        // spell it out whatever the clock says.
        Cvar_SetQuick(&timeformat, "[T] ");
    }

    void TearDown() override
    {
        close(terminal_fd);
        // The engine state is reset after this, so the descriptor goes back to standard output
        // rather than staying on a closed number.
        terminal_fd = 1;
        std::filesystem::remove_all(writedir);
    }

    // The name is set before Log_Start, so the lines queued since Con_Init go to that file. An
    // empty name starts the log without a file, as the UDP test does.
    void StartLog(const char *name)
    {
        Cvar_SetQuick(&log_file, name);
        Log_Start();
    }

    std::string Log(const char *name) { return ReadFile(writedir + "/" + name); }
    std::string Terminal() { return ReadFile(terminalpath); }

    std::vector<ringline_t> Ring()
    {
        std::vector<ringline_t> lines;
        for (int i = 0; i < con.lines_count; ++i)
            lines.push_back({ConRing_GetLine(&con, i), con.lines[(con.lines_first + i) % con.maxlines].mask});
        return lines;
    }

    std::string writedir;
    std::string terminalpath;
};

// What each destination receives of one group of prints.
TEST_F(Console, DestinationsReceiveStampedColouredLines)
{
    struct print_t {
        bool dev;                          // through Con_DevPrint, else Con_MaskPrint
        // Unused when dev is set, since Con_DevPrint takes no mask; the ring then shows mask 4.
        int mask;
        std::string text;
    };
    const std::string big(20000, 'a');
    // A piece is 8192 bytes, two for the colour code and 8190 of text. The 20000 characters
    // therefore split into 8190 + 8190 + 3620, each part with its own "^7". The ring joins the
    // parts into one line and keeps its first 16383 bytes.
    const std::string piece = "^7" + std::string(8190, 'a');
    const struct {
        const char *name;
        // As the cases show, colortranslation 0 strips colour codes on the terminal, 1 turns them
        // into ANSI sequences and 2 passes them through, while the log and the ring keep the
        // codes. Likewise specialchars and utf8 change only how the terminal shows console
        // characters.
        const char *timestamps, *colortranslation, *specialchars, *developer, *utf8;
        std::vector<print_t> prints;
        std::string terminal, log;
        std::vector<ringline_t> ring;
    } cases[] = {
        {"a later call continues the line and keeps the first mask", "0", "0", "1", "0", "0",
         {{false, 8, "abc"}, {false, 4, "def\n"}}, "abcdef\n", "^7abcdef\n", {{"^7abcdef", 8}}},
        {"timestamp after the default colour", "1", "0", "1", "0", "0",
         {{false, 8, "hi\nyo\n"}}, "[T] hi\n[T] yo\n", "^7[T] hi\n^7[T] yo\n", {{"^7[T] hi", 8}, {"^7[T] yo", 8}}},
        {"chat marker 1: yellow before the stamp, chat mask", "1", "2", "1", "0", "0",
         {{false, 8, "\x01hello\n"}}, "^7^3[T] hello\n", "^7^3[T] hello\n", {{"^7^3[T] hello", 9}}},
        {"marker 2 highlights without the chat mask", "0", "2", "1", "0", "0",
         {{false, 8, "\x02hi\n"}}, "^7^3hi\n", "^7^3hi\n", {{"^7^3hi", 8}}},
        {"marker 3 is chat", "0", "2", "1", "0", "0",
         {{false, 8, "\x03hi\n"}}, "^7^3hi\n", "^7^3hi\n", {{"^7^3hi", 9}}},
        {"a marker only in its own line", "0", "2", "1", "0", "0",
         {{false, 8, "a\x01" "b\n"}}, "^7a#b\n", "^7a\x01" "b\n", {{"^7a\x01" "b", 8}}},
        {"ANSI colours", "0", "1", "1", "0", "0",
         {{false, 8, "^1red^7 plain\n"}}, "\x1b[1;31mred\x1b[m plain\n", "^7^1red^7 plain\n",
         {{"^7^1red^7 plain", 8}}},
        {"stripped colours", "0", "0", "1", "0", "0",
         {{false, 8, "^1red^7 plain ^^ ^x12Fz ^xq\n"}}, "red plain ^ z ^xq\n", "^7^1red^7 plain ^^ ^x12Fz ^xq\n",
         {{"^7^1red^7 plain ^^ ^x12Fz ^xq", 8}}},
        {"a carriage return replaces the ring line only", "0", "0", "1", "0", "0",
         {{false, 8, "abc\rxyz\n"}}, "abc\rxyz\n", "^7abc\rxyz\n", {{"xyz", 8}}},
        {"developer 0: developer text skips only the terminal", "0", "0", "1", "0", "0",
         {{true, 0, "dev\n"}, {false, 8, "ok\n"}}, "ok\n", "^7dev\n^7ok\n", {{"^7dev", 4}, {"^7ok", 8}}},
        {"developer -1: developer text reaches nothing", "0", "0", "1", "-1", "0",
         {{true, 0, "dev\n"}, {false, 8, "ok\n"}}, "ok\n", "^7ok\n", {{"^7ok", 8}}},
        {"console characters as ASCII, one byte each", "0", "0", "1", "0", "0",
         {{false, 8, "\x10x\x11 \x85\xe1\n"}}, "[x] .a\n", "^7\x10x\x11 \x85\xe1\n", {{"^7\x10x\x11 \x85\xe1", 8}}},
        {"console characters as ASCII from UTF-8", "0", "0", "1", "0", "1",
         {{false, 8, "\xee\x80\x90x\xee\x80\x91 \xc3\xa9\n"}}, "[x] \xc3\xa9\n",
         "^7\xee\x80\x90x\xee\x80\x91 \xc3\xa9\n", {{"^7\xee\x80\x90x\xee\x80\x91 \xc3\xa9", 8}}},
        {"raw console characters", "0", "2", "0", "0", "0",
         {{false, 8, "\x10x\x11\n"}}, "^7\x10x\x11\n", "^7\x10x\x11\n", {{"^7\x10x\x11", 8}}},
        {"a long text is cut into lines for the log and terminal, one ring line", "0", "2", "1", "0", "0",
         {{false, 8, big + "\n"}}, piece + piece + "^7" + std::string(3620, 'a') + "\n",
         piece + piece + "^7" + std::string(3620, 'a') + "\n",
         {{(piece + piece + "^7" + std::string(3620, 'a')).substr(0, 16383), 8}}},
    };
    StartLog("console.log");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Cvar_SetQuick(&timestamps, c.timestamps);
        Cvar_SetQuick(&sys_colortranslation, c.colortranslation);
        Cvar_SetQuick(&sys_specialcharactertranslation, c.specialchars);
        Cvar_SetQuick(&developer, c.developer);
        Cvar_SetQuick(&utf8_enable, c.utf8);
        // Both files keep growing over the cases, so their sizes are taken after the cvars are set
        // and just before printing; the comparisons below skip everything up to there.
        const std::size_t terminalbefore = Terminal().size();
        const std::size_t logbefore = Log("console.log").size();
        ConRing_Clear(&con);
        for (const print_t &p : c.prints) {
            if (p.dev)
                Con_DevPrint(p.text.c_str());
            else
                Con_MaskPrint(p.mask, p.text.c_str());
        }
        EXPECT_EQ(Terminal().substr(terminalbefore), c.terminal);
        EXPECT_EQ(Log("console.log").substr(logbefore), c.log);
        EXPECT_EQ(Ring(), c.ring);
    }
}

TEST_F(Console, AnsiColourOfRGBCodesFollowsHue)
{
    // Greys and very pale colours such as ^xFEE have too little hue and give the default colour.
    // The borders between hues show in close pairs: ^xF80 (about 32 degrees) is still red, ^xFA0
    // (40 degrees) is yellow. "^x8" followed by "z" is not a complete code and stays as text. The
    // test relies on the default of sys_colortranslation, which must select ANSI output.
    const struct {
        const char *code;
        const char *ansi;                  // the sequence before the text, "" for the default colour
    } cases[] = {
        {"^x888", ""}, {"^x000", ""}, {"^xFEE", ""},
        {"^xF00", "\x1b[1;31m"}, {"^x0F0", "\x1b[1;32m"}, {"^x00F", "\x1b[1;34m"},
        {"^xFF8", "\x1b[1;33m"}, {"^x0FF", "\x1b[1;36m"}, {"^xF0F", "\x1b[1;31m"},
        {"^x80F", "\x1b[1;35m"}, {"^xF80", "\x1b[1;31m"}, {"^xFA0", "\x1b[1;33m"}, {"^x8", "^x8"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        const std::size_t before = Terminal().size();
        Con_Printf("%sz\n", c.code);
        // A reset is expected only after a real escape sequence; the incomplete code in the last
        // case starts with a caret and gets none.
        const std::string reset = c.ansi[0] == '\x1b' ? "\x1b[m" : "";
        EXPECT_EQ(Terminal().substr(before), std::string(c.ansi) + "z" + reset + "\n");
    }
}

TEST(ConSanitizeString, RemovesColourCodesAndMapsToASCII)
{
    // In the first case ^1 and ^x1Af vanish, "^^" becomes one caret, and the "c" after the third
    // hex digit survives. Malformed codes and a lone caret at the end are kept. In the third, 0xe1
    // gives the same letter as 0x61, its value without the high bit.
    const struct {
        const char *in, *out;
    } cases[] = {
        {"^1a^^b^x1Afc", "a^bc"},
        {"^xZZd^", "^xZZd^"},
        {"\x10\x12\x80\x9d\xe1\x7f", "[0<<a<"},
        {"^", "^"},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        // The result is never longer than the input, so a buffer of the input's size plus the
        // terminator must do. The '?' filling ensures that the terminator comes from the function
        // and not from zeroed memory.
        std::vector<char> out(std::strlen(c.in) + 1, '?');
        Con_SanitizeString(c.in, out.data());
        EXPECT_STREQ(out.data(), c.out);
    }
}

// The log with its banner lines replaced by "<what>\n"; a banner of the wrong
// form fails the test.
std::string WithoutBanners(const std::string &log)
{
    std::string out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("======")) {
            out += line + "\n";
            continue;
        }
        // A banner has the form "====== Log started (date) ======". The search for the closing
        // part runs from the end, and its eight characters must finish the line, which the check
        // below tests as close + 8 == size.
        const std::size_t open = line.find(" ("), close = line.rfind(") ======");
        std::tm date{};
        // strptime returns where it stopped reading, and that must be exactly the closing
        // parenthesis, so a date with anything before or after it fails. Without an opening
        // parenthesis nothing is parsed and the null pointer fails the check.
        const char *rest = open == std::string::npos ? nullptr
                                                     : strptime(line.c_str() + open + 2, "%a %b %d %H:%M:%S %Y", &date);
        EXPECT_TRUE(rest && close != std::string::npos && rest == line.c_str() + close &&
                    close + 8 == line.size()) << line;
        // The text starts at index 7, after six equals signs and a space. For "Log started" the
        // parenthesis is found at 18, so 18 - 7 = 11 characters are taken.
        out += "<" + line.substr(7, open == std::string::npos ? 0 : open - 7) + ">\n";
    }
    return out;
}

// Queue phase, file phase, and the switch of file when log_file changes.
TEST_F(Console, LogQueuesUntilStartThenFollowsLogFile)
{
    const std::string longline(20000, 'q');
    Con_Print(("early\n" + longline + "\n").c_str());
    Cvar_SetQuick(&log_file, "first.log");
    Con_Printf("still queued\n");
    // Setting log_file before Log_Start opens nothing; the lines wait in the queue.
    EXPECT_EQ(Log("first.log"), "");
    Log_Start();
    Con_Printf("^1late\n");
    Cvar_SetQuick(&log_file, "second.log");
    // Set after "late" was written, so first.log keeps its codes, while "next" reaches second.log
    // without either the ^7 or the ^2.
    Cvar_SetQuick(&log_file_stripcolors, "1");
    Con_Printf("^2next\n");
    Log_Close();

    // "Console initialized." is a developer message, logged while developer is 0.
    EXPECT_EQ(WithoutBanners(Log("first.log")),
              "<Log started>\n^7Console initialized.\n^7early\n^7" + longline.substr(0, 8190) + "^7" +
                  longline.substr(8190, 8190) + "^7" + longline.substr(16380) +
                  "\n^7still queued\n^7^1late\n<Log stopped>\n\n");
    EXPECT_EQ(WithoutBanners(Log("second.log")), "<Log started>\nnext\n<Log stopped>\n\n");
}

// The failing open reports itself from inside the log writer: its message joins
// the line being finished instead of recursing.
TEST_F(Console, AFailingLogReportsWithoutRecursion)
{
    // The name ends in ".log", so log_file accepts it and the refusal comes from opening the file
    // outside the write directory.
    StartLog("../outside.log");
    // Removes the start-up lines and anything Log_Start itself reported, so that the count below
    // covers just the two prints.
    ConRing_Clear(&con);
    Con_Print("hello\n");
    Con_Print("again\n");
    const std::vector<ringline_t> ring = Ring();
    // Each print leaves two lines, its own text and the refusal: the open is tried again for the
    // second print and reports the same message.
    ASSERT_EQ(ring.size(), 4u);
    EXPECT_EQ(ring[0], (ringline_t{"^7hello", 8}));
    EXPECT_NE(ring[1].text.find("nasty filename rejected"), std::string::npos);
    EXPECT_EQ(ring[2], (ringline_t{"^7again", 8}));
    EXPECT_EQ(ring[3].text, ring[1].text);
}

// A server can stuff a set of log_file: it may name nothing but a log, so that
// console text is never appended to the player's config or any other file.
TEST_F(Console, LogFileTakesOnlyNamesEndingInLog)
{
    const struct {
        const char *name;
        bool taken;
    } cases[] = {
        {"config.cfg", false},
        {"notes.txt", false},
        {"server.log.cfg", false},
        {"server.log", true},
        {"logs/today.log", true},
        {"", true},                        // no log
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Puts a known, accepted name in place first, so that a refusal can be seen to restore the
        // previous value rather than an empty one. The log is not started here.
        Cvar_SetQuick(&log_file, "before.log");
        const std::size_t seen = Terminal().size();
        Cvar_SetQuick(&log_file, c.name);
        EXPECT_STREQ(log_file.string, c.taken ? c.name : "before.log");
        EXPECT_EQ(Terminal().substr(seen),
                  c.taken ? "" : "log_file: \"" + std::string(c.name) + "\" refused, the name must end in \".log\"\n");
    }
    // The accepted names above changed the value and must have left the cvar's default alone.
    EXPECT_STREQ(log_file.defstring, "");
}

// This does not use the Console fixture, because the arguments must be in place before Con_Init
// and the fixture's SetUp has already called it.
TEST(ConInit, CondebugLogsToZconsole)
{
    const enginestate_guard_t engine_state;
    const char *const argv[] = {"tolva", "-condebug"};
    program_args = {2, argv};
    Memory_Init();
    Cmd_Init();
    Cvar_RegisterVariable(&developer);
    Con_Init();
    EXPECT_STREQ(log_file.string, "zconsole.log");
}

// Log_Printf needs neither log_file nor Log_Start. The second call must append to the first one's
// text, and a name leading out of the write directory must write nothing.
TEST_F(Console, LogPrintfAppendsToItsFile)
{
    Log_Printf("extra.log", "%s %d\n", "one", 1);
    Log_Printf("extra.log", "two\n");
    Log_Printf("../outside.log", "refused\n");
    EXPECT_EQ(Log("extra.log"), "one 1\ntwo\n");
    EXPECT_EQ(ReadFile(writedir + "/../outside.log"), "");
}

// A UDP socket on the loopback address with the port the system chose.
struct udp_receiver_t : loopback_udp_t {
    udp_receiver_t() : loopback_udp_t(true) {}

    // Takes the waiting datagrams in order of arrival and removes them, so a second call would
    // return only newer ones. The loop ends when recv fails, so the socket must not block for good
    // on an empty queue. The buffer exceeds the largest datagram expected, 5 + 1394 bytes, so none
    // is cut.
    std::vector<std::string> Datagrams()
    {
        std::vector<std::string> all;
        char buffer[2048];
        for (ssize_t n; (n = recv(fd, buffer, sizeof(buffer), 0)) >= 0;)
            all.emplace_back(buffer, std::size_t(n));
        return all;
    }
};

// Running numbers make every stretch of the text different, so a lost, repeated or swapped
// datagram changes the joined result. The last number may be cut to reach the exact length.
std::string NumberedText(int count)
{
    std::string text;
    for (int i = 0; text.size() < std::size_t(count); ++i)
        text += std::to_string(i) + ' ';
    return text.substr(0, std::size_t(count));
}

TEST_F(Console, UdpLogSendsQueueThenRawTextToEveryAddress)
{
    udp_receiver_t a, b;
    // The middle entry has an unclosed bracket; the second receiver must still get its datagrams,
    // so a bad entry may not end the list.
    const std::string list = "127.0.0.1:" + std::to_string(a.port) + " [::1 127.0.0.1:" + std::to_string(b.port);
    Cvar_SetQuick(&log_dest_udp, list.c_str());
    NetConn_UpdateSockets();
    StartLog("");
    // The marker byte, 3000 characters and the newline make 3002 bytes, sent as at least three
    // parts of up to 1394. With the datagram for the start-up queue that makes the four expected
    // below. The marker arrives untouched, with no colour code or timestamp added.
    const std::string text = "\x01" + NumberedText(3000) + "\n";
    Con_Print(text.c_str());
    // Sends the last, partly filled datagram, which would otherwise still be waiting in the
    // buffer.
    Log_DestBuffer_Flush();
    for (udp_receiver_t *r : {&a, &b}) {
        const std::vector<std::string> datagrams = r->Datagrams();
        ASSERT_EQ(datagrams.size(), 4u);
        // the start-up queue holds the finished lines (with the client's socket lines), the later datagrams the raw text
        EXPECT_EQ(datagrams[0].substr(0, 5), "\xff\xff\xff\xffn");
        EXPECT_NE(datagrams[0].find("^7Console initialized.\n"), std::string::npos) << datagrams[0];
        std::string joined;
        for (std::size_t i = 1; i < datagrams.size(); ++i) {
            EXPECT_EQ(datagrams[i].substr(0, 5), "\xff\xff\xff\xffn");
            EXPECT_LE(datagrams[i].size() - 5, 1394u);
            joined += datagrams[i].substr(5);
        }
        EXPECT_EQ(joined, text);
    }
}

TEST_F(Console, RemoteConsoleRepliesSplitWithHeaderOnFirstOnly)
{
    const std::string text = NumberedText(3000);
    for (const bool protolva : {false, true}) {
        SCOPED_TRACE(protolva);
        udp_receiver_t r;
        netaddress_t address;
        ASSERT_TRUE(NetSock_AddressFromString(&address, ("127.0.0.1:" + std::to_string(r.port)).c_str(), 0));
        NetConn_UpdateSockets();
        Con_RconRedirectStart(NetConn_FindClientSocketForAddress(&address), &address, protolva);
        Con_Print(text.c_str());
        Con_RconRedirectEnd();
        // Printed after the redirect ended, so it must not appear in the joined text.
        Con_Print("after the reply\n");
        const std::vector<std::string> datagrams = r.Datagrams();
        // 3000 bytes at up to 1394 each need three datagrams, the last of them carrying 212 when
        // the first two are full.
        ASSERT_EQ(datagrams.size(), 3u);
        std::string joined;
        for (std::size_t i = 0; i < datagrams.size(); ++i) {
            const std::string &d = datagrams[i];
            if (protolva && i == 0) {
                // The length counts the five header bytes too and is sent high byte first under
                // the top bit. A full datagram of 1399 bytes gives 0x80000577, so the bytes 80 00
                // 05 77, followed by 134.
                const std::uint32_t header = 0x80000000u | std::uint32_t(d.size());
                const char bytes[] = {char(header >> 24), char(header >> 16), char(header >> 8), char(header), char(134)};
                EXPECT_EQ(d.substr(0, 5), std::string(bytes, 5));
            } else {
                EXPECT_EQ(d.substr(0, 5), "\xff\xff\xff\xffn");
            }
            EXPECT_LE(d.size() - 5, 1394u);
            joined += d.substr(5);
        }
        EXPECT_EQ(joined, text);
    }
}

TEST_F(Console, RemoteConsoleEndSendsEvenABareHeaderAbortSendsNothing)
{
    udp_receiver_t r;
    netaddress_t address;
    ASSERT_TRUE(NetSock_AddressFromString(&address, ("127.0.0.1:" + std::to_string(r.port)).c_str(), 0));
    NetConn_UpdateSockets();
    netsocket_t *socket = NetConn_FindClientSocketForAddress(&address);
    Con_RconRedirectStart(socket, &address, false);
    Con_RconRedirectEnd();
    Con_RconRedirectStart(socket, &address, false);
    Con_Print("dropped\n");
    Con_RconRedirectAbort();
    // After the abort there is no redirect left to finish; a second datagram here would fail the
    // comparison.
    Con_RconRedirectEnd();
    EXPECT_EQ(r.Datagrams(), std::vector<std::string>{"\xff\xff\xff\xffn"});
}

class ConRing : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    void SetUp() override
    {
        Memory_Init();
        // Sixteen bytes of text and four line records, small enough for a few short lines to reach
        // both limits.
        ConRing_Init(&ring, 16, 4, zone_pool);
    }
    void TearDown() override { ConRing_Free(&ring); }

    void Add(const std::string &text, int mask = 8) { ConRing_AddLine(&ring, text.data(), text.size(), mask); }

    std::vector<std::string> Lines()
    {
        std::vector<std::string> lines;
        for (int i = 0; i < ring.lines_count; ++i)
            lines.emplace_back(ConRing_GetLine(&ring, i));
        return lines;
    }

    conring_t ring;
};

TEST_F(ConRing, AddLinePushesOutOldestAndKeepsTail)
{
    // Count one byte per line beyond its text. The first three lines fill bytes 0 to 14, so
    // "ddddd" needs six bytes, goes to 0 to 5 and overlaps both "aaaa" and "bbbb". The empty line
    // and "e" then fit in the gap before "cccc" at 10. "ff" would be a fifth record, so the oldest
    // goes. The 19-character line keeps 15 bytes, which with the extra one fill the whole ring.
    const struct {
        const char *add;
        std::vector<std::string> after;
    } steps[] = {
        {"aaaa", {"aaaa"}},
        {"bbbb", {"aaaa", "bbbb"}},
        {"cccc", {"aaaa", "bbbb", "cccc"}},
        {"ddddd", {"cccc", "ddddd"}},                    // wraps to the start, pushing out two
        {"", {"cccc", "ddddd", ""}},                     // in the gap before the oldest
        {"e", {"cccc", "ddddd", "", "e"}},
        {"ff", {"ddddd", "", "e", "ff"}},                // the record limit of 4
        {"0123456789abcdefXYZ", {"456789abcdefXYZ"}},    // its last 15 bytes, alone
        {"f", {"f"}},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.add);
        Add(s.add);
        EXPECT_EQ(Lines(), s.after);
    }
}

TEST_F(ConRing, FindPrevLineMatchesMasksBelowStart)
{
    for (int mask : {1, 8, 9, 4})
        Add("x", mask);
    const struct {
        int must, mustnot, start, found;
    } cases[] = {
        {1, 0, -1, 2}, {1, 8, -1, 0}, {8, 0, 2, 1}, {0, 0, -1, 3}, {2, 0, -1, -1}, {1, 0, 0, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.must << " " << c.mustnot << " " << c.start);
        EXPECT_EQ(ConRing_FindPrevLine(&ring, c.must, c.mustnot, c.start), c.found);
    }
}

TEST_F(ConRing, FixTimesFollowsAClockThatWentBack)
{
    cl.time = 100;
    Add("old");
    cl.time = 110;
    Add("new");
    cl.time = 5;
    Add("now");
    // At the third Add the clock has fallen from 110 to 5, so the older times shift by 105: 110
    // becomes 5 and 100 becomes -5. Their distance of ten seconds is kept, and the adding alone
    // makes the correction.
    const double expected[] = {-5, 5, 5};
    for (int i = 0; i < 3; ++i)
        EXPECT_DOUBLE_EQ(ring.lines[(ring.lines_first + i) % ring.maxlines].addtime, expected[i]);
}

// Whole lines from eight threads: none lost, none mixed, each thread's in order.
TEST_F(Console, EightThreadsLoseAndMixNoLine)
{
    // The ring must hold all 3200 lines, since one pushed out would look lost. The thread count
    // must stay below ten because id + 1 is printed as a one-digit colour code.
    constexpr int threads = 8, lines = 400;
    StartLog("threads.log");
    Cvar_SetQuick(&sys_colortranslation, "0");
    // Sized before the threads start and never resized, so the pointers handed to them stay valid
    // until they are joined.
    std::vector<int> ids(threads);
    std::vector<thread_t *> running;
    for (int t = 0; t < threads; ++t) {
        ids[t] = t;
        running.push_back(Thread_CreateThread(
            [](void *data) {
                const int id = *static_cast<int *>(data);
                for (int i = 0; i < lines; ++i)
                    Con_Printf("^%dthread %d line %d of the test\n", id + 1, id, i);
                return 0;
            },
            &ids[t]));
    }
    // The destinations may be read only once the threads have finished.
    for (thread_t *t : running)
        EXPECT_EQ(Thread_WaitThread(t, -1), 0);

    // Every line is whole, and each thread's lines come in order.
    auto check = [&](const std::vector<std::string> &got, bool coloured) {
        SCOPED_TRACE(coloured);
        // Holds the next line number expected from each thread. Lines of different threads may
        // interleave freely, but a gap, a repeat or a swap within one thread fails at once.
        std::vector<int> next(threads, 0);
        for (const std::string &line : got) {
            int id = -1, i = -1;
            std::sscanf(line.c_str() + line.find("thread"), "thread %d line %d", &id, &i);
            // A failed assertion leaves only this lambda, so the other destinations are still
            // checked.
            ASSERT_TRUE(id >= 0 && id < threads && i == next[id]) << testing::PrintToString(line);
            const std::string text = "thread " + std::to_string(id) + " line " + std::to_string(i) + " of the test";
            ASSERT_EQ(line, coloured ? "^7^" + std::to_string(id + 1) + text : text);
            ++next[id];
        }
        // Catches lines missing from a thread's end, which leave no gap for the loop to notice.
        EXPECT_EQ(next, std::vector<int>(threads, lines));
    };
    // Keeps only the threads' lines, dropping the log banner and the start-up messages.
    auto split = [](const std::string &text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (line.find("thread") != std::string::npos)
                out.push_back(line);
        return out;
    };
    std::vector<std::string> ring;
    for (const ringline_t &l : Ring())
        if (l.text.find("thread") != std::string::npos)
            ring.push_back(l.text);
    check(ring, true);
    check(split(Log("threads.log")), true);
    check(split(Terminal()), false);
}

} // namespace
