// entityframe4.cpp - entity frames against an acknowledged reference: the
// database of reference and commits, the server's range writer and the
// client's reader.
#include "net/entityframe4.h"

#include <algorithm>
#include <new>

#include "client/cl_entities.h"
#include "client/client.h"
#include "core/common.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/zone.h"
#include "net/entityframe.h"
#include "net/netconn.h"
#include "vm/progsvm.h"

// ---- the database ----

entityframe4_database_t *EntityFrame4_AllocDatabase(mempool_t *pool)
{
    auto *d = new (Mem_Alloc(pool, nullptr, sizeof(entityframe4_database_t))) entityframe4_database_t{};
    d->pool = pool;
    return d;
}

void EntityFrame4_FreeDatabase(entityframe4_database_t *d)
{
    for (entity_commit_t &c : d->commits)
        if (c.states)
            Mem_Free(c.states);
    if (d->reference_states)
        Mem_Free(d->reference_states);
    Mem_Free(d);
}

static void EntityFrame4_DefaultState(entity_state_t *s, int number)
{
    *s = entity_state_defaults;
    s->number = std::uint16_t(number);
}

void EntityFrame4_ResetDatabase(entityframe4_database_t *d)
{
    d->reference_frame = -1;
    for (int i = 0; i < d->reference_capacity; i++)
        EntityFrame4_DefaultState(&d->reference_states[i], i);
    for (entity_commit_t &c : d->commits)
        c.state_count = 0;
}

entity_state_t *EntityFrame4_ReferenceState(entityframe4_database_t *d, int number)
{
    if (number >= d->reference_capacity) {
        // The multiple of 8 at or above number + 8, and at least double: growing
        // by a few entries at a time copies the array over and over as a walk
        // through thousands of entity numbers grows it.
        const int capacity = std::max((number + 8 + 7) & ~7, d->reference_capacity * 2);
        d->reference_states = static_cast<entity_state_t *>(
            Mem_Alloc(d->pool, d->reference_states, sizeof(entity_state_t) * std::size_t(capacity)));
        for (int i = d->reference_capacity; i < capacity; i++)
            EntityFrame4_DefaultState(&d->reference_states[i], i);
        d->reference_capacity = capacity;
    }
    return &d->reference_states[number];
}

void EntityFrame4_AddToCommit(entityframe4_database_t *d, const entity_state_t *s)
{
    entity_commit_t *c = d->current_commit;
    if (c->state_count == c->capacity) {
        c->capacity = c->capacity ? c->capacity * 2 : 8;  // doubling, as the reference grows
        c->states = static_cast<entity_state_t *>(
            Mem_Alloc(d->pool, c->states, sizeof(entity_state_t) * std::size_t(c->capacity)));
    }
    c->states[c->state_count++] = *s;
}

// " %i" for the frame of each commit in use.
static void EntityFrame4_PrintCommits(const entityframe4_database_t *d)
{
    for (const entity_commit_t &c : d->commits)
        if (c.state_count)
            Con_Printf(" %i", c.frame);
}

static void EntityFrame4_ApplyCommit(entityframe4_database_t *d, const entity_commit_t &c)
{
    const bool verbose = developer_networkentities.integer >= 3;
    for (int i = 0; i < c.state_count; i++) {
        const entity_state_t &s = c.states[i];
        entity_state_t *ref = EntityFrame4_ReferenceState(d, s.number);
        if (verbose && ref->active != s.active)
            Con_Printf(s.active ? "commit entity %i has become active (modelindex %i)\n"
                                : "commit entity %i has become inactive (modelindex %i)\n",
                       int(s.number), int(s.modelindex));
        *ref = s;
    }
    d->reference_frame = c.frame;
}

bool EntityFrame4_AckFrame(entityframe4_database_t *d, int frame)
{
    // The reference first: every frame names -1 until the first
    // acknowledgement arrives, and a reset on each would free the commit
    // that acknowledgement is about to make the reference.
    if (frame == d->reference_frame)
        return true;
    if (frame == -1) {
        EntityFrame4_ResetDatabase(d);
        return true;
    }
    // A commit holds only its range, coded against the reference of its
    // time; on another reference it would mix two histories. The client
    // applies the references its frames name, each on the one before, so a
    // server that applies only such chained commits holds what the client
    // holds: a frame coded against an older reference counts as not held.
    bool found = false;
    for (entity_commit_t &c : d->commits) {
        if (!c.state_count || c.frame > frame)
            continue;
        if (c.frame == frame && c.reference == d->reference_frame) {
            EntityFrame4_ApplyCommit(d, c);
            found = true;
        }
        c.state_count = 0;
    }
    if (developer_networkentities.integer >= 1) {
        Con_Printf("ack ref:%i database updated to: ref:%i commits:", frame, d->reference_frame);
        EntityFrame4_PrintCommits(d);
        Con_Printf("\n");
    }
    return found;
}

