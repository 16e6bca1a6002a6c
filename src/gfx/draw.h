// draw.h - the 2D overlay: cached pictures, fonts, text, fills and pictures in
// the virtual 2D screen. Nothing reaches a renderer yet: every call goes to the
// recorder when one is installed, which is how the console's layout is checked.
#pragma once
#include <cstddef>

#include "core/cvar.h"

struct rtexture_t;

// Draw_CachePic flags.
constexpr int CACHEPICFLAG_NOCLAMP = 8;        // repeats, so scrolled coordinates wrap
constexpr int CACHEPICFLAG_CALLERPIXELS = 16;  // set by Draw_NewPic alone: the pixels came from a caller

constexpr int FONT_CONSOLE = 1;
constexpr int FONT_NOTIFY = 3;
constexpr int FONT_CHAT = 4;
constexpr int MAX_FONTS = 16;

struct cachepic_t {
    char name[128] = {};
    int flags = 0;
    int width = 0;
    int height = 0;
    rtexture_t *tex = nullptr;             // r_texture_notexture when the image did not load
};

struct draw_font_t {
    float maxwidth = 1;                    // widest glyph at size 1, times the font's scale
};

extern draw_font_t fonts[MAX_FONTS];
extern int r_draw2d_force;                 // draw 2D even when the view is not drawn (the console)

// What the recorder receives of each drawing call.
enum drawcallkind_t : int {
    DRAWCALL_STRING,
    DRAWCALL_FILL,
    DRAWCALL_SUPERPIC,
};

struct drawcall_t {
    drawcallkind_t kind;
    float x, y, width, height;             // a string's width and height are its character size
    float red, green, blue, alpha;         // a picture's: the top-left corner's
    const char *text;                      // a string's bytes (not terminated) or a picture's name
    std::size_t length;                    // a string's byte count
    int color;                             // a string's colour index on entry, -1 none
    bool ignorecolorcodes;
    const draw_font_t *font;
    float s0, t0, s1, t1;                  // a picture's texture span, top-left to bottom-right
};

using draw_recorder_t = void (*)(const drawcall_t &call);
extern draw_recorder_t draw_recorder;      // null: calls are dropped

// Empties the picture cache, as the 2D module's start and shutdown do.
void Draw_ResetPicCache();
// Never null; the same record for the same name.
cachepic_t *Draw_CachePic(const char *path, int flags);
// The picture of that name from the caller's width x height B, G, R, A
// pixels, created or updated; a full cache gives its first entry unchanged.
// Nothing is uploaded yet, so the pixels and the alpha flag are not kept.
cachepic_t *Draw_NewPic(const char *picname, int width, int height, bool alpha, const unsigned char *pixels);

// Text widths: every glyph is maxwidth * the character width wide. Colour
// codes take no room unless ignorecolorcodes; with utf8_enable a multi-byte
// character is one glyph. A byte count of 0 means the whole text.
float DrawQ_MeasureText(const char *text, std::size_t maxlen, float w, float h, bool ignorecolorcodes,
                        const draw_font_t *fnt);
// The width of the longest prefix no wider than maxwidth; *maxlen shrinks to it.
float DrawQ_MeasureTextUntilWidth(const char *text, std::size_t *maxlen, float w, float h, bool ignorecolorcodes,
                                  const draw_font_t *fnt, float maxwidth);
// Gives the x where the text ended; *outcolor (when given) follows the ^0..^9 codes.
float DrawQ_String(float x, float y, const char *text, std::size_t maxlen, float w, float h, float red, float green,
                   float blue, float alpha, int flags, int *outcolor, bool ignorecolorcodes, const draw_font_t *fnt);
void DrawQ_Fill(float x, float y, float width, float height, float red, float green, float blue, float alpha,
                int flags);
// Corners top-left, top-right, bottom-left, bottom-right: s, t, red, green, blue, alpha.
void DrawQ_SuperPic(float x, float y, cachepic_t *pic, float width, float height, float s1, float t1, float r1,
                    float g1, float b1, float a1, float s2, float t2, float r2, float g2, float b2, float a2,
                    float s3, float t3, float r3, float g3, float b3, float a3, float s4, float t4, float r4,
                    float g4, float b4, float a4, int flags);
