// prvm_draw.cpp - the 2D builtins of the client and menu programs: each checks
// its arguments, reports a refusal by its result code and a warning, and
// hands the rest to the 2D drawing service.
#include "vm/prvm_draw.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/common_text.h"
#include "gfx/draw.h"
#include "render/gl_rmain.h"
#include "screen/cl_screen.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"

namespace {

// Serves the drawing, picture and font calls of scripts: arguments are read from the parameter
// cells, checked, and passed on to the 2D drawing functions. A refused flag, scale or character
// leaves a negative code in the return cell and a warning on the console, and the script runs on.
// Text drawing and measuring take the font and glyph scale from the program's drawfont and
// drawfontscale globals at every call. Loading a font first settles on a slot, then fills its file
// and size lists, and only then calls Draw_LoadFont on it.
constexpr int VM_DRAW_NULLCHARACTER = -1;
constexpr int VM_DRAW_BADFLAG = -2;
constexpr int VM_DRAW_NULLSCALE = -3;
// The highest flag value accepted; VM_Draw_Flag refuses anything above it.
constexpr int VM_DRAW_MAXFLAG = DRAWFLAG_SCREEN;
constexpr int VM_SCRIPTPIC_LOADONUSE = 2;  // the script's flag bits of precache_pic
constexpr int VM_SCRIPTPIC_MIPMAP = 8;
// Both limits are themselves accepted as font sizes.
constexpr float VM_FONT_MINSIZE = 0.001f;
constexpr float VM_FONT_MAXSIZE = 1000;

float VM_Draw_Float(prvm_prog_t *prog, int n)
{
    return VM_Parm(prog, n)->f;
}

// Points straight at the three parameter cells instead of copying them, so the numbers hold only
// for the current call.
const float *VM_Draw_Vector(prvm_prog_t *prog, int n)
{
    return &VM_Parm(prog, n)->f;
}

// Pictures that draw or are measured load their texture on first use; a
// picture nothing could give carries the placeholder, and counts as missing.
cachepic_t *VM_Draw_Pic(const char *name)
{
    return Draw_CachePic(name, PICFLAG_LOADONUSE);
}

bool VM_Draw_PicMissing(const cachepic_t *pic)
{
    return pic->texture == r_texture_notexture;
}

// The draw flag of parameter n, or -1 after the warning and the result -2.
int VM_Draw_Flag(prvm_prog_t *prog, const char *builtin, int n)
{
    const int flag = VM_TruncateToInt(VM_Draw_Float(prog, n));
    // The unsigned comparison refuses both sides at once: -1 becomes 4294967295, far above the
    // limit. NaN was already truncated to 0 and passes as flag 0.
    if (unsigned(flag) <= unsigned(VM_DRAW_MAXFLAG))
        return flag;
    // The result is stored here, so callers that see a negative flag just return.
    VM_ReturnFloat(prog, VM_DRAW_BADFLAG);
    VM_Warning(prog, "%s: %s: wrong DRAWFLAG %i !\n", builtin, prog->name, flag);
    return -1;
}

// The warning for z components that the 2D screen drops; size names the
// second vector ("size" or "scale").
void VM_Draw_WarnZ(prvm_prog_t *prog, const char *builtin, const float *pos, const float *second, const char *size)
{
    // Holds the longer wording, such as "pos and scale", for when both vectors have a z.
    char both[32];
    Str_SNPrintf(both, sizeof(both), "pos and %s", size);
    // A z of 1 in pos and 2 in scale reads "z values from pos and scale discarded". The singular
    // puts a blank where the plural has its s, matching the two blanks in the last branch. Drawing
    // goes on in each case.
    if (pos[2] != 0)
        VM_Warning(prog, "%s: z value%s from %s discarded\n", builtin, second[2] != 0 ? "s" : " ",
                   second[2] != 0 ? both : "pos");
    else if (second[2] != 0)
        VM_Warning(prog, "%s: z value  from %s discarded\n", builtin, size);
}

// False, after the result -3 and the warning, when the scale has a zero x or y.
bool VM_Draw_ScaleUsable(prvm_prog_t *prog, const char *builtin, const float *scale)
{
    // Only an exact zero is refused; negative scales pass.
    if (scale[0] != 0 && scale[1] != 0)
        return true;
    VM_ReturnFloat(prog, VM_DRAW_NULLSCALE);
    VM_Warning(prog, "%s: scale %s is null !\n", builtin,
               scale[0] == 0 && scale[1] == 0 ? "x and y" : scale[0] == 0 ? "x" : "y");
    return false;
}

// The font the program's drawfont names, font 0 for any number outside the
// slots; none before the 2D service has made its slots.
const draw_font_t *VM_Draw_Font(prvm_prog_t *prog)
{
    const int index = VM_TruncateToInt(PRVM_GlobalField(prog, PRVM_GLOBAL_drawfont)->f);
    // Slot 0 can stand in for a bad number only once slots exist, so numfonts is tested first and
    // callers must handle null.
    return numfonts ? &fonts[index >= 0 && index < numfonts ? index : 0] : nullptr;
}

// The slots lie in blocks, so a slot's number is found, not computed.
int VM_Draw_FontNumber(const draw_font_t *font)
{
    // The font must be one of the slots, since the search has no other end.
    int i = 0;
    while (&fonts[i] != font)
        i++;
    return i;
}

// The glyph scale of the program's drawfontscale; (1, 1) when it is not a length above 0.
void VM_Draw_FontScale(prvm_prog_t *prog, float *sx, float *sy)
{
    const prvm_cell_t *v = PRVM_GlobalField(prog, PRVM_GLOBAL_drawfontscale);
    const float x = v[0].f, y = v[1].f, z = v[2].f;
    // A drawfontscale left at zero gives (1, 1), and so does one with a NaN, because the
    // comparison is then false.
    const bool usable = x * x + y * y + z * z > 0;
    *sx = usable ? x : 1;
    *sy = usable ? y : 1;
}

// The text at pos in characters of scale; colour codes honoured unless
// ignored; the colour state the text ended in.
int VM_Draw_Text(prvm_prog_t *prog, const float *pos, const char *text, std::size_t length, const float *scale,
                 const float *rgb, float alpha, int flag, bool ignorecolorcodes)
{
    // Passed by address below: it goes in as the default colour and comes back as the state at the
    // end of the text. Without a font nothing is drawn and the default is returned.
    int color = STRING_COLOR_DEFAULT;
    const draw_font_t *font = VM_Draw_Font(prog);
    if (!font)
        return color;
    float sx, sy;
    VM_Draw_FontScale(prog, &sx, &sy);
    // The string builtins pass a length of 0 with a terminated text, while drawcharacter passes 1.
    DrawQ_StringScaled(pos[0], pos[1], text, length, scale[0], scale[1], sx, sy, rgb[0], rgb[1], rgb[2], alpha, flag,
                       &color, ignorecolorcodes, font);
    return color;
}

// A clip edge: the start inside 0..limit (0 for NaN), the extent what is left
// of start + extent after it, inside the screen and not negative (NaN too).
void VM_Draw_ClipSpan(float start, float extent, int limit, float *outstart, float *outextent)
{
    *outstart = start >= 0 ? std::min(start, float(limit)) : 0;
    // Measured from the clamped start, so a part cut off on the left shortens the span. With a
    // limit of 640, start -20 and extent 100 give 0 and 80; start 600 and extent 100 give 600 and
    // 40; start 700 gives 640 and 0.
    const float length = start + extent - *outstart;
    *outextent = length > 0 ? std::min(length, float(limit) - *outstart) : 0;
}

// One entry of a font file list from cursor: the name (at most size - 1
// characters) and its face, the number after a ':' before the next ','; the
// cursor moves to the ',' that ends it, or the end.
const char *VM_Draw_FontEntry(const char *cursor, char *name, std::size_t size, int *face)
{
    // For "fonts/a:2,b" the name is the 7 characters before the colon, the face is 2, and the
    // returned cursor stands on the comma.
    const std::size_t length = std::strcspn(cursor, ":,");
    // Only the stored name is cut; the face and the returned cursor are found from the full
    // length, so a long name does not disturb the next entry.
    const std::size_t kept = std::min(length, size - 1);
    std::memcpy(name, cursor, kept);
    name[kept] = 0;
    *face = cursor[length] == ':' ? std::atoi(cursor + length + 1) : 0;
    return cursor + std::strcspn(cursor, ",");
}

// The first entry becomes the main name and the font's face, and the following ones become
// fallbacks in list order.
void VM_Draw_FontFiles(draw_font_t *font, const char *list, char *mainname, std::size_t size)
{
    // The slot may hold an earlier font, whose fallbacks would otherwise remain behind a shorter
    // list.
    for (int i = 0; i < MAX_FONT_FALLBACKS; i++) {
        font->fallbacks[i][0] = 0;
        font->fallbackfaces[i] = 0;
    }
    const char *cursor = VM_Draw_FontEntry(list, mainname, size, &font->face);
    // Stops at the end of the list, at an empty entry or when the fallbacks are full: "a,,b"
    // yields a alone, and a trailing comma adds nothing.
    for (int i = 0; i < MAX_FONT_FALLBACKS && *cursor == ',' && cursor[1] && cursor[1] != ','; i++)
        cursor = VM_Draw_FontEntry(cursor + 1, font->fallbacks[i], sizeof(font->fallbacks[i]),
                                   &font->fallbackfaces[i]);
}

// Reads the list token by token: "10 abc 12" stores 10 and 12, warns about abc, and leaves the
// remaining places at -1.
void VM_Draw_FontSizes(prvm_prog_t *prog, draw_font_t *font, const char *list)
{
    // Every place starts as -1, the mark of an unused size, which also clears what an earlier load
    // left in the slot.
    std::fill(std::begin(font->sizes), std::end(font->sizes), -1.0f);
    int count = 0;
    for (const char *cursor = list; Token_ParseVMTokenize(&cursor, false);) {
        const float size = float(std::atof(token_buffer));
        // Written so that a NaN is skipped too.
        if (!(size >= VM_FONT_MINSIZE && size <= VM_FONT_MAXSIZE)) {
            // A word that is not a number lands here too, as atof gives 0. It is skipped and takes
            // up no place.
            VM_Warning(prog, "VM_loadfont: crap size %s", token_buffer);
            continue;
        }
        // Tested before the store so that the array is not overrun. Only a further valid size gets
        // here, and it ends the reading.
        if (count == MAX_FONT_SIZES) {
            VM_Warning(prog, "VM_loadfont: MAX_FONT_SIZES = %i exceeded", MAX_FONT_SIZES);
            break;
        }
        font->sizes[count++] = size;
    }
}

// The slot loadfont fills: the valid font number of parameter 3, retitled,
// or the slot of the title, made when missing; none before the 2D service
// has made its slots.
draw_font_t *VM_Draw_LoadFontSlot(prvm_prog_t *prog, const char *title)
{
    if (!numfonts)
        return nullptr;
    // Without parameter 3 the -1 leads to the lookup by title.
    const int reuse = prog->argc >= 4 ? VM_TruncateToInt(VM_Draw_Float(prog, 3)) : -1;
    if (reuse < 0 || reuse >= numfonts)
        return FindFont(title, true);
    // The slot takes the new title, so a later findfont finds it under that name. A title too long
    // for the field is cut.
    Str_SNPrintf(fonts[reuse].title, sizeof(fonts[reuse].title), "%s", title);
    return &fonts[reuse];
}

} // namespace

