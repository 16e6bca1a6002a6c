// console_display.cpp - the drop-down console, the notify and chat areas and
// the chat input line, laid out through the word wrapper and drawn through
// the 2D layer; the console's own commands.
#include "core/console_display.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "client/client.h"
#include "client/keys.h"
#include "core/cmd.h"
#include "core/common_text.h"
#include "core/console_complete.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/sys_shared.h"
#include "core/utf8lib.h"
#include "core/zone.h"
#include "gfx/draw.h"
#include "render/gl_rmain.h"
#include "screen/cl_screen.h"

// Draws the console, the notify and chat areas and both input lines from the text ring con. Text
// is laid out by running Str_WordWrap with a con_text_info_t twice: once to count rows, once to
// draw them. The notify and chat areas count back from the newest line and then draw forward,
// while the console draws upward from con_backscroll and keeps row counts in each line's height.
// Con_CheckResize drops those counts when the row width changes. Code that walks the ring does so
// under con_mutex, which must allow the same thread to take it twice.
constinit int con_vislines = 0;

constexpr std::size_t CON_INPUTCOPY = 16389;     // the drawn input line may grow by colour-code doubling

static conline_t &Con_Line(int i)
{
    return con.lines[(con.lines_first + i) % con.maxlines];
}

// Marks lines instead of removing them, so they stay in the scroll-back and in condump. Chat lines
// are passed over and leave their area by age.
void Con_ClearNotify()
{
    thread_lockguard_t lock(con_mutex);
    for (int i = 0; i < con.lines_count; i++)
        if (!(Con_Line(i).mask & CON_MASK_CHAT))
            Con_Line(i).mask |= CON_MASK_HIDENOTIFY;
}

void Con_CheckResize()
{
    // The variable itself is corrected, as the division below and the drawing code read it
    // directly; a size of 0 would divide by zero.
    const float size = std::clamp(con_textsize.value, 1.0f, 128.0f);
    if (size != con_textsize.value)
        Cvar_SetValueQuick(&con_textsize, size);
    // A width of 640 with text size 8 gives 80 characters. The inner maximum keeps the upper bound
    // at 1 or more while the ring has no text storage, as the clamp requires.
    const int width = std::clamp(static_cast<int>(std::floor(vid_conwidth.value / con_textsize.value)), 1,
                                 std::max(con.textsize / 4, 1));
    if (width == con_linewidth)
        return;
    thread_lockguard_t lock(con_mutex);
    // Stored heights were counted at the old width, so they go back to -1 and are measured again
    // when next needed.
    con_linewidth = width;
    for (int i = 0; i < con.lines_count; i++)
        Con_Line(i).height = -1;
    // Takes con_mutex again while this function already holds it.
    Con_ClearNotify();
    // The scroll-back counts rows of the old width, which mean nothing at the new one.
    con_backscroll = 0;
}

// Word wrapping

float Con_WordWidthFunc(void *passthrough, const char *w, int *length, float maxWidth)
{
    // Serves the wrapper in three ways. A null w starts a new text: the colour is reset and the
    // widest character's width returned. A maxWidth of 0 or more measures what fits and shortens
    // *length to it. A maxWidth of -1 measures the whole length.
    auto *ti = static_cast<con_text_info_t *>(passthrough);
    if (!w) {
        ti->colorindex = -1;
        return ti->fontsize * ti->font->maxwidth;
    }
    std::size_t len = static_cast<std::size_t>(*length);
    if (maxWidth >= 0) {
        const float width =
            DrawQ_MeasureTextUntilWidth(w, &len, false, ti->font, ti->fontsize, ti->fontsize, maxWidth);
        *length = static_cast<int>(len);
        return width;
    }
    if (maxWidth == -1)
        return DrawQ_MeasureText(w, len, false, ti->font, ti->fontsize, ti->fontsize);
    char message[128];
    Str_SNPrintf(message, sizeof(message), "Con_WordWidthFunc: can't get here (maxWidth should never be %f)\n",
                 maxWidth);
    // Goes to the terminal because a console print would add a line to the ring while it is being
    // laid out.
    System_PrintToTerminal(message);
    return 0;
}

