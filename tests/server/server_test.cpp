// The broadcast flush: which client slots receive the broadcast datagram, the
// room and part limits of their unreliable messages, and the emptied broadcast.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/common.h"
#include "fixtures/engine_state.h"
#include "net/netconn.h"
#include "server/server.h"

namespace {

class SVFlushBroadcastMessages : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    // Slots are large (their message stores are inside), so they live on the heap.
    std::vector<server_client_t> slots = std::vector<server_client_t>(6);
    std::unique_ptr<netconn_t> connection = std::make_unique<netconn_t>();

    void SetUp() override
    {
        svs.maxclients = int(slots.size());
        svs.clients = slots.data();
        sv.broadcast = {.data = sv.broadcast_buf, .maxsize = SV_MESSAGEBUFFERSIZE};
        for (server_client_t &slot : slots)
            slot.unreliable_message = {.data = slot.unreliable_message_buf, .maxsize = SV_MESSAGEBUFFERSIZE};
    }

    static void Broadcast(int bytes)
    {
        for (int i = 0; i < bytes; ++i)
            SZ_WriteByte(&sv.broadcast, 0x40 + i);
    }

    // A client in the game, its message already holding one part of the given size.
    void InGame(server_client_t &slot, int queued)
    {
        slot.active = slot.begun = 1;
        slot.connection = connection.get();
        slot.unreliable_message.cursize = queued;
        if (queued)
            slot.unreliable_part_ends[slot.unreliable_part_count++] = queued;
    }
};

TEST_F(SVFlushBroadcastMessages, QueuesOnePartForEveryClientInTheGameWithRoom)
{
    constexpr int size = 5;
    InGame(slots[0], 0);
    slots[1] = {.active = 1, .connection = connection.get()};   // still signing on
    slots[1].unreliable_message = {.data = slots[1].unreliable_message_buf, .maxsize = SV_MESSAGEBUFFERSIZE};
    InGame(slots[2], 0);
    slots[2].connection = nullptr;                              // a bot
    InGame(slots[3], SV_MESSAGEBUFFERSIZE - size + 1);             // one byte short
    InGame(slots[4], 0);
    slots[4].unreliable_part_count = SV_MAX_UNRELIABLE_PARTS;      // the part list is full
    InGame(slots[5], SV_MESSAGEBUFFERSIZE - size);                 // exactly the room
    Broadcast(size);
    SV_FlushBroadcastMessages();

    const struct {
        int cursize, parts, lastend;       // lastend: the last recorded part end
    } expect[] = {
        {size, 1, size},
        {0, 0, 0},
        {0, 0, 0},
        {SV_MESSAGEBUFFERSIZE - size + 1, 1, SV_MESSAGEBUFFERSIZE - size + 1},
        {0, SV_MAX_UNRELIABLE_PARTS, 0},
        {SV_MESSAGEBUFFERSIZE, 2, SV_MESSAGEBUFFERSIZE},
    };
    for (int i = 0; i < int(slots.size()); ++i) {
        SCOPED_TRACE(i);
        const server_client_t &slot = slots[std::size_t(i)];
        EXPECT_EQ(slot.unreliable_message.cursize, expect[i].cursize);
        EXPECT_EQ(slot.unreliable_part_count, expect[i].parts);
        if (expect[i].parts && expect[i].parts < SV_MAX_UNRELIABLE_PARTS) {
            EXPECT_EQ(slot.unreliable_part_ends[expect[i].parts - 1], expect[i].lastend);
        }
    }
    const unsigned char *tail = slots[5].unreliable_message_buf + SV_MESSAGEBUFFERSIZE - size;
    EXPECT_EQ(std::vector<unsigned char>(tail, tail + size), (std::vector<unsigned char>{0x40, 0x41, 0x42, 0x43, 0x44}));
    EXPECT_EQ(sv.broadcast.cursize, 0);
}

TEST_F(SVFlushBroadcastMessages, EachNonEmptyBroadcastIsOnePart)
{
    InGame(slots[0], 3);
    SV_FlushBroadcastMessages();
    EXPECT_EQ(slots[0].unreliable_message.cursize, 3);
    EXPECT_EQ(slots[0].unreliable_part_count, 1);

    // Broadcasts flushed apart stay apart.
    Broadcast(2);
    SV_FlushBroadcastMessages();
    Broadcast(4);
    SV_FlushBroadcastMessages();
    EXPECT_EQ(slots[0].unreliable_part_count, 3);
    EXPECT_EQ(slots[0].unreliable_part_ends[1], 5);
    EXPECT_EQ(slots[0].unreliable_part_ends[2], 9);
}

} // namespace
