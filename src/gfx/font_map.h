// font_map.h - building the glyph map of 256 code points at one size.
#pragma once
struct ft2_font_t;
struct ft2_font_map_t;

// Builds the map of the block holding ch from the size's template (its 0-255
// map, or a record with only the sizes set when that map is built) and links
// it into the template's list; false after the message, nothing linked.
bool Font_BuildMap(ft2_font_t *font, ft2_font_map_t *mapstart, unsigned long ch, ft2_font_map_t **outmap);
