// The players' share of the physics frame and of each move command: the
// order of their think functions, the movement by movement type when the
// server drives it, clients that have not begun, fixangle and input_timeout.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/cvar.h"
#include "core/host.h"
#include "fixtures/svprobe_fixture.h"
#include "server/server.h"
#include "server/sv_phys.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"

namespace {

// Runs the players' physics against a probe program whose PlayerPreThink, PlayerPostThink and
// think note their calls. SetUp swaps two client slots into the global svs and links a boxed
// entity to each; the tests then set fields, call a physics function and compare the notes, the
// saved frametimes and the changed fields.
class SVPlayerPhys : public testing::Test {
protected:
    // Declared ahead of probe because its lambda stores into them: members initialize in
    // declaration order, so placed after it they would be reset to 0.
    int seenpre = 0, seenpost = 0;         // cells where the player functions keep the frametime they saw
    svprobe_t probe{[this](progs_assembler_t &p) {
        seenpre = p.global("seenpre", ev_float);
        seenpost = p.global("seenpost", ev_float);
        // Builds a function from the noting code, the extra statements and a closing OP_DONE;
        // anything placed after OP_DONE would not run.
        auto noting = [&](const char *name, std::vector<progs_asm_statement_t> more) {
            std::vector<progs_asm_statement_t> code = svprobe_t::Noting(p, name);
            code.insert(code.end(), more.begin(), more.end());
            code.push_back({OP_DONE});
            p.function(name, {}, {}, code);
        };
        // Copies frametime into a cell while the function runs, since the global may hold another
        // value by the time the test can look.
        noting("PlayerPreThink", {{OP_STORE_F, "frametime", "seenpre"}});
        noting("PlayerPostThink", {{OP_STORE_F, "frametime", "seenpost"}});
        noting("think", {});
    }};
    prvm_prog_t *prog = probe.prog;
    // Two player slots of the test's own; entities 1 and 2 are theirs.
    std::vector<server_client_t> slots = std::vector<server_client_t>(2);
    // svs and current_client outlive the test, so their old values are kept here for TearDown.
    server_client_t *oldclients = nullptr;
    int oldmaxclients = 0;
    server_client_t *oldcurrent = nullptr;

    void SetUp() override
    {
        oldclients = svs.clients;
        oldmaxclients = svs.maxclients;
        oldcurrent = current_client;
        // Points into the vector's storage, so slots must not be resized while the server uses it,
        // and maxclients must match its size.
        svs.clients = slots.data();
        svs.maxclients = 2;
        // Entity 0 is the world, so at least three entities must exist before Player(0) and
        // Player(1) can be used.
        while (prog->num_edicts < 3)
            PRVM_ED_Alloc(prog);
        for (int i = 0; i < 2; i++) {
            prvm_edict_t *ent = Player(i);
            PRVM_ED_ClearEdict(prog, ent);
            slots[std::size_t(i)].active = slots[std::size_t(i)].begun = 1;
            slots[std::size_t(i)].edict = ent;
            // The first clip hull's box, as players have.
            const float origin[3] = {64.0f + 96 * i, 128, 64}, mins[3] = {-16, -16, -24}, maxs[3] = {16, 16, 32};
            // Slot 0 stands at x 64 and slot 1 at 160; their boxes span 48..80 and 144..176, so
            // the players do not touch.
            for (int k = 0; k < 3; k++) {
                Vec(ent, PRVM_FIELD_origin)[k] = origin[k];
                Vec(ent, PRVM_FIELD_mins)[k] = mins[k];
                Vec(ent, PRVM_FIELD_maxs)[k] = maxs[k];
            }
            PRVM_EdictField(prog, ent, PRVM_FIELD_solid)->f = SOLID_SLIDEBOX;
            // Linked last, because the link works out the absolute bounds from the origin and box
            // set above.
            SV_LinkEdict(ent);
        }
        // The expected numbers below rest on this step, such as ltime going from 4 to 4.05.
        sv.frametime = 0.05;
        Cvar_SetValueQuick(&sv_gameplayfix_delayprojectiles, 0);
    }

    // Runs before the members are destroyed, so svs.clients stops pointing at slots while the
    // vector still exists.
    void TearDown() override
    {
        svs.clients = oldclients;
        svs.maxclients = oldmaxclients;
        current_client = oldcurrent;
    }

    prvm_edict_t *Player(int slot) const { return prog->edicts + slot + 1; }
    float *Vec(prvm_edict_t *ent, prvm_knownfield_t field) const { return &PRVM_EdictField(prog, ent, field)->f; }

