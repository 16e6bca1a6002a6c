// r_shadow.cpp - the real-time light record, the shadow module's
// registration, start, shutdown and new map, its textures and the
// occlusion-query table.
#include "render/r_shadow.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "client/client.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "core/zone.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_framebuffer.h"
#include "gfx/gl_entry.h"
#include "gfx/gl_textures.h"
#include "gfx/palette.h"
#include "gfx/vid.h"
#include "models/model_mesh.h"
#include "render/r_editlights.h"
#include "render/r_lightfiles.h"
#include "render/r_modules.h"
#include "render/r_scene.h"
#include "render/r_shadow_attenuation.h"
#include "render/r_shadow_cvars.h"
#include "render/r_shadow_volume.h"
#include "render/r_skinframe.h"
#include "render/r_surfstate.h"
#include "render/r_worldlights.h"

// Holds the state of the real-time lights and carries it through the module's life.
// R_Shadow_InitModule registers variables, commands and callbacks; start resets the record, picks
// the shadow mode and builds the textures, a new map may reload the lights, and shutdown releases
// what was gathered. These steps share r_shadow, whose textures come from one pool, so pointers
// into the pool must be dropped whenever it is renewed. Light records are filled by
// R_RTLight_InitFromParams and give up their compiled data through R_RTLight_FreeCompiled. The
// occlusion-query table is kept apart from that record.
constinit r_occlusionqueries_t r_occlusionqueries = {};
r_shadow_state_t r_shadow;

// R_Shadow_InitModule walks this table, so a new row is enough to register another command.
static constexpr struct {
    const char *name;
    xcommand_t function;
    const char *description;
} r_shadow_commands[] = {
    {"r_editlights_help", R_EditLights_Help_f,
     "prints documentation on console commands and variables in rtlight editing system"},
    {"r_editlights_clear", R_EditLights_Clear_f, "removes all world lights (let there be darkness!)"},
    {"r_editlights_reload", R_EditLights_Reload_f,
     "reloads rtlights file (or imports from .lights file or .ent file or the map itself)"},
    {"r_editlights_save", R_EditLights_Save_f, "save .rtlights file for current level"},
    {"r_editlights_spawn", R_EditLights_Spawn_f, "creates a light with default properties (let there be light!)"},
    {"r_editlights_edit", R_EditLights_Edit_f, "changes a property on the selected light"},
    {"r_editlights_editall", R_EditLights_EditAll_f,
     "changes a property on ALL lights at once (tip: use radiusscale and colorscale to alter these properties)"},
    {"r_editlights_remove", R_EditLights_Remove_f, "remove selected light"},
    {"r_editlights_toggleshadow", R_EditLights_ToggleShadow_f,
     "toggle on/off the shadow option on the selected light"},
    {"r_editlights_togglecorona", R_EditLights_ToggleCorona_f,
     "toggle on/off the corona option on the selected light"},
    {"r_editlights_importlightentitiesfrommap", R_EditLights_ImportLightEntitiesFromMap_f,
     "load lights from .ent file or map entities (ignoring .rtlights or .lights file)"},
    {"r_editlights_importlightsfile", R_EditLights_ImportLightsFile_f,
     "load lights from .lights file (ignoring .rtlights or .ent files and map entities)"},
    {"r_editlights_copyinfo", R_EditLights_CopyInfo_f,
     "store a copy of all properties (except origin) of the selected light"},
    {"r_editlights_pasteinfo", R_EditLights_PasteInfo_f,
     "apply the stored properties onto the selected light (making it exactly identical except for origin)"},
    {"r_editlights_lock", R_EditLights_Lock_f, "lock selection to current light, if already locked - unlock"},
};

