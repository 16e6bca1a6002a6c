// The player's own data at the head of a frame datagram: svc_clientdata in
// every protocol's layout, read back by the test decoder; damage and forced
// angles; the engine's stats; and the stats a game registers with AddStat,
// text stats holding UTF-8 among them.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/com_game.h"
#include "core/cvar.h"
#include "fixtures/console_capture.h"
#include "fixtures/svbuiltin_caller.h"
#include "fixtures/svc_decoder.h"
#include "fixtures/svprobe_fixture.h"
#include "server/server.h"
#include "server/sv_clientdata.h"
#include "server/sv_phys.h"
#include "server/sv_vm.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_string.h"

namespace {

constexpr int SVCD_WEAPONMODEL = 300;      // above a byte: shows where the index is sent wide

// Members are initialised in the order they are declared, and that order matters: probe builds the
// server and the program first, then prog, vm, slot and player are taken from what it set up. A
// test sets fields on player, picks sv.protocol, calls Write and compares the decoded text and the
// stats array.
class SVClientdata : public testing::Test {
protected:
    // The lambda runs while the test program is being assembled, so what SVCall_Declare adds is
    // there before vm makes its first call.
    svprobe_t probe{[](progs_assembler_t &p) { SVCall_Declare(p); }};
    svc_testclient_t client;
    prvm_prog_t *const prog = probe.prog;
    svcaller_t vm{prog};
    const int saved_edition = game_edition;
    server_client_t *const slot = &svs.clients[0];
    prvm_edict_t *const player = svs.clients[0].edict;

    void SetUp() override
    {
        current_client = slot;
        game_edition = GAME_NORMAL;
        // Each model name carries its own index, so a weapon model text of "m/300.mdl" must come
        // back as index 300. The loop starts at 2 and leaves entries 0 and 1 as the probe made
        // them; an empty text gives index 0.
        for (int i = 2; i <= SVCD_WEAPONMODEL; ++i)
            std::snprintf(sv.model_precache[i], sizeof(sv.model_precache[i]), "m/%d.mdl", i);
    }
    // A destructor body runs before the members are destroyed, so the registered stats are cleared
    // while probe still holds the server and the program.
    ~SVClientdata() override
    {
        game_edition = saved_edition;
        SV_ClearCustomStats();             // its pool goes with the guard
    }

    prvm_cell_t *Field(prvm_knownfield_t field) { return PRVM_EdictField(prog, player, field); }
    void Set(prvm_knownfield_t field, float value) { Field(field)->f = value; }
    // A vector field takes three cells in a row, so the pointer to the first one reaches all of
    // them.
    void SetVector(prvm_knownfield_t field, float x, float y, float z)
    {
        prvm_cell_t *v = Field(field);
        v[0].f = x;
        v[1].f = y;
        v[2].f = z;
    }
    // A string field holds an integer handle that the program resolves, not a C pointer, so the
    // text goes through vm.String and is stored in the i member.
    void SetText(prvm_knownfield_t field, const char *text) { Field(field)->i = vm.String(text); }

    // One call into a fresh buffer; the stats are kept in stats.
    std::vector<std::uint8_t> WriteBytes()
    {
        // The call has effects beyond the buffer: it refills stats and resets pending damage and
        // forced angles. Two calls give the same bytes only when neither was pending.
        unsigned char data[1024];
        msgbuffer_t msg = {.data = data, .maxsize = int(sizeof(data))};
        SV_WriteClientdataToMessage(slot, player, &msg, stats);
        return SVC_Take(&msg);
    }
    // The decoded messages of one call, one a line, or the decoder's error.
    std::string Write()
    {
        // The bytes are decoded by the layout in sv.protocol, the same one the writer used, so a
        // test must set the protocol before it calls Write. Messages decoded ahead of an error
        // still follow the error line, which shows how far the decoder got.
        const svc_decoded_t d = SVC_Decode(WriteBytes(), sv.protocol);
        std::string text = d.ok ? "" : "error: " + d.error + "\n";
        for (const std::string &m : d.messages)
            text += m + "\n";
        return text;
    }

