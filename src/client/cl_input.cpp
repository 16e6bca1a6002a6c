// cl_input.cpp - the input buttons and their commands, impulses and the
// best-weapon table, the per-frame movement and view angles, and move sending.
// Each frame's move is kept in the history for prediction and sent at
// cl_netfps, or at once when the buttons change or an impulse is used.
#include "client/cl_input.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "client/cl_collision.h"
#include "client/cl_disconnect.h"
#include "client/cl_movement.h"
#include "client/cl_moves.h"
#include "client/client.h"
#include "client/csprogs.h"
#include "client/keys.h"
#include "core/cmd.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/host_cmd.h"
#include "core/host_cmd_chat.h"
#include "gfx/gl_backend.h"
#include "gfx/vid.h"
#include "gfx/vid_input.h"
#include "gfx/vid_sdl.h"
#include "net/netconn.h"
#include "render/gl_rmain.h"
#include "screen/cl_screen.h"
#include "screen/view.h"
#include "server/server.h"

// Key commands turn presses and releases into button states, which each frame become a move and
// new view angles and then go out as network packets. CL_Input fills cl.cmd from keys first and
// the mouse second; CL_SendMove then adds buttons, impulse and timing and decides whether a packet
// is due. The buttons share one edge scheme with two consumers: movement and turning buttons lose
// their edges when CL_ButtonState reads them, action buttons only when a packet has gone out. Slot
// 0 of cl.movecmd is the move being built and slot 1 the last one sent, which timing and button
// changes are measured against.
constinit input_button_t in_mlook, in_klook, in_left, in_right, in_forward, in_back, in_lookup, in_lookdown,
    in_moveleft, in_moveright, in_strafe, in_speed, in_jump, in_attack, in_use, in_up, in_down;
constinit input_button_t in_button3, in_button4, in_button5, in_button6, in_button7, in_button8, in_button9,
    in_button10, in_button11, in_button12, in_button13, in_button14, in_button15, in_button16;
// The one pending impulse, 0 for none. A second impulse before the next packet replaces the first,
// and CL_ClearButtonEdges zeroes it once the packet is out, so it is not sent again with later
// moves.
constinit int in_impulse = 0;
// Filled from the front: the first slot whose impulse is 0 ends the list for both the lookup and
// the definition of weapons.
constinit bestweapon_t in_bestweapon_info[IN_BESTWEAPON_MAX] = {};

constinit cvar_t cl_movecliptokeyboard = {0, "cl_movecliptokeyboard", "0",
    "if set to 1, any move is clipped to the nine keyboard states; if set to 2, only the direction is clipped, not "
    "the amount"};
constinit cvar_t cl_movement = {CVAR_SAVE, "cl_movement", "0",
    "enables clientside prediction of your player movement on VX servers (use cl_nopred for KJSV servers)"};
constinit cvar_t cl_movement_replay = {0, "cl_movement_replay", "1", "use engine prediction"};
// Compared in CL_SendMove with the time since the last server message. Past it, moves are still
// sent but no longer enter the history.
constinit cvar_t cl_movement_nettimeout = {CVAR_SAVE, "cl_movement_nettimeout", "0.3",
    "stops predicting moves when server is lagging badly (avoids major performance problems), timeout in seconds"};
constinit cvar_t cl_movement_minping = {CVAR_SAVE, "cl_movement_minping", "0",
    "whether to use prediction when ping is lower than this value in milliseconds"};
constinit cvar_t cl_movement_track_canjump = {CVAR_SAVE, "cl_movement_track_canjump", "1",
    "track if the player released the jump key between two jumps to decide if he is able to jump or not; when off, "
    "this causes some \"sliding\" slightly above the floor when the jump key is held too long; if the mod allows "
    "repeated jumping by holding space all the time, this has to be set to zero too"};
constinit cvar_t cl_movement_maxspeed = {0, "cl_movement_maxspeed", "320",
    "how fast you can move (should match sv_maxspeed)"};
constinit cvar_t cl_movement_maxairspeed = {0, "cl_movement_maxairspeed", "30",
    "how fast you can move while in the air (should match sv_maxairspeed)"};
constinit cvar_t cl_movement_stopspeed = {0, "cl_movement_stopspeed", "100",
    "speed below which you will be slowed rapidly to a stop rather than sliding endlessly (should match "
    "sv_stopspeed)"};
constinit cvar_t cl_movement_friction = {0, "cl_movement_friction", "4",
    "how fast you slow down (should match sv_friction)"};
constinit cvar_t cl_movement_wallfriction = {0, "cl_movement_wallfriction", "1",
    "how fast you slow down while sliding along a wall (should match sv_wallfriction)"};
constinit cvar_t cl_movement_waterfriction = {0, "cl_movement_waterfriction", "-1",
    "how fast you slow down (should match sv_waterfriction), if less than 0 the cl_movement_friction variable is "
    "used instead"};
constinit cvar_t cl_movement_edgefriction = {0, "cl_movement_edgefriction", "1",
    "how much to slow down when you may be about to fall off a ledge (should match edgefriction)"};
constinit cvar_t cl_movement_stepheight = {0, "cl_movement_stepheight", "18",
    "how tall a step you can step in one instant (should match sv_stepheight)"};
constinit cvar_t cl_movement_accelerate = {0, "cl_movement_accelerate", "10",
    "how fast you accelerate (should match sv_accelerate)"};
constinit cvar_t cl_movement_airaccelerate = {0, "cl_movement_airaccelerate", "-1",
    "how fast you accelerate while in the air (should match sv_airaccelerate), if less than 0 the "
    "cl_movement_accelerate variable is used instead"};
constinit cvar_t cl_movement_wateraccelerate = {0, "cl_movement_wateraccelerate", "-1",
    "how fast you accelerate while in water (should match sv_wateraccelerate), if less than 0 the "
    "cl_movement_accelerate variable is used instead"};
constinit cvar_t cl_movement_jumpvelocity = {0, "cl_movement_jumpvelocity", "270",
    "how fast you move upward when you begin a jump (should match the tolvac code)"};
constinit cvar_t cl_movement_airaccel_kj = {0, "cl_movement_airaccel_kj", "1",
    "ratio of KJ-style air control as opposed to simple acceleration (reduces speed gain when zigzagging) (should "
    "match sv_airaccel_kj); when < 0, the speed is clamped against the maximum allowed forward speed after the "
    "move"};
constinit cvar_t cl_movement_airaccel_sideways_friction = {0, "cl_movement_airaccel_sideways_friction", "0",
    "anti-sideways movement stabilization (should match sv_airaccel_sideways_friction); when < 0, only so much "
    "friction is applied that braking (by accelerating backwards) cannot be stronger"};
constinit cvar_t cl_nopred = {CVAR_SAVE, "cl_nopred", "0",
    "(KJSV only) disables player movement prediction when playing on KJSV servers (this setting is separate from "
    "cl_movement because player expectations are different when playing on VX vs KJ servers)"};
constinit cvar_t in_pitch_min = {0, "in_pitch_min", "-90", "how far you can aim upward (tolva used -70)"};
constinit cvar_t in_pitch_max = {0, "in_pitch_max", "90", "how far you can aim downward (tolva used 80)"};
constinit cvar_t m_filter = {CVAR_SAVE, "m_filter", "0",
                             "smoothes mouse movement, less responsive but smoother aiming"};
