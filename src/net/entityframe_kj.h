// entityframe_kj.h - reading the internet-play variant's entities: player
// infos and packet entities, full or against one of 64 kept snapshots.
#pragma once
#include <cstdint>

#include "net/protocol.h"

struct mempool_t;

constexpr int MAX_PACKETENTITIES = 64;
constexpr int KJ_SNAPSHOTS = 64;           // indexed by sequence mod 64

// Packet-entities word bits; the low 9 bits are the entity number.
constexpr int KJ_U_ORIGIN1 = 0x200;
constexpr int KJ_U_ORIGIN2 = 0x400;
constexpr int KJ_U_ORIGIN3 = 0x800;
constexpr int KJ_U_ANGLE2 = 0x1000;
constexpr int KJ_U_FRAME = 0x2000;
constexpr int KJ_U_REMOVE = 0x4000;
constexpr int KJ_U_MOREBITS = 0x8000;
// Bits of the optional byte after the word.
constexpr int KJ_U_ANGLE1 = 0x1;
constexpr int KJ_U_ANGLE3 = 0x2;
constexpr int KJ_U_MODEL = 0x4;
constexpr int KJ_U_COLORMAP = 0x8;
constexpr int KJ_U_SKIN = 0x10;
constexpr int KJ_U_EFFECTS = 0x20;
constexpr int KJ_U_SOLID = 0x40;

// Player-info flags.
constexpr int KJ_PLAYER_MSEC = 0x1;
constexpr int KJ_PLAYER_MOVE = 0x2;
constexpr int KJ_PLAYER_VELX = 0x4;
constexpr int KJ_PLAYER_VELY = 0x8;
constexpr int KJ_PLAYER_VELZ = 0x10;
constexpr int KJ_PLAYER_MODEL = 0x20;
constexpr int KJ_PLAYER_SKIN = 0x40;
constexpr int KJ_PLAYER_EFFECTS = 0x80;
constexpr int KJ_PLAYER_WEAPONFRAME = 0x100;
constexpr int KJ_PLAYER_DEAD = 0x200;
constexpr int KJ_PLAYER_GIBBED = 0x400;

struct kj_snapshot_t {
    std::uint32_t reserved[2] = {};
    std::uint32_t invalid = 0;             // non-zero: never a delta base
    std::uint32_t num_entities = 0;
    entity_state_t entities[MAX_PACKETENTITIES];   // ascending by number
};
static_assert(sizeof(kj_snapshot_t) == 16 + MAX_PACKETENTITIES * sizeof(entity_state_t));

struct entityframekj_database_t {
    kj_snapshot_t snapshots[KJ_SNAPSHOTS];
};

entityframekj_database_t *EntityFrameKJ_AllocDatabase(mempool_t *pool);
void EntityFrameKJ_FreeDatabase(entityframekj_database_t *d);

// Clears the updated marks of the player entities; the parser calls it before
// the first player info of a message, so every player info of it counts.
void EntityStateKJ_ClearPlayerMarks();
// Reads one player info from cl_netmessage into its player's entity.
void EntityStateKJ_ReadPlayerUpdate();
// Reads packet entities from cl_netmessage, full or (delta) against the
// snapshot the move of this sequence asked for, and applies the new snapshot
// to the non-player entities.
void EntityFrameKJ_CL_ReadFrame(bool delta);
