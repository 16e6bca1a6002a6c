// SDL events pushed into the queue and the key events the pump makes of
// them: keys with the text behind them, mouse buttons and wheel, the keypad
// under num lock, fingers in their slots.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/cl_main.h"
#include "client/client.h"
#include "client/keys.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/vid_fixture.h"
#include "gfx/vid.h"
#include "gfx/vid_input.h"
#include "gfx/vid_joystick.h"
#include "gfx/vid_sdl.h"
#include "gfx/vid_touch.h"
#include "screen/cl_screen.h"

namespace {

// One recorded call of the key event hook. The defaulted comparison covers all three fields, so
// comparing two vectors of these also catches a missing, extra or reordered event.
struct keycall_t {
    int key, ascii;
    bool down;
    bool operator==(const keycall_t &) const = default;
};

// Shared by the whole file because the hook is a plain function with no context argument to carry
// a list. It holds the calls since the last clear, so each helper that runs a frame empties it
// first.
std::vector<keycall_t> vid_calls;

void VID_RecordKey(int key, int ascii, int down)
{
    // Folds any non-zero down value into true, so the comparisons do not depend on which number
    // the caller passes.
    vid_calls.push_back({key, ascii, down != 0});
}

// Gives the failure messages a readable form of a call list: a press and release of 'a' with its
// text reads "(97, 97, down) (97, 0, up) ". An empty list gives an empty string.
std::string Describe(const std::vector<keycall_t> &calls)
{
    std::string text;
    for (const keycall_t &c : calls)
        text += "(" + std::to_string(c.key) + ", " + std::to_string(c.ascii) + (c.down ? ", down) " : ", up) ");
    return text;
}

// Sets the type and the state together, since SDL carries the direction in both. Everything else
// stays zero, including the event's own modifier bits.
SDL_Event Key(SDL_Keycode sym, bool down)
{
    SDL_Event e = {};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.sym = sym;
    return e;
}

SDL_Event Text(const char *utf8)
{
    SDL_Event e = {};
    e.type = SDL_TEXTINPUT;
    // Copies at most one byte less than the field holds. The event was zeroed, so the last byte
    // stays as the terminator even for a text that fills the field.
    std::strncpy(e.text.text, utf8, sizeof(e.text.text) - 1);
    return e;
}

SDL_Event Button(int button, bool down)
{
    SDL_Event e = {};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.button = Uint8(button);
    e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    return e;
}

// A positive y is a scroll up, a negative one down, and its size is the number of notches. The
// direction field stays zero, which is SDL's normal, unflipped wheel.
SDL_Event Wheel(int y)
{
    SDL_Event e = {};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.y = y;
    return e;
}

// Positions are fractions of the window, as SDL reports touches, so 0.5 is the middle and not a
// pixel. The id is the finger's identity across its down, motion and up events.
SDL_Event Finger(Uint32 type, SDL_FingerID id, float x, float y)
{
    SDL_Event e = {};
    e.type = type;
    e.tfinger.fingerId = id;
    e.tfinger.x = x;
    e.tfinger.y = y;
    return e;
}

class VidEvents : public testing::Test {
    // As a member it is built before SetUp and destroyed after TearDown, so its lifetime encloses
    // both, in the derived fixtures too.
    enginestate_guard_t engine_state;
protected:
    void SetUp() override
    {
        VIDFixture_Environment();
        Memory_Init();
        Cmd_Init();
        // Run inside the capture so that what the start prints stays out of the test output; the
        // returned text is dropped.
        Capture_Printed(VID_Shared_Init);
        SCR_Init();
        // The speeds behind the numbers in the stick tests below: 400 forward, 350 sideways, 140
        // for yaw and 150 for pitch.
        for (cvar_t *var : {&cl_upspeed, &cl_forwardspeed, &cl_sidespeed, &cl_yawspeed, &cl_pitchspeed})
            Cvar_RegisterVariable(var);
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_JOYSTICK), 0) << SDL_GetError();
        // Starting the subsystems can queue events of its own. The pump brings them into the queue
        // and the flush drops them, so the first Pump of a test sees just what it pushed.
        SDL_PumpEvents();
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        // The hook is swapped after the start-up calls, and the old one is kept for TearDown. From
        // here on key events land in vid_calls instead of the engine's key handling.
        saved = vid_keyevent;
        vid_keyevent = VID_RecordKey;
        vid_calls.clear();
    }
    void TearDown() override
    {
        vid_keyevent = saved;
        // The slots and SDL's modifier state are globals that outlive the fixture. A finger or a
        // num lock left over from one test would otherwise show up in the next.
        std::memset(vid_touch_slots, 0, sizeof(vid_touch_slots));
        SDL_SetModState(KMOD_NONE);
        // SDL counts the starts of each subsystem, so this has to name the same flags as the start
        // in SetUp.
        SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_JOYSTICK);
    }
    // The key events one pump makes of the events.
    static std::vector<keycall_t> Pump(const std::vector<SDL_Event> &events)
    {
        vid_calls.clear();
        // Each event is copied because SDL_PushEvent wants a non-const pointer; SDL copies it
        // again into its queue. A result of 1 means queued, while 0 would mean that a filter
        // dropped it.
        for (SDL_Event e : events)
            EXPECT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
        // One pump handles the whole batch in the order pushed. The tests of a key followed by its
        // text rely on both being in the queue together.
        VID_PumpEvents();
        return vid_calls;
    }
    vid_keyevent_t saved = nullptr;
};

