// The players' commands on a running level, in process: cheats and their
// refusal, give in each edition, suicide, chat to all, to a team and to one
// player, and the console's model viewer on a viewthing.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/com_game.h"
#include "core/common_text.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/host_cmd.h"
#include "core/host_cmd_chat.h"
#include "fixtures/client_slots.h"
#include "fixtures/loopback_udp.h"
#include "fixtures/server_fixture.h"
#include "models/model_shared.h"
#include "net/netconn.h"
#include "server/server.h"
#include "server/sv_phys.h"
#include "vm/prvm_string.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"

namespace {

// Runs player commands on a live level and checks what they leave in two places: the fields of the
// player's entity and the text sent to each slot. The fixture starts the map "room", connects
// three loopback peers and makes slot 0 the current client, so a line given to FromClient counts
// as that player's. Heard takes the text waiting for a slot, so tests read the slots after a
// command and before the next one. Operator commands go through server.Command instead. Engine
// globals such as the edition are put back by the destructor, console variables by the tests
// themselves.
prvm_prog_t *Prog()
{
    return &prvm_prog_list[PRVM_SERVERPROG];
}

class HostChat : public testing::Test {
protected:
    // Declared first, so the server is constructed before the saved values below are read and
    // destroyed after the destructor body has put them back.
    serverfixture_t server;
    loopback_udp_t peers[3] = {loopback_udp_t{true}, loopback_udp_t{true}, loopback_udp_t{true}};
    server_client_t *const saved_client = current_client;
    const int saved_edition = game_edition;
    const int saved_cheats = host_allowcheats;
    const int saved_noclip = noclip_movement;

    // Runs even when SetUp stops at its assertion, so an edition or cheat setting cannot leak into
    // the next test.
    ~HostChat() override
    {
        current_client = saved_client;
        game_edition = saved_edition;
        host_allowcheats = saved_cheats;
        noclip_movement = saved_noclip;
    }

    void SetUp() override
    {
        // Must come before the map command: the slot count is fixed while a level runs, and the
        // three peers need three slots.
        server.Command("maxplayers 3");
        const std::string out = server.Command("map room");
        ASSERT_TRUE(sv.active) << out;
        for (int i = 0; i < 3; i++)
            ClientSlots_Connect(i, peers[i]);
        current_client = svs.clients;
        // Discards the text that connecting produced, so that Heard's limit of one text counts
        // only what the test itself causes.
        for (int i = 0; i < 3; i++)
            ClientSlots_Printed(i);
    }

    // Runs text as current_client's command; what the console printed.
    std::string FromClient(const std::string &text)
    {
        testing::internal::CaptureStdout();
        // The client source makes the line run as a player's command, on behalf of current_client,
        // and not as the operator's.
        Cmd_ExecuteString(text.c_str(), CMD_SRC_CLIENT, false);
        return testing::internal::GetCapturedStdout();
    }

    // Returns a reference into the live entity, so tests use it both to prepare a field and to
    // read the result. The slot must be connected, since its edict pointer is followed, and the
    // field must hold a float.
    float &Field(int slot, prvm_knownfield_t field)
    {
        return PRVM_EdictField(Prog(), svs.clients[slot].edict, field)->f;
    }

