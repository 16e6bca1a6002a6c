// model_z1bsp.cpp - the Z1 map loader: the header and its lumps, checksums,
// entities, vertices, edges, planes, texinfo, faces turned into one triangle
// mesh, leafs, nodes, clip nodes and the sub-model records.
#include "models/model_z1bsp.h"
#include "models/model_z1bsp_trace.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "core/common.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/host.h"
#include "core/md4.h"
#include "models/model_brush.h"
#include "models/model_mesh.h"
#include "models/model_shared.h"
#include "models/wad.h"
#include "render/gl_rmain.h"
#include "render/gl_rsurf.h"
#include "render/r_lightinfo.h"
#include "render/r_main_cvars.h"
#include "server/server.h"
#include "world/collision.h"

namespace {

// clip_mins and clip_maxs of hulls 1 to 3; hull 0 and hulls 4..15 are points.
struct z1bsp_hullsize_t {
    float mins[3];
    float maxs[3];
};

// The third box is empty: these formats have no size for hull 3, and CheckSubmodelHeads leaves its
// head nodes unchecked.
constexpr z1bsp_hullsize_t z1bsp_hulls[3] = {
    {{-16, -16, -24}, {16, 16, 32}},
    {{-32, -32, -24}, {32, 32, 64}},
    {{0, 0, 0}, {0, 0, 0}},
};
// Here hull 3 has a real box, so its head nodes are checked along with the others.
constexpr z1bsp_hullsize_t z1bsp_hulls_hl[3] = {
    {{-16, -16, -36}, {16, 16, 36}},
    {{-32, -32, -32}, {32, 32, 32}},
    {{-16, -16, -18}, {16, 16, 18}},
};

// The lumps read by position rather than record by record.
constexpr bool Z1BSP_READBYPOSITION[Z1BSP_LUMPS] = {false, false, true, false, false, false, false,
                                                    false, true, false, false, false, false, false, false};

// Lumps left out of checksum2: visibility, nodes and leafs.
constexpr bool Z1BSP_CHECKSUM2SKIPS[Z1BSP_LUMPS] = {false, false, false, false, true, true, false,
                                                    false, false, false, true, false, false, false, false};

// Shorthand for the Z1 part of loadmodel; the steps share their tables through it, so loadmodel
// must not change during a load.
model_brushz1_t &Z1()
{
    return loadmodel->brush.z1;
}

// The number of whole records of the lump; a remainder is a host error.
int Mod_Z1BSP_CountRecords(const msgbuffer_t *lump, int recordsize, const char *step)
{
    // 36 bytes of 12-byte records are 3 records, 38 bytes stop the load, and an empty lump gives
    // 0.
    if (lump->cursize % recordsize)
        Host_Error("%s: funny lump size in %s", step, loadmodel->name);
    return lump->cursize / recordsize;
}

int Mod_Z1BSP_ReadU16(msgbuffer_t *lump)
{
    // The reader returns a signed value; the mask turns -1 back into 65535, so indices above 32767
    // survive.
    return SZ_ReadShort(lump) & 0xFFFF;
}

// A u16 of the classic formats, an int32 of the BSP2 variants.
int Mod_Z1BSP_ReadIndex(msgbuffer_t *lump)
{
    return loadmodel->brush.isbsp2 ? SZ_ReadLong(lump) : Mod_Z1BSP_ReadU16(lump);
}

// A box of int16 values, or of floats in "BSP2".
void Mod_Z1BSP_ReadBox(msgbuffer_t *lump, float *mins, float *maxs)
{
    // "2PSB" sets both flags: it has the wide indices of BSP2 but keeps the int16 boxes.
    const bool floats = loadmodel->brush.isbsp2 && !loadmodel->brush.isbsp2rmze;
    for (float *v : {mins, maxs})
        for (int k = 0; k < 3; ++k)
            v[k] = floats ? SZ_ReadFloat(lump) : float(SZ_ReadShort(lump));
}

// Record size of nodes and leafs: classic, "2PSB", "BSP2".
int Mod_Z1BSP_VariantSize(int classic, int rmze, int bsp2)
{
    const model_brush_t &brush = loadmodel->brush;
    // rmze is tested first, because isbsp2 is set for that variant too.
    return brush.isbsp2rmze ? rmze : brush.isbsp2 ? bsp2 : classic;
}

// Takes 64-bit values so that two large int32 numbers cannot wrap around and seem to fit. An empty
// range is good even at the very end: first 10, count 0 of 10.
bool Mod_Z1BSP_RangeFits(long long first, long long count, long long total)
{
    return first >= 0 && count >= 0 && first + count <= total;
}

// --- header ---------------------------------------------------------------------

void Mod_Z1BSP_SetFormat(msgbuffer_t *header)
{
    model_brush_t &brush = loadmodel->brush;
    // The magic is compared only when four bytes are there to compare.
    const unsigned char *magic = header->cursize >= 4 ? header->data : nullptr;
    // Read even when the magic decides, as this moves the reader on to the lump table, which
    // ReadLumps takes from the same header.
    const int version = SZ_ReadLong(header);
    if (magic && !std::memcmp(magic, "BSP2", 4)) {
        brush.isbsp2 = 1;
        loadmodel->modeldatatypestring = "Z1BSP2";
    } else if (magic && !std::memcmp(magic, "2PSB", 4)) {
        brush.isbsp2rmze = 1;
        brush.isbsp2 = 1;
        loadmodel->modeldatatypestring = "Z1BSP2rmze";
    } else if (version == 29) {
        loadmodel->modeldatatypestring = "Z1BSP";
    } else if (version == 30) {
        brush.ishlbsp = 1;
        loadmodel->modeldatatypestring = "HLBSP";
    } else {
        loadmodel->modeldatatypestring = "Unknown BSP";
        Host_Error("Mod_Z1BSP_Load: %s has wrong version number %i: supported versions are 29 (Tolva), 30 "
                   "(Half-Life), \"BSP2\" or \"2PSB\" (rmze)",
                   loadmodel->name, version);
    }
}

// Must follow SetFormat, which decides between the two size tables.
void Mod_Z1BSP_SetHullSizes()
{
    model_brushz1_t &z1 = Z1();
    z1.numfilehulls = BSP_FILEHULLS;
    const z1bsp_hullsize_t *sizes = loadmodel->brush.ishlbsp ? z1bsp_hulls_hl : z1bsp_hulls;
    // The tables start at hull 1, hence h - 1. Hull 1 of the classic table gets a size of 32, 32,
    // 56, the last from 32 - (-24).
    for (int h = 1; h <= 3; ++h) {
        hull_t &hull = z1.hulls[h];
        for (int k = 0; k < 3; ++k) {
            hull.clip_mins[k] = sizes[h - 1].mins[k];
            hull.clip_maxs[k] = sizes[h - 1].maxs[k];
            hull.clip_size[k] = hull.clip_maxs[k] - hull.clip_mins[k];
        }
    }
}

// One reader per lump over the file; an entry outside the file is a host error.
void Mod_Z1BSP_ReadLumps(msgbuffer_t *header, unsigned char *file, std::int64_t filesize,
                         msgbuffer_t lumps[Z1BSP_LUMPS])
{
    for (int i = 0; i < Z1BSP_LUMPS; ++i) {
        const int offset = SZ_ReadLong(header);
        const int length = SZ_ReadLong(header);
        // The sum is made in 64 bits: two int32 values near the top of their range would otherwise
        // wrap around and pass.
        if (offset < 0 || length < 0 || std::int64_t(offset) + length > filesize)
            Host_Error("Mod_Z1BSP_Load: %s has invalid lump %i (offset %i, size %i, file size %i)\n",
                       loadmodel->name, i, offset, length, int(std::min<std::int64_t>(filesize, INT_MAX)));
        SZ_InitReadBuffer(&lumps[i], file + offset, length);
    }
}

// Installs what the rest of the engine calls on this map: contents conversion both ways, queries,
// surface drawing and light lookup.
void Mod_Z1BSP_SetSlots()
{
    model_t *mod = loadmodel;
    mod->soundfromcenter = 1;
    mod->brush.SuperContentsFromNativeContents = Mod_Z1BSP_SuperContentsFromNativeContents;
    mod->brush.NativeContentsFromSuperContents = Mod_Z1BSP_NativeContentsFromSuperContents;
    Mod_Z1BSP_InstallQueries(mod);
    R_Mod_SetSurfaceSlots(mod);
    mod->GetLightInfo = R_GetLightInfo;
}

// Combines the lump sums by xor. The loop starts at the planes, so lumps numbered before them
// count in neither sum; checksum2 also leaves out those marked in the table above.
void Mod_Z1BSP_Checksums(const msgbuffer_t lumps[Z1BSP_LUMPS])
{
    model_brush_t &brush = loadmodel->brush;
    brush.checksum = brush.checksum2 = 0;
    for (int i = Z1LUMP_PLANES; i < Z1BSP_LUMPS; ++i) {
        const std::uint32_t sum = MD4_BlockChecksum(lumps[i].data, lumps[i].cursize);
        brush.checksum ^= sum;
        if (!Z1BSP_CHECKSUM2SKIPS[i])
            brush.checksum2 ^= sum;
    }
}

// Only useful after every step has run. It catches a step whose record size and field reads
// disagree, which would have shifted all the records after the first.
void Mod_Z1BSP_CheckReadCounts(const msgbuffer_t lumps[Z1BSP_LUMPS])
{
    for (int i = 0; i < Z1BSP_LUMPS; ++i)
        if (!Z1BSP_READBYPOSITION[i] && lumps[i].readcount != lumps[i].cursize)
            Host_Error("Lump %i incorrectly loaded (readcount %i, size %i)\n", i, lumps[i].readcount,
                       lumps[i].cursize);
}

// --- entities -----------------------------------------------------------------------

// Loads each texture wad a "wad" value names: separators ';' end a name,
// '/', '\\' and ':' start it again, so only file names remain.
void Mod_Z1BSP_LoadWadList(const char *value)
{
    // For example "\dir\base.wad;c:\other\more.wad" loads base.wad and then more.wad.
    const auto isseparator = [](char c) { return c == ';' || c == '/' || c == '\\' || c == ':'; };
    while (*value && isseparator(*value))
        ++value;
    char name[4096];
    std::size_t length = 0;
    for (const char *c = value;; ++c) {
        if (*c == '/' || *c == '\\' || *c == ':') {
            // What was gathered so far was a directory or a drive, so it is dropped.
            length = 0;
        } else if (*c == ';' || !*c) {
            // The end of the text closes the last name just as ';' does. An empty name, as between
            // two ';', is not loaded.
            name[length] = 0;
            if (length)
                W_LoadTextureWadFile(name, false);
            length = 0;
            if (!*c)
                return;
        } else if (length + 1 < sizeof(name)) {
            name[length++] = *c;
        }
    }
}

// The "wad" key of the first entity of a version 30 map.
void Mod_Z1BSP_LoadWads(const char *text)
{
    // Gives up unless the text opens with an entity, and stops at its closing brace, so later
    // entities are not looked at.
    const char *cursor = text;
    if (!Token_ParseBasic(&cursor, false, false, true) || std::strcmp(token_buffer, "{"))
        return;
    while (Token_ParseBasic(&cursor, false, false, true) && std::strcmp(token_buffer, "}")) {
        char key[128];
        // The key is copied at once because the next parse overwrites token_buffer. One leading
        // '_' is dropped, so "_wad" counts as "wad".
        Str_SNPrintf(key, sizeof(key), "%s", token_buffer + (token_buffer[0] == '_'));
        // Trailing spaces are cut too, so that "wad " still matches.
        for (std::size_t n = std::strlen(key); n && key[n - 1] == ' '; --n)
            key[n - 1] = 0;
        if (!Token_ParseBasic(&cursor, false, false, true))
            return;
        char value[4096];
        Str_SNPrintf(value, sizeof(value), "%s", token_buffer);
        if (!std::strcmp(key, "wad"))
            Mod_Z1BSP_LoadWadList(value);
    }
}

// --- faces --------------------------------------------------------------------------

struct z1bsp_face_t {
    int planenum = 0;
    // The first of numedges entries in a row in the surfedges table, not in the edge table itself.
    int firstedge = 0;
    int numedges = 0;
    int texinfo = 0;
    std::uint8_t styles[BSP_MAXLIGHTMAPS] = {};
    // Handed on as read to Mod_Z1BSP_FaceLightmap.
    int lightofs = 0;
};

// Reads the fields in file order, 20 bytes in the classic formats and 28 in the BSP2 variants;
// firstedge and lightofs are int32 in both. The side is not kept but must be read to stay in step.
z1bsp_face_t Mod_Z1BSP_ReadFace(msgbuffer_t *lump)
{
    z1bsp_face_t face;
    face.planenum = Mod_Z1BSP_ReadIndex(lump);
    Mod_Z1BSP_ReadIndex(lump);             // side
    face.firstedge = SZ_ReadLong(lump);
    face.numedges = Mod_Z1BSP_ReadIndex(lump);
    face.texinfo = Mod_Z1BSP_ReadIndex(lump);
    for (std::uint8_t &style : face.styles)
        style = std::uint8_t(SZ_ReadByte(lump));
    face.lightofs = SZ_ReadLong(lump);
    return face;
}

// Shared by the counting pass and the check, so both agree on which faces count.
bool Mod_Z1BSP_FaceEdgesFit(const z1bsp_face_t &face)
{
    return Mod_Z1BSP_RangeFits(face.firstedge, face.numedges, Z1().numsurfedges);
}

// The mesh of every face: a vertex per edge and a fan of edges - 2 triangles.
// Faces whose edges lie outside the table add nothing: the face pass refuses them.
void Mod_Z1BSP_AllocFaceMesh(msgbuffer_t *lump, int count)
{
    long long vertices = 0, triangles = 0;
    for (int i = 0; i < count; ++i) {
        const z1bsp_face_t face = Mod_Z1BSP_ReadFace(lump);
        if (!Mod_Z1BSP_FaceEdgesFit(face))
            continue;
        vertices += face.numedges;
        // A face of 6 edges needs 4 triangles; one of 2 edges or fewer needs none, and must not
        // lower the sum.
        triangles += std::max(0, face.numedges - 2);
    }
    // Goes back to the start, since LoadFaces reads the same records again to fill the mesh.
    lump->readcount = 0;
    // Triangles need no check of their own: each face adds fewer of them than vertices, or none.
    if (vertices > INT_MAX)
        Host_Error("Mod_Z1BSP_LoadFaces: %s has too many face vertices (%lld)", loadmodel->name, vertices);
    Mod_AllocMeshArrays(loadmodel->mempool, int(vertices), int(triangles), true, false, false);
}

// Must pass before the geometry is built, which uses the edge range and the texinfo index without
// looking again.
void Mod_Z1BSP_CheckFace(const z1bsp_face_t &face)
{
    const model_brushz1_t &z1 = Z1();
    if (!Mod_Z1BSP_FaceEdgesFit(face))
        Host_Error("Mod_Z1BSP_LoadFaces: invalid edge range (firstedge %i, numedges %i, model edges %i)",
                   face.firstedge, face.numedges, z1.numsurfedges);
    if (face.texinfo < 0 || face.texinfo >= z1.numtexinfo)
        Host_Error("Mod_Z1BSP_LoadFaces: invalid texinfo index %i(model has %i texinfos)", face.texinfo,
                   z1.numtexinfo);
    if (face.planenum < 0 || face.planenum >= loadmodel->brush.num_planes)
        Host_Error("Mod_Z1BSP_LoadFaces: invalid plane index %i (model has %i planes)", face.planenum,
                   loadmodel->brush.num_planes);
}

// Appends the face's vertices and fan to the mesh at the given places.
void Mod_Z1BSP_BuildFaceGeometry(model_surface_t *surface, const z1bsp_face_t &face, int firstvertex,
                                 int firsttriangle)
{
    const model_brushz1_t &z1 = Z1();
    model_mesh_t &mesh = loadmodel->surfmesh;
    const mtexinfo_t &texinfo = *surface->lightmapinfo->texinfo;
    surface->num_firstvertex = firstvertex;
    surface->num_vertices = face.numedges;
    surface->num_firsttriangle = firsttriangle;
    surface->num_triangles = std::max(0, face.numedges - 2);
    const float width = float(surface->texture->width), height = float(surface->texture->height);
    for (int j = 0; j < face.numedges; ++j) {
        // The sign gives the direction. If edge 7 joins vertices 20 and 21, an entry 7 yields 20
        // and -7 yields 21. One vertex per entry is enough, because the next entry supplies the
        // next corner.
        const int e = z1.surfedges[face.firstedge + j];
        const int vertex = e >= 0 ? z1.edges[e].v[0] : z1.edges[-e].v[1];
        const int v = firstvertex + j;
        float *position = mesh.data_vertex3f + 3 * v;
        std::memcpy(position, z1.vertexes + 3 * vertex, sizeof(float) * 3);
        // The distance along one texture axis in texels, plus its offset. With x 64, axis 1, 0, 0,
        // offset 16 and a texture 64 wide, the coordinate is 80 / 64 = 1.25.
        const auto project = [&](int k) {
            const float *vec = texinfo.vecs[k];
            return position[0] * vec[0] + position[1] * vec[1] + position[2] * vec[2] + vec[3];
        };
        mesh.data_texcoordtexture2f[2 * v] = project(0) / width;
        mesh.data_texcoordtexture2f[2 * v + 1] = project(1) / height;
    }
    // Indices count from the start of the whole mesh, not of the face. Five vertices from 100 on
    // give 100 101 102, 100 102 103 and 100 103 104.
    int *elements = mesh.data_element3i + 3 * firsttriangle;
    for (int j = 0; j < surface->num_triangles; ++j) {
        elements[3 * j] = firstvertex;
        elements[3 * j + 1] = firstvertex + j + 1;
        elements[3 * j + 2] = firstvertex + j + 2;
    }
    const bool areaweighting = r_smoothnormals_areaweighting.integer != 0;
    // Normals come first, as the texture vectors are built from them and from the coordinates set
    // above.
    Mod_BuildNormals(firstvertex, face.numedges, surface->num_triangles, mesh.data_vertex3f, elements,
                     mesh.data_normal3f, areaweighting);
    Mod_BuildTextureVectors(firstvertex, face.numedges, surface->num_triangles, mesh.data_vertex3f,
                            mesh.data_texcoordtexture2f, mesh.data_normal3f, elements, mesh.data_svector3f,
                            mesh.data_tvector3f, areaweighting);
    // Without a vertex there is nothing to start the box from, so it is left as allocated.
    if (!face.numedges)
        return;
    const float *positions = mesh.data_vertex3f + 3 * firstvertex;
    // Starts at the first vertex and not at zero, which would stretch the box to the map's origin.
    std::copy_n(positions, 3, surface->mins);
    std::copy_n(positions, 3, surface->maxs);
    for (int j = 1; j < face.numedges; ++j)
        for (int k = 0; k < 3; ++k) {
            surface->mins[k] = std::min(surface->mins[k], positions[3 * j + k]);
            surface->maxs[k] = std::max(surface->maxs[k], positions[3 * j + k]);
        }
}

// --- leafs, nodes, clip nodes ----------------------------------------------------------

void Mod_Z1BSP_ReadLeaf(msgbuffer_t *lump, int i, bsp_leaf_t *leaf)
{
    model_brush_t &brush = loadmodel->brush;
    const model_brushz1_t &z1 = brush.z1;
    leaf->contents = SZ_ReadLong(lump);
    // Leaf 0 has no cluster, and neither have leafs past the visible ones. With 100 clusters, leaf
    // 1 is cluster 0, leaf 100 is cluster 99 and leaf 101 gets -1.
    leaf->clusterindex = i > 0 && i <= brush.num_pvsclusters ? i - 1 : -1;
    const int visofs = SZ_ReadLong(lump);
    // A negative offset means no visibility data. The row then keeps the ones that AllocPVS put
    // there, so the leaf sees everything; an offset past the data has the same effect, with a
    // message.
    if (visofs >= 0 && leaf->clusterindex >= 0) {
        unsigned char *row = brush.data_pvsclusters + std::size_t(leaf->clusterindex) * std::size_t(brush.num_pvsclusterbytes);
        if (visofs < z1.num_compressedpvs)
            Mod_Z1BSP_DecompressVis(z1.data_compressedpvs + visofs, z1.data_compressedpvs + z1.num_compressedpvs,
                                    row, row + brush.num_pvsclusterbytes);
        else
            Con_Printf("Mod_Z1BSP_LoadLeafs: invalid visofs\n");
    }
    Mod_Z1BSP_ReadBox(lump, leaf->mins, leaf->maxs);
    const int first = Mod_Z1BSP_ReadIndex(lump);
    const int count = Mod_Z1BSP_ReadIndex(lump);
    // A bad range costs only this leaf its surfaces; the load goes on.
    if (Mod_Z1BSP_RangeFits(first, count, brush.num_leafsurfaces)) {
        leaf->firstleafsurface = brush.data_leafsurfaces + first;
        leaf->numleafsurfaces = count;
    } else {
        Con_Printf("Mod_Z1BSP_LoadLeafs: invalid leafsurface range %i:%i outside range %i:%i\n", first,
                   int(std::min<long long>(static_cast<long long>(first) + count, INT_MAX)), 0, brush.num_leafsurfaces);
    }
    for (std::uint8_t &level : leaf->ambient_sound_level)
        level = std::uint8_t(SZ_ReadByte(lump));
}

// The PVS rows, sized from the first sub-model's visible leaf count.
void Mod_Z1BSP_AllocPVS(int numleafs)
{
    model_brush_t &brush = loadmodel->brush;
    // The sub-models must be loaded by now, and there must be at least one, which CountSubmodels
    // makes sure of.
    const int clusters = Z1().submodels[0].visleafs;
    if (clusters < 0 || clusters > numleafs)
        Host_Error("Mod_Z1BSP_LoadLeafs: %s: the first submodel has %i visible leafs, the map %i leafs",
                   loadmodel->name, clusters, numleafs);
    brush.num_pvsclusters = clusters;
    // One bit for each cluster, rounded up to whole bytes: 100 clusters take 13 bytes a row and
    // 1300 bytes in all.
    brush.num_pvsclusterbytes = (clusters + 7) / 8;
    const std::size_t size = std::size_t(clusters) * std::size_t(brush.num_pvsclusterbytes);
    brush.data_pvsclusters = Mod_Z1BSP_Alloc<unsigned char>(size);
    // All ones means everything is visible, the value for leafs that bring no row of their own.
    if (size)
        std::memset(brush.data_pvsclusters, 255, size);
}

// A node child as the file states it: a node index, or a leaf.
bsp_nodehead_t *Mod_Z1BSP_NodeChild(int child)
{
    // Turns the file's number into a pointer. The leafs must be loaded and the node array
    // allocated, but the node meant need not be read yet, since only its address is taken.
    model_brush_t &brush = loadmodel->brush;
    int node = -1, leaf = 0;
    if (brush.isbsp2) {
        if (child >= 0)
            node = child;
        else
            leaf = -1 - child;
    } else if (child < brush.num_nodes) {
        // In the classic formats the node count divides the u16 range, not the sign bit, so a map
        // with 40000 nodes can still name node 39999.
        node = child;
    } else {
        // Leafs count down from the top: 65535 is leaf 0 and 65531 is leaf 4. In the BSP2 variants
        // the same leafs are -1 and -5.
        leaf = 65535 - child;
    }
    // Only the BSP2 variants can get here with a bad node, as the classic branch has already
    // compared the number with the count.
    if (node >= brush.num_nodes) {
        Con_Printf("Mod_Z1BSP_LoadNodes: invalid node index %i (file has only %i nodes)\n", node, brush.num_nodes);
        // Leaf 0 stands in for a bad child, so that the tree stays walkable; LoadLeafs refuses a
        // map without it.
        return brush.data_leafs;
    }
    if (node >= 0)
        return brush.data_nodes + node;
    if (leaf >= brush.num_leafs) {
        Con_Printf("Mod_Z1BSP_LoadNodes: invalid leaf index %i (file has only %i leafs)\n", leaf, brush.num_leafs);
        return brush.data_leafs;
    }
    return brush.data_leafs + leaf;
}

void Mod_Z1BSP_ReadNode(msgbuffer_t *lump, bsp_node_t *node)
{
    model_brush_t &brush = loadmodel->brush;
    const int planenum = SZ_ReadLong(lump);
    // A bad plane stops the load because a node cannot do without one; bad surfaces or children
    // below are only reported.
    if (planenum < 0 || planenum >= brush.num_planes)
        Host_Error("Mod_Z1BSP_LoadNodes: invalid planeindex %i (%i planes)", planenum, brush.num_planes);
    node->plane = brush.data_planes + planenum;
    // Kept as numbers until the whole record is read, then turned into pointers.
    int children[2];
    for (int &child : children)
        child = Mod_Z1BSP_ReadIndex(lump);
    Mod_Z1BSP_ReadBox(lump, node->mins, node->maxs);
    const int first = Mod_Z1BSP_ReadIndex(lump);
    const int count = Mod_Z1BSP_ReadIndex(lump);
    // The surface count must be known, so the faces come before the nodes.
    if (Mod_Z1BSP_RangeFits(first, count, loadmodel->num_surfaces)) {
        node->firstsurface = first;
        node->numsurfaces = count;
    } else {
        Con_Printf("Mod_Z1BSP_LoadNodes: invalid surface index range %i+%i (file has only %i surfaces)\n", first,
                   count, loadmodel->num_surfaces);
    }
    for (int side = 0; side < 2; ++side)
        node->children[side] = Mod_Z1BSP_NodeChild(children[side]);
}

void Mod_Z1BSP_ReadClipnode(msgbuffer_t *lump, bsp_clipnode_t *clipnode)
{
    const model_brushz1_t &z1 = Z1();
    clipnode->planenum = SZ_ReadLong(lump);
    // The message names no number, but the test is the same as for nodes: an index into the shared
    // plane table.
    if (clipnode->planenum < 0 || clipnode->planenum >= loadmodel->brush.num_planes)
        Host_Error("%s: Corrupt clipping hull(out of range planenum)", loadmodel->name);
    for (int &child : clipnode->children) {
        if (loadmodel->brush.isbsp2) {
            child = SZ_ReadLong(lump);
            // Only the upper end is tested, because a negative child is a contents value and not
            // an index.
            if (child >= z1.numclipnodes)
                Host_Error("%s: Corrupt clipping hull (invalid child index)", loadmodel->name);
        } else {
            child = Mod_Z1BSP_ReadU16(lump);
            // A u16 that is no clip node is a contents value: with 100 clip nodes, 99 stays an
            // index while 65535 becomes -1 and 65534 becomes -2. Comparing with the count instead
            // of the sign bit leaves room for more than 32767 clip nodes.
            if (child >= z1.numclipnodes)
                child -= 65536;
        }
    }
}

// A head node must lie in its table: hull 0's is a node, other hulls' a clip
// node or (negative) a contents value. Hull 3 of the formats that trace no
// box with it is never walked.
void Mod_Z1BSP_CheckSubmodelHeads()
{
    const model_brushz1_t &z1 = Z1();
    // Hulls 0 to 3 in version 30 maps, hulls 0 to 2 in the others.
    const int walked = loadmodel->brush.ishlbsp ? 4 : 3;
    for (int i = 0; i < loadmodel->brush.numsubmodels; ++i)
        for (int h = 0; h < walked; ++h) {
            const int head = z1.submodels[i].headnode[h];
            // Hull 0 must name a real node, so a negative value is refused there, while other
            // hulls may start directly at a contents value.
            const bool fits = h == 0 ? head >= 0 && head < loadmodel->brush.num_nodes : head < z1.numclipnodes;
            if (!fits)
                Host_Error("Mod_Z1BSP_LoadSubmodels: invalid headnode %i for hull %i of submodel %i (%i %s)", head, h,
                           i, h ? z1.numclipnodes : loadmodel->brush.num_nodes, h ? "clipnodes" : "nodes");
        }
}

// Water may be drawn see-through when some water or slime leaf sees an empty one.
void Mod_Z1BSP_SetSupportWaterAlpha()
{
    model_brush_t &brush = loadmodel->brush;
    // Without clusters there is no visibility to consult, and see-through water is allowed
    // outright.
    brush.supportwateralpha = !brush.num_pvsclusters;
    if (brush.supportwateralpha)
        return;
    // One bit per cluster that holds an empty leaf. Bits are only ever added, so the memory has to
    // start as zero.
    const auto empty = Mod_Z1BSP_TempAlloc<unsigned char>(std::size_t(brush.num_pvsclusterbytes));
    for (int i = 0; i < brush.num_leafs; ++i) {
        const bsp_leaf_t &leaf = brush.data_leafs[i];
        // Cluster 10 is bit 2 of byte 1: 10 >> 3 is 1 and 10 & 7 is 2.
        if (leaf.contents == CONTENTS_EMPTY && leaf.clusterindex >= 0)
            empty[leaf.clusterindex >> 3] |= std::uint8_t(1 << (leaf.clusterindex & 7));
    }
    for (int i = 0; i < brush.num_leafs && !brush.supportwateralpha; ++i) {
        const bsp_leaf_t &leaf = brush.data_leafs[i];
        // A leaf without a cluster has no row to look at.
        if ((leaf.contents != CONTENTS_WATER && leaf.contents != CONTENTS_SLIME) || leaf.clusterindex < 0)
            continue;
        const unsigned char *row = brush.data_pvsclusters + std::size_t(leaf.clusterindex) * std::size_t(brush.num_pvsclusterbytes);
        // A common bit means that this liquid leaf sees an empty one. Spare bits past the last
        // cluster may be set in the row but are clear in empty, so they cannot match.
        for (int b = 0; b < brush.num_pvsclusterbytes; ++b)
            if (row[b] & empty[b])
                brush.supportwateralpha = 1;
    }
}

} // namespace

