// vid_joystick.cpp - the joystick: chosen from the variables every host frame,
// read in each input frame into key events and movement.
#include "gfx/vid_joystick.h"

#include <SDL.h>

#include <algorithm>

#include "client/cl_main.h"
#include "client/client.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "gfx/vid_input.h"
#include "client/keynums.h"

// Keeps at most one SDL joystick open and turns its buttons into key events and its axes into
// additions to the client's move command and view angles. VID_SelectJoystick opens or closes the
// device when the variables or the number of joysticks call for it. In an input frame
// VID_ReadJoystickState fills a fresh state, adding four made-up buttons, 32 to 35, for the
// stick's directions, and VID_JoystickMove acts on it. Presses, releases and repeats come from
// comparing that state with joy_previous, which is replaced at the end of the move and also helps
// the event pump decide which arrow keys to drop.
static constinit cvar_t joy_active = {CVAR_READONLY, "joy_active", "0",
                                      "indicates that a joystick is active (detected and enabled)"};
static constinit cvar_t joy_detected = {CVAR_READONLY, "joy_detected", "0", "number of joysticks detected by engine"};
static constinit cvar_t joy_enable = {CVAR_SAVE, "joy_enable", "0", "enables joystick support"};
static constinit cvar_t joy_index = {
    0, "joy_index", "0",
    "selects which joystick to use if you have multiple (0 uses the first controller, 1 uses the second, ...)"};

static constexpr char JOY_DESC_AXISFORWARD[] = "which joystick axis to query for forward/backward movement";
static constexpr char JOY_DESC_AXISSIDE[] = "which joystick axis to query for right/left movement";
static constexpr char JOY_DESC_AXISUP[] = "which joystick axis to query for up/down movement";
static constexpr char JOY_DESC_AXISPITCH[] = "which joystick axis to query for looking up/down";
static constexpr char JOY_DESC_AXISYAW[] = "which joystick axis to query for looking right/left";
static constexpr char JOY_DESC_DEADZONE[] = "deadzone tolerance, suggested values are in the range 0 to 0.01";
static constexpr char JOY_DESC_SENSITIVITY[] = "movement multiplier";

// One movement of the stick: its axis number, dead zone and sensitivity.
struct joy_axisvars_t {
    // A number outside the state's axis array reads as a centred stick, so the default of -1 for
    // the up movement turns it off.
    cvar_t axis;
    // A fraction of the full travel: 0.25 ignores the inner quarter, and 1 or more silences the
    // axis.
    cvar_t deadzone;
    // A negative value reverses the direction. Forward defaults to -1 because SDL reports a stick
    // pushed away from the player as negative.
    cvar_t sensitivity;
};

// Forward, side, up, pitch, yaw.
static constinit joy_axisvars_t joy_axes[5] = {
    {{0, "joy_axisforward", "1", JOY_DESC_AXISFORWARD}, {0, "joy_deadzoneforward", "0", JOY_DESC_DEADZONE},
     {0, "joy_sensitivityforward", "-1", JOY_DESC_SENSITIVITY}},
    {{0, "joy_axisside", "0", JOY_DESC_AXISSIDE}, {0, "joy_deadzoneside", "0", JOY_DESC_DEADZONE},
     {0, "joy_sensitivityside", "1", JOY_DESC_SENSITIVITY}},
    {{0, "joy_axisup", "-1", JOY_DESC_AXISUP}, {0, "joy_deadzoneup", "0", JOY_DESC_DEADZONE},
     {0, "joy_sensitivityup", "1", JOY_DESC_SENSITIVITY}},
    {{0, "joy_axispitch", "3", JOY_DESC_AXISPITCH}, {0, "joy_deadzonepitch", "0", JOY_DESC_DEADZONE},
     {0, "joy_sensitivitypitch", "1", JOY_DESC_SENSITIVITY}},
    {{0, "joy_axisyaw", "2", JOY_DESC_AXISYAW}, {0, "joy_deadzoneyaw", "0", JOY_DESC_DEADZONE},
     {0, "joy_sensitivityyaw", "-1", JOY_DESC_SENSITIVITY}},
};
// Kept for a controller this reader never reports.
static constinit joy_axisvars_t joy_x360_axes[5] = {
    {{0, "joy_x360_axisforward", "1", JOY_DESC_AXISFORWARD}, {0, "joy_x360_deadzoneforward", "0.266", JOY_DESC_DEADZONE},
     {0, "joy_x360_sensitivityforward", "1", JOY_DESC_SENSITIVITY}},
    {{0, "joy_x360_axisside", "0", JOY_DESC_AXISSIDE}, {0, "joy_x360_deadzoneside", "0.266", JOY_DESC_DEADZONE},
     {0, "joy_x360_sensitivityside", "1", JOY_DESC_SENSITIVITY}},
    {{0, "joy_x360_axisup", "-1", JOY_DESC_AXISUP}, {0, "joy_x360_deadzoneup", "0.266", JOY_DESC_DEADZONE},
     {0, "joy_x360_sensitivityup", "1", JOY_DESC_SENSITIVITY}},
    {{0, "joy_x360_axispitch", "3", JOY_DESC_AXISPITCH}, {0, "joy_x360_deadzonepitch", "0.266", JOY_DESC_DEADZONE},
     {0, "joy_x360_sensitivitypitch", "-1", JOY_DESC_SENSITIVITY}},
    {{0, "joy_x360_axisyaw", "2", JOY_DESC_AXISYAW}, {0, "joy_x360_deadzoneyaw", "0.266", JOY_DESC_DEADZONE},
     {0, "joy_x360_sensitivityyaw", "-1", JOY_DESC_SENSITIVITY}},
};
// These index joy_axes, so their order must match its rows.
enum { JOY_FORWARD, JOY_SIDE, JOY_UP, JOY_PITCH, JOY_YAW };

