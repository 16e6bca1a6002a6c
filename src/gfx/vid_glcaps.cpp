// vid_glcaps.cpp - the capability checks of a new GL context: function sets,
// extensions and their command-line switches, limits and the render path.
#include "gfx/vid_glcaps.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_entry.h"
#include "gfx/vid.h"
#include "gfx/vid_sdl.h"
#include "vm/prvm_builtins.h"

// Turns a new GL context, or the software renderer, into the flags, limits and render path kept in
// vid. VID_ApplyMode first calls VID_ResetCapabilities; VID_CheckExtensions or VID_SoftwareSetup
// then fills in the values for the mode. The GL checks go through GL_CheckFeature, which tests
// switches, extension lists and versions and loads entry points into gl_entry. Their order
// matters: base functions come first, flags decide which limits are read, flags and limits decide
// the path, and the multisample check corrects what the path allowed. vid.version and the
// extension strings must be in place before the checks run.
constinit const char *gl_vendor = "";
constinit const char *gl_renderer = "";
constinit const char *gl_platform = "";
constinit const char *gl_driver = "";

bool GL_ExtensionListed(const char *list, const char *name)
{
    // The name is measured before the list is tested, so the list may be null but the name may
    // not.
    const std::size_t length = std::strlen(name);
    if (!list || !length)
        return false;
    // A plain substring search is not enough, since one extension name can be the start of
    // another. Looking for GL_EXT_texture finds GL_EXT_texture3D first; the character after the
    // hit is 3, not a space or the end, so the search goes on behind it.
    for (const char *p = list; (p = std::strstr(p, name)); p += length) {
        // The test for the start of the list comes first, so p[-1] is never read before the
        // string.
        const bool starts = p == list || p[-1] == ' ';
        const bool ends = p[length] == '\0' || p[length] == ' ';
        if (starts && ends)
            return true;
    }
    return false;
}

// A missing function of the set: named for a version check always, for
// other kinds unless silent.
static void GL_ReportMissing(const char *name, const char *function, bool version, bool silent)
{
    if (version)
        Con_Printf("OpenGL %s core features are missing function \"%s\" - broken driver!\n", name, function);
    else if (!silent)
        Con_DevPrintf("%s is missing function \"%s\" - broken driver!\n", name, function);
}

// The loaded GL version; 1.1 when the version string does not parse.
static void GL_LoadedVersion(int *major, int *minor)
{
    // Both numbers must be read, or both fall back to 1. "2.1.2" gives 2.1, as reading stops after
    // the second number, while a string that starts with words gives 1.1.
    if (std::sscanf(vid.version ? vid.version : "", "%d.%d", major, minor) != 2) {
        *major = 1;
        *minor = 1;
    }
}

// The form of the name selects the test: "2.0" is a core version, a name with a capital first
// letter is an extension that must be listed, and a lower-case name such as "glbase" depends on
// its functions alone. Whichever it is, every function of the set must be found for the result to
// be true.
bool GL_CheckFeature(const char *name, const gl_function_t *funcs, const char *disableswitch, bool silent)
{
    int wantmajor = 0;
    int wantminor = 0;
    const bool version = std::sscanf(name, "%d.%d", &wantmajor, &wantminor) == 2;
    bool extension = false;
    if (version) {
        Con_DevPrintf("checking for OpenGL %s core features...  ", name);
    } else {
        Con_DevPrintf("checking for %s...  ", name);
        // A character equal to its own upper case marks an extension, so GL_ARB_shadow must be
        // listed and separatestencil need not be.
        extension = name[0] == std::toupper(static_cast<unsigned char>(name[0]));
    }
    // Done before the tests, so that the early returns below do not leave entry points from a
    // previous context in this set.
    if (funcs)
        GL_Entry_ClearSet(funcs);
    // -safe turns off every feature that has a switch. A check with a null switch, as for the base
    // functions, cannot be disabled.
    if (disableswitch && (Args_FindSwitch(disableswitch) || Args_FindSwitch("-safe"))) {
        Con_DevPrintf("disabled by commandline\n");
        return false;
    }
    if (extension && !GL_ExtensionListed(vid.extensions, name) && !GL_ExtensionListed(vid.platformextensions, name)) {
        Con_DevPrintf("not detected\n");
        return false;
    }
    if (version) {
        int major = 0;
        int minor = 0;
        GL_LoadedVersion(&major, &minor);
        // The minor number counts only when the major ones are equal. For a wanted 2.0, a loaded
        // 1.5 fails, while 2.1 and 3.0 pass.
        if (major < wantmajor || (major == wantmajor && minor < wantminor)) {
            Con_DevPrintf("not detected (OpenGL %d.%d loaded)\n", major, minor);
            return false;
        }
    }
    bool complete = true;
    // The list ends at an entry with a null name, and a null list skips the loop, so a feature
    // without functions passes here. The loop goes on after a miss in order to report every
    // missing function at once.
    for (const gl_function_t *f = funcs; f && f->name; ++f) {
        void *proc = VID_GetGLProcAddress(f->name);
        GL_Entry_Store(*f, proc);
        if (!proc) {
            GL_ReportMissing(name, f->name, version, silent);
            complete = false;
        }
    }
    if (!complete)
        return false;
    // The new text is built in a separate buffer, because the variable's own string is one of its
    // sources. Versions and lower-case names are added as well as extensions.
    char text[16384];
    Str_SNPrintf(text, sizeof(text), "%s %s ", gl_info_extensions.string, name);
    Cvar_SetQuick(&gl_info_extensions, text);
    Con_DevPrintf("enabled\n");
    return true;
}

