// draw_console_fixture.cpp - see draw_console_fixture.h.
#include "draw_console_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/cmd.h"
#include "core/cvar.h"
#include "core/utf8lib.h"
#include "core/zone.h"
#include "fixtures/gl_context.h"
#include "fixtures/texture_module.h"
#include "gfx/draw.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_entry.h"
#include "gfx/gl_textures.h"
#include "render/gl_rmain.h"
#include "render/r_glsl.h"
#include "screen/cl_screen.h"

// Brings up memory, commands and variables first, then the GL context, then the modules that need
// a current context. When the context fails to open, ok stays false and the GL part is skipped.
benchdraw_t::benchdraw_t()
{
    // Benchmarks share a process, so the memory pools may already exist.
    if (!zone_pool)
        Memory_Init();
    Cmd_Init();
    // Saved before the registrations below, so the destructor's restore takes them back out.
    Cvar_SaveInitState();
    for (cvar_t *var : gl_backend_variables)
        Cvar_RegisterVariable(var);
    Cvar_RegisterVariable(&utf8_enable);
    SCR_Init();
    // The console's virtual size equals the window's, so one drawing unit is one pixel.
    Cvar_SetValueQuick(&vid_conwidth, BENCH_WIDTH);
    Cvar_SetValueQuick(&vid_conheight, BENCH_HEIGHT);
    std::string error;
    ok = GLContext_Open(BENCH_WIDTH, BENCH_HEIGHT, &window, &context, &error);
    if (!ok)
        return;
    // Saved only after the context opened, which is why the destructor restores it only when ok is
    // set.
    savedvid = vid;
    vid.width = BENCH_WIDTH;
    vid.height = BENCH_HEIGHT;
    vid.bitsperpixel = 32;
    vid.renderpath = RP_GL20;
    vid.texunits = 8;
    vid.teximageunits = 16;
    vid.texarrayunits = 8;
    // Support flags not named here are zero, so those features count as absent.
    vid.support = {.arb_texture_cube_map = 1, .arb_vertex_buffer_object = 1, .ext_blend_subtract = 1,
                   .arb_framebuffer_object = 1, .ext_framebuffer_object = 1, .ext_texture_3d = 1};
    r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);
    R_Shader_InitBuiltinTexts();           // text draws through the generic shader's permutations
    R_GLSL_ResetPermutations();
    gl_backend_start();
    TextureModule_Start(RP_GL20);
    Font_Init();
    GL_Draw_Init();
    gl_draw_start();
}

benchdraw_t::~benchdraw_t()
{
    // Undoes the GL part roughly backwards. The context closes after the modules have let go of
    // their GL objects, and the entry points are cleared last.
    if (ok) {
        gl_draw_shutdown();
        TextureModule_Stop();
        R_GLSL_Restart_f();
        R_GLSL_FreePermutations();
        gl_backend_shutdown();
        Mem_FreePool(&r_main_mempool);
        GLContext_Close(window, context);
        vid = savedvid;
        gl_entry = {};
    }
    // Runs even without a context, because the constructor saves the state before it can fail.
    Cvar_RestoreInitState();
}

