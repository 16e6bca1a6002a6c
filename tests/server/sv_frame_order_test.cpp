// The physics frame's call order as golden text: a probe program whose
// engine-called, think and touch functions log their name, self, other and
// time, over a scene of two players, a trigger, thinkers and a launcher that
// spawns one projectile into a freed low slot and one above everything, under
// each setting of the switches that reorder the frame.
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

constexpr int BI_SPAWN = 14;
constexpr double FRAMETIME = 0.1;

// The probe program: every function notes its name; crate_think comes back
// each frame, launch spawns two rockets due at once. The level's spawn runs
// frames before the note builtin is installed: nothing notes until the test
// sets armed.
void FrameOrder_Program(progs_assembler_t &p)
{
    p.field("think", ev_function);
    p.field("nextthink", ev_float);
    p.global("armed", ev_float);
    p.global("newent", ev_entity);
    p.global("at", ev_pointer);
    p.global("when", ev_float);
    p.builtin("spawn", BI_SPAWN, 0);
    auto noting = [&](const char *name, std::vector<progs_asm_statement_t> more) {
        std::vector<progs_asm_statement_t> code = {{OP_IFNOT, "armed", "@quiet"}};
        const auto note = svprobe_t::Noting(p, name);
        code.insert(code.end(), note.begin(), note.end());
        code.insert(code.end(), more.begin(), more.end());
        code.push_back(progs_label("quiet"));
        code.push_back({OP_DONE});
        p.function(name, {}, {}, code);
    };
    for (const char *name : {"StartFrame", "EndFrame", "PlayerPreThink", "PlayerPostThink", "trigger_touch",
                             "rocket_think"})
        noting(name, {});
    noting("crate_think", {{OP_ADD_F, "time", p.constant(float(FRAMETIME)), "when"},
                           {OP_ADDRESS, "self", "nextthink", "at"},
                           {OP_STOREP_F, "when", "at"}});
    std::vector<progs_asm_statement_t> launch;
    for (int rocket = 0; rocket < 2; rocket++) {
        launch.insert(launch.end(), {{OP_CALL0, "spawn"},
                                     {OP_STORE_ENT, OFS_RETURN, "newent"},
                                     {OP_ADDRESS, "newent", "think", "at"},
                                     {OP_STOREP_FNC, "rocket_think", "at"},
                                     {OP_ADDRESS, "newent", "nextthink", "at"},
                                     {OP_STOREP_F, "time", "at"}});
    }
    noting("launch", launch);
}

struct frameorder_case_t {
    const char *name;
    int delayprojectiles = 1;
    int consistent = 0;
    float retouch = 0;
    int freeze = 0;
    int frames = 3;
    std::string log;
};

// The scene: players 1 (inside trigger 4) and 2; slot 3 freed long ago;
// trigger 4 over crate 5, which thinks every frame; launcher 6, due in the
// first frame.
class FrameOrderScene {
public:
    explicit FrameOrderScene(const frameorder_case_t &c) : settings(c) {}

    ~FrameOrderScene()
    {
        svs.clients = oldclients;
        svs.maxclients = oldmaxclients;
        current_client = oldcurrent;
    }
    FrameOrderScene(const FrameOrderScene &) = delete;
    FrameOrderScene &operator=(const FrameOrderScene &) = delete;

    std::string Run()
    {
        Build();
        for (int frame = 0; frame < settings.frames; frame++) {
            log << "frame " << frame + 1 << "\n";
            SV_PhysicsFrame();
            Condense(probe.Take());
        }
        log << "time " << sv.time << " force_retouch " << PRVM_GlobalField(prog, PRVM_GLOBAL_force_retouch)->f << "\n";
        return log.str();
    }

private:
    svprobe_t probe{FrameOrder_Program};
    prvm_prog_t *prog = probe.prog;
    const frameorder_case_t &settings;
    std::vector<server_client_t> slots = std::vector<server_client_t>(2);
    server_client_t *oldclients = svs.clients;
    int oldmaxclients = svs.maxclients;
    server_client_t *oldcurrent = current_client;
    std::ostringstream log;

    float *Vec(prvm_edict_t *ent, prvm_knownfield_t field) const { return &PRVM_EdictField(prog, ent, field)->f; }

