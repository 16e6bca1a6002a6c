// cl_entities.cpp - the client's network entity array.
#include "client/cl_entities.h"

#include <memory>
#include <new>

#include "client/cl_input.h"
#include "client/client.h"
#include "client/csprogs.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/zone.h"
#include "render/r_scene.h"
#include "vm/prvm_cmds.h"
#include "render/r_sky.h"
#include "core/com_game.h"
#include "screen/cl_screen.h"
#include "sound/snd_main.h"
#include "world/world_physics.h"

constinit cvar_t developer_networkentities = {0, "developer_networkentities", "0",
    "prints received entities, value is 0-10 (higher for more info, 10 being the most verbose)"};

void CL_Entities_Init()
{
    Cvar_RegisterVariable(&developer_networkentities);
}

constexpr int CL_INITIAL_ENTITIES = 256;
constexpr int CL_WORLD_RENDERFLAGS = 0x30000;

// count records of T from the level pool, each default-made.
template <typename T>
T *CL_AllocLevelArray(int count)
{
    auto *array = static_cast<T *>(Mem_Alloc(cls.level_pool, nullptr, sizeof(T) * std::size_t(count)));
    for (int i = 0; i < count; i++)
        new (&array[i]) T{};
    return array;
}

// The boxes players are traced as; the tall editions stand higher.
void CL_SetPlayerHulls()
{
    const bool tall = game_edition == GAME_PREDECESSOR || game_edition == GAME_TESSMAR || game_edition == GAME_EMBERLINE;
    for (int i = 0; i < 3; i++) {
        cl.player_stand_mins[i] = cl.player_crouch_mins[i] = i == 2 ? -24 : -16;
        cl.player_stand_maxs[i] = cl.player_crouch_maxs[i] = i == 2 ? 24 : 16;
    }
    if (tall) {
        cl.player_stand_maxs[2] = 45;
        cl.player_crouch_maxs[2] = 25;
    }
}

void CL_ResetLevelState()
{
    CL_VM_ShutDown();
    World_Physics_End(&cl.world);          // its rigid bodies live outside the level pool
    Mem_EmptyPool(cls.level_pool);
    cl.~client_state_t();
    new (&cl) client_state_t();
    S_StopAllSounds();
    cl.viewzoom[0] = cl.viewzoom[1] = 1;
    cl.sensitivity_scale = 1;
    cl.cszh_draw_world = Cvar_VariableValueOr("r_drawworld", 1) != 0;   // the renderer's, drawn by default
    cl.cszh_draw_engine_status_bar = cl.cszh_draw_crosshair = 1;
    cl.entity_capacity = CL_INITIAL_ENTITIES;
    cl.static_entity_capacity = MAX_STATIC_ENTITIES;
    cl.lightstyle_capacity = MAX_LIGHTSTYLES;
    cl.brush_entity_capacity = MAX_EDICTS;
    cl.entities = CL_AllocLevelArray<cl_entity_t>(CL_INITIAL_ENTITIES);
    cl.entities_active = CL_AllocLevelArray<unsigned char>(MAX_EDICTS);
    cl.static_entities = CL_AllocLevelArray<cl_entity_t>(MAX_STATIC_ENTITIES);
    cl.lightstyles = CL_AllocLevelArray<cl_lightstyle_t>(MAX_LIGHTSTYLES);
    cl.brush_entities = CL_AllocLevelArray<int>(MAX_EDICTS);
    cl.entities_classic = CL_AllocLevelArray<unsigned char>(MAX_EDICTS);
    CL_SetPlayerHulls();
    R_SkyBox_Unload();
    cl.entities[0].state_current.active = 1;
    render_entity_t &world = cl.entities[0].render;
    world.alpha = 1;
    world.flags = CL_WORLD_RENDERFLAGS;
    world.allowdecals = 1;
    Mat4_SetIdentity(&world.matrix);
    CL_UpdateRenderEntity(&world);
    for (int &d : cl.kj_delta_sequence)
        d = -1;
    CL_ResetBestWeapons();
    SCR_NewMap();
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

void CL_ExpandCSZHRenderEntities(int n)
{
    if (n < cl.cszh_render_entity_capacity)
        return;
    if (n >= MAX_EDICTS)
        Host_Error("CL_ExpandEntities: num %i >= %i", n, MAX_EDICTS);
    const int capacity = (n & ~255) + 256;
    render_entity_t *old = cl.cszh_render_entities;
    auto *grown = static_cast<render_entity_t *>(Mem_Alloc(cls.level_pool, nullptr, sizeof(render_entity_t) * capacity));
    std::uninitialized_copy_n(old, cl.cszh_render_entity_capacity, grown);
    for (int i = cl.cszh_render_entity_capacity; i < capacity; i++)
        new (&grown[i]) render_entity_t{};
    // The scene's references into the old array follow it to the new one.
    for (int i = 0; i < r_scene.numentities; i++)
        if (old && r_scene.entities[i] >= old && r_scene.entities[i] < old + cl.cszh_render_entity_capacity)
            r_scene.entities[i] = grown + (r_scene.entities[i] - old);
    Mem_Free(old);
    cl.cszh_render_entities = grown;
    cl.cszh_render_entity_capacity = capacity;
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
    ring.move_sequences[ring.next] = int(cl.cmd.sequence);
    ring.next = (ring.next + 1) % CL_ENTITYFRAME_ACKS;
}

void CL_UpdateRenderEntity(render_entity_t *ent)
{
    Mat4_InvertSimple(&ent->inversematrix, &ent->matrix);
    VM_FrameBlendFromFrameGroupBlend(ent->frameblend, ent->framegroupblend, ent->model, cl.time);
    const float scale = Mat4_GetScale(&ent->matrix);
    float origin[3];
    Mat4_GetOrigin(&ent->matrix, origin);
    const model_t *model = ent->model;
    if (!model) {
        for (int i = 0; i < 3; i++) {
            ent->mins[i] = origin[i] - 16;
            ent->maxs[i] = origin[i] + 16;
        }
        return;
    }
    // Pitched or rolled, turned, or neither: the model's box that covers it.
    const mat4_t &m = ent->matrix;
    const float *mins = model->normalmins, *maxs = model->normalmaxs;
    if (m.m[2][0] || m.m[2][1]) {
        mins = model->rotatedmins;
        maxs = model->rotatedmaxs;
    } else if (m.m[0][1] || m.m[1][0]) {
        mins = model->yawmins;
        maxs = model->yawmaxs;
    }
    for (int i = 0; i < 3; i++) {
        ent->mins[i] = origin[i] + mins[i] * scale;
        ent->maxs[i] = origin[i] + maxs[i] * scale;
    }
}
