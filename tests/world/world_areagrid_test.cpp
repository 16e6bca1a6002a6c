// The area grid of a world: queries agree with a brute-force scan of the same
// entities (boxes across the edge, huge and NaN boxes included), the sizing,
// the outside-list rules, the statistics and unlinking.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "core/cvar.h"
#include "fixtures/brush_fixture.h"
#include "fixtures/console_capture.h"
#include "server/sv_main.h"
#include "vm/progsvm.h"
#include "world/world.h"

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// A world over -4096..4096 with the entity store of a VM record and no program.
class WorldAreaGridTest : public testing::Test {
protected:
    // Declared first, so it is built before the members below and destroyed after them.
    collisionfixture_t engine;
    std::unique_ptr<prvm_prog_t> prog = std::make_unique<prvm_prog_t>();
    std::unique_ptr<world_t> world = std::make_unique<world_t>();
    // Entity n owns privs[n] and edicts[n]. The area lists run through links inside privs, so this
    // storage must not move while entities are linked.
    std::vector<prvm_edict_animprivate_t> privs;
    std::vector<prvm_edict_t> edicts;

    void SetUp() override { Cvar_RegisterVariable(&sv_areagrid_mingridsize); }

    void MakeWorld(int entities, const char *mingridsize = "128")
    {
        // Set ahead of World_SetSize below, which lays out the grid.
        Cvar_SetQuick(&sv_areagrid_mingridsize, mingridsize);
        privs.assign(std::size_t(entities), {});
        edicts.assign(std::size_t(entities), {});
        // The pointers are taken after both arrays have their final size, because assign may move
        // the storage.
        for (int i = 0; i < entities; i++)
            edicts[std::size_t(i)].priv = &privs[std::size_t(i)].head;
        prog->edicts = edicts.data();
        // The whole array counts as entities in use, with entity 0 standing for the world itself.
        prog->entity_capacity = prog->num_edicts = entities;
        const float mins[3] = {-4096, -4096, -512}, maxs[3] = {4096, 4096, 512};
        World_SetSize(world.get(), "test", mins, maxs, prog.get());
    }

    void Link(int n, const float *mins, const float *maxs)
    {
        World_LinkEdict_AreaGrid(world.get(), &edicts[std::size_t(n)], mins, maxs);
    }

    std::vector<int> Query(const float *mins, const float *maxs, int maxlist = 4096)
    {
        // Holds at least one slot, so the list pointer is usable even when maxlist is 0.
        std::vector<prvm_edict_t *> list(std::size_t(std::max(maxlist, 1)));
        const int count = World_EntitiesInBox(world.get(), mins, maxs, maxlist, list.data());
        std::vector<int> numbers;
        // The count may be larger than maxlist, and slots past maxlist do not exist, so the
        // smaller of the two is the limit.
        for (int i = 0; i < std::min(count, maxlist); i++)
            numbers.push_back(int(list[std::size_t(i)] - edicts.data()));
        EXPECT_TRUE(count <= maxlist || maxlist == 0 || numbers.size() == std::size_t(maxlist));
        return numbers;
    }

    // Links in the outside list, or the number of cell links in use.
    bool InOutsideList(int n) const
    {
        const areagrid_link_t *head = &world->areagrid_outside;
        // The list is a ring through its head, so the walk ends on coming back there. An entity in
        // the outside list hangs there by its first link.
        for (const areagrid_link_t *l = head->next; l != head; l = l->next)
            if (l == &privs[std::size_t(n)].areagrid[0])
                return true;
        return false;
    }
    int LinksInUse(int n) const
    {
        int used = 0;
        // A link in use has a neighbour before it, if only the list head; a null prev means
        // unlinked.
        for (const areagrid_link_t &l : privs[std::size_t(n)].areagrid)
            used += l.prev != nullptr;
        return used;
    }
};

