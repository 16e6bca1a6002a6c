// The classic entity reader: the first byte chooses the protocol, the rest is
// one server message of fast updates, read as the client's parser reads it.
// Every message either reads or ends the game with one of the reader's
// messages; the entity count stays within the array; and afterwards a good
// update still reads.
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
#include "net/netconn.h"
#include "net/protocol.h"

namespace {

constexpr protocolversion_t entityframe_protocols[] = {PROTOCOL_TOLVAVX, PROTOCOL_TOLVA, PROTOCOL_VANDRELMOVIE,
                                                       PROTOCOL_VANDRELBJP, PROTOCOL_VANDRELBJP2,
                                                       PROTOCOL_VANDRELBJP3};

void EntityFrame_FuzzInit()
{
    Memory_Init();
    Cmd_Init();
    host.framecount = 3;                   // past start-up: a host error aborts the frame
    cls.level_pool = Mem_AllocPool("client (per-level memory)", 0, nullptr);
    cl.entities_classic = static_cast<unsigned char *>(Mem_Alloc(cls.level_pool, nullptr, MAX_EDICTS));
}

// The level reset's fresh entity array.
void EntityFrame_ResetClient()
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
    cl.highest_classic_entity = 0;
    std::memset(cl.entities_classic, 0, MAX_EDICTS);
}

// The reader's message, or "" when the message read whole.
std::string EntityFrame_ReadMessage(const unsigned char *bytes, int length, double time)
{
    SZ_InitReadBuffer(&cl_netmessage, const_cast<unsigned char *>(bytes), length);
    cl.mtime[0] = time;
    try {
        while (cl_netmessage.readcount < cl_netmessage.cursize) {
            const int cmd = SZ_ReadByte(&cl_netmessage);
            if (!(cmd & 0x80))
                break;                     // another command: not the codec's
            EntityFrameTolva_ReadEntity(cmd & 0x7f);
        }
        EntityFrameTolva_ExpireEntities();
    } catch (const host_error_t &e) {
        cls.state = CA_CONNECTED;
        return e.message.empty() ? "(empty)" : e.message;
    }
    return "";
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    return {
        std::string("\x00\x80\x05\x83\x40\x2c\x01\x08\x00", 9),
        std::string("\x00\xc1\x80\x80\x04\x09\x2c\x01", 8),
        std::string("\x02\x81\x80\x08\x00\x00\x00\x40\x00\x00\x00\x00\x00\x00\x80\x3f", 16),
        std::string("\x03\x81\x04\x07\x2c\x01", 6),
    };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = (EntityFrame_FuzzInit(), true);
    (void)ready;
    if (size == 0)
        return 0;
    cls.state = CA_CONNECTED;
    cls.protocol = entityframe_protocols[data[0] % std::size(entityframe_protocols)];
    EntityFrame_ResetClient();
    // Exactly the message's length on the heap, so that ASan sees any overrun.
    const std::size_t length = size - 1;
    const auto exact = std::make_unique<unsigned char[]>(length ? length : 1);
    if (length)
        std::memcpy(exact.get(), data + 1, length);
    const std::string error = EntityFrame_ReadMessage(exact.get(), int(length), 1);
    FUZZ_CHECK(error.empty() || error.rfind("EntityFrameTolva_ReadEntity: ", 0) == 0);
    FUZZ_CHECK(cl.num_entities <= cl.entity_capacity && cl.entity_capacity <= MAX_EDICTS);
    FUZZ_CHECK(cl.highest_classic_entity < cl.num_entities || cl.highest_classic_entity == 0);

    const unsigned char good[] = {0x80, 5};
    FUZZ_CHECK(EntityFrame_ReadMessage(good, int(sizeof(good)), 2).empty());
    FUZZ_CHECK(cl.entities[5].state_current.active == 1 && cl.entities[5].state_current.time == 2);
    return 0;
}
