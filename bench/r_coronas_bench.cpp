// r_coronas_bench.cpp - the coronas of 1,000 lights with occlusion queries
// and the query buffer on Mesa's path 2, in milliseconds per view, beside a
// bare loop of the same query, result and draw calls.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "client/client.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "fixtures/gl_context.h"
#include "fixtures/texture_module.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_viewport.h"
#include "gfx/gl_textures.h"
#include "gfx/vid.h"
#include "render/gl_rmain.h"
#include "render/r_coronas.h"
#include "render/r_glsl.h"
#include "render/r_main_cvars.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_skinframe.h"
#include "render/r_surfstate.h"
#include "render/r_worldlights.h"

namespace {

using bench_clock = std::chrono::steady_clock;
// Each light takes two occlusion queries, so a full view uses 2,000 query names; both the check
// before the loop and the bare loop rely on that factor of two.
constexpr int BENCH_CORONA_LIGHTS = 1000;

// The renderer's variables, the texture module with its own Mesa context on
// path 2, the corona frame and 1,000 world lights spread across the view;
// everything goes with the object.
class benchcoronas_t {
public:
    // Builds the least engine state the corona pass needs, in dependency order: memory and
    // commands before variables, variables before the texture module, and the module before
    // shaders and skins. If the module comes up on another render path, ok stays false and nothing
    // past that point is made.
    benchcoronas_t()
    {
        Memory_Init();
        Cmd_Init();
        R_Main_RegisterVariables();
        for (cvar_t *var : r_shadow_cvars)
            Cvar_RegisterVariable(var);
        for (cvar_t *var : {&r_trippy, &r_novis})
            Cvar_RegisterVariable(var);
        for (cvar_t *var : gl_backend_variables)
            Cvar_RegisterVariable(var);
        r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);
        cls.state = CA_DISCONNECTED;
        // A copy taken before anything here changes r_surface; the destructor writes it back last.
        savedsurface = std::make_unique<surface_state_t>(r_surface);
        TextureModule_Start(RP_GL20);
        ok = vid.renderpath == RP_GL20;
        if (!ok)
            return;
        // Written by hand once the module is up and before any shader text or draw, so the pass is
        // measured with both queries and the query buffer switched on.
        vid.support.arb_occlusion_query = vid.support.arb_query_buffer_object = 1;
        vid.support.glshaderversion = 140;
        TextureModule_MakeBuiltins();
        R_Shader_InitBuiltinTexts();
        R_GLSL_ResetPermutations();
        R_SkinFrame_ResetStore();
        static constexpr unsigned char white[16] = {255, 255, 255, 255, 255, 255, 255, 255,
                                                    255, 255, 255, 255, 255, 255, 255, 255};
        // The corona image is 2 x 2 opaque white pixels of four bytes each, 16 bytes in all, so
        // the light's colour alone tints the sprite.
        r_shadow.lightcorona = R_SkinFrame_LoadBGRA("lightcorona", TEXF_CLAMP, white, 2, 2, false);
        Mat4_SetIdentity(&world.model_to_world);
        Mat4_SetIdentity(&world.world_to_model);
        model.numskins = model.num_surfaces = 1;
        world.model = &model;
        std::fill_n(world.fullbright_colour, 3, 1.0f);
        r_refdef.scene.world_entity = &world;
        r_refdef.view.brightness = 1;
        r_scene.light_count = 0;
        Cvar_SetValue("r_coronas", 1);
        Cvar_SetValue("r_coronas_occlusionquery", 1);
        R_Shadow_NewWorldLightStore();
        for (int i = 0; i < BENCH_CORONA_LIGHTS; ++i) {
            // A grid of 40 columns and 25 rows on the plane x = 200. Light 41 is column 1, row 1,
            // so y is 10 - 200 = -190 and z is 16 - 200 = -184; the last light sits at y 190, z
            // 184.
            const float origin[3] = {200, float(i % 40) * 10 - 200, float(i / 40) * 16 - 200}, angles[3] = {},
                        colour[3] = {1, 0.5f, 0.25f};
            world_light_t *w =
                R_Shadow_NewWorldLight(origin, angles, colour, 0, 0, 8, 1, 1, 0, 1, 1, nullptr, LIGHTFLAG_NORMALMODE);
            // currentcolor is filled by hand because the benchmark goes straight to the corona
            // pass.
            std::copy_n(colour, 3, w->rtlight.currentcolor);
        }
        BeginView();
    }
    // What was made after the ok check is released only if that check passed, and while the
    // texture module still runs. The module is stopped in either case, since the constructor
    // starts it before it can give up.
    ~benchcoronas_t()
    {
        if (ok) {
            R_Coronas_DeleteQueryBuffer();
            R_Shadow_DeleteOcclusionQueries();
            R_Shadow_ClearWorldLights();
            R_GLSL_Restart_f();
            R_GLSL_FreePermutations();
            R_SkinFrame_FreeStore();
            TextureModule_FreeBuiltins();
        }
        TextureModule_Stop();
        r_surface = *savedsurface;
    }
    // From the origin along +x, depth cleared.
    void BeginView()
    {
        // An identity camera puts the eye at the origin. The axes set below have to agree with it,
        // as the view keeps them separately from the viewport.
        mat4_t camera;
        Mat4_SetIdentity(&camera);
        r_viewport_t viewport;
        R_Viewport_InitPerspective(&viewport, &camera, 0, 0, 64, 64, 1, 1, 1, 4096, nullptr);
        R_SetViewport(&viewport);
        render_view_t &v = r_refdef.view;
        // Right is forward cross up: (1,0,0) x (0,0,1) gives (0,-1,0), so +y lies to the left of
        // the view.
        const float forward[3] = {1, 0, 0}, right[3] = {0, -1, 0}, up[3] = {0, 0, 1};
        std::copy_n(forward, 3, v.axis_forward);
        std::copy_n(right, 3, v.axis_right);
        std::copy_n(up, 3, v.axis_up);
        // glClear leaves the depth buffer alone while depth writes are masked, so the mask has to
        // be opened first.
        GL_DepthMask(1);
        GL_Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT, nullptr, 1, 0);
    }
    // Callers must test this before drawing; the destructor uses it to know how much there is to
    // release.
    bool ok = false;
