// r_glsl.cpp - the permutation store: mode and bit tables, the static
// parameters, selection with fallback to fewer bits, compilation, the
// restart and dump commands.
#include "render/r_glsl.h"

#include <cstring>

#include "client/client.h"
#include "core/common.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/fs.h"
#include "core/zone.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_program.h"
#include "gfx/gl_backend_viewport.h"
#include "gfx/gl_entry.h"
#include "gfx/vid.h"
#include "models/model_brush.h"
#include "render/gl_rmain.h"
#include "render/r_glsl_text.h"
#include "render/r_main_cvars.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"

// Keeps one record for each shader mode and permutation mask in use, compiles it on first
// selection and binds it for drawing. R_Shader_InitBuiltinTexts supplies the texts and file names
// and R_GLSL_ResetPermutations the record store, so both come before any selection.
// R_Shader_SelectPermutation finds the record, has it built from a list of #define lines followed
// by the shader text, and retries with fewer bits when that fails. r_glsl_staticparms is compiled
// into the programs but is not part of the lookup key, so once R_GLSL_UpdateStaticParameters
// reports a change, existing programs must be dropped, as R_GLSL_Restart_f does.
#define SHADERMODE_ROW(ext, text, define, name) {"combined", ext, text, define, name, nullptr, nullptr, 0}
#define SHADERMODE_TABLE(ext, text) \
    { \
        SHADERMODE_ROW(ext, text, "#define MODE_GENERIC\n", " generic"), \
        SHADERMODE_ROW(ext, text, "#define MODE_POSTPROCESS\n", " postprocess"), \
        SHADERMODE_ROW(ext, text, "#define MODE_DEPTH_OR_SHADOW\n", " depth/shadow"), \
        SHADERMODE_ROW(ext, text, "#define MODE_FLATCOLOR\n", " flatcolor"), \
        SHADERMODE_ROW(ext, text, "#define MODE_VERTEXCOLOR\n", " vertexcolor"), \
        SHADERMODE_ROW(ext, text, "#define MODE_LIGHTMAP\n", " lightmap"), \
        SHADERMODE_ROW(ext, text, "#define MODE_FAKELIGHT\n", " fakelight"), \
        SHADERMODE_ROW(ext, text, "#define MODE_LIGHTDIRECTIONMAP_MODELSPACE\n", " lightdirectionmap_modelspace"), \
        SHADERMODE_ROW(ext, text, "#define MODE_LIGHTDIRECTIONMAP_TANGENTSPACE\n", \
                       " lightdirectionmap_tangentspace"), \
        SHADERMODE_ROW(ext, text, "#define MODE_LIGHTDIRECTIONMAP_FORCED_LIGHTMAP\n", \
                       " lightdirectionmap_forced_lightmap"), \
        SHADERMODE_ROW(ext, text, "#define MODE_LIGHTDIRECTIONMAP_FORCED_VERTEXCOLOR\n", \
                       " lightdirectionmap_forced_vertexcolor"), \
        SHADERMODE_ROW(ext, text, "#define MODE_LIGHTDIRECTION\n", " lightdirection"), \
        SHADERMODE_ROW(ext, text, "#define MODE_LIGHTSOURCE\n", " lightsource"), \
        SHADERMODE_ROW(ext, text, "#define MODE_REFRACTION\n", " refraction"), \
        SHADERMODE_ROW(ext, text, "#define MODE_WATER\n", " water"), \
        SHADERMODE_ROW(ext, text, "#define MODE_DEFERREDGEOMETRY\n", " deferredgeometry"), \
        SHADERMODE_ROW(ext, text, "#define MODE_DEFERREDLIGHTSOURCE\n", " deferredlightsource"), \
    }

// Indexed by mode, so the row order must follow the SHADERMODE values. The tables are writable
// because R_Shader_InitBuiltinTexts fills the last three columns.
constinit shader_mode_desc_t glslshadermodeinfo[SHADERMODE_COUNT] = SHADERMODE_TABLE("glsl", builtin_glsl_text);
// Compilation reads the glsl table; this one is joined and dumped.
constinit shader_mode_desc_t hlslshadermodeinfo[SHADERMODE_COUNT] = SHADERMODE_TABLE("hlsl", builtin_hlsl_text);

