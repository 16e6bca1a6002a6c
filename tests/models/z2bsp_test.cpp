// The Z2 map loader on the room fixture: the tables, checksums and slots, the
// texture-info flag variants with their .wal headers, animation chains, brush
// textures, visibility and sub-models; the render-tree queries; traces through
// the hierarchy against traces through the tree; and robustness: every prefix,
// a corruption table and a bounded mutation loop.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/cvar.h"
#include "fixtures/z2map_fixture.h"
#include "models/model_bsp_query.h"
#include "models/model_collision.h"
#include "models/model_z2bsp.h"
#include "models/model_z3bsp_query.h"
#include "models/z1bsp_fixture.h"
#include "world/collision.h"

namespace {

// Default path for the loads below. The sub-model test builds its expected warning from this
// constant, so renaming the map keeps both in step.
const std::string z2bsp_name = "maps/z2room.bsp";

// Each load goes through a real file: the map is written under its name and then loaded by that
// name, so the format dispatch is exercised together with the loader. Tests choose the entry by
// what they need: LoadRecords for a map described as records, LoadZ2 when they also need the
// written bytes or want to damage them.
class Z2BSPFixture : public Z1BSPFixture {
protected:
    void SetUp() override
    {
        Z1BSPFixture::SetUp();
        // The .wal files have to exist before any map is loaded, because the loader takes a
        // texture's width and height from their headers. A name without a file falls back to 16 x
        // 16, which would break the size checks for the wall, sky, water, glass and fence.
        for (const z2map_wal_t &wal : Z2Map_Wals())
            Write("textures/" + wal.name + ".wal", Z2Map_WalBytes(wal));
    }

    // The file at this name is overwritten, so a test may use one name for many maps. Bytes that
    // equal the previous ones are a special case: the mutation loop clears the loaded flag itself
    // to force a fresh load.
    z1bsp_load_t LoadZ2(const z2map_file_t &file, const std::string &name = z2bsp_name) const
    {
        Write(name, file.bsp);
        return LoadName(name);
    }

    z1bsp_load_t LoadRecords(const z2map_records_t &records, const std::string &name = z2bsp_name) const
    {
        return LoadZ2(Z2Map_Write(records), name);
    }

