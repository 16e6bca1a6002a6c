// r_shadow_lightmode.cpp - what each light render mode draws: lit batches in
// the light shader or by fixed-function vertex lighting, and the debug views.
#include "render/r_shadow_lightmode.h"

#include <algorithm>
#include <cmath>

#include "core/console.h"
#include "core/cvar.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_texunits.h"
#include "gfx/gl_entry.h"
#include "gfx/vid.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_batch.h"
#include "render/r_callersurface.h"
#include "render/r_fog.h"
#include "render/r_framedata.h"
#include "render/r_main_cvars.h"
#include "render/r_shadow.h"
#include "render/r_shadow_attenuation.h"
#include "render/r_shadow_cvars.h"
#include "render/r_shadow_lightpass.h"
#include "render/r_surfaceshader.h"
#include "render/r_surfstate.h"

namespace {

// Colours whose squared lengths sum below this light nothing.
constexpr float R_SHADOW_DARKCOLOUR = 9.5367431640625e-7f;   // 2^-20
// A triangle whose corners' squared colours sum below this is not drawn.
constexpr float R_SHADOW_DARKTRIANGLE = 0.01f;
// Fixes the size of the index array in vertexlightlist_t. R_Shadow_DrawLitTriangles must flush on
// reaching it, before another triangle is written.
constexpr int R_SHADOW_MAXLISTTRIANGLES = 1024;
// Each pass can add at most 1 per channel, so a vertex colour shows up to 4. With a colour of 5.5,
// the last 1.5 is dropped.
constexpr int R_SHADOW_MAXVERTEXPASSES = 4;

float R_Shadow_LengthSquared(const float v[3])
{
    return v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
}

// The products are formed in double, so very small components that would underflow to 0 in float
// keep a nonzero square.
double R_Shadow_LengthSquaredDouble(const float v[3])
{
    return double(v[0]) * v[0] + double(v[1]) * v[1] + double(v[2]) * v[2];
}

void R_Shadow_ScaleColour(float out[3], const float a[3], const float b[3])
{
    for (int c = 0; c < 3; ++c)
        out[c] = a[c] * b[c];
}

// One layer of the vertex modes: its texture and its two colours.
struct vertexlayer_t {
    rtexture_t *texture;
    // Both are the light's colours already multiplied by the layer's own colour.
    float ambient[3];
    float diffuse[3];
};

// A colour layer (pants or shirt) is drawn when it has a texture and its
// colour is not black.
bool R_Shadow_ColourLayer(vertexlayer_t *layer, rtexture_t *texture, const float colour[3],
                          const lightcolours_t &colours)
{
    // On false the layer is left unwritten, so the caller can offer the same slot to the next
    // candidate.
    if (!texture || R_Shadow_LengthSquared(colour) < R_SHADOW_DARKCOLOUR)
        return false;
    layer->texture = texture;
    R_Shadow_ScaleColour(layer->ambient, colours.ambient, colour);
    R_Shadow_ScaleColour(layer->diffuse, colours.diffuse, colour);
    return true;
}

// The batch's positions as 3-float coordinates of an attenuation unit.
void R_Shadow_SetupAttenuationUnit(int unit, rtexture_t *texture, const mat4_t *matrix)
{
    // The coordinates are the raw entity-space positions. The unit's texture matrix carries them
    // into attenuation space, so no coordinate array has to be built per light.
    const surface_array_t<float> &p = r_surface.batch_positions;
    R_Mesh_TexBind(unit, texture);
    R_Mesh_TexMatrix(unit, matrix);
    // Modulation multiplies the attenuation into the result of the units before it.
    R_Mesh_TexCombine(unit, GL_MODULATE, GL_MODULATE, 1, 1);
    R_Mesh_TexCoordPointer(unit, 3, GL_FLOAT, 3 * sizeof(float), p.data, p.buffer, std::size_t(p.offset));
}

// Sets the texture units for one vertex mode. Whatever attenuation is not bound here must come
// from R_Shadow_VertexAttenuation, so the two have to agree on each mode.
void R_Shadow_SetupVertexLightingUnits(int mode)
{
    surface_state_t &s = r_surface;
    const texture_t *t = s.current_texture;
    R_Mesh_TexBind(0, t->basetexture);
    // This matrix stays in force for all layers. R_Shadow_RenderLighting_Vertex later changes just
    // the texture bound to unit 0.
    R_Mesh_TexMatrix(0, &t->currenttexmatrix);
    R_Mesh_TexCombine(0, GL_MODULATE, GL_MODULATE, 1, 1);
    // The three-unit mode takes depth attenuation from a texture on unit 2, where the two-unit 2D
    // mode computes it per vertex. Plain LIGHTRENDERMODE_VERTEX binds no attenuation unit at all.
    if (mode == LIGHTRENDERMODE_VERTEX_ATTEN2D1D)
        R_Shadow_SetupAttenuationUnit(2, r_shadow.attenuation2d_texture, &s.entity_to_attenuationz);
    if (mode == LIGHTRENDERMODE_VERTEX_ATTEN2D || mode == LIGHTRENDERMODE_VERTEX_ATTEN2D1D)
        R_Shadow_SetupAttenuationUnit(1, r_shadow.attenuation2d_texture, &s.entity_to_attenuationxyz);
    else if (mode == LIGHTRENDERMODE_VERTEX_ATTEN3D)
        R_Shadow_SetupAttenuationUnit(1, r_shadow.attenuation3d_texture, &s.entity_to_attenuationxyz);
}

// Prepares the batch once, then draws it once per layer: base, pants, shirt. The layers share one
// colour array, which R_Shadow_VertexLightingPasses refills each time.
void R_Shadow_RenderLighting_Vertex(const lightcolours_t &colours, int numsurfaces,
                                    const model_surface_t *const *surfacelist)
{
    surface_state_t &s = r_surface;
    const texture_t *t = s.current_texture;
    vertexlayer_t layers[3] = {{t->basetexture, {}, {}}};
    std::copy_n(colours.ambient, 3, layers[0].ambient);
    std::copy_n(colours.diffuse, 3, layers[0].diffuse);
    int numlayers = 1;
    // The returned bool advances the count, so layers stay packed: with no pants texture, the
    // shirt goes into layers[1].
    numlayers += R_Shadow_ColourLayer(&layers[numlayers], t->pantstexture, t->pants_colour, colours);
    numlayers += R_Shadow_ColourLayer(&layers[numlayers], t->shirttexture, t->shirt_colour, colours);
    // Normals are requested only for a light with diffuse colour. A layer's diffuse is a product
    // of this one, so when this is zero no layer will read the normals.
    const bool diffuse = R_Shadow_LengthSquared(colours.diffuse) > 0;
    R_Batch_PrepareVertices(BATCH_WANT_VERTEX | BATCH_WANT_TEXCOORD | BATCH_WANT_NOGAPS |
                                (diffuse ? BATCH_WANT_NORMAL : 0),
                            numsurfaces, surfacelist);
    // Colours are indexed by absolute vertex number, so the array reaches to the end of the batch:
    // 50 vertices starting at 100 need room for 150, or 2400 bytes.
    const int endvertex = s.batch_first_vertex + s.batch_vertex_count;
    auto *colors = static_cast<float *>(R_FrameData_Allocate(std::size_t(endvertex) * 4 * sizeof(float)));
    s.batch_colors = {colors};
    const surface_array_t<float> &p = s.batch_positions, &tc = s.batch_texcoords;
    R_Mesh_VertexPointer(3, GL_FLOAT, 3 * sizeof(float), p.data, p.buffer, std::size_t(p.offset));
    // The pointer is set once while the contents change between draws, so each draw has to be
    // issued before the colours are rewritten.
    R_Mesh_ColorPointer(4, GL_FLOAT, 4 * sizeof(float), colors, nullptr, 0);
    R_Mesh_TexCoordPointer(0, 2, GL_FLOAT, 2 * sizeof(float), tc.data, tc.buffer, std::size_t(tc.offset));
    R_Shadow_SetupVertexLightingUnits(r_shadow.rendermode);
    // The indices start at the batch's first triangle, three to a triangle.
    const int *elements = s.batch_elements32.data + std::size_t(s.batch_first_triangle) * 3;
    for (int i = 0; i < numlayers; ++i) {
        R_Mesh_TexBind(0, layers[i].texture);
        R_Shadow_VertexLightingPasses(s.batch_first_vertex, s.batch_vertex_count, s.batch_triangle_count,
                                      elements, layers[i].diffuse, layers[i].ambient);
    }
}

void R_Shadow_RenderLighting_ShowLighting(int numsurfaces, const model_surface_t *const *surfacelist)
{
    const surface_state_t &s = r_surface;
    // At r_showlighting 2 the lit areas show through walls, as the mode was entered.
    GL_DepthTest(!(s.current_texture->currentmaterialflags & MATERIALFLAG_NODEPTHTEST) &&
                 !r_showdisabledepthtest.integer && r_showlighting.integer < 2);
    // Positions suffice: the flat colour was set by R_Shadow_ShowLightingMode, so no colour or
    // texture coordinate arrays are given.
    R_Batch_PrepareVertices(BATCH_WANT_VERTEX | BATCH_WANT_NOGAPS, numsurfaces, surfacelist);
    R_Mesh_PrepareVertices_Generic_Arrays(s.batch_first_vertex + s.batch_vertex_count, s.batch_positions.data,
                                          nullptr, nullptr);
    R_Batch_Draw();
}

// ---- Vertex lighting.

// The light's share at a light-space point by the mode's rule, 0 where it
// is black. The comparisons are written so that a coordinate that is not a
// number is black instead of indexing the table.
template <int mode>
float R_Shadow_VertexAttenuation(const float v[3], const float *table, float linearscale, float dividebias)
{
    // The depth axis is looked up per vertex, since this mode has no unit for it. |z| below 1
    // gives an index from 0 to 255, for example 0.5 gives 128.
    if constexpr (mode == LIGHTRENDERMODE_VERTEX_ATTEN2D) {
        const float z = std::fabs(v[2]);
        return z < 1 ? table[int(z * 256)] : 0;
    } else if constexpr (mode == LIGHTRENDERMODE_VERTEX) {
        // Here the whole falloff is per vertex. The table serves as a cutoff and the value comes
        // from the formula: r 0.5, scale 2 and bias 1 give 0.5 * 2 / 1.25 = 0.8.
        const float r = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        if (!(r < 1) || table[int(r * 256)] == 0)
            return 0;
        return (1 - r) * linearscale / (r * r + dividebias);
    } else {
        // The other modes leave the falloff to their attenuation textures.
        return 1;
    }
}

// The inputs of one colour computation. Positions and normals hold three floats a vertex and
// colours four, all indexed by the same absolute vertex numbers.
struct vertexlighting_t {
    const float *positions;
    const float *normals;                  // none when the diffuse colour is black
    float *colors;
    const mat4_t *matrix;                  // entity to light
    const float *ambient, *diffuse;
    // Indexed by distance times 256, so entries 0 to 255 are read.
    const float *table;
    float linearscale, dividebias;
};

// Writes light colours for vertices first to end - 1. The mode is a template argument, so the
// choice of falloff is settled outside the vertex loop.
template <int mode>
void R_Shadow_ComputeVertexColours(const vertexlighting_t &l, int first, int end)
{
    const float(*m)[4] = l.matrix->m;
    for (int i = first; i < end; ++i) {
        const float *p = l.positions + i * 3;
        float *out = l.colors + i * 4;
        float v[3];
        // The full transform, translation included, puts the vertex in light space with the light
        // at the origin. So v is also the direction from the light to the vertex.
        for (int k = 0; k < 3; ++k)
            v[k] = m[k][0] * p[0] + m[k][1] * p[1] + m[k][2] * p[2] + m[k][3];
        const float t = R_Shadow_VertexAttenuation<mode>(v, l.table, l.linearscale, l.dividebias);
        float shade = 0;
        // Skipped when there is no diffuse light or the vertex is out of reach, leaving the shade
        // at 0.
        if (l.normals && t != 0) {
            const float *n = l.normals + i * 3;
            float d[3];
            // A normal is a direction, so the translation column is left out. Any scale the matrix
            // adds is divided out with the lengths below.
            for (int k = 0; k < 3; ++k)
                d[k] = m[k][0] * n[0] + m[k][1] * n[1] + m[k][2] * n[2];
            // A negative dot means the normal faces the light. With v (0, 0, 0.5) and a normal of
            // (0, 0, -1), dot is -0.5 and shade is 0.5 / sqrt(0.25 * 1) = 1.
            const float dot = d[0] * v[0] + d[1] * v[1] + d[2] * v[2];
            // Lengths in double: squared in float, those of a vertex a hair
            // from the light's centre would be 0 and the share infinite.
            if (dot < 0)
                shade = float(-dot / std::sqrt(R_Shadow_LengthSquaredDouble(v) * R_Shadow_LengthSquaredDouble(d)));
        }
        // The falloff scales ambient and diffuse alike. Results may exceed 1, and the excess is
        // drawn by further passes.
        for (int c = 0; c < 3; ++c)
            out[c] = (l.ambient[c] + shade * l.diffuse[c]) * t;
        out[3] = 1;
    }
}

void R_Shadow_ComputeVertexColoursForMode(const vertexlighting_t &l, int first, int end)
{
    switch (r_shadow.rendermode) {
    case LIGHTRENDERMODE_VERTEX: R_Shadow_ComputeVertexColours<LIGHTRENDERMODE_VERTEX>(l, first, end); break;
    case LIGHTRENDERMODE_VERTEX_ATTEN2D:
        R_Shadow_ComputeVertexColours<LIGHTRENDERMODE_VERTEX_ATTEN2D>(l, first, end);
        break;
    // Also serves LIGHTRENDERMODE_VERTEX_ATTEN2D1D: in both modes textures do the attenuating, so
    // the vertex share is 1.
    default: R_Shadow_ComputeVertexColours<LIGHTRENDERMODE_VERTEX_ATTEN3D>(l, first, end); break;
    }
}

// Light is added to an image already drawn, so fog fades it towards black instead of blending in a
// fog colour. Alpha is left alone.
void R_Shadow_FogVertexColours(const float *positions, float *colors, int first, int end)
{
    for (int i = first; i < end; ++i) {
        const float f = R_FogFactorAtPoint(positions + i * 3);
        for (int c = 0; c < 3; ++c)
            colors[i * 4 + c] *= f;
    }
}

// Squared length of the vertex's red, green and blue. Alpha is a constant 1 and is left out, or no
// triangle would count as dark.
float R_Shadow_ColourWeight(const float *colors, int vertex)
{
    return R_Shadow_LengthSquared(colors + vertex * 4);
}

// A list of lit triangles drawn over the smallest vertex range holding them.
struct vertexlightlist_t {
    int elements[R_SHADOW_MAXLISTTRIANGLES * 3];
    int numtriangles = 0;
    // Lowest and highest vertex used, both inclusive. They mean something only while numtriangles
    // is above 0.
    int low = 0, high = 0;
};

// Draws and empties the list. The vertex range is not reset here, because the next first triangle
// starts it afresh.
void R_Shadow_DrawLightList(vertexlightlist_t &list)
{
    R_Mesh_Draw(list.low, list.high - list.low + 1, 0, list.numtriangles, list.elements, nullptr, 0, nullptr,
                nullptr, 0);
    list.numtriangles = 0;
}

// Draws the triangles with any light in lists of at most 1024; false when
// none was drawn.
bool R_Shadow_DrawLitTriangles(const float *colors, int numtriangles, const int *elements)
{
    vertexlightlist_t list;
    bool drawn = false;
    for (int i = 0; i < numtriangles; ++i) {
        const int *e = elements + i * 3;
        // The test sums all three corners, so one lit corner can keep a triangle. Corners of grey
        // 0.03 weigh 0.0027 each, 0.0081 together, and are skipped; grey 0.05 gives 0.0225 and is
        // drawn.
        if (R_Shadow_ColourWeight(colors, e[0]) + R_Shadow_ColourWeight(colors, e[1]) +
                R_Shadow_ColourWeight(colors, e[2]) <
            R_SHADOW_DARKTRIANGLE)
            continue;
        // The first triangle seeds the range, and the loop below widens it to the other corners.
        if (list.numtriangles == 0)
            list.low = list.high = e[0];
        int *out = list.elements + list.numtriangles * 3;
        for (int k = 0; k < 3; ++k) {
            out[k] = e[k];
            list.low = std::min(list.low, e[k]);
            list.high = std::max(list.high, e[k]);
        }
        // Flushing at the limit keeps the next write inside the elements array.
        if (++list.numtriangles == R_SHADOW_MAXLISTTRIANGLES)
            R_Shadow_DrawLightList(list);
        // Kept apart from the list's count, which is back at 0 after a flush.
        drawn = true;
    }
    // Draws the remainder. The list is empty here if nothing was lit or the last triangle filled
    // it exactly.
    if (list.numtriangles)
        R_Shadow_DrawLightList(list);
    return drawn;
}

// What is left above 1 for the next additive pass; false when no vertex
// had any.
bool R_Shadow_SubtractOne(float *colors, int first, int end)
{
    bool overbright = false;
    for (int i = first; i < end; ++i) {
        float *c = colors + i * 4;
        // One channel above 1 keeps the vertex alive, with its other channels floored at 0: (1.5,
        // 0.4, 0) becomes (0.5, 0, 0).
        if (c[0] > 1 || c[1] > 1 || c[2] > 1) {
            for (int k = 0; k < 3; ++k)
                c[k] = std::max(c[k] - 1, 0.0f);
            overbright = true;
        } else {
            // This vertex was shown in full by the last pass, so it must go black or it would be
            // added again.
            c[0] = c[1] = c[2] = 0;
        }
    }
    return overbright;
}

} // namespace