// Memory comes from the model's own pool. Zero bytes give null, so the table of an empty lump is
// null and its count must be looked at before use.
void *Mod_Z1BSP_AllocBytes(std::size_t bytes)
{
    return bytes ? Mem_Alloc(loadmodel->mempool, nullptr, bytes) : nullptr;
}

// --- the steps ---------------------------------------------------------------------------

void Mod_Z1BSP_LoadEntities(msgbuffer_t *lump)
{
    loadmodel->brush.entities = nullptr;
    if (!lump->cursize)
        return;
    // The extra byte ends the text. Nothing here writes it, so it relies on the allocation being
    // zeroed.
    char *text = Mod_Z1BSP_Alloc<char>(std::size_t(lump->cursize) + 1);
    SZ_ReadBytes(lump, lump->cursize, reinterpret_cast<unsigned char *>(text));
    loadmodel->brush.entities = text;
    // The wads are loaded here, ahead of the texture step that follows later in Mod_Z1BSP_Load.
    if (loadmodel->brush.ishlbsp)
        Mod_Z1BSP_LoadWads(text);
}

void Mod_Z1BSP_LoadVertexes(msgbuffer_t *lump)
{
    model_brushz1_t &z1 = Z1();
    // Three floats to a vertex, 12 bytes.
    z1.numvertexes = Mod_Z1BSP_CountRecords(lump, 12, "Mod_Z1BSP_LoadVertexes");
    z1.vertexes = Mod_Z1BSP_Alloc<float>(std::size_t(z1.numvertexes) * 3);
    for (int i = 0; i < z1.numvertexes * 3; ++i)
        z1.vertexes[i] = SZ_ReadFloat(lump);
}

