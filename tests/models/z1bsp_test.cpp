// The Z1 map loader on whole maps of every version: the tables it builds,
// the checksums, the sub-model records, portals and node boxes, the shadow
// mesh, the contents conversions, the visibility decoder and the normal and
// tangent needs that material scripts give a map.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "models/model_mesh.h"
#include "models/model_z3shader.h"
#include "models/z1bsp_fixture.h"
#include "world/collision.h"

namespace {

// A map description and the name that a failure trace shows for it; the format is chosen
// separately by the test.
struct z1bsp_variant_t {
    const char *name;
    z1map_t map;
};

std::vector<z1bsp_variant_t> Variants()
{
    return {
        {"room", Z1Map_Room()},     {"door room", Z1Map_DoorRoom()}, {"cut room", Z1Map_CutRoom()},
        {"two rooms", Z1Map_TwoRooms()}, {"corridor", Z1Map_Corridor(20)},
    };
}

// Indexed by the enum's value, so the names must stay in the order of the z1map_format_t
// enumerators. The load test compares them with the model's own type string.
const char *FormatName(z1map_format_t format)
{
    static const char *const names[] = {"Z1BSP", "HLBSP", "Z1BSP2", "Z1BSP2rmze"};
    return names[format];
}

using Z1BSPLoad = Z1BSPFixture;

// Builds the file from records and compares the loaded counts with those same records, so the
// expected numbers follow the map and format. Each combination runs under a trace that names both.
TEST_F(Z1BSPLoad, EveryVariantLoadsInEveryVersion)
{
    for (z1map_format_t format : z1bsp_formats) {
        for (const z1bsp_variant_t &variant : Variants()) {
            SCOPED_TRACE(std::string(FormatName(format)) + " " + variant.name);
            const z1map_records_t records = Z1Map_Build(variant.map, format);
            const z1map_file_t file = Z1Map_Write(records);
            const z1bsp_load_t load = Load(file);
            ASSERT_EQ(load.error, "");
            const model_t *mod = load.mod;
            const model_brush_t &brush = mod->brush;
            EXPECT_EQ(mod->type, mod_brushz1);
            EXPECT_STREQ(mod->modeldatatypestring, FormatName(format));
            EXPECT_EQ(brush.ishlbsp, format == Z1MAP_V30);
            // Both wide formats set this flag; the next one tells Z1MAP_2PSB from Z1MAP_BSP2.
            EXPECT_EQ(brush.isbsp2, format == Z1MAP_BSP2 || format == Z1MAP_2PSB);
            EXPECT_EQ(brush.isbsp2rmze, format == Z1MAP_2PSB);
            // Goes through the loader's full set of hulls. The box sizes depend on the format, and
            // clip_size must agree with the two corners.
            for (int hull = 0; hull < BSP_MAXHULLS; ++hull) {
                float mins[3], maxs[3];
                Z1Map_HullBox(format, hull, mins, maxs);
                for (int k = 0; k < 3; ++k) {
                    EXPECT_EQ(brush.z1.hulls[hull].clip_mins[k], mins[k]) << hull;
                    EXPECT_EQ(brush.z1.hulls[hull].clip_maxs[k], maxs[k]) << hull;
                    EXPECT_EQ(brush.z1.hulls[hull].clip_size[k], maxs[k] - mins[k]) << hull;
                }
            }
            EXPECT_EQ(brush.num_planes, int(records.planes.size()));
            EXPECT_EQ(brush.num_nodes, int(records.nodes.size()));
            EXPECT_EQ(brush.num_leafs, int(records.leafs.size()));
            EXPECT_EQ(brush.num_leafsurfaces, int(records.leaffaces.size()));
            EXPECT_EQ(brush.numsubmodels, int(records.submodels.size()));
            EXPECT_EQ(brush.num_pvsclusters, records.submodels[0].visleafs);
            // One bit per cluster, rounded up to whole bytes: the corridor's 20 visible leafs need
            // (20 + 7) / 8 = 3 bytes.
            EXPECT_EQ(brush.num_pvsclusterbytes, (records.submodels[0].visleafs + 7) / 8);
            EXPECT_EQ(brush.z1.numvertexes, int(records.vertexes.size()));
            EXPECT_EQ(brush.z1.numedges, int(records.edges.size()));
            EXPECT_EQ(brush.z1.numsurfedges, int(records.surfedges.size()));
            EXPECT_EQ(brush.z1.numtexinfo, int(records.texinfo.size()));
            EXPECT_EQ(brush.z1.numclipnodes, int(records.clipnodes.size()));
            EXPECT_EQ(mod->num_surfaces, int(records.faces.size()));
            EXPECT_EQ(mod->num_textures, int(records.textures.size()) + 2 + 1);   // one sky twin
            // The faces of these maps are quads and share no vertices in the mesh: 4 vertices and
            // 2 triangles for each face, so 6 faces give 24 and 12.
            EXPECT_EQ(mod->surfmesh.num_vertices, int(records.faces.size()) * 4);
            EXPECT_EQ(mod->surfmesh.num_triangles, int(records.faces.size()) * 2);
            EXPECT_EQ(brush.checksum, Z1BSP_ExpectedChecksum(file, false));
            EXPECT_EQ(brush.checksum2, Z1BSP_ExpectedChecksum(file, true));
            EXPECT_NE(brush.checksum, brush.checksum2);
            EXPECT_STREQ(brush.entities, records.entities.c_str());
            EXPECT_EQ(brush.z1.data_compressedpvs, nullptr);     // decoded, then freed
            EXPECT_EQ(mod->soundfromcenter, 1);
            EXPECT_EQ(brush.skymasking, 1);
            EXPECT_EQ(mod->numframes, 2);
            EXPECT_EQ(mod->numskins, 1);
            EXPECT_NE(mod->Draw, nullptr);
            EXPECT_EQ(mod->TraceBrush, nullptr);
            EXPECT_EQ(brush.NativeContentsFromSuperContents(SUPERCONTENTS_WATER), CONTENTS_WATER);
            // Back at 0 after a load, so whatever raised the depth on the way was matched by a
            // step down.
            EXPECT_EQ(scr_loadingscreen_depth, 0);
        }
    }
}

// Changes one thing at a time in the same base map. The first checksum must notice each change;
// the second must stay equal for the visibility, node and leaf changes and differ for the vertex
// and plane ones.
TEST_F(Z1BSPLoad, SecondChecksumLeavesOutVisibilityNodesAndLeafs)
{
    const z1map_records_t base = Z1Map_Build(Z1Map_CutRoom(), Z1MAP_V29);
    const struct {
        const char *why;
        void (*change)(z1map_records_t &);
        bool samesecond;
    } cases[] = {
        {"visibility", [](z1map_records_t &r) { r.visibility.push_back(0); }, true},
        {"node box", [](z1map_records_t &r) { r.nodes[0].maxs[2] += 16; }, true},
        {"leaf sounds", [](z1map_records_t &r) { r.leafs[1].ambient[0] = 99; }, true},
        {"vertex", [](z1map_records_t &r) { r.vertexes[0].point[0] += 1; }, false},
        {"plane type", [](z1map_records_t &r) { r.planes[0].type = 5; }, false},
    };
    const z1map_file_t basefile = Z1Map_Write(base);
    // Loaded under a name that the changed maps do not use, because first.mod is read again after
    // each later load.
    const z1bsp_load_t first = Load(basefile, "maps/a.bsp");
    ASSERT_EQ(first.error, "");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // A fresh copy for each case, so changes do not add up and a difference has one cause.
        z1map_records_t changed = base;
        c.change(changed);
        const z1bsp_load_t load = Load(Z1Map_Write(changed), "maps/b.bsp");
        ASSERT_EQ(load.error, "");
        EXPECT_NE(load.mod->brush.checksum, first.mod->brush.checksum);
        EXPECT_EQ(load.mod->brush.checksum2 == first.mod->brush.checksum2, c.samesecond);
    }
}