    // A texinfo record stores a texture number, not a pointer, and several records may hold the
    // same number, so equal pointers from this helper mean a shared texture. The index is not
    // checked and the model must have loaded, which is why callers assert on load.error first.
    static const texture_t *TextureOf(const model_t *mod, int texinfo)
    {
        return mod->data_textures + mod->brush.z1.texinfo[texinfo].texture;
    }
};

using Z2BSPLoad = Z2BSPFixture;

TEST_F(Z2BSPLoad, TheRoomLoadsWithItsTablesChecksumsAndSlots)
{
    const z2map_records_t records = Z2Map_Room();
    // Written here instead of through LoadRecords, because the checksum loop needs the final bytes
    // together with each lump's offset and length.
    const z2map_file_t file = Z2Map_Write(records);
    const z1bsp_load_t load = LoadZ2(file);
    ASSERT_EQ(load.error, "");
    const model_t *mod = load.mod;
    const model_brush_t &brush = mod->brush;
    EXPECT_EQ(mod->type, mod_brushz2);
    EXPECT_STREQ(mod->modeldatatypestring, "Z2BSP");
    EXPECT_EQ(brush.isz2bsp, 1);
    EXPECT_EQ(brush.isz3bsp, 0);
    EXPECT_EQ(brush.skymasking, 1);
    EXPECT_EQ(brush.supportwateralpha, 1);
    EXPECT_EQ(mod->soundfromcenter, 1);
    EXPECT_EQ(mod->numframes, 0);
    EXPECT_EQ(mod->numskins, 1);
    EXPECT_EQ(brush.num_planes, int(records.planes.size()));
    EXPECT_EQ(brush.num_nodes, 13);
    EXPECT_EQ(brush.num_leafs, 11);
    EXPECT_EQ(brush.num_brushes, 7);
    // Seven box brushes of six sides each: 7 * 6 = 42.
    EXPECT_EQ(brush.num_brushsides, 42);
    EXPECT_EQ(brush.num_leafbrushes, 7);
    EXPECT_EQ(mod->num_surfaces, 12);
    // Two triangles for each of the 12 four-sided faces.
    EXPECT_EQ(mod->surfmesh.num_triangles, 24);
    EXPECT_STREQ(brush.entities, records.entities.c_str());

    // Checksums: lumps 1 to 18; the second leaves out visibility, nodes and leafs.
    std::uint32_t sum = 0, sum2 = 0;
    // The expected sums are rebuilt from the written bytes. The lump hashes are combined with XOR,
    // so their order does not matter. The entity lump comes before the planes and is in neither
    // sum, so editing only the entity text leaves both checksums as they were.
    for (int lump = Z2MAP_LUMP_PLANES; lump < Z2MAP_LUMPS; ++lump) {
        const std::uint32_t s = MD4_BlockChecksum(file.bsp.data() + file.lumps[lump].offset,
                                                  int(file.lumps[lump].length));
        sum ^= s;
        if (lump != Z2MAP_LUMP_VISIBILITY && lump != Z2MAP_LUMP_NODES && lump != Z2MAP_LUMP_LEAFS)
            sum2 ^= s;
    }
    EXPECT_EQ(brush.checksum, sum);
    EXPECT_EQ(brush.checksum2, sum2);
    // Shows that the three lumps left out of the second sum do contribute to the first. If their
    // hashes cancelled out, the two checks above could not tell the sums apart.
    EXPECT_NE(brush.checksum, brush.checksum2);

    // Visibility: two clusters of one byte; cluster 0 sees both, cluster 1 itself.
    ASSERT_EQ(brush.num_pvsclusters, 2);
    ASSERT_EQ(brush.num_pvsclusterbytes, 1);
    // Bit k of a row stands for cluster k. 0x03 has bits 0 and 1 set, 0x02 only bit 1, so sight
    // here is deliberately one-way and a loader that swapped the rows would be caught.
    EXPECT_EQ(brush.data_pvsclusters[0], 0x03);
    EXPECT_EQ(brush.data_pvsclusters[1], 0x02);
    // Leafs 7 and 8 are the two halves of the room, west and east of the cut. Leaf 10 is the
    // inside of the door and belongs to no cluster.
    EXPECT_EQ(brush.data_leafs[7].clusterindex, 0);
    EXPECT_EQ(brush.data_leafs[8].clusterindex, 1);
    EXPECT_EQ(brush.data_leafs[10].clusterindex, -1);
    EXPECT_EQ(brush.num_portals, 2);        // the cut, once each way

    // Light: byte offsets into RGB data; the sky's offset 0 means none.
    const model_brushz1_t &z1 = brush.z1;
    // The light data keeps its size in bytes, so a face's offset can be added to the base pointer
    // without scaling.
    EXPECT_EQ(z1.num_lightdata, std::int64_t(records.lighting.size()));
    // Offset 0 is a real position for an ordinary face: the floor's samples start at the very
    // first byte. The null pointer on the next line comes from that surface being sky, not from
    // the offset alone.
    EXPECT_EQ(mod->data_surfaces_lightmapinfo[Z2MAP_FACE_FLOOR].samples, z1.lightdata);
    EXPECT_EQ(mod->data_surfaces_lightmapinfo[Z2MAP_FACE_CEILING].samples, nullptr);
    EXPECT_EQ(mod->data_surfaces_lightmapinfo[Z2MAP_FACE_NORTH].samples,
              z1.lightdata + records.faces[Z2MAP_FACE_NORTH].lightofs);
    EXPECT_EQ(mod->data_surfaces_lightmapinfo[Z2MAP_FACE_NORTH].samples[0], 128);

    // Slots.
    EXPECT_EQ(mod->TraceBox, Mod_BIH_TraceBox);
    EXPECT_EQ(mod->TraceBrush, Mod_BIH_TraceBrush);
    EXPECT_EQ(mod->TraceLine, Mod_BIH_TraceLine);
    EXPECT_EQ(mod->TracePoint, Mod_BIH_TracePoint);
    EXPECT_EQ(mod->PointSuperContents, Mod_BIH_PointSuperContents);
    EXPECT_EQ(mod->TraceLineAgainstSurfaces, Mod_BIH_TraceLine);
    EXPECT_EQ(brush.TraceLineOfSight, Mod_Z3BSP_TraceLineOfSight);
    EXPECT_EQ(brush.SuperContentsFromNativeContents, Mod_Z2BSP_SuperContentsFromNativeContents);
    EXPECT_EQ(brush.NativeContentsFromSuperContents, Mod_Z2BSP_NativeContentsFromSuperContents);
    EXPECT_EQ(brush.GetPVS, Mod_BSP_GetPVS);
    EXPECT_EQ(brush.LightPoint, Mod_BSP_LightPoint);
    EXPECT_EQ(brush.PointInLeaf, Mod_BSP_PointInLeaf);
    // These two slots stay null for this format, so a caller has to test them before use.
    EXPECT_EQ(brush.AmbientSoundLevelsForPoint, nullptr);
    EXPECT_EQ(brush.RoundUpToHullSize, nullptr);
}

TEST_F(Z2BSPLoad, SubmodelsTakeTheirBrushRangeBoxAndLightStylesFromTheirHeadNode)
{
    z2map_records_t records = Z2Map_Room();
    // *2: no faces, a single leaf as its head: leaf 0, which holds no brushes.
    records.models.push_back({{0, 0, 0}, {8, 8, 8}, {0, 0, 0}, -1, 0, 0});
    // The head node of -1 uses the same encoding as a node's child: a negative value n means leaf
    // -1 - n, so -1 is leaf 0.
    const z1bsp_load_t load = LoadRecords(records);
    ASSERT_EQ(load.error, "");
    const model_t *map = load.mod;
    ASSERT_EQ(map->brush.numsubmodels, 3);
    const model_t *door = map->brush.submodels[1], *empty = map->brush.submodels[2];
    // Sub-model 0 is the map itself and not a copy, so the world's values are checked on the same
    // record that was loaded.
    EXPECT_EQ(map->brush.submodels[0], map);
    EXPECT_STREQ(door->name, "*1");
    EXPECT_EQ(door->brush.parentmodel, map);
    EXPECT_EQ(door->brush.submodel, 1);
    // The expected boxes are one unit larger on every side than those in the records: *2 was given
    // 0 to 8 and must come out as -1 to 9. Brush and surface ranges index the map-wide tables, so
    // the door starts at surface 6, right after the world's six.
    const struct {
        const model_t *mod;
        int firstbrush, numbrushes, firstsurface, numsurfaces;
        float mins[3], maxs[3];
        int lightstyles;
        bool sky;
    } cases[] = {
        {map, 0, 6, 0, 6, {-17, -17, -17}, {273, 273, 145}, 1, true},
        {door, Z2MAP_DOORBRUSH, 1, 6, 6, {63, 63, -1}, {81, 193, 97}, 1, false},
        {empty, 0, 0, 0, 0, {-1, -1, -1}, {9, 9, 9}, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mod->name);
        EXPECT_EQ(c.mod->firstmodelbrush, c.firstbrush);
        EXPECT_EQ(c.mod->nummodelbrushes, c.numbrushes);
        EXPECT_EQ(c.mod->firstmodelsurface, c.firstsurface);
        EXPECT_EQ(c.mod->nummodelsurfaces, c.numsurfaces);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(c.mod->normalmins[k], c.mins[k]);
            EXPECT_EQ(c.mod->normalmaxs[k], c.maxs[k]);
        }
        EXPECT_EQ(c.mod->brush.z1.num_light_styles, c.lightstyles);
        // Sky drawing is decided per sub-model. Only the world owns the sky ceiling, so the door
        // must not get the function although it shares the map's textures.
        EXPECT_EQ(c.mod->DrawSky != nullptr, c.sky);
    }
    // Style 0 lists every surface of the sub-model once.
    const model_brush_lightstyleinfo_t &style = door->brush.z1.data_light_styles[0];
    EXPECT_EQ(style.style, 0);
    // An assertion, because the loop below reads exactly six entries of the list.
    ASSERT_EQ(style.numsurfaces, 6);
    // The list holds map-wide surface numbers, not numbers relative to the door, hence 6 to 11
    // instead of 0 to 5.
    for (int s = 0; s < 6; ++s)
        EXPECT_EQ(style.surfacelist[s], 6 + s);
    EXPECT_NE(load.printed.find("warning: empty submodel *2 in " + z2bsp_name + "\n"), std::string::npos)
        << load.printed;
    // Queries start at each sub-model's head: the door's inside, the one leaf of *2.
    const float inside[3] = {72, 128, 48};
    // The queries take a non-const model, so the same two records are fetched again without const.
    model_t *mutabledoor = map->brush.submodels[1], *mutableempty = map->brush.submodels[2];
    // The point lies within the door's box of 64 to 80, 64 to 192 and 0 to 96, so the walk from
    // the door's own head node ends in its inside leaf.
    EXPECT_EQ(Mod_BSP_PointInLeaf(mutabledoor, inside), map->brush.data_leafs + 10);
    // The head of *2 is already a leaf, so no plane is tested and every point gives leaf 0. This
    // one is well outside the box of 0 to 8.
    EXPECT_EQ(Mod_BSP_PointInLeaf(mutableempty, inside), map->brush.data_leafs + 0);
    // Visibility rows belong to the world only. Code that is handed a sub-model must not call this
    // slot unchecked.
    EXPECT_EQ(door->brush.GetPVS, nullptr);
}

