// The client's traces through a least client state: a one-box world model, a
// network brush-model entity, other players and the entities of an assembled
// client program linked into the client world; entity linking, hit masks,
// model lookup, the cached surface trace and cursor selection.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "client/cl_collision.h"
#include "client/client.h"
#include "client/csprogs.h"
#include "core/com_game.h"
#include "core/cvar.h"
#include "core/host.h"
#include "fixtures/boxmodel_fixture.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/vm_fixture.h"
#include "screen/view.h"
#include "server/sv_main.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "world/collision.h"
#include "world/world.h"

namespace {

// Sets out lanes along x at separate y values, most with an obstacle near x = 100 and all closed
// by one wall, and checks what the client's collision calls report there. SetUp loads the program
// before it sizes the client world, which is handed that program, and then fills in the network
// entities. Program entities come from Spawn, which links them into cl.world; network entities are
// written straight into render entities. cl points into the fixture's own arrays throughout a
// test, and TearDown takes those pointers out again. A test that changes a field the linked box
// depends on must call CL_LinkEdict once more.
constexpr float WALL_X = 200;              // every lane ends at the world's wall
constexpr int BRUSHENTITY = 3;             // network entity numbers
constexpr int PLAYER = 2;
constexpr int LOCALPLAYER = 1;
// Sizes both the entity array and the active flags. Numbers 1 to 3 are switched on; 0, 4 and 5
// stay inactive.
constexpr int NETWORK_ENTITIES = 6;

class ClientTraceTest : public testing::Test {
protected:
    // Declared first, so it is constructed before the other members and destroyed after them.
    enginestate_guard_t engine;
    prvm_prog_t *prog = &prvm_prog_list[PRVM_CLIENTPROG];
    // Three separate models, so that a test can count the traces of one or swap its functions
    // without touching the others: the world, the network brush entity, and precache slot 5.
    boxmodel_t wall, brushmodel, bspmodel;
    std::vector<cl_entity_t> entities = std::vector<cl_entity_t>(NETWORK_ENTITIES);
    unsigned char active[NETWORK_ENTITIES] = {};
    int brushlist[1] = {BRUSHENTITY};
    player_record_t scores[2];
    // Read when the fixture is constructed, before a test body can change the edition, so TearDown
    // has the old value to put back.
    int saved_edition = game_edition;
    client_state_t *saved_cl = nullptr;

    void SetUp() override
    {
        VMFixture_InitRuntime();
        for (cvar_t *var : {&developer, &developer_extra, &sv_areagrid_mingridsize, &sv_debugmove, &chase_active})
            Cvar_RegisterVariable(var);
        Collision_Init();
        LoadProgram();
        const float wallmins[3] = {WALL_X, -1000, -1000}, wallmaxs[3] = {WALL_X + 16, 1000, 1000};
        // The wall fills x from 200 to 216 and reaches 1000 to each side, so the lanes at y = 0 to
        // 800 all run into it.
        BoxModel_Init(&wall, wallmins, wallmaxs, SUPERCONTENTS_SOLID);
        const float small[3] = {-8, -8, -8}, smallmax[3] = {8, 8, 8};
        BoxModel_Init(&brushmodel, small, smallmax, SUPERCONTENTS_SOLID);
        BoxModel_Init(&bspmodel, small, smallmax, SUPERCONTENTS_SOLID);
        // The turned boxes get minimums unlike the plain -8, so an entity at x = 100 shows which
        // box was used: 92 for the plain one, 88 for the yawed one, 86 for the fully rotated one.
        bspmodel.model.yawmins[0] = -12;
        bspmodel.model.rotatedmins[0] = -14;
        cl.worldmodel = &wall.model;
        cl.model_precache[5] = &bspmodel.model;
        const float worldmins[3] = {-4096, -4096, -4096}, worldmaxs[3] = {4096, 4096, 4096};
        // Must follow LoadProgram, because the world is tied to prog. The size holds everything
        // placed here, out to the entities parked at -3000.
        World_SetSize(&cl.world, "client", worldmins, worldmaxs, prog);
        SetUpNetworkEntities();
    }

