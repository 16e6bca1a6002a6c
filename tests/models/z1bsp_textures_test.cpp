// The colour side of a Z1 map: texture slots and materials by name,
// animation chains, sky layers and their external images, the sky twins of
// surfaces, texture wads of version 30 maps, light data with its companions,
// face lightmaps in their atlas textures and stain samples.
#include <gtest/gtest.h>

#include <SDL.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/com_game.h"
#include "fixtures/console_capture.h"
#include "fixtures/texture_module.h"
#include "fixtures/vid_fixture.h"
#include "gfx/gl_entry.h"
#include "gfx/gl_textures.h"
#include "gfx/vid.h"
#include "gfx/vid_sdl.h"
#include "models/z1bsp_fixture.h"
#include "render/r_skinframe.h"
#include "world/collision.h"

namespace {

// What walls take from the "solid" template: a line of sight stops at them.
constexpr int SOLID_OPAQUE = SUPERCONTENTS_SOLID | SUPERCONTENTS_OPAQUE;

using bytes_t = std::vector<std::uint8_t>;

// Searches by slot index and returns the lowest match. Placeholder slots share the name "NO
// TEXTURE FOUND", so a search for that name would only find the first of them; tests that need a
// certain placeholder or the sky twin index data_textures instead. The result is nullptr when no
// slot matches, so a caller that is unsure of the name has to check before it dereferences.
const texture_t *FindTexture(const model_t *mod, const char *name)
{
    for (int i = 0; i < mod->num_textures; ++i)
        if (!std::strcmp(mod->data_textures[i].name, name))
            return &mod->data_textures[i];
    return nullptr;
}

// The first surface whose texture has the name (its twin counts too).
const model_surface_t *FindSurface(const model_t *mod, const char *name)
{
    // Walks the surfaces in model order, so with several matches the lowest index wins. The tests
    // use this to get the floor as the first "wall" surface of the room.
    for (int i = 0; i < mod->num_surfaces; ++i)
        if (!std::strcmp(mod->data_surfaces[i].texture->name, name))
            return &mod->data_surfaces[i];
    return nullptr;
}

class Z1BSPTextures : public Z1BSPFixture {
protected:
    void SetUp() override
    {
        Z1BSPFixture::SetUp();
        // Many tests below look for loader warnings in load.printed, so developer output is on for
        // the whole fixture. It is set after the base SetUp, before a test loads its first map.
        Cvar_SetValueQuick(&developer, 1);
    }
};

TEST_F(Z1BSPTextures, SlotsTakeTheirMaterialFromTheName)
{
    // The room brings six texture slots, 0 to 5, and the names pushed below follow them. With
    // seven more the map has 13 miptex.
    z1map_t map = Z1Map_Room();
    const char *const names[] = {"*lava1", "*slime0", "*teleport", "*04water", "mirror1", "caulk", "*glassmirror"};
    for (const char *name : names)
        map.textures.push_back({name});
    const z1bsp_load_t load = Load(Z1Map_Make(map, Z1MAP_V29));
    ASSERT_EQ(load.error, "");
    const model_t *mod = load.mod;
    // Each row gives what the name alone must produce. A leading '*' makes a liquid: "lava" and
    // "slime" choose their own contents, and other names such as "*teleport" or "*glassmirror"
    // count as water. "+0lava" has no '*', so despite the word in it the slot stays an ordinary
    // opaque wall.
    const struct {
        const char *name;
        std::uint32_t flags;
        int supercontents;
        std::uint32_t z3surfaceflags;
    } cases[] = {
        {"wall", MATERIALFLAG_WALL, SOLID_OPAQUE, 0},
        {"{fence", MATERIALFLAG_WALL | MATERIALFLAG_ALPHATEST | MATERIALFLAG_NOSHADOW, SOLID_OPAQUE, 0},
        {"+0lava", MATERIALFLAG_WALL, SOLID_OPAQUE, 0},
        {"sky1", MATERIALFLAG_SKY, SUPERCONTENTS_SKY | SUPERCONTENTS_NODROP | SUPERCONTENTS_SOLID, 0x20434},
        {"*lava1", 0x4540, SUPERCONTENTS_LAVA | SUPERCONTENTS_NODROP, Z3SURFACEFLAG_NOMARKS},
        {"*slime0", 0x44550, SUPERCONTENTS_SLIME, Z3SURFACEFLAG_NOMARKS},
        {"*teleport", 0x4540, SUPERCONTENTS_WATER, Z3SURFACEFLAG_NOMARKS},
        {"*04water", 0x44550, SUPERCONTENTS_WATER, Z3SURFACEFLAG_NOMARKS},
        {"mirror1", MATERIALFLAG_WALL | MATERIALFLAG_REFLECTION, SOLID_OPAQUE, 0},
        {"caulk", MATERIALFLAG_NODRAW | MATERIALFLAG_NOSHADOW, SOLID_OPAQUE, 0},
        // Its own frame is half transparent, which a '*' name adds as alpha.
        {"*glassmirror", 0x105044 | MATERIALFLAG_ALPHA, SUPERCONTENTS_WATER, Z3SURFACEFLAG_NOMARKS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const texture_t *texture = FindTexture(mod, c.name);
        ASSERT_NE(texture, nullptr);
        // Base and current flags must already agree right after loading, before anything has been
        // drawn.
        EXPECT_EQ(texture->basematerialflags, c.flags);
        EXPECT_EQ(texture->currentmaterialflags, c.flags);
        EXPECT_EQ(int(texture->supercontents), c.supercontents);
        EXPECT_EQ(texture->z3surfaceflags, c.z3surfaceflags);
        // The sky miptex is 32 texels wide but holds two layers side by side, so its slot reports
        // the width of one layer, 16.
        EXPECT_EQ(texture->width, std::strcmp(c.name, "sky1") ? 16 : 32);
        if (!std::strcmp(c.name, "sky1"))      // a sky draws its two layers, not a frame of its own
            continue;
        EXPECT_NE(texture->currentskinframe, nullptr);
        // The current frame has to be the very frame of the first material pass, compared by
        // pointer, not a second one with the same pixels.
        EXPECT_EQ(texture->currentskinframe, texture->materialpass->skinframes[0]);
    }
    // The mirrors draw a one-pixel frame of their own.
    EXPECT_EQ(FindTexture(mod, "*glassmirror")->currentskinframe->texture_flags, 3);
    // Both mirror names were found in the loop above, where a failed ASSERT would have ended the
    // test, so these results are dereferenced without another check.
    EXPECT_EQ(FindTexture(mod, "mirror1")->currentskinframe->texture_flags, 0);
    // After the miptex: two placeholders, then the sky twin.
    const int n = int(map.textures.size());
    // Here n is 13, so 16 slots are expected: 13 and 14 are the placeholders and 15 is the sky
    // twin. It is an ASSERT because the lines below index slots n and n + 2.
    ASSERT_EQ(mod->num_textures, n + 3);
    // This must stay a reference. The check on currentframe compares the slot's own address, and a
    // copy would have a different one.
    const texture_t &placeholder = mod->data_textures[n];
    EXPECT_STREQ(placeholder.name, "NO TEXTURE FOUND");
    EXPECT_EQ(placeholder.basematerialflags, MATERIALFLAG_WALL);
    EXPECT_EQ(int(placeholder.supercontents), SOLID_OPAQUE);
    EXPECT_EQ(placeholder.currentframe, &placeholder);
    EXPECT_EQ(placeholder.currentskinframe, R_SkinFrame_CreateMissing());
    const texture_t *sky = FindTexture(mod, "sky1");
    // The sky reaches its twin through shadowtexture, and the twin is the slot after both
    // placeholders. The twin's currentframe points to itself, so it can be drawn as a texture in
    // its own right.
    EXPECT_EQ(sky->shadowtexture, &mod->data_textures[n + 2]);
    EXPECT_EQ(sky->shadowtexture->basematerialflags, MATERIALFLAG_SKY | MATERIALFLAG_NOSHADOW);
    EXPECT_EQ(sky->shadowtexture->currentframe, sky->shadowtexture);
}

// With no name that starts with "sky" no twin is added, so the count is the miptex plus two. That
// leaves the second placeholder in the last slot, and unlike the first, which is a wall, it is
// water.
TEST_F(Z1BSPTextures, WithoutSkyTheLastSlotIsLiquid)
{
    z1map_t map = Z1Map_Room();
    map.textures[Z1MAP_TEX_SKY].name = "clouds";
    const z1bsp_load_t load = Load(Z1Map_Make(map, Z1MAP_V29));
    ASSERT_EQ(load.error, "");
    const texture_t &last = load.mod->data_textures[load.mod->num_textures - 1];
    EXPECT_EQ(load.mod->num_textures, int(map.textures.size()) + 2);
    EXPECT_EQ(last.basematerialflags, 0x4540u);
    EXPECT_EQ(int(last.supercontents), SUPERCONTENTS_WATER);
}

TEST_F(Z1BSPTextures, MissingUnnamedUnalignedAndIgnoredMiptex)
{
    z1map_t map = Z1Map_Room();
    // This becomes slot 6. The empty name makes the loader build one from the slot index,
    // "unnamed6", and the width of 24 is no multiple of 16, which earns a second warning under the
    // new name. The slot still keeps its width of 24.
    map.textures.push_back({"", 24, 16});
    // The last field leaves this miptex out of the lump, so slot 7 exists but has no data and ends
    // up as a placeholder. Later slots would keep their numbers, which the faces rely on.
    map.textures.push_back({"gone", 16, 16, true});
    const z1map_file_t file = Z1Map_Make(map, Z1MAP_V29);
    const z1bsp_load_t load = Load(file);
    ASSERT_EQ(load.error, "");
    EXPECT_NE(load.printed.find("maps/room.bsp: warning: renaming unnamed texture to unnamed6\n"), std::string::npos)
        << load.printed;
    EXPECT_NE(load.printed.find("maps/room.bsp: warning: texture \"unnamed6\" is not 16 aligned\n"), std::string::npos);
    EXPECT_NE(load.printed.find("maps/room.bsp: miptex #7 missing\n"), std::string::npos);
    EXPECT_STREQ(load.mod->data_textures[6].name, "unnamed6");
    EXPECT_EQ(load.mod->data_textures[6].width, 24);
    EXPECT_STREQ(load.mod->data_textures[7].name, "NO TEXTURE FOUND");
    // Ignoring the miptex leaves every slot a placeholder, and no sky twin.
    Cvar_SetValueQuick(&r_nosurftextures, 1);
    // The same bytes are loaded under a new model name, so that a fresh load takes place and the
    // model from the first load is not simply returned.
    const z1bsp_load_t ignored = Load(file, "maps/ignored.bsp");
    ASSERT_EQ(ignored.error, "");
    // Eight miptex slots and two placeholders make ten. The sky slot was not read, so nothing asks
    // for a twin.
    EXPECT_EQ(ignored.mod->num_textures, int(map.textures.size()) + 2);
    for (int i = 0; i < ignored.mod->num_textures; ++i)
        EXPECT_STREQ(ignored.mod->data_textures[i].name, "NO TEXTURE FOUND");
    // An empty texture lump: the two placeholders alone.
    Cvar_SetValueQuick(&r_nosurftextures, 0);
    z1map_file_t empty = file;
    // Only the length becomes 0 while the offset stays as it was, and the change is made to a copy
    // so that the original file is left alone.
    Z1Map_SetLump(empty, Z1MAP_LUMP_TEXTURES, std::int32_t(file.lumps[Z1MAP_LUMP_TEXTURES].offset), 0);
    const z1bsp_load_t none = Load(empty, "maps/none.bsp");
    ASSERT_EQ(none.error, "");
    EXPECT_NE(none.printed.find("maps/none.bsp: no miptex lump to load textures from\n"), std::string::npos);
    EXPECT_EQ(none.mod->num_textures, 2);
}

// Frames '0' to '9' form the main list and 'a' to 'j' the alternate one. A set is linked only if
// its numbers run without a gap, and each linked texture then carries both lists with their
// lengths.
TEST_F(Z1BSPTextures, AnimationChainsLinkWholeSetsOnly)
{
    // Totals are the main and alternate counts seen from "+0lava". Frames 0, 1 and a give {2, 1}.
    // A gap at frame 1 leaves the set unlinked with {0, 0}. Without alternate frames both totals
    // are the main count: {1, 1} for a lone frame, and {2, 2} when "+klava" is turned down. The
    // empty message of the first row is found in any output.
    const struct {
        const char *names[3];
        const char *message;
        int animated;                      // of "+0lava"
        int totals[2];
    } cases[] = {
        {{"+0lava", "+1lava", "+alava"}, "", 1, {2, 1}},
        {{"+0lava", "+2lava", "+alava"}, "Missing frame 1 of +0lava\n", 0, {0, 0}},
        {{"+0lava", "xlava", "ylava"}, "Texture +0lava is animated (leading +) but has only one frame\n", 1, {1, 1}},
        {{"+0lava", "+1lava", "+klava"}, "Bad animating texture +klava\n", 1, {2, 2}},
    };
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.names[1] + std::string(" ") + c.names[2]);
        z1map_t map = Z1Map_Room();
        for (int i = 0; i < 3; ++i)
            map.textures[Z1MAP_TEX_LAVA0 + i].name = c.names[i];
        // Each row gets its own model, anim0 to anim3. The checks after the loop fetch anim0 again
        // by name, so the row with the whole chain must stay first.
        const z1bsp_load_t load = Load(Z1Map_Make(map, Z1MAP_V29), "maps/anim" + std::to_string(round++) + ".bsp");
        ASSERT_EQ(load.error, "");
        EXPECT_NE(load.printed.find(c.message), std::string::npos) << load.printed;
        const texture_t *first = FindTexture(load.mod, "+0lava");
        EXPECT_EQ(first->animated, c.animated);
        EXPECT_EQ(first->anim_total[0], c.totals[0]);
        EXPECT_EQ(first->anim_total[1], c.totals[1]);
    }
    // The whole chain: main frames 0 and 1, alternate frame a, each list from its own side.
    const model_t *mod = Mod_ForName("maps/anim0.bsp", nullptr);
    const texture_t *zero = FindTexture(mod, "+0lava"), *one = FindTexture(mod, "+1lava");
    const texture_t *alt = FindTexture(mod, "+alava");
    EXPECT_EQ(zero->anim_frames[0][0], zero);
    EXPECT_EQ(zero->anim_frames[0][1], one);
    EXPECT_EQ(zero->anim_frames[1][0], alt);
    // List 0 is the set a texture itself belongs to and list 1 is the other set. Seen from
    // "+1lava" the main list comes first with 2 frames, while "+alava" has its own single frame
    // first and the 2 main frames second.
    EXPECT_EQ(one->anim_total[0], 2);
    EXPECT_EQ(alt->animated, 1);
    EXPECT_EQ(alt->anim_total[0], 1);
    EXPECT_EQ(alt->anim_total[1], 2);
    EXPECT_EQ(alt->anim_frames[0][0], alt);
    EXPECT_EQ(alt->anim_frames[1][1], one);
}

