// Sliding, walking and stepping on the physics room: the slide move's
// gravity, floors, walls, corners and stops; the position and water tests;
// the walker's steps up and down, wall friction, ground keeping and the
// unstick of a stuck player, with a program whose functions note calls.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/cvar.h"
#include "core/host.h"
#include "fixtures/console_capture.h"
#include "fixtures/svprobe_fixture.h"
#include "fixtures/z1map_fixture.h"
#include "models/model_shared.h"
#include "server/server.h"
#include "server/sv_main.h"
#include "server/sv_phys.h"
#include "server/sv_phys_walk.h"
#include "server/sv_world.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_string.h"

namespace {

constexpr int BI_SETORIGIN = 2;
constexpr int WALK_DOOR = 1;               // sub-model of the physics room's door; model index 2
constexpr int WALK_LIFT = 2;

constexpr float PLAYER_MINS[3] = {-16, -16, -24};
constexpr float PLAYER_MAXS[3] = {16, 16, 32};
constexpr float CLIP_GAP = 1.0f / 32;      // where the clip hulls leave a box short of a surface

// Row centres of the physics room's steps (x 256..384) and ramps (x 896..1024).
constexpr float STEP16_Y = 64, STEP18_Y = 192, STEP24_Y = 320;
constexpr float RAMP08_Y = 64, RAMP0707_Y = 192, RAMP07_Y = 320, RAMP045_Y = 448;

class SVWalk : public testing::Test {
protected:
    svprobe_t probe{[](progs_assembler_t &p) {
                        p.builtin("setorigin", BI_SETORIGIN, 2);
                        p.global("transition_old", ev_float);
                        p.global("transition_new", ev_float);
                        p.global_vector("elsewhere", 128, 640, 200);
                        std::vector<progs_asm_statement_t> code = {{OP_STORE_F, "old", "transition_old"},
                                                                   {OP_STORE_F, "new", "transition_new"}};
                        const auto note = svprobe_t::Noting(p, "transition");
                        code.insert(code.end(), note.begin(), note.end());
                        code.push_back({OP_DONE});
                        p.function("on_transition", {{"old", ev_float}, {"new", ev_float}}, {}, code);
                        p.function("on_touch_relocate", {}, {},
                                   {{OP_STORE_ENT, "self", OFS_PARM0},
                                    {OP_STORE_V, "elsewhere", OFS_PARM0 + 3},
                                    {OP_CALL2, "setorigin"},
                                    {OP_DONE}});
                    },
                    Z1Map_PhysicsRoom()};
    prvm_prog_t *prog = probe.prog;

    SVWalk() { sv.frametime = 0.05; }

    // The globals the transition function fills with its parameters.
    float &Global(const char *name) const { return prog->globals[PRVM_ED_FindGlobalOffset(prog, name)].f; }

    float *Vec(prvm_edict_t *ent, prvm_knownfield_t field) const { return &PRVM_EdictField(prog, ent, field)->f; }
    float &Num(prvm_edict_t *ent, prvm_knownfield_t field) const { return PRVM_EdictField(prog, ent, field)->f; }
    static void Set(float *to, float x, float y, float z) { to[0] = x, to[1] = y, to[2] = z; }
    static void Copy(float *to, const float *from) { Set(to, from[0], from[1], from[2]); }
    int Flags(prvm_edict_t *ent) const { return int(Num(ent, PRVM_FIELD_flags)); }
    bool OnGround(prvm_edict_t *ent) const { return Flags(ent) & FL_ONGROUND; }

    // A player-sized walker named "player", standing (flagged on ground) when asked.
    prvm_edict_t *Walker(float x, float y, float z, bool onground = true, const float *mins = PLAYER_MINS,
                         const float *maxs = PLAYER_MAXS) const
    {
        prvm_edict_t *ent = PRVM_ED_Alloc(prog);
        Num(ent, PRVM_FIELD_solid) = SOLID_SLIDEBOX;
        Num(ent, PRVM_FIELD_movetype) = MOVETYPE_WALK;
        Num(ent, PRVM_FIELD_flags) = onground ? FL_ONGROUND : 0;
        Num(ent, PRVM_FIELD_watertype) = CONTENTS_EMPTY;
        PRVM_EdictField(prog, ent, PRVM_FIELD_classname)->i = PRVM_SetEngineString(prog, "player");
        Copy(Vec(ent, PRVM_FIELD_mins), mins);
        Copy(Vec(ent, PRVM_FIELD_maxs), maxs);
        Set(Vec(ent, PRVM_FIELD_view_ofs), 0, 0, 22);
        Set(Vec(ent, PRVM_FIELD_origin), x, y, z);
        Set(Vec(ent, PRVM_FIELD_oldorigin), x, y, z);
        SV_LinkEdict(ent);
        return ent;
    }