    // Registers a stat through the builtin, as a game's own code does, with the field given by its
    // offset in the entity.
    void AddStat(int stat, int type, const char *field)
    {
        vm.Call("VM_SV_AddStat",
                {SVCall_Float(float(stat)), SVCall_Float(float(type)), SVCall_Int(PRVM_ED_FindFieldOffset(prog, field))});
    }

    int stats[SV_MAXSTATS] = {};
};

// Values every layout shows apart: a punch angle and velocity that chars
// truncate, a punch vector the 16-bit form rounds, a zoom, a weapon model
// index past 255. The player is off the ground, so its ideal pitch stays.
TEST_F(SVClientdata, LayoutOfEveryProtocolDecodesToTheValuesWritten)
{
    // Each value sent adds its bit: 31343 is 1+2+4+8+32+64+512+2048+4096+8192+16384. The 2048
    // stands for waterlevel 2 and prints no value of its own. Velocity travels as a char in units
    // of 16, so -40 becomes -2.5, is cut to -2 and reads back as -32, while 320 is exactly 20
    // units. The text stops before the weapon model, which differs between protocols.
    const std::string classic = "svc_clientdata bits 31343 viewheight 30 idealpitch -10 punchangle_x 45 velocity_x 320 "
                                "punchangle_y -22 velocity_y -32 items 3 weaponframe 3 armor 50 weaponmodel ";
    const std::string inventory = " health 87 ammo 12 shells 10 nails 20 rockets 30 cells 40 activeweapon 8";
    // These layouts keep char velocities but send punch angles finely enough for -22.5. The weapon
    // model is a byte, so 300 arrives as 300 - 256 = 44. The extra bits are 32768 for the
    // extension and 65536 for punchvector_x, and 524288 where the zoom is sent: 31343 + 32768 +
    // 65536 = 129647, and with the zoom 653935.
    const std::string oldvx = "viewheight 30 idealpitch -10 punchangle_x 45 punchvector_x 3 velocity_x 320 "
                              "punchangle_y -22.5 velocity_y -32 items 3 weaponframe 3 armor 50 weaponmodel 44" +
                              inventory;
    // View height, items, weapon frame, armor, weapon model, zoom and the inventory are absent
    // here. Taking their bits 1, 512, 4096, 8192, 16384 and 524288 from 653935 leaves 100462. The
    // values still reach the stats array, as the checks on stats[2] and stats[21] in the loop
    // show.
    const std::string vx7 = "svc_clientdata bits 100462 idealpitch -10 punchangle_x 45 punchvector_x 2.5 velocity_x 320 "
                            "punchangle_y -22.5 velocity_y -40\n";
    const struct {
        protocolversion_t protocol;
        std::string expect;
    } cases[] = {
        {PROTOCOL_VX7, vx7},
        {PROTOCOL_VX6, vx7},
        {PROTOCOL_VX5, "svc_clientdata bits 653935 viewheight 30 idealpitch -10 punchangle_x 45 punchvector_x 2.5 "
                       "velocity_x 320 punchangle_y -22.5 velocity_y -40 items 3 weaponframe 3 armor 50 weaponmodel 300" +
                           inventory + " viewzoom 127\n"},
        {PROTOCOL_VX4, "svc_clientdata bits 653935 " + oldvx + " viewzoom 127\n"},
        {PROTOCOL_VX3, "svc_clientdata bits 653935 " + oldvx + " viewzoom 127\n"},
        {PROTOCOL_VX2, "svc_clientdata bits 653935 " + oldvx + " viewzoom 127\n"},
        {PROTOCOL_VX1, "svc_clientdata bits 129647 " + oldvx + "\n"},
        {PROTOCOL_TOLVAVX, classic + "44" + inventory + "\n"},
        {PROTOCOL_VANDRELMOVIE, classic + "44" + inventory + "\n"},
        {PROTOCOL_TOLVA, classic + "44" + inventory + "\n"},
        {PROTOCOL_VANDRELBJP, classic + "300" + inventory + "\n"},
        {PROTOCOL_VANDRELBJP2, classic + "300" + inventory + "\n"},
        {PROTOCOL_VANDRELBJP3, classic + "300" + inventory + "\n"},
    };
    // A protocol added to svc_server_protocols without a row here stops the build. Only the counts
    // are compared, so a row repeated in place of another would pass.
    static_assert(std::size(cases) == std::size(svc_server_protocols));
    Set(PRVM_FIELD_health, 87.9f);
    Set(PRVM_FIELD_currentammo, 12);
    Set(PRVM_FIELD_armorvalue, 50);
    Set(PRVM_FIELD_weaponframe, 3);
    Set(PRVM_FIELD_ammo_shells, 10);
    Set(PRVM_FIELD_ammo_nails, 20);
    Set(PRVM_FIELD_ammo_rockets, 30);
    Set(PRVM_FIELD_ammo_cells, 40);
    Set(PRVM_FIELD_weapon, 8);
    Set(PRVM_FIELD_items, 3);
    Set(PRVM_FIELD_idealpitch, -10.5f);
    Set(PRVM_FIELD_waterlevel, 2);
    // The zoom is scaled by 255 and cut to an integer: 0.5 gives 127.5, hence 127 both on the wire
    // and in stats[21].
    Set(PRVM_FIELD_viewzoom, 0.5f);
    SetVector(PRVM_FIELD_view_ofs, 0, 0, 30);
    SetVector(PRVM_FIELD_punchangle, 45, -22.5f, 0);
    SetVector(PRVM_FIELD_punchvector, 2.5f, 0, 0);
    SetVector(PRVM_FIELD_velocity, 320, -40, 0);
    SetText(PRVM_FIELD_weaponmodel, "m/300.mdl");
    for (const auto &c : cases) {
        SCOPED_TRACE(Protocol_NameForEnum(c.protocol));
        sv.protocol = c.protocol;
        EXPECT_EQ(Write(), c.expect);
        EXPECT_EQ(stats[2], SVCD_WEAPONMODEL);
        EXPECT_EQ(stats[21], 127);
        // The decoder takes every byte: any cut of the message is refused.
        const std::vector<std::uint8_t> bytes = WriteBytes();
        // The loop stops one byte short of the whole message, which must decode. Nothing is
        // pending here, so the second call writes the same single message as the first, and each
        // prefix ends inside it.
        for (std::size_t n = 1; n < bytes.size(); ++n)
            EXPECT_FALSE(SVC_Decode({bytes.begin(), bytes.begin() + std::ptrdiff_t(n)}, c.protocol).ok) << n;
    }
}

// The small cases that pick single bits.
TEST_F(SVClientdata, BitsFollowGroundZoomAndEditionRules)
{
    // The string ends just before the active weapon's number, so each case adds its own and, where
    // one is sent, the zoom after it.
    const std::string empty = " health 0 ammo 0 shells 0 nails 0 rockets 0 cells 0 activeweapon ";
    const struct {
        const char *name;
        protocolversion_t protocol;
        int edition;
        float viewheight, zoom, weapon, vx;
        bool onground;
        std::string expect;
    } cases[] = {
        {"standing, default view height", PROTOCOL_TOLVA, GAME_NORMAL, 22, 1, 0, 0, true,
         "svc_clientdata bits 17920 items 0 weaponmodel 0" + empty + "0\n"},
        {"zoom 0 counts as 255", PROTOCOL_VX4, GAME_NORMAL, 22, 0, 0, 0, false,
         "svc_clientdata bits 16896 items 0 weaponmodel 0" + empty + "0\n"},
        {"zoom 1 is 255", PROTOCOL_VX5, GAME_NORMAL, 22, 1, 0, 0, false,
         "svc_clientdata bits 16896 items 0 weaponmodel 0" + empty + "0\n"},
        {"a wide zoom", PROTOCOL_VX5, GAME_NORMAL, 22, 300, 0, 0, false,
         "svc_clientdata bits 573952 items 0 weaponmodel 0" + empty + "0 viewzoom 65535\n"},
        {"a byte zoom", PROTOCOL_VX3, GAME_NORMAL, 22, 300, 0, 0, false,
         "svc_clientdata bits 573952 items 0 weaponmodel 0" + empty + "0 viewzoom 255\n"},
        {"char velocity", PROTOCOL_VX4, GAME_NORMAL, 22, 1, 0, 320, false,
         "svc_clientdata bits 16928 velocity_x 320 items 0 weaponmodel 0" + empty + "0\n"},
        {"float velocity", PROTOCOL_VX7, GAME_NORMAL, 22, 1, 0, 320, false, "svc_clientdata bits 32 velocity_x 320\n"},
        {"no bits in VX7", PROTOCOL_VX7, GAME_NORMAL, 30, 0.5f, 16, 0, false, "svc_clientdata bits 0\n"},
        {"weapon as is", PROTOCOL_TOLVA, GAME_NORMAL, 22, 1, 16, 0, false,
         "svc_clientdata bits 16896 items 0 weaponmodel 0" + empty + "16\n"},
        {"weapon as bit number", PROTOCOL_TOLVA, GAME_MISSIONPACK1, 22, 1, 16, 0, false,
         "svc_clientdata bits 16896 items 0 weaponmodel 0" + empty + "4\n"},
        {"no weapon bit", PROTOCOL_TOLVA, GAME_PREDECESSOR, 22, 1, 0, 0, false,
         "svc_clientdata bits 16896 items 0 weaponmodel 0" + empty + "32\n"},
        {"highest weapon bit", PROTOCOL_VX5, 32, 22, 1, -2147483648.0f, 0, false,
         "svc_clientdata bits 16896 items 0 weaponmodel 0" + empty + "31\n"},
    };
    // Each round sets every field that the table varies, so no case depends on the one before it.
    // A view height of 22 and a scaled zoom of 255 are defaults and set no bit. A zoom of 300
    // scales to 76500 and is capped at what the field holds, 255 or 65535. As a bit number, weapon
    // 16 is 1 << 4 and gives 4, weapon 0 has no bit and gives 32, and -2147483648 has only bit 31.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sv.protocol = c.protocol;
        game_edition = c.edition;
        Set(PRVM_FIELD_viewzoom, c.zoom);
        Set(PRVM_FIELD_weapon, c.weapon);
        Set(PRVM_FIELD_flags, c.onground ? FL_ONGROUND : 0);
        SetVector(PRVM_FIELD_view_ofs, 0, 0, c.viewheight);
        SetVector(PRVM_FIELD_velocity, c.vx, 0, 0);
        EXPECT_EQ(Write(), c.expect);
    }
}

