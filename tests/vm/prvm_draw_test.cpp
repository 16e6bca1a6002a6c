// The 2D builtins on Mesa: a fill, pictures from TGA files the test writes
// (whole, a sub-picture and a turned one), a line, plain and colour-coded
// text and a clip area that cuts a fill, each against the region the test
// computes; then thousands of pictures and a hundred fonts, after which text
// still draws.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/keys.h"
#include "core/cmd.h"
#include "core/fs.h"
#include "fixtures/console_capture.h"
#include "fixtures/draw2d_fixture.h"
#include "fixtures/vm_fixture.h"
#include "gfx/draw.h"
#include "vm/prvm_builtins.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_draw.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_exec.h"
#include "vm/prvm_string.h"

namespace {

// The window is square, so this one number serves as its width, its height and the size handed to
// GLFrame_Compare.
constexpr int SCREEN = 64;
// Largest difference per colour channel, out of 255, that still counts as the expected colour.
constexpr int TOLERANCE = 2;

// An uncompressed 32-bit TGA, rows top to bottom, of B, G, R, A pixels.
void WriteTGA(const std::filesystem::path &path, int width, int height, const std::vector<std::uint8_t> &bgra)
{
    // An ofstream creates no directories, so without this the first picture would fail to open and
    // nothing would be written.
    std::filesystem::create_directories(path.parent_path());
    // Type 2 is uncompressed true colour. Width and height are two-byte little-endian values whose
    // high bytes are fixed at 0 here, so each side must stay below 256. In the last byte, 8 is the
    // number of alpha bits and 0x20 puts the first row at the top.
    const std::uint8_t header[18] = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, std::uint8_t(width), 0,
                                     std::uint8_t(height), 0, 32, 0x28};
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(header), sizeof(header));
    out.write(reinterpret_cast<const char *>(bgra.data()), std::streamsize(bgra.size()));
}

// Repeats one opaque pixel count times, in the B, G, R, A order WriteTGA expects. Solid(16, 0,
// 255, 0) gives the 64 bytes of a 4 x 4 green picture.
std::vector<std::uint8_t> Solid(int count, std::uint8_t b, std::uint8_t g, std::uint8_t r)
{
    std::vector<std::uint8_t> pixels;
    for (int i = 0; i < count; i++)
        pixels.insert(pixels.end(), {b, g, r, 255});
    return pixels;
}

// Runs the builtins as a menu program would call them: SetUp brings up the window, the pictures
// and the program, Call fills the parameter cells, and the tests then read either the return cells
// or the frame.
class VMDrawBuiltins : public Draw2DTest {
protected:
    VMDrawBuiltins() : Draw2DTest(SCREEN, SCREEN) {}
    prvm_prog_t *prog = &prvm_prog_list[PRVM_MENUPROG];
    std::filesystem::path root;

