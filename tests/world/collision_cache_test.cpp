// The trace cache: exact-key lookups, ageing over 255 frames, switching it
// off, growth within a frame, cached clips and its lock under two threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cmath>
#include <limits>

#include "core/cvar.h"
#include "core/matrixlib.h"
#include "core/thread_sdl.h"
#include "fixtures/boxmodel_fixture.h"
#include "fixtures/brush_fixture.h"
#include "render/gl_rmain.h"
#include "world/collision_cache.h"

namespace {

// Drives the trace cache through its lookups, its frame and reset calls and its cached clips, and
// checks what is found, how many entries remain and when the array changes size. A lookup returns
// an entry whose found flag tells a hit from a miss; after a miss the caller fills in the trace,
// which the next identical lookup returns. Lookups also renew an entry's age, so the results
// depend on where the frame changes fall between them. The last test runs cached clips on one
// thread while another resets and ages the cache.
class CollisionCacheTest : public testing::Test {
protected:
    collisionfixture_t engine;
    model_t model, other;
    mat4_t identity;
    // Copied when the fixture is built and written back in TearDown, because lookups count in the
    // global r_refdef and one test clears its counters.
    render_frame_t savedframe = r_refdef;

    void SetUp() override { Mat4_SetIdentity(&identity); }
    void TearDown() override { r_refdef = savedframe; }

