// gl_backend_bench.cpp - the backend on Mesa's llvmpipe (headless): small
// draws with realistic state churn through the backend beside the same draws
// as bare GL calls without a cache; and a setter that changes nothing beside
// one call through the entry table.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "core/cmd.h"
#include "core/cvar.h"
#include "core/zone.h"
#include "fixtures/gl_context.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_texunits.h"
#include "gfx/gl_textures.h"
#include "render/gl_rmain.h"

namespace {

// Draws the same scripted sequence of tiny triangles twice, through the backend's setters and
// through direct GL calls, and compares time and number of device calls. A fixture object opens
// the context, fills in the global video state and starts the backend, then undoes this when it
// goes out of scope, so each benchmark function begins afresh. Bench_Draw turns a draw number into
// its state, which both passes ask for, so they differ only in how that state reaches GL. The
// second benchmark narrows this to one setter called repeatedly with the same value.
constexpr int BENCH_DRAWS_PER_PASS = 1000;

// The backend started on path 2 over a 64 x 64 headless context; everything
// it made goes again when the object does.
class benchbackend_t {
public:
    benchbackend_t()
    {
        if (!zone_pool)
            Memory_Init();
        // Paired with Cvar_RestoreInitState in the destructor, which runs even when no context
        // could be opened.
        Cvar_SaveInitState();
        for (cvar_t *var : gl_backend_variables)
            Cvar_RegisterVariable(var);
        std::string error;
        ok = GLContext_Open(64, 64, &window, &context, &error);
        // Returning here leaves vid, the pool and the textures untouched; the destructor reads ok
        // and skips them.
        if (!ok)
            return;
        savedvid = vid;
        vid.width = vid.height = 64;
        vid.bitsperpixel = 32;
        // The path, limits and support flags are filled in before gl_backend_start runs at the
        // end.
        vid.renderpath = RP_GL20;
        vid.texunits = 8;
        vid.teximageunits = 16;
        vid.texarrayunits = 8;
        vid.support = {.arb_texture_cube_map = 1, .arb_vertex_buffer_object = 1, .ext_blend_subtract = 1,
                       .arb_framebuffer_object = 1, .ext_framebuffer_object = 1, .ext_texture_3d = 1};
        r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);
        for (rtexture_t &t : textures) {
            GLuint name = 0;
            // All four bytes are 255, so the texel is opaque white whatever the channel order.
            const unsigned char texel[4] = {255, 255, 255, 255};
            // These calls go straight to the entry table because the backend hasn't been started
            // yet.
            gl_entry.glGenTextures(1, &name);
            gl_entry.glBindTexture(GL_TEXTURE_2D, name);
            gl_entry.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_BGRA, GL_UNSIGNED_BYTE, texel);
            t = {.texnum = name, .target = GL_TEXTURE_2D};
        }
        gl_backend_start();
    }
    ~benchbackend_t()
    {
        if (ok) {
            // The backend stops first, while the context is still open, and the textures are
            // deleted before the context closes. The entry table is emptied last, as the calls
            // above need it.
            gl_backend_shutdown();
            for (rtexture_t &t : textures) {
                const GLuint name = t.texnum;
                gl_entry.glDeleteTextures(1, &name);
            }
            Mem_FreePool(&r_main_mempool);
            GLContext_Close(window, context);
            vid = savedvid;
            gl_entry = {};
        }
        Cvar_RestoreInitState();
    }
    bool ok = false;
    // Two textures are enough to make a bind differ from the one before it.
    rtexture_t textures[2] = {};
private:
    SDL_Window *window = nullptr;
    SDL_GLContext context = nullptr;
    viddef_t savedvid = {};
};

// Two arrays, so that the vertex pointer can change between draws. Both triangles have legs of
// only 0.1, which keeps pixel work small beside the state changes.
r_vertexgeneric_t bench_vertices[2][3] = {
    {{{-1, -1, 0}, {1, 1, 1, 1}, {0, 0}},
     {{-0.9f, -1, 0}, {1, 1, 1, 1}, {1, 0}},
     {{-1, -0.9f, 0}, {1, 1, 1, 1}, {0, 1}}},
    {{{0, 0, 0}, {1, 0, 0, 1}, {0, 0}}, {{0.1f, 0, 0}, {0, 1, 0, 1}, {1, 0}}, {{0, 0.1f, 0}, {0, 0, 1, 1}, {0, 1}}},
};
const std::uint16_t bench_elements[3] = {0, 1, 2};
// The first pair writes the source unchanged, which is the same as no blending; Bench_BarePass
// disables GL_BLEND for it.
const int bench_blends[3][2] = {{GL_ONE, GL_ZERO}, {GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA}, {GL_ONE, GL_ONE}};

