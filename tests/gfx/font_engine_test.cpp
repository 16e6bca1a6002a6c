// The font engine on DejaVu Sans: glyph maps against FreeType's own
// rendering, the choice of size, names, faces and fallbacks, kerning, and
// font files cut and mutated, on the rasteriser's texture store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/font_fixture.h"
#include "fixtures/tempgame_fixture.h"
#include "fixtures/texture_module.h"
#include "gfx/draw.h"
#include "gfx/font_engine.h"
#include "gfx/gl_textures.h"
#include "gfx/vid.h"
#include "screen/cl_screen.h"

namespace {

// The fixture starts the texture module and the font and draw code on a temporary game directory
// that holds one real font file. A test then asks Slot for a reset user font, fills it through
// Load and compares the resulting maps with a separate FreeType face from the fixture helpers.
class FontEngine : public testing::Test {
    // Declared before the game directory, so it is constructed first and destroyed last.
    enginestate_guard_t engine_state;
protected:
    tempgame_t game{"fontengine"};
    // The untouched bytes of the font. Tests cut or change copies of them, so each case starts
    // from the whole file.
    std::vector<unsigned char> dejavu = FontFixture_ReadFile(fontfixture_dejavu);
    void SetUp() override
    {
        // A fatal failure here ends SetUp and skips the test body, so no test runs against an
        // empty font.
        ASSERT_FALSE(dejavu.empty()) << fontfixture_dejavu << " is missing (fonts-dejavu-core)";
        for (cvar_t *var : {&developer, &vid_width, &vid_height, &vid_conwidth, &vid_conheight})
            Cvar_RegisterVariable(var);
        TextureModule_Start(RP_SOFT);
        // One virtual unit per pixel.
        vid.width = 640;
        vid.height = 480;
        Font_Init();
        GL_Draw_Init();
        // Set before gl_draw_start, so the draw code already starts with this value.
        Cvar_SetQuick(&r_font_disable_freetype, "0");
        FontFixture_WriteGameFile("fonts/dejavu.ttf", dejavu);
        Capture_Printed([] { gl_draw_start(); });
    }
    // Shuts down in the reverse order of SetUp: the draw code goes while the texture module it was
    // started on is still running.
    void TearDown() override
    {
        Capture_Printed([] { gl_draw_shutdown(); });
        TextureModule_Stop();
    }