    // cl outlives the fixture, so every pointer to the fixture's models, entities and scores is
    // cleared before those members are destroyed, and the counts go to zero with them.
    void TearDown() override
    {
        game_edition = saved_edition;
        cl.worldmodel = nullptr;
        cl.model_precache[5] = nullptr;
        cl.entities = nullptr;
        cl.entities_active = nullptr;
        cl.num_entities = cl.num_brush_entities = cl.maxclients = cl.playerentity = 0;
        cl.brush_entities = nullptr;
        cl.scores = nullptr;
        cl.world = {};
    }

    // Assembles a program with little more than the fields that the tests set or read, and a main
    // of one default statement.
    void LoadProgram()
    {
        progs_assembler_t p;
        p.global("self", ev_entity);
        for (const char *name : {"solid", "modelindex", "flags", "vxhitcontentsmask"})
            p.field(name, ev_float);
        for (const char *name : {"origin", "angles", "avelocity", "mins", "maxs", "absmin", "absmax"})
            p.field(name, ev_vector);
        p.field("owner", ev_entity);
        p.function("main", {}, {}, {progs_asm_statement_t{}});
        // The capacity starts at 16 so that a test can outgrow it with a few dozen entities, while
        // the limit of 600 leaves room for the growth.
        VMFixture_Load(prog, p.build(), {.name = "client", .entity_capacity = 16, .limit_edicts = 600},
                       [](prvm_prog_t *vm) {
                           vm->edict_private_size = int(sizeof(prvm_edict_animprivate_t));
                           // The client's own growth hooks, so that enlarging the entity arrays
                           // here takes the path that the growth test is about.
                           vm->begin_increase_edicts = CL_VM_BeginIncreaseEdicts;
                           vm->end_increase_edicts = CL_VM_EndIncreaseEdicts;
                       });
        ASSERT_TRUE(prog->loaded);
    }

    // Puts a render entity at (x, y, 0) without rotation. With no turn, the world bounds are just
    // mins and maxs moved along: at (100, 600) a box of 8 each way spans x 92 to 108 and y 592 to
    // 608.
    static void Place(render_entity_t &r, model_t *model, float x, float y, const float *mins, const float *maxs)
    {
        Mat4_CreateTranslate(&r.model_to_world, x, y, 0);
        // Derived from the matrix made just above, so the order matters; the two must stay
        // inverses if the placement changes.
        Mat4_InvertSimple(&r.world_to_model, &r.model_to_world);
        r.model = model;
        for (int i = 0; i < 3; i++) {
            r.bounds_min[i] = (i == 0 ? x : i == 1 ? y : 0) + mins[i];
            r.bounds_max[i] = (i == 0 ? x : i == 1 ? y : 0) + maxs[i];
        }
    }

    void SetUpNetworkEntities()
    {
        const float small[3] = {-8, -8, -8}, smallmax[3] = {8, 8, 8};
        Place(entities[BRUSHENTITY].render, &brushmodel.model, 100, 600, small, smallmax);
        // Has no model, so it can be met only as a player. Its render bounds start at x = 92, yet
        // the trace cases expect 84, which is 100 - 16 from the standing box set below.
        Place(entities[PLAYER].render, nullptr, 100, 700, small, smallmax);
        // Far off to the side, so that the local player never stands in a lane.
        Place(entities[LOCALPLAYER].render, nullptr, 0, -3000, small, smallmax);
        active[BRUSHENTITY] = active[PLAYER] = active[LOCALPLAYER] = 1;
        std::snprintf(scores[0].name, sizeof(scores[0].name), "me");
        std::snprintf(scores[1].name, sizeof(scores[1].name), "other");
        cl.entities = entities.data();
        cl.entities_active = active;
        cl.num_entities = NETWORK_ENTITIES;
        cl.brush_entities = brushlist;
        cl.num_brush_entities = 1;
        // Player entities 1 and 2 own score slots 0 and 1, so scores[0] is the local player's and
        // scores[1] the other's.
        cl.maxclients = 2;
        cl.scores = scores;
        cl.playerentity = LOCALPLAYER;
        // Wider than the 8 units of the render bounds, which lets a trace tell the two boxes
        // apart.
        const float standmins[3] = {-16, -16, -24}, standmaxs[3] = {16, 16, 32};
        std::copy(standmins, standmins + 3, cl.player_stand_mins);
        std::copy(standmaxs, standmaxs + 3, cl.player_stand_maxs);
    }

