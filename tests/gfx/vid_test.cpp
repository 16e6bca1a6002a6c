// The video layer's pure rules: sorting mode lists, keycodes to engine keys,
// whole-word extension lookup, and the joystick's dead zones.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cmath>
#include <vector>

#include "fixtures/engine_state.h"
#include "gfx/vid.h"
#include "gfx/vid_glcaps.h"
#include "gfx/vid_input.h"
#include "gfx/vid_joystick.h"

namespace {

// Compares every field set by Mode, including those a case tells the sort to ignore. That way a
// test also pins which of several equal modes survives.
bool operator==(const vid_mode_t &a, const vid_mode_t &b)
{
    return a.width == b.width && a.height == b.height && a.bpp == b.bpp && a.refreshrate == b.refreshrate &&
           a.pixelheight_num == b.pixelheight_num && a.pixelheight_denom == b.pixelheight_denom;
}

// The refresh rate comes before the bits here, unlike in the struct, because most rows give only
// the first three arguments.
vid_mode_t Mode(int width, int height, int refresh, int bpp = 32, int num = 1, int denom = 1)
{
    return {.width = width, .height = height, .bpp = bpp, .refreshrate = refresh, .pixelheight_num = num,
            .pixelheight_denom = denom};
}

TEST(VIDSortModes, SortsAndDropsEmptyAndRepeatedModes)
{
    // With refresh ignored, 800x600 at 60 and at 75 count as one mode and the 60, first in the
    // input, is expected to stay. In the aspect row 2/2 and 1/1 are equal, since 2 * 1 = 1 * 2,
    // and 1/2 sorts before 2/2, since 1 * 2 is less than 2 * 2. A mode with a zero width or height
    // is dropped whatever the switches say.
    const struct {
        const char *name;
        std::vector<vid_mode_t> in;
        bool usebpp, userefresh, useaspect;
        std::vector<vid_mode_t> out;
    } cases[] = {
        {"refresh ignored",
         {Mode(800, 600, 60), Mode(640, 480, 60), Mode(800, 600, 75), Mode(0, 0, 0)},
         false, false, false,
         {Mode(640, 480, 60), Mode(800, 600, 60)}},
        {"refresh kept",
         {Mode(800, 600, 75), Mode(640, 480, 60), Mode(800, 600, 60)},
         false, true, false,
         {Mode(640, 480, 60), Mode(800, 600, 60), Mode(800, 600, 75)}},
        {"bits compared only when asked",
         {Mode(640, 480, 60, 32), Mode(640, 480, 60, 16)},
         true, false, false,
         {Mode(640, 480, 60, 16), Mode(640, 480, 60, 32)}},
        {"aspect by cross products",
         {Mode(640, 480, 60, 32, 2, 2), Mode(640, 480, 60, 32, 1, 2), Mode(640, 480, 60, 32, 1, 1)},
         false, false, true,
         {Mode(640, 480, 60, 32, 1, 2), Mode(640, 480, 60, 32, 2, 2)}},
        {"a zero side anywhere", {Mode(0, 480, 60), Mode(640, 0, 60), Mode(320, 200, 70)}, false, false, false,
         {Mode(320, 200, 70)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The function sorts in place, so it works on a copy of the constant row. Only the first
        // kept entries count as its result.
        std::vector<vid_mode_t> modes = c.in;
        const int kept = VID_SortModes(modes.data(), int(modes.size()), c.usebpp, c.userefresh, c.useaspect);
        // ASSERT and not EXPECT, because the loop below indexes c.out by this count.
        ASSERT_EQ(kept, int(c.out.size()));
        for (int i = 0; i < kept; ++i)
            EXPECT_TRUE(modes[i] == c.out[i]) << i << ": " << modes[i].width << "x" << modes[i].height;
    }
    // An empty list may come with a null pointer.
    EXPECT_EQ(VID_SortModes(nullptr, 0, true, true, true), 0);
}

TEST(VIDMapKey, KeycodesGiveTheEngineKeys)
{
    // A key of 0 means that the engine has no key for the code, as for F13. Num lock matters only
    // on the keypad: SDLK_KP_8 gives 165 with it and 128 without, the same as SDLK_UP, and
    // SDLK_KP_PERIOD falls back to 148, the key of SDLK_DELETE. SDLK_KP_5 has no second meaning
    // and gives 162 either way. Two codes may share a key, as SDLK_AC_BACK and SDLK_ESCAPE do with
    // 27.
    const struct {
        SDL_Keycode keycode;
        bool numlock;
        int key;
    } cases[] = {
        {SDLK_TAB, false, 9},        {SDLK_RETURN, false, 13},     {SDLK_ESCAPE, false, 27},
        {SDLK_SPACE, false, 32},     {SDLK_AT, false, 64},         {SDLK_LEFTBRACKET, false, 91},
        {SDLK_z, false, 122},        {'{', false, 0},              {SDLK_BACKSPACE, false, 127},
        {SDLK_DELETE, false, 148},   {SDLK_F1, false, 135},        {SDLK_F12, false, 146},
        {SDLK_UP, false, 128},       {SDLK_RIGHT, false, 131},     {SDLK_RCTRL, false, 133},
        {SDLK_LSHIFT, false, 134},   {SDLK_RALT, false, 132},      {SDLK_AC_BACK, false, 27},
        {SDLK_PRINTSCREEN, false, 174}, {SDLK_KP_ENTER, false, 172}, {SDLK_KP_EQUALS, true, 173},
        {SDLK_KP_8, true, 165},      {SDLK_KP_8, false, 128},      {SDLK_KP_5, true, 162},
        {SDLK_KP_5, false, 162},     {SDLK_KP_0, true, 157},       {SDLK_KP_0, false, 147},
        {SDLK_KP_PERIOD, true, 167}, {SDLK_KP_PERIOD, false, 148}, {SDLK_KP_1, false, 152},
        {SDLK_F13, false, 0},        {SDLK_MENU, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(SDL_GetKeyName(c.keycode));
        EXPECT_EQ(VID_MapKey(c.keycode, c.numlock), c.key) << "num lock " << c.numlock;
    }
}

// A name is present only as a whole word of the list.
TEST(GLExtensionListed, MatchesWholeWordsOnly)
{
    // A word must be bounded on both sides: by a space or an end of the list. The rows where the
    // longer name comes first need the search to go on after a rejected match, since the real name
    // follows later. An empty and a null list both hold nothing.
    const struct {
        const char *list;
        const char *name;
        bool listed;
    } cases[] = {
        {"GL_ARB_texture_compression_bptc GL_EXT_bgra", "GL_ARB_texture_compression", false},
        {"GL_ARB_texture_compression_bptc GL_ARB_texture_compression", "GL_ARB_texture_compression", true},
        {"GL_ARB_texture_compression", "GL_ARB_texture_compression", true},
        {"GL_X GL_ARB_texture_compression GL_Y", "GL_ARB_texture_compression", true},
        {"XGL_ARB_shadow", "GL_ARB_shadow", false},
        {"GL_ARB_shadow_ambient GL_ARB_shadow ", "GL_ARB_shadow", true},
        {"", "GL_ARB_shadow", false},
        {nullptr, "GL_ARB_shadow", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list ? c.list : "(none)");
        EXPECT_EQ(GL_ExtensionListed(c.list, c.name), c.listed);
    }
}

TEST(VIDJoystickAxisValue, DeadZoneScalesTheRestAndClamps)
{
    joystick_state_t state;
    // The rows that expect a value other than 0 read axes 0, 1 and 2, while axis 15 lies inside
    // its dead zone. A new row for another axis has to set it here first.
    state.axis[0] = 0.6f;
    state.axis[1] = -0.6f;
    state.axis[2] = 1.0f;
    state.axis[15] = 0.1f;
    // The travel beyond the dead zone is stretched to the full range: 0.6 with a dead zone of 0.2
    // gives (0.6 - 0.2) / (1 - 0.2) = 0.5. The sign of the axis is kept, and the sensitivity
    // multiplies last, so -2 turns that 0.5 into -1. An axis of 0.1 lies within 0.2 and gives 0,
    // and an axis number of 16 is out of range and gives 0 too.
    const struct {
        int axis;
        float sensitivity, deadzone, value;
    } cases[] = {
        {0, 1, 0.2f, 0.5f},
        {1, 1, 0.2f, -0.5f},
        {0, -2, 0.2f, -1.0f},
        {15, 1, 0.2f, 0},
        {0, 1, 0, 0.6f},
        {2, 3, 0, 3},                       // clamped before the sensitivity
        {-1, 1, 0, 0},                      // a negative axis switches the movement off
        {16, 1, 0, 0},
        {2, 1, 1, 0},                       // a dead zone of the whole travel: 0, not 0 x infinity
        {2, 1, 1.5f, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "axis " << c.axis << " dead zone " << c.deadzone);
        const float v = VID_JoystickAxisValue(&state, c.axis, c.sensitivity, c.deadzone);
        EXPECT_FALSE(std::isnan(v));
        // Compared with a tolerance because 0.6f and 0.2f have no exact binary form.
        EXPECT_NEAR(v, c.value, 1e-6f);
    }
}

} // namespace