#undef SHADERMODE_TABLE
#undef SHADERMODE_ROW

// Row i belongs to bit i of a permutation mask, so rows cannot be reordered without the bit
// constants. Mask 0x21, bits 0 and 5, defines USEDIFFUSE and USEFOGINSIDE and adds " diffuse
// foginside" to the name in messages.
constinit const shader_permutation_bit_t shaderpermutationinfo[SHADERPERMUTATION_COUNT] = {
    {"#define USEDIFFUSE\n", " diffuse"},
    {"#define USEVERTEXTEXTUREBLEND\n", " vertextextureblend"},
    {"#define USEVIEWTINT\n", " viewtint"},
    {"#define USECOLORMAPPING\n", " colormapping"},
    {"#define USESATURATION\n", " saturation"},
    {"#define USEFOGINSIDE\n", " foginside"},
    {"#define USEFOGOUTSIDE\n", " fogoutside"},
    {"#define USEFOGHEIGHTTEXTURE\n", " fogheighttexture"},
    {"#define USEFOGALPHAHACK\n", " fogalphahack"},
    {"#define USEGAMMARAMPS\n", " gammaramps"},
    {"#define USECUBEFILTER\n", " cubefilter"},
    {"#define USEGLOW\n", " glow"},
    {"#define USEBLOOM\n", " bloom"},
    {"#define USESPECULAR\n", " specular"},
    {"#define USEPOSTPROCESSING\n", " postprocessing"},
    {"#define USEREFLECTION\n", " reflection"},
    {"#define USEOFFSETMAPPING\n", " offsetmapping"},
    {"#define USEOFFSETMAPPING_RELIEFMAPPING\n", " reliefmapping"},
    {"#define USESHADOWMAP2D\n", " shadowmap2d"},
    {"#define USESHADOWMAPVSDCT\n", " shadowmapvsdct"},
    {"#define USESHADOWMAPORTHO\n", " shadowmaportho"},
    {"#define USEDEFERREDLIGHTMAP\n", " deferredlightmap"},
    {"#define USEALPHAKILL\n", " alphakill"},
    {"#define USEREFLECTCUBE\n", " reflectcube"},
    {"#define USENORMALMAPSCROLLBLEND\n", " normalmapscrollblend"},
    {"#define USEBOUNCEGRID\n", " bouncegrid"},
    {"#define USEBOUNCEGRIDDIRECTIONAL\n", " bouncegriddirectional"},
    {"#define USETRIPPY\n", " trippy"},
    {"#define USEDEPTHRGB\n", " depthrgb"},
    {"#define USEALPHAGENVERTEX\n", " alphagenvertex"},
    {"#define USESKELETAL\n", " skeletal"},
    {"#define USEOCCLUDE\n", " occlude"},
};

// Row i belongs to bit i of r_glsl_staticparms. The names are empty because static parameters do
// not appear in permutation names. The two USESHADOWMAPPCF rows define the same macro with
// different values and must not be set together.
constinit const shader_permutation_bit_t shaderstaticparminfo[SHADERSTATICPARM_COUNT] = {
    {"#define SATURATION_REDCOMPENSATE\n", ""}, {"#define USEEXACTSPECULARMATH\n", ""},
    {"#define USERVEC1\n", ""},                 {"#define USERVEC2\n", ""},
    {"#define USERVEC3\n", ""},                 {"#define USERVEC4\n", ""},
    {"#define USEBOTHALPHAS\n", ""},            {"#define USEOFFSETMAPPING_LOD\n", ""},
    {"#define USESHADOWMAPPCF 1\n", ""},        {"#define USESHADOWMAPPCF 2\n", ""},
    {"#define USESHADOWSAMPLER\n", ""},         {"#define USECELSHADING\n", ""},
    {"#define USECELOUTLINES\n", ""},           {"#define USEFXAA\n", ""},
};

