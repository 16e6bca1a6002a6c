// Entity states and their culling for each client, on a map of a hall split
// by a wall with a doorway (a door brush entity fits it) beside a sealed room
// that the hall never sees: the states built from the fields, culling by the
// visible set and by line of sight with its delays, the per-client fields,
// attachment to a parent, cameras that add an eye, client-program versions
// and long attachment chains.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/cvar.h"
#include "core/host.h"
#include "fixtures/progs_assembler.h"
#include "fixtures/server_fixture.h"
#include "fixtures/z1map_fixture.h"
#include "models/model_shared.h"
#include "server/server.h"
#include "server/sv_entitystate.h"
#include "server/sv_main.h"
#include "server/sv_phys.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_string.h"

namespace {

// The slot-indexed tables below list one result for each of these four, and player_two and the
// per-client cases name entities 2 and 3, so a smaller count would break them.
constexpr int PLAYERS = 4;
constexpr float EYE_HEIGHT = 22;
// With EYE_HEIGHT added, the player looks from (64, 128, 46).
constexpr float PLAYER_SPOT[3] = {64, 128, 24};     // in the hall, west of the wall
constexpr float IN_VIEW[3] = {160, 128, 24};        // the player's side of the wall
constexpr float THROUGH_DOOR[3] = {400, 128, 24};   // east of the wall, seen through the doorway
// The straight line from the eye to this point meets the wall's near face, x 240, at about y 73:
// 128 - 104 * 176 / 336. The doorway starts at y 96, so the line ends in the wall.
constexpr float BEHIND_WALL[3] = {400, 24, 24};     // east of the wall, hidden by it
constexpr float SEALED[3] = {672, 128, 24};         // in the sealed room
// The door's bounds already hold its place in the map, so a zero origin leaves it standing in the
// doorway.
constexpr float DOOR_ORIGIN[3] = {0, 0, 0};

// The hall 0..512 x 0..256 x 0..128, its wall x 240..272 open at y 96..160;
// the sealed room x 544..800; the door "*1" fills the doorway.
z1map_t SVCull_Map()
{
    z1map_t map;
    z1map_room_t hall = {};
    hall.maxs[0] = 512, hall.maxs[1] = 256, hall.maxs[2] = 128;
    // Two solids stand for one wall: y 0..96 and y 160..256 are filled from floor to ceiling,
    // which leaves the 64 units between them open.
    hall.solids = {{{240, 0, 0}, {272, 96, 128}}, {{240, 160, 0}, {272, 256, 128}}};
    z1map_room_t sealed = {};
    sealed.mins[0] = 544;
    sealed.maxs[0] = 800, sealed.maxs[1] = 256, sealed.maxs[2] = 128;
    map.rooms = {hall, sealed};
    // The door covers the same y and z as the opening but is 16 units thick, 8 less on each side
    // than the wall around it.
    map.blocks.push_back({{248, 96, 0}, {264, 160, 128}});
    return map;
}

// A program with the globals the server sets and two camera functions: one
// moves the view into the sealed room, one leaves it where it is.
progs_file_t SVCull_Program()
{
    progs_assembler_t p;
    for (const char *name : {"self", "other"})
        p.global(name, ev_entity);
    p.global("time", ev_float);
    p.global("trace_endpos", ev_vector);
    // This is the point a player standing at SEALED would look from, (672, 128, 46). The camera
    // test compares the second eye with it.
    p.global_vector("sealed_view", SEALED[0], SEALED[1], SEALED[2] + EYE_HEIGHT);
    for (const char *name : {"worldspawn", "info_player_start", "StartFrame", "camera_stays"})
        p.function(name, {}, {}, {{OP_DONE}});
    // The server reads the camera's view back from trace_endpos, so storing the sealed view there
    // is what moves it. camera_stays returns without writing the global.
    p.function("camera_moves", {}, {}, {{OP_STORE_V, "sealed_view", "trace_endpos"}, {OP_DONE}});
    // Shows self to player 2 alone, at half its alpha.
    p.set_global_int(p.global("player_two", ev_entity), 2);
    p.field("alpha", ev_float);
    // Alpha is stored before the comparison, so the field changes for refused clients too. The
    // comparison of other with player_two is the return value: 1 shows the entity, 0 hides it.
    p.function("only_player_two", {}, {{"at", ev_pointer}, {"shown", ev_float}},
               {{OP_ADDRESS, "self", "alpha", "at"}, {OP_STOREP_F, p.constant(0.5f), "at"},
                {OP_EQ_E, "other", "player_two", "shown"}, {OP_RETURN, "shown"}});
    return p.build();
}

// Runs a real server on the map but no frames: each test writes entity fields directly, builds the
// states, marks them for one client slot and reads the marks. The clock moves only when a test
// sets host.realtime, which makes the delays exact.
class SVEntityCull : public testing::Test {
protected:
    serverfixture_t server{{"room"}};      // first: holds the engine-state guard
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    int null_model = 0;

