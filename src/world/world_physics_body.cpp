// world_physics_body.cpp - an entity's fields to its ODE geometry and body:
// the shape choice, a rebuild only when the box, scale, model or mass
// changed, the shapes with their mass records (triangle meshes and convex
// hulls from a model's collision mesh), placement with the NaN fix, and the
// velocity limits.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "client/cl_collision.h"
#include "client/client.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/zone.h"
#include "models/model_mesh.h"
#include "models/model_shared.h"
#include "server/server.h"
#include "server/sv_main.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_string.h"
#include "world/world_physics.h"
#include "world/world_physics_local.h"

// Turns the fields of a script entity into an ODE geometry and, for MOVETYPE_PHYSICS, a body.
// World_Physics_BodyFromEntity drives the steps: World_Physics_ChooseShape fills a shape request,
// World_Physics_Rebuild replaces the geometry when the request differs from the stored one,
// World_Physics_UpdateBody makes or drops the body, and World_Physics_Place sends position and
// motion to ODE. The inputs last used stay in edict_physics_t and are compared on the next call,
// so an unchanged entity is neither rebuilt nor placed again. Velocity limits and queued commands
// come last and need a body.
static_assert(sizeof(dMass) == 136);

namespace {

// Solid values that ask for a shape kind of their own.
constexpr int SOLID_PHYSICS_BOX = 32;
constexpr int SOLID_PHYSICS_SPHERE = 33;
constexpr int SOLID_PHYSICS_CAPSULE = 34;
// Handled in World_Physics_ChooseShape, because it needs a model; World_Physics_KindFromSolid
// would turn it into a box.
constexpr int SOLID_PHYSICS_TRIMESH = 35;
constexpr int SOLID_PHYSICS_CYLINDER = 36;

// Pi / 180, so 90 degrees become about 1.5708 radians.
constexpr float PHYSICS_DEG2RAD = 0.017453292f;

// What the fields ask for in this call.
struct physics_shapeinput_t {
    int kind = 0;
    float mins[3] = {};
    float maxs[3] = {};
    // Has to be filled before World_Physics_ChooseShape runs, which multiplies the model's box by
    // it.
    float scale[3] = {};
    // The mass field for a MOVETYPE_PHYSICS entity, with 0 read as 1; 1 for other movetypes.
    float mass = 0;
    int modelindex = 0;                    // of a model-based triangle mesh, else 0
    model_t *model = nullptr;              // likewise
    bool modified = false;                 // box, scale or model differ from what was built
};

// Placement as the library is to receive it.
struct physics_placement_t {
    // Angles and avelocity stay in the script's degrees, as they are stored for the next
    // comparison; the axes and the spin below are derived from them.
    float origin[3], velocity[3], angles[3], avelocity[3];
    float forward[3], left[3], up[3];
    float spin[3];                         // radians per second, library axis order
    int gravity;
};

// The squared length. A NaN or infinite part makes the result not finite, which
// World_Physics_FixNaN builds on; a part beyond about 1.8e19 does so too, because its square
// overflows a float.
float Physics_Dot(const float v[3])
{
    return v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
}

void Physics_Set(float v[3], float x, float y, float z)
{
    v[0] = x, v[1] = y, v[2] = z;
}

// Stored shape inputs compare by bit pattern: a NaN matches itself, so that a
// refused shape is not rebuilt and warned about on every call.
bool Physics_SameBits(const float *a, const float *b, int count)
{
    // The comparison also tells 0 from -0, which costs one rebuild and then settles, since the new
    // bits are stored.
    return !std::memcmp(a, b, sizeof(float) * std::size_t(count));
}

const char *Physics_Classname(prvm_prog_t *prog, prvm_edict_t *ed)
{
    return PRVM_GetString(prog, PRVM_EdictField(prog, ed, PRVM_FIELD_classname)->i);
}

} // namespace

// Looks the index up on the side that owns the world, server or client. A null result makes
// World_Physics_ChooseShape fall back to a box.
static model_t *World_Physics_GetModel(world_t *world, int modelindex)
{
    if (world == &sv.world)
        return SV_GetModelByIndex(modelindex);
    if (world == &cl.world)
        return CL_GetModelByIndex(modelindex);
    return nullptr;
}

// modelscale_vec when any part is set, else scale on every axis, else 1.
static void World_Physics_ScaleVector(prvm_prog_t *prog, prvm_edict_t *ed, float scale[3])
{
    World_Physics_Vector(prog, ed, PRVM_FIELD_modelscale_vec, scale);
    if (scale[0] || scale[1] || scale[2])
        return;
    const float s = World_Physics_Float(prog, ed, PRVM_FIELD_scale);
    // With modelscale_vec '0 0 0', a scale of 0.5 gives 0.5 on each axis and a scale of 0 gives 1.
    // A modelscale_vec of '2 1 1' has returned above unchanged.
    Physics_Set(scale, s ? s : 1, s ? s : 1, s ? s : 1);
}

// Reached only when geomtype is 0 and the solid value is neither a mesh kind nor one that leaves
// the simulation.
static int World_Physics_KindFromSolid(int solid)
{
    switch (solid) {
    case SOLID_PHYSICS_SPHERE: return GEOMTYPE_SPHERE;
    case SOLID_PHYSICS_CAPSULE: return GEOMTYPE_CAPSULE;
    case SOLID_PHYSICS_CYLINDER: return GEOMTYPE_CYLINDER;
    default: return GEOMTYPE_BOX;      // SOLID_PHYSICS_BOX and every other value
    }
}

