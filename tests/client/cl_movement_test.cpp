// Movement prediction against the server's own player physics: one start,
// one script of moves, run through the server's move and walk code and
// through the client's prediction step on the same generated map, with the
// client's movement variables taken from the server's movement stats.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "client/cl_input.h"
#include "client/cl_movement.h"
#include "client/client.h"
#include "core/com_game.h"
#include "core/cvar.h"
#include "core/host.h"
#include "fixtures/client_slots.h"
#include "fixtures/loopback_udp.h"
#include "fixtures/server_fixture.h"
#include "fixtures/svc_builder.h"
#include "fixtures/z1map_fixture.h"
#include "models/model_brush.h"
#include "server/server.h"
#include "server/sv_clientdata.h"
#include "server/sv_phys.h"
#include "vm/prvm_edict.h"

namespace {

constexpr float PLAYER_MINS[3] = {-16, -16, -24};
constexpr float PLAYER_MAXS[3] = {16, 16, 32};
constexpr int MOVE_MSEC = 14;              // a move of a 72 packets/s client

prvm_prog_t *Prog()
{
    return &prvm_prog_list[PRVM_SERVERPROG];
}

struct scripted_input_t {
    int moves;                             // how many moves of this input
    float pitch, yaw;
    float forward, side, up;
    bool jump;
};

struct prediction_case_t {
    const char *name;
    float origin[3];
    std::vector<scripted_input_t> script;
    float end[3];                          // the client's end origin, within a unit
    int parts_at = -1;                     // the move where the two physics part; -1 never
};

class CLMovementPrediction : public testing::Test {
protected:
    serverfixture_t server{{"room"}, {.jumps = true}};   // the game's player jumps, as the prediction does
    loopback_udp_t peer{true};
    server_client_t *const saved_client = current_client;
    const double saved_frametime = sv.frametime;
    svc_clientscope_t scope;

    ~CLMovementPrediction() override
    {
        current_client = saved_client;
        sv.frametime = saved_frametime;
    }

    void SetUp() override
    {
        const std::string out = server.Level(Z1Map_PhysicsRoom(), "phys");
        ASSERT_TRUE(sv.active) << out;
        ClientSlots_Connect(0, peer);
        current_client = svs.clients;
        CL_InitInput();                    // the prediction's variables; the engine guard resets them
        cls.protocol = PROTOCOL_VX7;
        cl.worldmodel = sv.worldmodel;
        std::copy_n(PLAYER_MINS, 3, cl.player_stand_mins);
        std::copy_n(PLAYER_MAXS, 3, cl.player_stand_maxs);
        std::copy_n(PLAYER_MINS, 3, cl.player_crouch_mins);
        std::copy_n(PLAYER_MAXS, 3, cl.player_crouch_maxs);
    }

    prvm_edict_t *Player() { return svs.clients[0].edict; }
    float *V(prvm_knownfield_t field) { return &PRVM_EdictField(Prog(), Player(), field)->f; }

    // The client's movement variables from the stats the server sends.
    void TakeServerMoveStats()
    {
        unsigned char bytes[1024];
        msgbuffer_t msg = {.data = bytes, .maxsize = sizeof(bytes)};
        int stats[SV_MAXSTATS] = {};
        SV_WriteClientdataToMessage(current_client, Player(), &msg, stats);
        std::copy_n(stats, MAX_CL_STATS, cl.stats);
        CL_SetupMoveVars();
    }

    // The server's player where the client's state stands, on the ground
    // and in the water as the client finds it.
    void PlaceServerPlayer(const movement_state_t &s)
    {
        std::copy_n(s.origin, 3, V(PRVM_FIELD_origin));
        std::copy_n(PLAYER_MINS, 3, V(PRVM_FIELD_mins));
        std::copy_n(PLAYER_MAXS, 3, V(PRVM_FIELD_maxs));
        std::fill_n(V(PRVM_FIELD_velocity), 3, 0.0f);
        *V(PRVM_FIELD_flags) = s.onground ? float(FL_ONGROUND) : 0;
        *V(PRVM_FIELD_waterlevel) = float(s.waterlevel);
        *V(PRVM_FIELD_watertype) = s.waterlevel ? float(CONTENTS_WATER) : float(CONTENTS_EMPTY);
        *V(PRVM_FIELD_movetype) = float(MOVETYPE_WALK);
        V(PRVM_FIELD_view_ofs)[2] = 22;   // where the prediction tests for head-deep water
    }

