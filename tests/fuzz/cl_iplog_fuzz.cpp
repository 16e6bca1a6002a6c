// The IP log file: the input is its contents. It loads (into a long-term
// pool of its own, freed after) and lists without harm; the entries take no
// more than the file's bytes and their records, and the file's block goes
// back to the temporary pool.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/cl_iplog.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "core/fs_path.h"
#include "core/zone.h"
#include "fuzz_maps.h"
#include "fuzz_target.h"

namespace {

std::filesystem::path CLIPLog_FuzzDirectory()
{
    return std::filesystem::temp_directory_path() / ("tolva_fuzz_iplog_" + std::to_string(getpid()));
}

void CLIPLog_FuzzInit()
{
    FuzzMaps_Model();                      // memory, commands and files
    std::filesystem::create_directories(CLIPLog_FuzzDirectory());
    FS_AddGameDirectory((CLIPLog_FuzzDirectory().string() + "/").c_str());
    CL_IPLog_Init();
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    return {"// players\n1.2.3.4 alice\r\n5.6.7.8  bob\r9.9.9.9\n\n10.0.0.1\tcarol\n dave\n12.0.0.1 eve",
            std::string("2001:db8::1 x\0y\n", 16) + std::string(17000, 'n') + "\n"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = (CLIPLog_FuzzInit(), true);
    (void)ready;
    std::ofstream(CLIPLog_FuzzDirectory() / cl_iplog_name.string, std::ios::binary)
        .write(reinterpret_cast<const char *>(data), std::streamsize(size));
    mempool_t *const kept = cls.long_term_pool;
    cls.long_term_pool = Mem_AllocPool("iplog fuzz", 0, nullptr);
    const std::size_t tempsize = temp_pool->totalsize;
    CL_IPLog_Shutdown();
    Cmd_ExecuteString("iplog_list", CMD_SRC_CONSOLE, false);
    Cmd_ExecuteString("iplog_list 1.", CMD_SRC_CONSOLE, false);
    FUZZ_CHECK(temp_pool->totalsize == tempsize);
    // Two strings per line at most, no longer than the line, and the array.
    const std::size_t lines = size + 1;
    FUZZ_CHECK(cls.long_term_pool->totalsize <= 2 * size + 2 * lines + (lines + 1024) * 2 * sizeof(char *));
    CL_IPLog_Shutdown();
    Mem_FreePool(&cls.long_term_pool);
    cls.long_term_pool = kept;
    return 0;
}