    // Returns the first of the field's floats; y and z follow it for a vector. Fetch the pointer
    // afresh after a Spawn, which may grow the arrays it points into.
    static float *Vec(prvm_edict_t *ed, prvm_knownfield_t field)
    {
        return &PRVM_EdictField(&prvm_prog_list[PRVM_CLIENTPROG], ed, field)->f;
    }
    static float &Float(prvm_edict_t *ed, prvm_knownfield_t field) { return Vec(ed, field)[0]; }

    // Allocates a program entity with a cube of halfsize around (x, y) and links it. The fields
    // are written before the link, which works out absmin and absmax from them. A SOLID_BSP entity
    // has no model index yet at this point, so its caller sets one and links again.
    prvm_edict_t *Spawn(float x, float y, int solid, float halfsize = 8, int flags = 0)
    {
        prvm_edict_t *ed = PRVM_ED_Alloc(prog);
        Float(ed, PRVM_FIELD_solid) = float(solid);
        Float(ed, PRVM_FIELD_flags) = float(flags);
        Vec(ed, PRVM_FIELD_origin)[0] = x;
        Vec(ed, PRVM_FIELD_origin)[1] = y;
        for (int i = 0; i < 3; i++) {
            Vec(ed, PRVM_FIELD_mins)[i] = -halfsize;
            Vec(ed, PRVM_FIELD_maxs)[i] = halfsize;
        }
        CL_LinkEdict(ed);
        return ed;
    }

