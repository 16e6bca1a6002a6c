// entityframe_kj.cpp - the internet-play variant's entity readers. The engine
// never serves that protocol, so there is no writer.
#include "net/entityframe_kj.h"

#include <algorithm>
#include <new>

#include "client/cl_entities.h"
#include "client/client.h"
#include "core/common.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/zone.h"
#include "net/netconn.h"
#include "screen/view.h"

// Decodes player infos and packet entities from cl_netmessage into cl.entities. A player info is
// built from defaults and stored in its entity at once. Packet entities are first merged, from a
// kept snapshot or the baselines plus the sent changes, into a new snapshot in the database's
// ring, and EntityFrameKJ_Apply then copies that to the entities and expires the ones it lacks.
// Sequence numbers in cls and cl choose both the slot to fill and the base to read. Fields must be
// read in exactly this order, since each read moves the message on.
entityframekj_database_t *EntityFrameKJ_AllocDatabase(mempool_t *pool)
{
    void *p = Mem_Alloc(pool, nullptr, sizeof(entityframekj_database_t));
    return new (p) entityframekj_database_t{};
}

void EntityFrameKJ_FreeDatabase(entityframekj_database_t *d)
{
    // The object was placed in pool memory, so it goes back through Mem_Free, not delete.
    Mem_Free(d);
}

static bool EntityFrameKJ_Verbose()
{
    return developer_networkentities.integer >= 2;
}

// The effects byte: players carry its 0x10 and 0x20 as flag_effects instead.
static void EntityFrameKJ_ConvertEffects(entity_state_t &s, int byte)
{
    // Callers must set s.number first, because it decides where 0x10 and 0x20 end up.
    const bool player = s.number <= cl.maxclients;
    s.effects = std::uint32_t(byte & 0x3);
    if (byte & 0x10) {
        if (player) s.flag_effects = 1;
        else s.effects |= 0x10;
    }
    if (byte & 0x20) {
        // For a player, 0x10 alone gives 1, 0x20 alone 2 and both 3.
        if (player) s.flag_effects = (byte & 0x10) ? 3 : 2;
        else s.effects |= 0x20;
    }
    // A priority chain: 0x80 keeps 0x40 beside it, either one hides 0x4 and 0x8, and 0x4 hides
    // 0x8. So 0xCD yields 0xC1, and 0x0C yields 0x4.
    if (byte & 0x80) s.effects |= 0x80 | std::uint32_t(byte & 0x40);
    else if (byte & 0x40) s.effects |= 0x40;
    else if (byte & 0x4) s.effects |= 0x4;
    else if (byte & 0x8) s.effects |= 0x8;
}

void EntityStateKJ_ClearPlayerMarks()
{
    // The entity array may be shorter than the player range, so the loop stops at its last slot.
    const int last = std::min(cl.maxclients, cl.entity_capacity - 1);
    for (int i = 1; i <= last; i++)
        cl.entities[i].updated = 0;
}

struct kj_playermove_t {
    float pitch = 0;
    float yaw = 0;
};

static kj_playermove_t EntityStateKJ_ReadMove(msgbuffer_t *m)
{
    kj_playermove_t move;
    const int bits = SZ_ReadByte(m);
    if (bits & 0x1) move.pitch = SZ_ReadAngleShort(m);
    // The wire order is not the bit order: the 0x80 angle comes before the 0x2 one.
    if (bits & 0x80) move.yaw = SZ_ReadAngleShort(m);
    // This and the values after it are read only to advance the message; skipping one would
    // misalign the rest of it.
    if (bits & 0x2) SZ_ReadAngleShort(m);
    for (int b = 0x4; b <= 0x10; b <<= 1)
        if (bits & b) SZ_ReadShort(m);
    if (bits & 0x20) SZ_ReadByte(m);
    if (bits & 0x40) SZ_ReadByte(m);
    // This last byte has no flag bit and is present in every move.
    SZ_ReadByte(m);
    return move;
}

