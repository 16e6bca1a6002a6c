// config_process_test.cpp - the real tolva binary and the files it keeps: the
// -condebug log of a program that ends during start-up, the names log_file
// takes, config.cfg and saveconfig on a full disk, and the scripts loadconfig runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/process_fixture.h"

namespace {

class ConfigProcess : public TolvaProcess {
protected:
    // Run with files limited to two blocks of the shell's ulimit (1 or 2 KB):
    // a disk that fills up. The shell ignores the signal a longer write raises,
    // so the write fails instead.
    process_result_t RunWithSmallDisk(const std::vector<std::string> &args) const
    {
        std::vector<std::string> shell = {"-c", "trap '' XFSZ; ulimit -f 2; exec \"$0\" \"$@\"", process_tolva};
        for (const std::string &a : Arguments(args))
            shell.push_back(a);
        return Process_Run("/bin/sh", shell, "", process_headless);
    }
    bool IsLink(const std::string &name) const
    {
        return std::filesystem::is_symlink(std::filesystem::path(dir.path()) / name);
    }
};

std::size_t Count(const std::string &text, const std::string &word)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        n++;
    return n;
}

TEST_F(ConfigProcess, CondebugLogKeepsTheStartupTextOfAProgramThatEndsEarly)
{
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        const char *logged;
    } cases[] = {
        {"quit during start-up", {"-dedicated", "-condebug", "+echo", "early-words", "+quit"}, process_headless, 0,
         "^7early-words \n"},
        {"fatal start-up error", {"-condebug", "+echo", "never-runs"},
         {"SDL_VIDEODRIVER=no-such-driver", "SDL_AUDIODRIVER=dummy"}, 1,
         "^7Tolva Error: Failed to init SDL video subsystem"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.path() + "/base/zconsole.log");
        const process_result_t r = Run(c.args, "", c.env);
        EXPECT_EQ(r.status, c.status) << r.out;
        const std::string log = dir.Read("base/zconsole.log");
        EXPECT_EQ(log.rfind("====== Log started (", 0), 0u) << log;
        EXPECT_NE(log.find("^7Tolva-Classic Linux "), std::string::npos) << log;
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_NE(log.find("====== Log stopped ("), std::string::npos) << log;
        EXPECT_EQ(log.find("never-runs"), std::string::npos) << log;
    }
}

