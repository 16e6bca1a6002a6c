// An entity's fields to its ODE geometry and body: the shapes ODE reports
// back, rebuilds only on a change of box or mass, bodies that follow
// movetype, gravity, the velocity limits, the NaN fix and the refused shapes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "fixtures/console_capture.h"
#include "core/com_game.h"
#include "models/model_mesh.h"
#include "server/sv_touch.h"
#include "world/physics_fixture.h"

namespace {

using PhysicsBody = PhysicsFixture;

// Marks the rows of the shape table where no geometry may be made. ODE numbers its classes from 0,
// so -1 matches none of them.
constexpr int NOSHAPE = -1;

// Where the geometry's axis (ODE's Z for capsules and cylinders) points in the world.
int GeomAxis(dGeomID geom)
{
    // ODE stores a rotation as three rows of four numbers. Elements 2, 6 and 10 form the third
    // column, which is where the local Z axis points in the world.
    const dReal *r = dGeomGetRotation(geom);
    // The absolute value accepts both directions along an axis. A geometry that is not lined up
    // with a world axis gives -1, which the caller reports as a mismatch.
    for (int axis = 0; axis < 3; axis++)
        if (std::fabs(r[4 * axis + 2]) > 0.999)
            return axis;
    return -1;
}

// Builds each shape from geomtype, solid and box size, then asks ODE for its class, dimensions and
// direction and steps it for one frame.
TEST_F(PhysicsBody, ShapesAreWhatOdeReportsBack)
{
    // A capsule's length leaves out its round ends: 30 along the axis with radius 5 gives 20. If
    // that would be negative, the length becomes 1 and the radius (size - 1) / 2: a size of 4
    // gives 1.5, a size of 1 gives 0 and is refused. A cylinder keeps its full length. With
    // geomtype 0 the solid value picks the shape.
    const struct {
        const char *what;
        float geomtype, solid, size[3];
        int geomclass;
        double dims[3];                    // box lengths; sphere radius; capsule and cylinder radius, length
        int axis;                          // of capsules and cylinders in the world
    } cases[] = {
        {"solid bbox: a box", 0, 2, {10, 20, 30}, dBoxClass, {10, 20, 30}, -1},
        {"capsule along the longest axis", 3, 2, {10, 30, 20}, dCapsuleClass, {5, 20}, 1},
        {"capsule X too short: length 1, radius shrunk", 6, 2, {4, 10, 10}, dCapsuleClass, {1.5, 1}, 0},
        {"capsule Z down to radius 0: refused", 8, 2, {2, 2, 1}, NOSHAPE, {}, -1},
        {"capsule X down to radius 0: refused", 6, 2, {1, 10, 10}, NOSHAPE, {}, -1},
        {"capsule of a cube: length 0", 3, 2, {10, 10, 10}, dCapsuleClass, {5, 0}, 0},
        {"sphere: half the X size", 2, 2, {12, 4, 4}, dSphereClass, {6}, -1},
        {"cylinder along the longest axis", 5, 2, {10, 10, 40}, dCylinderClass, {5, 40}, 2},
        {"cylinder Y", 10, 2, {6, 2, 8}, dCylinderClass, {3, 2}, 1},
        {"thin cylinder X keeps its length", 9, 2, {0.5f, 10, 10}, dCylinderClass, {5, 0.5}, 0},
        {"solid 34: capsule, X longest", 0, 34, {30, 10, 10}, dCapsuleClass, {5, 20}, 0},
        {"solid 36: cylinder, ties keep X", 0, 36, {10, 10, 10}, dCylinderClass, {5, 10}, 0},
        {"solid 33: sphere", 0, 33, {8, 8, 8}, dSphereClass, {4}, -1},
        {"solid 5: any other solid is a box", 0, 5, {2, 4, 6}, dBoxClass, {2, 4, 6}, -1},
        {"geomtype -1: none", -1, 2, {8, 8, 8}, NOSHAPE, {}, -1},
        {"solid trigger: none", 0, 1, {8, 8, 8}, NOSHAPE, {}, -1},
        {"empty box: none", 1, 2, {0, 0, 0}, NOSHAPE, {}, -1},
        {"capsule Y whose radius would be negative: refused", 7, 2, {10, 0.5f, 10}, NOSHAPE, {}, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        prvm_edict_t *ed = Spawn(MOVETYPE_PHYSICS, c.solid, c.geomtype, 0, 0, 100);
        // Replaces the box from Spawn with one centred on the origin, so the mass centre and the
        // entity's origin coincide and the bounds check below can measure from the origin.
        SetVec(ed, PRVM_FIELD_mins, -c.size[0] / 2, -c.size[1] / 2, -c.size[2] / 2);
        SetVec(ed, PRVM_FIELD_maxs, c.size[0] / 2, c.size[1] / 2, c.size[2] / 2);
        World_Physics_BodyFromEntity(&sv.world, ed);
        dGeomID geom = Phys(ed)->geom;
        // A refused shape must leave neither geometry nor body behind, and the rest of the checks
        // would dereference them.
        if (c.geomclass == NOSHAPE) {
            EXPECT_EQ(geom, nullptr);
            EXPECT_EQ(Phys(ed)->body, nullptr);
            Frames(1);                     // and ODE steps without it
            PRVM_ED_Free(prog, ed);
            continue;
        }
        ASSERT_NE(geom, nullptr);
        ASSERT_EQ(dGeomGetClass(geom), c.geomclass);
        ASSERT_NE(Phys(ed)->body, nullptr);
        EXPECT_EQ(dGeomGetBody(geom), Phys(ed)->body);
        // The geometry carries its entity as user data, so a geometry can be traced back to its
        // edict.
        EXPECT_EQ(dGeomGetData(geom), ed);
        // Zeroed because a sphere fills one value and a capsule or cylinder two; the rest is
        // compared with the zeros that the table leaves in dims.
        dReal got[3] = {};
        switch (c.geomclass) {
        case dBoxClass: {
            dVector3 lengths;
            dGeomBoxGetLengths(geom, lengths);
            got[0] = lengths[0], got[1] = lengths[1], got[2] = lengths[2];
            break;
        }
        case dSphereClass: got[0] = dGeomSphereGetRadius(geom); break;
        case dCapsuleClass: dGeomCapsuleGetParams(geom, &got[0], &got[1]); break;
        case dCylinderClass: dGeomCylinderGetParams(geom, &got[0], &got[1]); break;
        }
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(got[k], c.dims[k], 1e-5) << k;
        if (c.axis >= 0) {
            EXPECT_EQ(GeomAxis(geom), c.axis);
        }
        // The shape stays inside its box (a sphere's radius comes from the X size alone).
        dReal aabb[6];
        dGeomGetAABB(geom, aabb);
        const float *origin = Vec(ed, PRVM_FIELD_origin);
        // The sphere is left out because {12, 4, 4} gives it a radius of 6, which sticks out of
        // the box in y and z.
        for (int k = 0; k < 3 && c.geomclass != dSphereClass; k++) {
            EXPECT_GE(aabb[2 * k], origin[k] - c.size[k] / 2 - 1e-3) << k;
            EXPECT_LE(aabb[2 * k + 1], origin[k] + c.size[k] / 2 + 1e-3) << k;
        }
        // ODE steps the body: it falls, with finite inertia.
        Frames(1);
        for (int k = 0; k < 3; k++)
            EXPECT_TRUE(std::isfinite(dBodyGetAngularVel(Phys(ed)->body)[k])) << k;
        // One frame of gravity has to show in the velocity, which proves that the body is
        // simulated and not merely created.
        EXPECT_LT(dBodyGetLinearVel(Phys(ed)->body)[2], 0);
        // The next case spawns at the same place, so this entity has to go first or the two would
        // overlap.
        PRVM_ED_Free(prog, ed);
    }
}

// The longest side is y, but ODE describes a capsule along its own Z. The mass has to use that
// local axis too; otherwise the body would turn as if it were long in another direction.
TEST_F(PhysicsBody, MassRecordLiesAlongTheShapeInTheBodysFrame)
{
    prvm_edict_t *ed = Spawn(MOVETYPE_PHYSICS, 2, 3, 0, 0, 100);
    SetVec(ed, PRVM_FIELD_mins, -5, -15, -10);
    SetVec(ed, PRVM_FIELD_maxs, 5, 15, 10);
    Float(ed, PRVM_FIELD_mass) = 3;
    World_Physics_BodyFromEntity(&sv.world, ed);
    ASSERT_NE(Phys(ed)->body, nullptr);
    dMass got, expected;
    dBodyGetMass(Phys(ed)->body, &got);
    // The box is 10 x 30 x 20, so the radius is 5 and the length 30 - 10 = 20. The arguments are
    // the total mass 3, direction 3 for Z, the radius and the length.
    dMassSetCapsuleTotal(&expected, 3, 3, 5, 20);
    EXPECT_DOUBLE_EQ(got.mass, 3);
    // The inertia matrix is stored as three rows of four, so the loop covers the padding column as
    // well.
    for (int i = 0; i < 12; i++)
        EXPECT_NEAR(got.I[i], expected.I[i], 1e-9) << i;
}

// The box is off centre: its middle is ((-2 + 6) / 2, 0, (0 + 10) / 2) = (2, 0, 5). That offset is
// written back to the entity, and the body sits at the origin plus it, (12, 20, 35).
TEST_F(PhysicsBody, CentreGoesToMassofsAndPlacesTheBody)
{
    prvm_edict_t *ed = Spawn(MOVETYPE_PHYSICS, 2, 1, 10, 20, 30);
    SetVec(ed, PRVM_FIELD_mins, -2, -4, 0);
    SetVec(ed, PRVM_FIELD_maxs, 6, 4, 10);
    World_Physics_BodyFromEntity(&sv.world, ed);
    const float *massofs = Vec(ed, PRVM_FIELD_massofs);
    EXPECT_EQ(massofs[0], 2);
    EXPECT_EQ(massofs[1], 0);
    EXPECT_EQ(massofs[2], 5);
    const dReal *p = dBodyGetPosition(Phys(ed)->body);
    EXPECT_DOUBLE_EQ(p[0], 12);
    EXPECT_DOUBLE_EQ(p[1], 20);
    EXPECT_DOUBLE_EQ(p[2], 35);
}

// A new geomtype alone is not noticed. It takes effect at the next rebuild, which a change of mass
// or box sets off.
TEST_F(PhysicsBody, OnlyABoxOrMassChangeRebuilds)
{
    prvm_edict_t *ed = Spawn(MOVETYPE_PHYSICS, 2, 1, 0, 0, 100);
    World_Physics_BodyFromEntity(&sv.world, ed);
    const dGeomID box = Phys(ed)->geom;
    Float(ed, PRVM_FIELD_geomtype) = 2;    // the kind alone: the box stays
    World_Physics_BodyFromEntity(&sv.world, ed);
    EXPECT_EQ(Phys(ed)->geom, box);
    EXPECT_EQ(dGeomGetClass(Phys(ed)->geom), dBoxClass);
    Float(ed, PRVM_FIELD_mass) = 5;        // now the sphere is built
    World_Physics_BodyFromEntity(&sv.world, ed);
    ASSERT_NE(Phys(ed)->geom, nullptr);
    EXPECT_EQ(dGeomGetClass(Phys(ed)->geom), dSphereClass);
    const dGeomID sphere = Phys(ed)->geom;
    // The box now runs from -8 to 20 in x, so the sphere's radius is 28 / 2 = 14.
    Vec(ed, PRVM_FIELD_maxs)[0] = 20;
    World_Physics_BodyFromEntity(&sv.world, ed);
    EXPECT_NE(Phys(ed)->geom, sphere);
    EXPECT_NEAR(dGeomSphereGetRadius(Phys(ed)->geom), 14, 1e-6);
}

// Takes one entity from simulated to static and back. The geometry survives without a body, and
// each new state is placed from the entity's fields.
TEST_F(PhysicsBody, MovetypeMakesAndDropsTheBody)
{
    prvm_edict_t *ed = Spawn(MOVETYPE_PHYSICS, 2, 1, 0, 0, 100);
    World_Physics_BodyFromEntity(&sv.world, ed);
    ASSERT_NE(Phys(ed)->body, nullptr);
    Float(ed, PRVM_FIELD_movetype) = 0;    // a static obstacle where the fields say
    SetVec(ed, PRVM_FIELD_origin, 50, 0, 100);
    World_Physics_BodyFromEntity(&sv.world, ed);
    EXPECT_EQ(Phys(ed)->body, nullptr);
    ASSERT_NE(Phys(ed)->geom, nullptr);
    // With no body attached, the geometry carries its own position, which is why the next check
    // reads it from the geometry.
    EXPECT_EQ(dGeomGetBody(Phys(ed)->geom), nullptr);
    EXPECT_DOUBLE_EQ(dGeomGetPosition(Phys(ed)->geom)[0], 50);
    Float(ed, PRVM_FIELD_movetype) = MOVETYPE_PHYSICS;    // back: a new body from the fields
    // Raised before the body is made, so that the thickness limit on speed does not cut the
    // velocity of 3 checked below.
    sv.world.physics.ode_movelimit = 1000;
    SetVec(ed, PRVM_FIELD_velocity, 3, 0, 0);
    World_Physics_BodyFromEntity(&sv.world, ed);
    ASSERT_NE(Phys(ed)->body, nullptr);
    EXPECT_DOUBLE_EQ(dBodyGetPosition(Phys(ed)->body)[0], 50);
    EXPECT_DOUBLE_EQ(dBodyGetLinearVel(Phys(ed)->body)[0], 3);
}

// ODE's gravity mode is a plain switch, so the field does not scale anything: 0 counts as not set
// and leaves gravity on, 0.3 and -1 turn it off, and 0.5 and 2 both give 1.
TEST_F(PhysicsBody, GravityFieldAndTheWorldEntity)
{
    const struct {
        float gravity;
        int mode;
    } cases[] = {{0, 1}, {0.3f, 0}, {-1, 0}, {0.5f, 1}, {2, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.gravity);
        prvm_edict_t *ed = Spawn(MOVETYPE_PHYSICS, 2, 1, 0, 0, 100);
        Float(ed, PRVM_FIELD_gravity) = c.gravity;
        World_Physics_BodyFromEntity(&sv.world, ed);
        EXPECT_EQ(dBodyGetGravityMode(Phys(ed)->body), c.mode);
        PRVM_ED_Free(prog, ed);
    }
    prvm_edict_t *world = prog->edicts;   // entity 0 as a body never falls
    Float(world, PRVM_FIELD_movetype) = MOVETYPE_PHYSICS;
    Float(world, PRVM_FIELD_solid) = 2;
    // The world entity gets an ordinary solid box here, so entity number 0 is what sets it apart
    // from the bodies above.
    SetVec(world, PRVM_FIELD_mins, -8, -8, -8);
    SetVec(world, PRVM_FIELD_maxs, 8, 8, 8);
    World_Physics_BodyFromEntity(&sv.world, world);
    ASSERT_NE(Phys(world)->body, nullptr);
    EXPECT_EQ(dBodyGetGravityMode(Phys(world)->body), 0);
}

// The speed limit is the body's thickness times ode_movelimit. Cutting the speed scales the spin
// by the same factor, and a spin whose square passes 10000 is stopped altogether.
TEST_F(PhysicsBody, VelocityIsCappedByThicknessAndSpinByItsLimit)
{
    const struct {
        float movelimit;                   // per second
        float velocity[3], avelocity[3];
        // 0.017453292 turns degrees into radians, as avelocity is in degrees per second: 60
        // becomes about 1.0472, and half of that when the speed is halved. The second row has a
        // speed of exactly 100 and keeps its full spin.
        double speed, spin;                // radians per second after the limits
    } cases[] = {
        // thickness 10 x move limit 10 per second: 200 is halved, the spin with it
        {10, {200, 0, 0}, {0, 0, 60}, 100, 60 * 0.017453292 / 2},
        {10, {0, 60, 80}, {0, 0, 60}, 100, 60 * 0.017453292},
        // 101 radians per second squared passes 10000: stopped
        {10, {0, 0, 0}, {0, 0, float(101 / 0.017453292)}, 0, 0},
        // a negative limit caps at 0: neither reversed nor 0 / 0
        {-10, {200, 0, 0}, {0, 0, 60}, 0, 0},
        {-10, {0, 0, 0}, {0, 0, 0}, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.movelimit << " " << c.velocity[0]);
        // Has to be set before the body is built, because the limits are applied when the
        // velocities are handed to ODE.
        sv.world.physics.ode_movelimit = c.movelimit;
        // The last argument gives the box a thickness of 10, which the expected speeds rely on.
        prvm_edict_t *ed = Spawn(MOVETYPE_PHYSICS, 32, 1, 0, 0, 100, 5);
        SetVec(ed, PRVM_FIELD_velocity, c.velocity[0], c.velocity[1], c.velocity[2]);
        SetVec(ed, PRVM_FIELD_avelocity, c.avelocity[0], c.avelocity[1], c.avelocity[2]);
        World_Physics_BodyFromEntity(&sv.world, ed);
        const dReal *lv = dBodyGetLinearVel(Phys(ed)->body), *av = dBodyGetAngularVel(Phys(ed)->body);
        // The length is compared and not the components, as the limit scales the vector as a
        // whole.
        EXPECT_NEAR(std::sqrt(lv[0] * lv[0] + lv[1] * lv[1] + lv[2] * lv[2]), c.speed, 1e-3);
        EXPECT_NEAR(std::sqrt(av[0] * av[0] + av[1] * av[1] + av[2] * av[2]), c.spin, 1e-5);
        PRVM_ED_Free(prog, ed);
    }
}

TEST_F(PhysicsBody, NanFieldsReachOdeAsZero)
{
    // With this setting the replacement is also reported, which the message check below needs.
    Cvar_SetValueQuick(&physics_ode_trick_fixnan, 2);
    prvm_edict_t *ed = Spawn(MOVETYPE_PHYSICS, 0, 1, 1, 2, 3);
    Vec(ed, PRVM_FIELD_origin)[0] = NAN;
    // Infinity is treated like NaN: the velocity must reach ODE as zero too.
    Vec(ed, PRVM_FIELD_velocity)[1] = INFINITY;
    Vec(ed, PRVM_FIELD_angles)[1] = NAN;
    const std::string printed = Capture_Printed([&] { World_Physics_BodyFromEntity(&sv.world, ed); });
    // The message shows the origin as it was in the fields, with the nan still in it.
    EXPECT_NE(printed.find("Fixing NAN values on entity 1 : .classname = \"\" .origin = 'nan 2.000000 3.000000'"),
              std::string::npos)
        << printed;
    dBodyID body = Phys(ed)->body;
    // One bad component clears the whole vector: the origin was (nan, 2, 3), yet y and z are 0 as
    // well.
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(dBodyGetPosition(body)[k], 0) << k;
        EXPECT_EQ(dBodyGetLinearVel(body)[k], 0) << k;
    }
    const dReal *r = dBodyGetRotation(body);
    // Elements 0, 5 and 10 are the diagonal of the three rows of four, so ones there mean the
    // unrotated identity.
    EXPECT_EQ(r[0], 1);
    EXPECT_EQ(r[5], 1);
    EXPECT_EQ(r[10], 1);
    EXPECT_TRUE(std::isnan(Vec(ed, PRVM_FIELD_origin)[0]));    // the fields are left alone
}

// A NaN differs even from itself, so a plain comparison with the last mass or box would see a
// change on each call, and then build and warn again. Three calls must give one warning.
TEST_F(PhysicsBody, RefusedNanMassOrBoxIsWarnedOnceAndNotRebuilt)
{
    const struct {
        const char *what;
        float mass, maxsx;
    } cases[] = {{"mass", NAN, 8}, {"box", 1, NAN}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        prvm_edict_t *ed = Spawn(MOVETYPE_PHYSICS, 2, 1, 0, 0, 100);
        Float(ed, PRVM_FIELD_mass) = c.mass;
        Vec(ed, PRVM_FIELD_maxs)[0] = c.maxsx;
        const std::string printed = Capture_Printed([&] {
            for (int i = 0; i < 3; i++)
                World_Physics_BodyFromEntity(&sv.world, ed);
        });
        const std::string warning =
            "entity " + std::to_string(PRVM_NUM_FOR_EDICT(prog, ed)) +
            " (classname ) has a size or mass ODE cannot simulate\n";
        // Found at position 0 and with the same total length: the warning was printed once and
        // nothing else came with it.
        EXPECT_EQ(printed.find(warning), 0u) << printed;
        EXPECT_EQ(printed.size(), warning.size()) << printed;
        EXPECT_EQ(Phys(ed)->geom, nullptr);
        PRVM_ED_Free(prog, ed);
    }
}

// Geomtype 12 stands for a number without a shape. The refusal is remembered like a finished
// build, so an unchanged entity stays quiet from then on.
TEST_F(PhysicsBody, UnknownGeomtypeWarnsAndLeavesNoShape)
{
    prvm_edict_t *ed = Spawn(MOVETYPE_PHYSICS, 2, 12, 0, 0, 100);
    std::string printed = Capture_Printed([&] { World_Physics_BodyFromEntity(&sv.world, ed); });
    EXPECT_NE(printed.find("World_Physics_BodyFromEntity: unrecognized geomtype value 12 was accepted by filter\n"),
              std::string::npos)
        << printed;
    EXPECT_EQ(Phys(ed)->geom, nullptr);
    EXPECT_EQ(Phys(ed)->body, nullptr);
    printed = Capture_Printed([&] { World_Physics_BodyFromEntity(&sv.world, ed); });
    EXPECT_EQ(printed, "");                // not retried until the box or mass changes
}

// The world entity takes its shape from the floor model's collision mesh and stays a plain
// geometry without a body.
TEST_F(PhysicsBody, TriangleMeshFromTheModelsCollisionMesh)
{
    prvm_edict_t *world = prog->edicts;
    World_Physics_BodyFromEntity(&sv.world, world);
    dGeomID geom = Phys(world)->geom;
    ASSERT_NE(geom, nullptr);
    EXPECT_EQ(dGeomGetClass(geom), dTriMeshClass);
    EXPECT_EQ(Phys(world)->body, nullptr);
    EXPECT_EQ(dGeomTriMeshGetTriangleCount(geom), 2);
    EXPECT_EQ(Phys(world)->modelindex, 1);
    // Triangles are wound the other way round.
    const shadowmesh_t *mesh = floor.brush.collisionmesh;
    ASSERT_NE(mesh, nullptr);
    // Swapping the first and third index reverses the winding of a triangle and leaves the middle
    // one in place.
    EXPECT_EQ(Phys(world)->element3i[0], mesh->element3i[2]);
    EXPECT_EQ(Phys(world)->element3i[2], mesh->element3i[0]);
    // The scale is part of the shape: a new one rebuilds it.
    Float(world, PRVM_FIELD_scale) = 2;
    World_Physics_BodyFromEntity(&sv.world, world);
    ASSERT_NE(Phys(world)->geom, nullptr);
    dReal aabb[6];
    dGeomGetAABB(Phys(world)->geom, aabb);
    // The floor reaches from -512 to 512, so scale 2 puts its edge at -1024. The entity's
    // remembered bounds must match what ODE reports.
    EXPECT_NEAR(aabb[0], -1024, 1e-3);
    EXPECT_EQ(Phys(world)->mins[0], -1024);
    // The one scale field is spread over the three axes, so z has it as well.
    EXPECT_EQ(Phys(world)->scale[2], 2);
}

// With the vertices alone the bounds in z would be 40 to 40 and the centre 40. Taking in the
// origin makes them 0 to 40, so the centre is 20 and the vertices are stored relative to it, at 40
// - 20 = 20.
TEST_F(PhysicsBody, MeshBoundsAlwaysHoldTheOrigin)
{
    // Runs before the vertices are edited, as it sets the fixture up anew, this time without the
    // massofs field.
    Restart({.massofs = false});
    // The floor moved up: every vertex lies above the origin, yet the centre
    // (without massofs, that of the vertex bounds) keeps the origin inside.
    for (int v = 0; v < floor.surfmesh.num_vertices; v++)
        floor.surfmesh.data_vertex3f[3 * v + 2] = 40;
    // The model's bounds must follow the moved vertices, or the shape would be built from the flat
    // floor's old bounds.
    Mod_Mesh_ComputeBounds(&floor);
    prvm_edict_t *world = prog->edicts;
    World_Physics_BodyFromEntity(&sv.world, world);
    ASSERT_NE(Phys(world)->geom, nullptr);
    EXPECT_EQ(Phys(world)->offsetmatrix.m[2][3], 20);
    EXPECT_EQ(Phys(world)->vertex3f[2], 20);
}

// A hull needs two things: the material name on the mesh and the variable set to 1. With the
// variable at 0 the same mesh stays a triangle mesh and nothing is printed.
TEST_F(PhysicsBody, ConvexHullOnlyWhenAllowedForACollisionconvexMesh)
{
    Restart({.floormaterial = "collisionconvex"});
    const struct {
        const char *allow;
        int geomclass;
    } cases[] = {{"0", dTriMeshClass}, {"1", dConvexClass}};
    prvm_edict_t *world = prog->edicts;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.allow);
        Cvar_SetQuick(&physics_ode_allowconvex, c.allow);
        // Changing the variable is no change of box or mass, so the old geometry has to be removed
        // for the next call to build a new one.
        World_Physics_RemoveFromEntity(&sv.world, world);
        const std::string printed = Capture_Printed([&] { World_Physics_BodyFromEntity(&sv.world, world); });
        ASSERT_NE(Phys(world)->geom, nullptr);
        EXPECT_EQ(dGeomGetClass(Phys(world)->geom), c.geomclass);
        if (c.geomclass == dTriMeshClass) {
            EXPECT_EQ(printed, "");
            continue;
        }
        EXPECT_EQ(Phys(world)->vertex3f, nullptr);     // replaced by the hull's points and planes
        // Ends the test if there is no hull, since the texts checked below are printed while it is
        // built.
        ASSERT_NE(Phys(world)->hull_data, nullptr);
        // rfind with position 0 tests whether the output begins with this text. The lines in the
        // loop below may stand anywhere.
        EXPECT_EQ(printed.rfind("Build convex hull for model floor...\nBuilding...\nPoints: \n", 0), 0u) << printed;
        for (const char *line : {"  0: -512.0 -512.0 0.0\n", "planes...\n", "Polygons: \n", "  1 : 3 ", "Check...\n"})
            EXPECT_NE(printed.find(line), std::string::npos) << line;
        EXPECT_EQ(printed.find("WARNING"), std::string::npos) << printed;    // flat: nothing behind the origin
        EXPECT_NE(printed.find("Create geom...\nDone!\n"), std::string::npos) << printed;
    }
}

