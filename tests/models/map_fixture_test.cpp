// The Z1 map fixture writer, checked through a reader of its own: the header
// and lump directory, record counts, every hull tree's contents at sample
// points, faces that face into empty space, light samples, visibility rows,
// companions, the patch helpers and the game directory tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fixtures/process_fixture.h"
#include "fixtures/z1map_fixture.h"

namespace {

using bytes_t = std::vector<std::uint8_t>;

// Generates maps with the fixture writer, reads the bytes back with an independent reader, and
// compares the result with the map description. ReadMap turns a file into a readmap_t whose
// indexes are all int32, so the tests after it need not care which of the four formats was
// written. HullContents walks the trees that were read, while ExpectedContents works out the same
// answer from rooms, blocks and ramps without any tree. Both sides must stay independent of the
// writer's code, or an error there could confirm itself.
constexpr z1map_format_t formats[] = {Z1MAP_V29, Z1MAP_V30, Z1MAP_BSP2, Z1MAP_2PSB};

// The file read back from its bytes alone, every index widened to int32.
struct readmap_t {
    // wide marks the two formats with 32-bit indexes, floatbox the one that stores node and leaf
    // boxes as floats. Everything in the reader that depends on the format follows from these two
    // and the record sizes.
    bool wide = false, floatbox = false;
    std::uint32_t lumpoffset[Z1MAP_LUMPS] = {}, lumplength[Z1MAP_LUMPS] = {};
    std::vector<std::array<float, 4>> planes;
    std::vector<std::array<float, 3>> vertexes;
    struct node_t { int plane, children[2]; float mins[3], maxs[3]; int firstface, numfaces; };
    std::vector<node_t> nodes;
    struct texinfo_t { float vecs[2][4]; int miptex, flags; };
    std::vector<texinfo_t> texinfo;
    // A style of 255 ends the list of light layers, and lightofs is -1 for a face without light.
    struct face_t { int plane, side, firstedge, numedges, texinfo; std::uint8_t styles[4]; int lightofs; };
    std::vector<face_t> faces;
    struct clipnode_t { int plane, children[2]; };
    std::vector<clipnode_t> clipnodes;
    // visofs is the byte offset of the leaf's row in the visibility lump, or negative when it has
    // none.
    struct leaf_t { int contents, visofs; float mins[3], maxs[3]; int firstleafface, numleaffaces; };
    std::vector<leaf_t> leafs;
    std::vector<int> leaffaces;
    std::vector<std::array<int, 2>> edges;
    std::vector<int> surfedges;
    // headnode[0] is an index into nodes; the other entries are indexes into clipnodes.
    struct submodel_t { float mins[3], maxs[3]; int headnode[4], visleafs, firstface, numfaces; };
    std::vector<submodel_t> submodels;
};

// Low byte first, so 34 12 in hex reads as 0x1234. The at() calls throw on a read past the file,
// which makes a bad offset fail the test instead of reading foreign memory.
std::uint32_t GetU16(const bytes_t &b, std::size_t at) { return b.at(at) | b.at(at + 1) << 8; }
// The halves are joined as unsigned values and converted at the end, so a set top bit is not
// shifted into a signed number.
std::int32_t GetI32(const bytes_t &b, std::size_t at)
{
    return std::int32_t(GetU16(b, at) | GetU16(b, at + 2) << 16);
}
float GetF32(const bytes_t &b, std::size_t at) { return std::bit_cast<float>(GetI32(b, at)); }

// A sequential reader over one lump.
struct cursor_t {
    const bytes_t &b;
    // An offset from the start of the file, not from the start of the lump.
    std::size_t at;
    const readmap_t &m;
    // Moves on first and then reads the four bytes just passed.
    int I32() { at += 4; return GetI32(b, at - 4); }
    float F32() { at += 4; return GetF32(b, at - 4); }
    int U16() { at += 2; return int(GetU16(b, at - 2)); }
    int Index() { return m.wide ? I32() : U16(); }
    // A child of the 16-bit forms at or above the node count counts down from -1.
    int Child(std::size_t count) { const int v = Index(); return m.wide || v < int(count) ? v : v - 65536; }
    // Narrow boxes hold signed 16-bit numbers that U16 returns unsigned, so 65504 has to go
    // through int16 to become -32.
    void Box(float *mins, float *maxs)
    {
        for (float *v : {mins, maxs})
            for (int k = 0; k < 3; k++)
                v[k] = m.floatbox ? F32() : float(std::int16_t(U16()));
    }
};

// Record sizes of the format tables, written out here rather than asked of the writer.
std::size_t ExpectedRecordSize(z1map_format_t f, int lump)
{
    // Picks the column of the size arrays: 0 for both 16-bit formats, 1 for 2PSB, 2 for BSP2. The
    // last two differ only in nodes and leafs, where 2PSB keeps 16-bit boxes.
    const int w = f == Z1MAP_BSP2 ? 2 : f == Z1MAP_2PSB ? 1 : 0;
    switch (lump) {
    case Z1MAP_LUMP_PLANES: return 20;
    case Z1MAP_LUMP_VERTEXES: return 12;
    case Z1MAP_LUMP_NODES: return std::array{24, 32, 44}[std::size_t(w)];
    case Z1MAP_LUMP_TEXINFO: return 40;
    case Z1MAP_LUMP_FACES: return w ? 28 : 20;
    case Z1MAP_LUMP_CLIPNODES: return w ? 12 : 8;
    case Z1MAP_LUMP_LEAFS: return std::array{28, 32, 44}[std::size_t(w)];
    case Z1MAP_LUMP_LEAFFACES: return w ? 4 : 2;
    case Z1MAP_LUMP_EDGES: return w ? 8 : 4;
    case Z1MAP_LUMP_SURFEDGES: return 4;
    case Z1MAP_LUMP_MODELS: return 64;
    default: return 1;
    }
}

// Reads the header and every table; checks the directory on the way.
readmap_t ReadMap(const bytes_t &b, z1map_format_t f)
{
    readmap_t m;
    m.wide = f == Z1MAP_BSP2 || f == Z1MAP_2PSB;
    m.floatbox = f == Z1MAP_BSP2;
    const char *magic = f == Z1MAP_BSP2 ? "BSP2" : f == Z1MAP_2PSB ? "2PSB" : nullptr;
    if (magic)
        EXPECT_EQ(std::memcmp(b.data(), magic, 4), 0);
    else
        EXPECT_EQ(GetI32(b, 0), f == Z1MAP_V30 ? 30 : 29);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
    for (int l = 0; l < Z1MAP_LUMPS; l++) {
        m.lumpoffset[l] = std::uint32_t(GetI32(b, 4 + 8 * std::size_t(l)));
        m.lumplength[l] = std::uint32_t(GetI32(b, 8 + 8 * std::size_t(l)));
        SCOPED_TRACE("lump " + std::to_string(l));
        // The directory starts at byte 4 with 8 bytes per lump, so 15 entries end at 124. A
        // smaller offset would put a lump on top of the header.
        EXPECT_GE(m.lumpoffset[l], 124u);
        EXPECT_EQ(m.lumpoffset[l] % 4, 0u);
        // Added in 64 bits, since an offset and length near the 32-bit limit could otherwise wrap
        // to a small sum and pass.
        EXPECT_LE(std::uint64_t(m.lumpoffset[l]) + m.lumplength[l], b.size());
        EXPECT_EQ(m.lumplength[l] % ExpectedRecordSize(f, l), 0u);
        spans.push_back({m.lumpoffset[l], m.lumpoffset[l] + m.lumplength[l]});
    }
    // Once sorted by start, comparing neighbours is enough to find an overlap. Equal end and start
    // are allowed, so lumps may touch or be empty.
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 1; i < spans.size(); i++)
        EXPECT_LE(spans[i - 1].second, spans[i].first) << "lumps overlap";
    // Calls read once per record and then checks that the cursor stopped exactly at the lump's
    // end. A field read with the wrong width or left out below is caught here rather than as odd
    // values later.
    auto records = [&](int lump, auto &&read) {
        cursor_t c{b, m.lumpoffset[lump], m};
        const std::size_t count = m.lumplength[lump] / ExpectedRecordSize(f, lump);
        for (std::size_t i = 0; i < count; i++)
            read(c);
        EXPECT_EQ(c.at, std::size_t(m.lumpoffset[lump]) + m.lumplength[lump]) << "lump " << lump;
    };
    records(Z1MAP_LUMP_PLANES, [&](cursor_t &c) {
        // Values inside braces are evaluated from left to right, so the four reads keep the order
        // of the file. As arguments of an ordinary call they would have no fixed order.
        std::array<float, 4> p = {c.F32(), c.F32(), c.F32(), c.F32()};
        // Steps over the last 4 of the plane's 20 bytes.
        c.I32();
        m.planes.push_back(p);
    });
    records(Z1MAP_LUMP_VERTEXES, [&](cursor_t &c) { m.vertexes.push_back({c.F32(), c.F32(), c.F32()}); });
    // Needed before the first node is read, because a 16-bit child is a node or a leaf depending
    // on this count.
    const std::size_t numnodes = m.lumplength[Z1MAP_LUMP_NODES] / ExpectedRecordSize(f, Z1MAP_LUMP_NODES);
    records(Z1MAP_LUMP_NODES, [&](cursor_t &c) {
        readmap_t::node_t n = {};
        n.plane = c.I32();
        // With 30 nodes, a stored 29 stays node 29, while 65535 becomes -1 (leaf 0) and 65534
        // becomes -2 (leaf 1).
        n.children[0] = c.Child(numnodes);
        n.children[1] = c.Child(numnodes);
        c.Box(n.mins, n.maxs);
        n.firstface = c.Index();
        n.numfaces = c.Index();
        m.nodes.push_back(n);
    });
    records(Z1MAP_LUMP_TEXINFO, [&](cursor_t &c) {
        readmap_t::texinfo_t t = {};
        for (auto &row : t.vecs)
            for (float &v : row)
                v = c.F32();
        t.miptex = c.I32();
        t.flags = c.I32();
        m.texinfo.push_back(t);
    });
    records(Z1MAP_LUMP_FACES, [&](cursor_t &c) {
        readmap_t::face_t face = {};
        // Plane, side, edge count and texinfo shrink to 16 bits in the narrow formats, while
        // firstedge and lightofs stay 32 bits wide. That is the difference between 28 and 20
        // bytes.
        face.plane = c.Index();
        face.side = c.Index();
        face.firstedge = c.I32();
        face.numedges = c.Index();
        face.texinfo = c.Index();
        for (std::uint8_t &s : face.styles)
            s = b.at(c.at++);
        face.lightofs = c.I32();
        m.faces.push_back(face);
    });
    const std::size_t numclip = m.lumplength[Z1MAP_LUMP_CLIPNODES] / ExpectedRecordSize(f, Z1MAP_LUMP_CLIPNODES);
    records(Z1MAP_LUMP_CLIPNODES, [&](cursor_t &c) {
        readmap_t::clipnode_t n = {};
        n.plane = c.I32();
        n.children[0] = c.Child(numclip);
        n.children[1] = c.Child(numclip);
        m.clipnodes.push_back(n);
    });
    records(Z1MAP_LUMP_LEAFS, [&](cursor_t &c) {
        readmap_t::leaf_t l = {};
        l.contents = c.I32();
        l.visofs = c.I32();
        c.Box(l.mins, l.maxs);
        l.firstleafface = c.Index();
        l.numleaffaces = c.Index();
        // The last 4 bytes of a leaf are not kept. Skipping them makes up the full record: 4 + 4 +
        // 12 + 4 + 4 = 28 in the narrow form.
        c.at += 4;
        m.leafs.push_back(l);
    });
    records(Z1MAP_LUMP_LEAFFACES, [&](cursor_t &c) { m.leaffaces.push_back(c.Index()); });
    records(Z1MAP_LUMP_EDGES, [&](cursor_t &c) { m.edges.push_back({c.Index(), c.Index()}); });
    records(Z1MAP_LUMP_SURFEDGES, [&](cursor_t &c) { m.surfedges.push_back(c.I32()); });
    records(Z1MAP_LUMP_MODELS, [&](cursor_t &c) {
        readmap_t::submodel_t s = {};
        for (float *v : {s.mins, s.maxs})
            for (int k = 0; k < 3; k++)
                v[k] = c.F32();
        // Skips 12 bytes between the box and the head nodes: 24 + 12 + 16 + 12 gives the record
        // size of 64.
        c.at += 12;
        for (int &h : s.headnode)
            h = c.I32();
        s.visleafs = c.I32();
        s.firstface = c.I32();
        s.numfaces = c.I32();
        m.submodels.push_back(s);
    });
    return m;
}

