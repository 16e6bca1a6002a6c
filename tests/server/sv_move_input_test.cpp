// The engine's own player movement from the move in force, in process on
// generated rooms: friction on the floor and at a ledge, ground, air and
// water acceleration, noclip and water jumps, the cases that move nothing,
// what the move copies into the entity, and the ideal pitch on stairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "core/cvar.h"
#include "core/host.h"
#include "fixtures/client_slots.h"
#include "fixtures/loopback_udp.h"
#include "fixtures/server_fixture.h"
#include "fixtures/z1map_fixture.h"
#include "server/server.h"
#include "server/sv_phys.h"
#include "server/sv_user.h"
#include "vm/prvm_edict.h"

namespace {

// Checks the server's player movement by setting up one connected client's entity, running the
// engine on a hand-made input command and reading the entity's fields back. The fixture starts a
// level on a generated room and points the engine's globals at client 0. Tests then write entity
// fields, fill the command through Move, adjust it if needed and call the engine directly, without
// running server frames. Start must come first, since the field helpers reach through the
// connected client's edict. Most tests are tables of rows run on a single level, so each row
// rewrites the fields that it depends on.
prvm_prog_t *Prog()
{
    return &prvm_prog_list[PRVM_SERVERPROG];
}

struct vec_t3 {
    float x = 0, y = 0, z = 0;
};

// Saves the two engine globals that Start overwrites and puts them back at the end, so that a
// later test in the same process does not inherit this one's client pointer or frame time.
class SVMoveInput : public testing::Test {
protected:
    // Declared first, so it is constructed before the peer and the saved values and destroyed
    // after them.
    serverfixture_t server;
    loopback_udp_t peer{true};
    server_client_t *const saved_client = current_client;
    const double saved_frametime = sv.frametime;

    ~SVMoveInput() override
    {
        current_client = saved_client;
        sv.frametime = saved_frametime;
    }

    // The ASSERT leaves only this function, not the calling test; a caller that must not go on has
    // to ask HasFatalFailure.
    void Start(const z1map_t &map, const std::string &name)
    {
        const std::string out = server.Level(map, name);
        ASSERT_TRUE(sv.active) << out;
        ClientSlots_Connect(0, peer);
        current_client = svs.clients;
        // The expected velocities below depend on this step of a tenth of a second: acceleration
        // and friction scale with it.
        sv.frametime = 0.1;
    }

    // Looked up at each call instead of being cached, so it stays right when a test starts another
    // level.
    prvm_edict_t *Player() { return svs.clients[0].edict; }
    float &F(prvm_knownfield_t field) { return PRVM_EdictField(Prog(), Player(), field)->f; }
    // A vector field is three floats in a row, so the address of the first serves as an array of
    // three.
    float *V(prvm_knownfield_t field) { return &F(field); }
    void Set(prvm_knownfield_t field, vec_t3 v)
    {
        float *p = V(field);
        p[0] = v.x;
        p[1] = v.y;
        p[2] = v.z;
    }

