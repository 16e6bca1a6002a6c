// entityframe.h - the E_ field encoding and the numbered entity frames of
// protocols VX1-VX3: each frame is a delta against the last frame the client
// acknowledged, and both sides keep a database of the frames in flight.
#pragma once
#include <cstddef>
#include <cstdint>

#include "net/protocol.h"

struct mempool_t;
struct msgbuffer_t;

// E_ update bits; bit 7 of each mask byte says that another byte follows.
constexpr std::uint32_t E_ORIGIN1 = 0x1;
constexpr std::uint32_t E_ORIGIN2 = 0x2;
constexpr std::uint32_t E_ORIGIN3 = 0x4;
constexpr std::uint32_t E_ANGLE1 = 0x8;
constexpr std::uint32_t E_ANGLE2 = 0x10;
constexpr std::uint32_t E_ANGLE3 = 0x20;
constexpr std::uint32_t E_MODEL = 0x40;
constexpr std::uint32_t E_BYTE2 = 0x80;
constexpr std::uint32_t E_FRAME = 0x100;
constexpr std::uint32_t E_EFFECTS = 0x200;
constexpr std::uint32_t E_ALPHA = 0x400;
constexpr std::uint32_t E_SCALE = 0x800;
constexpr std::uint32_t E_COLORMAP = 0x1000;
constexpr std::uint32_t E_SKIN = 0x2000;
constexpr std::uint32_t E_FLAGS = 0x4000;
constexpr std::uint32_t E_BYTE3 = 0x8000;
constexpr std::uint32_t E_FRAMEHIGH = 0x10000;
constexpr std::uint32_t E_MODELHIGH = 0x20000;
constexpr std::uint32_t E_EFFECTSHIGH = 0x40000;
constexpr std::uint32_t E_GLOWSIZE = 0x80000;
constexpr std::uint32_t E_GLOWCOLOR = 0x100000;
constexpr std::uint32_t E_LIGHT = 0x200000;
constexpr std::uint32_t E_LIGHTPFLAGS = 0x400000;
constexpr std::uint32_t E_BYTE4 = 0x800000;
constexpr std::uint32_t E_TAGATTACHMENT = 0x8000000;
constexpr std::uint32_t E_LIGHTSTYLE = 0x10000000;

constexpr int MAX_ENTITY_HISTORY = 64;     // frames a database keeps
constexpr int MAX_ENTITY_DATABASE = 65536; // states a database's ring holds at most, and one frame
constexpr int ENTITYFRAME_MINSTATES = 64;  // the first room of a ring or a frame; each growth doubles it
constexpr int ENTITYFRAME_ENTRY_MAX = 128; // bytes: no E_ entry is longer

struct stored_frame_t {
    double time = 0;                       // never set
    std::int32_t number = 0;
    std::int32_t first_state = 0;          // running index into the ring
    std::int32_t end_state = 0;            // first_state + state count
};

struct entity_frame_buffer_t {
    double time = 0;
    std::int32_t number = -1;              // -1 none
    std::int32_t state_count = 0;
    std::int32_t reserved[2] = {};
    float eye[3] = {};
    entity_state_t *states = nullptr;      // ascending by entity number; capacity of them, from the database's pool
    std::int32_t capacity = 0;
};

struct entityframe_database_t {
    std::int32_t frame_count = 0;          // frames stored, 0..64
    std::int32_t latest_frame = 0;         // server: the last frame written; the first is 1
    std::int32_t acked_frame = 0;          // the frame the client last acknowledged
    float eye[3] = {};                     // of the newest frame
    stored_frame_t frames[MAX_ENTITY_HISTORY];     // ascending by number
    // ring_capacity states, a power of two up to MAX_ENTITY_DATABASE that
    // grows with the states the stored frames hold; one frame's states are
    // contiguous modulo the capacity.
    entity_state_t *ring = nullptr;
    std::int32_t ring_capacity = 0;
    entity_frame_buffer_t delta_frame;     // the acknowledged frame, fetched for coding
    entity_frame_buffer_t decode_frame;    // client: the frame being read
    mempool_t *pool = nullptr;             // of the ring and the frames' states
};

