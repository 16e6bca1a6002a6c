// The VX4 entity-frame reader: the input is one svc_entities frame after its
// command byte, read after a good frame that it may refer to. Every frame
// either reads or ends the game with the entity array's message; the entity
// count stays within the array; and afterwards a good frame still reads.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/cl_entities.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/common.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/entity_channel.h"
#include "fuzz_target.h"
#include "net/entityframe4.h"
#include "net/netconn.h"

namespace {

// Frame 1 against nothing from entity 1: entity 20 with model 5 and origin x
// 8 as a float, entity 30 removed, the range ending at 40.
constexpr unsigned char good_frame[] = {
    0xff, 0xff, 0xff, 0xff, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00,
    0x14, 0x00, 0x41, 0x00, 0x00, 0x00, 0x41, 0x05,
    0x1e, 0x80,
    0x00, 0x80, 0x28, 0x00,
};

// The reader's error text, or "" when the frame read.
std::string EntityFrame4_FuzzRead(const unsigned char *bytes, int length, double time)
{
    SZ_InitReadBuffer(&cl_netmessage, const_cast<unsigned char *>(bytes), length);
    cl.mtime[1] = cl.mtime[0];
    cl.mtime[0] = time;
    try {
        EntityFrame4_CL_ReadFrame();
    } catch (const host_error_t &e) {
        cls.state = CA_CONNECTED;
        return e.message.empty() ? "(empty)" : e.message;
    }
    return "";
}

std::string EntityFrame4_FuzzReadGood(double time)
{
    return EntityFrame4_FuzzRead(good_frame, int(sizeof(good_frame)), time);
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    return {
        std::string(reinterpret_cast<const char *>(good_frame), sizeof(good_frame)),
        // Frame 2 on frame 1: entity 20 gets yaw 90 at 16 bits, 21 to 24 are copies.
        std::string("\x01\x00\x00\x00\x02\x00\x00\x00\x14\x00\x14\x00\x10\x00\x40\x00\x80\x19\x00", 19),
        // A reference the client never had, with an update to read through.
        std::string("\x09\x00\x00\x00\x0a\x00\x00\x00\x01\x00\x05\x00\x40\x07\x00\x80\x06\x00", 18),
    };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = (Memory_Init(), Cmd_Init(), true);
    (void)ready;
    EntityChannel_PrepareClient(PROTOCOL_VX4);
    FUZZ_CHECK(EntityFrame4_FuzzReadGood(1).empty());
    // Exactly the frame's length on the heap, so that ASan sees any overrun.
    const auto exact = std::make_unique<unsigned char[]>(size ? size : 1);
    if (size)
        std::memcpy(exact.get(), data, size);
    const std::string error = EntityFrame4_FuzzRead(exact.get(), int(size), 2);
    FUZZ_CHECK(error.empty() || error.rfind("CL_ExpandEntities: num ", 0) == 0);
    FUZZ_CHECK(cl.num_entities <= cl.entity_capacity && cl.entity_capacity <= MAX_EDICTS);

    FUZZ_CHECK(EntityFrame4_FuzzReadGood(3).empty());
    const entity_state_t &s = cl.entities[20].state_current;
    FUZZ_CHECK(s.active == 1 && s.time == 3 && s.modelindex == 5 && s.origin[0] == 8);
    FUZZ_CHECK(cl.entities[30].state_current.active == 0 && cl.entities[30].state_current.time == 3);
    return 0;
}
