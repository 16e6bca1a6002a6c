// entityframe_cszh.cpp - client-script entity frames with their loss
// recovery, and the client's stats.
#include "net/entityframe_cszh.h"

#include <algorithm>
#include <cstring>

#include "core/common.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "client/cl_entities.h"
#include "net/entityframe.h"
#include "net/netconn.h"
#include "net/protocol.h"
#include "server/server.h"
#include "server/sv_send.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_exec.h"

namespace {

constexpr int CSZH_REMOVE = 0x8000;
constexpr int CSZH_BUDGET_RESERVE = 24;    // bytes kept free below the maximum for the rest of the frame
constexpr int CSZH_START_ROOM = 32;        // bytes a frame needs to begin
constexpr int CSZH_ENTRY_ROOM = 17;        // bytes left after an entry for another to be tried
constexpr std::int32_t CSZH_REMOVED = -1;  // logged flags of a removal
constexpr int CSZH_RELIABLE_STATS[] = {11, 12, 13, 14, 16, 21};

// Scratch of the loss recovery and of one SendEntity's entry: the server's
// send work is not re-entrant.
constinit std::int32_t cszh_lostflags[MAX_EDICTS] = {};
constinit unsigned char cszh_entry[SV_MESSAGEBUFFERSIZE] = {};

prvm_prog_t *CSZH_Prog()
{
    return &prvm_prog_list[PRVM_SERVERPROG];
}

int CSZH_SendEntityFunction(int n)
{
    prvm_prog_t *prog = CSZH_Prog();
    if (!prog->loaded || n >= prog->num_edicts)
        return 0;
    return PRVM_EdictField(prog, &prog->edicts[n], PRVM_FIELD_SendEntity)->i;
}

// One frame being written for a client.
struct cszh_writer_t {
    server_client_t *client;
    msgbuffer_t *msg;
    int budget;
    cszh_frame_log_t *log;
    bool written = false;                  // the svc_cszhentities byte is in the message
};

void CSZH_Log(cszh_writer_t &w, int n, std::int32_t flags)
{
    w.log->entities[w.log->count] = std::uint16_t(n);
    w.log->send_flags[w.log->count] = flags;
    w.log->count++;
}

// Starts the message's entity section when it has not begun.
void CSZH_BeginSection(cszh_writer_t &w)
{
    if (!w.written)
        SZ_WriteByte(w.msg, svc_cszhentities);
    w.written = true;
}

// The client no longer holds the entity.
void CSZH_WriteRemoval(cszh_writer_t &w, int n)
{
    CSZH_BeginSection(w);
    SZ_WriteShort(w.msg, n | CSZH_REMOVE);
    w.client->cszh_entity_flags[n] &= std::uint8_t(~(CSZH_FLAG_REMOVE | CSZH_FLAG_OFFER | CSZH_FLAG_HELD));
    CSZH_Log(w, n, CSZH_REMOVED);
}

// Runs the entity's SendEntity into the scratch entry, its number first, so
// that a write past the datagram's store overflows the scratch alone, never
// the message already built. True when it accepted.
bool CSZH_RunSendEntity(msgbuffer_t *entry, int n, int function, std::int32_t sendflags)
{
    *entry = {.data = cszh_entry, .maxsize = int(sizeof(cszh_entry))};
    SZ_WriteShort(entry, n);
    prvm_prog_t *prog = CSZH_Prog();
    msgbuffer_t *const destination = sv.entity_message;
    sv.entity_message = entry;
    entry->allowoverflow = 1;
    PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i = n;
    prog->globals[OFS_PARM0].i = sv.client_entity_number;
    prog->globals[OFS_PARM0 + 3].f = float(sendflags);
    SVVM_ExecuteProgram(prog, function, "Null SendEntity\n");
    entry->allowoverflow = 0;
    sv.entity_message = destination;
    return prog->globals[OFS_RETURN].f != 0;
}

enum cszh_offer_t { CSZH_OFFER_NONE, CSZH_OFFER_WRITTEN, CSZH_OFFER_DROPPED };

// Offers the entity to its SendEntity for the flags owed. A SendEntity may
// drop the client being served: then nothing of the slot is touched again.
cszh_offer_t CSZH_Offer(cszh_writer_t &w, int n, int function)
{
    server_client_t *c = w.client;
    const sv_servedclient_t served = SV_ServedClient(c);
    std::uint8_t &flags = c->cszh_entity_flags[n];
    const std::int32_t sendflags = (flags & CSZH_FLAG_HELD) ? c->cszh_send_flags[n] : CSZH_SENDFLAGS_EVERYTHING;
    msgbuffer_t entry;
    const bool sent = CSZH_RunSendEntity(&entry, n, function, sendflags);
    if (!SV_StillServed(served))
        return CSZH_OFFER_DROPPED;
    if (sent) {
        const int size = w.msg->cursize + (w.written ? 0 : 1) + entry.cursize;
        if (entry.overflowed || w.budget < size + 2)
            return CSZH_OFFER_NONE;        // waits for a frame with more room
        CSZH_BeginSection(w);
        SZ_Write(w.msg, entry.data, entry.cursize);
        c->cszh_send_flags[n] = 0;
        CSZH_Log(w, n, sendflags);
        flags = std::uint8_t((flags & ~(CSZH_FLAG_REMOVE | CSZH_FLAG_OFFER)) | CSZH_FLAG_SENT | CSZH_FLAG_HELD);
        return CSZH_OFFER_WRITTEN;
    }
    c->cszh_send_flags[n] = 0;
    if (!(flags & CSZH_FLAG_HELD)) {
        flags &= std::uint8_t(~(CSZH_FLAG_REMOVE | CSZH_FLAG_OFFER));
        return CSZH_OFFER_NONE;
    }
    // It declined while the client holds it: a removal in its place.
    CSZH_WriteRemoval(w, n);
    return CSZH_OFFER_WRITTEN;
}

// With no entity listed: every held one is to be removed, and every one is
// owed everything; how many are to be removed. Branch-free, for the usual case.
int CSZH_RemoveHeld(server_client_t *c)
{
    int removals = 0;
    for (int n = 1; n < c->cszh_max_entity; n++) {
        std::uint8_t &flags = c->cszh_entity_flags[n];
        const int held = (flags & CSZH_FLAG_HELD) ? 1 : 0;
        flags = std::uint8_t((flags & ~(CSZH_FLAG_REMOVE | CSZH_FLAG_OFFER)) | (held ? CSZH_FLAG_REMOVE : 0));
        removals += held;
        c->cszh_send_flags[n] = CSZH_SENDFLAGS_EVERYTHING;
    }
    return removals;
}

// Marks the entities to offer or to remove; returns how many it marked.
int CSZH_VisibilityPass(server_client_t *c, int numnumbers, const std::uint16_t *numbers)
{
    if (!numnumbers)
        return CSZH_RemoveHeld(c);
    int listed = 0, marked = 0;
    for (int n = 1; n < c->cszh_max_entity; n++) {
        while (listed < numnumbers && numbers[listed] < n)
            listed++;
        std::uint8_t &flags = c->cszh_entity_flags[n];
        const bool held = flags & CSZH_FLAG_HELD;
        flags &= std::uint8_t(~(CSZH_FLAG_REMOVE | CSZH_FLAG_OFFER));
        if (listed < numnumbers && numbers[listed] == n && CSZH_SendEntityFunction(n)) {
            flags |= CSZH_FLAG_OFFER;
            marked++;
            continue;
        }
        if (held) {
            flags |= CSZH_FLAG_REMOVE;
            marked++;
        }
        c->cszh_send_flags[n] = CSZH_SENDFLAGS_EVERYTHING;
    }
    return marked;
}

// Frees the frame's log again when nothing went into it.
void CSZH_ReleaseLog(server_client_t *c, int frame)
{
    const int previous = (c->cszh_frame_index + CSZH_FRAMES - 1) % CSZH_FRAMES;
    if (c->cszh_frames[previous].frame != frame) {
        Con_Printf("Trying to dealloc the wrong entity frame\n");
        return;
    }
    c->cszh_frames[previous].frame = -1;
    c->cszh_frame_index = previous;
}

} // namespace