// Goes from the most capable mode to the simplest. Anything but the fixed-function path uses the
// shader.
int R_Shadow_ChooseLightingMode()
{
    if (GL_PathGroup(vid.renderpath) != GL_PATH_FIXED)
        return LIGHTRENDERMODE_SHADER;
    // Both the setting and the hardware must offer the units, so lowering r_textureunits forces a
    // simpler mode.
    const bool twounits = r_textureunits.integer >= 2 && vid.texunits >= 2;
    // The 3D texture is tried before the three-unit mode, since it gives full attenuation with one
    // unit besides the base texture. The texture must also have been created.
    if (twounits && r_shadow_texture3d.integer && r_shadow.attenuation3d_texture)
        return LIGHTRENDERMODE_VERTEX_ATTEN3D;
    if (r_textureunits.integer >= 3 && vid.texunits >= 3)
        return LIGHTRENDERMODE_VERTEX_ATTEN2D1D;
    return twounits ? LIGHTRENDERMODE_VERTEX_ATTEN2D : LIGHTRENDERMODE_VERTEX;
}

// Writes both modes from the same family, preferring separate stencil, then two-sided, then one
// face at a time. The last is the case R_Shadow_DrawCompiledWorldShadowVolume handles with two
// passes.
void R_Shadow_ChooseStencilModes(int *zpass, int *zfail)
{
    if (gl_ext_separatestencil.integer && vid.support.ati_separate_stencil) {
        *zpass = LIGHTRENDERMODE_ZPASS_SEPARATESTENCIL;
        *zfail = LIGHTRENDERMODE_ZFAIL_SEPARATESTENCIL;
    } else if (gl_ext_stenciltwoside.integer && vid.support.ext_stencil_two_side) {
        *zpass = LIGHTRENDERMODE_ZPASS_TWOSIDEDSTENCIL;
        *zfail = LIGHTRENDERMODE_ZFAIL_TWOSIDEDSTENCIL;
    } else {
        *zpass = LIGHTRENDERMODE_ZPASS_STENCIL;
        *zfail = LIGHTRENDERMODE_ZFAIL_STENCIL;
    }
}

