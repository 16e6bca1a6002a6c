// z1bsp_process_test.cpp - the real tolva binary loads a Z1 map with two
// sub-models as a dedicated server and lists it with its sub-model count.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/process_fixture.h"
#include "fixtures/z1map_fixture.h"

namespace {

class Z1BSPProcess : public TolvaProcess {};

TEST_F(Z1BSPProcess, PrecacheLoadsTheMapAndTheListShowsItsSubmodels)
{
    for (z1map_format_t format : {Z1MAP_V29, Z1MAP_2PSB}) {
        SCOPED_TRACE(format);
        Z1Map_WriteTree(dir.path(), "base", "room", Z1Map_Make(Z1Map_DoorRoom(), format));
        const process_result_t r =
            RunDedicated({"+modelprecache", "maps/room.bsp", "+modelprecache", "*1", "+modellist", "+quit"});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::size_t list = r.out.find("Loaded models:\n");
        const std::size_t line = r.out.find("K maps/room.bsp (3 submodels)\n", list);
        EXPECT_NE(list, std::string::npos) << r.out;
        EXPECT_NE(line, std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("unknown/unsupported type"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("*1"), std::string::npos) << r.out;   // sub-models are not listed
    }
}

} // namespace
