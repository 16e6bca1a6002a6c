// Sprites: JDSP versions 1, 2 (each texture format) and 32, JDS2 with image
// frames: frame records, scenes, materials, bounds and the refusals.
#include <gtest/gtest.h>

#include <cmath>

#include "models/meshmodel_fixture.h"
#include "render/r_sprite.h"
#include "render/r_skinframe.h"
#include "world/collision.h"

namespace {

// Loads sprites built in memory and checks the frames, scenes, materials and bounds made from
// them. JDSP files carry their pictures inside, while JDS2 files name images that a test has to
// write first. Both formats end up in the same model fields: sprite_frames for the picture's
// extents, data_textures for its material and animscenes for the timing. The refusal table patches
// one field of a good file per row and compares the whole error text.
class SpriteLoad : public MeshModelFixture {};

TEST_F(SpriteLoad, JDSPVersionsBuildFramesScenesAndBounds)
{
    // The expected values are the same for the three versions, since they differ in how pixels are
    // stored and not in the layout of frames.
    for (const int version : {1, 2, 32}) {
        SCOPED_TRACE(version);
        const z1bsp_load_t load = LoadFile("sprites/s" + std::to_string(version) + ".spr", MeshFixture_JDSP(version));
        ASSERT_EQ(load.error, "") << load.printed;
        const model_t *mod = load.mod;
        EXPECT_EQ(mod->type, mod_sprite);
        EXPECT_STREQ(mod->modeldatatypestring, "SPR1");
        EXPECT_EQ(mod->numframes, 2);
        // Frame 0 is a single picture and frame 1 a group of two, so 2 frames need 3 textures. The
        // group's scene therefore starts at picture 1 and has a count of 2.
        EXPECT_EQ(mod->num_textures, 3);
        EXPECT_EQ(mod->sprnum_type, 2);
        EXPECT_EQ(mod->synctype, 1);
        EXPECT_EQ(mod->surfmesh.isanimated, 1);
        EXPECT_EQ(mod->Draw, R_Model_Sprite_Draw);
        EXPECT_STREQ(mod->animscenes[1].name, "frame 1");
        EXPECT_EQ(mod->animscenes[1].firstframe, 1);
        EXPECT_EQ(mod->animscenes[1].framecount, 2);
        // Ten pictures a second, or 0.1 second for each.
        EXPECT_FLOAT_EQ(mod->animscenes[1].framerate, 10);
        const sprite_frame_t &f = mod->sprite_frames[0];
        // A picture 4 wide and 2 high, centred on the origin.
        EXPECT_EQ(f.up, 1);
        EXPECT_EQ(f.down, -1);
        EXPECT_EQ(f.left, -2);
        EXPECT_EQ(f.right, 2);
        // The corner (2, 1) is sqrt(5), about 2.24, from the origin. The rotated bounds use the
        // same distance, as they have to hold the sprite however it is turned.
        EXPECT_FLOAT_EQ(mod->radius, std::sqrt(5.0f));
        EXPECT_FLOAT_EQ(mod->rotatedmins[0], -std::sqrt(5.0f));
        // The name has no '!', so the sprite ignores lighting; the test with "lit!" covers the
        // other case.
        EXPECT_TRUE(mod->data_textures[0].basematerialflags & MATERIALFLAG_FULLBRIGHT);
    }
}

TEST_F(SpriteLoad, TextureFormatsChooseAlphaAndBlending)
{
    // In version 2 the texture format decides: 0 is opaque, 1 is additive, 2 and 3 have alpha.
    // Version 32 stores alpha in its pixels, so its format of 0 plays no part.
    const struct {
        int version, texformat;
        bool alpha, additive;
    } cases[] = {
        {2, 0, false, false}, {2, 1, false, true}, {2, 2, true, false}, {2, 3, true, false}, {32, 0, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.version << " format " << c.texformat);
        // A copy to patch. The height is the last field before the pixels, so height + 4 is the
        // first pixel. It is one byte in version 2 and four in version 32, where byte 3 is the
        // alpha.
        fixture_file_t file = MeshFixture_JDSP(c.version, c.texformat);
        // One pixel of index 255 (or alpha 200 in version 32).
        file.bytes[file.At("frame0.height") + 4 + (c.version == 32 ? 3 : 0)] = c.version == 32 ? 200 : 255;
        const z1bsp_load_t load = LoadFile("sprites/f.spr", file);
        ASSERT_EQ(load.error, "");
        const texture_t &t = load.mod->data_textures[0];
        ASSERT_NE(t.currentskinframe, nullptr);
        EXPECT_EQ(t.currentskinframe->has_alpha != 0, c.alpha);
        EXPECT_EQ((t.basematerialflags & MATERIALFLAG_ADD) != 0, c.additive);
        // An additive texture counts as blended although it has no alpha, so either property is
        // enough.
        EXPECT_EQ((t.basematerialflags & MATERIALFLAG_BLENDED) != 0, c.alpha || c.additive);
        // A see-through sprite still stops a solid trace but no longer counts as opaque.
        EXPECT_EQ(t.supercontents, (c.alpha || c.additive) ? SUPERCONTENTS_SOLID : SUPERCONTENTS_SOLID | SUPERCONTENTS_OPAQUE);
    }
}

TEST_F(SpriteLoad, ABangInTheNameLightsTheSpriteLikeAWall)
{
    const z1bsp_load_t load = LoadFile("sprites/lit!.spr", MeshFixture_JDSP(1));
    ASSERT_EQ(load.error, "");
    // The first test finds this flag set for a name without '!', so here the name alone makes the
    // difference.
    EXPECT_EQ(load.mod->data_textures[0].basematerialflags & MATERIALFLAG_FULLBRIGHT, 0u);
}

TEST_F(SpriteLoad, JDS2FramesComeFromTheirImages)
{
    // Images are written for frames 0 and 1 but not for frame 2, which tests the fallback. The
    // alpha of 0x80 is what gives the texture its alpha flag below.
    for (int i = 0; i < 2; i++)
        Write("sprites/flare_" + std::to_string(i) + ".tga", MeshFixture_TGA(8, 4, 0x80FFFFFF));
    const z1bsp_load_t load = LoadFile("sprites/flare.sp2", MeshFixture_JDS2("sprites/flare", 3, 8, 4));
    ASSERT_EQ(load.error, "");
    const model_t *mod = load.mod;
    EXPECT_STREQ(mod->modeldatatypestring, "SPR2");
    EXPECT_EQ(mod->sprnum_type, 2);
    EXPECT_EQ(mod->synctype, 0);
    EXPECT_EQ(mod->num_textures, 3);
    EXPECT_EQ(mod->surfmesh.isanimated, 1);
    // The picture is 8 wide and 4 high with its origin in the middle, hence 4 to each side and 2
    // up and down.
    const sprite_frame_t &f = mod->sprite_frames[1];
    EXPECT_EQ(f.up, 2);
    EXPECT_EQ(f.down, -2);
    EXPECT_EQ(f.left, -4);
    EXPECT_EQ(f.right, 4);
    EXPECT_NE(mod->data_textures[0].currentskinframe, R_SkinFrame_CreateMissing());
    EXPECT_TRUE(mod->data_textures[0].basematerialflags & MATERIALFLAG_ALPHA);
    // A missing image does not end the load: the frame gets the shared placeholder, compared here
    // by pointer, and a message names the image.
    EXPECT_EQ(mod->data_textures[2].currentskinframe, R_SkinFrame_CreateMissing());
    EXPECT_NE(load.printed.find("Mod_JDS2_Load: failed to load sprites/flare_2.tga"), std::string::npos);
}

TEST_F(SpriteLoad, BrokenSpritesAreRefusedWithTheirMessages)
{
    // The interval row is already bad as built, with 0.005 second per picture; its patch writes
    // the frame count the file has anyway. The records row claims 3 frames in a file built with 2.
    // JDS2 files also go by the .spr name and still reach their own loader, so the content
    // decides, not the extension.
    const struct {
        const char *why;
        fixture_file_t file;
        const char *field;
        int value;
        const char *error;
    } cases[] = {
        {"version", MeshFixture_JDSP(1), "version", 3,
         "Mod_JDSP_Load: sprites/b.spr has wrong version number (3). Only 1 (tolva), 2 (HalfLife), and 32 "
         "(sprite32) supported"},
        {"palette", MeshFixture_JDSP(2), "palettecount", 255,
         "Mod_JDSP_Load: unexpected number of palette colors 255 (should be 256)"},
        {"texformat", MeshFixture_JDSP(2), "texformat", 4,
         "Mod_JDSP_Load: unknown texFormat (4, should be 0, 1, 2, or 3)"},
        {"frames", MeshFixture_JDSP(1), "numframes", 0, "Mod_Sprite_SharedSetup: Invalid # of frames: 0"},
        {"interval", MeshFixture_JDSP(1, 0, 0.005f), "numframes", 2, "Mod_Sprite_SharedSetup: invalid interval"},
        {"negative size", MeshFixture_JDSP(32), "frame1.0.width", -2,
         "Mod_Sprite_SharedSetup: sprites/b.spr has a picture of negative size -2x2"},
        {"pixels past the end", MeshFixture_JDSP(1), "frame1.1.height", 1000,
         "Mod_Sprite_SharedSetup: sprites/b.spr has picture pixels outside the file"},
        {"JDS2 version", MeshFixture_JDS2("x", 1, 2, 2), "version", 1,
         "Mod_JDS2_Load: sprites/b.spr has wrong version number (1 should be 2 (tolva 2)"},
        {"JDS2 frames", MeshFixture_JDS2("x", 1, 2, 2), "numframes", -1, "Mod_JDS2_Load: Invalid # of frames: -1"},
        {"JDS2 records", MeshFixture_JDS2("x", 2, 2, 2), "numframes", 3,
         "Mod_JDS2_Load: sprites/b.spr has 3 frames but room for 2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // The table is const, so the patch goes into a copy.
        fixture_file_t file = c.file;
        // The palette count is 16 bits wide, and a 32-bit write would run over the first palette
        // bytes. It is the one field here whose name starts with 'p'; a new row with such a name
        // would be written as 16 bits too.
        if (c.field[0] == 'p')
            file.SetU16(c.field, std::uint16_t(c.value));
        else
            file.SetI32(c.field, c.value);
        // The rows share one file name because several of the expected messages contain it.
        EXPECT_EQ(LoadFile("sprites/b.spr", file).error, c.error);
    }
}

} // namespace
