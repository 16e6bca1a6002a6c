// The picture cache: lookup by name and flags, every load stage and the size
// rule, the built-in pictures, deferred textures and the freeing pass,
// callers' pixels, the full cache, and lumps that lie about their size.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/process_fixture.h"
#include "fixtures/texture_module.h"
#include "fixtures/wad_fixture.h"
#include "gfx/draw.h"
#include "gfx/gl_textures.h"
#include "models/wad.h"
#include "render/gl_rmain.h"

namespace {

// A w x h true-colour TGA, every pixel (b, g, r, alpha).
std::string PicTga(int w, int h, std::uint8_t alpha)
{
    std::string f(18, '\0');
    // Type 2 is uncompressed true colour. Only the low bytes of width and height are written, so
    // the sides must stay below 256.
    f[2] = 2;
    f[12] = char(w);
    f[14] = char(h);
    f[16] = 32;
    // The last two header fields say 32 bits a pixel, 8 of them alpha, which is why four bytes are
    // appended for each pixel below.
    f[17] = 8;
    for (int i = 0; i < w * h; ++i)
        f += std::string{char(10), char(20), char(30), char(alpha)};
    return f;
}

// A picture lump: width, height, then the indices given (w x h of them by default).
std::string PicLump(std::int32_t w, std::int32_t h, std::int64_t indices = -1)
{
    std::string f;
    WadFixture_PutLong(f, w);
    WadFixture_PutLong(f, h);
    // A negative count means w * h, multiplied in 64 bits. Passing a count makes a lump whose data
    // disagrees with its header, and a header with a negative product needs one, since the product
    // becomes a string length.
    f += std::string(std::size_t(indices >= 0 ? indices : std::int64_t(w) * h), '\x05');
    return f;
}

// The 2D module started over a game directory of the test's files, with
// texture records that make no device objects.
class DrawPic : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    void SetUp() override
    {
        Memory_Init();
        Cmd_Init();
        fs_mempool = Mem_AllocPool("file management", 0, nullptr);
        FS_AddGameDirectory((dir.path() + "/").c_str());
        for (cvar_t *var : {&developer, &developer_loading})
            Cvar_RegisterVariable(var);
        // With developer set, the loader's developer messages reach the captured text that the
        // lump tests search.
        Cvar_SetValueQuick(&developer, 1);
        cls.long_term_pool = Mem_AllocPool("client (long term memory)", 0, nullptr);   // gfx.wad's
        TextureModule_Start(3);
        TextureModule_MakeBuiltins();
        Font_Init();
        GL_Draw_Init();
    }
    void TearDown() override
    {
        // Teardown runs against the order of setup: the draw module goes first, while the wads and
        // the texture module it was started over still exist.
        if (started)
            gl_draw_shutdown();
        W_UnloadAll();
        TextureModule_FreeBuiltins();
        TextureModule_Stop();
    }
    void Start()
    {
        // Startup output is dropped here, so the exact message comparisons in the tests see only
        // what their own calls print.
        Capture_Printed([] { gl_draw_start(); });
        started = true;
    }
    void Write(const std::string &name, const std::string &data) const { dir.Write(name, data); }

    temp_dir_t dir;
    bool started = false;
};

TEST_F(DrawPic, RequestsFindTheirEntryByNameAndTheFlagsThatMatter)
{
    Start();
    // No file of this name is written, so the picture comes from the built-in stage.
    cachepic_t *plain = Draw_CachePic("gfx/crosshair1", 0);
    EXPECT_EQ(Draw_CachePic("gfx/crosshair1", 0), plain);
    // Mipmapping and compression flags take no part in the lookup, so this finds the plain entry.
    // Clamping and nearest filtering do, and each gets an entry of its own below.
    EXPECT_EQ(Draw_CachePic("gfx/crosshair1", PICFLAG_MIPMAP | PICFLAG_NOCOMPRESS), plain);
    cachepic_t *repeating = Draw_CachePic("gfx/crosshair1", PICFLAG_NOCLAMP);
    cachepic_t *nearest = Draw_CachePic("gfx/crosshair1", PICFLAG_NEAREST);
    EXPECT_NE(repeating, plain);
    EXPECT_NE(nearest, plain);
    EXPECT_NE(nearest, repeating);
    EXPECT_EQ(Draw_CachePic("gfx/crosshair1", PICFLAG_NOCLAMP), repeating);
    // A picture of callers' pixels answers every request of its name.
    const unsigned char pixel[4] = {1, 2, 3, 4};
    cachepic_t *given = Draw_NewPic("dl/given", 1, 1, 1, pixel);
    EXPECT_EQ(Draw_CachePic("dl/given", PICFLAG_NOCLAMP | PICFLAG_NEAREST), given);
}