    // The one text slot n was sent, or "" when none.
    std::string Heard(int n)
    {
        const std::vector<std::string> texts = ClientSlots_Printed(n);
        // A second text fails the test here, but the first is still returned, so the caller's
        // comparison is reported too.
        EXPECT_LE(texts.size(), 1u);
        return texts.empty() ? "" : texts[0];
    }
};

TEST_F(HostChat, CheatsFlipTheirBitsOnlyWhenAllowedAtLevelStart)
{
    host_allowcheats = 0;
    Cvar_SetValueQuick(&sv_cheats, 1);     // after the level started: still refused
    // The fraction is a probe: flipping a bit goes through an integer and would drop it, so
    // finding 8.75 again below proves that a refused cheat never wrote the field.
    Field(0, PRVM_FIELD_flags) = 8.75f;
    for (const char *cheat : {"god", "notarget", "fly", "noclip"}) {
        FromClient(cheat);
        EXPECT_EQ(Heard(0), "No cheats allowed, use sv_cheats 1 and restart level to enable.\n") << cheat;
    }
    EXPECT_EQ(Field(0, PRVM_FIELD_flags), 8.75f);
    // With the variable back at 0 and host_allowcheats at 1, the steps below show the opposite
    // case: the setting held for the level decides, not the variable's present value.
    Cvar_SetQuick(&sv_cheats, "0");

    host_allowcheats = 1;
    // Each step starts from what the previous one left. The flags go from 8.75 to 8 + 64 = 72,
    // then 72 + 128 = 200, 200 - 64 = 136 and 136 - 128 = 8, so each cheat flips its own bit and
    // keeps the others. A movement cheat given a second time returns to walking.
    const struct { const char *command; prvm_knownfield_t field; float after; const char *reply; } steps[] = {
        {"god", PRVM_FIELD_flags, 72, "godmode ON\n"},                 // the fraction is lost
        {"notarget", PRVM_FIELD_flags, 200, "notarget ON\n"},
        {"god", PRVM_FIELD_flags, 136, "godmode OFF\n"},
        {"notarget", PRVM_FIELD_flags, 8, "notarget OFF\n"},
        {"fly", PRVM_FIELD_movetype, MOVETYPE_FLY, "flymode ON\n"},
        {"noclip", PRVM_FIELD_movetype, MOVETYPE_NOCLIP, "noclip ON\n"},
        {"noclip", PRVM_FIELD_movetype, MOVETYPE_WALK, "noclip OFF\n"},
        {"fly", PRVM_FIELD_movetype, MOVETYPE_FLY, "flymode ON\n"},
        {"fly", PRVM_FIELD_movetype, MOVETYPE_WALK, "flymode OFF\n"},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.command);
        FromClient(s.command);
        EXPECT_EQ(Field(0, s.field), s.after);
        EXPECT_EQ(Heard(0), s.reply);
        // Flying must not be tested here: the global flag follows noclip alone.
        if (!std::strcmp(s.command, "noclip")) {
            EXPECT_EQ(noclip_movement, s.after == MOVETYPE_NOCLIP);
        }
    }
    EXPECT_EQ(Field(1, PRVM_FIELD_flags), 0);   // only the sender changes
}