    // A received move with this input as the move in force.
    void Move(float forward, float side = 0, float up = 0)
    {
        move_command_t &m = svs.clients[0].current_move;
        // Resets the whole command, view angles and buttons included, so a test that wants those
        // must set them after calling Move.
        m = {};
        m.forwardmove = forward;
        m.sidemove = side;
        m.upmove = up;
        m.receivetime = sv.time;
    }
};

// A player box standing on z = floor (the box reaches 24 below the origin).
vec_t3 Standing(float x, float y, float floor)
{
    // The extra 1/32 keeps the box just clear of the surface instead of touching it: a floor at 64
    // gives an origin z of 88.03125.
    return {x, y, floor + 24.03125f};
}

TEST_F(SVMoveInput, VelocitiesFollowFrictionAndAcceleration)
{
    Start(Z1Map_PhysicsRoom(), "phys");
    // The ledge ends at x = 640, so the second spot is 40 units from the edge and the third only
    // 10, near enough for edge friction to count.
    const vec_t3 floor = Standing(128, 512, 0), ledge = Standing(600, 64, 64), brink = Standing(630, 64, 64);
    // Friction in one step takes 0.4 of the speed but at least 40: 400 loses 160, 50 loses 40, and
    // 30 is held at 0. Doubled at the brink, it takes 320 of 400. In the air, a rate of 0.5 on the
    // wish speed of 320 over 0.1 s adds 16, while on the capped 30 it adds 1.5. Swimming wishes
    // for 0.7 of the input: 200 becomes 140, and 5 * 140 * 0.1 gives 70; idle sinking at 60
    // becomes 42 the same way.
    const struct {
        const char *name;
        vec_t3 origin;
        bool onground;
        int movetype;
        float waterlevel;
        vec_t3 velocity;
        float forward, up;
        std::vector<std::pair<const char *, const char *>> cvars;   // changed for the case
        vec_t3 expected;
    } cases[] = {
        {"sliding at 30 stops", floor, true, MOVETYPE_WALK, 0, {30, 0, 0}, 0, 0, {}, {0, 0, 0}},
        {"sliding at 50 slows to 10", floor, true, MOVETYPE_WALK, 0, {50, 0, 0}, 0, 0, {}, {10, 0, 0}},
        {"sliding at 400 slows to 240", floor, true, MOVETYPE_WALK, 0, {400, 0, 0}, 0, 0, {},
         {240, 0, 0}},
        {"friction on the ledge", ledge, true, MOVETYPE_WALK, 0, {400, 0, 0}, 0, 0, {{"edgefriction", "2"}},
         {240, 0, 0}},
        {"edge friction at its brink", brink, true, MOVETYPE_WALK, 0, {400, 0, 0}, 0, 0, {{"edgefriction", "2"}},
         {80, 0, 0}},
        {"starting to run", floor, true, MOVETYPE_WALK, 0, {}, 320, 0, {}, {320, 0, 0}},
        {"wish speed held to sv_maxspeed", floor, true, MOVETYPE_WALK, 0, {}, 1000, 0, {},
         {320, 0, 0}},
        {"air: at most sv_maxairspeed", floor, false, MOVETYPE_WALK, 0, {}, 320, 0, {}, {30, 0, 0}},
        {"air: the rate scales the wish speed", floor, false, MOVETYPE_WALK, 0, {}, 320, 0,
         {{"sv_airaccelerate", "0.5"}}, {16, 0, 0}},
        {"air: the alternative scales the air speed", floor, false, MOVETYPE_WALK, 0, {}, 320, 0,
         {{"sv_airaccelerate", "0.5"}, {"sv_gameplayfix_z2airaccelerate", "1"}}, {1.5f, 0, 0}},
        {"walking ignores the up move", floor, false, MOVETYPE_WALK, 0, {}, 0, 200, {}, {0, 0, 0}},
        {"flying takes it", floor, false, MOVETYPE_FLY, 0, {}, 0, 200, {}, {0, 0, 30}},
        {"noclip takes the wish velocity", floor, false, MOVETYPE_NOCLIP, 3, {5, 5, 5}, 100, 50, {},
         {100, 0, 50}},
        {"sinking without input", floor, false, MOVETYPE_WALK, 2, {}, 0, 0, {}, {0, 0, -42}},
        {"water friction", floor, false, MOVETYPE_WALK, 2, {100, 0, 0}, 0, 0, {}, {60, 0, 0}},
        {"swimming forward", floor, false, MOVETYPE_WALK, 3, {}, 200, 0, {{"sv_wateraccelerate", "5"}},
         {70, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &[name, value] : c.cvars)
            Cvar_Set(name, value);
        Set(PRVM_FIELD_origin, c.origin);
        Set(PRVM_FIELD_velocity, c.velocity);
        // With zero angles here and in the command, forward is +x and up is +z, so the expected
        // vectors can be read straight from the inputs.
        Set(PRVM_FIELD_v_angle, {});
        Set(PRVM_FIELD_angles, {});
        F(PRVM_FIELD_flags) = c.onground ? float(FL_ONGROUND) : 0;
        F(PRVM_FIELD_movetype) = float(c.movetype);
        // Set by hand: the player stands outside the room's pool, and the movement code goes by
        // this field.
        F(PRVM_FIELD_waterlevel) = c.waterlevel;
        Move(c.forward, 0, c.up);
        SV_RunPlayerMove();
        const float *v = V(PRVM_FIELD_velocity);
        EXPECT_NEAR(v[0], c.expected.x, 0.01);
        EXPECT_NEAR(v[1], c.expected.y, 0.01);
        EXPECT_NEAR(v[2], c.expected.z, 0.01);
        // Goes back to the default strings, not to the values held before, so the next row starts
        // from defaults.
        for (const auto &[name, value] : c.cvars)
            Cvar_Set(name, Cvar_FindVar(name)->defstring);
    }
}

TEST_F(SVMoveInput, MovesThatMoveNothing)
{
    Start(Z1Map_PhysicsRoom(), "phys");
    // The rows stop at different points: without a movement type even the punch angle stays, while
    // the other two still let it decay, from 10 to 9 in one step of 0.1 s, before giving up on the
    // input.
    const struct { const char *name; int movetype; float health; float teleport; float forward; bool punch_decays; }
        cases[] = {
            {"no movement type", MOVETYPE_NONE, 100, 0, 320, false},
            {"dead", MOVETYPE_WALK, 0, 0, 320, true},
            {"backing into a teleporter", MOVETYPE_WALK, 100, 5, -320, true},
        };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Set(PRVM_FIELD_origin, Standing(128, 512, 0));
        Set(PRVM_FIELD_velocity, {});
        Set(PRVM_FIELD_punchangle, {10, 0, 0});
        F(PRVM_FIELD_flags) = float(FL_ONGROUND);
        F(PRVM_FIELD_movetype) = float(c.movetype);
        F(PRVM_FIELD_health) = c.health;
        // A time in the future marks a teleport still in effect; together with the negative
        // forward input it makes the third case.
        F(PRVM_FIELD_teleport_time) = c.teleport ? float(sv.time + c.teleport) : 0;
        Move(c.forward);
        svs.clients[0].current_move.viewangles[1] = 45;
        SV_RunPlayerMove();
        EXPECT_EQ(V(PRVM_FIELD_velocity)[0], 0);
        EXPECT_EQ(V(PRVM_FIELD_v_angle)[1], 45);     // the move is still copied
        EXPECT_FLOAT_EQ(V(PRVM_FIELD_punchangle)[0], c.punch_decays ? 9 : 10);
    }
    F(PRVM_FIELD_health) = 100;
    F(PRVM_FIELD_teleport_time) = 0;
}

TEST_F(SVMoveInput, WaterJumpsKeepTheirPushUntilTheyEnd)
{
    Start(Z1Map_PhysicsRoom(), "phys");
    // The teleport value is an offset from the current time, so 5 is a jump still running and -1
    // one that has run out.
    const struct { float teleport; float waterlevel; bool flag_after; } cases[] = {
        {5, 1, true},
        {-1, 1, false},                    // its time is over
        {5, 0, false},                     // out of the water
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.teleport << " " << c.waterlevel);
        F(PRVM_FIELD_flags) = float(FL_WATERJUMP);
        F(PRVM_FIELD_teleport_time) = float(sv.time + c.teleport);
        F(PRVM_FIELD_waterlevel) = c.waterlevel;
        Set(PRVM_FIELD_movedir, {50, 60, 70});
        Set(PRVM_FIELD_velocity, {0, 0, 200});
        Move(320);
        SV_RunPlayerMove();
        EXPECT_EQ((int(F(PRVM_FIELD_flags)) & FL_WATERJUMP) != 0, c.flag_after);
        // The flag and its time are cleared together, so a finished jump leaves neither behind.
        EXPECT_EQ(F(PRVM_FIELD_teleport_time) == 0, !c.flag_after);
        // The sideways push comes from movedir in all three rows, even those where the jump ends
        // in this very move, and the forward input of 320 adds nothing. The vertical speed stays
        // at 200 and does not take movedir's 70.
        EXPECT_FLOAT_EQ(V(PRVM_FIELD_velocity)[0], 50);
        EXPECT_FLOAT_EQ(V(PRVM_FIELD_velocity)[1], 60);
        EXPECT_FLOAT_EQ(V(PRVM_FIELD_velocity)[2], 200);
    }
}

