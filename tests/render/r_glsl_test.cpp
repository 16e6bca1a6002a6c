// The permutation store on Mesa (llvmpipe): every mode of the built-in text
// compiles at each GLSL level, failed permutations fall back to fewer bits
// and stay failed until a restart, the per-draw uniforms of a repeated
// selection, the compile prefix's string lists, the static parameters, the
// texture units, the skeletal block, and the dump with a replacing file.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/common.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/gl_context.h"
#include "fixtures/mesh_fixture.h"
#include "fixtures/skeletal_fixture.h"
#include "fixtures/tempgame_fixture.h"
#include "fixtures/texture_module.h"
#include "fog_gradient.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_texunits.h"
#include "gfx/gl_backend_viewport.h"
#include "gfx/gl_textures.h"
#include "render/r_shader_generic.h"
#include "render/r_surfstate.h"
#include "softrast/vxsoftrast.h"
#include "gfx/gl_backend_mesh.h"
#include "client/client.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_entry.h"
#include "gfx/vid.h"
#include "models/model_brush.h"
#include "render/gl_rmain.h"
#include "render/r_bufferdata.h"
#include "render/r_fog.h"
#include "render/r_glsl.h"
#include "render/r_glsl_text.h"
#include "render/r_main_cvars.h"
#include "render/r_matrix.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"