// The per-frame scratch buffers and the light list forgotten (start) or
// freed (shutdown).
static void R_Shadow_ForgetScratch()
{
    // Nothing is freed here, so live blocks must go through R_Shadow_FreeScratch or they leak. The
    // counts are zeroed with the pointers, since a count left above zero would promise room in a
    // null block.
    r_shadow.scratch_maxleafs = r_shadow.scratch_maxsurfaces = 0;
    r_shadow.scratch_maxshadowtris = r_shadow.scratch_maxlighttris = 0;
    r_shadow.scratch_visitingleafpvs = r_shadow.scratch_leafpvs = nullptr;
    r_shadow.scratch_leaflist = r_shadow.scratch_surfacelist = nullptr;
    r_shadow.scratch_surfacepvs = r_shadow.scratch_surfacesides = nullptr;
    r_shadow.scratch_shadowtrispvs = r_shadow.scratch_lighttrispvs = nullptr;
    R_Shadow_ClearVolumeState();
}

static void R_Shadow_FreeScratch()
{
    // The casts give the list one element type, as the blocks hold both bytes and ints. Blocks
    // that were never allocated are null and skipped.
    for (void *block : {static_cast<void *>(r_shadow.scratch_visitingleafpvs),
                        static_cast<void *>(r_shadow.scratch_leafpvs), static_cast<void *>(r_shadow.scratch_leaflist),
                        static_cast<void *>(r_shadow.scratch_surfacepvs),
                        static_cast<void *>(r_shadow.scratch_surfacelist),
                        static_cast<void *>(r_shadow.scratch_surfacesides),
                        static_cast<void *>(r_shadow.scratch_shadowtrispvs),
                        static_cast<void *>(r_shadow.scratch_lighttrispvs)})
        if (block)
            Mem_Free(block);
    R_Shadow_FreeVolumeState();
    // Forgetting comes last because it nulls the pointers the loop above needs.
    R_Shadow_ForgetScratch();
}

void R_Shadow_InitModule()
{
    for (cvar_t *v : r_shadow_cvars)
        Cvar_RegisterVariable(v);
    for (const auto &c : r_shadow_commands)
        Cmd_AddConsoleCommand(c.name, c.function, c.description);
    R_Shadow_NewWorldLightStore();
    R_EditLights_ResetState();
    // This overwrites the record without freeing anything, so it belongs before the first start,
    // while the record owns nothing.
    r_shadow = r_shadow_state_t{};
    R_RegisterModule("R_Shadow", r_shadow_start, r_shadow_shutdown, r_shadow_newmap, nullptr, nullptr);
}

void r_shadow_start()
{
    // The selection count runs on across restarts, unlike the mode settings reset around it;
    // R_Shadow_InitModule is what takes it back to 0.
    const int selections = r_shadow.selections;
    // Handles from an earlier run are forgotten, not deleted; releasing them is the job of
    // shutdown.
    r_shadow.atlas_fbo = 0;
    r_shadow.atlas_texture = r_shadow.atlas_depthbuffer = r_shadow.vsdct_texture = nullptr;
    r_shadow.attenuation1d_texture = r_shadow.attenuation2d_texture = r_shadow.attenuation3d_texture = nullptr;
    r_shadow.shadowmode = 0;
    r_shadow.texturesize = r_shadow.maxsidesize = 0;
    r_shadow.filterquality = -1;
    r_shadow.depthbits = 0;
    r_shadow.vsdct = r_shadow.shadowsampler = r_shadow.pcf = 0;
    r_shadow.selections = selections;
    r_shadow.attenuation_xyz_matrix = r_shadow_attenuation_xyz;
    r_shadow.attenuation_z_matrix = r_shadow_attenuation_z;
    R_Shadow_SelectShadowMode();
    // R_Shadow_BuildTextures frees whatever pool it finds here, so a stale pointer must be gone
    // before that call.
    r_shadow.texturepool = nullptr;
    // This runs before the textures are built, so that r_shadow_texture3d is already 0 on a driver
    // without 3D textures.
    R_Shadow_ClearUnsupportedVariables();
    R_Shadow_BuildTextures();
    R_Shadow_ForgetScratch();
    r_shadow.prepass_inuse = 0;
    r_shadow.prepass_width = r_shadow.prepass_height = 0;
    R_BounceGrid_Start();
}

