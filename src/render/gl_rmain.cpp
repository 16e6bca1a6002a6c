// gl_rmain.cpp - the frame record, the renderer's start-up chain and its main
// module "GL_Main", whose start makes the main texture pool and the built-in
// textures and resets the frame machinery.
#include "render/gl_rmain.h"

#include "client/cl_serverinfo.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/common_text.h"
#include "core/com_game.h"
#include "core/console.h"
#include "core/fs.h"
#include "core/zone.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_entry.h"
#include "gfx/draw_font.h"
#include "gfx/gl_textures.h"
#include "gfx/vid.h"
#include "gfx/vid_glcaps.h"
#include "models/model_shared.h"
#include "render/cl_dyntexture.h"
#include "render/gl_rsurf.h"
#include "render/r_bufferdata.h"
#include "render/r_builtintextures.h"
#include "render/r_coronas.h"
#include "render/r_explosion.h"
#include "render/r_framedata.h"
#include "render/r_glsl.h"
#include "render/r_lightinfo.h"
#include "render/r_lightning.h"
#include "render/r_main_cvars.h"
#include "render/r_modules.h"
#include "render/r_playerskins.h"
#include "render/r_screentargets.h"
#include "render/r_shadow.h"
#include "render/r_skinframe.h"
#include "render/r_sky.h"
#include "screen/cl_particles.h"
#include "screen/sbar.h"
#include "vm/prvm_builtins.h"
#include "world/collision_cache.h"

// The view at the origin looking along +x until the client places it.
static constexpr render_frame_t R_Frame_Initial()
{
    // The remaining fields keep the member initialisers of render_frame_t and render_view_t; just
    // the camera matrix needs a value here. The identity has no rotation and a zero translation
    // column, so camera space and world space coincide.
    render_frame_t frame;
    frame.view.camera_matrix = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
    return frame;
}

// constinit makes the compiler reject an initial value that needs code at program start, so the
// record is complete before dynamic initialisers in other source files run.
constinit render_frame_t r_refdef = R_Frame_Initial();