// The wrapper adds up these results, so a wrap with this function gives the number of rows and
// draws nothing.
int Con_CountLineFunc(void *, const char *, int, float, bool)
{
    return 1;
}

int Con_DisplayLineFunc(void *passthrough, const char *line, int length, float width, bool isContinuation)
{
    auto *ti = static_cast<con_text_info_t *>(passthrough);
    // Draws just the rows lying wholly inside ymin to ymax; the 0.001 allows for rounding. Callers
    // rely on this to cut off rows by starting above the area.
    if (ti->y >= ti->ymin - 0.001f && ti->y <= ti->ymax - ti->fontsize + 0.001f) {
        // Alignment 0 is left, 0.5 centred and 1 right: a row 200 wide in a width of 640 at 0.5
        // starts at 220. The cast drops the fraction, so text starts on a whole unit.
        float x = static_cast<float>(static_cast<int>((ti->width - width) * ti->alignment + ti->x));
        if (isContinuation && *ti->continuationString)
            x = DrawQ_String(x, ti->y, ti->continuationString, 0, ti->fontsize, ti->fontsize, 1, 1, 1, 1, 0,
                             nullptr, false, ti->font);
        // A length of 0 means the whole string to DrawQ_String, so an empty row has to be skipped.
        // The colour index carries the row's last colour on to the next row.
        if (length > 0)
            DrawQ_String(x, ti->y, line, static_cast<std::size_t>(length), ti->fontsize, ti->fontsize, 1, 1, 1, 1,
                         0, &ti->colorindex, false, ti->font);
    }
    // Moves on for rows that were not drawn too, which keeps the rows after them in place.
    ti->y += ti->fontsize;
    return 1;
}

// Counting and drawing must use the same width, font and continuation width, or the rows counted
// will not match the rows drawn.
static int Con_WrapLine(const conline_t &l, float continuationwidth, con_text_info_t *ti, str_line_fn_t fn)
{
    return Str_WordWrap(l.start, static_cast<int>(l.len), continuationwidth, ti->width, Con_WordWidthFunc, ti, fn,
                        ti);
}

// The notify and chat areas

static bool Con_NotifyLineShown(const conline_t &l, int mask_must, int mask_mustnot, float maxage)
{
    // All bits of mask_must and none of mask_mustnot are needed. A maxage of 0 means no age limit.
    return (l.mask & mask_must) == mask_must && !(l.mask & mask_mustnot) &&
           (maxage == 0 || cl.time - l.addtime < maxage);
}

// Draws the newest matching lines that fit the area; gives the rows drawn.
static int Con_DrawNotifyRect(int mask_must, int mask_mustnot, float maxage, float x, float y, float width,
                              float height, float fontsize, float alignment_x, float alignment_y,
                              const char *continuationString)
{
    // The small addition keeps a quotient such as 2.9999 from losing a row.
    const int rows = static_cast<int>(std::floor(height / fontsize + 0.01f));
    con_text_info_t ti = {.font = &fonts[(mask_must & CON_MASK_CHAT) ? FONT_CHAT : FONT_NOTIFY],
                          .alignment = alignment_x, .fontsize = fontsize, .x = x, .y = 0, .width = width,
                          .ymin = y, .ymax = y + height, .continuationString = continuationString};
    const float continuationwidth = DrawQ_MeasureText(continuationString, 0, false, ti.font, fontsize, fontsize);

    // Counts from the newest line back until the area is full. With 4 rows and two newest lines of
    // 3 rows each, used reaches 6, so skip becomes 2 and used goes back to 4.
    int used = 0;
    int skip = 0;                          // rows of the oldest line cut off at the top
    int first = con.lines_count;
    for (int i = con.lines_count - 1; i >= 0 && used < rows; i--) {
        const conline_t &l = Con_Line(i);
        if (!Con_NotifyLineShown(l, mask_must, mask_mustnot, maxage))
            continue;
        used += Con_WrapLine(l, continuationwidth, &ti, Con_CountLineFunc);
        first = i;
        if (used > rows) {
            skip = used - rows;
            used = rows;
        }
    }
    // The skipped rows start above ymin, where Con_DisplayLineFunc leaves them out. An alignment_y
    // of 1 puts the text at the bottom of the area, 0 at the top.
    ti.y = y + alignment_y * (height - static_cast<float>(used) * fontsize) - static_cast<float>(skip) * fontsize;
    // The filter is applied again because lines that do not belong may lie between those counted.
    // If none matched, first is still the line count and nothing is drawn.
    for (int i = first; i < con.lines_count; i++) {
        const conline_t &l = Con_Line(i);
        if (Con_NotifyLineShown(l, mask_must, mask_mustnot, maxage))
            Con_WrapLine(l, continuationwidth, &ti, Con_DisplayLineFunc);
    }
    return used;
}