// One row of the checks: the flag it sets, the names tried in order (either
// suffices, a named set first), their function sets, the switch, and whether
// each name is checked silently.
struct gl_check_t {
    // A pointer to member, so that one loop can set a different flag of vid.support for each row.
    int viddef_support_t::*field;
    // The second name is null when a row gives only one, and VID_RunCheck then tries nothing
    // further.
    const char *names[2];
    // Each set belongs to the name at the same index; null means that the name brings no functions
    // to load.
    const gl_function_t *funcs[2];
    // One switch covers both names, so it disables the feature in either form.
    const char *disableswitch;
    // Mutes only the message about missing functions, not the lines about detection.
    bool silent[2];
};

// Rows in order; the EXT framebuffer flag follows the ARB one and is set apart.
static constexpr gl_check_t gl_checks[] = {
    {&viddef_support_t::amd_texture_texture4, {"GL_AMD_texture_texture4"}, {}, "-notexture4", {}},
    {&viddef_support_t::arb_depth_texture, {"GL_ARB_depth_texture"}, {}, "-nodepthtexture", {}},
    {&viddef_support_t::arb_draw_buffers, {"GL_ARB_draw_buffers"}, {gl_funcs_arb_draw_buffers}, "-nodrawbuffers", {}},
    {&viddef_support_t::arb_multitexture, {"GL_ARB_multitexture"}, {gl_funcs_arb_multitexture}, "-nomtex", {}},
    {&viddef_support_t::arb_occlusion_query, {"GL_ARB_occlusion_query"}, {gl_funcs_arb_occlusion_query},
     "-noocclusionquery", {}},
    {&viddef_support_t::arb_query_buffer_object, {"GL_ARB_query_buffer_object"}, {}, "-noquerybuffer", {true}},
    {&viddef_support_t::arb_shadow, {"GL_ARB_shadow"}, {}, "-noshadow", {}},
    {&viddef_support_t::arb_texture_compression, {"GL_ARB_texture_compression"}, {gl_funcs_arb_texture_compression},
     "-notexturecompression", {}},
    {&viddef_support_t::arb_texture_cube_map, {"GL_ARB_texture_cube_map"}, {}, "-nocubemap", {}},
    {&viddef_support_t::arb_texture_env_combine, {"GL_ARB_texture_env_combine", "GL_EXT_texture_env_combine"}, {},
     "-nocombine", {}},
    {&viddef_support_t::arb_texture_gather, {"GL_ARB_texture_gather"}, {}, "-notexturegather", {}},
    {&viddef_support_t::arb_texture_non_power_of_two, {"GL_ARB_texture_non_power_of_two"}, {},
     "-notexturenonpoweroftwo", {}},
    {&viddef_support_t::arb_vertex_buffer_object, {"GL_ARB_vertex_buffer_object"}, {gl_funcs_arb_vertex_buffer_object},
     "-novbo", {}},
    {&viddef_support_t::arb_uniform_buffer_object, {"GL_ARB_uniform_buffer_object"},
     {gl_funcs_arb_uniform_buffer_object}, "-noubo", {}},
    {&viddef_support_t::ati_separate_stencil, {"separatestencil", "GL_ATI_separate_stencil"},
     {gl_funcs_separatestencil, gl_funcs_ati_separate_stencil}, "-noseparatestencil", {true, false}},
    {&viddef_support_t::ext_blend_minmax, {"GL_EXT_blend_minmax"}, {gl_funcs_ext_blend_equation}, "-noblendminmax", {}},
    {&viddef_support_t::ext_blend_subtract, {"GL_EXT_blend_subtract"}, {gl_funcs_ext_blend_equation},
     "-noblendsubtract", {}},
    {&viddef_support_t::ext_blend_func_separate, {"GL_EXT_blend_func_separate"}, {gl_funcs_ext_blend_func_separate},
     "-noblendfuncseparate", {}},
    {&viddef_support_t::ext_draw_range_elements, {"drawrangeelements", "GL_EXT_draw_range_elements"},
     {gl_funcs_drawrangeelements, gl_funcs_ext_draw_range_elements}, "-nodrawrangeelements", {true, false}},
    {&viddef_support_t::arb_framebuffer_object, {"GL_ARB_framebuffer_object"}, {gl_funcs_arb_framebuffer_object},
     "-nofbo", {}},
    {&viddef_support_t::ext_framebuffer_object, {"GL_EXT_framebuffer_object"}, {gl_funcs_ext_framebuffer_object},
     "-nofbo", {}},
    {&viddef_support_t::ext_packed_depth_stencil, {"GL_EXT_packed_depth_stencil"}, {}, "-nopackeddepthstencil", {}},
    {&viddef_support_t::ext_stencil_two_side, {"GL_EXT_stencil_two_side"}, {gl_funcs_ext_stencil_two_side},
     "-nostenciltwoside", {}},
    {&viddef_support_t::ext_texture_3d, {"GL_EXT_texture3D"}, {gl_funcs_ext_texture3d}, "-notexture3d", {}},
    {&viddef_support_t::ext_texture_compression_s3tc, {"GL_EXT_texture_compression_s3tc"}, {}, "-nos3tc", {}},
    {&viddef_support_t::ext_texture_edge_clamp, {"GL_EXT_texture_edge_clamp", "GL_SGIS_texture_edge_clamp"}, {},
     "-noedgeclamp", {}},
    {&viddef_support_t::ext_texture_filter_anisotropic, {"GL_EXT_texture_filter_anisotropic"}, {}, "-noanisotropy",
     {}},
    {&viddef_support_t::ext_texture_srgb, {"GL_EXT_texture_sRGB"}, {}, "-nosrgb", {}},
    {&viddef_support_t::arb_texture_float, {"GL_ARB_texture_float"}, {}, "-notexturefloat", {}},
    {&viddef_support_t::arb_half_float_pixel, {"GL_ARB_half_float_pixel"}, {}, "-nohalffloatpixel", {}},
    {&viddef_support_t::arb_half_float_vertex, {"GL_ARB_half_float_vertex"}, {}, "-nohalffloatvertex", {}},
    {&viddef_support_t::arb_multisample, {"GL_ARB_multisample"}, {gl_funcs_arb_multisample}, "-nomultisample", {}},
};