// Fills the shape request from the fields; false when the entity is to leave
// the simulation.
static bool World_Physics_ChooseShape(world_t *world, prvm_edict_t *ed, int solid, int geomtype,
                                      physics_shapeinput_t &in)
{
    prvm_prog_t *prog = world->prog;
    const edict_physics_t *phys = World_Physics_Edict(ed);
    if (geomtype == GEOMTYPE_NONE)
        return false;
    // A mesh comes either from the geomtype or, when that is 0, from the solid value. It needs a
    // model; without one the entity becomes a box of its own mins and maxs.
    if (geomtype == GEOMTYPE_TRIMESH ||
        (geomtype == GEOMTYPE_SOLID && (solid == SOLID_BSP || solid == SOLID_PHYSICS_TRIMESH))) {
        const int modelindex = World_Physics_Int(prog, ed, PRVM_FIELD_modelindex);
        if (model_t *model = World_Physics_GetModel(world, modelindex)) {
            in.kind = GEOMTYPE_TRIMESH;
            in.model = model;
            in.modelindex = modelindex;
            for (int k = 0; k < 3; k++) {
                // A mesh takes its box from the model and not from the entity: a normalmins of -16
                // with scale 2 gives -32.
                in.mins[k] = model->normalmins[k] * in.scale[k];
                in.maxs[k] = model->normalmaxs[k] * in.scale[k];
            }
            // The box of a mesh follows from model and scale, so comparing these two covers it.
            in.modified = !Physics_SameBits(phys->scale, in.scale, 3) || phys->modelindex != modelindex;
            return true;
        }
        Con_Printf("entity %i (classname %s) has no model\n", PRVM_NUM_FOR_EDICT(prog, ed),
                   Physics_Classname(prog, ed));
        // The request's modelindex stays 0 here, so a model that becomes available later differs
        // from the stored index and causes a rebuild.
        in.kind = GEOMTYPE_BOX;
    } else if (geomtype == GEOMTYPE_SOLID) {
        // Only a geomtype of 0 lets solid decide. An explicit kind gets its shape below even when
        // solid is SOLID_NOT.
        if (solid == SOLID_NOT || solid == SOLID_TRIGGER)
            return false;
        in.kind = World_Physics_KindFromSolid(solid);
    } else {
        in.kind = geomtype;
    }
    World_Physics_Vector(prog, ed, PRVM_FIELD_mins, in.mins);
    World_Physics_Vector(prog, ed, PRVM_FIELD_maxs, in.maxs);
    in.modified = !Physics_SameBits(phys->mins, in.mins, 3) || !Physics_SameBits(phys->maxs, in.maxs, 3);
    return true;
}

// ODE aborts the process on a size that is negative or not finite, on a radius
// or cylinder length of 0 (whose inertia is NaN) and on a mass that is not
// positive; such a shape, which only script values give, is refused. A box
// side or a capsule length may be 0.
static bool World_Physics_ShapeFits(prvm_prog_t *prog, prvm_edict_t *ed, std::initializer_list<double> positive,
                                    std::initializer_list<double> nonnegative, float mass)
{
    // A NaN fails these tests as well. A box of 16 16 0 with mass 1 passes, while a sphere of
    // radius 0 or any shape of mass -1 does not.
    bool fits = std::isfinite(mass) && mass > 0;
    for (const double size : positive)
        fits = fits && std::isfinite(size) && size > 0;
    for (const double size : nonnegative)
        fits = fits && std::isfinite(size) && size >= 0;
    // The caller stores the refused inputs, so this warning comes once per request and not on each
    // call.
    if (!fits)
        VM_Warning(prog, "entity %i (classname %s) has a size or mass ODE cannot simulate\n",
                   PRVM_NUM_FOR_EDICT(prog, ed), Physics_Classname(prog, ed));
    return fits;
}

// Capsules and cylinders lie along ODE's Z axis; the offset turns it onto the
// shape's axis (pitch 90 onto X, roll 90 onto Y), so that the body's own Z
// axis, along which the mass record lies, is the shape's.
static void World_Physics_AxisOffset(mat4_t *offset, int axis, const float center[3])
{
    // Indexed by axis, 0 to 2 for X to Z; each row is pitch, yaw, roll. Z needs no turn.
    static constexpr float angles[3][3] = {{90, 0, 0}, {0, 0, 90}, {0, 0, 0}};
    Mat4_CreateFromOriginAnglesScale(offset, center[0], center[1], center[2], angles[axis][0], angles[axis][1],
                                     angles[axis][2], 1);
}

