// The internet-play entity readers: the first byte chooses a full frame, a
// delta frame against a known snapshot, or player infos; the rest is the
// message. Every message either reads or ends the game with one of the
// reader's messages; the entity count stays within the array; and afterwards
// a good frame still reads.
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
#include "net/entityframe_kj.h"
#include "net/netconn.h"
#include "net/protocol.h"

namespace {

enum kjreader_t { KJ_READ_FULL, KJ_READ_DELTA, KJ_READ_PLAYERS, KJ_READERS };

constexpr int KJ_FUZZ_MAXCLIENTS = 8;

// Entity 20 with model 5, entity 30 with frame 3 and x 8.
constexpr unsigned char good_full[] = {0x14, 0x80, 0x04, 0x05, 0x1e, 0x22, 0x03, 0x40, 0x00, 0x00, 0x00};

void EntityFrameKJ_FuzzInit()
{
    Memory_Init();
    Cmd_Init();
    host.framecount = 3;                   // past start-up: a host error aborts the frame
    cls.level_pool = Mem_AllocPool("client (per-level memory)", 0, nullptr);
}

// The level reset's fresh entity array and snapshots.
void EntityFrameKJ_ResetClient()
{
    Mem_Free(cl.entities);
    cl.entities = static_cast<cl_entity_t *>(Mem_Alloc(cls.level_pool, nullptr, sizeof(cl_entity_t) * 256));
    for (int i = 0; i < 256; i++)
        new (&cl.entities[i]) cl_entity_t{};
    cl.entity_capacity = 256;
    if (!cl.entities_active)
        cl.entities_active = static_cast<unsigned char *>(Mem_Alloc(cls.level_pool, nullptr, MAX_EDICTS));
    std::memset(cl.entities_active, 0, MAX_EDICTS);
    cl.num_entities = KJ_FUZZ_MAXCLIENTS + 1;
    cl.maxclients = KJ_FUZZ_MAXCLIENTS;
    cl.viewentity = 1;
    cl.playermodel = 33;
    if (cl.entityframekj_database)
        EntityFrameKJ_FreeDatabase(cl.entityframekj_database);
    cl.entityframekj_database = nullptr;
    for (int &d : cl.kj_delta_sequence)
        d = -1;
}

// The players of one message, the marks cleared before the first.
void EntityFrameKJ_ReadPlayers()
{
    EntityStateKJ_ClearPlayerMarks();
    while (cl_netmessage.readcount < cl_netmessage.cursize && !cl_netmessage.badread)
        EntityStateKJ_ReadPlayerUpdate();
}

// The reader's message, or "" when the message read whole. A delta reads at
// sequence 2 against snapshot 1.
std::string EntityFrameKJ_ReadMessage(kjreader_t reader, const unsigned char *bytes, int length, unsigned sequence,
                                      double time)
{
    SZ_InitReadBuffer(&cl_netmessage, const_cast<unsigned char *>(bytes), length);
    cl.mtime[0] = time;
    cls.kj_incoming_sequence = sequence;
    cls.kj_outgoing_sequence = sequence + 1;
    cl.kj_delta_sequence[sequence % KJ_UPDATE_BACKUP] = reader == KJ_READ_DELTA ? int(sequence) - 1 : -1;
    try {
        if (reader == KJ_READ_PLAYERS)
            EntityFrameKJ_ReadPlayers();
        else
            EntityFrameKJ_CL_ReadFrame(reader == KJ_READ_DELTA);
    } catch (const host_error_t &e) {
        cls.state = CA_CONNECTED;
        return e.message.empty() ? "(empty)" : e.message;
    }
    return "";
}

std::string EntityFrameKJ_ReadGoodFull(unsigned sequence, double time)
{
    return EntityFrameKJ_ReadMessage(KJ_READ_FULL, good_full, int(sizeof(good_full)), sequence, time);
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    return {
        std::string("\x00", 1) + std::string(reinterpret_cast<const char *>(good_full), sizeof(good_full)),
        // From snapshot 1: 20 moves to y 2, 30 goes.
        std::string("\x01\x01\x14\x04\x10\x00\x1e\x40\x00\x00", 10),
        // Player 1 with msec and model, player 4 with its move's pitch and yaw.
        std::string("\x02\x00\x21\x00\x08\x00\x10\x00\x18\x00\x02\x28\x09"
                    "\x03\x02\x00\x00\x00\x00\x00\x00\x00\x01\x81\x00\x20\x00\x40\x05",
                    29),
    };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = (EntityFrameKJ_FuzzInit(), true);
    (void)ready;
    if (size == 0)
        return 0;
    cls.state = CA_CONNECTED;
    cls.protocol = PROTOCOL_KJ;
    const auto reader = kjreader_t(data[0] % KJ_READERS);
    EntityFrameKJ_ResetClient();
    FUZZ_CHECK(EntityFrameKJ_ReadGoodFull(1, 1).empty());   // the delta's base
    // Exactly the message's length on the heap, so that ASan sees any overrun.
    const std::size_t length = size - 1;
    const auto exact = std::make_unique<unsigned char[]>(length ? length : 1);
    if (length)
        std::memcpy(exact.get(), data + 1, length);
    const std::string error = EntityFrameKJ_ReadMessage(reader, exact.get(), int(length), 2, 2);
    FUZZ_CHECK(error.empty() || error.rfind("EntityFrameKJ_CL_ReadFrame: ", 0) == 0);
    FUZZ_CHECK(cl.num_entities <= cl.entity_capacity && cl.entity_capacity <= MAX_EDICTS);

    FUZZ_CHECK(EntityFrameKJ_ReadGoodFull(3, 3).empty());
    FUZZ_CHECK(cl.entities[20].state_current.active == 1 && cl.entities[20].state_current.time == 3);
    FUZZ_CHECK(cl.entities[20].state_current.modelindex == 5 && cl.entities[30].state_current.frame == 3);
    return 0;
}