TEST_F(VidEvents, KeysTextMouseAndWheelBecomeKeyEvents)
{
    // A press takes its character from a text event right behind it: bytes c3 a9 decode to 0xe9,
    // and the 'x' after it is dropped. Any other event behind the press leaves the character 0,
    // and so does a release. Text with no key before it comes as a press and release of key 1. A
    // wheel step of n gives n such pairs, on 515 for up and 516 for down.
    const struct {
        const char *name;
        std::vector<SDL_Event> events;
        std::vector<keycall_t> calls;
    } cases[] = {
        {"key then its text", {Key(SDLK_a, true), Text("a"), Key(SDLK_a, false)}, {{'a', 'a', true}, {'a', 0, false}}},
        {"key then text of two characters", {Key(SDLK_e, true), Text("\xc3\xa9x")}, {{'e', 0xe9, true}}},
        {"key then mouse", {Key(SDLK_b, true), Button(1, true)}, {{'b', 0, true}, {512, 0, true}}},
        {"key then key", {Key(SDLK_UP, true), Key(SDLK_UP, false)}, {{128, 0, true}, {128, 0, false}}},
        {"key alone", {Key(SDLK_F5, true)}, {{139, 0, true}}},
        {"text alone, its first character only", {Text("\xe2\x82\xac!")}, {{1, 0x20ac, true}, {1, 0x20ac, false}}},
        {"wheel up 3", {Wheel(3)}, {{515, 0, true}, {515, 0, false}, {515, 0, true}, {515, 0, false},
                                    {515, 0, true}, {515, 0, false}}},
        {"wheel down 2", {Wheel(-2)}, {{516, 0, true}, {516, 0, false}, {516, 0, true}, {516, 0, false}}},
        {"unmapped key", {Key('{', true)}, {{0, 0, true}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<keycall_t> calls = Pump(c.events);
        EXPECT_TRUE(calls == c.calls) << Describe(calls);
    }
}

TEST_F(VidEvents, MouseButtonsMapToTheirKeys)
{
    std::vector<SDL_Event> events;
    std::vector<keycall_t> expected;
    // Indexed by button - 1. SDL numbers the middle button 2 and the right one 3, but their keys
    // are 514 and 513, so the second and third entries are out of numeric order.
    const int keys[] = {512, 514, 513, 517, 518, 519, 520, 521, 522, 523, 524, 525, 526, 527, 528, 529};
    // Runs one button past the table. Button 17 is pushed but adds nothing to the expected list,
    // so it has to be ignored; the check on 16 also keeps the index inside the array.
    for (int button = 1; button <= 17; ++button) {
        events.push_back(Button(button, true));
        events.push_back(Button(button, false));
        if (button <= 16) {
            expected.push_back({keys[button - 1], 0, true});
            expected.push_back({keys[button - 1], 0, false});
        }
    }
    std::vector<keycall_t> calls = Pump(events);
    EXPECT_TRUE(calls == expected) << Describe(calls);

    // In touchscreen mode the same two button events that gave key 512 above must give nothing.
    Cvar_SetValueQuick(&vid_touchscreen, 1);
    calls = Pump({Button(1, true), Button(1, false)});
    EXPECT_TRUE(calls.empty()) << Describe(calls);
}

TEST_F(VidEvents, TheKeypadFollowsNumLock)
{
    // With num lock on, the digit keys are 157 plus the digit, so 8 gives 165 and 3 gives 160.
    // With it off they become navigation keys, 8 giving 128, the same key as the up arrow. The 5
    // is 162 either way.
    const struct {
        SDL_Keycode sym;
        int on, off;
    } cases[] = {{SDLK_KP_8, 165, 128}, {SDLK_KP_5, 162, 162}, {SDLK_KP_0, 157, 147},
                 {SDLK_KP_PERIOD, 167, 148}, {SDLK_KP_3, 160, 149}};
    for (const auto &c : cases) {
        SCOPED_TRACE(SDL_GetKeyName(c.sym));
        // The pushed events are identical in both rounds, so SDL's global modifier state is the
        // only thing that tells them apart. It has to be set before the pump. Releases are used
        // because they carry no character.
        SDL_SetModState(KMOD_NUM);
        std::vector<keycall_t> calls = Pump({Key(c.sym, false)});
        EXPECT_TRUE((calls == std::vector<keycall_t>{{c.on, 0, false}})) << Describe(calls);
        SDL_SetModState(KMOD_NONE);
        calls = Pump({Key(c.sym, false)});
        EXPECT_TRUE((calls == std::vector<keycall_t>{{c.off, 0, false}})) << Describe(calls);
    }
}

TEST_F(VidEvents, FingersTakeSlotsUpToTen)
{
    std::vector<SDL_Event> down;
    // Eleven fingers for ten slots, with ids 100 to 110 and x growing by 0.05 each, so a slot's
    // contents tell which finger it holds.
    for (int id = 0; id < 11; ++id)
        down.push_back(Finger(SDL_FINGERDOWN, 100 + id, 0.05f * float(id), 0.5f));
    EXPECT_EQ(Capture_Printed([&] { Pump(down); }), "");      // developer messages stay off
    // The ten slots are still taken from the first batch, so one more finger is enough to bring up
    // the message now that developer is on.
    developer.integer = 1;
    EXPECT_EQ(Capture_Printed([] { Pump({Finger(SDL_FINGERDOWN, 200, 0.9f, 0.9f)}); }), "Too many fingers at once!\n");
    // The first value of a slot is the finger's id plus one, which leaves 0 to mean a free slot
    // even for a finger with id 0. The next two are x and y: slot 3 holds 104 and x 0.15.
    for (int slot = 0; slot < 10; ++slot) {
        EXPECT_EQ(vid_touch_slots[slot][0], float(100 + slot + 1)) << slot;
        EXPECT_FLOAT_EQ(vid_touch_slots[slot][1], 0.05f * float(slot)) << slot;
    }
    EXPECT_EQ(vid_touch_slots[10][0], 0);

    // Finger 103 sits in slot 3 and finger 101 in slot 1, so one pump moves the one and frees the
    // other; each is found by its id.
    Pump({Finger(SDL_FINGERMOTION, 103, 0.7f, 0.25f), Finger(SDL_FINGERUP, 101, 0, 0)});
    EXPECT_FLOAT_EQ(vid_touch_slots[3][1], 0.7f);
    EXPECT_FLOAT_EQ(vid_touch_slots[3][2], 0.25f);
    EXPECT_EQ(vid_touch_slots[1][0], 0);
    EXPECT_FLOAT_EQ(vid_touch_slots[1][1], 0.05f);  // a freed slot keeps its position
    // The freed slot takes the next finger; lifting a finger that holds none only says so.
    Pump({Finger(SDL_FINGERDOWN, 300, 0.2f, 0.2f)});
    EXPECT_EQ(vid_touch_slots[1][0], 301.0f);
    EXPECT_EQ(Capture_Printed([] { Pump({Finger(SDL_FINGERUP, 999, 0, 0)}); }),
              "No SDL_FINGERDOWN event matches this SDL_FINGERMOTION event\n");
    EXPECT_TRUE(vid_calls.empty()) << Describe(vid_calls);
}

// A virtual joystick of 18 axes and 40 buttons; the input frames run on a
// host time the test sets.
class VidJoystick : public VidEvents {
protected:
    void SetUp() override
    {
        // The base comes first because it starts the joystick subsystem, without which no virtual
        // device can be attached.
        VidEvents::SetUp();
        index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 18, 40, 0);
        ASSERT_GE(index, 0) << SDL_GetError();
        // The test's own handle, used to set the axes and buttons. SDL counts the opens of a
        // device, so the engine can open and close the same one without ending this handle.
        device = SDL_JoystickOpen(index);
        ASSERT_NE(device, nullptr) << SDL_GetError();
    }
    void TearDown() override
    {
        // Closed by the variables and its held buttons let go, as a player would.
        Cvar_Set("joy_enable", "0");
        // With joy_enable at 0 this closes the engine's device, and the frame after it turns
        // buttons still held into releases. Both run before the base TearDown, while the recorder
        // is still installed.
        VID_SelectJoystick();
        Frame(host.realtime);
        SDL_JoystickClose(device);
        SDL_JoystickDetachVirtual(index);
        VidEvents::TearDown();
    }
    // One input frame's key events at host time t.
    static std::vector<keycall_t> Frame(double t)
    {
        // Values set on a virtual device take effect only at the next update, so this must come
        // before the state is read.
        SDL_JoystickUpdate();
        // The button repeat is timed by this clock, so a test picks the moments itself instead of
        // waiting for real time to pass.
        host.realtime = t;
        vid_calls.clear();
        joystick_state_t state;
        VID_ReadJoystickState(&state);
        VID_JoystickMove(&state);
        return vid_calls;
    }
    void Axis(int axis, Sint16 value) { SDL_JoystickSetVirtualAxis(device, axis, value); }
    void ButtonDown(int button, bool down) { SDL_JoystickSetVirtualButton(device, button, down); }
    int index = -1;
    SDL_Joystick *device = nullptr;
};

TEST_F(VidJoystick, OpensByTheVariablesAndRepeatsHeldButtons)
{
    // joy_enable has not been set yet, so this only counts the devices and opens none. The count
    // is compared with SDL's own, as the machine may have other joysticks besides the virtual one.
    VID_SelectJoystick();
    EXPECT_EQ(Cvar_VariableValue("joy_detected"), float(SDL_NumJoysticks()));
    EXPECT_EQ(Cvar_VariableValue("joy_active"), 0);
    Cvar_Set("joy_index", std::to_string(index).c_str());
    Cvar_Set("joy_enable", "1");
    const std::string opened = Capture_Printed(VID_SelectJoystick);
    EXPECT_NE(opened.find("with 18 axes, 40 buttons, 0 balls)\n"), std::string::npos) << opened;
    EXPECT_EQ(opened.find("Joystick " + std::to_string(index) + " opened (SDL_Joystick " + std::to_string(index)), 0u)
        << opened;
    EXPECT_EQ(Cvar_VariableValue("joy_active"), 1);
    // Nothing has changed since the last call, so the device stays open and is not announced
    // again.
    EXPECT_EQ(Capture_Printed(VID_SelectJoystick), "");

    // A button's key is 768 plus its number, so button 0 gives 768 and button 17 gives 785.
    ButtonDown(0, true);
    ButtonDown(17, true);
    ButtonDown(39, true);                  // past the 32 the state holds
    // The frames depend on one another and on their order. The press comes at 10.0, nothing at
    // 10.4, and the first repeat at 10.5, half a second on. After that the repeats come faster:
    // none at 10.55, the next at 10.6.
    const struct {
        double t;
        std::vector<keycall_t> calls;
    } frames[] = {
        {10.0, {{768, 0, true}, {785, 0, true}}},
        {10.4, {}},
        {10.5, {{768, 0, true}, {785, 0, true}}},
        {10.55, {}},
        {10.6, {{768, 0, true}, {785, 0, true}}},
    };
    for (const auto &f : frames) {
        SCOPED_TRACE(f.t);
        const std::vector<keycall_t> calls = Frame(f.t);
        EXPECT_TRUE(calls == f.calls) << Describe(calls);
    }
    ButtonDown(0, false);
    // A release is sent at once and does not wait for the repeat time. Button 17 is still held but
    // stays silent, its last repeat being only 0.01 seconds old.
    const std::vector<keycall_t> calls = Frame(10.61);
    EXPECT_TRUE((calls == std::vector<keycall_t>{{768, 0, false}})) << Describe(calls);
}

TEST_F(VidJoystick, AxesMoveAndTurnAndCanBeArrows)
{
    Cvar_Set("joy_index", std::to_string(index).c_str());
    Cvar_Set("joy_enable", "1");
    Capture_Printed(VID_SelectJoystick);
    Axis(1, 16000);                        // forward axis, sensitivity -1; inside the arrows' dead zone
    Axis(0, -32767);                       // side
    Axis(2, 32767);                        // yaw, sensitivity -1
    Axis(17, 32767);                       // past the 16 the state holds
    // Start from no movement and a yaw of 90, so that the results are this frame's work alone.
    // Turning is scaled by the frame time of 0.5, giving 90 - 70 = 20; the move speeds are not.
    cl.cmd = {};
    cl.viewangles[1] = 90;
    cl.realframetime = 0.5;
    std::vector<keycall_t> calls = Frame(1);
    EXPECT_TRUE((calls == std::vector<keycall_t>{{842, 0, true}})) << Describe(calls);   // JOY_LEFT
    // 16000 of 32767 is about 0.49, short of the half that makes a key, yet it still moves: about
    // -195 units.
    EXPECT_NEAR(cl.cmd.forwardmove, -400 * 16000.0f / 32767, 0.01f);
    EXPECT_FLOAT_EQ(cl.cmd.sidemove, -350);
    EXPECT_FLOAT_EQ(cl.cmd.upmove, 0);      // joy_axisup -1: no up movement
    EXPECT_FLOAT_EQ(cl.viewangles[1], 90 - 0.5f * 140);

    // As arrows, past the half dead zone; the keyboard's arrows wait for the stick to return.
    Cvar_Set("joy_axiskeyevents", "1");
    // The stick is now fully down while the side axis is still fully left, so two arrows are
    // pressed at once, 129 and 130.
    Axis(1, 32767);
    calls = Frame(2);
    EXPECT_TRUE(calls == (std::vector<keycall_t>{{129, 0, true}, {130, 0, true}})) << Describe(calls);
    // The stick holds down and left, yet the keyboard's up arrow is blocked as well. The pump
    // below drops both its press and its release, while 'w' passes.
    EXPECT_TRUE(VID_JoystickBlocksArrowKey(128));
    EXPECT_FALSE(VID_JoystickBlocksArrowKey('w'));
    calls = Pump({Key(SDLK_UP, true), Key(SDLK_UP, false), Key(SDLK_w, false)});
    EXPECT_TRUE((calls == std::vector<keycall_t>{{'w', 0, false}})) << Describe(calls);
    Axis(1, 0);
    Axis(0, 0);
    calls = Frame(3);
    EXPECT_TRUE(calls == (std::vector<keycall_t>{{129, 0, false}, {130, 0, false}})) << Describe(calls);
    EXPECT_FALSE(VID_JoystickBlocksArrowKey(128));
}

// The touch layouts over fingers set in the slots; the console is 640 x 480.
class VidTouch : public VidEvents {
protected:
    void SetUp() override
    {
        VidEvents::SetUp();
        // The size is fixed so that the tests can give positions in console units. The whole
        // struct is saved, as the real size must come back afterwards.
        savedvid = vid;
        vid.width = 640;
        vid.height = 480;
        Cvar_SetValueQuick(&vid_touchscreen, 1);
        Cvar_SetValueQuick(&vid_touchscreen_density, 2);
        host.realtime = 10;
    }
    void TearDown() override
    {
        // Every finger lifted and the layouts run once more, so that no control stays held.
        std::memset(vid_touch_slots, 0, sizeof(vid_touch_slots));
        key_dest = key_game;
        key_consoleactive = 0;
        // Time moves on by a second so that a cursor click still being held has run out when the
        // layouts run below.
        host.realtime += 1;
        VID_TouchscreenGeneric();
        VID_TouchPuckCursor(0, 0, 0, 0);
        VID_TouchscreenIronsquall();
        // Put back only after the layouts have run, since they are measured against the 640 x 480
        // console.
        vid = savedvid;
        vid_ironsquall_showing_mousecursor = nullptr;
        vid_ironsquall_showing_map = nullptr;
        VidEvents::TearDown();
    }
    // Replaces the whole set of fingers: slots not named become free, so an empty list lifts every
    // finger. Slot i gets id i + 1, which is not 0 and so counts as held. Console units become
    // window fractions, (320, 240) giving 0.5 and 0.5.
    static void Fingers(const std::vector<std::pair<float, float>> &at)
    {
        std::memset(vid_touch_slots, 0, sizeof(vid_touch_slots));
        for (std::size_t i = 0; i < at.size(); ++i) {
            vid_touch_slots[i][0] = float(i + 1);
            vid_touch_slots[i][1] = at[i].first / 640;
            vid_touch_slots[i][2] = at[i].second / 480;
        }
    }
    // The key events of one generic frame with fingers at console positions.
    static std::vector<keycall_t> Generic(const std::vector<std::pair<float, float>> &at)
    {
        Fingers(at);
        vid_calls.clear();
        // The layout appends its controls to this list, so it has to start empty or the count
        // would include the frames before.
        scr_numtouchareas = 0;
        VID_TouchscreenGeneric();
        return vid_calls;
    }
    viddef_t savedvid;
};

TEST_F(VidTouch, GenericButtonsSendTheirKeysOnChange)
{
    const struct {
        const char *name;
        std::pair<float, float> at;
        int key;
    } cases[] = {
        {"console", {10, 10}, 96},    {"menu", {100, 10}, 27},      {"jump", {20, 330}, 32},
        {"attack", {520, 330}, 512},  {"attack 2", {600, 330}, 513}, {"move stick", {64, 416}, 517},
        {"aim stick", {576, 416}, 518},
    };
    // Each control is touched, held for a second frame and let go. A key event belongs to the
    // change of state, so the middle frame must be silent.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<keycall_t> calls = Generic({c.at});
        EXPECT_TRUE((calls == std::vector<keycall_t>{{c.key, 0, true}})) << Describe(calls);
        calls = Generic({c.at});
        EXPECT_TRUE(calls.empty()) << Describe(calls);   // held: no new event
        calls = Generic({});
        EXPECT_TRUE((calls == std::vector<keycall_t>{{c.key, 0, false}})) << Describe(calls);
    }
    // The game layout lists its seven controls for the screen to draw.
    Generic({});
    EXPECT_EQ(scr_numtouchareas, 7);
    EXPECT_STREQ(scr_touchareas[2].pic, "gfx/touch_movebutton.tga");
    EXPECT_FLOAT_EQ(scr_touchareas[2].rect[1], 480 - 128);
}

