// r_skinpalette.h - the textures of skin frames kept as 8-bit palette pixels,
// made on first use.
#pragma once

struct skin_frame_t;

// Makes what the frame still needs for a surface with (colormapped) or
// without colour mapping: normal map and glow with either, then base, pants
// and shirt, or the merged texture; frees the pixels once neither base nor
// merged texture is wanted. Frames without palette pixels are left alone.
void R_SkinPalette_Generate(skin_frame_t *frame, bool colormapped);