// --- pictures --------------------------------------------------------------------

void VM_iscachedpic(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_iscachedpic", 1, 1);
    VM_ReturnFloat(prog, 0);
}

void VM_precache_pic(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_precache_pic", 1, 2);
    const char *name = VM_ParmString(prog, 0);
    // A name that is empty or starts with a blank ends the program here, before any picture is
    // looked up.
    VM_CheckEmptyString(prog, name);
    int flags = 0;
    if (prog->argc >= 2) {
        // Script bits are translated one by one into the drawing service's own flags: 10 sets
        // both, 2 or 8 sets one, and other bits are ignored.
        const int script = VM_TruncateToInt(VM_Draw_Float(prog, 1));
        flags |= script & VM_SCRIPTPIC_LOADONUSE ? PICFLAG_LOADONUSE : 0;
        flags |= script & VM_SCRIPTPIC_MIPMAP ? PICFLAG_MIPMAP : 0;
    }
    const cachepic_t *pic = Draw_CachePic(name, flags);
    // The program's own string is its answer: no copy while it is found.
    if (VM_Draw_PicMissing(pic))
        VM_ReturnString(prog, "");
    else
        VM_Return(prog)->i = VM_Parm(prog, 0)->i;
}

void VM_freepic(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_freepic", 1, 1);
    const char *name = VM_ParmString(prog, 0);
    VM_CheckEmptyString(prog, name);
    Draw_FreePic(name);
}

