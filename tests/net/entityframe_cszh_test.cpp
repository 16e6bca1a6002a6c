// entityframe_cszh_test.cpp - client-script entity frames: an assembled
// server program whose SendEntity functions write through the raw message
// builtins, a test reader of svc_cszhentities (the fixture's, with the
// program's payload) standing in for the client program, loss recovery as
// the client-message reader drives it, and the client's stats.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/common.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/entityframe_decoder.h"
#include "fixtures/vm_fixture.h"
#include "net/entityframe_cszh.h"
#include "net/netconn.h"
#include "net/protocol.h"
#include "server/server.h"
#include "server/sv_vm.h"
#include "vm/prvm_builtins.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_exec.h"

namespace {

constexpr int T_ENTITIES = 40;
constexpr int T_BIG = 7;                   // its SendEntity writes more than a small frame holds
constexpr int T_DECLINER = 9;              // its SendEntity returns false while decline is set
constexpr int T_PLAIN = 11;                // no SendEntity: never offered
constexpr int T_PADDING = 300;             // bytes of the big entity's text

// What the client program holds: entity number to the flags received since
// it appeared; and what the last message carried (-1 a removal).
struct testclient_t {
    std::map<int, std::int32_t> held;
    std::map<int, std::int32_t> carried;
    std::string error;

    // One message: svc_cszhentities entries written by the test program.
    void Read(const std::vector<std::uint8_t> &bytes)
    {
        carried.clear();
        if (bytes.empty()) return;
        wirereader_t r{bytes};
        if (r.Byte() != svc_cszhentities) { error = "not svc_cszhentities"; return; }
        const cszh_frame_t f = EntityDecode_CSZHFrame(r, [this](wirereader_t &in, int n) { return Payload(in, n); });
        if (!f.fault.empty()) { error = error.empty() ? f.fault : error; return; }
        for (const int n : f.removes) {
            held.erase(n);
            carried[n] = -1;
        }
        if (r.pos != bytes.size()) error = "trailing bytes";
    }

    // What the program's SendEntity writes: its number, the client's entity,
    // the flags, and the big one's text.
    bool Payload(wirereader_t &r, int n)
    {
        if (r.UShort() != n) { error = "entity number"; return false; }
        if (r.UShort() != 1) { error = "client entity"; return false; }
        const std::int32_t flags = r.Long();
        if (n == T_BIG)
            for (int i = 0; i < T_PADDING + 1; i++) r.Byte();
        if (r.bad) { error = "short"; return false; }
        held[n] |= flags;
        carried[n] = flags;
        return true;
    }
};

class EntityFrameCSZH : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    void SetUp() override
    {
        VMFixture_InitRuntime();
        prog = &prvm_prog_list[PRVM_SERVERPROG];
        progs_assembler_t p;
        p.global("self", ev_entity);
        p.global_float("decline", 0);
        p.global_string("padding", std::string(T_PADDING, 'x'));
        p.field("SendEntity", ev_function);
        p.field("classname", ev_string);
        p.builtin("WriteEntity", 59, 2);
        p.builtin("WriteLong", 55, 2);
        p.builtin("WriteString", 58, 2);
        // Writes its number, the client's entity and the flags.
        const std::vector<progs_asm_statement_t> header = {
            {OP_STORE_F, p.constant(5), OFS_PARM0},
            {OP_STORE_ENT, "self", OFS_PARM0 + 3},
            {OP_CALL2, "WriteEntity"},
            {OP_STORE_F, p.constant(5), OFS_PARM0},
            {OP_STORE_ENT, "to", OFS_PARM0 + 3},
            {OP_CALL2, "WriteEntity"},
            {OP_STORE_F, p.constant(5), OFS_PARM0},
            {OP_STORE_F, "sf", OFS_PARM0 + 3},
            {OP_CALL2, "WriteLong"},
        };
        const std::vector<progs_var_t> params = {{"to", ev_entity}, {"sf", ev_float}};
        std::vector<progs_asm_statement_t> code = header;
        code.push_back({OP_RETURN, p.constant(1)});
        const int small = p.function("send_small", params, {}, code);
        code = header;
        code.insert(code.end(), {{OP_STORE_F, p.constant(5), OFS_PARM0}, {OP_STORE_S, "padding", OFS_PARM0 + 3},
                                 {OP_CALL2, "WriteString"}, {OP_RETURN, p.constant(1)}});
        const int big = p.function("send_big", params, {}, code);
        code.back() = {OP_RETURN, p.constant(0)};
        big_decliner = p.function("send_big_decline", params, {}, code);
        code = header;
        code.insert(code.end(), {{OP_NOT_F, "decline", "", "accept"}, {OP_RETURN, "accept"}});
        const int decline = p.function("send_decline", params, {{"accept", ev_float}}, code);
        VMFixture_Load(prog, p.build(), {.reserved_edicts = 1, .entity_capacity = 64, .limit_edicts = 64},
                       [](prvm_prog_t *vm) {
                           vm->edict_private_size = int(sizeof(server_edict_private_t));
                           vm->builtins = svvm_builtins.data();
                           vm->numbuiltins = svvm_numbuiltins;
                           vm->execute_program = SVVM_ExecuteProgram;
                       });
        ASSERT_TRUE(prog->loaded);
        prog->num_edicts = T_ENTITIES + 1;
        for (int n = 1; n <= T_ENTITIES; n++)
            Field(n) = n == T_BIG ? big : n == T_DECLINER ? decline : n == T_PLAIN ? 0 : small;
        declineglobal = &prog->globals[p.cell("decline")];
        client = std::make_unique<server_client_t>();
        EntityFrameCSZH_ResetClient(client.get());
        current_client = client.get();
        sv.client_entity_number = 1;
    }

