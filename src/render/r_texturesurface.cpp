// r_texturesurface.cpp - a texture surface list: the choice of route, the
// shader paths with their water runs, and transparent surfaces through the
// mesh queue.
#include "render/r_texturesurface.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "gfx/gl_backend.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_entry.h"
#include "gfx/vid.h"
#include "render/gl_rmain.h"
#include "render/r_batch.h"
#include "render/r_callersurface.h"
#include "render/r_framedata.h"
#include "render/r_material.h"
#include "render/r_meshqueue.h"
#include "render/r_screentargets.h"
#include "render/r_shader_generic.h"
#include "render/r_surfaceshader.h"
#include "render/r_surfstate.h"
#include "render/r_texturesurface_debug.h"
#include "render/r_texturesurface_ff.h"

namespace {

// Draws surfaces that share a material, and carries transparent ones through the mesh queue.
// R_DrawTextureSurfaceList picks the debugging, fixed-function or shader route, and the shader
// route splits water materials into runs by plane. Transparent surfaces are queued as an entity
// and a surface number; R_Surfaces_DrawQueued later makes the entity current again, cuts the
// numbers into runs and sends each run through the same entry point. All of this works on the one
// shared surface record, so the entity, texture and lightmaps must be set before a draw, and
// preparing a batch replaces the one before.
constexpr std::uint32_t R_WATERMATERIALFLAGS =
    MATERIALFLAG_WATERSURFACE | MATERIALFLAG_REFRACT | MATERIALFLAG_REFLECT | MATERIALFLAG_CAMERA;
constexpr float R_NOLIGHT[3] = {};
constexpr int R_DEPTHMASKRUN = 1024;       // surfaces of one depth-masking run

// R_Batch_Draw takes no arguments and draws whatever batch the record holds, so the shader setup,
// which is given the surface list, has to come directly before it.
void R_TextureSurface_DrawPass(surface_pass_t pass, int numsurfaces, const model_surface_t *const *surfacelist,
                               const water_plane_t *plane, bool notrippy)
{
    R_SetupShader_Surface(R_NOLIGHT, R_NOLIGHT, R_NOLIGHT, pass, numsurfaces, surfacelist, plane, notrippy);
    R_Batch_Draw();
}

// The water plane of each surface, found before any run draws: the search
// prepares batches of its own.
int *R_TextureSurface_WaterPlanes(int numsurfaces, const model_surface_t *const *surfacelist)
{
    int *planes = static_cast<int *>(R_FrameData_Allocate(std::size_t(numsurfaces) * sizeof(int)));
    for (int i = 0; i < numsurfaces; ++i)
        planes[i] = R_Water_PlaneIndexForSurface(surfacelist[i]);
    return planes;
}

// Runs of consecutive surfaces on one water plane; surfaces on none are not drawn.
void R_TextureSurface_DrawWaterRuns(int numsurfaces, const model_surface_t *const *surfacelist, bool writedepth)
{
    const std::uint32_t flags = r_surface.current_texture->currentmaterialflags;
    const int *planes = R_TextureSurface_WaterPlanes(numsurfaces, surfacelist);
    // With planes 0, 0, -1, 1 the first two surfaces draw together, the third is skipped and the
    // fourth draws alone.
    for (int i = 0; i < numsurfaces;) {
        int end = i + 1;
        while (end < numsurfaces && planes[end] == planes[i])
            ++end;
        if (planes[i] >= 0) {
            const water_plane_t *plane = &r_fb.water.planes[planes[i]];
            const int n = end - i;
            // These materials take two passes. The background pass reads the plane and writes
            // depth; the base pass then goes over it without a plane and with depth writes off,
            // since the depth is already there.
            if (flags & (MATERIALFLAG_WATERSURFACE | MATERIALFLAG_REFRACT | MATERIALFLAG_CAMERA)) {
                GL_DepthMask(1);
                R_TextureSurface_DrawPass(SURFACEPASS_BACKGROUND, n, surfacelist + i, plane, false);
                GL_DepthMask(0);
                R_TextureSurface_DrawPass(SURFACEPASS_BASE, n, surfacelist + i, nullptr, false);
            } else {
                // A material that only reflects needs one pass, with the plane handed to the base
                // pass itself.
                GL_DepthMask(writedepth && !(flags & MATERIALFLAG_BLENDED));
                R_TextureSurface_DrawPass(SURFACEPASS_BASE, n, surfacelist + i, plane, false);
            }
        }
        i = end;
    }
}

void R_DrawTextureSurfaceList_Shaded(int numsurfaces, const model_surface_t *const *surfacelist, bool writedepth,
                                     bool prepass)
{
    const std::uint32_t flags = r_surface.current_texture->currentmaterialflags;
    // A water view must not show the surfaces it is the view of.
    if (r_fb.water.rendering_views && (flags & R_WATERMATERIALFLAGS))
        return;
    // Tested before the water split, so in a prepass water materials go out as one list, and depth
    // is written whatever writedepth says.
    if (prepass) {
        GL_DepthMask(1);
        R_TextureSurface_DrawPass(SURFACEPASS_DEFERREDGEOMETRY, numsurfaces, surfacelist, nullptr, false);
        return;
    }
    if (flags & R_WATERMATERIALFLAGS) {
        R_TextureSurface_DrawWaterRuns(numsurfaces, surfacelist, writedepth);
        return;
    }
    GL_DepthMask(writedepth && !(flags & MATERIALFLAG_BLENDED));
    R_TextureSurface_DrawPass(SURFACEPASS_BASE, numsurfaces, surfacelist, nullptr, (flags & MATERIALFLAG_SKY) != 0);
}

// Gives the distance along the normal before the plane's own dist is subtracted, which the caller
// does. For an axial plane the type is the index of the axis, so the dot product reduces to one
// coordinate: type 2 returns p[2].
float R_Water_PlaneDistance(const plane_t &plane, const float *p)
{
    return plane.type < PLANE_NONAXIAL ? p[plane.type]
                                       : plane.normal[0] * p[0] + plane.normal[1] * p[1] + plane.normal[2] * p[2];
}

// The entity as the queued draw needs it: no normals for the flat debugging
// colours, tangents only where shaders read them.
void R_Surfaces_ActivateQueuedEntity(render_entity_t *ent)
{
    const int show = r_showsurfaces.integer;
    // Value 3 shows lighting and therefore still needs normals; values such as 1, 2 and 4 do not.
    const bool flat = show != 0 && show != 3;
    R_SurfState_ActivateModelEntity(ent, !flat, !flat && GL_PathGroup(vid.renderpath) != GL_PATH_FIXED, false);
}

// Depth of the surfaces whose material writes depth under its blending.
void R_Surfaces_DepthMaskQueued(const model_surface_t *const *surfaces, int count)
{
    // State is changed only when the first depth-writing material turns up, so a list without one
    // leaves the colour mask alone and has nothing to restore.
    bool colourwritesoff = false;
    for (int i = 0; i < count;) {
        // Depth does not depend on lightmaps, so runs may cross them and get longer.
        const int n = R_Surfaces_RunLength(surfaces + i, count - i, R_DEPTHMASKRUN, false);
        r_surface.current_texture = R_Texture_ResolveCurrent(surfaces[i]->texture);
        if (r_surface.current_texture->currentmaterialflags & MATERIALFLAG_BLENDDEPTHWRITE) {
            if (!colourwritesoff) {
                colourwritesoff = true;
                GL_ColorMask(0, 0, 0, 0);
                GL_Color(1, 1, 1, 1);
                GL_DepthTest(1);
                GL_BlendFunc(GL_ONE, GL_ZERO);
                GL_DepthMask(1);
            }
            R_SetSurfaceDepthState();
            R_Batch_PrepareVertices(BATCH_WANT_VERTEX | BATCH_WANT_MULTIDRAW, n, surfaces + i);
            const surface_state_t &s = r_surface;
            // Must follow the batch preparation, because the shader variant depends on whether the
            // batch carries bone transforms.
            R_SetupShader_DepthOrShadow(false, false, s.batch_bone_transforms.data != nullptr);
            R_Mesh_PrepareVertices_Vertex3f(s.batch_vertex_count, s.batch_positions.data, s.batch_positions.buffer,
                                            s.batch_positions.offset);
            R_Batch_Draw();
        }
        i += n;
    }
    if (colourwritesoff) {
        // Goes back to the view's own channel mask, not to all channels, as the view may be
        // drawing only some of them.
        const int *mask = r_refdef.view.channel_mask;
        GL_ColorMask(mask[0], mask[1], mask[2], 1);
    }
}

} // namespace

