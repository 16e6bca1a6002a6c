// The surface builtins on a level's entities: vertices, attributes,
// triangles, normals and materials of posed, moved and turned models, the
// nearest surface and surface point against the test's own loop over every
// triangle, the vertex cache, and hostile arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/matrixlib.h"
#include "fixtures/console_capture.h"
#include "fixtures/harnest_fixture.h"
#include "fixtures/itm_fixture.h"
#include "fixtures/mesh_fixture.h"
#include "fixtures/svprobe_fixture.h"
#include "models/model_shared.h"
#include "models/model_skeletal.h"
#include "server/server.h"
#include "server/sv_main.h"
#include "server/svvm_cmds_skel.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_string.h"
#include "vm/prvm_surface.h"

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

// Starts as zeros, so an empty v3_t also serves as the expected default of a failed call. The
// index operator only reads; writers go through v.
struct v3_t {
    float v[3] = {};
    float operator[](int k) const { return v[k]; }
};

v3_t Sub(const v3_t &a, const v3_t &b)
{
    return {{a[0] - b[0], a[1] - b[1], a[2] - b[2]}};
}
// Adds b scaled by s. With an empty first argument it simply scales, which is how a normal is made
// unit length below.
v3_t Add(const v3_t &a, const v3_t &b, float s = 1)
{
    return {{a[0] + s * b[0], a[1] + s * b[1], a[2] + s * b[2]}};
}
float Dot(const v3_t &a, const v3_t &b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
float Dist2(const v3_t &a, const v3_t &b)
{
    const v3_t d = Sub(a, b);
    return Dot(d, d);
}

// The nearest point of triangle abc to p by its Voronoi regions (vertex,
// edge or face), in barycentric terms.
v3_t ClosestOnTriangle(const v3_t &p, const v3_t &a, const v3_t &b, const v3_t &c)
{
    // d1 and d2 measure how far p lies along the two edges from a, and the pairs below do the same
    // seen from b and c. With a at the origin, b = (4,0,0), c = (0,4,0) and p = (1,1,5), both d1
    // and d2 are 4.
    const v3_t ab = Sub(b, a), ac = Sub(c, a), ap = Sub(p, a);
    const float d1 = Dot(ab, ap), d2 = Dot(ac, ap);
    // Behind both edges that leave a, so no other point of the triangle is nearer. The vertex
    // tests for b and c work the same way.
    if (d1 <= 0 && d2 <= 0)
        return a;
    const v3_t bp = Sub(p, b);
    const float d3 = Dot(ab, bp), d4 = Dot(ac, bp);
    if (d3 >= 0 && d4 <= d3)
        return b;
    const float vc = d1 * d4 - d3 * d2;
    // p is beside edge ab. d1 - d3 is the squared edge length, so the quotient is the share of the
    // way from a to b: for p = (1,-2,0) in the triangle above, d1 = 4 and d3 = -12 give 4 / 16,
    // the point (1,0,0).
    if (vc <= 0 && d1 >= 0 && d3 <= 0)
        return Add(a, ab, d1 / (d1 - d3));
    const v3_t cp = Sub(p, c);
    const float d5 = Dot(ab, cp), d6 = Dot(ac, cp);
    if (d6 >= 0 && d5 <= d6)
        return c;
    const float vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0)
        return Add(a, ac, d2 / (d2 - d6));
    const float va = d3 * d6 - d5 * d4;
    // d4 - d3 is the distance of p along bc measured from b, and d5 - d6 the same from c, both
    // scaled by the edge length. Their sum is the squared length of bc.
    if (va <= 0 && d4 - d3 >= 0 && d5 - d6 >= 0)
        return Add(b, Sub(c, b), (d4 - d3) / ((d4 - d3) + (d5 - d6)));
    // p is over the face and va, vb and vc are its weights. For p = (1,1,5) they are 128, 64 and
    // 64, so b and c each weigh a quarter and the result is (1,1,0).
    const float denom = 1 / (va + vb + vc);
    return Add(Add(a, ab, vb * denom), ac, vc * denom);
}

