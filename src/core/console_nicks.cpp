// console_nicks.cpp - player-name completion: typed text matched against the
// scoreboard's names, the names' shared prefix, and the colour put back after
// a completed name.
#include "core/console_nicks.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <string>

#include "core/common_text.h"
#include "core/console.h"

constinit nicks_state_t nicks = {};

// con_nickcompletion_flags
constexpr int NICKS_ADD_COLOR = 1;
constexpr int NICKS_ADD_QUOTE = 2;         // after an opening quote, close it instead of adding the colour
constexpr int NICKS_FORCE_COLOR = 4;       // the colour even after a closing quote
constexpr int NICKS_ALPHANUMERICS_ONLY = 8;
constexpr int NICKS_NO_SPACES = 16;

// ASCII only: names are matched the same whatever the locale.
static bool Nicks_IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

static bool Nicks_IsAlnum(char c)
{
    return Nicks_IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

static bool Nicks_IsHex(char c)
{
    return Nicks_IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

static char Nicks_Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c + 'a' - 'A') : c;
}

// The characters of a name that the flags let the player leave out.
static bool Nicks_Dropped(char c, int flags)
{
    if (flags & NICKS_ALPHANUMERICS_ONLY)
        return !Nicks_IsAlnum(c) && (c != ' ' || (flags & NICKS_NO_SPACES));
    return (flags & NICKS_NO_SPACES) && c == ' ';
}

// Whether typed (n characters) begins name, without case, passing over the
// name's dropped characters unless they are the ones typed, so the exact text
// of a name always matches. The name characters consumed, or -1.
static int Nicks_Match(const char *typed, int n, const char *name, int flags)
{
    int j = 0;
    for (int i = 0; i < n; i++, j++) {
        const char t = Nicks_Lower(typed[i]);
        while (name[j] && Nicks_Lower(name[j]) != t && Nicks_Dropped(name[j], flags))
            j++;
        if (!name[j] || Nicks_Lower(name[j]) != t)
            return -1;
    }
    return j;
}

// A word starts after a blank, a quote, a semicolon or a colour digit; first
// (the line's beginning, or the console's prompt) starts one too.
static bool Nicks_IsWordStart(const char *line, int p, int first)
{
    if (p <= first)
        return true;
    const char c = line[p - 1];
    if (c == ' ' || c == '"' || c == '\'' || c == ';')
        return true;
    return p >= first + 2 && line[p - 2] == STR_COLOR_TAG && Nicks_IsDigit(c);
}

int Nicks_CompleteCountPossible(const char *line, int pos, std::string_view word, bool isconsole)
{
    if (!con_nickcompletion.integer || !line[0] || !cl.scores || cl.maxclients <= 0)
        return 0;
    const int flags = con_nickcompletion_flags.integer;
    const int first = isconsole ? 1 : 0;
    const int wordstart = pos - static_cast<int>(word.size());
    assert(wordstart >= first);
    const int slots = std::min(cl.maxclients, MAX_SCOREBOARD);
    int count = 0;
    for (int p = 0; p < slots; p++) {
        const char *name = cl.scores[p].name;
        if (!name[0])
            continue;
        char *const full = nicks.list[count];
        char *const stripped = nicks.sanlist[count];
        Str_SNPrintf(full, MAX_SCOREBOARDNAME, "%.*s", MAX_SCOREBOARDNAME - 1, name);
        Con_SanitizeString(full, stripped);
        int matchstart = -1;               // the furthest-back start wins
        for (int start = wordstart; start >= first; start--)
            if ((start == wordstart || Nicks_IsWordStart(line, start, first)) &&
                Nicks_Match(line + start, pos - start, stripped, flags) >= 0)
                matchstart = start;
        if (matchstart < 0)
            continue;
        nicks.offset[count] = Nicks_Match(line + matchstart, wordstart - matchstart, stripped, flags);
        if (!count)
            nicks.matchpos = matchstart;
        count++;
    }
    return count;
}

void Nicks_CutMatches(int count)
{
    char *const first = nicks.sanlist[0];
    std::size_t common = std::strlen(first);
    for (int i = 1; i < count; i++) {
        std::size_t k = 0;
        while (k < common && Nicks_Lower(first[k]) == Nicks_Lower(nicks.sanlist[i][k]))
            k++;
        common = k;
    }
    const int flags = con_nickcompletion_flags.integer;
    if (flags & (NICKS_ALPHANUMERICS_ONLY | NICKS_NO_SPACES)) {
        char reduced[MAX_SCOREBOARDNAME];
        std::size_t length = 0;
        for (const char *c = first; *c; c++)
            if (!Nicks_Dropped(*c, flags))
                reduced[length++] = *c;
        for (int i = 1; i < count; i++) {
            const char *other = nicks.sanlist[i];
            std::size_t k = 0;
            for (; k < length; k++, other++) {
                while (*other && Nicks_Dropped(*other, flags))
                    other++;
                if (Nicks_Lower(reduced[k]) != Nicks_Lower(*other))
                    break;
            }
            length = k;
        }
        // The reduced copy wins when the plain prefix keeps fewer of the
        // characters that matter; a single name thus stays as it is.
        const auto kept = [first, flags](std::size_t n) {
            return static_cast<std::size_t>(
                std::count_if(first, first + n, [flags](char c) { return !Nicks_Dropped(c, flags); }));
        };
        if (kept(common) < length) {
            nicks.offset[0] = static_cast<int>(kept(static_cast<std::size_t>(nicks.offset[0])));
            std::memcpy(first, reduced, length);
            common = length;
        }
    }
    first[common] = '\0';
    nicks.offset[0] = std::min(nicks.offset[0], static_cast<int>(common));
}