TEST_F(DrawPic, EachStageGivesTheTextureAndTheLumpGivesTheSize)
{
    // The sides differ on purpose: the texture must be the TGA's 4 x 2 while the picture measures
    // the lump's 8 x 6.
    Write("gfx/both.tga", PicTga(4, 2, 255));
    Write("gfx/both.lmp", PicLump(8, 6));
    Write("gfx/onlylmp.lmp", PicLump(3, 2));
    // There is no lump beside this one, so the image's own size becomes the picture's, and alpha
    // 100 makes it translucent.
    Write("gfx/seethrough.tga", PicTga(2, 2, 100));
    // Lumps in the wad are named without the gfx/ prefix that requests carry. The 1 x 1 "both"
    // must lose to gfx/both.lmp, or the first case would measure 1 x 1.
    Write("gfx.wad", WadFixture_Make("WAD2", {{"wadpic", PicLump(5, 1)}, {"both", PicLump(1, 1)}}));
    Start();
    const struct {
        const char *name;
        int width, height;                 // the picture's
        int texwidth, texheight;           // its texture's
        int hasalpha;
        const char *lumpmessage;           // with developer_loading; "" none
    } cases[] = {
        {"gfx/both", 8, 6, 4, 2, 0, "loading lump \"gfx/both\"\n"},
        {"gfx/onlylmp", 3, 2, 3, 2, 1, "loading lump \"gfx/onlylmp\"\n"},
        {"gfx/seethrough", 2, 2, 2, 2, 1, ""},
        {"gfx/wadpic", 5, 1, 5, 1, 1, "loading gfx.wad lump \"wadpic\"\n"},
        {"gfx/crosshair5", 8, 8, 8, 8, 1, ""},
        {"gfx/colorcontrol/ditherpattern", 8, 8, 8, 8, 1, ""},
        {"ui/mousepointer", 16, 16, 16, 16, 1, ""},
        {"gfx/conchars", 256, 256, 256, 256, 1, ""},
    };
    // Raised after Start, so it affects the requests in the loop and not the startup loads.
    Cvar_SetValueQuick(&developer_loading, 1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cachepic_t *pic = nullptr;
        const std::string printed = Capture_Printed([&] { pic = Draw_CachePic(c.name, PICFLAG_QUIET); });
        EXPECT_EQ(printed.find("loading"), *c.lumpmessage ? printed.find(c.lumpmessage) : std::string::npos)
            << printed;
        EXPECT_EQ(pic->width, c.width);
        EXPECT_EQ(pic->height, c.height);
        ASSERT_NE(pic->texture, nullptr);
        // The placeholder is a valid texture too, so a non-null pointer alone would not show that
        // a stage succeeded.
        EXPECT_NE(pic->texture, r_texture_notexture);
        EXPECT_EQ(R_TextureWidth(pic->texture), c.texwidth);
        EXPECT_EQ(R_TextureHeight(pic->texture), c.texheight);
        EXPECT_EQ(pic->hasalpha, c.hasalpha);
        EXPECT_EQ(pic->ownstexture, 1);
    }
    // An opaque image makes an opaque texture; a translucent one keeps its alpha.
    EXPECT_FALSE(R_TextureFlags(Draw_CachePic("gfx/both", PICFLAG_QUIET)->texture) & TEXF_ALPHA);
    // These requests repeat names and flags from the loop, so they return the entries already
    // loaded there.
    EXPECT_TRUE(R_TextureFlags(Draw_CachePic("gfx/seethrough", PICFLAG_QUIET)->texture) & TEXF_ALPHA);
}

