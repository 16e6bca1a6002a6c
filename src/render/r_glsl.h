// r_glsl.h - the shader programs: every draw of the GLSL path uses one
// program chosen by a shader mode and a set of permutation bits, compiled on
// first use from the built-in text (or a file that replaces it) with define
// lines for the mode, the bits and the static parameters.
#pragma once
#include <cstdint>

// Shader modes; the number is also the software rasteriser's mode.
enum shadermode_t : std::uint32_t {
    SHADERMODE_GENERIC,
    SHADERMODE_POSTPROCESS,
    SHADERMODE_DEPTH_OR_SHADOW,
    SHADERMODE_FLATCOLOR,
    SHADERMODE_VERTEXCOLOR,
    SHADERMODE_LIGHTMAP,
    SHADERMODE_FAKELIGHT,
    SHADERMODE_LIGHTDIRECTIONMAP_MODELSPACE,
    SHADERMODE_LIGHTDIRECTIONMAP_TANGENTSPACE,
    SHADERMODE_LIGHTDIRECTIONMAP_FORCED_LIGHTMAP,
    SHADERMODE_LIGHTDIRECTIONMAP_FORCED_VERTEXCOLOR,
    SHADERMODE_LIGHTDIRECTION,
    SHADERMODE_LIGHTSOURCE,
    SHADERMODE_REFRACTION,
    SHADERMODE_WATER,
    SHADERMODE_DEFERREDGEOMETRY,
    SHADERMODE_DEFERREDLIGHTSOURCE,
    SHADERMODE_COUNT
};

// Permutation bits: bit n has the value 2^n.
constexpr std::uint64_t SHADERPERMUTATION_DIFFUSE = 0x1;
constexpr std::uint64_t SHADERPERMUTATION_VERTEXTEXTUREBLEND = 0x2;
constexpr std::uint64_t SHADERPERMUTATION_VIEWTINT = 0x4;
constexpr std::uint64_t SHADERPERMUTATION_COLORMAPPING = 0x8;
constexpr std::uint64_t SHADERPERMUTATION_SATURATION = 0x10;
constexpr std::uint64_t SHADERPERMUTATION_FOGINSIDE = 0x20;
constexpr std::uint64_t SHADERPERMUTATION_FOGOUTSIDE = 0x40;
constexpr std::uint64_t SHADERPERMUTATION_FOGHEIGHTTEXTURE = 0x80;
constexpr std::uint64_t SHADERPERMUTATION_FOGALPHAHACK = 0x100;
constexpr std::uint64_t SHADERPERMUTATION_GAMMARAMPS = 0x200;
constexpr std::uint64_t SHADERPERMUTATION_CUBEFILTER = 0x400;
constexpr std::uint64_t SHADERPERMUTATION_GLOW = 0x800;
constexpr std::uint64_t SHADERPERMUTATION_BLOOM = 0x1000;
constexpr std::uint64_t SHADERPERMUTATION_SPECULAR = 0x2000;
constexpr std::uint64_t SHADERPERMUTATION_POSTPROCESSING = 0x4000;
constexpr std::uint64_t SHADERPERMUTATION_REFLECTION = 0x8000;
constexpr std::uint64_t SHADERPERMUTATION_OFFSETMAPPING = 0x10000;
constexpr std::uint64_t SHADERPERMUTATION_OFFSETMAPPING_RELIEFMAPPING = 0x20000;
constexpr std::uint64_t SHADERPERMUTATION_SHADOWMAP2D = 0x40000;
constexpr std::uint64_t SHADERPERMUTATION_SHADOWMAPVSDCT = 0x80000;
constexpr std::uint64_t SHADERPERMUTATION_SHADOWMAPORTHO = 0x100000;
constexpr std::uint64_t SHADERPERMUTATION_DEFERREDLIGHTMAP = 0x200000;
constexpr std::uint64_t SHADERPERMUTATION_ALPHAKILL = 0x400000;
constexpr std::uint64_t SHADERPERMUTATION_REFLECTCUBE = 0x800000;
constexpr std::uint64_t SHADERPERMUTATION_NORMALMAPSCROLLBLEND = 0x1000000;
constexpr std::uint64_t SHADERPERMUTATION_BOUNCEGRID = 0x2000000;
constexpr std::uint64_t SHADERPERMUTATION_BOUNCEGRIDDIRECTIONAL = 0x4000000;
constexpr std::uint64_t SHADERPERMUTATION_TRIPPY = 0x8000000;
constexpr std::uint64_t SHADERPERMUTATION_DEPTHRGB = 0x10000000;
constexpr std::uint64_t SHADERPERMUTATION_ALPHAGEN_VERTEX = 0x20000000;
constexpr std::uint64_t SHADERPERMUTATION_SKELETAL = 0x40000000;
constexpr std::uint64_t SHADERPERMUTATION_OCCLUDE = 0x80000000;
constexpr int SHADERPERMUTATION_COUNT = 32;

