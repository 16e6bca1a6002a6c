// Skin textures made on first use from palette pixels, read back from Mesa,
// and the players' colour skins loaded from "skins/NAME.pcx".
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "client/client.h"
#include "fixtures/mesh_fixture.h"
#include "fixtures/pcx_fixture.h"
#include "fixtures/texture_module.h"
#include "gfx/palette.h"
#include "models/z1bsp_fixture.h"
#include "render/r_main_cvars.h"
#include "render/r_material.h"
#include "render/r_playerskins.h"
#include "render/r_shadow_cvars.h"
#include "render/r_skinframe.h"
#include "render/r_surfstate.h"
#include "render/r_viewframe.h"

namespace {

// Holds one entity with a one-surface model and one wall texture, which the tests resolve through
// the global r_surface. Skin textures are then read back and compared with the palette tables.
class SkinTextures : public Z1BSPFixture {
protected:
    void SetUp() override
    {
        Z1BSPFixture::SetUp();
        // r_surface is global and will point at members of this fixture, so the old value is kept
        // and put back in TearDown.
        savedsurface = r_surface;
        R_Main_RegisterVariables();
        // The line after this loop sets one of these variables by name, so they have to be
        // registered first.
        for (cvar_t *var : {&r_novis, &r_trippy, &r_shadow_gloss, &r_shadow_glossintensity, &r_shadow_gloss2intensity,
                            &r_shadow_glossexponent, &r_shadow_gloss2exponent, &r_shadow_bumpscale_basetexture})
            Cvar_RegisterVariable(var);
        Cvar_SetValue("r_shadow_bumpscale_basetexture", 0);
        // A colour map whose last 32 colours are fullbright.
        std::vector<std::uint8_t> colormap(16385);
        // The table takes 64 x 256 = 16384 bytes, and the byte after it holds the count. With 32,
        // indices 224 to 255 are fullbright.
        colormap[16384] = 32;
        Write("gfx/colormap.lmp", colormap);
        // Runs after the colour map is written, because the palette tables the tests compare
        // against depend on its fullbright count.
        Palette_Init();
        model.numskins = 1;
        model.num_surfaces = 1;
        ent.model = &model;
        texture.basealpha = 1;
        texture.basematerialflags = MATERIALFLAG_WALL;
        r_surface.entity = &ent;
        // -1 means that no player skin applies. A slot number from 0 up would let that player's
        // skin stand in for the texture's own frame.
        r_surface.player_colorskin_index = -1;
        r_surface.render_flags = ENTFLAG_LIGHT;
    }
    void TearDown() override
    {
        // The cached player skins go while the base fixture's engine state still exists. The
        // scores pointer is cleared below because a derived fixture aims it at an array that dies
        // with the test.
        R_PlayerSkins_Free();
        r_surface = savedsurface;
        cl.scores = nullptr;
        cl.maxclients = 0;
        Z1BSPFixture::TearDown();
    }
    texture_t *Resolve(bool colourmapped)
    {
        // Any pants colour well above black turns colour mapping on, so red alone is enough.
        ent.pants_colour[0] = colourmapped ? 1.0f : 0.0f;
        // A resolution is kept for the rest of a view. Without a new frame number the second call
        // in a test would return the first one's result, whatever the pants colour.
        ++r_framecount;
        return R_Texture_ResolveCurrent(&texture);
    }
    // The texture's pixels against the indices through the palette.
    static void ExpectThrough(const rtexture_t *t, const std::vector<std::uint8_t> &indices, const unsigned *palette,
                              const char *name)
    {
        SCOPED_TRACE(name);
        ASSERT_NE(t, nullptr);
        const std::vector<std::uint8_t> pixels = TextureModule_Pixels(t);
        // Four bytes for each index. The check is fatal because the loop below would otherwise
        // read past the end of a short read-back.
        ASSERT_EQ(pixels.size(), indices.size() * 4);
        // A texture without the alpha flag is stored opaque.
        const unsigned opaque = R_TextureFlags(t) & TEXF_ALPHA ? 0 : 0xff000000u;
        for (std::size_t i = 0; i < indices.size(); ++i) {
            const unsigned want = palette[indices[i]] | opaque;
            // Packs the bytes with the first one lowest, the layout of the palette entries. The
            // alpha byte is made unsigned before its shift, since 255 << 24 does not fit in an
            // int.
            const unsigned got = pixels[i * 4] | pixels[i * 4 + 1] << 8 | pixels[i * 4 + 2] << 16 |
                                 unsigned(pixels[i * 4 + 3]) << 24;
            EXPECT_EQ(got, want) << "pixel " << i << " index " << int(indices[i]);
        }
    }
    surface_state_t savedsurface;
    model_t model;
    texture_t texture;
    render_entity_t ent;
};

TEST_F(SkinTextures, PaletteTexturesAreMadeOnFirstUse)
{
    // Grey, shirt range, pants range and fullbright pixels.
    const std::vector<std::uint8_t> indices = {5, 16, 20, 31, 96, 100, 111, 240, 250, 0, 8, 15, 18, 98, 224, 3};
    // The sixteen indices fill a 4 x 4 image. They include both ends of the shirt range (16 and
    // 31) and of the pants range (96 and 111), and 224, the first fullbright index.
    skin_frame_t *f = R_SkinFrame_LoadPaletted("skins/test", 0, true, true, indices.data(), 4, 4);
    ASSERT_NE(f, nullptr);
    // Loading makes no texture: it keeps the palette pixels and notes what is still to be
    // generated. The first resolution that needs a texture makes it.
    ASSERT_TRUE(f->has_color_mapping && f->generate_base && f->generate_merged && f->generate_glow);
    EXPECT_EQ(f->base_texture, nullptr);
    texture.currentskinframe = f;
    // With colour mapping the base leaves out the shirt and pants pixels, which come as textures
    // of their own so that each can be tinted.
    texture_t *r = Resolve(true);
    ExpectThrough(f->glow_texture, indices, palette_tables.bgra_onlyfullbrights, "glow");
    ExpectThrough(f->base_texture, indices, palette_tables.bgra_nocolormap_nofullbrights, "base");
    ExpectThrough(f->pants_texture, indices, palette_tables.bgra_pantsaswhite, "pants");
    ExpectThrough(f->shirt_texture, indices, palette_tables.bgra_shirtaswhite, "shirt");
    EXPECT_EQ(r->basetexture, f->base_texture);
    EXPECT_EQ(r->pantstexture, f->pants_texture);
    EXPECT_NE(f->palette_pixels, nullptr);         // the merged texture is still to come
    EXPECT_EQ(f->merged_texture, nullptr);
    // The same frame without colour mapping needs the merged texture, in which the shirt and pants
    // pixels keep their palette colours.
    r = Resolve(false);
    ExpectThrough(f->merged_texture, indices, palette_tables.bgra_nofullbrights, "merged");
    EXPECT_EQ(r->basetexture, f->merged_texture);
    EXPECT_EQ(r->pantstexture, nullptr);
    // The merged texture was the last one due, so the palette pixels are released here and not
    // before.
    EXPECT_EQ(f->palette_pixels, nullptr);
    // The sum is 0 only if all three flags are clear.
    EXPECT_EQ(f->generate_base + f->generate_merged + f->generate_glow, 0);
    Resolve(true);                                 // nothing left to make
    EXPECT_EQ(f->palette_pixels, nullptr);
}

TEST_F(SkinTextures, TransparentFrameWithoutColourMapping)
{
    // Index 255 is the transparent one here. It also lies in the fullbright range, so the frame is
    // loaded without a glow and no glow texture may appear.
    const std::vector<std::uint8_t> indices = {255, 5, 96, 255};
    skin_frame_t *f = R_SkinFrame_LoadPaletted("{fence", 0, false, false, indices.data(), 2, 2);
    ASSERT_NE(f, nullptr);
    texture.currentskinframe = f;
    Resolve(true);                                 // the frame has no colour mapping: merged
    ExpectThrough(f->merged_texture, indices, palette_tables.bgra_transparent, "merged");
    EXPECT_EQ(f->glow_texture, nullptr);
    // One resolution is enough to release the pixels, as the merged texture is all that this frame
    // has to make.
    EXPECT_EQ(f->palette_pixels, nullptr);
}

// Adds three player slots to the fixture: slot 0 wears "red", slot 1 names no skin and slot 2
// wears "blue". A skin is chosen by the "skin" key in the slot's userinfo, so a test changes it by
// rewriting that string.
class PlayerSkins : public SkinTextures {
protected:
    void SetUp() override
    {
        SkinTextures::SetUp();
        std::vector<std::uint8_t> indices(std::size_t(PLAYERSKIN_WIDTH) * PLAYERSKIN_HEIGHT);
        // 7 shares no factor with 256, so any 256 pixels in a row hold every palette index once.
        for (std::size_t i = 0; i < indices.size(); ++i)
            indices[i] = std::uint8_t(i * 7 % 256);
        pcx = PCXFixture_Indexed(PLAYERSKIN_WIDTH, PLAYERSKIN_HEIGHT, indices);
        // The three files have the same pixels, so tests tell the skins apart by frame pointer and
        // printed path, not by image.
        for (const char *name : {"skins/base.pcx", "skins/red.pcx", "skins/blue.pcx"})
            Write(name, pcx);
        // The name matters: an entity whose model is called something else gets no player skin, as
        // the "progs/eyes.mdl" row below shows.
        std::snprintf(model.name, sizeof(model.name), "progs/player.mdl");
        cls.protocol = PROTOCOL_KJ;
        cl.maxclients = 3;
        cl.scores = scores;
        SetSkin(0, "red");
        SetSkin(1, "");
        SetSkin(2, "blue");
    }
    void SetSkin(int slot, const std::string &skin)
    {
        // Userinfo is a run of keys and values set off by backslashes. For an empty skin the key
        // is left out altogether.
        const std::string info = skin.empty() ? "\\name\\x" : "\\name\\x\\skin\\" + skin;
        std::snprintf(scores[slot].userinfo, sizeof(scores[slot].userinfo), "%s", info.c_str());
    }
    player_record_t scores[3];
    std::vector<std::uint8_t> pcx;
};

TEST_F(PlayerSkins, WhichEntitiesWearThem)
{
    model_t other;
    std::snprintf(other.name, sizeof(other.name), "progs/eyes.mdl");
    // Entity numbers start at 1 and slots at 0, so entity 3 wears slot 2. With three players
    // entity 4 is already past the end, and entity 0 is no player.
    const struct { int number; model_t *model; int protocol; int slot; } cases[] = {
        {1, &model, PROTOCOL_KJ, 0},
        {3, &model, PROTOCOL_KJ, 2},
        {2, &model, PROTOCOL_KJ, -1},          // no skin named
        {4, &model, PROTOCOL_KJ, -1},          // past the player slots
        {0, &model, PROTOCOL_KJ, -1},
        {1, &other, PROTOCOL_KJ, -1},
        {1, &model, PROTOCOL_VX3, -1},
    };
    for (const auto &c : cases) {
        ent.entity_number = c.number;
        ent.model = c.model;
        cls.protocol = protocolversion_t(c.protocol);
        EXPECT_EQ(R_PlayerSkins_IndexForEntity(&ent), c.slot) << c.number;
    }
}

TEST_F(PlayerSkins, OneLoadPerNameChange)
{
    // Makes each load print its path, which is how the test counts loads.
    Cvar_SetValue("developer_loading", 1);
    // The cache's own report, once per name change (the skin-frame loader adds its own).
    auto loads = [](const std::string &printed, const char *path) {
        int count = 0;
        // Counts every report of a path under skins/, whichever file it names, so an extra load of
        // another skin shows up too.
        for (std::size_t at = printed.find("loading skins/"); at != std::string::npos;
             at = printed.find("loading skins/", at + 1))
            ++count;
        // rfind from position 0 can match only at the start, so this asks whether the output
        // begins with the expected line.
        return count == 1 && printed.rfind(std::string("loading ") + path + "\n", 0) == 0;
    };
    skin_frame_t *red = nullptr;
    std::string printed = Capture_Printed([&] { red = R_PlayerSkins_Get(0); });
    EXPECT_TRUE(loads(printed, "skins/red.pcx")) << printed;
    ASSERT_NE(red, nullptr);
    EXPECT_STREQ(red->name, "skins/red");
    EXPECT_EQ(red->palette_width, PLAYERSKIN_WIDTH);
    // The name has not changed, so the same frame comes back and nothing is printed.
    printed = Capture_Printed([&] { EXPECT_EQ(R_PlayerSkins_Get(0), red); });
    EXPECT_EQ(printed, "");
    // Slot 1 names no skin and falls back to the base skin, although no entity is given that
    // slot's skin for drawing.
    EXPECT_TRUE(loads(Capture_Printed([&] { EXPECT_NE(R_PlayerSkins_Get(1), nullptr); }), "skins/base.pcx"));
    // Back and forth: each change loads once.
    SetSkin(0, "blue");
    EXPECT_TRUE(loads(Capture_Printed([&] { EXPECT_NE(R_PlayerSkins_Get(0), red); }), "skins/blue.pcx"));
    SetSkin(0, "red");
    // The file is reported as loaded again, yet the frame is the same one as before, so pointers
    // to it taken earlier stay good.
    EXPECT_TRUE(loads(Capture_Printed([&] { EXPECT_EQ(R_PlayerSkins_Get(0), red); }), "skins/red.pcx"));
    EXPECT_EQ(Capture_Printed([&] { R_PlayerSkins_Get(0); }), "");
    Cvar_SetValue("developer_loading", 0);
    // The name does change here, but with the variable off the load is silent. It also leaves slot
    // 0 on "blue" for the check of the player count below.
    EXPECT_EQ(Capture_Printed([&] { SetSkin(0, "blue"); R_PlayerSkins_Get(0); }), "");
    // The resolution wears the slot's skin.
    r_surface.player_colorskin_index = 2;
    // Entity 3 belongs to slot 2, the index set on the line above.
    ent.entity_number = 3;
    EXPECT_EQ(Resolve(true)->currentskinframe, R_PlayerSkins_Get(2));
    // A new player count empties the cache.
    cl.maxclients = 2;
    Cvar_SetValue("developer_loading", 1);
    // Slot 0 already held "blue", so a second load can only come from the emptied cache.
    EXPECT_TRUE(loads(Capture_Printed([&] { R_PlayerSkins_Get(0); }), "skins/blue.pcx"));
}

// One view, one texture, a player and another entity in turn: the player's
// skin stands in for the texture's own frame for the player alone.
TEST_F(PlayerSkins, AnotherEntityInTheSameViewWearsTheTexturesOwnFrame)
{
    skin_frame_t *red = R_PlayerSkins_Get(0);
    ASSERT_NE(red, nullptr);
    skin_frame_t own;
    material_pass_t pass;
    pass.skinframes[0] = &own;
    texture.materialpass = &pass;
    // The copy shares the model, but number 5 lies past the three player slots, so it may not wear
    // a player's skin.
    render_entity_t other = ent;
    other.entity_number = 5;
    struct step_t { render_entity_t *entity; int slot; skin_frame_t *want; };
    // The player and the other entity alternate twice, so the texture's frame has to be swapped in
    // and put back in both directions.
    const step_t order[] = {{&ent, 0, red}, {&other, -1, &own}, {&ent, 0, red}, {&other, -1, &own}};
    // With no pass frames the expected frame is the one stored in the texture. With one frame the
    // pass names the same frame, and the outcome must not differ.
    for (const int frames : {0, 1}) {
        SCOPED_TRACE(testing::Message() << frames << " pass frames");
        pass.numframes = frames;
        texture.currentskinframe = &own;
        // Raised once for all four steps. A cache that looked only at the view would give the
        // second entity the player's skin.
        ++r_framecount;
        for (const step_t &s : order) {
            r_surface.entity = s.entity;
            r_surface.player_colorskin_index = s.slot;
            EXPECT_EQ(R_Texture_ResolveCurrent(&texture)->currentskinframe, s.want) << s.entity->entity_number;
        }
    }
    // The other entity is a local, so r_surface must not keep pointing at it after the test.
    r_surface.entity = &ent;
}

TEST_F(PlayerSkins, NamesOutsideSkinsAndBadFilesGiveNone)
{
    // This is a good file just outside skins/. If "../x" were followed it would load, so the null
    // result shows that the name was refused and not merely missing.
    Write("x.pcx", pcx);
    for (const char *name : {"../x", "missing", "/x"}) {
        SetSkin(0, name);
        EXPECT_EQ(R_PlayerSkins_Get(0), nullptr) << name;
    }
    // Every prefix and seeded mutations: a skin frame or none, never a fault.
    std::mt19937 rng(65);
    int names = 0;
    // Each attempt takes a new name, because the cache loads only when the name changes. Reusing
    // one name would test the first file alone.
    auto attempt = [&](const std::vector<std::uint8_t> &bytes) {
        const std::string name = "t" + std::to_string(names++);
        Write("skins/" + name + ".pcx", bytes);
        SetSkin(0, name);
        R_PlayerSkins_Get(0);
    };
    // The lengths run 0, 1, 2, 3, 5, 7, 10, 14 and so on: close together inside the header, wider
    // apart in the pixel data.
    for (std::size_t length = 0; length < pcx.size(); length += 1 + length / 3)
        attempt(std::vector<std::uint8_t>(pcx.begin(), pcx.begin() + std::ptrdiff_t(length)));
    for (int i = 0; i < 60; ++i) {
        std::vector<std::uint8_t> bytes = pcx;
        // A PCX header is 128 bytes long, so most of the eight writes hit it and a few fall on the
        // first encoded pixels.
        for (int k = 0; k < 8; ++k)
            bytes[rng() % 140] = std::uint8_t(rng());
        attempt(bytes);
    }
    // A good name must still load after all the bad ones, so a failure may leave nothing behind in
    // the slot.
    SetSkin(0, "red");
    EXPECT_NE(R_PlayerSkins_Get(0), nullptr);
}

}  // namespace