// The end of a lump may equal the file size but not pass it. With the lump at offset N and L bytes
// long in a file of N + L bytes, length L loads and length L + 1 is refused, with the lump's
// number, offset, size and the file size in the error.
TEST_F(Z1BSPLoad, LumpEndingAtTheFileEndLoadsAndOneBytePastIsRefused)
{
    z1map_file_t file = Z1Map_Make(Z1Map_Room(), Z1MAP_V29);
    const z1map_lump_t entities = file.lumps[Z1MAP_LUMP_ENTITIES];
    // The entity lump moved to the end of the file: exactly there, then one byte longer.
    const std::uint32_t at = std::uint32_t(file.bsp.size());
    file.bsp.insert(file.bsp.end(), file.bsp.begin() + entities.offset,
                    file.bsp.begin() + entities.offset + entities.length);
    Z1Map_SetLump(file, Z1MAP_LUMP_ENTITIES, std::int32_t(at), std::int32_t(entities.length));
    EXPECT_EQ(Load(file).error, "");
    Z1Map_SetLump(file, Z1MAP_LUMP_ENTITIES, std::int32_t(at), std::int32_t(entities.length + 1));
    EXPECT_EQ(Load(file).error, "Mod_Z1BSP_Load: maps/room.bsp has invalid lump 0 (offset " + std::to_string(at) +
                                    ", size " + std::to_string(entities.length + 1) + ", file size " +
                                    std::to_string(file.bsp.size()) + ")\n");
}