// Each flag variant's material, contents and size (from its .wal header, or
// 16 x 16 without one).
TEST_F(Z2BSPLoad, TextureInfoFlagsAndWalHeadersMakeTheMaterials)
{
    const z1bsp_load_t load = LoadRecords(Z2Map_Room());
    ASSERT_EQ(load.error, "");
    const model_t *mod = load.mod;
    // Expected contents go through the loader's own conversion, so this table checks which native
    // bits each texture ends up with. The conversion itself is checked for solid in the query
    // test, against the SUPERCONTENTS_ names.
    const auto super = [](int native) { return std::uint32_t(Mod_Z2BSP_SuperContentsFromNativeContents(native)); };
    // The expected alphas are given as exact float bits because they are compared without
    // tolerance: 0x3eaaaaab is the float nearest one third and 0x3f2aaaab the one nearest two
    // thirds. The memcpy is the defined way to reinterpret the bits.
    const auto alpha = [](std::uint32_t bits) {
        float f;
        std::memcpy(&f, &bits, sizeof(f));
        return f;
    };
    const struct {
        int texinfo;
        int width, height;
        std::uint32_t contents;            // supercontents
        std::uint32_t set, clear;          // material flags that must be set, and clear
        float basealpha;                   // 0: not checked
    } cases[] = {
        {Z2MAP_TI_WALL, 64, 64, super(0x1), MATERIALFLAG_WALL, MATERIALFLAG_FULLBRIGHT, 0},
        {Z2MAP_TI_SKY, 32, 32, super(0x1), MATERIALFLAG_SKY, MATERIALFLAG_NODRAW | MATERIALFLAG_WALL, 0},
        {Z2MAP_TI_WATER, 64, 64, super(0x20),
         MATERIALFLAG_FULLBRIGHT | MATERIALFLAG_WATERSCROLL | MATERIALFLAG_WATERSHADER | MATERIALFLAG_ALPHA |
             MATERIALFLAG_BLENDED,
         0, alpha(0x3eaaaaab)},
        {Z2MAP_TI_GLASS, 32, 32, super(0x2), MATERIALFLAG_ALPHA | MATERIALFLAG_BLENDED | MATERIALFLAG_FULLBRIGHT,
         MATERIALFLAG_WATERSHADER, alpha(0x3f2aaaab)},
        {Z2MAP_TI_CONVEYOR, 16, 16, super(0x1), 0, MATERIALFLAG_FULLBRIGHT, 0},
        {Z2MAP_TI_CLIP, 16, 16, super(0x10000 | 0x8000000), MATERIALFLAG_NODRAW | MATERIALFLAG_NOSHADOW,
         MATERIALFLAG_WALL, 0},
        {Z2MAP_TI_HINT, 16, 16, super(0), 0, 0, 0},
        {Z2MAP_TI_FENCE, 32, 64, super(0x1), MATERIALFLAG_ALPHATEST | MATERIALFLAG_NOSHADOW, MATERIALFLAG_FULLBRIGHT,
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.texinfo);
        const texture_t *t = TextureOf(mod, c.texinfo);
        EXPECT_EQ(t->width, c.width);
        EXPECT_EQ(t->height, c.height);
        EXPECT_EQ(t->supercontents, c.contents);
        // A row with an empty set or clear mask passes its check trivially; the conveyor and hint
        // rows leave the set mask at 0 and rely on size and contents instead.
        EXPECT_EQ(t->basematerialflags & c.set, c.set);
        EXPECT_EQ(t->basematerialflags & c.clear, 0u);
        // Straight after loading, the per-frame state must equal the base state: the same flags,
        // and the texture as its own current frame.
        EXPECT_EQ(t->currentmaterialflags, t->basematerialflags);
        EXPECT_EQ(t->currentframe, t);
        if (c.basealpha != 0) {
            EXPECT_EQ(t->basealpha, c.basealpha);
        }
    }
    const texture_t *sky = TextureOf(mod, Z2MAP_TI_SKY);
    // Stricter than the table row: the sky must carry this one flag and nothing else.
    EXPECT_EQ(sky->basematerialflags, MATERIALFLAG_SKY);
    EXPECT_EQ(sky->z3surfaceflags, 0x20434u);
    EXPECT_EQ(TextureOf(mod, Z2MAP_TI_CLIP)->basematerialflags, MATERIALFLAG_NODRAW | MATERIALFLAG_NOSHADOW);
    // Player clip gains the detail bit and no solid; glass turns solid into window; hint holds nothing.
    EXPECT_EQ(TextureOf(mod, Z2MAP_TI_CLIP)->z2contents, 0x8010000u);
    EXPECT_EQ(TextureOf(mod, Z2MAP_TI_GLASS)->z2contents, 0x2u);
    EXPECT_EQ(TextureOf(mod, Z2MAP_TI_HINT)->z2contents, 0u);
    EXPECT_EQ(TextureOf(mod, Z2MAP_TI_WALL)->z2contents, 0x1u);
    const material_pass_t *pass = TextureOf(mod, Z2MAP_TI_CONVEYOR)->materialpass;
    // Guards the dereferences below. The conveyor's motion lives in the first coordinate modifier
    // of its material pass, so without a pass there is nothing to scroll.
    ASSERT_NE(pass, nullptr);
    EXPECT_EQ(pass->tcmods[0].tcmod, 4);
    // The comparison is exact, so the f suffix matters: the double -1.6 equals no float, and the
    // check would fail without it.
    EXPECT_EQ(pass->tcmods[0].parms[0], -1.6f);
    // The same name with other flags is a texture of its own; the same key shares one.
    EXPECT_NE(TextureOf(mod, Z2MAP_TI_LIGHTWALL), TextureOf(mod, Z2MAP_TI_WALL));
    EXPECT_STREQ(TextureOf(mod, Z2MAP_TI_LIGHTWALL)->name, TextureOf(mod, Z2MAP_TI_WALL)->name);
    EXPECT_EQ(TextureOf(mod, Z2MAP_TI_WALLAGAIN), TextureOf(mod, Z2MAP_TI_WALL));
    // Twelve records make eleven textures, because only the repeated wall record finds an existing
    // texture with the same name and flags.
    EXPECT_EQ(mod->num_textures, Z2MAP_TEXINFOS - 1);

    // Lit transparent surfaces lose the full-bright flag.
    Cvar_SetValueQuick(&mod_z2bsp_littransparentsurfaces, 1);
    const z1bsp_load_t lit = LoadRecords(Z2Map_Room(), "maps/lit.bsp");
    ASSERT_EQ(lit.error, "");
    EXPECT_EQ(TextureOf(lit.mod, Z2MAP_TI_GLASS)->basematerialflags & MATERIALFLAG_FULLBRIGHT, 0u);
}

TEST_F(Z2BSPLoad, AnimationChainsEndAtTheFirstTextureTenFramesANegativeOrAnOutOfRangeNext)
{
    // Records 0..11 named t0..t11; next as given.
    const struct {
        const char *why;
        std::vector<int> next;
        int record;
        // Frames are in chain order, starting at the record from which the chain was first built.
        // Records 3 and 5 point at each other, and both must report 3 first: asking through record
        // 5 does not rotate the list. With twelve records in a row, record 0 gets 0 to 9 and the
        // rest is cut off.
        std::vector<int> frames;           // of the record's chain, as record numbers
    } cases[] = {
        {"3 -> 5 -> 3", {-1, -1, -1, 5, -1, 3, -1, -1, -1, -1, -1, -1}, 3, {3, 5}},
        {"5 of the same chain", {-1, -1, -1, 5, -1, 3, -1, -1, -1, -1, -1, -1}, 5, {3, 5}},
        {"a negative next: one frame", {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}, 4, {4}},
        {"twelve in a row stop at ten", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, -1}, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"a next past the records ends it", {-1, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}, 1, {1}},
        {"a huge next ends it", {-1, -1, 7, -1, -1, -1, -1, INT_MAX, -1, -1, -1, -1}, 2, {2, 7}},
    };
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        z2map_records_t records = Z2Map_Room();
        for (int i = 0; i < Z2MAP_TEXINFOS; ++i) {
            // Separate names and cleared flags give each record a texture of its own. In the plain
            // room two wall records share one texture, and a pointer comparison could not tell
            // such frames apart.
            records.texinfo[std::size_t(i)].name = "t" + std::to_string(i);
            records.texinfo[std::size_t(i)].flags = 0;
            records.texinfo[std::size_t(i)].next = c.next[std::size_t(i)];
        }
        const z1bsp_load_t load = LoadRecords(records, "maps/chain" + std::to_string(round++) + ".bsp");
        ASSERT_EQ(load.error, "");
        const texture_t *t = TextureOf(load.mod, c.record);
        // Set even for a chain of a single frame, such as record 4 with its negative next.
        EXPECT_EQ(t->animated, 2);
        // The frame count is checked before the loop so that only frames the loader filled in are
        // compared.
        ASSERT_EQ(t->anim_total[0], int(c.frames.size()));
        for (std::size_t k = 0; k < c.frames.size(); ++k)
            EXPECT_EQ(t->anim_frames[0][k], TextureOf(load.mod, c.frames[k])) << k;
    }
}