void R_DrawTextureSurfaceList(int numsurfaces, const model_surface_t *const *surfacelist, bool writedepth,
                              bool prepass)
{
    CHECKGLERROR;
    R_SetSurfaceDepthState();
    // An empty list prepares no batch, so drawing would repeat the last one.
    if (numsurfaces < 1)
        return;
    // The prepass flag reaches the shader route only; the debugging and fixed-function routes are
    // not told of it.
    if (r_showsurfaces.integer)
        R_DrawTextureSurfaceList_ShowSurfaces(numsurfaces, surfacelist, writedepth);
    else if (GL_PathGroup(vid.renderpath) == GL_PATH_FIXED)
        R_DrawTextureSurfaceList_FixedFunction(numsurfaces, surfacelist, writedepth);
    else
        R_DrawTextureSurfaceList_Shaded(numsurfaces, surfacelist, writedepth, prepass);
    CHECKGLERROR;
}

// Scores each plane by the summed distance of the surface's vertices and keeps the lowest; on a
// tie the earlier plane stays. Needs a current texture, and replaces the current batch once a
// plane with the right camera entity is found.
int R_Water_PlaneIndexForSurface(const model_surface_t *surface)
{
    const water_state_t &water = r_fb.water;
    const int camera = r_surface.current_texture->camera_entity;
    const float *world = nullptr;
    int vertices = 0, best = -1;
    double bestscore = 0;
    for (int p = 0; p < std::min(water.plane_count, WATER_MAX_PLANES); ++p) {
        const water_plane_t &plane = water.planes[p];
        if (plane.camera_entity != camera)
            continue;
        // The vertices are prepared and moved to world space once, at the first matching plane,
        // then reused for the others. Without a match that work is never done.
        if (!world) {
            R_Batch_PrepareVertices(BATCH_WANT_VERTEX, 1, &surface);
            const surface_state_t &s = r_surface;
            vertices = s.batch_vertex_count;
            // No plane has been scored yet at this point, so an empty surface returns -1.
            if (vertices < 1)
                return best;
            float *points = static_cast<float *>(R_FrameData_Allocate(std::size_t(vertices) * 3 * sizeof(float)));
            // The batch may start at a later vertex, while the world points are packed from 0.
            for (int v = 0; v < vertices; ++v)
                Mat4_TransformPoint(&s.matrix, s.batch_positions.data + (s.batch_first_vertex + v) * 3, points + v * 3);
            world = points;
        }
        double score = 0;
        // Absolute distances keep the two sides of a plane from cancelling out: vertices at 5 and
        // -5 score 10, not 0.
        for (int v = 0; v < vertices; ++v)
            score += std::fabs(R_Water_PlaneDistance(plane.plane, world + v * 3) - plane.plane.dist);
        if (best < 0 || score < bestscore) {
            best = p;
            bestscore = score;
        }
    }
    return best;
}