TEST_F(Z1BSPTextures, AnUpperCaseSkyIsLowerCasedAndGetsItsTwin)
{
    z1map_t map = Z1Map_Room();
    map.textures[Z1MAP_TEX_SKY].name = "SKY3";
    const z1bsp_load_t load = Load(Z1Map_Make(map, Z1MAP_V29));
    ASSERT_EQ(load.error, "");
    // The lookup uses the lower-case name because FindTexture compares exactly; "SKY3" itself
    // would no longer be found.
    const texture_t *sky = FindTexture(load.mod, "sky3");
    ASSERT_NE(sky, nullptr);
    EXPECT_EQ(sky->basematerialflags, MATERIALFLAG_SKY);
    ASSERT_NE(sky->shadowtexture, nullptr);
    EXPECT_EQ(load.mod->num_textures, int(map.textures.size()) + 3);
    // The embedded 32 x 16 sky becomes the two 16 x 16 layers.
    ASSERT_NE(load.mod->brush.solidskyskinframe, nullptr);
    EXPECT_EQ(R_TextureWidth(load.mod->brush.solidskyskinframe->base_texture), 16);
    EXPECT_STREQ(load.mod->brush.alphaskyskinframe->name, "sky_alphatexture");
    EXPECT_EQ(load.mod->brush.alphaskyskinframe->texture_flags, TEXF_ALPHA);
}