// One builtin parameter: a number (whole numbers included), a text, a vector
// or a raw cell (entity numbers).
struct parm_t {
    // Decides which member Parms reads; the others keep their defaults.
    enum kind_t { FLOAT, TEXT, VECTOR, INT } kind;
    float v[3] = {};
    const char *text = nullptr;
    int i = 0;
    parm_t(float value) : kind(FLOAT), v{value, 0, 0} {}
    // Whole numbers become floats, as a program passes them. An entity number has to be made with
    // Int instead, or its cell would hold the bits of a float.
    parm_t(int value) : parm_t(float(value)) {}
    parm_t(const char *s) : kind(TEXT), text(s) {}
    static parm_t Vec(float x, float y, float z)
    {
        // There is no default constructor, so this begins as a number and then changes kind.
        parm_t p(0.0f);
        p.kind = VECTOR;
        p.v[0] = x, p.v[1] = y, p.v[2] = z;
        return p;
    }
    static parm_t Int(int n)
    {
        parm_t p(0.0f);
        p.kind = INT;
        p.i = n;
        return p;
    }
};

// Counts the animations of the models it is put on.
int surface_animations = 0;
// Takes the place of a skeletal model's animation function. It passes all arguments on, so the
// vertices come out as usual and only the count is added. Being a plain function pointer it has
// nowhere to keep state, hence the global counter.
void Surface_CountingAnimate(const model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton,
                             float *vertex3f, float *normal3f, float *svector3f, float *tvector3f)
{
    ++surface_animations;
    Mod_Skeletal_AnimateVertices(model, frameblend, skeleton, vertex3f, normal3f, svector3f, tvector3f);
}

// Starts a server program, loads four fixture models and calls the surface builtins on entities
// that use them. Members are built in order of declaration, so the probe has to stay ahead of the
// models that are precached into its server.
class PRVMSurface : public testing::Test {
protected:
    // The callback adds nothing to the program, as the builtins are called directly.
    svprobe_t probe{[](progs_assembler_t &) {}};
    prvm_prog_t *prog = probe.prog;
    const int rig = svprobe_t::Precache("models/rig.hrn", SkelFixture_HARNEST({.copies = 4}).bytes);
    const int statue = svprobe_t::Precache("models/statue.itm", StaticITM().bytes);
    const int tagged = svprobe_t::Precache("models/tagged.md3", MeshFixture_JDP3().bytes);
    // An animated format whose frames are all the same; the cache test relies on the loader
    // treating it as not animated.
    const int still = svprobe_t::Precache("models/still.md3", MeshFixture_JDP3({.identicalframes = true}).bytes);

    static skelfixture_file_t StaticITM()
    {
        itm_options_t options;
        options.animated = false;
        return SkelFixture_ITM(options);
    }
    const model_t *Model(int index) const { return SV_GetModelByIndex(index); }

    // Fills the parameter cells and sets argc. A number takes the same path as a vector and so
    // also writes zeros into the parameter's second and third cells.
    void Parms(std::initializer_list<parm_t> args) const
    {
        int n = 0;
        for (const parm_t &a : args) {
            prvm_cell_t *cell = VM_Parm(prog, n++);
            if (a.kind == parm_t::INT)
                cell->i = a.i;
            else if (a.kind == parm_t::TEXT)
                cell->i = PRVM_SetTempString(prog, a.text);
            else
                for (int k = 0; k < 3; k++)
                    cell[k].f = a.v[k];
        }
        prog->argc = n;
    }
    // Entities travel as raw integers, so the number skips the float conversion.
    parm_t Ent(const prvm_edict_t *ent) const { return parm_t::Int(probe.Number(ent)); }
    float Float(prvm_builtin_t builtin, std::initializer_list<parm_t> args) const
    {
        Parms(args);
        builtin(prog);
        return VM_Return(prog)->f;
    }
    // Copies the three return cells, so the result can be used as an argument of the next call or
    // compared with it.
    v3_t Vector(prvm_builtin_t builtin, std::initializer_list<parm_t> args) const
    {
        Parms(args);
        builtin(prog);
        const prvm_cell_t *r = VM_Return(prog);
        return {{r[0].f, r[1].f, r[2].f}};
    }
    std::string Text(prvm_builtin_t builtin, std::initializer_list<parm_t> args) const
    {
        Parms(args);
        builtin(prog);
        return PRVM_GetString(prog, VM_Return(prog)->i);
    }

