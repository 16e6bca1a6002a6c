// draw_text.cpp - text: colour codes, the character sheet and FreeType glyph
// maps, shadows, pixel snapping, and measuring that walks the text exactly as
// drawing does. Glyph quads are drawn in batches of up to 128, flushed when
// the texture changes.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/common_text.h"
#include "core/utf8lib.h"
#include "gfx/draw.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_entry.h"
#include "gfx/gl_textures.h"
#include "gfx/vid.h"
#include "render/r_shader_generic.h"
#include "screen/cl_screen.h"

namespace {

// Turns a string into textured quads or into a width. Both the measuring loop and the drawing loop
// pull steps from one cursor, so colour codes, doubled carets and skipped characters are handled
// alike, and a character's width comes either from the sheet's table or from a glyph map's advance
// plus kerning. A call first fixes its size, then walks the text. Drawing walks it once for the
// shadow, if wanted, and once for the face. Queued quads sit in a batch shared by all calls, so a
// call has to flush or drop what it queued before it returns.
constexpr int DRAW_BATCHQUADS = 128;
constexpr float DRAW_TEXTDEPTH = 10;
constexpr float DRAW_UNLIMITEDWIDTH = 1e9f;
// With utf8_enable off, byte 0x80 becomes U+E080 and is drawn as sheet entry 128. UTF-8 text that
// contains U+E080 itself reaches the same entry.
constexpr std::uint32_t DRAW_SHEETCODES = 0xE000;   // U+E000..U+E0FF stand for the sheet's 256 entries

constexpr float string_colors[10][4] = {
    {0, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}, {1, 1, 0, 1}, {0, 0, 1, 1},
    {0, 1, 1, 1}, {1, 0, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 0.5f}, {0.5f, 0.5f, 0.5f, 1},
};

// Four corners per quad, with 3 position, 2 texture and 4 colour floats per corner. The arrays are
// parallel, so one corner index addresses all three.
struct drawtextbatch_t {
    float vertex3f[DRAW_BATCHQUADS * 4 * 3];
    float texcoord2f[DRAW_BATCHQUADS * 4 * 2];
    float color4f[DRAW_BATCHQUADS * 4 * 4];
    int numquads;
};
constinit drawtextbatch_t draw_textbatch = {};

// The character size of one call and the FreeType size it draws at.
struct drawtextsize_t {
    float w = 0, h = 0;                    // virtual units, the font's scale applied
    int sizeindex = -1;
    ft2_font_map_t *sizemap = nullptr;     // the 0-255 map of that size; none: the sheet alone
    const float *widthof = nullptr;        // sheet widths, snapped to the size's grid when it has a map
};

// zerosize is the character size when neither width nor height is given.
drawtextsize_t DrawText_Size(const draw_font_t *fnt, float width, float height, float zerosize)
{
    // A zero height takes the width's value, so 8 x 0 means 8 x 8. Only when both end up zero does
    // zerosize apply, and then the font's scale is not multiplied in.
    drawtextsize_t s;
    const float size = height ? height : width;
    if (size == 0) {
        s.w = s.h = zerosize;
        if (fnt->ft2)
            s.sizeindex = Font_BestSizeIndex(fnt->ft2, zerosize, nullptr, nullptr);
    } else {
        // The scaled sizes are handed to the size lookup by pointer, so later code has to use s.w
        // and s.h and not the caller's width and height.
        s.w = width * fnt->settings.scale;
        s.h = size * fnt->settings.scale;
        if (fnt->ft2)
            s.sizeindex = Font_BestSizeIndex(fnt->ft2, s.h, &s.w, &s.h);
    }
    // Without FreeType data or a usable size index the map stays null, and that sends every
    // character of the call to the sheet.
    s.sizemap = fnt->ft2 && s.sizeindex >= 0 ? Font_SizeMap(fnt->ft2, s.sizeindex) : nullptr;
    s.widthof = s.sizemap ? s.sizemap->widthof : fnt->widthof;
    return s;
}

// TEXT_END means the limit or a NUL byte, with nothing consumed. TEXT_STOP means the decoder gave
// character 0 after moving on, which measuring counts as consumed bytes.
enum drawtextstep_t { TEXT_END, TEXT_STOP, TEXT_COLOR, TEXT_CHAR };

struct drawtextcursor_t {
    const char *text;
    std::size_t limit;                     // bytes that may be read
    std::size_t pos;                       // bytes consumed
    bool ignorecolorcodes;
    int color;                             // colour state reached
    std::uint32_t ch;                      // the character of the last TEXT_CHAR
};

// "^" then a digit, or "x" and three hex digits, all within the limit.
bool DrawText_ColorCode(drawtextcursor_t &c)
{
    // Entered with pos just past the caret and below the limit. pos moves only on success, so
    // after a malformed code such as "^xZ" the caret and what follows are shown as plain text.
    const char next = c.text[c.pos];
    if (next >= '0' && next <= '9') {
        c.color = next - '0';
        c.pos++;
        return true;
    }
    if (next != 'x' || c.limit - c.pos < 4)
        return false;
    int digits[3];
    for (int i = 0; i < 3; ++i)
        if ((digits[i] = Str_HexDigitValue(c.text[c.pos + 1 + std::size_t(i)])) < 0)
            return false;
    // The 0x10000 bit marks an RGB state, apart from the digits 0 to 9, and each hex digit fills
    // four bits. "^xF80" gives 0x1F80F, which DrawText_Color splits back into 15, 8 and 0. The
    // lowest four bits are filler.
    c.color = 0x1000F | digits[0] << 12 | digits[1] << 8 | digits[2] << 4;
    c.pos += 4;
    return true;
}

// Decodes the next character. With utf8_enable off, bytes outside 32-127
// stand for the sheet's own entries.
drawtextstep_t DrawText_Next(drawtextcursor_t &c)
{
    // The limit is tested before the byte is read, since text cut by a length need not have a NUL
    // there.
    if (c.pos >= c.limit || !c.text[c.pos])
        return TEXT_END;
    std::uint32_t ch;
    if (utf8_enable.integer) {
        const char *next = nullptr;
        ch = UTF8_DecodeCharN(c.text + c.pos, &next, c.limit - c.pos);
        c.pos = std::size_t(next - c.text);
    } else {
        const auto b = static_cast<unsigned char>(c.text[c.pos++]);
        ch = b >= 32 && b <= 127 ? b : DRAW_SHEETCODES + b;
    }
    // Reached only through the UTF-8 decoder: the single-byte path has already ended at a NUL and
    // maps every other byte to a nonzero code.
    if (!ch)
        return TEXT_STOP;
    // A caret on the last permitted byte is an ordinary character, as nothing after it may be
    // read. In "^^1" the first caret swallows the second, so one caret is returned and the 1
    // follows as text instead of choosing a colour.
    if (ch == '^' && !c.ignorecolorcodes && c.pos < c.limit) {
        if (DrawText_ColorCode(c))
            return TEXT_COLOR;
        if (c.text[c.pos] == '^')
            c.pos++;                       // a doubled caret is one caret
    }
    c.ch = ch;
    return TEXT_CHAR;
}

int DrawText_InitialColor(const int *colorstate)
{
    // A null pointer or -1 both ask for the default. Any other value carries on the colour in
    // which an earlier piece of text ended.
    return colorstate && *colorstate != -1 ? *colorstate : STRING_COLOR_DEFAULT;
}

bool DrawText_IsSheetChar(const drawtextsize_t &s, std::uint32_t ch)
{
    // A false result implies that sizemap is set, and the glyph-map path relies on this when it
    // searches from s.sizemap. Without a map every character counts as a sheet character, even
    // those the sheet has no entry for.
    return !s.sizemap || (ch <= 255 && s.sizemap->glyphs[ch].fromsheet) ||
           (ch >= DRAW_SHEETCODES && ch < DRAW_SHEETCODES + 256);
}

std::uint32_t DrawText_SheetEntry(std::uint32_t ch)
{
    // The result may lie beyond the sheet: U+0141 without a size map stays 321. Callers must test
    // for entries above 255 before they index widthof.
    return ch >= DRAW_SHEETCODES ? ch - DRAW_SHEETCODES : ch;
}

// The map of the character's size holding it: the current one, one already
// built, or a new one; none when it cannot be had.
ft2_font_map_t *DrawText_MapForChar(const draw_font_t *fnt, const drawtextsize_t &s, ft2_font_map_t *current,
                                    std::uint32_t ch)
{
    // Neighbouring characters mostly share a map, so the one used last is tried before the search.
    // The lower bound is tested first, and the upper one is exclusive.
    if (current && ch >= std::uint32_t(current->firstchar) &&
        ch < std::uint32_t(current->firstchar) + FONT_CHARS_PER_MAP)
        return current;
    if (ft2_font_map_t *map = Font_FindMapForChar(s.sizemap, ch))
        return map;
    ft2_font_map_t *map = nullptr;
    return Font_BuildMapForSizeIndex(fnt->ft2, s.sizeindex, ch, &map) ? map : nullptr;
}

const ft2_glyph_t &DrawText_Glyph(const ft2_font_map_t *map, std::uint32_t ch)
{
    // glyphs is indexed from the map's first character, so ch must lie in the range that
    // DrawText_MapForChar checked.
    return map->glyphs[ch - std::uint32_t(map->firstchar)];
}

// Kerning of the pair in character-size units, 0 without a previous glyph.
void DrawText_Kerning(const draw_font_t *fnt, const drawtextsize_t &s, std::uint32_t prev, std::uint32_t ch,
                      float *kx, float *ky)
{
    *kx = *ky = 0;
    // Character 0 cannot reach this point as text, so it is free to mean "no previous glyph" at
    // the start and after a sheet character.
    if (prev)
        Font_KerningForSizeIndex(fnt->ft2, s.sizeindex, s.w, s.h, prev, ch, kx, ky);
}

// Returns the width of the text that fits. On entry *maxlen is the byte limit, with 0 for none; on
// return it is the number of bytes accepted. A negative maxwidth has the same magnitude as limit
// but lets the first character through even if it is too wide, so a line-breaking caller always
// advances past it.
float DrawText_Measure(const char *text, std::size_t *maxlen, int *colorstate, bool ignorecolorcodes,
                       const draw_font_t *fnt, const drawtextsize_t &s, float scalex, float maxwidth)
{
    if (!*maxlen)
        *maxlen = DRAW_NOBYTELIMIT;
    drawtextcursor_t c = {text, *maxlen, 0, ignorecolorcodes, DrawText_InitialColor(colorstate), 0};
    const float u = s.w * scalex;
    const float limit = std::fabs(maxwidth);
    float x = 0;
    std::size_t accepted = 0;
    bool anyaccepted = false;
    std::uint32_t prev = 0;                // the previous FreeType character, 0 none
    ft2_font_map_t *map = nullptr;
    for (drawtextstep_t step; (step = DrawText_Next(c)) != TEXT_END;) {
        if (step == TEXT_STOP) {
            accepted = c.pos;
            break;
        }
        // A colour code changes c.color but not accepted, so its bytes count only once a later
        // character is taken. "ab^1" yields 2 bytes, and text resumed from there reads the code
        // again.
        if (step == TEXT_COLOR)
            continue;
        float width;
        if (!s.sizemap && c.ch == ' ') {
            width = s.widthof[' '] * u;
        } else if (DrawText_IsSheetChar(s, c.ch)) {
            prev = 0;
            const std::uint32_t entry = DrawText_SheetEntry(c.ch);
            // Characters with no sheet entry have no width, yet their bytes are accepted, matching
            // the drawing pass, which skips them without moving the pen.
            if (entry > 255) {
                accepted = c.pos;
                anyaccepted = true;
                continue;
            }
            width = s.widthof[entry] * u;
        } else {
            // The character whose map cannot be had still counts as consumed, but adds no width.
            // Drawing gives up at the same character.
            if (!(map = DrawText_MapForChar(fnt, s, map, c.ch))) {
                accepted = c.pos;
                break;
            }
            float kx, ky;
            DrawText_Kerning(fnt, s, prev, c.ch, &kx, &ky);
            width = (kx + DrawText_Glyph(map, c.ch).advancex) * u;
            prev = c.ch;
        }
        // With u = 8, full-width characters and maxwidth 10, the first reaches 8 and fits, the
        // second would reach 16 and ends the loop. With maxwidth -5 the first is taken although 8
        // exceeds 5, and the second is refused.
        if (!(x + width <= limit || (!anyaccepted && maxwidth < 0)))
            break;
        x += width;
        anyaccepted = true;
        // A caret that may still start a colour code with what follows is
        // taken only with the next character.
        accepted = c.ch == '^' && !ignorecolorcodes ? c.pos - 1 : c.pos;
    }
    *maxlen = accepted;
    // This is the colour after everything the cursor has read, including codes behind the last
    // accepted character.
    if (colorstate)
        *colorstate = c.color;
    return x;
}

void DrawText_Flush()
{
    // An empty batch is a no-op, so callers may flush freely. The count is cleared after the draw;
    // otherwise the same quads would go out again with the next flush.
    drawtextbatch_t &b = draw_textbatch;
    if (!b.numquads)
        return;
    R_Mesh_PrepareVertices_Generic_Arrays(b.numquads * 4, b.vertex3f, b.color4f, b.texcoord2f);
    R_Mesh_Draw(0, b.numquads * 4, 0, b.numquads * 2, reinterpret_cast<const int *>(quad_elements32.data()), nullptr,
                0, quad_elements16.data(), nullptr, 0);
    b.numquads = 0;
}

// Queues one glyph quad from (x0, y0) to (x1, y1) with its texture rectangle.
void DrawText_Quad(float x0, float y0, float x1, float y1, float s0, float t0, float s1, float t1,
                   const float *color)
{
    drawtextbatch_t &b = draw_textbatch;
    // There is room for one more quad on entry, because the batch is flushed as soon as it reaches
    // 128. The corners run top left, top right, bottom right, bottom left, and the shared index
    // arrays turn each four into two triangles.
    const int first = b.numquads * 4;
    const float corners[4][4] = {{x0, y0, s0, t0}, {x1, y0, s1, t0}, {x1, y1, s1, t1}, {x0, y1, s0, t1}};
    for (int i = 0; i < 4; ++i) {
        float *v = b.vertex3f + (first + i) * 3;
        v[0] = corners[i][0], v[1] = corners[i][1], v[2] = DRAW_TEXTDEPTH;
        float *t = b.texcoord2f + (first + i) * 2;
        t[0] = corners[i][2], t[1] = corners[i][3];
        std::copy(color, color + 4, b.color4f + (first + i) * 4);
    }
    if (++b.numquads == DRAW_BATCHQUADS)
        DrawText_Flush();
}

void DrawText_Color(int state, const float *rgba, bool shadow, float out[4])
{
    // An RGB code supplies the final colour by itself: the caller's rgba, contrast and brightness
    // affect only the numbered colours. A state that is neither RGB nor 0 to 9 falls back to the
    // default entry.
    if (state & STRING_COLOR_RGB) {
        out[0] = float((state >> 12) & 15) / 15;
        out[1] = float((state >> 8) & 15) / 15;
        out[2] = float((state >> 4) & 15) / 15;
        out[3] = 1;
    } else {
        const float *t = string_colors[state >= 0 && state <= 9 ? state : STRING_COLOR_DEFAULT];
        for (int i = 0; i < 3; ++i)
            out[i] = t[i] * rgba[i] * r_textcontrast.value + r_textbrightness.value;
        out[3] = t[3] * rgba[3];
    }
    // Dark text gets a weaker shadow. Pure red sums to 1 and keeps 0.8 of its alpha, white is
    // clamped to the full alpha, and black gets no shadow at all. The alpha has to be worked out
    // before the channels are cleared.
    if (shadow) {
        out[3] *= std::clamp(0.8f * (out[0] + out[1] + out[2]), 0.0f, 1.0f);
        out[0] = out[1] = out[2] = 0;
    }
}

// Rounds virtual units on the window's pixel grid: up past the threshold
// (at it, too, when inclusive), else towards zero.
float DrawText_SnapToPixels(float value, float pixelspervirtual, float threshold, bool inclusive)
{
    // At 2 pixels per unit, 10.3 becomes 20.6 pixels; the fraction 0.6 passes a threshold of 0.4,
    // so the result is 21 / 2 = 10.5. Truncation leaves negative values a fraction of zero or
    // less, so with a positive threshold -10.3 becomes -10.
    const float pixels = value * pixelspervirtual;
    const float whole = std::trunc(pixels);
    const float fraction = pixels - whole;
    const bool up = inclusive ? fraction >= threshold : fraction > threshold;
    return (up ? whole + 1 : whole) / pixelspervirtual;
}

float DrawText_PixelsPerVirtual(int window, int virtualsize)
{
    // Falls back to 1 when either size is not positive. The result is therefore above zero, and
    // callers divide by it without a test.
    return window > 0 && virtualsize > 0 ? float(window) / float(virtualsize) : 1.0f;
}

// What one drawing pass needs besides the text.
struct drawtextpass_t {
    const draw_font_t *fnt;
    const drawtextsize_t *size;
    float x, y, baseline;                  // start of the line and the baseline below its top
    float u, v;                            // advance and height units
    const float *rgba;
    bool shadow;
    float offsetx, offsety;                // where the shadow's glyphs sit from the pen
    int usegamma;
};

// Shared by the shadow pass and the face pass, so a texture still bound from the first needs no
// new setup in the second. Colour and pen are overwritten by each pass.
struct drawtextstate_t {
    rtexture_t *texture = nullptr;         // bound for the queued quads
    int color = STRING_COLOR_DEFAULT;
    float penx = 0;
};

void DrawText_UseTexture(drawtextstate_t *state, rtexture_t *texture, bool usegamma)
{
    if (state->texture == texture)
        return;
    // The queued quads belong to the old texture and must be drawn before the shader setup
    // replaces it.
    DrawText_Flush();
    state->texture = texture;
    R_SetupShader_Generic(texture, nullptr, GL_MODULATE, 1, usegamma, true, false);
}

void DrawText_SheetQuad(const drawtextpass_t &p, float penx, std::uint32_t entry, float width, const float *color)
{
    const rtexture_t *sheet = p.fnt->sheet;
    const float texw = float(R_TextureWidth(sheet)), texh = float(R_TextureHeight(sheet));
    // The sheet is a 16 x 16 grid. Entry 65 is column 1, row 4, so s0 is 0.0625 and t0 is 0.25. A
    // width of 0.5 moves s1 only to 0.09375, cutting the cell on the right just as the quad
    // narrows, so the glyph is not squeezed.
    float s0 = float(entry % 16) / 16, t0 = float(entry / 16) / 16;
    float s1 = s0 + width / 16, t1 = t0 + 1.0f / 16;
    // Pulling each edge in by half a texel keeps linear filtering from blending in the
    // neighbouring cells. Nearest sampling does not need it, and a sheet without a size would
    // divide by zero.
    if (!r_nearest_conchars.integer && texw > 0 && texh > 0) {
        s0 += 0.5f / texw, t0 += 0.5f / texh;
        s1 -= 0.5f / texw, t1 -= 0.5f / texh;
    }
    // The height comes from p.y and not from the pass's running peny, so vertical kerning between
    // FreeType glyphs does not shift sheet characters.
    const float x = penx + p.offsetx, y = p.y + p.offsety;
    DrawText_Quad(x, y, x + width * p.u, y + p.v, s0, t0, s1, t1, color);
}

// One pass over the text; false when a glyph map could not be had, which
// ends all drawing.
bool DrawText_Pass(const drawtextpass_t &p, drawtextcursor_t c, drawtextstate_t *state)
{
    // The cursor is passed by value, so the shadow and the face can both start from the same
    // position and colour.
    const drawtextsize_t &s = *p.size;
    float color[4];
    DrawText_Color(c.color, p.rgba, p.shadow, color);
    float penx = p.x, peny = p.y;
    std::uint32_t prev = 0;
    ft2_font_map_t *map = nullptr;
    for (drawtextstep_t step; (step = DrawText_Next(c)) != TEXT_END && step != TEXT_STOP;) {
        if (step == TEXT_COLOR) {
            DrawText_Color(c.color, p.rgba, p.shadow, color);
            continue;
        }
        // A space from the sheet only moves the pen and spends no quad. With a size map, spaces
        // take the ordinary path below, where kerning applies.
        if (!s.sizemap && c.ch == ' ') {
            penx += s.widthof[' '] * p.u;
            continue;
        }
        if (DrawText_IsSheetChar(s, c.ch)) {
            prev = 0;
            const std::uint32_t entry = DrawText_SheetEntry(c.ch);
            if (entry > 255)
                continue;
            DrawText_UseTexture(state, p.fnt->sheet, p.usegamma);
            DrawText_SheetQuad(p, penx, entry, s.widthof[entry], color);
            penx += s.widthof[entry] * p.u;
            continue;
        }
        if (!(map = DrawText_MapForChar(p.fnt, s, map, c.ch))) {
            // The batch outlives this call, so quads left in it would be drawn by a later flush.
            // Those already flushed stay on screen.
            draw_textbatch.numquads = 0;
            state->penx = penx;
            state->color = c.color;
            return false;
        }
        // Asking for the texture at each use also marks the picture as used, which keeps
        // Draw_Frame from freeing a deferred glyph map that is still on screen.
        DrawText_UseTexture(state, Draw_GetPicTexture(map->pic), p.usegamma);
        float kx, ky;
        DrawText_Kerning(p.fnt, s, prev, c.ch, &kx, &ky);
        // Kerning moves the pen before the glyph is placed and the advance after it. The vertical
        // part adds up in peny for the glyphs that follow.
        penx += kx * p.u;
        peny += ky * p.v;
        const ft2_glyph_t &g = DrawText_Glyph(map, c.ch);
        const float x = penx + p.offsetx, y = peny + p.baseline + p.offsety;
        DrawText_Quad(x + g.x1 * p.u, y + g.y1 * p.v, x + g.x2 * p.u, y + g.y2 * p.v, g.s1, g.t1, g.s2, g.t2, color);
        penx += g.advancex * p.u;
        prev = c.ch;
    }
    state->penx = penx;
    state->color = c.color;
    return true;
}

} // namespace

