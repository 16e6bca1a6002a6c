// The text builtins and the token store, called with their parameter cells
// filled as the interpreter leaves them, with UTF-8 off and on.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/cmd.h"
#include "core/utf8lib.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/progs_assembler.h"
#include "fixtures/vm_fixture.h"
#include "vm/prvm_builtins.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_exec.h"
#include "vm/prvm_string.h"
#include "vm/prvm_strings.h"

namespace {

using arg_t = std::variant<double, const char *>;

// A loaded server VM with an empty program, to call builtins on.
class VMStringsTest : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];

    // The builtins read registered commands, cvars and the program slot, so all of it is set up
    // before Load fills the server slot. A test that wants a second VM calls Load again with
    // another slot.
    void SetUp() override
    {
        Memory_Init();
        Cmd_Init();
        Cmd_InitCommands();
        PRVM_Init();
        Load(prog, "server");
    }

    // Loads an empty program into a VM record.
    static void Load(prvm_prog_t *prog, const char *name)
    {
        progs_assembler_t p;
        p.function("main", {}, {}, {progs_asm_statement_t{}});
        const progs_file_t file = p.build();
        VMFixture_Load(prog, file, {.name = name, .reserved_edicts = 1, .entity_capacity = 4, .limit_edicts = 4});
        prog->builtins = svvm_builtins.data();
        prog->numbuiltins = svvm_numbuiltins;
        // The tests call builtins straight from C++, with no bytecode running, so the current
        // function that a running program would have is set by hand.
        prog->current_function = &prog->functions[1];
    }

    // Puts each argument in its own parameter: a number as a float in the first cell, a text as
    // the number of a fresh temporary string of this VM. argc is the length of the list, so a
    // short or empty list is how a test provokes a parameter count error.
    void Call(prvm_builtin_t fn, const std::vector<arg_t> &args)
    {
        int n = 0;
        for (const arg_t &a : args) {
            prvm_cell_t *cell = VM_Parm(prog, n++);
            if (const double *f = std::get_if<double>(&a))
                cell->f = float(*f);
            else
                cell->i = PRVM_SetTempString(prog, std::get<const char *>(a));
        }
        prog->argc = n;
        fn(prog);
    }
    // Float and Text both read the one return cell, which the next Call overwrites, so a result
    // has to be taken before another builtin runs.
    float Float() const { return VM_Return(prog)->f; }
    std::string Text() const { return PRVM_GetString(prog, VM_Return(prog)->i); }
};

// Expected results with UTF-8 off and, when they differ, on.
struct textcase_t {
    const char *name;
    prvm_builtin_t fn;
    std::vector<arg_t> args;
    std::string off;
    // Null stands for "same as off", so only cases where bytes and characters part ways name a
    // second text.
    const char *on = nullptr;
};
struct floatcase_t {
    const char *name;
    prvm_builtin_t fn;
    std::vector<arg_t> args;
    float off, on;
};

// "é": two bytes, one character.
#define E_ACUTE "\xc3\xa9"

// Runs tables of cases in both text modes and wraps the builtins that read back the stored tokens.
class VMStringsCases : public VMStringsTest {
protected:
    // Runs the whole table with UTF-8 off, then again with it on. The setting stays on afterwards,
    // so calls a test makes after Run work in characters.
    void Run(const std::vector<textcase_t> &cases)
    {
        for (int on : {0, 1}) {
            utf8_enable.integer = on;
            for (const textcase_t &c : cases) {
                SCOPED_TRACE(std::string(c.name) + (on ? " utf8" : " bytes"));
                Call(c.fn, c.args);
                EXPECT_EQ(Text(), on && c.on ? std::string(c.on) : c.off);
            }
        }
    }
    void Run(const std::vector<floatcase_t> &cases)
    {
        for (int on : {0, 1}) {
            utf8_enable.integer = on;
            for (const floatcase_t &c : cases) {
                SCOPED_TRACE(std::string(c.name) + (on ? " utf8" : " bytes"));
                Call(c.fn, c.args);
                EXPECT_EQ(Float(), on ? c.on : c.off);
            }
        }
    }
    // Reads the count from the return cell, so it holds only straight after a tokenize call: Argv
    // and Span leave their own results in that cell.
    int TokenCount() const { return int(Float()); }
    // Asks for one token of the last tokenize call; a negative number counts back from the last
    // token. The text comes back as a copy, so it survives later calls.
    std::string Argv(int n)
    {
        Call(VM_argv, {double(n)});
        return Text();
    }
    // Returns the token's start and the position one past its end in the tokenized text. The start
    // is copied out first because the second call replaces it in the return cell.
    std::vector<float> Span(int n)
    {
        Call(VM_argv_start_index, {double(n)});
        const float start = Float();
        Call(VM_argv_end_index, {double(n)});
        return {start, Float()};
    }
};

} // namespace

