// The script printf: the input's first line is the format, each further line
// an argument (a number, "#n" for a raw integer cell, "'x y z'" for a vector,
// else a text). With UTF-8 off and on, the result is a terminated temporary
// string no longer than the output limit, and the literal text before the
// first directive comes through unchanged.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/cmd.h"
#include "core/utf8lib.h"
#include "core/zone.h"
#include "fixtures/progs_assembler.h"
#include "fixtures/vm_fixture.h"
#include "fuzz_target.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_exec.h"
#include "vm/prvm_sprintf.h"
#include "vm/prvm_string.h"

namespace {

prvm_prog_t *const prog = &prvm_prog_list[PRVM_SERVERPROG];

void Sprintf_FuzzInit()
{
    VMFixture_InitRuntime();
    VMFixture_LoadCaller(prog);
}

// Fills the parameter cells of argument n from its line.
void Sprintf_Argument(int n, const std::string &line)
{
    prvm_cell_t *cells = VM_Parm(prog, n);
    float v[3];
    char *end = nullptr;
    const double number = std::strtod(line.c_str(), &end);
    if (!line.empty() && *end == '\0') {
        cells[0].f = float(number);
    } else if (line.size() > 1 && line[0] == '#') {
        cells[0].i = std::atoi(line.c_str() + 1);
    } else if (std::sscanf(line.c_str(), "'%f %f %f'", &v[0], &v[1], &v[2]) == 3) {
        std::copy_n(v, 3, &cells[0].f);
    } else {
        cells[0].i = PRVM_SetTempString(prog, line.c_str());
    }
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    return {};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = (Sprintf_FuzzInit(), true);
    (void)ready;
    const std::string text = Fuzz_Text(data, size);
    const std::vector<std::string_view> lines = Fuzz_Split(text, '\n', 8);
    prog->tempstringsbuf.cursize = 0;
    for (int n = 1; n <= 7; ++n)
        for (int k = 0; k < 3; ++k)
            VM_Parm(prog, n)[k].i = 0;
    for (std::size_t n = 1; n < lines.size(); ++n)
        Sprintf_Argument(int(n), std::string(lines[n]));
    const std::string format(lines[0]);
    VM_Parm(prog, 0)->i = PRVM_SetTempString(prog, format.c_str());
    prog->argc = int(lines.size());
    const int stringsmark = prog->tempstringsbuf.cursize;
    for (int utf8 = 0; utf8 < 2; ++utf8) {
        utf8_enable.integer = utf8;
        prog->tempstringsbuf.cursize = stringsmark;
        VM_sprintf(prog);
        const int offset = VM_Return(prog)->i - prog->stringssize;
        FUZZ_CHECK(offset >= stringsmark && offset < prog->tempstringsbuf.cursize);
        const char *result = reinterpret_cast<const char *>(prog->tempstringsbuf.data) + offset;
        const std::size_t room = std::size_t(prog->tempstringsbuf.cursize - offset);
        const std::size_t length = strnlen(result, room);
        FUZZ_CHECK(length < room);
        FUZZ_CHECK(length <= VM_STRINGTEMP_LENGTH - 1);
        const std::size_t kept = std::min({format.find('%'), format.size(), VM_STRINGTEMP_LENGTH - 1});
        FUZZ_CHECK(length >= kept && std::memcmp(result, format.data(), kept) == 0);
    }
    utf8_enable.integer = 0;
    return 0;
}