    void SetUp() override
    {
        // The program, the player count and the seed must all be in place before Level, which
        // starts the server with them. The assertions after it stop a test early if the level did
        // not come up that way.
        SVCull_Program().write((server.root() / "game" / "progs.dat").string());
        server.Command("maxplayers " + std::to_string(PLAYERS));
        server.Command("sv_random_seed 7");
        server.Level(SVCull_Map(), "cull");
        ASSERT_TRUE(sv.active);
        ASSERT_EQ(svs.maxclients, PLAYERS);
        // The index must be above 0, because an entity with modelindex 0 and no light gets no
        // state at all.
        null_model = SV_ModelIndex("null", 2);
        ASSERT_GT(null_model, 0);
        host.realtime = 100;
        // Slot i owns entity i + 1, and its view is taken from that same entity. All players share
        // one spot and eye height, so a result that differs between slots comes from the
        // per-client fields, not from where a player stands.
        for (int i = 0; i < PLAYERS; i++) {
            server_client_t *client = svs.clients + i;
            client->camera_entity = i + 1;
            Place(client->edict, PLAYER_SPOT);
            Vec(client->edict, PRVM_FIELD_view_ofs)[2].f = EYE_HEIGHT;
        }
    }

    // These accessors return the program's own storage, so an assignment through them changes the
    // entity at once. Ref serves the fields held as integers: strings, functions and entity
    // numbers. Num serves the floats, modelindex and effects among them.
    prvm_cell_t *Vec(prvm_edict_t *ent, prvm_knownfield_t field) const { return PRVM_EdictField(prog, ent, field); }
    float &Num(prvm_edict_t *ent, prvm_knownfield_t field) const { return PRVM_EdictField(prog, ent, field)->f; }
    int &Ref(prvm_edict_t *ent, prvm_knownfield_t field) const { return PRVM_EdictField(prog, ent, field)->i; }
    int Number(const prvm_edict_t *ent) const { return PRVM_NUM_FOR_EDICT(prog, ent); }

    // Sets the origin only and does not link the entity into the area grid. That is enough for
    // building states, which read the fields, but an entity that must block a trace has to be
    // linked afterwards, as Door does.
    static void Place(prvm_edict_t *ent, const float *at)
    {
        prvm_cell_t *origin = PRVM_EdictField(&prvm_prog_list[PRVM_SERVERPROG], ent, PRVM_FIELD_origin);
        for (int k = 0; k < 3; k++)
            origin[k].f = at[k];
    }

    // An entity of the null model, a box of +-8 at the point.
    prvm_edict_t *Probe(const float *at) const
    {
        // The caller frees the entity when later cases must not meet it. It is never linked, so it
        // can be seen but does not stand in the way of other traces.
        prvm_edict_t *ent = PRVM_ED_Alloc(prog);
        Ref(ent, PRVM_FIELD_model) = PRVM_SetEngineString(prog, "null");
        Num(ent, PRVM_FIELD_modelindex) = float(null_model);
        for (int k = 0; k < 3; k++) {
            Vec(ent, PRVM_FIELD_mins)[k].f = -8;
            Vec(ent, PRVM_FIELD_maxs)[k].f = 8;
        }
        Place(ent, at);
        return ent;
    }