namespace {

// The store over a started backend on path 2, with the built-in texts joined.
class Shader : public GLBackendTest {
protected:
    // Each test starts from the same state: a running backend, the renderer variables registered
    // and no static parameter set. The base class goes first because it fills the globals that the
    // later lines read, such as vid.support.
    void SetUp() override
    {
        GLBackendTest::SetUp();
        // An ASSERT that fails inside the base SetUp returns from that function alone, so the
        // failure has to be asked for here before the backend is used.
        if (HasFatalFailure())
            return;
        // Tests write this global directly to choose a GLSL level; TearDown puts the saved value
        // back for whatever test runs next.
        savedversion = vid.support.glshaderversion;
        R_Main_RegisterVariables();
        for (cvar_t *variable : {&r_shadow_glossexact, &r_fxaa, &r_trippy, &developer})
            Cvar_RegisterVariable(variable);
        // Static parameters go into the prefix of each build, so a value left over from another
        // test would change what this one compiles.
        r_glsl_staticparms = 0;
    }
    void TearDown() override
    {
        // googletest calls TearDown even when SetUp failed, so the entry point may still be null.
        // Unbinding goes before the base TearDown, while there is still a backend to take the
        // call.
        if (gl_entry.glUseProgram)
            gl_entry.glUseProgram(0);
        r_glsl_staticparms = 0;
        vid.support.glshaderversion = savedversion;
        failing_define = nullptr;
        // The saved pointer is null unless the test called FailPermutationsWith. In that case the
        // table already holds the driver's function and keeps it.
        gl_entry.glShaderSource = real_shadersource ? real_shadersource : gl_entry.glShaderSource;
        real_shadersource = nullptr;
        GLBackendTest::TearDown();
    }
    // Compiles (mode, permutation) once and returns its program.
    static unsigned int Build(std::uint32_t mode, std::uint64_t permutation)
    {
        // The record is looked up and then built in place. Unlike R_Shader_SelectPermutation there
        // is no fallback here, so a failed compile shows up as program 0 for exactly the bits that
        // were asked for.
        shader_permutation_t *p = R_Shader_FindPermutation(mode, permutation);
        R_Shader_BuildPermutation(p, mode, permutation);
        return p->program;
    }
    // From now on every stage whose strings hold this define line gets a broken body.
    static void FailPermutationsWith(const char *define)
    {
        // Call this at most once per test. A second call would save the hook itself as the real
        // function, and the hook would then call itself without end. The pattern is stored before
        // the hook goes in, as the hook reads it on its first call.
        failing_define = define;
        real_shadersource = gl_entry.glShaderSource;
        gl_entry.glShaderSource = FailingShaderSource;
    }
    // Stands in for glShaderSource in the entry table, so it needs the same signature and calling
    // convention. The caller's array is const, so the pointers are copied and the copy is changed.
    // The last string is the shader text and the ones before it the prefix, so replacing the last
    // breaks the stage whatever the prefix says.
    static void APIENTRY FailingShaderSource(GLuint shader, GLsizei count, const GLchar *const *strings,
                                             const GLint *lengths)
    {
        std::vector<const GLchar *> copy(strings, strings + count);
        // The match is on a whole string, so the pattern must end in the same newline as the
        // prefix line. "*" matches whatever is there. Strings have to be null-terminated for
        // strcmp, and for the shorter replacement body, because lengths is handed on unchanged.
        for (const GLchar *s : copy)
            if (!std::strcmp(failing_define, "*") || !std::strcmp(s, failing_define))
                copy.back() = "this is not a shader\n";
        real_shadersource(shader, count, copy.data(), lengths);
    }
    // Static, because the hook is called through a plain function pointer and has no fixture
    // object to read from. TearDown resets both members, as they outlive the test.
    static inline const char *failing_define = nullptr;
    static inline PFNGLSHADERSOURCEPROC real_shadersource = nullptr;
    int savedversion = 0;
};

std::string Shader_Name(std::uint32_t mode, std::uint64_t permutation)
{
    return std::string(glslshadermodeinfo[mode].name) + " permutation " + std::to_string(permutation);
}

TEST_F(Shader, EveryModeCompilesBareAndWithEachBitAtVersion140)
{
    // Level 140 is the highest that these tests select; the lower ones have their own test below,
    // without the single bits.
    vid.support.glshaderversion = 140;
    std::vector<std::string> failed;
    const std::string printed = Capture_Printed([&] {
        // Bit -1 stands for the bare mode, so each mode is built SHADERPERMUTATION_COUNT + 1
        // times. Failures are collected instead of asserted, so that one run names how many there
        // are.
        for (std::uint32_t mode = 0; mode < SHADERMODE_COUNT; ++mode)
            for (int bit = -1; bit < SHADERPERMUTATION_COUNT; ++bit) {
                const std::uint64_t permutation = bit < 0 ? 0 : std::uint64_t(1) << bit;
                if (!Build(mode, permutation))
                    failed.push_back(Shader_Name(mode, permutation));
            }
    });
    // The streamed part is evaluated only when the expectation fails, and then the list holds an
    // entry, so front() is not called on an empty vector.
    EXPECT_TRUE(failed.empty()) << failed.size() << " failed, first " << failed.front() << "\n" << printed;
    // A second look at the same run: a build that printed a failure yet returned a program would
    // pass the check above and be caught here.
    EXPECT_EQ(printed.find("failed"), std::string::npos) << printed;
}

TEST_F(Shader, EveryModeCompilesBareAtTheLowerVersions)
{
    for (int version : {130, 120, 110}) {
        // The store is keyed by mode and bits, not by GLSL level. Without the restart the records
        // built for the previous level would still be there, and Build would have nothing new to
        // show.
        R_GLSL_Restart_f();
        vid.support.glshaderversion = version;
        for (std::uint32_t mode = 0; mode < SHADERMODE_COUNT; ++mode)
            EXPECT_NE(Build(mode, 0), 0u) << "version " << version << Shader_Name(mode, 0);
    }
}

TEST_F(Shader, SeededCombinationsOfModeBitsAndStaticParametersLink)
{
    vid.support.glshaderversion = 140;
    // A fixed seed, and plain remainders in place of a library distribution, give the same 200
    // combinations on each run and with each standard library, since the output of mt19937 is
    // fixed by the C++ standard.
    std::mt19937 random(20261228);
    std::vector<std::string> failed;
    const std::string printed = Capture_Printed([&] {
        for (int i = 0; i < 200; ++i) {
            const std::uint32_t mode = random() % SHADERMODE_COUNT;
            std::uint64_t permutation = 0;
            // Six draws that may repeat, so between one and six bits end up set. The 64-bit one is
            // needed because a bit number may lie beyond 31.
            for (int b = 0; b < 6; ++b)
                permutation |= std::uint64_t(1) << (random() % SHADERPERMUTATION_COUNT);
            // Static parameters change the prefix of every later build, so one restart each.
            r_glsl_staticparms = random() & ((1u << SHADERSTATICPARM_COUNT) - 1);
            // The two filter bits are alternatives: R_GLSL_UpdateStaticParameters sets one or the
            // other, as the test of the static sources shows. A random word can hold both, so the
            // second is dropped.
            if (r_glsl_staticparms & SHADERSTATICPARM_SHADOWMAPPCF_1)
                r_glsl_staticparms &= ~SHADERSTATICPARM_SHADOWMAPPCF_2;
            R_GLSL_Restart_f();
            if (!Build(mode, permutation))
                failed.push_back(Shader_Name(mode, permutation) + " static " + std::to_string(r_glsl_staticparms));
        }
    });
    EXPECT_TRUE(failed.empty()) << failed.size() << " failed, first " << failed.front() << "\n" << printed;
}

TEST_F(Shader, AFailedPermutationFallsBackToFewerBitsAndIsNotRetriedUntilARestart)
{
    // The line must match a prefix string exactly. It appears when the specular bit is set, so
    // permutations without that bit still compile.
    FailPermutationsWith("#define USESPECULAR\n");
    GLRecord_Start();
    // 0x2041 is diffuse, fogoutside and specular, as the message below spells out. With 0x2000
    // taken away the remaining 0x41 compiles, and that is what the selection settles on.
    const std::string printed = Capture_PrintedPlain([] { R_Shader_SelectPermutation(SHADERMODE_LIGHTMAP, 0x2041); });
    ASSERT_NE(r_glsl_permutation, nullptr);
    EXPECT_EQ(r_glsl_permutation->permutation, 0x41u);
    EXPECT_NE(r_glsl_permutation->program, 0u);
    // The fallback lives in the store as an ordinary record, not as an alias of the one that
    // failed, so a later request for 0x41 itself finds it already built.
    EXPECT_EQ(R_Shader_FindPermutation(SHADERMODE_LIGHTMAP, 0x41), r_glsl_permutation) << "cached under its own key";
    const shader_permutation_t *full = R_Shader_FindPermutation(SHADERMODE_LIGHTMAP, 0x2041);
    // The flag means that a build was attempted, not that it worked. Compiled 1 with program 0
    // marks a known failure, while compiled 0 marks a record still to be built.
    EXPECT_EQ(full->compiled, 1);
    EXPECT_EQ(full->program, 0u);
    // A failed record holds -1 for uniforms and units instead of zeros, since 0 is a valid
    // location and a valid texture unit.
    EXPECT_EQ(full->loc[SHADERUNIFORM_ALPHA], -1);
    EXPECT_EQ(full->tex[SHADERSAMPLER_COLOR], -1);
    // The checksum that follows depends on the shader text, so the match stops before its digits.
    EXPECT_NE(printed.find("GLSL shader glsl/combined_crc"), std::string::npos) << printed;
    EXPECT_NE(printed.find(" lightmap diffuse fogoutside specular failed!  some features may not work properly."),
              std::string::npos)
        << printed;

    // Away and back: the failed record goes straight to the fallback search.
    R_Shader_SelectPermutation(SHADERMODE_GENERIC, 0);
    // Selecting the generic shader may have compiled it; clearing the record keeps those calls out
    // of the count below.
    GLRecord_Clear();
    R_Shader_SelectPermutation(SHADERMODE_LIGHTMAP, 0x2041);
    // Zero compiles shows two things at once: the failed bits are not tried again, and the
    // fallback comes out of the store.
    EXPECT_EQ(GLRecord_Count("glCompileShader"), 0);
    EXPECT_EQ(r_glsl_permutation->permutation, 0x41u);

    R_GLSL_Restart_f();
    // The restart also drops the current selection, so no pointer is left to a record whose
    // program has gone.
    EXPECT_EQ(r_glsl_permutation, nullptr);
    GLRecord_Clear();
    R_Shader_SelectPermutation(SHADERMODE_LIGHTMAP, 0x2041);
    EXPECT_GT(GLRecord_Count("glCompileShader"), 0) << "compiled again after the restart";
    GLRecord_Stop();
}

TEST_F(Shader, TotalFailureLeavesTheModesPermutationZeroWithNoProgram)
{
    // With the wildcard pattern each stage breaks, so the search for a working permutation runs
    // through all its fallbacks and ends at the mode with no bits.
    FailPermutationsWith("*");
    GLRecord_Start();
    Capture_Printed([] { R_Shader_SelectPermutation(SHADERMODE_FLATCOLOR, 0x801); });
    GLRecord_Stop();
    ASSERT_NE(r_glsl_permutation, nullptr);
    // The mode stays the requested one: the fallback sheds permutation bits but does not move to
    // another shader mode.
    EXPECT_EQ(r_glsl_permutation->mode, SHADERMODE_FLATCOLOR);
    EXPECT_EQ(r_glsl_permutation->permutation, 0u);
    EXPECT_EQ(r_glsl_permutation->program, 0u);
    const std::vector<std::string> &calls = GLRecord_Calls();
    // Program 0 is bound explicitly, so that the program of an earlier selection does not stay
    // current and draw in its place.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "glUseProgram(0)"), calls.end());
    // There is no program to receive the matrices, so the upload must be skipped.
    EXPECT_EQ(GLRecord_Count("glUniformMatrix4fv"), 0);
}

TEST_F(Shader, ARepeatedSelectionSendsNoUseProgramButTheMatricesAndTheTime)
{
    // The shader has to use the client time for that upload to be seen. The assertions below make
    // sure that both locations exist, as otherwise the counts would say nothing about the rule.
    const std::uint64_t permutation = SHADERPERMUTATION_TRIPPY;
    // The first selection happens outside the recording, because it compiles and binds; the second
    // is the one measured.
    R_Shader_SelectPermutation(SHADERMODE_DEFERREDLIGHTSOURCE, permutation);
    ASSERT_NE(r_glsl_permutation->program, 0u);
    ASSERT_GE(r_glsl_permutation->loc[SHADERUNIFORM_MODELVIEWMATRIX], 0);
    ASSERT_GE(r_glsl_permutation->loc[SHADERUNIFORM_CLIENTTIME], 0);
    GLRecord_Start();
    R_Shader_SelectPermutation(SHADERMODE_DEFERREDLIGHTSOURCE, permutation);
    GLRecord_Stop();
    EXPECT_EQ(GLRecord_Count("glUseProgram"), 0);
    // One upload each for the modelview and the modelview-projection matrix. They can change
    // between draws without a change of shader, so they go out even when the program stays.
    EXPECT_EQ(GLRecord_Count("glUniformMatrix4fv"), 2);
    EXPECT_EQ(GLRecord_Count("glUniform1f"), 1);
    EXPECT_EQ(GLRecord_Count("glCompileShader"), 0);
}

// Newlines before the text: where its first line stands.
int Shader_TextLine(const char *const *list, int count)
{
    // The last string is the text itself and is left out. For the strings "a\n", "b\n" and the
    // text the result is 2, so the text begins on the third line.
    int lines = 0;
    for (int i = 0; i < count - 1; ++i)
        for (const char *c = list[i]; *c; ++c)
            lines += *c == '\n';
    return lines;
}

TEST_F(Shader, StringListsHoldFortyNineOrFiftyOneStringsWithTheTextAtOneLine)
{
    // Level 110 has no #version line, so its list begins with the stage define and is two strings
    // shorter than the others.
    struct row_t {
        int version;
        int strings;
        const char *first;
    };
    const row_t rows[] = {{110, 49, "#define VERTEX_SHADER\n"},
                          {120, 51, "#version 120\n"},
                          {130, 51, "#version 130\n"},
                          {140, 51, "#version 140\n"}};
    for (const row_t &row : rows) {
        vid.support.glshaderversion = row.version;
        // Reset for each level, because the text has to start at one line within a level but not
        // across levels. -1 means that no list has been measured yet.
        int line = -1;
        // No bits, a typical mixture, and the low 32 bits all set, each with static parameters all
        // off and with fourteen on. If the text starts at the same line in all of them, a line
        // number in a compile error means the same place whatever features were asked for.
        for (std::uint64_t permutation : {std::uint64_t(0), std::uint64_t(0x2041), std::uint64_t(0xffffffff)})
            for (std::uint32_t staticparms : {0u, 0x3fffu}) {
                r_glsl_staticparms = staticparms;
                const char *list[SHADER_MAXSTRINGS];
                const int count =
                    R_Shader_BuildStageList(list, "#define VERTEX_SHADER\n", SHADERMODE_WATER, permutation, "TEXT");
                // Fatal on a mismatch, because the lines below index the list by this count.
                ASSERT_EQ(count, row.strings) << row.version;
                EXPECT_STREQ(list[0], row.first);
                EXPECT_STREQ(list[count - 1], "TEXT");
                const int at = Shader_TextLine(list, count);
                EXPECT_TRUE(line < 0 || at == line) << row.version << " permutation " << permutation;
                line = at;
            }
    }
}

TEST_F(Shader, MessageNamesAreCutAt255Characters)
{
    // The name is printed only in the failure line, so the build is made to fail.
    FailPermutationsWith("*");
    const std::string printed = Capture_PrintedPlain(
        [] { Build(SHADERMODE_LIGHTDIRECTIONMAP_FORCED_VERTEXCOLOR, 0xffffffff); });
    // The name lies between this head and " failed!", and setting 32 bits makes it longer than the
    // limit. What is left after taking off the head must therefore be exactly the cut length.
    const std::string head = "GLSL shader ";
    const std::size_t start = printed.find(head);
    const std::size_t end = printed.find(" failed!");
    ASSERT_NE(start, std::string::npos) << printed;
    ASSERT_NE(end, std::string::npos) << printed;
    EXPECT_EQ(end - start - head.size(), 255u) << printed;
}

TEST_F(Shader, EachStaticSourceSetsItsBitAndAChangeEmptiesTheStore)
{
    struct source_t {
        cvar_t *variable;
        std::uint32_t bit;
    };
    const source_t sources[] = {
        {&r_glsl_saturation_redcompensate, SHADERSTATICPARM_SATURATION_REDCOMPENSATE},
        {&r_shadow_glossexact, SHADERSTATICPARM_EXACTSPECULARMATH},
        {&r_glsl_postprocess_uservec1_enable, SHADERSTATICPARM_POSTPROCESS_USERVEC1},
        {&r_glsl_postprocess_uservec2_enable, SHADERSTATICPARM_POSTPROCESS_USERVEC2},
        {&r_glsl_postprocess_uservec3_enable, SHADERSTATICPARM_POSTPROCESS_USERVEC3},
        {&r_glsl_postprocess_uservec4_enable, SHADERSTATICPARM_POSTPROCESS_USERVEC4},
        {&r_glsl_vertextextureblend_usebothalphas, SHADERSTATICPARM_VERTEXTEXTUREBLEND_USEBOTHALPHAS},
        {&r_glsl_offsetmapping_lod, SHADERSTATICPARM_OFFSETMAPPING_USELOD},
        {&r_celshading, SHADERSTATICPARM_CELSHADING},
        {&r_celoutlines, SHADERSTATICPARM_CELOUTLINES},
        {&r_fxaa, SHADERSTATICPARM_FXAA},
    };
    // Everything is turned off first. The equality checks below then compare the whole word with
    // one bit, which also catches a source that sets a bit it does not own.
    for (const source_t &source : sources)
        Cvar_SetValueQuick(source.variable, 0);
    Cvar_SetValueQuick(&r_glsl_postprocess, 0);
    Cvar_SetValueQuick(&r_glsl_offsetmapping_lod_distance, 32);
    R_GLSL_UpdateStaticParameters();
    ASSERT_EQ(r_glsl_staticparms, 0u);
    for (const source_t &source : sources) {
        Cvar_SetValueQuick(source.variable, 1);
        // This range test relies on the four user vector bits being consecutive and in ascending
        // order, with no other source's bit between them.
        const bool uservec = source.bit >= SHADERSTATICPARM_POSTPROCESS_USERVEC1 &&
                             source.bit <= SHADERSTATICPARM_POSTPROCESS_USERVEC4;
        if (uservec) {
            // The function returns whether the parameters changed. With r_glsl_postprocess at 0
            // the vector's own variable has no effect, so nothing changes until both are on.
            EXPECT_FALSE(R_GLSL_UpdateStaticParameters()) << "the user vectors need r_glsl_postprocess";
            Cvar_SetValueQuick(&r_glsl_postprocess, 1);
        }
        EXPECT_TRUE(R_GLSL_UpdateStaticParameters()) << source.variable->name;
        EXPECT_EQ(r_glsl_staticparms, source.bit) << source.variable->name;
        Cvar_SetValueQuick(source.variable, 0);
        Cvar_SetValueQuick(&r_glsl_postprocess, 0);
        // Back to zero before the next source, so that its update is seen as a change and its bit
        // stands alone.
        R_GLSL_UpdateStaticParameters();
    }
    struct choice_t {
        int pcf;
        bool sampler;
        std::uint32_t bits;
    };
    // The filter setting picks one bit: 1 gives the first and both 2 and 5 give the second. The
    // shadow sampler adds its bit independently, so the last row expects two.
    for (const choice_t &choice : {choice_t{1, false, SHADERSTATICPARM_SHADOWMAPPCF_1},
                                   choice_t{2, false, SHADERSTATICPARM_SHADOWMAPPCF_2},
                                   choice_t{5, true, SHADERSTATICPARM_SHADOWMAPPCF_2 | SHADERSTATICPARM_SHADOWSAMPLER}}) {
        r_shadow.pcf = choice.pcf;
        r_shadow.shadowsampler = choice.sampler;
        R_GLSL_UpdateStaticParameters();
        EXPECT_EQ(r_glsl_staticparms, choice.bits) << choice.pcf;
    }
    // The last row left two bits set, so clearing the settings has to be reported as a change.
    r_shadow.pcf = 0;
    r_shadow.shadowsampler = 0;
    EXPECT_TRUE(R_GLSL_UpdateStaticParameters());

    // The second half follows a real program through a parameter change; its name is kept so that
    // the driver can be asked about it afterwards.
    const unsigned int old = Build(SHADERMODE_GENERIC, SHADERPERMUTATION_DIFFUSE);
    ASSERT_NE(old, 0u);
    // The update only reports the change; emptying the store is up to the caller, who has to
    // restart when the result is true.
    Cvar_SetValueQuick(&r_celshading, 1);
    if (R_GLSL_UpdateStaticParameters())
        R_GLSL_Restart_f();
    using glisprogram_t = GLboolean(APIENTRY *)(GLuint);
    const auto isprogram = reinterpret_cast<glisprogram_t>(SDL_GL_GetProcAddress("glIsProgram"));
    ASSERT_NE(isprogram, nullptr);
    // OpenGL keeps a deleted program as an object for as long as it is current. A false answer
    // therefore shows both that it was deleted and that it is no longer in use.
    EXPECT_FALSE(isprogram(old));
    // The lookup gives a fresh record that has not been built, so the next use compiles with the
    // new prefix.
    EXPECT_EQ(R_Shader_FindPermutation(SHADERMODE_GENERIC, SHADERPERMUTATION_DIFFUSE)->compiled, 0);
    Cvar_SetValueQuick(&r_celshading, 0);
    R_GLSL_UpdateStaticParameters();
}

TEST_F(Shader, TextureUnitsFollowTheSamplerOrderAsTheProgramHoldsThem)
{
    // The mixture brings in many samplers at once, while others stay unused and leave gaps in the
    // sampler order.
    const std::uint64_t permutation = SHADERPERMUTATION_DIFFUSE | SHADERPERMUTATION_SPECULAR |
                                      SHADERPERMUTATION_CUBEFILTER | SHADERPERMUTATION_SHADOWMAP2D |
                                      SHADERPERMUTATION_FOGOUTSIDE | SHADERPERMUTATION_COLORMAPPING;
    const unsigned int program = Build(SHADERMODE_LIGHTSOURCE, permutation);
    ASSERT_NE(program, 0u);
    const shader_permutation_t *p = R_Shader_FindPermutation(SHADERMODE_LIGHTSOURCE, permutation);
    // Units are handed out without gaps: if the program holds samplers 0, 2 and 5, they get units
    // 0, 1 and 2, and the ones between get -1.
    int next = 0;
    for (int i = 0; i < SHADERSAMPLER_COUNT; ++i) {
        if (p->samplerloc[i] < 0) {
            EXPECT_EQ(p->tex[i], -1) << shader_sampler_names[i];
            continue;
        }
        EXPECT_EQ(p->tex[i], next++) << shader_sampler_names[i];
        // Starting from -1 makes a query that writes nothing fail the comparison. The value is
        // read back from the linked program, so the record and the driver's state are checked
        // against each other.
        GLint unit = -1;
        gl_entry.glGetUniformiv(program, p->samplerloc[i], &unit);
        EXPECT_EQ(unit, p->tex[i]) << shader_sampler_names[i];
    }
    EXPECT_GE(next, 8) << "colour, normal, gloss, pants, shirt, fog mask, attenuation, cube, shadow map";
}

TEST_F(Shader, TheSkeletalBlockIsBoundToPointZero)
{
    vid.support.glshaderversion = 140;
    // The skeletal shader takes its bones from a uniform block, so without uniform buffers there
    // would be no block to look up.
    ASSERT_TRUE(vid.support.arb_uniform_buffer_object);
    const unsigned int program = Build(SHADERMODE_DEPTH_OR_SHADOW, SHADERPERMUTATION_SKELETAL);
    ASSERT_NE(program, 0u);
    const shader_permutation_t *p = R_Shader_FindPermutation(SHADERMODE_DEPTH_OR_SHADOW, SHADERPERMUTATION_SKELETAL);
    // The index is where the linker put the block in this program; the binding is the point that
    // buffers are attached to. They are separate numbers, and only the second is fixed at 0.
    ASSERT_GE(p->skeletal_block_index, 0);
    EXPECT_EQ(p->skeletal_block_binding, 0);
    GLint binding = -1;
    gl_entry.glGetActiveUniformBlockiv(program, GLuint(p->skeletal_block_index), GL_UNIFORM_BLOCK_BINDING, &binding);
    EXPECT_EQ(binding, 0);
    // Without the skeletal bit the program has no such block, and both fields must say -1 so that
    // a draw can tell that there is nothing to bind.
    const shader_permutation_t *bare = R_Shader_FindPermutation(SHADERMODE_DEPTH_OR_SHADOW, 0);
    R_Shader_BuildPermutation(const_cast<shader_permutation_t *>(bare), SHADERMODE_DEPTH_OR_SHADOW, 0);
    EXPECT_EQ(bare->skeletal_block_index, -1);
    EXPECT_EQ(bare->skeletal_block_binding, -1);
}

TEST_F(Shader, TheBuiltinTextsAreJoinedAndNamedByTheirChecksum)
{
    // The modes of a language share one text, so it is joined from the first entry's
    // null-terminated list and compared with what each entry holds.
    for (const shader_mode_desc_t *table : {glslshadermodeinfo, hlslshadermodeinfo}) {
        std::string joined;
        for (const char *const *line = table[0].builtinstring; *line; ++line)
            joined += *line;
        const std::string extension = table[0].extension;
        for (int mode = 0; mode < int(SHADERMODE_COUNT); ++mode) {
            EXPECT_EQ(table[mode].builtinstring_joined, joined);
            // The checksum is part of the file name, so a replacing file stops matching as soon as
            // the built-in text changes. For the extension glsl the name is glsl/combined_crc, the
            // number and .glsl.
            EXPECT_EQ(table[mode].builtincrc, int(CRC16_Block(joined.data(), joined.size())));
            EXPECT_EQ(std::string(table[mode].filename_crc),
                      extension + "/combined_crc" + std::to_string(table[mode].builtincrc) + "." + extension);
        }
    }
}

// Bottom left, bottom right, top right, top left: the same corner order as the positions in
// DrawQuadKeepingArrays.
constexpr float quad_texcoords[] = {0, 0, 1, 0, 1, 1, 0, 1};

// Drawing through the store: a quad over the whole window with the generic
// shader and 1 x 1 textures, compared with the texels and the vertex colour.
class ShaderPixels : public Shader {
protected:
    // Optional, because the game directory is to be made after the backend is up and removed at a
    // chosen point of TearDown, not whenever the fixture object goes.
    std::optional<tempgame_t> game;
    rtexturepool_t *pool = nullptr;
    gl_matrixstate_t savedmatrices;
    void SetUp() override
    {
        Shader::SetUp();
        if (HasFatalFailure())
            return;
        game.emplace("shader", false);
        // The texture module has to run before a pool can be allocated from it; TearDown goes the
        // other way and frees the pool first.
        TextureModule_Start(RP_GL20);
        pool = R_AllocTexturePool();
        savedmatrices = gl_matrices;
        UseIdentityView();
        GL_DepthTest(0);
        // One and zero replace the target with the shader's output, so the pixel read back is the
        // shader's result with nothing mixed in.
        GL_BlendFunc(GL_ONE, GL_ZERO);
    }
    void TearDown() override
    {
        // gl_matrices is shared between tests. The pool, the module and the game directory then go
        // before Shader::TearDown ends the backend.
        gl_matrices = savedmatrices;
        R_FreeTexturePool(&pool);
        TextureModule_Stop();
        game.reset();
        Shader::TearDown();
    }
    // Clip space is model space: the projection and model matrices through the
    // backend, which sends them to the device on the fixed-function paths.
    void UseIdentityView() const
    {
        mat4_t identity;
        Mat4_SetIdentity(&identity);
        r_viewport_t viewport;
        // The final pair, 1 and -1, keeps the sign of z. The depth test below relies on it: a
        // vertex at z 0.25 ends up at window depth (0.25 + 1) / 2 = 0.625.
        R_Viewport_InitOrtho(&viewport, &identity, 0, 0, contextwidth, contextheight, -1, -1, 1, 1, 1, -1, nullptr);
        R_SetViewport(&viewport);
        R_SetEntityMatrix(&identity);
    }
    rtexture_t *Texel(const char *name, std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint8_t a)
    {
        // The order of the parameters is the byte order of TEXTYPE_BGRA. With a single texel, each
        // texture coordinate reads the same value, so results don't depend on filtering.
        const std::uint8_t pixel[4] = {b, g, r, a};
        return R_LoadTexture2D(pool, name, 1, 1, pixel, TEXTYPE_BGRA, TEXF_ALPHA | TEXF_CLAMP, -1, nullptr);
    }
    // Draws the quad in the colour and reads the window's middle pixel (B, G, R, A).
    std::array<int, 4> DrawQuad(const float *color)
    {
        // The second texture of the generic shader is sampled with array 1. This call overwrites
        // that array, which is why the lit modes use the other function.
        R_Mesh_TexCoordPointer(1, 2, GL_FLOAT, sizeof(float[2]), quad_texcoords, nullptr, 0);
        return DrawQuadKeepingArrays(color);
    }
    // The same with the caller's texture-coordinate arrays 1 and above.
    std::array<int, 4> DrawQuadKeepingArrays(const float *color)
    {
        static const float positions[] = {-1, -1, 0, 1, -1, 0, 1, 1, 0, -1, 1, 0};
        float colors[16];
        // The colour is repeated for the four corners, so interpolation leaves it the same across
        // the quad.
        for (int v = 0; v < 4; ++v)
            std::copy(color, color + 4, colors + v * 4);
        R_Mesh_VertexPointer(3, GL_FLOAT, sizeof(float[3]), positions, nullptr, 0);
        R_Mesh_ColorPointer(4, GL_FLOAT, sizeof(float[4]), colors, nullptr, 0);
        R_Mesh_TexCoordPointer(0, 2, GL_FLOAT, sizeof(float[2]), quad_texcoords, nullptr, 0);
        static const int elements[] = {0, 1, 2, 0, 2, 3};
        // Without the clear, a draw that produced nothing would hand back the pixels of the draw
        // before it.
        GL_Clear(GL_COLOR_BUFFER_BIT, nullptr, 1, 0);
        R_Mesh_Draw(0, 4, 0, 2, elements, nullptr, 0, nullptr, nullptr, 0);
        const std::vector<std::uint8_t> pixels = ReadPixelsBGRA();
        // Pixels are four bytes each in rows of contextwidth. In a window of 640 by 480 this is
        // (240 * 640 + 320) * 4 = 615680.
        const std::size_t middle = (std::size_t(contextheight / 2) * contextwidth + contextwidth / 2) * 4;
        return {pixels[middle], pixels[middle + 1], pixels[middle + 2], pixels[middle + 3]};
    }
};

int Pixel_Byte(float value)
{
    // Clamped as a colour target clamps, then rounded to the nearest byte: 0.5 gives 127.5 and so
    // 128, and 1.15 gives 255.
    return int(std::lround(std::clamp(value, 0.0f, 1.0f) * 255));
}

TEST_F(ShaderPixels, TheGenericModesMatchTheTexelsAndTheVertexColour)
{
    const float first[4] = {0.8f, 0.4f, 0.2f, 0.6f};       // R, G, B, A
    const float second[4] = {0.5f, 0.25f, 1.0f, 0.5f};
    // The arrays are in R, G, B, A order and Texel takes B, G, R, A, hence the indices 2, 1, 0, 3.
    rtexture_t *a = Texel("first", Pixel_Byte(first[2]), Pixel_Byte(first[1]), Pixel_Byte(first[0]),
                          Pixel_Byte(first[3]));
    rtexture_t *b = Texel("second", Pixel_Byte(second[2]), Pixel_Byte(second[1]), Pixel_Byte(second[0]),
                          Pixel_Byte(second[3]));
    const float vertex[4] = {0.5f, 1.0f, 0.75f, 1.0f};
    struct case_t {
        const char *what;
        bool textured, twotextures, suppressalpha;
        int mode;
    };
    const case_t cases[] = {
        {"untextured: the vertex colour", false, false, false, GL_MODULATE},
        {"one texture, modulate", true, false, false, GL_MODULATE},
        {"one texture, alpha suppressed", true, false, true, GL_MODULATE},
        {"colour mapping multiplies", true, true, false, GL_MODULATE},
        {"glow adds", true, true, false, GL_ADD},
        {"vertex texture blend mixes by the second alpha", true, true, false, GL_DECAL},
    };
    for (const case_t &c : cases) {
        R_SetupShader_Generic(c.textured ? a : nullptr, c.twotextures ? b : nullptr, c.mode, 1, false, true,
                              c.suppressalpha);
        const std::array<int, 4> got = DrawQuad(vertex);
        float expected[4];
        // Traced for red, the vertex 0.5 times the first texel 0.8 is 0.4. Modulate then gives 0.4
        // * 0.5 = 0.2, glow 0.4 + 0.5 = 0.9, and the blend 0.4 + (0.5 - 0.4) * 0.5 = 0.45. Alpha
        // differs: glow multiplies it and the blend leaves it alone.
        for (int i = 0; i < 4; ++i) {
            float v = vertex[i];
            if (c.textured)
                v *= (c.suppressalpha && i == 3) ? 1 : first[i];
            if (c.twotextures) {
                if (c.mode == GL_MODULATE)
                    v *= second[i];
                else if (c.mode == GL_ADD)
                    v = i < 3 ? v + second[i] : v * second[i];
                else if (i < 3)
                    v = v + (second[i] - v) * second[3];
            }
            expected[i] = v;
        }
        const int bgra[4] = {Pixel_Byte(expected[2]), Pixel_Byte(expected[1]), Pixel_Byte(expected[0]),
                             Pixel_Byte(expected[3])};
        // Texels were rounded to bytes before the shader multiplied them and the result is rounded
        // again, so two steps of difference are allowed.
        for (int i = 0; i < 4; ++i)
            EXPECT_LE(std::abs(got[i] - bgra[i]), 2) << c.what << " channel " << i;
    }
}

// The same generic set-ups on the fixed-function paths: each frame as the
// shader path drew it, within 1 (path 0 has one unit).
TEST_F(ShaderPixels, TheFixedFunctionSetUpsDrawWhatTheShaderPathDraws)
{
    // Four different texels, unlike the single ones above, so that a wrong texture coordinate on a
    // fixed-function path shows up as a different picture.
    const std::uint8_t four[16] = {40, 80, 200, 255, 220, 30, 90, 128, 0, 255, 128, 64, 128, 128, 10, 200};
    rtexture_t *a = R_LoadTexture2D(pool, "four", 2, 2, four, TEXTYPE_BGRA, TEXF_ALPHA | TEXF_CLAMP, -1, nullptr);
    rtexture_t *b = Texel("second", 255, 64, 128, 96);
    const float vertex[4] = {0.5f, 1.0f, 0.75f, 0.8f};
    struct case_t {
        const char *what;
        rtexture_t *first, *second;
        int mode;
        int lowestpath;                    // the first fixed path that can draw it
    };
    const case_t cases[] = {
        {"untextured", nullptr, nullptr, GL_MODULATE, RP_GL11},
        {"one texture", a, nullptr, GL_MODULATE, RP_GL11},
        {"colour mapping", a, b, GL_MODULATE, RP_GL13},
        {"glow", a, b, GL_ADD, RP_GL13},
        {"vertex texture blend", a, b, GL_DECAL, RP_GL13},
    };
    // The shader frames are taken first, while the backend is still on the path that SetUp
    // started; the loop below moves it to the others.
    std::vector<std::vector<std::uint8_t>> shaderframes;
    for (const case_t &c : cases) {
        R_SetupShader_Generic(c.first, c.second, c.mode, 1, false, true, false);
        DrawQuad(vertex);
        shaderframes.push_back(ReadPixelsBGRA());
    }
    for (int path : {RP_GL13, RP_GL11}) {
        // Starting the backend again on another path resets its state, so the view, depth test and
        // blend function are set once more.
        StartBackend(path);
        UseIdentityView();
        GL_DepthTest(0);
        GL_BlendFunc(GL_ONE, GL_ZERO);
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const case_t &c = cases[i];
            // Paths are numbered in order of ability, so a case is skipped where the path is lower
            // than the one it needs: on RP_GL11 the three cases with two textures.
            if (path < c.lowestpath)
                continue;
            R_SetupShader_Generic(c.first, c.second, c.mode, 1, false, true, false);
            DrawQuad(vertex);
            // The whole frame is compared, not just its middle. An empty string means a match;
            // otherwise the text describes the difference.
            EXPECT_EQ(GLFrame_Compare(shaderframes[i], ReadPixelsBGRA(), contextwidth, 1), "")
                << c.what << " on path " << path;
        }
    }
}