void r_shadow_shutdown()
{
    CHECKGLERROR;
    // The store can have empty slots, which give null and are skipped. Only the compiled data
    // goes; the lights themselves stay in the store.
    for (std::size_t i = 0, range = R_Shadow_WorldLightRange(); i < range; ++i)
        if (world_light_t *light = R_Shadow_WorldLightAt(i))
            R_RTLight_FreeCompiled(&light->rtlight);
    R_Shadow_SelectShadowMode();
    r_shadow.prepass_inuse = 0;
    // The prepass textures are freed one by one, so this has to come before the pool that holds
    // them is freed below.
    R_Shadow_FreePrepassTargets();
    CHECKGLERROR;
    // The list holds pointers to lights that live elsewhere, so freeing it leaves the lights
    // alone.
    if (r_shadow.lights)
        Mem_Free(r_shadow.lights);
    r_shadow.lights = nullptr;
    r_shadow.numlights = r_shadow.maxlights = 0;
    R_BounceGrid_Shutdown();
    R_FreeTexturePool(&r_shadow.texturepool);
    R_Shadow_FreeScratch();
    Mod_AllocLightmap_Free(&r_shadow.atlas);
}

void r_shadow_newmap()
{
    R_BounceGrid_NewMap();
    // The corona and the editor sprites are loaded with the module's textures and not per map, so
    // each new map touches them here.
    R_SkinFrame_Touch(r_shadow.lightcorona);
    for (skin_frame_t *sprite : r_shadow.editorsprites)
        R_SkinFrame_Touch(sprite);
    // A nonzero result means the names differ, so the lights are reloaded only when the world is
    // not the one in r_shadow_mapname. Starting the same map again keeps the current lights, and
    // without a world nothing is loaded.
    if (cl.worldmodel && std::strncmp(cl.worldname, r_shadow_mapname, sizeof(r_shadow_mapname)))
        R_EditLights_Reload_f();
}

void R_Shadow_ClearUnsupportedVariables()
{
    // Left at 1 without driver support, this variable would make R_Shadow_RebuildTexturesIfStale
    // see a missing 3D texture at every call and rebuild the whole pool each time.
    if (!vid.support.ext_texture_3d)
        Cvar_SetValueQuick(&r_shadow_texture3d, 0);
    if (!vid.support.ati_separate_stencil)
        Cvar_SetValueQuick(&gl_ext_separatestencil, 0);
    if (!vid.support.ext_stencil_two_side)
        Cvar_SetValueQuick(&gl_ext_stenciltwoside, 0);
}

void R_Shadow_FreePrepassTargets()
{
    // The framebuffers go before the textures attached to them. The loop takes references so that
    // the zero lands in the record and a second call finds nothing to destroy.
    for (int &fbo : r_shadow.prepass_fbos) {
        if (fbo)
            R_Mesh_DestroyFramebufferObject(fbo);
        fbo = 0;
    }
    // The list holds the addresses of the pointers, so each one can be set to null in the record
    // after its texture is freed.
    for (rtexture_t **t : {&r_shadow.prepass_depthbuffer, &r_shadow.prepass_normalmap, &r_shadow.prepass_diffuse,
                           &r_shadow.prepass_specular}) {
        if (*t)
            R_FreeTexture(*t);
        *t = nullptr;
    }
    // A size of 0 by 0 goes with having no targets. prepass_inuse is not touched here; shutdown
    // clears it itself.
    r_shadow.prepass_width = r_shadow.prepass_height = 0;
}

