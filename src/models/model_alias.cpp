// model_alias.cpp - the steps every mesh model shares: normal table, skin-file
// materials, bounds, compiled texture vectors, morph animation and the traces
// of animated meshes.
#include "models/model_alias.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstring>
#include <memory>

#include "client/cl_main.h"
#include "client/client.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/zone.h"
#include "gfx/image.h"
#include "models/model_collision.h"
#include "models/model_material.h"
#include "models/model_mesh.h"
#include "models/model_skeletal.h"
#include "models/model_skin.h"
#include "render/gl_rmain.h"
#include "render/gl_rsurf.h"
#include "render/r_main_cvars.h"
#include "render/r_skinframe.h"
#include "vm/progsvm.h"
#include "world/collision.h"

namespace {

using mod_poolblock_t = mod_memblock_t<float>;

// Supplies the steps that mesh loaders run on loadmodel, and the functions they install in the
// model's slots for later use. At load, the animate slot must be set before the bounds or the
// compiled texture vectors are made, because both pose the model through it. Mod_Alias_FinishLoad
// then builds the collision tree and picks the trace, sky and water slots. At run time the animate
// functions blend weighted frames into the caller's arrays, and the traces use the tree for the
// rest pose or pose the triangles afresh for anything else.
struct normaltable_t {
    float n[MOD_ALIAS_NUMNORMALS][3];
};

// The icosahedron's 12 corners (0, +-1, +-g), (+-1, +-g, 0), (+-g, 0, +-1) in
// this order, then each subdivision appends the midpoint of every edge, edges
// taken face by face (faces in the order below, then the four children of
// each face in order: corner a, corner b, corner c, middle) and corner pair
// ab, bc, ca, an edge's point when it is first met; every point normalised.
// Two subdivisions give 12 + 30 + 120 = 162 points.
normaltable_t Mod_Alias_BuildNormalTable()
{
    const float g = float((1 + std::sqrt(5.0)) / 2);
    std::array<std::array<float, 3>, MOD_ALIAS_NUMNORMALS> points = {{
        {-1, g, 0}, {1, g, 0}, {-1, -g, 0}, {1, -g, 0}, {0, -1, g}, {0, 1, g},
        {0, -1, -g}, {0, 1, -g}, {g, 0, -1}, {g, 0, 1}, {-g, 0, -1}, {-g, 0, 1},
    }};
    // Sized for the final count, 20 * 4 * 4 = 320; only the first numfaces entries are in use at
    // each level.
    std::array<std::array<int, 3>, 320> faces = {{
        {0, 11, 5}, {0, 5, 1}, {0, 1, 7}, {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
        {11, 10, 2}, {10, 7, 6}, {7, 1, 8}, {3, 9, 4}, {3, 4, 2}, {3, 2, 6}, {3, 6, 8},
        {3, 8, 9}, {4, 9, 5}, {2, 4, 11}, {6, 2, 10}, {8, 6, 7}, {9, 8, 1},
    }};
    const auto normalise = [](std::array<float, 3> &p) {
        const float length = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        for (float &c : p)
            c /= length;
    };
    for (int i = 0; i < 12; i++)
        normalise(points[std::size_t(i)]);
    int numpoints = 12, numfaces = 20;
    // Room for the second level, the larger one: 80 triangles with 3 edges each, every edge shared
    // by two, make 120.
    std::array<std::array<int, 3>, 120> edges = {};   // a, b, midpoint
    for (int level = 0; level < 2; level++) {
        // Starts again at each level, because the edges of the level before have all been split.
        int numedges = 0;
        const auto midpoint = [&](int a, int b) {
            // Two neighbouring faces walk their common edge in opposite directions. Sorting the
            // ends makes both find the same entry, so the point is added once and the total stays
            // at 162.
            const int lo = std::min(a, b), hi = std::max(a, b);
            for (int e = 0; e < numedges; e++)
                if (edges[std::size_t(e)][0] == lo && edges[std::size_t(e)][1] == hi)
                    return edges[std::size_t(e)][2];
            std::array<float, 3> &p = points[std::size_t(numpoints)];
            // The sum is not halved, since normalising removes the length anyway.
            for (int k = 0; k < 3; k++)
                p[std::size_t(k)] = points[std::size_t(lo)][std::size_t(k)] + points[std::size_t(hi)][std::size_t(k)];
            normalise(p);
            edges[std::size_t(numedges++)] = {lo, hi, numpoints};
            return numpoints++;
        };
        std::array<std::array<int, 3>, 320> children = {};
        for (int f = 0; f < numfaces; f++) {
            const auto [a, b, c] = faces[std::size_t(f)];
            // These run in the order written, and that order numbers the new points. Packed normal
            // indices refer to the numbering, so reordering the calls would give models wrong
            // normals.
            const int ab = midpoint(a, b), bc = midpoint(b, c), ca = midpoint(c, a);
            children[std::size_t(4 * f)] = {a, ab, ca};
            children[std::size_t(4 * f + 1)] = {b, bc, ab};
            children[std::size_t(4 * f + 2)] = {c, ca, bc};
            children[std::size_t(4 * f + 3)] = {ab, bc, ca};
        }
        faces = children;
        numfaces *= 4;
    }
    normaltable_t table;
    for (int i = 0; i < MOD_ALIAS_NUMNORMALS; i++)
        std::copy_n(points[std::size_t(i)].data(), 3, table.n[i]);
    return table;
}

int Mod_Alias_UsedBlends(const frameblend_t *frameblend)
{
    for (int i = MAX_FRAMEBLENDS - 1; i >= 0; i--)
        if (frameblend[i].lerp > 0)
            return i + 1;
    return 0;
}

// Blended S and T vectors from the compiled per-frame bytes.
void Mod_Alias_BlendTexVecs(const model_t *model, const frameblend_t *frameblend, int numblends, float *svector3f,
                            float *tvector3f)
{
    const int numvertices = model->surfmesh.num_vertices;
    for (int b = 0; b < numblends; b++) {
        // Folding the byte scale into the weight here leaves one multiplication per component in
        // the loop.
        const float f = frameblend[b].lerp * MOD_ALIAS_TEXVECSCALE;
        // Frames lie one after another, numvertices entries each: with 100 vertices, frame 3
        // starts at entry 300.
        const morph_texvec_t *texvec =
            model->surfmesh.data_morphtexvec + std::size_t(frameblend[b].subframe) * std::size_t(numvertices);
        for (int v = 0; v < numvertices; v++)
            for (int k = 0; k < 3; k++) {
                float &s = svector3f[3 * v + k], &t = tvector3f[3 * v + k];
                // The first entry replaces what the buffer held and later ones add to it, so
                // callers need not clear it. The blended vectors are not normalised again.
                s = (b ? s : 0.0f) + f * texvec[v].svec[k];
                t = (b ? t : 0.0f) + f * texvec[v].tvec[k];
            }
    }
}

// Grows the box in loadmodel and the two squared radii to take in these vertices. Pass first for
// the first batch only: its vertex 0 then replaces the box, so the zeros set beforehand do not
// pull the origin into it. The radii stay squared so that a single root at the end is enough.
void Mod_Alias_WidenBounds(const float *vertex3f, int numvertices, bool first, float *yawradius2, float *radius2)
{
    model_t *mod = loadmodel;
    for (int v = 0; v < numvertices; v++) {
        const float *p = vertex3f + 3 * v;
        for (int k = 0; k < 3; k++) {
            mod->normalmins[k] = first && !v ? p[k] : std::min(mod->normalmins[k], p[k]);
            mod->normalmaxs[k] = first && !v ? p[k] : std::max(mod->normalmaxs[k], p[k]);
        }
        // Turning about the vertical axis leaves z alone, so the yaw radius needs only x and y.
        const float xy = p[0] * p[0] + p[1] * p[1];
        *yawradius2 = std::max(*yawradius2, xy);
        *radius2 = std::max(*radius2, xy + p[2] * p[2]);
    }
}


// One blend entry's positions: the first entry writes, later ones add.
template <bool first>
void Mod_Morph_BlendPositions(float *__restrict out, const morph_vertex4_t *__restrict in, int numvertices,
                              const float scale[3], const float translate[3])
{
    const float sx = scale[0], sy = scale[1], sz = scale[2];
    const float tx = translate[0], ty = translate[1], tz = translate[2];
    for (int v = 0; v < numvertices; v++, out += 3) {
        const morph_vertex4_t p = in[v];
        // translate is already the weighted sum over all blend entries, so it goes in once, with
        // the first. The scale belongs to this entry alone and carries its weight.
        out[0] = (first ? tx : out[0]) + float(p.v[0]) * sx;
        out[1] = (first ? ty : out[1]) + float(p.v[1]) * sy;
        out[2] = (first ? tz : out[2]) + float(p.v[2]) * sz;
    }
}

// Adds one blend entry's normals, looked up by index and weighted by lerp. The sum is not
// normalised, so an even mix of two different directions comes out shorter than 1.
template <bool first>
void Mod_Morph_BlendNormals(float *__restrict out, const morph_vertex4_t *__restrict in, int numvertices, float lerp)
{
    const float(*normals)[3] = Mod_Alias_NormalTable();
    for (int v = 0; v < numvertices; v++, out += 3) {
        // The index comes from model data and may lie past the table; such a vertex takes normal
        // 0. An index of 161 is the last valid one, 162 falls back.
        const int index = in[v].lightnormalindex < MOD_ALIAS_NUMNORMALS ? in[v].lightnormalindex : 0;
        const float *n = normals[index];
        out[0] = (first ? 0.0f : out[0]) + lerp * n[0];
        out[1] = (first ? 0.0f : out[1]) + lerp * n[1];
        out[2] = (first ? 0.0f : out[2]) + lerp * n[2];
    }
}

// Models up to this size are posed on the stack, which takes 3 * 1024 floats or 12 KB; larger ones
// take a block from the temporary pool.
constexpr int MOD_ALIAS_STACKVERTICES = 1024;

// Traces the triangles of the posed model: a box when mins is given, else a line.
void Mod_Alias_TraceAnimated(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton,
                             trace_t *trace, const float *start, const float *mins, const float *maxs,
                             const float *end, int hitsupercontentsmask, int skipsupercontentsmask,
                             int skipmaterialflagsmask)
{
    *trace = {};
    // A fraction of 1 stands for an unobstructed path, the result if no surface is hit.
    trace->fraction = 1;
    trace->hitsupercontentsmask = hitsupercontentsmask;
    trace->skipsupercontentsmask = skipsupercontentsmask;
    trace->skipmaterialflagsmask = skipmaterialflagsmask;
    const model_mesh_t &mesh = model->surfmesh;
    float stackvertices[3 * MOD_ALIAS_STACKVERTICES] = {};
    // Declared outside the branch so that the block outlives the surface loop, which reads the
    // vertices through vertex3f.
    mod_poolblock_t pooled;
    float *vertex3f = stackvertices;
    if (mesh.num_vertices > MOD_ALIAS_STACKVERTICES) {
        pooled.reset(static_cast<float *>(
            Mem_Alloc(temp_pool, nullptr, sizeof(float) * 3 * std::size_t(mesh.num_vertices))));
        vertex3f = pooled.get();
    }
    // Only positions are needed for the trace, so the other outputs are null and the animate
    // functions skip them.
    model->AnimateVertices(model, frameblend, skeleton, vertex3f, nullptr, nullptr, nullptr);
    const float zero[3] = {};
    // A line counts as a box of no size; maxs is looked at only when mins is given.
    const float *boxmins = mins ? mins : zero, *boxmaxs = mins ? maxs : zero;
    float segmentmins[3], segmentmaxs[3];
    for (int k = 0; k < 3; k++) {
        // Bounds of the whole sweep with one unit to spare on each side. Moving from x = 0 to 100
        // with a box from -16 to 16 gives -17 to 117.
        segmentmins[k] = std::min(start[k], end[k]) + boxmins[k] - 1;
        segmentmaxs[k] = std::max(start[k], end[k]) + boxmaxs[k] + 1;
    }
    collision_boxbrush_t startbrush, endbrush;
    // The box trace sweeps from one brush to the other, so the box is built at both ends of the
    // move.
    if (mins) {
        float lo[3], hi[3];
        for (int k = 0; k < 3; k++) {
            lo[k] = start[k] + mins[k];
            hi[k] = start[k] + maxs[k];
        }
        Collision_BrushForBox(&startbrush, lo, hi, 0, 0, nullptr);
        for (int k = 0; k < 3; k++) {
            lo[k] = end[k] + mins[k];
            hi[k] = end[k] + maxs[k];
        }
        Collision_BrushForBox(&endbrush, lo, hi, 0, 0, nullptr);
    }
    for (int i = 0; i < model->num_surfaces; i++) {
        const model_surface_t &surface = model->data_surfaces[i];
        const texture_t *texture = surface.texture;
        // A surface without a texture counts as opaque. Non-opaque materials still block as solid
        // but lack the opaque bit, so a trace that looks for opaque contents alone does not match
        // them.
        const int supercontents = texture && (texture->basematerialflags & MOD_ALIAS_NONOPAQUEFLAGS)
                                      ? SUPERCONTENTS_SOLID
                                      : SUPERCONTENTS_SOLID | SUPERCONTENTS_OPAQUE;
        // Three indices per triangle. They count from the model's first vertex, not the surface's,
        // so vertex3f is passed without an offset.
        const int *elements = mesh.data_element3i + 3 * surface.num_firsttriangle;
        if (mins)
            Collision_TraceBrushTriangleMesh(trace, &startbrush.brush, &endbrush.brush, surface.num_triangles, elements,
                                             vertex3f, 0, nullptr, supercontents, 0, texture, segmentmins, segmentmaxs);
        else
            Collision_TraceLineTriangleMesh(trace, start, end, surface.num_triangles, elements, vertex3f, 0, nullptr,
                                            supercontents, 0, texture, segmentmins, segmentmaxs);
    }
}

} // namespace

// Tells whether the pose is the one the collision tree can answer for: no bone transforms, and
// frame 0 alone. Only the first two entries are examined, so blends must be filled from the front
// without gaps. A null frameblend counts as the rest pose.
bool Mod_Alias_StaticPose(const frameblend_t *frameblend, const skeleton_t *skeleton)
{
    if (skeleton && skeleton->relativetransforms)
        return false;
    return !frameblend || (frameblend[0].subframe == 0 && frameblend[1].lerp == 0);
}

const float (*Mod_Alias_NormalTable())[3]
{
    // Built by the first call and kept until the program ends, so callers may hold on to the
    // returned pointer.
    static const normaltable_t table = Mod_Alias_BuildNormalTable();
    return table.n;
}

bool Mod_Alias_RegionFits(const mod_filebytes_t &file, std::int64_t offset, std::int64_t size)
{
    // Compares size with the bytes left instead of adding, since offset + size could overflow for
    // values read from a file. In a file of 1000 bytes, offset 900 with size 200 fails because
    // only 100 remain; size 0 at offset 1000 fits.
    return offset >= 0 && size >= 0 && offset <= file.size && size <= file.size - offset;
}

bool Mod_Alias_ArrayFits(const mod_filebytes_t &file, std::int64_t offset, std::int64_t count, std::int64_t itemsize)
{
    assert(itemsize > 0);
    // Dividing the remaining bytes avoids the overflow that count * itemsize could have. With 1000
    // bytes, offset 100 and 48-byte items, 900 / 48 gives 18, so 18 items fit and 19 do not. The
    // caller must pass a positive itemsize.
    return offset >= 0 && count >= 0 && offset <= file.size && count <= (file.size - offset) / itemsize;
}

int Mod_Alias_TextureFlags(int base)
{
    // The variable is read on each call, so a change reaches only textures loaded afterwards. With
    // it on, 0x301 becomes 0x303.
    return base | (r_mipskins.integer ? 0x2 : 0);
}

void Mod_Alias_MakeSkinScenes(int numskins)
{
    model_t *mod = loadmodel;
    mod->skinscenes =
        Mod_Alias_PoolArray<animscene_t>(std::size_t(numskins));
    // Every skin is a scene of its own with a single frame, so skin number i is also frame i.
    for (int i = 0; i < numskins; i++)
        mod->skinscenes[i] = {.firstframe = i, .framecount = 1, .loop = 1, .framerate = 10};
}

// Fills a texture slot for a plain skin image without a shader. The slot is cleared first, so
// earlier contents are lost, and on a dedicated server it stays all zero because nothing is drawn
// there. A null skinframe is treated as opaque.
void Mod_Alias_SkinFrameMaterial(texture_t *texture, skin_frame_t *skinframe)
{
    *texture = {};
    if (cls.state == CA_DEDICATED)
        return;
    // The texture has no animation, so it is its own current frame. The pointer names this very
    // slot: a copy of the struct made elsewhere would still point back here.
    texture->currentframe = texture;
    texture->materialpass = texture->passes[0] = Mod_MaterialPassFromSkinFrame(skinframe);
    texture->currentskinframe = skinframe;
    const bool alpha = skinframe && skinframe->has_alpha;
    texture->basematerialflags = alpha ? MATERIALFLAG_WALL | MATERIALFLAG_ALPHA | MATERIALFLAG_BLENDED |
                                             MATERIALFLAG_NOSHADOW
                                       : MATERIALFLAG_WALL;
    texture->currentmaterialflags = texture->basematerialflags;
    // The clearing above left these factors at 0, so each has to be set to 1 explicitly.
    texture->basealpha = 1;
    texture->offsetmapping = 1;
    texture->offsetscale = 1;
    texture->transparentsort = 1;
    texture->glossintensitymod = 1;
    texture->glossexponentmod = 1;
    texture->supercontents = alpha ? SUPERCONTENTS_SOLID : SUPERCONTENTS_SOLID | SUPERCONTENTS_OPAQUE;
}

void Mod_Alias_MissingSkinMaterial(texture_t *texture)
{
    // The test keeps a dedicated server from creating an image; the slot is still cleared by the
    // call.
    Mod_Alias_SkinFrameMaterial(texture, cls.state == CA_DEDICATED ? nullptr : R_SkinFrame_CreateMissing());
}

void Mod_Alias_CopyName(char *out, std::size_t outsize, const unsigned char *in, std::size_t insize)
{
    // The source field may fill its whole width without a terminator, so the scan stops at insize,
    // at a zero byte, or with one byte left in out. A full 16-byte name copied into 8 bytes keeps
    // 7 characters. outsize must be at least 1, because the terminator is written in every case.
    std::size_t length = 0;
    while (length < insize && length + 1 < outsize && in[length])
        length++;
    std::memcpy(out, in, length);
    out[length] = 0;
}

void Mod_Alias_FinishElements()
{
    model_t *mod = loadmodel;
    model_mesh_t &mesh = mod->surfmesh;
    const std::size_t numelements = 3 * std::size_t(mesh.num_triangles);
    // A 16-bit index reaches 65535, so 65536 vertices are the most it can address. Larger meshes
    // get no short copy here and keep the int indices.
    if (mesh.num_vertices <= 65536) {
        // The minimum of one byte avoids a request for zero bytes when the mesh has no triangles.
        mesh.data_element3s = static_cast<std::uint16_t *>(
            Mem_Alloc(mod->mempool, nullptr, std::max<std::size_t>(sizeof(std::uint16_t) * numelements, 1)));
        for (std::size_t i = 0; i < numelements; i++)
            mesh.data_element3s[i] = std::uint16_t(mesh.data_element3i[i]);
    }
    // Neighbours are built only if the variable is on during loading; turning it on later does not
    // add them to models already loaded.
    if (r_enableshadowvolumes.integer) {
        mesh.data_neighbor3i = Mod_Alias_PoolArray<int>(numelements);
        Mod_FindTriangleNeighbors(mesh.data_neighbor3i, mesh.data_element3i, mesh.num_triangles);
    }
}

// Makes the whole mesh one surface using the first texture, so data_textures and the surfmesh
// counts must be set beforehand. The sorted list's entry and the surface's first triangle are not
// written, so they rely on Mod_Alias_PoolArray giving zeroed memory.
void Mod_Alias_MakeSingleSurface()
{
    model_t *mod = loadmodel;
    mod->num_surfaces = mod->nummodelsurfaces = 1;
    mod->num_texturesperskin = 1;
    mod->data_surfaces = Mod_Alias_PoolArray<model_surface_t>(1);
    mod->sortedmodelsurfaces = Mod_Alias_PoolArray<int>(1);
    model_surface_t &surface = mod->data_surfaces[0];
    surface.texture = mod->data_textures;
    surface.num_triangles = mod->surfmesh.num_triangles;
    surface.num_vertices = mod->surfmesh.num_vertices;
}

static void Mod_Alias_TextureFromName(texture_t *texture, const char *name)
{
    char stripped[128];
    Image_StripImageExtension(name, stripped, sizeof(stripped));
    Mod_LoadTextureFromZ3Shader(texture, stripped, true, true, Mod_Alias_TextureFlags(0x301));
}

// Fills one mesh's texture slot in every skin. Slots are grouped by skin, so the step from one
// skin to the next is num_surfaces, which must already be set. With 3 surfaces, the mesh at slot 1
// gets slots 1, 4 and 7; the caller passes the address of the first of these.
void Mod_LoadTexturesFromSkinFiles(texture_t *textures, const skinfile_t *skinfile, const char *meshname,
                                   const char *shadername)
{
    const bool extra = developer_extra.integer != 0;
    if (extra)
        Con_DevPrintf("Looking up texture for %s (default: %s)\n", meshname, shadername);
    // Without skin files there is a single skin, so only the first slot is filled, from the
    // model's own shader name.
    if (!skinfile) {
        if (extra)
            Con_DevPrintf("--> using default\n");
        Mod_Alias_TextureFromName(textures, shadername);
        return;
    }
    for (texture_t *texture = textures; skinfile; skinfile = skinfile->next, texture += loadmodel->num_surfaces) {
        *texture = {};
        const skinfileitem_t *item = skinfile->items;
        // The names must match exactly, including case, and the first match wins.
        while (item && std::strcmp(item->name, meshname))
            item = item->next;
        if (item) {
            char stripped[128];
            Image_StripImageExtension(item->replacement, stripped, sizeof(stripped));
            if (extra)
                Con_DevPrintf("--> got %s from skin file\n", stripped);
            Mod_LoadTextureFromZ3Shader(texture, stripped, true, true, Mod_Alias_TextureFlags(0x301));
            continue;
        }
        if (cls.state != CA_DEDICATED)
            Mod_Alias_SkinFrameMaterial(texture, R_SkinFrame_CreateMissing());
        if (extra)
            Con_DevPrintf("--> skipping\n");
        // A mesh the skin file does not mention is hidden. The flags are set last because
        // Mod_Alias_SkinFrameMaterial above writes its own.
        texture->basematerialflags = texture->currentmaterialflags = MATERIALFLAG_NODRAW | MATERIALFLAG_NOSHADOW;
    }
}

// Measures the model over all its poses, or over its stored vertices if it cannot be posed, and
// returns 1 if some pose differs from pose 0. Without vertices the box and radii stay zero. The
// box covers single poses at full weight.
int Mod_Alias_ComputeBounds()
{
    model_t *mod = loadmodel;
    const int numvertices = mod->surfmesh.num_vertices;
    std::fill_n(mod->normalmins, 3, 0.0f);
    std::fill_n(mod->normalmaxs, 3, 0.0f);
    float yawradius2 = 0, radius2 = 0;
    int animated = 0;
    if (mod->AnimateVertices && numvertices > 0 && mod->num_poses > 0) {
        const std::size_t floats = 3 * std::size_t(numvertices);
        // One block holds two poses: the first half keeps pose 0 for comparison, the second is
        // reused for each later pose.
        const mod_poolblock_t room(static_cast<float *>(Mem_Alloc(mod->mempool, nullptr, 2 * sizeof(float) * floats)));
        float *const pose0 = room.get(), *const pose = room.get() + floats;
        for (int p = 0; p < mod->num_poses; p++) {
            frameblend_t blend[MAX_FRAMEBLENDS] = {};
            blend[0] = {p, 1};
            float *const out = p ? pose : pose0;
            mod->AnimateVertices(mod, blend, nullptr, out, nullptr, nullptr, nullptr);
            // Compares bytes, and stops comparing once a difference is found; the bounds still
            // need the remaining poses.
            if (p && !animated && std::memcmp(pose, pose0, sizeof(float) * floats))
                animated = 1;
            Mod_Alias_WidenBounds(out, numvertices, p == 0, &yawradius2, &radius2);
        }
    } else if (mod->surfmesh.data_vertex3f && numvertices > 0) {
        Mod_Alias_WidenBounds(mod->surfmesh.data_vertex3f, numvertices, true, &yawradius2, &radius2);
    }
    const float y = std::sqrt(yawradius2), r = std::sqrt(radius2);
    Mod_SetRotatedBounds(mod, y, r);
    return animated;
}

// A unit-vector component as a signed byte. Positions a file makes huge or
// not a number give such vectors; they pack as 0, not an undefined conversion.
static std::int8_t Mod_Morph_PackUnit(float x)
{
    // Clamping to 127 on both sides keeps the range symmetric, so -128 does not occur. The
    // conversion cuts toward zero: 0.5 gives 63.5 and is stored as 63.
    return std::isfinite(x) ? std::int8_t(std::clamp(x * 127.0f, -127.0f, 127.0f)) : std::int8_t(0);
}

// Computes S and T vectors for every morph frame in advance and packs them into bytes, so that
// animation only has to blend them. The animate slot, morph vertices, texture coordinates and
// triangles must be in place, since each frame is posed and its vectors are derived from the
// result.
void Mod_Morph_CompileFrames()
{
    model_t *mod = loadmodel;
    model_mesh_t &mesh = mod->surfmesh;
    const std::size_t numvertices = std::size_t(mesh.num_vertices), numframes = std::size_t(mesh.num_morphframes);
    // Each vertex takes 48 bytes for four float triples, plus 6 bytes per frame for packed S and
    // T. With 100 vertices and 10 frames that is 108 * 100 = 10800 bytes. The floats come first,
    // which keeps them aligned.
    auto *block = static_cast<unsigned char *>(
        Mem_Alloc(mod->mempool, nullptr, std::max<std::size_t>((6 * numframes + 48) * numvertices, 1)));
    auto *floats = reinterpret_cast<float *>(block);
    mesh.data_vertex3f = floats;
    mesh.data_svector3f = floats + 3 * numvertices;
    mesh.data_tvector3f = floats + 6 * numvertices;
    mesh.data_normal3f = floats + 9 * numvertices;
    mesh.data_morphtexvec = reinterpret_cast<morph_texvec_t *>(block + 48 * numvertices);
    const bool areaweighting = r_smoothnormals_areaweighting.integer != 0;
    // The float arrays serve as scratch space for each frame. Going from last to first leaves
    // frame 0 in them, and that remains as the model's static pose.
    for (int f = int(numframes) - 1; f >= 0; f--) {
        frameblend_t blend[MAX_FRAMEBLENDS] = {};
        blend[0] = {f, 1};
        // The texture vector outputs must be null here, because they would be read from the packed
        // bytes this loop is still filling.
        mod->AnimateVertices(mod, blend, nullptr, mesh.data_vertex3f, mesh.data_normal3f, nullptr, nullptr);
        Mod_BuildTextureVectors(0, mesh.num_vertices, mesh.num_triangles, mesh.data_vertex3f,
                                mesh.data_texcoordtexture2f, mesh.data_normal3f, mesh.data_element3i,
                                mesh.data_svector3f, mesh.data_tvector3f, areaweighting);
        morph_texvec_t *texvec = mesh.data_morphtexvec + std::size_t(f) * numvertices;
        for (std::size_t v = 0; v < numvertices; v++)
            for (int k = 0; k < 3; k++) {
                texvec[v].svec[k] = Mod_Morph_PackUnit(mesh.data_svector3f[3 * v + std::size_t(k)]);
                texvec[v].tvec[k] = Mod_Morph_PackUnit(mesh.data_tvector3f[3 * v + std::size_t(k)]);
            }
    }
}

// Blends the frames into whichever outputs are not null. Each kind of output gets its own pass
// over the blend entries, the first entry overwriting and the rest adding. svector3f and tvector3f
// go together: if the first is given, the second must be too.
void Mod_Morph_AnimateVertices(const model_t *model, const frameblend_t *frameblend, const skeleton_t *,
                               float *vertex3f, float *normal3f, float *svector3f, float *tvector3f)
{
    const int numblends = Mod_Alias_UsedBlends(frameblend);
    if (!numblends)
        return;
    const model_mesh_t &mesh = model->surfmesh;
    const int numvertices = mesh.num_vertices;
    const morph_framescale_t *framescales = mesh.data_morphframescale;
    if (vertex3f) {
        float translate[3] = {};
        // Runs over every entry, also those of weight 0, so even their subframe must be a valid
        // index when there are per-frame scales.
        for (int b = 0; b < MAX_FRAMEBLENDS; b++) {
            const float *t = framescales ? framescales[frameblend[b].subframe].translate : model->morphtranslate;
            for (int k = 0; k < 3; k++)
                translate[k] += frameblend[b].lerp * t[k];
        }
        for (int b = 0; b < numblends; b++) {
            const float *s = framescales ? framescales[frameblend[b].subframe].scale : model->morphscale;
            // The weight is folded into the scale: with lerp 0.25 and scale 2, a stored coordinate
            // of 100 adds 50.
            const float scale[3] = {frameblend[b].lerp * s[0], frameblend[b].lerp * s[1], frameblend[b].lerp * s[2]};
            const morph_vertex4_t *in =
                mesh.data_morphvertex4 + std::size_t(frameblend[b].subframe) * std::size_t(numvertices);
            if (b)
                Mod_Morph_BlendPositions<false>(vertex3f, in, numvertices, scale, translate);
            else
                Mod_Morph_BlendPositions<true>(vertex3f, in, numvertices, scale, translate);
        }
    }
    if (normal3f)
        for (int b = 0; b < numblends; b++) {
            const morph_vertex4_t *in =
                mesh.data_morphvertex4 + std::size_t(frameblend[b].subframe) * std::size_t(numvertices);
            if (b)
                Mod_Morph_BlendNormals<false>(normal3f, in, numvertices, frameblend[b].lerp);
            else
                Mod_Morph_BlendNormals<true>(normal3f, in, numvertices, frameblend[b].lerp);
        }
    if (svector3f)
        Mod_Alias_BlendTexVecs(model, frameblend, numblends, svector3f, tvector3f);
}

// Does the same for vertices stored as scaled origins with normals in two angles. One scale holds
// for all frames, so there is no translation to blend, and positions and normals share a single
// pass.
void Mod_JDP3_AnimateVertices(const model_t *model, const frameblend_t *frameblend, const skeleton_t *,
                              float *vertex3f, float *normal3f, float *svector3f, float *tvector3f)
{
    const int numblends = Mod_Alias_UsedBlends(frameblend);
    if (!numblends)
        return;
    const model_mesh_t &mesh = model->surfmesh;
    const int numvertices = mesh.num_vertices;
    for (int b = 0; b < numblends && (vertex3f || normal3f); b++) {
        const float lerp = frameblend[b].lerp, scale = lerp * MOD_JDP3_XYZSCALE;
        const morph_vertex8_t *in =
            mesh.data_morphvertex8 + std::size_t(frameblend[b].subframe) * std::size_t(numvertices);
        for (int v = 0; v < numvertices; v++) {
            if (vertex3f)
                for (int k = 0; k < 3; k++)
                    vertex3f[3 * v + k] = (b ? vertex3f[3 * v + k] : 0.0f) + in[v].origin[k] * scale;
            if (normal3f) {
                // The angles are table indices with 256 steps to a turn, so adding 64, a quarter
                // turn, reads a cosine from the sine table. Pitch 0 gives (0, 0, 1), straight up,
                // whatever the yaw.
                const float sinpitch = mod_latlong_sin[in[v].pitch];
                const float n[3] = {mod_latlong_sin[in[v].yaw + 64] * sinpitch, mod_latlong_sin[in[v].yaw] * sinpitch,
                                    mod_latlong_sin[in[v].pitch + 64]};
                for (int k = 0; k < 3; k++)
                    normal3f[3 * v + k] = (b ? normal3f[3 * v + k] : 0.0f) + lerp * n[k];
            }
        }
    }
    if (svector3f)
        Mod_Alias_BlendTexVecs(model, frameblend, numblends, svector3f, tvector3f);
}

void Mod_Alias_TraceBox(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton, trace_t *trace,
                        const float *start, const float *mins, const float *maxs, const float *end,
                        int hitsupercontentsmask, int skipsupercontentsmask, int skipmaterialflagsmask)
{
    // A box of no size is traced as a line, which is simpler. It may still lie away from the
    // origin, so both ends are moved by mins and the end position is moved back. With mins and
    // maxs both (0, 0, 24), the line runs 24 higher and endpos is then lowered by 24.
    if (mins[0] == maxs[0] && mins[1] == maxs[1] && mins[2] == maxs[2]) {
        const float linestart[3] = {start[0] + mins[0], start[1] + mins[1], start[2] + mins[2]};
        const float lineend[3] = {end[0] + mins[0], end[1] + mins[1], end[2] + mins[2]};
        Mod_Alias_TraceLine(model, frameblend, skeleton, trace, linestart, lineend, hitsupercontentsmask,
                            skipsupercontentsmask, skipmaterialflagsmask);
        for (int k = 0; k < 3; k++)
            trace->endpos[k] -= mins[k];
        return;
    }
    // The tree is used only for the pose it can answer for; any other pose goes through all the
    // triangles.
    if (Mod_Alias_StaticPose(frameblend, skeleton)) {
        Mod_BIH_TraceBox(model, frameblend, skeleton, trace, start, mins, maxs, end, hitsupercontentsmask,
                         skipsupercontentsmask, skipmaterialflagsmask);
        return;
    }
    Mod_Alias_TraceAnimated(model, frameblend, skeleton, trace, start, mins, maxs, end, hitsupercontentsmask,
                            skipsupercontentsmask, skipmaterialflagsmask);
}

// Makes the same choice as the box trace; the null mins tells Mod_Alias_TraceAnimated to trace a
// line.
void Mod_Alias_TraceLine(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton, trace_t *trace,
                         const float *start, const float *end, int hitsupercontentsmask, int skipsupercontentsmask,
                         int skipmaterialflagsmask)
{
    if (Mod_Alias_StaticPose(frameblend, skeleton)) {
        Mod_BIH_TraceLine(model, frameblend, skeleton, trace, start, end, hitsupercontentsmask, skipsupercontentsmask,
                          skipmaterialflagsmask);
        return;
    }
    Mod_Alias_TraceAnimated(model, frameblend, skeleton, trace, start, nullptr, nullptr, end, hitsupercontentsmask,
                            skipsupercontentsmask, skipmaterialflagsmask);
}

// Installs the slots of an animated model. The trace functions set here choose between tree and
// posed triangles on each call; Mod_Alias_FinishLoad replaces them if the model turns out not to
// be animated.
void Mod_Alias_SetSlots(model_t *mod, mod_animatevertices_t animatevertices)
{
    mod->type = mod_alias;
    R_Mod_SetSurfaceSlots(mod);
    // Cleared after R_Mod_SetSurfaceSlots so that nothing it may have set stays; the materials
    // decide about these two later.
    mod->DrawSky = nullptr;
    mod->DrawAddWaterPlanes = nullptr;
    mod->TraceBox = Mod_Alias_TraceBox;
    mod->TraceLine = Mod_Alias_TraceLine;
    mod->PointSuperContents = nullptr;
    mod->AnimateVertices = animatevertices;
}

// Sends traces straight to the collision tree, without the pose test. This suits only models whose
// vertices stay put, and it also fills the point and brush slots.
void Mod_Alias_SetStaticCollisionSlots(model_t *mod)
{
    mod->TraceBox = Mod_BIH_TraceBox;
    mod->TraceBrush = Mod_BIH_TraceBrush;
    mod->TraceLine = Mod_BIH_TraceLine;
    mod->TracePoint = Mod_MeshModel_TracePoint;
    mod->PointSuperContents = Mod_MeshModel_PointSuperContents;
}

// Leaves a slot null when no material asks for that kind of drawing.
void Mod_Alias_SetSkyAndWaterSlots(model_t *mod, std::uint32_t materialflags)
{
    mod->DrawSky = (materialflags & MATERIALFLAG_SKY) ? R_Model_DrawSky : nullptr;
    mod->DrawAddWaterPlanes = (materialflags & MOD_ALIAS_WATERPLANEFLAGS) ? R_Model_AddWaterPlanes : nullptr;
}

// The last loading step: it needs the finished mesh, surfaces and textures, and the slots from
// Mod_Alias_SetSlots, some of which it replaces.
void Mod_Alias_FinishLoad()
{
    model_t *mod = loadmodel;
    // An empty string keeps the loader's own decision, while "0" forces static and "1" animated.
    // This has to come before isanimated is tested below.
    if (mod_alias_force_animated.string[0])
        mod->surfmesh.isanimated = mod_alias_force_animated.integer != 0;
    CL_KeepaliveMessage(false);
    // Animated models need the tree as well, since their traces use it while they stand in frame
    // 0.
    Mod_MakeCollisionBIH(mod, true, &mod->collision_bih);
    if (!mod->surfmesh.isanimated)
        Mod_Alias_SetStaticCollisionSlots(mod);
    std::uint32_t flags = 0;
    // Combines the flags of all textures in all skins, so one sky texture anywhere is enough to
    // give the model its sky slot.
    for (int i = 0; i < mod->num_textures; i++)
        flags |= mod->data_textures[i].basematerialflags;
    Mod_Alias_SetSkyAndWaterSlots(mod, flags);
}