TEST_F(VidTouch, SticksMoveAndTurn)
{
    // The move stick is centred on (64, 416) and the aim stick on (576, 416), each reaching 64
    // units. A finger at (0, 352) is a full step on both axes, so it is shortened to length 1,
    // about 0.707 each way. Aiming is scaled by the frame time: a full left turn gives 140 * 0.25
    // = 35 degrees.
    const struct {
        const char *name;
        std::pair<float, float> at;
        float forward, side, pitch, yaw;
    } cases[] = {
        {"move left edge", {0, 416}, 0, -350, 0, 0},
        {"move top", {64, 352}, 400, 0, 0, 0},
        {"move corner: a unit vector", {0, 352}, 400 * 0.70710678f, -350 * 0.70710678f, 0, 0},
        {"aim left", {512, 416}, 0, 0, 0, 140 * 0.25f},
        {"aim down", {576, 479}, 0, 0, 150 * 0.25f * (63.0f / 64), 0},
    };
    cl.realframetime = 0.25;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cl.cmd = {};
        cl.viewangles[0] = cl.viewangles[1] = 0;
        Generic({c.at});
        EXPECT_NEAR(cl.cmd.forwardmove, c.forward, 0.5f);
        EXPECT_NEAR(cl.cmd.sidemove, c.side, 0.5f);
        EXPECT_NEAR(cl.viewangles[0], c.pitch, 0.1f);
        EXPECT_NEAR(cl.viewangles[1], c.yaw, 0.1f);
        // Lifts the finger so that the next case starts from a stick at rest and not from a held
        // one.
        Generic({});
    }
}

