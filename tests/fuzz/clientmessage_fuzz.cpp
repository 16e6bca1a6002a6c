// Client messages: the first byte picks the level's protocol, the rest is one
// packet's payload from slot 0, a connected client in the game, beside slot 1.
// The parse ends with slot 0 in the game or dropped cleanly; the level runs on,
// slot 1 keeps its place and its moves, and every pool stays intact.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/cvar.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/client_slots.h"
#include "fixtures/loopback_udp.h"
#include "fixtures/server_fixture.h"
#include "fixtures/svc_decoder.h"
#include "fuzz_target.h"
#include "net/netconn.h"
#include "server/server.h"
#include "server/sv_user.h"

namespace {

// Feeds one packet to the server's message reader as if slot 0 had sent it, then feeds a known
// move for slot 1 to show that the level still works. One level is kept between inputs and loaded
// again when the chosen protocol changes or the server is down. Both parses go through the globals
// current_client and sv_netmessage, so they must run one after the other. Each input ends by
// taking the pending messages of both slots.
constexpr protocolversion_t clientmessage_protocols[] = {PROTOCOL_VX7, PROTOCOL_VX6, PROTOCOL_VX4, PROTOCOL_VX3,
                                                         PROTOCOL_TOLVA};

struct clientmessage_level_t {
    serverfixture_t server;
    loopback_udp_t peers[2] = {loopback_udp_t{true}, loopback_udp_t{true}};
    // Matches no entry of the table, so the first input loads the map.
    protocolversion_t protocol = PROTOCOL_UNKNOWN;
};

clientmessage_level_t &ClientMessage_Level(protocolversion_t protocol)
{
    static clientmessage_level_t level;
    if (level.protocol != protocol || !sv.active) {
        level.server.Command("maxplayers 2");
        // The protocol is set ahead of the map command, so that the new level starts with it.
        level.server.Command(std::string("sv_protocolname ") + Protocol_NameForEnum(protocol));
        level.server.Command("map room");
        level.protocol = protocol;
        for (int i = 0; i < 2; i++)
            ClientSlots_Connect(i, level.peers[i]);
    }
    return level;
}

void ClientMessage_Parse(int slot, const std::uint8_t *data, std::size_t size)
{
    current_client = svs.clients + slot;
    // The copy has no bound of its own: the caller must keep size within NET_MAXMESSAGE.
    std::memcpy(sv_netmessage.data, data, size);
    sv_netmessage.cursize = int(size);
    // The buffer is shared by all parses, so the read position and error flag of the last one must
    // not carry over.
    sv_netmessage.readcount = 0;
    sv_netmessage.badread = 0;
    SV_ReadClientMessage();
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    std::vector<std::string> seeds;
    for (std::size_t i = 0; i < std::size(clientmessage_protocols); i++) {
        wire_t w;
        // The index is its own remainder, so seed 2 selects PROTOCOL_VX4, the same protocol its
        // move is written for.
        w.Byte(int(i));
        testmove_t m;
        m.sequence = 3;
        m.forward = 100;
        m.buttons = 5;
        m.cursor_entity = 1;
        ClientSlots_WriteMove(w, clientmessage_protocols[i], m);
        ClientSlots_WriteString(w, "say hello");
        w.Byte(clc_ackframe);
        w.Long(2);
        w.Byte(clc_ackdownloaddata);
        w.Long(0);
        w.Short(16);
        w.Byte(clc_nop);
        seeds.emplace_back(w.bytes.begin(), w.bytes.end());
    }
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1 || size - 1 > std::size_t(NET_MAXMESSAGE))
        return 0;
    // The remainder folds every byte onto the table: 7 % 5 is 2, PROTOCOL_VX4.
    clientmessage_level_t &level =
        ClientMessage_Level(clientmessage_protocols[data[0] % std::size(clientmessage_protocols)]);
    ClientMessage_Parse(0, data + 1, size - 1);
    FUZZ_CHECK(sv.active);
    FUZZ_CHECK(svs.clients[1].active && svs.clients[1].connection);
    FUZZ_CHECK(!svs.clients[0].active || svs.clients[0].connection);
    FUZZ_CHECK(svs.clients[0].active || !svs.clients[0].connection);
    // A dropped slot is connected again through its old peer, because the last loop reads both
    // connections and the next input may reuse this level.
    if (!svs.clients[0].active)
        ClientSlots_Connect(0, level.peers[0]);
    wire_t move;
    testmove_t m;
    m.forward = 77;
    ClientSlots_WriteMove(move, sv.protocol, m);
    Cvar_SetValueQuick(&sv_clmovement_enable, 0);
    ClientMessage_Parse(1, move.bytes.data(), move.bytes.size());
    // Back to the default, so that the next input's packet is not parsed under the setting made
    // for slot 1.
    Cvar_SetQuick(&sv_clmovement_enable, sv_clmovement_enable.defstring);
    FUZZ_CHECK(svs.clients[1].current_move.forwardmove == 77);
    for (int i = 0; i < 2; i++)
        SVC_Take(&svs.clients[i].connection->message);
    Mem_CheckSentinelsGlobal();
    return 0;
}
