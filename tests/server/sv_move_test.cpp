// Monster movement: the ground test under a monster's box, single steps of
// walkers, fliers and swimmers on the physics room, and the chase of a goal
// through a ring of brush blocks that opens chosen headings, with a trigger
// whose touch function notes every heading the actor tried.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include "core/cvar.h"
#include "fixtures/svprobe_fixture.h"
#include "fixtures/vm_fixture.h"
#include "fixtures/z1map_fixture.h"
#include "models/model_shared.h"
#include "server/server.h"
#include "server/sv_main.h"
#include "server/sv_move.h"
#include "server/sv_phys.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"

namespace {

constexpr float MONSTER_MINS[3] = {-16, -16, -24};
constexpr float MONSTER_MAXS[3] = {16, 16, 32};
constexpr float GROUND_EPSILON = 0.1f;     // traces stop a hair above what they hit

float *Vec(prvm_prog_t *prog, prvm_edict_t *ent, prvm_knownfield_t field)
{
    return &PRVM_EdictField(prog, ent, field)->f;
}

float &Num(prvm_prog_t *prog, prvm_edict_t *ent, prvm_knownfield_t field)
{
    return PRVM_EdictField(prog, ent, field)->f;
}

int Flags(prvm_prog_t *prog, prvm_edict_t *ent)
{
    return int(Num(prog, ent, PRVM_FIELD_flags));
}

void Set(float *to, float x, float y, float z)
{
    to[0] = x, to[1] = y, to[2] = z;
}

// A stepping monster of the standard box, linked, facing east, turning at once.
prvm_edict_t *Monster(prvm_prog_t *prog, float x, float y, float z, int flags)
{
    prvm_edict_t *ent = PRVM_ED_Alloc(prog);
    Num(prog, ent, PRVM_FIELD_solid) = SOLID_SLIDEBOX;
    Num(prog, ent, PRVM_FIELD_movetype) = MOVETYPE_STEP;
    Num(prog, ent, PRVM_FIELD_flags) = float(flags | FL_MONSTER);
    Num(prog, ent, PRVM_FIELD_yaw_speed) = 360;
    Set(Vec(prog, ent, PRVM_FIELD_mins), MONSTER_MINS[0], MONSTER_MINS[1], MONSTER_MINS[2]);
    Set(Vec(prog, ent, PRVM_FIELD_maxs), MONSTER_MAXS[0], MONSTER_MAXS[1], MONSTER_MAXS[2]);
    Set(Vec(prog, ent, PRVM_FIELD_origin), x, y, z);
    SV_LinkEdict(ent);
    return ent;
}

// ---- Steps on the physics room ----

class SVMoveStep : public testing::Test {
protected:
    svprobe_t probe{[](progs_assembler_t &) {}, Z1Map_PhysicsRoom()};
    prvm_prog_t *prog = probe.prog;

    const float *Origin(prvm_edict_t *ent) const { return Vec(prog, ent, PRVM_FIELD_origin); }