TEST_F(ShaderPixels, TheDepthShaderWritesDepthAsColourThatDecodesBack)
{
    // The second argument asks for depth written as colour and the third for skeletal vertices, as
    // the rasteriser test below shows by the bits they set.
    R_SetupShader_DepthOrShadow(true, true, false);
    ASSERT_NE(r_glsl_permutation->program, 0u);
    const float white[4] = {1, 1, 1, 1};
    static const float positions[] = {-1, -1, 0.25f, 1, -1, 0.25f, 1, 1, 0.25f, -1, 1, 0.25f};
    R_Mesh_VertexPointer(3, GL_FLOAT, sizeof(float[3]), positions, nullptr, 0);
    (void)white;
    // Drawn directly, since the quad helpers set their own positions at z 0.
    gl_entry.glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
    const std::vector<std::uint8_t> pixels = ReadPixelsBGRA();
    const std::size_t middle = (std::size_t(contextheight / 2) * contextwidth + contextwidth / 2) * 4;
    // The sum comes down to red / 255 + green / 65536 + blue / 16777215, so each channel refines
    // the one before it. Red 159 and green 96 alone give about 0.624994, already within the
    // tolerance of 0.625.
    const double decoded = pixels[middle + 2] / 255.0 + pixels[middle + 1] / 255.0 * 255 / 65536 +
                           pixels[middle] / 255.0 * 255 / 16777215;
    EXPECT_NEAR(decoded, 0.625, 1.0 / 65536) << int(pixels[middle + 2]) << " " << int(pixels[middle + 1]) << " "
                                              << int(pixels[middle]);      // window depth of clip z 0.25
}

