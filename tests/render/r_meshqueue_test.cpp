// The transparent mesh queue: entries come back by distance bucket, farthest
// first and in queue order within a bucket, in runs of one callback, entity
// and light of at most 256 surfaces; the drain repairs the sort variables and
// empties the queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cvar.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "render/gl_rmain.h"
#include "render/r_main_cvars.h"
#include "render/r_meshqueue.h"

namespace {

// One callback invocation as the queue made it. The two callbacks below append these to the log
// while the queue draws, and the tests then compare the runs, and where it matters the callback,
// entity and light that each run was handed.
struct handover_t {
    meshqueue_draw_t callback;
    const void *entity;
    const rt_light_t *light;
    std::vector<int> surfaces;
};

// Grows in the order the callbacks are invoked, so its sequence is the draw order. It is shared by
// all tests and has to be cleared before a drain whose hand-overs are to be looked at alone.
std::vector<handover_t> meshqueue_log;

void RecordA(const void *entity, const rt_light_t *light, int count, const int *surfaces)
{
    // The surface numbers are copied into a vector of their own, so the record does not depend on
    // the array staying unchanged after the callback returns.
    meshqueue_log.push_back({RecordA, entity, light, std::vector<int>(surfaces, surfaces + count)});
}

// Does the same work as RecordA, but its different address gives the queue a second callback to
// split runs on, and the stored pointer tells the two apart afterwards.
void RecordB(const void *entity, const rt_light_t *light, int count, const int *surfaces)
{
    meshqueue_log.push_back({RecordB, entity, light, std::vector<int>(surfaces, surfaces + count)});
}

// Entities and lights are only compared by address.
const char entities[8] = {};
const auto *lights = reinterpret_cast<const rt_light_t *>(entities);

class MeshQueue : public testing::Test {
    // As a fixture member this is constructed before SetUp and destroyed after TearDown, so it
    // spans every engine change a test makes, including the final queue reset.
    enginestate_guard_t engine_state;
protected:
    void SetUp() override
    {
        Memory_Init();
        cls.long_term_pool = Mem_AllocPool("client (long term memory)", 0, nullptr);
        for (cvar_t *var : {&r_transparent_sortarraysize, &r_transparent_sortmindist, &r_transparent_sortmaxdist,
                            &r_transparent_useplanardistance})
            Cvar_RegisterVariable(var);
        // With the eye at the origin and the view along +x, the planar distance of a centre is
        // simply its x, while the eye distance is the length of (x, y). Expected orders can
        // therefore be read straight from the coordinates.
        r_refdef.view.eye[0] = r_refdef.view.eye[1] = r_refdef.view.eye[2] = 0;
        r_refdef.view.axis_forward[0] = 1;
        r_refdef.view.axis_forward[1] = r_refdef.view.axis_forward[2] = 0;
        MeshQueue_Reset();
        meshqueue_log.clear();
    }
    void TearDown() override { MeshQueue_Reset(); }

