// common_text.cpp - tokenizers, bounded formatting, colour codes, info strings
// and the small text helpers the whole engine shares.
#include "core/common_text.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/console.h"

char token_buffer[TOKEN_BUFFER_SIZE];
program_args_t program_args;

// Byte classes of the tokenizers, looked up once per byte in the hot loops.
enum : std::uint16_t {
    TOKEN_CLASS_BLANK = 1,         // space, tab
    TOKEN_CLASS_LINEEND = 2,       // line feed, carriage return
    TOKEN_CLASS_LINESTOP = 4,      // zero byte or line end: where a line comment stops
    TOKEN_CLASS_WORDEND = 8,       // zero byte, blank or line end
    TOKEN_CLASS_SCRIPTWORDEND = 16, // the same and the single-character tokens of script source
    TOKEN_CLASS_SINGLE = 32,       // ( ) , : ; [ ] { }
    TOKEN_CLASS_DQUOTESTOP = 64,   // zero byte or double quote
    TOKEN_CLASS_SQUOTESTOP = 128,  // zero byte or single quote
    TOKEN_CLASS_BACKSLASH = 256,
};

static constexpr std::array<std::uint16_t, 256> Token_MakeClasses()
{
    std::array<std::uint16_t, 256> classes{};
    const auto add = [&classes](const char *bytes, std::uint16_t bits) {
        for (; *bytes; ++bytes)
            classes[static_cast<unsigned char>(*bytes)] |= bits;
    };
    add(" \t", TOKEN_CLASS_BLANK | TOKEN_CLASS_WORDEND | TOKEN_CLASS_SCRIPTWORDEND);
    add("\n\r", TOKEN_CLASS_LINEEND | TOKEN_CLASS_LINESTOP | TOKEN_CLASS_WORDEND | TOKEN_CLASS_SCRIPTWORDEND);
    add("(),:;[]{}", TOKEN_CLASS_SINGLE | TOKEN_CLASS_SCRIPTWORDEND);
    add("\"", TOKEN_CLASS_DQUOTESTOP);
    add("'", TOKEN_CLASS_SQUOTESTOP);
    add("\\", TOKEN_CLASS_BACKSLASH);
    classes[0] = TOKEN_CLASS_LINESTOP | TOKEN_CLASS_WORDEND | TOKEN_CLASS_SCRIPTWORDEND | TOKEN_CLASS_DQUOTESTOP |
                 TOKEN_CLASS_SQUOTESTOP;
    return classes;
}

static constexpr std::array<std::uint16_t, 256> token_classes = Token_MakeClasses();

static inline std::uint16_t Token_Class(char c)
{
    return token_classes[static_cast<unsigned char>(c)];
}

enum token_comments_t { TOKEN_COMMENTS_NONE, TOKEN_COMMENTS_LINE, TOKEN_COMMENTS_ALL };
enum token_escapes_t { TOKEN_ESCAPES_NONE, TOKEN_ESCAPES_SCRIPT, TOKEN_ESCAPES_CONSOLE };

// Skips blanks, line ends that are not tokens, and comments. Returns the first
// byte of the next token (a CR LF pair as its LF), or null at the end of the text.
static inline const char *Token_SkipBlanks(const char *p, bool returnnewlines, token_comments_t comments)
{
    const std::uint16_t skip = returnnewlines ? TOKEN_CLASS_BLANK : TOKEN_CLASS_BLANK | TOKEN_CLASS_LINEEND;
    for (;;) {
        while (Token_Class(*p) & skip)
            ++p;
        if (*p == '\0')
            return nullptr;
        if (p[0] == '\r' && p[1] == '\n')
            return p + 1;
        if (p[0] != '/' || comments == TOKEN_COMMENTS_NONE)
            return p;
        if (p[1] == '/') {
            p += 2;
            while (!(Token_Class(*p) & TOKEN_CLASS_LINESTOP))
                ++p;
        } else if (p[1] == '*' && comments == TOKEN_COMMENTS_ALL) {
            // The search starts at the opener's star, so "/*/" is a whole comment.
            ++p;
            while (*p && !(p[0] == '*' && p[1] == '/'))
                ++p;
            if (*p)
                p += 2;
        } else {
            return p;
        }
    }
}