lightcolours_t R_Shadow_LightColours()
{
    const rt_light_t *light = r_surface.current_rtlight;
    const texture_t *t = r_surface.current_texture;
    const double bias = t->rtlightambient;
    const float ambientscale = float(light->ambientscale + bias);
    // The texture's bias moves light from diffuse to ambient: scales of 0 and 1 with a bias of
    // 0.25 become 0.25 and 0.75. The floor at 0 stops a bias above 1 from making diffuse negative.
    const float diffusescale = float(light->diffusescale * std::max(0.0, 1 - bias));
    lightcolours_t l = {};
    for (int c = 0; c < 3; ++c) {
        if (r_shadow_usenormalmap.integer) {
            l.ambient[c] = ambientscale * t->rtlight_diffuse[c];
            l.diffuse[c] = diffusescale * t->rtlight_diffuse[c];
            l.specular[c] = light->specularscale * t->rtlight_specular[c];
        } else {
            // Without normal maps the diffuse share is folded into ambient, so total strength is
            // kept but the surface is lit flat. Diffuse and specular keep their initial zeros.
            l.ambient[c] = (ambientscale + diffusescale) * t->rtlight_diffuse[c];
        }
        l.ambient[c] *= light->currentcolor[c];
        l.diffuse[c] *= light->currentcolor[c];
        l.specular[c] *= light->currentcolor[c];
    }
    return l;
}