// An empty database from pool; EntityFrame_FreeDatabase (protocol.h) frees it.
entityframe_database_t *EntityFrame_AllocDatabase(mempool_t *pool);
// The bytes the database takes, its arrays included.
std::size_t EntityFrame_DatabaseBytes(const entityframe_database_t *d);
// The states its stored frames hold.
int EntityFrame_StatesHeld(const entityframe_database_t *d);
// For memstats: the size of the server's and the client's databases beside the states they hold.
void EntityFrame_PrintDatabaseStats();
// Time 0, this number, no states and the given eye (zero when null).
void EntityFrame_ClearFrame(entity_frame_buffer_t *f, const float *eye, int number);
// The newest stored frame's number, -1 when none.
int EntityFrame_NewestStoredFrame(const entityframe_database_t *d);
// Copies stored frame number out of the ring into f, one of the database's
// own buffers; f is empty with number -1 when the database does not hold
// it. True when found.
bool EntityFrame_FetchFrame(entityframe_database_t *d, int number, entity_frame_buffer_t *f);
// Stores a frame of count states. A full database (64 frames or 65536
// states) is cleared first; a number not above the newest is refused with a
// print. The server passes references, the client an array.
void EntityFrame_AddFrame(entityframe_database_t *d, const float eye[3], int number, int count,
                          const entity_state_t *const *states);
void EntityFrame_AddFrame(entityframe_database_t *d, const float eye[3], int number, int count,
                          const entity_state_t *states);
// The server's handling of an acknowledgement: frames below it are dropped.
void EntityFrame_AckFrame(entityframe_database_t *d, int frame);

// The E_ bits that turn o into n under sv.protocol: 0 when nothing the client
// would see changed. o counts as the defaults unless active. Angles compare
// at the width they travel; origins by more than 1/256; leaving low
// precision sends the whole position and turn again.
std::uint32_t EntityFrame_ChangedBits(const entity_state_t *o, const entity_state_t *n);
void EntityFrame_WriteMaskBytes(msgbuffer_t *msg, std::uint32_t bits);
std::uint32_t EntityFrame_ReadMaskBytes(msgbuffer_t *msg);
// The fields of bits, in the wire order of protocol; a VX2 writer reads the
// angle width from old, whose flags the reader still holds at that point.
void EntityFrame_WriteFields(const entity_state_t *n, msgbuffer_t *msg, std::uint32_t bits,
                             const entity_state_t *old, protocolversion_t protocol);
// Reads the fields of bits over s, which holds the state the entry is coded against.
void EntityFrame_ReadFields(entity_state_t *s, std::uint32_t bits, msgbuffer_t *msg, protocolversion_t protocol);
// What the client holds after an entry of bits coded n against o: o with the
// carried fields of n in exact values, split fields merged byte by byte as
// the reader merges them. The server stores it, so that a change below the
// send thresholds adds up until it is sent.
entity_state_t EntityFrame_CarriedState(const entity_state_t *o, const entity_state_t *n, std::uint32_t bits);
// Whether the server VM's entity number has a SendEntity function: such
// entities go by the client-script path, never by the entity frames.
bool EntityFrame_HasSendEntity(int number);
// The developer print of one written entry: its size, the entity's classname
// from the server VM and the bits (0 for a remove).
void EntityFrame_PrintSentEntity(int size, int number, std::uint32_t bits);
// Writes one entry for n against o under sv.protocol: an update when n is
// active and changed, a remove (number | 0x8000) when only o was active,
// else nothing. Gives the update's bits; 0 for a remove or nothing.
std::uint32_t EntityFrame_WriteUpdate(const entity_state_t *n, msgbuffer_t *msg, const entity_state_t *o);

// Writes svc_entities for one client: entries against the acknowledged frame
// in ascending order, stopping where the next would not fit in maxsize with
// the end word; what was left out waits for later frames. Stores what the
// message carried under the new frame number. States with a SendEntity
// function in the server VM go by the client-script path. False, and
// nothing written, when maxsize has no room for an empty frame.
bool EntityFrame_WriteFrame(msgbuffer_t *msg, int maxsize, entityframe_database_t *d, int numstates,
                            const entity_state_t *const *states, int viewentity);
// The client's reader of svc_entities, from cl_netmessage past the command byte.
void EntityFrame_Read();