TEST_F(SVMoveInput, AnglesFollowTheViewUnlessFixed)
{
    Start(Z1Map_PhysicsRoom(), "phys");
    for (float fixangle : {0.0f, 1.0f}) {
        SCOPED_TRACE(fixangle);
        Set(PRVM_FIELD_angles, {7, 8, 0});
        Set(PRVM_FIELD_punchangle, {});
        F(PRVM_FIELD_fixangle) = fixangle;
        F(PRVM_FIELD_flags) = 0;
        Move(0);
        svs.clients[0].current_move.viewangles[0] = 30;
        svs.clients[0].current_move.viewangles[1] = 90;
        SV_RunPlayerMove();
        // The body takes a third of the view's pitch with its sign turned, so 30 gives -10, but
        // the full yaw of 90. With fixangle set, both keep the 7 and 8 written above.
        EXPECT_FLOAT_EQ(V(PRVM_FIELD_angles)[0], fixangle ? 7 : -10);
        EXPECT_FLOAT_EQ(V(PRVM_FIELD_angles)[1], fixangle ? 8 : 90);
    }
    F(PRVM_FIELD_fixangle) = 0;
}

TEST_F(SVMoveInput, TheMoveReportsPingAndLosses)
{
    Start(Z1Map_PhysicsRoom(), "phys");
    server_client_t *c = svs.clients;
    // Marks every second packet as lost, which gives the loss of 0.5 below.
    for (int i = 0; i < NETGRAPH_PACKETS; i += 2)
        c->connection->incoming_netgraph[i].unreliablebytes = NETGRAPH_LOSTPACKET;
    // A quarter of the receipts count as missing, hence 0.25: the 64 set here are out of 256.
    for (int i = 0; i < 64; i++)
        c->move_receipts[i] = -1;
    c->ping = 0.05f;
    Move(0);
    // These two bits raise buttonchat and button9; cursor_active has its own bit, left clear here,
    // and must stay 0.
    c->current_move.buttons = 1u << 9 | 1u << 11;
    SV_CopyMoveToEntity();
    EXPECT_FLOAT_EQ(F(PRVM_FIELD_ping), 50);
    EXPECT_FLOAT_EQ(F(PRVM_FIELD_ping_packetloss), 0.5f);
    EXPECT_FLOAT_EQ(F(PRVM_FIELD_ping_movementloss), 0.25f);
    EXPECT_EQ(F(PRVM_FIELD_buttonchat), 1);
    EXPECT_EQ(F(PRVM_FIELD_button9), 1);
    EXPECT_EQ(F(PRVM_FIELD_cursor_active), 0);
    EXPECT_TRUE(c->current_move.applied);

    // A move never received copies nothing.
    c->current_move = {};
    // Would raise button0 if the command were copied, so the 0 below shows that it was skipped.
    c->current_move.buttons = 1;
    SV_CopyMoveToEntity();
    EXPECT_EQ(F(PRVM_FIELD_button0), 0);
    for (int i = 0; i < NETGRAPH_PACKETS; i++)
        c->connection->incoming_netgraph[i].unreliablebytes = 0;
}

