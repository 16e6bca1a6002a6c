// vid_touch.cpp - touch-screen input: the controls of the generic and the
// Ironsquall layouts over the finger slots, and the Ironsquall touch cursor.
#include "gfx/vid_touch.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>

#include "client/cl_main.h"
#include "client/client.h"
#include "client/keys.h"
#include "core/console_display.h"
#include "core/cvar.h"
#include "core/host.h"
#include "gfx/vid.h"
#include "gfx/vid_input.h"
#include "client/keynums.h"
#include "gfx/vid_sdl.h"
#include "screen/cl_screen.h"

// Turns finger positions into key events, movement, view angles and a draggable cursor. Each frame
// a layout function clears the claims, runs its areas through VID_TouchArea for the current key
// destination, and applies the stick outputs to the command and the view angles. An area looks for
// a finger in the shared slots, claims it, queues a picture for the screen code and sends a key
// event when its state changes. Order matters, since areas that accept only unclaimed fingers
// yield to those run before them. Controls missing from the current screen must be released, or
// their keys would stay down.
constinit float vid_touch_slots[VID_TOUCH_SLOTS][3] = {};
// How many areas took each slot this frame; a nonzero count hides the finger from areas that want
// an unclaimed one.
constinit int vid_touch_claims[VID_TOUCH_SLOTS] = {};

// The touch cursor: the slot it follows and where that finger began.
static constinit struct {
    // The slot being followed, -1 for none; it indexes vid_touch_slots, so it is tested before
    // use.
    int slot = -1;
    int startx = 0, starty = 0;
    int offsetx = 0, offsety = 0;
    bool moved = false;
    bool clickpending = false;
    double clicktime = 0;                  // host time of the click; 0 none
} vid_touchcursor;

// Button states of the generic layout.
static constinit struct {
    int console, menu, move, aim, jump, attack, attack2, keyboard;
} vid_touchgeneric;

// Controls of the Ironsquall layout, in the order of its game controls.
enum {
    // The order must match vid_touchironsquall_release, which is indexed by these values;
    // IS_CONTROLS is their count.
    IS_MOVE, IS_AIM, IS_SHIFT, IS_SECONDARY, IS_THIRD, IS_MAP, IS_B, IS_Q, IS_CONSOLE, IS_MENU, IS_WEAPON,
    IS_CONTROLS
};
static constinit int vid_touchironsquall[IS_CONTROLS] = {};
// The keys their releases send; the sticks send none of their own when touched.
static constexpr int vid_touchironsquall_release[IS_CONTROLS] = {
    K_MOUSE4, K_MOUSE5, K_SHIFT, K_MOUSE2, K_MOUSE3, 'm', 'b', 'q', K_BACKQUOTE, K_ESCAPE, K_SPACE};

// The stick outputs of the frame.
static constinit float vid_touch_move[3] = {};
// Both sticks hold x in element 0, positive to the right, and y in element 1, positive downwards,
// each from -1 to 1.
static constinit float vid_touch_aim[3] = {};

static float VID_ConsoleWidth()
{
    return vid_conwidth.value;
}

static float VID_ConsoleHeight()
{
    return vid_conheight.value;
}

// The slot that hits the rectangle (window fractions, margins added), or -1.
static int VID_TouchHit(float fx, float fy, float fw, float fh, float mx, float my, bool unclaimedonly)
{
    // The lowest matching slot wins. A slot is down when its first element is nonzero; the other
    // two are its position as fractions of the window.
    for (int i = 0; i < VID_TOUCH_SLOTS; ++i) {
        const float *slot = vid_touch_slots[i];
        if (!slot[0] || (unclaimedonly && vid_touch_claims[i]))
            continue;
        // Left and top edges belong to the rectangle, right and bottom do not, so adjoining areas
        // without margins never share a point.
        if (fx - mx <= slot[1] && slot[1] < fx + fw + mx && fy - my <= slot[2] && slot[2] < fy + fh + my)
            return i;
    }
    return -1;
}

