// Tests of UTF-8 and one-byte-per-character text: counting, positions,
// decoding, encoding, padding and case, each in both modes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/cmd.h"
#include "core/cvar.h"
#include "core/utf8lib.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"

namespace {

void UTF8Test_SetMode(bool on)
{
    utf8_enable.integer = on;
}

std::string UTF8Test_Repeat(char byte, int count)
{
    return std::string(std::size_t(count), byte);
}

// Seven invalid lead bytes: a search from the first finds nothing in its window.
const std::string SEVEN_F5 = UTF8Test_Repeat('\xF5', 7);
const std::string EIGHT_80 = UTF8Test_Repeat('\x80', 8);

}  // namespace

TEST(UTF8Strlen, CountsValidAndSkipsOverlongTruncatedAndOutOfRange)
{
    const struct { std::string text; std::size_t off, on; } cases[] = {
        {"\xC3\xA9", 2, 1},
        {"a\x80" "b", 3, 2},                      // a stray continuation byte counts nothing
        {"\xC0\xAF", 2, 0},                       // overlong '/'
        {"\xF8\x88\x80\x80\x80", 5, 0},           // five-byte form
        {"\xE0\x80\xAF", 3, 0},                   // overlong three-byte form
        {"\xF4\x90\x80\x80", 4, 0},               // above U+10FFFF
        {"\xEF\xBF\xBF", 3, 1},                   // U+FFFF
        {"\xF4\x8F\xBF\xBF", 4, 0},               // U+10FFFF is refused
        {"\xF4\x8F\xBF\xBE", 4, 1},               // U+10FFFE is the last accepted
        {"\xF0\x9F\x98\x80", 4, 1},               // U+1F600
        {"\xED\xA0\x80" "a", 4, 2},               // a surrogate is a character
        {"\xC3" "A", 2, 1},                       // the lead gives way to the ASCII byte after it
        {"a\xE2\x82", 3, 1},                      // truncated at the terminator
        {"a" + SEVEN_F5 + "b", 9, 1},             // no character within the window ends the count
        {"a" + UTF8Test_Repeat('\xF5', 6) + "b", 8, 2},
        {"a" + EIGHT_80 + "b", 10, 2},            // continuation bytes are skipped one by one
        {"a\xE0\x80\xAF\xE0\x80\xAF" "b", 8, 2},  // b is the seventh byte of the search
        {"a\xE0\x80\xAF\xE0\x80\xAF\xE0\x80\xAF" "b", 11, 1},
        {"abcdefghij\xC3\xA9klmnopqrstu\xE2\x82\xAC", 26, 23},  // across the eight-byte ASCII steps
        {"", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        UTF8Test_SetMode(false);
        EXPECT_EQ(UTF8_Strlen(c.text.c_str()), c.off);
        UTF8Test_SetMode(true);
        EXPECT_EQ(UTF8_Strlen(c.text.c_str()), c.on);
    }
}

TEST(UTF8StrnLen, CountsOnlyCharactersWithinTheBytes)
{
    const struct { std::string text; std::size_t n, off, on; } cases[] = {
        {"a\xC3\xA9", 2, 2, 1},                   // the two-byte character does not fit
        {"a\xC3\xA9", 3, 3, 2},
        {"a\xC3\xA9", 100, 3, 2},
        {"a\xC3\xA9", 0, 0, 0},
        {"a" + SEVEN_F5 + "b", 100, 9, 2},        // the window is every remaining byte
        {"a" + SEVEN_F5 + "b", 8, 8, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text) + " n=" + std::to_string(c.n));
        UTF8Test_SetMode(false);
        EXPECT_EQ(UTF8_StrnLen(c.text.c_str(), c.n), c.off);
        UTF8Test_SetMode(true);
        EXPECT_EQ(UTF8_StrnLen(c.text.c_str(), c.n), c.on);
    }
}

TEST(UTF8StrnLen, ReadsNothingPastTheCount)
{
    const std::vector<char> bytes = {'a', '\xC3'};   // not terminated: the sanitizer sees an overrun
    for (bool on : {false, true}) {
        UTF8Test_SetMode(on);
        EXPECT_EQ(UTF8_StrnLen(bytes.data(), bytes.size()), on ? 1u : 2u);
    }
}

