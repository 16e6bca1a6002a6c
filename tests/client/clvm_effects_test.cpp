// The client program's temporary effects, point sounds and entity copies:
// each builtin against the particle effect, shape, flash, beam and sound it
// starts, in a room whose wall pushes a point out by the builtin's radius.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "client/cl_effects.h"
#include "client/cl_tent.h"
#include "client/client.h"
#include "client/clvm_cmds_effects.h"
#include "client/csprogs.h"
#include "core/cvar.h"
#include "core/fs_path.h"
#include "fixtures/client_world.h"
#include "fixtures/console_capture.h"
#include "fixtures/csprogs_fixture.h"
#include "fixtures/z1map_fixture.h"
#include "gfx/palette.h"
#include "models/model_shared.h"
#include "screen/cl_particles.h"
#include "sound/snd_main.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_string.h"

namespace {

// NOSOUND must stay the zero value, because the test reads a case's sound as a truth value to
// decide whether a start is expected at all.
enum fx_sound_t { NOSOUND, RICOCHET, EXPLOSION, WIZARD, KNIGHT };

// A point 2 units from the room's west wall, inside the room (0..256 in x).
constexpr float WALL_X = 2, POINT_Y = 128, POINT_Z = 64;

// One row of expectations. The rows are filled by position, so the member order matters and
// trailing members may be left out. A member left at its default means the builtin must not start
// that kind of thing, and the test checks this as strictly as a start.
struct fx_case_t {
    const char *name;
    prvm_builtin_t builtin;
    int effect = 0;                        // CL_ParticleEffect's, 0 none
    float unstick = 0;                     // radius the point may move out of the wall by
    fx_sound_t sound = NOSOUND;
    float light = 0;                       // a flash's radius, 0 none
    cl_particleshape_t shape = PARTICLESHAPE_NONE;
};

// Rows with effect 0 draw through a particle shape instead, except te_customflash, which starts a
// flash and nothing else. Its 300 has to match the radius that CallAt passes.
const fx_case_t fx_points[] = {
    {"te_gunshot", VM_CL_te_gunshot, 1, 4, RICOCHET},
    {"te_gunshotquad", VM_CL_te_gunshotquad, 2, 4, RICOCHET},
    {"te_spike", VM_CL_te_spike, 3, 4, RICOCHET},
    {"te_spikequad", VM_CL_te_spikequad, 4, 4, RICOCHET},
    {"te_superspike", VM_CL_te_superspike, 5, 4, RICOCHET},
    {"te_superspikequad", VM_CL_te_superspikequad, 6, 4, RICOCHET},
    {"te_wizspike", VM_CL_te_wizspike, 7, 4, WIZARD},
    {"te_knightspike", VM_CL_te_knightspike, 8, 4, KNIGHT},
    {"te_explosion", VM_CL_te_explosion, 9, 10, EXPLOSION},
    {"te_explosionquad", VM_CL_te_explosionquad, 10, 10, EXPLOSION},
    {"te_tarexplosion", VM_CL_te_tarexplosion, 11, 10, EXPLOSION},
    {"te_teleport", VM_CL_te_teleport, 12, 0},
    {"te_lavasplash", VM_CL_te_lavasplash, 13, 0},
    {"te_smallflash", VM_CL_te_smallflash, 14, 10},
    {"te_plasmaburn", VM_CL_te_plasmaburn, 19, 4},
    {"te_explosion2", VM_CL_te_explosion2, 0, 10, EXPLOSION, 350, PARTICLESHAPE_EXPLOSION2},
    {"te_explosionrgb", VM_CL_te_explosionrgb, 0, 10, NOSOUND, 350, PARTICLESHAPE_EXPLOSION},
    {"te_customflash", VM_CL_te_customflash, 0, 4, NOSOUND, 300},
    {"te_spark", VM_CL_te_spark, 18, 4},
    {"te_blood", VM_CL_te_blood, 17, 4},
    {"te_flamejet", VM_CL_te_flamejet, 15, 4},
};

// Gives each test a loaded room to trace against, a running client program, and models and sounds
// in the client state that can be told apart by pointer.
class CLEffectBuiltins : public csprogsclient_t {
protected:
    // Fetched when the fixture is built, before SetUp loads a program into it, so it is not usable
    // until Start has run.
    prvm_prog_t *prog = CL_VM_Prog();

