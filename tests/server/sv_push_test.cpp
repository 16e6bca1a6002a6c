// Pushers on the physics room: a door, a lift and a turning platform that
// carry, push, nudge, shrink or are blocked, the complete undo of a blocked
// move, and the pusher's own clock, with a program whose blocked, think and
// touch functions note their calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fixtures/console_capture.h"
#include "fixtures/svprobe_fixture.h"
#include "fixtures/z1map_fixture.h"
#include "models/model_shared.h"
#include "server/server.h"
#include "server/sv_main.h"
#include "server/sv_phys.h"
#include "server/sv_phys_push.h"
#include "server/sv_world.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"

namespace {

constexpr int BI_SETORIGIN = 2;

// Sub-models of the physics room; each is model index submodel + 1.
constexpr int PUSH_DOOR = 1;
constexpr int PUSH_LIFT = 2;
constexpr int PUSH_PLATFORM = 3;

constexpr float PLAYER_MINS[3] = {-16, -16, -24};
constexpr float PLAYER_MAXS[3] = {16, 16, 32};
constexpr float SMALL_MINS[3] = {-8, -8, -8};
constexpr float SMALL_MAXS[3] = {8, 8, 8};

// Everything the undo must put back, bit for bit.
struct push_place_t {
    float origin[3], angles[3], absmin[3], absmax[3];
    bool operator==(const push_place_t &o) const { return std::memcmp(this, &o, sizeof(*this)) == 0; }
};

class SVPush : public testing::Test {
protected:
    svprobe_t probe{[](progs_assembler_t &p) {
                        p.builtin("setorigin", BI_SETORIGIN, 2);
                        p.global_vector("far", 500, 300, 24);
                        for (const char *name : {"blocked", "think", "touch"}) {
                            std::vector<progs_asm_statement_t> code = svprobe_t::Noting(p, name);
                            code.push_back({OP_DONE});
                            p.function(std::string("on_") + name, {}, {}, code);
                        }
                        // Moves self far away when it touches something.
                        std::vector<progs_asm_statement_t> code = svprobe_t::Noting(p, "relocated");
                        code.insert(code.end(), {{OP_STORE_ENT, "self", OFS_PARM0},
                                                 {OP_STORE_V, "far", OFS_PARM0 + 3},
                                                 {OP_CALL2, "setorigin"},
                                                 {OP_DONE}});
                        p.function("on_relocate", {}, {}, code);
                    },
                    Z1Map_PhysicsRoom()};
    prvm_prog_t *prog = probe.prog;

    float *Vec(prvm_edict_t *ent, prvm_knownfield_t field) const { return &PRVM_EdictField(prog, ent, field)->f; }
    float &Num(prvm_edict_t *ent, prvm_knownfield_t field) const { return PRVM_EdictField(prog, ent, field)->f; }
    static void Set(float *to, float x, float y, float z) { to[0] = x, to[1] = y, to[2] = z; }
    static void Copy(float *to, const float *from) { Set(to, from[0], from[1], from[2]); }

    static const model_t *Model(int submodel) { return SV_GetModelByIndex(submodel + 1); }

    // A brush entity of the sub-model at origin, its blocked and touch
    // functions noting: what it pushes never touches it, as it is not solid
    // while it pushes.
    prvm_edict_t *Pusher(int submodel, float x, float y, float z) const
    {
        prvm_edict_t *ent = PRVM_ED_Alloc(prog);
        const model_t *model = Model(submodel);
        Num(ent, PRVM_FIELD_solid) = SOLID_BSP;
        Num(ent, PRVM_FIELD_movetype) = MOVETYPE_PUSH;
        Num(ent, PRVM_FIELD_modelindex) = float(submodel + 1);
        Num(ent, PRVM_FIELD_ltime) = 4;
        PRVM_EdictField(prog, ent, PRVM_FIELD_blocked)->i = PRVM_ED_FindFunctionNumber(prog, "on_blocked");
        PRVM_EdictField(prog, ent, PRVM_FIELD_touch)->i = PRVM_ED_FindFunctionNumber(prog, "on_touch");
        Copy(Vec(ent, PRVM_FIELD_mins), model->normalmins);
        Copy(Vec(ent, PRVM_FIELD_maxs), model->normalmaxs);
        Set(Vec(ent, PRVM_FIELD_origin), x, y, z);
        SV_LinkEdict(ent);
        return ent;
    }

