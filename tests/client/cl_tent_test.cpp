// Temporary entities as the server writes them: every classic and
// internet-play type against the particle, sound, light, beam and sprite
// calls it starts, the bad types, and the explosion's palette range.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/cl_effects.h"
#include "client/cl_tent.h"
#include "client/client.h"
#include "core/cvar.h"
#include "core/common.h"
#include "core/host.h"
#include "net/netconn.h"
#include "core/fs.h"
#include "fixtures/client_world.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/mesh_fixture.h"
#include "fixtures/svc_builder.h"
#include "fixtures/tempgame_fixture.h"
#include "gfx/palette.h"
#include "screen/cl_particles.h"
#include "sound/snd_main.h"

namespace {

// Builds temporary-entity messages, runs them through the client's parser and compares what the
// client started with what was expected. Connect prepares a client for one protocol, with the
// models and sounds the messages refer to, and has to run before Parse, which writes a message of
// one type and returns the parser's error text, empty on success. Results are read from globals:
// the records of the last particle and sound calls keep counting from case to case, so tests
// compare differences, while the light, beam and effect counts in cl are read as they stand after
// Connect. te_cases holds one expectation per type and protocol.
enum te_sound_t { SOUND_NONE, SOUND_RICOCHET, SOUND_EXPLOSION, SOUND_WIZARD, SOUND_KNIGHT };

// What one type must start. Positions are those TempEntity writes: the
// first vector at (1, 11, 21); no world model moves them out of solid.
struct te_case_t {
    // The number means something only together with kj: 12 is a shaped explosion with a light in
    // the classic rows and plain particle effect 17 in the internet-play rows.
    int type;
    bool kj;
    int effect = 0;                        // CL_ParticleEffect's effect, 0 none
    float count = 0;
    int trail = 0;                         // CL_ParticleTrail's effect, 0 none
    // Like effect, trail and sound, this is tested as a truth value, so the default stands for "no
    // such call expected".
    cl_particleshape_t shape = PARTICLESHAPE_NONE;
    te_sound_t sound = SOUND_NONE;
    // Compared exactly. The type 73 row spells its radius out as 2 * 8 + 8 = 24.
    float light = 0;                       // a light flash's radius, 0 none
    // A pointer to the member and not to a model, because the table is built before any client
    // exists. The test resolves it as cl.*beam after Connect has filled the model in; null means
    // no beam.
    model_t *client_state_t::*beam = nullptr;
    int lightning = 0;
    bool sprite = false;
};

// A field left out of a row is an expectation too: {.type = 10, .effect = 13, .count = 1} also
// demands no trail, shape, sound, light, beam or sprite. In the type 17 row the beam member only
// has to be non-null, since the test compares that model by name.
const te_case_t te_cases[] = {
    {.type = 0, .kj = false, .effect = 3, .count = 1, .sound = SOUND_RICOCHET},
    {.type = 1, .kj = false, .effect = 5, .count = 1, .sound = SOUND_RICOCHET},
    {.type = 2, .kj = false, .effect = 1, .count = 1, .sound = SOUND_RICOCHET},
    {.type = 3, .kj = false, .effect = 9, .count = 1, .sound = SOUND_EXPLOSION},
    {.type = 4, .kj = false, .effect = 11, .count = 1, .sound = SOUND_EXPLOSION},
    {.type = 5, .kj = false, .beam = &client_state_t::model_bolt, .lightning = 1},
    {.type = 6, .kj = false, .beam = &client_state_t::model_bolt2, .lightning = 1},
    {.type = 7, .kj = false, .effect = 7, .count = 1, .sound = SOUND_WIZARD},
    {.type = 8, .kj = false, .effect = 8, .count = 1, .sound = SOUND_KNIGHT},
    {.type = 9, .kj = false, .beam = &client_state_t::model_bolt3},
    {.type = 10, .kj = false, .effect = 13, .count = 1},
    {.type = 11, .kj = false, .effect = 12, .count = 1},
    {.type = 12, .kj = false, .shape = PARTICLESHAPE_EXPLOSION2, .sound = SOUND_EXPLOSION, .light = 350},
    {.type = 13, .kj = false, .beam = &client_state_t::model_beam},
    {.type = 16, .kj = false, .shape = PARTICLESHAPE_EXPLOSION, .sound = SOUND_EXPLOSION, .light = 350},
    {.type = 17, .kj = false, .beam = &client_state_t::worldmodel},   // the named model, below
    {.type = 50, .kj = false, .effect = 17, .count = 5},
    {.type = 51, .kj = false, .effect = 18, .count = 5},
    {.type = 52, .kj = false, .effect = 17, .count = 4},
    {.type = 53, .kj = false, .shape = PARTICLESHAPE_EXPLOSION, .sound = SOUND_EXPLOSION, .light = 350},
    {.type = 54, .kj = false, .shape = PARTICLESHAPE_CUBE},
    {.type = 55, .kj = false, .shape = PARTICLESHAPE_RAIN},
    {.type = 56, .kj = false, .shape = PARTICLESHAPE_RAIN},
    {.type = 57, .kj = false, .effect = 2, .count = 1, .sound = SOUND_RICOCHET},
    {.type = 58, .kj = false, .effect = 4, .count = 1, .sound = SOUND_RICOCHET},
    {.type = 59, .kj = false, .effect = 6, .count = 1, .sound = SOUND_RICOCHET},
    {.type = 70, .kj = false, .effect = 10, .count = 1, .sound = SOUND_EXPLOSION},
    {.type = 72, .kj = false, .effect = 14, .count = 1},
    {.type = 73, .kj = false, .light = 2 * 8 + 8},
    {.type = 74, .kj = false, .effect = 15, .count = 3},
    {.type = 75, .kj = false, .effect = 19, .count = 1},
    {.type = 76, .kj = false, .trail = 20},
    {.type = 77, .kj = false, .effect = 21, .count = 3},
    {.type = 78, .kj = false, .effect = 22, .count = 1, .sound = SOUND_EXPLOSION},
    {.type = 79, .kj = false, .effect = 23, .count = 3},
    {.type = 0, .kj = true, .effect = 3, .count = 1, .sound = SOUND_RICOCHET},
    {.type = 1, .kj = true, .effect = 5, .count = 1, .sound = SOUND_RICOCHET},
    {.type = 2, .kj = true, .effect = 1, .count = 1, .sound = SOUND_RICOCHET},
    {.type = 3, .kj = true, .effect = 9, .count = 1, .sound = SOUND_EXPLOSION, .sprite = true},
    {.type = 4, .kj = true, .effect = 11, .count = 1, .sound = SOUND_EXPLOSION},
    {.type = 5, .kj = true, .beam = &client_state_t::model_bolt, .lightning = 1},
    {.type = 6, .kj = true, .beam = &client_state_t::model_bolt2, .lightning = 1},
    {.type = 7, .kj = true, .effect = 7, .count = 1, .sound = SOUND_WIZARD},
    {.type = 8, .kj = true, .effect = 8, .count = 1, .sound = SOUND_KNIGHT},
    {.type = 9, .kj = true, .beam = &client_state_t::model_bolt3},
    {.type = 10, .kj = true, .effect = 13, .count = 1},
    {.type = 11, .kj = true, .effect = 12, .count = 1},
    {.type = 12, .kj = true, .effect = 17, .count = 1},
    {.type = 13, .kj = true, .effect = 17, .count = 2.5f},
};

class CLTempEntity : public testing::Test {
    // Declared ahead of game, so it is constructed first and destroyed last: the temporary game is
    // gone before the engine state is put back.
    enginestate_guard_t engine_state;
    tempgame_t game{"cltent"};

protected:
    void SetUp() override
    {
        ClientWorld_Start();
        const fixture_file_t mdl = MeshFixture_MDL();
        ASSERT_TRUE(FS_WriteFile("progs/beam2.mdl", std::as_bytes(std::span(mdl.bytes))));
        ASSERT_NE(ClientWorld_LoadModel("progs/beam2.mdl"), nullptr);   // TE_BEAMMODEL finds it loaded
    }
    // Runs before the fixture's members are destroyed, so the models go while the game they were
    // loaded in still exists.
    void TearDown() override { ClientWorld_ForgetModels(); }

