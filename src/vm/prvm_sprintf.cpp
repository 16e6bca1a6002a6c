// prvm_sprintf.cpp - the script VMs' printf: directives are parsed here, each
// rebuilt as a format for the system formatter, or padded in characters for
// texts so that UTF-8 and colour codes line up.
#include "vm/prvm_sprintf.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/common_text.h"
#include "core/utf8lib.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_string.h"

namespace {

// Flag bits in the order of their characters, which is also the order the
// system formatter receives them in.
constexpr char sprintf_flag_chars[] = "#0- +";
enum : unsigned {
    SPRINTF_ALTERNATE = 1u << 0,
    SPRINTF_ZERO = 1u << 1,
    SPRINTF_LEFT = 1u << 2,
    SPRINTF_BLANK = 1u << 3,
    SPRINTF_SIGN = 1u << 4,
};

struct sprintf_directive_t {
    unsigned flags = 0;
    int width = 0;
    int precision = -1;                    // -1: none given
    int isfloat = -1;                      // how the value's cell is read; -1: by conversion
    int arg = 0;                           // argument number of the value
    char conversion = 0;
};

bool VM_Sprintf_IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Decimal digits at s, saturating at INT_MAX; s moves past them.
int VM_Sprintf_ParseNumber(const char *&s)
{
    int n = 0;
    for (; VM_Sprintf_IsDigit(*s); ++s) {
        const int digit = *s - '0';
        n = n > (INT_MAX - digit) / 10 ? INT_MAX : n * 10 + digit;
    }
    return n;
}

// Truncation toward zero that saturates instead of overflowing (NaN gives 0).
std::int64_t VM_Sprintf_Truncate(double value)
{
    constexpr double limit = 9223372036854775808.0;   // 2^63
    if (std::isnan(value))
        return 0;
    if (value >= limit)
        return INT64_MAX;
    if (value < -limit)
        return INT64_MIN;
    return std::int64_t(value);
}

bool VM_Sprintf_Passed(const prvm_prog_t *prog, int n)
{
    return n >= 1 && n < prog->argc;
}

// Argument n's cells, or three zero cells when the call did not pass it.
const prvm_cell_t *VM_Sprintf_Arg(prvm_prog_t *prog, int n)
{
    static constexpr prvm_cell_t zero[3] = {};
    return VM_Sprintf_Passed(prog, n) ? VM_Parm(prog, n) : zero;
}

// A width or precision from "*" (s just past it) or "*n$": the argument read as
// a float, truncated and kept within +-INT_MAX. False for digits without "$".
bool VM_Sprintf_StarArg(prvm_prog_t *prog, const char *&s, int &argpos, int &value)
{
    int n = argpos;
    if (VM_Sprintf_IsDigit(*s)) {
        n = VM_Sprintf_ParseNumber(s);
        if (*s != '$')
            return false;
        ++s;
    } else {
        ++argpos;
    }
    const std::int64_t v = VM_Sprintf_Truncate(VM_Sprintf_Arg(prog, n)->f);
    value = int(v > INT_MAX ? INT_MAX : v < -INT_MAX ? -INT_MAX : v);
    return true;
}

// Parses one directive from just past its "%"; s ends past the conversion.
// False for an invalid directive.
bool VM_Sprintf_Parse(prvm_prog_t *prog, const char *&s, int &argpos, sprintf_directive_t &d)
{
    bool positioned = false, width_given = false;
    if (VM_Sprintf_IsDigit(*s)) {
        const bool zero = *s == '0';
        const int n = VM_Sprintf_ParseNumber(s);
        if (*s == '$') {
            positioned = true;
            d.arg = n;
            ++s;
        } else {
            if (zero)
                d.flags |= SPRINTF_ZERO;
            d.width = n;
            width_given = n != 0;          // a lone "0" is only the flag
        }
    }
    if (!width_given) {
        for (const char *f; *s && (f = std::strchr(sprintf_flag_chars, *s)); ++s)
            d.flags |= 1u << (f - sprintf_flag_chars);
        if (*s == '*') {
            if (!VM_Sprintf_StarArg(prog, ++s, argpos, d.width))
                return false;
            if (d.width < 0) {
                d.flags |= SPRINTF_LEFT;
                d.width = -d.width;
            }
        } else {
            d.width = VM_Sprintf_ParseNumber(s);
        }
    }
    if (*s == '.') {
        ++s;
        if (*s == '*') {
            if (!VM_Sprintf_StarArg(prog, ++s, argpos, d.precision))
                return false;
            if (d.precision < 0)
                d.precision = -1;
        } else if (VM_Sprintf_IsDigit(*s)) {
            d.precision = VM_Sprintf_ParseNumber(s);
        } else {
            return false;
        }
    }
    for (;; ++s) {
        if (*s == 'h')
            d.isfloat = 1;
        else if (*s == 'l' || *s == 'L')
            d.isfloat = 0;
        else if (*s != 'j' && *s != 't' && *s != 'z')
            break;
    }
    if (!*s || !std::strchr("diouxXeEfFgGscvV", *s))
        return false;
    d.conversion = *s++;
    if (d.isfloat < 0)
        d.isfloat = d.conversion != 'i';
    if (!positioned)
        d.arg = argpos++;
    // The output holds less than this anyway: a larger width or precision would
    // only make the formatter produce gigabytes that are cut away.
    constexpr int limit = int(VM_STRINGTEMP_LENGTH);
    d.width = std::min(d.width, limit);
    d.precision = std::min(d.precision, limit);
    return true;
}

// The system formatter with the directive's width, and its precision when given.
template <typename T>
void VM_Sprintf_System(char *out, std::size_t room, const char *format, const sprintf_directive_t &d, T value)
{
    if (d.precision >= 0)
        Str_SNPrintf(out, room, format, d.width, d.precision, value);
    else
        Str_SNPrintf(out, room, format, d.width, value);
}

// A text padded and cut in characters; without a precision the cut is the room.
void VM_Sprintf_Padded(char *out, std::size_t room, const char *text, const sprintf_directive_t &d,
                       bool count_colors)
{
    const int maxwidth = d.precision >= 0 ? d.precision : int(room);
    const bool left = d.flags & SPRINTF_LEFT;
    if (count_colors)
        UTF8_FormatPadded(out, room, text, left, d.width, maxwidth);
    else
        UTF8_FormatPaddedColorAware(out, room, text, left, d.width, maxwidth);
}

// Prints one directive into out, room bytes with the terminator (at least 1).
void VM_Sprintf_Print(prvm_prog_t *prog, const sprintf_directive_t &d, char *out, std::size_t room)
{
    const bool textual = d.conversion == 's' || d.conversion == 'c';
    char format[16];                       // "%#0- +*.*j" and the conversion
    char *f = format;
    *f++ = '%';
    for (unsigned i = textual ? 1 : 0; i < 5; ++i)
        if (d.flags & 1u << i)
            *f++ = sprintf_flag_chars[i];
    *f++ = '*';
    if (d.precision >= 0) {
        *f++ = '.';
        *f++ = '*';
    }
    const prvm_cell_t *cell = VM_Sprintf_Arg(prog, d.arg);
    const std::int64_t integer = d.isfloat ? VM_Sprintf_Truncate(cell->f) : cell->i;
    const double real = d.isfloat ? double(cell->f) : double(cell->i);
    switch (d.conversion) {
    case 'd':
    case 'i':
        *f++ = 'j';
        *f++ = d.conversion;
        *f = 0;
        VM_Sprintf_System(out, room, format, d, std::intmax_t(integer));
        break;
    case 'o':
    case 'u':
    case 'x':
    case 'X':
        *f++ = 'j';
        *f++ = d.conversion;
        *f = 0;
        VM_Sprintf_System(out, room, format, d, std::uintmax_t(integer));
        break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
        *f++ = d.conversion;
        *f = 0;
        VM_Sprintf_System(out, room, format, d, real);
        break;
    case 's': {
        const char *text = VM_Sprintf_Passed(prog, d.arg) ? PRVM_GetString(prog, cell->i) : "";
        if (d.flags & SPRINTF_ALTERNATE) {
            *f++ = 's';
            *f = 0;
            VM_Sprintf_System(out, room, format, d, text);
        } else {
            VM_Sprintf_Padded(out, room, text, d, d.flags & SPRINTF_SIGN);
        }
        break;
    }
    case 'c':
        if (d.flags & SPRINTF_ALTERNATE) {
            *f++ = 'c';
            *f = 0;
            VM_Sprintf_System(out, room, format, d, int(integer));
        } else {
            char buffer[UTF8_FIXED_BUFFER_SIZE];
            const char *text = UTF8_EncodeCharFixed(std::uint32_t(integer), nullptr, buffer);
            VM_Sprintf_Padded(out, room, text ? text : "", d, true);
        }
        break;
    case 'v':                              // three components apart by blanks
    case 'V': {
        *f++ = d.conversion == 'v' ? 'g' : 'G';
        *f = 0;
        std::size_t used = 0;
        for (int k = 0; k < 3; ++k) {
            if (k && used + 1 < room) {
                out[used++] = ' ';
                out[used] = 0;
            }
            const double component = d.isfloat ? double(cell[k].f) : double(cell[k].i);
            VM_Sprintf_System(out + used, room - used, format, d, component);
            used += std::strlen(out + used);
        }
        break;
    }
    }
}

}  // namespace

void VM_sprintf(prvm_prog_t *prog)
{
    char out[VM_STRINGTEMP_LENGTH];
    char *o = out;
    char *const last = out + sizeof out - 1;   // where the terminator of a full output goes
    const char *s = VM_ParmString(prog, 0);
    int argpos = 1;
    while (*s) {
        if (*s != '%' || s[1] == '%') {
            if (o < last)
                *o++ = *s;
            s += *s == '%' ? 2 : 1;
            continue;
        }
        const char *start = s++;
        sprintf_directive_t d;
        if (!VM_Sprintf_Parse(prog, s, argpos, d)) {
            VM_Warning(prog, "VM_sprintf: invalid directive in %s: %s\n", prog->name, start);
            break;
        }
        VM_Sprintf_Print(prog, d, o, std::size_t(last - o) + 1);
        o += std::strlen(o);
    }
    *o = 0;
    VM_ReturnString(prog, out);
}
