// The permutation store on Mesa (llvmpipe): every mode of the built-in text
// compiles at each GLSL level, failed permutations fall back to fewer bits
// and stay failed until a restart, the per-draw uniforms of a repeated
// selection, the compile prefix's string lists, the static parameters, the
// texture units, the skeletal block, and the dump with a replacing file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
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
#include "gfx/gl_backend.h"
#include "gfx/gl_entry.h"
#include "gfx/vid.h"
#include "models/model_brush.h"
#include "render/gl_rmain.h"
#include "render/r_glsl.h"
#include "render/r_glsl_text.h"
#include "render/r_main_cvars.h"
#include "render/r_shadow_choice.h"
#include "render/r_shadow_cvars.h"

namespace {

// The store over a started backend on path 2, with the built-in texts joined.
class Shader : public GLBackendTest {
protected:
    void SetUp() override
    {
        GLBackendTest::SetUp();
        if (HasFatalFailure())
            return;
        savedversion = vid.support.glshaderversion;
        R_Main_RegisterVariables();
        for (cvar_t *variable : {&r_shadow_glossexact, &r_fxaa, &r_trippy})
            Cvar_RegisterVariable(variable);
        R_Shader_InitBuiltinTexts();
        R_GLSL_ResetPermutations();
        r_glsl_staticparms = 0;
    }
    void TearDown() override
    {
        if (gl_entry.glUseProgram)
            gl_entry.glUseProgram(0);
        R_GLSL_Restart_f();
        R_GLSL_FreePermutations();
        r_glsl_staticparms = 0;
        vid.support.glshaderversion = savedversion;
        failing_define = nullptr;
        gl_entry.glShaderSource = real_shadersource ? real_shadersource : gl_entry.glShaderSource;
        real_shadersource = nullptr;
        GLBackendTest::TearDown();
    }
    // Compiles (mode, permutation) once and returns its program.
    static unsigned int Build(std::uint32_t mode, std::uint64_t permutation)
    {
        shader_permutation_t *p = R_Shader_FindPermutation(mode, permutation);
        R_Shader_BuildPermutation(p, mode, permutation);
        return p->program;
    }
    // From now on every stage whose strings hold this define line gets a broken body.
    static void FailPermutationsWith(const char *define)
    {
        failing_define = define;
        real_shadersource = gl_entry.glShaderSource;
        gl_entry.glShaderSource = FailingShaderSource;
    }
    static void APIENTRY FailingShaderSource(GLuint shader, GLsizei count, const GLchar *const *strings,
                                             const GLint *lengths)
    {
        std::vector<const GLchar *> copy(strings, strings + count);
        for (const GLchar *s : copy)
            if (!std::strcmp(failing_define, "*") || !std::strcmp(s, failing_define))
                copy.back() = "this is not a shader\n";
        real_shadersource(shader, count, copy.data(), lengths);
    }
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
    vid.support.glshaderversion = 140;
    std::vector<std::string> failed;
    const std::string printed = Capture_Printed([&] {
        for (std::uint32_t mode = 0; mode < SHADERMODE_COUNT; ++mode)
            for (int bit = -1; bit < SHADERPERMUTATION_COUNT; ++bit) {
                const std::uint64_t permutation = bit < 0 ? 0 : std::uint64_t(1) << bit;
                if (!Build(mode, permutation))
                    failed.push_back(Shader_Name(mode, permutation));
            }
    });
    EXPECT_TRUE(failed.empty()) << failed.size() << " failed, first " << failed.front() << "\n" << printed;
    EXPECT_EQ(printed.find("failed"), std::string::npos) << printed;
}

TEST_F(Shader, EveryModeCompilesBareAtTheLowerVersions)
{
    for (int version : {130, 120, 110}) {
        R_GLSL_Restart_f();
        vid.support.glshaderversion = version;
        for (std::uint32_t mode = 0; mode < SHADERMODE_COUNT; ++mode)
            EXPECT_NE(Build(mode, 0), 0u) << "version " << version << Shader_Name(mode, 0);
    }
}

TEST_F(Shader, SeededCombinationsOfModeBitsAndStaticParametersLink)
{
    vid.support.glshaderversion = 140;
    std::mt19937 random(20261228);
    std::vector<std::string> failed;
    const std::string printed = Capture_Printed([&] {
        for (int i = 0; i < 200; ++i) {
            const std::uint32_t mode = random() % SHADERMODE_COUNT;
            std::uint64_t permutation = 0;
            for (int b = 0; b < 6; ++b)
                permutation |= std::uint64_t(1) << (random() % SHADERPERMUTATION_COUNT);
            // Static parameters change the prefix of every later build, so one restart each.
            r_glsl_staticparms = random() & ((1u << SHADERSTATICPARM_COUNT) - 1);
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
    FailPermutationsWith("#define USESPECULAR\n");
    GLRecord_Start();
    const std::string printed = Capture_PrintedPlain([] { R_Shader_SelectPermutation(SHADERMODE_LIGHTMAP, 0x2041); });
    ASSERT_NE(r_glsl_permutation, nullptr);
    EXPECT_EQ(r_glsl_permutation->permutation, 0x41u);
    EXPECT_NE(r_glsl_permutation->program, 0u);
    EXPECT_EQ(R_Shader_FindPermutation(SHADERMODE_LIGHTMAP, 0x41), r_glsl_permutation) << "cached under its own key";
    const shader_permutation_t *full = R_Shader_FindPermutation(SHADERMODE_LIGHTMAP, 0x2041);
    EXPECT_EQ(full->compiled, 1);
    EXPECT_EQ(full->program, 0u);
    EXPECT_EQ(full->loc[SHADERUNIFORM_ALPHA], -1);
    EXPECT_EQ(full->tex[SHADERSAMPLER_COLOR], -1);
    EXPECT_NE(printed.find("GLSL shader glsl/combined_crc"), std::string::npos) << printed;
    EXPECT_NE(printed.find(" lightmap diffuse fogoutside specular failed!  some features may not work properly."),
              std::string::npos)
        << printed;

    // Away and back: the failed record goes straight to the fallback search.
    R_Shader_SelectPermutation(SHADERMODE_GENERIC, 0);
    GLRecord_Clear();
    R_Shader_SelectPermutation(SHADERMODE_LIGHTMAP, 0x2041);
    EXPECT_EQ(GLRecord_Count("glCompileShader"), 0);
    EXPECT_EQ(r_glsl_permutation->permutation, 0x41u);

    R_GLSL_Restart_f();
    EXPECT_EQ(r_glsl_permutation, nullptr);
    GLRecord_Clear();
    R_Shader_SelectPermutation(SHADERMODE_LIGHTMAP, 0x2041);
    EXPECT_GT(GLRecord_Count("glCompileShader"), 0) << "compiled again after the restart";
    GLRecord_Stop();
}

TEST_F(Shader, TotalFailureLeavesTheModesPermutationZeroWithNoProgram)
{
    FailPermutationsWith("*");
    GLRecord_Start();
    Capture_Printed([] { R_Shader_SelectPermutation(SHADERMODE_FLATCOLOR, 0x801); });
    GLRecord_Stop();
    ASSERT_NE(r_glsl_permutation, nullptr);
    EXPECT_EQ(r_glsl_permutation->mode, SHADERMODE_FLATCOLOR);
    EXPECT_EQ(r_glsl_permutation->permutation, 0u);
    EXPECT_EQ(r_glsl_permutation->program, 0u);
    const std::vector<std::string> &calls = GLRecord_Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "glUseProgram(0)"), calls.end());
    EXPECT_EQ(GLRecord_Count("glUniformMatrix4fv"), 0);
}

TEST_F(Shader, ARepeatedSelectionSendsNoUseProgramButTheMatricesAndTheTime)
{
    const std::uint64_t permutation = SHADERPERMUTATION_TRIPPY;
    R_Shader_SelectPermutation(SHADERMODE_DEFERREDLIGHTSOURCE, permutation);
    ASSERT_NE(r_glsl_permutation->program, 0u);
    ASSERT_GE(r_glsl_permutation->loc[SHADERUNIFORM_MODELVIEWMATRIX], 0);
    ASSERT_GE(r_glsl_permutation->loc[SHADERUNIFORM_CLIENTTIME], 0);
    GLRecord_Start();
    R_Shader_SelectPermutation(SHADERMODE_DEFERREDLIGHTSOURCE, permutation);
    GLRecord_Stop();
    EXPECT_EQ(GLRecord_Count("glUseProgram"), 0);
    EXPECT_EQ(GLRecord_Count("glUniformMatrix4fv"), 2);
    EXPECT_EQ(GLRecord_Count("glUniform1f"), 1);
    EXPECT_EQ(GLRecord_Count("glCompileShader"), 0);
}

// Newlines before the text: where its first line stands.
int Shader_TextLine(const char *const *list, int count)
{
    int lines = 0;
    for (int i = 0; i < count - 1; ++i)
        for (const char *c = list[i]; *c; ++c)
            lines += *c == '\n';
    return lines;
}

TEST_F(Shader, StringListsHoldFortyNineOrFiftyOneStringsWithTheTextAtOneLine)
{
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
        int line = -1;
        for (std::uint64_t permutation : {std::uint64_t(0), std::uint64_t(0x2041), std::uint64_t(0xffffffff)})
            for (std::uint32_t staticparms : {0u, 0x3fffu}) {
                r_glsl_staticparms = staticparms;
                const char *list[SHADER_MAXSTRINGS];
                const int count =
                    R_Shader_BuildStageList(list, "#define VERTEX_SHADER\n", SHADERMODE_WATER, permutation, "TEXT");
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
    FailPermutationsWith("*");
    const std::string printed = Capture_PrintedPlain(
        [] { Build(SHADERMODE_LIGHTDIRECTIONMAP_FORCED_VERTEXCOLOR, 0xffffffff); });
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
    for (const source_t &source : sources)
        Cvar_SetValueQuick(source.variable, 0);
    Cvar_SetValueQuick(&r_glsl_postprocess, 0);
    Cvar_SetValueQuick(&r_glsl_offsetmapping_lod_distance, 32);
    R_GLSL_UpdateStaticParameters();
    ASSERT_EQ(r_glsl_staticparms, 0u);
    for (const source_t &source : sources) {
        Cvar_SetValueQuick(source.variable, 1);
        const bool uservec = source.bit >= SHADERSTATICPARM_POSTPROCESS_USERVEC1 &&
                             source.bit <= SHADERSTATICPARM_POSTPROCESS_USERVEC4;
        if (uservec) {
            EXPECT_FALSE(R_GLSL_UpdateStaticParameters()) << "the user vectors need r_glsl_postprocess";
            Cvar_SetValueQuick(&r_glsl_postprocess, 1);
        }
        EXPECT_TRUE(R_GLSL_UpdateStaticParameters()) << source.variable->name;
        EXPECT_EQ(r_glsl_staticparms, source.bit) << source.variable->name;
        Cvar_SetValueQuick(source.variable, 0);
        Cvar_SetValueQuick(&r_glsl_postprocess, 0);
        R_GLSL_UpdateStaticParameters();
    }
    struct choice_t {
        int pcf;
        bool sampler;
        std::uint32_t bits;
    };
    for (const choice_t &choice : {choice_t{1, false, SHADERSTATICPARM_SHADOWMAPPCF_1},
                                   choice_t{2, false, SHADERSTATICPARM_SHADOWMAPPCF_2},
                                   choice_t{5, true, SHADERSTATICPARM_SHADOWMAPPCF_2 | SHADERSTATICPARM_SHADOWSAMPLER}}) {
        r_shadow_shadowmappcf = choice.pcf;
        r_shadow_shadowmapsampler = choice.sampler;
        R_GLSL_UpdateStaticParameters();
        EXPECT_EQ(r_glsl_staticparms, choice.bits) << choice.pcf;
    }
    r_shadow_shadowmappcf = 0;
    r_shadow_shadowmapsampler = false;
    EXPECT_TRUE(R_GLSL_UpdateStaticParameters());

    const unsigned int old = Build(SHADERMODE_GENERIC, SHADERPERMUTATION_DIFFUSE);
    ASSERT_NE(old, 0u);
    Cvar_SetValueQuick(&r_celshading, 1);
    if (R_GLSL_UpdateStaticParameters())
        R_GLSL_Restart_f();
    using glisprogram_t = GLboolean(APIENTRY *)(GLuint);
    const auto isprogram = reinterpret_cast<glisprogram_t>(SDL_GL_GetProcAddress("glIsProgram"));
    ASSERT_NE(isprogram, nullptr);
    EXPECT_FALSE(isprogram(old));
    EXPECT_EQ(R_Shader_FindPermutation(SHADERMODE_GENERIC, SHADERPERMUTATION_DIFFUSE)->compiled, 0);
    Cvar_SetValueQuick(&r_celshading, 0);
    R_GLSL_UpdateStaticParameters();
}

TEST_F(Shader, TextureUnitsFollowTheSamplerOrderAsTheProgramHoldsThem)
{
    const std::uint64_t permutation = SHADERPERMUTATION_DIFFUSE | SHADERPERMUTATION_SPECULAR |
                                      SHADERPERMUTATION_CUBEFILTER | SHADERPERMUTATION_SHADOWMAP2D |
                                      SHADERPERMUTATION_FOGOUTSIDE | SHADERPERMUTATION_COLORMAPPING;
    const unsigned int program = Build(SHADERMODE_LIGHTSOURCE, permutation);
    ASSERT_NE(program, 0u);
    const shader_permutation_t *p = R_Shader_FindPermutation(SHADERMODE_LIGHTSOURCE, permutation);
    int next = 0;
    for (int i = 0; i < SHADERSAMPLER_COUNT; ++i) {
        if (p->samplerloc[i] < 0) {
            EXPECT_EQ(p->tex[i], -1) << shader_sampler_names[i];
            continue;
        }
        EXPECT_EQ(p->tex[i], next++) << shader_sampler_names[i];
        GLint unit = -1;
        gl_entry.glGetUniformiv(program, p->samplerloc[i], &unit);
        EXPECT_EQ(unit, p->tex[i]) << shader_sampler_names[i];
    }
    EXPECT_GE(next, 8) << "colour, normal, gloss, pants, shirt, fog mask, attenuation, cube, shadow map";
}

TEST_F(Shader, TheSkeletalBlockIsBoundToPointZero)
{
    vid.support.glshaderversion = 140;
    ASSERT_TRUE(vid.support.arb_uniform_buffer_object);
    const unsigned int program = Build(SHADERMODE_DEPTH_OR_SHADOW, SHADERPERMUTATION_SKELETAL);
    ASSERT_NE(program, 0u);
    const shader_permutation_t *p = R_Shader_FindPermutation(SHADERMODE_DEPTH_OR_SHADOW, SHADERPERMUTATION_SKELETAL);
    ASSERT_GE(p->skeletal_block_index, 0);
    EXPECT_EQ(p->skeletal_block_binding, 0);
    GLint binding = -1;
    gl_entry.glGetActiveUniformBlockiv(program, GLuint(p->skeletal_block_index), GL_UNIFORM_BLOCK_BINDING, &binding);
    EXPECT_EQ(binding, 0);
    const shader_permutation_t *bare = R_Shader_FindPermutation(SHADERMODE_DEPTH_OR_SHADOW, 0);
    R_Shader_BuildPermutation(const_cast<shader_permutation_t *>(bare), SHADERMODE_DEPTH_OR_SHADOW, 0);
    EXPECT_EQ(bare->skeletal_block_index, -1);
    EXPECT_EQ(bare->skeletal_block_binding, -1);
}

TEST_F(Shader, TheBuiltinTextsAreJoinedAndNamedByTheirChecksum)
{
    for (const shader_mode_desc_t *table : {glslshadermodeinfo, hlslshadermodeinfo}) {
        std::string joined;
        for (const char *const *line = table[0].builtinstring; *line; ++line)
            joined += *line;
        const std::string extension = table[0].extension;
        for (int mode = 0; mode < int(SHADERMODE_COUNT); ++mode) {
            EXPECT_EQ(table[mode].builtinstring_joined, joined);
            EXPECT_EQ(table[mode].builtincrc, int(CRC16_Block(joined.data(), joined.size())));
            EXPECT_EQ(std::string(table[mode].filename_crc),
                      extension + "/combined_crc" + std::to_string(table[mode].builtincrc) + "." + extension);
        }
    }
}

} // namespace