TEST_F(Z1BSPTextures, AnExternalSkyOfTwiceItsHeightWinsOverTheEmbeddedOne)
{
    const z1map_file_t file = Z1Map_Make(Z1Map_Room(), Z1MAP_V29);
    // An image is taken only if its width is twice its height, and each layer is half the width:
    // 256 x 128 gives 128, while 256 x 256 is passed over and the embedded layer of 16 remains.
    // The last two rows hold the same bare "sky1.tga", which counts only in the edition
    // GAME_BARETEXTURES.
    const struct {
        const char *path;
        int width, height;
        int layerwidth;                    // 16: the embedded sky
        int edition;
    } cases[] = {
        {"textures/sky1.tga", 256, 128, 128, GAME_NORMAL},
        {"textures/sky1.tga", 256, 256, 16, GAME_NORMAL},
        {"textures/room/sky1.tga", 64, 32, 32, GAME_NORMAL},   // the map's own folder first
        {"sky1.tga", 128, 64, 64, GAME_BARETEXTURES},
        {"sky1.tga", 128, 64, 16, GAME_NORMAL},
    };
    // The edition is a global, so it is changed for the load alone and put back before the first
    // ASSERT. A failure there returns at once and would otherwise leave the wrong edition to the
    // tests that follow.
    const int edition = game_edition;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path + std::string(" ") + std::to_string(c.height));
        Write(c.path, Z1Map_SkyTGA(c.width, c.height));
        game_edition = c.edition;
        const z1bsp_load_t load = Load(file, "maps/room.bsp");
        game_edition = edition;
        ASSERT_EQ(load.error, "");
        ASSERT_NE(load.mod->brush.solidskyskinframe, nullptr);
        EXPECT_EQ(R_TextureWidth(load.mod->brush.solidskyskinframe->base_texture), c.layerwidth);
        // Without this the image would still be on disk for the next row, which could then pick it
        // up in place of its own or of the embedded sky.
        std::filesystem::remove(dir.path() + "/" + c.path);
        // The rows share one model name because the folder "textures/room" is named after the map.
        // Clearing loaded makes the next Load read the map and its sky again.
        Mod_ForName("maps/room.bsp", nullptr)->loaded = 0;
    }
    // The solid layer is the right half (blue), the alpha layer the left half (red).
    Write("textures/sky1.tga", Z1Map_SkyTGA(64, 32));
    const z1bsp_load_t load = Load(file, "maps/colours.bsp");
    ASSERT_EQ(load.error, "");
    const std::vector<std::uint8_t> solid = TextureModule_Pixels(load.mod->brush.solidskyskinframe->base_texture);
    const std::vector<std::uint8_t> alpha = TextureModule_Pixels(load.mod->brush.alphaskyskinframe->base_texture);
    ASSERT_FALSE(solid.empty());
    ASSERT_FALSE(alpha.empty());
    EXPECT_GT(solid[0], solid[2]);         // B, G, R: blue
    EXPECT_GT(alpha[2], alpha[0]);         // red
}