// Positive in front of the plane, negative behind it, zero on it.
float PlaneValue(const readmap_t &m, int plane, const float *p)
{
    const auto &pl = m.planes.at(std::size_t(plane));
    return pl[0] * p[0] + pl[1] * p[1] + pl[2] * p[2] - pl[3];
}

// The leaf of a point in hull 0 from a head node, as -1 - leaf.
int RenderLeaf(const readmap_t &m, int num, const float *p)
{
    // Goes down until the number turns negative, which means a leaf. The step limit ends the walk
    // if the tree has a cycle, and INT_MIN then stands for no answer.
    for (int steps = 0; num >= 0; steps++) {
        if (steps > 100000)
            return INT_MIN;
        const auto &n = m.nodes.at(std::size_t(num));
        num = n.children[PlaneValue(m, n.plane, p) >= 0 ? 0 : 1];
    }
    return num;
}

// Hull 0 ends in a leaf that has to be looked up for its contents. In the clip hulls the negative
// child is itself the contents, so the final number is returned as it is.
int HullContents(const readmap_t &m, int hull, int head, const float *p)
{
    if (hull == 0) {
        const int leaf = RenderLeaf(m, head, p);
        // INT_MIN is sorted out first, since -1 - INT_MIN would ask for leaf 2147483647.
        return leaf == INT_MIN ? INT_MIN : m.leafs.at(std::size_t(-1 - leaf)).contents;
    }
    int num = head;
    for (int steps = 0; num >= 0; steps++) {
        if (steps > 100000)
            return INT_MIN;
        const auto &n = m.clipnodes.at(std::size_t(num));
        num = n.children[PlaneValue(m, n.plane, p) >= 0 ? 0 : 1];
    }
    return num;
}