// The position is the sampler's index, and the order also decides texture units, which
// R_Shader_LookupLocations hands out from the first name to the last.
constinit const char *const shader_sampler_names[SHADERSAMPLER_COUNT] = {
    "Texture_First", "Texture_Second", "Texture_GammaRamps", "Texture_Normal", "Texture_Color", "Texture_Gloss",
    "Texture_Glow", "Texture_SecondaryNormal", "Texture_SecondaryColor", "Texture_SecondaryGloss",
    "Texture_SecondaryGlow", "Texture_Pants", "Texture_Shirt", "Texture_FogHeightTexture", "Texture_FogMask",
    "Texture_Lightmap", "Texture_Deluxemap", "Texture_Attenuation", "Texture_Cube", "Texture_Refraction",
    "Texture_Reflection", "Texture_ShadowMap2D", "Texture_CubeProjection", "Texture_ScreenNormalMap",
    "Texture_ScreenDiffuse", "Texture_ScreenSpecular", "Texture_ReflectMask", "Texture_ReflectCube",
    "Texture_BounceGrid",
};

// Each spelling must match the uniform in the shader text exactly; a name that is not found gives
// location -1 and its value is skipped without a message.
constinit const char *const shader_uniform_names[SHADERUNIFORM_COUNT] = {
    "Alpha", "ClientTime", "Color_Ambient", "Color_Diffuse", "Color_Specular", "Color_Glow", "Color_Pants",
    "Color_Shirt", "DeferredColor_Ambient", "DeferredColor_Diffuse", "DeferredColor_Specular", "DeferredMod_Diffuse",
    "DeferredMod_Specular", "DistortScaleRefractReflect", "EyePosition", "FogColor", "FogHeightFade", "FogPlane",
    "FogPlaneViewDist", "FogRangeRecip", "LightColor", "LightDir", "LightPosition", "OffsetMapping_ScaleSteps",
    "OffsetMapping_LodDistance", "OffsetMapping_Bias", "PixelSize", "ReflectColor", "ReflectFactor", "ReflectOffset",
    "RefractColor", "Saturation", "ScreenCenterRefractReflect", "ScreenScaleRefractReflect", "ScreenToDepth",
    "ShadowMap_Parameters", "ShadowMap_TextureScale", "SpecularPower", "UserVec1", "UserVec2", "UserVec3",
    "UserVec4", "ViewTintColor", "ViewToLight", "ModelToLight", "TexMatrix", "BackgroundTexMatrix",
    "ModelViewProjectionMatrix", "ModelViewMatrix", "PixelToScreenTexCoord", "ModelToReflectCube", "ShadowMapMatrix",
    "BloomColorSubtract", "NormalmapScrollBlend", "BounceGridMatrix", "BounceGridIntensity",
};

// The record selected last, possibly one without a program; null makes the next selection bind
// afresh.
constinit shader_permutation_t *r_glsl_permutation = nullptr;
constinit std::uint32_t r_glsl_staticparms = 0;

