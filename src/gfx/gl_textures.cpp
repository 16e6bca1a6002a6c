// gl_textures.cpp - texture statistics over a renderer that holds no textures yet.
#include "gfx/gl_textures.h"

void R_TextureStats_Print(bool, bool, bool)
{
}