TEST_F(Z2BSPLoad, BrushesTakeASideTextureOfTheirContentsOrADescribingOne)
{
    // Turned on before the load so that the summary line checked at the end of this test is
    // printed.
    Cvar_SetValueQuick(&developer, 1);
    z2map_records_t records = Z2Map_Room();
    // The door's sides all without texture, the door water.
    for (int s = 0; s < 6; ++s)
        records.brushsides[std::size_t(6 * Z2MAP_DOORBRUSH + s)].texinfo = -1;
    records.brushes[Z2MAP_DOORBRUSH].contents = 0x20;
    const z1bsp_load_t load = LoadRecords(records);
    ASSERT_EQ(load.error, "");
    const model_brush_t &brush = load.mod->brush;
    const auto super = [](int native) { return std::uint32_t(Mod_Z2BSP_SuperContentsFromNativeContents(native)); };
    // West: its anim0 side is solid like the brush. East: glass is a window, so a
    // described texture; so is the door.
    EXPECT_EQ(brush.data_brushes[0].texture, TextureOf(load.mod, Z2MAP_TI_ANIM0));
    // Describing textures are numbered as they are needed, one for each distinct contents value.
    // Brush 1 is the first to need one and gets the solid one as number 0; the water door then
    // gets number 1. That is why seven affected brushes lead to only two textures.
    EXPECT_STREQ(brush.data_brushes[1].texture->name, "brushcollision0");
    EXPECT_EQ(brush.data_brushes[1].texture->supercontents, super(0x1));
    const bsp_brush_t &door = brush.data_brushes[Z2MAP_DOORBRUSH];
    EXPECT_STREQ(door.texture->name, "brushcollision1");
    EXPECT_EQ(door.texture->supercontents, super(0x20));
    for (int s = 0; s < 6; ++s)
        EXPECT_EQ(door.firstbrushside[s].texture, door.texture);
    // A side without a texture takes over its brush's texture, while a side that has one keeps it
    // even when its contents differ, as the glass on the next line shows.
    EXPECT_EQ(brush.data_brushes[1].firstbrushside[0].texture, brush.data_brushes[1].texture);
    EXPECT_EQ(brush.data_brushes[1].firstbrushside[1].texture, TextureOf(load.mod, Z2MAP_TI_GLASS));
    // Every brush needs a collision brush, including the door, which is water here and whose sides
    // all lost their textures.
    for (int i = 0; i < brush.num_brushes; ++i)
        EXPECT_NE(brush.data_brushes[i].colbrush, nullptr) << i;
    EXPECT_NE(load.printed.find("Mod_Z2BSP_LoadBrushes: 7 brushes own sides that lack textures or have differing "
                                "contents from the brush, 2 textures have been created to describe these contents.\n"),
              std::string::npos)
        << load.printed;
}

TEST_F(Z2BSPLoad, WithoutVisibilityEveryClusteredLeafLosesItsCluster)
{
    z2map_records_t records = Z2Map_Room();
    // With no visibility lump there are zero clusters, so the valid cluster numbers 0 and 1 of
    // leafs 7 and 8 fall out of range too.
    records.visibility.clear();
    const z1bsp_load_t load = LoadRecords(records);
    ASSERT_EQ(load.error, "");
    EXPECT_EQ(load.mod->brush.num_pvsclusters, 0);
    EXPECT_EQ(load.mod->brush.data_pvsclusters, nullptr);
    for (int i = 0; i < load.mod->brush.num_leafs; ++i)
        EXPECT_EQ(load.mod->brush.data_leafs[i].clusterindex, -1) << i;
    std::size_t count = 0;
    // Counts the matches. Moving on by one character after each hit keeps the search from finding
    // the same message again, and the loop ends before the step once nothing is found.
    for (std::size_t at = 0; (at = load.printed.find("Mod_Z2BSP_LoadLeafs: invalid clusterindex\n", at)) !=
                             std::string::npos;
         ++at)
        ++count;
    // One message each for leafs 7 and 8. The other leafs already had -1, which is valid and is
    // not reported.
    EXPECT_EQ(count, 2u);
}

// --- queries ---------------------------------------------------------------------------

using Z2BSPQuery = Z2BSPFixture;

TEST_F(Z2BSPQuery, LeafsVisibilityContentsAndLineOfSight)
{
    const z1bsp_load_t load = LoadRecords(Z2Map_Room());
    ASSERT_EQ(load.error, "");
    model_t *mod = load.mod;
    // One point in each half of the room, one inside the west wall's brush and one inside the
    // door.
    const float west[3] = {32, 128, 24}, east[3] = {200, 128, 24}, wall[3] = {-8, 128, 64}, door[3] = {72, 128, 48};
    EXPECT_EQ(mod->brush.PointInLeaf(mod, west), mod->brush.data_leafs + 7);
    EXPECT_EQ(mod->brush.PointInLeaf(mod, east), mod->brush.data_leafs + 8);
    const unsigned char *pvs = mod->brush.GetPVS(mod, east);
    ASSERT_NE(pvs, nullptr);
    EXPECT_EQ(pvs[0], 0x02);
    // This box lies wholly in the west half, so it touches cluster 0 only. It is hidden in the
    // east row 0x02, where bit 0 is clear, and seen in the west row 0x03.
    const float wmins[3] = {8, 8, 8}, wmaxs[3] = {16, 16, 16};
    EXPECT_EQ(mod->brush.BoxTouchingPVS(mod, pvs, wmins, wmaxs), 0);   // cluster 0 is not seen from 1
    EXPECT_EQ(mod->brush.BoxTouchingPVS(mod, mod->brush.GetPVS(mod, west), wmins, wmaxs), 1);
    EXPECT_EQ(mod->PointSuperContents(mod, 0, west), 0);
    EXPECT_EQ(mod->PointSuperContents(mod, 0, wall), int(SUPERCONTENTS_SOLID | SUPERCONTENTS_OPAQUE));
    // The function comes from the world's slot but the door is passed as the model: the argument
    // decides which brushes are tested, not the record that the slot was read from.
    EXPECT_EQ(mod->PointSuperContents(mod->brush.submodels[1], 0, door), int(SUPERCONTENTS_SOLID | SUPERCONTENTS_OPAQUE));
    EXPECT_EQ(mod->PointSuperContents(mod, 0, door), 0);   // the world's brushes only
    // Seen when the sight line reaches the accept box around its end.
    const float outside[3] = {-100, 128, 24};
    // Both accept boxes reach one unit around their end point. The first end is in the open room;
    // the second is behind the west wall, so the sight line stops before it reaches the box.
    const float eastmins[3] = {199, 127, 23}, eastmaxs[3] = {201, 129, 25};
    const float outmins[3] = {-101, 127, 23}, outmaxs[3] = {-99, 129, 25};
    EXPECT_TRUE(mod->brush.TraceLineOfSight(mod, west, east, eastmins, eastmaxs));
    EXPECT_FALSE(mod->brush.TraceLineOfSight(mod, west, outside, outmins, outmaxs));
    trace_t trace = {};
    // A trace only lowers the fraction, so it has to start at 1. Left at the zero from the
    // initialiser, it would already read as blocked at the start.
    trace.fraction = 1;
    const float down[3] = {32, 128, -64};
    mod->TraceLine(mod, nullptr, nullptr, &trace, west, down, int(SUPERCONTENTS_SOLID), 0, 0);
    // The line drops 88 units, from z 24 to -64, and meets the floor at z 0 after 24 of them: 24 /
    // 88 is about 0.273.
    EXPECT_NEAR(trace.fraction, 24.0 / 88.0, 1e-3);
    // The mask asked for solid only, but the result reports the full contents of what was hit,
    // including the opaque bit.
    EXPECT_EQ(trace.hitsupercontents, int(SUPERCONTENTS_SOLID | SUPERCONTENTS_OPAQUE));
}