// The corona: a soft round spot, white, brightest in the middle.
static skin_frame_t *R_Shadow_MakeCoronaSprite()
{
    unsigned char pixels[32][32][4];
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            // The centre lies between pixels 15 and 16, and one pixel is 1/16 of the radius, so x
            // = 0 gives -0.96875 and x = 31 gives 0.96875.
            const double dx = (x - 15.5) * 0.0625, dy = (y - 15.5) * 0.0625;
            // The subtracted term is 1 / 1.2, the value of the first term at distance 1, so the
            // spot fades to zero there. The four middle pixels have a squared distance of about
            // 0.002 and come out at 158; pixel (0, 15) comes out at 1.
            const double v = (1 / (dx * dx + dy * dy + 0.2) - 0.8333333333333334) * 32 / 0.8333333333333334;
            // Corners lie beyond distance 1 and give about -13, which would wrap to a bright value
            // as an unsigned char without the clamp.
            const auto c = static_cast<unsigned char>(std::clamp(int(v), 0, 255));
            pixels[y][x][0] = pixels[y][x][1] = pixels[y][x][2] = c;
            // The falloff is in the colour alone; alpha is opaque over the whole square, corners
            // included.
            pixels[y][x][3] = 255;
        }
    return R_SkinFrame_LoadBGRA("lightcorona", TEXF_LINEAR, &pixels[0][0][0], 32, 32, false);
}

// The editor's sprites, 16 x 16, "." clear and "1" to "7" white of rising alpha.
static constexpr const char *r_shadow_spritenames[6] = {
    "gfx/editlights/cursor",      "gfx/editlights/light",
    "gfx/editlights/noshadow",    "gfx/editlights/cubemaplight",
    "gfx/editlights/cubemapnoshadowlight", "gfx/editlights/selection",
};
// Indexed by row, then sprite, then column: one source line holds the same row of all six sprites,
// in the order of r_shadow_spritenames. Each string must have 16 characters, because the reader
// takes 16 without looking for the end.
static constexpr const char *r_shadow_spriterows[16][6] = {
    {"................", "................", "................", "................", "................", "................"},
    {".3............3.", "................", "................", "................", "................", ".777752..257777."},
    {"..5...2332...5..", "......1111......", "......1111......", "......2772......", "......2772......", ".742........247."},
    {"...7.3....3.7...", "....11233211....", "....11233211....", "....27755772....", "....27722772....", ".72..........27."},
    {"....7......7....", "...1234554321...", "...1234554321...", "..277533335772..", "..2772....2772..", ".7............7."},
    {"...3.7....7.3...", "...1356776531...", "...1356226531...", "..753333333357..", "..72........27..", ".5............5."},
    {"..2...7..7...2..", "..124677776421..", "..12462..26421..", "..777533335777..", "..7772....2777..", ".2............2."},
    {"..3..........3..", "..135777777531..", "..1352....2531..", "..735775577537..", "..7.27722772.7..", "................"},
    {"..3..........3..", "..135777777531..", "..1352....2531..", "..733357753337..", "..7...2772...7..", "................"},
    {"..2...7..7...2..", "..124677776421..", "..12462..26421..", "..733337733337..", "..7....77....7..", ".2............2."},
    {"...3.7....7.3...", "...1356776531...", "...1356226531...", "..753337733357..", "..72...77...27..", ".5............5."},
    {"....7......7....", "...1234554321...", "...1234554321...", "..277537735772..", "..2772.77.2772..", ".7............7."},
    {"...7.3....3.7...", "....11233211....", "....11233211....", "....27777772....", "....27777772....", ".72..........27."},
    {"..5...2332...5..", "......1111......", "......1111......", "......2772......", "......2772......", ".742........247."},
    {".3............3.", "................", "................", "................", "................", ".777752..257777."},
    {"................", "................", "................", "................", "................", "................"},
};

static skin_frame_t *R_Shadow_MakeEditorSprite(int which)
{
    unsigned char pixels[16 * 16];
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            pixels[y * 16 + x] = static_cast<unsigned char>(r_shadow_spriterows[y][which][x]);
    // The pixels are character codes, not the digits' values, and the palette turns them into
    // colours. For sprite 1, row 5 and column 4 hold the character 3, so pixels[84] is 51.
    return R_SkinFrame_LoadEmbedded8Bit(r_shadow_spritenames[which], TEXF_ALPHA | TEXF_CLAMP, pixels, 16, 16,
                                        palette_tables.bgra_embeddedpic, palette_tables.bgra_embeddedpic);
}

