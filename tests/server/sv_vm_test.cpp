// The server VM host: the record SpawnServer's set-up leaves, the required
// fields and globals, the fixed layout of classic programs, the callbacks,
// SetMinMaxSize, the custom stat table and the entity set-up builtins.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/com_game.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/progs_assembler.h"
#include "fixtures/vm_fixture.h"
#include "net/netsock.h"
#include "server/server.h"
#include "server/sv_phys.h"
#include "server/sv_vm.h"
#include "server/svvm_cmds.h"
#include "vm/prvm_builtins.h"
#include "vm/prvm_cmds.h"
#include "world/world.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_exec.h"
#include "vm/prvm_string.h"

namespace {

// A game directory holding progs.dat, two client slots and the server VM
// record set up as a level start leaves it.
class SVVMTest : public testing::Test {
    // Members are destroyed in reverse order of declaration, so being declared first makes this
    // guard the last to go, after the slots and the root path.
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    std::filesystem::path root;
    // SetUp hands svs.clients a raw pointer into this vector, so it must not be resized during a
    // test. Two slots make entities 1 and 2 the players, and the first entity a test allocates is
    // number 3.
    std::vector<server_client_t> slots = std::vector<server_client_t>(2);
    // This points into the global program list, so a test that calls Setup again reuses the same
    // record instead of getting a fresh one.
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];

