// Program files and the client program's host. The first byte chooses:
// 0 the rest is loaded as a server program: a program the loader accepts has
//   only operands, jump targets and first statements the interpreter may
//   trust; its first functions then run (the runaway check on, so every run
//   ends), each either finishing or stopping with a VM error;
// 1 the rest is the client program the server announced, started by the host
//   (its CSZH_Init runs) and shut down again;
// 2, 3 the rest is an svc_cszhentities message for a program whose entity
//   updates read as many bytes as their first byte says (3: one whose spawn
//   function returns a bad entity), parsed by a signed-on client; then every
//   program entity, its fields set to hostile values the input picks, goes
//   through the scene and the attachment matrices.
// Nothing is left loaded or linked afterwards, whatever ended the game.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "client/cl_main.h"
#include "client/client.h"
#include "client/csprogs.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/client_world.h"
#include "fixtures/progs_assembler.h"
#include "fixtures/svc_builder.h"
#include "fixtures/vm_fixture.h"
#include "fuzz_maps.h"
#include "fuzz_target.h"
#include "render/gl_rmain.h"
#include "render/r_scene.h"
#include "server/server.h"
#include "vm/prvm_entity.h"
#include "world/world.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_exec.h"
#include "vm/prvm_sprintf.h"
#include "vm/prvm_string.h"
#include "vm/prvm_strings.h"