TEST(UTF8BytesForChars, TakesWholeCharacters)
{
    const struct { std::string text; std::size_t n, off, on; } cases[] = {
        {"a\xC3\xA9" "b", 2, 2, 3},
        {"a\xC3\xA9" "b", 0, 0, 0},
        {"a\xC3\xA9" "b", 10, 4, 4},
        {"a\x80\x80" "b", 2, 2, 4},               // skipped bytes are taken along
        {"a" + SEVEN_F5 + "b", 5, 5, 1},
        {"abcdefghijkl", 3, 3, 3},
        {"abcdefghijkl", 9, 9, 9},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text) + " n=" + std::to_string(c.n));
        UTF8Test_SetMode(false);
        EXPECT_EQ(UTF8_BytesForChars(c.text.c_str(), c.n), c.off);
        UTF8Test_SetMode(true);
        EXPECT_EQ(UTF8_BytesForChars(c.text.c_str(), c.n), c.on);
    }
}

TEST(UTF8ByteOffset, FindsCharacterStartsOrMinusOne)
{
    constexpr std::size_t UNTOUCHED = 99;
    struct result_t { int offset; std::size_t length; };
    const struct { std::string text; std::size_t index; result_t off, on; } cases[] = {
        {"a\xC3\xA9" "b", 1, {1, 1}, {1, 2}},
        {"a\xC3\xA9" "b", 2, {2, 1}, {3, 1}},
        {"a\xC3\xA9" "b", 3, {3, 1}, {-1, UNTOUCHED}},
        {"a\xC3\xA9" "b", 4, {4, 1}, {-1, UNTOUCHED}},   // one past the last byte is still an offset
        {"a\xC3\xA9" "b", 5, {-1, 0}, {-1, UNTOUCHED}},
        {"\x80\x80" "A", 0, {0, 1}, {2, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text) + " index=" + std::to_string(c.index));
        for (bool on : {false, true}) {
            UTF8Test_SetMode(on);
            const result_t &want = on ? c.on : c.off;
            std::size_t length = UNTOUCHED;
            EXPECT_EQ(UTF8_ByteOffset(c.text.c_str(), c.index, &length), want.offset) << "on=" << on;
            EXPECT_EQ(length, want.length) << "on=" << on;
        }
    }
}

TEST(UTF8CharIndex, GivesIndexAndDistanceIntoACharacter)
{
    const std::string text = "a\xC3\xA9" "b";
    const struct { std::size_t offset; int index; std::size_t remainder; } cases[] = {
        {0, 0, 0},
        {1, 1, 0},
        {2, 2, 1},     // inside the two-byte character: the index after it
        {3, 2, 0},
        {4, 3, 0},
        {50, 3, 0},
    };
    UTF8Test_SetMode(true);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.offset);
        std::size_t remainder = 99;
        EXPECT_EQ(UTF8_CharIndex(text.c_str(), c.offset, &remainder), c.index);
        EXPECT_EQ(remainder, c.remainder);
    }
    std::size_t remainder = 99;
    EXPECT_EQ(UTF8_CharIndex(("a" + SEVEN_F5 + "b").c_str(), 5, &remainder), -1);
    // A character found by a search that begins at the offset is counted.
    EXPECT_EQ(UTF8_CharIndex("\xC3" "AB", 1, &remainder), 1);
    EXPECT_EQ(remainder, 0u);

    UTF8Test_SetMode(false);
    EXPECT_EQ(UTF8_CharIndex(text.c_str(), 2, &remainder), 2);
    EXPECT_EQ(remainder, 0u);
}

TEST(UTF8PrevCharOffset, MovesOneCharacterLeft)
{
    const struct { std::string text; std::size_t position, off, on; } cases[] = {
        {"a\xC3\xA9" "b", 3, 2, 1},
        {"a\xC3\xA9" "b", 1, 0, 0},
        {"a\xC3\xA9" "b", 0, 0, 0},
        {"a\xC3\xA9" "b", 4, 3, 3},
        {"a\xC3\xA9" "b", 2, 1, 1},               // from inside a character: its start
        {"\xC3\xA9\xC3\xA9", 4, 3, 2},
        {"a" + SEVEN_F5 + "b", 9, 8, 0},          // nothing found after the a
        {"\xF5\xC3\xA9", 3, 2, 1},                // a character found by a search, ending at the position
        {"\xF5\xC3\xA9\x80", 4, 3, 0},          // after a search the last start is where it began
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text) + " position=" + std::to_string(c.position));
        UTF8Test_SetMode(false);
        EXPECT_EQ(UTF8_PrevCharOffset(c.text.c_str(), c.position), c.off);
        UTF8Test_SetMode(true);
        EXPECT_EQ(UTF8_PrevCharOffset(c.text.c_str(), c.position), c.on);
    }
}