// Boxes, spheres, capsules and cylinders: the geometry in the world's space,
// the offset matrix and the mass record; none when the shape does not fit.
static dGeomID World_Physics_BuildPrimitive(world_t *world, prvm_edict_t *ed, int kind, const float size[3],
                                            const float center[3], float mass, dMass *m)
{
    // Writes the offset matrix into the entity's record, but leaves storing the geometry and the
    // mass record to World_Physics_Rebuild.
    edict_physics_t *phys = World_Physics_Edict(ed);
    dSpaceID space = world->physics.ode_space;
    if (kind == GEOMTYPE_BOX || kind == GEOMTYPE_SPHERE) {
        Mat4_CreateTranslate(&phys->offsetmatrix, center[0], center[1], center[2]);
        if (kind == GEOMTYPE_BOX) {
            const double dims[3] = {size[0], size[1], size[2]};
            // The check has to come before the mass call, which is the first to hand these sizes
            // to ODE.
            if (!World_Physics_ShapeFits(world->prog, ed, {}, {dims[0], dims[1], dims[2]}, mass))
                return nullptr;
            dMassSetBoxTotal(m, mass, dims[0], dims[1], dims[2]);
            return dCreateBox(space, dims[0], dims[1], dims[2]);
        }
        // The x size alone is the diameter: a box of 32 64 32 gives a radius of 16.
        const double radius = size[0] * 0.5f;
        if (!World_Physics_ShapeFits(world->prog, ed, {radius}, {}, mass))
            return nullptr;
        dMassSetSphereTotal(m, mass, radius);
        return dCreateSphere(space, radius);
    }
    int axis;
    switch (kind) {
    case GEOMTYPE_CAPSULE_X: case GEOMTYPE_CYLINDER_X: axis = 0; break;
    case GEOMTYPE_CAPSULE_Y: case GEOMTYPE_CYLINDER_Y: axis = 1; break;
    case GEOMTYPE_CAPSULE_Z: case GEOMTYPE_CYLINDER_Z: axis = 2; break;
    default:                                            // the longest; ties keep the lower axis
        // A size of 32 32 72 picks Z, and 64 64 64 stays with X.
        axis = size[1] > size[0] ? 1 : 0;
        if (size[2] > size[axis])
            axis = 2;
        break;
    }
    const bool capsule = kind == GEOMTYPE_CAPSULE || (kind >= GEOMTYPE_CAPSULE_X && kind <= GEOMTYPE_CAPSULE_Z);
    // The smaller of the two cross sizes is the diameter, so the shape stays inside the box. For
    // 32 48 72 along Z the radius is 16; a cylinder is 72 long, and a capsule 72 - 32 = 40,
    // because ODE's length leaves out the round caps.
    float radius = std::min(size[(axis + 1) % 3], size[(axis + 2) % 3]) * 0.5f;
    float length = capsule ? size[axis] - radius * 2 : size[axis];
    // A capsule forced onto a short axis would get a negative length. For 32 32 20 along Z the
    // length is 20 - 32 = -12, so the radius shrinks by 6.5 to 9.5 and the length becomes 1; the
    // total, 1 + 19, is again 20. GEOMTYPE_CAPSULE lies along its longest side and does not need
    // this, and its length may be 0.
    if (kind != GEOMTYPE_CAPSULE && length <= 0) {
        radius -= (1 - length) * 0.5f;
        length = 1;
    }
    World_Physics_AxisOffset(&phys->offsetmatrix, axis, center);
    const bool fits = capsule ? World_Physics_ShapeFits(world->prog, ed, {radius}, {length}, mass)
                              : World_Physics_ShapeFits(world->prog, ed, {radius, length}, {}, mass);
    if (!fits)
        return nullptr;
    // ODE's mass calls count the axes from 1, so 3 is Z.
    constexpr int body_z = 3;
    if (capsule) {
        dMassSetCapsuleTotal(m, mass, body_z, radius, length);
        return dCreateCapsule(space, radius, length);
    }
    dMassSetCylinderTotal(m, mass, body_z, radius, length);
    return dCreateCylinder(space, radius, length);
}

// One surface with this texture name marks the whole model as convex. The index starts at
// firstmodelsurface because the model's surfaces are a range within data_surfaces.
static bool World_Physics_ModelHasConvexSurface(const model_t *model)
{
    for (int i = 0; i < model->nummodelsurfaces; i++)
        if (!std::strcmp(model->data_surfaces[model->firstmodelsurface + i].texture->name, "collisionconvex"))
            return true;
    return false;
}

// The triple product of three points seen from the origin. It is 1 for the unit X, Y and Z vectors
// in that order and -1 when two of them are swapped, so its sign tells the winding.
static double World_Physics_Determinant(const double *a, const double *b, const double *c)
{
    return a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) + a[2] * (b[0] * c[1] - b[1] * c[0]);
}