    // An entity of the model at fixture pose 1, moved, turned and scaled.
    prvm_edict_t *Placed(int modelindex) const
    {
        prvm_edict_t *ent = PRVM_ED_Alloc(prog);
        auto f = [&](prvm_knownfield_t field) { return &PRVM_EdictField(prog, ent, field)->f; };
        *f(PRVM_FIELD_modelindex) = float(modelindex);
        *f(PRVM_FIELD_frame) = 1;
        // The builtins pose at the program's time.
        *f(PRVM_FIELD_frame1time) = PRVM_GlobalField(prog, PRVM_GLOBAL_time)->f - 0.10001f;
        // No two axes share a value, so swapping or dropping one moves the vertices visibly.
        const float origin[3] = {40, -70, 12}, angles[3] = {25, 130, -15};
        for (int k = 0; k < 3; k++) {
            f(PRVM_FIELD_origin)[k] = origin[k];
            f(PRVM_FIELD_angles)[k] = angles[k];
        }
        *f(PRVM_FIELD_scale) = 1.5f;
        return ent;
    }
    // Takes the placement from the server's own function. The tests therefore check that the
    // builtins agree with the server, not the matrix itself.
    static mat4_t Matrix(prvm_prog_t *prog, prvm_edict_t *ent)
    {
        mat4_t m;
        SV_GetEntityMatrix(prog, ent, &m, false);
        return m;
    }
    static v3_t Transform(const mat4_t &m, const v3_t &p)
    {
        v3_t out;
        Mat4_TransformPoint(&m, p.v, out.v);
        return out;
    }
    // Where the fixture puts model vertex v of the rig at pose 1, in model space.
    static v3_t Posed(int v)
    {
        v3_t out;
        SkelFixture_Posed(1, v, false, out.v);
        return out;
    }
};

// A tolerance of 0 asks for equality, and a NaN in the result fails at any tolerance.
void ExpectNear(const v3_t &got, const v3_t &want, float tolerance)
{
    for (int k = 0; k < 3; k++)
        EXPECT_NEAR(got[k], want[k], tolerance) << "axis " << k;
}

