// clvm_cmds_scene.h - the client program's scene, view and polygon builtins:
// clearing and filling the scene, the view's properties, rendering it,
// polygons in 3D and 2D, and the conversions between screen and world.
#pragma once

struct prvm_prog_t;

void VM_CL_R_ClearScene(prvm_prog_t *prog);
void VM_CL_R_AddEntities(prvm_prog_t *prog);
void VM_CL_R_AddEntity(prvm_prog_t *prog);
// #303 sets a view property with two or three arguments, #309 reads it with one.
void VM_CL_R_SetView(prvm_prog_t *prog);
void VM_CL_R_RenderScene(prvm_prog_t *prog);
void VM_CL_R_AddDynamicLight(prvm_prog_t *prog);
void VM_CL_R_PolygonBegin(prvm_prog_t *prog);
void VM_CL_R_PolygonVertex(prvm_prog_t *prog);
void VM_CL_R_PolygonEnd(prvm_prog_t *prog);
void VM_CL_unproject(prvm_prog_t *prog);
void VM_CL_project(prvm_prog_t *prog);