// Draws a surface list with the current light and texture by the current mode. Both must be set
// beforehand, as the colours are read through their pointers.
void R_Shadow_RenderLighting(int numsurfaces, const model_surface_t *const *surfacelist)
{
    lightcolours_t colours = R_Shadow_LightColours();
    // Squares ignore sign, so a negative light passes this test as a positive one would. The limit
    // corresponds to a combined length of about 0.001.
    if (R_Shadow_LengthSquared(colours.ambient) + R_Shadow_LengthSquared(colours.diffuse) +
            R_Shadow_LengthSquared(colours.specular) <
        R_SHADOW_DARKCOLOUR)
        return;
    const float *c = r_surface.current_rtlight->currentcolor;
    // A negative light darkens: its colours subtracted from the image.
    const bool negated = c[0] + c[1] + c[2] < 0 && vid.support.ext_blend_subtract;
    // The sign of the channel sum decides for the whole light, so with (-1, 0.5, 0) all channels
    // flip and green becomes negative. Without the blend extension the colours go on unchanged.
    if (negated) {
        for (float *colour : {colours.ambient, colours.diffuse, colours.specular})
            for (int k = 0; k < 3; ++k)
                colour[k] = -colour[k];
        GL_BlendEquationSubtract(true);
    }
    R_SetSurfaceDepthState();
    // The stencil and shadow-map modes have no case here. Lighting drawn while one of them is
    // current ends in the console message.
    switch (r_shadow.rendermode) {
    case LIGHTRENDERMODE_SHADER:
        R_SetupShader_Surface(colours.ambient, colours.diffuse, colours.specular, SURFACEPASS_LIGHT, numsurfaces,
                              surfacelist, nullptr, false);
        R_Batch_Draw();
        break;
    case LIGHTRENDERMODE_SHOWLIGHTING: R_Shadow_RenderLighting_ShowLighting(numsurfaces, surfacelist); break;
    case LIGHTRENDERMODE_VERTEX:
    case LIGHTRENDERMODE_VERTEX_ATTEN2D:
    case LIGHTRENDERMODE_VERTEX_ATTEN2D1D:
    case LIGHTRENDERMODE_VERTEX_ATTEN3D: R_Shadow_RenderLighting_Vertex(colours, numsurfaces, surfacelist); break;
    default: Con_Printf("R_Shadow_RenderLighting: unknown r_shadow_rendermode %i\n", r_shadow.rendermode); break;
    }
    // The subtractive equation must not outlast this call, or the next positive light would darken
    // the image.
    if (negated)
        GL_BlendEquationSubtract(false);
}

