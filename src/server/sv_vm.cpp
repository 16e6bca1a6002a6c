// sv_vm.cpp - the server VM host: the record's set-up at each level start,
// the fixed layout of classic programs, the callbacks and the custom stats.
#include "server/sv_vm.h"

#include <cassert>
#include <cstring>
#include <string>

#include "core/com_game.h"
#include "core/console.h"
#include "core/host.h"
#include "core/zone.h"
#include "net/netsock.h"
#include "server/server.h"
#include "server/sv_phys.h"
#include "vm/prvm_builtins.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_exec.h"
#include "vm/prvm_string.h"
#include "world/world_physics.h"

// The engine's side of the server program: SV_VM_Setup fills one program record with limits,
// builtins and callbacks, loads the program into it, and for two known CRCs replaces the looked-up
// offsets with a fixed layout. The record then leads back here as entities are created, freed,
// counted or filtered at spawn, as the entity arrays grow, and as the program is reset. These
// callbacks work on the shared server state sv and svs, so the world grid, the physics and the
// per-client send flags stay in step with the entities. Entity numbers 1 to svs.maxclients belong
// to the client slots throughout.
constinit sv_customstat_t *sv_customstats = nullptr;
// Reset to -1 together with sv_customstats, so that no index is left pointing into a freed array.
constinit int sv_customstats_last = -1;