    // The lift where the map has it; the centre of its top.
    prvm_edict_t *Lift(float *top) const
    {
        const model_t *model = Model(PUSH_LIFT);
        Set(top, (model->normalmins[0] + model->normalmaxs[0]) / 2, (model->normalmins[1] + model->normalmaxs[1]) / 2,
            model->normalmaxs[2]);
        return Pusher(PUSH_LIFT, 0, 0, 0);
    }

    // The door moved to stand on the floor with its west face at x, across y 560.
    prvm_edict_t *Door(float x, float *origin) const
    {
        const model_t *model = Model(PUSH_DOOR);
        Set(origin, x - model->normalmins[0], 560 - (model->normalmins[1] + model->normalmaxs[1]) / 2,
            -model->normalmins[2]);
        return Pusher(PUSH_DOOR, origin[0], origin[1], origin[2]);
    }

    prvm_edict_t *Body(float solid, int movetype, float x, float y, float z, const float *mins = PLAYER_MINS,
                       const float *maxs = PLAYER_MAXS) const
    {
        prvm_edict_t *ent = PRVM_ED_Alloc(prog);
        Num(ent, PRVM_FIELD_solid) = solid;
        Num(ent, PRVM_FIELD_movetype) = float(movetype);
        Copy(Vec(ent, PRVM_FIELD_mins), mins);
        Copy(Vec(ent, PRVM_FIELD_maxs), maxs);
        Set(Vec(ent, PRVM_FIELD_origin), x, y, z);
        SV_LinkEdict(ent);
        return ent;
    }

    void StandOn(prvm_edict_t *ent, const prvm_edict_t *ground) const
    {
        Num(ent, PRVM_FIELD_flags) = float(int(Num(ent, PRVM_FIELD_flags)) | FL_ONGROUND);
        PRVM_EdictField(prog, ent, PRVM_FIELD_groundentity)->i = probe.Number(ground);
    }

    bool OnGround(prvm_edict_t *ent) const { return int(Num(ent, PRVM_FIELD_flags)) & FL_ONGROUND; }

    push_place_t Place(prvm_edict_t *ent) const
    {
        push_place_t place;
        Copy(place.origin, Vec(ent, PRVM_FIELD_origin));
        Copy(place.angles, Vec(ent, PRVM_FIELD_angles));
        Copy(place.absmin, Vec(ent, PRVM_FIELD_absmin));
        Copy(place.absmax, Vec(ent, PRVM_FIELD_absmax));
        return place;
    }

    // Whether the area grid lists the entity in the box it was linked with.
    bool Listed(prvm_edict_t *ent, const push_place_t &at) const
    {
        std::vector<prvm_edict_t *> list(SV_MAX_EDICTSINBOX);
        const int count = SV_EntitiesInBox(at.absmin, at.absmax, SV_MAX_EDICTSINBOX, list.data());
        for (int i = 0; i < count; i++)
            if (list[std::size_t(i)] == ent)
                return true;
        return false;
    }

    // The notes with their trace details cut off: "blocked self 3 other 4 time 1\n".
    std::string Calls()
    {
        std::string log = probe.Take(), out;
        for (std::size_t at = 0; at < log.size();) {
            const std::size_t end = log.find('\n', at);
            const std::string line = log.substr(at, end - at);
            out += line.substr(0, line.find(" trace_ent")) + line.substr(line.find(" time")) + "\n";
            at = end + 1;
        }
        return out;
    }

