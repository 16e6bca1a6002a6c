// gl_backend_program_bench.cpp - GL_Backend_CompileProgram of a 400-line
// shader beside a bare compile and link of the same strings, on Mesa's
// llvmpipe (headless); and R_ScissorForBBox over 10,000 boxes beside only
// projecting their eight corners.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "fixtures/gl_context.h"
#include "gfx/gl_backend_program.h"
#include "gfx/gl_backend_viewport.h"
#include "render/gl_rmain.h"

namespace {

// A fragment body of 400 lines; seed changes one line so that no driver
// cache answers a compile from an earlier iteration.
std::string Bench_ShaderBody(int lines, long seed)
{
    std::string body = "out vec4 vx_FragColor;\nvoid main() {\n    float v0 = " + std::to_string(seed) + ".0;\n";
    // Three lines come before the loop and two after it, so it adds lines - 5 of them: for 400 it
    // declares v1 to v395, and 3 + 395 + 2 = 400. lines must be at least 5, or the last statement
    // would name a variable that doesn't exist. Each value depends on the one before, so none can
    // be dropped as unused and the seed in v0 reaches the output.
    for (int i = 1; i < lines - 4; ++i)
        body += "    float v" + std::to_string(i) + " = sin(v" + std::to_string(i - 1) + ") * 0.5 + " +
                std::to_string(i) + ".0;\n";
    body += "    vx_FragColor = vec4(v" + std::to_string(lines - 5) + ");\n}\n";
    return body;
}

// Kept as a string of its own and passed first, since GLSL wants the version directive ahead of
// all other code.
constexpr const char *bench_version = "#version 130\n";
constexpr const char *bench_vertex = "in vec4 Attrib_Position;\nvoid main() { gl_Position = Attrib_Position; }\n";

GLuint Bench_BareStage(GLuint program, GLenum type, const char *const *strings)
{
    const GLuint shader = gl_entry.glCreateShader(type);
    // A null length array tells GL that both strings end with a zero byte.
    gl_entry.glShaderSource(shader, 2, strings, nullptr);
    gl_entry.glCompileShader(shader);
    gl_entry.glAttachShader(program, shader);
    // Only marks the shader for deletion; GL keeps it while it is attached, so it goes when the
    // program is deleted.
    gl_entry.glDeleteShader(shader);
    return shader;
}

GLuint Bench_BareProgram(const char *const *vertex, const char *const *fragment)
{
    const GLuint program = gl_entry.glCreateProgram();
    Bench_BareStage(program, GL_VERTEX_SHADER, vertex);
    Bench_BareStage(program, GL_FRAGMENT_SHADER, fragment);
    gl_entry.glLinkProgram(program);
    // Stays 0 if the query writes nothing, which then counts as a failed link. Compile errors
    // aren't asked for separately, because a program with a stage that failed to compile doesn't
    // link either.
    GLint linked = 0;
    gl_entry.glGetProgramiv(program, GL_LINK_STATUS, &linked);
    return linked ? program : 0;
}

void BM_GLBackendCompileProgram(benchmark::State &state)
{
    SDL_Window *window = nullptr;
    SDL_GLContext context = nullptr;
    std::string error;
    if (!GLContext_Open(64, 64, &window, &context, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    // Copied whole, as the two settings below are global; it is put back after the loop.
    const viddef_t savedvid = vid;
    vid.renderpath = RP_GL20;
    vid.support.gl20shaders130 = 1;
    using clock = std::chrono::steady_clock;
    std::chrono::duration<double> backend{}, bare{};
    long seed = 0;
    for (auto _ : state) {
        // Each iteration uses two fresh seeds, 1 and 2, then 3 and 4, so neither compile can be
        // answered from the other's result. The texts are built before the clock starts.
        const std::string body1 = Bench_ShaderBody(400, ++seed), body2 = Bench_ShaderBody(400, ++seed);
        const char *vertex[] = {bench_version, bench_vertex};
        const char *fragment1[] = {bench_version, body1.c_str()}, *fragment2[] = {bench_version, body2.c_str()};
        const auto t0 = clock::now();
        const unsigned int program = GL_Backend_CompileProgram(2, vertex, 0, nullptr, 2, fragment1);
        const auto t1 = clock::now();
        const GLuint bareprogram = Bench_BareProgram(vertex, fragment2);
        const auto t2 = clock::now();
        // Tested outside the timed spans; either program being 0 ends the run with an error.
        if (!program || !bareprogram) {
            state.SkipWithError("the shader did not link");
            break;
        }
        // Each program is released through the layer that made it, and neither release is timed.
        GL_Backend_FreeProgram(program);
        gl_entry.glDeleteProgram(bareprogram);
        backend += t1 - t0;
        bare += t2 - t1;
    }
    state.counters["backend_programs_per_s"] = double(state.iterations()) / backend.count();
    state.counters["bare_programs_per_s"] = double(state.iterations()) / bare.count();
    state.counters["backend_to_bare_time"] = backend.count() / bare.count();
    vid = savedvid;
    GLContext_Close(window, context);
    // The context is gone, so its entry points are dropped along with it.
    gl_entry = {};
}
BENCHMARK(BM_GLBackendCompileProgram)->Unit(benchmark::kMillisecond)->MinTime(2.0);

constexpr int BENCH_BOXES = 10000;

// mins never exceeds maxs on any axis, as the scene builds both from a centre and a positive half
// size.
struct benchbox_t {
    float mins[3], maxs[3];
};

// A view from the origin along +x with 10,000 seeded boxes around it.
std::vector<benchbox_t> Bench_ScissorScene()
{
    // Writes into the global r_refdef, so the caller has to save it first and restore it
    // afterwards.
    render_view_t &view = r_refdef.view;
    mat4_t camera;
    Mat4_SetIdentity(&camera);
    // 0.75 is 768 / 1024, so the view has the same shape as its screen rectangle.
    R_Viewport_InitPerspective(&view.viewport, &camera, 0, 0, 1024, 768, 1, 0.75f, 1, 4096, nullptr);
    view.eye[0] = view.eye[1] = view.eye[2] = 0;
    // The plane x = 1, facing along the view and one unit ahead of the eye, the same distance as
    // the viewport's near value of 1.
    view.planes[4].normal[0] = 1;
    view.planes[4].normal[1] = view.planes[4].normal[2] = 0;
    view.planes[4].dist = 1;
    // The seed is fixed, so every run measures the same boxes.
    std::mt19937 random(10000);
    // Centres lie on both sides of the eye and boxes are 2 to 128 units wide, so some are wholly
    // ahead, some behind and some can reach across the near plane.
    std::uniform_real_distribution<float> centre(-500, 500), half(1, 64);
    std::vector<benchbox_t> boxes(BENCH_BOXES);
    for (benchbox_t &box : boxes)
        for (int axis = 0; axis < 3; ++axis) {
            const float c = centre(random), h = half(random);
            box.mins[axis] = c - h;
            box.maxs[axis] = c + h;
        }
    return boxes;
}

// The corners alone, projected and bounded: the least work a scissor needs.
int Bench_ProjectCorners(const benchbox_t &box)
{
    // The bounds start inside out, so the first projected corner replaces both.
    float lowx = 1e30f, highx = -1e30f;
    for (int i = 0; i < 8; ++i) {
        // The three bits of i choose the corner: i = 5, binary 101, takes maxs x, mins y and maxs
        // z.
        const float in[4] = {i & 1 ? box.maxs[0] : box.mins[0], i & 2 ? box.maxs[1] : box.mins[1],
                             i & 4 ? box.maxs[2] : box.mins[2], 1};
        float out[4];
        R_Viewport_ProjectToScreen(&r_refdef.view.viewport, in, out);
        lowx = std::min(lowx, out[0]);
        highx = std::max(highx, out[0]);
    }
    // Returning a result that depends on every corner keeps the projections from being optimised
    // away.
    return highx > lowx;
}

void BM_ScissorForBBox(benchmark::State &state)
{
    // Taken before Bench_ScissorScene overwrites the view, and restored once the counters are set.
    const render_frame_t saved = r_refdef;
    const std::vector<benchbox_t> boxes = Bench_ScissorScene();
    using clock = std::chrono::steady_clock;
    std::chrono::duration<double> scissor{}, corners{};
    for (auto _ : state) {
        int visible = 0, projected = 0;
        const auto t0 = clock::now();
        for (const benchbox_t &box : boxes) {
            int rect[4];
            // Counts the boxes for which the call returns zero, and gives its result a use.
            visible += !R_ScissorForBBox(box.mins, box.maxs, rect);
        }
        const auto t1 = clock::now();
        for (const benchbox_t &box : boxes)
            projected += Bench_ProjectCorners(box);
        const auto t2 = clock::now();
        // Placed after the last clock reading; it keeps both totals, and so both loops, alive.
        benchmark::DoNotOptimize(visible);
        benchmark::DoNotOptimize(projected);
        scissor += t1 - t0;
        corners += t2 - t1;
    }
    const double boxcount = double(state.iterations()) * BENCH_BOXES;
    state.counters["scissor_boxes_per_s"] = boxcount / scissor.count();
    state.counters["corners_boxes_per_s"] = boxcount / corners.count();
    // Shows the cost of a full scissor as a multiple of the projection alone: 3 ms against 2 ms
    // would give 1.5.
    state.counters["scissor_to_corners_time"] = scissor.count() / corners.count();
    r_refdef = saved;
}
BENCHMARK(BM_ScissorForBBox)->Unit(benchmark::kMicrosecond);

} // namespace