TEST(UTF8DecodeChar, DecodesAsUTF8InBothModes)
{
    const struct { std::string text; std::uint32_t value; std::size_t next; } cases[] = {
        {"\x80\x80" "A", 0x41, 3},
        {EIGHT_80 + "A", 0, 7},                   // nothing within seven bytes
        {UTF8Test_Repeat('\x80', 6) + "\xC3\xA9", 0xE9, 8},   // a character may end past the window
        {"", 0, 0},
        {"\xC3\xA9", 0xE9, 2},
        {"\xDF\xBF", 0x7FF, 2},
        {"\xE0\xA0\x80", 0x800, 3},
        {"\xF0\x9F\x98\x80", 0x1F600, 4},
        {"\xED\xA0\x80", 0xD800, 3},
        {"\xF4\x8F\xBF\xBF", 0, 4},               // refused, then the terminator
        {"\xE2\x82", 0, 2},                       // truncated: stops at the terminator
        {"\xC3" "A", 0x41, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        for (bool on : {false, true}) {
            UTF8Test_SetMode(on);
            const char *next = nullptr;
            EXPECT_EQ(UTF8_DecodeChar(c.text.c_str(), &next), c.value);
            EXPECT_EQ(next, c.text.c_str() + c.next);
        }
    }
}

TEST(UTF8DecodeCharN, StopsAtTheLimit)
{
    const struct { std::vector<char> bytes; std::uint32_t value; std::size_t next; } cases[] = {
        {{'\xC3'}, 0, 1},                         // the continuation would lie past the limit
        {{'\xC3', '\xA9'}, 0xE9, 2},
        {{'\x80', '\x80'}, 0, 2},
        {{}, 0, 0},
        {{'\x80', '\x80', '\x80', '\x80', '\x80', '\x80', '\x80', '\x80', 'A'}, 0x41, 9},  // the limit is the window
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        const char *next = nullptr;
        EXPECT_EQ(UTF8_DecodeCharN(c.bytes.data(), &next, c.bytes.size()), c.value);
        EXPECT_EQ(next, c.bytes.data() + c.next);
    }
}

TEST(UTF8EncodeChar, WritesBySizeAndMode)
{
    constexpr char SENTINEL = '#';
    const struct { bool on; std::uint32_t codepoint; std::size_t size; int result; std::string out; } cases[] = {
        {true, 0xE9, 3, 2, "\xC3\xA9"},
        {true, 0xE9, 2, -1, ""},                  // too small: the empty text
        {true, 0x110000, 8, 0, "#"},              // nothing written
        {true, 0, 8, 0, "#"},
        {true, 0x41, 0, 0, "#"},
        {true, 0x41, 1, -1, ""},                  // room for the terminator only
        {true, 0x41, 2, 1, "A"},
        {true, 0x7FF, 3, 2, "\xDF\xBF"},
        {true, 0x800, 3, -1, ""},
        {true, 0x800, 4, 3, "\xE0\xA0\x80"},
        {true, 0xFFFF, 4, 3, "\xEF\xBF\xBF"},
        {true, 0x10000, 4, -1, ""},
        {true, 0x10000, 5, 4, "\xF0\x90\x80\x80"},
        {true, 0x10FFFF, 5, 4, "\xF4\x8F\xBF\xBF"},
        {false, 0xE0E9, 2, 1, "\xE9"},            // the private-use byte map, back to a byte
        {false, 0x1E9, 2, 1, "\xE9"},             // the low byte
        {false, 0x41, 1, -1, ""},
        {false, 0, 4, 0, "#"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "on=" << c.on << " U+" << std::hex << c.codepoint << " size=" << c.size);
        UTF8Test_SetMode(c.on);
        char out[8] = {SENTINEL, 0};
        EXPECT_EQ(UTF8_EncodeChar(c.codepoint, out, c.size), c.result);
        EXPECT_EQ(std::string(out), c.out);
    }
}

TEST(UTF8EncodeChar, RoundTripsThroughDecode)
{
    UTF8Test_SetMode(true);
    for (std::uint32_t codepoint : {0x1u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD800u, 0xDFFFu, 0xFFFDu, 0x10000u,
                                    0x10FFFEu}) {
        SCOPED_TRACE(codepoint);
        char out[UTF8_FIXED_BUFFER_SIZE];
        const int length = UTF8_EncodeChar(codepoint, out, sizeof(out));
        ASSERT_GT(length, 0);
        const char *next = nullptr;
        EXPECT_EQ(UTF8_DecodeChar(out, &next), codepoint);
        EXPECT_EQ(next, out + length);
    }
}

TEST(UTF8EncodeCharFixed, EncodesOrGivesNone)
{
    const struct { bool on; std::uint32_t codepoint; bool encoded; std::string out; } cases[] = {
        {true, 0xE9, true, "\xC3\xA9"},
        {true, 0x10FFFF, true, "\xF4\x8F\xBF\xBF"},
        {true, 0x110000, false, ""},
        {true, 0, false, ""},
        {false, 0xE0E9, true, "\xE9"},
        {false, 0x110041, true, "A"},             // with UTF-8 off every code point has a byte
        {false, 0, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "on=" << c.on << " U+" << std::hex << c.codepoint);
        UTF8Test_SetMode(c.on);
        char buffer[UTF8_FIXED_BUFFER_SIZE] = {};
        std::size_t length = 99;
        const char *result = UTF8_EncodeCharFixed(c.codepoint, &length, buffer);
        EXPECT_EQ(result != nullptr, c.encoded);
        EXPECT_EQ(std::string(buffer), c.out);
        EXPECT_EQ(length, c.encoded ? c.out.size() : 99u);
    }
}

TEST(UTF8DecodeString, StoresCodePointsWithinCapacity)
{
    using points_t = std::vector<std::uint32_t>;
    const struct { bool on; std::string text; std::size_t capacity; points_t out; } cases[] = {
        {true, "a\xC3\xA9" "b", 8, {0x61, 0xE9, 0x62}},
        {true, "a\xC3\xA9" "b", 3, {0x61, 0xE9}},
        {true, "a\xC3\xA9" "b", 1, {}},
        {true, "a" + EIGHT_80 + "b", 8, {0x61}},  // no character in the window ends it
        {false, "a\xC3\xA9\x01~", 8, {0x61, 0xE0C3, 0xE0A9, 0xE001, 0x7E}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text) + " capacity=" + std::to_string(c.capacity));
        UTF8Test_SetMode(c.on);
        points_t out(c.capacity, 0xDEAD);
        ASSERT_EQ(UTF8_DecodeString(out.data(), c.text.c_str(), c.capacity), c.out.size());
        points_t want = c.out;
        want.push_back(0);
        out.resize(want.size());
        EXPECT_EQ(out, want);
    }
    std::uint32_t untouched = 0xDEAD;
    EXPECT_EQ(UTF8_DecodeString(&untouched, "a", 0), 0u);
    EXPECT_EQ(untouched, 0xDEADu);
}