// A point on the boundary counts as outside, so boxes that merely touch do not meet.
bool InBox(const float *p, const float *mins, const float *maxs)
{
    for (int k = 0; k < 3; k++)
        if (!(p[k] > mins[k] && p[k] < maxs[k]))
            return false;
    return true;
}

// Whether the hull's box at p overlaps the solid box.
bool HullBoxMeets(const float *p, const float *mins, const float *maxs, const float *hmins, const float *hmaxs)
{
    float lo[3], hi[3];
    // Grows the solid by the hull's box and tests a single point. A solid from 0 to 64 against a
    // hull from -16 to 16 becomes -16 to 80, exactly the positions where the two overlap.
    for (int k = 0; k < 3; k++) {
        lo[k] = mins[k] - hmaxs[k];
        hi[k] = maxs[k] - hmins[k];
    }
    return InBox(p, lo, hi);
}

constexpr int NEAR_SLOPE = 1;              // not a contents: too near a ramp's plane to say

// Whether the hull's box at p reaches into the ramp: it meets the ramp's box
// and its lowest corner against the top's normal is under the top.
int RampContents(const z1map_ramp_t &ramp, const float *p, const float *hmins, const float *hmaxs)
{
    // The ramp's own maxs[2] is not used: the height of its upper end comes from this call.
    const float top = Z1Map_RampTop(ramp);
    const float mins[3] = {ramp.mins[0], ramp.mins[1], ramp.mins[2]}, maxs[3] = {ramp.maxs[0], ramp.maxs[1], top};
    if (!HullBoxMeets(p, mins, maxs, hmins, hmaxs))
        return Z1MAP_CONTENTS_EMPTY;
    const float run = ramp.maxs[ramp.axis] - ramp.mins[ramp.axis];
    // The end where the ramp is lowest, from which the distance uphill is measured.
    const float low = ramp.rise > 0 ? ramp.mins[ramp.axis] : ramp.maxs[ramp.axis];
    float above = INFINITY;                // of the box's corners over the top, the least
    for (int corner = 0; corner < 8; corner++) {
        float q[3];
        // Bit k of corner chooses the far or near side on axis k, so 0 to 7 goes through all eight
        // corners.
        for (int k = 0; k < 3; k++)
            q[k] = p[k] + (corner >> k & 1 ? hmaxs[k] : hmins[k]);
        // The product is the distance uphill for both directions: with rise -1, low 64 and a
        // corner at 48 it is 16. Clamping to the run gives corners that hang over an end the
        // height of that end instead of a continued slope.
        const float along = std::clamp(float(ramp.rise) * (q[ramp.axis] - low), 0.0f, run);
        // The vertical gap to the sloping top times the normal's z is the distance square to the
        // plane, which keeps the 0.01 limit below the same for steep and flat ramps.
        above = std::min(above, (q[2] - ramp.mins[2] - along / run * (top - ramp.mins[2])) * ramp.normalz);
    }
    return std::fabs(above) < 0.01f ? NEAR_SLOPE : above < 0 ? Z1MAP_CONTENTS_SOLID : Z1MAP_CONTENTS_EMPTY;
}

// Inside a room's hull space: its solids and ramps grown by the hull's box, then (hull 0) its liquids.
int RoomContents(const z1map_room_t &room, int hull, const float *p, const float *hmins, const float *hmaxs)
{
    // Solids come first, because they win over whatever ramps or liquids share their place.
    for (const z1map_box_t &box : room.solids)
        if (HullBoxMeets(p, box.mins, box.maxs, hmins, hmaxs))
            return Z1MAP_CONTENTS_SOLID;
    int contents = room.contents;
    for (const z1map_ramp_t &ramp : room.ramps) {
        const int c = RampContents(ramp, p, hmins, hmaxs);
        // Solid replaces any earlier answer, while a near-slope result is taken only if no ramp
        // has given one yet. The outcome therefore does not depend on the order of the ramps.
        if (c != Z1MAP_CONTENTS_EMPTY)
            contents = c == Z1MAP_CONTENTS_SOLID || contents == room.contents ? c : contents;
    }
    // A point in or too near a ramp is settled here, and the clip hulls never report liquids. Only
    // free points of hull 0 go on to the liquid boxes.
    if (contents != room.contents || hull != 0)
        return contents;
    for (const z1map_liquid_t &liquid : room.liquids)
        if (InBox(p, liquid.box.mins, liquid.box.maxs))
            return liquid.contents;
    return contents;
}

// The contents the description gives a point of a hull: a block's solid grown by the hull's
// box, or the world's rooms shrunk by it with what they hold.
int ExpectedContents(const z1map_t &map, z1map_format_t f, int model, int hull, const float *p)
{
    float hmins[3], hmaxs[3], lo[3], hi[3];
    Z1Map_HullBox(f, hull, hmins, hmaxs);
    // Model 0 is the world, so model n is block n - 1. A block's trees know nothing of the rooms:
    // outside its own box and parts all is empty.
    if (model > 0) {
        const z1map_block_t &block = map.blocks[std::size_t(model - 1)];
        bool solid = HullBoxMeets(p, block.mins, block.maxs, hmins, hmaxs);
        for (const z1map_box_t &part : block.parts)
            solid = solid || HullBoxMeets(p, part.mins, part.maxs, hmins, hmaxs);
        return solid ? Z1MAP_CONTENTS_SOLID : Z1MAP_CONTENTS_EMPTY;
    }
    for (const z1map_room_t &room : map.rooms) {
        for (int k = 0; k < 3; k++) {
            // The opposite of growing a solid: a room from 0 to 256 with a hull from -16 to 16
            // leaves 16 to 240 for the hull's origin.
            lo[k] = room.mins[k] - hmins[k];
            hi[k] = room.maxs[k] - hmaxs[k];
        }
        if (InBox(p, lo, hi))
            return RoomContents(room, hull, p, hmins, hmaxs);
    }
    // Whatever lies in no room is solid, including the walls between rooms.
    return Z1MAP_CONTENTS_SOLID;
}