static void EntityStateKJ_UpdateViewEntity(const float velocity[3], int weaponframe, int flags)
{
    // Slot 0 holds the newest velocity, so it must be shifted to slot 1 before being overwritten.
    std::copy_n(cl.velocity[0], 3, cl.velocity[1]);
    std::copy_n(velocity, 3, cl.velocity[0]);
    cl.stats[STAT_WEAPONFRAME] = weaponframe;
    // Gibbed wins when both flags are set.
    cl.stats[STAT_VIEWHEIGHT] = (flags & KJ_PLAYER_GIBBED) ? 8 : (flags & KJ_PLAYER_DEAD) ? -16 : 22;
}

void EntityStateKJ_ReadPlayerUpdate()
{
    msgbuffer_t *m = &cl_netmessage;
    // Players are sent from 0, but their entities start at 1.
    const int num = SZ_ReadByte(m) + 1;
    CL_ExpandEntities(num);
    // Player infos are not deltas: a field that is not sent takes its default, not its last value.
    entity_state_t s = entity_state_defaults;
    s.active = 1;
    s.number = std::uint16_t(num);
    s.colormap = std::uint8_t(num);
    const int flags = SZ_ReadShort(m) & 0xffff;
    for (float &c : s.origin)
        c = SZ_ReadCoordFixed13(m);
    s.frame = std::uint16_t(SZ_ReadByte(m));
    const int msec = (flags & KJ_PLAYER_MSEC) ? SZ_ReadByte(m) : 0;
    kj_playermove_t move;
    if (flags & KJ_PLAYER_MOVE) move = EntityStateKJ_ReadMove(m);
    float velocity[3] = {};
    for (int i = 0; i < 3; i++)
        if (flags & (KJ_PLAYER_VELX << i)) velocity[i] = SZ_ReadShort(m);
    s.modelindex = std::uint16_t((flags & KJ_PLAYER_MODEL) ? SZ_ReadByte(m) : cl.playermodel);
    if (flags & KJ_PLAYER_SKIN) s.skin = std::uint8_t(SZ_ReadByte(m));
    if (flags & KJ_PLAYER_EFFECTS) EntityFrameKJ_ConvertEffects(s, SZ_ReadByte(m));
    const int weaponframe = (flags & KJ_PLAYER_WEAPONFRAME) ? SZ_ReadByte(m) : 0;

    const bool view = num == cl.viewentity;
    // For the view entity the local view angles replace the ones in the move, which still had to
    // be read.
    const float angles[3] = {view ? cl.viewangles[0] : move.pitch, view ? cl.viewangles[1] : move.yaw, 0};
    // Pitch is reduced to about a thirtieth and negated: 30 becomes -0.999. The roll below uses
    // the unscaled angles.
    s.angles[0] = angles[0] * -0.0333f;
    s.angles[1] = angles[1];
    s.angles[2] = 4 * V_CalcRoll(angles, velocity);
    if (view)
        EntityStateKJ_UpdateViewEntity(velocity, weaponframe, flags);

    cl_entity_t &ent = cl.entities[num];
    // The state is dated back by the sent milliseconds: 50 puts it 0.05 seconds before the message
    // time.
    s.time = cl.mtime[0] - msec * 0.001;
    ent.state_previous = ent.state_current;
    ent.state_current = s;
    ent.updated = s.active;
    if (s.active)
        CL_UpdateEntityLerpHistory(num);
}

