// sv_send.cpp - the per-client send path: player-info announcements, the
// reliable stream and sign-on stages, and the frame datagram of every client
// (time, client data and stats, queued unreliable data, entities, a download
// chunk), recorded into the client's demo.
#include "server/sv_send.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "client/cl_entities.h"
#include "client/client.h"
#include "core/com_game.h"
#include "core/common.h"
#include "core/console.h"
#include "core/host.h"
#include "net/entityframe.h"
#include "net/entityframe4.h"
#include "net/entityframe5.h"
#include "net/entityframe_cszh.h"
#include "net/netconn.h"
#include "net/netsock.h"
#include "net/protocol.h"
#include "server/server.h"
#include "server/sv_clientdata.h"
#include "server/sv_demo.h"
#include "server/sv_download.h"
#include "server/sv_entitystate.h"
#include "server/sv_send_workers.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_string.h"

constexpr double SV_KEEPALIVE_INTERVAL = 5;    // seconds between keep-alives during sign-on
constexpr int SV_MINRATE = 1000;               // bytes per second
constexpr int SV_LOCALRATE = 1000000000;       // a local player is not paced
constexpr int SV_SPECTATORFRAGS = -666;
constexpr int SV_ENTITYSECTION_MIN = 25;       // datagram room the entity section needs
constexpr int SV_FORCEFRAME_SKIPS = 16;        // empty entity frames before one is forced
constexpr int SV_UNRELIABLE_SMALLMAX = 1400;   // a datagram that is never fragmented
constexpr int SV_RATESIZE_MIN = 128;
constexpr int SV_RATESIZE_MAX = 1428;
constexpr int SV_UDP_MAXPAYLOAD = 65507;       // the most one UDP datagram over IPv4 carries
constexpr int SV_CRYPTO_OVERHEAD = 32;         // the encrypted form's block and padding
// A datagram beyond these never arrives: over UDP, after the header and the
// encryption; over loopback, past what the header's length field frames.
constexpr int SV_UDP_MAXDATAGRAM = SV_UDP_MAXPAYLOAD - NET_HEADERSIZE - SV_CRYPTO_OVERHEAD;
constexpr int SV_LOOPBACK_MAXDATAGRAM = NET_UNRELIABLE_MAX;
constexpr std::uint32_t SV_EF_MUZZLEFLASH = 2;

// Marks the version of a state that carries the exterior-model flag for its
// viewer: the built content with one flag more (built versions stay far below).
constexpr std::uint64_t SV_EXTERIOR_VERSION = 1ull << 63;

// Beside sv.sent_states: the content version of each state this client is sent.
static constinit entityframe5_version_t sv_sentversions[MAX_EDICTS] = {};

// Each entity's state as its exterior-model viewer gets it, with the flag:
// the shared state keeps it clear, so that every client's list may point at
// one state whichever client's pass came last. Filled before use.
union sv_exteriorstates_t {
    char unset;
    entity_state_t states[MAX_EDICTS];
    constexpr sv_exteriorstates_t() : unset(0) {}
};
static constinit sv_exteriorstates_t sv_exteriorstates;

// The client being served, as it stood before its pass ran game code.
static constinit sv_servedclient_t sv_served = {};

struct sv_sizes_t {
    int maxsize = 0;                       // the datagram
    int maxsize2 = 0;                      // a single queued part, a download chunk's ceiling
};

// A slot's datagram between the part of its pass that may run game code and
// the send: in a frame that runs none, the VX5-VX7 entity frames of all
// clients are written at once on the send workers, then sent in slot order.
struct sv_slotdatagram_t {
    msgbuffer_t datagram;
    sv_sizes_t sizes;
    int rate = 0;
    bool entityframe = false;              // the VX5-VX7 writer is due
    bool force = false;
    std::uint32_t sequence = 0;
    int numstates = 0;
    const entity_state_t *const *states = nullptr;
    entityframe5_version_t *versions = nullptr;  // filled when the writer runs
};
static constinit sv_slotdatagram_t sv_slotdatagrams[MAX_SCOREBOARD] = {};
static constinit unsigned char sv_datagramstores[MAX_SCOREBOARD][SV_MESSAGEBUFFERSIZE] = {};