    // A user slot asking for the sizes, with fallbacks of face 0.
    draw_font_t *Slot(std::vector<float> sizes, std::vector<const char *> fallbacks = {}, int face = 0)
    {
        // Every call asks for the same slot name, so the lines below overwrite all that an earlier
        // case may have left. The font in ft2 is not touched here; Load releases it.
        draw_font_t *slot = FindFont("user0", false);
        // An entry of -1 prepares no map. The copy that follows has no bound of its own, so a test
        // must not pass more sizes than the array holds.
        std::fill(std::begin(slot->sizes), std::end(slot->sizes), -1.0f);
        std::copy(sizes.begin(), sizes.end(), slot->sizes);
        // Entries past the given list become empty strings, which removes the fallbacks of the
        // previous case.
        for (int i = 0; i < MAX_FONT_FALLBACKS; ++i)
            Str_SNPrintf(slot->fallbacks[i], sizeof(slot->fallbacks[i]), "%s",
                         i < int(fallbacks.size()) ? fallbacks[std::size_t(i)] : "");
        slot->face = face;
        return slot;
    }
    // Loads the slot's font, releasing the one it had; what it printed.
    std::string Load(draw_font_t *slot, const char *name, bool *loaded)
    {
        // The old font has to go first, because the load puts a new one in slot->ft2 and the old
        // pointer would be lost.
        Release(slot);
        return Capture_PrintedPlain([&] { *loaded = Font_LoadForSlot(name, slot); });
    }
    static void Release(draw_font_t *slot)
    {
        if (slot->ft2) {
            // Font_Release needs the structure, so it comes before the structure's own memory is
            // freed. The pointer is then cleared, which makes a second Release do nothing.
            Font_Release(slot->ft2);
            Mem_Free(slot->ft2);
            slot->ft2 = nullptr;
        }
    }
};

// Compares with the size that was asked for, not with usedsize, which may be smaller. Tests look
// the index up this way instead of assuming that the maps keep the order of the request. It gives
// -1 when no map has exactly that size, so callers check it where that could happen.
int Font_SizeIndex(ft2_font_t *font, float size)
{
    for (int i = 0; i < MAX_FONT_SIZES; ++i)
        if (ft2_font_map_t *map = Font_SizeMap(font, i); map && map->size == size)
            return i;
    return -1;
}

// The map's cell of ch against FreeType's rendering: metrics in pixels and
// coverage texel for texel, nothing else in the cell.
void ExpectGlyphAsFreeType(const ft2_font_map_t *map, unsigned long ch, const fontfixture_glyph_t &want)
{
    SCOPED_TRACE(testing::Message() << "char " << ch << " size " << map->size);
    // The character must lie in this map's block, since the index is not checked: 0x416 in the
    // block starting at 0x400 is entry 0x16.
    const ft2_glyph_t &g = map->glyphs[ch - unsigned(map->firstchar)];
    const float s = map->size;
    EXPECT_EQ(g.fromsheet, 0);
    // Glyph metrics are stored as fractions of the map's size, so multiplying by the size brings
    // them back to pixels.
    EXPECT_NEAR(g.x1 * s, want.left, 1e-3);
    EXPECT_NEAR((g.x2 - g.x1) * s, want.width, 1e-3);
    // FreeType measures the top upwards from the baseline while y1 grows downwards, hence the
    // sign.
    EXPECT_NEAR(g.y1 * s, -want.top, 1e-3);
    EXPECT_NEAR((g.y2 - g.y1) * s, want.rows, 1e-3);
    // The advance is in 64ths of a pixel and is rounded to the nearest whole one: 600 / 64 is
    // 9.375, and floor(9.875) gives 9.
    EXPECT_NEAR(g.advancex * s, std::floor(double(want.advance) / 64 + 0.5), 1e-3);
    // A map is a grid of 16 by 16 square cells of G texels. In the block starting at 0, 'g' (103)
    // has column 103 % 16 = 7 and row 103 / 16 = 6, so its s1 is 7/16 and its t1 is 6/16.
    const int i = int(ch) - map->firstchar, G = map->cellsize, side = 16 * G;
    EXPECT_FLOAT_EQ(g.s1, float(i % 16) / 16);
    EXPECT_FLOAT_EQ(g.t1, float(i / 16) / 16);
    const std::vector<std::uint8_t> texels = TextureModule_Pixels(map->pic->texture);
    // Fatal, because the loop below indexes the texels by this size.
    ASSERT_EQ(texels.size(), std::size_t(side) * side * 4);
    int mismatches = 0;
    for (int y = 0; y < G; ++y)
        for (int x = 0; x < G; ++x) {
            // The 3 picks the alpha byte, which holds the coverage. The glyph starts at the cell's
            // top left corner, and counting the mismatches gives one message instead of one per
            // texel.
            const std::size_t at = (std::size_t((i / 16) * G + y) * side + std::size_t((i % 16) * G + x)) * 4 + 3;
            mismatches += texels[at] != want.At(x, y);
        }
    EXPECT_EQ(mismatches, 0);
}

} // namespace

TEST_F(FontEngine, MapsHoldFreeTypesGlyphsAtEverySize)
{
    draw_font_t *slot = Slot({12, 16, 24});
    bool loaded = false;
    Load(slot, "fonts/dejavu", &loaded);
    ASSERT_TRUE(loaded);
    for (const int size : {12, 16, 24}) {
        const int index = Font_SizeIndex(slot->ft2, float(size));
        ASSERT_GE(index, 0) << size;
        ft2_font_map_t *first = Font_SizeMap(slot->ft2, index);
        // Rendered at the largest whole size whose line height fits the request.
        const int used = int(first->usedsize);
        EXPECT_EQ(first->usedsize, float(used));
        // Line heights are in 64ths of a pixel, so the shift by 6 gives whole pixels. This check
        // and the next pin the size from both sides: the used one fits and one more does not.
        EXPECT_LE(fontfixture_face_t(fontfixture_dejavu, used).LineHeight() >> 6, size);
        EXPECT_GT(fontfixture_face_t(fontfixture_dejavu, used + 1).LineHeight() >> 6, size);
        const fontfixture_face_t face(fontfixture_dejavu, used);
        for (const unsigned long ch : {0x41ul, 0x67ul, 0x57ul, 0x31ul, 0x40ul, 0xE9ul})
            ExpectGlyphAsFreeType(first, ch, face.Render(ch));
        // A later block is built on demand and linked in order.
        ft2_font_map_t *cyrillic = nullptr;
        // The block start is the character with its low byte cleared, so 0x416 belongs to 0x400.
        // That block ends at 0x4FF, and 0x500 finds nothing because looking a character up does
        // not build its map.
        ASSERT_TRUE(Font_BuildMapForSizeIndex(slot->ft2, index, 0x416, &cyrillic));
        EXPECT_EQ(cyrillic->firstchar, 0x400);
        EXPECT_EQ(Font_FindMapForChar(first, 0x4FF), cyrillic);
        EXPECT_EQ(Font_FindMapForChar(first, 0x500), nullptr);
        ExpectGlyphAsFreeType(cyrillic, 0x416, face.Render(0x416));
    }
}

