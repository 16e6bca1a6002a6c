// sv_vm.h - the server's script VM host: its set-up at each level start, the
// fields and globals every server program has, the callbacks through which the
// VM reaches the server, and the custom stat table.
#pragma once
#include <cstdint>

#include "net/protocol.h"
#include "server/svvm_cmds_shared.h"        // SetMinMaxSize
#include "vm/prvm_edict.h"

// Configures the server VM record and loads sv_progs into it; a program that
// cannot be loaded is a host error. SpawnServer calls it once per level.
void SV_VM_Setup();

constexpr int SV_VM_INITIAL_EDICTS = 512;
constexpr int SV_NUM_REQFIELDS = 181;
constexpr int SV_NUM_REQGLOBALS = 57;
// Program CRCs whose system variables sit at fixed offsets; the second is the
// engine's own.
constexpr int SV_PROGHEADER_CRC_CLASSIC = 32401;
constexpr int SV_PROGHEADER_CRC = 5927;

// What every server program gets, appended by the loader when it lacks them.
extern const prvm_required_field_t sv_reqfields[SV_NUM_REQFIELDS];
extern const prvm_required_field_t sv_reqglobals[SV_NUM_REQGLOBALS];

// The extension names the server announces, separated by single blanks.
const char *SV_VM_Extensions();
// The most entities the server VM may grow to in a protocol.
int SV_VM_EntityLimit(protocolversion_t protocol);

// The VM's callbacks, in the record's slot order.
void SV_VM_BeginGrow(prvm_prog_t *prog);
void SV_VM_EndGrow(prvm_prog_t *prog);
void SV_VM_InitEntity(prvm_prog_t *prog, prvm_edict_t *ent);
void SV_VM_FreeEntity(prvm_prog_t *prog, prvm_edict_t *ent);
void SV_VM_CountEntities(prvm_prog_t *prog);
int SV_VM_SpawnFilter(prvm_prog_t *prog, prvm_edict_t *ent);
void SV_VM_InitBuiltins(prvm_prog_t *prog);
void SV_VM_Reset(prvm_prog_t *prog);

// Whether the entity's absmin differs from its absmax: it has a box to link.
bool SV_VM_EdictHasBox(prvm_prog_t *prog, prvm_edict_t *ent);

// The custom stats that the program registers for stats 32 to 255: the field
// and its script type per stat.
constexpr int SV_FIRST_CUSTOMSTAT = 32;
constexpr int SV_NUM_CUSTOMSTATS = 224;
struct sv_customstat_t {
    std::uint8_t type;                     // etype_t
    std::int32_t fieldoffset;
};
static_assert(sizeof(sv_customstat_t) == 8);
// SV_NUM_CUSTOMSTATS records from the zone pool, allocated on first use; null before.
extern sv_customstat_t *sv_customstats;
extern int sv_customstats_last;            // the highest record in use; -1 none

// Frees the custom stat table; called at every spawn.
void SV_ClearCustomStats();