// The frame's deferred slots, in slot order, and their lists of states.
struct sv_deferred_t {
    bool on = false;                       // this frame's passes run no game code
    int slots[MAX_SCOREBOARD] = {};
    int count = 0;
    std::unique_ptr<const entity_state_t *[]> states;
    std::unique_ptr<entityframe5_version_t[]> versions;
    int capacity = 0;                      // of states and versions
    int used = 0;
};
static constinit sv_deferred_t sv_deferred;

sv_servedclient_t SV_ServedClient(const server_client_t *client)
{
    return {.client = client, .connection = client->connection, .active = client->active};
}

bool SV_StillServed(const sv_servedclient_t &served)
{
    return served.client->active == served.active && served.client->connection == served.connection;
}

static prvm_prog_t *SV_SendProg()
{
    return &prvm_prog_list[PRVM_SERVERPROG];
}

// Copies the entity's text field into the slot's store and points the field at it.
static void SV_TakeTextField(prvm_prog_t *prog, prvm_edict_t *ent, prvm_knownfield_t field, char (&store)[128])
{
    prvm_cell_t *cell = PRVM_EdictField(prog, ent, field);
    const char *text = PRVM_GetString(prog, cell->i);
    char copy[sizeof(store)];              // the field often refers to the store itself
    std::snprintf(copy, sizeof(copy), "%s", text ? text : "");
    std::memcpy(store, copy, sizeof(store));
    cell->i = PRVM_SetEngineString(prog, store);
}

void SV_AnnounceName(server_client_t *client)
{
    if (!std::strcmp(client->name, client->announced_name))
        return;
    if (client->begun)
        Host_BroadcastPrintf("%s ^7changed name to %s\n", client->announced_name, client->name);
    std::memcpy(client->announced_name, client->name, sizeof(client->name));
    SZ_WriteByte(&sv.reliable_broadcast, svc_updatename);
    SZ_WriteByte(&sv.reliable_broadcast, int(client - svs.clients));
    SZ_WriteString(&sv.reliable_broadcast, client->name);
    SV_WriteDemoNetname(client);
}

// The camera the script chose; a free or unknown entity means the player's own.
static void SV_UpdateCamera(prvm_prog_t *prog, server_client_t *client, prvm_edict_t *ent, int number)
{
    int camera = PRVM_EdictField(prog, ent, PRVM_FIELD_clientcamera)->i;
    if (camera <= 0)
        return;
    if (camera >= prog->num_edicts || prog->edicts[camera].priv->free)
        camera = number;
    if (camera == client->camera_entity)
        return;
    client->camera_entity = camera;
    if (client->connection) {
        SZ_WriteByte(&client->connection->message, svc_setview);
        SZ_WriteShort(&client->connection->message, camera);
    }
}

static void SV_UpdateFrags(prvm_prog_t *prog, server_client_t *client, prvm_edict_t *ent, int slot)
{
    client->frags = VM_TruncateToInt(PRVM_EdictField(prog, ent, PRVM_FIELD_frags)->f);
    if (game_edition_table[game_edition].fragspectators && client->connection && !client->begun)
        client->frags = SV_SPECTATORFRAGS;
    if (client->frags == client->announced_frags)
        return;
    client->announced_frags = client->frags;
    SZ_WriteByte(&sv.reliable_broadcast, svc_updatefrags);
    SZ_WriteByte(&sv.reliable_broadcast, slot);
    SZ_WriteShort(&sv.reliable_broadcast, client->frags);
}

// Names, colours, model and skin, camera and frags, from the slot's entity.
static void SV_UpdatePlayerInfo(prvm_prog_t *prog, int slot)
{
    server_client_t *client = svs.clients + slot;
    const int number = slot + 1;
    prvm_edict_t *ent = prog->edicts + number;
    client->edict = ent;
    SV_TakeTextField(prog, ent, PRVM_FIELD_netname, client->name);
    SV_AnnounceName(client);
    client->colors = VM_TruncateToInt(PRVM_EdictField(prog, ent, PRVM_FIELD_clientcolors)->f);
    if (client->colors != client->announced_colors) {
        client->announced_colors = client->colors;
        SZ_WriteByte(&sv.reliable_broadcast, svc_updatecolors);
        SZ_WriteByte(&sv.reliable_broadcast, slot);
        SZ_WriteByte(&sv.reliable_broadcast, client->colors);
    }
    SV_TakeTextField(prog, ent, PRVM_FIELD_playermodel, client->playermodel);
    SV_TakeTextField(prog, ent, PRVM_FIELD_playerskin, client->playerskin);
    SV_UpdateCamera(prog, client, ent, number);
    SV_UpdateFrags(prog, client, ent, slot);
}

