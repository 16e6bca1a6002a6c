// console.cpp - the print path: every message is cut into lines, stamped and
// coloured, and handed to the remote-console capture, the UDP log, the log
// file, the console ring and the terminal, under one lock so that any thread
// may print.
#include "core/console.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <span>
#include <string_view>

#include "client/client.h"
#include "core/com_game.h"
#include "core/common.h"
#include "core/common_text.h"
#include "core/console_display.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/sys_shared.h"
#include "core/utf8lib.h"
#include "core/zone.h"
#include "net/netconn.h"
#include "sound/snd_main.h"

constexpr int CON_LINESIZE = 16384;            // the line under construction
// Kept below CON_LINESIZE so that the terminator Con_LineText writes, at index 16382 at the
// latest, still lies inside the line array.
constexpr int CON_LINESTORELIMIT = 16382;      // characters landing here or beyond are dropped
// Far below the store limit: a line without a newline is finished once it holds 8192 characters,
// and the space above takes what a print from inside Con_FinishLine appends to it.
constexpr int CON_LINEFINISH = 8191;           // a character stored here or beyond ends the line
constexpr int CON_PACKETSIZE = 1400;           // remote-console and UDP-log datagrams
// A packet counts as full at 1399 bytes because both senders write a zero at the fill index, which
// must still be inside the 1400-byte buffer. Less the header, that leaves 1394 bytes of text in
// each packet.
constexpr int CON_PACKETFULL = CON_PACKETSIZE - 1;
constexpr int CON_PACKETHEADER = 5;            // four 0xFF and 'n', or a length header and 134
constexpr int LOG_QUEUESIZE = 16384;           // initial capacity of the start-up queue
constexpr int LOG_UDPPORT = 26000;
constexpr unsigned char CON_PROTOLVA_REPLY = 134;

constinit conring_t con;
constinit int con_linewidth = 80;
constinit int con_backscroll = 0;
constinit int con_initialized = 0;
// Stays null when there are no threads. A print can reach Log_Close with the lock already held,
// and Log_Close locks again, so the mutex has to be one that its owning thread may lock
// repeatedly.
constinit thread_mutex_t *con_mutex = nullptr;

// Defaults that the print path reads before registration are also set as numbers.
constinit cvar_t sys_colortranslation = {
    .name = "sys_colortranslation",
    .string = "1",
    .description = "terminal console color translation (supported values: 0 = strip color codes, 1 = translate to "
                   "ANSI codes, 2 = no translation)",
    .integer = 1,
    .value = 1,
};
constinit cvar_t sys_specialcharactertranslation = {
    .name = "sys_specialcharactertranslation",
    .string = "1",
    .description = "terminal console conchars to ASCII translation (set to 0 if your conchars.tga is for an 8bit "
                   "character set or if you want raw output)",
    .integer = 1,
    .value = 1,
};
// Log_ConPrint compares this with the name of the open file at every finished line, so a change
// closes the old log and opens the new one at the next line, without a callback.
constinit cvar_t log_file = {.name = "log_file", .string = "", .description = "filename to log messages to"};
constinit cvar_t log_file_stripcolors = {
    .name = "log_file_stripcolors", .string = "0", .description = "strip color codes from log messages"};
constinit cvar_t log_dest_udp = {
    .name = "log_dest_udp",
    .string = "",
    .description = "UDP address to log messages to (in KJ rcon compatible format); multiple destinations can be "
                   "separated by spaces; DO NOT SPECIFY DNS NAMES HERE",
};
constinit cvar_t con_chatsound = {
    .flags = CVAR_SAVE,
    .name = "con_chatsound",
    .string = "1",
    .description = "enables chat sound to play on message",
    .integer = 1,
    .value = 1,
};

constinit cvar_t con_notifytime = {
    .flags = CVAR_SAVE, .name = "con_notifytime", .string = "3", .description = "how long notify lines last, in seconds"};
constinit cvar_t con_notify = {
    .flags = CVAR_SAVE, .name = "con_notify", .string = "4", .description = "how many notify lines to show"};
constinit cvar_t con_notifyalign = {
    .flags = CVAR_SAVE,
    .name = "con_notifyalign",
    .string = "",
    .description = "how to align notify lines: 0 = left, 0.5 = center, 1 = right, empty string = game default)",
};
constinit cvar_t con_chattime = {
    .flags = CVAR_SAVE, .name = "con_chattime", .string = "30", .description = "how long chat lines last, in seconds"};
constinit cvar_t con_chat = {
    .flags = CVAR_SAVE,
    .name = "con_chat",
    .string = "0",
    .description = "how many chat lines to show in a dedicated chat area",
};
constinit cvar_t con_chatpos = {
    .flags = CVAR_SAVE,
    .name = "con_chatpos",
    .string = "0",
    .description = "where to put chat (negative: lines from bottom of screen, positive: lines below notify, 0: at top)",
};
constinit cvar_t con_chatrect = {
    .flags = CVAR_SAVE,
    .name = "con_chatrect",
    .string = "0",
    .description = "use con_chatrect_x and _y to position con_notify and con_chat freely instead of con_chatpos",
};
constinit cvar_t con_chatrect_x = {
    .flags = CVAR_SAVE,
    .name = "con_chatrect_x",
    .string = "",
    .description = "where to put chat, relative x coordinate of left edge on screen (use con_chatwidth for width)",
};
constinit cvar_t con_chatrect_y = {
    .flags = CVAR_SAVE,
    .name = "con_chatrect_y",
    .string = "",
    .description = "where to put chat, relative y coordinate of top edge on screen (use con_chat for line count)",
};
constinit cvar_t con_chatwidth = {
    .flags = CVAR_SAVE, .name = "con_chatwidth", .string = "1.0", .description = "relative chat window width"};
