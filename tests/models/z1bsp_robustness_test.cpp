// The Z1 map loader on broken files: every prefix of each variant, a table
// of corrupt counts, offsets and indices (each refused with its message or
// repaired as stated), loops and deep trees, and a bounded random mutation
// loop; after each, the loading depth is 0, the record stays unloaded and
// the good file loads.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "models/z1bsp_fixture.h"
#include "server/server.h"

namespace {

using bytes_t = std::vector<std::uint8_t>;

// Checks shared by the tests below. They compare the temporary pool with a size that the caller
// has to read before the load, and look for a loading screen left pushed or a record wrongly
// marked as loaded.
class Z1BSPRobustness : public Z1BSPFixture {
protected:
    // The load raised a host error, left nothing pushed or held, and kept the record unloaded.
    void ExpectRefusedCleanly(const z1bsp_load_t &load, std::size_t tempsize) const
    {
        EXPECT_NE(load.error, "");
        // A host error leaves the loader midway, so whatever it pushed has to be popped by the
        // error path.
        EXPECT_EQ(scr_loadingscreen_depth, 0);
        EXPECT_EQ(load.mod->loaded, 0);
        // A larger total means that a temporary buffer of the abandoned load was not released.
        EXPECT_EQ(temp_pool->totalsize, tempsize);
    }
    // What is wrong with the load of the first length bytes of a map, or "".
    static std::string PrefixFault(const z1bsp_load_t &load, std::size_t length, std::size_t tempsize)
    {
        // Returns text instead of using EXPECT because it runs inside a print capture; the caller
        // reports it once the capture is over.
        const std::string at = "at " + std::to_string(length) + " bytes: ";
        // With fewer than 4 bytes there is no format word to read. That is no host error: the load
        // ends quietly and the model type stays invalid.
        if (length < 4)                    // too short to name the format
            return !load.error.empty() || load.mod->type != mod_invalid || scr_loadingscreen_depth != 0
                       ? at + "not left unknown (" + load.error + ")"
                       : "";
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix. Once the format is known, any shortened file must be refused for a lump, even
        // when the cut falls in the lump table itself.
        if (load.error.rfind("Mod_Z1BSP_Load: maps/prefix.bsp has invalid lump ", 0) != 0)
            return at + "refused with \"" + load.error + "\"";
        if (scr_loadingscreen_depth != 0 || load.mod->loaded != 0 || temp_pool->totalsize != tempsize)
            return at + "not refused cleanly";
        return "";
    }
    // The good file loads after whatever came before.
    void ExpectGoodFileLoads(const z1map_file_t &good, const std::string &name) const
    {
        // Writes the file again under the given name. Reusing the name of a refused file also
        // proves that its record can still be loaded.
        const z1bsp_load_t load = Load(good, name);
        EXPECT_EQ(load.error, "");
        EXPECT_EQ(load.mod->loaded, 1);
        EXPECT_EQ(load.mod->type, mod_brushz1);
    }
};

// Cuts each file at every length from 0 to one byte short of whole, loads each piece under the
// same name, then loads the whole file under that name too.
TEST_F(Z1BSPRobustness, EveryPrefixIsRefusedCleanlyAndTheFileThenLoads)
{
    // One map per format, each of a different shape, so that the cuts also fall in differing lump
    // layouts.
    const struct {
        z1map_t map;
        z1map_format_t format;
    } variants[] = {
        {Z1Map_Room(), Z1MAP_V29},
        {Z1Map_DoorRoom(), Z1MAP_V30},
        {Z1Map_CutRoom(), Z1MAP_BSP2},
        {Z1Map_TwoRooms(), Z1MAP_2PSB},
    };
    // Read once before all loads: thousands of refusals must together leave the pool at this size,
    // so even a small leak shows.
    const std::size_t tempsize = temp_pool->totalsize;
    for (const auto &variant : variants) {
        const z1map_file_t good = Z1Map_Make(variant.map, variant.format);
        SCOPED_TRACE(testing::Message() << "format " << variant.format << ", " << good.bsp.size() << " bytes");
        // One capture for all: thousands of loads print a line each. The
        // first fault is kept and reported after it, where it can be seen.
        std::string fault;
        Capture_Printed([&] {
            // Stops at the first faulty length, since the later ones would most likely repeat it.
            // The full length is left out because it is a good file.
            for (std::size_t length = 0; length < good.bsp.size() && fault.empty(); ++length) {
                dir.Write("maps/prefix.bsp", std::string(good.bsp.begin(), good.bsp.begin() + std::ptrdiff_t(length)));
                // Uses the load without its own capture, as one is already active around the whole
                // loop.
                fault = PrefixFault(LoadUncaptured("maps/prefix.bsp"), length, tempsize);
            }
        });
        EXPECT_EQ(fault, "");
        // Same name as the pieces, so the record that was refused all along must now load.
        ExpectGoodFileLoads(good, "maps/prefix.bsp");
    }
}

// One corruption: a change of the records or of the written bytes, and what
// the loader says. A fatal row is a host error; another row loads and
// prints its text, and its check looks at the repair.
struct z1bsp_corruption_t {
    // Names the row in a failure report.
    const char *why;
    // Runs before the file is written, so the lump table still fits the changed records and the
    // loader sees just this one mistake.
    std::function<void(z1map_records_t &)> records;
    // Runs on the finished file, for damage that cannot be expressed in records, such as a wrong
    // lump table entry or texture header.
    std::function<void(z1map_file_t &)> bytes;
    std::string message;                   // the host error, or a printed line
    bool fatal;
    // Runs only when the load went through, on the loaded model; may be empty.
    std::function<void(const model_t *)> check;
};

// Applies one corruption at a time to the same good map. A fatal row must be refused with its
// message and leave nothing behind, another must load with the stated repair, and after each the
// good file must still load.
TEST_F(Z1BSPRobustness, CorruptCountsOffsetsAndIndicesAreRefusedOrRepaired)
{
    // Built once and never changed; rows modify copies, and the expected messages are put together
    // from its counts.
    const z1map_records_t base = Z1Map_Build(Z1Map_DoorRoom(), Z1MAP_V29);
    const std::string model = "maps/bad.bsp";
    const auto n = [](std::size_t count) { return std::to_string(count); };
    const std::string planes = n(base.planes.size()), nodes = n(base.nodes.size());
    const std::string faces = n(base.faces.size()), edges = n(base.edges.size());
    const std::string clipnodes = n(base.clipnodes.size()), leafs = n(base.leafs.size());
    // The loader counts three textures beyond those of the map. With 4 in the map its messages say
    // 7, and a negative miptex index falls back to texture 5, the last but one.
    const int numtextures = int(base.textures.size()) + 3;
    // The faces all sub-models claim together, needed for the message of the row that claims the
    // world's faces a second time.
    std::size_t claimed = 0;
    for (const z1map_submodel_t &submodel : base.submodels)
        claimed += std::size_t(submodel.numfaces);
    // A node with a leaf on one side and a node on the other.
    int leafnode = 0, leafside = 0;
    // Negative children are leafs and the others nodes, so the search goes on while both children
    // are of the same kind. The map has to contain a mixed node for it to end.
    while ((base.nodes[std::size_t(leafnode)].children[0] < 0) == (base.nodes[std::size_t(leafnode)].children[1] < 0))
        ++leafnode;
    // The side that holds the leaf; 1 - leafside is the side with the node.
    leafside = base.nodes[std::size_t(leafnode)].children[0] < 0 ? 0 : 1;
    // Returns a change that replaces one entry of the lump table and leaves the lump's data as it
    // was.
    const auto lump = [](int number, std::int32_t offset, std::int32_t length) {
        return [=](z1map_file_t &f) { Z1Map_SetLump(f, number, offset, length); };
    };
    // One byte less means the length is no longer a multiple of the record size, which each lump
    // loader must notice. The offset stays, so the lump itself still lies within the file.
    const auto shorten = [](int number) {
        return [=](z1map_file_t &f) {
            Z1Map_SetLump(f, number, std::int32_t(f.lumps[number].offset), std::int32_t(f.lumps[number].length - 1));
        };
    };
    // The byte offset of miptex 0's header.
    const auto miptex0 = [](const z1map_file_t &f) {
        // The texture lump begins with a 32-bit count, followed by offsets relative to the start
        // of the lump; the first offset is thus at byte 4.
        const std::size_t lumpstart = f.lumps[Z1MAP_LUMP_TEXTURES].offset;
        return lumpstart + std::size_t(Z1BSP_GetI32(f.bsp, lumpstart + 4));
    };
    // A fatal row's message must begin the host error; another row's may stand anywhere in the
    // printed text. An empty message matches any output, so such a row rests on its check.
    const std::vector<z1bsp_corruption_t> cases = {
        {"negative lump offset", {}, lump(Z1MAP_LUMP_VERTEXES, -4, 12),
         "Mod_Z1BSP_Load: " + model + " has invalid lump 3 (offset -4, size 12", true, {}},
        {"negative lump length", {}, lump(Z1MAP_LUMP_VERTEXES, 200, -12),
         "Mod_Z1BSP_Load: " + model + " has invalid lump 3 (offset 200, size -12", true, {}},
        {"lump end past 2^31", {}, lump(Z1MAP_LUMP_PLANES, 0x7FFFFF00, 0x7FFFFF00),
         "Mod_Z1BSP_Load: " + model + " has invalid lump 1 (offset 2147483392, size 2147483392", true, {}},
        {"planes", {}, shorten(Z1MAP_LUMP_PLANES), "Mod_Z1BSP_LoadPlanes: funny lump size in " + model, true, {}},
        {"vertexes", {}, shorten(Z1MAP_LUMP_VERTEXES), "Mod_Z1BSP_LoadVertexes: funny lump size in " + model, true, {}},
        {"nodes", {}, shorten(Z1MAP_LUMP_NODES), "Mod_Z1BSP_LoadNodes: funny lump size in " + model, true, {}},
        {"texinfo", {}, shorten(Z1MAP_LUMP_TEXINFO), "Mod_Z1BSP_LoadTexinfo: funny lump size in " + model, true, {}},
        {"faces", {}, shorten(Z1MAP_LUMP_FACES), "Mod_Z1BSP_LoadFaces: funny lump size in " + model, true, {}},
        {"clip nodes", {}, shorten(Z1MAP_LUMP_CLIPNODES), "Mod_Z1BSP_LoadClipnodes: funny lump size in " + model, true,
         {}},
        {"leafs", {}, shorten(Z1MAP_LUMP_LEAFS), "Mod_Z1BSP_LoadLeafs: funny lump size in " + model, true, {}},
        {"leaf faces", {}, shorten(Z1MAP_LUMP_LEAFFACES), "Mod_Z1BSP_LoadLeaffaces: funny lump size in " + model, true,
         {}},
        {"edges", {}, shorten(Z1MAP_LUMP_EDGES), "Mod_Z1BSP_LoadEdges: funny lump size in " + model, true, {}},
        {"surface edges", {}, shorten(Z1MAP_LUMP_SURFEDGES), "Mod_Z1BSP_LoadSurfedges: funny lump size in " + model,
         true, {}},
        {"sub-models", {}, shorten(Z1MAP_LUMP_MODELS), "Mod_Z1BSP_LoadSubmodels: funny lump size in " + model, true,
         {}},
        {"miptex count too large", {},
         [](z1map_file_t &f) { Z1Map_PutI32(f.bsp, f.lumps[Z1MAP_LUMP_TEXTURES].offset, 0x40000000); },
         "Mod_Z1BSP_LoadTextures: funny lump size in " + model, true, {}},
        {"miptex count negative", {},
         [](z1map_file_t &f) { Z1Map_PutI32(f.bsp, f.lumps[Z1MAP_LUMP_TEXTURES].offset, -1); },
         "Mod_Z1BSP_LoadTextures: funny lump size in " + model, true, {}},
        {"miptex offsets past the lump", {},
         [](z1map_file_t &f) {
             // A count of a quarter of the length needs 4 bytes for itself and 4 for each offset,
             // 4 more than the lump has: 400 bytes would give 100 offsets and need 404.
             Z1Map_PutI32(f.bsp, f.lumps[Z1MAP_LUMP_TEXTURES].offset, std::int32_t(f.lumps[Z1MAP_LUMP_TEXTURES].length / 4));
         },
         "Mod_Z1BSP_LoadTextures: funny lump size in " + model, true, {}},
        {"miptex of 65536 x 65536 pixels", {},
         [=](z1map_file_t &f) {
             // Width and height follow the 16-byte name. Their product is 2^32, which is 0 in 32
             // bits, so a size worked out in 32 bits would pass as tiny.
             Z1Map_PutI32(f.bsp, miptex0(f) + 16, 65536);
             Z1Map_PutI32(f.bsp, miptex0(f) + 20, 65536);
         },
         model + ": Texture \"wall\" is corrupt or incomplete\n", false,
         [](const model_t *mod) { EXPECT_STREQ(mod->data_textures[0].name, "NO TEXTURE FOUND"); }},
        {"miptex of 4294967295 x 4294967295 pixels", {},
         [=](z1map_file_t &f) {
             // Read as unsigned, -1 is 4294967295, and the product of two of these is 1 in 32
             // bits: again a size that would look harmless.
             Z1Map_PutI32(f.bsp, miptex0(f) + 16, -1);
             Z1Map_PutI32(f.bsp, miptex0(f) + 20, -1);
         },
         model + ": Texture \"wall\" is corrupt or incomplete\n", false, {}},
        {"miptex pixels before its header", {}, [=](z1map_file_t &f) { Z1Map_PutI32(f.bsp, miptex0(f) + 24, 39); },
         model + ": Texture \"wall\" is corrupt or incomplete\n", false, {}},
        {"negative miptex index", [](z1map_records_t &r) { r.texinfo[0].miptex = -1; }, {},
         "error in model \"" + model + "\": invalid miptex index -1(of " + std::to_string(numtextures) + ")\n", false,
         [=](const model_t *mod) { EXPECT_EQ(mod->brush.z1.texinfo[0].texture, numtextures - 2); }},
        {"miptex index past the textures", [=](z1map_records_t &r) { r.texinfo[1].miptex = numtextures; }, {},
         "error in model \"" + model + "\": invalid miptex index " + std::to_string(numtextures) + "(of " +
             std::to_string(numtextures) + ")\n",
         false, {}},
        {"edge vertex past the vertexes", [](z1map_records_t &r) { r.edges[1].v[0] = 9999; }, {},
         "Mod_Z1BSP_LoadEdges: " + model + " has invalid vertex indices in edge 1 (vertices 9999 ", false,
         [](const model_t *mod) {
             // The repair points both ends at vertex 0, not just the bad one, so the edge has no
             // length but can be followed.
             EXPECT_EQ(mod->brush.z1.edges[1].v[0], 0);
             EXPECT_EQ(mod->brush.z1.edges[1].v[1], 0);
         }},
        {"edges without vertexes", [](z1map_records_t &r) { r.vertexes.clear(); }, {},
         "Mod_Z1BSP_LoadEdges: " + model + " has edges but no vertexes, cannot fix\n", true, {}},
        {"surface edge -2^31", [](z1map_records_t &r) { r.surfedges[3] = INT_MIN; }, {},
         "Mod_Z1BSP_LoadSurfedges: " + model + " has invalid surface edge -2147483648 (" + edges + " edges)", true,
         {}},
        {"surface edge past the edges", [=](z1map_records_t &r) { r.surfedges[0] = -std::int32_t(base.edges.size()); },
         {}, "Mod_Z1BSP_LoadSurfedges: " + model + " has invalid surface edge -" + edges + " (" + edges + " edges)",
         true, {}},
        {"face edge range", [](z1map_records_t &r) { r.faces[2].firstedge = -1; }, {},
         "Mod_Z1BSP_LoadFaces: invalid edge range (firstedge -1, numedges 4, model edges " + n(base.surfedges.size()) +
             ")",
         true, {}},
        {"face texinfo", [](z1map_records_t &r) { r.faces[2].texinfo = 999; }, {},
         "Mod_Z1BSP_LoadFaces: invalid texinfo index 999(model has " + n(base.texinfo.size()) + " texinfos)", true,
         {}},
        {"face plane", [](z1map_records_t &r) { r.faces[2].plane = 999; }, {},
         "Mod_Z1BSP_LoadFaces: invalid plane index 999 (model has " + planes + " planes)", true, {}},
        {"a face of two edges", [](z1map_records_t &r) { r.faces[1].numedges = 2; }, {}, "", false,
         [=](const model_t *mod) {
             // The other faces have four edges and give 2 triangles each. A face of two edges
             // gives none but keeps its 2 vertices, hence 2 less than the full count in both
             // totals.
             EXPECT_EQ(mod->data_surfaces[1].num_triangles, 0);
             EXPECT_EQ(mod->surfmesh.num_triangles, 2 * int(base.faces.size()) - 2);
             EXPECT_EQ(mod->surfmesh.num_vertices, 4 * int(base.faces.size()) - 2);
         }},
        {"a face of no edges", [](z1map_records_t &r) { r.faces[0].numedges = 0; }, {}, "", false,
         [=](const model_t *mod) { EXPECT_EQ(mod->surfmesh.num_triangles, 2 * int(base.faces.size()) - 2); }},
        {"light offset past the light data", [](z1map_records_t &r) { r.faces[0].lightofs = 0x10000000; }, {},
         "Mod_Z1BSP_LoadFaces: " + model + ": face 0 has light offset 268435456 past the light data", false,
         [](const model_t *mod) { EXPECT_EQ(mod->data_surfaces_lightmapinfo[0].samples, nullptr); }},
        {"negative light offset", [](z1map_records_t &r) { r.faces[0].lightofs = -2; }, {},
         "Mod_Z1BSP_LoadFaces: " + model + ": face 0 has light offset -2 past the light data", false, {}},
        {"leaf face number", [](z1map_records_t &r) { r.leaffaces[0] = 999; }, {},
         "Mod_Z1BSP_LoadLeaffaces: bad surface number", true, {}},
        {"no sub-models", [](z1map_records_t &r) { r.submodels.clear(); }, {},
         "Mod_Z1BSP_LoadSubmodels: " + model + " has no submodels", true, {}},
        {"sub-model face range", [](z1map_records_t &r) { r.submodels[1].numfaces = 1000; }, {},
         "Mod_Z1BSP_LoadSubmodels: invalid face range " + n(std::size_t(base.submodels[1].firstface)) + " : " +
             n(std::size_t(base.submodels[1].firstface) + 1000) + " (" + faces + " faces)",
         true, {}},
        {"huge visible leaf count", [](z1map_records_t &r) { r.submodels[0].visleafs = 1 << 30; }, {},
         "Mod_Z1BSP_LoadLeafs: " + model + ": the first submodel has 1073741824 visible leafs, the map " + leafs +
             " leafs",
         true, {}},
        {"negative visible leaf count", [](z1map_records_t &r) { r.submodels[0].visleafs = -8; }, {},
         "Mod_Z1BSP_LoadLeafs: " + model + ": the first submodel has -8 visible leafs", true, {}},
        {"no leafs", [](z1map_records_t &r) { r.leafs.clear(); }, {}, "Mod_Z1BSP_LoadLeafs: " + model + " has no leafs",
         true, {}},
        {"leaf face range", [](z1map_records_t &r) { r.leafs[1].numleaffaces = 999; }, {},
         "Mod_Z1BSP_LoadLeafs: invalid leafsurface range ", false,
         [](const model_t *mod) { EXPECT_EQ(mod->brush.data_leafs[1].numleafsurfaces, 0); }},
        {"visibility offset past the lump", [](z1map_records_t &r) { r.leafs[1].visofs = 99999; }, {},
         "Mod_Z1BSP_LoadLeafs: invalid visofs\n", false,
         [](const model_t *mod) {
             // A leaf without usable visibility data is treated as seeing everything, so all bits
             // of its row are set.
             for (int b = 0; b < mod->brush.num_pvsclusterbytes; ++b)
                 EXPECT_EQ(mod->brush.data_pvsclusters[b], 255);
         }},
        {"leaf contents that would read as a node", [](z1map_records_t &r) { r.leafs[1].contents = 5; }, {}, "", false,
         [](const model_t *mod) {
             const model_brush_t &brush = mod->brush;
             // Finds the place in the tree that leads to the altered leaf, then looks at the same
             // node and side in hull 0, which is built from the nodes.
             for (int i = 0; i < brush.num_nodes; ++i)
                 for (int side = 0; side < 2; ++side)
                     if (brush.data_nodes[i].children[side] == &brush.data_leafs[1]) {
                         // In a clip node a child of 0 or more is another node and a negative one
                         // is contents. Copying the 5 would lead into node 5, so empty contents
                         // must stand there.
                         EXPECT_EQ(brush.z1.hulls[0].clipnodes[i].children[side], CONTENTS_EMPTY);
                     }
         }},
        {"no nodes", [](z1map_records_t &r) { r.nodes.clear(); }, {}, "Mod_Z1BSP_LoadNodes: missing BSP tree in " + model,
         true, {}},
        {"node plane", [](z1map_records_t &r) { r.nodes[1].plane = 999; }, {},
         "Mod_Z1BSP_LoadNodes: invalid planeindex 999 (" + planes + " planes)", true, {}},
        {"node face range", [](z1map_records_t &r) { r.nodes[0].numfaces = 60000; }, {},
         "Mod_Z1BSP_LoadNodes: invalid surface index range " + n(std::size_t(base.nodes[0].firstface)) + "+60000 (file "
             "has only " + faces + " surfaces)\n",
         false, [](const model_t *mod) { EXPECT_EQ(mod->brush.data_nodes[0].numsurfaces, 0); }},
        {"node child leaf past the leafs", {},
         [=](z1map_file_t &f) {
             // A V29 node starts with a 4-byte plane number, then two 16-bit children, so side 1
             // is at byte 6. Leaf n is stored as 65535 - n, which makes 56535 mean leaf 9000.
             Z1Map_PutU16(f.bsp, Z1Map_RecordOffset(f, Z1MAP_LUMP_NODES, std::size_t(leafnode)) + 4 + 2 * leafside,
                          65535 - 9000);
         },
         "Mod_Z1BSP_LoadNodes: invalid leaf index 9000 (file has only " + leafs + " leafs)\n", false,
         [=](const model_t *mod) {
             // The repaired child is the first leaf, so a walk down the tree still ends somewhere
             // valid.
             EXPECT_EQ(mod->brush.data_nodes[leafnode].children[leafside], mod->brush.data_leafs);
         }},
        {"node loop", [](z1map_records_t &r) { r.nodes[1].children[1] = 0; }, {},
         "Mod_Z1BSP_LoadNodes_RecursiveSetParent: " + model + ": the node tree from node 0 loops back to node 0", true,
         {}},
        {"node reached twice",
         [=](z1map_records_t &r) { r.nodes[std::size_t(leafnode)].children[leafside] = r.nodes[std::size_t(leafnode)].children[1 - leafside]; },
         {},
         "Mod_Z1BSP_LoadNodes_RecursiveSetParent: " + model + ": node " +
             std::to_string(base.nodes[std::size_t(leafnode)].children[1 - leafside]) + " is reached twice in the node tree from node 0",
         true, {}},
        {"node with one leaf on both sides",
         [](z1map_records_t &r) {
             for (z1map_node_t &node : r.nodes)
                 if (node.children[0] < 0) {
                     // Both sides now lead to the same leaf, which the check for nodes reached
                     // twice lets through; the portal builder has to catch it.
                     node.children[1] = node.children[0];
                     break;
                 }
         },
         {}, "Mod_Z1BSP_RecursiveNodePortals: corrupt node hierarchy", true, {}},
        {"clip node plane", [](z1map_records_t &r) { r.clipnodes[2].plane = 999; }, {},
         model + ": Corrupt clipping hull(out of range planenum)", true, {}},
        {"clip node loop", [](z1map_records_t &r) { r.clipnodes[1].children[0] = 0; }, {},
         "Mod_Z1BSP_LoadClipnodes: " + model + ": clip node 0 leads back to itself", true, {}},
        {"hull 0 head node past the nodes", [](z1map_records_t &r) { r.submodels[2].headnode[0] = int(r.nodes.size()); },
         {},
         "Mod_Z1BSP_LoadSubmodels: invalid headnode " + nodes + " for hull 0 of submodel 2 (" + nodes + " nodes)", true,
         {}},
        {"negative hull 0 head node", [](z1map_records_t &r) { r.submodels[0].headnode[0] = -1; }, {},
         "Mod_Z1BSP_LoadSubmodels: invalid headnode -1 for hull 0 of submodel 0 (" + nodes + " nodes)", true, {}},
        {"hull 1 head node past the clip nodes",
         [](z1map_records_t &r) { r.submodels[1].headnode[1] = int(r.clipnodes.size()); }, {},
         "Mod_Z1BSP_LoadSubmodels: invalid headnode " + clipnodes + " for hull 1 of submodel 1 (" + clipnodes +
             " clipnodes)",
         true, {}},
        {"hull 2 head node a contents value", [](z1map_records_t &r) { r.submodels[1].headnode[2] = CONTENTS_SOLID; },
         {}, "", false, [](const model_t *) {}},
        // Each sub-model sorts, lights and builds a hierarchy over its faces:
        // ranges claimed twice would let a small file ask for any amount.
        {"a sub-model claiming the world's faces again",
         [](z1map_records_t &r) { r.submodels.push_back(r.submodels[0]); }, {},
         "Mod_Z1BSP_LoadSubmodels: " + model + ": the submodels claim " +
             n(claimed + std::size_t(base.submodels[0].numfaces)) +
             " faces, the map holds " + faces,
         true, {}},
        {"more sub-models than models",
         [](z1map_records_t &r) {
             // The extra sub-models claim no faces. Otherwise the check on the total number of
             // claimed faces would refuse the map before the limit on sub-models came into play.
             z1map_submodel_t empty = r.submodels[0];
             empty.numfaces = 0;
             r.submodels.resize(MAX_MODELS + 5, empty);
         },
         {},
         "Mod_Z1BSP_LoadSubmodels: " + model + " has " + n(MAX_MODELS + 5) + " submodels, only the first " +
             n(MAX_MODELS) + " are loaded\n",
         false,
         [](const model_t *mod) {
             // An ASSERT, because the next lines index the last entry.
             ASSERT_EQ(mod->brush.numsubmodels, MAX_MODELS);
             // Sub-models are named by their number, so the last of the MAX_MODELS kept is 8191.
             EXPECT_STREQ(mod->brush.submodels[MAX_MODELS - 1]->name, "*8191");
             EXPECT_EQ(mod->brush.submodels[MAX_MODELS - 1]->brush.parentmodel, mod);
         }},
    };
    // Read after the table is built and before the first load; the fatal rows are all measured
    // against it.
    const std::size_t tempsize = temp_pool->totalsize;
    int round = 0;
    for (const z1bsp_corruption_t &c : cases) {
        SCOPED_TRACE(c.why);
        // A fresh copy per row, so that one corruption does not carry over into the next.
        z1map_records_t records = base;
        if (c.records)
            c.records(records);
        // The order matters: records are changed first, then written, and only then are bytes
        // changed, since byte offsets exist only in the written file.
        z1map_file_t file = Z1Map_Write(records);
        if (c.bytes)
            c.bytes(file);
        // All rows use the same name, so a load also follows whatever the row before left in that
        // record.
        const z1bsp_load_t load = Load(file, model);
        if (c.fatal) {
            ExpectRefusedCleanly(load, tempsize);
            EXPECT_EQ(load.error.rfind(c.message, 0), 0u) << load.error;
        } else {
            EXPECT_EQ(load.error, "");
            EXPECT_NE(load.printed.find(c.message), std::string::npos) << load.printed;
            // Calling an empty check would throw, and after an unexpected refusal there is no
            // loaded model to look into.
            if (c.check && load.error.empty()) {
                c.check(load.mod);
            }
        }
        // Two names take turns, so from the third row on the good file meets a record that has
        // been loaded before.
        ExpectGoodFileLoads(Z1Map_Write(base), "maps/good" + std::to_string(round++ % 2) + ".bsp");
    }
    // "2PSB" and "BSP2" children are 32-bit: one past the clip nodes is refused, not made a contents value.
    z1map_records_t wide = Z1Map_Build(Z1Map_Room(), Z1MAP_BSP2);
    // Valid indices end at size - 1, so this is the smallest one out of range.
    wide.clipnodes[0].children[0] = int(wide.clipnodes.size());
    const z1bsp_load_t load = Load(Z1Map_Write(wide), model);
    EXPECT_EQ(load.error, model + ": Corrupt clipping hull (invalid child index)");
    // Built anew so that the bad clip node is gone and the bad node child is the only mistake
    // left.
    wide = Z1Map_Build(Z1Map_Room(), Z1MAP_BSP2);
    wide.nodes[0].children[0] = 9999;
    const z1bsp_load_t child = Load(Z1Map_Write(wide), model);
    // Unlike the clip node child, a bad child in the node tree is reported and repaired, and the
    // load goes on.
    EXPECT_EQ(child.error, "");
    EXPECT_NE(child.printed.find("Mod_Z1BSP_LoadNodes: invalid node index 9999 (file has only " +
                                 std::to_string(wide.nodes.size()) + " nodes)\n"),
              std::string::npos)
        << child.printed;
}

// A chain of 5,000 nodes is deeper than any compiled map: refused before any
// recursive walk. The corridor's faces are made unlit, so that their length
// is no lightmap fault.
TEST_F(Z1BSPRobustness, ANodeChainDeeperThanAnyMapIsRefused)
{
    // One chain below the limit of 4096 levels, which must load, and one above it, which must be
    // refused.
    const struct {
        int leaves;
        std::string error;
    } cases[] = {
        {4000, ""},
        {5001, "Mod_Z1BSP_LoadNodes_RecursiveSetParent: maps/deep.bsp: the node tree from node 0 is deeper than 4096 "
               "levels"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.leaves);
        // Uses the format with 32-bit children, so that thousands of nodes and leafs can be
        // numbered freely.
        z1map_records_t records = Z1Map_Build(Z1Map_Corridor(c.leaves), Z1MAP_BSP2);
        for (z1map_texinfo_t &texinfo : records.texinfo)
            texinfo.flags = 1;
        for (z1map_face_t &face : records.faces)
            face.lightofs = -1;
        // Read per case, right before the load that it is compared with.
        const std::size_t tempsize = temp_pool->totalsize;
        const z1bsp_load_t load = Load(Z1Map_Write(records), "maps/deep.bsp");
        // Compared whole: an empty expected text stands for a load that succeeds.
        EXPECT_EQ(load.error, c.error);
        if (!c.error.empty())
            ExpectRefusedCleanly(load, tempsize);
        else
            EXPECT_EQ(load.mod->brush.num_portals, 2 * (c.leaves - 1));
    }
}

TEST_F(Z1BSPRobustness, AClipHullDeeperThanAnyMapIsRefused)
{
    z1map_records_t records = Z1Map_Build(Z1Map_Room(), Z1MAP_BSP2);
    // A chain of 5,000 clip nodes on one plane, the last one ending in solid.
    const int first = int(records.clipnodes.size());
    // Node first + i leads to first + i + 1 on one side and to empty on the other; i = 4999 ends
    // the chain in solid. No head node is changed to point at it, so the depth check has to cover
    // clip nodes that no hull starts from.
    for (int i = 0; i < 5000; ++i)
        records.clipnodes.push_back({0, {i + 1 < 5000 ? first + i + 1 : Z1MAP_CONTENTS_SOLID, Z1MAP_CONTENTS_EMPTY}});
    const z1bsp_load_t load = Load(Z1Map_Write(records), "maps/deep.bsp");
    // Compares only the beginning of the error, so further text after it is allowed.
    EXPECT_EQ(load.error.rfind("Mod_Z1BSP_LoadClipnodes: maps/deep.bsp: the clip hulls are deeper than 4096 levels", 0),
              0u)
        << load.error;
}

TEST_F(Z1BSPRobustness, AFaceReachingTheLightmapLimitStopsTheLoad)
{
    // The lengths are a single 16-unit step apart, which pins the limit between them: a room 4080
    // units long loads and one of 4096 is refused.
    const struct {
        float length;
        std::string error;
    } cases[] = {{4080, ""}, {4096, "Bad surface extents"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        z1map_t map = Z1Map_Room();
        // Moves just the far x side, which stretches the floor, the ceiling and the two long
        // walls.
        map.rooms[0].maxs[0] = c.length;
        const z1bsp_load_t load = Load(Z1Map_Make(map, Z1MAP_V29), "maps/long.bsp");
        EXPECT_EQ(load.error, c.error);
    }
}

// Random bytes and record fields of every variant: each file loads or is
// refused with a message, and either way nothing is left behind. (A host
// error on a dedicated server ends the process, so these run as a client.)
TEST_F(Z1BSPRobustness, RandomMutationsLoadOrAreRefusedCleanly)
{
    // Pairs the formats with other maps than the prefix test does, to reach further combinations.
    const z1map_file_t goods[] = {
        Z1Map_Make(Z1Map_DoorRoom(), Z1MAP_V29),
        Z1Map_Make(Z1Map_CutRoom(), Z1MAP_V30),
        Z1Map_Make(Z1Map_TwoRooms(), Z1MAP_BSP2),
        Z1Map_Make(Z1Map_Room(), Z1MAP_2PSB),
    };
    // Values around the edges of 8, 16 and 32 bits, both signs included, which upset counts and
    // offsets more often than evenly random numbers do.
    const std::int32_t interesting[] = {0, 1, -1, 2, 3, 4, 15, 16, 255, 256, 65535, 65536, INT_MAX, INT_MIN,
                                        0x7FFF, -0x8000, 1 << 24};
    // A fixed seed gives the same mutations on each run, so a round number in a failure can be
    // reproduced.
    std::mt19937 random(20261219);
    const std::size_t tempsize = temp_pool->totalsize;
    // The loop ends after 4000 rounds or 20 seconds, whichever comes first, so a slow machine does
    // fewer rounds but the same ones from the start.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int refused = 0, loaded = 0;
    std::string fault;                     // the first, reported after the capture where it can be seen
    Capture_Printed([&] {
        for (int round = 0; round < 4000 && std::chrono::steady_clock::now() < until && fault.empty(); ++round) {
            // Works on a copy; the rounds go through the four files in turn.
            z1map_file_t file = goods[round % 4];
            const int changes = 1 + int(random() % 4);
            for (int c = 0; c < changes; ++c) {
                // Keeps at least 4 bytes after the chosen place, so a 32-bit write stays within
                // the file.
                const std::size_t at = random() % (file.bsp.size() - 4);
                // Either one random byte, or a telling value written at the 4-byte boundary at or
                // below the place: 10 becomes 8, where 32-bit fields of the header lie.
                if (random() % 2)
                    file.bsp[at] = static_cast<std::uint8_t>(random());
                else
                    Z1Map_PutI32(file.bsp, at & ~std::size_t(3), interesting[random() % std::size(interesting)]);
            }
            // Cleared before the file is replaced, as the model cache could otherwise keep the
            // earlier result and skip the load.
            Mod_ForName("maps/mutant.bsp", nullptr)->loaded = 0;   // load even when the bytes came out the same
            WriteMap(file, "maps/mutant.bsp");
            const z1bsp_load_t load = LoadUncaptured("maps/mutant.bsp");
            // The record must be marked as loaded exactly when no error was raised; a refused file
            // marked as loaded counts as a failure just like a leak.
            if (scr_loadingscreen_depth != 0 || temp_pool->totalsize != tempsize ||
                load.mod->loaded != (load.error.empty() ? 1 : 0))
                fault = "round " + std::to_string(round) + " not refused cleanly: \"" + load.error + "\"";
            // The conditional picks which of the two counters is raised.
            ++(load.error.empty() ? loaded : refused);
        }
    });
    EXPECT_EQ(fault, "");
    // Both outcomes must have occurred: mutations that were all refused, or all accepted, would
    // leave half of the loader's behaviour unchecked.
    EXPECT_GT(refused, 0);
    EXPECT_GT(loaded, 0);
    // Uses the mutants' name, so the record that took all the damaged files has to accept a good
    // one.
    ExpectGoodFileLoads(goods[0], "maps/mutant.bsp");
}

// A version the choice table never sends here is still refused by the loader itself.
TEST_F(Z1BSPRobustness, AWrongVersionIsRefusedByTheLoader)
{
    z1map_file_t file = Z1Map_Make(Z1Map_Room(), Z1MAP_V29);
    // The version is the first 32-bit value of the file; the rest stays a valid V29 map, so
    // nothing else can cause the refusal.
    Z1Map_PutI32(file.bsp, 0, 31);
    model_t *mod = Mod_ForName("maps/v31.bsp", nullptr);
    // The loader is called directly here, so the test itself gives the model a memory pool and
    // makes it the current one before the call.
    mod->mempool = Mem_AllocPool(mod->name, 0, nullptr);
    loadmodel = mod;
    std::string error;
    Capture_Printed([&] {
        // The error capture sits inside the print capture, so the message is kept while anything
        // printed is held back.
        error = Capture_HostError([&] { Mod_Z1BSP_Load(mod, file.bsp.data(), file.bsp.data() + file.bsp.size()); });
    });
    EXPECT_EQ(error, "Mod_Z1BSP_Load: maps/v31.bsp has wrong version number 31: supported versions are 29 (Tolva), 30 "
                     "(Half-Life), \"BSP2\" or \"2PSB\" (rmze)");
    // The type text is set even though the load fails.
    EXPECT_STREQ(mod->modeldatatypestring, "Unknown BSP");
}

} // namespace
