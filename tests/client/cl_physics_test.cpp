// The server clock steps the client world's rigid bodies: a program and a
// floor on the client's world (the physics fixture's, moved from the
// server's), a dropped box, and svc_time messages at sign-on 4.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "client/client.h"
#include "fixtures/console_capture.h"
#include "fixtures/svc_builder.h"
#include "server/server.h"
#include "world/physics_fixture.h"

namespace {

constexpr float SOLID_PHYSICS_BOX = 32;

class CLPhysics : public PhysicsFixture {
protected:
    std::optional<svc_clientscope_t> scope;    // made once the fixture's engine runs

    // The client primed, and the fixture's program simulated in its world.
    void StartClientWorld()
    {
        scope.emplace();
        for (cvar_t *v : {&sv_gravity, &slowmo})   // the movement variables' defaults
            Cvar_RegisterVariable(v);
        Capture_Printed([] { ASSERT_EQ(SVC_PrimeClient(PROTOCOL_VX7, 4), ""); });
        World_Physics_End(&sv.world);
        const float mins[3] = {-4096, -4096, -4096}, maxs[3] = {4096, 4096, 4096};
        World_SetSize(&cl.world, "client", mins, maxs, prog);
        World_Physics_Start(&cl.world);
    }
    void TearDown() override
    {
        World_Physics_End(&cl.world);
        World_UnlinkAll(&cl.world);
        scope.reset();
        PhysicsFixture::TearDown();
    }

    static std::string Time(float t)
    {
        svc_builder_t b(PROTOCOL_VX7);
        b.Time(t);
        return SVC_ParseInClient(b.Bytes());
    }
};

TEST_F(CLPhysics, ABoxFallsBetweenServerTimesOnly)
{
    StartClientWorld();
    prvm_edict_t *box = Spawn(MOVETYPE_PHYSICS, SOLID_PHYSICS_BOX, 0, 0, 0, 500);
    ASSERT_EQ(Time(1.0f), "");
    const float fallen = Vec(box, PRVM_FIELD_origin)[2];
    EXPECT_LT(fallen, 500);
    ASSERT_EQ(Time(1.0f), "");             // the same time again: no step
    EXPECT_EQ(Vec(box, PRVM_FIELD_origin)[2], fallen);
    ASSERT_EQ(Time(1.05f), "");
    EXPECT_LT(Vec(box, PRVM_FIELD_origin)[2], fallen);
    EXPECT_EQ(Phys(box)->origin[2], Vec(box, PRVM_FIELD_origin)[2]);
}

} // namespace
