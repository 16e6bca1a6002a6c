// Entity text: the input is spawned as a map's entity list by a server
// program with spawn functions and hooks. Spawning either finishes or stops
// with a VM error; the entities stay within the limit, every live entity's
// string fields read as terminated texts, and freeing them all leaves every
// pool intact. The client's reading of the first block's sky and fog keys
// takes the same text.
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "client/cl_serverinfo.h"
#include "core/cmd.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/progs_assembler.h"
#include "fixtures/vm_fixture.h"
#include "fuzz_target.h"
#include "render/r_fog.h"
#include "render/r_sky.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_entitytext.h"
#include "vm/prvm_exec.h"
#include "vm/prvm_string.h"

namespace {

constexpr int LIMIT = 64;

prvm_prog_t *const prog = &prvm_prog_list[PRVM_SERVERPROG];
progs_file_t program;
std::vector<int> stringfields;             // offsets of the program's string fields

void EntityText_BuildProgram()
{
    progs_assembler_t p;
    p.global("self", ev_entity);
    p.global("time", ev_float);
    for (const auto &[name, type] : std::initializer_list<progs_var_t>{
             {"classname", ev_string}, {"origin", ev_vector}, {"health", ev_float}, {"netname", ev_string},
             {"enemy", ev_entity}, {"think", ev_function}, {"goal", ev_field}, {"angles", ev_vector},
             {"target", ev_string}, {"ptr", ev_pointer}})
        p.field(name, type);
    for (const char *name : {"spawnfunc_light", "info_bare", "SV_OnEntityPreSpawnFunction",
                             "SV_OnEntityNoSpawnFunction", "SV_OnEntityPostSpawnFunction"})
        p.function(name, {}, {}, {{OP_DONE}});
    program = p.build();
}

void EntityText_FuzzInit()
{
    VMFixture_InitRuntime();
    Cvar_RegisterVariable(&developer);
    Cvar_RegisterVariable(&developer_entityparsing);
    sys_colortranslation.integer = 0;
    EntityText_BuildProgram();
}

void EntityText_Load()
{
    VMFixture_Load(prog, program, {.entity_capacity = 8, .limit_edicts = LIMIT, .command_state = false},
                   [](prvm_prog_t *p) {
                       p->load_edict = [](prvm_prog_t *, prvm_edict_t *) { return 1; };
                       p->execute_program = SVVM_ExecuteProgram;
                   });
    stringfields.clear();
    for (int i = 0; i < prog->numfielddefs; ++i)
        if ((prog->fielddefs[i].type & ~DEF_SAVEGLOBAL) == ev_string)
            stringfields.push_back(prog->fielddefs[i].ofs);
}

void EntityText_CheckEntities()
{
    FUZZ_CHECK(prog->num_edicts >= 1 && prog->num_edicts <= prog->limit_edicts);
    for (int n = 1; n < prog->num_edicts; ++n) {
        prvm_edict_t *edict = PRVM_EDICT_NUM(prog, n);
        if (edict->priv->free)
            continue;
        for (const int ofs : stringfields)
            FUZZ_CHECK(std::strlen(PRVM_GetString(prog, edict->fields[ofs].i)) < TOKEN_BUFFER_SIZE);
    }
    for (int n = 1; n < prog->num_edicts; ++n)
        if (!PRVM_EDICT_NUM(prog, n)->priv->free)
            PRVM_ED_Free(prog, PRVM_EDICT_NUM(prog, n));
    Mem_CheckSentinelsGlobal();
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    return {};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = (EntityText_FuzzInit(), true);
    (void)ready;
    const std::string text = Fuzz_Text(data, size);
    EntityText_Load();
    try {
        PRVM_ED_LoadFromFile(prog, text.c_str());
        EntityText_CheckEntities();
    } catch (const host_error_t &) {
        PRVM_Crash(prog);
    }
    PRVM_Prog_Reset(prog);
    // The client reads the sky and fog keys of the same text.
    CL_ParseWorldspawnKeys(text.c_str());
    FUZZ_CHECK(std::strlen(r_fog.heighttexturename) < R_FOG_TEXTURENAME && std::strlen(r_skyname) < R_SKYNAME_SIZE);
    return 0;
}