constinit cvar_t con_textsize = {
    .flags = CVAR_SAVE,
    .name = "con_textsize",
    .string = "8",
    .description = "console text size in virtual 2D pixels",
};
constinit cvar_t con_notifysize = {
    .flags = CVAR_SAVE,
    .name = "con_notifysize",
    .string = "8",
    .description = "notify text size in virtual 2D pixels",
};
constinit cvar_t con_chatsize = {
    .flags = CVAR_SAVE,
    .name = "con_chatsize",
    .string = "8",
    .description = "chat text size in virtual 2D pixels (if con_chat is enabled)",
};
constinit cvar_t condump_stripcolors = {
    .flags = CVAR_SAVE,
    .name = "condump_stripcolors",
    .string = "0",
    .description = "strip color codes from console dumps",
};

constinit cvar_t con_nickcompletion = {
    .flags = CVAR_SAVE,
    .name = "con_nickcompletion",
    .string = "1",
    .description = "tab-complete nicks in console and message input",
};
constinit cvar_t con_nickcompletion_flags = {
    .flags = CVAR_SAVE,
    .name = "con_nickcompletion_flags",
    .string = "11",
    .description = "Bitfield: 0: add nothing after completion. 1: add the last color after completion. 2: add a "
                   "quote when starting a quote instead of the color. 4: will replace 1, will force color, even "
                   "after a quote. 8: ignore non-alphanumerics. 16: ignore spaces. ",
};
constinit cvar_t con_completion_playdemo = {
    .flags = CVAR_SAVE,
    .name = "con_completion_playdemo",
    .string = "*.dem",
    .description = "completion pattern for the playdemo command",
};
constinit cvar_t con_completion_timedemo = {
    .flags = CVAR_SAVE,
    .name = "con_completion_timedemo",
    .string = "*.dem",
    .description = "completion pattern for the timedemo command",
};
constinit cvar_t con_completion_exec = {
    .flags = CVAR_SAVE,
    .name = "con_completion_exec",
    .string = "*.cfg",
    .description = "completion pattern for the exec command",
};

// Registered in this order: the print path and log variables before -condebug
// is applied, then the display, the chat sound, completion and the dump.
static cvar_t *const con_log_variables[] = {
    &sys_colortranslation, &sys_specialcharactertranslation, &log_file, &log_file_stripcolors, &log_dest_udp,
};
static cvar_t *const con_display_variables[] = {
    &con_notifytime, &con_notify, &con_notifyalign, &con_chattime, &con_chat, &con_chatpos, &con_chatrect,
    &con_chatrect_x, &con_chatrect_y, &con_chatwidth, &con_textsize, &con_notifysize, &con_chatsize,
    &con_chatsound,
    &con_nickcompletion, &con_nickcompletion_flags, &con_completion_playdemo, &con_completion_timedemo,
    &con_completion_exec,
    &condump_stripcolors,
};

// Console characters as ASCII, for the terminal and for colour stripping.
static constexpr std::array<unsigned char, 256> con_toascii = [] {
    // The explicit length is needed because the string begins with a zero byte, which would
    // otherwise end the view at once. Tab, newline and carriage return keep their own places, so
    // line structure survives the table.
    constexpr std::string_view low{"\0####.###\t\n# \r..[]0123456789.<=>", 32};
    constexpr std::string_view high{"<=>##.#### # >..[]0123456789.<=>", 32};
    std::array<unsigned char, 256> table{};
    // The upper half mirrors the lower one: byte 193 becomes 193 - 128 = 65, 'A', while 128 to 159
    // have symbols of their own. The result for 0 to 31 and 128 to 159 comes from the two strings
    // above.
    for (int b = 0; b < 256; ++b)
        table[b] = b < 32    ? low[b]
                 : b < 127   ? b
                 : b == 127  ? '<'
                 : b < 160   ? high[b - 128]
                 : b < 255   ? b - 128
                             : '<';
    return table;
}();

// The print path's state; touched only under the console lock.
struct con_print_t {
    char line[CON_LINESIZE];                   // the line under construction
    // Zero means that no line has been begun, which is what makes Con_MaskPrint call
    // Con_BeginLine. A begun line holds at least the two bytes of "^7".
    int linelen;                               // counts dropped characters too
    int linemask;
    // As large as the ring's text, since a partial line may grow to one byte less than that before
    // Con_FeedHistory stores it. It outlives single calls: text without a newline waits here.
    char history[CON_TEXTSIZE];                // partial line fed to the ring
    int historylen;
    bool historycr;                            // a carriage return: the next text replaces the line
    char terminal[4 * CON_LINESIZE + 4];       // ANSI form: at most four bytes per character, then a reset
};
static constinit con_print_t con_print = {};

// The capture in progress. While active is set, printed text goes here instead of to the UDP log.
// The socket may be null even then, in which case full packets are dropped rather than sent.
struct con_rcon_t {
    netsocket_t *socket;
    netaddress_t address;
    bool active;                               // the address is set
    bool protolva;                             // the first packet carries a length header
    unsigned char buffer[CON_PACKETSIZE];
    int fill;
};
static constinit con_rcon_t con_rcon = {};

static constinit char log_udpbuffer[CON_PACKETSIZE] = {};
// Zero means no packet has been started; otherwise it counts the header too, so a packet with text
// in it is longer than CON_PACKETHEADER.
static constinit int log_udpfill = 0;
// Held by the remote-console/UDP feed and the UDP send: printed characters go to neither buffer.
static constinit int con_rconreentry = 0;

