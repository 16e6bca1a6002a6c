// Materials set up from script entries and from plain images: base flags,
// supercontents, surface flags, blending and the pass layout, on a client and
// on a dedicated server; custom materials; the Z2 contents conversions.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/console_capture.h"
#include "models/material_fixture.h"
#include "models/model_collision.h"
#include "models/model_material.h"
#include "models/model_z3shader.h"
#include "render/r_skinframe.h"
#include "world/collision.h"

namespace {

// The entries that the tests load by name, each built to bring out one case. m/water, m/clip,
// m/space and m/farsky have no layers, m/overlap has eight, and m/twosided names m/missingimage,
// which SetUp does not write, so that its layer fails to load. Changing the order of layers or
// adding one shifts the pass numbers expected in the table below.
const std::string materialscript = R"(m/wall
{
	{
		map m/img
	}
}
m/lit
{
	{
		map $lightmap
	}
	{
		map m/img
		blendfunc filter
	}
}
m/add
{
	{
		map m/img
		blendfunc GL_ONE GL_BOGUS
	}
}
m/killed
{
	vxshaderkillifcvarzero not_a_variable
	surfaceparm sky
	{
		map m/img
	}
}
m/water
{
	vxwater 0 1 1 1 1 1 1 1 1 1 1
	vxrefract 1 1 1 1
	vxcamera
	surfaceparm water
	surfaceparm nonsolid
}
m/terrain
{
	{
		map m/img
	}
	{
		map m/alpha
		alphagen vertex
		blendfunc blend
		rgbgen vertex
	}
}
m/clip
{
	surfaceparm playerclip
	surfaceparm botclip
	surfaceparm donotenter
	surfaceparm nodrop
	surfaceparm slick
	surfaceparm dust
}
m/twosided
{
	cull twosided
	vxshadow
	vxmeshcollisions
	vxnortlight
	{
		map m/missingimage
		alphafunc GE128
		alphagen vertex
	}
}
m/overlap
{
	{
		map m/img
		alphagen lightingspecular
	}
	{
		map m/img
	}
	{
		map m/img
	}
	{
		map m/img
	}
	{
		map m/img
	}
	{
		map m/img
	}
	{
		map m/img
	}
	{
		map m/img
		rgbgen lightingdiffuse
	}
}
m/space
{
	skyparms env/space - -
}
m/farsky
{
	skyparms - 512 -
}
m/vertexlit
{
	{
		map m/img
	}
	{
		map m/img
		rgbgen vertex
	}
	{
		map m/img
		blendfunc add
	}
}
)";

// What the action printed, with the terminal's colour sequences taken out.
template <typename F>
std::string PrintedPlain(F &&action)
{
    // The sequences are cut out so that the expected messages can be written as plain text.
    const std::string printed = Capture_Printed(action);
    std::string plain;
    for (std::size_t i = 0; i < printed.size(); ++i) {
        if (printed[i] != '\x1B') {
            plain += printed[i];
            continue;
        }
        // Skips from the escape character to the closing m. The loop stops on the m and the outer
        // ++i steps over it, so "\x1B[31mab" gives "ab". A sequence that is never closed swallows
        // the rest of the text, and the bounds check ends both loops.
        while (i < printed.size() && printed[i] != 'm')
            ++i;
    }
    return plain;
}

class Material : public MaterialFixture {
protected:
    // The base fixture is set up before its Write helper is used. The two images differ in the
    // last argument of Tga: loaded as plain images, the one with 255 is expected opaque and the
    // one with 128 as MATERIALFLAG_ALPHA and blended.
    void SetUp() override
    {
        MaterialFixture::SetUp();
        Write("scripts/m.shader", materialscript);
        Write("m/img.tga", Tga(2, 2, 255));
        Write("m/alpha.tga", Tga(2, 2, 128));
    }
};

constexpr std::uint32_t WALL = MATERIALFLAG_WALL, FULL = MATERIALFLAG_FULLBRIGHT, NOSH = MATERIALFLAG_NOSHADOW,
                        NODRAW = MATERIALFLAG_NODRAW, BLENDED = MATERIALFLAG_BLENDED;
// The contents expected of ordinary walls, and also of names that cannot be loaded.
constexpr std::uint32_t SOLIDOPAQUE = SUPERCONTENTS_SOLID | SUPERCONTENTS_OPAQUE;

