// The server's intake of packets from a peer on 127.0.0.1: the first byte
// chooses a level speaking the classic protocol (bit 0) or VX7, the rest is
// one datagram, connectionless, classic or sequenced. Whatever it holds, the
// level runs on and every pool stays intact.
#include <string>
#include <vector>

#include "core/cvar.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/server_fixture.h"
#include "fuzz_target.h"
#include "net/netconn.h"
#include "net/netconn_server.h"
#include "net/netsock.h"
#include "server/server.h"

namespace {

// One server level is started on the first input and shared by the inputs after it, so whatever a
// datagram changes stays in place for the next one. Each run picks the protocol, hands the rest of
// the input to the server's packet handler as if the peer had sent it, and then checks that the
// level is still active and that the memory sentinels are whole.
struct intake_level_t {
    serverfixture_t server;
    netaddress_t peer;
    intake_level_t()
    {
        server.Command("maxplayers 1");
        server.Command("map room");
        // Every input comes from the same address, so a nonzero timeout could drop a request
        // merely because an earlier input made one.
        for (cvar_t *var : {&net_challengefloodblockingtimeout, &net_getstatusfloodblockingtimeout,
                            &net_connectfloodblockingtimeout})
            Cvar_SetValueQuick(var, 0);
        host.realtime = 100;
        NetSock_AddressFromString(&peer, "127.0.0.1:27999", 26000);
    }
};

// The static is built on the first call, so the server starts inside the first non-empty input and
// not during program start.
intake_level_t &Intake_Level()
{
    static intake_level_t level;
    return level;
}

std::string Intake_Seed(char form, const std::string &bytes)
{
    return std::string(1, form) + bytes;
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    const std::string prefix = "\xFF\xFF\xFF\xFF";
    return {Intake_Seed(0, prefix + "getchallenge"),
            Intake_Seed(0, prefix + "getstatus abc"),
            Intake_Seed(0, prefix + "getinfo x\\y"),
            Intake_Seed(0, prefix + "connect\\protocol\\glimmerfen 3\\challenge\\x"),
            Intake_Seed(0, prefix + "rcon pw status"),
            Intake_Seed(0, prefix + "extResponse hi"),
            Intake_Seed(0, prefix + "pingpong"),
            Intake_Seed(0, prefix + std::string("zgpk\\cnt\\0\\id\\1\0\0\0", 17)),
            Intake_Seed(1, std::string("\x80\x00\x00\x0d\x01TOLVA\x00\x03\x01\x22", 13)),
            Intake_Seed(1, std::string("\x80\x00\x00\x0b\x02TOLVA\x00", 11)),
            Intake_Seed(1, std::string("\x80\x00\x00\x06\x03\x00", 6)),
            Intake_Seed(1, std::string("\x80\x00\x00\x06\x04\x00", 6)),
            Intake_Seed(0, std::string("\x00\x01\x00\x0c\x00\x00\x00\x01\x01\x01\x01\x01", 12))};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Without a first byte there is no protocol to choose. A size of 1 goes on and delivers a
    // datagram of length 0.
    if (size < 1)
        return 0;
    intake_level_t &level = Intake_Level();
    FUZZ_CHECK(sv.active);
    // Set again for each input, since the shared level still has the protocol of the last one.
    sv.protocol = data[0] & 1 ? PROTOCOL_TOLVA : PROTOCOL_VX7;
    NetConn_ServerHandlePacket(sv_sockets[0], data + 1, int(size - 1), &level.peer);
    FUZZ_CHECK(sv.active);
    Mem_CheckSentinelsGlobal();
    return 0;
}