    void SetUp() override
    {
        VMFixture_InitRuntime();
        root = VMFixture_MakeGameTree("tolva_svvm");
        host.framecount = 3;               // past start-up: a host error aborts the frame
        svs.maxclients = int(slots.size());
        svs.clients = slots.data();
        // Tests that need another protocol must change this before they call Setup, because the
        // entity limit is taken from it during set-up.
        sv.protocol = PROTOCOL_TOLVA;
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    // Overwrites the previous progs.dat, which lets one test load several programs in turn.
    void Write(const progs_file_t &file) const { file.write((root / "game" / "progs.dat").string()); }

    // progs.dat from p, set up; the error callback then throws without the host's clean-up.
    void Setup(const progs_assembler_t &p, int crc = SV_PROGHEADER_CRC)
    {
        // The CRC is stamped on the built file, so the same program can be loaded as a known one
        // or as an unknown one. The default CRC gives the fixed classic layout; tests that need
        // the program's own offsets pass another value.
        progs_file_t file = p.build();
        file.set_header(PH_CRC, crc);
        Write(file);
        // The file has to be on disk by now, since this call loads it.
        SV_VM_Setup();
        // Replaced after the set-up, so an error while loading still takes the host's own path. It
        // has to be done again after each set-up.
        prog->error_callback = progs_test_error;
        const float mins[3] = {-4096, -4096, -4096}, maxs[3] = {4096, 4096, 4096};
        // Gives the world its bounds, so that tests can link entities and search for them.
        // Entities placed outside -4096..4096 would lie beyond them.
        World_SetSize(&sv.world, "test", mins, maxs, prog);
    }

    // The smallest program the tests use: one function with a single default statement and no
    // named globals or fields. Definitions found after loading it therefore came from the engine's
    // own tables.
    static progs_assembler_t Program()
    {
        progs_assembler_t p;
        p.function("main", {}, {}, {progs_asm_statement_t{}});
        return p;
    }

    // Returns the first of the field's cells. A vector takes three in a row, so [2].f is its z,
    // while strings are read through i. The address is looked up on each call because growing the
    // entity arrays moves them; don't keep the pointer across an allocation that may grow them.
    prvm_cell_t *Field(prvm_edict_t *ent, prvm_knownfield_t field) { return PRVM_EdictField(prog, ent, field); }
    std::string Text(prvm_edict_t *ent, prvm_knownfield_t field) { return PRVM_GetString(prog, Field(ent, field)->i); }
};

// Compares the callbacks by address, so a handler put in the wrong slot of the record fails here
// by name instead of showing up later as odd behaviour.
TEST_F(SVVMTest, SetupFillsTheRecordInOrder)
{
    Setup(Program());
    EXPECT_STREQ(prog->name, "server");
    EXPECT_EQ(prog->builtins, svvm_builtins.data());
    EXPECT_EQ(prog->numbuiltins, 644);
    EXPECT_EQ(prog->entity_capacity, SV_VM_INITIAL_EDICTS);
    // The limit for PROTOCOL_TOLVA, which SetUp chose; the next test covers the other protocols.
    EXPECT_EQ(prog->limit_edicts, 640);
    // One reserved entity for each of the two client slots.
    EXPECT_EQ(prog->reserved_edicts, 2);
    EXPECT_EQ(prog->edict_private_size, int(sizeof(server_edict_private_t)));
    EXPECT_EQ(prog->load_into_world, 1);
    EXPECT_TRUE(prog->flags & PRVM_OP_STATE);
    EXPECT_EQ(prog->begin_increase_edicts, SV_VM_BeginGrow);
    EXPECT_EQ(prog->end_increase_edicts, SV_VM_EndGrow);
    EXPECT_EQ(prog->init_edict, SV_VM_InitEntity);
    EXPECT_EQ(prog->free_edict, SV_VM_FreeEntity);
    EXPECT_EQ(prog->count_edicts, SV_VM_CountEntities);
    EXPECT_EQ(prog->load_edict, SV_VM_SpawnFilter);
    EXPECT_EQ(prog->init_cmd, SV_VM_InitBuiltins);
    EXPECT_EQ(prog->reset_cmd, SV_VM_Reset);
    EXPECT_EQ(prog->execute_program, SVVM_ExecuteProgram);
    EXPECT_STREQ(prog->progs_mempool->name, "Server Progs");
}

TEST_F(SVVMTest, EntityLimitFollowsTheProtocol)
{
    const struct {
        protocolversion_t protocol;
        int limit;
    } cases[] = {
        {PROTOCOL_TOLVA, 640}, {PROTOCOL_TOLVAVX, 2048}, {PROTOCOL_VANDRELMOVIE, 2048},
        {PROTOCOL_VANDRELBJP, 4096}, {PROTOCOL_VANDRELBJP2, 4096}, {PROTOCOL_VANDRELBJP3, 4096},
        {PROTOCOL_KJ, 32768}, {PROTOCOL_VX1, 32768}, {PROTOCOL_VX4, 32768}, {PROTOCOL_VX7, 32768},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(Protocol_NameForEnum(c.protocol));
        sv.protocol = c.protocol;
        // Set-up runs again for every row, since the limit is worked out there and does not follow
        // a later change of sv.protocol.
        Setup(Program());
        EXPECT_EQ(prog->limit_edicts, c.limit);
    }
}

TEST_F(SVVMTest, AnnouncesTheServerExtensionNames)
{
    // Extraction from the stream skips any run of blanks, so the list looks the same with doubled
    // separators. That is why the raw string is searched for two spaces separately below.
    std::istringstream names(SV_VM_Extensions());
    std::vector<std::string> list;
    for (std::string name; names >> name;)
        list.push_back(name);
    ASSERT_EQ(list.size(), 218u);
    EXPECT_EQ(list.front(), "BX_WAL_SUPPORT");
    EXPECT_EQ(list[1], "VX_BUTTONCHAT");
    EXPECT_EQ(list.back(), "ZT_PAUSE");
    EXPECT_EQ(std::string(SV_VM_Extensions()).find("  "), std::string::npos);

    Setup(Program());
    EXPECT_STREQ(prog->extensionstring, SV_VM_Extensions());
    // Asks through the builtin as a program would, which shows that the announced string is also
    // the one being searched.
    VMFixture_Call(prog, VM_checkextension, {"BX_WAL_SUPPORT"});
    EXPECT_EQ(VM_Return(prog)->f, 1);
}

// The tables hold each type's count and no name twice; a program without a
// single definition of its own gets every one with its type.
TEST_F(SVVMTest, EveryRequiredFieldAndGlobalExistsWithItsType)
{
    // Tallies a table by type. insert().second is false for a name already in the set, so a
    // duplicate fails with that name as the message.
    const auto count = [](const prvm_required_field_t *table, int n) {
        std::map<int, int> types;
        std::set<std::string> names;
        for (int i = 0; i < n; ++i) {
            ++types[table[i].type];
            EXPECT_TRUE(names.insert(table[i].name).second) << table[i].name;
        }
        return types;
    };
    // The maps must match entirely, so an entry of an unlisted type fails too. A field added to
    // the table needs its count raised here: the counts now add up to 181 fields, and those of the
    // globals below to 57.
    EXPECT_EQ(count(sv_reqfields, SV_NUM_REQFIELDS),
              (std::map<int, int>{{ev_string, 20}, {ev_float, 114}, {ev_vector, 24}, {ev_entity, 14}, {ev_function, 9}}));
    EXPECT_EQ(count(sv_reqglobals, SV_NUM_REQGLOBALS),
              (std::map<int, int>{{ev_string, 5}, {ev_float, 38}, {ev_vector, 9}, {ev_entity, 5}}));

    Setup(Program(), 1);
    for (const prvm_required_field_t &f : sv_reqfields) {
        SCOPED_TRACE(f.name);
        const progs_def_t *def = PRVM_ED_FindField(prog, f.name);
        ASSERT_NE(def, nullptr);
        // The type word of a definition can carry the save flag as well, so that bit is masked off
        // before the comparison.
        EXPECT_EQ(def->type & ~DEF_SAVEGLOBAL, f.type);
    }
    for (const prvm_required_field_t &g : sv_reqglobals) {
        SCOPED_TRACE(g.name);
        const progs_def_t *def = PRVM_ED_FindGlobal(prog, g.name);
        ASSERT_NE(def, nullptr);
        EXPECT_EQ(def->type & ~DEF_SAVEGLOBAL, g.type);
    }
    // A required field need not have a known-field number, so names without a match are passed
    // over. Where there is one, its offset must have been resolved.
    for (const prvm_required_field_t &f : sv_reqfields)
        for (int i = 0; i < PRVM_FIELD_COUNT; ++i)
            if (!std::strcmp(prvm_knownfield_names[i], f.name)) {
                // Offset 0 is valid, as modelindex has it in the classic layout, so only a
                // negative value counts as not found.
                EXPECT_GE(prog->fieldoffsets[i], 0) << f.name;
            }
}

// Missing functions are reported when the engine calls them, with the caller's text.
TEST_F(SVVMTest, MissingFunctionIsReportedWhenCalled)
{
    Setup(Program(), 1);
    // Function number 0 means that the program does not define it. Set-up accepts that, and the
    // error comes only with the call below.
    EXPECT_EQ(prog->funcoffsets[PRVM_FUNCTION_StartFrame], 0);
    const std::string error = VMFixture_Run(prog, prog->funcoffsets[PRVM_FUNCTION_StartFrame],
                                            "ZH function StartFrame is missing");
    EXPECT_NE(error.find("ZH function StartFrame is missing"), std::string::npos) << error;
}

TEST_F(SVVMTest, UnloadableProgramIsAHostError)
{
    // SV_VM_Setup is called directly, as this test writes no progs.dat and the Setup helper would
    // supply one. The inner capture takes the error's text and the outer one what was printed,
    // where the same text has the Host_Error prefix.
    std::string error;
    const std::string printed = Capture_Printed([&] { error = Capture_HostError(SV_VM_Setup); });
    EXPECT_EQ(error, "PRVM_LoadProgs: couldn't load progs.dat for server");
    EXPECT_NE(printed.find("Host_Error: PRVM_LoadProgs: couldn't load progs.dat for server\n"), std::string::npos);
}

// The program names time and self at other cells; the two known CRCs put
// them, and the other system variables, at the classic offsets.
TEST_F(SVVMTest, KnownCRCsTakeTheFixedLayout)
{
    developer.integer = 1;
    const struct {
        int crc;
        bool fixed;
    } cases[] = {{SV_PROGHEADER_CRC, true}, {SV_PROGHEADER_CRC_CLASSIC, true}, {1234, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.crc);
        progs_assembler_t p = Program();
        // The returned cells are kept because they are the expected offsets for an unknown CRC.
        // With a known CRC the engine must ignore them.
        const int time = p.global("time", ev_float);
        const int self = p.global("self", ev_entity);
        const int origin = p.field("origin", ev_vector);
        const std::string printed = Capture_Printed([&] { Setup(p, c.crc); });
        const std::string modified = "server: progs.dat system vars have been modified (CRC " +
                                     std::to_string(c.crc) + " != engine 5927), will not load in other engines\n";
        // The notice must appear exactly when the layout is not fixed, so the test fails both when
        // it is missing for 1234 and when it is printed for a known CRC.
        EXPECT_EQ(printed.find(modified) != std::string::npos, !c.fixed) << printed;
        if (c.fixed) {
            // These numbers are cell indices that classic programs were compiled against, so they
            // must not move. The origin takes cells 10 to 12, as a vector does.
            EXPECT_EQ(prog->globaloffsets[PRVM_GLOBAL_self], 28);
            EXPECT_EQ(prog->globaloffsets[PRVM_GLOBAL_time], 31);
            EXPECT_EQ(prog->globaloffsets[PRVM_GLOBAL_parm16], 58);
            EXPECT_EQ(prog->globaloffsets[PRVM_GLOBAL_msg_entity], 81);
            EXPECT_EQ(prog->fieldoffsets[PRVM_FIELD_modelindex], 0);
            EXPECT_EQ(prog->fieldoffsets[PRVM_FIELD_origin], 10);
            EXPECT_EQ(prog->fieldoffsets[PRVM_FIELD_noise3], 104);
        } else {
            EXPECT_EQ(prog->globaloffsets[PRVM_GLOBAL_self], self);
            EXPECT_EQ(prog->globaloffsets[PRVM_GLOBAL_time], time);
            EXPECT_EQ(prog->fieldoffsets[PRVM_FIELD_origin], origin);
        }
        // The layout stays inside the cells every entity and the globals have.
        EXPECT_LE(prog->fieldoffsets[PRVM_FIELD_noise3], prog->entity_fields - 1);
        // With the fixed layout msg_entity at 81 needs at least 82 globals, and noise3 at 104
        // needs at least 105 cells per entity, although this program names only a few of its own.
        EXPECT_LE(prog->globaloffsets[PRVM_GLOBAL_msg_entity], prog->numglobals - 1);
    }    developer.integer = 0;
}

// A player entity takes its slot's identity; the key fingerprints only from an
// authenticated connection, each from its own side.
TEST_F(SVVMTest, PlayerEntitiesTakeTheirSlotsIdentity)
{
    Setup(Program());
    auto connection = std::make_unique<netconn_t>();
    // The port is given here but absent from the expected netaddress: the entity gets the address
    // alone.
    NetSock_AddressFromString(&connection->peeraddress, "192.0.2.7:26001", 0);
    crypto_t &crypto = connection->crypto;
    // The fingerprints are filled in for every row, including the unauthenticated one. The empty
    // strings expected for "plain" thus come from the authentication check and not from missing
    // data.
    std::strcpy(crypto.client_idfp, "CLIENTID");
    std::strcpy(crypto.client_keyfp, "CLIENTKEY");
    std::strcpy(crypto.server_keyfp, "SERVERKEY");
    crypto.client_issigned = 1;
    const struct {
        const char *name;
        bool connected, authenticated, aes;
        const char *netaddress, *idfp, *keyfp, *mykeyfp, *encrypt, *sign;
        float signedid;
    } cases[] = {
        {"bot", false, false, false, "null/botclient", "", "", "", "", "", 0},
        {"plain", true, false, false, "192.0.2.7", "", "", "", "", "", 0},
        {"signed", true, true, false, "192.0.2.7", "CLIENTID", "CLIENTKEY", "SERVERKEY", "", "HMAC-SHA256", 1},
        {"encrypted", true, true, true, "192.0.2.7", "CLIENTID", "CLIENTKEY", "SERVERKEY", "AES128", "HMAC-SHA256", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server_client_t &slot = slots[1];
        std::strcpy(slot.name, "Wren");
        std::strcpy(slot.playermodel, "models/wren.mdl");
        std::strcpy(slot.playerskin, "2");
        // Colours 0x4d are 77, with a low half of 0xd, which is 13. The team is one more than
        // that, 14, while clientcolors keeps the whole value.
        slot.colors = 0x4d;
        crypto.authenticated = c.authenticated;
        crypto.use_aes = c.aes;
        // A slot without a connection stands for a bot and gets the fixed address text
        // "null/botclient".
        slot.connection = c.connected ? connection.get() : nullptr;
        // Entity n belongs to slot n - 1, so entity 2 shows the identity of slots[1] and has
        // colormap 2.
        prvm_edict_t *ent = PRVM_EDICT_NUM(prog, 2);
        // Clearing the entity fills in the identity again from the slot, so the slot must be
        // complete before this line.
        PRVM_ED_ClearEdict(prog, ent);
        EXPECT_EQ(Field(ent, PRVM_FIELD_colormap)->f, 2);
        EXPECT_EQ(Field(ent, PRVM_FIELD_team)->f, 14);
        EXPECT_EQ(Field(ent, PRVM_FIELD_clientcolors)->f, 0x4d);
        EXPECT_EQ(Text(ent, PRVM_FIELD_netname), "Wren");
        EXPECT_EQ(Text(ent, PRVM_FIELD_playermodel), "models/wren.mdl");
        EXPECT_EQ(Text(ent, PRVM_FIELD_playerskin), "2");
        EXPECT_EQ(Text(ent, PRVM_FIELD_netaddress), c.netaddress);
        EXPECT_STREQ(slot.netaddress, c.netaddress);
        EXPECT_EQ(Text(ent, PRVM_FIELD_crypto_idfp), c.idfp);
        EXPECT_EQ(Text(ent, PRVM_FIELD_crypto_keyfp), c.keyfp);
        EXPECT_EQ(Text(ent, PRVM_FIELD_crypto_mykeyfp), c.mykeyfp);
        EXPECT_EQ(Text(ent, PRVM_FIELD_crypto_encryptmethod), c.encrypt);
        EXPECT_EQ(Text(ent, PRVM_FIELD_crypto_signmethod), c.sign);
        EXPECT_EQ(Field(ent, PRVM_FIELD_crypto_idfp_signed)->f, c.signedid);
    }
    // Beyond the player slots an entity is nobody's.
    prvm_edict_t *other = PRVM_ED_Alloc(prog);
    EXPECT_EQ(Field(other, PRVM_FIELD_colormap)->f, 0);
    EXPECT_EQ(Text(other, PRVM_FIELD_netaddress), "");
}

// Dirties the fields first, so that a zero found afterwards proves that freeing cleared it and was
// not left from allocation.
TEST_F(SVVMTest, FreedEntityIsBlankAndOwedToEveryClient)
{
    Setup(Program());
    prvm_edict_t *ent = PRVM_ED_Alloc(prog);
    const int n = PRVM_NUM_FOR_EDICT(prog, ent);
    Field(ent, PRVM_FIELD_model)->i = PRVM_SetEngineString(prog, "progs/a.mdl");
    for (const prvm_knownfield_t f : {PRVM_FIELD_takedamage, PRVM_FIELD_modelindex, PRVM_FIELD_colormap,
                                      PRVM_FIELD_skin, PRVM_FIELD_frame, PRVM_FIELD_solid, PRVM_FIELD_nextthink})
        Field(ent, f)->f = 3;
    // Only z is set, which catches a clean-up that resets just the first cell of a vector.
    for (const prvm_knownfield_t f : {PRVM_FIELD_origin, PRVM_FIELD_angles})
        Field(ent, f)[2].f = 5;
    sv.cszh_entity_version[n] = 9;
    PRVM_ED_Free(prog, ent);
    EXPECT_EQ(Text(ent, PRVM_FIELD_model), "");
    for (const prvm_knownfield_t f : {PRVM_FIELD_takedamage, PRVM_FIELD_modelindex, PRVM_FIELD_colormap,
                                      PRVM_FIELD_skin, PRVM_FIELD_frame, PRVM_FIELD_solid})
        EXPECT_EQ(Field(ent, f)->f, 0);
    // The next think time is the exception: it becomes -1 rather than 0.
    EXPECT_EQ(Field(ent, PRVM_FIELD_nextthink)->f, -1);
    EXPECT_EQ(Field(ent, PRVM_FIELD_origin)[2].f, 0);
    EXPECT_EQ(Field(ent, PRVM_FIELD_angles)[2].f, 0);
    EXPECT_EQ(sv.cszh_entity_version[n], 0);
    // Both slots get all 24 flag bits for this entity number, although neither has a connection in
    // this test.
    for (const server_client_t &slot : slots)
        EXPECT_EQ(slot.cszh_send_flags[n], 0xFFFFFF);
}

// Free entities count in the first line only; an entity in use with no model,
// solid 0 and movetype 4 adds to active and step.
TEST_F(SVVMTest, CountEntitiesReportsEachKind)
{
    Setup(Program());
    prvm_edict_t *stepper = PRVM_ED_Alloc(prog);
    Field(stepper, PRVM_FIELD_movetype)->f = 4;
    prvm_edict_t *visible = PRVM_ED_Alloc(prog);
    Field(visible, PRVM_FIELD_model)->i = PRVM_SetEngineString(prog, "progs/a.mdl");
    Field(visible, PRVM_FIELD_solid)->f = 2;
    // Freed last, as entity 5. The numbers are 0 for the world, 1 and 2 for the players, 3 for the
    // stepper, 4 for the visible one and 5 for the free one: six in all, five of them active.
    PRVM_ED_Free(prog, PRVM_ED_Alloc(prog));
    EXPECT_EQ(Capture_Printed([&] { prog->count_edicts(prog); }),
              "num_edicts:  6\nactive    :  5\nview      :  1\ntouch     :  1\nstep      :  1\n");
}

// In deathmatch the filter looks at 2048 alone. Otherwise one bit is tested according to skill:
// 256 at 0 or below, 512 at 1 and 1024 at 2 or above. So flags 256 at skill 1 spawn, while skill
// -3 is treated like 0 and skill 4 like 2. The rows for edition 7 spawn whatever the flags say.
TEST_F(SVVMTest, SpawnFilterFollowsDeathmatchAndSkill)
{
    Setup(Program());
    const struct {
        int edition, deathmatch, skill, spawnflags;
        bool spawns;
    } cases[] = {
        {GAME_NORMAL, 1, 1, 2048, false}, {GAME_NORMAL, 1, 1, 1024 | 512 | 256, true},
        {GAME_NORMAL, 0, 0, 256, false},  {GAME_NORMAL, 0, -3, 256, false},
        {GAME_NORMAL, 0, 0, 512, true},   {GAME_NORMAL, 0, 1, 512, false},
        {GAME_NORMAL, 0, 1, 256, true},   {GAME_NORMAL, 0, 2, 1024, false},
        {GAME_NORMAL, 0, 4, 1024, false}, {GAME_NORMAL, 0, 2, 512 | 2048, true},
        {7, 1, 1, 2048, true},            {7, 0, 0, 256 | 512 | 1024, true},
    };
    prvm_edict_t *ent = PRVM_ED_Alloc(prog);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.edition << " dm " << c.deathmatch << " skill " << c.skill << " flags "
                                        << c.spawnflags);
        game_edition = c.edition;
        deathmatch.integer = c.deathmatch;
        current_skill = c.skill;
        Field(ent, PRVM_FIELD_spawnflags)->f = float(c.spawnflags);
        // The callback only answers and leaves the entity allocated, which is why one entity can
        // serve for every row. A non-zero answer means that it spawns.
        EXPECT_EQ(prog->load_edict(prog, ent) != 0, c.spawns);
    }
    // The last row leaves another edition behind, so the rules are put back to their plain values.
    game_edition = GAME_NORMAL;
    deathmatch.integer = 0;
    current_skill = 0;
}

