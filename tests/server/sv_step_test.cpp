// The falling part of stepping monsters on the room: gravity and the slide
// while off the ground, leaving the ground upward, and a hard landing's
// event (with the velocity from before the fall) or landing sound.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/cvar.h"
#include "fixtures/console_capture.h"
#include "fixtures/svc_decoder.h"
#include "fixtures/svprobe_fixture.h"
#include "server/server.h"
#include "server/sv_phys.h"
#include "server/sv_phys_step.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"

namespace {

class SVStep : public testing::Test {
protected:
    svprobe_t probe{[](progs_assembler_t &p) {
        p.global("landvel", ev_vector);
        std::vector<progs_asm_statement_t> code = {{OP_STORE_V, "v", "landvel"}};
        const auto note = svprobe_t::Noting(p, "landed");
        code.insert(code.end(), note.begin(), note.end());
        code.push_back({OP_DONE});
        p.function("landed", {{"v", ev_vector}}, {}, code);
        p.builtin("remove", 15, 1);
        p.function("touch_remove", {}, {}, {{OP_STORE_ENT, "self", OFS_PARM0}, {OP_CALL1, "remove"}, {OP_DONE}});
    }};
    svc_testclient_t client;
    prvm_prog_t *prog = probe.prog;

    void SetUp() override
    {
        std::snprintf(sv.sound_precache[1], sizeof(sv.sound_precache[1]), "%s", sv_sound_land.string);
        sv.time = 10;
        sv.frametime = 0.05;
    }

    float *Vec(prvm_edict_t *ent, prvm_knownfield_t field) const { return &PRVM_EdictField(prog, ent, field)->f; }
    float &Num(prvm_edict_t *ent, prvm_knownfield_t field) const { return PRVM_EdictField(prog, ent, field)->f; }

