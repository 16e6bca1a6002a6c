// The command-history file: the input is its contents. Reading keeps each
// line whole or cut to the editing line's size, at any separator (CR, LF,
// NUL); writing it back gives one line per entry, never more than the input
// and a separator per line.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/keys_console.h"
#include "core/fs.h"
#include "fuzz_maps.h"
#include "fuzz_target.h"

namespace {

std::filesystem::path KeyHistory_File()
{
    return std::filesystem::path(fs_writedir) / KEY_HISTORY_FILE;
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    return {"map start\nconnect 1.2.3.4\r\nset rcon_password x\rquit\n\necho a; rcon_password b\n",
            std::string("bind a \"+jump\"\0say hi\n", 22) + std::string(20000, 'x') + "\nlast"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = (FuzzMaps_Model(), true);   // memory, commands and files
    (void)ready;
    std::ofstream(KeyHistory_File(), std::ios::binary)
        .write(reinterpret_cast<const char *>(data), std::streamsize(size));
    Key_History_Init();
    Key_History_Shutdown();
    const auto written = std::filesystem::file_size(KeyHistory_File());
    FUZZ_CHECK(written <= 2 * size + 1);
    return 0;
}
