// draw_font.h - font slots: a character sheet with a width per character and
// optionally a FreeType font; loading them, "loadfont", the 2D and text
// variables, and the renderer module "GL_Draw".
#pragma once
#include "core/cvar.h"
#include "gfx/font_engine.h"

struct rtexture_t;

// The initial slots; scripts and "loadfont" add more after these.
constexpr int FONT_DEFAULT = 0;
constexpr int FONT_CONSOLE = 1;
constexpr int FONT_SBAR = 2;
constexpr int FONT_NOTIFY = 3;
constexpr int FONT_CHAT = 4;
constexpr int FONT_CENTERPRINT = 5;
constexpr int FONT_INFOBAR = 6;
constexpr int FONT_MENU = 7;
constexpr int FONT_USER = 8;               // "user0" to "user7"
constexpr int FONT_INITIALSLOTS = 16;
constexpr int FONT_GROWSLOTS = 8;

struct draw_font_t {
    rtexture_t *sheet = nullptr;           // the character sheet's texture
    float widthof[256] = {};               // advance of each sheet character, in character widths
    float maxwidth = 0;                    // largest widthof times the scale setting
    char filename[128] = {};               // picture name; with an extension, the font file
    char title[128] = {};                  // empty for a free slot
    int face = 0;                          // -1: no FreeType font
    float sizes[MAX_FONT_SIZES] = {};      // virtual heights to prepare; ends at the first negative
    char fallbacks[MAX_FONT_FALLBACKS][128] = {};
    int fallbackfaces[MAX_FONT_FALLBACKS] = {};
    ft2_font_t *ft2 = nullptr;
    fontsettings_t settings;
};

// The slots, in blocks that never move once allocated, so a slot's address
// stays valid while more are added.
struct fontslots_t {
    draw_font_t **blocks = nullptr;        // block b holds slots b * FONT_GROWSLOTS onwards
    draw_font_t &operator[](int index) const { return blocks[index / FONT_GROWSLOTS][index % FONT_GROWSLOTS]; }
};
extern fontslots_t fonts;
extern int numfonts;

extern cvar_t r_font_postprocess_blur;
extern cvar_t r_font_postprocess_outline;
extern cvar_t r_font_postprocess_shadow_x;
extern cvar_t r_font_postprocess_shadow_y;
extern cvar_t r_font_postprocess_shadow_z;
extern cvar_t r_font_hinting;
extern cvar_t r_font_antialias;
extern cvar_t r_textshadow;
extern cvar_t r_textbrightness;
extern cvar_t r_textcontrast;
extern cvar_t r_nearest_2d;
extern cvar_t r_nearest_conchars;

// The variables, the pool "FONTS" with its 16 titled slots, "loadfont" and
// the module "GL_Draw".
void GL_Draw_Init();
// The module's callbacks.
void gl_draw_start();
void gl_draw_shutdown();
void gl_draw_newmap();

// The slot of that title; with allocate, a free or new slot takes it; else none.
draw_font_t *FindFont(const char *title, bool allocate);
// (Re)loads a slot; before the module starts only the name and settings are kept.
void Draw_LoadFont(int override, const char *name, draw_font_t *font, float scale, float voffset);
// Reads a width file's text into the slot's widths and scale setting.
void Draw_ParseFontWidths(draw_font_t *font, const char *text);