TEST_F(ConfigProcess, LogFileTakesOnlyNamesEndingInLog)
{
    dir.Write("base/config.cfg", "seta keep \"old\"\n");
    const struct {
        const char *name;
        bool taken;
    } cases[] = {
        {"config.cfg", false},
        {"notes.txt", false},
        {"server.log.cfg", false},
        {"server.log", true},
        {"logs/today.log", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Typed after start-up, when lines go straight to the file, as a server's stuffed text would.
        const std::string name = c.name;
        const process_result_t r = Run({"-dedicated"}, "log_file " + name + "\necho marker-line\nlog_file\nquit\n");
        EXPECT_EQ(r.status, 0);
        const std::string refusal = "log_file: \"" + name + "\" refused, the name must end in \".log\"\n";
        EXPECT_EQ(r.out.find(refusal) != std::string::npos, !c.taken) << r.out;
        const std::string shown = "\"log_file\" is \"" + std::string(c.taken ? c.name : "") + "\" [\"\"]";
        EXPECT_NE(r.out.find(shown), std::string::npos) << r.out;
        EXPECT_EQ(dir.Read("base/" + name).find("marker-line") != std::string::npos, c.taken);
    }
    EXPECT_EQ(dir.Read("base/config.cfg"), "seta keep \"old\"\n");
}

TEST_F(ConfigProcess, AFullDiskKeepsTheOldConfigAndSaysSo)
{
    const std::string big(5000, 'x');      // past the small disk
    const struct {
        const char *name;
        const char *file;                  // the file that must keep its old text
        bool fulldevice;                   // its temporary file leads to /dev/full
        bool smalldisk;
        std::vector<std::string> args;
    } cases[] = {
        {"config.cfg on /dev/full", "config.cfg", true, false, {"+seta", "fresh", "1", "+defer", "1", "quit"}},
        {"config.cfg past the file size limit", "config.cfg", false, true,
         {"+seta", "fresh", big, "+defer", "1", "quit"}},
        {"saveconfig on /dev/full", "mine.cfg", true, false,
         {"+seta", "fresh", "1", "+defer", "0.5", "saveconfig mine.cfg", "+defer", "1", "quit"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = std::string("base/") + c.file;
        const std::string old = "seta keep \"old\"\n";
        dir.Write(file, old);
        std::filesystem::remove(dir.path() + "/" + file + ".tmp");
        if (c.fulldevice)
            std::filesystem::create_symlink("/dev/full", dir.path() + "/" + file + ".tmp");
        const process_result_t r = c.smalldisk ? RunWithSmallDisk(c.args) : Run(c.args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Couldn't write " + std::string(c.file) + ".\n"), std::string::npos) << r.out;
        EXPECT_EQ(dir.Read(file), old);
        EXPECT_FALSE(dir.Exists(file + ".tmp") || IsLink(file + ".tmp"));
    }

    // With room, the new file replaces the old one and no temporary file stays.
    const process_result_t r = Run({"+seta", "fresh", "1", "+defer", "1", "quit"});
    EXPECT_EQ(r.out.find("Couldn't write"), std::string::npos) << r.out;
    EXPECT_EQ(dir.Read("base/config.cfg"), "seta \"fresh\" \"1\"\nseta \"keep\" \"old\"\n");
    EXPECT_FALSE(dir.Exists("base/config.cfg.tmp"));
}

// The whole line of text around at (empty when at is npos).
std::string TraceLine(const std::string &text, std::size_t at)
{
    if (at == std::string::npos)
        return {};
    const std::size_t start = text.rfind('\n', at) + 1;   // npos + 1 is 0
    return text.substr(start, text.find('\n', at) - start);
}

// The system calls of a run, as strace writes them: the temporary file is opened,
// flushed to the disk, and only then renamed over the old one, so a power loss
// leaves the old file or the new one.
TEST_F(ConfigProcess, TheNewFileReachesTheDiskBeforeTheRename)
{
    const struct {
        const char *file;
        std::vector<std::string> args;
    } cases[] = {
        {"config.cfg", {"+seta", "fresh", "1", "+defer", "1", "quit"}},
        {"mine.cfg", {"+seta", "fresh", "1", "+defer", "0.5", "saveconfig mine.cfg", "+defer", "1", "quit"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string trace = dir.path() + "/trace";
        std::vector<std::string> args = {"-f", "-qq", "-e", "trace=openat,fsync,rename", "-o", trace, process_tolva};
        for (const std::string &a : Arguments(c.args))
            args.push_back(a);
        const process_result_t r = Process_Run("/usr/bin/strace", args, "", process_headless);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(dir.Read(std::string("base/") + c.file), "seta \"fresh\" \"1\"\n");
        const std::string calls = dir.Read("trace");
        const std::string temp = std::string("/") + c.file + ".tmp\"";
        const std::size_t at = calls.find(temp);
        const std::string opened = TraceLine(calls, at);
        ASSERT_NE(opened.find("openat("), std::string::npos) << calls;
        const std::string fd = opened.substr(opened.rfind(" = ") + 3);
        const std::size_t synced = calls.find("fsync(" + fd + ")", at);
        const std::size_t renamed = calls.find("rename(\"", at);
        ASSERT_NE(synced, std::string::npos) << calls;
        ASSERT_NE(renamed, std::string::npos) << calls;
        EXPECT_TRUE(TraceLine(calls, synced).ends_with(" = 0")) << calls;
        EXPECT_NE(TraceLine(calls, renamed).find(temp), std::string::npos) << calls;
        EXPECT_LT(synced, renamed) << calls;
    }
}

TEST_F(ConfigProcess, LoadconfigRunsTheStandardScriptsWhenTheStartupScriptDoesNot)
{
    dir.Write("base/default.cfg", "echo from-default\n");
    dir.Write("base/config.cfg", "seta saved_setting 42\n");
    const struct {
        const char *rc;                    // base/tolva.rc, or none
        std::size_t defaults;              // runs of default.cfg: at start-up and at loadconfig
    } cases[] = {
        {nullptr, 2},
        {"echo from-rc\n", 2},
        {"echo from-rc\nstuffcmds\n", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rc ? c.rc : "no tolva.rc");
        std::filesystem::remove(dir.path() + "/base/tolva.rc");
        if (c.rc)
            dir.Write("base/tolva.rc", c.rc);
        const process_result_t r = Run({"-dedicated", "+loadconfig", "+saved_setting", "+quit"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(Count(r.out, "from-rc"), c.rc ? 2u : 0u) << r.out;
        EXPECT_EQ(Count(r.out, "from-default"), c.defaults) << r.out;
        // The restore destroyed the saved variable; config.cfg made it again.
        EXPECT_EQ(r.out.find("\"saved_setting\" is \"42\"") != std::string::npos, c.defaults > 0) << r.out;
    }

    // A change of game directory queues loadconfig: the new game's config.cfg runs.
    std::filesystem::remove(dir.path() + "/base/tolva.rc");
    dir.Write("mod/config.cfg", "seta mod_setting 7\n");
    const process_result_t r = Run({"-dedicated", "+gamedir", "mod", "+mod_setting", "+quit"});
    EXPECT_NE(r.out.find("\"mod_setting\" is \"7\""), std::string::npos) << r.out;
}

} // namespace
