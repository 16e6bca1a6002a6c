// Demo playback: the input is a demo file, read from memory by a client for
// a bounded number of frames. Playback ends through CL_Disconnect or with one
// of the parser's texts, never reads outside its buffers, and afterwards the
// client plays a good demo through.
#include <cstring>
#include <string>
#include <vector>

#include "client/cl_demo.h"
#include "client/cl_disconnect.h"
#include "client/cl_main.h"
#include "client/client.h"
#include "core/fs.h"
#include "core/host.h"
#include "fixtures/svc_builder.h"
#include "fixtures/svc_decoder.h"
#include "fuzz_maps.h"
#include "fuzz_target.h"

namespace {

constexpr int CL_DEMO_FRAMES = 64;

void CLDemo_FuzzInit()
{
    FuzzMaps_Model();                      // memory, commands, files and models
    CL_Init();
    SVC_PrimeClient(PROTOCOL_VX7, 0);      // the services a server info reaches
}

// Plays the bytes as the demo being read; the game-ending text, or "".
std::string CLDemo_Play(const std::string &bytes)
{
    CL_Disconnect();
    cls.demofile = FS_FileFromData(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    cls.demoplayback = 1;
    cls.state = CA_CONNECTED;
    cls.protocol = PROTOCOL_TOLVA;
    cls.forcetrack = CL_ReadDemoHeader(cls.demofile);
    std::string error;
    for (int frame = 0; frame < CL_DEMO_FRAMES && cls.demoplayback; frame++) {
        cl.time += 0.5;
        try {
            CL_ReadDemoMessage();
        } catch (const host_error_t &e) {
            error = e.message;
            CL_Disconnect();               // as the host's error handling ends the game
        }
    }
    CL_Disconnect();
    return error;
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    std::vector<std::string> seeds;
    for (const protocolversion_t p : svc_server_protocols)
        seeds.push_back(SVC_SessionDemo(p));
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = (CLDemo_FuzzInit(), true);
    (void)ready;
    const std::string error = CLDemo_Play(std::string(data, data + size));
    FUZZ_CHECK(error.empty() || SVC_IsParserError(error));
    FUZZ_CHECK(cls.demoplayback == 0 && cls.demofile == nullptr);
    FUZZ_CHECK(cl.num_entities <= cl.entity_capacity && cl.entity_capacity <= MAX_EDICTS);
    FUZZ_CHECK(CLDemo_Play(SVC_SessionDemo(PROTOCOL_VX7)).empty() && cls.signon == 0 && !std::strcmp(cl.worldmessage, "Hall"));
    return 0;
}
