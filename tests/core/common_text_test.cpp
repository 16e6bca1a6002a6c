// Tokenizers, bounded formatting, colour codes, info strings and the small
// text helpers.
#include "core/common_text.h"
#include "fixtures/engine_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

namespace {

using tokenizer_t = std::function<bool(const char **)>;
using tokens_t = std::vector<std::string>;

// Every token of text; also checks that the end leaves a null cursor and an
// empty token.
tokens_t Text_AllTokens(const char *text, const tokenizer_t &parse)
{
    // Each token is copied out, because token_buffer is a single shared buffer that the next parse
    // call overwrites.
    tokens_t tokens;
    const char *cursor = text;
    while (parse(&cursor)) {
        tokens.emplace_back(token_buffer);
        if (tokens.size() > 100)   // a tokenizer that stopped advancing
            break;
    }
    EXPECT_EQ(cursor, nullptr);
    EXPECT_STREQ(token_buffer, "");
    return tokens;
}

// Binds the three switches to the one-argument form that the other tokenizers have. The lambda
// copies them, since it is used long after this function has returned.
tokenizer_t Text_Basic(bool newlines, bool backslash, bool comments)
{
    return [=](const char **c) { return Token_ParseBasic(c, newlines, backslash, comments); };
}

// The second argument decides whether a line end is returned as a "\n" token or skipped as a
// blank, hence the pairs of tokenizers with and without the _nl ending.
const tokenizer_t text_zhstyle = [](const char **c) { return Token_ParseZHStyle(c, false); };
const tokenizer_t text_zhstyle_nl = [](const char **c) { return Token_ParseZHStyle(c, true); };
const tokenizer_t text_vmtokenize = [](const char **c) { return Token_ParseVMTokenize(c, false); };
const tokenizer_t text_vmtokenize_nl = [](const char **c) { return Token_ParseVMTokenize(c, true); };
const tokenizer_t text_console = [](const char **c) { return Token_ParseConsole(c); };

// One row of a token table: out lists every token in order, including empty ones from "" and "\n"
// tokens. The tokenizer sits in the row so that a table can mix switches.
struct text_token_case_t {
    const char *name;
    tokenizer_t parse;
    const char *in;
    tokens_t out;
};

void Text_CheckTokenCases(const std::vector<text_token_case_t> &cases)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Text_AllTokens(c.in, c.parse), c.out);
    }
}

} // namespace

// Covers what each switch turns on and what stays the same without it. Quotes group text under all
// settings, while comments, newline tokens and backslash escapes each depend on their own switch.
TEST(TextTokenBasic, QuotesCommentsNewlinesAndEscapes)
{
    const tokenizer_t plain = Text_Basic(false, false, false);
    const tokenizer_t comments = Text_Basic(false, false, true);
    const tokenizer_t comments_nl = Text_Basic(true, false, true);
    const tokenizer_t nl = Text_Basic(true, false, false);
    const tokenizer_t backslash = Text_Basic(false, true, false);
    Text_CheckTokenCases({
        {"line comment", comments, "a \"b c\" // comment\nd", {"a", "b c", "d"}},
        {"line comment, newlines", comments_nl, "a \"b c\" // comment\nd", {"a", "b c", "\n", "d"}},
        {"CR LF is one newline", nl, "x\r\ny", {"x", "\n", "y"}},
        {"lone CR is a newline", nl, "x\ry", {"x", "\n", "y"}},
        {"comment ends before CR LF", comments_nl, "a // c\r\nb", {"a", "\n", "b"}},
        {"newlines skipped when not asked", plain, "a\r\n\nb\r", {"a", "b"}},
        {"slash star slash closes", comments, "/*/ a", {"a"}},
        {"block comment", comments, "a /* b\n c */d", {"a", "d"}},
        {"unclosed block comment", comments, "a /* never closed", {"a"}},
        {"no comments without the flag", plain, "a//b // c /* d", {"a//b", "//", "c", "/*", "d"}},
        {"slashes inside a word", comments, "a//b /x", {"a//b", "/x"}},
        {"comment marks inside quotes", comments, "\"// not /* a comment\"", {"// not /* a comment"}},
        {"escaped quote kept", backslash, "\"a\\\"b\" c", {"a\"b", "c"}},
        {"quote ends without escapes", plain, "\"a\\\"b\" c", {"a\\", "b\"", "c"}},
        {"escape sequences", backslash, "\"x\\ny\\tz\\\\w\\q\"", {"x\ny\tz\\wq"}},
        {"backslash ends the text", backslash, "\"ab\\", {"ab"}},
        {"unterminated quote", plain, "\"abc def", {"abc def"}},
        {"empty quotes", plain, "\"\" x", {"", "x"}},
        {"line ends inside quotes", nl, "\"a\nb\"", {"a\nb"}},
        {"empty text", plain, "", {}},
        {"only blanks", nl, " \t ", {}},
        {"braces are words", plain, "{ \"classname\" \"light\" }{x}", {"{", "classname", "light", "}{x}"}},
        {"control bytes are token bytes", plain, "a\x01" "b\x0c\x1f c", {"a\x01" "b\x0c\x1f", "c"}},
    });
}