namespace {

constexpr int R_SHADER_NAMESIZE = 256;     // messages name at most 255 characters
constexpr const char *r_skeletal_block_name = "Skeletal_Transform12_UniformBlock";

// The array owns the records and the hash table merely links them, so whatever frees records must
// clear the buckets as well.
constinit memexpandablearray_t r_glsl_permutationarray = {};
constinit shader_permutation_t *r_glsl_permutationhash[SHADERMODE_COUNT][SHADERPERMUTATION_HASHSIZE] = {};

void R_Shader_JoinBuiltinText(shader_mode_desc_t *row)
{
    // Starts at 1 for the terminator.
    std::size_t size = 1;
    // The list of lines ends with a null pointer.
    for (const char *const *line = row->builtinstring; *line; ++line)
        size += std::strlen(*line);
    auto *joined = static_cast<char *>(Mem_Alloc(r_main_mempool, nullptr, size, 16));
    char *out = joined;
    for (const char *const *line = row->builtinstring; *line; ++line) {
        const std::size_t length = std::strlen(*line);
        std::memcpy(out, *line, length);
        out += length;
    }
    *out = 0;
    row->builtinstring_joined = joined;
    // The checksum leaves out the terminator.
    row->builtincrc = CRC16_Block(joined, std::size_t(out - joined));
    char name[128];
    // The checksum is part of the file name, in the form "glsl/combined_crc1234.glsl". A changed
    // built-in text therefore looks for a different file, and a replacement made for the older
    // text is no longer picked up. Rows that share a text also share this name.
    Str_SNPrintf(name, sizeof(name), "%s/%s_crc%i.%s", row->extension, row->filename, row->builtincrc,
                 row->extension);
    row->filename_crc = Mem_StrDup(r_main_mempool, name);
}

// A record without a program reads every unit and location as absent.
void R_Shader_ClearLocations(shader_permutation_t *p)
{
    // 0 is a valid unit and a valid location, so zeroed memory would not mean absent.
    std::fill(std::begin(p->tex), std::end(p->tex), -1);
    std::fill(std::begin(p->samplerloc), std::end(p->samplerloc), -1);
    std::fill(std::begin(p->loc), std::end(p->loc), -1);
    p->skeletal_block_binding = -1;
    p->skeletal_block_index = -1;
}

void R_Shader_PermutationName(char *name, const shader_mode_desc_t &mode, std::uint64_t permutation)
{
    std::size_t used = 0;
    const auto append = [&](const char *text) {
        // Stops one short of the buffer so that the terminator always fits; a longer name is cut
        // off.
        for (; *text && used < R_SHADER_NAMESIZE - 1; ++text)
            name[used++] = *text;
    };
    append(mode.filename_crc ? mode.filename_crc : "");
    append(mode.name);
    for (int i = 0; i < SHADERPERMUTATION_COUNT; ++i)
        if (permutation & (std::uint64_t(1) << i))
            append(shaderpermutationinfo[i].name);
    name[used] = 0;
}

// The shader text: the replacing file when one exists, else a copy of the built-in text.
char *R_Shader_LoadText(const shader_mode_desc_t &mode)
{
    if (auto *text = reinterpret_cast<char *>(FS_LoadVirtualFile(mode.filename_crc, r_main_mempool, false, nullptr))) {
        Con_DevPrintf("Loading shaders from file %s...\n", mode.filename_crc);
        return text;
    }
    // A copy is returned so that the caller can free the result the same way whichever source it
    // came from.
    return Mem_StrDup(r_main_mempool, mode.builtinstring_joined ? mode.builtinstring_joined : "");
}

// The program must already be in use, because glUniform1i writes to the current program;
// R_Shader_BuildPermutation binds it just before.
void R_Shader_LookupLocations(shader_permutation_t *p)
{
    for (int i = 0; i < SHADERSAMPLER_COUNT; ++i)
        p->samplerloc[i] = gl_entry.glGetUniformLocation(p->program, shader_sampler_names[i]);
    for (int i = 0; i < SHADERUNIFORM_COUNT; ++i)
        p->loc[i] = gl_entry.glGetUniformLocation(p->program, shader_uniform_names[i]);
    std::fill(std::begin(p->tex), std::end(p->tex), -1);
    int unit = 0;
    for (int i = 0; i < SHADERSAMPLER_COUNT; ++i) {
        if (p->samplerloc[i] < 0)
            continue;
        // Units are given only to samplers the program has, without gaps. If just Texture_Normal,
        // Texture_Color and Texture_Lightmap are present, they get units 0, 1 and 2, so code that
        // binds textures must go through tex and not assume a fixed unit.
        p->tex[i] = unit;
        gl_entry.glUniform1i(p->samplerloc[i], unit);
        ++unit;
    }
    p->skeletal_block_binding = p->skeletal_block_index = -1;
    if (vid.support.arb_uniform_buffer_object) {
        const GLuint index = gl_entry.glGetUniformBlockIndex(p->program, r_skeletal_block_name);
        // A program without the block returns GL_INVALID_INDEX, and both fields then stay -1.
        if (index != GL_INVALID_INDEX) {
            // Ties the block to binding point 0, the value recorded in skeletal_block_binding.
            gl_entry.glUniformBlockBinding(p->program, index, 0);
            p->skeletal_block_index = int(index);
            p->skeletal_block_binding = 0;
        }
    }
}

int R_Shader_TextureCount(const shader_permutation_t *p)
{
    int count = 0;
    for (int unit : p->tex)
        count += unit >= 0;
    return count;
}

void R_Shader_MakeCurrent(shader_permutation_t *p, bool announce)
{
    // The record becomes current even if its build fails below, so callers have to check its
    // program afterwards.
    r_glsl_permutation = p;
    // A record with compiled set but no program has failed before; it is not tried again until a
    // restart discards it.
    if (p->program || p->compiled)
        return;
    if (announce)
        Con_DevPrintf("Compiling shader mode %u permutation %u\n", p->mode, unsigned(p->permutation));
    R_Shader_BuildPermutation(p, p->mode, p->permutation);
}

// Drops set bits from the highest down until a program builds; the mode's
// permutation 0 without a program when none does.
void R_Shader_FallBack(std::uint32_t mode, std::uint64_t permutation)
{
    for (int i = 0; i < SHADERPERMUTATION_COUNT && !r_glsl_permutation->program; ++i) {
        // Bit 31 goes first and bit 0 last, so low bits survive longest. If mask 0x21 fails, 0x01
        // is tried next and then 0.
        const std::uint64_t bit = std::uint64_t(1) << (31 - i);
        if (!(permutation & bit))
            continue;
        // Removed bits stay removed, so each attempt asks for less than the one before.
        permutation &= ~bit;
        // Each reduced mask has its own record, so a fallback compiled earlier is reused.
        R_Shader_MakeCurrent(R_Shader_FindPermutation(mode, permutation), false);
    }
    // Leaves a valid record whose locations all read -1, so code that looks at r_glsl_permutation
    // does not meet a null pointer.
    if (!r_glsl_permutation->program)
        r_glsl_permutation = R_Shader_FindPermutation(mode, 0);
}

// The uniform calls affect the program in use, which must be that of p. Uniforms the program lacks
// have location -1 and are skipped.
void R_Shader_SetPerDrawUniforms(const shader_permutation_t *p)
{
    if (p->loc[SHADERUNIFORM_MODELVIEWPROJECTIONMATRIX] >= 0)
        gl_entry.glUniformMatrix4fv(p->loc[SHADERUNIFORM_MODELVIEWPROJECTIONMATRIX], 1, GL_FALSE,
                                    gl_matrices.modelviewprojectionmatrix);
    if (p->loc[SHADERUNIFORM_MODELVIEWMATRIX] >= 0)
        gl_entry.glUniformMatrix4fv(p->loc[SHADERUNIFORM_MODELVIEWMATRIX], 1, GL_FALSE, gl_matrices.modelviewmatrix);
    CHECKGLERROR;
    if (p->loc[SHADERUNIFORM_CLIENTTIME] >= 0)
        gl_entry.glUniform1f(p->loc[SHADERUNIFORM_CLIENTTIME], float(cl.time));
    CHECKGLERROR;
}

void R_Shader_DumpTable(const shader_mode_desc_t *table)
{
    for (int i = 0; i < int(SHADERMODE_COUNT); ++i) {
        const shader_mode_desc_t &row = table[i];
        // Rows whose text was never joined have nothing to write and count as seen.
        bool seen = !row.builtinstring_joined || !row.filename_crc;
        // Rows with the same text have the same file name, so the file is written for the first of
        // them only.
        for (int j = 0; j < i && !seen; ++j)
            seen = table[j].filename_crc && !std::strcmp(table[j].filename_crc, row.filename_crc);
        if (seen)
            continue;
        // This is the name R_Shader_LoadText looks for, so a dumped file can be edited and serve
        // as the replacement text.
        fsfile_t *file = FS_OpenRealFile(row.filename_crc, "w", false);
        if (!file) {
            Con_Printf("failed to write to %s\n", row.filename_crc);
            continue;
        }
        // The macro list sits inside a comment, which keeps the dumped file usable as shader
        // source.
        FS_Print(file, "/* The engine may define the following macros:\n");
        FS_Print(file, "#define VERTEX_SHADER\n#define GEOMETRY_SHADER\n#define FRAGMENT_SHADER\n");
        for (int m = 0; m < int(SHADERMODE_COUNT); ++m)
            FS_Print(file, table[m].pretext);
        for (const shader_permutation_bit_t &bit : shaderpermutationinfo)
            FS_Print(file, bit.pretext);
        FS_Print(file, "*/\n");
        FS_Print(file, row.builtinstring_joined);
        FS_Close(file);
        Con_Printf("%s written\n", row.filename_crc);
    }
}

} // namespace