// Sub-model records are copies of the map with their own range, hulls,
// bounds and lists; the map's own services stay with the map.
TEST_F(Z1BSPLoad, SubmodelsAreRecordsOfTheirOwnUnderTheMap)
{
    const z1map_records_t records = Z1Map_Build(Z1Map_DoorRoom(), Z1MAP_V29);
    const z1bsp_load_t load = Load(Z1Map_Write(records));
    ASSERT_EQ(load.error, "");
    model_t *map = load.mod;
    ASSERT_EQ(map->brush.numsubmodels, 3);
    // Entry 0 is the map itself and not a separate record, so the loop over the records starts at
    // 1.
    EXPECT_EQ(map->brush.submodels[0], map);
    for (int i = 1; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::string name = "*" + std::to_string(i);
        // A name such as *1 does not say which map it belongs to, so the map's path is given with
        // it.
        model_t *sub = Mod_ForName(name.c_str(), "maps/room.bsp");
        EXPECT_EQ(map->brush.submodels[i], sub);
        EXPECT_EQ(sub->brush.parentmodel, map);
        EXPECT_EQ(sub->brush.submodel, i);
        EXPECT_EQ(sub->mempool, nullptr);
        EXPECT_EQ(sub->loaded, 0);
        EXPECT_EQ(sub->brush.GetPVS, nullptr);
        EXPECT_EQ(sub->brush.AmbientSoundLevelsForPoint, nullptr);
        const z1map_submodel_t &file = records.submodels[std::size_t(i)];
        EXPECT_EQ(sub->firstmodelsurface, file.firstface);
        EXPECT_EQ(sub->nummodelsurfaces, file.numfaces);
        // Head nodes come from the file for the first BSP_FILEHULLS hulls, so the check stops
        // there and not at BSP_MAXHULLS.
        for (int hull = 0; hull < BSP_FILEHULLS; ++hull)
            EXPECT_EQ(sub->brush.z1.hulls[hull].firstclipnode, file.headnode[hull]) << hull;
        // The clip nodes are shared with the map and not copied. What sets a sub-model's hull
        // apart is where its walk starts, while the last valid index stays the map's.
        EXPECT_EQ(sub->brush.z1.hulls[1].clipnodes, map->brush.z1.hulls[1].clipnodes);
        EXPECT_EQ(sub->brush.z1.hulls[1].lastclipnode, map->brush.z1.numclipnodes - 1);
        for (int k = 0; k < 3; ++k) {
            // The loader widens the file's box by one unit on each side: 0 to 64 becomes -1 to 65.
            EXPECT_EQ(sub->normalmins[k], file.mins[k] - 1);
            EXPECT_EQ(sub->normalmaxs[k], file.maxs[k] + 1);
        }
        // The farthest reach on each axis gives the radii that hold under rotation. Turning by yaw
        // sweeps a circle in x and y and leaves z alone; free rotation adds z. With reaches of 3,
        // 4 and 12, the yaw radius is 5 and the full radius is 13.
        const float x = std::max(std::fabs(sub->normalmins[0]), std::fabs(sub->normalmaxs[0]));
        const float y = std::max(std::fabs(sub->normalmins[1]), std::fabs(sub->normalmaxs[1]));
        const float z = std::max(std::fabs(sub->normalmins[2]), std::fabs(sub->normalmaxs[2]));
        const float r = std::sqrt(x * x + y * y);
        EXPECT_FLOAT_EQ(sub->yawmaxs[0], r);
        EXPECT_FLOAT_EQ(sub->yawmins[2], sub->normalmins[2]);
        EXPECT_FLOAT_EQ(sub->radius, std::sqrt(z * z + r * r));
        EXPECT_FLOAT_EQ(sub->rotatedmins[1], -sub->radius);
        // Its draw order lists its own surfaces, grouped by material.
        std::vector<int> sorted(sub->sortedmodelsurfaces, sub->sortedmodelsurfaces + sub->nummodelsurfaces);
        // Grouping is checked by comparing texture pointers in list order. The entries are indexes
        // into the map-wide surface table, not offsets from the sub-model's first surface.
        for (std::size_t s = 1; s < sorted.size(); ++s)
            EXPECT_LE(sub->data_surfaces[sorted[s - 1]].texture, sub->data_surfaces[sorted[s]].texture);
        // Sorting by number drops the draw order, so the loop below can show that the list holds
        // each surface of the range exactly once.
        std::sort(sorted.begin(), sorted.end());
        for (int s = 0; s < sub->nummodelsurfaces; ++s)
            EXPECT_EQ(sorted[std::size_t(s)], file.firstface + s);
        // One light-style list per style its surfaces use: here style 0 on all six.
        ASSERT_EQ(sub->brush.z1.num_light_styles, 1);
        const model_brush_lightstyleinfo_t &styles = sub->brush.z1.data_light_styles[0];
        EXPECT_EQ(styles.style, 0);
        EXPECT_EQ(styles.numsurfaces, 6);
        EXPECT_EQ(styles.surfacelist[0], file.firstface);
        // The record starts as a copy of the map, so a list or hierarchy left unreplaced would
        // still point at the map's tables. These two checks would catch that.
        EXPECT_NE(sub->brush.z1.data_light_styles, map->brush.z1.data_light_styles);
        EXPECT_NE(sub->render_bih.leafs, map->render_bih.leafs);
    }
    // The map's styles: the lit walls (style 0); sky and liquid have none.
    ASSERT_EQ(map->brush.z1.num_light_styles, 1);
    EXPECT_EQ(map->brush.z1.data_light_styles[0].numsurfaces, 5);
    EXPECT_NE(map->DrawSky, nullptr);
    EXPECT_EQ(Mod_ForName("*1", "maps/room.bsp")->DrawSky, nullptr);
    // The map is listed with its sub-model count, the records are not.
    const std::string list = Capture_Printed([] { Cmd_ExecuteString("modellist", CMD_SRC_CONSOLE, true); });
    EXPECT_NE(list.find(" maps/room.bsp (3 submodels)\n"), std::string::npos) << list;
    EXPECT_EQ(list.find("*1"), std::string::npos) << list;
}