    void SetUp() override
    {
        Draw2DTest::SetUp();
        // A fatal assertion only leaves the function it stands in, so a failed base SetUp returns
        // here normally. Going on without its window would break the steps that follow.
        if (HasFatalFailure())
            return;
        PRVM_Init();
        root = VMFixture_MakeGameTree("vmdraw");
        const std::filesystem::path gfx = root / "game" / "gfx";
        WriteTGA(gfx / "green.tga", 4, 4, Solid(16, 0, 255, 0));
        std::vector<std::uint8_t> halves;      // 4 x 2: blue on the left, white on the right
        // i % 4 is the column, so the same split falls in both rows: pixel 5 is column 1 and blue,
        // pixel 6 is column 2 and white. Blue is 255 in both halves; only green and red change.
        for (int i = 0; i < 8; i++) {
            const bool right = (i % 4) >= 2;
            halves.insert(halves.end(), {255, std::uint8_t(right ? 255 : 0), std::uint8_t(right ? 255 : 0), 255});
        }
        WriteTGA(gfx / "halves.tga", 4, 2, halves);
        VMFixture_LoadCaller(prog);
    }
    // Undoes SetUp backwards: the program goes while the base fixture is still up, and the files
    // go last.
    void TearDown() override
    {
        PRVM_Prog_Reset(prog);
        Draw2DTest::TearDown();
        std::filesystem::remove_all(root);
    }
    // Calls the builtin of the menu table's slot.
    float Call(int slot, const std::vector<vmarg_t> &args) const
    {
        // Counts arguments, not cells. A vector fills three cells of its parameter but still
        // advances n by one, so the argument after it lands in its own parameter.
        int n = 0;
        for (const vmarg_t &a : args) {
            prvm_cell_t *cell = VM_Parm(prog, n++);
            switch (a.kind) {
            case vmarg_t::FLOAT: cell->f = a.v[0]; break;
            // Script strings are numbers, so the text is registered as a temporary string and its
            // number goes into the cell.
            case vmarg_t::TEXT: cell->i = PRVM_SetTempString(prog, a.text); break;
            case vmarg_t::VECTOR: cell[0].f = a.v[0], cell[1].f = a.v[1], cell[2].f = a.v[2]; break;
            case vmarg_t::INT: cell->i = a.i; break;
            }
        }
        // Must be set before the call, since it tells the builtin how many parameters were given;
        // the tests rely on that by leaving out the flag of a draw string.
        prog->argc = n;
        mvm_builtins[std::size_t(slot)](prog);
        // Only the first return cell, read as a float. Tests of vector or string results read
        // VM_Return themselves after the call.
        return VM_Return(prog)->f;
    }
    // For builtins that answer with a string number: the float from Call is ignored and the same
    // cell is read as an integer. The text is copied, so it stays valid when a later call reuses
    // the cell.
    std::string CallForString(int slot, const std::vector<vmarg_t> &args) const
    {
        Call(slot, args);
        return PRVM_GetString(prog, VM_Return(prog)->i);
    }

    // The largest difference from the colour inside the box (one pixel in from
    // its edges, where filtering and rasterising rules may differ).
    int Difference(const std::vector<std::uint8_t> &frame, int x0, int y0, int x1,
                          int y1, const int bgr[3]) const
    {
        // Stays 0 when the box is two pixels or less in either direction, because then no pixel is
        // compared; boxes must be larger to prove anything.
        int worst = 0;
        // For the box 2 to 12 this visits 3 to 10: the far edge is exclusive and one more pixel is
        // dropped on each side.
        for (int y = y0 + 1; y < y1 - 1; y++)
            for (int x = x0 + 1; x < x1 - 1; x++) {
                const std::uint8_t *p = Pixel(frame, x, y);
                // Blue, green and red only; alpha is not compared.
                for (int c = 0; c < 3; c++)
                    worst = std::max(worst, std::abs(int(p[c]) - bgr[c]));
            }
        return worst;
    }
    const std::uint8_t *At(const std::vector<std::uint8_t> &frame, int x, int y) const { return Pixel(frame, x, y); }
};

// Menu table slots of the 2D builtins.
constexpr int M_DRAWSTRING = 455, M_DRAWPIC = 456, M_DRAWFILL = 457, M_SETCLIP = 458, M_RESETCLIP = 459,
              M_DRAWLINE = 466, M_COLORCODED = 467, M_SUBPIC = 469, M_ROTPIC = 470, M_PRECACHE = 452,
              M_LOADFONT = 357;