void VM_getimagesize(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_getimagesize", 1, 1);
    const char *name = VM_ParmString(prog, 0);
    VM_CheckEmptyString(prog, name);
    const cachepic_t *pic = VM_Draw_Pic(name);
    const bool found = !VM_Draw_PicMissing(pic);
    // A missing picture reports 0 by 0, not the size of its placeholder.
    const float size[3] = {found ? float(pic->width) : 0, found ? float(pic->height) : 0, 0};
    VM_ReturnVector(prog, size);
}

// --- drawing ---------------------------------------------------------------------

void VM_drawcharacter(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_drawcharacter", 6, 6);
    // Only the low 8 bits count: 321 draws character 65, while 256 becomes 0 and is refused as a
    // null character.
    const char character = char(VM_TruncateToInt(VM_Draw_Float(prog, 1)) & 0xff);
    if (!character) {
        VM_ReturnFloat(prog, VM_DRAW_NULLCHARACTER);
        VM_Warning(prog, "VM_drawcharacter: %s passed null character !\n", prog->name);
        return;
    }
    const int flag = VM_Draw_Flag(prog, "VM_drawcharacter", 5);
    if (flag < 0)
        return;
    const float *pos = VM_Draw_Vector(prog, 0), *scale = VM_Draw_Vector(prog, 2);
    // Comes before the scale check here, so a call with both faults gives both warnings; in
    // drawstring a refused scale returns before the z warning.
    VM_Draw_WarnZ(prog, "VM_drawcharacter", pos, scale, "scale");
    if (!VM_Draw_ScaleUsable(prog, "VM_drawcharacter", scale))
        return;
    // No terminator follows the single character, so the length of 1 is what bounds the read.
    VM_Draw_Text(prog, pos, &character, 1, scale, VM_Draw_Vector(prog, 3), VM_Draw_Float(prog, 4), flag, true);
    VM_ReturnFloat(prog, 1);
}

