// The VX5-VX7 entity-frame reader: the input is one svc_entities frame after
// its command byte, read in VX7 with a three-bone model at index 7. Every
// frame either reads or ends the game with one of the reader's messages; the
// entity count stays within the array; and afterwards a good frame still reads.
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
#include "models/model_shared.h"
#include "net/entityframe5.h"
#include "net/netconn.h"

namespace {

// Frame 3, move 9: entity 20 in full with model 7, origin x 8 as a float and
// a three-bone skeleton at rest; entity 21 with two frame groups; entity 22 removed.
constexpr unsigned char good_frame[] = {
    0x03, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00,
    0x14, 0x00, 0x8b, 0x89, 0x80, 0x02,
    0x80, 0x00, 0x00, 0x00, 0x41, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07,
    0x04, 0x07, 0x00, 0x03,
    0x40, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x80,
    0x80, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x80,
    0xc0, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x80,
    0x15, 0x00, 0x81, 0x81, 0x80, 0x02, 0x80, 0x01,
    0x02, 0x00, 0x03, 0x00, 0x64, 0x00, 0xc8, 0x00, 0x80, 0x7f,
    0x16, 0x80,
    0x00, 0x80,
};

std::string EntityFrame5_FuzzRead(const unsigned char *bytes, int length, double time)
{
    SZ_InitReadBuffer(&cl_netmessage, const_cast<unsigned char *>(bytes), length);
    cl.mtime[1] = cl.mtime[0];
    cl.mtime[0] = time;
    cl.time = time;
    try {
        EntityFrame5_CL_ReadFrame();
    } catch (const host_error_t &e) {
        cls.state = CA_CONNECTED;
        return e.message.empty() ? "(empty)" : e.message;
    }
    return "";
}

bool EntityFrame5_FuzzAllowed(const std::string &e)
{
    return e.empty() ||
           e == "E5_COMPLEXANIMATION: model has different number of bones than network packet describes\n" ||
           e.rfind("E5_COMPLEXANIMATION: Parse error - unknown type ", 0) == 0;
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    return {
        std::string(reinterpret_cast<const char *>(good_frame), sizeof(good_frame)),
        // Entity 5 with every width bit and a type-3 animation block.
        std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x05\x00\xff\xff\xff\x07"
                    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 26),
        // A skeleton of one bone of a model the client lacks.
        std::string("\x02\x00\x00\x00\x00\x00\x00\x00\x06\x00\x80\x80\x80\x02\x04\x63\x00\x01"
                    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x80", 34),
    };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = (Memory_Init(), Cmd_Init(), true);
    (void)ready;
    static model_t bones = [] {
        model_t m{};
        m.num_bones = 3;
        return m;
    }();
    EntityChannel_PrepareClient(PROTOCOL_VX7);
    cl.model_precache[7] = &bones;
    FUZZ_CHECK(EntityFrame5_FuzzRead(good_frame, int(sizeof(good_frame)), 1).empty());
    // Exactly the frame's length on the heap, so that ASan sees any overrun.
    const auto exact = std::make_unique<unsigned char[]>(size ? size : 1);
    if (size)
        std::memcpy(exact.get(), data, size);
    FUZZ_CHECK(EntityFrame5_FuzzAllowed(EntityFrame5_FuzzRead(exact.get(), int(size), 2)));
    FUZZ_CHECK(cl.num_entities <= cl.entity_capacity && cl.entity_capacity <= MAX_EDICTS);

    FUZZ_CHECK(EntityFrame5_FuzzRead(good_frame, int(sizeof(good_frame)), 3).empty());
    const entity_state_t &s = cl.entities[20].state_current;
    FUZZ_CHECK(s.active == 1 && s.time == 3 && s.modelindex == 7 && s.origin[0] == 8);
    FUZZ_CHECK(s.skeleton.model == &bones && s.skeleton.relativetransforms);
    FUZZ_CHECK(cl.entities[21].state_current.framegroupblend[1].frame == 3);
    FUZZ_CHECK(cls.server_move_sequence == 9 && !cl.entities[22].updated);
    return 0;
}