// The last colour code wholly inside text[from, to): its start, or -1.
static int Nicks_LastColorCode(const char *text, int from, int to, int *length)
{
    int found = -1;
    for (int i = from; i + 1 < to; i++) {
        if (text[i] != STR_COLOR_TAG)
            continue;
        const char f = text[i + 1];
        if (f == STR_COLOR_TAG)
            i++;                           // an escaped caret
        else if (Nicks_IsDigit(f)) {
            found = i;
            *length = 2;
            i++;
        } else if (f == STR_COLOR_RGB_TAG && i + 5 <= to && Nicks_IsHex(text[i + 2]) && Nicks_IsHex(text[i + 3]) &&
                   Nicks_IsHex(text[i + 4])) {
            found = i;
            *length = 5;
            i += 4;
        }
    }
    return found;
}

int Nicks_AddLastColor(char *buffer, std::size_t size, int pos)
{
    const int flags = con_nickcompletion_flags.integer;
    const int matchpos = nicks.matchpos;
    const bool quoted = (flags & NICKS_ADD_QUOTE) && matchpos > 0 && buffer[matchpos - 1] == '"';
    char add[8];
    int n = 0;
    int end = pos;
    if (quoted)
        add[n++] = '"';
    if (quoted ? (flags & NICKS_FORCE_COLOR) : (flags & (NICKS_ADD_COLOR | NICKS_FORCE_COLOR))) {
        int length = 0;
        const int code = Nicks_LastColorCode(buffer, 0, matchpos, &length);
        if (code < 0) {
            add[n++] = STR_COLOR_TAG;
            add[n++] = '7';
        } else {
            std::memcpy(add + n, buffer + code, static_cast<std::size_t>(length));
            n += length;
        }
        int tail = 0;
        const int last = quoted ? -1 : Nicks_LastColorCode(buffer, matchpos, pos, &tail);
        if (last >= 0 && last + tail == pos)
            end = last;                    // the name's own closing colour gives way
    }
    if (!n || static_cast<std::size_t>(end + n) + 1 > size)
        return pos;
    std::memcpy(buffer + end, add, static_cast<std::size_t>(n));
    buffer[end + n] = '\0';
    return end + n;
}

// Writes up to max bytes of text at pos, within size with a terminator; the new end.
static int Nicks_PutText(char *buffer, std::size_t size, int pos, const char *text, std::size_t max)
{
    const std::size_t room = size - 1 - static_cast<std::size_t>(pos);
    const std::size_t n = std::min({std::strlen(text), max, room});
    std::memmove(buffer + pos, text, n);
    buffer[static_cast<std::size_t>(pos) + n] = '\0';
    return pos + static_cast<int>(n);
}

int Con_CompleteNickInMessage(char *buffer, std::size_t size, int pos)
{
    if (!size)
        return pos;
    pos = std::clamp(pos, 0, static_cast<int>(strnlen(buffer, size - 1)));
    int start = pos;
    while (!Nicks_IsWordStart(buffer, start, 0))
        start--;
    const int count = Nicks_CompleteCountPossible(
        buffer, pos, std::string_view(buffer + start, static_cast<std::size_t>(pos - start)), false);
    if (!count)
        return pos;
    // What followed the cursor stays after the completion.
    const std::string after(buffer + pos, strnlen(buffer + pos, size - 1 - static_cast<std::size_t>(pos)));
    int cursor;
    if (count == 1) {
        const std::size_t room = size - static_cast<std::size_t>(nicks.matchpos);
        cursor = Nicks_PutText(buffer, size, nicks.matchpos, nicks.list[0], room > 3 ? room - 3 : 0);
        cursor = Nicks_AddLastColor(buffer, size - 1, cursor);    // a byte kept for the blank
        cursor = Nicks_PutText(buffer, size, cursor, " ", 1);
    } else {
        Con_Printf("\n%i possible nicks:\n", count);
        for (int i = 0; i < count; i++)
            Con_Printf("%s\n", nicks.list[i]);
        Nicks_CutMatches(count);
        // Names matched from different word starts may share less than was typed.
        if (std::strlen(nicks.sanlist[0]) < static_cast<std::size_t>(pos - nicks.matchpos))
            return pos;
        cursor = Nicks_PutText(buffer, size, nicks.matchpos, nicks.sanlist[0], size);
    }
    Nicks_PutText(buffer, size, cursor, after.c_str(), after.size());
    return cursor;
}
