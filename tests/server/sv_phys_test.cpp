// The physics frame and the think and follow movement: think timing within
// a frame, the first-run delay, frozen non-players, force_retouch, bad
// movement types and followers, with a program whose functions note calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "core/cvar.h"
#include "fixtures/svprobe_fixture.h"
#include "server/server.h"
#include "server/sv_phys.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_string.h"

namespace {

// Binds "remove" in the fixture's program; it must match the server's number for that builtin.
constexpr int BI_REMOVE = 15;

// self.nextthink = time + delay (no statement for a negative delay).
std::vector<progs_asm_statement_t> Rescheduling(progs_assembler_t &p, float delay)
{
    // The three statements come back whatever the delay is; the caller leaves them out for a
    // negative one. A delay of 0 sets nextthink to the current time.
    return {{OP_ADD_F, "time", p.constant(delay), "when"},
            {OP_ADDRESS, "self", "nextthink", "at"},
            {OP_STOREP_F, "when", "at"}};
}

class SVPhys : public testing::Test {
protected:
    svprobe_t probe{[](progs_assembler_t &p) {
        p.field("nextthink", ev_float);
        p.global("when", ev_float);
        p.global("at", ev_pointer);
        p.builtin("remove", BI_REMOVE, 1);
        // Builds a function in a fixed order: note the call, reschedule, remove, end. The note
        // comes first so that it is taken while self still exists.
        auto function = [&](const char *name, float delay, bool remove) {
            std::vector<progs_asm_statement_t> code = svprobe_t::Noting(p, name);
            if (delay >= 0) {
                const auto more = Rescheduling(p, delay);
                code.insert(code.end(), more.begin(), more.end());
            }
            if (remove)
                code.insert(code.end(), {{OP_STORE_ENT, "self", OFS_PARM0}, {OP_CALL1, "remove"}});
            code.push_back({OP_DONE});
            p.function(name, {}, {}, code);
        };
        function("think_note", -1, false);
        function("think_again", 0.02f, false);
        function("think_same", 0, false);
        // At time 10 neighbouring floats are 2^-20 apart, so a step of 2^-16 is not lost to
        // rounding and the next think is truly later than the last.
        function("think_chain", 1.0f / 65536, false);
        // self.nextthink = time + (infinity - infinity), not a number
        std::vector<progs_asm_statement_t> nan = svprobe_t::Noting(p, "think_nan");
        // The constant's index serves as both operands, so the VM itself computes infinity minus
        // infinity when the think runs.
        const int infinity = p.constant(std::numeric_limits<float>::infinity());
        nan.insert(nan.end(), {{OP_SUB_F, infinity, infinity, "when"},
                               {OP_ADD_F, "time", "when", "when"},
                               {OP_ADDRESS, "self", "nextthink", "at"},
                               {OP_STOREP_F, "when", "at"},
                               {OP_DONE}});
        p.function("think_nan", {}, {}, nan);
        function("think_remove", -1, true);
        function("touch_note", -1, false);
    }};
    // Initialised from probe, so it must stay declared after it.
    prvm_prog_t *prog = probe.prog;

    prvm_edict_t *Thinker(const char *think, float nextthink, int movetype = MOVETYPE_NONE) const
    {
        // SOLID_NOT keeps touches out of the log, and the default MOVETYPE_NONE keeps the entity
        // still, so the notes come from the think alone.
        prvm_edict_t *ent = probe.Spawn(SOLID_NOT, 100);
        PRVM_EdictField(prog, ent, PRVM_FIELD_think)->i = PRVM_ED_FindFunctionNumber(prog, think);
        PRVM_EdictField(prog, ent, PRVM_FIELD_nextthink)->f = nextthink;
        PRVM_EdictField(prog, ent, PRVM_FIELD_movetype)->f = float(movetype);
        return ent;
    }