    // The door as an opaque brush entity in the doorway, linked so that area queries find it.
    prvm_edict_t *Door() const
    {
        prvm_edict_t *ent = PRVM_ED_Alloc(prog);
        const int index = SV_ModelIndex("*1", 0);
        const model_t *model = SV_GetModelByIndex(index);
        Ref(ent, PRVM_FIELD_model) = PRVM_SetEngineString(prog, "*1");
        Num(ent, PRVM_FIELD_modelindex) = float(index);
        Num(ent, PRVM_FIELD_solid) = SOLID_BSP;
        // No spawn function runs for this entity, so its box has to be copied from the model by
        // hand. This must come before SV_LinkEdict, which files the entity by its bounds as they
        // are at that moment.
        for (int k = 0; k < 3; k++) {
            Vec(ent, PRVM_FIELD_mins)[k].f = model->normalmins[k];
            Vec(ent, PRVM_FIELD_maxs)[k].f = model->normalmaxs[k];
        }
        Place(ent, DOOR_ORIGIN);
        SV_LinkEdict(ent);
        return ent;
    }

    // One frame's states and the marking pass of the client in slot.
    void Mark(int slot) const
    {
        // The states are rebuilt for every call, so field changes made since the last one count.
        // Marking works on these states and has to come second.
        SV_BuildEntityStates();
        SV_MarkEntitiesForClient(slot);
    }
    // A mark holds the number of the pass that set it, so marks left by earlier passes no longer
    // match. The answer therefore belongs to the client marked last: read it before marking
    // another slot.
    bool Visible(const prvm_edict_t *ent) const { return sv.visible_mark[Number(ent)] == sv.mark_pass; }
    bool SeenBy(int slot, const prvm_edict_t *ent) const
    {
        Mark(slot);
        return Visible(ent);
    }
};

// Line-of-sight culling is not switched on here, which is why the entity behind the wall stays
// visible: the visible set works on whole regions of the map and does not separate the two sides
// of the hall.
TEST_F(SVEntityCull, VisibleSetHidesOnlyTheSealedRoom)
{
    const struct {
        const char *name;
        const float *at;
        const char *setting;               // a console line, or empty
        bool visible;
    } cases[] = {
        {"in view", IN_VIEW, "", true},
        {"behind the wall, same room", BEHIND_WALL, "", true},
        {"sealed room", SEALED, "", false},
        {"sealed room, culling off", SEALED, "sv_cullentities_pvs 0", true},
        {"sealed room, r_novis", SEALED, "r_novis 1", true},
        {"sealed room, r_trippy", SEALED, "r_trippy 1", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from the same settings, so a switch set by one row cannot make the next
        // one pass.
        for (const char *reset : {"sv_cullentities_pvs 1", "r_novis 0", "r_trippy 0"})
            server.Command(reset);
        if (c.setting[0])
            server.Command(c.setting);
        prvm_edict_t *ent = Probe(c.at);
        EXPECT_EQ(SeenBy(0, ent), c.visible);
        // The count is for a single pass, and the probe is the only entity that may add to it.
        // This tells an entity culled by the visible set from one dropped for another reason.
        EXPECT_EQ(sv.stats_culled_pvs, c.visible ? 0 : 1);
        PRVM_ED_Free(prog, ent);
    }
}

TEST_F(SVEntityCull, LineOfSightCullsBehindTheWallAndTheClosedDoor)
{
    server.Command("sv_cullentities_trace 1");
    const struct {
        const char *name;
        const float *at;
        bool door, occlusion;
        float door_alpha;
        bool visible;
    } cases[] = {
        {"in view", IN_VIEW, false, false, 0, true},
        {"through the doorway", THROUGH_DOOR, false, false, 0, true},
        {"behind the wall", BEHIND_WALL, false, false, 0, false},
        {"door, occlusion off", THROUGH_DOOR, true, false, 0, true},
        {"door, occlusion on", THROUGH_DOOR, true, true, 0, false},
        {"translucent door", THROUGH_DOOR, true, true, 0.5f, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The pointer difference is the row's index, so the rows run at 100, 110, 120 and so on.
        host.realtime = 100 + 10 * double(&c - cases);     // past the delay of any earlier case
        server.Command(c.occlusion ? "sv_cullentities_trace_entityocclusion 1"
                                   : "sv_cullentities_trace_entityocclusion 0");
        prvm_edict_t *door = c.door ? Door() : nullptr;
        // An alpha of 0 means the field is unset and the door is opaque, not that it is invisible.
        // Only the row with 0.5 makes it translucent, and then it no longer hides what is behind
        // it.
        if (door)
            Num(door, PRVM_FIELD_alpha) = c.door_alpha;
        prvm_edict_t *ent = Probe(c.at);
        EXPECT_EQ(SeenBy(0, ent), c.visible);
        EXPECT_EQ(sv.stats_culled_trace, c.visible ? 0 : 1);
        if (door) {
            EXPECT_TRUE(Visible(door)) << "a brush entity is never trace-culled";
            PRVM_ED_Free(prog, door);
        }
        PRVM_ED_Free(prog, ent);
    }
}

// An entity that steps out of sight stays visible for its delay: a player
// 0.2 s, anything else 1 s.
TEST_F(SVEntityCull, HiddenEntitiesStayVisibleForTheirDelay)
{
    server.Command("sv_cullentities_trace 1");
    // SetUp gives players no model, and without one they have no state to cull. This one gets a
    // model and a box, and is watched by the client in slot 0.
    prvm_edict_t *player = svs.clients[1].edict;
    Ref(player, PRVM_FIELD_model) = PRVM_SetEngineString(prog, "null");
    Num(player, PRVM_FIELD_modelindex) = float(null_model);
    for (int k = 0; k < 3; k++) {
        Vec(player, PRVM_FIELD_mins)[k].f = -16;
        Vec(player, PRVM_FIELD_maxs)[k].f = 16;
    }
    const struct {
        const char *name;
        prvm_edict_t *ent;
        double delay;
    } cases[] = {
        {"player", player, 0.2},
        {"other", Probe(IN_VIEW), 1.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The rows start at 200 and 210, and seen keeps the moment of the last sighting, from
        // which the steps below are measured.
        const double seen = host.realtime = 200 + 10 * (&c - cases);
        Place(c.ent, THROUGH_DOOR);
        // This pass records the sighting that starts the delay. Without it the steps behind the
        // wall would have nothing to count from.
        ASSERT_TRUE(SeenBy(0, c.ent));
        Place(c.ent, BEHIND_WALL);
        const struct {
            double after;
            bool visible;
        } steps[] = {{0.01, true}, {c.delay * 0.9, true}, {c.delay * 1.1, false}, {c.delay * 3, false}};
        // For the player the steps fall at 0.01, 0.18, 0.22 and 0.6 s. Being sent while hidden
        // must not renew the delay: if the pass at 0.18 did, the one at 0.22 would still find the
        // player visible.
        for (const auto &s : steps) {
            SCOPED_TRACE(s.after);
            host.realtime = seen + s.after;
            EXPECT_EQ(SeenBy(0, c.ent), s.visible);
        }
        // Seen again: the delay starts over.
        Place(c.ent, THROUGH_DOOR);
        EXPECT_TRUE(SeenBy(0, c.ent));
    }
}

// Targets are entity numbers, one above the slot, so target 3 is seen[2]. The sealed rows show
// which fields override the visible set: drawonlytoclient only narrows the clients and is still
// culled, while a view model reaches its client from anywhere.
TEST_F(SVEntityCull, PerClientFieldsChooseTheirClients)
{
    const struct {
        const char *name;
        prvm_knownfield_t field;           // an entity reference set to target, or effects when target < 0
        int target;
        const float *at;
        bool seen[PLAYERS];
    } cases[] = {
        {"drawonlytoclient 3", PRVM_FIELD_drawonlytoclient, 3, IN_VIEW, {false, false, true, false}},
        {"drawonlytoclient 3, sealed room", PRVM_FIELD_drawonlytoclient, 3, SEALED, {false, false, false, false}},
        {"nodrawtoclient 1", PRVM_FIELD_nodrawtoclient, 1, IN_VIEW, {false, true, true, true}},
        {"viewmodelforclient 2", PRVM_FIELD_viewmodelforclient, 2, IN_VIEW, {false, true, false, false}},
        {"viewmodelforclient 2, sealed room", PRVM_FIELD_viewmodelforclient, 2, SEALED, {false, true, false, false}},
        {"nodraw effect", PRVM_FIELD_effects, 16, IN_VIEW, {false, false, false, false}},
        {"no depth test, sealed room", PRVM_FIELD_effects, 0x2000, SEALED, {true, true, true, true}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        prvm_edict_t *ent = Probe(c.at);
        // Effects are a float in the program and the other fields are integer references, so the
        // same target has to be written through different accessors.
        if (c.field == PRVM_FIELD_effects)
            Num(ent, c.field) = float(c.target);
        else
            Ref(ent, c.field) = c.target;
        for (int slot = 0; slot < PLAYERS; slot++)
            EXPECT_EQ(SeenBy(slot, ent), c.seen[slot]) << "client " << slot + 1;
        PRVM_ED_Free(prog, ent);
    }
    // A player always sees itself, even where the others do not.
    prvm_edict_t *player = svs.clients[2].edict;
    Ref(player, PRVM_FIELD_model) = PRVM_SetEngineString(prog, "null");
    Num(player, PRVM_FIELD_modelindex) = float(null_model);
    Place(player, SEALED);
    EXPECT_TRUE(SeenBy(2, player));
    EXPECT_FALSE(SeenBy(0, player));
}

// The customize function runs for each client with other set to it; the
// state it leaves is what that client gets.
TEST_F(SVEntityCull, CustomizeFunctionChoosesAndChangesPerClient)
{
    prvm_edict_t *ent = Probe(IN_VIEW);
    Ref(ent, PRVM_FIELD_customizeentityforclient) = PRVM_ED_FindFunctionNumber(prog, "only_player_two");
    for (int slot = 0; slot < PLAYERS; slot++) {
        SCOPED_TRACE(slot + 1);
        // Cleared for each client, so that the 0.5 found afterwards can only come from this
        // client's call. The function writes it even when it refuses the client.
        Num(ent, PRVM_FIELD_alpha) = 0;
        EXPECT_EQ(SeenBy(slot, ent), slot == 1);
        EXPECT_EQ(Num(ent, PRVM_FIELD_alpha), 0.5f) << "the function ran";
        if (slot == 1) {
            // 0.5 * 255 is 127.5, cut to 127. The state built before the call had alpha 0, which
            // gives 255, so 127 proves that the state was built again.
            EXPECT_EQ(sv.send_state_index[Number(ent)]->alpha, 127) << "rebuilt after the function";
        }
    }
}

// Only the parent's visibility decides: a child in plain view goes with a culled parent, and a
// child in the sealed room is sent with a visible one.
TEST_F(SVEntityCull, AttachedEntitiesFollowTheirParent)
{
    const struct {
        const char *name;
        const float *parent, *child;
        bool visible;
    } cases[] = {
        {"both in view", IN_VIEW, IN_VIEW, true},
        {"child in view, parent culled", SEALED, IN_VIEW, false},
        {"child culled, parent in view", IN_VIEW, SEALED, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        prvm_edict_t *parent = Probe(c.parent);
        prvm_edict_t *child = Probe(c.child);
        Ref(child, PRVM_FIELD_tag_entity) = Number(parent);
        EXPECT_EQ(SeenBy(0, child), c.visible);
        EXPECT_EQ(Visible(parent), c.visible);
        PRVM_ED_Free(prog, child);
        PRVM_ED_Free(prog, parent);
    }
}

// Of a chain of 300 attachments, the entities more than 256 links from the
// root are not sent, however the chain is numbered; nothing recurses 300 deep.
TEST_F(SVEntityCull, LongAttachmentChainsEndAfter256Links)
{
    constexpr int LINKS = 300;
    for (const bool root_first : {true, false}) {
        SCOPED_TRACE(root_first ? "root numbered first" : "root numbered last");
        std::vector<prvm_edict_t *> chain;  // chain[k] is k links from the root
        for (int k = 0; k <= LINKS; k++)
            chain.push_back(Probe(IN_VIEW));
        // Reversed before the links are made, so the root becomes the entity allocated last and
        // each child comes before its parent in entity order. A pass that relied on parents being
        // handled first would fail here.
        if (!root_first)
            std::reverse(chain.begin(), chain.end());
        for (int k = 1; k <= LINKS; k++)
            Ref(chain[std::size_t(k)], PRVM_FIELD_tag_entity) = Number(chain[std::size_t(k - 1)]);
        Mark(0);
        // Link 256 is the last one sent and 257 the first one dropped.
        for (int k = 0; k <= LINKS; k++)
            EXPECT_EQ(Visible(chain[std::size_t(k)]), k <= SV_MAXTAGLINKS) << k << " links";
        for (prvm_edict_t *ent : chain)
            PRVM_ED_Free(prog, ent);
    }
    // A loop never reaches a root.
    prvm_edict_t *a = Probe(IN_VIEW), *b = Probe(IN_VIEW);
    // Each entity is the other's parent, so following the links without a limit would never end.
    Ref(a, PRVM_FIELD_tag_entity) = Number(b);
    Ref(b, PRVM_FIELD_tag_entity) = Number(a);
    Mark(0);
    EXPECT_FALSE(Visible(a));
    EXPECT_FALSE(Visible(b));
}

TEST_F(SVEntityCull, CameraThatMovesTheViewAddsAnEye)
{
    // Keeps prediction out of the eye counts below, which cover the player's own eye and those
    // given by cameras.
    server.Command("sv_cullentities_trace_prediction 0");
    const struct {
        const char *function;
        int eyes;
        bool sealed_visible;
    } cases[] = {
        {"camera_moves", 2, true},
        {"camera_stays", 1, false},
    };
    // The first row leaves the sealed view in trace_endpos. The second row gets one eye only if
    // the server writes that global afresh before each camera function, so the order of the rows
    // matters.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.function);
        prvm_edict_t *camera = Probe(IN_VIEW);
        Ref(camera, PRVM_FIELD_camera_transform) = PRVM_ED_FindFunctionNumber(prog, c.function);
        prvm_edict_t *sealed = Probe(SEALED);
        EXPECT_EQ(SeenBy(0, sealed), c.sealed_visible);
        // Asserted rather than expected because the lines below read the second eye, which is
        // meaningful only if the count is right.
        ASSERT_EQ(sv.eye_count, c.eyes);
        EXPECT_EQ(sv.eyes[0][0], PLAYER_SPOT[0]);
        EXPECT_EQ(sv.eyes[0][2], PLAYER_SPOT[2] + EYE_HEIGHT);
        if (c.eyes == 2) {
            EXPECT_EQ(sv.eyes[1][0], SEALED[0]);
            EXPECT_EQ(sv.eye_levels[1], 1);
        }
        PRVM_ED_Free(prog, sealed);
        PRVM_ED_Free(prog, camera);
    }
    // A camera the player cannot see gives no eye.
    prvm_edict_t *hidden = Probe(SEALED);
    Ref(hidden, PRVM_FIELD_camera_transform) = PRVM_ED_FindFunctionNumber(prog, "camera_moves");
    Mark(0);
    // The camera is still found and counted, but the player's eye does not reach the sealed room,
    // so its function adds nothing.
    EXPECT_EQ(sv.eye_count, 1);
    EXPECT_EQ(sv.camera_count, 1);
}

// A Version change passes every change flag to every client once; the
// whole Version counts, so 256 is not a new change on every frame.
TEST_F(SVEntityCull, VersionChangesResendEveryFieldOnce)
{
    prvm_edict_t *ent = Probe(IN_VIEW);
    const int n = Number(ent);
    // The function only has to exist: a SendEntity function turns the state into one sent by the
    // program, which active 2 stands for, and this test sends nothing.
    Ref(ent, PRVM_FIELD_SendEntity) = PRVM_ED_FindFunctionNumber(prog, "camera_stays");
    const struct {
        float version, sendflags;
        int owed;
    } frames[] = {
        {1, 0, 0xFFFFFF}, {1, 0, 0}, {1, 5, 5}, {2, 0, 0xFFFFFF}, {256, 0, 0xFFFFFF}, {256, 0, 0},
        {256, 3, 3},      {257, 0, 0xFFFFFF}, {512, 0, 0xFFFFFF}, {512, 0, 0}, {0, 9, 9},
    };
    // The rows depend on their order, as each Version is compared with the one before. 256 and 512
    // have a zero low byte and must still count as changes. The last row goes from 512 to 0 and
    // owes only its own SendFlags, so 0 is not taken as a new Version.
    for (const auto &f : frames) {
        SCOPED_TRACE(testing::Message() << "Version " << f.version << " SendFlags " << f.sendflags);
        // Owed flags gather until they are sent, so they are cleared here to leave only what this
        // frame adds.
        for (int i = 0; i < PLAYERS; i++)
            svs.clients[i].cszh_send_flags[n] = 0;
        Num(ent, PRVM_FIELD_Version) = f.version;
        Num(ent, PRVM_FIELD_SendFlags) = f.sendflags;
        SV_BuildEntityStates();
        ASSERT_NE(sv.send_state_index[n], nullptr);
        EXPECT_EQ(sv.send_state_index[n]->active, 2);
        // Building the states takes the flags over into every client's list and empties the field,
        // so the same request is not passed on again next frame.
        EXPECT_EQ(Num(ent, PRVM_FIELD_SendFlags), 0);
        for (int i = 0; i < PLAYERS; i++)
            EXPECT_EQ(svs.clients[i].cszh_send_flags[n], f.owed) << "client " << i + 1;
    }
}

TEST_F(SVEntityCull, StatesCarryTheirFields)
{
    struct field_t {
        prvm_knownfield_t field;
        float value[3];
    };
    // Alpha is scaled by 255, scale by 16 and colormod by 32, then cut to whole numbers and held
    // to 255: scale 0.5 gives 8, and colormod 10 gives 320, held to 255. Zero means unset and
    // gives the default, while a negative alpha gives 1, the faintest value that is still drawn.
    const struct {
        const char *name;
        std::vector<field_t> fields;
        int alpha, scale, colormod[3];
    } cases[] = {
        {"defaults", {}, 255, 16, {32, 32, 32}},
        {"alpha 0.5", {{PRVM_FIELD_alpha, {0.5f}}}, 127, 16, {32, 32, 32}},
        {"alpha 2", {{PRVM_FIELD_alpha, {2}}}, 255, 16, {32, 32, 32}},
        {"renderamt over alpha", {{PRVM_FIELD_alpha, {0.5f}}, {PRVM_FIELD_renderamt, {100}}}, 100, 16, {32, 32, 32}},
        {"negative alpha", {{PRVM_FIELD_alpha, {-1}}}, 1, 16, {32, 32, 32}},
        {"scale 0.5", {{PRVM_FIELD_scale, {0.5f}}}, 255, 8, {32, 32, 32}},
        {"huge scale", {{PRVM_FIELD_scale, {1e30f}}}, 255, 255, {32, 32, 32}},
        {"colormod 0", {{PRVM_FIELD_colormod, {0, 0, 0}}}, 255, 16, {32, 32, 32}},
        {"colormod 1 2 10", {{PRVM_FIELD_colormod, {1, 2, 10}}}, 255, 16, {32, 64, 255}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        prvm_edict_t *ent = Probe(IN_VIEW);
        // Only colormod takes three cells. Writing three for a single float would overwrite the
        // fields stored after it.
        for (const field_t &f : c.fields)
            for (int k = 0; k < (f.field == PRVM_FIELD_colormod ? 3 : 1); k++)
                Vec(ent, f.field)[k].f = f.value[k];
        entity_state_t s;
        ASSERT_EQ(SV_BuildEntityState(ent, &s, Number(ent)), 1);
        EXPECT_EQ(s.active, 1);
        EXPECT_EQ(s.number, Number(ent));
        EXPECT_EQ(s.modelindex, null_model);
        EXPECT_EQ(s.alpha, c.alpha);
        EXPECT_EQ(s.scale, c.scale);
        for (int k = 0; k < 3; k++)
            EXPECT_EQ(s.colormod[k], c.colormod[k]);
        PRVM_ED_Free(prog, ent);
    }
}

TEST_F(SVEntityCull, RefusesFarAndInvisibleEntitiesAndCullsLightsByTheirReach)
{
    entity_state_t s;
    const float far[3] = {3e9f, 0, 0};
    prvm_edict_t *ent = Probe(far);
    EXPECT_EQ(SV_BuildEntityState(ent, &s, Number(ent)), 0) << "beyond 2e9 units";
    Place(ent, IN_VIEW);
    // The model name stays set, so this shows that the index alone decides whether there is a
    // model.
    Num(ent, PRVM_FIELD_modelindex) = 0;
    EXPECT_EQ(SV_BuildEntityState(ent, &s, Number(ent)), 0) << "no model and no light";
    // A light without a model is sent and culled with a box of its reach.
    Num(ent, PRVM_FIELD_light_lev) = 300;
    Num(ent, PRVM_FIELD_pflags) = 0x80;
    ASSERT_EQ(SV_BuildEntityState(ent, &s, Number(ent)), 1);
    EXPECT_EQ(s.visibility_radius, 300);
    EXPECT_EQ(s.light[3], 300);
    const server_edict_private_t *priv = reinterpret_cast<const server_edict_private_t *>(ent->priv);
    for (int k = 0; k < 3; k++) {
        // The box comes from the light's reach, not from the probe's own 8 units: on x it runs
        // from 160 - 300 = -140 to 460.
        EXPECT_EQ(priv->cullmins[k], IN_VIEW[k] - 300);
        EXPECT_EQ(priv->cullmaxs[k], IN_VIEW[k] + 300);
    }
}

// Counts the world's box-cluster queries.
int svcull_cluster_queries = 0;
// The model calls its query through a plain function pointer that carries no context, so the
// counter and the saved query have to be globals.
int (*svcull_find_clusters)(model_t *, const float *, const float *, int, int *) = nullptr;
int SVCull_CountingFindBoxClusters(model_t *model, const float *mins, const float *maxs, int max, int *list)
{
    ++svcull_cluster_queries;
    return svcull_find_clusters(model, mins, maxs, max, list);
}

// Puts the world's own query back, whatever the case's end.
struct svcull_countingclusters_t {
    // The model is remembered so that the destructor restores the same one. Only one of these may
    // exist at a time: a second would save the counting function as the original, which would then
    // call itself without end.
    model_t *world = sv.worldmodel;
    svcull_countingclusters_t()
    {
        svcull_find_clusters = world->brush.FindBoxClusters;
        world->brush.FindBoxClusters = SVCull_CountingFindBoxClusters;
        svcull_cluster_queries = 0;
    }
    ~svcull_countingclusters_t() { world->brush.FindBoxClusters = svcull_find_clusters; }
};

TEST_F(SVEntityCull, ClustersAreLookedUpOnlyWhenTheBoxChanges)
{
    // Installed before the first state is built, so that the first lookup is counted too.
    const svcull_countingclusters_t counting;
    prvm_edict_t *ent = Probe(IN_VIEW);
    entity_state_t s;
    const struct {
        const char *name;
        const float at[3];
        float maxs;
        int queries;
    } steps[] = {
        {"first", {160, 128, 24}, 8, 1}, {"same", {160, 128, 24}, 8, 1},   {"moved", {161, 128, 24}, 8, 2},
        {"grown", {161, 128, 24}, 9, 3}, {"unchanged", {161, 128, 24}, 9, 3},
    };
    // The counts are running totals. Moving the origin by one unit or growing one side from 8 to 9
    // each costs one query, and a repeated box costs none.
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        Place(ent, step.at);
        Vec(ent, PRVM_FIELD_maxs)[0].f = step.maxs;
        ASSERT_EQ(SV_BuildEntityState(ent, &s, Number(ent)), 1);
        EXPECT_EQ(svcull_cluster_queries, step.queries);
    }
    const server_edict_private_t *priv = reinterpret_cast<const server_edict_private_t *>(ent->priv);
    // The last step made no query, so the clusters found here were kept from an earlier one.
    EXPECT_GT(priv->num_clusters, 0);
}

} // namespace
