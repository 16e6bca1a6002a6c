// r_callersurface.cpp - caller-given arrays made current and drawn through
// the texture-surface path.
#include "render/r_callersurface.h"

#include <cstring>

#include "gfx/gl_backend_raster.h"
#include "models/model_mesh.h"
#include "render/gl_rmain.h"
#include "render/r_framedata.h"
#include "render/r_material.h"
#include "render/r_surfstate.h"
#include "render/r_texturesurface.h"

namespace {

// Draws vertex arrays supplied by other code through the path that model surfaces use.
// R_SurfState_ActivateCustomEntity must come first: it loads r_surface with the arrays, matrices
// and tint. The two draw calls then describe a range in one shared surface record and pass it to
// R_DrawTextureSurfaceList, and several ranges can follow one activation. Given arrays are kept by
// pointer, so they must outlive the draws that use them. The entity, material and surface record
// here are single objects which the next call overwrites.
render_entity_t r_customentity;            // the world entity tinted for one caller
texture_t r_callertexture;                 // a skin frame dressed as a material
model_surface_t r_callersurface;           // the range a caller draws

void R_Tint(float colour[3], float red, float green, float blue)
{
    colour[0] *= red;
    colour[1] *= green;
    colour[2] *= blue;
}

render_entity_t *R_CustomEntity(float red, float green, float blue, float alpha)
{
    render_entity_t *world = r_refdef.scene.world_entity;
    // Plain white at full alpha needs no copy, so the world entity itself is used.
    if (red == 1 && green == 1 && blue == 1 && alpha == 1)
        return world;
    // Copied afresh on each call, so tints do not multiply up from one caller to the next and
    // changes to the world entity are picked up.
    r_customentity = *world;
    for (float *c : {r_customentity.fullbright_colour, r_customentity.modellight_ambient,
                     r_customentity.modellight_diffuse, r_customentity.lightmap_ambient,
                     r_customentity.lightmap_diffuse, r_customentity.rtlight_diffuse})
        R_Tint(c, red, green, blue);
    r_customentity.opacity *= alpha;
    return &r_customentity;
}

// Frame data is undefined: an array that is asked for but left uncomputed
// must not light the surface with whatever the memory held.
float *R_FreshArray(int numvertices)
{
    // Three floats a vertex: 100 vertices take 1200 bytes. The cast comes first so that the
    // product is not computed in int.
    const std::size_t bytes = std::size_t(numvertices) * 3 * sizeof(float);
    return static_cast<float *>(std::memset(R_FrameData_Allocate(bytes), 0, bytes));
}

surface_array_t<float> R_CallerArray(const float *given, int numvertices)
{
    // The cast only fits the array type. The building step below writes to the zeroed arrays made
    // here, not to those the caller gave.
    return {given ? const_cast<float *>(given) : R_FreshArray(numvertices)};
}

// Normals and vectors the caller asked for but did not give, where the
// 32-bit elements allow.
void R_SurfState_BuildMissingVectors(const float *normal3f, const float *svector3f, bool wantnormals,
                                     bool wanttangents)
{
    surface_state_t &s = r_surface;
    // A caller that passed only 16-bit elements leaves here, and its missing arrays stay zero.
    if (s.vertex_count == 0 || !s.elements32.data)
        return;
    const bool areaweighting = r_smoothnormals_areaweighting.integer != 0;
    // Wanting tangents alone also builds normals, because the texture vectors are computed from
    // them.
    if ((wantnormals || wanttangents) && !normal3f)
        Mod_BuildNormals(0, s.vertex_count, s.triangle_count, s.positions.data, s.elements32.data, s.normals.data,
                         areaweighting);
    // The vectors follow the texture coordinates; without them they stay zero.
    if (wanttangents && !svector3f && s.texcoords.data) {
        // Both vectors are computed together. If the caller gave a tvector3f but no svector3f,
        // this array would still be the caller's own, so a fresh one takes its place and the
        // caller's memory is not written.
        s.tvectors.data = R_FreshArray(s.vertex_count);
        Mod_BuildTextureVectors(0, s.vertex_count, s.triangle_count, s.positions.data, s.texcoords.data,
                                s.normals.data, s.elements32.data, s.svectors.data, s.tvectors.data, areaweighting);
    }
}

void R_Caller_DrawSurface(texture_t *texture, int firstvertex, int numvertices, int firsttriangle, int numtriangles,
                          bool writedepth, bool prepass)
{
    r_callersurface.texture = texture;
    r_callersurface.num_firstvertex = firstvertex;
    r_callersurface.num_vertices = numvertices;
    r_callersurface.num_firsttriangle = firsttriangle;
    r_callersurface.num_triangles = numtriangles;
    r_surface.current_texture = R_Texture_ResolveCurrent(texture);
    // Clears what an earlier model surface may have left, so a caller's surface is not lit with
    // another's lightmap.
    r_surface.current_lightmap_texture = r_surface.current_deluxemap_texture = nullptr;
    r_surface.use_lightmap_texture = 0;
    const model_surface_t *list[1] = {&r_callersurface};
    R_DrawTextureSurfaceList(1, list, writedepth, prepass);
}

} // namespace

