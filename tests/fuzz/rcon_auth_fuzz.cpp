// The remote console's authentication over any password lists and any
// request: the input holds, separated by newlines, rcon_password,
// rcon_restricted_password, rcon_restricted_commands and the received
// password or digest; the rest, up to the end, is the signed text, whose
// commands start after its first space. Each comparator runs over exact
// copies, and the answer is null or one of the descriptions.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "core/host_cmd.h"
#include "core/zone.h"
#include "fuzz_target.h"
#include "net/netconn.h"
#include "net/netconn_challenge.h"
#include "net/netconn_rcon.h"

namespace {

void RconAuth_FuzzInit()
{
    Memory_Init();
    Cmd_Init();
    cls.state = CA_DISCONNECTED;
    NetConn_Init();
    Cvar_RegisterVariable(&rcon_password);
}

// A heap copy of exactly the bytes, so that ASan sees any overrun.
std::unique_ptr<char[]> RconAuth_Exact(std::string_view bytes)
{
    auto copy = std::make_unique<char[]>(bytes.size() + 1);
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    copy[bytes.size()] = 0;
    return copy;
}

void RconAuth_Check(const char *description)
{
    if (!description)
        return;
    const std::string_view text(description);
    FUZZ_CHECK(text.starts_with("rcon") || text.starts_with("restricted rcon"));
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    const std::string digest(RCON_DIGEST_SIZE, 'd');
    return {
        "alice:pw1 bob:pw2\nguest\nstatus kick* \"say hello\"\nbob:pw2\n1000.000001 status",
        std::string("pw\nguest\nstatus\nguest\nchallenge11 kickban") + '\0' + "status",
        "\n\n\n\n",
        "pw\n\n\n" + digest + "\n0x7fffffff.1 echo",
    };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = (RconAuth_FuzzInit(), true);
    (void)ready;
    const std::vector<std::string_view> pieces =
        Fuzz_Split(std::string_view(reinterpret_cast<const char *>(data), size), '\n', 5);
    if (pieces.size() < 5)
        return 0;
    Cvar_SetQuick(&rcon_password, std::string(pieces[0]).c_str());
    Cvar_SetQuick(&rcon_restricted_password, std::string(pieces[1]).c_str());
    Cvar_SetQuick(&rcon_restricted_commands, std::string(pieces[2]).c_str());
    std::string received(pieces[3]);
    received.resize(std::max<std::size_t>(received.size(), RCON_DIGEST_SIZE));   // digests are 16 bytes
    const auto hash = RconAuth_Exact(received);
    const auto signedtext = RconAuth_Exact(pieces[4]);
    const char *end = signedtext.get() + pieces[4].size();
    const char *space = static_cast<const char *>(std::memchr(signedtext.get(), ' ', pieces[4].size()));
    const char *commands = space ? space + 1 : end;
    netaddress_t peer;
    NetSock_AddressFromType(&peer, NETADDRESSTYPE_LOOP, 2);
    for (const rcon_comparator_t comparator : {RCon_ComparePlain, RCon_CompareTime, RCon_CompareChallenge})
        RconAuth_Check(RCon_Authenticate(&peer, hash.get(), commands, end, comparator, signedtext.get(),
                                         int(pieces[4].size())));
    RCon_Shutdown();
    NetConn_ClearChallenges();
    return 0;
}