void VM_drawstring(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_drawstring", 5, 6);
    // The flag is optional and defaults to DRAWFLAG_NORMAL, which needs no check.
    const int flag = prog->argc == 6 ? VM_Draw_Flag(prog, "VM_drawstring", 5) : DRAWFLAG_NORMAL;
    if (flag < 0)
        return;
    const float *pos = VM_Draw_Vector(prog, 0), *scale = VM_Draw_Vector(prog, 2);
    if (!VM_Draw_ScaleUsable(prog, "VM_drawstring", scale))
        return;
    VM_Draw_WarnZ(prog, "VM_drawstring", pos, scale, "scale");
    // The final true ignores colour codes, so they appear as ordinary characters.
    VM_Draw_Text(prog, pos, VM_ParmString(prog, 1), 0, scale, VM_Draw_Vector(prog, 3), VM_Draw_Float(prog, 4), flag,
                 true);
    VM_ReturnFloat(prog, 1);
}

// Takes two layouts. Six parameters are position, text, scale, colour, alpha and flag; five leave
// out the colour, which moves alpha and flag down by one and draws in white.
void VM_drawcolorcodedstring(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_drawcolorcodedstring", 5, 6);
    const bool coloured = prog->argc == 6;
    const int flag = VM_Draw_Flag(prog, "VM_drawcolorcodedstring", coloured ? 5 : 4);
    if (flag < 0)
        return;
    const float *pos = VM_Draw_Vector(prog, 0), *scale = VM_Draw_Vector(prog, 2);
    if (!VM_Draw_ScaleUsable(prog, "VM_drawcolorcodedstring", scale))
        return;
    VM_Draw_WarnZ(prog, "VM_drawcolorcodedstring", pos, scale, "scale");
    const float white[3] = {1, 1, 1};
    const float *rgb = coloured ? VM_Draw_Vector(prog, 3) : white;
    const float alpha = VM_Draw_Float(prog, coloured ? 4 : 3);
    const int color = VM_Draw_Text(prog, pos, VM_ParmString(prog, 1), 0, scale, rgb, alpha, flag, false);
    if (!coloured) {
        VM_ReturnFloat(prog, 1);
        return;
    }
    // The six-parameter form answers with the colour the text ended in, so a script can continue
    // in it. DrawQ_TextColor fills four values, but only the first three fit the vector result.
    const float rgba[4] = {rgb[0], rgb[1], rgb[2], alpha};
    float out[4];
    DrawQ_TextColor(color, rgba, out);
    VM_ReturnVector(prog, out);
}