static void VID_TouchAddArea(const char *pic, const char *text, float x, float y, float width, float height,
                             float active, float activealpha, float inactivealpha)
{
    // When the list is full the picture is dropped, but the control still works, because the hit
    // test does not use this list.
    if (scr_numtouchareas >= SCR_MAXTOUCHAREAS)
        return;
    scr_touchareas[scr_numtouchareas++] = {.pic = pic, .text = text, .rect = {x, y, width, height},
                                           .textheight = 0, .active = active, .activealpha = activealpha,
                                           .inactivealpha = inactivealpha};
}

// A null move or state means that the caller does not want that output. A width or height of 0
// counts as untouched, which zeroes the stick and releases a held key.
void VID_TouchArea(int corner, const char *pic, float *move, int *state, int key, bool unclaimedonly, float x,
                   float y, float width, float height, float deadzone, float marginx, float marginy)
{
    bool active = false;
    float rx = 0;
    float ry = 0;
    if (width > 0 && height > 0) {
        const float cw = VID_ConsoleWidth();
        const float ch = VID_ConsoleHeight();
        // The flags shift the origin, so negative offsets reach back in from the right or bottom
        // edge: with a console 640 wide, x -128 from the right becomes 512.
        if (corner & TOUCH_RIGHT)
            x += cw;
        if (corner & TOUCH_BOTTOM)
            y += ch;
        if (corner & TOUCH_CENTERX)
            x += cw * 0.5f;
        if (corner & TOUCH_CENTERY)
            y += ch * 0.5f;
        if (corner & TOUCH_SCALE640) {
            x *= cw / 640.0f;
            width *= cw / 640.0f;
            y *= ch / 480.0f;
            height *= ch / 480.0f;
        }
        // Console units become window fractions, the unit of the finger slots, so the test does
        // not depend on the console's resolution.
        const float fx = x / cw, fy = y / ch, fw = width / cw, fh = height / ch;
        // An idle control is entered only near its rectangle; a held one keeps its finger over the whole margin.
        if (state && !*state) {
            // A margin of 112 counts as 22.4 for an idle control and as 112 once held, so a thumb
            // may slide well off a stick without losing it. Areas without a state use the full
            // margin.
            marginx *= 0.2f;
            marginy *= 0.2f;
        }
        const int slot = VID_TouchHit(fx, fy, fw, fh, marginx / cw, marginy / ch, unclaimedonly);
        if (slot >= 0) {
            ++vid_touch_claims[slot];
            active = true;
            // The offset from the centre is scaled so that the edge is 1: a finger a quarter of
            // the width right of centre gives 0.5. Positions in the margin clamp to the edge.
            const float px = std::clamp((vid_touch_slots[slot][1] - (fx + fw * 0.5f)) * 2 / fw, -1.0f, 1.0f);
            const float py = std::clamp((vid_touch_slots[slot][2] - (fy + fh * 0.5f)) * 2 / fh, -1.0f, 1.0f);
            const float length2 = px * px + py * py;
            if (length2 >= deadzone * deadzone) {
                // Limits the diagonal to length 1, so a corner at (1, 1) becomes about (0.71,
                // 0.71). The dead zone is not subtracted: past it the output starts at the dead
                // zone's own length.
                const float scale = length2 > 1 ? 1.0f / std::sqrt(length2) : 1.0f;
                rx = px * scale;
                ry = py * scale;
            }
        }
        VID_TouchAddArea(pic, nullptr, x, y, width, height, active ? 1.0f : 0.0f, 1.0f, 0.95f);
    }
    if (move) {
        move[0] = rx;
        move[1] = ry;
        move[2] = 0;
    }
    if (state) {
        // A key event goes out only when the touch begins or ends. A key of 0 suits controls that
        // are read through their state or stick alone.
        if (key > 0 && int(active) != *state)
            vid_keyevent(key, 0, active);
        *state = active;
    }
}

// A held control lets go of its key.
static void VID_TouchRelease(int *state, int key)
{
    // Only a held control sends the release, so calling this every frame for absent controls
    // causes no repeated events.
    if (*state == 1)
        vid_keyevent(key, 0, false);
    *state = 0;
}

static const char *VID_TouchCursorPicture(bool touched)
{
    if (host.realtime < vid_touchcursor.clicktime + 1)
        return "gfx/gui/touch_puck_cur_click.tga";
    // Untouched, the picture alternates by whole seconds: at 12.7 the second is 12, even, and
    // shows the touch picture; at 13.2 it shows the idle one.
    if (touched || (long long)host.realtime % 2 == 0)
        return "gfx/gui/touch_puck_cur_touch.tga";
    return "gfx/gui/touch_puck_cur_idle.tga";
}