TEST_F(ShaderPixels, AReplacingFileInTheGameDirectoryIsCompiledInstead)
{
    // The dump writes the built-in text under the very name that the loader looks for, so editing
    // that file in place is enough to replace the text.
    const std::string dumped = Capture_Printed([] { R_Shader_Dump_f(); });
    const std::string name = glslshadermodeinfo[0].filename_crc;
    const std::filesystem::path path = std::string(fs_writedir) + name;
    ASSERT_TRUE(std::filesystem::exists(path)) << path << dumped;
    std::ifstream in(path, std::ios::binary);
    // The replacement covers 22 characters, the tab and the semicolon included. The new line does
    // not contain the searched text, so the loop below comes to an end.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The generic mode's output forced to red.
    for (std::size_t at = 0; (at = text.find("\tvx_FragColor = color;")) != std::string::npos;)
        text.replace(at, 22, "\tvx_FragColor = vec4(1.0, 0.0, 0.0, 1.0);");
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before the shader is selected.
    std::ofstream(path, std::ios::binary) << text;
    Cvar_SetValueQuick(&developer, 1);
    const std::string printed = Capture_PrintedPlain([] { R_SetupShader_GenericUntextured(false, true); });
    Cvar_SetValueQuick(&developer, 0);
    EXPECT_NE(printed.find("Loading shaders from file " + name + "...\n"), std::string::npos) << printed;
    // Blue vertices make the outcome unmistakable: the built-in text would give blue, and the
    // edited file ignores the vertex colour.
    const float blue[4] = {0, 0, 1, 1};
    const std::array<int, 4> got = DrawQuad(blue);
    EXPECT_EQ(got[2], 255) << "red from the file";
    EXPECT_EQ(got[0], 0);
}