void Mod_Z1BSP_LoadEdges(msgbuffer_t *lump)
{
    model_brushz1_t &z1 = Z1();
    // Two vertex indices to an edge, each of 2 or 4 bytes. The vertexes must be loaded first, to
    // check them against.
    z1.numedges = Mod_Z1BSP_CountRecords(lump, loadmodel->brush.isbsp2 ? 8 : 4, "Mod_Z1BSP_LoadEdges");
    z1.edges = Mod_Z1BSP_Alloc<bsp_edge_t>(std::size_t(z1.numedges));
    for (int i = 0; i < z1.numedges; ++i) {
        bsp_edge_t &edge = z1.edges[i];
        for (int &v : edge.v)
            v = Mod_Z1BSP_ReadIndex(lump);
        if (edge.v[0] >= 0 && edge.v[0] < z1.numvertexes && edge.v[1] >= 0 && edge.v[1] < z1.numvertexes)
            continue;
        Con_Printf("Mod_Z1BSP_LoadEdges: %s has invalid vertex indices in edge %i (vertices %i %i >= numvertices %i)\n",
                   loadmodel->name, i, edge.v[0], edge.v[1], z1.numvertexes);
        // The repair below points the edge at vertex 0, which only works when there is one.
        if (!z1.numvertexes)
            Host_Error("Mod_Z1BSP_LoadEdges: %s has edges but no vertexes, cannot fix\n", loadmodel->name);
        // Both ends become vertex 0, so face building, which does not check vertex numbers, stays
        // inside the table.
        edge = {};
    }
}

