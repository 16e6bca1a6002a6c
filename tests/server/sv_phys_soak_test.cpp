// The physics frame under hostile entities: 500 of random movement types,
// solids, boxes, velocities (NaN, infinities and 1e30 among them), gravity
// and bounce fields on the physics room, whose think and touch functions
// spawn, remove and move entities, for 300 frames: no host error, and the
// velocity check reports and clears every non-finite velocity it meets. And
// the busy scene of tossed boxes, walkers, chasing monsters and lifts: the
// same seed gives the same end state, and chasing from finite starts stays
// finite.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/cvar.h"
#include "core/host.h"
#include "fixtures/console_capture.h"
#include "fixtures/physscene_fixture.h"
#include "fixtures/svprobe_fixture.h"
#include "server/server.h"
#include "server/sv_main.h"
#include "server/sv_phys.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_string.h"

namespace {

// These numbers bind the names in Soak_Program to the server's builtins, so a wrong one makes the
// script call some other builtin.
constexpr int BI_SETORIGIN = 2;
constexpr int BI_SPAWN = 14;
constexpr int BI_REMOVE = 15;
constexpr int SOAK_ENTITIES = 500;
constexpr int SOAK_FRAMES = 300;

// self.nextthink = time + delay.
std::vector<progs_asm_statement_t> Soak_Again(progs_assembler_t &p, float delay)
{
    // Three-operand code works on globals, so the sum goes through "when" and the field is written
    // through the pointer in "at"; the program must declare both. There is no OP_DONE, which lets
    // callers append the block to other code.
    return {{OP_ADD_F, "time", p.constant(delay), "when"},
            {OP_ADDRESS, "self", "nextthink", "at"},
            {OP_STOREP_F, "when", "at"}};
}

// A tossed child at self's origin that removes itself a quarter second later.
std::vector<progs_asm_statement_t> Soak_SpawnChild(progs_assembler_t &p)
{
    // The returned entity is copied to "child" at once, before the next call can overwrite
    // OFS_RETURN. A parameter takes three slots, so setorigin's second argument starts at
    // OFS_PARM0 + 3. "think_remove" is only named here and may be defined later in the program.
    return {{OP_CALL0, "spawn"},
            {OP_STORE_ENT, OFS_RETURN, "child"},
            {OP_FIELD_V, "self", "origin", "where"},
            {OP_STORE_ENT, "child", OFS_PARM0},
            {OP_STORE_V, "where", OFS_PARM0 + 3},
            {OP_CALL2, "setorigin"},
            {OP_ADDRESS, "child", "movetype", "at"},
            {OP_STOREP_F, p.constant(MOVETYPE_TOSS), "at"},
            {OP_ADDRESS, "child", "solid", "at"},
            {OP_STOREP_F, p.constant(SOLID_BBOX), "at"},
            {OP_ADDRESS, "child", "velocity", "at"},
            {OP_STOREP_V, "up", "at"},
            {OP_ADDRESS, "child", "think", "at"},
            {OP_STOREP_FNC, "think_remove", "at"},
            {OP_ADD_F, "time", p.constant(0.25f), "when"},
            {OP_ADDRESS, "child", "nextthink", "at"},
            {OP_STOREP_F, "when", "at"}};
}

// Thinks that spawn, remove and jump; touches that remove themselves, throw
// what touched them across the room, and spawn once.
void Soak_Program(progs_assembler_t &p)
{
    p.field("think", ev_function);
    p.field("touch", ev_function);
    p.field("nextthink", ev_float);
    p.field("origin", ev_vector);
    p.field("velocity", ev_vector);
    p.field("movetype", ev_float);
    p.field("solid", ev_float);
    // Scratch globals shared by the functions below; each function writes them before reading
    // them, so nothing carries over from one call to the next.
    p.global("child", ev_entity);
    p.global("at", ev_pointer);
    p.global("when", ev_float);
    p.global("where", ev_vector);
    p.global_vector("up", 0, 0, 200);
    p.global_vector("hop", 16, 0, 8);
    p.global_vector("across", 512, 600, 200);
    p.builtin("setorigin", BI_SETORIGIN, 2);
    p.builtin("spawn", BI_SPAWN, 0);
    p.builtin("remove", BI_REMOVE, 1);
    // Takes the code by value and ends it with OP_DONE, so the blocks passed in must not carry
    // their own.
    auto function = [&](const char *name, std::vector<progs_asm_statement_t> code) {
        code.push_back({OP_DONE});
        p.function(name, {}, {}, code);
    };
    // A child is due for removal after 0.25 seconds and the next one comes after 0.5, so a
    // spawner's children do not pile up over the run.
    std::vector<progs_asm_statement_t> spawner = Soak_SpawnChild(p), again = Soak_Again(p, 0.5f);
    spawner.insert(spawner.end(), again.begin(), again.end());
    function("think_spawn", spawner);
    function("think_remove", {{OP_STORE_ENT, "self", OFS_PARM0}, {OP_CALL1, "remove"}});
    // Each jump adds (16, 0, 8) and the next is due 0.1 seconds later: 15 seconds allow about 150
    // jumps, or 2400 units along x, far beyond the range the entities start in.
    std::vector<progs_asm_statement_t> jump = {{OP_FIELD_V, "self", "origin", "where"},
                                               {OP_ADD_V, "where", "hop", "where"},
                                               {OP_STORE_ENT, "self", OFS_PARM0},
                                               {OP_STORE_V, "where", OFS_PARM0 + 3},
                                               {OP_CALL2, "setorigin"}};
    again = Soak_Again(p, 0.1f);
    jump.insert(jump.end(), again.begin(), again.end());
    function("think_jump", jump);
    function("touch_remove", {{OP_STORE_ENT, "self", OFS_PARM0}, {OP_CALL1, "remove"}});
    // The world is never thrown.
    function("touch_throw", {{OP_NOT_ENT, "other", 0, "when"},
                             {OP_IF, "when", "@done"},
                             {OP_STORE_ENT, "other", OFS_PARM0},
                             {OP_STORE_V, "across", OFS_PARM0 + 3},
                             {OP_CALL2, "setorigin"},
                             progs_label("done")});
    // Spawns once: a resting toucher touches every frame.
    std::vector<progs_asm_statement_t> spawnonce = Soak_SpawnChild(p);
    spawnonce.insert(spawnonce.end(), {{OP_ADDRESS, "self", "touch", "at"}, {OP_STOREP_FNC, 0, "at"}});
    function("touch_spawn", spawnonce);
}

class SVPhysSoak : public testing::Test {
protected:
    // Must stay ahead of prog, which is initialised from it in declaration order.
    svprobe_t probe{Soak_Program, Z1Map_PhysicsRoom()};
    prvm_prog_t *prog = probe.prog;
    // The fixed seed makes a failure repeatable. All draws share this one generator, so adding,
    // dropping or reordering a draw changes every entity made after it.
    std::mt19937 random{20261219};