TEST_F(ShaderPixels, CutOrMutatedFilesCompileOrFallBackWithTheFailureLine)
{
    Capture_Printed([] { R_Shader_Dump_f(); });
    const std::string name = glslshadermodeinfo[0].filename_crc;
    const std::filesystem::path path = std::string(fs_writedir) + name;
    std::ifstream in(path, std::ios::binary);
    const std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(original.empty());
    // A fixed seed makes a failing round repeatable; the index streamed with each expectation
    // tells which round it was.
    std::mt19937 random(63);
    for (int i = 0; i < 50; ++i) {
        std::string copy = original;
        // Odd rounds cut the file anywhere, down to nothing at all. Even rounds overwrite up to
        // eight bytes with 7-bit values, which may include a zero byte in the middle of the text.
        if (i % 2)
            copy.resize(random() % copy.size());
        else
            for (int n = 0; n < 8; ++n)
                copy[random() % copy.size()] = char(random() % 128);
        std::ofstream(path, std::ios::binary) << copy;
        // The restart comes after the file is written; it empties the store, so the selection
        // below compiles from the new contents instead of finding a program of an earlier round.
        R_GLSL_Restart_f();
        const std::uint32_t mode = random() % SHADERMODE_COUNT;
        const std::string printed = Capture_PrintedPlain([mode] { R_Shader_SelectPermutation(mode, 0x41); });
        const bool failed = printed.find("failed!  some features may not work properly.") != std::string::npos;
        // Two outcomes are accepted: a program, possibly of a fallback, or the printed failure.
        // Neither one would mean that a failure went by silently.
        EXPECT_TRUE(failed || r_glsl_permutation->program) << i;
        // Ending without a program is allowed only once the fallback search has gone all the way
        // down to no bits.
        if (!r_glsl_permutation->program) {
            EXPECT_EQ(r_glsl_permutation->permutation, 0u) << i;
        }
    }
}

TEST_F(ShaderPixels, TheDepthShaderBindsTheBatchsBoneRangeToTheSkeletalBlock)
{
    vid.support.glshaderversion = 140;
    float bones[64] = {};                  // the buffer's 256 bytes
    r_meshbuffer_t *buffer = R_Mesh_CreateMeshBuffer(bones, sizeof(bones), "bones", false, true, false, false);
    ASSERT_NE(buffer, nullptr);
    // r_surface is global, so its bone fields are saved and put back by hand at the end.
    const surface_array_t<float> saved = r_surface.batch_bone_transforms;
    const int savedcount = r_surface.batch_bone_transform_count;
    // The batch's bones start 64 bytes into the buffer. A bind that ignored the offset or took the
    // whole buffer would give other numbers than the ones expected below.
    r_surface.batch_bone_transforms = {bones, buffer, 64};
    r_surface.batch_bone_transform_count = 2;
    GLRecord_Start();
    R_SetupShader_DepthOrShadow(true, false, true);
    GLRecord_Stop();
    ASSERT_GE(r_glsl_permutation->skeletal_block_binding, 0);
    // Binding point 0 and offset 64, then the size: two bones of three rows of four floats are 2 *
    // 48 = 96 bytes, which end at byte 160 of the 256.
    const std::string expected = "glBindBufferRange(35345, 0, " + std::to_string(buffer->bufferobject) + ", 64, 96)";
    const std::vector<std::string> &calls = GLRecord_Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), expected), calls.end()) << expected;
    r_surface.batch_bone_transforms = saved;
    r_surface.batch_bone_transform_count = savedcount;
    R_Mesh_DestroyMeshBuffer(buffer);
}

// Which pixels a frame drew (any channel lit), rows bottom-up.
std::vector<bool> Frame_Covered(const std::vector<std::uint8_t> &pixels)
{
    // One flag for each pixel of four bytes. Alpha is left out, so a pixel with black colour
    // counts as not drawn whatever its alpha.
    std::vector<bool> covered(pixels.size() / 4);
    for (std::size_t i = 0; i < covered.size(); ++i)
        covered[i] = pixels[i * 4] || pixels[i * 4 + 1] || pixels[i * 4 + 2];
    return covered;
}

// How many pixels of a lie further than one pixel from every pixel of b.
int Frame_FarFrom(const std::vector<bool> &a, const std::vector<bool> &b, int width, int height)
{
    // The measure goes one way. If a is empty the result is 0 whatever b holds, so callers that
    // want equal shapes have to ask in both directions.
    int far = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            if (!a[std::size_t(y) * width + x])
                continue;
            bool near = false;
            // Searches the 3 by 3 block around the pixel and stops at the first hit. Neighbours
            // outside the window count as not covered. A pixel at (5, 5) is near one at (6, 6) but
            // far from one at (7, 5).
            for (int dy = -1; dy <= 1 && !near; ++dy)
                for (int dx = -1; dx <= 1 && !near; ++dx) {
                    const int nx = x + dx, ny = y + dy;
                    near = nx >= 0 && ny >= 0 && nx < width && ny < height && b[std::size_t(ny) * width + nx];
                }
            far += !near;
        }
    return far;
}