void Mod_Z1BSP_LoadSurfedges(msgbuffer_t *lump)
{
    model_brushz1_t &z1 = Z1();
    z1.numsurfedges = Mod_Z1BSP_CountRecords(lump, 4, "Mod_Z1BSP_LoadSurfedges");
    z1.surfedges = Mod_Z1BSP_Alloc<int>(std::size_t(z1.numsurfedges));
    for (int i = 0; i < z1.numsurfedges; ++i) {
        // The sign is the direction in which the face runs along the edge. With 100 edges, -99 to
        // 99 is accepted.
        const int e = SZ_ReadLong(lump);
        // In 64 bits, so that -2^31 is refused rather than negated.
        if (std::llabs(static_cast<long long>(e)) >= z1.numedges)
            Host_Error("Mod_Z1BSP_LoadSurfedges: %s has invalid surface edge %i (%i edges)", loadmodel->name, e,
                       z1.numedges);
        z1.surfedges[i] = e;
    }
}

void Mod_Z1BSP_LoadPlanes(msgbuffer_t *lump)
{
    model_brush_t &brush = loadmodel->brush;
    // A normal of three floats, a distance and a type word, 20 bytes.
    brush.num_planes = Mod_Z1BSP_CountRecords(lump, 20, "Mod_Z1BSP_LoadPlanes");
    brush.data_planes = Mod_Z1BSP_Alloc<bsp_plane_t>(std::size_t(brush.num_planes));
    for (int i = 0; i < brush.num_planes; ++i) {
        bsp_plane_t &plane = brush.data_planes[i];
        for (float &n : plane.normal)
            n = SZ_ReadFloat(lump);
        plane.dist = SZ_ReadFloat(lump);
        SZ_ReadLong(lump);                 // the file's type, recomputed
        // Works from the normal just read, so it has to come after it.
        Plane_SetTypeAndSignbits(&plane);
    }
}