// The entity fields the engine needs whether or not the program declares them, handed to
// PRVM_LoadProgs by SV_VM_Setup. The list includes each field that sv_fixedfields places. The
// array size is set by SV_NUM_REQFIELDS, so keep the two in step: an entry too many fails to
// compile, but one too few leaves an empty entry at the end without an error.
constinit const prvm_required_field_t sv_reqfields[SV_NUM_REQFIELDS] = {
    {ev_entity, "aiment"}, {ev_entity, "chain"}, {ev_entity, "clientcamera"}, {ev_entity, "cursor_trace_ent"},
    {ev_entity, "dmg_inflictor"}, {ev_entity, "drawonlytoclient"}, {ev_entity, "enemy"},
    {ev_entity, "exteriormodeltoclient"}, {ev_entity, "goalentity"}, {ev_entity, "groundentity"},
    {ev_entity, "nodrawtoclient"}, {ev_entity, "owner"}, {ev_entity, "tag_entity"},
    {ev_entity, "viewmodelforclient"},
    {ev_float, "SendFlags"}, {ev_float, "Version"}, {ev_float, "alpha"}, {ev_float, "ammo_cells"},
    {ev_float, "ammo_cells1"}, {ev_float, "ammo_lava_nails"}, {ev_float, "ammo_multi_rockets"},
    {ev_float, "ammo_nails"}, {ev_float, "ammo_nails1"}, {ev_float, "ammo_plasma"}, {ev_float, "ammo_rockets"},
    {ev_float, "ammo_rockets1"}, {ev_float, "ammo_shells"}, {ev_float, "ammo_shells1"}, {ev_float, "armortype"},
    {ev_float, "armorvalue"}, {ev_float, "bouncefactor"}, {ev_float, "bouncestop"}, {ev_float, "button0"},
    {ev_float, "button1"}, {ev_float, "button2"}, {ev_float, "button3"}, {ev_float, "button4"},
    {ev_float, "button5"}, {ev_float, "button6"}, {ev_float, "button7"}, {ev_float, "button8"},
    {ev_float, "button9"}, {ev_float, "button10"}, {ev_float, "button11"}, {ev_float, "button12"},
    {ev_float, "button13"}, {ev_float, "button14"}, {ev_float, "button15"}, {ev_float, "button16"},
    {ev_float, "buttonchat"}, {ev_float, "buttonuse"}, {ev_float, "clientcolors"}, {ev_float, "colormap"},
    {ev_float, "currentammo"}, {ev_float, "cursor_active"}, {ev_float, "deadflag"},
    {ev_float, "disableclientprediction"}, {ev_float, "discardabledemo"}, {ev_float, "dmg_save"},
    {ev_float, "dmg_take"}, {ev_float, "vxhitcontentsmask"}, {ev_float, "effects"}, {ev_float, "fixangle"},
    {ev_float, "flags"}, {ev_float, "frags"}, {ev_float, "frame"}, {ev_float, "frame1time"}, {ev_float, "frame2"},
    {ev_float, "frame2time"}, {ev_float, "frame3"}, {ev_float, "frame3time"}, {ev_float, "frame4"},
    {ev_float, "frame4time"}, {ev_float, "fullbright"}, {ev_float, "glow_color"}, {ev_float, "glow_size"},
    {ev_float, "glow_trail"}, {ev_float, "gravity"}, {ev_float, "health"}, {ev_float, "ideal_yaw"},
    {ev_float, "idealpitch"}, {ev_float, "impulse"}, {ev_float, "items"}, {ev_float, "items2"},
    {ev_float, "geomtype"}, {ev_float, "jointtype"}, {ev_float, "forcetype"}, {ev_float, "lerpfrac"},
    {ev_float, "lerpfrac3"}, {ev_float, "lerpfrac4"}, {ev_float, "light_lev"}, {ev_float, "ltime"},
    {ev_float, "mass"}, {ev_float, "friction"}, {ev_float, "maxcontacts"}, {ev_float, "erp"},
    {ev_float, "max_health"}, {ev_float, "modelflags"}, {ev_float, "modelindex"}, {ev_float, "movetype"},
    {ev_float, "nextthink"}, {ev_float, "pflags"}, {ev_float, "ping"}, {ev_float, "ping_movementloss"},
    {ev_float, "ping_packetloss"}, {ev_float, "pitch_speed"}, {ev_float, "pmodel"}, {ev_float, "renderamt"},
    {ev_float, "scale"}, {ev_float, "sendcomplexanimation"}, {ev_float, "skeletonindex"}, {ev_float, "skin"},
    {ev_float, "solid"}, {ev_float, "sounds"}, {ev_float, "spawnflags"}, {ev_float, "style"},
    {ev_float, "tag_index"}, {ev_float, "takedamage"}, {ev_float, "team"}, {ev_float, "teleport_time"},
    {ev_float, "traileffectnum"}, {ev_float, "viewzoom"}, {ev_float, "waterlevel"}, {ev_float, "watertype"},
    {ev_float, "weapon"}, {ev_float, "weaponframe"}, {ev_float, "yaw_speed"}, {ev_float, "crypto_idfp_signed"},
    {ev_vector, "massofs"}, {ev_vector, "modelscale_vec"}, {ev_vector, "absmax"}, {ev_vector, "absmin"},
    {ev_vector, "angles"}, {ev_vector, "avelocity"}, {ev_vector, "color"}, {ev_vector, "colormod"},
    {ev_vector, "cursor_screen"}, {ev_vector, "cursor_trace_endpos"}, {ev_vector, "cursor_trace_start"},
    {ev_vector, "glowmod"}, {ev_vector, "maxs"}, {ev_vector, "mins"}, {ev_vector, "movedir"},
    {ev_vector, "movement"}, {ev_vector, "oldorigin"}, {ev_vector, "origin"}, {ev_vector, "punchangle"},
    {ev_vector, "punchvector"}, {ev_vector, "size"}, {ev_vector, "v_angle"}, {ev_vector, "velocity"},
    {ev_vector, "view_ofs"},
    {ev_string, "classname"}, {ev_string, "clientstatus"}, {ev_string, "crypto_encryptmethod"},
    {ev_string, "crypto_idfp"}, {ev_string, "crypto_keyfp"}, {ev_string, "crypto_mykeyfp"},
    {ev_string, "crypto_signmethod"}, {ev_string, "message"}, {ev_string, "model"}, {ev_string, "netaddress"},
    {ev_string, "netname"}, {ev_string, "noise"}, {ev_string, "noise1"}, {ev_string, "noise2"},
    {ev_string, "noise3"}, {ev_string, "playermodel"}, {ev_string, "playerskin"}, {ev_string, "target"},
    {ev_string, "targetname"}, {ev_string, "weaponmodel"},
    {ev_function, "SendEntity"}, {ev_function, "blocked"}, {ev_function, "camera_transform"},
    {ev_function, "contentstransition"}, {ev_function, "customizeentityforclient"},
    {ev_function, "movetypesteplandevent"}, {ev_function, "think"}, {ev_function, "touch"}, {ev_function, "use"},
};