// Damage and forced angles come first, each once; what they read is reset.
TEST_F(SVClientdata, DamageAndForcedAnglesPrecedeTheClientdataOnce)
{
    sv.protocol = PROTOCOL_VX7;
    prvm_edict_t *inflictor = probe.Spawn(0, 100);       // box +-8 at 100, 64, 40
    // The damage origin is the middle of the inflictor's box. With mins z at -24 and maxs z at 8
    // the middle lies at 40 + (-24 + 8) / 2 = 32, so a writer that sent the bare origin would show
    // 40.
    PRVM_EdictField(prog, inflictor, PRVM_FIELD_mins)[2].f = -24;
    Set(PRVM_FIELD_dmg_take, 10.7f);
    Set(PRVM_FIELD_dmg_save, 5);
    Field(PRVM_FIELD_dmg_inflictor)->i = probe.Number(inflictor);
    Set(PRVM_FIELD_fixangle, 1);
    SetVector(PRVM_FIELD_angles, 0, 90, 0);
    EXPECT_EQ(Write(), "svc_damage armor 5 blood 10 origin 100 64 32\n"
                       "svc_setangle pitch 0 yaw 90 roll 0\n"
                       "svc_clientdata bits 0\n");
    EXPECT_EQ(Field(PRVM_FIELD_dmg_take)->f, 0);
    EXPECT_EQ(Field(PRVM_FIELD_dmg_save)->f, 0);
    EXPECT_EQ(Field(PRVM_FIELD_fixangle)->f, 0);
    EXPECT_EQ(slot->fixangle_pending, 0);
    // With the fields reset, a second frame repeats neither the damage nor the angles.
    EXPECT_EQ(Write(), "svc_clientdata bits 0\n");

    // Angles forced elsewhere wait in the slot and go out as they were stored.
    slot->fixangle_pending = 1;
    slot->fixangle_angles[0] = -45;
    slot->fixangle_angles[1] = 180;
    slot->fixangle_angles[2] = 0;
    sv.protocol = PROTOCOL_TOLVA;
    // This protocol sends a view height other than 22, so setting 22 keeps that bit out of the
    // expected 16896.
    SetVector(PRVM_FIELD_view_ofs, 0, 0, 22);
    // Saved damage alone is enough for the message, with blood 0. The inflictor field was not
    // cleared by the first write, so the origin is the same 100 64 32. The stored pitch of -45
    // reads back as 315, the same angle a full turn on.
    Set(PRVM_FIELD_dmg_save, 1);
    EXPECT_EQ(Write(), "svc_damage armor 1 blood 0 origin 100 64 32\n"
                       "svc_setangle pitch 315 yaw 180 roll 0\n"
                       "svc_clientdata bits 16896 items 0 weaponmodel 0 health 0 ammo 0 shells 0 nails 0 rockets 0 "
                       "cells 0 activeweapon 0\n");
}

