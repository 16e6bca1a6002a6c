// cl_meshentities.cpp - the mesh entities and their renderer module.
#include "client/cl_meshentities.h"

#include "client/cl_entities.h"
#include "models/model_procmesh.h"
#include "render/r_modules.h"
#include "render/r_scene.h"

// Keeps one render entity and one procedural mesh model per slot, paired by index, and feeds them
// into the scene. Setup links each entity to its model once and hands the renderer the callbacks;
// the models are then released and re-created in place, so the links stay valid. Each frame, the
// append step finalizes the filled meshes and adds their entities to the scene, and the reset step
// empties the geometry for the next frame.
cl_entity_t cl_meshentities[NUM_MESHENTITIES];
model_t cl_meshentitymodels[NUM_MESHENTITIES];

namespace {

constexpr const char *cl_meshentitynames[NUM_MESHENTITIES] = {"MESH_DEBUG", "MESH_CSZH_POLYGONS", "MESH_PARTICLES",
                                                              "MESH_UI"};
constexpr int CL_MESHENTITY_FLAGS = ENTFLAG_LIGHT | ENTFLAG_SHADOW | ENTFLAG_CUSTOMLIGHT;

// A released mesh holds no pool: nothing may be added to or drawn from it.
bool CL_MeshEntities_Live(const model_t &mod)
{
    return mod.mempool != nullptr;
}

// Full tint with ambient light 1 and diffuse 0 gives a constant light that does not depend on the
// map. The derived render state is updated last, once the model and the matrix are in place.
void CL_MeshEntities_Fix(cl_entity_t *ent, model_t *model)
{
    ent->state_current.active = 1;
    render_entity_t &r = ent->render;
    r.model = model;
    r.opacity = 1;
    r.render_flags = CL_MESHENTITY_FLAGS;
    r.animation_inputs[0].lerp = 1;
    r.blended_frames[0].lerp = 1;
    for (int i = 0; i < 3; i++) {
        r.tint[i] = r.glow_tint[i] = 1;
        r.given_light_ambient[i] = 1;
        r.given_light_diffuse[i] = 0;
        r.given_light_direction[i] = i == 2 ? 1 : 0;
    }
    Mat4_SetIdentity(&r.model_to_world);
    CL_UpdateRenderEntity(&r);
}

} // namespace

void CL_MeshEntities_Setup()
{
    for (int i = 0; i < NUM_MESHENTITIES; i++)
        CL_MeshEntities_Fix(&cl_meshentities[i], &cl_meshentitymodels[i]);
    // Restart serves four of the five callbacks, so a renderer start, a new map and both device
    // events all end with fresh, empty meshes.
    R_RegisterModule("cl_meshentities", CL_MeshEntities_Restart, CL_MeshEntities_Shutdown, CL_MeshEntities_Restart,
                     CL_MeshEntities_Restart, CL_MeshEntities_Restart);
}

void CL_MeshEntities_Restart()
{
    for (int i = 0; i < NUM_MESHENTITIES; i++) {
        // The old mesh goes first, since the new one is built in the same model_t.
        Mod_Mesh_Release(&cl_meshentitymodels[i]);
        Mod_Mesh_Create(&cl_meshentitymodels[i], cl_meshentitynames[i]);
    }
}

void CL_MeshEntities_Shutdown()
{
    for (model_t &mod : cl_meshentitymodels)
        Mod_Mesh_Release(&mod);
}

void CL_MeshEntities_AppendToScene()
{
    for (int i = 0; i < NUM_MESHENTITIES && r_scene.entity_count < r_scene.entity_capacity; i++) {
        model_t &mod = cl_meshentitymodels[i];
        // Released meshes and meshes without a surface are passed over and take no scene slot.
        if (!CL_MeshEntities_Live(mod) || mod.num_surfaces < 1)
            continue;
        Mod_Mesh_Finalize(&mod);
        render_entity_t &r = cl_meshentities[i].render;
        for (int k = 0; k < 3; k++) {
            // The model matrix is the identity, so the mesh's own bounds serve as world bounds.
            // They are copied after the finalize call, once the geometry is complete.
            r.bounds_min[k] = mod.normalmins[k];
            r.bounds_max[k] = mod.normalmaxs[k];
        }
        r_scene.entity_list[r_scene.entity_count++] = &r;
    }
}

void CL_MeshEntities_Reset()
{
    for (model_t &mod : cl_meshentitymodels)
        if (CL_MeshEntities_Live(mod))
            Mod_Mesh_Reset(&mod);
}