// A sky surface with solid behind it keeps its texture; turned to face
// out of the room it has empty space behind and takes the no-shadow twin.
TEST_F(Z1BSPTextures, SkySurfacesWithoutSolidBehindTakeTheTwin)
{
    // The records stay editable, so the second map can differ from the first in nothing but the
    // order of its surface edges.
    z1map_records_t records = Z1Map_Build(Z1Map_Room(), Z1MAP_V29);
    const z1bsp_load_t kept = Load(Z1Map_Write(records), "maps/kept.bsp");
    ASSERT_EQ(kept.error, "");
    EXPECT_NE(FindSurface(kept.mod, "sky1"), nullptr);
    const texture_t *sky = FindTexture(kept.mod, "sky1");
    // Here the sky faces the room and has solid behind it, so the twin exists but no surface may
    // use it.
    for (int i = 0; i < kept.mod->num_surfaces; ++i)
        EXPECT_NE(kept.mod->data_surfaces[i].texture, sky->shadowtexture);
    // The ceiling's loop reversed: each surface edge negated, in reverse order.
    for (z1map_face_t &face : records.faces) {
        if (records.texinfo[std::size_t(face.texinfo)].miptex != Z1MAP_TEX_SKY)
            continue;
        // The loop is copied first because the entries are overwritten in place, and the second
        // half of the reversal needs values that the first half has already replaced.
        std::vector<std::int32_t> loop(records.surfedges.begin() + face.firstedge,
                                       records.surfedges.begin() + face.firstedge + face.numedges);
        // The sign of a surface edge tells in which direction the edge is walked, so reversing the
        // order needs the signs flipped as well to keep the polygon closed. A loop of 4, 5, -6, 7
        // becomes -7, 6, -5, -4.
        for (int j = 0; j < face.numedges; ++j)
            records.surfedges[std::size_t(face.firstedge + j)] = -loop[std::size_t(face.numedges - 1 - j)];
    }
    const z1bsp_load_t turned = Load(Z1Map_Write(records), "maps/turned.bsp");
    ASSERT_EQ(turned.error, "");
    const texture_t *turnedsky = FindTexture(turned.mod, "sky1");
    // Each comparison adds 0 or 1. The room has one sky face, its ceiling, so exactly one surface
    // has to change to the twin.
    int twins = 0;
    for (int i = 0; i < turned.mod->num_surfaces; ++i)
        twins += turned.mod->data_surfaces[i].texture == turnedsky->shadowtexture;
    EXPECT_EQ(twins, 1);
}

