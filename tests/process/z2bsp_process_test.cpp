// z2bsp_process_test.cpp - the real tolva binary loads the Z2 room (version 38)
// as a dedicated server and lists it with its sub-model count.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "fixtures/process_fixture.h"
#include "fixtures/z2map_fixture.h"

namespace {

class Z2BSPProcess : public TolvaProcess {};

TEST_F(Z2BSPProcess, PrecacheLoadsTheMapAndTheListShowsItsSubmodels)
{
    Z2Map_WriteTree(dir.path(), "base", "z2room", Z2Map_Write(Z2Map_Room()));
    const process_result_t r = RunDedicated({"+modelprecache", "maps/z2room.bsp", "+modellist", "+quit"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Its line of the list: the kilobytes it holds (at least 1), the name and the sub-model count.
    const std::string line = "K maps/z2room.bsp (2 submodels)\n";
    const std::size_t entry = r.out.find(line);
    ASSERT_NE(r.out.find("Loaded models:\n"), std::string::npos) << r.out;
    ASSERT_NE(entry, std::string::npos) << r.out;
    const std::size_t start = r.out.rfind('\n', entry) + 1;
    EXPECT_GE(std::atoi(r.out.substr(start, entry - start).c_str()), 1) << r.out;
    EXPECT_EQ(r.out.find("Mod_JBSP_Load"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("unknown/unsupported type"), std::string::npos) << r.out;
}

} // namespace
