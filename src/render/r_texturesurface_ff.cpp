// r_texturesurface_ff.cpp - the fixed-function layers of a texture surface
// list: two texture units on the combiner path, one (and two passes for an
// opaque lit layer) on the oldest path, lit by per-vertex colour arrays.
#include "render/r_texturesurface_ff.h"

#include <cmath>
#include <cstdint>

#include "core/console.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_texunits.h"
#include "gfx/gl_entry.h"
#include "gfx/vid.h"
#include "render/gl_rmain.h"
#include "render/r_batch.h"
#include "render/r_framedata.h"
#include "render/r_material.h"
#include "render/r_surfstate.h"

namespace {

constexpr std::size_t R_FF_COLORBYTES = 4 * sizeof(float);
// The entity light's colours are halved like the lightmap's; a lightmap's
// layer colour doubles them back, and so does this one.
constexpr float R_FF_ENTITYLIGHTTINT[3] = {2, 2, 2};

// Room for a colour per batch vertex. The pointer is offset so that, like
// the batch's other arrays, it is indexed by vertex number: the device reads
// only the batch's range, and only that range is allocated.
float *R_Batch_AllocateColors()
{
    const surface_state_t &s = r_surface;
    void *block = R_FrameData_Allocate(std::size_t(s.batch_vertex_count) * R_FF_COLORBYTES);
    const std::uintptr_t shift = std::uintptr_t(s.batch_first_vertex) * R_FF_COLORBYTES;
    return reinterpret_cast<float *>(reinterpret_cast<std::uintptr_t>(block) - shift);
}

void R_Batch_SetFreshColors(float *colors)
{
    r_surface.batch_colors = {colors};
}

bool R_FF_IsWhite(const float colour[4])
{
    return colour[0] == 1 && colour[1] == 1 && colour[2] == 1 && colour[3] == 1;
}

float R_FF_Dot(const float *a, const float *b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// The colour array times colour, into a fresh array: the batch's own colours
// may be the model's.
void R_Batch_MultiplyColors(const float colour[4])
{
    const surface_state_t &s = r_surface;
    const float *in = s.batch_colors.data;
    float *out = R_Batch_AllocateColors();
    const int end = s.batch_first_vertex + s.batch_vertex_count;
    for (int v = s.batch_first_vertex; v < end; ++v) {
        for (int c = 0; c < 4; ++c)
            out[v * 4 + c] = in[v * 4 + c] * colour[c];
    }
    R_Batch_SetFreshColors(out);
}

// The end of every drawing function: the array (times the colour when
// asked), the constant colour, the draw.
void R_DrawBatchFF_Finish(bool applycolor, const float colour[4])
{
    surface_state_t &s = r_surface;
    if (applycolor && s.batch_colors.data)
        R_Batch_MultiplyColors(colour);
    R_Mesh_ColorPointer(4, GL_FLOAT, R_FF_COLORBYTES, s.batch_colors.data, s.batch_colors.buffer,
                        std::size_t(s.batch_colors.offset));
    GL_Color(colour[0], colour[1], colour[2], colour[3]);
    R_Batch_Draw();
}

void R_DrawBatchFF_FogAndFinish(bool applycolor, bool applyfog, const float colour[4])
{
    if (applyfog)
        R_Batch_ApplyFogToColors();
    R_DrawBatchFF_Finish(applycolor, colour);
}

// Bind, matrix, modulate with the combine scale, the batch's texture coordinates.
void R_FF_SetupTextureUnit(int unit, rtexture_t *texture, const mat4_t *texmatrix, int rgbscale)
{
    const surface_array_t<float> &tc = r_surface.batch_texcoords;
    R_Mesh_TexBind(unit, texture);
    R_Mesh_TexMatrix(unit, texmatrix);
    R_Mesh_TexCombine(unit, GL_MODULATE, GL_MODULATE, rgbscale, 1);
    R_Mesh_TexCoordPointer(unit, 2, GL_FLOAT, 2 * sizeof(float), tc.data, tc.buffer, std::size_t(tc.offset));
}

// Unit 0 carrying the lighting: texture over the lightmap coordinates, identity, scale 1.
void R_FF_SetupLightingUnit(rtexture_t *texture)
{
    const surface_array_t<float> &tc = r_surface.batch_lightmap_texcoords;
    R_Mesh_TexBind(0, texture);
    R_Mesh_TexMatrix(0, nullptr);
    R_Mesh_TexCombine(0, GL_MODULATE, GL_MODULATE, 1, 1);
    R_Mesh_TexCoordPointer(0, 2, GL_FLOAT, 2 * sizeof(float), tc.data, tc.buffer, std::size_t(tc.offset));
}

// A layer's colour and the combiner scale that brings it into range.
struct ff_layercolour_t {
    float colour[4];
    int rgbscale;
};

// An entity-lit material's lit layer carries the lightmap's diffuse colour,
// which is black: its light is the entity's, so the layer takes the tint
// that undoes the light's halving.
ff_layercolour_t R_FF_LayerColour(const texture_layer_t &layer, bool combiner)
{
    const bool entitylit = layer.type == LAYERTYPE_LITTEXTURE &&
                           (r_surface.current_texture->currentmaterialflags & MATERIALFLAG_ENTITYLIGHT);
    const float *rgb = entitylit ? R_FF_ENTITYLIGHTTINT : layer.color;
    ff_layercolour_t l = {{rgb[0], rgb[1], rgb[2], layer.color[3]}, 1};
    if (!combiner)
        return l;
    const float brightest = std::fmax(l.colour[0], std::fmax(l.colour[1], l.colour[2]));
    if (brightest > 2)
        l.rgbscale = 4;
    else if (brightest > 1)
        l.rgbscale = 2;
    for (int c = 0; c < 3; ++c)
        l.colour[c] /= float(l.rgbscale);
    return l;
}

// The lighting of a lit layer by the material's case; the lightmap
// texture only where the path may bind it on unit 0.
void R_FF_DrawLighting(bool applycolor, bool applyfog, float colour[4], bool lightmaptexture)
{
    const surface_state_t &s = r_surface;
    if (s.current_texture->currentmaterialflags & MATERIALFLAG_ENTITYLIGHT) {
        R_DrawBatchFF_EntityLight(applycolor, applyfog, colour);
    } else if (R_Material_UsesFakeLight()) {
        R_DrawBatchFF_FakeLight(applycolor, applyfog, colour);
    } else if (lightmaptexture && s.use_lightmap_texture) {
        R_FF_SetupLightingUnit(s.current_lightmap_texture);
        R_DrawBatchFF_Unlit(applycolor, applyfog, colour);
    } else {
        R_DrawBatchFF_VertexLightmap(applycolor, applyfog, colour);
    }
}

struct ff_layerdraw_t {
    const texture_layer_t *layer;
    ff_layercolour_t lc;
    bool applyfog;
    bool applycolor;
};

void R_FF_DrawLitLayerCombiner(ff_layerdraw_t &d)
{
    R_FF_SetupLightingUnit(r_texture_white);
    R_FF_SetupTextureUnit(1, d.layer->texture, &d.layer->texmatrix, d.lc.rgbscale);
    R_FF_DrawLighting(d.applycolor, d.applyfog, d.lc.colour, true);
}

// One unit: an opaque layer draws its lighting first, then modulates it by
// the texture at twice the half colour (DST_COLOR, SRC_COLOR).
void R_FF_DrawLitLayerSingleUnit(ff_layerdraw_t &d)
{
    const texture_layer_t &layer = *d.layer;
    const bool twopass = layer.blendfunc[0] == GL_ONE && layer.blendfunc[1] == GL_ZERO &&
                         !(r_surface.current_texture->currentmaterialflags & MATERIALFLAG_ALPHATEST);
    if (!twopass) {
        R_FF_SetupTextureUnit(0, layer.texture, &layer.texmatrix, 1);
        R_FF_DrawLighting(d.applycolor, d.applyfog, d.lc.colour, false);
        return;
    }
    float white[4] = {1, 1, 1, 1};
    R_FF_SetupLightingUnit(r_texture_white);
    R_FF_DrawLighting(false, false, white, true);
    GL_BlendFunc(GL_DST_COLOR, GL_SRC_COLOR);
    R_FF_SetupTextureUnit(0, layer.texture, &layer.texmatrix, 1);
    r_surface.batch_colors = {};
    const float *c = d.lc.colour;
    const float half[4] = {c[0] * 0.5f, c[1] * 0.5f, c[2] * 0.5f, c[3]};
    R_DrawBatchFF_Finish(false, half);
}

void R_FF_DrawLayer(ff_layerdraw_t &d, bool combiner)
{
    const texture_layer_t &layer = *d.layer;
    switch (layer.type) {
    case LAYERTYPE_TEXTURE:
        R_FF_SetupTextureUnit(0, layer.texture, &layer.texmatrix, d.lc.rgbscale);
        if (combiner)
            R_Mesh_TexBind(1, nullptr);
        R_DrawBatchFF_Unlit(d.applycolor, d.applyfog, d.lc.colour);
        break;
    case LAYERTYPE_LITTEXTURE:
        if (combiner)
            R_FF_DrawLitLayerCombiner(d);
        else
            R_FF_DrawLitLayerSingleUnit(d);
        break;
    case LAYERTYPE_FOG:
        R_FF_SetupTextureUnit(0, layer.texture, &layer.texmatrix, d.lc.rgbscale);
        if (combiner)
            R_Mesh_TexBind(1, nullptr);
        R_Batch_FogLayerColors(d.lc.colour);
        R_DrawBatchFF_Finish(false, d.lc.colour);
        break;
    default:
        Con_Printf("R_DrawTextureSurfaceList: unknown layer type %i\n", layer.type);
        break;
    }
}

void R_FF_PrepareBatch(int numsurfaces, const model_surface_t *const *surfacelist)
{
    surface_state_t &s = r_surface;
    int need = BATCH_WANT_VERTEX | BATCH_WANT_NORMAL | BATCH_WANT_TEXCOORD | BATCH_WANT_NOGAPS;
    if (!s.use_lightmap_texture && !(s.current_texture->currentmaterialflags & MATERIALFLAG_ENTITYLIGHT))
        need |= BATCH_WANT_COLOR;
    if (s.lightmap_texcoords.data)
        need |= BATCH_WANT_LIGHTMAPCOORD;
    R_Batch_PrepareVertices(need, numsurfaces, surfacelist);
    R_Mesh_VertexPointer(3, GL_FLOAT, 3 * sizeof(float), s.batch_positions.data, s.batch_positions.buffer,
                         std::size_t(s.batch_positions.offset));
}

} // namespace

float R_Batch_FogMask(const float *p)
{
    const surface_state_t &s = r_surface;
    const double d = double(s.fog_plane[0]) * p[0] + double(s.fog_plane[1]) * p[1] + double(s.fog_plane[2]) * p[2] +
                     s.fog_plane[3];
    const double h = R_Fog_HeightFraction<double>(d, s.fog_plane_view_dist, s.fog_height_fade,
                                                  r_fogstate.view_above != 0);
    const float *eye = s.local_vieworigin;
    const double dx = double(eye[0]) - p[0], dy = double(eye[1]) - p[1], dz = double(eye[2]) - p[2];
    const double x = double(s.fog_masktable_multiplier) * h * std::sqrt(dx * dx + dy * dy + dz * dz);
    // Truncated towards zero, so (-1, 0] is entry 0; NaN and what does not
    // truncate into the table read the last entry, before any conversion.
    const int index = x > -1 && x < FOGMASKTABLEWIDTH ? int(x) : FOGMASKTABLEWIDTH - 1;
    return r_fogstate.masktable[index];
}

void R_Batch_EntityLightColors(float colour[4], bool &applycolor, float scale)
{
    surface_state_t &s = r_surface;
    const texture_t *t = s.current_texture;
    const float half = scale * 0.5f;
    float ambient[3], diffuse[3];
    for (int c = 0; c < 3; ++c) {
        ambient[c] = t->modellight_ambient[c] * colour[c] * half;
        diffuse[c] = t->modellight_diffuse[c] * colour[c] * half;
    }
    if (R_FF_Dot(diffuse, diffuse) == 0) {
        s.batch_colors = {};
        for (int c = 0; c < 3; ++c)
            colour[c] = ambient[c];
        // The ambient colour is the constant colour now; a fog array made
        // later must carry it too.
        applycolor = !R_FF_IsWhite(colour);
        return;
    }
    float *out = R_Batch_AllocateColors();
    const float *normals = s.batch_normals.data;
    const int end = s.batch_first_vertex + s.batch_vertex_count;
    for (int v = s.batch_first_vertex; v < end; ++v) {
        const float facing = R_FF_Dot(normals + v * 3, t->light_direction);
        for (int c = 0; c < 3; ++c)
            out[v * 4 + c] = facing > 0 ? ambient[c] + diffuse[c] * facing : ambient[c];
        out[v * 4 + 3] = colour[3];
    }
    R_Batch_SetFreshColors(out);
    colour[0] = colour[1] = colour[2] = colour[3] = 1;
    applycolor = false;
}

void R_Batch_FogLayerColors(const float colour[4])
{
    const surface_state_t &s = r_surface;
    float *out = R_Batch_AllocateColors();
    const float *positions = s.batch_positions.data;
    const int end = s.batch_first_vertex + s.batch_vertex_count;
    for (int v = s.batch_first_vertex; v < end; ++v) {
        const float f = R_Batch_FogMask(positions + v * 3);
        out[v * 4 + 0] = colour[0];
        out[v * 4 + 1] = colour[1];
        out[v * 4 + 2] = colour[2];
        out[v * 4 + 3] = (1 - f) * colour[3];
    }
    R_Batch_SetFreshColors(out);
}

void R_Batch_ApplyFogToColors()
{
    const surface_state_t &s = r_surface;
    const float *in = s.batch_colors.data;
    float *out = R_Batch_AllocateColors();
    const float *positions = s.batch_positions.data;
    const int end = s.batch_first_vertex + s.batch_vertex_count;
    for (int v = s.batch_first_vertex; v < end; ++v) {
        const float f = R_Batch_FogMask(positions + v * 3);
        for (int c = 0; c < 3; ++c)
            out[v * 4 + c] = in ? in[v * 4 + c] * f : f;
        out[v * 4 + 3] = in ? in[v * 4 + 3] : 1;
    }
    R_Batch_SetFreshColors(out);
}

void R_DrawBatchFF_EntityLight(bool applycolor, bool applyfog, float colour[4])
{
    R_Batch_EntityLightColors(colour, applycolor, r_refdef.scene.lightmap_brightness);
    R_DrawBatchFF_FogAndFinish(applycolor, applyfog, colour);
}

void R_DrawBatchFF_FakeLight(bool applycolor, bool applyfog, float colour[4])
{
    const surface_state_t &s = r_surface;
    float *out = R_Batch_AllocateColors();
    const float *normals = s.batch_normals.data;
    const float *forward = r_refdef.view.axis_forward;
    const float brightness = r_refdef.scene.lightmap_brightness * r_fakelight_intensity.value;
    const int end = s.batch_first_vertex + s.batch_vertex_count;
    for (int v = s.batch_first_vertex; v < end; ++v) {
        const float facing = std::fmax(0.0f, -R_FF_Dot(normals + v * 3, forward));
        const float grey = brightness * (facing * 0.85f + 0.15f);
        out[v * 4 + 0] = out[v * 4 + 1] = out[v * 4 + 2] = grey;
        out[v * 4 + 3] = 1;
    }
    R_Batch_SetFreshColors(out);
    R_DrawBatchFF_FogAndFinish(applycolor, applyfog, colour);
}

void R_DrawBatchFF_VertexLightmap(bool applycolor, bool applyfog, float colour[4])
{
    // The batch's colours are the lightmap's vertex colours, buffer and all.
    R_DrawBatchFF_FogAndFinish(applycolor, applyfog, colour);
}

void R_DrawBatchFF_Unlit(bool applycolor, bool applyfog, float colour[4])
{
    r_surface.batch_colors = {};
    R_DrawBatchFF_FogAndFinish(applycolor, applyfog, colour);
}

void R_DrawTextureSurfaceList_FixedFunction(int numsurfaces, const model_surface_t *const *surfacelist,
                                            bool writedepth)
{
    const texture_t *t = r_surface.current_texture;
    const std::uint32_t flags = t->currentmaterialflags;
    const bool combiner = vid.renderpath == RP_GL13;
    R_FF_PrepareBatch(numsurfaces, surfacelist);
    for (int k = 0; k < t->currentnumlayers; ++k) {
        const texture_layer_t &layer = t->currentlayers[k];
        if (flags & MATERIALFLAG_ALPHATEST) {
            // Later layers draw only where the first one passed its test.
            GL_AlphaTest(k == 0);
            if (k > 0)
                GL_DepthFunc(GL_EQUAL);
        }
        GL_DepthMask(writedepth && layer.depthmask);
        GL_BlendFunc(layer.blendfunc[0], layer.blendfunc[1]);
        ff_layerdraw_t d = {&layer, R_FF_LayerColour(layer, combiner), false, false};
        d.applyfog = r_fogstate.enabled && (flags & MATERIALFLAG_BLENDED);
        d.applycolor = !R_FF_IsWhite(d.lc.colour);
        R_FF_DrawLayer(d, combiner);
    }
    if (flags & MATERIALFLAG_ALPHATEST) {
        GL_DepthFunc(GL_LEQUAL);
        GL_AlphaTest(0);
    }
}
