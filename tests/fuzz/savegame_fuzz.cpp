// Saved games: the input is read by the load command's reader into the
// server VM of a fresh level with entities, styles and string buffers. Loading
// either finishes or stops with a host error; the entity count stays within
// the VM's limit, every live entity's string fields read as terminated texts,
// the file's text is freed and every pool stays intact.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/host_save.h"
#include "core/zone.h"
#include "fixtures/savegame_fixture.h"
#include "fixtures/vm_fixture.h"
#include "fuzz_target.h"
#include "models/model_shared.h"
#include "server/server.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_string.h"

namespace {

std::filesystem::path root;
server_client_t *slots = nullptr;
constexpr int SLOTS = 2;

void SaveGame_FuzzInit()
{
    static bool ready = false;
    if (ready)
        return;
    ready = true;
    VMFixture_InitRuntime();
    Cvar_RegisterVariable(&developer);
    Cvar_RegisterVariable(&developer_entityparsing);
    sys_colortranslation.integer = 0;
    Mod_Init();
    root = VMFixture_MakeGameTree("tolva_savegame_fuzz");
    slots = static_cast<server_client_t *>(Mem_Alloc(zone_pool, nullptr, SLOTS * sizeof(server_client_t)));
    std::atexit([] { std::filesystem::remove_all(root); });
}

prvm_prog_t *SaveGame_Level()
{
    for (int i = 0; i < SLOTS; ++i)
        std::construct_at(slots + i);
    std::memset(sv.lightstyles, 0, sizeof(sv.lightstyles));
    std::memset(sv.sound_precache, 0, sizeof(sv.sound_precache));
    std::memset(sv.model_precache, 0, sizeof(sv.model_precache));
    std::memset(sv.models, 0, sizeof(sv.models));
    prvm_prog_t *prog = SaveGameFixture_Setup(root, slots, SLOTS);
    SaveGameFixture_Populate(prog);
    return prog;
}

void SaveGame_Check(prvm_prog_t *prog)
{
    FUZZ_CHECK(prog->num_edicts >= 1 && prog->num_edicts <= prog->limit_edicts);
    FUZZ_CHECK(prog->num_edicts <= prog->entity_capacity);
    for (int n = 0; n < prog->num_edicts; ++n) {
        prvm_edict_t *edict = PRVM_EDICT_NUM(prog, n);
        if (edict->priv->free)
            continue;
        for (int i = 0; i < prog->numfielddefs; ++i)
            if ((prog->fielddefs[i].type & ~DEF_SAVEGLOBAL) == ev_string)
                FUZZ_CHECK(std::strlen(PRVM_GetString(prog, edict->fields[prog->fielddefs[i].ofs].i)) <
                           TOKEN_BUFFER_SIZE);
    }
    Mem_CheckSentinelsGlobal();
}

} // namespace

// A save of the fixture's level, whole and without its extended section.
std::vector<std::string> FuzzTarget_Seeds()
{
    SaveGame_FuzzInit();
    Host_SaveGameToFile(SaveGame_Level(), "seed.sav");
    std::ifstream in(root / "write" / "seed.sav", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string save = text.str();
    return {save, save.substr(0, save.find("/*\n"))};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    SaveGame_FuzzInit();
    const std::string text = Fuzz_Text(data, size);
    prvm_prog_t *prog = SaveGame_Level();
    const std::size_t before = temp_pool->totalsize;
    SaveGameFixture_Load(prog, text);
    FUZZ_CHECK(temp_pool->totalsize == before);
    SaveGame_Check(prog);
    return 0;
}