static constinit cvar_t joy_axiskeyevents = {
    CVAR_SAVE, "joy_axiskeyevents", "0",
    "generate uparrow/leftarrow etc. keyevents for joystick axes, use if your joystick driver is not generating them"};
// Separate from the movement dead zones, so the stick can steer from a slight tilt yet count as an
// arrow key only when pushed well over.
static constinit cvar_t joy_axiskeyevents_deadzone = {CVAR_SAVE, "joy_axiskeyevents_deadzone", "0.5",
                                                      "deadzone value for axes"};

// Opened and closed only in VID_SelectJoystick; null when nothing is selected and also when
// opening failed.
static constinit SDL_Joystick *joy_device = nullptr;
// Keeps the index even after a failed open, so the attempt and its message are not repeated every
// frame. Toggling joy_enable or changing joy_index tries again.
static constinit int joy_selected = -1;        // the SDL index selected, -1 none
// The state of the last input frame, against which button changes are found.
static constinit joystick_state_t joy_previous = {};
static constinit double joy_repeattime[MAXJOYBUTTON] = {};   // host time of the next repeat; 0 none

void VID_Joystick_RegisterVariables()
{
    for (cvar_t *var : {&joy_active, &joy_detected, &joy_enable, &joy_index})
        Cvar_RegisterVariable(var);
    for (joy_axisvars_t *group : {joy_axes, joy_x360_axes}) {
        for (int i = 0; i < 5; ++i)
            Cvar_RegisterVariable(&group[i].axis);
        for (int i = 0; i < 5; ++i)
            Cvar_RegisterVariable(&group[i].deadzone);
        for (int i = 0; i < 5; ++i)
            Cvar_RegisterVariable(&group[i].sensitivity);
        // The loop body runs for both groups, but these two variables belong to neither and must
        // be registered once.
        if (group == joy_axes) {
            Cvar_RegisterVariable(&joy_axiskeyevents);
            Cvar_RegisterVariable(&joy_axiskeyevents_deadzone);
        }
    }
}

// Writes a read-only counter only when it changes.
static void VID_SetJoystickVariable(cvar_t *var, int value)
{
    if (var->integer != value)
        Cvar_SetValueQuick(var, float(value));
}