// The reliable datagram goes to every client in the game, and to those whose
// ClientConnect ran, since the game already treats them as players.
static void SV_SendReliableDatagram()
{
    for (int i = 0; i < svs.maxclients; i++) {
        server_client_t *client = svs.clients + i;
        if (client->connection && (client->begun || client->connect_called))
            SZ_Write(&client->connection->message, sv.reliable_broadcast.data, sv.reliable_broadcast.cursize);
    }
    SZ_Clear(&sv.reliable_broadcast);
}

// The rate the slot is sent at: its own, within 1000 and sv_maxrate.
static int SV_ClientRate(const server_client_t *client)
{
    if (sv_maxrate.integer < SV_MINRATE)
        Cvar_SetValueQuick(&sv_maxrate, SV_MINRATE);
    if (client->rate < SV_MINRATE)
        return SV_MINRATE;
    return std::min(client->rate, sv_maxrate.integer);
}

// The datagram size the rate allows this frame, with the unspent part of the
// burst as slack.
static int SV_RateLimitedSize(const server_client_t *client, int rate)
{
    // The slot stores only rates and bursts that keep the budget finite.
    assert(client->rate >= SV_MINRATE && client->rate_burstsize >= 0);
    const double burst = (1 - net_burstreserve.value) * client->rate_burstsize / client->rate;
    const double slack = std::clamp(host.realtime - client->connection->cleartime, 0.0, std::max(burst, 0.0));
    // The packet's own header is paid from the budget as the send counts it:
    // unpaid, each full packet overdraws the rate by it, and the connection is
    // not clear again until the frame after next. Bounded before the
    // conversion: a long slack at a high sv_maxrate passes any int.
    const double afforded = rate * (sys_ticrate.value + slack) - NET_HEADERSIZE;
    const int budget = int(std::clamp(afforded, 0.0, double(SV_RATESIZE_MAX)));
    if (budget < SV_RATESIZE_MIN + NET_PACKETOVERHEAD)
        return SV_RATESIZE_MIN;
    return budget - NET_PACKETOVERHEAD;
}

static bool SV_PeerIsLoopback(const server_client_t *client)
{
    return NetSock_AddressGetType(&client->connection->peeraddress) == NETADDRESSTYPE_LOOP;
}

static sv_sizes_t SV_DatagramSizes(const server_client_t *client, int *rate)
{
    sv_sizes_t sizes;
    switch (sv.protocol) {
    case PROTOCOL_VX5:
    case PROTOCOL_VX6:
    case PROTOCOL_VX7: {
        const bool limit = net_usesizelimit.integer >= 2 || (net_usesizelimit.integer == 1 && cszh_progsize.integer <= 0);
        sizes.maxsize = limit ? SV_RateLimitedSize(client, *rate) : SV_UNRELIABLE_SMALLMAX;
        sizes.maxsize2 = SV_UNRELIABLE_SMALLMAX;
        break;
    }
    case PROTOCOL_VX4:
    case PROTOCOL_VX3:
    case PROTOCOL_VX2:
    case PROTOCOL_VX1:
        sizes.maxsize = sizes.maxsize2 = SV_MESSAGEBUFFERSIZE;
        break;
    default:
        sizes.maxsize = sizes.maxsize2 = MAX_PACKETFRAGMENT;
        break;
    }
    const bool loopback = SV_PeerIsLoopback(client);
    if (loopback && !sv_ratelimitlocalplayer.integer) {
        *rate = SV_LOCALRATE;
        sizes.maxsize = sizes.maxsize2 = SV_MESSAGEBUFFERSIZE;
    }
    const int ceiling = loopback ? SV_LOOPBACK_MAXDATAGRAM : SV_UDP_MAXDATAGRAM;
    sizes.maxsize = std::min(sizes.maxsize, ceiling);
    sizes.maxsize2 = std::min(sizes.maxsize2, ceiling);
    if (client->download_file)
        sizes.maxsize /= 2;
    return sizes;
}