// Starts following a slot that lands on the cursor.
static bool VID_TouchCursorGrab(float x, float y, float width, float height)
{
    const float cw = VID_ConsoleWidth(), ch = VID_ConsoleHeight();
    const float fx = x / cw, fy = y / ch, fw = width / cw, fh = height / ch;
    bool touched = false;
    for (int i = 0; i < VID_TOUCH_SLOTS && !touched; ++i) {
        const float *slot = vid_touch_slots[i];
        if (!slot[0] || !(fx <= slot[1] && slot[1] < fx + fw && fy <= slot[2] && slot[2] < fy + fh))
            continue;
        touched = true;
        // The start and grip are taken only when no finger was being followed. The function runs
        // again on each frame the finger rests on the cursor, and retaking them would hide slow
        // movement.
        if (vid_touchcursor.slot < 0) {
            const float W = vid_width.value, H = vid_height.value;
            vid_touchcursor.startx = int(slot[1] * W - width * 0.5f);
            vid_touchcursor.starty = int(slot[2] * H - height * 0.5f);
            vid_touchcursor.offsetx = int((slot[1] - fx) * W - width * 0.5f);
            vid_touchcursor.offsety = int((slot[2] - fy) * H - height * 0.5f);
        }
        // Each touched frame arms the click and clears moved; VID_TouchCursorFollow, run straight
        // after, sets moved again if the finger is away from its start.
        vid_touchcursor.slot = i;
        vid_touchcursor.clickpending = true;
        vid_touchcursor.moved = false;
    }
    VID_TouchAddArea(VID_TouchCursorPicture(touched), "", x, y, width, height, touched ? 1.0f : 0.0f, 1.0f, 1.0f);
    return touched;
}

// The followed finger drags the window cursor once it left its start point.
static void VID_TouchCursorFollow(float width, float height)
{
    const float *slot = vid_touch_slots[vid_touchcursor.slot];
    // The finger was lifted. The moved flag stays as it was, so VID_TouchPuckCursor can tell a tap
    // from a drag.
    if (!slot[0]) {
        vid_touchcursor.slot = -1;
        return;
    }
    const float px = slot[1] * vid_width.value - width * 0.5f;
    const float py = slot[2] * vid_height.value - height * 0.5f;
    if (std::fabs(px - float(vid_touchcursor.startx)) > 1 || std::fabs(py - float(vid_touchcursor.starty)) > 1)
        vid_touchcursor.moved = true;
    if (vid_touchcursor.moved) {
        // The half sizes cancel, so the cursor keeps its distance to the finger. With a window
        // 1000 wide, a cursor at 400 and a finger landing at 450, moving the finger to 550 puts
        // the cursor at 500.
        vid_window_mouse_x = px - float(vid_touchcursor.offsetx);
        vid_window_mouse_y = py - float(vid_touchcursor.offsety);
    }
}

// A size of 0 shows no cursor and grabs no finger, but still runs the click steps below. Screens
// without the cursor call it that way, so a click already begun gets its release.
void VID_TouchPuckCursor(float x, float y, float width, float height)
{
    bool touched = false;
    if (vid_ironsquall_showing_mousecursor && vid_ironsquall_showing_mousecursor->value && width > 0 && height > 0)
        touched = VID_TouchCursorGrab(x, y, width, height);
    if (vid_touchcursor.slot >= 0)
        VID_TouchCursorFollow(width, height);
    // A tap becomes a click when the finger lifts, as long as it had not moved more than one pixel
    // from its start on either axis.
    if (!touched && !vid_touchcursor.moved && vid_touchcursor.clickpending) {
        vid_keyevent(K_MOUSE1, 0, true);
        vid_touchcursor.clickpending = false;
        vid_touchcursor.clicktime = host.realtime;
    }
    // The button goes up on a later call, more than 0.1 seconds after the press, so the press
    // lasts long enough to be noticed.
    if (vid_touchcursor.clicktime && host.realtime - vid_touchcursor.clicktime > 0.1) {
        vid_keyevent(K_MOUSE1, 0, false);
        vid_touchcursor.clicktime = 0;
    }
}

