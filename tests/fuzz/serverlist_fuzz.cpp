// Server-browser replies: the first byte chooses the kind (0 a connectionless
// text reply, 1 a master list, 2 an extended master list, 3 a classic
// server-info reply) and the second the replying server (one of 8); the rest
// is the reply. Replies from other servers never change an answered entry,
// texts stay terminated, the cache never passes its size and the view holds
// only cache entries.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/common.h"
#include "core/zone.h"
#include "fuzz_target.h"
#include "net/netconn.h"
#include "net/netconn_serverlist.h"
#include "net/netsock.h"

namespace {

constexpr char SERVERLIST_FUZZ_ANSWERED[] = "10.9.9.9:26000";

void ServerList_FuzzInit()
{
    Memory_Init();
    Cmd_Init();
    cls.state = CA_DISCONNECTED;
    NetConn_Init();
    const std::string reply =
        "statusResponse\n\\hostname\\kept\\mapname\\dm1\\clients\\1\\sv_maxclients\\2\n0 0 \"p\"\n";
    ServerList_ClientReply(nullptr, SERVERLIST_FUZZ_ANSWERED, reply.data(), reply.size());
}

const serverlist_entry_t *ServerList_FuzzFind(const char *cname)
{
    for (int i = 0; i < serverlist_cachecount; i++)
        if (!std::strcmp(serverlist_cache[i].info.cname, cname))
            return &serverlist_cache[i];
    return nullptr;
}

void ServerList_FuzzCheckTexts(const serverlist_entry_t &entry)
{
    const serverlist_info_t &info = entry.info;
    for (const char *text : {info.game, info.mod, info.map})
        FUZZ_CHECK(strnlen(text, sizeof(info.game)) < sizeof(info.game));
    for (const char *text : {info.cname, info.name, info.zhstatus, entry.line1, entry.line2})
        FUZZ_CHECK(strnlen(text, 128) < 128);
    FUZZ_CHECK(strnlen(info.players, sizeof(info.players)) < sizeof(info.players));
}

// A literal with its zero bytes, without the terminator.
template <std::size_t size>
std::string Seed(const char (&text)[size])
{
    return std::string(text, size - 1);
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    return {
        Seed("\0\1statusResponse\n\\gamename\\g\\hostname\\h\\clients\\3\\bots\\1\n1 2 \"a\"\n"),
        Seed("\0\2infoResponse\n\\mapname\\e1m1\\sv_maxclients\\8\\protocol\\3"),
        Seed("\0\3n\\hostname\\k\\maxclients\\4\n1 2 \"a\"\n"),
        Seed("\1\0\\\x0a\0\0\1\x69\x87\\EOT\0\0\0"),
        Seed("\2\0/\x20\1\0\0\0\0\0\0\0\0\0\0\0\0\0\1\x6d\x38\\\x0a\0\0\2\x69\x88"),
        Seed("\3\4" "127.0.0.1:1\0host\0map\0\x02\x08\x03"),
    };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool initialised = (ServerList_FuzzInit(), true);
    (void)initialised;
    if (size < 2)
        return 0;
    const serverlist_entry_t *answered = ServerList_FuzzFind(SERVERLIST_FUZZ_ANSWERED);
    FUZZ_CHECK(answered != nullptr);
    const serverlist_info_t kept = answered->info;
    char cname[32];
    std::snprintf(cname, sizeof(cname), "10.8.8.%u:26000", data[1] % 8);
    // Exactly the reply's length on the heap, so that ASan sees any overrun.
    std::vector<char> reply(data + 2, data + size);
    reply.push_back(0);
    const std::size_t length = size - 2;
    switch (data[0] % 4) {
    case 0: ServerList_ClientReply(nullptr, cname, reply.data(), length); break;
    case 1:
    case 2:
        ServerList_ParseMasterReply(reinterpret_cast<const unsigned char *>(reply.data()), length, data[0] % 4 == 2);
        break;
    default: {
        msgbuffer_t message{};
        SZ_InitReadBuffer(&message, reinterpret_cast<unsigned char *>(reply.data()), int(length));
        ServerList_ClassicInfoReply(cname, &message);
        break;
    }
    }
    FUZZ_CHECK(serverlist_cachecount <= SERVERLIST_TOTALSIZE);
    FUZZ_CHECK(serverlist_viewcount <= serverlist_cachecount);
    for (int i = 0; i < serverlist_viewcount; i++)
        FUZZ_CHECK(serverlist_viewlist[i] >= 0 && serverlist_viewlist[i] < serverlist_cachecount);
    for (int i = 0; i < serverlist_cachecount; i++)
        ServerList_FuzzCheckTexts(serverlist_cache[i]);
    answered = ServerList_FuzzFind(SERVERLIST_FUZZ_ANSWERED);
    FUZZ_CHECK(answered && !std::memcmp(&answered->info, &kept, sizeof(kept)));
    return 0;
}