namespace {

// Each row: a colour code every ten characters and the printable bytes.
std::vector<std::string> Bench_ConsoleRows()
{
    std::vector<std::string> rows;
    for (int r = 0; r < BENCH_ROWS; ++r) {
        std::string row;
        for (int c = 0; c < BENCH_COLUMNS; ++c) {
            // A code adds two bytes but no column. Row 3 at column 20 gets ^5.
            if (c % 10 == 0)
                row += "^" + std::to_string((r + c / 10) % 10);
            // Bytes run from 33 to 125. At row 0, column 61 the sum is 94, the caret, which would
            // start a colour code, so a plus replaces it.
            row += char(33 + (r * 7 + c) % 93 == '^' ? '+' : 33 + (r * 7 + c) % 93);
        }
        rows.push_back(row);
    }
    return rows;
}

void Bench_DrawConsole(const std::vector<std::string> &rows)
{
    for (int r = 0; r < BENCH_ROWS; ++r)
        DrawQ_String(0, float(r * BENCH_CHAR), rows[std::size_t(r)].c_str(), 0, BENCH_CHAR, BENCH_CHAR, 1, 1, 1, 1,
                     0, nullptr, false, &fonts[FONT_CONSOLE]);
}


// The same glyphs as quads: positions, sheet texture coordinates, colours.
struct benchquads_t {
    // Per quad: 12 position floats, 8 texture floats and 16 colour floats.
    std::vector<float> vertex3f, texcoord2f, color4f;
    std::vector<std::uint16_t> elements;   // 128 quads
};

benchquads_t Bench_PrebuiltQuads(const std::vector<std::string> &rows)
{
    benchquads_t q;
    for (int r = 0; r < BENCH_ROWS; ++r) {
        int column = 0;
        float color = 1;
        for (std::size_t i = 0; i < rows[std::size_t(r)].size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(rows[std::size_t(r)][i]);
            if (c == '^') {
                // Steps past the digit as well, so neither byte takes a column. Digit 3 gives 0.33
                // and 9 gives 1.
                color = float(rows[std::size_t(r)][++i] - '0') / 9;
                continue;
            }
            const float x0 = float(column++ * BENCH_CHAR), y0 = float(r * BENCH_CHAR);
            // The sheet is 16 by 16 cells: A, byte 65, lies at column 1, row 4, so s0 = 1/16 and
            // t0 = 4/16.
            const float s0 = float(c % 16) / 16, t0 = float(c / 16) / 16;
            // Offsets x, y, s, t around the quad, in the order the two triangles 0 1 2 and 0 2 3
            // expect.
            const float corners[4][4] = {{0, 0, 0, 0}, {1, 0, 1, 0}, {1, 1, 1, 1}, {0, 1, 0, 1}};
            for (const auto &k : corners) {
                q.vertex3f.insert(q.vertex3f.end(), {x0 + k[0] * BENCH_CHAR, y0 + k[1] * BENCH_CHAR, 10});
                q.texcoord2f.insert(q.texcoord2f.end(), {s0 + k[2] / 16, t0 + k[3] / 16});
                q.color4f.insert(q.color4f.end(), {color, 1 - color, 1, 1});
            }
        }
    }
    // Quad 1 gets 4 5 6 4 6 7. One index list serves every batch, because the array pointers move
    // instead.
    for (int i = 0; i < BENCH_BATCH; ++i)
        for (int e : {0, 1, 2, 0, 2, 3})
            q.elements.push_back(std::uint16_t(i * 4 + e));
    return q;
}

// Binds the arrays of quads [first, first + 128) and draws them in one call.
void Bench_DrawPrebuilt(const benchquads_t &q)
{
    const int quads = int(q.vertex3f.size() / 12);
    for (int first = 0; first < quads; first += BENCH_BATCH) {
        // The last batch may be short and then uses only the front of the index list.
        const int n = std::min(BENCH_BATCH, quads - first);
        gl_entry.glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, q.vertex3f.data() + first * 12);
        gl_entry.glVertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, 0, q.color4f.data() + first * 16);
        gl_entry.glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, 0, q.texcoord2f.data() + first * 8);
        gl_entry.glDrawElements(GL_TRIANGLES, n * 6, GL_UNSIGNED_SHORT, q.elements.data());
    }
}

// The bare pass bound arrays behind the backend's back: its cache forgets them.
void Bench_ResetArrays()
{
    // No real buffer is named -1, so the cached binding cannot match by accident.
    gl_state.arraybuffer = -1;
    gl_state.vertexarray = gl_state.colorarray = {};
    gl_state.units[0].texcoordarray = {};
}

} // namespace

void Bench_MeasureConsole(benchmark::State &state, const char *path)
{
    // Rows and quads are built before the loop, so neither side's time includes building them.
    const std::vector<std::string> rows = Bench_ConsoleRows();
    const benchquads_t quads = Bench_PrebuiltQuads(rows);
    using clock = std::chrono::steady_clock;
    std::chrono::duration<double> text{}, bare{};
    for (auto _ : state) {
        const auto t0 = clock::now();
        Bench_DrawConsole(rows);           // leaves its texture, the program and the arrays bound
        // Waits until the drawing is done, so the interval covers the GL work and not just its
        // submission.
        gl_entry.glFinish();
        const auto t1 = clock::now();
        // With a buffer bound, the pointers to client memory would be read as offsets into it.
        gl_entry.glBindBuffer(GL_ARRAY_BUFFER, 0);
        Bench_DrawPrebuilt(quads);
        gl_entry.glFinish();
        const auto t2 = clock::now();
        // Sits after the last clock reading, so it is not timed, yet before the next text pass
        // consults the cache.
        Bench_ResetArrays();
        text += t1 - t0;
        bare += t2 - t1;
    }
    // Counts glyphs only; colour codes are left out for both passes.
    const double chars = double(state.iterations()) * BENCH_COLUMNS * BENCH_ROWS;
    state.counters[std::string(path) + "_chars_per_s"] = chars / text.count();
    state.counters["prebuilt_chars_per_s"] = chars / bare.count();
    // Above 1 means the text path took longer than the bare quads.
    state.counters[std::string(path) + "_to_prebuilt_time"] = text.count() / bare.count();
}