// Replaces the mesh copies by a convex hull of their triangles: one plane and
// one polygon per triangle, over the vertices the triangles use.
static dGeomID World_Physics_BuildConvexHull(world_t *world, edict_physics_t *phys, const model_t *model)
{
    // Expects the scaled and centred copies that World_Physics_BuildTriMesh made. No hull is
    // computed: the triangles become the faces as they are, so the mesh itself has to be convex.
    mempool_t *pool = world->prog->progs_mempool;
    const int numtris = phys->numtriangles, numverts = phys->numvertices;
    Con_Printf("Build convex hull for model %s...\n", model->name);
    Con_Printf("Building...\n");
    // Point numbers of the used vertices, in vertex order; -1 for unused ones.
    auto *pointnumber = static_cast<int *>(Mem_Alloc(pool, nullptr, sizeof(int) * std::size_t(numverts)));
    // Marks the vertices that a triangle uses. The next loop reads an unmarked entry as 0, which
    // relies on Mem_Alloc handing out zeroed memory.
    for (int i = 0; i < 3 * numtris; i++)
        pointnumber[phys->element3i[i]] = 1;
    // Numbers the used vertices without gaps: with five vertices of which 0, 2 and 3 are used, the
    // table becomes 0, -1, 1, 2, -1 and numpoints is 3.
    int numpoints = 0;
    for (int v = 0; v < numverts; v++)
        pointnumber[v] = pointnumber[v] ? numpoints++ : -1;
    // Points, then planes, in one block that lives as long as the geometry.
    auto *data = static_cast<double *>(
        Mem_Alloc(pool, nullptr, sizeof(double) * (3 * std::size_t(numpoints) + 4 * std::size_t(numtris))));
    // The planes start where the points end; 8 points take 24 entries, so the first plane begins
    // at entry 24.
    double *points = data, *hullplanes = data + 3 * numpoints;
    for (int v = 0; v < numverts; v++)
        if (pointnumber[v] >= 0)
            for (int k = 0; k < 3; k++)
                points[3 * pointnumber[v] + k] = phys->vertex3f[3 * v + k];
    for (int t = 0; t < numtris; t++) {
        const int *e = phys->element3i + 3 * t;
        const float *a = phys->vertex3f + 3 * e[0], *b = phys->vertex3f + 3 * e[1], *c = phys->vertex3f + 3 * e[2];
        const double ab[3] = {double(a[0]) - b[0], double(a[1]) - b[1], double(a[2]) - b[2]};
        const double cb[3] = {double(c[0]) - b[0], double(c[1]) - b[1], double(c[2]) - b[2]};
        double *plane = hullplanes + 4 * t;
        // The cross product of the two edges that leave b. With b at the origin, a at 1 0 0 and c
        // at 0 1 0 it is 0 0 1, the side from which c, b, a run counterclockwise.
        plane[0] = ab[1] * cb[2] - ab[2] * cb[1];
        plane[1] = ab[2] * cb[0] - ab[0] * cb[2];
        plane[2] = ab[0] * cb[1] - ab[1] * cb[0];
        // A triangle without area has length 0 and keeps a zero normal instead of being divided by
        // it.
        if (const double len = std::sqrt(plane[0] * plane[0] + plane[1] * plane[1] + plane[2] * plane[2]))
            plane[0] /= len, plane[1] /= len, plane[2] /= len;
        // The plane's distance from the origin along its normal; any corner of the triangle would
        // give the same value.
        plane[3] = plane[0] * c[0] + plane[1] * c[1] + plane[2] * c[2];
    }
    auto *polygons = static_cast<unsigned *>(Mem_Alloc(pool, nullptr, sizeof(unsigned) * 4 * std::size_t(numtris)));
    for (int t = 0; t < numtris; t++) {
        const int *e = phys->element3i + 3 * t;
        unsigned *polygon = polygons + 4 * t;
        polygon[0] = 3;
        // The corners are listed backwards, because the copies hold them in reversed order. Normal
        // and winding have to agree, or the check below reports the polygon.
        polygon[1] = unsigned(pointnumber[e[2]]);
        polygon[2] = unsigned(pointnumber[e[1]]);
        polygon[3] = unsigned(pointnumber[e[0]]);
    }
    Mem_Free(pointnumber);
    Con_Printf("Points: \n");
    for (int i = 0; i < numpoints; i++)
        Con_Printf("%3i: %3.1f %3.1f %3.1f\n", i, points[3 * i], points[3 * i + 1], points[3 * i + 2]);
    Con_Printf("planes...\n");
    for (int i = 0; i < numtris; i++) {
        const double *p = hullplanes + 4 * i;
        Con_Printf("%3i: %1.1f %1.1f %1.1f %1.1f\n", i, p[0], p[1], p[2], p[3]);
    }
    Con_Printf("Polygons: \n");
    for (int i = 0; i < numtris; i++) {
        const unsigned *polygon = polygons + 4 * i;
        Con_Printf("%3i : %i ", i, int(polygon[0]));
        for (int k = 1; k <= 3; k++)
            Con_Printf("%3i ", int(polygon[k]));
        Con_Printf("\n");
    }
    // The hull has its own points, so the mesh copies are no longer needed. Clearing the pointers
    // keeps World_Physics_RemoveShape from freeing them a second time.
    Mem_Free(phys->vertex3f);
    Mem_Free(phys->element3i);
    phys->vertex3f = nullptr;
    phys->element3i = nullptr;
    // ODE keeps pointers to both blocks, so they belong to the entity's record until
    // World_Physics_RemoveShape has destroyed the geometry.
    phys->hull_data = data;
    phys->hull_polygons = polygons;
    Con_Printf("Check...\n");
    for (int i = 0; i < numtris; i++) {
        const unsigned *polygon = polygons + 4 * i;
        // These two checks only warn, and the geometry is made regardless. A cube with sides of 16
        // about the origin has the distance 8 for each of its planes; a negative distance means
        // that the origin lies outside that face.
        if (World_Physics_Determinant(points + 3 * polygon[1], points + 3 * polygon[2], points + 3 * polygon[3]) < 0)
            Con_Printf("WARNING: Polygon %d is not defined counterclockwise\n", i);
        if (hullplanes[4 * i + 3] < 0)
            Con_Printf("WARNING: Plane %d does not contain the origin\n", i);
    }
    Con_Printf("Create geom...\n");
    dGeomID geom = dCreateConvex(world->physics.ode_space, hullplanes, unsigned(numtris), points,
                                 unsigned(numpoints), polygons);
    Con_Printf("Done!\n");
    return geom;
}

