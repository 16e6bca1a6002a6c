// gl_backend_program.cpp - GLSL program objects.
#include "gfx/gl_backend_program.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

#include "core/console.h"
#include "core/host.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_entry.h"

// Slot order matches the vertex arrays the mesh code feeds.
constexpr const char *gl_attribnames[] = {
    "Attrib_Position",  "Attrib_Color",     "Attrib_TexCoord0", "Attrib_TexCoord1",     "Attrib_TexCoord2",
    "Attrib_TexCoord3", "Attrib_TexCoord4", "Attrib_TexCoord5", "Attrib_SkeletalIndex", "Attrib_SkeletalWeight",
};

// Matching is case-sensitive, so each spelling that should be caught is listed.
constexpr const char *gl_errorwords[] = {"error", "ERROR", "Error"};
constexpr const char *gl_warningwords[] = {"WARNING", "warning", "Warning"};

static bool GL_Backend_LogHas(const char *log, std::span<const char *const> words)
{
    return std::any_of(words.begin(), words.end(), [log](const char *word) { return std::strstr(log, word); });
}

// Newlines before the last string: a driver line number in the last string
// (the shader body) minus this is the body's own line.
static int GL_Backend_LineOffset(int numstrings, const char *const *strings)
{
    int offset = 0;
    for (int i = 0; i < numstrings - 1; ++i) {
        const std::string_view text(strings[i]);
        offset += int(std::count(text.begin(), text.end(), '\n'));
    }
    return offset;
}

// Errors are always shown, warnings only with developer set, and any other text only with
// developer_extra. An empty log is never shown.
static bool GL_Backend_ShowCompileLog(const char *log)
{
    if (!log[0])
        return false;
    return GL_Backend_LogHas(log, gl_errorwords) || (GL_Backend_LogHas(log, gl_warningwords) && developer.integer) ||
           developer_extra.integer;
}

// Compiles one stage and attaches it to the program only on success. The log decides what is
// printed, but the compile status alone decides the result.
bool GL_Backend_CompileShaderStage(unsigned int programobject, unsigned int shadertype, const char *shadertypename,
                                   int numstrings, const char *const *strings)
{
    const GLuint shaderobject = gl_entry.glCreateShader(shadertype);
    CHECKGLERROR;
    if (!shaderobject)
        return false;
    // Null lengths mean that each string must be zero-terminated.
    gl_entry.glShaderSource(shaderobject, numstrings, strings, nullptr);
    gl_entry.glCompileShader(shaderobject);
    GLint compiled = 0;
    gl_entry.glGetShaderiv(shaderobject, GL_COMPILE_STATUS, &compiled);
    char log[GL_SHADER_LOG_SIZE] = {};
    gl_entry.glGetShaderInfoLog(shaderobject, sizeof(log), nullptr, log);
    CHECKGLERROR;
    if (GL_Backend_ShowCompileLog(log))
        Con_Printf("%s shader compile log:\n%s\n(line offset for any above warnings/errors: %i)\n", shadertypename,
                   log, GL_Backend_LineOffset(numstrings, strings));
    if (compiled)
        gl_entry.glAttachShader(programobject, shaderobject);
    // An attached shader is only marked for deletion and lives until the program lets go of it; a
    // failed one goes at once. Either way no shader name is left for the caller to release.
    gl_entry.glDeleteShader(shaderobject);
    CHECKGLERROR;
    return compiled != 0;
}

// Links and screens the link log; true when the program may be used.
static bool GL_Backend_LinkProgram(GLuint programobject)
{
    gl_entry.glLinkProgram(programobject);
    GLint linked = 0;
    gl_entry.glGetProgramiv(programobject, GL_LINK_STATUS, &linked);
    char log[GL_SHADER_LOG_SIZE] = {};
    gl_entry.glGetProgramInfoLog(programobject, sizeof(log), nullptr, log);
    CHECKGLERROR;
    // With no log to screen, the link status alone decides.
    if (!log[0])
        return linked != 0;
    if (GL_Backend_LogHas(log, gl_errorwords) || GL_Backend_LogHas(log, gl_warningwords) || developer_extra.integer)
        Con_DevPrintf("program link log:\n%s\n", log);
    // The driver links it but would run it far too slowly to use.
    if (std::strstr(log, "fragment shader will run in software"))
        return false;
    return linked != 0;
}

// Returns a linked program or 0, and leaves no program object behind on failure. A stage with zero
// strings is skipped, and the two unnamed parameters are ignored.
unsigned int GL_Backend_CompileProgram(int vertexstrings_count, const char *const *vertexstrings_list,
                                       int, const char *const *, int fragmentstrings_count,
                                       const char *const *fragmentstrings_list)
{
    CHECKGLERROR;
    const GLuint programobject = gl_entry.glCreateProgram();
    CHECKGLERROR;
    if (!programobject)
        return 0;
    // Attribute locations take effect at link time, so they must be bound before
    // GL_Backend_LinkProgram. The slot is the index in the name table, which puts Attrib_TexCoord0
    // at 2.
    for (GLuint slot = 0; slot < std::size(gl_attribnames); ++slot)
        gl_entry.glBindAttribLocation(programobject, slot, gl_attribnames[slot]);
    if (vid.support.gl20shaders130)
        gl_entry.glBindFragDataLocation(programobject, 0, "vx_FragColor");
    CHECKGLERROR;
    // Evaluation stops at the first failure, so a broken vertex stage means the fragment stage is
    // not compiled.
    const bool compiled =
        (!vertexstrings_count || GL_Backend_CompileShaderStage(programobject, GL_VERTEX_SHADER, "vertex",
                                                               vertexstrings_count, vertexstrings_list)) &&
        (!fragmentstrings_count || GL_Backend_CompileShaderStage(programobject, GL_FRAGMENT_SHADER, "fragment",
                                                                 fragmentstrings_count, fragmentstrings_list));
    if (compiled && GL_Backend_LinkProgram(programobject))
        return programobject;
    // Deleting the program also releases a stage that was attached before the failure.
    gl_entry.glDeleteProgram(programobject);
    CHECKGLERROR;
    return 0;
}

void GL_Backend_FreeProgram(unsigned int prog)
{
    CHECKGLERROR;
    // GL ignores 0 here, and a program still in use is only marked until it stops being current.
    gl_entry.glDeleteProgram(prog);
    CHECKGLERROR;
}
