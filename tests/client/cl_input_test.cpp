// Input from key to move: key events through the bindings into the command
// buffer, the buttons they press, and the movement and view angles of each
// input frame on a clock the test sets; the impulse and best-weapon commands.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "client/cl_entities.h"
#include "client/cl_input.h"
#include "client/cl_main.h"
#include "client/client.h"
#include "client/keys.h"
#include "client/keys_event.h"
#include "core/cmd.h"
#include "core/common.h"
#include "core/console_display.h"
#include "core/cvar.h"
#include "core/host.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/tempgame_fixture.h"
#include "gfx/vid.h"
#include "gfx/vid_sdl.h"
#include "screen/view.h"

namespace {

// Printable keys are numbered by their character, so 'w' is the 119 seen in the queued commands.
constexpr int KEY_W = 'w';

// Key events only queue text; a button changes when the command buffer runs, and a move changes
// when CL_Input reads the button. The helpers keep that order: Key sends the event and runs what
// it queued, Run executes typed lines, and Frame builds one move from the buttons as they then
// stand.
class KeyToMove : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
    tempgame_t game{"keytomove"};
protected:
    void SetUp() override
    {
        V_Init();
        Key_Init();
        CL_Init();
        host.framecount = 3;
        CL_ResetLevelState();
        // With a count left here, the mouse distances a test sets could be dropped. TearDown puts
        // 2 back and clears the distances, as these are globals that outlive the fixture.
        vid_ignore_mouse_moves = 0;
        cl.viewzoom[2] = 1;
    }
    void TearDown() override
    {
        vid_mouse_dx = vid_mouse_dy = 0;
        vid_ignore_mouse_moves = 2;
    }

    // The lines have taken effect by the time this returns. Each needs its newline, which ends a
    // command.
    static void Run(const char *lines)
    {
        Cbuf_AddText(lines);
        Cbuf_Execute();
    }
    // The text waiting in the command buffer, which then runs.
    static std::string Queued()
    {
        // The unread text lies between readcount and cursize. It has to be copied before
        // Cbuf_Execute, which consumes it.
        const std::string text(reinterpret_cast<const char *>(cmd_text.data) + cmd_text.readcount,
                               std::size_t(cmd_text.cursize - cmd_text.readcount));
        Cbuf_Execute();
        return text;
    }
    // The text the event queued.
    static std::string Key(int key, int character, bool down)
    {
        // An empty result means the event queued no command: a repeat, a typed character, or a
        // release with nothing to undo.
        Key_Event(key, character, down);
        return Queued();
    }
    // One input frame of dt seconds.
    static const move_command_t &Frame(double dt = 0.1)
    {
        cl.realframetime = dt;
        CL_Input();
        return cl.cmd;
    }
};

