// common_text.h - tokenizers, bounded formatting, colour codes, info strings
// and the small text helpers the whole engine shares. Nothing here allocates.
#pragma once
#include <cstdarg>
#include <cstddef>

constexpr std::size_t TOKEN_BUFFER_SIZE = 16384;  // a token keeps at most 16383 bytes
constexpr char STR_COLOR_TAG = '^';               // ^0..^9, ^^ for one caret
constexpr char STR_COLOR_RGB_TAG = 'x';           // ^xRGB, three hexadecimal digits
constexpr int STR_BRACELIST_MAX_ITEMS = 257;
constexpr std::size_t STR_BRACELIST_ITEM_SIZE = 512;

// The program's command line; argument 0 is the program name.
struct program_args_t {
    int argc = 0;
    const char *const *argv = nullptr;
};

// Every tokenizer empties this, then leaves the token it found in it. Read the
// token before the next tokenizer call anywhere in the program.
extern char token_buffer[TOKEN_BUFFER_SIZE];
extern program_args_t program_args;

// Tokenizers: each advances *cursor past one token and returns true, or returns
// false at the end of the text and sets *cursor to null (a null cursor gives
// false at once).
bool Token_ParseBasic(const char **cursor, bool returnnewlines, bool parsebackslash, bool parsecomments);
bool Token_ParseZHStyle(const char **cursor, bool returnnewlines);
bool Token_ParseVMTokenize(const char **cursor, bool returnnewlines);
bool Token_ParseConsole(const char **cursor);

// The index (1 or more) of the first argument after argument 0 equal to the
// text, 0 when absent.
int Args_FindSwitch(const char *text);

// Word wrapping. The word-width callback may lower *length to the part of the
// word that fits in the available width; it is first called once with no word
// (a preparation call) and once with " " to learn the width of a space.
using str_wordwidth_fn_t = float (*)(void *context, const char *word, int *length, float availablewidth);
using str_line_fn_t = int (*)(void *context, const char *line, int length, float usedwidth, bool continuation);
// Returns the sum of the line callback's results.
int Str_WordWrap(const char *text, int length, float continuationwidth, float maxwidth,
                 str_wordwidth_fn_t wordwidth, void *wordcontext, str_line_fn_t line, void *linecontext);

// Bounded formatting into a buffer of size >= 1 that always ends terminated.
// The length of the text, or -1 when formatting failed or the text was cut.
[[gnu::format(printf, 3, 4)]] int Str_SNPrintf(char *buffer, std::size_t size, const char *format, ...);
[[gnu::format(printf, 3, 0)]] int Str_VSNPrintf(char *buffer, std::size_t size, const char *format, va_list args);
// The same, returning the buffer for use inline.
[[gnu::format(printf, 3, 4)]] char *Str_FormatToBuffer(char *buffer, std::size_t size, const char *format, ...);

// Colour codes, one byte per character. A limit of 0 means up to the
// terminator. *valid (when given) becomes false when the text ends in a lone
// caret, which would join with whatever is appended.
std::size_t Str_LengthNoColors(const char *text, std::size_t limit, bool *valid);
// Copies the input without colour codes; with escapecarets the carets that
// survive are doubled so the output can be shown again as is. False when the
// output was too small (it is still terminated).
bool Str_StripColorCodes(const char *in, std::size_t limit, char *out, std::size_t outsize, bool escapecarets);

// Info strings: "\key\value\key\value...". Refused keys and values print a
// message and change nothing.
char *InfoString_GetValue(const char *info, const char *key, char *value, std::size_t valuesize);
void InfoString_SetValue(char *info, std::size_t infosize, const char *key, const char *value);
void InfoString_Print(const char *info);

// Replaces the first n bytes by their base64 text (no terminator). The encoded
// length, or 0 when it would not fit in size bytes.
std::size_t Str_Base64EncodeInPlace(unsigned char *buffer, std::size_t n, std::size_t size);

// The fraction nearest to value with a denominator of at most maxdenominator;
// ties keep the smaller denominator.
void Math_NearestFraction(int *numerator, int *denominator, int maxdenominator, double value);

// True when one text is a prefix of the other (equal texts included).
bool Str_PrefixMatch(const char *a, const char *b);
// The value of a hexadecimal digit, or -1.
int Str_HexDigitValue(char c);

// Splits one line of *cursor into argv (tokens copied into store) and moves the
// cursor past its line ending. The number of arguments, or -1 when argv or the
// store is too small. Text from commentprefix (when given and not empty) at a
// token's start to the end of the line is skipped.
int Str_TokenizeLine(const char **cursor, char **argv, int capacity, char *store, std::size_t storesize,
                     const char *commentprefix);

// Reads "{ item, item, ... }" (script-source tokens). The items live in one
// static table, replaced by the next call; *count gets their number. Null for
// a malformed list or more than STR_BRACELIST_MAX_ITEMS items.
const char *const *Str_ParseBraceList(const char *text, int *count);