// Loads each name into a fresh texture and compares the whole result with one row, so a change to
// the loader shows up as the field it altered. The rows cover script entries, built-in names,
// plain images and a name in the wrong case.
TEST_F(Material, FlagsContentsBlendAndPassLayout)
{
    const struct {
        const char *name;
        bool dedicated;
        // Set on the texture before the load. For the plain image m/img, 0x20 turns the solid
        // contents into water while the opaque bit stays.
        std::uint32_t z2contents;
        bool usable;
        std::uint32_t flags, supercontents, z3flags;
        // The blend factors of the material layer, 1 and 0 being an opaque layer. Rows without a
        // script entry expect 0 and 0. In m/add the unknown GL_BOGUS is expected to end up as 1,
        // which makes the material additive.
        int blend0, blend1;
        // Slot 0 holds the material pass. Pre-layers take the slots from firstprepass up to but
        // not including endprepass, and post-layers go on from there to endpostpass. For
        // m/vertexlit 1, 2, 3 means one pass of each kind, in slots 1 and 2. m/terrain starts at 2
        // because it also has a background pass. Three zeros mean that no layer was laid out.
        int firstprepass, endprepass, endpostpass;
        bool background, missing;          // a background pass; the material pass shows the missing frame
    } cases[] = {
        {"m/wall", false, 0, true, WALL | FULL, SOLIDOPAQUE, 0, 1, 0, 1, 1, 1, false, false},
        {"m/lit", false, 0, true, WALL, SOLIDOPAQUE, 0, 1, 0, 1, 1, 1, false, false},
        {"m/add", false, 0, true, WALL | FULL | MATERIALFLAG_ADD | BLENDED | NOSH, SOLIDOPAQUE, 0, 1, 1, 1, 1, 1,
         false, false},
        {"m/killed", false, 0, true, MATERIALFLAG_SKY | FULL, SUPERCONTENTS_SKY, Z3SURFACEFLAG_SKY, 1, 0, 0, 0, 0,
         false, true},
        {"m/water", false, 0, true, NODRAW | NOSH | FULL | MATERIALFLAG_WATERSHADER, SUPERCONTENTS_WATER,
         Z3SURFACEFLAG_NONSOLID, 1, 0, 0, 0, 0, false, true},
        {"m/terrain", false, 0, true, WALL, SOLIDOPAQUE, 0, 1, 0, 2, 2, 2, true, false},
        {"m/clip", false, 0, true, NODRAW | NOSH | FULL,
         SUPERCONTENTS_MONSTERCLIP | SUPERCONTENTS_PLAYERCLIP | SUPERCONTENTS_DONOTENTER | SUPERCONTENTS_NODROP |
             SUPERCONTENTS_BOTCLIP,
         Z3SURFACEFLAG_SLICK | Z3SURFACEFLAG_DUST, 1, 0, 0, 0, 0, false, true},
        {"m/twosided", false, 0, true,
         WALL | FULL | MATERIALFLAG_ALPHATEST | MATERIALFLAG_NOCULLFACE | MATERIALFLAG_MESHCOLLISIONS |
             MATERIALFLAG_NORTLIGHT | MATERIALFLAG_ALPHAGEN_VERTEX,
         SOLIDOPAQUE, 0, 1, 0, 1, 1, 1, false, true},
        // Material layer 7 after pre-layers 0..6; the post-layers from 1 would overlap them and
        // overrun the eight pass slots, so they stop when the slots are full.
        {"m/overlap", false, 0, true, WALL, SOLIDOPAQUE, 0, 1, 0, 1, 8, 8, false, false},
        // Material layer 1 (rgbgen vertex), layer 0 before it, layer 2 after.
        {"m/vertexlit", false, 0, true, WALL, SOLIDOPAQUE, 0, 1, 0, 1, 2, 3, false, false},
        {"textures/common/nodraw", false, 0, true, NODRAW | NOSH, SUPERCONTENTS_SOLID, 0, 0, 0, 0, 0, 0, false,
         true},
        {"Textures/Common/NoDraw", false, 0, false, WALL, SOLIDOPAQUE, 0, 0, 0, 0, 0, 0, false, true},
        {"noshader", false, 0, true, 0, SOLIDOPAQUE, 0, 0, 0, 0, 0, 0, false, true},
        {"", false, 0, true, 0, SOLIDOPAQUE, 0, 0, 0, 0, 0, 0, false, true},
        {"m/img", false, 0, true, WALL, SOLIDOPAQUE, 0, 0, 0, 0, 0, 0, false, false},
        {"m/img", false, 0x20, true, WALL, SUPERCONTENTS_WATER | SUPERCONTENTS_OPAQUE, 0, 0, 0, 0, 0, 0, false,
         false},
        {"m/alpha", false, 0, true, WALL | MATERIALFLAG_ALPHA | BLENDED | NOSH, SOLIDOPAQUE, 0, 0, 0, 0, 0, 0, false,
         false},
        // A dedicated server loads no image: entries stay usable, plain images do not.
        {"m/img", true, 0, false, WALL, SOLIDOPAQUE, 0, 0, 0, 0, 0, 0, false, true},
        {"m/wall", true, 0, true, WALL | FULL, SOLIDOPAQUE, 0, 1, 0, 1, 1, 1, false, true},
        {"m/terrain", true, 0, true, WALL, SOLIDOPAQUE, 0, 1, 0, 2, 2, 2, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << (c.dedicated ? " dedicated" : "") << " z2 " << c.z2contents);
        // Set for every row, since cls is global and a dedicated row would otherwise change the
        // rows after it.
        cls.state = c.dedicated ? CA_DEDICATED : CA_DISCONNECTED;
        texture_t texture;
        texture.z2contents = c.z2contents;
        bool usable = false;
        // The capture keeps the warnings of the failing rows out of the test output. It returns
        // the printed text, so the result of the load comes out through the reference to usable.
        Capture_Printed([&] { usable = Mod_LoadTextureFromZ3Shader(&texture, c.name, false, true, TEXF_WORLD | TEXF_ALPHA); });
        EXPECT_EQ(usable, c.usable);
        EXPECT_EQ(texture.basematerialflags, c.flags);
        EXPECT_EQ(texture.supercontents, c.supercontents);
        EXPECT_EQ(texture.z3surfaceflags, c.z3flags);
        EXPECT_EQ(texture.customblendfunc[0], c.blend0);
        EXPECT_EQ(texture.customblendfunc[1], c.blend1);
        EXPECT_EQ(texture.firstprepass, c.firstprepass);
        EXPECT_EQ(texture.endprepass, c.endprepass);
        EXPECT_EQ(texture.endpostpass, c.endpostpass);
        EXPECT_EQ(texture.backgroundpass != nullptr, c.background);
        EXPECT_EQ(texture.currentframe, &texture);
        // An assertion that ends the test, because the lines after it read through this pointer.
        // Even a name that fails to load must get a material pass.
        ASSERT_NE(texture.materialpass, nullptr);
        EXPECT_EQ(texture.passes[0], texture.materialpass);
        EXPECT_EQ(texture.currentskinframe, texture.materialpass->skinframes[0]);
        // Compares pointers, which relies on R_SkinFrame_CreateMissing handing back the same frame
        // on every call.
        EXPECT_EQ(texture.currentskinframe == R_SkinFrame_CreateMissing(), c.missing);
    }
}