float RandomCoord(std::mt19937 &rng)
{
    // Of 20 equally likely draws, one gives NaN, one a huge value, one an infinity, and 17 an
    // ordinary coordinate.
    switch (std::uniform_int_distribution<int>(0, 19)(rng)) {
    case 0:
        return NaN;
    case 1:
        return std::uniform_int_distribution<int>(0, 1)(rng) ? 1e30f : -1e30f;
    case 2:
        return std::uniform_int_distribution<int>(0, 1)(rng) ? INFINITY : -INFINITY;
    default:
        return BrushFixture_Uniform(rng, -5000, 5000);   // past the grid's edges too
    }
}

void RandomBox(std::mt19937 &rng, float *mins, float *maxs)
{
    for (int i = 0; i < 3; i++) {
        mins[i] = RandomCoord(rng);
        // Nine boxes in ten extend 0 to 400 past their minimum. The tenth draws its maximum
        // separately, so it may be huge, NaN or inverted, with the maximum below the minimum.
        maxs[i] = std::uniform_int_distribution<int>(0, 9)(rng) ? mins[i] + BrushFixture_Uniform(rng, 0, 400)
                                                                : RandomCoord(rng);
    }
}

TEST_F(WorldAreaGridTest, QueriesAgreeWithBruteForce)
{
    // Runs the same random sequence with two minimum cell sizes.
    for (const char *mingrid : {"16", "128"}) {
        SCOPED_TRACE(mingrid);
        constexpr int N = 600;
        MakeWorld(N, mingrid);
        std::mt19937 rng(21);
        std::vector<std::array<float, 6>> boxes(N);
        // Starts at 1 because entity 0 is the world, which is not linked.
        for (int n = 1; n < N; n++) {
            RandomBox(rng, boxes[std::size_t(n)].data(), boxes[std::size_t(n)].data() + 3);
            Link(n, boxes[std::size_t(n)].data(), boxes[std::size_t(n)].data() + 3);
        }
        // The links stay in place after the free flag is set, so the query itself has to skip
        // these entities.
        for (int n = 1; n < N; n += 7)             // some are freed after linking
            privs[std::size_t(n)].head.free = 1;
        for (int q = 0; q < 2000; q++) {
            float mins[3], maxs[3];
            RandomBox(rng, mins, maxs);
            std::vector<int> expected;
            for (int n = 1; n < N; n++) {
                const float *b = boxes[std::size_t(n)].data();
                bool touches = !privs[std::size_t(n)].head.free;
                // Boxes that merely touch count as overlapping. A comparison with NaN is false, so
                // a NaN in the query or in the entity's box rules out a match, and the grid must
                // give the same answer.
                for (int i = 0; i < 3; i++)
                    touches = touches && mins[i] <= b[3 + i] && b[i] <= maxs[i];
                if (touches)
                    expected.push_back(n);
            }
            std::vector<int> got = Query(mins, maxs);
            // The grid reports entities in the order of its lists, while the scan goes by number.
            std::sort(got.begin(), got.end());
            ASSERT_EQ(got, expected) << "query " << q << ": " << mins[0] << " " << mins[1] << " " << mins[2]
                                     << " .. " << maxs[0] << " " << maxs[1] << " " << maxs[2];
        }
    }
}

TEST_F(WorldAreaGridTest, SizesTheGridAroundTheWorldBox)
{
    MakeWorld(2);
    for (int i = 0; i < 3; i++) {
        // The grid is 16384 wide on the three axes, although the world is 8192 wide in x and y and
        // 1024 in z. With cells of 128 that makes 16384 / 128 = 128 cells along an axis.
        EXPECT_EQ(world->areagrid_size[i], 16384);
        EXPECT_EQ(world->areagrid_mins[i], -8192);
        EXPECT_EQ(world->areagrid_maxs[i], 8192);
        // Adding the bias and dividing by the cell size gives the cell number: x = 0 falls in cell
        // (0 + 8192) / 128 = 64.
        EXPECT_EQ(world->areagrid_bias[i], 8192);
        EXPECT_EQ(1 / world->areagrid_scale[i], 128);
    }
    EXPECT_STREQ(world->name, "test");
    EXPECT_EQ(world->areagrid_marknumber, 1);
}