static char *const token_end = token_buffer + TOKEN_BUFFER_SIZE - 1;   // the terminator's place when full

// Appends the bytes before the next byte of endclass to the token at out; bytes
// beyond 16383 are consumed and dropped.
static inline const char *Token_CopyRun(const char *p, std::uint16_t endclass, char *&out)
{
    while (!(Token_Class(*p) & endclass) && out < token_end)
        *out++ = *p++;
    while (!(Token_Class(*p) & endclass))
        ++p;
    return p;
}

static inline const char *Token_ReadWord(const char *p, std::uint16_t endclass)
{
    char *out = token_buffer;
    p = Token_CopyRun(p, endclass, out);
    *out = '\0';
    return p;
}

// p is just past the opening quote. Returns the cursor past the closing quote,
// or at the end of the text when there is none.
template <token_escapes_t escapes, char quote>
static const char *Token_ReadQuoted(const char *p)
{
    constexpr std::uint16_t quoteclass = quote == '"' ? TOKEN_CLASS_DQUOTESTOP : TOKEN_CLASS_SQUOTESTOP;
    constexpr std::uint16_t stop = escapes == TOKEN_ESCAPES_NONE ? quoteclass : quoteclass | TOKEN_CLASS_BACKSLASH;
    char *out = token_buffer;
    while (*(p = Token_CopyRun(p, stop, out)) == '\\') {
        char c = *++p;
        if constexpr (escapes == TOKEN_ESCAPES_SCRIPT) {
            if (c == '\0')
                break;
            ++p;
            c = c == 'n' ? '\n' : c == 't' ? '\t' : c;
        } else if (c == '\\' || c == '"') {
            ++p;
        } else {
            c = '\\';   // any other byte is read normally next
        }
        if (out < token_end)
            *out++ = c;
    }
    *out = '\0';
    return *p ? p + 1 : p;
}

static inline bool Token_End(const char **cursor)
{
    *cursor = nullptr;
    return false;
}

// A line feed or a lone carriage return, returned as the token "\n".
static inline bool Token_LineEnd(const char **cursor, const char *p)
{
    token_buffer[0] = '\n';
    token_buffer[1] = '\0';
    *cursor = p + 1;
    return true;
}

bool Token_ParseBasic(const char **cursor, bool returnnewlines, bool parsebackslash, bool parsecomments)
{
    token_buffer[0] = '\0';
    if (!*cursor)
        return false;
    const char *const p =
        Token_SkipBlanks(*cursor, returnnewlines, parsecomments ? TOKEN_COMMENTS_ALL : TOKEN_COMMENTS_NONE);
    if (!p)
        return Token_End(cursor);
    if (Token_Class(*p) & TOKEN_CLASS_LINEEND)
        return Token_LineEnd(cursor, p);
    if (*p == '"')
        *cursor = parsebackslash ? Token_ReadQuoted<TOKEN_ESCAPES_SCRIPT, '"'>(p + 1)
                                 : Token_ReadQuoted<TOKEN_ESCAPES_NONE, '"'>(p + 1);
    else
        *cursor = Token_ReadWord(p, TOKEN_CLASS_WORDEND);
    return true;
}

// Script-source rules, shared by the two script-style tokenizers.
static bool Token_ParseScript(const char **cursor, bool returnnewlines)
{
    token_buffer[0] = '\0';
    if (!*cursor)
        return false;
    const char *const p = Token_SkipBlanks(*cursor, returnnewlines, TOKEN_COMMENTS_ALL);
    if (!p)
        return Token_End(cursor);
    if (Token_Class(*p) & TOKEN_CLASS_LINEEND)
        return Token_LineEnd(cursor, p);
    if (Token_Class(*p) & TOKEN_CLASS_SINGLE) {
        token_buffer[0] = *p;
        token_buffer[1] = '\0';
        *cursor = p + 1;
    } else if (*p == '"') {
        *cursor = Token_ReadQuoted<TOKEN_ESCAPES_SCRIPT, '"'>(p + 1);
    } else if (*p == '\'') {
        *cursor = Token_ReadQuoted<TOKEN_ESCAPES_SCRIPT, '\''>(p + 1);
    } else {
        *cursor = Token_ReadWord(p, TOKEN_CLASS_SCRIPTWORDEND);
    }
    return true;
}