struct log_state_t {
    fsfile_t *file;
    char filename[1024];                       // log_file as it was when the file was opened
    char banner[128];
    // Its being non-null is the switch between the two modes of Log_ConPrint: lines are queued
    // until Log_Start detaches the queue, and written to the file from then on.
    unsigned char *queue;                      // lines finished before the first Log_Start
    std::size_t queueused;
    std::size_t queuesize;
    // Opening, closing or writing the log may itself print. Such a nested line skips the log,
    // which stops the recursion and keeps the file from being swapped in the middle of a write.
    bool inprint;                              // Log_ConPrint is running
};
static constinit log_state_t log_state = {};

// The console lock for one scope; before Con_Init there is no lock (and no other thread).
class con_lock_t {
public:
    // The pointer is copied so that the destructor releases the very mutex that was locked here,
    // whatever con_mutex holds by then.
    con_lock_t() : mutex(con_mutex) { if (mutex) Thread_LockMutex(mutex); }
    ~con_lock_t() { if (mutex) Thread_UnlockMutex(mutex); }
    con_lock_t(const con_lock_t &) = delete;
    con_lock_t &operator=(const con_lock_t &) = delete;
private:
    thread_mutex_t *mutex;
};

// Text rings

void ConRing_Init(conring_t *ring, int textsize, int maxlines, mempool_t *pool)
{
    *ring = {};
    ring->textsize = textsize;
    ring->text = static_cast<char *>(Mem_Alloc(pool, nullptr, std::size_t(textsize)));
    ring->maxlines = maxlines;
    ring->lines = static_cast<conline_t *>(Mem_Alloc(pool, nullptr, sizeof(conline_t) * std::size_t(maxlines)));
    // ConRing_AddLine ignores a ring without this flag, so a zeroed or freed ring can be printed
    // to without touching its null pointers.
    ring->active = 1;
}

void ConRing_Clear(conring_t *ring)
{
    // Only the count is reset. The text bytes and lines_first stay as they are, since
    // ConRing_FindPlace starts again at the front of the text for an empty ring.
    ring->lines_count = 0;
}

void ConRing_Free(conring_t *ring)
{
    Mem_Free(ring->text);
    Mem_Free(ring->lines);
    *ring = {};
}

static conline_t *ConRing_Line(const conring_t *ring, int i)
{
    return &ring->lines[(ring->lines_first + i) % ring->maxlines];
}

void ConRing_FixTimes(conring_t *ring)
{
    if (ring->lines_count <= 0)
        return;
    // The client clock can jump back, which would leave lines stamped in the future. With the
    // newest line at 50 and the clock at 10, every line is moved back by 40, so their distances in
    // time are kept.
    const double diff = ConRing_Line(ring, ring->lines_count - 1)->addtime - cl.time;
    if (diff <= 0)
        return;
    for (int i = 0; i < ring->lines_count; ++i)
        ConRing_Line(ring, i)->addtime -= diff;
}

void ConRing_DeleteFirstLine(conring_t *ring)
{
    if (ring->lines_count == 0)
        return;
    --ring->lines_count;
    ring->lines_first = (ring->lines_first + 1) % ring->maxlines;
}

void ConRing_DeleteLastLine(conring_t *ring)
{
    if (ring->lines_count > 0)
        --ring->lines_count;
}

// Where length bytes fit after the newest line or before the oldest; null when
// the oldest line is in the way.
static char *ConRing_FindPlace(const conring_t *ring, std::size_t length)
{
    // An empty ring offers the whole buffer. ConRing_AddLine limits its request to textsize bytes,
    // so this place is large enough for it and its deletion loop comes to an end.
    if (ring->lines_count == 0)
        return ring->text;
    const conline_t *newest = ConRing_Line(ring, ring->lines_count - 1);
    // This is the position of the newest line's terminator, not one past it, so the next line
    // overwrites that zero. Readers must therefore go by len and not expect a stored line to be
    // terminated.
    char *const end = newest->start + newest->len;
    char *const first = ConRing_Line(ring, 0)->start;
    // The text has wrapped: the newest line lies in front of the oldest, and only the gap between
    // them is free.
    if (first > end)
        return std::size_t(first - end) >= length ? end : nullptr;
    if (first < end) {
        // Not wrapped: the tail of the buffer is tried first, then the space in front of the
        // oldest line. A line is stored in one piece, so a tail that is too short is left unused.
        if (std::size_t(ring->text + ring->textsize - end) >= length)
            return end;
        if (std::size_t(first - ring->text) >= length)
            return ring->text;
    }
    return nullptr;
}

void ConRing_AddLine(conring_t *ring, const char *text, std::uint64_t len, int mask)
{
    if (!ring->active)
        return;
    ConRing_FixTimes(ring);
    const std::uint64_t limit = std::uint64_t(ring->textsize) - 1;
    // An overlong line keeps its end. With a textsize of 1000 and a length of 1200, the first 201
    // characters are skipped and 999 are stored, leaving one byte for the terminator.
    if (len > limit) {
        text += len - limit;
        len = limit;
    }
    char *place = nullptr;
    // Old lines are given up one at a time until there is both a free slot and room for the text.
    // The order of the test matters: no place is looked up while the slots are full.
    while (ring->lines_count >= ring->maxlines || !(place = ConRing_FindPlace(ring, len + 1)))
        ConRing_DeleteFirstLine(ring);
    std::memcpy(place, text, len);
    place[len] = 0;
    *ConRing_Line(ring, ring->lines_count) = {
        .start = place, .len = len, .mask = mask, .addtime = cl.time, .height = -1};
    ++ring->lines_count;
}

const char *ConRing_GetLine(const conring_t *ring, int i)
{
    assert(i >= 0 && i < ring->lines_count);
    // One shared buffer: the result holds until the next call for whichever ring, and the caller
    // must copy it to keep it. The copy supplies the terminator that a stored line may have lost
    // to its successor.
    static char copy[CON_LINESIZE];
    const conline_t *line = ConRing_Line(ring, i);
    const std::size_t n = line->len < sizeof(copy) - 1 ? std::size_t(line->len) : sizeof(copy) - 1;
    std::memcpy(copy, line->start, n);
    copy[n] = 0;
    return copy;
}