// Takes whole parts off the front of the unreliable queue: one part may use
// maxsize2, several share half the datagram. Parts that do not fit are lost.
static void SV_AppendQueuedParts(server_client_t *client, msgbuffer_t *datagram, sv_sizes_t sizes)
{
    msgbuffer_t &queue = client->unreliable_message;
    const int n = client->unreliable_part_count;
    if (!queue.cursize || n <= 0)
        return;
    const int half = sizes.maxsize / 2;
    int k = n;
    for (int j = 1; j < n; j++) {
        if (datagram->cursize + client->unreliable_part_ends[j] > half) {
            k = j;
            break;
        }
    }
    const int limit = k == 1 ? sizes.maxsize2 : half;
    const int length = client->unreliable_part_ends[k - 1];
    if (datagram->cursize + length <= limit)
        SZ_Write(datagram, queue.data, length);
    std::memmove(queue.data, queue.data + length, std::size_t(queue.cursize - length));
    queue.cursize -= length;
    for (int j = k; j < n; j++)
        client->unreliable_part_ends[j - k] = client->unreliable_part_ends[j] - length;
    client->unreliable_part_count = n - k;
}

// The versions of a state with the exterior-model flag: the built ones with
// one flag more, 0 staying unknown.
static entityframe5_version_t SV_ExteriorVersion(entityframe5_version_t v)
{
    auto flagged = [](std::uint64_t version) { return version ? version | SV_EXTERIOR_VERSION : 0; };
    return {.version = flagged(v.version), .previous = flagged(v.previous), .changed_bits = v.changed_bits};
}

// The version the client's database takes a sent state at: the exterior-model
// copy's is flagged. Read when the writer runs, on whichever thread.
static entityframe5_version_t SV_SentVersion(const entity_state_t *sent)
{
    const entityframe5_version_t version = SV_StateVersion(sent);
    return sent == &sv_exteriorstates.states[sent->number] ? SV_ExteriorVersion(version) : version;
}

struct sv_sentlists_t {
    int states = 0;
    int numbers = 0;
};

// Where a pass's states and their versions go: for a deferred VX5-VX7
// writer, straight into the frame's kept lists, else the shared ones.
struct sv_sentdestination_t {
    const entity_state_t **states;
    entityframe5_version_t *versions;
};

static sv_sentdestination_t SV_SentDestination(const server_client_t *client)
{
    if (!sv_deferred.on || !client->entity_db5)
        return {sv.sent_states, sv_sentversions};
    assert(sv_deferred.used + sv.send_state_count <= sv_deferred.capacity);
    return {sv_deferred.states.get() + sv_deferred.used, sv_deferred.versions.get() + sv_deferred.used};
}

// Lists a visible state: client-script entities by number, the rest for the
// entity writers, the exterior-model flag set for the viewer.
static void SV_CollectVisibleState(entity_state_t *s, sv_sentdestination_t out, sv_sentlists_t &lists)
{
    if (s->active == 2) {
        sv.cszh_numbers[lists.numbers++] = s->number;
    } else if (s->active == 1) {
        const entity_state_t *sent = s;
        if (s->exteriormodeltoclient) {
            // Cleared once: the workers may be writing earlier slots' frames of the state.
            if (s->flags & RENDER_EXTERIORMODEL)
                s->flags &= std::uint8_t(~RENDER_EXTERIORMODEL);
            if (s->exteriormodeltoclient == sv.client_entity_number) {
                entity_state_t &own = sv_exteriorstates.states[s->number];
                own = *s;
                own.flags |= RENDER_EXTERIORMODEL;
                sent = &own;
            }
        }
        out.states[lists.states++] = sent;
    } else {
        Con_Printf("entity %d is in sv.sendentities and marked, but not active, please breakpoint me\n", s->number);
    }
}

// The states marked visible in this pass, from the pass's list where it made one.
static sv_sentlists_t SV_CollectVisibleStates(sv_sentdestination_t out)
{
    sv_sentlists_t lists;
    if (sv.visible_count >= 0) {
        for (int k = 0; k < sv.visible_count; k++)
            SV_CollectVisibleState(&sv.send_states[sv.visible_states[k]], out, lists);
        return lists;
    }
    for (int i = 0; i < sv.send_state_count; i++)
        if (sv.visible_mark[sv.send_states[i].number] == sv.mark_pass)
            SV_CollectVisibleState(&sv.send_states[i], out, lists);
    return lists;
}

