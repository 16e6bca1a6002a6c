// sv_clientdata.cpp - the player's own data at the head of each frame
// datagram, and the stats of the frame.
#include "server/sv_clientdata.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/com_game.h"
#include "core/common.h"
#include "core/host.h"
#include "server/sv_main.h"
#include "server/sv_phys.h"
#include "server/sv_user.h"
#include "server/sv_vm.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_string.h"

namespace {

// svc_clientdata bits.
constexpr int SU_VIEWHEIGHT = 1 << 0;
constexpr int SU_IDEALPITCH = 1 << 1;
constexpr int SU_PUNCH1 = 1 << 2;          // and 1 << 3, 1 << 4 for y and z
constexpr int SU_VELOCITY1 = 1 << 5;       // and 1 << 6, 1 << 7
constexpr int SU_ITEMS = 1 << 9;
constexpr int SU_ONGROUND = 1 << 10;
constexpr int SU_INWATER = 1 << 11;
constexpr int SU_WEAPONFRAME = 1 << 12;
constexpr int SU_ARMOR = 1 << 13;
constexpr int SU_WEAPON = 1 << 14;
constexpr int SU_EXTEND1 = 1 << 15;        // a third bits byte follows
constexpr int SU_PUNCHVEC1 = 1 << 16;      // and 1 << 17, 1 << 18
constexpr int SU_VIEWZOOM = 1 << 19;

// Engine stats beyond the shared ones.
constexpr int STAT_MOVEFLAGS = 225;
constexpr int STAT_MOVEVARS_WATERFRICTION = 239;
constexpr int STAT_MOVEVARS_AIRACCELERATE = 247;
constexpr int STAT_MOVEVARS_WATERACCELERATE = 248;
constexpr int STAT_MOVEVARS_ENTGRAVITY = 249;

constexpr int SV_DEFAULT_VIEWHEIGHT = 22;  // the client assumes it when bit 0 is clear
constexpr int SV_CUSTOMSTAT_STRING = 1;
constexpr int SV_CUSTOMSTAT_FLOAT = 2;
constexpr int SV_CUSTOMSTAT_INTEGER = 8;
constexpr int SV_CUSTOMSTAT_TEXTBYTES = 16;     // four stats; the last byte is always a terminator

// The movement variables the client's prediction reads, as float bits.
struct sv_movestat_t {
    // Index into the frame's stats array. The fill loop writes there without a bounds check, so it
    // must stay below SV_MAXSTATS.
    int stat;
    // A pointer, so each fill reads the variable's current value rather than the one it had at
    // startup.
    const cvar_t *variable;
};
// Plain copies only: stats 225, 239 and 247 to 249 are left out because SV_FillEngineStats
// computes them from flags, fallbacks or the entity. Stats 244 and 245 both read sv_maxspeed.
constexpr sv_movestat_t sv_movestats[] = {
    {220, &sv_airaccel_kj_stretchfactor}, {221, &sv_aircontrol_penalty}, {222, &sv_airspeedlimit_nonkj},
    {223, &sv_airstrafeaccel_kj}, {224, &sv_aircontrol_power}, {226, &sv_warsowbunny_airforwardaccel},
    {227, &sv_warsowbunny_accel}, {228, &sv_warsowbunny_topspeed}, {229, &sv_warsowbunny_turnaccel},
    {230, &sv_warsowbunny_backtosideratio}, {231, &sv_airstopaccelerate}, {232, &sv_airstrafeaccelerate},
    {233, &sv_maxairstrafespeed}, {234, &sv_aircontrol}, {235, &fraglimit}, {236, &timelimit},
    {238, &sv_friction}, {240, &sys_ticrate}, {241, &slowmo}, {242, &sv_gravity}, {243, &sv_stopspeed},
    {244, &sv_maxspeed}, {245, &sv_maxspeed}, {246, &sv_accelerate}, {250, &sv_jumpvelocity},
    {251, &edgefriction}, {252, &sv_maxairspeed}, {253, &sv_stepheight}, {254, &sv_airaccel_kj},
    {255, &sv_airaccel_sideways_friction},
};

prvm_prog_t *SV_ClientdataProg()
{
    return &prvm_prog_list[PRVM_SERVERPROG];
}

// Returns the first cell of the field in the server program. For a vector field the callers index
// [0] to [2] from it, and since the cell is writable they can also clear a field through it.
prvm_cell_t *SV_ClientdataField(prvm_edict_t *ent, prvm_knownfield_t field)
{
    return PRVM_EdictField(SV_ClientdataProg(), ent, field);
}

// Reads a float field as an integer by dropping the fraction, so a health of 99.9 is reported as
// 99.
int SV_ClientdataInt(prvm_edict_t *ent, prvm_knownfield_t field)
{
    return VM_TruncateToInt(SV_ClientdataField(ent, field)->f);
}

// Keeps the float's bit pattern instead of converting its value: 1.0f becomes 0x3F800000.
// Fractions therefore survive the trip through an int stat.
int SV_FloatBits(float value)
{
    return std::bit_cast<std::int32_t>(value);
}

// A variable whose negative value stands for another's.
float SV_ValueOr(const cvar_t &variable, const cvar_t &fallback)
{
    return variable.value < 0 ? fallback.value : variable.value;
}

// The protocols whose client data keeps the byte-sized fields of the oldest clients.
bool SV_IsClassicProtocol(protocolversion_t p)
{
    return p == PROTOCOL_TOLVAVX || p == PROTOCOL_VANDRELMOVIE || p == PROTOCOL_TOLVA ||
           p == PROTOCOL_VANDRELBJP || p == PROTOCOL_VANDRELBJP2 || p == PROTOCOL_VANDRELBJP3;
}

// These protocols share the short punch vector and the byte-sized velocity in
// SV_WriteClientdataMotion. VX5 is left out because it writes both as floats.
bool SV_IsOldVXProtocol(protocolversion_t p)
{
    return p == PROTOCOL_VX1 || p == PROTOCOL_VX2 || p == PROTOCOL_VX3 || p == PROTOCOL_VX4;
}

// A subset of the classic protocols. Its one use is to widen the weapon model index to a short.
bool SV_IsBJPProtocol(protocolversion_t p)
{
    return p == PROTOCOL_VANDRELBJP || p == PROTOCOL_VANDRELBJP2 || p == PROTOCOL_VANDRELBJP3;
}

// Protocols that carry health, ammunition and weapon in svc_clientdata;
// VX6 and VX7 send them as stats only.
bool SV_SendsFullClientdata(protocolversion_t p)
{
    return p != PROTOCOL_VX6 && p != PROTOCOL_VX7;
}

// Each protocol named here also gets full client data. That matters because the zoom value is
// written by SV_WriteClientdataInventory, which is skipped otherwise; a bit set without its value
// would shift the rest of the message.
bool SV_SendsViewZoom(protocolversion_t p)
{
    return p == PROTOCOL_VX2 || p == PROTOCOL_VX3 || p == PROTOCOL_VX4 || p == PROTOCOL_VX5;
}

// Returns the weapon unchanged, or as a bit number in game editions that want one. Weapon 4 then
// becomes 2, no weapon becomes 32, and with several bits set the lowest one wins.
int SV_ActiveWeapon(int weapon)
{
    if (!GameEdition_ActiveWeaponIsBitNumber())
        return weapon;
    return weapon ? std::countr_zero(std::uint32_t(weapon)) : 32;
}

// Reports the damage gathered on the entity since the last report, then clears it so that the same
// hit is not sent again in the next frame.
void SV_WriteDamage(prvm_edict_t *ent, msgbuffer_t *msg)
{
    prvm_prog_t *prog = SV_ClientdataProg();
    prvm_cell_t *take = SV_ClientdataField(ent, PRVM_FIELD_dmg_take);
    prvm_cell_t *save = SV_ClientdataField(ent, PRVM_FIELD_dmg_save);
    if (!take->f && !save->f)
        return;
    prvm_edict_t *inflictor = PRVM_EDICT_NUM(prog, SV_ClientdataField(ent, PRVM_FIELD_dmg_inflictor)->i);
    const prvm_cell_t *origin = SV_ClientdataField(inflictor, PRVM_FIELD_origin);
    const prvm_cell_t *mins = SV_ClientdataField(inflictor, PRVM_FIELD_mins);
    const prvm_cell_t *maxs = SV_ClientdataField(inflictor, PRVM_FIELD_maxs);
    SZ_WriteByte(msg, svc_damage);
    SZ_WriteByte(msg, VM_TruncateToInt(save->f));
    SZ_WriteByte(msg, VM_TruncateToInt(take->f));
    // The client gets the centre of the inflictor's box, not its origin. With an origin height of
    // 100, mins of -24 and maxs of 32, the z sent is 100 + 0.5 * 8 = 104.
    for (int k = 0; k < 3; k++)
        SZ_WriteCoord(msg, origin[k].f + 0.5f * (mins[k].f + maxs[k].f), sv.protocol);
    take->f = 0;
    save->f = 0;
}

// Moves a forced view angle from the entity to the client, then sends whatever is pending. An
// angle already pending on the client goes out even when the entity's fixangle is 0.
void SV_WriteFixangle(server_client_t *client, prvm_edict_t *ent, msgbuffer_t *msg)
{
    prvm_cell_t *fixangle = SV_ClientdataField(ent, PRVM_FIELD_fixangle);
    if (fixangle->f) {
        const prvm_cell_t *angles = SV_ClientdataField(ent, PRVM_FIELD_angles);
        for (int k = 0; k < 3; k++)
            client->fixangle_angles[k] = angles[k].f;
        client->fixangle_pending = 1;
        // The request now lives in fixangle_pending, so the entity's flag is dropped and a later
        // frame does not force the view again.
        fixangle->f = 0;
    }
    if (!client->fixangle_pending)
        return;
    SZ_WriteByte(msg, svc_setangle);
    for (int k = 0; k < 3; k++)
        SZ_WriteAngle(msg, client->fixangle_angles[k], sv.protocol);
    client->fixangle_pending = 0;
}

// Looks the weapon model up only when its text changed: a precache search per
// client and frame would be wasted work.
void SV_UpdateWeaponModel(server_client_t *client, prvm_edict_t *ent)
{
    const char *text = PRVM_GetString(SV_ClientdataProg(), SV_ClientdataField(ent, PRVM_FIELD_weaponmodel)->i);
    // The name kept on the client is the cache key, and the cached index stays in
    // weaponmodel_index while the text is the same.
    if (!std::strcmp(text, client->weaponmodel_name))
        return;
    std::snprintf(client->weaponmodel_name, sizeof(client->weaponmodel_name), "%s", text);
    client->weaponmodel_index = SV_ModelIndex(client->weaponmodel_name, 1);
}

// Rebuilds the whole array from the entity, the program's globals and the server variables.
// SV_ClientdataBits and both writers read their values from here, so the message and the stats
// agree within a frame.
void SV_FillEngineStats(server_client_t *client, prvm_edict_t *ent, int *stats)
{
    prvm_prog_t *prog = SV_ClientdataProg();
    // Clears leftovers from the caller's array, so that a stat not assigned below reads as 0.
    std::fill_n(stats, SV_MAXSTATS, 0);
    stats[STAT_HEALTH] = SV_ClientdataInt(ent, PRVM_FIELD_health);
    // Taken from the client's cache, so SV_UpdateWeaponModel has to run before this or the index
    // of the previous weapon is sent.
    stats[STAT_WEAPON] = client->weaponmodel_index;
    stats[STAT_AMMO] = SV_ClientdataInt(ent, PRVM_FIELD_currentammo);
    stats[STAT_ARMOR] = SV_ClientdataInt(ent, PRVM_FIELD_armorvalue);
    stats[STAT_WEAPONFRAME] = SV_ClientdataInt(ent, PRVM_FIELD_weaponframe);
    const prvm_knownfield_t ammo[] = {PRVM_FIELD_ammo_shells, PRVM_FIELD_ammo_nails, PRVM_FIELD_ammo_rockets,
                                      PRVM_FIELD_ammo_cells};
    // Relies on the four ammunition stats being consecutive from STAT_SHELLS, in the order of the
    // list above.
    for (int i = 0; i < 4; i++)
        stats[STAT_SHELLS + i] = SV_ClientdataInt(ent, ammo[i]);
    stats[STAT_ACTIVEWEAPON] = SV_ClientdataInt(ent, PRVM_FIELD_weapon);
    stats[STAT_TOTALSECRETS] = VM_TruncateToInt(PRVM_GlobalField(prog, PRVM_GLOBAL_total_secrets)->f);
    stats[STAT_TOTALMONSTERS] = VM_TruncateToInt(PRVM_GlobalField(prog, PRVM_GLOBAL_total_monsters)->f);
    const std::uint32_t items = std::uint32_t(SV_ClientdataInt(ent, PRVM_FIELD_items));
    const std::uint32_t items2 = std::uint32_t(SV_ClientdataInt(ent, PRVM_FIELD_items2));
    const std::uint32_t serverflags =
        std::uint32_t(VM_TruncateToInt(PRVM_GlobalField(prog, PRVM_GLOBAL_serverflags)->f));
    // Three fields share one stat: items from bit 0, items2 from bit 23 and serverflags from bit
    // 28. An items2 of 1 adds 0x00800000 and serverflags of 1 adds 0x10000000. They are combined
    // with OR, so items2 bits from 5 up land on the serverflags bits. The unsigned type lets bits
    // shifted past 31 drop away without signed overflow.
    stats[STAT_ITEMS] = int(items | items2 << 23 | serverflags << 28);
    stats[STAT_VIEWHEIGHT] = VM_TruncateToInt(SV_ClientdataField(ent, PRVM_FIELD_view_ofs)[2].f);
    // Zoom is scaled so that 1.0 becomes 255; 0.5 gives 127.5, cut to 127. A result of 0, as from
    // a field that was never set, counts as no zoom and is turned into 255.
    const int zoom = VM_TruncateToInt(SV_ClientdataField(ent, PRVM_FIELD_viewzoom)->f * 255);
    stats[STAT_VIEWZOOM] = zoom ? zoom : 255;

    for (const sv_movestat_t &m : sv_movestats)
        stats[m.stat] = SV_FloatBits(m.variable->value);
    // The top bit is set whatever the variables say, so the stat is nonzero even when all three
    // fixes are off. The low three bits hold one fix each.
    stats[STAT_MOVEFLAGS] = int(0x80000000u | (sv_gameplayfix_z2airaccelerate.integer ? 1u : 0u) |
                                (sv_gameplayfix_nogravityonground.integer ? 2u : 0u) |
                                (sv_gameplayfix_gravityunaffectedbyticrate.integer ? 4u : 0u));
    // A negative setting borrows the general one: water friction -1 with friction 4 sends 4, while
    // a water friction of 0 is kept as 0.
    stats[STAT_MOVEVARS_WATERFRICTION] = SV_FloatBits(SV_ValueOr(sv_waterfriction, sv_friction));
    stats[STAT_MOVEVARS_AIRACCELERATE] = SV_FloatBits(SV_ValueOr(sv_airaccelerate, sv_accelerate));
    stats[STAT_MOVEVARS_WATERACCELERATE] = SV_FloatBits(SV_ValueOr(sv_wateraccelerate, sv_accelerate));
    const float gravity = SV_ClientdataField(ent, PRVM_FIELD_gravity)->f;
    // An entity gravity of 0 means normal gravity here, so the client is told 1.0 rather than
    // weightlessness.
    stats[STAT_MOVEVARS_ENTGRAVITY] = SV_FloatBits(gravity ? gravity : 1.0f);
}

// Decides which optional values follow in svc_clientdata. The client reads the message by these
// bits, so each bit that announces a value must be matched by a write in SV_WriteClientdataMotion
// or SV_WriteClientdataInventory. SU_ONGROUND and SU_INWATER carry their whole meaning in the bit.
int SV_ClientdataBits(prvm_edict_t *ent, const int *stats)
{
    const protocolversion_t p = sv.protocol;
    const bool full = SV_SendsFullClientdata(p);
    int bits = 0;
    if (full && stats[STAT_VIEWHEIGHT] != SV_DEFAULT_VIEWHEIGHT)
        bits |= SU_VIEWHEIGHT;
    // Tested as a float but written as a whole number, so a pitch of 0.5 sets the bit and sends 0.
    if (SV_ClientdataField(ent, PRVM_FIELD_idealpitch)->f)
        bits |= SU_IDEALPITCH;
    const prvm_cell_t *punch = SV_ClientdataField(ent, PRVM_FIELD_punchangle);
    const prvm_cell_t *punchvector = SV_ClientdataField(ent, PRVM_FIELD_punchvector);
    const prvm_cell_t *velocity = SV_ClientdataField(ent, PRVM_FIELD_velocity);
    for (int k = 0; k < 3; k++) {
        if (punch[k].f)
            bits |= SU_PUNCH1 << k;
        // The punch vector bits lie above bit 15 and need the extra bits byte, which classic
        // protocols therefore never get from here.
        if (!SV_IsClassicProtocol(p) && punchvector[k].f)
            bits |= SU_PUNCHVEC1 << k;
        if (velocity[k].f)
            bits |= SU_VELOCITY1 << k;
    }
    // Items and weapon are announced even when 0, unlike the weapon frame and armour below, whose
    // bits are left clear for 0.
    if (full)
        bits |= SU_ITEMS | SU_WEAPON;
    if (SV_ClientdataInt(ent, PRVM_FIELD_flags) & FL_ONGROUND)
        bits |= SU_ONGROUND;
    if (SV_ClientdataField(ent, PRVM_FIELD_waterlevel)->f >= 2)
        bits |= SU_INWATER;
    if (full && stats[STAT_WEAPONFRAME])
        bits |= SU_WEAPONFRAME;
    if (full && stats[STAT_ARMOR])
        bits |= SU_ARMOR;
    if (SV_SendsViewZoom(p) && stats[STAT_VIEWZOOM] != 255)
        bits |= SU_VIEWZOOM;
    // Has to come after every other bit is decided. A punch vector on x alone sets bit 16, which
    // sets SU_EXTEND1 and makes the third byte 1.
    if (bits >> 16)
        bits |= SU_EXTEND1;
    return bits;
}

// The view, punch and velocity values, by the bits.
void SV_WriteClientdataMotion(prvm_edict_t *ent, msgbuffer_t *msg, int bits, const int *stats)
{
    const protocolversion_t p = sv.protocol;
    if (bits & SU_VIEWHEIGHT)
        SZ_WriteChar(msg, stats[STAT_VIEWHEIGHT]);
    if (bits & SU_IDEALPITCH)
        SZ_WriteChar(msg, SV_ClientdataInt(ent, PRVM_FIELD_idealpitch));
    const prvm_cell_t *punch = SV_ClientdataField(ent, PRVM_FIELD_punchangle);
    const prvm_cell_t *punchvector = SV_ClientdataField(ent, PRVM_FIELD_punchvector);
    const prvm_cell_t *velocity = SV_ClientdataField(ent, PRVM_FIELD_velocity);
    const bool smallvelocity = SV_IsClassicProtocol(p) || SV_IsOldVXProtocol(p);
    // The values are interleaved by axis: punch, punch vector and velocity for x, then the same
    // for y and z. Splitting this into one loop per vector would change the message layout.
    for (int k = 0; k < 3; k++) {
        if (bits & (SU_PUNCH1 << k)) {
            // Classic protocols get whole degrees in one byte, so a punch of -2.5 goes out as -2.
            // The others keep part of the fraction.
            if (SV_IsClassicProtocol(p))
                SZ_WriteChar(msg, VM_TruncateToInt(punch[k].f));
            else
                SZ_WriteAngleShort(msg, punch[k].f);
        }
        if (bits & (SU_PUNCHVEC1 << k)) {
            if (SV_IsOldVXProtocol(p))
                SZ_WriteCoordShort(msg, punchvector[k].f);
            else
                SZ_WriteCoordFloat(msg, punchvector[k].f);
        }
        if (bits & (SU_VELOCITY1 << k)) {
            // The byte form counts in steps of 16 units: 320 is sent as 20 and -100 as -6. A speed
            // below 16 still takes its byte, as 0, because its bit was set.
            if (smallvelocity)
                SZ_WriteChar(msg, VM_TruncateToInt(velocity[k].f * (1.0f / 16)));
            else
                SZ_WriteCoordFloat(msg, velocity[k].f);
        }
    }
    if (bits & SU_ITEMS)
        SZ_WriteLong(msg, stats[STAT_ITEMS]);
}

// Weapon, armour, health and ammunition: bytes, or shorts in VX5.
void SV_WriteClientdataInventory(msgbuffer_t *msg, int bits, const int *stats)
{
    const protocolversion_t p = sv.protocol;
    const bool wide = p == PROTOCOL_VX5;
    // One function pointer picks the width for most values below, so both layouts share the same
    // order of writes.
    void (*const write)(msgbuffer_t *, int) = wide ? SZ_WriteShort : SZ_WriteByte;
    if (bits & SU_WEAPONFRAME)
        write(msg, stats[STAT_WEAPONFRAME]);
    if (bits & SU_ARMOR)
        write(msg, stats[STAT_ARMOR]);
    // The BJP protocols take a short for the model index alone; their other values here stay
    // bytes.
    if (bits & SU_WEAPON)
        (SV_IsBJPProtocol(p) ? SZ_WriteShort : write)(msg, stats[STAT_WEAPON]);
    // From here to the active weapon no bit is consulted. These values are always present, and
    // health is a short in both layouts.
    SZ_WriteShort(msg, stats[STAT_HEALTH]);
    write(msg, stats[STAT_AMMO]);
    for (int i = 0; i < 4; i++)
        write(msg, stats[STAT_SHELLS + i]);
    write(msg, SV_ActiveWeapon(stats[STAT_ACTIVEWEAPON]));
    // A zoom field of 2 makes the stat 510, which VX5 sends whole and the byte protocols clamp to
    // 255. A negative zoom becomes 0.
    if (bits & SU_VIEWZOOM)
        write(msg, std::clamp(stats[STAT_VIEWZOOM], 0, wide ? 65535 : 255));
}

} // namespace