static void Con_DrawChatInput(float x, float y, float size)
{
    static constexpr const char *prefixes[] = {"]", "say:", "say_team:"};   // chat mode -1, 0, 1
    char cursor[UTF8_FIXED_BUFFER_SIZE];
    std::size_t cursorlength;
    // Switches between two glyphs every quarter of a second: at 1.3 seconds the product is 5,
    // which is odd, so 0xE00B is used.
    UTF8_EncodeCharFixed(0xE00A + (static_cast<int>(4 * host.realtime) & 1), &cursorlength, cursor);
    char text[MAX_INPUTLINE];
    Str_SNPrintf(text, sizeof(text), "%s%s%s", prefixes[std::clamp(chat_mode, -1, 1) + 1], chat_buffer, cursor);
    const draw_font_t *font = &fonts[FONT_CHAT];
    const float width = DrawQ_MeasureText(text, 0, false, font, size, size);
    // Text too wide for the screen is shifted left, possibly to a negative x, so that its end and
    // the cursor stay visible.
    DrawQ_String(std::min(x, vid_conwidth.value - width), y, text, 0, size, size, 1, 1, 1, 1, 0, nullptr, false,
                 font);
}

void Con_DrawNotify()
{
    thread_lockguard_t lock(con_mutex);
    // Must run before the age tests below, which compare each line's time with the client's clock.
    ConRing_FixTimes(&con);
    if (con_notify.integer < 0)
        Cvar_SetValueQuick(&con_notify, 0);

    // No edition of this engine asks for an offset or a centred notify area.
    const float offset = 0;
    const float align = con_notifyalign.value;
    const int chatlines = con_chat.integer;
    const int chatpos = con_chatpos.integer;
    float chaty;
    float notifyy = offset;
    // Position 0 puts chat on top and notify below it, with one extra row for the input line: 5
    // chat rows of size 8 start notify at 48. Positive positions go below the notify area, 1
    // directly under it. Negative ones count from the bottom: at -1 with height 480 chat starts at
    // 432, leaving the last row for input.
    if (chatlines == 0 && con_chatrect.integer)
        chaty = 0;
    else if (chatpos == 0) {
        chaty = offset;
        notifyy = offset + static_cast<float>(chatlines + 1) * con_chatsize.value;
    } else if (chatpos > 0)
        chaty = offset + static_cast<float>(chatpos - 1 + con_notify.integer) * con_notifysize.value;
    else
        chaty = vid_conheight.value - static_cast<float>(chatlines - chatpos) * con_chatsize.value;

    // Chat lines are left out here when they have an area of their own; with con_chat 0 they
    // appear among the notify lines. The row count returned places the input line in that case.
    const int notifyrows =
        Con_DrawNotifyRect(0, CON_MASK_HIDENOTIFY | CON_MASK_DEVELOPER | CON_MASK_INPUT |
                                  (chatlines ? CON_MASK_CHAT : 0),
                           con_notifytime.value, 0, notifyy, vid_conwidth.value,
                           static_cast<float>(con_notify.integer) * con_notifysize.value, con_notifysize.value, align,
                           0, "");

    float areax = 0;
    float areay = chatlines ? chaty : notifyy;
    // The rectangle is given in fractions of the screen and replaces the position worked out
    // above. It moves the input line even when there are no chat rows.
    if (con_chatrect.integer) {
        areax = con_chatrect_x.value * vid_conwidth.value;
        areay = con_chatrect_y.value * vid_conheight.value;
    }
    float inputy;
    if (chatlines) {
        // Aligned to the bottom, so the newest chat line sits right above the input line, which
        // follows the full height of the area.
        const float height = static_cast<float>(chatlines) * con_chatsize.value;
        Con_DrawNotifyRect(CON_MASK_CHAT, CON_MASK_INPUT, con_chattime.value, areax, areay,
                           vid_conwidth.value * con_chatwidth.value, height, con_chatsize.value, 0, 1, "^3 ... ");
        inputy = areay + height;
    } else
        inputy = areay + static_cast<float>(notifyrows) * con_notifysize.value;

    if (key_dest == key_message)
        Con_DrawChatInput(areax, inputy, chatlines ? con_chatsize.value : con_notifysize.value);
}