bool Token_ParseZHStyle(const char **cursor, bool returnnewlines)
{
    return Token_ParseScript(cursor, returnnewlines);
}

bool Token_ParseVMTokenize(const char **cursor, bool returnnewlines)
{
    return Token_ParseScript(cursor, returnnewlines);
}

bool Token_ParseConsole(const char **cursor)
{
    token_buffer[0] = '\0';
    if (!*cursor)
        return false;
    const char *const p = Token_SkipBlanks(*cursor, false, TOKEN_COMMENTS_LINE);
    if (!p)
        return Token_End(cursor);
    if (*p == '"')
        *cursor = Token_ReadQuoted<TOKEN_ESCAPES_CONSOLE, '"'>(p + 1);
    else
        *cursor = Token_ReadWord(p, TOKEN_CLASS_WORDEND);
    return true;
}

int Args_FindSwitch(const char *text)
{
    for (int i = 1; i < program_args.argc; ++i)
        if (std::strcmp(program_args.argv[i], text) == 0)
            return i;
    return 0;
}

int Str_WordWrap(const char *text, int length, float continuationwidth, float maxwidth,
                 str_wordwidth_fn_t wordwidth, void *wordcontext, str_line_fn_t line, void *linecontext)
{
    int spacelength = 0;
    wordwidth(wordcontext, nullptr, &spacelength, -1);
    spacelength = 1;
    const float spacewidth = wordwidth(wordcontext, " ", &spacelength, -1);

    const char *linestart = text;
    int pos = 0;
    float used = 0;
    bool continuation = false;
    int result = 0;
    for (;;) {
        const char c = pos < length ? text[pos] : '\0';
        if (c == '\0')
            return result + line(linecontext, linestart, static_cast<int>(text + pos - linestart), used, continuation);
        if (c == '\n') {
            result += line(linecontext, linestart, static_cast<int>(text + pos - linestart), used, continuation);
            continuation = false;
            linestart = text + ++pos;
            used = 0;
            continue;
        }
        if (c == ' ') {
            ++pos;
            used += spacewidth;   // a space always fits, even past the maximum
            continue;
        }
        int wordend = pos;
        while (wordend < length && text[wordend] != '\0' && text[wordend] != ' ' && text[wordend] != '\n')
            ++wordend;
        int wordlength = wordend - pos;
        float width = wordwidth(wordcontext, text + pos, &wordlength, maxwidth - continuationwidth);
        if (wordlength < 1) {
            // Nothing fits: take one byte anyway so that wrapping always advances.
            wordlength = 1;
            width = maxwidth + 1;
        }
        if (used + width <= maxwidth || text + pos == linestart) {
            used += width;
        } else {
            result += line(linecontext, linestart, static_cast<int>(text + pos - linestart), used, continuation);
            linestart = text + pos;
            continuation = true;
            used = continuationwidth + width;
        }
        pos += wordlength;
    }
}

int Str_VSNPrintf(char *buffer, std::size_t size, const char *format, va_list args)
{
    assert(size >= 1);
    const int length = std::vsnprintf(buffer, size, format, args);
    if (length < 0 || static_cast<std::size_t>(length) >= size) {
        buffer[size - 1] = '\0';
        return -1;
    }
    return length;
}

int Str_SNPrintf(char *buffer, std::size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int length = Str_VSNPrintf(buffer, size, format, args);
    va_end(args);
    return length;
}

char *Str_FormatToBuffer(char *buffer, std::size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    Str_VSNPrintf(buffer, size, format, args);
    va_end(args);
    return buffer;
}

// What a caret at s[i] begins. Bytes at or past the limit read as the
// terminator; no byte past a terminator is read.
enum str_caret_t {
    STR_CARET_COLOR,   // ^0 .. ^9
    STR_CARET_RGB,     // ^xRGB
    STR_CARET_CARET,   // ^^
    STR_CARET_BADRGB,  // ^x without three hexadecimal digits
    STR_CARET_OTHER,   // ^ and any other byte
    STR_CARET_LAST,    // ^ at the end of the text
};

static inline char Str_ByteAt(const char *s, std::size_t i, std::size_t limit)
{
    return i < limit ? s[i] : '\0';
}

int Str_HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

static inline bool Str_IsHexDigit(char c)
{
    return Str_HexDigitValue(c) >= 0;
}