// A value of 0 or less makes CL_AccelerateMouse return at once, so it switches off the power
// acceleration as well; 1 skips only the linear part.
constinit cvar_t m_accelerate = {CVAR_SAVE, "m_accelerate", "1",
    "linear mouse acceleration factor (set to 1 to disable the linear acceleration and use only the power "
    "acceleration; set to 0 to disable all acceleration)"};
constinit cvar_t m_accelerate_minspeed = {CVAR_SAVE, "m_accelerate_minspeed", "5000",
    "below this speed in px/s, no acceleration is done, with a linear slope between (applied only on linear "
    "acceleration)"};
constinit cvar_t m_accelerate_maxspeed = {CVAR_SAVE, "m_accelerate_maxspeed", "10000",
    "above this speed in px/s, full acceleration is done, with a linear slope between (applied only on linear "
    "acceleration)"};
constinit cvar_t m_accelerate_filter = {CVAR_SAVE, "m_accelerate_filter", "0",
    "linear mouse acceleration factor filtering lowpass constant in seconds (set to 0 for no filtering)"};
constinit cvar_t m_accelerate_power = {CVAR_SAVE, "m_accelerate_power", "2",
                                       "acceleration power (must be above 1 to be useful)"};
constinit cvar_t m_accelerate_power_offset = {CVAR_SAVE, "m_accelerate_power_offset", "0",
                                              "below this speed in px/ms, no power acceleration is done"};
constinit cvar_t m_accelerate_power_senscap = {CVAR_SAVE, "m_accelerate_power_senscap", "0",
    "maximum acceleration factor generated by power acceleration; use 0 for unbounded"};
constinit cvar_t m_accelerate_power_strength = {CVAR_SAVE, "m_accelerate_power_strength", "0",
                                                "strength of the power mouse acceleration effect"};
// CL_PacketInterval clamps this to 1-1000, and a faster server tick rate overrides it.
constinit cvar_t cl_netfps = {CVAR_SAVE, "cl_netfps", "72", "how many input packets to send to server each second"};
constinit cvar_t cl_netrepeatinput = {CVAR_SAVE, "cl_netrepeatinput", "1",
    "how many moves not yet acknowledged by the server each packet repeats (VX6 and VX7 protocols only), so that "
    "as many packets lost in a row lose no movement"};
constinit cvar_t cl_netimmediatebuttons = {CVAR_SAVE, "cl_netimmediatebuttons", "1",
    "sends extra packets whenever your buttons change or an impulse is used (basically: whenever you click fire or "
    "change weapon)"};
constinit cvar_t cl_nodelta = {0, "cl_nodelta", "0",
                               "disables delta compression of non-player entities in KJ network protocol"};
constinit cvar_t cl_cszh_generatemousemoveevents = {0, "cl_cszh_generatemousemoveevents", "1",
    "enables calls to CSZH_InputEvent with type 2, for compliance with EXT_CSZH spec"};