TEST_F(VidTouch, LeavingTheGameReleasesTheHeldStick)
{
    Generic({{64, 416}});
    key_consoleactive = KEY_CONSOLEACTIVE_USER;
    cl.cmd = {};
    // The finger has not moved, but the console layout has no move stick, so the held one must be
    // released or its key would stay down.
    std::vector<keycall_t> calls = Generic({{64, 416}});
    EXPECT_TRUE((calls == std::vector<keycall_t>{{517, 0, false}})) << Describe(calls);
    EXPECT_EQ(key_consoleactive, KEY_CONSOLEACTIVE_USER);   // typing: the console stays
    SDL_StopTextInput();
    Generic({{64, 416}});
    EXPECT_EQ(key_consoleactive, 0);       // no text input: the console closes
    EXPECT_FLOAT_EQ(cl.cmd.forwardmove, 0);

    key_dest = key_menu;
    calls = Generic({{400, 200}});
    EXPECT_TRUE(calls.empty()) << Describe(calls);
    calls = Generic({{300, 200}});         // the screen control, laid out on the left half, clicks
    EXPECT_TRUE((calls == std::vector<keycall_t>{{512, 0, true}})) << Describe(calls);
}

TEST_F(VidTouch, MarginsDeadZonesAndTheFullList)
{
    // The area spans 100 to 200 in x. A control at rest takes a finger slightly outside it, 15
    // units but not 30. A held one keeps its finger much further out, 90 units but not 110, so a
    // sliding finger does not lose the control.
    const struct {
        const char *name;
        int state;
        float x;
        int active;
    } cases[] = {
        {"idle, 30 units out", 0, 70, 0},   {"idle, 15 units out", 0, 85, 1}, {"held, 90 units out", 1, 10, 1},
        {"held, 110 units out", 1, -10, 0}, {"inside", 0, 150, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Fingers({{c.x, 150}});
        // A finger claimed in one case would be unavailable to the next, so the claims are reset
        // each time. Only a control that becomes active claims its finger.
        std::fill_n(vid_touch_claims, VID_TOUCH_SLOTS, 0);
        int state = c.state;
        VID_TouchArea(0, nullptr, nullptr, &state, 0, false, 100, 100, 100, 100, 0, 100, 100);
        EXPECT_EQ(state, c.active);
        EXPECT_EQ(vid_touch_claims[0], c.active);
    }
    // Filled with 9 so that a result of 0 shows the function wrote it. The finger is 5 units from
    // the centre at 150, a tenth of the half width of 50 and so under the dead zone of 0.2.
    float move[3] = {9, 9, 9};
    Fingers({{155, 150}});
    int state = 0;
    VID_TouchArea(0, nullptr, move, &state, 0, false, 100, 100, 100, 100, 0.2f, 0, 0);
    EXPECT_EQ(state, 1);                   // active, but within the dead zone
    EXPECT_EQ(move[0], 0);
    EXPECT_EQ(move[2], 0);
    move[0] = move[1] = 9;
    VID_TouchArea(0, nullptr, move, nullptr, 0, false, 100, 100, 0, 100, 0, 0, 0);   // no size: untouched
    EXPECT_EQ(move[0], 0);
    EXPECT_EQ(move[1], 0);

    scr_numtouchareas = 0;
    Fingers({});
    // Asks for five areas more than the list holds; the surplus is dropped and the count stops at
    // the limit.
    for (int i = 0; i < SCR_MAXTOUCHAREAS + 5; ++i)
        VID_TouchArea(0, "pic", nullptr, nullptr, 0, false, 0, 0, 10, 10, 0, 0, 0);
    EXPECT_EQ(scr_numtouchareas, SCR_MAXTOUCHAREAS);
}

TEST_F(VidTouch, ATapOnTheCursorClicksAndADragMovesIt)
{
    cvar_t *showing = Cvar_Get("ironsquall_showing_mousecursor", "1", 0, nullptr);
    vid_ironsquall_showing_mousecursor = showing;
    const auto frame = [](std::vector<std::pair<float, float>> at, double t) {
        Fingers(at);
        host.realtime = t;
        vid_calls.clear();
        scr_numtouchareas = 0;
        VID_TouchPuckCursor(120, 120, 60, 60);   // sides of whole binary fractions of the window
        return vid_calls;
    };
    // The cursor is centred on (150, 150). Half a unit of travel still counts as a tap, so the
    // press comes when the finger lifts at 10.04. It is held through 10.1 and released by 10.15
    // with no finger involved.
    EXPECT_TRUE(frame({{150, 150}}, 10).empty());
    EXPECT_STREQ(scr_touchareas[0].pic, "gfx/gui/touch_puck_cur_touch.tga");
    EXPECT_TRUE(frame({{150.5f, 150}}, 10.02).empty());
    std::vector<keycall_t> calls = frame({}, 10.04);
    EXPECT_TRUE((calls == std::vector<keycall_t>{{512, 0, true}})) << Describe(calls);
    EXPECT_TRUE(frame({}, 10.1).empty());
    EXPECT_STREQ(scr_touchareas[0].pic, "gfx/gui/touch_puck_cur_click.tga");
    calls = frame({}, 10.15);
    EXPECT_TRUE((calls == std::vector<keycall_t>{{512, 0, false}})) << Describe(calls);

    // A drag: the window cursor follows the finger's travel, and no click.
    vid_window_mouse_x = vid_window_mouse_y = 0;
    EXPECT_TRUE(frame({{160, 150}}, 20).empty());   // 40 and 30 units into the cursor
    EXPECT_TRUE(frame({{170, 165}}, 20.02).empty());
    // The grab offset of 40 and 30 is kept: 170 - 40 = 130 and 165 - 30 = 135.
    EXPECT_FLOAT_EQ(vid_window_mouse_x, 130);      // the cursor's corner after the travel
    EXPECT_FLOAT_EQ(vid_window_mouse_y, 135);
    // Looked at once on lifting and again a second later, so neither an immediate nor a delayed
    // click can slip by.
    EXPECT_TRUE(frame({}, 20.04).empty());
    EXPECT_TRUE(frame({}, 21).empty());
}

// The Ironsquall layout at density 2 (its scale s is 1): one finger per row.
TEST_F(VidTouch, IronsquallControlsSendTheirKeys)
{
    const auto frame = [](std::vector<std::pair<float, float>> at) {
        Fingers(at);
        vid_calls.clear();
        scr_numtouchareas = 0;
        VID_TouchscreenIronsquall();
        return vid_calls;
    };
    const struct {
        const char *name;
        std::pair<float, float> at;
        int weapon, developer;
        std::vector<int> keys;
    } cases[] = {
        {"q", {10, 10}, 0, 0, {'q'}},
        {"console while developer", {10, 120}, 0, 1, {96}},
        {"no console otherwise", {10, 120}, 0, 0, {}},
        {"menu", {10, 180}, 0, 0, {27}},
        {"map", {600, 50}, 0, 0, {'m'}},
        {"b", {600, 150}, 0, 0, {'b'}},
        {"shift strip", {320, 440}, 0, 0, {134}},
        {"aim, secondary and third share a finger", {512, 250}, 0, 0, {513, 514}},
        {"weapon action with the shockwave", {100, 200}, 12, 0, {32}},
        {"no weapon action otherwise", {100, 200}, 3, 0, {}},
    };
    // Weapon and developer are set before the touch because they decide whether some controls
    // exist at all. Where a finger holds two controls, their releases come in the same order as
    // their presses.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cl.old_active_weapon = c.weapon;
        developer.integer = c.developer;
        std::vector<keycall_t> pressed, released;
        for (int key : c.keys) {
            pressed.push_back({key, 0, true});
            released.push_back({key, 0, false});
        }
        std::vector<keycall_t> calls = frame({c.at});
        EXPECT_TRUE(calls == pressed) << Describe(calls);
        calls = frame({});
        EXPECT_TRUE(calls == released) << Describe(calls);
    }
    // The overlay: the cursor's entry is not listed without its screen; the game controls are.
    frame({});
    // A fatal check, because the lines after it read the first entry.
    ASSERT_GE(scr_numtouchareas, 1);
    EXPECT_STREQ(scr_touchareas[0].pic, "gfx/gui/touch_l_thumb_dpad.tga");
    EXPECT_FLOAT_EQ(scr_touchareas[0].rect[1], 480 - 240);

    // A held console control lets go once developer is off.
    developer.integer = 1;
    frame({{10, 120}});
    developer.integer = 0;
    // The finger is still on the control, so the release comes from developer going off and not
    // from a lift.
    std::vector<keycall_t> calls = frame({{10, 120}});
    EXPECT_TRUE((calls == std::vector<keycall_t>{{96, 0, false}})) << Describe(calls);
}

