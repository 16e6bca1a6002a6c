// model_obj.cpp - Wavefront OBJ text models as static, map-like models: one
// surface per used material of each submodel, welded vertices, a one-leaf
// tree and "*N" submodels; and the refusal of ".map" sources.
#include <algorithm>
#include <climits>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <array>
#include <string>
#include <string_view>

#include "client/cl_main.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "models/model_alias.h"
#include "models/model_collision.h"
#include "models/model_mesh.h"
#include "models/model_procmesh.h"
#include "models/model_skin.h"
#include "models/model_z1bsp.h"
#include "render/gl_rmain.h"
#include "render/gl_rsurf.h"
#include "render/r_lightinfo.h"
#include "render/r_main_cvars.h"

namespace {

// Turns OBJ text into the model that loadmodel points to, in two stages. The text is first parsed
// line by line into growing lists, with each face cut into triangles of self-contained corners.
// The triangles are then sorted by submodel and material, welded into indexed vertices and copied
// into arrays of the model's pool. Materials, a single leaf, normals and tangents follow, and
// finally a record with its own bounds and collision tree for each submodel. Most helpers work on
// loadmodel rather than a parameter and use the surface counts left by earlier ones, so the order
// of calls in Mod_OBJ_Load matters.
constexpr int OBJ_MAXLINE = 1024;          // bytes of the line buffer, its terminator included
constexpr int OBJ_MAXSUBMODEL = 8191;      // the highest model index
constexpr int OBJ_MAXNAME = 128;

// Serves both as an unwelded face corner and as a welded vertex. It carries its attribute values
// rather than list indices, so sorting and welding need no access to the parsed lists. The chain
// link has meaning only inside the weld table.
struct obj_vertex_t {
    int next = -1;                         // weld chain
    int submodel = 0;
    int material = 0;
    float position[3] = {};
    float texcoord[2] = {};
    float normal[3] = {};
};

// A list in a pool that doubles when full, from at least minimum entries.
template <typename T>
struct obj_list_t {
    mempool_t *pool = nullptr;
    int minimum = 0;
    T *data = nullptr;
    int count = 0;
    int capacity = 0;

