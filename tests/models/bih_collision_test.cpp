// Mesh collision through the bounding interval hierarchy: the walks against a
// loop over every leaf on random traces (a model built in memory and a Z1 map
// colliding with its polygons), the leaves the builder makes, the
// culling rules, the stack limit, and hierarchies that must not be walked.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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
#include "z1bsp_fixture.h"

namespace {

using triangle_t = std::array<float, 9>;   // three corners

// Indexes bihmodel_t::textures and, in the same order, the rows of the table in
// BIHModel_SetTextures; a new value needs a row there. The value is also stored as the texture's
// surface flags, so a trace result shows which material it hit.
enum : int { TEX_SOLID, TEX_WATER, TEX_CLIP, TEX_DRAWONLY, TEX_BRUSH, TEX_CURVE, TEX_COUNT };

// A model built in memory: its arrays live here, its hierarchies in its pool.
struct bihmodel_t {
    // Has its full size from the start, because surfaces and brushes keep pointers to its
    // elements. A copy of the struct would still point into the textures of the original.
    std::vector<texture_t> textures = std::vector<texture_t>(TEX_COUNT);
    std::vector<model_surface_t> surfaces;
    std::vector<float> vertex3f;
    std::vector<int> element3i;
    std::vector<float> collisionvertex3f;
    std::vector<int> collisionelement3i;
    std::vector<bsp_brush_t> brushes;
    model_t model;
};

// Gives each triangle three vertices of its own, even where corners coincide. The floats of
// triangle i therefore start at 9 * i in an array filled only through here, which the builder test
// uses to find corners.
void BIHModel_AddTriangles(std::vector<float> &vertex3f, std::vector<int> &element3i,
                           const std::vector<triangle_t> &triangles)
{
    for (const triangle_t &t : triangles) {
        // The indices are taken before the corners are appended, so the base stays put for all
        // three: with 6 vertices present the new triangle gets 6, 7 and 8.
        for (int c = 0; c < 3; c++)
            element3i.push_back(int(vertex3f.size() / 3) + c);
        vertex3f.insert(vertex3f.end(), t.begin(), t.end());
    }
}

// A drawn surface; returns its index.
int BIHModel_AddSurface(bihmodel_t &m, int texture, const std::vector<triangle_t> &triangles)
{
    model_surface_t surface;
    surface.texture = &m.textures[std::size_t(texture)];
    // The ranges have to be read before the triangles are appended, since the current array sizes
    // are where the new surface starts. After a first surface of two triangles, the second starts
    // at triangle 2 and vertex 6.
    surface.num_firsttriangle = int(m.element3i.size() / 3);
    surface.num_triangles = int(triangles.size());
    surface.num_firstvertex = int(m.vertex3f.size() / 3);
    surface.num_vertices = 3 * surface.num_triangles;
    BIHModel_AddTriangles(m.vertex3f, m.element3i, triangles);
    m.surfaces.push_back(surface);
    return int(m.surfaces.size()) - 1;
}

// Gives a surface its collision-only triangles, kept in arrays apart from the drawn ones. The
// range is overwritten, not extended, so call it once per surface with the complete list.
void BIHModel_AddCollisionTriangles(bihmodel_t &m, int surface, const std::vector<triangle_t> &triangles)
{
    m.surfaces[std::size_t(surface)].num_firstcollisiontriangle = int(m.collisionelement3i.size() / 3);
    m.surfaces[std::size_t(surface)].num_collisiontriangles = int(triangles.size());
    BIHModel_AddTriangles(m.collisionvertex3f, m.collisionelement3i, triangles);
}

// A null brush is accepted and gives a map brush without a collision shape, which the leaf test
// relies on. The texture is the same for all brushes here; contents come from the collision brush.
void BIHModel_AddBrush(bihmodel_t &m, collision_brush_t *brush)
{
    bsp_brush_t b;
    b.colbrush = brush;
    b.texture = &m.textures[TEX_BRUSH];
    m.brushes.push_back(b);
}

// Points the record at the arrays, every surface and brush in its range.
void BIHModel_Attach(bihmodel_t &m, mempool_t *pool)
{
    // Call this after the last surface, triangle and brush has been added: the model gets raw
    // pointers into the vectors, and a later push_back may move their storage. The pool may be
    // null when the hierarchy is set up by hand and nothing is allocated for it.
    model_t &model = m.model;
    model.mempool = pool;
    model.num_textures = int(m.textures.size());
    model.data_textures = m.textures.data();
    model.num_surfaces = model.nummodelsurfaces = int(m.surfaces.size());
    model.data_surfaces = m.surfaces.data();
    model.surfmesh.num_vertices = int(m.vertex3f.size() / 3);
    model.surfmesh.data_vertex3f = m.vertex3f.data();
    model.surfmesh.num_triangles = int(m.element3i.size() / 3);
    model.surfmesh.data_element3i = m.element3i.data();
    model.brush.num_collisionvertices = int(m.collisionvertex3f.size() / 3);
    model.brush.data_collisionvertex3f = m.collisionvertex3f.data();
    model.brush.num_collisiontriangles = int(m.collisionelement3i.size() / 3);
    model.brush.data_collisionelement3i = m.collisionelement3i.data();
    model.brush.num_brushes = model.nummodelbrushes = int(m.brushes.size());
    model.brush.data_brushes = m.brushes.data();
}

// The six materials: what they are made of, and which surfaces collide.
void BIHModel_SetTextures(bihmodel_t &m)
{
    // TEX_CLIP carries the alpha flag so that traces skipping that material flag have something to
    // skip. The rows without the mesh collision flag keep a surface's drawn triangles out of the
    // collision hierarchy while the render hierarchy still has them.
    const struct {
        int supercontents;
        std::uint32_t flags;
    } materials[TEX_COUNT] = {
        {SUPERCONTENTS_SOLID, MATERIALFLAG_MESHCOLLISIONS},
        {SUPERCONTENTS_WATER, MATERIALFLAG_MESHCOLLISIONS},
        {SUPERCONTENTS_PLAYERCLIP, MATERIALFLAG_MESHCOLLISIONS | MATERIALFLAG_ALPHA},
        {SUPERCONTENTS_SOLID, 0},
        {SUPERCONTENTS_SOLID, 0},
        {SUPERCONTENTS_SOLID, 0},
    };
    for (int i = 0; i < TEX_COUNT; i++) {
        m.textures[std::size_t(i)].supercontents = std::uint32_t(materials[i].supercontents);
        m.textures[std::size_t(i)].basematerialflags = m.textures[std::size_t(i)].currentmaterialflags =
            materials[i].flags;
        m.textures[std::size_t(i)].z3surfaceflags = std::uint32_t(i);
    }
}

// Picks a centre within spread of the origin on each axis and puts the corners within size of it,
// so a coordinate can reach spread + size: 560 and 90 give up to 650. The winding is random, so
// either side may face a trace.
triangle_t RandomTriangle(std::mt19937 &rng, float spread, float size)
{
    float centre[3];
    BrushFixture_UniformVector(rng, -spread, spread, centre);
    triangle_t t;
    for (int c = 0; c < 3; c++)
        for (int k = 0; k < 3; k++)
            t[std::size_t(3 * c + k)] = centre[k] + BrushFixture_Uniform(rng, -size, size);
    return t;
}

std::vector<triangle_t> RandomTriangles(std::mt19937 &rng, int count, float spread, float size)
{
    std::vector<triangle_t> out;
    for (int i = 0; i < count; i++)
        out.push_back(RandomTriangle(rng, spread, size));
    return out;
}

// A flat triangle facing +z with its corner at (x, y, z), one unit on a side.
triangle_t FloorTriangle(float x, float y, float z)
{
    // The corners run clockwise seen from above, and that side is the front: the tests' lines from
    // z 4 down to -4 must hit it. Swapping two corners would turn the triangle away from them.
    return {x, y, z, x, y + 1, z, x + 1, y, z};
}

// What a line or a box sweep is.
struct shape_t {
    float start[3] = {};
    float end[3] = {};
    bool box = false;
    // Offsets from the moving point, not world positions; they are added to both start and end.
    // They stay zero for a line, and box decides which primitive runs.
    float mins[3] = {};
    float maxs[3] = {};
};

// The result of the shape against every leaf on its own.
struct oracle_t {
    trace_t combined;                      // start fields of all leaves, the least fraction
    std::vector<trace_t> nearest;          // the leaves' traces at that fraction
};

// The primitive of the leaf's type against the shape, as the walks call it.
void Oracle_TraceLeaf(const model_t &model, const bih_leaf_t &leaf, const shape_t &shape,
                      const collision_brush_t *from, const collision_brush_t *to, trace_t *trace)
{
    // A brush is passed twice because the primitives take it at the start and at the end of the
    // move, and here it stands still. Whichever branch runs writes only to the given trace, so the
    // caller decides whether results are shared between leaves.
    if (leaf.type == BIH_BRUSH) {
        const collision_brush_t *brush = model.brush.data_brushes[leaf.itemindex].colbrush;
        if (shape.box)
            Collision_TraceBrushBrushFloat(trace, from, to, brush, brush);
        else
            Collision_TraceLineBrushFloat(trace, shape.start, shape.end, brush, brush);
        return;
    }
    const bool collision = leaf.type == BIH_COLLISIONTRIANGLE;
    // With curve collisions off a collision triangle leaves the trace as it was, clear, which
    // counts as a miss. The leaf itself is still in the hierarchy, since the setting is applied
    // while tracing.
    if (collision && mod_z3bsp_curves_collisions.value == 0)
        return;
    const float *v = collision ? model.brush.data_collisionvertex3f : model.surfmesh.data_vertex3f;
    // Three indices per triangle: item 5 has its indices at 15, 16 and 17. These select corners in
    // the vertex array that belongs to the same kind of triangle, so the two arrays must not be
    // mixed.
    const int *e = (collision ? model.brush.data_collisionelement3i : model.surfmesh.data_element3i) +
                   3 * leaf.itemindex;
    const texture_t *texture = &model.data_textures[leaf.textureindex];
    const int contents = int(texture->supercontents), flags = int(texture->z3surfaceflags);
    if (shape.box)
        Collision_TraceBrushTriangle(trace, from, to, v + 3 * e[0], v + 3 * e[1], v + 3 * e[2], contents, flags,
                                     texture);
    else
        Collision_TraceLineTriangle(trace, shape.start, shape.end, v + 3 * e[0], v + 3 * e[1], v + 3 * e[2],
                                    contents, flags, texture);
}

// Gets the reference answer by brute force, testing the leaves one after another without looking
// at nodes or leaf boxes. It uses the same primitives as the walks, so a difference points at the
// traversal and not at the geometry code. The cost is one primitive call per leaf, about 2,000 for
// the random model.
oracle_t Oracle_Trace(const model_t &model, const bih_t &bih, const shape_t &shape, int hitmask, int skipmaterial)
{
    collision_boxbrush_t from, to;
    float mins[3], maxs[3];
    for (int k = 0; k < 3; k++) {
        mins[k] = shape.start[k] + shape.mins[k];
        maxs[k] = shape.start[k] + shape.maxs[k];
    }
    // A box sweep is described by two box brushes, one around the start and one around the end.
    // They are built for lines too, where the primitives do not read them.
    Collision_BrushForBox(&from, mins, maxs, 0, 0, nullptr);
    for (int k = 0; k < 3; k++) {
        mins[k] = shape.end[k] + shape.mins[k];
        maxs[k] = shape.end[k] + shape.maxs[k];
    }
    Collision_BrushForBox(&to, mins, maxs, 0, 0, nullptr);
    oracle_t out;
    out.combined = BrushFixture_ClearTrace(hitmask, 0, skipmaterial);
    for (int i = 0; i < bih.numleafs; i++) {
        // A fresh trace per leaf keeps an earlier hit from shortening a later test. Sharing one
        // would hide leaves that tie for the nearest hit, and the walk may rightly report a
        // different one of them.
        trace_t trace = BrushFixture_ClearTrace(hitmask, 0, skipmaterial);
        Oracle_TraceLeaf(model, bih.leafs[i], shape, &from.brush, &to.brush, &trace);
        // The start fields gather over all the leaves, including those whose hit is not the
        // nearest: being inside a brush at the start does not depend on what is hit later.
        out.combined.startsolid |= trace.startsolid;
        out.combined.allsolid |= trace.allsolid;
        out.combined.startsupercontents |= trace.startsupercontents;
        // A strictly smaller fraction empties the list and the test below then adds the leaf
        // itself. Fractions 0.6, 0.4 and 0.4 leave the last two in nearest. The check against 1
        // below keeps misses out, which would otherwise tie with the initial value.
        if (trace.fraction < out.combined.fraction) {
            out.combined.fraction = trace.fraction;
            out.nearest.clear();
        }
        if (trace.fraction < 1 && trace.fraction == out.combined.fraction)
            out.nearest.push_back(trace);
    }
    return out;
}

// Compares without a tolerance, which works because walk and reference compute the plane with the
// same primitive from the same input.
bool SamePlane(const trace_plane_t &a, const trace_plane_t &b)
{
    return std::equal(a.normal, a.normal + 3, b.normal) && a.dist == b.dist;
}

// Leaves out the fraction and the start fields. ExpectOracle checks those against the combined
// trace, since they need not come from the leaf that was hit.
bool SameHit(const trace_t &a, const trace_t &b)
{
    return SamePlane(a.plane, b.plane) && a.hitsupercontents == b.hitsupercontents && a.hittexture == b.hittexture &&
           a.hitz3surfaceflags == b.hitz3surfaceflags;
}

// Accepts a walk when its fraction and start fields equal the combined ones exactly and its hit
// matches at least one of the nearest leaves. Which of several tied leaves wins depends on the
// order of the visit, so no particular one is demanded.
void ExpectOracle(const trace_t &walk, const oracle_t &oracle)
{
    EXPECT_EQ(walk.fraction, oracle.combined.fraction);
    EXPECT_EQ(walk.startsolid, oracle.combined.startsolid);
    EXPECT_EQ(walk.allsolid, oracle.combined.allsolid);
    EXPECT_EQ(walk.startsupercontents, oracle.combined.startsupercontents);
    // A miss has no hit to compare, and nearest is empty then, so any_of would fail.
    if (walk.fraction == 1)
        return;
    // A start in solid clears the plane when its brush comes after the hit.
    const bool cleared = oracle.combined.startsolid && SamePlane(walk.plane, {});
    // The lambda takes the trace by value because it may blank the plane; the reference stays
    // intact for the next walk compared with it.
    EXPECT_TRUE(std::any_of(oracle.nearest.begin(), oracle.nearest.end(), [&](trace_t leaf) {
        if (cleared)
            leaf.plane = {};
        return SameHit(walk, leaf);
    })) << "the hit is none of the nearest leaves' hits";
}

// An axial box brush of the pool.
collision_brush_t *NewBoxBrush(mempool_t *pool, const float *mins, const float *maxs, int supercontents)
{
    const std::vector<collision_plane_t> planes = BrushFixture_AxialBox(mins, maxs);
    // The brush belongs to the given pool, so it lasts as long as that pool and not as long as the
    // bihmodel_t that points to it.
    return Collision_NewBrushFromPlanes(pool, int(planes.size()), planes.data(), supercontents, 0, nullptr, 1);
}

// Holds what the hierarchy tests share: the collision engine set up by the fixture member and a
// separate pool for the model. Test bodies add geometry, attach it, and then build a hierarchy or
// set one by hand; the order matters because building reads the attached pointers.
class BIHCollision : public testing::Test {
protected:
    collisionfixture_t engine;             // first: its guard puts the engine back last
    // Receives the hierarchies, while the brushes come from engine.pool(). Keeping them apart lets
    // a test measure what one build allocated by the change in totalsize.
    mempool_t *modelpool = nullptr;