TEST(UTF8EncodeString, EncodesWhatFits)
{
    const struct { bool on; std::vector<std::uint32_t> points; std::size_t size; std::string out; } cases[] = {
        {true, {0x61, 0xE9, 0x62, 0}, 16, "a\xC3\xA9" "b"},
        {true, {0x61, 0xE9, 0x62, 0}, 3, "a"},    // the two-byte character does not fit
        {true, {0x61, 0x62, 0x63, 0}, 3, "ab"},   // at most size - 1 code points
        {true, {0x110000, 0x41, 0}, 8, ""},
        {false, {0xE0E9, 0x41, 0}, 8, "\xE9" "A"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.points) + " size=" + std::to_string(c.size));
        UTF8Test_SetMode(c.on);
        std::vector<char> out(c.size, '#');
        EXPECT_EQ(UTF8_EncodeString(out.data(), c.points.data(), c.size), c.out.size());
        EXPECT_EQ(std::string(out.data()), c.out);
    }
    char one = '#';
    const std::uint32_t a[] = {0x61, 0};
    EXPECT_EQ(UTF8_EncodeString(&one, a, 1), 0u);
    EXPECT_EQ(one, '#');
}

TEST(UTF8LengthNoColors, CountsVisibleCharacters)
{
    struct result_t { std::size_t count; bool valid; };
    const struct { std::string text; std::size_t limit; result_t off, on; } cases[] = {
        {"^1\xC3\xA9", 0, {2, true}, {1, true}},
        {"ab^", 0, {3, false}, {3, false}},
        {"^1ab^^c^xF0Fd", 0, {5, true}, {5, true}},
        {"^xZZ", 0, {4, true}, {4, true}},
        {"^\xC3\xA9", 0, {3, true}, {2, true}},   // the caret takes the lead; its continuation is skipped
        {"\xC3\xA9\xC3\xA9", 3, {3, true}, {1, true}},   // the second would end past the limit
        {"^x123", 4, {4, true}, {4, true}},       // the hexadecimal digits must lie within the limit
        {"ab^c", 3, {3, false}, {3, false}},      // a caret at the limit is a lone caret
        {"a" + SEVEN_F5 + "b", 0, {9, true}, {1, true}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text) + " limit=" + std::to_string(c.limit));
        for (bool on : {false, true}) {
            UTF8Test_SetMode(on);
            const result_t &want = on ? c.on : c.off;
            bool valid = !want.valid;
            EXPECT_EQ(UTF8_LengthNoColors(c.text.c_str(), c.limit, &valid), want.count) << "on=" << on;
            EXPECT_EQ(valid, want.valid) << "on=" << on;
            EXPECT_EQ(UTF8_LengthNoColors(c.text.c_str(), c.limit, nullptr), want.count) << "on=" << on;
        }
    }
}

