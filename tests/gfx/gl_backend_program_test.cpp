// GLSL program objects on Mesa: a program of several strings links and draws,
// a compile error is reported with the body's line offset, and a link log that
// says the driver would run the program in software refuses it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "core/host.h"
#include "fixtures/console_capture.h"
#include "fixtures/gl_context.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_program.h"

namespace {

using GLProgram = GLBackendTest;

// Two lines, five lines, then the body, as the renderer assembles them.
constexpr const char *program_version = "#version 130\n#define VX_SHADER 1\n";
// Five newlines here and two in the version string put seven lines ahead of the body. The
// compile-error test expects that 7 as its line offset, so a line added to or taken from either
// string changes it.
constexpr const char *program_defines = "#define A 1\n#define B 2\n#define C 3\n#define D 4\n#define E 5\n";
constexpr const char *program_vertexbody =
    "in vec4 Attrib_Position;\n"
    "void main() { gl_Position = Attrib_Position; }\n";
// Red is computed from A, which program_defines sets to 1, so 0.25 comes out only if the defines
// string reached this stage ahead of the body.
constexpr const char *program_fragmentbody =
    "out vec4 vx_FragColor;\n"
    "void main() { vx_FragColor = vec4(0.25 * float(A), 0.5, 0.75, 1.0); }\n";

// Hands the same two leading strings and one body to each of the two stages; the count of 0 with a
// null list leaves the stage between them out. Returns 0 when the program is refused; otherwise
// the caller owns the program and frees it with GL_Backend_FreeProgram.
unsigned int GLProgram_Compile(const char *vertexbody, const char *fragmentbody)
{
    const char *vertex[] = {program_version, program_defines, vertexbody};
    const char *fragment[] = {program_version, program_defines, fragmentbody};
    return GL_Backend_CompileProgram(3, vertex, 0, nullptr, 3, fragment);
}

TEST_F(GLProgram, ThreeStringsLinkAndDraw)
{
    const unsigned int program = GLProgram_Compile(program_vertexbody, program_fragmentbody);
    ASSERT_NE(program, 0u);
    // The quad is fed through the backend's own vertex pointer, not through a location looked up
    // from this program, so the position has to sit where the backend puts it.
    EXPECT_EQ(gl_entry.glGetAttribLocation(program, "Attrib_Position"), 0);
    // Two floats a corner are enough: GL fills a vec4 attribute's missing z with 0 and w with 1.
    // Drawn as a fan, the corners give triangles 0 1 2 and 0 2 3, which cover the whole window.
    const float quad[] = {-1, -1, 1, -1, 1, 1, -1, 1};
    GL_DepthTest(0);
    R_Mesh_VertexPointer(2, GL_FLOAT, sizeof(float[2]), quad, nullptr, 0);
    gl_entry.glUseProgram(program);
    gl_entry.glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
    gl_entry.glUseProgram(0);
    const std::vector<std::uint8_t> pixels = ReadPixelsBGRA();
    // B, G, R, A of (0.25, 0.5, 0.75, 1): every pixel, within 1.
    const int expected[4] = {191, 128, 64, 255};
    // The tolerance is needed for green: 0.5 * 255 is 127.5, which a driver may store as 127 or
    // 128. Blue is 191.25 and red 63.75. The first wrong pixel ends the test instead of printing a
    // failure for each one.
    for (std::size_t i = 0; i < pixels.size(); i += 4)
        for (int c = 0; c < 4; ++c)
            ASSERT_LE(std::abs(pixels[i + c] - expected[c]), 1) << "pixel " << i / 4 << " channel " << c;
    GL_Backend_FreeProgram(program);
}

TEST_F(GLProgram, CompileErrorPrintsTheDriverLogWithTheBodyLineOffset)
{
    // The undeclared name stands on the third line of this body, so the error test below depends
    // on where the line breaks fall.
    const char *broken = "out vec4 vx_FragColor;\n"
                         "void main() {\n"
                         "    vx_FragColor = undeclared_name;\n"
                         "}\n";
    // Starts at 1, so the 0 checked below has to come from the refused compile and not from the
    // initial value.
    unsigned int program = 1;
    const std::string printed = Capture_Printed([&] { program = GLProgram_Compile(program_vertexbody, broken); });
    EXPECT_EQ(program, 0u);
    // rfind with a start position of 0 can match only at the very beginning, so nothing may be
    // printed ahead of the heading.
    EXPECT_EQ(printed.rfind("fragment shader compile log:\n", 0), 0u) << printed;
    EXPECT_NE(printed.find("\n(line offset for any above warnings/errors: 7)\n"), std::string::npos) << printed;
    // Mesa numbers lines across every string of the stage.
    std::smatch line;
    // Captures the line number out of text such as "0:10(20): error".
    ASSERT_TRUE(std::regex_search(printed, line, std::regex(R"(0:(\d+)\(\d+\): error)"))) << printed;
    EXPECT_EQ(std::stoi(line[1]) - 7, 3) << printed;
}

// Link logs the device never gives, from a replaced entry.
const char *program_linklog = "";

// Answers a log query with program_linklog, cut to size - 1 characters so that the terminating
// zero fits; size must be at least 1. The text travels through a global because a plain GL entry
// pointer cannot carry a capture. A null length is accepted, as in GL.
void GLAPIENTRY GLProgram_ReplacedLog(GLuint, GLsizei size, GLsizei *length, GLchar *log)
{
    const std::string text = program_linklog;
    const std::size_t n = std::min(text.size(), std::size_t(size - 1));
    text.copy(log, n);
    log[n] = 0;
    if (length)
        *length = GLsizei(n);
}

TEST_F(GLProgram, LinkLogsDecideAndShowAsDeveloperText)
{
    // The software message refuses the program at both settings, but is printed only with
    // developer_extra on. A log with a warning is printed even without it, and an ordinary log
    // needs it; neither of these two stops the program from being used.
    const struct {
        const char *log;
        int developer_extra;
        bool linked;
        const char *printed;
    } cases[] = {
        {"fragment shader will run in software", 0, false, ""},
        {"fragment shader will run in software", 1, false,
         "program link log:\nfragment shader will run in software\n"},
        {"Warning: slow path", 0, true, "program link log:\nWarning: slow path\n"},
        {"linked fine", 0, true, ""},
        {"linked fine", 1, true, "program link log:\nlinked fine\n"},
    };
    const auto devicelog = gl_entry.glGetProgramInfoLog;
    const int saveddeveloper = developer.integer;
    developer.integer = 1;                 // developer text shows
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.log) + " extra " + std::to_string(c.developer_extra));
        program_linklog = c.log;
        developer_extra.integer = c.developer_extra;
        // The replacement is in place only around the one compile, and the device's entry goes
        // back before the checks. The sources are the good pair from the first test, so a refusal
        // can come only from the log text.
        gl_entry.glGetProgramInfoLog = GLProgram_ReplacedLog;
        unsigned int program = 0;
        const std::string printed =
            Capture_Printed([&] { program = GLProgram_Compile(program_vertexbody, program_fragmentbody); });
        gl_entry.glGetProgramInfoLog = devicelog;
        EXPECT_EQ(program != 0, c.linked);
        EXPECT_EQ(printed, c.printed);
        if (program)
            GL_Backend_FreeProgram(program);
    }
    // The expectations in the loop do not return on failure, so these two variables are put back
    // even when a case fails.
    developer_extra.integer = 0;
    developer.integer = saveddeveloper;
}

TEST_F(GLProgram, NoStagesStillReachesTheLink)
{
    GLRecord_Start();
    const unsigned int program = GL_Backend_CompileProgram(0, nullptr, 0, nullptr, 0, nullptr);
    GLRecord_Stop();
    EXPECT_EQ(GLRecord_Count("glLinkProgram"), 1);
    EXPECT_EQ(GLRecord_Count("glCreateShader"), 0);
    // The ten attribute names are bound whether or not a stage was given, since a binding takes
    // effect only at the link that follows.
    EXPECT_EQ(GLRecord_Count("glBindAttribLocation"), 10);
    // Whether an empty program links is left to the driver: the test checks the calls alone and
    // frees whatever it got.
    if (program)
        GL_Backend_FreeProgram(program);
}

} // namespace
