// draw_builtin.h - the pictures the engine draws itself when no file gives
// them: the mouse arrow, the crosshairs, the character sheet and the dither
// pattern.
#pragma once

struct rtexture_t;

// The built-in picture of that name as a new texture of the picture pool; any
// other name gives r_texture_notexture, after a developer message unless quiet.
rtexture_t *Draw_BuiltinPic(const char *name, bool quiet);