namespace {

constexpr int PITCH = 0;
constexpr int YAW = 1;
constexpr int ROLL = 2;
// Index into cl.stats of the word whose bits are tested against a weapon's itemcode.
constexpr int CL_ITEMS_STAT = 15;

// CL_VM_InputEvent's kinds of mouse event.
constexpr int CL_INPUTEVENT_MOUSEMOVE = 2;
constexpr int CL_INPUTEVENT_MOUSEPOSITION = 3;

// The mouse state kept from frame to frame.
struct cl_mousestate_t {
    // Taken after acceleration but before the averaging, and kept even while m_filter is off.
    float previous[2] = {};                // raw motion of the previous frame, for m_filter
    // Moves on only while m_accelerate is above 0; with m_accelerate_filter at 0 it is simply the
    // speed of the current frame.
    float averagespeed = 0;                // pixels per second, low-pass filtered
    // Changes only when a position event is really sent, so a pointer at rest produces no further
    // events.
    int lastposition[2] = {};              // the window position last given to the client program
};
constinit cl_mousestate_t cl_mouse = {};

bool IN_Held(const input_button_t &button)
{
    // Looks at the held bit without touching the edge bits, so unlike CL_ButtonState it can be
    // asked any number of times in a frame.
    return button.state & IN_BUTTON_DOWN;
}

// A button can be held by two keys at once, their numbers kept in down[], where 0 marks a free
// place. The button goes down with the first key only; the second is merely remembered, so that
// letting go of one key does not release the button while the other still holds it.
void IN_ButtonPress(input_button_t *b)
{
    const char *arg = Cmd_Argv(1);
    // With no key number, as when the command is typed at the console, -1 stands in for the key.
    // It takes a place like any key, and a release without a number frees it.
    const int k = arg[0] ? std::atoi(arg) : -1;
    if (k == b->down[0] || k == b->down[1])
        return;                            // a key repeat
    if (!b->down[0]) {
        b->down[0] = k;
    } else if (!b->down[1]) {
        b->down[1] = k;
    } else {
        Con_Print("Three keys down for a button!\n");
        return;
    }
    // A second key on a button already down must not set the went-down edge again, or
    // CL_ButtonState would count a fresh press.
    if (b->state & IN_BUTTON_DOWN)
        return;
    b->state |= IN_BUTTON_DOWN | IN_BUTTON_WENTDOWN;
}

// Undoes IN_ButtonPress for one key, and lets the button up only when neither place in down[] is
// taken any more.
void IN_ButtonRelease(input_button_t *b)
{
    const char *arg = Cmd_Argv(1);
    // A release without a key number is unconditional: both keys are forgotten, and the assignment
    // also drops a went-down edge not yet read, so that press counts for nothing.
    if (!arg[0]) {
        b->down[0] = b->down[1] = 0;
        b->state = IN_BUTTON_WENTUP;
        return;
    }
    const int k = std::atoi(arg);
    if (b->down[0] == k)
        b->down[0] = 0;
    else if (b->down[1] == k)
        b->down[1] = 0;
    else
        return;                            // a release whose press went elsewhere
    if (b->down[0] || b->down[1])
        return;
    if (!(b->state & IN_BUTTON_DOWN))
        return;
    // Only the held bit is cleared. A went-down edge stays beside the went-up one, which is how a
    // tap shorter than a frame still counts as a quarter of a frame in CL_ButtonState and still
    // reaches the next packet for an action button.
    b->state &= ~IN_BUTTON_DOWN;
    b->state |= IN_BUTTON_WENTUP;
}

// The button's address is a template argument, so each button gets its own plain function without
// parameters, as the command table needs.
template <input_button_t *button>
void IN_Press_f()
{
    IN_ButtonPress(button);
}

template <input_button_t *button>
void IN_Release_f()
{
    IN_ButtonRelease(button);
}

void IN_MLookUp_f()
{
    // The release must come first: with two keys on the button it may still be held afterwards,
    // and then the view is not recentred even with lookspring on.
    IN_ButtonRelease(&in_mlook);
    if (!IN_Held(in_mlook) && lookspring.value)
        V_StartPitchRecenter();
}

void IN_Impulse_f()
{
    in_impulse = std::atoi(Cmd_Argv(1));
}

// The weapon qualifies when it is owned and has its ammunition. A stat
// number from a server's definition is checked: it indexes the stats.
bool IN_WeaponUsable(const bestweapon_t &w)
{
    // itemcode is a bit mask, and one owned bit out of it is enough. A weapon with itemcode 0 can
    // never be chosen.
    if (!(cl.stats[CL_ITEMS_STAT] & w.itemcode))
        return false;
    return w.ammostat >= 0 && w.ammostat < MAX_CL_STATS && cl.stats[w.ammostat] >= w.ammomin;
}

// Tries the names in the order given and takes the first usable weapon. With the default table,
// "bestweapon 8 7" looks at item bit 64 with stat 9; if that stat is 0, below the 1 needed, it
// goes on to "7" with bit 32 and stat 8. When nothing qualifies, the pending impulse stays as it
// was.
void IN_BestWeapon_f()
{
    if (Cmd_Argc() < 2) {
        Con_Print("bestweapon requires 1 or more parameters\n");
        return;
    }
    for (int i = 1; i < Cmd_Argc(); i++) {
        for (const bestweapon_t &w : in_bestweapon_info) {
            // Definitions fill the table from the front, so a free slot means the name is unknown
            // and the next argument is tried.
            if (!w.impulse)
                break;
            if (std::strcmp(w.shortname, Cmd_Argv(i)))
                continue;
            if (IN_WeaponUsable(w)) {
                in_impulse = w.impulse;
                return;
            }
            // Names need not be unique, since slots are told apart by impulse; only the first slot
            // with the name is considered.
            break;
        }
    }
}

// Defines a weapon in the first slot that is free or has its impulse; a field
// given as -1 keeps the slot's value.
void IN_DefineBestWeapon(const char *shortname, int impulse, int itemcode, int activeweaponcode, int ammostat,
                         int ammomin)
{
    bestweapon_t *slot = nullptr;
    for (bestweapon_t &w : in_bestweapon_info) {
        // Matching on the impulse makes a repeated definition update its own slot, while a new
        // impulse takes the first free one. This keeps the used slots together, which the lookup
        // relies on to find the end.
        if (!w.impulse || w.impulse == impulse) {
            slot = &w;
            break;
        }
    }
    // A full table can still have its existing impulses redefined; only a new impulse ends up
    // here, and nothing is changed.
    if (!slot) {
        Con_Print("no slot left for weapon definition; increase IN_BESTWEAPON_MAX\n");
        return;
    }
    // The name and impulse are always overwritten; the -1 rule covers only the four numbers below.
    // The print is bounded by the slot's name array, so a long name is cut short.
    Str_SNPrintf(slot->shortname, sizeof(slot->shortname), "%s", shortname);
    slot->impulse = impulse;
    for (auto [field, value] : {std::pair{&slot->itemcode, itemcode}, {&slot->activeweaponcode, activeweaponcode},
                                {&slot->ammostat, ammostat}, {&slot->ammomin, ammomin}})
        if (value != -1)
            *field = value;
}

void IN_ClearBestWeapons()
{
    std::fill(std::begin(in_bestweapon_info), std::end(in_bestweapon_info), bestweapon_t{});
}

void IN_RegisterBestWeapon_f()
{
    // Seven counts the command itself plus six parameters. A parameter that is not a number
    // becomes 0 through atoi, which replaces the slot's value, unlike -1.
    if (Cmd_Argc() == 7) {
        IN_DefineBestWeapon(Cmd_Argv(1), std::atoi(Cmd_Argv(2)), std::atoi(Cmd_Argv(3)), std::atoi(Cmd_Argv(4)),
                            std::atoi(Cmd_Argv(5)), std::atoi(Cmd_Argv(6)));
    } else if (Cmd_Argc() == 2 && !std::strcmp(Cmd_Argv(1), "clear")) {
        // After this the table is empty and bestweapon finds nothing until weapons are registered
        // again or the defaults are restored.
        IN_ClearBestWeapons();
    } else if (Cmd_Argc() == 2 && !std::strcmp(Cmd_Argv(1), "tolva")) {
        CL_ResetBestWeapons();
    } else {
        const char *name = Cmd_Argv(0);
        Con_Printf("Usage: %s weaponshortname impulse itemcode activeweaponcode ammostat ammomin; %s clear; %s "
                   "tolva\n",
                   name, name, name);
    }
}

struct in_command_t {
    const char *name;
    xcommand_t function;
    const char *description;
};

// Plus and minus commands come in pairs on the same button. "-mlook" is the one release with its
// own handler, because it may also start recentring the view.
constexpr in_command_t in_commands[] = {
    {"+moveup", IN_Press_f<&in_up>, "swim upward"},
    {"-moveup", IN_Release_f<&in_up>, "stop swimming upward"},
    {"+movedown", IN_Press_f<&in_down>, "swim downward"},
    {"-movedown", IN_Release_f<&in_down>, "stop swimming downward"},
    {"+left", IN_Press_f<&in_left>, "turn left"},
    {"-left", IN_Release_f<&in_left>, "stop turning left"},
    {"+right", IN_Press_f<&in_right>, "turn right"},
    {"-right", IN_Release_f<&in_right>, "stop turning right"},
    {"+forward", IN_Press_f<&in_forward>, "move forward"},
    {"-forward", IN_Release_f<&in_forward>, "stop moving forward"},
    {"+back", IN_Press_f<&in_back>, "move backward"},
    {"-back", IN_Release_f<&in_back>, "stop moving backward"},
    {"+lookup", IN_Press_f<&in_lookup>, "look upward"},
    {"-lookup", IN_Release_f<&in_lookup>, "stop looking upward"},
    {"+lookdown", IN_Press_f<&in_lookdown>, "look downward"},
    {"-lookdown", IN_Release_f<&in_lookdown>, "stop looking downward"},
    {"+strafe", IN_Press_f<&in_strafe>, "activate strafing mode (move instead of turn)"},
    {"-strafe", IN_Release_f<&in_strafe>, "deactivate strafing mode"},
    {"+moveleft", IN_Press_f<&in_moveleft>, "strafe left"},
    {"-moveleft", IN_Release_f<&in_moveleft>, "stop strafing left"},
    {"+moveright", IN_Press_f<&in_moveright>, "strafe right"},
    {"-moveright", IN_Release_f<&in_moveright>, "stop strafing right"},
    {"+speed", IN_Press_f<&in_speed>, "activate run mode (faster movement and turning)"},
    {"-speed", IN_Release_f<&in_speed>, "deactivate run mode"},
    {"+attack", IN_Press_f<&in_attack>, "begin firing"},
    {"-attack", IN_Release_f<&in_attack>, "stop firing"},
    {"+jump", IN_Press_f<&in_jump>, "jump"},
    {"-jump", IN_Release_f<&in_jump>, "end jump (so you can jump again)"},
    {"impulse", IN_Impulse_f, "send an impulse number to server (select weapon, use item, etc)"},
    {"+klook", IN_Press_f<&in_klook>, "activate keyboard looking mode, do not recenter view"},
    {"-klook", IN_Release_f<&in_klook>, "deactivate keyboard looking mode"},
    {"+mlook", IN_Press_f<&in_mlook>, "activate mouse looking mode, do not recenter view"},
    {"-mlook", IN_MLookUp_f, "deactivate mouse looking mode"},
    {"+use", IN_Press_f<&in_use>, "use something (may be used by some mods)"},
    {"-use", IN_Release_f<&in_use>, "stop using something"},
    {"+button3", IN_Press_f<&in_button3>, "activate button3 (behavior depends on mod)"},
    {"-button3", IN_Release_f<&in_button3>, "deactivate button3"},
    {"+button4", IN_Press_f<&in_button4>, "activate button4 (behavior depends on mod)"},
    {"-button4", IN_Release_f<&in_button4>, "deactivate button4"},
    {"+button5", IN_Press_f<&in_button5>, "activate button5 (behavior depends on mod)"},
    {"-button5", IN_Release_f<&in_button5>, "deactivate button5"},
    {"+button6", IN_Press_f<&in_button6>, "activate button6 (behavior depends on mod)"},
    {"-button6", IN_Release_f<&in_button6>, "deactivate button6"},
    {"+button7", IN_Press_f<&in_button7>, "activate button7 (behavior depends on mod)"},
    {"-button7", IN_Release_f<&in_button7>, "deactivate button7"},
    {"+button8", IN_Press_f<&in_button8>, "activate button8 (behavior depends on mod)"},
    {"-button8", IN_Release_f<&in_button8>, "deactivate button8"},
    {"+button9", IN_Press_f<&in_button9>, "activate button9 (behavior depends on mod)"},
    {"-button9", IN_Release_f<&in_button9>, "deactivate button9"},
    {"+button10", IN_Press_f<&in_button10>, "activate button10 (behavior depends on mod)"},
    {"-button10", IN_Release_f<&in_button10>, "deactivate button10"},
    {"+button11", IN_Press_f<&in_button11>, "activate button11 (behavior depends on mod)"},
    {"-button11", IN_Release_f<&in_button11>, "deactivate button11"},
    {"+button12", IN_Press_f<&in_button12>, "activate button12 (behavior depends on mod)"},
    {"-button12", IN_Release_f<&in_button12>, "deactivate button12"},
    {"+button13", IN_Press_f<&in_button13>, "activate button13 (behavior depends on mod)"},
    {"-button13", IN_Release_f<&in_button13>, "deactivate button13"},
    {"+button14", IN_Press_f<&in_button14>, "activate button14 (behavior depends on mod)"},
    {"-button14", IN_Release_f<&in_button14>, "deactivate button14"},
    {"+button15", IN_Press_f<&in_button15>, "activate button15 (behavior depends on mod)"},
    {"-button15", IN_Release_f<&in_button15>, "deactivate button15"},
    {"+button16", IN_Press_f<&in_button16>, "activate button16 (behavior depends on mod)"},
    {"-button16", IN_Release_f<&in_button16>, "deactivate button16"},
    {"bestweapon", IN_BestWeapon_f,
     "send an impulse number to server to select the first usable weapon out of several (example: 8 7 6 5 4 3 2 1)"},
    {"register_bestweapon", IN_RegisterBestWeapon_f,
     "(for ZH usage only) change weapon parameters to be used by bestweapon; stuffcmd this in ClientConnect"},
};

// The variables in the order they are registered.
cvar_t *const in_variables[] = {
    &cl_movecliptokeyboard, &cl_movement, &cl_movement_replay, &cl_movement_nettimeout, &cl_movement_minping,
    &cl_movement_track_canjump, &cl_movement_maxspeed, &cl_movement_maxairspeed, &cl_movement_stopspeed,
    &cl_movement_friction, &cl_movement_wallfriction, &cl_movement_waterfriction, &cl_movement_edgefriction,
    &cl_movement_stepheight, &cl_movement_accelerate, &cl_movement_airaccelerate, &cl_movement_wateraccelerate,
    &cl_movement_jumpvelocity, &cl_movement_airaccel_kj, &cl_movement_airaccel_sideways_friction, &cl_nopred,
    &in_pitch_min, &in_pitch_max, &m_filter, &m_accelerate, &m_accelerate_minspeed, &m_accelerate_maxspeed,
    &m_accelerate_filter, &m_accelerate_power, &m_accelerate_power_offset, &m_accelerate_power_senscap,
    &m_accelerate_power_strength, &cl_netfps, &cl_netrepeatinput, &cl_netimmediatebuttons, &cl_nodelta,
    &cl_cszh_generatemousemoveevents,
};

// The default weapons: impulse, item bit (also the active-weapon code), ammunition stat, ammunition needed.
struct in_defaultweapon_t {
    const char *shortname;
    int impulse;
    // Given to IN_DefineBestWeapon twice, as the item code and as the active-weapon code.
    int itemcode;
    int ammostat;
    // With 0 the ammunition test passes for any count that is not negative, so owning the item is
    // enough.
    int ammomin;
};

// Several rows share an item bit, such as 9, p and h with 128; their different impulses keep them
// in separate slots. "h" differs from "p" in needing no ammunition.
constexpr in_defaultweapon_t in_defaultweapons[] = {
    {"1", 1, 4096, 6, 0},  {"2", 2, 1, 6, 1},   {"3", 3, 2, 6, 1},         {"4", 4, 4, 7, 1},
    {"5", 5, 8, 7, 1},     {"6", 6, 16, 8, 1},  {"7", 7, 32, 8, 1},        {"8", 8, 64, 9, 1},
    {"9", 9, 128, 9, 1},   {"p", 209, 128, 9, 1}, {"w", 210, 8388608, 9, 1}, {"l", 225, 8388608, 9, 1},
    {"h", 226, 128, 9, 0},
};

// -180 <= a < 180.
float CL_WrapAngle(float a)
{
    // Floor rather than truncation makes negative angles work: -190 gives floor(-0.53) = -1 and so
    // 170. A value of 270 passes this line unchanged, and the next one turns it into -90.
    a -= 360 * std::floor(a / 360);
    return a >= 180 ? a - 360 : a;
}

void CL_ClampViewAngles()
{
    float *angles = cl.viewangles;
    // The wrap must precede the limits. A pitch of 350 means 10 degrees upward and becomes -10;
    // limited first, it would jump to in_pitch_max.
    angles[PITCH] = CL_WrapAngle(angles[PITCH]);
    angles[YAW] = CL_WrapAngle(angles[YAW]);
    if (angles[PITCH] < in_pitch_min.value)
        angles[PITCH] = in_pitch_min.value;
    if (angles[PITCH] >= in_pitch_max.value)
        angles[PITCH] = in_pitch_max.value;
    // Roll is limited, not wrapped: 190 becomes 180 here, where the wrap would have made it -170.
    angles[ROLL] = std::clamp(angles[ROLL], -180.0f, 180.0f);
}

// Starts the frame's move afresh from the held keys. It assigns rather than adds, so it has to run
// before CL_MouseSteer, which adds the mouse's share to the same fields.
void CL_KeyboardMove()
{
    move_command_t &cmd = cl.cmd;
    const float side = cl_sidespeed.value;
    cmd.forwardmove = 0;
    // Reading a button spends its edges, so left and right are read here only while strafing;
    // otherwise CL_AdjustViewAngles has already used them for turning. Either way each is read
    // once a frame.
    cmd.sidemove = IN_Held(in_strafe) ? side * (CL_ButtonState(&in_right) - CL_ButtonState(&in_left)) : 0;
    cmd.sidemove += side * CL_ButtonState(&in_moveright) - side * CL_ButtonState(&in_moveleft);
    cmd.upmove = cl_upspeed.value * CL_ButtonState(&in_up) - cl_upspeed.value * CL_ButtonState(&in_down);
    // With keyboard look active, forward and back were already spent on the pitch by
    // CL_AdjustViewAngles, and forwardmove stays 0.
    if (!IN_Held(in_klook))
        cmd.forwardmove = cl_forwardspeed.value * CL_ButtonState(&in_forward) -
                          cl_backspeed.value * CL_ButtonState(&in_back);
    // Scales only what the keys gave. The mouse's movement is added later and is not multiplied.
    if (IN_Held(in_speed)) {
        cmd.forwardmove *= cl_movespeedkey.value;
        cmd.sidemove *= cl_movespeedkey.value;
        cmd.upmove *= cl_movespeedkey.value;
    }
}

// No window has a size before one opens: no pointer position exists then.
bool CL_WindowHasSize()
{
    return vid.width > 0 && vid.height > 0;
}

// Gives the client program either relative motion or the pointer's position, never both in one
// frame. Motion is reported only when it is not zero, and a position only when it differs from the
// last one reported.
void CL_SendMouseEvents(const float motion[2])
{
    if (!cl.cszh_loaded || !cl_cszh_generatemousemoveevents.integer)
        return;
    if (!cl.cszh_wants_mouse_position) {
        if (motion[0] || motion[1])
            CL_VM_InputEvent(CL_INPUTEVENT_MOUSEMOVE, motion[0], motion[1]);
        return;
    }
    if (!CL_WindowHasSize() ||
        (vid_window_mouse_x == cl_mouse.lastposition[0] && vid_window_mouse_y == cl_mouse.lastposition[1]))
        return;
    // Converts window pixels to console units: in a window 1920 wide with vid_conwidth 640, pixel
    // 960 is reported as 320.
    CL_VM_InputEvent(CL_INPUTEVENT_MOUSEPOSITION, vid_window_mouse_x * vid_conwidth.value / float(vid.width),
                     vid_window_mouse_y * vid_conheight.value / float(vid.height));
    cl_mouse.lastposition[0] = int(vid_window_mouse_x);
    cl_mouse.lastposition[1] = int(vid_window_mouse_y);
}

// The factor runs in a straight line from 1 at the lower speed to m_accelerate at the upper. With
// 5000, 10000 and m_accelerate 2, a speed of 7500 gives 1 + 1 * 2500 / 5000 = 1.5.
float CL_LinearAcceleration(float speed)
{
    const float lo = std::max(1.0f, m_accelerate_minspeed.value);
    if (speed <= lo)
        return 1;
    // Keeps the upper bound above the configured lower one. Together with the two early returns,
    // the division is reached only when lo < speed < hi, so its divisor is positive even when both
    // variables are equal or swapped.
    const float hi = std::max(m_accelerate_minspeed.value + 1, m_accelerate_maxspeed.value);
    if (speed >= hi)
        return m_accelerate.value;
    return 1 + (m_accelerate.value - 1) * (speed - lo) / (hi - lo);
}

float CL_PowerAcceleration(float speed)
{
    // The factor is later multiplied by sensitivity in CL_MouseSteer. Dividing the added part by
    // it here makes that part come out the same at each sensitivity.
    const float inv = 1 / sensitivity.value;
    // Speed arrives in pixels per second and the offset is in pixels per millisecond, hence the
    // 0.001.
    const float x = m_accelerate_power_strength.value * (speed * 0.001f - m_accelerate_power_offset.value);
    // Below the offset nothing is added; this also keeps a negative base out of the power below.
    if (x <= 0)
        return 1;
    // With sensitivity 4, strength 1, offset 0 and power 2, a speed of 2000 gives x = 2 and a
    // factor of 1 + 2 / 4 = 1.5, an effective sensitivity of 6. A power of 1 or less adds a
    // constant instead.
    float factor = m_accelerate_power.value > 1 ? 1 + std::pow(x, m_accelerate_power.value - 1) * inv : 1 + inv;
    // The cap is on sensitivity times factor, not on the factor alone: in the example above a cap
    // of 5 limits the factor to 5 / 4 = 1.25.
    if (m_accelerate_power_senscap.value > 0)
        factor = std::min(factor, m_accelerate_power_senscap.value * inv);
    return factor;
}

// Measures the mouse's speed, smooths it, and scales both axes by one common factor, so the
// direction of the motion is unchanged.
void CL_AccelerateMouse(float motion[2])
{
    if (m_accelerate.value <= 0)
        return;
    // The weight of the new speed in the running average. A filter constant of 0.1 s and a frame
    // of 0.01 s give 0.1; a frame longer than the constant is clamped to 1 and replaces the
    // average entirely.
    float f = 1;
    if (m_accelerate_filter.value > 0)
        f = std::clamp(float(cl.realframetime) / m_accelerate_filter.value, 0.0f, 1.0f);
    const float speed = std::hypot(motion[0], motion[1]) / float(cl.realframetime);
    cl_mouse.averagespeed = speed * f + cl_mouse.averagespeed * (1 - f);
    float factor = 1;
    if (m_accelerate.value != 1)
        factor *= CL_LinearAcceleration(cl_mouse.averagespeed);
    if (m_accelerate_power_strength.value != 0)
        factor *= CL_PowerAcceleration(cl_mouse.averagespeed);
    motion[0] *= factor;
    motion[1] *= factor;
}

// Averages each axis with the previous frame's unfiltered value: a single motion of 10 followed by
// rest comes out as 5 and 5, so nothing is lost, only delayed by half.
void CL_FilterMouse(float motion[2])
{
    for (int i = 0; i < 2; i++) {
        const float raw = motion[i];
        if (m_filter.integer)
            motion[i] = (raw + cl_mouse.previous[i]) * 0.5f;
        // Stores the unaveraged value; storing the result instead would let old motion trail on
        // over many frames.
        cl_mouse.previous[i] = raw;
    }
}

// The mouse turns the view and moves the player, or, while the keys go
// elsewhere or the mouse points, places the clickable cursor.
void CL_MouseSteer(const float motion[2])
{
    move_command_t &cmd = cl.cmd;
    const bool steering = !key_consoleactive && key_dest == key_game && !cl.cszh_wants_mouse_position &&
                          cl_wendalcursor.value <= 0;
    // Here the motion itself is dropped and only the pointer's place matters. Without a window
    // size the cursor keeps its last place.
    if (!steering) {
        V_StopPitchRecenter();
        if (CL_WindowHasSize()) {
            // Maps window pixels to -1 at the left or top edge and 1 at the far one: pixel 480 of
            // 1920 becomes -0.5.
            cmd.cursor_screen[0] = vid_window_mouse_x * 2 / float(vid.width) - 1;
            cmd.cursor_screen[1] = vid_window_mouse_y * 2 / float(vid.height) - 1;
        }
        return;
    }
    // Zoom multiplies only the turning terms below, so a zoomed view turns more slowly while mouse
    // movement keeps its strength.
    const float s = sensitivity.value * cl.sensitivity_scale;
    const float zoom = cl.viewzoom[2];
    const float x = motion[0], y = motion[1];
    // The strafe button has precedence over mouse look: both axes then move the player and the
    // view stays still. The vertical axis drives upmove in noclip and forwardmove otherwise.
    if (IN_Held(in_strafe)) {
        V_StopPitchRecenter();
        cmd.sidemove += m_side.value * x * s;
        (noclip_movement ? cmd.upmove : cmd.forwardmove) -= m_forward.value * y * s;
    } else if (IN_Held(in_mlook) || freelook.integer) {
        V_StopPitchRecenter();
        if (lookstrafe.integer)
            cmd.sidemove += m_side.value * x * s;
        else
            cl.viewangles[YAW] -= m_yaw.value * x * s * zoom;
        cl.viewangles[PITCH] += m_pitch.value * y * s * zoom;
    } else {
        cl.viewangles[YAW] -= m_yaw.value * x * s * zoom;
        cmd.forwardmove -= m_forward.value * y * s;
    }
}

// Mode 2 keeps the amount and snaps the direction to one of eight.
void CL_ClipMoveDirection(move_command_t &cmd)
{
    const float f = cmd.forwardmove, s = cmd.sidemove;
    // A move along one axis, or with equal amounts on both, already points in one of the eight
    // directions.
    if (!f || !s || std::fabs(f) == std::fabs(s))
        return;
    const float w = std::hypot(f, s);
    // An axis at least twice as large as the other takes the whole length: 400 forward and 100
    // sideways become about 412 forward and 0 sideways.
    if (std::fabs(f) >= 2 * std::fabs(s)) {
        cmd.sidemove = 0;
        cmd.forwardmove = std::copysign(w, f);
    } else if (std::fabs(s) >= 2 * std::fabs(f)) {
        cmd.forwardmove = 0;
        cmd.sidemove = std::copysign(w, s);
    } else {
        // Between the two ratios the length is split evenly: 300 and 200 have the length 360.6,
        // and each axis gets about 255 with its own sign.
        cmd.forwardmove = (f > 0 ? 0.70710677f : -0.70710677f) * w;
        cmd.sidemove = (s > 0 ? 0.70710677f : -0.70710677f) * w;
    }
}

// To the nearest of the nine keyboard states.
float CL_ClipToKeyboard(float value, float positive, float negative)
{
    // Half the key's speed is the threshold, and exactly half counts as pressed. With 400 forward
    // and 200 back, 250 becomes 400, 150 becomes 0 and -120 becomes -200.
    if (value >= positive * 0.5f)
        return positive;
    if (value <= -negative * 0.5f)
        return -negative;
    return 0;
}

// Runs last in CL_Input so that the mouse's share is clipped along with the keys'. Vertical
// movement is left alone in both modes.
void CL_ClipMoveToKeyboard()
{
    move_command_t &cmd = cl.cmd;
    if (!cl_movecliptokeyboard.integer)
        return;
    if (cl_movecliptokeyboard.integer == 2) {
        CL_ClipMoveDirection(cmd);
        return;
    }
    // The speed key must be counted here as in CL_KeyboardMove, or the clipped values would not
    // match what the keys give while running.
    const float f = IN_Held(in_speed) ? cl_movespeedkey.value : 1;
    cmd.sidemove = CL_ClipToKeyboard(cmd.sidemove, cl_sidespeed.value * f, cl_sidespeed.value * f);
    cmd.forwardmove = CL_ClipToKeyboard(cmd.forwardmove, cl_forwardspeed.value * f, cl_backspeed.value * f);
}

// Its own inverse, so CL_Input calls it in a pair around the mouse steering. In a mirrored view a
// yaw of 30 becomes -30, a mouse turn of -5 makes it -35, and the second call yields 35.
void CL_FlipView()
{
    if (!v_flipped.integer)
        return;
    cl.viewangles[YAW] = -cl.viewangles[YAW];
}

} // namespace