    // Called again for each table row, so that lights, beams and effects left by the previous row
    // are not counted. The alias models get separate slots, which lets a beam's model pointer tell
    // one beam type from another.
    void Connect(bool kj)
    {
        ClientWorld_Connect(kj ? PROTOCOL_KJ : PROTOCOL_TOLVA);
        cl.model_bolt = ClientWorld_Model(2, mod_alias);
        cl.model_bolt2 = ClientWorld_Model(3, mod_alias);
        cl.model_bolt3 = ClientWorld_Model(4, mod_alias);
        cl.model_beam = ClientWorld_Model(5, mod_alias);
        ClientWorld_Model(9, mod_sprite, 6);
        // Has to name the slot filled on the line before; the internet-play explosion, type 3, is
        // expected to start its sprite effect from it.
        cl.kj_modelindex_explosion = 9;
        // Only the first element spells out std::pair; the braced ones after it take their type
        // from it. A sound missing from this list would leave its field without the handle that
        // IsSound compares against.
        for (auto [field, name] : {std::pair{&client_state_t::sfx_wizardhit, "wizardhit"}, {&client_state_t::sfx_hknighthit, "hknighthit"},
                                   {&client_state_t::sfx_tink1, "tink1"}, {&client_state_t::sfx_ric1, "ric1"},
                                   {&client_state_t::sfx_ric2, "ric2"}, {&client_state_t::sfx_ric3, "ric3"},
                                   {&client_state_t::sfx_r_exp3, "r_exp3"}})
            cl.*field = S_FindName(name);
        // Sets both ricochet bits, 1 for type 2 and 2 for type 57, so that both gunshot rows of
        // the table can expect a sound.
        Cvar_SetValueQuick(&cl_sound_ric_gunshot, 3);
    }

