// cl_iplog.cpp - the IP log: its file, read once, the entries added from
// status replies and appended to the file, and the iplog_list command.
#include "client/cl_iplog.h"

#include <algorithm>
#include <cstring>

#include "client/client.h"
#include "core/cmd.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/zone.h"

// Keeps address and name pairs in one growing array, filled from two sides: lines parsed from the
// log file and entries handed in by callers. Both go through CL_IPLog_Add, which loads the file on
// first use, optionally drops exact duplicates, stores copies and optionally appends the line to
// the file. The listing command triggers the same load, then filters the array by a text prefix.
// All of them share the single cl_iplog state, whose loaded flag keeps the file from being read
// again until shutdown resets it.
constinit cvar_t cl_iplog_name = {0, "cl_iplog_name", "glimmerfen_iplog.txt",
    "name of iplog file containing player addresses for iplog_list command and automatic ip logging when parsing "
    "status command"};

namespace {

constexpr std::size_t CL_IPLOG_LINE = 16384;   // a line's characters used, with the terminator
constexpr int CL_IPLOG_FIRSTCAPACITY = 768;    // with the step, the first array holds 1,024
constexpr int CL_IPLOG_STEP = 256;

struct cl_iplog_entry_t {
    char *address = nullptr;               // long-term pool
    char *name = nullptr;
};

struct cl_iplog_t {
    cl_iplog_entry_t *entries = nullptr;   // long-term pool, capacity records
    int count = 0;
    int capacity = 0;
    bool loaded = false;
    bool refusal_printed = false;          // the file's name was refused for appending once
};

constinit cl_iplog_t cl_iplog = {};

// The server can stuff cl_iplog_name and the lines hold names players choose:
// only a text or log file is appended to, never one that runs or mounts.
bool CL_IPLog_MayAppendTo(const char *filename)
{
    const char *extension = FS_FileExtension(filename);
    return !std::strcmp(extension, "txt") || !std::strcmp(extension, "log");
}

void CL_IPLog_Append(const char *address, const char *name)
{
    // Read afresh on each append, so changing the variable redirects later lines while the entries
    // already loaded stay.
    const char *filename = cl_iplog_name.string;
    if (!CL_IPLog_MayAppendTo(filename)) {
        if (!cl_iplog.refusal_printed)
            Con_Printf("CL_IPLog_Add: not appending to %s: the name of the IP log must end in \".txt\" or \".log\"\n",
                       filename);
        cl_iplog.refusal_printed = true;
        return;
    }
    Log_Printf(filename, "%s %s\n", address, name);
    if (developer_extra.integer)
        Con_DevPrintf("CL_IPLog_Add: appending this line to %s: %s %s\n", filename, address, name);
}

bool CL_IPLog_HasEntry(const char *address, const char *name)
{
    // Both strings must match exactly, so one address can have several entries under different
    // names.
    for (int i = 0; i < cl_iplog.count; i++) {
        const cl_iplog_entry_t &e = cl_iplog.entries[i];
        if (!std::strcmp(e.address, address) && !std::strcmp(e.name, name))
            return true;
    }
    return false;
}

void CL_IPLog_Grow()
{
    // Starts at max(0, 768) + 256 = 1024 records, then grows by 256: 1280, 1536 and so on.
    const int capacity = std::max(cl_iplog.capacity, CL_IPLOG_FIRSTCAPACITY) + CL_IPLOG_STEP;
    auto *entries = static_cast<cl_iplog_entry_t *>(
        Mem_Alloc(cls.long_term_pool, nullptr, sizeof(cl_iplog_entry_t) * std::size_t(capacity)));
    // Only the pointers move; the strings they own stay where they are.
    std::copy_n(cl_iplog.entries, cl_iplog.count, entries);
    if (cl_iplog.entries)
        Mem_Free(cl_iplog.entries);
    cl_iplog.entries = entries;
    cl_iplog.capacity = capacity;
}

// One line of the file without its end: "ADDRESS NAME", the name being all
// after the one separator; comments begin with "//".
void CL_IPLog_ParseLine(const unsigned char *text, std::size_t length, int number)
{
    char line[CL_IPLOG_LINE];
    // Longer lines are cut to 16383 characters, leaving room for the terminator.
    length = std::min(length, sizeof(line) - 1);
    std::memcpy(line, text, length);
    line[length] = 0;
    if (!std::strncmp(line, "//", 2))
        return;
    const std::size_t addresslength = std::strcspn(line, " \t\r\n");
    const char *name = line[addresslength] ? line + addresslength + 1 : line + addresslength;
    if (!addresslength || !name[0]) {
        Con_Printf("%s:%i: could not parse address and name:\n%s\n", cl_iplog_name.string, number, line);
        return;
    }
    // Cut only now, because the message above prints the whole line.
    line[addresslength] = 0;
    // No duplicate check, so repeated lines in the file stay repeated; no append, or loading would
    // write the file's own lines back to it.
    CL_IPLog_Add(line, name, false, false);
}

void CL_IPLog_List_f()
{
    if (Cmd_Argc() >= 3) {
        Con_Printf("usage: %s 123.456.789.\n", Cmd_Argv(0));
        return;
    }
    const char *prefix = Cmd_Argv(1);
    if (!cl_iplog.loaded)
        CL_IPLog_Load();
    if (prefix[0])
        Con_Printf("Listing iplog addresses beginning with %s\n", prefix);
    else
        Con_Printf("Listing all iplog entries\n");
    Con_Printf("address         name\n");
    const std::size_t prefixlength = std::strlen(prefix);
    for (int i = 0; i < cl_iplog.count; i++) {
        const cl_iplog_entry_t &e = cl_iplog.entries[i];
        if (!std::strncmp(e.address, prefix, prefixlength))
            Con_Printf(std::strlen(e.address) < 15 ? "%-15s %s\n" : "%5s %s\n", e.address, e.name);
    }
}

} // namespace