void CL_InitInput()
{
    cl_mouse = {};
    for (const in_command_t &c : in_commands)
        Cmd_AddConsoleCommand(c.name, c.function, c.description);
    for (cvar_t *v : in_variables)
        Cvar_RegisterVariable(v);
}

void CL_ResetBestWeapons()
{
    // Defining matches on the impulse alone, so without this, slots registered for other impulses
    // would survive the reset.
    IN_ClearBestWeapons();
    for (const in_defaultweapon_t &w : in_defaultweapons)
        IN_DefineBestWeapon(w.shortname, w.impulse, w.itemcode, w.itemcode, w.ammostat, w.ammomin);
}

// Returns the share of the frame the button counts as held, and clears both edges. A second call
// in the same frame would therefore return 1 or 0 instead of the fraction, so callers read each
// button once and keep the result.
float CL_ButtonState(input_button_t *button)
{
    const bool down = button->state & IN_BUTTON_DOWN;
    const bool wentdown = button->state & IN_BUTTON_WENTDOWN;
    const bool wentup = button->state & IN_BUTTON_WENTUP;
    button->state &= IN_BUTTON_DOWN;
    // Both edges in one frame: released and pressed again, ending down, counts as 0.75; a short
    // tap that ended up counts as 0.25.
    if (wentdown && wentup)
        return down ? 0.75f : 0.25f;
    // Pressed during the frame and still down counts as half of it.
    if (wentdown)
        return down ? 0.5f : 0;
    if (wentup)
        return 0;
    return down ? 1 : 0;
}