// Weapon digits set one bit in items: in the base game 6 gives 1 << 4 = 16 and 9 gives 1 << 7 =
// 128. In the mission pack cases 0 gives that 128, 9 gives 1 << 23 and "6a" gives 1 << 16. Letters
// set an amount, and the amount replaces the old one, as health going from 100 to 55 shows.
TEST_F(HostChat, GiveFollowsTheEdition)
{
    host_allowcheats = 1;
    const struct {
        int edition;
        const char *command;
        prvm_knownfield_t field;
        // Matters for the second mission pack, where two kinds of ammunition share one counter for
        // the weapon in hand. With 64 in hand "give n 32" reaches ammo_nails, with 128 "give n 33"
        // leaves it at 0 and "give l 34" fills it instead.
        float weapon;                      // in hand before
        float expected;
    } cases[] = {
        {GAME_NORMAL, "give 6", PRVM_FIELD_items, 0, 16},
        {GAME_NORMAL, "give 9", PRVM_FIELD_items, 0, 128},
        {GAME_NORMAL, "give 1", PRVM_FIELD_items, 0, 0},
        {GAME_NORMAL, "give 0", PRVM_FIELD_items, 0, 0},
        {GAME_MISSIONPACK1, "give 6a", PRVM_FIELD_items, 0, 65536},
        {GAME_MISSIONPACK1, "give 6", PRVM_FIELD_items, 0, 16},
        {GAME_LIKEMISSIONPACK1, "give 9", PRVM_FIELD_items, 0, 8388608},
        {GAME_MISSIONPACK1, "give 0", PRVM_FIELD_items, 0, 128},
        {GAME_MISSIONPACK1, "give 1", PRVM_FIELD_items, 0, 0},
        {GAME_NORMAL, "give h 55", PRVM_FIELD_health, 0, 55},
        {GAME_NORMAL, "give s 20", PRVM_FIELD_ammo_shells, 0, 20},
        {GAME_MISSIONPACK2, "give s 21", PRVM_FIELD_ammo_shells1, 0, 21},
        {GAME_NORMAL, "give n 30", PRVM_FIELD_ammo_nails, 0, 30},
        {GAME_NORMAL, "give l 30", PRVM_FIELD_ammo_nails, 0, 0},       // lava nails: nothing in the base game
        {GAME_NORMAL, "give l 30", PRVM_FIELD_ammo_lava_nails, 0, 0},
        {GAME_MISSIONPACK2, "give n 31", PRVM_FIELD_ammo_nails1, 128, 31},
        {GAME_MISSIONPACK2, "give n 32", PRVM_FIELD_ammo_nails, 64, 32},
        {GAME_MISSIONPACK2, "give n 33", PRVM_FIELD_ammo_nails, 128, 0},
        {GAME_MISSIONPACK2, "give l 34", PRVM_FIELD_ammo_nails, 128, 34},
        {GAME_MISSIONPACK2, "give l 35", PRVM_FIELD_ammo_lava_nails, 64, 35},
        {GAME_MISSIONPACK2, "give m 36", PRVM_FIELD_ammo_rockets, 64, 0},
        {GAME_MISSIONPACK2, "give m 37", PRVM_FIELD_ammo_multi_rockets, 64, 37},
        {GAME_NORMAL, "give r 38", PRVM_FIELD_ammo_rockets, 0, 38},
        {GAME_MISSIONPACK2, "give p 39", PRVM_FIELD_ammo_cells, 128, 39},
        {GAME_NORMAL, "give c 40", PRVM_FIELD_ammo_cells, 0, 40},
        {GAME_NORMAL, "give z 41", PRVM_FIELD_health, 0, 100},         // unknown: nothing
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.command << " in edition " << c.edition);
        game_edition = c.edition;
        // Without this a case expecting 0 would see an earlier gift. The ammunition fields left
        // out are each expected in one case only, with an amount that no other case gives, so a
        // leftover cannot pass for a result.
        for (prvm_knownfield_t f : {PRVM_FIELD_items, PRVM_FIELD_ammo_nails, PRVM_FIELD_ammo_rockets,
                                    PRVM_FIELD_ammo_cells, PRVM_FIELD_ammo_lava_nails})
            Field(0, f) = 0;
        // Full health is what the unknown letter must leave untouched, and it keeps the player
        // alive for the case.
        Field(0, PRVM_FIELD_health) = 100;
        Field(0, PRVM_FIELD_weapon) = c.weapon;
        FromClient(c.command);
        EXPECT_EQ(Field(0, c.field), c.expected);
    }
}

TEST_F(HostChat, KillRunsClientKillUnlessAlreadyDead)
{
    std::string out = FromClient("kill");
    EXPECT_NE(out.find("ClientKill\n"), std::string::npos) << out;
    // Slot 0 owns entity 1, as entity 0 is the world, so self shows that the program ran for the
    // sender.
    EXPECT_EQ(PRVM_GlobalField(Prog(), PRVM_GLOBAL_self)->i, 1);
    // Zero already counts as dead. The second kill must then answer the player without entering
    // the program.
    Field(0, PRVM_FIELD_health) = 0;
    out = FromClient("kill");
    EXPECT_EQ(out.find("ClientKill\n"), std::string::npos) << out;
    EXPECT_EQ(Heard(0), "Can't suicide -- already dead!\n");
}