// Meant to run once: every call allocates new joined texts and names and does not free the
// previous ones.
void R_Shader_InitBuiltinTexts()
{
    for (shader_mode_desc_t &row : glslshadermodeinfo)
        R_Shader_JoinBuiltinText(&row);
    for (shader_mode_desc_t &row : hlslshadermodeinfo)
        R_Shader_JoinBuiltinText(&row);
}

void R_GLSL_ResetPermutations()
{
    r_glsl_permutation = nullptr;
    // The buckets must not keep pointing at records of an earlier array.
    std::memset(r_glsl_permutationhash, 0, sizeof(r_glsl_permutationhash));
    Mem_ExpandableArray_NewArray(&r_glsl_permutationarray, r_main_mempool, sizeof(shader_permutation_t), 256);
}

void R_GLSL_FreePermutations()
{
    // Records and the pointers to them go together. No program is deleted here; R_GLSL_Restart_f
    // is the function that does that.
    r_glsl_permutation = nullptr;
    std::memset(r_glsl_permutationhash, 0, sizeof(r_glsl_permutationhash));
    Mem_ExpandableArray_FreeArray(&r_glsl_permutationarray);
}

bool R_GLSL_UpdateStaticParameters()
{
    // The four user vectors count only while r_glsl_postprocess is on as well.
    const bool post = r_glsl_postprocess.integer != 0;
    // Each constant must be the bit of the matching row in shaderstaticparminfo, since
    // R_Shader_BuildStageList tests the mask by row number.
    const std::pair<bool, std::uint32_t> sources[SHADERSTATICPARM_COUNT] = {
        {r_glsl_saturation_redcompensate.integer != 0, SHADERSTATICPARM_SATURATION_REDCOMPENSATE},
        {r_shadow_glossexact.integer != 0, SHADERSTATICPARM_EXACTSPECULARMATH},
        {post && r_glsl_postprocess_uservec1_enable.integer, SHADERSTATICPARM_POSTPROCESS_USERVEC1},
        {post && r_glsl_postprocess_uservec2_enable.integer, SHADERSTATICPARM_POSTPROCESS_USERVEC2},
        {post && r_glsl_postprocess_uservec3_enable.integer, SHADERSTATICPARM_POSTPROCESS_USERVEC3},
        {post && r_glsl_postprocess_uservec4_enable.integer, SHADERSTATICPARM_POSTPROCESS_USERVEC4},
        {r_glsl_vertextextureblend_usebothalphas.integer != 0, SHADERSTATICPARM_VERTEXTEXTUREBLEND_USEBOTHALPHAS},
        {r_glsl_offsetmapping_lod.integer && r_glsl_offsetmapping_lod_distance.integer > 0,
         SHADERSTATICPARM_OFFSETMAPPING_USELOD},
        {r_shadow.pcf == 1, SHADERSTATICPARM_SHADOWMAPPCF_1},
        {r_shadow.pcf > 1, SHADERSTATICPARM_SHADOWMAPPCF_2},
        {r_shadow.shadowsampler != 0, SHADERSTATICPARM_SHADOWSAMPLER},
        {r_celshading.integer != 0, SHADERSTATICPARM_CELSHADING},
        {r_celoutlines.integer != 0, SHADERSTATICPARM_CELOUTLINES},
        {r_fxaa.integer != 0, SHADERSTATICPARM_FXAA},
    };
    std::uint32_t mask = 0;
    for (const auto &[set, bit] : sources)
        mask |= set ? bit : 0;
    // Compared before the mask is overwritten. True tells the caller that programs compiled so far
    // carry other defines than the ones now wanted.
    const bool changed = mask != r_glsl_staticparms;
    r_glsl_staticparms = mask;
    return changed;
}