// Indexed by r_counter_t, so the order must follow the enum. The enum names just the first counter
// of a group of four, while this list spells out all four: batch_batches is 36, its surfaces,
// vertices and triangles are 37 to 39, and batch_withgaps is 40, matching R_COUNTER_BATCH_BATCHES
// + 4. A new batch reason needs four names at the matching place. A list that is too long fails to
// compile, but one that is too short compiles and leaves null names at the end.
constinit const char *const r_counter_names[R_COUNTER_COUNT] = {
    "collisioncache_cached", "collisioncache_traced", "indexbufferuploadcount", "indexbufferuploadsize",
    "vertexbufferuploadcount", "vertexbufferuploadsize", "draws", "draws_vertices", "draws_elements",
    "framedatacurrent", "framedatasize", "bufferdatacurrent_vertex", "bufferdatacurrent_index16",
    "bufferdatacurrent_index32", "bufferdatacurrent_uniform", "bufferdatasize_vertex", "bufferdatasize_index16",
    "bufferdatasize_index32", "bufferdatasize_uniform", "animcache_skeletal_count", "animcache_skeletal_bones",
    "animcache_skeletal_maxbones", "animcache_shape_count", "animcache_shape_vertices",
    "animcache_shape_maxvertices", "animcache_shade_count", "animcache_shade_vertices",
    "animcache_shade_maxvertices", "renders", "entities", "lights", "totaldecals", "drawndecals",
    "bloom", "bloom_copypixels", "bloom_drawpixels",
    "batch_batches", "batch_surfaces", "batch_vertices", "batch_triangles", "batch_withgaps", "fast_batches",
    "fast_surfaces", "fast_vertices", "fast_triangles", "copytriangles_batches", "copytriangles_surfaces",
    "copytriangles_vertices", "copytriangles_triangles", "dynamic_batches", "dynamic_surfaces", "dynamic_vertices",
    "dynamic_triangles", "dynamicskeletal_batches", "dynamicskeletal_surfaces", "dynamicskeletal_vertices",
    "dynamicskeletal_triangles", "dynamic_batches_because_cvar", "dynamic_surfaces_because_cvar",
    "dynamic_vertices_because_cvar", "dynamic_triangles_because_cvar", "dynamic_batches_because_lightmapvertex",
    "dynamic_surfaces_because_lightmapvertex", "dynamic_vertices_because_lightmapvertex",
    "dynamic_triangles_because_lightmapvertex", "dynamic_batches_because_deformvertexes_autosprite",
    "dynamic_surfaces_because_deformvertexes_autosprite", "dynamic_vertices_because_deformvertexes_autosprite",
    "dynamic_triangles_because_deformvertexes_autosprite", "dynamic_batches_because_deformvertexes_autosprite2",
    "dynamic_surfaces_because_deformvertexes_autosprite2", "dynamic_vertices_because_deformvertexes_autosprite2",
    "dynamic_triangles_because_deformvertexes_autosprite2", "dynamic_batches_because_deformvertexes_normal",
    "dynamic_surfaces_because_deformvertexes_normal", "dynamic_vertices_because_deformvertexes_normal",
    "dynamic_triangles_because_deformvertexes_normal", "dynamic_batches_because_deformvertexes_wave",
    "dynamic_surfaces_because_deformvertexes_wave", "dynamic_vertices_because_deformvertexes_wave",
    "dynamic_triangles_because_deformvertexes_wave", "dynamic_batches_because_deformvertexes_bulge",
    "dynamic_surfaces_because_deformvertexes_bulge", "dynamic_vertices_because_deformvertexes_bulge",
    "dynamic_triangles_because_deformvertexes_bulge", "dynamic_batches_because_deformvertexes_move",
    "dynamic_surfaces_because_deformvertexes_move", "dynamic_vertices_because_deformvertexes_move",
    "dynamic_triangles_because_deformvertexes_move", "dynamic_batches_because_tcgen_lightmap",
    "dynamic_surfaces_because_tcgen_lightmap", "dynamic_vertices_because_tcgen_lightmap",
    "dynamic_triangles_because_tcgen_lightmap", "dynamic_batches_because_tcgen_vector",
    "dynamic_surfaces_because_tcgen_vector", "dynamic_vertices_because_tcgen_vector",
    "dynamic_triangles_because_tcgen_vector", "dynamic_batches_because_tcgen_environment",
    "dynamic_surfaces_because_tcgen_environment", "dynamic_vertices_because_tcgen_environment",
    "dynamic_triangles_because_tcgen_environment", "dynamic_batches_because_tcmod_turbulent",
    "dynamic_surfaces_because_tcmod_turbulent", "dynamic_vertices_because_tcmod_turbulent",
    "dynamic_triangles_because_tcmod_turbulent", "dynamic_batches_because_nogaps",
    "dynamic_surfaces_because_nogaps", "dynamic_vertices_because_nogaps", "dynamic_triangles_because_nogaps",
    "entitycache_count", "entitycache_surfaces", "entitycache_vertices", "entitycache_triangles",
    "entityanimate_count", "entityanimate_surfaces", "entityanimate_vertices", "entityanimate_triangles",
    "entityskeletal_count", "entityskeletal_surfaces", "entityskeletal_vertices", "entityskeletal_triangles",
    "entitystatic_count", "entitystatic_surfaces", "entitystatic_vertices", "entitystatic_triangles",
    "entitycustom_count", "entitycustom_surfaces", "entitycustom_vertices", "entitycustom_triangles",
    "lightmapupdates", "lightmapupdatepixels", "world_leafs", "world_portals", "entities_surfaces",
    "entities_triangles",
    "bouncegrid_lights", "bouncegrid_particles", "bouncegrid_traces", "bouncegrid_hits", "bouncegrid_splats",
    "bouncegrid_bounces", "lights_scissored", "lights_clears", "lights_shadowtriangles",
    "lights_dynamicshadowtriangles",
};