TEST_F(DrawPic, NothingFoundGivesThePlaceholderOnceWithAMessage)
{
    Start();
    cachepic_t *pic = nullptr;
    EXPECT_EQ(Capture_Printed([&] { pic = Draw_CachePic("gfx/nowhere", 0); }),
              "Draw_CachePic: failed to load gfx/nowhere\n");
    EXPECT_EQ(pic->texture, r_texture_notexture);
    // The placeholder is shared between failed pictures, so the entry must not be marked as its
    // owner.
    EXPECT_EQ(pic->ownstexture, 0);
    // The failed entry stays in the cache. The second request finds it, tries no stage again and
    // so prints nothing.
    EXPECT_EQ(Capture_Printed([&] { EXPECT_EQ(Draw_CachePic("gfx/nowhere", 0), pic); }), "");
    EXPECT_EQ(Capture_Printed([] { Draw_CachePic("gfx/quietly", PICFLAG_QUIET); }), "");
}

TEST_F(DrawPic, ConcharsInTheWadMeasuresItsRawSquare)
{
    // This lump is raw indices without a width and height in front, so the side has to come from
    // the length: 16384 bytes are a square of 128.
    Write("gfx.wad", WadFixture_Make("WAD2", {{"conchars", std::string(128 * 128, '\x07')}}));
    Start();
    cachepic_t *pic = Draw_CachePic("gfx/conchars", 0);
    EXPECT_EQ(pic->width, 128);
    EXPECT_EQ(R_TextureWidth(pic->texture), 128);
}

TEST_F(DrawPic, DeferredTexturesLiveWhileDrawnBetweenTwoPasses)
{
    Write("gfx/later.tga", PicTga(2, 2, 255));
    Start();
    // The freeing pass goes by host.realtime, so the test sets the clock itself and decides when a
    // pass is due.
    host.realtime = 100;
    cachepic_t *pic = Draw_CachePic("gfx/later", PICFLAG_LOADONUSE);
    EXPECT_EQ(pic->texture, nullptr);      // never drawn: nothing made
    // The size is known before a texture exists, so a layout can use a deferred picture without
    // drawing it.
    EXPECT_EQ(pic->width, 2);
    // Asking for the texture makes it and also marks the picture as drawn, which carries it
    // through the next pass.
    ASSERT_NE(Draw_GetPicTexture(pic), nullptr);
    EXPECT_EQ(R_TextureWidth(pic->texture), 2);
    host.realtime += 1;
    Draw_Frame();                          // drawn since the last pass: kept
    EXPECT_NE(pic->texture, nullptr);
    // The pass above used up the drawn mark. Without the time limit this call would already free
    // the texture, since nothing has drawn it in between.
    Draw_Frame();                          // within 0.05 s: no pass at all
    EXPECT_NE(pic->texture, nullptr);
    host.realtime += 1;
    // A full pass interval has gone by without a draw, so the texture goes while the entry stays
    // and can make it again.
    Draw_Frame();                          // not drawn since: freed
    EXPECT_EQ(pic->texture, nullptr);
    ASSERT_NE(Draw_GetPicTexture(pic), nullptr);
    // A request without deferral makes it lasting.
    EXPECT_EQ(Draw_CachePic("gfx/later", 0), pic);
    EXPECT_EQ(pic->loadonuse, 0);
    // Two passes are needed to prove it: the first could spare the texture because of the draw
    // above, and the second would free it if it were still deferred.
    host.realtime += 1;
    Draw_Frame();
    host.realtime += 1;
    Draw_Frame();
    EXPECT_NE(pic->texture, nullptr);
}