// The arrays move when they grow: every entity with a box, the last one
// included, is in the grid again afterwards; one without a box is not.
TEST_F(SVVMTest, GrowthRelinksEveryEntityWithABox)
{
    Setup(Program());
    const float mins[3] = {-1, -1, -1}, maxs[3] = {1, 1, 1};
    prvm_edict_t *first = PRVM_ED_Alloc(prog);
    SetMinMaxSize(prog, first, mins, maxs);
    PRVM_ED_Alloc(prog);                   // no box
    prvm_edict_t *last = nullptr;
    // Stops with num_edicts one below the capacity, so the last entity has the number capacity -
    // 2. That is the second number expected in the grid at the end.
    while (prog->num_edicts < prog->entity_capacity - 1)   // one more would grow the arrays
        last = PRVM_ED_Alloc(prog);
    ASSERT_EQ(PRVM_NUM_FOR_EDICT(prog, last), prog->num_edicts - 1);
    Field(last, PRVM_FIELD_origin)[0].f = 100;
    SetMinMaxSize(prog, last, mins, maxs);
    // Called directly so that growth happens at a known point, after the boxes are linked. Entity
    // pointers are fetched anew from the world search afterwards.
    PRVM_ED_GrowEdicts(prog);
    ASSERT_GT(prog->entity_capacity, SV_VM_INITIAL_EDICTS);
    const float all[3] = {-4096, -4096, -4096}, far[3] = {4096, 4096, 4096};
    prvm_edict_t *list[8];
    // The search covers the whole world, so the count of 2 also shows that the entity without a
    // box was not linked. The list has room for 8, so surplus entities would be counted and not
    // cut off.
    ASSERT_EQ(World_EntitiesInBox(&sv.world, all, far, 8, list), 2);
    std::set<int> linked = {PRVM_NUM_FOR_EDICT(prog, list[0]), PRVM_NUM_FOR_EDICT(prog, list[1])};
    EXPECT_EQ(linked, (std::set<int>{3, SV_VM_INITIAL_EDICTS - 2}));
}

