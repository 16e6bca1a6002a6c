// Clipping against worlds and entities: the segment extension and its fraction
// mapping, the model-space traces of entities (box fallback, brush sweeps for
// rotated models, planes back in world space) and trace merging.
#include <gtest/gtest.h>

#include <cmath>

#include "core/matrixlib.h"
#include "fixtures/boxmodel_fixture.h"
#include "fixtures/brush_fixture.h"
#include "vm/progsvm.h"
#include "world/collision_clip.h"

namespace {

// A line slot that reports a hit at a fixed traced fraction and keeps the end it was given.
struct fixedhit_t {
    // Static because TraceLine is called through a plain function pointer and has no other way to
    // get at test data. The values outlast a call, so each case sets the fraction before it
    // traces; 1 means no hit and leaves the trace untouched.
    static inline double fraction = 1;
    static inline float tracedend[3] = {};
    static inline texture_t *texture = nullptr;
    static void TraceLine(model_t *, const frameblend_t *, const skeleton_t *, trace_t *trace, const float *,
                          const float *end, int, int, int)
    {
        // Stored before the early return, so the extended end can be checked for a miss as well.
        for (int i = 0; i < 3; i++)
            tracedend[i] = end[i];
        if (fraction == 1)
            return;
        trace->fraction = fraction;
        trace->plane.normal[0] = -1;
        trace->plane.dist = 68;
        trace->hitsupercontents = SUPERCONTENTS_SOLID;
        trace->hitz3surfaceflags = 4;
        trace->hittexture = texture;
    }
};

TEST(CollisionClip, ExtensionMapsTheFractionBack)
{
    collisionfixture_t engine;
    texture_t wall;
    fixedhit_t::texture = &wall;
    model_t model;
    model.TraceLine = fixedhit_t::TraceLine;
    const struct {
        const char *what;
        float end[3];
        float extend;
        double tracedfraction;
        float tracedend;
        // The expected result, measured on the line that was asked for. With 64 units extended by
        // 16, a traced 0.75 is 60 units, and 60 / 64 gives 0.9375. A traced 0.85 is 68 units,
        // beyond the real end, so the fraction becomes 1 and the hit is dropped.
        double fraction;
        bool hitkept;
    } cases[] = {
        {"hit in the extension only", {64, 0, 0}, 16, 0.85, 80, 1, false},
        {"hit on the line", {64, 0, 0}, 16, 0.75, 80, 0.9375, true},
        {"no hit", {64, 0, 0}, 16, 1, 80, 1, false},
        {"no extension", {64, 0, 0}, 0, 0.5, 64, 0.5, true},
        {"zero length is not extended", {0, 0, 0}, 16, 1, 0, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fixedhit_t::fraction = c.tracedfraction;
        const float start[3] = {0, 0, 0};
        trace_t trace;
        Collision_ClipLineToWorld(&trace, &model, start, c.end, SUPERCONTENTS_SOLID, 0, c.extend, 0, false);
        EXPECT_EQ(fixedhit_t::tracedend[0], c.tracedend);
        EXPECT_EQ(trace.fraction, c.fraction);
        // The start is the origin, so the end point is just the end scaled by the mapped fraction:
        // 60 for the hit on the line, and never the extended 80.
        EXPECT_EQ(trace.endpos[0], c.end[0] * c.fraction);
        EXPECT_EQ(trace.hittexture, c.hitkept ? &wall : nullptr);
        EXPECT_EQ(trace.plane.normal[0], c.hitkept ? -1 : 0);
        EXPECT_EQ(trace.hitsupercontents, c.hitkept ? SUPERCONTENTS_SOLID : 0);
        // The mask records what was asked for, so it stays set even when the hit is dropped.
        EXPECT_EQ(trace.hitsupercontentsmask, SUPERCONTENTS_SOLID);
    }
}

TEST(CollisionClip, MissingModelOrSlotHitsNothing)
{
    collisionfixture_t engine;
    model_t empty;
    const float start[3] = {0, 0, 0}, end[3] = {10, 0, 0}, zero[3] = {};
    // The cast gives both list elements one type, which the loop needs to deduce it. The second
    // model exists but has no trace function set.
    for (model_t *model : {static_cast<model_t *>(nullptr), &empty}) {
        trace_t trace;
        Collision_ClipToWorld(&trace, model, start, zero, zero, end, 16, 1, 0, 0);
        EXPECT_EQ(trace.fraction, 1);
        EXPECT_EQ(trace.endpos[0], 10);
        Collision_ClipPointToWorld(&trace, model, end, 1, 0, 0);
        EXPECT_EQ(trace.startsolid, 0);
        EXPECT_EQ(trace.endpos[0], 10);
    }
}

class CollisionClipEntity : public testing::Test {
protected:
    collisionfixture_t engine;
    boxmodel_t box;
    mat4_t matrix, inverse;
    const float bodymins[3] = {-8, -8, -8}, bodymaxs[3] = {8, 8, 8};

    // Sets both matrices together, since the clip calls take the pair and the inverse must match
    // the matrix. It has to run before each clip that expects a new position or yaw.
    void Place(float x, float yaw)
    {
        Mat4_CreateFromOriginAnglesScale(&matrix, x, 0, 0, 0, yaw, 0, 1);
        Mat4_InvertSimple(&inverse, &matrix);
    }
};

TEST_F(CollisionClipEntity, WithoutAModelTheEntityIsItsBox)
{
    // At x 100 the body box spans x 92 to 108, so a line from 0 to 200 meets it at 92 / 200 =
    // 0.46.
    Place(100, 0);
    const float start[3] = {0, 0, 0}, end[3] = {200, 0, 0}, inside[3] = {101, 2, 3};
    trace_t trace;
    Collision_ClipLineToGenericEntity(&trace, nullptr, nullptr, nullptr, bodymins, bodymaxs, 0,
                                      SUPERCONTENTS_BODY, &matrix, &inverse, start, end, SUPERCONTENTS_BODY, 0, 0,
                                      false);
    EXPECT_NEAR(trace.fraction, 92.0 / 200, 1e-3);
    EXPECT_EQ(trace.hitsupercontents, SUPERCONTENTS_BODY);
    EXPECT_FLOAT_EQ(trace.plane.normal[0], -1);
    // In model space the face is at x -8 with normal -1, a distance of 8. In world space it is at
    // x 92, which makes the distance -92.
    EXPECT_FLOAT_EQ(trace.plane.dist, -92) << "the plane is brought back to world space";
    Collision_ClipPointToGenericEntity(&trace, nullptr, nullptr, nullptr, bodymins, bodymaxs, SUPERCONTENTS_BODY,
                                       &matrix, &inverse, inside, SUPERCONTENTS_BODY, 0, 0);
    EXPECT_EQ(trace.startsolid, 1);
    EXPECT_EQ(trace.endpos[0], 101);
    Collision_ClipLineToGenericEntity(&trace, nullptr, nullptr, nullptr, bodymins, bodymaxs, 0,
                                      SUPERCONTENTS_BODY, &matrix, &inverse, start, end, SUPERCONTENTS_SOLID, 0, 0,
                                      false);
    EXPECT_EQ(trace.fraction, 1) << "a mask without the box contents passes";
}

TEST_F(CollisionClipEntity, RotatedBrushModelsAreSweptAsBrushes)
{
    const struct {
        const char *what;
        float yaw;
        bool brushes;
        int brushcalls, boxcalls;
    } cases[] = {
        {"rotated with brush sweeps", 30, true, 1, 0},
        {"unrotated", 0, true, 0, 1},
        {"rotated without brush sweeps", 30, false, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the call counts and the last start of the previous case, so the counts below
        // belong to one clip.
        box = {};
        BoxModel_Init(&box, bodymins, bodymaxs, SUPERCONTENTS_SOLID, c.brushes);
        Place(100, c.yaw);
        const float start[3] = {0, 0, 0}, end[3] = {200, 0, 0}, mins[3] = {-1, -1, -1}, maxs[3] = {1, 1, 1};
        trace_t trace;
        Collision_ClipToGenericEntity(&trace, &box.model, nullptr, nullptr, bodymins, bodymaxs, 0, 0, &matrix,
                                      &inverse, start, mins, maxs, end, SUPERCONTENTS_SOLID, 0, 0);
        EXPECT_EQ(box.tracebrush_calls, c.brushcalls);
        EXPECT_EQ(box.tracebox_calls, c.boxcalls);
        EXPECT_LT(trace.fraction, 1);
        // Unrotated, the moving box stops at 100 - 8 - 1 = 91, a fraction of 0.455. The turned box
        // is met at a slightly different place, so one loose range serves all three cases.
        EXPECT_GT(trace.fraction, 0.4);
        EXPECT_LT(trace.plane.normal[0], 0) << "the hit face looks back at the start in world space";
        if (c.boxcalls) {
            float expected[3];
            // The box trace must get the start through the inverse matrix: (-100, 0, 0) when
            // unrotated, and about (-86.6, 50, 0) for a yaw of 30.
            Mat4_TransformPoint(&inverse, start, expected);
            EXPECT_FLOAT_EQ(box.last_start[0], expected[0]) << "traced in model space";
            EXPECT_FLOAT_EQ(box.last_start[1], expected[1]);
        }
    }
}

TEST(CollisionCombine, MergesInTheSpecifiedOrder)
{
    prvm_edict_t first, second;
    const auto hit = [](double fraction, float normalx) {
        trace_t t;
        t.fraction = fraction;
        t.plane.normal[0] = normalx;
        t.endpos[0] = fraction * 100;
        t.hitsupercontents = SUPERCONTENTS_BODY;
        return t;
    };
    trace_t clip;
    clip.fraction = 1;
    const trace_t nearer = hit(0.5, -1);
    Collision_CombineTraces(&clip, &nearer, &first, false);
    EXPECT_EQ(clip.ent, &first);
    EXPECT_EQ(clip.fraction, 0.5);
    EXPECT_EQ(clip.hitsupercontents, SUPERCONTENTS_BODY);
    const trace_t equal = hit(0.5, -1);
    Collision_CombineTraces(&clip, &equal, &second, false);
    EXPECT_EQ(clip.ent, &first) << "an equal fraction does not replace";
    // Nearer than the 0.5 already held, so distance alone would let it in; the zero normal is what
    // keeps it out.
    const trace_t nonormal = hit(0.25, 0);
    Collision_CombineTraces(&clip, &nonormal, &second, false);
    EXPECT_EQ(clip.fraction, 0.5) << "a zero normal is not taken";

    trace_t fresh;
    fresh.fraction = 1;
    trace_t solid;
    // No hit at all, only start state, so what reaches fresh below comes from the start-solid part
    // of the merge and not from a nearer fraction.
    solid.fraction = 1;
    solid.startsolid = 1;
    solid.allsolid = 1;
    solid.inwater = 1;
    solid.startdepth = -3;
    solid.startdepthnormal[2] = 1;
    solid.startsupercontents = SUPERCONTENTS_WATER;
    // The last argument says that the trace came from a brush model; with it set, a solid start
    // also sets bmodelstartsolid. The later merge into clip passes false and leaves that flag at
    // 0.
    Collision_CombineTraces(&fresh, &solid, &second, true);
    EXPECT_EQ(fresh.allsolid, 1);
    EXPECT_EQ(fresh.startsolid, 1);
    EXPECT_EQ(fresh.bmodelstartsolid, 1);
    EXPECT_EQ(fresh.inwater, 1);
    EXPECT_EQ(fresh.ent, &second) << "start-solid names the entity while nothing was hit";
    EXPECT_EQ(fresh.startdepth, -3);
    EXPECT_EQ(fresh.startdepthnormal[2], 1);
    EXPECT_EQ(fresh.startsupercontents, SUPERCONTENTS_WATER);
    // clip already holds the hit on first at 0.5, so the same solid trace that named second in
    // fresh must not rename the entity here.
    Collision_CombineTraces(&clip, &solid, &second, false);
    EXPECT_EQ(clip.bmodelstartsolid, 0);
    EXPECT_EQ(clip.ent, &first) << "after a hit, start-solid keeps the hit entity";
}

TEST(CollisionTransformBrush, MovesPlanesPointsAndBox)
{
    collisionfixture_t engine;
    collision_boxbrush_t holder;
    const float mins[3] = {-1, -2, -3}, maxs[3] = {1, 2, 3};
    Collision_BrushForBox(&holder, mins, maxs, SUPERCONTENTS_SOLID, 0, nullptr);
    mat4_t m;
    // The quarter turn swaps the half sizes 1 and 2 of x and y. Around (10, 20, 30) the box then
    // spans x 8 to 12, y 19 to 21 and z 27 to 33.
    Mat4_CreateFromOriginAnglesScale(&m, 10, 20, 30, 0, 90, 0, 1);
    Collision_TransformBrush(&m, &holder.brush);
    // Both flags are cleared by the transform, even though a box turned by 90 degrees still has
    // faces along the axes.
    EXPECT_EQ(holder.brush.isaabb, 0);
    EXPECT_EQ(holder.brush.hasaabbplanes, 0);
    EXPECT_NEAR(holder.brush.mins[0], 8, 1e-4);
    EXPECT_NEAR(holder.brush.maxs[0], 12, 1e-4);
    EXPECT_NEAR(holder.brush.mins[1], 19, 1e-4);
    EXPECT_NEAR(holder.brush.maxs[1], 21, 1e-4);
    EXPECT_NEAR(holder.brush.maxs[2], 33, 1e-4);
    // y 21.5 would lie inside if the brush were only moved, as it would then reach y 22. It is
    // outside only when the planes have turned along with the points.
    const float centre[3] = {10, 20, 30}, outside[3] = {10, 21.5f, 30};
    EXPECT_TRUE(Collision_PointInsideBrush(centre, &holder.brush));
    EXPECT_FALSE(Collision_PointInsideBrush(outside, &holder.brush));
}

} // namespace
