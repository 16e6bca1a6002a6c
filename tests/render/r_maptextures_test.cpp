// The map-texture commands: every message, a swap of a texture's image read
// back from the device and the way back to its own, and the refusal outside a
// local one-player game.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/tempgame_fixture.h"
#include "fixtures/texture_module.h"
#include "gfx/gl_textures.h"
#include "gfx/tga.h"
#include "gfx/vid.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/gl_rsurf.h"
#include "render/r_skinframe.h"

namespace {

using pixels_t = std::vector<unsigned char>;

// Builds a 4 x 4 image of one opaque colour, four bytes a pixel in blue, green, red, alpha order,
// so Solid(0, 0, 255) is red. The same bytes go to the TGA file and are compared with the pixels
// read back, so both ends depend on this order.
pixels_t Solid(unsigned char b, unsigned char g, unsigned char r)
{
    pixels_t p(4 * 4 * 4);
    for (std::size_t i = 0; i < p.size(); i += 4)
        p[i] = b, p[i + 1] = g, p[i + 2] = r, p[i + 3] = 255;
    return p;
}

// Runs one line as console input and returns the whole of what it printed. The final newline is
// part of the result, so the expected strings carry it too.
std::string Console(const std::string &line)
{
    return Capture_PrintedPlain([&] { Cmd_ExecuteString(line.c_str(), CMD_SRC_CONSOLE, false); });
}

// A map of five textures, two of them loader placeholders, its own images on
// disk as the loader found them, in a local one-player game on GL 2.0.
class MapTextures : public testing::Test {
    // Declared first, so it is destroyed last, after TearDown and the other members have let go of
    // what lives in the engine's pools.
    enginestate_guard_t engine_state;

protected:
    std::unique_ptr<tempgame_t> game;
    model_t world = {};
    texture_t textures[5] = {};
    // Each image is full in a different colour channel, so a read-back tells which file a texture
    // shows.
    const pixels_t red = Solid(0, 0, 255), blue = Solid(255, 0, 0), green = Solid(0, 255, 0);

    void SetUp() override
    {
        game = std::make_unique<tempgame_t>("maptextures");
        cls.state = CA_DISCONNECTED;
        r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);
        TextureModule_Start(RP_GL20);
        TextureModule_MakeBuiltins();
        R_SkinFrame_ResetStore();
        R_WorldSurfaces_Init();
        // "Window" has a capital so that the pattern w* tests matching without case. Entries 2 and
        // 3 are the placeholders, and "floor" is a real name that w* misses.
        const char *names[] = {"wall", "Window", "", "no texture found", "floor"};
        for (int i = 0; i < 5; ++i)
            std::snprintf(textures[i].name, sizeof(textures[i].name), "%s", names[i]);
        WriteTGA("wall.tga", red);
        WriteTGA("Window.tga", green);
        WriteTGA("test/blue.tga", blue);
        // Only the first two textures get a frame, and their files must be on disk by now. The
        // other three keep a null frame, which the pattern test relies on for "floor".
        for (texture_t *t : {&textures[0], &textures[1]})
            t->currentskinframe = R_SkinFrame_LoadFromImageFiles(t->name, int(TEXF_ALPHA | TEXF_MIPMAP |
                                                                              TEXF_PICMIP), true);
        world.num_textures = 5;
        world.data_textures = textures;
        cl.worldmodel = &world;
        cl.local_game = 1;
    }
    void TearDown() override
    {
        // The world is unhooked first, then the frames go while the texture module that holds
        // their images is still running, and the module stops last.
        cl.worldmodel = nullptr;
        R_SkinFrame_FreeStore();
        TextureModule_FreeBuiltins();
        TextureModule_Stop();
        r_main_mempool = nullptr;          // freed with every pool by the guard
        game.reset();
    }
    static void WriteTGA(const char *name, const pixels_t &p)
    {
        // A fatal assertion leaves only this helper, not the SetUp that called it: a failed save
        // marks the test as failed, but the set-up goes on.
        ASSERT_TRUE(Image_SaveTGA(name, 4, 4, p.data())) << name;
    }
    // The level-0 bytes of the texture's current base image.
    static pixels_t Shown(const texture_t &t)
    {
        // An empty result never equals a 64-byte image, so a missing frame fails the comparison
        // instead of being dereferenced.
        if (!t.currentskinframe || !t.currentskinframe->base_texture)
            return {};
        return TextureModule_Pixels(t.currentskinframe->base_texture);
    }
};