    // Entity and light are indices that become addresses, and the centre always has z = 0. The
    // surface number doubles as the entry's identity in the expected results, so tests give every
    // entry of a batch its own.
    static void Queue(int category, float x, float y, int entity, int surface, meshqueue_draw_t callback = RecordA,
                      int light = 0)
    {
        const float centre[3] = {x, y, 0};
        MeshQueue_QueueTransparentDraw(category, centre, callback, &entities[entity], surface, &lights[light]);
    }
    // The surfaces of each hand-over, one list per call.
    static std::vector<std::vector<int>> Drain()
    {
        // Without this, hand-overs from an earlier drain would be returned again, and the checks
        // that a second drain is empty would fail.
        meshqueue_log.clear();
        MeshQueue_DrawAll();
        std::vector<std::vector<int>> runs;
        // Only the surfaces are returned. The callback, entity and light of the same runs stay in
        // the log until the next drain, at the same index as the returned list.
        for (const handover_t &h : meshqueue_log)
            runs.push_back(h.surfaces);
        return runs;
    }
    static std::vector<int> Range(int first, int count)
    {
        std::vector<int> v(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i)
            v[std::size_t(i)] = first + i;
        return v;
    }
};

using runs_t = std::vector<std::vector<int>>;

TEST_F(MeshQueue, BucketsRunsAndSettings)
{
    struct entry_t {
        int category;
        float x, y;
        int entity, surface;
    };
    // The settings are held as strings because they go through Cvar_SetQuick. Every row sets all
    // four, so no row inherits a value from the one before it.
    struct row_t {
        const char *what;
        const char *arraysize, *mindist, *maxdist, *planar;
        std::vector<entry_t> entries;
        runs_t runs;
    };
    // In the third row the scale is 4095 / 1000, as the maximum is below the largest distance of
    // 3000. Distance 500 less the minimum of 100 gives bucket 1638, 200 gives 409, both 2000 and
    // 3000 are capped to 4095, and 50 falls below the minimum into bucket 0. In the planar pair,
    // the entry at (100, 500) is about 510 from the eye but only 100 along the view, so it swaps
    // places with the one at 300.
    const row_t rows[] = {
        {"all at distance 0 share bucket 0 with the late category, in queue order",
         "4096", "0", "32768", "0",
         {{1, 0, 0, 0, 1}, {2, 0, 0, 1, 2}, {1, 0, 0, 2, 3}, {0, 0, 0, 3, 4}},
         {{4}, {1}, {2}, {3}}},
        {"one bucket: queue order whatever the distance",
         "1", "0", "32768", "0",
         {{1, 10, 0, 0, 1}, {1, 900, 0, 1, 2}, {2, 0, 0, 2, 3}, {0, 5, 0, 3, 4}},
         {{1}, {2}, {3}, {4}}},
        {"nearer than the minimum draws last; beyond the maximum shares the farthest bucket",
         "4096", "100", "1000", "0",
         {{1, 50, 0, 0, 1}, {1, 500, 0, 1, 2}, {1, 200, 0, 2, 3}, {1, 2000, 0, 3, 4}, {1, 3000, 0, 4, 5}},
         {{4}, {5}, {2}, {3}, {1}}},
        {"farthest first by the distance to the eye",
         "4096", "0", "32768", "0",
         {{1, 100, 500, 0, 1}, {1, 300, 0, 1, 2}, {1, 10, 0, 2, 3}},
         {{1}, {2}, {3}}},
        {"planar distance: by the view plane only",
         "4096", "0", "32768", "1",
         {{1, 100, 500, 0, 1}, {1, 300, 0, 1, 2}, {1, 10, 0, 2, 3}},
         {{2}, {1}, {3}}},
        {"two alternating entities in one bucket: one call each",
         "1", "0", "32768", "0",
         {{1, 10, 0, 0, 1}, {1, 10, 0, 1, 2}, {1, 10, 0, 0, 3}, {1, 10, 0, 1, 4}},
         {{1}, {2}, {3}, {4}}},
        {"one entity in one bucket: one run",
         "4096", "0", "32768", "0",
         {{1, 10, 0, 5, 1}, {1, 10, 0, 5, 2}, {1, 10, 0, 5, 3}},
         {{1, 2, 3}}},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.what);
        Cvar_SetQuick(&r_transparent_sortarraysize, row.arraysize);
        Cvar_SetQuick(&r_transparent_sortmindist, row.mindist);
        Cvar_SetQuick(&r_transparent_sortmaxdist, row.maxdist);
        Cvar_SetQuick(&r_transparent_useplanardistance, row.planar);
        MeshQueue_Reset();
        for (const entry_t &e : row.entries)
            Queue(e.category, e.x, e.y, e.entity, e.surface);
        // Comparing lists of lists checks the grouping as well as the order: {1, 2} in one call
        // differs from {1} and {2} in two.
        EXPECT_EQ(Drain(), row.runs);
        EXPECT_TRUE(Drain().empty()) << "the drain empties the queue";
    }
}

TEST_F(MeshQueue, RunsHoldAtMost256SurfacesAndSplitOnCallbackAndLight)
{
    // All 300 entries share callback, entity, light and distance, so only the size limit can split
    // them: 256 in the first run and the remaining 44 in the second.
    for (int i = 0; i < 300; ++i)
        Queue(1, 10, 0, 0, i);
    EXPECT_EQ(Drain(), (runs_t{Range(0, 256), Range(256, 44)}));

    // Each step changes one part of the key. Surface 2 differs from 1 by callback, 3 differs from
    // 2 by light, and 4 matches 3 and joins its run.
    Queue(1, 10, 0, 0, 1);
    Queue(1, 10, 0, 0, 2, RecordB);
    Queue(1, 10, 0, 0, 3, RecordB, 1);
    Queue(1, 10, 0, 0, 4, RecordB, 1);
    EXPECT_EQ(Drain(), (runs_t{{1}, {2}, {3, 4}}));
    // The log still holds the hand-overs of the drain just above, so these indices refer to its
    // second and third runs.
    EXPECT_EQ(meshqueue_log[1].callback, RecordB);
    EXPECT_EQ(meshqueue_log[2].light, &lights[1]);
}