    void SetUp() override
    {
        csprogsclient_t::SetUp();
        // The map has to be on disk before the rescan, and the rescan has to come before the load,
        // or the model would not be found by name.
        Z1Map_WriteTree(game.base(), "base", "room", Z1Map_Make(Z1Map_Room(), Z1MAP_V29));
        FS_Rescan();
        cl.worldmodel = ClientWorld_LoadModel("maps/room.bsp");
        // A failed assertion leaves SetUp and skips the test body, but TearDown still runs.
        ASSERT_NE(cl.worldmodel, nullptr);
        // The beam test compares pointers, so each of the four fields needs a model of its own.
        cl.model_bolt = ClientWorld_Model(2, mod_alias);
        cl.model_bolt2 = ClientWorld_Model(3, mod_alias);
        cl.model_bolt3 = ClientWorld_Model(4, mod_alias);
        cl.model_beam = ClientWorld_Model(5, mod_alias);
        // Only the first element names std::pair. That fixes the element type of the list, and the
        // remaining elements can then be plain braces.
        for (auto [field, name] : {std::pair{&client_state_t::sfx_wizardhit, "wizardhit"},
                                   {&client_state_t::sfx_hknighthit, "hknighthit"},
                                   {&client_state_t::sfx_tink1, "tink1"}, {&client_state_t::sfx_ric1, "ric1"},
                                   {&client_state_t::sfx_ric2, "ric2"}, {&client_state_t::sfx_ric3, "ric3"},
                                   {&client_state_t::sfx_r_exp3, "r_exp3"}})
            cl.*field = S_FindName(name);
        // 3 sets both ricochet bits, which the table relies on: it expects a sound from te_gunshot
        // and from te_gunshotquad.
        Cvar_SetValueQuick(&cl_sound_ric_gunshot, 3);
        Start(CSProgsFixture_Program());
        ASSERT_EQ(prog->loaded, 1);
    }
    void TearDown() override
    {
        // Dropped before the base class tears down, so nothing that runs there still sees the
        // room.
        cl.worldmodel = nullptr;
        csprogsclient_t::TearDown();
    }

