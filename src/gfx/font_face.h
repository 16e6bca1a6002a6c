// font_face.h - opening a font's face from its file, the load flags of its
// settings, and the character size last set on the face.
#pragma once
#include <ft2build.h>
#include FT_FREETYPE_H

struct fontsettings_t;
struct ft2_font_t;

// FreeType load flags of the settings, without the render flag.
FT_Int32 Font_LoadFlags(const fontsettings_t &settings);
// The face a font renders with: its own, or its first fallback's when it has none.
FT_Face Font_Face(const ft2_font_t *font);
// Clears the record and opens the face of that name (trying .ttf, .otf and
// .pfb with its .afm); false after the message, the record released.
bool Font_OpenFace(const char *name, int faceindex, const fontsettings_t *settings, ft2_font_t *font);
// Sets the character size trunc(size) pixels on the font's face (its first
// fallback's for an image-only font) unless the face holds that size
// already; false when FreeType refuses.
bool Font_SetSize(ft2_font_t *font, float size);
// The largest whole-pixel step down from size whose line height fits in
// size, left set on the face; -1 after the message.
float Font_FitSize(ft2_font_t *font, float size);