// The globals the engine needs, with the same rule about SV_NUM_REQGLOBALS and the number of
// entries. Each global placed by sv_fixedglobals is named here too.
constinit const prvm_required_field_t sv_reqglobals[SV_NUM_REQGLOBALS] = {
    {ev_entity, "msg_entity"}, {ev_entity, "other"}, {ev_entity, "self"}, {ev_entity, "trace_ent"},
    {ev_entity, "world"},
    {ev_float, "coop"}, {ev_float, "deathmatch"}, {ev_float, "force_retouch"}, {ev_float, "found_secrets"},
    {ev_float, "frametime"}, {ev_float, "gettaginfo_parent"}, {ev_float, "killed_monsters"}, {ev_float, "parm1"},
    {ev_float, "parm2"}, {ev_float, "parm3"}, {ev_float, "parm4"}, {ev_float, "parm5"}, {ev_float, "parm6"},
    {ev_float, "parm7"}, {ev_float, "parm8"}, {ev_float, "parm9"}, {ev_float, "parm10"}, {ev_float, "parm11"},
    {ev_float, "parm12"}, {ev_float, "parm13"}, {ev_float, "parm14"}, {ev_float, "parm15"}, {ev_float, "parm16"},
    {ev_float, "require_spawnfunc_prefix"}, {ev_float, "serverflags"}, {ev_float, "teamplay"}, {ev_float, "time"},
    {ev_float, "total_monsters"}, {ev_float, "total_secrets"}, {ev_float, "trace_allsolid"},
    {ev_float, "trace_vxhitcontents"}, {ev_float, "trace_vxhitz3surfaceflags"}, {ev_float, "trace_vxstartcontents"},
    {ev_float, "trace_fraction"}, {ev_float, "trace_inopen"}, {ev_float, "trace_inwater"},
    {ev_float, "trace_plane_dist"}, {ev_float, "trace_startsolid"},
    {ev_vector, "gettaginfo_forward"}, {ev_vector, "gettaginfo_offset"}, {ev_vector, "gettaginfo_right"},
    {ev_vector, "gettaginfo_up"}, {ev_vector, "trace_endpos"}, {ev_vector, "trace_plane_normal"},
    {ev_vector, "v_forward"}, {ev_vector, "v_right"}, {ev_vector, "v_up"},
    {ev_string, "SV_InitCmd"}, {ev_string, "gettaginfo_name"}, {ev_string, "mapname"},
    {ev_string, "trace_vxhittexturename"}, {ev_string, "worldstatus"},
};

