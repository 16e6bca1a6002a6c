// model_process_test.cpp - the real tolva binary and its model commands: a
// file of no known format, the built-in "null" model and the listing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/process_fixture.h"

namespace {

class ModelProcess : public TolvaProcess {
protected:
    void SetUp() override
    {
        TolvaProcess::SetUp();
        dir.Write("base/progs/odd.mdl", "ODD! no known format\n");
    }
};

TEST_F(ModelProcess, PrecacheReportsAnUnknownTypeAndTheListShowsBoth)
{
    // progs/missing.mdl is never written to the test directory, so the three precaches cover a
    // built-in model, a file of unknown type and an absent file.
    const process_result_t r = RunDedicated({"+modelprecache", "null", "+modelprecache", "progs/odd.mdl",
                                    "+modelprecache", "progs/missing.mdl", "+modellist", "+quit"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string unknown = "Mod_LoadModel: model \"progs/odd.mdl\" is of unknown/unsupported type\n";
    // One unbroken text, so it fixes the order of the precaches and leaves no room for a further
    // entry between them. The unknown and the absent model keep their entries at 0K.
    const std::string list = "Loaded models:\n   0K null\n   0K progs/odd.mdl\n   0K progs/missing.mdl\n";
    const std::size_t at = r.out.find(unknown);
    ASSERT_NE(at, std::string::npos) << r.out;
    // Searching from the end of the message proves that the listing came after it.
    EXPECT_NE(r.out.find(list, at + unknown.size()), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("not found"), std::string::npos) << r.out;   // a precache does not complain
}

TEST_F(ModelProcess, PrecacheWithoutOneFileNamePrintsItsUsage)
{
    // The first command has no argument because the next word begins a new command, and the second
    // has two. Either way the usage must appear.
    const process_result_t r = RunDedicated({"+modelprecache", "+modelprecache", "a.mdl", "b.mdl", "+modellist", "+quit"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string usage = "usage: modelprecache <filename>\n";
    const std::size_t first = r.out.find(usage);
    ASSERT_NE(first, std::string::npos) << r.out;
    // Starts behind the first hit, so one usage line cannot satisfy both checks.
    EXPECT_NE(r.out.find(usage, first + usage.size()), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Loaded models:\n"), std::string::npos) << r.out;
    // A list entry ends in its name and a newline, so this text would show that the two-argument
    // call had taken its first name.
    EXPECT_EQ(r.out.find("a.mdl\n"), std::string::npos) << r.out;
}

} // namespace