    std::string Note(const char *what, const prvm_edict_t *self, const prvm_edict_t *other) const
    {
        char time[32];
        std::snprintf(time, sizeof(time), "%g", double(float(sv.time)));
        return std::string(what) + " self " + std::to_string(probe.Number(self)) + " other " +
               std::to_string(probe.Number(other)) + " time " + time + "\n";
    }
};

// The pusher's own move, where nothing is carried: at rest only the clock
// runs (no relink either); a non-solid pusher and a fake pusher move and
// turn alone, their angles wrapped into 0..360; bad solid types and model
// indexes are reported and nothing moves.
TEST_F(SVPush, OwnMoveOfPushersThatCarryNothing)
{
    const struct {
        const char *name;
        float solid;
        int movetype;
        float modelindex;                  // 0: the lift's
        float velocity, avelocity;         // z, yaw
        const char *printed;
        float ltime;                       // after 0.1 s from 4
        float z, yaw;                      // of the lift after the call, from 0 and 350
    } cases[] = {
        {"at rest", SOLID_BSP, MOVETYPE_PUSH, 0, 0, 0, "", 4.1f, 0, 350},
        {"not solid", SOLID_NOT, MOVETYPE_PUSH, 0, 100, 200, "", 4.1f, 10, 10},
        {"trigger", SOLID_TRIGGER, MOVETYPE_PUSH, 0, 100, 200, "", 4.1f, 10, 10},
        {"fake pusher", SOLID_BSP, MOVETYPE_FAKEPUSH, 0, 100, 200, "", 4.1f, 10, 10},
        {"no model", SOLID_BSP, MOVETYPE_PUSH, 0.5f, 100, 200,
         "SV_PushMove: entity #N has an invalid modelindex 0.500000\n", 4, 0, 350},
        {"model index past the last", SOLID_BSP, MOVETYPE_PUSH, 8192, 100, 0,
         "SV_PushMove: entity #N has an invalid modelindex 8192.000000\n", 4, 0, 350},
        {"unknown solid", 6.5f, MOVETYPE_PUSH, 0, 100, 0,
         "SV_PushMove: entity #N, unrecognized solid type 6.500000\n", 4, 0, 350},
        {"negative solid", -1, MOVETYPE_PUSH, 0, 100, 0,
         "SV_PushMove: entity #N, unrecognized solid type -1.000000\n", 4, 0, 350},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        float top[3];
        prvm_edict_t *lift = Lift(top);
        prvm_edict_t *rider = Body(SOLID_SLIDEBOX, MOVETYPE_WALK, top[0], top[1], top[2] + 24);
        StandOn(rider, lift);
        Set(Vec(lift, PRVM_FIELD_angles), 0, 350, 0);
        Num(lift, PRVM_FIELD_solid) = c.solid;
        Num(lift, PRVM_FIELD_movetype) = float(c.movetype);
        if (c.modelindex)
            Num(lift, PRVM_FIELD_modelindex) = c.modelindex;
        Vec(lift, PRVM_FIELD_velocity)[2] = c.velocity;
        Vec(lift, PRVM_FIELD_avelocity)[1] = c.avelocity;
        // Moved without a link: only a relink brings the linked box along.
        const push_place_t linked = Place(lift);
        Vec(lift, PRVM_FIELD_origin)[0] = 5;
        const push_place_t riderwas = Place(rider);

        std::string expected = c.printed;
        if (const std::size_t at = expected.find('N'); at != std::string::npos)
            expected.replace(at, 1, std::to_string(probe.Number(lift)));
        EXPECT_EQ(Capture_Printed([&] { SV_PushMove(lift, 0.1f); }), expected);

        EXPECT_FLOAT_EQ(Num(lift, PRVM_FIELD_ltime), c.ltime);
        EXPECT_FLOAT_EQ(Vec(lift, PRVM_FIELD_origin)[2], c.z);
        EXPECT_NEAR(Vec(lift, PRVM_FIELD_angles)[1], c.yaw, 1e-3);
        EXPECT_EQ(Vec(lift, PRVM_FIELD_absmin)[0] != linked.absmin[0], c.z != 0);
        EXPECT_EQ(Place(rider), riderwas);
        EXPECT_EQ(Calls(), "");
        PRVM_ED_Free(prog, rider);
        PRVM_ED_Free(prog, lift);
    }
}

// The lift moving 100 units a second for 0.1 s: what stands on it rises or
// sinks 10 units, even clear of its top, and keeps its footing; what merely
// hovers there, what stands on something else, what it owns or owns it, and
// movement types never pushed stay. Every candidate past the type and owner
// filters gets a water check.
TEST_F(SVPush, LiftCarriesWhatStandsOnIt)
{
    const struct {
        const char *name;
        int movetype;
        float speed;                       // upward
        float gap;                         // between the lift's top and the body's feet
        bool onground, onlift, owned, owner;
        float rise;
        bool staysonground, watercheck;
    } cases[] = {
        {"walker on the lift", MOVETYPE_WALK, 100, 0, true, true, false, false, 10, true, true},
        {"monster on the lift", MOVETYPE_STEP, 100, 0, true, true, false, false, 10, true, true},
        {"tossed thing on the lift", MOVETYPE_TOSS, 100, 0, true, true, false, false, 10, true, true},
        // Down onto where the lift ends: the lift itself must not stop them.
        {"monster riding down", MOVETYPE_STEP, -100, 0, true, true, false, false, -10, true, true},
        {"tossed thing riding down", MOVETYPE_TOSS, -100, 0, true, true, false, false, -10, true, true},
        // Clear of the lift's final top, but within the region it sweeps.
        {"walker clear of the lift's final top", MOVETYPE_WALK, 100, 10.5f, true, true, false, false, 10, true, true},
        {"hovering, not on ground", MOVETYPE_WALK, 100, 10.5f, false, true, false, false, 0, false, true},
        {"on ground, but on the world", MOVETYPE_WALK, 100, 10.5f, true, false, false, false, 0, true, true},
        {"owned by the lift", MOVETYPE_WALK, 100, 0, true, true, true, false, 0, true, false},
        {"the lift's owner", MOVETYPE_WALK, 100, 0, true, true, false, true, 0, true, false},
        {"no movement", MOVETYPE_NONE, 100, 0, true, true, false, false, 0, true, false},
        {"another pusher", MOVETYPE_PUSH, 100, 0, true, true, false, false, 0, true, false},
        {"noclip", MOVETYPE_NOCLIP, 100, 0, true, true, false, false, 0, true, false},
        {"follower", MOVETYPE_FOLLOW, 100, 0, true, true, false, false, 0, true, false},
        {"flying through the world only", MOVETYPE_FLY_WORLDONLY, 100, 0, true, true, false, false, 0, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        float top[3];
        prvm_edict_t *lift = Lift(top);
        Vec(lift, PRVM_FIELD_velocity)[2] = c.speed;
        prvm_edict_t *body = Body(SOLID_SLIDEBOX, c.movetype, top[0], top[1], top[2] + 24 + c.gap);
        if (c.onground)
            StandOn(body, c.onlift ? lift : prog->edicts);
        else
            PRVM_EdictField(prog, body, PRVM_FIELD_groundentity)->i = probe.Number(lift);
        if (c.owned)
            PRVM_EdictField(prog, body, PRVM_FIELD_owner)->i = probe.Number(lift);
        if (c.owner)
            PRVM_EdictField(prog, lift, PRVM_FIELD_owner)->i = probe.Number(body);
        auto *priv = reinterpret_cast<server_edict_private_t *>(body->priv);
        priv->force_water_check = 0;
        const push_place_t was = Place(body);

        SV_PushMove(lift, 0.1f);

        EXPECT_FLOAT_EQ(Num(lift, PRVM_FIELD_ltime), 4.1f);
        EXPECT_FLOAT_EQ(Vec(lift, PRVM_FIELD_origin)[2], c.speed / 10);
        EXPECT_FLOAT_EQ(Vec(body, PRVM_FIELD_origin)[2], was.origin[2] + c.rise);
        EXPECT_EQ(Vec(body, PRVM_FIELD_origin)[0], was.origin[0]);
        EXPECT_EQ(Vec(body, PRVM_FIELD_origin)[1], was.origin[1]);
        EXPECT_EQ(OnGround(body), c.staysonground);
        EXPECT_EQ(priv->force_water_check != 0, c.watercheck);
        EXPECT_FLOAT_EQ(Vec(body, PRVM_FIELD_absmin)[2], was.absmin[2] + c.rise);
        EXPECT_EQ(Calls(), "");
        PRVM_ED_Free(prog, body);
        PRVM_ED_Free(prog, lift);
    }
}

// A pusher whose model index names an empty slot sweeps and clips with its
// own box, as its link does: it carries its rider and pushes what its box
// reaches at its final position.
TEST_F(SVPush, PusherWithoutAModelUsesItsBox)
{
    float top[3];
    prvm_edict_t *lift = Lift(top);
    constexpr int EMPTY_SLOT = 100;
    ASSERT_EQ(SV_GetModelByIndex(EMPTY_SLOT), nullptr);
    Num(lift, PRVM_FIELD_modelindex) = EMPTY_SLOT;
    Vec(lift, PRVM_FIELD_velocity)[2] = 100;
    // A unit clear of the box, whose top is the model's bounds, a unit above the brush.
    prvm_edict_t *rider = Body(SOLID_SLIDEBOX, MOVETYPE_WALK, top[0], top[1], top[2] + 25);
    StandOn(rider, lift);
    // 5 units above the top: within the box's final position, not standing on it.
    prvm_edict_t *above =
        Body(SOLID_SLIDEBOX, MOVETYPE_STEP, top[0] + 24, top[1], top[2] + 5 + 8, SMALL_MINS, SMALL_MAXS);

    EXPECT_EQ(Capture_Printed([&] { SV_PushMove(lift, 0.1f); }), "");

    EXPECT_FLOAT_EQ(Num(lift, PRVM_FIELD_ltime), 4.1f);
    EXPECT_FLOAT_EQ(Vec(rider, PRVM_FIELD_origin)[2], top[2] + 35);
    EXPECT_FLOAT_EQ(Vec(above, PRVM_FIELD_origin)[2], top[2] + 23);
    EXPECT_EQ(Calls(), "");
}

// The door pushing what stands 4 units in front of it 20 units on: a walker
// keeps its footing on the floor, other movement types lose it.
TEST_F(SVPush, DoorPushesWhatStandsInItsWay)
{
    const struct {
        int movetype;
        bool staysonground;
    } cases[] = {{MOVETYPE_WALK, true}, {MOVETYPE_STEP, false}, {MOVETYPE_TOSS, false}, {MOVETYPE_BOUNCE, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.movetype);
        float origin[3];
        prvm_edict_t *door = Door(200, origin);
        Vec(door, PRVM_FIELD_velocity)[0] = -200;
        prvm_edict_t *body = Body(SOLID_SLIDEBOX, c.movetype, 180, 560, 24);
        StandOn(body, prog->edicts);

        SV_PushMove(door, 0.1f);

        EXPECT_EQ(Calls(), "");
        EXPECT_FLOAT_EQ(Vec(door, PRVM_FIELD_origin)[0], origin[0] - 20);
        EXPECT_FLOAT_EQ(Vec(body, PRVM_FIELD_origin)[0], 180 - 20);
        EXPECT_EQ(OnGround(body), c.staysonground);
        PRVM_ED_Free(prog, body);
        PRVM_ED_Free(prog, door);
    }
}

// The door closing 56 units toward the west wall on what stands against it.
// A player is stuck: the move is undone and reported. A corpse that is not
// solid shrinks to a point and the door closes; a body of no width in x
// never blocks and keeps its box.
TEST_F(SVPush, DoorClosingOnWhatCannotGetAway)
{
    const struct {
        const char *name;
        float solid;
        float width;                       // in x
        bool blocked;
        bool shrunk;
    } cases[] = {
        {"player", SOLID_SLIDEBOX, 32, true, false},
        {"monster box", SOLID_BBOX, 32, true, false},
        {"corpse", SOLID_NOT, 32, false, true},
        {"trigger", SOLID_TRIGGER, 32, false, true},
        {"no width in x", SOLID_SLIDEBOX, 0, false, false},
    };
    sv.time = 7;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Its west face from x 64 to 8, over the middle of a body against the wall.
        float origin[3];
        prvm_edict_t *door = Door(64, origin);
        Vec(door, PRVM_FIELD_velocity)[0] = -560;
        const float mins[3] = {-c.width / 2, -16, -24}, maxs[3] = {c.width / 2, 16, 32};
        prvm_edict_t *body = Body(c.solid, MOVETYPE_WALK, std::max(c.width / 2, 1.0f), 560, 24, mins, maxs);
        const push_place_t doorwas = Place(door), bodywas = Place(body);

        SV_PushMove(door, 0.1f);

        if (c.blocked) {
            EXPECT_EQ(Place(door), doorwas);
            EXPECT_EQ(Place(body), bodywas);
            EXPECT_FLOAT_EQ(Num(door, PRVM_FIELD_ltime), 4);
            EXPECT_EQ(Calls(), Note("blocked", door, body));
            EXPECT_EQ(PRVM_GlobalField(prog, PRVM_GLOBAL_time)->f, 7.0f);
        } else {
            EXPECT_FLOAT_EQ(Vec(door, PRVM_FIELD_origin)[0], origin[0] - 56);
            EXPECT_FLOAT_EQ(Num(door, PRVM_FIELD_ltime), 4.1f);
            EXPECT_EQ(Calls(), "");
        }
        const float *bmins = Vec(body, PRVM_FIELD_mins), *bmaxs = Vec(body, PRVM_FIELD_maxs);
        if (c.shrunk) {
            for (const float *v : {bmins, bmaxs}) {
                EXPECT_EQ(v[0], 0);
                EXPECT_EQ(v[1], 0);
                EXPECT_EQ(v[2], -24);
            }
        } else {
            EXPECT_EQ(bmins[1], -16);
            EXPECT_EQ(bmaxs[1], 16);
        }
        PRVM_ED_Free(prog, body);
        PRVM_ED_Free(prog, door);
    }
}

// A body the program relocates when the door shoves it into the wall ends
// its push there, but the undo of the later block puts it back too.
TEST_F(SVPush, UndoAlsoReturnsWhatTheProgramRelocated)
{
    sv.time = 5;
    float origin[3];
    prvm_edict_t *door = Door(64, origin);
    Vec(door, PRVM_FIELD_velocity)[0] = -560;
    // Spawned first, so that the area grid lists it before the player.
    prvm_edict_t *relocating = Body(SOLID_SLIDEBOX, MOVETYPE_STEP, 16, 604, 24, SMALL_MINS, SMALL_MAXS);
    PRVM_EdictField(prog, relocating, PRVM_FIELD_touch)->i = PRVM_ED_FindFunctionNumber(prog, "on_relocate");
    prvm_edict_t *player = Body(SOLID_SLIDEBOX, MOVETYPE_WALK, 16, 560, 24);
    const push_place_t relocatingwas = Place(relocating), playerwas = Place(player);

    SV_PushMove(door, 0.1f);

    EXPECT_EQ(Calls(), Note("relocated", relocating, prog->edicts) + Note("blocked", door, player));
    EXPECT_EQ(Place(relocating), relocatingwas);
    EXPECT_TRUE(Listed(relocating, relocatingwas));
    EXPECT_EQ(Place(player), playerwas);
    EXPECT_EQ(Vec(door, PRVM_FIELD_origin)[0], origin[0]);
}

// The platform turning at 90 degrees a second carries a rider about its
// origin: the centre of the rider's box (not its origin) moves on a circle
// and its yaw turns with it.
TEST_F(SVPush, TurningPlatformCarriesItsRiderAboutItsOrigin)
{
    const float centre[2] = {200, 600};
    const float offcentremins[3] = {-28, -8, -24}, offcentremaxs[3] = {4, 24, 32};
    const struct {
        float seconds;
        const float *mins, *maxs;
    } cases[] = {
        {0.1f, PLAYER_MINS, PLAYER_MAXS},
        {0.5f, PLAYER_MINS, PLAYER_MAXS},
        {0.5f, offcentremins, offcentremaxs},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.seconds);
        SCOPED_TRACE(c.mins[0]);
        prvm_edict_t *platform = Pusher(PUSH_PLATFORM, centre[0], centre[1], 40);
        Vec(platform, PRVM_FIELD_avelocity)[1] = 90;
        // Its box centred on the arm, 32 east of the platform's origin, on its top (44).
        float pivot[3];
        for (int k = 0; k < 3; k++)
            pivot[k] = (c.mins[k] + c.maxs[k]) / 2;
        prvm_edict_t *rider = Body(SOLID_SLIDEBOX, MOVETYPE_WALK, centre[0] + 32 - pivot[0], centre[1] - pivot[1],
                                   44 - c.mins[2], c.mins, c.maxs);
        Vec(rider, PRVM_FIELD_angles)[1] = 30;
        StandOn(rider, platform);

        SV_PushMove(platform, c.seconds);

        const double turn = 90.0 * c.seconds * M_PI / 180;
        const float *origin = Vec(rider, PRVM_FIELD_origin);
        EXPECT_NEAR(origin[0] + pivot[0], centre[0] + 32 * std::cos(turn), 1e-3);
        EXPECT_NEAR(origin[1] + pivot[1], centre[1] + 32 * std::sin(turn), 1e-3);
        EXPECT_FLOAT_EQ(origin[2], 44 - c.mins[2]);
        EXPECT_FLOAT_EQ(Vec(rider, PRVM_FIELD_angles)[1], 30 + 90 * c.seconds);
        EXPECT_FLOAT_EQ(Vec(platform, PRVM_FIELD_angles)[1], 90 * c.seconds);
        EXPECT_TRUE(OnGround(rider));
        EXPECT_EQ(Calls(), "");
        PRVM_ED_Free(prog, rider);
        PRVM_ED_Free(prog, platform);
    }
}