void Mod_Z1BSP_LoadTexinfo(msgbuffer_t *lump)
{
    model_brushz1_t &z1 = Z1();
    const int numtextures = loadmodel->num_textures;
    z1.numtexinfo = Mod_Z1BSP_CountRecords(lump, 40, "Mod_Z1BSP_LoadTexinfo");
    z1.texinfo = Mod_Z1BSP_Alloc<mtexinfo_t>(std::size_t(z1.numtexinfo));
    for (int i = 0; i < z1.numtexinfo; ++i) {
        mtexinfo_t &texinfo = z1.texinfo[i];
        for (float *vec : texinfo.vecs)
            for (int k = 0; k < 4; ++k)
                vec[k] = SZ_ReadFloat(lump);
        const int miptex = SZ_ReadLong(lump);
        texinfo.flags = SZ_ReadLong(lump);
        texinfo.texture = texinfo.flags & 1 ? numtextures - 1 : numtextures - 2;
        if (miptex >= 0 && miptex < numtextures)
            texinfo.texture = miptex;
        else
            Con_Printf("error in model \"%s\": invalid miptex index %i(of %i)\n", loadmodel->name, miptex, numtextures);
    }
}

void Mod_Z1BSP_LoadFaces(msgbuffer_t *lump)
{
    model_t *mod = loadmodel;
    const int count = Mod_Z1BSP_CountRecords(lump, mod->brush.isbsp2 ? 28 : 20, "Mod_Z1BSP_LoadFaces");
    // Set early, because the leaf, node and sub-model steps check their surface numbers against
    // it.
    mod->num_surfaces = count;
    mod->data_surfaces = Mod_Z1BSP_Alloc<model_surface_t>(std::size_t(count));
    mod->data_surfaces_lightmapinfo = Mod_Z1BSP_Alloc<mod_lightmapinfo_t>(std::size_t(count));
    mod->brush.lightmapupdateflags = Mod_Z1BSP_Alloc<std::uint8_t>(std::size_t(count));
    // A pass over all the faces just to size the mesh; the loop below then reads the records a
    // second time.
    Mod_Z1BSP_AllocFaceMesh(lump, count);
    z1bsp_lightmapstats_t stats = Mod_Z1BSP_BeginLightmaps();
    // Where the next face goes in the mesh. CheckFace stops the load at any face the sizing pass
    // left out, so the two cannot run past what was allocated.
    int firstvertex = 0, firsttriangle = 0;
    for (int i = 0; i < count; ++i) {
        const z1bsp_face_t face = Mod_Z1BSP_ReadFace(lump);
        Mod_Z1BSP_CheckFace(face);
        model_surface_t *surface = &mod->data_surfaces[i];
        mod_lightmapinfo_t *info = &mod->data_surfaces_lightmapinfo[i];
        info->texinfo = &Z1().texinfo[face.texinfo];
        std::copy_n(face.styles, BSP_MAXLIGHTMAPS, info->styles);
        surface->lightmapinfo = info;
        surface->texture = mod->data_textures + info->texinfo->texture;
        Mod_Z1BSP_BuildFaceGeometry(surface, face, firstvertex, firsttriangle);
        firstvertex += surface->num_vertices;
        firsttriangle += surface->num_triangles;
        // Adds to stats face by face; PlaceLightmaps uses the result once all the faces have been
        // seen.
        Mod_Z1BSP_FaceLightmap(i, face.lightofs, &stats);
    }
    Mod_Z1BSP_PlaceLightmaps(stats);
    model_mesh_t &mesh = mod->surfmesh;
    // When the mesh has 16-bit indices as well, they are copied from the finished 32-bit ones.
    if (mesh.data_element3s)
        for (int i = 0; i < mesh.num_triangles * 3; ++i)
            mesh.data_element3s[i] = std::uint16_t(mesh.data_element3i[i]);
}

