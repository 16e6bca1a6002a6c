// host_drop_test.cpp - dropping a client with a loaded server program: the
// slot's entity found by number, ClientDisconnect run once at the server time
// with self set and restored, and the entity cleared afterwards.
#include <gtest/gtest.h>

#include <string>

#include "core/cmd.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/progs_assembler.h"
#include "fixtures/vm_fixture.h"
#include "server/server.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_exec.h"

namespace {

// Assembles a tiny server program whose ClientDisconnect calls one builtin, and lets that builtin
// note the engine's state at the moment of the call. Host_DropClient is then judged by the note
// and by what is left in the slot, the entity and the self global. Load has to run before
// FillSlot, which writes into the loaded entities at the field offset that Load looked up.
constexpr int MAXCLIENTS = 2;
constexpr int CAPACITY = 8;
// A float holds 12.5 exactly, so the time seen by the program can be compared for equality.
constexpr double SERVERTIME = 12.5;
// The last of the eight entity numbers, 0 to 7, and not a client's, so a self that was not
// restored stands out.
constexpr int SAVED_SELF = 7;

// What ClientDisconnect saw, through its record() builtin.
struct disconnect_log_t {
    int calls = 0;
    // No entity has this number, so it marks a log that was never written.
    int self = -1;
    float time = 0;
    float health = 0;                      // of self, still uncleared
    int connect_called = -1;               // of the slot, during the call
} disconnectlog;

// Global because the builtin receives nothing but the program; Load fills it in.
int health_field = 0;

void BuiltinRecord(prvm_prog_t *prog)
{
    disconnectlog.calls++;
    disconnectlog.self = PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i;
    disconnectlog.time = PRVM_GlobalField(prog, PRVM_GLOBAL_time)->f;
    disconnectlog.health = PRVM_EDICT_NUM(prog, disconnectlog.self)->fields[health_field].f;
    // Reads the slot through current_client, which must therefore still point at the dropped
    // client while the program runs.
    disconnectlog.connect_called = current_client->connect_called;
}

// Builtins are numbered from 1, so entry 0 stays empty and "record" is entry 1.
const prvm_builtin_t builtins[] = {nullptr, BuiltinRecord};

class HostDropClient : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    server_client_t slots[MAXCLIENTS];

    void SetUp() override
    {
        Memory_Init();
        Cmd_Init();
        PRVM_Init();
        disconnectlog = {};
        svs.maxclients = MAXCLIENTS;
        svs.clients = slots;
        sv.reliable_broadcast = {.data = sv.reliable_broadcast_buf, .maxsize = SV_MESSAGEBUFFERSIZE};
        sv.time = SERVERTIME;
    }

    // Passing false leaves out ClientDisconnect and nothing else, so the error test differs in
    // that one point.
    void Load(bool with_disconnect)
    {
        progs_assembler_t p;
        p.global("self", ev_entity);
        p.global("time", ev_float);
        p.field("health", ev_float);
        p.builtin("record", 1);
        if (with_disconnect)
            p.function("ClientDisconnect", {}, {}, {{OP_CALL0, "record"}, {OP_DONE}});
        const progs_file_t file = p.build();

        const vmfixture_setup_t setup = {
            .reserved_edicts = MAXCLIENTS, .entity_capacity = CAPACITY, .limit_edicts = CAPACITY, .command_state = false};
        VMFixture_Load(prog, file, setup,
                       [&](prvm_prog_t *vm) {
            vm->execute_program = SVVM_ExecuteProgram;
            vm->builtins = builtins;
            vm->numbuiltins = 2;
        });
        // Field offsets are settled by loading, so the lookup has to come last.
        health_field = PRVM_ED_FindFieldOffset(prog, "health");
    }

    // Slot 1 in use, its entity (number 2) with some health, self elsewhere.
    void FillSlot(int connect_called)
    {
        slots[1] = {.active = 1, .connect_called = connect_called, .spawned = 1};   // no edict: found by number
        // Any value but 0 would do: it lets a cleared entity be told from an untouched one. Slot 1
        // owns entity 2.
        prog->edicts[2].fields[health_field].f = 30;
        PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i = SAVED_SELF;
        // Host_DropClient takes no slot argument and works on this client.
        current_client = &slots[1];
    }
};

TEST_F(HostDropClient, RunsClientDisconnectThenClearsTheEntity)
{
    Load(true);
    // The last two flags are separate because a client that never entered the game gets no
    // ClientDisconnect but still has its entity cleared. With no server running neither happens,
    // though the slot is released all the same.
    const struct {
        const char *name;
        bool crash;
        int connect_called;
        int active;                        // a server runs
        bool disconnected;                 // ClientDisconnect ran
        bool cleared;                      // the entity was cleared
    } cases[] = {
        {"in the game", false, 1, 1, true, true},
        {"crashed", true, 1, 1, true, true},
        {"never connected to the game", false, 0, 1, false, true},
        {"no server running", false, 1, 0, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from zero calls, and FillSlot then refills what the previous drop
        // emptied.
        disconnectlog = {};
        sv.active = c.active;
        FillSlot(c.connect_called);
        Capture_Printed([&] { Host_DropClient(c.crash); });
        EXPECT_EQ(disconnectlog.calls, c.disconnected ? 1 : 0);
        if (c.disconnected) {
            EXPECT_EQ(disconnectlog.self, 2);
            EXPECT_EQ(disconnectlog.time, float(SERVERTIME));
            EXPECT_EQ(disconnectlog.health, 30);
            EXPECT_EQ(disconnectlog.connect_called, 0);     // a drop from inside cannot run it again
        }
        // Holds in each case, whether self was changed and restored or not touched at all.
        EXPECT_EQ(PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i, SAVED_SELF);
        EXPECT_EQ(prog->edicts[2].fields[health_field].f, c.cleared ? 0 : 30);
        EXPECT_EQ(slots[1].active, 0);
        EXPECT_EQ(slots[1].edict, nullptr);
    }
}

TEST_F(HostDropClient, MissingClientDisconnectIsAnError)
{
    Load(false);
    // Both the running server and the connected slot are needed, or the drop would skip the call
    // and raise no error.
    sv.active = 1;
    FillSlot(1);
    const std::string error = Capture_HostError([] { Host_DropClient(false); });
    EXPECT_NE(error.find("ZH function ClientDisconnect is missing"), std::string::npos) << error;
}

} // namespace