// The undo as a property of seeded scenes: riders, riders stacked on them,
// a body in the platform's path, a rigid body and one player jammed against
// the west wall, the platform moving into the wall and turning a little.
// After the blocked call every entity is back bit for bit and listed where
// it was, the clock has not run, and blocked ran once for the jammed player.
TEST_F(SVPush, BlockedMoveIsUndoneCompletely)
{
    // The arm's west tip starts at x 32, touching the jammed player; its top is at TOP.
    const float X = 32 - Model(PUSH_PLATFORM)->normalmins[0], Y = 600, Z = 40, TOP = Z + 4;
    sv.time = 3;
    for (unsigned seed = 1; seed <= 40; seed++) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        auto chance = [&] { return std::uniform_int_distribution<int>(0, 1)(rng) == 1; };
        std::uniform_real_distribution<float> travel(18, 24), turn(-3, 3);
        prvm_edict_t *platform = Pusher(PUSH_PLATFORM, X, Y, Z);
        Vec(platform, PRVM_FIELD_velocity)[0] = -travel(rng) / 0.1f;
        if (chance())
            Vec(platform, PRVM_FIELD_avelocity)[1] = turn(rng) / 0.1f;
        SV_LinkEdict(platform);            // with the bounds its turn needs

        std::vector<prvm_edict_t *> bodies;
        prvm_edict_t *blocker = nullptr;
        // Spawned in a random order, so that the blocker comes anywhere in the list.
        std::vector<int> kinds = {0, 1, 2, 3, 4};
        std::shuffle(kinds.begin(), kinds.end(), rng);
        for (const int kind : kinds) {
            const int movetype = chance() ? MOVETYPE_WALK : MOVETYPE_STEP;
            if (kind == 0) {
                blocker = Body(SOLID_SLIDEBOX, MOVETYPE_WALK, 16, Y, 24);
                bodies.push_back(blocker);
            } else if (kind <= 2 && chance()) {
                const float x = X + (kind == 1 ? 8 : 32);
                prvm_edict_t *rider = Body(SOLID_SLIDEBOX, movetype, x, Y, TOP + 8, SMALL_MINS, SMALL_MAXS);
                StandOn(rider, platform);
                bodies.push_back(rider);
                if (chance()) {
                    prvm_edict_t *stacked = Body(SOLID_SLIDEBOX, movetype, x, Y, TOP + 24, SMALL_MINS, SMALL_MAXS);
                    StandOn(stacked, rider);
                    bodies.push_back(stacked);
                }
            } else if (kind == 3 && chance()) {
                // 4 units in front of the second box's west face (touching would count as
                // inside it), clear of the wall by more than the move.
                bodies.push_back(Body(SOLID_SLIDEBOX, movetype, X - 28, Y + 40, 24));
            } else if (kind == 4) {
                prvm_edict_t *rigid = Body(SOLID_BBOX, MOVETYPE_PHYSICS, X - 16, Y, TOP + 8, SMALL_MINS, SMALL_MAXS);
                StandOn(rigid, platform);
                bodies.push_back(rigid);
            }
        }
        for (prvm_edict_t *body : bodies) {
            Vec(body, PRVM_FIELD_angles)[1] = std::uniform_real_distribution<float>(0, 360)(rng);
            SV_LinkEdict(body);
        }
        std::vector<push_place_t> was;
        for (prvm_edict_t *body : bodies)
            was.push_back(Place(body));
        const push_place_t platformwas = Place(platform);

        SV_PushMove(platform, 0.1f);

        EXPECT_EQ(Calls(), Note("blocked", platform, blocker));
        EXPECT_EQ(Place(platform), platformwas);
        EXPECT_EQ(Num(platform, PRVM_FIELD_ltime), 4.0f);
        for (std::size_t i = 0; i < bodies.size(); i++) {
            SCOPED_TRACE(probe.Number(bodies[i]));
            EXPECT_EQ(Place(bodies[i]), was[i]);
            EXPECT_TRUE(Listed(bodies[i], was[i]));
        }
        for (prvm_edict_t *body : bodies)
            PRVM_ED_Free(prog, body);
        PRVM_ED_Free(prog, platform);
    }
}