int ConRing_FindPrevLine(const conring_t *ring, int mask_must, int mask_mustnot, int start)
{
    // The search covers lines older than start, so passing the last result back finds the next
    // older match. The value -1 starts behind the newest line, and as a result it means no match,
    // so a loop must stop on it.
    if (start == -1)
        start = ring->lines_count;
    for (int i = start - 1; i >= 0; --i) {
        const int mask = ConRing_Line(ring, i)->mask;
        // All bits of mask_must have to be present and none of mask_mustnot; a zero in either
        // place drops that condition.
        if ((mask & mask_must) == mask_must && !(mask & mask_mustnot))
            return i;
    }
    return -1;
}

// Colour codes

static bool Con_IsHexRGB(const char *p)
{
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    // Reads three characters without looking for an end, so callers first check that the whole
    // five-character code lies within the text.
    return hex(p[0]) && hex(p[1]) && hex(p[2]);
}

static int Con_HexValue(char c)
{
    // Valid only for a character Con_IsHexRGB accepted. Setting bit 0x20 folds letters to lower
    // case: 'B' becomes 'b', which gives 1 + 10 = 11.
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// Removes ^0..^9 and ^xRGB, turns ^^ into ^, keeps any other caret; with
// toascii every output byte goes through the console-character table. The
// output's length (it is terminated).
static std::size_t Con_StripColors(const char *in, std::size_t len, char *out, bool toascii)
{
    const char *const end = in + len;
    // No step writes more than it reads, so out needs at most len + 1 bytes, the last for the
    // terminator.
    char *o = out;
    auto emit = [&](char c) { *o++ = toascii ? char(con_toascii[static_cast<unsigned char>(c)]) : c; };
    while (in < end) {
        // A caret that is the last character has no follower to make it a code, so it is copied as
        // text.
        if (*in == STR_COLOR_TAG && end - in > 1) {
            const char f = in[1];
            if (f >= '0' && f <= '9') {
                in += 2;
                continue;
            }
            if (f == STR_COLOR_TAG) {
                emit(STR_COLOR_TAG);
                in += 2;
                continue;
            }
            if (f == STR_COLOR_RGB_TAG && end - in > 4 && Con_IsHexRGB(in + 2)) {
                in += 5;
                continue;
            }
        }
        emit(*in++);
    }
    *o = 0;
    return std::size_t(o - out);
}

void Con_SanitizeString(const char *in, char *out)
{
    Con_StripColors(in, std::strlen(in), out, true);
}

// The ANSI colour state of ^xRGB: by hue, the default for greys and pale colours.
static int Con_AnsiStateForRGB(const char *rgb)
{
    // A hex digit times 17 spans the range of a byte: 'f' gives 255 and so 1.0, '8' gives 136 and
    // so about 0.53.
    const float r = float(Con_HexValue(rgb[0]) * 17) / 255;
    const float g = float(Con_HexValue(rgb[1]) * 17) / 255;
    const float b = float(Con_HexValue(rgb[2]) * 17) / 255;
    const float max = std::max(r, std::max(g, b));
    const float min = std::min(r, std::min(g, b));
    // Testing for equal components first also catches black, so the division by max is not reached
    // with zero. The second test sends colours with less than a fifth of saturation to the
    // default.
    if (max == min || 1 - min / max < 0.2f)
        return 0;
    int hue;
    if (max == r)
        hue = int((g - b) * 60 / (max - min)) % 360;
    else if (max == g)
        hue = int((b - r) * 60 / (max - min) + 120);
    else
        hue = int((r - g) * 60 / (max - min) + 240);
    // Upper bounds of hue in degrees, in rising order because the first match wins. For 0f0 the
    // hue is 120, which falls below 150 and gives state 2; for 0ff it is 180, giving state 5.
    static constexpr struct { int below, state; } bands[] = {
        {36, 1}, {80, 3}, {150, 2}, {200, 5}, {270, 4}, {330, 6},
    };
    for (const auto &band : bands)
        if (hue < band.below)
            return band.state;
    return 1;
}

// The line with its colour codes as ANSI select-graphic-rendition sequences;
// out holds at least 4 * len + 4 bytes. Its length (it is terminated).
static std::size_t Con_ToAnsi(const char *in, std::size_t len, char *out)
{
    // Indexed by state, in the order of the colour digits and not of the ANSI numbers: state 4 is
    // 34 and state 5 is 36. The longest entry has seven bytes and replaces at least two input
    // characters, and a newline with its reset takes four, which keeps the output within 4 * len +
    // 4.
    static constexpr std::string_view sequences[9] = {
        "\x1b[m", "\x1b[1;31m", "\x1b[1;32m", "\x1b[1;33m", "\x1b[1;34m", "\x1b[1;36m", "\x1b[1;35m", "", "\x1b[0;1m",
    };
    // Digit 7 shares state 0 with digit 0, so the "^7" that begins a line costs no output.
    // "^7^1hi" becomes the red sequence, "hi" and a reset.
    static constexpr int digitstates[10] = {0, 1, 2, 3, 4, 5, 6, 0, 8, 8};
    const char *const end = in + len;
    char *o = out;
    auto put = [&](std::string_view s) { o = std::copy(s.begin(), s.end(), o); };
    int state = 0;
    while (in < end) {
        const char c = *in;
        if (c == '\n') {
            // The reset goes out before the newline, so a colour does not run on into the next
            // terminal line, and the state starts afresh with it.
            if (state)
                put(sequences[0]);
            *o++ = '\n';
            state = 0;
            ++in;
            continue;
        }
        if (c != STR_COLOR_TAG) {
            *o++ = c;
            ++in;
            continue;
        }
        // A caret at the very end gets the follower 0, which matches no code, and is put out as
        // text.
        const char f = end - in > 1 ? in[1] : 0;
        int next;
        if (f >= '0' && f <= '9') {
            next = digitstates[f - '0'];
            in += 2;
        } else if (f == STR_COLOR_RGB_TAG && end - in > 4 && Con_IsHexRGB(in + 2)) {
            next = Con_AnsiStateForRGB(in + 2);
            in += 5;
        } else {
            // "^^" is one caret; any other follower is scanned as text
            *o++ = STR_COLOR_TAG;
            in += f == STR_COLOR_TAG ? 2 : 1;
            continue;
        }
        // Repeated codes for the colour already in force produce nothing.
        if (next != state)
            put(sequences[next]);
        state = next;
    }
    if (state)
        put(sequences[0]);
    *o = 0;
    return std::size_t(o - out);
}

// Console-font characters to ASCII in place; the new length.
static std::size_t Con_TranslateSpecialChars(char *line, std::size_t len)
{
    const bool utf8 = utf8_enable.integer != 0;
    const char *p = line;
    const char *const end = line + len;
    char *o = line;
    while (p < end) {
        const char *next = p + 1;
        std::uint32_t cp;
        if (utf8) {
            cp = UTF8_DecodeChar(p, &next);
            // Keeps the loop moving and inside the line even if decoding does not advance or runs
            // past the end; the rest of the line is then taken as one character.
            if (next <= p || next > end)
                next = end;
        } else {
            cp = utf8_byte_map[static_cast<unsigned char>(*p)];
        }
        // Entries below 32 are refused, so characters that map to zero, tab, newline or carriage
        // return are copied unchanged instead of putting control bytes into the line.
        if (cp >= UTF8_BYTE_MAP_BASE && cp <= UTF8_BYTE_MAP_BASE + 0xFF && con_toascii[cp - UTF8_BYTE_MAP_BASE] >= 32) {
            *o++ = char(con_toascii[cp - UTF8_BYTE_MAP_BASE]);
        } else {
            // The output position is never ahead of the input, which is what allows working in
            // place; the two ranges may overlap, hence memmove.
            std::memmove(o, p, std::size_t(next - p));
            o += next - p;
        }
        p = next;
    }
    *o = 0;
    return std::size_t(o - line);
}

static void Con_PrintToTerminal(char *line, std::size_t len)
{
    // This rewrites the caller's line, so the terminal has to come after the log and the ring,
    // which take the characters as printed.
    if (sys_specialcharactertranslation.integer)
        len = Con_TranslateSpecialChars(line, len);
    switch (sys_colortranslation.integer) {
    case 2:
        System_PrintToTerminal(line);
        break;
    case 1:
        Con_ToAnsi(line, len, con_print.terminal);
        System_PrintToTerminal(con_print.terminal);
        break;
    default:
        Con_StripColors(line, len, con_print.terminal, false);
        System_PrintToTerminal(con_print.terminal);
        break;
    }
}

// Remote-console capture and UDP log

static constexpr unsigned char con_packetheader[CON_PACKETHEADER] = {0xFF, 0xFF, 0xFF, 0xFF, 'n'};

static void Con_RconStartPacket(bool protolva)
{
    std::memcpy(con_rcon.buffer, con_packetheader, sizeof(con_packetheader));
    if (protolva)
        con_rcon.buffer[4] = CON_PROTOLVA_REPLY;
    // Remembered for Con_RconSend, which can fill in the length only once the packet is complete.
    con_rcon.protolva = protolva;
    con_rcon.fill = CON_PACKETHEADER;
}

static void Con_RconSend()
{
    if (!con_rcon.socket)
        return;
    // Sending may print, and that text would otherwise be added to the packet being sent; the
    // raised counter makes the feed ignore it.
    ++con_rconreentry;
    con_rcon.buffer[con_rcon.fill] = 0;
    // The length replaces the four 0xFF bytes and includes the header. With 105 bytes in all, the
    // packet begins 80 00 00 69 in hex, followed by the 134 already at index 4.
    if (con_rcon.protolva)
        Bytes_PutBigLong(con_rcon.buffer, int(0x80000000u | (std::uint32_t(con_rcon.fill) & 0xFFFF)));
    NetConn_Write(con_rcon.socket, con_rcon.buffer, con_rcon.fill, &con_rcon.address);
    --con_rconreentry;
}

static void Log_DestBuffer_FlushNoLock()
{
    // A packet holding nothing but its header is not sent.
    if (log_udpfill > CON_PACKETHEADER) {
        ++con_rconreentry;
        log_udpbuffer[log_udpfill] = 0;
        // Logging can begin before any network port is open. Ports are then opened for this one
        // send and closed again below; ports that were already open are left alone.
        const bool opened = !NetConn_HaveServerPorts() && !NetConn_HaveClientPorts();
        if (opened)
            NetConn_OpenServerPorts(true);
        const char *cursor = log_dest_udp.string;
        while (Token_ParseConsole(&cursor)) {
            netaddress_t address;
            // A word that does not parse as an address is skipped, and the remaining destinations
            // still get the packet.
            if (!NetSock_AddressFromString(&address, token_buffer, LOG_UDPPORT))
                continue;
            netsocket_t *socket = NetConn_FindClientSocketForAddress(&address);
            if (!socket)
                socket = NetConn_FindServerSocketForAddress(&address);
            if (socket)
                NetConn_WriteString(socket, log_udpbuffer, &address);
        }
        if (opened)
            NetConn_CloseServerPorts();
        --con_rconreentry;
    }
    // Emptied whether or not a destination was reached: text that could not be sent is dropped,
    // not kept for a later try.
    log_udpfill = 0;
}

static void Log_StartUdpPacket()
{
    std::memcpy(log_udpbuffer, con_packetheader, sizeof(con_packetheader));
    log_udpfill = CON_PACKETHEADER;
}

static void Con_RconAddChar(char c)
{
    if (con_rconreentry)
        return;
    ++con_rconreentry;
    if (con_rcon.active) {
        con_rcon.buffer[con_rcon.fill++] = static_cast<unsigned char>(c);
        // The packet goes out as soon as it is full, in the middle of a line if need be. A reply
        // of 3000 bytes makes two packets with 1394 bytes of text and leaves 212 for
        // Con_RconRedirectEnd.
        if (con_rcon.fill >= CON_PACKETFULL) {
            Con_RconSend();
            // continuation packets always take the plain header
            Con_RconStartPacket(false);
        }
    } else if (!log_dest_udp.string[0]) {
        // Clearing log_dest_udp also discards what had been collected for the old destinations.
        log_udpfill = 0;
    } else {
        if (!log_udpfill)
            Log_StartUdpPacket();
        log_udpbuffer[log_udpfill++] = c;
        if (log_udpfill >= CON_PACKETFULL)
            Log_DestBuffer_FlushNoLock();
    }
    --con_rconreentry;
}

// Con_RconAddChar for a run of text; without a capture or a UDP log its only
// effect is the emptied UDP buffer, whatever the length.
static void Con_RconAddText(const char *text, std::size_t len)
{
    if (con_rconreentry)
        return;
    if (!con_rcon.active && !log_dest_udp.string[0]) {
        log_udpfill = 0;
        return;
    }
    for (std::size_t i = 0; i < len; ++i)
        Con_RconAddChar(text[i]);
}

void Con_RconRedirectStart(netsocket_t *socket, const netaddress_t *address, bool protolva)
{
    con_lock_t lock;
    // A packet still being filled by an earlier capture is overwritten without being sent. The
    // address is copied, so the caller's need not outlive the call.
    con_rcon.socket = socket;
    con_rcon.address = *address;
    con_rcon.active = true;
    Con_RconStartPacket(protolva);
}

void Con_RconRedirectEnd()
{
    con_lock_t lock;
    // Sent before the socket is cleared, since Con_RconSend does nothing without one. It goes out
    // even when only the header is in it, so a command that prints nothing still gets a packet.
    Con_RconSend();
    Con_RconStartPacket(false);
    con_rcon.socket = nullptr;
    con_rcon.address = {};
    con_rcon.active = false;
}

void Con_RconRedirectAbort()
{
    con_lock_t lock;
    // Unlike Con_RconRedirectEnd, this sends nothing, and the collected text is lost; the stale
    // fill does no harm because the next start sets it anew.
    con_rcon.socket = nullptr;
    con_rcon.address = {};
    con_rcon.active = false;
}

void Con_RconRedirectMoveSocket(const netsocket_t *socket, netsocket_t *replacement)
{
    con_lock_t lock;
    // Lets a capture outlive its socket. With a null replacement the capture continues, but its
    // packets are dropped.
    if (con_rcon.active && con_rcon.socket == socket)
        con_rcon.socket = replacement;
}

void Log_DestBuffer_Flush()
{
    con_lock_t lock;
    Log_DestBuffer_FlushNoLock();
}

// The log file

static void Log_Banner(const char *what)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(log_state.banner, sizeof(log_state.banner), "%a %b %d %H:%M:%S %Y", &local);
    // Needs an open file, so Log_Open calls this after opening and Log_Close before closing.
    FS_Printf(log_state.file, "====== %s (%s) ======\n", what, log_state.banner);
}