void EntityFrameCSZH_ResetClient(server_client_t *client)
{
    std::memset(client->cszh_entity_flags, 0, sizeof(client->cszh_entity_flags));
    std::fill(std::begin(client->cszh_send_flags), std::end(client->cszh_send_flags), CSZH_SENDFLAGS_EVERYTHING);
    for (cszh_frame_log_t &log : client->cszh_frames) {
        log.frame = -1;
        log.count = 0;
    }
    client->cszh_max_entity = 0;
    client->cszh_frame_index = 0;
    client->cszh_base_frame = -1;
}

bool EntityFrameCSZH_WriteFrame(msgbuffer_t *msg, int maxsize, int numnumbers, const std::uint16_t *numbers,
                                int frame)
{
    server_client_t *c = current_client;
    cszh_frame_log_t *log = &c->cszh_frames[c->cszh_frame_index];
    c->cszh_frame_index = (c->cszh_frame_index + 1) % CSZH_FRAMES;
    log->frame = frame;
    log->count = 0;
    if (c->cszh_base_frame == -1)
        c->cszh_base_frame = frame;
    cszh_writer_t w{c, msg, maxsize - CSZH_BUDGET_RESERVE, log};
    if (msg->cursize + CSZH_START_ROOM >= w.budget)
        return false;
    const prvm_prog_t *prog = CSZH_Prog();
    c->cszh_max_entity = std::max(c->cszh_max_entity, prog->loaded ? prog->num_edicts : 0);
    // Unmarked entities take no entry: with none marked the walk is spared.
    const int marked = CSZH_VisibilityPass(c, numnumbers, numbers);

    bool full = false;
    for (int n = 1; marked && n < c->cszh_max_entity && log->count < CSZH_LOGENTRIES && !full; n++) {
        const std::uint8_t flags = c->cszh_entity_flags[n];
        const int start = msg->cursize;
        std::int32_t printed = 0;
        if (flags & CSZH_FLAG_REMOVE) {
            CSZH_WriteRemoval(w, n);
            c->cszh_send_flags[n] = CSZH_SENDFLAGS_EVERYTHING;
        } else if (flags & CSZH_FLAG_OFFER) {
            const int function = CSZH_SendEntityFunction(n);
            if (!c->cszh_send_flags[n] || !function)
                continue;
            const cszh_offer_t offer = CSZH_Offer(w, n, function);
            if (offer == CSZH_OFFER_DROPPED)
                return false;
            if (offer == CSZH_OFFER_NONE)
                continue;
            printed = log->send_flags[log->count - 1];
        } else {
            continue;
        }
        if (developer_networkentities.integer >= 2)
            EntityFrame_PrintSentEntity(msg->cursize - start, n, std::uint32_t(std::max(printed, 0)));
        if (msg->cursize + CSZH_ENTRY_ROOM >= w.budget) {
            SZ_WriteShort(msg, 0);
            full = true;
        }
    }
    if (w.written && !full)
        SZ_WriteShort(msg, 0);
    if (!log->count)
        CSZH_ReleaseLog(c, frame);
    return w.written;
}