    static move_command_t Move(const scripted_input_t &in)
    {
        move_command_t m;
        m.viewangles[0] = in.pitch;
        m.viewangles[1] = in.yaw;
        m.forwardmove = in.forward;
        m.sidemove = in.side;
        m.upmove = in.up;
        m.buttons = in.jump ? 2 : 0;
        m.jump = in.jump;
        m.msec = MOVE_MSEC;
        m.frametime = MOVE_MSEC * 0.001;
        return m;
    }

    void RunServerMove(const move_command_t &m)
    {
        current_client->current_move = m;
        current_client->current_move.receivetime = sv.time;
        sv.frametime = m.frametime;
        SV_Physics_ClientEntity_NoThink();
    }

    // Runs the script both ways, comparing the origins after every move:
    // they stay within half a unit until the case's parting move, if any.
    void Compare(const prediction_case_t &c)
    {
        SCOPED_TRACE(c.name);
        movement_state_t s;
        std::copy_n(c.origin, 3, s.origin);
        s.crouched = 1;
        CL_UpdateMoveStatus(&s);
        PlaceServerPlayer(s);
        int step = 0, parted = -1;
        for (const scripted_input_t &in : c.script)
            for (int i = 0; i < in.moves; i++, step++) {
                const move_command_t m = Move(in);
                RunServerMove(m);
                const int canjump = s.cmd.canjump;
                s.cmd = m;
                s.cmd.canjump = canjump;
                CL_PredictPlayerMoveStep(&s);
                const float *server_origin = V(PRVM_FIELD_origin);
                for (int k = 0; k < 3; k++)
                    if (parted < 0 && std::fabs(server_origin[k] - s.origin[k]) > 0.5f)
                        parted = step;
            }
        EXPECT_EQ(parted, c.parts_at);
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(s.origin[k], c.end[k], 1) << "axis " << k;
    }
};

TEST_F(CLMovementPrediction, AgreesWithTheServersPlayerPhysics)
{
    TakeServerMoveStats();
    const float floor = 24.03125f;
    const prediction_case_t cases[] = {
        {"walk", {128, 512, floor}, {{10, 0, 0, 0, 0, 0, false}, {60, 0, 0, 200, 0, 0, false}},
         {285.3f, 512, floor}},
        {"run and stop", {128, 512, floor}, {{60, 0, 45, 400, 0, 0, false}, {40, 0, 45, 0, 0, 0, false}},
         {351.6f, 735.6f, floor}},
        {"strafe", {512, 256, floor}, {{60, 0, 90, 0, 320, 0, false}}, {764.5f, 256, floor}},
        {"into a wall at 30 degrees", {80, 300, floor}, {{80, 0, 150, 320, 0, 0, false}}, {16.03f, 614.5f, floor}},
        {"over steps of 16", {200, 56, floor}, {{80, 0, 0, 320, 0, 0, false}}, {496, 56, floor}},
        // A step of exactly the step height: the server's raised move keeps
        // the frame's gravity, sinks below the step's top before reaching it
        // and stops at its face (move 12), climbing a move later from rest;
        // the prediction's raised move is level and climbs at once.
        {"up a step of 18", {200, 184, floor}, {{80, 0, 0, 320, 0, 0, false}}, {542.1f, 184, floor}, 12},
        {"stopped by a step of 24", {200, 312, floor}, {{80, 0, 0, 320, 0, 0, false}}, {239.97f, 312, floor}},
        {"off the ledge", {600, 64, 64 + floor}, {{80, 0, 0, 200, 0, 0, false}}, {813.3f, 64, 64 + floor}},
        {"up the ramp", {850, 56, floor}, {{80, 0, 0, 320, 0, 0, false}}, {1008, 56, 129.66f}},
        // The server's game program jumps after the move ran on the ground,
        // so that move still gets ground acceleration (44.8 units/s); the
        // prediction jumps first and accelerates in the air (30). Their
        // heights agree throughout; the forward speeds part from move 7.
        {"jump", {128, 512, floor}, {{5, 0, 0, 0, 0, 0, false}, {60, 0, 0, 320, 0, 0, true}}, {192.1f, 512, 24.82f}, 7},
        {"swim up and out", {160, 860, 40}, {{60, -30, 90, 200, 0, 0, false}}, {160, 955.8f, 94.36f}},
        {"sink", {160, 860, 60}, {{60, 0, 0, 0, 0, 0, false}}, {160, 860, 26.82f}},
    };
    for (const prediction_case_t &c : cases)
        Compare(c);
}

// A pool whose far side is a ledge 16 units above the water: swimming at it
// with jump held, the player jumps out onto it.
z1map_t PoolRoom()
{
    z1map_t map;
    z1map_room_t room = {};
    const float maxs[3] = {512, 512, 256};
    std::copy(maxs, maxs + 3, room.maxs);
    room.solids = {{{256, 0, 0}, {512, 512, 64}}};   // the ledge
    room.liquids = {{{{0, 0, 0}, {256, 512, 48}}, Z1MAP_CONTENTS_WATER}};
    map.rooms.push_back(std::move(room));
    return map;
}

TEST_F(CLMovementPrediction, JumpsOutOfWaterOntoALedgeAsTheServerDoes)
{
    const std::string out = server.Level(PoolRoom(), "pool");
    ASSERT_TRUE(sv.active) << out;
    ClientSlots_Connect(0, peer);
    current_client = svs.clients;
    cl.worldmodel = sv.worldmodel;
    TakeServerMoveStats();
    // Swimming up with jump held, the server's water acceleration measures
    // the whole speed, the rising included, against the wish speed, the
    // prediction only the speed along the wish: the server gains less speed
    // forward, they part from move 19 and reach the wall at different heights
    // of their bobbing. Both jump out onto the ledge and walk on it.
    Compare({"water jump", {200, 256, 36}, {{140, 0, 0, 200, 0, 0, true}}, {423.93f, 256, 88.03f}, 19});
    EXPECT_NEAR(V(PRVM_FIELD_origin)[2], 88.03f, 0.01f) << "the server's player stands on the ledge";
    EXPECT_GT(V(PRVM_FIELD_origin)[0], 256 + 16);
}

// Without movement stats the client's variables stand in, the tick rate
// following cl_netfps; with them every variable is the server's.
TEST_F(CLMovementPrediction, MoveVarsComeFromStatsOrTheClientsVariables)
{
    CL_SetupMoveVars();
    EXPECT_FLOAT_EQ(cl.movevars_ticrate, 1.0f / 72);
    EXPECT_EQ(cl.movevars_waterfriction, cl_movement_friction.value);
    EXPECT_EQ(cl.movevars_maxspeed, 320);
    EXPECT_EQ(cl.movevars_entgravity, 1);
    EXPECT_EQ(cl.moveflags, 0);
    const int saved_edition = game_edition;
    game_edition = GAME_PREDECESSOR;       // its flags are valid only when the server says so
    CL_SetupMoveVars();
    game_edition = saved_edition;
    EXPECT_EQ(cl.moveflags, MOVEFLAG_KJWORLDACCEL);
    Cvar_SetQuick(&sv_maxspeed, "250");
    Cvar_SetQuick(&sv_aircontrol_power, "0");
    TakeServerMoveStats();
    EXPECT_EQ(cl.movevars_maxspeed, 250);
    EXPECT_FLOAT_EQ(cl.movevars_ticrate, sys_ticrate.value);
    EXPECT_EQ(cl.movevars_aircontrol_power, 2);
}

// Bunny acceleration below the top speed, with the top speed equal to the
// air speed: the term that would divide by zero adds nothing, so the player
// turns toward the wish speed as with no top speed at all.
TEST_F(CLMovementPrediction, BunnyTopSpeedEqualToAirSpeedKeepsVelocityFinite)
{
    TakeServerMoveStats();
    cl.movevars_bunny_turnaccel = 1;
    cl.movevars_bunny_accel = 1;
    cl.movevars_bunny_topspeed = cl.movevars_maxairspeed = 30;
    movement_state_t s;
    const float origin[3] = {512, 512, 200};
    std::copy_n(origin, 3, s.origin);
    s.velocity[0] = 25;
    s.cmd = Move({1, 0, 0, 20, 0, 0, false});
    CL_PredictPlayerMoveStep(&s);
    ASSERT_TRUE(std::isfinite(s.velocity[0]) && std::isfinite(s.origin[0]));
    EXPECT_NEAR(s.velocity[0], 25 + 30 * 0.014f, 1e-3);
}

// The replay runs the history moves newer than the server's last executed
// one, oldest first, from the player's network origin; it recomputes only
// when asked, and a server that acknowledges no moves gets no prediction.
TEST_F(CLMovementPrediction, ReplayRunsTheUnansweredMovesOnce)
{
    TakeServerMoveStats();
    std::vector<cl_entity_t> entities(2);
    const float origin[3] = {128, 512, 24.03125f};
    std::copy_n(origin, 3, entities[1].state_current.origin);
    cl.entities = entities.data();
    cl.num_entities = 2;
    cl.playerentity = 1;
    cl.stats[0] = 100;
    cls.signon = SIGNONS;
    Cvar_SetValueQuick(&cl_movement, 1);
    for (unsigned i = 0; i < 3; i++) {
        cl.movecmd[i] = Move({1, 0, 0, 320, 0, 0, false});
        cl.movecmd[i].sequence = 12 - i;
    }
    movement_state_t expected;
    std::copy_n(origin, 3, expected.origin);
    expected.crouched = 1;
    for (int i = 0; i < 2; i++) {
        expected.cmd = Move({1, 0, 0, 320, 0, 0, false});
        CL_PredictPlayerMoveStep(&expected);
    }
    const struct {
        const char *name;
        int server_move_sequence;
        int replay;
        bool predicted;
        float x;
    } steps[] = {
        {"two moves unanswered", 10, 1, true, expected.origin[0]},
        {"no replay asked: kept", 11, 0, true, expected.origin[0]},
        {"one move unanswered", 11, 1, true, 0},
        {"no acknowledgements", 0, 1, false, origin[0]},
    };
    float one_move_x = 0;
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        cls.server_move_sequence = step.server_move_sequence;
        cl.movement_replay = step.replay;
        CL_ReplayPredictedMoves();
        EXPECT_EQ(cl.movement_predicted != 0, step.predicted);
        if (step.x != 0)
            EXPECT_FLOAT_EQ(cl.movement_origin[0], step.x);
        else
            one_move_x = cl.movement_origin[0];
        EXPECT_EQ(cl.movement_replay, 0);
    }
    EXPECT_GT(one_move_x, origin[0]);
    EXPECT_LT(one_move_x, expected.origin[0]);
    Cvar_SetValueQuick(&cl_movement, 0);
    cl.entities = nullptr;
}