    obj_list_t(mempool_t *p, int min) : pool(p), minimum(min) {}
    ~obj_list_t()
    {
        if (data)
            Mem_Free(data);
    }
    // Not copyable, because the destructor frees the block and two copies would free it twice.
    obj_list_t(const obj_list_t &) = delete;
    obj_list_t &operator=(const obj_list_t &) = delete;
    // The returned reference holds only until the next Append, which may move the block.
    T &Append()
    {
        if (count == capacity) {
            // With a minimum of 1024 the capacity goes 0, 1024, 2048, 4096. The minimum also gets
            // the doubling off zero.
            capacity = std::max(minimum, 2 * capacity);
            data = static_cast<T *>(Mem_Alloc(pool, data, sizeof(T) * std::size_t(capacity)));
        }
        // The slot is reset here, so callers may fill an entry partly and leave the rest at its
        // defaults.
        data[count] = T{};
        return data[count++];
    }
};

struct obj_name_t {
    char name[OBJ_MAXNAME] = {};
};

// State that lasts across lines. A submodel of -1 makes faces be dropped, and a material of -1
// means that no material has been chosen yet. The bounds cover the corners of all kept submodels
// together and mean nothing until anycorner is set.
struct obj_parse_t {
    obj_list_t<std::array<float, 3>> positions{temp_pool, 1024};
    obj_list_t<std::array<float, 2>> texcoords{temp_pool, 1024};
    obj_list_t<std::array<float, 3>> normals{temp_pool, 1024};
    obj_list_t<obj_name_t> materials{loadmodel->mempool, 256};
    obj_list_t<obj_vertex_t> corners{temp_pool, 3 * 32768};
    int submodel = 0;
    int material = -1;
    int numsubmodels = 1;
    obj_vertex_t corner;                   // the last corner read: a bad index keeps its attribute
    float mins[3] = {}, maxs[3] = {};
    bool anycorner = false;
    bool orientation = true;
};

// Takes an unsigned char so that bytes from 0x80 up compare as large values and not as negative
// ones. Control characters, DEL and all non-ASCII bytes end a word, so a material name is cut at
// its first such byte.
bool Mod_OBJ_EndsWord(unsigned char c)
{
    return c <= ' ' || c >= 0x7f;
}

// Splits a line into words; returns the count.
int Mod_OBJ_SplitWords(std::string_view line, std::string_view *words, int maxwords)
{
    // The words are views into the line, not copies, and live only as long as the text buffer.
    // Blanks in a row count as one separator, but other ending bytes are skipped one at a time, so
    // two control characters in a row produce an empty word.
    std::size_t pos = 0;
    const auto skipblanks = [&] {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t'))
            pos++;
    };
    int count = 0;
    skipblanks();
    while (pos < line.size() && count < maxwords) {
        const std::size_t start = pos;
        while (pos < line.size() && !Mod_OBJ_EndsWord(static_cast<unsigned char>(line[pos])))
            pos++;
        words[count++] = line.substr(start, pos - start);
        if (pos < line.size())
            pos++;
        skipblanks();
    }
    return count;
}

float Mod_OBJ_Number(std::string_view word)
{
    // atof needs a terminated string and a view has no terminator, hence the copy. Text that is
    // not a number gives 0.
    char text[OBJ_MAXLINE];
    const std::size_t length = std::min(word.size(), sizeof(text) - 1);
    std::memcpy(text, word.data(), length);
    text[length] = 0;
    return float(std::atof(text));
}

// The integer at the start of the word as atoi reads it, however long the
// word; past the int range it stays at the range's end, which no list reaches.
int Mod_OBJ_Index(std::string_view word)
{
    std::size_t i = 0;
    const bool negative = !word.empty() && word[0] == '-';
    if (!word.empty() && (word[0] == '-' || word[0] == '+'))
        i++;
    // The cap is applied at every digit, so value never exceeds 2147483648 and the multiplication
    // by ten cannot overflow. It is one above INT_MAX so that -2147483648 can still be
    // represented; the final clamp brings the positive case down to INT_MAX. An empty word gives
    // 0.
    long long value = 0;
    for (; i < word.size() && word[i] >= '0' && word[i] <= '9'; i++)
        value = std::min(10 * value + (word[i] - '0'), static_cast<long long>(INT_MAX) + 1);
    return int(std::clamp(negative ? -value : value, static_cast<long long>(INT_MIN), static_cast<long long>(INT_MAX)));
}

template <std::size_t N>
void Mod_OBJ_AddVector(obj_parse_t *p, obj_list_t<std::array<float, N>> *list, const std::string_view *words,
                       int numwords, bool swizzle)
{
    std::array<float, N> &v = list->Append();
    // Components missing from the line become 0, and extra ones are ignored.
    for (std::size_t k = 0; k < N; k++)
        v[k] = int(k) + 1 < numwords ? Mod_OBJ_Number(words[k + 1]) : 0.0f;
    // With orientation set, y and z trade places: "v 1 2 3" is stored as (1, 3, 2). That mirrors
    // the mesh, which is why Mod_OBJ_AddFace picks its corner order by the same flag. Positions
    // and normals must be swapped alike.
    if (N == 3 && swizzle && p->orientation)
        std::swap(v[1], v[N - 1]);
}

// The entry an index names, or -1 to keep the previous corner's.
int Mod_OBJ_Resolve(int index, int count)
{
    // A count of 1 means the list holds just the zero entry that Mod_OBJ_Load put there, so the
    // file has given no such attribute yet.
    if (count <= 1)
        return -1;
    // Negative indices count back from the end of the list as read so far. With four file entries
    // the count is 5, so -1 gives 4, the latest, and -4 gives 1. -5 lands on the zero entry, and
    // -6 is still negative and is refused.
    if (index < 0)
        index += count;
    return index >= 0 && index < count ? index : -1;
}

void Mod_OBJ_AddFace(obj_parse_t *p, const std::string_view *words, int numwords)
{
    model_t *mod = loadmodel;
    // Faces that come before any usemtl get a material named after the model. The material is
    // negative only while the list is still empty, so the new entry is index 0.
    if (p->material < 0) {
        Str_SNPrintf(p->materials.Append().name, OBJ_MAXNAME, "%s", mod->name);
        p->material = 0;
    }
    if (numwords < 2 || p->submodel < 0)
        return;
    obj_vertex_t first, previous;
    // A reference into the parse state, so attributes carry over from corner to corner and also
    // from one face to the next.
    obj_vertex_t &current = p->corner;
    current.submodel = p->submodel;
    current.material = p->material;
    for (int i = 1; i < numwords; i++) {
        const std::string_view word = words[i];
        const std::size_t slash1 = word.find('/');
        // "7/2/5" has its slashes at 1 and 3 and splits into 7, 2 and 5. In "7//5" the middle part
        // is empty and reads as 0, the zero entry. In "7/2" the second slash is npos, and the
        // oversized length below is clipped by substr to the end of the word.
        const std::size_t slash2 = slash1 == word.npos ? word.npos : word.find('/', slash1 + 1);
        const int v = Mod_OBJ_Index(word.substr(0, slash1));
        const int t = slash1 == word.npos ? 0 : Mod_OBJ_Index(word.substr(slash1 + 1, slash2 - slash1 - 1));
        const int n = slash2 == word.npos ? 0 : Mod_OBJ_Index(word.substr(slash2 + 1));
        if (const int e = Mod_OBJ_Resolve(v, p->positions.count); e >= 0)
            std::copy_n(p->positions.data[e].data(), 3, current.position);
        if (const int e = Mod_OBJ_Resolve(t, p->texcoords.count); e >= 0)
            std::copy_n(p->texcoords.data[e].data(), 2, current.texcoord);
        if (const int e = Mod_OBJ_Resolve(n, p->normals.count); e >= 0)
            std::copy_n(p->normals.data[e].data(), 3, current.normal);
        // The bounds grow with every corner read, even those of a face with fewer than three
        // corners, which yields no triangle.
        for (int k = 0; k < 3; k++) {
            p->mins[k] = p->anycorner ? std::min(p->mins[k], current.position[k]) : current.position[k];
            p->maxs[k] = p->anycorner ? std::max(p->maxs[k], current.position[k]) : current.position[k];
        }
        p->anycorner = true;
        if (i == 1)
            first = current;
        // The polygon becomes a fan around its first corner: with orientation set, corners 1 2 3 4
        // give 1 2 3 and 1 3 4. Without it the last two of each triangle trade places, which makes
        // up for the y and z swap that was not done. Corners are always appended in threes, and
        // later code relies on that when it divides the count by 3.
        if (i >= 3) {
            p->corners.Append() = first;
            p->corners.Append() = p->orientation ? previous : current;
            p->corners.Append() = p->orientation ? current : previous;
        }
        previous = current;
    }
}

void Mod_OBJ_SelectSubmodel(obj_parse_t *p, std::string_view word)
{
    double number = std::atof(std::string(word).c_str());
    // atof accepts "nan", even as the start of a name such as "nancy". NaN would pass both range
    // checks and has no defined conversion to int, so it becomes submodel 0, as other names that
    // do not start with a number do.
    if (number != number)
        number = 0;
    if (number >= OBJ_MAXSUBMODEL + 1)
        Host_Error("Mod_OBJ_Load: %s has submodel %.0f above %i", loadmodel->name, number, OBJ_MAXSUBMODEL);
    // The fraction is dropped toward zero, so -0.5 is submodel 0 while -1 and below turn faces off
    // until the next o or g line.
    p->submodel = number <= -1 ? -1 : int(number);
    // The highest number seen decides the count, even if no face follows: "o 5" alone makes six
    // submodels, the unused ones empty.
    p->numsubmodels = std::max(p->numsubmodels, p->submodel + 1);
}

void Mod_OBJ_SelectMaterial(obj_parse_t *p, std::string_view word)
{
    char name[OBJ_MAXNAME];
    // Names are cut to 127 bytes before the comparison, so longer names that agree that far share
    // one material.
    const std::size_t length = std::min(word.size(), sizeof(name) - 1);
    std::memcpy(name, word.data(), length);
    name[length] = 0;
    for (int i = 0; i < p->materials.count; i++)
        if (!std::strcmp(p->materials.data[i].name, name)) {
            p->material = i;
            return;
        }
    std::memcpy(p->materials.Append().name, name, length + 1);
    p->material = p->materials.count - 1;
}

void Mod_OBJ_ParseLine(obj_parse_t *p, std::string_view line)
{
    // Every word uses up at least one byte of the line, and Mod_OBJ_Parse passes at most 1023
    // bytes, so this array cannot run out.
    std::string_view words[OBJ_MAXLINE];
    const int numwords = Mod_OBJ_SplitWords(line, words, OBJ_MAXLINE);
    if (!numwords || words[0].empty() || words[0][0] == '#')
        return;
    const std::string_view keyword = words[0];
    const std::string_view argument = numwords > 1 ? words[1] : std::string_view("");
    if (keyword == "v")
        Mod_OBJ_AddVector(p, &p->positions, words, numwords, true);
    else if (keyword == "vt") {
        Mod_OBJ_AddVector(p, &p->texcoords, words, numwords, false);
        // Flips the vertical texture coordinate: 0.25 in the file is stored as 0.75. The entry
        // just appended is the last of the list.
        p->texcoords.data[p->texcoords.count - 1][1] = 1 - p->texcoords.data[p->texcoords.count - 1][1];
    } else if (keyword == "vn")
        Mod_OBJ_AddVector(p, &p->normals, words, numwords, true);
    else if (keyword == "f")
        Mod_OBJ_AddFace(p, words, numwords);
    else if (keyword == "o" || keyword == "g")
        Mod_OBJ_SelectSubmodel(p, argument);
    else if (keyword == "usemtl")
        Mod_OBJ_SelectMaterial(p, argument);
}

// Lines end at a NUL, LF or CR; a NUL is taken with its line, then one CR
// and one LF are skipped. A line longer than the buffer is cut there and its
// rest skipped.
void Mod_OBJ_Parse(obj_parse_t *p, const char *text, const char *end)
{
    while (text < end) {
        const char *start = text;
        while (text < end && *text && *text != '\n' && *text != '\r')
            text++;
        // Blank lines also arrive here and are dropped by the word count. The last line needs no
        // terminator, since end stops the scan as well.
        Mod_OBJ_ParseLine(p, std::string_view(start, std::min<std::size_t>(std::size_t(text - start), OBJ_MAXLINE - 1)));
        if (text < end && !*text)
            text++;
        if (text < end && *text == '\r')
            text++;
        if (text < end && *text == '\n')
            text++;
    }
}

std::uint32_t Mod_OBJ_FloatBits(float f)
{
    // 0 and -0 compare equal but have different bits. Both must hash alike, or equal corners could
    // land in different buckets and never be welded.
    return f == 0 ? 0u : std::bit_cast<std::uint32_t>(f);
}

bool Mod_OBJ_SameCorner(const obj_vertex_t &a, const obj_vertex_t &b)
{
    // The comparison is exact, without tolerance, and leaves out the chain link. Because submodel
    // and material take part, no vertex is ever shared by two surfaces. A corner holding a NaN
    // equals nothing and gets a vertex of its own.
    return a.submodel == b.submodel && a.material == b.material && a.position[0] == b.position[0] &&
           a.position[1] == b.position[1] && a.position[2] == b.position[2] && a.texcoord[0] == b.texcoord[0] &&
           a.texcoord[1] == b.texcoord[1] && a.normal[0] == b.normal[0] && a.normal[1] == b.normal[1] &&
           a.normal[2] == b.normal[2];
}

// A hash table on indices: a bucket holds the newest vertex of its chain or -1, and each vertex
// links to the next older one.
struct obj_weld_t {
    mod_memblock_t<int> buckets;
    mod_memblock_t<obj_vertex_t> vertices;
    int numbuckets = 0;
    int numvertices = 0;
};

// What the surfaces are built into beside the model.
struct obj_surfaces_t {
    mod_memblock_t<obj_vertex_t> vertices;   // welded
    int numvertices = 0;
    mod_memblock_t<int> materials;         // each surface's material
};

int Mod_OBJ_WeldCorner(obj_weld_t *weld, const obj_vertex_t &corner)
{
    // Only the position is hashed, so corners that differ just in texture coordinate or normal
    // share a chain and are told apart by the full comparison.
    const std::uint32_t hash = Mod_OBJ_FloatBits(corner.position[0]) * 3571u +
                               Mod_OBJ_FloatBits(corner.position[1]) * 1777u +
                               Mod_OBJ_FloatBits(corner.position[2]) * 457u;
    int &bucket = weld->buckets[hash % std::uint32_t(weld->numbuckets)];
    for (int i = bucket; i >= 0; i = weld->vertices[std::size_t(i)].next)
        if (Mod_OBJ_SameCorner(weld->vertices[std::size_t(i)], corner))
            return i;
    // There is always room, since the array has one slot for each corner of the file.
    obj_vertex_t &added = weld->vertices[std::size_t(weld->numvertices)];
    added = corner;
    // Must follow the copy above, which overwrites the link with the corner's own.
    added.next = bucket;
    bucket = weld->numvertices;
    return weld->numvertices++;
}

// One stable counting pass: the triangles of in, ordered by key, into out.
template <typename F>
void Mod_OBJ_CountingSort(const int *in, int *out, int count, int numkeys, F key)
{
    // Counts go one slot above their key, so the running sum leaves in each slot the place where
    // that key starts. Keys 1, 0, 1 give starts 0, 1, 3, and triangles 0, 1, 2 come out as 1, 0,
    // 2. The counting relies on the new array being zero.
    const auto starts = Mod_Alias_TempArray<int>(std::size_t(numkeys) + 1);
    for (int i = 0; i < count; i++)
        starts[std::size_t(key(in[i])) + 1]++;
    for (int k = 0; k < numkeys; k++)
        starts[std::size_t(k) + 1] += starts[std::size_t(k)];
    for (int i = 0; i < count; i++)
        out[starts[std::size_t(key(in[i]))]++] = in[i];
}

// The triangles in surface order: by submodel, then material, each group in
// file order. Two passes keep every table to the submodels or the materials
// alone, never their product.
mod_memblock_t<int> Mod_OBJ_SortTriangles(const obj_parse_t &p)
{
    const int numtriangles = p.corners.count / 3;
    auto order = Mod_Alias_TempArray<int>(std::size_t(numtriangles));
    const auto bymaterial = Mod_Alias_TempArray<int>(std::size_t(numtriangles));
    for (int t = 0; t < numtriangles; t++)
        order[std::size_t(t)] = t;
    const obj_vertex_t *corners = p.corners.data;
    // The less important key goes first: the second pass is stable, so it keeps the material order
    // within each submodel. The first corner can speak for its triangle because a face gives all
    // its corners the same submodel and material.
    Mod_OBJ_CountingSort(order.get(), bymaterial.get(), numtriangles, p.materials.count,
                         [&](int t) { return corners[3 * t].material; });
    Mod_OBJ_CountingSort(bymaterial.get(), order.get(), numtriangles, p.numsubmodels,
                         [&](int t) { return corners[3 * t].submodel; });
    return order;
}

bool Mod_OBJ_SameSurface(const obj_vertex_t &a, const obj_vertex_t &b)
{
    return a.submodel == b.submodel && a.material == b.material;
}

// The surfaces of the sorted triangles, one per (submodel, material) pair
// that has any, welding their corners. Fills firstsurface (numsubmodels + 1
// entries).
obj_surfaces_t Mod_OBJ_BuildSurfaces(const obj_parse_t &p, int *firstsurface)
{
    model_t *mod = loadmodel;
    const int numtriangles = p.corners.count / 3;
    const obj_vertex_t *corners = p.corners.data;
    const mod_memblock_t<int> order = Mod_OBJ_SortTriangles(p);
    int numsurfaces = 0;
    // The surfaces are counted beforehand so that their array is allocated once at its final size
    // and pointers into it stay good.
    for (int i = 0; i < numtriangles; i++)
        if (!i || !Mod_OBJ_SameSurface(corners[3 * order[std::size_t(i)]], corners[3 * order[std::size_t(i) - 1]]))
            numsurfaces++;
    obj_weld_t weld;
    // Two buckets per triangle for at most three vertices keeps the chains at 1.5 entries on
    // average or less. The minimum of 1 avoids an empty table.
    weld.numbuckets = std::max(2 * numtriangles, 1);
    weld.buckets = Mod_Alias_TempArray<int>(std::size_t(weld.numbuckets));
    std::fill_n(weld.buckets.get(), weld.numbuckets, -1);
    weld.vertices = Mod_Alias_TempArray<obj_vertex_t>(std::size_t(p.corners.count));
    mod->surfmesh.data_element3i = Mod_Alias_PoolArray<int>(std::size_t(p.corners.count));
    mod->data_surfaces = Mod_Alias_PoolArray<model_surface_t>(std::size_t(std::max(numsurfaces, 1)));
    obj_surfaces_t out;
    out.materials = Mod_Alias_TempArray<int>(std::size_t(numsurfaces));
    int numelements = 0, submodel = 0;
    model_surface_t *surface = nullptr;
    for (int i = 0; i < numtriangles; i++) {
        const obj_vertex_t *triangle = corners + 3 * order[std::size_t(i)];
        // The test for a null surface comes first, so the previous triangle is not looked up for i
        // = 0.
        if (!surface || !Mod_OBJ_SameSurface(triangle[0], corners[3 * order[std::size_t(i) - 1]])) {
            // Fills the start of this submodel and of any skipped ones before the surface is
            // counted. Surfaces of submodels 0, 0 and 3 out of five give starts 0, 2, 2, 2, 3, 3,
            // so submodel 1 has 2 - 2 = 0 surfaces and submodel 3 has one.
            while (submodel <= triangle[0].submodel)
                firstsurface[submodel++] = mod->num_surfaces;
            out.materials[std::size_t(mod->num_surfaces)] = triangle[0].material;
            surface = &mod->data_surfaces[mod->num_surfaces++];
            std::copy_n(triangle[0].position, 3, surface->mins);
            std::copy_n(triangle[0].position, 3, surface->maxs);
            surface->num_firstvertex = weld.numvertices;
            surface->num_firsttriangle = numelements / 3;
        }
        for (int c = 0; c < 3; c++) {
            for (int a = 0; a < 3; a++) {
                surface->mins[a] = std::min(surface->mins[a], triangle[c].position[a]);
                surface->maxs[a] = std::max(surface->maxs[a], triangle[c].position[a]);
            }
            // Elements index the vertices of the whole model, not those of the surface.
            mod->surfmesh.data_element3i[numelements++] = Mod_OBJ_WeldCorner(&weld, triangle[c]);
        }
        // Simple differences are enough because the triangles are sorted and vertices are never
        // shared across surfaces, so each surface's vertices form one unbroken range. They are
        // updated after every triangle, and the last update stands.
        surface->num_vertices = weld.numvertices - surface->num_firstvertex;
        surface->num_triangles = numelements / 3 - surface->num_firsttriangle;
    }
    // Closes the table, including the extra end entry that lets the size of submodel k be read as
    // entry k + 1 minus entry k.
    while (submodel <= p.numsubmodels)
        firstsurface[submodel++] = mod->num_surfaces;
    out.numvertices = weld.numvertices;
    out.vertices = std::move(weld.vertices);
    return out;
}

void Mod_OBJ_BuildMesh(const obj_vertex_t *vertices, int numvertices, int numtriangles)
{
    model_t *mod = loadmodel;
    model_mesh_t &mesh = mod->surfmesh;
    mesh.num_vertices = numvertices;
    mesh.num_triangles = numtriangles;
    const std::size_t n = std::size_t(numvertices);
    // The two tangent arrays are only allocated here; Mod_OBJ_FinishMesh fills them once the
    // normals are settled.
    mesh.data_vertex3f = Mod_Alias_PoolArray<float>(3 * n);
    mesh.data_svector3f = Mod_Alias_PoolArray<float>(3 * n);
    mesh.data_tvector3f = Mod_Alias_PoolArray<float>(3 * n);
    mesh.data_normal3f = Mod_Alias_PoolArray<float>(3 * n);
    mesh.data_texcoordtexture2f = Mod_Alias_PoolArray<float>(2 * n);
    for (std::size_t v = 0; v < n; v++) {
        std::copy_n(vertices[v].position, 3, mesh.data_vertex3f + 3 * v);
        std::copy_n(vertices[v].normal, 3, mesh.data_normal3f + 3 * v);
        std::copy_n(vertices[v].texcoord, 2, mesh.data_texcoordtexture2f + 2 * v);
    }
}

void Mod_OBJ_LoadMaterials(const obj_parse_t &p, const skinfile_t *skinfiles, const int *surfacematerial)
{
    model_t *mod = loadmodel;
    const int nummaterials = p.materials.count;
    // With 3 materials, 5 surfaces and 2 skins this counts 6 textures, while the array below has
    // room for 10.
    mod->num_textures = nummaterials * mod->numskins;
    mod->num_texturesperskin = nummaterials;
    // Skin files step by the surface count: room for whichever reaches further.
    const std::size_t room = std::size_t(std::max(nummaterials, mod->num_surfaces)) * std::size_t(mod->numskins);
    mod->data_textures = Mod_Alias_PoolArray<texture_t>(room);
    for (int m = 0; m < nummaterials; m++)
        Mod_LoadTexturesFromSkinFiles(&mod->data_textures[m], skinfiles, p.materials.data[m].name,
                                      p.materials.data[m].name);
    // Surfaces point at the textures of the first skin, and those with the same material share
    // one.
    for (int i = 0; i < mod->num_surfaces; i++)
        mod->data_surfaces[i].texture = &mod->data_textures[surfacematerial[i]];
}

void Mod_OBJ_FinishMesh()
{
    model_t *mod = loadmodel;
    model_mesh_t &mesh = mod->surfmesh;
    Mod_Z1BSP_BuildShadowMesh(mod);
    Mod_Alias_FinishElements();
    // Validation may rewrite elements, so it has to run before the 16-bit copy is taken.
    Mod_ValidateElements(mesh.data_element3i, mesh.num_triangles, 0, mesh.num_vertices, __FILE__, __LINE__);
    if (mesh.data_element3s)
        for (int i = 0; i < 3 * mesh.num_triangles; i++)
            mesh.data_element3s[i] = std::uint16_t(mesh.data_element3i[i]);
    const bool areaweighting = r_smoothnormals_areaweighting.integer != 0;
    // Vertex 0 alone decides: if its normal is zero, normals are computed for the whole mesh,
    // otherwise the file's normals are kept. This has to precede the texture vectors, which take
    // the normals as input.
    if (mesh.num_vertices && mesh.data_normal3f[0] * mesh.data_normal3f[0] +
                                     mesh.data_normal3f[1] * mesh.data_normal3f[1] +
                                     mesh.data_normal3f[2] * mesh.data_normal3f[2] ==
                                 0)
        Mod_BuildNormals(0, mesh.num_vertices, mesh.num_triangles, mesh.data_vertex3f, mesh.data_element3i,
                         mesh.data_normal3f, areaweighting);
    Mod_BuildTextureVectors(0, mesh.num_vertices, mesh.num_triangles, mesh.data_vertex3f, mesh.data_texcoordtexture2f,
                            mesh.data_normal3f, mesh.data_element3i, mesh.data_svector3f, mesh.data_tvector3f,
                            areaweighting);
    if (mesh.data_neighbor3i)
        Mod_FindTriangleNeighbors(mesh.data_neighbor3i, mesh.data_element3i, mesh.num_triangles);
}

void Mod_OBJ_BuildLeaf(const obj_parse_t &p)
{
    model_t *mod = loadmodel;
    model_brush_t &brush = mod->brush;
    bsp_leaf_t *leaf = Mod_Alias_PoolArray<bsp_leaf_t>(1);
    std::copy_n(p.mins, 3, leaf->mins);
    std::copy_n(p.maxs, 3, leaf->maxs);
    leaf->numleafsurfaces = mod->num_surfaces;
    // The leaf and the brush use the model's own surface list, not a copy, so a later reordering
    // of that list shows here too.
    leaf->firstleafsurface = mod->sortedmodelsurfaces;
    brush.num_nodes = 0;
    brush.num_leafs = 1;
    brush.data_leafs = leaf;
    brush.num_leafsurfaces = mod->num_surfaces;
    brush.data_leafsurfaces = mod->sortedmodelsurfaces;
    // One cluster needs one bit, hence a single byte, and the bit set in it makes the cluster
    // visible from itself.
    brush.num_pvsclusters = 1;
    brush.num_pvsclusterbytes = 1;
    brush.data_pvsclusters = Mod_Alias_PoolArray<unsigned char>(1);
    brush.data_pvsclusters[0] = 1;
    brush.skymasking = 1;
}

model_t *Mod_OBJ_SubmodelRecord(model_t *parent, int k)
{
    char name[16];
    Str_SNPrintf(name, sizeof(name), "*%i", k);
    model_t *mod = Mod_ForName(name, parent->name);
    *mod = *parent;
    // The structure copy has replaced the record's name with the parent's, so it is written again.
    Str_SNPrintf(mod->name, sizeof(mod->name), "%s", name);
    mod->brush.parentmodel = parent;
    // The record shares the parent's arrays but owns none of them; with null pools it does not
    // pass for the owner of the parent's memory.
    mod->mempool = nullptr;
    mod->texturepool = nullptr;
    return mod;
}

void Mod_OBJ_SetUpSubmodel(model_t *parent, model_t *mod, int k, const int *firstsurface)
{
    mod->brush.submodel = k;
    parent->brush.submodels[k] = mod;
    // The tables stay shared, and only this window into the surfaces differs per submodel. For k =
    // 0 the parent is its own record, and as entry 0 is 0 its list pointer does not move, so later
    // submodels can still offset from it.
    mod->firstmodelsurface = firstsurface[k];
    mod->nummodelsurfaces = firstsurface[k + 1] - firstsurface[k];
    mod->sortedmodelsurfaces = parent->sortedmodelsurfaces + firstsurface[k];
    Mod_SortSurfacesByMaterial(mod);
    // A submodel without surfaces keeps these zero bounds.
    float mins[3] = {}, maxs[3] = {};
    bool any = false;
    std::uint32_t flags = 0;
    for (int i = 0; i < mod->nummodelsurfaces; i++) {
        const model_surface_t &surface = mod->data_surfaces[mod->firstmodelsurface + i];
        flags |= surface.texture->basematerialflags;
        for (int v = 0; v < surface.num_vertices; v++) {
            const float *p = mod->surfmesh.data_vertex3f + 3 * (surface.num_firstvertex + v);
            for (int a = 0; a < 3; a++) {
                mins[a] = any ? std::min(mins[a], p[a]) : p[a];
                maxs[a] = any ? std::max(maxs[a], p[a]) : p[a];
            }
            any = true;
        }
    }
    float extent[3];
    // Takes the larger distance from the origin on each axis, since rotation is about the origin.
    // Bounds (-3, 0, 0) to (1, 4, 12) give extents 3, 4, 12, so y is 5 for turning about the
    // vertical axis and r is 13 for any rotation.
    for (int a = 0; a < 3; a++)
        extent[a] = std::max(std::fabs(mins[a]), std::fabs(maxs[a]));
    const float y = std::sqrt(extent[0] * extent[0] + extent[1] * extent[1]);
    const float r = std::sqrt(extent[0] * extent[0] + extent[1] * extent[1] + extent[2] * extent[2]);
    std::copy_n(mins, 3, mod->normalmins);
    std::copy_n(maxs, 3, mod->normalmaxs);
    Mod_SetRotatedBounds(mod, y, r);
    Mod_Alias_SetSkyAndWaterSlots(mod, flags);
    Mod_MakeCollisionBIH(mod, true, &mod->collision_bih);
    mod->render_bih = mod->collision_bih;
}

void Mod_OBJ_SetSlots(model_t *mod)
{
    mod->type = mod_obj;
    mod->modeldatatypestring = "OBJ";
    mod->soundfromcenter = 1;
    Mod_Alias_SetSlots(mod, nullptr);
    mod->GetLightInfo = R_GetLightInfo;
    mod->type = mod_obj;
    Mod_Alias_SetStaticCollisionSlots(mod);
    // Assigned after the shared slot helpers so that this choice is the one that remains.
    mod->TraceLineAgainstSurfaces = Mod_BIH_TraceLine;
}

} // namespace

