// cl_dyntexture.h - textures linked to "_dynamic/" names. No producer links
// one yet, so every name answers none.
#pragma once

struct rtexture_t;

rtexture_t *CL_DynTexture_Get(const char *name);
