// The script printf: directives, flags, widths and precisions, argument
// numbering, character-counted padding with and without UTF-8, and the
// invalid directives that end the text with a warning.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "core/cmd.h"
#include "core/common_text.h"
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
#include "vm/prvm_sprintf.h"
#include "vm/prvm_string.h"

namespace {

// One argument: a float, a text, a vector of floats or a raw integer cell.
struct sprintf_arg_t {
    enum kind_t { FLOAT, TEXT, VECTOR, INT } kind;
    float v[3] = {};
    const char *text = nullptr;
    int i = 0;
    sprintf_arg_t(double f) : kind(FLOAT), v{float(f), 0, 0} {}
    sprintf_arg_t(int f) : sprintf_arg_t(double(f)) {}
    sprintf_arg_t(const char *s) : kind(TEXT), text(s) {}
    sprintf_arg_t(kind_t k, float x, float y = 0, float z = 0) : kind(k), v{x, y, z}, i(int(x)) {}
};
sprintf_arg_t Vec(float x, float y, float z)
{
    return {sprintf_arg_t::VECTOR, x, y, z};
}
sprintf_arg_t Int(int n)
{
    return {sprintf_arg_t::INT, float(n)};
}

class VMSprintfTest : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];

    void SetUp() override
    {
        VMFixture_InitRuntime();
        VMFixture_LoadCaller(prog);
    }

    // The formatted text; printed receives what the call printed.
    std::string Format(const char *format, std::initializer_list<sprintf_arg_t> args, std::string *printed = nullptr)
    {
        VM_Parm(prog, 0)->i = PRVM_SetTempString(prog, format);
        int n = 1;
        for (const sprintf_arg_t &a : args) {
            prvm_cell_t *cells = VM_Parm(prog, n++);
            switch (a.kind) {
            case sprintf_arg_t::FLOAT: cells[0].f = a.v[0]; break;
            case sprintf_arg_t::TEXT: cells[0].i = PRVM_SetTempString(prog, a.text); break;
            case sprintf_arg_t::VECTOR: for (int k = 0; k < 3; ++k) cells[k].f = a.v[k]; break;
            case sprintf_arg_t::INT: cells[0].i = a.i; break;
            }
        }
        prog->argc = n;
        const std::string out = Capture_Printed([&] { VM_sprintf(prog); });
        if (printed)
            *printed = out;
        return PRVM_GetString(prog, VM_Return(prog)->i);
    }
};

struct sprintf_case_t {
    const char *format;
    std::initializer_list<sprintf_arg_t> args;
    const char *off;                       // with utf8_enable 0
    const char *on = nullptr;              // with utf8_enable 1; null: the same
};

TEST_F(VMSprintfTest, FormatsEveryConversionInBothTextModes)
{
    const sprintf_case_t cases[] = {
        {"100%%", {}, "100%"},
        {"%d", {3.7}, "3"},
        {"%d|%i", {-3.7, -3.7}, "-3|-1066611507"},
        {"%i", {3.7}, "1080872141"},                       // the float's bits
        {"%li %ld %hi %zd", {Int(42), Int(-5), 3.7, 9.9}, "42 -5 3 9"},
        {"%d %d", {1e30, -1e30}, "9223372036854775807 -9223372036854775808"},
        {"%05d|%0-5d|%+d|% d|%.3d", {42, 42, 5, 5, 7}, "00042|42   |+5| 5|007"},
        {"%#x %X %o %u", {255, 255, 8, 3}, "0xff FF 10 3"},
        {"%lx %u", {Int(-1), -1.0}, "ffffffffffffffff 18446744073709551615"},
        {"%5.2f|%e|%g|%G|%lf", {3.14159, 1234.5, 0.0001, 1e-5, Int(3)},
         " 3.14|1.234500e+03|0.0001|1E-05|3.000000"},
        {"%+.1E|%#g|%-8.3F|", {2.5, 1.0, 1.5}, "+2.5E+00|1.00000|1.500   |"},
        {"%v|%V", {Vec(1, 2.5, 0), Vec(1e-5, 2, 3)}, "1 2.5 0|1E-05 2 3"},
        {"%5.1v|", {Vec(1, 2, 3)}, "    1     2     3|"},
        {"%lv", {Vec(1, 0, -2)}, "1.06535e+09 0 -1.07374e+09"},   // the cells' bits
        {"%-5s|%5s|%.1s|", {"ab", "ab", "ab"}, "ab   |   ab|a|"},
        {"%s|%s", {"x"}, "x|"},                             // missing argument: ""
        {"%-4s|", {"\xc3\xa9"}, "\xc3\xa9  |", "\xc3\xa9   |"},
        {"%.2s|", {"\xc3\xa9x"}, "\xc3\xa9|", "\xc3\xa9x|"},
        {"%#5s|%#.1s|", {"\xc3\xa9", "\xc3\xa9"}, "   \xc3\xa9|\xc3|"},
        {"%5s|%+8s|", {"^1a^2b", "^1a^2b"}, "   ^1a^2b|  ^1a^2b|"},
        {"%5s|", {"^1\xc3\xa9^^"}, "  ^1\xc3\xa9^^|", "   ^1\xc3\xa9^^|"},
        {"%c|%c|%3c|%-3c|", {233, 0, 0, 65}, "\xe9||   |A  |", "\xc3\xa9||   |A  |"},
        {"%#c|%#3c", {233, 66}, "\xe9|  B"},
        {"%2$s %1$s", {"a", "b"}, "b a"},
        {"%1$s%s%s", {"a", "b"}, "aab"},                    // an explicit number does not move on
        {"%*d|%*d|%-*d|", {4, 7, -4, 7, 3, 1}, "   7|7   |1  |"},
        {"%.*f|%.*f", {2, 3.14159, -1, 3.14159}, "3.14|3.141590"},
        {"%3$*1$.*2$f|%d", {8, 2, 3.14159}, "    3.14|8"},
        {"%d %d %d", {1, 2}, "1 2 0"},
        {"%9$d|%0$s|", {1}, "0||"},
    };
    for (int utf8 = 0; utf8 < 2; ++utf8) {
        utf8_enable.integer = utf8;
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << c.format << " utf8 " << utf8);
            std::string printed;
            EXPECT_EQ(Format(c.format, c.args, &printed), utf8 && c.on ? c.on : c.off);
            EXPECT_EQ(printed, "");
        }
    }
}