TEST_F(Z1BSPLoad, AnEmptySubmodelIsReportedAndHasNoLightStyles)
{
    z1map_records_t records = Z1Map_Build(Z1Map_DoorRoom(), Z1MAP_V29);
    // Takes the faces from the last sub-model but keeps its record and head nodes, so the map
    // still loads and prints a warning.
    records.submodels[2].numfaces = 0;
    const z1bsp_load_t load = Load(Z1Map_Write(records));
    ASSERT_EQ(load.error, "");
    EXPECT_NE(load.printed.find("warning: empty submodel *2 in maps/room.bsp\n"), std::string::npos) << load.printed;
    const model_t *sub = Mod_ForName("*2", "maps/room.bsp");
    // With no surfaces there is nothing to build a list from, so the values copied from the map
    // must be cleared and not left in place.
    EXPECT_EQ(sub->brush.z1.num_light_styles, 0);
    EXPECT_EQ(sub->brush.z1.data_light_styles, nullptr);
    EXPECT_EQ(sub->render_bih.numleafs, 0);   // not the map's hierarchy
    EXPECT_EQ(sub->render_bih.leafs, nullptr);
}

// The cut room's two leafs meet in one portal: a one-way portal each way.
// Portals to the walls bound each leaf too, so the rebuilt leaf boxes are
// the leafs' true spaces, whatever boxes the file gave.
TEST_F(Z1BSPLoad, PortalsJoinLeafsWithClustersAndRebuildTheBoxes)
{
    // Keeps the true boxes apart from the records that get written, to compare against later.
    const z1map_records_t truth = Z1Map_Build(Z1Map_CutRoom(), Z1MAP_V29);
    z1map_records_t records = truth;
    for (z1map_leaf_t &leaf : records.leafs)
        for (int k = 0; k < 3; ++k) {
            // Makes the file's boxes plainly wrong, 1000 units too large on each side, so a box
            // kept from the file can be told from one rebuilt from portals.
            leaf.mins[k] -= 1000;
            leaf.maxs[k] += 1000;
        }
    const z1map_file_t file = Z1Map_Write(records);
    // Boxes are rebuilt when both settings are on. With portals but no recalculation the file's
    // boxes stay, and with recalculation but no portals there is nothing to rebuild them from, so
    // they stay too.
    const struct {
        int portalize;
        int recalculate;
        int portals;
        bool fileboxes;
    } cases[] = {{1, 1, 2, false}, {1, 0, 2, true}, {0, 1, 0, true}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.portalize << c.recalculate);
        Cvar_SetValueQuick(&mod_bsp_portalize, float(c.portalize));
        Cvar_SetValueQuick(&mod_recalculatenodeboxes, float(c.recalculate));
        const z1bsp_load_t load = Load(file, "maps/cut" + std::to_string(n++) + ".bsp");
        ASSERT_EQ(load.error, "");
        const model_brush_t &brush = load.mod->brush;
        ASSERT_EQ(brush.num_portals, c.portals);
        // The cut is a rectangle, so a portal has 4 points and the pair has 8.
        EXPECT_EQ(brush.num_portalpoints, c.portals * 4);
        const bsp_leaf_t &a = brush.data_leafs[1], &b = brush.data_leafs[2];
        if (c.portals) {
            const mportal_t &forward = brush.data_portals[0], &reverse = brush.data_portals[1];
            EXPECT_EQ(forward.here, reverse.past);
            EXPECT_EQ(forward.past, reverse.here);
            // Which of the two leafs owns the first portal is left open; what counts is that the
            // leafs hold one portal of the pair each.
            EXPECT_TRUE((a.portals == &forward && b.portals == &reverse) ||
                        (a.portals == &reverse && b.portals == &forward));
            EXPECT_EQ(forward.plane.normal[0], -reverse.plane.normal[0]);
            EXPECT_EQ(std::fabs(forward.plane.normal[0]), 1.0f);
            // The axial plane types are for normals along the positive axis. The portal facing the
            // other way has normal -1 on x and so counts as non-axial.
            EXPECT_EQ(forward.plane.type, forward.plane.normal[0] > 0 ? PLANE_X : PLANE_NONAXIAL);
            // The cut at x = 128 across the room, its points in reverse order the other way.
            EXPECT_EQ(forward.mins[0], 128.0f);
            EXPECT_EQ(forward.maxs[0], 128.0f);
            EXPECT_EQ(forward.mins[1], 0.0f);
            EXPECT_EQ(forward.maxs[1], 256.0f);
            EXPECT_EQ(forward.maxs[2], 128.0f);
            // Point j of one portal is point 3 - j of the other: 0 pairs with 3 and 1 with 2. The
            // winding turns round together with the normal.
            for (int j = 0; j < 4; ++j)
                for (int k = 0; k < 3; ++k)
                    EXPECT_EQ(forward.points[3 * j + k], reverse.points[3 * (3 - j) + k]);
            // The portal's plane faces the leaf past it.
            const int past = int(forward.past - brush.data_leafs);
            // The middle of the leaf on x is enough, since the normal lies along that axis. For
            // normal -1 and distance -128, a centre at 64 gives -64 + 128 = 64, which is in front.
            const float centre = (truth.leafs[std::size_t(past)].mins[0] + truth.leafs[std::size_t(past)].maxs[0]) / 2;
            EXPECT_GT(forward.plane.normal[0] * centre - forward.plane.dist, 0.0f);
        }
        // Starts at leaf 1, because leaf 0 is the shared solid leaf and not a space of the room.
        for (int i = 1; i <= 2; ++i)
            for (int k = 0; k < 3; ++k) {
                const z1map_leaf_t &expected = (c.fileboxes ? records : truth).leafs[std::size_t(i)];
                EXPECT_EQ(brush.data_leafs[i].mins[k], expected.mins[k]) << i;
                EXPECT_EQ(brush.data_leafs[i].maxs[k], expected.maxs[k]) << i;
            }
        if (!c.fileboxes)
            for (int k = 0; k < 3; ++k) {
                // The root node splits the room into these two leafs, so its rebuilt box must be
                // exactly the union of theirs.
                EXPECT_EQ(brush.data_nodes[0].mins[k], std::min(a.mins[k], b.mins[k]));
                EXPECT_EQ(brush.data_nodes[0].maxs[k], std::max(a.maxs[k], b.maxs[k]));
            }
    }
}