// Static parameters: global define lines from variables, one bit each.
constexpr std::uint32_t SHADERSTATICPARM_SATURATION_REDCOMPENSATE = 0x1;
constexpr std::uint32_t SHADERSTATICPARM_EXACTSPECULARMATH = 0x2;
constexpr std::uint32_t SHADERSTATICPARM_POSTPROCESS_USERVEC1 = 0x4;
constexpr std::uint32_t SHADERSTATICPARM_POSTPROCESS_USERVEC2 = 0x8;
constexpr std::uint32_t SHADERSTATICPARM_POSTPROCESS_USERVEC3 = 0x10;
constexpr std::uint32_t SHADERSTATICPARM_POSTPROCESS_USERVEC4 = 0x20;
constexpr std::uint32_t SHADERSTATICPARM_VERTEXTEXTUREBLEND_USEBOTHALPHAS = 0x40;
constexpr std::uint32_t SHADERSTATICPARM_OFFSETMAPPING_USELOD = 0x80;
constexpr std::uint32_t SHADERSTATICPARM_SHADOWMAPPCF_1 = 0x100;
constexpr std::uint32_t SHADERSTATICPARM_SHADOWMAPPCF_2 = 0x200;
constexpr std::uint32_t SHADERSTATICPARM_SHADOWSAMPLER = 0x400;
constexpr std::uint32_t SHADERSTATICPARM_CELSHADING = 0x800;
constexpr std::uint32_t SHADERSTATICPARM_CELOUTLINES = 0x1000;
constexpr std::uint32_t SHADERSTATICPARM_FXAA = 0x2000;
constexpr int SHADERSTATICPARM_COUNT = 14;

// One mode of one shader language; the last three fields are made at start-up.
struct shader_mode_desc_t {
    const char *filename;                  // "combined"
    const char *extension;                 // "glsl" or "hlsl"
    const char *const *builtinstring;      // the built-in text's lines, null-terminated
    const char *pretext;                   // the mode's define line
    const char *name;                      // display name, with a leading blank
    char *filename_crc;                    // "glsl/combined_crc<N>.glsl"
    char *builtinstring_joined;
    int builtincrc;
};

struct shader_permutation_bit_t {
    const char *pretext;
    const char *name;
};