// Runs one table through two tokenizers, so a change to the rules of one has to be made in the
// other too.
TEST(TextTokenScript, PunctuationQuotesAndComments)
{
    // Both script-style tokenizers follow the same rules.
    for (const auto &[name, parse, parse_nl] :
         {std::tuple{"ZHStyle", text_zhstyle, text_zhstyle_nl}, std::tuple{"VMTokenize", text_vmtokenize, text_vmtokenize_nl}}) {
        SCOPED_TRACE(name);
        // Brackets, commas, colons and semicolons stand alone even without blanks around them.
        // Either quote mark opens a string and the other one is plain text inside it. A quote
        // opens a string only at the start of a token: it's remains one word. Escapes and comments
        // need no switch here, and a slash followed by punctuation is a token of its own.
        Text_CheckTokenCases({
            {"call", parse, "f(a,b);", {"f", "(", "a", ",", "b", ")", ";"}},
            {"brackets and colon", parse, "[x]:{y}", {"[", "x", "]", ":", "{", "y", "}"}},
            {"single quotes with escape", parse, "'it\\'s'", {"it's"}},
            {"other quote inside", parse, "x 'y\" z'", {"x", "y\" z"}},
            {"escapes always on", parse, "\"a\\nb\\tc\\\\\"", {"a\nb\tc\\"}},
            {"quotes inside a word", parse, "word\"quote it's", {"word\"quote", "it's"}},
            {"comments always on", parse, "a/b //c\n/*d*/e", {"a/b", "e"}},
            {"slash before punctuation", parse, "/(", {"/", "("}},
            {"newline tokens", parse_nl, "a\nb\r\nc\rd", {"a", "\n", "b", "\n", "c", "\n", "d"}},
            {"no newline tokens", parse, "a\nb\r\nc", {"a", "b", "c"}},
            {"unterminated quote", parse, "'abc", {"abc"}},
            {"backslash ends the text", parse, "\"ab\\", {"ab"}},
            {"empty text", parse, "", {}},
        });
    }
}

// The console rules are the narrowest: braces and semicolons stay inside words, block comments do
// not exist and line ends are never returned.
TEST(TextTokenConsole, QuotesEscapesAndLineComments)
{
    Text_CheckTokenCases({
        {"two escapes only", text_console, "\"a\\\"b\\nc\"", {"a\"b\\nc"}},
        {"escaped backslash", text_console, "\"a\\\\b\" c", {"a\\b", "c"}},
        {"backslash before the end", text_console, "\"a\\", {"a\\"}},
        {"slashes inside a word", text_console, "echo x//y", {"echo", "x//y"}},
        {"only a line comment", text_console, "// only a comment", {}},
        {"comment to the line end", text_console, "a // b\nc", {"a", "c"}},
        {"no block comments", text_console, "a /* b */", {"a", "/*", "b", "*/"}},
        {"lone slash", text_console, "/ a", {"/", "a"}},
        {"no newline tokens", text_console, "a\nb\r\nc", {"a", "b", "c"}},
        {"braces and semicolons are words", text_console, "say {x};y", {"say", "{x};y"}},
        {"unterminated quote", text_console, "\"unterminated text", {"unterminated text"}},
        {"empty text", text_console, "", {}},
    });
}

// A token longer than the buffer is cut without an error, and the parser must still run to the
// token's real end.
TEST(TextTokenAll, LongTokensAreCutAndFullyConsumed)
{
    const std::string word(20000, 'w');
    // Basic appears with and without escapes, and the loop feeds each parser a bare word and a
    // quoted one, so that the length limit is checked on each of these routes.
    const struct {
        const char *name;
        tokenizer_t parse;
    } parsers[] = {
        {"basic", Text_Basic(false, false, false)},
        {"basic escapes", Text_Basic(false, true, false)},
        {"zhstyle", text_zhstyle},
        {"vmtokenize", text_vmtokenize},
        {"console", text_console},
    };
    for (const auto &p : parsers) {
        for (const std::string &text : {word + " next", "\"" + word + "\" next"}) {
            SCOPED_TRACE(std::string(p.name) + (text[0] == '"' ? " quoted" : " word"));
            // TOKEN_BUFFER_SIZE - 1 characters are kept, leaving room for the terminating zero. If
            // the excess were not consumed, the second token would be more w's instead of "next".
            EXPECT_EQ(Text_AllTokens(text.c_str(), p.parse), (tokens_t{std::string(TOKEN_BUFFER_SIZE - 1, 'w'), "next"}));
        }
    }
}

// A null cursor is how the end of a text is marked, so parsing again after the end must keep
// returning false.
TEST(TextTokenAll, NullCursorEmptiesTheToken)
{
    const std::function<bool(const char **)> parsers[] = {Text_Basic(true, true, true), text_zhstyle,
                                                          text_vmtokenize, text_console};
    for (const auto &parse : parsers) {
        // Leaves text from an earlier parse behind, so the test fails if the parser returns early
        // without emptying the buffer.
        std::strcpy(token_buffer, "stale");
        const char *cursor = nullptr;
        EXPECT_FALSE(parse(&cursor));
        EXPECT_STREQ(token_buffer, "");
    }
}