// The weapon model is looked up when its text changes, not every frame.
TEST_F(SVClientdata, WeaponModelIndexFollowsTheTextWhenItChanges)
{
    sv.protocol = PROTOCOL_VX7;
    SetText(PRVM_FIELD_weaponmodel, "m/7.mdl");
    Write();
    EXPECT_EQ(stats[2], 7);
    EXPECT_STREQ(slot->weaponmodel_name, "m/7.mdl");
    // The name moves from entry 7 to entry 9 while the player's text stays the same. A fresh
    // lookup would now give 9, so the 7 expected below proves that the index was kept.
    std::snprintf(sv.model_precache[7], sizeof(sv.model_precache[7]), "m/moved.mdl");
    std::snprintf(sv.model_precache[9], sizeof(sv.model_precache[9]), "m/7.mdl");
    Write();
    EXPECT_EQ(stats[2], 7);
    SetText(PRVM_FIELD_weaponmodel, "m/8.mdl");
    Write();
    EXPECT_EQ(stats[2], 8);
    // An empty text is a change too: it must bring the index to 0 and not leave the 8 of the last
    // model.
    SetText(PRVM_FIELD_weaponmodel, "");
    Write();
    EXPECT_EQ(stats[2], 0);
}

// Float stats travel as their raw bits in an int. 0.5 is stored as 0x3f000000, so a plain
// conversion to float would give 1056964608 instead of 0.5.
float SVCD_FloatOfStat(int stat)
{
    return std::bit_cast<float>(stat);
}