TEST_F(DrawPic, CallersPixelsUpdateInPlaceOrReplaceTheTexture)
{
    Start();
    // Sized for the largest picture below, 4 x 6 at four bytes a pixel. The smaller ones read only
    // the front of it.
    const std::vector<unsigned char> pixels(4 * 6 * 4, 200);
    // Nothing of this name exists, so the entry starts on the placeholder. PICFLAG_QUIET keeps the
    // failure from being printed.
    cachepic_t *asked = Draw_CachePic("gfx/asked", PICFLAG_QUIET);
    cachepic_t *pic = Draw_NewPic("dl/pic", 3, 2, 1, pixels.data());
    EXPECT_EQ(pic->cacheflags, PICFLAG_CALLERPIXELS);
    ASSERT_NE(pic->texture, nullptr);
    EXPECT_EQ(R_TextureWidth(pic->texture), 3);
    EXPECT_TRUE(R_TextureFlags(pic->texture) & TEXF_ALPHA);
    rtexture_t *first = pic->texture;
    // The pointer kept in first tells an update from a replacement, because the entry itself is
    // the same in both cases.
    EXPECT_EQ(Draw_NewPic("dl/pic", 3, 2, 1, pixels.data()), pic);
    EXPECT_EQ(pic->texture, first);        // the same size: updated in place
    // Size and alpha both change, which the old texture cannot take, so a new one is made under
    // the same entry.
    EXPECT_EQ(Draw_NewPic("dl/pic", 4, 6, 0, pixels.data()), pic);
    EXPECT_EQ(R_TextureWidth(pic->texture), 4);
    EXPECT_FALSE(R_TextureFlags(pic->texture) & TEXF_ALPHA);
    // A picture asked for before is taken over.
    EXPECT_EQ(Draw_NewPic("gfx/asked", 1, 1, 0, pixels.data()), asked);
    EXPECT_EQ(asked->cacheflags, PICFLAG_CALLERPIXELS);
    // Freeing drops the texture and the size; a plain request loads it again.
    Draw_FreePic("gfx/crosshair6");
    cachepic_t *cross = Draw_CachePic("gfx/crosshair6", 0);
    Draw_FreePic("gfx/crosshair6");
    EXPECT_EQ(cross->texture, nullptr);
    EXPECT_EQ(cross->width, 0);
    // The entry outlives the free, so pointers that callers hold stay valid and are filled again
    // by the reload.
    EXPECT_EQ(Draw_CachePic("gfx/crosshair6", 0), cross);
    EXPECT_EQ(cross->width, 2);
}

TEST_F(DrawPic, AFullCacheGivesItsFirstEntry)
{
    Start();                               // the fonts' sheets take the first entries
    // With no other flags asked for, this finds the sheet the fonts loaded at startup, which is
    // the first entry.
    cachepic_t *first = Draw_CachePic("gfx/conchars", 0);
    const unsigned char pixel[4] = {};
    int added = 0;
    std::string printed;
    // The loop ends at the first printed message, and the count limits it if none ever comes.
    while (added < MAX_CACHED_PICS && printed.empty()) {
        const std::string name = "p" + std::to_string(added);
        printed = Capture_Printed([&] { Draw_NewPic(name.c_str(), 1, 1, 0, pixel); });
        // Adds 1 for a picture that went in quietly and 0 for the refused one, so p(added - 1) is
        // the last name stored.
        added += printed.empty();
    }
    EXPECT_EQ(printed, "Draw_NewPic: numcachepics == MAX_CACHED_PICS\n");
    // The exact count depends on how many entries the fonts took at startup, so the test allows
    // for up to 63 of them.
    EXPECT_GT(added, MAX_CACHED_PICS - 64);
    cachepic_t *overflow = nullptr;
    EXPECT_EQ(Capture_Printed([&] { overflow = Draw_CachePic("gfx/crosshair3", 0); }),
              "Draw_CachePic: numcachepics == MAX_CACHED_PICS\n");
    EXPECT_EQ(overflow, first);
    // The refused request must leave the entry it was handed alone: still 256 wide, not resized to
    // the crosshair.
    EXPECT_EQ(first->width, 256);
    // Pictures already there are still found and updated.
    const std::string last = "p" + std::to_string(added - 1);
    EXPECT_EQ(Capture_Printed([&] { Draw_NewPic(last.c_str(), 5, 5, 0, pixel); }), "");
    EXPECT_EQ(Draw_CachePic(last.c_str(), 0)->width, 5);
}

TEST_F(DrawPic, ANameOfManyCharactersFindsItsOwnEntry)
{
    Start();
    // The name is 204 characters and the entry keeps the first 127. A lookup comparing the full
    // name with the stored one would never match, and each request would use up another entry.
    const std::string name = "gfx/" + std::string(200, 'n');
    cachepic_t *pic = Draw_CachePic(name.c_str(), PICFLAG_QUIET);
    EXPECT_EQ(std::string(pic->name), name.substr(0, 127));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Draw_CachePic(name.c_str(), PICFLAG_QUIET), pic);
    const unsigned char pixel[4] = {};
    EXPECT_EQ(Draw_NewPic(name.c_str(), 1, 1, 0, pixel), pic);
}