    // Matches by kind because a ricochet may be any of four samples and a test can't name one in
    // advance. The other kinds have exactly one sample each.
    static bool IsSound(te_sound_t kind, const sfx_t *sfx)
    {
        switch (kind) {
        case SOUND_NONE: return false;
        case SOUND_RICOCHET: return sfx == cl.sfx_tink1 || sfx == cl.sfx_ric1 || sfx == cl.sfx_ric2 || sfx == cl.sfx_ric3;
        case SOUND_EXPLOSION: return sfx == cl.sfx_r_exp3;
        case SOUND_WIZARD: return sfx == cl.sfx_wizardhit;
        case SOUND_KNIGHT: return sfx == cl.sfx_hknighthit;
        }
        return false;
    }

    // Both kinds of message go through the parser of their protocol.
    static std::string Parse(int type, bool kj)
    {
        // The builder's protocol has to agree with the one passed to the last Connect, or the
        // bytes would be read by other rules than they were written by.
        svc_builder_t b(kj ? PROTOCOL_KJ : PROTOCOL_TOLVA);
        b.TempEntity(type, kj, "progs/beam2.mdl");
        std::string error;
        // The printed text is dropped; only the error, assigned through the captured reference,
        // reaches the caller.
        Capture_Printed([&] { error = SVC_ParseInClient(b.Bytes()); });
        return error;
    }
};

TEST_F(CLTempEntity, EachTypeStartsItsEffects)
{
    for (const te_case_t &c : te_cases) {
        SCOPED_TRACE(testing::Message() << (c.kj ? "KJ " : "classic ") << c.type);
        Connect(c.kj);
        // Copies and not references: the records are overwritten by the message about to be
        // parsed, and the call counts of before are needed afterwards.
        const cl_particlecall_t effect = cl_particle_last_effect, trail = cl_particle_last_trail;
        const cl_particleshapecall_t shape = cl_particle_last_shape;
        const snd_startcall_t sound = snd_last_start;
        ASSERT_EQ(Parse(c.type, c.kj), "");
        // The difference has to be exactly one, so an effect started twice fails as well as one
        // not started.
        EXPECT_EQ(cl_particle_last_effect.calls - effect.calls, c.effect ? 1 : 0);
        if (c.effect) {
            EXPECT_EQ(cl_particle_last_effect.effect, c.effect);
            EXPECT_EQ(cl_particle_last_effect.count, c.count);
        }
        EXPECT_EQ(cl_particle_last_trail.calls - trail.calls, c.trail ? 1 : 0);
        if (c.trail) {
            EXPECT_EQ(cl_particle_last_trail.effect, c.trail);
        }
        EXPECT_EQ(cl_particle_last_shape.calls - shape.calls, c.shape ? 1 : 0);
        if (c.shape) {
            EXPECT_EQ(cl_particle_last_shape.shape, c.shape);
        }
        EXPECT_EQ(snd_last_start.calls - sound.calls, c.sound ? 1 : 0);
        if (c.sound) {
            EXPECT_TRUE(IsSound(c.sound, snd_last_start.sfx)) << snd_last_start.sfx->name;
            EXPECT_EQ(snd_last_start.entnum, -1);
            EXPECT_EQ(snd_last_start.volume, 1);
        }
        // No earlier count is subtracted here, as Connect has just begun a new client state. The
        // flash is therefore in slot 0, and so is a beam.
        EXPECT_EQ(cl.num_dlights, c.light ? 1 : 0);
        if (c.light) {
            EXPECT_EQ(cl.dlights[0].radius, c.light);
        }
        EXPECT_EQ(cl.num_beams, c.beam ? 1 : 0);
        if (c.beam) {
            const beam_t &b = cl.beams[0];
            if (c.type == 17)
                EXPECT_STREQ(b.model->name, "progs/beam2.mdl");
            else
                EXPECT_EQ(b.model, cl.*c.beam);
            EXPECT_EQ(b.lightning, c.lightning);
            EXPECT_EQ(b.entity, 7);
            // Elements are initialised in order, so the later two may use start[0]. Type 5 gives
            // (1, 11, 21), and type 17, whose numbers begin one higher, gives (2, 12, 22).
            const float start[3] = {float(c.type == 17 ? 2 : 1), 10 + start[0], 20 + start[0]};
            for (int i = 0; i < 3; i++) {
                EXPECT_EQ(b.start[i], start[i]);
                // The end lies 100 units along x from the start, for example (101, 11, 21), with y
                // and z unchanged.
                EXPECT_EQ(b.end[i], start[i] + (i ? 0 : 100));
            }
        }
        EXPECT_EQ(cl.num_effects, c.sprite ? 1 : 0);
    }
}

TEST_F(CLTempEntity, TypesOutsideTheTablesEndTheGame)
{
    for (bool kj : {false, true}) {
        Connect(kj);
        for (int type = 0; type < 256; type++) {
            // The layout table decides which types are valid, so a type added there drops out of
            // this test and needs a row in te_cases instead.
            if (SVC_TempEntityLayout(type, kj))
                continue;
            char expected[64];
            // The type is printed twice, the second time with at least two hex digits: 200 would
            // end in "200 (hex C8)".
            std::snprintf(expected, sizeof(expected), "CL_ParseTempEntity: bad type %d (hex %02X)", type, type);
            EXPECT_EQ(Parse(type, kj), expected);
        }
    }
    ClientWorld_Connect(PROTOCOL_TOLVA);
    std::string error;
    // A command with no type byte after it. Reading past the end yields -1, which %02X prints with
    // all eight digits because the width is only a minimum.
    Capture_Printed([&] { error = SVC_ParseInClient({svc_temp_entity}); });
    EXPECT_EQ(error, "CL_ParseTempEntity: bad type -1 (hex FFFFFFFF)");
}

TEST_F(CLTempEntity, FieldsReachTheEffects)
{
    Connect(false);
    ASSERT_EQ(Parse(50, false), "");       // TE_BLOOD: signed velocity bytes, then the count
    // Read as unsigned bytes these would be 254 and 252. The two checks look at different bounds
    // and different axes, so both bounds must have been filled.
    EXPECT_EQ(cl_particle_last_effect.velocity_min[0], -2);
    EXPECT_EQ(cl_particle_last_effect.velocity_max[2], -4);
    EXPECT_EQ(cl_particle_last_effect.start[1], 11);
    ASSERT_EQ(Parse(73, false), "");       // TE_CUSTOMFLASH
    EXPECT_FLOAT_EQ(cl.dlights[0].die, float(cl.time + 4.0 / 256));
    EXPECT_FLOAT_EQ(cl.dlights[0].color[2], 6 * 2 / 255.0f);
    // The decay is the inverse of the lifetime: 4/256 s gives 64 per second, so the light has
    // faded completely just when it dies.
    EXPECT_FLOAT_EQ(cl.dlights[0].decay, 1 / (4.0f / 256));
    ASSERT_EQ(Parse(54, false), "");       // TE_PARTICLECUBE
    // The four values differ from one another, so fields read in the wrong order would show.
    EXPECT_EQ(cl_particle_last_shape.count, 4);
    EXPECT_EQ(cl_particle_last_shape.color, 5);
    EXPECT_EQ(cl_particle_last_shape.kind, 1);
    EXPECT_EQ(cl_particle_last_shape.randomvel, 7);
    ASSERT_EQ(Parse(56, false), "");       // TE_PARTICLESNOW
    // Types 55 and 56 start the same rain shape; the kind is what marks snow.
    EXPECT_EQ(cl_particle_last_shape.kind, 1);
    Connect(true);
    ASSERT_EQ(Parse(2, true), "");         // KJ gunshot: the count first, a box of it around the point
    // The point is at x = 2 and z = 22 here, so the box runs from 1 in x and up to 23 in z.
    EXPECT_EQ(cl_particle_last_effect.start[0], 2 - 1);
    EXPECT_EQ(cl_particle_last_effect.end[2], 22 + 1);
}

TEST_F(CLTempEntity, GunshotRicochetsFollowTheirBit)
{
    // Bit 1 governs type 2 and bit 2 governs type 57. The rows with the other type's bit set show
    // that neither bit leaks into the other.
    const struct {
        int bits, type;
        bool sound;
    } cases[] = {{0, 2, false}, {1, 2, true}, {1, 57, false}, {2, 57, true}, {2, 2, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " " << c.type);
        Connect(false);
        // Must follow Connect, which sets this variable to 3.
        Cvar_SetValueQuick(&cl_sound_ric_gunshot, float(c.bits));
        const int calls = snd_last_start.calls;
        ASSERT_EQ(Parse(c.type, false), "");
        EXPECT_EQ(snd_last_start.calls - calls, c.sound ? 1 : 0);
    }
}

TEST_F(CLTempEntity, AnExplosionsPaletteRangeStaysInThePalette)
{
    // The start is brought into 0 to 255 first, then the length into 1 to 256 - start. From 250 a
    // length of 255 shrinks to 6, entries 250 to 255; a start of 300 becomes 255, which leaves
    // room for one entry.
    const struct {
        int start, length, outstart, outlength;
    } cases[] = {{2, 3, 2, 3}, {2, 0, 2, 1}, {250, 255, 250, 6}, {-1, -1, 0, 1}, {300, 9, 255, 1}, {0, 256, 0, 256}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " " << c.length);
        int start = c.start, length = c.length;
        CL_ClampExplosion2Colors(&start, &length);
        EXPECT_EQ(start, c.outstart);
        EXPECT_EQ(length, c.outlength);
    }
    // Through the message: the highest start with the longest length reads
    // the palette's last entry at most.
    Connect(false);
    const float origin[3] = {1, 2, 3};
    // Repeated so that a colour pick that varies from one message to the next would show; with a
    // range of one entry only 255 can come out.
    for (int i = 0; i < 20; i++) {
        svc_builder_t b(PROTOCOL_TOLVA);
        b.Command(svc_temp_entity).Byte(12).Vector(origin).Byte(255).Byte(255);
        // Empties the light list so that each round's flash lands in slot 0, where the check below
        // reads it.
        cl.num_dlights = 0;
        std::fill_n(cl.dlights, CL_MAX_DLIGHTS, cl_dlight_t{});
        ASSERT_EQ(SVC_ParseInClient(b.Bytes()), "");
        EXPECT_EQ(cl_particle_last_shape.color, 255);
        EXPECT_EQ(cl_particle_last_shape.colorlength, 1);
        // Light colours are doubled palette colours: a component of 255 becomes 2.
        EXPECT_FLOAT_EQ(cl.dlights[0].initialcolor[0], palette_tables.rgb[255][0] * 2 / 255.0f);
    }
}

} // namespace