TEST_F(Z1BSPLoad, LeafsOutsideTheWorldTreeKeepAnEmptyBox)
{
    const z1bsp_load_t load = Load(Z1Map_Make(Z1Map_DoorRoom(), Z1MAP_V29));
    ASSERT_EQ(load.error, "");
    const model_brush_t &brush = load.mod->brush;
    const bsp_leaf_t &block = brush.data_leafs[brush.num_leafs - 1];   // a block's empty leaf
    // The starting value of a rebuild is an inside-out box, with mins far above maxs, so the first
    // point added would become the box. No portal point reaches this leaf, so it keeps that value.
    EXPECT_EQ(block.mins[0], 2000000000.0f);
    EXPECT_EQ(block.maxs[0], -2000000000.0f);
    EXPECT_EQ(block.portals, nullptr);
}

TEST_F(Z1BSPLoad, ClosedRoomsShareNoPortalAndWaterAlphaFollowsVisibility)
{
    z1map_t map = Z1Map_TwoRooms();
    map.rooms[1].contents = Z1MAP_CONTENTS_WATER;
    const z1bsp_load_t seen = Load(Z1Map_Make(map, Z1MAP_V29));
    ASSERT_EQ(seen.error, "");
    EXPECT_EQ(seen.mod->brush.num_portals, 0);
    EXPECT_EQ(seen.mod->brush.supportwateralpha, 0);   // the water room sees no empty room
    // The checks on the first load are finished by here; both loads use the fixture's default map
    // name, so the earlier model is not read after this.
    map.vis = false;
    const z1bsp_load_t blind = Load(Z1Map_Make(map, Z1MAP_V29));
    ASSERT_EQ(blind.error, "");
    EXPECT_EQ(blind.mod->brush.supportwateralpha, 1);  // no visibility: every row sees all
    const model_brush_t &brush = blind.mod->brush;
    // Whole bytes are compared, spare bits included: two clusters need two bits, yet the single
    // byte of a row is 255.
    for (int i = 0; i < brush.num_pvsclusters * brush.num_pvsclusterbytes; ++i)
        EXPECT_EQ(brush.data_pvsclusters[i], 255);
}