namespace {

constexpr int GAME_BRINDLEMOOR = 7;        // spawns every entity, whatever its spawnflags
// The four spawn flags are separate bits, so they combine: 256 + 512 = 768 keeps an entity off
// easy and medium and leaves it on hard. SV_VM_SpawnFilter tests just one of them for a given
// game.
constexpr int SPAWNFLAG_NOT_EASY = 256;
constexpr int SPAWNFLAG_NOT_MEDIUM = 512;
constexpr int SPAWNFLAG_NOT_HARD = 1024;
constexpr int SPAWNFLAG_NOT_DEATHMATCH = 2048;
// The low 24 bits set. SendFlags is a float field in the program, and a float still holds this
// value exactly.
constexpr std::int32_t CSZH_SENDFLAGS_ALL = 0xFFFFFF;

// The word offsets that programs built against the classic system variables
// were compiled with.
struct sv_fixedfield_t {
    // Index into the record's fieldoffsets.
    prvm_knownfield_t field;
    // Counted in cells from the start of the entity's fields, not in bytes.
    std::int32_t offset;
};
struct sv_fixedglobal_t {
    // Index into the record's globaloffsets.
    prvm_knownglobal_t global;
    // Counted in cells from the start of the globals.
    std::int32_t offset;
};

// The entries run without gaps, each offset being the one before plus its width: a vector takes
// three cells and anything else one. So absmin at 1 covers 1 to 3, absmax starts at 4 and ltime
// follows at 7. A changed or inserted entry would make the engine and the compiled program
// disagree on each field after it.
constexpr sv_fixedfield_t sv_fixedfields[] = {
    {PRVM_FIELD_modelindex, 0}, {PRVM_FIELD_absmin, 1}, {PRVM_FIELD_absmax, 4}, {PRVM_FIELD_ltime, 7},
    {PRVM_FIELD_movetype, 8}, {PRVM_FIELD_solid, 9}, {PRVM_FIELD_origin, 10}, {PRVM_FIELD_oldorigin, 13},
    {PRVM_FIELD_velocity, 16}, {PRVM_FIELD_angles, 19}, {PRVM_FIELD_avelocity, 22}, {PRVM_FIELD_punchangle, 25},
    {PRVM_FIELD_classname, 28}, {PRVM_FIELD_model, 29}, {PRVM_FIELD_frame, 30}, {PRVM_FIELD_skin, 31},
    {PRVM_FIELD_effects, 32}, {PRVM_FIELD_mins, 33}, {PRVM_FIELD_maxs, 36}, {PRVM_FIELD_size, 39},
    {PRVM_FIELD_touch, 42}, {PRVM_FIELD_use, 43}, {PRVM_FIELD_think, 44}, {PRVM_FIELD_blocked, 45},
    {PRVM_FIELD_nextthink, 46}, {PRVM_FIELD_groundentity, 47}, {PRVM_FIELD_health, 48}, {PRVM_FIELD_frags, 49},
    {PRVM_FIELD_weapon, 50}, {PRVM_FIELD_weaponmodel, 51}, {PRVM_FIELD_weaponframe, 52},
    {PRVM_FIELD_currentammo, 53}, {PRVM_FIELD_ammo_shells, 54}, {PRVM_FIELD_ammo_nails, 55},
    {PRVM_FIELD_ammo_rockets, 56}, {PRVM_FIELD_ammo_cells, 57}, {PRVM_FIELD_items, 58},
    {PRVM_FIELD_takedamage, 59}, {PRVM_FIELD_chain, 60}, {PRVM_FIELD_deadflag, 61}, {PRVM_FIELD_view_ofs, 62},
    {PRVM_FIELD_button0, 65}, {PRVM_FIELD_button1, 66}, {PRVM_FIELD_button2, 67}, {PRVM_FIELD_impulse, 68},
    {PRVM_FIELD_fixangle, 69}, {PRVM_FIELD_v_angle, 70}, {PRVM_FIELD_idealpitch, 73}, {PRVM_FIELD_netname, 74},
    {PRVM_FIELD_enemy, 75}, {PRVM_FIELD_flags, 76}, {PRVM_FIELD_colormap, 77}, {PRVM_FIELD_team, 78},
    {PRVM_FIELD_max_health, 79}, {PRVM_FIELD_teleport_time, 80}, {PRVM_FIELD_armortype, 81},
    {PRVM_FIELD_armorvalue, 82}, {PRVM_FIELD_waterlevel, 83}, {PRVM_FIELD_watertype, 84},
    {PRVM_FIELD_ideal_yaw, 85}, {PRVM_FIELD_yaw_speed, 86}, {PRVM_FIELD_aiment, 87}, {PRVM_FIELD_goalentity, 88},
    {PRVM_FIELD_spawnflags, 89}, {PRVM_FIELD_target, 90}, {PRVM_FIELD_targetname, 91}, {PRVM_FIELD_dmg_take, 92},
    {PRVM_FIELD_dmg_save, 93}, {PRVM_FIELD_dmg_inflictor, 94}, {PRVM_FIELD_owner, 95}, {PRVM_FIELD_movedir, 96},
    {PRVM_FIELD_message, 99}, {PRVM_FIELD_sounds, 100}, {PRVM_FIELD_noise, 101}, {PRVM_FIELD_noise1, 102},
    {PRVM_FIELD_noise2, 103}, {PRVM_FIELD_noise3, 104},
};

// The list starts at cell 28 and leaves the cells below it alone. The direction vectors stand in
// the order forward, up, right (59, 62, 65), not the forward, right, up order that the required
// globals use.
constexpr sv_fixedglobal_t sv_fixedglobals[] = {
    {PRVM_GLOBAL_self, 28}, {PRVM_GLOBAL_other, 29}, {PRVM_GLOBAL_world, 30}, {PRVM_GLOBAL_time, 31},
    {PRVM_GLOBAL_frametime, 32}, {PRVM_GLOBAL_force_retouch, 33}, {PRVM_GLOBAL_mapname, 34},
    {PRVM_GLOBAL_deathmatch, 35}, {PRVM_GLOBAL_coop, 36}, {PRVM_GLOBAL_teamplay, 37},
    {PRVM_GLOBAL_serverflags, 38}, {PRVM_GLOBAL_total_secrets, 39}, {PRVM_GLOBAL_total_monsters, 40},
    {PRVM_GLOBAL_found_secrets, 41}, {PRVM_GLOBAL_killed_monsters, 42}, {PRVM_GLOBAL_parm1, 43},
    {PRVM_GLOBAL_parm2, 44}, {PRVM_GLOBAL_parm3, 45}, {PRVM_GLOBAL_parm4, 46}, {PRVM_GLOBAL_parm5, 47},
    {PRVM_GLOBAL_parm6, 48}, {PRVM_GLOBAL_parm7, 49}, {PRVM_GLOBAL_parm8, 50}, {PRVM_GLOBAL_parm9, 51},
    {PRVM_GLOBAL_parm10, 52}, {PRVM_GLOBAL_parm11, 53}, {PRVM_GLOBAL_parm12, 54}, {PRVM_GLOBAL_parm13, 55},
    {PRVM_GLOBAL_parm14, 56}, {PRVM_GLOBAL_parm15, 57}, {PRVM_GLOBAL_parm16, 58}, {PRVM_GLOBAL_v_forward, 59},
    {PRVM_GLOBAL_v_up, 62}, {PRVM_GLOBAL_v_right, 65}, {PRVM_GLOBAL_trace_allsolid, 68},
    {PRVM_GLOBAL_trace_startsolid, 69}, {PRVM_GLOBAL_trace_fraction, 70}, {PRVM_GLOBAL_trace_endpos, 71},
    {PRVM_GLOBAL_trace_plane_normal, 74}, {PRVM_GLOBAL_trace_plane_dist, 77}, {PRVM_GLOBAL_trace_ent, 78},
    {PRVM_GLOBAL_trace_inopen, 79}, {PRVM_GLOBAL_trace_inwater, 80}, {PRVM_GLOBAL_msg_entity, 81},
};

// A count, not an offset: noise3 sits in cell 104 and is one cell wide, which gives 105.
constexpr int SV_FIXEDLAYOUT_FIELDS = 105;  // cells the fixed fields reach: noise3 is the last
// Likewise a count: cell 81 plus one.
constexpr int SV_FIXEDLAYOUT_GLOBALS = 82; // msg_entity is the last

// A file only claims its CRC; the cells exist because the loader appends every
// required field and global after the file's own cells.
void SV_VM_ApplyFixedLayout(prvm_prog_t *prog)
{
    // Both sides are cell counts, so a program with exactly 105 field cells and 82 globals still
    // fits.
    assert(prog->entity_fields >= SV_FIXEDLAYOUT_FIELDS && prog->numglobals >= SV_FIXEDLAYOUT_GLOBALS);
    // Only the engine's view changes. The program's own code already has these numbers compiled
    // in, so the offsets found by name are overwritten to match it; fields outside the table keep
    // the offsets they had after loading.
    for (const sv_fixedfield_t &f : sv_fixedfields)
        prog->fieldoffsets[f.field] = f.offset;
    for (const sv_fixedglobal_t &g : sv_fixedglobals)
        prog->globaloffsets[g.global] = g.offset;
}

// Maps an entity to its client slot, or to null when it is not a player. Entity 0 is the world, so
// numbers are one ahead of slots: with maxclients 8, entity 1 gives clients[0], entity 8 gives
// clients[7], and entities 0 and 9 give null.
server_client_t *SV_VM_PlayerSlot(prvm_prog_t *prog, prvm_edict_t *ent)
{
    const int n = PRVM_NUM_FOR_EDICT(prog, ent);
    return n >= 1 && n <= svs.maxclients ? svs.clients + n - 1 : nullptr;
}

void SV_VM_SetString(prvm_prog_t *prog, prvm_edict_t *ent, prvm_knownfield_t field, const char *text)
{
    // A string field holds an integer handle, not a pointer, so the text is registered with the VM
    // first and the result goes into the integer side of the cell.
    PRVM_EdictField(prog, ent, field)->i = PRVM_SetEngineString(prog, text);
}

// The player-identification fields stay empty unless the client proved its
// identity on this connection.
void SV_VM_SetCryptoFields(prvm_prog_t *prog, prvm_edict_t *ent, const netconn_t *connection)
{
    // A missing connection, as a bot has, and one that is not authenticated both end as null here.
    // The function then returns without writing, so the fields keep whatever they held before.
    const crypto_t *crypto = connection && connection->crypto.authenticated ? &connection->crypto : nullptr;
    if (!crypto)
        return;
    // An empty fingerprint is not registered as a string; the field is left as it was.
    if (crypto->client_idfp[0])
        SV_VM_SetString(prog, ent, PRVM_FIELD_crypto_idfp, crypto->client_idfp);
    // Written for each authenticated client, even one without a fingerprint, as 0 or 1 because the
    // cell is a float.
    PRVM_EdictField(prog, ent, PRVM_FIELD_crypto_idfp_signed)->f = crypto->client_issigned ? 1 : 0;
    if (crypto->client_keyfp[0])
        SV_VM_SetString(prog, ent, PRVM_FIELD_crypto_keyfp, crypto->client_keyfp);
    if (crypto->server_keyfp[0])
        SV_VM_SetString(prog, ent, PRVM_FIELD_crypto_mykeyfp, crypto->server_keyfp);
    // Encryption is optional on an authenticated connection, so this method is named only when it
    // is in use, while the signing method below is set in either case.
    if (crypto->use_aes)
        SV_VM_SetString(prog, ent, PRVM_FIELD_crypto_encryptmethod, "AES128");
    SV_VM_SetString(prog, ent, PRVM_FIELD_crypto_signmethod, "HMAC-SHA256");
}

// A player entity carries its slot's identity: the texts are the slot's own,
// so they stay valid while the slot keeps them.
void SV_VM_InitPlayerEntity(prvm_prog_t *prog, prvm_edict_t *ent, server_client_t *client)
{
    // The colormap is the entity's own number, so the player in slot 0 gets 1.
    PRVM_EdictField(prog, ent, PRVM_FIELD_colormap)->f = float(PRVM_NUM_FOR_EDICT(prog, ent));
    // The low four bits of the colours, shifted up by one to give a team from 1 to 16. Colours of
    // 0x4D, for example, give 13 + 1 = 14. The clientcolors field below keeps the whole value.
    PRVM_EdictField(prog, ent, PRVM_FIELD_team)->f = float((client->colors & 15) + 1);
    SV_VM_SetString(prog, ent, PRVM_FIELD_netname, client->name);
    PRVM_EdictField(prog, ent, PRVM_FIELD_clientcolors)->f = float(client->colors);
    SV_VM_SetString(prog, ent, PRVM_FIELD_playermodel, client->playermodel);
    SV_VM_SetString(prog, ent, PRVM_FIELD_playerskin, client->playerskin);
    // The address text is written into the slot's own buffer before the field is pointed at it. A
    // slot without a connection is a bot and gets a fixed text instead.
    if (client->connection)
        NetSock_AddressToString(&client->connection->peeraddress, client->netaddress, sizeof(client->netaddress), 0);
    else
        std::strcpy(client->netaddress, "null/botclient");
    SV_VM_SetString(prog, ent, PRVM_FIELD_netaddress, client->netaddress);
    SV_VM_SetCryptoFields(prog, ent, client->connection);
}

} // namespace