namespace {

// The ring slots from the oldest, as far as the newest.
template <typename F>
void CSZH_ForEachSlotFrom(const server_client_t *c, int first, F visit)
{
    const int newest = (c->cszh_frame_index + CSZH_FRAMES - 1) % CSZH_FRAMES;
    for (int k = first;; k = (k + 1) % CSZH_FRAMES) {
        visit(c->cszh_frames[k]);
        if (k == newest)
            return;
    }
}

void CSZH_RecoverFrom(server_client_t *c, int first, int frame)
{
    std::memset(cszh_lostflags, 0, sizeof(cszh_lostflags));
    CSZH_ForEachSlotFrom(c, first, [frame](const cszh_frame_log_t &log) {
        if (log.frame == -1)
            return;
        if (log.frame < frame) {
            Con_Printf("CSZH entity DB encountered a frame from the past when recovering from PL...?\n");
            return;
        }
        for (int i = 0; i < log.count; i++) {
            std::int32_t &lost = cszh_lostflags[log.entities[i]];
            const std::int32_t sent = log.send_flags[i];
            if (log.frame == frame)
                lost = sent == CSZH_REMOVED ? CSZH_REMOVED : (lost == CSZH_REMOVED ? lost : lost | sent);
            else if (sent == CSZH_REMOVED || lost == CSZH_REMOVED)
                lost = 0;                  // a later removal, or a later full send after the lost removal
            else
                lost &= ~sent;
        }
    });
    const int limit = std::min(c->cszh_max_entity, MAX_EDICTS);
    for (int n = 0; n < limit; n++) {
        if (cszh_lostflags[n] == CSZH_REMOVED)
            c->cszh_entity_flags[n] |= CSZH_FLAG_HELD;
        else
            c->cszh_send_flags[n] |= cszh_lostflags[n];
    }
}

} // namespace

