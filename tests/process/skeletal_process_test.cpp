// skeletal_process_test.cpp - the real tolva binary reports the skinning path
// it chose at start-up, and offers the SSE switch only with that path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/process_fixture.h"

namespace {

using SkeletalProcess = TolvaProcess;

// Runs the dedicated server with and without -nosse and checks that the start-up message and the
// cvar listing agree on the skinning path. Both texts must appear, so a switch still registered on
// the generic path fails on the count of 0.
TEST_F(SkeletalProcess, StartUpNamesThePathAndOnlyTheSSEPathHasItsVariable)
{
    // The first case needs a machine where SSE is detected; elsewhere the binary reports the
    // generic path.
    const struct {
        std::vector<std::string> args;
        const char *message;
        const char *listing;
    } cases[] = {
        {{"+cvarlist", "r_skeletal_use_sse", "+quit"}, "Skeletal animation uses SSE code path\n",
         "r_skeletal_use_sse is \"1\" [\"1\"] use SSE for skeletal model animation\n"
         "1 cvar beginning with \"r_skeletal_use_sse\"\n"},
        {{"-nosse", "+cvarlist", "r_skeletal_use_sse", "+quit"},
         "Skeletal animation uses generic code path (SSE disabled or not detected)\n",
         "0 cvar beginning with \"r_skeletal_use_sse\"\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        const process_result_t r = RunDedicated(c.args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.listing), std::string::npos) << r.out;
    }
}

} // namespace