// ---- the server's writer ----

static entity_commit_t *EntityFrame4_FirstFreeCommit(entityframe4_database_t *d)
{
    for (entity_commit_t &c : d->commits)
        if (!c.state_count)
            return &c;
    return nullptr;
}

// The entry for entity number against its reference, into scratch; gives
// what the client will hold after it, which the commit keeps.
static entity_state_t EntityFrame4_WriteEntry(msgbuffer_t *scratch, int number, const entity_state_t &ref,
                                              const entity_state_t *listed)
{
    if (listed) {
        const std::uint32_t bits = EntityFrame_WriteUpdate(listed, scratch, &ref);
        if (bits)
            return EntityFrame_CarriedState(&ref, listed, bits);
    } else if (ref.active == 1) {
        SZ_WriteShort(scratch, number | 0x8000);
    }
    if (!scratch->cursize)
        return ref;                        // nothing sent: the reference stands
    entity_state_t removed;
    EntityFrame4_DefaultState(&removed, number);
    return removed;
}

bool EntityFrame4_WriteFrame(msgbuffer_t *msg, int maxsize, entityframe4_database_t *d, int numstates,
                             const entity_state_t *const *states)
{
    if (maxsize - msg->cursize < 24)
        return false;
    entity_commit_t *commit = EntityFrame4_FirstFreeCommit(d);
    if (!commit) {
        // Every commit waits for an acknowledgement that may never come (the
        // client acknowledges each frame once): start again from nothing.
        EntityFrame4_ResetDatabase(d);
        commit = &d->commits[0];
    }
    d->current_commit = commit;
    commit->frame = ++d->latest_frame;
    commit->reference = d->reference_frame;
    SZ_WriteByte(msg, svc_entities);
    SZ_WriteLong(msg, d->reference_frame);
    SZ_WriteLong(msg, commit->frame);
    if (developer_networkentities.integer >= 10) {
        Con_Printf("send svc_entities num:%i ref:%i (database: ref:%i commits:", commit->frame, d->reference_frame,
                   d->reference_frame);
        EntityFrame4_PrintCommits(d);
        Con_Printf(")\n");
    }

    const prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    const int count = prog->loaded ? prog->num_edicts : 0;
    const int start = d->next_entity >= 2 && d->next_entity < count ? d->next_entity : 1;
    SZ_WriteShort(msg, start);
    const int budget = maxsize - 4;        // the end marker always fits
    unsigned char scratchbytes[ENTITYFRAME_ENTRY_MAX];
    msgbuffer_t scratch = {};
    scratch.data = scratchbytes;
    scratch.maxsize = sizeof(scratchbytes);
    int listed = 0;
    int number = start;
    for (; number < count; number++) {
        if (EntityFrame_HasSendEntity(number))
            continue;
        const entity_state_t &ref = *EntityFrame4_ReferenceState(d, number);   // lasts: the reference grows only here
        while (listed < numstates && states[listed]->number < number)
            listed++;
        const entity_state_t *s = listed < numstates && states[listed]->number == number ? states[listed] : nullptr;
        SZ_Clear(&scratch);
        const entity_state_t carried = EntityFrame4_WriteEntry(&scratch, number, ref, s);
        if (scratch.cursize > budget - msg->cursize)
            break;
        EntityFrame4_AddToCommit(d, &carried);
        SZ_Write(msg, scratchbytes, scratch.cursize);
    }
    d->next_entity = number;
    SZ_WriteShort(msg, 0x8000);
    SZ_WriteShort(msg, number);
    d->current_commit = nullptr;
    return true;
}

// ---- the client's reader ----

enum entityframe4_entry_t { ENTRY4_COPY, ENTRY4_REMOVE, ENTRY4_UPDATE };

// The last free commit, else the oldest, taken for frame. The server
// numbers its frames one by one and keeps at most 64 commits, so once it has
// written this frame it holds none older than frame - 63: of 64 commits and
// this frame, the oldest can never become the reference.
static entity_commit_t *EntityFrame4_TakeCommit(entityframe4_database_t *d, int frame)
{
    entity_commit_t *taken = &d->commits[ENTITYFRAME4_COMMITS - 1];
    for (int i = ENTITYFRAME4_COMMITS - 1; i >= 0; i--) {
        entity_commit_t &c = d->commits[i];
        if (!c.state_count) {
            taken = &c;
            break;
        }
        if (c.frame < taken->frame)
            taken = &c;
    }
    taken->frame = frame;
    taken->state_count = 0;
    taken->reference = d->reference_frame;
    return taken;
}