// Movement stats a hostile server sends: every stat 220..255 set to a
// non-finite, zero or huge value at random, then the moves replayed. Run
// under the sanitizers, nothing may crash or read out of range.
TEST_F(CLMovementPrediction, HostileMovementStatsNeverBreakTheReplay)
{
    std::vector<cl_entity_t> entities(2);
    entities[1].state_current.origin[0] = entities[1].state_current.origin[1] = 512;
    entities[1].state_current.origin[2] = 24.03125f;
    cl.entities = entities.data();
    cl.num_entities = 2;
    cl.playerentity = 1;
    cls.signon = SIGNONS;
    cls.server_move_sequence = 1;
    Cvar_SetValueQuick(&cl_movement, 1);
    const float hostile[] = {std::nanf(""), INFINITY, -INFINITY, 0, 1e30f, -1e30f};
    std::mt19937 random(51);
    for (int round = 0; round < 200; round++) {
        for (int stat = 220; stat < MAX_CL_STATS; stat++)
            cl.stats[stat] = std::bit_cast<int>(hostile[random() % std::size(hostile)]);
        cl.stats[0] = 100;
        cl.stats[240] = std::bit_cast<int>(1.0f / 72);
        CL_SetupMoveVars();
        for (unsigned i = 0; i < 32; i++) {
            cl.movecmd[i] = Move({1, float(random() % 90), float(random() % 360), 320, float(random() % 3) * 100,
                                  0, random() % 2 == 0});
            cl.movecmd[i].crouch = random() % 2;
            cl.movecmd[i].sequence = 40 - i;
        }
        cl.movement_replay = 1;
        CL_ReplayPredictedMoves();
        ASSERT_TRUE(cl.movement_predicted);
    }
    Cvar_SetValueQuick(&cl_movement, 0);
    cl.entities = nullptr;
}

} // namespace