// Prepared sizes 12 and 16 (virtual units are pixels here): a request snaps
// to the nearest when it lies within r_font_size_snapping of it.
TEST_F(FontEngine, RequestsTakeTheNearestPreparedSize)
{
    draw_font_t *slot = Slot({12, 16});
    bool loaded = false;
    Load(slot, "fonts/dejavu", &loaded);
    ASSERT_TRUE(loaded);
    const int i12 = Font_SizeIndex(slot->ft2, 12), i16 = Font_SizeIndex(slot->ft2, 16);
    // With snapping 1, a request of 13 is exactly 1 from 12 and becomes 12, so the limit is
    // inclusive. 14.5 is 1.5 from 16, so it uses that map but keeps its height. 14 lies midway and
    // goes to the larger map. Requests beyond either end, 2 and 40, take the nearest map
    // unchanged.
    const struct {
        const char *snapping;
        float size;
        int index;
        float height;                      // after the call
    } cases[] = {
        {"1", 13, i12, 12}, {"1", 14.5f, i16, 14.5f}, {"1", 15, i16, 16}, {"1", 14, i16, 14},
        {"0", 13, i12, 13}, {"1", 40, i16, 40},       {"1", 2, i12, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " snapping " << c.snapping);
        Cvar_SetQuick(&r_font_size_snapping, c.snapping);
        // Both are read and written by the call: they go in as the request and come back as the
        // size to draw at.
        float w = c.size, h = c.size;
        EXPECT_EQ(Font_BestSizeIndex(slot->ft2, c.size, &w, &h), c.index);
        EXPECT_FLOAT_EQ(h, c.height);
        EXPECT_FLOAT_EQ(w, c.height);
    }
    // A size of 0 (out of range) prepares 16-pixel maps.
    slot = Slot({0});
    Load(slot, "fonts/dejavu", &loaded);
    ASSERT_TRUE(loaded);
    EXPECT_GE(Font_SizeIndex(slot->ft2, 16), 0);
    // The other entries of the slot are -1, so only one size was prepared.
    EXPECT_EQ(Font_SizeMap(slot->ft2, 1), nullptr);
}

