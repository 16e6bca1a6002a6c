// The real tolva binary registers the rigid-body variables with their defaults.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/process_fixture.h"

namespace {

using PhysicsProcess = TolvaProcess;

TEST_F(PhysicsProcess, CvarlistShowsThe29VariablesWithTheirDefaults)
{
    const process_result_t result = RunDedicated({"+cvarlist", "physics_ode*", "+quit"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const struct {
        const char *name, *value;
    } cases[] = {
        {"physics_ode_quadtree_depth", "5"}, {"physics_ode_contact_maxpoints", "16"},
        {"physics_ode_world_damping_angular_threshold", "0.1"}, {"physics_ode_movelimit", "0.5"},
        {"physics_ode_autodisable_time", "0"}, {"physics_ode", "0"},
    };
    // The listing gives a variable's value and then its default in brackets, so the text sought
    // is, for instance, physics_ode_movelimit is "0.5" ["0.5"]. A value changed during startup
    // would differ from the bracketed one and fail here.
    for (const auto &c : cases)
        EXPECT_NE(result.out.find(std::string(c.name) + " is \"" + c.value + "\" [\"" + c.value + "\"]"),
                  std::string::npos)
            << c.name;
    // The table samples six variables; this total notices one that is added or dropped.
    EXPECT_NE(result.out.find("29 cvars matching \"physics_ode*\""), std::string::npos) << result.out;
}

} // namespace