// The program's SV_Shutdown counts its runs into a global and copies the time.
TEST_F(SVVMTest, ResetRunsShutdownOnce)
{
    progs_assembler_t p = Program();
    p.global("time", ev_float);
    p.global("runs", ev_float);
    p.global("seen", ev_float);
    p.function("SV_Shutdown", {}, {}, {
        {OP_ADD_F, "runs", p.constant(1), "runs"},
        {OP_STORE_F, "time", "seen"},
        {OP_DONE},
    });
    // An unknown CRC keeps the program's own cells. The classic layout would have the engine write
    // time at cell 31, while SV_Shutdown reads the cell the program named.
    Setup(p, 1);
    // The time changes only after set-up, so finding 42.5 in "seen" shows that the reset passes on
    // the current time before it runs the function. The value is exact as a float, so it can be
    // compared directly.
    sv.time = 42.5;
    const int runs = PRVM_ED_FindGlobalOffset(prog, "runs");
    SV_VM_Reset(prog);
    // The second reset must not run the function again: "runs" would then be 2.
    SV_VM_Reset(prog);
    EXPECT_EQ(prog->globals[runs].f, 1);
    EXPECT_EQ(prog->globals[PRVM_ED_FindGlobalOffset(prog, "seen")].f, 42.5f);
}