TEST_F(Z1BSPLoad, ClustersAndVisibilityRowsFollowTheLeafs)
{
    const z1map_records_t records = Z1Map_Build(Z1Map_Corridor(12, 1), Z1MAP_V29);
    const z1bsp_load_t load = Load(Z1Map_Write(records));
    ASSERT_EQ(load.error, "");
    const model_brush_t &brush = load.mod->brush;
    ASSERT_EQ(brush.num_pvsclusters, 12);
    // Leaf 0 is the solid leaf and has no cluster, so leaf i has cluster i - 1.
    EXPECT_EQ(brush.data_leafs[0].clusterindex, -1);
    for (int i = 1; i <= 12; ++i) {
        EXPECT_EQ(brush.data_leafs[i].clusterindex, i - 1);
        // Each cluster sees itself and its neighbour on each side.
        const unsigned char *row = brush.data_pvsclusters + (i - 1) * brush.num_pvsclusterbytes;
        // The cluster's number over 8 picks the byte and its low three bits pick the bit, lowest
        // first: cluster 9 is bit 1 of byte 1.
        for (int c = 0; c < 12; ++c)
            EXPECT_EQ((row[c >> 3] >> (c & 7) & 1) != 0, std::abs(c - (i - 1)) <= 1) << i << " sees " << c;
    }
    // Eleven cuts, a portal each way.
    EXPECT_EQ(brush.num_portals, 22);
}

// Hull 0 has no clip nodes of its own in the file but mirrors the drawing tree: clip node i stands
// for node i, with the same plane and children, so its last index is the last node.
TEST_F(Z1BSPLoad, NodeTreeHasParentsAndHullZeroFollowsIt)
{
    const z1bsp_load_t load = Load(Z1Map_Make(Z1Map_DoorRoom(), Z1MAP_2PSB));
    ASSERT_EQ(load.error, "");
    const model_brush_t &brush = load.mod->brush;
    const hull_t &hull = brush.z1.hulls[0];
    EXPECT_EQ(hull.lastclipnode, brush.num_nodes - 1);
    EXPECT_EQ(brush.data_nodes[0].parent, nullptr);
    for (int i = 0; i < brush.num_nodes; ++i) {
        const bsp_node_t &node = brush.data_nodes[i];
        EXPECT_EQ(hull.clipnodes[i].planenum, node.plane - brush.data_planes);
        for (int side = 0; side < 2; ++side) {
            const bsp_nodehead_t *child = node.children[side];
            if (child != brush.data_leafs) {       // the one solid leaf has many parents
                EXPECT_EQ(child->parent, &node) << i;
            }
            // A child that is a node keeps its index, and a leaf is replaced by its contents
            // value. Node 5 gives 5, while a solid leaf gives CONTENTS_SOLID.
            const int expected = child->plane ? int(static_cast<const bsp_node_t *>(child) - brush.data_nodes)
                                              : static_cast<const bsp_leaf_t *>(child)->contents;
            EXPECT_EQ(hull.clipnodes[i].children[side], expected);
        }
    }
}