// Samplers in the order they are looked up and given texture units.
enum shader_sampler_t : int {
    SHADERSAMPLER_FIRST, SHADERSAMPLER_SECOND, SHADERSAMPLER_GAMMARAMPS, SHADERSAMPLER_NORMAL,
    SHADERSAMPLER_COLOR, SHADERSAMPLER_GLOSS, SHADERSAMPLER_GLOW, SHADERSAMPLER_SECONDARYNORMAL,
    SHADERSAMPLER_SECONDARYCOLOR, SHADERSAMPLER_SECONDARYGLOSS, SHADERSAMPLER_SECONDARYGLOW, SHADERSAMPLER_PANTS,
    SHADERSAMPLER_SHIRT, SHADERSAMPLER_FOGHEIGHTTEXTURE, SHADERSAMPLER_FOGMASK, SHADERSAMPLER_LIGHTMAP,
    SHADERSAMPLER_DELUXEMAP, SHADERSAMPLER_ATTENUATION, SHADERSAMPLER_CUBE, SHADERSAMPLER_REFRACTION,
    SHADERSAMPLER_REFLECTION, SHADERSAMPLER_SHADOWMAP2D, SHADERSAMPLER_CUBEPROJECTION,
    SHADERSAMPLER_SCREENNORMALMAP, SHADERSAMPLER_SCREENDIFFUSE, SHADERSAMPLER_SCREENSPECULAR,
    SHADERSAMPLER_REFLECTMASK, SHADERSAMPLER_REFLECTCUBE, SHADERSAMPLER_BOUNCEGRID,
    SHADERSAMPLER_COUNT
};

// Uniforms in record order.
enum shader_uniform_t : int {
    SHADERUNIFORM_ALPHA, SHADERUNIFORM_CLIENTTIME, SHADERUNIFORM_COLOR_AMBIENT, SHADERUNIFORM_COLOR_DIFFUSE,
    SHADERUNIFORM_COLOR_SPECULAR, SHADERUNIFORM_COLOR_GLOW, SHADERUNIFORM_COLOR_PANTS, SHADERUNIFORM_COLOR_SHIRT,
    SHADERUNIFORM_DEFERREDCOLOR_AMBIENT, SHADERUNIFORM_DEFERREDCOLOR_DIFFUSE, SHADERUNIFORM_DEFERREDCOLOR_SPECULAR,
    SHADERUNIFORM_DEFERREDMOD_DIFFUSE, SHADERUNIFORM_DEFERREDMOD_SPECULAR, SHADERUNIFORM_DISTORTSCALEREFRACTREFLECT,
    SHADERUNIFORM_EYEPOSITION, SHADERUNIFORM_FOGCOLOR, SHADERUNIFORM_FOGHEIGHTFADE, SHADERUNIFORM_FOGPLANE,
    SHADERUNIFORM_FOGPLANEVIEWDIST, SHADERUNIFORM_FOGRANGERECIP, SHADERUNIFORM_LIGHTCOLOR, SHADERUNIFORM_LIGHTDIR,
    SHADERUNIFORM_LIGHTPOSITION, SHADERUNIFORM_OFFSETMAPPING_SCALESTEPS, SHADERUNIFORM_OFFSETMAPPING_LODDISTANCE,
    SHADERUNIFORM_OFFSETMAPPING_BIAS, SHADERUNIFORM_PIXELSIZE, SHADERUNIFORM_REFLECTCOLOR,
    SHADERUNIFORM_REFLECTFACTOR, SHADERUNIFORM_REFLECTOFFSET, SHADERUNIFORM_REFRACTCOLOR, SHADERUNIFORM_SATURATION,
    SHADERUNIFORM_SCREENCENTERREFRACTREFLECT, SHADERUNIFORM_SCREENSCALEREFRACTREFLECT, SHADERUNIFORM_SCREENTODEPTH,
    SHADERUNIFORM_SHADOWMAP_PARAMETERS, SHADERUNIFORM_SHADOWMAP_TEXTURESCALE, SHADERUNIFORM_SPECULARPOWER,
    SHADERUNIFORM_USERVEC1, SHADERUNIFORM_USERVEC2, SHADERUNIFORM_USERVEC3, SHADERUNIFORM_USERVEC4,
    SHADERUNIFORM_VIEWTINTCOLOR, SHADERUNIFORM_VIEWTOLIGHT, SHADERUNIFORM_MODELTOLIGHT, SHADERUNIFORM_TEXMATRIX,
    SHADERUNIFORM_BACKGROUNDTEXMATRIX, SHADERUNIFORM_MODELVIEWPROJECTIONMATRIX, SHADERUNIFORM_MODELVIEWMATRIX,
    SHADERUNIFORM_PIXELTOSCREENTEXCOORD, SHADERUNIFORM_MODELTOREFLECTCUBE, SHADERUNIFORM_SHADOWMAPMATRIX,
    SHADERUNIFORM_BLOOMCOLORSUBTRACT, SHADERUNIFORM_NORMALMAPSCROLLBLEND, SHADERUNIFORM_BOUNCEGRIDMATRIX,
    SHADERUNIFORM_BOUNCEGRIDINTENSITY,
    SHADERUNIFORM_COUNT
};