// The box is relinked at origin x 100 with a half-width of 16, so its far edge lies near 116. The
// size follows from the corners, for example 32 - (-24) = 56 in z.
TEST_F(SVVMTest, SetMinMaxSizeSetsTheBoxOrRefusesABackwardsOne)
{
    Setup(Program());
    prvm_edict_t *ent = PRVM_ED_Alloc(prog);
    Field(ent, PRVM_FIELD_origin)[0].f = 100;
    const float mins[3] = {-16, -8, -24}, maxs[3] = {16, 8, 32};
    SetMinMaxSize(prog, ent, mins, maxs);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Field(ent, PRVM_FIELD_mins)[i].f, mins[i]);
        EXPECT_EQ(Field(ent, PRVM_FIELD_maxs)[i].f, maxs[i]);
        EXPECT_EQ(Field(ent, PRVM_FIELD_size)[i].f, maxs[i] - mins[i]);
    }
    EXPECT_GT(Field(ent, PRVM_FIELD_absmax)[0].f, 100);    // relinked at its origin

    for (int axis = 0; axis < 3; ++axis) {
        SCOPED_TRACE(axis);
        // Only one axis is backwards in each pass, so a check that left out an axis would be
        // noticed.
        float backwards[3] = {0, 0, 0};
        backwards[axis] = -1;
        const float zero[3] = {0, 0, 0};
        EXPECT_EQ(Capture_HostError([&] { SetMinMaxSize(prog, ent, zero, backwards); }),
                  "SetMinMaxSize: backwards mins/maxs");
        // The refusal comes before anything is written: z still holds the 32 of the earlier good
        // call, where a partial write would leave 0 or -1.
        EXPECT_EQ(Field(ent, PRVM_FIELD_maxs)[2].f, 32);
    }
}