void Mod_Z1BSP_LoadLeaffaces(msgbuffer_t *lump)
{
    model_brush_t &brush = loadmodel->brush;
    brush.num_leafsurfaces = Mod_Z1BSP_CountRecords(lump, brush.isbsp2 ? 4 : 2, "Mod_Z1BSP_LoadLeaffaces");
    brush.data_leafsurfaces = Mod_Z1BSP_Alloc<int>(std::size_t(brush.num_leafsurfaces));
    for (int i = 0; i < brush.num_leafsurfaces; ++i) {
        const int surface = Mod_Z1BSP_ReadIndex(lump);
        // Checked once here, so later users of a leaf's range can index the surfaces directly.
        if (surface < 0 || surface >= loadmodel->num_surfaces)
            Host_Error("Mod_Z1BSP_LoadLeaffaces: bad surface number");
        brush.data_leafsurfaces[i] = surface;
    }
}

namespace {

// Keeps the rows compressed as they are in the file; ReadLeaf unpacks the one a leaf points at, so
// this must run before the leafs.
void Mod_Z1BSP_LoadVisibility(msgbuffer_t *lump)
{
    model_brushz1_t &z1 = Z1();
    z1.num_compressedpvs = lump->cursize;
    z1.data_compressedpvs = Mod_Z1BSP_Alloc<unsigned char>(std::size_t(lump->cursize));
    SZ_ReadBytes(lump, lump->cursize, z1.data_compressedpvs);
}

// No sub-model past the model precache's last index could be used; each
// costs a record whatever it holds.
int Mod_Z1BSP_CountSubmodels(msgbuffer_t *lump)
{
    // Nine floats, four head nodes and three more int32 values: 36 + 16 + 12 = 64 bytes.
    const int count = Mod_Z1BSP_CountRecords(lump, 16 + 48, "Mod_Z1BSP_LoadSubmodels");
    // The first record is the map itself, and its leaf count sizes the visibility rows.
    if (!count)
        Host_Error("Mod_Z1BSP_LoadSubmodels: %s has no submodels", loadmodel->name);
    if (count <= MAX_MODELS)
        return count;
    Con_Printf("Mod_Z1BSP_LoadSubmodels: %s has %i submodels, only the first %i are loaded\n", loadmodel->name, count,
               MAX_MODELS);
    return MAX_MODELS;
}

// Every face a sub-model claims is sorted, lit and put in its hierarchy: the
// claims together may hold no more faces than the map.
void Mod_Z1BSP_CheckSubmodelFaces()
{
    const model_brush_t &brush = loadmodel->brush;
    // Each range fits by itself, but not always together: in a map of 100 faces, claims of 90 and
    // 20 are each accepted and their sum of 110 is refused.
    long long claimed = 0;
    for (int i = 0; i < brush.numsubmodels; ++i)
        claimed += brush.z1.submodels[i].numfaces;
    if (claimed > loadmodel->num_surfaces)
        Host_Error("Mod_Z1BSP_LoadSubmodels: %s: the submodels claim %lli faces, the map holds %i", loadmodel->name,
                   claimed, loadmodel->num_surfaces);
}

void Mod_Z1BSP_LoadSubmodels(msgbuffer_t *lump)
{
    model_brush_t &brush = loadmodel->brush;
    model_brushz1_t &z1 = brush.z1;
    brush.numsubmodels = Mod_Z1BSP_CountSubmodels(lump);
    z1.submodels = Mod_Z1BSP_Alloc<bsp_submodel_t>(std::size_t(brush.numsubmodels));
    for (int i = 0; i < brush.numsubmodels; ++i) {
        bsp_submodel_t &submodel = z1.submodels[i];
        // The box grows by one unit on every side: 0 to 64 becomes -1 to 65.
        for (float &v : submodel.mins)
            v = SZ_ReadFloat(lump) - 1;
        for (float &v : submodel.maxs)
            v = SZ_ReadFloat(lump) + 1;
        for (float &v : submodel.origin)
            v = SZ_ReadFloat(lump);
        for (int h = 0; h < BSP_FILEHULLS; ++h)
            submodel.headnode[h] = SZ_ReadLong(lump);
        submodel.visleafs = SZ_ReadLong(lump);
        submodel.firstface = SZ_ReadLong(lump);
        submodel.numfaces = SZ_ReadLong(lump);
        // A bad range is fatal here, unlike in leafs and nodes, where it is only reported.
        if (!Mod_Z1BSP_RangeFits(submodel.firstface, submodel.numfaces, loadmodel->num_surfaces))
            Host_Error("Mod_Z1BSP_LoadSubmodels: invalid face range %i : %i (%i faces)", submodel.firstface,
                       int(std::min<long long>(static_cast<long long>(submodel.firstface) + submodel.numfaces, INT_MAX)),
                       loadmodel->num_surfaces);
    }
    // Marks the lump as fully read, or CheckReadCounts would refuse a map with too many
    // sub-models.
    lump->readcount = lump->cursize;       // records past the kept ones are left unread
    Mod_Z1BSP_CheckSubmodelFaces();
}

void Mod_Z1BSP_LoadLeafs(msgbuffer_t *lump)
{
    model_brush_t &brush = loadmodel->brush;
    brush.num_leafs = Mod_Z1BSP_CountRecords(lump, Mod_Z1BSP_VariantSize(28, 32, 44), "Mod_Z1BSP_LoadLeafs");
    // Bad node children become leaf 0, so it must exist.
    if (!brush.num_leafs)
        Host_Error("Mod_Z1BSP_LoadLeafs: %s has no leafs", loadmodel->name);
    brush.data_leafs = Mod_Z1BSP_Alloc<bsp_leaf_t>(std::size_t(brush.num_leafs));
    // Before the loop, because ReadLeaf takes cluster numbers from it and writes into its rows.
    Mod_Z1BSP_AllocPVS(brush.num_leafs);
    for (int i = 0; i < brush.num_leafs; ++i)
        Mod_Z1BSP_ReadLeaf(lump, i, &brush.data_leafs[i]);
}

void Mod_Z1BSP_LoadNodes(msgbuffer_t *lump)
{
    model_brush_t &brush = loadmodel->brush;
    brush.num_nodes = Mod_Z1BSP_CountRecords(lump, Mod_Z1BSP_VariantSize(24, 32, 44), "Mod_Z1BSP_LoadNodes");
    // Node 0 is the root that the parent pass below starts from.
    if (!brush.num_nodes)
        Host_Error("Mod_Z1BSP_LoadNodes: missing BSP tree in %s", loadmodel->name);
    brush.data_nodes = Mod_Z1BSP_Alloc<bsp_node_t>(std::size_t(brush.num_nodes));
    for (int i = 0; i < brush.num_nodes; ++i)
        Mod_Z1BSP_ReadNode(lump, &brush.data_nodes[i]);
    // Only after all the nodes are read, since it follows child pointers that an unread node does
    // not have yet.
    Mod_Z1BSP_LoadNodes_RecursiveSetParent(brush.data_nodes, nullptr);
}

void Mod_Z1BSP_LoadClipnodes(msgbuffer_t *lump)
{
    model_brushz1_t &z1 = Z1();
    z1.numclipnodes = Mod_Z1BSP_CountRecords(lump, loadmodel->brush.isbsp2 ? 12 : 8, "Mod_Z1BSP_LoadClipnodes");
    z1.clipnodes = Mod_Z1BSP_Alloc<bsp_clipnode_t>(std::size_t(z1.numclipnodes));
    // Hulls 1 and up share a single table of clip nodes and one of planes; they differ in box size
    // and starting node. Hull 0 is left out, as its head nodes index the node table instead.
    for (int h = 1; h < BSP_MAXHULLS; ++h) {
        hull_t &hull = z1.hulls[h];
        hull.clipnodes = z1.clipnodes;
        hull.planes = loadmodel->brush.data_planes;
        hull.firstclipnode = 0;
        // With no clip nodes this is -1, an empty range.
        hull.lastclipnode = z1.numclipnodes - 1;
    }
    for (int i = 0; i < z1.numclipnodes; ++i)
        Mod_Z1BSP_ReadClipnode(lump, &z1.clipnodes[i]);
    // Runs on the finished table, because a child may lie further on than the clip node that names
    // it.
    Mod_Z1BSP_CheckClipHulls();
}

} // namespace