    collision_cachedtrace_t *Lookup(const float *start, const float *end, const model_t *m = nullptr,
                                    const mat4_t *matrix = nullptr, int hit = SUPERCONTENTS_SOLID)
    {
        return Collision_Cache_Lookup(m ? m : &model, matrix ? matrix : &identity, start, end, hit, 0, 0);
    }
};

TEST_F(CollisionCacheTest, InitSizesTheCacheFromTheVariable)
{
    EXPECT_EQ(Collision_Cache_MaxEntries(), 128);
    EXPECT_EQ(Collision_Cache_NumEntries(), 0);
}

TEST_F(CollisionCacheTest, FindsOnlyBitIdenticalKeys)
{
    constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
    mat4_t moved = identity;
    moved.m[1][3] = 1;
    mat4_t negzero = identity;
    // -0.0f compares equal to the 0 it replaces but has another sign bit, so this matrix tells a
    // bitwise comparison from a numeric one.
    negzero.m[0][1] = -0.0f;
    const float start[3] = {1, 0, 3}, end[3] = {4, 5, 6};
    const struct {
        const char *what;
        float start[3];
        const model_t *model;
        const mat4_t *matrix;
        int hit;
        bool found;
    } cases[] = {
        {"the same keys", {1, 0, 3}, nullptr, nullptr, SUPERCONTENTS_SOLID, true},
        {"-0 for 0 in the start", {1, -0.0f, 3}, nullptr, nullptr, SUPERCONTENTS_SOLID, false},
        {"-0 for 0 in the matrix", {1, 0, 3}, nullptr, &negzero, SUPERCONTENTS_SOLID, false},
        {"another start", {1, 0, 3.0001f}, nullptr, nullptr, SUPERCONTENTS_SOLID, false},
        {"another model", {1, 0, 3}, &other, nullptr, SUPERCONTENTS_SOLID, false},
        {"another matrix", {1, 0, 3}, nullptr, &moved, SUPERCONTENTS_SOLID, false},
        {"another mask", {1, 0, 3}, nullptr, nullptr, SUPERCONTENTS_BODY, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share their first key, so without the reset the first lookup would find the
        // entry left by the case before.
        Collision_Cache_Reset(1);
        collision_cachedtrace_t *made = Lookup(start, end);
        EXPECT_EQ(made->found, 0);
        // The 0.25 is a marker: a hit must return this same entry with the value still in it.
        made->trace.fraction = 0.25;
        collision_cachedtrace_t *again = Lookup(c.start, end, c.model, c.matrix, c.hit);
        EXPECT_EQ(again->found != 0, c.found);
        EXPECT_EQ(again == made, c.found);
        if (c.found) {
            EXPECT_EQ(again->trace.fraction, 0.25);
        }
    }
    const float nanstart[3] = {NaN, 0, 0};
    Lookup(nanstart, end);
    EXPECT_EQ(Lookup(nanstart, end)->found, 0) << "a NaN never matches";
}

TEST_F(CollisionCacheTest, DropsEntriesUnusedFor255Frames)
{
    const float kept[3] = {1, 1, 1}, dropped[3] = {2, 2, 2}, end[3] = {9, 9, 9};
    Lookup(kept, end);
    Lookup(dropped, end);
    // Both entries are made in frame 1 and the loop starts frames 2 to 255. In frame 255 kept is
    // still found after 254 frame changes, and that lookup renews it; dropped keeps its age from
    // frame 1.
    for (int frame = 2; frame <= 255; frame++) {
        Collision_Cache_NewFrame();
        if (frame == 255) {
            EXPECT_EQ(Lookup(kept, end)->found, 1);
        }
    }
    Collision_Cache_NewFrame();            // frame 255 ends: only what it used stays
    // Counted before the lookups below, because the miss on dropped adds an entry of its own.
    EXPECT_EQ(Collision_Cache_NumEntries(), 1);
    EXPECT_EQ(Lookup(kept, end)->found, 1);
    EXPECT_EQ(Lookup(dropped, end)->found, 0);
}

TEST_F(CollisionCacheTest, GrowsWhenOneFrameNeedsMore)
{
    const float end[3] = {0, 0, 0};
    for (int i = 0; i < 127; i++) {
        const float start[3] = {float(i), 0, 0};
        Lookup(start, end);
    }
    EXPECT_EQ(Collision_Cache_MaxEntries(), 128);
    const float next[3] = {1000, 0, 0};
    Lookup(next, end);
    EXPECT_EQ(Collision_Cache_MaxEntries(), 256) << "every entry was used in this frame";
    // Growing empties the cache: of the 128 keys looked up so far, just the one that caused the
    // growth is left.
    EXPECT_EQ(Collision_Cache_NumEntries(), 1);
    EXPECT_EQ(Lookup(next, end)->found, 1);
    // In a later frame the full array makes room from entries of older frames.
    for (int i = 0; i < 254; i++) {
        const float start[3] = {float(i), 1, 0};
        Lookup(start, end);
    }
    // The 254 new keys and the one left after the growth make 255 entries, as full as 127 were at
    // size 128. The frame change makes them old, so the next miss drops them instead of doubling
    // the array again.
    Collision_Cache_NewFrame();
    const float fresh[3] = {0, 0, 7};
    Lookup(fresh, end);
    EXPECT_EQ(Collision_Cache_MaxEntries(), 256);
    EXPECT_EQ(Collision_Cache_NumEntries(), 1);
}

TEST_F(CollisionCacheTest, SwitchedOffEveryLookupMisses)
{
    const float start[3] = {1, 2, 3}, end[3] = {4, 5, 6};
    Lookup(start, end);
    std::fill(std::begin(r_refdef.counters), std::end(r_refdef.counters), 0);
    Cvar_SetQuick(&collision_cache, "0");
    Collision_Cache_NewFrame();
    EXPECT_EQ(Collision_Cache_MaxEntries(), 1);
    EXPECT_EQ(Lookup(start, end)->found, 0);
    EXPECT_EQ(Lookup(start, end)->found, 0);
    EXPECT_EQ(r_refdef.counters[R_COUNTER_COLLISIONCACHE_TRACED], 2);
    EXPECT_EQ(r_refdef.counters[R_COUNTER_COLLISIONCACHE_CACHED], 0);
    Cvar_SetQuick(&collision_cache, "1");
    Collision_Cache_NewFrame();
    EXPECT_EQ(Collision_Cache_MaxEntries(), 128);
    Lookup(start, end);
    EXPECT_EQ(Lookup(start, end)->found, 1);
    EXPECT_EQ(r_refdef.counters[R_COUNTER_COLLISIONCACHE_CACHED], 1);
}

TEST_F(CollisionCacheTest, CachedClipsTraceOncePerKey)
{
    boxmodel_t box;
    const float mins[3] = {10, -8, -8}, maxs[3] = {26, 8, 8};
    BoxModel_Init(&box, mins, maxs, SUPERCONTENTS_SOLID);
    const float start[3] = {0, 0, 0}, end[3] = {64, 0, 0};
    trace_t first, second;
    Collision_Cache_ClipLineToWorld(&first, &box.model, start, end, SUPERCONTENTS_SOLID, 0, 0);
    Collision_Cache_ClipLineToWorld(&second, &box.model, start, end, SUPERCONTENTS_SOLID, 0, 0);
    EXPECT_EQ(box.traceline_calls, 1);
    EXPECT_EQ(box.last_end[0], 80) << "extended by collision_extendmovelength";
    // The face at x 10 lies at 0.125 of the 80 units traced, but the fraction is given for the 64
    // units asked for: 0.15625.
    EXPECT_NEAR(first.fraction, 10.0 / 64, 1e-3);
    EXPECT_EQ(second.fraction, first.fraction);
    mat4_t matrix, inverse;
    // Box and line both move by 100 in y, so the model sees the same line as before. The matrix
    // and the points passed in differ, though, so this costs one new trace.
    Mat4_CreateTranslate(&matrix, 0, 100, 0);
    Mat4_InvertSimple(&inverse, &matrix);
    const float s2[3] = {0, 100, 0}, e2[3] = {64, 100, 0};
    Collision_Cache_ClipLineToGenericEntity(&first, &box.model, &matrix, &inverse, s2, e2, SUPERCONTENTS_SOLID, 0,
                                            0);
    Collision_Cache_ClipLineToGenericEntity(&second, &box.model, &matrix, &inverse, s2, e2, SUPERCONTENTS_SOLID,
                                            0, 0);
    EXPECT_EQ(box.traceline_calls, 2);
    EXPECT_NEAR(second.fraction, 10.0 / 64, 1e-3);
    EXPECT_EQ(second.endpos[1], 100);
}

struct cachethreads_t {
    std::atomic<bool> failed{false};
    boxmodel_t box;
};

int CollisionCache_Tracer(void *data)
{
    auto *shared = static_cast<cachethreads_t *>(data);
    for (int i = 0; i < 20000; i++) {
        // i % 50 gives 50 keys used 400 times each, so the same entries are wanted again and
        // again. The lines at y 0 to 49 cross the box, which spans y -100 to 100, and share one
        // right answer, 10 / 64.
        const float start[3] = {0, float(i % 50), 0}, end[3] = {64, float(i % 50), 0};
        trace_t trace;
        Collision_Cache_ClipLineToWorld(&trace, &shared->box.model, start, end, SUPERCONTENTS_SOLID, 0, 0);
        if (std::fabs(trace.fraction - 10.0 / 64) > 1e-3)
            shared->failed = true;
    }
    return 0;
}

TEST_F(CollisionCacheTest, ResetAndAgeingRaceNoCachedTrace)
{
    cachethreads_t shared;
    const float mins[3] = {10, -100, -8}, maxs[3] = {26, 100, 8};
    BoxModel_Init(&shared.box, mins, maxs, SUPERCONTENTS_SOLID);
    thread_t *tracer = Thread_CreateThread(CollisionCache_Tracer, &shared);
    ASSERT_NE(tracer, nullptr);
    for (int i = 0; i < 3000; i++) {
        if (i % 10 == 0)
            Collision_Cache_Reset(1);
        Collision_Cache_NewFrame();
    }
    // shared lives on this stack frame and the tracer uses it to its end, so the wait must come
    // before failed is read and before the test returns.
    Thread_WaitThread(tracer, 0);
    EXPECT_FALSE(shared.failed);
}

} // namespace