// The move stick walks and strafes, the aim stick turns.
static void VID_TouchApplySticks()
{
    // Stick y grows downwards, so pushing up gives a negative value and the sign is turned for
    // forward movement.
    cl.cmd.forwardmove += -vid_touch_move[1] * cl_forwardspeed.value;
    cl.cmd.sidemove += vid_touch_move[0] * cl_sidespeed.value;
    cl.viewangles[0] =
        float(double(cl.viewangles[0]) + double(vid_touch_aim[1]) * cl_pitchspeed.value * cl.realframetime);
    // Turning right lowers the yaw. With the stick fully right, a yaw speed of 140 and a frame of
    // 0.01 seconds, the angle drops by 1.4; scaling by frame time keeps the turn rate independent
    // of the frame rate.
    cl.viewangles[1] =
        float(double(cl.viewangles[1]) - double(vid_touch_aim[0]) * cl_yawspeed.value * cl.realframetime);
}

static void VID_TouchClearSticks()
{
    std::fill_n(vid_touch_move, 3, 0.0f);
    std::fill_n(vid_touch_aim, 3, 0.0f);
}

static void VID_TouchClearClaims()
{
    std::fill_n(vid_touch_claims, VID_TOUCH_SLOTS, 0);
}

// Console (4) while the user opened it, else where keys go.
static int VID_TouchDestination()
{
    return (key_consoleactive & KEY_CONSOLEACTIVE_USER) ? int(key_console) : int(key_dest);
}

// Runs once per frame. All areas here take unclaimed fingers only, so one finger works one control
// and the earlier call wins.
void VID_TouchscreenGeneric()
{
    VID_TouchClearClaims();
    int mx = 0, my = 0;
    const Uint32 buttons = SDL_GetMouseState(&mx, &my);
    // The mouse fills slot 10 as another finger: the button mask is nonzero while any button is
    // held, and 400 of an 800 pixel width becomes 0.5.
    vid_touch_slots[10][0] = float(buttons);
    vid_touch_slots[10][1] = float(mx) / float(vid.width);
    vid_touch_slots[10][2] = float(my) / float(vid.height);

    auto &g = vid_touchgeneric;
    VID_TouchArea(0, nullptr, nullptr, &g.console, K_BACKQUOTE, true, 0, 0, 64, 64, 0, 0, 0);
    VID_TouchArea(0, "gfx/touch_menu.tga", nullptr, &g.menu, K_ESCAPE, true, 64, 0, 64, 64, 0, 0, 0);
    switch (VID_TouchDestination()) {
    case key_game:
        VID_TouchArea(2, "gfx/touch_movebutton.tga", vid_touch_move, &g.move, K_MOUSE4, true, 0, -128, 128, 128, 0,
                      0, 0);
        VID_TouchArea(3, "gfx/touch_aimbutton.tga", vid_touch_aim, &g.aim, K_MOUSE5, true, -128, -128, 128, 128, 0,
                      0, 0);
        VID_TouchArea(2, "gfx/touch_jumpbutton.tga", nullptr, &g.jump, K_SPACE, true, 0, -160, 64, 32, 0, 0, 0);
        VID_TouchArea(3, "gfx/touch_attackbutton.tga", nullptr, &g.attack, K_MOUSE1, true, -128, -160, 64, 32, 0,
                      0, 0);
        VID_TouchArea(3, "gfx/touch_attack2button.tga", nullptr, &g.attack2, K_MOUSE2, true, -64, -160, 64, 32, 0,
                      0, 0);
        // The keyboard control has no key, so its state is cleared directly and not through
        // VID_TouchRelease.
        g.keyboard = 0;
        VID_TouchApplySticks();
        break;
    case key_console:
        // With no text input active while the console has the keys, the console is toggled.
        if (!SDL_IsTextInputActive())
            Con_ToggleConsole();
        g.keyboard = 0;
        VID_TouchRelease(&g.move, K_MOUSE4);
        VID_TouchRelease(&g.aim, K_MOUSE5);
        VID_TouchRelease(&g.attack, K_MOUSE1);
        VID_TouchRelease(&g.jump, K_SPACE);
        VID_TouchRelease(&g.attack2, K_MOUSE2);
        VID_TouchClearSticks();
        break;
    default:
        // Run before the large attack area below, so a finger on the keyboard button is claimed
        // and does not click as well.
        VID_TouchArea(2, "gfx/touch_keyboard.tga", nullptr, &g.keyboard, 0, true, 0, -32, 32, 32, 0, 0, 0);
        VID_TouchRelease(&g.move, K_MOUSE4);
        VID_TouchRelease(&g.aim, K_MOUSE5);
        VID_TouchArea(TOUCH_SCALE640, nullptr, vid_touch_move, &g.attack, K_MOUSE1, true, -320, -480, 640, 960, 0,
                      0, 0);
        VID_TouchRelease(&g.jump, K_SPACE);
        VID_TouchRelease(&g.attack2, K_MOUSE2);
        if (g.keyboard && SDL_HasScreenKeyboardSupport() && !SDL_IsTextInputActive())
            SDL_StartTextInput();
        if (g.attack) {
            SDL_GetMouseState(&mx, &my);
            vid_window_mouse_x = float(mx);
            vid_window_mouse_y = float(my);
        }
        // The area above wrote stick values while acting as a button; they are cleared so that
        // none remain.
        VID_TouchClearSticks();
        break;
    }
}