// Every engine stat from its source; the rest are cleared, whatever the
// array held before.
TEST_F(SVClientdata, EngineStatsComeFromFieldsGlobalsAndVariables)
{
    sv.protocol = PROTOCOL_VX7;
    const struct {
        int stat;
        const char *variable;
    } movevars[] = {
        {220, "sv_airaccel_kj_stretchfactor"}, {221, "sv_aircontrol_penalty"}, {222, "sv_airspeedlimit_nonkj"},
        {223, "sv_airstrafeaccel_kj"}, {224, "sv_aircontrol_power"}, {226, "sv_warsowbunny_airforwardaccel"},
        {227, "sv_warsowbunny_accel"}, {228, "sv_warsowbunny_topspeed"}, {229, "sv_warsowbunny_turnaccel"},
        {230, "sv_warsowbunny_backtosideratio"}, {231, "sv_airstopaccelerate"}, {232, "sv_airstrafeaccelerate"},
        {233, "sv_maxairstrafespeed"}, {234, "sv_aircontrol"}, {235, "fraglimit"}, {236, "timelimit"},
        {238, "sv_friction"}, {240, "sys_ticrate"}, {241, "slowmo"}, {242, "sv_gravity"}, {243, "sv_stopspeed"},
        {244, "sv_maxspeed"}, {246, "sv_accelerate"}, {250, "sv_jumpvelocity"}, {251, "edgefriction"},
        {252, "sv_maxairspeed"}, {253, "sv_stepheight"}, {254, "sv_airaccel_kj"},
        {255, "sv_airaccel_sideways_friction"}, {239, "sv_waterfriction"}, {247, "sv_airaccelerate"},
        {248, "sv_wateraccelerate"},
    };
    // Every variable gets a value made from its own stat number, so two swapped sources cannot
    // pass. The quarter is exact in a float and would be lost if the stat were stored as a whole
    // number.
    for (const auto &m : movevars)
        Cvar_SetValue(m.variable, float(m.stat) + 0.25f);
    Cvar_SetValue("sv_gameplayfix_nogravityonground", 1);
    Cvar_SetValue("sv_gameplayfix_z2airaccelerate", 0);
    Cvar_SetValue("sv_gameplayfix_gravityunaffectedbyticrate", 1);
    // Whole-number stats are cut toward zero, not rounded down: -5.5 must give -5, and the view
    // height of -12.5 below must give -12.
    Set(PRVM_FIELD_health, -5.5f);
    Set(PRVM_FIELD_items, 3);
    Set(PRVM_FIELD_items2, 1);
    Set(PRVM_FIELD_gravity, 0.5f);
    Set(PRVM_FIELD_viewzoom, 0.2f);
    SetVector(PRVM_FIELD_view_ofs, 0, 0, -12.5f);
    PRVM_GlobalField(prog, PRVM_GLOBAL_serverflags)->f = 2;
    PRVM_GlobalField(prog, PRVM_GLOBAL_total_secrets)->f = 4;
    PRVM_GlobalField(prog, PRVM_GLOBAL_total_monsters)->f = 17.8f;
    // The array starts at zero, which would hide a stat that is never written. Filled with -1, the
    // zeros expected at the end prove that the call clears them.
    std::fill(std::begin(stats), std::end(stats), -1);
    Write();

    EXPECT_EQ(stats[0], -5);
    EXPECT_EQ(stats[11], 4);
    EXPECT_EQ(stats[12], 17);
    // Three sources share this stat. Items 3 gives bits 0 and 1, items2 is shifted up by 23 so its
    // 1 is bit 23, and serverflags is shifted up by 28 so its 2 is bit 29.
    EXPECT_EQ(std::uint32_t(stats[15]), (1u << 0) | (1u << 1) | (1u << 23) | (1u << 29));
    EXPECT_EQ(stats[16], -12);
    EXPECT_EQ(stats[21], 51);
    for (const auto &m : movevars) {
        SCOPED_TRACE(m.variable);
        EXPECT_EQ(SVCD_FloatOfStat(stats[m.stat]), float(m.stat) + 0.25f);
    }
    // Stat 245 has no row in the table: it repeats the sv_maxspeed value of 244.
    EXPECT_EQ(stats[245], stats[244]);
    EXPECT_EQ(std::uint32_t(stats[225]), 0x80000006u);
    EXPECT_EQ(SVCD_FloatOfStat(stats[249]), 0.5f);
    for (int stat : {1, 13, 14, 17, 18, 19, 20, 22, 31, 32, 100, 219, 237})
        EXPECT_EQ(stats[stat], 0) << "stat " << stat;

    // Negative water and air variables stand for the ground ones; no gravity is 1.
    for (const char *name : {"sv_waterfriction", "sv_airaccelerate", "sv_wateraccelerate"})
        Cvar_SetValue(name, -1);
    Set(PRVM_FIELD_gravity, 0);
    Write();
    EXPECT_EQ(SVCD_FloatOfStat(stats[239]), 238.25f);
    EXPECT_EQ(SVCD_FloatOfStat(stats[247]), 246.25f);
    EXPECT_EQ(SVCD_FloatOfStat(stats[248]), 246.25f);
    EXPECT_EQ(SVCD_FloatOfStat(stats[249]), 1.0f);
}