// Runs one row of gl_checks and stores 1 or 0 in its flag.
static void VID_RunCheck(const gl_check_t &check)
{
    int &flag = vid.support.*check.field;
    // The ARB form includes what the EXT flag stands for, so the EXT check is skipped. This relies
    // on the ARB row coming earlier in the table.
    if (check.field == &viddef_support_t::ext_framebuffer_object && vid.support.arb_framebuffer_object) {
        flag = 1;
        return;
    }
    // The second name is checked only when the first fails. For draw range elements, the core
    // function is tried first and the EXT extension after it.
    flag = GL_CheckFeature(check.names[0], check.funcs[0], check.disableswitch, check.silent[0]) ||
           (check.names[1] && GL_CheckFeature(check.names[1], check.funcs[1], check.disableswitch, check.silent[1]));
}

// glGetIntegerv into a zeroed variable, so that an unanswered query reads 0.
static int GL_GetInteger(GLenum name)
{
    GLint value = 0;
    gl_entry.glGetIntegerv(name, &value);
    return value;
}

// The shading-language version x 100, at least 100.
static int GL_ShaderVersion()
{
    const auto *text = reinterpret_cast<const char *>(gl_entry.glGetString(GL_SHADING_LANGUAGE_VERSION));
    // No version string is read as GLSL 1.00.
    if (!text)
        return 100;
    // The half rounds to the nearest integer before the cast cuts off the fraction. "4.60" times
    // 100 comes out just below 460 in floating point and would otherwise become 459. Text after
    // the number is ignored by atof.
    return std::max(100, int(std::atof(text) * 100 + 0.5));
}