    // Points at the first of three consecutive cells, so the result can be indexed like a
    // float[3].
    float *Vec(prvm_edict_t *ent, prvm_knownfield_t field) const { return &PRVM_EdictField(prog, ent, field)->f; }
    float &Num(prvm_edict_t *ent, prvm_knownfield_t field) const { return PRVM_EdictField(prog, ent, field)->f; }

    float Uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(random); }
    // Gives 0 to count - 1, so count must be at least 1, and Pick(10) == 0 is true one time in
    // ten.
    int Pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(random); }

    // A velocity component: mostly ordinary, now and then non-finite or huge.
    float Hostile(float range)
    {
        constexpr float inf = std::numeric_limits<float>::infinity();
        const float odd[] = {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 1e30f, -1e30f};
        // One draw in ten is odd and three of the five odd values are non-finite, so a component
        // is non-finite with a chance of 6%, and a velocity of three components with about 17%.
        return Pick(10) == 0 ? odd[Pick(5)] : Uniform(-range, range);
    }

    // A null name gives 0, which the fields take as no function.
    int FunctionNumber(const char *name) const { return name ? PRVM_ED_FindFunctionNumber(prog, name) : 0; }

    // One random entity; nonfinite tells whether its velocity holds a non-finite component.
    prvm_edict_t *Spawn(int n, bool &nonfinite)
    {
        // The last three are plain numbers on purpose: 2 and -1 must be reported as bad, while 150
        // must pass in silence. With 17 entries each type gets about 29 of the 500 entities.
        static const int movetypes[] = {MOVETYPE_NONE,   MOVETYPE_WALK,       MOVETYPE_STEP,    MOVETYPE_FLY,
                                        MOVETYPE_TOSS,   MOVETYPE_PUSH,       MOVETYPE_NOCLIP,  MOVETYPE_FLYMISSILE,
                                        MOVETYPE_BOUNCE, MOVETYPE_BOUNCEMISSILE, MOVETYPE_FOLLOW, MOVETYPE_FAKEPUSH,
                                        MOVETYPE_PHYSICS, MOVETYPE_FLY_WORLDONLY, 2, 150, -1};
        // The repeated nullptr leaves two entities in five without a think, and the same goes for
        // touches, so about 16% have neither. The watched entities come from that share.
        static const char *const thinks[] = {nullptr, nullptr, "think_spawn", "think_remove", "think_jump"};
        static const char *const touches[] = {nullptr, nullptr, "touch_remove", "touch_throw", "touch_spawn"};
        static const int flagbits[] = {FL_FLY, FL_SWIM, FL_ONGROUND, FL_PARTIALGROUND, FL_WATERJUMP, FL_MONSTER};
        prvm_edict_t *ent = PRVM_ED_Alloc(prog);
        // The velocity report prints the class name in brackets, and the test searches for
        // "(soak)".
        PRVM_EdictField(prog, ent, PRVM_FIELD_classname)->i = PRVM_SetEngineString(prog, "soak");
        Num(ent, PRVM_FIELD_movetype) = float(movetypes[Pick(std::size(movetypes))]);
        Num(ent, PRVM_FIELD_solid) = float(Pick(6));
        // A SOLID_BSP entity always gets one of the models "*0" to "*3"; the other solids get one
        // a quarter of the time, so that brush models also turn up where they are not expected.
        if (Num(ent, PRVM_FIELD_solid) == SOLID_BSP || Pick(4) == 0)
            Num(ent, PRVM_FIELD_modelindex) = float(SV_ModelIndex(("*" + std::to_string(Pick(4))).c_str(), 2));
        nonfinite = false;
        for (int k = 0; k < 3; k++) {
            // One coordinate in ten is drawn from a wider range and may lie outside the usual
            // span. The boxes keep mins <= 0 <= maxs, so they can be flat but never inverted.
            Vec(ent, PRVM_FIELD_origin)[k] = Pick(10) ? Uniform(0, k == 2 ? 384 : 1024) : Uniform(-300, 1300);
            const bool point = Pick(5) == 0;
            Vec(ent, PRVM_FIELD_mins)[k] = point ? 0 : Uniform(-40, 0);
            Vec(ent, PRVM_FIELD_maxs)[k] = point ? 0 : Uniform(0, 40);
            Vec(ent, PRVM_FIELD_velocity)[k] = Hostile(1200);
            // Only velocity counts here. A huge 1e30 is still finite, and a non-finite avelocity
            // leaves the result alone.
            nonfinite = nonfinite || !std::isfinite(Vec(ent, PRVM_FIELD_velocity)[k]);
            Vec(ent, PRVM_FIELD_avelocity)[k] = Pick(3) ? 0 : Hostile(360);
            Vec(ent, PRVM_FIELD_angles)[k] = Uniform(-180, 180);
        }
        Num(ent, PRVM_FIELD_gravity) = Pick(8) ? Uniform(-1, 3) : std::numeric_limits<float>::quiet_NaN();
        Num(ent, PRVM_FIELD_bouncefactor) = Uniform(0, 1.5f);
        Num(ent, PRVM_FIELD_bouncestop) = Uniform(0, 1);
        int flags = 0;
        for (const int bit : flagbits)
            flags |= Pick(4) == 0 ? bit : 0;
        Num(ent, PRVM_FIELD_flags) = float(flags);
        // Draws an edict number from 0 to n, so the first entity can only refer to the world. The
        // three references are independent and need not make sense together.
        PRVM_EdictField(prog, ent, PRVM_FIELD_groundentity)->i = Pick(n + 1);
        PRVM_EdictField(prog, ent, PRVM_FIELD_aiment)->i = Pick(n + 1);
        PRVM_EdictField(prog, ent, PRVM_FIELD_owner)->i = Pick(n + 1);
        const char *think = thinks[Pick(std::size(thinks))];
        PRVM_EdictField(prog, ent, PRVM_FIELD_think)->i = FunctionNumber(think);
        // The first think falls within two seconds, or 40 frames of 0.05, so thinkers start spread
        // out and still have most of the run to act.
        Num(ent, PRVM_FIELD_nextthink) = think ? float(sv.time) + Uniform(0, 2) : 0;
        PRVM_EdictField(prog, ent, PRVM_FIELD_touch)->i = FunctionNumber(touches[Pick(std::size(touches))]);
        // Linking comes last because it works from the origin, box, solid and model set above.
        SV_LinkEdict(ent);
        return ent;
    }

    // Movement types whose every frame passes the velocity check, whatever else happens.
    static bool Checked(float movetype)
    {
        // A type left out, such as MOVETYPE_STEP, is still simulated; its velocity is just not
        // asserted on.
        for (const int m : {MOVETYPE_WALK, MOVETYPE_FLY, MOVETYPE_TOSS, MOVETYPE_FLYMISSILE, MOVETYPE_BOUNCE,
                            MOVETYPE_BOUNCEMISSILE, MOVETYPE_FLY_WORLDONLY})
            if (int(movetype) == m)
                return true;
        return false;
    }
};

