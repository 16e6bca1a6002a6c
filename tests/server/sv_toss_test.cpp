// Thrown, bouncing and flying entities and the moves every movement type
// shares: bounces and stops, landings and lost support, slides, the impact
// touches of both sides, the program relocating a mover, the unstick search,
// the nudge out of solid and the water state.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "core/cvar.h"
#include "core/host.h"
#include "fixtures/svc_decoder.h"
#include "fixtures/svprobe_fixture.h"
#include "fixtures/z1map_fixture.h"
#include "server/server.h"
#include "server/sv_phys.h"
#include "server/sv_phys_toss.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_string.h"
#include "world/collision.h"

namespace {

// Builtin numbers are indexes into the server's builtin table, so this one and the next must match
// the slots where that table holds setorigin and remove. The test program calls both by these
// numbers.
constexpr int BI_SETORIGIN = 2;
constexpr int BI_REMOVE = 15;

// A slot of the server's table that no builtin fills, for the test's own.
int SVToss_FreeSlotFromTop()
{
    // The walk starts at the last slot and stops at the first empty one, so the table must have an
    // empty slot for it to end.
    int slot = svvm_numbuiltins - 1;
    while (svvm_builtins[std::size_t(slot)])
        --slot;
    return slot;
}

// The program declares moveagain with this number and SetUp stores the function under it. The two
// uses must agree, or the program's call would reach a different slot.
const int sv_toss_moveagain = SVToss_FreeSlotFromTop();

// moveagain(e): a move of e by nothing, nested in a move of e in progress.
void SVToss_MoveAgain(prvm_prog_t *prog)
{
    trace_t trace;
    const float none[3] = {0, 0, 0};
    // Even a move of zero length goes through the mark that SV_MoveAndImpact keeps on the entity.
    // The outer move then finds its own mark gone, which ProgramMovingTheMoverEndsItsFrame checks
    // by the printed message.
    SV_MoveAndImpact(&trace, VM_ParmEdict(prog, 0), none, false);
}

// The room 0..256 x 0..256 x 0..128, or the physics room with its ramps and liquids.
template <z1map_t (*map)()>
class SVTossOn : public testing::Test {
protected:
    // These offsets are filled in by the lambda that builds probe's program, so they have to be
    // declared before probe. Members are initialised in order of declaration, and placed after it
    // their initialisers would reset the offsets to 0.
    int movernormal = 0, targetnormal = 0; // cells where the touches keep the plane they saw
    int moverdist = 0, targetdist = 0;
    int oldcontents = 0, newcontents = 0;  // what contentstransition was given
    svprobe_t probe{[this](progs_assembler_t &p) {
        p.builtin("setorigin", BI_SETORIGIN, 2);
        p.builtin("remove", BI_REMOVE, 1);
        p.builtin("moveagain", sv_toss_moveagain, 1);
        // The place where the relocating touches put an entity. Its x of 200 can't be mistaken for
        // the 112 where a blocked move stops or the 120 where a free one would end.
        p.global_vector("spot", 200, 100, 50);
        // Builds a function that first writes its log line, then runs the extra statements, then
        // returns. Logging first means the line shows the state before those statements move or
        // free an entity.
        auto noting = [&](const char *name, std::vector<progs_asm_statement_t> more) {
            std::vector<progs_asm_statement_t> code = svprobe_t::Noting(p, name);
            code.insert(code.end(), more.begin(), more.end());
            code.push_back({OP_DONE});
            p.function(name, {}, {}, code);
        };
        // The returned value is the global's offset in prog->globals. A vector takes three cells
        // from there, which the tests read back one by one.
        movernormal = p.global_vector("movernormal", 0, 0, 0);
        moverdist = p.global("moverdist", ev_float);
        targetnormal = p.global_vector("targetnormal", 0, 0, 0);
        targetdist = p.global("targetdist", ev_float);
        // The plane is copied to globals of the mover's own because the trace globals are set anew
        // for the other side's touch. With separate cells a test can compare both views after the
        // move.
        noting("mover", {{OP_STORE_V, "trace_plane_normal", "movernormal"},
                         {OP_STORE_F, "trace_plane_dist", "moverdist"}});
        noting("target", {{OP_STORE_V, "trace_plane_normal", "targetnormal"},
                          {OP_STORE_F, "trace_plane_dist", "targetdist"}});
        // The argument goes into the first parameter cell before the call. Here it is the entity
        // that was touched, and in the next function the one whose touch is running.
        noting("removes_other", {{OP_STORE_ENT, "other", OFS_PARM0}, {OP_CALL1, "remove"}});
        noting("removes_self", {{OP_STORE_ENT, "self", OFS_PARM0}, {OP_CALL1, "remove"}});
        // A parameter takes three cells, enough for a vector, so the second argument of setorigin
        // starts at OFS_PARM0 + 3.
        noting("relocates_other",
               {{OP_STORE_ENT, "other", OFS_PARM0}, {OP_STORE_V, "spot", OFS_PARM0 + 3}, {OP_CALL2, "setorigin"}});
        noting("relocates_self",
               {{OP_STORE_ENT, "self", OFS_PARM0}, {OP_STORE_V, "spot", OFS_PARM0 + 3}, {OP_CALL2, "setorigin"}});
        // Starts a second move of the same entity while the first is still in its impact touch.
        noting("moves_self_again", {{OP_STORE_ENT, "self", OFS_PARM0}, {OP_CALL1, "moveagain"}});
        // contentstransition(old, new): keeps both, then notes.
        oldcontents = p.global("oldcontents", ev_float);
        newcontents = p.global("newcontents", ev_float);
        // This function is put together by hand because noting declares its functions without
        // parameters, and this one needs the two contents values it is called with.
        std::vector<progs_asm_statement_t> transition = {{OP_STORE_F, "from", "oldcontents"},
                                                         {OP_STORE_F, "to", "newcontents"}};
        for (const auto &statement : svprobe_t::Noting(p, "transition"))
            transition.push_back(statement);
        transition.push_back({OP_DONE});
        p.function("transition", {{"from", ev_float}, {"to", ev_float}}, {}, transition);
    }, map()};
    prvm_prog_t *prog = probe.prog;
    // A private copy of the builtin table, so that adding moveagain leaves the server's shared
    // table as it was.
    std::array<prvm_builtin_t, svvm_numbuiltins> builtins{};
    const prvm_builtin_t *probebuiltins = nullptr;