// The console

struct con_background_t {
    const char *picture;
    const char *alphafactor;
    const char *scrollx;
    const char *scrolly;
    bool blackfill;                        // fill the area when the picture is missing
};

// Drawn in this order, later layers over earlier ones. The first alone falls back to black, so a
// missing upper picture does not hide what is below it.
static constexpr con_background_t con_backgrounds[] = {
    {"gfx/conback", "scr_conalphafactor", "scr_conscroll_x", "scr_conscroll_y", true},
    {"gfx/conback2", "scr_conalpha2factor", "scr_conscroll2_x", "scr_conscroll2_y", false},
    {"gfx/conback3", "scr_conalpha3factor", "scr_conscroll3_x", "scr_conscroll3_y", false},
};

static void Con_DrawBackground(const con_background_t &layer, float basealpha, float lines)
{
    // A factor of 0 switches the layer off, black fill included.
    const float alpha = basealpha * Cvar_VariableValue(layer.alphafactor);
    if (alpha <= 0)
        return;
    const float brightness = Cvar_VariableValue("scr_conbrightness");
    const float speedx = Cvar_VariableValue(layer.scrollx);
    const float speedy = Cvar_VariableValue(layer.scrolly);
    const float width = vid_conwidth.value;
    const float height = vid_conheight.value;
    // At almost no brightness the picture is not looked up, and the black fill takes its place
    // where the layer has one. A scrolling picture must repeat, because its texture coordinates
    // run past 1.
    cachepic_t *pic = brightness >= 0.01f
                                ? Draw_CachePic(layer.picture, speedx != 0 || speedy != 0 ? PICFLAG_NOCLAMP : 0)
                                : nullptr;
    if (pic && pic->texture != r_texture_notexture) {
        // Worked out in double and reduced to the fraction, so scrolling stays smooth as the clock
        // grows. A product of 2.5 gives 0.5, and the picture is drawn from 0.5 to 1.5.
        const double sx = speedx * host.realtime;
        const double sy = speedy * host.realtime;
        const float s = static_cast<float>(sx - std::floor(sx));
        const float t = static_cast<float>(sy - std::floor(sy));
        const float b = brightness;
        // The picture has full screen size and its lower edge sits at the console's lower edge:
        // 240 lines of a 480 high screen put its top at -240.
        DrawQ_SuperPic(0, lines - height, pic, width, height, s, t, b, b, b, alpha,
                       s + 1, t, b, b, b, alpha, s, t + 1, b, b, b, alpha, s + 1, t + 1, b, b, b, alpha, 0);
    } else if (layer.blackfill)
        DrawQ_Fill(0, lines - height, width, height, 0, 0, 0, alpha, 0);
}