void VM_drawpic(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_drawpic", 5, 6);
    const char *name = VM_ParmString(prog, 1);
    VM_CheckEmptyString(prog, name);
    const int flag = prog->argc == 6 ? VM_Draw_Flag(prog, "VM_drawpic", 5) : DRAWFLAG_NORMAL;
    if (flag < 0)
        return;
    const float *pos = VM_Draw_Vector(prog, 0), *size = VM_Draw_Vector(prog, 2), *rgb = VM_Draw_Vector(prog, 3);
    VM_Draw_WarnZ(prog, "VM_drawpic", pos, size, "size");
    // The picture is looked up only after the flag was accepted, so a refused call does not load
    // it.
    DrawQ_Pic(pos[0], pos[1], VM_Draw_Pic(name), size[0], size[1], rgb[0], rgb[1], rgb[2], VM_Draw_Float(prog, 4),
              flag);
    VM_ReturnFloat(prog, 1);
}

void VM_drawrotpic(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_drawrotpic", 8, 8);
    const char *name = VM_ParmString(prog, 1);
    VM_CheckEmptyString(prog, name);
    const int flag = VM_Draw_Flag(prog, "VM_drawrotpic", 7);
    if (flag < 0)
        return;
    const float *pos = VM_Draw_Vector(prog, 0), *size = VM_Draw_Vector(prog, 2), *org = VM_Draw_Vector(prog, 3);
    const float *rgb = VM_Draw_Vector(prog, 5);
    // Three vectors are involved, one more than VM_Draw_WarnZ handles, so a single warning covers
    // them together.
    if (pos[2] != 0 || size[2] != 0 || org[2] != 0)
        VM_Warning(prog, "VM_drawrotpic: z value from pos/size/org discarded\n");
    DrawQ_RotPic(pos[0], pos[1], VM_Draw_Pic(name), size[0], size[1], org[0], org[1], VM_Draw_Float(prog, 4), rgb[0],
                 rgb[1], rgb[2], VM_Draw_Float(prog, 6), flag);
    VM_ReturnFloat(prog, 1);
}

void VM_drawsubpic(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_drawsubpic", 8, 8);
    // The name is parameter 2 here, after position and size, whereas drawpic has it as parameter
    // 1.
    const char *name = VM_ParmString(prog, 2);
    VM_CheckEmptyString(prog, name);
    const int flag = VM_Draw_Flag(prog, "VM_drawsubpic", 7);
    if (flag < 0)
        return;
    const float *pos = VM_Draw_Vector(prog, 0), *size = VM_Draw_Vector(prog, 1);
    const float *srcpos = VM_Draw_Vector(prog, 3), *srcsize = VM_Draw_Vector(prog, 4), *rgb = VM_Draw_Vector(prog, 5);
    const float alpha = VM_Draw_Float(prog, 6);
    VM_Draw_WarnZ(prog, "VM_drawsubpic", pos, size, "size");
    // The source rectangle becomes two edge pairs: srcpos (0.25, 0.5) with srcsize (0.5, 0.25)
    // spans 0.25 to 0.75 in s and 0.5 to 0.75 in t.
    const float s1 = srcpos[0], t1 = srcpos[1], s2 = srcpos[0] + srcsize[0], t2 = srcpos[1] + srcsize[1];
    const float r = rgb[0], g = rgb[1], b = rgb[2];
    // Corners go row by row, (s1, t1), (s2, t1), (s1, t2), (s2, t2), not around the edge. Each
    // gets the same colour and alpha, so the picture is tinted evenly.
    DrawQ_SuperPic(pos[0], pos[1], VM_Draw_Pic(name), size[0], size[1], s1, t1, r, g, b, alpha, s2, t1, r, g, b,
                   alpha, s1, t2, r, g, b, alpha, s2, t2, r, g, b, alpha, flag);
    VM_ReturnFloat(prog, 1);
}

void VM_drawfill(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_drawfill", 5, 5);
    const int flag = VM_Draw_Flag(prog, "VM_drawfill", 4);
    if (flag < 0)
        return;
    const float *pos = VM_Draw_Vector(prog, 0), *size = VM_Draw_Vector(prog, 1), *rgb = VM_Draw_Vector(prog, 2);
    VM_Draw_WarnZ(prog, "VM_drawfill", pos, size, "size");
    DrawQ_Fill(pos[0], pos[1], size[0], size[1], rgb[0], rgb[1], rgb[2], VM_Draw_Float(prog, 3), flag);
    VM_ReturnFloat(prog, 1);
}

void VM_drawline(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_drawline", 6, 6);
    const float *a = VM_Draw_Vector(prog, 1), *b = VM_Draw_Vector(prog, 2), *rgb = VM_Draw_Vector(prog, 3);
    // The flag is masked instead of checked, so bits outside the blend mask vanish without a
    // warning. The z of either end is ignored silently, and no result is stored.
    DrawQ_Line(VM_Draw_Float(prog, 0), a[0], a[1], b[0], b[1], rgb[0], rgb[1], rgb[2], VM_Draw_Float(prog, 4),
               VM_TruncateToInt(VM_Draw_Float(prog, 5)) & DRAWFLAG_BLENDMASK);
}