// Tells whether the entity's bounds have any extent. One differing axis is enough, so a flat box
// counts, while equal corners, as in an entity whose bounds are still all zero, do not.
// SV_VM_EndGrow uses this to decide what to link again.
bool SV_VM_EdictHasBox(prvm_prog_t *prog, prvm_edict_t *ent)
{
    const prvm_cell_t *absmin = PRVM_EdictField(prog, ent, PRVM_FIELD_absmin);
    const prvm_cell_t *absmax = PRVM_EdictField(prog, ent, PRVM_FIELD_absmax);
    return absmin[0].f != absmax[0].f || absmin[1].f != absmax[1].f || absmin[2].f != absmax[2].f;
}

// The text from the first space of the shared list onwards is kept, so the list's first name is
// replaced: "A B C" would become "BX_WAL_SUPPORT B C". The shared list must therefore contain a
// space, since strchr returns null otherwise. The string is built on the first call and lives
// until the program exits, so the returned pointer stays valid in the record.
const char *SV_VM_Extensions()
{
    // The shared list with the server's own name for the WAL texture support.
    static const std::string extensions = std::string("BX_WAL_SUPPORT") + std::strchr(vm_sv_extensions, ' ');
    return extensions.c_str();
}

// The entity ceiling for a network protocol, stored as limit_edicts. Protocols not named in the
// switch get the engine's own maximum.
int SV_VM_EntityLimit(protocolversion_t protocol)
{
    switch (protocol) {
    case PROTOCOL_TOLVA:
        return 640;
    case PROTOCOL_TOLVAVX:
    case PROTOCOL_VANDRELMOVIE:
        return 2048;
    case PROTOCOL_VANDRELBJP:
    case PROTOCOL_VANDRELBJP2:
    case PROTOCOL_VANDRELBJP3:
        return 4096;
    default:
        return MAX_EDICTS;
    }
}