// A bad directive keeps what came before it and names the rest of the format.
TEST_F(VMSprintfTest, InvalidDirectiveEndsTheTextWithAWarning)
{
    const struct {
        const char *format;
        const char *out;
        const char *rest;
    } cases[] = {
        {"ab%.fcd", "ab", "%.fcd"},
        {"x%qy", "x", "%qy"},
        {"%d%*3d", "1", "%*3d"},
        {"%d%.*2d", "1", "%.*2d"},
        {"tail%", "tail", "%"},
        {"%5-d", "", "%5-d"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        std::string printed;
        EXPECT_EQ(Format(c.format, {1, 2}, &printed), c.out);
        EXPECT_EQ(printed, std::string("VM_sprintf: invalid directive in server: ") + c.rest + "\n");
    }
}

// The output stops at 16383 characters, cutting a directive that does not fit;
// later directives still take their own arguments.
TEST_F(VMSprintfTest, LongOutputIsCutAtTheBufferSize)
{
    const std::string fill(VM_STRINGTEMP_LENGTH - 4, 'a');
    const std::string format = fill + "%d%s";
    EXPECT_EQ(Format(format.c_str(), {12345, "zz"}), fill + "123");
    const std::string literal(VM_STRINGTEMP_LENGTH + 10, 'b');
    EXPECT_EQ(Format(literal.c_str(), {}), literal.substr(0, VM_STRINGTEMP_LENGTH - 1));
    const std::string wide = "%20000s";
    EXPECT_EQ(Format(wide.c_str(), {"x"}).size(), VM_STRINGTEMP_LENGTH - 1);
}

// A script's huge width or precision gives the text of one that just fills
// the buffer (without formatting gigabytes first).
TEST_F(VMSprintfTest, HugeWidthsAndPrecisionsCutLikeFittingOnes)
{
    EXPECT_EQ(Format("%*d", {1e30, 7}), Format("%16384d", {7}));
    EXPECT_EQ(Format("%-*d|", {-1e30, 7}), Format("%-16384d|", {7}));
    EXPECT_EQ(Format("%.*f", {2e9, 0.5}), Format("%.16384f", {0.5}));
    EXPECT_EQ(Format("%999999999s", {"x"}), Format("%16384s", {"x"}));
    EXPECT_EQ(Format("%*d", {1e30, 7}).size(), VM_STRINGTEMP_LENGTH - 1);
}

// The three tables reach the same function at 627.
TEST_F(VMSprintfTest, EveryTableHoldsItAt627)
{
    EXPECT_EQ(svvm_builtins[627], VM_sprintf);
    EXPECT_EQ(clvm_builtins[627], VM_sprintf);
    EXPECT_EQ(mvm_builtins[627], VM_sprintf);
}

}  // namespace