void VID_SelectJoystick()
{
    const int index = joy_enable.integer > 0 ? joy_index.integer : -1;
    const int count = SDL_NumJoysticks();
    // An index with no joystick behind it counts as none. With joy_index 1 and a single joystick,
    // count is 1 and nothing is opened until a second is plugged in; if the count falls back, the
    // device is closed.
    const int sdlindex = index >= 0 && index < count ? index : -1;
    VID_SetJoystickVariable(&joy_detected, count);
    if (sdlindex != joy_selected) {
        joy_selected = sdlindex;
        // The old device is closed before the new one is opened, and the pointer is cleared so
        // that a failed or skipped open leaves none.
        if (joy_device)
            SDL_JoystickClose(joy_device);
        joy_device = nullptr;
        if (sdlindex >= 0) {
            joy_device = SDL_JoystickOpen(sdlindex);
            if (joy_device)
                Con_Printf("Joystick %i opened (SDL_Joystick %i is \"%s\" with %i axes, %i buttons, %i balls)\n",
                           index, sdlindex, SDL_JoystickName(joy_device), SDL_JoystickNumAxes(joy_device),
                           SDL_JoystickNumButtons(joy_device), SDL_JoystickNumBalls(joy_device));
            else
                Con_Printf("Joystick %i failed (SDL_JoystickOpen(%i) returned: %s)\n", index, sdlindex,
                           SDL_GetError());
        }
    }
    // Follows the open device rather than the selection, so it reads 0 after a failed open.
    VID_SetJoystickVariable(&joy_active, joy_device != nullptr);
}

void VID_ClearJoystickState(joystick_state_t *state)
{
    *state = {};
}

// Takes the dead zone off the deflection and stretches the rest back to the full range, so
// movement starts from zero at the zone's edge and still reaches 1. With a dead zone of 0.2, a
// deflection of 0.6 becomes 0.4 and then 0.5, while 0.1 gives 0.
float VID_JoystickAxisValue(const joystick_state_t *state, int axis, float sensitivity, float deadzone)
{
    // A dead zone of the whole travel leaves nothing to scale: 0 rather than 0 x infinity.
    if (deadzone >= 1)
        return 0;
    float v = axis >= 0 && axis < MAXJOYAXIS ? state->axis[axis] : 0.0f;
    if (v > deadzone)
        v -= deadzone;
    else if (v < -deadzone)
        v += deadzone;
    else
        v = 0;
    if (deadzone > 0)
        v *= 1.0f / (1.0f - deadzone);
    // SDL's lowest axis reading, -32768, divides to just under -1, which the clamp corrects.
    // Sensitivity is applied afterwards, so a value of 2 really doubles the result.
    return std::clamp(v, -1.0f, 1.0f) * sensitivity;
}

void VID_EmulateAxisButtons(joystick_state_t *state)
{
    if (state->x360)
        return;
    // Only the sign of the result is used, and it includes the sensitivity's. With the default of
    // -1, a stick pushed away reads about -1, gives f near 1 and sets button 32, the up direction.
    const float f = VID_JoystickAxisValue(state, joy_axes[JOY_FORWARD].axis.integer,
                                          joy_axes[JOY_FORWARD].sensitivity.value, joy_axiskeyevents_deadzone.value);
    const float s = VID_JoystickAxisValue(state, joy_axes[JOY_SIDE].axis.integer,
                                          joy_axes[JOY_SIDE].sensitivity.value, joy_axiskeyevents_deadzone.value);
    state->button[32] = f > 0;
    state->button[33] = f < 0;
    state->button[34] = s > 0;
    state->button[35] = s < 0;
}

void VID_ReadJoystickState(joystick_state_t *state)
{
    // With no device open the state stays all zero, so VID_JoystickButtons releases whatever was
    // held when the joystick closed.
    VID_ClearJoystickState(state);
    if (joy_device) {
        const int axes = std::min(SDL_JoystickNumAxes(joy_device), MAXJOYAXIS);
        for (int i = 0; i < axes; ++i)
            state->axis[i] = float(SDL_JoystickGetAxis(joy_device, i)) * (1.0f / 32767.0f);
        // Real buttons stop at 32, because 32 to 35 hold the stick's directions.
        const int buttons = std::min(SDL_JoystickNumButtons(joy_device), 32);
        for (int i = 0; i < buttons; ++i)
            state->button[i] = SDL_JoystickGetButton(joy_device, i);
    }
    // Must follow the axis loop, since the directions are worked out from the axes.
    VID_EmulateAxisButtons(state);
}

static bool VID_ArrowButtonDown(const joystick_state_t &state)
{
    return state.button[32] || state.button[33] || state.button[34] || state.button[35];
}