// Keeps the VX5-VX7 writer's lists for the slot: those the pass collected
// into, which a deferred frame keeps until the writer runs.
static void SV_KeepEntityLists(sv_slotdatagram_t &slot, sv_sentdestination_t lists, int numstates)
{
    slot.numstates = numstates;
    slot.states = lists.states;
    slot.versions = lists.versions;
    if (sv_deferred.on)
        sv_deferred.used += numstates;
}

// The entity frame in the client's protocol; a VX5-VX7 frame is only made
// due here (SV_WriteDueEntityFrame writes it). The client-script writer runs
// game code, which may drop the client: the database is looked up after it.
static void SV_WriteEntityFrame(server_client_t *client, int slot, msgbuffer_t *datagram, int maxsize,
                                sv_sentdestination_t sent, sv_sentlists_t lists)
{
    const int number = sv.client_entity_number;
    if (client->entity_db5) {
        const bool scripted = EntityFrameCSZH_WriteFrame(datagram, maxsize, lists.numbers, sv.cszh_numbers,
                                                         client->entity_db5->latest_frame + 1);
        if (!SV_StillServed(sv_served))
            return;
        sv_slotdatagram_t &due = sv_slotdatagrams[slot];
        const std::uint32_t sequence = client->executed_move_sequence;
        // Only VX7 moves carry a sequence: VX5 and VX6 frames are always due,
        // or their entities would reach the client every 16th frame only.
        const bool unsequenced = sv.protocol != PROTOCOL_VX7;
        due.force = client->skipped_entity_frames >= SV_FORCEFRAME_SKIPS ||
                    sequence != client->last_sent_move_sequence || unsequenced || scripted;
        client->last_sent_move_sequence = sequence;
        due.sequence = sequence;
        due.entityframe = true;
        SV_KeepEntityLists(due, sent, lists.states);
        EntityFrame5_PrepareFrame(client->entity_db5, due.numstates, due.states, client);
        return;
    }
    EntityFrameCSZH_WriteFrame(datagram, maxsize, lists.numbers, sv.cszh_numbers, 0);
    if (!SV_StillServed(sv_served))
        return;
    bool wrote;
    if (client->entity_db4)
        wrote = EntityFrame4_WriteFrame(datagram, maxsize, client->entity_db4, lists.states, sv.sent_states);
    else if (client->entity_db)
        wrote = EntityFrame_WriteFrame(datagram, maxsize, client->entity_db, lists.states, sv.sent_states, number);
    else
        wrote = EntityFrameTolva_WriteFrame(datagram, maxsize, lists.states, sv.sent_states);
    Protocol_WriteStatsReliable();
    client->skipped_entity_frames = wrote ? 0 : client->skipped_entity_frames + 1;
}

// The slot's due VX5-VX7 frame. Touches only the slot's own records, so that
// the frames of a pass that runs no game code are written on several threads.
static void SV_WriteDueEntityFrame(int slot)
{
    sv_slotdatagram_t &due = sv_slotdatagrams[slot];
    if (!due.entityframe)
        return;
    due.entityframe = false;
    server_client_t *client = svs.clients + slot;
    for (int k = 0; k < due.numstates; k++)
        due.versions[k] = SV_SentVersion(due.states[k]);
    const bool wrote = EntityFrame5_WriteFrame(&due.datagram, due.sizes.maxsize, client->entity_db5, due.numstates,
                                               due.states, slot + 1, due.sequence, due.force, due.versions, client);
    client->skipped_entity_frames = wrote ? 0 : client->skipped_entity_frames + 1;
}

// Points the message builtins' destination 5 at the datagram for one scope,
// also when a script error ends it.
struct sv_entitymessage_scope_t {
    explicit sv_entitymessage_scope_t(msgbuffer_t *datagram) { sv.entity_message = datagram; }
    ~sv_entitymessage_scope_t() { sv.entity_message = nullptr; }
    sv_entitymessage_scope_t(const sv_entitymessage_scope_t &) = delete;
    sv_entitymessage_scope_t &operator=(const sv_entitymessage_scope_t &) = delete;
};