    void SetUp() override
    {
        Mod_BrushInit();
        modelpool = Mem_AllocPool("bih test model", 0, nullptr);
    }

    // 2,000 drawn triangles (1,700 of them collide), 300 collision triangles
    // and 24 brushes in a 1,200-unit cube.
    void BuildSoup(bihmodel_t &m)
    {
        // The fixed seed makes the model the same on each run, so a failing trace can be repeated.
        // Adding or reordering random draws changes the geometry that follows.
        std::mt19937 rng(4112);
        BIHModel_SetTextures(m);
        // Four surfaces of 400 make 1,600 colliding triangles of three different contents in the
        // same space, so the hit mask decides what a trace stops on.
        for (int texture : {TEX_SOLID, TEX_WATER, TEX_CLIP, TEX_SOLID})
            BIHModel_AddSurface(m, texture, RandomTriangles(rng, 400, 560, 90));
        // Larger triangles closer to the middle: their corners may lie 200 from the centre, so
        // their leaf boxes overlap many others and the walks have to look into several branches.
        // With these the colliding triangles number 1,700.
        BIHModel_AddSurface(m, TEX_SOLID, RandomTriangles(rng, 100, 400, 200));
        const int patch = BIHModel_AddSurface(m, TEX_DRAWONLY, RandomTriangles(rng, 300, 560, 90));
        BIHModel_AddCollisionTriangles(m, patch, RandomTriangles(rng, 300, 560, 90));
        for (int i = 0; i < 24; i++) {
            float centre[3], half[3];
            BrushFixture_UniformVector(rng, -500, 500, centre);
            BrushFixture_UniformVector(rng, 8, 48, half);
            // Every third brush is a prism, so 8 of the 24, and the other 16 are rotated boxes.
            // Neither needs to fill its bounding box, so finding the leaf box is not yet a hit on
            // the brush.
            const std::vector<collision_plane_t> planes =
                i % 3 ? BrushFixture_RotatedBox(rng, centre, half) : BrushFixture_Prism(rng, centre, 5, half[0], 60);
            BIHModel_AddBrush(m, Collision_NewBrushFromPlanes(engine.pool(), int(planes.size()), planes.data(),
                                                              i % 4 ? SUPERCONTENTS_SOLID : SUPERCONTENTS_WATER, 0,
                                                              nullptr, 0));
            // A fatal assertion returns from the enclosing function, which therefore has to be
            // void; the calling test carries on after it.
            ASSERT_NE(m.brushes.back().colbrush, nullptr);
        }
        BIHModel_Attach(m, modelpool);
        // The flag selects drawn surfaces. With false the builder takes the colliding surfaces,
        // the brushes and the collision triangles; with true it takes the drawn triangles alone.
        Mod_MakeCollisionBIH(&m.model, false, &m.model.collision_bih);
        Mod_MakeCollisionBIH(&m.model, true, &m.model.render_bih);
    }
};

// Random lines and boxes; a tenth start at a brush's centre, so that some start in solid.
std::vector<shape_t> RandomShapes(std::mt19937 &rng, const bihmodel_t &m, int count, bool box)
{
    std::vector<shape_t> shapes(static_cast<std::size_t>(count));
    for (shape_t &s : shapes) {
        BrushFixture_UniformVector(rng, -600, 600, s.start);
        if (rng() % 10 == 0) {
            // Needs at least one brush, or the remainder would divide by zero. BuildSoup supplies
            // 24.
            const collision_brush_t *brush = m.brushes[rng() % m.brushes.size()].colbrush;
            for (int k = 0; k < 3; k++)
                s.start[k] = (brush->mins[k] + brush->maxs[k]) / 2;
        }
        // About a quarter of the moves are short, at most 64 along an axis, and can end before
        // reaching anything. The long ones may cross the whole model and leave it.
        const float reach = rng() % 4 ? 1200.0f : 64.0f;
        for (int k = 0; k < 3; k++)
            s.end[k] = s.start[k] + BrushFixture_Uniform(rng, -reach, reach);
        s.box = box;
        if (box)
            for (int k = 0; k < 3; k++) {
                // Both extents are at least half a unit, so a random box is never empty and cannot
                // be handed to the line walk in place of the box walk.
                s.mins[k] = -BrushFixture_Uniform(rng, 0.5f, 24);
                s.maxs[k] = BrushFixture_Uniform(rng, 0.5f, 24);
            }
    }
    return shapes;
}

// Computes the reference once per shape and then runs the same walk with full recursion off and
// on. Both settings must give the reference result, so the setting may change the work done but
// not the answer.
TEST_F(BIHCollision, WalksAgreeWithEveryLeafOnRandomTraces)
{
    bihmodel_t m;
    BuildSoup(m);
    // Drawn triangles only: 1,700 colliding and 300 from the draw-only patch. The count below
    // swaps those 300 for the patch's collision triangles and adds the brushes, so it would show a
    // surface missed or taken twice.
    ASSERT_EQ(m.model.render_bih.numleafs, 2000);
    ASSERT_EQ(m.model.collision_bih.numleafs, 1700 + 24 + 300);
    std::mt19937 rng(3323);
    const struct {
        const char *name;
        bool box;
        bool render;
        int count;
    } targets[] = {
        {"lines, collision hierarchy", false, false, 3000},
        {"boxes, collision hierarchy", true, false, 1000},
        {"lines, render hierarchy", false, true, 1500},
    };
    const int hitmasks[] = {SUPERCONTENTS_SOLID, SUPERCONTENTS_SOLID | SUPERCONTENTS_WATER,
                            SUPERCONTENTS_SOLID | SUPERCONTENTS_PLAYERCLIP, SUPERCONTENTS_WATER};
    for (const auto &target : targets) {
        SCOPED_TRACE(target.name);
        const bih_t &bih = target.render ? m.model.render_bih : m.model.collision_bih;
        int hits = 0, startsolids = 0;
        for (const shape_t &shape : RandomShapes(rng, m, target.count, target.box)) {
            const int hitmask = hitmasks[rng() % 4];
            // Roughly a third of the traces skip alpha materials. In this model that concerns
            // TEX_CLIP, so it matters for the masks that include player clip.
            const int skipmaterial = rng() % 3 ? 0 : int(MATERIALFLAG_ALPHA);
            const oracle_t oracle = Oracle_Trace(m.model, bih, shape, hitmask, skipmaterial);
            hits += oracle.combined.fraction < 1;
            startsolids += oracle.combined.startsolid;
            for (const char *fullrecursion : {"0", "1"}) {
                // The start point goes into the failure message because shapes are drawn from a
                // running generator and have no index to look them up by.
                SCOPED_TRACE(testing::Message() << "collision_bih_fullrecursion " << fullrecursion << ", from "
                                                << shape.start[0] << " " << shape.start[1] << " " << shape.start[2]);
                Cvar_SetQuick(&collision_bih_fullrecursion, fullrecursion);
                trace_t walk = BrushFixture_ClearTrace();
                walk.fraction = 0.5;               // the walk clears what it is given
                if (target.render)
                    Mod_Z1BSP_TraceLineAgainstRenderBIH(&m.model, nullptr, nullptr, &walk, shape.start, shape.end,
                                                        hitmask, 0, skipmaterial);
                else if (target.box)
                    Mod_BIH_TraceBox(&m.model, nullptr, nullptr, &walk, shape.start, shape.mins, shape.maxs,
                                     shape.end, hitmask, 0, skipmaterial);
                else
                    Mod_BIH_TraceLine(&m.model, nullptr, nullptr, &walk, shape.start, shape.end, hitmask, 0,
                                      skipmaterial);
                ExpectOracle(walk, oracle);
                // The walk must also record the masks it was called with, replacing those of the
                // cleared trace it was given.
                EXPECT_EQ(walk.hitsupercontentsmask, hitmask);
                EXPECT_EQ(walk.skipmaterialflagsmask, skipmaterial);
            }
        }
        // The traces must exercise both outcomes, and start-solid states.
        EXPECT_GT(hits, target.count / 5);
        EXPECT_LT(hits, target.count);
        // The render hierarchy holds triangles only, and a line cannot start inside one, so no
        // solid start can be expected there. For the 3,000 lines against the collision hierarchy
        // more than 60 are required.
        if (!target.render) {
            EXPECT_GT(startsolids, target.count / 50);
        }
    }
}

// Compares the point queries with a loop over the brushes, then with the line and box walks given
// a move of no length. The ways of asking about a point must agree on contents and solidity.
TEST_F(BIHCollision, PointQueriesFindTheBrushesThatHoldThePoint)
{
    bihmodel_t m;
    BuildSoup(m);
    std::mt19937 rng(1206);
    int inside = 0;
    for (int i = 0; i < 3000; i++) {
        float point[3];
        BrushFixture_UniformVector(rng, -600, 600, point);
        if (i % 2) {
            const collision_brush_t *brush = m.brushes[rng() % m.brushes.size()].colbrush;
            // Odd rounds aim into a brush's bounding box. A rotated box or a prism leaves the
            // corners of it empty, so these points fall on both sides of the surface, near it.
            for (int k = 0; k < 3; k++)
                point[k] = BrushFixture_Uniform(rng, brush->mins[k], brush->maxs[k]);
        }
        int expected = 0;
        // Brushes may overlap, so the contents of those holding the point are combined: a point in
        // a solid and a water brush expects both bits.
        for (const bsp_brush_t &b : m.brushes)
            if (Collision_PointInsideBrush(point, b.colbrush))
                expected |= b.colbrush->supercontents;
        inside += expected != 0;
        ASSERT_EQ(Mod_BIH_PointSuperContents(&m.model, 0, point), expected);
        trace_t trace = BrushFixture_ClearTrace();
        // A value that a point query cannot return by itself; reading 1 afterwards shows that the
        // trace was cleared first.
        trace.fraction = 0.25;
        Mod_BIH_TracePoint(&m.model, nullptr, nullptr, &trace, point, SUPERCONTENTS_SOLID, 0, 0);
        EXPECT_EQ(trace.fraction, 1);
        // The start contents include water although the hit mask asks for solid alone; the mask
        // only affects whether the start counts as solid, as the next check shows.
        EXPECT_EQ(trace.startsupercontents, expected);
        EXPECT_EQ(trace.startsolid, (expected & SUPERCONTENTS_SOLID) != 0);
        // A point does not move, so starting in solid and staying in solid are the same thing.
        EXPECT_EQ(trace.allsolid, trace.startsolid);
        // A line of equal ends, and an empty box standing still, are the point query.
        trace_t line = BrushFixture_ClearTrace(), box = BrushFixture_ClearTrace();
        Mod_BIH_TraceLine(&m.model, nullptr, nullptr, &line, point, point, SUPERCONTENTS_SOLID, 0, 0);
        const float zero[3] = {};
        Mod_BIH_TraceBox(&m.model, nullptr, nullptr, &box, point, zero, zero, point, SUPERCONTENTS_SOLID, 0, 0);
        for (const trace_t *t : {&line, &box}) {
            EXPECT_EQ(t->fraction, 1);
            EXPECT_EQ(t->startsupercontents, expected);
            EXPECT_EQ(t->startsolid, trace.startsolid);
        }
    }
    // Half of the 3,000 points were aimed at brushes. Without this bound the test could pass on
    // points that lie in nothing.
    EXPECT_GT(inside, 300);
}

TEST_F(BIHCollision, TrianglesNeverHoldPointsAndCurvesCollideOnlyWhenEnabled)
{
    // A drawn floor at z = 0 and a collision (patch) floor at z = 8 above the same spot.
    bihmodel_t m;
    BIHModel_SetTextures(m);
    BIHModel_AddSurface(m, TEX_SOLID, {{-64, -64, 0, -64, 64, 0, 64, -64, 0}});
    // The patch has no drawn triangles, only collision ones, so its floor can come into play
    // through the collision leaves alone.
    const int patch = BIHModel_AddSurface(m, TEX_DRAWONLY, {});
    BIHModel_AddCollisionTriangles(m, patch, {{-64, -64, 8, -64, 64, 8, 64, -64, 8}});
    BIHModel_Attach(m, modelpool);
    // Built once, ahead of the loop that changes the setting. The same leaves must then give both
    // results, which shows that curves are switched at trace time and need no rebuild.
    Mod_MakeCollisionBIH(&m.model, false, &m.model.collision_bih);
    const float start[3] = {-16, -16, 32}, end[3] = {-16, -16, -32};
    const float boxmins[3] = {-1, -1, -1}, boxmaxs[3] = {1, 1, 1};
    const float onfloor[3] = {-16, -16, 0}, onpatch[3] = {-16, -16, 8};
    const struct {
        const char *curves;
        float hitz;                        // the floor the traces stop on
    } cases[] = {{"1", 8}, {"0", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "mod_z3bsp_curves_collisions " << c.curves);
        Cvar_SetQuick(&mod_z3bsp_curves_collisions, c.curves);
        trace_t line = BrushFixture_ClearTrace(), box = BrushFixture_ClearTrace();
        Mod_BIH_TraceLine(&m.model, nullptr, nullptr, &line, start, end, SUPERCONTENTS_SOLID, 0, 0);
        Mod_BIH_TraceBox(&m.model, nullptr, nullptr, &box, start, boxmins, boxmaxs, end, SUPERCONTENTS_SOLID, 0, 0);
        // The drop is 64 long from z 32. With curves the line stops at z 8, fraction 24 / 64 =
        // 0.375; without them at z 0, fraction 0.5. The box reaches one unit lower and stops one
        // unit earlier, at 23 / 64 or 31 / 64.
        EXPECT_NEAR(line.fraction, (32 - c.hitz) / 64, 1e-3);
        EXPECT_NEAR(box.fraction, (32 - c.hitz - 1) / 64, 1e-3);
        EXPECT_EQ(line.plane.dist, c.hitz);
        // Both points lie exactly in the plane of a triangle, the place where a triangle could
        // most easily be mistaken for something solid.
        for (const float *point : {onfloor, onpatch}) {
            trace_t trace = BrushFixture_ClearTrace();
            Mod_BIH_TracePoint(&m.model, nullptr, nullptr, &trace, point, SUPERCONTENTS_SOLID, 0, 0);
            EXPECT_EQ(trace.startsolid, 0);
            EXPECT_EQ(trace.startsupercontents, 0);
        }
    }
}

TEST_F(BIHCollision, EmptyBoxesTakeTheLineWalkWhenOptimised)
{
    // Seen from behind, a one-sided triangle lets a line through, while a brush
    // sweep hits its thin triangle brush: which walk ran shows in the result.
    bihmodel_t m;
    BuildSoup(m);
    std::mt19937 rng(2624);
    const float zero[3] = {};
    int differ = 0;
    // Asks for lines, so the shapes carry no extents, and the box walk below is given the same
    // path with zero mins and maxs.
    for (const shape_t &shape : RandomShapes(rng, m, 400, false)) {
        trace_t line = BrushFixture_ClearTrace();
        Mod_BIH_TraceLine(&m.model, nullptr, nullptr, &line, shape.start, shape.end, SUPERCONTENTS_SOLID, 0, 0);
        for (const char *optimized : {"1", "0"}) {
            Cvar_SetQuick(&mod_z3bsp_optimizedtraceline, optimized);
            trace_t box = BrushFixture_ClearTrace();
            Mod_BIH_TraceBox(&m.model, nullptr, nullptr, &box, shape.start, zero, zero, shape.end,
                             SUPERCONTENTS_SOLID, 0, 0);
            // With the setting on, the box result must equal the line result exactly, including
            // the plane and the start fields. With it off only the number of differing fractions
            // is counted, since many paths end the same either way.
            if (optimized[0] == '1') {
                EXPECT_EQ(box.fraction, line.fraction);
                EXPECT_TRUE(SameHit(box, line));
                EXPECT_EQ(box.startsolid, line.startsolid);
                EXPECT_EQ(box.startsupercontents, line.startsupercontents);
            } else {
                differ += box.fraction != line.fraction;
            }
        }
    }
    // Proves that the setting has an effect: if both values led to the line walk, the comparison
    // above would still succeed and this count would be zero.
    EXPECT_GT(differ, 20);
}

// Leaves with hand-set boxes over real brushes, so that whether a leaf was
// tested shows in the result.
struct handbih_t {
    // The model's hierarchy points into these vectors, so the struct must outlive the traces, and
    // leafs must not grow after the build.
    std::vector<bih_leaf_t> leafs;
    std::vector<bih_node_t> nodes;
    std::vector<int> sort, scratch;
};

// Builds over leaves the caller has already filled in, with a node limit of the caller's choice.
// That allows leaf boxes which do not fit their brushes and limits that are too small, neither of
// which the model builder would produce. The node array is reset, so the same leaves can be built
// again.
void HandBIH_Build(handbih_t &h, model_t &model, int maxnodes)
{
    h.nodes.assign(std::size_t(maxnodes), bih_node_t{});
    h.sort.assign(h.leafs.size(), 0);
    h.scratch.assign(h.leafs.size(), 0);
    BIH_Build(&model.collision_bih, int(h.leafs.size()), h.leafs.data(), maxnodes, h.nodes.data(), h.sort.data(),
              h.scratch.data());
    // The sort arrays are needed only during the build. Clearing the pointers leaves the hierarchy
    // as Mod_MakeCollisionBIH does.
    model.collision_bih.leafsort = model.collision_bih.leafsortscratch = nullptr;
}

// The box is taken as given and need not match the brush. A box smaller than the brush makes a
// skipped leaf visible, because the line would have hit the brush had it been tested.
bih_leaf_t BrushLeaf(int brush, const float *mins, const float *maxs)
{
    bih_leaf_t leaf;
    leaf.type = BIH_BRUSH;
    leaf.itemindex = brush;
    std::copy(mins, mins + 3, leaf.mins);
    std::copy(maxs, maxs + 3, leaf.maxs);
    return leaf;
}

// Lines run along x at four heights, and the fraction tells which brush was tested. At z 5.5 the
// line passes through brush A, yet A's leaf box ends 1.5 lower, so the walk goes on to brush B,
// whose leaf starts 0.5 higher. At 10.5 and 11.5 it would hit B, but the result stays a miss.
TEST_F(BIHCollision, BottomNodesTestLeavesWithinOneUnitOfTheClippedLine)
{
    // Brush A spans z 0..6 but its leaf box ends at z 4; brush B spans z 0..12
    // but its leaf box is z 6..10, whose top is also the bottom node's.
    bihmodel_t m;
    BIHModel_SetTextures(m);
    const float amins[3] = {0, 0, 0}, amaxs[3] = {10, 10, 6}, bmins[3] = {20, 0, 0}, bmaxs[3] = {30, 10, 12};
    BIHModel_AddBrush(m, NewBoxBrush(engine.pool(), amins, amaxs, SUPERCONTENTS_SOLID));
    BIHModel_AddBrush(m, NewBoxBrush(engine.pool(), bmins, bmaxs, SUPERCONTENTS_SOLID));
    BIHModel_Attach(m, modelpool);
    handbih_t h;
    const float aleafmaxs[3] = {10, 10, 4}, bleafmins[3] = {20, 0, 6}, bleafmaxs[3] = {30, 10, 10};
    h.leafs = {BrushLeaf(0, amins, aleafmaxs), BrushLeaf(1, bleafmins, bleafmaxs)};
    // Two leaves need at most three nodes, two bottom nodes and one split.
    HandBIH_Build(h, m.model, 3);
    // Both leaves have to share one bottom node. Were they split, the node boxes would cull them
    // and the test against the single leaf box would not be what decides.
    ASSERT_EQ(m.model.collision_bih.nodes[0].type, BIH_UNORDERED);
    // Hits are reported this far in front of the surface. The line is 70 long from x -20, so A's
    // face at x 0 gives (20 - nudge) / 70 and B's at x 20 gives (40 - nudge) / 70.
    const float nudge = collision_impactnudge.value;
    const struct {
        const char *name;
        float z;
        double fraction;
    } cases[] = {
        {"within 1 of A's leaf: A is tested", 4.5f, (20 - nudge) / 70.0},
        {"1.5 from A's leaf: only B is tested", 5.5f, (40 - nudge) / 70.0},
        {"0.5 above the node: culling passes it, clipping leaves nothing", 10.5f, 1},
        {"1.5 above the node: culled", 11.5f, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const float start[3] = {-20, 5, c.z}, end[3] = {50, 5, c.z};
        trace_t trace = BrushFixture_ClearTrace();
        Mod_BIH_TraceLine(&m.model, nullptr, nullptr, &trace, start, end, SUPERCONTENTS_SOLID, 0, 0);
        EXPECT_NEAR(trace.fraction, c.fraction, 1e-6);
    }
}

// A chain of split nodes whose children both always reach: each level keeps
// one entry stacked while the walk goes down the chain. Level k's bottom node
// holds brush k, nearer the start the deeper it is.
struct chainbih_t {
    // As with handbih_t, the model points into these vectors, so the chain has to stay alive while
    // it is traced.
    std::vector<bih_leaf_t> leafs;
    std::vector<bih_node_t> nodes;
};

// Has to exceed MOD_BIH_MAXSTACK, so that the lowest levels lie beyond what the stack can hold.
constexpr int CHAIN_LEVELS = 1100;

// Lays the nodes out by hand: level k has its split at 2 * k and its bottom node at 2 * k + 1, and
// the split leads on to 2 * k + 2. viafront chooses which child continues the chain, because the
// tests run the line and box walks down the front children and the point walk down the back ones.
void ChainBIH_Build(chainbih_t &c, bihmodel_t &m, mempool_t *pool, bool viafront)
{
    for (int k = 0; k < CHAIN_LEVELS; k++) {
        // One-unit cubes with one-unit gaps, moving toward the origin: brush 0 starts at x 3000,
        // brush 1022 at 956 and brush 1099 at 802. A line from x 0 thus meets the deepest brush it
        // can reach first.
        const float mins[3] = {float(3000 - 2 * k), 0, 0}, maxs[3] = {float(3001 - 2 * k), 1, 1};
        collision_brush_t *brush = NewBoxBrush(pool, mins, maxs, SUPERCONTENTS_SOLID);
        BIHModel_AddBrush(m, brush);
        c.leafs.push_back(BrushLeaf(k, brush->mins, brush->maxs));
    }
    // Sized before the loop takes references to its elements. The extra node is the end of the
    // chain, at index 2,200.
    c.nodes.resize(2 * CHAIN_LEVELS + 1);
    for (int k = 0; k < CHAIN_LEVELS; k++) {
        bih_node_t &split = c.nodes[std::size_t(2 * k)];
        bih_node_t &bottom = c.nodes[std::size_t(2 * k + 1)];
        for (bih_node_t *node : {&split, &bottom}) {
            // Bounds this wide keep the node boxes from culling anything, so only the depth limits
            // how far a walk gets.
            std::fill(node->mins, node->mins + 3, -1e6f);
            std::fill(node->maxs, node->maxs + 3, 1e6f);
            std::fill(node->children, node->children + BIH_MAXCHILDREN, -1);
        }
        split.type = BIH_SPLITX;
        // The front range starts below and the back range ends above any coordinate used, so a
        // trace belongs to both children at each split. This is what makes the stack grow with the
        // depth.
        split.frontmin = -1e6f;
        split.backmax = 1e6f;
        (viafront ? split.front : split.back) = 2 * k + 2;
        (viafront ? split.back : split.front) = 2 * k + 1;
        bottom.type = BIH_UNORDERED;
        // The entry is a leaf index; the -1 values filled in above mark the unused slots after it.
        bottom.children[0] = k;
    }
    // The last split, at 2,198, points here. The node is an empty bottom node, so the chain ends
    // without a further leaf.
    bih_node_t &last = c.nodes.back();
    last.type = BIH_UNORDERED;
    std::fill(last.children, last.children + BIH_MAXCHILDREN, -1);
    // No pool is needed, since the hierarchy lives in the vectors of the chain and the builder is
    // not called.
    BIHModel_Attach(m, nullptr);
    bih_t &bih = m.model.collision_bih;
    bih.numleafs = int(c.leafs.size());
    bih.leafs = c.leafs.data();
    bih.numnodes = bih.maxnodes = int(c.nodes.size());
    bih.nodes = c.nodes.data();
}

TEST_F(BIHCollision, DeepSubtreesAreSkippedInsteadOfOverflowingTheStack)
{
    // The split node of level k is popped with k + 1 entries stacked: levels
    // up to 1022 are split, so brush 1022 is the deepest one reached.
    constexpr int DEEPEST = MOD_BIH_MAXSTACK - 2;
    // Runs through the cubes at half their height and width, so it would cross the whole row from
    // the near end.
    const float start[3] = {0, 0.5f, 0.5f}, end[3] = {4000, 0.5f, 0.5f};
    {
        SCOPED_TRACE("line and box walks, chained through front children");
        bihmodel_t m;
        chainbih_t c;
        ChainBIH_Build(c, m, engine.pool(), true);
        const collision_brush_t *deepest = m.brushes[DEEPEST].colbrush;
        trace_t expected = BrushFixture_ClearTrace();
        // The expected result comes from tracing the deepest reachable brush alone. If the walk
        // went further it would stop sooner, at brush 1099, and if it gave up earlier it would
        // stop later.
        Collision_TraceLineBrushFloat(&expected, start, end, deepest, deepest);
        trace_t line = BrushFixture_ClearTrace();
        Mod_BIH_TraceLine(&m.model, nullptr, nullptr, &line, start, end, SUPERCONTENTS_SOLID, 0, 0);
        EXPECT_EQ(line.fraction, expected.fraction);
        const float boxmins[3] = {-0.25f, -0.25f, -0.25f}, boxmaxs[3] = {0.25f, 0.25f, 0.25f};
        trace_t box = BrushFixture_ClearTrace();
        Mod_BIH_TraceBox(&m.model, nullptr, nullptr, &box, start, boxmins, boxmaxs, end, SUPERCONTENTS_SOLID, 0, 0);
        // Brush 1022 has its near face at x 3000 - 2044 = 956. The box reaches 0.25 ahead of its
        // origin, so it stops at 955.75 less the nudge, a fraction of about 0.239.
        EXPECT_NEAR(box.fraction, (3000 - 2 * DEEPEST - 0.25 - collision_impactnudge.value) / 4000, 1e-6);
    }
    {
        SCOPED_TRACE("point walk, chained through back children");
        bihmodel_t m;
        chainbih_t c;
        ChainBIH_Build(c, m, engine.pool(), false);
        // The first level, the two on either side of the limit, and the last. Points beyond the
        // limit report empty although they lie inside a brush.
        for (int level : {0, DEEPEST, DEEPEST + 1, CHAIN_LEVELS - 1}) {
            const float point[3] = {float(3000 - 2 * level) + 0.5f, 0.5f, 0.5f};
            EXPECT_EQ(Mod_BIH_PointSuperContents(&m.model, 0, point), level <= DEEPEST ? SUPERCONTENTS_SOLID : 0)
                << "level " << level;
        }
    }
}

// Triangles whose centres double along x: every split peels off one leaf, so
// the tree needs more than one node per leaf.
std::vector<triangle_t> DoublingTriangles(int count)
{
    std::vector<triangle_t> out;
    for (int i = 0; i < count; i++)
        out.push_back(FloorTriangle(float(1 << i), 0, 0));
    return out;
}

// Checks that the builder reserves enough nodes for a lopsided tree, and that each triangle can
// still be hit through it. The render hierarchy is used because it consists of the triangles
// alone.
TEST_F(BIHCollision, BuilderGivesRoomForEveryNodeATreeCanNeed)
{
    bihmodel_t m;
    BIHModel_SetTextures(m);
    const int count = 20;
    BIHModel_AddSurface(m, TEX_SOLID, DoublingTriangles(count));
    BIHModel_Attach(m, modelpool);
    Mod_MakeCollisionBIH(&m.model, true, &m.model.render_bih);
    const bih_t &bih = m.model.render_bih;
    EXPECT_EQ(bih.error, 0);
    EXPECT_GT(bih.numnodes, count + 1);
    // The limit of a binary tree: 20 bottom nodes with one leaf each and 19 splits, 39 in all. The
    // bound above shows that this shape really needs more than 21.
    EXPECT_LE(bih.numnodes, 2 * count - 1);
    for (int i = 0; i < count; i++) {
        SCOPED_TRACE(i);
        // A quarter unit from the right-angled corner on both axes lies inside the triangle. At x
        // 524,288 a float still has steps of 1/16, so the offset stays exact.
        const float start[3] = {float(1 << i) + 0.25f, 0.25f, 4}, end[3] = {float(1 << i) + 0.25f, 0.25f, -4};
        trace_t trace = BrushFixture_ClearTrace();
        Mod_Z1BSP_TraceLineAgainstRenderBIH(&m.model, nullptr, nullptr, &trace, start, end, SUPERCONTENTS_SOLID, 0,
                                            0);
        // The floor at z 0 is halfway between 4 and -4; the tolerance leaves room for the nudge in
        // front of the surface.
        EXPECT_NEAR(trace.fraction, 0.5, 0.01);
    }
}

// Runs the same queries against a model with no hierarchy and against one whose build ran out of
// nodes. Both must be refused before the walk begins: in the second, following children that lead
// back to the root would go round in circles.
TEST_F(BIHCollision, HierarchiesWithoutNodesOrShortOfNodesAreNotWalked)
{
    // The doubling triangles with one node per leaf and one more run out of
    // nodes: such a tree points back at its root.
    bihmodel_t m;
    BIHModel_SetTextures(m);
    const int count = 20;
    BIHModel_AddSurface(m, TEX_SOLID, DoublingTriangles(count));
    // Wide enough to hold the places that are queried below, so an accidental walk over a brush
    // leaf would change the result.
    const float mins[3] = {0, 0, -8}, maxs[3] = {float(1 << count), 2, 8};
    BIHModel_AddBrush(m, NewBoxBrush(engine.pool(), mins, maxs, SUPERCONTENTS_SOLID));
    BIHModel_Attach(m, modelpool);
    // Every other leaf is the brush, so that a walk would have found solid.
    handbih_t shortbih;
    for (int i = 0; i < count; i++) {
        const float lmins[3] = {float(1 << i) - 1, -1, -1}, lmaxs[3] = {float(1 << i) + 2, 2, 1};
        // Odd leaves refer to triangle i, even ones to brush 0, the only brush. The boxes exceed
        // the triangles by one unit, like those of the model builder.
        bih_leaf_t leaf = BrushLeaf(i % 2 ? i : 0, lmins, lmaxs);
        if (i % 2)
            leaf.type = BIH_RENDERTRIANGLE;
        shortbih.leafs.push_back(leaf);
    }
    const struct {
        const char *name;
        int maxnodes;                      // 0: no hierarchy at all
    } cases[] = {{"no nodes", 0}, {"built short of nodes", count + 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        m.model.collision_bih = {};
        if (c.maxnodes) {
            // Twenty leaves of this shape need more than the 21 nodes allowed, which the previous
            // test confirms, so the build has to report an error.
            HandBIH_Build(shortbih, m.model, c.maxnodes);
            ASSERT_EQ(m.model.collision_bih.error, 1);
        }
        // The render walk reads its own hierarchy, so it gets the same unusable one.
        m.model.render_bih = m.model.collision_bih;
        const float inside[3] = {2.5f, 0.5f, 0}, start[3] = {2.25f, 0.25f, 4}, end[3] = {2.25f, 0.25f, -4};
        const float boxmins[3] = {-1, -1, -1}, boxmaxs[3] = {1, 1, 1};
        // What the caller prepared stays for lines, boxes and brushes.
        trace_t prepared = BrushFixture_ClearTrace();
        // Marks that a cleared trace would not have. Finding them unchanged shows that the walks
        // returned before the clearing they do on a usable hierarchy.
        prepared.fraction = 0.75;
        prepared.startsupercontents = SUPERCONTENTS_SKY;
        trace_t line = prepared, render = prepared, box = prepared;
        Mod_BIH_TraceLine(&m.model, nullptr, nullptr, &line, start, end, SUPERCONTENTS_SOLID, 0, 0);
        Mod_Z1BSP_TraceLineAgainstRenderBIH(&m.model, nullptr, nullptr, &render, start, end, SUPERCONTENTS_SOLID, 0,
                                            0);
        Mod_BIH_TraceBox(&m.model, nullptr, nullptr, &box, start, boxmins, boxmaxs, end, SUPERCONTENTS_SOLID, 0, 0);
        for (const trace_t *t : {&line, &render, &box}) {
            EXPECT_EQ(t->fraction, 0.75);
            EXPECT_EQ(t->startsupercontents, SUPERCONTENTS_SKY);
            EXPECT_EQ(t->startsolid, 0);
        }
        // A point query is cleared and finds nothing, even inside the brush.
        trace_t point = prepared;
        Mod_BIH_TracePoint(&m.model, nullptr, nullptr, &point, inside, SUPERCONTENTS_SOLID, 0, 0);
        EXPECT_EQ(point.fraction, 1);
        EXPECT_EQ(point.startsupercontents, 0);
        EXPECT_EQ(point.startsolid, 0);
        // Even without a usable hierarchy the point query fills in the mask it was asked with, so
        // the result is a complete miss and not the caller's old trace.
        EXPECT_EQ(point.hitsupercontentsmask, SUPERCONTENTS_SOLID);
        EXPECT_EQ(Mod_BIH_PointSuperContents(&m.model, 0, inside), 0);
    }
}

// Takes centres of brushes, where the hierarchy's point query would find contents, and asks
// through the mesh model functions instead. They must report nothing.
TEST_F(BIHCollision, MeshModelsHoldNoPoints)
{
    bihmodel_t m;
    BuildSoup(m);
    std::mt19937 rng(4117);
    for (int i = 0; i < 200; i++) {
        float point[3];
        const collision_brush_t *brush = m.brushes[rng() % m.brushes.size()].colbrush;
        for (int k = 0; k < 3; k++)
            point[k] = (brush->mins[k] + brush->maxs[k]) / 2;
        trace_t trace = BrushFixture_ClearTrace();
        trace.fraction = 0.5;
        // Stale hit and start values have to be overwritten. The masks 2 and 4 in the call differ
        // so that swapping the two arguments would be noticed.
        trace.startsolid = 1;
        Mod_MeshModel_TracePoint(&m.model, nullptr, nullptr, &trace, point, SUPERCONTENTS_SOLID, 2, 4);
        EXPECT_EQ(trace.fraction, 1);
        EXPECT_EQ(trace.startsolid, 0);
        EXPECT_EQ(trace.hitsupercontentsmask, SUPERCONTENTS_SOLID);
        EXPECT_EQ(trace.skipsupercontentsmask, 2);
        EXPECT_EQ(trace.skipmaterialflagsmask, 4);
        EXPECT_EQ(Mod_MeshModel_PointSuperContents(&m.model, 0, point), 0);
    }
}

// The builder's leaves, in order.
struct expectedleaf_t {
    // What the builder must store for one leaf. Surface is -1 for a brush, and item counts within
    // the array of the leaf's type, so drawn and collision triangles are numbered separately.
    int type;
    int texture;
    int surface;
    int item;
};

// Builds the same geometry five times with different surface and brush ranges and compares leaves,
// bounds, node counts and memory. The expected order is part of the check: drawn triangles first,
// then brushes, then collision triangles. Item numbers stay those of the full arrays, even for a
// sub-range.
TEST_F(BIHCollision, BuilderMakesTheLeavesOfTheModelsRanges)
{
    // Surface 0 (colliding) has triangles 0 and 1; surface 1 (drawn only)
    // triangle 2 and collision triangles 0 and 1; surface 2 (water, colliding)
    // triangle 3. Brush 1 has no collision brush.
    bihmodel_t m;
    BIHModel_SetTextures(m);
    BIHModel_AddSurface(m, TEX_SOLID, {FloorTriangle(0, 0, 0), {5, 6, 7, 9, 6, 7, 5, 8, -3}});
    const int patch = BIHModel_AddSurface(m, TEX_DRAWONLY, {FloorTriangle(10, 0, 0)});
    BIHModel_AddCollisionTriangles(m, patch, {FloorTriangle(20, 0, 0), {-4, 2, 2, -4, 2, 9, -6, 3, 2}});
    BIHModel_AddSurface(m, TEX_WATER, {FloorTriangle(30, 0, 0)});
    const float mins[3] = {-8, -8, -8}, maxs[3] = {8, 8, 8}, mins2[3] = {40, 0, 0}, maxs2[3] = {48, 2, 3};
    BIHModel_AddBrush(m, NewBoxBrush(engine.pool(), mins, maxs, SUPERCONTENTS_SOLID));
    // Takes up index 1 but must give no leaf, so the brush after it still appears as item 2.
    BIHModel_AddBrush(m, nullptr);
    BIHModel_AddBrush(m, NewBoxBrush(engine.pool(), mins2, maxs2, SUPERCONTENTS_WATER));
    BIHModel_Attach(m, modelpool);
    constexpr int R = BIH_RENDERTRIANGLE, B = BIH_BRUSH, C = BIH_COLLISIONTRIANGLE;
    const struct {
        const char *name;
        bool drawn;
        int firstsurface, numsurfaces, firstbrush, numbrushes;
        std::vector<expectedleaf_t> leafs;
    } cases[] = {
        {"drawn surfaces", true, 0, 3, 0, 3,
         {{R, TEX_SOLID, 0, 0}, {R, TEX_SOLID, 0, 1}, {R, TEX_DRAWONLY, 1, 2}, {R, TEX_WATER, 2, 3}}},
        {"collision: mesh-collision surfaces, brushes, collision triangles", false, 0, 3, 0, 3,
         {{R, TEX_SOLID, 0, 0},
          {R, TEX_SOLID, 0, 1},
          {R, TEX_WATER, 2, 3},
          {B, TEX_BRUSH, -1, 0},
          {B, TEX_BRUSH, -1, 2},
          {C, TEX_DRAWONLY, 1, 0},
          {C, TEX_DRAWONLY, 1, 1}}},
        {"drawn surfaces of a sub-range", true, 1, 2, 0, 0, {{R, TEX_DRAWONLY, 1, 2}, {R, TEX_WATER, 2, 3}}},
        {"collision of a sub-range", false, 1, 1, 1, 2,
         {{B, TEX_BRUSH, -1, 2}, {C, TEX_DRAWONLY, 1, 0}, {C, TEX_DRAWONLY, 1, 1}}},
        {"collision of brushes alone", false, 0, 0, 0, 3, {{B, TEX_BRUSH, -1, 0}, {B, TEX_BRUSH, -1, 2}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        m.model.firstmodelsurface = c.firstsurface;
        m.model.nummodelsurfaces = c.numsurfaces;
        m.model.firstmodelbrush = c.firstbrush;
        m.model.nummodelbrushes = c.numbrushes;
        // Earlier rounds leave their hierarchies in the pool, so only the growth from here on
        // belongs to this build.
        const std::size_t before = modelpool->totalsize;
        bih_t bih;
        Mod_MakeCollisionBIH(&m.model, c.drawn, &bih);
        const int n = int(c.leafs.size());
        ASSERT_EQ(bih.numleafs, n);
        for (int i = 0; i < n; i++) {
            SCOPED_TRACE(testing::Message() << "leaf " << i);
            const bih_leaf_t &leaf = bih.leafs[i];
            const expectedleaf_t &e = c.leafs[std::size_t(i)];
            EXPECT_EQ(leaf.type, e.type);
            EXPECT_EQ(leaf.textureindex, e.texture);
            EXPECT_EQ(leaf.surfaceindex, e.surface);
            EXPECT_EQ(leaf.itemindex, e.item);
            float emins[3], emaxs[3];
            // Brush leaves take the brush's own bounds unchanged; the one-unit margin below is for
            // triangles.
            if (e.type == B) {
                std::copy(m.brushes[std::size_t(e.item)].colbrush->mins,
                          m.brushes[std::size_t(e.item)].colbrush->mins + 3, emins);
                std::copy(m.brushes[std::size_t(e.item)].colbrush->maxs,
                          m.brushes[std::size_t(e.item)].colbrush->maxs + 3, emaxs);
            } else {
                const std::vector<float> &v = e.type == C ? m.collisionvertex3f : m.vertex3f;
                for (int k = 0; k < 3; k++) {
                    // Nine floats per triangle, as BIHModel_AddTriangles lays them out. The second
                    // triangle, (5, 6, 7), (9, 6, 7), (5, 8, -3), gets the box (4, 5, -4) to (10,
                    // 9, 8).
                    emins[k] = std::min({v[std::size_t(9 * e.item + k)], v[std::size_t(9 * e.item + 3 + k)],
                                         v[std::size_t(9 * e.item + 6 + k)]}) - 1;
                    emaxs[k] = std::max({v[std::size_t(9 * e.item + k)], v[std::size_t(9 * e.item + 3 + k)],
                                         v[std::size_t(9 * e.item + 6 + k)]}) + 1;
                }
            }
            for (int k = 0; k < 3; k++) {
                EXPECT_EQ(leaf.mins[k], emins[k]) << "axis " << k;
                EXPECT_EQ(leaf.maxs[k], emaxs[k]) << "axis " << k;
            }
        }
        // The node array is shrunk to the nodes used and the sort lists are freed.
        EXPECT_EQ(bih.error, 0);
        EXPECT_GE(bih.numnodes, 1);
        EXPECT_EQ(bih.maxnodes, bih.numnodes);
        EXPECT_EQ(bih.leafsort, nullptr);
        EXPECT_EQ(bih.leafsortscratch, nullptr);
        // Leaves and nodes must be blocks of the model's own pool, so they are released together
        // with the model.
        EXPECT_TRUE(Mem_IsAllocated(modelpool, bih.leafs));
        EXPECT_TRUE(Mem_IsAllocated(modelpool, bih.nodes));
        // Beside them the walk layout: a record per split node and a copy of
        // every leaf, the corners of each triangle when there are triangles,
        // and for box traces each leaf's triangle made ready; for lines, a
        // record per three levels of splits and one per bottom node.
        int splits = 0;
        // Counts the split nodes directly, because the sizes of the walk layout follow from that
        // number.
        for (int i = 0; i < bih.numnodes; i++)
            splits += bih.nodes[i].type != BIH_UNORDERED;
        EXPECT_EQ(bih.numwalknodes, splits);
        EXPECT_TRUE(Mem_IsAllocated(modelpool, bih.walkleafs));
        const bool triangles = std::any_of(c.leafs.begin(), c.leafs.end(), [](const expectedleaf_t &e) {
            return e.type != B;
        });
        // Only collision hierarchies serve box traces here, so the prepared triangles are expected
        // there and not for drawn surfaces, and not where the leaves are brushes alone.
        const bool ready = triangles && !c.drawn;
        EXPECT_EQ(bih.walktriangles != nullptr, ready);
        EXPECT_EQ(bih.walkcorners != nullptr, triangles);
        EXPECT_EQ(bih.linenodes != nullptr, splits > 0);
        // A binary tree has one more bottom node than splits. When the root itself is a bottom
        // node there are no line records at all.
        EXPECT_EQ(bih.numlineleafs, splits ? splits + 1 : 0);
        // The sum must match exactly, so a sort list left behind or an unshrunk node array would
        // show up. Corners and prepared triangles are counted per leaf, including the brush
        // leaves, which keeps them indexed like the leaves.
        EXPECT_EQ(modelpool->totalsize - before,
                  sizeof(bih_leaf_t) * std::size_t(n) + sizeof(bih_node_t) * std::size_t(bih.numnodes) +
                      sizeof(bih_walknode_t) * std::size_t(splits) + sizeof(bih_leaf_t) * std::size_t(n) +
                      (triangles ? sizeof(bih_corners_t) * std::size_t(n) : 0) +
                      (ready ? sizeof(collision_sweeptriangle_t) * std::size_t(n) : 0) +
                      sizeof(bih_linenode_t) * std::size_t(bih.numlinenodes) +
                      sizeof(bih_lineleafs_t) * std::size_t(bih.numlineleafs));
    }
}

// Covers rebuilding on a copied model: first with an empty range, where the copied hierarchy must
// go, then with a surface, where the memory must come from the parent's pool.
TEST_F(BIHCollision, BuilderLeavesNoStaleHierarchyAndUsesTheMapsPoolForSubModels)
{
    bihmodel_t map;
    BIHModel_SetTextures(map);
    BIHModel_AddSurface(map, TEX_SOLID, {FloorTriangle(0, 0, 0), FloorTriangle(4, 0, 0)});
    BIHModel_Attach(map, modelpool);
    Mod_MakeCollisionBIH(&map.model, true, &map.model.render_bih);
    ASSERT_EQ(map.model.render_bih.numleafs, 2);

    // A sub-model starts as a copy of its map, without a pool of its own.
    model_t submodel = map.model;
    submodel.mempool = nullptr;
    submodel.brush.parentmodel = &map.model;
    submodel.firstmodelsurface = 0;
    // With no surfaces there is nothing to build, but the fields must still be reset; otherwise
    // the sub-model would go on colliding with the map's polygons.
    submodel.nummodelsurfaces = 0;
    const std::size_t before = modelpool->totalsize;
    Mod_MakeCollisionBIH(&submodel, true, &submodel.render_bih);
    EXPECT_EQ(submodel.render_bih.numleafs, 0);
    EXPECT_EQ(submodel.render_bih.numnodes, 0);
    EXPECT_EQ(submodel.render_bih.nodes, nullptr);
    EXPECT_EQ(modelpool->totalsize, before);
    // Passes through the map's first triangle, so a leftover hierarchy would give a hit near 0.5.
    const float start[3] = {0.25f, 0.25f, 4}, end[3] = {0.25f, 0.25f, -4};
    trace_t trace = BrushFixture_ClearTrace();
    Mod_Z1BSP_TraceLineAgainstRenderBIH(&submodel, nullptr, nullptr, &trace, start, end, SUPERCONTENTS_SOLID, 0, 0);
    EXPECT_EQ(trace.fraction, 1);

    submodel.firstmodelsurface = 0;
    submodel.nummodelsurfaces = 1;
    Mod_MakeCollisionBIH(&submodel, true, &submodel.render_bih);
    EXPECT_EQ(submodel.render_bih.numleafs, 2);
    // The sub-model has no pool, so these checks show that the builder went to parentmodel for
    // one.
    EXPECT_TRUE(Mem_IsAllocated(modelpool, submodel.render_bih.leafs));
    EXPECT_TRUE(Mem_IsAllocated(modelpool, submodel.render_bih.nodes));
}

// A Z1 map loaded to collide with its drawn polygons instead of its clip hulls.
class Z1PolygonCollisions : public Z1BSPFixture {
protected:
    void SetUp() override
    {
        Z1BSPFixture::SetUp();
        Collision_Init();
        // Has to be set before the map is loaded, since loading decides which trace functions the
        // model gets. The test loads its map after SetUp for that reason.
        Cvar_SetQuick(&mod_z1bsp_polygoncollisions, "1");
    }
};

// Repeats the comparison with the brute-force reference on a loaded map, calling through the
// model's function pointers so that the installed functions are tested too.
TEST_F(Z1PolygonCollisions, MapTracesWalkTheRenderHierarchyAndAgreeWithEveryLeaf)
{
    const z1bsp_load_t load = Load(Z1Map_Make(Z1Map_DoorRoom(), Z1MAP_V29));
    ASSERT_EQ(load.error, "");
    const model_t &map = *load.mod;
    ASSERT_EQ(map.TraceLine, Mod_BIH_TraceLine);
    ASSERT_EQ(map.TraceBox, Mod_BIH_TraceBox);
    ASSERT_EQ(map.TraceLineAgainstSurfaces, Mod_Z1BSP_TraceLineAgainstRenderBIH);
    // One hierarchy serves both purposes: the collision side shares the node array of the render
    // side and has no tree of its own.
    ASSERT_EQ(map.collision_bih.nodes, map.render_bih.nodes);
    std::mt19937 rng(4106);
    int hits = 0;
    for (int i = 0; i < 1500; ++i) {
        shape_t shape;
        // The range reaches beyond the room's walls, so traces also start outside and run up to
        // polygons from behind.
        BrushFixture_UniformVector(rng, -40, 300, shape.start);
        BrushFixture_UniformVector(rng, -40, 300, shape.end);
        // Alternates between lines and boxes, 750 of each.
        shape.box = i % 2;
        if (shape.box)
            for (int k = 0; k < 3; ++k) {
                shape.mins[k] = -BrushFixture_Uniform(rng, 0.5f, 24);
                shape.maxs[k] = BrushFixture_Uniform(rng, 0.5f, 24);
            }
        const oracle_t oracle = Oracle_Trace(map, map.collision_bih, shape, SUPERCONTENTS_SOLID, 0);
        hits += oracle.combined.fraction < 1;
        for (const char *fullrecursion : {"0", "1"}) {
            Cvar_SetQuick(&collision_bih_fullrecursion, fullrecursion);
            trace_t walk = BrushFixture_ClearTrace();
            model_t *mod = load.mod;
            if (shape.box)
                mod->TraceBox(mod, nullptr, nullptr, &walk, shape.start, shape.mins, shape.maxs, shape.end,
                              SUPERCONTENTS_SOLID, 0, 0);
            else
                mod->TraceLine(mod, nullptr, nullptr, &walk, shape.start, shape.end, SUPERCONTENTS_SOLID, 0, 0);
            ExpectOracle(walk, oracle);
        }
    }
    // Between a fifth and all of the traces must hit, so neither a walk that finds nothing nor one
    // that hits regardless could pass.
    EXPECT_GT(hits, 300);
    EXPECT_LT(hits, 1500);
    // Points stay on hull 0.
    const float inside[3] = {128, 128, 64}, outside[3] = {-20, 128, 64};
    EXPECT_EQ(load.mod->PointSuperContents(load.mod, 0, inside), 0);
    // Polygons enclose no volume, so a point behind a wall can only be reported as solid by the
    // hull.
    EXPECT_NE(load.mod->PointSuperContents(load.mod, 0, outside) & SUPERCONTENTS_SOLID, 0);
}

} // namespace