static void Log_Open()
{
    // No write directory yet (a fatal error inside the file system's start-up):
    // there is nowhere to put the file.
    if (log_state.file || !log_file.string[0] || !fs_writedir[0])
        return;
    log_state.file = FS_OpenRealFile(log_file.string, "a", false);
    if (!log_state.file)
        return;
    // The name is recorded only on success. After a failed open it stays empty and so differs from
    // log_file, which makes Log_ConPrint try again at the next line.
    Str_SNPrintf(log_state.filename, sizeof(log_state.filename), "%s", log_file.string);
    Log_Banner("Log started");
}

bool Log_RefusesFileName(const char *name)
{
    const std::string_view text = name;
    // True means refused. An empty name passes because it is how logging is switched off; the
    // comparison of the ending is case-sensitive.
    if (text.empty() || text.ends_with(".log"))
        return false;
    Con_Printf("log_file: \"%s\" refused, the name must end in \".log\"\n", name);
    return true;
}

void Log_Close()
{
    con_lock_t lock;
    if (!log_state.file)
        return;
    Log_Banner("Log stopped");
    FS_Print(log_state.file, "\n");
    FS_Close(log_state.file);
    log_state.file = nullptr;
    // Clearing the name marks the log as closed, so the next finished line opens it again if
    // log_file is still set.
    log_state.filename[0] = 0;
}