void R_GLSL_Restart_f()
{
    // Other render paths have no GLSL programs to drop.
    if (GL_PathGroup(vid.renderpath) != GL_PATH_GLSL)
        return;
    // Cleared before the records are freed, so that it cannot point at a freed one and the next
    // selection does not take the early path.
    r_glsl_permutation = nullptr;
    // A deleted program stays alive while it is in use.
    gl_entry.glUseProgram(0);
    const std::size_t end = Mem_ExpandableArray_IndexRange(&r_glsl_permutationarray);
    for (std::size_t i = 0; i < end; ++i) {
        auto *p = static_cast<shader_permutation_t *>(Mem_ExpandableArray_RecordAtIndex(&r_glsl_permutationarray, i));
        // Indices without a live record give null.
        if (!p)
            continue;
        // Records whose build failed have program 0 and nothing to delete.
        if (p->program)
            GL_Backend_FreeProgram(p->program);
        Mem_ExpandableArray_FreeRecord(&r_glsl_permutationarray, p);
    }
    // All records are gone, so every chain is emptied. The next selection of each permutation
    // creates a new record and compiles it with the current static parameters.
    std::memset(r_glsl_permutationhash, 0, sizeof(r_glsl_permutationhash));
}

void R_Shader_Dump_f()
{
    R_Shader_DumpTable(glslshadermodeinfo);
    R_Shader_DumpTable(hlslshadermodeinfo);
}