void R_SurfState_ActivateCustomEntity(const mat4_t *matrix, const mat4_t *inversematrix, std::uint32_t renderflags,
                                      double shadertimebase, float red, float green, float blue, float alpha,
                                      int numvertices, const float *vertex3f, const float *texcoord2f,
                                      const float *normal3f, const float *svector3f, const float *tvector3f,
                                      const float *color4f, int numtriangles, const int *element3i,
                                      const unsigned short *element3s, bool wantnormals, bool wanttangents)
{
    surface_state_t &s = r_surface;
    s.entity = R_CustomEntity(red, green, blue, alpha);
    s.skeleton = nullptr;
    s.skin_number = 0;
    s.player_colorskin_index = -1;
    s.render_flags = renderflags;
    // With the scene at 100 seconds and a base of 97.5, shader time is 2.5, so effects can run
    // from the caller's own starting moment.
    s.shader_time = r_refdef.scene.time - shadertimebase;
    s.vertex_count = numvertices;
    s.triangle_count = numtriangles;
    R_SurfState_SetTransforms(matrix, inversematrix);
    // One frame at full weight and no bones: the vertices are used as they were given.
    std::fill(std::begin(s.frameblend), std::end(s.frameblend), frameblend_t{});
    s.frameblend[0].lerp = 1;
    s.alternate_textures = 0;
    s.polygon_factor = r_refdef.surface_offset_factor;
    s.polygon_offset = r_refdef.surface_offset_units;
    s.skeletal_bone_count = 0;
    s.skeletal_transforms = {};
    R_Counter_AddGroup(R_COUNTER_ENTITYCUSTOM_COUNT, 0, numvertices, numtriangles);

    s.positions = {const_cast<float *>(vertex3f)};
    // Emptied first, then filled only on request: normals or vectors that were given but not asked
    // for are left out.
    s.svectors = s.tvectors = s.normals = {};
    if (wanttangents) {
        s.svectors = R_CallerArray(svector3f, numvertices);
        s.tvectors = R_CallerArray(tvector3f, numvertices);
    }
    if (wanttangents || wantnormals)
        s.normals = R_CallerArray(normal3f, numvertices);
    s.texcoords = {const_cast<float *>(texcoord2f)};
    s.lightmap_colors = {const_cast<float *>(color4f)};
    s.elements32 = {const_cast<int *>(element3i)};
    s.elements16 = {const_cast<unsigned short *>(element3s)};
    s.lightmap_texcoords = {};
    s.skeletal_indices = s.skeletal_weights = {};
    s.lightmap_offsets = nullptr;
    s.surfaces = nullptr;
    s.dynamic_vertices = 1;
    R_SurfState_ClearBatch();
    s.force_texture_update = 1;
    // Comes last because it reads the counts, positions, elements and texture coordinates set
    // above.
    R_SurfState_BuildMissingVectors(normal3f, svector3f, wantnormals, wanttangents);
}

void R_SetSurfaceDepthState()
{
    const texture_t *t = r_surface.current_texture;
    const std::uint32_t flags = t->currentmaterialflags;
    // The near range squeezes depth into the front sixteenth of the buffer: 0.8 becomes 0.05,
    // ahead of nearly everything drawn with the full range.
    GL_DepthRange(0, flags & MATERIALFLAG_NEARDEPTHRANGE ? 0.0625f : 1);
    // The entity's offset and the material's bias add up, so either can shift the surface on its
    // own.
    GL_PolygonOffset(r_surface.polygon_factor + t->biaspolygonfactor,
                     r_surface.polygon_offset + t->biaspolygonoffset);
    GL_DepthTest(!(flags & MATERIALFLAG_NODEPTHTEST));
    GL_CullFace(flags & MATERIALFLAG_TWOSIDED ? 0 : r_refdef.view.cull_normal);
}

void R_DrawCallerSurface(skin_frame_t *skinframe, const mat4_t *texmatrix, std::uint32_t materialflags,
                         int firstvertex, int numvertices, int firsttriangle, int numtriangles, bool writedepth,
                         bool prepass)
{
    texture_t &t = r_callertexture;
    // The same material object gets new contents on each call, so its update stamp is reset too.
    // Fields not set in this function keep what an earlier call left in them; one that may vary
    // between calls has to be set here.
    t.lastupdate_counter = -1;
    t.basematerialflags = materialflags | MATERIALFLAG_WALL | MATERIALFLAG_KEEPTEXMATRIX;
    t.basealpha = 1;
    t.currentskinframe = skinframe;
    t.currenttexmatrix = *texmatrix;
    t.offsetmapping = 0;
    t.glossintensitymod = t.glossexponentmod = 1;
    t.transparentsort = 1;
    R_Caller_DrawSurface(&t, firstvertex, numvertices, firsttriangle, numtriangles, writedepth, prepass);
}

void R_DrawCallerTextureSurface(texture_t *texture, int firstvertex, int numvertices, int firsttriangle,
                                int numtriangles, bool writedepth, bool prepass)
{
    // The material goes in as it is, with its own flags, skin and texture matrix, and nothing is
    // written to it here.
    R_Caller_DrawSurface(texture, firstvertex, numvertices, firsttriangle, numtriangles, writedepth, prepass);
}
