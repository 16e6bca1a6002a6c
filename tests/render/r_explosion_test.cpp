// Explosion shells in a fixture room with real traces: how they start, grow
// and fade, flatten against a wall, share the 64 slots, stop with
// r_drawexplosions 0, refuse a lifetime of 0, and add their light.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "client/cl_main.h"
#include "fixtures/z1map_fixture.h"
#include "models/model_shared.h"
#include "render/r_explosion.h"
#include "render/r_meshqueue.h"
#include "render/r_modules.h"
#include "surface_gl_fixture.h"
#include "world/collision.h"

namespace {

// Spawns explosion shells in a small traced room and checks their vertices, alpha and slot count
// as the clock is moved by hand. Each test gets a freshly loaded map, a started explosion module
// and a clock at 10 seconds; it then spawns, advances time and reads the global slot array
// directly. The module has to be started before a spawn, and the clock moved before an update,
// because both work from cl.time. Slots, clock and console variables are global, so the teardown
// empties the slots and tests that change a variable set it back.
class Explosions : public SurfaceGLTest {
protected:
    void SetUp() override
    {
        SurfaceGLTest::SetUp();
        // A fatal assertion in the base setup only leaves that function, so it has to be asked for
        // here before the map is loaded.
        if (HasFatalFailure())
            return;
        Collision_Init();
        Z1Map_WriteTree(game->base(), "base", "room", Z1Map_Make(Z1Map_Room(), Z1MAP_V29));
        FS_Rescan();
        Mod_Init();
        const int state = cls.state;
        cls.state = CA_DEDICATED;
        cl.worldmodel = Mod_LoadByName("maps/room.bsp", false, false, nullptr);
        // Restored before the assertion below, so a failed load does not leave the client marked
        // as dedicated for later tests.
        cls.state = static_cast<decltype(cls.state)>(state);
        ASSERT_NE(cl.worldmodel, nullptr);
        cls.long_term_pool = Mem_AllocPool("client (long term memory)", 0, nullptr);
        for (cvar_t *v : {&cl_explosions_alpha_start, &cl_explosions_alpha_end, &cl_explosions_size_start,
                          &cl_explosions_size_end, &cl_explosions_lifetime})
            Cvar_RegisterVariable(v);
        R_Explosion_Init();
        Module().start();
        Module().newmap();
        cl.time = 10;
    }
    void TearDown() override
    {
        // Clears the live shells first, since the slot count is a global that the next test
        // expects to start at 0.
        Module().newmap();
        Module().shutdown();
        MeshQueue_Forget();
        cl.worldmodel = nullptr;
        cl.time = 0;
        Mod_Shutdown();
        SurfaceGLTest::TearDown();
    }
    static const render_module_t &Module() { return SurfaceGL_Module("R_Explosions"); }
    // Returns the highest slot in use after the spawn, which is the new shell's slot only if the
    // shell extended the count. When a lower free slot is filled, the result is still the last
    // slot: with slot 0 free and slot 2 live it returns 2.
    static int Spawn(float x, float y, float z)
    {
        const float origin[3] = {x, y, z};
        R_Explosion_Spawn(origin);
        return r_numexplosions - 1;
    }
    // Moves the clock first, so the update sees the new time. Zero seconds is a valid step and
    // runs one update at the current time.
    static void Advance(double seconds)
    {
        cl.time += seconds;
        R_Explosion_MoveAndQueue();
    }
    // The vertices the triangles use: the poles' other columns stay unused.
    static bool Used(int vertex)
    {
        return !((vertex >= 1 && vertex <= 8) || (vertex >= 73 && vertex <= 80));
    }
};

float EX_Length(const float *v)
{
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

TEST_F(Explosions, ShellsGrowFromSixteenUnitsAndFadeInHalfASecond)
{
    // Without clipping the vertices fly in straight lines, so each position can be predicted from
    // the start and the velocity alone.
    Cvar_SetValueQuick(&r_explosionclip, 0);
    const int slot = Spawn(128, 128, 64);
    ASSERT_EQ(slot, 0);
    const explosion_t &e = r_explosions[0];
    EXPECT_FLOAT_EQ(e.alpha, 1.5f);
    EXPECT_FLOAT_EQ(e.fade, 3);
    EXPECT_FLOAT_EQ(e.endtime - e.starttime, 0.5f);
    std::vector<float> factor(EXPLOSIONVERTS);
    for (int i = 0; i < EXPLOSIONVERTS; ++i) {
        if (!Used(i))
            continue;
        factor[i] = R_Explosion_NoiseFactor(i);
        ASSERT_GE(factor[i], 0.5f);
        ASSERT_LE(factor[i], 1.5f);
        // Offset from the shell's centre. Start radius and speed carry the same noise factor, so a
        // factor of 1.5 starts 24 units out and moves at 336 units a second.
        const float out[3] = {e.vert[i][0] - 128, e.vert[i][1] - 128, e.vert[i][2] - 64};
        EXPECT_NEAR(EX_Length(out), 16 * factor[i], 1e-3) << "vertex " << i;
        EXPECT_NEAR(EX_Length(e.vertvel[i]), 224 * factor[i], 1e-2) << "vertex " << i;
        // Position and velocity have to point the same way. Offset / 16 equals velocity / 224 on
        // each axis, and cross-multiplying compares them without a division.
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(out[k] * 224, e.vertvel[i][k] * 16, 1e-2) << "outward, vertex " << i;
    }
    const float before = e.vert[9][0];
    // Alpha falls by 3 a second from 1.5: after 0.125 s it is 1.125, after 0.25 s 0.75 and after
    // 0.45 s 0.15.
    const struct {
        double step;
        float alpha;
    } steps[] = {{0.125, 1.125f}, {0.125, 0.75f}, {0.2, 0.15f}};
    double elapsed = 0;
    for (const auto &s : steps) {
        Advance(s.step);
        elapsed += s.step;
        EXPECT_NEAR(e.alpha, s.alpha, 1e-4) << "after " << elapsed;
        EXPECT_NEAR(e.vert[9][0], before + e.vertvel[9][0] * float(elapsed), 1e-2) << "after " << elapsed;
    }
    Advance(0.05);                         // 0.5 s: faded out
    EXPECT_EQ(e.alpha, 0);
    EXPECT_EQ(r_numexplosions, 0);
    Cvar_SetValueQuick(&r_explosionclip, 1);
}

// Beside the west wall (x = 0) the shell flattens: no vertex passes the
// wall, and those that met it keep sliding along it.
TEST_F(Explosions, ClippedVerticesStopAtTheWallAndSlideAlongIt)
{
    // The centre is 20 units from the wall and the noise lets a vertex start up to 24 units out,
    // so some can meet the wall at the spawn itself.
    Spawn(20, 128, 64);
    const explosion_t &e = r_explosions[0];
    ASSERT_TRUE(e.clipping);
    std::vector<std::vector<float>> last(EXPLOSIONVERTS);
    int sliding = 0;
    // The checks run before each step, at 0 to 0.35 s, and the last step ends at 0.4 s, so the
    // shell is alive throughout.
    for (int step = 0; step < 8; ++step) {
        for (int i = 0; i < EXPLOSIONVERTS; ++i) {
            if (!Used(i))
                continue;
            ASSERT_GE(e.vert[i][0], -0.01f) << "vertex " << i << " step " << step;
            const bool atwall = e.vert[i][0] < 1;
            // Two samples in a row near the wall are needed, because a vertex that has only just
            // come close may not have hit it yet. The first pass has no earlier sample, hence the
            // test for empty.
            if (atwall && !last[i].empty() && last[i][0] < 1) {
                EXPECT_NEAR(e.vertvel[i][0], 0, 1e-3) << "its speed into the wall is gone, vertex " << i;
                // Adds one for each vertex and step that moved more than half a unit along the
                // wall, so a single vertex can count several times.
                sliding += std::fabs(e.vert[i][1] - last[i][1]) + std::fabs(e.vert[i][2] - last[i][2]) > 0.5f;
            }
            last[i].assign(e.vert[i], e.vert[i] + 3);
        }
        Advance(0.05);
    }
    EXPECT_GT(sliding, 8) << "vertices at the wall move along it";
}

TEST_F(Explosions, SixtyFourSlotsAndALowerShellOutlivesTheHighest)
{
    for (int i = 0; i < MAX_EXPLOSIONS; ++i)
        ASSERT_EQ(Spawn(128, 128, 64), i);
    const explosion_t copy = r_explosions[0];
    // A later time and another height make the refused shell differ from the 64 live ones, so
    // writing it over one of them would show.
    cl.time += 0.01;
    Spawn(128, 128, 32);
    EXPECT_EQ(r_numexplosions, MAX_EXPLOSIONS) << "the 65th is refused";
    for (const explosion_t &e : r_explosions)
        EXPECT_EQ(e.origin[2], 64);
    EXPECT_EQ(std::memcmp(&copy, &r_explosions[0], sizeof(copy)), 0);
    Module().newmap();
    EXPECT_EQ(r_numexplosions, 0);

    cl.time = 10;
    Spawn(100, 128, 64);                   // slot 0, until 10.5
    cl.time = 10.1;
    Spawn(128, 128, 64);                   // slot 1, until 10.6
    cl.time = 10.2;
    Spawn(156, 128, 64);                   // slot 2, until 10.7
    // Slot 2 is still live, so the count stays at 3 although slot 0 is free.
    Advance(0.35);                         // 10.55: slot 0 gone
    EXPECT_EQ(r_explosions[0].alpha, 0);
    EXPECT_EQ(Spawn(128, 100, 64), 2) << "the count stays";
    EXPECT_EQ(r_explosions[0].origin[1], 100) << "the lowest free slot";
    Advance(0.1);
    Advance(0.1);                          // 10.75: slots 1 and 2 gone, slot 0 lives until 11.05
    // With slots 1 and 2 gone the count shrinks to just past the highest live slot. The shell in
    // slot 0 must go on being updated, which the next step checks.
    EXPECT_EQ(r_numexplosions, 1);
    const float alpha = r_explosions[0].alpha, z = r_explosions[0].vert[20][2];
    EXPECT_GT(alpha, 0);
    Advance(0.1);
    EXPECT_LT(r_explosions[0].alpha, alpha) << "still fading";
    EXPECT_NE(r_explosions[0].vert[20][2], z) << "still moving";
}

TEST_F(Explosions, DrawingOffFreezesShellsAndLateOnesDieAtOnce)
{
    Spawn(128, 128, 64);
    const explosion_t copy = r_explosions[0];
    Cvar_SetValueQuick(&r_drawexplosions, 0);
    Advance(0.2);
    EXPECT_EQ(std::memcmp(&copy, &r_explosions[0], sizeof(copy)), 0) << "neither moved nor faded";
    // The clock reaches 10.6 with drawing still off, past the end at 10.5 that was set when the
    // shell started.
    Advance(0.4);
    Cvar_SetValueQuick(&r_drawexplosions, 1);
    Advance(0);                            // past its end: gone at the first update
    EXPECT_EQ(r_explosions[0].alpha, 0);
    EXPECT_EQ(r_numexplosions, 0);
}

// The fade and the speeds divide by the lifetime: at 0 no shell starts.
TEST_F(Explosions, ALifetimeOfZeroStartsNoShell)
{
    Cvar_SetValueQuick(&cl_explosions_lifetime, 0);
    Spawn(128, 128, 64);
    EXPECT_EQ(r_numexplosions, 0);
    // The whole array is read, not just the part below the count, so a slot filled without raising
    // the count would be found.
    for (const explosion_t &e : r_explosions)
        EXPECT_EQ(e.alpha, 0);
    Cvar_SetValueQuick(&cl_explosions_lifetime, 0.5f);
}

// Added over the picture: over grey the shell's frame is the black one plus
// grey, and half the alpha gives half the light.
TEST_F(Explosions, ShellsAddTheirLight)
{
    // The eye stands 88 units from the centre, well outside the shell's largest start radius of
    // 24.
    const float eye[3] = {128, 40, 64};
    Spawn(128, 128, 64);
    const explosion_t shell = r_explosions[0];
    // The map's mesh buffers belong to the backend the path switch restarts.
    cl.worldmodel = nullptr;
    Mod_Shutdown();
    // Renders one picture from the saved shell, so frames differ only in the alpha and background
    // asked for. A fade of 0 keeps the update from changing that alpha.
    const auto frame = [&](float alpha, float background) {
        r_explosions[0] = shell;
        r_explosions[0].alpha = alpha;
        r_explosions[0].fade = 0;
        View(eye, 0, 90);
        const float grey[4] = {background, background, background, 1};
        GL_Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT, grey, 1, 0);
        MeshQueue_Reset();
        R_Explosion_MoveAndQueue();
        MeshQueue_DrawAll();
        return ReadPixelsBGRA();
    };
    for (int renderpath : {RP_GL11, RP_GL20}) {
        SCOPED_TRACE(renderpath);
        StartBackend(renderpath);
        // A background of 0.25 is 63.75 in bytes, which rounds to the 64 used in the comparison
        // below.
        const std::vector<std::uint8_t> black = frame(1, 0), grey = frame(1, 0.25f), half = frame(0.5f, 0);
        int lit = 0, worst = 0;
        double worsthalf = 0;
        for (std::size_t i = 0; i < black.size(); ++i) {
            // Every fourth byte is the picture's alpha, which says nothing about added light.
            if (i % 4 == 3)
                continue;
            lit += black[i] > 8;
            worst = std::max(worst, std::abs(int(grey[i]) - std::min(255, int(black[i]) + 64)));
            // A channel cut off at 255 has lost its true brightness, so half of it would not match
            // the half-alpha frame.
            if (black[i] < 250)            // below saturation
                worsthalf = std::max(worsthalf, std::fabs(half[i] - black[i] / 2.0));
        }
        EXPECT_GT(lit, 200) << "the shell is seen";
        EXPECT_LE(worst, 2);
        EXPECT_LE(worsthalf, 2);
    }
}

} // namespace
