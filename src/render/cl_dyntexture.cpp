// cl_dyntexture.cpp - the dynamic-texture registry, empty until a producer
// (a client program's render target) links a texture to a name.
#include "render/cl_dyntexture.h"

rtexture_t *CL_DynTexture_Get(const char *)
{
    return nullptr;
}
