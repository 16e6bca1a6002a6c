// utf8lib.h - text as UTF-8 or as one byte per character, chosen by utf8_enable:
// counting, positions, decoding, encoding, padding and case. Decoding is
// forgiving: invalid bytes are skipped, never reported.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/cvar.h"

// Byte length of a sequence by its first byte; 0 for continuation bytes, for
// C0/C1 (only overlong forms) and for F5..FF (beyond U+10FFFF).
inline constexpr std::array<std::uint8_t, 256> utf8_sequence_lengths = [] {
    std::array<std::uint8_t, 256> lengths{};
    for (int b = 0; b < 256; ++b)
        lengths[b] = b < 0x80 ? 1 : b < 0xC2 ? 0 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF5 ? 4 : 0;
    return lengths;
}();

// The smallest value a sequence of each length may hold; below it is overlong.
inline constexpr std::array<std::uint32_t, 5> utf8_minimum_code_points = {1, 1, 0x80, 0x800, 0x10000};

// The code point of each byte with UTF-8 off: 32..127 stand for themselves,
// the rest move to the private-use area at U+E000 + byte.
inline constexpr std::uint32_t UTF8_BYTE_MAP_BASE = 0xE000;
inline constexpr std::array<std::uint32_t, 256> utf8_byte_map = [] {
    std::array<std::uint32_t, 256> map{};
    for (std::uint32_t b = 0; b < 256; ++b)
        map[b] = b >= 32 && b < 128 ? b : UTF8_BYTE_MAP_BASE + b;
    return map;
}();

// 0: one byte is one character. Read at every call, never cached.
extern cvar_t utf8_enable;

void UTF8_Init();

// Counting and positions; texts are zero-terminated unless a byte count is given.
std::size_t UTF8_Strlen(const char *text);
// Characters lying wholly within the first n bytes.
std::size_t UTF8_StrnLen(const char *text, std::size_t n);
// Bytes taken by the first n characters.
std::size_t UTF8_BytesForChars(const char *text, std::size_t n);
// Byte offset of character index (0-based) and its byte length, or -1.
int UTF8_ByteOffset(const char *text, std::size_t index, std::size_t *length);
// Character index of a byte offset, or -1; *remainder is how far the offset
// lies inside a character (the index is then the one after that character).
int UTF8_CharIndex(const char *text, std::size_t offset, std::size_t *remainder);
// Start of the character before the byte position (a cursor moving left).
std::size_t UTF8_PrevCharOffset(const char *text, std::size_t position);
// Visible characters, colour codes not counted; a limit of 0 reads to the
// terminator. *valid (when given) becomes false for a trailing lone caret.
std::size_t UTF8_LengthNoColors(const char *text, std::size_t limit, bool *valid);

// Decoding always reads UTF-8, whatever utf8_enable says. 0 at the terminator
// (*next there) or when no character starts within seven bytes (*next where
// the search stopped).
std::uint32_t UTF8_DecodeChar(const char *text, const char **next);
// The same, reading nothing at or past text + limit.
std::uint32_t UTF8_DecodeCharN(const char *text, const char **next, std::size_t limit);
// Writes the character and a terminator: the bytes written without it; 0 when
// nothing is written (size 0, code point 0, beyond U+10FFFF); -1 when it did
// not fit (the output is then the empty text).
int UTF8_EncodeChar(std::uint32_t codepoint, char *out, std::size_t size);
// Into a buffer of at least UTF8_FIXED_BUFFER_SIZE bytes, terminated; null for
// code point 0 and (UTF-8 on) beyond U+10FFFF, *length then left alone.
inline constexpr std::size_t UTF8_FIXED_BUFFER_SIZE = 5;
char *UTF8_EncodeCharFixed(std::uint32_t codepoint, std::size_t *length, char *buffer);
// Code points into an array of capacity entries, 0-terminated: their number.
std::size_t UTF8_DecodeString(std::uint32_t *codepoints, const char *text, std::size_t capacity);
// A 0-terminated code-point array into text: the bytes written.
std::size_t UTF8_EncodeString(char *out, const std::uint32_t *codepoints, std::size_t size);

// Padding in characters for the script formatter: the result of Str_SNPrintf.
int UTF8_FormatPadded(char *out, std::size_t size, const char *text, bool leftalign, int minwidth,
                      int maxwidth);
// The same with colour codes not counted as characters.
int UTF8_FormatPaddedColorAware(char *out, std::size_t size, const char *text, bool leftalign,
                                int minwidth, int maxwidth);

// Simple case mappings of Unicode 6.0; unmapped code points come back as they are.
std::uint32_t UTF8_ToUpperChar(std::uint32_t codepoint);
std::uint32_t UTF8_ToLowerChar(std::uint32_t codepoint);
// Case-converted, always terminated copy (size 0 writes nothing) into an output
// apart from the input: a character may change its byte length. With UTF-8 off
// only A-Z and a-z change.
void Str_ToLower(const char *in, char *out, std::size_t size);
void Str_ToUpper(const char *in, char *out, std::size_t size);