void DrawQ_TextColor(int state, const float rgba[4], float out[4])
{
    DrawText_Color(state, rgba, false, out);
}

float DrawQ_MeasureTextScaled(const char *text, std::size_t *maxlen, int *outcolor, bool ignorecolorcodes,
                              const draw_font_t *fnt, float width, float height, float scalex, float,
                              float maxwidth)
{
    // The unnamed parameter is the vertical scale, which has no bearing on a width.
    const drawtextsize_t s = DrawText_Size(fnt, width, height, fnt->settings.scale);
    return DrawText_Measure(text, maxlen, outcolor, ignorecolorcodes, fnt, s, scalex, maxwidth);
}

float DrawQ_MeasureTextTrackColors(const char *text, std::size_t *maxlen, int *outcolor, bool ignorecolorcodes,
                                   const draw_font_t *fnt, float width, float height, float maxwidth)
{
    return DrawQ_MeasureTextScaled(text, maxlen, outcolor, ignorecolorcodes, fnt, width, height, 1, 1, maxwidth);
}

float DrawQ_MeasureText(const char *text, std::size_t maxlen, bool ignorecolorcodes, const draw_font_t *fnt,
                        float width, float height)
{
    // maxlen is this function's own copy, so the accepted byte count written to it is dropped and
    // only the width is returned.
    return DrawQ_MeasureTextScaled(text, &maxlen, nullptr, ignorecolorcodes, fnt, width, height, 1, 1,
                                   DRAW_UNLIMITEDWIDTH);
}