struct variant_t {
    const char *name;
    z1map_t map;
};

// Whether a room holds solids or ramps, whose faces the walls of others may cut.
bool HoldsSolids(const z1map_t &map)
{
    return std::any_of(map.rooms.begin(), map.rooms.end(),
                       [](const z1map_room_t &room) { return !room.solids.empty() || !room.ramps.empty(); });
}

std::vector<variant_t> Variants()
{
    // The two-room map with its second room filled, so one variant has world contents that are
    // neither empty nor solid.
    z1map_t water = Z1Map_TwoRooms();
    water.rooms[1].contents = Z1MAP_CONTENTS_WATER;
    return {{"room", Z1Map_Room()},           {"doors", Z1Map_DoorRoom()},  {"cut", Z1Map_CutRoom()},
            {"tworooms", Z1Map_TwoRooms()},   {"water", water},             {"corridor", Z1Map_Corridor(12, 2)},
            {"narrow", Z1Map_NarrowLightmapRoom()}, {"grid", Z1Map_RoomGrid(3, 2)},
            {"physics", Z1Map_PhysicsRoom()}};
}

std::string Trace(const char *variant, z1map_format_t f)
{
    return std::string(variant) + " format " + std::to_string(int(f));
}

// Decodes a run-length coded row: a zero byte, then the count of zero bytes it stands for.
bytes_t DecodeRow(const bytes_t &vis, std::size_t at, std::size_t rowbytes)
{
    bytes_t row;
    // For a row of 5 bytes, the stored 01 00 04 decodes to 01 and four zero bytes. A run that goes
    // past the row's end makes the row too long, which the size check after the loop reports.
    while (row.size() < rowbytes) {
        const std::uint8_t v = vis.at(at++);
        if (v)
            row.push_back(v);
        else
            row.insert(row.end(), vis.at(at++), 0);
    }
    EXPECT_EQ(row.size(), rowbytes);
    return row;
}

// Cuts the lump out by the directory read from the file, not by the writer's own list of lumps.
bytes_t LumpBytes(const z1map_file_t &file, const readmap_t &m, int lump)
{
    return bytes_t(file.bsp.begin() + m.lumpoffset[lump], file.bsp.begin() + m.lumpoffset[lump] + m.lumplength[lump]);
}

} // namespace

TEST(Z1MapFixture, DirectoryAndCountsMatchTheRecords)
{
    for (const variant_t &v : Variants()) {
        for (const z1map_format_t f : formats) {
            SCOPED_TRACE(Trace(v.name, f));
            // Building and writing are done as two steps here, so the records are still at hand to
            // compare with what was read.
            const z1map_records_t r = Z1Map_Build(v.map, f);
            const z1map_file_t file = Z1Map_Write(r);
            const readmap_t m = ReadMap(file.bsp, f);
            for (int l = 0; l < Z1MAP_LUMPS; l++) {
                EXPECT_EQ(file.lumps[std::size_t(l)].offset, m.lumpoffset[l]);
                EXPECT_EQ(file.lumps[std::size_t(l)].length, m.lumplength[l]);
                EXPECT_EQ(file.lumps[std::size_t(l)].recordsize, ExpectedRecordSize(f, l));
            }
            EXPECT_EQ(m.planes.size(), r.planes.size());
            EXPECT_EQ(m.nodes.size(), r.nodes.size());
            EXPECT_EQ(m.faces.size(), r.faces.size());
            EXPECT_EQ(m.clipnodes.size(), r.clipnodes.size());
            EXPECT_EQ(m.leafs.size(), r.leafs.size());
            EXPECT_EQ(m.submodels.size(), v.map.blocks.size() + 1);
            // Counts the boxes that contribute six faces: one per room, one per block and one per
            // block part. A room with two plain blocks gives 3 boxes and 18 faces.
            std::size_t boxes = v.map.rooms.size();
            for (const z1map_block_t &block : v.map.blocks)
                boxes += 1 + block.parts.size();
            // Solids and ramps are left out, because walls may cut their faces and change the
            // number.
            if (!HoldsSolids(v.map)) {
                EXPECT_EQ(m.faces.size(), 6 * boxes);
            }
            EXPECT_EQ(m.texinfo.size(), m.faces.size());
            std::size_t edges = 0;
            for (const auto &face : m.faces)
                edges += std::size_t(face.numedges);
            EXPECT_EQ(m.surfedges.size(), edges);
            EXPECT_EQ(m.lumplength[Z1MAP_LUMP_ENTITIES], r.entities.size());
            EXPECT_EQ(m.leafs[0].contents, Z1MAP_CONTENTS_SOLID);
            EXPECT_EQ(m.submodels[0].headnode[0], 0);
            // The world's leafs after leaf 0 are its visible leafs; the blocks' leafs follow.
            for (std::size_t i = 1; i < m.leafs.size(); i++)
                EXPECT_EQ(m.leafs[i].visofs >= 0, int(i) <= m.submodels[0].visleafs) << "leaf " << i;
        }
    }
}

TEST(Z1MapFixture, EveryHullReachesTheDescribedContents)
{
    for (const variant_t &v : Variants()) {
        for (const z1map_format_t f : formats) {
            SCOPED_TRACE(Trace(v.name, f));
            const readmap_t m = ReadMap(Z1Map_Make(v.map, f).bsp, f);
            const auto &world = m.submodels[0];
            // mismatches must end at 0, and empty must not: if the whole grid were expected solid,
            // a map of nothing but solid would pass.
            int mismatches = 0, empty = 0;
            for (std::size_t model = 0; model < m.submodels.size(); model++) {
                for (int hull = 0; hull <= Z1Map_ClipHulls(f); hull++) {
                    // Odd coordinates never lie on a plane: every plane of the fixtures is at an even distance.
                    for (float x = world.mins[0] - 23; x < world.maxs[0] + 24; x += 10) {
                        // The grid starts 23 units outside the world and runs past the far side,
                        // so the solid surroundings are sampled as well as the rooms.
                        for (float y = world.mins[1] - 23; y < world.maxs[1] + 24; y += 14) {
                            for (float z = world.mins[2] - 23; z < world.maxs[2] + 24; z += 10) {
                                const float p[3] = {x, y, z};
                                const int want = ExpectedContents(v.map, f, int(model), hull, p);
                                // So close to a slope, rounding decides the side, and neither
                                // answer would be wrong.
                                if (want == NEAR_SLOPE)
                                    continue;
                                const int got = HullContents(m, hull, m.submodels[model].headnode[hull], p);
                                empty += want != Z1MAP_CONTENTS_SOLID;
                                // The counter is raised only on a mismatch, since && stops before
                                // it otherwise. It goes on counting after five messages, so the
                                // total below is complete.
                                if (got != want && mismatches++ < 5)
                                    ADD_FAILURE() << "model " << model << " hull " << hull << " at " << x << " "
                                                  << y << " " << z << ": " << got << ", want " << want;
                            }
                        }
                    }
                }
            }
            EXPECT_EQ(mismatches, 0);
            EXPECT_GT(empty, 0);
        }
    }
}