// Box, line and point traces through the hierarchy (mod_collision_bih 1) and
// through the tree (0) agree on the world and on the door.
TEST_F(Z2BSPQuery, HierarchyAndTreeTracesAgree)
{
    const z1bsp_load_t load = LoadRecords(Z2Map_Room());
    ASSERT_EQ(load.error, "");
    // A fixed seed keeps runs repeatable with one standard library. The distributions below are
    // not specified bit for bit, so another library may produce different traces.
    std::mt19937 random(38);
    // Reaches past the room's outer walls, which span -16 to 272 horizontally, so traces start in
    // the open, inside brushes and outside the map.
    std::uniform_real_distribution<float> coordinate(-40, 300);
    std::uniform_int_distribution<int> kind(0, 2);
    const float boxmins[3] = {-16, -16, -24}, boxmaxs[3] = {16, 16, 32}, point[3] = {0, 0, 0};
    const int mask = int(SUPERCONTENTS_SOLID | SUPERCONTENTS_PLAYERCLIP);
    int hits = 0;
    // Stops at the first disagreement, since one broken traversal would otherwise flood the log
    // with thousands of failures.
    for (int i = 0; i < 2000 && !HasFailure(); ++i) {
        // Even rounds trace the world and odd rounds the door, so both kinds of head node get
        // about half of the traces.
        model_t *mod = load.mod->brush.submodels[i % 2];
        float start[3], end[3];
        for (int k = 0; k < 3; ++k) {
            start[k] = coordinate(random);
            end[k] = coordinate(random);
        }
        // Drawn once, outside the inner loop, so that both traversals get the same shape, start
        // and end.
        const int shape = kind(random);
        trace_t traces[2];
        for (int bih = 0; bih < 2; ++bih) {
            // Index 0 sets the variable to 1 and index 1 sets it to 0, so traces[0] is the
            // hierarchy and traces[1] the tree.
            Cvar_SetValueQuick(&mod_collision_bih, 1 - bih);
            trace_t &t = traces[bih];
            t = {};
            t.fraction = 1;
            t.hitsupercontentsmask = mask;
            // Shape 0 is a player-sized box, shape 1 a box of zero size, which amounts to a line,
            // and shape 2 a point that uses only the start.
            if (shape == 0)
                Mod_Z3BSP_TraceBox(mod, nullptr, nullptr, &t, start, boxmins, boxmaxs, end, mask, 0, 0);
            else if (shape == 1)
                Mod_Z3BSP_TraceBox(mod, nullptr, nullptr, &t, start, point, point, end, mask, 0, 0);
            else
                Mod_Z3BSP_TracePoint(mod, nullptr, nullptr, &t, start, mask, 0, 0);
        }
        SCOPED_TRACE(testing::Message() << "trace " << i << " shape " << shape << " model " << i % 2);
        // The two traversals may round differently, so the fraction gets a small tolerance.
        // Start-in-solid and the contents hit are discrete and must match exactly.
        EXPECT_NEAR(traces[0].fraction, traces[1].fraction, 1e-4);
        EXPECT_EQ(traces[0].startsolid, traces[1].startsolid);
        EXPECT_EQ(traces[0].hitsupercontents, traces[1].hitsupercontents);
        hits += traces[0].fraction < 1 || traces[0].startsolid;
    }
    // Keeps the comparison meaningful: if almost every trace missed, both sides would agree
    // without testing anything. At least 401 of the 2000 must touch something.
    EXPECT_GT(hits, 400);
}

// --- robustness ------------------------------------------------------------------------

class Z2BSPRobustness : public Z2BSPFixture {
protected:
    // The load raised a host error, left nothing pushed or held, and kept the record unloaded.
    void ExpectRefusedCleanly(const z1bsp_load_t &load, std::size_t tempsize) const
    {
        // The caller has to measure tempsize before the load. A host error leaves the loader
        // part-way through, so the checks below show that the loading screen was popped, the model
        // stayed unloaded and the temporary memory was given back.
        EXPECT_NE(load.error, "");
        EXPECT_EQ(scr_loadingscreen_depth, 0);
        EXPECT_EQ(load.mod->loaded, 0);
        EXPECT_EQ(temp_pool->totalsize, tempsize);
    }
    void ExpectGoodFileLoads(const std::string &name) const
    {
        // Run after a refusal to show that nothing from the failed load gets in the way of the
        // next one, even under the same name.
        const z1bsp_load_t load = LoadRecords(Z2Map_Room(), name);
        EXPECT_EQ(load.error, "");
        EXPECT_EQ(load.mod->loaded, 1);
        EXPECT_EQ(load.mod->type, mod_brushz2);
    }
};

TEST_F(Z2BSPRobustness, EveryPrefixIsRefusedCleanlyAndTheFileThenLoads)
{
    // Unlit, to stay small.
    z2map_records_t records = Z2Map_Room();
    // The test writes and loads one file for every length, so its cost grows with the square of
    // the file size. The faces' offsets are set to -1 as well, or they would point past the now
    // empty light data.
    records.lighting.clear();
    for (z2map_face_t &face : records.faces)
        face.lightofs = -1;
    const z2map_file_t good = Z2Map_Write(records);
    const std::size_t tempsize = temp_pool->totalsize;
    // One capture spans the whole loop, which is why the loads inside use the uncaptured variant.
    Capture_Printed([&] {
        for (std::size_t length = 0; length < good.bsp.size() && !HasFailure(); ++length) {
            SCOPED_TRACE(length);
            dir.Write("maps/prefix.bsp", std::string(good.bsp.begin(), good.bsp.begin() + std::ptrdiff_t(length)));
            const z1bsp_load_t load = LoadUncaptured("maps/prefix.bsp");
            // Three ranges: below 4 bytes the format is unknown and the load ends quietly without
            // a model type; 4 to 7 bytes name the format but not its version; from 8 bytes on some
            // lump must fall outside the file. The last case relies on a lump ending exactly at
            // the end of the good file, so that even one missing byte is noticed.
            if (length < 4) {              // too short to name the format
                EXPECT_EQ(load.error, "");
                EXPECT_EQ(load.mod->type, mod_invalid);
                continue;
            }
            ExpectRefusedCleanly(load, tempsize);
            const std::string expected = length < 8 ? "Mod_JBSP_Load: maps/prefix.bsp is too short to hold its version"
                                                    : "Mod_Z2BSP_Load: maps/prefix.bsp has invalid lump ";
            // Searching backwards from position 0 can match only at the very start, so this is a
            // starts-with test. The text after the prefix may vary with the length.
            EXPECT_EQ(load.error.rfind(expected, 0), 0u) << load.error;
        }
    });
    ExpectGoodFileLoads("maps/prefix.bsp");
}