// Reads an update entry's mask and fields over s.
static void EntityFrame4_ReadEntry(entity_state_t *s)
{
    const std::uint32_t bits = EntityFrame_ReadMaskBytes(&cl_netmessage);
    EntityFrame_ReadFields(s, bits, &cl_netmessage, cls.protocol);
}

// One entity number of the covered range. Without a commit (a skipped
// frame) or beyond the client's entities only an update's bytes are read.
static void EntityFrame4_CL_Entity(entityframe4_database_t *d, int number, entityframe4_entry_t entry)
{
    if (!d->current_commit || number >= cl.num_entities) {
        if (entry == ENTRY4_UPDATE) {
            // The widths follow the flags it holds; the current state is the best guess.
            entity_state_t scratch = number < cl.num_entities ? cl.entities[number].state_current : entity_state_defaults;
            EntityFrame4_ReadEntry(&scratch);
        }
        return;
    }
    const int verbosity = developer_networkentities.integer;
    cl_entity_t &ent = cl.entities[number];
    ent.state_previous = ent.state_current;
    entity_state_t &s = ent.state_current;
    s = *EntityFrame4_ReferenceState(d, number);
    if (entry == ENTRY4_COPY) {
        if (verbosity >= 4)
            Con_Printf("entity %i: copy\n", number);
    } else if (entry == ENTRY4_REMOVE) {
        s = entity_state_defaults;
        if (verbosity >= 2)
            Con_Printf("entity %i: remove\n", number);
    } else {
        s.active = 1;
        EntityFrame4_ReadEntry(&s);
        if (verbosity >= 2)
            Con_Printf("entity %i: update\n", number);
    }
    ent.updated = s.active != 0;
    s.time = cl.mtime[0];
    s.number = std::uint16_t(number);
    if (s.active)
        CL_UpdateEntityLerpHistory(number);
    EntityFrame4_AddToCommit(d, &s);
    if (verbosity >= 2 && ent.state_previous.active != s.active)
        Con_Printf(s.active ? "entity #%i has become active\n" : "entity #%i has become inactive\n", number);
}

// An entry or the end number at or past the client's entities makes room.
static void EntityFrame4_CL_Reach(int number)
{
    if (number < cl.num_entities)
        return;
    CL_ExpandEntities(number);
    cl.num_entities = number + 1;
}

// The entries from start: each number without an entry copies its
// reference; the end marker closes the range. A read error stops it.
static void EntityFrame4_CL_ReadEntries(entityframe4_database_t *d, int start)
{
    msgbuffer_t *m = &cl_netmessage;
    int position = start;
    for (;;) {
        const int word = SZ_ReadShort(m) & 0xffff;
        if (m->badread)
            return;
        if (word == 0x8000) {
            const int end = SZ_ReadShort(m) & 0xffff;
            if (m->badread)
                return;
            EntityFrame4_CL_Reach(end);
            for (; position < end; position++)
                EntityFrame4_CL_Entity(d, position, ENTRY4_COPY);
            return;
        }
        const int number = word & 0x7fff;
        const entityframe4_entry_t entry = word & 0x8000 ? ENTRY4_REMOVE : ENTRY4_UPDATE;
        if (entry == ENTRY4_UPDATE)
            EntityFrame4_CL_Reach(number);
        for (; position < number; position++)
            EntityFrame4_CL_Entity(d, position, ENTRY4_COPY);
        EntityFrame4_CL_Entity(d, number, entry);
        if (position <= number)
            position = number + 1;
    }
}

void EntityFrame4_CL_ReadFrame()
{
    msgbuffer_t *m = &cl_netmessage;
    if (!cl.entityframe4_database)
        cl.entityframe4_database = EntityFrame4_AllocDatabase(cls.level_pool);
    entityframe4_database_t *d = cl.entityframe4_database;
    const int reference = SZ_ReadLong(m);
    const int frame = SZ_ReadLong(m);
    const int start = SZ_ReadShort(m) & 0xffff;
    if (m->badread)
        return;
    if (developer_networkentities.integer >= 10) {
        Con_Printf("recv svc_entities num:%i ref:%i database: ref:%i commits:", frame, reference, d->reference_frame);
        EntityFrame4_PrintCommits(d);
        Con_Printf("\n");
    }
    const bool skip = !EntityFrame4_AckFrame(d, reference);
    if (skip) {
        Con_Printf("EntityFrame4_CL_ReadFrame: reference frame invalid (VERY BAD ERROR), this update will be skipped\n");
    } else {
        // A skipped frame is not acknowledged: the server, hearing nothing,
        // fills its commits and starts again from nothing, which the reset
        // below meets.
        d->current_commit = EntityFrame4_TakeCommit(d, frame);
        CL_RecordEntityFrameAck(frame);
    }
    EntityFrame4_CL_ReadEntries(d, start);
    d->current_commit = nullptr;
    if (skip)
        EntityFrame4_ResetDatabase(d);
}
