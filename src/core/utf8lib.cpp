// utf8lib.cpp - UTF-8 and one-byte-per-character text, selected by utf8_enable.
#include "core/utf8lib.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/common_text.h"
#include "utf8_case_tables.h"

cvar_t utf8_enable = {
    .flags = CVAR_SAVE,
    .name = "utf8_enable",
    .string = "0",
    .description = "Enable UTF-8 support. For compatibility, this is disabled by default in most games.",
};

namespace {

using byte_t = unsigned char;

constexpr std::size_t UTF8_WINDOW = 7;              // bytes in which a character may begin
constexpr std::size_t UTF8_UNBOUNDED = SIZE_MAX;    // stopped by the terminator alone
constexpr std::uint32_t UTF8_MAX_VALUE = 0x10FFFE;  // U+10FFFF is refused as well

struct utf8_found_t {
    std::size_t start;     // bytes skipped before the character; with no character, where the search stopped
    std::size_t length;    // 0: no character
    std::uint32_t value;
};

struct utf8_walk_t {
    std::size_t bytes, chars;
};

const byte_t *UTF8_Bytes(const char *text)
{
    return reinterpret_cast<const byte_t *>(text);
}

// The sequence of LENGTH bytes at s, reading fewer than limit bytes: LENGTH
// with *value set, or minus the bytes to step over when it is invalid or runs
// into the limit (the search goes on from there).
template <int LENGTH>
inline int UTF8_DecodeLength(const byte_t *s, std::size_t limit, std::uint32_t *value)
{
    std::uint32_t v = s[0] & (0xFFu >> LENGTH);
    for (int j = 1; j < LENGTH; ++j) {
        if (std::size_t(j) >= limit || (s[j] & 0xC0) != 0x80)
            return -j;
        v = v << 6 | (s[j] & 0x3F);
    }
    if (v > UTF8_MAX_VALUE || v < utf8_minimum_code_points[LENGTH])
        return -LENGTH;
    *value = v;
    return LENGTH;
}

// A switch on the length lets each form unroll: decoding is the hot path of
// every count. A byte that cannot begin a character is stepped over.
inline int UTF8_DecodeSequence(const byte_t *s, std::size_t limit, std::uint32_t *value)
{
    switch (utf8_sequence_lengths[s[0]]) {
    case 1: return UTF8_DecodeLength<1>(s, limit, value);
    case 2: return UTF8_DecodeLength<2>(s, limit, value);
    case 3: return UTF8_DecodeLength<3>(s, limit, value);
    case 4: return UTF8_DecodeLength<4>(s, limit, value);
    default: return -1;
    }
}

// The next character from s: it begins within window bytes and ends within
// limit bytes (window <= limit). The terminator also ends the search, so a
// zero-terminated text may pass UTF8_UNBOUNDED as the limit.
inline utf8_found_t UTF8_Find(const byte_t *s, std::size_t window, std::size_t limit)
{
    std::size_t i = 0;
    for (;;) {
        while (i < window && s[i] != 0 && utf8_sequence_lengths[s[i]] == 0)
            ++i;
        if (i >= window || s[i] == 0)
            return {i, 0, 0};
        std::uint32_t value;
        const int r = UTF8_DecodeSequence(s + i, limit - i, &value);
        if (r > 0)
            return {i, std::size_t(r), value};
        i += std::size_t(-r);
    }
}

inline utf8_found_t UTF8_FindInText(const byte_t *s)
{
    return UTF8_Find(s, UTF8_WINDOW, UTF8_UNBOUNDED);
}

// Leading bytes below 0x80 of a word whose high-bit mask is not zero.
inline std::size_t UTF8_AsciiPrefix(std::uint64_t high)
{
    return std::size_t(std::endian::native == std::endian::little ? std::countr_zero(high)
                                                                  : std::countl_zero(high)) / 8;
}

// Whole characters of the first `bytes` bytes (none of them zero), at most
// maxchars: bytes below 0x80 count one, bytes 0x80..0xC1 are skipped one by
// one, any other byte starts a search, whose failure ends the walk. The search
// window is seven bytes, or with remainderwindow all that remain.
utf8_walk_t UTF8_Walk(const byte_t *s, std::size_t bytes, std::size_t maxchars, bool remainderwindow)
{
    constexpr std::uint64_t HIGH_BITS = 0x8080808080808080;
    std::size_t i = 0, chars = 0;
    while (i < bytes && chars < maxchars) {
        // Runs of ASCII eight bytes at a time: most text is mostly ASCII.
        if (bytes - i >= 8 && maxchars - chars >= 8) {
            std::uint64_t word;
            std::memcpy(&word, s + i, 8);
            const std::uint64_t high = word & HIGH_BITS;
            const std::size_t ascii = high ? UTF8_AsciiPrefix(high) : 8;
            i += ascii;
            chars += ascii;
            if (!high)
                continue;
        }
        const byte_t c = s[i];
        if (c < 0x80) {
            ++i;
            ++chars;
            continue;
        }
        if (c < 0xC2) {
            ++i;
            continue;
        }
        // A valid character decodes at once; the search starts only where one does not.
        const std::size_t rest = bytes - i;
        std::uint32_t value;
        int taken = UTF8_DecodeSequence(s + i, rest, &value);
        if (taken <= 0) {
            const utf8_found_t f = UTF8_Find(s + i, remainderwindow ? rest : std::min(rest, UTF8_WINDOW), rest);
            if (f.length == 0)
                break;
            taken = int(f.start + f.length);
        }
        i += std::size_t(taken);
        ++chars;
    }
    return {i, chars};
}

// Length of the colour code at a caret (^0..^9 or ^xRGB) within rest bytes, else 0.
std::size_t UTF8_ColorCodeLength(const byte_t *s, std::size_t rest)
{
    const auto digit = [](byte_t c) { return c >= '0' && c <= '9'; };
    const auto hex = [&](byte_t c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    if (rest >= 2 && digit(s[1]))
        return 2;
    if (rest >= 5 && s[1] == STR_COLOR_RGB_TAG && hex(s[2]) && hex(s[3]) && hex(s[4]))
        return 5;
    return 0;
}

// The bytes of a code point in the given mode: 1 to 4, or 0 when it has none.
int UTF8_EncodedLength(std::uint32_t codepoint, bool utf8)
{
    if (!utf8 || codepoint < 0x80)
        return 1;
    return codepoint < 0x800 ? 2 : codepoint < 0x10000 ? 3 : codepoint <= 0x10FFFF ? 4 : 0;
}

// Writes the length bytes of UTF8_EncodedLength and a terminator; a single byte
// undoes the byte map (only code points below 0x80 take one byte in UTF-8).
void UTF8_EncodeBytes(std::uint32_t codepoint, int length, char *out)
{
    auto *o = reinterpret_cast<byte_t *>(out);
    if (length == 1) {
        if (codepoint >= UTF8_BYTE_MAP_BASE)
            codepoint -= UTF8_BYTE_MAP_BASE;
        o[0] = byte_t(codepoint);
    } else {
        constexpr byte_t LEAD_MARKS[5] = {0, 0, 0xC0, 0xE0, 0xF0};
        for (int j = length - 1; j > 0; --j, codepoint >>= 6)
            o[j] = byte_t(0x80 | (codepoint & 0x3F));
        o[0] = byte_t(LEAD_MARKS[length] | codepoint);
    }
    o[length] = 0;
}

// UTF8_EncodeChar in the given mode.
int UTF8_EncodeCharMode(std::uint32_t codepoint, char *out, std::size_t size, bool utf8)
{
    if (size == 0 || codepoint == 0)
        return 0;
    const int length = UTF8_EncodedLength(codepoint, utf8);
    if (length == 0)
        return 0;
    if (size <= std::size_t(length)) {
        out[0] = 0;
        return -1;
    }
    UTF8_EncodeBytes(codepoint, length, out);
    return length;
}

// One lookup in a generated table: pages of deltas, most pages the shared page of none.
template <std::size_t PAGES>
std::uint32_t UTF8_MapCase(const std::uint8_t (&index)[UTF8_CASE_PAGES],
                           const std::int32_t (&deltas)[PAGES][UTF8_CASE_PAGE_SIZE], std::uint32_t codepoint)
{
    const std::uint32_t page = codepoint / UTF8_CASE_PAGE_SIZE;
    if (page >= UTF8_CASE_PAGES)
        return codepoint;
    return codepoint + std::uint32_t(deltas[index[page]][codepoint % UTF8_CASE_PAGE_SIZE]);
}

// With UTF-8 off only ASCII goes through the map, where it changes A-Z alone.
void Str_ConvertCase(const char *in, char *out, std::size_t size, std::uint32_t (*map)(std::uint32_t))
{
    if (size == 0)
        return;
    if (!utf8_enable.integer) {
        std::size_t i = 0;
        for (; i < size - 1 && in[i]; ++i) {
            const byte_t c = byte_t(in[i]);
            out[i] = char(c < 0x80 ? map(c) : c);
        }
        out[i] = 0;
        return;
    }
    out[0] = 0;
    std::size_t room = size;
    while (*in && room > 1) {
        const std::uint32_t codepoint = UTF8_DecodeChar(in, &in);
        const int written = codepoint ? UTF8_EncodeCharMode(map(codepoint), out, room, true) : 0;
        if (written <= 0)
            break;
        out += written;
        room -= std::size_t(written);
    }
}

// A negative maximum width cuts nothing, as a negative printf precision does.
std::size_t UTF8_MaxChars(int maxwidth)
{
    return maxwidth < 0 ? SIZE_MAX : std::size_t(maxwidth);
}

// The first `bytes` bytes of text, which show `shown` characters, padded to minwidth.
int UTF8_Pad(char *out, std::size_t size, const char *text, bool leftalign, int minwidth, int shown,
             std::size_t bytes)
{
    const int pad = std::max(minwidth - shown, 0);
    return Str_SNPrintf(out, size, "%*s%.*s%*s", leftalign ? 0 : pad, "", int(bytes), text, leftalign ? pad : 0,
                        "");
}

}  // namespace

void UTF8_Init()
{
    Cvar_RegisterVariable(&utf8_enable);
}

std::size_t UTF8_Strlen(const char *text)
{
    const std::size_t bytes = std::strlen(text);
    if (!utf8_enable.integer)
        return bytes;
    return UTF8_Walk(UTF8_Bytes(text), bytes, SIZE_MAX, false).chars;
}

std::size_t UTF8_StrnLen(const char *text, std::size_t n)
{
    const std::size_t bytes = strnlen(text, n);
    if (!utf8_enable.integer)
        return bytes;
    return UTF8_Walk(UTF8_Bytes(text), bytes, SIZE_MAX, true).chars;
}

std::size_t UTF8_BytesForChars(const char *text, std::size_t n)
{
    if (!utf8_enable.integer)
        return strnlen(text, n);
    return UTF8_Walk(UTF8_Bytes(text), std::strlen(text), n, false).bytes;
}

int UTF8_ByteOffset(const char *text, std::size_t index, std::size_t *length)
{
    if (!utf8_enable.integer) {
        const bool inside = index <= std::strlen(text);
        *length = inside;
        return inside ? int(index) : -1;
    }
    const byte_t *s = UTF8_Bytes(text);
    std::size_t offset = 0;
    for (std::size_t k = 0;; ++k) {
        const utf8_found_t f = UTF8_FindInText(s + offset);
        if (f.length == 0)
            return -1;
        offset += f.start;
        if (k == index) {
            *length = f.length;
            return int(offset);
        }
        offset += f.length;
    }
}

int UTF8_CharIndex(const char *text, std::size_t offset, std::size_t *remainder)
{
    *remainder = 0;
    if (!utf8_enable.integer)
        return int(offset);
    const byte_t *s = UTF8_Bytes(text);
    std::size_t pos = 0, last = 0;
    int index = 0;
    while (pos < offset && s[pos]) {
        if (s[pos] < 0x80) {
            last = pos++;
            ++index;
            continue;
        }
        if (s[pos] < 0xC2) {
            ++pos;
            continue;
        }
        const utf8_found_t f = UTF8_FindInText(s + pos);
        if (f.length == 0)
            return -1;
        const std::size_t start = pos + f.start;
        if (start > offset) {
            *remainder = offset - last;
            return index;
        }
        ++index;
        last = start;
        pos = start + f.length;
        if (pos > offset) {
            *remainder = offset - start;
            return index;
        }
    }
    return index;
}

std::size_t UTF8_PrevCharOffset(const char *text, std::size_t position)
{
    if (!utf8_enable.integer)
        return position ? position - 1 : 0;
    const byte_t *s = UTF8_Bytes(text);
    std::size_t pos = 0, last = 0;
    while (pos < position && s[pos]) {
        if (s[pos] < 0x80) {
            last = pos++;
            continue;
        }
        if (s[pos] < 0xC2) {
            ++pos;
            continue;
        }
        const utf8_found_t f = UTF8_FindInText(s + pos);
        const std::size_t start = pos + f.start;
        if (f.length == 0 || start > position)
            return last;
        if (start + f.length >= position)
            return start;
        last = pos;
        pos = start + f.length;
    }
    return last;
}

std::size_t UTF8_LengthNoColors(const char *text, std::size_t limit, bool *valid)
{
    if (!utf8_enable.integer)
        return Str_LengthNoColors(text, limit, valid);
    const byte_t *s = UTF8_Bytes(text);
    const std::size_t bytes = limit ? strnlen(text, limit) : std::strlen(text);
    std::size_t i = 0, count = 0;
    while (i < bytes) {
        const byte_t c = s[i];
        const std::size_t rest = bytes - i;
        if (c == STR_COLOR_TAG) {
            if (rest == 1) {
                if (valid)
                    *valid = false;
                return count + 1;
            }
            const std::size_t code = UTF8_ColorCodeLength(s + i, rest);
            if (code) {
                i += code;
                continue;
            }
            // Two carets show one; a caret and anything else show both.
            count += s[i + 1] == STR_COLOR_TAG ? 1 : 2;
            i += 2;
            continue;
        }
        if (c < 0x80) {
            ++count;
            ++i;
            continue;
        }
        if (c < 0xC2) {
            ++i;
            continue;
        }
        const utf8_found_t f = UTF8_Find(s + i, std::min(rest, UTF8_WINDOW), rest);
        if (f.length == 0)
            break;
        ++count;
        i += f.start + f.length;
    }
    if (valid)
        *valid = true;
    return count;
}

std::uint32_t UTF8_DecodeChar(const char *text, const char **next)
{
    const utf8_found_t f = UTF8_FindInText(UTF8_Bytes(text));
    *next = text + f.start + f.length;
    return f.length ? f.value : 0;
}

std::uint32_t UTF8_DecodeCharN(const char *text, const char **next, std::size_t limit)
{
    const utf8_found_t f = UTF8_Find(UTF8_Bytes(text), limit, limit);
    *next = text + f.start + f.length;
    return f.length ? f.value : 0;
}

int UTF8_EncodeChar(std::uint32_t codepoint, char *out, std::size_t size)
{
    return UTF8_EncodeCharMode(codepoint, out, size, utf8_enable.integer != 0);
}

char *UTF8_EncodeCharFixed(std::uint32_t codepoint, std::size_t *length, char *buffer)
{
    const bool utf8 = utf8_enable.integer != 0;
    const int bytes = codepoint ? UTF8_EncodedLength(codepoint, utf8) : 0;
    if (bytes == 0)
        return nullptr;
    UTF8_EncodeBytes(codepoint, bytes, buffer);
    if (length)
        *length = std::size_t(bytes);
    return buffer;
}

std::size_t UTF8_DecodeString(std::uint32_t *codepoints, const char *text, std::size_t capacity)
{
    if (capacity == 0)
        return 0;
    const bool utf8 = utf8_enable.integer != 0;
    std::size_t n = 0;
    while (*text && n < capacity - 1) {
        const std::uint32_t c = utf8 ? UTF8_DecodeChar(text, &text) : utf8_byte_map[byte_t(*text++)];
        if (c == 0)
            break;
        codepoints[n++] = c;
    }
    codepoints[n] = 0;
    return n;
}

std::size_t UTF8_EncodeString(char *out, const std::uint32_t *codepoints, std::size_t size)
{
    if (size < 2)
        return 0;
    const bool utf8 = utf8_enable.integer != 0;
    std::size_t written = 0;
    for (std::size_t k = 0; k < size - 1 && codepoints[k]; ++k) {
        const int r = UTF8_EncodeCharMode(codepoints[k], out + written, size - written, utf8);
        if (r <= 0)
            break;
        written += std::size_t(r);
    }
    out[written] = 0;
    return written;
}

int UTF8_FormatPadded(char *out, std::size_t size, const char *text, bool leftalign, int minwidth, int maxwidth)
{
    if (!utf8_enable.integer)
        return Str_SNPrintf(out, size, "%*.*s", leftalign ? -minwidth : minwidth, maxwidth, text);
    const std::size_t bytes = UTF8_BytesForChars(text, UTF8_MaxChars(maxwidth));
    return UTF8_Pad(out, size, text, leftalign, minwidth, int(UTF8_StrnLen(text, bytes)), bytes);
}

// One pass takes the bytes and counts them: counting those bytes again by the
// same rules would find the same characters.
int UTF8_FormatPaddedColorAware(char *out, std::size_t size, const char *text, bool leftalign, int minwidth,
                                int maxwidth)
{
    const bool utf8 = utf8_enable.integer != 0;
    const byte_t *s = UTF8_Bytes(text);
    const std::size_t maxchars = UTF8_MaxChars(maxwidth);
    std::size_t bytes = 0, shown = 0;
    while (shown < maxchars && s[bytes]) {
        const byte_t c = s[bytes];
        std::size_t step = 1;
        bool visible = true;
        if (c == STR_COLOR_TAG) {
            const std::size_t code = UTF8_ColorCodeLength(s + bytes, UTF8_UNBOUNDED);
            if (code) {
                step = code;
                visible = false;
            } else if (s[bytes + 1] == STR_COLOR_TAG) {
                step = 2;
            }
        } else if (utf8 && c >= 0x80) {
            if (c < 0xC2) {
                visible = false;
            } else {
                const utf8_found_t f = UTF8_FindInText(s + bytes);
                if (f.length == 0)
                    break;
                step = f.start + f.length;
            }
        }
        bytes += step;
        shown += visible;
    }
    return UTF8_Pad(out, size, text, leftalign, minwidth, int(shown), bytes);
}

std::uint32_t UTF8_ToUpperChar(std::uint32_t codepoint)
{
    return UTF8_MapCase(utf8_toupper_pages, utf8_toupper_deltas, codepoint);
}

std::uint32_t UTF8_ToLowerChar(std::uint32_t codepoint)
{
    return UTF8_MapCase(utf8_tolower_pages, utf8_tolower_deltas, codepoint);
}

void Str_ToLower(const char *in, char *out, std::size_t size)
{
    Str_ConvertCase(in, out, size, UTF8_ToLowerChar);
}

void Str_ToUpper(const char *in, char *out, std::size_t size)
{
    Str_ConvertCase(in, out, size, UTF8_ToUpperChar);
}