// The state a draw of the churn script wants: blending changes every draw,
// depth every 4th, culling every 3rd, unit 1 every 3rd, the vertex array every 8th.
struct benchdraw_t {
    const int *blend;
    int depthtest;
    // Zero means no culling, otherwise the face to cull.
    int cullface;
    // Indexes into benchbackend_t::textures, not GL names.
    int unit0, unit1;
    const r_vertexgeneric_t *vertices;
};

benchdraw_t Bench_Draw(int i)
{
    static const int faces[3] = {0, GL_FRONT, GL_BACK};
    // Draw 13 gets blend pair 1, depth testing on (13 / 4 = 3, odd), GL_FRONT (13 / 3 = 4,
    // remainder 1), texture 1 on unit 0, texture 0 on unit 1 and the second triangle. Unit 0
    // changes with every draw.
    return {bench_blends[i % 3], (i / 4) % 2, faces[(i / 3) % 3], i % 2, (i / 3) % 2, bench_vertices[(i / 8) % 2]};
}

// Backend calls requested per draw: blend, depth, cull, two binds, the
// preparation and the draw.
constexpr int BENCH_CALLS_PER_DRAW = 7;

void Bench_BackendPass(benchbackend_t &b)
{
    // Every setter is called for every draw, whether or not its value changed since the last one.
    for (int i = 0; i < BENCH_DRAWS_PER_PASS; ++i) {
        const benchdraw_t d = Bench_Draw(i);
        GL_BlendFunc(d.blend[0], d.blend[1]);
        GL_DepthTest(d.depthtest);
        GL_CullFace(d.cullface);
        R_Mesh_TexBind(0, &b.textures[d.unit0]);
        R_Mesh_TexBind(1, &b.textures[d.unit1]);
        R_Mesh_PrepareVertices_Generic(3, d.vertices, nullptr, 0);
        R_Mesh_Draw(0, 3, 0, 1, nullptr, nullptr, 0, bench_elements, nullptr, 0);
    }
}

// The same draws sending every state they need, as code without a cache does.
void Bench_BarePass(benchbackend_t &b)
{
    const gl_entry_t &gl = gl_entry;
    // Both passes end on draw 999, so this one leaves the blend, depth, culling and texture
    // choices that the backend was last asked for.
    for (int i = 0; i < BENCH_DRAWS_PER_PASS; ++i) {
        const benchdraw_t d = Bench_Draw(i);
        // The alpha factors GL_ZERO and GL_ONE leave the destination's alpha as it was.
        gl.glBlendFuncSeparate(GLenum(d.blend[0]), GLenum(d.blend[1]), GL_ZERO, GL_ONE);
        if (d.blend[0] == GL_ONE && d.blend[1] == GL_ZERO)
            gl.glDisable(GL_BLEND);
        else
            gl.glEnable(GL_BLEND);
        if (d.depthtest)
            gl.glEnable(GL_DEPTH_TEST);
        else
            gl.glDisable(GL_DEPTH_TEST);
        if (d.cullface) {
            gl.glEnable(GL_CULL_FACE);
            gl.glCullFace(GLenum(d.cullface));
        } else {
            gl.glDisable(GL_CULL_FACE);
        }
        // glBindTexture acts on the active unit, so the unit must be chosen before each bind.
        gl.glActiveTexture(GL_TEXTURE0);
        gl.glBindTexture(GL_TEXTURE_2D, b.textures[d.unit0].texnum);
        gl.glActiveTexture(GL_TEXTURE1);
        gl.glBindTexture(GL_TEXTURE_2D, b.textures[d.unit1].texnum);
        // With no buffer bound, the pointers below are read as addresses in client memory.
        gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
        // The stride is one whole vertex: 3 position, 4 colour and 2 texture floats, 9 x 4 = 36
        // bytes.
        gl.glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 36, d.vertices->vertex3f);
        gl.glEnableVertexAttribArray(1);
        gl.glVertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, 36, d.vertices->color4f);
        gl.glEnableVertexAttribArray(2);
        gl.glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, 36, d.vertices->texcoord2f);
        gl.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
        gl.glDrawRangeElements(GL_TRIANGLES, 0, 2, 3, GL_UNSIGNED_SHORT, bench_elements);
    }
}

