// The client's short-lived things: light styles, light flashes and their
// decay, sprite effects, beams, the temporary pool and the colormap colours.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "client/cl_effects.h"
#include "client/cl_entities.h"
#include "client/cl_main.h"
#include "client/client.h"
#include "core/cvar.h"
#include "fixtures/client_world.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/tempgame_fixture.h"
#include "gfx/palette.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_scene.h"

namespace {

// Each test gets a client started and connected anew by SetUp, then writes the global cl and
// r_scene, calls one step of the client and reads the results back. engine_state is declared
// before game, so it is destroyed after game, and both go after TearDown has run.
class CLEffects : public testing::Test {
    enginestate_guard_t engine_state;
    tempgame_t game{"cleffects"};

protected:
    void SetUp() override
    {
        ClientWorld_Start();
        ClientWorld_Connect(PROTOCOL_TOLVA);
    }
    void TearDown() override { ClientWorld_ForgetModels(); }

    // Fills the style slot directly, text and length together, since the length is a field of its
    // own. The map must fit the array: a longer one would be cut by snprintf while length still
    // counted the full text.
    static void SetStyle(int j, const char *map)
    {
        std::snprintf(cl.lightstyles[j].map, sizeof(cl.lightstyles[j].map), "%s", map);
        cl.lightstyles[j].length = int(std::strlen(map));
    }

    static mat4_t At(float x, float y, float z)
    {
        mat4_t m;
        Mat4_CreateTranslate(&m, x, y, z);
        return m;
    }

    // Makes a flash at (10, 20, 30) with colour 1, 0.5, 0.25. Red starts at 1, so color[0] later
    // reads as the share of brightness left. The decay is given in radius units per second.
    static void Flash(float radius, float decay, float lifetime)
    {
        const mat4_t m = At(10, 20, 30);
        CL_AllocLightFlash(nullptr, &m, radius, 1, 0.5f, 0.25f, decay, lifetime, 0, -1, 1, 1, CL_LIGHTFLAGS, 0.25f,
                           1, 1, 1);
    }
};

TEST_F(CLEffects, LightStylesGiveTheirValueAndItsSixteenBitForm)
{
    // Letters count from 'a' in steps of 22/256: 'm' is 12, so 12 * 22 = 264, or 1.03 as a float.
    // A map plays ten letters a second, so 0.05 is halfway through step 0 and 0.15 halfway through
    // step 1. The float value blends in both lerp settings; only the 16-bit form follows the cvar,
    // giving 0 for plain 'a' or 12.5 * 22 = 275 when blended.
    const struct {
        const char *map;
        double time;
        int lerp;
        float value;
        int value16;
    } cases[] = {
        {"", 0, 0, 1, 256},
        {"m", 0, 0, 12 * 22.0f / 256, 264},
        {"az", 0.05, 0, (0 * 0.5f + 25 * 0.5f) * 22 / 256, 0},   // step 0 is 'a', blending from the last, 'z'
        {"az", 0.05, 1, (0 * 0.5f + 25 * 0.5f) * 22 / 256, int(12.5f * 22)},
        {"az", 0.15, 0, (25 * 0.5f + 0 * 0.5f) * 22 / 256, 22 * 25},
        {"=0.5", 0, 0, 0.5f, 128},        // a number counts in 1/256 steps too
        {"=1", 0, 0, 1, 256},             // so that "=1" matches an empty style
        {"=2.25", 0, 0, 2.25f, 576},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.map << "\" at " << c.time << " lerp " << c.lerp);
        Cvar_SetValueQuick(&r_lerplightstyles, float(c.lerp));
        SetStyle(3, c.map);
        cl.time = c.time;
        CL_AddLightsToScene();
        EXPECT_NEAR(r_scene.style_brightness[3], c.value, 1e-5);
        EXPECT_EQ(r_scene.style_scale256[3], c.value16);
    }
}