// The line holding the row con_backscroll rows above the newest one, and in
// *rowbelow how many of its rows lie below that row; -1 when there is no text.
static int Con_FindBackscrollLine(con_text_info_t *ti, int *rowbelow)
{
    // The second pass is for a scroll-back beyond the oldest row, which the first pass pulls back.
    // With 2 and 3 rows, newest first, and con_backscroll 9, the total is 5, so it becomes 4 and
    // the second pass stops at the older line with rowbelow 2.
    for (int pass = 0; pass < 2; pass++) {
        int total = 0;
        for (int i = con.lines_count - 1; i >= 0; i--) {
            conline_t &l = Con_Line(i);
            // Hidden developer lines take no rows. Con_DrawText applies the same test, and the two
            // must agree or scrolling will jump.
            if ((l.mask & CON_MASK_DEVELOPER) && developer.integer <= 0)
                continue;
            if (l.height == -1)
                l.height = Con_WrapLine(l, 0, ti, Con_CountLineFunc);
            if (total + l.height > con_backscroll) {
                *rowbelow = con_backscroll - total;
                return i;
            }
            total += l.height;
        }
        // No rows at all, either from an empty ring or because the lines are hidden; without this
        // con_backscroll would become -1.
        if (total == 0)
            return -1;
        con_backscroll = total - 1;        // scrolled past the oldest row: stop at it
    }
    return -1;
}

static void Con_DrawText(float lines)
{
    const float size = con_textsize.value;
    // The lower limit leaves two rows free, one for the input line and one for the version string.
    con_text_info_t ti = {.font = &fonts[FONT_CONSOLE], .alignment = 0, .fontsize = size, .x = 0, .y = 0,
                          .width = vid_conwidth.value, .ymin = 0, .ymax = lines - 2 * size,
                          .continuationString = ""};
    int rowbelow = 0;
    int i = Con_FindBackscrollLine(&ti, &rowbelow);
    float lastrow = lines - 3 * size + static_cast<float>(rowbelow) * size;   // y of line i's last row
    for (; i >= 0 && lastrow >= 0; i--) {
        conline_t &l = Con_Line(i);
        if ((l.mask & CON_MASK_DEVELOPER) && developer.integer <= 0)
            continue;
        if (l.height == -1)
            l.height = Con_WrapLine(l, 0, &ti, Con_CountLineFunc);
        // Lines are placed from the bottom up, but each one is drawn from its first row down.
        ti.y = lastrow - static_cast<float>(l.height - 1) * size;
        Con_WrapLine(l, 0, &ti, Con_DisplayLineFunc);
        lastrow -= static_cast<float>(l.height) * size;
    }
}

// Whether the '^' at caret starts a colour code, and its length; 0 when not.
static std::size_t Con_InputColorCodeLength(const char *text, std::size_t caret, std::size_t cursor)
{
    // The caller makes sure that a character follows the caret. The first two cases need the
    // cursor right after the caret, between the two characters of the code.
    const char next = text[caret + 1];
    if (caret + 1 == cursor && next == STR_COLOR_TAG)
        return 1;
    if (caret + 1 == cursor && next >= '0' && next <= '9')
        return 2;
    // The digits are tested in order and a terminator is no hex digit, so the test stops before
    // reading past the end of the text.
    if (next == STR_COLOR_RGB_TAG && std::isxdigit(static_cast<unsigned char>(text[caret + 2])) &&
        std::isxdigit(static_cast<unsigned char>(text[caret + 3])) &&
        std::isxdigit(static_cast<unsigned char>(text[caret + 4])))
        return 5;
    return 0;
}