// With joy_axiskeyevents on, the stick already produces arrow keys, so an arrow event from SDL
// while it is tilted is taken for a duplicate and dropped. This covers presses and releases, and a
// real keyboard's arrows as well.
bool VID_JoystickBlocksArrowKey(int key)
{
    if ((key != K_UPARROW && key != K_DOWNARROW && key != K_LEFTARROW && key != K_RIGHTARROW) ||
        !joy_axiskeyevents.integer || joy_previous.x360)
        return false;
    if (VID_ArrowButtonDown(joy_previous))
        return true;
    // The stick may have moved since the last input frame, so its present position is read too
    // before the key is let through.
    joystick_state_t state;
    VID_ReadJoystickState(&state);
    return VID_ArrowButtonDown(state);
}

// The key of a button in the column joy_axiskeyevents chooses; 0 for none.
static int VID_JoystickButtonKey(int button, bool axiskeys)
{
    // The order up, down, right, left must match buttons 32 to 35 as VID_EmulateAxisButtons sets
    // them.
    static constexpr int arrows[2][4] = {{K_JOY_UP, K_JOY_DOWN, K_JOY_RIGHT, K_JOY_LEFT},
                                         {K_UPARROW, K_DOWNARROW, K_RIGHTARROW, K_LEFTARROW}};
    if (button >= 32)
        return arrows[axiskeys][button - 32];
    // In this mode the pad works like a menu keyboard: the first two buttons confirm and cancel,
    // and the other real ones have no key.
    if (axiskeys)
        return button == 0 ? K_ENTER : button == 1 ? K_ESCAPE : 0;
    // Button 15 is the last in the K_JOY1 run; 16 starts again at K_AUX1.
    return button < 16 ? K_JOY1 + button : K_AUX1 + button - 16;
}

static void VID_JoystickButtons(const joystick_state_t &state)
{
    const bool axiskeys = joy_axiskeyevents.integer != 0;
    const double t = host.realtime;
    for (int i = 0; i < MAXJOYBUTTON; ++i) {
        const int key = VID_JoystickButtonKey(i, axiskeys);
        if (joy_previous.button[i] && !state.button[i]) {
            vid_keyevent(key, 0, false);
            joy_repeattime[i] = 0;
        } else if (joy_previous.button[i] && state.button[i]) {
            // A held button repeats after half a second and then about every tenth. Pressed at
            // 10.0, it sends again at 10.5 and 10.6, but at most once per input frame, so slow
            // frames stretch the gap.
            if (t >= joy_repeattime[i]) {
                vid_keyevent(key, 0, true);
                joy_repeattime[i] = t + 0.1;
            }
        } else if (state.button[i]) {
            vid_keyevent(key, 0, true);
            joy_repeattime[i] = t + 0.5;
        }
    }
}

static float VID_JoystickAxis(const joystick_state_t &state, int which)
{
    const joy_axisvars_t &a = joy_axes[which];
    return VID_JoystickAxisValue(&state, a.axis.integer, a.sensitivity.value, a.deadzone.value);
}

void VID_JoystickMove(const joystick_state_t *state)
{
    // Must run before joy_previous is overwritten below, or no press or release would be seen.
    VID_JoystickButtons(*state);
    // Added to the command rather than stored, so the stick combines with movement already there.
    cl.cmd.forwardmove += VID_JoystickAxis(*state, JOY_FORWARD) * cl_forwardspeed.value;
    cl.cmd.sidemove += VID_JoystickAxis(*state, JOY_SIDE) * cl_sidespeed.value;
    cl.cmd.upmove += VID_JoystickAxis(*state, JOY_UP) * cl_upspeed.value;
    // Scaled by frame time, so the turn rate does not depend on the frame rate: an axis value of
    // 0.5, a frame of 0.02 s and a speed of 150 turn the view by 1.5. The sum is done in double
    // and rounded to float once.
    cl.viewangles[0] = float(double(cl.viewangles[0]) +
                             double(VID_JoystickAxis(*state, JOY_PITCH)) * cl.realframetime * cl_pitchspeed.value);
    cl.viewangles[1] = float(double(cl.viewangles[1]) +
                             double(VID_JoystickAxis(*state, JOY_YAW)) * cl.realframetime * cl_yawspeed.value);
    joy_previous = *state;
}
