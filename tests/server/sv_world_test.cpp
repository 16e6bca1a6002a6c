// The server's traces and world queries on a generated room with two brush
// blocks: which entities block which trace, the shortcuts of the degenerate
// traces, the brush-entity contents, and the culled search against the full
// scan over the whole world.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "core/cvar.h"
#include "fixtures/server_fixture.h"
#include "fixtures/z1map_fixture.h"
#include "server/server.h"
#include "server/sv_main.h"
#include "server/sv_phys.h"
#include "server/sv_world.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"

namespace {

// A level on the room with blocks "*1" and "*2" (64..80 and 176..192 along x).
class SVWorld : public testing::Test {
protected:
    serverfixture_t server{{"room"}};
    // The edict accessors below take this program pointer. It is the server's slot in the program
    // list, so the tests work on the entities of the running level.
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];

    void SetUp() override
    {
        // The map has to be in the game tree before the command runs, because the server loads it
        // by name. The ASSERT stops the test body from running at all if the level did not start.
        Z1Map_WriteTree(server.root().string(), "game", "doors", Z1Map_Make(Z1Map_DoorRoom(), Z1MAP_V29));
        server.Command("map doors");
        ASSERT_TRUE(sv.active);
    }

    // Each test names only the members it cares about and takes the rest from here: a solid
    // 32-unit cube with no flags. An owner of 0 is the world's number, which means no owner.
    struct spawn_t {
        float solid = SOLID_BBOX;
        float origin[3] = {};
        float mins[3] = {-16, -16, -16};
        float maxs[3] = {16, 16, 16};
        int flags = 0;
        int owner = 0;
        const char *model = nullptr;       // a brush model of the map
    };

    // Writes the fields straight into the edict and links it last, because linking places the
    // entity by the values it finds then. A caller that changes position, size or angles
    // afterwards must link again.
    prvm_edict_t *Spawn(const spawn_t &s) const
    {
        prvm_edict_t *ent = PRVM_ED_Alloc(prog);
        // Solid and flags are stored as floats, but the owner is an edict number written through
        // the integer member.
        PRVM_EdictField(prog, ent, PRVM_FIELD_solid)->f = s.solid;
        PRVM_EdictField(prog, ent, PRVM_FIELD_flags)->f = float(s.flags);
        PRVM_EdictField(prog, ent, PRVM_FIELD_owner)->i = s.owner;
        if (s.model)
            PRVM_EdictField(prog, ent, PRVM_FIELD_modelindex)->f = float(SV_ModelIndex(s.model, 2));
        for (int k = 0; k < 3; k++) {
            PRVM_EdictField(prog, ent, PRVM_FIELD_origin)[k].f = s.origin[k];
            PRVM_EdictField(prog, ent, PRVM_FIELD_mins)[k].f = s.mins[k];
            PRVM_EdictField(prog, ent, PRVM_FIELD_maxs)[k].f = s.maxs[k];
        }
        SV_LinkEdict(ent);
        return ent;
    }

    // Gives -1 for no entity, which keeps a miss apart from a hit on the world, whose number is 0.
    int Number(const prvm_edict_t *ent) const { return ent ? PRVM_NUM_FOR_EDICT(prog, ent) : -1; }
};

constexpr int HIT = SUPERCONTENTS_SOLID | SUPERCONTENTS_BODY | SUPERCONTENTS_CORPSE;