namespace {

constexpr int MAX_RUNS = 8;                // functions run per program

prvm_prog_t *const prog = &prvm_prog_list[PRVM_SERVERPROG];

// Builtins that need nothing but the VM: numbers 1 to 4.
const prvm_builtin_t progs_builtins[] = {nullptr, VM_ftos, VM_strlen, VM_strcat, VM_sprintf};

enum progs_mode_t { PROGS_SERVER, PROGS_CLIENT, PROGS_ENTITIES, PROGS_ENTITIES_BADSPAWN, PROGS_MODES };

constexpr int PROGS_MODEL = 2;             // the mesh model's precache index

void Progs_FuzzInit()
{
    FuzzMaps_Model();                      // memory, commands, files and models
    Cmd_InitCommands();
    PRVM_Init();
    FUZZ_CHECK(prvm_runawaycheck);
    for (cvar_t *v : {&cszh_progname, &cszh_progcrc, &cszh_progsize, &cszh_usedemoprogs})
        Cvar_RegisterVariable(v);
    CL_Init();
    R_Main_RegisterVariables();
}

bool Progs_Load(const std::uint8_t *data, std::size_t size)
{
    VMFixture_Prepare(prog, {.entity_capacity = 4});
    prog->execute_program = SVVM_ExecuteProgram;
    prog->builtins = progs_builtins;
    prog->numbuiltins = int(std::size(progs_builtins));
    try {
        PRVM_LoadProgs(prog, "progs.dat", data, size, 0, nullptr, 0, nullptr, 0, nullptr);
    } catch (const host_error_t &) {
        FUZZ_CHECK(!prog->loaded);
        Mem_FreePool(&prog->progs_mempool);
        return false;
    }
    FUZZ_CHECK(prog->loaded);
    return true;
}

// What the interpreter assumes of every statement and function.
void Progs_CheckLoaded()
{
    const auto numglobals = std::uint32_t(prog->numglobals);
    for (int i = 0; i < prog->numstatements; ++i) {
        const prvm_statement_t &st = prog->statements[i];
        FUZZ_CHECK(std::uint32_t(st.opcode) < std::uint32_t(OP_COUNT));
        for (const std::int32_t operand : {st.a, st.b, st.c})
            FUZZ_CHECK(operand == -1 || std::uint32_t(operand) < numglobals);
        FUZZ_CHECK(st.jump_target >= -1 && st.jump_target < prog->numstatements);
    }
    for (int f = 0; f < prog->numfunctions; ++f) {
        const prvm_function_t &fn = prog->functions[f];
        FUZZ_CHECK(fn.first_statement < prog->numstatements);
        if (fn.first_statement < 0)
            continue;                      // a builtin: its other fields are never used
        FUZZ_CHECK(fn.numparms >= 0 && fn.numparms <= PRVM_MAX_PARMS);
        FUZZ_CHECK(fn.parm_start >= 0 && fn.locals >= 0 && fn.locals <= prog->numglobals - fn.parm_start);
    }
}

void Progs_Run(int fnum)
{
    try {
        prog->execute_program(prog, fnum, "fuzz run");
    } catch (const host_error_t &) {
        PRVM_Crash(prog);
    }
    FUZZ_CHECK(prog->call_depth == 0);
    prog->tempstringsbuf.cursize = 0;
}


// The client program with the functions the host requires; its entity
// updates read a count byte and that many bytes, removals free the entity.
progs_file_t Progs_ClientProgram(bool badspawn)
{
    progs_assembler_t p;
    p.global("self", ev_entity);
    p.builtin("remove", 15, 1);
    p.builtin("ReadByte", 360, 0);
    for (const char *name : {"CSZH_Init", "CSZH_InputEvent", "CSZH_UpdateView", "CSZH_ConsoleCommand"})
        p.function(name, {}, {}, {{OP_DONE}});
    p.function("CSZH_Ent_Update", {{"isnew", ev_float}}, {{"count", ev_float}, {"done", ev_float}}, {
        {OP_CALL0, "ReadByte"},
        {OP_STORE_F, OFS_RETURN, "count"},
        progs_label("more"),
        {OP_LE, "count", p.constant(0), "done"},
        {OP_IF, "done", "@end"},
        {OP_CALL0, "ReadByte"},
        {OP_SUB_F, "count", p.constant(1), "count"},
        {OP_GOTO, "@more"},
        progs_label("end"),
        {OP_DONE},
    });
    p.function("CSZH_Ent_Remove", {}, {}, {{OP_STORE_ENT, "self", OFS_PARM0}, {OP_CALL1, "remove"}, {OP_DONE}});
    if (badspawn)
        p.function("CSZH_Ent_Spawn", {{"n", ev_float}}, {}, {{OP_RETURN, "n"}});
    return p.build();
}

// A client signed on to a level, its world set up, no program running.
void Progs_PrimeClient()
{
    SVC_PrimeClient(PROTOCOL_TOLVAVX, 4);
    const float mins[3] = {-4096, -4096, -4096}, maxs[3] = {4096, 4096, 4096};
    World_SetSize(&cl.world, "", mins, maxs, nullptr);
    ClientWorld_Model(PROGS_MODEL, mod_alias, 3);
    r_scene.entity_count = 0;
}

// Starts the bytes as the announced client program; false when the game ended.
bool Progs_StartClient(const std::uint8_t *data, std::size_t size)
{
    cls.cszh_buffer = static_cast<unsigned char *>(Mem_Alloc(cls.long_term_pool, nullptr, size ? size : 1));
    std::memcpy(cls.cszh_buffer, data, size);
    cls.cszh_buffer_size = size;
    Cvar_SetValueQuick(&cszh_progcrc, float(CRC16_Block(data, size)));
    Cvar_SetValueQuick(&cszh_progsize, float(size));
    try {
        CL_VM_Init();
    } catch (const host_error_t &) {
        return false;
    }
    return cl.cszh_loaded != 0;
}

void Progs_StopClient()
{
    try {
        CL_VM_Shutdown();
    } catch (const host_error_t &) {
        CL_VM_Shutdown();                  // CSZH_Shutdown failed: the VM still goes
    }
    FUZZ_CHECK(!prvm_prog_list[PRVM_CLIENTPROG].loaded && !cl.cszh_loaded && !cl.world.prog);
    if (cls.cszh_buffer) {
        Mem_Free(cls.cszh_buffer);
        cls.cszh_buffer = nullptr;
    }
}

// Every live program entity with fields the input picks, through the scene
// and the attachment matrices.
void Progs_HostileEntities(const std::uint8_t *data, std::size_t size)
{
    static constexpr float values[] = {NAN, INFINITY, -INFINITY, 1e30f, -1, 0, 1, float(PROGS_MODEL)};
    prvm_prog_t *client = CL_VM_Prog();
    std::size_t at = 0;
    const auto next = [&] { return size ? values[data[at++ % size] % std::size(values)] : 0.0f; };
    for (int n = 1; n < client->num_edicts; n++) {
        prvm_edict_t *e = PRVM_EDICT_NUM(client, n);
        if (e->priv->free)
            continue;
        for (prvm_knownfield_t f : {PRVM_FIELD_modelindex, PRVM_FIELD_scale, PRVM_FIELD_alpha, PRVM_FIELD_frame,
                                    PRVM_FIELD_frame2, PRVM_FIELD_lerpfrac, PRVM_FIELD_renderflags,
                                    PRVM_FIELD_colormap, PRVM_FIELD_skin, PRVM_FIELD_effects, PRVM_FIELD_tag_index,
                                    PRVM_FIELD_shadertime})
            PRVM_EdictField(client, e, f)->f = next();
        for (prvm_knownfield_t f : {PRVM_FIELD_origin, PRVM_FIELD_angles, PRVM_FIELD_colormod})
            for (int k = 0; k < 3; k++)
                PRVM_EdictField(client, e, f)[k].f = next();
        PRVM_EdictField(client, e, PRVM_FIELD_tag_entity)->i = int(n + 1 < client->num_edicts ? n + 1 : 1);
        CSZH_AddEntityToScene(e, n);
        mat4_t m;
        CL_GetTagMatrix(client, &m, e, VM_TruncateToInt(next()) & 3, nullptr);
    }
}

void Progs_RunClient(progs_mode_t mode, const std::uint8_t *data, std::size_t size)
{
    Progs_PrimeClient();
    if (mode == PROGS_CLIENT) {
        Progs_StartClient(data, size);
        Progs_StopClient();
        return;
    }
    static const progs_file_t programs[] = {Progs_ClientProgram(false), Progs_ClientProgram(true)};
    const progs_file_t &program = programs[mode == PROGS_ENTITIES_BADSPAWN];
    FUZZ_CHECK(Progs_StartClient(program.bytes.data(), program.bytes.size()));
    std::vector<std::uint8_t> message(size + 1, std::uint8_t(svc_cszhentities));
    if (size)
        std::memcpy(message.data() + 1, data, size);
    // The message may go on with commands that end the level, and the program.
    SVC_ParseInClient(message);
    if (cl.cszh_loaded)
        Progs_HostileEntities(data, size);
    Progs_StopClient();
}
} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    progs_assembler_t p;
    p.global("self", ev_entity);
    p.field("health", ev_float);
    p.field("origin", ev_vector);
    p.builtin("ftos", 1, 1);
    p.builtin("strlen", 2, 1);
    p.builtin("strcat", 3, 2);
    p.builtin("sprintf", 4, 2);
    p.global_string("greeting", "hello");
    p.global_string("format", "%s=%d");
    p.function("count", {{"x", ev_float}}, {{"y", ev_float}}, {
        {OP_ADD_F, "x", p.constant(3), "y"},
        progs_label("top"),
        {OP_IFNOT, "y", "@end"},
        {OP_SUB_F, "y", p.constant(1), "y"},
        {OP_GOTO, "@top"},
        progs_label("end"),
        {OP_RETURN, "y"},
    });
    p.function("text", {}, {{"t", ev_string}}, {
        {OP_STORE_F, p.constant(42), OFS_PARM0},
        {OP_CALL1, "ftos"},
        {OP_STORE_S, OFS_RETURN, "t"},
        {OP_STORE_S, "t", OFS_PARM0},
        {OP_STORE_S, "greeting", OFS_PARM0 + 3},
        {OP_CALL2, "strcat"},
        {OP_STORE_S, "format", OFS_PARM0},
        {OP_STORE_S, OFS_RETURN, OFS_PARM0 + 3},
        {OP_CALL2, "sprintf"},
        {OP_STORE_S, OFS_RETURN, OFS_PARM0},
        {OP_CALL1, "strlen"},
        {OP_RETURN, OFS_RETURN},
    });
    p.function("calls", {}, {}, {
        {OP_STORE_F, p.constant(2), OFS_PARM0},
        {OP_CALL1, "count"},
        {OP_CALL0, "text"},
        {OP_ADDRESS, "self", "health", OFS_PARM0 + 3},
        {OP_DONE},
    });
    const progs_file_t file = p.build();
    std::vector<std::string> seeds = {std::string(1, char(PROGS_SERVER)) + std::string(file.bytes.begin(), file.bytes.end())};
    const progs_file_t client = Progs_ClientProgram(false);
    seeds.push_back(std::string(1, char(PROGS_CLIENT)) + std::string(client.bytes.begin(), client.bytes.end()));
    // Updates of 600 entities, enough to grow the store, each reading its
    // count of bytes; a removal, one past the end.
    std::string message;
    for (int n = 1; n <= 600; n++)
        message += {char(n & 0xFF), char(n >> 8), char(n % 3), 'a', 'b'};
    message += {char(0x05), char(0x80), char(1), char(0), char(9)};
    for (const progs_mode_t mode : {PROGS_ENTITIES, PROGS_ENTITIES_BADSPAWN})
        seeds.push_back(std::string(1, char(mode)) + message.substr(0, mode == PROGS_ENTITIES ? message.size() : 20));
    const char update[] = {1, 0, 7, 1, 2, 3, 4, 5, 6, 7, 0, 0};
    seeds.push_back(std::string(1, char(PROGS_ENTITIES)) + std::string(update, sizeof(update)));
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = (Progs_FuzzInit(), true);
    (void)ready;
    if (size == 0)
        return 0;
    const auto mode = progs_mode_t(data[0] % PROGS_MODES);
    data++;
    size--;
    if (mode != PROGS_SERVER) {
        Progs_RunClient(mode, data, size);
        return 0;
    }
    if (!Progs_Load(data, size))
        return 0;
    Progs_CheckLoaded();
    for (int f = 1; f < prog->numfunctions && f <= MAX_RUNS; ++f)
        Progs_Run(f);
    PRVM_Prog_Reset(prog);
    return 0;
}