// The 16 bytes of text stats as the client reads them back: bytes c0..c3
// of each stat, low byte first, up to the first zero.
std::string SVCD_TextOfStats(const int *stats)
{
    std::string text;
    for (int i = 0; i < 16; ++i) {
        const auto c = char(std::uint32_t(stats[i / 4]) >> (8 * (i % 4)) & 0xff);
        if (!c)
            break;
        text += c;
    }
    return text;
}

TEST_F(SVClientdata, CustomStatsFillFromRegisteredFields)
{
    sv.protocol = PROTOCOL_VX7;
    // Without registrations nothing is touched.
    std::fill(std::begin(stats), std::end(stats), -7);
    // The stats are passed straight to the collector, without Write, because Write clears the
    // array and would wipe the -7 that shows nothing was touched.
    SV_CollectCustomStats(player, stats);
    EXPECT_EQ(stats[40], -7);

    // Type 1 is text and fills four stats from the given one on, type 2 cuts the float to a whole
    // number, and type 8 keeps the float's bits. The same frags of -3.75 therefore gives -3 in
    // stat 50 and its raw bits in stat 51.
    AddStat(40, 1, "netname");
    AddStat(50, 2, "frags");
    AddStat(51, 8, "frags");
    AddStat(60, 1, "model");
    AddStat(62, 2, "health");              // overwrites the third stat of the text at 60
    AddStat(70, 3, "angles");              // a vector is no stat type: nothing
    SetText(PRVM_FIELD_netname, "abcdefghijklmnopqr");
    Set(PRVM_FIELD_frags, -3.75f);
    SetText(PRVM_FIELD_model, "zzzzzzzzzzzz");
    Set(PRVM_FIELD_health, 99);
    Write();
    // Write has to come first: it clears the -7 left in the array, and only then can stat 70 be
    // expected to stay 0. Stats are filled in the order they were registered, so health lands on
    // top of the text's third stat.
    SV_CollectCustomStats(player, stats);
    EXPECT_EQ(stats[40], 'a' | 'b' << 8 | 'c' << 16 | 'd' << 24);
    EXPECT_EQ(stats[41], 'e' | 'f' << 8 | 'g' << 16 | 'h' << 24);
    EXPECT_EQ(stats[42], 'i' | 'j' << 8 | 'k' << 16 | 'l' << 24);
    // The text of 18 letters is cut to 15, so the last stat holds only "mno" and its top byte
    // stays zero as the terminator.
    EXPECT_EQ(stats[43], 'm' | 'n' << 8 | 'o' << 16);
    EXPECT_EQ(stats[50], -3);
    EXPECT_EQ(stats[51], std::bit_cast<std::int32_t>(-3.75f));
    EXPECT_EQ(stats[60], 'z' * 0x01010101);
    EXPECT_EQ(stats[62], 99);
    // Twelve letters fill stats 60 to 62 exactly, so the fourth stat of the text is written as
    // zero.
    EXPECT_EQ(stats[63], 0);
    EXPECT_EQ(stats[70], 0);
}