TEST_F(SVVMTest, ClearCustomStatsEmptiesTheTable)
{
    Setup(Program());
    // An empty table is a null pointer together with a last index of -1, and both must be reset
    // together.
    EXPECT_EQ(sv_customstats, nullptr);
    EXPECT_EQ(sv_customstats_last, -1);
    sv_customstats = static_cast<sv_customstat_t *>(
        Mem_Alloc(zone_pool, nullptr, SV_NUM_CUSTOMSTATS * sizeof(sv_customstat_t)));
    sv_customstats_last = 5;
    SV_ClearCustomStats();
    EXPECT_EQ(sv_customstats, nullptr);
    EXPECT_EQ(sv_customstats_last, -1);
    // Every spawn clears it.
    sv_customstats_last = 7;
    // Here the table is already null and just the index is stale, so set-up must reset the index
    // even without a table to release.
    Setup(Program());
    EXPECT_EQ(sv_customstats_last, -1);
}

// The three builtins refuse the world and free entities with their own names.
TEST_F(SVVMTest, EntitySetupBuiltinsRefuseTheWorldAndFreeEntities)
{
    Setup(Program());
    prvm_edict_t *freed = PRVM_ED_Alloc(prog);
    PRVM_ED_Free(prog, freed);
    const int freednumber = PRVM_NUM_FOR_EDICT(prog, freed);
    const struct {
        const char *name;
        // A plain function pointer is enough, as the lambdas below capture nothing and get the
        // program and the entity number as arguments.
        void (*call)(prvm_prog_t *prog, int number);
    } builtins[] = {
        {"setorigin", [](prvm_prog_t *p, int n) { VMFixture_Call(p, VM_setorigin, {vmarg_t::Int(n), vmarg_t::Vec(1, 2, 3)}); }},
        {"setmodel", [](prvm_prog_t *p, int n) { VMFixture_Call(p, VM_setmodel, {vmarg_t::Int(n), "progs/a.mdl"}); }},
        {"setsize", [](prvm_prog_t *p, int n) {
             VMFixture_Call(p, VM_setsize, {vmarg_t::Int(n), vmarg_t::Vec(-1, -2, -3), vmarg_t::Vec(4, 5, 6)});
         }},
    };
    for (const auto &b : builtins) {
        for (const int number : {0, freednumber}) {
            SCOPED_TRACE(testing::Message() << b.name << " " << number);
            const std::string printed = Capture_Printed([&] { b.call(prog, number); });
            EXPECT_EQ(printed, std::string(b.name) + (number ? ": can not modify free entity\n"
                                                             : ": can not modify world entity\n"));
            // The entity is reached by its index because the number may be the world's or a free
            // one's. The refused call must leave its fields as they were.
            EXPECT_EQ(Field(prog->edicts + number, PRVM_FIELD_origin)[0].f, 0);
            EXPECT_EQ(Field(prog->edicts + number, PRVM_FIELD_size)[0].f, 0);
            EXPECT_EQ(Field(prog->edicts + number, PRVM_FIELD_modelindex)->f, 0);
        }
    }
    // The argument count is checked as well, and a wrong one is a host error, not just a warning
    // like the refusals above.
    EXPECT_EQ(Capture_HostError([&] { VMFixture_Call(prog, VM_setsize, {vmarg_t::Int(1), vmarg_t::Vec(0, 0, 0)}); }),
              "VM_setsize wrong parameter count 2 (3 expected ) !");
}

