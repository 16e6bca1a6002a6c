// cl_entities.cpp - the client's network entity array.
#include "client/cl_entities.h"

#include <memory>
#include <new>

#include "client/client.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/zone.h"

constinit cvar_t developer_networkentities = {0, "developer_networkentities", "0",
    "prints received entities, value is 0-10 (higher for more info, 10 being the most verbose)"};

void CL_Entities_Init()
{
    Cvar_RegisterVariable(&developer_networkentities);
}

constexpr int CL_INITIAL_ENTITIES = 256;

void CL_ResetLevelState()
{
    Mem_EmptyPool(cls.level_pool);
    cl.~client_state_t();
    new (&cl) client_state_t();
    cl.entity_capacity = CL_INITIAL_ENTITIES;
    cl.entities = static_cast<cl_entity_t *>(
        Mem_Alloc(cls.level_pool, nullptr, sizeof(cl_entity_t) * CL_INITIAL_ENTITIES));
    for (int i = 0; i < CL_INITIAL_ENTITIES; i++)
        new (&cl.entities[i]) cl_entity_t{};
    cl.entities_active = static_cast<unsigned char *>(Mem_Alloc(cls.level_pool, nullptr, MAX_EDICTS));
    cl.entities_classic = static_cast<unsigned char *>(Mem_Alloc(cls.level_pool, nullptr, MAX_EDICTS));
    cl.entities[0].state_current.active = 1;
    for (int &d : cl.kj_delta_sequence)
        d = -1;
}

void CL_ExpandEntities(int n)
{
    if (n < cl.entity_capacity)
        return;
    if (!cl.entities)
        System_Error("CL_ExpandEntities: cl.entities not initialized");
    if (n >= MAX_EDICTS)
        Host_Error("CL_ExpandEntities: num %i >= %i", n, MAX_EDICTS);
    const int capacity = (n & ~255) + 256;
    auto *grown = static_cast<cl_entity_t *>(Mem_Alloc(cls.level_pool, nullptr, sizeof(cl_entity_t) * capacity));
    std::uninitialized_copy_n(cl.entities, cl.entity_capacity, grown);
    for (int i = cl.entity_capacity; i < capacity; i++)
        new (&grown[i]) cl_entity_t{};     // the default states
    Mem_Free(cl.entities);
    cl.entities = grown;
    cl.entity_capacity = capacity;
}

void CL_UpdateEntityLerpHistory(int number)
{
    cl.entities[number].lerp_updates++;
}

void CL_RecordEntityFrameAck(int frame)
{
    if (developer_networkentities.integer >= 10)
        Con_Printf("recv: svc_entities %i\n", frame);
    entity_frame_ack_ring_t &ring = cl.entity_frame_ack_ring;
    ring.frames[ring.next] = frame;
    ring.move_sequences[ring.next] = int(cl.cmd_sequence);
    ring.next = (ring.next + 1) % CL_ENTITYFRAME_ACKS;
}