void SV_VM_Setup()
{
    // The server's record has a fixed place in the shared list, so each level start fills the same
    // one again.
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    PRVM_Prog_Init(prog);
    prog->progs_mempool = Mem_AllocPool("Server Progs", 0, nullptr);
    prog->builtins = svvm_builtins.data();
    prog->numbuiltins = svvm_numbuiltins;
    // The arrays start at this size and can grow later through the two grow callbacks;
    // limit_edicts, on the next line, is the ceiling. That ceiling depends on sv.protocol, which
    // must be chosen before this function runs.
    prog->entity_capacity = SV_VM_INITIAL_EDICTS;
    prog->limit_edicts = SV_VM_EntityLimit(sv.protocol);
    // Holds back the entities after the world for the client slots, the same range that
    // SV_VM_PlayerSlot recognises.
    prog->reserved_edicts = svs.maxclients;
    // The server keeps more per entity than the VM's own private part. SV_VM_InitEntity casts to
    // the larger type, so this size must match it.
    prog->edict_private_size = sizeof(server_edict_private_t);
    prog->name = "server";
    prog->extensionstring = SV_VM_Extensions();
    prog->load_into_world = 1;
    prog->load_outside_downloads = 1;      // a server we joined never supplies the game we host
    // The grow callbacks work as a pair: the first empties the world grid before the entity arrays
    // move, the second fills it again from the new addresses.
    prog->begin_increase_edicts = SV_VM_BeginGrow;
    prog->end_increase_edicts = SV_VM_EndGrow;
    prog->init_edict = SV_VM_InitEntity;
    prog->free_edict = SV_VM_FreeEntity;
    prog->count_edicts = SV_VM_CountEntities;
    prog->load_edict = SV_VM_SpawnFilter;
    prog->init_cmd = SV_VM_InitBuiltins;
    prog->reset_cmd = SV_VM_Reset;
    prog->error_callback = Host_Error;
    prog->execute_program = SVVM_ExecuteProgram;

    // Loading comes after the assignments above because it works from this record, with its pool,
    // limits and callbacks. The two counts must match the lengths of the tables passed beside
    // them.
    PRVM_LoadProgs(prog, sv_progs.string, nullptr, 0, 0, nullptr, SV_NUM_REQFIELDS, sv_reqfields,
                   SV_NUM_REQGLOBALS, sv_reqglobals);
    // The CRC is known only once the file is loaded. Either of two values selects the fixed
    // layout; any other program keeps the offsets found by name and causes only a developer
    // message, not an error.
    const int crc = prog->file_counts.crc;
    if (crc == SV_PROGHEADER_CRC_CLASSIC || crc == SV_PROGHEADER_CRC)
        SV_VM_ApplyFixedLayout(prog);
    else
        Con_DevPrintf("%s: %s system vars have been modified (CRC %i != engine %i), will not load in other engines\n",
                      prog->name, sv_progs.string, crc, SV_PROGHEADER_CRC);
    // Added with an OR, so flags already set on the record survive.
    prog->flags |= PRVM_OP_STATE;
    // Custom stats registered by the previous level's program must not carry over to this one.
    SV_ClearCustomStats();
}