// Runs the steps in order of need, not of lump number. Vertexes come before edges, edges before
// surfedges, and textures, texinfo and planes before faces; faces come before everything that
// names a surface. Visibility and sub-models come before leafs, which take rows and cluster count
// from them, and leafs before nodes, which point at them. A step moved ahead of one it depends on
// would check its indices against counts not yet set.
void Mod_Z1BSP_Load(model_t *mod, void *buffer, void *bufferend)
{
    assert(mod == loadmodel);
    auto *const file = static_cast<unsigned char *>(buffer);
    const std::int64_t filesize = static_cast<unsigned char *>(bufferend) - file;
    mod->type = mod_brushz1;
    model_brush_t &brush = mod->brush;
    // SetFormat only switches flags on, so all of them must be cleared first.
    brush.ishlbsp = brush.isbsp2 = brush.isbsp2rmze = brush.isz2bsp = brush.isz3bsp = 0;
    brush.skymasking = 1;
    msgbuffer_t header;
    // A file shorter than the header gives a shorter reader instead of one that runs past the
    // buffer.
    SZ_InitReadBuffer(&header, file, int(std::min<std::int64_t>(filesize, Z1BSP_HEADERSIZE)));
    Mod_Z1BSP_SetFormat(&header);
    Mod_Z1BSP_SetHullSizes();
    msgbuffer_t lumps[Z1BSP_LUMPS];
    Mod_Z1BSP_ReadLumps(&header, file, filesize, lumps);
    Mod_Z1BSP_SetSlots();
    Mod_Z1BSP_Checksums(lumps);
    Mod_Z1BSP_LoadEntities(&lumps[Z1LUMP_ENTITIES]);
    Mod_Z1BSP_LoadVertexes(&lumps[Z1LUMP_VERTEXES]);
    Mod_Z1BSP_LoadEdges(&lumps[Z1LUMP_EDGES]);
    Mod_Z1BSP_LoadSurfedges(&lumps[Z1LUMP_SURFEDGES]);
    Mod_Z1BSP_LoadTextures(&lumps[Z1LUMP_TEXTURES]);
    Mod_Z1BSP_LoadLighting(&lumps[Z1LUMP_LIGHTING]);
    Mod_Z1BSP_LoadPlanes(&lumps[Z1LUMP_PLANES]);
    Mod_Z1BSP_LoadTexinfo(&lumps[Z1LUMP_TEXINFO]);
    Mod_Z1BSP_LoadFaces(&lumps[Z1LUMP_FACES]);
    Mod_Z1BSP_LoadLeaffaces(&lumps[Z1LUMP_LEAFFACES]);
    Mod_Z1BSP_LoadVisibility(&lumps[Z1LUMP_VISIBILITY]);
    Mod_Z1BSP_LoadSubmodels(&lumps[Z1LUMP_MODELS]);
    Mod_Z1BSP_LoadLeafs(&lumps[Z1LUMP_LEAFS]);
    Mod_Z1BSP_LoadNodes(&lumps[Z1LUMP_NODES]);
    Mod_Z1BSP_LoadClipnodes(&lumps[Z1LUMP_CLIPNODES]);
    // Needs the node and clip node counts, which is why it waits until here and is not part of
    // LoadSubmodels.
    Mod_Z1BSP_CheckSubmodelHeads();
    Mod_Z1BSP_CheckReadCounts(lumps);
    // Reads the finished leafs and their unpacked rows.
    Mod_Z1BSP_SetSupportWaterAlpha();
    Mod_Z1BSP_FinishLoad();
}