// Unblocked, a rigid body is displaced by the push without any collision:
// the one in the platform's path goes into the west wall, the one on it
// comes along.
TEST_F(SVPush, RigidBodyIsDisplacedWithoutCollision)
{
    const float X = 32 - Model(PUSH_PLATFORM)->normalmins[0];
    prvm_edict_t *platform = Pusher(PUSH_PLATFORM, X, 600, 40);
    Vec(platform, PRVM_FIELD_velocity)[0] = -400;
    prvm_edict_t *rider = Body(SOLID_BBOX, MOVETYPE_PHYSICS, X, 600, 52, SMALL_MINS, SMALL_MAXS);
    StandOn(rider, platform);
    prvm_edict_t *inpath = Body(SOLID_BBOX, MOVETYPE_PHYSICS, 28, 600, 40, SMALL_MINS, SMALL_MAXS);

    SV_PushMove(platform, 0.1f);

    EXPECT_EQ(Calls(), "");
    EXPECT_FLOAT_EQ(Vec(platform, PRVM_FIELD_origin)[0], X - 40);
    EXPECT_FLOAT_EQ(Vec(rider, PRVM_FIELD_origin)[0], X - 40);
    EXPECT_FLOAT_EQ(Vec(inpath, PRVM_FIELD_origin)[0], -12);   // wholly inside the wall
    EXPECT_FLOAT_EQ(Vec(inpath, PRVM_FIELD_absmin)[0], Vec(inpath, PRVM_FIELD_origin)[0] - 8 - 1);
}