static void VID_CheckShaders()
{
    vid.support.glshaderversion = GL_ShaderVersion();
    Con_DevPrintf("Detected GLSL #version %i\n", vid.support.glshaderversion);
    // Below 1.30 the check does not run, and the flag keeps the 0 given by VID_ResetCapabilities.
    if (vid.support.glshaderversion >= 130)
        vid.support.gl20shaders130 = GL_CheckFeature("glshaders130", gl_funcs_glshaders130, "-noglsl130", true);
}

// Reads the limits that belong to the flags already set. Where a feature is absent, its limit
// keeps the value from VID_ResetCapabilities.
static void VID_ReadLimits()
{
    if (vid.support.arb_draw_buffers)
        vid.maxdrawbuffers = GL_GetInteger(GL_MAX_DRAW_BUFFERS);
    // With shaders present, support for sizes that are not powers of two is believed only if the
    // device also has vertex texture units; a count of 0 withdraws the flag.
    if (vid.support.arb_texture_non_power_of_two && vid.support.gl20shaders) {
        const int vertexunits = GL_GetInteger(GL_MAX_VERTEX_TEXTURE_IMAGE_UNITS);
        CHECKGLERROR;
        if (vertexunits <= 0)
            vid.support.arb_texture_non_power_of_two = 0;
    }
    // Lets callers use the core entry whichever form was found. If neither was loaded, it stays
    // null.
    if (!gl_entry.glDrawRangeElements)
        gl_entry.glDrawRangeElements = gl_entry.glDrawRangeElementsEXT;
    vid.maxtexturesize_2d = GL_GetInteger(GL_MAX_TEXTURE_SIZE);
    if (vid.support.ext_texture_filter_anisotropic)
        vid.max_anisotropy = GL_GetInteger(GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT);
    if (vid.support.arb_texture_cube_map)
        vid.maxtexturesize_cubemap = GL_GetInteger(GL_MAX_CUBE_MAP_TEXTURE_SIZE);
    if (vid.support.ext_texture_3d) {
        vid.maxtexturesize_3d = GL_GetInteger(GL_MAX_3D_TEXTURE_SIZE);
        // A limit this small is taken as a wrong answer, so a reported 16 turns 3D textures off
        // although the extension was found.
        if (vid.maxtexturesize_3d < 32) {
            vid.support.ext_texture_3d = 0;
            Con_Printf("GL_EXT_texture3D reported bogus GL_MAX_3D_TEXTURE_SIZE, disabled\n");
        }
    }
    // One unit is the base when there is no multitexture. VID_ChoosePath relies on texunits being
    // set here when it looks for at least 2.
    vid.texunits = vid.teximageunits = vid.texarrayunits = 1;
    if (vid.support.arb_multitexture)
        vid.texunits = GL_GetInteger(GL_MAX_TEXTURE_UNITS);
}

// A unit count for the fixed-function paths: at most 16, 0 read as 1.
static int GL_FixedUnits(int units)
{
    return std::clamp(units, 1, 16);
}

// Picks the strongest path that both the device and the variables allow: GL 2.0, then 1.3, then
// 1.1.
static void VID_ChoosePath()
{
    if (vid_gl20.integer && vid.support.gl20shaders) {
        // Held between 4 and 16 whatever the driver reports, so an answer of 2 becomes 4 and one
        // of 32 becomes 16.
        vid.texunits = std::clamp(GL_GetInteger(GL_MAX_TEXTURE_UNITS), 4, 16);
        GL_GetInteger(GL_MAX_TEXTURE_IMAGE_UNITS);
        vid.teximageunits = 16;
        // The same kind of bound, here from 8 to 16.
        vid.texarrayunits = std::clamp(GL_GetInteger(GL_MAX_TEXTURE_COORDS), 8, 16);
        CHECKGLERROR;
        Con_DevPrintf("Using GL2.0 rendering path - %i texture matrix, %i texture images, %i texcoords%s\n",
                      vid.texunits, vid.teximageunits, vid.texarrayunits,
                      vid.support.ext_framebuffer_object ? ", shadowmapping supported" : "");
        vid.renderpath = RP_GL20;
        // On this path VID_ApplyMode can turn on sRGB for 3D but not for 2D.
        vid.sRGBcapable2D = 0;
        vid.sRGBcapable3D = 1;
        vid.useinterleavedarrays = 0;
        Con_Printf("vid.support.arb_multisample %i\n", vid.support.arb_multisample);
        Con_Printf("vid.support.gl20shaders %i\n", vid.support.gl20shaders);
        // Provisional: VID_CheckMultisample runs afterwards and takes it back when there are fewer
        // than 2 samples.
        vid.allowalphatocoverage = 1;
        return;
    }
    // Single-pass drawing needs the combine extension and at least two units. With vid_gl13 at 0,
    // a device with 8 units still takes the GL 1.1 path.
    if (vid.support.arb_texture_env_combine && vid.texunits >= 2 && vid_gl13.integer) {
        vid.texunits = GL_FixedUnits(GL_GetInteger(GL_MAX_TEXTURE_UNITS));
        vid.teximageunits = vid.texarrayunits = vid.texunits;
        Con_DevPrintf("Using GL1.3 rendering path - %i texture units, single pass rendering\n", vid.texunits);
        vid.renderpath = RP_GL13;
    } else {
        // texunits may still hold the driver's raw answer from VID_ReadLimits, so it is bounded
        // here before it is copied.
        vid.texunits = GL_FixedUnits(vid.texunits);
        vid.teximageunits = vid.texarrayunits = vid.texunits;
        Con_DevPrintf("Using GL1.1 rendering path - %i texture units, two pass rendering\n", vid.texunits);
        vid.renderpath = RP_GL11;
    }
    vid.sRGBcapable2D = vid.sRGBcapable3D = 0;
    vid.useinterleavedarrays = 0;
}

