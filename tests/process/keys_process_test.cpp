// keys_process_test.cpp - the real tolva binary keeps its key bindings in
// config.cfg: bindings with quotes, backslashes and semicolons, on several
// bindmaps and keypad aliases, are written as bind lines and read back alike.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/process_fixture.h"

namespace {

// Checks a round trip through config.cfg with two client runs in one directory. The first executes
// binds.cfg, prints the bindings between two echoed markers and quits a second later, which writes
// the file; the second clears its bindings, executes that file and prints the list again. Between
// cuts out both listings, which must be equal.
class KeysProcess : public TolvaProcess {
protected:
    // The lines printed between the two markers.
    static std::string Between(const std::string &out, const std::string &begin, const std::string &end)
    {
        const std::size_t from = out.find(begin);
        const std::size_t to = out.find(end, from);
        // Two runs without markers would compare equal, but the KP_INS check on the first listing
        // rules that out.
        if (from == std::string::npos || to == std::string::npos)
            return "(markers missing)";
        return out.substr(from + begin.size(), to - from - begin.size());
    }
};

TEST_F(KeysProcess, BindingsSurviveConfigCfgAsTheyWereBound)
{
    dir.Write("base/binds.cfg", "bind w \"say \\\"hi\\\"; echo \\\\back\"\n"
                                "bind KP_0 \"echo keypad; echo two\"\n"
                                "in_bind 3 MOUSE1 \"+attack\"\n"
                                "in_bind 3 SEMICOLON \"echo \\\"a;b\\\"\"\n"
                                "bind F12 screenshot\n");
    const process_result_t first =
        Run({"+exec", "binds.cfg", "+echo", "list-begin", "+in_bindlist", "+echo", "list-end", "+defer", "1", "quit"});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const std::string config = dir.Read("base/config.cfg");
    // In file order, which differs from binding order. KP_0 comes back as KP_INS, and screenshot
    // gains quotes.
    const char *lines[] = {
        "bind w \"say \\\"hi\\\"; echo \\\\back\"\n",
        "bind F12 \"screenshot\"\n",
        "bind KP_INS \"echo keypad; echo two\"\n",
        "in_bind 3 SEMICOLON \"echo \\\"a;b\\\"\"\n",
        "in_bind 3 MOUSE1 \"+attack\"\n",
    };
    std::size_t at = 0;
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        const std::size_t found = config.find(line, at);
        EXPECT_NE(found, std::string::npos) << config;
        // A missing line leaves the position alone, so the later lines are still checked.
        at = found == std::string::npos ? at : found;
    }
    const std::string listed = Between(first.out, "list-begin", "list-end");
    EXPECT_NE(listed.find("KP_INS"), std::string::npos) << listed;

    // unbindall drops whatever start-up bound, so the listing shows what exec restores.
    const process_result_t second = Run({"+unbindall", "+exec", "config.cfg", "+echo", "list-begin", "+in_bindlist",
                                         "+echo", "list-end", "+quit"});
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_EQ(Between(second.out, "list-begin", "list-end"), listed);
}

} // namespace