    // A stepping monster of the standard box at height z, moving 10 forward
    // and vz up, with or without the landing event; linked, water check clear.
    prvm_edict_t *Stepper(int flags, float vz, float z, bool event, const char *touch = nullptr) const
    {
        prvm_edict_t *ent = probe.Spawn(SOLID_SLIDEBOX, 128, touch);
        const float mins[3] = {-16, -16, -24}, maxs[3] = {16, 16, 32}, velocity[3] = {10, 0, vz};
        for (int k = 0; k < 3; k++) {
            Vec(ent, PRVM_FIELD_mins)[k] = mins[k];
            Vec(ent, PRVM_FIELD_maxs)[k] = maxs[k];
            Vec(ent, PRVM_FIELD_velocity)[k] = velocity[k];
        }
        Vec(ent, PRVM_FIELD_origin)[1] = 128;
        Vec(ent, PRVM_FIELD_origin)[2] = z;
        Num(ent, PRVM_FIELD_movetype) = MOVETYPE_STEP;
        Num(ent, PRVM_FIELD_flags) = float(flags);
        PRVM_EdictField(prog, ent, PRVM_FIELD_movetypesteplandevent)->i =
            event ? PRVM_ED_FindFunctionNumber(prog, "landed") : 0;
        SV_LinkEdict(ent);
        reinterpret_cast<server_edict_private_t *>(ent->priv)->force_water_check = 0;
        return ent;
    }
};

// A monster of the standard box over the room's floor (its origin rests at
// z 24), with sv_gravity 800 and frames of 0.05 s: gravity adds -40 to the
// vertical speed before the slide, and -80 is the hard-landing threshold.
TEST_F(SVStep, FallsLandsAndLeavesTheGround)
{
    const struct {
        const char *name;
        int flags;
        float vz, z;
        bool event;
        const char *sound;
        int upward;
        bool onground;
        float endz;                        // < 0: resting on the floor
        bool landed, sounded, watercheck;
    } cases[] = {
        {"a hard landing runs the event", 0, -100, 26, true, "demon/dland2.wav", 1, true, -1, true, false, true},
        {"a soft landing runs nothing", 0, -50, 26, true, "demon/dland2.wav", 1, true, -1, false, false, true},
        {"a hard landing without an event sounds", 0, -100, 26, false, "demon/dland2.wav", 1, true, -1, false,
         true, true},
        {"an empty landing sound is silent", 0, -100, 26, false, "", 1, true, -1, false, false, true},
        {"falling through the air", 0, -100, 80, true, "demon/dland2.wav", 1, false, 73, false, false, true},
        {"a flier is left alone", FL_FLY, -100, 80, true, "demon/dland2.wav", 1, false, 80, false, false, false},
        {"a swimmer too", FL_SWIM, -100, 80, true, "demon/dland2.wav", 1, false, 80, false, false, false},
        {"standing on the ground", FL_ONGROUND, 0, 24, true, "demon/dland2.wav", 1, true, 24, false, false,
         false},
        {"leaving the ground upward", FL_ONGROUND, 100, 24, true, "demon/dland2.wav", 1, false, 27, false, false,
         true},
        {"upward, the switch off", FL_ONGROUND, 100, 24, true, "demon/dland2.wav", 0, true, 24, false, false,
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Cvar_SetQuick(&sv_sound_land, c.sound);
        Cvar_SetValueQuick(&sv_gameplayfix_upwardvelocityclearsongroundflag, float(c.upward));
        prvm_edict_t *ent = Stepper(c.flags, c.vz, c.z, c.event);
        const auto *priv = reinterpret_cast<server_edict_private_t *>(ent->priv);
        float *landvel = &prog->globals[PRVM_ED_FindGlobalOffset(prog, "landvel")].f;
        landvel[0] = landvel[1] = landvel[2] = 0;

        EXPECT_EQ(Capture_Printed([&] { SV_Physics_Step(ent); }), "");

        EXPECT_EQ((int(Num(ent, PRVM_FIELD_flags)) & FL_ONGROUND) != 0, c.onground);
        const float endz = c.endz < 0 ? 24 : c.endz;
        EXPECT_NEAR(Vec(ent, PRVM_FIELD_origin)[2], endz, c.endz < 0 ? 0.1 : 1e-3);
        const std::string log = probe.Take();
        const std::string self = "landed self " + std::to_string(probe.Number(ent)) + " ";
        EXPECT_EQ(log.rfind(self, 0) == 0 && log.find(" time 10\n") != std::string::npos, c.landed) << log;
        if (c.landed) {
            // The velocity from before the fall, not the one after landing.
            EXPECT_EQ(landvel[0], 10);
            EXPECT_EQ(landvel[2], c.vz);
            EXPECT_EQ(Vec(ent, PRVM_FIELD_velocity)[2], 0);
        }
        const svc_decoded_t sent = SVC_Decode(client.TakeUnreliable(), sv.protocol);
        ASSERT_TRUE(sent.ok) << sent.error;
        const std::string sound =
            "svc_sound mask 0 entity " + std::to_string(probe.Number(ent)) + " channel 0 index 1 ";
        EXPECT_EQ(sent.messages.size() == 1 && sent.messages[0].rfind(sound, 0) == 0, c.sounded)
            << testing::PrintToString(sent.messages);
        EXPECT_EQ(priv->force_water_check != 0, c.watercheck);
        PRVM_ED_Free(prog, ent);
    }
    Cvar_SetQuick(&sv_sound_land, "demon/dland2.wav");
    Cvar_SetValueQuick(&sv_gameplayfix_upwardvelocityclearsongroundflag, 1);
}

// A monster that its own touch removes as it lands hard gets no landing: no
// event with self set to the freed entity, no sound.
TEST_F(SVStep, RemovedByItsOwnTouchInTheFallDoesNotLand)
{
    for (const bool event : {true, false}) {
        SCOPED_TRACE(event);
        prvm_edict_t *ent = Stepper(0, -100, 26, event, "touch_remove");
        EXPECT_EQ(Capture_Printed([&] { SV_Physics_Step(ent); }), "");
        EXPECT_TRUE(ent->priv->free);
        EXPECT_EQ(probe.Take(), "");
        const svc_decoded_t sent = SVC_Decode(client.TakeUnreliable(), sv.protocol);
        ASSERT_TRUE(sent.ok) << sent.error;
        EXPECT_TRUE(sent.messages.empty()) << testing::PrintToString(sent.messages);
    }
}

} // namespace