TEST_F(CLEffects, LightFlashesThatCouldNotShineAreNotMade)
{
    // NaN compares false with everything, so a plain "radius <= 0" test would let it through. The
    // check on the slot's radius below would catch that too, as NaN does not equal 0.
    for (float radius : {0.0f, -5.0f, std::numeric_limits<float>::quiet_NaN()}) {
        SCOPED_TRACE(radius);
        Flash(radius, 100, 1);
        EXPECT_EQ(cl.num_dlights, 0);
        EXPECT_EQ(cl.dlights[0].radius, 0) << "a slot that reads as free";
    }
    // The first good flash lands in slot 0, so the refused ones used up nothing. Its decay is kept
    // as a share of the radius: 100 / 200 = 0.5 per second.
    Flash(200, 100, 1);
    EXPECT_EQ(cl.num_dlights, 1);
    EXPECT_FLOAT_EQ(cl.dlights[0].decay, 0.5f);
    EXPECT_EQ(cl.dlights[0].origin[2], 30);
}

TEST_F(CLEffects, LightFlashesDecayByTheirSettings)
{
    // 400 units a second on a radius of 200 is a share of 2 per second, so 0.25 s takes away half:
    // radius 200 to 100, red 1 to 0.5. A setting of 0 leaves its own value untouched.
    const struct {
        int decayradius, decaybrightness;
        float radius, red;                 // after 0.25 s
    } cases[] = {{1, 1, 100, 0.5f}, {0, 1, 200, 0.5f}, {1, 0, 100, 1}, {0, 0, 200, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.decayradius << c.decaybrightness);
        Cvar_SetValueQuick(&cl_dlights_decayradius, float(c.decayradius));
        Cvar_SetValueQuick(&cl_dlights_decaybrightness, float(c.decaybrightness));
        cl.time = 10;
        Flash(200, 400, 0.5f);
        cl.time = 10.25;
        CL_DecayLightFlashes(0.25f);
        EXPECT_FLOAT_EQ(cl.dlights[0].radius, c.radius);
        EXPECT_FLOAT_EQ(cl.dlights[0].color[0], c.red);
        EXPECT_EQ(cl.num_dlights, 1);
        // With both settings at 0 nothing has faded, so in that case it is the die time alone, 10
        // + 0.5, that ends the flash. The count returning to 0 lets the next case use slot 0
        // again.
        cl.time = 10.5;
        CL_DecayLightFlashes(0.25f);
        EXPECT_EQ(cl.dlights[0].radius, 0) << "gone by its die time";
        EXPECT_EQ(cl.num_dlights, 0);
    }
    Flash(200, 0, 0);                      // no lifetime: one frame
    CL_DecayLightFlashes(0);
    EXPECT_EQ(cl.dlights[0].radius, 0);
}