TEST_F(Z1BSPLoad, ShadowMeshNumbersTheSurfacesTrianglesOnAClientOnly)
{
    const z1map_file_t file = Z1Map_Make(Z1Map_DoorRoom(), Z1MAP_V29);
    const z1bsp_load_t client = Load(file);
    ASSERT_EQ(client.error, "");
    const model_t *mod = client.mod;
    ASSERT_NE(mod->brush.shadowmesh, nullptr);
    EXPECT_EQ(mod->brush.shadowmesh->numtriangles, mod->surfmesh.num_triangles);
    EXPECT_NE(mod->brush.shadowmesh->neighbor3i, nullptr);   // shadow volumes are on
    // The first triangles form a running sum in surface order. With two triangles to a surface
    // they go up in steps of two, so a gap or overlap would show here.
    for (int i = 1; i < mod->num_surfaces; ++i)
        EXPECT_EQ(mod->data_surfaces[i].num_firstshadowmeshtriangle,
                  mod->data_surfaces[i - 1].num_firstshadowmeshtriangle + mod->data_surfaces[i - 1].num_triangles);
    // Set after the client's load, since the state at load time decides whether the shadow mesh
    // and lightmaps are made.
    cls.state = CA_DEDICATED;
    const z1bsp_load_t server = Load(file, "maps/server.bsp");
    ASSERT_EQ(server.error, "");
    EXPECT_EQ(server.mod->brush.shadowmesh, nullptr);
    EXPECT_EQ(server.mod->brush.z1.num_lightmaps, 0);
    // A server still needs the geometry and the hierarchy, so these must be there although the
    // data for drawing is left out. The second map name keeps the client's model readable for the
    // comparison.
    EXPECT_EQ(server.mod->surfmesh.num_triangles, mod->surfmesh.num_triangles);
    EXPECT_NE(server.mod->render_bih.numleafs, 0);
}

TEST(Z1BSPContents, NativeAndSuperContentsConvert)
{
    // The table ends with values outside the known set, -7 and 3, which convert to 0 just as empty
    // does.
    const struct {
        int native;
        int super;
    } fromnative[] = {
        {CONTENTS_SKY, SUPERCONTENTS_SKY | SUPERCONTENTS_NODROP | SUPERCONTENTS_OPAQUE},
        {CONTENTS_LAVA, SUPERCONTENTS_LAVA | SUPERCONTENTS_NODROP},
        {CONTENTS_SLIME, SUPERCONTENTS_SLIME},
        {CONTENTS_WATER, SUPERCONTENTS_WATER},
        {CONTENTS_SOLID, SUPERCONTENTS_SOLID | SUPERCONTENTS_OPAQUE},
        {CONTENTS_EMPTY, 0},
        {-7, 0},
        {3, 0},
    };
    for (const auto &c : fromnative)
        EXPECT_EQ(Mod_Z1BSP_SuperContentsFromNativeContents(c.native), c.super) << c.native;
    // Several bits can be set but one native value comes out, so the rows pair neighbours to pin
    // the order: solid or body, then sky, lava, slime and water. A bit with no native match, such
    // as the player clip, gives empty.
    const struct {
        int super;
        int native;
    } fromsuper[] = {
        {SUPERCONTENTS_BODY | SUPERCONTENTS_WATER, CONTENTS_SOLID},
        {SUPERCONTENTS_SOLID | SUPERCONTENTS_SKY, CONTENTS_SOLID},
        {SUPERCONTENTS_SKY | SUPERCONTENTS_LAVA, CONTENTS_SKY},
        {SUPERCONTENTS_LAVA | SUPERCONTENTS_SLIME, CONTENTS_LAVA},
        {SUPERCONTENTS_SLIME | SUPERCONTENTS_WATER, CONTENTS_SLIME},
        {SUPERCONTENTS_WATER, CONTENTS_WATER},
        {SUPERCONTENTS_PLAYERCLIP, CONTENTS_EMPTY},
        {0, CONTENTS_EMPTY},
    };
    for (const auto &c : fromsuper)
        EXPECT_EQ(Mod_Z1BSP_NativeContentsFromSuperContents(c.super), c.native) << c.super;
}

// The reference: a plain reading of the row code, which reports how far it got.
std::string ReferenceDecompress(const std::vector<unsigned char> &in, std::vector<unsigned char> *out)
{
    std::size_t i = 0, o = 0;
    while (o < out->size()) {
        if (i >= in.size())
            return "input underrun";
        if (in[i]) {
            (*out)[o++] = in[i++];
            continue;
        }
        // A zero as the last byte has no count after it, which is a different fault from running
        // out between codes.
        if (i + 1 >= in.size())
            return "input underrun (during zero-run)";
        const std::size_t run = in[i + 1];
        i += 2;
        // A run that does not fit is refused whole: none of its zeros are written, and what was
        // decoded before it stays.
        if (o + run > out->size())
            return "output overrun";
        for (std::size_t z = 0; z < run; ++z)
            (*out)[o++] = 0;
    }
    return "";
}