// Must follow VID_ChoosePath, which would otherwise set allowalphatocoverage again after it was
// cleared here.
static void VID_CheckMultisample()
{
    if (!vid.support.arb_multisample) {
        vid.allowalphatocoverage = 0;
        vid.samples = 1;
        return;
    }
    // The count the context really has, which VID_ApplyMode later compares with the request. If 4
    // were asked for and 2 granted, 2 is stored and multisampling is enabled.
    vid.samples = GL_GetInteger(GL_SAMPLES);
    if (vid.samples >= 2)
        gl_entry.glEnable(GL_MULTISAMPLE);
    else
        vid.allowalphatocoverage = 0;
}

// The five read-only info variables from the renderer's strings.
static void VID_SetInfoVariables()
{
    // glGetString may return null, so a missing string becomes empty text before it reaches the
    // variable.
    Cvar_SetQuick(&gl_info_vendor, gl_vendor ? gl_vendor : "");
    Cvar_SetQuick(&gl_info_renderer, gl_renderer ? gl_renderer : "");
    Cvar_SetQuick(&gl_info_version, vid.version ? vid.version : "");
    Cvar_SetQuick(&gl_info_platform, gl_platform ? gl_platform : "");
    Cvar_SetQuick(&gl_info_driver, gl_driver);
}

void VID_CheckExtensions()
{
    // Comes first and is fatal, because later steps call base functions such as glGetIntegerv
    // directly through gl_entry.
    if (!GL_CheckFeature("glbase", gl_funcs_glbase, nullptr, false))
        System_Error("OpenGL 1.1.0 functions not found");
    // Needed before VID_ReadLimits and VID_ChoosePath, which both look at this flag.
    vid.support.gl20shaders = GL_CheckFeature("2.0", gl_funcs_gl20, "-noshaders", true);
    CHECKGLERROR;
    Con_DevPrintf("Checking OpenGL extensions...\n");
    if (vid.support.gl20shaders)
        VID_CheckShaders();
    for (const gl_check_t &check : gl_checks)
        VID_RunCheck(check);
    // Starts at 0 so that only the GL 2.0 path can raise it.
    vid.allowalphatocoverage = 0;
    VID_ReadLimits();
    VID_ChoosePath();
    VID_CheckMultisample();
    VID_SetInfoVariables();
}

