// cl_entities.cpp - the client's network entity array.
#include "client/cl_entities.h"

#include <memory>

#include "client/client.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/zone.h"

constinit cvar_t developer_networkentities = {0, "developer_networkentities", "0",
    "prints received entities, value is 0-10 (higher for more info, 10 being the most verbose)"};

void CL_Entities_Init()
{
    Cvar_RegisterVariable(&developer_networkentities);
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