private:
    enginestate_guard_t engine_state;      // first made, last gone
    std::unique_ptr<surface_state_t> savedsurface;
    // The scene's world_entity points at this member and its model at the next one, so the object
    // must not move while the renderer is in use.
    render_entity_t world;
    model_t model;
};

// What the pass sends per light, bare: two queries over a square, then the
// results into the buffer and one draw of the square with the last program.
void Bench_BareCoronas(unsigned int program, GLuint querybuffer)
{
    // Four corners of an 8 x 8 square at x = 200, three floats each, which gives the 12-byte
    // stride below.
    static const float square[12] = {200, 4, 4, 200, -4, 4, 200, -4, -4, 200, 4, -4};
    const r_occlusionqueries_t &q = r_occlusionqueries;
    // With no buffer bound to either target, the vertex pointer and the element pointer below are
    // read as plain client memory; with one bound they would be taken as offsets into it.
    gl_entry.glBindBuffer(GL_ARRAY_BUFFER, 0);
    gl_entry.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    gl_entry.glEnableVertexAttribArray(0);
    gl_entry.glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 12, square);
    gl_entry.glUseProgram(0);
    for (int i = 0; i < BENCH_CORONA_LIGHTS; ++i)
        for (int k = 0; k < 2; ++k) {
            // Light i owns the queries 2i and 2i + 1, so light 3 uses 6 and 7. The names are the
            // ones the corona pass made, which is why that pass has to run before this function.
            gl_entry.glBeginQuery(GL_SAMPLES_PASSED, q.queries[2 * i + k]);
            gl_entry.glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, quad_elements16.data());
            gl_entry.glEndQuery(GL_SAMPLES_PASSED);
        }
    gl_entry.glUseProgram(program);
    for (int i = 0; i < BENCH_CORONA_LIGHTS; ++i) {
        gl_entry.glBindBuffer(GL_QUERY_BUFFER, querybuffer);
        // While a query buffer is bound, the last argument is a byte offset and not a pointer: the
        // odd query's count goes to byte 0 and the even one's to byte 4. The result stays on the
        // GL side and no value is returned to this code.
        gl_entry.glGetQueryObjectiv(q.queries[2 * i + 1], GL_QUERY_RESULT, nullptr);
        gl_entry.glGetQueryObjectiv(q.queries[2 * i], GL_QUERY_RESULT, reinterpret_cast<GLint *>(std::uintptr_t(4)));
        // Unbound as soon as both counts are in, so a later result call with a real pointer is not
        // taken for an offset. The same buffer then feeds the draw as uniform block 0.
        gl_entry.glBindBuffer(GL_QUERY_BUFFER, 0);
        gl_entry.glBindBufferBase(GL_UNIFORM_BUFFER, 0, querybuffer);
        gl_entry.glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, quad_elements16.data());
    }
    gl_entry.glUseProgram(0);
}

