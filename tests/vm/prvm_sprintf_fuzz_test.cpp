// Random formats and argument cells through the script printf: whatever the
// directives, flags, widths, positions and texts, the result stays inside the
// temporary buffer, is terminated and never exceeds the output limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "core/cmd.h"
#include "core/utf8lib.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/progs_assembler.h"
#include "fixtures/vm_fixture.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_exec.h"
#include "vm/prvm_sprintf.h"
#include "vm/prvm_string.h"

namespace {

constexpr int ROUNDS = 3000;

class VMSprintfFuzzTest : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    std::mt19937 rng{20261219};

    void SetUp() override
    {
        VMFixture_InitRuntime();
        VMFixture_LoadCaller(prog);
    }

    int Below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
    template <std::size_t N> const char *Pick(const char *const (&options)[N]) { return options[Below(int(N))]; }

    // Plain characters, colour codes and UTF-8 (whole, cut or stray bytes).
    void AppendText(std::string &out, int pieces)
    {
        static const char *const texts[] = {"a", "Z", " ", "^1", "^^", "^", "^x1F3", "\xc3\xa9", "\xe2\x82\xac",
                                            "\xf0\x9f\x98\x80", "\xc3", "\x80", "\xff", "\xe2\x82", "%%", "\n"};
        for (int i = 0; i < pieces; ++i)
            out += Pick(texts);
    }

    void AppendNumber(std::string &out)
    {
        static const char *const numbers[] = {"0", "1", "3", "7", "8", "9", "12", "99", "400", "16390", "20000"};
        out += Pick(numbers);
    }

    // A directive, mostly well formed, with every optional part drawn at random.
    void AppendDirective(std::string &out)
    {
        static const char *const positions[] = {"1$", "2$", "7$", "8$", "0$", "3"};
        static const char *const flags = "#0- +";
        static const char *const lengths[] = {"h", "l", "L", "j", "t", "z", "hl"};
        static const char *const conversions = "diouxXeEfFgGscvVq%n";
        out += '%';
        if (Below(4) == 0)
            out += Pick(positions);
        for (int n = Below(4); n > 0; --n)
            out += flags[Below(5)];
        const auto star_or_digits = [&] {
            if (Below(3) == 0) {
                out += '*';
                if (Below(3) == 0)
                    out += Pick(positions);
            } else {
                AppendNumber(out);
            }
        };
        if (Below(2) == 0)
            star_or_digits();
        if (Below(2) == 0) {
            out += '.';
            if (Below(6) != 0)
                star_or_digits();
        }
        if (Below(3) == 0)
            out += Pick(lengths);
        if (Below(30) != 0)
            out += conversions[Below(int(std::strlen(conversions)))];
    }

    std::string RandomFormat()
    {
        std::string format;
        if (Below(20) == 0)
            format.assign(std::size_t(16380 + Below(10)), 'w');   // the limit in the middle of a directive
        for (int n = 1 + Below(8); n > 0; --n) {
            if (Below(2) == 0)
                AppendText(format, 1 + Below(4));
            else
                AppendDirective(format);
        }
        return format;
    }

    // Each cell may hold a float, an integer or a string offset (valid or
    // not). Any cell may become a width or precision, and the system formatter
    // pads huge ones byte by byte, so values stay within a few ten thousands.
    void FillArguments()
    {
        static const float floats[] = {0.0f, -1.0f, 3.7f, -40000.0f, 16390.0f, -1e-30f, 255.0f, 233.0f, 1114111.0f,
                                       std::numeric_limits<float>::quiet_NaN()};
        for (int n = 1; n <= 7; ++n) {
            prvm_cell_t *cells = VM_Parm(prog, n);
            for (int k = 0; k < 3; ++k) {
                switch (Below(3)) {
                case 0: cells[k].f = floats[Below(int(std::size(floats)))]; break;
                case 1: cells[k].i = Below(100000) - 50000; break;
                default: {
                    std::string text;
                    AppendText(text, Below(12));
                    cells[k].i = PRVM_SetTempString(prog, text.c_str());
                }
                }
            }
        }
    }
};

TEST_F(VMSprintfFuzzTest, RandomFormatsStayTerminatedAndWithinTheLimit)
{
    for (int round = 0; round < ROUNDS; ++round) {
        prog->tempstringsbuf.cursize = 0;
        const std::string format = RandomFormat();
        FillArguments();
        VM_Parm(prog, 0)->i = PRVM_SetTempString(prog, format.c_str());
        prog->argc = 1 + Below(8);
        for (int utf8 = 0; utf8 < 2; ++utf8) {
            SCOPED_TRACE(testing::Message() << "round " << round << " utf8 " << utf8 << " format "
                                            << format.substr(0, 200));
            utf8_enable.integer = utf8;
            Capture_Printed([&] { VM_sprintf(prog); });
            const int offset = VM_Return(prog)->i - prog->stringssize;
            ASSERT_GE(offset, 0);
            ASSERT_LT(offset, prog->tempstringsbuf.cursize);
            const char *text = reinterpret_cast<const char *>(prog->tempstringsbuf.data) + offset;
            const std::size_t room = std::size_t(prog->tempstringsbuf.cursize - offset);
            const std::size_t length = strnlen(text, room);
            ASSERT_LT(length, room);
            ASSERT_LE(length, std::size_t(VM_STRINGTEMP_LENGTH - 1));
            // Literal text before the first directive comes through unchanged.
            const std::size_t kept = std::min({format.find('%'), format.size(), std::size_t(VM_STRINGTEMP_LENGTH - 1)});
            ASSERT_GE(length, kept);
            ASSERT_EQ(std::string(text, kept), format.substr(0, kept));
        }
    }
}

}  // namespace