void VM_drawsetcliparea(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_drawsetcliparea", 4, 4);
    float x, y, w, h;
    // Each axis is clamped on its own: parameters 0 and 2 against the console width, 1 and 3
    // against its height.
    VM_Draw_ClipSpan(VM_Draw_Float(prog, 0), VM_Draw_Float(prog, 2), vid_conwidth.integer, &x, &w);
    VM_Draw_ClipSpan(VM_Draw_Float(prog, 1), VM_Draw_Float(prog, 3), vid_conheight.integer, &y, &h);
    DrawQ_SetClipArea(x, y, w, h);
}

void VM_drawresetcliparea(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_drawresetcliparea", 0, 0);
    DrawQ_ResetClipArea();
}

// --- text and fonts --------------------------------------------------------------

void VM_stringwidth(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_drawstring", 2, 3);
    // Stored first so that the return without a font answers 0.
    VM_ReturnFloat(prog, 0);
    const draw_font_t *font = VM_Draw_Font(prog);
    if (!font)
        return;
    float sx, sy;
    VM_Draw_FontScale(prog, &sx, &sy);
    // Without a size the text is measured at 8 by 8 and divided by 8, giving a width in
    // characters: 40 becomes 5. With a size the result is in that size's own units.
    float width = 8, height = 8, multiplier = 0.125f;
    if (prog->argc == 3) {
        const float *size = VM_Draw_Vector(prog, 2);
        width = size[0];
        height = size[1];
        multiplier = 1;
    } else if (sx >= 0.9f && sx <= 1.1f) {
        // Near a scale of 1 the text is measured at half the glyph scale and the factor doubled to
        // make up for it: a width of 20 times 0.25 is again 5.
        sx *= 0.5f;
        sy *= 0.5f;
        multiplier = 0.25f;
    }
    std::size_t length = 0;
    // The script's parameter has the opposite sense: 0 measures colour codes as text, anything
    // else honours them.
    const bool ignorecolorcodes = VM_Draw_Float(prog, 1) == 0;
    // The limit of 1e9 is far wider than ordinary text, so the measuring does not stop early.
    VM_ReturnFloat(prog, DrawQ_MeasureTextScaled(VM_ParmString(prog, 0), &length, nullptr, ignorecolorcodes, font,
                                                 width, height, sx, sy, 1e9f) *
                             multiplier);
}

// Titles must match exactly, case included, and the first match wins. The result is a slot number
// of the kind drawfont takes, or -1.
void VM_findfont(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_findfont", 1, 1);
    const char *title = VM_ParmString(prog, 0);
    for (int i = 0; i < numfonts; i++) {
        if (!std::strcmp(fonts[i].title, title)) {
            VM_ReturnFloat(prog, float(i));
            return;
        }
    }
    VM_ReturnFloat(prog, -1);
}

void VM_loadfont(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_loadfont", 3, 6);
    const char *title = VM_ParmString(prog, 0), *files = VM_ParmString(prog, 1), *sizes = VM_ParmString(prog, 2);
    // Empty strings select the defaults, here and in the next two lines, so the parsers below get
    // a list that is not empty.
    title = title[0] ? title : "default";
    files = files[0] ? files : "gfx/conchars";
    sizes = sizes[0] ? sizes : "10";
    // The slot is needed before the lists are read, because they are parsed directly into it.
    draw_font_t *font = VM_Draw_LoadFontSlot(prog, title);
    if (!font) {
        VM_ReturnFloat(prog, -1);
        return;
    }
    char mainname[128];
    VM_Draw_FontFiles(font, files, mainname, sizeof(mainname));
    VM_Draw_FontSizes(prog, font, sizes);
    // A zero, negative or NaN scale counts as not given and becomes 1.
    const float scale = prog->argc >= 5 && VM_Draw_Float(prog, 4) > 0 ? VM_Draw_Float(prog, 4) : 1;
    const float voffset = prog->argc >= 6 ? VM_Draw_Float(prog, 5) : 0;
    // Runs last, once faces, fallbacks and sizes are in the slot it is handed.
    Draw_LoadFont(1, mainname, font, scale, voffset);
    VM_ReturnFloat(prog, float(VM_Draw_FontNumber(font)));
}