// Marks what the client sees and writes it; the camera functions and the
// client-script writers may add to the datagram meanwhile.
static void SV_WriteEntitySection(server_client_t *client, int slot, msgbuffer_t *datagram, int maxsize)
{
    const sv_entitymessage_scope_t scope(datagram);
    if (!SV_MarkEntitiesForClient(slot))
        return;
    const sv_sentdestination_t sent = SV_SentDestination(client);
    const sv_sentlists_t lists = SV_CollectVisibleStates(sent);
    if (sv_cullentities_stats.integer)
        Con_Printf("client \"%s\" entities: %d total, %d visible, %d culled by: %d pvs %d trace\n", client->name,
                   sv.stats_considered, sv.stats_visible, sv.stats_culled_pvs + sv.stats_culled_trace,
                   sv.stats_culled_pvs, sv.stats_culled_trace);
    SV_WriteEntityFrame(client, slot, datagram, maxsize, sent, lists);
}

// Time, the player's data and stats, queued unreliable data and the entities.
static void SV_WriteGameDatagram(server_client_t *client, int slot, msgbuffer_t *datagram, sv_sizes_t sizes)
{
    prvm_edict_t *ent = client->edict;
    SZ_WriteByte(datagram, svc_time);
    SZ_WriteFloat(datagram, float(sv.time));
    int stats[SV_MAXSTATS];
    SV_WriteClientdataToMessage(client, ent, datagram, stats);
    SV_CollectCustomStats(ent, stats);
    Protocol_UpdateClientStats(stats);
    SV_AppendQueuedParts(client, datagram, sizes);
    if (datagram->cursize + SV_ENTITYSECTION_MIN <= sizes.maxsize)
        SV_WriteEntitySection(client, slot, datagram, sizes.maxsize);
}

// The reliable message joins the demo once nothing is in flight, outside the
// sign-on's hold-back; the frame datagram follows it.
static void SV_RecordDatagram(server_client_t *client, const msgbuffer_t *datagram)
{
    netconn_t *conn = client->connection;
    if (client->signon_stage != 2 && !conn->sendMessageLength)
        SV_WriteDemoBlock(client, &conn->message);
    SV_WriteDemoBlock(client, datagram);
}

// The slot's datagram up to its VX5-VX7 entity frame; false when nothing is
// to be sent. The game datagram's callbacks may drop the client.
static bool SV_BeginClientDatagram(server_client_t *client, int slot)
{
    if (!NetConn_CanSendPacket(client->connection))
        return false;
    sv_slotdatagram_t &due = sv_slotdatagrams[slot];
    due.rate = SV_ClientRate(client);
    due.sizes = SV_DatagramSizes(client, &due.rate);
    due.datagram = {.data = sv_datagramstores[slot], .maxsize = SV_MESSAGEBUFFERSIZE};
    due.entityframe = false;
    if (client->begun) {
        sv_served = SV_ServedClient(client);
        SV_WriteGameDatagram(client, slot, &due.datagram, due.sizes);
        return SV_StillServed(sv_served);
    }
    if (host.realtime > client->keepalive_time) {
        client->keepalive_time = host.realtime + SV_KEEPALIVE_INTERVAL;
        SZ_WriteByte(&due.datagram, svc_nop);
    }
    return true;
}

// The download chunk, the demo and the send.
static void SV_FinishClientDatagram(int slot)
{
    server_client_t *client = svs.clients + slot;
    sv_slotdatagram_t &due = sv_slotdatagrams[slot];
    netconn_t *conn = client->connection;
    SV_WriteDownloadChunk(client, &due.datagram, due.sizes.maxsize, due.sizes.maxsize2);
    SV_RecordDatagram(client, &due.datagram);
    // While the sign-on data is delivered, the client's next command comes first.
    NetConn_SendUnreliableMessage(conn, &due.datagram, sv.protocol, due.rate, client->rate_burstsize,
                                  client->signon_stage == 2);
    if (client->signon_stage == 1 && !conn->message.cursize)
        client->signon_stage = 2;
}

// Per-entry prints would come in any order from the workers: they count as
// game code.
static bool SV_PassesRunGameCode()
{
    return SV_FindPassGameCode() || developer_networkentities.integer;
}