void R_Shadow_BuildTextures()
{
    R_Shadow_SelectShadowMode();
    // The prepass targets go with the pool: forgetting them makes the next
    // frame create new ones instead of binding freed ones.
    for (int &fbo : r_shadow.prepass_fbos) {
        // The framebuffers are not part of the pool, so they need deleting by hand, unlike the
        // textures below, which are only forgotten.
        if (fbo)
            R_Mesh_DestroyFramebufferObject(fbo);
        fbo = 0;
    }
    r_shadow.prepass_depthbuffer = r_shadow.prepass_normalmap = nullptr;
    r_shadow.prepass_diffuse = r_shadow.prepass_specular = nullptr;
    r_shadow.prepass_width = r_shadow.prepass_height = 0;
    // The bounce grid's pointer is dropped before the pool is freed, so it cannot outlast its
    // texture.
    R_BounceGrid_ForgetTexture();
    R_FreeTexturePool(&r_shadow.texturepool);
    r_shadow.texturepool = R_AllocTexturePool();
    // These two values record what the textures were built for. R_Shadow_RebuildTexturesIfStale
    // compares them with the variables, so they must be stored with every build or it would
    // rebuild at each call.
    r_shadow.attenuation_linearscale = r_shadow_lightattenuationlinearscale.value;
    r_shadow.attenuation_dividebias = r_shadow_lightattenuationdividebias.value;
    R_Shadow_MakeAttenuation(r_shadow_texture3d.integer && vid.support.ext_texture_3d);
    r_shadow.lightcorona = R_Shadow_MakeCoronaSprite();
    for (int i = 0; i < 6; ++i)
        r_shadow.editorsprites[i] = R_Shadow_MakeEditorSprite(i);
}

void R_Shadow_RebuildTexturesIfStale()
{
    // The 2D texture stands for the set that should exist in any case. The 3D test works one way:
    // switching r_shadow_texture3d on causes a rebuild, while switching it off leaves the existing
    // texture. Exact float comparison suits here, as the stored values are plain copies of the
    // variables.
    if (!r_shadow.attenuation2d_texture || (r_shadow_texture3d.integer && !r_shadow.attenuation3d_texture) ||
        r_shadow.attenuation_linearscale != r_shadow_lightattenuationlinearscale.value ||
        r_shadow.attenuation_dividebias != r_shadow_lightattenuationdividebias.value)
        R_Shadow_BuildTextures();
}

int R_Shadow_UsingShadowMaps()
{
    return r_shadow.shadowmode == 1;
}

void R_Shadow_ClearOcclusionQueries()
{
    // The names are dropped without telling the device, so calling this while they are still
    // allocated would leak them; R_Shadow_DeleteOcclusionQueries is the call for that case.
    r_occlusionqueries = {};
}

void R_Shadow_DeleteOcclusionQueries()
{
    // The count is maxqueries, the names allocated, and not numqueries, the names in use, so idle
    // queries are deleted too. The entry point is tested because a driver without occlusion
    // queries does not provide it.
    if (GL_PathIsGL(vid.renderpath) && r_occlusionqueries.maxqueries > 0 && gl_entry.glDeleteQueries)
        gl_entry.glDeleteQueries(r_occlusionqueries.maxqueries, r_occlusionqueries.queries);
    R_Shadow_ClearOcclusionQueries();
}

void R_RTLight_FreeCompiled(rt_light_t *rtlight)
{
    // The flag guards the whole release, so a second call does nothing. Compiled data attached to
    // a light without setting the flag would never be freed here.
    if (!rtlight->compiled)
        return;
    for (shadowmesh_t **mesh : {&rtlight->static_meshchain_shadow_zpass, &rtlight->static_meshchain_shadow_zfail,
                                &rtlight->static_meshchain_shadow_shadowmap}) {
        if (*mesh)
            Mod_ShadowMesh_Free(*mesh);
        *mesh = nullptr;
    }
    // The surface list is the start of the one block holding the compiled lists. The other
    // pointers lead into that block, so they are only set to null; freeing them as well would
    // corrupt the heap.
    if (rtlight->static_surfacelist)
        Mem_Free(rtlight->static_surfacelist);
    rtlight->static_surfacelist = nullptr;
    rtlight->static_leaflist = nullptr;
    rtlight->static_leafpvs = nullptr;
    rtlight->static_shadowtrispvs = nullptr;
    rtlight->static_lighttrispvs = nullptr;
    rtlight->static_numleafs = rtlight->static_numleafpvsbytes = rtlight->static_numsurfaces = 0;
    rtlight->static_numshadowtrispvsbytes = rtlight->static_numlighttrispvsbytes = 0;
    // The cull box is left as it stands, so a box shrunk by compilation stays shrunk until the
    // light is initialised again.
    rtlight->compiled = 0;
}