    static int Lines(const std::string &text)
    {
        // Each noted call is one line, so counting newlines counts calls. Taking the log also
        // empties it, so a count covers only what happened since the last Take.
        return int(std::count(text.begin(), text.end(), '\n'));
    }
};

TEST_F(SVPhys, ThinksDueWithinTheFrame)
{
    // The frame starts at 10. An overdue think sees 10, not its own 9.5, while a later one sees
    // its scheduled time. With think_again, 10, 10.02 and 10.04 fall inside a frame of 0.05 and
    // 10.06 does not. The cases about the frame's end use 0.0625, which binary floats hold
    // exactly, so the comparison is not blurred by rounding. The result is 0 only when the think
    // freed its entity.
    const struct {
        const char *name;
        const char *think;
        double frametime;
        float nextthink;
        int multiple;
        std::string times;                 // the time globals the thinks saw
        int result;
    } cases[] = {
        {"none scheduled", "think_note", 0.05, 0, 1, "", 1},
        {"in the past", "think_note", 0.05, -1, 1, "", 1},
        {"overdue", "think_note", 0.05, 9.5f, 1, "10 ", 1},
        {"later in the frame", "think_note", 0.05, 10.02f, 1, "10.02 ", 1},
        {"at the frame's end", "think_note", 0.0625, 10.0625f, 1, "10.0625 ", 1},
        {"a hair later", "think_note", 0.0625, 10.0625f + 1.0f / 1024, 1, "", 1},
        {"rescheduled within the frame", "think_again", 0.05, 10, 1, "10 10.02 10.04 ", 1},
        {"rescheduled, one think a frame", "think_again", 0.05, 10, 0, "10 ", 1},
        {"rescheduled at its own time", "think_same", 0.05, 10, 1, "10 ", 1},
        {"removing itself", "think_remove", 0.05, 10, 1, "10 ", 0},
        // not a number is not a time above the think's: once a frame
        {"rescheduled to not a number", "think_nan", 0.05, std::numeric_limits<float>::quiet_NaN(), 1, "10 ", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Set again for each case, so that the expected times do not depend on the case before.
        sv.time = 10;
        sv.frametime = c.frametime;
        Cvar_SetValueQuick(&sv_gameplayfix_multiplethinksperframe, float(c.multiple));
        prvm_edict_t *ent = Thinker(c.think, c.nextthink);
        EXPECT_EQ(SV_RunThink(ent), c.result);
        std::string times;
        // Takes the text between " time " and the line's end, then drops the line: one ending in "
        // time 10.02" adds "10.02 ". The time must stay last on the line, and each line must end
        // in a newline for the loop to advance.
        for (std::string log = probe.Take(); !log.empty(); log.erase(0, log.find('\n') + 1))
            times += log.substr(log.find(" time ") + 6, log.find('\n') - log.find(" time ") - 6) + " ";
        EXPECT_EQ(times, c.times);
        // think_remove has already freed its entity, and freeing it again would be wrong.
        if (!ent->priv->free)
            PRVM_ED_Free(prog, ent);
    }
    Cvar_SetValueQuick(&sv_gameplayfix_multiplethinksperframe, 1);
    // A chain that keeps scheduling inside the frame stops after 128 runs.
    SV_RunThink(Thinker("think_chain", 10));
    // 128 steps of 1/65536 second cover only about 0.002 of the 0.05 second frame, so it is the
    // cap that ends the chain and not the frame's end.
    EXPECT_EQ(Lines(probe.Take()), 128);
}

TEST_F(SVPhys, NewEntitiesWaitAFrameWhenDelayed)
{
    sv.frametime = 0.05;
    for (const int delay : {1, 0}) {
        SCOPED_TRACE(delay);
        Cvar_SetValueQuick(&sv_gameplayfix_delayprojectiles, float(delay));
        // Due at once, so only the first-run delay can hold the think back.
        prvm_edict_t *ent = Thinker("think_note", float(sv.time));
        SV_PhysicsFrame();
        EXPECT_EQ(Lines(probe.Take()), delay ? 0 : 1);
        // Schedules the think afresh in both cases, since without the delay the first one has been
        // used up. The second frame must then run exactly one think either way.
        PRVM_EdictField(prog, ent, PRVM_FIELD_nextthink)->f = float(sv.time);
        SV_PhysicsFrame();
        EXPECT_EQ(Lines(probe.Take()), 1);
        PRVM_ED_Free(prog, ent);
    }
    // Back to 1, the setting under which ForceRetouchCountsDownByFrames expects its new box to
    // wait a frame.
    Cvar_SetValueQuick(&sv_gameplayfix_delayprojectiles, 1);
}

TEST_F(SVPhys, FrozenNonClientsKeepTheirTimers)
{
    sv.frametime = 0.05;
    // With the first-run delay off, silence in the first frame can only come from the freeze.
    Cvar_SetValueQuick(&sv_gameplayfix_delayprojectiles, 0);
    Cvar_SetValueQuick(&sv_freezenonclients, 1);
    Thinker("think_note", float(sv.time));
    const double before = sv.time;
    SV_PhysicsFrame();
    // Game time stands still during the freeze, so the think set for this time is still due in the
    // frame after it.
    EXPECT_EQ(sv.time, before);
    EXPECT_EQ(probe.Take(), "");
    Cvar_SetValueQuick(&sv_freezenonclients, 0);
    SV_PhysicsFrame();
    EXPECT_EQ(Lines(probe.Take()), 1);
    EXPECT_DOUBLE_EQ(sv.time, before + 0.05);
    Cvar_SetValueQuick(&sv_gameplayfix_delayprojectiles, 1);
}

TEST_F(SVPhys, ForceRetouchCountsDownByFrames)
{
    // The box and the trigger stand 4 units apart and overlap. The box never moves, so its touches
    // come from force_retouch and not from movement.
    prvm_edict_t *box = probe.Spawn(SOLID_BBOX, 40);
    probe.Spawn(SOLID_TRIGGER, 44, "touch_note");
    PRVM_EdictField(prog, box, PRVM_FIELD_movetype)->f = 200;    // bad: reported, not moved
    // Uses up the box's waiting frame. A touch noted here would be counted in the first case
    // below.
    SV_PhysicsFrame();                     // the box's first run, which waits
    prvm_cell_t *force_retouch = PRVM_GlobalField(prog, PRVM_GLOBAL_force_retouch);
    // The counter drops by one a frame: 2 gives touches in two frames and none in the third. A
    // fraction still buys one whole frame, and the counter then stops at 0 instead of going to
    // -0.5.
    const struct {
        float start;
        std::vector<int> touches;          // per frame
    } cases[] = {{2, {1, 1, 0}}, {0.5f, {1, 0}}, {0, {0}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.start);
        force_retouch->f = c.start;
        for (const int touches : c.touches) {
            testing::internal::CaptureStdout();
            SV_PhysicsFrame();
            const std::string printed = testing::internal::GetCapturedStdout();
            // Shows that the frame did reach the box, so a count of 0 touches is not just a frame
            // that skipped it.
            EXPECT_NE(printed.find("SV_Physics: bad movetype 200\n"), std::string::npos) << printed;
            EXPECT_EQ(Lines(probe.Take()), touches);
        }
        EXPECT_EQ(force_retouch->f, 0);
    }
    // Movement types left to the game script are not reported.
    PRVM_EdictField(prog, box, PRVM_FIELD_movetype)->f = 150;
    testing::internal::CaptureStdout();
    SV_PhysicsFrame();
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("bad movetype"), std::string::npos);
}

TEST_F(SVPhys, FollowersKeepTheirOffset)
{
    prvm_edict_t *leader = probe.Spawn(SOLID_NOT, 100);
    prvm_edict_t *follower = probe.Spawn(SOLID_NOT, 0);
    PRVM_EdictField(prog, follower, PRVM_FIELD_aiment)->i = probe.Number(leader);
    // The offset is given in the leader's own axes, forward first, while v_angle adds its roll of
    // 3 to the follower.
    const float ofs[3] = {10, 0, 5}, vangle[3] = {0, 0, 3};
    for (int k = 0; k < 3; k++) {
        PRVM_EdictField(prog, follower, PRVM_FIELD_view_ofs)[k].f = ofs[k];
        PRVM_EdictField(prog, follower, PRVM_FIELD_v_angle)[k].f = vangle[k];
    }
    // The leader stands at (100, 64, 40). At yaw 0 forward is +x, giving (110, 64, 45); at yaw 90
    // it is +y, giving (100, 74, 45).
    const struct {
        float yaw;
        float origin[3];
    } cases[] = {{0, {110, 64, 45}}, {90, {100, 74, 45}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.yaw);
        PRVM_EdictField(prog, leader, PRVM_FIELD_angles)[1].f = c.yaw;
        SV_Physics_Follow(follower);
        // The turn goes through sines and cosines, which do not come out exact at 90 degrees,
        // hence the tolerance.
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(PRVM_EdictField(prog, follower, PRVM_FIELD_origin)[k].f, c.origin[k], 1e-4) << k;
        EXPECT_EQ(PRVM_EdictField(prog, follower, PRVM_FIELD_angles)[1].f, c.yaw);
        EXPECT_EQ(PRVM_EdictField(prog, follower, PRVM_FIELD_angles)[2].f, 3);
        // The linked box starts 9 units below the origin on x, so a matching absmin shows that the
        // follower was relinked after the move.
        EXPECT_NEAR(PRVM_EdictField(prog, follower, PRVM_FIELD_absmin)->f, c.origin[0] - 9, 1e-4);
    }
}

TEST_F(SVPhys, WaterChecksFollowTheMoves)
{
    sv.frametime = 0.05;
    Cvar_SetValueQuick(&sv_gameplayfix_delayprojectiles, 0);
    // A stepping entity at rest is tested again only after it moved or was
    // carried; 5 marks a water state no test would give.
    prvm_edict_t *step = Thinker("think_note", 0, MOVETYPE_STEP);
    // Resting on the ground keeps the entity from falling, so its position changes only when the
    // test changes it.
    PRVM_EdictField(prog, step, PRVM_FIELD_flags)->f = FL_ONGROUND;
    auto *priv = reinterpret_cast<server_edict_private_t *>(step->priv);
    prvm_cell_t *watertype = PRVM_EdictField(prog, step, PRVM_FIELD_watertype);
    // The order matters, as each case is judged against where the one before left the entity:
    // "still" needs the first frame at 100, and "moved" differs from it by one unit. A result of 5
    // means that the marker survived and no test ran.
    const struct {
        const char *name;
        bool carried;
        float x;                           // origin before the frame
        float expected;
    } cases[] = {
        {"first frame", false, 100, -1},
        {"still", false, 100, 5},
        {"carried", true, 100, -1},
        {"moved", false, 101, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        watertype->f = 5;
        priv->force_water_check = c.carried;
        PRVM_EdictField(prog, step, PRVM_FIELD_origin)->f = c.x;
        SV_Physics(step);
        EXPECT_EQ(PRVM_EdictField(prog, step, PRVM_FIELD_watertype)->f, c.expected);
        // The flag must be cleared once used, or the entity would be tested again in every later
        // frame.
        EXPECT_EQ(priv->force_water_check, 0);
    }
    // A noclip entity moves through the wall, has its water level measured
    // and is relinked.
    prvm_edict_t *ghost = Thinker("think_note", 0, MOVETYPE_NOCLIP);
    // 4000 units a second for 0.05 seconds is 200, so the entity goes from x 100 to 300 in one
    // step, and its linked box then starts at 291.
    PRVM_EdictField(prog, ghost, PRVM_FIELD_velocity)->f = 4000;
    // A stale value, so the 0 expected below can only come from a new measurement.
    PRVM_EdictField(prog, ghost, PRVM_FIELD_waterlevel)->f = 3;
    SV_Physics(ghost);
    EXPECT_EQ(PRVM_EdictField(prog, ghost, PRVM_FIELD_origin)->f, 300);
    EXPECT_EQ(PRVM_EdictField(prog, ghost, PRVM_FIELD_absmin)->f, 291);
    EXPECT_EQ(PRVM_EdictField(prog, ghost, PRVM_FIELD_waterlevel)->f, 0);
}

TEST_F(SVPhys, OutOfRangeModelIndexesLinkByTheBox)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    // One index too high, one negative, two that do not fit an int, and one that is not a number:
    // none may be used to look up a model.
    for (const float modelindex : {9000.0f, -1.0f, 1e30f, -1e30f, nan}) {
        SCOPED_TRACE(modelindex);
        prvm_edict_t *ent = probe.Spawn(SOLID_BSP, 100);
        PRVM_EdictField(prog, ent, PRVM_FIELD_modelindex)->f = modelindex;
        testing::internal::CaptureStdout();
        SV_LinkEdict(ent);
        const std::string printed = testing::internal::GetCapturedStdout();
        // NaN truncates to 0, which is no model and in range.
        EXPECT_EQ(printed, modelindex == modelindex
                               ? "edict " + std::to_string(probe.Number(ent)) + ": SOLID_BSP with invalid modelindex!\n"
                               : "");
        // The entity is linked in spite of the message, by its own box: x 100 less 9.
        EXPECT_EQ(PRVM_EdictField(prog, ent, PRVM_FIELD_absmin)->f, 91);
        PRVM_ED_Free(prog, ent);
    }
}

TEST_F(SVPhys, VelocityChecks)
{
    constexpr float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // Speed is capped at 2000 along its direction: (3000, 0, 4000) has length 5000, so it is
    // scaled by 0.4 to (1200, 0, 1600). 1e30 squared overflows a float, yet must still give 2000,
    // and a tiny velocity becomes zero. In the last case the order of the messages shows a sweep
    // by component, velocity before origin, and the finite 10 survives.
    const struct {
        float velocity[3], origin[3];
        float expected[3], expectedorigin[3];
        const char *printed;
    } cases[] = {
        {{3000, 0, 4000}, {1, 2, 3}, {1200, 0, 1600}, {1, 2, 3}, ""},
        {{1e30f, 0, 0}, {1, 2, 3}, {2000, 0, 0}, {1, 2, 3}, ""},
        {{1e-4f, 1e-4f, 0}, {1, 2, 3}, {0, 0, 0}, {1, 2, 3}, ""},
        {{nan, 10, -inf}, {inf, 2, 3}, {0, 10, 0}, {0, 2, 3},
         "Got a NaN velocity on entity #N (rocket)\nGot a NaN origin on entity #N (rocket)\n"
         "Got a NaN velocity on entity #N (rocket)\n"},
    };
    for (const auto &c : cases) {
        prvm_edict_t *ent = probe.Spawn(SOLID_NOT, 0);
        PRVM_EdictField(prog, ent, PRVM_FIELD_classname)->i = PRVM_SetEngineString(prog, "rocket");
        for (int k = 0; k < 3; k++) {
            PRVM_EdictField(prog, ent, PRVM_FIELD_velocity)[k].f = c.velocity[k];
            PRVM_EdictField(prog, ent, PRVM_FIELD_origin)[k].f = c.origin[k];
        }
        testing::internal::CaptureStdout();
        SV_SanitizeVelocity(ent);
        std::string expected = c.printed;
        // The entity's number is known only at run time, so each "#N" is filled in here. The
        // replacement holds digits and no "N", so the search runs out.
        for (std::size_t at; (at = expected.find("#N")) != std::string::npos;)
            expected.replace(at, 2, "#" + std::to_string(probe.Number(ent)));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
        for (int k = 0; k < 3; k++) {
            // Scaling may round, so velocity is compared within a few float steps; an origin is
            // either kept or set to 0 and must match exactly.
            EXPECT_FLOAT_EQ(PRVM_EdictField(prog, ent, PRVM_FIELD_velocity)[k].f, c.expected[k]) << k;
            EXPECT_EQ(PRVM_EdictField(prog, ent, PRVM_FIELD_origin)[k].f, c.expectedorigin[k]) << k;
        }
    }
}

} // namespace