TEST_F(SVWorld, WhichEntitiesBlockALine)
{
    // The box under test sits at x 30 and spans 14 to 46, so a blocked line is stopped after about
    // 10 of its 36 units, near fraction 0.28.
    const float start[3] = {4, 128, 32}, end[3] = {40, 128, 32};     // west of block *1
    // Tiny and far from the line, so the owner itself can never be what stops a trace.
    prvm_edict_t *owner = Spawn({.origin = {120, 120, 120}, .mins = {-1, -1, -1}, .maxs = {1, 1, 1}});
    const struct {
        const char *name;
        float solid;
        int flags;
        bool owned;
        // One row passes 7, which is none of the named types, and expects the box to block as it
        // does in a normal trace.
        int type;
        bool pass;                         // the trace is made for the owner
        bool hits;
    } cases[] = {
        {"a box", SOLID_BBOX, 0, false, MOVE_NORMAL, false, true},
        {"a trigger", SOLID_TRIGGER, 0, false, MOVE_NORMAL, false, false},
        {"a non-solid", SOLID_NOT, 0, false, MOVE_NORMAL, false, false},
        {"a corpse", SOLID_CORPSE, 0, false, MOVE_NORMAL, false, true},
        {"a box, no monsters", SOLID_BBOX, 0, false, MOVE_NOMONSTERS, false, false},
        {"a box, world only", SOLID_BBOX, 0, false, MOVE_WORLDONLY, false, false},
        {"a box, an unknown type", SOLID_BBOX, 0, false, 7, false, true},
        {"an owned box, for its owner", SOLID_BBOX, 0, true, MOVE_NORMAL, true, false},
        {"an owned box, for nobody", SOLID_BBOX, 0, true, MOVE_NORMAL, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        prvm_edict_t *ent = Spawn({.solid = c.solid, .origin = {30, 128, 32}, .flags = c.flags,
                                   .owner = c.owned ? Number(owner) : 0});
        const trace_t trace = SV_TraceLine(start, end, c.type, c.pass ? owner : nullptr, HIT, 0, 0, 0);
        // Entity and fraction are checked together: in the rows that expect no hit, the fraction
        // must reach 1, so nothing else may stand in the line either.
        EXPECT_EQ(trace.ent == ent, c.hits);
        EXPECT_EQ(trace.fraction < 1, c.hits) << trace.fraction;
        // Every case uses the same place, so the box must go before the next one is spawned, or it
        // would block that line too.
        PRVM_ED_Free(prog, ent);
    }
}

TEST_F(SVWorld, PointTracesAmongOwnersAndMonsters)
{
    prvm_edict_t *owner = Spawn({.origin = {30, 30, 30}});
    prvm_edict_t *missile = Spawn({.origin = {30, 30, 30}, .mins = {-2, -2, -2}, .maxs = {2, 2, 2},
                                   .owner = Number(owner)});
    const float at[3] = {30, 30, 30};
    // Both boxes contain the point. A trace for the owner passes itself and the missile it owns, a
    // trace for the missile passes itself and its owner, and only the trace for nobody starts
    // solid.
    EXPECT_FALSE(SV_TracePoint(at, MOVE_NORMAL, owner, HIT, 0, 0).startsolid);
    EXPECT_FALSE(SV_TracePoint(at, MOVE_NORMAL, missile, HIT, 0, 0).startsolid);
    EXPECT_TRUE(SV_TracePoint(at, MOVE_NORMAL, nullptr, HIT, 0, 0).startsolid);
    // The world as pass entity is no pass entity.
    const trace_t world = SV_TracePoint(at, MOVE_NORMAL, prog->edicts, HIT, 0, 0);
    // The larger box has owner 0, the world's own number. If the world counted as a pass entity,
    // that box would be taken for one of its own and skipped, and the two results could differ.
    const trace_t none = SV_TracePoint(at, MOVE_NORMAL, nullptr, HIT, 0, 0);
    EXPECT_EQ(world.ent, none.ent);
    EXPECT_EQ(world.startsolid, none.startsolid);

    // A zero-size monster: skipped by points, met by a missile's 15-unit box.
    prvm_edict_t *monster = Spawn({.origin = {200, 30, 30}, .mins = {}, .maxs = {}, .flags = FL_MONSTER});
    // The monster stands at x 200. From 210 the missile's box reaches down to 195 and takes it in;
    // from 220 it reaches only to 205 and misses.
    const float near[3] = {210, 30, 30};
    EXPECT_NE(SV_TracePoint(near, MOVE_NORMAL, owner, HIT, 0, 0).ent, monster);
    EXPECT_EQ(SV_TracePoint(near, MOVE_MISSILE, owner, HIT, 0, 0).ent, monster);
    const float far[3] = {220, 30, 30};
    EXPECT_NE(SV_TracePoint(far, MOVE_MISSILE, owner, HIT, 0, 0).ent, monster);
}

TEST_F(SVWorld, DegenerateTracesTakeTheirShortcuts)
{
    Spawn({.origin = {128, 128, 20}});
    const float start[3] = {128, 100, 60}, end[3] = {128, 160, 30};
    // A box of no size is the line its corner sweeps, its end back in the caller's frame.
    const float corner[3] = {0, 0, -24};
    // Start and end with the corner added: 60 - 24 = 36 and 30 - 24 = 6. This line enters the
    // box's side at y 112, a fifth of the way, at height 30. Without the offset it would pass
    // above the box, whose top is at 36, so a forgotten corner shows up as a miss.
    const float low[2][3] = {{128, 100, 36}, {128, 160, 6}};
    const trace_t box = SV_TraceBox(start, corner, corner, end, MOVE_NORMAL, nullptr, HIT, 0, 0, 0);
    const trace_t line = SV_TraceLine(low[0], low[1], MOVE_NORMAL, nullptr, HIT, 0, 0, 0);
    EXPECT_LT(line.fraction, 1);
    EXPECT_EQ(box.fraction, line.fraction);
    EXPECT_EQ(box.ent, line.ent);
    for (int k = 0; k < 3; k++) {
        // The line ends near height 30 and the box trace near 54. Moving the end back is one more
        // addition that may round, so this check allows a few last-place units where the fraction
        // and the normal must match exactly.
        EXPECT_DOUBLE_EQ(box.endpos[k], line.endpos[k] + 24 * (k == 2)) << k;
        EXPECT_EQ(box.plane.normal[k], line.plane.normal[k]) << k;
    }
    // A line of no length is the point trace.
    const float inside[3] = {128, 128, 20};
    const trace_t still = SV_TraceLine(inside, inside, MOVE_NORMAL, nullptr, HIT, 0, 0, 0);
    const trace_t point = SV_TracePoint(inside, MOVE_NORMAL, nullptr, HIT, 0, 0);
    // Pins the point as really inside the box, so the two comparisons after it cannot pass on a
    // pair of misses.
    EXPECT_TRUE(point.startsolid);
    EXPECT_EQ(still.startsolid, point.startsolid);
    EXPECT_EQ(still.ent, point.ent);
    // World only: the world's result, its entity the world where it was hit.
    const float wall[3] = {128, 128, 500};
    const trace_t worldonly = SV_TraceLine(start, wall, MOVE_WORLDONLY, nullptr, HIT, 0, 0, 0);
    EXPECT_EQ(worldonly.ent, prog->edicts);
    EXPECT_EQ(worldonly.worldstartsolid, worldonly.startsolid);
}

TEST_F(SVWorld, ContentsOfBrushEntities)
{
    // Block *1 carried to the middle of the room, whose world space is empty.
    prvm_edict_t *block = Spawn({.solid = SOLID_BSP, .origin = {64, 0, 16}, .model = "*1"});
    // The block spans 64 to 80 in the map, so an origin of 64 puts it at 128 to 144, with this
    // point in its middle.
    const float point[3] = {136, 128, 40};
    // With the cvar at 0 the query ignores brush entities and finds the empty world; at 1 the same
    // point reports the block as solid.
    Cvar_SetValueQuick(&sv_gameplayfix_swiminbmodels, 0);
    EXPECT_EQ(SV_PointSuperContents(point), 0);
    Cvar_SetValueQuick(&sv_gameplayfix_swiminbmodels, 1);
    EXPECT_EQ(SV_PointSuperContents(point) & SUPERCONTENTS_SOLID, SUPERCONTENTS_SOLID);
    // A box trace meets it at its moved place, short of its face by the hull the model rounds the box to.
    const float from[3] = {40, 128, 40}, to[3] = {160, 128, 40}, mins[3] = {-4, -4, -4}, maxs[3] = {4, 4, 4};
    // This type skips plain boxes, as the first test shows, but still has to meet brush entities.
    const trace_t trace = SV_TraceBox(from, mins, maxs, to, MOVE_NOMONSTERS, nullptr, HIT, 0, 0, 0);
    EXPECT_EQ(trace.ent, block);
    EXPECT_FALSE(trace.startsolid);
    // A block left at its map place would stop the box at 60 at the latest, so an end beyond 64
    // proves the origin was applied. The upper bound is the exact contact, 128 - 4 = 124.
    EXPECT_GT(trace.endpos[0], 64);
    EXPECT_LE(trace.endpos[0], 128 - 4);
    const trace_t line = SV_TraceLine(from, to, MOVE_NOMONSTERS, nullptr, HIT, 0, 0, 0);
    EXPECT_EQ(line.ent, block);
    EXPECT_NEAR(line.endpos[0], 128, 0.1);
    const float outside[3] = {-100, 128, 40};
    EXPECT_EQ(SV_PointSuperContents(outside) & SUPERCONTENTS_SOLID, SUPERCONTENTS_SOLID);    // the world's
}

TEST_F(SVWorld, HitSuperContentsMasks)
{
    const struct {
        float solid;
        int flags;
        float mask;
        int expected;
    } cases[] = {
        {SOLID_SLIDEBOX, FL_MONSTER, 0, 545}, {SOLID_SLIDEBOX, 0, 0, 289}, {SOLID_CORPSE, 0, 0, 33},
        {SOLID_TRIGGER, 0, 0, 33},           {SOLID_BBOX, 0, 0, 97},      {SOLID_BBOX, 0, 4, 4},
    };
    // No entity gives the same mask as a plain box.
    EXPECT_EQ(SV_HitSuperContentsMask(nullptr), 97);
    for (const auto &c : cases) {
        prvm_edict_t *ent = Spawn({.solid = c.solid, .flags = c.flags});
        // Zero lets the mask follow from solid and flags. Any other value replaces it rather than
        // adding to it: the last row expects 4, not 97 with 4 mixed in.
        PRVM_EdictField(prog, ent, PRVM_FIELD_vxhitcontentsmask)->f = c.mask;
        EXPECT_EQ(SV_HitSuperContentsMask(ent), c.expected) << c.solid << " " << c.flags;
    }
}

TEST_F(SVWorld, EntitiesInBoxStopsAtTheMaximum)
{
    for (int i = 0; i < 5; i++)
        Spawn({.origin = {100, 100, 40}});
    const float mins[3] = {90, 90, 30}, maxs[3] = {110, 110, 50};
    prvm_edict_t *list[8];
    // No room in the list or no list at all gives a count of 0, although five boxes lie in the
    // area.
    EXPECT_EQ(SV_EntitiesInBox(mins, maxs, 0, list), 0);
    EXPECT_EQ(SV_EntitiesInBox(mins, maxs, 8, nullptr), 0);
    EXPECT_EQ(SV_EntitiesInBox(mins, maxs, 8, list), 5);
    // The culled search returns how many it found, even beyond the maximum of 3, while the full
    // scan below returns 3. A caller must not use the result as a list length without limiting it.
    EXPECT_EQ(SV_EntitiesInBox(mins, maxs, 3, list), 5);
    Cvar_SetValueQuick(&sv_areadebug, 1);
    EXPECT_EQ(SV_EntitiesInBox(mins, maxs, 8, list), 5);
    EXPECT_EQ(SV_EntitiesInBox(mins, maxs, 3, list), 3);
    // Boxes that only touch count: absmin is the origin - 17 with the legacy growth.
    const float touching[3] = {117, 117, 57};
    EXPECT_EQ(SV_EntitiesInBox(touching, touching, 8, list), 5);
    Cvar_SetValueQuick(&sv_areadebug, 0);
}

// Seeded random entities and traces: the culled search and the full scan
// over the whole world give the same results.
TEST_F(SVWorld, CulledTracesMatchTheFullScan)
{
    // The fixed seed makes a failing trace number repeatable with the same standard library. Every
    // value comes from this one generator, so adding or moving a draw changes all that follow.
    std::mt19937 rng(1234);
    auto coord = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    const float solids[] = {SOLID_NOT, SOLID_TRIGGER, SOLID_BBOX, SOLID_SLIDEBOX, SOLID_BSP, SOLID_CORPSE};
    std::vector<prvm_edict_t *> ents;
    for (int i = 0; i < 300; i++) {
        spawn_t s;
        s.solid = solids[pick(6)];
        for (int k = 0; k < 3; k++) {
            s.origin[k] = coord(-20, k == 2 ? 140 : 270);
            // Drawn per axis, so one axis in five is flat and about one entity in 125 is a bare
            // point.
            const float size = pick(5) ? coord(0, 24) : 0;    // some of no size
            s.mins[k] = -size;
            s.maxs[k] = size;
        }
        s.flags = pick(3) ? 0 : FL_MONSTER;
        // Owners come from the entities already spawned. The test for an empty list must come
        // first, as pick(0) would divide by zero.
        s.owner = ents.empty() || pick(3) ? 0 : Number(ents[std::size_t(pick(int(ents.size())))]);
        if (s.solid == SOLID_BSP)
            s.model = pick(2) ? "*1" : "*2";
        prvm_edict_t *ent = Spawn(s);
        if (s.model && pick(2))
            for (int k = 0; k < 3; k++)
                PRVM_EdictField(prog, ent, PRVM_FIELD_angles)[k].f = coord(-90, 90);
        if (!pick(8))
            PRVM_EdictField(prog, ent, PRVM_FIELD_vxhitcontentsmask)->f = SUPERCONTENTS_SOLID;
        // The angles were written after Spawn had linked the entity, so it is linked again to be
        // found where it now lies.
        SV_LinkEdict(ent);
        ents.push_back(ent);
    }
    // Point traces ignore the end and the box, and line traces ignore the box. The mask follows
    // from the pass entity, so both searches get the same one.
    auto run = [&](int kind, const float *start, const float *end, const float *mins, const float *maxs, int type,
                   prvm_edict_t *pass) {
        const int mask = SV_HitSuperContentsMask(pass);
        if (kind == 0)
            return SV_TracePoint(start, type, pass, mask, 0, 0);
        if (kind == 1)
            return SV_TraceLine(start, end, type, pass, mask, 0, 0, 0);
        return SV_TraceBox(start, mins, maxs, end, type, pass, mask, 0, 0, 0);
    };
    int hits = 0;
    for (int i = 0; i < 2000; i++) {
        float start[3], end[3], mins[3], maxs[3];
        for (int k = 0; k < 3; k++) {
            start[k] = coord(-10, k == 2 ? 130 : 266);
            end[k] = coord(-10, k == 2 ? 130 : 266);
            mins[k] = -coord(0, 20);
            maxs[k] = coord(0, 20);
        }
        const int kind = pick(3), type = pick(5);
        // The 300 is the number of entities spawned above and has to change with it.
        prvm_edict_t *pass = pick(2) ? ents[std::size_t(pick(300))] : nullptr;
        const trace_t culled = run(kind, start, end, mins, maxs, type, pass);
        Cvar_SetValueQuick(&sv_areadebug, 1);
        Cvar_SetValueQuick(&sv_debugmove, 1);
        const trace_t full = run(kind, start, end, mins, maxs, type, pass);
        // Both cvars are reset before the first ASSERT, which would leave the function and skip
        // the reset.
        Cvar_SetValueQuick(&sv_areadebug, 0);
        Cvar_SetValueQuick(&sv_debugmove, 0);
        SCOPED_TRACE(testing::Message() << "trace " << i << " kind " << kind << " type " << type);
        // Exact equality is meant: culling may only drop entities that cannot affect the trace,
        // never alter the result.
        ASSERT_EQ(culled.fraction, full.fraction) << Number(full.ent) << " solid "
            << (full.ent ? PRVM_EdictField(prog, full.ent, PRVM_FIELD_solid)->f : -1) << " flags "
            << (full.ent ? PRVM_EdictField(prog, full.ent, PRVM_FIELD_flags)->f : -1);
        // Among several solids around the start the first listed is named, and
        // the grid lists in another order than the scan.
        if (!culled.startsolid) {
            ASSERT_EQ(Number(culled.ent), Number(full.ent));
        }
        ASSERT_EQ(culled.startsolid, full.startsolid);
        ASSERT_EQ(culled.allsolid, full.allsolid);
        ASSERT_EQ(culled.bmodelstartsolid, full.bmodelstartsolid);
        for (int k = 0; k < 3; k++) {
            ASSERT_EQ(culled.endpos[k], full.endpos[k]);
            ASSERT_EQ(culled.plane.normal[k], full.plane.normal[k]);
        }
        // Counts entity hits only, since traces that miss or end at the world would agree even if
        // no entity were ever found.
        hits += culled.ent && culled.ent != prog->edicts;
    }
    EXPECT_GT(hits, 100);                  // the entities were really in the way
}

} // namespace