TEST(UTF8FormatPadded, PadsAndCutsInCharacters)
{
    const struct { bool on; std::string text; bool left; int min, max; std::string out; } cases[] = {
        {true, "\xC3\xA9", false, 4, 10, "   \xC3\xA9"},
        {false, "\xC3\xA9", false, 4, 10, "  \xC3\xA9"},
        {true, "h\xC3\xA9llo", true, 6, 3, "h\xC3\xA9l   "},
        {false, "hello", true, 4, 2, "he  "},
        {true, "hello", false, 2, 3, "hel"},
        {true, "h\xC3\xA9", false, 3, -1, " h\xC3\xA9"},   // a negative maximum cuts nothing
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text) + " on=" + std::to_string(c.on));
        UTF8Test_SetMode(c.on);
        char out[64];
        EXPECT_EQ(UTF8_FormatPadded(out, sizeof(out), c.text.c_str(), c.left, c.min, c.max), int(c.out.size()));
        EXPECT_EQ(std::string(out), c.out);
    }
}

TEST(UTF8FormatPaddedColorAware, LeavesColourCodesUncounted)
{
    const struct { bool on; std::string text; bool left; int min, max; std::string out; } cases[] = {
        {true, "^1ab", true, 3, 10, "^1ab "},
        {false, "^1ab", true, 3, 10, "^1ab "},
        {true, "^xF0Fab", false, 4, 10, "  ^xF0Fab"},
        {true, "^^ab", false, 0, 2, "^^a"},       // two carets show one
        {true, "a^1b", false, 0, 1, "a"},
        {true, "^a", true, 3, 10, "^a "},         // a lone caret shows
        {true, "\xC3\xA9" "b", false, 3, 1, "  \xC3\xA9"},
        {false, "\xC3\xA9" "b", false, 3, 1, "  \xC3"},
        {true, "\x80" "ab", false, 0, 1, "\x80" "a"},
        {true, "", false, 2, 5, "  "},
        {true, "ab", false, 2, 0, "  "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text) + " on=" + std::to_string(c.on));
        UTF8Test_SetMode(c.on);
        char out[64];
        EXPECT_EQ(UTF8_FormatPaddedColorAware(out, sizeof(out), c.text.c_str(), c.left, c.min, c.max),
                  int(c.out.size()));
        EXPECT_EQ(std::string(out), c.out);
    }
}

