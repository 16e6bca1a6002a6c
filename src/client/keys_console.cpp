// keys_console.cpp - console and chat line editing and the command history.
// The console line always begins with the prompt: every edit works on the
// text after it.
#include "client/keys_console.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/client.h"
#include "client/keys.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/console_complete.h"
#include "core/console_nicks.h"
#include "core/cvar.h"
#include "core/filematch.h"
#include "core/fs.h"
#include "core/sys_sdl.h"
#include "core/utf8lib.h"
#include "core/zone.h"
#include "screen/cl_screen.h"

namespace {

constexpr int KEY_LINE_MAX = MAX_INPUTLINE - 1;    // bytes of a line without its terminator
constexpr int KEY_HISTORY_NUMBERWIDTH = 4;         // the width of the text of 4096
constexpr int KEY_CONSOLE_SCROLLBACK_OLDEST = 1048576;

int Key_LineLength()
{
    return int(std::strlen(key_line));
}

void Key_ClearLine()
{
    key_line[0] = ']';
    key_line[1] = 0;
    key_linepos = 1;
}

// The line becomes the prompt and text (cut to fit), the cursor its end.
void Key_SetLineText(const char *text)
{
    Str_SNPrintf(key_line + 1, sizeof(key_line) - 1, "%s", text);
    key_linepos = Key_LineLength();
}

// Bytes of the character at text; an invalid byte counts as one, so that the
// cursor can always pass it.
int Key_CharBytes(const char *text)
{
    return std::max<int>(1, int(UTF8_BytesForChars(text, 1)));
}

// The start of the character before pos (pos > 1), never the prompt.
int Key_PrevChar(int pos)
{
    return 1 + int(UTF8_PrevCharOffset(key_line + 1, std::size_t(pos - 1)));
}

bool Key_IsWordSeparator(char c)
{
    return c == ' ' || c == '"' || c == '\'' || c == ';';
}

bool Key_IsHexDigit(char c)
{
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Bytes of the colour code starting at text: "^" and a digit, "^^", or "^x"
// and three hexadecimal digits; 0 when none starts there.
int Key_ColorCodeLength(const char *text)
{
    if (text[0] != STR_COLOR_TAG)
        return 0;
    if (std::isdigit(static_cast<unsigned char>(text[1])) || text[1] == STR_COLOR_TAG)
        return 2;
    if (text[1] == STR_COLOR_RGB_TAG && Key_IsHexDigit(text[2]) && Key_IsHexDigit(text[3]) && Key_IsHexDigit(text[4]))
        return 5;
    return 0;
}

// Makes room for n bytes at pos and copies them in; false (nothing changed)
// when the line would pass its size.
bool Key_InsertBytes(int pos, const char *bytes, int n)
{
    const int length = Key_LineLength();
    if (length + n > KEY_LINE_MAX)
        return false;
    std::memmove(key_line + pos + n, key_line + pos, std::size_t(length - pos + 1));
    std::memcpy(key_line + pos, bytes, std::size_t(n));
    return true;
}

void Key_DeleteBytes(int pos, int n)
{
    std::memmove(key_line + pos, key_line + pos + n, std::strlen(key_line + pos + n) + 1);
}

// History

// The search pattern of the typed text.
void Key_HistoryPattern(char *pattern, std::size_t size)
{
    const char *text = key_line + 1;
    if (!*text)
        Str_SNPrintf(pattern, size, "*");
    else if (std::strpbrk(text, "*?"))
        Str_SNPrintf(pattern, size, "%s", text);
    else
        Str_SNPrintf(pattern, size, "*%s*", text);
}

bool Key_HistoryMatches(int i, const char *pattern)
{
    return Pattern_MatchWithSeparators(ConRing_GetLine(&keys.history, i), pattern, true, "", false);
}

void Key_HistoryShow(int i)
{
    Key_SetLineText(ConRing_GetLine(&keys.history, i));
}

// Browsing begins: the typed text is kept to come back to.
void Key_HistorySaveTyped()
{
    if (keys.history_line == -1)
        Str_SNPrintf(keys.history_saved_line, sizeof(keys.history_saved_line), "%s", key_line + 1);
}

void Key_HistoryUp()
{
    Key_HistorySaveTyped();
    if (keys.history_matched) {
        keys.history_matched = 0;
    } else if (keys.history_line == -1) {
        if (!keys.history.lines_count)
            return;
        keys.history_line = keys.history.lines_count - 1;
    } else if (keys.history_line > 0) {
        keys.history_line--;
    }
    Key_HistoryShow(keys.history_line);
}

void Key_HistoryDown()
{
    if (keys.history_line == -1)
        return;
    if (keys.history_matched) {
        keys.history_matched = 0;
    } else if (++keys.history_line >= keys.history.lines_count) {
        keys.history_line = -1;
        Key_SetLineText(keys.history_saved_line);
        return;
    }
    Key_HistoryShow(keys.history_line);
}

void Key_HistoryEnd(bool newest)
{
    Key_HistorySaveTyped();
    if (!keys.history.lines_count)
        return;
    keys.history_line = newest ? keys.history.lines_count - 1 : 0;
    Key_HistoryShow(keys.history_line);
}

void Key_HistoryList()
{
    char pattern[MAX_INPUTLINE + 2];
    Key_HistoryPattern(pattern, sizeof(pattern));
    Con_Printf("History commands containing \"%s\":\n", key_line + 1);
    int count = 0;
    for (int i = 0; i < keys.history.lines_count; i++) {
        if (!Key_HistoryMatches(i, pattern))
            continue;
        Con_Printf("%s%*i^7 %s\n", i == keys.history_line ? "^2" : "^3", KEY_HISTORY_NUMBERWIDTH, i + 1,
                   ConRing_GetLine(&keys.history, i));
        count++;
    }
    Con_Printf("%i result%s\n\n", count, count == 1 ? "" : "s");
}

// A search of the typed text from the newest entry (older) or the oldest
// (newer); the same text again goes on from the entry found last.
void Key_HistorySearch(bool older)
{
    if (!older && keys.history_line == -1)
        return;
    Key_HistorySaveTyped();
    const bool again = !std::strcmp(key_line + 1, keys.history_search);
    if (!again)
        Str_SNPrintf(keys.history_search, sizeof(keys.history_search), "%s", key_line + 1);
    const int count = keys.history.lines_count;
    const int current = keys.history_line == -1 ? count : keys.history_line;
    const int step = older ? -1 : 1;
    int i = again ? current + step : older ? count - 1 : 0;
    char pattern[MAX_INPUTLINE + 2];
    Key_HistoryPattern(pattern, sizeof(pattern));
    for (; i >= 0 && i < count; i += step) {
        if (!Key_HistoryMatches(i, pattern))
            continue;
        Con_Printf("^2%*i^7 %s\n", KEY_HISTORY_NUMBERWIDTH, i + 1, ConRing_GetLine(&keys.history, i));
        keys.history_line = i;
        keys.history_matched = 1;
        return;
    }
}

bool Key_IsWordOrStarts(const char *text, const char *word)
{
    const std::size_t n = std::strlen(word);
    return !std::strncmp(text, word, n) && (!text[n] || text[n] == ' ');
}

// The first word of command, and with set, seta or toggle also the second,
// names a private variable.
bool Key_CommandNamesSecret(const char *command)
{
    const char *cursor = command;
    if (!Token_ParseConsole(&cursor))
        return false;
    if (!std::strcmp(token_buffer, "set") || !std::strcmp(token_buffer, "seta") || !std::strcmp(token_buffer, "toggle"))
        if (!Token_ParseConsole(&cursor))
            return false;
    const cvar_t *var = Cvar_FindVar(token_buffer);
    return var && (var->flags & CVAR_PRIVATE);
}

// Whether the line, split into commands as the command buffer splits it,
// holds one that names a secret.
bool Key_LineNamesSecret(const char *text)
{
    char command[MAX_INPUTLINE];
    int remaining = int(std::strlen(text));
    while (remaining > 0) {
        int comment = -1;
        const int length = Cbuf_CommandLength(text, remaining, &comment);
        const int used = comment >= 0 ? comment : length;
        Str_SNPrintf(command, sizeof(command), "%.*s", used, text);
        if (Key_CommandNamesSecret(command))
            return true;
        text += std::min(length + 1, remaining);
        remaining -= std::min(length + 1, remaining);
    }
    return false;
}

// A line that sets or names a secret: it stays out of the history, and its
// echo shows only its first word, so the value reaches neither the screen
// nor the log.
bool Key_LineHoldsSecret(const char *text)
{
    return Key_IsWordOrStarts(text, "rcon_password") || Key_LineNamesSecret(text);
}

void Key_EchoLine(const char *text)
{
    if (!Key_LineHoldsSecret(text)) {
        Con_Printf("]%s\n", text);
        return;
    }
    text += std::strspn(text, " ");
    Con_Printf("]%.*s ...\n", int(std::strcspn(text, " \t;")), text);
}

// Enter or Ctrl+Q: the line enters the history unless it is kept out, and is echoed.
void Key_KeepLine()
{
    const char *text = key_line + 1;
    if (Key_History_Keeps(text))
        ConRing_AddLine(&keys.history, text, std::strlen(text), 0);
    Key_EchoLine(text);
    keys.history_line = -1;
    keys.history_matched = 0;
}

// Editing

void Key_Paste()
{
    char *clip = System_GetClipboardData();
    if (!clip)
        return;
    char text[MAX_INPUTLINE];
    const int room = KEY_LINE_MAX - Key_LineLength();
    int n = 0;
    for (const char *p = clip; *p && n < room; p++) {
        if (p[0] == '\r' && p[1] == '\n') {
            text[n++] = ';';
            if (n < room)
                text[n++] = ' ';
            p++;
        } else {
            text[n++] = *p == '\r' || *p == '\n' || *p == '\b' ? ';' : *p;
        }
    }
    Mem_Free(clip);
    if (Key_InsertBytes(key_linepos, text, n))
        key_linepos += n;
}

// Ctrl+TAB: the word around the cursor is a variable's name; its value goes
// after it, unless the variable is private.
void Key_AppendVariableValue()
{
    int start = key_linepos;
    while (start > 1 && !Key_IsWordSeparator(key_line[start - 1]))
        start--;
    int end = key_linepos;
    while (key_line[end] && !Key_IsWordSeparator(key_line[end]))
        end++;
    key_linepos = end;
    char name[MAX_INPUTLINE];
    Str_SNPrintf(name, sizeof(name), "%.*s", end - start, key_line + start);
    const cvar_t *var = Cvar_FindVar(name);
    const char *value = Cvar_VariableString(name);
    if (!*value || (var && (var->flags & CVAR_PRIVATE)))
        return;
    char insert[MAX_INPUTLINE + 1];
    const int n = std::snprintf(insert, sizeof(insert), " %s", value);
    if (n >= int(sizeof(insert)) || !Key_InsertBytes(key_linepos, insert, n)) {
        Con_Print("Couldn't append cvar value, edit line too long.\n");
        return;
    }
    key_linepos += n;
}

void Key_Enter()
{
    Cbuf_AddText(key_line + 1);
    Cbuf_AddText("\n");
    Key_KeepLine();
    Key_ClearLine();
    if (cls.state == CA_DISCONNECTED)
        SCR_UpdateScreen();
}

void Key_CursorLeft(bool ctrl, bool shift)
{
    int pos = key_linepos;
    if (ctrl) {
        while (pos > 1 && Key_IsWordSeparator(key_line[pos - 1]))
            pos--;
        while (pos > 1 && !Key_IsWordSeparator(key_line[pos - 1]))
            pos--;
    } else if (shift && pos >= 6 && Key_ColorCodeLength(key_line + pos - 5) == 5) {
        pos -= 5;
    } else if (shift && pos >= 3 && Key_ColorCodeLength(key_line + pos - 2) == 2) {
        pos -= 2;
    } else {
        pos = Key_PrevChar(pos);
    }
    key_linepos = pos;
}

int Key_SkipColorCodes(int pos)
{
    while (const int n = Key_ColorCodeLength(key_line + pos))
        pos += n;
    return pos;
}

void Key_CursorRight(bool ctrl, bool shift)
{
    const int length = Key_LineLength();
    int pos = key_linepos;
    if (ctrl) {
        while (pos < length && !Key_IsWordSeparator(key_line[pos]))
            pos++;
        while (pos < length && Key_IsWordSeparator(key_line[pos]))
            pos++;
    } else if (shift) {
        pos = Key_SkipColorCodes(pos);
        if (pos < length)
            pos += Key_CharBytes(key_line + pos);
        pos = Key_SkipColorCodes(pos);
    } else {
        pos += Key_CharBytes(key_line + pos);
    }
    key_linepos = std::min(pos, length);
}

// The bytes a typed character adds; 0 for none. With UTF-8 off a character
// becomes its low byte, and one whose low byte is 0 would end the line.
int Key_EncodeTyped(int character, char *bytes, std::size_t size)
{
    const int n = UTF8_EncodeChar(std::uint32_t(character), bytes, size);
    return n > 0 && bytes[0] ? n : 0;
}

void Key_TypeCharacter(int character)
{
    if (character < 32 || key_linepos > KEY_LINE_MAX - 1)
        return;
    char bytes[8];
    const int n = Key_EncodeTyped(character, bytes, sizeof(bytes));
    if (!n)
        return;
    const int length = Key_LineLength();
    if (key_insert || key_linepos == length) {
        if (!Key_InsertBytes(key_linepos, bytes, n))
            return;
    } else {
        if (key_linepos + n > KEY_LINE_MAX)
            return;
        const bool pastend = key_linepos + n > length;
        std::memcpy(key_line + key_linepos, bytes, std::size_t(n));
        if (pastend)
            key_line[key_linepos + n] = 0;
    }
    key_linepos += n;
}

// Rows of console text a scroll key moves by: a share of the console's
// height in rows, less a few. A text size below 1 counts as 1.
int Key_ScrollRows(int divisor, int less)
{
    return vid_conheight.integer / divisor / std::max(1, con_textsize.integer) - less;
}

void Key_Scroll(int rows)
{
    con_backscroll = std::max(0, con_backscroll + rows);
}

void Key_SetTextSize(float size)
{
    Cvar_SetValueQuick(&con_textsize, size);
}

int Key_TranslateKeypad(int key)
{
    if (key >= K_KP_INS && key < K_KP_DEL)
        return '0' + key - K_KP_INS;
    switch (key) {
    case K_KP_DEL: return '.';
    case K_KP_SLASH: return '/';
    case K_KP_MINUS: return '-';
    case K_KP_PLUS: return '+';
    default: return key;
    }
}

// The keys that scroll the console; false for any other.
bool Key_ConsoleScroll(int key, bool ctrl, bool shift)
{
    const bool wheel = key == K_MWHEELUP || key == K_MWHEELDOWN;
    const bool page = key == K_PGUP || key == K_PGDN;
    if (!wheel && !page)
        return false;
    const int direction = key == K_PGUP || key == K_MWHEELUP ? 1 : -1;
    if ((page && ctrl) || (wheel && shift))
        Key_Scroll(direction * Key_ScrollRows(4, 1));
    else if (page)
        Key_Scroll(direction * Key_ScrollRows(2, 3));
    else
        Key_Scroll(direction * (ctrl ? 1 : 5));
    return true;
}

void Key_Backspace()
{
    if (key_linepos <= 1)
        return;
    const int prev = Key_PrevChar(key_linepos);
    Key_DeleteBytes(prev, key_linepos - prev);
    key_linepos = prev;
}

// The Ctrl chords of the console line that are not editing keys; false for others.
bool Key_ConsoleCtrl(int key, bool shift)
{
    switch (key) {
    case 'p': Key_HistoryUp(); return true;
    case 'n': Key_HistoryDown(); return true;
    case 'h': Key_Backspace(); return true;
    case ',': Key_HistoryEnd(false); return true;
    case '.': Key_HistoryEnd(true); return true;
    case 'f': Key_HistoryList(); return true;
    case 'r': Key_HistorySearch(!shift); return true;
    case K_HOME: con_backscroll = KEY_CONSOLE_SCROLLBACK_OLDEST; return true;
    case K_END: con_backscroll = 0; return true;
    case '+':
        if (con_textsize.value <= 127)
            Key_SetTextSize(con_textsize.value + 1);
        return true;
    case '-':
        if (con_textsize.value >= 2)
            Key_SetTextSize(con_textsize.value - 1);
        return true;
    case '0': Key_SetTextSize(float(std::atof(Cvar_VariableDefString("con_textsize")))); return true;
    default: return false;
    }
}

} // namespace

void Key_History_Init()
{
    ConRing_Init(&keys.history, HIST_TEXTSIZE, HIST_MAXLINES, zone_pool);
    if (fsfile_t *f = FS_OpenRealFile(KEY_HISTORY_FILE, "rb", true)) {
        char line[MAX_INPUTLINE];
        int length = 0;
        for (int c = FS_Getc(f);; c = FS_Getc(f)) {
            if (c == -1 || c == '\r' || c == '\n' || c == 0) {
                line[length] = 0;
                if (Key_History_Keeps(line))
                    ConRing_AddLine(&keys.history, line, std::size_t(length), 0);
                length = 0;
                if (c == -1)
                    break;
            } else if (length < KEY_LINE_MAX) {
                line[length++] = char(c);
            }
        }
        FS_Close(f);
    }
    keys.history_line = -1;
}

void Key_History_Shutdown()
{
    if (!keys.history.active)
        return;                            // a dedicated server keeps no history
    if (fsfile_t *f = FS_OpenRealFile(KEY_HISTORY_FILE, "w", true)) {
        for (int i = 0; i < keys.history.lines_count; i++) {
            const char *line = ConRing_GetLine(&keys.history, i);
            if (Key_History_Keeps(line))
                FS_Printf(f, "%s\n", line);
        }
        FS_Close(f);
    }
    ConRing_Free(&keys.history);
}

bool Key_History_Keeps(const char *text)
{
    return *text && !Key_IsWordOrStarts(text, "quit") && !Key_LineHoldsSecret(text);
}

void Key_History_f()
{
    const int count = keys.history.lines_count;
    int first = 0;
    if (Cmd_Argc() > 1) {
        const char *arg = Cmd_Argv(1);
        if (!std::strcmp(arg, "-c")) {
            ConRing_Clear(&keys.history);
            return;
        }
        char *end = nullptr;
        const long n = std::strtol(arg, &end, 10);
        if (*arg && !*end && n >= 0 && n <= count)
            first = count - int(n);
    }
    for (int i = first; i < count; i++)
        Con_Printf("^3%*i^7 %s\n", KEY_HISTORY_NUMBERWIDTH, i + 1, ConRing_GetLine(&keys.history, i));
    Con_Print("\n");
}

void Key_Console(int key, int character)
{
    key = Key_TranslateKeypad(key);
    const bool ctrl = keys.keydown[K_CTRL] != 0;
    const bool shift = keys.keydown[K_SHIFT] != 0;
    if ((ctrl && key == 'v') || (shift && key == K_INS)) {
        Key_Paste();
        return;
    }
    if (ctrl && key == 'l') {
        Cbuf_AddText("clear\n");
        return;
    }
    if (ctrl && key == 'u') {
        Key_ClearLine();
        return;
    }
    if (ctrl && key == 'q') {
        Key_KeepLine();
        Key_ClearLine();
        return;
    }
    if (ctrl && key == K_TAB) {
        Key_AppendVariableValue();
        return;
    }
    if (Key_ConsoleScroll(key, ctrl, shift) || (ctrl && Key_ConsoleCtrl(key, shift)))
        return;
    switch (key) {
    case K_TAB: Con_CompleteCommandLine(); return;
    case K_ENTER:
    case K_KP_ENTER: Key_Enter(); return;
    case K_LEFTARROW:
        if (key_linepos > 1)
            Key_CursorLeft(ctrl, shift);
        return;
    case K_RIGHTARROW:
        if (key_linepos < Key_LineLength())
            Key_CursorRight(ctrl, shift);
        return;
    case K_BACKSPACE: Key_Backspace(); return;
    case K_DEL:
        if (key_linepos < Key_LineLength())
            Key_DeleteBytes(key_linepos, Key_CharBytes(key_line + key_linepos));
        return;
    case K_UPARROW: Key_HistoryUp(); return;
    case K_DOWNARROW: Key_HistoryDown(); return;
    case K_INS: key_insert ^= 1; return;
    case K_HOME: key_linepos = 1; return;
    case K_END: key_linepos = Key_LineLength(); return;
    default: Key_TypeCharacter(character);
    }
}

namespace {

void Key_LeaveChat()
{
    key_dest = key_game;
    chat_buffer[0] = 0;
    chat_bufferpos = 0;
}

void Key_SendChat()
{
    if (chat_mode < 0) {
        Cmd_ExecuteString(chat_buffer, CMD_SRC_CONSOLE, true);
    } else {
        char text[MAX_INPUTLINE + 16];
        Str_SNPrintf(text, sizeof(text), "%s %s", chat_mode ? "say_team" : "say ", chat_buffer);
        Cmd_ForwardStringToServer(text);
    }
    Key_LeaveChat();
}

} // namespace

void Key_Message(int key, int character)
{
    if (character == 13 || character == 10 || key == K_ENTER || key == K_KP_ENTER) {
        Key_SendChat();
        return;
    }
    if (key == K_TAB) {
        chat_bufferpos = unsigned(Con_CompleteNickInMessage(chat_buffer, sizeof(chat_buffer), int(chat_bufferpos)));
        return;
    }
    if (key == K_BACKSPACE) {
        if (chat_bufferpos > 0) {
            chat_bufferpos = unsigned(UTF8_PrevCharOffset(chat_buffer, chat_bufferpos));
            chat_buffer[chat_bufferpos] = 0;
        }
        return;
    }
    if (key == K_ESCAPE) {
        Key_LeaveChat();
        return;
    }
    if (utf8_enable.integer && character >= 1 && character <= 31)
        character |= 0xE000;
    if (!character || chat_bufferpos >= MAX_INPUTLINE - 1)
        return;
    char bytes[8];
    const int n = Key_EncodeTyped(character, bytes, sizeof(bytes));
    if (!n || chat_bufferpos + unsigned(n) >= sizeof(chat_buffer))
        return;
    std::memcpy(chat_buffer + chat_bufferpos, bytes, std::size_t(n) + 1);
    chat_bufferpos += unsigned(n);
}