// All the shapes go into one frame at places that do not overlap, so a single read-back can check
// each against its own box. A shape added here needs a free area of the 64 x 64 window.
TEST_F(VMDrawBuiltins, EachBuiltinDrawsTheRegionItsArgumentsSay)
{
    // The regions expected to be black depend on this clear.
    ClearWindow();
    const vmarg_t white = vmarg_t::Vec(1, 1, 1), none = vmarg_t::Vec(0, 0, 0);
    // Position plus size gives the expected box: 2 + 10 = 12 on both axes.
    EXPECT_EQ(Call(M_DRAWFILL, {vmarg_t::Vec(2.0, 2.0, 0), vmarg_t::Vec(10.0, 10.0, 0), vmarg_t::Vec(1.0, 0.0, 0), 1.0, 0.0}), 1);
    EXPECT_EQ(Call(M_DRAWPIC, {vmarg_t::Vec(16.0, 2.0, 0), "gfx/green", vmarg_t::Vec(8.0, 8.0, 0), white, 1.0}), 1);
    // The source starts at 0.625 and is 0.25 wide. On four texels that is 2.5 to 3.5, from the
    // centre of one white column to the centre of the other, so filtering mixes in no blue.
    EXPECT_EQ(Call(M_SUBPIC, {vmarg_t::Vec(28.0, 2.0, 0), vmarg_t::Vec(8.0, 8.0, 0), "gfx/halves", vmarg_t::Vec(0.625f, 0.0, 0),
                              vmarg_t::Vec(0.25f, 1.0, 0), white, 1.0, 0.0}),
              1);
    // The pivot is the picture's own corner, which stays at (48, 20). Turned by 90 degrees, the
    // width of 8 runs up to y = 12 and the height of 4 runs right to x = 52.
    EXPECT_EQ(Call(M_ROTPIC, {vmarg_t::Vec(48.0, 20.0, 0), "gfx/green", vmarg_t::Vec(8.0, 4.0, 0), none, 90.0, white, 1.0, 0.0}), 1);
    // y = 30.5 is the centre of pixel row 30, so a line one pixel wide covers that row and does
    // not straddle two.
    Call(M_DRAWLINE, {1.0, vmarg_t::Vec(2.0, 30.5f, 0), vmarg_t::Vec(40.0, 30.5f, 0), vmarg_t::Vec(1.0, 1.0, 0), 1.0, 0.0});
    EXPECT_EQ(Call(M_DRAWSTRING, {vmarg_t::Vec(2.0, 36.0, 0), "HH", vmarg_t::Vec(8.0, 8.0, 0), white, 1.0, 0.0}), 1);
    EXPECT_EQ(Call(M_COLORCODED, {vmarg_t::Vec(24.0, 36.0, 0), "^1HH", vmarg_t::Vec(8.0, 8.0, 0), 1.0, 0.0}), 1);
    // (-10, 50, 30, 10) keeps (0, 50, 20, 10) of the screen.
    Call(M_SETCLIP, {-10.0, 50.0, 30.0, 10.0});
    // Asks for x 0 to 64 and y 46 to 64, more than the clip area on its right, top and bottom, so
    // each of those cuts shows in the frame.
    Call(M_DRAWFILL, {vmarg_t::Vec(0.0, 46.0, 0), vmarg_t::Vec(64.0, 18.0, 0), vmarg_t::Vec(0.0, 0.0, 1), 1.0, 0.0});
    Call(M_RESETCLIP, {});
    DrawQ_Finish();
    const std::vector<std::uint8_t> frame = ReadPixelsBGRA();

    // Boxes are given as left, top, right, bottom with the far edges exclusive, and colours as B,
    // G, R: {0, 0, 255} is red.
    const struct {
        const char *what;
        int x0, y0, x1, y1;
        int bgr[3];
    } regions[] = {
        {"fill", 2, 2, 12, 12, {0, 0, 255}},
        {"picture", 16, 2, 24, 10, {0, 255, 0}},
        {"sub-picture: the white half", 28, 2, 36, 10, {255, 255, 255}},
        {"turned picture", 48, 12, 52, 20, {0, 255, 0}},
        {"clipped fill", 0, 50, 20, 60, {255, 0, 0}},
        {"outside the clip", 20, 50, 64, 60, {0, 0, 0}},
        {"above the clip", 0, 46, 64, 50, {0, 0, 0}},
        {"left of the turned picture", 40, 12, 48, 20, {0, 0, 0}},
    };
    for (const auto &r : regions)
        EXPECT_LE(Difference(frame, r.x0, r.y0, r.x1, r.y1, r.bgr), TOLERANCE) << r.what;
    // The line crosses row 30 in yellow.
    for (int x = 4; x < 38; x += 6) {
        // Yellow in B, G, R order: green and red full, blue empty. The columns sampled, 4 to 34,
        // keep clear of the line's ends at 2 and 40.
        const std::uint8_t *p = At(frame, x, 30);
        EXPECT_GE(p[1], 255 - TOLERANCE) << x;
        EXPECT_GE(p[2], 255 - TOLERANCE) << x;
        EXPECT_LE(p[0], TOLERANCE) << x;
    }
    // Text: white glyph pixels in the plain text, red and nothing else in the coded one.
    int plain = 0, red = 0, otherhue = 0;
    // Glyphs are 8 x 8, so both texts cover rows 36 to 43. The plain one spans columns 2 to 17 and
    // the coded one 24 to 39, as its ^1 takes up no width.
    for (int y = 36; y < 44; y++)
        for (int x = 0; x < 48; x++) {
            const std::uint8_t *p = At(frame, x, y);
            if (x < 18 && p[0] > 64 && p[1] > 64 && p[2] > 64)
                plain++;
            if (x >= 24 && x < 40 && p[2] > 64)
                red++;
            if (x >= 24 && x < 40 && (p[0] > 64 || p[1] > 64))
                otherhue++;
        }
    // A low count is enough to show that glyphs were drawn without tying the test to the shape of
    // the letters.
    EXPECT_GT(plain, 4);
    EXPECT_GT(red, 4);
    EXPECT_EQ(otherhue, 0);
}