    // An entity field holds the edict's number, not a pointer, hence the write through the integer
    // member. The box does not depend on the owner, so no new link is needed.
    static void SetOwner(prvm_edict_t *ed, prvm_edict_t *owner)
    {
        prvm_prog_t *vm = &prvm_prog_list[PRVM_CLIENTPROG];
        PRVM_EdictField(vm, ed, PRVM_FIELD_owner)->i = PRVM_NUM_FOR_EDICT(vm, owner);
    }
};

// All rows share one set of entities, and each row's y picks the obstacle. Each lane runs from x =
// 0 to 300, so the wall at 200 is the answer whenever the obstacle is passed.
TEST_F(ClientTraceTest, EdgeCasesOfLineAndBoxTraces)
{
    // Lanes along x at fixed y, each ending at the wall.
    prvm_edict_t *plain = Spawn(100, 0, SOLID_BBOX);
    prvm_edict_t *owned = Spawn(100, 100, SOLID_BBOX);
    prvm_edict_t *passer = Spawn(150, 100, SOLID_BBOX);
    prvm_edict_t *owner = Spawn(120, 100, SOLID_BBOX);
    // Makes a chain on lane 100: passer owns the box at 100, and owner owns passer. Ignoring
    // passer must drop all three and reach the wall; ignoring nobody stops at the nearest, 100 - 8
    // = 92.
    SetOwner(owned, passer);
    SetOwner(passer, owner);
    // Has no size, so a plain box trace stops with its front at 100. A missile trace widens
    // monsters by 15, which gives 85.
    prvm_edict_t *point = Spawn(100, 200, SOLID_SLIDEBOX, 0, FL_MONSTER);
    // Its box starts at y = 302, two units clear of the line at 300. Widened by 15 for a missile
    // it covers the line, and the hit comes at 92 - 15 = 77.
    prvm_edict_t *monster = Spawn(100, 310, SOLID_SLIDEBOX, 8, FL_MONSTER);
    // Masks 97 and 33 differ by 64 alone, so the two corpse rows show that this bit decides
    // whether it is met.
    prvm_edict_t *corpse = Spawn(100, 400, SOLID_CORPSE);
    prvm_edict_t *bsp = Spawn(100, 500, SOLID_BSP);
    Float(bsp, PRVM_FIELD_modelindex) = 5;
    Vec(bsp, PRVM_FIELD_angles)[1] = 45;
    // Spawn linked it before it had a model or an angle; this second link makes the box cover the
    // turned model.
    CL_LinkEdict(bsp);
    Spawn(100, 800, SOLID_TRIGGER);
    // Stands clear of every lane and owns nothing, so rows can pass an ignore entity that changes
    // no hit.
    prvm_edict_t *stranger = Spawn(-3000, -3000, SOLID_BBOX);
    prvm_edict_t *world = prog->edicts;
    const float nudge = 0.03125f;
    // At 45 degrees the line meets the cube's edge instead of a face: 100 - 8 * 1.414 is about
    // 88.7.
    const float corner = 100 - 8 * std::sqrt(2.0f);    // the yawed model's nearest edge
    const struct {
        const char *what;
        float y;
        bool box;
        int type;
        prvm_edict_t *passedict;
        int mask;
        prvm_edict_t *ent;                 // the hit client-game entity (world: the wall)
        float hitx;                        // where the box or line's front stops, about
        int networkentity;
        int edition;                       // game edition, for the spectator rows
        int localfrags, otherfrags;
    } cases[] = {
        {"plain box entity", 0, false, MOVE_NORMAL, nullptr, 97, plain, 92, 0, 0, 0, 0},
        {"box trace meets it at its front", 0, true, MOVE_NORMAL, nullptr, 97, plain, 92, 0, 0, 0, 0},
        {"world only passes it", 0, false, MOVE_WORLDONLY, nullptr, 97, world, WALL_X, 0, 0, 0, 0},
        {"owned entity without ignore", 100, false, MOVE_NORMAL, nullptr, 97, owned, 92, 0, 0, 0, 0},
        {"ignore entity, its owner and what it owns", 100, false, MOVE_NORMAL, passer, 97, world, WALL_X, 0, 0, 0, 0},
        {"point entity, ignore set, missile", 200, false, MOVE_MISSILE, stranger, 97, point, 85, 0, 0, 0, 0},
        {"point entity, ignore set, box trace", 200, true, MOVE_NORMAL, stranger, 97, point, 100, 0, 0, 0, 0},
        {"monster beside the line", 300, false, MOVE_NORMAL, nullptr, 97, world, WALL_X, 0, 0, 0, 0},
        {"monster beside a missile", 300, false, MOVE_MISSILE, nullptr, 97, monster, 77, 0, 0, 0, 0},
        {"corpse with the default mask", 400, false, MOVE_NORMAL, nullptr, 97, corpse, 92, 0, 0, 0, 0},
        {"corpse with mask 33", 400, false, MOVE_NORMAL, nullptr, 33, world, WALL_X, 0, 0, 0, 0},
        {"SOLID_BSP entity by its model", 500, false, MOVE_NORMAL, nullptr, 97, bsp, corner, 0, 0, 0, 0},
        {"no monsters passes boxes", 0, false, MOVE_NOMONSTERS, nullptr, 97, world, WALL_X, 0, 0, 0, 0},
        {"no monsters meets SOLID_BSP", 500, false, MOVE_NOMONSTERS, nullptr, 97, bsp, corner, 0, 0, 0, 0},
        {"network brush model", 600, false, MOVE_NORMAL, nullptr, 97, nullptr, 92, BRUSHENTITY, 0, 0, 0},
        {"network player", 700, false, MOVE_NORMAL, nullptr, 97, nullptr, 84, PLAYER, 0, 0, 0},
        {"spectator edition, player playing", 700, false, MOVE_NORMAL, nullptr, 97, nullptr, 84, PLAYER, 5, 0, 3},
        {"spectator edition, player at -666", 700, false, MOVE_NORMAL, nullptr, 97, world, WALL_X, 0, 5, 0, -666},
        {"spectator edition, local at -616", 700, false, MOVE_NORMAL, nullptr, 97, world, WALL_X, 0, 5, -616, 3},
        {"other edition ignores -666", 700, false, MOVE_NORMAL, nullptr, 97, nullptr, 84, PLAYER, 0, 0, -666},
        {"trigger is passed", 800, false, MOVE_NORMAL, nullptr, 97, world, WALL_X, 0, 0, 0, 0},
    };
    // Each row must give the same answer with sv_debugmove at 0 and at 1.
    for (int debugmove = 0; debugmove < 2; debugmove++) {
        Cvar_SetValueQuick(&sv_debugmove, float(debugmove));
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << (debugmove ? ", sv_debugmove 1" : ""));
            game_edition = c.edition;
            scores[0].frags = c.localfrags;
            scores[1].frags = c.otherfrags;
            const float start[3] = {0, c.y, 0}, end[3] = {300, c.y, 0};
            const float mins[3] = {-4, -4, -4}, maxs[3] = {4, 4, 4};
            trace_t trace;
            // Starts at -1, which no row expects, so a trace that leaves it unwritten fails even
            // where the answer is 0.
            int networkentity = -1;
            if (c.box)
                CL_TraceBox(&trace, start, mins, maxs, end, c.type, 0, c.passedict, c.mask, 0, 0, 1, 1,
                            &networkentity, 1);
            else
                CL_TraceLine(&trace, start, end, c.type, c.passedict, c.mask, 0, 0, 0, 1, 1, &networkentity, 1, 0);
            // A box's endpos is its origin, 4 behind its front: stopping at 88 means meeting the
            // face at 92. A line has no front to add.
            const float front = float(trace.endpos[0]) + (c.box ? maxs[0] : 0);
            EXPECT_NEAR(front, c.hitx, 0.1f + nudge);
            EXPECT_EQ(networkentity, c.networkentity);
            if (c.ent) {
                EXPECT_EQ(trace.ent, c.ent);
            } else {
                EXPECT_EQ(trace.ent, nullptr) << "network entities are merged with no entity";
            }
            EXPECT_EQ(trace.bmodelstartsolid, 0);
        }
    }
}