// A platform sliding along the floor under a player against the west wall
// cannot push it away, but the nudge lifts the player out of it, onto its
// top, and the move goes on.
TEST_F(SVPush, NudgeLiftsWhatThePushLeavesInside)
{
    // Its boxes are 8 high: at Z 4 they rest on the floor.
    const float X = 32 - Model(PUSH_PLATFORM)->normalmins[0], Y = 600, Z = 4, top = 8;
    prvm_edict_t *platform = Pusher(PUSH_PLATFORM, X, Y, Z);
    Vec(platform, PRVM_FIELD_velocity)[0] = -300;
    prvm_edict_t *player = Body(SOLID_SLIDEBOX, MOVETYPE_WALK, 16, Y, 24);

    SV_PushMove(platform, 0.1f);

    EXPECT_EQ(Calls(), "");
    EXPECT_FLOAT_EQ(Vec(platform, PRVM_FIELD_origin)[0], X - 30);
    const float *origin = Vec(player, PRVM_FIELD_origin);
    EXPECT_NEAR(origin[0], 16, 0.1);       // off the wall by the nudge's margins
    EXPECT_EQ(origin[1], Y);
    EXPECT_GT(origin[2], 24 + top);
    EXPECT_LT(origin[2], 24 + top + 0.25f);
    EXPECT_FLOAT_EQ(Vec(player, PRVM_FIELD_absmin)[2], origin[2] - 24 - 1);
}