// Links in the grid refer to entities at their present addresses, so all of them are taken out
// before the arrays are reallocated. SV_VM_EndGrow puts them back.
void SV_VM_BeginGrow(prvm_prog_t *)
{
    World_UnlinkAll(&sv.world);
}

// The arrays moved: every entity with a box goes back into the grid.
void SV_VM_EndGrow(prvm_prog_t *prog)
{
    // Starts at 1 because entity 0 is the world itself.
    for (int n = 1; n < prog->num_edicts; ++n) {
        prvm_edict_t *ent = prog->edicts + n;
        // The free test matters as much as the box test: SV_VM_FreeEntity leaves absmin and absmax
        // alone, so a freed entity can still seem to have a box and would be linked again.
        if (!ent->priv->free && SV_VM_EdictHasBox(prog, ent))
            SV_LinkEdict(ent);
    }
}

void SV_VM_InitEntity(prvm_prog_t *prog, prvm_edict_t *ent)
{
    // The cast is valid because SV_VM_Setup asked for private parts of this size. A reused entity
    // starts without the mark of its former life.
    reinterpret_cast<server_edict_private_t *>(ent->priv)->first_run = 0;
    // Only entities in the player range get a slot's name, colours, skin and address; for the
    // others the slot is null and nothing more happens.
    if (server_client_t *client = SV_VM_PlayerSlot(prog, ent))
        SV_VM_InitPlayerEntity(prog, ent, client);
}

// Takes a freed entity out of the world and clears the fields that would keep it visible, solid or
// thinking. Fields not named here, among them its bounds, keep their old values.
void SV_VM_FreeEntity(prvm_prog_t *prog, prvm_edict_t *ent)
{
    World_UnlinkEdict(ent);
    PRVM_EdictField(prog, ent, PRVM_FIELD_model)->i = 0;
    PRVM_EdictField(prog, ent, PRVM_FIELD_takedamage)->f = 0;
    PRVM_EdictField(prog, ent, PRVM_FIELD_modelindex)->f = 0;
    PRVM_EdictField(prog, ent, PRVM_FIELD_colormap)->f = 0;
    PRVM_EdictField(prog, ent, PRVM_FIELD_skin)->f = 0;
    PRVM_EdictField(prog, ent, PRVM_FIELD_frame)->f = 0;
    // Vectors take three cells in a row, so each component is cleared through the pointer to the
    // first.
    for (const prvm_knownfield_t field : {PRVM_FIELD_origin, PRVM_FIELD_angles}) {
        prvm_cell_t *v = PRVM_EdictField(prog, ent, field);
        v[0].f = v[1].f = v[2].f = 0;
    }
    PRVM_EdictField(prog, ent, PRVM_FIELD_nextthink)->f = -1;
    PRVM_EdictField(prog, ent, PRVM_FIELD_solid)->f = 0;
    // The skeleton, the physics body and the joint live outside the entity's cells, so clearing
    // fields does not release them; each is removed on its own.
    VM_RemoveEdictSkeleton(prog, ent);
    World_Physics_RemoveFromEntity(&sv.world, ent);
    World_Physics_RemoveJointFromEntity(&sv.world, ent);
    // Every client hears of the change of a client-program entity.
    const int n = PRVM_NUM_FOR_EDICT(prog, ent);
    // The version and the send flags are both indexed by entity number.
    sv.cszh_entity_version[n] = 0;
    // Goes over each slot up to maxclients without asking whether it is connected.
    for (int i = 0; i < svs.maxclients; ++i)
        svs.clients[i].cszh_send_flags[n] = CSZH_SENDFLAGS_ALL;
}

