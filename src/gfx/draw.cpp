// draw.cpp - the least 2D layer: fixed-width fonts, a picture cache whose
// images never load (no texture is made yet; callers' pictures keep their
// size), and calls handed to the recorder.
#include "gfx/draw.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <cstring>

#include "core/common_text.h"
#include "core/console.h"
#include "core/utf8lib.h"
#include "gfx/gl_textures.h"
#include "render/gl_rmain.h"

constexpr int MAX_CACHED_PICS = 256;

constinit draw_font_t fonts[MAX_FONTS] = {};
constinit int r_draw2d_force = 0;
constinit draw_recorder_t draw_recorder = nullptr;

static constinit cachepic_t draw_cachepics[MAX_CACHED_PICS] = {};
static constinit int draw_numcachepics = 0;
static constinit cachepic_t draw_overflowpic = {};

// The first entry of that name, whatever its flags, or null.
static cachepic_t *Draw_FindPic(const char *name)
{
    for (int i = 0; i < draw_numcachepics; i++)
        if (!std::strcmp(draw_cachepics[i].name, name))
            return &draw_cachepics[i];
    return nullptr;
}

// A new entry takes the name, without a texture.
static cachepic_t *Draw_NamePic(cachepic_t *pic, const char *name)
{
    Str_SNPrintf(pic->name, sizeof(pic->name), "%s", name);
    pic->tex = r_texture_notexture;
    return pic;
}

void Draw_ResetPicCache()
{
    std::fill(std::begin(draw_cachepics), std::end(draw_cachepics), cachepic_t{});
    draw_numcachepics = 0;
    draw_overflowpic = {};
}

cachepic_t *Draw_CachePic(const char *path, int flags)
{
    if (cachepic_t *pic = Draw_FindPic(path))
        return pic;
    // A full cache still gives a picture, one that never loads.
    cachepic_t *pic = Draw_NamePic(
        draw_numcachepics < MAX_CACHED_PICS ? &draw_cachepics[draw_numcachepics++] : &draw_overflowpic, path);
    pic->flags = flags;
    pic->width = pic->height = 0;
    return pic;
}

cachepic_t *Draw_NewPic(const char *picname, int width, int height, bool, const unsigned char *)
{
    cachepic_t *pic = Draw_FindPic(picname);
    if (!pic) {
        if (draw_numcachepics == MAX_CACHED_PICS) {
            Con_Printf("Draw_NewPic: numcachepics == MAX_CACHED_PICS\n");
            return &draw_cachepics[0];
        }
        pic = Draw_NamePic(&draw_cachepics[draw_numcachepics++], picname);
    }
    pic->flags = CACHEPICFLAG_CALLERPIXELS;
    pic->width = width;
    pic->height = height;
    return pic;
}

// Walks at most maxlen bytes (0: to the terminator) and at most maxglyphs
// glyphs; gives the glyph count and leaves in *used the bytes walked. A
// colour code is taken whole or not at all.
static float Draw_ScanText(const char *text, std::size_t maxlen, bool ignorecolorcodes, int *color,
                           float maxglyphs, std::size_t *used)
{
    const std::size_t end = maxlen ? strnlen(text, maxlen) : std::strlen(text);
    const bool utf8 = utf8_enable.integer != 0;
    std::size_t i = 0;
    float glyphs = 0;
    while (i < end) {
        if (!ignorecolorcodes && text[i] == STR_COLOR_TAG && i + 1 < end) {
            const char c = text[i + 1];
            if (c >= '0' && c <= '9') {
                if (color)
                    *color = c - '0';
                i += 2;
                continue;
            }
            if (c == STR_COLOR_RGB_TAG && i + 4 < end && std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
                std::isxdigit(static_cast<unsigned char>(text[i + 3])) &&
                std::isxdigit(static_cast<unsigned char>(text[i + 4]))) {
                i += 5;
                continue;
            }
            if (c == STR_COLOR_TAG) {
                if (glyphs + 1 > maxglyphs)
                    break;
                glyphs += 1;
                i += 2;
                continue;
            }
        }
        std::size_t n = 1;
        if (utf8)
            while (i + n < end && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80)
                n++;
        if (glyphs + 1 > maxglyphs)
            break;
        glyphs += 1;
        i += n;
    }
    *used = i;
    return glyphs;
}

constexpr float DRAW_NOLIMIT = 1e30f;

float DrawQ_MeasureText(const char *text, std::size_t maxlen, float w, float, bool ignorecolorcodes,
                        const draw_font_t *fnt)
{
    std::size_t used;
    return Draw_ScanText(text, maxlen, ignorecolorcodes, nullptr, DRAW_NOLIMIT, &used) * w * fnt->maxwidth;
}

float DrawQ_MeasureTextUntilWidth(const char *text, std::size_t *maxlen, float w, float, bool ignorecolorcodes,
                                  const draw_font_t *fnt, float maxwidth)
{
    const float glyphwidth = w * fnt->maxwidth;
    const float limit = glyphwidth > 0 ? maxwidth / glyphwidth + 0.0001f : DRAW_NOLIMIT;
    const float glyphs = Draw_ScanText(text, *maxlen, ignorecolorcodes, nullptr, limit, maxlen);
    return glyphs * glyphwidth;
}

float DrawQ_String(float x, float y, const char *text, std::size_t maxlen, float w, float h, float red, float green,
                   float blue, float alpha, int, int *outcolor, bool ignorecolorcodes, const draw_font_t *fnt)
{
    drawcall_t call = {.kind = DRAWCALL_STRING, .x = x, .y = y, .width = w, .height = h, .red = red,
                       .green = green, .blue = blue, .alpha = alpha, .text = text, .length = 0,
                       .color = outcolor ? *outcolor : -1, .ignorecolorcodes = ignorecolorcodes, .font = fnt,
                       .s0 = 0, .t0 = 0, .s1 = 0, .t1 = 0};
    const float glyphs = Draw_ScanText(text, maxlen, ignorecolorcodes, outcolor, DRAW_NOLIMIT, &call.length);
    if (draw_recorder)
        draw_recorder(call);
    return x + glyphs * w * fnt->maxwidth;
}

void DrawQ_Fill(float x, float y, float width, float height, float red, float green, float blue, float alpha, int)
{
    if (draw_recorder)
        draw_recorder({.kind = DRAWCALL_FILL, .x = x, .y = y, .width = width, .height = height, .red = red,
                       .green = green, .blue = blue, .alpha = alpha, .text = nullptr, .length = 0, .color = -1,
                       .ignorecolorcodes = false, .font = nullptr, .s0 = 0, .t0 = 0, .s1 = 0, .t1 = 0});
}

void DrawQ_SuperPic(float x, float y, cachepic_t *pic, float width, float height, float s1, float t1, float r1,
                    float g1, float b1, float a1, float, float, float, float, float, float, float, float, float,
                    float, float, float, float s4, float t4, float, float, float, float, int)
{
    if (draw_recorder)
        draw_recorder({.kind = DRAWCALL_SUPERPIC, .x = x, .y = y, .width = width, .height = height, .red = r1,
                       .green = g1, .blue = b1, .alpha = a1, .text = pic->name, .length = 0, .color = -1,
                       .ignorecolorcodes = false, .font = nullptr, .s0 = s1, .t0 = t1, .s1 = s4, .t1 = t4});
}