// One compiled (or failed) program. Without a program every unit, location
// and skeletal field is -1, so everything reads as absent.
struct shader_permutation_t {
    shader_permutation_t *hashnext;
    std::uint32_t mode;
    std::uint64_t permutation;             // the low 32 bits are used
    int compiled;                          // a compile was attempted; never twice
    unsigned int program;
    int tex[SHADERSAMPLER_COUNT];          // texture unit per sampler
    int samplerloc[SHADERSAMPLER_COUNT];
    int loc[SHADERUNIFORM_COUNT];
    int skeletal_block_binding;
    int skeletal_block_index;
};

constexpr int SHADERPERMUTATION_HASHSIZE = 256;
constexpr int SHADER_SKELETAL_ROWS = 768;  // 256 bones of three rows

extern shader_mode_desc_t glslshadermodeinfo[SHADERMODE_COUNT];
extern shader_mode_desc_t hlslshadermodeinfo[SHADERMODE_COUNT];
extern const shader_permutation_bit_t shaderpermutationinfo[SHADERPERMUTATION_COUNT];
extern const shader_permutation_bit_t shaderstaticparminfo[SHADERSTATICPARM_COUNT];
extern const char *const shader_sampler_names[SHADERSAMPLER_COUNT];
extern const char *const shader_uniform_names[SHADERUNIFORM_COUNT];
extern shader_permutation_t *r_glsl_permutation;   // the current record, or none
extern std::uint32_t r_glsl_staticparms;           // the current static-parameter mask

// Joins and checksums the built-in texts and names their cache files.
void R_Shader_InitBuiltinTexts();
// The permutation store emptied and made anew (the renderer's start) or
// freed (its shutdown, after R_GLSL_Restart_f).
void R_GLSL_ResetPermutations();
void R_GLSL_FreePermutations();
// Recomputes the static-parameter mask; true when it changed.
bool R_GLSL_UpdateStaticParameters();
// r_glsl_restart: on the GLSL path, deletes every program and empties the store.
void R_GLSL_Restart_f();
// r_glsl_dumpshader: writes both built-in texts to their cache file names.
void R_Shader_Dump_f();
// Makes the program of (mode, permutation) current on the GLSL path,
// compiling it on first use or falling back to fewer bits, and sends the
// per-draw matrices and time.
void R_Shader_SelectPermutation(std::uint32_t mode, std::uint64_t permutation);
// Compiles one record once.
void R_Shader_BuildPermutation(shader_permutation_t *p, std::uint32_t mode, std::uint64_t permutation);
// The record of (mode, permutation), made and hashed when new.
shader_permutation_t *R_Shader_FindPermutation(std::uint32_t mode, std::uint64_t permutation);
// The string list of one stage as a compile would build it: 49 or 51 strings
// ending with text; stage is "VERTEX_SHADER", "GEOMETRY_SHADER" or "FRAGMENT_SHADER".
int R_Shader_BuildStageList(const char **list, const char *stageline, std::uint32_t mode,
                            std::uint64_t permutation, const char *text);
constexpr int SHADER_MAXSTRINGS = 51;