// Turns the view by speed times real frame time, so the turn does not depend on the frame rate:
// 100 degrees per second over 0.02 s is 2 degrees.
void CL_AdjustViewAngles()
{
    float t = float(cl.realframetime);
    if (IN_Held(in_speed))
        t *= cl_anglespeedkey.value;
    float *angles = cl.viewangles;
    if (!IN_Held(in_strafe)) {
        angles[YAW] -= t * cl_yawspeed.value * CL_ButtonState(&in_right);
        angles[YAW] += t * cl_yawspeed.value * CL_ButtonState(&in_left);
    }
    if (IN_Held(in_klook)) {
        V_StopPitchRecenter();
        angles[PITCH] -= t * cl_pitchspeed.value * CL_ButtonState(&in_forward);
        angles[PITCH] += t * cl_pitchspeed.value * CL_ButtonState(&in_back);
    }
    // Kept in variables because the values are needed twice, and a second read would miss a press
    // and release within the frame.
    const float up = CL_ButtonState(&in_lookup);
    const float down = CL_ButtonState(&in_lookdown);
    angles[PITCH] -= t * cl_pitchspeed.value * up;
    angles[PITCH] += t * cl_pitchspeed.value * down;
    if (up || down)
        V_StopPitchRecenter();
    CL_ClampViewAngles();
}