TEST_F(VidTouch, IronsquallSticksAndTheMapScreen)
{
    cl.realframetime = 0.5;
    cl.cmd = {};
    cl.viewangles[0] = 0;
    // The stick's centre is (128, 352) and its reach 112, so 56 units up is half of the forward
    // speed, 200.
    Fingers({{128, 240 + 112 - 56}});      // the move stick, half way up
    VID_TouchscreenIronsquall();
    EXPECT_NEAR(cl.cmd.forwardmove, 400 * 0.5f, 0.01f);
    EXPECT_NEAR(cl.cmd.sidemove, 0, 0.01f);
    Fingers({{128 + 5, 352}});            // within the dead zone: held, no movement
    cl.cmd = {};
    VID_TouchscreenIronsquall();
    EXPECT_FLOAT_EQ(cl.cmd.forwardmove, 0);
    // The stick sends no key of its own; leaving the game lets it go as MOUSE4.
    vid_calls.clear();
    key_consoleactive = KEY_CONSOLEACTIVE_USER;
    VID_TouchscreenIronsquall();
    key_consoleactive = 0;
    EXPECT_TRUE((vid_calls == std::vector<keycall_t>{{517, 0, false}})) << Describe(vid_calls);

    cvar_t *map = Cvar_Get("ironsquall_showing_map", "1", 0, nullptr);
    vid_ironsquall_showing_map = map;
    // While the map shows, a finger in the middle of the screen is enough to press 'm', and
    // lifting it releases the key.
    Fingers({{320, 240}});
    vid_calls.clear();
    VID_TouchscreenIronsquall();
    EXPECT_TRUE((vid_calls == std::vector<keycall_t>{{'m', 0, true}})) << Describe(vid_calls);
    Fingers({});
    vid_calls.clear();
    VID_TouchscreenIronsquall();
    EXPECT_TRUE((vid_calls == std::vector<keycall_t>{{'m', 0, false}})) << Describe(vid_calls);
    vid_ironsquall_showing_map = nullptr;
}

} // namespace