static void Log_Write(const void *data, std::size_t size)
{
    FS_Write(log_state.file, std::span(static_cast<const std::byte *>(data), size));
}

static void Log_ConPrint(const char *line, std::size_t len)
{
    if (log_state.inprint)
        return;
    log_state.inprint = true;
    if (log_state.queue) {
        if (log_state.queuesize - log_state.queueused < len) {
            // A whole multiple is used, so one step is enough for a line of whatever length. With
            // 16384 bytes, 16000 used and 8192 to add, the factor is 24192 / 16384 + 1 = 2, giving
            // 32768.
            log_state.queuesize *= (log_state.queueused + len) / log_state.queuesize + 1;
            log_state.queue = static_cast<unsigned char *>(Mem_Alloc(temp_pool, log_state.queue, log_state.queuesize));
        }
        std::memcpy(log_state.queue + log_state.queueused, line, len);
        log_state.queueused += len;
    } else {
        if (std::strcmp(log_state.filename, log_file.string)) {
            Log_Close();
            Log_Open();
        }
        if (log_state.file) {
            if (log_file_stripcolors.integer) {
                // One byte more than the text, for the terminator Con_StripColors adds; that byte
                // is not written to the file.
                char *stripped = static_cast<char *>(Mem_Alloc(temp_pool, nullptr, len + 1));
                Log_Write(stripped, Con_StripColors(line, len, stripped, true));
                Mem_Free(stripped);
            } else {
                Log_Write(line, len);
            }
        }
    }
    log_state.inprint = false;
}