    std::int32_t &Field(int n) { return PRVM_EdictField(prog, &prog->edicts[n], PRVM_FIELD_SendEntity)->i; }

    // One frame for the visible numbers: the message bytes.
    std::vector<std::uint8_t> Write(const std::vector<std::uint16_t> &visible, int frame, int maxsize)
    {
        std::vector<std::uint8_t> bytes(65536);
        msgbuffer_t msg = {};
        msg.data = bytes.data();
        msg.maxsize = int(bytes.size());
        sv.entity_message = &msg;
        const bool wrote = EntityFrameCSZH_WriteFrame(&msg, maxsize, int(visible.size()), visible.data(), frame);
        sv.entity_message = nullptr;
        EXPECT_EQ(wrote, msg.cursize > 0);
        EXPECT_LE(msg.cursize, maxsize);
        bytes.resize(std::size_t(msg.cursize));
        return bytes;
    }

    prvm_prog_t *prog = nullptr;
    prvm_cell_t *declineglobal = nullptr;
    int big_decliner = 0;                  // writes as much as the big one, then declines
    std::unique_ptr<server_client_t> client;
};

TEST_F(EntityFrameCSZH, EveryOwedFlagAndRemovalArrivesUnderLoss)
{
    std::mt19937 rng(31);
    testclient_t cl;
    std::vector<bool> shown(T_ENTITIES + 1, false);
    std::vector<std::int32_t> due(T_ENTITIES + 1, 0);   // changed flags the client has not had since it appeared
    int acked = 0, bigwaits = 0;
    auto visible = [&] {
        std::vector<std::uint16_t> v;
        for (int n = 1; n <= T_ENTITIES; n++)
            if (shown[std::size_t(n)]) v.push_back(std::uint16_t(n));
        return v;
    };
    auto frame = [&](int f, bool lossy) {
        const int maxsize = lossy && f % 3 ? 160 : 1400;
        const std::vector<std::uint8_t> bytes = Write(visible(), f, maxsize);
        if (!lossy || rng() % 10 >= 3) {
            cl.Read(bytes);
            ASSERT_EQ(cl.error, "") << "frame " << f;
            for (const auto &[n, flags] : cl.carried) {
                if (flags == -1)
                    continue;
                // A later frame may arrive before the lost one that brought the
                // entity: only its full send owes the client nothing more.
                if (flags == 0xffffff)
                    due[std::size_t(n)] = 0;
                due[std::size_t(n)] &= ~flags;
            }
            if (shown[T_BIG] && maxsize == 160 && !cl.held.count(T_BIG)) bigwaits++;
            if (lossy && rng() % 10 < 3) return;   // the acknowledgement is lost
            for (int k = acked + 1; k < f; k++)
                EntityFrameCSZH_LostFrame(client.get(), k);
            acked = f;
        }
    };
    for (int f = 1; f <= 400; f++) {
        for (int k = 0; k < 3; k++) {
            const int n = 1 + int(rng() % T_ENTITIES);
            if (rng() % 3 == 0) {
                shown[std::size_t(n)] = !shown[std::size_t(n)];
            } else {
                const std::int32_t bits = std::int32_t(1u << (rng() % 24));
                client->cszh_send_flags[n] |= bits;    // as the state builder adds SendFlags
                due[std::size_t(n)] |= bits;
            }
        }
        declineglobal->f = float(f > 300 && f < 320);
        if (f == 330) {                    // declining left nothing owed: the script changes it again
            client->cszh_send_flags[T_DECLINER] |= 1;
            due[T_DECLINER] |= 1;
        }
        frame(f, true);
    }
    EXPECT_GT(bigwaits, 0);
    for (int f = 401; f <= 420; f++)
        frame(f, false);
    for (int n = 1; n <= T_ENTITIES; n++) {
        SCOPED_TRACE(n);
        const bool expect = shown[std::size_t(n)] && n != T_PLAIN;
        EXPECT_EQ(cl.held.count(n) != 0, expect);
        if (expect) {
            EXPECT_EQ(due[std::size_t(n)], 0);
            EXPECT_EQ(client->cszh_send_flags[n], 0);
        }
    }
}