TEST_F(ClientTraceTest, ShortcutsOfLineAndBox)
{
    prvm_edict_t *target = Spawn(100, 0, SOLID_BBOX);
    // Inside the target, which spans 92 to 108 in x and 8 units either way in y and z.
    const float inside[3] = {101, 2, 3};
    trace_t point, line;
    CL_TracePoint(&point, inside, MOVE_NORMAL, nullptr, 97, 0, 0, 1, 1, nullptr, 1);
    // The 16 and the last 1 are 0 in the lane test; with no length to travel they must change
    // nothing.
    CL_TraceLine(&line, inside, inside, MOVE_NORMAL, nullptr, 97, 0, 0, 16, 1, 1, nullptr, 1, 1);
    EXPECT_EQ(point.startsolid, 1);
    EXPECT_EQ(point.ent, target);
    // A line of no length is the point trace.
    EXPECT_EQ(line.startsolid, point.startsolid);
    EXPECT_EQ(line.allsolid, point.allsolid);
    EXPECT_EQ(line.fraction, point.fraction);
    EXPECT_EQ(line.ent, point.ent);
    EXPECT_EQ(line.startsupercontents, point.startsupercontents);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(line.endpos[i], point.endpos[i]);

    const float start[3] = {0, -8, -8}, end[3] = {300, -8, -8}, corner[3] = {8, 8, 8};
    trace_t box;
    // Mins and maxs are the same corner, so the box is a point offset by 8 on each axis. From (0,
    // -8, -8) it travels as the line from (8, 0, 0), and its end is the line's end less 8.
    CL_TraceBox(&box, start, corner, corner, end, MOVE_NORMAL, 0, nullptr, 97, 0, 0, 1, 1, nullptr, 1);
    CL_TraceLine(&line, (const float[3]){8, 0, 0}, (const float[3]){308, 0, 0}, MOVE_NORMAL, nullptr, 97, 0, 0,
                 0, 1, 1, nullptr, 1, 0);
    EXPECT_EQ(box.fraction, line.fraction);
    EXPECT_EQ(box.ent, target);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(box.endpos[i], line.endpos[i] - 8) << i;
}

// FL_MONSTER alone turns a SOLID_SLIDEBOX's 289 into 545. A vxhitcontentsmask other than 0
// replaces the derived mask outright, so a corpse's 33 becomes 7.
TEST_F(ClientTraceTest, HitMaskFollowsSolidAndFlags)
{
    const struct {
        int solid, flags;
        float vxmask;
        int mask;
    } cases[] = {
        {SOLID_BBOX, 0, 0, 97},      {SOLID_SLIDEBOX, FL_MONSTER, 0, 545}, {SOLID_SLIDEBOX, 0, 0, 289},
        {SOLID_CORPSE, 0, 0, 33},    {SOLID_TRIGGER, 0, 0, 33},            {SOLID_NOT, 0, 0, 97},
        {SOLID_CORPSE, 0, 7, 7},     {SOLID_SLIDEBOX, FL_MONSTER, 1025, 1025},
    };
    EXPECT_EQ(CL_HitSuperContentsMask(nullptr), 97);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.solid << " " << c.flags << " " << c.vxmask);
        prvm_edict_t *ed = Spawn(0, 0, c.solid, 8, c.flags);
        // Set after the link on purpose: the mask is worked out from the fields when asked for,
        // and no trace runs here.
        Float(ed, PRVM_FIELD_vxhitcontentsmask) = c.vxmask;
        EXPECT_EQ(CL_HitSuperContentsMask(ed), c.mask);
    }
}