// The point of the surface's box nearest the eye, or the box centre,
// pushed along the view by the entity's sort bias.
void R_Surfaces_TransparentSortPoint(const model_surface_t *surface, float out[3])
{
    const surface_state_t &s = r_surface;
    float p[3];
    for (int c = 0; c < 3; ++c) {
        // With a box from 0 to 32 on an axis and the eye at 50, the nearest point is 32 and the
        // centre is 16. An eye within the box's range keeps its own coordinate.
        p[c] = r_transparent_sortsurfacesbynearest.integer
                   ? std::clamp(s.local_vieworigin[c], surface->mins[c], surface->maxs[c])
                   : (surface->mins[c] + surface->maxs[c]) * 0.5f;
    }
    Mat4_TransformPoint(&s.matrix, p, out);
    // A positive bias moves the point farther along the view direction, a negative one brings it
    // back towards the eye.
    if (const float bias = s.entity->sort_bias) {
        for (int c = 0; c < 3; ++c)
            out[c] += r_refdef.view.axis_forward[c] * bias;
    }
}

int R_Surfaces_TransparentCategory()
{
    // This flag is tested first, so it overrides both the missing depth test and the material's
    // own sort setting.
    if (r_surface.entity->render_flags & ENTFLAG_NOCULL)
        return 0;
    const texture_t *t = r_surface.current_texture;
    return t->currentmaterialflags & MATERIALFLAG_NODEPTHTEST ? 2 : t->transparentsort;
}