// Lumps whose header the data does not hold give no size and no pixels, with
// a developer message, and the built-in stage decides.
TEST_F(DrawPic, LumpsThatDoNotHoldTheirPictureGiveNoSize)
{
    const struct {
        const char *name;
        std::string lump;
    } cases[] = {
        {"short", PicLump(4, 4, 15)},
        {"zerowide", PicLump(0, 4, 0)},
        {"negative", PicLump(-1, -8, 8)},
        {"overflows", PicLump(0x10000, 0x10000, 16)},
        {"wraps", PicLump(0x7fffffff, 2, 2)},
        {"eightbytes", PicLump(0, 0, 0)},
    };
    std::vector<wadlump_t> lumps;
    for (const auto &c : cases) {
        Write(std::string("gfx/") + c.name + ".lmp", c.lump);
        // The same bytes go in once as a file and once as a wad lump, under a name with a w in
        // front, so both readers are tested.
        lumps.push_back({std::string("w") + c.name, c.lump});
    }
    Write("gfx.wad", WadFixture_Make("WAD2", lumps));
    Start();
    for (const auto &c : cases)
        for (const std::string &name : {std::string("gfx/") + c.name, std::string("gfx/w") + c.name}) {
            SCOPED_TRACE(name);
            cachepic_t *pic = nullptr;
            const std::string printed = Capture_Printed([&] { pic = Draw_CachePic(name.c_str(), PICFLAG_QUIET); });
            // The message must appear despite PICFLAG_QUIET, which silences the report of a failed
            // load but not this developer message.
            EXPECT_NE(printed.find("does not hold its picture"), std::string::npos) << printed;
            EXPECT_EQ(pic->texture, r_texture_notexture);   // the built-in stage decides: its size
            EXPECT_EQ(pic->width, R_TextureWidth(r_texture_notexture));
            EXPECT_EQ(pic->height, R_TextureHeight(r_texture_notexture));
        }
}

// Every cut and a few thousand mutations of a lump, a wad and a width file,
// under the sanitisers: each is refused or read within its bytes.
TEST_F(DrawPic, CutAndMutatedLumpsWadsAndWidthFilesAreReadWithinTheirBytes)
{
    Start();
    const std::string lump = PicLump(4, 3);
    const std::string wad = WadFixture_Make("WAD2", {{"w", lump}, {"conchars", std::string(64, '\x01')}});
    std::string widths = "extraspacing 0.1\nscale 2\n// note\n";
    for (int i = 0; i < 40; ++i)
        widths += std::to_string(i % 3) + ".5 ";
    // A fixed seed gives the same random sequence on each run, so a failing round can be repeated.
    std::mt19937 rng(58);
    auto mutate = [&](std::string data) {
        // Changes one to four bytes of its own copy. Empty data is returned as it is, since the
        // remainder by its size would divide by zero.
        for (int n = int(rng() % 4) + 1; n > 0 && !data.empty(); --n)
            data[rng() % data.size()] = char(rng() % 256);
        return data;
    };
    auto tryall = [&](const std::string &lmp, const std::string &gfxwad, const std::string &widthtext) {
        int w = 0, h = 0;
        if (Draw_LumpPicSize(reinterpret_cast<const unsigned char *>(lmp.data()), lmp.size(), &w, &h)) {
            // An accepted size must fit behind the 8 header bytes. The product is taken in 64 bits
            // so that the check cannot overflow itself.
            ASSERT_LE(8 + std::int64_t(w) * h, std::int64_t(lmp.size()));
        }
        Write("gfx/cut.lmp", lmp);
        Write("gfx.wad", gfxwad);
        Capture_Printed([&] {
            // The wad of the previous round is unloaded and the cache reset first. Otherwise the
            // requests below would be answered from old data and the new bytes would go unread.
            W_UnloadAll();
            Draw_ResetPicCache();
            Draw_CachePic("gfx/cut", PICFLAG_QUIET);
            Draw_CachePic("gfx/w", PICFLAG_QUIET);
            Draw_CachePic("gfx/conchars", PICFLAG_QUIET);
            Draw_ParseFontWidths(&fonts[FONT_USER], widthtext.c_str());
        });
    };
    // The count runs to the longest of the three inputs. A substring longer than its source is
    // simply the whole source, so the shorter inputs stay complete while the longest is still
    // being cut.
    for (std::size_t n = 0; n <= std::max({lump.size(), wad.size(), widths.size()}); ++n)
        tryall(lump.substr(0, n), wad.substr(0, n), widths.substr(0, n));
    for (int round = 0; round < 2000; ++round)
        tryall(mutate(lump), mutate(wad), mutate(widths));
}

} // namespace
