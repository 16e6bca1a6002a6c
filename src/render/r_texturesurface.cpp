// r_texturesurface.cpp - the unlit texture-surface draw: one texture layer,
// the caller's arrays bound as they are.
#include "render/r_texturesurface.h"

#include <algorithm>

#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_entry.h"
#include "models/model_shared.h"
#include "render/r_callersurface.h"
#include "render/r_shader_generic.h"
#include "render/r_surfstate.h"

namespace {

// The vertex range covering every surface of the list, so one binding serves
// them all; the first run of triangles is recorded as the batch's.
void R_TextureSurface_SetBatch(int numsurfaces, const model_surface_t *const *surfacelist)
{
    surface_state_t &s = r_surface;
    int first = surfacelist[0]->num_firstvertex, end = first;
    for (int i = 0; i < numsurfaces; ++i) {
        first = std::min(first, surfacelist[i]->num_firstvertex);
        end = std::max(end, surfacelist[i]->num_firstvertex + surfacelist[i]->num_vertices);
    }
    s.batch_first_vertex = first;
    s.batch_vertex_count = end - first;
    s.batch_first_triangle = surfacelist[0]->num_firsttriangle;
    s.batch_triangle_count = surfacelist[0]->num_triangles;
    s.batch_positions = s.positions;
    s.batch_texcoords = s.texcoords;
    s.batch_elements32 = s.elements32;
    s.batch_elements16 = s.elements16;
}

// Surfaces whose triangles follow one another are drawn together.
void R_TextureSurface_DrawRuns(int numsurfaces, const model_surface_t *const *surfacelist)
{
    const surface_state_t &s = r_surface;
    for (int i = 0; i < numsurfaces;) {
        const int firsttriangle = surfacelist[i]->num_firsttriangle;
        int end = firsttriangle + surfacelist[i]->num_triangles;
        for (++i; i < numsurfaces && surfacelist[i]->num_firsttriangle == end; ++i)
            end += surfacelist[i]->num_triangles;
        R_Mesh_Draw(s.batch_first_vertex, s.batch_vertex_count, firsttriangle, end - firsttriangle,
                    s.batch_elements32.data, s.batch_elements32.buffer, s.batch_elements32.offset,
                    s.batch_elements16.data, s.batch_elements16.buffer, s.batch_elements16.offset);
    }
}

// Unlit: an entity-lit material shows its entity's ambient colour (the
// fullbright colour of a fullbright one), any other its base layer's colour.
void R_TextureSurface_SetColour(const texture_t *t, const texture_layer_t &layer)
{
    const float *rgb = t->currentmaterialflags & MATERIALFLAG_ENTITYLIGHT ? t->modellight_ambient : layer.color;
    GL_Color(rgb[0], rgb[1], rgb[2], layer.color[3]);
}

} // namespace

void R_DrawTextureSurfaceList(int numsurfaces, const model_surface_t *const *surfacelist, bool writedepth,
                              bool prepass)
{
    R_SetSurfaceDepthState();
    texture_t *t = r_surface.current_texture;
    if (numsurfaces < 1 || prepass || t->currentnumlayers < 1)
        return;
    R_TextureSurface_SetBatch(numsurfaces, surfacelist);
    const texture_layer_t &layer = t->currentlayers[0];
    R_SetupShader_Generic(t->basetexture, nullptr, GL_MODULATE, 1, false, false, false);
    GL_BlendFunc(layer.blendfunc[0], layer.blendfunc[1]);
    GL_DepthMask(writedepth && layer.depthmask);
    R_TextureSurface_SetColour(t, layer);
    const surface_state_t &s = r_surface;
    R_Mesh_PrepareVertices_Generic_Arrays(s.batch_first_vertex + s.batch_vertex_count, s.batch_positions.data,
                                          nullptr, s.batch_texcoords.data);
    R_TextureSurface_DrawRuns(numsurfaces, surfacelist);
}
