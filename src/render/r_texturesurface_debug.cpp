// r_texturesurface_debug.cpp - the debugging colours of r_showsurfaces.
#include "render/r_texturesurface_debug.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_entry.h"
#include "render/gl_rmain.h"
#include "render/r_batch.h"
#include "render/r_framedata.h"
#include "render/r_material.h"
#include "render/r_shader_generic.h"
#include "render/r_skinframe.h"
#include "render/r_surfstate.h"
#include "render/r_texturesurface_ff.h"

namespace {

// A colour for every vertex from 0 to the batch's end: the generic arrays
// are prepared from vertex 0.
float *R_ShowSurfaces_AllocateColors()
{
    // With a first vertex of 100 and 50 vertices, room for 150 colours is taken, 2400 bytes. The
    // batch must be prepared before this, as its counts are read here, and the callers fill only
    // the last 50.
    const surface_state_t &s = r_surface;
    const std::size_t n = std::size_t(s.batch_first_vertex) + std::size_t(s.batch_vertex_count);
    return static_cast<float *>(R_FrameData_Allocate(n * 4 * sizeof(float)));
}

// Null colours leave the whole batch in the one colour last set with GL_Color.
void R_ShowSurfaces_DrawBatch(const float *colors)
{
    const surface_state_t &s = r_surface;
    R_Mesh_PrepareVertices_Generic_Arrays(s.batch_first_vertex + s.batch_vertex_count, s.batch_positions.data,
                                          colors, nullptr);
    R_Batch_Draw();
}

void R_ShowSurfaces_Blend(const texture_t *t, float alpha, bool writedepth)
{
    const std::uint32_t flags = t->currentmaterialflags;
    int src = GL_ONE, dst = GL_ZERO;
    // An alpha material at exactly full alpha falls through to the later tests and may end up
    // opaque, while an alpha-tested one blends at any alpha.
    if ((flags & MATERIALFLAG_ALPHA && alpha != 1) || flags & MATERIALFLAG_ALPHATEST) {
        src = GL_SRC_ALPHA;
        dst = GL_ONE_MINUS_SRC_ALPHA;
    } else if (flags & MATERIALFLAG_ADD) {
        src = dst = GL_ONE;
    } else if (flags & MATERIALFLAG_CUSTOMBLEND) {
        src = t->customblendfunc[0];
        dst = t->customblendfunc[1];
    }
    GL_BlendFunc(src, dst);
    // Depth is written only if the chosen factors replace the old colour completely. A custom
    // blend of one and zero therefore counts as opaque.
    GL_DepthMask(src == GL_ONE && dst == GL_ZERO && writedepth);
}

// Each vertex's light alone into out (4 floats per vertex number).
void R_ShowSurfaces_VertexLight(int numsurfaces, const model_surface_t *const *surfacelist, float *&out)
{
    surface_state_t &s = r_surface;
    const texture_t *t = s.current_texture;
    const bool entitylight = t->currentmaterialflags & MATERIALFLAG_ENTITYLIGHT;
    const bool fakelight = !entitylight && R_Material_UsesFakeLight();
    // Entity light and fake light are worked out from normals; otherwise the batch's vertex
    // colours are the light. Entity light wins over fake light.
    R_Batch_PrepareVertices(BATCH_WANT_VERTEX | (entitylight || fakelight ? BATCH_WANT_NORMAL : BATCH_WANT_COLOR),
                            numsurfaces, surfacelist);
    out = R_ShowSurfaces_AllocateColors();
    float constant[4] = {1, 1, 1, 1};
    if (entitylight) {
        bool applycolor = false;
        R_Batch_EntityLightColors(constant, applycolor, 1);
    }
    // Read after the entity-light call, so that colours the call may place in the batch are seen.
    // The constant serves when there are none.
    const float *in = s.batch_colors.data;
    const int end = s.batch_first_vertex + s.batch_vertex_count;
    for (int v = s.batch_first_vertex; v < end; ++v) {
        float *c = out + v * 4;
        if (fakelight) {
            const float *n = s.batch_normals.data + v * 3;
            const float *f = r_refdef.view.axis_forward;
            // A normal pointing straight back at the viewer gives 1, and one edge-on or turned
            // away gives 0. The light then runs from 0.15 to 1 times the intensity.
            const float facing = std::fmax(0.0f, -(n[0] * f[0] + n[1] * f[1] + n[2] * f[2]));
            c[0] = c[1] = c[2] = r_fakelight_intensity.value * (facing * 0.85f + 0.15f);
            c[3] = 1;
        } else if (in) {
            // Entity light comes with its alpha; the lightmap colours get the ambient light.
            for (int k = 0; k < 4; ++k)
                c[k] = in[v * 4 + k] + (entitylight || k == 3 ? 0 : t->lightmap_ambient[k]);
        } else {
            // Half grey cancels the factor 2 applied in R_ShowSurfaces_Lighting, so at brightness
            // 1 an unlit batch shows the plain base colour. The temporary array lives until the
            // copy has finished.
            std::copy_n(entitylight ? constant : std::array<float, 4>{0.5f, 0.5f, 0.5f, 1}.data(), 4, c);
        }
    }
}

// r_showsurfaces 3: the light times the flat colour at twice the view's
// brightness, fogged, clamped.
void R_ShowSurfaces_Lighting(int numsurfaces, const model_surface_t *const *surfacelist, const float base[4])
{
    float *colors = nullptr;
    // Also prepares the batch, so the positions and counts used below are those of the vertices it
    // coloured.
    R_ShowSurfaces_VertexLight(numsurfaces, surfacelist, colors);
    const surface_state_t &s = r_surface;
    // Light 0.5 on a base of 0.8 at brightness 1 gives 0.5 * 0.8 * 2 = 0.8. Alpha takes the base
    // alpha without this scale.
    const float scale = 2 * r_refdef.view.brightness;
    const int end = s.batch_first_vertex + s.batch_vertex_count;
    for (int v = s.batch_first_vertex; v < end; ++v) {
        float *c = colors + v * 4;
        for (int k = 0; k < 3; ++k)
            c[k] *= base[k] * scale;
        c[3] *= base[3];
        if (r_fogstate.enabled) {
            // A mask of 1 keeps the colour and 0 leaves only fog: 0.8 at mask 0.25 in fog of 0.4
            // becomes 0.2 + 0.3 = 0.5.
            const float f = R_Batch_FogMask(s.batch_positions.data + v * 3);
            for (int k = 0; k < 3; ++k)
                c[k] = c[k] * f + r_fogstate.color[k] * (1 - f);
        }
        // Clamping waits until after the fog, so light above 1 still counts in the mix: 1.6 at
        // mask 0.5 in black fog gives 0.8, where clamping first would give 0.5.
        for (int k = 0; k < 4; ++k)
            c[k] = std::clamp(c[k], 0.0f, 1.0f);
    }
    R_ShowSurfaces_DrawBatch(colors);
}

float R_ShowSurfaces_Grey(int index)
{
    // Steps by 8 and starts over every 32 places: 0 is black, 31 gives 248/255, and 32 is black
    // again.
    return float(index * 8 % 256) / 255;
}

void R_ShowSurfaces_Grey4(float *c, int index)
{
    c[0] = c[1] = c[2] = R_ShowSurfaces_Grey(index);
    c[3] = 1;
}

// r_showsurfaces 2: each triangle with its own three vertices, grey by its place in the batch.
void R_ShowSurfaces_TriangleOrder()
{
    const surface_state_t &s = r_surface;
    const int triangles = s.batch_triangle_count;
    // Leaving here, before the vertex buffer is begun, keeps each begin paired with its end.
    if (triangles < 1)
        return;
    const int first = s.batch_first_triangle * 3;
    int *elements = static_cast<int *>(R_FrameData_Allocate(std::size_t(triangles) * 3 * sizeof(int)));
    // A vertex shared by two triangles can hold only one colour, so each corner gets a vertex of
    // its own and the triangles stay flat.
    r_vertexgeneric_t *vertices = R_Mesh_BeginGenericVertices(triangles * 3);
    for (int i = 0; i < triangles * 3; ++i) {
        // The 32-bit elements are preferred; without them the 16-bit ones must be present.
        const int e = s.batch_elements32.data ? s.batch_elements32.data[first + i] : s.batch_elements16.data[first + i];
        std::copy_n(s.batch_positions.data + e * 3, 3, vertices[i].vertex3f);
        // Corners 0 to 2 belong to triangle 0, corners 3 to 5 to triangle 1, which is 8/255 grey.
        R_ShowSurfaces_Grey4(vertices[i].color4f, i / 3);
        vertices[i].texcoord2f[0] = vertices[i].texcoord2f[1] = 0;
        elements[i] = i;
    }
    R_Mesh_EndGenericVertices();
    R_Mesh_Draw(0, triangles * 3, 0, triangles, elements, nullptr, 0, nullptr, nullptr, 0);
}

// r_showsurfaces 4: each vertex grey by its place in the batch.
void R_ShowSurfaces_VertexOrder()
{
    const surface_state_t &s = r_surface;
    float *colors = R_ShowSurfaces_AllocateColors();
    // The grey counts from 0 at the batch's first vertex, while the colour is stored at the
    // vertex's absolute number, where the draw looks for it.
    for (int i = 0; i < s.batch_vertex_count; ++i)
        R_ShowSurfaces_Grey4(colors + (s.batch_first_vertex + i) * 4, i);
    R_ShowSurfaces_DrawBatch(colors);
}

// A surface's number is its place in the current model's array; any other surface is 0.
int R_ShowSurfaces_SurfaceNumber(const model_surface_t *surface)
{
    const render_entity_t *ent = r_surface.entity;
    const model_t *m = ent ? ent->model : nullptr;
    if (!m || !m->data_surfaces)
        return 0;
    // std::less orders even pointers from unrelated arrays, which a plain comparison does not
    // guarantee. The subtraction is done only once the surface is known to lie inside the array.
    const std::less<const model_surface_t *> before;
    const model_surface_t *end = m->data_surfaces + m->num_surfaces;
    return !before(surface, m->data_surfaces) && before(surface, end) ? int(surface - m->data_surfaces) : 0;
}

// Any other value: each surface in a colour from its number.
void R_ShowSurfaces_SurfaceColours(int numsurfaces, const model_surface_t *const *surfacelist)
{
    for (int i = 0; i < numsurfaces; ++i) {
        const int n = R_ShowSurfaces_SurfaceNumber(surfacelist[i]);
        R_Batch_PrepareVertices(BATCH_WANT_VERTEX | BATCH_WANT_NOGAPS, 1, surfacelist + i);
        // Four bits of the number go to each channel, lowest to red. Surface 300 gives 12/16,
        // 32/256 and 256/4096, or 0.75, 0.125 and 0.0625. Surface 0 is black, and colours repeat
        // after 4096 surfaces.
        GL_Color(float(n & 15) / 16, float(n & 240) / 256, float(n & 3840) / 4096, 1);
        R_ShowSurfaces_DrawBatch(nullptr);
    }
}

void R_ShowSurfaces_Order(int numsurfaces, const model_surface_t *const *surfacelist)
{
    const int value = r_showsurfaces.integer;
    if (r_refdef.view.debug_allowed && value != 2 && value != 4) {
        R_ShowSurfaces_SurfaceColours(numsurfaces, surfacelist);
        return;
    }
    R_Batch_PrepareVertices(BATCH_WANT_VERTEX | BATCH_WANT_NOGAPS, numsurfaces, surfacelist);
    // Where debugging is not allowed, the surfaces come out plain black for each value handled
    // here.
    if (!r_refdef.view.debug_allowed) {
        GL_Color(0, 0, 0, 1);
        R_ShowSurfaces_DrawBatch(nullptr);
    } else if (value == 2) {
        R_ShowSurfaces_TriangleOrder();
    } else {
        R_ShowSurfaces_VertexOrder();
    }
}

} // namespace