shader_permutation_t *R_Shader_FindPermutation(std::uint32_t mode, std::uint64_t permutation)
{
    // Just the low 32 bits choose the bucket and the product may wrap; neither matters, because
    // the search compares the full mode and mask.
    const std::uint32_t bucket = (std::uint32_t(permutation) * 33u) % SHADERPERMUTATION_HASHSIZE;
    // A reference to the bucket, so that assigning head below changes the table itself. The mode
    // is used unchecked as an index and must be below SHADERMODE_COUNT.
    shader_permutation_t *&head = r_glsl_permutationhash[mode][bucket];
    for (shader_permutation_t *p = head; p; p = p->hashnext)
        if (p->mode == mode && p->permutation == permutation)
            return p;
    // The new record is not compiled here. It relies on the array handing out records with program
    // and compiled at 0, which R_Shader_MakeCurrent reads as still to be built.
    auto *p = static_cast<shader_permutation_t *>(Mem_ExpandableArray_AllocRecord(&r_glsl_permutationarray));
    p->mode = mode;
    p->permutation = permutation;
    R_Shader_ClearLocations(p);
    // Linked in front of the chain; no existing record has to change.
    p->hashnext = head;
    head = p;
    return p;
}

int R_Shader_BuildStageList(const char **list, const char *stageline, std::uint32_t mode, std::uint64_t permutation,
                            const char *text)
{
    int count = 0;
    const int version = vid.support.glshaderversion;
    // GLSL requires #version ahead of all other code, so it heads the list. A version below 120
    // gets no such line, which GLSL treats as version 110.
    if (version >= 140) {
        list[count++] = "#version 140\n";
        list[count++] = "#define GLSL140\n";
    } else if (version >= 130) {
        list[count++] = "#version 130\n";
        list[count++] = "#define GLSL130\n";
    } else if (version >= 120) {
        list[count++] = "#version 120\n";
        list[count++] = "#define GLSL120\n";
    }
    list[count++] = stageline;
    list[count++] = glslshadermodeinfo[mode].pretext;
    // An unset bit still adds an empty line. Every permutation thus has the same number of strings
    // and lines before the text, and line numbers in compile errors stay comparable between them.
    for (int i = 0; i < SHADERPERMUTATION_COUNT; ++i)
        list[count++] = (permutation & (std::uint64_t(1) << i)) ? shaderpermutationinfo[i].pretext : "\n";
    for (int i = 0; i < SHADERSTATICPARM_COUNT; ++i)
        list[count++] = (r_glsl_staticparms & (1u << i)) ? shaderstaticparminfo[i].pretext : "\n";
    // The text comes last so that all defines apply to it. The list stores pointers, not copies,
    // so the text must stay allocated until the program is compiled.
    list[count++] = text;
    return count;
}