// Thousands of cached pictures and a hundred fonts fill the caches; text,
// the console's included, draws afterwards as it did before.
TEST_F(VMDrawBuiltins, FullCachesLeaveTextDrawing)
{
    // Draws the same two texts each time, one through the builtin and one straight through
    // DrawQ_String with the console font, so the frames before and after the filling can be
    // compared whole.
    const auto drawtext = [&] {
        ClearWindow();
        EXPECT_EQ(Call(M_DRAWSTRING, {vmarg_t::Vec(2.0, 2.0, 0), "HH", vmarg_t::Vec(8.0, 8.0, 0),
                                      vmarg_t::Vec(1.0, 1.0, 1.0), 1.0, 0.0}),
                  1);
        DrawQ_String(2, 20, "HH", 0, 8, 8, 1, 1, 1, 1, 0, nullptr, true, &fonts[FONT_CONSOLE]);
        DrawQ_Finish();
        return ReadPixelsBGRA();
    };
    const std::vector<std::uint8_t> before = drawtext();
    for (int i = 0; i < 2000; i++) {
        // A new name each round, so that no request can be answered from an earlier one.
        const std::string name = "gfx/missing" + std::to_string(i);
        Call(M_PRECACHE, {name.c_str(), 2.0});
    }
    for (int i = 0; i < 100; i++) {
        const std::string title = "font" + std::to_string(i);
        // A negative answer means failure, so each of the hundred loads must still get a font
        // number.
        EXPECT_GE(Call(M_LOADFONT, {title.c_str(), "", "8 12"}), 0) << i;
    }
    const std::vector<std::uint8_t> after = drawtext();
    // Two blank frames would also compare equal, so this first makes sure that the text showed up
    // at all. The area holds both strings, at rows 2 and 20.
    int lit = 0;
    for (int y = 0; y < 30; y++)
        for (int x = 0; x < 20; x++)
            lit += At(before, x, y)[1] > 64;
    EXPECT_GT(lit, 8);
    EXPECT_EQ(GLFrame_Compare(before, after, SCREEN, 1), "");
}