namespace {

// The Z1 room's liquid textures: "+0lava" and "+1lava" animate by time,
// "+alava" is their alternate chain.
TEST_F(SkinTextures, MapAnimationChains)
{
    const z1bsp_load_t load = Load(Z1Map_Make(Z1Map_Room(), Z1MAP_V29), "maps/chains.bsp");
    ASSERT_EQ(load.error, "");
    model_t *world = load.mod;
    // Looks for an exact name and returns null if the map lacks it, which the assertion below
    // catches before any use.
    auto find = [&](const char *name) -> texture_t * {
        for (int i = 0; i < world->num_textures; ++i)
            if (!std::strcmp(world->data_textures[i].name, name))
                return &world->data_textures[i];
        return nullptr;
    };
    texture_t *lava0 = find("+0lava"), *lava1 = find("+1lava"), *alt = find("+alava");
    ASSERT_TRUE(lava0 && lava1 && alt);
    // 1 selects animation by shader time rather than by the entity's frame.
    ASSERT_EQ(lava0->animated, 1);
    ent.model = world;
    // The entry is time x 5, cut to a whole number, modulo the two frames. 0.25 gives 1, 0.45
    // gives 2 and so entry 0, and 10.5 gives 52, again entry 0.
    const struct { double time; int alternate; texture_t *want; } cases[] = {
        {0, 0, lava0}, {0.25, 0, lava1}, {0.45, 0, lava0}, {10.5, 0, lava0},
        {-0.1, 0, lava0},                  // time x 5 truncates to 0
        {-0.25, 0, lava1},                 // -1 wraps to the last entry
        {0.25, 1, alt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.time << " " << c.alternate);
        r_surface.shader_time = c.time;
        r_surface.alternate_textures = c.alternate;
        // The same texture is resolved for each row, so without a new view a row could get the
        // answer of the row before.
        ++r_framecount;
        texture_t *r = R_Texture_ResolveCurrent(lava0);
        EXPECT_EQ(r, c.want);
        EXPECT_NE(r->basetexture, nullptr);
    }
}

// The MDL's skin 1 is a group of two sub-skins 0.2 s apart: its skin scene
// picks the sub-skin by shader time, and its palette textures are made.
TEST_F(SkinTextures, MeshSkinScene)
{
    Write("progs/box.mdl", MeshFixture_MDL().bytes);
    const z1bsp_load_t load = LoadName("progs/box.mdl");
    ASSERT_EQ(load.error, "");
    model_t *mdl = load.mod;
    ASSERT_NE(mdl->skinscenes, nullptr);
    ent.model = mdl;
    const animscene_t &group = mdl->skinscenes[1];
    ASSERT_EQ(group.framecount, 2);
    // With 0.2 s a sub-skin, 0.25 s is in the second one and 0.45 s is back in the first. Skin 5
    // is past the last skin and falls back to skin 0.
    const struct { int skin; double time; int subskin; } cases[] = {
        {0, 0, 0}, {1, 0, group.firstframe}, {1, 0.25, group.firstframe + 1}, {1, 0.45, group.firstframe},
        {5, 0.25, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.skin << " " << c.time);
        r_surface.skin_number = c.skin;
        r_surface.shader_time = c.time;
        ++r_framecount;
        texture_t *r = R_Texture_ResolveCurrent(&mdl->data_textures[0]);
        // The textures are stored skin by skin, one for each surface, so a sub-skin's first
        // texture is at subskin x num_surfaces.
        EXPECT_EQ(r, &mdl->data_textures[std::size_t(c.subskin) * std::size_t(mdl->num_surfaces)]);
        ASSERT_NE(r->currentskinframe, nullptr);
        // The entity has no pants or shirt colour, so the merged texture is used, made by this
        // resolution.
        EXPECT_EQ(r->basetexture, r->currentskinframe->merged_texture);
        EXPECT_NE(r->basetexture, nullptr);
    }
}

}  // namespace