TEST_F(PRVMSurface, CountsTrianglesAndMaterialsOfEachSurface)
{
    prvm_edict_t *ent = Placed(tagged);
    const model_t *mod = Model(tagged);
    ASSERT_EQ(mod->nummodelsurfaces, 2);
    for (int s = 0; s < mod->nummodelsurfaces; s++) {
        SCOPED_TRACE(s);
        // The builtins number surfaces from the model's own first one, while data_surfaces is
        // indexed from firstmodelsurface.
        const model_surface_t &surface = mod->data_surfaces[mod->firstmodelsurface + s];
        EXPECT_EQ(Float(VM_getsurfacenumpoints, {Ent(ent), s}), surface.num_vertices);
        EXPECT_EQ(Float(VM_SV_getsurfacenumtriangles, {Ent(ent), s}), surface.num_triangles);
        EXPECT_EQ(Text(VM_getsurfacetexture, {Ent(ent), s}), surface.texture->name);
        for (int t = 0; t < surface.num_triangles; t++) {
            // The triangle's vertex numbers count from the start of the surface, the mesh's
            // elements from the start of the mesh. With num_firstvertex 8, an element of 10 comes
            // back as 2.
            const v3_t got = Vector(VM_SV_getsurfacetriangle, {Ent(ent), s, t});
            for (int k = 0; k < 3; k++)
                EXPECT_EQ(got[k] + float(surface.num_firstvertex),
                          float(mod->surfmesh.data_element3i[3 * (surface.num_firsttriangle + t) + k]));
        }
    }
    EXPECT_EQ(Text(VM_getsurfacetexture, {Ent(ent), 0}), "models/fixture/body");
    // Each default: a surface, vertex or triangle out of range, a free entity, no model.
    prvm_edict_t *freed = Placed(tagged), *bare = PRVM_ED_Alloc(prog);
    // The bare entity was allocated before this, so it cannot have been given the freed one's
    // slot.
    PRVM_ED_Free(prog, freed);
    // 1e30 and the infinities do not fit an int at all. 1e9 does, but three times it, the offset
    // of that triangle's elements, does not.
    const struct { prvm_edict_t *e; float surface, index; } invalid[] = {
        {ent, 2, 0},     {ent, -1, 0},     {ent, 1e30f, 0}, {ent, -Inf, 0}, {ent, 0, -1},
        {ent, 0, 1e30f}, {ent, 0, 1e9f},   {freed, 0, 0},   {bare, 0, 0},
    };
    const v3_t zero;
    for (const auto &c : invalid) {
        SCOPED_TRACE(testing::Message() << c.surface << " " << c.index);
        // In rows where only the index is bad the surface itself is valid, so the two counts still
        // have to be 8 and 12.
        const bool surfaceok = c.e == ent && c.surface >= 0 && c.surface < 2;
        EXPECT_EQ(Float(VM_getsurfacenumpoints, {Ent(c.e), c.surface}), surfaceok ? 8 : 0);
        EXPECT_EQ(Float(VM_SV_getsurfacenumtriangles, {Ent(c.e), c.surface}), surfaceok ? 12 : 0);
        // These three take no vertex or triangle index, so they fall back to their defaults only
        // for a bad surface or entity.
        if (!surfaceok) {
            EXPECT_EQ(Text(VM_getsurfacetexture, {Ent(c.e), c.surface}), "");
            ExpectNear(Vector(VM_getsurfacenormal, {Ent(c.e), c.surface}), zero, 0);
            ExpectNear(Vector(VM_te_getsurfaceclippedpoint, {Ent(c.e), c.surface, parm_t::Vec(1, 2, 3)}), zero, 0);
        }
        ExpectNear(Vector(VM_getsurfacepoint, {Ent(c.e), c.surface, c.index}), zero, 0);
        ExpectNear(Vector(VM_getsurfacepointattribute, {Ent(c.e), c.surface, c.index, 0}), zero, 0);
        ExpectNear(Vector(VM_SV_getsurfacetriangle, {Ent(c.e), c.surface, c.index}), zero, 0);
    }
    // The vertex count itself is one past the last vertex; a NaN number is 0.
    ExpectNear(Vector(VM_getsurfacepoint, {Ent(ent), 0, 8}), zero, 0);
    // Likewise for triangles: there are 12, numbered 0 to 11.
    ExpectNear(Vector(VM_SV_getsurfacetriangle, {Ent(ent), 0, 12}), zero, 0);
    ExpectNear(Vector(VM_getsurfacepoint, {Ent(ent), NaN, NaN}), Vector(VM_getsurfacepoint, {Ent(ent), 0, 0}), 0);
    // The default here is -1, because 0 is the number of a real surface.
    EXPECT_EQ(Float(VM_getsurfacenearpoint, {Ent(freed), parm_t::Vec(0, 0, 0)}), -1);
    EXPECT_EQ(Float(VM_getsurfacenearpoint, {Ent(bare), parm_t::Vec(0, 0, 0)}), -1);
}