    // Steps the move repeatedly; how many steps succeeded.
    int Walk(prvm_edict_t *ent, const float *move, int steps) const
    {
        int moved = 0;
        for (int i = 0; i < steps; i++)
            moved += SV_MoveStep(ent, move, true, false);
        return moved;
    }
};

TEST_F(SVMoveStep, GroundUnderEveryCornerWithinAStep)
{
    const struct {
        const char *name;
        float origin[3];
        float stepheight;
        float halfx;                       // half the box along x
        bool ground;
    } cases[] = {
        {"flat floor", {100, 600, 24}, 18, 16, true},
        {"half on the 16 step", {264, 64, 40}, 18, 16, true},
        {"over the 18 step: a corner's floor exactly a step below", {264, 192, 44}, 18, 16, true},
        {"over the 18 step: a corner's floor 18 below, stepheight 17.75", {264, 192, 44}, 17.75f, 16, false},
        {"half on the 24 step", {264, 320, 48}, 18, 16, false},
        {"half on the ledge: a corner finds nothing", {520, 64, 88}, 18, 16, false},
        {"astride the gap, 48 wide: solid under every corner", {656, 64, 88}, 18, 24, true},
        {"in the air", {100, 600, 100}, 18, 16, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Cvar_SetValueQuick(&sv_stepheight, c.stepheight);
        prvm_edict_t *ent = Monster(prog, c.origin[0], c.origin[1], c.origin[2], FL_ONGROUND);
        Vec(prog, ent, PRVM_FIELD_mins)[0] = -c.halfx;
        Vec(prog, ent, PRVM_FIELD_maxs)[0] = c.halfx;
        EXPECT_EQ(SV_CheckBottom(ent), c.ground);
        PRVM_ED_Free(prog, ent);
    }
    Cvar_SetValueQuick(&sv_stepheight, 18);
}

// From x 200 toward the steps (x 256..384) in four steps of 16.
TEST_F(SVMoveStep, WalkersClimbStepsAndFollowSlopes)
{
    const float move[3] = {16, 0, 0};
    const struct {
        const char *name;
        float y, height;
        bool climbs;
    } stairs[] = {
        {"16", 64, 16, true},
        {"18", 192, 18, true},
        {"24", 320, 24, false},
    };
    for (const auto &c : stairs) {
        SCOPED_TRACE(c.name);
        prvm_edict_t *ent = Monster(prog, 200, c.y, 24, FL_ONGROUND);
        EXPECT_EQ(Walk(ent, move, 4), c.climbs ? 4 : 2);
        EXPECT_EQ(Origin(ent)[0], c.climbs ? 264 : 232);
        EXPECT_NEAR(Origin(ent)[2], c.climbs ? 24 + c.height : 24, GROUND_EPSILON);
        EXPECT_EQ(Flags(prog, ent) & FL_PARTIALGROUND, 0);
        PRVM_ED_Free(prog, ent);
    }

    // The ramps start at x 896; one step puts the front of the box on them.
    const struct {
        const char *name;
        float y;
        int nosteep;
        bool climbs;
    } ramps[] = {
        {"normal z 0.8", 64, 0, true},
        {"normal z 0.8, steep slopes refused", 64, 1, true},
        {"normal z 0.45", 448, 0, true},
        {"normal z 0.45, steep slopes refused", 448, 1, false},
    };
    for (const auto &c : ramps) {
        SCOPED_TRACE(c.name);
        Cvar_SetValueQuick(&sv_gameplayfix_nostepmoveonsteepslopes, float(c.nosteep));
        prvm_edict_t *ent = Monster(prog, 870, c.y, 24, FL_ONGROUND);
        EXPECT_EQ(SV_MoveStep(ent, move, true, false), c.climbs);
        EXPECT_EQ(Origin(ent)[0], c.climbs ? 886 : 870);
        if (c.climbs) {
            EXPECT_GT(Origin(ent)[2], 24 + 1);
        } else {
            EXPECT_EQ(Origin(ent)[2], 24);
        }
        EXPECT_EQ(Num(prog, ent, PRVM_FIELD_groundentity), 0);
        PRVM_ED_Free(prog, ent);
    }
    Cvar_SetValueQuick(&sv_gameplayfix_nostepmoveonsteepslopes, 0);
}

// The ledges x 512..640 and 672..800 (y 0..128, 64 high) leave a gap of 32.
TEST_F(SVMoveStep, EdgesStopWalkersUnlessPartlyOffTheGround)
{
    const struct {
        const char *name;
        float start[3], move[3];
        int steps, partial;
        float end[3];
        bool ongroundafter, partialafter;
    } cases[] = {
        {"toward the gap", {616, 64, 88}, {16, 0, 0}, 5, 0, {616, 64, 88}, true, false},
        {"across the gap, partly off the ground", {616, 64, 88}, {16, 0, 0}, 5, FL_PARTIALGROUND,
         {696, 64, 88}, true, false},
        {"off the side", {600, 112, 88}, {0, 48, 0}, 1, 0, {600, 112, 88}, true, false},
        {"off the side, partly off the ground", {600, 112, 88}, {0, 48, 0}, 1, FL_PARTIALGROUND,
         {600, 160, 88}, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        prvm_edict_t *ent = Monster(prog, c.start[0], c.start[1], c.start[2], FL_ONGROUND | c.partial);
        Walk(ent, c.move, c.steps);
        EXPECT_EQ(Origin(ent)[0], c.end[0]);
        EXPECT_EQ(Origin(ent)[1], c.end[1]);
        EXPECT_NEAR(Origin(ent)[2], c.end[2], GROUND_EPSILON);
        EXPECT_EQ((Flags(prog, ent) & FL_ONGROUND) != 0, c.ongroundafter);
        EXPECT_EQ((Flags(prog, ent) & FL_PARTIALGROUND) != 0, c.partialafter);
        PRVM_ED_Free(prog, ent);
    }
}

// The first try keeps 30 to 40 units above the enemy; a blocked first try
// is tried again level.
TEST_F(SVMoveStep, FliersKeepTheirHeightAboveTheEnemy)
{
    const float move[3] = {16, 0, 0};
    const struct {
        const char *name;
        float z, enemyz;
        bool hasenemy, noenemy;
        float endz;
    } cases[] = {
        {"50 above", 200, 150, true, false, 192},
        {"35 above", 200, 165, true, false, 200},
        {"20 above", 200, 180, true, false, 208},
        {"50 above, the enemy ignored", 200, 150, true, true, 200},
        {"no enemy", 200, 150, false, false, 200},
        {"50 above, too near the floor to sink", 28, -22, true, false, 28},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        prvm_edict_t *enemy = Monster(prog, 500, 300, c.enemyz, 0);
        Num(prog, enemy, PRVM_FIELD_solid) = SOLID_NOT;
        SV_LinkEdict(enemy);
        prvm_edict_t *ent = Monster(prog, 500, 700, c.z, FL_FLY);
        PRVM_EdictField(prog, ent, PRVM_FIELD_enemy)->i = c.hasenemy ? probe.Number(enemy) : 0;
        EXPECT_TRUE(SV_MoveStep(ent, move, true, c.noenemy));
        EXPECT_EQ(Origin(ent)[0], 516);
        EXPECT_EQ(Origin(ent)[2], c.endz);
        PRVM_ED_Free(prog, ent);
        PRVM_ED_Free(prog, enemy);
    }
}

// The pool: water over x 64..256, y 768..960, z 0..96.
TEST_F(SVMoveStep, SwimmersStayInThePool)
{
    const struct {
        const char *name;
        float move[3];
        int steps, moved;
        float end[3];
    } cases[] = {
        {"toward the side", {20, 0, 0}, 6, 4, {240, 864, 48}},
        {"toward the surface", {0, 0, 20}, 3, 2, {160, 864, 88}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        prvm_edict_t *ent = Monster(prog, 160, 864, 48, FL_SWIM);
        EXPECT_EQ(Walk(ent, c.move, c.steps), c.moved);
        for (int k = 0; k < 3; k++)
            EXPECT_EQ(Origin(ent)[k], c.end[k]) << k;
        PRVM_ED_Free(prog, ent);
    }
}

// ---- The chase ----

// Headings are indices 0..7 of the eight directions, 45 degrees apart.
constexpr int NOWHERE = -1;

// A room 0..512 x 0..512 x 0..256 whose blocks "*1".."*8" close heading i
// of an actor of the standard box at the centre (side blocks for the axes,
// corner blocks for the diagonals, each out of the others' way for a step of
// 16), and "*9", a platform x 64..128, y 64..128, z 64..80.
z1map_t ChaseRoom()
{
    z1map_t map;
    map.rooms.push_back({.mins = {0, 0, 0}, .maxs = {512, 512, 256}});
    const float blocks[9][4] = {
        {285, 244, 320, 268}, {276, 276, 320, 320}, {244, 285, 268, 320}, {192, 276, 236, 320},
        {192, 244, 227, 268}, {192, 192, 236, 236}, {244, 192, 268, 227}, {276, 192, 320, 236},
    };
    for (int i = 0; i < 8; i++)
        map.blocks.push_back({.mins = {blocks[i][0], blocks[i][1], 0}, .maxs = {blocks[i][2], blocks[i][3], 256}});
    map.blocks.push_back({.mins = {64, 64, 64}, .maxs = {128, 128, 80}});
    return map;
}

// chase(): movetogoal(dist) on self, its result in result (the return cell
// primed with 7 first); unargued(): movetogoal without its argument;
// heading(): the touch function that notes other's ideal_yaw and returns it,
// leaving it in the return cell of the chase that ran the touch.
void ChaseProgram(progs_assembler_t &p)
{
    p.field("ideal_yaw", ev_float);
    p.global("dist", ev_float);
    p.global("result", ev_float);
    p.global("yaw", ev_float);
    p.builtin("movetogoal", 67, 1);
    p.builtin("ftos", 26, 1);
    p.function("chase", {}, {},
               {{OP_STORE_F, p.constant(7), OFS_RETURN},
                {OP_STORE_F, "dist", OFS_PARM0},
                {OP_CALL1, "movetogoal"},
                {OP_STORE_F, OFS_RETURN, "result"},
                {OP_DONE}});
    p.function("unargued", {}, {}, {{OP_CALL0, "movetogoal"}, {OP_DONE}});
    p.function("heading", {}, {},
               {{OP_FIELD_F, "other", "ideal_yaw", "yaw"},
                {OP_STORE_F, "yaw", OFS_PARM0},
                {OP_CALL1, "ftos"},
                {OP_STORE_S, OFS_RETURN, OFS_PARM0},
                {OP_CALL1, "note"},
                {OP_RETURN, "yaw"}});
}

// The blocks as brush entities, the trigger that notes headings, the actor
// at the centre and its goal.
class chasescene_t {
public:
    explicit chasescene_t(svprobe_t &p) : probe(p)
    {
        for (int i = 0; i < 9; i++) {
            prvm_edict_t *ent = PRVM_ED_Alloc(prog);
            Num(prog, ent, PRVM_FIELD_movetype) = MOVETYPE_PUSH;
            Num(prog, ent, PRVM_FIELD_modelindex) = float(i + 2);
            const model_t *model = SV_GetModelByIndex(i + 2);
            EXPECT_NE(model, nullptr);
            for (int k = 0; model && k < 3; k++) {
                Vec(prog, ent, PRVM_FIELD_mins)[k] = model->normalmins[k];
                Vec(prog, ent, PRVM_FIELD_maxs)[k] = model->normalmaxs[k];
            }
            blocks.push_back(ent);
        }
        trigger = PRVM_ED_Alloc(prog);
        Num(prog, trigger, PRVM_FIELD_solid) = SOLID_TRIGGER;
        PRVM_EdictField(prog, trigger, PRVM_FIELD_touch)->i = PRVM_ED_FindFunctionNumber(prog, "heading");
        Set(Vec(prog, trigger, PRVM_FIELD_origin), 256, 256, 128);
        Set(Vec(prog, trigger, PRVM_FIELD_mins), -256, -256, -128);
        Set(Vec(prog, trigger, PRVM_FIELD_maxs), 256, 256, 128);
        SV_LinkEdict(trigger);
        goal = PRVM_ED_Alloc(prog);
        actor = Monster(prog, 256, 256, 24, FL_ONGROUND);
        PRVM_EdictField(prog, actor, PRVM_FIELD_goalentity)->i = probe.Number(goal);
        Close({});
    }

    // Closes the given headings with their blocks, opens the rest; the
    // platform stands when asked.
    void Close(const std::set<int> &headings, bool platform = false) const
    {
        for (int i = 0; i < 9; i++) {
            const bool solid = i < 8 ? headings.count(i) != 0 : platform;
            Num(prog, blocks[std::size_t(i)], PRVM_FIELD_solid) = solid ? SOLID_BSP : SOLID_NOT;
            SV_LinkEdict(blocks[std::size_t(i)]);
        }
    }

    // The actor at x, y, z with this ideal yaw, facing it; the log emptied.
    void Place(float x, float y, float z, float idealyaw, int flags = FL_ONGROUND) const
    {
        Set(Vec(prog, actor, PRVM_FIELD_origin), x, y, z);
        Num(prog, actor, PRVM_FIELD_ideal_yaw) = idealyaw;
        Vec(prog, actor, PRVM_FIELD_angles)[1] = idealyaw;
        Num(prog, actor, PRVM_FIELD_flags) = float(flags | FL_MONSTER);
        SV_LinkEdict(actor);
        probe.Take();
    }

    void Goal(float x, float y) const
    {
        Set(Vec(prog, goal, PRVM_FIELD_origin), x, y, 24);
        SV_LinkEdict(goal);
    }

    // movetogoal(16) as the actor's program calls it; its result.
    float Chase(const char *function = "chase")
    {
        prvm_cell_t *self = PRVM_GlobalField(prog, PRVM_GLOBAL_self);
        self->i = probe.Number(actor);
        prog->globals[PRVM_ED_FindGlobalOffset(prog, "dist")].f = 16;
        error = VMFixture_Run(prog, PRVM_ED_FindFunctionNumber(prog, function), "no chase function");
        return prog->globals[PRVM_ED_FindGlobalOffset(prog, "result")].f;
    }

    // The headings tried since the last call, as the trigger noted them.
    std::vector<int> Tried() const
    {
        std::vector<int> yaws;
        const std::string log = probe.Take();
        for (std::size_t at = 0; at < log.size(); at = log.find('\n', at) + 1)
            yaws.push_back(std::stoi(log.substr(at, log.find(' ', at) - at)));
        return yaws;
    }

    const float *Origin() const { return Vec(prog, actor, PRVM_FIELD_origin); }
    float IdealYaw() const { return Num(prog, actor, PRVM_FIELD_ideal_yaw); }

    svprobe_t &probe;
    prvm_prog_t *const prog = probe.prog;
    std::vector<prvm_edict_t *> blocks;
    prvm_edict_t *trigger = nullptr, *goal = nullptr, *actor = nullptr;
    std::string error;                     // the host error of the last chase, "" for none
};

class SVChase : public testing::Test {
protected:
    svprobe_t probe{ChaseProgram, ChaseRoom()};
    chasescene_t scene{probe};
    prvm_prog_t *prog = probe.prog;
};

// Outcomes that no random choice can change: the heading taken (or none),
// the final ideal_yaw and the result; the turnaround is only ever the last
// heading tried. Each row runs eight times, under other random choices.
TEST_F(SVChase, HeadingsTowardTheGoal)
{
    const float c = 256;
    const struct {
        const char *name;
        float goal[2];
        float idealyaw;
        std::set<int> closed;
        int taken;
        float finalyaw;
    } cases[] = {
        {"east, within 10 on y", {c + 200, c + 8}, 90, {2}, 0, 0},
        {"north-east", {c + 141, c + 141}, 135, {3}, 1, 45},
        {"north, within 10 on x", {c - 8, c + 200}, 180, {4}, 2, 90},
        {"north-west", {c - 141, c + 141}, 225, {5}, 3, 135},
        {"west", {c - 200, c}, 270, {6}, 4, 180},
        {"south-west", {c - 141, c - 141}, 315, {7}, 5, 225},
        {"south", {c, c - 200}, 0, {0}, 6, 270},
        {"south-east", {c + 141, c - 141}, 45, {1}, 7, 315},
        {"the diagonal closed, the steeper axis first", {c + 100, c + 150}, 225, {1, 5}, 2, 90},
        {"one heading open", {c + 200, c}, 0, {0, 1, 2, 4, 5, 6, 7}, 3, 135},
        {"only the turnaround open", {c + 200, c}, 0, {0, 1, 2, 3, 5, 6, 7}, 4, 180},
        {"nothing open: back to the old heading", {c + 200, c}, 100, {0, 1, 2, 3, 4, 5, 6, 7}, NOWHERE, 90},
    };
    for (int run = 0; run < 8; run++) {
        for (const auto &k : cases) {
            SCOPED_TRACE(testing::Message() << k.name << ", run " << run);
            scene.Close(k.closed);
            scene.Goal(k.goal[0], k.goal[1]);
            scene.Place(c, c, 24, k.idealyaw);
            EXPECT_EQ(scene.Chase(), k.taken == NOWHERE ? 0 : 1);
            EXPECT_EQ(scene.error, "");
            const double radians = k.taken * 45 * std::numbers::pi / 180;
            const float along = k.taken == NOWHERE ? 0 : 16;
            EXPECT_NEAR(scene.Origin()[0], c + along * std::cos(radians), 1e-3);
            EXPECT_NEAR(scene.Origin()[1], c + along * std::sin(radians), 1e-3);
            EXPECT_EQ(scene.IdealYaw(), k.finalyaw);
            EXPECT_EQ(Flags(prog, scene.actor) & FL_PARTIALGROUND, 0);

            const std::vector<int> tried = scene.Tried();
            ASSERT_FALSE(tried.empty());
            EXPECT_LE(tried.size(), 13u);
            if (k.taken != NOWHERE) {
                EXPECT_EQ(tried.back(), int(k.finalyaw));
            }
            const int turnaround = (int(k.idealyaw) / 45 * 45 + 180) % 360;
            for (std::size_t i = 0; i + 1 < tried.size(); i++)
                EXPECT_NE(tried[i], turnaround) << "attempt " << i;
        }
    }
}

// Every path writes the result: the early stops give 0 and move nothing. The
// goal's linked box (grown by the legacy unit) starts at 256 + 34 - 1, the
// actor's reach ends at 256 + 16 + 1 + 16.
TEST_F(SVChase, EarlyStopsReturnZeroAndStayPut)
{
    const float c = 256;
    scene.Goal(c + 200, c);
    const struct {
        const char *name;
        int flags;
        bool enemy;
        float goal[2];
        float result;
        bool moves;
    } cases[] = {
        {"neither on the ground nor flying nor swimming", 0, false, {c + 200, c}, 0, false},
        {"the enemy's goal just within reach", FL_ONGROUND, true, {c + 34, c}, 0, false},
        {"the enemy's goal just beyond reach", FL_ONGROUND, true, {c + 35, c}, 1, true},
        {"a flier off the ground", FL_FLY, false, {c + 200, c}, 1, true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        scene.Goal(k.goal[0], k.goal[1]);
        scene.Place(c, c, 24, 0, k.flags);
        PRVM_EdictField(prog, scene.actor, PRVM_FIELD_enemy)->i = k.enemy ? probe.Number(scene.goal) : 0;
        EXPECT_EQ(scene.Chase(), k.result);
        EXPECT_EQ(scene.Origin()[0] != c, k.moves);
        EXPECT_EQ(scene.Tried().empty(), !k.moves);
    }
}

TEST_F(SVChase, FloorTakenAwayLeavesThePartialGroundBit)
{
    scene.Close({}, true);
    scene.Goal(400, 96);
    scene.Place(96, 96, 104, 0);
    ASSERT_TRUE(SV_CheckBottom(scene.actor));
    scene.Close({}, false);
    EXPECT_EQ(scene.Chase(), 0);
    EXPECT_EQ(scene.Tried().size() >= 10, true);
    EXPECT_EQ(scene.Origin()[0], 96);
    EXPECT_NE(Flags(prog, scene.actor) & FL_PARTIALGROUND, 0);
    // Partly off the ground, the next step walks off into the air.
    EXPECT_EQ(scene.Chase(), 1);
    EXPECT_NEAR(std::hypot(scene.Origin()[0] - 96, scene.Origin()[1] - 96), 16, 1e-3);
    EXPECT_EQ(scene.Origin()[2], 104);
    EXPECT_EQ(Flags(prog, scene.actor) & FL_ONGROUND, 0);
}

TEST_F(SVChase, TurningBeforeStepping)
{
    const struct {
        const char *name;
        float yaw, heading, speed;
        std::set<int> closed;
        bool result, moves;
        float facing;
    } cases[] = {
        {"turned at once", 0, 90, 360, {}, true, true, 90},
        {"a slow turn to the right only turns", 0, 270, 20, {}, true, false, 340},
        {"a closed heading", 0, 90, 360, {2}, false, false, 90},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        scene.Close(k.closed);
        scene.Place(256, 256, 24, k.yaw);
        Num(prog, scene.actor, PRVM_FIELD_yaw_speed) = k.speed;
        PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i = probe.Number(scene.actor);
        EXPECT_EQ(SV_StepDirection(scene.actor, k.heading, 16), k.result);
        EXPECT_EQ(scene.Origin()[1] != 256, k.moves);
        EXPECT_EQ(Vec(prog, scene.actor, PRVM_FIELD_angles)[1], k.facing);
        EXPECT_EQ(Num(prog, scene.actor, PRVM_FIELD_ideal_yaw), k.heading);
        // Relinked and touching whether or not it moved.
        EXPECT_EQ(scene.Tried(), std::vector<int>{int(k.heading)});
    }
}

// With every heading closed, toward a goal to the north-east from a heading
// of 135: the current heading (on three chases in four), the diagonal, both
// axes in an order a coin picks, the old heading, the other seven in an
// order a coin picks, and last the turnaround; over 40 chases both coins
// fall both ways.
TEST_F(SVChase, FullSearchOrder)
{
    const std::vector<int> ascending = {0, 45, 90, 135, 180, 225, 270};
    const std::vector<int> descending(ascending.rbegin(), ascending.rend());
    std::set<std::vector<int>> searches, axes;
    std::set<std::size_t> sizes;
    scene.Close({0, 1, 2, 3, 4, 5, 6, 7});
    scene.Goal(256 + 141, 256 + 141);
    for (int run = 0; run < 40; run++) {
        SCOPED_TRACE(run);
        scene.Place(256, 256, 24, 135);
        EXPECT_EQ(scene.Chase(), 0);
        std::vector<int> tried = scene.Tried();
        ASSERT_GE(tried.size(), 12u);
        sizes.insert(tried.size());
        if (tried.size() == 13) {
            EXPECT_EQ(tried.front(), 135);
            tried.erase(tried.begin());
        }
        ASSERT_EQ(tried.size(), 12u);
        EXPECT_EQ(tried[0], 45);
        const std::vector<int> axis(tried.begin() + 1, tried.begin() + 3);
        EXPECT_EQ(std::set<int>(axis.begin(), axis.end()), (std::set<int>{0, 90}));
        axes.insert(axis);
        EXPECT_EQ(tried[3], 135);
        const std::vector<int> search(tried.begin() + 4, tried.begin() + 11);
        EXPECT_TRUE(search == ascending || search == descending) << testing::PrintToString(search);
        searches.insert(search);
        EXPECT_EQ(tried[11], 315);
        EXPECT_EQ(scene.IdealYaw(), 135);
    }
    EXPECT_EQ(searches.size(), 2u);
    EXPECT_EQ(axes.size(), 2u);
    EXPECT_EQ(sizes, (std::set<std::size_t>{12, 13}));
}

TEST_F(SVChase, WrongArgumentCountEndsTheGame)
{
    // The error unwinds as the host's would, without ending this process.
    const auto saved = prog->error_callback;
    prog->error_callback = progs_test_error;
    scene.Chase("unargued");
    prog->error_callback = saved;
    EXPECT_EQ(scene.error, "SV_MoveToGoal wrong parameter count 0 (1 expected ) !");
}

// Headings of 20 chases toward a goal behind closed headings, in a level
// spawned with the seed.
std::vector<int> SeededChase(const char *seed)
{
    svprobe_t probe{[seed](progs_assembler_t &p) {
                        Cvar_SetQuick(&sv_random_seed, seed);   // read when the level spawns
                        ChaseProgram(p);
                    },
                    ChaseRoom()};
    chasescene_t scene{probe};
    scene.Close({0, 1, 2});
    scene.Goal(456, 456);
    scene.Place(256, 256, 24, 45);
    std::vector<int> headings;
    for (int i = 0; i < 20; i++) {
        scene.Chase();
        const std::vector<int> tried = scene.Tried();
        headings.insert(headings.end(), tried.begin(), tried.end());
        headings.push_back(-1);
    }
    return headings;
}

TEST(SVChaseSeeded, OneSeedTakesTheSameHeadings)
{
    const std::vector<int> first = SeededChase("1234");
    EXPECT_EQ(SeededChase("1234"), first);
    EXPECT_NE(SeededChase("4321"), first);
}

} // namespace