// A wad value's separators: ';' ends a name, '/', '\' and ':' start it again.
TEST_F(Z1BSPTextures, VersionThirtyTexturesComeFromTheWadsTheWorldNames)
{
    z1map_records_t records = Z1Map_Build(Z1Map_Room(), Z1MAP_V30);
    // The key has a leading underscore and a trailing space and must still be recognised as "wad".
    // In the value the two leading ';' give empty names to skip, the folders before "a.wad" are
    // dropped, and "b.wad" follows, so both files are looked up by bare name.
    records.entities = "{\n\"classname\" \"worldspawn\"\n\"_wad \" \";;half\\wads\\a.wad;b.wad\"\n}\n";
    z1map_file_t file = Z1Map_Write(records);
    // Wads made of the map's own miptex, whose level-0 offsets are then cleared.
    const std::size_t lump = file.lumps[Z1MAP_LUMP_TEXTURES].offset;
    // The lump starts with a 32-bit count, followed by one 32-bit offset for each miptex, counted
    // from the start of the lump. The offset of miptex 1 is thus read at lump + 8.
    const auto miptex = [&](int i) { return lump + std::size_t(Z1BSP_GetI32(file.bsp, lump + 4 + 4 * std::size_t(i))); };
    // Builds a wad with a single texture: a 12-byte header, the miptex copied unchanged, then a
    // 32-byte directory entry.
    const auto wad = [&](int i) {
        // No size is stored for a miptex, so it runs up to the start of the next one, or to the
        // end of the lump for the last. This relies on the miptex being written in slot order with
        // none left out.
        const std::size_t start = miptex(i), end = i + 1 < int(records.textures.size())
                                                       ? miptex(i + 1)
                                                       : lump + file.lumps[Z1MAP_LUMP_TEXTURES].length;
        const std::int32_t size = std::int32_t(end - start);
        bytes_t out(12 + std::size_t(size), 0);
        std::memcpy(out.data(), "WAD3", 4);
        out[4] = 1;                        // one lump, its entry after the data
        std::memcpy(out.data() + 12, file.bsp.data() + start, std::size_t(size));
        // The directory offset is the size so far, 12 + size. It must be stored before the entry
        // is appended, or it would point past the directory.
        Z1Map_PutI32(out, 8, std::int32_t(out.size()));
        const std::int32_t entry[4] = {12, size, size, 0x43};
        // The entry's numbers go out low byte first, so 12 becomes the bytes 12, 0, 0, 0.
        for (std::int32_t v : entry)
            for (int b = 0; b < 4; ++b)
                out.push_back(std::uint8_t(std::uint32_t(v) >> (8 * b)));
        const std::string name = records.textures[std::size_t(i)].name;
        // The name field is 16 bytes wide, and a shorter name is filled up with zeros.
        for (int b = 0; b < 16; ++b)
            out.push_back(b < int(name.size()) ? std::uint8_t(name[std::size_t(b)]) : 0);
        return out;
    };
    // Both wads are made before the offsets in the map are cleared, since they copy the miptex
    // headers from it and need the level-0 offset intact to find their pixels. One texture goes in
    // each wad, so the test passes only if both names in the value are read.
    Write("a.wad", wad(Z1MAP_TEX_WALL));
    Write("b.wad", wad(Z1MAP_TEX_FENCE));
    // A miptex starts with a 16-byte name and two 32-bit sizes, which puts the level-0 offset at
    // byte 24. A zero there says that the map holds no pixels and a wad must supply them.
    for (int i : {Z1MAP_TEX_WALL, Z1MAP_TEX_FENCE})
        Z1Map_PutI32(file.bsp, miptex(i) + 24, 0);
    const z1bsp_load_t load = Load(file);
    ASSERT_EQ(load.error, "");
    for (const char *name : {"wall", "{fence"}) {
        SCOPED_TRACE(name);
        const texture_t *texture = FindTexture(load.mod, name);
        ASSERT_NE(texture->currentskinframe, nullptr);
        EXPECT_STREQ(texture->currentskinframe->name, name);
        EXPECT_EQ(texture->currentskinframe->texture_flags, 16643);
    }
}