// The result is an index into the arguments, with 0 meaning not found. That is unambiguous because
// argument zero, the program itself, is never searched.
TEST(TextArgsFindSwitch, SkipsArgumentZeroAndFindsTheFirst)
{
    const enginestate_guard_t engine_state;
    // Argument zero is itself "-a", so a search that began there would return 0 instead of 1. Of
    // the two later copies the first one wins.
    const char *const argv[] = {"-a", "-a", "-b", "-a", nullptr};
    // The count of 4 leaves out the closing nullptr.
    program_args = {4, argv};
    EXPECT_EQ(Args_FindSwitch("-a"), 1);
    EXPECT_EQ(Args_FindSwitch("-b"), 2);
    EXPECT_EQ(Args_FindSwitch("-A"), 0);
    // A prefix is not enough; the whole argument has to match, including its case as the line
    // before shows.
    EXPECT_EQ(Args_FindSwitch("-"), 0);
    // The same array with a count of 1: the later "-a" entries are still there but out of range,
    // so the search must go by the count.
    program_args = {1, argv};
    EXPECT_EQ(Args_FindSwitch("-a"), 0);
}

namespace {

// One call of the line callback, as it was received. The default comparison tests the width for
// exact equality, which works because the widths here are small whole numbers.
struct text_wrapline_t {
    std::string text;
    float width;
    bool continuation;
    bool operator==(const text_wrapline_t &) const = default;
};

// Lets GoogleTest print a readable line when a comparison fails instead of the raw bytes of the
// struct.
std::ostream &operator<<(std::ostream &os, const text_wrapline_t &l)
{
    return os << '"' << l.text << "\" " << l.width << (l.continuation ? " cont" : "");
}

// Decides what Text_WordWidth does with a word: measure it whole, cut it to the space available,
// or claim that none of it fits.
enum text_measure_t { TEXT_MEASURE_BYTES, TEXT_MEASURE_CUT, TEXT_MEASURE_NOTHING };

// The context handed to both callbacks. A test sets measure before the call and afterwards reads
// the two logs, which hold the calls in order.
struct text_wrap_t {
    text_measure_t measure = TEXT_MEASURE_BYTES;
    std::vector<std::string> measured;        // every word-width call: word, length, available width
    std::vector<text_wrapline_t> lines;
};

// Each byte is one unit wide. CUT keeps what fits in the available width;
// NOTHING claims no byte of a word fits.
float Text_WordWidth(void *context, const char *word, int *length, float available)
{
    auto *wrap = static_cast<text_wrap_t *>(context);
    // Logged before *length can be changed below, so the log shows the length that was offered and
    // not the one that was kept. A null word is written as "(none)", as no string can be built
    // from it.
    wrap->measured.push_back((word ? std::string(word, *length) : "(none)") + "/" + std::to_string(*length) + "/" +
                             std::to_string(int(available)));
    // A null word or a negative available width asks for a plain measurement, so nothing is cut
    // even in the other two modes.
    if (!word || available < 0)
        return float(*length);
    // length is both input and output: lowering it tells the wrapper how many bytes of the word
    // were taken, and the rest is offered again for the next line.
    if (wrap->measure == TEXT_MEASURE_CUT && *length > available)
        *length = int(available);
    if (wrap->measure == TEXT_MEASURE_NOTHING)
        *length = 0;
    // Uses the length after any cut, so that the width matches the bytes kept.
    return float(*length);
}

// The fixed result of 10 stands for the height of one line, so the sum returned by the wrapper
// shows that it added up each call.
int Text_WrapLine(void *context, const char *line, int length, float width, bool continuation)
{
    static_cast<text_wrap_t *>(context)->lines.push_back({std::string(line, length), width, continuation});
    return 10;
}

} // namespace