// Device calls one pass sends, counted by the recording layer.
int Bench_CountCalls(void (*pass)(benchbackend_t &), benchbackend_t &b)
{
    GLRecord_Start();
    pass(b);
    GLRecord_Stop();
    // The size must be read before the clear empties the record.
    const int calls = int(GLRecord_Calls().size());
    GLRecord_Clear();
    return calls;
}

void BM_GLBackendChurnedDraws(benchmark::State &state)
{
    benchbackend_t b;
    if (!b.ok) {
        state.SkipWithError("no headless GL context");
        return;
    }
    // Counted ahead of the timed loop, so that recording doesn't slow the passes being measured.
    const int backendcalls = Bench_CountCalls(Bench_BackendPass, b);
    const int barecalls = Bench_CountCalls(Bench_BarePass, b);
    using clock = std::chrono::steady_clock;
    std::chrono::duration<double> backend{}, bare{};
    for (auto _ : state) {
        const auto t0 = clock::now();
        Bench_BackendPass(b);
        // Waits until the pass has been fully rendered. Without it, work still queued from the
        // backend pass would be charged to the bare one.
        gl_entry.glFinish();
        const auto t1 = clock::now();
        Bench_BarePass(b);
        gl_entry.glFinish();
        const auto t2 = clock::now();
        backend += t1 - t0;
        bare += t2 - t1;
    }
    const double draws = double(state.iterations()) * BENCH_DRAWS_PER_PASS;
    state.counters["backend_draws_per_s"] = draws / backend.count();
    state.counters["bare_draws_per_s"] = draws / bare.count();
    state.counters["backend_to_bare_time"] = backend.count() / bare.count();
    state.counters["backend_device_calls_per_call"] =
        double(backendcalls) / double(BENCH_DRAWS_PER_PASS * BENCH_CALLS_PER_DRAW);
    // The bare pass makes 16 calls in a draw without culling and 17 with it. Of its 1,000 draws
    // 666 cull, so that is 16,666 calls over 7,000 requests, about 2.38.
    state.counters["bare_device_calls_per_call"] =
        double(barecalls) / double(BENCH_DRAWS_PER_PASS * BENCH_CALLS_PER_DRAW);
}
BENCHMARK(BM_GLBackendChurnedDraws)->Iterations(100)->Unit(benchmark::kMillisecond);   // 100,000 draws

void BM_GLBackendUnchangedSetter(benchmark::State &state)
{
    benchbackend_t b;
    if (!b.ok) {
        state.SkipWithError("no headless GL context");
        return;
    }
    constexpr int calls = 1000;
    using clock = std::chrono::steady_clock;
    // Durations in nanoseconds, so dividing count() by the number of calls gives nanoseconds per
    // call directly.
    std::chrono::duration<double, std::nano> setter{}, entry{};
    for (auto _ : state) {
        const auto t0 = clock::now();
        for (int i = 0; i < calls; ++i) {
            GL_DepthFunc(GL_LEQUAL);
            // Makes the compiler assume memory has changed, so state kept there must be read again
            // in each round and the repeated call can't be folded away.
            benchmark::ClobberMemory();
        }
        const auto t1 = clock::now();
        for (int i = 0; i < calls; ++i)
            gl_entry.glDepthFunc(GL_LEQUAL);
        const auto t2 = clock::now();
        setter += t1 - t0;
        entry += t2 - t1;
    }
    const double n = double(state.iterations()) * calls;
    state.counters["unchanged_setter_ns"] = setter.count() / n;
    state.counters["entry_call_ns"] = entry.count() / n;
    state.counters["setter_to_entry"] = setter.count() / entry.count();
}
BENCHMARK(BM_GLBackendUnchangedSetter);

}  // namespace