// A triangle mesh (or convex hull) from the model's collision mesh, scaled,
// about its centre; none when the mass does not fit.
static dGeomID World_Physics_BuildTriMesh(world_t *world, prvm_edict_t *ed, const physics_shapeinput_t &in,
                                          const float boxcenter[3], int movetype, dMass *m)
{
    // Called only when the model has a collision mesh. The copies go into the entity's record at
    // once, so after a refusal they stay there until the next World_Physics_RemoveShape.
    prvm_prog_t *prog = world->prog;
    edict_physics_t *phys = World_Physics_Edict(ed);
    const model_t *model = in.model;
    const shadowmesh_t *mesh = model->brush.collisionmesh;
    const bool convex = World_Physics_ModelHasConvexSurface(model);
    phys->numvertices = mesh->numverts;
    phys->numtriangles = mesh->numtriangles;
    phys->vertex3f = static_cast<float *>(
        Mem_Alloc(prog->progs_mempool, nullptr, sizeof(float) * 3 * std::size_t(mesh->numverts)));
    float bmins[3] = {}, bmaxs[3] = {};
    for (int v = 0; v < mesh->numverts; v++) {
        for (int k = 0; k < 3; k++) {
            const float x = mesh->vertex3f[3 * v + k] * in.scale[k];
            // The model's own vertices stay untouched; the scale belongs to this entity, which
            // therefore needs its own copy.
            phys->vertex3f[3 * v + k] = x;
            bmins[k] = std::min(bmins[k], x);
            bmaxs[k] = std::max(bmaxs[k], x);
        }
    }
    float center[3], meshsize[3];
    for (int k = 0; k < 3; k++) {
        // If the VM has a massofs field, the centre is the one that World_Physics_Rebuild wrote
        // there, so script and simulation agree. Otherwise it is the middle of the bounds gathered
        // above.
        center[k] = prog->fieldoffsets[PRVM_FIELD_massofs] >= 0 ? boxcenter[k] : (bmins[k] + bmaxs[k]) * 0.5f;
        meshsize[k] = bmaxs[k] - bmins[k];
    }
    // ODE takes a body's position as its centre of mass, so the vertices are made relative to the
    // centre; the offset matrix below adds it back.
    for (int v = 0; v < mesh->numverts; v++)
        for (int k = 0; k < 3; k++)
            phys->vertex3f[3 * v + k] -= center[k];
    if (Physics_Dot(meshsize) == 0) {
        if (movetype == MOVETYPE_PHYSICS)
            Con_Printf("entity %i collision mesh has null geomsize\n", PRVM_NUM_FOR_EDICT(prog, ed));
        Physics_Set(meshsize, 1, 1, 1);
    }
    phys->element3i = static_cast<int *>(
        Mem_Alloc(prog->progs_mempool, nullptr, sizeof(int) * 3 * std::size_t(mesh->numtriangles)));
    // Turns the corner order round: 0 1 2 is stored as 2 1 0. World_Physics_BuildConvexHull turns
    // it back for its polygons.
    for (int t = 0; t < mesh->numtriangles; t++) {
        phys->element3i[3 * t] = mesh->element3i[3 * t + 2];
        phys->element3i[3 * t + 1] = mesh->element3i[3 * t + 1];
        phys->element3i[3 * t + 2] = mesh->element3i[3 * t];
    }
    Mat4_CreateTranslate(&phys->offsetmatrix, center[0], center[1], center[2]);
    const double dims[3] = {meshsize[0], meshsize[1], meshsize[2]};
    if (!World_Physics_ShapeFits(prog, ed, {}, {dims[0], dims[1], dims[2]}, in.mass))
        return nullptr;
    // The mass is spread as in a solid box of the mesh's size, which stands for the mesh's real
    // inertia.
    dMassSetBoxTotal(m, in.mass, dims[0], dims[1], dims[2]);
    if (convex && physics_ode_allowconvex.integer)
        return World_Physics_BuildConvexHull(world, phys, model);
    dTriMeshDataID data = dGeomTriMeshDataCreate();
    // Both strides are 12 bytes: three floats per vertex and three ints per triangle. The index
    // count is given in corners, not triangles. ODE reads the arrays in place, so the copies have
    // to outlive the geometry.
    dGeomTriMeshDataBuildSingle(data, phys->vertex3f, 12, phys->numvertices, phys->element3i,
                                3 * phys->numtriangles, 12);
    return dCreateTriMesh(world->physics.ode_space, data, nullptr, nullptr, nullptr);
}