TEST_F(CLEffects, SpriteEffectsPlayTheirFramesOnceAndGo)
{
    ClientWorld_Model(7, mod_sprite, 10);
    cl.time = 5;
    const float origin[3] = {1, 2, 3};
    // Ten frames from frame 0 at ten a second: the effect lives from time 5 to 6.
    CL_Effect(origin, 7, 0, 10, 10);
    ASSERT_EQ(cl.num_effects, 1);
    int shown = -1;
    // Steps of 0.025 look at each frame about four times, and the bound of 6.05 carries the loop
    // past the end to see the effect removed.
    for (double t = 5; t < 6.05; t += 0.025) {
        cl.time = t;
        // Emptied on each pass, so that entity_list[0] is what this pass added.
        r_scene.entity_count = r_scene.frame_entity_count = 0;
        CL_AddEffectsToScene();
        // 0.025 has no exact binary form, so the summed t may fall a hair short of 6; the
        // tolerance counts that as the end.
        if (t >= 6 - 1e-9) {
            EXPECT_EQ(cl.num_effects, 0) << t;
            EXPECT_EQ(r_scene.entity_count, 0);
            continue;
        }
        ASSERT_EQ(r_scene.entity_count, 1) << t;
        const render_entity_t &e = *r_scene.entity_list[0];
        const float f = float((t - 5) * 10);
        const int n = int(f);
        EXPECT_EQ(e.animation_inputs[0].frame, n) << t;
        // The first input holds the current frame with the weight still left to it, the second the
        // frame it blends towards. At 5.025, f is 0.25: frame 0 weighs 0.75 and frame 1 is next.
        // The last frame, 9, names frame 0 as its next.
        EXPECT_NEAR(e.animation_inputs[0].lerp, 1 - (f - float(n)), 1e-4) << t;
        EXPECT_EQ(e.animation_inputs[1].frame, n < 9 ? n + 1 : 0) << t;
        EXPECT_GE(n, shown);
        shown = n;
    }
    EXPECT_EQ(shown, 9);
    // Bad arguments are reported and leave no effect behind, as the count at the end shows.
    std::string printed = Capture_Printed([&] { CL_Effect(origin, 7, 0, 10, 0.5f); });
    EXPECT_EQ(printed, "CL_Effect: framerate 0.500000 is < 1\n");
    printed = Capture_Printed([&] { CL_Effect(origin, 7, 0, 0, 10); });
    EXPECT_EQ(printed, "CL_Effect: framecount 0 is < 1\n");
    EXPECT_EQ(cl.num_effects, 0);
}

TEST_F(CLEffects, BeamsKeepOneSlotPerEntity)
{
    model_t *bolt = ClientWorld_Model(3, mod_alias);
    const float a[3] = {0, 0, 0}, b[3] = {100, 0, 0};
    // A second beam from entity 5 replaces the first, while entity 0 stands for no owner and takes
    // a new slot each time: 1 + 2 = 3.
    CL_NewBeam(5, a, b, bolt, 0);
    CL_NewBeam(5, a, b, bolt, 0);
    EXPECT_EQ(cl.num_beams, 1);
    CL_NewBeam(0, a, b, bolt, 0);
    CL_NewBeam(0, a, b, bolt, 0);
    EXPECT_EQ(cl.num_beams, 3);
    const std::string printed = Capture_Printed([&] { CL_NewBeam(40000, a, b, bolt, 0); });
    EXPECT_EQ(printed, "CL_NewBeam: invalid entity number 40000\n");
    // The invalid number is reported, yet the beam is still made, as entity 0 in slot 3. That is
    // why the loop below starts at 4 and leaves the list exactly full.
    EXPECT_EQ(cl.beams[3].entity, 0);
    for (int i = 4; i < CL_MAX_BEAMS; i++)
        CL_NewBeam(0, a, b, bolt, 0);
    EXPECT_EQ(Capture_Printed([&] { CL_NewBeam(0, a, b, bolt, 0); }), "beam list overflow!\n");
}

TEST_F(CLEffects, BeamModelsChainEveryThirtyUnits)
{
    model_t *beam = ClientWorld_Model(3, mod_alias);
    // The count is the length over 30, rounded up: 100 needs 4 models, at 0, 30, 60 and 90; 61
    // needs 3; an empty beam needs none.
    const struct {
        float end[3];
        int segments;
    } cases[] = {{{100, 0, 0}, 4}, {{0, 0, 30}, 1}, {{0, 0, 0}, 0}, {{0, 0, -61}, 3}};
    cl.mtime[0] = cl.time = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.end[0] << " " << c.end[2]);
        const float start[3] = {0, 0, 0};
        cl.num_beams = 0;
        // Beams of entity 0 do not replace each other, so the last case's beam has to be wiped or
        // it would add its models to this one.
        std::fill_n(cl.beams, CL_MAX_BEAMS, beam_t{});
        CL_NewBeam(0, start, c.end, beam, 0);
        r_scene.entity_count = r_scene.frame_entity_count = 0;
        CL_AddBeamsToScene();
        ASSERT_EQ(r_scene.entity_count, c.segments);
        for (int i = 0; i < c.segments; i++) {
            float o[3];
            Mat4_GetOrigin(&r_scene.entity_list[i]->model_to_world, o);
            // This is 0 for the empty beam, but its loop has no passes, so nothing divides by it.
            const float length = std::sqrt(c.end[0] * c.end[0] + c.end[2] * c.end[2]);
            EXPECT_NEAR(o[0], c.end[0] / length * 30 * float(i), 1e-3);
            EXPECT_NEAR(o[2], c.end[2] / length * 30 * float(i), 1e-3);
        }
    }
    cl.time = 1.3;                         // 0.2 s after the message: gone
    r_scene.entity_count = r_scene.frame_entity_count = 0;
    // The last case's beam is still in the list; this pass both skips it and brings the count
    // down.
    CL_AddBeamsToScene();
    EXPECT_EQ(r_scene.entity_count, 0);
    EXPECT_EQ(cl.num_beams, 0);
}