// Releases every Ironsquall control but the one named (-1 for none).
static void VID_TouchIronsquallReleaseAll(int except)
{
    for (int i = 0; i < IS_CONTROLS; ++i)
        if (i != except)
            VID_TouchRelease(&vid_touchironsquall[i], vid_touchironsquall_release[i]);
}

static void VID_TouchIronsquallGame(float s)
{
    // Areas that accept claimed fingers share them on purpose: with s at 1, a finger 220 units
    // above the bottom in the right-hand block aims and holds both K_MOUSE2 and K_MOUSE3. The
    // areas that want unclaimed fingers then ignore one already on a stick.
    int *st = vid_touchironsquall;
    const float cw = VID_ConsoleWidth();
    VID_TouchArea(2, "gfx/gui/touch_l_thumb_dpad.tga", vid_touch_move, &st[IS_MOVE], 0, false, 16 * s, -240 * s,
                  224 * s, 224 * s, 0.15f, 112 * s, 112 * s);
    // With no key, state or stick this area draws its picture and claims its finger; the aiming
    // comes from the larger area that follows.
    VID_TouchArea(3, "gfx/gui/touch_r_thumb_turn_n_shoot.tga", nullptr, nullptr, 0, false, -240 * s, -160 * s,
                  224 * s, 128 * s, 0, 56 * s, 0);
    VID_TouchArea(3, nullptr, vid_touch_aim, &st[IS_AIM], 0, false, -240 * s, -256 * s, 224 * s, 224 * s, 0.2f,
                  56 * s, 0);
    VID_TouchArea(2, nullptr, nullptr, &st[IS_SHIFT], K_SHIFT, true, cw / 2 - 128, -80, 256, 80, 0, 0, 0);
    VID_TouchArea(3, "gfx/gui/touch_secondary_slide.tga", nullptr, &st[IS_SECONDARY], K_MOUSE2, false, -240 * s,
                  -256 * s, 224 * s, 64 * s, 0, 56 * s, 0);
    VID_TouchArea(3, nullptr, nullptr, &st[IS_THIRD], K_MOUSE3, false, -240 * s, -256 * s, 224 * s, 160 * s, 0.2f,
                  56 * s, 0);
    VID_TouchArea(1, nullptr, nullptr, &st[IS_MAP], 'm', true, -100, 0, 100, 100, 0, 0, 0);
    VID_TouchArea(1, nullptr, nullptr, &st[IS_B], 'b', true, -100, 120, 100, 100, 0, 0, 0);
    VID_TouchArea(0, nullptr, nullptr, &st[IS_Q], 'q', true, 0, 0, 64, 64, 0, 0, 0);
    if (developer.integer)
        VID_TouchArea(0, nullptr, nullptr, &st[IS_CONSOLE], K_BACKQUOTE, true, 0, 96, 64, 64, 0, 0, 0);
    else
        VID_TouchRelease(&st[IS_CONSOLE], K_BACKQUOTE);
    VID_TouchArea(0, "gfx/gui/touch_menu_button.tga", nullptr, &st[IS_MENU], K_ESCAPE, true, 0, 160, 64, 64, 0, 0,
                  0);
    const int weapon = cl.old_active_weapon;
    // Weapons 12 and 14 share one state and key with different pictures. For other weapons the key
    // is released, so changing weapon with a finger on the button does not leave K_SPACE down.
    if (weapon == 12 || weapon == 14)
        VID_TouchArea(2, weapon == 12 ? "gfx/gui/touch_shockwave.tga" : "gfx/gui/touch_booster.tga", nullptr,
                      &st[IS_WEAPON], K_SPACE, true, 16 * s, -320 * s, 224 * s, 64 * s, 0, 0, 0);
    else
        VID_TouchRelease(&st[IS_WEAPON], K_SPACE);
}

