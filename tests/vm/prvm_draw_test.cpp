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

#include "fixtures/draw2d_fixture.h"
#include "fixtures/vm_fixture.h"
#include "gfx/draw.h"
#include "vm/prvm_builtins.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_draw.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_exec.h"

namespace {

constexpr int SCREEN = 64;
constexpr int TOLERANCE = 2;

// An uncompressed 32-bit TGA, rows top to bottom, of B, G, R, A pixels.
void WriteTGA(const std::filesystem::path &path, int width, int height, const std::vector<std::uint8_t> &bgra)
{
    std::filesystem::create_directories(path.parent_path());
    const std::uint8_t header[18] = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, std::uint8_t(width), 0,
                                     std::uint8_t(height), 0, 32, 0x28};
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(header), sizeof(header));
    out.write(reinterpret_cast<const char *>(bgra.data()), std::streamsize(bgra.size()));
}

std::vector<std::uint8_t> Solid(int count, std::uint8_t b, std::uint8_t g, std::uint8_t r)
{
    std::vector<std::uint8_t> pixels;
    for (int i = 0; i < count; i++)
        pixels.insert(pixels.end(), {b, g, r, 255});
    return pixels;
}

class VMDrawBuiltins : public Draw2DTest {
protected:
    VMDrawBuiltins() : Draw2DTest(SCREEN, SCREEN) {}
    prvm_prog_t *prog = &prvm_prog_list[PRVM_MENUPROG];
    std::filesystem::path root;

    void SetUp() override
    {
        Draw2DTest::SetUp();
        if (HasFatalFailure())
            return;
        PRVM_Init();
        root = VMFixture_MakeGameTree("vmdraw");
        const std::filesystem::path gfx = root / "game" / "gfx";
        WriteTGA(gfx / "green.tga", 4, 4, Solid(16, 0, 255, 0));
        std::vector<std::uint8_t> halves;      // 4 x 2: blue on the left, white on the right
        for (int i = 0; i < 8; i++) {
            const bool right = (i % 4) >= 2;
            halves.insert(halves.end(), {255, std::uint8_t(right ? 255 : 0), std::uint8_t(right ? 255 : 0), 255});
        }
        WriteTGA(gfx / "halves.tga", 4, 2, halves);
        VMFixture_LoadCaller(prog);
    }
    void TearDown() override
    {
        PRVM_Prog_Reset(prog);
        Draw2DTest::TearDown();
        std::filesystem::remove_all(root);
    }
    // Calls the builtin of the menu table's slot.
    float Call(int slot, std::initializer_list<vmarg_t> args) const
    {
        VMFixture_Call(prog, mvm_builtins[std::size_t(slot)], args);
        return VM_Return(prog)->f;
    }

    // The largest difference from the colour inside the box (one pixel in from
    // its edges, where filtering and rasterising rules may differ).
    int Difference(const std::vector<std::uint8_t> &frame, int x0, int y0, int x1,
                          int y1, const int bgr[3]) const
    {
        int worst = 0;
        for (int y = y0 + 1; y < y1 - 1; y++)
            for (int x = x0 + 1; x < x1 - 1; x++) {
                const std::uint8_t *p = Pixel(frame, x, y);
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

TEST_F(VMDrawBuiltins, EachBuiltinDrawsTheRegionItsArgumentsSay)
{
    ClearWindow();
    const vmarg_t white = vmarg_t::Vec(1, 1, 1), none = vmarg_t::Vec(0, 0, 0);
    EXPECT_EQ(Call(M_DRAWFILL, {vmarg_t::Vec(2.0, 2.0, 0), vmarg_t::Vec(10.0, 10.0, 0), vmarg_t::Vec(1.0, 0.0, 0), 1.0, 0.0}), 1);
    EXPECT_EQ(Call(M_DRAWPIC, {vmarg_t::Vec(16.0, 2.0, 0), "gfx/green", vmarg_t::Vec(8.0, 8.0, 0), white, 1.0}), 1);
    EXPECT_EQ(Call(M_SUBPIC, {vmarg_t::Vec(28.0, 2.0, 0), vmarg_t::Vec(8.0, 8.0, 0), "gfx/halves", vmarg_t::Vec(0.625f, 0.0, 0),
                              vmarg_t::Vec(0.25f, 1.0, 0), white, 1.0, 0.0}),
              1);
    EXPECT_EQ(Call(M_ROTPIC, {vmarg_t::Vec(48.0, 20.0, 0), "gfx/green", vmarg_t::Vec(8.0, 4.0, 0), none, 90.0, white, 1.0, 0.0}), 1);
    Call(M_DRAWLINE, {1.0, vmarg_t::Vec(2.0, 30.5f, 0), vmarg_t::Vec(40.0, 30.5f, 0), vmarg_t::Vec(1.0, 1.0, 0), 1.0, 0.0});
    EXPECT_EQ(Call(M_DRAWSTRING, {vmarg_t::Vec(2.0, 36.0, 0), "HH", vmarg_t::Vec(8.0, 8.0, 0), white, 1.0, 0.0}), 1);
    EXPECT_EQ(Call(M_COLORCODED, {vmarg_t::Vec(24.0, 36.0, 0), "^1HH", vmarg_t::Vec(8.0, 8.0, 0), 1.0, 0.0}), 1);
    // (-10, 50, 30, 10) keeps (0, 50, 20, 10) of the screen.
    Call(M_SETCLIP, {-10.0, 50.0, 30.0, 10.0});
    Call(M_DRAWFILL, {vmarg_t::Vec(0.0, 46.0, 0), vmarg_t::Vec(64.0, 18.0, 0), vmarg_t::Vec(0.0, 0.0, 1), 1.0, 0.0});
    Call(M_RESETCLIP, {});
    DrawQ_Finish();
    const std::vector<std::uint8_t> frame = ReadPixelsBGRA();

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
        const std::uint8_t *p = At(frame, x, 30);
        EXPECT_GE(p[1], 255 - TOLERANCE) << x;
        EXPECT_GE(p[2], 255 - TOLERANCE) << x;
        EXPECT_LE(p[0], TOLERANCE) << x;
    }
    // Text: white glyph pixels in the plain text, red and nothing else in the coded one.
    int plain = 0, red = 0, otherhue = 0;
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
    EXPECT_GT(plain, 4);
    EXPECT_GT(red, 4);
    EXPECT_EQ(otherhue, 0);
}

// Thousands of cached pictures and a hundred fonts fill the caches; text,
// the console's included, draws afterwards as it did before.
TEST_F(VMDrawBuiltins, FullCachesLeaveTextDrawing)
{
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
        const std::string name = "gfx/missing" + std::to_string(i);
        Call(M_PRECACHE, {name.c_str(), 2.0});
    }
    for (int i = 0; i < 100; i++) {
        const std::string title = "font" + std::to_string(i);
        EXPECT_GE(Call(M_LOADFONT, {title.c_str(), "", "8 12"}), 0) << i;
    }
    const std::vector<std::uint8_t> after = drawtext();
    int lit = 0;
    for (int y = 0; y < 30; y++)
        for (int x = 0; x < 20; x++)
            lit += At(before, x, y)[1] > 64;
    EXPECT_GT(lit, 8);
    EXPECT_EQ(GLFrame_Compare(before, after, SCREEN, 1), "");
}

} // namespace