void CL_IPLog_Init()
{
    Cvar_RegisterVariable(&cl_iplog_name);
    Cmd_AddConsoleCommand("iplog_list", CL_IPLog_List_f,
                          "lists names of players whose IP address begins with the supplied text (example: iplog_list "
                          "123.456.789)");
}

void CL_IPLog_Shutdown()
{
    cl_iplog = {};
}

void CL_IPLog_Load()
{
    // Set before parsing, since each parsed line calls CL_IPLog_Add, which would otherwise start
    // the load again. A file that can't be read is not retried either.
    cl_iplog.loaded = true;
    std::int64_t size = 0;
    unsigned char *file = FS_LoadVirtualFile(cl_iplog_name.string, temp_pool, true, &size);
    if (!file)
        return;
    const unsigned char *p = file;
    const unsigned char *const end = p + size;
    for (int number = 1; p < end; number++) {
        const unsigned char *line = p;
        while (p < end && *p != '\n' && *p != '\r')
            p++;
        const std::size_t length = std::size_t(p - line);
        // Steps over one line end, taking "\r\n" as a single one so that line numbers stay right.
        if (p < end && *p++ == '\r' && p < end && *p == '\n')
            p++;
        CL_IPLog_ParseLine(line, length, number);
    }
    Mem_Free(file);
}

void CL_IPLog_Add(const char *address, const char *name, bool checkexisting, bool addtofile)
{
    if (!address || !address[0] || !name || !name[0])
        return;
    // Must precede the duplicate check, which needs the file's entries, and the append, whose line
    // would otherwise be read back as a second entry.
    if (!cl_iplog.loaded)
        CL_IPLog_Load();
    if (developer_extra.integer)
        Con_DevPrintf("CL_IPLog_Add(\"%s\", \"%s\", %i, %i);\n", address, name, checkexisting, addtofile);
    if (checkexisting && CL_IPLog_HasEntry(address, name)) {
        if (developer_extra.integer)
            Con_DevPrintf("... found existing \"%s\" \"%s\"\n", address, name);
        return;
    }
    // Also true for the empty log, 0 == 0, so the first entry allocates the array.
    if (cl_iplog.count == cl_iplog.capacity)
        CL_IPLog_Grow();
    // Copies are needed because CL_IPLog_ParseLine passes pointers into its stack buffer.
    cl_iplog.entries[cl_iplog.count++] = {Mem_StrDup(cls.long_term_pool, address),
                                          Mem_StrDup(cls.long_term_pool, name)};
    if (addtofile)
        CL_IPLog_Append(address, name);
}
