// gl_textures.h - textures. Today only their memory statistics; the graphics
// issue adds the textures themselves.
#pragma once

// Prints the memory textures take: each texture, only the total, and the
// total's flags. With no textures there is nothing to print.
void R_TextureStats_Print(bool printeach, bool printinfo, bool printtotal);