TEST_F(CLEffects, TheTemporaryPoolGrowsAtTheNextFrame)
{
    const int capacity = r_scene.frame_entity_capacity;
    r_scene.entity_count = 0;
    for (int i = 0; i < capacity; i++)
        ASSERT_NE(CL_NewTempEntity(0), nullptr);
    // A full pool returns null and sets a flag; the array keeps its size until
    // CL_ResetTempEntities doubles it and sets the count back to 0.
    EXPECT_EQ(CL_NewTempEntity(0), nullptr);
    EXPECT_TRUE(r_scene.frame_entities_full);
    const std::string printed = Capture_Printed([] { CL_ResetTempEntities(); });
    EXPECT_EQ(printed, "CL_NewTempEntity: grow maxtempentities from " + std::to_string(capacity) + " to " +
                           std::to_string(capacity * 2) + "\n");
    EXPECT_EQ(r_scene.frame_entity_capacity, capacity * 2);
    EXPECT_EQ(r_scene.frame_entity_count, 0);
    render_entity_t *e = CL_NewTempEntity(2.5);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->shader_time_base, 2.5);
    EXPECT_EQ(e->opacity, 1);
    EXPECT_EQ(e->tint[1], 1);
    // The scene's list has a limit of its own: the pool has just one entity in use here, and the
    // call still returns null.
    r_scene.entity_count = r_scene.entity_capacity;
    EXPECT_EQ(CL_NewTempEntity(0), nullptr) << "a full scene";
}

TEST_F(CLEffects, ColoursPickTheShirtRowByTheHighNibbleAndThePantsRowByTheLow)
{
    render_entity_t e;
    // Unbounded colours values (as internet-play players send) stay inside the rows.
    for (int colours : {0x00, 0x4B, 0xFF, 0x1FF, 0x7FFFFFFF}) {
        SCOPED_TRACE(colours);
        CL_SetEntityColormapColors(&e, colours);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(e.shirt_colour[i], palette_tables.shirt_colormap[(colours >> 4) & 15][i] / 255.0f);
            EXPECT_EQ(e.pants_colour[i], palette_tables.pants_colormap[colours & 15][i] / 255.0f);
        }
    }
    // -1 means no colours and gives black for both; masked like the others it would have picked
    // row 15 twice.
    CL_SetEntityColormapColors(&e, -1);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(e.shirt_colour[i] + e.pants_colour[i], 0);
    // The rows come from the palette: reversed ramps near their start.
    EXPECT_EQ(std::memcmp(palette_tables.shirt_colormap[4], palette_tables.rgb[16 * 4 + 12], 3), 0);
    // Row 4 begins at palette entry 76, 12 into its ramp, and row 9 at entry 148, 4 into its ramp.
    EXPECT_EQ(std::memcmp(palette_tables.shirt_colormap[9], palette_tables.rgb[16 * 9 + 4], 3), 0);
}

} // namespace