// Yaw or yaw speed alone selects the yawed box, 100 - 12 = 88. Any pitch or roll, turned or
// turning, selects the rotated one, 100 - 14 = 86, and a NaN angle counts as a turn.
TEST_F(ClientTraceTest, LinksSolidBspByTheModelsBoxForItsTurn)
{
    constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char *what;
        float angles[3], avelocity[3];
        float absminx;
    } cases[] = {
        {"unturned", {0, 0, 0}, {0, 0, 0}, 92},
        {"yaw", {0, 30, 0}, {0, 0, 0}, 88},
        {"yaw speed", {0, 0, 0}, {0, 5, 0}, 88},
        {"pitch", {10, 30, 0}, {0, 0, 0}, 86},
        {"roll speed", {0, 0, 0}, {0, 0, 1}, 86},
        {"NaN roll", {0, 0, NaN}, {0, 0, 0}, 86},
    };
    prvm_edict_t *ed = Spawn(100, 0, SOLID_BSP);
    Float(ed, PRVM_FIELD_modelindex) = 5;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // One entity serves all rows, so both vectors are written every time; otherwise a row
        // would inherit the last one's turn.
        std::copy(c.angles, c.angles + 3, Vec(ed, PRVM_FIELD_angles));
        std::copy(c.avelocity, c.avelocity + 3, Vec(ed, PRVM_FIELD_avelocity));
        CL_LinkEdict(ed);
        EXPECT_EQ(Vec(ed, PRVM_FIELD_absmin)[0], c.absminx);
        // Only the minimums of the turned boxes were altered, so the far side stays at 100 + 8 in
        // every row.
        EXPECT_EQ(Vec(ed, PRVM_FIELD_absmax)[0], 108);
    }
    Float(ed, PRVM_FIELD_modelindex) = 6;  // an empty precache slot: the entity's own box
    const std::string out = Capture_Printed([&] { CL_LinkEdict(ed); });
    EXPECT_EQ(out, "edict " + std::to_string(PRVM_NUM_FOR_EDICT(prog, ed)) +
                       ": SOLID_BSP with invalid modelindex!\n");
    // The last row left 86 here, so 92 shows that the entity was linked again by its own box and
    // not merely left alone.
    EXPECT_EQ(Vec(ed, PRVM_FIELD_absmin)[0], 92);
}

// Negative indices count through the second table: -1 is slot 0 and -8192 the last slot. The first
// index beyond either end, 8192 or -8193, gives null, as does an empty slot.
TEST_F(ClientTraceTest, ModelLookupByIndex)
{
    model_t mine;
    cl.cszh_model_precache[0] = &mine;
    cl.cszh_model_precache[MAX_CL_MODELS - 1] = &mine;
    const struct {
        int index;
        const model_t *model;
    } cases[] = {{0, nullptr},  {5, &bspmodel.model}, {8191, nullptr},         {8192, nullptr},
                 {-1, &mine}, {-8192, &mine},       {-8193, nullptr},       {6, nullptr}};
    for (const auto &c : cases)
        EXPECT_EQ(CL_GetModelByIndex(c.index), c.model) << c.index;
    prvm_edict_t *ed = Spawn(0, 0, SOLID_BBOX);
    // Becomes -1, which is slot 0. Rounding down would give -2 and the empty slot 1.
    Float(ed, PRVM_FIELD_modelindex) = -1.9f;    // truncated toward zero
    EXPECT_EQ(CL_GetModelFromEdict(ed), &mine);
    EXPECT_EQ(CL_GetModelFromEdict(nullptr), nullptr);
    ed->priv->free = 1;
    EXPECT_EQ(CL_GetModelFromEdict(ed), nullptr);
    // These slots point at a local variable and TearDown does not touch them, so they must be
    // emptied here.
    cl.cszh_model_precache[0] = cl.cszh_model_precache[MAX_CL_MODELS - 1] = nullptr;
}

