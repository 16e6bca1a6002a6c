// The bounding interval hierarchy: its build over random leaf sets (node
// count, each leaf in one bottom node, boxes and intervals), the running out
// of nodes, the splits the rules give, and the render-triangle query beside a
// brute-force loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "world/bih.h"

namespace {

// A hierarchy with its arrays.
struct bihfixture_t {
    // Queries are handed only the address of bih, so after a build these arrays must stay alive
    // and unresized for as long as it is queried.
    std::vector<bih_leaf_t> leafs;
    std::vector<bih_node_t> nodes;
    std::vector<int> sort, scratch;
    bih_t bih;

    // Returns what BIH_Build returns: 0 for a complete tree, 1 when maxnodes was too few. Each
    // call refills the node and work arrays, so results of an earlier build are gone.
    int Build(int maxnodes)
    {
        // One element at least, so that data() is usable and nodes[0] exists even for maxnodes 0;
        // the build itself still gets the unclamped limit.
        nodes.assign(std::size_t(std::max(maxnodes, 1)), bih_node_t{});
        // The spare element keeps data() non-null when there are no leaves.
        sort.assign(leafs.size() + 1, 0);
        scratch.assign(leafs.size() + 1, 0);
        return BIH_Build(&bih, int(leafs.size()), leafs.data(), maxnodes, nodes.data(), sort.data(), scratch.data());
    }
};

bih_leaf_t Leaf(int type, const float *mins, const float *maxs, int item, int surface = 0)
{
    bih_leaf_t leaf;
    leaf.type = type;
    std::copy(mins, mins + 3, leaf.mins);
    std::copy(maxs, maxs + 3, leaf.maxs);
    leaf.itemindex = item;
    leaf.surfaceindex = surface;
    return leaf;
}

// Item i sits at position i and carries surface i % 7, so a test can tell the surface from the
// item alone and a loop over the leaves yields items in ascending order.
std::vector<bih_leaf_t> RandomLeafs(std::mt19937 &rng, int count)
{
    std::uniform_real_distribution<float> where(-1000, 1000), size(0, 60);
    std::uniform_int_distribution<int> type(BIH_BRUSH, BIH_RENDERTRIANGLE);
    std::vector<bih_leaf_t> leafs;
    for (int i = 0; i < count; i++) {
        float mins[3], maxs[3];
        for (int k = 0; k < 3; k++) {
            mins[k] = where(rng) * (k == 2 ? 0.1f : 1);   // flatter in z, like a map
            // The size is never negative, so a box may be flat but is never inside out.
            maxs[k] = mins[k] + size(rng);
        }
        leafs.push_back(Leaf(type(rng), mins, maxs, i, i % 7));
    }
    return leafs;
}

// Compares exactly, without an epsilon: a shared face counts as inside, while a node box short by
// one rounding step fails.
bool Inside(const float *mins, const float *maxs, const bih_leaf_t &leaf)
{
    for (int k = 0; k < 3; k++)
        if (leaf.mins[k] < mins[k] || leaf.maxs[k] > maxs[k])
            return false;
    return true;
}

TEST(BIHBuild, RandomLeafSetsMakeASoundTree)
{
    std::mt19937 rng(31);
    // 8 and 9 lie either side of what one bottom node holds; 17 needs three bottom nodes or more,
    // so a split below the root.
    for (const int count : {1, 2, 8, 9, 17, 100, 1000, 5000}) {
        SCOPED_TRACE(count);
        bihfixture_t f;
        f.leafs = RandomLeafs(rng, count);
        // A binary tree with one leaf in each bottom node is the largest possible: count bottom
        // nodes and count - 1 splits, so 17 nodes for 9 leaves.
        ASSERT_EQ(f.Build(2 * count - 1), 0);
        EXPECT_LE(f.bih.numnodes, 2 * count - 1);
        EXPECT_EQ(f.bih.rootnode, 0);
        std::vector<int> seen(std::size_t(count), 0);
        for (int n = 0; n < f.bih.numnodes; n++) {
            const bih_node_t &node = f.nodes[std::size_t(n)];
            if (node.type == BIH_UNORDERED) {
                int filled = 0;
                for (const int child : node.children) {
                    // A negative child marks an unused slot.
                    if (child < 0)
                        continue;
                    filled++;
                    seen[std::size_t(child)]++;
                    EXPECT_TRUE(Inside(node.mins, node.maxs, f.leafs[std::size_t(child)])) << n;
                }
                EXPECT_GE(filled, 1) << n;
                EXPECT_EQ(node.front, 0);
                EXPECT_EQ(node.back, 0);
                continue;
            }
            // The type of a split node is its axis, 0 to 2, and indexes mins and maxs below, so a
            // wrong one must stop the test here.
            ASSERT_LT(node.type, 3);
            // Children come after their parent, the front subtree first.
            EXPECT_EQ(node.front, n + 1);
            // With front at n + 1, this puts both children at higher indices than their parent, so
            // a walk down the tree cannot loop.
            EXPECT_GT(node.back, node.front);
            EXPECT_EQ(node.frontmin, f.nodes[std::size_t(node.front)].mins[node.type]);
            EXPECT_EQ(node.backmax, f.nodes[std::size_t(node.back)].maxs[node.type]);
            for (const int child : node.children)
                EXPECT_EQ(child, -1);
        }
        for (int i = 0; i < count; i++)
            EXPECT_EQ(seen[std::size_t(i)], 1) << "leaf " << i;
        for (int k = 0; k < 3; k++) {
            EXPECT_EQ(f.bih.mins[k], f.nodes[0].mins[k]);
            EXPECT_EQ(f.bih.maxs[k], f.nodes[0].maxs[k]);
        }
    }
}

// 100 leaves at eight to a bottom node need 13 of those and 12 splits, 25 nodes in all, so each
// limit here must run out.
TEST(BIHBuild, TooFewNodesSetTheError)
{
    std::mt19937 rng(8);
    for (const int maxnodes : {0, 1, 5}) {
        SCOPED_TRACE(maxnodes);
        bihfixture_t f;
        f.leafs = RandomLeafs(rng, 100);
        EXPECT_EQ(f.Build(maxnodes), 1);
        EXPECT_EQ(f.bih.error, 1);
        EXPECT_EQ(f.bih.numnodes, maxnodes);
        // Such a tree is not walked: its subtrees lead back to the root.
        const float mins[3] = {-2000, -2000, -2000}, maxs[3] = {2000, 2000, 2000};
        int list[1];
        // The box covers every leaf RandomLeafs can make, so the zero comes from the error and not
        // from a miss.
        EXPECT_EQ(BIH_GetTriangleListForBox(&f.bih, 1, list, nullptr, mins, maxs), 0);
    }
}

TEST(BIHBuild, SplitsFollowTheRules)
{
    const float a[3] = {0, 0, 0}, b[3] = {10, 10, 10};
    {
        SCOPED_TRACE("nine identical leaves: cut by count");
        bihfixture_t f;
        for (int i = 0; i < 9; i++)
            f.leafs.push_back(Leaf(BIH_RENDERTRIANGLE, a, b, i));
        // Identical boxes leave no position to split at, so the nine go 5 to the front and 4 to
        // the back in their old order; with all axes equally long, x is taken.
        ASSERT_EQ(f.Build(17), 0);
        EXPECT_EQ(f.nodes[0].type, BIH_SPLITX);
        ASSERT_EQ(f.bih.numnodes, 3);
        const int front[] = {0, 1, 2, 3, 4, -1, -1, -1}, back[] = {5, 6, 7, 8, -1, -1, -1, -1};
        for (int i = 0; i < 8; i++) {
            EXPECT_EQ(f.nodes[1].children[i], front[i]);
            EXPECT_EQ(f.nodes[2].children[i], back[i]);
        }
    }
    {
        SCOPED_TRACE("eight leaves: one bottom node");
        bihfixture_t f;
        for (int i = 0; i < 8; i++)
            f.leafs.push_back(Leaf(BIH_BRUSH, a, b, i));
        ASSERT_EQ(f.Build(15), 0);
        EXPECT_EQ(f.bih.numnodes, 1);
        EXPECT_EQ(f.bih.rootnode, 0);
        EXPECT_EQ(f.nodes[0].type, BIH_UNORDERED);
    }
    {
        SCOPED_TRACE("longest axis z, high side first in order");
        bihfixture_t f;
        for (int i = 0; i < 10; i++) {
            // Odd items lie at z 100, even ones at 0. The set spans 10 in x, 1 in y and 101 in z,
            // which makes z the longest axis.
            const float z = i % 2 ? 100.0f : 0.0f;
            const float mins[3] = {float(i), 0, z}, maxs[3] = {float(i) + 1, 1, z + 1};
            f.leafs.push_back(Leaf(BIH_BRUSH, mins, maxs, i));
        }
        ASSERT_EQ(f.Build(19), 0);
        EXPECT_EQ(f.nodes[0].type, BIH_SPLITZ);
        // The front child is the high side: frontmin is the lowest z of the odd items, and backmax
        // the highest z of the even ones, 0 + 1.
        EXPECT_EQ(f.nodes[0].frontmin, 100);
        EXPECT_EQ(f.nodes[0].backmax, 1);
        const int high[] = {1, 3, 5, 7, 9};
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(f.nodes[std::size_t(f.nodes[0].front)].children[i], high[i]);
    }
    {
        SCOPED_TRACE("no leaves: one empty bottom node");
        bihfixture_t f;
        // Even an empty set takes one node, so the limit is 1 here and not 2 * count - 1.
        ASSERT_EQ(f.Build(1), 0);
        EXPECT_EQ(f.bih.numnodes, 1);
        EXPECT_EQ(f.nodes[0].type, BIH_UNORDERED);
        EXPECT_EQ(f.nodes[0].children[0], -1);
    }
}

TEST(BIHQuery, MatchesABruteForceLoop)
{
    std::mt19937 rng(99);
    bihfixture_t f;
    f.leafs = RandomLeafs(rng, 3000);
    ASSERT_EQ(f.Build(2 * 3000 - 1), 0);
    // Query boxes start up to 100 beyond the range of the leaves, so some reach past the edge of
    // the set.
    std::uniform_real_distribution<float> where(-1100, 1100), size(0, 400);
    for (int q = 0; q < 300; q++) {
        SCOPED_TRACE(q);
        float mins[3], maxs[3];
        for (int k = 0; k < 3; k++) {
            mins[k] = where(rng) * (k == 2 ? 0.1f : 1);
            maxs[k] = mins[k] + size(rng);
        }
        std::vector<int> expected_idx;
        for (const bih_leaf_t &leaf : f.leafs) {
            bool touches = leaf.type == BIH_RENDERTRIANGLE;
            for (int k = 0; k < 3; k++)
                touches = touches && mins[k] <= leaf.maxs[k] && leaf.mins[k] <= maxs[k];
            if (touches)
                expected_idx.push_back(leaf.itemindex);
        }
        // The spare slot gives data() something to point at when no hit is expected.
        std::vector<int> idx(expected_idx.size() + 1, -1), surf(expected_idx.size() + 1, -1);
        const int count = BIH_GetTriangleListForBox(&f.bih, int(idx.size()), idx.data(), surf.data(), mins, maxs);
        ASSERT_EQ(count, int(expected_idx.size()));
        idx.resize(std::size_t(count));
        // Must run before the sort, which reorders idx alone and would break its pairing with
        // surf.
        for (int i = 0; i < count; i++)
            EXPECT_EQ(surf[std::size_t(i)], idx[std::size_t(i)] % 7);
        std::sort(idx.begin(), idx.end());
        EXPECT_EQ(idx, expected_idx);      // the brute force runs in item order
        // With no room nothing is written and the full count still returned.
        int few[2] = {-1, -1};
        EXPECT_EQ(BIH_GetTriangleListForBox(&f.bih, 0, few, nullptr, mins, maxs), count);
        EXPECT_EQ(few[0], -1);
    }
}

TEST(BIHQuery, TouchingIntervalsAndTypes)
{
    // Nine leaves along x split the root at x: the front child starts at x 104.
    bihfixture_t f;
    for (int i = 0; i < 9; i++) {
        // Items 0 to 3 fill x 0 to 4 and items 4 to 8 fill x 104 to 109, leaving a wide gap for
        // the split.
        const float x = i < 4 ? float(i) : 100.0f + float(i);
        const float mins[3] = {x, 0, 0}, maxs[3] = {x + 1, 1, 1};
        f.leafs.push_back(Leaf(i == 8 ? BIH_COLLISIONTRIANGLE : BIH_RENDERTRIANGLE, mins, maxs, i));
    }
    // Items 0 and 8 are now not render triangles, which leaves 7 of the nine to be found.
    f.leafs[0].type = BIH_BRUSH;
    ASSERT_EQ(f.Build(17), 0);
    ASSERT_EQ(f.nodes[0].type, BIH_SPLITX);
    ASSERT_EQ(f.nodes[0].frontmin, 104);
    ASSERT_EQ(f.nodes[0].backmax, 4);
    int list[16];
    const struct {
        const char *name;
        float mins[3], maxs[3];
        int count;
    } cases[] = {
        {"everything: brushes and collision triangles are left out", {-10, -10, -10}, {200, 10, 10}, 7},
        {"ending on the front child's interval does not enter it", {50, 0, 0}, {104, 1, 1}, 0},
        {"starting on the back child's interval does not enter it", {4, 0, 0}, {50, 1, 1}, 0},
        {"ending on a leaf's box counts the leaf", {-10, 0, 0}, {1, 1, 1}, 1},   // leaf 1 starts at x 1
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Split bounds are compared strictly, leaf boxes inclusively. A box ending at x 104
        // touches item 4 but never gets to it, whereas one ending at x 1 is already in the back
        // child and counts item 1.
        EXPECT_EQ(BIH_GetTriangleListForBox(&f.bih, 16, list, nullptr, c.mins, c.maxs), c.count);
    }
}

} // namespace
