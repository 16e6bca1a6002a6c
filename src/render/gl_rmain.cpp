// gl_rmain.cpp - the renderer's view, scene and start-up. No renderer draws
// yet: the view is where the client's view steps put it (at first the origin
// looking along +x), and the start-up only makes the records the loaders use.
#include "render/gl_rmain.h"

#include "core/zone.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_textures.h"
#include "models/model_shared.h"
#include "render/r_shadow.h"

constinit render_refdef_t r_refdef = {.view = {.matrix = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}},
                                      .scene = {},
                                      .stats = {}};

constinit cvar_t r_lerpmodels = {CVAR_SAVE, "r_lerpmodels", "1", "enables animation smoothing on models"};
constinit cvar_t r_lerpsprites = {CVAR_SAVE, "r_lerpsprites", "0", "enables animation smoothing on sprites"};
constinit cvar_t r_fullbrights = {CVAR_SAVE, "r_fullbrights", "1",
                                  "enables glowing pixels in tolva textures (changes need r_restart to take effect)"};
constinit cvar_t r_smoothnormals_areaweighting = {
    0, "r_smoothnormals_areaweighting", "1",
    "weights the vertex normals and texture vectors of built meshes by the area of each triangle"};
constinit mempool_t *r_main_mempool = nullptr;
constinit rtexturepool_t *r_main_texturepool = nullptr;

static constinit rtexture_t r_blanknormalmap = {.name = "blankbump", .width = 1, .height = 1,
                                                .textype = TEXTYPE_BGRA};
constinit rtexture_t *const r_texture_blanknormalmap = &r_blanknormalmap;

void R_Renderer_Init()
{
    r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);
    r_main_texturepool = R_AllocTexturePool();
    Cvar_RegisterVariable(&r_fullbrights);
    Cvar_RegisterVariable(&r_smoothnormals_areaweighting);
    R_Textures_Init();
    R_Shadow_Init();
    R_Scene_Init();
    GL_Backend_Init();
    Mod_RenderInit();
}

rtexture_t *R_LoadCubemapFaces(const char *)
{
    return nullptr;
}