// The pusher's frame on its own clock: it moves for the part of the frame
// before its think, thinks when its clock reaches it, and not while blocked.
TEST_F(SVPush, PusherFrameRunsOnItsOwnClock)
{
    const struct {
        const char *name;
        float nextthink;
        bool blocked;
        float ltime;                       // from 4, in a frame of 0.05
        bool thinks;
    } cases[] = {
        {"think within the frame", 4.02f, false, 4.02f, true},
        {"think at the frame's end", 4.05f, false, 4.05f, true},
        {"think beyond the frame", 4.5f, false, 4.05f, false},
        {"no think", 0, false, 4, false},
        {"think at its clock", 4, false, 4, false},
        {"blocked before its think", 4.02f, true, 4, false},
    };
    sv.time = 9;
    sv.frametime = 0.05;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Its west face at x 40: 30 units of it close on a player against the wall.
        float origin[3];
        prvm_edict_t *door = Door(40, origin);
        Vec(door, PRVM_FIELD_velocity)[0] = -1500;
        Num(door, PRVM_FIELD_nextthink) = c.nextthink;
        PRVM_EdictField(prog, door, PRVM_FIELD_think)->i = PRVM_ED_FindFunctionNumber(prog, "on_think");
        prvm_edict_t *player = nullptr;
        if (c.blocked)
            player = Body(SOLID_SLIDEBOX, MOVETYPE_WALK, 16, 560, 24);

        SV_Physics_Pusher(door);

        EXPECT_FLOAT_EQ(Num(door, PRVM_FIELD_ltime), c.ltime);
        EXPECT_NEAR(Vec(door, PRVM_FIELD_origin)[0], origin[0] - 1500 * (c.ltime - 4), 1e-3);
        std::string expected;
        if (c.blocked)
            expected = Note("blocked", door, player);
        if (c.thinks)
            expected = Note("think", door, prog->edicts);
        EXPECT_EQ(Calls(), expected);
        EXPECT_EQ(Num(door, PRVM_FIELD_nextthink), c.thinks ? 0 : c.nextthink);
        if (player)
            PRVM_ED_Free(prog, player);
        PRVM_ED_Free(prog, door);
    }
}

} // namespace
