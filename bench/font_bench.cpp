// font_bench.cpp - building a glyph map with outline and blur beside
// FreeType rendering the same glyphs alone, and the glyph outline beside a
// separable dilation of the same mask.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "core/console.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/zone.h"
#include "core/cmd.h"
#include "core/fs_path.h"
#include "draw_console_fixture.h"
#include "fixtures/console_capture.h"
#include "fixtures/font_fixture.h"
#include "fixtures/tempgame_fixture.h"
#include "fixtures/texture_module.h"
#include "gfx/draw.h"
#include "gfx/font_effects.h"
#include "gfx/font_engine.h"
#include "gfx/font_library.h"
#include "gfx/vid.h"
#include "screen/cl_screen.h"

namespace {

using clock_type = std::chrono::steady_clock;

// A game directory holding DejaVu Sans on the file system, which goes with
// the object; memory and commands must be up.
class benchfontgame_t {
public:
    benchfontgame_t() { FontFixture_WriteGameFile("fonts/dejavu.ttf", FontFixture_ReadFile(fontfixture_dejavu)); }
    ~benchfontgame_t() { FS_Shutdown(); }
    benchfontgame_t(const benchfontgame_t &) = delete;
    benchfontgame_t &operator=(const benchfontgame_t &) = delete;
private:
    tempgame_t game{"fontbench", false};
};

// Loads the slot from DejaVu Sans at one size; false when it has no FreeType font.
bool Bench_LoadDejaVu(draw_font_t *slot, float size)
{
    std::fill(std::begin(slot->sizes), std::end(slot->sizes), -1.0f);
    slot->sizes[0] = size;
    slot->face = 0;
    Capture_Printed([&] { Draw_LoadFont(1, "fonts/dejavu", slot, 1, 0); });
    return slot->ft2 != nullptr;
}

// A glyph cell as the map holds it: 4-byte texels, white, the coverage in
// alpha, padding room on every side.
struct benchcell_t {
    static constexpr int pad = 8;
    int w = 0, h = 0, side_w = 0, side_h = 0;
    std::vector<unsigned char> texels;
    unsigned char *Glyph() { return texels.data() + (std::size_t(pad) * side_w + pad) * 4; }
    int Pitch() const { return side_w * 4; }
};

benchcell_t Bench_GlyphCell(unsigned long ch)
{
    const fontfixture_face_t face(fontfixture_dejavu, 32);
    const fontfixture_glyph_t g = face.Render(ch);
    benchcell_t cell;
    cell.w = g.width;
    cell.h = g.rows;
    cell.side_w = g.width + 2 * benchcell_t::pad;
    cell.side_h = g.rows + 2 * benchcell_t::pad;
    cell.texels.assign(std::size_t(cell.side_w) * cell.side_h * 4, 255);
    for (int y = 0; y < cell.side_h; ++y)
        for (int x = 0; x < cell.side_w; ++x)
            cell.texels[(std::size_t(y) * cell.side_w + x) * 4 + 3] =
                static_cast<unsigned char>(g.At(x - benchcell_t::pad, y - benchcell_t::pad));
    return cell;
}

// The peer: a flat square dilation of radius r made of a horizontal and a
// vertical running maximum, then the same darkening composite.
void Bench_SeparableDilation(benchcell_t &cell, int r, std::vector<unsigned char> &plane,
                             std::vector<unsigned char> &row)
{
    const int W = cell.side_w, H = cell.side_h;
    plane.assign(std::size_t(W) * H, 0);
    row.assign(std::size_t(W) * H, 0);
    const unsigned char *alpha = cell.texels.data() + 3;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            int m = 0;
            for (int k = std::max(0, x - r); k <= std::min(W - 1, x + r); ++k)
                m = std::max<int>(m, alpha[(std::size_t(y) * W + k) * 4]);
            row[std::size_t(y) * W + x] = static_cast<unsigned char>(m);
        }
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            int m = 0;
            for (int k = std::max(0, y - r); k <= std::min(H - 1, y + r); ++k)
                m = std::max<int>(m, row[std::size_t(k) * W + x]);
            plane[std::size_t(y) * W + x] = static_cast<unsigned char>(m);
        }
    for (std::size_t i = 0; i < plane.size(); ++i) {
        unsigned char *t = cell.texels.data() + i * 4;
        const int s = plane[i], a = t[3];
        if (!s)
            continue;
        const int coverage = 255 - ((255 - a) * (255 - s)) / 255, f = (a * 255) / coverage;
        for (int c = 0; c < 3; ++c)
            t[c] = static_cast<unsigned char>(t[c] * f / 255);
        t[3] = static_cast<unsigned char>(coverage);
    }
}

