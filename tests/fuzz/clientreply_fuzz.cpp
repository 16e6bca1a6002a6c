// Datagrams a connecting client receives from its server on 127.0.0.1: the
// first byte sets the source-address check (bit 0), the rest is one datagram,
// a text, classic or sequenced reply. The client either goes on trying,
// stops with a reason, or holds one connection to that server.
#include <string>
#include <vector>

#include "client/cl_disconnect.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/host_cmd.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fuzz_target.h"
#include "net/netconn.h"
#include "net/netconn_client.h"
#include "net/netsock.h"

namespace {

// Hands one datagram straight to the client's packet handler, as if it had arrived on the first
// client socket. The network set-up runs once, on the first call that asks for the server address.
// After that each input puts the client back into the trying state, checks where the packet left
// it and disconnects. The connection state lives in the global cls, so that disconnect is what
// separates one input from the next.
netaddress_t ClientReply_Server()
{
    static const netaddress_t server = [] {
        Memory_Init();
        Cmd_Init();
        for (cvar_t *var : {&developer, &cl_rate, &cl_rate_burstsize})
            Cvar_RegisterVariable(var);
        NetConn_Init();
        cls.state = CA_DISCONNECTED;
        // Must come before NetConn_UpdateSockets, so that the sockets are opened with this
        // address.
        Cvar_SetQuick(&net_address, "127.0.0.1");
        host.realtime = 100;
        Capture_Printed([] { NetConn_UpdateSockets(); });
        netaddress_t address;
        // The text names its own port, 26999, so the default of 26000 does not apply.
        NetSock_AddressFromString(&address, "127.0.0.1:26999", 26000);
        return address;
    }();
    return server;
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    // Kept in a literal of its own: written together, \xFF and the c of challenge would be read as
    // one longer hex escape.
    const std::string prefix = "\xFF\xFF\xFF\xFF";
    // The binary seeds at the end give their lengths, 12 or 8, because a zero byte would otherwise
    // end the text: the first would shrink to the single byte 0x80.
    return {std::string(1, 1) + prefix + "challenge ABCDEFGHIJK",
            std::string(1, 1) + prefix + "accept",
            std::string(1, 0) + prefix + "reject no",
            std::string(1, 1) + prefix + "c123",
            std::string(1, 1) + prefix + "j",
            std::string(1, 1) + prefix + "nprinted",
            std::string(1, 1) + prefix + "extResponse x",
            std::string(1, 1) + std::string("\x80\x00\x00\x0c\x81\x8f\x69\x00\x00\x01\x22\x00", 12),
            std::string(1, 1) + std::string("\x80\x00\x00\x08\x82no\x00", 8),
            std::string(1, 1) + std::string("\x00\x01\x00\x0c\x00\x00\x00\x01\x01\x01\x01\x01", 12)};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const netaddress_t server = ClientReply_Server();
    FUZZ_CHECK(cl_numsockets > 0);
    Cvar_SetValueQuick(&net_sourceaddresscheck, data[0] & 1);
    cls.connect_trying = 1;
    cls.connect_address = server;
    cls.connect_socket = cl_sockets[0];
    Capture_Printed([&] { NetConn_ClientHandlePacket(cl_sockets[0], data + 1, int(size - 1), &server); });
    FUZZ_CHECK(cls.connect_trying || cls.netcon || cls.state == CA_DISCONNECTED);
    FUZZ_CHECK(!cls.netcon || cls.state == CA_CONNECTED);
    // The set-up puts cls.state to disconnected just once, so a connection opened by this packet
    // has to be dropped here.
    Capture_Printed([] { CL_Disconnect(); });
    Mem_CheckSentinelsGlobal();
    return 0;
}