// Lights one layer in as many additive passes as its brightness needs. The batch's positions and
// colour array must be in r_surface already, and its normals too if diffusecolor is not black.
void R_Shadow_VertexLightingPasses(int firstvertex, int numvertices, int numtriangles, const int *elements,
                                   const float diffusecolor[3], const float ambientcolor[3])
{
    const surface_state_t &s = r_surface;
    const int end = firstvertex + numvertices;
    // Normals are withheld when the layer's diffuse is black, which makes the colour loop skip
    // shading.
    const vertexlighting_t l = {s.batch_positions.data,
                                R_Shadow_LengthSquared(diffusecolor) > 0 ? s.batch_normals.data : nullptr,
                                s.batch_colors.data,
                                &s.entity_to_light,
                                ambientcolor,
                                diffusecolor,
                                r_shadow.attenuation_table,
                                r_shadow_lightattenuationlinearscale.value,
                                r_shadow_lightattenuationdividebias.value};
    R_Shadow_ComputeVertexColoursForMode(l, firstvertex, end);
    // Fog comes after the colours and before the passes, so the excess above 1 is measured on the
    // fogged values.
    if (r_fogstate.enabled)
        R_Shadow_FogVertexColours(l.positions, l.colors, firstvertex, end);
    // Each draw is clamped to 1, then 1 is taken off: a channel at 2.5 is drawn as 1, 1 and 0.5.
    // The loop ends early once nothing is lit or nothing is left over.
    for (int pass = 0; pass < R_SHADOW_MAXVERTEXPASSES; ++pass)
        if (!R_Shadow_DrawLitTriangles(l.colors, numtriangles, elements) ||
            !R_Shadow_SubtractOne(l.colors, firstvertex, end))
            break;
}