TEST_F(PRVMSurface, PointsAndAttributesOfAPosedMovedTurnedModel)
{
    prvm_edict_t *ent = Placed(rig);
    const model_t *mod = Model(rig);
    const mat4_t m = Matrix(prog, ent);
    int vertices = 0;
    for (int s = 0; s < mod->nummodelsurfaces; s++) {
        const model_surface_t &surface = mod->data_surfaces[mod->firstmodelsurface + s];
        for (int n = 0; n < surface.num_vertices; n++, vertices++) {
            SCOPED_TRACE(testing::Message() << "surface " << s << " vertex " << n);
            // n counts within the surface, v within the whole mesh; the fixture's functions expect
            // v.
            const int v = surface.num_firstvertex + n;
            const v3_t want = Transform(m, Posed(v));
            ExpectNear(Vector(VM_getsurfacepoint, {Ent(ent), s, n}), want, 0.05f);
            // Attribute 0 is the position and has to agree with VM_getsurfacepoint.
            ExpectNear(Vector(VM_getsurfacepointattribute, {Ent(ent), s, n, 0}), want, 0.05f);
            // Attribute 4 holds the texture coordinates, which fill two components and leave the
            // third at 0.
            const v3_t st = Vector(VM_getsurfacepointattribute, {Ent(ent), s, n, 4});
            ExpectNear(st, {{SkelFixture_TexCoord(v, 0), SkelFixture_TexCoord(v, 1), 0}}, 1e-6f);
            // Neither lightmap coordinates nor colours: zeros, as for attributes past 6.
            for (float attribute : {5.0f, 6.0f, 7.0f, -1.0f, 1e30f})
                ExpectNear(Vector(VM_getsurfacepointattribute, {Ent(ent), s, n, attribute}), v3_t{}, 0);
            // The turned normal keeps the entity's scale.
            const v3_t normal = Vector(VM_getsurfacepointattribute, {Ent(ent), s, n, 3});
            EXPECT_NEAR(std::sqrt(Dot(normal, normal)), 1.5f, 0.01f);
        }
    }
    // Guards against the loops passing because they had too little to visit.
    EXPECT_GE(vertices, mod->surfmesh.num_vertices);

    // The face normal of the first three vertices, turned into the world and made unit length.
    for (int s = 0; s < mod->nummodelsurfaces; s++) {
        const int first = mod->data_surfaces[mod->firstmodelsurface + s].num_firstvertex;
        const v3_t a = Transform(m, Posed(first)), b = Transform(m, Posed(first + 1)),
                    c = Transform(m, Posed(first + 2));
        // Both edges point away from b, and the order of the product sets the sign: a = (1,0,0), b
        // at the origin and c = (0,1,0) give (0,0,1). Swapping the factors would turn the expected
        // normal inward or outward the wrong way round.
        const v3_t ab = Sub(a, b), cb = Sub(c, b);
        v3_t n = {{ab[1] * cb[2] - ab[2] * cb[1], ab[2] * cb[0] - ab[0] * cb[2], ab[0] * cb[1] - ab[1] * cb[0]}};
        n = Add({}, n, 1 / std::sqrt(Dot(n, n)));
        ExpectNear(Vector(VM_getsurfacenormal, {Ent(ent), s}), n, 0.01f);
    }

    // A static model with vertex colours and no lightmap coordinates.
    prvm_edict_t *statue_ent = Placed(statue);
    const model_t *smod = Model(statue);
    // The checks below depend on both: attribute 6 needs colours to return, and attribute 5 has to
    // be missing its data to give zeros.
    ASSERT_NE(smod->surfmesh.data_lightmapcolor4f, nullptr);
    ASSERT_EQ(smod->surfmesh.data_texcoordlightmap2f, nullptr);
    const model_surface_t &surface = smod->data_surfaces[smod->firstmodelsurface];
    for (int n = 0; n < surface.num_vertices; n++) {
        // Colours are stored as four floats per vertex, but a vector result has room for the first
        // three only.
        const float *colour = smod->surfmesh.data_lightmapcolor4f + 4 * (surface.num_firstvertex + n);
        ExpectNear(Vector(VM_getsurfacepointattribute, {Ent(statue_ent), 0, n, 6}),
                   {{colour[0], colour[1], colour[2]}}, 0);
        ExpectNear(Vector(VM_getsurfacepointattribute, {Ent(statue_ent), 0, n, 5}), v3_t{}, 0);
    }
}

// The test's own search: every surface in order, its box distance plus the
// distance to its nearest triangle point, over the fixture's posed vertices.
struct nearest_t {
    // Stays -1 when no surface comes within the search limit.
    int surface = -1;
    v3_t point;                           // on the surface, model space
};