// A new geometry for the shape request; the entity keeps none when the
// request cannot be built. The inputs are stored either way, so that the same
// request is not retried every frame.
static void World_Physics_Rebuild(world_t *world, prvm_edict_t *ed, const physics_shapeinput_t &in,
                                  float size[3], int movetype)
{
    prvm_prog_t *prog = world->prog;
    edict_physics_t *phys = World_Physics_Edict(ed);
    // Commands queued for the body that is about to be made wait for it.
    World_Physics_RemoveShape(world, ed);
    // Set again after World_Physics_RemoveShape cleared it, and before anything can fail, so that
    // even a refused entity is removed properly later.
    phys->initialized = 1;
    float center[3];
    for (int k = 0; k < 3; k++)
        center[k] = (in.mins[k] + in.maxs[k]) * 0.5f;
    // An offset below 0 means that the program does not define the field, so there is nothing to
    // write to.
    if (prog->fieldoffsets[PRVM_FIELD_massofs] >= 0)
        World_Physics_SetVector(prog, ed, PRVM_FIELD_massofs, center);
    // One flat side is enough to replace the whole size: 64 64 0 becomes 1 1 1. An entity with all
    // three sides 0 does not get this far.
    if (size[0] * size[1] * size[2] == 0) {
        if (movetype == MOVETYPE_PHYSICS)
            Con_Printf("entity %i (classname %s) .mass * .size_x * .size_y * .size_z == 0\n",
                       PRVM_NUM_FOR_EDICT(prog, ed), Physics_Classname(prog, ed));
        Physics_Set(size, 1, 1, 1);
    }
    phys->mass = in.mass;
    phys->modelindex = in.modelindex;
    World_Physics_CopyVector(in.mins, phys->mins);
    World_Physics_CopyVector(in.maxs, phys->maxs);
    World_Physics_CopyVector(in.scale, phys->scale);
    // The thinnest side, taken after the correction above: 32 32 72 gives 32.
    // World_Physics_LimitVelocity derives the speed cap from it.
    phys->movelimit = std::min({size[0], size[1], size[2]});
    // Client programs come from servers: a bad kind is their fault, not a reason to stop.
    if (in.kind < GEOMTYPE_BOX || in.kind > GEOMTYPE_CYLINDER_Z) {
        VM_Warning(prog, "World_Physics_BodyFromEntity: unrecognized geomtype value %i was accepted by filter\n",
                   in.kind);
        return;
    }
    dMass mass;
    dGeomID geom = nullptr;
    int kind = in.kind;
    if (kind == GEOMTYPE_TRIMESH && in.model) {
        // The collision mesh is made on first use and stays with the model, so later entities with
        // the same model find it ready.
        if (!in.model->brush.collisionmesh)
            Mod_CreateCollisionMesh(in.model);
        if (in.model->brush.collisionmesh) {
            geom = World_Physics_BuildTriMesh(world, ed, in, center, movetype, &mass);
        } else {
            Con_Printf("entity %i (classname %s) has no geometry\n", PRVM_NUM_FOR_EDICT(prog, ed),
                       Physics_Classname(prog, ed));
            // The fallback box has the size of the scaled model, because the request was filled
            // from the model's bounds.
            kind = GEOMTYPE_BOX;
        }
    }
    if (kind != GEOMTYPE_TRIMESH)
        geom = World_Physics_BuildPrimitive(world, ed, kind, size, center, in.mass, &mass);
    // Without a geometry World_Physics_UpdateBody makes no body, and the entity takes no part
    // until its request changes.
    if (!geom)
        return;
    phys->geom = geom;
    Mat4_InvertSimple(&phys->offsetimatrix, &phys->offsetmatrix);
    // Kept on the heap because the body may be made in a later call, when only the movetype has
    // changed.
    phys->massbuf = static_cast<dMass *>(Mem_Alloc(prog->progs_mempool, nullptr, sizeof(dMass)));
    std::memcpy(static_cast<void *>(phys->massbuf), &mass, sizeof(dMass));
}

// A body exists exactly while movetype asks for one and a geometry exists;
// true when one was created or destroyed.
static bool World_Physics_UpdateBody(world_t *world, prvm_edict_t *ed, int movetype)
{
    edict_physics_t *phys = World_Physics_Edict(ed);
    // The geometry may be new since the last call, so its link back to the entity is set again.
    if (phys->geom)
        dGeomSetData(phys->geom, ed);
    if (movetype == MOVETYPE_PHYSICS && phys->geom && !phys->body) {
        phys->body = dBodyCreate(world->physics.ode_world);
        dGeomSetBody(phys->geom, phys->body);
        dBodySetData(phys->body, ed);
        dBodySetMass(phys->body, phys->massbuf);
        // A new body sits at the origin without motion. Returning true makes the caller place it
        // even when the entity's fields have not changed.
        return true;
    }
    // An entity that is no longer MOVETYPE_PHYSICS loses its body but keeps its geometry, which
    // others can still hit.
    if ((movetype != MOVETYPE_PHYSICS || !phys->geom) && phys->body) {
        if (phys->geom)
            dGeomSetBody(phys->geom, nullptr);
        dBodyDestroy(phys->body);
        phys->body = nullptr;
        return true;
    }
    return false;
}

static void World_Physics_IdentityAxes(physics_placement_t &p)
{
    Physics_Set(p.forward, 1, 0, 0);
    Physics_Set(p.left, 0, 1, 0);
    Physics_Set(p.up, 0, 0, 1);
}