TEST_F(MapTextures, RefusalsAndUsageChangeNothing)
{
    // The rows fix the order of the checks. A missing world is reported even when the arguments
    // are missing too, and the usage text comes before the refusal outside a local game.
    const struct { bool world; bool local; const char *line; const char *printed; } cases[] = {
        {false, true, "r_replacemaptexture wall test/blue", "There is no worldmodel\n"},
        {false, true, "r_replacemaptexture", "There is no worldmodel\n"},
        {false, true, "r_listmaptextures", "There is no worldmodel\n"},
        {true, true, "r_replacemaptexture",
         "r_replacemaptexture <texname> <newtexname> - replaces texture\n"
         "r_replacemaptexture <texname> - switch back to default texture\n"},
        {true, false, "r_replacemaptexture",
         "r_replacemaptexture <texname> <newtexname> - replaces texture\n"
         "r_replacemaptexture <texname> - switch back to default texture\n"},
        {true, false, "r_replacemaptexture wall test/blue", "This command works only in singleplayer\n"},
        {true, false, "r_replacemaptexture wall", "This command works only in singleplayer\n"},
    };
    skin_frame_t *const own = textures[0].currentskinframe;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        cl.worldmodel = c.world ? &world : nullptr;
        cl.local_game = c.local;
        EXPECT_EQ(Console(c.line), c.printed);
        EXPECT_EQ(textures[0].currentskinframe, own);
        // Comparing the frame alone would miss a command that loads the new image before it
        // refuses.
        EXPECT_EQ(R_SkinFrame_LookupByName(nullptr, "test/blue"), nullptr) << "nothing was loaded";
    }
}

TEST_F(MapTextures, ReplaceThenRestoreShowsEachImage)
{
    skin_frame_t *const own = textures[0].currentskinframe;
    ASSERT_EQ(Shown(textures[0]), red);

    // "WALL" finds "wall", and the message repeats the name as it was typed, not as the map spells
    // it.
    EXPECT_EQ(Console("r_replacemaptexture WALL test/blue"), "WALL replaced with test/blue\n");
    EXPECT_EQ(Shown(textures[0]), blue);
    EXPECT_STREQ(textures[0].currentskinframe->name, "test/blue");
    EXPECT_EQ(Shown(textures[1]), green) << "a texture the pattern misses keeps its image";

    EXPECT_EQ(Console("r_replacemaptexture wall"), "wall replaced with wall\n");
    // A fresh load of the same file would show the same red pixels, so only the pointer proves
    // that the first frame came back.
    EXPECT_EQ(textures[0].currentskinframe, own) << "the map's own frame, not a copy";
    EXPECT_EQ(Shown(textures[0]), red);
}

TEST_F(MapTextures, APatternReplacesEveryMatchInMapOrder)
{
    // Both "wall" and "Window" match, so the message comes twice, each time with the pattern in
    // place of the texture's name.
    EXPECT_EQ(Console("r_replacemaptexture w* test/blue"),
              "w* replaced with test/blue\n"
              "w* replaced with test/blue\n");
    EXPECT_EQ(Shown(textures[0]), blue);
    EXPECT_EQ(Shown(textures[1]), blue);
    EXPECT_EQ(textures[4].currentskinframe, nullptr);
    EXPECT_EQ(Console("r_replacemaptexture nothing test/blue"), "") << "no match, no message";
}

TEST_F(MapTextures, AMissingImageStopsAtTheFirstMatch)
{
    skin_frame_t *const own[2] = {textures[0].currentskinframe, textures[1].currentskinframe};
    // The loader may print lines of its own before the command's message, so only the end of the
    // output is compared.
    const std::string printed = Console("r_replacemaptexture w* test/missing");
    const std::string tail = "test/missing was not found\n";
    // If the output were shorter than the tail, the unsigned subtraction below would wrap and
    // substr would throw.
    ASSERT_GE(printed.size(), tail.size()) << printed;
    EXPECT_EQ(printed.substr(printed.size() - tail.size()), tail);
    // The first and the last occurrence are at the same place only when there is just one. With
    // two textures matching w*, a second message would mean that the loop went on.
    EXPECT_EQ(printed.find("was not found"), printed.rfind("was not found")) << "said once: " << printed;
    EXPECT_EQ(printed.find("replaced"), std::string::npos);
    EXPECT_EQ(textures[0].currentskinframe, own[0]);
    EXPECT_EQ(textures[1].currentskinframe, own[1]);
}

TEST_F(MapTextures, TheListLeavesOutPlaceholders)
{
    textures[3].name[0] = 'N';             // "No texture found": compared without case
    // Of the five textures three are listed: the one with an empty name is left out as well as the
    // renamed placeholder.
    EXPECT_EQ(Console("r_listmaptextures"), "Worldmodel textures :\nwall\nWindow\nfloor\n");
}

}  // namespace