TEST_F(WorldAreaGridTest, LinksIntoCellsOrTheOutsideList)
{
    // Cells are 128 units wide and cell 0 starts at -8192.
    const struct {
        const char *what;
        float mins[3], maxs[3];
        bool outside;
        int links;
    } cases[] = {
        {"one cell", {0, 0, 0}, {10, 10, 10}, false, 1},
        {"4 x 4 cells", {0, 0, 0}, {500, 500, 10}, false, 16},
        {"4 x 5 cells", {0, 0, 0}, {500, 600, 10}, true, 1},
        {"past the lower edge", {-8192.5f, 0, 0}, {-8190, 1, 1}, true, 1},
        {"past the upper edge", {8191, 0, 0}, {8192, 1, 1}, true, 1},
        {"huge", {-1e30f, 0, 0}, {1e30f, 1, 1}, true, 1},
        {"infinite", {0, -INFINITY, 0}, {1, 1, 1}, true, 1},
        {"NaN", {NaN, 0, 0}, {1, 1, 1}, true, 1},
        {"NaN maximum", {0, 0, 0}, {1, NaN, 1}, true, 1},
    };
    MakeWorld(2);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Entity 1 is linked again without an unlink in between, so the exact link count also
        // shows that the links of the previous box are gone.
        Link(1, c.mins, c.maxs);
        EXPECT_EQ(InOutsideList(1), c.outside);
        EXPECT_EQ(LinksInUse(1), c.links);
        // The z maximum is finite in these rows; a NaN would not compare equal to itself.
        EXPECT_EQ(privs[1].absmax[2], c.maxs[2]) << "the box is stored";
    }
    World_UnlinkEdict(&edicts[1]);
    EXPECT_EQ(LinksInUse(1), 0);
}

TEST_F(WorldAreaGridTest, ReportsEachEntityOnceOutsideListFirst)
{
    MakeWorld(8);
    // Covers cells 64 to 67 in x and y, so a query meets it up to 16 times but must report it
    // once.
    const float big[3] = {0, 0, 0}, bigmax[3] = {500, 500, 10};         // 16 cells
    const float far[3] = {-9000, 0, 0}, farmax[3] = {-8000, 1, 1};      // outside
    const float small[3] = {200, 200, 0}, smallmax[3] = {201, 201, 1};
    Link(3, big, bigmax);
    Link(5, small, smallmax);
    Link(6, far, farmax);
    const float all[3] = {-1e9f, -1e9f, -1e9f}, allmax[3] = {1e9f, 1e9f, 1e9f};
    // Entity 6 comes first although it was linked last, because the outside list is walked before
    // the cells. Entity 3 is met in cell 64, ahead of entity 5 in cell 65.
    EXPECT_EQ(Query(all, allmax), (std::vector<int>{6, 3, 5}));
    prvm_edict_t *list[2];
    // The return value counts the matches, and the list receives the first two of them.
    EXPECT_EQ(World_EntitiesInBox(world.get(), all, allmax, 2, list), 3) << "the full count";
    EXPECT_EQ(list[0], &edicts[6]);
    EXPECT_EQ(list[1], &edicts[3]);
    // Bounds touch; a box to one side of the grid still walks the outside list.
    EXPECT_EQ(Query(bigmax, bigmax), (std::vector<int>{3}));
    // This query lies wholly below the grid's edge at -8192, yet it overlaps entity 6, which spans
    // -9000 to -8000.
    const float side[3] = {-20000, 0, 0}, sidemax[3] = {-8500, 1, 1};
    EXPECT_EQ(Query(side, sidemax), (std::vector<int>{6}));
    const float nan[3] = {NaN, 0, 0};
    EXPECT_EQ(Query(nan, allmax), (std::vector<int>{}));
    // Five queries ran above, and the one with a NaN bound is counted too.
    EXPECT_EQ(world->stats_calls, 5);
}

