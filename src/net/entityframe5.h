// entityframe5.h - entity frames by priority within a byte budget: the server
// keeps per client the latest state of every entity and the field bits the
// client still lacks, sends the most urgent first and logs what each packet
// carried, so that a lost packet's bits are owed again.
#pragma once
#include <cstdint>

#include "net/protocol.h"

struct mempool_t;
struct msgbuffer_t;
struct model_t;
struct server_client_t;

// E5_ bits; bit 7 of each mask byte says that another byte follows.
constexpr std::uint32_t E5_FULLSTATE = 0x1;
constexpr std::uint32_t E5_ORIGIN = 0x2;
constexpr std::uint32_t E5_ANGLES = 0x4;
constexpr std::uint32_t E5_MODEL = 0x8;
constexpr std::uint32_t E5_FRAME = 0x10;
constexpr std::uint32_t E5_SKIN = 0x20;
constexpr std::uint32_t E5_EFFECTS = 0x40;
constexpr std::uint32_t E5_BYTE2 = 0x80;
constexpr std::uint32_t E5_FLAGS = 0x100;
constexpr std::uint32_t E5_ALPHA = 0x200;
constexpr std::uint32_t E5_SCALE = 0x400;
constexpr std::uint32_t E5_ORIGINFLOAT = 0x800;
constexpr std::uint32_t E5_ANGLESSHORT = 0x1000;
constexpr std::uint32_t E5_MODELSHORT = 0x2000;
constexpr std::uint32_t E5_COLORMAP = 0x4000;
constexpr std::uint32_t E5_BYTE3 = 0x8000;
constexpr std::uint32_t E5_ATTACHMENT = 0x10000;
constexpr std::uint32_t E5_LIGHT = 0x20000;
constexpr std::uint32_t E5_GLOW = 0x40000;
constexpr std::uint32_t E5_EFFECTSSHORT = 0x80000;
constexpr std::uint32_t E5_EFFECTSLONG = 0x100000;
constexpr std::uint32_t E5_FRAMESHORT = 0x200000;
constexpr std::uint32_t E5_COLORMOD = 0x400000;
constexpr std::uint32_t E5_BYTE4 = 0x800000;
constexpr std::uint32_t E5_GLOWMOD = 0x1000000;
constexpr std::uint32_t E5_COMPLEXANIMATION = 0x2000000;
constexpr std::uint32_t E5_TRAILEFFECTNUM = 0x4000000;

constexpr int ENTITYFRAME5_PACKETLOGS = 64;
constexpr int ENTITYFRAME5_LOGSTATES = 1024;   // entries one packet log holds
constexpr int ENTITYFRAME5_PRIORITIES = 32;
constexpr int ENTITYFRAME5_PRIORITYLIST = 1024;    // entities one priority lists per frame
constexpr int ENTITYFRAME5_STATS = 256;
// Bytes of the largest entry: a skeleton of 255 bones takes 3574 of them.
constexpr int ENTITYFRAME5_ENTRY_MAX = 4096;
constexpr int ENTITYFRAME5_MAXBONES = 255;     // what the one-byte bone count carries
// Bytes per entity of the per-entity block, besides one visibility bit and
// the version of the stored state.
constexpr int ENTITYFRAME5_ENTITY_BYTES = 4 + 1 + 4 + int(sizeof(entity_state_t));
static_assert(ENTITYFRAME5_ENTITY_BYTES == 201);

struct entity_packetlog5_state_t {
    std::uint32_t number = 0;
    std::uint32_t bits = 0;                // E5_ bits the packet carried
};

struct entity_packetlog5_t {
    std::int32_t packet_number = 0;        // 0: free
    std::int32_t state_count = 0;
    entity_packetlog5_state_t states[ENTITYFRAME5_LOGSTATES] = {};
    std::uint8_t stat_bits[ENTITYFRAME5_STATS / 8] = {};
};

struct entityframe5_bonestore_t {
    mat4_t *bones = nullptr;               // capacity transforms
    std::int32_t capacity = 0;
};