// A colour code just before the cursor is shown as text and also takes
// effect: its characters and one more '^' go once more in front of it.
static std::size_t Con_DoubleInputColorCode(char *text, std::size_t cursor)
{
    const std::size_t length = std::strlen(text);
    // With nothing after the cursor no code can be split by it, so the text stays as it is.
    if (cursor < 2 || cursor >= length)
        return cursor;
    std::size_t caret = cursor;
    // Looks at most four bytes back, as a five byte code can have that many before the cursor.
    for (std::size_t i = cursor; i-- > cursor - std::min<std::size_t>(4, cursor);)
        if (text[i] == STR_COLOR_TAG) {
            caret = i;
            break;
        }
    if (caret == cursor)
        return cursor;
    const std::size_t t = Con_InputColorCodeLength(text, caret, cursor);
    // An even run of '^' means that this one is the second half of an escaped pair and starts no
    // code.
    std::size_t run = 0;
    while (run <= caret && text[caret - run] == STR_COLOR_TAG)
        run++;
    if (!t || run % 2 == 0 || length + t + 1 > CON_INPUTCOPY)
        return cursor;
    // Moves the terminator too. For "]^1a" with the cursor at 2, t is 2 and the text becomes
    // "]^1^^1a" with the cursor at 5: the colour takes effect, then a '^' is shown, the cursor,
    // and "1a".
    std::memmove(text + caret + t + 1, text + caret, length - caret + 1);
    text[caret + t] = STR_COLOR_TAG;       // the code's own bytes stayed in front of it
    return cursor + t + 1;
}

static void Con_DrawInput(float lines)
{
    // A copy, so that the doubled code never gets into key_line. Being static it serves one caller
    // at a time; Con_DrawConsole calls this under the lock.
    static char text[CON_INPUTCOPY + 1];
    Str_SNPrintf(text, sizeof(text), "%s", key_line);
    const std::size_t cursor =
        Con_DoubleInputColorCode(text, std::min(static_cast<std::size_t>(std::max(key_linepos, 0)), std::strlen(text)));
    const float size = con_textsize.value;
    const draw_font_t *font = &fonts[FONT_CONSOLE];
    const float y = lines - 2 * size;
    const float before = DrawQ_MeasureText(text, cursor, false, font, size, size);
    // Shifts the line left once the cursor passes 95 percent of the width: at 640 the limit is
    // 608, so 700 before the cursor gives x = -92.
    const float x = std::min(0.0f, 0.95f * vid_conwidth.value - before);
    DrawQ_String(x, y, text, 0, size, size, 1, 1, 1, 1, 0, nullptr, false, font);
    if (!(static_cast<int>(4 * host.realtime) & 1))
        return;
    // The unset bytes are zero and end the string. With UTF-8 on, the same numbers are used with
    // 0xE000 added, as 141 is 0x8D and 11 is 0x0B.
    char glyph[UTF8_FIXED_BUFFER_SIZE] = {static_cast<char>(key_insert ? 141 : 11)};
    if (utf8_enable.integer) {
        std::size_t glyphlength;
        UTF8_EncodeCharFixed(key_insert ? 0xE08D : 0xE00B, &glyphlength, glyph);
    }
    DrawQ_String(x + before, y, glyph, 0, size, size, 1, 1, 1, 1, 0, nullptr, false, font);
}

void Con_DrawConsole(int lines)
{
    if (lines <= 0)
        return;
    thread_lockguard_t lock(con_mutex);
    if (con_backscroll < 0)
        con_backscroll = 0;
    con_vislines = lines;
    // Set for the whole drawing and cleared at the end; an early return between the two would
    // leave it on.
    draw2dforce = 1;
    const float y = static_cast<float>(lines);
    // The console is opaque at its base until the client is connected and has finished signing on.
    const float basealpha = cls.state == CA_CONNECTED && cls.signon == SIGNONS ? Cvar_VariableValue("scr_conalpha") : 1;
    for (const con_background_t &layer : con_backgrounds)
        Con_DrawBackground(layer, basealpha, y);

    const float size = con_textsize.value;
    const draw_font_t *font = &fonts[FONT_CONSOLE];
    DrawQ_String(vid_conwidth.value - DrawQ_MeasureText(host.versionstring, 0, true, font, size, size), y - size,
                 host.versionstring, 0, size, size, 1, 0, 0, 1, 0, nullptr, true, font);
    Con_DrawText(y);
    if (key_consoleactive)
        Con_DrawInput(y);
    draw2dforce = 0;
}