TEST_F(WorldAreaGridTest, WorldAndFreeEntitiesStayUnlinked)
{
    MakeWorld(4);
    const float mins[3] = {0, 0, 0}, maxs[3] = {1, 1, 1};
    Link(0, mins, maxs);
    privs[2].head.free = 1;
    Link(2, mins, maxs);
    EXPECT_EQ(LinksInUse(0), 0);
    EXPECT_EQ(LinksInUse(2), 0);
    Link(1, mins, maxs);
    // The entity is freed while linked, so the next link call has an old link to remove.
    privs[1].head.free = 1;
    Link(1, mins, maxs);                   // relinking a freed entity unlinks it
    EXPECT_EQ(LinksInUse(1), 0);
}

TEST_F(WorldAreaGridTest, RefusesAnEntityOfAnotherArray)
{
    MakeWorld(4);
    prvm_edict_animprivate_t stray;
    // This edict is not an element of the array the program record points to, so it has no entity
    // number there.
    prvm_edict_t strayedict{&stray.head, nullptr};
    const float mins[3] = {0, 0, 0}, maxs[3] = {1, 1, 1};
    const std::string out = Capture_Printed([&] { World_LinkEdict_AreaGrid(world.get(), &strayedict, mins, maxs); });
    EXPECT_NE(out.find("World_LinkEdict_AreaGrid: invalid edict "), std::string::npos) << out;
    // The refused entity must not end up in a list, as its link would dangle once it goes out of
    // scope.
    EXPECT_EQ(stray.areagrid[0].prev, nullptr);
    EXPECT_EQ(stray.absmax[0], 1) << "the box is stored before the check";
}

TEST_F(WorldAreaGridTest, UnlinkAllEmptiesEveryList)
{
    MakeWorld(40);
    std::mt19937 rng(5);
    for (int n = 1; n < 40; n++) {
        float mins[3], maxs[3];
        // The mix of ordinary, huge and NaN boxes puts entities both into cells and into the
        // outside list.
        RandomBox(rng, mins, maxs);
        Link(n, mins, maxs);
    }
    World_UnlinkAll(world.get());
    for (int n = 1; n < 40; n++)
        EXPECT_EQ(LinksInUse(n), 0) << n;
    // An empty ring is a head that points to itself.
    EXPECT_EQ(world->areagrid_outside.next, &world->areagrid_outside);
    for (const areagrid_link_t &cell : world->areagrid_cells)
        ASSERT_EQ(cell.next, &cell);
}

TEST_F(WorldAreaGridTest, PrintsAndResetsTheStatistics)
{
    MakeWorld(4);
    const float mins[3] = {0, 0, 0}, maxs[3] = {1, 1, 1};
    Link(1, mins, maxs);
    Query(mins, maxs);
    Query(mins, maxs);
    // Two queries that each find entity 1 make 2 entities over 2 calls, or 1 per call; linking
    // does not count as a call.
    EXPECT_EQ(Capture_Printed([&] { World_PrintAreaStats(world.get(), "server"); }),
              "server areagrid check stats: 2 calls 0 nodes (0.000000 per call) 2 entities (1.000000 per call)\n");
    // Printing cleared the counters, so this second print of the same world divides 0 by 0.
    const std::string empty = Capture_Printed([&] { World_PrintAreaStats(world.get(), "client"); });
    // Finding the text at position 0 makes this a test of how the line starts. The averages are
    // left to the next check, which also accepts a nan printed with a sign.
    EXPECT_EQ(empty.rfind("client areagrid check stats: 0 calls 0 nodes (", 0), 0u) << empty;
    EXPECT_NE(empty.find("nan per call"), std::string::npos) << empty;
}

} // namespace