constinit mempool_t *r_main_mempool = nullptr;
constinit rtexturepool_t *r_main_texturepool = nullptr;
constinit rtexture_t *r_texture_blanknormalmap = nullptr;
constinit rtexture_t *r_texture_white = nullptr;
constinit rtexture_t *r_texture_grey128 = nullptr;
constinit rtexture_t *r_texture_black = nullptr;
constinit rtexture_t *r_texture_notexture = nullptr;
constinit rtexture_t *r_texture_whitecube = nullptr;
constinit rtexture_t *r_texture_normalizationcube = nullptr;
constinit rtexture_t *r_texture_fogattenuation = nullptr;
constinit rtexture_t *r_texture_fogheighttexture = nullptr;
constinit rtexture_t *r_texture_gammaramps = nullptr;
constinit r_loadswitches_t r_loadswitches = {};
constinit int r_uniformbufferalignment = 32;

namespace {

// Kept apart from r_uniformbufferalignment so that a restart can return to it after an earlier
// start stored the driver's own value.
constexpr int R_UNIFORMBUFFER_DEFAULTALIGNMENT = 32;

// The view cache's visibility arrays freed; they are sized again by the next view.
void R_View_FreeCache()
{
    render_frame_t &c = r_refdef;
    // The loop walks the addresses of the pointers, not their values, so that it can set the
    // members themselves to null after freeing.
    for (unsigned char **array : {&c.entity_visible, &c.world_pvs_bits, &c.world_leaf_visible,
                                  &c.world_surface_visible}) {
        if (*array)
            Mem_Free(*array);
        *array = nullptr;
    }
    // The lengths must drop to zero together with the pointers. A length left behind would
    // describe an array that is gone, and the next view could take it as large enough and write
    // through null.
    c.vis_entity_capacity = c.vis_clusters = c.vis_pvs_bytes = c.vis_leafs = c.vis_surfaces = 0;
}

// The path's unit count and switches; the shader paths load normal and gloss
// maps, the fixed-function ones fog masks.
void R_Main_SetPathSwitches()
{
    // The software path counts as a shader path here, which is why the uniform buffer query below
    // tests for a GL path as well.
    const bool shaders = vid.renderpath == RP_GL20 || vid.renderpath == RP_SOFT;
    Cvar_SetValueQuick(&r_textureunits, vid.texunits);
    // This comes out 0 on RP_GL11 and 1 on the other paths.
    Cvar_SetValueQuick(&gl_combine, vid.renderpath != RP_GL11);
    Cvar_SetValueQuick(&r_glsl, shaders);
    r_loadswitches.loadnormalmap = r_loadswitches.loadgloss = shaders;
    r_loadswitches.loadfog = !shaders;
    if (shaders && GL_PathIsGL(vid.renderpath) && vid.support.arb_uniform_buffer_object) {
        GLint alignment = 0;
        // GL requires the offset of a bound uniform buffer range to be a multiple of this value.
        // With a reported 256, a range may begin at 0, 256 or 512 but not at 32, so the default
        // would not do.
        gl_entry.glGetIntegerv(GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT, &alignment);
        r_uniformbufferalignment = alignment;
    }
}

// The start callback of "GL_Main", registered by R_MainModule_Init. It drops what an earlier run
// may have left before it makes anything new, and it reads the video state in vid, which must
// already describe the current context.
void gl_main_start()
{
    R_BuiltinTextures_Forget();
    // Set before R_Main_SetPathSwitches, which overwrites it just when the path has uniform
    // buffers. Without this line, a start on another path would keep the alignment of the previous
    // context.
    r_uniformbufferalignment = R_UNIFORMBUFFER_DEFAULTALIGNMENT;
    r_loadswitches.loaddds = r_texture_dds_load.integer != 0;
    // Saving needs both texture compression extensions as well as the cvar; loading depends on the
    // cvar alone.
    r_loadswitches.savedds = vid.support.arb_texture_compression && vid.support.ext_texture_compression_s3tc &&
                             r_texture_dds_save.integer;
    R_Main_SetPathSwitches();
    R_FrameData_FreeAll();
    R_BufferData_FreeAll();
    R_Shadow_ClearOcclusionQueries();
    R_PlayerSkins_Forget();
    Collision_Cache_Reset(1);
    R_SkinFrame_ResetStore();
    // The pool has to exist before the built-in textures are made.
    r_main_texturepool = R_AllocTexturePool();
    R_BuiltinTextures_Make();
    // Must follow R_BuiltinTextures_Make: it copies the current r_texture_grey128 into every
    // dynamic-texture entry, and run earlier it would hand them the pointer from before this
    // start.
    CL_DynTexture_ResetToDefault();
    R_ScreenTargets_Clear();
    R_GLSL_ResetPermutations();
    R_LightInfo_Forget();
    R_CubeMaps_Clear();
    R_Fog_ForgetCache();
}

// The counterpart of gl_main_start. The "Renderer" memory pool and the registered cvars stay,
// since R_MainModule_Init sets them up once and a later start uses them again.
void gl_main_shutdown()
{
    R_FrameData_FreeAll();
    R_BufferData_FreeAll();
    // The start has no matching call, because the arrays are allocated when a view next needs
    // them.
    R_View_FreeCache();
    R_Shadow_DeleteOcclusionQueries();
    R_Coronas_DeleteQueryBuffer();
    R_PlayerSkins_Forget();
    R_SkinFrame_FreeStore();
    R_LightInfo_Forget();
    R_FreeTexturePool(&r_main_texturepool);
    // Once their pool is freed, the built-in texture pointers would dangle, so they are forgotten
    // right after it.
    R_BuiltinTextures_Forget();
    R_ScreenTargets_Clear();
    // The function behind the r_glsl_restart command, called directly to unload the shaders before
    // R_GLSL_FreePermutations.
    R_GLSL_Restart_f();
    R_GLSL_FreePermutations();
}

// The map's worldspawn keys: from the override file beside the map when it
// exists, else from the map's own entities.
void R_Main_ParseWorldspawn()
{
    char name[128];
    // Requires a world model; gl_main_newmap checks for one. For example, maps/e1m1.bsp becomes
    // maps/e1m1 here and maps/e1m1.ent below.
    FS_StripExtension(cl.worldmodel->name, name, sizeof(name));
    char path[128];
    Str_SNPrintf(path, sizeof(path), "%s.ent", name);
    // A file that loads replaces the map's own entities outright; the two sets of keys are not
    // merged. The text is a temporary allocation, freed here once it is parsed.
    if (unsigned char *text = FS_LoadVirtualFile(path, temp_pool, true, nullptr)) {
        CL_ParseWorldspawnKeys(reinterpret_cast<const char *>(text));
        Mem_Free(text);
        return;
    }
    // Also without entity text, so that the last map's fog and sky go.
    CL_ParseWorldspawnKeys(cl.worldmodel->brush.entities);
}

// The per-map callback of "GL_Main". The textures and shaders stay, while storage that depends on
// the map or on past frames is released.
void gl_main_newmap()
{
    R_PlayerSkins_Free();
    // Without a world model there is no name or entity text to read, so the parse is skipped and
    // the previous worldspawn settings are left as they are.
    if (cl.worldmodel)
        R_Main_ParseWorldspawn();
    // The visibility arrays were sized by the old world's clusters, leaves and surfaces, so the
    // next view has to size them afresh.
    R_View_FreeCache();
    R_FrameData_FreeAll();
    R_BufferData_FreeAll();
}

}  // namespace