TEST_F(Z1BSPTextures, LightDataComesGreyHalvedOrFromTheCompanions)
{
    // The messages about loaded companions are checked further down, so the loading output is
    // switched on before the first map.
    Cvar_SetValueQuick(&developer_loading, 1);
    z1map_t map = Z1Map_Room();
    const z1map_records_t grey = Z1Map_Build(map, Z1MAP_V29);
    const z1bsp_load_t plain = Load(Z1Map_Write(grey), "maps/grey.bsp");
    ASSERT_EQ(plain.error, "");
    const model_brushz1_t &z1 = plain.mod->brush.z1;
    // Version 29 stores one grey byte per sample, and the loader spreads it over three colour
    // bytes. Sample i then fills bytes 3 * i to 3 * i + 2, of which the loop compares the last.
    ASSERT_EQ(z1.num_lightdata, 3 * std::int64_t(grey.lighting.size()));
    for (std::size_t i = 0; i < grey.lighting.size(); ++i)
        ASSERT_EQ(z1.lightdata[3 * i + 2], grey.lighting[i]) << i;
    EXPECT_EQ(z1.deluxemapping, 0);

    const z1map_records_t half = Z1Map_Build(map, Z1MAP_V30);
    const z1bsp_load_t hl = Load(Z1Map_Write(half), "maps/half.bsp");
    ASSERT_EQ(hl.error, "");
    // Version 30 light is coloured already, so its length stays the same and only the values are
    // halved: 255 in the file becomes 127.
    ASSERT_EQ(hl.mod->brush.z1.num_lightdata, std::int64_t(half.lighting.size()));
    for (std::size_t i = 0; i < half.lighting.size(); ++i)
        ASSERT_EQ(hl.mod->brush.z1.lightdata[i], half.lighting[i] >> 1) << i;

    // From here on the map also comes with colour and direction files, stored beside it under the
    // same base name.
    map.lit = map.dlit = true;
    const z1map_file_t coloured = Z1Map_Make(map, Z1MAP_V29);
    const z1bsp_load_t lit = Load(coloured, "maps/lit.bsp");
    ASSERT_EQ(lit.error, "");
    EXPECT_NE(lit.printed.find("loaded maps/lit.lit\n"), std::string::npos) << lit.printed;
    EXPECT_NE(lit.printed.find("loaded maps/lit.dlit\n"), std::string::npos);
    const model_brushz1_t &litz1 = lit.mod->brush.z1;
    // Both companions have an 8-byte header before their samples. The samples are taken over as
    // they are, without the halving seen above.
    EXPECT_EQ(std::memcmp(litz1.lightdata, coloured.lit.data() + 8, coloured.lit.size() - 8), 0);
    EXPECT_EQ(std::memcmp(litz1.nmaplightdata, coloured.dlit.data() + 8, coloured.dlit.size() - 8), 0);
    EXPECT_EQ(litz1.deluxemapping, 1);
    ASSERT_GT(litz1.num_lightmaps, 0);
    const model_surface_t *floor = FindSurface(lit.mod, "wall");
    EXPECT_EQ(floor->deluxemaptexture, litz1.deluxemaptextures[0]);
    // A face's directions lie at the same distance into their array as its colours do in theirs,
    // so one light offset serves both.
    EXPECT_EQ(floor->lightmapinfo->nmapsamples - litz1.nmaplightdata, floor->lightmapinfo->samples - litz1.lightdata);

    // Companions that do not fit are ignored and the grey light is used.
    const std::size_t wanted = 3 * grey.lighting.size() + 8;
    bytes_t versiontwo = coloured.lit;
    // Byte 4 is the low byte of the version number that follows the four-letter mark.
    versiontwo[4] = 2;
    // The first file is nothing but a header, so it counts as empty. The second has the right size
    // but another version. The third lacks its last three bytes, one colour sample, and the
    // message must name both the real and the expected size.
    const struct {
        bytes_t bytes;
        std::string message;
    } cases[] = {
        {bytes_t{'Z', 'L', 'I', 'T', 1, 0, 0, 0}, "Empty .lit file, ignoring\n"},
        {versiontwo, "Unknown .lit file version (2)\n"},
        {bytes_t(coloured.lit.begin(), coloured.lit.end() - 3),
         "Corrupt .lit file (file size " + std::to_string(wanted - 3) + " bytes, should be " + std::to_string(wanted) +
             " bytes), ignoring\n"},
    };
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        const std::string name = "maps/bad" + std::to_string(round++);
        // The files are written by hand and loaded with LoadName, so that the altered colour file
        // is the one beside the map. No direction file is written, which is why deluxemapping must
        // be 0 below.
        Write(name + ".lit", c.bytes);
        Write(name + ".bsp", coloured.bsp);
        const z1bsp_load_t load = LoadName(name + ".bsp");
        ASSERT_EQ(load.error, "");
        EXPECT_NE(load.printed.find(c.message), std::string::npos) << load.printed;
        EXPECT_EQ(load.mod->brush.z1.lightdata[2], grey.lighting[0]);
        EXPECT_EQ(load.mod->brush.z1.deluxemapping, 0);
    }
}