// Goes through the triangles of one surface at pose 1 and keeps the nearest point. With no
// triangle inside the limit the answer is p itself.
nearest_t NearestOnSurface(const model_t *mod, int s, const v3_t &p)
{
    const model_surface_t &surface = mod->data_surfaces[mod->firstmodelsurface + s];
    nearest_t best{s, p};
    // Distances are kept squared throughout, so this limit is about 31600 units.
    float bestdistance = 1e9f;
    for (int t = 0; t < surface.num_triangles; t++) {
        const int *e = mod->surfmesh.data_element3i + 3 * (surface.num_firsttriangle + t);
        v3_t corner[3];
        for (int k = 0; k < 3; k++)
            SkelFixture_Posed(1, e[k], false, corner[k].v);
        const v3_t q = ClosestOnTriangle(p, corner[0], corner[1], corner[2]);
        // On a tie the earlier triangle stays.
        if (Dist2(q, p) < bestdistance) {
            bestdistance = Dist2(q, p);
            best.point = q;
        }
    }
    return best;
}

// Ranks surfaces by squared distance to the box plus squared distance to the nearest triangle
// point. A box at 4 with a triangle at 9 scores 13 and loses to a box at 0 with a triangle at 12,
// although its triangle is nearer.
nearest_t NearestSurface(const model_t *mod, const v3_t &p)
{
    nearest_t best;
    float bestmetric = 1e9f;
    for (int s = 0; s < mod->nummodelsurfaces; s++) {
        const model_surface_t &surface = mod->data_surfaces[mod->firstmodelsurface + s];
        // The point of the surface's box nearest to p; when p is inside the box it is p itself and
        // the box distance is 0.
        v3_t clamped;
        for (int k = 0; k < 3; k++)
            clamped.v[k] = std::max(surface.mins[k], std::min(p[k], surface.maxs[k]));
        const float box = Dist2(clamped, p);
        // The score is never below the box distance, so a surface that fails here could not win.
        // Written with a negation, the test also skips a NaN distance.
        if (!(box < bestmetric))
            continue;
        const nearest_t candidate = NearestOnSurface(mod, s, p);
        // Strictly less, so the first of two equal surfaces is kept, and the surface number can be
        // compared exactly with the builtin's.
        if (box + Dist2(candidate.point, p) < bestmetric) {
            bestmetric = box + Dist2(candidate.point, p);
            best = candidate;
        }
    }
    return best;
}

TEST_F(PRVMSurface, NearestSurfaceAndPointMatchALoopOverEveryTriangle)
{
    prvm_edict_t *ent = Placed(rig);
    const model_t *mod = Model(rig);
    const mat4_t m = Matrix(prog, ent);
    // A fixed seed, so a failing round fails again on the next run.
    std::mt19937 random(1234);
    std::uniform_real_distribution<float> x(-40, 240), yz(-40, 70);
    for (int round = 0; round < 200; round++) {
        const v3_t p = {{x(random), yz(random), yz(random)}};   // model space
        SCOPED_TRACE(testing::Message() << "round " << round << " at " << p[0] << " " << p[1] << " " << p[2]);
        // The builtins take and return world points, while the test's own search works in model
        // space.
        const v3_t world = Transform(m, p);
        const nearest_t want = NearestSurface(mod, p);
        const float got = Float(VM_getsurfacenearpoint, {Ent(ent), parm_t::Vec(world[0], world[1], world[2])});
        EXPECT_EQ(got, float(want.surface));
        for (int s = 0; s < mod->nummodelsurfaces; s++) {
            // Clips to each surface, not just to the nearest one, so far surfaces are covered too.
            const v3_t clipped = Vector(VM_te_getsurfaceclippedpoint,
                                         {Ent(ent), s, parm_t::Vec(world[0], world[1], world[2])});
            ExpectNear(clipped, Transform(m, NearestOnSurface(mod, s, p).point), 0.1f);
        }
    }

}