// The workers write each deferred slot's frame as soon as its pass is done,
// beside the passes of the slots after it.
static void SV_BeginDeferredJobs()
{
    if (sv_deferred.on)
        SV_BeginSendJobs([](int i) { SV_WriteDueEntityFrame(sv_deferred.slots[i]); });
}

// Frames of passes that run no game code are deferred: room for every
// client's list of states.
static void SV_BeginDeferring()
{
    sv_deferred.used = 0;
    sv_deferred.on = !SV_PassesRunGameCode() && SV_SendWorkers() > 1;
    const int needed = svs.maxclients * sv.send_state_count;
    if (sv_deferred.on && needed > sv_deferred.capacity) {
        sv_deferred.states = std::make_unique<const entity_state_t *[]>(std::size_t(needed));
        sv_deferred.versions = std::make_unique<entityframe5_version_t[]>(std::size_t(needed));
        sv_deferred.capacity = needed;
    }
    SV_BeginDeferredJobs();
}

static void SV_DeferSlot(int slot)
{
    sv_deferred.slots[sv_deferred.count++] = slot;
    SV_AddSendJob();
}

static void SV_FinishDeferred()
{
    SV_EndSendJobs();
    const netsock_batch_scope_t batch;
    for (int i = 0; i < sv_deferred.count; i++)
        SV_FinishClientDatagram(sv_deferred.slots[i]);
    sv_deferred.count = 0;
}

// A drop runs game code and may reach the others' messages: what earlier
// slots were due goes first, as it would without deferring.
static void SV_DropCrashedClient(bool built)
{
    SV_FinishDeferred();
    Host_DropClient(true);
    if (!built)
        return;
    sv_deferred.on = !SV_PassesRunGameCode() && sv_deferred.on;   // the look comes first: it finds the cameras too
    SV_BeginDeferredJobs();
}

// Ends the frame's stream of jobs also when a host error ends the frame:
// no worker may still write a slot when the next frame begins.
struct sv_deferredjobs_scope_t {
    sv_deferredjobs_scope_t() = default;
    ~sv_deferredjobs_scope_t() { SV_EndSendJobs(); }
    sv_deferredjobs_scope_t(const sv_deferredjobs_scope_t &) = delete;
    sv_deferredjobs_scope_t &operator=(const sv_deferredjobs_scope_t &) = delete;
};

static void SV_SendDatagrams()
{
    const sv_deferredjobs_scope_t jobs;
    bool built = false;
    sv_deferred.count = 0;                 // nothing left of a frame a host error ended
    for (int i = 0; i < svs.maxclients; i++) {
        current_client = svs.clients + i;
        if (!current_client->active || !current_client->connection)
            continue;
        if (current_client->connection->message.overflowed) {
            SV_DropCrashedClient(built);
            continue;
        }
        if (!built) {
            SV_BuildEntityStates();
            SV_BeginDeferring();
            built = true;
        }
        if (!SV_BeginClientDatagram(current_client, i))
            continue;
        if (sv_deferred.on) {
            SV_DeferSlot(i);
            continue;
        }
        SV_WriteDueEntityFrame(i);
        SV_FinishClientDatagram(i);
    }
    SV_FinishDeferred();
}

// A muzzle flash lasts one frame.
static void SV_ClearMuzzleFlashes(prvm_prog_t *prog)
{
    for (int n = 1; n < prog->num_edicts; n++) {
        prvm_cell_t *effects = PRVM_EdictField(prog, prog->edicts + n, PRVM_FIELD_effects);
        effects->f = float(VM_TruncateToInt(effects->f) & ~int(SV_EF_MUZZLEFLASH));
    }
}

void SV_SendClientMessages()
{
    if (sv.protocol == PROTOCOL_KJ)
        Host_Error("SV_SendClientMessages: no tolvaworld support\n");
    prvm_prog_t *prog = SV_SendProg();
    SV_FlushBroadcastMessages();
    server_client_t *const saved = current_client;
    for (int i = 0; i < svs.maxclients; i++)
        SV_UpdatePlayerInfo(prog, i);
    SV_SendReliableDatagram();
    SV_SendDatagrams();
    current_client = saved;
    SV_ClearMuzzleFlashes(prog);
}