void R_ShowSurfaces_BaseColour(const texture_t *t, float colour[4])
{
    std::fill_n(colour, 4, 1.0f);
    if (const skin_frame_t *f = t->currentskinframe) {
        std::copy_n(f->average_color, 3, colour);
        colour[3] = f->average_color[3] * t->currentalpha;
    }
    if (t->pantstexture || t->shirttexture) {
        // Player colours replace the skin's average colour but keep its alpha. Pants at 1 and a
        // shirt at 0.5 give (0.3 + 0.35) * 0.5 = 0.325.
        for (int c = 0; c < 3; ++c)
            colour[c] = (t->pants_colour[c] * 0.3f + t->shirt_colour[c] * 0.7f) * 0.5f;
    }
    if (t->currentmaterialflags & MATERIALFLAG_WATERALPHA)
        colour[3] *= r_wateralpha.value;
}

// The base colour is worked out first because its alpha decides the blending. The shader and blend
// state are set once for all the draws that follow, and each branch prepares its own batches, so
// none is needed beforehand. The current texture must be set.
void R_DrawTextureSurfaceList_ShowSurfaces(int numsurfaces, const model_surface_t *const *surfacelist,
                                           bool writedepth)
{
    const texture_t *t = r_surface.current_texture;
    float base[4];
    R_ShowSurfaces_BaseColour(t, base);
    R_SetupShader_GenericUntextured(false, false);
    R_ShowSurfaces_Blend(t, base[3], writedepth);
    if (r_showsurfaces.integer == 3)
        R_ShowSurfaces_Lighting(numsurfaces, surfacelist, base);
    else
        R_ShowSurfaces_Order(numsurfaces, surfacelist);
}