static str_caret_t Str_ClassifyCaret(const char *s, std::size_t i, std::size_t limit)
{
    const char next = Str_ByteAt(s, i + 1, limit);
    if (next == '\0')
        return STR_CARET_LAST;
    if (next >= '0' && next <= '9')
        return STR_CARET_COLOR;
    if (next == STR_COLOR_TAG)
        return STR_CARET_CARET;
    if (next != STR_COLOR_RGB_TAG)
        return STR_CARET_OTHER;
    return Str_IsHexDigit(Str_ByteAt(s, i + 2, limit)) && Str_IsHexDigit(Str_ByteAt(s, i + 3, limit)) &&
                   Str_IsHexDigit(Str_ByteAt(s, i + 4, limit))
               ? STR_CARET_RGB
               : STR_CARET_BADRGB;
}

static inline std::size_t Str_Limit(std::size_t limit)
{
    return limit ? limit : SIZE_MAX;
}

std::size_t Str_LengthNoColors(const char *text, std::size_t limit, bool *valid)
{
    limit = Str_Limit(limit);
    std::size_t count = 0;
    for (std::size_t i = 0;;) {
        const char c = Str_ByteAt(text, i, limit);
        if (c == '\0')
            break;
        if (c != STR_COLOR_TAG) {
            ++count;
            ++i;
            continue;
        }
        switch (Str_ClassifyCaret(text, i, limit)) {
        case STR_CARET_COLOR: i += 2; break;
        case STR_CARET_RGB: i += 5; break;
        case STR_CARET_CARET: count += 1; i += 2; break;
        case STR_CARET_BADRGB:
        case STR_CARET_OTHER: count += 2; i += 2; break;
        case STR_CARET_LAST:
            if (valid)
                *valid = false;
            return count + 1;
        }
    }
    if (valid)
        *valid = true;
    return count;
}

bool Str_StripColorCodes(const char *in, std::size_t limit, char *out, std::size_t outsize, bool escapecarets)
{
    if (outsize == 0)
        return false;
    limit = Str_Limit(limit);
    std::size_t o = 0;
    // Each appended byte needs room for itself and the terminator.
    const auto append = [&](const char *bytes, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) {
            if (o + 1 >= outsize)
                return false;
            out[o++] = bytes[k];
        }
        return true;
    };
    // A caret that survives, doubled when escaping, followed by the 'x' of a bad ^x.
    const char kept[] = {STR_COLOR_TAG, STR_COLOR_TAG, STR_COLOR_RGB_TAG};
    const char *const caret = escapecarets ? kept : kept + 1;
    const std::size_t caretlength = escapecarets ? 2 : 1;
    bool whole = true;
    for (std::size_t i = 0; whole;) {
        const char c = Str_ByteAt(in, i, limit);
        if (c == '\0')
            break;
        if (c != STR_COLOR_TAG) {
            whole = append(&c, 1);
            ++i;
            continue;
        }
        switch (Str_ClassifyCaret(in, i, limit)) {
        case STR_CARET_COLOR: i += 2; break;
        case STR_CARET_RGB: i += 5; break;
        case STR_CARET_CARET: whole = append(caret, caretlength); i += 2; break;
        case STR_CARET_BADRGB: whole = append(caret, caretlength + 1); i += 2; break;
        case STR_CARET_OTHER: whole = append(in + i, 2); i += 2; break;
        case STR_CARET_LAST: whole = append(caret, caretlength); i = limit; break;   // ends the scan
        }
    }
    out[o] = '\0';
    return whole;
}

// Scans the pairs of an info string for key (no backslash in it). Returns the
// start of the matching pair, or where the scan ended (the end of the text, or
// its start when it does not begin with a backslash); *value and *valueend
// frame the match's value and stay null when the key is absent.
static const char *InfoString_Find(const char *info, const char *key, std::size_t keylength, const char **value,
                                   const char **valueend)
{
    *value = *valueend = nullptr;
    const char *p = info;
    while (*p == '\\') {
        const char *const k = p + 1;
        const char *const kend = strchrnul(k, '\\');
        const char *const v = *kend ? kend + 1 : kend;
        const char *const vend = strchrnul(v, '\\');
        if (static_cast<std::size_t>(kend - k) == keylength && std::memcmp(k, key, keylength) == 0) {
            *value = v;
            *valueend = vend;
            return p;
        }
        p = vend;
    }
    return p;
}

