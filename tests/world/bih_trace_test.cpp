// Line and box traces through a model's collision hierarchy keep their
// answers bit for bit: a hash of every field the walks write, over random
// traces across rolling ground, a triangle soup of another material and
// brushes (some of which the traces start in), against the hash the walks
// gave when it was recorded.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/cvar.h"
#include "core/zone.h"
#include "fixtures/brush_fixture.h"
#include "models/model_brush.h"
#include "models/model_collision.h"
#include "models/model_shared.h"
#include "world/bih.h"
#include "world/collision.h"

namespace {

enum : int { TEX_GROUND, TEX_WATER, TEX_BRUSH, TEX_COUNT };

constexpr int GROUND_CELLS = 40;
constexpr float GROUND_CELL = 32;

// The arrays of a model built in memory; its hierarchy lives in its pool.
struct tracemodel_t {
    texture_t textures[TEX_COUNT];
    std::vector<model_surface_t> surfaces;
    std::vector<float> vertex3f;
    std::vector<int> element3i;
    std::vector<bsp_brush_t> brushes;
    model_t model;
};

float GroundHeight(float x, float y)
{
    return 90 * std::sin(x / 300) * std::cos(y / 200) + 12 * std::sin(x / 45 + y / 35);
}

void AddSurface(tracemodel_t &m, int texture, int firsttriangle)
{
    model_surface_t surface;
    surface.texture = &m.textures[texture];
    surface.num_firsttriangle = firsttriangle;
    surface.num_triangles = int(m.element3i.size() / 3) - firsttriangle;
    m.surfaces.push_back(surface);
}

// 40 x 40 cells of ground, two triangles each, facing up.
void AddGround(tracemodel_t &m)
{
    const int row = GROUND_CELLS + 1;
    for (int j = 0; j < row; j++)
        for (int i = 0; i < row; i++) {
            const float x = float(i) * GROUND_CELL, y = float(j) * GROUND_CELL;
            m.vertex3f.insert(m.vertex3f.end(), {x, y, GroundHeight(x, y)});
        }
    for (int j = 0; j < GROUND_CELLS; j++)
        for (int i = 0; i < GROUND_CELLS; i++) {
            const int a = j * row + i, b = a + 1, c = a + row, d = c + 1;
            m.element3i.insert(m.element3i.end(), {a, c, b, b, c, d});
        }
    AddSurface(m, TEX_GROUND, 0);
}

// Triangles of every size and facing over the ground, some of them tiny.
void AddSoup(tracemodel_t &m, std::mt19937 &rng)
{
    const int first = int(m.element3i.size() / 3);
    for (int t = 0; t < 600; t++) {
        float centre[3];
        BrushFixture_UniformVector(rng, 0, GROUND_CELLS * GROUND_CELL, centre);
        centre[2] = GroundHeight(centre[0], centre[1]) + BrushFixture_Uniform(rng, -20, 120);
        const float size = t % 5 ? 40.0f : 0.5f;
        for (int c = 0; c < 3; c++) {
            m.element3i.push_back(int(m.vertex3f.size() / 3));
            for (int k = 0; k < 3; k++)
                m.vertex3f.push_back(centre[k] + BrushFixture_Uniform(rng, -size, size));
        }
    }
    AddSurface(m, TEX_WATER, first);
}

void AddBrushes(tracemodel_t &m, std::mt19937 &rng, mempool_t *pool)
{
    for (int i = 0; i < 30; i++) {
        float centre[3], half[3];
        BrushFixture_UniformVector(rng, 100, GROUND_CELLS * GROUND_CELL - 100, centre);
        centre[2] = GroundHeight(centre[0], centre[1]) + BrushFixture_Uniform(rng, 0, 80);
        BrushFixture_UniformVector(rng, 4, 40, half);
        const std::vector<collision_plane_t> planes = BrushFixture_RotatedBox(rng, centre, half);
        bsp_brush_t brush;
        brush.colbrush = Collision_NewBrushFromPlanes(pool, int(planes.size()), planes.data(),
                                                      i % 3 ? SUPERCONTENTS_SOLID : SUPERCONTENTS_WATER, 0, nullptr,
                                                      0);
        brush.texture = &m.textures[TEX_BRUSH];
        ASSERT_NE(brush.colbrush, nullptr);
        m.brushes.push_back(brush);
    }
}

// Points the model at the arrays and builds its collision hierarchy.
void Attach(tracemodel_t &m, mempool_t *modelpool)
{
    model_t &model = m.model;
    model.mempool = modelpool;
    model.num_textures = TEX_COUNT;
    model.data_textures = m.textures;
    model.num_surfaces = model.nummodelsurfaces = int(m.surfaces.size());
    model.data_surfaces = m.surfaces.data();
    model.surfmesh.num_vertices = int(m.vertex3f.size() / 3);
    model.surfmesh.data_vertex3f = m.vertex3f.data();
    model.surfmesh.num_triangles = int(m.element3i.size() / 3);
    model.surfmesh.data_element3i = m.element3i.data();
    model.brush.num_brushes = model.nummodelbrushes = int(m.brushes.size());
    model.brush.data_brushes = m.brushes.data();
    Mod_MakeCollisionBIH(&model, false, &model.collision_bih);
}

void Build(tracemodel_t &m, mempool_t *brushpool, mempool_t *modelpool)
{
    std::mt19937 rng(3105);
    const int contents[TEX_COUNT] = {SUPERCONTENTS_SOLID, SUPERCONTENTS_WATER, SUPERCONTENTS_SOLID};
    for (int i = 0; i < TEX_COUNT; i++) {
        m.textures[i].supercontents = std::uint32_t(contents[i]);
        m.textures[i].basematerialflags = m.textures[i].currentmaterialflags = MATERIALFLAG_MESHCOLLISIONS;
        m.textures[i].z3surfaceflags = std::uint32_t(i + 1);
    }
    AddGround(m);
    AddSoup(m, rng);
    AddBrushes(m, rng, brushpool);
    Attach(m, modelpool);
}

// FNV-1a over the bytes of every value fed to it.
struct tracehash_t {
    std::uint64_t value = 14695981039346656037ull;
    template <typename T>
    void Add(const T &v)
    {
        unsigned char bytes[sizeof(T)];
        std::memcpy(bytes, &v, sizeof(T));
        for (unsigned char b : bytes)
            value = (value ^ b) * 1099511628211ull;
    }
};

// Every field of the trace that the walks write, textures by their index.
void HashTrace(tracehash_t &h, const trace_t &t, const texture_t *textures)
{
    h.Add(t.fraction);
    h.Add(t.plane.normal);
    h.Add(t.plane.dist);
    h.Add(t.startsolid);
    h.Add(t.allsolid);
    h.Add(t.startsupercontents);
    h.Add(t.hitsupercontents);
    h.Add(t.hitz3surfaceflags);
    h.Add(t.hittexture ? int(t.hittexture - textures) : -1);
    h.Add(t.startdepth);
    h.Add(t.startdepthnormal);
    h.Add(t.starttexture ? int(t.starttexture - textures) : -1);
}

struct traceset_t {
    std::uint64_t hash;
    int hits, startsolids;
};

// Lines or boxes from up to 150 above the ground, reaching up to 400 along
// each axis but those of the still mask (bit k: axis k keeps the start's
// coordinate); a tenth start inside a brush.
traceset_t TraceMany(tracemodel_t &m, bool boxes, int still, int count)
{
    std::mt19937 rng(boxes ? 4112 : 3103);
    tracehash_t h;
    traceset_t out = {};
    const float size = GROUND_CELLS * GROUND_CELL;
    for (int i = 0; i < count; i++) {
        float start[3], end[3], mins[3], maxs[3];
        BrushFixture_UniformVector(rng, 0, size, start);
        start[2] = GroundHeight(start[0], start[1]) + BrushFixture_Uniform(rng, 0, 150);
        if (i % 10 == 0) {
            const collision_brush_t *brush = m.brushes[std::size_t(i / 10) % m.brushes.size()].colbrush;
            for (int k = 0; k < 3; k++)
                start[k] = (brush->mins[k] + brush->maxs[k]) / 2;
        }
        for (int k = 0; k < 3; k++) {
            const float reach = BrushFixture_Uniform(rng, -400, 400);   // drawn for every axis: one stream for all sets
            end[k] = start[k] + (still & (1 << k) ? 0 : reach);
        }
        BrushFixture_UniformVector(rng, -24, -0.5f, mins);
        BrushFixture_UniformVector(rng, 0.5f, 24, maxs);
        const int hitmask = i % 3 ? SUPERCONTENTS_SOLID : SUPERCONTENTS_SOLID | SUPERCONTENTS_WATER;
        trace_t trace = BrushFixture_ClearTrace();
        if (boxes)
            Mod_BIH_TraceBox(&m.model, nullptr, nullptr, &trace, start, mins, maxs, end, hitmask, 0, 0);
        else
            Mod_BIH_TraceLine(&m.model, nullptr, nullptr, &trace, start, end, hitmask, 0, 0);
        HashTrace(h, trace, m.textures);
        out.hits += trace.fraction < 1;
        out.startsolids += trace.startsolid;
    }
    out.hash = h.value;
    return out;
}

class BIHTrace : public testing::Test {
protected:
    collisionfixture_t engine;             // first: its guard puts the engine back last
    mempool_t *modelpool = nullptr;