TEST_F(SVPhysSoak, HostileEntitiesRunThreeHundredFrames)
{
    // Entities nothing can remove (no think, no touch) and that move from
    // the start (not resting on ground, their gravity a number), whose
    // velocity the check must report and clear.
    std::vector<prvm_edict_t *> watched;
    for (int n = 0; n < SOAK_ENTITIES; n++) {
        bool nonfinite = false;
        prvm_edict_t *ent = Spawn(n, nonfinite);
        // Freed edicts could not be asserted on after the run, so anything with a function of its
        // own is left out. A watched entity may still be thrown by another's touch, which keeps
        // its origin finite.
        if (nonfinite && Checked(Num(ent, PRVM_FIELD_movetype)) && !PRVM_EdictField(prog, ent, PRVM_FIELD_think)->i &&
            !PRVM_EdictField(prog, ent, PRVM_FIELD_touch)->i && !(int(Num(ent, PRVM_FIELD_flags)) & FL_ONGROUND) &&
            std::isfinite(Num(ent, PRVM_FIELD_gravity)))
            watched.push_back(ent);
    }
    // Keeps the final loop from passing on an empty list. The filters leave few: 500 × 17% × 7/17
    // × 4/25 × 3/4 × 7/8 is a little under four, so another seed or draw order can miss this
    // bound.
    ASSERT_GE(watched.size(), 3u);
    sv.frametime = 0.05;
    // A host error would end this dedicated host, and the test with it.
    const std::string printed = Capture_Printed([&] {
        // The loop stands in for the host's, so it advances host.realtime itself, while
        // SV_PhysicsFrame advances sv.time. The 300 frames make 15 seconds of game time.
        for (int frame = 0; frame < SOAK_FRAMES; frame++) {
            host.realtime += sv.frametime;
            SV_PhysicsFrame();
        }
    });
    EXPECT_EQ(printed.find("Host_Error"), std::string::npos);
    EXPECT_EQ(printed.find("SV_Physics: bad movetype 150"), std::string::npos) << "128-191 are the game's";
    // The newline is part of the search, so a longer number that begins with 2 cannot match.
    EXPECT_NE(printed.find("SV_Physics: bad movetype 2\n"), std::string::npos);
    EXPECT_NE(printed.find("SV_Physics: bad movetype -1\n"), std::string::npos);
    for (prvm_edict_t *ent : watched) {
        const int number = PRVM_NUM_FOR_EDICT(prog, ent);
        SCOPED_TRACE(number);
        // The "#" before the number and the bracket after it keep entity 12 from matching a report
        // on 112 or 123.
        EXPECT_NE(printed.find("Got a NaN velocity on entity #" + std::to_string(number) + " (soak)\n"),
                  std::string::npos);
        for (int k = 0; k < 3; k++) {
            // The report shows that the check ran; these show that the value was cleared and
            // stayed finite to the last frame.
            EXPECT_TRUE(std::isfinite(Vec(ent, PRVM_FIELD_velocity)[k]));
            EXPECT_TRUE(std::isfinite(Vec(ent, PRVM_FIELD_origin)[k]));
        }
    }
}