void Log_Start()
{
    con_lock_t lock;
    // The file is opened before the queue is looked at, so the queued lines follow its opening
    // banner. Later calls find no queue and do no more than this.
    Log_Open();
    if (!log_state.queue)
        return;
    // Detached first: what the sends print (the server ports they open) goes
    // to the file, not into the queue being sent.
    unsigned char *const queue = log_state.queue;
    const std::size_t queued = log_state.queueused;
    log_state.queue = nullptr;
    log_state.queueused = log_state.queuesize = 0;
    if (log_state.file)
        Log_Write(queue, queued);
    if (log_dest_udp.string[0]) {
        for (std::size_t pos = 0; pos < queued;) {
            if (!log_udpfill)
                Log_StartUdpPacket();
            // A fresh packet takes up to 1394 bytes, so 3000 queued bytes go out as 1394, 1394 and
            // 212. If the print path has left a packet partly filled, the queue continues in it.
            const std::size_t n = std::min(std::size_t(CON_PACKETFULL - log_udpfill), queued - pos);
            std::memcpy(log_udpbuffer + log_udpfill, queue + pos, n);
            log_udpfill += int(n);
            pos += n;
            Log_DestBuffer_FlushNoLock();
        }
    }
    Mem_Free(queue);
}

void Log_Printf(const char *filename, const char *fmt, ...)
{
    // Opened and closed on every call and independent of log_file and the console lock. If the
    // file can't be opened, the text is dropped without a message.
    fsfile_t *file = FS_OpenRealFile(filename, "a", true);
    if (!file)
        return;
    va_list args;
    va_start(args, fmt);
    FS_VPrintf(file, fmt, args);
    va_end(args);
    FS_Close(file);
}

// The print path

// The history feed: the ring gets whole lines, a carriage return lets the
// following text replace the line it ended.
static void Con_FeedHistory(const char *text, std::size_t len, int mask)
{
    // A line finished only for its length brings no newline, so its text stays in history and the
    // next piece continues the same ring line. The mask stored is that of the piece that ends it.
    for (std::size_t i = 0; i < len; ++i) {
        // The deletion waits for the next character, so a progress line stays visible until its
        // successor arrives. From "10%\r20%\n" the ring stores "10%", removes it on reading '2',
        // and ends up with "20%".
        if (con_print.historycr) {
            ConRing_DeleteLastLine(&con);
            con_print.historycr = false;
        }
        const char c = text[i];
        if (c == '\n' || c == '\r') {
            ConRing_AddLine(&con, con_print.history, std::uint64_t(con_print.historylen), mask);
            con_print.historylen = 0;
            con_print.historycr = c == '\r';
            continue;
        }
        con_print.history[con_print.historylen++] = c;
        // The same limit as in ConRing_AddLine, so a line split here is stored whole and loses
        // nothing from its front.
        if (con_print.historylen >= con.textsize - 1) {
            ConRing_AddLine(&con, con_print.history, std::uint64_t(con_print.historylen), mask);
            con_print.historylen = 0;
        }
    }
}

// Bytes that would land at the store limit or beyond are dropped but counted.
static void Con_LineAppendText(std::string_view text)
{
    if (con_print.linelen < CON_LINESTORELIMIT) {
        // With linelen at 16380, five more bytes store two and count all five, giving 16385. The
        // count passing CON_LINEFINISH is what ends the line, so it has to go on rising.
        const std::size_t stored = std::min(text.size(), std::size_t(CON_LINESTORELIMIT - con_print.linelen));
        std::memcpy(con_print.line + con_print.linelen, text.data(), stored);
    }
    con_print.linelen += int(text.size());
}

static void Con_PlayChatSound(char follower)
{
    // The character after the chat marker tells team chat from public chat, and which character
    // that is depends on the game.
    const char teamchat = GameEdition_ChatUsesCarriageReturn() ? '\r' : '(';
    const bool team = cl.talk2_exists && follower == teamchat;
    S_LocalSound(team ? "sound/misc/talk2.wav" : "sound/misc/talk.wav");
}

// The stored part of the line, terminated.
static std::size_t Con_LineText()
{
    const int stored = std::min(con_print.linelen, CON_LINESTORELIMIT);
    con_print.line[stored] = 0;
    return std::size_t(stored);
}

// The finished line to the log, the ring and the terminal. A print from inside
// (a failing log open reports itself) appends to the same line, so every step
// takes the line afresh.
static void Con_FinishLine()
{
    Log_ConPrint(con_print.line, Con_LineText());
    // Measured again after the log: a print from inside that ended in a newline has already
    // finished this line and set linelen to 0, and then there is nothing left for the ring.
    std::size_t len = Con_LineText();
    if (con_initialized && cls.state != CA_DEDICATED && con.text && len)
        Con_FeedHistory(con_print.line, len, con_print.linemask);
    len = Con_LineText();
    // With developer at 0, developer messages are kept from the terminal only; they have already
    // gone to the log and the ring above.
    if (!host.nostdout && !(developer.integer == 0 && (con_print.linemask & CON_MASK_DEVELOPER)))
        Con_PrintToTerminal(con_print.line, len);
    con_print.linelen = 0;
    con_print.linemask = 0;
}