TEST_F(KeyToMove, BoundKeysMoveAsTheyAreHeldOnEitherBindmap)
{
    // Both cases must behave alike. In the second, w is bound only in map 0 and is found by
    // falling back, while shift is bound in both and map 1 has to win, or the echo would run.
    const struct {
        const char *name;
        const char *binds;
    } cases[] = {
        {"bindmap 0", "bind w +forward\nbind SHIFT +speed\n"},
        {"bindmap 1 falling back to 0", "in_bindmap 1 0\nbind w +forward\nin_bind 1 shift +speed\nbind shift echo\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Run("unbindall\nin_bindmap 0 0\n");
        Run(c.binds);
        // The key's number is added to a + or - command so that the button knows which key holds
        // it.
        EXPECT_EQ(Key(KEY_W, 'w', true), "+forward 119\n");
        // A press within the frame counts for half of it: 0.5 * 400 = 200. The next frame sees the
        // key held throughout and gives 400, and speed doubles that to 800.
        EXPECT_FLOAT_EQ(Frame().forwardmove, 200);       // pressed during the frame
        EXPECT_EQ(Key(KEY_W, 'w', true), "");            // a repeat
        EXPECT_FLOAT_EQ(Frame().forwardmove, 400);
        EXPECT_EQ(Key(K_SHIFT, 0, true), "+speed 134\n");
        EXPECT_FLOAT_EQ(Frame().forwardmove, 800);
        EXPECT_EQ(Key(KEY_W, 'w', false), "-forward 119\n");
        EXPECT_FLOAT_EQ(Frame().forwardmove, 0);
        EXPECT_EQ(Key(K_SHIFT, 0, false), "-speed 134\n");
        EXPECT_EQ(in_forward.state, 0);
        // A release sets an edge bit that may still be unread here, so only the down bit is
        // compared.
        EXPECT_EQ(in_speed.state & IN_BUTTON_DOWN, 0);
        Frame();
    }
}

TEST_F(KeyToMove, AKeyHeldWhileTheConsoleOpensIsReleasedInTheGame)
{
    Run("bind w +forward\nbind a +moveleft\n");
    EXPECT_EQ(Key(KEY_W, 'w', true), "+forward 119\n");
    Frame();
    Con_ToggleConsole();
    EXPECT_EQ(Key('a', 'a', true), "");                 // typed, not bound
    EXPECT_STREQ(key_line, "]a");
    // Opening the console does not let go of w, which keeps moving the player at full speed.
    EXPECT_FLOAT_EQ(Frame().forwardmove, 400);
    // The release must pass through the console, or +forward would stay down with no key holding
    // it. The release of a sends nothing, as its press was typed and ran no binding.
    EXPECT_EQ(Key(KEY_W, 'w', false), "-forward 119\n");
    EXPECT_EQ(Key('a', 'a', false), "");
    EXPECT_FLOAT_EQ(Frame().forwardmove, 0);
    EXPECT_FLOAT_EQ(cl.cmd.sidemove, 0);
}

TEST_F(KeyToMove, FunctionKeysRunTheirBindingWithTheConsoleOpen)
{
    Run("bind F12 \"echo shot\"\nbind F11 +attack\n");
    Con_ToggleConsole();
    EXPECT_EQ(Key(K_F12, 0, true), "echo shot\n");
    // No release came in between, so this is a repeat and is dropped. The release after it is
    // silent too: only bindings that begin with + have a matching - command.
    EXPECT_EQ(Key(K_F12, 0, true), "");
    EXPECT_EQ(Key(K_F12, 0, false), "");
    // This is F11, key 145. Its press and release both get past the console, and the key line
    // keeps just its prompt.
    EXPECT_EQ(Key(K_F1 + 10, 0, true), "+attack 145\n");
    EXPECT_EQ(Key(K_F1 + 10, 0, false), "-attack 145\n");
    EXPECT_STREQ(key_line, "]");
}

TEST_F(KeyToMove, EventsWhileLoadingWaitAndTheFirst32AreReplayedInOrder)
{
    std::string expected;
    for (int i = 0; i < 40; i++) {
        // MIDINOTE0 is key 896 and the rest follow in order, so each event can be told apart by
        // the text it echoes.
        Run(("in_bind 0 MIDINOTE" + std::to_string(i) + " \"echo n" + std::to_string(i) + "\"\n").c_str());
        if (i < KEY_QUEUE_SIZE)
            expected += "echo n" + std::to_string(i) + "\n";
    }
    Key_EventQueue_Block();
    // While blocked, the presses are held back from the bindings and queue no text. Unblocking
    // replays those that fitted.
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(Key(896 + i, 0, true), "");
    Key_EventQueue_Unblock();
    EXPECT_EQ(Queued(), expected);
    EXPECT_EQ(Key(896 + 35, 0, true), "echo n35\n");    // the lost press never set the key down
}

TEST_F(KeyToMove, ReleaseAllSendsEveryReleaseInKeyOrder)
{
    Run("bind w +forward\nbind SHIFT +speed\nbind MOUSE1 +attack\n");
    Key(K_MOUSE1, 0, true);
    Key(KEY_W, 'w', true);
    Key(K_SHIFT, 0, true);
    // The keys went down as 512, 119, 134, and the releases come out by rising number. They are
    // only queued at this point, so Queued has to run them before the button states are read.
    Key_ReleaseAll();
    EXPECT_EQ(Queued(), "-forward 119\n-speed 134\n-attack 512\n");
    EXPECT_EQ(in_forward.state & IN_BUTTON_DOWN, 0);
    EXPECT_EQ(in_speed.state & IN_BUTTON_DOWN, 0);
    EXPECT_EQ(in_attack.state & IN_BUTTON_DOWN, 0);
}

TEST_F(KeyToMove, TurningKeysTurnAtTheirSpeedAndTheAnglesStayInRange)
{
    // Left turns add 140 degrees a second. Right with speed gives -210, which wraps to -210 + 360
    // = 150, and 50 + 140 = 190 wraps to -170. With strafe held, the same key moves sideways and
    // leaves the yaw alone.
    const struct {
        const char *name;
        const char *press;
        const char *release;
        float start[3];
        float pitch, yaw, side;             // after one second
    } cases[] = {
        {"turn left", "+left 1", "-left 1", {0, 0, 0}, 0, 140, 0},
        {"turn right with speed, wrapped", "+right 1\n+speed 2", "-right 1\n-speed 2", {0, 0, 0}, 0, 150, 0},
        {"left while strafing moves", "+left 1\n+strafe 2", "-left 1\n-strafe 2", {0, 0, 0}, 0, 0, -350},
        {"look down stops at the limit", "+lookdown 1", "-lookdown 1", {0, 0, 0}, 90, 0, 0},
        {"yaw wraps past 180", "+left 1", "-left 1", {0, 50, 0}, 0, -170, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::memcpy(cl.viewangles, c.start, sizeof(cl.viewangles));
        Run((std::string(c.press) + "\n").c_str());
        // Without this frame the press would count as half held, and the second that follows would
        // turn by half the angle.
        Frame(0);                          // the press is read; no time passes
        Frame(1);
        EXPECT_NEAR(cl.viewangles[0], c.pitch, 1e-3);
        EXPECT_NEAR(cl.viewangles[1], c.yaw, 1e-3);
        EXPECT_NEAR(cl.cmd.sidemove, c.side, 1e-3);
        Run((std::string(c.release) + "\n").c_str());
        // Reads the release edges, so that they do not carry over into the next case.
        Frame(0);
    }
}

TEST_F(KeyToMove, TheMouseSteersOnlyInTheGameAndItsPitchIsClamped)
{
    // Acceleration would scale the distance by its speed; off, the angle is a plain product.
    Run("m_accelerate 0\n");
    cl.viewangles[0] = 80;
    vid_mouse_dy = 1000;                   // 1000 x 0.022 x 3 = 66 degrees down
    Frame();
    // 80 + 66 would be 146, so the pitch stops at 90.
    EXPECT_FLOAT_EQ(cl.viewangles[0], 90);
    // With the console open, the same kind of mouse movement must turn neither angle and give no
    // move.
    key_consoleactive = KEY_CONSOLEACTIVE_USER;
    cl.viewangles[0] = 0;
    vid_mouse_dx = 1000;
    Frame();
    EXPECT_FLOAT_EQ(cl.viewangles[0], 0);
    EXPECT_FLOAT_EQ(cl.viewangles[1], 0);
    EXPECT_FLOAT_EQ(cl.cmd.forwardmove, 0);
}

TEST_F(KeyToMove, MovesClipToTheKeyboardStates)
{
    // Mode 2: forward 400 and side 100 keep their length, on the forward axis.
    Run("cl_movecliptokeyboard 2\ncl_sidespeed 100\n+forward 1\n+moveright 2\n");
    // The first frame reads the presses as half held; after it both keys count in full.
    Frame();
    Frame();
    // The length is sqrt(400 * 400 + 100 * 100) = 412.31. The direction is about 14 degrees off
    // forward and snaps onto that axis, so nothing is left sideways.
    EXPECT_NEAR(Frame().forwardmove, 412.31f, 0.01f);
    EXPECT_FLOAT_EQ(cl.cmd.sidemove, 0);
    // Mode 1: a mouse move of 150 forward is below half of 400.
    Run("-forward 1\n-moveright 2\ncl_movecliptokeyboard 1\nfreelook 0\nm_accelerate 0\n");
    // With freelook off, vertical mouse movement walks instead of looking up or down. 150 is under
    // the threshold of 200 and gives no move at all.
    vid_mouse_dy = -50;                    // 50 x m_forward 1 x sensitivity 3
    EXPECT_FLOAT_EQ(Frame().forwardmove, 0);
    vid_mouse_dy = -70;                    // 210: at least half, so the full speed
    EXPECT_FLOAT_EQ(Frame().forwardmove, 400);
}

using InputCommands = KeyToMove;

TEST_F(InputCommands, ButtonsCountTheirKeysAndReportTheShareOfTheFrame)
{
    // The state is a sum of bits: 1 for down, 2 for a press and 4 for a release since the last
    // read. So 3 is a fresh press, 6 a press and release, and 7 a press, release and press again,
    // which read as 0.5, 0.25 and 0.75 of the frame. A release typed without a key number lets go
    // of everything and leaves just 4, which reads as 0.
    const struct {
        const char *name;
        const char *lines;
        int state;                         // before the reads
        float reads[2];
    } cases[] = {
        {"typed without a key", "+attack\n", 3, {0.5f, 1}},
        {"typed press and release", "+attack\n-attack\n", 4, {0, 0}},
        {"one of two keys released", "+attack 1\n+attack 2\n-attack 1\n", 3, {0.5f, 1}},
        {"both keys released", "+attack 1\n+attack 2\n-attack 2\n-attack 1\n", 6, {0.25f, 0}},
        {"released and pressed again", "+attack 1\n-attack 1\n+attack 1\n", 7, {0.75f, 1}},
        {"a release of another key", "+attack 1\n-attack 9\n", 3, {0.5f, 1}},
        {"a key repeat", "+attack 1\n+attack 1\n-attack 1\n", 6, {0.25f, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        in_attack = {};
        Run(c.lines);
        EXPECT_EQ(in_attack.state, c.state);
        EXPECT_FLOAT_EQ(CL_ButtonState(&in_attack), c.reads[0]);
        // The first read used up the edge bits, so this one gives the steady state: 1 if held, 0
        // if not.
        EXPECT_FLOAT_EQ(CL_ButtonState(&in_attack), c.reads[1]);
    }
    in_attack = {};
    Run("+attack 1\n+attack 2\n");
    // A button has room for two keys. The third is reported and ignored, and the first two stay in
    // place.
    EXPECT_EQ(Capture_Printed([] { Run("+attack 3\n"); }), "Three keys down for a button!\n");
    EXPECT_EQ(in_attack.down[0], 1);
    EXPECT_EQ(in_attack.down[1], 2);
}

TEST_F(InputCommands, BestWeaponPicksTheFirstOwnedWeaponWithAmmunition)
{
    cl.stats[15] = 64 | 32;                // weapons 8 and 7
    cl.stats[8] = 5;                       // ammunition of 7
    // Weapon 8 comes first in the list but its ammunition, stat 9, is 0, so the choice falls to 7.
    // One round is enough to turn it back to 8.
    Run("bestweapon 8 7\n");
    EXPECT_EQ(in_impulse, 7);
    cl.stats[9] = 1;
    Run("bestweapon 8 7\n");
    EXPECT_EQ(in_impulse, 8);
    // Weapon 3 is not owned and zz is no known name, so no impulse is set and the 0 stays.
    Run("impulse 0\nbestweapon 3 zz\n");
    EXPECT_EQ(in_impulse, 0);
    EXPECT_EQ(Capture_Printed([] { Run("bestweapon\n"); }), "bestweapon requires 1 or more parameters\n");
}

TEST_F(InputCommands, RegisterBestWeaponEditsTheTableAndALevelRestoresIt)
{
    // An entry is found by its impulse, here 5 in slot 4, and -1 keeps a field as it was. Only the
    // short name changes.
    Run("register_bestweapon x 5 -1 -1 -1 -1\n");
    const bestweapon_t &slot = in_bestweapon_info[4];
    EXPECT_STREQ(slot.shortname, "x");
    EXPECT_EQ(slot.impulse, 5);
    EXPECT_EQ(slot.itemcode, 8);
    EXPECT_EQ(slot.activeweaponcode, 8);
    EXPECT_EQ(slot.ammostat, 7);
    EXPECT_EQ(slot.ammomin, 1);
    // No entry has impulse 77, so it goes into the first free slot, 13.
    Run("register_bestweapon new 77 2 3 4 5\n");
    EXPECT_STREQ(in_bestweapon_info[13].shortname, "new");
    EXPECT_EQ(in_bestweapon_info[13].activeweaponcode, 3);
    CL_ResetLevelState();
    EXPECT_STREQ(in_bestweapon_info[4].shortname, "5");
    EXPECT_EQ(in_bestweapon_info[13].impulse, 0);
    Run("register_bestweapon clear\n");
    EXPECT_EQ(in_bestweapon_info[0].impulse, 0);
    // Each impulse is different, so every line takes a new slot instead of rewriting an earlier
    // one, and the table ends up full.
    for (int i = 0; i < IN_BESTWEAPON_MAX; i++)
        Run(("register_bestweapon w" + std::to_string(i) + " " + std::to_string(100 + i) + " 1 1 6 0\n").c_str());
    EXPECT_EQ(Capture_Printed([] { Run("register_bestweapon full 200 1 1 6 0\n"); }),
              "no slot left for weapon definition; increase IN_BESTWEAPON_MAX\n");
    // Puts the built-in table back in place of the full one; its last entry is again in slot 12.
    Run("register_bestweapon tolva\n");
    EXPECT_EQ(in_bestweapon_info[12].impulse, 226);
    EXPECT_EQ(Capture_Printed([] { Run("register_bestweapon a b\n"); }),
              "Usage: register_bestweapon weaponshortname impulse itemcode activeweaponcode ammostat ammomin; "
              "register_bestweapon clear; register_bestweapon tolva\n");
}

TEST_F(InputCommands, AServersAmmunitionStatOutsideTheStatsNeverQualifies)
{
    // The weapon is owned and needs 0 rounds, so the range check on the stat number is all that
    // keeps it from being chosen. Each pass registers impulse 60 again and so rewrites the same
    // slot.
    cl.stats[15] = 1;
    for (const char *stat : {"268435456", "-268435456", "256"}) {
        SCOPED_TRACE(stat);
        Run((std::string("impulse 0\nregister_bestweapon far 60 1 1 ") + stat + " 0\nbestweapon far\n").c_str());
        EXPECT_EQ(in_impulse, 0);
    }
}

TEST_F(InputCommands, MouseLookReleaseRecentersThePitchWithLookspring)
{
    cl.time = 5;
    // With lookspring off, letting go of mouse look leaves the pitch where it is; with it on, the
    // release starts the drift back to centre.
    Run("+mlook 1\n-mlook 1\n");
    EXPECT_EQ(cl.pitchdrift_velocity, 0);
    Run("lookspring 1\n+mlook 1\n-mlook 1\n");
    EXPECT_FLOAT_EQ(cl.pitchdrift_velocity, 500);
    EXPECT_EQ(cl.pitchdrift_nodrift, 0);
    Run("+lookup 1\n");
    Frame();                               // a pitch key stops it
    EXPECT_EQ(cl.pitchdrift_velocity, 0);
    EXPECT_EQ(cl.pitchdrift_nodrift, 1);
    CL_ResetLevelState();                  // a new level clears the stop
    EXPECT_EQ(cl.pitchdrift_nodrift, 0);
    EXPECT_EQ(cl.pitchdrift_laststop, 0);
}

} // namespace