    void Place(prvm_edict_t *ent, float solid, float x, float y, float z, float half) const
    {
        PRVM_EdictField(prog, ent, PRVM_FIELD_solid)->f = solid;
        const float origin[3] = {x, y, z};
        for (int k = 0; k < 3; k++) {
            Vec(ent, PRVM_FIELD_origin)[k] = origin[k];
            Vec(ent, PRVM_FIELD_mins)[k] = -half;
            Vec(ent, PRVM_FIELD_maxs)[k] = half;
        }
        SV_LinkEdict(ent);
    }

    void Think(prvm_edict_t *ent, const char *function) const
    {
        PRVM_EdictField(prog, ent, PRVM_FIELD_think)->i = PRVM_ED_FindFunctionNumber(prog, function);
        PRVM_EdictField(prog, ent, PRVM_FIELD_nextthink)->f = float(sv.time);
    }

    void Build()
    {
        Cvar_SetValueQuick(&sv_gameplayfix_delayprojectiles, float(settings.delayprojectiles));
        Cvar_SetValueQuick(&sv_gameplayfix_consistentplayerprethink, float(settings.consistent));
        Cvar_SetValueQuick(&sv_freezenonclients, float(settings.freeze));
        sv.time = 10 - FRAMETIME;
        sv.frametime = FRAMETIME;
        svs.clients = slots.data();
        svs.maxclients = 2;
        while (prog->num_edicts < 3)
            PRVM_ED_Alloc(prog);
        for (int i = 0; i < 2; i++) {
            prvm_edict_t *player = prog->edicts + i + 1;
            PRVM_ED_ClearEdict(prog, player);
            slots[std::size_t(i)].active = slots[std::size_t(i)].begun = 1;
            slots[std::size_t(i)].edict = player;
            Place(player, SOLID_SLIDEBOX, 64 + 96 * float(i), 128, 64, 16);
        }
        prvm_edict_t *hole = PRVM_ED_Alloc(prog);
        prvm_edict_t *trigger = PRVM_ED_Alloc(prog);
        prvm_edict_t *crate = PRVM_ED_Alloc(prog);
        prvm_edict_t *launcher = PRVM_ED_Alloc(prog);
        Place(trigger, SOLID_TRIGGER, 64, 128, 64, 32);
        PRVM_EdictField(prog, trigger, PRVM_FIELD_touch)->i = PRVM_ED_FindFunctionNumber(prog, "trigger_touch");
        Place(crate, SOLID_BBOX, 80, 100, 90, 8);
        Place(launcher, SOLID_NOT, 400, 128, 64, 8);
        SV_PhysicsFrame();                 // quiet: every entity has had its first run
        PRVM_ED_Free(prog, hole);
        host.realtime += 5;                // long enough for the hole to be reused
        Think(crate, "crate_think");
        Think(launcher, "launch");
        PRVM_GlobalField(prog, PRVM_GLOBAL_force_retouch)->f = settings.retouch;
        prog->globals[std::size_t(PRVM_ED_FindGlobalOffset(prog, "armed"))].f = 1;
        probe.Take();
    }

    // Each noted call as "name self other time".
    void Condense(const std::string &noted)
    {
        std::istringstream lines(noted);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string name, key, self, other, time;
            words >> name >> key >> self >> key >> other;
            while (words >> key)
                if (key == "time")
                    words >> time;
            log << name << " " << self << " " << other << " " << time << "\n";
        }
    }
};

// The players' part of a frame at a time: each thinks around its move, and player 1 touches the trigger.
std::string FrameOrder_Players(const std::string &t)
{
    return "PlayerPreThink 1 0 " + t + "\ntrigger_touch 4 1 " + t + "\nPlayerPostThink 1 0 " + t +
           "\nPlayerPreThink 2 0 " + t + "\nPlayerPostThink 2 0 " + t + "\n";
}