// Calls SV_GetPitchSign directly on one entity whose fields are changed from row to row; no ODE
// body is involved.
TEST_F(PhysicsBody, PitchSignOfServerEntities)
{
    // Two empty models of which only the type matters. They are local, so the table entries
    // pointing at them must be cleared before the test returns.
    model_t mesh = {}, brush = {};
    mesh.type = mod_alias;
    brush.type = mod_brushz1;
    sv.models[2] = &mesh;
    sv.models[3] = &brush;
    // A model decides by its type, so the brush model gives 1 even with pflags 128. Without a
    // model, pflags 128 gives -1, and so does effects 16 with edition 13. Effects 32, or edition
    // 13 alone, leaves the sign at 1.
    const struct {
        float modelindex, pflags, effects;
        int edition, sign;
    } cases[] = {
        {2, 0, 0, 0, -1}, {3, 128, 0, 0, 1}, {0, 128, 0, 0, -1}, {0, 0, 16, 13, -1}, {0, 0, 32, 0, 1}, {0, 0, 0, 13, 1},
    };
    // game_edition is global and is overwritten for each row, so it is saved here and put back
    // after the loop.
    const int edition = game_edition;
    prvm_edict_t *ed = Spawn(MOVETYPE_PHYSICS, 32, 1, 0, 0, 100);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.modelindex << " " << c.pflags << " " << c.effects);
        Float(ed, PRVM_FIELD_modelindex) = c.modelindex;
        Float(ed, PRVM_FIELD_pflags) = c.pflags;
        Float(ed, PRVM_FIELD_effects) = c.effects;
        game_edition = c.edition;
        EXPECT_EQ(SV_GetPitchSign(prog, ed), c.sign);
    }
    game_edition = edition;
    // Clears the slots while both models still exist, so that the server's table does not keep
    // pointers to dead locals.
    sv.models[2] = sv.models[3] = nullptr;
}

// Solid 4 asks for the model's mesh, but slot 7 holds no model. The call says so in one line and
// builds a box from the entity's bounds, so the entity can still be collided with.
TEST_F(PhysicsBody, MissingModelFallsBackToTheBox)
{
    prvm_edict_t *ed = Spawn(0, 4, 0, 0, 0, 100);
    Float(ed, PRVM_FIELD_modelindex) = 7;
    const std::string printed = Capture_Printed([&] { World_Physics_BodyFromEntity(&sv.world, ed); });
    EXPECT_EQ(printed, "entity 1 (classname ) has no model\n");
    ASSERT_NE(Phys(ed)->geom, nullptr);
    EXPECT_EQ(dGeomGetClass(Phys(ed)->geom), dBoxClass);
}

} // namespace