TEST_F(EntityFrameCSZH, FirstOffersAreFullRemovalsFollowTheClientAndEmptyFramesFreeTheirLog)
{
    testclient_t cl;
    const std::vector<std::uint16_t> both = {3, T_DECLINER};
    cl.Read(Write(both, 1, 1400));
    ASSERT_EQ(cl.error, "");
    EXPECT_EQ(cl.held[3], 0xffffff);
    EXPECT_EQ(cl.held[T_DECLINER], 0xffffff);
    // Nothing owed: nothing written, the log freed again.
    EXPECT_TRUE(Write(both, 2, 1400).empty());
    EXPECT_EQ(client->cszh_frames[1].frame, -1);
    EXPECT_EQ(client->cszh_frame_index, 1);
    // Declining while held is a removal; leaving view while held is a removal.
    declineglobal->f = 1;
    client->cszh_send_flags[T_DECLINER] = 2;
    cl.Read(Write(both, 3, 1400));
    EXPECT_EQ(cl.carried[T_DECLINER], -1);
    EXPECT_EQ(cl.held.count(T_DECLINER), 0u);
    cl.Read(Write({}, 4, 1400));
    EXPECT_TRUE(cl.held.empty());
    // One the client never held sends nothing when it leaves, or when it declines.
    EXPECT_TRUE(Write({}, 5, 1400).empty());
    EXPECT_TRUE(Write({T_DECLINER}, 6, 1400).empty());
    // A frame too full to begin writes nothing and keeps what is owed.
    EXPECT_TRUE(Write({3}, 7, 40).empty());
    EXPECT_EQ(client->cszh_send_flags[3], 0xffffff);
}

TEST_F(EntityFrameCSZH, LosingAFrameOwesWhatLaterFramesDidNotResend)
{
    testclient_t cl;
    cl.Read(Write({20}, 1, 1400));
    client->cszh_send_flags[20] = 0x3;
    Write({20}, 2, 1400);
    client->cszh_send_flags[20] = 0x1;
    Write({20}, 3, 1400);
    EntityFrameCSZH_LostFrame(client.get(), 2);
    EXPECT_EQ(client->cszh_send_flags[20], 0x2);
    // A removal in a later log clears what the lost frame sent that entity,
    // and the log's entries after it still count.
    cl.Read(Write({20, 21}, 4, 1400));     // 0x2 to 20, everything to 21
    client->cszh_send_flags[20] = 0x4;
    client->cszh_send_flags[21] = 0x8;
    Write({20, 21}, 5, 1400);
    client->cszh_send_flags[21] = 0x8;
    Write({21}, 6, 1400);                  // 20 removed, then 0x8 to 21 again
    EntityFrameCSZH_LostFrame(client.get(), 5);
    EXPECT_EQ(client->cszh_send_flags[20], 0xffffff);      // owed in full since it left
    EXPECT_FALSE(client->cszh_entity_flags[20] & CSZH_FLAG_HELD);
    EXPECT_EQ(client->cszh_send_flags[21], 0);
    // Losing the removal sends it again.
    EntityFrameCSZH_LostFrame(client.get(), 6);
    EXPECT_TRUE(client->cszh_entity_flags[20] & CSZH_FLAG_HELD);
    EXPECT_EQ(client->cszh_send_flags[21], 0x8);
    cl.Read(Write({21}, 7, 1400));
    EXPECT_EQ(cl.carried[20], -1);
    EXPECT_EQ(cl.carried[21], 0x8);
}