static void World_Physics_ReadPlacement(prvm_prog_t *prog, prvm_edict_t *ed, int solid, physics_placement_t &p)
{
    World_Physics_Vector(prog, ed, PRVM_FIELD_origin, p.origin);
    World_Physics_Vector(prog, ed, PRVM_FIELD_velocity, p.velocity);
    World_Physics_Vector(prog, ed, PRVM_FIELD_angles, p.angles);
    World_Physics_Vector(prog, ed, PRVM_FIELD_avelocity, p.avelocity);
    const float gravity = World_Physics_Float(prog, ed, PRVM_FIELD_gravity);
    // A field of 0 counts as not set and leaves gravity on; 0.25 turns it off and 0.5 keeps it on.
    // The world entity, edict 0, gets none.
    p.gravity = (gravity == 0 || gravity >= 0.5f) && ed != prog->edicts;
    // These solids do not turn: the axes stay aligned with the world and the spin is 0, although
    // p.angles keeps the field's value.
    if (solid == SOLID_BBOX || solid == SOLID_SLIDEBOX || solid == SOLID_CORPSE) {
        World_Physics_IdentityAxes(p);
        Physics_Set(p.spin, 0, 0, 0);
        return;
    }
    const float sign = float(World_Physics_PitchSign(prog, ed));
    const float angles[3] = {p.angles[0] * sign, p.angles[1], p.angles[2]};
    Angles_ToVectorsFLU(angles, p.forward, p.left, p.up);
    // Avelocity is ordered pitch, yaw, roll, so yaw moves to the Z component: '0 90 0' becomes a
    // spin of about 0 0 1.5708.
    Physics_Set(p.spin, p.avelocity[0] * sign * PHYSICS_DEG2RAD, p.avelocity[2] * PHYSICS_DEG2RAD,
                p.avelocity[1] * PHYSICS_DEG2RAD);
}

// Resets each group that is not finite; true when anything was.
static bool World_Physics_FixNaN(prvm_prog_t *prog, prvm_edict_t *ed, physics_placement_t &p)
{
    // One sum tests all 18 numbers. Squares are not negative and cannot cancel each other, so a
    // single NaN or infinity shows in the result.
    const float sum = Physics_Dot(p.origin) + Physics_Dot(p.velocity) + Physics_Dot(p.spin) +
                      Physics_Dot(p.forward) + Physics_Dot(p.left) + Physics_Dot(p.up);
    if (!physics_ode_trick_fixnan.integer || std::isfinite(sum))
        return false;
    if (physics_ode_trick_fixnan.integer >= 2)
        Con_Printf("Fixing NAN values on entity %i : .classname = \"%s\" .origin = '%f %f %f' .velocity = '%f %f %f' "
                   ".angles = '%f %f %f' .avelocity = '%f %f %f'\n",
                   PRVM_NUM_FOR_EDICT(prog, ed), Physics_Classname(prog, ed), p.origin[0], p.origin[1], p.origin[2],
                   p.velocity[0], p.velocity[1], p.velocity[2], p.angles[0], p.angles[1], p.angles[2],
                   p.avelocity[0], p.avelocity[1], p.avelocity[2]);
    // Each group is tested by itself, so a bad velocity does not throw the entity back to the
    // origin.
    if (!std::isfinite(Physics_Dot(p.origin)))
        Physics_Set(p.origin, 0, 0, 0);
    // The axes depend on one another and are replaced together; the angles follow, so that the
    // stored value matches the rotation.
    if (!std::isfinite(Physics_Dot(p.forward) * Physics_Dot(p.left) * Physics_Dot(p.up))) {
        World_Physics_IdentityAxes(p);
        Physics_Set(p.angles, 0, 0, 0);
    }
    if (!std::isfinite(Physics_Dot(p.velocity)))
        Physics_Set(p.velocity, 0, 0, 0);
    if (!std::isfinite(Physics_Dot(p.spin))) {
        Physics_Set(p.spin, 0, 0, 0);
        Physics_Set(p.avelocity, 0, 0, 0);
    }
    return true;
}

// Sends the placement to the body, or to the static geometry.
static void World_Physics_Place(edict_physics_t *phys, const physics_placement_t &p)
{
    // These stored values are what the next World_Physics_BodyFromEntity compares with the fields
    // to see whether the script moved the entity.
    World_Physics_CopyVector(p.origin, phys->origin);
    World_Physics_CopyVector(p.velocity, phys->velocity);
    World_Physics_CopyVector(p.angles, phys->angles);
    World_Physics_CopyVector(p.avelocity, phys->avelocity);
    phys->gravity = p.gravity;
    mat4_t entitymatrix, bodymatrix;
    Mat4_FromVectors(&entitymatrix, p.forward, p.left, p.up, p.origin);
    // The offset is applied inside the entity's own axes, so it turns with the entity. Unrotated
    // at 100 0 0, with a shape centre of 0 0 32, the body goes to 100 0 32.
    Mat4_Concat(&bodymatrix, &entitymatrix, &phys->offsetmatrix);
    float forward[3], left[3], up[3], origin[3];
    Mat4_ToVectors(&bodymatrix, forward, left, up, origin);
    // ODE stores a rotation as three rows of four numbers, the last being padding. The axes are
    // the columns, so each row takes one component of all three.
    const dMatrix3 r = {forward[0], left[0], up[0], 0, forward[1], left[1], up[1], 0,
                        forward[2], left[2], up[2], 0};
    if (phys->body) {
        dGeomSetBody(phys->geom, phys->body);
        dBodySetPosition(phys->body, origin[0], origin[1], origin[2]);
        dBodySetRotation(phys->body, r);
        dBodySetLinearVel(phys->body, p.velocity[0], p.velocity[1], p.velocity[2]);
        dBodySetAngularVel(phys->body, p.spin[0], p.spin[1], p.spin[2]);
        dBodySetGravityMode(phys->body, p.gravity);
        return;
    }
    // Moving a geometry that has a body would move the body, so the link is cut before the
    // position is set.
    dGeomSetBody(phys->geom, nullptr);
    dGeomSetPosition(phys->geom, origin[0], origin[1], origin[2]);
    dGeomSetRotation(phys->geom, r);
}