// Prints entity totals for the console. The world is included, and the classes overlap: a solid,
// walking monster with a model adds one to active, view, touch and step alike.
void SV_VM_CountEntities(prvm_prog_t *prog)
{
    int active = 0, models = 0, solid = 0, step = 0;
    for (int n = 0; n < prog->num_edicts; ++n) {
        prvm_edict_t *ent = prog->edicts + n;
        if (ent->priv->free)
            continue;
        ++active;
        // A model counts when its name is not the empty string, so the test looks at the first
        // character of the text, not at the handle.
        if (PRVM_GetString(prog, PRVM_EdictField(prog, ent, PRVM_FIELD_model)->i)[0])
            ++models;
        if (PRVM_EdictField(prog, ent, PRVM_FIELD_solid)->f != 0)
            ++solid;
        if (PRVM_EdictField(prog, ent, PRVM_FIELD_movetype)->f == MOVETYPE_STEP)
            ++step;
    }
    // This is the used length of the array with free entities included, so it can exceed the
    // active count below it.
    Con_Printf("num_edicts:%3i\n", prog->num_edicts);
    Con_Printf("active    :%3i\n", active);
    Con_Printf("view      :%3i\n", models);
    Con_Printf("touch     :%3i\n", solid);
    Con_Printf("step      :%3i\n", step);
}

// Decides for each entity of the map whether it stays: 1 keeps it, 0 drops it.
int SV_VM_SpawnFilter(prvm_prog_t *prog, prvm_edict_t *ent)
{
    if (game_edition == GAME_BRINDLEMOOR)
        return 1;
    // Fields are floats, so the value is made an integer before its bits can be tested.
    const int spawnflags = VM_TruncateToInt(PRVM_EdictField(prog, ent, PRVM_FIELD_spawnflags)->f);
    int dropped;
    // Deathmatch takes precedence over skill, and the skill bits are then ignored. An entity with
    // 256 + 512 + 1024 = 1792 is thus dropped at each skill but still appears in deathmatch.
    if (deathmatch.integer)
        dropped = SPAWNFLAG_NOT_DEATHMATCH;
    else if (current_skill <= 0)
        dropped = SPAWNFLAG_NOT_EASY;
    else if (current_skill == 1)
        dropped = SPAWNFLAG_NOT_MEDIUM;
    else
        dropped = SPAWNFLAG_NOT_HARD;
    // The entity is kept when the one bit chosen for this game is clear.
    return !(spawnflags & dropped);
}

void SV_VM_InitBuiltins(prvm_prog_t *prog)
{
    VM_Cmd_Init(prog);
}

// Ends the physics world first, then gives the program its last call, and resets the builtins'
// state only after that, because the shutdown function may still call them.
void SV_VM_Reset(prvm_prog_t *prog)
{
    World_Physics_End(&sv.world);
    const int shutdown = prog->funcoffsets[PRVM_FUNCTION_SV_Shutdown];
    // An offset of 0 means the program has no such function; a record that was not loaded has
    // nothing to run.
    if (prog->loaded && shutdown) {
        // Brings the program's clock up to the server's time, since the shutdown function reads it
        // from this global.
        PRVM_GlobalField(prog, PRVM_GLOBAL_time)->f = float(sv.time);
        // Cleared first, so that a level's shutdown runs once however it ends.
        prog->funcoffsets[PRVM_FUNCTION_SV_Shutdown] = 0;
        // Uses the local copy of the offset, because the one in the record has just been cleared.
        prog->execute_program(prog, shutdown, "SV_Shutdown() required");
    }
    VM_Cmd_Reset(prog);
}

// Frees the array if there is one and returns both variables to their starting values, so calling
// it again is harmless.
void SV_ClearCustomStats()
{
    if (sv_customstats) {
        Mem_Free(sv_customstats);
        sv_customstats = nullptr;
    }
    sv_customstats_last = -1;
}