// Commands

void Con_ToggleConsole()
{
    // With -noconsole the console may be closed but never opened.
    if (Args_FindSwitch("-noconsole") && !(key_consoleactive & KEY_CONSOLEACTIVE_USER))
        return;
    // Flips the user's bit alone; other bits that keep the console active are untouched.
    key_consoleactive ^= KEY_CONSOLEACTIVE_USER;
    Con_ClearNotify();
}

static void Con_StartMessageMode(int mode)
{
    key_dest = key_message;
    chat_mode = mode;
    // Arguments become the start of the message, with the cursor after them: "hello" gives "hello
    // " and position 6. Without arguments chat_buffer is left as it is.
    if (Cmd_Argc() > 1) {
        Str_SNPrintf(chat_buffer, sizeof(chat_buffer), "%s ", Cmd_Args());
        chat_bufferpos = static_cast<unsigned int>(std::strlen(chat_buffer));
    }
}

void Con_MessageMode_f()
{
    Con_StartMessageMode(0);
}

void Con_MessageMode2_f()
{
    Con_StartMessageMode(1);
}

void Con_CommandMode_f()
{
    Con_StartMessageMode(-1);
}

void Con_Clear_f()
{
    // The ring functions take no lock themselves, so it is taken here.
    thread_lockguard_t lock(con_mutex);
    ConRing_Clear(&con);
}

void Con_Maps_f()
{
    if (Cmd_Argc() > 2) {
        Con_Printf("usage: maps [mapnameprefix]\n");
        return;
    }
    // Without a completion buffer this just prints the list; an empty prefix matches all maps.
    Con_GetMapList(Cmd_Argc() == 2 ? Cmd_Argv(1) : "", nullptr, 0);
}

void Con_ConDump_f()
{
    if (Cmd_Argc() != 2) {
        Con_Printf("usage: condump <filename>\n");
        return;
    }
    // FS_OpenRealFile refuses names that would leave the write directory.
    fsfile_t *file = FS_OpenRealFile(Cmd_Argv(1), "w", false);
    if (!file) {
        Con_Printf("condump: unable to write file \"%s\"\n", Cmd_Argv(1));
        return;
    }
    {
        // Held over the whole loop: a print from another thread could drop old lines and shift the
        // numbering, and ConRing_GetLine returns a shared buffer.
        thread_lockguard_t lock(con_mutex);
        for (int i = 0; i < con.lines_count; i++) {
            const char *line = ConRing_GetLine(&con, i);
            if (condump_stripcolors.integer) {
                // Room for the line and its terminator is enough, because stripping never makes
                // the text longer.
                const std::size_t size = std::strlen(line) + 1;
                auto *sanitized = static_cast<char *>(Mem_Alloc(temp_pool, nullptr, size));
                Con_SanitizeString(line, sanitized);
                FS_Print(file, sanitized);
                Mem_Free(sanitized);
            } else
                FS_Print(file, line);
            FS_Print(file, "\n");
        }
    }
    FS_Close(file);
}

void Con_InitDisplayCommands()
{
    Cmd_AddConsoleCommand("toggleconsole", Con_ToggleConsole, "opens or closes the console");
    Cmd_AddConsoleCommand("messagemode", Con_MessageMode_f, "input a chat message to say to everyone");
    Cmd_AddConsoleCommand("messagemode2", Con_MessageMode2_f,
                   "input a chat message to say to only your team");
    Cmd_AddConsoleCommand("commandmode", Con_CommandMode_f, "input a console command");
    Cmd_AddConsoleCommand("clear", Con_Clear_f, "clear console history");
    Cmd_AddConsoleCommand("maps", Con_Maps_f, "list information about available maps");
    Cmd_AddConsoleCommand("condump", Con_ConDump_f, "output console history to a file (see also log_file)");
}