// setorigin moves and relinks; a move's impact learns that the script moved the entity.
TEST_F(SVVMTest, SetoriginMovesAndMarksAMoveInProgress)
{
    Setup(Program());
    prvm_edict_t *ent = PRVM_ED_Alloc(prog);
    // The move mark is kept in the engine's private part of the entity, outside the fields a
    // program can name.
    auto *priv = reinterpret_cast<server_edict_private_t *>(ent->priv);
    const struct {
        // A mark of 0 means no move is under way and stays 0. A mark of -1 turns into -2, and one
        // that is already -2 stays so, which makes a second setorigin in the same move harmless to
        // it.
        int mark, after;
    } cases[] = {{0, 0}, {-1, -2}, {-2, -2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mark);
        priv->move_mark = c.mark;
        VMFixture_Call(prog, VM_setorigin, {vmarg_t::Int(PRVM_NUM_FOR_EDICT(prog, ent)), vmarg_t::Vec(10, 20, 30)});
        EXPECT_EQ(priv->move_mark, c.after);
        EXPECT_EQ(Field(ent, PRVM_FIELD_origin)[1].f, 20);
        // Relinked: a point box at the new origin.
        EXPECT_NEAR(Field(ent, PRVM_FIELD_absmin)[2].f, 30, 1);
        // The tolerance of 1 leaves room for the margin that linking may add around a box.
        EXPECT_NEAR(Field(ent, PRVM_FIELD_absmax)[2].f, 30, 1);
    }
}