char *InfoString_GetValue(const char *info, const char *key, char *value, std::size_t valuesize)
{
    if (!key)
        key = "";
    if (!value || valuesize == 0) {
        Con_Printf("InfoString_GetValue: no room in value\n");
        return nullptr;
    }
    value[0] = '\0';
    if (std::strchr(key, '\\')) {
        Con_Printf("InfoString_GetValue: key name \"%s\" contains \\ which is not possible in an infostring\n", key);
        return nullptr;
    }
    if (std::strchr(key, '"')) {
        Con_Printf("InfoString_SetValue: key name \"%s\" contains \" which is not allowed in an infostring\n", key);
        return nullptr;
    }
    if (!*key) {
        Con_Printf("InfoString_GetValue: can not look up a key with no name\n");
        return nullptr;
    }
    const char *v, *vend;
    InfoString_Find(info, key, std::strlen(key), &v, &vend);
    if (!v)
        return nullptr;
    const std::size_t length = std::min(static_cast<std::size_t>(vend - v), valuesize - 1);
    std::memcpy(value, v, length);
    value[length] = '\0';
    return value;
}

void InfoString_SetValue(char *info, std::size_t infosize, const char *key, const char *value)
{
    if (!key)
        key = "";
    if (!value)
        value = "";
    if (std::strchr(key, '\\') || std::strchr(value, '\\')) {
        Con_Printf("InfoString_SetValue: \"%s\" \"%s\" contains \\ which is not possible to store in an infostring\n",
                   key, value);
        return;
    }
    if (std::strchr(key, '"') || std::strchr(value, '"')) {
        Con_Printf("InfoString_SetValue: \"%s\" \"%s\" contains \" which is not allowed in an infostring\n", key,
                   value);
        return;
    }
    if (!*key) {
        Con_Printf("InfoString_SetValue: can not set a key with no name\n");
        return;
    }
    const std::size_t keylength = std::strlen(key);
    const std::size_t valuelength = std::strlen(value);
    const char *v, *vend;
    const std::size_t pairpos = static_cast<std::size_t>(InfoString_Find(info, key, keylength, &v, &vend) - info);
    char *const pair = info + pairpos;
    const char *const rest = v ? vend : pair;
    const std::size_t restlength = std::strlen(rest);
    // Refused whole (a removal too) rather than cut.
    if (pairpos + 1 + keylength + 1 + valuelength + restlength >= infosize) {
        Con_Printf("InfoString_SetValue: no room for \"%s\" \"%s\" in infostring\n", key, value);
        return;
    }
    if (valuelength == 0) {
        std::memmove(pair, rest, restlength + 1);
        return;
    }
    // The rest moves into place first: it may overlap where the pair is written.
    std::memmove(pair + 2 + keylength + valuelength, rest, restlength + 1);
    pair[0] = '\\';
    std::memcpy(pair + 1, key, keylength);
    pair[1 + keylength] = '\\';
    std::memcpy(pair + 2 + keylength, value, valuelength);
}

void InfoString_Print(const char *info)
{
    constexpr std::size_t keep = TOKEN_BUFFER_SIZE - 1;   // bytes of a key or value shown
    for (const char *p = info; *p;) {
        if (*p != '\\') {
            Con_Printf("InfoString_Print: corrupt string\n");
            return;
        }
        const char *const key = p + 1;
        p = strchrnul(key, '\\');
        const int keylength = static_cast<int>(std::min(static_cast<std::size_t>(p - key), keep));
        if (*p != '\\') {
            Con_Printf("InfoString_Print: corrupt string\n");
            return;
        }
        const char *const value = p + 1;
        p = strchrnul(value, '\\');
        const int valuelength = static_cast<int>(std::min(static_cast<std::size_t>(p - value), keep));
        if (valuelength)
            Con_Printf("%20.*s %.*s\n", keylength, key, valuelength, value);
        else
            Con_Printf("%20.*s %s\n", keylength, key, "NO VALUE");
    }
}