struct entityframe5_database_t {
    std::int32_t latest_frame = 0;         // the last frame written; 0 before the first
    std::int32_t view_entity = 0;
    entity_packetlog5_t packet_logs[ENTITYFRAME5_PACKETLOGS] = {};
    // Each log's packet_number again, side by side: a look for a free or an
    // acknowledged log reads one line instead of a page per log.
    std::int32_t log_numbers[ENTITYFRAME5_PACKETLOGS] = {};
    std::int32_t capacity = 0;             // entities the per-entity arrays cover
    // One block of 209 * capacity + (capacity + 7) / 8 bytes holds these six.
    std::uint32_t *changed_bits = nullptr;     // E5_ bits owed to the client
    std::uint8_t *priorities = nullptr;        // 0..31
    std::int32_t *sent_frame = nullptr;        // frame it last became visible
    entity_state_t *states = nullptr;          // the latest state the client is to have
    std::uint8_t *visible = nullptr;           // bits: visible in the latest frame
    std::uint64_t *state_versions = nullptr;   // the writer's version of the stored state; 0 unknown
    std::int32_t priority_counts[ENTITYFRAME5_PRIORITIES] = {};
    std::uint16_t priority_lists[ENTITYFRAME5_PRIORITIES][ENTITYFRAME5_PRIORITYLIST] = {};
    mempool_t *pool = nullptr;             // of the per-entity block
    // By entity number below bone_store_count: the bones of the stored
    // states, which the database keeps itself.
    entityframe5_bonestore_t *bone_stores = nullptr;
    std::int32_t bone_store_count = 0;
};

// A database with no entities; EntityFrame5_FreeDatabase (protocol.h) frees it.
entityframe5_database_t *EntityFrame5_AllocDatabase(mempool_t *pool);
// Grows the per-entity arrays to count entities, new entries zero.
void EntityFrame5_ExpandEntities(entityframe5_database_t *d, int count);

// The E5_ bits that turn o (the state the client is to have) into n.
std::uint32_t EntityFrame5_ChangedBits(const entity_state_t *o, const entity_state_t *n);
// True when every field of o and n holds the same bytes and no coordinate is
// a NaN (which counts as changed however equal): then n has no changed bits
// against o, and storing it changes nothing.
bool EntityFrame5_SameState(const entity_state_t *o, const entity_state_t *n);
// Seconds one loop of frame group group of model takes; 0 when unknown.
double EntityFrame5_GroupDuration(const model_t *model, int group);
// Writes the entry of bits for state s: a remove when s is inactive, nothing
// for an entity with a SendEntity function; the width and mask-byte bits
// are chosen here.
void EntityFrame5_WriteEntity(int number, const entity_state_t *s, std::uint32_t bits, msgbuffer_t *msg);

// What the caller knows of a listed state's content: a number it gives this
// content of this entity and no other (0: none), and the number the entity's
// content had before with the bits that changed since (previous 0: unknown).
struct entityframe5_version_t {
    std::uint64_t version = 0;
    std::uint64_t previous = 0;
    std::uint32_t changed_bits = 0;
};

// Writes one frame for the listed states (ascending numbers) within maxsize:
// stats first in VX6 and VX7, then svc_entities with the most urgent
// entries. False, and nothing written, when no stat changed and force is false.
// versions, when given, holds each listed state's version: a state whose
// version the database stored with it last time is taken as unchanged
// without reading the stored copy, and one stored at its previous version
// takes the changed bits given, which spares each client's pass most of its
// memory traffic and comparisons. The stats are client's (none when null). Touches
// nothing but msg, d and client, so that clients' frames may be written on
// several threads at once, once EntityFrame5_PrepareFrame ran for each.
bool EntityFrame5_WriteFrame(msgbuffer_t *msg, int maxsize, entityframe5_database_t *d, int numstates,
                             const entity_state_t *const *states, int viewentity, std::uint32_t movesequence,
                             bool force, const entityframe5_version_t *versions, server_client_t *client);
// What the next frame of the listed states needs first and may print or
// allocate: room for every entity, and a free packet log (when every log is
// taken, they are reset, as if the frame were lost, with a message).
// WriteFrame does it too.
void EntityFrame5_PrepareFrame(entityframe5_database_t *d, int numstates, const entity_state_t *const *states,
                               server_client_t *client);
// The client acknowledged frame: the logs up to it are freed.
void EntityFrame5_AckFrame(entityframe5_database_t *d, int frame);
// The packets up to frame were lost: what they carried and later packets did
// not is owed again, stats to current_client.
void EntityFrame5_LostFrame(entityframe5_database_t *d, int frame);

// The client's reader of svc_entities for VX5-VX7, from cl_netmessage past the command byte.
void EntityFrame5_CL_ReadFrame();