// The scene's end state after frames, from a fresh level.
std::uint64_t PhysScene_Run(const physscene_counts_t &counts, unsigned seed, int frames)
{
    // The probe lives only for this call, so the hash has to be taken before returning, and the
    // caller can compare nothing but the hash.
    svprobe_t probe{PhysScene_Program, Z1Map_PhysicsRoom()};
    PhysScene_Build(probe.prog, counts, seed);
    sv.frametime = 0.05;
    for (int frame = 0; frame < frames; frame++)
        SV_PhysicsFrame();
    return PhysScene_Hash(probe.prog);
}

TEST(SVPhysScene, SameSeedSameEndState)
{
    const physscene_counts_t counts;
    const std::uint64_t first = PhysScene_Run(counts, 7, 500);
    EXPECT_EQ(PhysScene_Run(counts, 7, 500), first);
    // Guards against a hash that ignores the scene, which would pass the line above. Ten frames
    // are enough because the seed already sets the start. Either run may be evaluated first, as
    // each has its own level.
    EXPECT_NE(PhysScene_Run(counts, 8, 10), PhysScene_Run(counts, 7, 10));
}

TEST(SVPhysScene, ChasingMonstersAndWalkersStayFinite)
{
    svprobe_t probe{PhysScene_Program, Z1Map_PhysicsRoom()};
    prvm_prog_t *prog = probe.prog;
    const std::vector<prvm_edict_t *> scene =
        PhysScene_Build(prog, {.tossed = 0, .walkers = 200, .monsters = 200, .lifts = 0}, 11);
    // Runs parallel to scene, index for index. Only x and y are kept, so settling onto the floor
    // does not count as chasing.
    std::vector<std::array<float, 2>> start;
    for (prvm_edict_t *ent : scene)
        start.push_back({PRVM_EdictField(prog, ent, PRVM_FIELD_origin)[0].f,
                         PRVM_EdictField(prog, ent, PRVM_FIELD_origin)[1].f});
    sv.frametime = 0.05;
    for (int frame = 0; frame < SOAK_FRAMES; frame++)
        SV_PhysicsFrame();
    int moved = 0, monsters = 0;
    for (std::size_t i = 0; i < scene.size(); i++) {
        prvm_edict_t *ent = scene[i];
        SCOPED_TRACE(PRVM_NUM_FOR_EDICT(prog, ent));
        // A freed edict's fields mean nothing, so the test stops here rather than reading them.
        ASSERT_FALSE(ent->priv->free);
        for (const prvm_knownfield_t field : {PRVM_FIELD_origin, PRVM_FIELD_velocity})
            for (int k = 0; k < 3; k++)
                EXPECT_TRUE(std::isfinite(PRVM_EdictField(prog, ent, field)[k].f));
        // The movement type tells monsters from walkers; the count of 200 after the loop confirms
        // that it picked out the whole group.
        if (int(PRVM_EdictField(prog, ent, PRVM_FIELD_movetype)->f) == MOVETYPE_STEP) {
            monsters++;
            const float *origin = &PRVM_EdictField(prog, ent, PRVM_FIELD_origin)->f;
            moved += origin[0] != start[i][0] || origin[1] != start[i][1];
        }
    }
    EXPECT_EQ(monsters, 200);
    EXPECT_GT(moved, 100) << "the chase went nowhere";   // crowded starts hold some back
}

} // namespace