    // Makes the think due at the current server time. It has to be armed again for another run,
    // and sv.time must be above 0, as a nextthink of 0 means no think.
    void Think(prvm_edict_t *ent) const
    {
        PRVM_EdictField(prog, ent, PRVM_FIELD_think)->i = PRVM_ED_FindFunctionNumber(prog, "think");
        PRVM_EdictField(prog, ent, PRVM_FIELD_nextthink)->f = float(sv.time);
    }

    // The calls noted since the last look, as "name self" words.
    std::string Calls()
    {
        std::istringstream log(probe.Take());
        std::string calls, line;
        while (std::getline(log, line)) {
            std::istringstream words(line);
            std::string name, key, self;
            // A note such as "think self 3 other 0 time 1" gives name "think", key "self" and self
            // "3"; the rest of the line is dropped.
            words >> name >> key >> self;
            calls += name + " " + self + "\n";
        }
        return calls;
    }

    float Global(int cell) const { return prog->globals[cell].f; }
};

TEST_F(SVPlayerPhys, PlayersThinkAroundTheirMovesBeforeTheRest)
{
    prvm_edict_t *other = PRVM_ED_Alloc(prog);
    // The number is asked for rather than assumed, since the allocator picks the entity.
    const std::string number = std::to_string(probe.Number(other));
    const struct {
        int consistent, freeze;
        std::string calls;
    } cases[] = {
        {0, 0, "PlayerPreThink 1\nthink 1\nPlayerPostThink 1\nPlayerPreThink 2\nthink 2\nPlayerPostThink 2\n"
               "think " + number + "\n"},
        {1, 0, "PlayerPreThink 1\nPlayerPreThink 2\nthink 1\nthink 2\nPlayerPostThink 1\nPlayerPostThink 2\n"
               "think " + number + "\n"},
        // Frozen: the players go on, the rest and the clock stand still.
        {0, 1, "PlayerPreThink 1\nthink 1\nPlayerPostThink 1\nPlayerPreThink 2\nthink 2\nPlayerPostThink 2\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.consistent + 2 * c.freeze);
        Cvar_SetValueQuick(&sv_gameplayfix_consistentplayerprethink, float(c.consistent));
        Cvar_SetValueQuick(&sv_freezenonclients, float(c.freeze));
        // A think is used up when it runs, so the three entities are armed anew for each case.
        for (prvm_edict_t *ent : {Player(0), Player(1), other})
            Think(ent);
        const double time = sv.time;
        SV_PhysicsFrame();
        EXPECT_EQ(Calls(), c.calls);
        // The frame leaves current_client at the last slot it ran, in either order of the phases.
        EXPECT_EQ(current_client, &slots[1]);
        EXPECT_EQ(sv.time, c.freeze ? time : time + sv.frametime);
    }
    Cvar_SetValueQuick(&sv_freezenonclients, 0);
    // A slot that has not begun runs nothing of its player, keeps no move
    // command and does not move its entity.
    slots[0].begun = 0;
    // Leftover input that the frame must clear even though the player does not run.
    slots[0].current_move.forwardmove = 200;
    slots[0].current_move.impulse = 3;
    PRVM_EdictField(prog, Player(0), PRVM_FIELD_movetype)->f = MOVETYPE_FLY;
    // If the entity did move, 100 units a second for 0.05 s would take it from x 64 to 69.
    Vec(Player(0), PRVM_FIELD_velocity)[0] = 100;
    Think(Player(0));
    probe.Take();
    SV_PhysicsFrame();
    // Player 2 used its think in the frozen frame and was not armed again. The other entity was
    // armed for that frame but held back, so its think is still due and runs now.
    EXPECT_EQ(Calls(), "PlayerPreThink 2\nPlayerPostThink 2\nthink " + number + "\n");
    EXPECT_EQ(slots[0].current_move.forwardmove, 0);
    EXPECT_EQ(slots[0].current_move.impulse, 0);
    EXPECT_GT(PRVM_EdictField(prog, Player(0), PRVM_FIELD_nextthink)->f, 0);
    EXPECT_EQ(Vec(Player(0), PRVM_FIELD_origin)[0], 64);
}

TEST_F(SVPlayerPhys, ServerDrivenMovesByMovetype)
{
    // Falling fast at the floor half a unit below: the walk slides along it,
    // the toss stops dead.
    const struct {
        const char *name;
        int movetype;
        // Above 0, the client's own commands drive the move, so the server leaves position and
        // velocity alone.
        float input_timeout;
        float vx, vz;                      // expected velocity
        bool moved;
        const char *printed;
    } cases[] = {
        {"flying player walks", MOVETYPE_FLY, 0, 100, 0, true, ""},
        {"tossed player lands", MOVETYPE_TOSS, 0, 0, 0, true, ""},
        {"client drives its move", MOVETYPE_FLY, 1, 100, -1000, false, ""},
        {"movetype of the program", 150, 0, 100, -1000, false, ""},
        {"bad movetype", 200, 0, 100, -1000, false, "SV_Physics_ClientEntity: bad movetype 200\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        prvm_edict_t *ent = Player(0);
        current_client = &slots[0];
        current_client->input_timeout = c.input_timeout;
        PRVM_EdictField(prog, ent, PRVM_FIELD_movetype)->f = float(c.movetype);
        // A landing sets FL_ONGROUND, as the flyer below shows; clearing the flags keeps one
        // case's landing out of the next.
        PRVM_EdictField(prog, ent, PRVM_FIELD_flags)->f = 0;
        // The box reaches 24 below the origin, so the feet are at 0.5. At -1000 a step of 0.05 s
        // asks for 50 units down, which is sure to meet the floor.
        Vec(ent, PRVM_FIELD_origin)[2] = 24.5f;
        float *velocity = Vec(ent, PRVM_FIELD_velocity);
        velocity[0] = 100;
        velocity[1] = 0;
        velocity[2] = -1000;
        testing::internal::CaptureStdout();
        SV_Physics_ClientEntity(ent);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_FLOAT_EQ(Vec(ent, PRVM_FIELD_velocity)[0], c.vx);
        EXPECT_FLOAT_EQ(Vec(ent, PRVM_FIELD_velocity)[2], c.vz);
        // The toss also counts as moved: it covers about a hundredth of its step before landing,
        // which shifts x by roughly 0.05 of the 5 units asked for.
        EXPECT_EQ(Vec(ent, PRVM_FIELD_origin)[0] != 64, c.moved);
        // The non-player of the same movetype takes the toss movement.
        Vec(ent, PRVM_FIELD_origin)[0] = 64;
        // Relinks at the restored x, so the next case does not start with bounds from this one's
        // move.
        SV_LinkEdict(ent);
    }
    prvm_edict_t *flyer = PRVM_ED_Alloc(prog);
    PRVM_EdictField(prog, flyer, PRVM_FIELD_movetype)->f = MOVETYPE_FLY;
    PRVM_EdictField(prog, flyer, PRVM_FIELD_solid)->f = SOLID_BBOX;
    // Clear of the second player, whose box ends at y 144.
    const float origin[3] = {160, 200, 0.5f}, velocity[3] = {100, 0, -1000};
    for (int k = 0; k < 3; k++) {
        Vec(flyer, PRVM_FIELD_origin)[k] = origin[k];
        Vec(flyer, PRVM_FIELD_velocity)[k] = velocity[k];
    }
    SV_LinkEdict(flyer);
    // Goes through the general entity path: MOVETYPE_FLY stops dead on the floor here, while the
    // player of that type kept its 100 along x.
    SV_Physics(flyer);
    EXPECT_EQ(Vec(flyer, PRVM_FIELD_velocity)[0], 0);
    EXPECT_NE(int(PRVM_EdictField(prog, flyer, PRVM_FIELD_flags)->f) & FL_ONGROUND, 0);
}

TEST_F(SVPlayerPhys, PushingPlayersMoveOnlyInTheFrame)
{
    prvm_edict_t *ent = Player(0);
    current_client = &slots[0];
    PRVM_EdictField(prog, ent, PRVM_FIELD_movetype)->f = MOVETYPE_PUSH;
    PRVM_EdictField(prog, ent, PRVM_FIELD_ltime)->f = 4;
    // Must lie ahead of ltime for the pusher's clock to run. At 10 it is also past the frame's
    // end, so the clock gains the full 0.05 and no think cuts the move short.
    PRVM_EdictField(prog, ent, PRVM_FIELD_nextthink)->f = 10;
    testing::internal::CaptureStdout();
    // The move-command path rejects this movetype with a message and leaves the clock at 4; the
    // frame path below accepts it.
    SV_Physics_ClientEntity_NoThink();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "SV_Physics_ClientEntity_NoThink: bad movetype 7\n");
    EXPECT_EQ(PRVM_EdictField(prog, ent, PRVM_FIELD_ltime)->f, 4);
    SV_Physics_ClientEntity(ent);
    EXPECT_FLOAT_EQ(PRVM_EdictField(prog, ent, PRVM_FIELD_ltime)->f, 4.05f);
}

TEST_F(SVPlayerPhys, MoveCommandsRunWithoutThinkingOrRelinking)
{
    prvm_edict_t *ent = Player(0);
    current_client = &slots[0];
    current_client->input_timeout = 0.5f;
    // Due now, yet missing from the expected calls: a move command must leave the think to the
    // frame.
    Think(ent);
    PRVM_EdictField(prog, ent, PRVM_FIELD_movetype)->f = MOVETYPE_NOCLIP;
    PRVM_EdictField(prog, ent, PRVM_FIELD_fixangle)->f = 1;
    PRVM_EdictField(prog, ent, PRVM_FIELD_watertype)->f = 0;
    const float velocity[3] = {20, 0, 0}, angles[3] = {10, 20, 30};
    for (int k = 0; k < 3; k++) {
        Vec(ent, PRVM_FIELD_velocity)[k] = velocity[k];
        Vec(ent, PRVM_FIELD_angles)[k] = angles[k];
    }
    // Taken before the move to show that the origin changes while the linked bounds stay behind.
    const float absmin = Vec(ent, PRVM_FIELD_absmin)[0];
    // A value neither function would store here, so the 0 expected below proves that both wrote
    // their cell.
    prog->globals[seenpre].f = prog->globals[seenpost].f = -1;
    SV_Physics_ClientEntity_NoThink();
    EXPECT_EQ(Calls(), "PlayerPreThink 1\nPlayerPostThink 1\n");
    EXPECT_EQ(Global(seenpre), 0);
    EXPECT_EQ(Global(seenpost), 0);
    // The program sees a frametime of 0 in both functions, but the real step is back in the global
    // afterwards.
    EXPECT_FLOAT_EQ(PRVM_GlobalField(prog, PRVM_GLOBAL_frametime)->f, 0.05f);
    // 20 units a second for 0.05 s is 1 unit, from 64 to 65.
    EXPECT_FLOAT_EQ(Vec(ent, PRVM_FIELD_origin)[0], 65);
    EXPECT_EQ(Vec(ent, PRVM_FIELD_absmin)[0], absmin);
    EXPECT_EQ(PRVM_EdictField(prog, ent, PRVM_FIELD_watertype)->f, 0);
    EXPECT_EQ(PRVM_EdictField(prog, ent, PRVM_FIELD_fixangle)->f, 0);
    // The request moves from the entity to the client: the angles are copied, pending is set and
    // the entity's fixangle is cleared.
    EXPECT_EQ(current_client->fixangle_pending, 1);
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(current_client->fixangle_angles[k], angles[k]) << k;
    // Move commands do not count the timeout down; the post-think of the frame does, as the next
    // test shows.
    EXPECT_EQ(current_client->input_timeout, 0.5f);
}

TEST_F(SVPlayerPhys, PostThinkHandsOverFixangleAndCountsDownInput)
{
    prvm_edict_t *ent = Player(0);
    current_client = &slots[0];
    const struct {
        float fixangle;
        float input_timeout, expected;
    } cases[] = {{1, 0.5f, 0.45f}, {0, 0.01f, 0}, {2, 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input_timeout);
        current_client->fixangle_pending = 0;
        current_client->input_timeout = c.input_timeout;
        PRVM_EdictField(prog, ent, PRVM_FIELD_fixangle)->f = c.fixangle;
        // Set in the case without fixangle as well, so that an unasked copy to the client would
        // show.
        Vec(ent, PRVM_FIELD_angles)[1] = 45;
        prog->globals[seenpost].f = -1;
        PRVM_GlobalField(prog, PRVM_GLOBAL_frametime)->f = 0.05f;   // the frame's; this path keeps it
        SV_Physics_ClientEntity_PostThink(ent);
        EXPECT_FLOAT_EQ(Global(seenpost), 0.05f);
        EXPECT_FLOAT_EQ(current_client->input_timeout, c.expected);
        EXPECT_EQ(current_client->fixangle_pending, c.fixangle ? 1 : 0);
        EXPECT_EQ(current_client->fixangle_angles[1], c.fixangle ? 45 : 0);
        EXPECT_EQ(PRVM_EdictField(prog, ent, PRVM_FIELD_fixangle)->f, 0);
        // Cleared so that the case without fixangle finds 0 and not the 45 copied before it.
        current_client->fixangle_angles[1] = 0;
    }
    // Not begun: nothing runs and nothing counts down.
    current_client->begun = 0;
    current_client->input_timeout = 0.5f;
    // Throws away the notes of the loop above; the check below must see just the two calls that
    // follow.
    probe.Take();
    SV_Physics_ClientEntity_PostThink(ent);
    SV_Physics_ClientEntity_PreThink(ent);
    EXPECT_EQ(probe.Take(), "");
    EXPECT_EQ(current_client->input_timeout, 0.5f);
}

} // namespace
