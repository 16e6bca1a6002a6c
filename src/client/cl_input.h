// cl_input.h - the player's input: the buttons of the "+" and "-" commands,
// impulses and the best-weapon table, the per-frame movement and view angles,
// and the moves sent to the server.
#pragma once

struct cvar_t;

// One button, held by up to two keys.
struct input_button_t {
    int down[2] = {};                      // key numbers holding it; 0 free; -1 typed without a key
    int state = 0;                         // 1 down, 2 went down since read, 4 went up since read
};

constexpr int IN_BUTTON_DOWN = 1;
constexpr int IN_BUTTON_WENTDOWN = 2;
constexpr int IN_BUTTON_WENTUP = 4;

constexpr int IN_BESTWEAPON_MAX = 32;

struct bestweapon_t {
    char shortname[32] = {};               // the name bestweapon arguments give
    int impulse = 0;                       // 0: a free slot, which also ends the table
    int activeweaponcode = 0;
    int itemcode = 0;                      // its bit in the items stat
    int ammostat = 0;                      // the stat holding its ammunition
    int ammomin = 0;                       // ammunition needed to select it
};

extern input_button_t in_mlook, in_klook, in_left, in_right, in_forward, in_back, in_lookup, in_lookdown,
    in_moveleft, in_moveright, in_strafe, in_speed, in_jump, in_attack, in_use, in_up, in_down;
extern input_button_t in_button3, in_button4, in_button5, in_button6, in_button7, in_button8, in_button9,
    in_button10, in_button11, in_button12, in_button13, in_button14, in_button15, in_button16;
extern int in_impulse;                     // sent with the next move; 0 none
extern bestweapon_t in_bestweapon_info[IN_BESTWEAPON_MAX];

// The movement and mouse variables CL_Init registers.
extern cvar_t cl_upspeed, cl_forwardspeed, cl_backspeed, cl_sidespeed, cl_movespeedkey, cl_yawspeed,
    cl_pitchspeed, cl_anglespeedkey, lookspring, lookstrafe, sensitivity, freelook, m_pitch, m_yaw, m_forward,
    m_side, cl_wendalcursor, cl_wendalcursor_notrace;
// Variables of move sending, registered by CL_InitInput.
extern cvar_t cl_netfps, cl_netrepeatinput, cl_netimmediatebuttons, cl_nodelta, cl_movement, cl_nopred,
    cl_movement_nettimeout;

// Registers the input commands, then the input, prediction and network variables.
void CL_InitInput();
// The default weapon table; a server's definitions last one level.
void CL_ResetBestWeapons();
// The share of the frame the button was down: 0, 0.25, 0.5, 0.75 or 1. Clears
// its went-down and went-up bits.
float CL_ButtonState(input_button_t *button);
// Turns the view by the turning keys and keeps the angles in range.
void CL_AdjustViewAngles();
// The frame's input: the move being built and the view angles.
void CL_Input();
// Completes this frame's move, keeps it in the history while the server is
// current, and sends it at cl_netfps (at once on new buttons or an impulse)
// with the acknowledgements of entity frames and download chunks.
void CL_SendMove();