// Builds one frame's movement and angles in a fixed order: keys set the move, the mouse adds to
// it, and the clipping sees the sum.
void CL_Input()
{
    CL_AdjustViewAngles();
    CL_FlipView();
    CL_KeyboardMove();
    VID_InputMove();
    float motion[2] = {vid_mouse_dx, vid_mouse_dy};
    // The client program gets the motion as the mouse delivered it, before acceleration and
    // filtering change it.
    CL_SendMouseEvents(motion);
    CL_AccelerateMouse(motion);
    CL_FilterMouse(motion);
    // Counts down the frames whose motion is to be thrown away. The filter's memory is cleared as
    // well, or half of the discarded motion would come back in the next frame.
    if (vid_ignore_mouse_moves) {
        vid_ignore_mouse_moves--;
        motion[0] = motion[1] = 0;
        cl_mouse.previous[0] = cl_mouse.previous[1] = 0;
    }
    CL_MouseSteer(motion);
    // Mirrors the strafing too, since in a flipped view the player's right appears on the left.
    if (v_flipped.integer) {
        CL_FlipView();
        cl.cmd.sidemove = -cl.cmd.sidemove;
    }
    // The turning keys were read at the start; here the mouse's turn is kept in range.
    CL_ClampViewAngles();
    CL_ClipMoveToKeyboard();
}

