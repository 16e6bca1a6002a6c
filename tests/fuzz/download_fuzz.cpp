// Download requests: the input is the text after "download " in a string
// command from slot 0, a connected client in the game. Every request gets one
// answer (the file announced, a refusal, the usage text or downloads off),
// only a request the level's files allow opens a file, and the slot and the
// level stay up with every pool intact.
#include <string>
#include <vector>

#include "core/cmd.h"
#include "core/common_text.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/client_slots.h"
#include "fixtures/loopback_udp.h"
#include "fixtures/server_fixture.h"
#include "fixtures/svc_decoder.h"
#include "fuzz_target.h"
#include "server/server.h"

namespace {

struct download_level_t {
    serverfixture_t server;
    loopback_udp_t peer{true};
};

void Download_StartLevel()
{
    static download_level_t level;
    if (!sv.active) {
        level.server.Write("sound/step.wav", "a sound");
        level.server.Write("secret.key", "private");
        level.server.Command("map room");
        ClientSlots_Connect(0, level.peer);
        Str_SNPrintf(sv.sound_precache[1], sizeof(sv.sound_precache[1]), "step.wav");
    }
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    return {"maps/room.bsp", "sound/step.wav deflate", "secret.key", "../secret.key", "\"sound/step.wav\" x y",
            "dlcache/x.pk3", "csprogs.dat deflate", ""};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Download_StartLevel();
    server_client_t *client = svs.clients;
    current_client = client;
    const std::string line = "download " + Fuzz_Text(data, size);
    Cmd_ExecuteString(line.c_str(), CMD_SRC_CLIENT, true);
    const svc_decoded_t d = SVC_Decode(SVC_Take(&client->connection->message), sv.protocol);
    FUZZ_CHECK(d.ok);
    std::string reply;
    bool begun = false;                    // the announcement itself: a refusal may echo a name that looks like it
    for (const std::string &m : d.messages) {
        reply += m;
        begun |= m.rfind("svc_stufftext text \"\ncl_downloadbegin ", 0) == 0;
    }
    const bool answered = begun || reply.find("Download rejected: ") != std::string::npos ||
                          reply.find("usage: download") != std::string::npos ||
                          reply.find("Downloads are disabled") != std::string::npos;
    FUZZ_CHECK(answered);
    FUZZ_CHECK((client->download_file != nullptr) == begun);
    FUZZ_CHECK(sv.active && client->active);
    if (client->download_file) {
        FS_Close(client->download_file);
        client->download_file = nullptr;
    }
    Mem_CheckSentinelsGlobal();
    return 0;
}
