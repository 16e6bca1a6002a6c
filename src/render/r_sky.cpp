// r_sky.cpp - the sky box's name.
#include "render/r_sky.h"

#include "core/common_text.h"

constinit char r_skyname[R_SKYNAME_SIZE] = {};

void R_Sky_SetName(const char *name)
{
    Str_SNPrintf(r_skyname, sizeof(r_skyname), "%s", name);
}

void R_SkyBox_Unload()
{
    r_skyname[0] = 0;
}