void R_Main_RegisterVariables()
{
    const gameedition_t &edition = game_edition_table[game_edition];
    // The fog variables fill the first R_MAIN_FOGCVARS slots of r_main_cvars, so an edition
    // without them simply starts past that block. A new variable that is not for fog must
    // therefore go after it.
    for (int i = edition.fogvariables ? 0 : R_MAIN_FOGCVARS; i < R_MAIN_NUMCVARS; ++i)
        Cvar_RegisterVariable(r_main_cvars[i]);
    // Sets the variable by name, hence after the loop that registers the table.
    if (edition.nofullbrights)
        Cvar_SetValue("r_fullbrights", 0);
}

void R_MainModule_Init()
{
    r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);
    R_Shader_InitBuiltinTexts();
    Cmd_AddConsoleCommand("r_glsl_restart", R_GLSL_Restart_f,
                          "unloads GLSL shaders, they will then be reloaded as needed");
    Cmd_AddConsoleCommand("r_glsl_dumpshader", R_Shader_Dump_f,
                          "dumps the engine internal default.glsl shader into glsl/default.glsl");
    // The variables come before the module because gl_main_start reads some of them, such as
    // r_texture_dds_load.
    R_Main_RegisterVariables();
    // This hands over the callbacks and makes no textures itself; that work waits for
    // gl_main_start.
    R_RegisterModule("GL_Main", gl_main_start, gl_main_shutdown, gl_main_newmap, nullptr, nullptr);
}

