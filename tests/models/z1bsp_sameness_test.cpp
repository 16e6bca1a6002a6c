// The tables a Z1 load builds, pinned by hashes taken before the loader was
// made faster: the stats line, the checksums, the mesh and the shadow mesh,
// portals and boxes, and every sub-model's records and hierarchy. A faster
// load must build the same bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "models/model_mesh.h"
#include "models/z1bsp_fixture.h"

namespace {

// FNV-1a over the bytes of what is added.
struct z1bsp_hash_t {
    // The 64-bit FNV offset basis, so a hash to which nothing was added still has this fixed
    // value.
    std::uint64_t value = 14695981039346656037ull;
    // Xors a byte in, then multiplies by the FNV prime modulo 2^64, so the same bytes in another
    // order give another value. Numbers go in as they lie in memory, which ties the pins to the
    // machine's byte order.
    void Bytes(const void *data, std::size_t size)
    {
        const auto *p = static_cast<const unsigned char *>(data);
        for (std::size_t i = 0; i < size; ++i)
            value = (value ^ p[i]) * 1099511628211ull;
    }
    // Hashes the object's raw bytes. Pass single fields, not whole records: padding bytes would go
    // in too, and pointers differ from run to run. Floats count by their bits, so -0 and 0 hash
    // differently.
    template <class T>
    void Add(const T &v) { Bytes(&v, sizeof(v)); }
    // The count goes in before the elements, so {1, 2} then {3} differs from {1} then {2, 3}. It
    // is a std::size_t, so its width is part of the pins. With a count of 0 the data is not read
    // and may be null.
    template <class T>
    void Array(const T *data, std::size_t count)
    {
        Add(count);
        if (count)
            Bytes(data, sizeof(T) * count);
    }
};

// Turns a tree pointer into a number that is the same in each run: null gives -1, node n gives n,
// and leaf n gives -2 - n, so leaf 0 is -2 and leaf 3 is -5. A set plane pointer marks a node; the
// casts rely on that.
int Z1BSP_LeafIndex(const model_t *mod, const bsp_nodehead_t *head)
{
    if (!head)
        return -1;
    if (head->plane)
        return int(static_cast<const bsp_node_t *>(head) - mod->brush.data_nodes);
    return -2 - int(static_cast<const bsp_leaf_t *>(head) - mod->brush.data_leafs);
}

void Z1BSP_HashBoxes(z1bsp_hash_t &h, const bsp_nodehead_t &head)
{
    h.Array(head.mins, 3);
    h.Array(head.maxs, 3);
    h.Add(head.combinedsupercontents);
}

// Walks the tables in a fixed order and adds fields one by one, with pointers turned into indexes.
// The order of the calls is part of the result: moving, adding or dropping one changes the pinned
// values even when the loader builds the same tables.
std::uint64_t Z1BSP_HashMap(const model_t *mod)
{
    z1bsp_hash_t h;
    const model_brush_t &brush = mod->brush;
    h.Add(brush.checksum);
    h.Add(brush.checksum2);
    const model_mesh_t &mesh = mod->surfmesh;
    h.Array(mesh.data_vertex3f, 3 * std::size_t(mesh.num_vertices));
    h.Array(mesh.data_normal3f, 3 * std::size_t(mesh.num_vertices));
    h.Array(mesh.data_texcoordtexture2f, 2 * std::size_t(mesh.num_vertices));
    h.Array(mesh.data_element3i, 3 * std::size_t(mesh.num_triangles));
    for (int i = 0; i < mod->num_surfaces; ++i)
        h.Add(mod->data_surfaces[i].num_firstshadowmeshtriangle);
    for (const shadowmesh_t *s = brush.shadowmesh; s; s = s->next) {
        h.Array(s->vertex3f, 3 * std::size_t(s->numverts));
        h.Array(s->element3i, 3 * std::size_t(s->numtriangles));
        // Both this array and the short elements may be missing. A missing one still adds a count
        // of 0, so whether it was built shows in the hash.
        h.Array(s->neighbor3i, s->neighbor3i ? 3 * std::size_t(s->numtriangles) : 0);
        h.Array(s->element3s, s->element3s ? 3 * std::size_t(s->numtriangles) : 0);
    }
    for (int i = 0; i < brush.num_portals; ++i) {
        const mportal_t &p = brush.data_portals[i];
        h.Add(Z1BSP_LeafIndex(mod, p.here));
        h.Add(Z1BSP_LeafIndex(mod, p.past));
        // The link to the next portal becomes an index into the portal table, with -1 for the end
        // of the list, so the order of the lists is pinned as well.
        h.Add(p.next ? int(p.next - brush.data_portals) : -1);
        h.Array(p.points, 3 * std::size_t(p.numpoints));
        h.Array(p.mins, 3);
        h.Array(p.maxs, 3);
        h.Array(p.plane.normal, 3);
        h.Add(p.plane.dist);
    }
    for (int i = 0; i < brush.num_leafs; ++i) {
        const bsp_leaf_t &leaf = brush.data_leafs[i];
        Z1BSP_HashBoxes(h, leaf);
        h.Add(Z1BSP_LeafIndex(mod, leaf.parent));
        h.Add(leaf.portals ? int(leaf.portals - brush.data_portals) : -1);
    }
    for (int i = 0; i < brush.num_nodes; ++i) {
        Z1BSP_HashBoxes(h, brush.data_nodes[i]);
        h.Add(Z1BSP_LeafIndex(mod, brush.data_nodes[i].parent));
    }
    for (int i = 0; i < brush.numsubmodels; ++i) {
        const model_t *sub = brush.submodels[i];
        h.Add(sub->firstmodelsurface);
        h.Add(sub->nummodelsurfaces);
        h.Array(sub->sortedmodelsurfaces, std::size_t(sub->nummodelsurfaces));
        h.Array(sub->normalmins, 3);
        h.Array(sub->normalmaxs, 3);
        h.Add(sub->radius);
        for (int s = 0; s < sub->brush.z1.num_light_styles; ++s) {
            const model_brush_lightstyleinfo_t &list = sub->brush.z1.data_light_styles[s];
            h.Add(list.style);
            h.Array(list.surfacelist, std::size_t(list.numsurfaces));
        }
        const bih_t &bih = sub->render_bih;
        for (int l = 0; l < bih.numleafs; ++l) {
            const bih_leaf_t &leaf = bih.leafs[l];
            h.Add(leaf.type);
            h.Array(leaf.mins, 3);
            h.Array(leaf.maxs, 3);
            h.Add(leaf.surfaceindex);
            h.Add(leaf.itemindex);
        }
        for (int n = 0; n < bih.numnodes; ++n) {
            const bih_node_t &node = bih.nodes[n];
            h.Add(node.type);
            h.Array(node.mins, 3);
            h.Array(node.maxs, 3);
            h.Add(node.front);
            h.Add(node.back);
            h.Add(node.frontmin);
            h.Add(node.backmax);
            // The whole child array goes in whatever the node's type uses, so slots without a
            // child must hold the same values in each load.
            h.Array(node.children, BIH_MAXCHILDREN);
        }
        h.Add(bih.rootnode);
    }
    return h.value;
}

using Z1BSPSameness = Z1BSPFixture;

// Loads maps of different shapes and formats and compares the printed stats line first, whose
// counts say more than a hash when something differs. The counts can be checked by hand: the 9 by
// 7 grid has 63 rooms of 6 faces, so 378 faces and 756 triangles.
TEST_F(Z1BSPSameness, LoadedTablesKeepTheirPinnedHashes)
{
    const struct {
        const char *name;
        z1map_t map;
        z1map_format_t format;
        const char *stats;
        std::uint64_t hash;
    } cases[] = {
        {"door", Z1Map_DoorRoom(), Z1MAP_V29,
         "Stats for z1bsp model \"maps/door.bsp\": 18 faces, 18 nodes, 14 leafs, 1 visleafs, 0 visleafportals, mesh: "
         "72 vertices, 36 triangles, 18 surfaces",
         2020243706899639439ull},
        {"two", Z1Map_TwoRooms(), Z1MAP_V30,
         "Stats for z1bsp model \"maps/two.bsp\": 12 faces, 12 nodes, 3 leafs, 2 visleafs, 0 visleafportals, mesh: "
         "48 vertices, 24 triangles, 12 surfaces",
         17936969192364194405ull},
        {"corridor", Z1Map_Corridor(20), Z1MAP_BSP2,
         "Stats for z1bsp model \"maps/corridor.bsp\": 6 faces, 25 nodes, 21 leafs, 20 visleafs, 38 visleafportals, "
         "mesh: 24 vertices, 12 triangles, 6 surfaces",
         6988340361114754183ull},
        {"grid", Z1Map_RoomGrid(9, 7), Z1MAP_2PSB,
         "Stats for z1bsp model \"maps/grid.bsp\": 378 faces, 330 nodes, 64 leafs, 63 visleafs, 0 visleafportals, "
         "mesh: 1512 vertices, 756 triangles, 378 surfaces",
         14827749916729466796ull},
        // Past 8,192 triangles: the weld and the neighbour search use larger tables.
        {"biggrid", Z1Map_RoomGrid(30, 25), Z1MAP_BSP2,
         "Stats for z1bsp model \"maps/biggrid.bsp\": 4500 faces, 3804 nodes, 751 leafs, 750 visleafs, 0 visleafportals, "
         "mesh: 18000 vertices, 9000 triangles, 4500 surfaces",
         17619593148528620464ull},
    };
    Cvar_SetValueQuick(&developer, 1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const z1bsp_load_t load = Load(Z1Map_Make(c.map, c.format), std::string("maps/") + c.name + ".bsp");
        ASSERT_EQ(load.error, "");
        const std::size_t at = load.printed.find("Stats for z1bsp model");
        ASSERT_NE(at, std::string::npos);
        // Cuts the line from its first word up to the newline, which is left out, so other printed
        // text does not matter.
        const std::string stats = load.printed.substr(at, load.printed.find('\n', at) - at);
        EXPECT_EQ(stats, c.stats);
        EXPECT_EQ(Z1BSP_HashMap(load.mod), c.hash) ;
    }
    Cvar_SetValueQuick(&developer, 0);
}

// Empty sub-models on the world's head and on a door's, next to each other
// and apart: their tree walks leave the tables as one walk each would.
TEST_F(Z1BSPSameness, SubmodelsSharingHeadsKeepTheirPinnedHash)
{
    z1map_records_t records = Z1Map_Build(Z1Map_DoorRoom(), Z1MAP_V29);
    z1map_submodel_t world = records.submodels[0], door = records.submodels[1];
    // Changes the two copies, so the sub-models already in the records keep their faces. The ones
    // added below share their head nodes but have no surfaces.
    world.numfaces = door.numfaces = 0;
    // The order gives both cases: equal heads in a row (world, world, door, door) and the same
    // heads again after a different one (world, door).
    for (const z1map_submodel_t &extra : {world, world, door, door, world, door})
        records.submodels.push_back(extra);
    const z1bsp_load_t load = Load(Z1Map_Write(records), "maps/heads.bsp");
    ASSERT_EQ(load.error, "");
    EXPECT_EQ(load.mod->brush.numsubmodels, int(records.submodels.size()));
    EXPECT_EQ(Z1BSP_HashMap(load.mod), 10846140550021884025ull);
}

} // namespace
