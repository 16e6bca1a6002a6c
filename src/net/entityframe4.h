// entityframe4.h - entity frames coded against a reference the client is known
// to hold: each frame covers a range of entity numbers, both sides keep what
// it carried as a commit, and an acknowledged commit becomes the reference.
#pragma once
#include <cstdint>

#include "net/protocol.h"

struct mempool_t;
struct msgbuffer_t;

constexpr int ENTITYFRAME4_COMMITS = 64;

// The states one frame carried, by ascending entity number.
struct entity_commit_t {
    std::int32_t frame = 0;
    std::int32_t state_count = 0;          // 0: the commit is free
    std::int32_t capacity = 0;             // states allocated: 8, then doubled
    entity_state_t *states = nullptr;
    std::int32_t reference = -1;           // the frame it was coded against
};

struct entityframe4_database_t {
    mempool_t *pool = nullptr;             // holds the arrays below
    std::int32_t reference_frame = -1;     // the frame the reference reflects; -1 none
    std::int32_t reference_capacity = 0;
    entity_state_t *reference_states = nullptr;    // by entity number
    entity_commit_t commits[ENTITYFRAME4_COMMITS];
    entity_commit_t *current_commit = nullptr;     // being filled while a frame is written or read
    std::int32_t next_entity = 0;          // server: where the next frame starts
    std::int32_t latest_frame = 0;         // server: the last frame written; the first is 1
};

// A database with no reference and every commit free; EntityFrame4_FreeDatabase
// (protocol.h) releases it.
entityframe4_database_t *EntityFrame4_AllocDatabase(mempool_t *pool);
// No reference, every commit free, every reference state the defaults.
void EntityFrame4_ResetDatabase(entityframe4_database_t *d);
// The reference state of an entity number, growing the reference to hold it;
// the pointer lasts until the reference grows again.
entity_state_t *EntityFrame4_ReferenceState(entityframe4_database_t *d, int number);
// Appends a copy of s to the current commit.
void EntityFrame4_AddToCommit(entityframe4_database_t *d, const entity_state_t *s);
// Makes frame the reference: -1 clears it; a frame whose commit was coded
// against the present reference applies it. Every commit up to frame is
// freed. True when the reference is now frame.
bool EntityFrame4_AckFrame(entityframe4_database_t *d, int frame);

// Writes one svc_entities frame of the listed states (ascending numbers),
// never past maxsize, continuing the range where the last frame stopped.
// False when fewer than 24 bytes are left.
bool EntityFrame4_WriteFrame(msgbuffer_t *msg, int maxsize, entityframe4_database_t *d, int numstates,
                             const entity_state_t *const *states);
// Reads one svc_entities frame from cl_netmessage into the client's entities.
void EntityFrame4_CL_ReadFrame();
