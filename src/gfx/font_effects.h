// font_effects.h - the dark outline, blurred halo and drop shadow drawn around
// glyphs in a glyph map, and the padding they need.
#pragma once

struct ft2_font_t;

// Pads and darkens one glyph. image points at the glyph's top-left texel in
// its cell (room for the paddings around it), pitch is the byte distance of
// rows and the coverage is the last byte of each texel. Without an image and
// with pitch 0 the paddings are set to what the font's settings need;
// otherwise each is lowered to that need. Only 4-byte texels are changed.
void Font_ApplyEffects(const ft2_font_t *font, unsigned char *image, int pitch, int bpp, int w, int h, int *pad_l,
                       int *pad_r, int *pad_t, int *pad_b);
// The work buffer went with the pool: the next call rebuilds its kernels.
void Font_ForgetEffects();