namespace {

constexpr int CL_MOVE_BUFFER = 1024;
constexpr int CL_BUTTON_JUMP = 2;
// The same bit as in_button5, the fifth entry of the table below.
constexpr int CL_BUTTON_CROUCH = 16;
constexpr int CL_BUTTON_NOTGAME = 512;
constexpr int CL_BUTTON_CURSOR = 1024;

// The buttons of the move by bit, from bit value 1 up; a button counts when
// it is down or went down since the last packet.
input_button_t *const cl_movebuttons[] = {
    &in_attack, &in_jump, &in_button3, &in_button4, &in_button5, &in_button6, &in_button7, &in_button8, &in_use,
};
// Placed apart from the first nine because bits 512 and 1024 between them are the state flags
// above. These eight run from 2048 to 262144.
input_button_t *const cl_highbuttons[] = {
    &in_button9, &in_button10, &in_button11, &in_button12, &in_button13, &in_button14, &in_button15, &in_button16,
};
constexpr int CL_HIGHBUTTONS_FIRSTBIT = 2048;

// Leaves the edges in place, as it runs every frame while a packet may not. A tap between two
// packets stays set until CL_ClearButtonEdges runs after the next one.
int CL_ButtonBits()
{
    int bits = 0;
    for (std::size_t i = 0; i < std::size(cl_movebuttons); i++)
        bits |= cl_movebuttons[i]->state & (IN_BUTTON_DOWN | IN_BUTTON_WENTDOWN) ? 1 << i : 0;
    for (std::size_t i = 0; i < std::size(cl_highbuttons); i++)
        bits |= cl_highbuttons[i]->state & (IN_BUTTON_DOWN | IN_BUTTON_WENTDOWN) ? CL_HIGHBUTTONS_FIRSTBIT << i : 0;
    // Tells the server that the player's keys are going to the console or a menu rather than the
    // game.
    if (key_consoleactive || key_dest != key_game)
        bits |= CL_BUTTON_NOTGAME;
    if (cl_wendalcursor.value <= 0)
        return bits;
    bits |= CL_BUTTON_CURSOR;
    // The cursor at an edge of the window counts as button 4 to 7.
    const float x = cl.cmd.cursor_screen[0], y = cl.cmd.cursor_screen[1];
    bits |= (x <= -1 ? 8 : 0) | (x >= 1 ? 16 : 0) | (y <= -1 ? 32 : 0) | (y >= 1 ? 64 : 0);
    return bits;
}

// The went-down bits are spent once a packet went out.
void CL_ClearButtonEdges()
{
    for (input_button_t *b : cl_movebuttons)
        b->state &= ~IN_BUTTON_WENTDOWN;
    for (input_button_t *b : cl_highbuttons)
        b->state &= ~IN_BUTTON_WENTDOWN;
    in_impulse = 0;
}

// Milliseconds the move covers, from the server times of this move and the
// last one sent: below 1 is 0, a long pause counts as 100.
int CL_MoveMilliseconds()
{
    // Each time is floored to whole milliseconds before subtracting, so the fractions do not get
    // lost from move to move: 10.0505 and 10.0335 give 10050 - 10033 = 17. Times that run
    // backwards give 0.
    const double ms = std::floor(cl.mtime[0] * 1000) - std::floor(cl.movecmd[1].time * 1000);
    if (ms < 1)
        return 0;
    // The cut is not a clamp: 250 stays 250, while 251 and above drop to 100.
    return ms >= 251 ? 100 : int(ms);
}

// Each protocol family has its own switch, one that enables and one that disables; with any other
// protocol moves are not predicted.
bool CL_MovePredicted()
{
    if (cls.protocol == PROTOCOL_VX6 || cls.protocol == PROTOCOL_VX7)
        return cl_movement.integer != 0;
    return cls.protocol == PROTOCOL_KJ && !cl_nopred.integer;
}

// Adds to the movement from CL_Input all that depends on the connection. It runs every frame, sent
// or not, so the move always carries the newest buttons and server time.
void CL_CompleteMove()
{
    move_command_t &cmd = cl.cmd;
    cmd.buttons = std::uint32_t(CL_ButtonBits());
    cmd.impulse = in_impulse;
    cmd.time = cl.mtime[0];
    // The number of the packet this move would travel in.
    cmd.sequence = cls.netcon->outgoing_unreliable_sequence;
    std::copy_n(cl.viewangles, 3, cmd.viewangles);
    cmd.msec = CL_MoveMilliseconds();
    cmd.frametime = cmd.msec * 0.001;
    cmd.predicted = CL_MovePredicted();
    if (cmd.sequence <= 2) {               // the first packets of a connection carry no input
        cmd.buttons = 0;
        cmd.impulse = 0;
        cmd.forwardmove = cmd.sidemove = cmd.upmove = 0;
    }
    // Derived after the reset above, so the first packets neither jump nor crouch.
    cmd.jump = (cmd.buttons & CL_BUTTON_JUMP) != 0;
    const bool crouchable = cls.protocol == PROTOCOL_VX6 || cls.protocol == PROTOCOL_VX7;
    cmd.crouch = crouchable && (cmd.buttons & CL_BUTTON_CROUCH) != 0;
}

// Seconds between move packets: cl_netfps, and at least one a server tick.
double CL_PacketInterval()
{
    double interval = 1.0 / std::clamp(double(cl_netfps.value), 1.0, 1000.0);
    // A server ticking faster than cl_netfps gets packets at its own rate: 72 gives about 0.0139
    // s, a tick of 0.01 s at normal speed brings it down to 0.01. A slower tick changes nothing,
    // and zero values are skipped to avoid the division.
    if (cl.movevars_timescale != 0 && cl.movevars_ticrate != 0)
        interval = std::min(interval, double(cl.movevars_ticrate / cl.movevars_timescale));
    return interval;
}

bool CL_MovePacketDue(double interval)
{
    // Applies only while server time is advancing. When the two newest server times are equal, an
    // empty move does not hold packets back, and neither does it before the sign-on is complete on
    // protocols other than KJ.
    if (cl.cmd.msec == 0 && cl.mtime[0] > cl.mtime[1] && (cls.protocol == PROTOCOL_KJ || cls.signon == SIGNONS))
        return false;                      // no server time passed since the last move
    // Buttons are compared with the last sent move, so both presses and releases count. An impulse
    // is urgent whatever cl_netimmediatebuttons is set to.
    const bool urgent = cl.cmd.impulse || (cl_netimmediatebuttons.integer && cl.cmd.buttons != cl.movecmd[1].buttons);
    if (urgent) {
        NetConn_CanSendPacket(cls.netcon);   // sent regardless; the packet log still advances
        return true;
    }
    // The time is tested first, so the rate check is reached only when a packet is otherwise due.
    return host.realtime >= cl.last_packet_time + interval && NetConn_CanSendPacket(cls.netcon);
}

// Download chunks are acknowledged during the sign-on too: the loading
// downloads before the client has spawned.
void CL_WriteMoveMessage(msgbuffer_t *buf)
{
    // Until the sign-on is complete only KJ writes moves. Frame acknowledgements follow only when
    // moves were in fact written.
    const bool moves = (cls.protocol == PROTOCOL_KJ || cls.signon == SIGNONS) && CL_WriteMoves(buf);
    if (moves && cls.protocol != PROTOCOL_KJ)
        CL_WriteFrameAcks(buf);
    CL_WriteDownloadAcks(buf);
}

// Tangents of the half field of view of the last perspective view set up,
// read back from its projection (whose x a flipped view mirrors); 0, the ray
// straight ahead, before any.
void CL_ViewFrustumSlopes(float *x, float *y)
{
    const r_viewport_t &v = r_refdef.view.viewport;
    const bool perspective =
        v.type == R_VIEWPORTTYPE_PERSPECTIVE || v.type == R_VIEWPORTTYPE_PERSPECTIVE_INFINITEFARCLIP;
    // The diagonal holds the reciprocal of the half-angle tangent: 0.75 there gives a slope of
    // 1.33. The zero tests keep an unset matrix from causing a division by zero.
    const float px = v.projectmatrix.m[0][0], py = v.projectmatrix.m[1][1];
    *x = perspective && px != 0 ? std::fabs(1 / px) : 0;
    *y = perspective && py != 0 ? std::fabs(1 / py) : 0;
}

// The clickable cursor's ray from the eye through the cursor, and what it hits.
void CL_TraceCursor(move_command_t &cmd)
{
    constexpr float far = 1000000;
    float *screen = cmd.cursor_screen;
    // Without the clickable cursor both coordinates become 0, so the ray runs through the middle
    // of the view.
    for (int i = 0; i < 2; i++)
        screen[i] = cl_wendalcursor.value <= 0 ? 0 : std::clamp(screen[i], -1.0f, 1.0f);
    screen[2] = 1;
    float frustumx, frustumy;
    CL_ViewFrustumSlopes(&frustumx, &frustumy);
    const float flip = v_flipped.integer ? -1 : 1;
    // In view space x points ahead, y left and z up, while the cursor counts right and down; hence
    // the two minus signs. With a slope of 1, a cursor at x 0.5 gives y = -500000 at the far
    // distance.
    const float ahead[3] = {far * screen[2], flip * screen[0] * -frustumx * far, screen[1] * -frustumy * far};
    const mat4_t &view = r_refdef.view.camera_matrix;
    Mat4_GetOrigin(&view, cmd.cursor_start);
    Mat4_TransformPoint(&view, ahead, cmd.cursor_end);
    // Without a trace the ray counts as hitting nothing: the impact is its far end, at fraction 1,
    // with entity 0 and no normal.
    if (cl_wendalcursor_notrace.integer) {
        std::copy_n(cmd.cursor_end, 3, cmd.cursor_impact);
        std::fill_n(cmd.cursor_normal, 3, 0.0f);
        cmd.cursor_entitynumber = 0;
        cmd.cursor_fraction = 1;
        return;
    }
    // In these views the eye is outside the player's own model, which could stand in the ray's
    // way. The index is checked against the entity array before its address is taken.
    const bool playerseen = cl.intermission || chase_active.integer;
    const render_entity_t *ignore = playerseen && cl.entities && cl.playerentity >= 0 &&
                                            cl.playerentity < cl.num_entities
                                        ? &cl.entities[cl.playerentity].render
                                        : nullptr;
    cmd.cursor_fraction = CL_SelectTraceLine(cmd.cursor_start, cmd.cursor_end, cmd.cursor_impact, cmd.cursor_normal,
                                             &cmd.cursor_entitynumber, ignore);
}

void CL_ShiftMoveHistory()
{
    // The ranges overlap and move upward, so the copy must run from the end; the oldest move drops
    // out.
    std::copy_backward(cl.movecmd, cl.movecmd + CL_MAX_MOVECMDS - 1, cl.movecmd + CL_MAX_MOVECMDS);
    // Slot 0 still holds a copy of the move just sent. Zero length keeps that copy from covering
    // its time twice before the next frame fills the slot.
    cl.movecmd[0].msec = 0;
    cl.movecmd[0].frametime = 0;
}

} // namespace