std::size_t Str_Base64EncodeInPlace(unsigned char *buffer, std::size_t n, std::size_t size)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (n > size)   // the text is never shorter than its input; also keeps the length below from overflowing
        return 0;
    const std::size_t groups = (n + 2) / 3;
    const std::size_t encoded = groups * 4;
    if (encoded > size)
        return 0;
    // Last group first: a group's text lands at or after every input byte not yet read.
    for (std::size_t g = groups; g-- > 0;) {
        const unsigned char *const in = buffer + g * 3;
        const std::size_t have = std::min<std::size_t>(3, n - g * 3);
        const std::uint32_t bits = std::uint32_t(in[0]) << 16 | (have > 1 ? std::uint32_t(in[1]) << 8 : 0) |
                                   (have > 2 ? std::uint32_t(in[2]) : 0);
        unsigned char *const out = buffer + g * 4;
        out[0] = alphabet[bits >> 18];
        out[1] = alphabet[bits >> 12 & 63];
        out[2] = have > 1 ? alphabet[bits >> 6 & 63] : '=';
        out[3] = have > 2 ? alphabet[bits & 63] : '=';
    }
    return encoded;
}

void Math_NearestFraction(int *numerator, int *denominator, int maxdenominator, double value)
{
    *numerator = 0;
    *denominator = 1;
    double best = std::fabs(value);
    for (int d = 1; d <= maxdenominator; ++d) {
        const int n = static_cast<int>(std::floor(value * d + 0.5));
        const double error = std::fabs(value - static_cast<double>(n) / d);
        if (error < best) {   // strictly: a tie keeps the smaller denominator
            best = error;
            *numerator = n;
            *denominator = d;
        }
    }
}

bool Str_PrefixMatch(const char *a, const char *b)
{
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return !*a || !*b;
}

int Str_TokenizeLine(const char **cursor, char **argv, int capacity, char *store, std::size_t storesize,
                     const char *commentprefix)
{
    const std::size_t commentlength = commentprefix ? std::strlen(commentprefix) : 0;
    const char *p = *cursor;
    int argc = 0;
    std::size_t used = 0;
    for (;;) {
        while (*p == ' ' || *p == '\t')
            ++p;
        if (Token_Class(*p) & TOKEN_CLASS_LINESTOP)
            break;
        if (commentlength && std::strncmp(p, commentprefix, commentlength) == 0) {
            while (!(Token_Class(*p) & TOKEN_CLASS_LINESTOP))
                ++p;
            break;
        }
        if (argc >= capacity)
            return -1;
        const char *start = p;
        const char *end;
        if (*p == '"') {
            start = p + 1;
            end = strchrnul(start, '"');
            p = *end ? end + 1 : end;
        } else {
            while (!(Token_Class(*p) & TOKEN_CLASS_WORDEND))
                ++p;
            end = p;
        }
        const std::size_t length = static_cast<std::size_t>(end - start);
        if (length >= storesize - used)
            return -1;
        std::memcpy(store + used, start, length);
        store[used + length] = '\0';
        argv[argc++] = store + used;
        used += length + 1;
    }
    if (*p == '\r')   // CR LF, a lone CR or a lone LF ends the line
        ++p;
    if (*p == '\n')
        ++p;
    *cursor = p;
    return argc;
}

static char str_bracelist_items[STR_BRACELIST_MAX_ITEMS][STR_BRACELIST_ITEM_SIZE];
static const char *str_bracelist[STR_BRACELIST_MAX_ITEMS];

const char *const *Str_ParseBraceList(const char *text, int *count)
{
    *count = 0;
    const char *p = text;
    while (Token_ParseZHStyle(&p, false) && std::strcmp(token_buffer, "{") != 0) {
    }
    int n = 0;
    while (Token_ParseZHStyle(&p, false)) {
        // A "}" right after "{" or "," is taken as an item.
        const std::size_t length = std::min(std::strlen(token_buffer), STR_BRACELIST_ITEM_SIZE - 1);
        std::memcpy(str_bracelist_items[n], token_buffer, length);
        str_bracelist_items[n][length] = '\0';
        str_bracelist[n] = str_bracelist_items[n];
        ++n;
        if (!Token_ParseZHStyle(&p, false))
            return nullptr;
        if (std::strcmp(token_buffer, "}") == 0)
            break;
        if (std::strcmp(token_buffer, ",") != 0 || n == STR_BRACELIST_MAX_ITEMS)
            return nullptr;
    }
    *count = n;
    return str_bracelist;
}