// One corruption of the records or of the written bytes, and what the loader
// says: a fatal row is a host error starting with the message; another row
// loads, prints the message and passes its check.
struct z2bsp_corruption_t {
    const char *why;
    // Applied to the records before writing, so the lump table still describes the file correctly
    // and only the chosen value is wrong.
    std::function<void(z2map_records_t &)> records;
    // Applied to the finished file, for damage that the writer would not produce, such as a wrong
    // lump table or visibility header.
    std::function<void(z2map_file_t &)> bytes;
    std::string message;
    bool fatal;
    // Optional, and used only for rows that load: it looks at how the loader repaired the bad
    // value.
    std::function<void(const model_t *)> check;
};

TEST_F(Z2BSPRobustness, CorruptCountsOffsetsAndIndicesAreRefusedOrRepaired)
{
    const z2map_records_t base = Z2Map_Room();
    const std::string model = "maps/bad.bsp";
    const auto n = [](std::size_t count) { return std::to_string(count); };
    // Taken from the fixture, so the expected messages follow it when planes or visibility change.
    // The other counts, such as 42 sides or 13 nodes, are written out and have to be updated by
    // hand.
    const std::string planes = n(base.planes.size()), vissize = n(base.visibility.size());
    // The returned function runs long after this call has ended, so it captures the parameters by
    // value.
    const auto lump = [](int number, std::int32_t offset, std::int32_t length) {
        return [=](z2map_file_t &f) { Z2Map_SetLump(f, number, offset, length); };
    };
    // Taking one byte off leaves the last record incomplete while the lump stays inside the file.
    // The lump table check passes, and the step's own size check has to refuse it.
    const auto shorten = [](int number) {
        return [=](z2map_file_t &f) {
            Z2Map_SetLump(f, number, std::int32_t(f.lumps[number].offset), std::int32_t(f.lumps[number].length - 1));
        };
    };
    // The lump starts with the cluster count at byte 0. Cluster k's PVS offset is at byte 4 + 8 *
    // k, so 4 addresses cluster 0 and 12 cluster 1. A count of 0x20000001 times 8 is 2^32 + 8,
    // which would shrink to a harmless-looking 8 in 32 bits.
    const auto visint = [](std::size_t at, std::int32_t value) {
        return [=](z2map_file_t &f) { Z1Map_PutI32(f.bsp, f.lumps[Z2MAP_LUMP_VISIBILITY].offset + at, value); };
    };
    // The step name serves both as the row's label and as the start of the expected message, so it
    // must match the loader's spelling exactly.
    const auto funny = [&](const char *step, int number) {
        return z2bsp_corruption_t{step, {}, shorten(number), std::string(step) + ": funny lump size in " + model, true,
                                  {}};
    };
    // The message prints the first side and the end, which is first plus count: 40 and 6 give 46,
    // past the 42 sides. For two INT_MAX values the sum has to be capped at 2147483647 and not
    // wrap to a negative end that would pass.
    const auto brushes = [&](std::int32_t first, std::int32_t count, const std::string &range) {
        return z2bsp_corruption_t{"brush side range", [=](z2map_records_t &r) { r.brushes[3] = {first, count, 1}; },
                                  {}, "Mod_Z3BSP_LoadBrushes: invalid brushside range " + range + " (42 brushsides)",
                                  true, {}};
    };
    // Valid heads are nodes 0 to 12 and leafs 0 to 10. 13 is the first node too many; -12 means
    // leaf -1 + 12 = 11, the first leaf too many. INT_MIN turns into leaf 2147483647 without
    // overflowing.
    const auto head = [&](std::int32_t headnode) {
        return z2bsp_corruption_t{"model head node", [=](z2map_records_t &r) { r.models[1].headnode = headnode; }, {},
                                  "Mod_Z2BSP_LoadSubmodels: invalid headnode " + std::to_string(headnode) +
                                      " of submodel 1 (13 nodes, 11 leafs)",
                                  true, {}};
    };
    // Each row damages one thing, so its message points at one check. The extreme values aim at
    // wrapped sums: offset and size 0x7FFFFF00 add up to -512 in signed 32 bits, which would pass
    // a plain end-of-file test. A lump of length 0 must still start inside the file. Child -901
    // means leaf 900. Rows that load expect a repair: a bad cluster becomes -1, a bad range
    // becomes empty and a bad child node becomes leaf 0.
    const std::vector<z2bsp_corruption_t> cases = {
        {"negative lump offset", {}, lump(Z2MAP_LUMP_VERTEXES, -4, 12),
         "Mod_Z2BSP_Load: " + model + " has invalid lump 2 (offset -4, size 12", true, {}},
        {"negative lump length", {}, lump(Z2MAP_LUMP_VERTEXES, 200, -12),
         "Mod_Z2BSP_Load: " + model + " has invalid lump 2 (offset 200, size -12", true, {}},
        {"negative length of an unread lump", {}, lump(Z2MAP_LUMP_AREAS, 200, -1),
         "Mod_Z2BSP_Load: " + model + " has invalid lump 17 (offset 200, size -1", true, {}},
        {"lump end past 2^31", {}, lump(Z2MAP_LUMP_PLANES, 0x7FFFFF00, 0x7FFFFF00),
         "Mod_Z2BSP_Load: " + model + " has invalid lump 1 (offset 2147483392, size 2147483392", true, {}},
        {"lump past the file", {}, [](z2map_file_t &f) { Z2Map_SetLump(f, Z2MAP_LUMP_EDGES, int(f.bsp.size()) + 4, 0); },
         "Mod_Z2BSP_Load: " + model + " has invalid lump 11", true, {}},
        {"an unread lump with bytes", {}, lump(Z2MAP_LUMP_POP, 8, 64), "", false, {}},
        funny("Mod_Z1BSP_LoadPlanes", Z2MAP_LUMP_PLANES),
        funny("Mod_Z1BSP_LoadVertexes", Z2MAP_LUMP_VERTEXES),
        funny("Mod_Z2BSP_LoadNodes", Z2MAP_LUMP_NODES),
        funny("Mod_Z2BSP_LoadTexinfo", Z2MAP_LUMP_TEXINFO),
        funny("Mod_Z1BSP_LoadFaces", Z2MAP_LUMP_FACES),
        funny("Mod_Z2BSP_LoadLeafs", Z2MAP_LUMP_LEAFS),
        funny("Mod_Z1BSP_LoadLeaffaces", Z2MAP_LUMP_LEAFFACES),
        funny("Mod_Z2BSP_LoadLeafBrushes", Z2MAP_LUMP_LEAFBRUSHES),
        funny("Mod_Z1BSP_LoadEdges", Z2MAP_LUMP_EDGES),
        funny("Mod_Z1BSP_LoadSurfedges", Z2MAP_LUMP_SURFEDGES),
        funny("Mod_Z2BSP_LoadSubmodels", Z2MAP_LUMP_MODELS),
        funny("Mod_Z2BSP_LoadBrushes", Z2MAP_LUMP_BRUSHES),
        funny("Mod_Z2BSP_LoadBrushSides", Z2MAP_LUMP_BRUSHSIDES),
        {"brush side plane", [](z2map_records_t &r) { r.brushsides[5].plane = 9999; }, {},
         "Mod_Z2BSP_LoadBrushSides: invalid planeindex 9999 (" + planes + " planes)", true, {}},
        {"brush side texture info", [](z2map_records_t &r) { r.brushsides[5].texinfo = 99; }, {},
         "Mod_Z2BSP_LoadBrushSides: invalid texinfo index 99 (12 texinfos)", true, {}},
        brushes(-1, 6, "-1 : 5"),
        brushes(6, -3, "6 : 3"),           // a negative side count
        brushes(40, 6, "40 : 46"),
        brushes(INT_MAX, INT_MAX, "2147483647 : 2147483647"),
        {"leaf brush number", [](z2map_records_t &r) { r.leafbrushes[2] = 7; }, {},
         "Mod_Z1BSP_LoadLeafBrushes: bad brush number", true, {}},
        {"cluster count past the lump", {}, visint(0, 3),
         "Mod_Z2BSP_LoadVisibility: " + model + " has 3 clusters, more than its visibility lump of " + vissize +
             " bytes holds",
         true, {}},
        {"negative cluster count", {}, visint(0, -1),
         "Mod_Z2BSP_LoadVisibility: " + model + " has -1 clusters", true, {}},
        {"cluster count whose rows overflow 32 bits", {}, visint(0, 0x20000001),
         "Mod_Z2BSP_LoadVisibility: " + model + " has 536870913 clusters", true, {}},
        {"negative PVS offset", {}, visint(4, -5),
         "Mod_Z2BSP_LoadVisibility: " + model + ": cluster 0 has PVS offset -5 outside the visibility lump (" +
             vissize + " bytes)",
         true, {}},
        {"PVS offset at the lump end", {}, visint(12, int(base.visibility.size())),
         "Mod_Z2BSP_LoadVisibility: " + model + ": cluster 1 has PVS offset " + vissize, true, {}},
        {"PVS offset far past the lump", {}, visint(12, INT_MAX),
         "Mod_Z2BSP_LoadVisibility: " + model + ": cluster 1 has PVS offset 2147483647", true, {}},
        {"PVS row short of its lump", {}, visint(12, int(base.visibility.size()) - 1), "", false, {}},
        {"cluster past the clusters", [](z2map_records_t &r) { r.leafs[7].cluster = 5; }, {},
         "Mod_Z2BSP_LoadLeafs: invalid clusterindex\n", false,
         [](const model_t *mod) { EXPECT_EQ(mod->brush.data_leafs[7].clusterindex, -1); }},
        {"cluster below -1", [](z2map_records_t &r) { r.leafs[8].cluster = -7; }, {},
         "Mod_Z2BSP_LoadLeafs: invalid clusterindex\n", false,
         [](const model_t *mod) { EXPECT_EQ(mod->brush.data_leafs[8].clusterindex, -1); }},
        {"leaf face range", [](z2map_records_t &r) { r.leafs[7].numleaffaces = 999; }, {},
         "Mod_Z2BSP_LoadLeafs: invalid leafsurface range 0:999 outside range 0:16\n", false,
         [](const model_t *mod) { EXPECT_EQ(mod->brush.data_leafs[7].numleafsurfaces, 0); }},
        {"leaf brush range", [](z2map_records_t &r) { r.leafs[1].numleafbrushes = 50; }, {},
         "Mod_Z2BSP_LoadLeafs: invalid leafbrush range 0:50 outside range 0:7\n", false,
         [](const model_t *mod) { EXPECT_EQ(mod->brush.data_leafs[1].numleafbrushes, 0); }},
        {"no leafs", [](z2map_records_t &r) { r.leafs.clear(); }, {}, "Mod_Z2BSP_LoadLeafs: " + model + " has no leafs",
         true, {}},
        {"no nodes", [](z2map_records_t &r) { r.nodes.clear(); }, {}, "Mod_Z2BSP_LoadNodes: missing BSP tree in " + model,
         true, {}},
        {"node plane past the planes", [](z2map_records_t &r) { r.nodes[3].plane = 999; }, {},
         "Mod_Z2BSP_LoadNodes: invalid planeindex 999 (" + planes + " planes)", true, {}},
        {"negative node plane", [](z2map_records_t &r) { r.nodes[3].plane = -1; }, {},
         "Mod_Z2BSP_LoadNodes: invalid planeindex -1 (" + planes + " planes)", true, {}},
        {"node face range", [](z2map_records_t &r) { r.nodes[0].numfaces = 60000; }, {},
         "Mod_Z2BSP_LoadNodes: invalid surface index range 2+60000 (file has only 12 surfaces)\n", false,
         [](const model_t *mod) { EXPECT_EQ(mod->brush.data_nodes[0].numsurfaces, 0); }},
        {"node child past the nodes", [](z2map_records_t &r) { r.nodes[6].children[0] = 500; }, {},
         "Mod_Z2BSP_LoadNodes: invalid node index 500 (file has only 13 nodes)\n", false,
         [](const model_t *mod) { EXPECT_EQ(mod->brush.data_nodes[6].children[0], mod->brush.data_leafs); }},
        {"node child past the leafs", [](z2map_records_t &r) { r.nodes[6].children[1] = -1 - 900; }, {},
         "Mod_Z2BSP_LoadNodes: invalid leaf index 900 (file has only 11 leafs)\n", false, {}},
        {"node child -2^31", [](z2map_records_t &r) { r.nodes[6].children[1] = INT_MIN; }, {},
         "Mod_Z2BSP_LoadNodes: invalid leaf index 2147483647 (file has only 11 leafs)\n", false, {}},
        {"a cycle in the world's tree", [](z2map_records_t &r) { r.nodes[5].children[1] = 0; }, {},
         "Mod_Z1BSP_LoadNodes_RecursiveSetParent: " + model + ": the node tree from node 0 loops back to node 0", true,
         {}},
        {"a cycle in the door's tree", [](z2map_records_t &r) { r.nodes[12].children[0] = Z2MAP_DOORHEADNODE; }, {},
         "Mod_Z1BSP_LoadNodes_RecursiveSetParent: " + model + ": the node tree from node 7 loops back to node 7", true,
         {}},
        {"no models", [](z2map_records_t &r) { r.models.clear(); }, {},
         "Mod_Z2BSP_LoadSubmodels: " + model + " has no submodels", true, {}},
        head(13),
        head(-12),                         // leaf 11 of 11
        head(INT_MIN),
        {"model face range", [](z2map_records_t &r) { r.models[1].numfaces = 100; }, {},
         "Mod_Z2BSP_LoadSubmodels: invalid face range 6 : 106 (12 faces)", true, {}},
        {"negative model face", [](z2map_records_t &r) { r.models[1].firstface = -1; }, {},
         "Mod_Z2BSP_LoadSubmodels: invalid face range -1 : 5 (12 faces)", true, {}},
        {"model face range past 2^31", [](z2map_records_t &r) { r.models[0].numfaces = INT_MAX; }, {},
         "Mod_Z2BSP_LoadSubmodels: invalid face range 0 : 2147483647 (12 faces)", true, {}},
        {"face texture info", [](z2map_records_t &r) { r.faces[2].texinfo = 99; }, {},
         "Mod_Z1BSP_LoadFaces: invalid texinfo index 99(model has 12 texinfos)", true, {}},
        {"surface edge past the edges", [](z2map_records_t &r) { r.surfedges[3] = 999; }, {},
         "Mod_Z1BSP_LoadSurfedges: " + model + " has invalid surface edge 999", true, {}},
        {"edge vertex past the vertexes", [](z2map_records_t &r) { r.edges[1].v[0] = 9999; }, {},
         "Mod_Z1BSP_LoadEdges: " + model + " has invalid vertex indices in edge 1 (vertices 9999 ", false, {}},
        {"light offset past the light data", [](z2map_records_t &r) { r.faces[3].lightofs = 0x10000000; }, {},
         "Mod_Z1BSP_LoadFaces: " + model + ": face 3 has light offset 268435456 past the light data", false,
         [](const model_t *mod) { EXPECT_EQ(mod->data_surfaces_lightmapinfo[3].samples, nullptr); }},
        {"more textures than the limit",
         [](z2map_records_t &r) {
             // The names all differ, so no record can share a texture. The room's 11 textures plus
             // 1020 make 1031, seven more than the limit.
             for (int i = 0; i < 1020; ++i)
                 r.texinfo.push_back({{{1, 0, 0, 0}, {0, 1, 1, 0}}, 0, 0, "many/" + std::to_string(i), -1});
         },
         {}, "Mod_Z2BSP_LoadTexinfo: max textures reached (1024)\n", false,
         [](const model_t *mod) {
             EXPECT_EQ(mod->num_textures, 1024);
             // Records that find no room fall back to texture 0, so their texture number stays
             // valid. The last record is certain to be one of them.
             EXPECT_EQ(mod->brush.z1.texinfo[mod->brush.z1.numtexinfo - 1].texture, 0);
         }},
    };
    // Measured once for the whole table. Memory left behind by a row that loads is not checked
    // there, but it shows up at the next fatal row.
    const std::size_t tempsize = temp_pool->totalsize;
    int round = 0;
    for (const z2bsp_corruption_t &c : cases) {
        SCOPED_TRACE(c.why);
        // A fresh copy for every row, so that damage does not add up.
        z2map_records_t records = base;
        if (c.records)
            c.records(records);
        // The order matters: record changes must be in place before writing, and byte changes need
        // the offsets that writing produces.
        z2map_file_t file = Z2Map_Write(records);
        if (c.bytes)
            c.bytes(file);
        const z1bsp_load_t load = LoadZ2(file, model);
        if (c.fatal) {
            ExpectRefusedCleanly(load, tempsize);
            EXPECT_EQ(load.error.rfind(c.message, 0), 0u) << load.error;
        } else {
            EXPECT_EQ(load.error, "");
            EXPECT_NE(load.printed.find(c.message), std::string::npos) << load.printed;
            // The check reads the model's tables, which are there only if the load succeeded.
            if (c.check && load.error.empty()) {
                c.check(load.mod);
            }
        }
        // A good map after every row makes a row that spoils shared state fail under its own label
        // instead of in the row after it.
        ExpectGoodFileLoads("maps/good" + std::to_string(round++ % 2) + ".bsp");
    }
}

