// prvm_surface.h - the builtins that look at the drawable surfaces of an
// entity's model as it is posed now. Vertices come from a per-VM cache,
// animated again only when the model, the frame blend or the skeleton
// object changed, so that a program may walk every vertex of a model.
#pragma once

struct prvm_prog_t;

// Each takes (entity, surface number from 0, ...) and answers 0, (0, 0, 0),
// -1 or "" for a free entity, a missing model or a number out of range.
void VM_getsurfacenumpoints(prvm_prog_t *prog);
void VM_getsurfacepoint(prvm_prog_t *prog);
// Attribute 0 position, 1 s-tangent, 2 t-tangent, 3 normal (turned, not
// renormalised), 4 texture and 5 lightmap coordinates (s, t, 0), 6 colour.
void VM_getsurfacepointattribute(prvm_prog_t *prog);
void VM_getsurfacenormal(prvm_prog_t *prog);
void VM_getsurfacetexture(prvm_prog_t *prog);
// (entity, world point): the surface nearest to the point, -1 for none.
void VM_getsurfacenearpoint(prvm_prog_t *prog);
// (entity, surface, world point): the nearest point of that surface.
void VM_te_getsurfaceclippedpoint(prvm_prog_t *prog);
void VM_SV_getsurfacenumtriangles(prvm_prog_t *prog);
// Three vertex numbers relative to the surface's first vertex.
void VM_SV_getsurfacetriangle(prvm_prog_t *prog);