    void SetUp() override
    {
        Mod_BrushInit();
        modelpool = Mem_AllocPool("bih trace test model", 0, nullptr);
    }
};

TEST_F(BIHTrace, AnswersStayBitForBit)
{
    tracemodel_t m;
    Build(m, engine.pool(), modelpool);
    ASSERT_EQ(m.model.collision_bih.error, 0);
    const struct {
        const char *name;
        bool boxes;
        int still;                         // axes the traces do not move along
        int count;
        std::uint64_t hash;
    } sets[] = {
        {"lines", false, 0, 6000, 9830601813377005805ull},
        {"boxes", true, 0, 2000, 13230953329309104583ull},
        {"vertical lines", false, 3, 3000, 8026619251493620317ull},
        {"vertical boxes", true, 3, 1000, 10964386808906771877ull},
        {"boxes along x", true, 6, 1000, 5119243375697155232ull},
    };
    for (const auto &set : sets) {
        for (const char *fullrecursion : {"0", "1"}) {
            SCOPED_TRACE(testing::Message() << set.name << ", collision_bih_fullrecursion " << fullrecursion);
            Cvar_SetQuick(&collision_bih_fullrecursion, fullrecursion);
            const traceset_t got = TraceMany(m, set.boxes, set.still, set.count);
            EXPECT_EQ(got.hash, set.hash) << got.hash;
            // The traces must reach both outcomes and start in solid.
            EXPECT_GT(got.hits, set.count / 5);
            EXPECT_LT(got.hits, set.count * 9 / 10);
            EXPECT_GT(got.startsolids, set.count / 20);
        }
    }
    Cvar_SetQuick(&collision_bih_fullrecursion, "0");
}

// The same model walked through the plain walk layout: the walk nodes one
// level at a time, and the corners read through the mesh.
model_t WalkNodesOnly(const model_t &model)
{
    model_t plain = model;
    plain.collision_bih.linenodes = nullptr;
    plain.collision_bih.lineleafs = nullptr;
    plain.collision_bih.walkcorners = nullptr;
    return plain;
}

// Lines whose ends lie on the bounds the walks clip with: a leaf's box grown
// by 1 and a node's own box, so that spans begin and end exactly on slabs.
std::vector<std::array<float, 6>> LinesOnBounds(const bih_t &bih, std::mt19937 &rng, int count)
{
    std::vector<std::array<float, 6>> lines;
    std::uniform_int_distribution<int> leafpick(0, bih.numleafs - 1), nodepick(0, bih.numnodes - 1), coin(0, 3);
    for (int i = 0; i < count; i++) {
        const bih_leaf_t &a = bih.leafs[std::size_t(leafpick(rng))];
        const bih_node_t &b = bih.nodes[std::size_t(nodepick(rng))];
        std::array<float, 6> line;
        for (int k = 0; k < 3; k++) {
            const float choices[4] = {a.mins[k] - 1, a.maxs[k] + 1, b.mins[k], b.maxs[k]};
            line[std::size_t(k)] = choices[coin(rng)];
            line[std::size_t(3 + k)] = choices[coin(rng)];
        }
        if (i % 4 == 0)                    // and some along a bound, moving on one axis
            for (int k = 1; k < 3; k++)
                line[std::size_t(3 + k)] = line[std::size_t(k)];
        lines.push_back(line);
    }
    return lines;
}

TEST_F(BIHTrace, LineRecordsAnswerAsTheWalkNodesDo)
{
    tracemodel_t m;
    Build(m, engine.pool(), modelpool);
    const bih_t &bih = m.model.collision_bih;
    ASSERT_NE(bih.linenodes, nullptr);
    ASSERT_NE(bih.walkcorners, nullptr);
    model_t plain = WalkNodesOnly(m.model);
    std::mt19937 rng(771);
    std::vector<std::array<float, 6>> lines = LinesOnBounds(bih, rng, 4000);
    const float size = GROUND_CELLS * GROUND_CELL;
    for (int still = 0; still < 7; still++)
        for (int i = 0; i < 500; i++) {
            std::array<float, 6> line;
            for (int k = 0; k < 3; k++) {
                line[std::size_t(k)] = BrushFixture_Uniform(rng, 0, size);
                line[std::size_t(3 + k)] = still & (1 << k) ? line[std::size_t(k)]
                                                            : line[std::size_t(k)] + BrushFixture_Uniform(rng, -500, 500);
            }
            line[2] = GroundHeight(line[0], line[1]) + BrushFixture_Uniform(rng, -20, 150);
            if (still & 4)
                line[5] = line[2];
            lines.push_back(line);
        }
    int hits = 0;
    for (const auto &line : lines) {
        const float *start = line.data(), *end = line.data() + 3;
        trace_t got = BrushFixture_ClearTrace(), want = BrushFixture_ClearTrace();
        Mod_BIH_TraceLine(&m.model, nullptr, nullptr, &got, start, end, SUPERCONTENTS_SOLID | SUPERCONTENTS_WATER, 0, 0);
        Mod_BIH_TraceLine(&plain, nullptr, nullptr, &want, start, end, SUPERCONTENTS_SOLID | SUPERCONTENTS_WATER, 0, 0);
        tracehash_t a, b;
        HashTrace(a, got, m.textures);
        HashTrace(b, want, m.textures);
        ASSERT_EQ(a.value, b.value) << "from " << start[0] << " " << start[1] << " " << start[2] << " to " << end[0]
                                    << " " << end[1] << " " << end[2];
        hits += got.fraction < 1;
    }
    EXPECT_GT(hits, int(lines.size()) / 5);
}

TEST_F(BIHTrace, BoundsThatAreNotNumbersKeepLinesOnTheWalkNodes)
{
    // The first leaf's box is not a number, so its subtree's node boxes are
    // not, and no meet of them can stand for the clips in turn.
    tracemodel_t m;
    AddGround(m);
    std::fill(m.vertex3f.begin(), m.vertex3f.begin() + 3, std::numeric_limits<float>::quiet_NaN());
    m.textures[TEX_GROUND].supercontents = SUPERCONTENTS_SOLID;
    m.textures[TEX_GROUND].basematerialflags = MATERIALFLAG_MESHCOLLISIONS;
    Attach(m, modelpool);
    const bih_t &bih = m.model.collision_bih;
    ASSERT_NE(bih.walkleafs, nullptr);
    EXPECT_EQ(bih.linenodes, nullptr);
    EXPECT_EQ(bih.lineleafs, nullptr);
}

} // namespace