// The edition's cursor screens: the cursor follows the window cursor.
static void VID_TouchIronsquallCursorMode(float s)
{
    // Window pixels become console units: x 960 in a window 1920 wide is 320 on a console 640
    // wide.
    VID_TouchPuckCursor(vid_window_mouse_x / vid_width.value * VID_ConsoleWidth(),
                        vid_window_mouse_y / vid_height.value * VID_ConsoleHeight(), 192 * s, 192 * s);
    VID_TouchClearSticks();
    VID_TouchIronsquallReleaseAll(-1);
}

static bool VID_TouchEditionFlag(const cvar_t *var)
{
    return var && var->value;
}

// Runs once per frame. Unlike the generic layout it applies the sticks for every key destination,
// so each branch that does not run the game controls must clear them first.
void VID_TouchscreenIronsquall()
{
    // A density of 2 gives a scale of 1, which makes the sticks 224 console units wide.
    const float s = vid_touchscreen_density.value * 0.5f;
    const float cw = VID_ConsoleWidth(), ch = VID_ConsoleHeight();
    int *st = vid_touchironsquall;
    VID_TouchClearClaims();
    const bool showingcursor = VID_TouchEditionFlag(vid_ironsquall_showing_mousecursor);
    switch (VID_TouchDestination()) {
    case key_game:
        if (VID_TouchEditionFlag(vid_ironsquall_showing_map)) {
            // On the map screen the whole console is one button for 'm'. It is left out of the
            // release below, which would otherwise undo a held touch and make the key press again
            // each frame.
            VID_TouchArea(0, nullptr, nullptr, &st[IS_MAP], 'm', false, 0, 0, cw, ch, 0, 0, 0);
            VID_TouchPuckCursor(0, 0, 0, 0);
            VID_TouchClearSticks();
            VID_TouchIronsquallReleaseAll(IS_MAP);
        } else if (showingcursor) {
            VID_TouchIronsquallCursorMode(s);
        } else {
            VID_TouchPuckCursor(0, 0, 0, 0);
            VID_TouchIronsquallGame(s);
        }
        break;
    case key_console:
        VID_TouchPuckCursor(0, 0, 0, 0);
        VID_TouchClearSticks();
        // The menu button is spared because the area that follows updates its state; releasing it
        // first would turn a held finger into a release and a press every frame.
        VID_TouchIronsquallReleaseAll(IS_MENU);
        VID_TouchArea(0, "gfx/gui/touch_menu_button.tga", nullptr, &st[IS_MENU], K_ESCAPE, false, 0, 160, 64, 64, 0,
                      0, 0);
        break;
    default:
        if (showingcursor) {
            VID_TouchIronsquallCursorMode(s);
            break;
        }
        VID_TouchPuckCursor(0, 0, 0, 0);
        VID_TouchClearSticks();
        VID_TouchIronsquallReleaseAll(IS_MENU);
        // On the remaining screens a touch anywhere acts as K_ESCAPE.
        VID_TouchArea(0, nullptr, nullptr, &st[IS_MENU], K_ESCAPE, false, 0, 0, cw, ch, 0, 0, 0);
        break;
    }
    // While text is being entered, a cursor in the lower part is moved up to y 128: in a window
    // 1080 high this applies below 530.
    if (SDL_IsTextInputActive() && vid_window_mouse_y > vid_height.value * 0.5f - 10)
        vid_window_mouse_y = 128;
    VID_TouchApplySticks();
}