// Outline 2 around a 32-pixel 'W'.
void BM_FontOutlinePass(benchmark::State &state)
{
    if (!zone_pool)
        Memory_Init();
    font_mempool = Mem_AllocPool("FONT", 0, nullptr);
    fontsettings_t settings = {};
    settings.outline = 2;
    ft2_font_t font;
    font.settings = &settings;
    const benchcell_t clean = Bench_GlyphCell('W');
    benchcell_t cell = clean;
    std::vector<unsigned char> plane, row;
    std::chrono::duration<double> ours{}, peer{};
    for (auto _ : state) {
        std::memcpy(cell.texels.data(), clean.texels.data(), clean.texels.size());
        const auto t0 = clock_type::now();
        int l = 0, r = 0, t = 0, b = 0;
        Font_ApplyEffects(&font, nullptr, 0, 4, 0, 0, &l, &r, &t, &b);
        Font_ApplyEffects(&font, cell.Glyph(), cell.Pitch(), 4, cell.w, cell.h, &l, &r, &t, &b);
        benchmark::DoNotOptimize(cell.texels.data());
        const auto t1 = clock_type::now();
        std::memcpy(cell.texels.data(), clean.texels.data(), clean.texels.size());
        const auto t2 = clock_type::now();
        Bench_SeparableDilation(cell, 2, plane, row);
        benchmark::DoNotOptimize(cell.texels.data());
        ours += t1 - t0;
        peer += clock_type::now() - t2;
    }
    const double runs = double(state.iterations());
    state.counters["outline_us"] = ours.count() * 1e6 / runs;
    state.counters["separable_dilation_us"] = peer.count() * 1e6 / runs;
    state.counters["outline_to_dilation"] = ours.count() / peer.count();
    Font_CloseLibrary();
}
BENCHMARK(BM_FontOutlinePass)->Unit(benchmark::kMicrosecond);

// Unlinks and frees the map and drops its picture's texture, so that the
// next build of its block renders again.
void Bench_DropMap(ft2_font_map_t *first, ft2_font_map_t *map)
{
    for (ft2_font_map_t *m = first; m; m = m->next)
        if (m->next == map) {
            m->next = map->next;
            break;
        }
    Draw_FreePic(map->pic->name);
    Mem_Free(map);
}

// Builds the first block again and again beside FreeType rendering it.
void Bench_TimeMaps(benchmark::State &state, draw_font_t *slot, ft2_font_map_t *first)
{
    const fontfixture_face_t face(fontfixture_dejavu, int(first->usedsize));
    std::chrono::duration<double> ours{}, peer{};
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        ft2_font_map_t *map = nullptr;
        Font_BuildMapForSizeIndex(slot->ft2, 0, 'A', &map);
        const auto t1 = clock_type::now();
        for (unsigned long ch = 0; ch < 256; ++ch)
            benchmark::DoNotOptimize(face.Render(ch).coverage.data());
        peer += clock_type::now() - t1;
        ours += t1 - t0;
        if (map)
            Bench_DropMap(first, map);
    }
    const double runs = double(state.iterations());
    state.counters["map_ms"] = ours.count() * 1e3 / runs;
    state.counters["freetype_alone_ms"] = peer.count() * 1e3 / runs;
    state.counters["map_to_freetype"] = ours.count() / peer.count();
}

// The 256 glyphs of the first block at size 32 with outline 2 and blur 2,
// on the texture module's records (path 3: no device upload).
void Bench_BuildMaps(benchmark::State &state)
{
    benchfontgame_t game;
    for (cvar_t *var : {&vid_width, &vid_height, &vid_conwidth, &vid_conheight})
        Cvar_RegisterVariable(var);
    TextureModule_Start(3);
    vid.support.arb_texture_non_power_of_two = 1;   // as every current driver
    vid.width = 640;
    vid.height = 480;
    Font_Init();
    GL_Draw_Init();
    Cvar_SetQuick(&r_font_disable_freetype, "0");
    Cvar_SetQuick(&r_font_postprocess_outline, "2");
    Cvar_SetQuick(&r_font_postprocess_blur, "2");
    Capture_Printed([] { gl_draw_start(); });
    draw_font_t *slot = FindFont("user0", false);
    ft2_font_map_t *first = Bench_LoadDejaVu(slot, 32) ? Font_SizeMap(slot->ft2, 0) : nullptr;
    if (first)
        Bench_TimeMaps(state, slot, first);
    else
        state.SkipWithError("the font did not load");
    Capture_Printed([] { gl_draw_shutdown(); });
    TextureModule_Stop();
}

void BM_FontBuildMap(benchmark::State &state)
{
    if (!zone_pool)
        Memory_Init();
    Cmd_Init();
    Cvar_SaveInitState();
    Bench_BuildMaps(state);
    Cvar_RestoreInitState();
}
BENCHMARK(BM_FontBuildMap)->Unit(benchmark::kMillisecond);

// The benchmarks' coloured console on DejaVu Sans at 8 units, through the
// FreeType path, beside the same prebuilt quads.
void BM_DrawConsoleFreeTypeBesidePrebuiltQuads(benchmark::State &state)
{
    benchdraw_t draw;
    if (!draw.ok) {
        state.SkipWithError("no headless GL context");
        return;
    }
    benchfontgame_t game;
    // The library starts with the 2D module.
    Cvar_SetQuick(&r_font_disable_freetype, "0");
    Capture_Printed([] {
        gl_draw_shutdown();
        gl_draw_start();
    });
    if (!Bench_LoadDejaVu(&fonts[FONT_CONSOLE], BENCH_CHAR)) {
        state.SkipWithError("the font did not load");
        return;
    }
    Bench_MeasureConsole(state, "freetype");
}
BENCHMARK(BM_DrawConsoleFreeTypeBesidePrebuiltQuads)->Iterations(40)->Unit(benchmark::kMillisecond);

} // namespace