// Fields without a bit keep what s already holds, which is the delta base or the baseline.
static void EntityFrameKJ_ReadFields(msgbuffer_t *m, entity_state_t &s, int word, int more)
{
    const bool verbose = EntityFrameKJ_Verbose();
    if (verbose) Con_Printf("ReadFields e%i", s.number);
    if (more & KJ_U_MODEL) {
        s.modelindex = std::uint16_t(SZ_ReadByte(m));
        if (verbose) Con_Printf(" U_MODEL %i", s.modelindex);
    }
    if (word & KJ_U_FRAME) {
        s.frame = std::uint16_t(SZ_ReadByte(m));
        if (verbose) Con_Printf(" U_FRAME %i", s.frame);
    }
    if (more & KJ_U_COLORMAP) {
        s.colormap = std::uint8_t(SZ_ReadByte(m));
        if (verbose) Con_Printf(" U_COLORMAP %i", s.colormap);
    }
    if (more & KJ_U_SKIN) {
        s.skin = std::uint8_t(SZ_ReadByte(m));
        if (verbose) Con_Printf(" U_SKIN %i", s.skin);
    }
    if (more & KJ_U_EFFECTS) {
        EntityFrameKJ_ConvertEffects(s, SZ_ReadByte(m));
        if (verbose) Con_Printf(" U_EFFECTS %i", int(s.effects));
    }
    // Origin and angle alternate per axis.
    static const char *const names[3][2] = {
        {" U_ORIGIN1 %f", " U_ANGLE1 %f"}, {" U_ORIGIN2 %f", " U_ANGLE2 %f"}, {" U_ORIGIN3 %f", " U_ANGLE3 %f"}};
    const bool origin[3] = {(word & KJ_U_ORIGIN1) != 0, (word & KJ_U_ORIGIN2) != 0, (word & KJ_U_ORIGIN3) != 0};
    // The second angle's bit sits in the word, the other two in the optional byte.
    const bool angle[3] = {(more & KJ_U_ANGLE1) != 0, (word & KJ_U_ANGLE2) != 0, (more & KJ_U_ANGLE3) != 0};
    for (int i = 0; i < 3; i++) {
        if (origin[i]) {
            s.origin[i] = SZ_ReadCoordFixed13(m);
            if (verbose) Con_Printf(names[i][0], double(s.origin[i]));
        }
        if (angle[i]) {
            s.angles[i] = SZ_ReadAngleByte(m);
            if (verbose) Con_Printf(names[i][1], double(s.angles[i]));
        }
    }
    // This bit brings no data, so nothing is read for it.
    if (verbose && (more & KJ_U_SOLID)) Con_Printf(" U_SOLID");
    if (verbose) Con_Printf("\n");
}

static void EntityFrameKJ_Add(kj_snapshot_t &snap, const entity_state_t &s)
{
    if (snap.num_entities == MAX_PACKETENTITIES)
        Host_Error("EntityFrameKJ_CL_ReadFrame: newsnap->num_entities == MAX_PACKETENTITIES");
    snap.entities[snap.num_entities++] = s;
}

// The snapshot the move of this sequence asked a delta from, copied out, as
// its slot may be the one being rebuilt; null reads as a full update.
static const kj_snapshot_t *EntityFrameKJ_DeltaBase(entityframekj_database_t *db, kj_snapshot_t &copy,
                                                    bool &tooold)
{
    const unsigned sequence = cls.kj_incoming_sequence;
    // The byte is consumed even when no delta was asked for, as the entity words follow it.
    const int from = SZ_ReadByte(&cl_netmessage) & 63;
    const int asked = cl.kj_delta_sequence[sequence % KJ_UPDATE_BACKUP];
    if (from != (asked & 63))
        Con_Printf("WARNING: from mismatch\n");
    if (asked == -1)
        return nullptr;
    // Unsigned subtraction keeps the age right across a wrap. With outgoing 200, asked 138 is 62
    // old and usable, while 137 is 63 old and refused.
    if (cls.kj_outgoing_sequence - unsigned(asked) >= 63) {
        Con_Printf("delta update too old\n");
        tooold = true;
        return nullptr;
    }
    copy = db->snapshots[unsigned(asked) % KJ_SNAPSHOTS];
    return &copy;
}

static void EntityFrameKJ_Expire(int number)
{
    cl_entity_t &ent = cl.entities[number];
    if (!ent.updated)
        return;
    ent.updated = 0;
    ent.state_current.active = 0;
}