// Starts a line at *text: the default colour, a chat marker's colour and sound,
// the timestamp and the mask. False when the text was a lone marker.
static bool Con_BeginLine(int mask, const char **text)
{
    const char *p = *text;
    const char *timestamp = timestamps.integer ? System_TimeString(timeformat.string) : "";
    // Goes to the local line alone, as do "^3" and the timestamp: the remote console and the UDP
    // log receive the text and its marker without them.
    Con_LineAppendText("^7");
    // All three markers colour the line "^3". Marker 1 also plays the sound and marks the line as
    // chat, 3 marks it without a sound, and 2 does neither.
    if (*p >= 1 && *p <= 3) {
        Con_RconAddChar(*p);
        if (*p == 1 && con_chatsound.integer)
            Con_PlayChatSound(p[1]);
        if (*p != 2)
            con_print.linemask = CON_MASK_CHAT;
        Con_LineAppendText("^3");
        *text = ++p;
        // The line now holds "^7^3", so linelen is 4 and the next print continues it, keeping its
        // colour and chat mask but getting no timestamp.
        if (!*p)
            return false;
    }
    Con_LineAppendText(timestamp);
    con_print.linemask |= mask;
    return true;
}

void Con_MaskPrint(int mask, const char *text)
{
    con_lock_t lock;
    while (*text) {
        // Runs once for each line, so the mask and timestamp come from the print that begins it;
        // later prints add only text.
        if (con_print.linelen == 0 && !Con_BeginLine(mask, &text))
            return;
        // Up to the newline, or to the character stored at the finishing index
        // (a print from inside the finishing of a line may already be past it).
        const std::size_t room = std::size_t(std::max(CON_LINEFINISH + 1 - con_print.linelen, 1));
        // Of 20000 characters without a newline, 8190 fit behind "^7" when there is no timestamp,
        // then another 8190, and the remaining 3620 wait for a later print.
        std::size_t n = strnlen(text, room);
        const char *newline = static_cast<const char *>(std::memchr(text, '\n', n));
        if (newline)
            n = std::size_t(newline - text) + 1;
        Con_RconAddText(text, n);
        Con_LineAppendText({text, n});
        text += n;
        // Without a newline the text stays in con_print.line: it reaches the log, ring and
        // terminal only when a later print, perhaps from another thread, completes the line.
        if (newline || con_print.linelen > CON_LINEFINISH)
            Con_FinishLine();
    }
}

static void Con_VMaskPrintf(int mask, const char *fmt, va_list args)
{
    // Formatting is done on the stack before the lock is taken, so threads don't share the buffer.
    // The size limits the text of one call to 16383 characters.
    char text[CON_LINESIZE];
    Str_VSNPrintf(text, sizeof(text), fmt, args);
    Con_MaskPrint(mask, text);
}

void Con_MaskPrintf(int mask, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    Con_VMaskPrintf(mask, fmt, args);
    va_end(args);
}

void Con_Print(const char *text)
{
    Con_MaskPrint(CON_MASK_PRINT, text);
}

void Con_Printf(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    Con_VMaskPrintf(CON_MASK_PRINT, fmt, args);
    va_end(args);
}

void Con_DevPrint(const char *text)
{
    // A negative developer value discards these messages before they reach the log or the ring,
    // while 0 only hides them from the terminal.
    if (developer.integer < 0)
        return;
    Con_MaskPrint(CON_MASK_DEVELOPER, text);
}

void Con_DevPrintf(const char *fmt, ...)
{
    // Checked before formatting, so suppressed messages cost little.
    if (developer.integer < 0)
        return;
    va_list args;
    va_start(args, fmt);
    Con_VMaskPrintf(CON_MASK_DEVELOPER, fmt, args);
    va_end(args);
}

// Set-up and shutdown

void Con_Init()
{
    con_linewidth = 80;
    ConRing_Init(&con, CON_TEXTSIZE, CON_MAXLINES, zone_pool);
    if (Thread_HasThreads())
        con_mutex = Thread_CreateMutex();
    log_state.queuesize = LOG_QUEUESIZE;
    log_state.queueused = 0;
    // From here on finished lines collect in the queue until Log_Start, because log_file may not
    // have its final value yet.
    log_state.queue = static_cast<unsigned char *>(Mem_Alloc(temp_pool, nullptr, log_state.queuesize));

    for (cvar_t *var : con_log_variables)
        Cvar_RegisterVariable(var);
    // Has to follow the registration of log_file above, and precede Log_Start, which opens the
    // file under this name.
    if (Args_FindSwitch("-condebug"))
        Cvar_SetQuick(&log_file, "zconsole.log");
    for (cvar_t *var : con_display_variables)
        Cvar_RegisterVariable(var);
    Con_InitDisplayCommands();

    // Set after the ring exists, since it is what lets Con_FinishLine feed it. Lines finished
    // earlier in this function reach the queue and the terminal but not the ring.
    con_initialized = 1;
    Con_DevPrint("Console initialized.\n");
}

void Con_Shutdown()
{
    {
        con_lock_t lock;
        // Freeing under the lock keeps a print on another thread from using the text. It leaves
        // con.text null, which makes later lines skip the ring although con_initialized stays set.
        ConRing_Free(&con);
    }
    // The scope above has to end first, as its destructor unlocks this mutex. Prints after this
    // point run without a lock, so other threads must have stopped printing.
    Thread_DestroyMutex(con_mutex);
    con_mutex = nullptr;
}