// Follows the data of single layers into the passes, then checks the exact wording of the two load
// failures.
TEST_F(Material, PassesCarryTheLayerAndTheCallersImageFlags)
{
    texture_t terrain;
    Capture_Printed([&] { Mod_LoadTextureFromZ3Shader(&terrain, "m/terrain", false, true, TEXF_WORLD); });
    // The second layer of m/terrain, m/alpha with vertex alpha, becomes the material pass, and the
    // first layer, m/img, moves to the background pass.
    const material_pass_t *pass = terrain.materialpass;
    EXPECT_STREQ(pass->skinframes[0]->name, "m/alpha");
    // The caller wants no picmip or compression: the layer drops both.
    EXPECT_EQ(pass->skinframes[0]->texture_flags, TEXF_ALPHA | TEXF_MIPMAP | TEXF_WORLD);
    EXPECT_EQ(pass->alphagen.alphagen, Z3ALPHAGEN_VERTEX);
    EXPECT_EQ(pass->blendfunc[0], Z3GL_SRC_ALPHA);
    // Wrapped in a std::string so that the characters are compared and not the two pointers.
    EXPECT_EQ(terrain.backgroundpass->skinframes[0]->name, std::string("m/img"));
    EXPECT_EQ(terrain.backgroundcurrentskinframe, terrain.backgroundpass->skinframes[0]);

    texture_t missing;
    // A layer that fails names its frame, layer and shader, while a name without a script entry,
    // as below, gives the shorter message. Both begin with the name of the model being loaded.
    const std::string printed =
        PrintedPlain([&] { Mod_LoadTextureFromZ3Shader(&missing, "m/twosided", false, true, 0); });
    EXPECT_EQ(printed, "progs/test.mdl: could not load texture \"m/missingimage\" (frame 0) for layer 0 of "
                       "shader \"m/twosided\"\n");

    texture_t absent;
    // Starts as true, so the check for false proves that the call reported the failure.
    bool usable = true;
    EXPECT_EQ(PrintedPlain([&] { usable = Mod_LoadTextureFromZ3Shader(&absent, "m/none", true, true, 0); }),
              "progs/test.mdl: could not load texture \"m/none\"\n");
    EXPECT_FALSE(usable);
}