// Returns at least 1, so loops that advance by it always move on; the list must not be empty. Only
// neighbours are compared: textures A, A, B, A give runs of 2, 1 and 1.
int R_Surfaces_RunLength(const model_surface_t *const *surfaces, int count, int limit, bool bylightmap)
{
    int n = 1;
    while (n < count && n < limit && surfaces[n]->texture == surfaces[0]->texture &&
           (!bylightmap || surfaces[n]->lightmaptexture == surfaces[0]->lightmaptexture))
        ++n;
    return n;
}

void R_Surfaces_SetRunLightmaps(const model_surface_t *first, bool lightmaps)
{
    surface_state_t &s = r_surface;
    s.current_lightmap_texture = lightmaps ? first->lightmaptexture : nullptr;
    s.current_deluxemap_texture = lightmaps ? first->deluxemaptexture : nullptr;
    // Derived from the pointer, so a run whose first surface has no lightmap counts as
    // unlightmapped even when lightmaps are asked for.
    s.use_lightmap_texture = s.current_lightmap_texture != nullptr;
}

void R_Surfaces_QueueTransparent(int numsurfaces, const model_surface_t *const *surfacelist)
{
    R_Surfaces_QueueTransparentDraws(numsurfaces, surfacelist, R_Surfaces_DrawQueued);
}

void R_Surfaces_QueueTransparentDraws(int numsurfaces, const model_surface_t *const *surfacelist,
                                      meshqueue_draw_t callback)
{
    const surface_state_t &s = r_surface;
    const model_surface_t *modelsurfaces = s.entity->model->data_surfaces;
    // Worked out once for the list, which is right only while all its surfaces share the current
    // entity and material.
    const int category = R_Surfaces_TransparentCategory();
    for (int i = 0; i < numsurfaces; ++i) {
        float point[3];
        R_Surfaces_TransparentSortPoint(surfacelist[i], point);
        // The subtraction turns a pointer into its place in the model's array, so the surfaces
        // must come from that array. The third surface is queued as 2 and turned back into a
        // pointer by the callback.
        MeshQueue_QueueTransparentDraw(category, point, callback, s.entity,
                                       int(surfacelist[i] - modelsurfaces), s.current_rtlight);
    }
}

void R_Surfaces_DrawQueued(const void *entity, const rt_light_t *light, int numsurfaces, const int *surfaces)
{
    // The list below is a fixed array with this many slots.
    assert(numsurfaces <= MESHQUEUE_MAXRUN);
    // The queue hands back what R_Surfaces_QueueTransparent gave it.
    auto *ent = static_cast<render_entity_t *>(const_cast<void *>(entity));
    // Other entities may have been made current since the surfaces were queued, so the record is
    // rebuilt before anything reads it.
    R_Surfaces_ActivateQueuedEntity(ent);
    // Activation does not touch the light. A null one must be stored too, or the light of an
    // earlier draw would remain.
    r_surface.current_rtlight = const_cast<rt_light_t *>(light);
    const model_surface_t *list[MESHQUEUE_MAXRUN];
    for (int i = 0; i < numsurfaces; ++i)
        list[i] = ent->model->data_surfaces + surfaces[i];
    // The depth of the whole list goes down before any of its colour, so surfaces within the list
    // can hide one another.
    if (r_transparentdepthmasking.integer)
        R_Surfaces_DepthMaskQueued(list, numsurfaces);
    const bool fakelight = R_Material_UsesFakeLight();
    for (int i = 0; i < numsurfaces;) {
        // Fake light uses no lightmaps, so its runs need to agree on the texture only.
        const int n = R_Surfaces_RunLength(list + i, numsurfaces - i, MESHQUEUE_MAXRUN, !fakelight);
        r_surface.current_texture = R_Texture_ResolveCurrent(list[i]->texture);
        R_Surfaces_SetRunLightmaps(list[i], !fakelight);
        R_DrawTextureSurfaceList(n, list + i, false, false);
        i += n;
    }
    // Only the entity is cleared; the arrays and the last texture stay in the record, so the next
    // user must activate its own entity.
    r_surface.entity = nullptr;
}