// The skeletal fixture's bent pose skinned on the device from bones in the
// frame's uniform store covers the pose skinned on the CPU within 1 pixel.
TEST_F(ShaderPixels, BonesFromTheUniformStoreSkinTheFixtureAsTheCPUDoes)
{
    vid.support.glshaderversion = 140;
    // Bone b's transform from the bind pose to the bent one, three rows of four.
    float bones[SKELFIXTURE_BONES][3][4];
    // A vertex is stored in its bind position, so its bone's matrix first undoes the bind pose and
    // then applies the bent one: posed times the inverse of base. A bone that does not move ends
    // up with the identity.
    for (int b = 0; b < SKELFIXTURE_BONES; ++b) {
        float posed[3][4], base[3][4], inverse[3][4];
        SkelFixture_AbsolutePose(1, b, posed);
        SkelFixture_AbsolutePose(0, b, base);
        SkelFixture_Invert(base, inverse);
        SkelFixture_Concat(posed, inverse, bones[b]);
    }
    R_BufferData_BeginFrame();
    // Storing another block first pushes the fixture's bones to an offset above 0, which the
    // assertion confirms. A draw that bound the store from its start would then read the zeros and
    // lose the shape.
    int offset = 0;
    const float other[12] = {};            // another entity's bone, stored first
    R_BufferData_Store(sizeof(other), other, R_BUFFERDATA_UNIFORM, &offset);
    r_meshbuffer_t *buffer = R_BufferData_Store(sizeof(bones), bones, R_BUFFERDATA_UNIFORM, &offset);
    ASSERT_NE(buffer, nullptr);
    ASSERT_GT(offset, 0);
    constexpr int corners = 8;
    // Three sets of the same box: bind positions with bones and weights for the device, positions
    // already posed on the CPU, and plain bind positions to show how far the pose moves it.
    r_vertexmesh_t gpu[corners] = {}, cpu[corners] = {}, bind[corners] = {};
    for (int v = 0; v < corners; ++v) {
        SkelFixture_Vertex(v, gpu[v].vertex3f);
        std::copy_n(gpu[v].vertex3f, 3, bind[v].vertex3f);
        SkelFixture_Posed(1, v, true, cpu[v].vertex3f);
        // The first four influences, their bytes summing to 255 as the loaders store them.
        std::vector<skelfixture_weight_t> weights = SkelFixture_Weights(v, true);
        // The vertex format has room for four influences. Their weights are divided by the new
        // total, so dropping any does not shrink the vertex towards the origin.
        weights.resize(std::min<std::size_t>(weights.size(), 4));
        float total = 0;
        for (const skelfixture_weight_t &w : weights)
            total += w.weight;
        int left = 255;
        for (std::size_t i = 0; i < weights.size(); ++i) {
            // The last influence takes what is left, so rounding cannot spoil the sum: four
            // weights of 0.25 give 64, 64, 64 and 63. Unused slots keep weight 0 from the
            // initialisation.
            const int byte = i + 1 == weights.size() ? left : int(std::lround(weights[i].weight / total * 255));
            gpu[v].skeletalindex4ub[i] = std::uint8_t(weights[i].bone);
            gpu[v].skeletalweight4ub[i] = std::uint8_t(byte);
            left -= byte;
        }
    }
    // Model x and z across the window, the bent pose inside it.
    mat4_t identity, xz;
    Mat4_SetIdentity(&identity);
    // Swaps y and z, so that model z runs up the window and model y becomes depth. The matrix
    // equals its transpose, so it reads the same by rows or by columns.
    xz = {{{1, 0, 0, 0}, {0, 0, 1, 0}, {0, 1, 0, 0}, {0, 0, 0, 1}}};
    r_viewport_t viewport;
    // The window shows 80 units each way, x from -40 to 40 and z from -12 to 68, with model y from
    // -100 to 100 inside the depth range.
    R_Viewport_InitOrtho(&viewport, &identity, 0, 0, contextwidth, contextheight, -40, -12, 40, 68, -100, 100, nullptr);
    R_SetViewport(&viewport);
    R_SetEntityMatrix(&xz);
    const surface_array_t<float> saved = r_surface.batch_bone_transforms;
    const int savedcount = r_surface.batch_bone_transform_count;
    r_surface.batch_bone_transforms = {&bones[0][0][0], buffer, offset};
    r_surface.batch_bone_transform_count = SKELFIXTURE_BONES;
    // All three draws share the view and the shader mode and differ in the vertices and the
    // skeletal bit, so a difference in coverage comes from the skinning.
    const auto draw = [&](const r_vertexmesh_t *vertices, bool skeletal) {
        R_SetupShader_DepthOrShadow(true, false, skeletal);
        EXPECT_NE(r_glsl_permutation->program, 0u);
        R_Mesh_PrepareVertices_Mesh(corners, vertices, nullptr, 0);
        const float black[4] = {0, 0, 0, 0};
        GL_Clear(GL_COLOR_BUFFER_BIT, black, 1, 0);
        R_Mesh_Draw(0, corners, 0, 12, &meshfixture_boxtriangles[0][0], nullptr, 0, nullptr, nullptr, 0);
        return Frame_Covered(ReadPixelsBGRA());
    };
    const std::vector<bool> skinned = draw(gpu, true);
    const std::vector<bool> reference = draw(cpu, false);
    const std::vector<bool> unbent = draw(bind, false);
    // Asked in both directions: the first catches pixels that the device drew in excess, the
    // second pixels that it missed.
    EXPECT_EQ(Frame_FarFrom(skinned, reference, contextwidth, contextheight), 0);
    EXPECT_EQ(Frame_FarFrom(reference, skinned, contextwidth, contextheight), 0);
    // Guards against an empty success. If the bent pose covered almost the same pixels as the bind
    // pose, a shader that ignored the bones would pass as well.
    EXPECT_GT(Frame_FarFrom(unbent, reference, contextwidth, contextheight), 50) << "the pose moves the box";
    EXPECT_GT(std::count(reference.begin(), reference.end(), true), 200);
    r_surface.batch_bone_transforms = saved;
    r_surface.batch_bone_transform_count = savedcount;
    R_BufferData_FreeAll();
}

// The rasteriser's path: the selection and the per-draw values are recorded
// in its uniform slots and units.
class ShaderSoft : public Shader {
protected:
    void SetUp() override
    {
        Shader::SetUp();
        if (HasFatalFailure())
            return;
        // The base SetUp started the shader path. The backend is started again as the rasteriser,
        // and the texture module must be told the same path before textures are made.
        StartBackend(RP_SOFT);
        TextureModule_Start(RP_SOFT);
        pool = R_AllocTexturePool();
    }
    void TearDown() override
    {
        R_FreeTexturePool(&pool);
        TextureModule_Stop();
        Shader::TearDown();
    }
    rtexturepool_t *pool = nullptr;
};

TEST_F(ShaderSoft, TheRasteriserRecordsTheModeTheBitsTheSlotsAndTheUnits)
{
    const std::uint8_t pixel[4] = {1, 2, 3, 4};
    rtexture_t *a = R_LoadTexture2D(pool, "a", 1, 1, pixel, TEXTYPE_BGRA, 0, -1, nullptr);
    rtexture_t *b = R_LoadTexture2D(pool, "b", 1, 1, pixel, TEXTYPE_BGRA, 0, -1, nullptr);
    ASSERT_TRUE(a && b);
    // Each element gets its own value, 1 to 16 and 100 to 115, so swapped matrices or a transposed
    // upload cannot go unnoticed.
    for (int i = 0; i < 16; ++i) {
        gl_matrices.modelviewprojectionmatrix[i] = float(i + 1);
        gl_matrices.modelviewmatrix[i] = float(100 + i);
    }
    cl.time = 2.5;
    R_SetupShader_Generic(a, b, GL_ADD, 1, false, true, false);
    EXPECT_EQ(vxsoft.shadermode, int(SHADERMODE_GENERIC));
    // The first texture shows up as the diffuse bit, the second as the specular bit and GL_ADD as
    // the glow bit. The record holds 32 bits, hence the cast.
    EXPECT_EQ(vxsoft.shaderpermutation, std::uint32_t(SHADERPERMUTATION_VIEWTINT | SHADERPERMUTATION_DIFFUSE |
                                                      SHADERPERMUTATION_SPECULAR | SHADERPERMUTATION_GLOW));
    // A slot is four floats, so a matrix fills four of them: 86 to 89 for the modelview-projection
    // and 90 to 93 for the modelview.
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(vxsoft.uniform4f[86 * 4 + i], float(i + 1));
        EXPECT_EQ(vxsoft.uniform4f[90 * 4 + i], float(100 + i));
    }
    // 2.5 is exact in binary, so the time survives the conversion to float and can be compared for
    // equality.
    EXPECT_EQ(vxsoft.uniform4f[30 * 4], 2.5f);
    EXPECT_EQ(vxsoft.textures[0], a->texnum);
    EXPECT_EQ(vxsoft.textures[1], b->texnum);
    R_SetupShader_DepthOrShadow(true, true, true);
    EXPECT_EQ(vxsoft.shadermode, int(SHADERMODE_DEPTH_OR_SHADOW));
    EXPECT_EQ(vxsoft.shaderpermutation, std::uint32_t(SHADERPERMUTATION_DEPTHRGB | SHADERPERMUTATION_SKELETAL));
    cl.time = 0;
}

// The height table's texel at texture coordinate (s, t), filtered linearly
// with the edges clamped, as four fractions B, G, R, A.
std::array<float, 4> Fog_HeightTexel(float s, float t)
{
    const int size = r_fogstate.heighttexture_size;
    const auto axis = [size](float c, int *lo, int *hi) {
        // Texel centres lie at half steps, hence the 0.5. With a size of 4, c = 0.5 gives x = 1.5,
        // an even mix of texels 1 and 2. At c = 0 the -0.5 is clamped to texel 0, and at c = 1
        // both neighbours are texel 3.
        const float x = std::clamp(c * size - 0.5f, 0.0f, float(size - 1));
        *lo = int(x);
        *hi = std::min(*lo + 1, size - 1);
        return x - float(*lo);
    };
    int x0, x1, y0, y1;
    const float fx = axis(s, &x0, &x1), fy = axis(t, &y0, &y1);
    const auto at = [size](int x, int y, int c) {
        return r_fogstate.heighttable[(std::size_t(y) * size + x) * 4 + c] / 255.0f;
    };
    std::array<float, 4> texel;
    // Blends along x in the two rows and then between the rows by the fraction in y, the way
    // linear filtering does it on the device.
    for (int c = 0; c < 4; ++c)
        texel[c] = (at(x0, y0, c) * (1 - fx) + at(x1, y0, c) * fx) * (1 - fy) +
                   (at(x0, y1, c) * (1 - fx) + at(x1, y1, c) * fx) * fy;
    return texel;
}

