// world_process_test.cpp - the real tolva binary answers sv_areastats with the
// server world's statistics.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/process_fixture.h"

namespace {

using WorldProcess = TolvaProcess;

TEST_F(WorldProcess, AreaStatsPrintsTheServerWorldsLine)
{
    const process_result_t result = RunDedicated({"+sv_areastats", "+quit"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("server areagrid check stats: 0 calls 0 nodes ("), std::string::npos) << result.out;
}

} // namespace