TEST(UTF8CaseMapping, FollowsUnicode60SimpleMappings)
{
    const struct { std::uint32_t codepoint, upper, lower; } cases[] = {
        {0x61, 0x41, 0x61},
        {0x41, 0x41, 0x61},
        {0xE9, 0xC9, 0xE9},
        {0x131, 0x49, 0x131},                     // dotless i
        {0x17F, 0x53, 0x17F},                     // long s
        {0x130, 0x130, 0x69},                     // capital I with dot above
        {0x1E9E, 0x1E9E, 0xDF},                   // capital sharp s lowers; the sharp s has no capital
        {0xDF, 0xDF, 0xDF},
        {0x345, 0x399, 0x345},
        {0x1F80, 0x1F88, 0x1F80},
        {0x24D0, 0x24B6, 0x24D0},
        {0x2C65, 0x23A, 0x2C65},
        {0xFF41, 0xFF21, 0xFF41},
        {0x10428, 0x10400, 0x10428},
        {0x10400, 0x10400, 0x10428},
        {0x526, 0x526, 0x527},                    // new in 6.0
        {0xA7A0, 0xA7A0, 0xA7A1},                 // new in 6.0
        {0x266, 0x266, 0x266},                    // its capital came in 6.1
        {0x10D0, 0x10D0, 0x10D0},                 // later versions give Georgian letters capitals
        {0x13A0, 0x13A0, 0x13A0},                 // Cherokee small letters came in 8.0
        {0x1C80, 0x1C80, 0x1C80},                 // added in 9.0
        {0x10FFFF, 0x10FFFF, 0x10FFFF},
        {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << c.codepoint);
        EXPECT_EQ(UTF8_ToUpperChar(c.codepoint), c.upper);
        EXPECT_EQ(UTF8_ToLowerChar(c.codepoint), c.lower);
    }
}

TEST(UTF8StrCase, ConvertsCopiesInBothModes)
{
    using convert_t = void (*)(const char *, char *, std::size_t);
    const struct { bool on; convert_t convert; std::string in; std::size_t size; std::string out; } cases[] = {
        {true, Str_ToUpper, "\xC3\xA9", 8, "\xC3\x89"},
        {true, Str_ToUpper, "\xC3\x9F", 8, "\xC3\x9F"},
        {false, Str_ToUpper, "\xC3\xA9", 8, "\xC3\xA9"},
        {false, Str_ToUpper, "abc-xyz", 8, "ABC-XYZ"},
        {false, Str_ToLower, "ABC-XYZ", 8, "abc-xyz"},
        {false, Str_ToUpper, "abcd", 3, "AB"},
        {true, Str_ToLower, "ABC", 1, ""},
        {false, Str_ToLower, "ABC", 1, ""},
        {true, Str_ToUpper, "\xC4\xB1x", 8, "IX"},               // shorter than its source
        {true, Str_ToLower, "\xE1\xBA\x9E", 8, "\xC3\x9F"},
        {true, Str_ToLower, "\xC4\xB0", 8, "i"},
        {true, Str_ToUpper, "a\xC3\xA9", 3, "A"},                // the second does not fit
        {true, Str_ToUpper, "a" + EIGHT_80 + "b", 16, "A"},      // no valid character ends it
        {true, Str_ToUpper, "\xC8\xBF", 4, "\xE2\xB1\xBE"},      // longer than its source
        {true, Str_ToUpper, "\xC8\xBF", 3, ""},                  // ... and then it does not fit
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in) + " on=" + std::to_string(c.on) + " size=" +
                     std::to_string(c.size));
        UTF8Test_SetMode(c.on);
        std::vector<char> out(c.size, '#');
        c.convert(c.in.c_str(), out.data(), c.size);
        EXPECT_EQ(std::string(out.data()), c.out);
    }
    char untouched = '#';
    Str_ToLower("A", &untouched, 0);
    EXPECT_EQ(untouched, '#');
}

TEST(UTF8Enable, RegisteredOffAndReadAtEveryCall)
{
    const enginestate_guard_t engine_state;
    Memory_Init();
    Cmd_Init();
    UTF8_Init();
    cvar_t *var = Cvar_FindVar("utf8_enable");
    ASSERT_EQ(var, &utf8_enable);
    EXPECT_STREQ(var->string, "0");
    EXPECT_TRUE(var->flags & CVAR_SAVE);
    EXPECT_EQ(UTF8_Strlen("\xC3\xA9"), 2u);
    Cvar_SetQuick(var, "1");
    EXPECT_EQ(UTF8_Strlen("\xC3\xA9"), 1u);
    Cvar_SetQuick(var, "0");
    EXPECT_EQ(UTF8_Strlen("\xC3\xA9"), 2u);
}