// The fog mask with the height texture: its alpha at the point's and the
// view's heights in place of the fraction, read from the table as
// R_FogFactorAtPoint reads it; its colour (B, G, R) tints the fog.
float Fog_HeightTextureMask(const float *point, float tint[3])
{
    // The signed distance from the fog plane is negative below the top, where the fog is. The
    // point's height picks the table's column and the view's height its row. With k = -0.5, say, a
    // point on the plane reads coordinate 1 and one a unit below it reads 0.
    const float *plane = r_surface.fog_plane;
    const float dist = plane[0] * point[0] + plane[1] * point[1] + plane[2] * point[2] + plane[3];
    const float h = r_surface.fog_plane_view_dist, k = r_surface.fog_height_fade;
    const std::array<float, 4> texel = Fog_HeightTexel(1 - 2 * k * dist, 1 - 2 * k * h);
    std::copy_n(texel.begin(), 3, tint);
    // Points above the plane count as on it, so they add no depth of their own. From inside the
    // fog the view's depth h is added, as the ray then begins below the top.
    const float below = std::min(0.0f, dist);
    const float fade = r_fogstate.view_above ? k * below : k * (below + h);
    const float *eye = r_surface.local_vieworigin;
    const float distance = std::hypot(point[0] - eye[0], point[1] - eye[1], point[2] - eye[2]);
    // Distance along the ray, scaled by the texel's alpha and by a height factor of at most 1. The
    // result is cut to an entry of the table, and the clamp keeps a negative or far value at its
    // ends.
    const float index = r_surface.fog_masktable_multiplier * distance * texel[3] * std::min(1.0f, fade);
    return r_fogstate.masktable[std::clamp(int(index), 0, FOGMASKTABLEWIDTH - 1)];
}

// Fog through a quad that crosses the fog top (the plane y = 0 of clip
// space, which is model space here), seen from inside and from above, with
// and without a height texture: each pixel the mix of the fog colour and white
// by the mask at its point.
TEST_F(ShaderPixels, FogOverAQuadThroughThePlaneMatchesTheFogAtEachPoint)
{
    // Textures made in the main pool during this test land in the fixture's pool, which TearDown
    // frees. At the end the fog cache is forgotten before the pool is put back.
    rtexturepool_t *savedpool = r_main_texturepool;
    r_main_texturepool = pool;
    const std::string heightname = "textures/fogheight";
    Fog_WriteGradient(game->base(), heightname, {255, 255, 255, 255, 64, 255, 192, 200, 255, 96, 160, 140,
                                                 128, 200, 32, 60});
    rtexture_t *white = Texel("white", 255, 255, 255, 255);
    static const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const float fogcolor[3] = {0.25f, 0.5f, 1};
    struct case_t {
        const char *what;
        std::uint64_t permutation;
        float eye[3];
        bool heighttexture;
    };
    // The eye's y against the plane y = 0 decides the bit: 0.6 lies above the fog top and -0.4
    // within the fog. The eye stands off the quad in z, so the distance varies across the window.
    const case_t cases[] = {
        {"from above", SHADERPERMUTATION_FOGOUTSIDE, {0.2f, 0.6f, -2}, false},
        {"from inside", SHADERPERMUTATION_FOGINSIDE, {-0.3f, -0.4f, -1.5f}, false},
        {"from above, height texture", SHADERPERMUTATION_FOGOUTSIDE, {0.2f, 0.6f, -2}, true},
        {"from inside, height texture", SHADERPERMUTATION_FOGINSIDE, {-0.3f, -0.4f, -1.5f}, true},
    };
    for (const case_t &c : cases) {
        // Over a fade depth of the whole quad, so that the texture's rows and columns all show.
        r_fog = {.density = 256, .red = 0.25f, .green = 0.5f, .blue = 1, .alpha = 1, .start = 0, .end = 16384,
                 .height = 0, .fadedepth = c.heighttexture ? 1 : 0.125f};
        // Has to follow the assignment above, which resets the whole struct and so leaves the name
        // empty for the cases without a texture.
        if (c.heighttexture)
            std::strcpy(r_fog.heighttexturename, heightname.c_str());
        // The cache is dropped first, so that the update builds the tables and textures for this
        // case instead of keeping those of the one before.
        R_Fog_ForgetCache();
        R_Fog_UpdateFrame();
        ASSERT_NE(r_texture_fogattenuation, nullptr);
        ASSERT_EQ(r_texture_fogheighttexture != nullptr, c.heighttexture) << c.what;
        const std::uint64_t permutation = c.permutation | (c.heighttexture ? SHADERPERMUTATION_FOGHEIGHTTEXTURE : 0);
        // With this plane the distance of a point is simply its y, and the view's distance is the
        // eye's y. The same values go into r_surface for the CPU reference here and into the
        // uniforms for the shader below.
        const float plane[4] = {0, 1, 0, 0};
        std::copy(plane, plane + 4, r_surface.fog_plane);
        r_surface.fog_plane_view_dist = c.eye[1];
        r_surface.fog_height_fade = r_fogstate.height_fade;
        r_surface.fog_masktable_multiplier = r_fogstate.masktable_multiplier;
        std::copy(c.eye, c.eye + 3, r_surface.local_vieworigin);
        r_fogstate.view_above = c.eye[1] >= 0;
        R_Shader_SelectPermutation(SHADERMODE_FLATCOLOR, permutation);
        const shader_permutation_t *p = r_glsl_permutation;
        ASSERT_NE(p->program, 0u) << c.what;
        // A fallback to fewer bits would also give a program, but one without the fog under test,
        // so the bits are checked as well.
        ASSERT_EQ(p->permutation, permutation) << c.what;
        // glUniform calls act on the program that is current, so they have to come after the
        // selection. Uniforms that the program lacks have location -1, which OpenGL ignores.
        gl_entry.glUniform1f(p->loc[SHADERUNIFORM_ALPHA], 1);
        gl_entry.glUniform3f(p->loc[SHADERUNIFORM_COLOR_AMBIENT], 1, 1, 1);
        gl_entry.glUniform3f(p->loc[SHADERUNIFORM_FOGCOLOR], fogcolor[0], fogcolor[1], fogcolor[2]);
        gl_entry.glUniform4f(p->loc[SHADERUNIFORM_FOGPLANE], plane[0], plane[1], plane[2], plane[3]);
        gl_entry.glUniform1f(p->loc[SHADERUNIFORM_FOGPLANEVIEWDIST], r_surface.fog_plane_view_dist);
        gl_entry.glUniform1f(p->loc[SHADERUNIFORM_FOGRANGERECIP], r_fogstate.range_recip);
        gl_entry.glUniform1f(p->loc[SHADERUNIFORM_FOGHEIGHTFADE], r_surface.fog_height_fade);
        gl_entry.glUniform3f(p->loc[SHADERUNIFORM_EYEPOSITION], c.eye[0], c.eye[1], c.eye[2]);
        gl_entry.glUniformMatrix4fv(p->loc[SHADERUNIFORM_TEXMATRIX], 1, GL_FALSE, identity);
        R_Mesh_TexBind(p->tex[SHADERSAMPLER_COLOR], white);
        R_Mesh_TexBind(p->tex[SHADERSAMPLER_FOGMASK], r_texture_fogattenuation);
        if (c.heighttexture)
            R_Mesh_TexBind(p->tex[SHADERSAMPLER_FOGHEIGHTTEXTURE], r_texture_fogheighttexture);
        const float none[4] = {1, 1, 1, 1};
        DrawQuad(none);
        const std::vector<std::uint8_t> pixels = ReadPixelsBGRA();
        int worst = 0;
        float least = 1, most = 0;
        for (int y = 0; y < contextheight; ++y)
            for (int x = 0; x < contextwidth; ++x) {
                // The centre of the pixel in clip space, where the shader evaluates it. In a
                // window 640 wide, x = 0 gives 0.5 * 2 / 640 - 1, about -0.998.
                const float point[3] = {(x + 0.5f) * 2 / contextwidth - 1, (y + 0.5f) * 2 / contextheight - 1, 0};
                float tint[3] = {1, 1, 1};
                const float mask = c.heighttexture ? Fog_HeightTextureMask(point, tint) : R_FogFactorAtPoint(point);
                least = std::min(least, mask);
                most = std::max(most, mask);
                for (int ch = 0; ch < 3; ++ch) {
                    // fogcolor is in R, G, B order while the pixels and the tint are in B, G, R,
                    // so only the colour's index is turned round.
                    const float fog = fogcolor[2 - ch] * tint[ch];
                    // The surface is white, so mixing fog and surface by the mask reduces to this:
                    // a mask of 1 leaves white and 0 leaves the fog colour. For red, fog 0.25 with
                    // mask 0.5 gives 0.625, byte 159.
                    const int expected = Pixel_Byte(fog + (1 - fog) * mask);
                    worst = std::max(worst, std::abs(pixels[(std::size_t(y) * contextwidth + x) * 4 + ch] - expected));
                }
            }
        EXPECT_LE(worst, 3) << c.what;
        // The comparison means little if the mask is almost the same everywhere. This and the next
        // line require thick fog somewhere and a spread of masks over the quad.
        EXPECT_LT(least, 0.5f) << c.what << ": the quad holds thick fog";
        EXPECT_GT(most - least, 0.3f) << c.what << ": and thinner parts";
    }
    R_Fog_ForgetCache();
    r_main_texturepool = savedpool;
    r_fog = {};
}