// A SendEntity that writes past what the datagram's store has left never
// touches what the datagram held before: an accepted entry waits for a frame
// with room, a declined one leaves nothing, or a removal when the client
// holds the entity.
TEST_F(EntityFrameCSZH, OverflowingEntryLeavesTheDatagramHead)
{
    constexpr int HEAD = 65536 - 200;      // the big entry needs more than the rest
    const struct {
        const char *what;
        bool declines;
        bool held;
        std::vector<std::uint8_t> tail;    // what follows the head
    } cases[] = {
        {"accepted", false, false, {}},
        {"declined", true, false, {}},
        {"declined while held", true, true, {svc_cszhentities, T_BIG, 0x80, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EntityFrameCSZH_ResetClient(client.get());
        const int function = Field(T_BIG);
        if (c.declines)
            Field(T_BIG) = big_decliner;
        if (c.held)
            client->cszh_entity_flags[T_BIG] = CSZH_FLAG_SENT | CSZH_FLAG_HELD;
        std::vector<std::uint8_t> bytes(65536);
        for (int i = 0; i < HEAD; i++)
            bytes[std::size_t(i)] = std::uint8_t(i * 37 + 11);
        const std::vector<std::uint8_t> head(bytes.begin(), bytes.begin() + HEAD);
        msgbuffer_t msg = {.data = bytes.data(), .maxsize = int(bytes.size()), .cursize = HEAD};
        sv.entity_message = &msg;
        const std::uint16_t visible[] = {T_BIG};
        const bool wrote = EntityFrameCSZH_WriteFrame(&msg, 65536, 1, visible, 1);
        sv.entity_message = nullptr;
        Field(T_BIG) = function;
        EXPECT_EQ(wrote, !c.tail.empty());
        ASSERT_EQ(msg.cursize, HEAD + int(c.tail.size()));
        EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes.begin())) << "head overwritten";
        EXPECT_TRUE(std::equal(c.tail.begin(), c.tail.end(), bytes.begin() + HEAD));
        EXPECT_EQ(msg.overflowed, 0);
    }
}

TEST_F(EntityFrameCSZH, StatsAreMarkedOnceAndOnlySixGoReliably)
{
    netconn_t conn = {};
    std::vector<std::uint8_t> store(1024);
    conn.message.data = store.data();
    conn.message.maxsize = int(store.size());
    client->connection = &conn;
    int stats[256] = {};
    stats[16] = 5;
    stats[40] = 5;
    Protocol_UpdateClientStats(stats);
    stats[16] = 300;
    stats[40] = 300;
    Protocol_UpdateClientStats(stats);
    Protocol_UpdateClientStats(stats);
    EXPECT_EQ(client->stat_changed_bits[0], 1u << 16);
    EXPECT_EQ(client->stat_changed_bits[1], 1u << 8);
    Protocol_WriteStatsReliable();
    EXPECT_EQ(std::vector<std::uint8_t>(store.begin(), store.begin() + conn.message.cursize),
              (std::vector<std::uint8_t>{3, 16, 0x2c, 1, 0, 0}));
    EXPECT_EQ(client->stat_changed_bits[0], 0u);
    EXPECT_EQ(client->stat_changed_bits[1], 1u << 8);
    client->connection = nullptr;
}

} // namespace
