// model_procmesh.h - surfaces grouped by material into the draw order, and the
// procedural mesh: a model rebuilt every frame and drawn like a map model.
#pragma once

struct model_t;
struct model_surface_t;
struct texture_t;

// Fills sortedmodelsurfaces with the model's surfaces grouped in material
// order, surface order kept within a material.
void Mod_SortSurfacesByMaterial(model_t *mod);

// A frame: Reset; per piece AddSurface, IndexForVertex per corner, AddTriangle
// per triangle; Finalize; draw.
void Mod_Mesh_Create(model_t *mod, const char *name);
void Mod_Mesh_Reset(model_t *mod);
model_surface_t *Mod_Mesh_AddSurface(model_t *mod, texture_t *tex);
// The index of the equal vertex of the surface, or of the vertex appended.
int Mod_Mesh_IndexForVertex(model_t *mod, model_surface_t *surf, float x, float y, float z, float nx, float ny,
                            float nz, float s, float t, float u, float v, float r, float g, float b, float a);
void Mod_Mesh_AddTriangle(model_t *mod, model_surface_t *surf, int e0, int e1, int e2);
void Mod_Mesh_ComputeBounds(model_t *mod);
void Mod_Mesh_Finalize(model_t *mod);
// Frees what a mesh holds (its texture pool and memory pool), leaving the
// record empty but for its name; a record that holds nothing is left alone.
void Mod_Mesh_Release(model_t *mod);
