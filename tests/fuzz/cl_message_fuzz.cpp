// The server-message parser: the first byte chooses one of the thirteen
// server protocols, the rest is one message, parsed by a client that a
// server info has just primed. Every message either parses or ends the game
// with one of the parser's texts; afterwards, on a level reset by a new
// server info after an error, a good message still parses.
#include <string>
#include <vector>

#include "client/cl_main.h"
#include "client/client.h"
#include "fixtures/svc_builder.h"
#include "fixtures/svc_decoder.h"
#include "fuzz_maps.h"
#include "fuzz_target.h"

namespace {

void CLMessage_FuzzInit()
{
    FuzzMaps_Model();                      // memory, commands, files and models
    CL_Init();
}

// A message of most kinds the builder writes, in protocol p.
std::vector<std::uint8_t> CLMessage_Seed(protocolversion_t p)
{
    const float origin[3] = {16, -32, 48}, angles[3] = {90, 180, 0};
    svc_builder_t b(p);
    b.Time(1.5f).UpdateStat(42, 7).SetView(1).LightStyle(2, "az").SetAngle(90, 0, 0);
    b.Command(svc_updatename).Byte(1).String("Ada").Command(svc_updatefrags).Byte(1).Short(3);
    b.Baseline(5, false, 1, 2, 0, 0, origin, angles).Baseline(-1, true, 1, 300, 0, 0, origin, angles);
    b.Sound(false, 1 | 2 | 8 | 32, 100, 32, 2000, 300, 2, 1, origin).StaticSound(false, origin, 2, 255, 64);
    b.Command(svc_temp_entity).Byte(5).Short(1).Vector(origin).Vector(origin);
    svc_clientdata_t d;
    d.items = 5;
    d.velocity[0] = 32;
    b.ClientData(d).Text(svc_print, "hello\n").Text(svc_centerprint, "Go");
    b.Command(svc_pointparticles).Short(3).Vector(origin).Vector(origin).Short(2);
    return b.Bytes();
}

// One message per temporary-entity type and per started and static sound
// form, in protocol p.
std::vector<std::vector<std::uint8_t>> CLMessage_EffectSeeds(protocolversion_t p)
{
    std::vector<std::vector<std::uint8_t>> messages;
    for (int type = 0; type < 80; type++)
        if (SVC_TempEntityLayout(type, false))
            messages.push_back(svc_builder_t(p).TempEntity(type, false).Bytes());
    const float origin[3] = {16, -32, 48};
    for (bool large : {false, true}) {
        for (int mask : {0, 1, 2, 8, 16, 32, 1 | 2 | 8 | 16 | 32})
            messages.push_back(svc_builder_t(p).Sound(large, mask, 200, 64, 8000, 300, 3, 2, origin).Bytes());
        messages.push_back(svc_builder_t(p).StaticSound(large, origin, 2, 255, 64).Bytes());
    }
    return messages;
}

std::string CLMessage_Input(std::size_t protocol, const std::vector<std::uint8_t> &message)
{
    return std::string(1, char(protocol)) + std::string(message.begin(), message.end());
}

// A message that parses in any state the client can be left in.
std::vector<std::uint8_t> CLMessage_Good(protocolversion_t p)
{
    svc_builder_t b(p);
    b.Time(2).Text(svc_print, "again\n");
    return b.Bytes();
}

// A new level: a server info with models, sub-models and sounds, and its
// first sign-on stage.
std::vector<std::uint8_t> CLMessage_ServerInfoSeed(protocolversion_t p)
{
    svc_builder_t b(p);
    b.ServerInfo(Protocol_NumberForEnum(p), 8, 1, "Second hall", {"maps/b.bsp", "*1", "progs/player.mdl"},
                 {"misc/talk.wav", "weapons/ric1.wav"});
    b.Command(svc_signonnum).Byte(1);
    return b.Bytes();
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    std::vector<std::string> seeds;
    for (std::size_t i = 0; i < std::size(svc_server_protocols); i++) {
        for (const auto &m : {CLMessage_Seed(svc_server_protocols[i]), CLMessage_ServerInfoSeed(svc_server_protocols[i])})
            seeds.push_back(CLMessage_Input(i, m));
        for (const std::vector<std::uint8_t> &m : CLMessage_EffectSeeds(svc_server_protocols[i]))
            seeds.push_back(CLMessage_Input(i, m));
    }
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = (CLMessage_FuzzInit(), true);
    (void)ready;
    if (size == 0)
        return 0;
    const protocolversion_t p = svc_server_protocols[data[0] % std::size(svc_server_protocols)];
    FUZZ_CHECK(SVC_PrimeClient(p, 4).empty());
    const std::string error = SVC_ParseInClient(std::vector<std::uint8_t>(data + 1, data + size));
    FUZZ_CHECK(error.empty() || SVC_IsParserError(error));
    FUZZ_CHECK(cl.num_entities <= cl.entity_capacity && cl.entity_capacity <= MAX_EDICTS);
    // A game-ending error leaves the level to the next server info's reset.
    if (!error.empty())
        FUZZ_CHECK(SVC_PrimeClient(p, 4).empty());
    FUZZ_CHECK(SVC_ParseInClient(CLMessage_Good(p)).empty());
    return 0;
}