float DrawQ_MeasureTextUntilWidth(const char *text, std::size_t *maxlen, bool ignorecolorcodes,
                                  const draw_font_t *fnt, float width, float height, float maxwidth)
{
    return DrawQ_MeasureTextScaled(text, maxlen, nullptr, ignorecolorcodes, fnt, width, height, 1, 1, maxwidth);
}

float DrawQ_StringScaled(float x, float y, const char *text, std::size_t maxlen, float width, float height,
                         float scalex, float scaley, float red, float green, float blue, float alpha, int flags,
                         int *outcolor, bool ignorecolorcodes, const draw_font_t *fnt)
{
    // Has to come before the recorder, whose strnlen would otherwise report length 0 for unlimited
    // text.
    if (!maxlen)
        maxlen = DRAW_NOBYTELIMIT;
    // The recorder gets the caller's own position and size, before font scale and pixel snapping,
    // and is called even if drawing cannot begin.
    if (draw_recorder)
        draw_recorder({.kind = DRAWCALL_STRING, .x = x, .y = y, .width = width, .height = height, .red = red,
                       .green = green, .blue = blue, .alpha = alpha, .text = text, .length = strnlen(text, maxlen),
                       .color = outcolor ? *outcolor : -1, .ignorecolorcodes = ignorecolorcodes, .font = fnt,
                       .s0 = 0, .t0 = 0, .s1 = 0, .t1 = 0});
    const drawtextsize_t s = DrawText_Size(fnt, width, height, 1);
    // Even when nothing can be drawn, the caller gets an end position and an updated colour, so
    // layout that chains calls goes on working.
    if (!DrawQ_Begin())
        return x + DrawText_Measure(text, &maxlen, outcolor, ignorecolorcodes, fnt, s, scalex, DRAW_UNLIMITEDWIDTH);
    DrawQ_ProcessDrawFlag(flags, true);
    const float size = height ? height : width;
    const float rgba[4] = {red, green, blue, alpha};
    // The y term centres scaled text on the unscaled line: with scale 1.5, size 8 and voffset 0
    // the text is 12 high and starts 2 units higher. A positive voffset moves it down by that
    // fraction of the size.
    drawtextpass_t p = {.fnt = fnt, .size = &s, .x = x,
                        .y = y - ((fnt->settings.scale - 1) * size * 0.5f - fnt->settings.voffset * size),
                        .baseline = 0, .u = s.w * scalex, .v = s.h * scaley, .rgba = rgba, .shadow = false,
                        .offsetx = 0, .offsety = 0, .usegamma = !(flags & DRAWFLAG_BLENDMASK)};
    const float pixelsx = DrawText_PixelsPerVirtual(vid.width, vid_conwidth.integer);
    const float pixelsy = DrawText_PixelsPerVirtual(vid.height, vid_conheight.integer);
    p.baseline = 0.75f * p.v;
    // Line top and baseline are snapped separately, so glyphs rest on a whole pixel row whatever
    // the scaled height is. Text with no size given is left unsnapped.
    if (size != 0) {
        p.x = DrawText_SnapToPixels(p.x, pixelsx, 0.4f, true);
        p.y = DrawText_SnapToPixels(p.y, pixelsy, 0.4f, false);
        p.baseline = DrawText_SnapToPixels(p.baseline, pixelsy, 0.3f, false);
    }
    drawtextstate_t state;
    if (!s.sizemap)
        DrawText_UseTexture(&state, fnt->sheet, p.usegamma);
    const drawtextcursor_t start = {text, maxlen, 0, ignorecolorcodes, DrawText_InitialColor(outcolor), 0};
    bool drawn = true;
    // The whole shadow is drawn before any of the face, so no letter's shadow covers its
    // neighbour. r_textshadow is in window pixels: 1 at 2 pixels per unit is an offset of 0.5
    // units.
    if (r_textshadow.value != 0 && alpha > 0) {
        drawtextpass_t shadow = p;
        shadow.shadow = true;
        shadow.offsetx = r_textshadow.value / pixelsx;
        shadow.offsety = r_textshadow.value / pixelsy;
        drawn = DrawText_Pass(shadow, start, &state);
    }
    // The face is skipped if the shadow pass failed. Shadow quads still queued go out in order
    // ahead of the face, and this flush sends whatever remains.
    if (drawn && DrawText_Pass(p, start, &state))
        DrawText_Flush();
    if (outcolor)
        *outcolor = state.color;
    // The result is the pen's x position and not a width. It counts from the snapped start, so it
    // can differ slightly from x plus the measured width.
    return state.penx;
}

float DrawQ_String(float x, float y, const char *text, std::size_t maxlen, float width, float height, float red,
                   float green, float blue, float alpha, int flags, int *outcolor, bool ignorecolorcodes,
                   const draw_font_t *fnt)
{
    return DrawQ_StringScaled(x, y, text, maxlen, width, height, 1, 1, red, green, blue, alpha, flags, outcolor,
                              ignorecolorcodes, fnt);
}