void Mod_OBJ_Load(model_t *mod, void *buffer, void *bufferend)
{
    Mod_OBJ_SetSlots(mod);
    skinfile_t *skinfiles = Mod_LoadSkinFiles();
    // At least one skin, because the texture counts are multiplied by this number.
    mod->numskins = std::max(mod->numskins, 1);
    Mod_Alias_MakeSkinScenes(mod->numskins);
    obj_surfaces_t surfaces;
    // Holds 8193 entries: one for each of up to 8192 submodels and the end entry.
    const auto firstsurface = Mod_Alias_TempArray<int>(OBJ_MAXSUBMODEL + 2);
    int numsubmodels = 1;
    {
        // The inner block limits the life of the parsed lists, so their memory is returned before
        // the mesh is finished. Whatever needs the material names or the overall bounds must run
        // inside it.
        obj_parse_t p;
        p.orientation = mod_obj_orientation.integer != 0;
        // OBJ indices start at 1, so with this entry in place a file index can be used directly as
        // a list index.
        p.positions.Append();              // entry 0 of each list is the zero entry
        p.texcoords.Append();
        p.normals.Append();
        Mod_OBJ_Parse(&p, static_cast<const char *>(buffer), static_cast<const char *>(bufferend));
        numsubmodels = p.numsubmodels;
        surfaces = Mod_OBJ_BuildSurfaces(p, firstsurface.get());
        mod->sortedmodelsurfaces = Mod_Alias_PoolArray<int>(std::size_t(mod->num_surfaces));
        // The list starts in surface order; Mod_OBJ_SetUpSubmodel then sorts each submodel's
        // stretch of it.
        for (int i = 0; i < mod->num_surfaces; i++)
            mod->sortedmodelsurfaces[i] = i;
        Mod_OBJ_BuildMesh(surfaces.vertices.get(), surfaces.numvertices, p.corners.count / 3);
        Mod_OBJ_LoadMaterials(p, skinfiles, surfaces.materials.get());
        Mod_FreeSkinFiles(skinfiles);
        Mod_OBJ_BuildLeaf(p);
    }
    // The mesh arrays now hold their own copies, so the welded vertices are released before the
    // remaining work.
    surfaces = {};
    Mod_OBJ_FinishMesh();
    model_brush_t &brush = mod->brush;
    brush.numsubmodels = numsubmodels;
    brush.submodels = Mod_Alias_PoolArray<model_t *>(std::size_t(numsubmodels));
    // Submodel 0 must come first: it is the model itself, and each later record starts as a copy
    // of it. Building the vertex buffers right after it lets those copies take them over instead
    // of building their own.
    for (int k = 0; k < numsubmodels; k++) {
        model_t *record = k ? Mod_OBJ_SubmodelRecord(mod, k) : mod;
        Mod_OBJ_SetUpSubmodel(mod, record, k, firstsurface.get());
        if (!k)
            Mod_BuildVBOs();
        CL_KeepaliveMessage(false);
    }
    Con_DevPrintf("Stats for obj model \"%s\": %i faces, %i nodes, %i leafs, %i clusters, %i clusterportals, mesh: %i "
                  "vertices, %i triangles, %i surfaces\n",
                  mod->name, mod->num_surfaces, brush.num_nodes, brush.num_leafs, brush.num_pvsclusters, 0,
                  mod->surfmesh.num_vertices, mod->surfmesh.num_triangles, mod->num_surfaces);
}

void Mod_MAP_Load(model_t *, void *, void *)
{
    Host_Error("Mod_MAP_Load: not yet implemented");
}