// The sky box name is a side effect on loadmodel and not part of the texture. An entry's env/space
// is stored with an underscore added, as env/space_.
TEST_F(Material, SkyMaterialsNameTheModelsSkyBox)
{
    const struct {
        const char *name;
        const char *skybox;                // the model's sky box name afterwards, from empty
    } cases[] = {
        {"m/space", "env/space_"},
        {"m/farsky", ""},                  // "-": a sky without a box
        {"m/killed", ""},                  // the sky keyword alone names no box
        {"m/wall", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each row, or the env/space_ of the first row would still stand in the rows
        // that expect no name.
        loadmodel->skybox[0] = 0;
        texture_t texture;
        Capture_Printed([&] { Mod_LoadTextureFromZ3Shader(&texture, c.name, false, true, TEXF_WORLD); });
        EXPECT_STREQ(loadmodel->skybox, c.skybox);
    }
}

TEST_F(Material, CustomMaterialWarnsWithoutWallAndIsStillSetUp)
{
    texture_t texture;
    skin_frame_t frame;
    // Passes 0 as the material flags, so MATERIALFLAG_WALL is absent and the warning appears. The
    // checks after it show that the warning does not stop the set-up: name, contents, frame and
    // alpha are filled in all the same.
    const std::string printed =
        PrintedPlain([&] { Mod_LoadCustomMaterial(&texture, "cl_beams_builtintexture", 7, 0, &frame); });
    EXPECT_EQ(printed, "progs/test.mdl: Custom texture \"cl_beams_builtintexture\" does not have "
                       "MATERIALFLAG_WALL set\n");
    EXPECT_STREQ(texture.name, "cl_beams_builtintexture");
    EXPECT_EQ(texture.supercontents, 7u);
    EXPECT_EQ(texture.currentskinframe, &frame);
    EXPECT_FLOAT_EQ(texture.basealpha, 1);
    // The same texture is set up again, now with the wall flag. Nothing may be printed, and the
    // new flags must replace the old ones.
    EXPECT_EQ(Capture_Printed([&] { Mod_LoadCustomMaterial(&texture, "x", 0, MATERIALFLAG_WALL, &frame); }), "");
    EXPECT_EQ(texture.currentmaterialflags, MATERIALFLAG_WALL);
}

// Each row is converted in both directions, so it may hold only values that survive the round
// trip.
TEST(Z2Contents, ConvertBothWays)
{
    const struct {
        // The rows without SUPERCONTENTS_OPAQUE all carry 0x10000000 in the native value, and that
        // bit alone converts to 0. The way back has to set it whenever the opaque bit is absent: 0
        // becomes 0x10000000, and lava becomes 0x10000008.
        int native, super;
    } cases[] = {
        {0x1, SUPERCONTENTS_SOLID | SUPERCONTENTS_OPAQUE},
        {0x10000000, 0},
        {0x10000008, SUPERCONTENTS_LAVA},
        {0x10000010, SUPERCONTENTS_SLIME},
        {0x10000020, SUPERCONTENTS_WATER},
        {0x10010000, SUPERCONTENTS_PLAYERCLIP},
        {0x10020000, SUPERCONTENTS_MONSTERCLIP},
        {0x12000000, SUPERCONTENTS_BODY},
        {0x14000000, SUPERCONTENTS_CORPSE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.native);
        EXPECT_EQ(Mod_Z2BSP_SuperContentsFromNativeContents(c.native), c.super);
        EXPECT_EQ(Mod_Z2BSP_NativeContentsFromSuperContents(c.super), c.native);
    }
    // Bits without a counterpart are dropped.
    EXPECT_EQ(Mod_Z2BSP_SuperContentsFromNativeContents(0x10000002), 0);
    // Sky has no native bit and is dropped. The opaque bit keeps 0x10000000 from being set, so the
    // result is 0.
    EXPECT_EQ(Mod_Z2BSP_NativeContentsFromSuperContents(SUPERCONTENTS_SKY | SUPERCONTENTS_OPAQUE), 0);
}

} // namespace