// The order matters. The ideal pitch and weapon model are refreshed before the stats and bits that
// read them, the stats come before the bits, and the bits before the values they announce.
void SV_WriteClientdataToMessage(server_client_t *client, prvm_edict_t *ent, msgbuffer_t *msg,
                                 int stats[SV_MAXSTATS])
{
    assert(client == current_client && ent == client->edict);
    SV_WriteDamage(ent, msg);
    SV_UpdateIdealPitch();
    SV_WriteFixangle(client, ent, msg);
    SV_UpdateWeaponModel(client, ent);
    SV_FillEngineStats(client, ent, stats);
    const int bits = SV_ClientdataBits(ent, stats);
    SZ_WriteByte(msg, svc_clientdata);
    // The short carries bits 0 to 15; bits 16 to 19 follow in their own byte when SU_EXTEND1 is
    // set.
    SZ_WriteShort(msg, bits);
    if (bits & SU_EXTEND1)
        SZ_WriteByte(msg, bits >> 16);
    SV_WriteClientdataMotion(ent, msg, bits, stats);
    if (SV_SendsFullClientdata(sv.protocol))
        SV_WriteClientdataInventory(msg, bits, stats);
}

void SV_CollectCustomStats(prvm_edict_t *ent, int stats[SV_MAXSTATS])
{
    if (!sv_customstats)
        return;
    prvm_prog_t *prog = SV_ClientdataProg();
    // sv_customstats_last is the highest index in use, not a count, hence the inclusive test. A
    // negative value runs no pass.
    for (int k = 0; k <= sv_customstats_last; k++) {
        const sv_customstat_t &record = sv_customstats[k];
        const int stat = SV_FIRST_CUSTOMSTAT + k;
        const prvm_cell_t *value = ent->fields + record.fieldoffset;
        switch (record.type) {
        case SV_CUSTOMSTAT_STRING: {
            // A string fills four consecutive stats starting at its own, so it must begin at least
            // four below the end of the array. Any record registered for the next three numbers is
            // handled later and overwrites part of the text.
            assert(stat + 4 <= SV_MAXSTATS);
            // Unsigned bytes, as the client unpacks them: a signed byte of 128
            // or more would borrow from its neighbour and garble UTF-8.
            std::uint8_t text[SV_CUSTOMSTAT_TEXTBYTES] = {};
            // Copies at most 15 bytes. The array starts zeroed, so longer text is cut and still
            // ends in a zero byte.
            std::strncpy(reinterpret_cast<char *>(text), PRVM_GetString(prog, value->i), sizeof(text) - 1);
            for (int i = 0; i < 4; i++) {
                const std::uint8_t *c = text + 4 * i;
                // The first character goes into the lowest byte, whatever the host's byte order:
                // "abcd" becomes 0x64636261. The last byte is shifted as unsigned so that a value
                // of 128 or more does not overflow an int.
                stats[stat + i] = int(c[0] | c[1] << 8 | c[2] << 16 | std::uint32_t(c[3]) << 24);
            }
            break;
        }
        // Sends the truncated number, so 2.75 arrives as 2. This differs from the movement
        // variables, which send the float's bits.
        case SV_CUSTOMSTAT_FLOAT: stats[stat] = VM_TruncateToInt(value->f); break;
        case SV_CUSTOMSTAT_INTEGER: stats[stat] = value->i; break;
        // A record of another type leaves the stat as SV_WriteClientdataToMessage filled it.
        default: break;
        }
    }
}
