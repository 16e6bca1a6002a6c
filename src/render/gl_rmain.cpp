// gl_rmain.cpp - the renderer's view, scene and start-up. No renderer draws
// yet: the view is where the client's view steps put it (at first the origin
// looking along +x), and the start-up only makes the records the loaders use.
#include "render/gl_rmain.h"
#include "render/r_view.h"

#include "core/console.h"
#include "core/zone.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_entry.h"
#include "gfx/draw_font.h"
#include "gfx/gl_textures.h"
#include "gfx/vid.h"
#include "gfx/vid_glcaps.h"
#include "models/model_shared.h"
#include "render/r_shadow.h"
#include "vm/prvm_builtins.h"

constinit render_refdef_t r_refdef = {.view = {.matrix = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}},
                                      .scene = {},
                                      .stats = {},
                                      .draw2dstage = 0};

constinit cvar_t r_lerpmodels = {CVAR_SAVE, "r_lerpmodels", "1", "enables animation smoothing on models"};
constinit cvar_t r_lerpsprites = {CVAR_SAVE, "r_lerpsprites", "0", "enables animation smoothing on sprites"};
constinit cvar_t r_fullbrights = {CVAR_SAVE, "r_fullbrights", "1",
                                  "enables glowing pixels in tolva textures (changes need r_restart to take effect)"};
constinit cvar_t r_smoothnormals_areaweighting = {
    0, "r_smoothnormals_areaweighting", "1",
    "weights the vertex normals and texture vectors of built meshes by the area of each triangle"};
constinit cvar_t developer_texturelogging = {0, "developer_texturelogging", "0",
                                             "produces a textures.log file containing names of skins and map textures "
                                             "the engine tried to load"};
constinit mempool_t *r_main_mempool = nullptr;
constinit rtexturepool_t *r_main_texturepool = nullptr;

static constinit rtexture_t r_blanknormalmap = {.identifier = "blankbump", .inputwidth = 1, .inputheight = 1};
constinit rtexture_t *const r_texture_blanknormalmap = &r_blanknormalmap;
constinit rtexture_t *r_texture_white = nullptr;

void R_Renderer_Init()
{
    r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);
    r_main_texturepool = R_AllocTexturePool();
    Cvar_RegisterVariable(&r_fullbrights);
    Cvar_RegisterVariable(&r_smoothnormals_areaweighting);
    Cvar_RegisterVariable(&developer_texturelogging);
    GL_Backend_Init();
    R_Textures_Init();
    Font_Init();
    GL_Draw_Init();
    R_Shadow_Init();
    R_Scene_Init();
    Mod_RenderInit();
}

rtexture_t *R_LoadCubemapFaces(const char *)
{
    return nullptr;
}

void R_View_GetOrigin(float origin[3])
{
    Mat4_GetOrigin(&r_refdef.view.matrix, origin);
}

void R_View_Place(const float origin[3], float pitch, float yaw, float roll)
{
    Mat4_CreateFromOriginAnglesScale(&r_refdef.view.matrix, origin[0], origin[1], origin[2], pitch, yaw, roll, 1);
    r_refdef.view.quality = 1;
}

// A GL string, or "" when the driver gives none.
static const char *R_GLString(GLenum name)
{
    const auto *text = reinterpret_cast<const char *>(gl_entry.glGetString(name));
    return text ? text : "";
}

void GL_PrintRendererInfo()
{
    gl_renderer = R_GLString(GL_RENDERER);
    gl_vendor = R_GLString(GL_VENDOR);
    vid.version = R_GLString(GL_VERSION);
    vid.extensions = R_GLString(GL_EXTENSIONS);
    if (!vid.platformextensions)
        vid.platformextensions = "";
    Con_Printf("GL_VENDOR: %s\n", gl_vendor);
    Con_Printf("GL_RENDERER: %s\n", gl_renderer);
    Con_Printf("GL_VERSION: %s\n", vid.version);
    Con_DevPrintf("GL_EXTENSIONS: %s\n", vid.extensions);
    Con_DevPrintf("%s_EXTENSIONS: %s\n", gl_platform, vid.platformextensions);
    VID_CheckExtensions();
    Con_DevPrintf("\nTolvaC extensions for server and client: %s\nTolvaC extensions for menu: %s\n",
                  vm_sv_extensions, vm_m_extensions);
    GL_Clear(GL_COLOR_BUFFER_BIT, nullptr, 1.0f, 128);
}