TEST_F(Z1BSPTextures, FacesGetExtentsSamplesAndPlacesInTheAtlas)
{
    // Stain samples are checked below, and this has to be on before the load that creates them.
    Cvar_SetValueQuick(&cl_stainmaps, 1);
    z1map_t map = Z1Map_Room();
    map.textures.push_back({"*lava1"});
    // The north wall takes the slot just added, so the room has one liquid face next to its lit
    // walls and its sky ceiling.
    map.rooms[0].walls[Z1MAP_WALL_NORTH].texture = int(map.textures.size()) - 1;
    const z1map_records_t records = Z1Map_Build(map, Z1MAP_V29);
    const z1bsp_load_t load = Load(Z1Map_Write(records));
    ASSERT_EQ(load.error, "");
    const model_t *mod = load.mod;
    const model_brushz1_t &z1 = mod->brush.z1;
    ASSERT_EQ(z1.num_lightmaps, 1);
    EXPECT_STREQ(z1.lightmaptextures[0]->identifier, "lightmap0");
    EXPECT_EQ(z1.lightmaptextures[0]->flags, 0x2080);
    const int side = R_TextureWidth(z1.lightmaptextures[0]);
    for (int i = 0; i < mod->num_surfaces; ++i) {
        SCOPED_TRACE(mod->data_surfaces[i].texture->name);
        const model_surface_t &surface = mod->data_surfaces[i];
        const mod_lightmapinfo_t &info = *surface.lightmapinfo;
        const char *name = surface.texture->name;
        if (!std::strcmp(name, "sky1")) {      // special, without samples: no lightmap
            EXPECT_EQ(surface.lightmaptexture, nullptr);
            EXPECT_EQ(mod->brush.lightmapupdateflags[i], 0);
            continue;
        }
        EXPECT_EQ(surface.lightmaptexture, z1.lightmaptextures[0]);
        EXPECT_EQ(mod->brush.lightmapupdateflags[i], 1);
        EXPECT_EQ(surface.deluxemaptexture, r_texture_blanknormalmap);
        // Every room wall spans whole 16-texel cells from 0.
        EXPECT_EQ(info.texturemins[0], 0);
        EXPECT_EQ(info.extents[0] % 16, 0);
        // Light samples lie 16 texels apart with one at both ends, hence the + 1: an extent of 256
        // gives 17 samples. The extent has to be a multiple of 16 for this to come out right.
        const int width = info.extents[0] / 16 + 1, height = info.extents[1] / 16 + 1;
        EXPECT_LE(info.lightmaporigin[0] + width, side);
        EXPECT_LE(info.lightmaporigin[1] + height, side);
        ASSERT_NE(info.stainsamples, nullptr);
        // Stains take three bytes per sample, and 255 is the unstained value. Checking the last
        // byte shows that the buffer is filled over its full length.
        EXPECT_EQ(info.stainsamples[3 * width * height - 1], 255);
        if (!std::strcmp(name, "*lava1")) {    // liquid without light: a flat grey lightmap of style 0
            EXPECT_EQ(info.samples[0], 128);
            EXPECT_EQ(info.styles[0], 0);
            continue;
        }
        const z1map_face_t &face = records.faces[std::size_t(i)];
        // Surface i comes from face i of the file. The face's offset counts grey bytes, so it is
        // multiplied by 3 to fit the expanded colours: 100 in the file is byte 300 here.
        EXPECT_EQ(info.samples, z1.lightdata + 3 * face.lightofs);
        for (int v = 0; v < surface.num_vertices; ++v) {
            const float *lm = mod->surfmesh.data_texcoordlightmap2f + 2 * (surface.num_firstvertex + v);
            EXPECT_GT(lm[0], 0.0f);
            EXPECT_LT(lm[0], 1.0f);
            // The offset is in bytes from the start of the face's own samples. A block of 17 x 17
            // samples has 867 bytes, so the highest offset allowed is 866.
            const int offset = mod->surfmesh.data_lightmapoffsets[surface.num_firstvertex + v];
            EXPECT_GE(offset, 0);
            EXPECT_LT(offset, 3 * width * height);
        }
    }
}