// The z size is 6 - (-3) = 9. Mins of 1 against maxs of 0 in x give the same error as
// SetMinMaxSize, so the builtin passes its corners through the same check.
TEST_F(SVVMTest, SetsizeAppliesTheBox)
{
    Setup(Program());
    prvm_edict_t *ent = PRVM_ED_Alloc(prog);
    VMFixture_Call(prog, VM_setsize,
                   {vmarg_t::Int(PRVM_NUM_FOR_EDICT(prog, ent)), vmarg_t::Vec(-1, -2, -3), vmarg_t::Vec(4, 5, 6)});
    EXPECT_EQ(Field(ent, PRVM_FIELD_size)[2].f, 9);
    EXPECT_EQ(Capture_HostError([&] {
                  VMFixture_Call(prog, VM_setsize,
                                 {vmarg_t::Int(PRVM_NUM_FOR_EDICT(prog, ent)), vmarg_t::Vec(1, 0, 0), vmarg_t::Vec(0, 0, 0)});
              }),
              "SetMinMaxSize: backwards mins/maxs");
}

// A mesh model takes the fixed box unless setmodelrealbox is set; a brush
// model always its real bounds; an index without a model record a zero box.
TEST_F(SVVMTest, SetmodelGivesTheModelsBox)
{
    Setup(Program());
    auto mesh = std::make_unique<model_t>();
    auto brush = std::make_unique<model_t>();
    mesh->type = mod_alias;
    brush->type = mod_brushz1;
    for (model_t *m : {mesh.get(), brush.get()})
        for (int i = 0; i < 3; ++i) {
            // The bounds become (-1, -2, -3) and (2, 4, 6). They differ from the fixed box in
            // every axis, so mins x and maxs z are enough to tell which box was taken.
            m->normalmins[i] = -float(i + 1);
            m->normalmaxs[i] = float(2 * (i + 1));
        }
    // The position in this array is the precache index. The first two are unused, and the loop
    // below starts at 2.
    const char *names[] = {nullptr, nullptr, "progs/mesh.mdl", "maps/door.bsp", "progs/gone.mdl"};
    for (int i = 2; i <= 4; ++i)
        std::strcpy(sv.model_precache[i], names[i]);
    // Index 4 keeps its name in the precache list but gets no model record, which is the case that
    // ends with a zero box.
    sv.models[2] = mesh.get();
    sv.models[3] = brush.get();
    const struct {
        int index, realbox;
        float mins0, maxs2;
    } cases[] = {
        {2, 0, -16, 16}, {2, 1, -1, 6}, {3, 0, -1, 6}, {4, 1, 0, 0},
    };
    prvm_edict_t *ent = PRVM_ED_Alloc(prog);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << names[c.index] << " realbox " << c.realbox);
        sv_gameplayfix_setmodelrealbox.integer = c.realbox;
        VMFixture_Call(prog, VM_setmodel, {vmarg_t::Int(PRVM_NUM_FOR_EDICT(prog, ent)), names[c.index]});
        EXPECT_EQ(Field(ent, PRVM_FIELD_modelindex)->f, c.index);
        EXPECT_EQ(Text(ent, PRVM_FIELD_model), names[c.index]);
        // The engine string is the precache slot itself.
        EXPECT_EQ(PRVM_GetString(prog, Field(ent, PRVM_FIELD_model)->i), sv.model_precache[c.index]);
        EXPECT_EQ(Field(ent, PRVM_FIELD_mins)[0].f, c.mins0);
        EXPECT_EQ(Field(ent, PRVM_FIELD_maxs)[2].f, c.maxs2);
    }
    // The models belong to this test's unique_ptrs, so the server's raw pointers must be dropped
    // before they are destroyed.
    sv.models[2] = sv.models[3] = nullptr;
    sv_gameplayfix_setmodelrealbox.integer = 1;
}

} // namespace
