// draw.h - immediate 2D drawing in the virtual screen of vid_conwidth x
// vid_conheight (x right, y down): pictures, fills, meshes, lines, text with
// colour codes, its measuring, and the clip area. Each call draws at once;
// only text batches its glyph quads.
#pragma once
#include <cstddef>

#include "core/cvar.h"
#include "gfx/draw_font.h"
#include "gfx/draw_pic.h"

struct rtexture_t;

constexpr int DRAWFLAG_BLENDMASK = 0xff;   // 0 alpha, 1 additive, 2 modulate, 3 modulate x 2, 4 screen
constexpr int DRAWFLAG_NORMAL = 0;
constexpr int DRAWFLAG_ADDITIVE = 1;
constexpr int DRAWFLAG_MODULATE = 2;
constexpr int DRAWFLAG_2XMODULATE = 3;
constexpr int DRAWFLAG_SCREEN = 4;
constexpr int DRAWFLAG_NOGAMMA = 512;      // a super picture asks for no gamma
constexpr std::size_t DRAW_NOBYTELIMIT = 1073741824;   // what a byte limit of 0 stands for
constexpr int STRING_COLOR_DEFAULT = 7;
constexpr int STRING_COLOR_RGB = 0x10000;  // colour state bit of a direct "^x" colour

// A mesh the caller built.
struct drawqueuemesh_t {
    rtexture_t *texture = nullptr;
    int num_triangles = 0;
    int num_vertices = 0;
    const int *data_element3i = nullptr;
    const unsigned short *data_element3s = nullptr;
    const float *data_vertex3f = nullptr;
    const float *data_texcoord2f = nullptr;
    const float *data_color4f = nullptr;
};

extern int draw2dforce;                    // 1 draws 2D while r_draw2d is 0 (console, loading screen)

// What the test hook receives of each drawing call.
enum drawcallkind_t : int {
    DRAWCALL_STRING,
    DRAWCALL_FILL,
    DRAWCALL_SUPERPIC,
    DRAWCALL_PIC,
    DRAWCALL_ROTPIC,
    DRAWCALL_MESH,
    DRAWCALL_LINE,
    DRAWCALL_LINES,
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
extern draw_recorder_t draw_recorder;      // null: no call is recorded

void DrawQ_Pic(float x, float y, cachepic_t *pic, float width, float height, float red, float green, float blue,
               float alpha, int flags);
// Turns the picture by angle degrees about (x, y), which lies at (org_x, org_y) inside it.
void DrawQ_RotPic(float x, float y, cachepic_t *pic, float width, float height, float org_x, float org_y,
                  float angle, float red, float green, float blue, float alpha, int flags);
void DrawQ_Fill(float x, float y, float width, float height, float red, float green, float blue, float alpha,
                int flags);
// Corners top-left, top-right, bottom-left, bottom-right: s, t, red, green, blue, alpha.
void DrawQ_SuperPic(float x, float y, cachepic_t *pic, float width, float height, float s1, float t1, float r1,
                    float g1, float b1, float a1, float s2, float t2, float r2, float g2, float b2, float a2,
                    float s3, float t3, float r3, float g3, float b3, float a3, float s4, float t4, float r4,
                    float g4, float b4, float a4, int flags);
void DrawQ_Mesh(const drawqueuemesh_t *mesh, int flags, bool hasalpha);
// The line width is not used. Lines draw on the GL paths 0 to 2 only.
void DrawQ_Line(float width, float x1, float y1, float x2, float y2, float red, float green, float blue, float alpha,
                int flags);
// Lines from the vertex arrays the caller made current, two vertices each.
void DrawQ_Lines(int numlines, int flags, bool hasalpha);

// Gives the pen x after the text. A byte limit of 0 means no limit;
// *outcolor (when given) starts the colour and gets the colour reached.
float DrawQ_StringScaled(float x, float y, const char *text, std::size_t maxlen, float width, float height,
                         float scalex, float scaley, float red, float green, float blue, float alpha, int flags,
                         int *outcolor, bool ignorecolorcodes, const draw_font_t *fnt);
float DrawQ_String(float x, float y, const char *text, std::size_t maxlen, float width, float height, float red,
                   float green, float blue, float alpha, int flags, int *outcolor, bool ignorecolorcodes,
                   const draw_font_t *fnt);
// The colour a text drawn in rgba shows in colour state state (a colour
// index or a direct colour), as the text drawer computes it.
void DrawQ_TextColor(int state, const float rgba[4], float out[4]);
// The width the text draws at, up to |maxwidth| (a negative one lets the first
// character through); *maxlen (0: no limit) comes back as the bytes taken.
float DrawQ_MeasureTextScaled(const char *text, std::size_t *maxlen, int *outcolor, bool ignorecolorcodes,
                              const draw_font_t *fnt, float width, float height, float scalex, float scaley,
                              float maxwidth);
float DrawQ_MeasureTextTrackColors(const char *text, std::size_t *maxlen, int *outcolor, bool ignorecolorcodes,
                                   const draw_font_t *fnt, float width, float height, float maxwidth);
float DrawQ_MeasureText(const char *text, std::size_t maxlen, bool ignorecolorcodes, const draw_font_t *fnt,
                        float width, float height);
float DrawQ_MeasureTextUntilWidth(const char *text, std::size_t *maxlen, bool ignorecolorcodes,
                                  const draw_font_t *fnt, float width, float height, float maxwidth);

void DrawQ_SetClipArea(float x, float y, float width, float height);
void DrawQ_ResetClipArea();
// The renderer sets up another view: the next 2D call sets the 2D view up.
void DrawQ_Finish();
// A script changed the view: the next 2D call sets the 2D view up again.
void DrawQ_RecalcView();
// Depth writes and blending for the flag's blend mode.
void DrawQ_ProcessDrawFlag(int flags, bool hasalpha);
// The common start of the drawing calls: sets the 2D view up when it is not;
// false when nothing is to be drawn (no backend, or 2D drawing off).
bool DrawQ_Begin();