TEST(Z1MapFixture, FacesFaceIntoEmptySpaceFromTheirNode)
{
    for (const variant_t &v : Variants()) {
        const bool inner = HoldsSolids(v.map);
        for (const z1map_format_t f : formats) {
            SCOPED_TRACE(Trace(v.name, f));
            const readmap_t m = ReadMap(Z1Map_Make(v.map, f).bsp, f);
            // Sub-model face ranges follow each other; node face ranges lie on the node's plane.
            int next = 0;
            // Remembers the sub-model of each face, because a face has to be tested in the tree of
            // its own model further down.
            std::vector<int> model(m.faces.size(), -1);
            for (std::size_t s = 0; s < m.submodels.size(); s++) {
                EXPECT_EQ(m.submodels[s].firstface, next);
                next += m.submodels[s].numfaces;
                for (int i = m.submodels[s].firstface; i < next; i++)
                    model.at(std::size_t(i)) = int(s);
            }
            EXPECT_EQ(next, int(m.faces.size()));
            std::vector<int> onnode(m.faces.size());
            for (const auto &n : m.nodes) {
                for (int i = n.firstface; i < n.firstface + n.numfaces; i++) {
                    onnode.at(std::size_t(i))++;
                    EXPECT_EQ(m.faces[std::size_t(i)].plane, n.plane);
                }
            }
            // Each face must be listed by exactly one node: one left out would not be reached
            // through the tree, and one listed twice would be reached twice.
            EXPECT_EQ(std::count(onnode.begin(), onnode.end(), 1), std::ptrdiff_t(m.faces.size()));
            for (std::size_t i = 0; i < m.faces.size(); i++) {
                SCOPED_TRACE("face " + std::to_string(i));
                const auto &face = m.faces[i];
                // Rooms and blocks have rectangles; the solids inside rooms, convex polygons cut by boxes.
                if (inner) {
                    ASSERT_GE(face.numedges, 3);
                    // The upper limit also protects p below, which has room for 10 points. ASSERT
                    // leaves the test before the loop could write past it.
                    ASSERT_LE(face.numedges, 10);
                } else {
                    ASSERT_EQ(face.numedges, 4);
                }
                float p[10][3], centre[3] = {};
                for (int e = 0; e < face.numedges; e++) {
                    const int se = m.surfedges.at(std::size_t(face.firstedge + e));
                    // Edge 0 cannot be used: the sign gives the direction, and 0 has none.
                    ASSERT_NE(se, 0);
                    // A negative number walks the edge backwards, so 7 starts at the first vertex
                    // of edge 7 and -7 at its second.
                    const int vertex = se > 0 ? m.edges.at(std::size_t(se))[0] : m.edges.at(std::size_t(-se))[1];
                    for (int k = 0; k < 3; k++) {
                        p[e][k] = m.vertexes.at(std::size_t(vertex))[std::size_t(k)];
                        centre[k] += p[e][k] / float(face.numedges);
                    }
                    // Axis-aligned faces must lie on their plane exactly. Maps with ramps need a
                    // small allowance for rounding.
                    EXPECT_NEAR(PlaneValue(m, face.plane, p[e]), 0, inner ? 1e-3 : 0);
                }
                // The loop closes: each edge ends where the next begins.
                const float a[3] = {p[0][0] - p[1][0], p[0][1] - p[1][1], p[0][2] - p[1][2]};
                const float c[3] = {p[2][0] - p[1][0], p[2][1] - p[1][1], p[2][2] - p[1][2]};
                // Points running clockwise as seen from the front give a normal towards the
                // viewer: (0, 0), (0, 1), (1, 1) seen from above makes a (0, -1, 0) and c (1, 0,
                // 0), whose product is (0, 0, 1).
                float n[3] = {a[1] * c[2] - a[2] * c[1], a[2] * c[0] - a[0] * c[2], a[0] * c[1] - a[1] * c[0]};
                const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
                const auto &plane = m.planes[std::size_t(face.plane)];
                float front[3], behind[3];
                for (int k = 0; k < 3; k++) {
                    n[k] /= len;
                    // A face with side set looks against its plane's normal, so the sign is turned
                    // before comparing.
                    EXPECT_NEAR(n[k], face.side ? -plane[std::size_t(k)] : plane[std::size_t(k)], inner ? 1e-3 : 1e-6);
                    front[k] = centre[k] + n[k];
                    behind[k] = centre[k] - n[k];
                }
                const int head = m.submodels[std::size_t(model[i])].headnode[0];
                // One unit in front of the centre must be open and one unit behind it solid. A
                // face with reversed winding fails both.
                EXPECT_NE(HullContents(m, 0, head, front), Z1MAP_CONTENTS_SOLID);
                EXPECT_EQ(HullContents(m, 0, head, behind), Z1MAP_CONTENTS_SOLID);
                EXPECT_LT(m.texinfo.at(std::size_t(face.texinfo)).miptex, int(v.map.textures.size()));
            }
            // A leaf lists faces that lie on its boundary and face into it.
            for (const auto &leaf : m.leafs) {
                for (int j = leaf.firstleafface; j < leaf.firstleafface + leaf.numleaffaces; j++) {
                    const auto &face = m.faces.at(std::size_t(m.leaffaces.at(std::size_t(j))));
                    const auto &plane = m.planes[std::size_t(face.plane)];
                    const int axis = plane[0] ? 0 : plane[1] ? 1 : 2;
                    // On an axis-aligned plane the distance is a coordinate. A floor faces up with
                    // side 0 and lies at the leaf's lower z; a ceiling has side set and lies at
                    // the upper z.
                    EXPECT_EQ(face.side ? leaf.maxs[axis] : leaf.mins[axis], plane[3]);
                }
            }
        }
    }
}

