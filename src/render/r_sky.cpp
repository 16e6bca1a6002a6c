// r_sky.cpp - the sky box's name and the sky's variables.
#include "render/r_sky.h"

#include <initializer_list>

#include "core/common_text.h"
#include "core/cvar.h"
#include "render/r_modules.h"

constinit sky_state_t r_sky_state = {};
constinit char r_skyname[R_SKYNAME_SIZE] = {};
constinit cvar_t r_sky = {CVAR_SAVE, "r_sky", "1", "enables sky rendering (black otherwise)"};
constinit cvar_t r_skyscroll1 = {CVAR_SAVE, "r_skyscroll1", "1", "scroll speed of the upper, solid sky layer"};
constinit cvar_t r_skyscroll2 = {CVAR_SAVE, "r_skyscroll2", "2", "scroll speed of the lower, see-through sky layer"};
constinit cvar_t r_sky_scissor = {0, "r_sky_scissor", "1",
                                  "limits the sky's drawing to the screen area of the sky surfaces"};

void R_Sky_Init()
{
    for (cvar_t *v : {&r_sky, &r_skyscroll1, &r_skyscroll2, &r_sky_scissor})
        Cvar_RegisterVariable(v);
    // Its faces arrive with its drawing; until then the module has nothing to make.
    R_RegisterModule("R_Sky", nullptr, nullptr, nullptr, nullptr, nullptr);
}

void R_Sky_SetName(const char *name)
{
    Str_SNPrintf(r_skyname, sizeof(r_skyname), "%s", name);
}

void R_SkyBox_Unload()
{
    r_skyname[0] = 0;
}

void R_Sky_BeginFrame()
{
    r_sky_state = {};
}

void R_Sky_Draw()
{
}
