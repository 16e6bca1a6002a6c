// r_lightfiles.h - the map's light files: its own ".rtlights" (read and
// written), imported ".lights" files and light entities, and the choice
// between them at a reload.
#pragma once
#include <cstddef>
#include <string_view>

// One converted field of a scanned line.
struct scan_value_t {
    float f;
    int i;
    char word[128];
};

// Converts the fields of line left to right as a scanf format would: 'f' a
// float, 'd' a decimal int, 'i' an int of any base, 's' a word of up to 127
// characters. White space separates fields; integers saturate at the int
// range. Gives the count converted, or -1 when the line ends first.
int R_Shadow_ScanLine(std::string_view line, std::string_view fields, scan_value_t *values);
// A float made an int, saturating, NaN giving 0.
int R_Shadow_FloatToInt(double value);
// The decimal integer prefix of text (0 without one), saturating.
int R_Shadow_ParseInt(const char *text);

// The readers over text already loaded: each creates lights from its lines
// (or entities) until the first bad one. The file name is for messages.
void R_Shadow_ParseRTLights(const char *text, std::size_t size, const char *filename);
void R_Shadow_ParseLightsFile(const char *text, std::size_t size, const char *filename);
void R_Shadow_ParseLightEntities(const char *text, bool z3map);
// The store as ".rtlights" text in a block of the temporary pool, or null
// when it holds no light.
char *R_Shadow_FormatWorldLights(std::size_t *length);

// The same over the client's world, each "No map loaded." without one.
void R_Shadow_LoadWorldLights();
void R_Shadow_SaveWorldLights();
void R_Shadow_LoadLightsFile();
void R_Shadow_LoadWorldLightsFromMap();
// r_editlights_reload: clears the store and loads the map's lights again.
void R_EditLights_Reload_f();