TEST(Z1MapFixture, LightSamplesCoverEachLitFace)
{
    for (const variant_t &v : Variants()) {
        for (const z1map_format_t f : formats) {
            SCOPED_TRACE(Trace(v.name, f));
            z1map_t map = v.map;
            map.lit = map.dlit = f != Z1MAP_V30;
            // Style 5 also serves as a marker: the checks below recognise the floor by it.
            map.rooms[0].walls[Z1MAP_WALL_FLOOR].styles[1] = 5;
            map.rooms[0].walls[Z1MAP_WALL_FLOOR].light[0] = 200;
            const z1map_file_t file = Z1Map_Make(map, f);
            const readmap_t m = ReadMap(file.bsp, f);
            const bytes_t light = LumpBytes(file, m, Z1MAP_LUMP_LIGHTING);
            const std::size_t bytes = f == Z1MAP_V30 ? 3 : 1;
            // Where the next lit face must begin. Samples follow in face order without gaps, so
            // after the last face it must equal the size of the lump.
            std::size_t used = 0;
            for (std::size_t i = 0; i < m.faces.size(); i++) {
                const auto &face = m.faces[i];
                const auto &ti = m.texinfo[std::size_t(face.texinfo)];
                const std::string &texture = map.textures[std::size_t(ti.miptex)].name;
                const bool special = texture.starts_with("sky");
                EXPECT_EQ(ti.flags, special ? 1 : 0);
                if (special) {
                    EXPECT_EQ(face.lightofs, -1);
                    continue;
                }
                int extents[2];
                for (int k = 0; k < 2; k++) {
                    float lo = 1e9f, hi = -1e9f;
                    for (int e = 0; e < face.numedges; e++) {
                        const int se = m.surfedges[std::size_t(face.firstedge + e)];
                        const auto &p = m.vertexes[std::size_t(se > 0 ? m.edges[std::size_t(se)][0]
                                                                       : m.edges[std::size_t(-se)][1])];
                        const float s = p[0] * ti.vecs[k][0] + p[1] * ti.vecs[k][1] + p[2] * ti.vecs[k][2] +
                                        ti.vecs[k][3];
                        lo = std::min(lo, s);
                        hi = std::max(hi, s);
                    }
                    // The range is rounded outwards to steps of 16. Coordinates from -8 to 100
                    // become -16 to 112, an extent of 128 and so 9 samples.
                    extents[k] = int(std::ceil(hi / 16) * 16 - std::floor(lo / 16) * 16);
                }
                int layers = 0;
                while (layers < 4 && face.styles[layers] != 255)
                    layers++;
                // The layers follow one another, each a full grid: a 256 by 256 face with two
                // styles has 17 * 17 * 2 = 578 samples.
                const std::size_t samples = std::size_t((extents[0] / 16 + 1) * (extents[1] / 16 + 1) * layers);
                EXPECT_EQ(std::size_t(face.lightofs), used) << "face " << i;
                used += samples * bytes;
                ASSERT_LE(used, light.size());
                // The second style layer of the floor holds half its light.
                const bool floor = face.styles[1] == 5;
                const std::uint8_t first = light[std::size_t(face.lightofs)];
                const std::uint8_t last = light[std::size_t(face.lightofs) + samples * bytes - 1];
                // Colour maps store the red value 200 itself. The others store the mean of 200,
                // 128 and 128, which is 456 / 3 = 152.
                EXPECT_EQ(first, floor ? (bytes == 3 ? 200 : (200 + 256) / 3) : 128);
                // The last byte belongs to the second layer at half strength: blue 64 in colour,
                // or the mean of 100, 64 and 64, which is 228 / 3 = 76.
                EXPECT_EQ(last, floor ? (bytes == 3 ? 64 : (100 + 128) / 3) : 128);
            }
            EXPECT_EQ(used, light.size());
            if (v.name == std::string("narrow")) {
                // The floor's lightmap is one sample wide.
                const auto &floor = *std::find_if(m.faces.begin(), m.faces.end(),
                                                  [](const auto &face) { return face.styles[1] == 5; });
                // With no x or y part the coordinate is constant over a flat floor, so the extent
                // is 0 and the width 0 / 16 + 1 = 1 sample.
                EXPECT_EQ(m.texinfo[std::size_t(floor.texinfo)].vecs[0][0], 0);
                EXPECT_EQ(m.texinfo[std::size_t(floor.texinfo)].vecs[0][1], 0);
            }
            if (f == Z1MAP_V30) {
                EXPECT_TRUE(file.lit.empty());
                continue;
            }
            for (const bytes_t *companion : {&file.lit, &file.dlit}) {
                // Three bytes for each one-byte sample of the lump, after an 8-byte header.
                ASSERT_EQ(companion->size(), light.size() * 3 + 8);
                EXPECT_EQ(std::string(companion->begin(), companion->begin() + 4), "ZLIT");
                EXPECT_EQ(GetI32(*companion, 4), 1);
            }
            // The floor's first sample: red 200 in the ".lit", its normal +z in the ".dlit".
            const auto &floor = *std::find_if(m.faces.begin(), m.faces.end(),
                                              [](const auto &face) { return face.styles[1] == 5; });
            // The face's offset counts one-byte samples, so it is tripled and moved past the
            // header to find the same sample here.
            const std::size_t at = 8 + 3 * std::size_t(floor.lightofs);
            EXPECT_EQ(bytes_t(file.lit.begin() + long(at), file.lit.begin() + long(at) + 3), (bytes_t{200, 128, 128}));
            EXPECT_EQ(bytes_t(file.dlit.begin() + long(at), file.dlit.begin() + long(at) + 3), (bytes_t{128, 128, 255}));
        }
    }
}