TEST(TextWordWrap, BreaksAtSpacesAndKeepsOverlongWords)
{
    // max 10 takes "aaaa bbbb " (10 wide), and "cccc" starts the next line. A word of 12 stays
    // whole at max 5 when the callback does not cut it. With continuation 2, "bbbb" is reported as
    // 2 + 4 = 6, while "cc" after a newline has no continuation again. Spaces never cause a break.
    // If nothing fits, one byte is forced on each line, reported 6 wide at max 5, so the loop
    // still ends.
    const struct {
        const char *name;
        const char *text;
        // Optional because 0 and -5 are cases of their own: both give a single empty line, so no
        // number is left over to mean the whole text.
        std::optional<int> length;   // none: the whole text
        float continuation, max;
        text_measure_t measure;
        std::vector<text_wrapline_t> lines;
    } cases[] = {
        {"break before a word", "aaaa bbbb cccc", std::nullopt, 0, 10, TEXT_MEASURE_BYTES,
         {{"aaaa bbbb ", 10, false}, {"cccc", 4, true}}},
        {"overlong word stays", "abcdefghijkl xy", std::nullopt, 0, 5, TEXT_MEASURE_BYTES,
         {{"abcdefghijkl ", 13, false}, {"xy", 2, true}}},
        {"hard break resets", "aaaa bbbb\ncc", std::nullopt, 2, 6, TEXT_MEASURE_BYTES,
         {{"aaaa ", 5, false}, {"bbbb", 6, true}, {"cc", 2, false}}},
        {"spaces always fit", "ab      ", std::nullopt, 0, 3, TEXT_MEASURE_BYTES, {{"ab      ", 8, false}}},
        {"tabs belong to words", "a\tb c", std::nullopt, 0, 3, TEXT_MEASURE_BYTES, {{"a\tb ", 4, false}, {"c", 1, true}}},
        {"length before the terminator", "abc def", 5, 0, 10, TEXT_MEASURE_BYTES, {{"abc d", 5, false}}},
        {"empty", "abc", 0, 0, 10, TEXT_MEASURE_BYTES, {{"", 0, false}}},
        {"negative length", "abc", -5, 0, 10, TEXT_MEASURE_BYTES, {{"", 0, false}}},
        {"word cut by the callback", "abcdefgh", std::nullopt, 1, 3, TEXT_MEASURE_CUT,
         {{"ab", 2, false}, {"cd", 3, true}, {"ef", 3, true}, {"gh", 3, true}}},
        {"nothing fits: one byte per line", "ab", std::nullopt, 0, 5, TEXT_MEASURE_NOTHING,
         {{"a", 6, false}, {"b", 6, true}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        text_wrap_t wrap;
        wrap.measure = c.measure;
        const int length = c.length.value_or(int(std::strlen(c.text)));
        // Both callbacks share one context. The sum must be 10 for each expected line, so three
        // lines return 30.
        const int sum = Str_WordWrap(c.text, length, c.continuation, c.max, Text_WordWidth, &wrap, Text_WrapLine, &wrap);
        EXPECT_EQ(wrap.lines, c.lines);
        EXPECT_EQ(sum, 10 * int(c.lines.size()));
        // ASSERT stops the test before the two fixed entries are read from a list that is too
        // short.
        ASSERT_GE(wrap.measured.size(), 2u);
        // Two measurements come before any word, even for empty text: one with a null word and one
        // of a single space, both with an available width of -1. A callback has to cope with each
        // of them.
        EXPECT_EQ(wrap.measured[0], "(none)/0/-1");
        EXPECT_EQ(wrap.measured[1], " /1/-1");
    }
}

TEST(TextWordWrap, OffersTheWidthLeftAfterTheContinuation)
{
    text_wrap_t wrap;
    Str_WordWrap("ab cd", 5, 3, 10, Text_WordWidth, &wrap, Text_WrapLine, &wrap);
    // The callback is offered 10 - 3 = 7 for both words. The continuation is taken off even for
    // "ab", which stands on the first line and is not indented.
    EXPECT_EQ(wrap.measured, (std::vector<std::string>{"(none)/0/-1", " /1/-1", "ab/2/7", "cd/2/7"}));
}

// Both formatters write at most size bytes including the zero. They differ in what they return: a
// length or -1 for one, the buffer for the other.
TEST(TextFormat, CutsTerminatesAndReportsTheCut)
{
    // Size 4 holds three characters and the zero, so "abc" returns 3 and "abcd" is cut and returns
    // -1. This is unlike standard snprintf, which returns the length that was needed.
    const struct {
        std::size_t size;
        const char *text;
        const char *out;
        int result;
    } cases[] = {
        {4, "abcdef", "abc", -1},
        {4, "abcd", "abc", -1},
        {4, "abc", "abc", 3},
        {1, "a", "", -1},
        {1, "", "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        char buffer[8];
        std::memset(buffer, 'z', sizeof(buffer));
        EXPECT_EQ(Str_SNPrintf(buffer, c.size, "%s", c.text), c.result);
        EXPECT_STREQ(buffer, c.out);
        EXPECT_EQ(buffer[c.size], 'z');   // nothing written past the size
        // Filled again, so text left by the first call cannot make the second one pass.
        std::memset(buffer, 'z', sizeof(buffer));
        // Returns the buffer itself, which allows use inside an expression but gives no sign that
        // the text was cut.
        EXPECT_EQ(Str_FormatToBuffer(buffer, c.size, "%s", c.text), buffer);
        EXPECT_STREQ(buffer, c.out);
    }
}

// Counts what would be seen on screen. Codes count as nothing, "^^" counts as one caret, and a
// caret that starts no complete code counts like other characters.
TEST(TextColors, LengthCountsVisibleCharacters)
{
    // A limit of 0 means the whole text. In "^1ab^^c^xF0Fd" the visible characters are a, b, ^, c
    // and d, so the length is 5. "^x" needs three hex digits in either case, otherwise it is
    // ordinary text. valid turns false only for a caret that ends the text or touches the limit,
    // and that caret is still counted.
    const struct {
        const char *text;
        std::size_t limit;
        std::size_t length;
        bool valid;
    } cases[] = {
        {"^1ab^^c^xF0Fd", 0, 5, true},
        {"ab^", 0, 3, false},
        {"^xZZ", 0, 4, true},
        {"^x12", 0, 4, true},
        {"^xaB9", 0, 0, true},
        {"^x123", 4, 4, true},   // the limit cuts the third digit
        {"ab^1", 3, 3, false},   // a caret at the limit is a trailing caret
        {"a^b", 0, 3, true},
        {"^^", 0, 1, true},
        {"abcdef", 2, 2, true},
        {"", 0, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " limit " + std::to_string(c.limit));
        // Starts as the opposite of the expected result, so the check fails if the function leaves
        // it unset.
        bool valid = !c.valid;
        EXPECT_EQ(Str_LengthNoColors(c.text, c.limit, &valid), c.length);
        EXPECT_EQ(valid, c.valid);
        // Callers that do not need the flag may pass null, and the length must not depend on it.
        EXPECT_EQ(Str_LengthNoColors(c.text, c.limit, nullptr), c.length);
    }
}

// With escape the output can itself be printed or stripped again without a leftover caret turning
// into a code; without it, "^^" comes out as a single caret.
TEST(TextColors, StripRemovesCodesAndEscapesCarets)
{
    // Stripping can join characters into something new, so with escape "^x1G" becomes "^^x1G" and
    // a caret at the end is doubled, while "^a" needs no change. Limit 4 cuts "abc^1d" after its
    // caret, which is then doubled as a last one. outsize includes the zero: "abc" into 3 bytes
    // gives "ab" and false, while "^1" into 1 byte is whole, since nothing visible was lost.
    const struct {
        const char *in;
        std::size_t limit, outsize;
        bool escape;
        const char *out;
        bool whole;
    } cases[] = {
        {"^2hi^^", 0, 64, false, "hi^", true},
        {"^2hi^^", 0, 64, true, "hi^^", true},
        {"^xF0Fok^9", 0, 64, true, "ok", true},
        {"^x1G", 0, 64, false, "^x1G", true},
        {"^x1G", 0, 64, true, "^^x1G", true},
        {"^a", 0, 64, true, "^a", true},
        {"ab^", 0, 64, false, "ab^", true},
        {"ab^", 0, 64, true, "ab^^", true},
        {"abc^1d", 4, 64, true, "abc^^", true},
        {"abc", 0, 3, false, "ab", false},
        {"ab", 0, 3, false, "ab", true},
        {"^^", 0, 2, true, "^", false},
        {"^1", 0, 1, false, "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.in) + (c.escape ? " escaped" : ""));
        char out[64];
        EXPECT_EQ(Str_StripColorCodes(c.in, c.limit, out, c.outsize, c.escape), c.whole);
        EXPECT_STREQ(out, c.out);
    }
    // With an output size of 0 there is no room even for the terminating zero, so the function
    // returns false and leaves the byte alone.
    char untouched = 'z';
    EXPECT_FALSE(Str_StripColorCodes("abc", 0, &untouched, 0, false));
    EXPECT_EQ(untouched, 'z');
}

namespace {

// What the console printed while f ran.
std::string Text_Printed(const std::function<void()> &f)
{
    // GoogleTest allows one stdout capture at a time, so f must not call Text_Printed itself.
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

} // namespace

// An info string is a run of \key\value pairs. The lookup has to move by whole pairs, or a value
// could be mistaken for a key.
TEST(TextInfoString, GetValueMatchesWholeKeysOnly)
{
    // "b" does not match the key "bb", and "1" occurs only as a value. An empty value counts as
    // found, and so does a last key with no value. "xyz" into 2 bytes is cut to "x" without a
    // message. Text that does not begin with a backslash holds no pairs.
    const struct {
        const char *info;
        const char *key;
        std::size_t size;
        const char *value;   // null: not found
    } cases[] = {
        {"\\a\\1\\bb\\2", "bb", 64, "2"},
        {"\\a\\1\\bb\\2", "a", 64, "1"},
        {"\\a\\1\\bb\\2", "b", 64, nullptr},
        {"\\a\\1\\bb\\2", "1", 64, nullptr},   // values are never taken for keys
        {"\\a\\\\b\\2", "a", 64, ""},
        {"\\a\\\\b\\2", "b", 64, "2"},
        {"\\a\\xyz", "a", 2, "x"},
        {"\\k", "k", 64, ""},
        {"a\\1", "a", 64, nullptr},            // not an info string
        {"", "a", 64, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.info) + " " + c.key);
        char value[64] = "stale";
        const std::string printed = Text_Printed([&] {
            // On success the caller's own buffer is returned, so a null result is what separates a
            // missing key from one with an empty value.
            EXPECT_EQ(InfoString_GetValue(c.info, c.key, value, c.size), c.value ? value : nullptr);
        });
        // A miss also empties the buffer, replacing "stale", so a caller that ignores the result
        // does not see an old value. It prints nothing, since a missing key is normal.
        EXPECT_STREQ(value, c.value ? c.value : "");
        EXPECT_EQ(printed, "");
    }
}

// A key that could never be stored is reported on the console, unlike a key that is merely absent.
TEST(TextInfoString, GetValueRefusesBadKeys)
{
    const struct {
        const char *key;
        std::size_t size;
        const char *message;
    } cases[] = {
        {"a\\b", 64, "InfoString_GetValue: key name \"a\\b\" contains \\ which is not possible in an infostring\n"},
        {"a\"b", 64, "InfoString_SetValue: key name \"a\"b\" contains \" which is not allowed in an infostring\n"},
        {"", 64, "InfoString_GetValue: can not look up a key with no name\n"},
        {nullptr, 64, "InfoString_GetValue: can not look up a key with no name\n"},
        {"a", 0, "InfoString_GetValue: no room in value\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        char value[64] = "stale";
        const std::string printed =
            Text_Printed([&] { EXPECT_EQ(InfoString_GetValue("\\a\\1", c.key, value, c.size), nullptr); });
        EXPECT_EQ(printed, c.message);
        // A refused key still empties the output. With size 0 no byte may be written, so the old
        // text stays.
        EXPECT_STREQ(value, c.size ? "" : "stale");
    }
    // A null buffer is treated as having no room, whatever size is given with it.
    EXPECT_EQ(Text_Printed([] { EXPECT_EQ(InfoString_GetValue("\\a\\1", "a", nullptr, 8), nullptr); }),
              "InfoString_GetValue: no room in value\n");
}

// One function does it all: a value replaces or appends, an empty or null value removes, and
// anything that cannot be stored is refused with a message and leaves the string as it was.
TEST(TextInfoString, SetValueReplacesAppendsRemovesAndRefuses)
{
    const char *const ab = "\\a\\1\\b\\2";
    // A replaced pair keeps its place and a new key goes behind the last pair; for "junk", which
    // has no pairs, that is the very start. "\a\1" and "\b\2" take 4 bytes each plus the zero, so
    // 9 bytes are just enough and 8 are refused. Removing an absent key is not an error.
    const struct {
        const char *name;
        const char *info;
        std::size_t size;
        const char *key, *value;
        const char *out;
        const char *message;
    } cases[] = {
        {"replace keeps the place", ab, 64, "b", "3", "\\a\\1\\b\\3", ""},
        {"longer value", ab, 64, "a", "100", "\\a\\100\\b\\2", ""},
        {"append", ab, 64, "c", "4", "\\a\\1\\b\\2\\c\\4", ""},
        {"remove the first", ab, 64, "a", "", "\\b\\2", ""},
        {"remove the last", ab, 64, "b", "", "\\a\\1", ""},
        {"null value removes", ab, 64, "a", nullptr, "\\b\\2", ""},
        {"remove an absent key", ab, 64, "z", "", ab, ""},
        {"a key's prefix is another key", "\\ab\\1", 64, "a", "2", "\\ab\\1\\a\\2", ""},
        {"into an empty string", "", 64, "k", "v", "\\k\\v", ""},
        {"before text that is not pairs", "junk", 64, "a", "1", "\\a\\1junk", ""},
        {"fits exactly", "\\a\\1", 9, "b", "2", ab, ""},
        {"one byte short", "\\a\\1", 8, "b", "2", "\\a\\1",
         "InfoString_SetValue: no room for \"b\" \"2\" in infostring\n"},
        {"quote in the value", ab, 64, "a", "x\"y", ab,
         "InfoString_SetValue: \"a\" \"x\"y\" contains \" which is not allowed in an infostring\n"},
        {"quote in the key", ab, 64, "a\"", "1", ab,
         "InfoString_SetValue: \"a\"\" \"1\" contains \" which is not allowed in an infostring\n"},
        {"backslash in the value", ab, 64, "a", "x\\y", ab,
         "InfoString_SetValue: \"a\" \"x\\y\" contains \\ which is not possible to store in an infostring\n"},
        {"backslash in the key", ab, 64, "\\a", "1", ab,
         "InfoString_SetValue: \"\\a\" \"1\" contains \\ which is not possible to store in an infostring\n"},
        {"empty key", ab, 64, "", "1", ab, "InfoString_SetValue: can not set a key with no name\n"},
        {"null key", ab, 64, nullptr, "1", ab, "InfoString_SetValue: can not set a key with no name\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The function is told c.size, but the vector has four more bytes that keep their 'z' if
        // it stays within that size.
        std::vector<char> info(c.size + 4, 'z');   // bytes past the size must stay untouched
        std::strcpy(info.data(), c.info);
        EXPECT_EQ(Text_Printed([&] { InfoString_SetValue(info.data(), c.size, c.key, c.value); }), c.message);
        EXPECT_STREQ(info.data(), c.out);
        EXPECT_EQ(std::string(info.data() + c.size, 4), "zzzz");
    }
}

TEST(TextInfoString, SetValueKeepsALongRestWhole)
{
    // Pairs after the one replaced may exceed the 16 KB a fixed scratch copy would hold.
    const std::string tail = "\\big\\" + std::string(20000, 'v') + "\\end\\1";
    // Leaves enough room, so that the value can grow and a loss of text can only come from how the
    // rest is moved.
    std::vector<char> info(tail.size() + 64);
    std::strcpy(info.data(), ("\\a\\1" + tail).c_str());
    // The new value is one character longer, so everything after it, more than 20000 bytes, has to
    // end up one place further on.
    InfoString_SetValue(info.data(), info.size(), "a", "22");
    EXPECT_EQ(std::string(info.data()), "\\a\\22" + tail);
}

// Pairs are printed as they are read, so those in front of a damaged spot still appear before the
// message.
TEST(TextInfoString, PrintShowsPairsAndStopsAtCorruption)
{
    // Keys are padded on the left to line up, and an empty value is shown as NO VALUE. A key with
    // nothing after it is corrupt here, although InfoString_GetValue accepts it as an empty value.
    // An empty string has no pairs and prints nothing.
    const struct {
        const char *info;
        const char *printed;
    } cases[] = {
        {"\\a\\\\b\\2", "                   a NO VALUE\n                   b 2\n"},
        {"\\a\\1\\b", "                   a 1\nInfoString_Print: corrupt string\n"},
        {"a\\1", "InfoString_Print: corrupt string\n"},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.info);
        EXPECT_EQ(Text_Printed([&] { InfoString_Print(c.info); }), c.printed);
    }
}

// Input and output share one buffer and the output is longer, so input that has not been read yet
// must not be overwritten. The rows of more than three bytes would show it.
TEST(TextBase64, EncodesInPlaceWhenItFits)
{
    // Each group of up to three bytes becomes four characters: "abcd" has two groups and needs 8,
    // so size 7 is refused. No room is needed for a terminating zero. The row with high bytes and
    // a zero checks that input is taken as unsigned data of a given length.
    const struct {
        std::string in;
        std::size_t size;
        std::string out;   // empty: refused
    } cases[] = {
        {"abcd", 8, "YWJjZA=="},
        {"abcd", 7, ""},
        {"a", 4, "YQ=="},
        {"ab", 4, "YWI="},
        {"abc", 4, "YWJj"},
        {"foobar", 8, "Zm9vYmFy"},
        {std::string("\xff\xfe\xfd\x00", 4), 8, "//79AA=="},
        {"", 4, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        std::vector<unsigned char> buffer(c.size, '.');
        std::memcpy(buffer.data(), c.in.data(), c.in.size());
        // Kept for the refused case, where the function returns 0 and must not have begun to
        // encode. Empty input returns 0 too, so that result alone does not signal an error.
        const std::vector<unsigned char> before = buffer;
        EXPECT_EQ(Str_Base64EncodeInPlace(buffer.data(), c.in.size(), c.size), c.out.size());
        if (c.out.empty()) {
            EXPECT_EQ(buffer, before);
        } else {
            EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + c.out.size()), c.out);
        }
    }
}

// Finds numerator and denominator for a value with the denominator held to a maximum, as for
// 30000/1001 from 29.97002997.
TEST(TextNearestFraction, FindsTheClosestSmallestDenominator)
{
    // A maximum of 0 or less allows no denominator and gives 0/1. Otherwise a larger denominator
    // must be strictly closer to win. For 0.01 with a maximum of 10 the answer is 0/1, because its
    // error of 0.01 is smaller than the 0.09 of 1/10. The sign is carried by the numerator.
    const struct {
        double value;
        int max, numerator, denominator;
    } cases[] = {
        {29.97002997, 1001, 30000, 1001},
        {0.5, 0, 0, 1},
        {0.5, -3, 0, 1},
        {0.5, 4, 1, 2},      // 2/4 ties and loses to 1/2
        {3.14159265, 7, 22, 7},
        {3.14159265, 113, 355, 113},
        {-0.75, 8, -3, 4},
        {0.01, 10, 0, 1},    // nothing beats 0/1
        {25, 1000, 25, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " max " << c.max);
        // Neither number is a possible answer here, so outputs that were not written are noticed.
        int n = -99, d = -99;
        Math_NearestFraction(&n, &d, c.max, c.value);
        EXPECT_EQ(n, c.numerator);
        EXPECT_EQ(d, c.denominator);
    }
}

TEST(TextPrefixMatch, AgreesUpToTheShorterText)
{
    // Only the length of the shorter text is compared, so the order of the arguments does not
    // matter and the empty text matches anything. Case counts.
    const struct {
        const char *a, *b;
        bool match;
    } cases[] = {
        {"abc", "ab", true}, {"ab", "abc", true}, {"abc", "abc", true}, {"", "x", true},
        {"abd", "abc", false}, {"b", "abc", false}, {"Abc", "abc", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.a) + "|" + c.b);
        EXPECT_EQ(Str_PrefixMatch(c.a, c.b), c.match);
    }
}

// Takes one line off the text with each call and leaves the cursor at the start of the next, so a
// caller can loop over a whole file.
TEST(TextTokenizeLine, SplitsOneLine)
{
    // Only one line ending is consumed, with CR LF counting as one, so "\n\nx" leaves "\nx" and
    // blank lines are seen as lines with 0 tokens. Line ends inside quotes belong to the token. A
    // comment prefix works only where a token could start. The store needs a zero after each
    // token: "abc d" takes 4 + 2 = 6 bytes, and 5 gives -1.
    const struct {
        const char *name;
        const char *text;
        int capacity;
        std::size_t storesize;
        const char *comment;
        int result;
        tokens_t tokens;
        const char *rest;   // where the cursor is left; unchanged on -1
    } cases[] = {
        {"blanks", "a b\tc\nnext", 8, 64, nullptr, 3, {"a", "b", "c"}, "next"},
        {"quotes and CR LF", "a \"b c\" d\r\nnext", 8, 64, nullptr, 3, {"a", "b c", "d"}, "next"},
        {"quote holds line ends", "\"multi\nline\"x\n", 8, 64, nullptr, 2, {"multi\nline", "x"}, ""},
        {"unterminated quote", "\"open", 8, 64, nullptr, 1, {"open"}, ""},
        {"comment", "a # c\nnext", 8, 64, "#", 1, {"a"}, "next"},
        {"comment line, lone CR", "#x\rnext", 8, 64, "#", 0, {}, "next"},
        {"comment only at a token start", "a#b", 8, 64, "#", 1, {"a#b"}, ""},
        {"empty prefix is no comment", "#a", 8, 64, "", 1, {"#a"}, ""},
        {"one line ending only", "\n\nx", 8, 64, nullptr, 0, {}, "\nx"},
        {"lone CRs", "\r\rx", 8, 64, nullptr, 0, {}, "\rx"},
        {"empty text", "", 8, 64, nullptr, 0, {}, ""},
        {"capacity exactly", "a b\nz", 2, 64, nullptr, 2, {"a", "b"}, "z"},
        {"too many tokens", "a b c", 2, 64, nullptr, -1, {}, "a b c"},
        {"store exactly", "abc d", 8, 6, nullptr, 2, {"abc", "d"}, ""},
        {"store too small", "abc d", 8, 5, nullptr, -1, {}, "abc d"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Eight entries match the largest capacity in the table.
        char *argv[8] = {};
        char store[64];
        const char *cursor = c.text;
        const int result = Str_TokenizeLine(&cursor, argv, c.capacity, store, c.storesize, c.comment);
        EXPECT_EQ(result, c.result);
        // On -1 the cursor has not moved, so the caller can try the same line again with more
        // room.
        EXPECT_STREQ(cursor, c.rest);
        if (result >= 0) {
            // Skipped on -1, when argv may be only partly filled.
            EXPECT_EQ(tokens_t(argv, argv + result), c.tokens);
        }
    }
}

// Success is a non-null table, even with no items; failure is null with a count of 0.
TEST(TextParseBraceList, ReadsCommaSeparatedItems)
{
    // Anything before the opening brace is skipped, and a text without one gives an empty list.
    // Commas inside quotes belong to the item. The end of the text is accepted after a comma, so
    // "{ a," is a list, but not straight after an item. A closing brace where an item is due, as
    // in "{}" or "{ a, }", is an error.
    const struct {
        const char *text;
        bool ok;
        tokens_t items;
    } cases[] = {
        {"{ a, b, c }", true, {"a", "b", "c"}},
        {"junk ( { x }", true, {"x"}},
        {"{ \"q, r\", s }", true, {"q, r", "s"}},
        {"{ a,", true, {"a"}},
        {"", true, {}},
        {"{}", false, {}},
        {"{ a, }", false, {}},
        {"{ a b }", false, {}},
        {"{ a", false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Starts at -1 to show that the count is written on failure as well.
        int count = -1;
        const char *const *table = Str_ParseBraceList(c.text, &count);
        ASSERT_EQ(table != nullptr, c.ok);
        EXPECT_EQ(count, int(c.items.size()));
        if (table) {
            EXPECT_EQ(tokens_t(table, table + count), c.items);
        }
    }
}

TEST(TextParseBraceList, LimitsItemsAndTheirLength)
{
    // Builds a list of exactly the given number of items: the numbers from 1 to items - 1, then
    // last. For 3 items and "end" it gives "{1,2,end}".
    const auto list = [](int items, const std::string &last) {
        std::string text = "{";
        for (int i = 1; i < items; ++i)
            text += std::to_string(i) + ",";
        return text + last + "}";
    };
    int count = 0;
    // The string made by list() is gone at the end of this statement, yet the table is read below,
    // so the items must not point into the parsed text.
    const char *const *table = Str_ParseBraceList(list(STR_BRACELIST_MAX_ITEMS, "end").c_str(), &count);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(count, STR_BRACELIST_MAX_ITEMS);
    EXPECT_STREQ(table[0], "1");
    EXPECT_STREQ(table[count - 1], "end");
    // One item too many makes the whole list fail; it is not shortened to the maximum.
    EXPECT_EQ(Str_ParseBraceList(list(STR_BRACELIST_MAX_ITEMS + 1, "end").c_str(), &count), nullptr);

    // An overlong item is handled the other way round: it is cut to STR_BRACELIST_ITEM_SIZE - 1
    // characters, and the list still succeeds.
    table = Str_ParseBraceList(("{" + std::string(600, 'i') + "}").c_str(), &count);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(std::string(table[0]), std::string(STR_BRACELIST_ITEM_SIZE - 1, 'i'));
}