// Bytes of 128 and up keep their own value and leave their neighbours alone.
TEST_F(SVClientdata, TextStatsPackUtf8BytesUnsigned)
{
    // The text takes stats 252 to 255, which Write fills from engine variables. This test calls
    // only the collector, so the two do not meet.
    AddStat(252, 1, "netname");
    // A byte widened as a signed char would set all the bits above it. The 0x80 after "ab" would
    // then turn the top byte to ff, and the fifth ff would make the second stat 0xffffffff instead
    // of 0x000000ff.
    const struct {
        const char *text;
        std::uint32_t first, second;
    } cases[] = {
        {"\xc3\xa9\xe2\x82\xac\xc3\xbc", 0x82e2a9c3u, 0x00bcc3acu},        // é € ü
        {"\xff\xff\xff\xff\xff", 0xffffffffu, 0x000000ffu},
        {"ab\x80", 0x00806261u, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        SetText(PRVM_FIELD_netname, c.text);
        SV_CollectCustomStats(player, stats);
        EXPECT_EQ(std::uint32_t(stats[252]), c.first);
        // The array is not cleared between cases. The last text is only three bytes long, so its
        // expected 0 also shows that the 0xff of the case before is overwritten.
        EXPECT_EQ(std::uint32_t(stats[253]), c.second);
        EXPECT_EQ(SVCD_TextOfStats(stats + 252), c.text);
    }
    // A long UTF-8 text is cut at 15 bytes, whatever the characters.
    SetText(PRVM_FIELD_netname, "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac");
    SV_CollectCustomStats(player, stats);
    EXPECT_EQ(SVCD_TextOfStats(stats + 252), "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac");
    // Six characters of three bytes make 18, and 15 bytes hold five of them whole. The last stat
    // carries the fifth, e2 82 ac with the low byte first, below a zero top byte.
    EXPECT_EQ(std::uint32_t(stats[255]), 0x00ac82e2u);
}

} // namespace