void R_Shadow_ScissorToView()
{
    const r_viewport_t &v = r_refdef.view.viewport;
    GL_Scissor(v.x, v.y, v.width, v.height);
}

// Volumes are added to the image in a dim blue, so overlapping ones look brighter. At
// r_showshadowvolumes 2 the depth test is off and they show through walls.
void R_Shadow_ShowVolumesMode()
{
    const float scale = r_refdef.view.brightness;
    R_Shadow_ResetRenderState();
    GL_BlendFunc(GL_ONE, GL_ONE);
    GL_DepthRange(0, 1);
    GL_DepthTest(r_showshadowvolumes.integer < 2);
    GL_Color(0, 0.0125f * scale, 0.1f * scale, 1);
    GL_PolygonOffset(r_refdef.shadow_offset_factor, r_refdef.shadow_offset_units);
    CHECKGLERROR;
    // No culling, so both the front and back faces of a volume are seen.
    GL_CullFace(0);
    // Set after the state reset. R_Shadow_DrawCompiledWorldShadowVolume checks this mode and then
    // leaves the state chosen here alone.
    r_shadow.rendermode = LIGHTRENDERMODE_SHOWVOLUMES;
}

void R_Shadow_ShowLightingMode(bool stenciltest, bool transparent)
{
    const float scale = r_refdef.view.brightness;
    R_Shadow_ResetRenderState();
    GL_BlendFunc(GL_ONE, GL_ONE);
    GL_DepthRange(0, 1);
    GL_DepthTest(r_showlighting.integer < 2);
    GL_Color(0.1f * scale, 0.0125f * scale, 0, 1);
    // Opaque surfaces are already in the depth buffer, so equality limits drawing to the visible
    // ones. Transparent ones may not have written depth and would fail the test.
    if (!transparent)
        GL_DepthFunc(GL_EQUAL);
    // With the test on, pixels pass where the stencil holds exactly 128, and GL_KEEP leaves the
    // counts unchanged for later surfaces.
    R_SetStencil(stenciltest, 255, GL_KEEP, GL_KEEP, GL_KEEP, GL_EQUAL, 128, 255);
    r_shadow.rendermode = LIGHTRENDERMODE_SHOWLIGHTING;
}

// Closes the light's drawing and restores the full view. Lit drawing must be finished by now,
// because R_Shadow_LightColours and the shadow functions read through the current light's pointer.
void R_Shadow_EndLightPass()
{
    R_Shadow_ResetRenderState();
    R_Shadow_SetCurrentLight(nullptr);
    GL_DepthMask(1);
    // Widens the scissor to the whole view again, so a smaller rectangle used for a light does not
    // clip later drawing.
    R_Shadow_ScissorToView();
    r_shadow.rendermode = LIGHTRENDERMODE_NONE;
}
