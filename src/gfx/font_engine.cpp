// font_engine.cpp - the font engine's variables and entry points.
#include "gfx/font_engine.h"

#include <cmath>
#include <initializer_list>

constinit cvar_t r_font_nonpoweroftwo = {
    CVAR_SAVE, "r_font_nonpoweroftwo", "1", "use nonpoweroftwo textures for font (saves memory, potentially slower)"};
constinit cvar_t r_font_disable_freetype = {CVAR_SAVE, "r_font_disable_freetype", "1",
                                            "disable freetype support for fonts entirely"};
constinit cvar_t r_font_use_alpha_textures = {CVAR_SAVE, "r_font_use_alpha_textures", "0",
                                              "use alpha-textures for font rendering, this should safe memory"};
constinit cvar_t r_font_size_snapping = {
    CVAR_SAVE, "r_font_size_snapping", "1",
    "stick to good looking font sizes whenever possible - bad when the mod doesn't support it!"};
constinit cvar_t r_font_kerning = {CVAR_SAVE, "r_font_kerning", "1", "Use kerning if available"};
constinit cvar_t r_font_diskcache = {
    CVAR_SAVE, "r_font_diskcache", "0",
    "save font textures to disk for future loading rather than generating them every time"};
constinit cvar_t r_font_compress = {CVAR_SAVE, "r_font_compress", "0",
                                    "use texture compression on font textures to save video memory"};
constinit cvar_t developer_font = {CVAR_SAVE, "developer_font", "0", "prints debug messages about fonts"};

void Font_Init()
{
    for (cvar_t *var : {&r_font_nonpoweroftwo, &r_font_disable_freetype, &r_font_use_alpha_textures,
                        &r_font_size_snapping, &r_font_kerning, &r_font_diskcache, &r_font_compress,
                        &developer_font})
        Cvar_RegisterVariable(var);
}

void Font_Start()
{
}

void Font_Shutdown()
{
}

void Font_NewMap()
{
}

bool Font_LoadForSlot(const char *, draw_font_t *)
{
    return false;
}

void Font_Release(ft2_font_t *)
{
}

int Font_BestSizeIndex(ft2_font_t *, float, float *, float *)
{
    return -1;
}

ft2_font_map_t *Font_SizeMap(ft2_font_t *font, int index)
{
    if (!font || index < 0 || index >= MAX_FONT_SIZES)
        return nullptr;
    return font->sizemaps[index];
}

ft2_font_map_t *Font_FindMapForChar(ft2_font_map_t *start, unsigned long ch)
{
    for (ft2_font_map_t *map = start; map; map = map->next)
        if (ch >= static_cast<unsigned long>(map->firstchar) &&
            ch < static_cast<unsigned long>(map->firstchar) + FONT_CHARS_PER_MAP)
            return map;
    return nullptr;
}

bool Font_BuildMapForSizeIndex(ft2_font_t *, int, unsigned long, ft2_font_map_t **outmap)
{
    if (outmap)
        *outmap = nullptr;
    return false;
}

bool Font_KerningForSizeIndex(ft2_font_t *, int, float, float, unsigned long, unsigned long, float *, float *)
{
    return false;
}

bool Font_KerningForSize(ft2_font_t *, float, float, unsigned long, unsigned long, float *, float *)
{
    return false;
}

float Font_Snap(float value, float step)
{
    return std::floor(value / step + 0.5f) * step;
}

float Font_RealSize(float size)
{
    return size;
}
