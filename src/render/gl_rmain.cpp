// gl_rmain.cpp - the renderer's view. No renderer is built yet, so the view
// stays at the origin, looking along +x.
#include "render/gl_rmain.h"

constinit render_refdef_t r_refdef = {.view = {.matrix = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}}};

constinit cvar_t r_lerpmodels = {CVAR_SAVE, "r_lerpmodels", "1", "enables animation smoothing on models"};
constinit cvar_t r_lerpsprites = {CVAR_SAVE, "r_lerpsprites", "0", "enables animation smoothing on sprites"};

void R_Renderer_Init()
{
}