    void SetUp() override
    {
        // The original pointer is kept for TearDown, and the copy is filled before the program is
        // pointed at it, so that the standard builtins go on working.
        probebuiltins = prog->builtins;
        std::copy(probebuiltins, probebuiltins + svvm_numbuiltins, builtins.begin());
        builtins[std::size_t(sv_toss_moveagain)] = SVToss_MoveAgain;
        prog->builtins = builtins.data();
        // With frames of 0.05 s a speed of 200 covers 10 units a frame, and full gravity changes
        // the vertical speed by 40. The distances and speeds expected below rest on this value.
        sv.frametime = 0.05;
    }

    // The array is declared after probe and so is destroyed before it. Putting the old pointer
    // back here keeps the program from pointing at a dead array while probe is torn down.
    void TearDown() override { prog->builtins = probebuiltins; }

    // The pointer leads straight to the first of the field's three floats in the entity, so a
    // write takes effect at once. A changed origin or box still needs SV_LinkEdict before the
    // world's links know of it.
    float *Vec(prvm_edict_t *ent, prvm_knownfield_t field) const { return &PRVM_EdictField(prog, ent, field)->f; }

    static void Set(float *v, float x, float y, float z)
    {
        v[0] = x;
        v[1] = y;
        v[2] = z;
    }

    // An entity of the movement type with a box of half size h (0: a point) at origin.
    prvm_edict_t *Thing(int movetype, float solid, const std::array<float, 3> &origin, float h = 0,
                        const char *touch = nullptr) const
    {
        // Spawn's own position is only a start: origin and box are written below, and linking
        // comes last because it works out the entity's bounds in the world from them.
        prvm_edict_t *ent = probe.Spawn(solid, 0, touch);
        PRVM_EdictField(prog, ent, PRVM_FIELD_movetype)->f = float(movetype);
        Set(Vec(ent, PRVM_FIELD_origin), origin[0], origin[1], origin[2]);
        Set(Vec(ent, PRVM_FIELD_mins), -h, -h, -h);
        Set(Vec(ent, PRVM_FIELD_maxs), h, h, h);
        SV_LinkEdict(ent);
        return ent;
    }

    // A box of the solid type with the given half sizes at origin.
    prvm_edict_t *Block(float solid, const std::array<float, 3> &origin, const std::array<float, 3> &half,
                        const char *touch = nullptr) const
    {
        // Unlike Thing, this leaves the movement type as Spawn set it and takes a half size per
        // axis, which gives flat platforms as well as cubes.
        prvm_edict_t *ent = probe.Spawn(solid, 0, touch);
        Set(Vec(ent, PRVM_FIELD_origin), origin[0], origin[1], origin[2]);
        Set(Vec(ent, PRVM_FIELD_mins), -half[0], -half[1], -half[2]);
        Set(Vec(ent, PRVM_FIELD_maxs), half[0], half[1], half[2]);
        SV_LinkEdict(ent);
        return ent;
    }

    // The program keeps its flags as a float, so they are turned into an int before bits can be
    // tested.
    int Flags(prvm_edict_t *ent) const { return int(PRVM_EdictField(prog, ent, PRVM_FIELD_flags)->f); }