TEST(SVFrameOrder, GoldenCallOrderUnderEverySwitch)
{
    const std::string p10 = FrameOrder_Players("10"), p101 = FrameOrder_Players("10.1"),
                      p102 = FrameOrder_Players("10.2");
    const frameorder_case_t cases[] = {
        // New entities sit out the frame they are first seen in: rocket 7 the
        // launch frame, rocket 3 (in a slot the pass had left) the next one.
        {.name = "delayed projectiles",
         .log = "frame 1\nStartFrame 0 0 10\n" + p10 + "crate_think 5 0 10\nlaunch 6 0 10\nEndFrame 0 0 10\n"
                "frame 2\nStartFrame 0 0 10.1\n" + p101 +
                "crate_think 5 0 10.1\nrocket_think 7 0 10.1\nEndFrame 0 0 10.1\n"
                "frame 3\nStartFrame 0 0 10.2\n" + p102 +
                "rocket_think 3 0 10.2\ncrate_think 5 0 10.2\nEndFrame 0 0 10.2\n"
                "time 10.3 force_retouch 0\n"},
        // Undelayed: the rocket above the launcher runs in the pass that spawned it, the one below next frame.
        {.name = "undelayed projectiles", .delayprojectiles = 0,
         .log = "frame 1\nStartFrame 0 0 10\n" + p10 +
                "crate_think 5 0 10\nlaunch 6 0 10\nrocket_think 7 0 10\nEndFrame 0 0 10\n"
                "frame 2\nStartFrame 0 0 10.1\n" + p101 +
                "rocket_think 3 0 10.1\ncrate_think 5 0 10.1\nEndFrame 0 0 10.1\n"
                "frame 3\nStartFrame 0 0 10.2\n" + p102 + "crate_think 5 0 10.2\nEndFrame 0 0 10.2\n"
                "time 10.3 force_retouch 0\n"},
        // Negative: a second pass catches the rocket spawned into the freed low slot.
        {.name = "second pass", .delayprojectiles = -1,
         .log = "frame 1\nStartFrame 0 0 10\n" + p10 +
                "crate_think 5 0 10\nlaunch 6 0 10\nrocket_think 7 0 10\nrocket_think 3 0 10\nEndFrame 0 0 10\n"
                "frame 2\nStartFrame 0 0 10.1\n" + p101 + "crate_think 5 0 10.1\nEndFrame 0 0 10.1\n"
                "frame 3\nStartFrame 0 0 10.2\n" + p102 + "crate_think 5 0 10.2\nEndFrame 0 0 10.2\n"
                "time 10.3 force_retouch 0\n"},
        // Every player's pre-think before any player moves.
        {.name = "consistent pre-think", .consistent = 1, .frames = 1,
         .log = "frame 1\nStartFrame 0 0 10\nPlayerPreThink 1 0 10\nPlayerPreThink 2 0 10\ntrigger_touch 4 1 10\n"
                "PlayerPostThink 1 0 10\nPlayerPostThink 2 0 10\ncrate_think 5 0 10\nlaunch 6 0 10\nEndFrame 0 0 10\n"
                "time 10.1 force_retouch 0\n"},
        // force_retouch 2: every entity in a trigger touches it after StartFrame, two frames running.
        {.name = "retouch", .retouch = 2,
         .log = "frame 1\nStartFrame 0 0 10\ntrigger_touch 4 1 10\ntrigger_touch 4 5 10\n" + p10 +
                "crate_think 5 0 10\nlaunch 6 0 10\nEndFrame 0 0 10\n"
                "frame 2\nStartFrame 0 0 10.1\ntrigger_touch 4 1 10.1\ntrigger_touch 4 5 10.1\n" + p101 +
                "crate_think 5 0 10.1\nrocket_think 7 0 10.1\nEndFrame 0 0 10.1\n"
                "frame 3\nStartFrame 0 0 10.2\n" + p102 +
                "rocket_think 3 0 10.2\ncrate_think 5 0 10.2\nEndFrame 0 0 10.2\n"
                "time 10.3 force_retouch 0\n"},
        // A fraction retouches once.
        {.name = "half retouch", .retouch = 0.5f, .frames = 2,
         .log = "frame 1\nStartFrame 0 0 10\ntrigger_touch 4 1 10\ntrigger_touch 4 5 10\n" + p10 +
                "crate_think 5 0 10\nlaunch 6 0 10\nEndFrame 0 0 10\n"
                "frame 2\nStartFrame 0 0 10.1\n" + p101 +
                "crate_think 5 0 10.1\nrocket_think 7 0 10.1\nEndFrame 0 0 10.1\n"
                "time 10.2 force_retouch 0\n"},
        // Frozen: the players go on; nothing else runs and the clock stands (the quiet frame included).
        {.name = "frozen", .freeze = 1, .frames = 2,
         .log = "frame 1\nStartFrame 0 0 9.9\n" + FrameOrder_Players("9.9") + "EndFrame 0 0 9.9\n"
                "frame 2\nStartFrame 0 0 9.9\n" + FrameOrder_Players("9.9") + "EndFrame 0 0 9.9\n"
                "time 9.9 force_retouch 0\n"},
    };
    for (const frameorder_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        FrameOrderScene scene(c);
        EXPECT_EQ(scene.Run(), c.log);
    }
}

} // namespace