TEST_F(ClientTraceTest, EntitiesStayFoundWhenTheArraysGrow)
{
    prvm_edict_t *first = Spawn(100, 0, SOLID_BBOX);
    // Keeps the number, since growth may move the edict array and leave first pointing at the old
    // one.
    const int number = PRVM_NUM_FOR_EDICT(prog, first);
    // These stand at x = -2000, behind the start of the trace, so they only use up room.
    for (int i = 0; i < 40; i++)           // past the first capacity of 16
        Spawn(-2000, float(i * 40), SOLID_BBOX);
    ASSERT_GT(prog->entity_capacity, 16);
    const float start[3] = {0, 0, 0}, end[3] = {300, 0, 0};
    trace_t trace;
    CL_TraceLine(&trace, start, end, MOVE_NORMAL, nullptr, 97, 0, 0, 0, 0, 0, nullptr, 1, 0);
    EXPECT_EQ(trace.ent, prog->edicts + number);
    EXPECT_NEAR(trace.endpos[0], 92, 0.1);
}

// The cached trace meets entities by their models alone: the modelled one on lane 500 is hit,
// while the box on lane 0 is passed.
TEST_F(ClientTraceTest, CachedSurfaceTraceSkipsNothingButUnmodelled)
{
    prvm_edict_t *bsp = Spawn(100, 500, SOLID_BSP);
    Float(bsp, PRVM_FIELD_modelindex) = 5;
    CL_LinkEdict(bsp);
    Spawn(100, 0, SOLID_BBOX);             // no model: not in the cached trace
    const float lane0[3] = {0, 0, 0}, end0[3] = {300, 0, 0};
    const float lane5[3] = {0, 500, 0}, end5[3] = {300, 500, 0};
    trace_t trace;
    CL_Cache_TraceLineSurfaces(&trace, lane0, end0, MOVE_NORMAL, 97, 0, 0);
    EXPECT_NEAR(trace.endpos[0], WALL_X, 0.1);
    EXPECT_EQ(trace.ent, prog->edicts);
    CL_Cache_TraceLineSurfaces(&trace, lane5, end5, MOVE_NORMAL, 97, 0, 0);
    EXPECT_EQ(trace.ent, bsp);
    // Counts the line traces run against either model, so an unchanged sum after the repeat means
    // that neither was traced again.
    const int calls = bspmodel.traceline_calls + wall.traceline_calls;
    CL_Cache_TraceLineSurfaces(&trace, lane5, end5, MOVE_NORMAL, 97, 0, 0);
    EXPECT_EQ(bspmodel.traceline_calls + wall.traceline_calls, calls) << "repeats come from the cache";
    EXPECT_EQ(trace.ent, bsp);
    // Same end points but another move type: the stored answer for the entity must not be given
    // back.
    CL_Cache_TraceLineSurfaces(&trace, lane5, end5, MOVE_WORLDONLY, 97, 0, 0);
    EXPECT_NEAR(trace.endpos[0], WALL_X, 0.1);
}

// At half opacity the entity is passed unless 0x4000 is set, and 0x20 hides even an opaque one. A
// passed entity gives number 0 and the wall behind it.
TEST_F(ClientTraceTest, SelectionSkipsSeeThroughUnlessSelectable)
{
    const float start[3] = {0, 600, 0}, end[3] = {300, 600, 0};
    brushmodel.model.TraceLine = wall.model.TraceLine;   // same slot; the model's own box
    const struct {
        float alpha;
        int effects;
        int expected;
    } cases[] = {{1, 0, BRUSHENTITY}, {0.5f, 0, 0}, {0.5f, 0x4000, BRUSHENTITY}, {1, 0x20, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.alpha << " " << c.effects);
        entities[BRUSHENTITY].render.opacity = c.alpha;
        // The two effect bits live in different places: 0x4000 is put in the network state, the
        // rest in the render entity.
        entities[BRUSHENTITY].state_effects = c.effects & 0x4000;
        entities[BRUSHENTITY].render.effect_bits = c.effects & ~0x4000;
        float impact[3], normal[3];
        int hit = -1;
        const float fraction = CL_SelectTraceLine(start, end, impact, normal, &hit, nullptr);
        EXPECT_EQ(hit, c.expected);
        EXPECT_NEAR(impact[0], c.expected ? 92 : WALL_X, 0.1);
        // The line starts at x = 0 and is 300 long, so a hit at 92 is a fraction of about 0.307.
        EXPECT_NEAR(fraction, impact[0] / 300, 1e-4);
        EXPECT_EQ(normal[0], -1);
    }
    int hit = -1;
    // Here the impact point and normal are not wanted, and null is passed for both.
    CL_SelectTraceLine(start, end, nullptr, nullptr, &hit, &entities[BRUSHENTITY].render);
    EXPECT_EQ(hit, 0) << "the ignored render entity";
}

} // namespace