TEST_F(VMStringsCases, CountMessagesNameTheBuiltin)
{
    // Three messages carry a sibling's name: VM_strireplace reports VM_strreplace,
    // VM_tokenize_console reports VM_tokenize and VM_argv_end_index reports VM_argv. The whole
    // text is compared, so a change of any name or range shows up here.
    const struct {
        prvm_builtin_t fn;
        std::vector<arg_t> args;
        const char *error;
    } cases[] = {
        {VM_strlen, {}, "VM_strlen wrong parameter count 0 (1 expected ) !"},
        {VM_strireplace, {"a"}, "VM_strreplace wrong parameter count 1 (3 expected ) !"},
        {VM_strconv, {1.0, 1.0}, "VM_strconv wrong parameter count 2 (3 to 8 expected ) !"},
        {VM_tokenize_console, {}, "VM_tokenize wrong parameter count 0 (1 expected ) !"},
        {VM_argv_end_index, {}, "VM_argv wrong parameter count 0 (1 expected ) !"},
        {VM_tokenizebyseparator, {"a"}, "VM_tokenizebyseparator wrong parameter count 1 (2 to 8 expected ) !"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        std::string error;
        // The inner capture yields the error text to compare; the outer one takes up what is
        // printed meanwhile, and its result is dropped.
        Capture_Printed([&] { error = Capture_HostError([&] { Call(c.fn, c.args); }); });
        EXPECT_EQ(error, c.error);
    }
}

TEST_F(VMStringsCases, LengthCaseAndColour)
{
    // The first text is 6 bytes but 5 characters. A lead byte with nothing after it counts as a
    // byte, yet not as a character. In "^1a^^b^x123c" the codes ^1 and ^x123 vanish and ^^ counts
    // as one caret, which leaves a, ^, b and c: 4.
    Run(std::vector<floatcase_t>{
        {"strlen", VM_strlen, {"h" E_ACUTE "llo"}, 6, 5},
        {"strlen of a broken sequence", VM_strlen, {"a\xc3"}, 2, 1},
        {"strlennocol", VM_strlennocol, {"^1a^^b^x123c"}, 4, 4},
        {"strlennocol of a wide character", VM_strlennocol, {"^2" E_ACUTE}, 2, 1},
    });
    // Only complete colour codes are removed. ^x1z is no hex colour, so its caret is doubled, as
    // is the lone one at the end, while an escaped ^^ stays as it is. Case changes reach the
    // accented letter only with UTF-8 on; as bytes it is left alone.
    Run(std::vector<textcase_t>{
        {"strdecolorize escapes carets", VM_strdecolorize, {"^1a^^b^x1z^"}, "a^^b^^x1z^^"},
        {"strtoupper", VM_strtoupper, {"ab" E_ACUTE}, "AB" E_ACUTE, "AB\xc3\x89"},
        {"strtolower", VM_strtolower, {"AB\xc3\x89"}, "ab\xc3\x89", "ab" E_ACUTE},
    });
}

// A negative substring length counts from the end: -1 runs through the last character and -2 stops
// one short, so "hello" from 0 gives "hell". A start before the text is moved to its beginning. An
// empty search text matches before each character and at the end, hence "-a-b-". strpad joins its
// texts first, pads on the left for a negative width and does not cut a text that is too long.
TEST_F(VMStringsCases, BuildingText)
{
    // strconv takes a case mode, a letter mode and a digit mode before its texts. Highlighting
    // sets the top bit: a, 0x61, becomes 0xe1. Digits have a second set from 0x12, so with digit
    // mode 4 the digit 5 becomes 0x17 and, highlighted, 0x97. Modes 5 and 6 alternate by position,
    // 5 highlighting the first character and 6 the second. Control characters such as 0x05 pass
    // through unchanged.
    Run(std::vector<textcase_t>{
        {"strcat", VM_strcat, {"a", "b", "c"}, "abc"},
        {"substring from the end", VM_substring, {"hello", -3.0, -1.0}, "llo"},
        {"substring", VM_substring, {"hello", 1.0, 2.0}, "el"},
        {"substring short of the end", VM_substring, {"hello", 0.0, -2.0}, "hell"},
        {"substring past the end", VM_substring, {"hello", 10.0, 2.0}, ""},
        {"substring before the start", VM_substring, {"hello", -9.0, 2.0}, "he"},
        {"substring counts characters", VM_substring, {E_ACUTE "ab", 1.0, 1.0}, "\xa9", "a"},
        {"strreplace", VM_strreplace, {"l", "LL", "hello"}, "heLLLLo"},
        {"strreplace empty search", VM_strreplace, {"", "-", "ab"}, "-a-b-"},
        {"strreplace longer search", VM_strreplace, {"hello!", "x", "hello"}, "hello"},
        {"strreplace minds case", VM_strreplace, {"LL", "x", "hello"}, "hello"},
        {"strireplace", VM_strireplace, {"LL", "x", "heLlo"}, "hexo"},
        {"strpad right", VM_strpad, {5.0, "a", "b"}, "ab   "},
        {"strpad left", VM_strpad, {-5.0, "ab"}, "   ab"},
        {"strpad narrow", VM_strpad, {1.0, "abc"}, "abc"},
        {"chr2str", VM_chr2str, {65.0, 233.0, 0.0}, "A\xe9", "A" E_ACUTE},
        {"chr2str beyond unicode", VM_chr2str, {66.0, double(0x110000)}, "B"},
        {"strconv highlights letters", VM_strconv, {0.0, 2.0, 0.0, "abc"}, "\xe1\xe2\xe3"},
        {"strconv plain digits", VM_strconv, {0.0, 0.0, 1.0, "\xb0\xb9\x12"}, "090"},
        {"strconv digit runs", VM_strconv, {0.0, 0.0, 4.0, "05\xb5"}, "\x92\x97\x97"},
        {"strconv case and plain", VM_strconv, {1.0, 1.0, 0.0, "\xc1" "B!\x05\xa1"}, "ab!\x05!"},
        {"strconv upper keeps highlight", VM_strconv, {2.0, 0.0, 0.0, "\xe1" "b"}, "\xc1" "B"},
        {"strconv sets others", VM_strconv, {0.0, 2.0, 0.0, "!\x05\x85"}, "\xa1\x05\x85"},
        {"strconv alternates", VM_strconv, {0.0, 5.0, 0.0, "aaaa"}, "\xe1" "a\xe1" "a"},
        {"strconv alternates the other way", VM_strconv, {0.0, 6.0, 0.0, "\xe1\xe1\xe1"}, "a\xe1" "a"},
        {"strconv without text", VM_strconv, {0.0, 2.0, 0.0}, ""},
    });
    // The closing quote and the third number are absent; the missing component has to come out as
    // 0.
    Call(VM_stov, {"'1 2"});
    const prvm_cell_t *v = VM_Return(prog);
    EXPECT_EQ((std::vector<float>{v[0].f, v[1].f, v[2].f}), (std::vector<float>{1, 2, 0}));
}

TEST_F(VMStringsCases, SearchingAndComparing)
{
    // Offsets count in the units of the mode: with two accented letters before it, X is at byte 4
    // but at character 2. A start outside the text gives -1, and str2chr gives 0 for an index
    // outside it. With UTF-8 off str2chr returns the lead byte 0xc3, with it on the character
    // 0xe9.
    Run(std::vector<floatcase_t>{
        {"strstrofs", VM_strstrofs, {"aXbX", "X"}, 1, 1},
        {"strstrofs from a start", VM_strstrofs, {"aXbX", "X", 2.0}, 3, 3},
        {"strstrofs past the end", VM_strstrofs, {"aXbX", "X", 5.0}, -1, -1},
        {"strstrofs negative start", VM_strstrofs, {"aXbX", "a", -1.0}, -1, -1},
        {"strstrofs missing", VM_strstrofs, {"aXbX", "Y"}, -1, -1},
        {"strstrofs counts characters", VM_strstrofs, {E_ACUTE E_ACUTE "X", "X", 1.0}, 4, 2},
        {"str2chr", VM_str2chr, {"ab", 1.0}, 98, 98},
        {"str2chr past the end", VM_str2chr, {"ab", 2.0}, 0, 0},
        {"str2chr negative", VM_str2chr, {"ab", -1.0}, 0, 0},
        {"str2chr decodes", VM_str2chr, {"a" E_ACUTE, 1.0}, 0xc3, 0xe9},
        {"strncmp prefix", VM_strncmp, {"abc", "abd", 2.0}, 0, 0},
        {"strncasecmp", VM_strncasecmp, {"ABC", "abc"}, 0, 0},
    });
    // Without a count the whole texts are compared, so the c and d that a count of 2 left out now
    // decide. Only the sign is tested, as the size of the difference carries no meaning.
    Call(VM_strncmp, {"abc", "abd"});
    EXPECT_LT(Float(), 0);
    Call(VM_strncmp, {"ABC", "abc"});
    EXPECT_LT(Float(), 0);
    Call(VM_strncasecmp, {"abD", "ABc", 3.0});
    EXPECT_GT(Float(), 0);
}

TEST_F(VMStringsCases, ZonedStringsOutliveTheCall)
{
    Call(VM_strzone, {"ab"});
    const int zoned = VM_Return(prog)->i;
    ASSERT_NE(zoned, 0);
    // Plain results live in the shared temporary strings, so enough of them are made here to
    // disturb a zoned text that was kept there by mistake.
    for (int i = 0; i < 64; ++i)
        Call(VM_strcat, {"filler text that reuses the temporary strings"});
    EXPECT_STREQ(PRVM_GetString(prog, zoned), "ab");
    // The cell is written by hand because Call would pass a fresh temporary copy, not the zoned
    // string's own number.
    VM_Parm(prog, 0)->i = zoned;
    prog->argc = 1;
    // The number stays in the parameter cell, so the second call frees the same string again and
    // has to end in the error.
    EXPECT_EQ(Capture_HostError([&] { VM_strunzone(prog); }), "");
    EXPECT_EQ(Capture_HostError([&] { VM_strunzone(prog); }),
              "PRVM_FreeString: attempt to free a non-existent or already freed string");
}

TEST_F(VMStringsCases, InfoStrings)
{
    // The texts after the key are joined into one value, "2" and "3" giving "23". Replacing a
    // value leaves its key where it was in the string.
    Run(std::vector<textcase_t>{
        {"infoadd joins the value", VM_infoadd, {"\\a\\1", "b", "2", "3"}, "\\a\\1\\b\\23"},
        {"infoadd replaces", VM_infoadd, {"\\a\\1\\b\\2", "a", "x"}, "\\a\\x\\b\\2"},
        {"infoget", VM_infoget, {"\\a\\1\\b\\2", "b"}, "2"},
        {"infoget missing", VM_infoget, {"\\a\\1", "c"}, ""},
    });
}

TEST_F(VMStringsCases, ChecksumsAndDigests)
{
    // The two texts are summed as one run, "123456789". A 16-bit result fits a float exactly, so
    // it can be compared for equality.
    Run(std::vector<floatcase_t>{
        {"crc16 joins its data", VM_crc16, {0.0, "1234", "56789"}, 0x29b1, 0x29b1},
    });
    // A first parameter of 1 ignores case, so both spellings share a checksum. The case-sensitive
    // checksum of "ABC" differs from it, so the folding is not to upper case.
    Call(VM_crc16, {1.0, "abc"});
    const float caseless = Float();
    Call(VM_crc16, {1.0, "ABC"});
    EXPECT_EQ(Float(), caseless);
    Call(VM_crc16, {0.0, "ABC"});
    EXPECT_NE(Float(), caseless);
    Run(std::vector<textcase_t>{
        {"md4", VM_digest_hex, {"MD4", "a", "bc"}, "a448017aaf21d8525fc10ae87aa6729d"},
        {"md4 of nothing", VM_digest_hex, {"MD4", ""}, "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"sha256", VM_digest_hex, {"SHA256", "a", "bc"},
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha256 of nothing", VM_digest_hex, {"SHA256", ""},
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    });
    // The algorithm name must match exactly, letter case and punctuation included. The string
    // number itself is checked, since a 0 there says more than an empty text would.
    for (const char *name : {"md4", "sha256", "SHA-256", "MD5"}) {
        Call(VM_digest_hex, {name, "abc"});
        EXPECT_EQ(VM_Return(prog)->i, 0) << name;
    }
}

TEST_F(VMStringsCases, TokenizeKeepsTextsAndPositions)
{
    // A brace is a token of its own even when text follows directly. A quoted token's text lacks
    // its quotes but its span covers them: b c runs from 4, the opening quote, to 9, one past the
    // closing one.
    Call(VM_tokenize, {"  a \"b c\" {d"});
    ASSERT_EQ(TokenCount(), 4);
    EXPECT_EQ(Argv(0), "a");
    EXPECT_EQ(Argv(1), "b c");
    EXPECT_EQ(Argv(2), "{");
    EXPECT_EQ(Argv(-1), "d");
    EXPECT_EQ(Span(0), (std::vector<float>{2, 3}));
    EXPECT_EQ(Span(1), (std::vector<float>{4, 9}));
    EXPECT_EQ(Span(-1), (std::vector<float>{11, 12}));
    // With four tokens the valid numbers are -4 to 3. Outside them the text is string number 0 and
    // both positions are -1.
    Call(VM_argv, {4.0});
    EXPECT_EQ(VM_Return(prog)->i, 0);
    EXPECT_EQ(Span(-5), (std::vector<float>{-1, -1}));

    // The console rules do not split at punctuation, so ;{z stays whole, but the quoted text still
    // ends before it.
    Call(VM_tokenize_console, {"say \"x y\";{z"});
    ASSERT_EQ(TokenCount(), 3);
    EXPECT_EQ(Argv(1), "x y");
    EXPECT_EQ(Argv(2), ";{z");

    // Tokens past the limit are dropped without an error. Each one takes two characters here, so
    // the last one kept starts at 2 * (VM_MAX_TOKENS - 1) and ends one later.
    std::string many;
    for (int i = 0; i < VM_MAX_TOKENS + 10; ++i)
        many += "x ";
    Call(VM_tokenize, {many.c_str()});
    EXPECT_EQ(TokenCount(), VM_MAX_TOKENS);
    EXPECT_EQ(Span(-1), (std::vector<float>{2 * VM_MAX_TOKENS - 2, 2 * VM_MAX_TOKENS - 1}));
}

TEST_F(VMStringsCases, TokenizeBySeparator)
{
    // At each position the separators are tried in parameter order: "," before ",," splits a,,b
    // into three tokens, the reverse order into two. A separator at the very end adds no empty
    // token, an empty text is still one token, and empty separators are ignored.
    const struct {
        std::vector<arg_t> args;
        std::vector<std::string> tokens;
    } cases[] = {
        {{"a,,b", ","}, {"a", "", "b"}},
        {{"a,", ","}, {"a"}},
        {{"", ","}, {""}},
        {{"a,,b", ",", ",,"}, {"a", "", "b"}},
        {{"a,,b", ",,", ","}, {"a", "b"}},
        {{"a;b c", "", ";", " "}, {"a", "b", "c"}},
        {{"abc", ""}, {"abc"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::get<const char *>(c.args[0]));
        Call(VM_tokenizebyseparator, c.args);
        ASSERT_EQ(TokenCount(), int(c.tokens.size()));
        for (int i = 0; i < TokenCount(); ++i)
            EXPECT_EQ(Argv(i), c.tokens[std::size_t(i)]);
    }
    // The positions leave out the separator, whose two characters lie between the end at 2 and the
    // next start at 4.
    Call(VM_tokenizebyseparator, {"ab::c", "::"});
    EXPECT_EQ(Span(0), (std::vector<float>{0, 2}));
    EXPECT_EQ(Span(1), (std::vector<float>{4, 5}));
}

// The tokens of one call grow the temporary strings past their buffer, which
// moves; the separator, itself a temporary string, must still match after that.
TEST_F(VMStringsCases, TokenizeBySeparatorSurvivesTheTemporaryStringsMoving)
{
    const std::string commas(16000, ',');
    PRVM_SetTempString(prog, "");
    // A reference, so its size and data pointer keep showing the buffer's present state, also
    // after it has moved.
    const msgbuffer_t &temp = prog->tempstringsbuf;
    // Sizes the filler so that it, the commas and the separator, each with a terminator, still fit
    // and about 15 bytes are left. The buffer then has to grow while tokens are being stored, not
    // before.
    const int room = temp.maxsize - temp.cursize - int(commas.size() + 1) - 2 - 16;
    ASSERT_GT(room, 0);
    PRVM_SetTempString(prog, std::string(std::size_t(room), 'x').c_str());
    const unsigned char *before = temp.data;
    Call(VM_tokenizebyseparator, {commas.c_str(), ","});
    EXPECT_NE(temp.data, before);
    ASSERT_EQ(TokenCount(), VM_MAX_TOKENS);
    for (int i = 0; i < VM_MAX_TOKENS; ++i)
        ASSERT_EQ(Argv(i), "") << i;
    // Token i is the empty text in front of comma i, so it starts and ends at i.
    EXPECT_EQ(Span(-1), (std::vector<float>{VM_MAX_TOKENS - 1, VM_MAX_TOKENS - 1}));
}

// The threaded server's VM and a main-thread VM tokenize at the same time: each
// call still counts its own text.
TEST_F(VMStringsCases, TokenizeIsSafeAcrossThreads)
{
    prvm_prog_t *client = &prvm_prog_list[PRVM_CLIENTPROG];
    Load(client, "client");
    // Writes the parameter itself, since Call is tied to the fixture's own VM. Mismatches go into
    // an int that belongs to the calling thread alone.
    const auto hammer = [](prvm_prog_t *vm, const char *text, int expected, int *wrong) {
        for (int i = 0; i < 20000; ++i) {
            // Without this the 20000 texts would pile up in the temporary strings.
            vm->tempstringsbuf.cursize = 0;    // as at the start of each frame
            VM_Parm(vm, 0)->i = PRVM_SetTempString(vm, text);
            vm->argc = 1;
            VM_tokenize(vm);
            *wrong += VM_Return(vm)->f != float(expected);
        }
    };
    int wrongserver = 0, wrongclient = 0;
    // The two expected counts, 16 and 2, differ, so a count taken from the other thread's text
    // cannot pass unnoticed.
    std::thread server(hammer, prog, "a b c d e f g h i j k l m n o p", 16, &wrongserver);
    hammer(client, "x y", 2, &wrongclient);
    // The server's counter may be read only once its thread has ended.
    server.join();
    EXPECT_EQ(wrongserver, 0);
    EXPECT_EQ(wrongclient, 0);
}