void R_Renderer_Init()
{
    GL_Backend_Init();
    R_Textures_Init();
    // Creates r_main_mempool, so an init that allocates from that pool has to stay below this
    // call.
    R_MainModule_Init();
    Font_Init();
    GL_Draw_Init();
    R_Shadow_InitModule();
    R_Sky_Init();
    R_WorldSurfaces_Init();
    Sbar_Init();
    R_Particles_Init();
    R_Explosion_Init();
    R_LightningBeams_Init();
    Mod_RenderInit();
}

// A GL string, or "" when the driver gives none.
static const char *R_GLString(GLenum name)
{
    // glGetString returns null on an error, which includes asking for GL_EXTENSIONS in a core
    // profile context. The text belongs to the driver and must not be freed.
    const auto *text = reinterpret_cast<const char *>(gl_entry.glGetString(name));
    return text ? text : "";
}

void GL_PrintRendererInfo()
{
    // These four keep the driver's pointers without copying the text, so they have to be fetched
    // again for a new context.
    gl_renderer = R_GLString(GL_RENDERER);
    gl_vendor = R_GLString(GL_VENDOR);
    vid.version = R_GLString(GL_VERSION);
    vid.extensions = R_GLString(GL_EXTENSIONS);
    // The window system code may have left this null, and printing null with %s is undefined.
    if (!vid.platformextensions)
        vid.platformextensions = "";
    Con_Printf("GL_VENDOR: %s\n", gl_vendor);
    Con_Printf("GL_RENDERER: %s\n", gl_renderer);
    Con_Printf("GL_VERSION: %s\n", vid.version);
    Con_DevPrintf("GL_EXTENSIONS: %s\n", vid.extensions);
    Con_DevPrintf("%s_EXTENSIONS: %s\n", gl_platform, vid.platformextensions);
    // Runs after the strings are stored, so the checks can rely on vid.version and vid.extensions,
    // and before the clear, which needs the chosen render path.
    VID_CheckExtensions();
    Con_DevPrintf("\nTolvaC extensions for server and client: %s\nTolvaC extensions for menu: %s\n",
                  vm_sv_extensions, vm_m_extensions);
    // The mask names the colour buffer alone, so the depth and stencil arguments have no effect
    // here.
    GL_Clear(GL_COLOR_BUFFER_BIT, nullptr, 1.0f, 128);
}