TEST(Z1BSPDecompressVis, MatchesAReferenceDecoderOverRandomRows)
{
    model_t model;
    Str_SNPrintf(model.name, sizeof(model.name), "maps/vis.bsp");
    // The decoder takes the model's name for its messages from this global, so it must be set
    // before the first call. It points at a local and is cleared before that goes away.
    loadmodel = &model;
    // A fixed seed, so a failing round number means the same input in the next run.
    std::mt19937 random(1234);
    for (int round = 0; round < 3000; ++round) {
        SCOPED_TRACE(round);
        // Rows have 1 to 40 bytes and inputs 0 to 47, so empty inputs, short inputs and leftover
        // bytes turn up.
        const std::size_t rowsize = random() % 40 + 1;
        std::vector<unsigned char> in(random() % 48);
        // Two bytes out of three on average are drawn from 0 to 3, which makes zeros and short
        // runs common. The rest take the full range and bring the long runs that do not fit.
        for (unsigned char &b : in)
            b = random() % 3 ? static_cast<unsigned char>(random() % 4) : static_cast<unsigned char>(random());
        // Both start with the same filler, so after a fault the part of the row that was not
        // reached must still match. The 8 extra bytes of actual are the guard checked below.
        std::vector<unsigned char> expected(rowsize, 0xAB), actual(rowsize + 8, 0xAB);
        const std::string fault = ReferenceDecompress(in, &expected);
        // The input in a block of its own size and the row before a guard, so ASan and the check see overruns.
        std::unique_ptr<unsigned char[]> input(new unsigned char[in.size() + 1]);
        std::copy(in.begin(), in.end(), input.get());
        const std::string printed = Capture_Printed([&] {
            Mod_Z1BSP_DecompressVis(input.get(), input.get() + in.size(), actual.data(), actual.data() + rowsize);
        });
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), actual.begin()));
        for (std::size_t g = rowsize; g < actual.size(); ++g)
            EXPECT_EQ(actual[g], 0xAB);
        if (fault.empty())
            EXPECT_EQ(printed, "");
        else
            EXPECT_EQ(printed.rfind("Mod_Z1BSP_DecompressVis: " + fault + " on model \"maps/vis.bsp\" (decompressed ", 0),
                      0u)
                << printed;
    }
    // A zero with a count of 0 writes nothing and decoding goes on.
    const unsigned char zeros[] = {7, 0, 0, 9, 0, 2};
    // Filled with ones, so the zeros at the end must have been written. The codes read as 7, then
    // a run of none, then 9, then a run of two.
    unsigned char row[4] = {1, 1, 1, 1};
    EXPECT_EQ(Capture_Printed([&] { Mod_Z1BSP_DecompressVis(zeros, zeros + 6, row, row + 4); }), "");
    EXPECT_EQ(std::vector<unsigned char>(row, row + 4), (std::vector<unsigned char>{7, 9, 0, 0}));
    loadmodel = nullptr;
}

// Environment-mapped first layers need normals; deforms need normals, and
// autosprites tangents too.
TEST_F(Z1BSPLoad, MaterialScriptsOfTheTexturesSetTheNormalAndTangentNeeds)
{
    const struct {
        const char *script;
        int wantnormals;
        int wanttangents;
    } cases[] = {
        {"", 0, 0},
        {"wall\n{\n\t{\n\t\tmap textures/wall\n\t\ttcgen environment\n\t}\n}\n", 1, 0},
        {"wall\n{\n\tdeformvertexes wave 100 sin 0 1 0 1\n\t{\n\t\tmap textures/wall\n\t}\n}\n", 1, 0},
        {"sky1\n{\n\tdeformvertexes autosprite\n\t{\n\t\tmap textures/sky\n\t}\n}\n", 1, 1},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        dir.Write("scripts/z1.shader", c.script);
        // The same script file is rewritten for each case, so the scripts read earlier are dropped
        // here; otherwise the next load could still use the previous case's materials.
        Mod_FreeZ3Shaders();
        const z1bsp_load_t load = Load(Z1Map_Make(Z1Map_Room(), Z1MAP_V29), "maps/m" + std::to_string(n++) + ".bsp");
        ASSERT_EQ(load.error, "");
        EXPECT_EQ(load.mod->wantnormals, c.wantnormals);
        EXPECT_EQ(load.mod->wanttangents, c.wanttangents);
    }
}

} // namespace