TEST_F(MeshQueue, TheDrainRepairsTheVariablesAndAnEmptyQueueLeavesThem)
{
    struct row_t {
        const char *arraysize, *mindist, *maxdist;
        float arraysize_after, mindist_after, maxdist_after;
    };
    // The array size is held to 1 through 32768 and the distances to 0 through 32768. A minimum of
    // 100 above a maximum of 50 goes back to 0 while the maximum stays.
    const row_t rows[] = {
        {"0", "0", "32768", 1, 0, 32768},
        {"40000", "0", "32768", 32768, 0, 32768},
        {"4096", "100", "50", 4096, 0, 50},
        {"4096", "-3", "40000", 4096, 0, 32768},
        {"4096", "0", "-5", 4096, 0, 0},
        {"2.7", "10.9", "20.2", 2.7f, 10.9f, 20.2f},   // read as integers; in range, left alone
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(testing::Message() << row.arraysize << " " << row.mindist << " " << row.maxdist);
        Cvar_SetQuick(&r_transparent_sortarraysize, row.arraysize);
        Cvar_SetQuick(&r_transparent_sortmindist, row.mindist);
        Cvar_SetQuick(&r_transparent_sortmaxdist, row.maxdist);
        // The queue must be empty here, since a drain with entries would already change the
        // variables and spoil the string comparison that follows.
        EXPECT_TRUE(Drain().empty());
        EXPECT_STREQ(r_transparent_sortarraysize.string, row.arraysize) << "an empty queue repairs nothing";
        // One entry is enough to make the drain repair the settings, and it must still come back
        // exactly once even when the row's settings were out of range.
        Queue(1, 30, 0, 0, 1);
        EXPECT_EQ(Drain(), (runs_t{{1}}));
        EXPECT_FLOAT_EQ(r_transparent_sortarraysize.value, row.arraysize_after);
        EXPECT_FLOAT_EQ(r_transparent_sortmindist.value, row.mindist_after);
        EXPECT_FLOAT_EQ(r_transparent_sortmaxdist.value, row.maxdist_after);
    }
}

TEST_F(MeshQueue, CentresThatAreNotFiniteNeitherCrashNorMisplace)
{
    // Not a number is no distance: bucket 0, with the late category in
    // queue order. An infinite one is beyond the maximum: the farthest bucket.
    Queue(2, 0, 0, 0, 1);
    Queue(1, NAN, 0, 1, 2);
    Queue(1, 50, 0, 2, 3);
    Queue(1, INFINITY, 0, 3, 4);
    Queue(1, -INFINITY, NAN, 4, 5);
    // Surface 4 is infinitely far and leads, then 3 at distance 50. Surfaces 1, 2 and 5 share
    // bucket 0 and keep their queue order; the NaN in y makes the distance of 5 not a number
    // despite its infinite x.
    EXPECT_EQ(Drain(), (runs_t{{4}, {3}, {1}, {2}, {5}}));

    Cvar_SetQuick(&r_transparent_useplanardistance, "1");
    MeshQueue_Reset();
    Queue(1, -INFINITY, 0, 0, 1);          // behind the view plane without end
    Queue(1, 0, INFINITY, 1, 2);           // along the plane: 0 x infinity is not a number
    Queue(2, 0, 0, 2, 3);
    Queue(1, 80, 0, 3, 4);
    // Only surface 4 has a positive planar distance. The others land in bucket 0 for three
    // different reasons: below the minimum, not a number, and the late category.
    EXPECT_EQ(Drain(), (runs_t{{4}, {1}, {2}, {3}}));
}

TEST_F(MeshQueue, GrowthKeepsEveryEntry)
{
    constexpr int count = 5000;            // past the first array and several doublings
    for (int i = 0; i < count; ++i)
        Queue(1, float(i % 97), 0, i % 2, i);
    std::vector<int> seen;
    for (const std::vector<int> &run : Drain())
        seen.insert(seen.end(), run.begin(), run.end());
    // Sorting drops the draw order, so the comparison asks only that each surface comes back
    // exactly once; a lost or repeated entry would both show.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, Range(0, count));
}

