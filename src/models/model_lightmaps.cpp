// model_lightmaps.cpp - relights the client's world model from the world light
// list. Surface samples are shadowed by a shadow-volume BSP per light, built
// from the map's triangles; points off the surfaces also trace their offsets.
#include "models/model_lightmaps.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/zone.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_textures.h"
#include "gfx/vid.h"
#include "models/model_brush.h"
#include "models/model_shared.h"
#include "render/r_shadow.h"
#include "render/r_worldlights.h"
#include "render/r_shadow_cvars.h"
#include "render/svbsp.h"
#include "world/collision.h"

// Runs as one console command that rebuilds the lighting of the loaded world. The command calls
// Relight, which splits the mesh into separate triangles, lists them, and builds a shadow tree for
// each light. It then fills lightmaps, vertex colours and the light grid. All three outputs go
// through Mod_GenerateLightmaps_SamplePoint, which reads the shared light list, so that list must
// be filled first and is emptied at the end. Mod_GenerateLightmaps_LightPoint stands apart from a
// run: it reads the current world lights and traces to them, so it works at any later time.
int mod_generatelightmaps_firstshadownodes = 16384;
// Compared only after an attempt has failed, so the last attempt can be larger than this. With
// these defaults the sizes tried are 16384, 262144 and 4194304 nodes.
int mod_generatelightmaps_maxshadownodes = 262144;