void BM_CoronasBesideBareQueriesAndDraws(benchmark::State &state)
{
    benchcoronas_t bench;
    if (!bench.ok) {
        state.SkipWithError("no Mesa context");
        return;
    }
    R_Shadow_DrawCoronas();                // names, the buffer and the program made once
    // The bare loop indexes 2,000 query names and needs a compiled program, so a view in which
    // some lights took no queries, or no program was made, ends the benchmark here.
    if (r_occlusionqueries.numqueries != 2 * BENCH_CORONA_LIGHTS || !r_glsl_permutation ||
        !r_glsl_permutation->program) {
        state.SkipWithError("the coronas did not all take queries");
        return;
    }
    GLuint querybuffer = 0;
    gl_entry.glGenBuffers(1, &querybuffer);
    gl_entry.glBindBuffer(GL_QUERY_BUFFER, querybuffer);
    // Eight bytes hold the two 32-bit counts of one light; the bare loop overwrites them for each
    // light in turn.
    gl_entry.glBufferData(GL_QUERY_BUFFER, 8, nullptr, GL_DYNAMIC_COPY);
    gl_entry.glBindBuffer(GL_QUERY_BUFFER, 0);
    std::chrono::duration<double> ours{}, bare{};
    for (auto _ : state) {
        const auto t0 = bench_clock::now();
        // Both timed spans start with the same view setup and clear, so its cost falls on both
        // sides and each starts from a cleared depth buffer.
        bench.BeginView();
        R_Shadow_DrawCoronas();
        // Waits until GL has done the work, so the span covers drawing as well as the calls, and
        // nothing spills into the bare loop's time.
        gl_entry.glFinish();
        const auto t1 = bench_clock::now();
        // Read anew in each round, after the corona pass has chosen its program, because the
        // shader restart at the end of the round comes in between.
        const unsigned int program = r_glsl_permutation->program;
        bench.BeginView();
        Bench_BareCoronas(program, querybuffer);
        gl_entry.glFinish();
        const auto t2 = bench_clock::now();
        ours += t1 - t0;
        bare += t2 - t1;
        // The backend's caches back in step with the bare loop's calls.
        R_GLSL_Restart_f();
        // Done after the last clock reading, so the restart counts towards neither span.
        gl_backend_shutdown();
        gl_backend_start();
    }
    gl_entry.glDeleteBuffers(1, &querybuffer);
    const double views = double(state.iterations());
    // Seconds to milliseconds, then per view: 0.5 s over 100 views gives 5 ms.
    state.counters["coronas_ms_per_view"] = ours.count() * 1e3 / views;
    state.counters["bare_ms_per_view"] = bare.count() * 1e3 / views;
    state.counters["coronas_to_bare"] = ours.count() / bare.count();
}
// The library's own time also covers the restart in each round; only the counters split the two
// sides.
BENCHMARK(BM_CoronasBesideBareQueriesAndDraws)->Unit(benchmark::kMillisecond);

} // namespace