// The refusals answer their codes with their warnings and draw nothing; the
// rest of the family's results as the text service and key bindings give them.
TEST_F(VMDrawBuiltins, RefusalsWarningsAndResults)
{
    const vmarg_t pos = vmarg_t::Vec(2, 2, 0), scale = vmarg_t::Vec(8, 8, 0), rgb = vmarg_t::Vec(1, 1, 1);
    // Each row is one call: the slot, its arguments, the value expected in the return cell and a
    // part of the warning it must print.
    const struct {
        const char *what;
        int slot;
        std::vector<vmarg_t> args;
        float result;
        const char *warning;               // null: none
    } rows[] = {
        {"character 256 wraps to 0", 454, {pos, 256.0, scale, rgb, 1.0, 0.0}, -1, "passed null character !"},
        {"zero x scale", 454, {pos, 65.0, vmarg_t::Vec(0, 8, 0), rgb, 1.0, 0.0}, -3, "scale x is null !"},
        {"character flag 5", 454, {pos, 65.0, scale, rgb, 1.0, 5.0}, -2, "wrong DRAWFLAG 5 !"},
        {"string without a flag", 455, {pos, "a", scale, rgb, 1.0}, 1, nullptr},
        {"string flag -1", 455, {pos, "a", scale, rgb, 1.0, -1.0}, -2, "wrong DRAWFLAG -1 !"},
        {"string zero scale", 455, {pos, "a", vmarg_t::Vec(0, 0, 0), rgb, 1.0, 0.0}, -3, "scale x and y is null !"},
        {"string z", 455, {vmarg_t::Vec(2, 2, 1), "a", scale, rgb, 1.0, 0.0}, 1,
         "VM_drawstring: z value  from pos discarded"},
        {"string z on both", 455, {vmarg_t::Vec(2, 2, 1), "a", vmarg_t::Vec(8, 8, 1), rgb, 1.0, 0.0}, 1,
         "VM_drawstring: z values from pos and scale discarded"},
        {"picture flag 7", 456, {pos, "gfx/green", scale, rgb, 1.0, 7.0}, -2, "wrong DRAWFLAG 7 !"},
        {"fill in screen mode", 457, {pos, scale, rgb, 1.0, 4.0}, 1, nullptr},
        {"turned picture z", 470, {pos, "gfx/green", scale, vmarg_t::Vec(0, 0, 3), 0.0, rgb, 1.0, 0.0}, 1,
         "VM_drawrotpic: z value from pos/size/org discarded"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        // No row expects 99, so a builtin that leaves the return cell alone cannot pass on a value
        // left by the row before.
        VM_Return(prog)->f = 99;
        std::string printed;
        printed = Capture_Printed([&] { Call(row.slot, row.args); });
        EXPECT_EQ(VM_Return(prog)->f, row.result);
        // Rows without a warning only rule out messages that contain VM_draw; other output is
        // allowed.
        if (row.warning)
            EXPECT_NE(printed.find(row.warning), std::string::npos) << printed;
        else
            EXPECT_EQ(printed.find("VM_draw"), std::string::npos) << printed;
    }
    // Six arguments: the colour the coded text ends in.
    Capture_Printed([&] { Call(467, {pos, "x^2y", scale, rgb, 1.0, 0.0}); });
    // The colour is a vector result, so its parts lie in three return cells in a row. ^2 turned
    // the text green, hence 0, 1, 0.
    const float *c = &VM_Return(prog)->f;
    EXPECT_NEAR(c[0], 0, 1e-6f);
    EXPECT_NEAR(c[1], 1, 1e-6f);
    EXPECT_NEAR(c[2], 0, 1e-6f);
    // Without a size: 8 x 8 at half the glyph scale, a quarter of that width.
    std::size_t length = 0;
    const float quarter =
        DrawQ_MeasureTextScaled("abc", &length, nullptr, true, &fonts[0], 8, 8, 0.5f, 0.5f, 1e9f) * 0.25f;
    Capture_Printed([&] { Call(468, {"abc", 0.0}); });
    EXPECT_FLOAT_EQ(VM_Return(prog)->f, quarter);
    // Keeps the comparison above from passing as 0 against 0.
    EXPECT_GT(quarter, 0);
}

TEST_F(VMDrawBuiltins, FontsKeysCharactersVideosAndPlaceholders)
{
    // A comma separates the main file from its fallbacks and a colon gives a face: a has face 1,
    // then come b with 0, c with 2 and d with 0.
    const float slot = Call(357, {"five", "a:1,b,c:2,d,e", ""});
    // The answer is used as an index into fonts, so the test has to stop here if it is negative.
    ASSERT_GE(slot, 0);
    // A reference to the live slot, not a copy, so the checks after the second load see the new
    // sizes.
    const draw_font_t &font = fonts[int(slot)];
    EXPECT_STREQ(font.filename, "a");
    EXPECT_EQ(font.face, 1);
    const char *fallbacks[3] = {"b", "c", "d"};
    const int faces[3] = {0, 2, 0};
    for (int i = 0; i < 3; i++) {
        EXPECT_STREQ(font.fallbacks[i], fallbacks[i]);
        EXPECT_EQ(font.fallbackfaces[i], faces[i]);
    }
    EXPECT_EQ(font.sizes[0], 10);
    EXPECT_EQ(font.sizes[1], -1);
    EXPECT_EQ(Call(356, {"five"}), slot);
    // Font titles are matched with their case, and an unknown title answers -1.
    EXPECT_EQ(Call(356, {"FIVE"}), -1);
    const std::string printed = Capture_Printed([&] {
        // The last argument names the slot to load into, so the sizes of the same font are
        // replaced. Eighteen sizes are given: 1 to 16 fill the list, and 17 stops it before 0.0001
        // is looked at.
        Call(357, {"five", "gfx/conchars", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 0.0001", slot});
    });
    EXPECT_EQ(font.sizes[15], 16);
    EXPECT_NE(printed.find("VM_loadfont: MAX_FONT_SIZES = 16 exceeded"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("crap size"), std::string::npos) << printed;   // the list stopped before it

    // The key builtins below use the key tables; the Key_Shutdown at the end pairs with this.
    Key_Init();
    // Five entries come back even when no key is bound, with -1 standing for no key.
    EXPECT_EQ(CallForString(610, {"nothingbound"}), " '-1' '-1' '-1' '-1' '-1'");
    // A vector whose z is not 0 is refused with 0 and must leave the stored pair alone, which the
    // next read shows; with z at 0 the same pair is accepted.
    EXPECT_EQ(Call(632, {vmarg_t::Vec(1, 2, 1)}), 0);
    Call(631, {});
    EXPECT_EQ(VM_Return(prog)[0].f, 0);
    EXPECT_EQ(Call(632, {vmarg_t::Vec(1, 2, 0)}), 1);
    Call(631, {});
    EXPECT_EQ(VM_Return(prog)[1].f, 2);
    Call(632, {vmarg_t::Vec(0, 1, 0)});

    EXPECT_EQ(CallForString(78, {65.0}), "A");
    // Character 0 ends a string, so the result is empty.
    EXPECT_EQ(CallForString(78, {0.0}), "");

    // The video name lacks the _dynamic/ prefix, so it is refused whatever the file is.
    EXPECT_EQ(Call(461, {"video/intro.ogv", "notdynamic/intro"}), 0);
    EXPECT_EQ(Call(461, {"video/intro.ogv", "_dynamic/video/intro"}), 0);   // no stream opens
    EXPECT_EQ(Call(464, {"_dynamic/video/intro"}), 0);
    // These two calls have no result to compare: they only have to return when no such video is
    // open.
    Call(463, {"_dynamic/video/intro", 3.0});
    Call(462, {"_dynamic/video/intro"});

    // A marker in the third cell: 493 must set the first cell to 0 without writing over this one.
    VM_Return(prog)[2].f = 5;
    Call(493, {});
    EXPECT_EQ(VM_Return(prog)[0].f, 0);
    EXPECT_EQ(VM_Return(prog)[2].f, 5);
    Key_Shutdown();
}

// At namespace scope, so the quit command's lambda can count without capturing anything.
int vmdraw_quits = 0;

// A binding holding a line end still writes one bind line: reading the file
// back binds the whole text and runs none of it.
TEST_F(VMDrawBuiltins, ABindingWithALineEndWritesOneBindLine)
{
    Key_Init();
    vmdraw_quits = 0;
    // Stands in for quit. If the line end survived in the file, its second line would run this
    // command and the count would rise.
    Cmd_AddConsoleCommand("quit", [] { vmdraw_quits++; }, "counts the test's quits");
    const int key = Key_StringToKeynum("x");
    EXPECT_EQ(Call(630, {float(key), "x\nquit"}), 1);
    fsfile_t *file = FS_OpenRealFile("bindings.cfg", "wb", false);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(Key_WriteBindings(file));
    // Closed before it is read back, so that buffered text has reached the disk.
    FS_Close(file);
    std::ifstream in(root / "write" / "bindings.cfg");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // Fatal, because lines[0] is used below. Written as it stands, the binding would give two
    // lines.
    ASSERT_EQ(lines.size(), 1u);
    // Clears the key, so the text found at the end can only come from running the line that was
    // read.
    Key_SetBinding(key, 0, "");
    // getline removed the line end, and the command buffer gets it back to have a complete line.
    Cbuf_AddText((lines[0] + "\n").c_str());
    Cbuf_Execute();
    EXPECT_EQ(vmdraw_quits, 0);
    ASSERT_NE(Key_GetBinding(key, 0), nullptr);
    // The line end comes back as a space, which keeps both words in one binding.
    EXPECT_STREQ(Key_GetBinding(key, 0), "x quit");
    Key_Shutdown();
}

} // namespace