namespace {

constexpr int MAXOFFSETS = 64;
constexpr int TRACE_SKIPMATERIALFLAGS = 0xC5A90;

// Entry 0 stays at zero and stands for the sample point itself; the random offsets start at entry
// 1.
struct offsettable_t {
    int count = 0;
    float offsets[MAXOFFSETS][3] = {};
};

// The nodes are filled in only after the whole light list has been gathered, and iradius is the
// reciprocal of radius.
struct light_t {
    float origin[3] = {};
    float radius = 0;
    float iradius = 0;
    float radius2 = 0;
    float color[3] = {};
    std::vector<shadow_volume_bsp_node_t> nodes;   // empty: no shadow BSP
};

// BuildTriangles fills in the geometry and the dominant axis, then PlaceSurface adds the page,
// offset, size, base and scale. A texel column s of the rectangle lies at world coordinate base +
// s / scale on the matching texel axis.
struct triangle_t {
    int triangleindex = 0;
    int surfaceindex = 0;
    int lightmapnum = 0;
    int axis = 0;
    int offset[2] = {};
    int size[2] = {};
    float base[2] = {};
    float scale[2] = {};
    float vertex[3][3] = {};
    float mins[3] = {};
    float maxs[3] = {};
};

// The working state of one run.
offsettable_t lightmapoffsets, vertexoffsets, gridoffsets;
// Both lists hold data only during a run. A triangle's place in its list equals its number in the
// mesh, which PlaceSurface and MakeLightmapTextures rely on.
std::vector<light_t> lights;
std::vector<triangle_t> triangles;

float Dot(const float *a, const float *b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Cross product of a - b and c - b, not normalized. It points to the side from which a, b, c run
// clockwise: (1,0,0), (0,0,0), (0,1,0) gives (0,0,1). A triangle without area gives a zero vector.
void TriangleNormal(const float *a, const float *b, const float *c, float *n)
{
    const float u[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    const float v[3] = {c[0] - b[0], c[1] - b[1], c[2] - b[2]};
    n[0] = u[1] * v[2] - u[2] * v[1];
    n[1] = u[2] * v[0] - u[0] * v[2];
    n[2] = u[0] * v[1] - u[1] * v[0];
}

// Leaves a zero vector unchanged.
void Normalize(float *v)
{
    const float length = std::sqrt(Dot(v, v));
    if (length != 0)
        for (int k = 0; k < 3; ++k)
            v[k] /= length;
}

// Clamps before the cast, because converting an out-of-range float to an integer is undefined. The
// fraction is dropped, so 127.5 becomes 127.
std::uint8_t ClampByte(float f) { return std::uint8_t(std::clamp(f, 0.0f, 255.0f)); }

float RandomUnit() { return float(2.0 * (std::rand() + 0.5) / 2147483648.0 - 1.0); }

void FillOffsets(offsettable_t *table, const char *samplesname, const char *radiusname)
{
    *table = {};
    // A setting of zero or less skips the loop below, and LitFraction then treats every light in
    // reach as fully lit.
    table->count = std::min(int(Cvar_VariableValue(samplesname)), MAXOFFSETS);
    const float radius = Cvar_VariableValue(radiusname);
    for (int i = 1; i < table->count; ++i) {
        float p[3];
        // Points of the cube outside the unit ball are drawn again, so no offset is longer than
        // the radius.
        do {
            for (float &c : p)
                c = RandomUnit();
        } while (Dot(p, p) > 1);
        for (int k = 0; k < 3; ++k)
            table->offsets[i][k] = p[k] * radius;
    }
}

// A light without a shadow BSP counts as lit: its nodes cannot be walked.
bool LightReaches(const light_t &light, const float *point)
{
    if (light.nodes.empty())
        return true;
    // Starts at the root and goes down until the index turns negative, which marks a leaf. Child 1
    // is taken when the point lies behind the node's plane, child 0 when it lies in front or
    // exactly on it.
    int num = 0;
    while (num >= 0) {
        const shadow_volume_bsp_node_t &node = light.nodes[num];
        num = node.children[node.dist > Dot(node.normal, point) ? 1 : 0];
    }
    return num == SVBSP_EMPTYLEAF;
}

// The intensity of a light at distance vector v, or 0 when out of reach.
float Attenuation(float radius, float iradius, const float *v)
{
    // Compares squares, so lights out of reach are dropped before the square root is taken. A
    // point exactly at the radius counts as out of reach.
    if (Dot(v, v) >= radius * radius)
        return 0;
    const float f = std::sqrt(Dot(v, v)) * iradius;
    // Rounding in iradius can still bring the fraction up to 1 just inside the radius.
    if (f >= 1)
        return 0;
    // Falls off with the fraction f of the radius. With a linear scale of 2 and a divide bias of
    // 1, a point at half the radius gets 0.5 * 2 / (0.25 + 1) = 0.8.
    const float intensity = (1 - f) * r_shadow_lightattenuationlinearscale.value /
                            (f * f + r_shadow_lightattenuationdividebias.value);
    return std::max(intensity, 0.0f);
}

// Writes stop only when something was hit, and only after the trace has finished. The caller may
// therefore pass the same array as end and stop, and it keeps the end point when the way is clear.
bool TraceBlocked(model_t *model, const float *start, const float *end, float *stop)
{
    trace_t trace = {};
    model->TraceLine(model, nullptr, nullptr, &trace, start, end, 1, 0, TRACE_SKIPMATERIALFLAGS);
    if (stop && trace.fraction < 1)
        for (int k = 0; k < 3; ++k)
            stop[k] = float(trace.endpos[k]);
    return trace.fraction < 1;
}

// Adds one light in three forms: half its colour as ambient, its colour spread over the axes by
// direction, and a weighted direction sum. Evaluated along its own direction, a single light of
// colour K gives 0.5K + K = 1.5K, a figure the grid and point lighting build on.
void Accumulate(lightmaps_sample_t *sample, const float *color, float intensity, const float *v)
{
    const float dist = std::sqrt(Dot(v, v));
    float u[3] = {v[0], v[1], v[2]};
    // A light exactly at the sample point has no direction; it then adds to ambient only.
    if (dist != 0)
        for (float &c : u)
            c /= dist;
    const float K[3] = {color[0] * intensity, color[1] * intensity, color[2] * intensity};
    const float klength = std::sqrt(Dot(K, K));
    for (int axis = 0; axis < 3; ++axis) {
        sample->ambient[axis] += 0.5f * K[axis];
        for (int c = 0; c < 3; ++c)
            sample->directional[axis][c] += K[c] * u[axis];
        // The length of K already contains the intensity, so intensity counts twice here. Of two
        // lights of the same colour, the one with double intensity pulls the direction four times
        // as hard.
        sample->direction[axis] += u[axis] * (intensity * klength);
    }
}

// The share of the sample points around position that the light reaches.
float LitFraction(const light_t &light, const float *position, const float *normal, int numoffsets,
                  const float (*offsets)[3])
{
    model_t *world = cl.worldmodel;
    // Without a world to trace in, or without sample points, nothing can be shadowed, and the
    // division at the end must not see a zero count.
    if (!world || !world->TraceLine || numoffsets < 1)
        return 1;
    // The unmoved position is tested here, standing for offset 0, which is why the loop starts at
    // 1.
    int lit = LightReaches(light, position);
    for (int k = 1; k < numoffsets; ++k) {
        float point[3] = {position[0] + offsets[k][0], position[1] + offsets[k][1], position[2] + offsets[k][2]};
        // A point in open space has no surface to hold its samples, so an offset that would pass
        // through a wall is cut back to where the trace hit. Surface samples skip this trace.
        if (!normal)
            TraceBlocked(world, position, point, point);
        lit += LightReaches(light, point);
    }
    // With four points of which three are lit, the light counts for 0.75 of its strength.
    return float(lit) / float(numoffsets);
}

// --- mesh -------------------------------------------------------------------------------

void DestroyMeshBuffers(model_mesh_t *mesh)
{
    for (r_meshbuffer_t **buffer :
         {&mesh->vbo_vertexbuffer, &mesh->data_element3i_indexbuffer, &mesh->data_element3s_indexbuffer}) {
        // The buffers still hold the old vertex layout, so they have to go once the arrays are
        // replaced.
        R_Mesh_DestroyMeshBuffer(*buffer);
        *buffer = nullptr;
    }
}

// Gives every triangle three vertices of its own.
void UnshareMesh(model_t *model)
{
    // Separate vertices let each triangle carry its own lightmap coordinates and colours; with
    // shared ones, writing one triangle would change its neighbours.
    model_mesh_t &mesh = model->surfmesh;
    // Copies the array pointers, not the arrays, so the old vertex data stays reachable while the
    // new arrays are filled.
    const model_mesh_t old = mesh;
    const int numvertices = 3 * mesh.num_triangles;
    constexpr int FLOATS = 3 + 3 + 3 + 3 + 2 + 2 + 4;
    // One block holds all seven vertex arrays, 20 floats per vertex, laid out one after another.
    // The pointers below are cut from it in the same order, so a change of FLOATS must match them.
    auto *data = static_cast<float *>(Mem_Alloc(model->mempool, nullptr, std::size_t(numvertices) * FLOATS * 4));
    mesh.num_vertices = numvertices;
    mesh.data_vertex3f = data;
    mesh.data_normal3f = mesh.data_vertex3f + 3 * numvertices;
    mesh.data_svector3f = mesh.data_normal3f + 3 * numvertices;
    mesh.data_tvector3f = mesh.data_svector3f + 3 * numvertices;
    mesh.data_texcoordtexture2f = mesh.data_tvector3f + 3 * numvertices;
    mesh.data_texcoordlightmap2f = mesh.data_texcoordtexture2f + 2 * numvertices;
    mesh.data_lightmapcolor4f = mesh.data_texcoordlightmap2f + 2 * numvertices;
    // 16-bit indices reach 65535, so 65536 vertices still fit and one more does not.
    if (numvertices > 65536)
        mesh.data_element3s = nullptr;
    DestroyMeshBuffers(&mesh);
    const auto copy = [](const float *from, float *to, int in, int out, int n) {
        if (from)
            std::copy_n(from + n * in, n, to + n * out);
        else
            std::fill_n(to + n * out, n, 0.0f);
    };
    int next = 0;
    for (int s = 0; s < model->num_surfaces; ++s) {
        model_surface_t &surface = model->data_surfaces[s];
        // Vertices are numbered in surface order, so each surface again owns one unbroken vertex
        // range.
        surface.num_firstvertex = next;
        surface.num_vertices = 3 * surface.num_triangles;
        for (int e = 3 * surface.num_firsttriangle; e < 3 * (surface.num_firsttriangle + surface.num_triangles);
             ++e, ++next) {
            // The index array is rewritten in place: the old vertex number must be read here
            // before the end of the loop body replaces it.
            const int in = mesh.data_element3i[e];
            copy(old.data_vertex3f, mesh.data_vertex3f, in, next, 3);
            copy(old.data_normal3f, mesh.data_normal3f, in, next, 3);
            copy(old.data_svector3f, mesh.data_svector3f, in, next, 3);
            copy(old.data_tvector3f, mesh.data_tvector3f, in, next, 3);
            copy(old.data_texcoordtexture2f, mesh.data_texcoordtexture2f, in, next, 2);
            copy(old.data_texcoordlightmap2f, mesh.data_texcoordlightmap2f, in, next, 2);
            // Without old colours the vertices start out white with full alpha. ColorVertices
            // later overwrites the three colour parts and leaves alpha alone.
            if (old.data_lightmapcolor4f)
                copy(old.data_lightmapcolor4f, mesh.data_lightmapcolor4f, in, next, 4);
            else
                std::fill_n(mesh.data_lightmapcolor4f + 4 * next, 4, 1.0f);
            mesh.data_element3i[e] = next;
        }
    }
    if (mesh.data_element3s)
        for (int e = 0; e < 3 * mesh.num_triangles; ++e)
            mesh.data_element3s[e] = std::uint16_t(mesh.data_element3i[e]);
    // Submodels keep their own copy of the mesh struct, which would otherwise still point at the
    // old arrays and destroyed buffers.
    for (int i = 1; i < model->brush.numsubmodels; ++i)
        if (model->brush.submodels[i])
            model->brush.submodels[i]->surfmesh = mesh;
}

void BuildTriangles(const model_t *model)
{
    const model_mesh_t &mesh = model->surfmesh;
    triangles.assign(std::size_t(mesh.num_triangles), {});
    for (int s = 0; s < model->num_surfaces; ++s) {
        const model_surface_t &surface = model->data_surfaces[s];
        for (int t = surface.num_firsttriangle; t < surface.num_firsttriangle + surface.num_triangles; ++t) {
            triangle_t &tri = triangles[std::size_t(t)];
            tri.triangleindex = t;
            tri.surfaceindex = s;
            for (int c = 0; c < 3; ++c)
                std::copy_n(mesh.data_vertex3f + 3 * mesh.data_element3i[3 * t + c], 3, tri.vertex[c]);
            for (int k = 0; k < 3; ++k) {
                tri.mins[k] = std::min({tri.vertex[0][k], tri.vertex[1][k], tri.vertex[2][k]});
                tri.maxs[k] = std::max({tri.vertex[0][k], tri.vertex[1][k], tri.vertex[2][k]});
            }
            float n[3];
            TriangleNormal(tri.vertex[0], tri.vertex[1], tri.vertex[2], n);
            // Picks the axis with the largest normal component, so the triangle keeps the most
            // area when flattened along it. Ties go to the earlier axis: (1,1,1) gives 0, while
            // (0,3,-4) moves from 1 to 2.
            tri.axis = std::fabs(n[1]) > std::fabs(n[0]) ? 1 : 0;
            if (std::fabs(n[2]) > std::fabs(n[tri.axis]))
                tri.axis = 2;
        }
    }
}

// The two world axes other than the dominant one, in X, Y, Z order.
void TexelAxes(int axis, int *a)
{
    // Axis 0 gives 1 and 2, axis 1 gives 0 and 2, axis 2 gives 0 and 1.
    a[0] = axis == 0 ? 1 : 0;
    a[1] = axis == 2 ? 1 : 2;
}

// --- lights -----------------------------------------------------------------------------

bool BoxesTouch(const float *amins, const float *amaxs, const float *bmins, const float *bmaxs)
{
    // Boxes that merely share a face count as touching.
    for (int k = 0; k < 3; ++k)
        if (amins[k] > bmaxs[k] || amaxs[k] < bmins[k])
            return false;
    return true;
}

// Inserts the world's shadow-casting triangles in reach; false when the nodes ran out.
bool InsertOccluders(const model_t *model, light_t *light, shadow_volume_bsp_t *bsp)
{
    float mins[3], maxs[3];
    for (int k = 0; k < 3; ++k) {
        mins[k] = light->origin[k] - light->radius;
        maxs[k] = light->origin[k] + light->radius;
    }
    const model_mesh_t &mesh = model->surfmesh;
    // Covers only the model's own surface range, not every surface in the shared array.
    for (int s = model->firstmodelsurface; s < model->firstmodelsurface + model->nummodelsurfaces; ++s) {
        const model_surface_t &surface = model->data_surfaces[s];
        // A surface without a texture has no flags to exempt it, so it casts shadows.
        if (!BoxesTouch(surface.mins, surface.maxs, mins, maxs) || surface.num_triangles <= 0 ||
            (surface.texture && (surface.texture->basematerialflags & MATERIALFLAG_NOSHADOW)))
            continue;
        for (int t = surface.num_firsttriangle; t < surface.num_firsttriangle + surface.num_triangles; ++t) {
            float points[9];
            for (int c = 0; c < 3; ++c)
                std::copy_n(mesh.data_vertex3f + 3 * mesh.data_element3i[3 * t + c], 3, points + 3 * c);
            SVBSP_InsertPolygon(bsp, 3, points, 1);
        }
    }
    return !bsp->ranoutofnodes;
}

void BuildShadowBSP(const model_t *model, light_t *light)
{
    // Each attempt starts again from an empty tree with 16 times the nodes, since a tree that ran
    // out lacks some occluders. If the last attempt fails too, the light keeps no nodes and is
    // treated as unshadowed.
    for (int maxnodes = mod_generatelightmaps_firstshadownodes;; maxnodes *= 16) {
        std::vector<shadow_volume_bsp_node_t> nodes(static_cast<std::size_t>(maxnodes));
        shadow_volume_bsp_t bsp;
        SVBSP_Begin(&bsp, light->origin, maxnodes, nodes.data());
        if (InsertOccluders(model, light, &bsp)) {
            // Cuts the array down to the nodes really used, so that large attempts do not stay in
            // memory for each light.
            nodes.resize(std::size_t(bsp.numnodes));
            light->nodes = std::move(nodes);
            return;
        }
        if (maxnodes > mod_generatelightmaps_maxshadownodes)
            return;
    }
}

void BuildLights(const model_t *model)
{
    lights.clear();
    // Reused for every light and copied into the list. Its node array stays empty, because the
    // trees are built in a second loop on the stored lights.
    light_t light;
    for (unsigned int i = 0;; ++i) {
        const int info = R_Shadow_GetWorldLightInfo(i, light.origin, &light.radius, light.color);
        // A negative result marks the end of the list, while zero marks an unused slot to step
        // over.
        if (info < 0)
            break;
        if (info == 0)
            continue;
        light.iradius = 1 / light.radius;
        light.radius2 = light.radius * light.radius;
        lights.push_back(light);
    }
    for (light_t &each : lights)
        BuildShadowBSP(model, &each);
}

// --- atlas ------------------------------------------------------------------------------

struct atlas_t {
    // Packs rectangles into a square page on shelves. Each shelf is a row band as high as the
    // rectangles it was opened for, filled from left to right.
    int size = 0;
    // Indexed by height, so valid heights run from 0 to size - 1. Only the newest shelf of each
    // height is remembered.
    std::vector<int> shelfrow;             // per rectangle height; -1: not opened
    std::vector<int> shelfwidth;
    int nextrow = 0;

    void Reset(int newsize)
    {
        size = newsize;
        shelfrow.assign(std::size_t(size), -1);
        shelfwidth.assign(std::size_t(size), 0);
        nextrow = 0;
    }
    void Take(int h, int w, int *offset)
    {
        offset[0] = shelfwidth[std::size_t(h)];
        offset[1] = shelfrow[std::size_t(h)];
        shelfwidth[std::size_t(h)] += w;
    }
    // Tries the open shelf of the same height, then a new shelf, then room on a taller one. On a
    // page of 64, six 10 by 8 rectangles fill the first shelf to column 60, and the seventh opens
    // a shelf at row 8.
    bool Place(int w, int h, int *offset)
    {
        if (w < 0 || h < 0 || h >= size)
            return false;
        if (shelfrow[std::size_t(h)] >= 0 && shelfwidth[std::size_t(h)] + w <= size) {
            Take(h, w, offset);
            return true;
        }
        if (nextrow + h <= size && w <= size) {
            shelfrow[std::size_t(h)] = nextrow;
            shelfwidth[std::size_t(h)] = 0;
            nextrow += h;
            Take(h, w, offset);
            return true;
        }
        // Last resort once no rows are left for a new shelf; it wastes the height difference but
        // saves starting another page.
        for (int bigger = h + 1; bigger < size; ++bigger)
            if (shelfrow[std::size_t(bigger)] >= 0 && shelfwidth[std::size_t(bigger)] + w <= size) {
                Take(bigger, w, offset);
                return true;
            }
        return false;
    }
};

// Tries one density for every triangle of the surface; false at the first that does not fit.
bool PlaceSurface(const model_surface_t &surface, float density, int border, int lightmapnum, atlas_t *atlas)
{
    // Begins at the surface's first triangle on each call, so a retry overwrites whatever an
    // earlier failed attempt left behind.
    for (int t = surface.num_firsttriangle; t < surface.num_firsttriangle + surface.num_triangles; ++t) {
        triangle_t &tri = triangles[std::size_t(t)];
        tri.lightmapnum = lightmapnum;
        int axes[2];
        TexelAxes(tri.axis, axes);
        for (int k = 0; k < 2; ++k) {
            // Snaps the extent to whole texels and adds the border on both sides. With density
            // 1/16, border 2 and an extent of 32 to 100, lo is 2 - 2 = 0 and hi is 6 + 2 = 8, so
            // the size is 8 and the base is 0.
            const float lo = std::floor(tri.mins[axes[k]] * density) - float(border);
            const float hi = std::floor(tri.maxs[axes[k]] * density) + float(border);
            tri.size[k] = int(hi - lo);
            tri.base[k] = lo / density;
            tri.scale[k] = density;
        }
        if (!atlas->Place(tri.size[0], tri.size[1], tri.offset))
            return false;
    }
    return true;
}

// Packs every surface; returns the lightmap count.
int PackSurfaces(const model_t *model, float density, int border, int limit, atlas_t *atlas)
{
    int lightmapnum = 0;
    for (int s = 0; s < model->num_surfaces; ++s) {
        const model_surface_t &surface = model->data_surfaces[s];
        float d = density;
        // The first two attempts use full density, so a surface that fails on a part-filled page
        // gets a fresh one before losing detail. From the third on the density halves each time. A
        // surface that fails all 30 stays unplaced.
        for (int attempt = 0; attempt < 30; ++attempt) {
            if (attempt >= 2)
                d *= 0.5f;
            if (PlaceSurface(surface, d, border, lightmapnum, atlas))
                break;
            // Growing is preferred to adding pages. From 64 with a limit of 1024 the size can go
            // through 128, 256 and 512 to 1024.
            if (atlas->size > 0 && 2 * atlas->size <= limit) {
                atlas->Reset(2 * atlas->size);
                lightmapnum = 0;
                // The loop's increment turns this into surface 0. Everything is placed anew
                // because the reset forgot all shelves and all pages share one size.
                s = -1;
                break;
            }
            atlas->Reset(atlas->size);
            // For surface 0 the page held nothing but its own failed attempt, so the same page
            // number is used again.
            if (s != 0)
                ++lightmapnum;
        }
    }
    return lightmapnum + 1;
}

void FreeLightmapTextures(model_t *model)
{
    // Surfaces only borrow these textures, so their pointers are cleared before the textures are
    // freed.
    for (int s = 0; s < model->num_surfaces; ++s)
        model->data_surfaces[s].lightmaptexture = model->data_surfaces[s].deluxemaptexture = nullptr;
    // Takes the array pointer by reference so that the model's own field becomes null. Each count
    // is zeroed only after both arrays that depend on it are gone.
    const auto freeall = [](rtexture_t **&array, int count) {
        if (!array)
            return;
        for (int i = 0; i < count; ++i)
            if (array[i])
                R_FreeTexture(array[i]);
        Mem_Free(array);
        array = nullptr;
    };
    model_brushz1_t &z1 = model->brush.z1;
    freeall(z1.lightmaptextures, z1.num_lightmaps);
    freeall(z1.deluxemaptextures, z1.num_lightmaps);
    z1.num_lightmaps = 0;
    model_brushz3_t &z3 = model->brush.z3;
    freeall(z3.data_lightmaps, z3.num_mergedlightmaps);
    freeall(z3.data_deluxemaps, z3.num_mergedlightmaps);
    z3.num_mergedlightmaps = 0;
}

// Writes the triangle's lightmap coordinates, then lights every texel of its rectangle. The border
// texels are lit too, at points on the triangle's plane beyond its edges, so filtering there
// blends with matching light.
void FillTriangleTexels(model_t *model, const triangle_t &tri, int size, std::uint8_t *lightmap,
                        std::uint8_t *deluxemap)
{
    float n[3];
    TriangleNormal(tri.vertex[0], tri.vertex[1], tri.vertex[2], n);
    Normalize(n);
    // A copy turned so that its dominant component is positive. The normal n keeps its facing,
    // which the lighting below depends on.
    float plane[3] = {n[0], n[1], n[2]};
    if (plane[tri.axis] < 0)
        for (float &c : plane)
            c = -c;
    const float planedist = Dot(plane, tri.vertex[0]);
    int axes[2];
    TexelAxes(tri.axis, axes);
    const model_mesh_t &mesh = model->surfmesh;
    for (int c = 0; c < 3; ++c) {
        // Converts world position to a page fraction. A vertex at 48 with base 0, scale 1/16 and
        // offset 10 on a page of 64 gets (3 + 10) / 64, about 0.203.
        const int vertex = mesh.data_element3i[3 * tri.triangleindex + c];
        for (int k = 0; k < 2; ++k)
            mesh.data_texcoordlightmap2f[2 * vertex + k] =
                ((tri.vertex[c][axes[k]] - tri.base[k]) * tri.scale[k] + float(tri.offset[k])) / float(size);
    }
    for (int t = 0; t < tri.size[1]; ++t) {
        const int row = tri.offset[1] + t;
        for (int s = 0; s < tri.size[0]; ++s) {
            const int column = tri.offset[0] + s;
            // A surface left unplaced may reach past its page.
            if (row < 0 || row >= size || column < 0 || column >= size)
                continue;
            float point[3];
            // Samples at the texel's centre, hence the half.
            point[axes[0]] = tri.base[0] + (float(s) + 0.5f) / tri.scale[0];
            point[axes[1]] = tri.base[1] + (float(t) + 0.5f) / tri.scale[1];
            // Solves the plane equation for the one coordinate the texel grid does not give. A
            // triangle without area has no plane, so its first vertex supplies the value instead
            // of a division by zero.
            point[tri.axis] = plane[tri.axis] != 0 ? (planedist - plane[axes[0]] * point[axes[0]] -
                                                      plane[axes[1]] * point[axes[1]]) / plane[tri.axis]
                                                   : tri.vertex[0][tri.axis];
            // Lifts the point an eighth of a unit off the surface, since the surface itself is
            // among the shadow casters and a point right on it could land on either side.
            for (int k = 0; k < 3; ++k)
                point[k] += 0.125f * n[k];
            lightmaps_sample_t sample;
            Mod_GenerateLightmaps_SamplePoint(point, n, &sample, lightmapoffsets.count, lightmapoffsets.offsets);
            float u[3] = {sample.direction[0], sample.direction[1], sample.direction[2]};
            Normalize(u);
            // Scales by how squarely the surface faces the average light direction. Because
            // ambient holds half the colour, one white light of intensity 1 shining straight on
            // gives 127.
            const float scale = 255 * std::max(0.0f, Dot(n, u));
            // Pages are stacked in one array at four bytes a texel. With size 64, page 1, row 2
            // and column 3 this is 4 * ((64 + 2) * 64 + 3) = 16908.
            const std::size_t at = 4 * ((std::size_t(tri.lightmapnum) * std::size_t(size) + std::size_t(row)) *
                                            std::size_t(size) + std::size_t(column));
            // Blue comes first, to match the BGRA format used for the upload; the direction below
            // is stored z, y, x for the same reason.
            const std::uint8_t lit[4] = {ClampByte(scale * sample.ambient[2]), ClampByte(scale * sample.ambient[1]),
                                         ClampByte(scale * sample.ambient[0]), 255};
            // Maps -1..1 to 0..255. A texel without light has a zero direction and stores 127 in
            // each part.
            const std::uint8_t dir[4] = {std::uint8_t((u[2] + 1) * 127.5f), std::uint8_t((u[1] + 1) * 127.5f),
                                         std::uint8_t((u[0] + 1) * 127.5f), 255};
            std::copy_n(lit, 4, lightmap + at);
            std::copy_n(dir, 4, deluxemap + at);
        }
    }
}

void MakeLightmapTextures(model_t *model, int count, int size, const std::uint8_t *lightmap,
                          const std::uint8_t *deluxemap)
{
    model_brushz3_t &z3 = model->brush.z3;
    z3.deluxemapping = 1;
    // The stored directions are in the model's own axes, not relative to each surface.
    z3.deluxemapping_modelspace = 1;
    z3.num_mergedlightmaps = count;
    const std::size_t arraysize = sizeof(rtexture_t *) * std::size_t(count);
    z3.data_lightmaps = static_cast<rtexture_t **>(Mem_Alloc(model->mempool, nullptr, arraysize));
    z3.data_deluxemaps = static_cast<rtexture_t **>(Mem_Alloc(model->mempool, nullptr, arraysize));
    const std::size_t page = 4 * std::size_t(size) * std::size_t(size);
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof(name), "lightmap%i", i);
        z3.data_lightmaps[i] = R_LoadTexture2D(model->texturepool, name, size, size, lightmap + page * std::size_t(i),
                                               TEXTYPE_BGRA, TEXF_LINEAR, -1, nullptr);
        std::snprintf(name, sizeof(name), "deluxemap%i", i);
        z3.data_deluxemaps[i] = R_LoadTexture2D(model->texturepool, name, size, size,
                                                deluxemap + page * std::size_t(i), TEXTYPE_BGRA, TEXF_LINEAR,
                                                -1, nullptr);
    }
    for (int s = 0; s < model->num_surfaces; ++s) {
        model_surface_t &surface = model->data_surfaces[s];
        if (surface.num_triangles <= 0)
            continue;
        // PlaceSurface puts all triangles of a surface on one page, so the first one speaks for
        // the whole surface.
        const int lightmapnum = triangles[std::size_t(surface.num_firsttriangle)].lightmapnum;
        surface.lightmaptexture = z3.data_lightmaps[lightmapnum];
        surface.deluxemaptexture = z3.data_deluxemaps[lightmapnum];
        surface.lightmapinfo = nullptr;
    }
}

// Clears the classic light data and light styles the new lightmaps replace.
void DropClassicLighting(model_t *model)
{
    // Point lighting now comes from the world lights directly instead of the data dropped below.
    model->brush.LightPoint = Mod_GenerateLightmaps_LightPoint;
    model_brushz1_t &z1 = model->brush.z1;
    z1.num_lightdata = 0;
    z1.lightdata = nullptr;
    z1.nmaplightdata = nullptr;
    // Slot 0 stands for the model itself, and the lower bound of 1 makes sure it is handled even
    // when there are no submodels.
    for (int i = 0; i < std::max(model->brush.numsubmodels, 1); ++i) {
        model_t *each = i == 0 ? model : model->brush.submodels[i];
        if (!each)
            continue;
        each->brush.z1.num_light_styles = 0;
        each->brush.z1.data_light_styles = nullptr;
        each->brush.z1.haslightmaps = 0;
        each->brush.lightmapupdateflags = nullptr;
    }
}

void BuildLightmaps(model_t *model)
{
    if (!model->texturepool)
        model->texturepool = R_AllocTexturePool();
    // The lower bound keeps a zero or negative setting from dividing by zero or flipping the sign.
    // 16 units per sample gives a density of 0.0625.
    const float density = 1 / std::max(0.0001f, Cvar_VariableValue("mod_generatelightmaps_unitspersample"));
    const int border = int(Cvar_VariableValue("mod_generatelightmaps_borderpixels"));
    const int driver = vid.maxtexturesize_2d;
    const int limit = std::min(int(Cvar_VariableValue("mod_generatelightmaps_texturesize")), driver);
    atlas_t atlas;
    // Starts at 64, or at the driver's limit if that is smaller. A border of 32 or more needs a
    // larger start: even a tiny triangle takes up to 2 * border rows, and Place accepts only
    // heights below the page size. A border of 40 starts at 81.
    atlas.Reset(2 * border + 1 >= 65 ? 2 * border + 1 : std::min(64, driver));
    const int count = PackSurfaces(model, density, border, limit, &atlas);
    // Read after packing, which may have enlarged the page.
    const int size = atlas.size;
    const std::size_t bytes = std::size_t(count) * 4 * std::size_t(size) * std::size_t(size);
    // Both arrays start zeroed, so texels outside every rectangle stay black.
    std::vector<std::uint8_t> lightmap(bytes), deluxemap(bytes);
    for (const triangle_t &tri : triangles)
        FillTriangleTexels(model, tri, size, lightmap.data(), deluxemap.data());
    MakeLightmapTextures(model, count, size, lightmap.data(), deluxemap.data());
    DropClassicLighting(model);
}

void ColorVertices(model_t *model)
{
    const model_mesh_t &mesh = model->surfmesh;
    for (int v = 0; v < mesh.num_vertices; ++v) {
        lightmaps_sample_t sample;
        // Uses the vertex normal, so a mesh that had no normals, and got zeros in UnshareMesh,
        // receives no light here.
        Mod_GenerateLightmaps_SamplePoint(mesh.data_vertex3f + 3 * v, mesh.data_normal3f + 3 * v, &sample,
                                          vertexoffsets.count, vertexoffsets.offsets);
        std::copy_n(sample.ambient, 3, mesh.data_lightmapcolor4f + 4 * v);
    }
}

// A full turn maps to 255, and negative angles wrap round: a quarter turn gives 63, a quarter turn
// back gives -63, stored as 193.
std::uint8_t AngleByte(double radians) { return std::uint8_t(int(radians * 40.58451048843331)); }

void FillGridCell(const float *position, z3bsp_lightgridcell_t *cell)
{
    lightmaps_sample_t sample;
    Mod_GenerateLightmaps_SamplePoint(position, nullptr, &sample, gridoffsets.count, gridoffsets.offsets);
    float u[3] = {sample.direction[0], sample.direction[1], sample.direction[2]};
    Normalize(u);
    for (int c = 0; c < 3; ++c) {
        // Evaluates the summed light along the average direction, then scales it to bytes. A
        // single light of colour K gives 1.5K diffuse, and 0.5K - 0.333 * 1.5K leaves almost no
        // ambient.
        const float diffuse = (sample.ambient[c] + sample.directional[0][c] * u[0] +
                               sample.directional[1][c] * u[1] + sample.directional[2][c] * u[2]) * 127.5f;
        cell->ambientrgb[c] = ClampByte(sample.ambient[c] * 127.5f - 0.333f * diffuse);
        cell->diffusergb[c] = ClampByte(diffuse);
    }
    // Straight up or down the yaw has no meaning, so it is fixed at 0 rather than taken from
    // rounding noise.
    if (u[2] >= 0.99f) {
        cell->diffusepitch = cell->diffuseyaw = 0;
    } else if (u[2] <= -0.99f) {
        cell->diffusepitch = 128;
        cell->diffuseyaw = 0;
    } else {
        cell->diffusepitch = AngleByte(std::acos(double(u[2])));
        cell->diffuseyaw = AngleByte(std::atan2(double(u[1]), double(u[0])));
    }
}

void FillLightGrid(model_t *model)
{
    const model_brushz3_t &z3 = model->brush.z3;
    if (!z3.num_lightgrid || !z3.data_lightgrid)
        return;
    z3bsp_lightgridcell_t *cell = z3.data_lightgrid;
    // Cells are stored with x running fastest, then y, then z; the pointer moves in step with the
    // inner loop, so the nesting must stay as it is.
    for (int z = 0; z < z3.num_lightgrid_isize[2]; ++z)
        for (int y = 0; y < z3.num_lightgrid_isize[1]; ++y)
            for (int x = 0; x < z3.num_lightgrid_isize[0]; ++x, ++cell) {
                const int index[3] = {x, y, z};
                float position[3];
                // Takes the middle of the cell. With a minimum index of -2 and a cell size of 64,
                // the first cell is sampled at -1.5 * 64 = -96.
                for (int k = 0; k < 3; ++k)
                    position[k] = (float(z3.num_lightgrid_imins[k] + index[k]) + 0.5f) * z3.num_lightgrid_cellsize[k];
                FillGridCell(position, cell);
            }
}

// The order matters: the mesh must be split before triangles are listed and coordinates written,
// and the lights must exist before the three steps that sample them.
void Relight(model_t *model)
{
    FillOffsets(&lightmapoffsets, "mod_generatelightmaps_lightmapsamples", "mod_generatelightmaps_lightmapradius");
    FillOffsets(&vertexoffsets, "mod_generatelightmaps_vertexsamples", "mod_generatelightmaps_vertexradius");
    FillOffsets(&gridoffsets, "mod_generatelightmaps_gridsamples", "mod_generatelightmaps_gridradius");
    FreeLightmapTextures(model);
    UnshareMesh(model);
    BuildTriangles(model);
    BuildLights(model);
    // With lightmaps turned off the old textures are still gone, while vertex colours and the grid
    // are renewed as usual.
    if (!Cvar_VariableValue("mod_z3bsp_nolightmaps"))
        BuildLightmaps(model);
    ColorVertices(model);
    FillLightGrid(model);
    // From here on SamplePoint finds no lights and returns a zero sample.
    lights = {};
    triangles = {};
}

} // namespace