void R_RTLight_InitFromParams(rt_light_t *rtlight, int isstatic, const mat4_t *matrix, const float color[3],
                              int style, const char *cubemapname, int shadow, float corona, float coronasizescale,
                              float ambientscale, float diffusescale, float specularscale, int flags)
{
    // The matrix is copied before the record is cleared, so the caller may pass the light's own
    // matrix_lighttoworld.
    mat4_t lighttoworld = *matrix;
    // Only the 3 by 3 axis part is scaled, so the light keeps its position: a radius of 200 with
    // r_shadow_lightradiusscale 0.5 becomes 100. The scale is fixed at this moment, and a later
    // change of the variable needs a new initialisation to show.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            lighttoworld.m[i][j] *= r_shadow_lightradiusscale.value;
    // Compiled data must be released before the record is overwritten, or its pointers would be
    // lost. The call reads the compiled flag, so rtlight has to be a constructed record, not raw
    // memory.
    R_RTLight_FreeCompiled(rtlight);
    *rtlight = rt_light_t{};
    rtlight->matrix_lighttoworld = lighttoworld;
    // A light of radius 0 reaches nothing: its inverse is the zero matrix
    // instead of a division by zero.
    const float(*a)[4] = lighttoworld.m;
    // The first row's squared length stands for all three axes, which holds because the scale is
    // uniform.
    if (a[0][0] * a[0][0] + a[0][1] * a[0][1] + a[0][2] * a[0][2] != 0)
        Mat4_InvertSimple(&rtlight->matrix_worldtolight, &lighttoworld);
    Mat4_GetOrigin(&lighttoworld, rtlight->shadoworigin);
    // The radius is read from the scaled matrix, so it already includes r_shadow_lightradiusscale.
    rtlight->radius = Mat4_GetScale(&lighttoworld);
    // The colour and the cubemap name are read after the record was cleared, so neither may point
    // into rtlight.
    std::copy_n(color, 3, rtlight->color);
    // At most 63 characters are copied into a zeroed array of 64, which leaves the terminating
    // zero in place; longer names are cut. A null name leaves the array empty, meaning no cubemap.
    if (cubemapname)
        std::strncpy(rtlight->cubemapname, cubemapname, sizeof(rtlight->cubemapname) - 1);
    rtlight->shadow = shadow;
    rtlight->corona = corona;
    rtlight->style = style;
    rtlight->isstatic = isstatic;
    rtlight->coronasizescale = coronasizescale;
    rtlight->ambientscale = ambientscale;
    rtlight->diffusescale = diffusescale;
    rtlight->specularscale = specularscale;
    rtlight->flags = flags;
    for (int i = 0; i < 3; ++i) {
        // The box encloses the light's sphere: an origin of (100, 0, 50) with radius 200 gives
        // mins (-100, -200, -150) and maxs (300, 200, 250).
        rtlight->cullmins[i] = rtlight->shadoworigin[i] - rtlight->radius;
        rtlight->cullmaxs[i] = rtlight->shadoworigin[i] + rtlight->radius;
    }
}

void R_Shadow_SetCurrentLight(rt_light_t *rtlight)
{
    // Only the pointer is kept, so the light must stay alive for as long as it is current.
    r_surface.current_rtlight = rtlight;
}

// What the frame's passes share: whether shadow maps were asked for and
// the static light being compiled.
constinit int r_shadow_shadowmaps_wanted = 0;
constinit rt_light_t *r_shadow_compilingrtlight = nullptr;

