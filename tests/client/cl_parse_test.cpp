// The server-message parser against messages of the test builder (itself
// checked by the test decoder): each command of the table in each protocol
// group, the player data, the clock, the print interception, the illegible
// dump, and hostile messages cut and mutated.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "client/cl_main.h"
#include "client/cl_parse.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/com_game.h"
#include "core/cvar.h"
#include "core/host.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/svc_builder.h"
#include "fixtures/svc_decoder.h"
#include "fixtures/tempgame_fixture.h"
#include "models/model_shared.h"
#include "render/r_sky.h"
#include "screen/cl_particles.h"
#include "screen/cl_screen.h"
#include "server/server.h"
#include "sound/cdaudio.h"
#include "sound/snd_main.h"

namespace {

// Each test drives the parser on a client that SVC_PrimeClient puts at a chosen protocol and
// sign-on stage. The messages come from svc_builder_t, which encodes one call to suit the protocol
// it was made with. Tests that need values planted in the client call the priming and the parsing
// separately and write to cl in between.
class CLParse : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
    tempgame_t game{"clparse"};            // model names of precaches are looked up in it
protected:
    void SetUp() override
    {
        host.videostarted = 1;
        Mod_Init();
        Cvar_RegisterVariable(&developer);
        // The stufftext case sets this variable by name through console text, and the console
        // finds only registered variables.
        Cvar_RegisterVariable(&cszh_progcrc);
        Cvar_RegisterVariable(&cszh_progsize);
        CL_Init();
    }

    // The client primed at the stage, then the message parsed: the error and
    // what the message printed.
    static std::string PrimeAndParse(protocolversion_t p, int signon, const svc_builder_t &b,
                                     std::string *printed = nullptr)
    {
        // The priming has its own capture, so its output never mixes with the text of the message.
        // EXPECT reports a failed priming but still lets the message be parsed.
        Capture_Printed([&] { EXPECT_EQ(SVC_PrimeClient(p, signon), ""); });
        std::string error;
        const std::string text = Capture_Printed([&] { error = SVC_ParseInClient(b.Bytes()); });
        if (printed)
            *printed = text;
        return error;
    }
};

const float origin16[3] = {16, -32, 48};   // exact in every coordinate encoding
const float angles90[3] = {90, -90, 45};   // exact in both angle encodings, read signed