// Turns one contents value into a set of flags. Empty and unknown values both give 0.
int Mod_Z1BSP_SuperContentsFromNativeContents(int nativecontents)
{
    switch (nativecontents) {
    case CONTENTS_SKY:
        return SUPERCONTENTS_SKY | SUPERCONTENTS_NODROP | SUPERCONTENTS_OPAQUE;
    case CONTENTS_LAVA:
        return SUPERCONTENTS_LAVA | SUPERCONTENTS_NODROP;
    case CONTENTS_SLIME:
        return SUPERCONTENTS_SLIME;
    case CONTENTS_WATER:
        return SUPERCONTENTS_WATER;
    case CONTENTS_SOLID:
        return SUPERCONTENTS_SOLID | SUPERCONTENTS_OPAQUE;
    default:
        return 0;
    }
}

// Turns a set of flags into the one value that matters most, in the order tested: lava and water
// together give lava. Bodies count as solid, and flags such as NODROP and OPAQUE are not looked
// at, so each value the other function knows comes back unchanged.
int Mod_Z1BSP_NativeContentsFromSuperContents(int supercontents)
{
    if (supercontents & (SUPERCONTENTS_SOLID | SUPERCONTENTS_BODY))
        return CONTENTS_SOLID;
    if (supercontents & SUPERCONTENTS_SKY)
        return CONTENTS_SKY;
    if (supercontents & SUPERCONTENTS_LAVA)
        return CONTENTS_LAVA;
    if (supercontents & SUPERCONTENTS_SLIME)
        return CONTENTS_SLIME;
    if (supercontents & SUPERCONTENTS_WATER)
        return CONTENTS_WATER;
    return CONTENTS_EMPTY;
}