// Caps a move of one substep to the move limit of the body's thickness, then
// stops a spin beyond the spin limit.
static void World_Physics_LimitVelocity(world_t *world, edict_physics_t *phys)
{
    dBodyID body = phys->body;
    const dReal *lv = dBodyGetLinearVel(body);
    const double speed = std::sqrt(lv[0] * lv[0] + lv[1] * lv[1] + lv[2] * lv[2]);
    // A negative limit would reverse a moving body and give a resting one 0 / 0.
    const float cap = std::max(0.0f, phys->movelimit * world->physics.ode_movelimit);
    // With a thickness of 32, physics_ode_movelimit 0.5 and a step of 0.05 seconds, ode_movelimit
    // is 10 and the cap 320 units per second. A speed of 640 gives the factor 0.5, which scales
    // the spin as well, so the motion slows down as a whole.
    if (speed > cap) {
        const double f = cap / speed;
        const dReal *av = dBodyGetAngularVel(body);
        const double lin[3] = {lv[0] * f, lv[1] * f, lv[2] * f}, ang[3] = {av[0] * f, av[1] * f, av[2] * f};
        dBodySetLinearVel(body, lin[0], lin[1], lin[2]);
        dBodySetAngularVel(body, ang[0], ang[1], ang[2]);
    }
    // Read after the cap, which may have lowered the spin. The variable is compared with the
    // squared spin, so 10000 allows 100 radians per second; above that the spin is stopped, not
    // reduced.
    const dReal *av = dBodyGetAngularVel(body);
    if (av[0] * av[0] + av[1] * av[1] + av[2] * av[2] > physics_ode_spinlimit.value)
        dBodySetAngularVel(body, 0, 0, 0);
}

// Applies the commands oldest first and frees them together afterwards. The body has to exist.
static void World_Physics_DrainCommands(prvm_edict_t *ed)
{
    edict_physics_t *phys = World_Physics_Edict(ed);
    for (const physics_cmd_t *cmd = phys->commands; cmd; cmd = cmd->next)
        World_Physics_ApplyCmd(ed, cmd);
    World_Physics_FreeCommands(phys);
}

// Makes the ODE side match the entity's fields; a call with unchanged fields only refreshes the
// friction and applies the limits and the queue.
void World_Physics_BodyFromEntity(world_t *world, prvm_edict_t *ed)
{
    prvm_prog_t *prog = world->prog;
    edict_physics_t *phys = World_Physics_Edict(ed);
    const int solid = World_Physics_Int(prog, ed, PRVM_FIELD_solid);
    const int geomtype = World_Physics_Int(prog, ed, PRVM_FIELD_geomtype);
    const int movetype = World_Physics_Int(prog, ed, PRVM_FIELD_movetype);
    physics_shapeinput_t in;
    World_Physics_ScaleVector(prog, ed, in.scale);
    // The mass field counts only for MOVETYPE_PHYSICS. Switching an entity with mass 5 to that
    // movetype changes the request from 1 to 5 and so leads to a rebuild.
    in.mass = movetype == MOVETYPE_PHYSICS ? World_Physics_Float(prog, ed, PRVM_FIELD_mass) : 1;
    if (!in.mass)
        in.mass = 1;
    float size[3] = {};
    const bool shaped = World_Physics_ChooseShape(world, ed, solid, geomtype, in);
    if (shaped)
        for (int k = 0; k < 3; k++)
            size[k] = in.maxs[k] - in.mins[k];
    // An entity without any extent is treated like one that asks for no shape. The removal also
    // drops its queued commands but leaves its joint.
    if (!shaped || Physics_Dot(size) == 0) {
        if (phys->initialized)
            World_Physics_RemoveFromEntity(world, ed);
        return;
    }
    // Read on each call because friction is no part of the shape and does not cause a rebuild.
    const float friction = World_Physics_Float(prog, ed, PRVM_FIELD_friction);
    phys->friction = friction ? friction : 1;
    bool modified = false;
    if (!phys->initialized || !Physics_SameBits(&in.mass, &phys->mass, 1) || in.modified) {
        World_Physics_Rebuild(world, ed, in, size, movetype);
        modified = true;
    }
    // The compound assignment evaluates the call even when modified is already true; a
    // short-circuit test would skip creating the body after a rebuild.
    modified |= World_Physics_UpdateBody(world, ed, movetype);
    physics_placement_t p;
    World_Physics_ReadPlacement(prog, ed, solid, p);
    modified |= World_Physics_FixNaN(prog, ed, p);
    // The stored values are those last given to ODE or written back from it, so an entity that
    // only the simulation moved counts as unchanged and its body is left alone.
    const bool unchanged = World_Physics_VectorEqual(phys->origin, p.origin) &&
                           World_Physics_VectorEqual(phys->velocity, p.velocity) &&
                           World_Physics_VectorEqual(phys->angles, p.angles) &&
                           World_Physics_VectorEqual(phys->avelocity, p.avelocity) && phys->gravity == p.gravity;
    if ((modified || !unchanged) && phys->geom)
        World_Physics_Place(phys, p);
    if (!phys->body)
        return;
    // Runs even when nothing was placed, because the simulation itself may have sped the body up.
    World_Physics_LimitVelocity(world, phys);
    // Comes after the placement, because the torque from a force at a world position depends on
    // where the body is.
    World_Physics_DrainCommands(ed);
}