static void EntityFrameKJ_Apply(const kj_snapshot_t &snap)
{
    int highest = 0;
    // The array is grown once for the highest number, before references into it are taken.
    for (std::uint32_t i = 0; i < snap.num_entities; i++)
        highest = std::max(highest, int(snap.entities[i].number));
    CL_ExpandEntities(highest);
    cl.num_entities = std::max(cl.num_entities, highest + 1);

    // Starting past the players leaves their entities out of the expiry. With 8 players and a
    // snapshot of 12 and 15, entities 9 to 11, 13, 14 and those from 16 on expire.
    int next = cl.maxclients + 1;
    for (std::uint32_t i = 0; i < snap.num_entities; i++) {
        const entity_state_t &s = snap.entities[i];
        for (; next < s.number; next++)
            EntityFrameKJ_Expire(next);
        // The maximum stops next from moving back into the player range if the snapshot holds a
        // player's number.
        next = std::max(next, s.number + 1);
        cl_entity_t &ent = cl.entities[s.number];
        ent.state_previous = ent.state_current;
        ent.state_current = s;
        ent.state_current.time = cl.mtime[0];
        CL_UpdateEntityLerpHistory(s.number);
        ent.updated = 1;
    }
    for (; next < cl.num_entities; next++)
        EntityFrameKJ_Expire(next);
}

void EntityFrameKJ_CL_ReadFrame(bool delta)
{
    msgbuffer_t *m = &cl_netmessage;
    if (!cl.entityframekj_database)
        cl.entityframekj_database = EntityFrameKJ_AllocDatabase(cls.level_pool);
    entityframekj_database_t *db = cl.entityframekj_database;
    kj_snapshot_t old;
    bool tooold = false;
    const kj_snapshot_t *base = delta ? EntityFrameKJ_DeltaBase(db, old, tooold) : nullptr;
    kj_snapshot_t &snap = db->snapshots[cls.kj_incoming_sequence % KJ_SNAPSHOTS];
    snap = {};
    cl.kj_valid_sequence = cls.kj_incoming_sequence;
    // A delta that is too old is still parsed, without a base, so that its bytes leave the
    // message.
    if (tooold) {
        snap.invalid = 1;
        cl.kj_valid_sequence = 0;
    }

    const bool verbose = EntityFrameKJ_Verbose();
    const std::uint32_t oldcount = base ? base->num_entities : 0;
    std::uint32_t oldindex = 0;
    for (;;) {
        int word = SZ_ReadShort(m) & 0xffff;
        // A failed read counts as the end marker, otherwise the loop might not stop.
        if (m->badread)
            word = 0;
        const int number = word & 0x1ff;
        // Both lists ascend, so this is a merge. With old entities 3, 7 and 9 and a word for 7, 3
        // is copied here, 7 is updated below, and the closing zero copies 9.
        for (; oldindex < oldcount && (!word || base->entities[oldindex].number < number); oldindex++) {
            if (verbose) Con_Printf("copy %i\n", base->entities[oldindex].number);
            EntityFrameKJ_Add(snap, base->entities[oldindex]);
        }
        if (!word)
            break;
        const bool inold = oldindex < oldcount && base->entities[oldindex].number == number;
        if (word & KJ_U_REMOVE) {
            if (verbose) Con_Printf("remove %i\n", number);
            if (inold) {
                // Stepping over the old entry is what removes it, since it is then never copied.
                oldindex++;
            } else if (!base && !tooold) {
                Con_Printf("WARNING: U_REMOVE %i on full update\n", number);
                cl.kj_valid_sequence = 0;
            }
            continue;
        }
        if (verbose) Con_Printf(inold ? "delta %i\n" : "baseline %i\n", number);
        CL_ExpandEntities(number);
        // An entity missing from the base starts from its baseline, so the array must already
        // reach its number.
        entity_state_t s = inold ? base->entities[oldindex++] : cl.entities[number].state_baseline;
        s.active = 1;
        s.number = std::uint16_t(number);
        const int more = (word & KJ_U_MOREBITS) ? SZ_ReadByte(m) : 0;
        EntityFrameKJ_ReadFields(m, s, word, more);
        EntityFrameKJ_Add(snap, s);
    }
    EntityFrameKJ_Apply(snap);
}
