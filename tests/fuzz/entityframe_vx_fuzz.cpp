// The VX1-VX3 entity-frame reader: the first byte chooses the protocol, the
// rest is one svc_entities message past its command byte, read after a base
// frame 1 that a delta may refer to. Every message either reads or ends the
// game with one of the reader's or the parser's messages; the entity count
// stays within the array; and afterwards a good frame still reads.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "client/cl_entities.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/common.h"
#include "core/host.h"
#include "core/zone.h"
#include "fuzz_target.h"
#include "net/entityframe.h"
#include "net/netconn.h"
#include "net/protocol.h"

namespace {

constexpr protocolversion_t vx_protocols[] = {PROTOCOL_VX1, PROTOCOL_VX2, PROTOCOL_VX3};

// Against nothing: entity 20 with model 5, entity 30 with frame 3.
constexpr unsigned char base_frame[] = {
    0xff, 0xff, 0xff, 0xff, 0x01, 0x00, 0x00, 0x00,     // delta -1, frame 1
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                 // eye
    0x14, 0x00, 0x40, 0x05,                             // 20: E_MODEL
    0x1e, 0x00, 0x80, 0x01, 0x03,                       // 30: E_BYTE2, E_FRAME
    0xff, 0xff,
};

void EntityFrameVX_FuzzInit()
{
    Memory_Init();
    Cmd_Init();
    host.framecount = 3;                   // past start-up: a host error aborts the frame
    cls.level_pool = Mem_AllocPool("client (per-level memory)", 0, nullptr);
    CL_ResetLevelState();
}

// A fresh entity array and an empty database, kept across inputs: a level
// reset would make the large database again for every input.
void EntityFrameVX_ResetClient()
{
    Mem_Free(cl.entities);
    cl.entities = static_cast<cl_entity_t *>(Mem_Alloc(cls.level_pool, nullptr, sizeof(cl_entity_t) * 256));
    for (int i = 0; i < 256; i++)
        new (&cl.entities[i]) cl_entity_t{};
    cl.entity_capacity = 256;
    if (!cl.entities_active)
        cl.entities_active = static_cast<unsigned char *>(Mem_Alloc(cls.level_pool, nullptr, MAX_EDICTS));
    std::memset(cl.entities_active, 0, MAX_EDICTS);
    cl.num_entities = 0;
    cl.entity_frame_ack_ring = {};
    if (cl.entityframe_database) {
        cl.entityframe_database->frame_count = 0;
        cl.entityframe_database->acked_frame = 0;
    }
}

// The reader's or the parser's message, or "" when the frame read whole.
std::string EntityFrameVX_Read(const unsigned char *bytes, int length, double time)
{
    SZ_InitReadBuffer(&cl_netmessage, const_cast<unsigned char *>(bytes), length);
    cl.mtime[0] = time;
    try {
        EntityFrame_Read();
        if (cl_netmessage.badread)
            Host_Error("CL_ParseServerMessage: Bad server message");
    } catch (const host_error_t &e) {
        cls.state = CA_CONNECTED;
        return e.message.empty() ? "(empty)" : e.message;
    }
    return "";
}

// The base frame under another number, above any the input could have stored.
std::string EntityFrameVX_ReadBase(int number, double time)
{
    unsigned char frame[sizeof(base_frame)];
    std::memcpy(frame, base_frame, sizeof(frame));
    Bytes_PutLittleLong(frame + 4, number);
    return EntityFrameVX_Read(frame, int(sizeof(frame)), time);
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    const std::string header_delta1 = std::string("\x01\x00\x00\x00\x02\x00\x00\x00", 8) + std::string(12, '\0');
    return {
        // VX3 against frame 1: 20 moves to x 2.0 (a float), 30 goes, 40 comes with skin 7.
        "\x02" + header_delta1 + std::string("\x14\x00\x01\x00\x00\x00\x40\x1e\x80\x28\x00\x80\x20\x07\xff\xff", 16),
        // VX2 against frame 1: 20 turns and takes low precision (flags last).
        "\x01" + header_delta1 + std::string("\x14\x00\x90\x40\x00\x40\x10\xff\xff", 9),
        // VX1 against frame 9, which the client never held: read through.
        std::string(1, '\0') + std::string("\x09\x00\x00\x00\x0a\x00\x00\x00", 8) + std::string(12, '\0') +
            std::string("\x14\x00\x88\x40\x10\x20\xff\xff", 8),
    };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = (EntityFrameVX_FuzzInit(), true);
    (void)ready;
    if (size == 0)
        return 0;
    cls.state = CA_CONNECTED;
    cls.protocol = vx_protocols[data[0] % std::size(vx_protocols)];
    EntityFrameVX_ResetClient();
    FUZZ_CHECK(EntityFrameVX_ReadBase(1, 1).empty());
    // Exactly the message's length on the heap, so that ASan sees any overrun.
    const std::size_t length = size - 1;
    const auto exact = std::make_unique<unsigned char[]>(length ? length : 1);
    if (length)
        std::memcpy(exact.get(), data + 1, length);
    const std::string error = EntityFrameVX_Read(exact.get(), int(length), 2);
    FUZZ_CHECK(error.empty() || error == "CL_ParseServerMessage: Bad server message" ||
               error == "EntityFrame_Read: entity list too big");
    FUZZ_CHECK(cl.num_entities <= cl.entity_capacity && cl.entity_capacity <= MAX_EDICTS);

    FUZZ_CHECK(EntityFrameVX_ReadBase(0x7fffffff, 3).empty());
    FUZZ_CHECK(cl.entities[20].updated && cl.entities[20].state_current.time == 3);
    FUZZ_CHECK(cl.entities[20].state_current.modelindex == 5 && cl.entities[30].state_current.frame == 3);
    return 0;
}