TEST(Z1MapFixture, VisibilityRowsDecodeToTheRooms)
{
    const struct {
        const char *name;
        z1map_t map;
        std::vector<bytes_t> rows;         // per cluster
    } cases[] = {
        {"room", Z1Map_Room(), {{0x01}}},
        {"cut", Z1Map_CutRoom(), {{0x03}, {0x03}}},
        {"tworooms", Z1Map_TwoRooms(), {{0x01}, {0x02}}},
        {"doors", Z1Map_DoorRoom(), {{0x01}}},
    };
    for (const auto &c : cases) {
        for (const z1map_format_t f : formats) {
            SCOPED_TRACE(Trace(c.name, f));
            const z1map_file_t file = Z1Map_Make(c.map, f);
            const readmap_t m = ReadMap(file.bsp, f);
            const bytes_t vis = LumpBytes(file, m, Z1MAP_LUMP_VISIBILITY);
            // Cluster i is leaf i + 1, because leaf 0 is the shared solid leaf. Bit i of a row
            // stands for cluster i, so 0x03 sees both rooms and 0x02 only the second.
            ASSERT_EQ(m.submodels[0].visleafs, int(c.rows.size()));
            for (std::size_t i = 0; i < c.rows.size(); i++)
                EXPECT_EQ(DecodeRow(vis, std::size_t(m.leafs[i + 1].visofs), 1), c.rows[i]) << "cluster " << i;
        }
    }
    // A corridor of 40 leafs seeing 2 neighbours each way: rows with zero runs, decoded by the leafs' places.
    const z1map_file_t file = Z1Map_Make(Z1Map_Corridor(40, 2), Z1MAP_V29);
    const readmap_t m = ReadMap(file.bsp, Z1MAP_V29);
    const bytes_t vis = LumpBytes(file, m, Z1MAP_LUMP_VISIBILITY);
    ASSERT_EQ(m.submodels[0].visleafs, 40);
    // Forty leafs need 5 bytes a row, or 200 bytes uncompressed. A smaller lump shows that rows
    // are compressed or shared.
    EXPECT_LT(vis.size(), 40u * 5);
    for (int i = 0; i < 40; i++) {
        const bytes_t row = DecodeRow(vis, std::size_t(m.leafs[std::size_t(i) + 1].visofs), 5);
        for (int j = 0; j < 40; j++) {
            // Judged by where the leafs lie, since their numbers need not follow the order along
            // the corridor.
            const float gap = std::fabs(m.leafs[std::size_t(i) + 1].mins[1] - m.leafs[std::size_t(j) + 1].mins[1]);
            // Leaf 10 is bit 2 of byte 1.
            EXPECT_EQ((row[std::size_t(j) / 8] >> (j % 8)) & 1, gap <= 128 ? 1 : 0) << i << " sees " << j;
        }
    }
    z1map_t novis = Z1Map_CutRoom();
    novis.vis = false;
    const readmap_t n = ReadMap(Z1Map_Make(novis, Z1MAP_V29).bsp, Z1MAP_V29);
    EXPECT_EQ(n.lumplength[Z1MAP_LUMP_VISIBILITY], 0u);
    EXPECT_EQ(n.leafs[1].visofs, -1);
}

TEST(Z1MapFixture, TextureLumpEmbedsEveryMiptex)
{
    for (const z1map_format_t f : formats) {
        SCOPED_TRACE(int(f));
        z1map_t map = Z1Map_Room();
        // Added as the seventh texture and marked so that the lump has no image for it; its entry
        // in the offset table must be -1.
        map.textures.push_back({"gone", 16, 16, true});
        const z1map_file_t file = Z1Map_Make(map, f);
        const readmap_t m = ReadMap(file.bsp, f);
        const bytes_t lump = LumpBytes(file, m, Z1MAP_LUMP_TEXTURES);
        const struct { const char *name; std::uint32_t w, h; } want[] = {
            {"wall", 16, 16}, {"sky1", 32, 16}, {"+0lava", 16, 16}, {"+1lava", 16, 16}, {"+alava", 16, 16},
            {"{fence", 16, 16}};
        ASSERT_EQ(GetI32(lump, 0), 7);
        EXPECT_EQ(GetI32(lump, 4 + 4 * 6), -1);
        for (std::size_t i = 0; i < 6; i++) {
            // Offsets in the table count from the start of the texture lump, not of the file.
            const std::size_t at = std::size_t(GetI32(lump, 4 + 4 * i));
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(&lump.at(at))), want[i].name);
            const std::uint32_t w = std::uint32_t(GetI32(lump, at + 16)), h = std::uint32_t(GetI32(lump, at + 20));
            EXPECT_EQ(w, want[i].w);
            EXPECT_EQ(h, want[i].h);
            // The first image follows a 40-byte header of name (16), width and height (8) and four
            // offsets (16). For 16 by 16 the levels start at 40, 296, 360 and 376 and end at 380.
            std::uint32_t mip = 40;
            for (std::uint32_t level = 0; level < 4; level++) {
                EXPECT_EQ(std::uint32_t(GetI32(lump, at + 24 + 4 * level)), mip);
                mip += (w >> level) * (h >> level);
            }
            ASSERT_LE(at + mip, lump.size());
            if (f == Z1MAP_V30) {
                // This format puts a palette after the last level, led by its number of colours.
                EXPECT_EQ(GetU16(lump, at + mip), 256u);
            }
            // The fence has transparent pixels; the sky's left half shows index 0.
            const auto pixels = lump.begin() + long(at) + 40;
            EXPECT_EQ(std::count(pixels, pixels + long(w * h), 255) > 0, i == 5);
            EXPECT_EQ(std::count(pixels, pixels + long(w * h), 0) > 0, i == 1);
        }
    }
}

TEST(Z1MapFixture, SubModelsHaveTheirOwnTreesAndBounds)
{
    for (const z1map_format_t f : formats) {
        SCOPED_TRACE(int(f));
        const z1map_t map = Z1Map_DoorRoom();
        const readmap_t m = ReadMap(Z1Map_Make(map, f).bsp, f);
        ASSERT_EQ(m.submodels.size(), 3u);
        EXPECT_EQ(m.submodels[0].visleafs, 1);
        EXPECT_EQ(m.submodels[0].mins[0], -32);
        EXPECT_EQ(m.submodels[0].maxs[2], 160);
        for (std::size_t s = 1; s < 3; s++) {
            EXPECT_EQ(m.submodels[s].visleafs, 0);
            EXPECT_EQ(m.submodels[s].numfaces, 6);
            // Node 0 is the head of the world, so a block's own tree has to start later.
            EXPECT_GT(m.submodels[s].headnode[0], 0);
            for (int k = 0; k < 3; k++) {
                EXPECT_EQ(m.submodels[s].mins[k], map.blocks[s - 1].mins[k]);
                EXPECT_EQ(m.submodels[s].maxs[k], map.blocks[s - 1].maxs[k]);
            }
            // The clip trees of the blocks come after the world's in the shared list, for each
            // hull the format has.
            for (int h = 1; h <= Z1Map_ClipHulls(f); h++)
                EXPECT_GT(m.submodels[s].headnode[h], m.submodels[0].headnode[h]);
        }
        if (f != Z1MAP_V30) {
            // Outside this format the last head node has no hull and is left at 0.
            EXPECT_EQ(m.submodels[0].headnode[3], 0);
        }
    }
    const z1map_records_t r = Z1Map_Build(Z1Map_DoorRoom(), Z1MAP_V29);
    EXPECT_NE(r.entities.find("\"model\" \"*2\""), std::string::npos);
}

TEST(Z1MapFixture, DeepCorridorIsOneChainOfNodes)
{
    for (const z1map_format_t f : {Z1MAP_V29, Z1MAP_BSP2}) {
        const readmap_t m = ReadMap(Z1Map_Make(Z1Map_Corridor(5001, 1), f).bsp, f);
        int depth = 0;
        for (int num = 0; num >= 0; depth++) {
            const auto &n = m.nodes.at(std::size_t(num));
            // Leafs are negative, so the larger child is a node whenever there is one. The walk
            // ends where both children are leafs.
            num = std::max(n.children[0], n.children[1]);
        }
        // 5001 leafs could fit in a tree about 13 levels deep. The chain is what puts code that
        // descends recursively under strain.
        EXPECT_GE(depth, 5000);
        EXPECT_EQ(m.submodels[0].visleafs, 5001);
    }
}

