// collision_process_test.cpp - the real tolva binary lists the collision
// variables, in name order, with their defaults.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/process_fixture.h"

namespace {

using CollisionProcess = TolvaProcess;

// Adding, renaming or rewording a variable with the collision_ prefix breaks this test until the
// block below matches again; a tenth one must also change the closing count.
TEST_F(CollisionProcess, CvarlistShowsTheNineVariables)
{
    // The trailing +quit comes after the listing so that the process ends by itself once the list
    // is printed.
    const process_result_t result = RunDedicated({"+cvarlist", "collision_*", "+quit"});
    // Stops here on a failed run, so the report shows that run's output and errors, not a missing
    // list.
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    // Each line holds the current value in quotes, then the default in brackets; the two agree
    // because this run sets none of the variables.
    const std::string expected =
        "collision_bih_fullrecursion is \"0\" [\"0\"] debugging option to disable the bih recursion optimizations "
        "by iterating the entire tree\n"
        "collision_cache is \"1\" [\"1\"] store results of collision traces for next frame to reuse if possible "
        "(optimization)\n"
        "collision_debug_tracelineasbox is \"0\" [\"0\"] workaround for any bugs in Collision_TraceLineBrushFloat by "
        "using Collision_TraceBrushBrushFloat\n"
        "collision_extendmovelength is \"16\" [\"16\"] internal bias on trace length to ensure detection of "
        "collisions within the collision_impactnudge distance so that short moves do not degrade across frames "
        "(this does not alter the final trace length)\n"
        "collision_extendtraceboxlength is \"1\" [\"1\"] internal bias for tracebox() zh builtin to account for "
        "collision_impactnudge (this does not alter the final trace length)\n"
        "collision_extendtracelinelength is \"1\" [\"1\"] internal bias for traceline() zh builtin to account for "
        "collision_impactnudge (this does not alter the final trace length)\n"
        "collision_impactnudge is \"0.03125\" [\"0.03125\"] how much to back off from the impact\n"
        "collision_triangle_axialsides is \"1\" [\"1\"] generate axially-aligned edge planes on triangles - "
        "otherwise use perpendicular edge planes\n"
        "collision_triangle_bevelsides is \"0\" [\"0\"] generate sloped edge planes on triangles - if 0, see "
        "axialedgeplanes\n"
        "9 cvars matching \"collision_*\"\n";
    // One search for the whole block lets other start-up text surround it, yet fails on a
    // reordered, extra or missing line within it.
    EXPECT_NE(result.out.find(expected), std::string::npos) << result.out;
}

} // namespace