    // A brush entity of the physics room's sub-model, placed where it was built.
    prvm_edict_t *Brush(int submodel) const
    {
        prvm_edict_t *ent = PRVM_ED_Alloc(prog);
        const model_t *model = SV_GetModelByIndex(submodel + 1);
        EXPECT_NE(model, nullptr);
        Num(ent, PRVM_FIELD_solid) = SOLID_BSP;
        Num(ent, PRVM_FIELD_movetype) = MOVETYPE_PUSH;
        Num(ent, PRVM_FIELD_modelindex) = float(submodel + 1);
        Copy(Vec(ent, PRVM_FIELD_mins), model->normalmins);
        Copy(Vec(ent, PRVM_FIELD_maxs), model->normalmaxs);
        SV_LinkEdict(ent);
        return ent;
    }

    // Frames of walking with the velocity's x and y held, as a player holding a key.
    void Walk(prvm_edict_t *ent, int frames, float vx, float vy) const
    {
        for (int i = 0; i < frames; i++) {
            Vec(ent, PRVM_FIELD_velocity)[0] = vx;
            Vec(ent, PRVM_FIELD_velocity)[1] = vy;
            SV_WalkMove(ent);
        }
    }

    // The origin height at which the player box rests on a ramp at x, y.
    static float RampRestZ(const z1map_ramp_t &ramp, float x, float y)
    {
        float n[3], dist;
        Z1Map_RampPlane(ramp, n, &dist);
        float nearest = 0;                 // the box corner deepest along -n
        for (int k = 0; k < 3; k++)
            nearest += std::fmin(n[k] * PLAYER_MINS[k], n[k] * PLAYER_MAXS[k]);
        return (dist - n[0] * x - n[1] * y - nearest) / n[2];
    }