void EntityFrameCSZH_LostFrame(server_client_t *client, int frame)
{
    server_client_t *c = client;
    if (c->cszh_base_frame == -1 || c->cszh_base_frame > frame)
        return;
    int oldest = -1, newest = -1;
    for (int i = 0; i < CSZH_FRAMES; i++) {
        const int k = (c->cszh_frame_index + i) % CSZH_FRAMES;
        const int f = c->cszh_frames[k].frame;
        if (f == frame) {
            CSZH_RecoverFrom(c, k, frame);
            return;
        }
        if (f == -1)
            continue;
        if (oldest == -1 || f < oldest) oldest = f;
        newest = std::max(newest, f);
    }
    if (oldest != -1 && oldest < frame)
        return;                            // nothing was sent in that frame
    Con_DevPrintf("CSZH entity DB: lost a frame too early to do any handling (resending ALL)...\n");
    Con_DevPrintf("Lost frame = %d\n", frame);
    Con_DevPrintf("Entity DB = %d to %d\n", oldest, newest);
    const int limit = std::min(c->cszh_max_entity, MAX_EDICTS);
    for (int n = 0; n < limit; n++) {
        if (!(c->cszh_entity_flags[n] & CSZH_FLAG_SENT))
            continue;
        c->cszh_send_flags[n] = CSZH_SENDFLAGS_EVERYTHING;
        if (!CSZH_SendEntityFunction(n))
            c->cszh_entity_flags[n] |= CSZH_FLAG_HELD;
    }
    c->cszh_base_frame = -1;
}

void EntityFrameCSZH_LostFrames(server_client_t *client, int first, int last)
{
    // Reports before the first log kept return at once; after the first
    // one that gets past that, only a frame with a log of its own recovers
    // anything, as an older log then always exists.
    if (client->cszh_base_frame == -1)
        return;
    const int start = std::max(first, client->cszh_base_frame);
    if (start > last)
        return;
    int frames[CSZH_FRAMES];
    int count = 0;
    for (const cszh_frame_log_t &log : client->cszh_frames)
        if (log.frame > start && log.frame <= last)
            frames[count++] = log.frame;
    std::sort(frames, frames + count);
    count = int(std::unique(frames, frames + count) - frames);
    EntityFrameCSZH_LostFrame(client, start);
    for (int i = 0; i < count; i++)
        EntityFrameCSZH_LostFrame(client, frames[i]);
}

void Protocol_UpdateClientStats(const int *stats)
{
    server_client_t *c = current_client;
    for (int i = 0; i < SV_MAXSTATS; i++) {
        if (c->stats[i] == stats[i])
            continue;
        c->stats[i] = stats[i];
        c->stat_changed_bits[i >> 5] |= 1u << (i & 31);
    }
}

void Protocol_WriteStatsReliable()
{
    server_client_t *c = current_client;
    if (!c->connection)
        return;
    for (int i : CSZH_RELIABLE_STATS) {
        std::uint32_t &word = c->stat_changed_bits[i >> 5];
        const std::uint32_t bit = 1u << (i & 31);
        if (!(word & bit))
            continue;
        word &= ~bit;
        SZ_WriteByte(&c->connection->message, svc_updatestat);
        SZ_WriteByte(&c->connection->message, i);
        SZ_WriteLong(&c->connection->message, c->stats[i]);
    }
}
