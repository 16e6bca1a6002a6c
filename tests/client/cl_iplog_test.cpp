// cl_iplog_test.cpp - the IP log: its file read once with every line ending
// and the lines it cannot parse, entries added and appended, the names it
// may append to, iplog_list, and files cut and mutated.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>

#include "client/cl_iplog.h"
#include "client/cl_main.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/host.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/tempgame_fixture.h"

namespace fsys = std::filesystem;

namespace {

class CLIPLog : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
    tempgame_t game{"cliplog"};
protected:
    void SetUp() override
    {
        Cvar_RegisterVariable(&developer);
        CL_Init();
    }

    static std::string Run(const std::string &line)
    {
        return Capture_Printed([&] { Cmd_ExecuteString(line.c_str(), CMD_SRC_CONSOLE, false); });
    }
    static fsys::path File(const std::string &name) { return fsys::path(fs_writedir) / name; }
    static void PutLog(const std::string &text, const std::string &name = "glimmerfen_iplog.txt")
    {
        fsys::create_directories(File(name).parent_path());
        std::ofstream(File(name), std::ios::binary) << text;
    }
    static std::string ReadLog(const std::string &name)
    {
        std::ifstream in(File(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // The entries iplog_list shows: its lines after the two of its header.
    static std::string Listed(const std::string &prefix = "")
    {
        const std::string text = Run("iplog_list " + prefix);
        const std::size_t body = text.find("address         name\n");
        return body == std::string::npos ? text : text.substr(body + 21);
    }
};

TEST_F(CLIPLog, LoadsEveryLineEndingAndReportsWhatItCannotParse)
{
    const std::string name(16383 - 9, 'n');   // what a line keeps: 16,383 characters
    PutLog("// players\n"
           "1.2.3.4 alice\n"
           "5.6.7.8  bob\r\n"
           "9.9.9.9\r"
           "10.0.0.1\tcarol\n"
           "\n"
           " dave\n"
           "11.0.0.1 " + name + "dropped\n"
           "12.0.0.1 eve");
    const std::string printed = Run("iplog_list 1");
    EXPECT_EQ(printed.substr(0, printed.find("Listing")),
              "glimmerfen_iplog.txt:4: could not parse address and name:\n9.9.9.9\n"
              "glimmerfen_iplog.txt:6: could not parse address and name:\n\n"
              "glimmerfen_iplog.txt:7: could not parse address and name:\n dave\n");
    EXPECT_EQ(Listed("1.") + Listed("5") + Listed("10") + Listed("12"),
              "1.2.3.4         alice\n5.6.7.8          bob\n10.0.0.1        carol\n12.0.0.1        eve\n");
    // The long name was cut where the line was: the same name is there, a longer one is not.
    Capture_Printed([&] {
        CL_IPLog_Add("11.0.0.1", name.c_str(), true, false);
        CL_IPLog_Add("11.0.0.1", (name + "n").c_str(), true, false);
    });
    const std::string longest = Listed("11");
    std::size_t entries = 0;
    for (std::size_t at = longest.find("11.0.0.1 "); at != std::string::npos; at = longest.find("11.0.0.1 ", at + 1))
        entries++;
    EXPECT_EQ(entries, 2u);
    // Read once: a changed file is not read again.
    PutLog("13.0.0.1 frank\n");
    EXPECT_EQ(Listed("13"), "");
}

TEST_F(CLIPLog, ListsByPrefixAndLongAddresses)
{
    PutLog("123.456.7.8 a\n123.45.6.7 b\n2001:db8::1234:5678 c\n");
    EXPECT_EQ(Run("iplog_list 123.456"), "Listing iplog addresses beginning with 123.456\n"
                                         "address         name\n"
                                         "123.456.7.8     a\n");
    EXPECT_EQ(Listed("2001"), "2001:db8::1234:5678 c\n");
    EXPECT_EQ(Run("iplog_list 1 2"), "usage: iplog_list 123.456.789.\n");
    EXPECT_EQ(Run("iplog_list").substr(0, 26), "Listing all iplog entries\n");
}

TEST_F(CLIPLog, AddsChecksExistingAndAppends)
{
    PutLog("1.1.1.1 ann\n");
    Capture_Printed([] {
        CL_IPLog_Add("1.1.1.1", "ann", true, true);    // already there
        CL_IPLog_Add("1.1.1.1", "anne", true, true);   // the same address under another name
        CL_IPLog_Add("2.2.2.2", "bo", false, true);
        CL_IPLog_Add("", "nobody", false, true);
        CL_IPLog_Add("3.3.3.3", "", false, true);
    });
    EXPECT_EQ(Listed(), "1.1.1.1         ann\n1.1.1.1         anne\n2.2.2.2         bo\n");
    EXPECT_EQ(ReadLog("glimmerfen_iplog.txt"), "1.1.1.1 ann\n1.1.1.1 anne\n2.2.2.2 bo\n");
}

TEST_F(CLIPLog, GrowsPastItsFirstThousandEntries)
{
    Capture_Printed([] {
        for (int i = 0; i < 1100; i++)
            CL_IPLog_Add(("10.0." + std::to_string(i)).c_str(), ("p" + std::to_string(i)).c_str(), false, false);
    });
    const std::string listed = Listed("10.0.");
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 1100);
    EXPECT_NE(listed.find("10.0.1099       p1099\n"), std::string::npos);
    EXPECT_EQ(listed.substr(0, 22), "10.0.0          p0\n10.");
}

// A server can stuff the log's name: only a text or log file is appended to.
TEST_F(CLIPLog, AppendsOnlyToTextAndLogFiles)
{
    const struct {
        const char *name;
        bool appended;
    } cases[] = {
        {"glimmerfen_iplog.txt", true}, {"ip.log", true},        {"autoexec.cfg", false},
        {"ip.txt.cfg", false},          {"x.pk3", false},        {"quake.rc", false},
        {"iplog", false},               {"logs/ip.log", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CL_IPLog_Shutdown();
        Cvar_Set("cl_iplog_name", c.name);
        const std::string printed = Capture_Printed([] {
            CL_IPLog_Add("4.4.4.4", "mallory", false, true);
            CL_IPLog_Add("5.5.5.5", "trent", false, true);
        });
        EXPECT_EQ(printed, c.appended ? ""
                                      : "CL_IPLog_Add: not appending to " + std::string(c.name) +
                                            ": the name of the IP log must end in \".txt\" or \".log\"\n");
        EXPECT_EQ(fsys::exists(File(c.name)), c.appended);
        if (c.appended) {
            EXPECT_EQ(ReadLog(c.name), "4.4.4.4 mallory\n5.5.5.5 trent\n");
        }
        // Kept in memory all the same.
        EXPECT_EQ(Listed("5."), "5.5.5.5         trent\n");
    }
}

// Every prefix of a log file and mutations of it load without harm: no
// more entries than lines, each an address and a name.
TEST_F(CLIPLog, CutAndMutatedFiles)
{
    const std::string good = "// c\n1.2.3.4 alice\r\n5.6.7.8  bob\r9.9.9.9\n\n10.0.0.1\tcarol\n 12.0.0.1 x";
    std::mt19937 rng(52);
    const auto check = [&](const std::string &file) {
        CL_IPLog_Shutdown();
        PutLog(file);
        const std::string listed = Listed();
        const auto lines = std::count(listed.begin(), listed.end(), '\n');
        EXPECT_LE(lines, std::count_if(file.begin(), file.end(), [](char c) { return c == '\n' || c == '\r'; }) + 1);
        std::istringstream entries(listed);
        for (std::string line; std::getline(entries, line);)
            EXPECT_NE(line.find(' ', 1), std::string::npos) << line;
    };
    for (std::size_t cut = 0; cut <= good.size(); cut++)
        check(good.substr(0, cut));
    for (int round = 0; round < 300; round++) {
        std::string bad = good;
        for (int k = 1 + int(rng() % 4); k > 0; k--)
            bad[rng() % bad.size()] = char(rng());
        check(bad);
    }
}

} // namespace