// A face wider than the page the area asks for still gets a page that holds
// it; a face past the page limit gets no lightmap, and no block leaves its page.
TEST_F(Z1BSPTextures, TheAtlasPageHoldsEveryBlockWithinTheLimit)
{
    // A length of 1100 units takes 69 cells of 16, or 70 samples, which need a page of 128
    // although the room's small area would fit a smaller one. A length of 4080 takes 4080 / 16 + 1
    // = 256 samples, twice the limit of 128, so the long faces go without a lightmap while the
    // small ends still get one.
    const struct {
        float length;
        int maxlightmapsize;
        int side;
        bool allplaced;
    } cases[] = {{1100, 1024, 128, true}, {4080, 128, 128, false}};
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        // The page size is settled while the map loads, so the limit has to be set before that.
        Cvar_SetValueQuick(&gl_max_lightmapsize, float(c.maxlightmapsize));
        z1map_t map;
        map.rooms.push_back({});
        z1map_room_t &room = map.rooms[0];
        room.maxs[0] = 16;
        room.maxs[1] = c.length;
        room.maxs[2] = 16;
        const z1bsp_load_t load = Load(Z1Map_Make(map, Z1MAP_V29), "maps/thin" + std::to_string(round++) + ".bsp");
        ASSERT_EQ(load.error, "");
        const model_t *mod = load.mod;
        ASSERT_GT(mod->brush.z1.num_lightmaps, 0);
        EXPECT_EQ(R_TextureWidth(mod->brush.z1.lightmaptextures[0]), c.side);
        int placed = 0;
        for (int i = 0; i < mod->num_surfaces; ++i) {
            const model_surface_t &surface = mod->data_surfaces[i];
            // A face past the limit is left with no lightmap texture. It is not counted, and its
            // origin is not looked at.
            if (!surface.lightmaptexture)
                continue;
            ++placed;
            const mod_lightmapinfo_t &info = *surface.lightmapinfo;
            EXPECT_LE(info.lightmaporigin[0] + info.extents[0] / 16 + 1, c.side);
            EXPECT_LT(info.lightmaporigin[1] + info.extents[1] / 16 + 1, c.side + 1);
        }
        // Compares two truths, so the second row also fails if the faces that are too long were
        // placed after all.
        EXPECT_EQ(placed == mod->num_surfaces, c.allplaced);
        if (!c.allplaced) {
            EXPECT_NE(load.printed.find("lightmap of face"), std::string::npos) << load.printed;
        }
    }
}

TEST_F(Z1BSPTextures, ScriptMaterialsKeepTheMiptexSizeForTextureCoordinates)
{
    // The script has to be on disk before the map loads, so that "wall" gets its material from
    // there and not from the miptex alone.
    dir.Write("scripts/z1.shader", "wall\n{\n\t{\n\t\tmap textures/wall\n\t}\n}\n");
    z1map_t map = Z1Map_Room();
    // The width differs from the usual 32, so a size taken from anywhere but the miptex would show
    // up in the coordinates.
    map.textures[Z1MAP_TEX_WALL].width = 64;
    const z1bsp_load_t load = Load(Z1Map_Make(map, Z1MAP_V29));
    ASSERT_EQ(load.error, "");
    const texture_t *wall = FindTexture(load.mod, "wall");
    EXPECT_EQ(wall->width, 64);
    // The floor's s runs along x, 256 units: four repeats of the 64-texel texture.
    const model_surface_t *floor = FindSurface(load.mod, "wall");
    float smax = 0;
    // Texture coordinates come in pairs, s before t, so the even entries hold s.
    for (int v = 0; v < floor->num_vertices; ++v)
        smax = std::max(smax, load.mod->surfmesh.data_texcoordtexture2f[2 * (floor->num_firstvertex + v)]);
    EXPECT_FLOAT_EQ(smax, 4.0f);
}

// The pages follow the texture limit of the last mode set: here a driver that
// reports 256 (scripted on Mesa), where the start value would give 1024.
TEST_F(Z1BSPTextures, LightmapPagesFollowTheModesTextureLimit)
{
    VIDFixture_Environment();
    // The mode opens a context of its own: the module keeps records only, so
    // nothing of it outlives that context.
    RestartTextures(3);
    // Setting a mode overwrites both globals, and the tests that follow still need the values of
    // the fixture's own context.
    const viddef_t savedvid = vid;
    const gl_entry_t savedentry = gl_entry;
    Capture_Printed(VID_Shared_Init);
    Cvar_SetValueQuick(&gl_max_lightmapsize, 1024);
    // The hook has to be in place before the mode is set, because that is when the driver's
    // functions are looked up and its texture limit is read.
    vid_glprocaddress = VIDFixture_TextureLimit256;
    Cvar_SetValueQuick(&vid_fullscreen, 0);
    ASSERT_TRUE(Capture_Printed([] { return VID_ApplyMode(false, 64, 64, 32, 60, false, 1); }).find("Video Mode") !=
                std::string::npos);
    EXPECT_EQ(vid.maxtexturesize_2d, 256);
    z1map_t map;
    // A room 2000 units wide needs 2000 / 16 + 1 = 126 samples a side, so a page of 256 holds four
    // such blocks, two by two. Three rooms have six floors and ceilings of that size and must
    // spill onto a second page, whereas one page of 1024 would hold them together.
    for (int i = 0; i < 3; ++i) {
        map.rooms.push_back({});
        z1map_room_t &room = map.rooms.back();
        room.mins[0] = float(i * 2100);
        room.maxs[0] = room.mins[0] + 2000;
        room.maxs[1] = 2000;
        room.maxs[2] = 16;
    }
    const z1bsp_load_t load = Load(Z1Map_Make(map, Z1MAP_V29), "maps/wide.bsp");
    // The shutdown comes first, while vid and gl_entry still describe the context it has to close;
    // only then are the saved values put back. The checks wait until after that, so a failing
    // ASSERT can't leave the changed globals to later tests.
    VID_Shutdown();
    vid_glprocaddress = SDL_GL_GetProcAddress;
    vid = savedvid;
    gl_entry = savedentry;
    ASSERT_EQ(load.error, "");
    EXPECT_GT(load.mod->brush.z1.num_lightmaps, 1);
    EXPECT_EQ(R_TextureWidth(load.mod->brush.z1.lightmaptextures[0]), 256);
}

} // namespace
