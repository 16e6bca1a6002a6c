// The server-message parser: the first byte chooses one of the thirteen
// server protocols or the internet-play one, the rest is one message, parsed
// by a client that a server info has just primed, connected, with a download
// of 100,000 bytes begun. Every message either parses or ends the game with
// one of the parser's texts; afterwards, on a level reset by a new server
// info after an error, a good message still parses.
#include <string>
#include <vector>

#include "client/cl_download.h"
#include "client/cl_main.h"
#include "client/client.h"
#include "core/cmd.h"
#include "fixtures/client_connection.h"
#include "fixtures/kj_client.h"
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
    for (int start : {0, 1400, 99000, 2800})
        b.Command(svc_downloaddata).Long(start).Short(1000).String(std::string(999, 'd'));
    return b.Bytes();
}

// Every KJ command, the lists, download pieces and packet entities.
std::vector<std::uint8_t> CLMessage_KJSeed()
{
    svc_builder_t b(PROTOCOL_KJ);
    b.Byte(3).Byte(42).Byte(7).Byte(8).Byte(3).String("hi\n").Byte(10).Angle(90).Angle(0).Angle(0);
    b.Byte(12).Byte(2).String("az").Byte(14).Byte(1).Short(3).Byte(16).Short(9);
    b.Byte(19).Byte(1).Byte(2).Vector(8, 8, 8);
    b.Byte(22).Short(5).Byte(1).Byte(0).Byte(0).Byte(0).Coord(8).Angle(0).Coord(8).Angle(0).Coord(8).Angle(0);
    b.Byte(24).Byte(0).Byte(26).String("c");
    b.Byte(27).Byte(28).Byte(30).Vector(1, 2, 3).Angle(1).Angle(2).Angle(3).Byte(31).String("f").Byte(32).Byte(2);
    b.Byte(34).Byte(35).Byte(36).Byte(1).Short(50).Byte(37).Byte(1).Float(1).Byte(38).Byte(9).Long(-1);
    b.Byte(39).Short(7).Byte(40).Byte(1).Long(3).String("\\name\\x\\skin\\red").Byte(43).Byte(1);
    b.Byte(1).Byte(2).Byte(3).Byte(4).Byte(5).Byte(6).Byte(44).Byte(1).Byte(49).Float(300).Byte(50).Float(0);
    b.Byte(51).Byte(2).String("team").String("blue").Byte(52).String("teamplay").String("1").Byte(53).Byte(0).Byte(5);
    b.Byte(42).Byte(0).Short(0).Short(8).Short(8).Short(8).Byte(0);
    b.Byte(46).Byte(0).String("a.wav").String("").Byte(0).Byte(45).Byte(0).String("maps/m.bsp").String("*1");
    b.String("").Byte(0).Byte(41).Short(4).Byte(50).Long(1).Byte(41).Short(-1).Byte(0);
    b.Byte(47).Short(0x2200 | 9).Byte(3).Short(16).Short(0).Byte(48).Byte(0).Short(0);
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

// A message that parses in any state the client can be left in.
std::vector<std::uint8_t> CLMessage_ClassicGood(protocolversion_t p)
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

constexpr std::size_t CLMESSAGE_PROTOCOLS = std::size(svc_server_protocols) + 1;   // the last: KJ

std::vector<std::uint8_t> CLMessage_SeedFor(std::size_t p)
{
    return p < std::size(svc_server_protocols) ? CLMessage_Seed(svc_server_protocols[p]) : CLMessage_KJSeed();
}

// A message that parses after any input: the KJ seed on a freshly primed client.
std::vector<std::uint8_t> CLMessage_Good(std::size_t p)
{
    return p < std::size(svc_server_protocols) ? CLMessage_ClassicGood(svc_server_protocols[p]) : CLMessage_KJSeed();
}

// Primed for the protocol, with a download of 100,000 bytes under way.
void CLMessage_Prime(std::size_t p)
{
    if (p < std::size(svc_server_protocols))
        FUZZ_CHECK(SVC_PrimeClient(svc_server_protocols[p], 4).empty());
    else
        KJClient_Prime(4);
    CL_StopDownload();
    CL_Download_Request("f.bin", false);
    Cmd_ExecuteString("cl_downloadbegin 100000 f.bin", CMD_SRC_CONSOLE, false);
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    std::vector<std::string> seeds;
    const auto add = [&](std::size_t i, const std::vector<std::uint8_t> &m) {
        seeds.push_back(std::string(1, char(i)) + std::string(m.begin(), m.end()));
    };
    for (std::size_t i = 0; i < CLMESSAGE_PROTOCOLS; i++)
        add(i, CLMessage_SeedFor(i));
    for (std::size_t i = 0; i < std::size(svc_server_protocols); i++)
        add(i, CLMessage_ServerInfoSeed(svc_server_protocols[i]));
    for (std::size_t i = 0; i < std::size(svc_server_protocols); i++)
        for (const std::vector<std::uint8_t> &m : CLMessage_EffectSeeds(svc_server_protocols[i]))
            add(i, m);
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = (CLMessage_FuzzInit(), true);
    static clientconn_t conn;
    (void)ready;
    if (size == 0)
        return 0;
    const std::size_t p = data[0] % CLMESSAGE_PROTOCOLS;
    conn.Attach();
    CLMessage_Prime(p);
    const std::string error = SVC_ParseInClient(std::vector<std::uint8_t>(data + 1, data + size));
    FUZZ_CHECK(error.empty() || SVC_IsParserError(error));
    FUZZ_CHECK(cl.num_entities <= cl.entity_capacity && cl.entity_capacity <= MAX_EDICTS);
    FUZZ_CHECK(!cls.download_buffer || cls.download_written <= cls.download_capacity);
    conn.TakeBytes();
    // A game-ending error leaves the level to the next server info's reset;
    // the KJ seed asks for the state of a fresh sign-on.
    if (!error.empty() || p >= std::size(svc_server_protocols)) {
        conn.Attach();
        CLMessage_Prime(p);
    }
    FUZZ_CHECK(SVC_ParseInClient(CLMessage_Good(p)).empty());
    conn.TakeBytes();
    return 0;
}