TEST_F(HostChat, SayReachesEveryoneOrTheTeam)
{
    // Slots 0 and 1 share a team and slot 2 is the outsider, whose silence shows whether a message
    // stayed within the team.
    Field(0, PRVM_FIELD_team) = 1;
    Field(1, PRVM_FIELD_team) = 1;
    Field(2, PRVM_FIELD_team) = 2;
    // Quotes around the whole message are removed, but just one at each end, so a quote inside the
    // text survives. A message kept to the team shows the name in parentheses.
    const struct { int teamplay; const char *command; const char *text; bool other_team_hears; } cases[] = {
        {0, "say hello there", "\001player0: hello there\n", true},
        {0, "say \"word\"", "\001player0: word\n", true},
        {0, "say \"two \"\"", "\001player0: two \"\n", true},   // one quote trimmed
        {0, "say_team ready", "\001player0: ready\n", true},       // no team play: everybody
        {1, "say_team ready", "\001(player0): ready\n", false},
        {1, "say all", "\001player0: all\n", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        // The case's own number sets the console variable of the same name.
        Cvar_SetValueQuick(&teamplay, float(c.teamplay));
        FromClient(c.command);
        EXPECT_EQ(Heard(0), c.text);
        EXPECT_EQ(Heard(1), c.text);
        EXPECT_EQ(Heard(2), c.other_team_hears ? c.text : "");
    }
    // Without any text nothing is sent, not even an empty line with the name.
    FromClient("say");
    EXPECT_EQ(Heard(1), "");
    // The destructor does not save this variable, so the test returns it to its default.
    Cvar_SetQuick(&teamplay, teamplay.defstring);
}

TEST_F(HostChat, TheDedicatedConsoleSpeaksAsTheOperator)
{
    Cvar_SetQuick(&sv_adminnick, "admin");
    // The operator has no team, so say_team from the console reaches all three slots. The
    // console's own copy lacks the leading \001 that the players' copies carry.
    const std::string out = server.Command("say_team from the top");
    EXPECT_NE(out.find("<admin> from the top\n"), std::string::npos) << out;
    for (int slot = 0; slot < 3; slot++)
        EXPECT_EQ(Heard(slot), "\001<admin> from the top\n") << slot;
    // Player numbers start at 1, so #2 is slot 1.
    server.Command("tell #2 psst");
    EXPECT_EQ(Heard(1), "\001<admin tells you> psst\n");
    const std::string refused = server.Command("tell #9 psst");
    EXPECT_NE(refused.find("Host_Tell: invalid player name/ID\n"), std::string::npos) << refused;
    Cvar_SetQuick(&sv_adminnick, "");
}

// A number may stand apart from its '#', and names match without regard to case. A target of -1
// equals no slot, so those rows demand silence from both other players. A missing end quote is
// reported to the sender, yet the message is still delivered.
TEST_F(HostChat, TellFindsItsTargetByNumberOrName)
{
    // A name with a space can be given only in quotes, which makes the parser take the target and
    // the message apart correctly.
    Str_SNPrintf(svs.clients[2].name, sizeof(svs.clients[2].name), "Big Bob");
    const struct { const char *command; int target; const char *text; const char *sender_told; } cases[] = {
        {"tell #2 hi", 1, "\001player0 tells you: hi\n", ""},
        {"tell #  3 hi", 2, "\001player0 tells you: hi\n", ""},
        {"tell \"big bob\" hey you", 2, "\001player0 tells you: hey you\n", ""},
        {"tell PLAYER1 \"quoted\"", 1, "\001player0 tells you: quoted\n", ""},
        {"tell player1 \"open", 1, "\001player0 tells you: open\n", "Host_Tell: missing end quote\n"},
        {"tell #0 hi", -1, "", "Host_Tell: invalid player name/ID\n"},
        {"tell nobody hi", -1, "", "Host_Tell: invalid player name/ID\n"},
        {"tell player1", -1, "", ""},                   // nothing to say
        {"tell player1 \"\"", -1, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        FromClient(c.command);
        // The command must hand current_client back to the sender, or the next line would run as
        // another player's.
        EXPECT_EQ(current_client, svs.clients);
        EXPECT_EQ(Heard(0), c.sender_told);
        for (int slot = 1; slot < 3; slot++)
            EXPECT_EQ(Heard(slot), slot == c.target ? c.text : "") << slot;
    }
    FromClient("tell " + std::string(128, 'n') + " hi");
    EXPECT_EQ(Heard(0), "Host_Tell: too long player name/ID\n");
}

// Seeded random arguments, quotes, '#' and line ends among them, to every
// client command here; the level and every slot stay as they were.
TEST_F(HostChat, ClientCommandsSurviveRandomArguments)
{
    // Lets the cheats and give get past the refusal, so the random arguments reach their real
    // work.
    host_allowcheats = 1;
    // The seed is fixed, so a failing round comes back on each run.
    std::mt19937 random(99);
    const std::string alphabet = "ab #\"\\\n\r0123456789;$%xyzPLAYER1";
    for (const char *command : {"say", "say_team", "tell", "god", "notarget", "fly", "noclip", "give", "kill"}) {
        SCOPED_TRACE(command);
        for (int round = 0; round < 150; round++) {
            std::string line = command;
            const std::size_t length = random() % 300;
            // The first added character is a space, which keeps the command name whole. A length
            // of 0 runs the bare command, and the longest line adds 299 characters.
            for (std::size_t i = 0; i < length; i++)
                line += i == 0 ? ' ' : alphabet[random() % alphabet.size()];
            // An earlier kill or give may have left the player dead, and kill would then stop at
            // its refusal.
            Field(0, PRVM_FIELD_health) = 100;
            FromClient(line);
            ASSERT_TRUE(sv.active);
            ASSERT_EQ(current_client, svs.clients);
            for (int slot = 0; slot < 3; slot++) {
                ASSERT_TRUE(svs.clients[slot].active);
                // Read only to empty the slot, so that text does not pile up over the rounds.
                ClientSlots_Printed(slot);
            }
        }
    }
}

TEST_F(HostChat, TheModelViewerStaysInsideTheModelAndThePrecache)
{
    std::string out = server.Command("viewframe 1");
    EXPECT_NE(out.find("No viewthing on map\n"), std::string::npos) << out;

    prvm_prog_t *prog = Prog();
    // The map has no such entity, so one is made by hand; its class name is what the commands look
    // for.
    prvm_edict_t *viewthing = PRVM_ED_Alloc(prog);
    PRVM_EdictField(prog, viewthing, PRVM_FIELD_classname)->i = PRVM_SetEngineString(prog, "viewthing");
    // Both references point into the entity: the steps write the model index through one and read
    // the frame that the command stored through the other.
    float &frame = PRVM_EdictField(prog, viewthing, PRVM_FIELD_frame)->f;
    float &modelindex = PRVM_EdictField(prog, viewthing, PRVM_FIELD_modelindex)->f;
    model_t model;
    animscene_t scenes[3] = {{"stand"}, {"walk"}, {"run"}};
    model.numframes = 3;
    model.animscenes = scenes;
    model_t *const saved_entry = cl.model_precache[5];
    // The table now points at a local variable. Checks from here to the restoring line must not
    // return early, or the entry would outlive the model.
    cl.model_precache[5] = &model;

    // The frame carries over from row to row. With three frames, 7 is cut to 2, viewnext stays at
    // 2, and viewprev goes 1, 0 and stays at 0. The rows with an unusable index expect the frame
    // to remain 0 and nothing to be printed.
    const struct { float modelindex; const char *command; float frame; const char *printed; } steps[] = {
        {5, "viewframe 7", 2, ""},
        {5, "viewnext", 2, "frame 2: run\n"},       // the last frame stays
        {5, "viewprev", 1, "frame 1: walk\n"},
        {5, "viewprev", 0, "frame 0: stand\n"},
        {5, "viewprev", 0, "frame 0: stand\n"},
        {6, "viewnext", 0, ""},                      // an empty entry
        {0, "viewframe 1", 0, ""},                   // outside the table
        {8192, "viewnext", 0, ""},
        {-4, "viewprev", 0, ""},
        {8192, "viewmodel progs/none.mdl", 0, ""},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(testing::Message() << s.command << " at " << s.modelindex);
        modelindex = s.modelindex;
        out = server.Command(s.command);
        EXPECT_EQ(frame, s.frame);
        EXPECT_EQ(out, s.printed);
    }
    // With a usable index the load is attempted, and its failure must leave the old entry in
    // place.
    modelindex = 5;
    out = server.Command("viewmodel progs/none.mdl");
    EXPECT_NE(out.find("viewmodel: can't load progs/none.mdl\n"), std::string::npos) << out;
    EXPECT_EQ(cl.model_precache[5], &model);
    cl.model_precache[5] = saved_entry;
    PRVM_ED_Free(prog, viewthing);
}

} // namespace