void R_Shader_BuildPermutation(shader_permutation_t *p, std::uint32_t mode, std::uint64_t permutation)
{
    if (p->compiled)
        return;
    // Set before the attempt, so a failure also counts as done and is not repeated at every draw.
    p->compiled = 1;
    p->program = 0;
    const shader_mode_desc_t &modeinfo = glslshadermodeinfo[mode];
    char *text = R_Shader_LoadText(modeinfo);
    char name[R_SHADER_NAMESIZE];
    R_Shader_PermutationName(name, modeinfo, permutation);
    // Each list needs room for two version strings, the stage line, the mode line, one string per
    // permutation bit and static parameter, and the text; SHADER_MAXSTRINGS must cover that sum.
    const char *lists[3][SHADER_MAXSTRINGS];
    int counts[3];
    const char *const stages[3] = {"#define VERTEX_SHADER\n", "#define GEOMETRY_SHADER\n",
                                   "#define FRAGMENT_SHADER\n"};
    // All three stages use the same text; the stage define selects the part that applies.
    for (int s = 0; s < 3; ++s)
        counts[s] = R_Shader_BuildStageList(lists[s], stages[s], mode, permutation, text);
    p->program = GL_Backend_CompileProgram(counts[0], lists[0], counts[1], lists[1], counts[2], lists[2]);
    if (!p->program) {
        Con_Printf("^1GLSL shader %s failed!  some features may not work properly.\n", name);
        Mem_Free(text);
        return;
    }
    // Needed before the lookup, which assigns sampler units in the current program.
    gl_entry.glUseProgram(p->program);
    R_Shader_LookupLocations(p);
    CHECKGLERROR;
    Con_DevPrintf("^5GLSL shader %s compiled (%i textures).\n", name, R_Shader_TextureCount(p));
    Mem_Free(text);
}

void R_Shader_SelectPermutation(std::uint32_t mode, std::uint64_t permutation)
{
    shader_permutation_t *p = R_Shader_FindPermutation(mode, permutation);
    // After a fallback the current record is the reduced one, so asking for the failed mask again
    // enters this branch and walks the fallback once more. The failed records are marked compiled,
    // so the walk costs lookups and no compilation.
    if (p != r_glsl_permutation) {
        R_Shader_MakeCurrent(p, true);
        if (!r_glsl_permutation->program) {
            R_Shader_FallBack(mode, permutation);
            if (!r_glsl_permutation->program) {
                // Nothing could be built for this mode, so no program is left bound and no
                // uniforms are set.
                gl_entry.glUseProgram(0);
                CHECKGLERROR;
                return;
            }
        }
        CHECKGLERROR;
        // R_Shader_MakeCurrent binds a program only while building it; one that was built earlier
        // is bound here.
        gl_entry.glUseProgram(r_glsl_permutation->program);
        CHECKGLERROR;
    }
    // Matrices and time can change between draws with the same program, so they are sent even when
    // the selection did not change. The test covers a repeated selection of a record that has no
    // program.
    if (r_glsl_permutation->program)
        R_Shader_SetPerDrawUniforms(r_glsl_permutation);
}
