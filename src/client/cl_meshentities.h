// cl_meshentities.h - four permanent render entities, each drawing a
// procedural mesh that producers fill during a frame and that is emptied
// after every drawn frame.
#pragma once
#include "client/client.h"

enum cl_meshentity_t : int {
    MESH_DEBUG,
    MESH_CSZH_POLYGONS,
    MESH_PARTICLES,                        // lightning beams
    MESH_UI,
    NUM_MESHENTITIES,
};

// Client storage from initialisation to shutdown, outside cl: a level change
// keeps them.
extern cl_entity_t cl_meshentities[NUM_MESHENTITIES];
extern model_t cl_meshentitymodels[NUM_MESHENTITIES];

// Gives the four entities their fixed settings and registers the renderer
// module "cl_meshentities", whose start, new-map and device callbacks
// re-create the meshes and whose shutdown releases them.
void CL_MeshEntities_Setup();
// Releases and re-creates each mesh, empty.
void CL_MeshEntities_Restart();
// Releases each mesh and makes none.
void CL_MeshEntities_Shutdown();
// The scene's last step: each mesh with a surface is finished and added,
// while the scene has room.
void CL_MeshEntities_AppendToScene();
// After the frame is drawn: empties each mesh's geometry.
void CL_MeshEntities_Reset();