void Mod_GenerateLightmaps_SamplePoint(const float *position, const float *normal, lightmaps_sample_t *sample,
                                       int numoffsets, const float (*offsets)[3])
{
    *sample = {};
    // The tests run from cheap to costly, so tree walks and traces are spent only on lights that
    // face the point and are in reach.
    for (const light_t &light : lights) {
        const float v[3] = {light.origin[0] - position[0], light.origin[1] - position[1],
                            light.origin[2] - position[2]};
        // A light in the plane of the surface counts as behind it. Grid points pass no normal and
        // take light from all sides.
        if (normal && Dot(normal, v) <= 0)
            continue;
        float intensity = Attenuation(light.radius, light.iradius, v);
        if (intensity <= 0)
            continue;
        intensity *= LitFraction(light, position, normal, numoffsets, offsets);
        if (intensity <= 0)
            continue;
        Accumulate(sample, light.color, intensity, v);
    }
}

void Mod_GenerateLightmaps_LightPoint(model_t *model, const float *point, float *ambient, float *diffuse,
                                      float *direction)
{
    lightmaps_sample_t sample;
    float origin[3], radius, color[3];
    // Reads the light list afresh on each call, so moved or changed lights show up at once.
    for (unsigned int i = 0;; ++i) {
        const int info = R_Shadow_GetWorldLightInfo(i, origin, &radius, color);
        if (info < 0)
            break;
        if (info == 0)
            continue;
        const float v[3] = {origin[0] - point[0], origin[1] - point[1], origin[2] - point[2]};
        const float intensity = Attenuation(radius, 1 / radius, v);
        // One ray decides between fully lit and dark, with no soft edge. It is traced only for
        // lights in reach, and a model without a trace function gets unshadowed light.
        if (intensity <= 0 || (model->TraceLine && TraceBlocked(model, point, origin, nullptr)))
            continue;
        Accumulate(&sample, color, intensity, v);
    }
    float u[3] = {sample.direction[0], sample.direction[1], sample.direction[2]};
    Normalize(u);
    for (int c = 0; c < 3; ++c) {
        // The same split as in FillGridCell, left unscaled. Without any light contribution the
        // outputs are zeros, since a zero direction stays zero.
        diffuse[c] = sample.ambient[c] + sample.directional[0][c] * u[0] + sample.directional[1][c] * u[1] +
                     sample.directional[2][c] * u[2];
        ambient[c] = sample.ambient[c] - 0.333f * diffuse[c];
        direction[c] = u[c];
    }
}

void Mod_GenerateLightmaps_f()
{
    if (Cmd_Argc() != 1) {
        Con_Printf("usage: mod_generatelightmaps\n");
        return;
    }
    model_t *model = cl.worldmodel;
    if (!model) {
        Con_Printf("no worldmodel loaded\n");
        return;
    }
    // The global points at the world model for the length of the run and is then put back, so a
    // load that was using it finds its own value again.
    model_t *const previous = loadmodel;
    loadmodel = model;
    Relight(model);
    loadmodel = previous;
}
