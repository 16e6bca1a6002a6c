// prvm_cmds.cpp - what every builtin shares: the count check, the warning
// path, name and joined-text helpers, the per-VM state and the extension query.
#include "vm/prvm_cmds.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <iterator>
#include <strings.h>

#include "core/common_text.h"
#include "core/console.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "net/crypto.h"
#include "vm/prvm_bufstr.h"
#include "vm/prvm_exec.h"

void VM_ArgcError(prvm_prog_t *prog, const char *name, int min, int max)
{
    if (min == max)
        prog->error_callback("%s wrong parameter count %i (%i expected ) !", name, prog->argc, min);
    else
        prog->error_callback("%s wrong parameter count %i (%i to %i expected ) !", name, prog->argc, min, max);
}

void VM_Warning(prvm_prog_t *prog, const char *fmt, ...)
{
    // -1 when idle; the host's real time while a warning backtrace prints, so
    // that a warning raised by the print adds no backtrace of its own.
    static double backtrace_time = -1;

    char msg[16384];
    va_list args;
    va_start(args, fmt);
    Str_VSNPrintf(msg, sizeof(msg), fmt, args);
    va_end(args);
    Con_Print(msg);

    if (prvm_backtraceforwarnings.integer && backtrace_time < 0) {
        backtrace_time = host.realtime;
        PRVM_ReportState(prog, 0);
        backtrace_time = -1;
    }
}

void VM_CheckEmptyString(prvm_prog_t *prog, const char *text)
{
    const char c = text[0];
    if (c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ')
        prog->error_callback("%s: Bad string", prog->name);
}

void VM_VarString(prvm_prog_t *prog, int first, char *out, std::size_t size)
{
    assert(size > 0);
    std::size_t used = 0;
    for (int i = first; i < prog->argc && used < size - 1; ++i) {
        const char *text = VM_ParmString(prog, i);
        const std::size_t n = std::min(std::strlen(text), size - 1 - used);
        std::memcpy(out + used, text, n);
        used += n;
    }
    out[used] = '\0';
}

void VM_Cmd_Init(prvm_prog_t *prog)
{
    std::fill(std::begin(prog->open_files), std::end(prog->open_files), nullptr);
    std::fill(std::begin(prog->open_files_origin), std::end(prog->open_files_origin), nullptr);
    std::fill(std::begin(prog->open_searches), std::end(prog->open_searches), nullptr);
    std::fill(std::begin(prog->open_searches_origin), std::end(prog->open_searches_origin), nullptr);
}

// The origin texts live in progs_mempool, which the unload frees next.
int VM_TruncateToInt(float value)
{
    if (!(value > -2147483648.0f))
        return value != value ? 0 : INT32_MIN;
    if (value >= 2147483648.0f)
        return INT32_MAX;
    return static_cast<int>(value);
}

void VM_Cmd_Reset(prvm_prog_t *prog)
{
    for (int i = 0; i < PRVM_MAX_OPENSEARCHES; ++i) {
        if (prog->open_searches[i])
            FS_FreeSearch(prog->open_searches[i]);
        prog->open_searches[i] = nullptr;
        prog->open_searches_origin[i] = nullptr;
    }
    for (int i = 0; i < PRVM_MAX_OPENFILES; ++i) {
        if (prog->open_files[i])
            FS_Close(prog->open_files[i]);
        prog->open_files[i] = nullptr;
        prog->open_files_origin[i] = nullptr;
    }
    BufStr_Flush(prog);
}

// Whether the blank-separated list holds the name, compared whole and
// ignoring case; the scan never passes the list's end.
static bool VM_ExtensionListed(const char *list, const char *name)
{
    const std::size_t length = std::strlen(name);
    for (const char *p = list;;) {
        while (*p == ' ')
            ++p;
        if (!*p)
            return false;
        const char *start = p;
        while (*p && *p != ' ')
            ++p;
        if (static_cast<std::size_t>(p - start) == length && !strncasecmp(start, name, length))
            return true;
    }
}

void VM_checkextension(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_checkextension", 1, 1);
    const char *name = VM_ParmString(prog, 0);
    bool offered = VM_ExtensionListed(prog->extensionstring, name);
    // Two listed names also need the player-identification library, which
    // gives SHA-256 too.
    if (offered && !Crypto_Available() && (!strcasecmp(name, "VX_CRYPTO") || !strcasecmp(name, "VX_ZH_DIGEST_SHA256")))
        offered = false;
    VM_ReturnFloat(prog, offered ? 1 : 0);
}

void VM_ParmVector(prvm_prog_t *prog, int n, float out[3])
{
    const prvm_cell_t *cells = VM_Parm(prog, n);
    for (int k = 0; k < 3; ++k)
        out[k] = cells[k].f;
}

void VM_ReturnVector(prvm_prog_t *prog, const float v[3])
{
    prvm_cell_t *cells = VM_Return(prog);
    for (int k = 0; k < 3; ++k)
        cells[k].f = v[k];
}