    void F(int n, float value) const { VM_Parm(prog, n)->f = value; }
    // A vector takes three consecutive cells starting at its parameter's first one.
    void V(int n, float x, float y, float z) const
    {
        prvm_cell_t *c = VM_Parm(prog, n);
        c[0].f = x, c[1].f = y, c[2].f = z;
    }
    // The builtin at the point in the wall with its usual other arguments.
    void CallAt(const fx_case_t &c) const
    {
        // Parameters of an earlier call are not cleared. What separates a given argument from a
        // leftover is argc, so each branch sets it together with its values.
        V(0, WALL_X, POINT_Y, POINT_Z);
        int argc = 1;
        const std::string name = c.name;
        if (name == "te_explosion2") {
            // Palette start 8 and length 4, the colours 8 to 11, which need no clamping.
            F(1, 8), F(2, 4), argc = 3;
        } else if (name == "te_explosionrgb") {
            V(1, 1, 0.5f, 0.25f), argc = 2;
        } else if (name == "te_customflash") {
            F(1, 300), F(2, 0.5f), V(3, 1, 1, 1), argc = 4;
        } else if (name == "te_spark" || name == "te_blood" || name == "te_flamejet") {
            // The count of 3 is above the limit of 1 below which te_blood and te_flamejet start
            // nothing.
            V(1, 0, 0, 10), F(2, 3), argc = 3;
        }
        prog->argc = argc;
        c.builtin(prog);
    }
    // Empties every slot up to the capacity, not just the counted ones, so that the next flash
    // lands in slot 0, where the tests look for it.
    static void ClearLights()
    {
        cl.num_dlights = 0;
        for (int i = 0; i < cl.dlight_capacity; i++)
            cl.dlights[i].radius = 0;       // a free slot
    }
    // Compares with the pointers SetUp stored. A ricochet may be any of four samples, so the test
    // does not depend on which one was picked.
    static bool IsSound(fx_sound_t kind, const sfx_t *sfx)
    {
        switch (kind) {
        case NOSOUND: return false;
        case RICOCHET: return sfx == cl.sfx_tink1 || sfx == cl.sfx_ric1 || sfx == cl.sfx_ric2 || sfx == cl.sfx_ric3;
        case EXPLOSION: return sfx == cl.sfx_r_exp3;
        case WIZARD: return sfx == cl.sfx_wizardhit;
        case KNIGHT: return sfx == cl.sfx_hknighthit;
        }
        return false;
    }
};

// The point moved off the wall by the builtin's radius; an effect without a
// radius keeps it where it is.
void ExpectPushedOut(const float *p, float radius)
{
    // Only x may change: from 2, a radius of 4 gives 6, a radius of 10 gives 12, and a radius of 0
    // leaves 2. The tolerance leaves room for rounding in the trace.
    EXPECT_NEAR(p[0], WALL_X + radius, 1e-3f);
    EXPECT_NEAR(p[1], POINT_Y, 1e-3f);
    EXPECT_NEAR(p[2], POINT_Z, 1e-3f);
}

TEST_F(CLEffectBuiltins, EachBuiltinStartsItsEffectOutOfTheWall)
{
    for (const fx_case_t &c : fx_points) {
        SCOPED_TRACE(c.name);
        ClearLights();
        // The recorders keep counting through the whole program, so the state before the call is
        // copied and only the difference is checked.
        const cl_particlecall_t effect = cl_particle_last_effect;
        const cl_particleshapecall_t shape = cl_particle_last_shape;
        const snd_startcall_t sound = snd_last_start;
        CallAt(c);
        // An exact difference catches a builtin that starts its effect twice as well as one that
        // starts an effect it should not have.
        EXPECT_EQ(cl_particle_last_effect.calls - effect.calls, c.effect ? 1 : 0);
        if (c.effect) {
            EXPECT_EQ(cl_particle_last_effect.effect, c.effect);
            ExpectPushedOut(cl_particle_last_effect.start, c.unstick);
            EXPECT_EQ(cl_particle_last_effect.palettecolor, 0);
        }
        EXPECT_EQ(cl_particle_last_shape.calls - shape.calls, c.shape ? 1 : 0);
        // For a shape the point is read from its mins.
        if (c.shape)
            ExpectPushedOut(cl_particle_last_shape.mins, c.unstick);
        EXPECT_EQ(snd_last_start.calls - sound.calls, c.sound ? 1 : 0);
        if (c.sound) {
            EXPECT_TRUE(IsSound(c.sound, snd_last_start.sfx));
            EXPECT_EQ(snd_last_start.entnum, -1);
            ExpectPushedOut(snd_last_start.origin, c.unstick);
        }
        // The lights were cleared for this row, so this is an absolute count and not a difference.
        EXPECT_EQ(cl.num_dlights, c.light ? 1 : 0);
        if (c.light)
            EXPECT_EQ(cl.dlights[0].radius, c.light);
    }
    // Counted sprays: the count as a float and the velocity.
    V(0, 10, 10, 10), V(1, 0, 0, 10), F(2, 2.5f), prog->argc = 3;
    VM_CL_te_spark(prog);
    // 2.5 must arrive whole; a conversion to int on the way would leave 2.
    EXPECT_EQ(cl_particle_last_effect.count, 2.5f);
    EXPECT_EQ(cl_particle_last_effect.velocity_max[2], 10);
}

TEST_F(CLEffectBuiltins, CountsBelowOneAndRicochetSettings)
{
    // te_blood, te_flamejet and te_bloodshower need a count of at least 1, and 0.99 is still
    // refused. te_spark starts even with 0 or a negative count.
    const struct {
        prvm_builtin_t builtin;
        float count;
        bool starts;
    } counted[] = {
        {VM_CL_te_blood, 0.5f, false}, {VM_CL_te_blood, 1, true},      {VM_CL_te_flamejet, 0, false},
        {VM_CL_te_spark, 0, true},     {VM_CL_te_spark, -5, true},     {VM_CL_te_bloodshower, 0.99f, false},
        {VM_CL_te_bloodshower, 1, true},
    };
    for (const auto &c : counted) {
        const int calls = cl_particle_last_effect.calls;
        V(0, 10, 10, 10), V(1, 20, 20, 20);
        // te_bloodshower takes its count as parameter 3 and gets a fixed 5 in parameter 2. The
        // others take the count in parameter 2, and an argc of 3 keeps parameter 3 out of their
        // call.
        const bool shower = c.builtin == VM_CL_te_bloodshower;
        F(2, shower ? 5 : c.count);
        F(3, c.count);
        prog->argc = shower ? 4 : 3;
        c.builtin(prog);
        EXPECT_EQ(cl_particle_last_effect.calls - calls, c.starts ? 1 : 0) << c.count;
    }
    // cl_sound_ric_gunshot: bit 1 for te_gunshot, bit 2 for te_gunshotquad.
    for (int bits = 0; bits <= 3; bits++) {
        // With bits at 2, for example, te_gunshot is silent and te_gunshotquad sounds. The
        // particles start in all four settings.
        Cvar_SetValueQuick(&cl_sound_ric_gunshot, float(bits));
        for (const auto &[builtin, bit] : {std::pair<prvm_builtin_t, int>{VM_CL_te_gunshot, 1}, {VM_CL_te_gunshotquad, 2}}) {
            const int sounds = snd_last_start.calls, particles = cl_particle_last_effect.calls;
            V(0, 10, 10, 10), prog->argc = 1;
            builtin(prog);
            EXPECT_EQ(cl_particle_last_effect.calls - particles, 1);
            EXPECT_EQ(snd_last_start.calls - sounds, (bits & bit) ? 1 : 0) << "bits " << bits << " bit " << bit;
        }
    }
}

// The palette range is made to fit the palette before the particles and the
// flash read it, whatever the program passes.
TEST_F(CLEffectBuiltins, Explosion2RangesStayInThePalette)
{
    // The start is clamped to 0..255 first, then the length to at least 1 and at most 256 minus
    // the start: 250 and 100 become 250 and 6. A start of -20 moves to 0 without shortening the
    // length of 5. NaN counts as 0, and the 1e30 rows go far beyond what an int can hold.
    const struct {
        float start, length;
        int wantstart, wantlength;
    } ranges[] = {
        {8, 4, 8, 4},          {250, 100, 250, 6},      {-20, 5, 0, 5},          {300, 10, 255, 1},
        {0, 0, 0, 1},          {0, -7, 0, 1},           {1e30f, 1e30f, 255, 1},  {NAN, NAN, 0, 1},
        {-1e30f, 1e30f, 0, 256},
    };
    for (const auto &r : ranges) {
        SCOPED_TRACE(testing::Message() << r.start << " " << r.length);
        // The flash may take any colour of the range, so repeated calls give a pick outside it
        // more chances to show.
        for (int trial = 0; trial < 16; trial++) {
            ClearLights();
            V(0, 10, 10, 10), F(1, r.start), F(2, r.length), prog->argc = 3;
            VM_CL_te_explosion2(prog);
            EXPECT_EQ(cl_particle_last_shape.color, r.wantstart);
            EXPECT_EQ(cl_particle_last_shape.colorlength, r.wantlength);
            // The flash is one of the range's colours, doubled.
            bool inrange = false;
            // Only red is compared. Doubling can exceed 1: a palette red of 128 gives 256 / 255,
            // about 1.004.
            for (int i = r.wantstart; i < r.wantstart + r.wantlength; i++)
                inrange |= std::fabs(cl.dlights[0].color[0] - palette_tables.rgb[i][0] * 2.0f / 255) < 1e-6f;
            EXPECT_TRUE(inrange);
        }
    }
}

TEST_F(CLEffectBuiltins, BeamsPointSoundsAndCopies)
{
    prvm_edict_t *owner = PRVM_ED_Alloc(prog);
    // The models are pointers to members, so each is looked up in the client state when it is
    // compared.
    const struct {
        prvm_builtin_t builtin;
        model_t *client_state_t::*model;
        int lightning;
    } beams[] = {{VM_CL_te_lightning1, &client_state_t::model_bolt, 1},
                 {VM_CL_te_lightning2, &client_state_t::model_bolt2, 1},
                 {VM_CL_te_lightning3, &client_state_t::model_bolt3, 0},
                 {VM_CL_te_beam, &client_state_t::model_beam, 0}};
    for (const auto &b : beams) {
        // All four builtins use the same owner. Emptying the slots first makes slot 0 the beam of
        // the builtin just called, with nothing left from the one before.
        cl.num_beams = 0;
        for (int i = 0; i < cl.beam_capacity; i++)
            cl.beams[i] = {};
        // An entity is passed as its number in the integer view of the cell.
        VM_Parm(prog, 0)->i = PRVM_NUM_FOR_EDICT(prog, owner);
        V(1, 1, 2, 3), V(2, 4, 5, 6), prog->argc = 3;
        b.builtin(prog);
        ASSERT_EQ(cl.num_beams, 1);
        EXPECT_EQ(cl.beams[0].model, cl.*b.model);
        EXPECT_EQ(cl.beams[0].lightning, b.lightning);
        EXPECT_EQ(cl.beams[0].entity, PRVM_NUM_FOR_EDICT(prog, owner));
    }

    // A null warning marks a call that must play. Both ends of each range are allowed, as 0 and 4
    // show. NaN compares false with either bound, so it gets rows of its own.
    const struct {
        float volume, attenuation;
        const char *warning;
    } sounds[] = {{1, 1, nullptr},  {0, 4, nullptr},    {1.5f, 1, "volume must be in range 0-1"},
                  {NAN, 1, "volume"}, {1, 4.5f, "attenuation must be in range 0-4"}, {1, NAN, "attenuation"}};
    for (const auto &s : sounds) {
        const int calls = snd_last_start.calls;
        V(0, 7, 8, 9);
        VM_Parm(prog, 1)->i = PRVM_SetTempString(prog, "misc/point.wav");
        F(2, s.volume), F(3, s.attenuation), prog->argc = 4;
        const std::string printed = Capture_Printed([&] { VM_CL_pointsound(prog); });
        EXPECT_EQ(snd_last_start.calls - calls, s.warning ? 0 : 1) << s.volume << " " << s.attenuation;
        if (s.warning)
            EXPECT_NE(printed.find(s.warning), std::string::npos) << printed;
        else
            EXPECT_EQ(snd_last_start.entnum, 32768);
    }

    // Copies: every field; the world and free entities refused on either side.
    prvm_edict_t *from = PRVM_ED_Alloc(prog), *to = PRVM_ED_Alloc(prog), *freed = PRVM_ED_Alloc(prog);
    // Freed only after all three are allocated, so its slot cannot be handed out again as one of
    // the other two.
    PRVM_ED_Free(prog, freed);
    PRVM_EdictField(prog, from, PRVM_FIELD_frame)->f = 7;
    // Copies from a to b and returns what was printed, so a refusal can be recognised by its text.
    const auto copy = [&](prvm_edict_t *a, prvm_edict_t *b) {
        VM_Parm(prog, 0)->i = PRVM_NUM_FOR_EDICT(prog, a);
        VM_Parm(prog, 1)->i = PRVM_NUM_FOR_EDICT(prog, b);
        prog->argc = 2;
        return Capture_Printed([&] { VM_CL_copyentity(prog); });
    };
    // The first edict is the world, so the array pointer itself serves as the world entity.
    EXPECT_NE(copy(prog->edicts, to).find("copyentity: can not read world entity"), std::string::npos);
    EXPECT_NE(copy(freed, to).find("copyentity: can not read free entity"), std::string::npos);
    EXPECT_NE(copy(from, prog->edicts).find("copyentity: can not modify world entity"), std::string::npos);
    // Still 0 after the refused copies, so the 7 below can only come from the accepted one.
    EXPECT_EQ(PRVM_EdictField(prog, to, PRVM_FIELD_frame)->f, 0);
    copy(from, to);
    EXPECT_EQ(PRVM_EdictField(prog, to, PRVM_FIELD_frame)->f, 7);
}

} // namespace