TEST_F(PRVMSurface, APointOffACornerClipsToTheCorner)
{
    // Nearest to a point out along the diagonal of the statue's top corner is
    // that corner, not a point beyond it on the line of one of its edges.
    prvm_edict_t *ent = Placed(statue);
    const mat4_t m = Matrix(prog, ent);
    v3_t corner;
    SkelFixture_Vertex(7, corner.v);
    // The offset is added in model space and then turned and scaled with the entity, so the point
    // stays on the diagonal however the statue is placed.
    const v3_t p = Transform(m, Add(corner, {{10, 10, 10}}));
    ASSERT_EQ(Float(VM_getsurfacenearpoint, {Ent(ent), parm_t::Vec(p[0], p[1], p[2])}), 0);
    ExpectNear(Vector(VM_te_getsurfaceclippedpoint, {Ent(ent), 0, parm_t::Vec(p[0], p[1], p[2])}),
               Transform(m, corner), 1e-3f);
    // A point over the middle of the top face drops straight onto it.
    v3_t middle;
    // Holds vertex 4 at first; averaging its x and y with those of vertex 7 gives the middle of
    // the face between them.
    SkelFixture_Vertex(4, middle.v);
    const v3_t topcentre = {{(middle[0] + corner[0]) / 2, (middle[1] + corner[1]) / 2, corner[2]}};
    // Raised along the model's own z axis before the transform, which keeps it perpendicular to
    // the turned face.
    const v3_t q = Transform(m, Add(topcentre, {{0, 0, 5}}));
    ExpectNear(Vector(VM_te_getsurfaceclippedpoint, {Ent(ent), 0, parm_t::Vec(q[0], q[1], q[2])}),
               Transform(m, topcentre), 1e-3f);
}

TEST_F(PRVMSurface, TheCacheAnimatesOncePerPoseAndFollowsSkeletonEdits)
{
    model_t *mod = SV_GetModelByIndex(rig);
    const mod_animatevertices_t saved = mod->AnimateVertices;
    // From here on each animation of the rig's vertices passes through the counter.
    mod->AnimateVertices = Surface_CountingAnimate;
    surface_animations = 0;
    prvm_edict_t *ent = Placed(rig), *still_ent = Placed(still);
    const mat4_t m = Matrix(prog, ent);
    const int last = mod->surfmesh.num_vertices - 1;
    int s = 0;
    // Finds the surface that holds the mesh's last vertex. If two surfaces had 16 vertices each,
    // last would be 31: the first ends at 16 and is passed over, the second ends at 32, so s is 1
    // and n is 15.
    while (mod->data_surfaces[s].num_firstvertex + mod->data_surfaces[s].num_vertices <= last)
        s++;
    const int n = last - mod->data_surfaces[s].num_firstvertex;

    // A walk over every vertex animates once.
    for (int surface = 0; surface < mod->nummodelsurfaces; surface++)
        for (int v = 0; v < mod->data_surfaces[surface].num_vertices; v++)
            Vector(VM_getsurfacepoint, {Ent(ent), surface, v});
    EXPECT_EQ(surface_animations, 1);
    // A static model of fewer vertices in between points the cache at its own
    // arrays; the rig's last vertex still comes from the rig, without animating again.
    ASSERT_FALSE(Model(still)->surfmesh.isanimated);
    // Makes the next check meaningful: the rig's last vertex number lies beyond the end of the
    // small model's arrays, so it could not be read from them.
    ASSERT_LT(Model(still)->surfmesh.num_vertices, last);
    Vector(VM_getsurfacepoint, {Ent(still_ent), 0, 0});
    ExpectNear(Vector(VM_getsurfacepoint, {Ent(ent), s, n}), Transform(m, Posed(last)), 0.05f);
    EXPECT_EQ(surface_animations, 1);
    // Another frame animates again.
    PRVM_EdictField(prog, ent, PRVM_FIELD_frame)->f = 0;
    // The position is of no interest here, only that asking for it in the changed frame raised the
    // count.
    Vector(VM_getsurfacepoint, {Ent(ent), s, n});
    EXPECT_EQ(surface_animations, 2);

    // A skeleton object, then an edit of its root bone: both re-animate.
    Parms({rig});
    VM_SV_skel_create(prog);
    const float skeleton = VM_Return(prog)->f;
    ASSERT_EQ(skeleton, 1);
    PRVM_EdictField(prog, ent, PRVM_FIELD_skeletonindex)->f = skeleton;
    // Attaching the skeleton is enough to animate again, before any bone has been changed. The
    // position is kept to measure the lift against.
    const v3_t before = Vector(VM_getsurfacepoint, {Ent(ent), s, n});
    EXPECT_EQ(surface_animations, 3);
    // With right along -y these axes describe no rotation, so the edit below moves the bone
    // without turning it.
    const float forward[3] = {1, 0, 0}, right[3] = {0, -1, 0}, up[3] = {0, 0, 1};
    for (int k = 0; k < 3; k++) {
        PRVM_GlobalField(prog, PRVM_GLOBAL_v_forward)[k].f = forward[k];
        PRVM_GlobalField(prog, PRVM_GLOBAL_v_right)[k].f = right[k];
        PRVM_GlobalField(prog, PRVM_GLOBAL_v_up)[k].f = up[k];
    }
    // Bone 1 is the root, raised by 10 units in model space.
    Parms({skeleton, 1, parm_t::Vec(0, 0, 10)});
    VM_SV_skel_set_bone(prog);
    const v3_t after = Vector(VM_getsurfacepoint, {Ent(ent), s, n});
    EXPECT_EQ(surface_animations, 4);
    // Every bone of the skeleton follows the root, so the vertex rises by the turned, scaled lift.
    v3_t lift;
    const float up10[3] = {0, 0, 10};
    // Transforms a direction, so the entity's origin stays out of it. The scale of 1.5 makes the
    // expected lift 15 units long.
    Mat4_TransformDirection(&m, up10, lift.v);
    // Subtracting the two positions cancels everything but the movement.
    ExpectNear(Sub(after, before), lift, 0.05f);
    mod->AnimateVertices = saved;
}