// Compares without tolerance, so it suits only values that an encoding carries whole: 90 degrees
// is exactly 64 steps of 360/256, while 91 would come back changed.
bool SameVector(const float *a, const float *b)
{
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

bool OldSoundProtocol(protocolversion_t p)
{
    return p == PROTOCOL_VX1 || p == PROTOCOL_VX2 || p == PROTOCOL_VX3;
}

// One row of the command table: the message and what the client must hold.
struct command_case_t {
    const char *name;
    std::function<void(svc_builder_t &)> build;
    std::function<bool()> check;
    bool decodable = true;                 // the test decoder has the layout
};

// Rows are written against the builder and not as raw bytes, so the same row serves each protocol.
// The checks expect a freshly primed client, as they look at counters and at the first static
// entity. The cut and mutated test also joins these rows into one long message.
std::vector<command_case_t> CommandCases()
{
    return {
        {"svc_nop", [](svc_builder_t &b) { b.Command(svc_nop); }, [] { return true; }},
        {"svc_updatestat", [](svc_builder_t &b) { b.UpdateStat(42, -123456); },
         [] { return cl.stats[42] == -123456; }},
        {"svc_version", [](svc_builder_t &b) { b.Command(svc_version).Long(Protocol_NumberForEnum(PROTOCOL_VX6)); },
         [] { return cls.protocol == PROTOCOL_VX6; }},
        {"svc_setview", [](svc_builder_t &b) { b.SetView(3); },
         [] { return cl.viewentity == 3 && cl.playerentity == 3 && cl.realplayerentity == 3; }},
        {"svc_time", [](svc_builder_t &b) { b.Time(2.5f); }, [] { return cl.mtime[0] == 2.5 && cl.time == 2.5; }},
        {"svc_stufftext", [](svc_builder_t &b) { b.Text(svc_stufftext, "cszh_progcrc 77\n"); },
         [] { return cszh_progcrc.integer == 77 && (cszh_progcrc.flags & CVAR_READONLY); }},
        {"svc_setangle", [](svc_builder_t &b) { b.SetAngle(90, -90, 45); },
         [] {
             // One message fills both entries of net_viewangles, the newest and the one before it,
             // so no older angle is left there.
             return SameVector(cl.viewangles, angles90) && cl.fixangle[0] == 1 &&
                    SameVector(cl.net_viewangles[0], angles90) && SameVector(cl.net_viewangles[1], angles90);
         }},
        {"svc_lightstyle", [](svc_builder_t &b) { b.LightStyle(3, "azm"); },
         [] { return !std::strcmp(cl.lightstyles[3].map, "azm") && cl.lightstyles[3].length == 3; }},
        {"svc_updatename", [](svc_builder_t &b) { b.Command(svc_updatename).Byte(2).String("Ada"); },
         [] { return !std::strcmp(cl.scores[2].name, "Ada"); }},
        {"svc_updatefrags", [](svc_builder_t &b) { b.Command(svc_updatefrags).Byte(1).Short(-5); },
         [] { return cl.scores[1].frags == -5; }},
        {"svc_stopsound", [](svc_builder_t &b) { b.Command(svc_stopsound).Short(9 * 8 + 2); }, [] { return true; }},
        {"svc_updatecolors", [](svc_builder_t &b) { b.Command(svc_updatecolors).Byte(3).Byte(0x4f); },
         [] { return cl.scores[3].colors == 0x4f; }},
        {"svc_particle",
         [](svc_builder_t &b) { b.Command(svc_particle).Vector(origin16).Byte(1).Byte(2).Byte(3).Byte(9).Byte(7); },
         [] { return true; }},
        {"svc_damage", [](svc_builder_t &b) { b.Command(svc_damage).Byte(5).Byte(6).Vector(origin16); },
         [] { return true; }},
        {"svc_spawnstatic", [](svc_builder_t &b) { b.Baseline(-1, false, 1, 4, 2, 3, origin16, angles90); },
         [] {
             // The builder's entity number -1 stands for a static entity. It gets no number of its
             // own and goes into the next free place of static_entities, here the first.
             const entity_state_t &s = cl.static_entities[0].state_baseline;
             return cl.num_static_entities == 1 && s.modelindex == 1 && s.frame == 4 && s.colormap == 2 &&
                    s.skin == 3 && SameVector(s.origin, origin16) && SameVector(s.angles, angles90);
         }},
        {"svc_spawnbaseline", [](svc_builder_t &b) { b.Baseline(300, false, 2, 5, 1, 0, origin16, angles90); },
         [] {
             // A baseline reaches all three states of the entity. The check reads the model from
             // the baseline, the frame from the current state and the active flag from the
             // previous one.
             const cl_entity_t &e = cl.entities[300];
             return e.state_baseline.modelindex == 2 && e.state_current.frame == 5 && e.state_previous.active &&
                    SameVector(e.state_baseline.origin, origin16);
         }},
        {"svc_temp_entity", [](svc_builder_t &b) { b.Command(svc_temp_entity).Byte(12).Vector(origin16).Byte(3).Byte(4); },
         [] { return true; }},
        {"svc_setpause", [](svc_builder_t &b) { b.Command(svc_setpause).Byte(1); }, [] { return cl.paused == 1; }},
        {"svc_signonnum", [](svc_builder_t &b) { b.Command(svc_signonnum).Byte(1); }, [] { return cls.signon == 1; }},
        {"svc_centerprint", [](svc_builder_t &b) { b.Text(svc_centerprint, "Go"); },
         [] { return !std::strcmp(scr_centerstring, "Go"); }},
        {"svc_killedmonster", [](svc_builder_t &b) { b.Command(svc_killedmonster).Command(svc_killedmonster); },
         [] { return cl.stats[14] == 2; }},
        {"svc_foundsecret", [](svc_builder_t &b) { b.Command(svc_foundsecret); }, [] { return cl.stats[13] == 1; }},
        {"svc_spawnstaticsound", [](svc_builder_t &b) { b.StaticSound(false, origin16, 2, 200, 64); },
         [] {
             // The volume byte is scaled, 200 becoming 200/255, while the attenuation is handed on
             // as the raw byte 64.
             return snd_last_static.sfx == cl.sound_precache[2] && snd_last_static.volume == 200.0f / 255 &&
                    snd_last_static.attenuation == 64 && SameVector(snd_last_static.origin, origin16);
         }},
        {"svc_intermission", [](svc_builder_t &b) { b.Time(3).Command(svc_intermission); },
         [] { return cl.intermission == 1 && cl.completed_time == 3; }},
        {"svc_finale", [](svc_builder_t &b) { b.Text(svc_finale, "The end"); },
         [] { return cl.intermission == 2 && !std::strcmp(scr_centerstring, "The end"); }},
        {"svc_cdtrack", [](svc_builder_t &b) { b.Command(svc_cdtrack).Byte(4).Byte(6); },
         [] { return cl.cdtrack == 4 && cl.looptrack == 6 && cdaudio_track == 4 && cdaudio_looping; }},
        {"svc_cutscene", [](svc_builder_t &b) { b.Text(svc_cutscene, "Later"); },
         [] { return cl.intermission == 3; }},
        {"svc_showlmp", [](svc_builder_t &b) { b.Command(svc_showlmp).String("l").String("gfx/p").Short(5).Short(6); },
         [] { return true; }},
        {"svc_hidelmp", [](svc_builder_t &b) { b.Text(svc_hidelmp, "l"); }, [] { return true; }},
        {"svc_skybox", [](svc_builder_t &b) { b.Text(svc_skybox, "mountain"); },
         [] { return !std::strcmp(r_skyname, "mountain"); }},
        {"svc_downloaddata", [](svc_builder_t &b) { b.Command(svc_downloaddata).Long(0).Short(2).Byte(7).Byte(8); },
         [] { return true; }},
        {"svc_updatestatubyte", [](svc_builder_t &b) { b.Command(svc_updatestatubyte).Byte(7).Byte(200); },
         [] { return cl.stats[7] == 200; }},
        {"svc_effect",
         [](svc_builder_t &b) { b.Command(svc_effect).Vector(origin16).Byte(2).Byte(0).Byte(6).Byte(10); },
         [] { return true; }},
        {"svc_effect2",
         [](svc_builder_t &b) { b.Command(svc_effect2).Vector(origin16).Short(300).Short(2).Byte(6).Byte(10); },
         [] { return true; }},
        {"svc_spawnbaseline2", [](svc_builder_t &b) { b.Baseline(7, true, 700, 300, 1, 2, origin16, angles90); },
         [] {
             // Model 700 and frame 300 do not fit in a byte, which is why this form exists beside
             // svc_spawnbaseline. Read as a byte, frame 300 would come back as 44.
             const entity_state_t &s = cl.entities[7].state_current;
             return s.modelindex == 700 && s.frame == 300 && s.skin == 2;
         }},
        {"svc_spawnstatic2", [](svc_builder_t &b) { b.Baseline(-1, true, 2, 400, 1, 2, origin16, angles90); },
         [] { return cl.num_static_entities == 1 && cl.static_entities[0].state_baseline.frame == 400; }},
        {"svc_spawnstaticsound2", [](svc_builder_t &b) { b.StaticSound(true, origin16, 1, 100, 200); },
         [] { return snd_last_static.sfx == cl.sound_precache[1] && snd_last_static.attenuation == 200; }},
        {"svc_trailparticles",
         [](svc_builder_t &b) { b.Command(svc_trailparticles).Short(40000).Short(9).Vector(origin16).Vector(1, 2, 3); },
         [] {
             // Entity 40000 is beyond the valid numbers. The trail is still drawn between its two
             // points, with no entity attached.
             const cl_particlecall_t &c = cl_particle_last_trail;
             const float end[3] = {1, 2, 3};
             return c.effect == 9 && !c.entity && SameVector(c.start, origin16) && SameVector(c.end, end);
         }},
        {"svc_pointparticles",
         [](svc_builder_t &b) {
             b.Command(svc_pointparticles).Short(11).Vector(origin16).Vector(0, 0, 8).Short(40000);
         },
         [] {
             // The count has to be read unsigned: as a signed short, 40000 would be -25536. The
             // origin is kept in end and the velocity in velocity_max.
             const cl_particlecall_t &c = cl_particle_last_effect;
             const float up[3] = {0, 0, 8};
             return c.effect == 11 && c.count == 40000 && SameVector(c.end, origin16) && SameVector(c.velocity_max, up);
         }},
        {"svc_pointparticles1", [](svc_builder_t &b) { b.Command(svc_pointparticles1).Short(12).Vector(origin16); },
         [] { return cl_particle_last_effect.effect == 12 && cl_particle_last_effect.count == 1; }},
    };
}

TEST_F(CLParse, EveryCommandInEveryProtocolGroup)
{
    for (protocolversion_t p : svc_protocol_groups) {
        for (const command_case_t &c : CommandCases()) {
            SCOPED_TRACE(std::string(Protocol_NameForEnum(p)) + " " + c.name);
            // A builder belongs to one protocol, so the message is built anew for each group.
            svc_builder_t b(p);
            c.build(b);
            if (c.decodable) {
                // The test decoder reads the bytes first. If it fails, the builder made a bad
                // message; if only the client fails, the parser is at fault.
                const svc_decoded_t d = SVC_Decode(b.Bytes(), p);
                EXPECT_TRUE(d.ok) << d.error;
            }
            // Priming for each case gives the counters and lists a fresh start, which the checks
            // depend on.
            EXPECT_EQ(PrimeAndParse(p, 2, b), "");
            EXPECT_TRUE(c.check());
            // A program a case announced would start with the next case's level.
            Cvar_SetValueQuick(&cszh_progcrc, -1);
        }
    }
}

// Number 54 is the large sound on VX1-VX3 and the precache message elsewhere.
TEST_F(CLParse, NumberFiftyFourByProtocol)
{
    for (protocolversion_t p : svc_server_protocols) {
        SCOPED_TRACE(Protocol_NameForEnum(p));
        svc_builder_t b(p);
        if (OldSoundProtocol(p))
            b.Sound(true, 0, 0, 0, 0, 5, 1, 2, origin16);
        else
            b.Precache(2, "progs/ball.mdl").Precache(32768 + 3, "s/3.wav");
        ASSERT_TRUE(SVC_Decode(b.Bytes(), p).ok);
        // Cleared so that on protocols where 54 is a precache, a call count of 0 proves that no
        // sound was started by mistake.
        snd_last_start = {};
        EXPECT_EQ(PrimeAndParse(p, 2, b), "");
        if (OldSoundProtocol(p)) {
            EXPECT_EQ(snd_last_start.sfx, cl.sound_precache[2]);
            EXPECT_EQ(snd_last_start.entnum, 5);
        } else {
            // The top bit of the index chooses the list: 2 names model 2, while 32768 + 3 names
            // sound 3.
            EXPECT_STREQ(cl.model_name[2], "progs/ball.mdl");
            EXPECT_STREQ(cl.sound_name[3], "s/3.wav");
            EXPECT_EQ(snd_last_start.calls, 0);
        }
    }
}

// The small and large sound messages of every protocol, at the index widths
// edges: each is read whole and starts the indexed sound.
TEST_F(CLParse, SoundIndexWidthsInEveryProtocol)
{
    for (protocolversion_t p : svc_server_protocols) {
        // 255 is the last index that fits in a byte and 256 the first that does not. 4095 is the
        // highest sound index, as the range test below shows by refusing 4096.
        for (const int index : {1, 255, 256, 4095}) {
            SCOPED_TRACE(std::string(Protocol_NameForEnum(p)) + " " + std::to_string(index));
            const bool large = index > 255;
            // Both messages end with svc_foundsecret. It is counted in stat 13 only if the index
            // was read at its proper width, since a wrong width would shift the bytes that follow.
            svc_builder_t started(p), ambient(p);
            started.Sound(false, large ? 16 : 0, 0, 0, 0, 3, 1, index, origin16).Command(svc_foundsecret);
            ambient.StaticSound(large, origin16, index, 255, 64).Command(svc_foundsecret);
            // The two messages are parsed separately, each on a newly primed client with both
            // sound records cleared, so neither can pass on the other's result.
            for (const svc_builder_t *b : {&started, &ambient}) {
                EXPECT_TRUE(SVC_Decode(b->Bytes(), p).ok);
                Capture_Printed([&] { ASSERT_EQ(SVC_PrimeClient(p, 4), ""); });
                sfx_t *sfx = S_FindName(("s/" + std::to_string(index) + ".wav").c_str());
                // Planted after the priming and just before the message, so the pointer found in
                // the record must have come through this index.
                cl.sound_precache[index] = sfx;
                snd_last_start = {};
                snd_last_static = {};
                ASSERT_EQ(SVC_ParseInClient(b->Bytes()), "");
                EXPECT_EQ(cl.stats[13], 1);
                EXPECT_EQ(b == &started ? snd_last_start.sfx : snd_last_static.sfx, sfx);
            }
        }
    }
}

TEST_F(CLParse, PrecacheIndexesOutsideTheirRanges)
{
    // The upper bound in the printed text is itself refused: models may use 1 to 8191 and sounds 1
    // to 4095. The top bit is taken off before the check, so 32768 is reported as sound index 0.
    const struct {
        int index;
        const char *printed;
    } cases[] = {
        {0, "svc_precache: index 0 outside range 1...8192\n"},
        {8192, "svc_precache: index 8192 outside range 1...8192\n"},
        {32768, "svc_precache: index 0 outside range 1...4096\n"},
        {32768 + 4096, "svc_precache: index 4096 outside range 1...4096\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.index);
        svc_builder_t b(PROTOCOL_VX7);
        b.Precache(c.index, "x");
        std::string printed;
        // A bad index is no reason to end the game. The line is printed, and the message goes on
        // without an error.
        EXPECT_EQ(PrimeAndParse(PROTOCOL_VX7, 4, b, &printed), "");
        EXPECT_EQ(printed, c.printed);
    }
}

svc_clientdata_t FullClientdata(protocolversion_t p)
{
    // Most values differ from each other, so two fields swapped by the parser would show. They are
    // also values that come back unchanged from every protocol, since the tests compare most of
    // them exactly. Fields not set here keep the defaults of the struct.
    svc_clientdata_t d;
    d.viewheight = 30;
    d.idealpitch = -10;
    d.punchangle[0] = 45;
    d.punchangle[1] = 90;
    d.punchvector[0] = 4;
    d.punchvector[2] = -8;
    d.velocity[0] = 32;
    d.velocity[1] = -48;
    d.velocity[2] = 160;
    d.items = 0x1234;
    d.onground = d.inwater = true;
    d.weaponframe = 3;
    d.armor = 50;
    d.weapon = 7;
    d.health = 85;
    d.ammo = 20;
    d.shells = p == PROTOCOL_VX5 ? 300 : 10;   // VX5 carries shorts
    d.nails = 11;
    d.rockets = 12;
    d.cells = 13;
    d.activeweapon = 4;
    d.viewzoom = 128;
    d.extra = 1 << 24;                     // a bit of the second extension byte
    return d;
}

TEST_F(CLParse, ClientdataInEveryProtocolGroup)
{
    for (protocolversion_t p : svc_server_protocols) {
        SCOPED_TRACE(Protocol_NameForEnum(p));
        const svc_clientdata_t d = FullClientdata(p);
        svc_builder_t b(p);
        b.ClientData(d);
        const svc_decoded_t decoded = SVC_Decode(b.Bytes(), p);
        EXPECT_TRUE(decoded.ok) << decoded.error;
        ASSERT_EQ(SVC_PrimeClient(p, 4), "");
        // The two planted values show what the message leaves alone or moves. 999 must survive
        // where the inventory is not part of this message. The 7 must move to the previous punch
        // angle, while the current one becomes 0 because the message sends none for that axis.
        cl.stats[0] = 999;
        cl.punchangle[0][2] = 7;
        ASSERT_EQ(SVC_ParseInClient(b.Bytes()), "");
        EXPECT_EQ(cl.stats[16], 30);
        EXPECT_EQ(cl.idealpitch, -10);
        EXPECT_EQ(cl.punchangle[0][0], 45);
        EXPECT_EQ(cl.punchangle[0][1], 90);
        EXPECT_EQ(cl.punchangle[1][2], 7) << "the previous value is kept";
        EXPECT_EQ(cl.punchangle[0][2], 0);
        EXPECT_EQ(cl.punchvector[0][0], 4);
        EXPECT_EQ(cl.punchvector[0][2], -8);
        EXPECT_TRUE(SameVector(cl.velocity[0], d.velocity));
        EXPECT_EQ(cl.stats[15], 0x1234);
        EXPECT_TRUE(cl.onground && cl.inwater);
        EXPECT_EQ(cl.stats[21], 128);
        // The zoom byte is kept raw in stat 21 and as a fraction of 255 in viewzoom.
        EXPECT_FLOAT_EQ(cl.viewzoom[0], 128.0f / 255);
        // On these two protocols the inventory does not travel in the client data, so the health
        // planted above must still stand, and the table below does not apply.
        if (p == PROTOCOL_VX6 || p == PROTOCOL_VX7) {
            EXPECT_EQ(cl.stats[0], 999) << "the inventory stays the stats'";
            continue;
        }
        // Indexed by stat number: health, a place that is not checked, weapon, ammo, armor, weapon
        // frame, the four ammo counts and the active weapon.
        const int expect[] = {85, 0, 7, 20, 50, 3, d.shells, 11, 12, 13, 4};
        // Stat 1 is compared with itself, which leaves it out without breaking the numbering of
        // the table.
        for (int i = 0; i <= 10; i++)
            EXPECT_EQ(cl.stats[i], i == 1 ? cl.stats[1] : expect[i]) << "stat " << i;
    }
}

TEST_F(CLParse, ClientdataDefaultsAndZoomFloor)
{
    for (protocolversion_t p : {PROTOCOL_TOLVA, PROTOCOL_VX5, PROTOCOL_VX7}) {
        SCOPED_TRACE(Protocol_NameForEnum(p));
        svc_clientdata_t d;
        d.viewzoom = 0;
        svc_builder_t b(p);
        b.ClientData(d);
        ASSERT_EQ(SVC_PrimeClient(p, 4), "");
        // 5 differs from the default of 22, so the check can tell a view height that was reset
        // from one that was left alone. TOLVA and VX5 set 22 when the message carries none, while
        // VX7 keeps the stat.
        cl.stats[16] = 5;
        ASSERT_EQ(SVC_ParseInClient(b.Bytes()), "");
        EXPECT_EQ(cl.stats[16], p == PROTOCOL_VX7 ? 5 : 22);
        // A zoom sent as 0 is raised to 2 of 255, so viewzoom does not become zero.
        EXPECT_FLOAT_EQ(cl.viewzoom[0], 2.0f / 255) << "a zoom of 0 is not 0";
    }
}

// Editions that send the active weapon as a bit number: 32 is no weapon.
TEST_F(CLParse, ActiveWeaponBitNumbers)
{
    // The edition is a global that decides how the active weapon is read, so it is saved here and
    // put back at the end.
    const int saved = game_edition;
    game_edition = GAME_MISSIONPACK1;
    // The number sent is a bit position: 0 gives 1, 3 gives 8, and 31 gives the sign bit, hence
    // the unsigned shift before the cast. From 32 on the stat must be 0, because shifting an int
    // by 32 or more is undefined.
    const struct {
        int sent;
        int stat;
    } cases[] = {{0, 1}, {3, 8}, {31, int(1u << 31)}, {32, 0}, {200, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sent);
        svc_clientdata_t d;
        d.activeweapon = c.sent;
        svc_builder_t b(PROTOCOL_TOLVA);
        b.ClientData(d);
        ASSERT_EQ(SVC_PrimeClient(PROTOCOL_TOLVA, 4), "");
        ASSERT_EQ(SVC_ParseInClient(b.Bytes()), "");
        EXPECT_EQ(cl.stats[10], c.stat);
    }
    game_edition = saved;
}

TEST_F(CLParse, GameEndingMessages)
{
    // Neither value is a usable time. NaN compares false with everything, so a plain range check
    // would let it through.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // The cut rows rely on a read past the end giving -1, which is then refused as a stat, a slot
    // or a temp entity type. The entity rows use 32768, the first invalid number, and 65535, which
    // is reported unsigned and not as -1. A sign-on stage of 2 is refused when the client is
    // already at 2. The stage is a column because that row must start at 2 while the others start
    // at 4.
    const struct {
        const char *name;
        std::function<void(svc_builder_t &)> build;
        int signon;
        const char *error;
    } cases[] = {
        {"NaN time", [&](svc_builder_t &b) { b.Time(nan); }, 4, "CL_ParseServerMessage: Bad server message"},
        {"infinite time", [&](svc_builder_t &b) { b.Time(-inf); }, 4, "CL_ParseServerMessage: Bad server message"},
        {"cut stat", [](svc_builder_t &b) { b.Command(svc_updatestat); }, 4, "svc_updatestat: -1 is invalid"},
        {"cut time", [](svc_builder_t &b) { b.Command(svc_time).Byte(0); }, 4,
         "CL_ParseServerMessage: Bad server message"},
        {"view", [](svc_builder_t &b) { b.SetView(40000); }, 4, "svc_setview >= MAX_EDICTS"},
        {"name", [](svc_builder_t &b) { b.Command(svc_updatename).Byte(4).String("x"); }, 4,
         "CL_ParseServerMessage: svc_updatename >= cl.maxclients"},
        {"frags cut", [](svc_builder_t &b) { b.Command(svc_updatefrags); }, 4,
         "CL_ParseServerMessage: svc_updatefrags >= cl.maxclients"},
        {"colors", [](svc_builder_t &b) { b.Command(svc_updatecolors).Byte(200).Byte(1); }, 4,
         "CL_ParseServerMessage: svc_updatecolors >= cl.maxclients"},
        {"baseline", [](svc_builder_t &b) { b.Baseline(32768, false, 1, 0, 0, 0, origin16, angles90); }, 4,
         "CL_ParseServerMessage: svc_spawnbaseline: invalid entity number 32768"},
        {"baseline2", [](svc_builder_t &b) { b.Baseline(65535, true, 1, 0, 0, 0, origin16, angles90); }, 4,
         "CL_ParseServerMessage: svc_spawnbaseline2: invalid entity number 65535"},
        {"signon again", [](svc_builder_t &b) { b.Command(svc_signonnum).Byte(2); }, 2, "Received signon 2 when at 2"},
        {"version", [](svc_builder_t &b) { b.Command(svc_version).Long(12345); }, 4,
         "CL_ParseServerMessage: Server is unrecognized protocol number (12345)"},
        {"temp entity", [](svc_builder_t &b) { b.Command(svc_temp_entity).Byte(14); }, 4,
         "CL_ParseTempEntity: bad type 14 (hex 0E)"},
        {"temp entity cut", [](svc_builder_t &b) { b.Command(svc_temp_entity); }, 4,
         "CL_ParseTempEntity: bad type -1 (hex FFFFFFFF)"},
        {"client program", [](svc_builder_t &b) { b.Command(svc_cszhentities); }, 4,
         "CSZH_ReadEntities: CSZH is not loaded"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        svc_builder_t b(PROTOCOL_VX7);
        c.build(b);
        EXPECT_EQ(PrimeAndParse(PROTOCOL_VX7, c.signon, b), c.error);
    }
}

TEST_F(CLParse, StaticEntityLimitAndModelless)
{
    svc_builder_t b(PROTOCOL_VX7);
    b.Baseline(-1, false, 0, 0, 0, 0, origin16, angles90);    // no model: given back
    // Fills the list to its limit exactly. The entity without a model sent before these must not
    // have used up a place, or the last one here would already end the game.
    for (int i = 0; i < 1024; i++)
        b.Baseline(-1, false, 1, 0, 0, 0, origin16, angles90);
    EXPECT_EQ(PrimeAndParse(PROTOCOL_VX7, 4, b), "");
    EXPECT_EQ(cl.num_static_entities, 1024);
    // Parsed without priming, so the list is still full and one more entity goes over the limit.
    svc_builder_t more(PROTOCOL_VX7);
    more.Baseline(-1, false, 1, 0, 0, 0, origin16, angles90);
    std::string error;
    Capture_Printed([&] { error = SVC_ParseInClient(more.Bytes()); });
    EXPECT_EQ(error, "Too many static entities");
}

TEST_F(CLParse, SignonStageOneAnyTimeAndFastUpdateAtThree)
{
    // Stage 1 is accepted even from stage 3 and takes the client back to 1, unlike the repeated
    // stage 2 in the game-ending cases.
    svc_builder_t one(PROTOCOL_TOLVA);
    one.Command(svc_signonnum).Byte(1);
    EXPECT_EQ(PrimeAndParse(PROTOCOL_TOLVA, 3, one), "");
    EXPECT_EQ(cls.signon, 1);
    svc_builder_t fast(PROTOCOL_TOLVA);
    // A first byte with the high bit set is an entity update and not a command number. With no
    // other bits set, just the entity number follows.
    fast.Byte(0x80).Byte(1);               // entity 1, no fields
    EXPECT_EQ(PrimeAndParse(PROTOCOL_TOLVA, 3, fast), "");
    // The first entity update at stage 3 completes the sign-on, so the stage becomes 4 without any
    // svc_signonnum.
    EXPECT_EQ(cls.signon, 4);
    EXPECT_TRUE(cl.entities[1].state_current.active);
}

// The dump lists this message's commands, oldest first, the failing one last.
TEST_F(CLParse, IllegibleMessagesDumpTheCommandLog)
{
    // Covers an obsolete command that still has a name, a number with an empty name, number 0, and
    // numbers past the table. 127 is the highest command possible, since from 128 on the byte is
    // an entity update.
    const struct {
        int command;
        const char *last;
    } cases[] = {{21, " 21:OBSOLETE svc_spawnbinary\n"}, {40, " 40:\n"}, {0, "  0:svc_bad\n"},
                 {70, " 70:<unknown>\n"}, {127, "127:<unknown>\n"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        svc_builder_t b(PROTOCOL_TOLVA);
        b.Command(svc_nop).UpdateStat(1, 2).Command(c.command);
        std::string printed;
        EXPECT_EQ(PrimeAndParse(PROTOCOL_TOLVA, 4, b, &printed), "CL_ParseServerMessage: Illegible server message");
        // The two good commands must come before the failing one in a single line, so the search
        // text joins all three.
        EXPECT_NE(printed.find(std::string("packet dump:   1:svc_nop   3:svc_updatestat ") + c.last),
                  std::string::npos) << printed;
        EXPECT_NE(printed.find("Packet dump:\n"), std::string::npos);
    }
    // The log holds 32 commands. Of the 40 sent, the oldest 9 have been overwritten, and 31 remain
    // in front of the failing one.
    svc_builder_t many(PROTOCOL_TOLVA);
    for (int i = 0; i < 40; i++)
        many.Command(svc_foundsecret);
    many.Command(21);
    std::string printed;
    PrimeAndParse(PROTOCOL_TOLVA, 4, many, &printed);
    std::string expect = "packet dump: ";
    // The search text begins with the words "packet dump:", so it matches only if the oldest entry
    // kept follows them directly.
    for (int i = 0; i < 31; i++)
        expect += " 28:svc_foundsecret ";
    EXPECT_NE(printed.find(expect + " 21:OBSOLETE svc_spawnbinary\n"), std::string::npos) << printed;
}

TEST_F(CLParse, EmptyMessageShowsOnlyShownetLines)
{
    Capture_Printed([] { ASSERT_EQ(SVC_PrimeClient(PROTOCOL_VX7, 4), ""); });
    Cvar_SetQuick(&cl_shownet, "2");
    std::string printed = Capture_Printed([] { EXPECT_EQ(SVC_ParseInClient({}), ""); });
    // The number in front is one less than the bytes read so far, so an empty message shows -1.
    // After svc_nop it is 0, and it stays 0 at the end because finding the end takes no byte.
    EXPECT_EQ(printed, "------------------\n -1:END OF MESSAGE(-1)\n");
    svc_builder_t b(PROTOCOL_VX7);
    b.Command(svc_nop);
    printed = Capture_Printed([&] { EXPECT_EQ(SVC_ParseInClient(b.Bytes()), ""); });
    EXPECT_EQ(printed, "------------------\n  0:svc_nop(1)\n  0:END OF MESSAGE(-1)\n");
    // Put back to 0, so the extra lines do not turn up in output captured later.
    Cvar_SetQuick(&cl_shownet, "0");
}

TEST_F(CLParse, ItemPickupAndWeaponChangeTimes)
{
    Capture_Printed([] { ASSERT_EQ(SVC_PrimeClient(PROTOCOL_VX7, 4), ""); });
    cl.time = 7;
    // Bit 0 counts as already owned. The message adds bits 2 and 4 (values 4 and 16), so only
    // those two get the pickup time 7, and bit 0 keeps 0.
    cl.old_items = 1;
    svc_builder_t b(PROTOCOL_VX7);
    b.UpdateStat(15, 1 | 4 | 16).UpdateStat(10, 8);
    ASSERT_EQ(SVC_ParseInClient(b.Bytes()), "");
    EXPECT_EQ(cl.item_pickup_time[0], 0);
    EXPECT_EQ(cl.item_pickup_time[2], 7);
    EXPECT_EQ(cl.item_pickup_time[4], 7);
    EXPECT_EQ(cl.old_items, 1 | 4 | 16);
    // Stat 10 changes to 8, which differs from the remembered weapon, so the change is stamped
    // with the current time and 8 is remembered.
    EXPECT_EQ(cl.weapon_change_time, 7);
    EXPECT_EQ(cl.old_active_weapon, 8);
}

// Time sync mode 1 keeps a clock inside the two server times, moves one past.
TEST_F(CLParse, ServerTimeBounds)
{
    // The server times are 4.9 and 5.0. A clock of 5.0 is inside and stays, 6.0 is brought back to
    // the newer time, and 4.0 is brought up to the older one.
    const struct {
        double time;
        double expect;
    } cases[] = {{5.0, 5.0}, {6.0, 5.0}, {4.0, 4.9}};
    Cvar_SetQuick(&cl_nettimesyncboundmode, "1");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.time);
        ASSERT_EQ(SVC_PrimeClient(PROTOCOL_VX7, 4), "");
        // Set as the newest time before the call. CL_SyncServerTime moves it to mtime[1] when 5.0
        // arrives, and it becomes the lower bound.
        cl.mtime[0] = 4.9;
        cl.time = c.time;
        CL_SyncServerTime(5.0);
        EXPECT_DOUBLE_EQ(cl.time, c.expect);
        EXPECT_EQ(cl.mtime[1], 4.9);
    }
    // At stage 3 the client is not fully signed on, so the clock takes the server's time outright,
    // whatever the bound mode says.
    ASSERT_EQ(SVC_PrimeClient(PROTOCOL_VX7, 3), "");
    cl.time = 1;
    CL_SyncServerTime(5.0);
    EXPECT_EQ(cl.time, 5.0) << "before sign-on the clock is set";
    Cvar_SetQuick(&cl_nettimesyncboundmode, "6");
}

TEST_F(CLParse, PingAndStatusReplies)
{
    ASSERT_EQ(SVC_PrimeClient(PROTOCOL_VX7, 4), "");
    // Ping lines carry a name and no slot number, so the scoreboard needs names before a line can
    // be matched to a slot.
    std::strcpy(cl.scores[0].name, "Ada");
    std::strcpy(cl.scores[2].name, "Bo");
    cls.demoplayback = 1;                  // a ping reply in a demo is applied, not shown
    // The return value says whether the line should be printed. text_mode carries the state from
    // one line to the next, so the order of these calls matters.
    EXPECT_FALSE(CL_InterceptPrint("Client ping times:\n"));
    EXPECT_FALSE(CL_InterceptPrint("   45 Ada\n"));
    EXPECT_FALSE(CL_InterceptPrint("12000 Bo\n"));
    EXPECT_EQ(cl.scores[0].ping, 45);
    // 12000 is limited to 9999.
    EXPECT_EQ(cl.scores[2].ping, 9999);
    // A line that does not fit ends the ping reply: it is shown, and the mode returns to 0.
    EXPECT_TRUE(CL_InterceptPrint("not a ping line\n"));
    EXPECT_EQ(cl.text_mode, 0);
    cls.demoplayback = 0;
    EXPECT_TRUE(CL_InterceptPrint("Client ping times:\n"));
    EXPECT_TRUE(CL_InterceptPrint("  7 Ada\n"));
    EXPECT_EQ(cl.scores[0].ping, 7);
    EXPECT_TRUE(CL_InterceptPrint("host:    test\n"));
    EXPECT_EQ(cl.text_mode, 2);
    EXPECT_TRUE(CL_InterceptPrint("players: 2 active (4 max)\n"));
    EXPECT_EQ(cl.text_mode, 3);
    EXPECT_TRUE(CL_InterceptPrint("#3 Bo  10  0:05\n"));
    EXPECT_EQ(cl.text_player_index, 2);
    EXPECT_EQ(cl.text_mode, 4);
    EXPECT_TRUE(CL_InterceptPrint("   127.0.0.1:26000\n"));
    EXPECT_EQ(cl.text_mode, 3);
    // With no names left, a ping reply cannot be matched to anyone. The header then prints a
    // notice and leaves the mode at 0.
    for (int i = 0; i < 4; i++)
        cl.scores[i].name[0] = 0;
    EXPECT_EQ(Capture_Printed([] { EXPECT_TRUE(CL_InterceptPrint("Client ping times:\n")); }),
              "ping reply but empty scoreboard?!?\n");
    EXPECT_EQ(cl.text_mode, 0);
}

// Every test message cut at each length and mutated either parses or ends
// the game with one of the parser's texts, and a good message parses after.
TEST_F(CLParse, CutAndMutatedMessages)
{
    // A fixed seed repeats the same mutations on every run, so a failure can be reproduced.
    std::mt19937 rng(47);
    for (protocolversion_t p : svc_protocol_groups) {
        SCOPED_TRACE(Protocol_NameForEnum(p));
        svc_builder_t all(p);
        // svc_version would switch the protocol in mid-message, and the rest, built for p, would
        // be read with another layout. svc_signonnum would take the client back to an earlier
        // stage.
        for (const command_case_t &c : CommandCases())
            if (std::strcmp(c.name, "svc_version") && std::strcmp(c.name, "svc_signonnum"))
                c.build(all);
        // The client data has no row in CommandCases, so it is added here to be cut and mutated
        // too.
        all.ClientData(FullClientdata(p));
        const std::vector<std::uint8_t> good = all.Bytes();
        // Each damaged message gets a new client, as the one before may have ended the game.
        // ASSERT leaves only this lambda, so the loops go on to the next message.
        const auto check = [&](const std::vector<std::uint8_t> &bytes) {
            ASSERT_EQ(SVC_PrimeClient(p, 4), "");
            const std::string error = SVC_ParseInClient(bytes);
            EXPECT_TRUE(error.empty() || SVC_IsParserError(error)) << error;
        };
        // One capture surrounds all the rounds and its text is dropped, which keeps the dumps of
        // hundreds of bad messages out of the test output.
        Capture_Printed([&] {
            for (std::size_t cut = 0; cut < good.size(); cut++)
                check(std::vector<std::uint8_t>(good.begin(), good.begin() + long(cut)));
            for (int round = 0; round < 300; round++) {
                std::vector<std::uint8_t> bad = good;
                // One to four bytes are overwritten, then up to seven are cut from the end.
                for (int k = 1 + int(rng() % 4); k > 0; k--)
                    bad[rng() % bad.size()] = std::uint8_t(rng());
                bad.resize(bad.size() - rng() % 8);
                check(bad);
            }
            // The undamaged message goes last. It shows that the bad ones left nothing behind that
            // priming does not clear, and that the joined message was valid to begin with.
            ASSERT_EQ(SVC_PrimeClient(p, 4), "");
            EXPECT_EQ(SVC_ParseInClient(good), "");
        });
    }
}

} // namespace