    static z1map_ramp_t Ramp(float y)
    {
        const z1map_t map = Z1Map_PhysicsRoom();
        for (const z1map_ramp_t &ramp : map.rooms[0].ramps)
            if (ramp.mins[1] <= y && y < ramp.maxs[1])
                return ramp;
        ADD_FAILURE() << "no ramp at y " << y;
        return {};
    }
};

// ---- The slide move ----

// Gravity is taken with the frame time, once before the move or half
// before and half after, and not at all on ground when so asked; a time of
// 0 does nothing.
TEST_F(SVWalk, FlyMoveGravity)
{
    const struct {
        const char *name;
        float time, gravity;
        int halves, nogravityonground;
        bool onground;
        float velocityz, movedz;           // after the call
    } cases[] = {
        {"no time", 0, 0, 0, 0, false, 0, 0},
        {"no time, half gravity", 0, 0, 1, 0, false, 0, 0},
        {"whole before the move", 0.05f, 0, 0, 0, false, -40, -2},
        {"the entity's factor", 0.05f, 0.5f, 0, 0, false, -20, -1},
        {"frame time, not move time", 0.1f, 0, 0, 0, false, -40, -4},
        {"half before, half after", 0.05f, 0, 1, 0, false, -40, -1},
        {"none on ground", 0.05f, 0, 0, 1, true, 0, 0},
        {"no halves on ground", 0.05f, 0, 1, 1, true, 0, 0},
        {"airborne despite the switch", 0.05f, 0, 0, 1, false, -40, -2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Cvar_SetValueQuick(&sv_gameplayfix_gravityunaffectedbyticrate, float(c.halves));
        Cvar_SetValueQuick(&sv_gameplayfix_nogravityonground, float(c.nogravityonground));
        prvm_edict_t *ent = Walker(128, 640, 200, c.onground);
        Num(ent, PRVM_FIELD_gravity) = c.gravity;
        EXPECT_EQ(SV_FlyMove(ent, c.time, true, nullptr, 0), 0);
        EXPECT_FLOAT_EQ(Vec(ent, PRVM_FIELD_velocity)[2], c.velocityz);
        EXPECT_NEAR(Vec(ent, PRVM_FIELD_origin)[2], 200 + c.movedz, 1e-4);
        PRVM_ED_Free(prog, ent);
    }
}

// A landing during the move sets the on-ground flag, which then withholds
// the second half of gravity.
TEST_F(SVWalk, FlyMoveLandingWithholdsTheSecondHalf)
{
    Cvar_SetValueQuick(&sv_gameplayfix_gravityunaffectedbyticrate, 1);
    for (const int nogravityonground : {0, 1}) {
        SCOPED_TRACE(nogravityonground);
        Cvar_SetValueQuick(&sv_gameplayfix_nogravityonground, float(nogravityonground));
        prvm_edict_t *ent = Walker(128, 640, 24.5f, false);
        Vec(ent, PRVM_FIELD_velocity)[2] = -100;
        EXPECT_EQ(SV_FlyMove(ent, 0.05f, true, nullptr, 0), 1);
        EXPECT_TRUE(OnGround(ent));
        EXPECT_FLOAT_EQ(Vec(ent, PRVM_FIELD_velocity)[2], nogravityonground ? 0 : -20);
        PRVM_ED_Free(prog, ent);
    }
}

// Floors are surfaces whose normal z is above 0.7: they set the on-ground
// flag and the ground entity; steeper ramps set nothing.
TEST_F(SVWalk, FlyMoveFloorsByNormal)
{
    const struct {
        const char *name;
        float y;
        float normalz;
        bool floor;
    } cases[] = {
        {"0.8", RAMP08_Y, 0.8f, true},
        {"0.707", RAMP0707_Y, 0.707f, true},
        {"0.7 exactly", RAMP07_Y, 0.7f, false},
        {"0.45", RAMP045_Y, 0.45f, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const z1map_ramp_t ramp = Ramp(c.y);
        ASSERT_EQ(ramp.normalz, c.normalz);
        prvm_edict_t *ent = Walker(960, c.y, RampRestZ(ramp, 960, c.y) + 4, false);
        PRVM_EdictField(prog, ent, PRVM_FIELD_groundentity)->i = 99;
        Set(Vec(ent, PRVM_FIELD_velocity), 0, 0, -100);
        EXPECT_EQ(SV_FlyMove(ent, 0.1f, false, nullptr, 0), c.floor ? 1 : 0);
        EXPECT_EQ(OnGround(ent), c.floor);
        EXPECT_EQ(PRVM_EdictField(prog, ent, PRVM_FIELD_groundentity)->i, c.floor ? 0 : 99);
        PRVM_ED_Free(prog, ent);
    }
    // A brush entity's top is ground too, and names it.
    prvm_edict_t *lift = Brush(WALK_LIFT);
    prvm_edict_t *rider = Walker(800, 544, 16 + 24 + 4, false);
    Set(Vec(rider, PRVM_FIELD_velocity), 0, 0, -100);
    EXPECT_EQ(SV_FlyMove(rider, 0.1f, false, nullptr, 0), 1);
    EXPECT_TRUE(OnGround(rider));
    EXPECT_EQ(PRVM_EdictField(prog, rider, PRVM_FIELD_groundentity)->i, probe.Number(lift));
}

// A vertical wall: bit 2, its normal handed out, the velocity into it
// removed and components below 0.1 dropped; the slide goes on along it.
TEST_F(SVWalk, FlyMoveAlongAWall)
{
    prvm_edict_t *ent = Walker(20, 640, 200, false);
    Set(Vec(ent, PRVM_FIELD_velocity), -400, 50, 0.05f);
    float normal[3] = {};
    EXPECT_EQ(SV_FlyMove(ent, 0.1f, false, normal, 0), 2);
    EXPECT_EQ(normal[0], 1);
    EXPECT_EQ(normal[1], 0);
    EXPECT_EQ(normal[2], 0);
    const float *velocity = Vec(ent, PRVM_FIELD_velocity);
    EXPECT_EQ(velocity[0], 0);
    EXPECT_FLOAT_EQ(velocity[1], 50);
    EXPECT_EQ(velocity[2], 0);
    const float *origin = Vec(ent, PRVM_FIELD_origin);
    EXPECT_NEAR(origin[0], 16 + CLIP_GAP, 1e-4);
    EXPECT_NEAR(origin[1], 645, 1e-3);
}

// Inside a corner the slide keeps only the crease of the two walls; with
// the floor as a third plane nothing is left (7, at rest).
TEST_F(SVWalk, FlyMoveIntoACorner)
{
    const float corner = 1024 - 16 - CLIP_GAP;
    const struct {
        const char *name;
        float z, vz;
        int blocked;
        float velocityz, movedz;
    } cases[] = {
        {"two walls", 200, 100, 2, 100, 10},
        {"two walls and the floor", 24 + CLIP_GAP, -100, 7, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        prvm_edict_t *ent = Walker(corner, corner, c.z, false);
        Set(Vec(ent, PRVM_FIELD_velocity), 300, 300, c.vz);
        EXPECT_EQ(SV_FlyMove(ent, 0.1f, false, nullptr, 0), c.blocked);
        const float *velocity = Vec(ent, PRVM_FIELD_velocity);
        EXPECT_EQ(velocity[0], 0);
        EXPECT_EQ(velocity[1], 0);
        EXPECT_FLOAT_EQ(velocity[2], c.velocityz);
        const float *origin = Vec(ent, PRVM_FIELD_origin);
        EXPECT_FLOAT_EQ(origin[0], corner);
        EXPECT_FLOAT_EQ(origin[1], corner);
        EXPECT_NEAR(origin[2], c.z + c.movedz, 1e-3);
        PRVM_ED_Free(prog, ent);
    }
}

// A move that starts and stays in the world's solid returns 3 with the
// velocity it had before gravity; a touch that relocates the entity ends
// the move with bit 8 where the program put it.
TEST_F(SVWalk, FlyMoveStuckAndRelocated)
{
    prvm_edict_t *stuck = Walker(128, 640, 10, false);
    Set(Vec(stuck, PRVM_FIELD_velocity), 100, 0, 0);
    EXPECT_EQ(SV_FlyMove(stuck, 0.05f, true, nullptr, 0), 3);
    EXPECT_FLOAT_EQ(Vec(stuck, PRVM_FIELD_velocity)[0], 100);
    EXPECT_EQ(Vec(stuck, PRVM_FIELD_velocity)[2], 0);
    EXPECT_EQ(Vec(stuck, PRVM_FIELD_origin)[2], 10);

    prvm_edict_t *ent = Walker(20, 640, 100, false);
    PRVM_EdictField(prog, ent, PRVM_FIELD_touch)->i = PRVM_ED_FindFunctionNumber(prog, "on_touch_relocate");
    Set(Vec(ent, PRVM_FIELD_velocity), -400, 0, 0);
    EXPECT_EQ(SV_FlyMove(ent, 0.1f, false, nullptr, 0), 8);
    const float *origin = Vec(ent, PRVM_FIELD_origin);
    EXPECT_EQ(origin[0], 128);
    EXPECT_EQ(origin[1], 640);
    EXPECT_EQ(origin[2], 200);
}

// Landing, then sliding into the foot of the steep ramp: the clip up the
// slope keeps the move going unless it turns against the velocity the move
// began with, which stops it dead.
TEST_F(SVWalk, FlyMoveStopsWhenTurnedBack)
{
    const z1map_ramp_t ramp = Ramp(RAMP045_Y);
    const float s = std::sqrt(1 - ramp.normalz * ramp.normalz);
    const struct {
        const char *name;
        float x, z, vx, vz;
        float endvx, endvz;
    } cases[] = {
        {"shallow fall", 870, 25, 200, -20, 200 * ramp.normalz * ramp.normalz, 200 * s * ramp.normalz},
        {"steep fall", 878, 26, 100, -200, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        prvm_edict_t *ent = Walker(c.x, RAMP045_Y, c.z, false);
        Set(Vec(ent, PRVM_FIELD_velocity), c.vx, 0, c.vz);
        EXPECT_EQ(SV_FlyMove(ent, 0.1f, false, nullptr, 0), 1);
        const float *velocity = Vec(ent, PRVM_FIELD_velocity);
        EXPECT_NEAR(velocity[0], c.endvx, 1e-3);
        EXPECT_NEAR(velocity[2], c.endvz, 1e-3);
        PRVM_ED_Free(prog, ent);
    }
}

// A water jump keeps the velocity it started the move with; without the
// switch the walls clip it.
TEST_F(SVWalk, FlyMoveWaterJumpKeepsItsVelocity)
{
    const struct {
        const char *name;
        int easier;
        int flags;
        float velocityx;
    } cases[] = {
        {"water jump", 1, FL_WATERJUMP, -400},
        {"water jump, switch off", 0, FL_WATERJUMP, 0},
        {"no water jump", 1, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Cvar_SetValueQuick(&sv_gameplayfix_easierwaterjump, float(c.easier));
        prvm_edict_t *ent = Walker(20, 640, 100, false);
        Num(ent, PRVM_FIELD_flags) = float(c.flags);
        Set(Vec(ent, PRVM_FIELD_velocity), -400, 0, 0);
        SV_FlyMove(ent, 0.1f, false, nullptr, 0);
        EXPECT_EQ(Vec(ent, PRVM_FIELD_velocity)[0], c.velocityx);
        PRVM_ED_Free(prog, ent);
    }
}

// ---- The position test ----

// Stuck where the box at origin + offset meets solid; free otherwise, and
// moved to where a box tracing back from there to the origin stopped.
TEST_F(SVWalk, TestEntityPosition)
{
    constexpr float SMALL_MINS[3] = {-1, -1, -1}, SMALL_MAXS[3] = {1, 1, 1}, POINT[3] = {0, 0, 0};
    const struct {
        const char *name;
        float origin[3], offset[3];
        const float *mins, *maxs;
        int stuck;
        float endz;                        // origin z afterwards
    } cases[] = {
        {"free", {128, 640, 100}, {0, 0, 0}, PLAYER_MINS, PLAYER_MAXS, 0, 100},
        {"in the floor", {128, 640, 10}, {0, 0, 0}, PLAYER_MINS, PLAYER_MAXS, 1, 10},
        {"freed through the offset", {128, 640, 20}, {0, 0, 10}, PLAYER_MINS, PLAYER_MAXS, 0,
         24 + CLIP_GAP},
        {"offset into the floor", {128, 640, 100}, {0, 0, -90}, PLAYER_MINS, PLAYER_MAXS, 1, 100},
        // Too small for a clip hull: only its corners find the wall.
        {"a corner in the wall", {0.5f, 640, 100}, {0, 0, 0}, SMALL_MINS, SMALL_MAXS, 1, 100},
        {"a point beside the wall", {0.5f, 640, 100}, {0, 0, 0}, POINT, POINT, 0, 100},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        prvm_edict_t *ent = Walker(c.origin[0], c.origin[1], c.origin[2], false, c.mins, c.maxs);
        EXPECT_EQ(SV_TestEntityPosition(ent, c.offset), c.stuck);
        EXPECT_FLOAT_EQ(Vec(ent, PRVM_FIELD_origin)[2], c.endz);
        PRVM_ED_Free(prog, ent);
    }
}

// Inside a brush entity, a world-only mover is free to the trace; the
// corner test, which asks the contents with brush entities included, finds
// a box stuck but skips a box whose mins equal its maxs.
TEST_F(SVWalk, TestEntityPositionCornersInABrushEntity)
{
    constexpr float SMALL_MINS[3] = {-1, -1, -1}, SMALL_MAXS[3] = {1, 1, 1}, POINT[3] = {0, 0, 0};
    Brush(WALK_DOOR);
    const float none[3] = {0, 0, 0};
    for (const bool point : {false, true}) {
        SCOPED_TRACE(point ? "point" : "box");
        prvm_edict_t *ent = Walker(712, 576, 64, false, point ? POINT : SMALL_MINS, point ? POINT : SMALL_MAXS);
        Num(ent, PRVM_FIELD_movetype) = MOVETYPE_FLY_WORLDONLY;
        EXPECT_EQ(SV_TestEntityPosition(ent, none), point ? 0 : 1);
        PRVM_ED_Free(prog, ent);
    }
}

// A place the world-only trace reached but that lies in a brush entity is
// reported and not taken.
TEST_F(SVWalk, TestEntityPositionRefusesAnEndInSolid)
{
    constexpr float POINT[3] = {0, 0, 0};
    Brush(WALK_DOOR);
    prvm_edict_t *ent = Walker(712, 576, -4, false, POINT, POINT);
    Num(ent, PRVM_FIELD_movetype) = MOVETYPE_FLY_WORLDONLY;
    const float up[3] = {0, 0, 20};
    int stuck = -1;
    EXPECT_EQ(Capture_Printed([&] { stuck = SV_TestEntityPosition(ent, up); }),
              "SV_TestEntityPosition: trace.endpos detected to be in solid. NOT using it.\n");
    EXPECT_EQ(stuck, 0);
    EXPECT_EQ(Vec(ent, PRVM_FIELD_origin)[2], -4);
}

// ---- Water ----

// The feet, waist and eye points give the level; the feet give the type.
TEST_F(SVWalk, CheckWaterLevels)
{
    const struct {
        const char *name;
        float x, z;
        int level, type, result;
    } cases[] = {
        {"dry", 128, 24 + CLIP_GAP, 0, CONTENTS_EMPTY, 0},
        {"feet in water", 160, 100, 1, CONTENTS_WATER, 0},
        {"waist in water", 160, 80, 2, CONTENTS_WATER, 1},
        {"under water", 160, 60, 3, CONTENTS_WATER, 1},
        {"under slime", 416, 60, 3, CONTENTS_SLIME, 1},
        {"under lava", 672, 60, 3, CONTENTS_LAVA, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        prvm_edict_t *ent = Walker(c.x, c.x == 128 ? 640 : 864, c.z, false);
        Num(ent, PRVM_FIELD_waterlevel) = 7;
        EXPECT_EQ(SV_CheckWater(ent), c.result);
        EXPECT_EQ(Num(ent, PRVM_FIELD_waterlevel), c.level);
        EXPECT_EQ(Num(ent, PRVM_FIELD_watertype), c.type);
        PRVM_ED_Free(prog, ent);
    }
}

// The transition function runs on a change from a tested type (not from
// 0), with the old and the new type, self the entity and time the server's.
TEST_F(SVWalk, CheckWaterContentsTransition)
{
    sv.time = 3;
    prvm_edict_t *ent = Walker(160, 864, 100, false);
    PRVM_EdictField(prog, ent, PRVM_FIELD_contentstransition)->i = PRVM_ED_FindFunctionNumber(prog, "on_transition");
    const std::string note = "transition self " + std::to_string(probe.Number(ent)) + " other 0 trace_ent 0 endpos 0 time 3\n";
    const struct {
        const char *name;
        float watertype, z;
        std::string log;
        float oldtype;
    } steps[] = {
        {"first test", 0, 100, "", 0},
        {"no change", CONTENTS_WATER, 100, "", 0},
        {"out of the water", CONTENTS_WATER, 200, note, CONTENTS_WATER},
        {"into the water", CONTENTS_EMPTY, 100, note, CONTENTS_EMPTY},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.name);
        Num(ent, PRVM_FIELD_watertype) = s.watertype;
        Vec(ent, PRVM_FIELD_origin)[2] = s.z;
        Global("transition_old") = 0;
        Global("transition_new") = 0;
        SV_CheckWater(ent);
        EXPECT_EQ(probe.Take(), s.log);
        EXPECT_EQ(Global("transition_old"), s.oldtype);
        const float newtype = s.log.empty() ? 0 : Num(ent, PRVM_FIELD_watertype);
        EXPECT_EQ(Global("transition_new"), newtype);
    }
    EXPECT_EQ(SV_CheckContentsTransition(ent, CONTENTS_WATER), 0);
    EXPECT_EQ(SV_CheckContentsTransition(ent, CONTENTS_LAVA), 1);
    EXPECT_EQ(probe.Take(), note);
    PRVM_EdictField(prog, ent, PRVM_FIELD_contentstransition)->i = 0;
    EXPECT_EQ(SV_CheckContentsTransition(ent, CONTENTS_LAVA), 0);
}

// ---- Walking ----

// Running at the steps from the floor: 16 and 18 are climbed (in one
// frame, or in the middle of the slide with the multiple-step switch), 24
// and anything with stepping off are not.
TEST_F(SVWalk, WalkerClimbsSteps)
{
    const struct {
        const char *name;
        float y;
        float stepheight;
        int nostep, multiple;
        bool waterjump;
        float top;                         // floor height the walker ends on
    } cases[] = {
        {"16", STEP16_Y, 18, 0, 0, false, 16},
        {"18", STEP18_Y, 18, 0, 0, false, 18},
        {"24", STEP24_Y, 18, 0, 0, false, 0},
        {"16, stepping in the slide", STEP16_Y, 18, 0, 1, false, 16},
        {"18, stepping in the slide", STEP18_Y, 18, 0, 1, false, 18},
        {"24, stepping in the slide", STEP24_Y, 18, 0, 1, false, 0},
        {"24 with a higher stride", STEP24_Y, 24, 0, 0, false, 24},
        {"16 with a lower stride", STEP16_Y, 12, 0, 0, false, 0},
        {"16 with stepping off", STEP16_Y, 18, 1, 0, false, 0},
        {"16 while water-jumping", STEP16_Y, 18, 0, 0, true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Cvar_SetValueQuick(&sv_stepheight, c.stepheight);
        Cvar_SetValueQuick(&sv_nostep, float(c.nostep));
        Cvar_SetValueQuick(&sv_gameplayfix_stepmultipletimes, float(c.multiple));
        prvm_edict_t *ent = Walker(220, c.y, 24 + CLIP_GAP);
        if (c.waterjump)
            Num(ent, PRVM_FIELD_flags) = FL_ONGROUND | FL_WATERJUMP;
        Walk(ent, 10, 200, 0);
        const float *origin = Vec(ent, PRVM_FIELD_origin);
        EXPECT_NEAR(origin[2], c.top + 24, 0.1);
        if (c.top) {
            EXPECT_GT(origin[0], 256 + 16);
        } else {
            EXPECT_LT(origin[0], 256 - 16);
        }
        PRVM_ED_Free(prog, ent);
    }
}

// Off the ground (jumping), only a flier, or a walker with the jump-step
// switch, climbs the step it runs into, and keeps rising as it was.
TEST_F(SVWalk, AirborneStepping)
{
    const struct {
        const char *name;
        int movetype, jumpstep;
        bool climbed;
        float velocityz;                   // after a climb, from 100
    } cases[] = {
        {"walker", MOVETYPE_WALK, 0, false, 0},
        {"walker with jump steps", MOVETYPE_WALK, 1, true, 60},
        {"flier", MOVETYPE_FLY, 0, true, 100},
        {"step mover", MOVETYPE_STEP, 1, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Cvar_SetValueQuick(&sv_jumpstep, float(c.jumpstep));
        prvm_edict_t *ent = Walker(236, STEP16_Y, 28, false);
        Num(ent, PRVM_FIELD_movetype) = float(c.movetype);
        Set(Vec(ent, PRVM_FIELD_velocity), 200, 0, 100);
        SV_WalkMove(ent);
        EXPECT_EQ(Vec(ent, PRVM_FIELD_origin)[0] > 240, c.climbed);
        if (c.climbed) {
            EXPECT_NEAR(Vec(ent, PRVM_FIELD_origin)[2], 16 + 24, 0.1);
            EXPECT_FLOAT_EQ(Vec(ent, PRVM_FIELD_velocity)[2], c.velocityz);
        }
        PRVM_ED_Free(prog, ent);
    }
}

// A refused step puts the walker back where its first slide left it, and
// it is listed in the world there, not where the step took it.
TEST_F(SVWalk, RefusedStepKeepsThePlainMove)
{
    prvm_edict_t *ent = Walker(236, STEP24_Y, 24 + CLIP_GAP);
    Walk(ent, 1, 200, 0);
    const float *origin = Vec(ent, PRVM_FIELD_origin);
    EXPECT_NEAR(origin[0], 240 - CLIP_GAP, 1e-4);
    EXPECT_NEAR(origin[2], 24 + CLIP_GAP, 1e-4);
    EXPECT_TRUE(OnGround(ent));
    EXPECT_EQ(Vec(ent, PRVM_FIELD_absmin)[2], origin[2] + PLAYER_MINS[2] - (sv_legacy_bbox_expand.integer ? 1 : 0));
    // Only the step's place lies in this box: the walker is not found there.
    const float mins[3] = {230, STEP24_Y - 4, 24 + 32 + 4}, maxs[3] = {250, STEP24_Y + 4, 24 + 32 + 12};
    std::vector<prvm_edict_t *> list(SV_MAX_EDICTSINBOX);
    const int count = SV_EntitiesInBox(mins, maxs, SV_MAX_EDICTSINBOX, list.data());
    for (int i = 0; i < count; i++)
        EXPECT_NE(list[std::size_t(i)], ent);
}

// Climbing beside a wall it runs along, a walker looking straight into the
// wall keeps half its speed along it; from looking 60 degrees off the wall
// on, nothing is lost.
TEST_F(SVWalk, WallFrictionOnTheStep)
{
    const struct {
        const char *name;
        float yaw;
        int friction;
        float speed;                       // along the wall afterwards
    } cases[] = {
        {"looking into the wall", -90, 1, 100},
        {"friction off", -90, 0, 200},
        {"looking 45 degrees off", -135, 1, 200 * (1.5f - std::sqrt(0.5f))},
        {"looking 60 degrees off", -30, 1, 200},
        {"looking along the wall", 0, 1, 200},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Cvar_SetValueQuick(&sv_wallfriction, float(c.friction));
        prvm_edict_t *ent = Walker(236, 16 + CLIP_GAP, 24 + CLIP_GAP);
        Set(Vec(ent, PRVM_FIELD_v_angle), 0, c.yaw, 0);
        Set(Vec(ent, PRVM_FIELD_velocity), 200, -200, 0);
        SV_WalkMove(ent);
        EXPECT_NEAR(Vec(ent, PRVM_FIELD_origin)[2], 16 + 24, 0.1);
        EXPECT_NEAR(Vec(ent, PRVM_FIELD_velocity)[0], c.speed, 0.01);
        EXPECT_EQ(Vec(ent, PRVM_FIELD_velocity)[1], 0);
        PRVM_ED_Free(prog, ent);
    }
}

// A walker that leaves its ground follows a drop of up to a step with the
// step-down switch, only when it was on ground, not rising, and a floor is
// there to land on; the step down itself leaves the on-ground flag off.
TEST_F(SVWalk, WalkerStepsDown)
{
    const struct {
        const char *name;
        int stepdown;
        float x, z, vx, vz;
        float endz;
    } cases[] = {
        {"off the 16 step", 1, 401, 40.1f, 200, 0, 24 + CLIP_GAP},
        {"off the 16 step, switch off", 0, 401, 40.1f, 200, 0, 38.1f},
        {"rising", 1, 401, 40.1f, 200, 100, 43.1f},
        {"airborne before", 1, 401, 40.1f, 200, 0, 38.1f},
        {"off the ledge", 1, 495, 88.1f, -200, 0, 86.1f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Cvar_SetValueQuick(&sv_gameplayfix_stepdown, float(c.stepdown));
        prvm_edict_t *ent = Walker(c.x, STEP16_Y, c.z, std::string(c.name) != "airborne before");
        Set(Vec(ent, PRVM_FIELD_velocity), c.vx, 0, c.vz);
        SV_WalkMove(ent);
        EXPECT_NEAR(Vec(ent, PRVM_FIELD_origin)[2], c.endz, 1e-3);
        EXPECT_FALSE(OnGround(ent));
        PRVM_ED_Free(prog, ent);
    }
}

// Running down a ramp faster than it falls, a walker leaves the surface;
// the step down puts it back on a floor, not on a slope too steep for one.
TEST_F(SVWalk, StepDownOntoRamps)
{
    Cvar_SetValueQuick(&sv_gameplayfix_stepdown, 1);
    const struct {
        const char *name;
        float y, speed;
        bool kept;
    } cases[] = {
        {"0.8", RAMP08_Y, 200, true},
        {"0.707", RAMP0707_Y, 200, true},
        {"0.7", RAMP07_Y, 100, false},
        {"0.45", RAMP045_Y, 100, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const z1map_ramp_t ramp = Ramp(c.y);
        const float z = RampRestZ(ramp, 990, c.y) + 0.1f;
        prvm_edict_t *ent = Walker(990, c.y, z);
        Set(Vec(ent, PRVM_FIELD_velocity), -c.speed, 0, 0);
        SV_WalkMove(ent);
        const float *origin = Vec(ent, PRVM_FIELD_origin);
        EXPECT_NEAR(origin[0], 990 - c.speed * 0.05f, 1e-3);
        if (c.kept) {
            EXPECT_NEAR(origin[2], RampRestZ(ramp, origin[0], c.y), 0.1);
        } else {
            EXPECT_NEAR(origin[2], z - 2, 1e-3);
        }
        PRVM_ED_Free(prog, ent);
    }
}

// Standing still without gravity on ground, the slide touches nothing: the
// short trace below keeps the on-ground flag on floors, not on steep ramps,
// and only with its switch.
TEST_F(SVWalk, DownTraceKeepsGround)
{
    Cvar_SetValueQuick(&sv_gameplayfix_nogravityonground, 1);
    const struct {
        const char *name;
        float y;
        int downtrace;
        bool onground;
    } cases[] = {
        {"floor", 640, 1, true},
        {"floor, switch off", 640, 0, false},
        {"ramp 0.707", RAMP0707_Y, 1, true},
        {"ramp 0.7", RAMP07_Y, 1, false},
        {"ramp 0.45", RAMP045_Y, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Cvar_SetValueQuick(&sv_gameplayfix_downtracesupportsongroundflag, float(c.downtrace));
        const float z = c.y == 640 ? 24.5f : RampRestZ(Ramp(c.y), 960, c.y) + 0.5f;
        prvm_edict_t *ent = Walker(960, c.y, z);
        SV_WalkMove(ent);
        EXPECT_EQ(OnGround(ent), c.onground);
        EXPECT_EQ(Vec(ent, PRVM_FIELD_origin)[2], z);
        PRVM_ED_Free(prog, ent);
    }
}

// A walker found stuck is freed by a unit offset, else moved back toward
// the last place it was free, else reported; a free one remembers where it
// is. Each case prints its developer line and no other.
TEST_F(SVWalk, WalkerUnstick)
{
    Cvar_SetValueQuick(&developer, 1);
    Cvar_SetValueQuick(&sv_gameplayfix_nogravityonground, 1);
    const struct {
        const char *name;
        float z, oldz;
        const char *printed;               // %i stands for the entity number
        float endz, endoldz;
    } cases[] = {
        {"free", 100, 300, "", 100, 100},
        {"one unit in the floor", 23, 300,
         "Unstuck player entity %i (classname \"player\") with offset 0.000000 0.000000 1.000000.\n", 24, 300},
        {"deep in the floor", -6, 100,
         "Unstuck player entity %i (classname \"player\") by restoring oldorigin.\n", 24 + CLIP_GAP, 100},
        {"deep in the floor, nowhere free", -6, -6, "Stuck player entity %i (classname \"player\").\n", -6, -6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        prvm_edict_t *ent = Walker(128, 640, c.z, false);
        Vec(ent, PRVM_FIELD_oldorigin)[2] = c.oldz;
        std::string expected = c.printed;
        if (const std::size_t at = expected.find("%i"); at != std::string::npos)
            expected.replace(at, 2, std::to_string(probe.Number(ent)));
        Num(ent, PRVM_FIELD_flags) = FL_ONGROUND;   // no gravity: the walk itself stays put
        EXPECT_EQ(Capture_Printed([&] { SV_WalkMove(ent); }), expected);
        EXPECT_NEAR(Vec(ent, PRVM_FIELD_origin)[2], c.endz, 1e-3);
        EXPECT_EQ(Vec(ent, PRVM_FIELD_oldorigin)[2], c.endoldz);
        PRVM_ED_Free(prog, ent);
    }
    // Without developer nothing is printed; without the switch nothing is freed.
    Cvar_SetValueQuick(&developer, 0);
    prvm_edict_t *ent = Walker(128, 640, 23, false);
    EXPECT_EQ(Capture_Printed([&] { SV_WalkMove(ent); }), "");
    Cvar_SetValueQuick(&sv_gameplayfix_unstickplayers, 0);
    Vec(ent, PRVM_FIELD_origin)[2] = 23;
    SV_WalkMove(ent);
    EXPECT_EQ(Vec(ent, PRVM_FIELD_origin)[2], 23);
}

} // namespace