TEST_F(PRVMSurface, HostileArgumentsGiveDefaultsOrEndTheProgram)
{
    prvm_edict_t *ent = Placed(rig);
    const v3_t zero;
    // Apart from the nearest-surface answer the results are not compared; the other calls only
    // have to return.
    for (float bad : {NaN, Inf, -Inf, 1e30f, -1e30f, -1.0f}) {
        SCOPED_TRACE(bad);
        Float(VM_getsurfacenumpoints, {Ent(ent), bad});
        Vector(VM_getsurfacepoint, {Ent(ent), bad, bad});
        Vector(VM_getsurfacepointattribute, {Ent(ent), 0, bad, bad});
        Vector(VM_getsurfacenormal, {Ent(ent), bad});
        Text(VM_getsurfacetexture, {Ent(ent), bad});
        Vector(VM_SV_getsurfacetriangle, {Ent(ent), bad, bad});
        // A point that is not a number or infinitely far still answers a surface or -1.
        const float s = Float(VM_getsurfacenearpoint, {Ent(ent), parm_t::Vec(bad, 0, bad)});
        // The rig's surfaces are 0 and 1.
        EXPECT_TRUE(s == -1 || s == 0 || s == 1) << s;
        Vector(VM_te_getsurfaceclippedpoint, {Ent(ent), 0, parm_t::Vec(bad, bad, 0)});
    }
    // The world has surfaces of its own: the map's, unmoved.
    EXPECT_GT(Float(VM_getsurfacenumpoints, {parm_t::Int(0), 0}), 0);
    // An entity number past the store and a wrong count end the program.
    const auto saved_callback = prog->error_callback;
    // Swapped for the test's handler while the errors below are provoked and put back afterwards.
    prog->error_callback = progs_test_error;
    // One below the first entity, one past the last, and one far beyond the store.
    for (int number : {-1, prog->entity_capacity, 1 << 30}) {
        const std::string error = Capture_HostError([&] { Vector(VM_getsurfacepoint, {parm_t::Int(number), 0, 0}); });
        EXPECT_NE(error, "") << number;
    }
    // The message bears the name VM_getsurfacepoint although the attribute builtin was called; the
    // count of 4 tells them apart.
    EXPECT_EQ(Capture_HostError([&] { Vector(VM_getsurfacepointattribute, {Ent(ent), 0, 0}); }),
              "VM_getsurfacepoint wrong parameter count 3 (4 expected ) !");
    EXPECT_EQ(Capture_HostError([&] { Float(VM_getsurfacenearpoint, {Ent(ent)}); }),
              "VM_getsurfacenearpoint wrong parameter count 1 (2 expected ) !");
    prog->error_callback = saved_callback;
    // The VM still has to answer after the captured errors, here with zeros for a surface the rig
    // does not have.
    ExpectNear(Vector(VM_getsurfacepoint, {Ent(ent), 5, 0}), zero, 0);
}

} // namespace