TEST_F(FontEngine, NamesAndFacesAreCheckedAsTheyOpen)
{
    // "fonts/" has 6 characters, so the names are 123 and 124 long, one on each side of the limit.
    // Both files are written, which leaves the length as the only reason for the second to be
    // refused.
    const std::string name123 = "fonts/" + std::string(117, 'n'), name124 = name123 + "n";
    FontFixture_WriteGameFile(name123 + ".ttf", dejavu);
    FontFixture_WriteGameFile(name124 + ".ttf", dejavu);
    FontFixture_WriteGameFile("fonts/text.ttf", {'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'n', 't'});
    const struct {
        std::string name;
        int face;
        bool loads;
        std::string printed;
    } cases[] = {
        {"fonts/dejavu", 0, true, ""},
        {"fonts/dejavu.ttf", 0, true, ""},
        {name123, 0, true, ""},
        {name124, 0, false, "WARNING: too long font name. Cannot load this.\n"},
        {"fonts/dejavu", 3, true, "Failed to load face 3 of fonts/dejavu. Falling back to face 0\n"},
        {"fonts/text", 0, false, "ERROR: can't create face for fonts/text\nError "},
        {"fonts/missing", 0, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name + " face " + std::to_string(c.face));
        draw_font_t *slot = Slot({16}, {}, c.face);
        bool loaded = false;
        const std::string printed = Load(slot, c.name.c_str(), &loaded);
        // FreeType's own error number ends the refusal.
        EXPECT_EQ(printed.substr(0, c.printed.size()), c.printed);
        // Text beyond the expected part is allowed only where the expectation ends in "Error ",
        // since the number after it is FreeType's.
        EXPECT_EQ(printed.size() > c.printed.size(), c.printed.ends_with("Error "));
        EXPECT_EQ(loaded, c.loads);
        EXPECT_EQ(slot->ft2 != nullptr, c.loads);
    }
    // Without the library nothing opens.
    Capture_Printed([] { Font_Shutdown(); });
    draw_font_t *slot = Slot({16});
    // Starts as true, so the check below passes only if the load itself writes false.
    bool loaded = true;
    EXPECT_EQ(Load(slot, "fonts/dejavu", &loaded), "");
    EXPECT_FALSE(loaded);
}

// A main font that is only a picture takes 0-127 from the sheet and the rest
// from its fallback; fallbacks that do not open are dropped, quietly when a
// picture of that name exists.
TEST_F(FontEngine, AnImageOnlyFontDrawsFromTheSheetAndItsFallback)
{
    // A single zero byte is enough: the cases below need the file to exist, not to decode.
    FontFixture_WriteGameFile("gfx/pictureonly.png", {0});
    const struct {
        std::vector<const char *> fallbacks;
        bool loads;
        std::string printed;
    } cases[] = {
        {{"fonts/dejavu"}, true, ""},
        {{"gfx/pictureonly", "fonts/dejavu"}, true, ""},
        {{"gfx/missing", "fonts/dejavu"}, true, "Failed to load font gfx/missing for fallback 0 of font gfx/sheet\n"},
        {{"gfx/pictureonly"}, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.printed);
        // Two sizes: each map renders at its own, whatever the last size
        // set on the fallback's face was.
        draw_font_t *slot = Slot({12, 24}, c.fallbacks);
        bool loaded = false;
        EXPECT_EQ(Load(slot, "gfx/sheet", &loaded), c.printed);
        ASSERT_EQ(loaded, c.loads);
        if (!loaded)
            continue;
        ft2_font_t *font = slot->ft2;
        EXPECT_EQ(font->imageonly, 1);
        for (const float size : {12.0f, 24.0f}) {
            ft2_font_map_t *map = Font_SizeMap(font, Font_SizeIndex(font, size));
            ASSERT_NE(map, nullptr);
            // The used size equals the request here, unlike for a main font that is rendered by
            // FreeType, so the reference face below is opened at the size itself.
            EXPECT_EQ(map->usedsize, size);
            for (int ch = 0; ch < 128; ++ch)
                EXPECT_EQ(map->glyphs[ch].fromsheet, 1) << ch;
            const fontfixture_face_t face(fontfixture_dejavu, int(size));
            // 0xE9 sits in the same map as the sheet's characters but is past 127, so its texels
            // come from the fallback.
            ExpectGlyphAsFreeType(map, 0xE9, face.Render(0xE9));
            ft2_font_map_t *cyrillic = nullptr;
            ASSERT_TRUE(Font_BuildMapForSizeIndex(font, Font_SizeIndex(font, size), 0x416, &cyrillic));
            ExpectGlyphAsFreeType(cyrillic, 0x416, face.Render(0x416));
        }
    }
}

TEST_F(FontEngine, KerningIsFreeTypesSnappedToThePixel)
{
    draw_font_t *slot = Slot({16});
    bool loaded = false;
    Load(slot, "fonts/dejavu", &loaded);
    ASSERT_TRUE(loaded);
    ft2_font_t *font = slot->ft2;
    const int index = Font_SizeIndex(font, 16);
    ft2_font_map_t *map = Font_SizeMap(font, index);
    // Opened at the used size, not at 16, because kerning is compared at the size the glyphs were
    // rendered at.
    const fontfixture_face_t face(fontfixture_dejavu, int(map->usedsize));
    ASSERT_TRUE(face.HasKerning());
    ASSERT_EQ(font->haskerning, 1);
    int kerned = 0;
    // The pairs cover two characters of one block, Latin or Cyrillic, as well as pairs whose
    // characters lie in different blocks.
    const unsigned long pairs[][2] = {{'A', 'V'}, {'T', 'o'}, {'L', 'T'}, {'a', 'b'}, {0x413, 0x430}, {0x410, 0x427},
                                      {'V', 0x410}, {0x1E80, 'A'}};
    for (const auto &p : pairs) {
        SCOPED_TRACE(testing::Message() << p[0] << " " << p[1]);
        long kx = 0, ky = 0;
        face.Kerning(p[0], p[1], &kx, &ky);
        // 99 is no plausible kerning, so an output that the call leaves unwritten fails the
        // comparison.
        float x = 99, y = 99;
        EXPECT_TRUE(Font_KerningForSizeIndex(font, index, 16, 16, p[0], p[1], &x, &y));
        // The result is a fraction of the size, and 16 turns it into pixels. The reference is in
        // 64ths: -70 becomes floor(-1.09 + 0.5) = -1, while -30 becomes floor(-0.47 + 0.5) = 0.
        EXPECT_FLOAT_EQ(x * 16, std::floor(double(kx) / 64 + 0.5));
        EXPECT_FLOAT_EQ(y * 16, std::floor(double(ky) / 64 + 0.5));
        kerned += kx != 0;
    }
    // Without some pairs that do kern, the comparisons above could all pass on zeros.
    EXPECT_GE(kerned, 2);
    float x = 99;
    EXPECT_TRUE(Font_KerningForSize(font, 16, 16, 'A', 'V', &x, nullptr));
    Cvar_SetQuick(&r_font_kerning, "0");
    EXPECT_FALSE(Font_KerningForSizeIndex(font, index, 16, 16, 'A', 'V', &x, nullptr));
    Cvar_SetQuick(&r_font_kerning, "1");
    // Kerning is on again, so the refusal comes from the index, for which this slot has no map.
    EXPECT_FALSE(Font_KerningForSizeIndex(font, 16, 16, 16, 'A', 'V', &x, nullptr));
}

// Every cut of the file is refused; seeded mutations either load or are
// refused, and a loaded one builds its maps with glyphs inside their cells.
TEST_F(FontEngine, CutAndMutatedFilesNeverCrash)
{
    // The short cuts fall in and around the 12-byte header and the table directory. The loop adds
    // cuts spread evenly over the file, and the last one drops a single byte.
    std::vector<std::size_t> cuts = {0, 1, 4, 11, 12, 13, 64, 200, 1000, 4096};
    for (int i = 1; i < 48; ++i)
        cuts.push_back(dejavu.size() * std::size_t(i) / 48);
    cuts.push_back(dejavu.size() - 1);
    for (const std::size_t cut : cuts) {
        SCOPED_TRACE(testing::Message() << "cut at " << cut);
        FontFixture_WriteGameFile("fonts/broken.ttf", std::vector<unsigned char>(dejavu.begin(), dejavu.begin() + std::ptrdiff_t(cut)));
        draw_font_t *slot = Slot({16});
        bool loaded = true;
        const std::string printed = Load(slot, "fonts/broken", &loaded);
        EXPECT_FALSE(loaded);
        // 12 bytes of header and 20 table records of 16 bytes make 332. The cut at 200 is
        // therefore checked only for being refused, the one at 1000 also for its message.
        if (cut >= 12 + 16 * 20) {         // the directory whole: the check refuses
            EXPECT_EQ(printed, "Font_OpenFace: fonts/broken.ttf is cut short: a table lies past the end of the file\n");
        }
    }
    // The fixed seed makes a failing round repeat with the same bytes.
    std::mt19937 random(58);
    int refused = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(testing::Message() << "mutation " << round);
        std::vector<unsigned char> bytes = dejavu;
        // Most rounds hit the table directory and the tables' headers, where
        // a changed byte reaches the parser.
        const std::size_t span = round % 4 ? 4096 : bytes.size();
        // Between 1 and 16 bytes are overwritten. Rounds 0, 4, 8 and so on draw their positions
        // from the whole file, the others from its first 4096 bytes.
        for (int n = 0; n < 1 + round % 16; ++n)
            bytes[random() % span] = static_cast<unsigned char>(random());
        FontFixture_WriteGameFile("fonts/broken.ttf", bytes);
        draw_font_t *slot = Slot({12, 16});
        bool loaded = false;
        Load(slot, "fonts/broken", &loaded);
        if (!loaded) {
            ++refused;
            continue;
        }
        ft2_font_map_t *map = nullptr;
        // The result is ignored because a damaged font may fail to build this block. The walk
        // below checks whichever maps exist.
        Capture_Printed([&] { Font_BuildMapForSizeIndex(slot->ft2, 0, 0x416, &map); });
        for (ft2_font_map_t *m = Font_SizeMap(slot->ft2, 0); m; m = m->next)
            for (const ft2_glyph_t &g : m->glyphs) {
                EXPECT_GE(g.s1, 0.0f);
                EXPECT_LE(g.s2, 1.0f);
                EXPECT_GE(g.t1, 0.0f);
                EXPECT_LE(g.t2, 1.0f);
            }
    }
    // Shows that the mutations reach the loader's checks; if every round loaded, the refusal path
    // would not have been tried.
    EXPECT_GT(refused, 0);
}