// The bucket of an entry as the sort is defined, from the settings as integers.
int ReferenceBucket(int category, float distance, float largest, int buckets, int mindist, int maxdist)
{
    const int highest = buckets - 1;
    if (category == 0)
        return highest;
    if (category != 1)
        return 0;
    const float d = distance - float(mindist);
    if (d < 0)
        return 0;
    // The largest distance is the raw one, before the minimum is subtracted, so with a minimum
    // above 0 and a maximum beyond the largest distance the top buckets can stay unused by
    // category 1.
    const float scale = float(highest) / std::min(largest, float(maxdist));
    return std::clamp(int(std::trunc(std::min(d, float(maxdist)) * scale)), 0, highest);
}

TEST_F(MeshQueue, SeededEntriesComeBackInBucketOrderAndQueueOrder)
{
    // The fixed seed makes the generator yield the same sequence on each run, so a failing round
    // can be repeated.
    std::mt19937 random(64);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const int buckets = std::uniform_int_distribution<int>(1, 5000)(random);
        const int mindist = std::uniform_int_distribution<int>(0, 300)(random);
        // Starting at mindist + 1 keeps the maximum above the minimum, so the drain has nothing to
        // repair and the model can use the settings as drawn.
        const int maxdist = std::uniform_int_distribution<int>(mindist + 1, 5000)(random);
        Cvar_SetValueQuick(&r_transparent_sortarraysize, buckets);
        Cvar_SetValueQuick(&r_transparent_sortmindist, mindist);
        Cvar_SetValueQuick(&r_transparent_sortmaxdist, maxdist);
        MeshQueue_Reset();
        constexpr int count = 10000;
        struct queued_t {
            int category, entity, light;
            float distance;
        };
        std::vector<queued_t> queued;
        float largest = 0;
        for (int i = 0; i < count; ++i) {
            // Half the slots are category 1, the one sorted by distance. The 7 stands for values
            // outside 0 to 2, which the model puts in bucket 0 like category 2.
            const int categories[] = {0, 1, 1, 1, 2, 7};
            const queued_t q = {categories[random() % 6], int(random() % 3), int(random() % 2),
                                float(random() % 4000)};   // whole: the eye distance is exact
            Queue(q.category, q.distance, 0, q.entity, i, (random() % 4) ? RecordA : RecordB, q.light);
            queued.push_back(q);
            // Entries of every category count here, even those whose own bucket ignores distance,
            // because the scale depends on the largest distance in the whole queue.
            largest = std::max(largest, q.distance);
        }
        // The log is read directly instead of through Drain, because the checks below need the
        // entity, light and callback of each run.
        meshqueue_log.clear();
        MeshQueue_DrawAll();
        std::vector<int> order;
        for (const handover_t &h : meshqueue_log) {
            ASSERT_GE(h.surfaces.size(), 1u);
            ASSERT_LE(h.surfaces.size(), std::size_t(MESHQUEUE_MAXRUN));
            // The surface number is the index at which the entry was queued, so it leads back to
            // the entity and light it was queued with.
            for (int s : h.surfaces) {
                EXPECT_EQ(h.entity, &entities[queued[std::size_t(s)].entity]);
                EXPECT_EQ(h.light, &lights[queued[std::size_t(s)].light]);
            }
            order.insert(order.end(), h.surfaces.begin(), h.surfaces.end());
        }
        std::vector<int> expected = Range(0, count);
        std::vector<int> bucket(count);
        for (int i = 0; i < count; ++i) {
            const queued_t &q = queued[std::size_t(i)];
            bucket[std::size_t(i)] = ReferenceBucket(q.category, q.distance, largest, buckets, mindist, maxdist);
        }
        // The indices start in queue order and the sort is stable, so equal buckets keep that
        // order while higher buckets, the farther ones, move to the front.
        std::stable_sort(expected.begin(), expected.end(),
                         [&](int a, int b) { return bucket[std::size_t(a)] > bucket[std::size_t(b)]; });
        EXPECT_EQ(order, expected);
        // Runs end only where the key changes or 256 are full.
        for (std::size_t i = 1; i < meshqueue_log.size(); ++i) {
            const handover_t &a = meshqueue_log[i - 1], &b = meshqueue_log[i];
            // Neighbouring runs with the same key are allowed only if the first was full;
            // otherwise the second should have been part of it.
            if (a.callback == b.callback && a.entity == b.entity && a.light == b.light)
                EXPECT_EQ(a.surfaces.size(), std::size_t(MESHQUEUE_MAXRUN));
        }
        EXPECT_TRUE(Drain().empty());
    }
}

} // namespace