// A version the dispatch never sends here is still refused by the loader itself.
TEST_F(Z2BSPRobustness, AWrongMagicOrVersionIsRefusedByTheLoader)
{
    // The first pair replaces the magic and keeps version 38; the second keeps the magic and sets
    // version 46.
    for (const auto &[offset, value] : {std::pair{0, 0x50534249}, std::pair{4, 46}}) {
        z2map_file_t file = Z2Map_Write(Z2Map_Room());
        Z1Map_PutI32(file.bsp, std::size_t(offset), value);
        model_t *mod = Mod_ForName("maps/v46.bsp", nullptr);
        Mod_UnloadModel(mod);
        // The loader is called directly, so the test prepares the model record itself: the old
        // contents are unloaded first, then the record gets a new memory pool and becomes the
        // current load model.
        mod->mempool = Mem_AllocPool(mod->name, 0, nullptr);
        loadmodel = mod;
        std::string error;
        Capture_Printed([&] {
            error = Capture_HostError([&] { Mod_Z2BSP_Load(mod, file.bsp.data(), file.bsp.data() + file.bsp.size()); });
        });
        // A wrong magic is reported with the same message, so the first pair expects the
        // odd-looking text that version 38 should be 38.
        EXPECT_EQ(error, "Mod_Z2BSP_Load: maps/v46.bsp has wrong version number (" +
                             std::to_string(offset ? value : 38) + ", should be 38)");
        // Frees the pool made above and clears the global, so that no later test finds a
        // half-loaded model there.
        Mod_UnloadModel(mod);
        loadmodel = nullptr;
    }
}

