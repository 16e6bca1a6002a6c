// The curl command: the input is the text after "curl " in a console line, as
// a server's command text may send it. Whatever it holds, every download it
// queues has a local name under dlcache/ that the file API takes, and
// cancelling leaves the queue empty with every pool intact. Nothing is
// pumped, so no transfer ever starts.
#include <unistd.h>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/cmd.h"
#include "core/common_text.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/zone.h"
#include "fuzz_target.h"
#include "net/libcurl.h"

namespace {

void CurlCommand_FuzzInit()
{
    static const bool ready = [] {
        Memory_Init();
        Cmd_Init();
        fs_mempool = Mem_AllocPool("file management", 0, nullptr);
        const std::filesystem::path dir =
            std::filesystem::temp_directory_path() / ("tolva_fuzz_curlcommand_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir / "maps");
        FS_AddGameDirectory((dir.string() + "/").c_str());
        Str_SNPrintf(fs_writedir, sizeof(fs_writedir), "%s", dir.c_str());
        FS_WriteFile("maps/present.bsp", std::as_bytes(std::span("x", 1)));
        Curl_InitCommands();
        Curl_Init();
        return true;
    }();
    (void)ready;
}

int CurlCommand_Queued()
{
    int count = 0;
    curl_downloadinfo_t *const info = Curl_GetDownloadInfo(&count, nullptr, nullptr, 0);
    for (int i = 0; i < count; ++i) {
        const std::string name = info[i].filename;
        FUZZ_CHECK(name.rfind("dlcache/", 0) == 0);
        // A row holds 127 characters: a longer name is cut and may end anywhere.
        FUZZ_CHECK(name.size() >= sizeof info[i].filename - 1 || !FS_CheckNastyPath(name.c_str(), false));
    }
    Mem_Free(info);
    return count;
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    return {"--pak --forthismap --as a.pk3 --maxspeed=12.5 --for maps/missing.bsp http://127.0.0.1:1/a.pk3",
            "--cachepic --as pics/p.png \"http://127.0.0.1:1/p.png?size=2\"",
            "--skinframe ftp://user:pw@127.0.0.1:1/skins/s.tga",
            "--for maps/present.bsp http://127.0.0.1:1/p.pk3",
            "--as ../escape.txt http://127.0.0.1:1/x",
            "--info",
            "--cancel dlcache/a.pk3",
            "--clear_autodownload",
            "--finish_autodownload",
            ""};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    CurlCommand_FuzzInit();
    const std::string line = "curl " + Fuzz_Text(data, size);
    Cmd_ExecuteString(line.c_str(), CMD_SRC_CONSOLE, false);
    CurlCommand_Queued();
    Curl_CancelAll();
    Curl_ResetMapDownloadState();
    FUZZ_CHECK(CurlCommand_Queued() == 0);
    Mem_CheckSentinelsGlobal();
    return 0;
}