float Vector_Dot(const float *a, const float *b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Each lit mode at the window's middle point over a flat quad whose tangent
// space is model space: the ambient term plus the diffuse term of the mode's
// light direction and colour, times the light source's attenuation.
TEST_F(ShaderPixels, TheLitModesMatchTheirTexturesAndUniforms)
{
    // The colour and light values differ between channels, so a swapped channel or a mixed-up
    // uniform changes the result. The textures are single texels, which leaves the lighting as the
    // thing that varies.
    const float diffuse[3] = {0.8f, 0.6f, 0.4f};
    const float lightmap[3] = {0.4f, 0.8f, 0.2f};
    const float vertex[4] = {0.6f, 0.2f, 1.0f, 1.0f};
    const float ambient[3] = {0.2f, 0.1f, 0.3f};
    const float light[3] = {0.5f, 0.6f, 0.4f};
    const float lightcolor[3] = {0.9f, 0.7f, 0.5f};
    const float eye[3] = {1.5f, -0.2f, 0.8f};
    const float lightposition[3] = {-0.5f, 0.4f, 1.5f};
    const std::uint8_t deluxebytes[3] = {170, 102, 230};   // R, G, B of a direction as (d + 1) / 2
    const std::uint8_t attenuationbyte = 153;
    rtexture_t *color = Texel("color", Pixel_Byte(diffuse[2]), Pixel_Byte(diffuse[1]), Pixel_Byte(diffuse[0]), 255);
    rtexture_t *lightmaptexture =
        Texel("lightmap", Pixel_Byte(lightmap[2]), Pixel_Byte(lightmap[1]), Pixel_Byte(lightmap[0]), 255);
    rtexture_t *flat = Texel("normal", 255, 128, 128, 255);      // straight out of the surface
    rtexture_t *deluxe = Texel("deluxe", deluxebytes[2], deluxebytes[1], deluxebytes[0], 255);
    rtexture_t *attenuation = Texel("attenuation", attenuationbyte, attenuationbyte, attenuationbyte, 255);
    static const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    static const float svectors[] = {1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0};
    static const float tvectors[] = {0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0};
    static const float normals[] = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
    const float lightdir[3] = {0.6f, 0, 0.8f};
    const float up[3] = {0, 0, 1};
    // The centre of the very pixel that DrawQuadKeepingArrays reads. It is slightly off zero,
    // (320.5 * 2) / 640 - 1 = 0.0016 in a window 640 wide, and the directions to the eye and the
    // light start from it.
    const float middle[3] = {(contextwidth / 2 + 0.5f) * 2 / contextwidth - 1,
                             (contextheight / 2 + 0.5f) * 2 / contextheight - 1, 0};
    const float toeye[3] = {eye[0] - middle[0], eye[1] - middle[1], eye[2] - middle[2]};
    const float tolight[3] = {lightposition[0] - middle[0], lightposition[1] - middle[1],
                              lightposition[2] - middle[2]};
    // The bytes are decoded the way the shader reads the texture: 170, 102 and 230 become about
    // 0.333, -0.2 and 0.804, with a length near 0.893. The normalised z is then about 0.90, well
    // above the lower bound, so the lightmap is divided by 0.90.
    float deluxedir[3], deluxelength2 = 0;
    for (int i = 0; i < 3; ++i) {
        deluxedir[i] = deluxebytes[i] / 255.0f * 2 - 1;
        deluxelength2 += deluxedir[i] * deluxedir[i];
    }
    // Light from a model-space direction is divided by its normal component, at least 0.25.
    const float modelspacedivisor = std::max(0.25f, deluxedir[2] / std::sqrt(deluxelength2));
    const float modelspacelight[3] = {lightmap[0] / modelspacedivisor, lightmap[1] / modelspacedivisor,
                                      lightmap[2] / modelspacedivisor};
    const float white[3] = {1, 1, 1};
    // The normal map's texel as the shader reads it.
    float n[3] = {128 / 255.0f - 0.5f, 128 / 255.0f - 0.5f, 0.5f};
    // Byte 128 is not exactly one half, so the flat normal leans by about 0.004 in x and y once
    // normalised. The reference keeps that lean instead of assuming a straight normal.
    const float nlength = std::sqrt(Vector_Dot(n, n));
    for (float &c : n)
        c /= nlength;
    // Chooses the formula for the expected colour: ambient alone, ambient plus the vertex colour
    // or the lightmap, or a term that depends on the angle between normal and light.
    enum surface_t { FLAT, VERTEX, LIGHTMAP, DIRECTIONAL };
    struct case_t {
        const char *what;
        std::uint32_t mode;
        surface_t surface;
        const float *direction;            // DIRECTIONAL: the light direction (any length) and colour
        const float *color;
        float attenuation;
    };
    const case_t cases[] = {
        {"flat colour", SHADERMODE_FLATCOLOR, FLAT, nullptr, nullptr, 1},
        {"vertex colour", SHADERMODE_VERTEXCOLOR, VERTEX, nullptr, nullptr, 1},
        {"lightmap", SHADERMODE_LIGHTMAP, LIGHTMAP, nullptr, nullptr, 1},
        {"light direction", SHADERMODE_LIGHTDIRECTION, DIRECTIONAL, lightdir, lightcolor, 1},
        {"fake light from the eye", SHADERMODE_FAKELIGHT, DIRECTIONAL, toeye, white, 1},
        {"deluxe, model space", SHADERMODE_LIGHTDIRECTIONMAP_MODELSPACE, DIRECTIONAL, deluxedir, modelspacelight, 1},
        {"deluxe, tangent space", SHADERMODE_LIGHTDIRECTIONMAP_TANGENTSPACE, DIRECTIONAL, deluxedir, lightmap, 1},
        {"forced lightmap", SHADERMODE_LIGHTDIRECTIONMAP_FORCED_LIGHTMAP, DIRECTIONAL, up, lightmap, 1},
        {"forced vertex colour", SHADERMODE_LIGHTDIRECTIONMAP_FORCED_VERTEXCOLOR, DIRECTIONAL, up, vertex, 1},
        {"light source", SHADERMODE_LIGHTSOURCE, DIRECTIONAL, tolight, lightcolor, attenuationbyte / 255.0f},
    };
    for (const case_t &c : cases) {
        // The modes with a light direction are given the diffuse bit for their angular term; the
        // other three are drawn with no bits at all.
        R_Shader_SelectPermutation(c.mode, c.surface == DIRECTIONAL ? SHADERPERMUTATION_DIFFUSE : 0);
        const shader_permutation_t *p = r_glsl_permutation;
        ASSERT_NE(p->program, 0u) << c.what;
        // One sequence serves all the modes. A uniform that the current program does not use has
        // location -1, and setting it does nothing.
        gl_entry.glUniform1f(p->loc[SHADERUNIFORM_ALPHA], 1);
        gl_entry.glUniform3f(p->loc[SHADERUNIFORM_COLOR_AMBIENT], ambient[0], ambient[1], ambient[2]);
        gl_entry.glUniform3f(p->loc[SHADERUNIFORM_COLOR_DIFFUSE], light[0], light[1], light[2]);
        gl_entry.glUniform3f(p->loc[SHADERUNIFORM_LIGHTDIR], lightdir[0], lightdir[1], lightdir[2]);
        gl_entry.glUniform3f(p->loc[SHADERUNIFORM_LIGHTCOLOR], lightcolor[0], lightcolor[1], lightcolor[2]);
        gl_entry.glUniform3f(p->loc[SHADERUNIFORM_EYEPOSITION], eye[0], eye[1], eye[2]);
        gl_entry.glUniform3f(p->loc[SHADERUNIFORM_LIGHTPOSITION], lightposition[0], lightposition[1],
                             lightposition[2]);
        // With identity matrices the light's space is model space and texture coordinates arrive
        // unchanged, so the positions above can be used as they are.
        gl_entry.glUniformMatrix4fv(p->loc[SHADERUNIFORM_MODELTOLIGHT], 1, GL_FALSE, identity);
        gl_entry.glUniformMatrix4fv(p->loc[SHADERUNIFORM_TEXMATRIX], 1, GL_FALSE, identity);
        R_Mesh_TexBind(p->tex[SHADERSAMPLER_COLOR], color);
        R_Mesh_TexBind(p->tex[SHADERSAMPLER_NORMAL], flat);
        R_Mesh_TexBind(p->tex[SHADERSAMPLER_LIGHTMAP], lightmaptexture);
        R_Mesh_TexBind(p->tex[SHADERSAMPLER_DELUXEMAP], deluxe);
        R_Mesh_TexBind(p->tex[SHADERSAMPLER_ATTENUATION], attenuation);
        // Arrays 1 to 3 carry the tangent space, here the model axes, so directions need no
        // conversion. Array 4 borrows two floats per vertex from svectors as lightmap coordinates,
        // which is enough because the lightmap is a single texel.
        R_Mesh_TexCoordPointer(1, 3, GL_FLOAT, sizeof(float[3]), svectors, nullptr, 0);
        R_Mesh_TexCoordPointer(2, 3, GL_FLOAT, sizeof(float[3]), tvectors, nullptr, 0);
        R_Mesh_TexCoordPointer(3, 3, GL_FLOAT, sizeof(float[3]), normals, nullptr, 0);
        R_Mesh_TexCoordPointer(4, 2, GL_FLOAT, sizeof(float[2]), svectors, nullptr, 0);
        // The variant that keeps the arrays is needed here, as DrawQuad would put texture
        // coordinates over the S vectors in array 1.
        const std::array<int, 4> got = DrawQuadKeepingArrays(vertex);
        float ndotl = 0;
        // The direction may have any length, so the product is divided by it. A light behind the
        // surface gives 0 rather than a negative term.
        if (c.surface == DIRECTIONAL)
            ndotl = std::max(0.0f, Vector_Dot(n, c.direction) / std::sqrt(Vector_Dot(c.direction, c.direction)));
        for (int i = 0; i < 3; ++i) {
            // Traced for red: flat gives 0.8 * 0.2 = 0.16, byte 41; the vertex colour 0.8 * (0.2 +
            // 0.6 * 0.5) = 0.4, byte 102; and the light direction 0.16 + 0.8 * 0.5 * 0.802 * 0.9,
            // about 0.449, byte 114. Attenuation scales the ambient part too, by 153 / 255 = 0.6
            // for the light source.
            float expected = diffuse[i] * ambient[i];
            if (c.surface == VERTEX)
                expected = diffuse[i] * (ambient[i] + vertex[i] * light[i]);
            else if (c.surface == LIGHTMAP)
                expected = diffuse[i] * (ambient[i] + lightmap[i] * light[i]);
            else if (c.surface == DIRECTIONAL)
                expected = (expected + diffuse[i] * light[i] * ndotl * c.color[i]) * c.attenuation;
            // The pixel is in B, G, R order and i counts from red, hence 2 - i. Two steps are
            // allowed for rounding in the textures and in the target.
            EXPECT_LE(std::abs(got[2 - i] - Pixel_Byte(expected)), 2) << c.what << " channel " << i;
        }
    }
}

} // namespace