// The software counterpart of VID_CheckExtensions: with no driver to question, the strings, flags
// and limits are fixed values.
void VID_SoftwareSetup()
{
    gl_platform = "VXSOFTRAST";
    vid.platformextensions = "";
    gl_renderer = "Glimmerfen-Soft";
    vid.version = "0.0";
    vid.extensions = "";
    gl_vendor = "Tolva Engine Developers";
    vid.support = {};
    // No feature check runs on this path, so nothing is added to the list and it stays empty.
    Cvar_SetQuick(&gl_info_extensions, "");
    vid.forcetextype = 2;
    vid.forcevbo = 0;
    // These flags state what the renderer offers and load no entry points. Flags not named here,
    // such as gl20shaders and arb_multisample, stay 0 from the assignment above.
    for (int viddef_support_t::*flag :
         {&viddef_support_t::arb_depth_texture, &viddef_support_t::arb_draw_buffers,
          &viddef_support_t::arb_occlusion_query, &viddef_support_t::arb_shadow,
          &viddef_support_t::arb_texture_cube_map, &viddef_support_t::arb_vertex_buffer_object,
          &viddef_support_t::ext_blend_subtract, &viddef_support_t::ext_draw_range_elements,
          &viddef_support_t::ext_framebuffer_object, &viddef_support_t::ext_texture_3d,
          &viddef_support_t::ext_texture_filter_anisotropic, &viddef_support_t::ati_separate_stencil})
        vid.support.*flag = 1;
    vid.maxtexturesize_2d = 16384;
    vid.maxtexturesize_3d = 512;
    vid.maxtexturesize_cubemap = 16384;
    vid.max_anisotropy = 1;
    vid.maxdrawbuffers = 4;
    vid.texunits = 4;
    vid.teximageunits = 16;
    vid.texarrayunits = 8;
    Con_DevPrintf("Using Glimmerfen Software Rasterizer rendering path\n");
    // This value keeps VID_ApplyMode from asking GL about stereo.
    vid.renderpath = RP_SOFT;
    vid.sRGBcapable2D = vid.sRGBcapable3D = 0;
    vid.useinterleavedarrays = 0;
    // Must follow the assignment of the strings above, since it copies them into the read-only
    // variables.
    VID_SetInfoVariables();
    Con_DevPrintf("\nTolvaC extensions for server and client: %s\nTolvaC extensions for menu: %s\n",
                  vm_sv_extensions, vm_m_extensions);
    GL_Clear(GL_COLOR_BUFFER_BIT, nullptr, 1.0f, 128);
}

// The entry points that only some checks fill.
static void VID_ClearOptionalEntries()
{
    // VID_ReadLimits takes the EXT form only when this entry is null, so a pointer left from an
    // earlier context would be kept by mistake.
    gl_entry.glDrawRangeElements = nullptr;
    gl_entry.glDrawRangeElementsEXT = nullptr;
    gl_entry.glDrawBuffer = nullptr;
    gl_entry.glPolygonStipple = nullptr;
    gl_entry.glFlush = nullptr;
    gl_entry.glActiveTexture = nullptr;
    gl_entry.glGetCompressedTexImage = nullptr;
    gl_entry.glFramebufferTexture2D = nullptr;
    gl_entry.glDrawBuffers = nullptr;
}

// Brings vid back to a bare minimum before a mode is set, so that a restart inherits nothing from
// the previous device.
void VID_ResetCapabilities()
{
    // GL_CheckFeature appends to this text, so without clearing it every restart would add the
    // names again.
    Cvar_SetQuick(&gl_info_extensions, "");
    vid.sRGB2D = vid.sRGB3D = vid.sRGBcapable2D = vid.sRGBcapable3D = 0;
    vid.renderpath = 0;
    vid.forcevbo = 0;
    vid.useinterleavedarrays = 0;
    vid.allowalphatocoverage = 0;
    // Replaces the starting value of vid as well; the sizes stay 0 until VID_ReadLimits or
    // VID_SoftwareSetup sets them.
    vid.maxtexturesize_2d = vid.maxtexturesize_3d = vid.maxtexturesize_cubemap = 0;
    // These counts start at 1 rather than 0, as do the anisotropy and draw-buffer limits below,
    // and remain so where no check raises them.
    vid.texunits = vid.teximageunits = vid.texarrayunits = 1;
    vid.max_anisotropy = 1;
    vid.maxdrawbuffers = 1;
    // Checks that are skipped leave their flags untouched, so the zeros must come from here.
    vid.support = {};
    vid.forcetextype = 0;
    VID_ClearOptionalEntries();
}

// Loads this one function apart from the sets, because the version and extension strings that
// GL_CheckFeature compares against come from glGetString. False means the driver did not supply
// it.
bool GL_BindGetString()
{
    gl_entry.glGetString = reinterpret_cast<decltype(gl_entry.glGetString)>(VID_GetGLProcAddress("glGetString"));
    return gl_entry.glGetString != nullptr;
}

int GL_StereoObtained()
{
    // Starts as false, so a query that writes nothing is read as no stereo.
    GLboolean stereo = GL_FALSE;
    gl_entry.glGetBooleanv(GL_STEREO, &stereo);
    return stereo ? 1 : 0;
}
