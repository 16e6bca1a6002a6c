// Console text through the command buffer: the input runs as console text,
// then its first line, quoted as the variable writer quotes values, must
// reach a command as one argument equal to that line. Whatever runs, the
// buffer's positions stay inside it and no command sees more arguments than
// the tokenizer holds.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/cmd.h"
#include "core/common.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/zone.h"
#include "core/common_text.h"
#include "fuzz_target.h"

namespace {

std::vector<std::vector<std::string>> recorded;

void Cbuf_FuzzRecord_f()
{
    FUZZ_CHECK(Cmd_Argc() >= 1 && Cmd_Argc() <= MAX_ARGS);
    std::vector<std::string> args;
    for (int i = 0; i < Cmd_Argc(); ++i)
        args.emplace_back(Cmd_Argv(i));
    recorded.push_back(std::move(args));
}

void Cbuf_FuzzInit()
{
    Memory_Init();
    Cmd_Init();
    Cmd_InitCommands();
    Cmd_AddConsoleCommand("record", Cbuf_FuzzRecord_f, "records its arguments");
    // exec finds no script in an empty game directory, and writes nothing.
    fs_mempool = Mem_AllocPool("file management", 0, nullptr);
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tolva_fuzz_cbuf_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    FS_AddGameDirectory((dir.string() + "/").c_str());
    Str_SNPrintf(fs_writedir, sizeof(fs_writedir), "%s/", dir.c_str());
    Cmd_SaveInitState();
}

// Checks the buffer's positions, then drops what a wait left in it.
void Cbuf_CheckAndEmpty()
{
    FUZZ_CHECK(cmd_text.readcount >= 0 && cmd_text.readcount <= cmd_text.cursize);
    FUZZ_CHECK(cmd_text.cursize < cmd_text.maxsize);
    cmd_text.readcount = cmd_text.cursize = 0;
}

// Bytes that the console passes through a quoted argument unchanged.
bool Cbuf_Plain(char c)
{
    return (unsigned char)(c) >= ' ' && c != 127;
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    return {};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = (Cbuf_FuzzInit(), true);
    (void)ready;
    const std::string text = Fuzz_Text(data, size);
    recorded.clear();
    Cbuf_AddText(text.c_str());
    Cbuf_Execute();
    Cbuf_CheckAndEmpty();

    std::string line = text.substr(0, text.find('\n'));
    if (std::all_of(line.begin(), line.end(), Cbuf_Plain) && line.size() < 1000) {
        char quoted[4096];
        FUZZ_CHECK(Cmd_QuoteString(quoted, sizeof(quoted), line.c_str(), "\"\\$", true));
        recorded.clear();
        Cbuf_AddText(("record " + std::string(quoted) + "\n").c_str());
        Cbuf_Execute();
        FUZZ_CHECK(recorded.size() == 1);
        FUZZ_CHECK(recorded[0].size() == 2 && recorded[0][1] == line);
    }
    Cbuf_CheckAndEmpty();
    Cmd_RestoreInitState();
    return 0;
}