// Stairs of the given rise per 12 units, from x = start on; the player stands
// at x = 64 facing them, its six samples at x = 100, 112, ... 160.
z1map_t Stairs(float start, float rise, int steps)
{
    z1map_t map;
    z1map_room_t room = {};
    const float maxs[3] = {512, 256, 256};
    std::copy(maxs, maxs + 3, room.maxs);
    // Each step reaches to the far wall and overlaps the ones before it, so the highest one at a
    // given x is the floor. From 94 with a rise of 8, x = 100 lies on step 0 at height 8, x = 112
    // on step 1 at 16, and x = 160 on step 5 at 48.
    for (int k = 0; k < steps; k++)
        room.solids.push_back({{start + 12 * float(k), 0, 0}, {512, 256, rise * float(k + 1)}});
    map.rooms.push_back(std::move(room));
    return map;
}

TEST_F(SVMoveInput, IdealPitchFollowsEvenStairsOnly)
{
    // Three outcomes: an even climb sets the pitch to -0.8 times the rise, so 8 gives -6.4; a
    // single step among the samples leaves the old 3 alone; a flat floor resets it to 0.
    const struct { const char *name; float start, rise; int steps; float before; float after; } cases[] = {
        {"five equal steps", 94, 8, 8, 3, -6.4f},
        {"one step, between the first two samples", 106, 8, 1, 3, 3},
        {"flat floor", 0, 0, 0, 3, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Start(Stairs(c.start, c.rise, c.steps), "stairs" + std::to_string(c.steps));
        // Without a running level there may be no connected client, and the lines below would
        // reach through its edict.
        if (HasFatalFailure())
            return;
        Set(PRVM_FIELD_origin, Standing(64, 128, 0));
        // Puts the eye at about 104, above the top of the highest staircase, 8 steps of 8 or 64.
        Set(PRVM_FIELD_view_ofs, {0, 0, 80});
        Set(PRVM_FIELD_angles, {});
        F(PRVM_FIELD_flags) = float(FL_ONGROUND);
        F(PRVM_FIELD_idealpitch) = c.before;
        SV_UpdateIdealPitch();
        EXPECT_NEAR(F(PRVM_FIELD_idealpitch), c.after, 1e-4);
        F(PRVM_FIELD_flags) = 0;           // in the air: left alone
        F(PRVM_FIELD_idealpitch) = 5;
        SV_UpdateIdealPitch();
        EXPECT_EQ(F(PRVM_FIELD_idealpitch), 5);
    }
}

} // namespace