    // Fills entity numbers into an expected log, since they are known only once the entities
    // exist. With mover 3 and target 2, "self #M other #T" becomes "self 3 other 2".
    std::string Numbered(std::string text, prvm_edict_t *mover, prvm_edict_t *target) const
    {
        for (const auto &[key, ent] : {std::pair{"M", mover}, std::pair{"T", target}}) {
            const std::string number = std::to_string(probe.Number(ent));
            // Replaces the two characters of the mark until none is left. The loop ends because
            // the digits put in hold no new mark.
            for (std::size_t at; (at = text.find(std::string("#") + key)) != std::string::npos;)
                text.replace(at, 2, number);
        }
        return text;
    }
};

using SVToss = SVTossOn<Z1Map_Room>;
using SVTossRoom = SVTossOn<Z1Map_PhysicsRoom>;

// The rebound is the speed after gravity times the bounce factor, and the entity rests if that is
// below the stop speed of 60. From -160 gravity makes -200 and the rebound is 100, which goes on;
// from -60 it makes -100 and 50, which rests. The light grenade takes half the gravity and has
// half the stop speed: -70 becomes -90, and the rebound of 45 is above 30. The flying and missile
// types take no gravity.
TEST_F(SVToss, BouncesAndStopsByMovetype)
{
    // A point 0.25 above the floor, falling: every first move meets the floor.
    const struct {
        const char *name;
        int movetype;
        // Zero in one of these fields stands for the default: half the speed back for a grenade,
        // the whole of it for a bouncing missile, and full gravity.
        float bouncefactor, bouncestop, gravity;
        float vz;                          // at the start of the frame; gravity takes 40 x gravity first
        float expectedvz;
        bool rests;
    } cases[] = {
        {"grenade rebounds at half", MOVETYPE_BOUNCE, 0, 0, 0, -160, 100, false},
        {"grenade below its stop speed", MOVETYPE_BOUNCE, 0, 0, 0, -60, 0, true},
        {"grenade of bouncefactor 1", MOVETYPE_BOUNCE, 1, 0, 0, -160, 200, false},
        {"grenade of bouncefactor 0.2", MOVETYPE_BOUNCE, 0.2f, 0, 0, -160, 0, true},
        {"grenade of bouncestop 0.5", MOVETYPE_BOUNCE, 0, 0.5f, 0, -160, 0, true},
        {"light grenade, lower stop", MOVETYPE_BOUNCE, 0, 0, 0.5f, -70, 45, false},
        {"bouncing missile reflects whole", MOVETYPE_BOUNCEMISSILE, 0, 0, 0, -200, 200, false},
        {"bouncing missile never rests", MOVETYPE_BOUNCEMISSILE, 0, 0, 0, -10, 10, false},
        {"bouncing missile of bouncefactor 0.5", MOVETYPE_BOUNCEMISSILE, 0.5f, 0, 0, -200, 100, false},
        {"tossed lands", MOVETYPE_TOSS, 0, 0, 0, -160, 0, true},
        {"flying lands", MOVETYPE_FLY, 0, 0, 0, -200, 0, true},
        {"missile lands", MOVETYPE_FLYMISSILE, 0, 0, 0, -200, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The slowest case falls at 10, which is 0.5 units in a frame, so a start 0.25 above the
        // floor makes sure that it gets there too.
        prvm_edict_t *ent = Thing(c.movetype, SOLID_BBOX, {128, 128, 0.25f});
        PRVM_EdictField(prog, ent, PRVM_FIELD_bouncefactor)->f = c.bouncefactor;
        PRVM_EdictField(prog, ent, PRVM_FIELD_bouncestop)->f = c.bouncestop;
        PRVM_EdictField(prog, ent, PRVM_FIELD_gravity)->f = c.gravity;
        Set(Vec(ent, PRVM_FIELD_velocity), 0, 0, c.vz);
        Set(Vec(ent, PRVM_FIELD_avelocity), 0, 90, 0);
        SV_Physics_TossBounce(ent);
        EXPECT_FLOAT_EQ(Vec(ent, PRVM_FIELD_velocity)[2], c.expectedvz);
        EXPECT_EQ((Flags(ent) & FL_ONGROUND) != 0, c.rests);
        // Coming to rest stops the spin, while a bounce leaves it alone.
        EXPECT_EQ(Vec(ent, PRVM_FIELD_avelocity)[1], c.rests ? 0 : 90);
        // The turn of 90 x 0.05 = 4.5 degrees is made in either case, so the angles must advance
        // before a landing clears the spin.
        EXPECT_EQ(Vec(ent, PRVM_FIELD_angles)[1], 4.5f);
        EXPECT_GE(Vec(ent, PRVM_FIELD_origin)[2], 0);
        // Freed at once, so that the next case's entity at the same place does not meet this one.
        PRVM_ED_Free(prog, ent);
    }
}

TEST_F(SVToss, SlidesAlongAWallOnlyWhenAsked)
{
    // Flying at 45 degrees into the east wall (x 256), 6 of its 20 units along x left.
    for (const int slide : {1, 0}) {
        SCOPED_TRACE(slide);
        Cvar_SetValueQuick(&sv_gameplayfix_slidemoveprojectiles, float(slide));
        prvm_edict_t *ent = Thing(MOVETYPE_FLY, SOLID_BBOX, {250, 100, 64});
        // The frame's move is 20 units along x and 20 along y. The wall is met after 6 of them, at
        // y 106; with the slide the other 14 units along y are still made, which ends at y 120.
        Set(Vec(ent, PRVM_FIELD_velocity), 400, 400, 0);
        SV_Physics_TossBounce(ent);
        EXPECT_NEAR(Vec(ent, PRVM_FIELD_origin)[0], 256, 0.1);
        EXPECT_NEAR(Vec(ent, PRVM_FIELD_origin)[1], slide ? 120 : 106, 0.1);
        // The speed into the wall is lost with the switch on or off. The switch decides only
        // whether the rest of the frame's time is used.
        EXPECT_EQ(Vec(ent, PRVM_FIELD_velocity)[0], 0);
        EXPECT_EQ(Vec(ent, PRVM_FIELD_velocity)[1], 400);
        // A wall does not hold an entity up, so meeting it must not set the ground flag.
        EXPECT_EQ(Flags(ent) & FL_ONGROUND, 0);
        PRVM_ED_Free(prog, ent);
    }
}

// The item falls again only if its support is gone, noairborncorpse is on and suspended items are
// not allowed. In the other cases it stays at 48, even with nothing under it.
TEST_F(SVToss, LandingOnABrushEntitySuspends)
{
    // A platform of solid brush type without a model is traced by its box: top at 48.
    const struct {
        const char *name;
        int noairborncorpse, allowsuspended;
        bool freeplatform;
        float expectedz;                   // after the platform went away and 10 more frames
    } cases[] = {
        {"suspended item floats", 1, 1, true, 48},
        {"suspended item falls", 1, 0, true, 0},
        {"airborne corpses allowed", 0, 0, true, 48},
        {"platform still there", 1, 0, false, 48},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Cvar_SetValueQuick(&sv_gameplayfix_noairborncorpse, float(c.noairborncorpse));
        Cvar_SetValueQuick(&sv_gameplayfix_noairborncorpse_allowsuspendeditems, float(c.allowsuspended));
        prvm_edict_t *platform = Block(SOLID_BSP, {128, 128, 40}, {32, 32, 8});
        // Starting 1 unit above the platform is close enough for the first frame: gravity gives a
        // speed of 40, which is 2 units, so the item lands at once.
        prvm_edict_t *item = Thing(MOVETYPE_TOSS, SOLID_TRIGGER, {128, 128, 49});
        SV_Physics_TossBounce(item);
        ASSERT_NE(Flags(item) & FL_ONGROUND, 0);
        // The field holds the number of the supporting entity, and the frames below depend on it
        // to find out whether the support still exists.
        EXPECT_EQ(PRVM_EdictField(prog, item, PRVM_FIELD_groundentity)->i, probe.Number(platform));
        EXPECT_NEAR(Vec(item, PRVM_FIELD_origin)[2], 48, 0.05);
        if (c.freeplatform)
            PRVM_ED_Free(prog, platform);
        // Falling from rest takes 2, 4, 6 and so on units a frame, and seven such frames cover 56.
        // Ten are therefore enough to fall the 48 units to the floor.
        for (int frame = 0; frame < 10; frame++)
            SV_Physics_TossBounce(item);
        EXPECT_NEAR(Vec(item, PRVM_FIELD_origin)[2], c.expectedz, 0.05);
        // This holds for the falling item too, as it has landed again, this time on the floor.
        EXPECT_NE(Flags(item) & FL_ONGROUND, 0);
        PRVM_ED_Free(prog, item);
        // Some cases have freed the platform already, and it must not be freed twice.
        if (!platform->priv->free)
            PRVM_ED_Free(prog, platform);
    }
}

// The entity hangs in mid-air, so nothing but its flag, ground entity, vertical speed and culling
// boxes can keep it in place. With a speed of 100 along x it would go 5 units in the frame, which
// shows whether it was let go.
TEST_F(SVToss, RestingKeepsToItsSupport)
{
    const struct {
        const char *name;
        bool onworld;
        // A rise must be more than a trace to count: 10 clears the ground flag and 0.01 does not.
        float vz;
        int upwardclears;
        bool cullapart;                    // the culling boxes of entity and support do not meet
        bool moves;
    } cases[] = {
        {"on the world, sliding", true, 0, 1, false, false},
        {"on the world, rising", true, 10, 1, false, true},
        {"on the world, rising too slowly", true, 0.01f, 1, false, false},
        {"rising without the switch", true, 10, 0, false, false},
        {"on a box it still meets", false, 0, 1, false, false},
        {"on a box it no longer meets", false, 0, 1, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Cvar_SetValueQuick(&sv_gameplayfix_upwardvelocityclearsongroundflag, float(c.upwardclears));
        // The support's real box is far from the entity, at x and y 64. That does not matter here,
        // as the test of contact goes by the culling boxes set below.
        prvm_edict_t *support = Block(SOLID_BBOX, {64, 64, 16}, {8, 8, 8});
        prvm_edict_t *ent = Thing(MOVETYPE_TOSS, SOLID_BBOX, {128, 128, 64});
        PRVM_EdictField(prog, ent, PRVM_FIELD_flags)->f = FL_ONGROUND;
        // Ground entity 0 is the world, which can't move away, so no boxes are compared for it.
        PRVM_EdictField(prog, ent, PRVM_FIELD_groundentity)->i = c.onworld ? 0 : probe.Number(support);
        Set(Vec(ent, PRVM_FIELD_velocity), 100, 0, c.vz);
        // The culling boxes are the send path's; here they are set by hand.
        auto *priv = reinterpret_cast<server_edict_private_t *>(ent->priv);
        auto *under = reinterpret_cast<server_edict_private_t *>(support->priv);
        Set(priv->cullmins, 120, 120, 56);
        Set(priv->cullmaxs, 136, 136, 72);
        // The entity's culling box starts at z 56. A support whose box ends at 56 just touches it
        // and still counts as meeting; one that ends at 55 leaves a gap of 1, and the entity is
        // let go.
        Set(under->cullmins, 120, 120, c.cullapart ? 20 : 40);
        Set(under->cullmaxs, 136, 136, c.cullapart ? 55 : 56);
        SV_Physics_TossBounce(ent);
        EXPECT_EQ(Vec(ent, PRVM_FIELD_origin)[0] != 128, c.moves);
        PRVM_ED_Free(prog, ent);
        PRVM_ED_Free(prog, support);
    }
}

// The mover's touch runs before the target's, and the second is skipped if the first removed the
// target. A mover resting on the target calls neither, though the move is still blocked. The log
// cuts off fractions, so a stop just short of 112 reads 111, while the target's touch is given its
// own origin, 120, as the end position.
TEST_F(SVToss, ImpactsTouchBothSides)
{
    // A point moving 20 units along +x into a target of +-8 at x 120 (face at 112).
    const struct {
        const char *name;
        float moversolid, targetsolid;
        const char *movertouch, *targettouch;
        bool resting;                      // the mover rests on the target
        std::string log;
    } cases[] = {
        {"both sides", SOLID_BBOX, SOLID_BBOX, "mover", "target", false,
         "mover self #M other #T trace_ent #T endpos 111 time 1\n"
         "target self #T other #M trace_ent #M endpos 120 time 1\n"},
        {"only the target's", SOLID_BBOX, SOLID_BBOX, nullptr, "target", false,
         "target self #T other #M trace_ent #M endpos 120 time 1\n"},
        {"a trigger against a brush", SOLID_TRIGGER, SOLID_BSP, "mover", "target", false,
         "mover self #M other #T trace_ent #T endpos 111 time 1\n"
         "target self #T other #M trace_ent #M endpos 120 time 1\n"},
        {"the target removed first", SOLID_BBOX, SOLID_BBOX, "removes_other", "target", false,
         "removes_other self #M other #T trace_ent #T endpos 111 time 1\n"},
        {"resting on the target", SOLID_BBOX, SOLID_BBOX, "mover", "target", true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        prvm_edict_t *target = Block(c.targetsolid, {120, 64, 40}, {8, 8, 8}, c.targettouch);
        prvm_edict_t *mover = Thing(MOVETYPE_FLYMISSILE, c.moversolid, {100, 64, 40}, 0, c.movertouch);
        if (c.resting) {
            PRVM_EdictField(prog, mover, PRVM_FIELD_flags)->f = FL_ONGROUND;
            PRVM_EdictField(prog, mover, PRVM_FIELD_groundentity)->i = probe.Number(target);
        }
        // Arbitrary values that the touches overwrite. They must be back after the move, since the
        // impact code has to restore the caller's self and other.
        PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i = 5;
        PRVM_GlobalField(prog, PRVM_GLOBAL_other)->i = 6;
        sv.time = 1;
        trace_t trace;
        const float move[3] = {20, 0, 0};
        // The result is true even when the target was removed or its touch skipped: it tells
        // whether the mover was left where the move put it.
        EXPECT_TRUE(SV_MoveAndImpact(&trace, mover, move, true));
        EXPECT_EQ(trace.ent, target);
        EXPECT_NEAR(Vec(mover, PRVM_FIELD_origin)[0], 112, 0.05);
        EXPECT_EQ(probe.Take(), Numbered(c.log, mover, target));
        // Each side sees the plane facing it.
        const std::string log = c.log;
        // Index 0 is the mover's side and 1 the target's, as in the loop below.
        const int normals[2] = {movernormal, targetnormal}, dists[2] = {moverdist, targetdist};
        for (int side = 0; side < 2; side++) {
            // A side whose touch did not run still holds the plane of an earlier case, so it is
            // left out.
            if (log.find(side ? "target self" : "mover self") == std::string::npos)
                continue;
            // The target's face at x 112 looks back along -x, so the mover sees normal -1 and
            // distance -112. The target is given the same plane turned round, normal 1 and
            // distance 112.
            const float facing = side ? 1 : -1;
            for (int k = 0; k < 3; k++)
                EXPECT_EQ(prog->globals[normals[side] + k].f, k ? 0 : facing) << side << " " << k;
            EXPECT_NEAR(prog->globals[dists[side]].f, 112 * facing, 0.05) << side;
        }
        EXPECT_EQ(PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i, 5);
        EXPECT_EQ(PRVM_GlobalField(prog, PRVM_GLOBAL_other)->i, 6);
        // One case's touch has freed the target already.
        for (prvm_edict_t *ent : {mover, target})
            if (!ent->priv->free)
                PRVM_ED_Free(prog, ent);
    }
}

// A move marks its entity and looks for the mark afterwards. If the program has put the entity
// elsewhere, the move returns false and leaves it there. A nested move disturbs the mark as well,
// but is only reported: the outer move still counts as done.
TEST_F(SVToss, ProgramMovingTheMoverEndsItsFrame)
{
    const struct {
        const char *name;
        const char *touch;
        const char *trigger;               // the touch of a trigger where the move ends, if any
        bool result;
        float x;                           // where the mover ends
        const char *printed;
    } cases[] = {
        {"setorigin in its touch", "relocates_self", nullptr, false, 200, ""},
        {"setorigin in a trigger's touch", "mover", "relocates_other", false, 200, ""},
        {"a move nested in its touch", "moves_self_again", nullptr, true, 112,
         "The edict mark had been overwritten! Please debug this.\n"},
        {"nothing but touches", "mover", "target", true, 112, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        prvm_edict_t *target = Block(SOLID_BBOX, {120, 64, 40}, {8, 8, 8});
        // The box spans x 104 to 112 and so holds the point where the mover stops. In cases
        // without a trigger it is made non-solid and has no part in the move.
        prvm_edict_t *trigger = Block(c.trigger ? SOLID_TRIGGER : SOLID_NOT, {108, 64, 40}, {4, 4, 4}, c.trigger);
        prvm_edict_t *mover = Thing(MOVETYPE_FLYMISSILE, SOLID_BBOX, {100, 64, 40}, 0, c.touch);
        trace_t trace;
        const float move[3] = {20, 0, 0};
        testing::internal::CaptureStdout();
        EXPECT_EQ(SV_MoveAndImpact(&trace, mover, move, true), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_NEAR(Vec(mover, PRVM_FIELD_origin)[0], c.x, 0.05);
        // No mark may be left behind, whichever way the move ended, or a later move would start
        // from a stale one.
        EXPECT_EQ(reinterpret_cast<server_edict_private_t *>(mover->priv)->move_mark, 0);
        const std::string log = probe.Take();
        // A trigger's touch runs before the impact touch, so the mover's line is the second in the
        // log when there is a trigger and the first when there is none. It comes even after the
        // trigger has relocated the mover.
        EXPECT_EQ(log.find(c.touch), c.trigger ? log.find('\n') + 1 : 0) << log;
        if (c.trigger) {
            EXPECT_EQ(log.find(c.trigger), 0u) << log;
        }
        for (prvm_edict_t *ent : {mover, target, trigger})
            PRVM_ED_Free(prog, ent);
    }
    // In the toss movement the relocated or removed missile moves no further
    // and gets no water check (which would turn watertype 0 into empty).
    for (const char *touch : {"relocates_self", "removes_self"}) {
        SCOPED_TRACE(touch);
        prvm_edict_t *target = Block(SOLID_BBOX, {120, 64, 40}, {8, 8, 8});
        prvm_edict_t *mover = Thing(MOVETYPE_FLYMISSILE, SOLID_BBOX, {100, 64, 40}, 0, touch);
        // At 1000 the frame's move is 50 units, of which 12 are used up at the target. A missile
        // that went on after its relocation would not end at exactly x 200.
        Set(Vec(mover, PRVM_FIELD_velocity), 1000, 0, 0);
        SV_Physics_TossBounce(mover);
        EXPECT_EQ(probe.Take().find(touch), 0u);
        // After removes_self the entity is free, so its fields are not looked at and it is not
        // freed again.
        if (!mover->priv->free) {
            EXPECT_EQ(Vec(mover, PRVM_FIELD_origin)[0], 200);
            // The speed is untouched: the frame ends before the impact would take away the part
            // going into the target.
            EXPECT_EQ(Vec(mover, PRVM_FIELD_velocity)[0], 1000);
            EXPECT_EQ(PRVM_EdictField(prog, mover, PRVM_FIELD_watertype)->f, 0);
            PRVM_ED_Free(prog, mover);
        }
        PRVM_ED_Free(prog, target);
    }
}

// The result is 1 if the entity is free where it stands, 2 if an offset frees it and 0 if none
// does. Offsets are whole units: at z 23.5 the bottom is 0.5 under the floor and 1 is enough,
// while at 18.5 it is 5.5 under and takes 6. In a corner both horizontal axes must change
// together.
TEST_F(SVToss, UnstickTriesTheOffsetsInOrder)
{
    // A box of the first clip hull's size (32 x 32 x 56, origin 24 above its
    // bottom) in the room 0..256 x 0..256 x 0..128, pushed into its sides.
    const struct {
        const char *name;
        float origin[3];
        float maxz;
        int result;
        float offset[3];
    } cases[] = {
        {"free", {128, 128, 64}, 32, 1, {0, 0, 0}},
        {"in the floor", {128, 128, 23.5f}, 32, 2, {0, 0, 1}},
        {"in the ceiling", {128, 128, 96.5f}, 32, 2, {0, 0, -1}},
        {"in the west wall", {15.5f, 128, 64}, 32, 2, {1, 0, 0}},
        {"in the east wall", {240.5f, 128, 64}, 32, 2, {-1, 0, 0}},
        {"in the south wall", {128, 15.5f, 64}, 32, 2, {0, 1, 0}},
        {"in the north wall", {128, 240.5f, 64}, 32, 2, {0, -1, 0}},
        {"in the north-east corner", {240.5f, 240.5f, 64}, 32, 2, {-1, -1, 0}},
        {"in the north-west corner", {15.5f, 240.5f, 64}, 32, 2, {1, -1, 0}},
        {"in the south-east corner", {240.5f, 15.5f, 64}, 32, 2, {-1, 1, 0}},
        {"in the south-west corner", {15.5f, 15.5f, 64}, 32, 2, {1, 1, 0}},
        {"deep in the floor", {128, 128, 18.5f}, 32, 2, {0, 0, 6}},
        {"deep in the ceiling", {128, 128, 101.5f}, 32, 2, {0, 0, -6}},
        // 36 tall: vertical tries reach 12 units.
        {"36 tall, 11.5 in", {128, 128, 12.5f}, 12, 2, {0, 0, 12}},
        {"36 tall, 12.5 in", {128, 128, 11.5f}, 12, 0, {0, 0, 0}},
        {"taller than the room", {128, 128, 64}, 200, 0, {0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        prvm_edict_t *ent = Thing(MOVETYPE_TOSS, SOLID_BBOX, {c.origin[0], c.origin[1], c.origin[2]});
        // Thing made a point, so the real box is set here and the entity linked again.
        Set(Vec(ent, PRVM_FIELD_mins), -16, -16, -24);
        Set(Vec(ent, PRVM_FIELD_maxs), 16, 16, c.maxz);
        SV_LinkEdict(ent);
        // Cleared first, because the cases without a move expect zeros here.
        float offset[3] = {0, 0, 0};
        EXPECT_EQ(SV_FindUnstickOffset(ent, offset), c.result);
        for (int k = 0; k < 3; k++)
            EXPECT_EQ(offset[k], c.offset[k]) << k;
        PRVM_ED_Free(prog, ent);
    }
}

TEST_F(SVToss, UnstickReportsToDevelopers)
{
    Cvar_SetValueQuick(&developer, 1);
    prvm_edict_t *ent = Thing(MOVETYPE_TOSS, SOLID_BBOX, {128, 128, 23.5f});
    // The report quotes the class name, so the entity needs one. The field holds a string number,
    // which PRVM_SetEngineString makes from the C string.
    PRVM_EdictField(prog, ent, PRVM_FIELD_classname)->i = PRVM_SetEngineString(prog, "grenade");
    Set(Vec(ent, PRVM_FIELD_mins), -16, -16, -24);
    Set(Vec(ent, PRVM_FIELD_maxs), 16, 16, 32);
    const std::string number = std::to_string(probe.Number(ent));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(SV_UnstickEntity(ent));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Unstuck entity " + number + " (classname \"grenade\") with offset 0.000000 0.000000 1.000000.\n");
    // At 24 the box stands exactly on the floor, and 24.5 is the start of 23.5 plus the offset of
    // 1.
    EXPECT_GE(Vec(ent, PRVM_FIELD_origin)[2], 24);
    EXPECT_LE(Vec(ent, PRVM_FIELD_origin)[2], 24.5f);
    // Stuck for good: reported only with developer_extra.
    Vec(ent, PRVM_FIELD_maxs)[2] = 200;
    // With its top raised to 200 the box is 224 tall in a room of 128, so no offset can free it.
    // The failure is returned with either setting, and only the message depends on it.
    for (const int extra : {0, 1}) {
        Cvar_SetValueQuick(&developer_extra, float(extra));
        testing::internal::CaptureStdout();
        EXPECT_FALSE(SV_UnstickEntity(ent));
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  extra ? "Stuck entity " + number + " (classname \"grenade\").\n" : "");
    }
}

// At x 150 the box covers 142 to 158 and overlaps the block's last 2 units, so it goes to 152; at
// 106 it covers 98 to 114 and goes back to 104. At 160 it is already clear and stays, which also
// counts as success.
TEST_F(SVToss, NudgedOutOfABrushEntity)
{
    // A box of +-8 whose side reaches 2 units into a brush entity's box
    // (x 112..144) is moved out along the way the trace reports.
    prvm_edict_t *block = Block(SOLID_BSP, {128, 128, 64}, {16, 16, 16});
    const struct {
        float x, expected;
    } cases[] = {{150, 152}, {106, 104}, {160, 160}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.x);
        prvm_edict_t *ent = Thing(MOVETYPE_TOSS, SOLID_BBOX, {c.x, 128, 64}, 8);
        EXPECT_TRUE(SV_NudgeOutOfSolid(ent));
        EXPECT_NEAR(Vec(ent, PRVM_FIELD_origin)[0], c.expected, 0.01);
        // The way out is along x alone, so y must stay exactly as it was.
        EXPECT_EQ(Vec(ent, PRVM_FIELD_origin)[1], 128);
        PRVM_ED_Free(prog, ent);
    }
    // The move nudges first when asked, then moves from where it got to.
    Cvar_SetValueQuick(&sv_gameplayfix_nudgeoutofsolid, 1);
    prvm_edict_t *ent = Thing(MOVETYPE_FLY, SOLID_BBOX, {150, 128, 64}, 8);
    trace_t trace;
    const float move[3] = {0, 10, 0};
    // The nudge adds to the move and does not use it up: x goes from 150 to 152, and y still gets
    // its full 10 units.
    EXPECT_TRUE(SV_MoveAndImpact(&trace, ent, move, false));
    EXPECT_NEAR(Vec(ent, PRVM_FIELD_origin)[0], 152, 0.01);
    EXPECT_NEAR(Vec(ent, PRVM_FIELD_origin)[1], 138, 0.01);
    PRVM_ED_Free(prog, block);
}

// Watertype 0 marks an entity that was never tested, and -1 is empty space. With the switch off
// the first check gives level 1 even in air, and the second writes the contents value -1 as the
// level. With it on the level is 0 both times.
TEST_F(SVToss, WaterStateInTheOpen)
{
    // Two checks in air: the first of an untested entity differs by the switch.
    const struct {
        int fixed;
        float levels[2], types[2];
    } cases[] = {
        {0, {1, -1}, {-1, -1}},
        {1, {0, 0}, {-1, -1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fixed);
        Cvar_SetValueQuick(&sv_gameplayfix_fixedcheckwatertransition, float(c.fixed));
        prvm_edict_t *ent = Thing(MOVETYPE_TOSS, SOLID_BBOX, {128, 128, 64});
        // The second check starts from the type that the first one stored, so it takes the path of
        // an entity already tested.
        for (int check = 0; check < 2; check++) {
            SV_CheckWaterTransition(ent);
            EXPECT_EQ(PRVM_EdictField(prog, ent, PRVM_FIELD_waterlevel)->f, c.levels[check]) << check;
            EXPECT_EQ(PRVM_EdictField(prog, ent, PRVM_FIELD_watertype)->f, c.types[check]) << check;
        }
        PRVM_ED_Free(prog, ent);
    }
}

// Water and slime count as one liquid, and lava as none: a splash is heard when an entity crosses
// between that liquid and anything else. An entity never tested makes none, and neither does an
// empty sound name. A transition function of the entity's own replaces the splash.
TEST_F(SVTossRoom, SplashesWhereWaterOrSlimeBegins)
{
    svc_testclient_t client;
    // Looks for the first free precache slot, starting from 1. The sound message carries this
    // index, so it is kept for the expected text.
    int index = 1;
    while (sv.sound_precache[index][0])
        ++index;
    // The name has to be the one the cases use as their setting, since the sound is found by its
    // name in this table.
    std::snprintf(sv.sound_precache[index], sizeof(sv.sound_precache[index]), "misc/h2ohit1.wav");
    // Flying 10 units down (or up) through the pools of the physics room:
    // water x 64..256, slime x 320..512, lava x 576..768, y 768..960, z 0..96.
    const struct {
        const char *name;
        float x, z, vz;
        // Set by hand and need not fit the place where the entity starts. The slime case with -3
        // begins in the air above the pool but counts as coming from water.
        float watertype;                   // before the move
        const char *splash;                // the setting
        const char *transition;            // the contentstransition function, if any
        bool splashes;
        float expectedtype, expectedlevel;
    } cases[] = {
        {"into water", 160, 100, -200, -1, "misc/h2ohit1.wav", nullptr, true, -3, 1},
        {"out of water", 160, 90, 200, -3, "misc/h2ohit1.wav", nullptr, true, -1, 0},
        {"within water", 160, 50, -200, -3, "misc/h2ohit1.wav", nullptr, false, -3, 1},
        {"into slime", 416, 100, -200, -1, "misc/h2ohit1.wav", nullptr, true, -4, 1},
        {"from slime into water is no change", 416, 100, -200, -3, "misc/h2ohit1.wav", nullptr, false, -4, 1},
        {"into lava", 672, 100, -200, -1, "misc/h2ohit1.wav", nullptr, false, -5, 1},
        {"never tested before", 160, 100, -200, 0, "misc/h2ohit1.wav", nullptr, false, -3, 1},
        {"no splash sound", 160, 100, -200, -1, "", nullptr, false, -3, 1},
        {"the program's transition instead", 160, 100, -200, -1, "misc/h2ohit1.wav", "transition", false, -3, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Cvar_SetQuick(&sv_sound_watersplash, c.splash);
        prvm_edict_t *ent = Thing(MOVETYPE_FLY, SOLID_BBOX, {c.x, 860, c.z});
        Set(Vec(ent, PRVM_FIELD_velocity), 0, 0, c.vz);
        PRVM_EdictField(prog, ent, PRVM_FIELD_watertype)->f = c.watertype;
        if (c.transition)
            PRVM_EdictField(prog, ent, PRVM_FIELD_contentstransition)->i =
                PRVM_ED_FindFunctionNumber(prog, c.transition);
        SV_Physics_TossBounce(ent);
        // Taking the messages in each case empties the buffer, so a splash can't be counted again
        // in the next one.
        const svc_decoded_t decoded = SVC_Decode(client.TakeUnreliable(), sv.protocol);
        ASSERT_TRUE(decoded.ok) << decoded.error;
        const std::string sound = "svc_sound mask 0 entity " + std::to_string(probe.Number(ent)) +
                                  " channel 0 index " + std::to_string(index) + " origin ";
        // The exact number is checked, so a second sound or some other message would fail as well.
        EXPECT_EQ(decoded.messages.size(), c.splashes ? 1u : 0u);
        if (c.splashes && !decoded.messages.empty()) {
            EXPECT_EQ(decoded.messages[0].substr(0, sound.size()), sound);
        }
        EXPECT_EQ(PRVM_EdictField(prog, ent, PRVM_FIELD_watertype)->f, c.expectedtype);
        EXPECT_EQ(PRVM_EdictField(prog, ent, PRVM_FIELD_waterlevel)->f, c.expectedlevel);
        if (c.transition) {
            EXPECT_EQ(probe.Take().find("transition self " + std::to_string(probe.Number(ent))), 0u);
            // The function is given the old type first and the new one second, for example -1 and
            // -3 on the way into water.
            EXPECT_EQ(prog->globals[oldcontents].f, c.watertype);
            EXPECT_EQ(prog->globals[newcontents].f, c.expectedtype);
        }
        PRVM_ED_Free(prog, ent);
    }
}

// Gravity makes the speed -200, of which 160 goes into the slope. The bounce adds 1.5 x 160 = 240
// along the normal (-0.6, 0, 0.8), which gives -144 in x and -200 + 192 = -8 in z. With the switch
// on, the speed away from the slope, 80, is compared with the stop speed and the grenade goes on.
// With it off the vertical speed counts, and it rests.
TEST_F(SVTossRoom, GrenadesBounceDownSlopesWhenAsked)
{
    // Straight down at 200 onto the ramp of floor normal z 0.8: the rebound
    // leaves the slope at 80 (above the stop speed of 60) but falls, in z, at 8.
    const z1map_ramp_t ramp = Z1Map_PhysicsRoom().rooms[0].ramps[0];
    // The expected speeds hold for this slope alone, so a change to the map should stop the test
    // here.
    ASSERT_EQ(ramp.normalz, 0.8f);
    float normal[3], dist;
    Z1Map_RampPlane(ramp, normal, &dist);
    const float x = 960, y = 64;
    // Solves the plane equation for z to get the ramp's height at x and y. The grenade starts 2
    // units above it and falls 10 in the frame, so it is sure to hit.
    const float surface = (dist - normal[0] * x - normal[1] * y) / normal[2];
    for (const int downslopes : {1, 0}) {
        SCOPED_TRACE(downslopes);
        Cvar_SetValueQuick(&sv_gameplayfix_grenadebouncedownslopes, float(downslopes));
        prvm_edict_t *ent = Thing(MOVETYPE_BOUNCE, SOLID_BBOX, {x, y, surface + 2});
        Set(Vec(ent, PRVM_FIELD_velocity), 0, 0, -160);
        SV_Physics_TossBounce(ent);
        EXPECT_EQ((Flags(ent) & FL_ONGROUND) != 0, !downslopes);
        EXPECT_NEAR(Vec(ent, PRVM_FIELD_velocity)[0], downslopes ? -144 : 0, 0.01);
        EXPECT_NEAR(Vec(ent, PRVM_FIELD_velocity)[2], downslopes ? -8 : 0, 0.01);
        PRVM_ED_Free(prog, ent);
    }
}

} // namespace