TEST(Z1MapFixture, RecordsAndBytesCanBeBrokenOnPurpose)
{
    z1map_records_t r = Z1Map_Build(Z1Map_Room(), Z1MAP_V29);
    // Records may be changed freely between building and writing; the checks below show that the
    // writer stores them as they are.
    r.nodes[1].children[1] = 0;            // a cycle back to the head node
    // The one 32-bit value whose negation does not fit, which matters to code that flips a
    // surfedge's sign.
    r.surfedges[2] = INT32_MIN;
    r.submodels[0].visleafs = 1 << 30;
    r.clipnodes[0].children[0] = 0;
    z1map_file_t file = Z1Map_Write(r);
    readmap_t m = ReadMap(file.bsp, Z1MAP_V29);
    EXPECT_EQ(m.nodes[1].children[1], 0);
    EXPECT_EQ(m.surfedges[2], INT32_MIN);
    EXPECT_EQ(m.submodels[0].visleafs, 1 << 30);
    EXPECT_EQ(m.clipnodes[0].children[0], 0);
    // In a narrow node the second child is at byte 6, after the 4-byte plane and the first child.
    EXPECT_EQ(GetU16(file.bsp, Z1Map_RecordOffset(file, Z1MAP_LUMP_NODES, 1) + 6), 0u);
    // A narrow leaf child is 65535 - leaf.
    EXPECT_EQ(GetU16(file.bsp, Z1Map_RecordOffset(file, Z1MAP_LUMP_NODES, 0) + 4), 65535u);

    // Changes the directory entry alone: offset at 4 + 8 * lump, length at 8 + 8 * lump. The map
    // must not go through ReadMap after this, as its lumps are no longer in range.
    Z1Map_SetLump(file, Z1MAP_LUMP_EDGES, -4, INT32_MAX);
    EXPECT_EQ(GetI32(file.bsp, 4 + 8 * Z1MAP_LUMP_EDGES), -4);
    EXPECT_EQ(GetI32(file.bsp, 8 + 8 * Z1MAP_LUMP_EDGES), INT32_MAX);
    Z1Map_PutI32(file.bsp, Z1Map_RecordOffset(file, Z1MAP_LUMP_TEXTURES, 0), 1 << 28);
    EXPECT_EQ(GetI32(file.bsp, file.lumps[Z1MAP_LUMP_TEXTURES].offset), 1 << 28);
    Z1Map_PutU16(file.bsp, Z1Map_RecordOffset(file, Z1MAP_LUMP_LEAFFACES, 0), 9999);
    EXPECT_EQ(GetU16(file.bsp, file.lumps[Z1MAP_LUMP_LEAFFACES].offset), 9999u);
}

TEST(Z1MapFixture, DescriptionsItCannotBuildAreRefused)
{
    z1map_t touching = Z1Map_TwoRooms();
    touching.rooms[1].mins[0] = 256;
    z1map_t pinwheel;
    // Four rooms turned around an empty middle square. Each line along a room's side, x or y at 32
    // or 64, runs through another room, so no axis-aligned plane can separate them.
    const float boxes[4][4] = {{0, 0, 64, 32}, {64, 0, 96, 64}, {32, 64, 96, 96}, {0, 32, 32, 96}};
    for (const auto &bx : boxes) {
        z1map_room_t room = {};
        // Moved in by 1 on each side, which leaves gaps of 2 between the rooms, so the refusal
        // does not come from rooms that touch.
        room.mins[0] = bx[0] + 1, room.mins[1] = bx[1] + 1, room.maxs[0] = bx[2] - 1, room.maxs[1] = bx[3] - 1;
        room.maxs[2] = 128;
        pinwheel.rooms.push_back(room);
    }
    z1map_t badtexture = Z1Map_Room();
    // The room has six textures, numbered 0 to 5, so 6 is the first number out of range.
    badtexture.rooms[0].walls[Z1MAP_WALL_EAST].texture = 6;
    for (const z1map_t &map : {z1map_t{}, touching, pinwheel, badtexture})
        EXPECT_THROW(Z1Map_Build(map, Z1MAP_V29), std::invalid_argument);
    // 50,232 faces: more clip nodes than 16 bits reach, fine in the 32-bit forms.
    const z1map_t grid = Z1Map_RoomGrid(92, 91);
    EXPECT_THROW(Z1Map_Build(grid, Z1MAP_V30), std::invalid_argument);
    // 92 * 91 rooms with 6 faces each.
    EXPECT_EQ(Z1Map_Build(grid, Z1MAP_2PSB).faces.size(), 50232u);
}

TEST(Z1MapFixture, SkyImageAndGameDirectoryTree)
{
    const bytes_t tga = Z1Map_SkyTGA(8, 4);
    ASSERT_EQ(tga.size(), 18u + 8 * 4 * 4);
    // Type 2 is an uncompressed true-colour image; width and height follow at bytes 12 and 14, and
    // the pixel depth at byte 16.
    EXPECT_EQ(tga[2], 2);
    EXPECT_EQ(GetU16(tga, 12), 8u);
    EXPECT_EQ(GetU16(tga, 14), 4u);
    EXPECT_EQ(tga[16], 32);
    // Pixels are stored blue first, so the file begins with opaque red and ends with opaque blue.
    EXPECT_EQ(bytes_t(tga.begin() + 18, tga.begin() + 22), (bytes_t{0, 0, 255, 255}));
    EXPECT_EQ(bytes_t(tga.end() - 4, tga.end()), (bytes_t{255, 0, 0, 255}));

    temp_dir_t dir;
    z1map_t map = Z1Map_DoorRoom();
    map.lit = true;
    const z1map_file_t file = Z1Map_Make(map, Z1MAP_V29);
    const z1map_treefile_t extra[] = {{"textures/sky1.tga", tga}};
    Z1Map_WriteTree(dir.path(), "base", "room", file, extra);
    EXPECT_EQ(dir.Read("base/maps/room.bsp"), std::string(file.bsp.begin(), file.bsp.end()));
    EXPECT_EQ(dir.Read("base/maps/room.lit"), std::string(file.lit.begin(), file.lit.end()));
    // Only lit was asked for, so the other companion must not appear in the tree.
    EXPECT_FALSE(dir.Exists("base/maps/room.dlit"));
    EXPECT_EQ(dir.Read("base/textures/sky1.tga"), std::string(tga.begin(), tga.end()));
}