// Random bytes and whole fields: each file loads or is refused with a message,
// and either way nothing is left behind.
TEST_F(Z2BSPRobustness, RandomMutationsLoadOrAreRefusedCleanly)
{
    const z2map_file_t good = Z2Map_Write(Z2Map_Room());
    // Values at the edges of likely checks: signs, the room's own counts such as 12 faces and 13
    // nodes, and the limits of 8, 16 and 32 bits.
    const std::int32_t interesting[] = {0, 1, -1, 2, 3, 4, 7, 12, 13, 255, 256, 65535, 65536, INT_MAX, INT_MIN,
                                        0x7FFF, -0x8000, 1 << 24};
    // The raw generator output is fixed by the standard, so round numbers in a failure can be
    // replayed. Only how many rounds fit into the time limit depends on the machine.
    std::mt19937 random(20261238);
    const std::size_t tempsize = temp_pool->totalsize;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    int refused = 0, loaded = 0;
    Capture_Printed([&] {
        for (int round = 0; round < 3000 && std::chrono::steady_clock::now() < until && !HasFailure(); ++round) {
            SCOPED_TRACE(round);
            z2map_file_t file = good;
            const int changes = 1 + int(random() % 4);
            for (int c = 0; c < changes; ++c) {
                // Past the magic and the version, which the dispatch tests.
                const std::size_t at = 8 + random() % (file.bsp.size() - 12);
                if (random() % 2)
                    file.bsp[at] = static_cast<std::uint8_t>(random());
                else
                    Z1Map_PutI32(file.bsp, at & ~std::size_t(3), interesting[random() % std::size(interesting)]);
            }
            Mod_ForName("maps/mutant.bsp", nullptr)->loaded = 0;   // load even when the bytes came out the same
            Write("maps/mutant.bsp", file.bsp);
            const z1bsp_load_t load = LoadUncaptured("maps/mutant.bsp");
            EXPECT_EQ(scr_loadingscreen_depth, 0);
            EXPECT_EQ(temp_pool->totalsize, tempsize);
            // There is no state in between: a load without an error must be marked loaded, and a
            // refused one must not.
            EXPECT_EQ(load.mod->loaded, load.error.empty() ? 1 : 0);
            ++(load.error.empty() ? loaded : refused);
        }
    });
    // Both outcomes have to occur, or the mutations would be too harsh or too mild to test the
    // refusing and the loading path.
    EXPECT_GT(refused, 0);
    EXPECT_GT(loaded, 0);
    ExpectGoodFileLoads("maps/mutant.bsp");
}

} // namespace