// Completes the move every frame but sends only when a packet is due. An early return leaves edges
// and impulse pending, so they go with a later packet.
void CL_SendMove()
{
    if (!cls.netcon)
        return;
    CL_CompleteMove();
    // When the server has been silent too long the history stands still, both here and at the
    // shift below, while packets keep going out.
    const bool current = host.realtime - cl.last_message_time < cl_movement_nettimeout.value;
    if (current)
        cl.movecmd[0] = cl.cmd;
    // Holds the flag back for frames within 5 ms of the last packet.
    if (host.realtime >= cl.last_packet_time + 0.005)
        cl.movement_replay = 1;
    const double interval = CL_PacketInterval();
    if (!CL_MovePacketDue(interval))
        return;
    // Rounded down to a multiple of the interval so that late frames do not add up: at an interval
    // of 0.01, a packet sent at 5.037 counts as 5.03 and the next is due at 5.04, not 5.047.
    cl.last_packet_time = interval > 0 ? std::floor(host.realtime / interval) * interval : host.realtime;
    // Must precede the writing, since it fills the cursor fields of cl.cmd; doing it only for due
    // packets saves a trace in the other frames.
    CL_TraceCursor(cl.cmd);
    unsigned char bytes[CL_MOVE_BUFFER];
    msgbuffer_t buffer = {.data = bytes, .maxsize = sizeof(bytes)};
    CL_WriteMoveMessage(&buffer);
    // An empty buffer is still sent when reliable data is waiting or in transit. The rate is
    // raised for large packets: 100 bytes require at least 20 * 100 + 800 = 2800.
    if (buffer.cursize || cls.netcon->message.cursize || cls.netcon->sendMessageLength)
        NetConn_SendUnreliableMessage(cls.netcon, &buffer, cls.protocol,
                                      std::max(cl_rate.integer, 20 * buffer.cursize + 800),
                                      cl_rate_burstsize.integer, 0);
    if (current)
        CL_ShiftMoveHistory();
    // Only after the send, because the edges and impulse have now been delivered to a packet; this
    // happens even when the history is standing still.
    CL_ClearButtonEdges();
    // Tested after the send and last of all, since the disconnect ends the connection the lines
    // above work on.
    if (cls.netcon->lostconnection) {
        Con_Printf("CL_SendMove: lost server connection\n");
        CL_Disconnect();
        SV_RunLocked(Host_ShutdownServer);
    }
}
